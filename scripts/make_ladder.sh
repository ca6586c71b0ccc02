#!/usr/bin/env bash
# Makes the tuning ladder of `cnrtool denoise --tuning auto` (tunings/ladder.json).
#
# Usage: scripts/make_ladder.sh [OUTPUT]             measure and assemble (default OUTPUT: tunings/ladder.json)
#        scripts/make_ladder.sh --assemble [OUTPUT]  assemble again from the measurements recorded in the
#                                                    shipped ladder ("pairs"), e.g. after a tuning changed
#        scripts/make_ladder.sh --check              fails unless the shipped ladder is what --assemble makes
# Environment: CNRTOOL, the cnrtool to run (default: build/demo/tools/cnrtool, which scripts/demo.sh builds);
# TRAINING, the folder of the training photographs and make_pairs.py (default: ../shared/training beside
# the repository).
#
# Measuring: make_pairs.py writes the clean and noisy calibration pairs of the training photographs (low,
# medium and high noise); `cnrtool estimate` estimates the noise of every clean and noisy frame, and the
# true noise std of each noisy frame is measured against its clean frame. Assembling: each point of the
# ladder sits at the mean estimate of the frames its tuning was fitted on (the photographs
# that scripts/fit_tunings.sh fits the shipped tunings on), so the estimator's bias on such frames
# cancels, and carries the tuning listed in POINTS below: the ladder's own tunings, which
# scripts/fit_tunings.sh fits with `cnrtool tuning fit --ladder` (all points together, each frame denoised
# with the tuning this ladder gives for its estimate, as --tuning auto does), and "off" for the clean
# frames: a frame that reads as clean is left as it is.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cnrtool="${CNRTOOL:-$root/build/demo/tools/cnrtool}"
source "$root/scripts/training.sh"
python=/usr/bin/python3

# level=tuning of each point, in ascending order of noise.
POINTS=(clean=off low=tunings/ladder-low.json medium=tunings/ladder-medium.json high=tunings/ladder-high.json)

mode=measure
case "${1:-}" in
  --assemble) mode=assemble; shift ;;
  --check) mode=check; shift ;;
esac
out="${1:-$root/tunings/ladder.json}"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# assemble MEASUREMENTS OUTPUT: the ladder from measurements [{name, level, estimate, true}].
assemble() {
  (cd "$root" && "$python" - "$1" "$2" "$fit_photographs" "${POINTS[@]}") <<'PY'
import json, sys
measurements = json.load(open(sys.argv[1]))
fit = set(sys.argv[3].split(","))
points = []
for point in sys.argv[4:]:
    level, tuning = point.split("=", 1)
    estimates = [m["estimate"] for m in measurements if m["level"] == level and m["name"] in fit]
    if not estimates:
        sys.exit(f"make_ladder.sh: no measurements of level {level}")
    t = "off" if tuning == "off" else json.load(open(tuning))
    points.append((round(sum(estimates) / len(estimates), 3), level, t))
for a, b in zip(points, points[1:]):
    if not b[0] > a[0]:
        sys.exit(f"make_ladder.sh: the {b[1]} frames read no noisier than the {a[1]} frames ({b[0]} <= {a[0]})")
lines = ["{", ' "points": [']
for i, (noise, level, t) in enumerate(points):
    end = "," if i + 1 < len(points) else ""
    if t == "off":
        lines.append(f'  {{"noise": {noise}, "level": {json.dumps(level)}, "tuning": "off"}}{end}')
        continue
    lines.append(f'  {{"noise": {noise}, "level": {json.dumps(level)}, "tuning": {{')
    fields = ["thr0", "thr1", "spatial0", "spatial1", "range0", "range1"]
    for j, f in enumerate(fields):
        sep = "," if j + 1 < len(fields) else ""
        if f.startswith("thr"):
            lines.append(f'   "{f}": {json.dumps(t[f])}{sep}')
        else:
            lines.append(f'   "{f}": [')
            lines += ["    " + json.dumps(row) + ("," if k < 2 else "") for k, row in enumerate(t[f])]
            lines.append(f"   ]{sep}")
    lines.append(f"  }}}}{end}")
lines += [" ],", ' "pairs": [']
for i, m in enumerate(measurements):
    end = "," if i + 1 < len(measurements) else ""
    lines.append(f'  {{"name": {json.dumps(m["name"])}, "level": {json.dumps(m["level"])}, '
                 f'"estimate": {m["estimate"]}, "true": {m["true"]}}}{end}')
lines += [" ]", "}"]
open(sys.argv[2], "w").write("\n".join(lines) + "\n")
PY
}

recorded() {  # the measurements recorded in a ladder
  "$python" -c 'import json, sys; json.dump(json.load(open(sys.argv[1]))["pairs"], open(sys.argv[2], "w"))' "$1" "$2"
}

case "$mode" in
  check)
    recorded "$root/tunings/ladder.json" "$tmp/measurements.json"
    assemble "$tmp/measurements.json" "$tmp/ladder.json"
    if ! cmp -s "$tmp/ladder.json" "$root/tunings/ladder.json"; then
      echo "make_ladder.sh: tunings/ladder.json is not what scripts/make_ladder.sh --assemble makes:" >&2
      diff "$root/tunings/ladder.json" "$tmp/ladder.json" | head -20 >&2
      exit 1
    fi
    echo "tunings/ladder.json is what scripts/make_ladder.sh --assemble makes"
    exit 0 ;;
  assemble)
    recorded "$root/tunings/ladder.json" "$tmp/measurements.json" ;;
  measure)
    "$root/scripts/deps.sh" training
    [ -x "$cnrtool" ] || { echo "make_ladder.sh: no cnrtool at $cnrtool (set CNRTOOL)" >&2; exit 2; }
    [ -f "$training/make_pairs.py" ] || { echo "make_ladder.sh: no make_pairs.py in $training (set TRAINING)" >&2; exit 2; }
    echo "make_ladder.sh: calibration pairs from $training" >&2
    "$python" "$training/make_pairs.py" "$tmp/pairs" >/dev/null
    "$python" - "$tmp/pairs" "$cnrtool" "$tmp/measurements.json" <<'PY'
import json, os, subprocess, sys
import numpy as np
folder, cnrtool, out = sys.argv[1:]
rows = []
for p in json.load(open(os.path.join(folder, "pairs.json"))):
    w, h = p["width"], p["height"]
    def chroma(name):
        return np.fromfile(os.path.join(folder, name), np.uint8)[w * h:].astype(np.float64)
    def estimate(name):
        text = subprocess.run([cnrtool, "estimate", "--input", os.path.join(folder, name), "--width", str(w),
                               "--height", str(h), "--json"], check=True, capture_output=True, text=True).stdout
        return json.loads(text)["frames"][0]["overall"]
    clean = chroma(p["clean"])
    rows.append({"name": p["name"], "level": "clean", "estimate": round(estimate(p["clean"]), 3), "true": 0.0})
    for level, name in p["noisy"].items():
        d = chroma(name) - clean
        true = float(np.sqrt((np.var(d[0::2]) + np.var(d[1::2])) / 2))
        rows.append({"name": p["name"], "level": level, "estimate": round(estimate(name), 3), "true": round(true, 3)})
        print(f"{p['name']:10s} {level:6s} estimate {rows[-1]['estimate']:6.3f}  true {rows[-1]['true']:6.3f}",
              file=sys.stderr)
order = {"clean": 0, "low": 1, "medium": 2, "high": 3}
rows.sort(key=lambda r: (order.get(r["level"], 9), r["name"]))
json.dump(rows, open(out, "w"))
PY
    ;;
esac
assemble "$tmp/measurements.json" "$tmp/ladder.json"
mv "$tmp/ladder.json" "$out"
echo "make_ladder.sh: wrote $out" >&2
