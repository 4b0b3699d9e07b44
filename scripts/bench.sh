#!/usr/bin/env bash
# Builds the benchmark in Release and runs it: trigger latency and throughput of
# the relay beside a bare forwarder, over ws and wss, single cues as a show sends
# them, then the whole program (window under Xvfb). Arguments go to relay_bench:
#   --show                        single cues only, every path and the whole
#                                 program, over ws and wss (about five minutes)
#   --transports ws --no-cues     the run as it was before wss and single cues
#                                 (about five minutes)
#   --quick                       a smoke run; --no-program: the relay core only
# docs/benchmark.md explains the figures. A full run takes about fourteen minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run

if ! command -v Xvfb >/dev/null; then
  sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  echo "Installing: xvfb"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends xvfb
fi

cmake --preset bench >/dev/null
cmake --build --preset bench -j"$(nproc)"

# The benchmark takes Qlab's UDP port and the window's local server port
# (8080): in a network namespace of its own it disturbs nothing else.
source scripts/private_net.sh
run_in_private_net build/bench/bench/relay_bench "$@"
