#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Refits the shipped tunings on the training photographs and records their
# parameters in tunings/parameters.txt, from which scripts/make_tunings.sh
# makes the tuning files; then measures and assembles the ladder of
# --tuning auto (scripts/make_ladder.sh) and scores everything on the
# training frames (scripts/quality.py).
#
# The eight photographs of ../shared/training become two kinds of
# calibration pairs: camera noise (make_camera_pairs.py: three ISPs, gains
# g1..g5) and synthetic blotchy noise (make_pairs.py: low, medium, high).
# Every fit sees four photographs (scripts/training.sh) and the other four
# are held out; the bundled sample frame is never fitted on.
#
#   light, default, strong   one tuning for a noise range on both kinds
#                            together: camera g2 with synthetic low, g3 with
#                            medium, g4 with high
#   ladder-fine-1..4         the ladder's tunings for fine-grained (camera)
#                            noise, camera pairs of g2, g3, g4, g5 alone,
#                            starting from light, default, strong, strong
#   ladder-coarse-*          the ladder's tunings for blotchy noise: fitted
#                            on the synthetic pairs alone (their parameters
#                            are kept in tunings/parameters.txt as they are)
#
# Every fit is guarded by 0.3 dB (`tuning fit --guard 0.3`): a fitting frame
# that ends less than 0.3 dB above its noisy input costs the mean what it
# falls short.
#
# Usage: scripts/fit_tunings.sh [work directory]   (default: a new temporary one)
# Environment: CNRTOOL (default: a release cnrtool built in build/fit),
#   TRAINING (default: ../shared/training beside the project), JOBS (worker
#   processes of each fit; default 4; three fits run at once), PYTHON
#   (default /usr/bin/python3, with numpy and OpenCV).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/training.sh"
python="${PYTHON:-/usr/bin/python3}"
jobs="${JOBS:-4}"
work="${1:-$(mktemp -d /tmp/cnr-fit-XXXXXX)}"
mkdir -p "$work"

"$root/scripts/deps.sh" training
fit_cnrtool
cnrtool="$CNRTOOL"

echo "==> pairs in $work"
"$python" "$training/make_pairs.py" "$work/synthetic" >/dev/null
"$python" "$training/make_camera_pairs.py" "$work/camera" >/dev/null
"$python" - "$work" "$fit_photographs" <<'PY'
import json, os, sys
d, fit = sys.argv[1], set(sys.argv[2].split(","))
for kind, name in (("synthetic", "pairs.json"), ("camera", "camera_pairs.json")):
    pairs = json.load(open(f"{d}/{kind}/{name}"))
    photo = lambda p: p["name"].split("_")[0]
    json.dump([p for p in pairs if photo(p) in fit], open(f"{d}/{kind}/fit.json", "w"), indent=1)
    json.dump([p for p in pairs if photo(p) not in fit], open(f"{d}/{kind}/held.json", "w"), indent=1)
PY
camera="$work/camera" synthetic="$work/synthetic"

# fit NAME START LEVELS PAIRS...: one guarded fit, its output in the work directory.
fit() {
  local name="$1" start="$2" levels="$3"; shift 3
  local pairs=() p
  for p in "$@"; do pairs+=(--pairs "$p"); done
  "$cnrtool" tuning fit "${pairs[@]}" --level "$levels" --start "$start" --guard 0.3 -o "$work/$name.json" \
    --report "$work/$name.fit.png" -j "$jobs" >"$work/$name.fit.txt" 2>"$work/$name.fit.log"
  echo "$name $levels $(sed -n 's/^tuning make arguments: //p' "$work/$name.fit.txt")" >"$work/$name.params"
  echo "--> $name ($levels): $(grep '^mean' "$work/$name.fit.txt")"
}

echo "==> light, default, strong: camera and synthetic pairs together (noisy, start, fitted)"
fit light "$root/tunings/light.json" g2,low "$camera/fit.json" "$synthetic/fit.json" &
fit default "$root/tunings/default.json" g3,medium "$camera/fit.json" "$synthetic/fit.json" &
fit strong "$root/tunings/strong.json" g4,high "$camera/fit.json" "$synthetic/fit.json" &
wait
echo "==> the ladder's tunings for camera noise: camera pairs alone"
fit ladder-fine-1 "$work/light.json" g2 "$camera/fit.json" &
fit ladder-fine-2 "$work/default.json" g3 "$camera/fit.json" &
fit ladder-fine-3 "$work/strong.json" g4 "$camera/fit.json" &
wait
fit ladder-fine-4 "$work/strong.json" g5 "$camera/fit.json"

params="$work/parameters.txt"
{
  echo "# Parameters of the shipped tunings: name, noise level, cnrtool tuning make arguments."
  echo "# Written by scripts/fit_tunings.sh (tuning fit on the training pairs); read by scripts/make_tunings.sh."
  cat "$work"/{light,default,strong,ladder-fine-1,ladder-fine-2,ladder-fine-3,ladder-fine-4}.params
  grep '^ladder-coarse-' "$root/tunings/parameters.txt"
} >"$params"
cp "$params" "$root/tunings/parameters.txt"
CNRTOOL="$cnrtool" "$root/scripts/make_tunings.sh"
CNRTOOL="$cnrtool" CAMERA_PAIRS="$camera/camera_pairs.json" PAIRS="$synthetic/pairs.json" "$root/scripts/make_ladder.sh"

echo "==> the shipped tunings and --tuning auto on every training frame (mean chroma PSNR, dB)"
CNRTOOL="$cnrtool" "$python" "$root/scripts/quality.py" --camera "$camera/camera_pairs.json" \
  --synthetic "$synthetic/pairs.json" --out "$work/quality.json"
