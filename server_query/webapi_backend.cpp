// The Steam Web API backend: one GetServerList request per server, and the reader of its line.
#include "srvprobe.hpp"

#include <algorithm>
#include <vector>

namespace srvprobe {
namespace {

// The key as requests writes it into the URL it sends: escapes already in it upper-cased, those
// of unreserved characters decoded, everything else percent-encoded. Empty when requests will
// not prepare such a URL.
Ref sent_form(PyObject* key_text) {
    PyObject* prefix = "https://h/?key="_id;
    return rt::try_except(
        {PyExc_Exception},
        [&]() -> Ref {
            Ref url = rt::concat({prefix, key_text, "&"_id});
            Ref request = rt::call(rt::getattr(rt::module("requests"_id), "Request"_id), {"GET"_id, url});
            Ref sent = rt::getattr(rt::call_method(request, "prepare"_id), "url"_id);
            Py_ssize_t n = PyUnicode_Check(sent.get()) ? PyUnicode_GET_LENGTH(sent.get()) : 0;
            Py_ssize_t head = PyUnicode_GET_LENGTH(prefix);
            if (n > head + 1 && rt::check(static_cast<int>(PyUnicode_Tailmatch(sent, prefix, 0, n, -1))) &&
                rt::check(static_cast<int>(PyUnicode_Tailmatch(sent, "&"_id, 0, n, 1))))
                return rt::check(PyUnicode_Substring(sent, head, n - 1));
            return Ref();
        },
        [](PyObject*) { return Ref(); });
}

// re.sub("|".join(map(re.escape, forms)), "***", message) without the regular expression:
// compiling one from a long key takes time quadratic in its length. At the leftmost place
// where a form starts, the first form in `forms` that starts there is replaced; the scan goes
// on after it. Each form's next place is searched for only once the scan has passed the last.
Ref replace_first_of(PyObject* message, const std::vector<Ref>& forms) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(message);
    std::vector<Py_ssize_t> next(forms.size(), -1);
    std::vector<bool> gone(forms.size(), false);
    for (size_t k = 0; k < forms.size(); ++k) gone[k] = PyUnicode_GET_LENGTH(forms[k].get()) == 0;
    Ref pieces = rt::check(PyList_New(0));
    Py_ssize_t at = 0;
    for (;;) {
        Py_ssize_t best = -1;
        size_t which = 0;
        for (size_t k = 0; k < forms.size(); ++k) {
            if (gone[k]) continue;
            if (next[k] < at) {
                next[k] = PyUnicode_Find(message, forms[k], at, n, 1);
                if (next[k] == -2) throw rt::PyError();
                if (next[k] == -1) {
                    gone[k] = true;
                    continue;
                }
            }
            if (best < 0 || next[k] < best) {
                best = next[k];
                which = k;
            }
        }
        if (best < 0) break;
        rt::check(PyList_Append(pieces, rt::check(PyUnicode_Substring(message, at, best))));
        rt::check(PyList_Append(pieces, "***"_id));
        at = best + PyUnicode_GET_LENGTH(forms[which].get());
    }
    if (at == 0) return Ref::borrow(message);
    rt::check(PyList_Append(pieces, rt::check(PyUnicode_Substring(message, at, n))));
    Ref empty = rt::from_utf8("");
    return rt::check(PyUnicode_Join(empty, pieces));
}

// The error texts of requests carry the whole URL. The key never leaves in them: each form in
// which it can appear there reads "***". The forms: the key as given; as repr() writes it inside
// a quoted URL; percent-encoded with requests' safe characters, and with none; and as requests
// sends it. They are replaced in one pass, the longest first, so that no shorter form leaves a
// piece of a longer one behind.
Ref hide_key(PyObject* message, PyObject* key_value, PyObject* key_text) {
    if (key_value == Py_None || PyUnicode_GET_LENGTH(key_text) == 0) return Ref::borrow(message);
    Ref parse = rt::module("urllib.parse"_id);
    Ref requote_safe = rt::from_utf8("!#$%&'()*+,/:;=?@[]~");
    Ref nothing_safe = rt::from_utf8("");
    Ref repr = rt::check(PyObject_Repr(key_text));
    std::vector<Ref> forms;
    forms.push_back(Ref::borrow(key_text));
    // repr(key)[1:-1]: the text between the quotes (nothing when a subclass's repr is shorter)
    Py_ssize_t repr_length = PyUnicode_GET_LENGTH(repr.get());
    forms.push_back(repr_length > 2 ? rt::check(PyUnicode_Substring(repr, 1, repr_length - 1)) : rt::from_utf8(""));
    forms.push_back(rt::call_method(parse, "quote"_id, {key_text, requote_safe}));
    forms.push_back(rt::call_method(parse, "quote"_id, {key_text, nothing_safe}));
    if (Ref sent = sent_form(key_text)) forms.push_back(std::move(sent));
    std::stable_sort(forms.begin(), forms.end(), [](const Ref& x, const Ref& y) {
        return PyUnicode_GET_LENGTH(x.get()) > PyUnicode_GET_LENGTH(y.get());
    });
    return replace_first_of(message, forms);
}

// def _steam_query_server(self, server_address) -> str:
//     ip = self.resolve_domain_to_ip(server_address[0])
//     url = (f"{steam_web_api_base}/IGameServersService/GetServerList/v1/?key={self.steamwebapikey}"
//            f"&filter=\appid\730\gameaddr\{ip}:{server_address[1]}\&limit=1")
//     try:
//         req = self.session.get(url, headers=self.header, verify=True, timeout=5)
//         req.close()
//         data = json.loads(req.text)
//         return "Server: " + ... + ", Info: " + ...data
//     except Exception as e:
//         return "Server: " + ... + ", Error: " + <str(e) with the key hidden>
RT_ARGS(query_args, self, server_address);
Ref steam_query_server(rt::Function& fn, const query_args& a) {
    rt::Method resolve(a.self, "resolve_domain_to_ip"_id);
    Ref ip = resolve({Ref(rt::getitem(a.server_address, 0))});
    Ref base = rt::format(fn.global("steam_web_api_base"_id));
    Ref key_value = rt::getattr(a.self, "steamwebapikey"_id);
    Ref key = rt::format(key_value);
    Ref ip_text = rt::format(ip);
    Ref port = rt::format(rt::getitem(a.server_address, 1));
    Ref url = rt::concat({base, "/IGameServersService/GetServerList/v1/?key="_id, key,
                          R"(&filter=\appid\730\gameaddr\)"_id, ip_text, ":"_id, port, R"(\&limit=1)"_id});

    return rt::try_except(
        {PyExc_Exception},
        [&] {
            rt::Method get(rt::getattr(a.self, "session"_id), "get"_id);
            Ref headers = rt::getattr(a.self, "header"_id);
            Ref req = get.call_kw<"headers", "verify", "timeout">({url}, {headers, Py_True, Ref(rt::integer(5))});
            rt::call_method(req, "close"_id);
            Ref loads = rt::getattr(fn.global("json"_id), "loads"_id);
            Ref data = rt::call(loads, {Ref(rt::getattr(req, "text"_id))});
            return response_line(a.server_address, ", Info: "_id, data);
        },
        [&](PyObject* e) {
            Ref message = hide_key(rt::format(e), key_value, key);
            return response_line(a.server_address, ", Error: "_id, message);
        });
}

// def _steam_toServerInfoClass(self, response_string: str) -> server_info:
//     host, port = <the address part>
//     try:
//         data = ast.literal_eval(re.search("Info: ({.*})$", response_string).group(1))
//         server = data["response"]["servers"][0]
//         return self.server_info(host, port, server["name"], server["players"], server["max_players"],
//                                 server["map"], server["product"], 0, gametype=server["gametype"],
//                                 querystatus=True)
//     except BaseException:
//         return self.server_info(server_ip=host, server_port=port)
RT_ARGS(to_record_args, self, response_string);
Ref steam_to_record(rt::Function& fn, const to_record_args& a) {
    PyObject* line = a.response_string;
    Address addr = read_address(fn, line);
    return rt::try_except(
        {PyExc_BaseException},
        [&] {
            Ref match = rt::call_method(fn.global("re"_id), "search"_id, {kInfoPattern, line});
            if (match.get() == Py_None) return rt::error_result(Ref(query_error(fn, kNoJson)));
            Ref info_text = rt::call_method(match, "group"_id, {Ref(rt::integer(1))});
            Ref value = rt::call_method(rt::module("ast"_id), "literal_eval"_id, {info_text});
            Ref servers = rt::getitem(rt::getitem(value, "response"_id), "servers"_id);
            Ref server = rt::getitem(servers, 0);
            Ref name = rt::getitem(server, "name"_id);
            Ref product = rt::getitem(server, "product"_id);
            Ref players = rt::getitem(server, "players"_id);
            Ref max_players = rt::getitem(server, "max_players"_id);
            Ref map = rt::getitem(server, "map"_id);
            Ref gametype = rt::getitem(server, "gametype"_id);
            Ref cls = rt::getattr(a.self, "server_info"_id);
            return rt::call_kw<"gametype", "querystatus">(cls, {addr.host, addr.port, name, players, max_players, map, product, Ref(rt::integer(0))},
                            {gametype, Py_True});
        },
        [&](PyObject*) { return error_record(a.self, addr.host, addr.port); });
}

}  // namespace

const rt::Def steam_to_record_def =
    rt::def<steam_to_record>("def _steam_toServerInfoClass(self, response_string: str) -> server_info:");
const rt::Def steam_query_def = rt::def<steam_query_server>("def _steam_query_server(self, server_address) -> str:");

}  // namespace srvprobe
