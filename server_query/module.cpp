// t_srvprobe: game-server status over A2S and the Steam Web API server list.
//
// The module body, in binding order: __compiled__, the imports, __all__, TavoQueryError,
// query_type, the client class t_valveServerQuery (with its record class server_info), and the
// Web API base address setting.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

PyObject* type(PyTypeObject& t) { return reinterpret_cast<PyObject*>(&t); }

Ref make_server_info(rt::ModuleBody& m, const rt::ClassBody& outer) {
    rt::ClassBody c(m.ctx(), "server_info", {}, &outer);
    c.def(server_info_init_def, rt::tuple({Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, Py_None, Py_False}),
          {},
          rt::dict({{"server_ip", type(PyUnicode_Type)},
                    {"server_port", type(PyLong_Type)},
                    {"server_name", type(PyUnicode_Type)},
                    {"server_onlineplayer_count", type(PyLong_Type)},
                    {"server_maxplayer_count", type(PyLong_Type)},
                    {"server_mapname", type(PyUnicode_Type)},
                    {"game", type(PyUnicode_Type)},
                    {"timeout", type(PyLong_Type)},
                    {"querystatus", type(PyBool_Type)}}));
    c.def(is_error_def);
    c.def(str_def);
    return c.finish();
}

Ref make_client(rt::ModuleBody& m, PyObject* query_type) {
    rt::ClassBody c(m.ctx(), "t_valveServerQuery");
    c.set("server_info", make_server_info(m, c));
    Ref server_info = c.get("server_info");
    c.def(client_init_def, rt::tuple({Ref(rt::integer(0))}), {},
          rt::dict({{"timeout", type(PyFloat_Type)},
                    {"encoding", type(PyUnicode_Type)},
                    {"steamwebapikey", type(PyUnicode_Type)}}));
    c.def(resolve_domain_to_ip_def, {}, {}, {}, type(PyClassMethod_Type));
    c.def(a2s_to_record_def, {}, {}, rt::dict({{"response_string", type(PyUnicode_Type)}, {"return", server_info}}));
    c.def(a2s_query_def);
    c.def(steam_to_record_def, {}, {}, rt::dict({{"response_string", type(PyUnicode_Type)}, {"return", server_info}}));
    c.def(steam_query_def, {}, {}, rt::dict({{"return", type(PyUnicode_Type)}}));
    c.def(batched_def);
    Ref list_of_records = rt::check(Py_GenericAlias(type(PyList_Type), server_info));
    c.def(query_servers_def, rt::tuple({Ref(rt::integer(5)), Ref(rt::integer(2)), Ref(rt::real(0.1))}), {},
          rt::dict({{"addresses", type(PyList_Type)},
                    {"q_type", query_type},
                    {"interval", type(PyFloat_Type)},
                    {"return", list_of_records}}));
    return c.finish();
}

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    for (const char* name : {"concurrent.futures", "enum", "json", "re", "socket", "time", "itertools", "a2s",
                             "requests"})
        m.import(name);
    m.set("__all__", rt::list_of_str({"t_valveServerQuery", "query_type"}));

    rt::ClassBody error(m.ctx(), "TavoQueryError", {PyExc_Exception});
    m.set("TavoQueryError", error.finish());

    rt::ClassBody kinds(m.ctx(), "query_type", {rt::getattr(m.get("enum"), Ref(rt::str("Enum")))});
    kinds.set("SteamAPI", rt::integer(0));
    kinds.set("A2S", rt::integer(1));
    m.set("query_type", kinds.finish());

    m.set("t_valveServerQuery", make_client(m, m.get("query_type")));
    // Where the Web API backend sends its requests; read at each query, so a host can point it
    // elsewhere (a proxy, a test server).
    m.set("steam_web_api_base", rt::str(kDefaultWebApiBase));
}

}  // namespace
}  // namespace srvprobe

RT_MODULE(t_srvprobe, srvprobe::body)
