#!/usr/bin/env bash
# Builds the project and runs its whole test suite under the sanitizers.
#   scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan
#   scripts/sanitize.sh tsan   ThreadSanitizer, in build-tsan
# Further arguments go to ctest (e.g. -R websocket). The slow "soak" runs are
# left to the ordinary build. Any sanitizer report fails the test it occurs in.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
mode=${1:-}
shift || true
case "$mode" in
  asan) sanitize=address,undefined ;;
  tsan) sanitize=thread ;;
  *) echo "usage: $0 asan|tsan [ctest arguments]" >&2; exit 2 ;;
esac
build="$root/build-$mode"
"$root/scripts/setup.sh" test  # only what is missing: the tools and the test broker
. "$root/scripts/private_net.sh"

cmake -S "$root" -B "$build" -DRELAY_SANITIZE="$sanitize" -DRELAY_BUILD_BENCH=OFF -DRELAY_BUILD_FUZZ=OFF
cmake --build "$build" -j"$(nproc)"

# Findings abort the process with a non-zero status, so ctest sees them.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp:print_suppressions=0"

cd "$build"
run_in_private_net ctest --output-on-failure --label-exclude soak "$@"
