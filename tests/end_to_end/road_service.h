// The service of the end-to-end test: the local HTTPS service kit on 127.0.0.1 playing the
// service origin. It publishes a catalog of two servers, their update manifests and their
// packages (real ZIP files made by the zip program, each holding the launch tests' stand-in
// bot as the server's bot), and signs one account in with fresh random session tokens.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun_unified/common/json.h"
#include "tools/local_service/local_service.h"

extern "C" {
extern char** environ;
}

namespace end_to_end {

namespace fs = std::filesystem;
namespace json = kestrun_unified::json;
using kestrun_tools::LocalService;
using kestrun_tools::Request;
using kestrun_tools::Response;

// The one account the service knows. The user may type the address in any letter case.
inline constexpr std::string_view ACCOUNT_EMAIL = "ana.souza@kestrun.example";
inline constexpr std::string_view ACCOUNT_PASSWORD = "senha forte-ção-42";

inline constexpr std::string_view PACKAGE_VERSION = "1.0.0";
// Where each package holds the bot, as the catalog names it, and a text file beside it.
inline constexpr std::string_view BOT_EXECUTABLE = "bot/kestrun-probe.exe";
inline constexpr std::string_view README = "bot/LEIA-ME.txt";

inline constexpr std::string_view CATALOG_PATH = "/kestrun-servers.json";
inline constexpr std::string_view LOGIN_PATH = "/api/v1/kestrun/auth/login";
inline constexpr std::string_view SESSION_PATH = "/api/v1/kestrun/auth/session";

struct Server {
  std::string id;
  std::string name;
  std::string description;
};

// Corvane and Duskmoor, in catalog order.
inline const std::vector<Server>& servers() {
  static const std::vector<Server> list = {
      {"corvane", "Corvane", "Servidor Corvane do teste de ponta a ponta."},
      {"duskmoor", "Duskmoor", "Servidor Duskmoor do teste de ponta a ponta."},
  };
  return list;
}

inline std::string manifest_path(std::string_view id) {
  return "/manifests/" + std::string(id) + ".json";
}

inline std::string package_path(std::string_view id) {
  return "/packages/" + std::string(id) + "-" + std::string(PACKAGE_VERSION) + ".zip";
}

inline std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return text;
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return hex(digest, length);
}

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Runs `arguments` (the program first) in `folder`, without a shell, and waits for it;
// throws unless it exits with status 0.
inline void run_in(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + arguments.front());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(arguments.front() + " failed");
  }
}

// One published package: its bytes as served and their digest.
struct Package {
  std::string bytes;
  std::string sha256;
};

// Packs `bot` as BOT_EXECUTABLE and a short text as README into a ZIP archive with the zip
// program (deflated entries, a folder entry, no extra attributes), working in `work`.
inline Package make_package(const Server& server, const fs::path& bot, const fs::path& work) {
  const fs::path tree = work / server.id;
  fs::create_directories(tree / "bot");
  fs::copy_file(bot, tree / BOT_EXECUTABLE, fs::copy_options::overwrite_existing);
  fs::permissions(tree / BOT_EXECUTABLE, fs::perms::owner_all, fs::perm_options::add);
  write_bytes(tree / README, "Bot do servidor " + server.name + ", versão " +
                                 std::string(PACKAGE_VERSION) + ".\r\n");
  const fs::path archive = work / (server.id + ".zip");
  run_in(tree, {KESTRUN_ZIP_PROGRAM, "-q", "-X", "-r", archive.string(), "bot"});
  Package package;
  package.bytes = read_bytes(archive);
  package.sha256 = sha256_hex(package.bytes);
  return package;
}

class RoadService {
 public:
  // Builds both packages from `bot` in `work`, then serves.
  RoadService(const fs::path& bot, const fs::path& work) {
    for (const Server& server : servers()) {
      packages_.emplace(server.id, make_package(server, bot, work));
    }
    service_.answer("GET", std::string(CATALOG_PATH),
                    kestrun_tools::json_response(json::write_compact(catalog())));
    for (const Server& server : servers()) {
      const Package& published = packages_.at(server.id);
      service_.answer("GET", manifest_path(server.id),
                      kestrun_tools::json_response(json::write_compact(json::Object{
                          {"version", json::Value(PACKAGE_VERSION)},
                          {"sha256", json::Value(published.sha256)},
                          {"size", json::Value(static_cast<std::int64_t>(published.bytes.size()))},
                          {"download", json::Value(LocalService::url(package_path(server.id)))},
                      })));
      Response archive;
      archive.headers = {{"Content-Type", "application/zip"}};
      archive.body = published.bytes;
      service_.answer("GET", package_path(server.id), archive);
    }
    service_.route("POST", std::string(LOGIN_PATH),
                   [this](const Request& request) { return login(request); });
    service_.route("GET", std::string(SESSION_PATH),
                   [this](const Request& request) { return session(request); });
  }

  LocalService& service() { return service_; }
  const Package& package(const std::string& id) const { return packages_.at(id); }

  // The tokens the login handed out, oldest first.
  std::vector<std::string> issued_tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  static json::Object catalog() {
    json::Array rows;
    for (const Server& server : servers()) {
      rows.emplace_back(json::Object{
          {"id", json::Value(server.id)},
          {"name", json::Value(server.name)},
          {"description", json::Value(server.description)},
          {"page_url", json::Value(LocalService::url("/kestrun"))},
          {"manifest_url", json::Value(LocalService::url(manifest_path(server.id)))},
          {"executable", json::Value(BOT_EXECUTABLE)},
          {"enabled", json::Value(true)},
      });
    }
    return json::Object{{"schema", json::Value(1)}, {"products", json::Value(std::move(rows))}};
  }

  static Response refusal(int status) {
    return kestrun_tools::json_response(
        json::write_compact(json::Object{{"detail", json::Value("refused")}}), status);
  }

  static std::string ascii_lower(std::string text) {
    for (char& c : text) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
  }

  Response login(const Request& request) {
    json::Value body;
    try {
      body = json::parse(request.body);
    } catch (const json::ParseError&) {
      return refusal(422);
    }
    const json::Value* email = body.is_object() ? body.as_object().find("email") : nullptr;
    const json::Value* password = body.is_object() ? body.as_object().find("password") : nullptr;
    if (email == nullptr || password == nullptr || !email->is_string() || !password->is_string()) {
      return refusal(422);
    }
    if (ascii_lower(email->as_string()) != ACCOUNT_EMAIL ||
        password->as_string() != ACCOUNT_PASSWORD) {
      return refusal(401);
    }
    unsigned char random[32];
    if (RAND_bytes(random, sizeof random) != 1) {
      return refusal(500);
    }
    const std::string token = "kst_" + hex(random, sizeof random);
    {
      std::lock_guard lock(mutex_);
      tokens_.push_back(token);
    }
    return kestrun_tools::json_response(
        json::write_compact(json::Object{{"access_token", json::Value(token)}}));
  }

  Response session(const Request& request) const {
    const std::optional<std::string> authorization = request.header("Authorization");
    std::lock_guard lock(mutex_);
    for (const std::string& token : tokens_) {
      if (authorization == "Bearer " + token) {
        return kestrun_tools::json_response(
            json::write_compact(json::Object{{"email", json::Value(ACCOUNT_EMAIL)}}));
      }
    }
    return refusal(401);
  }

  std::map<std::string, Package> packages_;
  mutable std::mutex mutex_;
  std::vector<std::string> tokens_;
  // Last: destroyed first, so no handler runs on the members above once they go.
  LocalService service_;
};

}  // namespace end_to_end
