#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs the Debian packages the builds need, when any is missing.
# Usage: scripts/deps.sh [host|cross|tools|demo|bench-cross|bench|training|fuzz|all]...   (default: all)
#   demo:        what scripts/demo.sh uses besides: jq to read cnrtool's JSON
#   bench-cross: Google Benchmark for the ARM targets, as Debian's multiarch
#                packages (adds the armhf and arm64 architectures to dpkg)
#   bench:       what scripts/bench.sh uses besides: plugin-capable qemu-user
#                for instruction counts, llvm-16 for the cycle model, valgrind
#                for the heap peak, curl for
#                the Google Benchmark sources of the static device builds
#   training:    what the calibration pairs of the training photographs need
#                (make_pairs.py, scripts/make_ladder.sh)
#   fuzz:        clang with libFuzzer and its sanitizer runtimes (scripts/fuzz.sh)
set -euo pipefail

host=(cmake g++ make libsimde-dev nlohmann-json3-dev googletest libbenchmark-dev python3 pkgconf pybind11-dev
      python3-dev python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-venv)
cross=(g++-arm-linux-gnueabihf g++-aarch64-linux-gnu clang qemu-user-static)
tools=(libcli11-dev nlohmann-json3-dev libpng-dev libjpeg62-turbo-dev libyuv-dev)
demo=(jq)
bench_cross=(libbenchmark-dev:armhf libbenchmark-dev:arm64)
bench=(qemu-user valgrind curl llvm-16)
training=(python3-numpy python3-opencv)
fuzz=(clang libclang-rt-14-dev)
# The host tests' Dask scheduler and workers (python3 -m cnr batch).
host+=(python3-distributed)

want=()
for set in "${@:-all}"; do
  case "$set" in
    host) want+=("${host[@]}") ;;
    cross) want+=("${cross[@]}") ;;
    tools) want+=("${tools[@]}") ;;
    demo) want+=("${demo[@]}") ;;
    bench-cross) want+=("${bench_cross[@]}") ;;
    bench) want+=("${bench[@]}") ;;
    training) want+=("${training[@]}") ;;
    fuzz) want+=("${fuzz[@]}") ;;
    all) want+=("${host[@]}" "${cross[@]}" "${tools[@]}") ;;
    *) echo "deps.sh: unknown package set '$set'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# A package of a foreign architecture needs that architecture known to dpkg.
for p in "${missing[@]}"; do
  case "$p" in
    *:armhf|*:arm64)
      arch="${p##*:}"
      dpkg --print-foreign-architectures | grep -qx "$arch" || $SUDO dpkg --add-architecture "$arch" ;;
  esac
done
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
