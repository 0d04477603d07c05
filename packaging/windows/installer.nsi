; The per-user installer of Kestrun Launcher and its uninstaller (NSIS 3, Modern UI 2).
;
; It installs for the current Windows user and never asks for elevation: the program and
; uninstall.exe into a folder under %LOCALAPPDATA%\Programs, a Start menu shortcut (and a
; desktop one when the user ticks it), and the uninstall entry under HKCU. An installer of a
; newer or the same version upgrades in place, into the entry's InstallLocation; an older one
; refuses. The exit codes are the EXIT_ values below (README, "Exit codes").
;
; Defines, all passed by packaging/windows/make_installer.cmake:
;   VERSION           the product version, three numbers (1.7.0)
;   PROGRAM           the kestrun-launcher.exe to install
;   ICON              the product's icon
;   OUTFILE           the installer to write
;   ACCOUNT_URL       the account page, the uninstall entry's help link
;   SIGN_UNINSTALLER  optional: a command that signs the uninstaller in place ("%1": its file)

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
ManifestLongPathAware true
SetCompressor /SOLID lzma
CRCCheck force
; A file that cannot be written stops the installation (in silent mode too) instead of being
; skipped.
AllowSkipFiles off

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"
!include "nsDialogs.nsh"

!define PRODUCT "Kestrun Launcher"
!define PUBLISHER "Ferrowick"
!define PROGRAM_NAME "kestrun-launcher.exe"
!define UNINSTALLER_NAME "uninstall.exe"
!define SHORTCUT_NAME "Kestrun Launcher.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ferrowick.KestrunLauncher"
; Beside the file it replaces, until it is complete on disk.
!define NEW_SUFFIX ".new"

!define EXIT_CANCELLED 1
!define EXIT_FAILED 2
!define EXIT_LAUNCHER_RUNNING 3
!define EXIT_NEWER_INSTALLED 4
!define EXIT_ELEVATED 5

; Win32 values for the System plug-in's calls.
!define TOKEN_QUERY 0x8
!define TOKEN_ELEVATION_CLASS 20
!define GENERIC_WRITE 0x40000000
!define FILE_SHARE_ALL 7
!define OPEN_EXISTING 3
!define INVALID_HANDLE -1
!define ERROR_SHARING_VIOLATION 32
!define ERROR_LOCK_VIOLATION 33
!define MOVEFILE_REPLACE_WRITE_THROUGH 9
!define FILE_ATTRIBUTE_DIRECTORY 0x10
!define FILE_ATTRIBUTE_REPARSE_POINT 0x400
!define FILE_ATTRIBUTE_NORMAL 0x80
!define INVALID_ATTRIBUTES -1

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!ifdef SIGN_UNINSTALLER
  !uninstfinalize '${SIGN_UNINSTALLER}' = 0
!endif

Var InstalledVersion  ; DisplayVersion of the uninstall entry, empty without one
Var Upgrading         ; 1 when the entry names the folder to install into
Var UpgradeNote       ; the welcome page's line about the installation it replaces
Var RemoveUserData    ; 1: the uninstaller also removes the settings and installed bots
Var UserDataCheckbox
Var RemovalFailed     ; 1 when something of the user's data could not be removed

; ---- Pages ----------------------------------------------------------------------------------
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_UNABORTWARNING

!define MUI_WELCOMEPAGE_TEXT "$(WelcomeText)"
!insertmacro MUI_PAGE_WELCOME
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipFolderPageOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${PROGRAM_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "$(RunText)"
; The finish page's second box: a desktop shortcut, unticked.
!define MUI_FINISHPAGE_SHOWREADME ""
!define MUI_FINISHPAGE_SHOWREADME_TEXT "$(DesktopShortcutText)"
!define MUI_FINISHPAGE_SHOWREADME_NOTCHECKED
!define MUI_FINISHPAGE_SHOWREADME_FUNCTION CreateDesktopShortcut
!insertmacro MUI_PAGE_FINISH

!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.UserDataPage un.UserDataPageLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "PortugueseBR"

; ---- Version resource -----------------------------------------------------------------------
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileDescription" "Instalador do ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_PORTUGUESEBR} "OriginalFilename" "kestrun-launcher-setup-${VERSION}-x64.exe"

; ---- Texts ----------------------------------------------------------------------------------
LangString WelcomeText ${LANG_PORTUGUESEBR} "Este assistente instala o ${PRODUCT} ${VERSION} só para a sua conta do Windows, sem pedir privilégios de administrador.$\r$\n$\r$\nO ${PRODUCT} abre os bots Kestrun, um bot por servidor de jogo: ele instala ou atualiza o bot do servidor escolhido, confere cada arquivo e abre o bot.$\r$\n$\r$\n$UpgradeNote$(^ClickNext)"
LangString UpgradeText ${LANG_PORTUGUESEBR} "A versão $InstalledVersion, instalada em $INSTDIR, será substituída. As suas configurações, a sessão salva e os bots instalados são mantidos.$\r$\n$\r$\n"
LangString RunText ${LANG_PORTUGUESEBR} "&Abrir o ${PRODUCT} agora"
LangString DesktopShortcutText ${LANG_PORTUGUESEBR} "Criar um atalho na área de &trabalho"
LangString ShortcutComment ${LANG_PORTUGUESEBR} "Abre os bots Kestrun"
LangString LauncherRunningText ${LANG_PORTUGUESEBR} "O ${PRODUCT} está aberto a partir de $INSTDIR.$\r$\n$\r$\nFeche todas as janelas do ${PRODUCT} e clique em Repetir (os bots abertos podem continuar rodando), ou clique em Cancelar para sair sem mudar nada."
LangString NewerInstalledText ${LANG_PORTUGUESEBR} "O ${PRODUCT} $InstalledVersion, mais novo que esta versão (${VERSION}), já está instalado nesta conta. Nada foi mudado."
LangString InstallerElevatedText ${LANG_PORTUGUESEBR} "Este instalador foi aberto como administrador. Assim ele instalaria o ${PRODUCT} para a conta do administrador, e não para a sua.$\r$\n$\r$\nPara instalá-lo na sua conta, clique em Não e abra o instalador de novo sem $\"Executar como administrador$\".$\r$\n$\r$\nInstalar para a conta do administrador mesmo assim?"
LangString UninstallerElevatedText ${LANG_PORTUGUESEBR} "Este desinstalador foi aberto como administrador. Assim ele removeria o ${PRODUCT} da conta do administrador, e não da sua.$\r$\n$\r$\nPara removê-lo da sua conta, clique em Não e abra o desinstalador de novo sem $\"Executar como administrador$\".$\r$\n$\r$\nContinuar mesmo assim?"
LangString CannotWriteText ${LANG_PORTUGUESEBR} "Não foi possível gravar $0. A instalação parou; o que já estava instalado continua como antes."
LangString CannotRegisterText ${LANG_PORTUGUESEBR} "Não foi possível registrar o ${PRODUCT} no Windows. A instalação parou."
LangString CannotRemoveText ${LANG_PORTUGUESEBR} "Não foi possível remover $INSTDIR\${PROGRAM_NAME}. Nada foi removido."
LangString UserDataTitle ${LANG_PORTUGUESEBR} "Configurações e bots instalados"
LangString UserDataSubtitle ${LANG_PORTUGUESEBR} "Escolha se eles também devem ser removidos."
LangString UserDataExplanation ${LANG_PORTUGUESEBR} "As suas configurações (e-mail, servidor e sessão salva) e os bots instalados ficam em $LOCALAPPDATA\Ferrowick\KestrunSuite. Por padrão eles são mantidos, para uma próxima instalação.$\r$\n$\r$\nOs dados dos próprios bots nunca são removidos."
LangString UserDataOption ${LANG_PORTUGUESEBR} "&Remover também as configurações, a sessão salva e os bots instalados"
LangString UserDataFailedText ${LANG_PORTUGUESEBR} "O ${PRODUCT} foi desinstalado, mas parte das configurações ou dos bots instalados não pôde ser removida de $LOCALAPPDATA\Ferrowick\KestrunSuite (um bot aberto, por exemplo)."
LangString UserDataLinkText ${LANG_PORTUGUESEBR} "O ${PRODUCT} foi desinstalado. As configurações e os bots instalados não foram removidos: $LOCALAPPDATA\Ferrowick ou a pasta KestrunSuite dentro dela é um link ou uma junção."

; ---- Shared by the installer and the uninstaller --------------------------------------------

; Ends with EXIT_ELEVATED when this process runs elevated: then $LOCALAPPDATA and HKCU would
; be those of the administrator's account. Interactively the user is warned and may go on.
!macro RefuseElevated TEXT
  StrCpy $2 0
  System::Call 'advapi32::OpenProcessToken(p -1, i ${TOKEN_QUERY}, *p .r0) i .r1'
  ${If} $1 <> 0
    System::Call 'advapi32::GetTokenInformation(p r0, i ${TOKEN_ELEVATION_CLASS}, *i .r2, i 4, *i .r3) i .r1'
    System::Call 'kernel32::CloseHandle(p r0)'
    ${If} $1 = 0
      StrCpy $2 0
    ${EndIf}
  ${EndIf}
  ${If} $2 <> 0
    ${IfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONEXCLAMATION|MB_DEFBUTTON2 "${TEXT}" /SD IDNO IDYES`
      SetErrorLevel ${EXIT_ELEVATED}
      Quit
    ${EndIf}
  ${EndIf}
!macroend

; Sets $0 to 1 when a launcher started from $INSTDIR runs. Windows keeps a running program's
; file mapped as an image and refuses to open it for writing until its last process ends,
; whatever path started it; the launcher itself holds nothing for this, so any number of
; launchers run side by side.
!macro DefineLauncherRunning PREFIX
  Function ${PREFIX}LauncherRunning
    StrCpy $0 0
    ${If} ${FileExists} "$INSTDIR\${PROGRAM_NAME}"
      System::Call 'kernel32::CreateFileW(w "$INSTDIR\${PROGRAM_NAME}", i ${GENERIC_WRITE}, i ${FILE_SHARE_ALL}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .r1 ? e'
      Pop $2
      ${If} $1 = ${INVALID_HANDLE}
        ${If} $2 = ${ERROR_SHARING_VIOLATION}
        ${OrIf} $2 = ${ERROR_LOCK_VIOLATION}
          StrCpy $0 1
        ${EndIf}
      ${Else}
        System::Call 'kernel32::CloseHandle(p r1)'
      ${EndIf}
    ${EndIf}
  FunctionEnd

  ; Returns once no launcher from $INSTDIR runs. Interactively the user closes it and retries
  ; or cancels; silently the run ends with EXIT_LAUNCHER_RUNNING. Either way nothing changed.
  Function ${PREFIX}WaitForLauncherClosed
    ${Do}
      Call ${PREFIX}LauncherRunning
      ${If} $0 = 0
        Return
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(LauncherRunningText)" /SD IDCANCEL IDRETRY`
        ${If} ${Silent}
          SetErrorLevel ${EXIT_LAUNCHER_RUNNING}
        ${Else}
          SetErrorLevel ${EXIT_CANCELLED}
        ${EndIf}
        Quit
      ${EndIf}
    ${Loop}
  FunctionEnd
!macroend
!insertmacro DefineLauncherRunning ""
!insertmacro DefineLauncherRunning "un."

; ---- Installer ------------------------------------------------------------------------------
Function .onInit
  SetShellVarContext current
  !insertmacro RefuseElevated "$(InstallerElevatedText)"
  ReadRegStr $InstalledVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $InstalledVersion != ""
    ${VersionCompare} "$InstalledVersion" "${VERSION}" $0
    ${If} $0 = 1
      MessageBox MB_OK|MB_ICONINFORMATION "$(NewerInstalledText)" /SD IDOK
      SetErrorLevel ${EXIT_NEWER_INSTALLED}
      Quit
    ${EndIf}
    ; An upgrade goes where the installation is, whatever /D= says.
    ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 != ""
      StrCpy $INSTDIR $0
      StrCpy $Upgrading 1
      StrCpy $UpgradeNote "$(UpgradeText)"
    ${EndIf}
  ${EndIf}
  ${If} ${Silent}
    Call WaitForLauncherClosed
  ${EndIf}
FunctionEnd

Function SkipFolderPageOnUpgrade
  ${If} $Upgrading = 1
    Abort
  ${EndIf}
FunctionEnd

; Stops the installation because $0 (a full path) could not be written: with
; EXIT_LAUNCHER_RUNNING when a launcher from $INSTDIR started after the check, else with
; EXIT_FAILED.
!macro StopInstallation
  StrCpy $9 "$(CannotWriteText)"
  Call LauncherRunning
  ${If} $0 = 1
    SetErrorLevel ${EXIT_LAUNCHER_RUNNING}
  ${Else}
    SetErrorLevel ${EXIT_FAILED}
  ${EndIf}
  Abort "$9"
!macroend

; Moves $INSTDIR\<name>${NEW_SUFFIX} (the name on the stack) over $INSTDIR\<name> once its
; content is on the disk, so that the folder holds the old file or the whole new one, even
; when the process is stopped or the power fails in between.
Function PublishFile
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::CreateFileW(w "$INSTDIR\$0${NEW_SUFFIX}", i ${GENERIC_WRITE}, i 0, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .r1'
  ${If} $1 = ${INVALID_HANDLE}
    StrCpy $2 0
  ${Else}
    System::Call 'kernel32::FlushFileBuffers(p r1) i .r2'
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  ${If} $2 <> 0
    System::Call 'kernel32::MoveFileExW(w "$INSTDIR\$0${NEW_SUFFIX}", w "$INSTDIR\$0", i ${MOVEFILE_REPLACE_WRITE_THROUGH}) i .r2'
  ${EndIf}
  ${If} $2 = 0
    Delete "$INSTDIR\$0${NEW_SUFFIX}"
    StrCpy $0 "$INSTDIR\$0"
    !insertmacro StopInstallation
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $0: the size of the installed programs in KiB, rounded up (the entry's EstimatedSize).
Function InstalledSize
  StrCpy $0 0
  ${ForEach} $1 0 1 + 1
    ${If} $1 = 0
      FileOpen $2 "$INSTDIR\${PROGRAM_NAME}" r
    ${Else}
      FileOpen $2 "$INSTDIR\${UNINSTALLER_NAME}" r
    ${EndIf}
    FileSeek $2 0 END $3
    FileClose $2
    IntOp $0 $0 + $3
  ${Next}
  IntOp $0 $0 + 1023
  IntOp $0 $0 / 1024
FunctionEnd

Function WriteUninstallEntry
  ClearErrors
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PROGRAM_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER_NAME}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER_NAME}" /S'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "HelpLink" "${ACCOUNT_URL}"
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Call InstalledSize
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
  ; Last: the version by which the next installer decides.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  ${If} ${Errors}
    SetErrorLevel ${EXIT_FAILED}
    Abort "$(CannotRegisterText)"
  ${EndIf}
FunctionEnd

Function CreateDesktopShortcut
  CreateShortcut "$DESKTOP\${SHORTCUT_NAME}" "$INSTDIR\${PROGRAM_NAME}" "" \
                 "$INSTDIR\${PROGRAM_NAME}" 0 SW_SHOWNORMAL "" "$(ShortcutComment)"
FunctionEnd

Section "-${PRODUCT}"
  SetOutPath "$INSTDIR"
  Call WaitForLauncherClosed
  ClearErrors
  File "/oname=${PROGRAM_NAME}${NEW_SUFFIX}" "${PROGRAM}"
  Push "${PROGRAM_NAME}"
  Call PublishFile
  StrCpy $0 "$INSTDIR\${UNINSTALLER_NAME}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER_NAME}${NEW_SUFFIX}"
  ${If} ${Errors}
    !insertmacro StopInstallation
  ${EndIf}
  Push "${UNINSTALLER_NAME}"
  Call PublishFile
  StrCpy $0 "$SMPROGRAMS\${SHORTCUT_NAME}"
  CreateShortcut "$SMPROGRAMS\${SHORTCUT_NAME}" "$INSTDIR\${PROGRAM_NAME}" "" \
                 "$INSTDIR\${PROGRAM_NAME}" 0 SW_SHOWNORMAL "" "$(ShortcutComment)"
  ${If} ${Errors}
    !insertmacro StopInstallation
  ${EndIf}
  Call WriteUninstallEntry
SectionEnd

; ---- Uninstaller ----------------------------------------------------------------------------
Function un.onInit
  SetShellVarContext current
  !insertmacro RefuseElevated "$(UninstallerElevatedText)"
  StrCpy $RemoveUserData 0
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEUSERDATA" $1
  ${IfNot} ${Errors}
    StrCpy $RemoveUserData 1
  ${EndIf}
  ${If} ${Silent}
    Call un.WaitForLauncherClosed
  ${EndIf}
FunctionEnd

Function un.UserDataPage
  !insertmacro MUI_HEADER_TEXT "$(UserDataTitle)" "$(UserDataSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 60u "$(UserDataExplanation)"
  Pop $0
  ${NSD_CreateCheckbox} 0 70u 100% 12u "$(UserDataOption)"
  Pop $UserDataCheckbox
  ${If} $RemoveUserData = 1
    ${NSD_Check} $UserDataCheckbox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function un.UserDataPageLeave
  ${NSD_GetState} $UserDataCheckbox $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $RemoveUserData 1
  ${Else}
    StrCpy $RemoveUserData 0
  ${EndIf}
FunctionEnd

; $0: the attributes of the path on the stack, without following a link (-1: no such entry).
Function un.Attributes
  Exch $0
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r0'
  Exch $0
FunctionEnd

; Removes the file or folder named on the stack (a \\?\ path) and everything below it, never
; through a link or a junction: one found on the way is removed itself, not what it leads to.
; Sets $RemovalFailed when anything stays.
Function un.RemoveTree
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $0
  Push $R0
  Call un.Attributes
  Pop $R3
  ${If} $R3 = ${INVALID_ATTRIBUTES}
    ; Nothing there.
  ${ElseIf} $R3 & ${FILE_ATTRIBUTE_DIRECTORY}
  ${AndIfNot} $R3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
    ClearErrors
    FindFirst $R1 $R2 "$R0\*"
    ${DoUntil} ${Errors}
      ${If} $R2 != "."
      ${AndIf} $R2 != ".."
        Push "$R0\$R2"
        Call un.RemoveTree
      ${EndIf}
      ClearErrors
      FindNext $R1 $R2
    ${Loop}
    FindClose $R1
    System::Call 'kernel32::RemoveDirectoryW(w R0) i .r0'
    ${If} $0 = 0
      StrCpy $RemovalFailed 1
    ${EndIf}
  ${ElseIf} $R3 & ${FILE_ATTRIBUTE_DIRECTORY}
    ; A link or a junction to a folder: the link goes, its target stays.
    System::Call 'kernel32::RemoveDirectoryW(w R0) i .r0'
    ${If} $0 = 0
      StrCpy $RemovalFailed 1
    ${EndIf}
  ${Else}
    System::Call 'kernel32::DeleteFileW(w R0) i .r0'
    ${If} $0 = 0
    ${AndIfNot} $R3 & ${FILE_ATTRIBUTE_REPARSE_POINT}
      ; A read-only file is removed too (the attributes of a link's target stay as they are).
      System::Call 'kernel32::SetFileAttributesW(w R0, i ${FILE_ATTRIBUTE_NORMAL})'
      System::Call 'kernel32::DeleteFileW(w R0) i .r0'
    ${EndIf}
    ${If} $0 = 0
      StrCpy $RemovalFailed 1
    ${EndIf}
  ${EndIf}
  Pop $0
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; The launcher's settings and installed bots: KestrunSuite's settings.json, apps and current,
; then KestrunSuite when that leaves it empty. Never its data folder, nor a bot's data folder
; elsewhere under Ferrowick, and nothing at all when Ferrowick or KestrunSuite is a link.
Function un.RemoveUserData
  StrCpy $RemovalFailed 0
  StrCpy $4 "\\?\$LOCALAPPDATA\Ferrowick"
  StrCpy $5 "$4\KestrunSuite"
  ${ForEach} $6 0 1 + 1
    ${If} $6 = 0
      Push $4
    ${Else}
      Push $5
    ${EndIf}
    Call un.Attributes
    Pop $0
    ${If} $0 <> ${INVALID_ATTRIBUTES}
    ${AndIf} $0 & ${FILE_ATTRIBUTE_REPARSE_POINT}
      DetailPrint "$(UserDataLinkText)"
      MessageBox MB_OK|MB_ICONEXCLAMATION "$(UserDataLinkText)" /SD IDOK
      SetErrorLevel ${EXIT_FAILED}
      Return
    ${EndIf}
  ${Next}
  Push "$5\settings.json"
  Call un.RemoveTree
  Push "$5\apps"
  Call un.RemoveTree
  Push "$5\current"
  Call un.RemoveTree
  ; Only when empty: a bot's data folder or anything else keeps it.
  System::Call 'kernel32::RemoveDirectoryW(w r5)'
  ${If} $RemovalFailed = 1
    DetailPrint "$(UserDataFailedText)"
    MessageBox MB_OK|MB_ICONEXCLAMATION "$(UserDataFailedText)" /SD IDOK
    SetErrorLevel ${EXIT_FAILED}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  Call un.WaitForLauncherClosed
  ClearErrors
  Delete "$INSTDIR\${PROGRAM_NAME}"
  ${If} ${Errors}
    Call un.LauncherRunning
    ${If} $0 = 1
      SetErrorLevel ${EXIT_LAUNCHER_RUNNING}
    ${Else}
      SetErrorLevel ${EXIT_FAILED}
    ${EndIf}
    Abort "$(CannotRemoveText)"
  ${EndIf}
  Delete "$INSTDIR\${PROGRAM_NAME}${NEW_SUFFIX}"
  Delete "$INSTDIR\${UNINSTALLER_NAME}${NEW_SUFFIX}"
  Delete "$INSTDIR\${UNINSTALLER_NAME}"
  ; The shortcuts and the entry belong to the registered installation: a copy of the folder
  ; elsewhere removes only its own files.
  ReadRegStr $0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    Delete "$SMPROGRAMS\${SHORTCUT_NAME}"
    Delete "$DESKTOP\${SHORTCUT_NAME}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
  ; Only when empty: whatever else the user put there stays, with the folder.
  RMDir "$INSTDIR"
  ${If} $RemoveUserData = 1
    Call un.RemoveUserData
  ${EndIf}
SectionEnd
