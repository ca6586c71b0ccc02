#!/usr/bin/env bash
# Refits the shipped tunings on the training photographs and records their
# parameters in tunings/parameters.txt, from which scripts/make_tunings.sh
# makes the tuning files.
#
#   default  medium noise     light  low noise     strong  high noise
#
# and the tunings of the ladder of --tuning auto (ladder-low, ladder-medium,
# ladder-high): starting from those three, fitted together through the
# ladder (`tuning fit --ladder`), then assembled into tunings/ladder.json by
# scripts/make_ladder.sh --assemble. At the end, --tuning auto is scored on
# every training frame.
#
# The eight photographs of ../shared/training are turned into clean/noisy
# pairs by its make_pairs.py. The tunings are fitted on four of them
# (aitzgorri, garden, ladybird, picos) and scored on the other four (bridge,
# kite, life, wood), which the fit never sees; the bundled sample frame is
# never fitted on either, and is scored as a further check.
#
# Usage: scripts/fit_tunings.sh [work directory]   (default: a new temporary one)
# Environment: CNRTOOL (default: a release cnrtool built in build/fit),
#   TRAINING (default: ../shared/training beside the project), JOBS (worker processes of the
#   fit; default 6), PYTHON (default /usr/bin/python3, with numpy and OpenCV).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/training.sh"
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
"$python" - "$work" "$fit_photographs" <<'PY'
import json, sys
d = sys.argv[1]
pairs = json.load(open(f"{d}/pairs.json"))
fit = set(sys.argv[2].split(","))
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

# The ladder's tunings: fitted together through the ladder, starting from the
# tunings fitted per level, at the points' noise levels recorded in the ladder.
# The fit is guarded by 1 dB: a fitting frame that ends less than 1 dB above
# its noisy input costs the mean score what it falls short. The default 0.1 dB
# binds on no fitting frame (the closest, aitzgorri at low noise, ends 0.4 dB
# above its input) and gives the unguarded ladder, which leaves the textured
# held-out life at low noise 0.02 dB below its input; 1 dB binds on aitzgorri
# and keeps every training frame above its input.
echo "==> the ladder's tunings: tuning fit --ladder on every level of fit.json"
for level in low medium high; do
  case "$level" in low) from=light ;; medium) from=default ;; high) from=strong ;; esac
  cp "$root/tunings/$from.json" "$root/tunings/ladder-$level.json"
done
"$root/scripts/make_ladder.sh" --assemble "$work/ladder.start.json"
"$cnrtool" tuning fit --pairs "$work/fit.json" --ladder "$work/ladder.start.json" -o "$work/ladder.fit.json" \
  --guard 1 --report "$work/ladder.fit.png" -j "$jobs" >"$work/ladder.fit.txt" 2>"$work/ladder.fit.log"
cat "$work/ladder.fit.txt"
sed -n 's/^point \([a-z]*\): tuning make arguments: /ladder-\1 \1 /p' "$work/ladder.fit.txt" >>"$params"
cp "$params" "$root/tunings/parameters.txt"
CNRTOOL="$cnrtool" "$root/scripts/make_tunings.sh"
"$root/scripts/make_ladder.sh" --assemble

echo "==> --tuning auto with the new ladder, every training frame (fit: the first four photographs)"
for level in low medium high; do
  for name in aitzgorri garden ladybird picos bridge kite life wood; do
    "$cnrtool" denoise -i "$work/$name.$level.nv21" -o "$work/auto.nv21" -W 1280 -H 720 --tuning auto \
      --ladder "$root/tunings/ladder.json" 2>/dev/null
    echo "$level $name $("$cnrtool" compare -r "$work/$name.clean.nv21" -t "$work/$name.$level.nv21" \
      -t "$work/auto.nv21" -W 1280 -H 720 | awk 'NR > 2 { printf "%s ", $1 }')"
  done
done | awk '{ print; k = $1; s[k] += $4; z[k] += $3; n[k]++; if ($4 < $3) below[k]++ }
  END { for (k in s) printf "%-6s mean: noisy %.2f, auto %.2f, %d below noisy\n", k, z[k] / n[k], s[k] / n[k], below[k] }'
echo "==> wrote tunings/parameters.txt and the tunings; the bundled sample with them:"
sample="$root/samples/dandelions_1280x720"
for name in light default strong; do
  "$cnrtool" denoise -i "$sample.noisy.nv21" -o "$work/sample.$name.nv21" -W 1280 -H 720 -t "$root/tunings/$name.json" 2>/dev/null
done
"$cnrtool" compare -r "$sample.clean.nv21" -t "$sample.noisy.nv21" -t "$work/sample.light.nv21" \
  -t "$work/sample.default.nv21" -t "$work/sample.strong.nv21" -W 1280 -H 720
