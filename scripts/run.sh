#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the project and runs the main job: a programming session on the simulated emulator.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh build  # the build and the demo; scripts/test.sh installs the rest

# The build's progress as one line per step of ten percent (in place on a terminal); lines
# that are not progress (the compiler's messages) come through as they are.
progress() {
  local line percent shown=-10
  while IFS= read -r line; do
    if ! [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      echo "$line"
      continue
    fi
    percent=${BASH_REMATCH[1]}
    ((percent > shown && (percent >= shown + 10 || percent == 100))) || continue
    shown=$percent
    if [ -t 1 ]; then printf '\rrun: building %3d%%' "$percent"; else echo "run: building $percent%"; fi
  done
  if [ -t 1 ]; then echo; fi
}

echo "run: configuring build/default"
cmake --preset default >/dev/null
echo "run: building with $(nproc) jobs (the first build takes a few minutes)"
cmake --build --preset default -j"$(nproc)" | progress
echo "run: built; the demo follows"
echo
scripts/demo.sh
