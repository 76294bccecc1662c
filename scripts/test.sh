#!/usr/bin/env bash
# Build and install the modules, build the test-only runtime module beside the tests, then run
# the test suite. Works on a fresh machine with a CPython the package admits (pyproject.toml's
# requires-python) and a C++ compiler: the interpreter is chosen as scripts/_python.sh says
# (.venv in the project root unless a virtual environment is active or PYTHON is set), and the
# build tools and test packages are installed into it.
#
# The test-only module _t_rtcheck is never installed: it is built into build/test-module and put
# on the tests' path only, so the user's own programs cannot import it.
# Extra arguments go to pytest.
set -euo pipefail
source "$(dirname "$0")/_python.sh"
t_use_python
t_install_modules

# The test packages: the [test] extra of pyproject.toml, installed when one is missing.
missing=$("$PY" - <<'PYEOF'
import importlib.metadata, re, tomllib
with open("pyproject.toml", "rb") as f:
    wanted = tomllib.load(f)["project"]["optional-dependencies"]["test"]
for req in wanted:
    try:
        importlib.metadata.version(re.match(r"[A-Za-z0-9._-]+", req).group())
    except importlib.metadata.PackageNotFoundError:
        print(req)
PYEOF
)
if [ -n "$missing" ]; then
  mapfile -t reqs <<<"$missing"
  t_say "installing the test packages: ${reqs[*]} …"
  "$PY" "${T_PIP[@]}" "${reqs[@]}"
fi

# _t_rtcheck: the same sources with T_TEST_MODULE=ON, in a build directory of its own (made anew
# when the interpreter changes); beside it, in build/test-module/counted (never on the tests'
# path), the three modules of that build, which count the fast paths they take.
tdir="$ROOT/build/test-module"
if [ "$(cat "$tdir/.python" 2>/dev/null)" != "$PY" ]; then
  rm -rf "$tdir"
  mkdir -p "$tdir"
  t_say "building the test-only module _t_rtcheck into build/test-module (not installed)…"
fi
ninja_dir=$("$PY" -c 'import ninja; print(ninja.BIN_DIR)')
if ! { PATH="$ninja_dir:$PATH" "$PY" -m cmake -S . -B "$tdir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
         -DT_TEST_MODULE=ON -DT_MODULE_OUTPUT_DIR=counted -DPython_EXECUTABLE="$PY" &&
       PATH="$ninja_dir:$PATH" "$PY" -m cmake --build "$tdir" --target _t_rtcheck t_srvprobe t_pathkit t_trace; } \
     >"$tdir/build.log" 2>&1; then
  cat "$tdir/build.log" >&2
  t_die "building _t_rtcheck failed"
fi
echo "$PY" >"$tdir/.python"

T_COUNTED_MODULES="$tdir/counted" PYTHONPATH="$tdir${PYTHONPATH:+:$PYTHONPATH}" exec "$PY" -m pytest "$@"
