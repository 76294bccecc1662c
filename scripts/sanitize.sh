#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build.
# The interpreter itself is not instrumented: the sanitizer runtime is preloaded, and leak
# detection is off (the interpreter keeps memory for the process lifetime by design).
# Extra arguments go to pytest. The build directory goes on PYTHONPATH as an absolute path, so
# that a child process a test starts imports the same instrumented build (a test checks it).
# The interpreter is chosen as scripts/_python.sh says (.venv unless a virtual environment is
# active or PYTHON is set); the build tools and test packages are installed into it. Each
# interpreter version has a build directory of its own, build/asan-3.11, build/asan-3.13, ...
set -euo pipefail
source "$(dirname "$0")/_python.sh"
t_use_python
t_build_tools cmake ninja
t_pip_unless_importable "pytest, trustme, requests, a2s" pytest trustme requests python-a2s
PATH="$("$PY" -c 'import ninja; print(ninja.BIN_DIR)'):$PATH"
build="$ROOT/build/asan-$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
"$PY" -m cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DT_SANITIZE=ON -DT_TEST_MODULE=ON \
  -DPython_EXECUTABLE="$PY" >/dev/null
"$PY" -m cmake --build "$build"
asan=$(c++ -print-file-name=libasan.so)
ubsan=$(c++ -print-file-name=libubsan.so)
LD_PRELOAD="$asan:$ubsan" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONPATH="$build" PYTHONMALLOC=malloc T_BUILD_UNDER_TEST="$build" T_COUNTED_MODULES="$build" \
  "$PY" -m pytest -q -p no:cacheprovider "$@"
