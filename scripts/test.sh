#!/usr/bin/env bash
# Builds the relay with its tests (installing what is missing) and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test

# Tests talk to Qlab's fixed UDP port and to servers on loopback: where a
# private network namespace can be had, they run in one, so a real Qlab or a
# second test run on this machine neither disturbs them nor gets their triggers.
isolated() {
  if unshare --net true 2>/dev/null; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_BUILD_BENCH=OFF
cmake --build build-test -j"$(nproc)"
isolated ctest --test-dir build-test --output-on-failure --no-tests=error -j2
