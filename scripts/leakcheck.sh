#!/usr/bin/env bash
# Reference-leak check on Debian's debug interpreter (python3.11-dbg, which has
# sys.gettotalrefcount): builds the modules against it and runs tools/leakcheck.py.
# The build tools come from the interpreter chosen as scripts/_python.sh says (.venv unless a
# virtual environment is active or PYTHON is set); the debug interpreter's packages go into
# build/dbg-site.
set -euo pipefail
source "$(dirname "$0")/_python.sh"
t_use_python
if ! command -v python3.11-dbg >/dev/null; then
  t_say "installing Debian's debug interpreter python3.11-dbg…"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg libpython3.11-dbg >/dev/null
fi
t_build_tools cmake ninja
PATH="$("$PY" -c 'import ninja; print(ninja.BIN_DIR)'):$PATH"
cmake() { "$PY" -m cmake "$@"; }
site=build/dbg-site
if [ ! -d "$site/requests" ]; then
  "$PY" "${T_PIP[@]}" --no-warn-conflicts --target "$site" --python-version 3.11 --only-binary=:all: requests python-a2s
fi
# Debian's debug headers reach the release pyconfig.h through their links: say Py_DEBUG
# ourselves, or the module's reference counting would not be counted in the totals.
cmake -S . -B build/dbg -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-DPy_DEBUG \
  -DPython_EXECUTABLE=/usr/bin/python3.11-dbg >/dev/null
cmake --build build/dbg
PYTHONPATH="build/dbg:$site" python3.11-dbg tools/leakcheck.py
