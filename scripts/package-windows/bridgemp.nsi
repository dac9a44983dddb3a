; The bridgemp installer for 64-bit Windows (NSIS 3, Debian's nsis). scripts/package-windows.sh
; runs makensis on it with these definitions:
;   VERSION     the program's version, e.g. 2.0.16
;   VIVERSION   the four-part file version, e.g. 2.0.16.40816
;   PAYLOAD     the folder that runs where it is unpacked (the zip's folder)
;   FILES       a generated include with the macros BRIDGEMP_REMOVE_FILES (every file of
;               the payload, for the uninstaller and for upgrades) and BRIDGEMP_REMOVE_DIRS
;   OUTFILE     the installer to write
;   ICON        the installer's icon (the program's)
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
;   - never writes into the station folder and never removes what is in it: an upgrade
;     and an uninstall keep the ini, the logs and the CSV files.
; Silent: setup.exe /S [/STATION=folder] [/D=program folder]; exit code 2 when it refused
; (a running bridgemp, or a station folder in Program Files or in the program folder).

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestSupportedOS all

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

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
    SetErrorLevel 2
    Quit
  ${EndIf}
!macroend

; Leaves "" on the stack when the station folder can be used, else the reason: it must not
; lie in Program Files (where the program's own files are, and where Windows keeps users
; from writing) nor in the program folder.
Function CheckStation
  Push $0
  Push $1
  StrCpy $0 ""
  StrLen $1 "$PROGRAMFILES64"
  StrCpy $1 $StationDir $1
  ${If} $1 == "$PROGRAMFILES64"
    StrCpy $0 "The station folder $StationDir is under $PROGRAMFILES64. Choose a folder outside it, for example $APPDATA\${APP}."
  ${EndIf}
  StrLen $1 "$INSTDIR"
  StrCpy $1 $StationDir $1
  ${If} $1 == "$INSTDIR"
    StrCpy $0 "The station folder $StationDir is in the program folder. Choose a folder outside it, for example $APPDATA\${APP}."
  ${EndIf}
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
  ; An earlier installation: its program folder and its station folder.
  ReadRegStr $0 HKLM "${APP_KEY}" "InstallDir"
  ${If} $0 != ""
    StrCpy $INSTDIR $0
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
    SetErrorLevel 2
    Quit
  ${EndIf}

  ; An upgrade: the files of this version replace the earlier ones.
  !insertmacro BRIDGEMP_REMOVE_FILES
  SetOutPath "$INSTDIR"
  File /r "${PAYLOAD}\*.*"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The station folder: made when missing; what is in it stays as it is.
  CreateDirectory "$StationDir"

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
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  DetailPrint "Station folder: $StationDir"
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
  Delete "$INSTDIR\uninstall.exe"
  !insertmacro BRIDGEMP_REMOVE_DIRS
  RMDir "$INSTDIR"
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
