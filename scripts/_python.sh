# Sourced by the scripts in this folder: which Python they work with, and building the modules.
#
#   PYTHON=/path/to/python   that interpreter, used as it is (packages are installed into it),
#                            unless it is externally managed (PEP 668, as Debian's own
#                            /usr/bin/python3.11 is): then .venv, made from it
#   VIRTUAL_ENV set          the active virtual environment's interpreter
#   otherwise                .venv in the project root, made on first use from the first of
#                            python3.11, python3.12, ... (each CPython minor version the package
#                            admits, oldest first), then python3, that runs and is admitted; the
#                            system Python is never changed
#
# Which CPython versions the package admits is read from one place, pyproject.toml's
# requires-python; any other interpreter stops the command with one line.
#
# scripts/wheel.sh installs into none of these: it makes its environments, in a temporary
# directory, from PYTHON or the same search (t_base_python).
#
# .venv is made all or nothing: its log, .venv.log beside it, exists from the start of making it
# until it is complete, so a .venv found beside its log was left half-made (a Ctrl-C during the
# first run) and is made anew. A Ctrl-C while it is being made ends the command only once every
# process making it has ended (python -m venv, ensurepip and the pip that ensurepip runs).
#
# Sets ROOT (the project root, also made the working directory) and, after t_use_python, PY.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
T_SCRIPT=$(basename "$0")
T_PIP=(-m pip install -q --disable-pip-version-check --root-user-action=ignore)

t_say() { printf '%s: %s\n' "$T_SCRIPT" "$*" >&2; }
t_die() { t_say "$*"; exit 1; }

# --- the CPython versions the package admits -------------------------------------------------

# pyproject.toml's requires-python, e.g. ">=3.11,<3.14".
T_REQUIRES=$(sed -n 's/^requires-python *= *"\([^"]*\)".*/\1/p' "$ROOT/pyproject.toml" 2>/dev/null | head -n 1)
[ -n "$T_REQUIRES" ] || t_die "cannot read requires-python in $ROOT/pyproject.toml"
# T_ANY_PYTHON=1 admits any CPython 3, for measuring a version the package does not admit yet
# (scripts/cpython.sh 3.14).
[ "${T_ANY_PYTHON:-}" != 1 ] || T_REQUIRES=">=3"

# t_vercmp A B: sets T_CMP to -1, 0 or 1 as the release A (e.g. 3.11.2) is below, equal to or
# above B; missing parts count as 0 (3.11 is 3.11.0).
t_vercmp() {
  local IFS=. i x y
  local -a a=($1) b=($2)
  T_CMP=0
  for ((i = 0; i < ${#a[@]} || i < ${#b[@]}; i++)); do
    x=$((10#${a[i]:-0})) y=$((10#${b[i]:-0}))
    if ((x < y)); then T_CMP=-1; return; fi
    if ((x > y)); then T_CMP=1; return; fi
  done
}

# t_admits 3.11.2: whether requires-python admits that release (the clauses <, <=, >, >=, ~=,
# == and !=, the last two also with a trailing .*).
t_admits() {
  local version=$1 clause op want c prefix
  local IFS=,
  for clause in $T_REQUIRES; do
    clause=${clause//[[:space:]]/}
    [ -n "$clause" ] || continue
    op=${clause%%[0-9]*}
    want=${clause#"$op"}
    if [[ $want == *.\* ]]; then
      prefix=${want%.\*}.
      case $op in
        ==) [[ $version.0 == "$prefix"* ]] || return 1 ;;
        !=) [[ $version.0 == "$prefix"* ]] && return 1 ;;
        *) t_die "cannot read the clause '$clause' of requires-python in pyproject.toml" ;;
      esac
      continue
    fi
    [[ $want =~ ^[0-9]+(\.[0-9]+)*$ ]] || t_die "cannot read the clause '$clause' of requires-python in pyproject.toml"
    t_vercmp "$version" "$want"
    c=$T_CMP
    case $op in
      '>=') ((c >= 0)) || return 1 ;;
      '>') ((c > 0)) || return 1 ;;
      '<=') ((c <= 0)) || return 1 ;;
      '<') ((c < 0)) || return 1 ;;
      '==' | '===') ((c == 0)) || return 1 ;;
      '!=') ((c != 0)) || return 1 ;;
      '~=') # ~=3.11 is >=3.11 and 3.*; ~=3.11.2 is >=3.11.2 and 3.11.*
        ((c >= 0)) && [[ $version.0 == "${want%.*}."* ]] || return 1 ;;
      *) t_die "cannot read the clause '$clause' of requires-python in pyproject.toml" ;;
    esac
  done
  return 0
}

# t_list or a b c: prints "a, b or c" ("a" alone, "a or b"); t_list and ...: "a, b and c".
t_list() {
  local word=$1 out=$2
  shift 2
  while [ $# -gt 0 ]; do
    if [ $# -eq 1 ]; then out+=" $word $1"; else out+=", $1"; fi
    shift
  done
  printf '%s' "$out"
}

# The admitted minor versions (T_MINORS: 3.11 3.12 ..., every 3.N with some release admitted),
# what the messages call them (T_WANTED: "CPython 3.11, 3.12 or 3.13", or requires-python itself
# where a minor version is admitted only in part), the names searched for (T_NAMES: python3.11
# python3.12 ...) and the advice (T_ADVICE, naming the oldest, as the search prefers it).
t_admitted_minors() {
  local n whole=1 open=0
  T_MINORS=() T_NAMES=()
  for ((n = 0; n < 50; n++)); do
    if t_admits "3.$n.0" || t_admits "3.$n.999"; then
      T_MINORS+=("3.$n")
      { t_admits "3.$n.0" && t_admits "3.$n.999"; } || whole=0
    fi
  done
  if [ "${#T_MINORS[@]}" -gt 0 ] && [ "${T_MINORS[-1]}" = 3.49 ]; then
    open=1  # no upper bound: the first few are searched for
    T_MINORS=("${T_MINORS[@]:0:6}")
  fi
  for n in "${T_MINORS[@]}"; do T_NAMES+=("python$n"); done
  if [ "${#T_MINORS[@]}" -eq 0 ] || [ "$whole" -eq 0 ]; then
    T_WANTED="CPython $T_REQUIRES"
  elif [ "$open" -eq 1 ]; then
    T_WANTED="CPython ${T_MINORS[0]} or later"
  else
    T_WANTED="CPython $(t_list or "${T_MINORS[@]}")"
  fi
  T_ADVICE="set PYTHON=/path/to/${T_NAMES[0]:-python3}"
}
t_admitted_minors

# Prints "3.11.2" for an interpreter that runs, nothing otherwise.
t_version_of() {
  "$1" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])' 2>/dev/null || true
}

# Stops with one line unless $1 is a CPython the package admits; $2 says where the interpreter
# came from.
t_require_admitted() {
  local py=$1 from=$2 found
  found=$("$py" -c 'import platform, sys; print(platform.python_implementation(), "%d.%d.%d" % sys.version_info[:3])' 2>/dev/null) \
    || t_die "cannot run $py ($from); this project needs $T_WANTED"
  if [[ $found != "CPython "* ]] || ! t_admits "${found#CPython }"; then
    t_die "found $found at $py ($from); this project needs $T_WANTED ($T_ADVICE)"
  fi
}

# A CPython the package admits, to make environments from: PYTHON when set, else the first of
# python3.11, python3.12, ... (T_NAMES), then python3, that runs and is admitted. Sets T_BASE.
t_base_python() {
  if [ -n "${PYTHON:-}" ]; then
    t_require_admitted "$PYTHON" "PYTHON"
    T_BASE=$PYTHON
    return
  fi
  local candidate version found=() missing=() silent=() have_python3=0
  for candidate in "${T_NAMES[@]}" python3; do
    if ! command -v "$candidate" >/dev/null 2>&1; then
      [ "$candidate" = python3 ] || missing+=("$candidate")
      continue
    fi
    [ "$candidate" = python3 ] && have_python3=1
    version=$(t_version_of "$candidate")
    if [ -z "$version" ]; then
      silent+=("$candidate")
    elif t_admits "$version" &&
         [ "$("$candidate" -c 'import platform; print(platform.python_implementation())' 2>/dev/null)" = CPython ]; then
      T_BASE=$(command -v "$candidate")
      return
    else
      found+=("Python $version as $candidate")
    fi
  done
  local what=""
  if [ "${#found[@]}" -gt 0 ]; then
    what="found $(t_list or "${found[@]}")"
    [ "${#missing[@]}" -eq 0 ] || what+=" and no $(t_list or "${missing[@]}")"
  elif [ "${#missing[@]}" -gt 0 ]; then
    what="found no $(t_list or "${missing[@]}")"
    [ "$have_python3" -eq 1 ] || what+=" and no python3"
  fi
  if [ "${#silent[@]}" -gt 0 ]; then
    # a pyenv shim of a version that is not active answers "command not found"
    [ -z "$what" ] || what+="; "
    if [ "${#silent[@]}" -eq 1 ]; then what+="${silent[0]} on PATH does not run"; else what+="$(t_list and "${silent[@]}") on PATH do not run"; fi
    what+=" (a pyenv shim of a version that is not active?)"
  fi
  local one=it
  [ "${#T_MINORS[@]}" -le 1 ] || one=one
  t_die "$what; this project needs $T_WANTED (install $one, or $T_ADVICE)"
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

# Chooses the interpreter (see the top of this file) and sets PY; where it is the user's own
# (PYTHON, or the active virtual environment) T_PY_IS says which and T_PY_LEAVE how to use .venv
# instead (both empty for .venv).
t_use_python() {
  T_PY_IS="" T_PY_LEAVE=""
  if [ -n "${PYTHON:-}" ]; then
    t_require_admitted "$PYTHON" "PYTHON"
    if ! t_externally_managed "$PYTHON"; then
      PY=$PYTHON
      T_PY_IS="PYTHON ($PYTHON)" T_PY_LEAVE="unset PYTHON"
      return
    fi
    t_say "$PYTHON is externally managed (PEP 668): nothing is installed into it; using .venv, made from it"
    t_project_venv "$PYTHON"
    return
  fi
  if [ -n "${VIRTUAL_ENV:-}" ]; then
    PY=$(t_venv_python "$VIRTUAL_ENV")
    [ -n "$PY" ] || t_die "no interpreter in the active virtual environment $VIRTUAL_ENV"
    t_require_admitted "$PY" "the active virtual environment"
    T_PY_IS="the active virtual environment $VIRTUAL_ENV" T_PY_LEAVE="deactivate it"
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
    local held
    held=$(t_version_of "$PY")
    { [ -n "$held" ] && t_admits "$held"; } \
      || t_die "$venv holds Python ${held:-that does not run}; this project needs $T_WANTED (remove $venv to make it anew)"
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
  local version
  version=$(t_version_of "$T_BASE")
  t_say "creating the virtual environment .venv from $T_BASE (Python $version)…"
  # The log first: until it is removed, .venv counts as half-made.
  if ! t_run_in_own_group "$log" "$T_BASE" -m venv "$venv"; then
    rm -rf "$venv"
    tail -n 3 "$log" >&2
    rm -f "$log"
    t_die "could not create .venv with $T_BASE -m venv (on Debian or Ubuntu: apt-get install python${version%.*}-venv)"
  fi
  rm -f "$log"
  PY=$(t_venv_python "$venv")
}

# t_run_in_own_group LOG COMMAND...: runs the command, its output into LOG, in a process group
# of its own, and waits for it. A SIGINT or SIGTERM to the script is passed on to that group, and
# the script ends, by the same signal, only once every process of the group has ended:
# python -m venv, interrupted, leaves the pip that ensurepip started writing into .venv for a
# second or two after it has itself exited.
t_run_in_own_group() {
  local log=$1 rc=0
  shift
  T_GROUP=""
  trap 't_stop_group INT' INT
  trap 't_stop_group TERM' TERM
  set -m  # job control: the job gets a process group of its own, and SIGINT is not ignored in it
  "$@" </dev/null >"$log" 2>&1 &
  T_GROUP=$!
  set +m
  wait "$T_GROUP" || rc=$?
  trap - INT TERM
  return "$rc"
}

# Whether a process of the group $1 is still running (not counting those that have exited and
# wait to be reaped).
t_group_running() {
  if [ ! -r /proc/self/stat ]; then
    kill -0 -- "-$1" 2>/dev/null
    return
  fi
  local stat line state pgrp
  for stat in /proc/[0-9]*/stat; do
    { read -r line <"$stat"; } 2>/dev/null || continue
    # pid (name) state ppid pgrp ...: the name may hold blanks and parentheses
    read -r state _ pgrp _ <<<"${line##*) }"
    if [ "$pgrp" = "$1" ] && [ "$state" != Z ] && [ "$state" != X ]; then
      return 0
    fi
  done
  return 1
}

# The trap of t_run_in_own_group: passes the signal $1 on to the group, waits until the group has
# ended (at most 30 s, then it is killed), and ends the script by that same signal.
t_stop_group() {
  local sig=$1 i
  trap - INT TERM
  if [ -n "${T_GROUP:-}" ]; then
    kill -s "$sig" -- "-$T_GROUP" 2>/dev/null || true
    t_say "stopped: waiting for the processes making .venv to end (it is made anew on the next run)…"
    for ((i = 0; i < 600; i++)); do
      t_group_running "$T_GROUP" || break
      sleep 0.05
    done
    if t_group_running "$T_GROUP"; then
      kill -s KILL -- "-$T_GROUP" 2>/dev/null || true
      for ((i = 0; i < 100; i++)); do
        t_group_running "$T_GROUP" || break
        sleep 0.05
      done
    fi
  fi
  kill -s "$sig" "$$"
}

# t_pip_unless_importable "mod_a, mod_b" pkg...: installs the packages unless those imports work.
t_pip_unless_importable() {
  local imports=$1; shift
  if ! "$PY" -c "import $imports" >/dev/null 2>&1; then
    t_say "installing $* …"
    "$PY" "${T_PIP[@]}" "$@"
  fi
}

# t_build_tools TOOL...: makes sure PY has the build tools named (scikit-build-core, cmake,
# ninja) at the versions the build needs, read where the build states them: scikit-build-core in
# pyproject.toml's build-system, cmake in CMakeLists.txt's cmake_minimum_required. The versions
# come from the installed distributions' metadata, not from an import: an old scikit-build-core
# imports fine and then fails inside pip. Missing tools are installed; older ones are upgraded
# in .venv, while in the user's own interpreter (PYTHON, or the active virtual environment) the
# command stops with one line that says what to do.
t_build_tools() {
  local report kind line missing=() old=() wanted=()
  report=$("$PY" -P - "$ROOT" "$@" <<'EOF'
import importlib.metadata, re, sys, tomllib
root, tools = sys.argv[1], sys.argv[2:]
with open(f"{root}/pyproject.toml", "rb") as f:
    requires = {re.match(r"[A-Za-z0-9._-]+", r).group().lower(): r for r in tomllib.load(f)["build-system"]["requires"]}
with open(f"{root}/CMakeLists.txt", encoding="utf-8") as f:
    requires["cmake"] = "cmake>=" + re.search(r"cmake_minimum_required\(VERSION ([0-9.]+)", f.read()).group(1)
def release(text):
    return tuple(int(part) for part in re.match(r"[0-9]+(?:\.[0-9]+)*", text).group().split("."))
for tool in tools:
    wanted = requires.get(tool, tool)
    floor = re.search(r">=\s*([0-9][0-9.]*)", wanted)
    try:
        have = importlib.metadata.version(tool)
    except importlib.metadata.PackageNotFoundError:
        print("missing", wanted)
        continue
    if floor and release(have) < release(floor.group(1)):
        print("old", wanted, tool, have)
EOF
) || t_die "cannot read the build tools' versions with $PY"
  while read -r kind line; do
    case $kind in
      missing) missing+=("$line"); wanted+=("$line") ;;
      old) old+=("${line#* } (the build needs ${line%% *})"); wanted+=("${line%% *}") ;;
    esac
  done <<<"$report"
  [ "${#wanted[@]}" -gt 0 ] || return 0
  if [ "${#old[@]}" -gt 0 ] && [ -n "$T_PY_IS" ]; then
    local quoted
    quoted=$(printf "'%s' " "${wanted[@]}")
    t_die "$T_PY_IS has $(t_list and "${old[@]}"): upgrade with $PY -m pip install ${quoted% } (or $T_PY_LEAVE, to build in .venv)"
  fi
  local doing=()
  [ "${#old[@]}" -eq 0 ] || doing+=("upgrading $(t_list and "${old[@]}")")
  [ "${#missing[@]}" -eq 0 ] || doing+=("installing ${missing[*]}")
  t_say "$(t_list and "${doing[@]}") …"
  "$PY" "${T_PIP[@]}" "${wanted[@]}"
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
  t_build_tools scikit-build-core cmake ninja
  # T_TEST_MODULE=OFF said outright: a CMake cache keeps an option's last value.
  "$PY" "${T_PIP[@]}" --no-build-isolation --config-settings=cmake.define.T_TEST_MODULE=OFF .
  t_say "installed t_srvprobe, t_pathkit and t_trace into $("$PY" -c 'import sys; print(sys.prefix)')"
}
