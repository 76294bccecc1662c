#!/usr/bin/env bash
# Build and install the modules (with the test-only runtime module), then run the test suite.
# Works on a fresh machine: installs the build tools and test packages it needs.
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
"$PY" -m pip install -q --root-user-action=ignore --disable-pip-version-check "scikit-build-core>=0.10" "cmake>=3.18" ninja
"$PY" -m pip install -q --root-user-action=ignore --disable-pip-version-check --no-build-isolation -C cmake.define.T_TEST_MODULE=ON ".[test]"
exec "$PY" -m pytest "$@"
