#!/usr/bin/env bash
# The systemd unit as `cmake --install` puts it: in the prefix's unit
# directory, naming the installed daemon and its group, and clean for
# `systemd-analyze verify` where that is available.
# Usage: unit_install_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1 cmake=$2
work=$(mktemp -d /tmp/qern-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "unit_install_test: $*" >&2
  exit 1
}
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
unit=$prefix/lib/systemd/system/qernsmgr-commmgr.service
[[ -f $unit ]] || fail "unit not installed at $unit"
grep -qx "ExecStart=$prefix/sbin/qernsmgr-commmgr .*" "$unit" ||
  fail "ExecStart does not name $prefix/sbin/qernsmgr-commmgr: $(grep ExecStart "$unit")"
[[ -x $prefix/sbin/qernsmgr-commmgr ]] || fail "daemon not installed"
grep -qx "Group=dialout" "$unit" || fail "no Group=dialout"
grep -q "@" "$unit" && fail "placeholder left in the unit"
if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  # verify also warns without failing: a warning about this unit counts.
  if grep -q "qernsmgr-commmgr.service" <<<"$out"; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "systemd-analyze not available: the unit was not verified"
fi
echo "unit ok: $unit"
