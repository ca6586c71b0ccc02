#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# How far the filter can go on camera noise: per gain, the best parametric
# tuning (`tuning fit --per-channel`, from its built-in start), the free
# search on the tables from it (`tuning fit --search free`) and from a tuning
# that filters nothing, and a plain 13x13 bilateral filter of each
# chroma plane (tune/bilateral_ceiling.py), each fitted on the four fitting
# photographs of scripts/training.sh and scored on the four held out; and,
# for scale, a tuning that filters nothing (thresholds 0, centre-only
# tables): what the wavelet round trip alone costs. A work directory that
# already holds a gain's fitted tunings is scored again without refitting.
#
# Usage: scripts/ceiling.sh [work directory]   (default: a new temporary one)
# Environment: CAMERA_PAIRS (a camera_pairs.json already made; default: make
#   them in the work directory with ../shared/training/make_camera_pairs.py),
#   GAINS (default g1,g2,g3,g4,g5), FREE_STEPS (most free-search steps per
#   gain, default 150), JOBS (worker processes, default 6), CNRTOOL (default:
#   a release cnrtool built in build/fit), PYTHON (default /usr/bin/python3,
#   with numpy and OpenCV).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/training.sh"
python="${PYTHON:-/usr/bin/python3}"
jobs="${JOBS:-6}"
gains="${GAINS:-g1,g2,g3,g4,g5}"
free_steps="${FREE_STEPS:-150}"
work="${1:-$(mktemp -d /tmp/cnr-ceiling-XXXXXX)}"
mkdir -p "$work"

fit_cnrtool
cnrtool="$CNRTOOL"

pairs="${CAMERA_PAIRS:-}"
if [ -z "$pairs" ]; then
  echo "==> camera pairs in $work/cam"
  "$python" "$training/make_camera_pairs.py" "$work/cam" --jobs "$jobs" >"$work/cam.log"
  pairs="$work/cam/camera_pairs.json"
fi
# The fitting and the held-out photographs' pairs, paths made absolute.
"$python" - "$pairs" "$fit_photographs" "$work" <<'PY'
import json, os, sys
path, fit, work = sys.argv[1], set(sys.argv[2].split(",")), sys.argv[3]
base = os.path.dirname(os.path.abspath(path))
pairs = json.load(open(path))
for p in pairs:
    p["clean"] = os.path.join(base, p["clean"])
    p["noisy"] = {k: os.path.join(base, v) for k, v in p["noisy"].items()}
is_fit = lambda p: p["name"] in fit or p["name"].split("_")[0] in fit
json.dump([p for p in pairs if is_fit(p)], open(f"{work}/fit.json", "w"), indent=1)
json.dump([p for p in pairs if not is_fit(p)], open(f"{work}/held.json", "w"), indent=1)
PY

echo "==> plain bilateral filter"
if [ ! -s "$work/bilateral.json" ]; then
  "$python" "$root/tune/bilateral_ceiling.py" "$pairs" --levels "$gains" --jobs "$jobs" \
    --json "$work/bilateral.json" >"$work/bilateral.txt"
fi
cat "$work/bilateral.txt"
"$cnrtool" tuning make --threshold 0,0,0,0 --spatial-sigma 0,0,0 --range-sigma 0,0,0 -o "$work/unfiltered.json"

# Mean chroma PSNR of a tuning on the pairs of one gain (its start column).
score() {  # pairs gain tuning
  "$cnrtool" tuning fit --pairs "$1" --level "$2" --start "$3" --max-steps 0 -o /dev/null -j "$jobs" 2>/dev/null \
    | awk '$1 == "mean" { print $3 }'
}

rm -f "$work/scores.txt"
for gain in ${gains//,/ }; do
  echo "==> $gain: parametric fit (--per-channel), the free search from it and from the unfiltered tuning"
  start=$(date +%s)
  [ -s "$work/free.$gain.json" ] || {
  "$cnrtool" tuning fit --pairs "$work/fit.json" --level "$gain" --per-channel \
    -o "$work/parametric.$gain.json" -j "$jobs" >"$work/parametric.$gain.txt" 2>"$work/parametric.$gain.log"
  "$cnrtool" tuning fit --pairs "$work/fit.json" --level "$gain" --start "$work/parametric.$gain.json" \
    --max-steps 0 --search free --free-steps "$free_steps" -o "$work/free.$gain.json" \
    --report "$work/free.$gain.png" -j "$jobs" >"$work/free.$gain.txt" 2>"$work/free.$gain.log"
  }
  [ -s "$work/free0.$gain.json" ] || "$cnrtool" tuning fit --pairs "$work/fit.json" --level "$gain" \
    --start "$work/unfiltered.json" --max-steps 0 --search free --free-steps "$free_steps" -o "$work/free0.$gain.json" \
    -j "$jobs" >"$work/free0.$gain.txt" 2>"$work/free0.$gain.log"
  grep -h '^free search' "$work/free.$gain.txt" "$work/free0.$gain.txt"
  echo "($(( $(date +%s) - start )) s)"
  echo "$gain $(score "$work/fit.json" "$gain" "$work/unfiltered.json") \
$(score "$work/held.json" "$gain" "$work/unfiltered.json") \
$(score "$work/fit.json" "$gain" "$work/parametric.$gain.json") \
$(score "$work/fit.json" "$gain" "$work/free.$gain.json") \
$(score "$work/held.json" "$gain" "$work/parametric.$gain.json") \
$(score "$work/held.json" "$gain" "$work/free.$gain.json") \
$(score "$work/fit.json" "$gain" "$work/free0.$gain.json") \
$(score "$work/held.json" "$gain" "$work/free0.$gain.json")" >>"$work/scores.txt"
done

echo "==> mean chroma PSNR, dB (fitting photos / held-out photos)"
"$python" - "$work" "$gains" <<'PY'
import json, sys
work, gains = sys.argv[1], sys.argv[2].split(",")
bil = json.load(open(f"{work}/bilateral.json"))["levels"]
std = {}
for p in json.load(open(f"{work}/fit.json")) + json.load(open(f"{work}/held.json")):
    for g, s in p.get("true_std", {}).items():
        std.setdefault(g, []).append(s["overall"])
rows = {}
for line in open(f"{work}/scores.txt"):
    g, *v = line.split()
    rows[g] = list(map(float, v))
print("| gain | true std | noisy | unfiltered | parametric | free search | free search from unfiltered | "
      "bilateral | bilateral sigmas (range, spatial) | best free search below the bilateral |")
print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- | ---: |")
for g in gains:
    if g not in rows:
        continue
    uf, uh, pf, ff, ph, fh, zf, zh = rows[g]
    b = bil[g]
    # The better free search on the fitting photos, and its held-out score.
    bf, bh = (ff, fh) if ff >= zf else (zf, zh)
    print(f"| {g} | {min(std[g]):.1f} .. {max(std[g]):.1f} | {b['fit_noisy']:.2f} / {b['held_noisy']:.2f} | "
          f"{uf:.2f} / {uh:.2f} | {pf:.2f} / {ph:.2f} | {ff:.2f} / {fh:.2f} | {zf:.2f} / {zh:.2f} | "
          f"{b['fit']:.2f} / {b['held']:.2f} | {b['sigma_color']:g}, {b['sigma_space']:g} | "
          f"{b['fit'] - bf:.2f} / {b['held'] - bh:.2f} |")
PY
