#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The agent library's dynamic symbol table must export GetYGR and nothing else of ours:
# every defined symbol with global, weak or unique binding counts.
set -eu
exports=$(readelf --dyn-syms -W "$1" | awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK" || $5 == "UNIQUE") {print $8}' |
  grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ "$exports" != "GetYGR" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
echo "exports: GetYGR only"
