#!/usr/bin/env bash
# The full check CI runs after the test command: one clang tree with
# AddressSanitizer + UndefinedBehaviorSanitizer builds the suite and the fuzz
# targets; each fuzzer runs for a bounded time from the committed corpus, then
# the suite runs under ASan + UBSan, then under ThreadSanitizer in a second
# tree. Warnings are errors in both trees. Last, the benchmark is built as it
# is run (Release) and makes a smoke run: its figures mean nothing here, but a
# lost or reordered trigger, or a part that no longer runs, fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
scripts/fuzz.sh
scripts/sanitize.sh asan
scripts/sanitize.sh tsan

cmake --preset bench
cmake --build --preset bench -j"$(nproc)"
. scripts/private_net.sh
run_in_private_net build/bench/bench/relay_bench --quick --no-program
