// Python literals as the interpreter reads them.
#include "literals.hpp"

#include <string>

namespace srvprobe {
namespace {

// Gives 0 to 15, or -1 for anything else. The -1 is how read_string notices an escape that stops
// short: in '\x4' the closing quote is taken as the second digit and the literal is refused.
int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// \N{name}: the character the Unicode database names (the interpreter's own decoder looks it up).
bool named_character(const Scanner& s, Py_ssize_t* i, std::vector<Py_UCS4>* out) {
    // On entry *i is at the N. On success it is left at the closing brace, so the caller's loop
    // step moves past it; on failure it is unchanged.
    if (s.at(*i + 1) != '{') return false;
    std::string escape = "\\N{";
    Py_ssize_t k = *i + 2;
    for (; k < s.size() && s.at(k) != '}'; ++k) {
        Py_UCS4 c = s.at(k);
        // Only plain ASCII may reach the byte string, and no quote or backslash, so the decoder
        // sees exactly one escape.
        if (c >= 128 || c == '\'' || c == '"' || c == '\\') return false;
        escape += static_cast<char>(c);
    }
    if (k >= s.size()) return false;
    escape += '}';
    Ref decoded = Ref::steal(PyUnicode_DecodeUnicodeEscape(escape.data(), static_cast<Py_ssize_t>(escape.size()), "strict"));
    if (!decoded) {
        // A name the database lacks just means "no literal"; other errors, such as running out of
        // memory, still propagate.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw rt::PyError();
        PyErr_Clear();
        return false;
    }
    if (out) out->push_back(PyUnicode_READ_CHAR(decoded.get(), 0));
    *i = k;
    return true;
}

}  // namespace

// Takes i at the opening quote and returns the index just past the closing one, or -1. With a null
// out the text is checked and measured but not stored, as value_end needs. After -1, out may hold
// part of the text.
Py_ssize_t read_string(const Scanner& s, Py_ssize_t i, std::vector<Py_UCS4>* out) {
    Py_UCS4 quote = s.at(i);
    if (quote != '\'' && quote != '"') return -1;
    for (++i; i < s.size(); ++i) {
        Py_UCS4 c = s.at(i);
        if (c == quote) return i + 1;
        if (c == '\n' || c == '\r') return -1;  // a line break ends no single-quoted literal
        if (c != '\\') {
            if (out) out->push_back(c);
            continue;
        }
        if (++i >= s.size()) return -1;
        Py_UCS4 e = s.at(i);
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits) {
            Py_UCS4 v = 0;
            for (int k = 0; k < digits; ++k) {
                int h = hex_value(s.at(++i));
                if (h < 0) return -1;
                // Eight hex digits fill 32 bits exactly, so v cannot overflow before the range
                // check below. For \x41 it goes 4, then 4 * 16 + 1 = 65, "A".
                v = v * 16 + static_cast<Py_UCS4>(h);
            }
            if (v > 0x10FFFF) return -1;
            if (out) out->push_back(v);
            continue;
        }
        if (e >= '0' && e <= '7') {
            Py_UCS4 v = e - '0';
            // At most three octal digits, looked at one ahead so that i stays on the last one
            // used: \1012 gives 65 ("A"), then a plain "2".
            for (int k = 1; k < 3 && s.at(i + 1) >= '0' && s.at(i + 1) <= '7'; ++k) v = v * 8 + (s.at(++i) - '0');
            if (out) out->push_back(v);
            continue;
        }
        if (e == 'N') {
            if (!named_character(s, &i, out)) return -1;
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
            case '\n': continue;  // backslash-newline: a continued line
            default:  // not an escape: the backslash stays
                if (out) {
                    out->push_back('\\');
                    out->push_back(e);
                }
                continue;
        }
        if (out) out->push_back(plain);
    }
    return -1;
}

namespace {

// A recursive-descent reader of the subset; false: not in it (nothing is raised for that).
class LiteralReader {
public:
    explicit LiteralReader(PyObject* text) : s_(text) {}

    Ref read() {
        Ref v = value(0);
        if (!v) return v;
        skip_blanks();
        // Text left over after the value, as in "1 2", refuses the whole.
        return i_ == s_.size() ? std::move(v) : Ref();
    }

private:
    static constexpr int kMaxDepth = 100;  // deeper: left to ast.literal_eval

    // Only spaces are skipped; a tab or line break between tokens puts the text outside the
    // subset.
    void skip_blanks() {
        while (s_.at(i_) == ' ' && i_ < s_.size()) ++i_;
    }

    bool take(char c) {
        skip_blanks();
        if (s_.at(i_) != static_cast<Py_UCS4>(c) || i_ >= s_.size()) return false;
        ++i_;
        return true;
    }

    Ref value(int depth) {
        // The outermost value has depth 0, so 101 nested brackets pass and a value inside the
        // innermost is refused. This bounds the C++ recursion.
        if (depth > kMaxDepth) return Ref();
        skip_blanks();
        Py_UCS4 c = s_.at(i_);
        if (c == '{') return dict(depth);
        if (c == '[') return list(depth);
        if (c == '\'' || c == '"') return string();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        if (s_.starts(i_, "None")) return word(4, Py_None);
        if (s_.starts(i_, "True")) return word(4, Py_True);
        if (s_.starts(i_, "False")) return word(5, Py_False);
        return Ref();
    }

    Ref word(Py_ssize_t length, PyObject* v) {
        // The character after the word must end it, or "Nonesuch" would be read as None.
        Py_UCS4 next = s_.at(i_ + length);
        if (Py_UNICODE_ISALNUM(next) || next == '_') return Ref();
        i_ += length;
        return Ref::borrow(v);
    }

    Ref string() {
        std::vector<Py_UCS4> out;
        Py_ssize_t end = read_string(s_, i_, &out);
        if (end < 0) return Ref();
        i_ = end;
        // "a" "b" is one literal to the interpreter: not in the subset
        skip_blanks();
        if (s_.at(i_) == '\'' || s_.at(i_) == '"') return Ref();
        return rt::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
    }

    // -?digits, or a float with a point and/or an exponent; no leading zeros, no underscores
    Ref number() {
        std::string text;
        // A local position: i_ moves only once the whole number is accepted.
        Py_ssize_t i = i_;
        if (s_.at(i) == '-') text += static_cast<char>(s_.at(i++));
        auto digits = [&] {
            size_t before = text.size();
            while (s_.at(i) >= '0' && s_.at(i) <= '9' && i < s_.size()) text += static_cast<char>(s_.at(i++));
            return text.size() - before;
        };
        size_t whole = digits();
        if (whole == 0) return Ref();
        bool real = false;
        if (s_.at(i) == '.') {
            real = true;
            text += static_cast<char>(s_.at(i++));
            // The count is ignored here because "1." is a valid float; an exponent without digits
            // is refused below.
            digits();
        }
        if (s_.at(i) == 'e' || s_.at(i) == 'E') {
            real = true;
            text += static_cast<char>(s_.at(i++));
            if (s_.at(i) == '+' || s_.at(i) == '-') text += static_cast<char>(s_.at(i++));
            if (digits() == 0) return Ref();
        }
        Py_UCS4 next = s_.at(i);
        // Refuses what would continue the token, such as "1_000", "2j" or "1.2.3", rather than
        // accept its first part.
        if (Py_UNICODE_ISALNUM(next) || next == '_' || next == '.') return Ref();
        size_t lead = text[0] == '-' ? 1 : 0;
        // For "-01", lead is 1 and whole is 2, so the zero at text[1] refuses it. "0" and "-0"
        // pass, and so does "01.5", since floats may have leading zeros.
        if (!real && whole > 1 && text[lead] == '0') return Ref();  // 01 is no literal
        i_ = i;
        if (!real) return rt::check(PyLong_FromString(text.c_str(), nullptr, 10));
        Ref str = rt::str(text.c_str());
        return rt::check(PyFloat_FromString(str));
    }

    Ref list(int depth) {
        ++i_;
        Ref out = rt::check(PyList_New(0));
        if (take(']')) return out;
        for (;;) {
            Ref item = value(depth + 1);
            if (!item) return item;
            rt::check(PyList_Append(out, item));
            if (take(']')) return out;
            if (!take(',')) return Ref();
            if (take(']')) return out;  // a trailing comma
        }
    }

    Ref dict(int depth) {
        ++i_;
        Ref out = rt::check(PyDict_New());
        if (take('}')) return out;
        for (;;) {
            Ref key = value(depth + 1);
            // A missing colon also turns away set displays such as {1, 2}.
            if (!key || !take(':')) return Ref();
            Ref item = value(depth + 1);
            if (!item) return item;
            // For a repeated key the later value wins, as in Python.
            rt::check(PyDict_SetItem(out, key, item));  // an unhashable key: the interpreter's TypeError
            if (take('}')) return out;
            if (!take(',')) return Ref();
            if (take('}')) return out;
        }
    }

    Scanner s_;
    // Shared by all the readers and not restored after a refusal, so one object serves one read.
    Py_ssize_t i_ = 0;
};

}  // namespace

// An empty Ref means "not in the subset" and differs from the literal None, which comes back as
// Py_None.
Ref read_literal(PyObject* text) {
    if (!PyUnicode_Check(text)) return Ref();
    return LiteralReader(text).read();
}

}  // namespace srvprobe
