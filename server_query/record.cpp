// server_info: the record of one server; and the response-line pieces both backends share.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

rt::Id s_server_ip("server_ip"), s_server_port("server_port"), s_server_name("server_name"),
    s_server_transname("server_transname"), s_onlineplayer("server_onlineplayer_count"),
    s_maxplayer("server_maxplayer_count"), s_mapname("server_mapname"), s_game("game"),
    s_timeout("timeout"), s_gametype("gametype"), s_querystatus("querystatus"), s_specmode("specmode"),
    s_re("re"), s_compile("compile"), s_search("search"), s_group("group"), s_end("end"),
    s_TavoQueryError("TavoQueryError");

// Fields in the order the constructor sets them; server_transname takes no parameter.
Ref server_info_init(rt::Function&, rt::Args a) {
    PyObject* self = a[0];
    rt::setattr(self, s_server_ip, a[1]);
    rt::setattr(self, s_server_port, a[2]);
    rt::setattr(self, s_server_name, a[3]);
    rt::setattr(self, s_server_transname, Py_None);
    rt::setattr(self, s_onlineplayer, a[4]);
    rt::setattr(self, s_maxplayer, a[5]);
    rt::setattr(self, s_mapname, a[6]);
    rt::setattr(self, s_game, a[7]);
    rt::setattr(self, s_timeout, a[8]);
    rt::setattr(self, s_gametype, a[9]);
    rt::setattr(self, s_querystatus, a[10]);
    return rt::none();
}

Ref is_error(rt::Function&, rt::Args a) {
    Ref status = rt::getattr(a[0], s_querystatus);
    return rt::boolean(!rt::truth(status));
}

// The string form is built the way `"ip: " + a + " port: " + str(b) + ...` builds it: pieces
// left to right. Exact str pieces are gathered and joined once at the end; from the first piece
// that is not an exact str on, each piece goes through the interpreter's own `+`, so a non-str
// fails with its exact TypeError at its place and a piece's __radd__ runs once, as it would.
class Joiner {
public:
    void add(Ref piece) {
        if (!acc_ && PyUnicode_CheckExact(piece.get())) {
            held_[n_] = std::move(piece);
            parts_[n_] = held_[n_].get();
            ++n_;
            return;
        }
        if (!acc_) acc_ = rt::concat(parts_, n_);
        acc_ = rt::check(PyNumber_Add(acc_, piece));
    }
    void add(PyObject* label) { add(Ref::borrow(label)); }
    Ref result() { return acc_ ? std::move(acc_) : rt::concat(parts_, n_); }

private:
    Ref held_[24];
    PyObject* parts_[24] = {};
    Py_ssize_t n_ = 0;
    Ref acc_;  // the sum so far, once a piece was not an exact str
};

Ref na() {
    static rt::Id s_na("N/A");
    return Ref::borrow(s_na);
}
// name, transname, mapname, game: the value itself when true, else "N/A"
Ref when_true(PyObject* self, PyObject* name) {
    Ref v = rt::getattr(self, name);
    return rt::truth(v) ? std::move(v) : na();
}
// player counts, timeout: "N/A" for None, else str()
Ref unless_none(PyObject* self, PyObject* name) {
    Ref v = rt::getattr(self, name);
    return v.get() == Py_None ? na() : rt::to_str(v);
}

Ref record_str(rt::Function&, rt::Args a) {
    static rt::Id l_ip("ip: "), l_port(" port: "), l_gametype(" gamentype: "), l_name(" name: "),
        l_trans(" transname: "), l_online(" onlineplayer_count: "), l_max(" maxplayer_count: "),
        l_map(" mapname: "), l_game(" game: "), l_timeout(" timeout: "), l_specmode(" specmode: "),
        l_status(" querystatus: ");
    PyObject* self = a[0];
    Joiner j;
    j.add(l_ip);
    j.add(rt::getattr(self, s_server_ip));
    j.add(l_port);
    j.add(rt::to_str(rt::getattr(self, s_server_port)));
    j.add(l_gametype);
    j.add(rt::to_str(rt::getattr(self, s_gametype)));
    j.add(l_name);
    j.add(when_true(self, s_server_name));
    j.add(l_trans);
    j.add(when_true(self, s_server_transname));
    j.add(l_online);
    j.add(unless_none(self, s_onlineplayer));
    j.add(l_max);
    j.add(unless_none(self, s_maxplayer));
    j.add(l_map);
    j.add(when_true(self, s_mapname));
    j.add(l_game);
    j.add(when_true(self, s_game));
    j.add(l_timeout);
    j.add(unless_none(self, s_timeout));
    j.add(l_specmode);
    // A record carries specmode only when the host set it; without it the piece reads "N/A".
    PyObject* specmode = nullptr;
    rt::check(_PyObject_LookupAttr(self, s_specmode, &specmode));
    j.add(specmode ? rt::to_str(Ref::steal(specmode)) : na());
    j.add(l_status);
    j.add(rt::to_str(rt::getattr(self, s_querystatus)));
    return j.result();
}

}  // namespace

const rt::FunctionDef server_info_init_def = {
    .name = "__init__",
    .params = "self, server_ip, server_port, server_name, server_onlineplayer_count, server_maxplayer_count, "
              "server_mapname, game, timeout, gametype, querystatus",
    .body = server_info_init};
const rt::FunctionDef is_error_def = {.name = "is_error", .params = "self", .body = is_error};
const rt::FunctionDef str_def = {.name = "__str__", .params = "self", .body = record_str};

Ref response_line(PyObject* address, const char* separator, PyObject* value) {
    static rt::Id s_server("Server: ");
    Ref sep = rt::str(separator);
    return rt::concat({s_server, rt::text(address), sep, rt::text(value)});
}

void raise_query_error(rt::Function& fn, const char* message) {
    Ref cls = fn.global(s_TavoQueryError);
    Ref text = rt::str(message);
    Ref exc = rt::call(cls, {text});
    // `raise TavoQueryError(message)`, whatever the host bound to the name
    if (PyExceptionClass_Check(exc.get())) {
        PyErr_SetNone(exc);  // raising a class raises an instance of it
        throw rt::PyError{};
    }
    if (!PyExceptionInstance_Check(exc.get())) rt::raise(PyExc_TypeError, "exceptions must derive from BaseException");
    rt::raise(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc);
}

Address read_address(rt::Function& fn, PyObject* line) {
    Ref re = fn.global(s_re);
    Ref pattern_text = rt::str(kAddressPattern);
    Ref pattern = rt::call_method(re, s_compile, {pattern_text});
    Ref match = rt::call_method(pattern, s_search, {line});
    if (match.get() == Py_None) raise_query_error(fn, kBadLine);
    Ref one = rt::integer(1), two = rt::integer(2);
    Ref host = rt::call_method(match, s_group, {one});
    Ref digits = rt::call_method(match, s_group, {two});
    Ref port = rt::check(PyNumber_Long(digits));
    Py_ssize_t end = PyLong_AsSsize_t(rt::call_method(match, s_end));
    if (end < 0) throw rt::PyError{};
    return Address{std::move(host), std::move(port), end};
}

}  // namespace srvprobe
