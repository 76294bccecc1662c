// get_real_exe_dir: the resolved path of the started program.
// get_temp_path: a resource path beside the calling script (or in a bundle's unpack directory).
#include "pathkit.hpp"

namespace pathkit {

using rt::Ref;

namespace {

rt::Id s_argv("argv"), s_isabs("isabs"), s_join("join"), s_getcwd("getcwd"), s_realpath("realpath"),
    s_environ("environ"), s_get("get"), s_temp("TEMP"), s_empty(""), s_startswith("startswith"),
    s_pathlib("pathlib"), s_path_cls("Path"), s_parent("parent"), s_exists("exists"),
    s_normpath("normpath"), s_frozen("frozen"), s_meipass("_MEIPASS"), s_inspect("inspect"),
    s_stack("stack"), s_filename("filename"), s_absolute("absolute"), s_file("__file__"),
    s_getsourcefile("getsourcefile"), s_getfile("getfile");

constexpr const char* kNoExePath = "无法定位 .exe 真实路径: ";
constexpr const char* kNoResourcePath = "Failed to determine resource path: ";

Ref get_real_exe_dir(rt::Function& fn, rt::Args) {
    Ref os = os_module();
    Ref path = os_path();
    Ref exe_path = rt::getitem(Ref(attr(sys_module(), s_argv)), Py_ssize_t{0});
    if (!rt::truth(call_attr(path, s_isabs, exe_path)))
        exe_path = call_attr(path, s_join, Ref(call_attr(os, s_getcwd)), exe_path);
    exe_path = call_attr(path, s_realpath, exe_path);

    Ref temp = rt::call_method(Ref(attr(os, s_environ)), s_get, {s_temp, s_empty});
    Ref temp_dir = call_attr(path, s_join, temp, s_empty);
    // An empty prefix would match every path: no TEMP means no temp rule.
    if (rt::truth(temp_dir) && rt::truth(rt::call_method(exe_path, s_startswith, {temp_dir}))) {
        Ref pathlib = fn.global(s_pathlib);
        Ref parent = rt::getattr(Ref(call_attr(pathlib, s_path_cls, exe_path)), s_parent);
        while (rt::truth(rt::call_method(Ref(rt::to_str(parent)), s_startswith, {temp_dir}))) {
            Ref up = rt::getattr(parent, s_parent);
            if (rt::equal(Ref(rt::to_str(up)), Ref(rt::to_str(parent)))) break;  // a root: its own parent
            parent = std::move(up);
        }
        exe_path = rt::to_str(parent);
    }
    if (!rt::truth(call_attr(path, s_exists, exe_path))) raise_with_path(PyExc_RuntimeError, kNoExePath, exe_path);
    return call_attr(path, s_normpath, exe_path);
}

// A global name as the function `fn` would load it: its module namespace, then builtins.
Ref load_global(PyObject* fn, PyObject* name) {
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    PyObject* v = PyDict_GetItemWithError(globals, name);
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(reinterpret_cast<PyFunctionObject*>(fn)->func_builtins, name);
    if (v) return Ref::borrow(v);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw rt::PyError{};
}

// inspect.stack()[1].filename. Called from native code, the real stack() would list the caller
// first (we push no frame), so only its record is made, with the file name that inspect gives it
// (getframeinfo: getsourcefile(frame) or getfile(frame)). A replacement is called as written.
Ref caller_filename(rt::Function& fn) {
    Ref inspect = fn.global(s_inspect);
    Ref stack = attr(inspect, s_stack);
    if (!is_inspect_function(stack, "stack")) {
        Ref records = rt::call(stack);
        return rt::getattr(Ref(rt::getitem(records, Py_ssize_t{1})), s_filename);
    }
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    if (!frame) rt::raise(PyExc_IndexError, "list index out of range");  // stack() holds our own record only
    Ref filename = rt::call(load_global(stack, s_getsourcefile), {frame});
    if (!rt::truth(filename)) filename = rt::call(load_global(stack, s_getfile), {frame});
    return filename;
}

// str(pathlib.Path(p).parent.absolute())
Ref absolute_parent(rt::Function& fn, PyObject* p) {
    Ref pathlib = fn.global(s_pathlib);
    Ref parent = rt::getattr(Ref(call_attr(pathlib, s_path_cls, p)), s_parent);
    return rt::to_str(Ref(rt::call_method(parent, s_absolute)));
}

Ref resource_path(rt::Function& fn, PyObject* relative_path) {
    Ref sys = sys_module();
    Ref base_path;
    if (rt::truth(getattr_or(sys, s_frozen, Py_False))) {
        base_path = attr(sys, s_meipass);
    } else {
        try {
            Ref caller_path = caller_filename(fn);
            base_path = absolute_parent(fn, caller_path);
        } catch (const rt::PyError&) {
            if (!rt::pending(PyExc_IndexError) && !rt::pending(PyExc_AttributeError)) throw;
            Ref exc = rt::fetch_exception();
            Handling handling(exc);
            base_path = absolute_parent(fn, fn.global(s_file));
        }
    }
    Ref path = os_path();
    return call_attr(path, s_normpath, Ref(call_attr(path, s_join, base_path, relative_path)));
}

Ref get_temp_path(rt::Function& fn, rt::Args a) {
    try {
        return resource_path(fn, a[0]);
    } catch (const rt::PyError&) {
        if (!rt::pending(PyExc_Exception)) throw;
        // raise RuntimeError(f"...{str(e)}") from e
        Ref exc = rt::fetch_exception();
        Handling handling(exc);
        Ref message = rt::concat({Ref(rt::str(kNoResourcePath)), Ref(rt::to_str(exc))});
        Ref error = rt::call(PyExc_RuntimeError, {message});
        PyException_SetCause(error, exc.dup().release());
        PyException_SetContext(error, exc.release());
        rt::reraise(std::move(error));
    }
}

}  // namespace

const rt::FunctionDef get_real_exe_dir_def = {
    .name = "get_real_exe_dir",
    .params = "",
    .doc = "\n"
           "    获取 .exe 文件的真实目录（兼容 Nuitka 深度打包）\n"
           "    适用于所有情况，即使 m_sys.executable 被重定向\n"
           "\n"
           "    返回:\n"
           "        str: 规范化后的绝对路径（如 \"C:\\Program Files\\MyApp\"）\n"
           "    ",
    .body = get_real_exe_dir,
};

const rt::FunctionDef get_temp_path_def = {
    .name = "get_temp_path",
    .params = "relative_path",
    .doc = "\n"
           "    获取调用者脚本所在目录下的资源路径（兼容 PyInstaller、.pyd、.py 环境）\n"
           "    ",
    .body = get_temp_path,
};

}  // namespace pathkit
