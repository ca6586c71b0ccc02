#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Makes the shipped tunings with `cnrtool tuning make` from the parameters in
# tunings/parameters.txt, which scripts/fit_tunings.sh fits on the training
# photographs (default: medium noise, light: low, strong: high).
#
# Usage: scripts/make_tunings.sh [output directory]   (default: tunings/)
# Environment: CNRTOOL, the cnrtool to run (default: build/demo/tools/cnrtool,
# which scripts/demo.sh builds).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cnrtool="${CNRTOOL:-$root/build/demo/tools/cnrtool}"
out="${1:-$root/tunings}"
mkdir -p "$out"

while read -r name level arguments; do
  case "$name" in ''|'#'*) continue ;; esac
  # shellcheck disable=SC2086  # the arguments are words of the file
  "$cnrtool" tuning make $arguments --output "$out/$name.json"
done <"$root/tunings/parameters.txt"
