// The unwinder, opened on the first throw (Linux builds that link the C++ library in).
//
// With the C++ library linked into the module, the one shared library left to load beside the
// interpreter's own is the unwinder, libgcc_s, which the C++ library calls to throw and catch.
// Loading it cost more than the whole rest of a cold import here (its constructor probes the
// processor), and most processes never throw. So the unwinder's entry points that the module
// calls are defined here, private to the module, each forwarding to libgcc_s's own function,
// opened on first use. It must stay libgcc_s's unwinder: glibc ends a thread (a daemon thread
// at interpreter exit) through it, across our frames, and a second copy linked in would not
// know that unwind (with libgcc linked in, the daemon-thread exit tests abort).
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>

// The unwinder's interface as its header declares it (the header itself would make these
// entry points public).
extern "C" {
struct _Unwind_Exception;
struct _Unwind_Context;
}
using _Unwind_Reason_Code = int;  // an enum
using _Unwind_Ptr = std::uintptr_t;
using _Unwind_Word = std::uintptr_t;

namespace {

void* unwinder_function(const char* name) noexcept {
    static void* const library = dlopen("libgcc_s.so.1", RTLD_NOW | RTLD_LOCAL);
    void* f = library ? dlsym(library, name) : nullptr;
    if (!f) std::abort();  // no unwinder: nothing could be thrown or caught
    return f;
}

}  // namespace

#define RT_UNWINDER(ret, name, params, args)                                               \
    extern "C" __attribute__((visibility("hidden"))) ret name params {                     \
        static auto* const real = reinterpret_cast<ret(*) params>(unwinder_function(#name)); \
        return real args;                                                                  \
    }

RT_UNWINDER(_Unwind_Reason_Code, _Unwind_RaiseException, (struct _Unwind_Exception * e), (e))
RT_UNWINDER(_Unwind_Reason_Code, _Unwind_Resume_or_Rethrow, (struct _Unwind_Exception * e), (e))
RT_UNWINDER(void, _Unwind_Resume, (struct _Unwind_Exception * e), (e))
RT_UNWINDER(void, _Unwind_DeleteException, (struct _Unwind_Exception * e), (e))
RT_UNWINDER(void*, _Unwind_GetLanguageSpecificData, (struct _Unwind_Context * c), (c))
RT_UNWINDER(_Unwind_Ptr, _Unwind_GetRegionStart, (struct _Unwind_Context * c), (c))
RT_UNWINDER(_Unwind_Ptr, _Unwind_GetDataRelBase, (struct _Unwind_Context * c), (c))
RT_UNWINDER(_Unwind_Ptr, _Unwind_GetTextRelBase, (struct _Unwind_Context * c), (c))
RT_UNWINDER(_Unwind_Ptr, _Unwind_GetIPInfo, (struct _Unwind_Context * c, int* before), (c, before))
RT_UNWINDER(void, _Unwind_SetGR, (struct _Unwind_Context * c, int index, _Unwind_Word value), (c, index, value))
RT_UNWINDER(void, _Unwind_SetIP, (struct _Unwind_Context * c, _Unwind_Ptr ip), (c, ip))
