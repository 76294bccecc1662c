// The query client's constructor and host-name resolution.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

rt::Id s_timeout("timeout"), s_retrytimes("retrytimes"), s_encoding("encoding"), s_requests("requests"),
    s_adapters("adapters"), s_DEFAULT_RETRIES("DEFAULT_RETRIES"), s_packages("packages"), s_urllib3("urllib3"),
    s_disable_warnings("disable_warnings"), s_header("header"), s_session("session"),
    s_steamwebapikey("steamwebapikey"), s_socket("socket"), s_gethostbyname("gethostbyname"), s_split("split"),
    s_colon(":");

Ref client_init(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    rt::setattr(self, s_timeout, a[1]);
    rt::setattr(self, s_retrytimes, a[4]);
    rt::setattr(self, s_encoding, a[2]);
    // process-wide settings of requests, made again by every construction
    Ref two = rt::integer(2);
    rt::setattr(rt::getattr(fn.global(s_requests), s_adapters), s_DEFAULT_RETRIES, two);
    Ref urllib3 = rt::getattr(rt::getattr(fn.global(s_requests), s_packages), s_urllib3);
    rt::call_method(urllib3, s_disable_warnings);
    Ref close = rt::str("close");
    rt::setattr(self, s_header, rt::dict({{"Connection", close}}));
    rt::setattr(self, s_session, rt::call_method(fn.global(s_requests), s_session));
    rt::setattr(self, s_steamwebapikey, a[3]);
    return rt::none();
}

Ref resolve_domain_to_ip(rt::Function& fn, rt::Args a) {
    Ref domain = Ref::borrow(a[1]);
    Ref port = rt::none();
    if (rt::check(PySequence_Contains(domain, s_colon))) {
        // domain, port = domain.split(":")
        Ref parts = rt::call_method(domain, s_split, {s_colon});
        Ref host_port[2];
        rt::unpack(parts, host_port, 2);
        domain = std::move(host_port[0]);
        port = std::move(host_port[1]);
    }
    Ref ip = rt::call_method(fn.global(s_socket), s_gethostbyname, {domain});
    if (rt::truth(port)) return rt::concat({ip, s_colon, port});
    return ip;
}

}  // namespace

const rt::FunctionDef client_init_def = {
    .name = "__init__", .params = "self, timeout, encoding, steamwebapikey, retrytimes", .body = client_init};
const rt::FunctionDef resolve_domain_to_ip_def = {
    .name = "resolve_domain_to_ip", .params = "cls, domain", .body = resolve_domain_to_ip};

}  // namespace srvprobe
