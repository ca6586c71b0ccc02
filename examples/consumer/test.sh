#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The installed package as its users meet it (run by CTest as package.consumer):
# installs the build into a scratch prefix, then builds and runs this example
# through find_package (installed tree and build tree) and through pkg-config,
# and checks that every part reports the one version.
#
# Usage: test.sh BUILD_DIR WORK_DIR VERSION
# Environment: CMAKE, CC, PKG_CONFIG; PYTHON and CNR_PYTHON_INSTALL_DIR when
# the Python module is built.
set -euo pipefail

build="$1" work="$2" version="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cmake="${CMAKE:-cmake}" cc="${CC:-cc}" pkg_config="${PKG_CONFIG:-pkg-config}"
prefix="$work/prefix"
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "---- $*"; }

rm -rf "$work"
mkdir -p "$work"
step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }

libdir="$(sed -n 's/^libdir=\${prefix}\///p' "$build/pkgconfig/cnr.pc")"
[ -n "$libdir" ] || fail "no libdir in cnr.pc"
for lib in cnr cnrtune; do
  for f in "$libdir/lib$lib.so.$version" "$libdir/lib$lib.so.${version%%.*}" "$libdir/lib$lib.so" \
           "$libdir/lib$lib.a" "$libdir/pkgconfig/$lib.pc"; do
    [ -e "$prefix/$f" ] || fail "$f is not installed"
  done
  soname="$(objdump -p "$prefix/$libdir/lib$lib.so.$version" | awk '$1 == "SONAME" { print $2 }')"
  [ "$soname" = "lib$lib.so.${version%%.*}" ] || fail "soname of lib$lib is '$soname', not lib$lib.so.${version%%.*}"
done
for f in include/cnr.h include/cnr_kernels.h include/cnr_tune.h "$libdir/cmake/cnr/cnrConfig.cmake" \
         "$libdir/cmake/cnr/cnrConfigVersion.cmake" "$libdir/cmake/cnr/cnrTargets.cmake" share/doc/cnr/LICENSE; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done

step "find_package against the installed tree"
"$cmake" -S "$here" -B "$work/find" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" >"$work/find.log" 2>&1 \
  || { cat "$work/find.log"; fail "configure with find_package"; }
"$cmake" --build "$work/find" >>"$work/find.log" 2>&1 || { cat "$work/find.log"; fail "build with find_package"; }
CNR_LOG_FILE=/dev/null "$work/find/consumer"
# The sample frame through the installed library, and the consumer's own
# result changes the chroma only.
sample="$here/../../samples/dandelions_1280x720.noisy.nv21"
CNR_LOG_FILE=/dev/null "$work/find/consumer" "$sample" 1280 720 "$work/sample.nv21"
cmp -s -n 921600 "$sample" "$work/sample.nv21" || fail "the consumer changed luma"
cmp -s "$sample" "$work/sample.nv21" && fail "the consumer left the sample's chroma as it was"

step "find_package from the build tree"
"$cmake" -S "$here" -B "$work/buildtree" -Dcnr_DIR="$build" -DCMAKE_C_COMPILER="$cc" >"$work/buildtree.log" 2>&1 \
  || { cat "$work/buildtree.log"; fail "configure against the build tree"; }
"$cmake" --build "$work/buildtree" >>"$work/buildtree.log" 2>&1 || { cat "$work/buildtree.log"; fail "build"; }
CNR_LOG_FILE=/dev/null "$work/buildtree/consumer"

step "cnr::cnrtune through find_package COMPONENTS, and cnrtune.pc"
mkdir -p "$work/tune"
cat >"$work/tune/tune.c" <<'C'
/* The noise estimate of a flat 64x64 frame with +-8 of chroma noise. */
#include <stdio.h>
#include <cnr_tune.h>
int main(void)
{
    static uint8_t chroma[64 * 32];
    CnrNoiseEstimate e;
    unsigned seed = 1;
    int i;
    for (i = 0; i < 64 * 32; ++i) {
        seed = seed * 1103515245u + 12345u;
        chroma[i] = (uint8_t)(128 + (int)((seed >> 16) % 17) - 8);
    }
    if (cnr_tune_estimate(chroma, 64, 64, &e) != 0) {
        return 1;
    }
    printf("tune: noise %.2f\n", e.overall);
    return e.overall > 1 ? 0 : 1;
}
C
printf 'cmake_minimum_required(VERSION 3.16)\nproject(tune LANGUAGES C)\nfind_package(cnr 0.2 CONFIG REQUIRED COMPONENTS cnr cnrtune)\nadd_executable(tune tune.c)\ntarget_link_libraries(tune PRIVATE cnr::cnrtune)\n' \
  >"$work/tune/CMakeLists.txt"
"$cmake" -S "$work/tune" -B "$work/tune/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  >"$work/tune.log" 2>&1 && "$cmake" --build "$work/tune/build" >>"$work/tune.log" 2>&1 \
  || { cat "$work/tune.log"; fail "cnr::cnrtune through find_package"; }
"$work/tune/build/tune"
PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" "$pkg_config" --static --libs cnrtune | grep -q -- "-lm" \
  || fail "cnrtune.pc: no -lm in Libs.private"
(cd "$work/tune" &&
  PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig" &&
  export PKG_CONFIG_PATH &&
  $cc tune.c -o tune-pc $("$pkg_config" --cflags --libs cnrtune) -Wl,-rpath,"$("$pkg_config" --variable=libdir cnrtune)" &&
  ./tune-pc) || fail "cnrtune through pkg-config"

step "find_package version checks"
mkdir -p "$work/version"
for want in "0.1 ok" "${version%.*} ok" "$version ok" "99.0 refused" "$((${version%%.*} + 1)).0 refused"; do
  v="${want% *}" expect="${want#* }"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES C)\nfind_package(cnr %s CONFIG REQUIRED)\n' "$v" \
    >"$work/version/CMakeLists.txt"
  rm -rf "$work/version/build"
  if "$cmake" -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    got=ok
  else
    got=refused
  fi
  [ "$got" = "$expect" ] || fail "find_package(cnr $v) with cnr $version: $got, expected $expect"
done
printf 'cmake_minimum_required(VERSION 3.16)\nproject(v LANGUAGES C)\nfind_package(cnr CONFIG REQUIRED COMPONENTS nosuch)\n' \
  >"$work/version/CMakeLists.txt"
rm -rf "$work/version/build"
if "$cmake" -S "$work/version" -B "$work/version/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/version.log" 2>&1; then
  fail "find_package(cnr COMPONENTS nosuch) succeeded"
fi
grep -q "has no library 'nosuch'" "$work/version.log" || { cat "$work/version.log"; fail "component message"; }

step "pkg-config"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
[ "$("$pkg_config" --modversion cnr)" = "$version" ] || fail "pkg-config --modversion cnr"
"$pkg_config" --static --libs cnr | grep -q -- "-pthread" || fail "cnr.pc: no -pthread in Libs.private"
mkdir -p "$work/pc"
(cd "$here" &&
  $cc consumer.c -o "$work/pc/consumer" $("$pkg_config" --cflags --libs cnr) \
      -Wl,-rpath,"$("$pkg_config" --variable=libdir cnr)")
CNR_LOG_FILE=/dev/null "$work/pc/consumer"

step "pkg-config --static: libcnr.a and libcnrtune.a in programs linked statically"
# A static program: no dynamic section, so neither shared library. It must
# give the sample the same bytes as the program linked against libcnr.so.
static_program() {
  if objdump -p "$1" | grep -q NEEDED; then
    fail "$1 is not linked statically: $(objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }' | tr '\n' ' ')"
  fi
}
(cd "$here" && $cc consumer.c -o "$work/pc/consumer-static" $("$pkg_config" --static --cflags --libs cnr) -static) \
  || fail "consumer.c through pkg-config --static cnr"
static_program "$work/pc/consumer-static"
CNR_LOG_FILE=/dev/null "$work/pc/consumer-static" "$sample" 1280 720 "$work/sample-static.nv21"
cmp -s "$work/sample.nv21" "$work/sample-static.nv21" || fail "libcnr.a and libcnr.so denoise the sample differently"
(cd "$work/tune" && $cc tune.c -o tune-static $("$pkg_config" --static --cflags --libs cnrtune) -static && ./tune-static) \
  || fail "tune.c through pkg-config --static cnrtune"
static_program "$work/tune/tune-static"

step "cnr::cnr_static through find_package"
mkdir -p "$work/static"
printf 'cmake_minimum_required(VERSION 3.16)\nproject(static LANGUAGES C)\nfind_package(cnr 0.2 CONFIG REQUIRED COMPONENTS cnr_static)\nadd_executable(consumer %s/consumer.c)\ntarget_link_libraries(consumer PRIVATE cnr::cnr_static)\n' \
  "$here" >"$work/static/CMakeLists.txt"
"$cmake" -S "$work/static" -B "$work/static/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  >"$work/static.log" 2>&1 && "$cmake" --build "$work/static/build" >>"$work/static.log" 2>&1 \
  || { cat "$work/static.log"; fail "cnr::cnr_static through find_package"; }
objdump -p "$work/static/build/consumer" | grep -q 'NEEDED.*libcnr' && fail "cnr::cnr_static linked libcnr.so"
CNR_LOG_FILE=/dev/null "$work/static/build/consumer"

step "versions"
tool="$("$prefix/bin/cnrtool" --version)"
[ "$tool" = "cnrtool $version" ] || fail "cnrtool --version printed '$tool'"
# The installed tool finds the installed tuning ladder.
"$prefix/bin/cnrtool" denoise -i "$sample" -o "$work/auto.nv21" -W 1280 -H 720 -t auto 2>"$work/auto.log" \
  || { cat "$work/auto.log"; fail "the installed cnrtool with --tuning auto"; }
if [ -n "${PYTHON:-}" ]; then
  case "$CNR_PYTHON_INSTALL_DIR" in /*) pydir="$CNR_PYTHON_INSTALL_DIR" ;; *) pydir="$prefix/$CNR_PYTHON_INSTALL_DIR" ;; esac
  py="$(cd "$work" && PYTHONPATH="$pydir" "$PYTHON" -c 'import cnr; print(cnr.__file__, cnr.__version__)')"
  case "$py" in "$pydir/cnr/__init__.py $version") ;; *) fail "the installed Python package: '$py'" ;; esac
  # Its libraries from the prefix, its tunings and ladder from its own folder.
  (cd "$work" && PYTHONPATH="$pydir" LIB="$prefix/$libdir" SAMPLE="$sample" "$PYTHON" -c '
import os, numpy as np, cnr
frame = np.fromfile(os.environ["SAMPLE"], np.uint8).reshape(1080, 1280)
assert not np.array_equal(cnr.denoise(frame), frame) and not np.array_equal(cnr.denoise(frame, tuning="strong"), frame)
libs = {os.path.realpath(l.split()[-1]) for l in open("/proc/self/maps") if "/libcnr" in l}
want = {os.path.realpath(os.path.join(os.environ["LIB"], n)) for n in ("libcnr.so.0", "libcnrtune.so.0")}
assert libs == want, libs
') || fail "the installed Python package with tuning auto"
fi
echo "package.consumer: all checks passed (cnr $version)"
