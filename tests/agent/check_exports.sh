#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# The agent library's dynamic symbol table must hold GetYGR and nothing else of ours.
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ "$symbols" != "GetYGR" ]; then
  echo "unexpected exports:"; echo "$symbols"; exit 1
fi
echo "exports: GetYGR only"
