#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Makes the tuning ladder of `cnrtool denoise --tuning auto` (tunings/ladder.json).
#
# Usage: scripts/make_ladder.sh [OUTPUT]             measure and assemble (default OUTPUT: tunings/ladder.json)
#        scripts/make_ladder.sh --assemble [OUTPUT]  assemble again from the measurements recorded in the
#                                                    shipped ladder ("pairs"), e.g. after a tuning changed
#        scripts/make_ladder.sh --check              fails unless the shipped ladder is what --assemble makes
# Environment: CNRTOOL, the cnrtool to run (default: build/demo/tools/cnrtool, which scripts/demo.sh builds);
# TRAINING, the folder of the training photographs, make_pairs.py and make_camera_pairs.py (default:
# ../shared/training beside the repository); CAMERA_PAIRS and PAIRS, a camera_pairs.json and a pairs.json
# to measure in place of writing them afresh (a team's own pairs, in the form those scripts write; the
# names of their fitting photographs, the part of a frame's name before the first "_", as in
# scripts/training.sh).
#
# The ladder has two lists of points. "points" is for fine-grained noise, the noise of a camera: its
# tunings are fitted on camera pairs (make_camera_pairs.py: three ISPs, five gains), each point at the
# mean level (what --tuning auto chooses by: the estimate, taken down for a busy scene) of the camera
# frames of its gain that the tunings are fitted on (the fitting photographs of scripts/training.sh), so
# the estimator's bias on such frames cancels. "coarse_points" is for blotchy noise, the synthetic noise
# of make_pairs.py (low, medium, high), each point at the mean coarse level of its synthetic fitting
# frames. `--tuning auto` blends the two by how coarse a frame's noise
# is. Each list starts with "off", where no tuning raises a frame's quality: at the faintest camera gain
# every tuning lowers it (the pyramid's own rounding costs up to 2 dB). The fine list is off up to
# OFF_FINE, which the camera frames of that gain read up to in flat scenes (busy scenes read higher, and
# --tuning auto takes their level down by the scene's detail); the coarse list is off up to OFF_COARSE,
# above every clean synthetic frame. Both were chosen by --tuning auto's score on the fitting frames
# (scripts/quality.py). The first tuning of each list applies in full from just above its off point. Measuring: the pairs are written afresh, `cnrtool estimate` reads
# every clean and noisy frame, and the true noise std of each is measured against its clean frame.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cnrtool="${CNRTOOL:-$root/build/demo/tools/cnrtool}"
source "$root/scripts/training.sh"
python=/usr/bin/python3

OFF_FINE=2.2
OFF_COARSE=2.2
# The estimate's spread on the synthetic frames of one level: +-20% of their mean.
BAND_COARSE=0.2
# level=tuning of each point, in ascending order of noise, after the off point.
FINE=(g2=tunings/ladder-fine-1.json g3=tunings/ladder-fine-2.json g4=tunings/ladder-fine-3.json
      g5=tunings/ladder-fine-4.json)
COARSE=(low=tunings/ladder-coarse-low.json medium=tunings/ladder-coarse-medium.json
        high=tunings/ladder-coarse-high.json)

mode=measure
case "${1:-}" in
  --assemble) mode=assemble; shift ;;
  --check) mode=check; shift ;;
esac
out="${1:-$root/tunings/ladder.json}"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# assemble MEASUREMENTS OUTPUT: the ladder from measurements [{name, kind, isp, level, estimate, true}].
assemble() {
  (cd "$root" && "$python" - "$1" "$2" "$fit_photographs" "$OFF_FINE" "$OFF_COARSE" "${FINE[*]}" "${COARSE[*]}" \
    "$BAND_COARSE") <<'PY'
import json, sys
measurements = json.load(open(sys.argv[1]))
fit = set(sys.argv[3].split(","))
offs = {"camera": float(sys.argv[4]), "synthetic": float(sys.argv[5])}
band = float(sys.argv[8])

def points(kind, entries):
    out = [(offs[kind], "clean", "off")]
    for entry in entries.split():
        level, tuning = entry.split("=", 1)
        key = "tuning_level" if kind == "camera" else "coarse_level"
        estimates = [m[key] for m in measurements if m["kind"] == kind and m["level"] == level and m["name"] in fit]
        if not estimates:
            sys.exit(f"make_ladder.sh: no {kind} measurements of level {level}")
        out.append((round(sum(estimates) / len(estimates), 3), level, json.load(open(tuning))))
    # A coarse point holds over the estimate's spread on the frames of its
    # level (+-BAND of its noise): those frames get that level's tuning as it
    # is; between the bands the tuning is interpolated as elsewhere.
    if kind == "synthetic":
        banded = [out[0]]
        for noise, level, t in out[1:]:
            banded += [(round(noise * (1 - band), 3), level + " from", t), (noise, level, t),
                       (round(noise * (1 + band), 3), level + " to", t)]
        out = banded
    # The first tuning applies in full from just above the off point: a frame
    # that calls for any denoising gains more from it than from a fraction,
    # which costs the pyramid's rounding all the same (labelled apart, since a
    # ladder fit takes each label's frames).
    out.insert(1, (round(offs[kind] + 0.01, 3), out[1][1].split(" ")[0] + " in full", out[1][2]))
    for a, b in zip(out, out[1:]):
        if not b[0] > a[0]:
            sys.exit(f"make_ladder.sh: the {kind} {b[1]} frames read no noisier than {a[1]} ({b[0]} <= {a[0]})")
    return out

def write(lines, key, pts, last):
    lines.append(f' "{key}": [')
    for i, (noise, level, t) in enumerate(pts):
        end = "," if i + 1 < len(pts) else ""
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
    lines.append(" ]" + ("" if last else ","))

lines = ["{"]
write(lines, "points", points("camera", sys.argv[6]), False)
write(lines, "coarse_points", points("synthetic", sys.argv[7]), False)
lines.append(' "pairs": [')
for i, m in enumerate(measurements):
    end = "," if i + 1 < len(measurements) else ""
    lines.append(f'  {{"name": {json.dumps(m["name"])}, "kind": {json.dumps(m["kind"])}, "isp": {json.dumps(m["isp"])}, '
                 f'"level": {json.dumps(m["level"])}, "estimate": {m["estimate"]}, "tuning_level": {m["tuning_level"]}, '
                 f'"coarse_level": {m["coarse_level"]}, "true": {m["true"]}}}{end}')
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
    for script in make_pairs.py make_camera_pairs.py; do
      [ -f "$training/$script" ] || { echo "make_ladder.sh: no $script in $training (set TRAINING)" >&2; exit 2; }
    done
    synthetic="${PAIRS:-}" camera="${CAMERA_PAIRS:-}"
    if [ -z "$synthetic" ]; then
      echo "make_ladder.sh: synthetic calibration pairs from $training" >&2
      "$python" "$training/make_pairs.py" "$tmp/pairs" >/dev/null
      synthetic="$tmp/pairs/pairs.json"
    fi
    if [ -z "$camera" ]; then
      echo "make_ladder.sh: camera calibration pairs from $training" >&2
      "$python" "$training/make_camera_pairs.py" "$tmp/camera" >/dev/null
      camera="$tmp/camera/camera_pairs.json"
    fi
    "$python" - "$synthetic" "$camera" "$cnrtool" "$tmp/measurements.json" <<'PY'
import concurrent.futures as cf, json, os, subprocess, sys
import numpy as np
synthetic, camera, cnrtool, out = sys.argv[1:]
frames = []  # (name, kind, isp, level, noisy path, clean path, width, height)
for p in json.load(open(synthetic)):
    d = os.path.dirname(os.path.abspath(synthetic))
    for level, name in [("clean", p["clean"])] + list(p["noisy"].items()):
        frames.append((p["name"], "synthetic", None, level, os.path.join(d, name), os.path.join(d, p["clean"]),
                       p["width"], p["height"]))
for p in json.load(open(camera)):
    d = os.path.dirname(os.path.abspath(camera))
    for level, name in [("clean", p["clean"])] + list(p["noisy"].items()):
        frames.append((p["name"].split("_")[0], "camera", p["isp"], level, os.path.join(d, name),
                       os.path.join(d, p["clean"]), p["width"], p["height"]))

def measure(f):
    name, kind, isp, level, path, clean, w, h = f
    text = subprocess.run([cnrtool, "estimate", "--input", path, "--width", str(w), "--height", str(h), "--json"],
                          check=True, capture_output=True, text=True).stdout
    d = np.fromfile(path, np.uint8)[w * h:].astype(np.float64) - np.fromfile(clean, np.uint8)[w * h:]
    true = float(np.sqrt((np.var(d[0::2]) + np.var(d[1::2])) / 2))
    e = json.loads(text)["frames"][0]
    return {"name": name, "kind": kind, "isp": isp, "level": level, "estimate": round(e["overall"], 3),
            "tuning_level": round(e["level"], 3), "coarse_level": round(e["coarse_level"], 3), "true": round(true, 3)}

with cf.ThreadPoolExecutor(os.cpu_count() or 1) as pool:
    rows = list(pool.map(measure, frames))
order = {"clean": 0, "low": 1, "medium": 2, "high": 3, "g1": 1, "g2": 2, "g3": 3, "g4": 4, "g5": 5}
rows.sort(key=lambda r: (r["kind"], order.get(r["level"], 9), r["name"], r["isp"] or ""))
json.dump(rows, open(out, "w"))
PY
    ;;
esac
assemble "$tmp/measurements.json" "$tmp/ladder.json"
mv "$tmp/ladder.json" "$out"
echo "make_ladder.sh: wrote $out" >&2
