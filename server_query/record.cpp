// server_info: the record of one server; and the response-line pieces both backends share.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

// def __init__(self, server_ip, server_port, server_name=None, ..., querystatus=False):
//     self.server_ip = server_ip
//     ... each parameter in order, server_transname = None after server_name
RT_ARGS(init_args, self, server_ip, server_port, server_name, server_onlineplayer_count, server_maxplayer_count, server_mapname,
        game, timeout, gametype, querystatus);
// The names set here are the ones make_server_info lists in c.finish, so a new attribute belongs
// in both; a new parameter also has to go into init_args and the signature text of
// server_info_init_def.
Ref server_info_init(rt::Function&, const init_args& a) {
    rt::setattr(a.self, "server_ip"_id, a.server_ip);
    rt::setattr(a.self, "server_port"_id, a.server_port);
    rt::setattr(a.self, "server_name"_id, a.server_name);
    // There is no parameter for this one: it starts as None, so __str__ prints "N/A" until
    // something assigns it.
    rt::setattr(a.self, "server_transname"_id, Py_None);
    rt::setattr(a.self, "server_onlineplayer_count"_id, a.server_onlineplayer_count);
    rt::setattr(a.self, "server_maxplayer_count"_id, a.server_maxplayer_count);
    rt::setattr(a.self, "server_mapname"_id, a.server_mapname);
    rt::setattr(a.self, "game"_id, a.game);
    rt::setattr(a.self, "timeout"_id, a.timeout);
    rt::setattr(a.self, "gametype"_id, a.gametype);
    rt::setattr(a.self, "querystatus"_id, a.querystatus);
    return rt::none();
}

// def is_error(self):
//     return not self.querystatus
RT_ARGS(self_args, self);
Ref is_error(rt::Function&, const self_args& a) {
    // Goes by truth, not by comparison with True, so None, 0 or an empty str in querystatus also
    // counts as an error.
    return rt::boolean(!rt::truth(Ref(rt::getattr(a.self, "querystatus"_id))));
}

Ref na() { return Ref::borrow("N/A"_id); }
// name, transname, mapname, game: the value itself when true, else "N/A"
Ref when_true(PyObject* self, rt::Id& name) {
    Ref v = rt::getattr(self, name);
    // A true value is handed on without str(), unlike in unless_none; an empty str reads "N/A"
    // just as None does.
    return rt::truth(v) ? std::move(v) : na();
}
// player counts, timeout: "N/A" for None, else str()
Ref unless_none(PyObject* self, rt::Id& name) {
    Ref v = rt::getattr(self, name);
    // Only None is replaced, so a count of 0 prints "0"; a truth test would turn an empty server's
    // player count into "N/A".
    return v.get() == Py_None ? na() : rt::str_of(v);
}

// def __str__(self):
//     return ("ip: " + self.server_ip + " port: " + str(self.server_port) + " gamentype: " + str(self.gametype)
//             + " name: " + (self.server_name or "N/A") + ... + " querystatus: " + str(self.querystatus))
Ref record_str(rt::Function&, const self_args& a) {
    PyObject* self = a.self;
    // 24 is the number of pieces added below, twelve labels with one value each; it has to change
    // along with them.
    rt::StrSum<24> s;
    s.add("ip: "_id);
    s.add(rt::getattr(self, "server_ip"_id));
    s.add(" port: "_id);
    s.add(rt::str_of(Ref(rt::getattr(self, "server_port"_id))));
    s.add(" gamentype: "_id);
    s.add(rt::str_of(Ref(rt::getattr(self, "gametype"_id))));
    s.add(" name: "_id);
    s.add(when_true(self, "server_name"_id));
    s.add(" transname: "_id);
    s.add(when_true(self, "server_transname"_id));
    s.add(" onlineplayer_count: "_id);
    s.add(unless_none(self, "server_onlineplayer_count"_id));
    s.add(" maxplayer_count: "_id);
    s.add(unless_none(self, "server_maxplayer_count"_id));
    s.add(" mapname: "_id);
    s.add(when_true(self, "server_mapname"_id));
    s.add(" game: "_id);
    s.add(when_true(self, "game"_id));
    s.add(" timeout: "_id);
    s.add(unless_none(self, "timeout"_id));
    s.add(" specmode: "_id);
    // A record carries specmode only when the host set it; without it the piece reads "N/A".
    Ref specmode = rt::find_attr(self, "specmode"_id);
    // The test is whether the attribute exists, not what it holds: a specmode set to None prints
    // "None".
    s.add(specmode ? rt::str_of(specmode) : na());
    s.add(" querystatus: "_id);
    s.add(rt::str_of(Ref(rt::getattr(self, "querystatus"_id))));
    return s.result();
}

}  // namespace

// The parameter order matters to steam_to_record, which passes the first eight by position, ending
// with the product as game and 0 as timeout.
const rt::Def server_info_init_def = rt::def<server_info_init>(
    "def __init__(self, server_ip: str, server_port: int, server_name: str = None, "
    "server_onlineplayer_count: int = None, server_maxplayer_count: int = None, server_mapname: str = None, "
    "game: str = None, timeout: int = None, gametype=None, querystatus: bool = False):");
const rt::Def is_error_def = rt::def<is_error>("def is_error(self):");
const rt::Def str_def = rt::def<record_str>("def __str__(self):");

Ref response_line(PyObject* address, PyObject* separator, PyObject* value) {
    return rt::concat({"Server: "_id, rt::format(address), separator, rt::format(value)});
}

// Builds the exception without raising it, so steam_to_record can return it through
// rt::error_result and let its own handler turn it into an error record.
Ref query_error(rt::Function& fn, PyObject* message) {
    return rt::call(fn.global("TavoQueryError"_id), {message});
}

void raise_query_error(rt::Function& fn, PyObject* message) { rt::raise(Ref(query_error(fn, message))); }

Ref error_record(PyObject* self, PyObject* host, PyObject* port) {
    Ref cls = rt::getattr(self, "server_info"_id);
    // querystatus is left at its default False, which is what makes is_error() true for this
    // record.
    return rt::call_kw<"server_ip", "server_port">(cls, {}, {host, port});
}

// steam_to_record calls this ahead of its try block: without a host and port no error record can
// be made, so a bad line raises to the caller.
Address read_address(rt::Function& fn, PyObject* line) {
    Ref compiled = rt::call_method(fn.global("re"_id), "compile"_id, {kAddressPattern});
    Ref match = rt::call_method(compiled, "search"_id, {line});
    if (match.get() == Py_None) raise_query_error(fn, kBadLine);
    Ref host = rt::call_method(match, "group"_id, {Ref(rt::integer(1))});
    Ref digits = rt::call_method(match, "group"_id, {Ref(rt::integer(2))});
    // The pattern lets through one or more decimal digits, with no sign or space, so "27015"
    // becomes the int 27015.
    Ref port = rt::check(PyNumber_Long(digits));
    return Address{std::move(host), std::move(port), std::move(match)};
}

}  // namespace srvprobe
