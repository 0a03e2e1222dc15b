#!/usr/bin/env bash
# Installs the build into a private prefix, builds the example against the
# installed copy with pkg-config and with find_package, and runs both (and
# the installed qernsmgr) against the installed daemon and simulator.
# Usage: install_test.sh BUILD_DIR CONSUMER_DIR C_COMPILER CMAKE
set -euo pipefail
build=$1 consumer=$2 cc=$3 cmake=$4

work=$(mktemp -d /tmp/qern-install.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }

export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name qernsmgr.pc)")
[[ -n $PKG_CONFIG_PATH ]] || fail "no qernsmgr.pc installed"
libdir=$(pkg-config --variable=libdir qernsmgr)
includedir=$(pkg-config --variable=includedir qernsmgr)
for file in "$includedir/QERNSMgr.h" "$libdir/libQERNSMgr.so" \
  "$libdir/cmake/QERNSMgr/QERNSMgrConfig.cmake" \
  "$libdir/cmake/QERNSMgr/QERNSMgrConfigVersion.cmake" \
  "$prefix/bin/qernsmgr" "$prefix/bin/qernsmgr-modem-sim" \
  "$prefix/sbin/qernsmgr-commmgr"; do
  [[ -e $file ]] || fail "not installed: $file"
done
[[ $(pkg-config --modversion qernsmgr) == 1.* ]] || fail "pkg-config version"
examples=$(find "$prefix" -type d -path '*/examples' | head -n1)
[[ -f $examples/example.c ]] || fail "example sources not installed"

# The example against the installed copy, once through pkg-config ...
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/example-pkgconfig" \
  "$examples/example.c" "$examples/example_os_posix.c" \
  $(pkg-config --cflags --libs qernsmgr) -Wl,-rpath,"$libdir" ||
  fail "build with pkg-config"
# ... and once through find_package.
"$cmake" -S "$consumer" -B "$work/consumer" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_DIR="$examples" \
  >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "configure consumer"; }
"$cmake" --build "$work/consumer" >>"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log"; fail "build consumer"; }
grep -q "$prefix" "$work/consumer/CMakeCache.txt" || fail "package not from prefix"

installed=$(realpath "$libdir/libQERNSMgr.so")
for program in "$work/example-pkgconfig" "$work/consumer/consumer"; do
  used=$(ldd "$program" | awk '/libQERNSMgr/ { print $3 }')
  [[ -n $used && $(realpath "$used") == "$installed" ]] ||
    fail "$program uses ${used:-no} libQERNSMgr, not $installed"
done

# The installed programs: simulator, daemon, CLI.
export QERNSMGR_RUNTIME_DIR=$work/run
mkdir -p "$work/run" "$work/logs"
"$prefix/bin/qernsmgr-modem-sim" --link-dir "$work/links" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 100); do [[ -e $work/links/usb-Qern_Sim_Modem_SIM0001-if03-port0 ]] && break; sleep 0.05; done
"$prefix/sbin/qernsmgr-commmgr" --watch-dir "$work/links" --socket-group '' \
  --settle-ms 50 2>"$work/daemon.log" &
pids+=($!)
cli=("$prefix/bin/qernsmgr" --log-dir "$work/logs")
tty=$(readlink "$work/links/usb-Qern_Sim_Modem_SIM0001-if02-port0")
port=
for _ in $(seq 100); do
  port=$("${cli[@]}" --wait 2000 list 2>/dev/null | awk -v t="$tty" '{ for (i = 3; i <= NF; ++i) if ($i == t) print $(i - 2) }')
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$work/daemon.log"; fail "the installed CLI lists no AT port"; }

for program in "$work/example-pkgconfig" "$work/consumer/consumer"; do
  out=$("$program" "$work/logs" "$port" ATI) || fail "$program exited $?: $out"
  grep -q "Manufacturer: Qern" <<<"$out" || fail "$program: no answer: $out"
  grep -q "release: 20000" <<<"$out" || fail "$program: no release: $out"
done
echo "install test passed: $prefix"
