// A product served by a local HTTPS service: its manifest and its package archive, built in
// the test from a list of files, and an installation context pointed at a temporary
// USER_ROOT. The service client reaches the kit as tests/support/kit_access.h describes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrun_unified/install/store.h"
#include "kestrun_unified/platform/sha256.h"
#include "kestrun_unified/service/validation.h"
#include "tests/kestrun_unified/install/zip_fixture.h"
#include "tests/kestrun_unified/service/service_fixture.h"

namespace kestrun_unified::install::testing {

using kestrun_kit::body_response;

struct PackageFile {
  std::string path;  // "/"-separated
  std::string content;
};

// A ZIP archive (UTF-8 names, Unix modes) holding a folder entry for every folder, in order
// of first appearance, before the files below it; files are deflated unless `stored`.
inline std::string package_bytes(const std::vector<PackageFile>& files, bool stored_only = false) {
  FixtureArchive archive;
  std::set<std::string> folders;
  for (const PackageFile& file : files) {
    for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
         slash = file.path.find('/', slash + 1)) {
      const std::string folder_name = file.path.substr(0, slash + 1);
      if (folders.insert(folder_name).second) {
        FixtureEntry entry = folder(folder_name, UNIX_FOLDER);
        entry.flags = 0x0800;
        archive.entries.push_back(std::move(entry));
      }
    }
    FixtureEntry entry = stored_only ? stored(file.path, file.content, UNIX_REGULAR)
                                     : deflated(file.path, file.content, UNIX_REGULAR);
    entry.flags = 0x0800;
    archive.entries.push_back(std::move(entry));
  }
  return archive.bytes();
}

struct Report {
  std::int64_t percent;
  std::string message;
  friend bool operator==(const Report&, const Report&) = default;
};

inline std::vector<PackageFile> default_files() {
  return {{"bin/bot.exe", "o bot"},
          {"bin/cliente.exe", "o cliente"},
          {"data/config.txt", "opção=1\n"},
          {"sub/.kestrun-install.json", "{\"não\": \"é o marcador\"}"},
          {"LEIA-ME.txt", ""}};
}

class PackageFixture : public service::testing::ServiceFixture {
 protected:
  PackageFixture() : context_{client_, local_.path() / "Ferrowick" / "KestrunSuite"} {}

  static Product product_named(const std::string& id,
                               std::optional<std::string> client = std::nullopt) {
    return service::make_product(
        json::Value(id), json::Value("Servidor " + id), json::Value("Um servidor"),
        json::Value(url("/" + id)), json::Value(url("/manifestos/" + id + ".json")),
        json::Value("bin/bot.exe"), client ? json::Value(*client) : json::Value());
  }

  // Serves `archive` as the product's package under `version`; returns its manifest.
  Manifest serve_archive(const Product& product, const std::string& version,
                         const std::string& archive) {
    const std::string path = "/pacotes/" + product.id() + "-" + version + ".zip";
    const std::string digest = platform::sha256_hex(archive);
    service_.answer("GET", path, body_response(archive));
    service_.answer(
        "GET", "/manifestos/" + product.id() + ".json",
        kestrun_kit::json_response("{\"version\": \"" + version + "\", \"sha256\": \"" + digest +
                                   "\", \"size\": " + std::to_string(archive.size()) +
                                   ", \"download\": \"" + url(path) + "\"}"));
    return Manifest(version, url(path), digest, static_cast<std::int64_t>(archive.size()));
  }

  Manifest serve(const Product& product, const std::string& version,
                 const std::vector<PackageFile>& files = default_files()) {
    return serve_archive(product, version, package_bytes(files));
  }

  ProgressCallback recorder() {
    return [this](std::span<const unified_launcher::ProgressValue> values) {
      reports_.push_back({std::get<std::int64_t>(values[0]), std::get<std::string>(values[1])});
    };
  }

  // How many requests for archives the service has seen.
  std::size_t archive_requests() const {
    std::size_t count = 0;
    for (const auto& request : service_.requests()) {
      count += request.path.starts_with("/pacotes/") ? 1 : 0;
    }
    return count;
  }

  const std::filesystem::path& user_root() const { return context_.user_root; }

  // The names in a folder, sorted.
  static std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  TempFolder local_;
  InstallContext context_;
  std::vector<Report> reports_;
};

}  // namespace kestrun_unified::install::testing
