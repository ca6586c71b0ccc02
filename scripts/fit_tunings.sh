#!/usr/bin/env bash
# Refits the shipped tunings on the training photographs and records their
# parameters in tunings/parameters.txt, from which scripts/make_tunings.sh
# makes the tuning files.
#
#   default  medium noise     light  low noise     strong  high noise
#
# The eight photographs of ../shared/training are turned into clean/noisy
# pairs by its make_pairs.py. The tunings are fitted on four of them
# (aitzgorri, garden, ladybird, picos) and scored on the other four (bridge,
# kite, life, wood), which the fit never sees; the bundled sample frame is
# never fitted on either, and is scored as a further check.
#
# Usage: scripts/fit_tunings.sh [work directory]   (default: a new temporary one)
# Environment: CNRTOOL (default: a release cnrtool built in build/fit),
#   TRAINING (default: /work/shared/training), JOBS (worker processes of the
#   fit; default 6), PYTHON (default /usr/bin/python3, with numpy and OpenCV).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
training="${TRAINING:-/work/shared/training}"
python="${PYTHON:-/usr/bin/python3}"
jobs="${JOBS:-6}"
work="${1:-$(mktemp -d /tmp/cnr-fit-XXXXXX)}"
mkdir -p "$work"

if [ -z "${CNRTOOL:-}" ]; then
  cmake -S "$root" -B "$root/build/fit" -DCMAKE_BUILD_TYPE=Release -DCNR_BUILD_TESTS=OFF -DCNR_BUILD_TOOLS=ON \
    >"$root/build/fit.configure.log" 2>&1 || { cat "$root/build/fit.configure.log"; exit 1; }
  cmake --build "$root/build/fit" --target cnrtool -j 4 >"$root/build/fit.build.log" 2>&1 \
    || { tail -40 "$root/build/fit.build.log"; exit 1; }
  CNRTOOL="$root/build/fit/tools/cnrtool"
fi
cnrtool="$CNRTOOL"

echo "==> pairs in $work"
"$python" "$training/make_pairs.py" "$work" >/dev/null
"$python" - "$work" <<'PY'
import json, sys
d = sys.argv[1]
pairs = json.load(open(f"{d}/pairs.json"))
fit = {"aitzgorri", "garden", "ladybird", "picos"}
json.dump([p for p in pairs if p["name"] in fit], open(f"{d}/fit.json", "w"), indent=1)
json.dump([p for p in pairs if p["name"] not in fit], open(f"{d}/held.json", "w"), indent=1)
PY

# The mean chroma PSNR of a tuning on the pairs of one level, and the
# noisy input's: `tuning fit --max-steps 0` scores its start and writes nothing.
score() {  # pairs level tuning
  "$cnrtool" tuning fit --pairs "$1" --level "$2" --start "$3" --max-steps 0 -o /dev/null -j "$jobs" 2>/dev/null
}

params="$work/parameters.txt"
{
  echo "# Parameters of the shipped tunings: name, noise level, cnrtool tuning make arguments."
  echo "# Written by scripts/fit_tunings.sh (tuning fit on the training pairs); read by scripts/make_tunings.sh."
} >"$params"
for entry in default:medium light:low strong:high; do
  name="${entry%%:*}" level="${entry##*:}"
  echo "==> $name: tuning fit on the $level pairs of fit.json"
  start=$(date +%s)
  "$cnrtool" tuning fit --pairs "$work/fit.json" --level "$level" -o "$work/$name.json" \
    --report "$work/$name.fit.png" -j "$jobs" >"$work/$name.fit.txt" 2>"$work/$name.fit.log"
  cat "$work/$name.fit.txt"
  echo "($(( $(date +%s) - start )) s with $jobs worker processes)"
  echo "$name $level $(sed -n 's/^tuning make arguments: //p' "$work/$name.fit.txt")" >>"$params"
  echo "--> held-out pairs, $level: the new $name against the one it replaces"
  score "$work/held.json" "$level" "$work/$name.json" >"$work/$name.held.txt"
  score "$work/held.json" "$level" "$root/tunings/$name.json" >"$work/$name.held.old.txt"
  paste <(grep -v '^tuning make' "$work/$name.held.txt" | awk '{print $1, $2, $3}') \
    <(grep -v '^tuning make' "$work/$name.held.old.txt" | awk '{print $3}') \
    | sed '1s/.*/pair noisy new before/' | column -t
done

cp "$params" "$root/tunings/parameters.txt"
CNRTOOL="$cnrtool" "$root/scripts/make_tunings.sh"
echo "==> wrote tunings/parameters.txt and the tunings; the bundled sample with them:"
sample="$root/samples/dandelions_1280x720"
for name in light default strong; do
  "$cnrtool" denoise -i "$sample.noisy.nv21" -o "$work/sample.$name.nv21" -W 1280 -H 720 -t "$root/tunings/$name.json" 2>/dev/null
done
"$cnrtool" compare -r "$sample.clean.nv21" -t "$sample.noisy.nv21" -t "$work/sample.light.nv21" \
  -t "$work/sample.default.nv21" -t "$work/sample.strong.nv21" -W 1280 -H 720
