#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need.
# Quiet and quick when everything is already there; asks apt only for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  libcli11-dev nlohmann-json3-dev libfmt-dev
  libtoml11-dev libtsl-ordered-map-dev
  libdeflate-dev zlib1g-dev libsqlite3-dev sqlite3 uuid-dev
  libgtest-dev libgmock-dev libdtl-dev diffutils
  clang-16 libclang-rt-16-dev clang-format
  hyperfine valgrind openssl curl time
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
((${#missing[@]} == 0)) && exit 0

echo "Installing: ${missing[*]}"
sudo=""
((EUID == 0)) || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
