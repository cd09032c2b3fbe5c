#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the windows preset and runs its tests under Wine, in a Wine prefix of the build's
# own. One persistent wineserver, with Wine's services started detached from our output,
# keeps each test's start cheap and lets CTest see its tests end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows -DMKII_WERROR="${MKII_WERROR:-OFF}" >/dev/null
cmake --build --preset windows -j"$(nproc)"

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
setsid wineboot -i </dev/null >/dev/null 2>&1
# No crash dialog: a crashing test must fail, not wait for a click.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
trap 'wineserver -k || true' EXIT
ctest --preset windows -j"$(nproc)" "$@"
