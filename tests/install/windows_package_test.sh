#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows zip as a user gets it: CPack builds it, it is unpacked into a folder of its own
# and run from there in a fresh Wine prefix, with nothing of the build tree on the path.
set -euo pipefail
build=$1 cpack=$2 image=$3
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
unset WINEPATH
trap 'wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

"$cpack" -G ZIP --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
zip=$(find "$work/package" -maxdepth 1 -name 'mkii-agent-*-win32.zip' -print -quit)
test -n "$zip" || { echo "no zip in $work/package"; exit 1; }
python3 -m zipfile -e "$zip" "$work/unpacked"
folder=$(find "$work/unpacked" -mindepth 1 -maxdepth 1 -type d -print -quit)
for file in mkii.exe mkiiagent.dll README.md LICENSE; do
  test -f "$folder/$file" || { echo "not in the zip: $file"; exit 1; }
done
for binary in mkii.exe mkiiagent.dll; do
  sections=$(i686-w64-mingw32-objdump -h "$folder/$binary")  # read whole: no reader may quit early under pipefail
  if grep -q "\.debug_" <<<"$sections"; then
    echo "not stripped in the zip: $binary"
    exit 1
  fi
done

wineboot -i </dev/null >/dev/null 2>&1
cd "$folder"
state=$work/state/sim-atmega128.state
mkdir -p "$work/state"
info=$(MKII_SIM_STATE="$state" wine ./mkii.exe --sim info </dev/null 2>&1 | tr -d '\r')
grep -q "^Part        ATmega128 (detected)" <<<"$info" || { echo "mkii.exe --sim info from the zip:"; echo "$info"; exit 1; }
cp "$image" "$work/image.hex"
programmed=$(MKII_SIM_STATE="$state" wine ./mkii.exe --sim program "$work/image.hex" </dev/null 2>&1 | tr -d '\r')
grep -q "^Verified .* of flash against .*: OK" <<<"$programmed" || {
  echo "mkii.exe --sim program from the zip:"
  echo "$programmed"
  exit 1
}
# gdbserver loads the mkiiagent.dll beside it (nothing else is on the path), serves, and ends at Ctrl-C.
MKII_SIM_STATE="$state" wine ./mkii.exe --sim gdbserver --port 0 </dev/null >/dev/null 2>"$work/gdbserver.log" &
server=$!
for _ in $(seq 200); do
  grep -q "listening on" "$work/gdbserver.log" && break
  sleep 0.05
done
kill -INT "$server"
wait "$server" && grep -q "stopped" "$work/gdbserver.log" || {
  echo "mkii.exe gdbserver from the zip:"
  cat "$work/gdbserver.log"
  exit 1
}
grep -q "agent [A-Z]:.*mkiiagent.dll" "$work/gdbserver.log" || { cat "$work/gdbserver.log"; exit 1; }
echo "the zip unpacks and runs"
