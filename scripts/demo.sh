#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A complete programming session on the simulated emulator with a factory-fresh chip: show
# the emulator and the part, program the example image, verify it in a separate run (the
# simulated chip keeps its memories in a state file between runs), read the fuses.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MKII_BUILD_DIR:-build/default}
mkii=$build/tools/mkii/mkii
image=$build/examples/blink/blink.hex
if [ ! -x "$mkii" ] || [ ! -f "$image" ]; then
  echo "demo: $mkii or $image is missing; build first: cmake --preset default && cmake --build --preset default" >&2
  exit 1
fi

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
export MKII_SIM_STATE=$state/sim-atmega128.state

run() {
  echo "\$ mkii $*"
  "$mkii" "$@"
  echo
}
run --sim info
run --sim program "$image"
run --sim verify "$image"
run --sim fuses read
