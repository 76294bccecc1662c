#!/usr/bin/env bash
# CPython built here from Debian's source package, for what no interpreter at hand gives: a
# version the package does not admit yet (3.14) and a debug interpreter (Py_DEBUG, with
# sys.gettotalrefcount) of a version Debian has no -dbg package of here (3.13).
#
#   bash scripts/cpython.sh 3.14 [PYTEST ARGS...]   builds CPython 3.14 (once; kept under build/),
#                                                    then builds and tests the modules there:
#                                                    PYTHON=<it> bash scripts/test.sh ARGS
#   bash scripts/cpython.sh --debug 3.13 [...]       the same with a debug interpreter
#   bash scripts/cpython.sh [--debug] X.Y --print    only builds it (once); prints its path
#                                                    (scripts/leakcheck.sh --version 3.13 uses it)
#
# The source is CPython's release tarball as the Debian source package carries it (its upstream
# tarball, pinned by version and sha256; Debian's own patches are not applied), fetched with
# apt-get source (scripts/_debsrc.sh; a deb-src entry for the suite is added when missing). The
# build is upstream's own: configure (--with-pydebug for --debug; no profile-guided
# optimisation), make -j JOBS (all processors unless JOBS is set), make install into
# build/cpython/<version>[-debug]/, pip from ensurepip. The build's log and time are kept beside
# it (build/cpython/obj-<version>[-debug]/build.log); the time is printed after a build.
# Build dependencies Debian packages (libssl-dev, zlib1g-dev, ...) are installed with apt when
# missing; this needs root, as apt-get source does.
#
# An interpreter of a version pyproject.toml does not admit is still tested: T_ANY_PYTHON=1
# lets scripts/_python.sh take it and pip is told to ignore requires-python for this run only.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
source scripts/_debsrc.sh

say() { printf 'cpython.sh: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# The source packages, pinned: PACKAGE UPSTREAM SUITE SHA256 of the upstream tarball. 3.14's
# checksum is the one Debian's signed Sources index gives for that file.
pins() {
  case $1 in
    3.13) echo python3.13 3.13.5 trixie 93e583f243454e6e9e4588ca2c2662206ad961659863277afcdb96801647d640 ;;
    3.14) echo python3.14 3.14.10 sid de414a57119abef52784d8993e341d53aed635fc2b05c2607d9f98a2c5b72032 ;;
    *) return 1 ;;
  esac
}

debug=
if [ "${1:-}" = "--debug" ]; then
  debug=1
  shift
fi
[ $# -ge 1 ] || die "usage: bash scripts/cpython.sh [--debug] 3.13|3.14 [--print | PYTEST ARGS...]"
version=$1
shift
read -r package upstream suite sha < <(pins "$version") || die "no Debian source package pinned for CPython $version (3.13, 3.14)"
print_only=
if [ "${1:-}" = "--print" ]; then
  print_only=1
  shift
fi

WORK=$ROOT/build/cpython
name=$upstream${debug:+-debug}
PREFIX=$WORK/$name
OBJ=$WORK/obj-$name
PY=$PREFIX/bin/python$version

# Whether $PY is the interpreter this asks for, complete (its stamp is written last).
ready() {
  [ -x "$PY" ] && [ "$(cat "$PREFIX/.built" 2>/dev/null)" = "$name" ] &&
    "$PY" -c "import sys; v = '%d.%d.%d' % sys.version_info[:3]; sys.exit(v != '$upstream' or hasattr(sys, 'gettotalrefcount') != bool('$debug'))"
}

if ! ready; then
  say "building CPython $upstream${debug:+ (debug: Py_DEBUG)} from Debian's $package source package ($suite) into $PREFIX"
  [ "$(id -u)" -eq 0 ] || die "fetching the source and the build dependencies needs root (apt-get)"
  # What configure looks for to build the standard library's extension modules.
  deps=(gcc make pkg-config xz-utils libssl-dev zlib1g-dev libbz2-dev liblzma-dev libsqlite3-dev libffi-dev uuid-dev
        libgdbm-dev libreadline-dev libncurses-dev libzstd-dev libexpat1-dev)
  missing=()
  for d in "${deps[@]}"; do
    dpkg-query -W -f='${Status}' "$d" 2>/dev/null | grep -q 'install ok installed' || missing+=("$d")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "apt-get install ${missing[*]}"
    _t_apt_update
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
  orig=$(t_debian_orig "$package" "$upstream" "$suite" "$sha" "$WORK/debian-src") ||
    die "no pinned $package $upstream source tarball (above)"
  SRC=$WORK/src/Python-$upstream
  if ! [ -x "$SRC/configure" ]; then
    rm -rf "$SRC"
    mkdir -p "$WORK/src"
    tar -xf "$orig" -C "$WORK/src"
    [ -x "$SRC/configure" ] || die "no Python-$upstream/configure in $(basename "$orig")"
  fi
  jobs=${JOBS:-$(nproc)}
  rm -rf "$OBJ" "$PREFIX"
  mkdir -p "$OBJ"
  start=$SECONDS
  say "configure, make -j$jobs, make install (log: $OBJ/build.log)"
  if ! (cd "$OBJ" &&
        "$SRC/configure" --prefix="$PREFIX" --with-ensurepip=install ${debug:+--with-pydebug} &&
        make -j"$jobs" &&
        make -j"$jobs" install) >"$OBJ/build.log" 2>&1; then
    tail -n 30 "$OBJ/build.log" >&2
    die "the build of CPython $upstream failed (above; $OBJ/build.log)"
  fi
  seconds=$((SECONDS - start))
  # What the build says of the standard library's extension modules (built, missing, failed).
  grep -E '^Checked [0-9]+ modules' "$OBJ/build.log" | tail -n 1 >&2 || true
  echo "$name" >"$PREFIX/.built"
  ready || die "$PY is not CPython $upstream${debug:+ with sys.gettotalrefcount}"
  echo "CPython $upstream${debug:+ (debug)}: built in $seconds s with make -j$jobs ($(nproc) processors here)" |
    tee "$OBJ/build-time.txt" >&2
fi
"$PY" -c 'import ssl, zlib, sqlite3, ctypes' || die "$PY lacks ssl, zlib, sqlite3 or ctypes"

if [ -n "$print_only" ]; then
  echo "$PY"
  exit 0
fi
say "$("$PY" -VV | head -n1) at $PY: building and testing the modules there (scripts/test.sh)"
if ! T_ANY_PYTHON=0 bash -c 'source scripts/_python.sh; t_admits "$1"' _ "$upstream"; then
  say "pyproject.toml does not admit $version: requires-python is ignored for this run"
  export T_ANY_PYTHON=1 PIP_IGNORE_REQUIRES_PYTHON=1
fi
PYTHON=$PY exec bash scripts/test.sh "$@"
