#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A complete session on the simulated emulator with a factory-fresh chip: show the emulator
# and the part, program the example image, verify it in a separate run (the simulated chip
# keeps its memories in a state file between runs), read the fuses; then debug it with
# avr-gdb through mkii gdbserver: load, stop on a function, continue once, print a variable.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${MKII_BUILD_DIR:-build/default}
mkii=$build/tools/mkii/mkii
image=$build/examples/blink/blink.hex
elf=$build/examples/blink/blink.elf
if [ ! -x "$mkii" ] || [ ! -f "$image" ]; then
  echo "demo: $mkii or $image is missing; build first: cmake --preset default && cmake --build --preset default -j\$(nproc)" >&2
  exit 1
fi

state=$(mktemp -d)
server=
trap '[ -z "$server" ] || kill "$server" 2>/dev/null; rm -rf "$state"' EXIT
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

if ! command -v avr-gdb >/dev/null; then
  echo "demo: avr-gdb (Debian package gdb-avr) is missing: no debug session"
  exit 0
fi
gdb_commands=(-ex "target remote :PORT" -ex load -ex "break toggle" -ex continue -ex continue -ex "print blinks"
  -ex detach)
echo "\$ mkii --sim gdbserver --port 0 --once &"
"$mkii" --sim gdbserver --port 0 --once 2>"$state/server.log" &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/.*listening on [0-9.]*:\([0-9]*\).*/\1/p' "$state/server.log")
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
head -n 1 "$state/server.log"
[ -n "$port" ] || { echo "demo: the GDB server did not start" >&2; exit 1; }
gdb_commands=("${gdb_commands[@]/PORT/$port}")
shown=
for word in "${gdb_commands[@]}"; do [[ $word == *" "* ]] && shown+=" '$word'" || shown+=" $word"; done
echo "\$ avr-gdb -q -batch$shown $elf"
avr-gdb -q -batch -nx -ex "set filename-display basename" "${gdb_commands[@]}" "$elf"
wait "$server"
server=
tail -n +2 "$state/server.log"
