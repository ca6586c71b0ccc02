#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Soak: FRAMES (default 2000) 1920x1080 frames through cnr() from two caller
# threads at once, in a release build of its own (BUILD_ROOT/soak). Checks that
# every result equals the first and that resident memory after the first
# frames stays flat (within RSS_SLACK_KIB, default 1024); prints the figures.
# Exits non-zero when a check fails.
#
# Usage: scripts/soak.sh [FRAMES]
# Environment: BUILD_ROOT (default build/), JOBS (default nproc), RSS_SLACK_KIB.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${BUILD_ROOT:-$root/build}"
jobs="${JOBS:-$(nproc)}"
frames="${1:-2000}"
case "$frames" in
  ''|*[!0-9]*) echo "soak.sh: FRAMES must be a whole number, not '$frames'" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" host

dir="$build_root/soak"
mkdir -p "$build_root"
echo "==== soak: configure and build ($dir)"
if ! cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCNR_BUILD_BENCH=ON -DCNR_BUILD_TESTS=OFF \
    -DCNR_BUILD_TOOLS=OFF -DCNR_WERROR=ON >"$dir.configure.log" 2>&1; then
  cat "$dir.configure.log"; exit 1
fi
if ! cmake --build "$dir" -j "$jobs" --target cnr_soak >"$dir.build.log" 2>&1; then
  grep -E "error|Error" -A3 "$dir.build.log" | head -60; exit 1
fi
echo "==== soak: $frames frames"
"$dir/bench/cnr_soak" "$frames" "${RSS_SLACK_KIB:-1024}"
