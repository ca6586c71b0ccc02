#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds and tests every target: the x86-64 host (plain, AddressSanitizer +
# UndefinedBehaviorSanitizer, ThreadSanitizer for the threaded parts), ARMv7-A
# NEON and AArch64 (cross-compiled, run under qemu-user). Installs missing
# Debian packages first. Exits non-zero if any build or test fails.
#
# Usage: scripts/test.sh [target...]   targets: host asan tsan armv7 aarch64 fuzz soak
#   fuzz: scripts/fuzz.sh for FUZZ_SECONDS (default 10) per target;
#   soak: scripts/soak.sh with SOAK_FRAMES (default 300) frames.
# Environment: BUILD_ROOT (default build/), JOBS (default: nproc).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_root="${BUILD_ROOT:-$root/build}"
jobs="${JOBS:-$(nproc)}"
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(host asan tsan armv7 aarch64 fuzz soak)
for t in "${targets[@]}"; do
  case "$t" in
    host | asan | tsan | armv7 | aarch64 | fuzz | soak) ;;
    *) echo "test.sh: unknown target '$t'" >&2; exit 2 ;;
  esac
done

"$root/scripts/deps.sh" all bench-cross

# The compiler's errors from a failed build log, or its end when no line
# names an error. Never fails: a failed target must not end the run.
show_build_errors() {
  local log="$1"
  if grep -qE "error|Error" "$log"; then
    grep -E "error|Error" -A3 "$log" | head -n 60 || true
  else
    tail -n 40 "$log" || true
  fi
}

# A build whose toolchain file changed since it was configured starts from an
# empty cache: CMake keeps the compiler it found first.
fresh_if_toolchain_changed() {
  local dir="$1" a; shift
  for a in "$@"; do
    case "$a" in
      -DCMAKE_TOOLCHAIN_FILE=*)
        [ ! "${a#*=}" -nt "$dir/CMakeCache.txt" ] || rm -f "$dir/CMakeCache.txt" ;;
    esac
  done
}

common=(-DCNR_WERROR=ON -DCNR_BUILD_TESTS=ON)
failed=()
results=()
for t in "${targets[@]}"; do
  case "$t" in
    fuzz|soak)
      echo "==== $t"
      [ "$t" = fuzz ] && length="${FUZZ_SECONDS:-10}" || length="${SOAK_FRAMES:-300}"
      if BUILD_ROOT="$build_root" JOBS="$jobs" "$root/scripts/$t.sh" "$length"; then
        results+=("$t: passed")
      else
        failed+=("$t"); results+=("$t: FAILED")
      fi
      continue ;;
  esac
  args=("${common[@]}")
  case "$t" in
    host) args+=(-DCNR_BUILD_BENCH=ON) ;;
    asan) args+=(-DCNR_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) args+=(-DCNR_SANITIZE=thread -DCNR_TEST_GROUPS="pool;entry;tune" -DCNR_BUILD_TOOLS=OFF) ;;
    armv7) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/armv7-linux-gnueabihf.cmake" -DCNR_BUILD_BENCH=ON) ;;
    aarch64) args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/aarch64-linux-gnu.cmake" -DCNR_BUILD_BENCH=ON) ;;
  esac
  dir="$build_root/$t"
  echo "==== $t: configure and build ($dir)"
  mkdir -p "$build_root"
  fresh_if_toolchain_changed "$dir" "${args[@]}"
  if ! cmake -S "$root" -B "$dir" "${args[@]}" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log" || true
    failed+=("$t (configure)"); results+=("$t: configure FAILED ($dir.configure.log)"); continue
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1; then
    show_build_errors "$dir.build.log"
    failed+=("$t (build)"); results+=("$t: build FAILED ($dir.build.log)"); continue
  fi
  echo "==== $t: test"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  # ARMv7: once on a core with the divide instruction, once on one without.
  cpus=(""); [ "$t" = armv7 ] && cpus=(cortex-a15 cortex-a8)
  for cpu in "${cpus[@]}"; do
    [ -z "$cpu" ] || echo "==== $t: test on $cpu"
    if ! (cd "$dir" && env ${cpu:+QEMU_CPU=$cpu} ctest --output-on-failure -j "$jobs" --timeout 600); then
      failed+=("$t${cpu:+ $cpu} (tests)"); results+=("$t${cpu:+ on $cpu}: tests FAILED")
    else
      results+=("$t${cpu:+ on $cpu}: passed")
    fi
  done
done

echo "==== results"
printf '  %s\n' "${results[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All targets passed: ${targets[*]}"
