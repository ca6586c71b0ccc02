#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer, in their own build directory) and runs each for SECONDS (default
# 60), starting from its seed corpus in fuzz/corpus/<target>/. Inputs the
# fuzzer finds new go to BUILD_ROOT/fuzz/corpus/<target>/ (kept between
# runs); a crashing, leaking or hanging input is kept in
# BUILD_ROOT/fuzz/findings/<target>/. Prints executions and findings per
# target; exits non-zero on any finding.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (default: every target)
# Environment: BUILD_ROOT (default build/), JOBS (build jobs, default nproc),
#              FUZZ_PARALLEL (targets run at once, default 1).
# Reproduce a finding: BUILD_ROOT/fuzz/<target> FILE (CNR_FUZZ_VERBOSE=1 shows
# cnrtool's own messages).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${BUILD_ROOT:-$root/build}"
jobs="${JOBS:-$(nproc)}"
parallel="${FUZZ_PARALLEL:-1}"
seconds="${1:-60}"
[ $# -gt 0 ] && shift
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

"$root/scripts/deps.sh" host tools fuzz

dir="$build_root/fuzz"
mkdir -p "$build_root"
echo "==== fuzz: configure and build ($dir)"
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DCNR_BUILD_FUZZ=ON -DCNR_BUILD_TESTS=OFF \
    -DCNR_BUILD_TOOLS=ON -DCNR_WERROR=ON -DCNR_SANITIZE=fuzzer-no-link,address,undefined \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.configure.log" 2>&1; then
  cat "$dir.configure.log"; exit 1
fi
if ! cmake --build "$dir" -j "$jobs" --target cnr_fuzz_all >"$dir.build.log" 2>&1; then
  grep -E "error|Error" -A3 "$dir.build.log" | head -60; exit 1
fi

mapfile -t all < "$dir/fuzz_targets.txt"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  [ -x "$dir/$t" ] || { echo "fuzz.sh: no target '$t' (targets: ${all[*]})" >&2; exit 2; }
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TMPDIR="$dir/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

# One target: SECONDS of fuzzing; its log in fuzz/logs/<target>.log.
run_target() {
  local t="$1" corpus="$dir/corpus/$1" findings="$dir/findings/$1" log="$dir/logs/$1.log"
  mkdir -p "$corpus" "$findings" "$dir/logs"
  local seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds=("$root/fuzz/corpus/$t")
  local status=0
  "$dir/$t" "$corpus" "${seeds[@]}" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
  echo "$status" >"$dir/logs/$t.status"
}

echo "==== fuzz: ${targets[*]}, ${seconds} s each, $parallel at a time"
running=0
for t in "${targets[@]}"; do
  rm -f "$dir/findings/$t"/* 2>/dev/null || true
  run_target "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

found=()
printf '%-12s %12s %9s %8s  %s\n' target executions "exec/s" corpus findings
for t in "${targets[@]}"; do
  log="$dir/logs/$t.log"
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$dir/corpus/$t" -type f | wc -l)
  mapfile -t kept < <(find "$dir/findings/$t" -type f | sort)
  status=$(cat "$dir/logs/$t.status")
  note="none"
  if [ "$status" -ne 0 ] || [ ${#kept[@]} -gt 0 ]; then
    note="exit $status; ${kept[*]:-no input kept}"
    found+=("$t")
  fi
  printf '%-12s %12s %9s %8s  %s\n' "$t" "${execs:-?}" "${rate:-?}" "$corpus" "$note"
done
rm -rf "$TMPDIR"

if [ ${#found[@]} -gt 0 ]; then
  for t in "${found[@]}"; do
    echo "---- $t ($dir/logs/$t.log):" >&2
    grep -E -m1 -B2 -A25 "ERROR|fuzz(_[a-z]+)?:|deadly signal|runtime error|leak|timeout|out-of-memory" \
      "$dir/logs/$t.log" >&2 || tail -30 "$dir/logs/$t.log" >&2
  done
  echo "FINDINGS: ${found[*]}" >&2
  exit 1
fi
echo "No findings: ${targets[*]}"
