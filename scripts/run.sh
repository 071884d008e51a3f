#!/usr/bin/env bash
# Sets everything up and runs the main job: the engine's status for the
# default state directory.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec build/engine/tessary status "$@"
