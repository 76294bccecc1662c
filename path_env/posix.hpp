// What t_pathkit's bodies run here share beyond the runtime's (runtime/bodies.hpp): posixpath's
// bodies that more than one file reads, the stat result's st_mode, and realpath and abspath.
#pragma once
#include "bodies.hpp"
#include "pathkit.hpp"

namespace pathkit {

namespace bodies = rt::bodies;

// posixpath's own (path_names.cpp)
namespace posix {
extern const bodies::Body get_sep, isabs, normpath, basename;
}

// The member that st.st_mode reads, where that is the stat result's own (a member descriptor
// of its class or a base, nothing before it); NULL where the attribute must be looked up
// (stat_tests.cpp).
PyMemberDef* st_mode_member(PyObject* st);

// os.path.realpath(p) (real) or abspath(p), run here (real_path.cpp); an empty Ref where the
// function must be called.
Ref resolve_here(PyObject* fn, bool real, PyObject* p);

}  // namespace pathkit
