#!/usr/bin/env bash
# Builds the relay (installing what is missing) and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DRELAY_BUILD_TESTS=OFF -DRELAY_BUILD_BENCH=OFF
cmake --build build --target qlab-relay -j"$(nproc)"
exec build/app/qlab-relay
