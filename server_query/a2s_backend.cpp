// The A2S backend: one query through a2s.info with retries, and the reader of its line.
#include "srvprobe.hpp"

#include <string_view>
#include <vector>

namespace srvprobe {
namespace {

rt::Id s_a2s("a2s"), s_info("info"), s_retrytimes("retrytimes"), s_timeout("timeout"),
    s_encoding("encoding"), s_server_info("server_info"), s_querystatus("querystatus");

// One attempt: a2s.info(address=..., timeout=self.timeout, encoding=self.encoding) and its line.
Ref attempt(rt::Function& fn, PyObject* self, PyObject* address) {
    Ref a2s = fn.global(s_a2s);
    Ref info_fn = rt::getattr(a2s, s_info);
    Ref timeout = rt::getattr(self, s_timeout);
    Ref encoding = rt::getattr(self, s_encoding);
    Ref info = rt::call(info_fn, {}, {{"address", address}, {"timeout", timeout}, {"encoding", encoding}});
    return response_line(address, ", Info: ", info);
}

Ref a2s_query_server(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    PyObject* address = a[1];
    Ref first_error;
    Ref line = guarded(
        PyExc_Exception, [&] { return attempt(fn, self, address); },
        [&](Ref exc) {
            first_error = std::move(exc);
            return Ref();
        });
    if (line) return line;

    // Retries: up to `retrytimes` more attempts; the line reports the first failure.
    Ref zero = rt::integer(0), one = rt::integer(1);
    Ref n = rt::getattr(self, s_retrytimes);
    while (rt::check(PyObject_RichCompareBool(n, zero, Py_GE))) {
        n = rt::check(PyNumber_Subtract(n, one));
        if (rt::check(PyObject_RichCompareBool(n, zero, Py_LT)))
            return response_line(address, ", Error: ", first_error);
        line = guarded(
            PyExc_BaseException, [&] { return attempt(fn, self, address); }, [](Ref) { return Ref(); });
        if (line) return line;
    }
    return rt::none();
}

// --- reading the info text -------------------------------------------------------------
//
// The info text is the repr of a2s's record: `Name(field=value, field=value, ...)`, each
// value a Python literal. A field counts only where the text itself starts one (after "(" or
// ", " outside any quoted value), so a server name holding "ping=1" or an apostrophe is read
// as the name it is.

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

int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// A quoted str literal at i (either quote style, escapes as repr writes them). Returns the
// index after it, or -1 if the text there is not one; `out` receives the decoded text.
Py_ssize_t read_string(const Scanner& s, Py_ssize_t i, std::vector<Py_UCS4>* out) {
    Py_UCS4 quote = s.at(i);
    if (quote != '\'' && quote != '"') return -1;
    for (++i; i < s.size(); ++i) {
        Py_UCS4 c = s.at(i);
        if (c == quote) return i + 1;
        if (c != '\\') {
            if (out) out->push_back(c);
            continue;
        }
        Py_UCS4 e = s.at(++i);
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits) {
            Py_UCS4 v = 0;
            for (int k = 0; k < digits; ++k) {
                int h = hex_value(s.at(++i));
                if (h < 0) return -1;
                v = v * 16 + static_cast<Py_UCS4>(h);
            }
            if (v > 0x10FFFF) return -1;
            if (out) out->push_back(v);
            continue;
        }
        Py_UCS4 plain;
        switch (e) {
            case '\\': case '\'': case '"': plain = e; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'a': plain = '\a'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'v': plain = '\v'; break;
            case '0': plain = '\0'; break;
            default: return -1;  // not something repr writes
        }
        if (out) out->push_back(plain);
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
            i = read_string(s, i, nullptr);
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

Ref string_value(const Scanner& s, const Field& f) {
    std::vector<Py_UCS4> out;
    if (f.start < 0 || read_string(s, f.start, &out) != f.end) return Ref();
    return rt::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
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
[[noreturn]] void no_record() { rt::raise(PyExc_ValueError, "no server info in the line"); }

Ref a2s_to_record(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    PyObject* line = a[1];
    Address addr = read_address(fn, line);
    return guarded(
        PyExc_BaseException,
        [&]() -> Ref {
            // The info text follows the address part directly; an error line has none. (Only a
            // str is read: a host's own `re` may have matched something else.)
            if (!PyUnicode_Check(line)) no_record();
            Scanner s(line);
            Field fields[kFields];
            if (!s.starts(addr.end, ", Info: ") || !read_fields(s, addr.end + 8, fields)) no_record();
            Ref name = string_value(s, fields[kName]);
            Ref players = number_text(line, s, fields[kPlayers], true);
            Ref max_players = number_text(line, s, fields[kMaxPlayers], true);
            Ref map = string_value(s, fields[kMap]);
            Ref game = string_value(s, fields[kGame]);
            Ref ping = number_text(line, s, fields[kPing], false);
            if (!name || !players || !max_players || !map || !game || !ping) no_record();
            Ref cls = rt::getattr(self, s_server_info);
            return rt::call(cls, {addr.host, addr.port, name, players, max_players, map, game, ping},
                            {{"querystatus", Py_True}});
        },
        [&](Ref) {
            Ref cls = rt::getattr(self, s_server_info);
            return rt::call(cls, {addr.host, addr.port});
        });
}

}  // namespace

const rt::FunctionDef a2s_to_record_def = {
    .name = "_a2s_toServerInfoClass", .params = "self, response_string", .body = a2s_to_record};
const rt::FunctionDef a2s_query_def = {
    .name = "_a2s_query_server", .params = "self, server_address", .body = a2s_query_server};

}  // namespace srvprobe
