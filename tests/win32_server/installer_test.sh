#!/usr/bin/env bash
# The Windows installer under Wine: a silent install puts the files in
# place, registers the service and starts it (the installed CLI then
# reaches it); a silent uninstall stops the service and leaves nothing
# behind: no file, no folder, no service, no uninstall entry.
# It runs in a Wine prefix of its own, whose wineserver starts on demand:
# under a wineserver kept alive with -p (as the suite's is) Wine's
# services.exe does not start a service installed after boot.
# usage: installer_test.sh WINE_RUN INSTALLER.exe
set -u
wine_run=$1 installer=$2
export WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qern-installer-wine.XXXXXX") || exit 1
cleanup() {
  wineserver -k 2>/dev/null # this prefix's own server
  wineserver -w 2>/dev/null
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
folder="QERNSMgrTest$$"
win_dir="C:\\$folder"
fail=0
check() { # check WHAT COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
reg_has() { "$wine_run" reg query "$1" >/dev/null 2>&1; }
reg_lacks() { ! reg_has "$1"; }
service_key='HKLM\System\CurrentControlSet\Services\QERNSMgrCommMgr'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QERNSMgr'

"$wine_run" "$installer" /S "/D=$win_dir"
echo "installer exit: $?"
dir="$WINEPREFIX/drive_c/$folder"
data="$WINEPREFIX/drive_c/ProgramData/QERNSMgr"
for file in bin/QERNSMgr.dll bin/qernsmgr.exe bin/qernsmgr-commmgr.exe \
  include/QERNSMgr.h include/QERNSMgr.hpp include/QERNSMgrVersion.h \
  lib/libQERNSMgr.dll.a lib/QERNSMgr.lib lib/QERNSMgr.def uninstall.exe; do
  check "installed $file" test -f "$dir/$file"
done
check "service registered" reg_has "$service_key"
check "uninstall entry" reg_has "$uninstall_key"
# The service serves the pipe: the installed CLI lists (no modems here).
listed=1
for _ in $(seq 50); do
  "$wine_run" "$win_dir\\bin\\qernsmgr.exe" list >"$dir.list" 2>&1 && { listed=0; break; }
  sleep 0.2
done
check "installed CLI reaches the service" test $listed -eq 0
cat "$dir.list" 2>/dev/null
rm -f "$dir.list"

# The uninstaller copies itself away and runs from there: wait for it.
"$wine_run" "$win_dir\\uninstall.exe" /S
for _ in $(seq 100); do
  [[ ! -e $dir ]] && ! reg_has "$service_key" && break
  sleep 0.2
done
check "install folder removed" test ! -e "$dir"
check "service removed" reg_lacks "$service_key"
check "uninstall entry removed" reg_lacks "$uninstall_key"
check "its data folder removed" test ! -e "$data"
exit $fail
