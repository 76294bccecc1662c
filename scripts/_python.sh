# Sourced by the scripts in this folder: which Python they work with, and building the modules.
#
#   PYTHON=/path/to/python   that interpreter (CPython 3.11, 3.12 or 3.13), used as it is
#                            (packages are installed into it),
#                            unless it is externally managed (PEP 668, as Debian's own
#                            /usr/bin/python3.11 is): then .venv, made from it
#   VIRTUAL_ENV set          the active virtual environment's interpreter
#   otherwise                .venv in the project root, made on first use from python3.11
#                            (or python3 when that is 3.11, 3.12 or 3.13); the system Python is
#                            never changed
#
# scripts/wheel.sh installs into none of these: it makes its environments, in a temporary
# directory, from PYTHON or the same python3.11 (t_base_python).
#
# .venv is made all or nothing: its log, .venv.log beside it, exists from the start of making it
# until it is complete, so a .venv found beside its log was left half-made (a Ctrl-C during the
# first run) and is made anew.
#
# Sets ROOT (the project root, also made the working directory) and, after t_use_python, PY.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
T_SCRIPT=$(basename "$0")
T_PIP=(-m pip install -q --disable-pip-version-check --root-user-action=ignore)

t_say() { printf '%s: %s\n' "$T_SCRIPT" "$*" >&2; }
t_die() { t_say "$*"; exit 1; }

# The CPython versions the package admits (pyproject.toml's requires-python). T_ANY_PYTHON=1 lets
# any CPython 3 through, for measuring one the package does not admit yet (scripts/cpython.sh).
T_VERSIONS="3.11 3.12 3.13"
T_NEEDS="CPython 3.11, 3.12 or 3.13"

# Prints "3.11.2" for an interpreter that runs, nothing otherwise.
t_version_of() {
  "$1" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>/dev/null || true
}

# Whether the version $1 (3.12.1) is one the package admits.
t_supported_version() {
  [ -n "$1" ] || return 1
  [ "${T_ANY_PYTHON:-}" = 1 ] && [[ $1 == 3.* ]] && return 0
  [[ " $T_VERSIONS " == *" ${1%.*} "* ]]
}

# Stops with one line unless $1 is a CPython the package admits; $2 says where it came from.
t_require_supported() {
  local py=$1 from=$2 found
  found=$("$py" -c 'import platform, sys; print(platform.python_implementation(), "%d.%d.%d" % sys.version_info[:3])' 2>/dev/null) \
    || t_die "cannot run $py ($from); this project needs $T_NEEDS"
  if [[ $found != "CPython "* ]] || ! t_supported_version "${found#CPython }"; then
    t_die "found $found at $py ($from); this project needs $T_NEEDS (set PYTHON=/path/to/python3.11)"
  fi
}

# A CPython to make environments from: PYTHON when set, else python3.11, else python3 if the
# package admits its version. Sets T_BASE.
t_base_python() {
  if [ -n "${PYTHON:-}" ]; then
    t_require_supported "$PYTHON" "PYTHON"
    T_BASE=$PYTHON
    return
  fi
  local candidate
  for candidate in python3.11 python3; do
    if command -v "$candidate" >/dev/null 2>&1 && t_supported_version "$(t_version_of "$candidate")"; then
      T_BASE=$(command -v "$candidate")
      return
    fi
  done
  if command -v python3 >/dev/null 2>&1; then
    t_die "found Python $(t_version_of python3) as python3 and no python3.11; this project needs $T_NEEDS (install one, or set PYTHON=/path/to/python3.11)"
  fi
  t_die "found no python3.11 and no python3; this project needs $T_NEEDS (install one, or set PYTHON=/path/to/python3.11)"
}

t_venv_python() {
  if [ -x "$1/bin/python" ]; then echo "$1/bin/python"; elif [ -x "$1/Scripts/python.exe" ]; then echo "$1/Scripts/python.exe"; fi
}

# Whether the interpreter $1 is externally managed (PEP 668): an EXTERNALLY-MANAGED file in its
# standard-library folder, outside a virtual environment.
t_externally_managed() {
  "$1" -c 'import os, sys, sysconfig
sys.exit(sys.prefix != sys.base_prefix or not os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))' 2>/dev/null
}

# Chooses the interpreter (see the top of this file) and sets PY.
t_use_python() {
  if [ -n "${PYTHON:-}" ]; then
    t_require_supported "$PYTHON" "PYTHON"
    if ! t_externally_managed "$PYTHON"; then
      PY=$PYTHON
      return
    fi
    t_say "$PYTHON is externally managed (PEP 668): nothing is installed into it; using .venv, made from it"
    t_project_venv "$PYTHON"
    return
  fi
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    PY=$(t_venv_python "$VIRTUAL_ENV")
    [ -n "$PY" ] || t_die "no interpreter in the active virtual environment $VIRTUAL_ENV"
    t_require_supported "$PY" "the active virtual environment"
    return
  fi
  t_project_venv ""
}

# The interpreter a virtual environment was made from, resolved (its pyvenv.cfg's executable).
t_venv_base() {
  sed -n 's/^executable *= *//p' "$1/pyvenv.cfg" 2>/dev/null | head -n 1
}

# Sets PY to .venv's interpreter, making .venv first when it is missing or half-made: from $1
# when given (and then a .venv made from another interpreter stops the command), else from
# t_base_python's choice.
t_project_venv() {
  local venv="$ROOT/.venv" log="$ROOT/.venv.log" from=$1
  if [ -e "$log" ] && { [ -e "$venv" ] || [ -L "$venv" ]; }; then
    t_say ".venv was left half-made (an interrupted first run): making it anew…"
    rm -rf "$venv"
  fi
  PY=$(t_venv_python "$venv")
  if [ -n "$PY" ]; then
    t_supported_version "$(t_version_of "$PY")" \
      || t_die "$venv holds Python $(t_version_of "$PY"); this project needs $T_NEEDS (remove $venv to make it anew)"
    if [ -n "$from" ]; then
      local made_from wanted
      made_from=$(t_venv_base "$venv")
      wanted=$(realpath "$(command -v "$from")")
      [ "$made_from" = "$wanted" ] \
        || t_die ".venv was made from ${made_from:-another interpreter}, not from $from (remove $venv to make it anew from $from)"
    fi
    return
  fi
  if [ -n "$from" ]; then T_BASE=$from; else t_base_python; fi
  t_say "creating the virtual environment .venv from $T_BASE (Python $(t_version_of "$T_BASE"))…"
  # The log first: until it is removed, .venv counts as half-made.
  if ! "$T_BASE" -m venv "$venv" >"$log" 2>&1; then
    rm -rf "$venv"
    tail -n 3 "$log" >&2
    rm -f "$log"
    t_die "could not create .venv with $T_BASE -m venv (on Debian or Ubuntu: apt-get install python3.11-venv)"
  fi
  rm -f "$log"
  PY=$(t_venv_python "$venv")
}

# t_pip_unless_importable "mod_a, mod_b" pkg...: installs the packages unless those imports work.
t_pip_unless_importable() {
  local imports=$1; shift
  if ! "$PY" -c "import $imports" >/dev/null 2>&1; then
    t_say "installing $* …"
    "$PY" "${T_PIP[@]}" "$@"
  fi
}

# Why the installed modules are missing or older than their sources (one line), or nothing when
# they are current. The test-only module found installed counts as out of date: a reinstall
# removes it.
t_modules_stale() {
  "$PY" -P - "$ROOT" <<'EOF'
import importlib.util, os, sys
root = sys.argv[1]
sources = [os.path.join(root, f) for f in ("CMakeLists.txt", "pyproject.toml")]
for folder in ("runtime", "server_query", "path_env", "caller_print", "stubs"):
    for path, _, files in os.walk(os.path.join(root, folder)):
        sources += [os.path.join(path, f) for f in files]
newest = max(os.path.getmtime(p) for p in sources if os.path.exists(p))
def stale(why):
    print(why)
    sys.exit(1)
for name in ("t_srvprobe", "t_pathkit", "t_trace"):
    spec = importlib.util.find_spec(name)
    if spec is None or not spec.origin:
        stale("building the modules (the first build takes up to a minute)…")
    if os.path.getmtime(spec.origin) < newest:
        stale("the sources are newer than the installed modules: rebuilding…")
if importlib.util.find_spec("_t_rtcheck") is not None:
    stale("the test-only module _t_rtcheck is installed: reinstalling without it…")
EOF
}

# Builds and installs t_srvprobe, t_pathkit and t_trace (with their stubs and runtime
# dependencies) into PY when they are missing or older than their sources; never the test-only
# module.
t_install_modules() {
  local why
  why=$(t_modules_stale) && return 0
  t_say "$why"
  "$PY" -c 'import os, sys, sysconfig; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    || t_die "the headers of $PY are missing (on Debian or Ubuntu: apt-get install python$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')-dev)"
  command -v c++ >/dev/null 2>&1 || command -v g++ >/dev/null 2>&1 || command -v clang++ >/dev/null 2>&1 \
    || t_die "no C++ compiler found (on Debian or Ubuntu: apt-get install g++)"
  t_pip_unless_importable "scikit_build_core, cmake, ninja" "scikit-build-core>=0.10" "cmake>=3.18" ninja
  # T_TEST_MODULE=OFF said outright: a CMake cache keeps an option's last value.
  "$PY" "${T_PIP[@]}" --no-build-isolation --config-settings=cmake.define.T_TEST_MODULE=OFF .
  t_say "installed t_srvprobe, t_pathkit and t_trace into $("$PY" -c 'import sys; print(sys.prefix)')"
}
