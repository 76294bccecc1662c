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
// The code object of a generator's frame (gi_frame): named as its function, no locals.
PyObject* frame_code_of(const Function& fn);
// The code object the definition made (the binding follows it, whatever __code__ is now).
PyObject* definition_code(const Function& fn);

}  // namespace rt
