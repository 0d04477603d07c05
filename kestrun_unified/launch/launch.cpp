/*
 * Starts a product's bot only after its installation has been fetched and validated again, and
 * only when the requested executable names the validated one. launch_bot chains the service and
 * install checks, then compares paths through _same_windows_path. That comparison goes through
 * windows_components, make_absolute and root_of, purely as text. It then builds the child
 * environment (is_pass_through, _data_directory) and spawns a detached process from the validated
 * path. No state is shared between calls.
 */
#include "kestrun_unified/launch/launch.h"

#include <optional>
#include <system_error>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"
#include "kestrun_unified/install/manifest.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/service/validation.h"
#include "kestrun_unified/settings/safe_json.h"

namespace kestrun_unified::launch {

namespace {

namespace fs = std::filesystem;

using platform::path_from_utf8;
using platform::utf8_from_path;

// Only ASCII letters change and all other bytes are kept, so it suits drive letters, which is its
// only use here.
std::string ascii_upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return upper;
}

bool is_pass_through(std::string_view name) {
  // The full Unicode mapping, as every upper-casing of the launcher: "ſystemroot" (with a
  // long s) is SYSTEMROOT. An invalid byte maps to U+FFFD, so it never vanishes from a name.
  const std::string upper = text::to_upper(name);
  // The whole upper-cased name must equal a listed one, so "PATHX" or "PATH " is dropped.
  for (const std::string_view allowed : PASS_THROUGH_NAMES) {
    if (upper == allowed) {
      return true;
    }
  }
  return false;
}

// ---- Paths compared as Windows paths ----

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True for "C:bot.exe" as well; is_drive_absolute additionally needs a separator after the colon.
bool has_drive(std::string_view path) {
  return path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':';
}

// Any two leading separators count, so "//server/share" and "\/server\share" are both treated as
// UNC.
bool is_unc(std::string_view path) {
  return path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
}

bool is_drive_absolute(std::string_view path) {
  return has_drive(path) && path.size() >= 3 && is_separator(path[2]);
}

// The part of an absolute folder that a path beginning with one separator keeps: the drive
// ("C:"), the server and share of a UNC path ("\\server\share"), or nothing for a path that
// begins with one separator (the POSIX root). Empty optional when `folder` is not absolute.
std::optional<std::string_view> root_of(std::string_view folder) {
  if (is_drive_absolute(folder)) {
    return folder.substr(0, 2);
  }
  // Skips separators and then takes a component, twice: "\\server\share\bots" stops at index 14
  // and gives "\\server\share".
  if (is_unc(folder)) {
    std::size_t at = 0;
    for (int component = 0; component < 2; ++component) {
      while (at < folder.size() && is_separator(folder[at])) {
        ++at;
      }
      while (at < folder.size() && !is_separator(folder[at])) {
        ++at;
      }
    }
    return folder.substr(0, at);
  }
  // The POSIX root is an empty view rather than nullopt, so a path beginning with a separator is
  // kept as written.
  if (!folder.empty() && is_separator(folder[0])) {
    return folder.substr(0, 0);
  }
  return std::nullopt;
}

std::optional<std::string> make_absolute(std::string_view path, std::string_view current_folder) {
  if (is_unc(path) || is_drive_absolute(path)) {
    return std::string(path);
  }
  if (has_drive(path)) {
    // "D:bot.exe" is relative to the current folder of drive D, which is known only when it
    // is the drive of the current folder.
    if (is_drive_absolute(current_folder) &&
        ascii_upper(current_folder.substr(0, 1)) == ascii_upper(path.substr(0, 1))) {
      // With current folder "c:\games", "C:bot.exe" gives "c:\games\bot.exe"; the drive letters
      // compare case-insensitively.
      return std::string(current_folder) + "\\" + std::string(path.substr(2));
    }
    return std::nullopt;
  }
  const std::optional<std::string_view> root = root_of(current_folder);
  if (!root) {
    return std::nullopt;
  }
  if (!path.empty() && is_separator(path[0])) {
    // With current folder "C:\games", "\bots\b.exe" gives "C:\bots\b.exe".
    return std::string(*root) + std::string(path);
  }
  // A current folder already ending in a separator yields a doubled separator; windows_components
  // drops the empty component it makes.
  return std::string(current_folder) + "\\" + std::string(path);
}

std::optional<std::vector<std::string>> windows_components(std::string_view path,
                                                           std::string_view current_folder) {
  const std::optional<std::string> absolute = make_absolute(path, current_folder);
  if (!absolute) {
    return std::nullopt;
  }
  std::vector<std::string> components;
  const std::string_view rest(*absolute);
  std::size_t at = 0;
  // Each step skips exactly one separator, so runs of separators produce empty components, which
  // are discarded. The drive stays as a component such as "c:".
  while (at < rest.size()) {
    std::size_t end = at;
    while (end < rest.size() && !is_separator(rest[end])) {
      ++end;
    }
    const std::string_view component = rest.substr(at, end - at);
    if (!component.empty() && component != ".") {
      // Each kept component is lower-cased; ".." is kept as a component of its own, so "a\..\b"
      // differs from "b".
      components.push_back(text::to_lower(component));
    }
    at = end + 1;
  }
  return components;
}

}  // namespace

std::int64_t launch_bot(const LaunchContext& context, const Product& product,
                        const fs::path& executable, const std::string& token) {
  const std::string session = service::_token(json::Value(token));
  const install::Manifest manifest = install::_manifest(context.client, product);
  const fs::path folder = install::_install_path(context.roots.user_root, product, manifest);
  const fs::path validated =
      install::_validate_install(context.roots.user_root, product, folder, manifest);

  std::error_code error;
  // The error_code form keeps a missing current folder from throwing. An empty string is not
  // absolute for root_of, so any relative path then fails make_absolute.
  const fs::path current_folder = fs::current_path(error);
  // Without a current folder a relative path cannot be made absolute; it then matches
  // nothing.
  const std::string current = error ? std::string() : utf8_from_path(current_folder);
  // _same_windows_path never resolves links, so the link test on `executable` covers what the
  // textual comparison cannot see.
  if (!_same_windows_path(utf8_from_path(executable), utf8_from_path(validated), current) ||
      settings::_is_link(executable)) {
    throw LauncherError(std::string(FOREIGN_EXECUTABLE));
  }

  platform::LaunchOptions options;
  options.environment =
      _child_environment(product, session, platform::current_environment(), context.roots);
  // If the current folder was unavailable, current_folder is empty and the join leaves `validated`
  // unchanged.
  options.program = validated.is_absolute() ? validated : current_folder / validated;
  options.arguments = {utf8_from_path(options.program)};
  options.working_folder = options.program.parent_path();
  try {
    return platform::spawn_detached(options);
  } catch (const platform::SpawnError&) {
    throw LauncherError(std::string(BOT_NOT_STARTED));
  }
}

fs::path _data_directory(const Product& product, const Roots& roots) {
  // Identifiers are compared exactly, so differently cased ones fall through to USER_ROOT.
  if (product.id() == "corvane") {
    return roots.local_root / "Ferrowick" / "KestrunWorkbench" / "data";
  }
  if (product.id() == "duskmoor") {
    return roots.local_root / "Ferrowick" / "KestrunDuskmoor" / "data";
  }
  return roots.user_root / "data" / path_from_utf8(product.id());
}

platform::Environment _child_environment(const Product& product, const std::string& token,
                                         const platform::Environment& launcher_environment,
                                         const Roots& roots) {
  platform::Environment environment;
  // Launcher order is kept; two variables whose names differ only in case both pass.
  for (const auto& variable : launcher_environment) {
    if (is_pass_through(variable.first)) {
      environment.push_back(variable);
    }
  }
  const fs::path data_directory = _data_directory(product, roots);
  std::error_code error;
  // If the path cannot be made absolute, the unchanged, possibly relative path is used instead.
  fs::path full_data_directory = fs::absolute(data_directory, error);
  if (error) {
    full_data_directory = data_directory;
  }
  const std::string data_folder = utf8_from_path(full_data_directory);
  // None of these names is in PASS_THROUGH_NAMES, so they never duplicate a passed-through
  // variable.
  environment.emplace_back("KESTRUN_API_URL", API);
  environment.emplace_back("KESTRUN_ACCESS_TOKEN", token);
  environment.emplace_back("KESTRUN_LAB_DATA_DIR", data_folder);
  environment.emplace_back("KESTRUN_DESKTOP_DATA_DIR", data_folder);
  environment.emplace_back("KESTRUN_PRODUCT_ID", product.id());
  environment.emplace_back("PYTHONUTF8", "1");
  environment.emplace_back("PYTHONIOENCODING", "utf-8");
  environment.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
  environment.emplace_back("PYINSTALLER_RESET_ENVIRONMENT", "1");
  return environment;
}

bool _same_windows_path(std::string_view a, std::string_view b, std::string_view current_folder) {
  const auto first = windows_components(a, current_folder);
  const auto second = windows_components(b, current_folder);
  // A path that cannot be made absolute makes the result false, even when `a` and `b` are
  // identical strings.
  return first && second && *first == *second;
}

}  // namespace kestrun_unified::launch
