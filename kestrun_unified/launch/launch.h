// Bot launch: the installation is verified once more, and the bot is started from the
// verified executable as a process of its own, with its data folder, the session and a
// filtered environment, and then forgotten.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun_unified/platform/environment.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::launch {

using unified_launcher::LauncherError;
using unified_launcher::Product;

inline constexpr std::string_view FOREIGN_EXECUTABLE =
    "O executável não pertence à instalação verificada deste servidor.";
inline constexpr std::string_view BOT_NOT_STARTED = "Não foi possível abrir o bot verificado.";

// The launcher's variables that reach a bot, matched against a name converted to ASCII upper
// case (Windows treats environment names without regard to letter case).
inline constexpr std::array<std::string_view, 27> PASS_THROUGH_NAMES = {
    // System folders.
    "SYSTEMROOT", "WINDIR", "PROGRAMDATA", "PROGRAMFILES", "PROGRAMFILES(X86)",
    "COMMONPROGRAMFILES", "COMMONPROGRAMFILES(X86)", "ALLUSERSPROFILE",
    // User folders and identity.
    "APPDATA", "LOCALAPPDATA", "USERPROFILE", "HOMEDRIVE", "HOMEPATH", "USERNAME", "USERDOMAIN",
    "SESSIONNAME",
    // Temporary folders.
    "TEMP", "TMP",
    // Program search and shell.
    "PATH", "PATHEXT", "COMSPEC",
    // Processor and system.
    "OS", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER",
    // .NET runtime.
    "DOTNET_ROOT", "DOTNET_ROOT(X86)"};

// The two roots of the launcher's folders: LOCAL_ROOT (the local application-data folder)
// and USER_ROOT (LOCAL_ROOT/"Ferrowick"/"KestrunSuite"). Values, so that tests give each
// case folders of its own.
struct Roots {
  std::filesystem::path local_root;
  std::filesystem::path user_root;
};

// The folder the bot is told to keep its data in: for "corvane"
// LOCAL_ROOT/"Ferrowick"/"KestrunWorkbench"/"data", for "duskmoor"
// LOCAL_ROOT/"Ferrowick"/"KestrunDuskmoor"/"data", for any other identifier
// USER_ROOT/"data"/<identifier>. Only names the folder: nothing is created or read.
// Never throws (but std::bad_alloc).
std::filesystem::path _data_directory(const Product& product, const Roots& roots);

// The complete environment of the bot: first every variable of `launcher_environment`
// whose name, in ASCII upper case, is one of PASS_THROUGH_NAMES, with its name and value
// unchanged and in the order given; then, in this order, KESTRUN_API_URL (the service
// origin), KESTRUN_ACCESS_TOKEN (`token`, already validated), KESTRUN_LAB_DATA_DIR and
// KESTRUN_DESKTOP_DATA_DIR (both the data folder as a full path), KESTRUN_PRODUCT_ID,
// PYTHONUTF8=1, PYTHONIOENCODING=utf-8, PYTHONDONTWRITEBYTECODE=1 and
// PYINSTALLER_RESET_ENVIRONMENT=1. Never throws (but std::bad_alloc).
platform::Environment _child_environment(const Product& product, const std::string& token,
                                         const platform::Environment& launcher_environment,
                                         const Roots& roots);

// Whether `a` and `b` name the same file when compared as Windows paths: each is first
// made absolute against `current_folder` without resolving ".." or links; "/" and "\" are
// the same separator; empty and "." components are ignored; ".." components count as
// written; letters compare in lower case. A path that cannot be made absolute (a relative
// one while `current_folder` is not absolute, or a drive-relative one such as "D:bot.exe" on
// another drive than that of `current_folder`) compares unequal to everything. Pure; UTF-8.
bool _same_windows_path(std::string_view a, std::string_view b, std::string_view current_folder);

}  // namespace kestrun_unified::launch
