// The A2S backend: one query through a2s.info with retries, and the reader of its line.
#include "srvprobe.hpp"

#include <algorithm>
#include <string_view>

namespace srvprobe {
namespace {

// One attempt: a2s.info(address=..., timeout=self.timeout, encoding=self.encoding) and its line.
Ref attempt(rt::Function& fn, PyObject* self, PyObject* address) {
    rt::Method info_fn(fn.global("a2s"_id), "info"_id);
    Ref timeout = rt::getattr(self, "timeout"_id);
    Ref encoding = rt::getattr(self, "encoding"_id);
    Ref info = info_fn.call_kw<"address", "timeout", "encoding">({}, {address, timeout, encoding});
    return response_line(address, ", Info: "_id, info);
}

// def _a2s_query_server(self, server_address):
//     try:
//         return attempt()
//     except Exception as e:
//         first_error = e
//     n = self.retrytimes
//     while n >= 0:
//         n = n - 1
//         if n < 0:
//             return "Server: " + ... + ", Error: " + ...first_error
//         try:
//             return attempt()
//         except BaseException:
//             pass
//     return None
RT_ARGS(query_args, self, server_address);
Ref a2s_query_server(rt::Function& fn, const query_args& a) {
    Ref first_error;
    Ref line = rt::try_except(
        {PyExc_Exception}, [&] { return attempt(fn, a.self, a.server_address); },
        [&](PyObject* e) {
            first_error = Ref::borrow(e);
            return Ref();
        });
    if (line) return line;

    // Retries: up to `retrytimes` more attempts; the line reports the first failure.
    Ref zero = rt::integer(0), one = rt::integer(1);
    Ref n = rt::getattr(a.self, "retrytimes"_id);
    while (rt::compare(n, zero, Py_GE)) {
        n = rt::check(PyNumber_Subtract(n, one));
        if (rt::compare(n, zero, Py_LT))
            return response_line(a.server_address, ", Error: "_id, first_error);
        line = rt::try_except(
            {PyExc_BaseException}, [&] { return attempt(fn, a.self, a.server_address); },
            [](PyObject*) { return Ref(); });
        if (line) return line;
    }
    return rt::none();
}

// --- reading the info text -------------------------------------------------------------
//
// The info text is the repr of a2s's record: `Name(field=value, field=value, ...)`, each
// value a Python literal. A field counts only where the text itself starts one (after "(" or
// ", " outside any quoted value), so a server name holding "ping=1" or an apostrophe is read
// as the name it is. A quoted value with a backslash in it is handed to ast.literal_eval; one
// without is taken as it stands.

// Characters of a str, read by index (past the end: 0).
class Scanner {
public:
    explicit Scanner(PyObject* text)
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)) {}
    Py_ssize_t size() const { return n_; }
    Py_UCS4 at(Py_ssize_t i) const { return i < n_ ? PyUnicode_READ(kind_, data_, i) : 0; }
    bool starts(Py_ssize_t i, std::string_view s) const {
        for (size_t k = 0; k < s.size(); ++k)
            if (at(i + static_cast<Py_ssize_t>(k)) != static_cast<unsigned char>(s[k])) return false;
        return true;
    }

private:
    int kind_;
    const void* data_;
    Py_ssize_t n_;
};

// The end of the quoted value at i (its closing quote's index + 1), or -1 where none closes it:
// the quote, then any characters but that quote, a backslash taking the character after it.
Py_ssize_t quoted_end(const Scanner& s, Py_ssize_t i) {
    Py_UCS4 quote = s.at(i);
    if (quote != '\'' && quote != '"') return -1;
    for (++i; i < s.size(); ++i) {
        Py_UCS4 c = s.at(i);
        if (c == quote) return i + 1;
        if (c == '\\' && ++i >= s.size()) return -1;
    }
    return -1;
}

// The end of a value starting at i: a quoted literal, or anything up to the next top-level
// "," or the ")" that closes the record, brackets balanced.
Py_ssize_t value_end(const Scanner& s, Py_ssize_t i) {
    int depth = 0;
    while (i < s.size()) {
        Py_UCS4 c = s.at(i);
        if (c == '\'' || c == '"') {
            i = quoted_end(s, i);
            if (i < 0) return -1;
            continue;
        }
        if (depth == 0 && (c == ',' || c == ')')) return i;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        ++i;
    }
    return -1;
}

struct Field {
    Py_ssize_t start = -1, end = -1;  // the value's text
};

enum { kName, kPlayers, kMaxPlayers, kMap, kGame, kPing, kFields };
constexpr std::string_view kFieldNames[kFields] = {"server_name", "player_count", "max_players",
                                                   "map_name",    "game",         "ping"};

// Finds the six fields in `Name(k=v, ...)` starting at i. False when the structure is broken.
bool read_fields(const Scanner& s, Py_ssize_t i, Field (&fields)[kFields]) {
    while (i < s.size() && (Py_UNICODE_ISALNUM(s.at(i)) || s.at(i) == '_' || s.at(i) == '.')) ++i;
    if (s.at(i) != '(') return false;
    ++i;
    if (s.at(i) == ')') return true;
    for (;;) {
        Py_ssize_t name_start = i;
        while (i < s.size() && (Py_UNICODE_ISALNUM(s.at(i)) || s.at(i) == '_')) ++i;
        if (i == name_start || s.at(i) != '=') return false;
        Py_ssize_t name_end = i++;
        Py_ssize_t end = value_end(s, i);
        if (end < 0) return false;
        for (int f = 0; f < kFields; ++f) {
            const std::string_view& want = kFieldNames[f];
            if (fields[f].start < 0 && name_end - name_start == static_cast<Py_ssize_t>(want.size()) &&
                s.starts(name_start, want))
                fields[f] = Field{i, end};
        }
        if (s.at(end) == ')') return true;
        if (!s.starts(end, ", ")) return false;
        i = end + 2;
    }
}

// A value that is one quoted literal: its text between the quotes, or, where it holds a
// backslash, ast.literal_eval of it.
Ref string_value(PyObject* line, const Scanner& s, const Field& f) {
    if (f.start < 0 || quoted_end(s, f.start) != f.end) return Ref();
    Py_ssize_t slash = PyUnicode_FindChar(line, '\\', f.start, f.end, 1);
    if (slash == -2) throw rt::PyError();
    if (slash == -1) return rt::check(PyUnicode_Substring(line, f.start + 1, f.end - 1));
    Ref literal = rt::check(PyUnicode_Substring(line, f.start, f.end));
    return rt::call_method(rt::module("ast"_id), "literal_eval"_id, {literal});
}

// A number's own text: whole digits for the counts; digits, point and exponent for the ping.
Ref number_text(PyObject* line, const Scanner& s, const Field& f, bool whole) {
    if (f.start < 0 || f.end == f.start) return Ref();
    for (Py_ssize_t i = f.start; i < f.end; ++i) {
        Py_UCS4 c = s.at(i);
        bool ok = Py_UNICODE_ISDECIMAL(c) && c < 128;
        if (!whole && i > f.start) ok = ok || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+';
        if (!whole && i == f.start) ok = ok || c == '.';
        if (!ok) return Ref();
    }
    return rt::check(PyUnicode_Substring(line, f.start, f.end));
}

// Leaves the guarded region for the error record.
Ref no_record() {
    PyErr_SetObject(PyExc_ValueError, "no server info in the line"_id);
    return Ref();
}

// Where the info text starts: after the address part, as line.startswith(", Info: ", end)
// reads it (`end` is match.end(); a negative one counts from the end of the line).
Py_ssize_t info_start(const Scanner& s, PyObject* end_value) {
    Py_ssize_t end = PyNumber_AsSsize_t(end_value, nullptr);  // clipped, as slice indices are
    if (end == -1 && PyErr_Occurred()) throw rt::PyError();
    if (end < 0) end = std::max<Py_ssize_t>(end + s.size(), 0);
    return s.starts(end, ", Info: ") ? end + 8 : -1;
}

// def _a2s_toServerInfoClass(self, response_string: str) -> server_info:
//     host, port, match = <the address part>
//     end = match.end()
//     try:
//         <the six fields of the info text after the address part>
//         return self.server_info(host, port, name, players, max_players, map, game, ping, querystatus=True)
//     except BaseException:
//         return self.server_info(host, port)
RT_ARGS(to_record_args, self, response_string);
Ref a2s_to_record(rt::Function& fn, const to_record_args& a) {
    PyObject* line = a.response_string;
    Address addr = read_address(fn, line);
    Ref end = rt::call_method(addr.match, "end"_id);
    return rt::try_except(
        {PyExc_BaseException},
        [&]() -> Ref {
            // Only a str is read: a host's own `re` may have matched something else.
            if (!PyUnicode_Check(line)) return no_record();
            Scanner s(line);
            Field fields[kFields];
            Py_ssize_t start = info_start(s, end);
            if (start < 0 || !read_fields(s, start, fields)) return no_record();
            for (const Field& f : fields)
                if (f.start < 0) return no_record();
            // each value in turn; the first that is not one gives the error record
            Ref name = string_value(line, s, fields[kName]);
            if (!name) return no_record();
            Ref players = number_text(line, s, fields[kPlayers], true);
            if (!players) return no_record();
            Ref max_players = number_text(line, s, fields[kMaxPlayers], true);
            if (!max_players) return no_record();
            Ref map = string_value(line, s, fields[kMap]);
            if (!map) return no_record();
            Ref game = string_value(line, s, fields[kGame]);
            if (!game) return no_record();
            Ref ping = number_text(line, s, fields[kPing], false);
            if (!ping) return no_record();
            Ref cls = rt::getattr(a.self, "server_info"_id);
            return rt::call_kw<"querystatus">(cls, {addr.host, addr.port, name, players, max_players, map, game, ping},
                                              {Py_True});
        },
        [&](PyObject*) { return rt::call(Ref(rt::getattr(a.self, "server_info"_id)), {addr.host, addr.port}); });
}

}  // namespace

const rt::Def a2s_to_record_def =
    rt::def<a2s_to_record>("def _a2s_toServerInfoClass(self, response_string: str) -> server_info:");
const rt::Def a2s_query_def = rt::def<a2s_query_server>("def _a2s_query_server(self, server_address):");

}  // namespace srvprobe
