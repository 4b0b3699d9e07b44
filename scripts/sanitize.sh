#!/usr/bin/env bash
# Builds the project and runs its test suite under the sanitizers (clang):
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, in build/asan
#   scripts/sanitize.sh tsan   ThreadSanitizer, in build/tsan
# Further arguments go to ctest (e.g. -R websocket). The slow "soak" run is left
# to the ordinary build, and the TSan build leaves out the suites that start no
# thread. Any sanitizer report fails the test it occurs in; the sanitizer
# options are set by the test presets in CMakePresets.json.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
shift || true
case "$mode" in
  asan | tsan) ;;
  *) echo "usage: $0 asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
scripts/setup.sh test  # only what is missing: the tools and the test broker
. scripts/private_net.sh

cmake --preset "$mode"
cmake --build --preset "$mode" -j"$(nproc)"
run_in_private_net ctest --preset "$mode" -j"$(nproc)" "$@"
