#!/usr/bin/env bash
# Runs the Windows server's end-to-end test under Wine against the Linux
# modem simulator: the simulator's four ptys become COM ports of the Wine
# prefix ($WINEPREFIX/dosdevices/comN -> the simulator's by-id links, so a
# re-plugged device with new ptys is the same COM port again).
# usage: run_e2e.sh WINE_RUN SIMULATOR COM_BASE TEST.exe SERVER.exe CLIENT.exe
#                   CLI.exe [ARGS]
set -u
wine_run=$1 sim=$2 com_base=$3 test_exe=$4 server_exe=$5 client_exe=$6
cli_exe=$7
shift 7
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${WINEPREFIX:-/tmp/qernsmgr-wine-$(id -u)}

dir=$(mktemp -d "${TMPDIR:-/tmp}/qern-win-e2e.XXXXXX") || exit 1
sim_pid=
links=()
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  local link
  for link in "${links[@]}"; do rm -f "$link"; done
  rm -rf "$dir"
}
trap cleanup EXIT

# The prefix is made on first use (wine-run.sh); its dosdevices is needed
# before the first program runs.
"$wine_run" "$test_exe" --gtest_list_tests >/dev/null 2>&1 || {
  echo "run_e2e.sh: cannot run $test_exe under Wine" >&2
  exit 1
}
"$sim" --link-dir "$dir/links" --control "$dir/ctl" >"$dir/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  [[ $(ls "$dir/links" 2>/dev/null | wc -l) -ge 4 ]] && break
  sleep 0.05
done
i=0
for link in "$dir"/links/usb-Qern_Sim_Modem_SIM0001-if0{0,1,2,3}-port0; do
  [[ -L $link ]] || {
    echo "run_e2e.sh: the simulator made no $link" >&2
    cat "$dir/sim.log" >&2
    exit 1
  }
  com="$WINEPREFIX/dosdevices/com$((com_base + i))"
  ln -sfn "$link" "$com"
  links+=("$com")
  i=$((i + 1))
done
cat >"$dir/commmgr.conf" <<CONF
baud = 115200
[[device]]
name = "Sim Modem SIM0001"
ports = ["COM$com_base", "COM$((com_base + 1))", "COM$((com_base + 2))", "COM$((com_base + 3))"]
CONF
mkdir -p "$dir/logs" "$dir/logs2"

winpath() { echo "Z:${1//\//\\}"; }
QERN_E2E_DIR=$(winpath "$dir") QERN_E2E_COM_BASE=$com_base \
  QERN_E2E_SERVER=$(winpath "$server_exe") QERN_E2E_CLIENT=$(winpath "$client_exe") \
  QERN_E2E_CLI=$(winpath "$cli_exe") \
  "$wine_run" "$test_exe" "$@"
rc=$?
if ((rc != 0)); then
  echo "---- simulator log" >&2
  tail -n 40 "$dir/sim.log" >&2
fi
exit $rc
