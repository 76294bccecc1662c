// How often the runtime's fast paths were taken: counted in the test build only
// (RT_COUNT_FAST_PATHS), where the tests show each path taken, and not taken where its
// condition fails; a release build counts nothing.
#pragma once

namespace rt {

struct FastPathCounts {
    unsigned long long instance_reads;   // an instance attribute read in place (instance_values.hpp)
    unsigned long long instance_writes;  // an instance attribute written in place
    unsigned long long namespace_hits;   // a namespace look-up remembered by the dict's version
    unsigned long long unbound_methods;  // obj.name(...) called without making a bound method
    unsigned long long module_attrs;     // a plain module's attribute read from its namespace
    unsigned long long tuple_texts;      // str() of a plain tuple written here
    unsigned long long str_methods;      // a method of an exact str called through the C API
    unsigned long long str_joins;        // a sum of exact str pieces joined in one copy (StrSum)
    unsigned long long plain_calls;      // a native function called with exactly its positionals
};
extern FastPathCounts fast_path_counts;

class Ref;
// {path: times taken} of this copy of the runtime (each module links its own); and whether the
// conditional paths are there: "instance_layout" 1 where instances are read in place in this
// process, "method_lookup" 1 where the interpreter's version lets a method be looked up unbound,
// "dict_versions" 1 where namespace look-ups are remembered by the dicts' versions.
Ref fast_path_table();

#if defined(RT_COUNT_FAST_PATHS)
#define RT_TAKEN(path) (++::rt::fast_path_counts.path)
#else
#define RT_TAKEN(path) ((void)0)
#endif

}  // namespace rt
