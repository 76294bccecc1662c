// The Steam Web API backend: one GetServerList request per server, and the reader of its line.
#include "srvprobe.hpp"

#include <algorithm>
#include <vector>

namespace srvprobe {
namespace {

rt::Id s_resolve("resolve_domain_to_ip"), s_steamwebapikey("steamwebapikey"), s_session("session"),
    s_get("get"), s_header("header"), s_close("close"), s_text("text"), s_json("json"), s_loads("loads"),
    s_base("steam_web_api_base"), s_re("re"), s_search("search"), s_group("group"),
    s_literal_eval("literal_eval"), s_server_info("server_info"), s_response("response"),
    s_servers("servers"), s_name("name"), s_product("product"), s_players("players"),
    s_max_players("max_players"), s_map("map"), s_gametype("gametype"),
    s_quote("quote"), s_stars("***");

// The key as requests writes it into the URL it sends: escapes already in it upper-cased, those
// of unreserved characters decoded, everything else percent-encoded. Empty when requests will
// not prepare such a URL.
Ref sent_form(PyObject* key_text) {
    static rt::Id s_Request("Request"), s_prepare("prepare"), s_url("url"), s_GET("GET"),
        s_prefix("https://h/?key="), s_amp("&");
    try {
        Ref url = rt::concat({s_prefix, key_text, s_amp});
        Ref request = rt::call(rt::getattr(rt::module("requests"), s_Request), {s_GET, url});
        Ref sent = rt::getattr(rt::call_method(request, s_prepare), s_url);
        Py_ssize_t n = PyUnicode_Check(sent.get()) ? PyUnicode_GET_LENGTH(sent.get()) : 0;
        Py_ssize_t head = PyUnicode_GET_LENGTH(s_prefix.get());
        if (n > head + 1 && rt::check(static_cast<int>(PyUnicode_Tailmatch(sent, s_prefix, 0, n, -1))) &&
            rt::check(static_cast<int>(PyUnicode_Tailmatch(sent, s_amp, 0, n, 1))))
            return rt::check(PyUnicode_Substring(sent, head, n - 1));
    } catch (const rt::PyError&) {
        if (!rt::pending(PyExc_Exception)) throw;
        PyErr_Clear();
    }
    return Ref();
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
                if (next[k] == -2) throw rt::PyError{};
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
        rt::check(PyList_Append(pieces, s_stars));
        at = best + PyUnicode_GET_LENGTH(forms[which].get());
    }
    if (at == 0) return Ref::borrow(message);
    rt::check(PyList_Append(pieces, rt::check(PyUnicode_Substring(message, at, n))));
    Ref empty = rt::str("");
    return rt::check(PyUnicode_Join(empty, pieces));
}

// The error texts of requests carry the whole URL. The key never leaves in them: each form in
// which it can appear there reads "***". The forms: the key as given; as repr() writes it inside
// a quoted URL; percent-encoded with requests' safe characters, and with none; and as requests
// sends it. They are replaced in one pass, the longest first, so that no shorter form leaves a
// piece of a longer one behind.
Ref hide_key(PyObject* message, PyObject* key_value, PyObject* key_text) {
    if (key_value == Py_None || PyUnicode_GET_LENGTH(key_text) == 0) return Ref::borrow(message);
    Ref parse = rt::module("urllib.parse");
    Ref requote_safe = rt::str("!#$%&'()*+,/:;=?@[]~");
    Ref nothing_safe = rt::str("");
    Ref repr = rt::check(PyObject_Repr(key_text));
    std::vector<Ref> forms;
    forms.push_back(Ref::borrow(key_text));
    // repr(key)[1:-1]: the text between the quotes (nothing when a subclass's repr is shorter)
    Py_ssize_t repr_length = PyUnicode_GET_LENGTH(repr.get());
    forms.push_back(repr_length > 2 ? rt::check(PyUnicode_Substring(repr, 1, repr_length - 1)) : rt::str(""));
    forms.push_back(rt::call_method(parse, s_quote, {key_text, requote_safe}));
    forms.push_back(rt::call_method(parse, s_quote, {key_text, nothing_safe}));
    if (Ref sent = sent_form(key_text)) forms.push_back(std::move(sent));
    std::stable_sort(forms.begin(), forms.end(), [](const Ref& x, const Ref& y) {
        return PyUnicode_GET_LENGTH(x.get()) > PyUnicode_GET_LENGTH(y.get());
    });
    return replace_first_of(message, forms);
}

Ref steam_query_server(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    PyObject* address = a[1];
    // Each piece is evaluated where the Python expressions put it:
    // ip = self.resolve_domain_to_ip(server_address[0])
    Ref resolve = rt::getattr(self, s_resolve);
    Ref host = rt::getitem(address, Py_ssize_t{0});
    Ref ip = rt::call(resolve, {host});
    // url = f"{steam_web_api_base}/...?key={self.steamwebapikey}&filter=...{ip}:{server_address[1]}\&limit=1"
    Ref base = rt::text(fn.global(s_base));
    Ref key_value = rt::getattr(self, s_steamwebapikey);
    Ref key = rt::text(key_value);
    Ref ip_text = rt::text(ip);
    Ref port = rt::text(rt::getitem(address, Py_ssize_t{1}));
    Ref url = rt::concat({base, Ref(rt::str("/IGameServersService/GetServerList/v1/?key=")), key,
                          Ref(rt::str("&filter=\\appid\\730\\gameaddr\\")), ip_text, Ref(rt::str(":")), port,
                          Ref(rt::str("\\&limit=1"))});

    return guarded(
        PyExc_Exception,
        [&] {
            // req = self.session.get(url, headers=self.header, verify=True, timeout=5)
            Ref get = rt::getattr(rt::getattr(self, s_session), s_get);
            Ref headers = rt::getattr(self, s_header);
            Ref five = rt::integer(5);
            Ref req = rt::call(get, {url}, {{"headers", headers}, {"verify", Py_True}, {"timeout", five}});
            rt::call_method(req, s_close);
            // data = json.loads(req.text)
            Ref loads = rt::getattr(fn.global(s_json), s_loads);
            Ref body = rt::getattr(req, s_text);
            Ref data = rt::call(loads, {body});
            return response_line(address, ", Info: ", data);
        },
        [&](Ref exc) {
            Ref message = hide_key(rt::text(exc), key_value, key);
            return response_line(address, ", Error: ", message);
        });
}

Ref steam_to_record(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    PyObject* line = a[1];
    Address addr = read_address(fn, line);
    return guarded(
        PyExc_BaseException,
        [&] {
            Ref pattern = rt::str("Info: ({.*})$");
            Ref match = rt::call_method(fn.global(s_re), s_search, {pattern, line});
            if (match.get() == Py_None) raise_query_error(fn, kNoJson);
            Ref one = rt::integer(1);
            Ref info_text = rt::call_method(match, s_group, {one});
            Ref value = rt::call_method(rt::module("ast"), s_literal_eval, {info_text});
            Ref servers = rt::getitem(rt::getitem(value, s_response), s_servers);
            Ref server = rt::getitem(servers, Py_ssize_t{0});
            Ref name = rt::getitem(server, s_name);
            Ref product = rt::getitem(server, s_product);
            Ref players = rt::getitem(server, s_players);
            Ref max_players = rt::getitem(server, s_max_players);
            Ref map = rt::getitem(server, s_map);
            Ref gametype = rt::getitem(server, s_gametype);
            Ref zero = rt::integer(0);
            Ref cls = rt::getattr(self, s_server_info);
            return rt::call(cls, {addr.host, addr.port, name, players, max_players, map, product, zero},
                            {{"gametype", gametype}, {"querystatus", Py_True}});
        },
        [&](Ref) {
            Ref cls = rt::getattr(self, s_server_info);
            return rt::call(cls, {}, {{"server_ip", addr.host}, {"server_port", addr.port}});
        });
}

}  // namespace

const rt::FunctionDef steam_to_record_def = {
    .name = "_steam_toServerInfoClass", .params = "self, response_string", .body = steam_to_record};
const rt::FunctionDef steam_query_def = {
    .name = "_steam_query_server", .params = "self, server_address", .body = steam_query_server};

}  // namespace srvprobe
