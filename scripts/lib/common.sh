# Helpers shared by the scripts: phase timing.
# shellcheck shell=bash

declare -A QERN_PHASE_START=()
QERN_PHASE_ORDER=()
declare -A QERN_PHASE_SECONDS=()

phase_start() {
  QERN_PHASE_START[$1]=$SECONDS
}

phase_end() {
  local name=$1
  local began=${QERN_PHASE_START[$name]:-$SECONDS}
  QERN_PHASE_SECONDS[$name]=$((SECONDS - began))
  QERN_PHASE_ORDER+=("$name")
  echo "[$name: $((SECONDS - began)) s]"
}

print_phase_times() {
  local name
  echo "phase durations:"
  for name in "${QERN_PHASE_ORDER[@]}"; do
    printf '  %-14s %5d s\n' "$name" "${QERN_PHASE_SECONDS[$name]}"
  done
}
