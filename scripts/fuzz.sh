#!/usr/bin/env bash
# Builds the libFuzzer targets (in the ASan + UBSan tree, build/asan) and runs
# each one for a bounded time, starting from the committed seed corpus. Exits
# non-zero on any crash, sanitizer report, leak or input that takes too long.
#   RELAY_FUZZ_SECONDS  time per target (default 30)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/asan"
seconds=${RELAY_FUZZ_SECONDS:-30}
targets=(stomp_frames client_message)
"$root/scripts/setup.sh" test  # only what is missing: the tools and the test broker
. "$root/scripts/private_net.sh"

cd "$root"
cmake --preset asan
cmake --build --preset fuzz -j"$(nproc)"

failed=()
for target in "${targets[@]}"; do
  # New inputs go to the build tree; the committed corpus is only read.
  work="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== fuzzing $target for ${seconds}s"
  # -close_fd_mask=1: the client prints a line per trigger; stdout would slow the run.
  if ! run_in_private_net "$build/fuzz/${target}_fuzz" \
      -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -close_fd_mask=1 -print_final_stats=1 \
      -dict="$root/fuzz/stomp.dict" -artifact_prefix="$artifacts/" \
      "$work" "$root/fuzz/corpus/$target"; then
    failed+=("$target")
    echo "== $target found a fault; the input is in $artifacts" >&2
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
