#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# pip install of the repository as a Python user does it (run by CTest as
# python.pip_install): a fresh virtual environment that sees Debian's numpy
# (--system-site-packages), `pip install --no-build-isolation --no-index` of
# the source tree into it, offline; then, from outside the source tree and
# with no PYTHONPATH, the installed package must import from the environment,
# load its libraries from its own folder, find its shipped tunings and ladder
# and denoise the sample frame.
#
# Usage: pip_install.sh SOURCE_DIR CMAKE_BUILD_DIR
#   CMAKE_BUILD_DIR: where setup.py's CMake build is kept between runs.
# Environment: PYTHON (the interpreter; default python3), CNR_VERSION,
#   CMAKE_BUILD_PARALLEL_LEVEL (the build's jobs).
set -euo pipefail

source_dir="$1" build_dir="$2"
python="${PYTHON:-python3}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$python" -m venv --system-site-packages "$work/venv" || fail "python3 -m venv"
if ! CNR_WHEEL_BUILD_DIR="$build_dir" PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1 \
     "$work/venv/bin/python" -m pip install --no-build-isolation --no-index "$source_dir" >"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log"
  fail "pip install --no-build-isolation --no-index $source_dir"
fi

cd "$work"
env -u PYTHONPATH -u LD_LIBRARY_PATH CNR_LOG= CNR_LOG_FILE= SAMPLES="$source_dir/samples" VENV="$work/venv" \
    CNR_VERSION="${CNR_VERSION:-}" "$work/venv/bin/python" - <<'PY' || fail "the installed package"
import os, sys
import numpy as np
import cnr

venv = os.path.realpath(os.environ["VENV"])
package = os.path.dirname(os.path.realpath(cnr.__file__))
assert package.startswith(venv + os.sep), f"cnr imported from {package}, not from {venv}"
assert os.environ["CNR_VERSION"] in ("", cnr.__version__), cnr.__version__
# The extension's libraries are the package's own, found through its RUNPATH.
loaded = {os.path.realpath(l.split()[-1]) for l in open("/proc/self/maps") if "/libcnr" in l}
assert loaded == {os.path.join(package, "libcnr.so.0"), os.path.join(package, "libcnrtune.so.0")}, loaded
assert {"default", "light", "strong"} <= set(cnr.tunings()), cnr.tunings()

W, H = 1280, 720
noisy = np.fromfile(os.path.join(os.environ["SAMPLES"], "dandelions_1280x720.noisy.nv21"), np.uint8)
clean = np.fromfile(os.path.join(os.environ["SAMPLES"], "dandelions_1280x720.clean.nv21"), np.uint8)
frame = noisy.reshape(H * 3 // 2, W)
before = cnr.compare(clean, noisy, W, H)["psnr"]
for tuning in ("auto", "default"):
    gain = cnr.compare(clean, cnr.denoise(frame, tuning=tuning), W, H)["psnr"] - before
    assert gain > 3, f"tuning {tuning}: {gain:.2f} dB"
print(f"pip install: cnr {cnr.__version__} from {package}")
PY
