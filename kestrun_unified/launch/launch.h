// Bot launch: the installation is verified once more, and the bot is started from the
// verified executable as a process of its own, with its data folder, the session and a
// filtered environment, and then forgotten.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrun_unified/platform/environment.h"
#include "kestrun_unified/service/client.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::launch {

using unified_launcher::LauncherError;
using unified_launcher::Product;

inline constexpr std::string_view FOREIGN_EXECUTABLE =
    "O executável não pertence à instalação verificada deste servidor.";
inline constexpr std::string_view BOT_NOT_STARTED = "Não foi possível abrir o bot verificado.";

// The launcher's variables that reach a bot, matched against a name converted to upper case
// with the full Unicode mapping (Windows treats environment names without regard to letter
// case).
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

// What launch_bot works with. Production: the default core's client, LOCAL_ROOT() and
// USER_ROOT(). The client must outlive every call that uses the context.
struct LaunchContext {
  const service::ServiceClient& client;
  Roots roots;
};

// Starts the bot of `product` from its verified installation and returns the new process's
// identifier. In this order, the first failure ending it (as LauncherError, or APIError for
// an HTTP status): `token` through `_token` ("Sessão inválida. Entre novamente.", before any
// request); the product's manifest fetched again (`_manifest`); its install folder
// (`_install_path`) validated again, every file re-hashed (`_validate_install`, with its
// messages); `executable` compared with the validated executable as Windows paths against
// the current folder (_same_windows_path), and `executable` itself tested for being a link
// (`_is_link`; its file-system failures pass through untranslated): FOREIGN_EXECUTABLE
// when they differ or it is a link; the child environment built from the launcher's
// environment now; then the process created from the validated path (never from
// `executable`), with that path as its only argument, its folder as the working folder and
// the child environment as its whole environment: BOT_NOT_STARTED when the system refuses
// or that folder cannot be a working folder (LaunchOptions::working_folder), its own reason
// never shown. Takes no lock and changes nothing on disk; the started bot is never waited
// for, watched or stopped. Any thread but the UI thread; once begun, it runs to its end
// whatever happens to the window.
std::int64_t launch_bot(const LaunchContext& context, const Product& product,
                        const std::filesystem::path& executable, const std::string& token);

// The folder the bot is told to keep its data in: for "corvane"
// LOCAL_ROOT/"Ferrowick"/"KestrunWorkbench"/"data", for "duskmoor"
// LOCAL_ROOT/"Ferrowick"/"KestrunDuskmoor"/"data", for any other identifier
// USER_ROOT/"data"/<identifier>. Only names the folder: nothing is created or read.
// Never throws (but std::bad_alloc).
std::filesystem::path _data_directory(const Product& product, const Roots& roots);

// The complete environment of the bot: first every variable of `launcher_environment`
// whose name, in upper case (the full Unicode mapping), is one of PASS_THROUGH_NAMES, with its name
// and value unchanged and in the order given; then, in this order, KESTRUN_API_URL (the service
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
