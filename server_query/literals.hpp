// Python literals as the interpreter reads them, for the text both backends' lines carry.
#pragma once
#include "rt.hpp"

#include <string_view>
#include <vector>

namespace srvprobe {

using rt::Ref;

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

// A quoted str literal at i, read as the interpreter reads one (ast.literal_eval): either quote
// style; \\ \' \" \a \b \f \n \r \t \v, \ooo (one to three octal digits), \xhh, \uhhhh,
// \Uhhhhhhhh, \N{name}, a backslash-newline dropped, any other escape kept as written. Returns
// the index after it, or -1 if the text there is not one; `out` receives the decoded text.
Py_ssize_t read_string(const Scanner& s, Py_ssize_t i, std::vector<Py_UCS4>* out);

// ast.literal_eval(text) for the literals a repr of decoded JSON holds (dicts, lists, str, int,
// float, True, False, None). An empty Ref where the text holds anything else (or nests too
// deep): the caller asks ast.literal_eval itself, which reads every literal.
Ref read_literal(PyObject* text);

}  // namespace srvprobe
