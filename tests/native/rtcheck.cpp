// _t_rtcheck: a test-only module that exercises the runtime layer from Python.
#include "rt.hpp"

namespace {

rt::Ref echo(rt::Function&, rt::Args a) { return rt::tuple({a[0], a[1]}); }

const rt::FunctionDef echo_def = {.name = "echo", .params = "a, b", .body = echo};

void body(rt::ModuleBody& m) {
    m.bind_compiled();
    m.def(echo_def, rt::tuple({Py_None}));
}

}  // namespace

RT_MODULE(_t_rtcheck, body)
