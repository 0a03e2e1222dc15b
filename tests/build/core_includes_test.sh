#!/usr/bin/env bash
# scripts/check_sources.sh core on a copy of server/core: the real core
# passes; each planted OS header (or a header of the Linux layer) fails the
# check, which names the file and line.
#   core_includes_test.sh REPO
set -uo pipefail
repo=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qern-core-check.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/server" "$tmp/tools/common"
cp "$repo/scripts/check_sources.sh" "$tmp/scripts/"
cp -r "$repo/server/core" "$tmp/server/core"
cp "$repo/tools/common/bounded_int.h" "$tmp/tools/common/"
cd "$tmp" || exit 2
git init -q . && git add -A || exit 2

if ! bash scripts/check_sources.sh core >out.txt 2>&1; then
  echo "FAIL: the core as it is fails the check:"
  cat out.txt
  exit 1
fi

failed=0
for header in '<unistd.h>' '<windows.h>' '<sys/socket.h>' '<termios.h>' \
  '"epoll_loop.h"' '<libudev.h>' '  #  include <fcntl.h>'; do
  cp server/core/loop_base.cpp saved.cpp
  case $header in
    *include*) line=$header ;;
    *) line="#include $header" ;;
  esac
  printf '%s\n' "$line" >>server/core/loop_base.cpp
  if bash scripts/check_sources.sh core >out.txt 2>&1; then
    echo "FAIL: planted '$line' passed the check"
    failed=1
  elif ! grep -q "server/core/loop_base.cpp:[0-9]*:" out.txt; then
    echo "FAIL: planted '$line' failed without naming the place:"
    cat out.txt
    failed=1
  fi
  mv saved.cpp server/core/loop_base.cpp
done
((failed == 0)) && echo "every planted include was refused"
exit $failed
