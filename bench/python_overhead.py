# SPDX-License-Identifier: BSD-2-Clause
"""What cnr.denoise costs over the library's own cnr() call, on a 1920x1080
frame: each call's wall time less the time the library session spent in
cnr() during it (cnr.library_seconds()), the median of many calls.

    scripts/bench.sh python     # builds build/bench-python, then runs this
    PYTHONPATH=build/host/python/module /usr/bin/python3 bench/python_overhead.py [CALLS]

Prints a Markdown table, a row per way of calling: the median wall time per
call, the median time in cnr(), and the median overhead (wall - cnr()), in ms.
"""
import statistics
import sys
import time

import numpy as np

import cnr

W, H = 1920, 1080


def measure(call, calls):
    call()   # the session, the tuning and the pages of the result made once
    walls, inside = [], []
    for _ in range(calls):
        before = cnr.library_seconds()
        start = time.perf_counter()
        call()
        wall = time.perf_counter() - start
        walls.append(wall)
        inside.append(cnr.library_seconds() - before)
    overheads = [w - i for w, i in zip(walls, inside)]
    return statistics.median(walls), statistics.median(inside), statistics.median(overheads)


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    # Noisy chroma around mid grey over a luma ramp: every stage of the
    # denoiser has work to do.
    rng = np.random.default_rng(7)
    frame = np.empty((H * 3 // 2, W), np.uint8)
    frame[:H] = np.linspace(16, 235, W, dtype=np.uint8)
    frame[H:] = np.clip(rng.normal(128, 6, (H // 2, W)), 0, 255).astype(np.uint8)
    flat = frame.reshape(-1)
    tuning = cnr.tuning("default")
    other = np.empty_like(frame)
    work = frame.copy()   # denoised again and again in place; `frame` stays noisy
    ways = [
        ("`denoise(frame, tuning=t)`: a new array", lambda: cnr.denoise(frame, tuning=tuning)),
        ("`denoise(flat, W, H, 'default')`: a new array", lambda: cnr.denoise(flat, W, H, "default")),
        ("`denoise(work, tuning=t, out=work)`: in place", lambda: cnr.denoise(work, tuning=tuning, out=work)),
        ("`denoise(frame, tuning=t, out=other)`", lambda: cnr.denoise(frame, tuning=tuning, out=other)),
        ("`denoise(frame)`: tuning 'auto', the estimate included", lambda: cnr.denoise(frame)),
        ("`estimate(frame)` alone", lambda: cnr.estimate(frame)),
    ]
    print(f"cnr {cnr.__version__}, {W}x{H} frame, median of {calls} calls:")
    print()
    print("| call | ms per call | in cnr() | overhead |")
    print("| --- | ---: | ---: | ---: |")
    for name, call in ways:
        wall, inside, overhead = measure(call, calls)
        print(f"| {name} | {wall * 1e3:.3f} | {inside * 1e3:.3f} | {overhead * 1e3:.3f} |")


if __name__ == "__main__":
    main()
