// The batched concurrent query: groups of addresses on one thread pool, a pause after each.
#include "srvprobe.hpp"

namespace srvprobe {
namespace {

// def _batched(self, iterable, n):
//     """将可迭代对象分割成长度为n的批次"""
//     iterator = iter(iterable)
//     while True:
//         batch = list(itertools.islice(iterator, n))
//         if not batch:
//             return
//         yield batch
RT_LOCALS(batched_locals, self, iterable, n, iterator, batch);
Ref batched_step(rt::Generator& g, PyObject*) {
    using enum batched_locals::Index;
    if (!g.started()) g.set_local(iterator, rt::check(PyObject_GetIter(g.local(iterable))));
    Ref islice = rt::getattr(g.func->global("itertools"_id), "islice"_id);
    g.set_local(batch, rt::check(PySequence_List(rt::call(islice, {g.local(iterator), g.local(n)}))));
    if (PyList_GET_SIZE(g.local(batch)) == 0) return Ref();
    return Ref::borrow(g.local(batch));
}

// lambda line: self._a2s_toServerInfoClass(line)
RT_ARGS(convert_args, line);
Ref a2s_convert(rt::Function& fn, const convert_args& a) {
    return rt::call_method(fn.free_var(0), "_a2s_toServerInfoClass"_id, {a.line});
}
const rt::Def a2s_convert_def = rt::nested_def<a2s_convert>("<lambda>(line)", "self");

// {executor.submit(query_func, address): address for address in items}
Ref submit_all(PyObject* executor, PyObject* query_func, PyObject* items) {
    Ref futures = rt::check(PyDict_New());
    Ref it = rt::check(PyObject_GetIter(items));
    while (Ref address = Ref::steal(PyIter_Next(it))) {
        Ref future = rt::call_method(executor, "submit"_id, {query_func, address});
        rt::check(PyDict_SetItem(futures, future, address));
    }
    if (PyErr_Occurred()) throw rt::PyError();
    return futures;
}

// for future in concurrent.futures.as_completed(futures):
//     try:
//         result.append(convert_func(future.result()))
//     except Exception:
//         pass
void collect(rt::Function& fn, PyObject* futures, PyObject* convert_func, PyObject* result) {
    Ref as_completed = rt::getattr(rt::getattr(fn.global("concurrent"_id), "futures"_id), "as_completed"_id);
    Ref it = rt::check(PyObject_GetIter(rt::call(as_completed, {futures})));
    while (Ref future = Ref::steal(PyIter_Next(it))) {
        rt::try_except(
            {PyExc_Exception},
            [&] {
                Ref line = rt::call_method(future, "result"_id);
                rt::check(PyList_Append(result, Ref(rt::call(convert_func, {line}))));
            },
            [](PyObject*) {});
    }
    if (PyErr_Occurred()) throw rt::PyError();
}

// def query_servers(self, addresses: list, q_type: query_type, max_workers=5, group=2,
//                   interval: float = 0.1) -> list[server_info]:
//     <query_func and convert_func for q_type, else raise TavoQueryError("query_type 传入错误")>
//     result = []
//     with concurrent.futures.ThreadPoolExecutor(max_workers=max_workers) as executor:
//         try:
//             if group <= 0:
//                 <submit every address, collect>
//             else:
//                 for batch in self._batched(addresses, group):
//                     <submit the batch, collect>
//                     if len(result) < len(addresses):
//                         time.sleep(interval)
//         except BaseException:
//             # queries not started yet are dropped, where the pool offers that (a host's own
//             # pool class may have no shutdown)
//             shutdown = getattr(executor, "shutdown", None)
//             if shutdown is not None:
//                 shutdown(wait=False, cancel_futures=True)
//             raise
//     return result
RT_ARGS(query_servers_args, self, addresses, q_type, max_workers, group, interval);
Ref query_servers(rt::Function& fn, const query_servers_args& a) {
    Ref query_func, convert_func;
    if (rt::equal(a.q_type, Ref(rt::getattr(fn.global("query_type"_id), "SteamAPI"_id)))) {
        query_func = rt::getattr(a.self, "_steam_query_server"_id);
        convert_func = rt::getattr(a.self, "_steam_toServerInfoClass"_id);
    } else if (rt::equal(a.q_type, Ref(rt::getattr(fn.global("query_type"_id), "A2S"_id)))) {
        query_func = rt::getattr(a.self, "_a2s_query_server"_id);
        convert_func = rt::make_function(rt::context_of(fn), a2s_convert_def,
                                         "t_valveServerQuery.query_servers.<locals>.<lambda>"_id, {a.self});
    } else {
        raise_query_error(fn, kBadQueryType);
    }

    Ref result = rt::check(PyList_New(0));
    Ref pool_class = rt::getattr(rt::getattr(fn.global("concurrent"_id), "futures"_id), "ThreadPoolExecutor"_id);
    Ref pool = rt::call_kw<"max_workers">(pool_class, {}, {a.max_workers});
    rt::with(pool, [&](PyObject* executor) {
        rt::try_except(
            {PyExc_BaseException},
            [&] {
                if (rt::compare(a.group, Ref(rt::integer(0)), Py_LE)) {
                    collect(fn, Ref(submit_all(executor, query_func, a.addresses)), convert_func, result);
                    return;
                }
                Ref batches = rt::check(PyObject_GetIter(Ref(rt::call_method(a.self, "_batched"_id, {a.addresses, a.group}))));
                while (Ref batch = Ref::steal(PyIter_Next(batches))) {
                    collect(fn, Ref(submit_all(executor, query_func, batch)), convert_func, result);
                    Py_ssize_t total = PyObject_Size(a.addresses);
                    if (total < 0) throw rt::PyError();
                    if (PyList_GET_SIZE(result.get()) < total)
                        rt::call_method(fn.global("time"_id), "sleep"_id, {a.interval});
                }
                if (PyErr_Occurred()) throw rt::PyError();
            },
            [&](PyObject* e) {
                Ref shutdown = rt::find_attr(executor, "shutdown"_id);
                if (shutdown && shutdown.get() != Py_None)
                    rt::call_kw<"wait", "cancel_futures">(shutdown, {}, {Py_False, Py_True});
                rt::reraise(e);
            });
    });
    return result;
}

}  // namespace

const rt::Def batched_def =
    rt::generator_def<batched_step, batched_locals>("def _batched(self, iterable, n):", "将可迭代对象分割成长度为n的批次");
const rt::Def query_servers_def = rt::def<query_servers>(
    "def query_servers(self, addresses: list, q_type: query_type, max_workers=5, group=2, interval: float = 0.1) "
    "-> list[server_info]:");

}  // namespace srvprobe
