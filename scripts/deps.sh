#!/usr/bin/env bash
# Installs the Debian packages the builds need, when any is missing.
# Usage: scripts/deps.sh [host|cross|tools|all]...   (default: all)
set -euo pipefail

host=(cmake g++ make libsimde-dev googletest libbenchmark-dev)
cross=(g++-arm-linux-gnueabihf g++-aarch64-linux-gnu qemu-user-static)
tools=(libcli11-dev nlohmann-json3-dev libpng-dev)

want=()
for set in "${@:-all}"; do
  case "$set" in
    host) want+=("${host[@]}") ;;
    cross) want+=("${cross[@]}") ;;
    tools) want+=("${tools[@]}") ;;
    all) want+=("${host[@]}" "${cross[@]}" "${tools[@]}") ;;
    *) echo "deps.sh: unknown package set '$set'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}" >&2
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
