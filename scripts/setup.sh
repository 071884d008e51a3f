#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt that are
# missing, then configures and builds everything into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/packages.txt)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# npm ships inside some Node.js builds and apart in Debian's.
if ! command -v npm >/dev/null; then
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends npm
fi

# The browser tests' npm packages, pinned by their lock file.
if ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.korvane-lock.json; then
  (cd tests/browser && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.korvane-lock.json)
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
