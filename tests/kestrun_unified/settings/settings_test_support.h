// Shared pieces of the settings tests: a fresh folder per case, whole-file reads and writes,
// a Data Protection stand-in for systems without Windows, and a file system that fails one
// chosen step.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "kestrun_unified/platform/dpapi.h"
#include "kestrun_unified/platform/files.h"
#include "kestrun_unified/platform/os.h"
#include "kestrun_unified/settings/token_protection.h"
#include "tests/support/file_kinds.h"
#include "tests/support/temp_folder.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::settings::testing {

namespace fs = std::filesystem;

// A new empty folder for one test case, removed afterwards.
using TempFolder = kestrun_testing::TempFolder;

// `text` with every "\n" in the platform's line end: the written form of the JSON files.
inline std::string native_lines(std::string_view text) {
  std::string lines;
  for (const char c : text) {
    if (c == '\n') {
      lines += platform::NATIVE_NEWLINE;
    } else {
      lines += c;
    }
  }
  return lines;
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    ADD_FAILURE() << "cannot write " << path;
  }
}

// The names in `folder`, not followed into subfolders.
inline std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Skips the calling test, with the reason printed, where the system makes no symbolic links.
#define SKIP_WITHOUT_LINKS()                                       \
  do {                                                             \
    if (const auto why = ::kestrun_testing::links_unavailable()) { \
      GTEST_SKIP() << *why;                                        \
    }                                                              \
  } while (false)

// Data Protection for systems without Windows: seals by prefixing a marker and flipping
// every byte, opens only its own output sealed with the same entropy, and counts the calls
// that reach it.
class FakeProtection final : public platform::DataProtection {
 public:
  static constexpr std::string_view MARKER = "KP1:";

  std::string protect(std::string_view data, std::string_view entropy,
                      std::string_view description) const override {
    ++protect_calls;
    last_entropy = std::string(entropy);
    last_description = std::string(description);
    return std::string(MARKER) + flip(data);
  }

  std::string unprotect(std::string_view data, std::string_view entropy) const override {
    ++unprotect_calls;
    last_entropy = std::string(entropy);
    last_opened = std::string(data);
    if (!data.starts_with(MARKER) || entropy != sealing_entropy) {
      throw unified_launcher::LauncherError(std::string(platform::PROTECTION_REFUSED));
    }
    return flip(data.substr(MARKER.size()));
  }

  // What protect would return for `data`, without counting a call.
  static std::string sealed_bytes(std::string_view data) {
    return std::string(MARKER) + flip(data);
  }

  static std::string flip(std::string_view data) {
    std::string out(data);
    for (char& c : out) {
      c = static_cast<char>(c ^ 0x5A);
    }
    return out;
  }

  std::string sealing_entropy = std::string(TOKEN_ENTROPY);  // what unprotect accepts
  mutable int protect_calls = 0;
  mutable int unprotect_calls = 0;
  mutable std::string last_entropy;
  mutable std::string last_description;
  mutable std::string last_opened;
};

// The real file system with one step failing as a failing disk would: a write that stops
// half-way, a sync, a close or a replacement that reports an I/O error.
enum class FailingStep { write, sync, close, replace };

class FailingFileOps final : public platform::FileOps {
 public:
  explicit FailingFileOps(FailingStep step) : step_(step) {}

  void write(platform::File& file, std::string_view bytes) const override {
    if (step_ == FailingStep::write) {
      file.write_all(bytes.substr(0, bytes.size() / 2));
      fail();
    }
    FileOps::write(file, bytes);
  }
  void sync(platform::File& file) const override {
    if (step_ == FailingStep::sync) {
      fail();
    }
    FileOps::sync(file);
  }
  void close(platform::File& file) const override {
    if (step_ == FailingStep::close) {
      fail();
    }
    FileOps::close(file);
  }
  void replace(const fs::path& from, const fs::path& to) const override {
    if (step_ == FailingStep::replace) {
      fail();
    }
    FileOps::replace(from, to);
  }

 private:
  [[noreturn]] static void fail() {
    throw std::system_error(std::make_error_code(std::errc::io_error), "simulated disk failure");
  }
  FailingStep step_;
};

inline const char* name_of(FailingStep step) {
  switch (step) {
    case FailingStep::write:
      return "write";
    case FailingStep::sync:
      return "sync";
    case FailingStep::close:
      return "close";
    case FailingStep::replace:
      return "replace";
  }
  return "?";
}

// Runs `action` and returns the text of the LauncherError it throws ("" and a failure when it
// throws nothing or something else).
template <typename Action>
std::string launcher_error_of(Action&& action) {
  try {
    action();
  } catch (const unified_launcher::LauncherError& error) {
    return error.what();
  } catch (const std::exception& error) {
    ADD_FAILURE() << "unexpected error: " << error.what();
    return std::string();
  }
  ADD_FAILURE() << "no error";
  return std::string();
}

}  // namespace kestrun_unified::settings::testing
