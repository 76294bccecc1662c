// t_srvprobe: game-server status over A2S and the Steam Web API server list.
//
// The module body, in binding order: __compiled__, the imports, __all__, TavoQueryError,
// query_type, the client class t_valveServerQuery (with its record class server_info), and the
// Web API base address setting.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

// class server_info:  (inside t_valveServerQuery)
Ref make_server_info(rt::ModuleBody& m, const rt::ClassBody& outer) {
    rt::ClassBody c(m.ctx(), "server_info", {}, &outer);
    c.def(server_info_init_def);
    c.def(is_error_def);
    c.def(str_def);
    // what __init__ assigns through self
    return c.finish({"server_ip", "server_port", "server_name", "server_transname", "server_onlineplayer_count",
                     "server_maxplayer_count", "server_mapname", "game", "timeout", "gametype", "querystatus"});
}

// class t_valveServerQuery:
Ref make_client(rt::ModuleBody& m) {
    rt::ClassBody c(m.ctx(), "t_valveServerQuery");
    c.set("server_info", make_server_info(m, c));
    c.def(client_init_def);
    c.classmethod(resolve_domain_to_ip_def);
    c.def(a2s_to_record_def);
    c.def(a2s_query_def);
    c.def(steam_to_record_def);
    c.def(steam_query_def);
    c.def(batched_def);
    c.def(query_servers_def);
    // what __init__ assigns through self
    return c.finish({"timeout", "retrytimes", "encoding", "header", "session", "steamwebapikey"});
}

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    for (const char* name : {"concurrent.futures", "enum", "json", "re", "socket", "time", "itertools", "a2s",
                             "requests"})
        m.import(name);
    m.set("__all__", rt::list_of_str({"t_valveServerQuery", "query_type"}));

    // class TavoQueryError(Exception): pass
    rt::ClassBody error(m.ctx(), "TavoQueryError", {PyExc_Exception});
    m.set("TavoQueryError", error.finish());

    // class query_type(enum.Enum): SteamAPI = 0; A2S = 1
    rt::ClassBody kinds(m.ctx(), "query_type", {rt::getattr(m.get("enum"), "Enum"_id)});
    kinds.set("SteamAPI", rt::integer(0));
    kinds.set("A2S", rt::integer(1));
    m.set("query_type", kinds.finish());

    m.set("t_valveServerQuery", make_client(m));
    // Where the Web API backend sends its requests; read at each query, so a host can point it
    // elsewhere (a proxy, a test server).
    m.set("steam_web_api_base", kDefaultWebApiBase);
}

}  // namespace
}  // namespace srvprobe

RT_MODULE(t_srvprobe, srvprobe::body)
