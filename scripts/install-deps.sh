#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need.
# Quiet and quick when everything is already there; asks apt only for what is missing.
set -euo pipefail

# Run time: libcrypto.so.3 (libssl3) and libcurl.so.4 are loaded by soname
# when first needed; their -dev packages bring them and their headers.
# Tests: openssl makes a test certificate authority; curl is the stack
# script's probe; time measures the launcher's memory in its benchmark.
packages=(
  build-essential cmake ninja-build pkg-config ccache git
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev libssl-dev
  libcli11-dev nlohmann-json3-dev
  libtoml11-dev libtsl-ordered-map-dev
  libdeflate-dev zlib1g-dev libsqlite3-dev uuid-dev
  libkainjow-mustache-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  libgtest-dev libdtl-dev diffutils
  clang-16 libclang-rt-16-dev clang-format
  openssl curl time
  chromium
)

# The web interface's browser tests drive Debian's chromium with
# playwright-core, installed exactly as package-lock.json pins it (never a
# downloaded browser). Node 20 and npm come with the machine.
ui_tests=components/ui/tests
install_node_packages() {
  [[ -d "$ui_tests/node_modules/playwright-core" ]] && return 0
  if ! command -v npm >/dev/null; then
    echo "npm not found: the browser tests need Node 20 and npm" >&2
    return 0
  fi
  echo "Installing the browser tests' node packages (npm ci in $ui_tests)"
  (cd "$ui_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
}
cd "$(dirname "$0")/.."

# One dpkg-query for the whole list: it is on the path of every `make run`.
declare -A installed=()
while read -r name state; do
  [[ "$state" == "install ok installed" ]] && installed["$name"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  install_node_packages
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
((EUID == 0)) || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
install_node_packages
