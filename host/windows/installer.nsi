; velmo's installer: per user, without administrator rights, into the user's programs folder,
; with a Start-menu shortcut and an uninstaller registered for the user. /S installs silently.
; Built by scripts/build-windows.sh: makensis -DOUT=… -DAPP=… -DRENEWER=… -DLOADER=… -DICON=…
; -DWEBVIEW2_PAGE=… [-DAPPLICATION_ID=…]
; Installing over an older version keeps the user's data and the renewer's daily run (the task
; names velmo-renew.exe in the same folder). Uninstalling removes the programs and that task, and
; keeps the user's series and settings unless the box that removes them is ticked; /S keeps them.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define PRODUCT "velmo"
!define VERSION "2.0.0"
!define COMPANY "ruvalo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\velmo"
!ifndef APPLICATION_ID
  !define APPLICATION_ID "fr.ruvalo.velmo"
!endif
; Everything velmo keeps for the user: the web view's storage, the series list, the renewer's
; journal (the window's and the renewer's data folder).
!define DATA_DIR "$LOCALAPPDATA\${APPLICATION_ID}"
; The renewer's daily run, one task per user (the name velmo gives it, with the user's SID).
!define TASK_PREFIX "velmo – renouvellement des séries"
; The WebView2 runtime's client identifier, under which its installers record its version.
!define WEBVIEW2_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "${PRODUCT}"
OutFile "${OUT}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
; An upgrade goes where the previous version is, where the daily run looks for velmo-renew.exe.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${COMPANY}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1036 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1036 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1036 "FileDescription" "Installation de ${PRODUCT}"
VIAddVersionKey /LANG=1036 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1036 "ProductVersion" "${VERSION}"

!include "nsDialogs.nsh"
!include "LogicLib.nsh"

LoadLanguageFile "${NSISDIR}\Contrib\Language files\French.nlf"
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage custom un.DataPage un.DataPageLeave
UninstPage instfiles

Var RemoveData
Var RemoveDataBox

Function .onInit
  SetShellVarContext current
FunctionEnd

; The runtime is found for the machine (64-bit or 32-bit view) or for the user alone.
Function CheckWebView2
  SetRegView 64
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
  ReadRegStr $0 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  StrCmp $0 "" 0 +2
  ReadRegStr $0 HKCU "Software\Microsoft\EdgeUpdate\Clients\${WEBVIEW2_CLIENT}" "pv"
  StrCmp $0 "0.0.0.0" 0 +2
  StrCpy $0 ""
  StrCmp $0 "" 0 found
    MessageBox MB_OK|MB_ICONEXCLAMATION "velmo ne pourra pas démarrer : le composant Microsoft Edge WebView2 Runtime, qui affiche sa fenêtre, est absent de cet ordinateur.$\n$\nInstallez-le (gratuit) depuis la page suivante, puis lancez velmo :$\n${WEBVIEW2_PAGE}" /SD IDOK
  found:
FunctionEnd

Section "velmo"
  SetOutPath "$INSTDIR"
  File "/oname=velmo.exe" "${APP}"
  File "/oname=velmo-renew.exe" "${RENEWER}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortCut "$SMPROGRAMS\velmo.lnk" "$INSTDIR\velmo.exe" "" "$INSTDIR\velmo.exe" 0 SW_SHOWMAXIMIZED
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmo.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Call CheckWebView2
SectionEnd

; The current user's SID as text ("S-1-5-21-…"), or "" when it cannot be read.
Function un.UserSid
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 ""
  ; TOKEN_QUERY on the process's own token (GetCurrentProcess() is the handle -1).
  System::Call 'advapi32::OpenProcessToken(p -1, i 8, *p .r1) i .r0'
  ${If} $0 != 0
    ; TokenUser (1): the size first, then the TOKEN_USER, whose first field is the SID's address.
    System::Call 'advapi32::GetTokenInformation(p r1, i 1, p 0, i 0, *i .r2) i .r0'
    ${If} $2 > 0
      System::Alloc $2
      Pop $3
      System::Call 'advapi32::GetTokenInformation(p r1, i 1, p r3, i r2, *i .r2) i .r0'
      ${If} $0 != 0
        System::Call '*$3(p .r2)'
        System::Call 'advapi32::ConvertSidToStringSidW(p r2, *p .r0) i .r2'
        ${If} $2 != 0
          System::Call '*$0(&w${NSIS_MAX_STRLEN} .r4)'
          System::Call 'kernel32::LocalFree(p r0)'
        ${EndIf}
      ${EndIf}
      System::Free $3
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function un.DataPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 36u "Vos séries et vos réglages restent sur cet ordinateur, et une nouvelle installation de ${PRODUCT} les retrouvera, sauf si vous cochez cette case :"
  Pop $0
  ${NSD_CreateCheckbox} 0 44u 100% 12u "&Supprimer aussi mes séries et mes réglages"
  Pop $RemoveDataBox
  ${NSD_SetState} $RemoveDataBox ${BST_UNCHECKED}
  ${NSD_SetFocus} $RemoveDataBox
  nsDialogs::Show
FunctionEnd

Function un.DataPageLeave
  ${NSD_GetState} $RemoveDataBox $RemoveData
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  ; The daily run goes with the program it starts.
  Call un.UserSid
  Pop $0
  ${If} $0 != ""
    nsExec::Exec '"$SYSDIR\schtasks.exe" /delete /tn "${TASK_PREFIX} ($0)" /f'
    Pop $1
  ${EndIf}
  Delete "$SMPROGRAMS\velmo.lnk"
  Delete "$INSTDIR\velmo.exe"
  Delete "$INSTDIR\velmo-renew.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${If} $RemoveData == ${BST_CHECKED}
    RMDir /r "${DATA_DIR}"
  ${EndIf}
SectionEnd
