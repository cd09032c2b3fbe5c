#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install into a temporary prefix, moved elsewhere afterwards, with the build tree
# out of reach where the system allows it: a host built with pkg-config links and runs, and
# avr-gdb debugs through the installed `mkii gdbserver`, which loads the installed agent.
set -euo pipefail
build=$1 cmake=$2 gdb=$3 elf=$4
work=$(mktemp -d)
trap 'kill "${server:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"  # nothing may point into the prefix it was installed to
prefix=$work/moved
# The server's default state file, in a folder of the test's own: never the user's chips.
export XDG_STATE_HOME=$work/state
unset MKII_SIM_STATE
cp "$elf" "$work/program.elf"

cat >"$work/host.c" <<'HOST'
#include <stdio.h>
#include <mkii/debug_agent.h>
int main(void) {
  DebugAgentTable table = {0};
  GetYGR(&table);
  puts(table.AgentName);
  return table.Connect ? 0 : 1;
}
HOST
pc_dir=$(dirname "$(find "$prefix" -name mkii-agent.pc)")
# shellcheck disable=SC2046  # pkg-config's words are separate arguments
cc -o "$work/host" "$work/host.c" $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs mkii-agent)

# The session itself, run where the build tree cannot be reached when that is possible.
session() {
  "$prefix/bin/mkii" --sim gdbserver --once --port 0 2>"$work/server.log" &
  server=$!
  for _ in $(seq 200); do grep -q listening "$work/server.log" && break; sleep 0.05; done
  port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/server.log" | cut -d: -f2)
  "$gdb" -nx -batch -ex "target remote :$port" -ex load -ex compare-sections -ex "monitor info" -ex detach \
    "$work/program.elf" >"$work/gdb.out" 2>&1 </dev/null
  wait "$server"
  "$work/host" >"$work/host.out"
}
export -f session
export prefix work gdb
if unshare --mount --map-root-user true 2>/dev/null; then
  unshare --mount --map-root-user bash -c "mount -t tmpfs none '$build' && test ! -e '$build/CMakeCache.txt' && session"
else
  echo "no mount namespace here: the build tree stays reachable" >&2
  session
fi

grep -q "^JtagMkII DebugAgent" "$work/host.out" || { echo "the pkg-config host did not run"; exit 1; }
grep -q "agent $prefix/lib.*libmkiiagent.so" "$work/server.log" || { cat "$work/server.log"; exit 1; }
grep -q "part ATmega128" "$work/gdb.out" && ! grep -q "MIS-MATCHED" "$work/gdb.out" || { cat "$work/gdb.out"; exit 1; }
echo "the installed server served gdb"
