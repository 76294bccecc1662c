#!/usr/bin/env bash
# The main job on a local demo fleet: game servers and a web-service stand-in on 127.0.0.1,
# queried over both backends. Builds and installs the modules first when they are not importable.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
if ! "$PY" -c "import t_srvprobe, trustme" >/dev/null 2>&1; then
  "$PY" -m pip install -q --root-user-action=ignore --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja trustme
  "$PY" -m pip install -q --root-user-action=ignore --disable-pip-version-check --no-build-isolation -C cmake.define.T_TEST_MODULE=OFF .
fi
exec "$PY" examples/demo.py "$@"
