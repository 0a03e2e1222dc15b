#!/usr/bin/env bash
# The library's benchmark (not part of scripts/test.sh): builds
# qern_bench_lib in Release for Linux and for 32-bit Windows and runs it,
# the Windows one under Wine in a private prefix. Each run prints one
# Markdown table: every figure, the plain client's figure and the ratio.
#
#   bash scripts/bench.sh                   # both targets
#   bash scripts/bench.sh win32             # one target: native or win32
#   bash scripts/bench.sh -- --idle-seconds 3 --frames 20000
#                                           # options for qern_bench_lib
#
# Build directories: build/bench-native, build/bench-win32 (each keeps its
# last table in bench-result.md). QERN_BUILD_JOBS sets the build's jobs.
# The packages are the ones scripts/test.sh installs.
set -uo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/scripts/lib/common.sh"

BUILD_JOBS=${QERN_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
RUN_TIMEOUT=900
TARGETS=()
BENCH_ARGS=()
while (($#)); do
  case $1 in
    native | win32) TARGETS+=("$1") ;;
    --)
      shift
      BENCH_ARGS=("$@")
      break
      ;;
    *)
      echo "usage: bench.sh [native] [win32] [-- qern_bench_lib options]" >&2
      exit 64
      ;;
  esac
  shift
done
((${#TARGETS[@]})) || TARGETS=(native win32)

TMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/qernsmgr-bench.XXXXXX")
WINE_STARTED=0
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if ((WINE_STARTED)); then
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
  fi
  rm -rf "$TMP_ROOT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

require() {
  local tool missing=()
  for tool in "$@"; do
    command -v "$tool" >/dev/null || missing+=("$tool")
  done
  ((${#missing[@]} == 0)) && return 0
  echo "bench.sh: missing ${missing[*]} (scripts/test.sh installs them as root)" >&2
  return 1
}

# build TARGET: configures build/bench-TARGET (Release, no tests) and builds
# the benchmark program.
build() {
  local target=$1 dir="$REPO/build/bench-$1"
  local -a args=(-DCMAKE_BUILD_TYPE=Release -DQERN_BUILD_TESTS=OFF)
  [[ $target == win32 ]] &&
    args+=("-DCMAKE_TOOLCHAIN_FILE=$REPO/cmake/toolchain-i686-w64-mingw32.cmake")
  phase_start "$target build"
  mkdir -p "$dir"
  if ! cmake -S "$REPO" -B "$dir" -G Ninja "${args[@]}" >"$dir/configure.log" 2>&1 ||
    ! cmake --build "$dir" -j "$BUILD_JOBS" --target qern_bench_lib >"$dir/build.log" 2>&1; then
    tail -n 40 "$dir/configure.log" "$dir/build.log" >&2
    echo "bench.sh: the $target build failed (build/bench-$target/*.log)" >&2
    phase_end "$target build"
    return 1
  fi
  phase_end "$target build"
}

start_wine() {
  export WINEPREFIX="$TMP_ROOT/wine"
  export WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
  mkdir -p "$WINEPREFIX"
  wineserver -p || return 1
  WINE_STARTED=1
  phase_start "wine prefix"
  wineboot -i >"$TMP_ROOT/wineboot.log" 2>&1 || {
    cat "$TMP_ROOT/wineboot.log" >&2
    return 1
  }
  phase_end "wine prefix"
}

# run TARGET: runs the program, its table on the terminal and in
# build/bench-TARGET/bench-result.md.
run() {
  local target=$1 dir="$REPO/build/bench-$1" rc
  local -a command=("$dir/bench/lib/qern_bench_lib")
  if [[ $target == win32 ]]; then
    start_wine || {
      echo "bench.sh: cannot start Wine" >&2
      return 1
    }
    command=(wine "$dir/bench/lib/qern_bench_lib.exe")
  fi
  phase_start "$target run"
  (cd "$TMP_ROOT" && timeout "$RUN_TIMEOUT" "${command[@]}" "${BENCH_ARGS[@]}") |
    tee "$dir/bench-result.md"
  rc=${PIPESTATUS[0]}
  phase_end "$target run"
  ((rc == 0)) || echo "bench.sh: the $target run failed (exit $rc)" >&2
  return "$rc"
}

main() {
  local target failed=0
  for target in "${TARGETS[@]}"; do
    echo "==================== $target ===================="
    if [[ $target == win32 ]]; then
      require cmake ninja i686-w64-mingw32-g++-posix wine wineserver || {
        failed=1
        continue
      }
    else
      require cmake ninja g++ || {
        failed=1
        continue
      }
    fi
    build "$target" && run "$target" || failed=1
  done
  print_phase_times
  return "$failed"
}

main
