#!/usr/bin/env bash
# Compiles the tree as the Mac build's compiler sees it: clang 16, the oldest
# LLVM that Apple's compiler can be, with libc++, the C++ library that Apple
# ships, where Linux builds use libstdc++. Warnings are errors.
#  1. What needs neither Qt nor GoogleTest (Debian builds both for libstdc++)
#     is built and linked: the relay core, the test kit and the benchmark,
#     unoptimised with assertions on, the quickest to build. The benchmark's smoke run then relays over ws and wss on
#     libc++; its figures mean nothing here, but a lost or reordered trigger,
#     or a part that no longer runs, fails it.
#  2. Every other source is compiled syntax-only with its own target's flags.
# The sources for Apple only (the system log, Objective-C++) are left to the Mac.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
. scripts/private_net.sh

cmake --preset libcxx
cmake --build --preset libcxx -j"$(nproc)"
run_in_private_net build/libcxx/bench/relay_bench --quick --no-program

cmake --preset libcxx-syntax
scripts/syntax_check.py build/libcxx-syntax build/libcxx \
  --skip relay/system_log_apple.cpp --skip app/macos/show_activity.mm
