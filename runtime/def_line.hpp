// Reading a declaration when its function is made: the def line's parameters, and the Python
// expressions of its defaults and annotations (internal to the runtime).
#pragma once

#include "rt.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace rt {

struct Param {
    std::string name, annotation, default_value;  // expressions; empty when absent
};

struct Signature {
    std::string name;
    std::vector<Param> positional, kwonly;
    Param varargs;  // name empty: no *args
    std::string returns;
    std::vector<std::string> names;  // positional, keyword-only, *args: the order bodies read
    int argcount = 0, kwonlycount = 0;
    bool has_varargs = false;
};

// A SystemError that names the declaration and what is wrong with it.
[[noreturn]] void bad_declaration(const Def& def, const std::string& why);

// The def line read as the compiler reads it, or bad_declaration; checked against the names
// the body reads (def.names) too.
Signature parse_def_line(const Def& def);

// The non-empty, stripped pieces of a comma-separated list of names.
std::vector<std::string> split_names(std::string_view s);

// The __doc__ a docstring gives: the text itself, or, where the compiler cleans docstrings
// (compat::kCleanDocstrings), the text with tabs expanded, the first line's leading spaces gone
// and the common indentation of the lines after it (blank ones aside) taken off each of them.
Ref docstring(const char* text);

// A default's or an annotation's expression, evaluated where the def statement would evaluate
// it (a class body being executed, else the module namespace, else builtins).
Ref evaluate(const Def& def, const Context& ctx, const std::string& text);

}  // namespace rt
