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
using namespace rt::literals;

// The class name of the caller's `self` local; "str" (the default's class) when there is none.
Ref caller_class_name(PyObject* frame) {
    Ref locals = rt::getattr(frame, "f_locals"_id);
    Ref self = rt::dict_get(locals, "self"_id, ""_id);
    Ref cls = rt::getattr(self, "__class__"_id);
    return rt::getattr(cls, "__name__"_id);
}

// def tprint(*args, isp_details=False, sep=" "):
RT_ARGS(tprint_args, isp_details, sep, args);
Ref tprint(rt::Function& fn, const tprint_args& a) {
    bool detailed = rt::truth(a.isp_details);
    // With no frame of its own, the running Python frame is the caller's.
    PyObject* frame = reinterpret_cast<PyObject*>(rt::caller_frame());
    if (!frame) frame = Py_None;
    Ref info = rt::call_method(fn.global("inspect"_id), "getframeinfo"_id, {frame});
    Ref filename = rt::getattr(info, "filename"_id);
    Ref prefix;
    if (detailed) {
        Ref line = rt::getattr(info, "lineno"_id);
        Ref class_name = caller_class_name(frame);
        prefix = rt::concat({"{"_id, rt::format(filename), ", "_id, rt::format(class_name), ".class, Line "_id,
                             rt::format(line), "}: "_id});
    } else {
        Ref path = rt::getattr(Ref(rt::module("os"_id)), "path"_id);  // the interpreter's own os, its path now
        Ref base = rt::call_method(path, "basename"_id, {filename});
        Ref line = rt::getattr(info, "lineno"_id);
        prefix = rt::concat({"{"_id, rt::format(base), ", Line "_id, rt::format(line), "}: "_id});
    }

    // print(prefix, *args, sep=sep)
    Ref print = fn.global("print"_id);
    Py_ssize_t n = PyTuple_GET_SIZE(a.args);
    std::vector<PyObject*> stack(static_cast<size_t>(n) + 3);
    stack[1] = prefix;
    for (Py_ssize_t i = 0; i < n; ++i) stack[static_cast<size_t>(i) + 2] = PyTuple_GET_ITEM(a.args, i);
    stack[static_cast<size_t>(n) + 2] = a.sep;
    Ref printed = rt::check(PyObject_Vectorcall(print, stack.data() + 1, static_cast<size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                rt::kwnames<"sep">()));
    return rt::none();
}
const rt::Def tprint_def = rt::def<tprint>(R"(def tprint(*args, isp_details=False, sep=" "):)");

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    m.import("inspect");
    m.import("os");
    m.set("__all__", rt::list_of_str({"tprint"}));
    m.def(tprint_def);
}

}  // namespace

RT_MODULE(t_trace, body)
