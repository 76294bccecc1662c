// The modules' own std::__throw_bad_array_new_length, for builds against the shared C++ library.
//
// The allocator of GCC 11 and later calls std::__throw_bad_array_new_length() for a count whose
// size in bytes does not fit in a size_t. The shared C++ library exports that function only
// since GCC 11 (symbol version GLIBCXX_3.4.29), so that one call made each module need the C++
// library of a 2021 system, and a wheel tagged for glibc 2.34 (manylinux_2_34). CMakeLists.txt
// links every module with --wrap=_ZSt28__throw_bad_array_new_lengthv, which sends the module's
// own calls of it here instead: the same throw, of std::bad_array_new_length, a type the C++
// library has exported since GCC 4.9 (CXXABI_1.3.8). Nothing of the C++ library is defined or
// replaced, and the function is private to the module.
#include <new>

extern "C" [[noreturn]] __attribute__((visibility("hidden"))) void __wrap__ZSt28__throw_bad_array_new_lengthv() {
    throw std::bad_array_new_length();
}
