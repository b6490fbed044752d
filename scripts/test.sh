#!/usr/bin/env bash
# The whole test suite, from a fresh machine: installs what is missing, builds, runs the C++
# tests, the browser tests, and the concurrent engine and server tests under ThreadSanitizer
# and AddressSanitizer.
#   SKIP_SANITIZERS=1     leave out the sanitizer builds (for a quick local run)
#   SKIP_RELEASE_BUILD=1  leave out the plain Release build of the engine
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs="$(nproc)"

step() { printf '\n=== %s (%ss)\n' "$1" "$SECONDS"; }

step "Dependencies"
scripts/install-deps.sh test

step "Build"
scripts/build.sh -DZEPHYN_WERROR=ON

step "C++ tests"
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

step "Browser tests"
(
  cd tests/web
  if [[ ! -d node_modules/playwright-core ]]; then npm ci --no-audit --no-fund; fi
  ZEPHYN_BINARY="$root/build/zephyn" npm test
)

if [[ -z "${SKIP_SANITIZERS:-}" ]]; then
  for sanitizer in thread address; do
    step "Engine, HTTP client and server tests under $sanitizer sanitizer"
    BUILD_DIR="$root/build-$sanitizer" BUILD_TYPE=Debug \
      TARGETS="zephyn engine_tests net_tests server_tests" \
      scripts/build.sh -DZEPHYN_SANITIZE="$sanitizer" -DZEPHYN_WERROR=ON
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ASAN_OPTIONS="detect_leaks=1:halt_on_error=1" \
      ctest --test-dir "build-$sanitizer" -j "$jobs" --output-on-failure --timeout 600 \
        -R '^(engine_tests|net_tests|server_tests)'
  done
fi

if [[ -z "${SKIP_RELEASE_BUILD:-}" ]]; then
  # What a user gets from a plain Release build must compile; warnings are shown, not fatal.
  step "Release build"
  BUILD_DIR="$root/build-release" BUILD_TYPE=Release TARGETS="zephyn" scripts/build.sh
fi

step "All tests passed"
