#!/usr/bin/env bash
# Builds the relay (installing what is missing) and starts the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake --preset run
cmake --build --preset run -j"$(nproc)"
exec build/run/app/qlab-relay
