#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages a job needs; does nothing when they are there. The one list of
# them, in groups: setup.sh build (scripts/run.sh: the build and the demo), setup.sh (every
# group: scripts/test.sh, .ci/run).
set -euo pipefail

# The default preset's build (the tests included) and the demo: avr-gcc for the example,
# simavr for the simulated target's CPU core, avr-gdb for the debugging session.
build=(
  cmake g++ make pkg-config googletest libusb-1.0-0-dev libcli11-dev libelf-dev nlohmann-json3-dev qt6-base-dev
  gcc-avr avr-libc binutils-avr libsimavr-dev simavr gdb-avr help2man
)
# What the tests add: cross-checks, benchmarks, the scripted USB device, the package, shells.
test=(
  clang-format libbenchmark-dev srecord man-db dpkg-dev zsh file python3 tmux fonts-noto-cjk umockdev libumockdev-dev
)
# The other CI builds: 32-bit layout, fuzzing, Windows under Wine.
ci=(
  g++-multilib libusb-1.0-0-dev:i386 clang libfuzzer-14-dev g++-mingw-w64-i686-posix wine wine32:i386 fonts-wine xvfb
)

case "${1:-all}" in
  build) packages=("${build[@]}") ;;
  all | --list) packages=("${build[@]}" "${test[@]}" "${ci[@]}") ;;
  *)
    echo "setup: build, all or --list, not ${1}" >&2
    exit 2
    ;;
esac

# --list: every package, one a line, for checks that need to know what a fresh machine has.
if [ "${1:-}" = "--list" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

# simavr's source, for the Windows build's CPU core (MinGW has no simavr library): Debian's
# source package, unpacked once into build/deps/simavr. apt fetches it through lists of its
# own, the machine's sources as deb-src, so the machine's apt set-up stays as it is.
fetch_simavr_source() {
  local deps
  deps="$(cd "$(dirname "$0")/.." && pwd)/build/deps"
  [ -f "$deps/simavr/simavr/sim/sim_avr.h" ] && return 0
  echo "setup: fetching simavr's source for the Windows build"
  local apt=$deps/apt
  rm -rf "$apt" "$deps/simavr-unpack"
  mkdir -p "$apt/parts" "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/simavr-unpack"
  : >"$apt/sources.list"
  local list
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] && sed -n 's/^deb[[:space:]]/deb-src /p' "$list" >>"$apt/sources.list"
  done
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] && sed 's/^Types:.*\bdeb\b.*/Types: deb-src/' "$list" >"$apt/parts/$(basename "$list")"
  done
  local options=(-q -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/parts"
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User="$(id -un)")
  apt-get "${options[@]}" update >/dev/null
  (cd "$deps/simavr-unpack" && apt-get "${options[@]}" source simavr >/dev/null)
  local unpacked
  unpacked=$(find "$deps/simavr-unpack" -mindepth 1 -maxdepth 1 -type d -name 'simavr-*')
  [ -f "$unpacked/simavr/sim/sim_avr.h" ] || {
    echo "setup: simavr's source package did not unpack" >&2
    return 1
  }
  mv "$unpacked" "$deps/simavr"
  rm -rf "$apt" "$deps/simavr-unpack"
}

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null) || status=""
  [[ $status == *"install ok installed"* ]] || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  if [ "${1:-all}" = all ]; then fetch_simavr_source; fi
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if grep -q ':i386$' <<<"$(printf '%s\n' "${missing[@]}")" && ! grep -qx i386 <<<"$(dpkg --print-foreign-architectures)"; then
  $sudo dpkg --add-architecture i386
fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
if [ "${1:-all}" = all ]; then fetch_simavr_source; fi
