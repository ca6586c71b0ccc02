#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole job on a fresh machine: installs what is missing, makes a release
# build (cnrtool and the libraries), denoises the bundled noisy sample frame
# with --tuning auto (the shipped ladder chooses the tuning from the frame's
# own noise) and shows what that did.
#
# Writes, under out/:
#   dandelions.denoised.nv21  the denoised frame (1280x720 NV21)
#   dandelions.denoised.png   the same, as RGB
#   dandelions.montage.png    crops of clean / noisy / denoised side by side
#   quality.json              the chroma PSNR and SSIM figures (cnrtool compare --json)
# and prints the chroma PSNR and SSIM of the noisy and of the denoised frame
# against the clean one, and the time per frame.
#
# Usage: scripts/demo.sh [tuning.json | auto]   (default: auto)   Environment: JOBS (default: nproc).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
tuning="${1:-auto}"
build=build/demo
out=out
samples=samples
size=(--width 1280 --height 720)
clean="$samples/dandelions_1280x720.clean.nv21"
noisy="$samples/dandelions_1280x720.noisy.nv21"
denoised="$out/dandelions.denoised.nv21"

step() { printf '\n==> %s\n' "$*"; }

step "packages (scripts/deps.sh host tools demo)"
scripts/deps.sh host tools demo

mkdir -p "$(dirname "$build")"
# The whole tree (libraries, cnrtool, the Python module where it can be
# built), so that `cmake --install build/demo` installs it.
step "release build in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=ON >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "${JOBS:-$(nproc)}" >"$build.build.log" 2>&1 \
  || { grep -E "error|Error" -A3 "$build.build.log" | head -40; exit 1; }
cnrtool="$build/tools/cnrtool"

step "denoise $noisy with $tuning"
mkdir -p "$out"
"$cnrtool" denoise --input "$noisy" --output "$denoised" "${size[@]}" --tuning "$tuning"
"$cnrtool" convert --input "$denoised" --output "$out/dandelions.denoised.png" "${size[@]}"

step "chroma quality against the clean frame ($clean)"
"$cnrtool" compare --reference "$clean" --test "$noisy" --test "$denoised" "${size[@]}" \
  --montage "$out/dandelions.montage.png" --json "$out/quality.json"
# The tests in the order given: noisy, then denoised.
jq -r '.tests | [.[0].psnr, .[0].ssim, .[1].psnr, .[1].ssim] | @tsv' "$out/quality.json" | awk '{
  printf "gain: chroma PSNR %+.2f dB (%.2f -> %.2f), chroma SSIM %+.4f (%.4f -> %.4f)\n", $3 - $1, $1, $3, $4 - $2, $2, $4 }'

step "time per frame: 50 copies of the frame through a pipe"
for _ in $(seq 50); do cat "$noisy"; done |
  "$cnrtool" denoise --input - --output /dev/null "${size[@]}" --tuning "$tuning"

step "done"
echo "look at: $out/dandelions.montage.png (clean / noisy / denoised), $out/dandelions.denoised.png"
