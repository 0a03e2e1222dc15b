#!/usr/bin/env bash
# ctest's runner for the Windows build: one program under Wine through
# wine-run.sh. A program that crashes ends with a Windows status (an
# access violation gives 5); a Linux SIGSEGV of the wine process itself
# (status 139) is Wine's own, seen rarely as a process ends on a loaded
# machine. Such a run is tried once more, and says so.
set -u
run=$(dirname "${BASH_SOURCE[0]}")/wine-run.sh
"$run" "$@"
status=$?
if ((status == 139)); then
  echo "wine-test.sh: Wine itself crashed (SIGSEGV) running $1; once more" >&2
  "$run" "$@"
  status=$?
fi
exit "$status"
