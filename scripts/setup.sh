#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages the build and the tests need; does nothing when they are there.
set -euo pipefail

packages=(
  cmake g++ make pkg-config g++-multilib clang-format
  googletest libbenchmark-dev libusb-1.0-0-dev libusb-1.0-0-dev:i386 libcli11-dev
  gcc-avr avr-libc binutils-avr srecord libelf-dev nlohmann-json3-dev help2man man-db dpkg-dev zsh file libsimavr-dev simavr python3 gdb-avr tmux
  qt6-base-dev fonts-noto-cjk
  clang libfuzzer-14-dev umockdev libumockdev-dev
  g++-mingw-w64-i686-posix wine wine32:i386 fonts-wine xvfb
)

# --list: the packages, one a line, for checks that need to know what a fresh machine has.
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=""
  [[ $status == *"install ok installed"* ]] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! grep -qx i386 <<<"$(dpkg --print-foreign-architectures)"; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
