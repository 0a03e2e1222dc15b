#!/usr/bin/env bash
# Figures of the Windows comm-manager under Wine (not part of the test
# command): the modem simulator's ptys become COM ports, the server runs
# in a console, and qern_bench_win_server measures the AT round trip and a
# full-speed stream through it next to a plain program on the same COM
# ports; then the server idles with a client connected and a port open
# while its threads' wake-ups (context switches, Wine's threads included)
# are counted from /proc.
#   bash scripts/bench_win_server.sh [BUILD_DIR] [ROUND_TRIPS] [STREAM_KIB] [IDLE_SECONDS]
# BUILD_DIR (default build/win32) must hold a Windows build with the
# server, the benchmark and the host simulator (tests/win32_server/host).
set -uo pipefail
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$REPO/build/win32}" && pwd) || exit 2
trips=${2:-200} kib=${3:-4096} idle=${4:-10}
wine_run=$REPO/scripts/lib/wine-run.sh
sim=$build/tests/win32_server/host/qernsmgr-modem-sim
server=$build/server/win32/qernsmgr-commmgr.exe
bench=$build/bench/win_server/qern_bench_win_server.exe
client=$build/tests/win32_server/win_e2e_second_client.exe
for f in "$sim" "$server" "$bench" "$client"; do
  [[ -e $f ]] || { echo "bench_win_server.sh: $f not built" >&2; exit 2; }
done
export WINEARCH=win32 WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-/tmp/qernsmgr-wine-$(id -u)}
dir=$(mktemp -d "${TMPDIR:-/tmp}/qern-win-bench.XXXXXX")
pids=() links=()
cleanup() {
  local pid link
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for link in "${links[@]}"; do rm -f "$link"; done
  rm -rf "$dir"
}
trap cleanup EXIT
winpath() { echo "Z:${1//\//\\}"; }

"$wine_run" "$bench" >/dev/null 2>&1 # makes the prefix on first use
"$sim" --link-dir "$dir/links" >"$dir/sim.log" 2>&1 &
pids+=($!)
sleep 0.5
base=50
for i in 0 1 2 3; do
  com="$WINEPREFIX/dosdevices/com$((base + i))"
  ln -sfn "$dir/links/usb-Qern_Sim_Modem_SIM0001-if0$i-port0" "$com"
  links+=("$com")
done
cat >"$dir/commmgr.conf" <<CONF
setupapi = false
[[device]]
name = "Sim Modem SIM0001"
ports = ["COM50", "COM51", "COM52", "COM53"]
CONF
mkdir -p "$dir/logs"
"$wine_run" "$server" --console --config "$(winpath "$dir/commmgr.conf")" \
  --log-file "$(winpath "$dir/commmgr.log")" >"$dir/server.out" 2>&1 &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 100); do
  grep -q "serving" "$dir/commmgr.log" 2>/dev/null && break
  sleep 0.1
done
echo "## The Windows comm-manager under Wine ($(date -u +%F), $(nproc) CPUs, $(wine --version))"
echo
# if02 answers AT; if00 swallows data.
"$wine_run" "$bench" COM52 COM50 "$(winpath "$dir/logs")" "$trips" "$kib" || {
  echo "bench_win_server.sh: the benchmark failed" >&2
  tail -20 "$dir/commmgr.log" >&2
  exit 1
}

# Idle: a client connected with a port open, nothing happening.
switches() { # all threads of the server's process
  local total=0 f v n
  for f in /proc/"$1"/task/*/status; do
    v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$f" 2>/dev/null)
    n=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$f" 2>/dev/null)
    total=$((total + ${v:-0} + ${n:-0}))
  done
  echo "$total"
}
linux_pid=$(pgrep -f -n "qernsmgr-commmgr.exe --console" || echo "$server_pid")
per_second() { # per_second BEFORE AFTER
  awk -v a="$1" -v b="$2" -v s="$idle" 'BEGIN {printf "%.1f", (b - a) / s}'
}
sleep 1
before=$(switches "$linux_pid")
sleep "$idle"
alone=$(per_second "$before" "$(switches "$linux_pid")")

coproc CLIENT { "$wine_run" "$client"; }
pids+=("$CLIENT_PID")
echo "init $(winpath "$dir/logs")" >&"${CLIENT[1]}"; read -r _ <&"${CLIENT[0]}"
echo "open 2" >&"${CLIENT[1]}"; read -r opened <&"${CLIENT[0]}"
sleep 1
before=$(switches "$linux_pid")
sleep "$idle"
served=$(per_second "$before" "$(switches "$linux_pid")")
echo
echo "| idle server, $idle s each | context switches per second (all its threads: $(ls /proc/"$linux_pid"/task | wc -l)) |"
echo "|---|---|"
echo "| no client | $alone |"
echo "| one client, an AT port open (open: $opened) | $served |"
