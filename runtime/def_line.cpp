// Reading a declaration when its function is made (def_line.hpp).
#include "def_line.hpp"

#include <algorithm>
#include <cctype>

namespace rt {

// Turns a declaration's text into what a function object is built from. parse_def_line splits the
// def line into a Signature whose defaults and annotations stay unevaluated text, and checks it
// against the names the body reads. evaluate later runs one such text through Expression, a small
// recursive-descent reader that looks names up in the given Context, so values are computed anew
// for every function made while the Signature can be reused. Malformed declarations end in
// bad_declaration, whereas errors from lookups and conversions pass through as the Python
// exceptions they are.
void argument_names_differ_from_the_def_line() {}

void bad_declaration(const Def& def, const std::string& why) {
    // PyError only signals that a Python exception is set, so the indicator has to be filled
    // before the throw.
    PyErr_Format(PyExc_SystemError, "bad native function declaration \"%s\": %s", def.line, why.c_str());
    throw PyError();
}

// "def name(a: int, b=0, *args, k: str = 'x') -> str:" (the "def " and ":" may be left out)
Signature parse_def_line(const Def& def) {
    using line::find_top;
    using line::split_once;
    using line::strip;
    std::string_view text = def.line;
    if (text.substr(0, 4) == "def ") text.remove_prefix(4);
    while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.remove_suffix(1);
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        bad_declaration(def, "expected name(parameters)");
    Signature sig;
    sig.name = strip(text.substr(0, open));
    std::string_view rest = text.substr(close + 1);
    size_t arrow = rest.find("->");
    // Only blanks may stand between ")" and "->"; with no arrow, the whole remainder must be
    // blank.
    if (!strip(rest.substr(0, arrow == std::string_view::npos ? rest.size() : arrow)).empty())
        bad_declaration(def, "unexpected text after the parameters");
    if (arrow != std::string_view::npos) {
        sig.returns = strip(rest.substr(arrow + 2));
        if (sig.returns.empty()) bad_declaration(def, "-> without an annotation");
    }
    // Both a bare "*" and *args set kwonly, so whatever follows either one is keyword-only and a
    // second star is refused.
    bool kwonly = false, seen_default = false;
    line::each_top(text.substr(open + 1, close - open - 1), ',', [&](std::string_view item_view) {
        std::string item(item_view);
        if (item == "*") {
            if (kwonly) bad_declaration(def, "two '*'");
            kwonly = true;
            return;
        }
        if (item == "/" || item.substr(0, 2) == "**")
            bad_declaration(def, "'" + item + "': only positional-or-keyword, *args and keyword-only parameters");
        Param p;
        // "k: str = 'x'" splits at "=" into "k: str" and "'x'", then the head splits at ":" into
        // "k" and "str". Taking "=" first keeps a colon inside a default from being read as the
        // start of an annotation.
        auto [head, value] = split_once(item_view, '=');
        auto [name, annotation] = split_once(head, ':');
        // split_once gives an empty second half both for "a" and for "a="; looking for the
        // separator itself tells the absent default from the empty one.
        if ((value.empty() && find_top(item_view, '=') != std::string_view::npos) ||
            (annotation.empty() && find_top(head, ':') != std::string_view::npos))
            bad_declaration(def, "'" + item + "': an empty default or annotation");
        p.annotation = annotation;
        p.default_value = value;
        if (!name.empty() && name[0] == '*') {
            if (kwonly) bad_declaration(def, "two '*'");
            if (!value.empty()) bad_declaration(def, "*args cannot have a default");
            p.name = name.substr(1);
            sig.varargs = p;
            sig.has_varargs = kwonly = true;
            return;
        }
        p.name = name;
        if (p.name.empty() || (p.name.find_first_of(" *()[]'\"") != std::string::npos))
            bad_declaration(def, "bad parameter '" + item + "'");
        if (kwonly) {
            sig.kwonly.push_back(p);
        } else {
            // as the compiler: "non-default argument follows default argument"
            if (seen_default && p.default_value.empty()) bad_declaration(def, "non-default argument follows default argument");
            // Only positional parameters update this, so "*, a=1, b" is accepted, as in Python.
            seen_default = seen_default || !p.default_value.empty();
            sig.positional.push_back(p);
        }
    });
    if (kwonly && !sig.has_varargs && sig.kwonly.empty()) bad_declaration(def, "named arguments must follow bare *");
    // This order is the layout of the argument slots and of varnames, so changing it would make
    // bodies read the wrong arguments.
    for (const Param& p : sig.positional) sig.names.push_back(p.name);
    for (const Param& p : sig.kwonly) sig.names.push_back(p.name);
    if (sig.has_varargs) sig.names.push_back(sig.varargs.name);
    for (size_t i = 0; i < sig.names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (sig.names[i] == sig.names[j]) bad_declaration(def, "duplicate argument '" + sig.names[i] + "'");
    sig.argcount = static_cast<int>(sig.positional.size());
    sig.kwonlycount = static_cast<int>(sig.kwonly.size());
    // *args counts towards the limit here: with kMaxParams at 16, it leaves room for 15 other
    // parameters.
    if (sig.names.size() > kMaxParams) bad_declaration(def, "too many parameters");
    // The names the body reads: checked at build time for declarations made with rt::def, and
    // here for any other.
    std::string_view own;
    // What follows the parameters in def.names must equal def.locals; with no locals declared,
    // nothing may follow.
    if (!line::names_start_with_parameters(def.line, def.names, own) || own != line::strip(def.locals))
        bad_declaration(def, "the body reads its arguments as \"" + std::string(def.names) + "\"");
    // The negations turn both pointers into bools, which are equal when both are set or both are
    // null.
    if (!def.body == !def.step) bad_declaration(def, "needs exactly one of a body and a step");
    return sig;
}

Ref docstring(const char* text) {
    Ref doc = from_utf8(text);
    if (!compat::kCleanDocstrings) return doc;
    Ref expanded = call_method(doc, "expandtabs"_id);
    Py_ssize_t size;
    const char* utf8 = PyUnicode_AsUTF8AndSize(expanded, &size);
    if (!utf8) throw PyError();
    // The lines below are views into the UTF-8 buffer owned by expanded, which must stay alive
    // until out is built.
    std::string_view s(utf8, static_cast<size_t>(size));
    std::vector<std::string_view> lines;
    for (size_t start = 0;;) {
        size_t end = s.find('\n', start);
        // The piece after the last newline is pushed too, even when empty, so lines[0] exists for
        // empty text and a trailing newline survives.
        lines.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // npos serves as "no indented line seen yet", so the first real indent wins the min; if only
    // blank lines follow, it becomes 0.
    size_t margin = std::string_view::npos;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t indent = lines[i].find_first_not_of(' ');
        if (indent != std::string_view::npos) margin = std::min(margin, indent);
    }
    if (margin == std::string_view::npos) margin = 0;
    size_t lead = std::min(lines[0].find_first_not_of(' '), lines[0].size());
    if (lead == 0 && margin == 0) return expanded;
    std::string out(lines[0].substr(lead));
    for (size_t i = 1; i < lines.size(); ++i) {
        // With margin 4, "      b" keeps two spaces, while a line of just two spaces is cut at its
        // own size and becomes empty, keeping substr in range.
        size_t cut = std::min({margin, lines[i].size(), lines[i].find_first_not_of(' ')});
        out += '\n';
        out += lines[i].substr(cut);
    }
    return check(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

std::vector<std::string> split_names(std::string_view s) {
    std::vector<std::string> out;
    line::each_top(s, ',', [&](std::string_view item) { out.emplace_back(item); });
    return out;
}

// --- declarations: the expressions of defaults and annotations ---------------------------------
//
// Evaluated where the def statement would evaluate them: a name in the class body being
// executed, else the module namespace, else builtins. The forms: None, True, False, numbers,
// quoted text without escapes, names, `x.attr` and `x[index]`.

namespace {

Ref lookup_name(const Context& ctx, const std::string& name) {
    Ref key = check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    // The class namespace is read through the general item protocol, so it may be a mapping other
    // than a dict. Only a KeyError moves on to the globals; any other error is the caller's.
    if (ctx.locals) {
        PyObject* v = PyObject_GetItem(ctx.locals, key);
        if (v) return Ref::steal(v);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw PyError();
        PyErr_Clear();
    }
    return load_global(ctx.globals, ctx.builtins, key);
}

// Each reading method starts at i_ and leaves it just past what it consumed. Blanks are not
// skipped and a comma is no operator, so "dict[str, int]" fails at the comma.
class Expression {
public:
    Expression(const Def& def, const Context& ctx, const std::string& text) : def_(def), ctx_(ctx), s_(text) {}

    Ref evaluate() {
        Ref v = primary();
        // Leftover text is an error: "int | None" stops after "int" and fails here.
        if (i_ != s_.size()) fail();
        return v;
    }

private:
    [[noreturn]] void fail() { bad_declaration(def_, "cannot evaluate '" + s_ + "'"); }
    static bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

    std::string word() {
        size_t start = i_;
        while (i_ < s_.size() && name_char(s_[i_])) ++i_;
        if (start == i_) fail();
        return s_.substr(start, i_ - start);
    }

    Ref atom() {
        // At the end of the text, as after "a[", this reads the string's terminating null, which
        // falls through to word() and fails there.
        char c = s_[i_];
        if (c == '\'' || c == '"') {
            size_t end = s_.find(c, i_ + 1);
            // In 'a\'b' the search stops at the escaped quote, but the backslash before it makes
            // the text fail instead of being cut short.
            if (end == std::string::npos || s_.find('\\', i_) < end) fail();
            Ref v = check(PyUnicode_FromStringAndSize(s_.data() + i_ + 1, static_cast<Py_ssize_t>(end - i_ - 1)));
            i_ = end + 1;
            return v;
        }
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '-') {
            // The first character is stepped over unconditionally because a "-" would not pass the
            // loop's test.
            size_t start = i_++;
            while (i_ < s_.size() && (name_char(s_[i_]) || s_[i_] == '.')) ++i_;
            std::string number = s_.substr(start, i_ - start);
            Ref text = from_utf8(number.c_str());
            if (number.find_first_of(".eE") != std::string::npos) return check(PyFloat_FromString(text));
            // The sign is dropped before the leading-zero test, so "-010" is refused like "010",
            // while "0" and "-0" pass.
            std::string digits = number.substr(number[0] == '-' ? 1 : 0);
            if (digits.size() > 1 && digits[0] == '0') fail();  // 010 is no literal
            return check(PyLong_FromUnicodeObject(text, 10));
        }
        std::string name = word();
        // The three constants are matched before any lookup, so no namespace entry can replace
        // them.
        if (name == "None") return none();
        if (name == "True") return boolean(true);
        if (name == "False") return boolean(false);
        return lookup_name(ctx_, name);
    }

    Ref primary() {
        Ref v = atom();
        while (i_ < s_.size()) {
            if (s_[i_] == '.') {
                ++i_;
                std::string name = word();
                v = getattr(v, Ref(from_utf8(name.c_str())));
            } else if (s_[i_] == '[') {
                ++i_;
                // The index is a full primary, so "a[b.c[d]]" nests; the inner call stops at "]"
                // and leaves it for this level to consume.
                Ref index = primary();
                if (i_ >= s_.size() || s_[i_] != ']') fail();
                ++i_;
                v = getitem(v, index);
            } else {
                break;
            }
        }
        return v;
    }

    // Held by reference: the Def and Context must outlive the reader, which evaluate() below
    // ensures by using it within one statement.
    const Def& def_;
    const Context& ctx_;
    std::string s_;
    size_t i_ = 0;
};

}  // namespace

Ref evaluate(const Def& def, const Context& ctx, const std::string& text) {
    return Expression(def, ctx, text).evaluate();
}

}  // namespace rt
