#!/usr/bin/env bash
# Installs what is missing, builds the engine and starts it. Extra arguments go to the engine,
# for example: scripts/run.sh --headless --port 17891
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" build
"$root/scripts/build.sh"
exec "$root/build/zephyn" "$@"
