#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail
pkgs=(
  cmake ninja-build g++ make pkg-config git
  libboost1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libre2-dev libsqlite3-dev libssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 sqlite3
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
