#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# mkii.exe gdbserver under Wine, with the build machine's avr-gdb as its client over Wine's
# sockets, on the simulated emulator: over JTAG, a port in use refused, then a session that loads, compares, sets and
# lists a breakpoint, is refused a fuse that would lock the emulator out, writes and prints
# SRAM, continues (to the breakpoint where the simulator runs code) and is interrupted with
# gdb's Ctrl-C, then detaches; Ctrl-C in the server's console ends it as a user ends it.
# Over debugWIRE: DWEN programmed, the wait for the power cycle ended by Ctrl-C, then a
# session on the part. Run with: WINE MKII_EXE AGENT_DIR AVR_GDB ELF_ATMEGA128 ELF_ATMEGA328P
set -euo pipefail
wine=$1 mkii=$2 agentdir=$3 gdb=$4 elf128=$5 elf328=$6

dir=$(mktemp -d /tmp/mkii-windows-gdb-XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
export WINEPATH=$agentdir  # mkiiagent.dll, found as beside mkii.exe
export MKII_SIM_STATE

fail() {
  echo "FAILED: $1" >&2
  for log in "$dir"/*.log; do
    echo "--- $(basename "$log"):" >&2
    cat "$log" >&2
  done
  exit 1
}

# Waits until the file shows the text.
wait_for() {
  local text=$1 file=$2
  for _ in $(seq 400); do
    grep -q -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no \"$text\" in $(basename "$file")"
}

expect() {
  local text=$1 file=$2
  grep -q -- "$text" "$file" || fail "no \"$text\" in $(basename "$file")"
}

# Starts mkii.exe gdbserver with the arguments given, its standard error in name.log; sets port.
start_server() {
  local name=$1
  shift
  "$wine" "$mkii" --sim gdbserver --port 0 "$@" </dev/null >"$dir/$name.out" 2>"$dir/$name.log" &
  server=$!
  wait_for "listening on\|Waiting for it" "$dir/$name.log"
  port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/$name.log")
}

# Ctrl-C in the server's console (Wine hands SIGINT to the console's control handler); the
# server must end by itself, with status 0 unless told.
stop_server() {
  local name=$1 status=${2:-0}
  kill -INT "$server"
  local ended=0
  wait "$server" || ended=$?
  server=""
  [ "$ended" -eq "$status" ] || fail "the server ended with $ended after Ctrl-C, not $status"
  expect "stopped\|gave up waiting" "$dir/$name.log"
}

# avr-gdb with the commands given, its output in name.gdb.log. The command "interrupted
# continue" runs into no breakpoint: once it runs, it is interrupted as a user does, with
# Ctrl-C in gdb. A Ctrl-C while gdb still sends its packets would have gdb give the target
# up, so the Ctrl-C waits for gdb's own remote log (on standard error, unbuffered) to show
# it waiting for the stop reply after the continue; a file it makes just before the
# continue tells which part of the log is the continue's.
run_gdb() {
  local name=$1 elf=$2
  shift 2
  local marker="$dir/$name.continuing" log="$dir/$name.gdb.log"
  local commands=(-ex "set debug remote 1" -ex "target remote :$port")
  for command in "$@"; do
    if [ "$command" = "interrupted continue" ]; then
      commands+=(-ex "shell wc -l <$log >$marker" -ex "continue")
    else
      commands+=(-ex "$command")
    fi
  done
  # --foreground: timeout hands the Ctrl-C to gdb alone, not a second time to its group.
  timeout --foreground 60 "$gdb" -batch -nx "${commands[@]}" "$elf" </dev/null >"$log" 2>&1 &
  local client=$!
  wait_for "" "$marker"
  local waiting=0
  for _ in $(seq 400); do
    waiting=$(awk -v from="$(cat "$marker")" 'NR > from && /Sending packet: \$vCont;c/ { sent = 1 }
      sent && /\[remote\] wait: enter/ { print 1; exit }' "$log")
    [ -n "$waiting" ] && break
    sleep 0.05
  done
  [ -n "$waiting" ] || fail "gdb's continue did not start"
  kill -INT "$client"
  wait "$client" || fail "avr-gdb ended with $?"
}

# Whether the simulated target runs code in this build (else it is memory only).
MKII_SIM_STATE="$dir/info.state" "$wine" "$mkii" --sim info >"$dir/info.log" 2>&1 || fail "mkii.exe --sim info"
core=1
grep -q "memory only" "$dir/info.log" && core=0

MKII_SIM_STATE="$dir/atmega128.state"
export MKII_SIM_DEVICE=ATmega128
start_server jtag
# A second server on the port in use is refused it, as on POSIX.
used=0
"$wine" "$mkii" --sim gdbserver --port "$port" </dev/null >/dev/null 2>"$dir/used.log" || used=$?
[ "$used" -eq 1 ] || fail "a second server on port $port ended with $used"
expect "cannot listen on 127.0.0.1:$port: Address already in use" "$dir/used.log"
hit=()
[ "$core" -eq 1 ] && hit=("continue" "print \$pc" "delete")
run_gdb jtag "$elf128" "load" "compare-sections" "break main" "info breakpoints" \
  "set {char}0x820001=0xd9" "set {char}0x800200=0x5a" "print/x {char}0x800200" "print/x \$sp" "${hit[@]}" \
  "interrupted continue" "info registers pc" "detach"
log=$dir/jtag.gdb.log
for text in "Transfer rate" "Section .text, range 0x0 -- 0x[0-9a-f]*: matched" \
  "breakpoint *keep y *0x[0-9a-f]* in main at" "Cannot access memory at address 0x820001" "\$1 = 0x5a" \
  "received signal SIGINT" "detached"; do
  expect "$text" "$log"
done
[ "$core" -eq 1 ] && expect "Breakpoint 1, main ()" "$log"
expect "refusing to write the high fuse 0xD9: JTAGEN would be unprogrammed" "$dir/jtag.log"
wait_for "gdb detached" "$dir/jtag.log"
stop_server jtag
expect "OCDEN unprogrammed again" "$dir/jtag.log"

# debugWIRE: the server programs DWEN and waits for the power cycle, which Ctrl-C gives up.
MKII_SIM_STATE="$dir/atmega328p.state"
MKII_SIM_DEVICE=ATmega328P
start_server enable --device ATmega328P --enable-debugwire
wait_for "Waiting for it" "$dir/enable.log"
stop_server enable 1
expect "DWEN programmed over ISP" "$dir/enable.log"
"$wine" "$mkii" --sim power-cycle >"$dir/power.log" 2>&1 || fail "mkii.exe --sim power-cycle"
start_server debugwire --device ATmega328P --once
hit=()
[ "$core" -eq 1 ] && hit=("continue" "print \$pc" "delete")
run_gdb debugwire "$elf328" "load" "break main" "info breakpoints" "set {char}0x820001=0xd9" \
  "set {char}0x800200=0x5a" "print/x {char}0x800200" "${hit[@]}" "interrupted continue" "info registers pc" "detach"
log=$dir/debugwire.gdb.log
for text in "Transfer rate" "breakpoint *keep y *0x[0-9a-f]* in main at" "Cannot access memory at address 0x820001" \
  "\$1 = 0x5a" "received signal SIGINT" "detached"; do
  expect "$text" "$log"
done
[ "$core" -eq 1 ] && expect "Breakpoint 1, main ()" "$log"
expect "over debugWIRE" "$dir/debugwire.log"
wait "$server" || fail "the debugWIRE server ended with $?"
server=""
echo "mkii.exe gdbserver: JTAG and debugWIRE sessions passed (CPU core: $core)"
