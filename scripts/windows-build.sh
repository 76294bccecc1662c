#!/usr/bin/env bash
# Cross-build for 64-bit Windows (win_amd64), on Debian, with MinGW-w64.
#
#   bash scripts/windows-build.sh
#
# What it does, each step skipped when its result is already there (the script is idempotent):
#   1. installs Debian's MinGW-w64 C++ cross compiler (posix thread model) when missing;
#   2. takes CPython's own Windows headers (Include/ and PC/pyconfig.h) from the pinned Debian
#      source package of python3.11 and caches them under build/win-cross/;
#   3. generates an import library for python311.dll from the headers' own PyAPI_FUNC and
#      PyAPI_DATA declarations, so that linking against anything the DLL does not export fails;
#   4. configures and builds the project's CMakeLists.txt with cmake/mingw-w64-x86_64.cmake:
#      t_srvprobe, t_pathkit and t_trace as <name>.cp311-win_amd64.pyd, linked with
#      --no-undefined, warnings treated as errors;
#   5. checks every .pyd: its export table is exactly PyInit_<name>, it needs python311.dll
#      and Windows system DLLs only, and takes from python311.dll only what the headers declare;
#      checks the import library (a call of something else fails to link) and that the headers
#      describe a 64-bit Windows release build whose sizes agree with the compiler's;
#   6. packs a win_amd64 wheel from them, with the stub packages, into build/win-cross/dist/,
#      and has pip confirm that it takes the wheel for CPython 3.11 on win_amd64.
#
# Cold (tools and headers to fetch) it takes about 25 s here; warm, about 2 s plus what changed.
#
# The modules are cross-built and link-checked here; nothing of them is run here.
# Needs root for apt-get (as CI has); nothing is downloaded except through apt and pip.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

# CPython sources the headers come from: the upstream tarball of Debian 12's python3.11 source
# package, pinned by version and checksum. Debian's security updates replace the package's
# revision (3.11.2-6+deb12uN) in the archive but not its upstream tarball, so any revision of
# 3.11.2 gives the same headers; the newest one the archive has is taken.
PY_UPSTREAM=3.11.2
PY_ORIG_SHA256=2411c74bda5bbcfcddaf4531f66d1adc73f247f529aee981b029513aefdbf849
TRIPLE=x86_64-w64-mingw32
WORK=$ROOT/build/win-cross
HEADERS=$WORK/cpython-$PY_UPSTREAM
BUILD_DIR=$WORK/cmake
OUT=$WORK/out
DIST=$WORK/dist
MODULES=(t_srvprobe t_pathkit t_trace)
export DEBIAN_FRONTEND=noninteractive

step() { printf '\n== %s\n' "$*"; }
die() { echo "windows-build: $*" >&2; exit 1; }
START=$SECONDS
mkdir -p "$WORK"
[ "$(id -u)" -eq 0 ] || command -v $TRIPLE-g++-posix >/dev/null ||
  die "the MinGW-w64 cross compiler is missing, and installing it with apt-get needs root"

# --- 1. tools ---------------------------------------------------------------------------------
APT_UPDATED=
apt_update() {
  [ -n "$APT_UPDATED" ] || apt-get update -qq
  APT_UPDATED=1
}
need_pkgs=()
command -v $TRIPLE-g++-posix >/dev/null || need_pkgs+=(g++-mingw-w64-x86-64-posix)
command -v $TRIPLE-dlltool >/dev/null || need_pkgs+=(binutils-mingw-w64-x86-64)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  step "apt-get install ${need_pkgs[*]}"
  apt_update
  apt-get install -y -qq --no-install-recommends "${need_pkgs[@]}" >/dev/null
fi

# cmake and ninja for the cross-build, in a virtual environment of their own under build/
TOOLS=$WORK/tools
if ! [ -x "$TOOLS/bin/cmake" ] || ! [ -x "$TOOLS/bin/ninja" ]; then
  step "cmake and ninja (virtual environment $TOOLS)"
  python3 -m venv "$TOOLS"
  "$TOOLS/bin/python" -m pip install -q --disable-pip-version-check "cmake>=3.18" ninja
fi
export PATH="$TOOLS/bin:$PATH"

# --- 2. CPython's Windows headers ---------------------------------------------------------------
if ! [ -f "$HEADERS/include/Python.h" ] || ! [ -f "$HEADERS/include/pyconfig.h" ]; then
  step "CPython $PY_UPSTREAM headers from Debian's python3.11 source package"
  # A deb-src entry for the suites the machine already uses, when it has none.
  if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
      sed -E 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
        >/etc/apt/sources.list.d/t-native-deb-src.sources
    else
      grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
        >/etc/apt/sources.list.d/t-native-deb-src.list
    fi
    APT_UPDATED=
  fi
  apt_update
  SRC=$(mktemp -d "$WORK/src.XXXXXX")
  chmod 755 "$SRC"  # apt's download user writes there
  versions=$(apt-cache showsrc python3.11 | awk '/^Version: /{print $2}' | grep -F "$PY_UPSTREAM-" | sort -Vr -u) || true
  [ -n "$versions" ] || die "no python3.11 $PY_UPSTREAM source package (is there a deb-src entry for Debian 12?)"
  # Newest first; a mirror may list a revision whose files it does not carry.
  fetched=
  for v in $versions; do
    if (cd "$SRC" && apt-get source -qq --download-only "python3.11=$v" 2>"$SRC/apt.log"); then
      echo "python3.11 source package $v"
      fetched=1
      break
    fi
  done
  [ -n "$fetched" ] || { cat "$SRC/apt.log" >&2; die "apt-get source python3.11 failed for: $versions"; }
  orig=$(ls "$SRC"/python3.11_"$PY_UPSTREAM".orig.tar.* 2>/dev/null | head -n1)
  [ -n "$orig" ] || die "no upstream tarball in the python3.11 source package"
  echo "$PY_ORIG_SHA256  $orig" | sha256sum -c --quiet - ||
    die "$(basename "$orig") is not the pinned tarball (sha256 $PY_ORIG_SHA256)"
  tar -xf "$orig" -C "$SRC" --wildcards "Python-$PY_UPSTREAM/Include/*" "Python-$PY_UPSTREAM/PC/pyconfig.h"
  rm -rf "$HEADERS"
  mkdir -p "$HEADERS"
  mv "$SRC/Python-$PY_UPSTREAM/Include" "$HEADERS/include"
  cp "$SRC/Python-$PY_UPSTREAM/PC/pyconfig.h" "$HEADERS/include/pyconfig.h"
  rm -rf "$SRC"
fi
grep -qE "^#define PY_VERSION +\"$PY_UPSTREAM\"" "$HEADERS/include/patchlevel.h" ||
  die "$HEADERS is not CPython $PY_UPSTREAM"
echo "headers: $HEADERS/include (CPython $PY_UPSTREAM)  [$((SECONDS - START)) s so far]"

# --- 3. import library for python311.dll ---------------------------------------------------------
IMPLIB=$WORK/libpython311.a
DEF=$WORK/python311.def
if ! [ -f "$IMPLIB" ] || [ "$IMPLIB" -ot scripts/python_dll_def.py ] || [ "$IMPLIB" -ot "$HEADERS/include/pyconfig.h" ]; then
  step "import library for python311.dll"
  python3 scripts/python_dll_def.py $TRIPLE-gcc-posix "$HEADERS/include" "$DEF" -- -DMS_WIN64
  $TRIPLE-dlltool --input-def "$DEF" --dllname python311.dll --output-lib "$IMPLIB.tmp"
  mv "$IMPLIB.tmp" "$IMPLIB"
fi

# --- 4. the modules, through CMakeLists.txt -------------------------------------------------------
step "cmake: configure and build ($BUILD_DIR)"
cmake -S . -B "$BUILD_DIR" -G Ninja --log-level=WARNING \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DT_TEST_MODULE=OFF \
  -DT_PYTHON_INCLUDE_DIR="$HEADERS/include" -DT_PYTHON_IMPLIB="$IMPLIB" >/dev/null ||
  die "cmake could not configure the cross-build (above)"
cmake --build "$BUILD_DIR" ||
  die "the modules do not build for Windows: compiler warnings or errors, or a symbol python311.dll does not export (above)"
rm -rf "$OUT"
cmake --install "$BUILD_DIR" --prefix "$OUT" >/dev/null

# --- 5. checks ------------------------------------------------------------------------------------
step "checks: export table, DLL list, symbols taken from python311.dll"
pyds=()
for m in "${MODULES[@]}"; do
  f=$OUT/$m.cp311-win_amd64.pyd
  [ -f "$f" ] || die "$m did not build: no $f"
  pyds+=("$f")
done
python3 scripts/check_windows_build.py $TRIPLE-objdump "$DEF" "${pyds[@]}" ||
  die "a module breaks the rules for a Windows extension module (above)"

# The import library itself: a module that calls what python311.dll exports links; one that
# calls what it does not export must not.
probe=$WORK/probe
mkdir -p "$probe"
for case in exported:PyLong_FromLong not-exported:_PyLong_NotInTheDll; do
  want=${case%%:*} fn=${case#*:}
  cat >"$probe/$want.c" <<C
#include <Python.h>
PyAPI_FUNC(PyObject*) $fn(long);
PyMODINIT_FUNC PyInit_probe(void) { return $fn(0); }
C
  if $TRIPLE-gcc-posix -shared -DMS_WIN64 -I "$HEADERS/include" -Wl,--no-undefined -o "$probe/$want.pyd" \
    "$probe/$want.c" "$IMPLIB" 2>"$probe/$want.log"; then linked=yes; else linked=no; fi
  case "$want:$linked" in
    exported:yes | not-exported:no) ;;
    *) cat "$probe/$want.log" >&2; die "import library: a call of $fn linked: $linked" ;;
  esac
done
echo "import library: a call of an exported function links, of anything else fails"

# The headers as the compiler sees the target: pyconfig.h's sizes are the compiler's (LLP64:
# long is 32-bit, Py_ssize_t and pointers 64-bit, wchar_t 16-bit), a release build's headers.
cat >"$probe/config.c" <<'C'
#include <Python.h>
#include <time.h>
#if !defined(MS_WINDOWS) || !defined(MS_WIN64) || !defined(Py_ENABLE_SHARED)
#error not the 64-bit Windows configuration of a shared-library interpreter
#endif
#if defined(Py_DEBUG) || defined(Py_REF_DEBUG) || defined(Py_TRACE_REFS) || defined(Py_BUILD_CORE)
#error headers of a debug or core build
#endif
_Static_assert(sizeof(long) == 4 && SIZEOF_LONG == 4, "long");
_Static_assert(sizeof(Py_ssize_t) == 8 && SIZEOF_SIZE_T == sizeof(size_t), "Py_ssize_t");
_Static_assert(sizeof(void*) == SIZEOF_VOID_P && SIZEOF_VOID_P == 8, "pointers");
_Static_assert(sizeof(wchar_t) == SIZEOF_WCHAR_T && SIZEOF_WCHAR_T == 2, "wchar_t");
_Static_assert(sizeof(time_t) == SIZEOF_TIME_T, "time_t");
_Static_assert(sizeof(PyObject) == 16 && sizeof(PyVarObject) == 24, "object header");
int probe_config;
C
$TRIPLE-gcc-posix -c -Wall -Wextra -Werror -DMS_WIN64 -I "$HEADERS/include" -o "$probe/config.o" "$probe/config.c" ||
  die "CPython's Windows headers do not describe this target as expected (above)"
echo "headers: 64-bit Windows (LLP64) release configuration, sizes agree with the compiler's"

# --- 6. the wheel ---------------------------------------------------------------------------------
step "wheel (win_amd64)"
# The distribution's metadata as scikit-build-core writes it for the Linux wheel; the tag and the
# RECORD are the cross-build's own.
if ! "$TOOLS/bin/python" -c 'import scikit_build_core, wheel' 2>/dev/null; then
  "$TOOLS/bin/python" -m pip install -q --disable-pip-version-check "scikit-build-core>=0.10" "wheel>=0.40"
fi
STAGE=$WORK/wheel-stage
rm -rf "$STAGE" "$DIST"
mkdir -p "$STAGE" "$DIST"
cp -r "$OUT"/. "$STAGE"/
distinfo=$("$TOOLS/bin/python" -c '
import sys
from scikit_build_core.build import prepare_metadata_for_build_wheel
print(prepare_metadata_for_build_wheel(sys.argv[1]))' "$STAGE" | tail -n1)
"$TOOLS/bin/python" - "$STAGE/$distinfo/WHEEL" <<'PY'
import sys
import scikit_build_core
from pathlib import Path
Path(sys.argv[1]).write_text(
    "Wheel-Version: 1.0\n"
    f"Generator: scripts/windows-build.sh (metadata by scikit-build-core {scikit_build_core.__version__})\n"
    "Root-Is-Purelib: false\n"
    "Tag: cp311-cp311-win_amd64\n"
)
PY
rm -f "$STAGE/$distinfo/RECORD"
"$TOOLS/bin/python" -m wheel pack --dest-dir "$DIST" "$STAGE" >/dev/null
WHEEL=$DIST/t_native-0.1.0-cp311-cp311-win_amd64.whl
[ -f "$WHEEL" ] || die "wheel pack made: $(ls "$DIST")"
python3 scripts/check_windows_build.py --wheel "$WHEEL" "${MODULES[@]}" || die "the wheel is not as pip expects (above)"
# pip's own view: it takes the wheel for CPython 3.11 on win_amd64.
"$TOOLS/bin/python" -m pip install -q --disable-pip-version-check --dry-run --no-deps --ignore-installed \
  --platform win_amd64 --python-version 3.11 --implementation cp --abi cp311 --only-binary=:all: \
  --target "$WORK/pip-target" "$WHEEL" || die "pip refuses the wheel for win_amd64"
echo "pip accepts $(basename "$WHEEL") for cp311 on win_amd64"

step "done in $((SECONDS - START)) s"
for f in "${pyds[@]}" "$WHEEL"; do stat -c '%9s bytes  %n' "$f"; done
