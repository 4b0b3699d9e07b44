#!/usr/bin/env bash
# The full check CI runs after the test command: one clang tree with
# AddressSanitizer + UndefinedBehaviorSanitizer builds the suite and the fuzz
# targets; each fuzzer runs for a bounded time from the committed corpus, then
# the suite runs under ASan + UBSan, then under ThreadSanitizer in a second
# tree. Warnings are errors in both trees. Last, the tree is compiled as the
# Mac build's compiler and C++ library see it (clang 16, libc++): the parts
# without Qt and GoogleTest built and linked, the benchmark's smoke run among
# them, the rest syntax-only (scripts/check_libcxx.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

cmake --preset asan
cmake --build --preset asan -j"$(nproc)"
scripts/fuzz.sh
scripts/sanitize.sh asan
scripts/sanitize.sh tsan
scripts/check_libcxx.sh
