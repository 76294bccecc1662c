// The query client's constructor and host-name resolution.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

// def __init__(self, timeout: float, encoding: str, steamwebapikey: str, retrytimes=0):
//     self.timeout = timeout
//     self.retrytimes = retrytimes
//     self.encoding = encoding
//     requests.adapters.DEFAULT_RETRIES = 2
//     requests.packages.urllib3.disable_warnings()
//     self.header = {"Connection": "close"}
//     self.session = requests.session()
//     self.steamwebapikey = steamwebapikey
RT_ARGS(init_args, self, timeout, encoding, steamwebapikey, retrytimes);
Ref client_init(rt::Function& fn, const init_args& a) {
    rt::setattr(a.self, "timeout"_id, a.timeout);
    rt::setattr(a.self, "retrytimes"_id, a.retrytimes);
    rt::setattr(a.self, "encoding"_id, a.encoding);
    // process-wide settings of requests, made again by every construction
    rt::setattr(rt::getattr(fn.global("requests"_id), "adapters"_id), "DEFAULT_RETRIES"_id, Ref(rt::integer(2)));
    Ref urllib3 = rt::getattr(rt::getattr(fn.global("requests"_id), "packages"_id), "urllib3"_id);
    rt::call_method(urllib3, "disable_warnings"_id);
    rt::setattr(a.self, "header"_id, rt::dict({{"Connection"_id, "close"_id}}));
    rt::setattr(a.self, "session"_id, rt::call_method(fn.global("requests"_id), "session"_id));
    rt::setattr(a.self, "steamwebapikey"_id, a.steamwebapikey);
    return rt::none();
}

// @classmethod
// def resolve_domain_to_ip(cls, domain):
//     port = None
//     if ":" in domain:
//         domain, port = domain.split(":")
//     ip = socket.gethostbyname(domain)
//     if port:
//         return ip + ":" + port
//     return ip
RT_ARGS(resolve_args, cls, domain);

Ref resolve_domain_to_ip(rt::Function& fn, const resolve_args& a) {
    Ref domain = Ref::borrow(a.domain);
    Ref port = rt::none();
    if (rt::check(PySequence_Contains(domain, ":"_id))) {
        Ref host_port[2];
        rt::unpack(Ref(rt::split(domain, ":"_id)), host_port, 2);
        domain = std::move(host_port[0]);
        port = std::move(host_port[1]);
    }
    Ref ip = rt::call_method(fn.global("socket"_id), "gethostbyname"_id, {domain});
    if (!rt::truth(port)) return ip;
    // ip + ":" + port, with an operand's own + where it has one (rt::concat would join them)
    rt::StrSum<3> sum;
    sum.add(std::move(ip));
    sum.add(":"_id);
    sum.add(std::move(port));
    return sum.result();
}

}  // namespace

const rt::Def client_init_def =
    rt::def<client_init>("def __init__(self, timeout: float, encoding: str, steamwebapikey: str, retrytimes=0):");
const rt::Def resolve_domain_to_ip_def = rt::def<resolve_domain_to_ip>("def resolve_domain_to_ip(cls, domain):");

}  // namespace srvprobe
