#!/usr/bin/env bash
# Builds the relay with its tests (installing what is missing) and runs them
# all, then each fuzzer for a bounded time, then the suite again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
. scripts/private_net.sh

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_BUILD_BENCH=OFF
cmake --build build-test -j"$(nproc)"
scripts/check_macos_files.sh build-test
run_in_private_net ctest --test-dir build-test --output-on-failure --no-tests=error

scripts/fuzz.sh
scripts/sanitize.sh asan --no-tests=error
scripts/sanitize.sh tsan --no-tests=error
