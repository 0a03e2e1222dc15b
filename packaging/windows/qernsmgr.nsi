; The Windows installer: QERNSMgr.dll with its headers and import libraries
; (MinGW .dll.a, MSVC .lib, the .def), the CLI, and the comm-manager as a
; service. Built by the `installer` target of the Windows build:
;   makensis -DVERSION=1.0.0 -DSTAGE=<staged install tree> -DOUTFILE=<exe> qernsmgr.nsi
; Silent: QERNSMgr-<version>-setup.exe /S [/D=C:\path]; the uninstaller
; (uninstall.exe in the install folder) stops and removes the service
; first, then every file it put there.
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!ifndef VERSION
  !error "VERSION not given (-DVERSION=...)"
!endif
!ifndef STAGE
  !error "STAGE not given (-DSTAGE=...)"
!endif
!ifndef OUTFILE
  !define OUTFILE "QERNSMgr-${VERSION}-setup.exe"
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QERNSMgr"
!define SERVER "$INSTDIR\bin\qernsmgr-commmgr.exe"

Name "QERNSMgr ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\QERNSMgr"
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "QERNSMgr"
  SetShellVarContext all
  ; An older version's service lets go of its files first.
  IfFileExists "${SERVER}" 0 +2
    ExecWait '"${SERVER}" --uninstall'
  SetOutPath "$INSTDIR\bin"
  File "${STAGE}\bin\QERNSMgr.dll"
  File "${STAGE}\bin\qernsmgr.exe"
  File "${STAGE}\bin\qernsmgr-commmgr.exe"
  SetOutPath "$INSTDIR\include"
  File "${STAGE}\include\QERNSMgr.h"
  File "${STAGE}\include\QERNSMgr.hpp"
  File "${STAGE}\include\QERNSMgrVersion.h"
  SetOutPath "$INSTDIR\lib"
  File "${STAGE}\lib\libQERNSMgr.dll.a"
  File "${STAGE}\lib\QERNSMgr.lib"
  File "${STAGE}\lib\QERNSMgr.def"
  SetOutPath "$INSTDIR\doc"
  File "${STAGE}\doc\README.md"
  File "${STAGE}\doc\commmgr.conf.example"
  File "${STAGE}\doc\example.c"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "QERNSMgr ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  ; The service: installed, set to restart after a failure, and started.
  ExecWait '"${SERVER}" --install' $0
  StrCmp $0 0 +2
    DetailPrint "The comm-manager service could not be installed (exit $0)"
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  ; The service stops first: it closes its ports and its log.
  ExecWait '"${SERVER}" --uninstall'
  Delete "$INSTDIR\bin\QERNSMgr.dll"
  Delete "$INSTDIR\bin\qernsmgr.exe"
  Delete "$INSTDIR\bin\qernsmgr-commmgr.exe"
  Delete "$INSTDIR\include\QERNSMgr.h"
  Delete "$INSTDIR\include\QERNSMgr.hpp"
  Delete "$INSTDIR\include\QERNSMgrVersion.h"
  Delete "$INSTDIR\lib\libQERNSMgr.dll.a"
  Delete "$INSTDIR\lib\QERNSMgr.lib"
  Delete "$INSTDIR\lib\QERNSMgr.def"
  Delete "$INSTDIR\doc\README.md"
  Delete "$INSTDIR\doc\commmgr.conf.example"
  Delete "$INSTDIR\doc\example.c"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR\bin"
  RMDir "$INSTDIR\include"
  RMDir "$INSTDIR\lib"
  RMDir "$INSTDIR\doc"
  RMDir "$INSTDIR"
  ; The service's log; a commmgr.conf written by the user stays.
  Delete "$APPDATA\QERNSMgr\commmgr.log"
  Delete "$APPDATA\QERNSMgr\commmgr.log.1"
  RMDir "$APPDATA\QERNSMgr"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
