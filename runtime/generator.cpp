// The native generator type: what calling a generator function returns.
//
// Behaviour follows Objects/genobject.c (3.11): the body runs only when the first item is
// asked for; a first non-None send is refused; StopIteration raised by the body becomes
// RuntimeError (PEP 479); throw() raises at the suspension point, and since native bodies
// hold no handlers there, the exception leaves the generator and finishes it.
#include "rt.hpp"
#include "types.hpp"

#include <frameobject.h>
#include <structmember.h>

#include <cstddef>

namespace rt {
namespace {

enum State { kCreated, kSuspended, kRunning, kFinished };

Generator* as_gen(PyObject* o) { return reinterpret_cast<Generator*>(o); }

void clear_locals(Generator* g) {
    for (int i = 0; i < g->nlocals; ++i) Py_CLEAR(g->locals[i]);
}

void finish(Generator* g) {
    g->state = kFinished;
    clear_locals(g);
    Py_CLEAR(g->frame);
}

// PEP 479, as gen_send_ex2 does it: a StopIteration leaving the body becomes
// RuntimeError("generator raised StopIteration") raised from it.
void stop_iteration_to_runtime_error() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
    Ref cause = fetch_exception();
    PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
    Ref exc = fetch_exception();
    PyException_SetCause(exc, cause.dup().release());
    PyException_SetContext(exc, cause.release());
    PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
    PyErr_Restore(type, exc.release(), nullptr);
}

// Where a frame's f_locals writes through to its variables (compat::kFrameLocalsWriteThrough),
// gi_frame is a frame of the generator's own code whose variables mirror the generator's locals:
// they are written there whenever the frame is asked for or a resumption ends, and read back
// when the next resumption starts, so that what a host writes through gi_frame.f_locals is what
// the body finds. (A local is never unbound again once bound, so none is taken out.)
// (The frame is held: a __del__ run by a value let go may close the generator and drop its frame.)
void locals_to_frame(Generator* g) {
    Ref frame = Ref::borrow(g->frame);
    Ref proxy = check(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.get())));
    for (int i = 0; i < g->nlocals; ++i)
        if (g->locals[i]) check(PyObject_SetItem(proxy, PyTuple_GET_ITEM(g->func->varnames, i), g->locals[i]));
}

void locals_from_frame(Generator* g) {
    Ref frame = Ref::borrow(g->frame);
    for (int i = 0; i < g->nlocals; ++i) {
        PyObject* value = compat::frame_var(reinterpret_cast<PyFrameObject*>(frame.get()), PyTuple_GET_ITEM(g->func->varnames, i));
        if (value)
            g->set_local(i, Ref::steal(value));
        else if (PyErr_ExceptionMatches(PyExc_NameError))
            PyErr_Clear();  // not bound there either
        else
            throw PyError();
    }
}

// One resumption. `exhausted_sets_stop`: send() reports the end with StopIteration,
// __next__ without an exception.
PyObject* gen_resume(Generator* g, PyObject* sent, bool exhausted_sets_stop) {
    if (g->state == kRunning) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (g->state == kFinished) {
        if (exhausted_sets_stop) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (g->state == kCreated && sent != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
        return nullptr;
    }
    g->state = kRunning;
    PyObject* result = guard([&] {
        if (compat::kFrameLocalsWriteThrough && g->frame) locals_from_frame(g);
        Ref r = g->func->def->step(*g, sent);
        if (!r && !PyErr_Occurred()) {  // the body returned
            finish(g);
            return none();
        }
        if (compat::kFrameLocalsWriteThrough && r && g->frame) locals_to_frame(g);
        return r;
    });
    g->entered = true;
    if (!result) {
        finish(g);
        stop_iteration_to_runtime_error();
        return nullptr;
    }
    if (g->state == kFinished) {  // the step said "return"
        Py_DECREF(result);
        if (exhausted_sets_stop) PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    g->state = kSuspended;
    return result;
}

PyObject* gen_iternext(PyObject* self) { return gen_resume(as_gen(self), Py_None, false); }

PyObject* gen_send(PyObject* self, PyObject* value) { return gen_resume(as_gen(self), value, true); }

// As _gen_throw: check the arguments and make the exception first, then raise it at the
// suspension point (the body holds no handlers, so it leaves the generator and finishes it).
PyObject* gen_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    Generator* g = as_gen(self);
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (compat::kThrowWarnsOfThreeArguments && nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        return nullptr;
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : nullptr;
    PyObject* tb = nargs > 2 && args[2] != Py_None ? args[2] : nullptr;
    if (tb && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    PyObject *type, *value, *traceback;
    if (PyExceptionClass_Check(typ)) {
        type = Py_NewRef(typ);
        value = Py_XNewRef(val);
        traceback = Py_XNewRef(tb);
        PyErr_NormalizeException(&type, &value, &traceback);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(typ)));
        value = Py_NewRef(typ);
        traceback = tb ? Py_NewRef(tb) : PyException_GetTraceback(typ);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (g->state == kRunning) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyErr_Restore(type, value, traceback);
    bool was_live = g->state != kFinished;
    finish(g);
    if (was_live) stop_iteration_to_runtime_error();
    return nullptr;
}

PyObject* gen_close(PyObject* self, PyObject*) {
    Generator* g = as_gen(self);
    if (g->state == kRunning) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    // GeneratorExit at the suspension point leaves a handler-free body at once.
    finish(g);
    Py_RETURN_NONE;
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<generator object %U at %p>", as_gen(self)->qualname, self);
}

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    Generator* g = as_gen(self);
    Py_VISIT(reinterpret_cast<PyObject*>(g->func));
    Py_VISIT(g->name);
    Py_VISIT(g->qualname);
    Py_VISIT(g->frame);
    for (int i = 0; i < g->nlocals; ++i) Py_VISIT(g->locals[i]);
    return 0;
}

int gen_clear(PyObject* self) {
    Generator* g = as_gen(self);
    if (g->state != kRunning) finish(g);
    return 0;
}

void gen_dealloc(PyObject* self) {
    Generator* g = as_gen(self);
    PyObject_GC_UnTrack(self);
    if (g->weakreflist) PyObject_ClearWeakRefs(self);
    clear_locals(g);
    Py_CLEAR(g->frame);
    Py_CLEAR(g->func);
    Py_CLEAR(g->name);
    Py_CLEAR(g->qualname);
    PyObject_GC_Del(self);
}

PyObject* gen_get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->name); }
PyObject* gen_get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->qualname); }

int gen_set_name(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_gen(self)->name, Py_NewRef(value));
    return 0;
}
int gen_set_qualname(PyObject* self, PyObject* value, void*) {
    if (!value || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__qualname__ must be set to a string object");
        return -1;
    }
    Py_XSETREF(as_gen(self)->qualname, Py_NewRef(value));
    return 0;
}

PyObject* gen_get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == kRunning); }
PyObject* gen_get_suspended(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->state == kSuspended); }
PyObject* gen_get_none(PyObject*, void*) { Py_RETURN_NONE; }
// (reading gi_code and gi_frame raises object.__getattr__, as for a generator of Python's)
PyObject* gen_get_code(PyObject* self, void*) {
    if (PySys_Audit("object.__getattr__", "Os", self, "gi_code") < 0) return nullptr;
    return Py_NewRef(as_gen(self)->func->code);
}

// A live generator has a frame, as a Python one does until it finishes: inspect's
// getgeneratorstate tells "created" from "closed" by it, and getgeneratorlocals reads its
// f_locals: a copy of the generator's locals made anew at each look where a frame's f_locals is
// a snapshot, and the frame's own variables, kept in step with them, where it writes through.
PyObject* gen_get_frame(PyObject* self, void*) {
    Generator* g = as_gen(self);
    if (PySys_Audit("object.__getattr__", "Os", self, "gi_frame") < 0) return nullptr;
    return guard([&] {
        if (g->state == kFinished) return none();
        if (compat::kFrameLocalsWriteThrough) {
            if (!g->frame) {
                PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(g->func->code),
                                                   g->func->globals, nullptr);
                if (!frame) throw PyError();
                g->frame = reinterpret_cast<PyObject*>(frame);
            }
            Ref frame = Ref::borrow(g->frame);
            locals_to_frame(g);
            return frame;
        }
        if (!g->frame) {
            Ref locals = check(PyDict_New());
            PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(frame_code_of(*g->func)),
                                               g->func->globals, locals);
            if (!frame) throw PyError();
            g->frame = reinterpret_cast<PyObject*>(frame);
        }
        // Held here: a __del__ run by the clear may close the generator and drop its frame.
        Ref frame = Ref::borrow(g->frame);
        Ref locals = check(PyFrame_GetLocals(reinterpret_cast<PyFrameObject*>(frame.get())));
        PyDict_Clear(locals);
        for (int i = 0; i < g->nlocals; ++i)
            if (g->locals[i]) check(PyDict_SetItem(locals, PyTuple_GET_ITEM(g->func->varnames, i), g->locals[i]));
        return frame;
    });
}

// isinstance(g, types.GeneratorType), as for a generator written in Python (inspect.isgenerator)
PyObject* gen_get_class(PyObject*, void*) { return Py_NewRef(reinterpret_cast<PyObject*>(&PyGen_Type)); }

PyGetSetDef gen_getset[] = {
    {"__name__", gen_get_name, gen_set_name, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, gen_set_qualname, nullptr, nullptr},
    {"gi_running", gen_get_running, nullptr, nullptr, nullptr},
    {"gi_suspended", gen_get_suspended, nullptr, nullptr, nullptr},
    {"gi_frame", gen_get_frame, nullptr, nullptr, nullptr},
    {"__class__", gen_get_class, nullptr, nullptr, nullptr},
    {"gi_yieldfrom", gen_get_none, nullptr, nullptr, nullptr},
    {"gi_code", gen_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"send", gen_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_throw)), METH_FASTCALL, nullptr},
    {"close", gen_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject GeneratorType{};

void ready_generator_type() {
    static bool registered = false;  // with collections.abc.Generator; tried again after a failure
    if (registered) return;
    if (!(GeneratorType.tp_flags & Py_TPFLAGS_READY)) {
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&GeneratorType), 1);  // static: never freed
        GeneratorType.tp_name = "generator";
        GeneratorType.tp_basicsize = sizeof(Generator);
        GeneratorType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        GeneratorType.tp_iter = PyObject_SelfIter;
        GeneratorType.tp_iternext = gen_iternext;
        GeneratorType.tp_repr = gen_repr;
        GeneratorType.tp_traverse = gen_traverse;
        GeneratorType.tp_clear = gen_clear;
        GeneratorType.tp_dealloc = gen_dealloc;
        GeneratorType.tp_getset = gen_getset;
        GeneratorType.tp_methods = gen_methods;
        GeneratorType.tp_weaklistoffset = offsetof(Generator, weakreflist);
        check(PyType_Ready(&GeneratorType));
    }
    // isinstance(g, collections.abc.Generator), as for generators written in Python
    Ref gen_abc = getattr(Ref(module("_collections_abc"_id)), "Generator"_id);
    Ref done = call_method(gen_abc, "register"_id, {reinterpret_cast<PyObject*>(&GeneratorType)});
    registered = true;
}

PyObject* Generator::local(int i) const {
    if (locals[i]) return locals[i];
    PyErr_Format(PyExc_UnboundLocalError, "cannot access local variable '%U' where it is not associated with a value",
                 PyTuple_GET_ITEM(func->varnames, i));
    throw PyError();
}

void Generator::set_local(int i, Ref v) { Py_XSETREF(locals[i], v.release()); }

Ref make_generator(Function* func, PyObject* const* args, int nargs) {
    ready_generator_type();
    int nlocals = static_cast<int>(PyTuple_GET_SIZE(func->varnames));
    Generator* g = PyObject_GC_New(Generator, &GeneratorType);
    if (!g) throw PyError();
    g->func = reinterpret_cast<Function*>(Py_NewRef(reinterpret_cast<PyObject*>(func)));
    g->name = Py_NewRef(func->name);
    g->qualname = Py_NewRef(func->qualname);
    g->frame = nullptr;
    g->weakreflist = nullptr;
    g->state = kCreated;
    g->entered = false;
    g->nlocals = nlocals;
    for (int i = 0; i < kMaxLocals; ++i) g->locals[i] = i < nargs ? Py_NewRef(args[i]) : nullptr;
    PyObject_GC_Track(g);
    return Ref::steal(reinterpret_cast<PyObject*>(g));
}

}  // namespace rt
