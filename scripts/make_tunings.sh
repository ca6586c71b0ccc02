#!/usr/bin/env bash
# Makes the shipped tunings from their parameters with `cnrtool tuning make`.
#
# Usage: scripts/make_tunings.sh [output directory]   (default: tunings/)
# Environment: CNRTOOL, the cnrtool to run (default: build/demo/tools/cnrtool,
# which scripts/demo.sh builds).
#
# Parameters, the same for both chroma channels:
#   --threshold      detail thresholds of layers 1,2,3,4 (finest first)
#   --spatial-sigma  spatial Gaussian sigma of the low-band filter of layers 2,3,4, in pixels of the layer
#   --range-sigma    range Gaussian sigma of that filter, in chroma levels
# default was chosen by chroma PSNR and SSIM against the clean sample frame
# (cnrtool compare on samples/dandelions_1280x720.*.nv21); light and strong
# sit on either side of it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cnrtool="${CNRTOOL:-$root/build/demo/tools/cnrtool}"
out="${1:-$root/tunings}"
mkdir -p "$out"

make_tuning() {
  local name="$1"; shift
  "$cnrtool" tuning make "$@" --output "$out/$name.json"
}

make_tuning default --threshold 8,6,2,0 --spatial-sigma 2,2,1 --range-sigma 10,4,3
make_tuning light --threshold 5,4,1,0 --spatial-sigma 1.5,1.5,0.75 --range-sigma 6,3,2
make_tuning strong --threshold 12,8,4,2 --spatial-sigma 3,3,2 --range-sigma 14,7,5
