#!/usr/bin/env bash
# Reference-leak check on a debug interpreter (one with sys.gettotalrefcount): builds the modules
# against it and runs tools/leakcheck.py.
#
#   bash scripts/leakcheck.sh                  Debian's python3.11-dbg (installed with apt when missing)
#   bash scripts/leakcheck.sh --version 3.13   CPython 3.13 built with Py_DEBUG from Debian's source
#                                              package (scripts/cpython.sh --debug 3.13; built once,
#                                              kept under build/cpython/)
#
# The build tools come from the interpreter chosen as scripts/_python.sh says (.venv unless a
# virtual environment is active or PYTHON is set); the debug interpreter's packages go into
# build/dbg-site (build/dbg-site-3.13), the modules' build into build/dbg (build/dbg-3.13).
set -euo pipefail
version=3.11
if [ "${1:-}" = "--version" ]; then
  version=${2:?--version needs 3.11 or 3.13}
  shift 2
fi
source "$(dirname "$0")/_python.sh"
t_use_python
case $version in
  3.11)
    DBG=/usr/bin/python3.11-dbg
    if ! [ -x "$DBG" ]; then
      t_say "installing Debian's debug interpreter python3.11-dbg…"
      apt-get update -qq
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg libpython3.11-dbg >/dev/null
    fi
    # Debian's debug headers reach the release pyconfig.h through their links: say Py_DEBUG
    # ourselves, or the module's reference counting would not be counted in the totals.
    flags=-DPy_DEBUG
    build=build/dbg site=build/dbg-site
    ;;
  3.13)
    DBG=$(bash scripts/cpython.sh --debug "$version" --print)
    flags=  # its own pyconfig.h says Py_DEBUG
    build=build/dbg-$version site=build/dbg-site-$version
    ;;
  *) t_die "no debug interpreter for $version here (3.11: Debian's python3.11-dbg; 3.13: scripts/cpython.sh --debug)" ;;
esac
t_build_tools cmake ninja
PATH="$("$PY" -c 'import ninja; print(ninja.BIN_DIR)'):$PATH"
cmake() { "$PY" -m cmake "$@"; }
if [ ! -d "$site/requests" ]; then
  "$PY" "${T_PIP[@]}" --no-warn-conflicts --target "$site" --python-version "$version" --only-binary=:all: requests python-a2s
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="$flags" \
  -DPython_EXECUTABLE="$DBG" >/dev/null
cmake --build "$build"
PYTHONPATH="$build:$site" "$DBG" tools/leakcheck.py
