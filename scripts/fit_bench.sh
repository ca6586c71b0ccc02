#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Times `cnrtool tuning fit --pairs P --level medium` on the four fitting
# pairs of the training photographs (1280x720) with a given number of worker
# processes, and prints the wall time and the fitted score.
#
# Usage: scripts/fit_bench.sh [workers]   (default 8)
# Environment: CNRTOOL (default: build/fit/tools/cnrtool, which
#   scripts/fit_tunings.sh builds), TRAINING, PYTHON as for fit_tunings.sh.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cnrtool="${CNRTOOL:-$root/build/fit/tools/cnrtool}"
source "$root/scripts/training.sh"
python="${PYTHON:-/usr/bin/python3}"
workers="${1:-8}"
work="$(mktemp -d /tmp/cnr-fit-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

"$python" "$training/make_pairs.py" "$work" >/dev/null
"$python" - "$work" "$fit_photographs" <<'PY'
import json, sys
d = sys.argv[1]
fit = set(sys.argv[2].split(","))
json.dump([p for p in json.load(open(f"{d}/pairs.json")) if p["name"] in fit], open(f"{d}/fit.json", "w"))
PY
start=$(date +%s.%N)
"$cnrtool" tuning fit --pairs "$work/fit.json" --level medium -o "$work/t.json" -j "$workers" \
  >"$work/table.txt" 2>"$work/log.txt"
end=$(date +%s.%N)
tail -1 "$work/log.txt"
grep '^mean' "$work/table.txt"
awk -v s="$start" -v e="$end" -v w="$workers" 'BEGIN { printf "tuning fit, 4 pairs of 1280x720 at medium, %s worker processes: %.1f s wall\n", w, e - s }'
