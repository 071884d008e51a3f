#!/usr/bin/env bash
# Sets everything up and runs the main job: the loopback dashboard, which
# scans the default root ("/") at once when there is no catalog yet.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
tessary=build/engine/tessary

if [ "$(id -u)" -eq 0 ]; then
  echo "The dashboard runs as an ordinary user (tessary serve refuses root); as root this scans / and prints the status instead."
  "$tessary" scan >/dev/null
  exec "$tessary" status
fi
# The banner on standard error names the address to open in a browser.
exec "$tessary" serve "$@"
