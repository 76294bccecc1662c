// t_srvprobe: the pieces its source files share.
#pragma once
#include "rt.hpp"

namespace srvprobe {

using rt::Ref;

// The module's own texts.
inline constexpr const char* kBadLine = "查询的字符串有误";
inline constexpr const char* kNoJson = "查询失败,没有匹配到符合的json数据";
inline constexpr const char* kBadQueryType = "query_type 传入错误";
inline constexpr const char* kAddressPattern = "Server: \\('([^']*)', (\\d+)\\)";
inline constexpr const char* kDefaultWebApiBase = "https://api.steampowered.com";

// record.cpp
extern const rt::FunctionDef server_info_init_def, is_error_def, str_def;
// client.cpp
extern const rt::FunctionDef client_init_def, resolve_domain_to_ip_def;
// a2s_backend.cpp
extern const rt::FunctionDef a2s_to_record_def, a2s_query_def;
// webapi_backend.cpp
extern const rt::FunctionDef steam_to_record_def, steam_query_def;
// batch.cpp
extern const rt::FunctionDef batched_def, query_servers_def;

// "Server: " + text(address) + separator + text(value): a response line.
Ref response_line(PyObject* address, const char* separator, PyObject* value);

// The address part of a response line: host text and int port.
// No address part: TavoQueryError("查询的字符串有误"); a non-str line: re's own TypeError.
struct Address {
    Ref host;
    Ref port;
    Py_ssize_t end;  // where the address part ends in the line
};
Address read_address(rt::Function& fn, PyObject* line);

// raise TavoQueryError(message), the class looked up in the module namespace now.
[[noreturn]] void raise_query_error(rt::Function& fn, const char* message);

// try: return body() / except type as exc: return handler(exc)
// (type BaseException: every exception). Any other exception propagates; one raised by the
// handler is chained to the one it handles, as inside an `except` block.
template <class Body, class Handler>
Ref guarded(PyObject* type, Body&& body, Handler&& handler) {
    Ref caught;
    try {
        return body();
    } catch (const rt::PyError&) {
        if (!rt::pending(type)) throw;
        caught = rt::fetch_exception();
    }
    Ref handled = caught.dup();
    try {
        return handler(std::move(caught));
    } catch (const rt::PyError&) {
        Ref exc = rt::fetch_exception();
        if (exc.get() != handled.get()) PyException_SetContext(exc, handled.release());
        rt::reraise(std::move(exc));
    }
}

}  // namespace srvprobe
