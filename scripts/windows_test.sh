#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the windows preset and runs its tests under Wine, in a Wine prefix of the build's
# own. One persistent wineserver, with Wine's services started detached from our output,
# keeps each test's start cheap and lets CTest see its tests end. The tool window's test
# runs under Xvfb and leaves its screenshots in build/windows/tests/toolwindow/shots.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset windows -DMKII_WERROR="${MKII_WERROR:-OFF}" >/dev/null
cmake --build --preset windows -j"${MKII_JOBS:-$(nproc)}"

export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A display of our own for the tool window: Xvfb picks a free number and tells it on fd 3.
displayfile=$(mktemp)
setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$displayfile" </dev/null >/dev/null 2>&1 &
xvfb=$!
trap 'wineserver -k || true; kill "$xvfb" 2>/dev/null || true; rm -f "$displayfile"' EXIT
for _ in $(seq 50); do [ -s "$displayfile" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$displayfile")"
mkdir -p "$WINEPREFIX/drive_c/windows/Fonts"
# Dialogs draw their check boxes, radio buttons and scroll arrows with Wine's Marlett font.
cp /usr/share/wine/fonts/marlett.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
setsid wineserver -p </dev/null >/dev/null 2>&1 &
# Wine's services and its desktop start here, on the display, detached from CTest's pipes.
setsid wineboot -i </dev/null >/dev/null 2>&1
# No crash dialog: a crashing test must fail, not wait for a click.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
# Xvfb has no window manager: Wine draws the captions and frames itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f </dev/null >/dev/null 2>&1
# Wine's desktop process ends a few seconds after its last client, and under the wineserver
# that made the prefix each new one takes 10 s to start: an idle console client, detached
# from CTest's pipes, keeps the first one until the tests end (wineserver -k ends it).
# Restarting the wineserver instead starts the next desktop on a test's pipes, which CTest
# then waits for.
exec {desktop_client}> >(setsid wine cmd /c pause >/dev/null 2>&1)
ctest --preset windows -j"${MKII_JOBS:-$(nproc)}" "$@"
