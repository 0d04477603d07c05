// kestrun-launcher.exe as a process (under Wine in CI): the smoke check with its report in
// CR LF lines, the report's folders, a report that cannot be written, and normal mode's window
// found, read and closed the way a driver does it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/platform/win32_util.h"
#include "unified_launcher/column_layout.h"
#include "unified_launcher/command_line.h"

namespace {

namespace fs = std::filesystem;
using kestrun_unified::platform::win32::to_utf8;
using kestrun_unified::platform::win32::to_wide;

// The longest run waits for the launcher before killing it.
constexpr DWORD PROCESS_TIMEOUT_MS = 60'000;

// status takes the value of GetExitCodeProcess. It stays 0xffffffff when the process was never
// created.
struct Result {
  DWORD status = 0xffffffff;
  std::string out;
  std::string err;
  double seconds = 0;
};

// Read in binary mode so CR LF line ends stay intact for comparison.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Names go through wide paths and to_utf8, so a non-ASCII name compares as UTF-8 whatever the
// current code page is.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(to_utf8(fs::relative(entry.path(), folder).generic_wstring()));
  }
  return names;
}

// The launcher is looked for in the folder of this test executable. A null module gives the path
// of the running program.
fs::path launcher_path() {
  wchar_t module[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, module, MAX_PATH);
  return fs::path(module).parent_path() / L"kestrun-launcher.exe";
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes that are not followed by a quote are written back unchanged.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// This process's environment with `extra` ("NAME=value") added or replacing the same names.
std::wstring environment_with(const std::vector<std::wstring>& extra) {
  // The block holds NUL-terminated entries and ends with an empty one, which stops the loop.
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    const std::wstring text(entry);
    bool replaced = false;
    for (const std::wstring& added : extra) {
      // The name keeps its "=", so "NO_PROXY=" does not match "NO_PROXY_X=". _wcsnicmp ignores
      // case, so both spellings of a proxy variable are replaced.
      const std::wstring name = added.substr(0, added.find(L'=') + 1);
      replaced = replaced || _wcsnicmp(text.c_str(), name.c_str(), name.size()) == 0;
    }
    if (!replaced) {
      entries.push_back(text);
    }
  }
  FreeEnvironmentStringsW(block);
  entries.insert(entries.end(), extra.begin(), extra.end());
  std::wstring joined;
  for (const std::wstring& entry : entries) {
    joined += entry;
    joined += L'\0';
  }
  // The extra NUL ends the block, as CREATE_UNICODE_ENVIRONMENT expects.
  return joined + L'\0';
}

// The handles are inheritable so the child, created with inheritance on, receives them as its
// standard handles. The share flags allow the files to be opened again while the child holds them.
HANDLE inheritable_file(const fs::path& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

class LauncherProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    base =
        fs::path(temp) / (L"kestrun-cli-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                          to_wide(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(base);
    cwd = base / L"cwd";
    fs::create_directories(cwd);
    fs::create_directories(base / L"streams");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // Runs the launcher in `cwd` with its streams captured outside `cwd`; `while_running` sees
  // the process before the test waits for its end.
  Result run(const std::vector<std::string>& options, const std::vector<std::wstring>& extra = {},
             const std::function<void(const PROCESS_INFORMATION&)>& while_running = nullptr) {
    const fs::path program = launcher_path();
    std::wstring command = quoted(program.wstring());
    for (const std::string& option : options) {
      command += L" " + quoted(to_wide(option));
    }
    const fs::path out_path = base / L"streams" / L"out";
    const fs::path err_path = base / L"streams" / L"err";
    // stdin is the NUL device, so any read returns end of file at once.
    HANDLE in = inheritable_file(L"NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // STARTF_USESTDHANDLES makes the child use these handles even though it is a GUI-subsystem
    // program.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring environment = environment_with(extra);
    PROCESS_INFORMATION process{};
    const auto started = std::chrono::steady_clock::now();
    // command.data() passes a writable buffer, as CreateProcessW requires for its command line.
    // The child starts in cwd with the given environment.
    const BOOL created = CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                        CREATE_UNICODE_ENVIRONMENT, environment.data(), cwd.c_str(),
                                        &startup, &process);
    // The parent's copies are closed at once, and the child keeps its own. The stream files are
    // read only after the child has ended.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    Result result;
    if (!created) {
      ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
      return result;
    }
    // The callback runs before the wait, while the process is alive, so it can drive the window.
    if (while_running) {
      while_running(process);
    }
    // On timeout, the test records a failure, terminates the child with 99, and waits so that the
    // exit code and streams are final.
    if (WaitForSingleObject(process.hProcess, PROCESS_TIMEOUT_MS) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the launcher did not end";
      TerminateProcess(process.hProcess, 99);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    GetExitCodeProcess(process.hProcess, &result.status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    result.out = read(out_path);
    result.err = read(err_path);
    return result;
  }

  fs::path base;
  fs::path cwd;
};

// The same report as written on Windows, with every line ended by CR LF.
std::string expected_report() {
  const std::string frozen = kestrun_unified::FROZEN ? "true" : "false";
  return "{\r\n  \"ok\": true,\r\n  \"version\": \"1.7.0\",\r\n  \"frozen\": " + frozen +
         ",\r\n  \"isolated\": true,\r\n  \"real_auth\": false,\r\n  \"game_opened\": false,\r\n"
         "  \"two_server_selection\": true,\r\n  \"error_recovery\": true,\r\n"
         "  \"session_reused\": true,\r\n  \"launcher_stays_open\": true,\r\n"
         "  \"local_logout_preserves_bots\": true\r\n}\r\n";
}

TEST_F(LauncherProcessTest, TheSmokeCheckWritesItsReportInCrLfLines) {
  const Result result = run({"--smoke", "--rep=r.json"});
  RecordProperty("smoke_check_seconds", std::to_string(result.seconds));
  std::cout << "smoke check wall time: " << result.seconds << " s\n";
  EXPECT_EQ(result.status, 0u) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(listing(cwd), std::set<std::string>{"r.json"});
  EXPECT_EQ(read(cwd / L"r.json"), expected_report());
}

// The GUI-subsystem program still answers on the streams it was given.
TEST_F(LauncherProcessTest, HelpAndUsageErrorsReachTheRedirectedStreams) {
  // The name the launcher prints, taken from its full path with the same helper. The error prefix
  // checked later shows that it keeps the .exe.
  const std::string program = unified_launcher::program_name(to_utf8(launcher_path().wstring()));
  Result result = run({"--help"});
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.err, "");
  // The whole help text is compared, not only its start.
  EXPECT_EQ(result.out, unified_launcher::help_text(program));
  EXPECT_NE(result.out.find("Kestrun Launcher"), std::string::npos);

  result = run({"--bogus"});
  EXPECT_EQ(result.status, 2u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, unified_launcher::usage_line(program) + program +
                            ": error: opção não reconhecida: --bogus\n");
  EXPECT_TRUE(listing(cwd).empty());
}

TEST_F(LauncherProcessTest, TheSmokeCheckWinsOverTheTlsSelfTest) {
  const Result result = run({"--smoke-check", "--report", "r.json", "--tls-self-test", "t.json"});
  EXPECT_EQ(result.status, 0u) << result.err;
  EXPECT_EQ(listing(cwd), std::set<std::string>{"r.json"});
}

TEST_F(LauncherProcessTest, TheReportCreatesMissingFoldersAndReplacesAFile) {
  fs::create_directories(cwd / L"saida");
  std::ofstream(cwd / L"saida" / L"r.json") << std::string(10000, 'x');
  // A backslash separator in the report path is accepted, and the folder already exists.
  Result result = run({"--smoke-check", "--report=saida\\r.json"});
  EXPECT_EQ(result.status, 0u) << result.err;
  EXPECT_EQ(read(cwd / L"saida" / L"r.json"), expected_report());

  result = run({"--smoke-check", "--report", "novas/pastas/relatório.json"});
  EXPECT_EQ(result.status, 0u) << result.err;
  // The UTF-8 argument arrives through the wide command line, and the file must exist under the
  // matching Unicode name.
  EXPECT_EQ(read(cwd / L"novas" / L"pastas" / L"relat\u00f3rio.json"), expected_report());
}

TEST_F(LauncherProcessTest, AReportThatCannotBeWrittenFailsTheMode) {
  // A folder at the report's path makes the write fail.
  fs::create_directories(cwd / L"r.json");
  const Result result = run({"--smoke-check", "--report=r.json"});
  EXPECT_NE(result.status, 0u);
  EXPECT_EQ(result.err.rfind("kestrun-launcher.exe: ", 0), 0u) << result.err;
  EXPECT_TRUE(fs::is_directory(cwd / L"r.json"));
  EXPECT_EQ(listing(cwd), std::set<std::string>{"r.json"});
}

// Returns the bytes of a resource, or an empty string when it is absent or cannot be locked. They
// are copied out before the module is freed.
std::string resource_text(HMODULE module, LPCWSTR type, int id) {
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) {
    return {};
  }
  const HGLOBAL loaded = LoadResource(module, found);
  const auto* bytes = static_cast<const char*>(LockResource(loaded));
  return bytes == nullptr ? std::string() : std::string(bytes, SizeofResource(module, found));
}

TEST(LauncherResourcesTest, TheExecutableCarriesItsManifestIconAndVersion) {
  const fs::path program = launcher_path();
  // Loading as a data file and image resource maps the resources without running any of the
  // program's code.
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);
  // The manifest under id 1 must contain each declaration below as a substring.
  const std::string manifest = resource_text(module, RT_MANIFEST, 1);
  const char* declarations[] = {
      R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
      ">true</longPathAware>",
      ">PerMonitorV2, PerMonitor</dpiAwareness>",
      ">true/pm</dpiAware>",
      R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
  };
  for (const char* declaration : declarations) {
    SCOPED_TRACE(declaration);
    EXPECT_NE(manifest.find(declaration), std::string::npos);
  }
  // An icon group must exist under id 1.
  EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), RT_GROUP_ICON), nullptr);
  FreeLibrary(module);

  DWORD ignored = 0;
  // The size is asked first, then the version block is read into a buffer of that size.
  const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root query "\\" returns the fixed file information.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // MAKELONG(7, 1) puts 1 in the high word and 7 in the low word, so the file version reads 1.7,
  // and the zero low part makes 1.7.0.0.
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(7, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  wchar_t* text = nullptr;
  for (const wchar_t* name : {L"ProductVersion", L"FileVersion"}) {
    SCOPED_TRACE(to_utf8(name));
    // Both strings are read from this string-table block, and each must equal VERSION.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\041604B0\\") + name;
    ASSERT_TRUE(
        VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(to_utf8(text), kestrun_unified::VERSION);
  }
}

// The executable's PE headers and the DLLs it imports, read from the file.
struct PeFacts {
  // subsystem stays 0 and imports stays empty when the file cannot be parsed.
  WORD subsystem = 0;
  std::vector<std::string> imports;
};

// Copies each header out of the file bytes only after at has checked that it fits. Any check that
// fails returns what has been found so far, and so does an image that is not PE32+, which leaves
// the fields empty.
PeFacts read_pe(const fs::path& program) {
  const std::string bytes = read(program);
  PeFacts facts;
  const auto at = [&bytes](std::size_t offset, std::size_t size) {
    // Written as a subtraction so that offset plus size cannot overflow.
    return offset <= bytes.size() && size <= bytes.size() - offset;
  };
  if (!at(0, sizeof(IMAGE_DOS_HEADER))) {
    return facts;
  }
  IMAGE_DOS_HEADER dos{};
  std::memcpy(&dos, bytes.data(), sizeof dos);
  // e_lfanew is signed. A negative value becomes a huge offset, which at then rejects.
  const auto nt_offset = static_cast<std::size_t>(dos.e_lfanew);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || !at(nt_offset, sizeof(IMAGE_NT_HEADERS64))) {
    return facts;
  }
  IMAGE_NT_HEADERS64 nt{};
  std::memcpy(&nt, bytes.data() + nt_offset, sizeof nt);
  if (nt.Signature != IMAGE_NT_SIGNATURE ||
      nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return facts;
  }
  facts.subsystem = nt.OptionalHeader.Subsystem;
  // Section headers, to turn the import directory's addresses into file offsets.
  const std::size_t sections_offset =
      nt_offset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
  std::vector<IMAGE_SECTION_HEADER> sections(nt.FileHeader.NumberOfSections);
  if (!at(sections_offset, sections.size() * sizeof(IMAGE_SECTION_HEADER))) {
    return facts;
  }
  std::memcpy(sections.data(), bytes.data() + sections_offset,
              sections.size() * sizeof(IMAGE_SECTION_HEADER));
  // Maps an address to a file offset through the section that holds it in raw data. Example:
  // VirtualAddress 0x2000 with PointerToRawData 0x800 maps 0x2010 to 0x810. It gives npos when no
  // section covers the address.
  const auto file_offset = [&sections](DWORD address) -> std::size_t {
    for (const IMAGE_SECTION_HEADER& section : sections) {
      if (address >= section.VirtualAddress &&
          address < section.VirtualAddress + section.SizeOfRawData) {
        return address - section.VirtualAddress + section.PointerToRawData;
      }
    }
    return std::string::npos;
  };
  const IMAGE_DATA_DIRECTORY directory =
      nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  std::size_t entry = file_offset(directory.VirtualAddress);
  // Walks the import descriptors until one has a zero Name, or a name or descriptor falls outside
  // the file.
  for (; entry != std::string::npos && at(entry, sizeof(IMAGE_IMPORT_DESCRIPTOR));
       entry += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR import{};
    std::memcpy(&import, bytes.data() + entry, sizeof import);
    if (import.Name == 0) {
      break;
    }
    const std::size_t name = file_offset(import.Name);
    if (name == std::string::npos || !at(name, 1)) {
      break;
    }
    // c_str() guarantees a NUL at the end of the buffer, so a name missing its terminator stops
    // there.
    std::string dll(bytes.c_str() + name);
    for (char& c : dll) {
      // Lower case, so the names compare with KNOWN_DLLS and the runtime prefixes.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    facts.imports.push_back(dll);
  }
  return facts;
}

// The KnownDLLs of Windows 10 (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\KnownDLLs, less the WOW64 and ARM emulation entries), in lower case: the DLLs that
// Windows always takes from the system folder, whatever lies beside a program.
const std::set<std::string> KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "ws2_32.dll"};

TEST(LauncherResourcesTest, TheExecutableIsAStaticGuiProgram) {
  const PeFacts facts = read_pe(launcher_path());
  // No console window opens in normal mode.
  EXPECT_EQ(facts.subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
  // A failed parse would give no imports, so this stops the checks below from passing with nothing
  // to check.
  ASSERT_FALSE(facts.imports.empty());
  // Only the system's own DLLs: no runtime of GCC's or of mingw-w64's beside the program.
  for (const std::string& dll : facts.imports) {
    SCOPED_TRACE(dll);
    for (const char* runtime : {"libstdc++", "libgcc", "libwinpthread", "libz", "zlib",
                                "libutf8proc", "msvcp", "vcruntime"}) {
      EXPECT_EQ(dll.find(runtime), std::string::npos);
    }
    // And only known DLLs: Windows loads any other static import from the program's folder
    // first, where a planted DLL of that name may lie. The others are delay-loaded from the
    // system folder.
    EXPECT_TRUE(KNOWN_DLLS.count(dll) == 1) << dll << " is not a known DLL";
  }
  EXPECT_NE(std::find(facts.imports.begin(), facts.imports.end(), "kernel32.dll"),
            facts.imports.end());
  // None of these may appear as a static import.
  for (const char* delay_loaded :
       {"winhttp.dll", "bcrypt.dll", "crypt32.dll", "uxtheme.dll", "comctl32.dll", "oleacc.dll"}) {
    EXPECT_EQ(std::find(facts.imports.begin(), facts.imports.end(), delay_loaded),
              facts.imports.end())
        << delay_loaded;
  }
}

// The visible top-level launcher window of `process`, or null.
HWND find_window(DWORD process) {
  // Walks the top-level windows and keeps the first visible one of that process with the
  // launcher's class. Returning FALSE stops the walk. The lambda captures nothing so it can serve
  // as the callback, and the search state travels through the LPARAM.
  struct Search {
    DWORD process;
    HWND found;
  } search{process, nullptr};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner == s->process && std::wstring(name) == L"KestrunLauncherWindow" &&
            IsWindowVisible(window)) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The child of `window` with the class `window_class` whose text is `text`, as a driver finds
// it; or null.
HWND find_control(HWND window, const std::wstring& window_class, const std::wstring& text) {
  // EnumChildWindows visits all descendants, not only direct children. The class compares without
  // regard to case, and the text must match exactly. Texts longer than 511 characters are cut
  // before the comparison.
  struct Search {
    std::wstring window_class;
    std::wstring text;
    HWND found;
  } search{window_class, text, nullptr};
  EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        auto* s = reinterpret_cast<Search*>(data);
        wchar_t name[64] = {};
        GetClassNameW(child, name, 64);
        wchar_t caption[512] = {};
        GetWindowTextW(child, caption, 512);
        if (_wcsicmp(name, s->window_class.c_str()) == 0 && s->text == caption) {
          s->found = child;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Polls every 50 ms and returns true as soon as the condition holds. The condition is checked at
// least once, even with a zero limit, and false comes only after the deadline has passed.
bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST_F(LauncherProcessTest, NormalModeShowsTheWindowUntilItIsClosed) {
  // No service: a proxy that refuses every connection makes the catalog load fail at once.
  const fs::path local = base / L"localappdata";
  fs::create_directories(local);
  // LOCALAPPDATA points into base, so anything the launcher keeps per user lands in the test
  // folder. Both spellings of each proxy variable are set, and an empty no-proxy list leaves no
  // host that bypasses the proxy.
  const std::vector<std::wstring> environment = {
      L"LOCALAPPDATA=" + local.wstring(), L"https_proxy=http://127.0.0.1:9",
      L"HTTPS_PROXY=http://127.0.0.1:9", L"no_proxy=", L"NO_PROXY="};
  HWND seen = nullptr;
  std::string title;
  std::string caption_after_load;
  RECT client{};
  const Result result = run({}, environment, [&](const PROCESS_INFORMATION& process) {
    // The assignment inside the condition keeps the window that was found.
    if (!wait_for([&] { return (seen = find_window(process.dwProcessId)) != nullptr; },
                  std::chrono::seconds(30))) {
      ADD_FAILURE() << "no launcher window appeared";
      // Ending the child lets run's wait return promptly. The status 98 then fails the check on
      // the exit status.
      TerminateProcess(process.hProcess, 98);
      return;
    }
    wchar_t text[128] = {};
    GetWindowTextW(seen, text, 128);
    title = to_utf8(text);
    // The client rectangle starts at 0,0, so right and bottom are its width and height.
    GetClientRect(seen, &client);
    EXPECT_NE(find_control(seen, L"Button", L"TROCAR CONTA"), nullptr);
    EXPECT_NE(find_control(seen, L"Static", L"SERVIDOR"), nullptr);
    // The failed catalog load leaves an idle window that offers to reload the list.
    EXPECT_TRUE(wait_for([&] { return find_control(seen, L"Button", L"RECARREGAR LISTA"); },
                         std::chrono::seconds(30)));
    // Asks the window to close the way a user would. The post returns at once, and run then waits
    // for the process to exit.
    PostMessageW(seen, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(title, "Kestrun Launcher 1.7.0");
  const int dpi = static_cast<int>(GetDpiForSystem());
  // The client area must be 540 by 650 units scaled to the system DPI.
  EXPECT_EQ(client.right, unified_launcher::scale_to_dpi(540, dpi));
  EXPECT_EQ(client.bottom, unified_launcher::scale_to_dpi(650, dpi));
  EXPECT_EQ(result.status, 0u);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // Normal mode writes nothing into its working folder.
  EXPECT_TRUE(listing(cwd).empty());
}

}  // namespace
