#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# mkiiagent.dll must export GetYGR (undecorated) and nothing else, and import only DLLs that
# every Windows has: the runtime is linked in statically (ws2_32: simavr's GDB stub's sockets).
set -eu
objdump=$1
dll=$2
tables=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$tables" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
if [ "$exports" != "GetYGR" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
system='^(kernel32|user32|gdi32|advapi32|comctl32|comdlg32|shell32|ole32|oleaut32|msvcrt|setupapi|winusb|uxtheme|ws2_32)\.dll$'
imports=$(printf '%s\n' "$tables" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
foreign=$(printf '%s\n' "$imports" | grep -v -E "$system" || true)
if [ -n "$foreign" ]; then
  echo "imports DLLs that are not part of Windows:"; echo "$foreign"; exit 1
fi
echo "exports: GetYGR only; imports:" $imports
