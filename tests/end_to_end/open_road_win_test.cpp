// The real product end to end on Windows (under Wine in CI): the Win32 window with the default
// core (built by the window itself, as in normal mode), against the local service kit on the
// Linux side, reached through the kit's CONNECT proxy named in https_proxy (the test prefix
// trusts the kit's CA), with LOCALAPPDATA in a temporary folder whose path holds non-ASCII
// letters. The kit's routes are data: the test packs the stand-in bot into the packages,
// fixes the session tokens that the login hands out, and reads the kit's record afterwards.
//
// The test drives the window the way a user or a screen reader does: it finds every control by
// its class and text (a field by the label before it), types characters into the entries,
// clicks buttons and the check box, presses keys, and reads texts, check marks and the colour
// that the window paints a line in.
//
// The core reads LOCALAPPDATA once per process, so the road runs in two processes over one
// folder. In this process: the catalog, the first open with "Manter conectado neste computador"
// ticked (sign-in with the password, download, vetting, installation, validation, bot start,
// the token sealed on disk), a second open that only re-validates, a tampered installation
// refused while the window stays usable for the other server, and the window closed. Then
// kestrun-launcher.exe itself in normal mode, a new process: the sealed session opens the
// saved server without a password, and "TROCAR CONTA" removes the session from disk.
#include <windows.h>

#include <bcrypt.h>
#include <commctrl.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/launch/launch.h"
#include "kestrun_unified/platform/process.h"
#include "kestrun_unified/platform/win32_util.h"
#include "kestrun_unified/settings/base64.h"
#include "kestrun_unified/settings/paths.h"
#include "kestrun_unified/settings/token_protection.h"
#include "tests/end_to_end/road_texts.h"
#include "tests/kestrun_unified/launch/probe_report_win.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"
#include "tests/support/kit_access.h"
#include "tests/support/temp_folder.h"
#include "tools/dev_service/zip_writer.h"
#include "tools/kit_client/kit_client.h"
#include "unified_launcher/launcher.h"
#include "unified_launcher/look.h"
#include "unified_launcher/win/win32_view.h"

namespace end_to_end {
namespace {

namespace fs = std::filesystem;
namespace json = kestrun_unified::json;
using kestrun_kit::json_response;
using kestrun_kit::KitService;
using kestrun_kit::Request;
using kestrun_kit::Response;
using kestrun_unified::platform::Environment;
using kestrun_unified::platform::win32::to_utf8;
using kestrun_unified::platform::win32::to_wide;
using kestrun_unified::platform::win32::UniqueHandle;
using unified_launcher::COLORS;
using unified_launcher::Launcher;
using unified_launcher::windows::Win32LauncherView;

// Only an upper bound for one wait on a loaded machine; nothing is timed.
constexpr std::chrono::seconds DEADLINE{120};
// How long a message to the other process's window may take before the test gives up on it.
constexpr UINT MESSAGE_TIMEOUT_MS = 10'000;

// The one account the service knows. The user types the address in a letter case of their
// own, with spaces around it.
const std::string ACCOUNT_EMAIL = "ana.souza@kestrun.example";
const std::string ACCOUNT_PASSWORD = "senha forte-\xC3\xA7\xC3\xA3o-42";
const std::string TYPED_EMAIL = "  Ana.Souza@Kestrun.Example ";
const std::string SIGNED_EMAIL = "Ana.Souza@Kestrun.Example";

const std::string PACKAGE_VERSION = "1.0.0";
const std::string BOT_EXECUTABLE = "bot/kestrun-probe.exe";
const std::string README = "bot/LEIA-ME.txt";

const std::string CATALOG_PATH = "/kestrun-servers.json";
const std::string LOGIN_PATH = "/api/v1/kestrun/auth/login";
const std::string SESSION_PATH = "/api/v1/kestrun/auth/session";

const std::string TITLE = "Kestrun Launcher 1.7.0";
const std::string LOADED = "Selecione o servidor e entre com sua conta.";
const std::string SIGNED_OUT = "Entre com sua conta Kestrun.";
const std::string BUSY_CAPTION = "AGUARDE...";
const std::string REMEMBER = "Manter conectado neste computador";

struct Server {
  std::string id;
  std::string name;
  std::string description;
};

const std::vector<Server> SERVERS = {
    {"corvane", "Corvane", "Servidor Corvane do teste de ponta a ponta."},
    {"duskmoor", "Duskmoor", "Servidor Duskmoor do teste de ponta a ponta."},
};

std::string manifest_path(const std::string& id) {
  return "/manifests/" + id + ".json";
}

std::string package_path(const std::string& id) {
  return "/packages/" + id + "-" + PACKAGE_VERSION + ".zip";
}

std::string get(const std::string& path) {
  return "GET " + path;
}

const std::string LOGIN_LINE = "POST " + LOGIN_PATH;
const std::string SESSION_LINE = get(SESSION_PATH);

fs::path utf8_path(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8(const fs::path& path) {
  return to_utf8(path.native());
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + utf8(path));
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + utf8(path));
  }
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return text;
}

// SHA-256 of `bytes` straight from BCrypt, beside the launcher's own hashing.
std::string sha256_hex(std::string_view bytes) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    throw std::runtime_error("no SHA-256 provider");
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[32] = {};
  const bool ok =
      BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
      BCRYPT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                    static_cast<ULONG>(bytes.size()), 0)) &&
      BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
  if (hash != nullptr) {
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex(digest, sizeof digest);
}

// A fresh session token in the service's form, from the system's random source.
std::string fresh_token() {
  unsigned char random[32] = {};
  if (!BCRYPT_SUCCESS(
          BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("no random bytes");
  }
  return "kst_" + hex(random, sizeof random);
}

// The sealed token opened for this Windows user with the launcher's fixed entropy.
std::optional<std::string> open_sealed(const std::string& sealed_base64) {
  const std::optional<std::string> sealed =
      kestrun_unified::settings::base64_decode_strict(sealed_base64);
  if (!sealed) {
    return std::nullopt;
  }
  const std::string_view entropy = kestrun_unified::settings::TOKEN_ENTROPY;
  DATA_BLOB input{static_cast<DWORD>(sealed->size()),
                  reinterpret_cast<BYTE*>(const_cast<char*>(sealed->data()))};
  DATA_BLOB salt{static_cast<DWORD>(entropy.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
  DATA_BLOB output{};
  if (!CryptUnprotectData(&input, nullptr, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &output)) {
    return std::nullopt;
  }
  std::string opened(reinterpret_cast<const char*>(output.pbData), output.cbData);
  LocalFree(output.pbData);
  return opened;
}

std::string utf16_bytes(const std::string& text) {
  const std::wstring wide = to_wide(text);
  return std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

// ---------------------------------------------------------------------------------------------
// The service: the catalog, the manifests, the packages and the account, as routes of the kit.

struct Package {
  std::string bytes;
  std::string sha256;
};

// The stand-in bot as the server's bot and a short text beside it, in a ZIP archive.
Package make_package(const Server& server, const std::string& bot) {
  kestrun_tools::ZipWriter zip;
  zip.add_folder("bot/");
  zip.add_file(BOT_EXECUTABLE, bot, 0755);
  zip.add_file(README, "Bot do servidor " + server.name + ", versão " + PACKAGE_VERSION + ".\r\n");
  Package package;
  package.bytes = zip.finish();
  package.sha256 = sha256_hex(package.bytes);
  return package;
}

class RoadService {
 public:
  // Packs `bot` for both servers and routes everything on `service`. Each login hands out the
  // next of `tokens`; the session check knows exactly those tokens.
  RoadService(KitService service, const std::string& bot, std::vector<std::string> tokens)
      : service_(std::move(service)), tokens_(std::move(tokens)) {
    json::Array rows;
    for (const Server& server : SERVERS) {
      rows.emplace_back(json::Object{
          {"id", json::Value(server.id)},
          {"name", json::Value(server.name)},
          {"description", json::Value(server.description)},
          {"page_url", json::Value(KitService::url("/kestrun"))},
          {"manifest_url", json::Value(KitService::url(manifest_path(server.id)))},
          {"executable", json::Value(BOT_EXECUTABLE)},
          {"enabled", json::Value(true)},
      });
    }
    service_.answer("GET", CATALOG_PATH,
                    json_response(json::write_compact(json::Object{
                        {"schema", json::Value(1)}, {"products", json::Value(std::move(rows))}})));
    for (const Server& server : SERVERS) {
      const Package& published =
          packages_.emplace(server.id, make_package(server, bot)).first->second;
      service_.answer("GET", manifest_path(server.id),
                      json_response(json::write_compact(json::Object{
                          {"version", json::Value(PACKAGE_VERSION)},
                          {"sha256", json::Value(published.sha256)},
                          {"size", json::Value(static_cast<std::int64_t>(published.bytes.size()))},
                          {"download", json::Value(KitService::url(package_path(server.id)))},
                      })));
      Response archive;
      archive.headers = {{"Content-Type", "application/zip"}};
      archive.body = published.bytes;
      service_.answer("GET", package_path(server.id), archive);
    }
    std::vector<kestrun_kit::Reply> logins;
    for (const std::string& token : tokens_) {
      logins.emplace_back(
          json_response(json::write_compact(json::Object{{"access_token", json::Value(token)}})));
      service_.answer_when(
          "GET", SESSION_PATH, {"Authorization", "Bearer " + token},
          json_response(json::write_compact(json::Object{{"email", json::Value(ACCOUNT_EMAIL)}})));
    }
    service_.answers("POST", LOGIN_PATH, std::move(logins));
    service_.answer("GET", SESSION_PATH,
                    json_response(R"({"detail": "Sessão inválida ou expirada."})", 401));
  }

  KitService& service() { return service_; }
  const KitService& service() const { return service_; }
  const Package& package(const std::string& id) const { return packages_.at(id); }
  const std::string& token(std::size_t login) const { return tokens_.at(login); }

  // "METHOD path" of every request the service received since the record was last cleared.
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const Request& request : service_.requests()) {
      lines.push_back(request.method + " " + request.path);
    }
    return lines;
  }

 private:
  KitService service_;
  std::vector<std::string> tokens_;
  std::map<std::string, Package> packages_;
};

// ---------------------------------------------------------------------------------------------
// The window as a driver sees it.

std::string class_of(HWND window) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return to_utf8(name);
}

bool same_class(HWND window, const wchar_t* window_class) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  return _wcsicmp(name, window_class) == 0;
}

// The window's text through WM_GETTEXT, which also reaches an entry of another process.
std::string text_of(HWND window) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, MESSAGE_TIMEOUT_MS,
                           &length)) {
    return "<no answer>";
  }
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()),
                           SMTO_ABORTIFHUNG, MESSAGE_TIMEOUT_MS, &copied)) {
    return "<no answer>";
  }
  text.resize(static_cast<std::size_t>(copied));
  return to_utf8(text);
}

LRESULT send(HWND window, UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(window, message, wparam, lparam, SMTO_ABORTIFHUNG, MESSAGE_TIMEOUT_MS,
                           &result)) {
    ADD_FAILURE() << "the window did not answer message " << message;
  }
  return static_cast<LRESULT>(result);
}

// The launcher's top-level window in process `process`, found by its class and title.
HWND find_launcher_window(DWORD process) {
  struct Search {
    DWORD process;
    HWND found;
  } search{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        if (owner == s->process &&
            same_class(window, unified_launcher::windows::WINDOW_CLASS_NAME) &&
            text_of(window) == TITLE) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The column's controls, found as a screen reader walks the window: in order, each entry after
// its label, the status and session lines after the progress bar, buttons by their captions.
struct Controls {
  HWND window = nullptr;
  HWND selector = nullptr;
  HWND refresh = nullptr;
  HWND email = nullptr;
  HWND password = nullptr;
  HWND remember = nullptr;
  HWND open = nullptr;
  HWND status = nullptr;
  HWND session = nullptr;
  HWND clear = nullptr;

  bool complete() const {
    return selector && refresh && email && password && remember && open && status && session &&
           clear;
  }
};

Controls find_controls(HWND window) {
  std::vector<HWND> children;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    children.push_back(child);
  }
  const auto position = [&](const wchar_t* window_class, const std::string& text,
                            std::size_t from = 0) -> std::size_t {
    for (std::size_t i = from; i < children.size(); ++i) {
      if (same_class(children[i], window_class) && (text.empty() || text_of(children[i]) == text)) {
        return i;
      }
    }
    return children.size();
  };
  const auto at = [&](std::size_t i) { return i < children.size() ? children[i] : nullptr; };
  Controls found;
  found.window = window;
  found.selector = at(position(L"ComboBox", ""));
  found.refresh = at(position(L"Button", "Atualizar lista"));
  found.email = at(position(L"Edit", "", position(L"Static", "E-mail")));
  found.password = at(position(L"Edit", "", position(L"Static", "Senha")));
  const std::size_t remember = position(L"Button", REMEMBER);
  found.remember = at(remember);
  found.open = at(position(L"Button", "", remember + 1));
  const std::size_t status = position(L"Static", "", position(L"msctls_progress32", ""));
  found.status = at(status);
  found.session = at(position(L"Static", "", status + 1));
  found.clear = at(position(L"Button", "TROCAR CONTA"));
  return found;
}

std::string colour_name(COLORREF colour) {
  const unsigned char bytes[3] = {GetRValue(colour), GetGValue(colour), GetBValue(colour)};
  return "#" + hex(bytes, 3);
}

// The colour in which the window paints `line`'s text: what its WM_CTLCOLORSTATIC answers.
// Only for a window of this process (a device context does not cross processes).
std::string colour_of(HWND line) {
  HDC dc = CreateCompatibleDC(nullptr);
  SetTextColor(dc, RGB(1, 2, 3));
  SendMessageW(GetParent(line), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
               reinterpret_cast<LPARAM>(line));
  const COLORREF colour = GetTextColor(dc);
  DeleteDC(dc);
  return colour_name(colour);
}

// One text of the status line, with its colour when it was shown.
struct Shown {
  std::string text;
  std::string colour;  // "#rrggbb"
  friend bool operator==(const Shown&, const Shown&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Shown& shown) {
    return out << '"' << shown.text << "\" in " << shown.colour;
  }
};

// Every text the status line of a window of this process is given, in order, as an
// accessibility client hears it change. The window gives a line its text and then its colour,
// so a text's colour is the one the line has when the next text comes, or when it is read.
class StatusRecorder {
 public:
  explicit StatusRecorder(HWND status) : status_(status) {
    SetWindowSubclass(status_, &StatusRecorder::procedure, SUBCLASS_ID,
                      reinterpret_cast<DWORD_PTR>(this));
  }
  ~StatusRecorder() {
    if (status_ != nullptr) {
      RemoveWindowSubclass(status_, &StatusRecorder::procedure, SUBCLASS_ID);
    }
  }
  StatusRecorder(const StatusRecorder&) = delete;
  StatusRecorder& operator=(const StatusRecorder&) = delete;

  // The texts since the last call, a text repeated in a row once.
  std::vector<Shown> take() {
    settle();
    std::vector<Shown> texts;
    for (const Shown& each : shown_) {
      if (texts.empty() || !(texts.back() == each)) {
        texts.push_back(each);
      }
    }
    shown_.clear();
    return texts;
  }

 private:
  static constexpr UINT_PTR SUBCLASS_ID = 0x6b65;

  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam,
                                    UINT_PTR, DWORD_PTR data) {
    auto* self = reinterpret_cast<StatusRecorder*>(data);
    if (message == WM_SETTEXT) {
      self->settle();
      const LRESULT result = DefSubclassProc(window, message, wparam, lparam);
      self->pending_ = to_utf8(reinterpret_cast<const wchar_t*>(lparam));
      return result;
    }
    if (message == WM_NCDESTROY) {
      self->settle();
      RemoveWindowSubclass(window, &StatusRecorder::procedure, SUBCLASS_ID);
      self->status_ = nullptr;
    }
    return DefSubclassProc(window, message, wparam, lparam);
  }

  void settle() {
    if (pending_ && status_ != nullptr) {
      shown_.push_back({*pending_, colour_of(status_)});
    }
    pending_.reset();
  }

  HWND status_;
  std::optional<std::string> pending_;
  std::vector<Shown> shown_;
};

// ---------------------------------------------------------------------------------------------
// The stand-in bot's report.

using launch_test::added_by_the_system;
using launch_test::names_equal;
using launch_test::probe_starts;
using launch_test::ProbeReport;
using launch_test::without;

// Waits for the report in `folder`; fails the test when none comes.
ProbeReport wait_for_report(const fs::path& folder) {
  return ProbeReport::wait_for(folder, DEADLINE);
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

// This process's environment block as the system lists it, without the per-drive entries.
Environment own_environment() {
  Environment environment;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::string text = to_utf8(entry);
    const std::size_t equals = text.find('=', 1);
    if (text.front() != '=' && equals != std::string::npos) {
      environment.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
  }
  FreeEnvironmentStringsW(block);
  return environment;
}

// The environment block the bot must get from a launcher whose environment is `launcher`:
// the variables with pass-through names as they are, then the launcher's nine, as Windows
// keeps a block (sorted by name without regard to letter case).
Environment bot_block(const Environment& launcher, const std::string& product,
                      const std::string& token, const fs::path& data) {
  const auto& names = kestrun_unified::launch::PASS_THROUGH_NAMES;
  Environment expected;
  for (const auto& [name, value] : launcher) {
    if (std::find(names.begin(), names.end(), ascii_upper(name)) != names.end()) {
      expected.emplace_back(name, value);
    }
  }
  const Environment own = {{"KESTRUN_API_URL", kestrun_unified::API},
                           {"KESTRUN_ACCESS_TOKEN", token},
                           {"KESTRUN_LAB_DATA_DIR", utf8(data)},
                           {"KESTRUN_DESKTOP_DATA_DIR", utf8(data)},
                           {"KESTRUN_PRODUCT_ID", product},
                           {"PYTHONUTF8", "1"},
                           {"PYTHONIOENCODING", "utf-8"},
                           {"PYTHONDONTWRITEBYTECODE", "1"},
                           {"PYINSTALLER_RESET_ENVIRONMENT", "1"}};
  expected.insert(expected.end(), own.begin(), own.end());
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
    return CompareStringOrdinal(to_wide(a.first).c_str(), -1, to_wide(b.first).c_str(), -1, TRUE) ==
           CSTR_LESS_THAN;
  });
  return expected;
}

// ---------------------------------------------------------------------------------------------

class WindowsOpenRoadTest : public ::testing::Test {
 protected:
  WindowsOpenRoadTest()
      : local_root(folder / "Usuário Ção" / "AppData" / "Local"),
        user_root(local_root / L"Ferrowick" / L"KestrunSuite") {
    fs::create_directories(local_root);
  }

  fs::path install_folder(const std::string& id) const {
    return user_root / L"apps" / utf8_path(id) /
           utf8_path(PACKAGE_VERSION + "-" + road->package(id).sha256.substr(0, 20));
  }

  fs::path data_folder(const std::string& id) const {
    return local_root / L"Ferrowick" /
           (id == "corvane" ? L"KestrunWorkbench" : L"KestrunDuskmoor") / L"data";
  }

  json::Object settings_file() const {
    return json::parse(read_bytes(user_root / L"settings.json")).as_object();
  }

  // The keys of the settings file, in their order.
  std::vector<std::string> settings_keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : settings_file()) {
      keys.push_back(key);
    }
    return keys;
  }

  // Runs this process's message loop, as normal mode does, until `done` holds; false when
  // DEADLINE passes first.
  bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      view->process_pending_events();
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    view->process_pending_events();
    return true;
  }

  bool idle(const Controls& c) const {
    return IsWindowEnabled(c.open) && text_of(c.open) != BUSY_CAPTION;
  }

  // Types `text` into `entry` character by character, as the keyboard's translated characters
  // arrive.
  void type_into(HWND entry, const std::string& text) {
    for (const wchar_t unit : to_wide(text)) {
      PostMessageW(entry, WM_CHAR, unit, 1);
    }
    view->process_pending_events();
  }

  void press_key(HWND target, WPARAM key) {
    PostMessageW(target, WM_KEYDOWN, key, 1);
    PostMessageW(target, WM_KEYUP, key, (1u << 31) | (1u << 30) | 1);
    view->process_pending_events();
  }

  // Starts an operation with `start` and runs the window until it has ended. Returns what the
  // status line showed meanwhile. (A key goes through the message loop, which may run the
  // whole operation before it returns on a loaded machine: the texts show that it ran.)
  std::vector<Shown> run_operation(const std::function<void()>& start) {
    recorder->take();
    start();
    EXPECT_TRUE(pump_until([this] { return idle(c); }))
        << "the operation did not end; the status line shows " << text_of(c.status);
    return recorder->take();
  }

  // Clicks `button`, whose click starts an operation at once, and runs the window until it has
  // ended.
  std::vector<Shown> click_and_wait(HWND button) {
    return run_operation([this, button] {
      SendMessageW(button, BM_CLICK, 0, 0);
      EXPECT_FALSE(IsWindowEnabled(c.open)) << "no operation started";
      EXPECT_EQ(text_of(c.open), BUSY_CAPTION);
    });
  }

  // Moves the drop-down one entry with the keyboard and checks where it landed.
  void choose(WPARAM key, const Server& server) {
    press_key(c.selector, key);
    const LRESULT index = SendMessageW(c.selector, CB_GETCURSEL, 0, 0);
    ASSERT_NE(index, CB_ERR);
    wchar_t entry[256] = {};
    SendMessageW(c.selector, CB_GETLBTEXT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(entry));
    EXPECT_EQ(to_utf8(entry), server.name);
    EXPECT_EQ(text_of(c.open), "ABRIR " + ascii_upper(server.name));
    EXPECT_EQ(text_of(find_description(c.window)), server.description);
  }

  static HWND find_description(HWND window) {
    const Controls found = find_controls(window);
    // The line after the refresh button.
    for (HWND next = GetWindow(found.refresh, GW_HWNDNEXT); next != nullptr;
         next = GetWindow(next, GW_HWNDNEXT)) {
      if (same_class(next, L"Static")) {
        return next;
      }
    }
    return nullptr;
  }

  // Every control that the busy state switches is enabled again.
  void expect_usable(const Controls& controls) const {
    for (HWND control : {controls.selector, controls.refresh, controls.email, controls.password,
                         controls.remember, controls.open, controls.clear}) {
      SCOPED_TRACE(class_of(control) + " " + text_of(control));
      EXPECT_TRUE(IsWindowEnabled(control));
    }
  }

  // Checks what the stand-in bot of `id` reported about a start by a launcher whose
  // environment was `launcher`.
  void expect_bot_started(const ProbeReport& report, const std::string& id,
                          const std::string& token, const Environment& launcher) const {
    const fs::path executable = install_folder(id) / L"bot" / L"kestrun-probe.exe";
    ASSERT_EQ(report.arguments.size(), 1u);
    EXPECT_EQ(report.arguments[0], utf8(executable));
    EXPECT_EQ(report.folder, utf8(executable.parent_path()));
    const Environment expected = bot_block(launcher, id, token, data_folder(id));
    Environment seen;
    for (const auto& variable : report.environment) {
      if (!added_by_the_system(variable.first, expected)) {
        seen.push_back(variable);
      }
    }
    EXPECT_EQ(without(seen, "SystemRoot"), without(expected, "SystemRoot"));
    const auto root = std::find_if(seen.begin(), seen.end(), [](const auto& variable) {
      return names_equal(variable.first, "SystemRoot");
    });
    ASSERT_NE(root, seen.end());
    EXPECT_EQ(root->second, *kestrun_testing::environment_variable("SystemRoot"));
    for (const auto& [name, value] : report.environment) {
      EXPECT_EQ(ascii_upper(name).find("PROXY"), std::string::npos) << name;
      EXPECT_NE(ascii_upper(name), "KESTRUN_KIT") << name;
    }
    ASSERT_TRUE(report.inherited.has_value()) << "the probe was not told the handle to look for";
    EXPECT_EQ(*report.inherited, "") << "the bot holds a handle of the launcher's";
  }

  // Neither the password nor a session token is in any file under the launcher's folder, in
  // UTF-8 or in UTF-16.
  void expect_no_secret_on_disk() const {
    std::vector<std::string> secrets;
    for (const std::string& secret : {road->token(0), road->token(1), ACCOUNT_PASSWORD}) {
      secrets.push_back(secret);
      secrets.push_back(utf16_bytes(secret));
    }
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(user_root)) {
      if (!entry.is_regular_file()) {
        continue;
      }
      ++files;
      const std::string bytes = read_bytes(entry.path());
      for (const std::string& secret : secrets) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << utf8(entry.path());
      }
    }
    EXPECT_GT(files, 0u);
  }

  // Names, in the data folder of `id`, a handle that the launcher's process holds and could
  // hand on: the bot must not have it.
  void name_inheritable_handle(const std::string& id) const {
    fs::create_directories(data_folder(id));
    write_bytes(data_folder(id) / L"launch-probe-inheritable",
                std::to_string(reinterpret_cast<std::uintptr_t>(inheritable.get())));
  }

  // Every request that the proxy received opens a tunnel to the service origin, and nothing
  // else. (What the tunnel request carries besides its first line is the transport's own
  // test's business: Wine's WinHTTP copies the request's headers into it.)
  void expect_only_tunnels_to_the_service() const {
    const std::vector<std::string> lines = road->service().proxy_requests();
    EXPECT_FALSE(lines.empty());
    const std::string tunnel =
        "CONNECT " + std::string(kestrun_unified::SERVICE_HOST) + ":443 HTTP/1.1";
    for (const std::string& line : lines) {
      EXPECT_EQ(line, tunnel);
    }
  }

  kestrun_testing::TempFolder folder{"kestrun-e2e"};
  const fs::path local_root;
  const fs::path user_root;
  std::optional<RoadService> road;
  std::shared_ptr<Launcher> launcher;
  Win32LauncherView* view = nullptr;
  Controls c;
  std::unique_ptr<StatusRecorder> recorder;
  UniqueHandle inheritable;
};

TEST_F(WindowsOpenRoadTest, TheSealedSessionOutlivesTheLauncherUntilTheAccountIsSwitched) {
  kestrun_kit::Kit kit = kestrun_testing::open_kit();
  road.emplace(kit.service(), read_bytes(kestrun_testing::built_program(KESTRUN_LAUNCH_PROBE)),
               std::vector<std::string>{fresh_token(), fresh_token()});
  kestrun_testing::reach(road->service());
  // LOCALAPPDATA under a folder with non-ASCII letters; the launcher's own Python setting must
  // win over this process's.
  const kestrun_testing::EnvironmentChange variables(
      {{"LOCALAPPDATA", utf8(local_root)}, {"PYTHONUTF8", "0"}});
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  inheritable = UniqueHandle(CreateFileW((folder.path() / L"held-by-the-launcher.txt").c_str(),
                                         GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(inheritable.valid());
  for (const Server& server : SERVERS) {
    name_inheritable_handle(server.id);
  }

  // The window builds the default core itself, as in normal mode, and is shown.
  auto owned_view = std::make_unique<Win32LauncherView>();
  view = owned_view.get();
  launcher = std::make_shared<Launcher>(nullptr, std::move(owned_view), "", /*hidden=*/false);
  ASSERT_EQ(kestrun_unified::settings::LOCAL_ROOT(), local_root)
      << "the launcher's folders were fixed earlier in this process";
  const HWND window = find_launcher_window(GetCurrentProcessId());
  ASSERT_NE(window, nullptr) << "no window of class KestrunLauncherWindow titled " << TITLE;
  EXPECT_TRUE(IsWindowVisible(window));
  c = find_controls(window);
  ASSERT_TRUE(c.complete()) << "a control of the column was not found by its class and text";
  recorder = std::make_unique<StatusRecorder>(c.status);
  EXPECT_EQ(GetWindowLongPtrW(c.password, GWL_STYLE) & ES_PASSWORD, ES_PASSWORD);
  const std::string muted(COLORS.muted);
  const std::string gold(COLORS.gold);
  const std::string green(COLORS.green);
  const std::string red(COLORS.red);
  const Environment environment = own_environment();

  {
    SCOPED_TRACE("the catalog loads");
    ASSERT_TRUE(pump_until([this] { return idle(c); }));
    ASSERT_EQ(SendMessageW(c.selector, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(text_of(c.open), "ABRIR CORVANE");
    EXPECT_EQ(text_of(find_description(window)), SERVERS[0].description);
    const std::vector<Shown> texts = recorder->take();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), (Shown{LOADED, muted}));
    EXPECT_EQ(text_of(c.session), SIGNED_OUT);
    EXPECT_EQ(text_of(c.email), "");
    EXPECT_EQ(SendMessageW(c.remember, BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(road->request_lines(), std::vector<std::string>{get(CATALOG_PATH)});
    expect_usable(c);
  }

  const std::string token = road->token(0);
  std::int64_t first_corvane = 0;
  {
    SCOPED_TRACE("the first open, with the box ticked, signs in, installs and starts the bot");
    road->service().clear_record();
    type_into(c.email, TYPED_EMAIL);
    type_into(c.password, ACCOUNT_PASSWORD);
    EXPECT_EQ(text_of(c.email), TYPED_EMAIL);
    EXPECT_EQ(text_of(c.password), ACCOUNT_PASSWORD);
    EXPECT_EQ(SendMessageW(c.password, EM_GETPASSWORDCHAR, 0, 0), 0x25CF);
    SendMessageW(c.remember, BM_CLICK, 0, 0);
    ASSERT_EQ(SendMessageW(c.remember, BM_GETCHECK, 0, 0), BST_CHECKED);
    const std::vector<Shown> texts = click_and_wait(c.open);
    EXPECT_EQ(texts, (std::vector<Shown>{{SIGNING_IN, gold},
                                         {PREPARING, gold},
                                         {DOWNLOADING, gold},
                                         {CHECKING, gold},
                                         {INSTALLED, gold},
                                         {CORVANE_OPENED, green}}));
    EXPECT_EQ(text_of(c.session), "Sessão conectada · " + SIGNED_EMAIL);
    EXPECT_EQ(colour_of(c.session), green);
    EXPECT_EQ(text_of(c.password), "");
    EXPECT_EQ(text_of(c.open), "ABRIR CORVANE");
    expect_usable(c);

    EXPECT_EQ(
        road->request_lines(),
        (std::vector<std::string>{LOGIN_LINE, SESSION_LINE, get(manifest_path("corvane")),
                                  get(package_path("corvane")), get(manifest_path("corvane"))}));
    for (const Request& request : road->service().requests()) {
      SCOPED_TRACE(request.method + " " + request.path);
      EXPECT_EQ(request.header("Host"), std::string(kestrun_unified::SERVICE_HOST));
      if (request.path == SESSION_PATH) {
        EXPECT_EQ(request.header("Authorization"), "Bearer " + token);
      } else {
        EXPECT_FALSE(request.header("Authorization").has_value());
      }
      if (request.path == LOGIN_PATH) {
        // The trimmed e-mail in the letter case typed and the password exactly as typed.
        EXPECT_EQ(request.body, "{\"email\": \"" + SIGNED_EMAIL + "\", \"password\": \"" +
                                    ACCOUNT_PASSWORD + "\"}");
      }
    }

    const fs::path installed = install_folder("corvane");
    EXPECT_TRUE(fs::is_directory(installed));
    EXPECT_EQ(read_bytes(installed / L"bot" / L"kestrun-probe.exe"),
              read_bytes(kestrun_testing::built_program(KESTRUN_LAUNCH_PROBE)));
    EXPECT_TRUE(fs::is_regular_file(installed / L"bot" / L"LEIA-ME.txt"));
    EXPECT_TRUE(fs::is_regular_file(installed / L".kestrun-install.json"));
    std::vector<std::string> product_root;
    for (const auto& entry : fs::directory_iterator(user_root / L"apps" / L"corvane")) {
      product_root.push_back(utf8(entry.path().filename()));
    }
    std::sort(product_root.begin(), product_root.end());
    EXPECT_EQ(product_root, (std::vector<std::string>{".install.lock", utf8(installed.filename())}))
        << "a staging folder was left behind";

    const ProbeReport report = wait_for_report(data_folder("corvane"));
    expect_bot_started(report, "corvane", token, environment);
    first_corvane = report.pid;
    EXPECT_EQ(probe_starts(data_folder("corvane")).size(), 1u);

    // The session is remembered sealed for this Windows user, never in clear.
    EXPECT_EQ(settings_keys(),
              (std::vector<std::string>{"email", "server", "remember", "legacy_import_disabled",
                                        "access_token_protected"}));
    const json::Object saved = settings_file();
    EXPECT_EQ(saved.find("email")->as_string(), SIGNED_EMAIL);
    EXPECT_EQ(saved.find("server")->as_string(), "corvane");
    EXPECT_TRUE(saved.find("remember")->as_bool());
    ASSERT_TRUE(saved.find("access_token_protected")->is_string());
    const std::string sealed = saved.find("access_token_protected")->as_string();
    EXPECT_EQ(open_sealed(sealed), token)
        << "the sealed value is not this user's seal of the token";
    const std::optional<std::string> sealed_bytes =
        kestrun_unified::settings::base64_decode_strict(sealed);
    ASSERT_TRUE(sealed_bytes.has_value()) << sealed;
    EXPECT_EQ(sealed_bytes->find(token), std::string::npos) << "the seal holds the token in clear";
    expect_no_secret_on_disk();
  }

  {
    SCOPED_TRACE("a second open, with Return in the password field, only re-validates");
    road->service().clear_record();
    fs::remove(data_folder("corvane") / L"launch-probe-report");
    const std::vector<Shown> texts = run_operation([this] { press_key(c.password, VK_RETURN); });
    EXPECT_EQ(texts,
              (std::vector<Shown>{{SIGNING_IN, gold}, {VERIFIED, gold}, {CORVANE_OPENED, green}}));
    EXPECT_EQ(road->request_lines(),
              (std::vector<std::string>{SESSION_LINE, get(manifest_path("corvane")),
                                        get(manifest_path("corvane"))}));
    const ProbeReport again = wait_for_report(data_folder("corvane"));
    expect_bot_started(again, "corvane", token, environment);
    EXPECT_NE(again.pid, first_corvane);
    EXPECT_EQ(probe_starts(data_folder("corvane")).size(), 2u);
  }

  {
    SCOPED_TRACE("a tampered installation is refused and the window stays usable");
    const fs::path readme = install_folder("corvane") / L"bot" / L"LEIA-ME.txt";
    fs::permissions(readme, fs::perms::owner_write, fs::perm_options::add);
    write_bytes(readme, read_bytes(readme) + "alterado\r\n");
    road->service().clear_record();
    const std::vector<Shown> texts = click_and_wait(c.open);
    EXPECT_EQ(texts, (std::vector<Shown>{{SIGNING_IN, gold}, {FILES_CHANGED, red}}));
    EXPECT_EQ(text_of(c.status), FILES_CHANGED);
    EXPECT_EQ(road->request_lines(),
              (std::vector<std::string>{SESSION_LINE, get(manifest_path("corvane"))}));
    EXPECT_EQ(probe_starts(data_folder("corvane")).size(), 2u);
    EXPECT_EQ(text_of(c.open), "ABRIR CORVANE");
    expect_usable(c);

    road->service().clear_record();
    choose(VK_DOWN, SERVERS[1]);
    const std::vector<Shown> other = click_and_wait(c.open);
    EXPECT_EQ(other, (std::vector<Shown>{{SIGNING_IN, gold},
                                         {PREPARING, gold},
                                         {DOWNLOADING, gold},
                                         {CHECKING, gold},
                                         {INSTALLED, gold},
                                         {DUSKMOOR_OPENED, green}}));
    EXPECT_EQ(
        road->request_lines(),
        (std::vector<std::string>{SESSION_LINE, get(manifest_path("duskmoor")),
                                  get(package_path("duskmoor")), get(manifest_path("duskmoor"))}));
    expect_bot_started(wait_for_report(data_folder("duskmoor")), "duskmoor", token, environment);
    EXPECT_EQ(probe_starts(data_folder("corvane")).size(), 2u);
  }

  {
    SCOPED_TRACE("closing the window is not signing out");
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(pump_until([window] { return !IsWindow(window); }));
    EXPECT_TRUE(launcher->closed());
    recorder.reset();
    const json::Object saved = settings_file();
    EXPECT_EQ(saved.find("server")->as_string(), "duskmoor");
    EXPECT_TRUE(saved.find("remember")->as_bool());
    ASSERT_NE(saved.find("access_token_protected"), nullptr);
    EXPECT_EQ(open_sealed(saved.find("access_token_protected")->as_string()), token);
  }

  // kestrun-launcher.exe in normal mode, started anew over the same folder, with this
  // process's environment (LOCALAPPDATA and the way to the kit included). It inherits the
  // handle named in the data folders, so the bot's check means something there too.
  const fs::path program = kestrun_testing::built_program(KESTRUN_LAUNCHER_PATH);
  const fs::path streams = folder / "streams";
  fs::create_directories(streams);
  const Environment second_environment = own_environment();
  const std::u16string block =
      kestrun_unified::platform::windows_environment_block(second_environment);
  std::wstring environment_block(block.begin(), block.end());
  std::wstring command = L"\"" + program.native() + L"\"";
  const UniqueHandle error_file(CreateFileW((streams / L"stderr.txt").c_str(), GENERIC_WRITE,
                                            FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  const UniqueHandle output_file(CreateFileW((streams / L"stdout.txt").c_str(), GENERIC_WRITE,
                                             FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output_file.get();
  startup.hStdError = error_file.get();
  PROCESS_INFORMATION created{};
  road->service().clear_record();
  ASSERT_TRUE(CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT, environment_block.data(), streams.c_str(),
                             &startup, &created))
      << "cannot start " << utf8(program) << ": Windows error " << GetLastError();
  const UniqueHandle process(created.hProcess);
  const UniqueHandle thread(created.hThread);
  // Whatever fails below, the second launcher does not outlive the test.
  struct Ender {
    HANDLE process;
    ~Ender() {
      if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 10'000);
      }
    }
  } ender{created.hProcess};
  const auto wait_for = [](const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  };

  Controls second;
  {
    SCOPED_TRACE("the launcher started again finds the remembered session");
    HWND again = nullptr;
    ASSERT_TRUE(wait_for([&] { return (again = find_launcher_window(created.dwProcessId)); }))
        << "no launcher window appeared";
    ASSERT_TRUE(wait_for([&] {
      second = find_controls(again);
      return second.complete();
    }));
    // Idle with the catalog's outcome shown (not just built and not yet loading).
    ASSERT_TRUE(wait_for([&] {
      const std::string status = text_of(second.status);
      return idle(second) && status.rfind("Carregando", 0) == std::string::npos;
    })) << "the catalog did not load: "
        << text_of(second.status);
    // The saved server is pre-selected; the e-mail is filled in and the box ticked, but no
    // session is shown until the first sign-in.
    EXPECT_EQ(text_of(second.open), "ABRIR DUSKMOOR");
    EXPECT_EQ(text_of(second.status), LOADED);
    EXPECT_EQ(text_of(second.email), SIGNED_EMAIL);
    EXPECT_EQ(send(second.remember, BM_GETCHECK), BST_CHECKED);
    EXPECT_EQ(text_of(second.session), SIGNED_OUT);
    EXPECT_EQ(road->request_lines(), std::vector<std::string>{get(CATALOG_PATH)});
    expect_usable(second);
  }

  {
    SCOPED_TRACE("the next open succeeds from the sealed session, without a password");
    road->service().clear_record();
    fs::remove(data_folder("duskmoor") / L"launch-probe-report");
    const std::int64_t first_duskmoor = probe_starts(data_folder("duskmoor")).at(0);
    send(second.open, BM_CLICK);
    std::vector<std::string> statuses;
    EXPECT_TRUE(wait_for([&] {
      const std::string status = text_of(second.status);
      if (statuses.empty() || statuses.back() != status) {
        statuses.push_back(status);
      }
      return idle(second);
    }));
    EXPECT_EQ(text_of(second.status), DUSKMOOR_OPENED)
        << "the status line showed: " << ::testing::PrintToString(statuses);
    EXPECT_EQ(text_of(second.session), "Sessão conectada · " + SIGNED_EMAIL);
    EXPECT_EQ(road->request_lines(),
              (std::vector<std::string>{SESSION_LINE, get(manifest_path("duskmoor")),
                                        get(manifest_path("duskmoor"))}))
        << "only the session check, no login";
    const std::vector<Request> requests = road->service().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + token);
    const ProbeReport report = wait_for_report(data_folder("duskmoor"));
    expect_bot_started(report, "duskmoor", token, second_environment);
    EXPECT_NE(report.pid, first_duskmoor);
    EXPECT_EQ(probe_starts(data_folder("duskmoor")).size(), 2u);
    expect_usable(second);
  }

  {
    SCOPED_TRACE("switching the account removes the session from disk");
    road->service().clear_record();
    send(second.clear, BM_CLICK);
    EXPECT_TRUE(wait_for([&] { return text_of(second.status) == SESSION_CLEARED; }))
        << text_of(second.status);
    EXPECT_EQ(text_of(second.session), SIGNED_OUT);
    EXPECT_EQ(text_of(second.email), "");
    EXPECT_EQ(send(second.remember, BM_GETCHECK), BST_UNCHECKED);
    EXPECT_EQ(settings_keys(),
              (std::vector<std::string>{"server", "remember", "legacy_import_disabled"}));
    const json::Object saved = settings_file();
    EXPECT_EQ(saved.find("server")->as_string(), "duskmoor");
    EXPECT_FALSE(saved.find("remember")->as_bool());
    EXPECT_TRUE(saved.find("legacy_import_disabled")->as_bool());
    expect_no_secret_on_disk();
  }

  {
    SCOPED_TRACE("the launcher ends when its window is closed");
    PostMessageW(second.window, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(created.hProcess,
                                  static_cast<DWORD>(std::chrono::milliseconds(DEADLINE).count())),
              WAIT_OBJECT_0);
    DWORD status = 0;
    GetExitCodeProcess(created.hProcess, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(read_bytes(streams / L"stderr.txt"), "");
    EXPECT_EQ(read_bytes(streams / L"stdout.txt"), "");
    EXPECT_TRUE(road->request_lines().empty())
        << "switching the account or closing asked the service";
  }

  expect_only_tunnels_to_the_service();
}

}  // namespace
}  // namespace end_to_end
