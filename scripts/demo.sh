#!/usr/bin/env bash
# The demo: builds the native library and programs (Release, build/demo),
# starts the modem simulator and the comm-manager daemon in a private
# runtime directory, and runs qernsmgr through a session: list the ports,
# query a state, send ATI and AT+CSQ, pull the device out and plug it back
# in while `qernsmgr monitor` shows the events. Stops everything it started
# and says where the logs are. Installs missing packages when run as root
# (Debian/Ubuntu). Exits non-zero when any step fails.
set -euo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$REPO/scripts/lib/packages.sh"
source "$REPO/scripts/lib/demo_build.sh"
BUILD=$REPO/build/demo

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qernsmgr-demo.XXXXXX")
LOGS=$WORK/logs
RUNTIME=$WORK/run
LINKS=$WORK/links
CONTROL=$WORK/control
mkdir -p "$LOGS" "$RUNTIME"
export QERNSMGR_RUNTIME_DIR=$RUNTIME
SOCKET="$RUNTIME/TALVEN VESK QERNSMGR_COMMMGR PIPE NAME"

SIM_PID= DAEMON_PID= MONITOR_PID=
STEP="setup"
START=$SECONDS

say() { printf '\n==> %s\n' "$*"; }
fail() {
  echo "demo.sh: FAILED at step \"$STEP\": $*" >&2
  exit 1
}

# Ends one process we started: TERM (or the given signal), then up to 20 s.
stop_process() {
  local pid=$1 sig=${2:-TERM} i
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo.sh: process $pid did not stop; killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local status=$?
  stop_process "$MONITOR_PID" INT
  stop_process "$DAEMON_PID"
  stop_process "$SIM_PID"
  if [[ -S $SOCKET ]]; then
    echo "demo.sh: the daemon left its socket behind: $SOCKET" >&2
    status=1
  fi
  rm -rf "$RUNTIME" "$LINKS" "$CONTROL"
  echo
  echo "Logs are in $LOGS:"
  echo "  QERNSMgr.log   the library (every qernsmgr run)"
  echo "  commmgr.log    the daemon"
  echo "  modem-sim.log  the simulator (the AT commands it received)"
  echo "  monitor.txt    what 'qernsmgr monitor' printed"
  echo "  build.log      the build"
  if ((status == 0)); then
    echo "Demo finished in $((SECONDS - START)) s."
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
  local tenths=$1 i
  shift
  for ((i = 0; i < tenths; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}


build() {
  cmake -S "$REPO" -B "$BUILD" "${QERN_DEMO_CMAKE_OPTIONS[@]}" \
    >"$LOGS/build.log" 2>&1 &&
    cmake --build "$BUILD" --target "${QERN_DEMO_TARGETS[@]}" \
      >>"$LOGS/build.log" 2>&1 ||
    { tail -n 30 "$LOGS/build.log"; fail "build (see $LOGS/build.log)"; }
  CLI=$BUILD/tools/cli/qernsmgr
  SIM=$BUILD/tools/modem-sim/qernsmgr-modem-sim
  DAEMON=$BUILD/server/posix/qernsmgr-commmgr
}

# Shows and runs qernsmgr; its exit status must be $1.
qernsmgr() {
  local expect=$1 status=0
  shift
  echo "\$ qernsmgr $*"
  "$CLI" --log-dir "$LOGS" "$@" || status=$?
  ((status == expect)) || fail "qernsmgr $* exited $status, expected $expect"
}

# The port number of the simulator's interface $1 (e.g. if02).
port_of() {
  local tty
  tty=$(readlink "$LINKS/usb-Qern_Sim_Modem_SIM0001-$1-port0") || return 1
  "$CLI" --log-dir "$LOGS" list 2>/dev/null |
    awk -v t="$tty" '{ for (i = 3; i <= NF; ++i) if ($i == t) print $(i - 2) }'
}

device_listed() { [[ -n $(port_of if03) ]]; }
monitor_says() { grep -q "$1" "$LOGS/monitor.txt"; }
control() {
  echo "\$ echo $1 > control      # the simulator's control FIFO"
  echo "$1" >"$CONTROL"
}

STEP="packages"
say "Checking the packages: ${QERN_DEMO_PACKAGES[*]}"
ensure_packages demo.sh "${QERN_DEMO_PACKAGES[@]}" >"$LOGS/apt.log" 2>&1 ||
  { tail -n 20 "$LOGS/apt.log"; fail "packages"; }

STEP="build"
say "Building (Release) into build/demo"
build

STEP="simulator"
say "Starting the modem simulator: one device, links in $LINKS"
"$SIM" --link-dir "$LINKS" --control "$CONTROL" 2>"$LOGS/modem-sim.log" &
SIM_PID=$!
wait_for 50 test -p "$CONTROL" || fail "the simulator did not start"
wait_for 50 test -L "$LINKS/usb-Qern_Sim_Modem_SIM0001-if03-port0" ||
  fail "no device links"
ls -1 "$LINKS" | sed 's/^/    /'

STEP="daemon"
say "Starting qernsmgr-commmgr (socket in $RUNTIME)"
"$DAEMON" --watch-dir "$LINKS" --runtime-dir "$RUNTIME" --socket-group '' \
  2>"$LOGS/commmgr.log" &
DAEMON_PID=$!
wait_for 100 test -S "$SOCKET" || fail "the daemon did not start"

STEP="list"
say "The ports"
wait_for 100 device_listed || fail "the device is not listed"
qernsmgr 0 list
AT_PORT=$(port_of if02)

STEP="state"
say "The state of the AT port ($AT_PORT)"
qernsmgr 0 state "$AT_PORT"

STEP="send"
say "A conversation with the modem"
qernsmgr 0 send "$AT_PORT" ATI AT+CSQ

STEP="monitor"
say "Pulling the device out and plugging it back in, with a monitor"
"$CLI" --log-dir "$LOGS" monitor "$AT_PORT" >"$LOGS/monitor.txt" 2>&1 &
MONITOR_PID=$!
wait_for 100 monitor_says "monitoring" || fail "the monitor did not start"
control pullout
wait_for 100 monitor_says "device pulled out" || fail "no pull-out event"
qernsmgr 0 list
control insert
wait_for 150 monitor_says "port $AT_PORT opened again" ||
  fail "the device did not come back"
stop_process "$MONITOR_PID" INT
MONITOR_PID=
echo "What the monitor printed:"
sed 's/^/    /' "$LOGS/monitor.txt"

STEP="again"
say "The device is back"
qernsmgr 0 list
qernsmgr 0 send "$AT_PORT" AT+CGMM

STEP="stop"
say "Stopping the daemon and the simulator"
stop_process "$DAEMON_PID"
DAEMON_PID=
stop_process "$SIM_PID"
SIM_PID=
