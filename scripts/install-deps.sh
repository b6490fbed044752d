#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages Zephyn needs, only those that are missing.
#   scripts/install-deps.sh build   compilers and libraries
#   scripts/install-deps.sh test    the above plus Node.js and Chromium for the browser tests
#   scripts/install-deps.sh bench   the above plus nginx and aria2 for the benchmarks
set -euo pipefail

level="${1:-build}"
packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev libboost-dev nlohmann-json3-dev
          libssl-dev libre2-dev libfmt-dev libgtest-dev libgmock-dev)
if [[ "$level" == test || "$level" == bench ]]; then
  # Korean and Japanese fonts only make the screenshots of the browser tests readable.
  packages+=(nodejs npm chromium fonts-nanum fonts-ipafont-gothic)
fi
if [[ "$level" == bench ]]; then
  packages+=(nginx aria2 curl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (nvm, nodesource): a working node and npm suffice.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}")
  missing=("${missing[@]/npm}")
fi
read -r -a missing <<< "${missing[*]}"
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
