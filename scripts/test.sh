#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the default preset and runs every test. MKII_WERROR=ON makes warnings errors.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
preset="${1:-default}"
cmake --preset "$preset" -DMKII_WERROR="${MKII_WERROR:-OFF}" >/dev/null
cmake --build --preset "$preset" -j"$(nproc)"
ctest --preset "$preset" -j"$(nproc)"
