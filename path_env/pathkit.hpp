// t_pathkit: what the module's source files share.
//
// t_pathkit.cpp   module body, packaging tests, isEntryPoint, the helpers below
// exe_dir.cpp     get_real_exe_dir, get_temp_path
// project_root.cpp  getProjectPath and its per-call is_project_dir
// file_utils.cpp  copy_file_to, print_file_tree, is_dir_exists, is_file_exists
#pragma once
#include "rt.hpp"

namespace pathkit {

using rt::Ref;
using namespace rt::literals;

// sys and os are the interpreter's own modules, reached directly (rebinding the module
// attributes of the same names changes nothing); os.path is os's attribute at the time.
rt::Ref sys_module();
rt::Ref os_module();
rt::Ref os_path();

// os.path.<name>(p): the function looked up in the module now, and called.
inline Ref path_call(PyObject* path, rt::Id& name, PyObject* p) { return rt::call(Ref(rt::getattr(path, name)), {p}); }

// raise type(message + f"{path}")
[[noreturn]] void raise_with_path(PyObject* type, const char* message, PyObject* path);

// Whether `candidate` is the standard library's `inspect.<qualname>` (also after a reload of
// inspect): a plain function defined in the module named "inspect" under that name.
bool is_inspect_function(PyObject* candidate, const char* qualname);

extern const rt::Def get_real_exe_dir_def, get_temp_path_def;
extern const rt::Def getProjectPath_def;
extern const rt::Def print_file_tree_def, copy_file_to_def, is_dir_exists_def, is_file_exists_def;

}  // namespace pathkit
