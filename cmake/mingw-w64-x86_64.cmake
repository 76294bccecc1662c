# Toolchain for the win_amd64 cross-build with Debian's MinGW-w64 (posix thread model):
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DT_PYTHON_INCLUDE_DIR=<CPython Include/ with PC/pyconfig.h> -DT_PYTHON_IMPLIB=<libpython3XY.a>
# scripts/windows-build.sh makes both and runs this; see T_WINDOWS_CROSS in CMakeLists.txt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(T_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${T_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${T_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${T_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${T_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(T_WINDOWS_CROSS ON CACHE BOOL "Cross-build the modules for win_amd64 with MinGW-w64" FORCE)
