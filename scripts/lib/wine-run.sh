#!/usr/bin/env bash
# Runs one Windows program under 32-bit Wine and returns its exit code.
# WINEPREFIX may be set by the caller (scripts/test.sh keeps one prefix and
# one wineserver alive for the whole Windows suite); otherwise a per-user
# prefix under /tmp is used, initialised once on first use.
set -u
if [[ $# -lt 1 ]]; then
  echo "usage: wine-run.sh PROGRAM.exe [ARGS...]" >&2
  exit 2
fi
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-/tmp/qernsmgr-wine-$(id -u)}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}

# The marker is written once the prefix is complete; tests started in
# parallel wait on the lock instead of initialising it twice.
ready="$WINEPREFIX/.qernsmgr-ready"
if [[ ! -f $ready ]]; then
  mkdir -p "$WINEPREFIX" || exit 3
  (
    flock 9
    if [[ ! -f $ready ]]; then
      wineboot -i >/dev/null 2>&1 || exit 3
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX/.qernsmgr-init.lock" || {
    echo "wine-run.sh: cannot initialise WINEPREFIX=$WINEPREFIX" >&2
    exit 3
  }
fi
exec wine "$@"
