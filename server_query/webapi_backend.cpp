// The Steam Web API backend: one GetServerList request per server, and the reader of its line.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

rt::Id s_resolve("resolve_domain_to_ip"), s_steamwebapikey("steamwebapikey"), s_session("session"),
    s_get("get"), s_header("header"), s_close("close"), s_text("text"), s_json("json"), s_loads("loads"),
    s_base("steam_web_api_base"), s_re("re"), s_search("search"), s_group("group"),
    s_literal_eval("literal_eval"), s_server_info("server_info"), s_response("response"),
    s_servers("servers"), s_name("name"), s_product("product"), s_players("players"),
    s_max_players("max_players"), s_map("map"), s_gametype("gametype"), s_replace("replace"),
    s_quote("quote"), s_stars("***");

// The error texts of requests carry the whole URL. The key never leaves in them: each form
// in which it can appear there (as sent, or percent-encoded) reads "***".
Ref hide_key(PyObject* message, PyObject* key_value, PyObject* key_text) {
    if (key_value == Py_None || PyUnicode_GET_LENGTH(key_text) == 0) return Ref::borrow(message);
    Ref parse = rt::module("urllib.parse");
    Ref requote_safe = rt::str("!#$%&'()*+,/:;=?@[]~");
    Ref nothing_safe = rt::str("");
    Ref forms[] = {Ref::borrow(key_text), rt::call_method(parse, s_quote, {key_text, requote_safe}),
                   rt::call_method(parse, s_quote, {key_text, nothing_safe})};
    Ref out = Ref::borrow(message);
    for (const Ref& form : forms) out = rt::call_method(out, s_replace, {form, s_stars});
    return out;
}

Ref steam_query_server(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    PyObject* address = a[1];
    Ref host = rt::getitem(address, Py_ssize_t{0});
    Ref ip = rt::call_method(self, s_resolve, {host});

    Ref base = fn.global(s_base);
    Ref key_value = rt::getattr(self, s_steamwebapikey);
    Ref key = rt::text(key_value);
    Ref port = rt::getitem(address, Py_ssize_t{1});
    Ref url = rt::concat({rt::text(base), Ref(rt::str("/IGameServersService/GetServerList/v1/?key=")), key,
                          Ref(rt::str("&filter=\\appid\\730\\gameaddr\\")), rt::text(ip), Ref(rt::str(":")),
                          rt::text(port), Ref(rt::str("\\&limit=1"))});

    return guarded(
        PyExc_Exception,
        [&] {
            Ref session = rt::getattr(self, s_session);
            Ref headers = rt::getattr(self, s_header);
            Ref five = rt::integer(5);
            Ref req = rt::call(rt::getattr(session, s_get), {url},
                               {{"headers", headers}, {"verify", Py_True}, {"timeout", five}});
            rt::call_method(req, s_close);
            Ref body = rt::getattr(req, s_text);
            Ref data = rt::call_method(fn.global(s_json), s_loads, {body});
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
