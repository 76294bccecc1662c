// The runtime's own types; internal to the layer.
#pragma once
#include "rt.hpp"

namespace rt {

extern PyTypeObject FunctionType;
extern PyTypeObject GeneratorType;

void ready_function_type();
void ready_generator_type();

// The object a generator function's call returns: holds the bound arguments, runs nothing yet.
Ref make_generator(Function* func, PyObject* const* args, int nargs);

}  // namespace rt
