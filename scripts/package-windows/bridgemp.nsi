; The bridgemp installer for 64-bit Windows (NSIS 3, Debian's nsis). scripts/package-windows.sh
; runs makensis on it with these definitions:
;   VERSION     the program's version, e.g. 2.0.16
;   VIVERSION   the four-part file version, e.g. 2.0.16.40816
;   PAYLOAD     the folder that runs where it is unpacked (the zip's folder)
;   FILES       a generated include with the macros BRIDGEMP_REMOVE_FILES (every file of
;               the payload, for the uninstaller and for upgrades) and BRIDGEMP_REMOVE_DIRS
;   OUTFILE     the installer to write
;   ICON        the installer's icon (the program's)
;   SIGN_HOOK   optional: a command that signs the file its last argument names, in place;
;               the uninstaller is signed before it goes into the installer
;               (!uninstfinalize), the installer once it is written (!finalize)
;
; What it does:
;   - installs the program into "Program Files\bridgemp" (administrator rights, which the
;     program's own manifest asks for at every start too);
;   - makes the station folder, where bridgemp keeps bridgemp.ini, log.txt and csv_log/
;     (its working directory), outside Program Files: by default
;     C:\ProgramData\bridgemp, or the folder of an earlier installation;
;   - Start menu: bridgemp (started in the station folder), the station folder itself and
;     the uninstaller;
;   - refuses to install or uninstall while bridgemp.exe or bridgemp-tool.exe runs;
;   - an upgrade or a repair runs the installed version's own uninstaller first, silently
;     and in place, and waits for it: the older version's files go, the station folder
;     recorded before stays the station folder; a downgrade asks first;
;   - never writes into the station folder and never removes what is in it: an upgrade
;     and an uninstall keep the ini, the logs and the CSV files.
; Silent: setup.exe /S [/STATION=folder] [/D=program folder]
;         "<program folder>\uninstall.exe" /S _?=<program folder>   (QuietUninstallString:
;         in place, so that it returns when it is done, with its own exit code)
; Exit codes (installer and uninstaller):
;   0     done
;   1     cancelled by the user
;   2     refused: the station folder lies in Program Files or in the program folder, or
;         cannot be made; the older version's uninstaller failed
;   1618  bridgemp.exe or bridgemp-tool.exe is running (ERROR_INSTALL_ALREADY_RUNNING:
;         deployment tools try again later)
;   1638  a newer version is installed and the downgrade was declined (always when
;         silent; ERROR_PRODUCT_VERSION)
;   3010  uninstalled; the uninstaller's own file and the program folder go at the next
;         restart, as the system refused to move the running uninstaller out of the
;         folder (ERROR_SUCCESS_REBOOT_REQUIRED; Wine refuses it, Windows allows it)

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

!define EXIT_REFUSED 2
!define EXIT_RUNNING 1618
!define EXIT_NEWER_INSTALLED 1638
!define EXIT_RESTART_NEEDED 3010

!ifdef SIGN_HOOK
!uninstfinalize '"${SIGN_HOOK}" "%1"' = 0
!finalize '"${SIGN_HOOK}" "%1"' = 0
!endif

!define APP "bridgemp"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"
!define APP_KEY "Software\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VIVERSION}"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "${COMPANY}"
VIAddVersionKey "LegalCopyright" "${COPYRIGHT}"

Var StationDir
Var OldDir        ; the program folder of the installed version, "" when there is none
Var OldVersion    ; its version

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_HEADER_TEXT "Program folder"
!define MUI_PAGE_HEADER_SUBTEXT "Where the program and its libraries go."
!insertmacro MUI_PAGE_DIRECTORY
!define MUI_PAGE_HEADER_TEXT "Station folder"
!define MUI_PAGE_HEADER_SUBTEXT "Where bridgemp keeps its settings, its log and its CSV records."
!define MUI_DIRECTORYPAGE_TEXT_TOP "bridgemp keeps bridgemp.ini, log.txt and the csv_log folder in its station folder. It must not be under Program Files. An existing station folder keeps its files: the installer adds nothing to it and the uninstaller removes nothing from it."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Station folder"
!define MUI_DIRECTORYPAGE_VARIABLE $StationDir
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE StationPageLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start bridgemp"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

!include "${FILES}"

; Looks for a running bridgemp.exe or bridgemp-tool.exe among the processes of this
; system; leaves its name on the stack, or "" when there is none. Toolhelp and the System
; plugin that comes with NSIS; no other plugin.
!macro FIND_RUNNING un
Function ${un}FindRunning
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $0 ""
  System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r1'   ; TH32CS_SNAPPROCESS
  ${If} $1 P<> -1
    ; PROCESSENTRY32W of 64-bit Windows: 568 bytes, the file name at offset 44.
    System::Call '*(i 568, i 0, i 0, i 0, p 0, i 0, i 0, i 0, i 0, i 0, &w260 "", i 0) p .r2'
    System::Call 'kernel32::Process32FirstW(p r1, p r2) i .r3'
    ${DoWhile} $3 <> 0
      System::Call '*$2(i, i, i, i, p, i, i, i, i, i, &w260 .r4)'
      ${If} $4 == "bridgemp.exe"
      ${OrIf} $4 == "bridgemp-tool.exe"
        StrCpy $0 $4
        ${Break}
      ${EndIf}
      System::Call 'kernel32::Process32NextW(p r1, p r2) i .r3'
    ${Loop}
    System::Free $2
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro FIND_RUNNING ""
!insertmacro FIND_RUNNING "un."

!macro REFUSE_WHILE_RUNNING un what
  Call ${un}FindRunning
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$0 is running. Close bridgemp on this station (and every bridgemp-tool), then ${what} again." /SD IDOK
    SetErrorLevel ${EXIT_RUNNING}
    Quit
  ${EndIf}
!macroend

; The absolute long form of a folder path, as Windows compares paths: relative paths and
; "." and ".." resolved (GetFullPathName, against the installer's working directory),
; short 8.3 names of the part that exists expanded (GetLongPathName), no trailing
; separator but a drive root's. In: the path on the stack; out: its form, "" when it is
; no path at all.
!macro NORMALIZE_FOLDER un
Function ${un}NormalizeFolder
  Exch $0   ; the path
  Push $1   ; the full path
  Push $2   ; the part that exists (or is tried)
  Push $3   ; the rest below it
  Push $4
  Push $5
  StrCpy $1 ""
  ${If} $0 != ""
    System::Call 'kernel32::GetFullPathNameW(w r0, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r4'
    ${If} $4 = 0
    ${OrIf} $4 >= ${NSIS_MAX_STRLEN}
      StrCpy $1 ""
    ${EndIf}
  ${EndIf}
  ${If} $1 != ""
    ; No trailing separator ("C:\" keeps its own).
    ${Do}
      StrLen $4 $1
      StrCpy $5 $1 1 -1
      ${If} $5 != "\"
      ${OrIf} $4 <= 3
        ${Break}
      ${EndIf}
      IntOp $4 $4 - 1
      StrCpy $1 $1 $4
    ${Loop}
    ; The long form of the deepest folder that exists, and the rest as it was given.
    StrCpy $2 $1
    StrCpy $3 ""
    ${Do}
      ${If} ${FileExists} "$2\*.*"
        System::Call 'kernel32::GetLongPathNameW(w r2, w .r4, i ${NSIS_MAX_STRLEN}) i .r5'
        ${If} $5 > 0
        ${AndIf} $5 < ${NSIS_MAX_STRLEN}
          StrCpy $1 "$4$3"
        ${EndIf}
        ${Break}
      ${EndIf}
      ${GetParent} $2 $4
      ${If} $4 == ""
      ${OrIf} $4 == $2
        ${Break}
      ${EndIf}
      StrLen $5 $4
      StrCpy $5 $2 "" $5
      StrCpy $3 "$5$3"
      StrCpy $2 $4
    ${Loop}
  ${EndIf}
  StrCpy $0 $1
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
!macroend
!insertmacro NORMALIZE_FOLDER ""

; Whether the folder $0 is the folder $1 or lies below it (both normalized); $2 is set
; to 1 or 0. Letters compare without case, as Windows compares file names.
!macro IS_IN_FOLDER
  Push $3
  Push $4
  StrCpy $2 0
  ${If} $0 == $1
    StrCpy $2 1
  ${Else}
    StrCpy $3 $1 1 -1
    ${If} $3 == "\"
      StrCpy $3 $1
    ${Else}
      StrCpy $3 "$1\"
    ${EndIf}
    StrLen $4 $3
    StrCpy $4 $0 $4
    ${If} $4 == $3
      StrCpy $2 1
    ${EndIf}
  ${EndIf}
  Pop $4
  Pop $3
!macroend

; Leaves "" on the stack when the station folder can be used, else the reason: it must be
; a folder path and must not lie in Program Files (where the program's own files are,
; and where Windows keeps users from writing) nor in the program folder. The station
; folder is made absolute here, in its long form.
Function CheckStation
  Push $0
  Push $1
  Push $2
  Push $5
  StrCpy $5 ""
  Push $StationDir
  Call NormalizeFolder
  Pop $0
  ${If} $0 == ""
    StrCpy $5 "The station folder $StationDir is no folder path. Choose a folder such as $APPDATA\${APP}."
  ${Else}
    StrCpy $StationDir $0
    Push $PROGRAMFILES64
    Call NormalizeFolder
    Pop $1
    !insertmacro IS_IN_FOLDER
    ; The 32-bit programs' folder too; a 64-bit installer's $PROGRAMFILES32 names the
    ; 64-bit one, the environment names both.
    ${If} $2 <> 1
      ReadEnvStr $1 "ProgramFiles(x86)"
      ${If} $1 != ""
        Push $1
        Call NormalizeFolder
        Pop $1
        !insertmacro IS_IN_FOLDER
      ${EndIf}
    ${EndIf}
    ${If} $2 = 1
      StrCpy $5 "The station folder $StationDir is under $1. Choose a folder outside it, for example $APPDATA\${APP}."
    ${Else}
      Push $INSTDIR
      Call NormalizeFolder
      Pop $1
      !insertmacro IS_IN_FOLDER
      ${If} $2 = 1
        StrCpy $5 "The station folder $StationDir is in the program folder. Choose a folder outside it, for example $APPDATA\${APP}."
      ${EndIf}
    ${EndIf}
  ${EndIf}
  StrCpy $0 $5
  Pop $5
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

Function StationPageLeave
  Call CheckStation
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "$0"
    Abort
  ${EndIf}
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ; An earlier installation: its program folder, its station folder and its version, all
  ; read now, before its uninstaller (run by an upgrade or a repair) removes them.
  ReadRegStr $OldDir HKLM "${APP_KEY}" "InstallDir"
  ReadRegStr $OldVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $OldDir != ""
    StrCpy $INSTDIR $OldDir
  ${EndIf}
  ReadRegStr $StationDir HKLM "${APP_KEY}" "StationFolder"
  ${If} $StationDir == ""
    StrCpy $StationDir "$APPDATA\${APP}"   ; C:\ProgramData\bridgemp
  ${EndIf}
  ${GetParameters} $1
  ClearErrors
  ${GetOptions} $1 "/STATION=" $2
  ${IfNot} ${Errors}
  ${AndIf} $2 != ""
    StrCpy $StationDir $2
  ${EndIf}
  !insertmacro REFUSE_WHILE_RUNNING "" "run the installer"
  ; A downgrade only when asked for: a silent installation declines it.
  ${If} $OldVersion != ""
    ${VersionCompare} "$OldVersion" "${VERSION}" $0
    ${If} $0 = 1
      MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "${APP} $OldVersion is installed, a newer version than this ${VERSION}. Replace it with the older version ${VERSION}?" /SD IDNO IDYES downgrade
      SetErrorLevel ${EXIT_NEWER_INSTALLED}
      Quit
      downgrade:
    ${EndIf}
  ${EndIf}
FunctionEnd

Section "bridgemp" SecMain
  SectionIn RO
  SetShellVarContext all
  SetRegView 64
  ; The program may have been started since the installer was.
  !insertmacro REFUSE_WHILE_RUNNING "" "run the installer"
  ; A silent installation gets no folder page: its station folder is checked here.
  Call CheckStation
  Pop $0
  ${If} $0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$0" /SD IDOK
    SetErrorLevel ${EXIT_REFUSED}
    Quit
  ${EndIf}
  ; The station folder: made when missing; what is in it stays as it is. One that
  ; cannot be made stops the installation before anything else changed.
  ClearErrors
  CreateDirectory "$StationDir"
  ${IfNot} ${FileExists} "$StationDir\*.*"
    MessageBox MB_OK|MB_ICONSTOP "The station folder $StationDir cannot be made. Choose another folder (/STATION=folder)." /SD IDOK
    SetErrorLevel ${EXIT_REFUSED}
    Quit
  ${EndIf}
  DetailPrint "Station folder: $StationDir"

  ; An upgrade or a repair: the installed version's own uninstaller removes its files
  ; first, run silently in place (_?=) so that it is waited for and its exit code is its
  ; own. It keeps the station folder; the values it removes from the registry were read
  ; in .onInit and are written again below.
  ${If} $OldDir != ""
  ${AndIf} ${FileExists} "$OldDir\uninstall.exe"
    DetailPrint "Removing ${APP} $OldVersion from $OldDir"
    ClearErrors
    ExecWait '"$OldDir\uninstall.exe" /S /UPGRADE _?=$OldDir' $0
    ${If} ${Errors}
    ${OrIf} $0 <> 0
    ${AndIf} $0 <> ${EXIT_RESTART_NEEDED}
      ${If} $0 = ${EXIT_RUNNING}
        StrCpy $1 ${EXIT_RUNNING}
      ${Else}
        StrCpy $1 ${EXIT_REFUSED}
      ${EndIf}
      MessageBox MB_OK|MB_ICONSTOP "The uninstaller of ${APP} $OldVersion in $OldDir failed (exit code $0); nothing was installed." /SD IDOK
      SetErrorLevel $1
      Quit
    ${EndIf}
    ; Run in place, it cannot remove its own file.
    Delete "$OldDir\uninstall.exe"
    RMDir "$OldDir"
  ${Else}
    ; No uninstaller to ask: the files this version knows go.
    !insertmacro BRIDGEMP_REMOVE_FILES
  ${EndIf}
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; Start menu. A shortcut starts its program in the current output folder: bridgemp
  ; starts in the station folder, which it uses as its working directory.
  CreateDirectory "$SMPROGRAMS\${APP}"
  SetOutPath "$StationDir"
  CreateShortCut "$SMPROGRAMS\${APP}\bridgemp.lnk" "$INSTDIR\bridgemp.exe" "" "$INSTDIR\bridgemp.exe" 0 \
                 SW_SHOWNORMAL "" "bridgemp: USB bridge mass production"
  CreateShortCut "$SMPROGRAMS\${APP}\Station folder.lnk" "$StationDir"
  SetOutPath "$INSTDIR"
  CreateShortCut "$SMPROGRAMS\${APP}\Uninstall bridgemp.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "${APP_KEY}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${APP_KEY}" "StationFolder" "$StationDir"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\bridgemp.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  ; In place (_?=, the last argument, the folder as it is up to the end of the line): the
  ; uninstaller then returns when it is done, with its own exit code, instead of handing
  ; over to a copy of itself and returning at once.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Function StartProgram
  SetOutPath "$StationDir"
  Exec '"$INSTDIR\bridgemp.exe"'
FunctionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  ReadRegStr $StationDir HKLM "${APP_KEY}" "StationFolder"
  !insertmacro REFUSE_WHILE_RUNNING "un." "run the uninstaller"
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  !insertmacro BRIDGEMP_REMOVE_FILES
  ; Run in place (_?=), the uninstaller's own file is in use. For an upgrade (/UPGRADE)
  ; the installer that waits for it replaces it. Otherwise: Windows lets a running
  ; program's file be moved, not deleted, so it moves out of the program folder and goes
  ; at the next restart; where even the move is refused, the file and the folder go at
  ; the next restart, and the exit code says so (3010).
  ${un.GetParameters} $1
  ClearErrors
  ${un.GetOptions} $1 "/UPGRADE" $2
  ${If} ${Errors}
    Delete "$INSTDIR\uninstall.exe"
    ${If} ${FileExists} "$INSTDIR\uninstall.exe"
      GetTempFileName $0
      Delete $0
      ClearErrors
      Rename "$INSTDIR\uninstall.exe" $0
      ${If} ${Errors}
        Delete /REBOOTOK "$INSTDIR\uninstall.exe"
      ${Else}
        ; Removed at the next restart (MOVEFILE_DELAY_UNTIL_REBOOT); nothing of the
        ; program is left in its folder, so no restart is asked for.
        System::Call 'kernel32::MoveFileExW(w r0, p 0, i 4) i'
      ${EndIf}
    ${EndIf}
  ${EndIf}
  !insertmacro BRIDGEMP_REMOVE_DIRS
  RMDir "$INSTDIR"
  ${If} ${RebootFlag}
    RMDir /REBOOTOK "$INSTDIR"
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${EndIf}
  Delete "$SMPROGRAMS\${APP}\bridgemp.lnk"
  Delete "$SMPROGRAMS\${APP}\Station folder.lnk"
  Delete "$SMPROGRAMS\${APP}\Uninstall bridgemp.lnk"
  RMDir "$SMPROGRAMS\${APP}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "${APP_KEY}"
  ; The station folder and its files (settings, log, CSV records) stay.
  ${If} $StationDir != ""
    DetailPrint "The station folder $StationDir is kept."
  ${EndIf}
SectionEnd
