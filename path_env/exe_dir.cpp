// get_real_exe_dir: the resolved path of the started program.
// get_temp_path: a resource path beside the calling script (or in a bundle's unpack directory).
#include "pathkit.hpp"

namespace pathkit {

namespace {

constexpr const char* kNoExePath = "无法定位 .exe 真实路径: ";
constexpr const char* kNoResourcePath = "Failed to determine resource path: ";

constexpr const char* kGetRealExeDirDoc =
    "\n"
    "    获取 .exe 文件的真实目录（兼容 Nuitka 深度打包）\n"
    "    适用于所有情况，即使 m_sys.executable 被重定向\n"
    "\n"
    "    返回:\n"
    "        str: 规范化后的绝对路径（如 \"C:\\Program Files\\MyApp\"）\n"
    "    ";

// def get_real_exe_dir() -> str:
Ref get_real_exe_dir(rt::Function& fn) {
    Ref os = os_module();
    Ref path = os_path();
    Ref exe_path = rt::getitem(Ref(rt::getattr(sys_module(), "argv"_id)), 0);
    if (!rt::truth(path_call(path, "isabs"_id, exe_path)))
        exe_path = rt::call_attr(path, "join"_id, Ref(rt::call_attr(os, "getcwd"_id)), exe_path);
    exe_path = path_call(path, "realpath"_id, exe_path);

    Ref temp = rt::call_method(Ref(rt::getattr(os, "environ"_id)), "get"_id, {"TEMP"_id, ""_id});
    Ref temp_dir = rt::call_attr(path, "join"_id, temp, ""_id);
    // An empty prefix would match every path: no TEMP means no temp rule.
    if (rt::truth(temp_dir) && rt::truth(rt::startswith(exe_path, temp_dir))) {
        Ref parent = rt::getattr(Ref(rt::call_attr(fn.global("pathlib"_id), "Path"_id, exe_path)), "parent"_id);
        while (rt::truth(rt::startswith(Ref(rt::str_of(parent)), temp_dir))) {
            Ref up = rt::getattr(parent, "parent"_id);
            if (rt::equal(Ref(rt::str_of(up)), Ref(rt::str_of(parent)))) break;  // a root: its own parent
            parent = std::move(up);
        }
        exe_path = rt::str_of(parent);
    }
    if (!rt::truth(path_call(path, "exists"_id, exe_path))) raise_with_path(PyExc_RuntimeError, kNoExePath, exe_path);
    return path_call(path, "normpath"_id, exe_path);
}

// inspect.stack()[1].filename. Called from native code, the real stack() would list the caller
// first (we push no frame), so only its record is made, with the file name that inspect gives it
// (getframeinfo: getsourcefile(frame) or getfile(frame), as the stack function finds them). A
// replacement is called as written.
Ref caller_filename(rt::Function& fn) {
    Ref stack = rt::getattr(fn.global("inspect"_id), "stack"_id);
    if (!is_inspect_function(stack, "stack")) {
        Ref records = rt::call(stack);
        return rt::getattr(Ref(rt::getitem(records, 1)), "filename"_id);
    }
    PyObject* frame = reinterpret_cast<PyObject*>(rt::caller_frame());
    if (!frame) rt::raise_error(PyExc_IndexError, "list index out of range");  // stack() holds our own record only
    // its names as stack() reads them: its globals, then its own builtins (fixed when it was made)
    PyObject* globals = PyFunction_GetGlobals(stack);
    Ref builtins = rt::getattr(stack, "__builtins__"_id);
    Ref filename = rt::call(rt::load_global(globals, builtins, "getsourcefile"_id), {frame});
    if (!rt::truth(filename)) filename = rt::call(rt::load_global(globals, builtins, "getfile"_id), {frame});
    return filename;
}

// str(pathlib.Path(p).parent.absolute())
Ref absolute_parent(rt::Function& fn, PyObject* p) {
    Ref parent = rt::getattr(Ref(rt::call_attr(fn.global("pathlib"_id), "Path"_id, p)), "parent"_id);
    return rt::str_of(Ref(rt::call_method(parent, "absolute"_id)));
}

// def get_temp_path(relative_path=""):
//     try:
//         if getattr(sys, "frozen", False):
//             base_path = sys._MEIPASS
//         else:
//             try:
//                 caller_path = inspect.stack()[1].filename
//                 base_path = str(pathlib.Path(caller_path).parent.absolute())
//             except (IndexError, AttributeError):
//                 base_path = str(pathlib.Path(__file__).parent.absolute())
//         return os.path.normpath(os.path.join(base_path, relative_path))
//     except Exception as e:
//         raise RuntimeError(f"Failed to determine resource path: {str(e)}") from e
RT_ARGS(get_temp_path_args, relative_path);
Ref get_temp_path(rt::Function& fn, const get_temp_path_args& a) {
    return rt::try_except(
        {PyExc_Exception},
        [&] {
            Ref sys = sys_module();
            Ref base_path;
            if (rt::truth(rt::getattr(sys, "frozen"_id, Py_False))) {
                base_path = rt::getattr(sys, "_MEIPASS"_id);
            } else {
                base_path = rt::try_except(
                    {PyExc_IndexError, PyExc_AttributeError},
                    [&] { return absolute_parent(fn, caller_filename(fn)); },
                    [&](PyObject*) { return absolute_parent(fn, fn.global("__file__"_id)); });
            }
            Ref path = os_path();
            return path_call(path, "normpath"_id, Ref(rt::call_attr(path, "join"_id, base_path, a.relative_path)));
        },
        [&](PyObject* e) -> Ref {
            // f"...: {str(e)}": the text str(e) gives, formatted as the f-string formats it
            Ref message = rt::concat({Ref(rt::from_utf8(kNoResourcePath)), Ref(rt::format(Ref(rt::str_of(e))))});
            rt::raise_from(Ref(rt::call(PyExc_RuntimeError, {message})), e);
        });
}

}  // namespace

const rt::Def get_real_exe_dir_def = rt::def<get_real_exe_dir>("def get_real_exe_dir() -> str:", kGetRealExeDirDoc);

const rt::Def get_temp_path_def = rt::def<get_temp_path>(
    R"(def get_temp_path(relative_path=""):)",
    "\n"
    "    获取调用者脚本所在目录下的资源路径（兼容 PyInstaller、.pyd、.py 环境）\n"
    "    ");

}  // namespace pathkit
