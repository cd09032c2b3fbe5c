#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every file that a script takes from /usr must come from a package that scripts/setup.sh
# names: a package that arrives only as a recommendation is missing on a fresh machine, where
# setup installs without recommends.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t listed < <(scripts/setup.sh --list | sed 's/:.*//')
failed=0
while IFS=: read -r file line path; do
  # Whole outputs are read before they are searched: a reader that quits early would kill
  # the writer with SIGPIPE, and pipefail would take that for a failure.
  owner=$(dpkg-query -S "$path" 2>/dev/null | sed -n '1s/[:,].*//p') || owner=""
  if [ -z "$owner" ]; then
    echo "$file:$line: $path belongs to no installed package; install it and name it in scripts/setup.sh"
    failed=1
  elif ! grep -qx -- "$owner" <<<"$(printf '%s\n' "${listed[@]}")"; then
    echo "$file:$line: $path comes from $owner, which scripts/setup.sh does not install"
    failed=1
  fi
done < <(git ls-files scripts .ci 'tests/*.sh' ':!scripts/check_setup.sh' |
  xargs grep -noE '/usr/[^][:space:]"'"'"';:)(<>|&$*?]+' |
  grep -v ':/usr/bin/env$' || true)
exit "$failed"
