#!/usr/bin/env bash
# The pty bridge's systemd template unit as `cmake --install` puts it:
# naming the installed qernsmgr, with no placeholder left, and clean for
# `systemd-analyze verify` (as the template and as an instance).
# Usage: pty_unit_test.sh BUILD_DIR CMAKE
set -euo pipefail
build=$1 cmake=$2
work=$(mktemp -d /tmp/qern-pty-unit.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "pty_unit_test: $*" >&2
  exit 1
}
prefix=$work/prefix
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
unit=$prefix/lib/systemd/system/qernsmgr-pty@.service
[[ -f $unit ]] || fail "unit not installed at $unit"
grep -qx "ExecStart=$prefix/bin/qernsmgr .* pty %I .*--wait" "$unit" ||
  fail "ExecStart does not run $prefix/bin/qernsmgr pty: $(grep ExecStart "$unit")"
[[ -x $prefix/bin/qernsmgr ]] || fail "qernsmgr not installed"
grep -q "@QERN" "$unit" && fail "placeholder left in the unit"
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing"
# An instance, as systemctl would start it, beside the template.
mkdir -p "$work/units"
cp "$unit" "$work/units/"
cp "$unit" "$work/units/qernsmgr-pty@3.service"
for name in "qernsmgr-pty@.service" "qernsmgr-pty@3.service"; do
  out=$(cd "$work/units" && systemd-analyze verify "./$name" 2>&1) ||
    fail "systemd-analyze verify $name: $out"
  # verify also warns without failing: a warning about this unit counts.
  if grep -q "qernsmgr-pty@" <<<"$out"; then
    fail "systemd-analyze verify $name: $out"
  fi
done
echo "unit ok: $unit"
