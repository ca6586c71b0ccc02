#!/usr/bin/python3
# SPDX-License-Identifier: BSD-2-Clause
"""A plain bilateral filter of each chroma plane, as a yardstick for the tunings.

    tune/bilateral_ceiling.py PAIRS.json [--levels g1,g2,...] [--fit-photos a,b,...] [--jobs N] [--json OUT]

Every chroma plane (V and U on their own, at chroma resolution) of each noisy
frame goes through OpenCV's cv2.bilateralFilter with a 13x13 window (d=13);
per level its two sigmas (range sigmaColor, in code values, and spatial
sigmaSpace, in chroma pixels) are grid-searched for the best mean chroma PSNR
on the fitting photos and then scored on the held-out ones. Chroma PSNR is
what `cnrtool compare` and `cnrtool tuning fit` measure: U and V pooled per
frame (identical planes score 100 dB), averaged over the frames.

PAIRS.json is make_camera_pairs.py's camera_pairs.json or make_pairs.py's
pairs.json (paths relative to it). The fitting photos default to
scripts/training.sh's; a frame is a photo's when its name is the photo's or
starts with the photo's name and "_" (camera pairs: aitzgorri_1280x720).
Needs numpy and OpenCV (Debian: python3-numpy python3-opencv).
"""
import argparse
import concurrent.futures as cf
import json
import math
import os
import re
import sys

import cv2
import numpy as np

SIGMA_COLOR = [1.5, 2, 3, 4, 6, 8, 11, 16, 22, 32, 45, 64, 90, 128, 180, 256]
SIGMA_SPACE = [0.75, 1, 1.5, 2, 3, 4, 6, 9, 13, 20]
WINDOW = 13
MAX_PSNR = 100.0


def default_fit_photos():
    here = os.path.dirname(os.path.abspath(__file__))
    text = open(os.path.join(here, "..", "scripts", "training.sh")).read()
    m = re.search(r"^fit_photographs=([\w,]+)", text, re.M)
    return m.group(1).split(",")


def chroma_of(path, w, h):
    data = np.fromfile(path, np.uint8)
    if data.size != w * h * 3 // 2:
        sys.exit(f"bilateral_ceiling.py: {path}: {data.size} bytes, not one {w}x{h} NV21 frame")
    return data[w * h:].reshape(h // 2, w // 2, 2)


def psnr(se, n):
    return MAX_PSNR if se == 0 else min(MAX_PSNR, 10 * math.log10(255.0 * 255.0 * n / se))


def frame_errors(job):
    """Squared errors of one frame: noisy, then per (sigmaColor, sigmaSpace)."""
    clean_path, noisy_path, w, h = job
    cv2.setNumThreads(1)  # one core per worker process
    clean = chroma_of(clean_path, w, h).astype(np.int64)
    noisy = chroma_of(noisy_path, w, h)
    out = {"noisy": float(((noisy.astype(np.int64) - clean) ** 2).sum()), "grid": {}}
    planes = [np.ascontiguousarray(noisy[..., c]) for c in range(2)]
    for sc in SIGMA_COLOR:
        for ss in SIGMA_SPACE:
            se = 0
            for c in range(2):
                f = cv2.bilateralFilter(planes[c], WINDOW, sc, ss)
                se += int(((f.astype(np.int64) - clean[..., c]) ** 2).sum())
            out["grid"][(sc, ss)] = float(se)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("pairs")
    ap.add_argument("--levels", help="comma list (default: every level of the file)")
    ap.add_argument("--fit-photos", help="comma list (default: scripts/training.sh's fit_photographs)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--json", help="also write the figures as JSON here")
    a = ap.parse_args()

    doc = json.load(open(a.pairs))
    base = os.path.dirname(os.path.abspath(a.pairs))
    levels = []
    for e in doc:
        for level in e["noisy"]:
            if level not in levels:
                levels.append(level)
    if a.levels:
        wanted = a.levels.split(",")
        missing = [l for l in wanted if l not in levels]
        if missing:
            sys.exit(f"bilateral_ceiling.py: {a.pairs} has no level {missing[0]} (it has {', '.join(levels)})")
        levels = wanted
    fit_photos = a.fit_photos.split(",") if a.fit_photos else default_fit_photos()

    def is_fit(name):
        return any(name == p or name.startswith(p + "_") for p in fit_photos)

    jobs, keys = [], []
    for level in levels:
        for e in doc:
            if level not in e["noisy"]:
                continue
            name = e["name"] + ("." + e["isp"] if "isp" in e else "")
            jobs.append((os.path.join(base, e["clean"]), os.path.join(base, e["noisy"][level]), e["width"], e["height"]))
            keys.append((level, name, is_fit(e["name"]), e["width"] * e["height"] // 2))
    with cf.ProcessPoolExecutor(max_workers=a.jobs) as pool:
        results = list(pool.map(frame_errors, jobs))

    report = {"window": WINDOW, "fit_photos": fit_photos, "levels": {}}
    print(f"plain {WINDOW}x{WINDOW} bilateral filter of each chroma plane (cv2.bilateralFilter), sigmas fitted per "
          f"level on {','.join(fit_photos)}; mean chroma PSNR, dB")
    print(f"{'level':8} {'sigmaColor':>10} {'sigmaSpace':>10} {'fit noisy':>10} {'fit':>8} "
          f"{'held noisy':>10} {'held-out':>8} {'frames':>7}")
    for level in levels:
        idx = [i for i, k in enumerate(keys) if k[0] == level]
        fit = [i for i in idx if keys[i][2]]
        held = [i for i in idx if not keys[i][2]]
        if not fit or not held:
            sys.exit(f"bilateral_ceiling.py: level {level} needs frames of fitting and of held-out photos")

        def mean_psnr(frames, grid=None):
            return float(np.mean([psnr(results[i]["noisy"] if grid is None else results[i]["grid"][grid], keys[i][3])
                                  for i in frames]))

        best = max(results[fit[0]]["grid"], key=lambda g: (mean_psnr(fit, g), -g[0], -g[1]))
        row = {"sigma_color": best[0], "sigma_space": best[1], "fit_noisy": mean_psnr(fit), "fit": mean_psnr(fit, best),
               "held_noisy": mean_psnr(held), "held": mean_psnr(held, best), "fit_frames": len(fit),
               "held_frames": len(held),
               "held_per_frame": {keys[i][1]: psnr(results[i]["grid"][best], keys[i][3]) for i in held}}
        report["levels"][level] = row
        print(f"{level:8} {best[0]:10g} {best[1]:10g} {row['fit_noisy']:10.2f} {row['fit']:8.2f} "
              f"{row['held_noisy']:10.2f} {row['held']:8.2f} {len(fit):3d}+{len(held):<3d}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
