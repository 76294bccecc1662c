// The object-model layer shared by the extension modules: include this one header.
//
// A module body written against it reads like the Python module it stands for: each function is
// declared once, beside its body, by its `def` line and the struct its body reads the arguments
// from (def.hpp); classes go through ClassBody exactly as a class statement does (module.hpp);
// the statements a body needs (try/except, try/finally, with, raise, a global read) are the
// primitives in statements.hpp.
//
//   compat.hpp           what differs between CPython versions, and nothing else
//   refs.hpp             the owning reference, the error signal, the entry-point guard
//   fast_paths.hpp       counts of the fast paths taken, in the test build
//   names.hpp            interned names, and the namespace look-up they remember
//   calls.hpp            calls, attributes, comparisons, items, modules, globals, frames
//   instance_values.hpp  instance attributes of plain classes, read and written in place
//   values.hpp           making values, text forms, joining str
//   statements.hpp       try/except, try/finally, with, raise
//   def.hpp              declarations: def lines and argument structs, checked at build time
//   function.hpp         the native function and generator objects
//   module.hpp           class statements, module bodies, the module's entry point
#pragma once

#include "compat.hpp"
#include "refs.hpp"
#include "fast_paths.hpp"
#include "names.hpp"
#include "calls.hpp"
#include "instance_values.hpp"
#include "values.hpp"
#include "statements.hpp"
#include "def.hpp"
#include "function.hpp"
#include "module.hpp"
