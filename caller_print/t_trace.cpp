// t_trace: tprint, a print that names its caller.
//
//     tprint(*args, isp_details=False, sep=" ")
//
// prints "{file, Line n}: " (or "{full/path, Class.class, Line n}: " with isp_details) and
// then its arguments, exactly as print(prefix, *args, sep=sep) would.
#include "rt.hpp"

#include <vector>

namespace {

using rt::Ref;

rt::Id s_inspect("inspect"), s_getframeinfo("getframeinfo"), s_filename("filename"),
    s_lineno("lineno"), s_f_locals("f_locals"), s_get("get"), s_self("self"),
    s_class("__class__"), s_name("__name__"), s_basename("basename"), s_print("print"),
    s_empty(""), s_sep_kw("sep"), s_os_path("os.path");

// The class name of the caller's `self` local; "str" (the default's class) when there is none.
Ref caller_class_name(PyObject* frame) {
    Ref locals = rt::getattr(frame, s_f_locals);
    Ref self = rt::call_method(locals, s_get, {s_self, s_empty});
    Ref cls = rt::getattr(self, s_class);
    return rt::getattr(cls, s_name);
}

Ref tprint(rt::Function& fn, rt::Args a) {
    PyObject* isp_details = a[0];
    PyObject* sep = a[1];
    PyObject* args = a[2];

    bool detailed = rt::truth(isp_details);
    // With no frame of its own, the running Python frame is the caller's.
    PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
    if (!frame) frame = Py_None;
    Ref inspect = fn.global(s_inspect);
    Ref info = rt::call_method(inspect, s_getframeinfo, {frame});
    Ref filename = rt::getattr(info, s_filename);
    Ref prefix;
    if (detailed) {
        Ref line = rt::getattr(info, s_lineno);
        Ref class_name = caller_class_name(frame);
        prefix = rt::concat({Ref(rt::str("{")), rt::text(filename), Ref(rt::str(", ")), rt::text(class_name),
                             Ref(rt::str(".class, Line ")), rt::text(line), Ref(rt::str("}: "))});
    } else {
        Ref path = rt::module(s_os_path);
        Ref base = rt::call_method(path, s_basename, {filename});
        Ref line = rt::getattr(info, s_lineno);
        prefix = rt::concat({Ref(rt::str("{")), rt::text(base), Ref(rt::str(", Line ")), rt::text(line),
                             Ref(rt::str("}: "))});
    }

    // print(prefix, *args, sep=sep)
    Ref print = fn.global(s_print);
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    std::vector<PyObject*> stack(static_cast<size_t>(n) + 3);
    stack[1] = prefix;
    for (Py_ssize_t i = 0; i < n; ++i) stack[static_cast<size_t>(i) + 2] = PyTuple_GET_ITEM(args, i);
    stack[static_cast<size_t>(n) + 2] = sep;
    Ref kwnames = rt::tuple({s_sep_kw});
    Ref result = rt::check(PyObject_Vectorcall(print, stack.data() + 1,
                                               static_cast<size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    return rt::none();
}

const rt::FunctionDef tprint_def = {.name = "tprint", .params = "*args, isp_details, sep", .body = tprint};

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    m.import("inspect");
    m.import("os");
    m.set("__all__", rt::list_of_str({"tprint"}));
    m.def(tprint_def, {}, rt::dict({{"isp_details", Py_False}, {"sep", Ref(rt::str(" "))}}));
}

}  // namespace

RT_MODULE(t_trace, body)
