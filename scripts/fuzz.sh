#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz preset and runs every fuzz target for a bounded time (FUZZ_SECONDS each,
# default 45), two at a time, from a copy of its seed corpus. A crash leaves its input in
# build/fuzz/artifacts and fails the script; each target's executions are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-45}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$(nproc)"
work=build/fuzz/work
artifacts=build/fuzz/artifacts
rm -rf "$work"
mkdir -p "$work" "$artifacts"

run_target() {
  local target="$1" seconds="$2" work="$3" artifacts="$4"
  mkdir -p "$work/$target"
  if ! "build/fuzz/tests/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$work/$target" "tests/fuzz/corpus/$target" >"$work/$target.log" 2>&1; then
    echo "fuzz: $target failed, see $work/$target.log and $artifacts"
    tail -40 "$work/$target.log"
    return 1
  fi
  echo "fuzz: $target $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target.log" | tail -1 | grep -o '[0-9]*$') executions"
}
export -f run_target

targets=$(find build/fuzz/tests/fuzz -maxdepth 1 -name '*_fuzzer' -type f -executable -printf '%f\n' | sort)
printf '%s\n' $targets | xargs -P 2 -I{} bash -c 'run_target "$@"' _ {} "$seconds" "$work" "$artifacts"
