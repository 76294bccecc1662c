#!/usr/bin/env bash
# Reference-leak check on Debian's debug interpreter (python3.11-dbg, which has
# sys.gettotalrefcount): builds the modules against it and runs tools/leakcheck.py.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v python3.11-dbg >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq python3.11-dbg libpython3.11-dbg python3-pip >/dev/null
fi
python3 -m pip install -q --root-user-action=ignore --disable-pip-version-check "cmake>=3.18" ninja
site=build/dbg-site
if [ ! -d "$site/requests" ]; then
  python3 -m pip install -q --root-user-action=ignore --disable-pip-version-check \
    --no-warn-conflicts --target "$site" --python-version 3.11 --only-binary=:all: requests python-a2s
fi
# Debian's debug headers reach the release pyconfig.h through their links: say Py_DEBUG
# ourselves, or the module's reference counting would not be counted in the totals.
cmake -S . -B build/dbg -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-DPy_DEBUG \
  -DPython_EXECUTABLE=/usr/bin/python3.11-dbg >/dev/null
cmake --build build/dbg
PYTHONPATH="build/dbg:$site" python3.11-dbg tools/leakcheck.py
