// Values and texts: making the interpreter's objects, and the text forms of values.
#pragma once

#include "calls.hpp"

#include <initializer_list>

namespace rt {

// Values
Ref from_utf8(const char* utf8);  // the str of a UTF-8 text
Ref integer(long long v);
Ref boolean(bool v);
Ref none();
Ref tuple(std::initializer_list<PyObject*> items);
Ref list(std::initializer_list<PyObject*> items);
Ref list_of_str(std::initializer_list<const char*> items);
Ref dict(std::initializer_list<Kw> items);

// Texts
Ref format(PyObject* v);  // format(v), the same as format(v, ""): what an f-string's {v} gives
Ref str_of(PyObject* v);  // str(v)
// a + b + c ... as Python's + on str: a non-str part raises the interpreter's own TypeError.
Ref concat(std::initializer_list<PyObject*> parts);
Ref concat(PyObject* const* parts, Py_ssize_t n);

// The str of `length` characters, none above `maxchar`, that joins n ready str parts (an exact
// str alone is itself).
Ref join_strs(PyObject* const* parts, Py_ssize_t n, Py_ssize_t length, Py_UCS4 maxchar);

// `"a" + x + "b" + y ...` built piece by piece, at most N pieces (the bound is the type's): exact
// str pieces are gathered, measured as they come, and joined once; from the first piece that is
// not one on, each piece goes through the interpreter's own `+` at its place, as the expression
// would. Literal pieces ("x"_id) are interned for the process and are not counted.
template <int N>
class StrSum {
    static_assert(N <= 32, "one bit per piece says whether it is held");

public:
    StrSum() = default;
    StrSum(const StrSum&) = delete;
    StrSum& operator=(const StrSum&) = delete;
    ~StrSum() noexcept(false) {
        if (!held_ || thread_is_ending()) return;
        for (int i = 0; i < n_; ++i)
            if (held_ >> i & 1u) Py_DECREF(parts_[i]);
    }
    void add(Id& literal) { take(literal.get(), false); }
    void add(Ref piece) {
        if (take(piece.get(), true)) piece.release();
    }
    void add(PyObject* piece) { add(Ref::borrow(piece)); }
    Ref result() {
        if (acc_) return std::move(acc_);
        RT_TAKEN(str_joins);
        return join_strs(parts_, n_, length_, maxchar_);
    }

private:
    // Keeps an exact str piece (true: `hold` says the sum now owns it), or adds the piece to the
    // sum so far.
    bool take(PyObject* piece, bool hold) {
        if (!acc_ && PyUnicode_CheckExact(piece) && PyUnicode_IS_READY(piece)) {
            if (n_ == N) raise_error(PyExc_SystemError, "StrSum: more pieces than declared");
            Py_ssize_t size = PyUnicode_GET_LENGTH(piece);
            if (size > PY_SSIZE_T_MAX - length_) raise_error(PyExc_OverflowError, "join() result is too long for a Python string");
            length_ += size;
            Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(piece);
            if (max > maxchar_) maxchar_ = max;
            parts_[n_] = piece;
            if (hold) held_ |= 1u << n_;
            ++n_;
            return true;
        }
        if (!acc_ && n_ == 0) {
            acc_ = Ref::borrow(piece);  // the sum starts with it
            return false;
        }
        if (!acc_) acc_ = join_strs(parts_, n_, length_, maxchar_);
        acc_ = check(PyNumber_Add(acc_, piece));
        return false;
    }

    PyObject* parts_[N];
    unsigned held_ = 0;
    int n_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 0;
    Ref acc_;  // the sum so far, once a piece was not an exact str
};

}  // namespace rt
