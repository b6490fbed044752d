#!/usr/bin/env bash
# Configures and builds Zephyn into build/.
#   BUILD_DIR   another build folder
#   BUILD_TYPE  CMake build type (default RelWithDebInfo)
#   TARGETS     ninja targets to build (default: everything)
# Extra arguments are passed to cmake, for example -DZEPHYN_SANITIZE=thread.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# shellcheck disable=SC2086
ninja -C "$build" ${TARGETS:-}
