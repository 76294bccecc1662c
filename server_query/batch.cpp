// The batched concurrent query: groups of addresses on one thread pool, a pause after each.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

rt::Id s_itertools("itertools"), s_islice("islice"), s_query_type("query_type"), s_SteamAPI("SteamAPI"),
    s_A2S("A2S"), s_steam_query("_steam_query_server"), s_steam_to("_steam_toServerInfoClass"),
    s_a2s_query("_a2s_query_server"), s_a2s_to("_a2s_toServerInfoClass"), s_concurrent("concurrent"),
    s_futures("futures"), s_ThreadPoolExecutor("ThreadPoolExecutor"), s_enter("__enter__"),
    s_exit("__exit__"), s_submit("submit"), s_as_completed("as_completed"), s_result("result"),
    s_batched("_batched"), s_time("time"), s_sleep("sleep");

// _batched(self, iterable, n): locals 0-2 the parameters, 3 the iterator (made on first resume)
Ref batched_step(rt::Generator& g, PyObject*) {
    enum { kIterable = 1, kN = 2, kIterator = 3 };
    if (g.local(kIterator) == Py_None) g.set_local(kIterator, rt::check(PyObject_GetIter(g.local(kIterable))));
    Ref islice = rt::getattr(g.func->global(s_itertools), s_islice);
    Ref batch = rt::check(PySequence_List(rt::call(islice, {g.local(kIterator), g.local(kN)})));
    if (PyList_GET_SIZE(batch.get()) == 0) return Ref();
    return batch;
}

// The A2S conversion: lambda line: self._a2s_toServerInfoClass(line)
Ref a2s_convert(rt::Function& fn, rt::Args a) { return rt::call_method(fn.cell(0), s_a2s_to, {a[0]}); }

const rt::FunctionDef a2s_convert_def = {
    .name = "<lambda>", .params = "line", .body = a2s_convert, .flags = rt::kNested, .freevars = "self"};

// {executor.submit(query_func, address): address for address in items}
Ref submit_all(PyObject* executor, PyObject* query_func, PyObject* items) {
    Ref futures = rt::check(PyDict_New());
    Ref it = rt::check(PyObject_GetIter(items));
    while (Ref address = Ref::steal(PyIter_Next(it))) {
        Ref future = rt::call_method(executor, s_submit, {query_func, address});
        rt::check(PyDict_SetItem(futures, future, address));
    }
    if (PyErr_Occurred()) throw rt::PyError{};
    return futures;
}

// Convert each answer as it completes; an address whose query or conversion raises an
// Exception is left out.
void collect(rt::Function& fn, PyObject* futures, PyObject* convert_func, PyObject* result) {
    Ref as_completed = rt::getattr(rt::getattr(fn.global(s_concurrent), s_futures), s_as_completed);
    Ref it = rt::check(PyObject_GetIter(rt::call(as_completed, {futures})));
    while (Ref future = Ref::steal(PyIter_Next(it))) {
        try {
            Ref line = rt::call_method(future, s_result);
            Ref record = rt::call(convert_func, {line});
            rt::check(PyList_Append(result, record));
        } catch (const rt::PyError&) {
            if (!rt::pending(PyExc_Exception)) throw;
            PyErr_Clear();
        }
    }
    if (PyErr_Occurred()) throw rt::PyError{};
}

void run_groups(rt::Function& fn, rt::Args a, PyObject* executor, PyObject* query_func, PyObject* convert_func,
                PyObject* result) {
    PyObject* self = a[0];
    PyObject* addresses = a[1];
    PyObject* group = a[4];
    PyObject* interval = a[5];
    Ref zero = rt::integer(0);
    if (rt::check(PyObject_RichCompareBool(group, zero, Py_LE))) {
        Ref futures = submit_all(executor, query_func, addresses);
        collect(fn, futures, convert_func, result);
        return;
    }
    Ref batches = rt::check(PyObject_GetIter(rt::call_method(self, s_batched, {addresses, group})));
    while (Ref batch = Ref::steal(PyIter_Next(batches))) {
        Ref futures = submit_all(executor, query_func, batch);
        collect(fn, futures, convert_func, result);
        Py_ssize_t total = PyObject_Size(addresses);
        if (total < 0) throw rt::PyError{};
        if (PyList_GET_SIZE(result) < total) rt::call_method(fn.global(s_time), s_sleep, {interval});
    }
    if (PyErr_Occurred()) throw rt::PyError{};
}

// A with statement's look-up of __enter__ / __exit__: on the type, bound to the object, and
// the interpreter's TypeError when it is missing.
Ref special_method(PyObject* obj, PyObject* name, const char* missed) {
    PyObject* found = _PyType_Lookup(Py_TYPE(obj), name);  // borrowed
    if (!found) {
        if (PyErr_Occurred()) throw rt::PyError{};
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                     Py_TYPE(obj)->tp_name, missed);
        throw rt::PyError{};
    }
    Ref method = Ref::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return method;
    return rt::check(get(method, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

Ref query_servers(rt::Function& fn, rt::Args a) {
    PyObject* self = a[0];
    PyObject* q_type = a[2];
    PyObject* max_workers = a[3];

    Ref query_func, convert_func;
    if (rt::equal(q_type, rt::getattr(fn.global(s_query_type), s_SteamAPI))) {
        query_func = rt::getattr(self, s_steam_query);
        convert_func = rt::getattr(self, s_steam_to);
    } else if (rt::equal(q_type, rt::getattr(fn.global(s_query_type), s_A2S))) {
        query_func = rt::getattr(self, s_a2s_query);
        Ref qualname = rt::str("t_valveServerQuery.query_servers.<locals>.<lambda>");
        convert_func = rt::make_function(rt::context_of(fn), a2s_convert_def, qualname, {}, {}, {}, {self});
    } else {
        raise_query_error(fn, kBadQueryType);
    }

    Ref result = rt::check(PyList_New(0));
    // with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as executor:
    Ref pool_class = rt::getattr(rt::getattr(fn.global(s_concurrent), s_futures), s_ThreadPoolExecutor);
    Ref pool = rt::call(pool_class, {}, {{"max_workers", max_workers}});
    Ref enter = special_method(pool, s_enter, "");
    Ref exit = special_method(pool, s_exit, " (missed __exit__ method)");
    Ref executor = rt::call(enter);
    try {
        run_groups(fn, a, executor, query_func, convert_func, result);
    } catch (const rt::PyError&) {
        // __exit__ waits for the pool, then the exception goes on (unless __exit__ swallows it)
        Ref exc = rt::fetch_exception();
        Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())));
        Ref tb = Ref::steal(PyException_GetTraceback(exc));
        Ref swallow;
        try {
            swallow = rt::call(exit, {type, exc, tb ? tb.get() : Py_None});
        } catch (const rt::PyError&) {
            Ref exit_exc = rt::fetch_exception();
            PyException_SetContext(exit_exc, exc.release());
            rt::reraise(std::move(exit_exc));
        }
        if (!rt::truth(swallow)) rt::reraise(std::move(exc));
        return result;
    }
    rt::call(exit, {Py_None, Py_None, Py_None});
    return result;
}

}  // namespace

const rt::FunctionDef batched_def = {.name = "_batched",
                                     .params = "self, iterable, n",
                                     .doc = "将可迭代对象分割成长度为n的批次",
                                     .step = batched_step,
                                     .extra_locals = 1};
const rt::FunctionDef query_servers_def = {
    .name = "query_servers", .params = "self, addresses, q_type, max_workers, group, interval", .body = query_servers};

}  // namespace srvprobe
