#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# An interactive avr-gdb session in a tmux terminal, as a user has it: load, continue,
# Ctrl-C stops the running program, gdb shows where, detach ends the session.
set -euo pipefail
mkii=$1 gdb=$2 elf=$3

dir=$(mktemp -d /tmp/mkii-gdb-tmux-XXXXXX)
socket="mkii-gdb-$$"
server=""
cleanup() {
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $1" >&2
  echo "--- terminal:" >&2
  tmux -L "$socket" capture-pane -p -t gdb >&2 || true
  echo "--- server:" >&2
  cat "$dir/server.log" >&2
  exit 1
}

# Waits until the terminal (or the file given) shows the text.
wait_for() {
  local text=$1 file=${2:-}
  for _ in $(seq 600); do
    if [ -n "$file" ]; then
      grep -q -- "$text" "$file" && return 0
    else
      # The screen taken whole: a grep that quits early would kill the writer under pipefail.
      grep -q -- "$text" <<<"$(tmux -L "$socket" capture-pane -p -t gdb)" && return 0
    fi
    sleep 0.05
  done
  fail "no \"$text\""
}

MKII_SIM_STATE="$dir/chip.state" "$mkii" --sim gdbserver --once --port 0 2>"$dir/server.log" &
server=$!
wait_for "listening on" "$dir/server.log"
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/server.log")

tmux -L "$socket" new-session -d -s gdb -x 160 -y 48 "$gdb -nx -q -ex 'target remote :$port' $elf"
wait_for "(gdb)"
tmux -L "$socket" send-keys -t gdb "load" Enter
wait_for "Transfer rate"
tmux -L "$socket" send-keys -t gdb "continue" Enter
wait_for "Continuing."
sleep 0.3
tmux -L "$socket" send-keys -t gdb C-c
wait_for "received signal SIGINT"
# Where the simulated target runs code, the program was stopped inside its loop (gdb writes
# "in main ()" only when the stop is not at the start of a line).
if grep -q "CPU core" <<<"$(MKII_SIM_STATE= "$mkii" --sim info 2>/dev/null)"; then
  wait_for "main () at .*firmware.c:2[12]"
fi
tmux -L "$socket" send-keys -t gdb "info registers pc" Enter
wait_for "^pc "
tmux -L "$socket" send-keys -t gdb "detach" Enter
wait_for "detached"
tmux -L "$socket" send-keys -t gdb "quit" Enter
wait "$server"
server=""
grep -q "gdb detached" "$dir/server.log" || fail "the server did not see the detach"
echo "interrupted and detached"
