; The Windows installer of the Lumivane agent, made with makensis by scripts/make-installer.sh.
;   makensis -DARCH=i686|x86_64 -DPAYLOAD=<program folder to install> -DVERSION=<a.b.c.d>
;            -DOUTFILE=<setup.exe> [-DTEST_BUILD] [-DSIGN=<signing program>] lumivane45.nsi
; It installs for the current user (the agent writes setting.ini and its logs beside itself, so
; the folder must be the user's), makes the installation's own credentials with
; lumivane-admin.exe make-credentials, puts their CA into the user's Root store
; (lumivane-admin.exe trust-windows), starts the agent at every logon of the user and at the end
; of the installation (also a silent one; /NOSTART on the command line leaves it stopped), and
; removes what it installed again, the CA and the logon start included. Its settings and logs
; stay when it is removed, and so do the user's device keys, which the agent keeps in the user's
; key store, not in the folder. -DTEST_BUILD marks an installer of test doubles in its name.

Unicode true
; -DSIGN=<signing program>: the uninstaller is signed as makensis makes it, before it goes into
; the installer (make-installer.sh signs the installer itself afterwards).
!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"' = 0
!endif
!if "${ARCH}" == "x86_64"
  Target amd64-unicode
!else
  Target x86-unicode
!endif

!define PRODUCT "Lumivane"
!ifdef TEST_BUILD
  !define MARK " (test build)"
!else
  !define MARK ""
!endif
!include "FileFunc.nsh"
!define AGENT "lumivane45.exe"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "Lumivane45"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumivane45"

Name "${PRODUCT}${MARK}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel user
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "${PRODUCT}${MARK}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${PRODUCT} agent installer${MARK}"
VIAddVersionKey "LegalCopyright" "${PRODUCT}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; Ends the user's running agent, so that its files can be replaced or removed: its windows are
; closed first (it ends as its exit command ends it), and a copy that is still there after two
; seconds is ended.
!macro StopAgent
  nsExec::Exec '"$SYSDIR\taskkill.exe" /IM ${AGENT}'
  Pop $0
  Sleep 2000
  nsExec::Exec '"$SYSDIR\taskkill.exe" /F /IM ${AGENT}'
  Pop $0
  Sleep 500
!macroend

Section "Agent"
  !insertmacro StopAgent
  SetOutPath "$INSTDIR"
  ; The program folder as staged, without what belongs to one installation only (make-installer.sh
  ; leaves it out): the credentials are made below, setting.ini by the agent at its first start.
  ; An installation's install.ini stays as it is on an update: it holds the secret values that
  ; its setting.ini and its servers depend on, and whatever its administrator set there.
  SetOverwrite off
  File "${PAYLOAD}\install.ini"
  SetOverwrite on
  File /x install.ini "${PAYLOAD}\*.*"

  ; Keeps the credentials and secret values an earlier installation made, makes the missing ones.
  DetailPrint "Making this installation's credentials"
  nsExec::ExecToLog '"$INSTDIR\lumivane-admin.exe" make-credentials "$INSTDIR"'
  Pop $0
  StrCmp $0 "0" +3
    MessageBox MB_ICONSTOP "lumivane-admin.exe make-credentials failed ($0)" /SD IDOK
    Abort

  ; Edge, Chrome and Firefox trust the user's Root store; Windows asks the user first. A refusal
  ; leaves the installation as it is: the agent asks again at its next start.
  nsExec::ExecToLog '"$INSTDIR\lumivane-admin.exe" trust-windows --folder "$INSTDIR"'
  Pop $0
  StrCmp $0 "0" +2
    DetailPrint "The CA is not in the Root store yet ($0); the agent puts it there when it starts"

  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${AGENT}"'
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} agent${MARK}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${AGENT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; Started now as at logon, silent installations included, unless /NOSTART was given.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/NOSTART" $R1
  IfErrors 0 +2
    Exec '"$INSTDIR\${AGENT}"'
SectionEnd

Section "Uninstall"
  !insertmacro StopAgent
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  ; The CA out of the user's Root store (and out of NSS databases where certutil is installed),
  ; while the tool and the CA file are still there.
  nsExec::ExecToLog '"$INSTDIR\lumivane-admin.exe" untrust --folder "$INSTDIR"'
  Pop $0
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; What the installer put there (the names it was made with), then the installation's
  ; credentials; setting.ini and the logs stay.
  !include "${PAYLOAD_LIST}"
  Delete "$INSTDIR\VESK.crt"
  Delete "$INSTDIR\localhost.crt.der"
  Delete "$INSTDIR\localhost.key.der"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd
