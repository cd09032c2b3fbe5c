#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install into a temporary prefix, then the installed programs, man page and
# pkg-config file are used from there, and the Debian package is built with CPack.
set -euo pipefail
build=$1 cmake=$2 cpack=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
MKII_SIM_STATE="" "$prefix/bin/mkii" --sim info | grep -q "^Part        ATmega128 (detected)"
MANPAGER=cat MANWIDTH=100 man -l "$prefix/share/man/man1/mkii.1" | grep -q -- "--jtag-clock"
for file in include/mkii/debug_agent.h lib/udev/rules.d/60-jtagice-mkii.rules share/bash-completion/completions/mkii \
  share/zsh/vendor-completions/_mkii; do
  test -f "$prefix/$file" || { echo "not installed: $file"; exit 1; }
done
pc_dir=$(dirname "$(find "$prefix" -name mkii-agent.pc)")
test "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=includedir mkii-agent)" -ef "$prefix/include"
"$prefix/bin/mkii-toolwindow" --help | grep -q -- "$prefix/lib.*libmkiiagent.so"

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
contents=$(dpkg-deb -c "$work"/package/*.deb)
for file in usr/bin/mkii usr/bin/mkii-toolwindow usr/share/man/man1/mkii.1 usr/include/mkii/debug_agent.h; do
  grep -q "\./$file\$" <<<"$contents" || { echo "not in the package: $file"; exit 1; }
done
echo "installed and packaged"
