#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# cmake --install into a temporary prefix, then the installed programs, man page and
# pkg-config file are used from there, and the Debian package is built with CPack.
set -euo pipefail
build=$1 cmake=$2 cpack=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
# The default state file, in a folder of the test's own: never the user's simulated chips.
export XDG_STATE_HOME=$work/state
unset MKII_SIM_STATE

"$cmake" --install "$build" --prefix "$prefix" >/dev/null
# Outputs are taken whole before they are searched: under pipefail a reader that quits at its
# first match kills the writer with SIGPIPE, and the pipeline fails.
info=$("$prefix/bin/mkii" --sim info)
grep -q "^Part        ATmega128 (detected)" <<<"$info" || { echo "$info"; exit 1; }
test -d "$XDG_STATE_HOME/mkii" || { echo "the default state folder is not under XDG_STATE_HOME"; exit 1; }
# The man page: every section a user looks for, each command with its options, none of the
# parser's marks.
man_text=$(MANPAGER=cat MANWIDTH=100 man -l "$prefix/share/man/man1/mkii.1.gz")
for wanted in "^COMMANDS" "^ENVIRONMENT" "^FILES" "^EXIT STATUS" "^EXAMPLES" "--jtag-clock" "--allow-lockout" \
  "^ *fuses set \[OPTIONS\] NAME=BITS\.\.\." "^ *gdbserver \[OPTIONS\]" "^ *--no-erase" "^ *--port N" "^ *MKII_SIM_FAULTS" \
  "^ *MKII_USB_SERIAL" "sim-<part>\.state" "60-jtagice-mkii\.rules" "^ *124" "^ *130"; do
  grep -q -- "$wanted" <<<"$man_text" || { echo "the man page lacks $wanted"; exit 1; }
done
if grep -q -e "(1x)" -e "REQUIRED" -e "TEXT x" <<<"$man_text"; then echo "the man page shows the parser's marks"; exit 1; fi
for file in include/mkii/debug_agent.h include/mkii/run_log.h lib/udev/rules.d/60-jtagice-mkii.rules share/bash-completion/completions/mkii \
  share/zsh/vendor-completions/_mkii share/doc/mkii-agent/copyright; do
  test -f "$prefix/$file" || { echo "not installed: $file"; exit 1; }
done
pc_dir=$(dirname "$(find "$prefix" -name mkii-agent.pc)")
test "$(PKG_CONFIG_PATH=$pc_dir pkg-config --variable=includedir mkii-agent)" -ef "$prefix/include"
help=$("$prefix/bin/mkii-toolwindow" --help)
grep -q -- "$prefix/lib.*libmkiiagent.so" <<<"$help" || { echo "$help"; exit 1; }
# udev reads no rules from the prefix: the hint says so rather than that the rule grants access.
# /lib holds the packages' rules: on Debian the same folder as lib under /usr.
if ! ls /etc/udev/rules.d/60-jtagice-mkii.rules /run/udev/rules.d/60-jtagice-mkii.rules \
  /lib/udev/rules.d/60-jtagice-mkii.rules >/dev/null 2>&1; then
  list=$(env -u MKII_USB "$prefix/bin/mkii" list 2>&1 || true)
  grep -q "rules.d/60-jtagice-mkii.rules lies in mkii's own prefix, where udev does not read it" <<<"$list" ||
    { echo "$list"; echo "the hint does not say that udev does not read the prefix's rule"; exit 1; }
fi
gdbserver_help=$("$prefix/bin/mkii" gdbserver --help)
grep -q -- "(default $prefix/lib.*libmkiiagent.so)" <<<"$gdbserver_help" ||
  { echo "the installed gdbserver's --help does not show the installed agent"; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" || { cat "$work/cpack.log"; exit 1; }
contents=$(dpkg-deb -c "$work"/package/*.deb)
for file in usr/bin/mkii usr/bin/mkii-toolwindow usr/share/man/man1/mkii.1.gz usr/include/mkii/debug_agent.h \
  usr/share/doc/mkii-agent/copyright usr/share/bash-completion/completions/mkii; do
  grep -q "\./$file\$" <<<"$contents" || { echo "not in the package: $file"; exit 1; }
done
test "$(dpkg-deb -f "$work"/package/*.deb Suggests)" = gdb-avr || { echo "the package does not suggest gdb-avr"; exit 1; }
postinst=$(dpkg-deb -I "$work"/package/*.deb postinst)
grep -q "udevadm control --reload-rules" <<<"$postinst" ||
  { echo "the package's postinst does not reload the udev rules"; exit 1; }
dpkg-deb -x "$work"/package/*.deb "$work/unpacked"
for binary in usr/bin/mkii usr/bin/mkii-toolwindow usr/lib/libmkiiagent.so; do
  binary=$(find "$work/unpacked/${binary%/*}" -name "${binary##*/}*" -type f -print -quit)
  grep -q ", stripped" <<<"$(file -b "$binary")" || { echo "not stripped in the package: $binary"; exit 1; }
done
echo "installed and packaged"
