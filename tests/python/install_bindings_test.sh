#!/usr/bin/env bash
# The C++ interface and the Python module from an installed copy: installs
# the build into a private prefix, builds the C++ example against it with
# pkg-config, and runs it and the Python example (with the installed
# module, which finds the installed library itself) against the installed
# daemon and simulator: list the ports, open the AT port, send ATI, print
# the answer's lines. Also checks the installed reference documentation.
# Usage: install_bindings_test.sh BUILD_DIR CXX_COMPILER CMAKE PYTHON
set -euo pipefail
build=$1 cxx=$2 cmake=$3 python=$4

work=$(mktemp -d /tmp/qern-bindings.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name qernsmgr.pc)")
includedir=$(pkg-config --variable=includedir qernsmgr)
libdir=$(pkg-config --variable=libdir qernsmgr)
for file in "$includedir/QERNSMgr.hpp" "$includedir/QERNSMgrVersion.h"; do
  [[ -f $file ]] || fail "not installed: $file"
done
examples=$(find "$prefix" -type d -path '*/examples' | head -n1)

# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror -o "$work/cpp-example" \
  "$examples/cpp_example.cpp" $(pkg-config --cflags --libs qernsmgr) \
  -Wl,-rpath,"$libdir" || fail "build the C++ example with pkg-config"

export QERNSMGR_RUNTIME_DIR=$work/run
mkdir -p "$work/run" "$work/logs"
"$prefix/bin/qernsmgr-modem-sim" --link-dir "$work/links" 2>"$work/sim.log" &
pids+=($!)
for _ in $(seq 100); do [[ -e $work/links/usb-Qern_Sim_Modem_SIM0001-if02-port0 ]] && break; sleep 0.05; done
"$prefix/sbin/qernsmgr-commmgr" --watch-dir "$work/links" --socket-group '' \
  --settle-ms 50 2>"$work/daemon.log" &
pids+=($!)
tty=$(readlink "$work/links/usb-Qern_Sim_Modem_SIM0001-if02-port0")
port=
for _ in $(seq 100); do
  port=$("$prefix/bin/qernsmgr" --log-dir "$work/logs" --wait 2000 list 2>/dev/null |
    awk -v t="$tty" '{ for (i = 3; i <= NF; ++i) if ($i == t) print $(i - 2) }')
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$work/daemon.log"; fail "no AT port listed"; }

check_answer() {
  local what=$1 out=$2
  grep -q "^port $port: $tty (Qern Sim Modem SIM0001)$" <<<"$out" ||
    fail "$what: port list: $out"
  grep -q "^Manufacturer: Qern$" <<<"$out" || fail "$what: no answer: $out"
  grep -q "^OK$" <<<"$out" || fail "$what: no final result: $out"
}
out=$("$work/cpp-example" "$work/logs" "$port" ATI) || fail "C++ example exited $?: $out"
check_answer "C++ example" "$out"
# The installed module, found by the system's interpreter through the
# prefix's dist-packages only (no library path given).
out=$(cd "$work" && env -u QERNSMGR_LIBRARY \
  PYTHONPATH="$prefix/lib/python3/dist-packages" PYTHONDONTWRITEBYTECODE=1 \
  "$python" "$examples/python_example.py" "$work/logs" "$port" ATI) ||
  fail "Python example exited $?: $out"
check_answer "Python example" "$out"

# Reference documentation: HTML and man(3) pages that render cleanly.
docdir=$(find "$prefix" -type d -path '*/doc/QERNSMgr' | head -n1)
[[ -f $docdir/html/index.html ]] || fail "no HTML reference in $docdir"
mandir=$(dirname "$(find "$prefix" -type d -name man3 | head -n1)")
# One page per function of the header, and the overview QERNSMgr(3).
pages=(QERNSMgr)
for header_function in $(grep -o 'QERNMGR_[A-Za-z]*(' "$includedir/QERNSMgr.h" |
  tr -d '(' | sort -u); do
  pages+=("$header_function")
done
((${#pages[@]} >= 13)) || fail "only ${#pages[@]} pages to check"
for page in "${pages[@]}"; do
  [[ -f $mandir/man3/$page.3 ]] || fail "no man page for $page"
  warnings=$(cd "$mandir" && MANWIDTH=80 man --warnings -l "man3/$page.3" 2>&1 >/dev/null) ||
    fail "man -l $page.3 failed: $warnings"
  [[ -z $warnings ]] || fail "man -l $page.3: $warnings"
  (cd "$mandir" && MANWIDTH=80 man -l "man3/$page.3" 2>/dev/null) |
    grep -q "^NAME" || fail "man page $page.3 has no NAME"
  (cd "$mandir" && MANWIDTH=80 man -l "man3/$page.3" 2>/dev/null) |
    grep -q "^       $page - " || fail "man page $page.3 does not name $page"
done
[[ ! -e $mandir/man3/Open.3 ]] || fail "C++ member pages installed"
echo "bindings install test passed"
