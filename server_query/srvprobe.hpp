// t_srvprobe: the pieces its source files share.
#pragma once
#include "rt.hpp"

namespace srvprobe {

using rt::Ref;
using namespace rt::literals;

// The module's own texts (each one str, made once).
inline rt::Id& kBadLine = rt::interned<"查询的字符串有误">;
inline rt::Id& kNoJson = rt::interned<"查询失败,没有匹配到符合的json数据">;
inline rt::Id& kBadQueryType = rt::interned<"query_type 传入错误">;
inline rt::Id& kDefaultWebApiBase = rt::interned<"https://api.steampowered.com">;

// record.cpp
extern const rt::Def server_info_init_def, is_error_def, str_def;
// client.cpp
extern const rt::Def client_init_def, resolve_domain_to_ip_def;
// a2s_backend.cpp
extern const rt::Def a2s_to_record_def, a2s_query_def;
// webapi_backend.cpp
extern const rt::Def steam_to_record_def, steam_query_def;
// batch.cpp
extern const rt::Def batched_def, query_servers_def;

// The parsers' two patterns, searched with the module `re`.
inline rt::Id& kAddressPattern = rt::interned<R"(Server: \('([^']*)', (\d+)\))">;
inline rt::Id& kInfoPattern = rt::interned<"Info: ({.*})$">;

// "Server: " + text(address) + separator + text(value): a response line.
Ref response_line(PyObject* address, PyObject* separator, PyObject* value);

// The address part of a response line:
//     match = re.compile("Server: \('([^']*)', (\d+)\)").search(line)
//     if match is None: raise TavoQueryError("查询的字符串有误")
//     host, port = match.group(1), int(match.group(2))
// (a non-str line: re's own TypeError)
struct Address {
    Ref host, port, match;
};
Address read_address(rt::Function& fn, PyObject* line);

// self.server_info(server_ip=host, server_port=port): the error record.
Ref error_record(PyObject* self, PyObject* host, PyObject* port);

// TavoQueryError(message), the class looked up in the module namespace now; and raising it.
Ref query_error(rt::Function& fn, PyObject* message);
[[noreturn]] void raise_query_error(rt::Function& fn, PyObject* message);

}  // namespace srvprobe
