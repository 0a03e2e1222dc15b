#!/usr/bin/env bash
# The systemd unit as `cmake --install` puts it: in the prefix's unit
# directory, starting the installed daemon with the installed config file
# as its one source of settings, naming man pages that the install put in
# place, and clean for `systemd-analyze verify` where that is available. A
# second install keeps a config file the operator changed.
# Usage: unit_install_test.sh BUILD_DIR CMAKE DOCS(ON/OFF: man pages built)
set -euo pipefail
build=$1 cmake=$2 docs=${3:-ON}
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
config=$prefix/etc/qernsmgr/commmgr.conf
exec_start="ExecStart=$prefix/sbin/qernsmgr-commmgr --config $config"
grep -qx "$exec_start" "$unit" ||
  fail "want '$exec_start', got: $(grep ExecStart "$unit")"
[[ -x $prefix/sbin/qernsmgr-commmgr ]] || fail "daemon not installed"
[[ -f $config ]] || fail "config file not installed at $config"
for setting in 'runtime-dir = "/run/qernsmgr"' 'udev = true' \
  'socket-group = "dialout"'; do
  grep -qxF "$setting" "$config" || fail "$config lacks: $setting"
done
grep -qx "RuntimeDirectory=qernsmgr" "$unit" || fail "no RuntimeDirectory=qernsmgr"
grep -qx "Group=dialout" "$unit" || fail "no Group=dialout"
grep -q "@" "$unit" && fail "placeholder left in the unit"
grep -q "^Documentation=man:qernsmgr-commmgr(8) man:commmgr.conf(5)" "$unit" ||
  fail "Documentation= does not name the man pages"
check_man=no
if [[ $docs == ON ]]; then
  for page in man8/qernsmgr-commmgr.8 man5/commmgr.conf.5 man1/qernsmgr.1; do
    [[ -f $prefix/share/man/$page ]] || fail "man page not installed: $page"
  done
  check_man=yes
fi

echo "# changed by the operator" >>"$config"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install2.log" ||
  { cat "$work/install2.log"; fail "second cmake --install"; }
grep -qx "# changed by the operator" "$config" ||
  fail "a second install replaced the operator's $config"

# A package's install: prefix /usr staged under DESTDIR puts the file into
# /etc/qernsmgr, where the daemon also looks without --config.
stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix /usr >"$work/install3.log" ||
  { cat "$work/install3.log"; fail "cmake --install --prefix /usr"; }
[[ -f $stage/etc/qernsmgr/commmgr.conf ]] ||
  fail "prefix /usr: config file not in DESTDIR/etc/qernsmgr"
grep -qx "ExecStart=/usr/sbin/qernsmgr-commmgr --config /etc/qernsmgr/commmgr.conf" \
  "$stage/usr/lib/systemd/system/qernsmgr-commmgr.service" ||
  fail "prefix /usr: $(grep ExecStart "$stage/usr/lib/systemd/system/qernsmgr-commmgr.service")"

if command -v systemd-analyze >/dev/null; then
  # With the prefix's man pages on MANPATH, verify checks that each
  # Documentation=man: page exists.
  out=$(MANPATH=$prefix/share/man systemd-analyze verify --man=$check_man \
    "$unit" 2>&1) || fail "systemd-analyze verify: $out"
  # verify also warns without failing: a warning about this unit counts.
  if grep -q "qernsmgr-commmgr.service" <<<"$out"; then
    fail "systemd-analyze verify: $out"
  fi
else
  echo "systemd-analyze not available: the unit was not verified"
fi
echo "unit ok: $unit"
