#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""Scores the shipped tunings, --tuning auto and the noise estimate on calibration pairs.

    CNRTOOL=... scripts/quality.py --camera CAMERA_PAIRS.json --synthetic PAIRS.json [--out Q.json]

For every frame of the pairs (camera_pairs.json as make_camera_pairs.py writes it, pairs.json as
make_pairs.py writes it; clean frames too) it runs `cnrtool denoise` with each shipped tuning and with
`--tuning auto`, and `cnrtool estimate`, and prints, per kind of noise, photographs (the fitting ones
of scripts/training.sh, or those held out) and level, Markdown tables of:
  - the mean chroma PSNR (dB) of the noisy frame, of light, default, strong, of auto and of the best
    choice per frame among leaving it as it is and every shipped tuning and ladder tuning; how many
    frames auto leaves more than 0.3 dB below their noisy input; for clean frames, how many auto
    touches and the lowest PSNR of those against themselves;
  - the estimate's RMS relative error against the true chroma noise std, overall and per channel
    (and the mean estimate of clean frames).
A clean frame's PSNR against itself is counted as 60 dB in the means when it is left untouched.
"""
import argparse
import concurrent.futures as cf
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TUNINGS = os.path.join(ROOT, "tunings")
SHIPPED = ["light", "default", "strong"]
UNTOUCHED = 60.0


def fit_photographs():
    for line in open(os.path.join(ROOT, "scripts", "training.sh")):
        if line.startswith("fit_photographs="):
            return set(line.split("=", 1)[1].strip().split(","))
    sys.exit("quality.py: no fit_photographs in scripts/training.sh")


def frames_of(path, kind):
    d = os.path.dirname(os.path.abspath(path))
    out = []
    for p in json.load(open(path)):
        photo = p["name"].split("_")[0]
        clean = os.path.join(d, p["clean"])
        out.append((kind, photo, p.get("isp", ""), "clean", clean, clean, p["width"], p["height"]))
        for level, name in p["noisy"].items():
            out.append((kind, photo, p.get("isp", ""), level, os.path.join(d, name), clean, p["width"], p["height"]))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--camera", required=True)
    ap.add_argument("--synthetic", required=True)
    ap.add_argument("--out")
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    a = ap.parse_args()
    tool = os.environ.get("CNRTOOL", os.path.join(ROOT, "build", "demo", "tools", "cnrtool"))
    ladder = json.load(open(os.path.join(TUNINGS, "ladder.json")))
    candidates = SHIPPED + sorted({n[:-5] for n in os.listdir(TUNINGS) if n.startswith("ladder-") and n.endswith(".json")
                                   and n != "ladder.json"})
    frames = frames_of(a.camera, "camera") + frames_of(a.synthetic, "synthetic")
    fit = fit_photographs()
    tmp = tempfile.mkdtemp()

    def run(args):
        return subprocess.run([tool] + args, check=True, capture_output=True, text=True).stdout

    def psnr(ref, test, w, h):
        p = json.loads(run(["compare", "-r", ref, "-i", test, "-W", str(w), "-H", str(h), "--json", "-"]))["tests"][0]["psnr"]
        return UNTOUCHED if p is None else p

    def score(f):
        kind, photo, isp, level, noisy, clean, w, h = f
        size = ["-W", str(w), "-H", str(h)]
        r = {"noisy": psnr(clean, noisy, w, h)}
        for t in candidates + ["auto"]:
            o = os.path.join(tmp, f"{kind}.{photo}.{isp}.{level}.{t}.nv21")
            tuning = (["-t", "auto", "--ladder", os.path.join(TUNINGS, "ladder.json")] if t == "auto"
                      else ["-t", os.path.join(TUNINGS, t + ".json")])
            run(["denoise", "-i", noisy, "-o", o] + size + tuning)
            r[t] = psnr(clean, o, w, h)
            os.remove(o)
        e = json.loads(run(["estimate", "-i", noisy] + size + ["--json"]))["frames"][0]
        d = np.fromfile(noisy, np.uint8)[w * h:].astype(np.float64) - np.fromfile(clean, np.uint8)[w * h:]
        r["estimate"] = [e["channel0"], e["channel1"], e["overall"]]
        t0, t1 = float(d[0::2].std()), float(d[1::2].std())
        r["true"] = [t0, t1, math.sqrt((t0 * t0 + t1 * t1) / 2)]
        return r

    done = 0
    results = []
    with cf.ThreadPoolExecutor(a.jobs) as pool:
        for r in pool.map(score, frames):
            results.append(r)
            done += 1
            if sys.stderr.isatty():
                print(f"\rquality.py: {done}/{len(frames)} frames", end="", file=sys.stderr)
    if sys.stderr.isatty():
        print(file=sys.stderr)
    if a.out:
        json.dump([{"frame": list(f), "scores": r} for f, r in zip(frames, results)], open(a.out, "w"), indent=1)

    order = {"clean": 0, "g1": 1, "g2": 2, "g3": 3, "g4": 4, "g5": 5, "low": 1, "medium": 2, "high": 3}
    groups = {}
    for f, r in zip(frames, results):
        key = (f[0], "fitting" if f[1] in fit else "held out", f[3])
        groups.setdefault(key, []).append(r)
    keys = sorted(groups, key=lambda k: (k[0], k[1] != "held out", order.get(k[2], 9)))

    print("| noise | photos | level | frames | noisy | light | default | strong | auto | best per frame | auto more than 0.3 dB below noisy |")
    print("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for k in keys:
        g = groups[k]
        mean = lambda t: sum(r[t] for r in g) / len(g)
        best = sum(max([r["noisy"]] + [r[t] for t in candidates]) for r in g) / len(g)
        if k[2] == "clean":
            touched = [r["auto"] for r in g if r["auto"] < UNTOUCHED]
            note = f"{len(touched)} touched" + (f" (lowest {min(touched):.2f} dB)" if touched else "")
        else:
            below = sum(1 for r in g if r["auto"] < r["noisy"] - 0.3)
            note = str(below) if below else "none"
        print(f"| {k[0]} | {k[1]} | {k[2]} | {len(g)} | {mean('noisy'):.2f} | " +
              " | ".join(f"{mean(t):.2f}" for t in SHIPPED) + f" | {mean('auto'):.2f} | {best:.2f} | {note} |")
    print()
    print("| noise | photos | level | true std | estimate, mean error | RMS error | channel 0 RMS | channel 1 RMS |")
    print("| --- | --- | --- | --- | ---: | ---: | ---: | ---: |")
    for k in keys:
        g = groups[k]
        if k[2] == "clean":
            e = [r["estimate"][2] for r in g]
            print(f"| {k[0]} | {k[1]} | clean | 0 | reads {min(e):.2f} .. {max(e):.2f} (mean {sum(e) / len(e):.2f}) | | | |")
            continue
        rel = np.array([[r["estimate"][c] / r["true"][c] - 1 for c in range(3)] for r in g])
        rms = np.sqrt((rel ** 2).mean(axis=0)) * 100
        t = [r["true"][2] for r in g]
        print(f"| {k[0]} | {k[1]} | {k[2]} | {min(t):.2f} .. {max(t):.2f} | {rel[:, 2].mean() * 100:+.1f}% | "
              f"{rms[2]:.1f}% | {rms[0]:.1f}% | {rms[1]:.1f}% |")


if __name__ == "__main__":
    main()
