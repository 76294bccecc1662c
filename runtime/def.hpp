// A function's declaration, written once beside its body: its def line, and the struct (or, for a
// generator, the list of locals) through which the body reads its arguments by name. Both name
// the parameters, and they are checked against each other when the module is built.
#pragma once

#include "refs.hpp"

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace rt {

struct Function;
struct Generator;
// Bound arguments in parameter order: positional parameters, keyword-only parameters, then
// the *args tuple. All borrowed for the duration of the call.
using Args = PyObject* const*;
using Body = Ref (*)(Function& fn, Args args);
// One resumption of a generator: returns the next value, or an empty Ref for the end.
using Step = Ref (*)(Generator& gen, PyObject* sent);

enum : unsigned { kNested = 0x10 };  // defined inside a function (CO_NESTED)
constexpr int kMaxParams = 16;       // plenty for the modules; a longer def line is refused

// `line` is the def line as Python would have it, "def name(a: int, b='x', *args, k=None) -> str":
// defaults and annotations are Python expressions (literals, names, `a.b`, `a[b]`), evaluated
// where the function is made, as the def statement evaluates them.
struct Def {
    const char* line;
    const char* doc = nullptr;   // nullptr: no docstring (__doc__ is None)
    Body body = nullptr;         // plain functions
    Step step = nullptr;         // generator functions: the body, resumed once per item
    const char* names = "";      // the names the body reads its arguments by, comma separated
    const char* locals = "";     // generator functions: the body's own locals, comma separated
    unsigned flags = 0;          // kNested
    const char* freevars = "";   // names of the closure's cells, comma separated
};

// The arguments of a body, one PyObject* per parameter, named as the parameters are, in the
// order a body reads them (positional, then keyword-only, then *args); a name that is a C++
// keyword takes a trailing underscore (`auto_` for `auto`):
//     RT_ARGS(init_args, self, timeout, encoding);
//     Ref client_init(rt::Function& fn, const init_args& a) { ... a.timeout ... }
using Arg = PyObject*;
#define RT_ARGS(type, ...)                                      \
    struct type {                                               \
        ::rt::Arg __VA_ARGS__;                                  \
        static constexpr const char* rt_names = #__VA_ARGS__;   \
    }
// A generator body's locals, as indexes: its parameters, then its own locals.
//     RT_LOCALS(batched_locals, self, iterable, n, iterator, batch);
//     ... g.local(batched_locals::iterable) ...
#define RT_LOCALS(type, ...)                                    \
    struct type {                                               \
        enum Index : int { __VA_ARGS__ };                       \
        static constexpr const char* rt_names = #__VA_ARGS__;   \
    }

// --- reading a def line (at build time for the check below, and when a function is made) ---

namespace line {

constexpr std::string_view strip(std::string_view s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

// Where `sep` first stands at or after `from` with no bracket or quote open (npos: nowhere).
constexpr size_t find_top(std::string_view s, char sep, size_t from = 0) {
    int depth = 0;
    char quote = 0;
    for (size_t i = from; i < s.size(); ++i) {
        char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '(' || c == '[') {
            ++depth;
        } else if (c == ')' || c == ']') {
            --depth;
        } else if (c == sep && depth == 0) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The stripped text before the first top-level `sep` (all of it when there is none), and after.
constexpr std::pair<std::string_view, std::string_view> split_once(std::string_view s, char sep) {
    size_t at = find_top(s, sep);
    if (at == std::string_view::npos) return {strip(s), {}};
    return {strip(s.substr(0, at)), strip(s.substr(at + 1))};
}

// Calls each(item) for every non-empty, stripped piece between top-level `sep`s.
template <class F>
constexpr void each_top(std::string_view s, char sep, F&& each) {
    for (size_t start = 0; start <= s.size();) {
        size_t end = find_top(s, sep, start);
        if (end == std::string_view::npos) end = s.size();
        std::string_view item = strip(s.substr(start, end - start));
        if (!item.empty()) each(item);
        start = end + 1;
    }
}

// The text between a def line's outer parentheses (empty when it has none).
constexpr std::string_view parameters(std::string_view s) {
    size_t open = s.find('('), close = s.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
    return s.substr(open + 1, close - open - 1);
}

// The name a parameter item declares ("a: int = 0" -> "a", "*args" -> "*args").
constexpr std::string_view parameter_name(std::string_view item) { return split_once(split_once(item, '=').first, ':').first; }

// Whether the names of `names` (comma separated) begin with the parameters of `def_line`, in the
// order a body reads them (*args last), a trailing "_" allowed on a name; `rest` is left at the
// text of the names that follow them (a generator's own locals).
constexpr bool names_start_with_parameters(std::string_view def_line, std::string_view names, std::string_view& rest) {
    std::string_view declared[kMaxParams + 2] = {};
    int count = 0;
    std::string_view varargs;
    bool fits = true;
    each_top(parameters(def_line), ',', [&](std::string_view item) {
        std::string_view name = parameter_name(item);
        if (name == "*") return;
        if (name.substr(0, 1) == "*") {
            varargs = name.substr(1);
            return;
        }
        if (count == kMaxParams) fits = false;
        else declared[count++] = name;
    });
    if (!varargs.empty()) declared[count++] = varargs;
    if (!fits) return false;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
        size_t end = names.find(',', at);
        if (end == std::string_view::npos) end = names.size();
        std::string_view name = strip(names.substr(at, end - at));
        if (name != declared[i] && !(name.size() == declared[i].size() + 1 && name.back() == '_' &&
                                     name.substr(0, declared[i].size()) == declared[i]))
            return false;
        at = end < names.size() ? end + 1 : end;
    }
    rest = strip(names.substr(at));
    return true;
}

// How many names a comma-separated list holds.
constexpr size_t count_names(std::string_view names) {
    size_t n = 0;
    each_top(names, ',', [&](std::string_view) { ++n; });
    return n;
}

constexpr bool names_are_parameters(std::string_view def_line, std::string_view names) {
    std::string_view rest;
    return names_start_with_parameters(def_line, names, rest) && rest.empty();
}

}  // namespace line

// Called where a declaration's names differ from its def line: not constexpr, so a declaration
// that reaches it fails to compile, naming this function.
void argument_names_differ_from_the_def_line();

// What the body of F reads: the struct of its arguments (none for a body of no arguments).
template <class F>
struct BodyArgs;
template <class A>
struct BodyArgs<Ref (*)(Function&, const A&)> {
    using type = A;
    static_assert(std::is_trivially_copyable_v<A> && sizeof(A) % sizeof(PyObject*) == 0,
                  "a body's argument struct holds one PyObject* per parameter (RT_ARGS)");
    static constexpr const char* names = A::rt_names;
};
template <>
struct BodyArgs<Ref (*)(Function&)> {
    static constexpr const char* names = "";
};

template <auto F>
Ref run_body(Function& fn, Args a) {
    using Read = BodyArgs<decltype(F)>;
    if constexpr (std::string_view(Read::names).empty()) {
        (void)a;
        return F(fn);
    } else {
        typename Read::type named;
        std::memcpy(&named, a, sizeof named);
        return F(fn, named);
    }
}

// def LINE: BODY
template <auto F>
consteval Def def(const char* line, const char* doc = nullptr) {
    using Read = BodyArgs<decltype(F)>;
    const char* names = Read::names;
    if (!line::names_are_parameters(line, names)) argument_names_differ_from_the_def_line();
    // (the body copies the arguments into the struct: one field per name, as RT_ARGS makes it)
    if constexpr (requires { typename Read::type; })
        if (line::count_names(names) * sizeof(PyObject*) != sizeof(typename Read::type))
            argument_names_differ_from_the_def_line();
    return Def{.line = line, .doc = doc, .body = run_body<F>, .names = names};
}
// a function defined inside another function, closing over `freevars`
template <auto F>
consteval Def nested_def(const char* line, const char* freevars, const char* doc = nullptr) {
    Def d = def<F>(line, doc);
    d.flags = kNested;
    d.freevars = freevars;
    return d;
}
// def LINE: ... yield ...  (L, an RT_LOCALS list: the parameters, then the body's own locals)
template <Step S, class L>
consteval Def generator_def(const char* line, const char* doc = nullptr) {
    std::string_view own;
    if (!line::names_start_with_parameters(line, L::rt_names, own)) argument_names_differ_from_the_def_line();
    const char* locals = L::rt_names + (std::string_view(L::rt_names).size() - own.size());
    return Def{.line = line, .doc = doc, .step = S, .names = L::rt_names, .locals = locals};
}

}  // namespace rt
