/*
 * Builds the demo packages once at start and answers the launcher's requests from them. The
 * constructor reads the bot's bytes and zips them into two versions per demo server. It picks the
 * current version of each server and registers every path with the local service: fixed responses
 * for the catalog, manifests, self-test document and account page, and handlers for package
 * downloads, login and session. Login adds random tokens to a set guarded by a mutex, and session
 * looks tokens up in that same set. Each package's archive sits in one shared buffer that all its
 * copies and download handlers point to.
 */
#include "tools/dev_service/dev_service.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"
#include "tools/dev_service/zip_writer.h"

namespace kestrun_tools {

namespace json = kestrun_unified::json;

namespace {

// 32 random bytes, so each token is 64 hexadecimal characters.
constexpr std::size_t TOKEN_BYTES = 32;
// A bot file larger than this is refused as if it were missing, before any byte is read.
constexpr std::size_t MAX_BOT_BYTES = 256 * 1024 * 1024;

constexpr std::string_view CATALOG_PATH = "/kestrun-servers.json";
constexpr std::string_view LOGIN_PATH = "/api/v1/kestrun/auth/login";
constexpr std::string_view SESSION_PATH = "/api/v1/kestrun/auth/session";
constexpr std::string_view SELF_TEST_PATH = "/kestrun-launcher.json";
constexpr std::string_view ACCOUNT_PATH = "/kestrun";

// Turns a served path into the absolute URL the launcher fetches by prepending
// kestrun_unified::API; the catalog and manifests carry these URLs.
std::string api(std::string_view path) {
  return kestrun_unified::API + std::string(path);
}

// The path a server's manifest is served at and named by in the catalog: "corvane" gives
// "/manifests/corvane.json".
std::string manifest_path(const std::string& id) {
  return "/manifests/" + id + ".json";
}

// Lower case, with the high half of each byte first: the byte 0xA5 becomes "a5", so the output is
// twice the input's length.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(DIGITS[bytes[i] >> 4]);
    text.push_back(DIGITS[bytes[i] & 0x0F]);
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("development service: SHA-256 failed");
  }
  return hex(digest, length);
}

// RAND_bytes returns 1 only when it filled the buffer; any other result throws instead of
// returning a token.
std::string random_token() {
  unsigned char bytes[TOKEN_BYTES];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("development service: no random bytes");
  }
  return hex(bytes, sizeof bytes);
}

// A missing path, a folder and a file over MAX_BOT_BYTES all give the same error, which points at
// building the bot.
std::string read_bot(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || !std::filesystem::is_regular_file(path) || size > MAX_BOT_BYTES) {
    throw std::runtime_error("development service: the demo bot " + path.string() +
                             " is missing; build the target kestrun-demo-bot first");
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets eofbit, which is expected; any other stop of the stream counts as a
  // read failure.
  if (!in.good() && !in.eof()) {
    throw std::runtime_error("development service: cannot read " + path.string());
  }
  return bytes;
}

std::string readme(const DemoServer& server, std::string_view version) {
  return "Bot de demonstração do Kestrun\r\n"
         "\r\n"
         "Servidor: " +
         server.name + " (" + server.id + ")\r\n" + "Versão do pacote: " + std::string(version) +
         "\r\n"
         "\r\n"
         "Este pacote vem do serviço de desenvolvimento. O bot lê o ambiente que o launcher\r\n"
         "lhe entrega, escreve last-run.txt na sua pasta de dados e termina.\r\n";
}

// The account named by a login body, or nothing when the body is not a JSON object with
// the two string members.
struct Credentials {
  std::string email;
  std::string password;
};

// An oversized body is refused before parsing. Parse errors, non-objects and missing or non-string
// members all give nothing, which login turns into 422.
std::optional<Credentials> read_credentials(const std::string& body) {
  if (body.size() > MAX_LOGIN_BODY) {
    return std::nullopt;
  }
  json::Value document;
  try {
    document = json::parse(body);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!document.is_object()) {
    return std::nullopt;
  }
  const json::Value* email = document.as_object().find("email");
  const json::Value* password = document.as_object().find("password");
  if (email == nullptr || password == nullptr || !email->is_string() || !password->is_string()) {
    return std::nullopt;
  }
  return Credentials{email->as_string(), password->as_string()};
}

// Every error answer has the body {"detail": "..."} with the given status.
Response error_response(int status, std::string_view detail) {
  return json_response(json::write_compact(json::Object{{"detail", json::Value(detail)}}), status);
}

}  // namespace

// Built once on first call; the reference stays valid for the program's life, and its order is the
// catalog's order.
const std::vector<DemoServer>& demo_servers() {
  static const std::vector<DemoServer> servers = {
      {"corvane", "Corvane",
       "Servidor de demonstração Corvane. O bot deste pacote vem do serviço de "
       "desenvolvimento e apenas registra a execução na sua pasta de dados."},
      {"duskmoor", "Duskmoor",
       "Servidor de demonstração Duskmoor. O bot deste pacote vem do serviço de "
       "desenvolvimento e apenas registra a execução na sua pasta de dados."},
  };
  return servers;
}

// Adds the folder entry first, then the bot with Unix mode 0755, then the README. The hash is
// taken over the finished archive, so it matches the bytes package() serves. Server corvane at
// 1.0.0 gets the path "/packages/corvane-1.0.0.zip".
DemoPackage build_demo_package(const DemoServer& server, std::string_view version,
                               std::string_view bot_bytes) {
  ZipWriter writer;
  writer.add_folder("bot/");
  writer.add_file(std::string(BOT_EXECUTABLE), bot_bytes, 0755);
  writer.add_file("bot/README.txt", readme(server, version));
  // A shared_ptr, so every copy of the package in packages_, current_ and the route handlers
  // shares one archive.
  auto bytes = std::make_shared<const std::string>(writer.finish());
  DemoPackage package;
  package.product = server.id;
  package.version = std::string(version);
  package.path = "/packages/" + server.id + "-" + package.version + ".zip";
  package.sha256 = sha256_hex(*bytes);
  package.bytes = std::move(bytes);
  return package;
}

DevService::DevService(const DevServiceOptions& options)
    : options_(options),
      service_(ServiceOptions{.certificate_host = std::string(kestrun_unified::SERVICE_HOST),
                              .trusted_issuer = true,
                              .port = options.port,
                              .identity_folder = options.state_folder}) {
  const std::string bot = read_bot(options_.bot_binary);
  for (const DemoServer& server : demo_servers()) {
    packages_.push_back(build_demo_package(server, FIRST_VERSION, bot));
    packages_.push_back(build_demo_package(server, NEW_VERSION, bot));
    // After the two pushes the newer package is last and the first version sits before it. For
    // duskmoor packages_ has size 4: index 3 (1.1.0) with new_version, else index 2 (1.0.0).
    current_.push_back(packages_[packages_.size() - (options_.new_version ? 1 : 2)]);
  }

  // The catalog and each manifest are serialized here once, so their content stays fixed while the
  // service runs.
  service_.answer("GET", std::string(CATALOG_PATH), json_response(json::write_compact(catalog())));
  for (const DemoPackage& current : current_) {
    service_.answer("GET", manifest_path(current.product),
                    json_response(json::write_compact(manifest(current))));
  }
  for (const DemoPackage& each : packages_) {
    // Each handler holds its own copy of the package; every version gets a route, so old versions
    // remain downloadable.
    service_.route("GET", each.path, [this, each](const Request&) { return package(each); });
  }
  service_.route("POST", std::string(LOGIN_PATH),
                 [this](const Request& request) { return login(request); });
  service_.route("GET", std::string(SESSION_PATH),
                 [this](const Request& request) { return session(request); });
  service_.answer(
      "GET", std::string(SELF_TEST_PATH),
      json_response(json::write_compact(json::Object{{"version", json::Value(SERVICE_VERSION)}})));
  Response page;
  page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  page.body =
      "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>Conta Kestrun</title>"
      "<p>Conta de demonstração do serviço de desenvolvimento: " +
      std::string(DEMO_EMAIL) + "</p></html>\n";
  service_.answer("GET", std::string(ACCOUNT_PATH), page);
  // Built after the service, since it tunnels to service_.port(), the actual port even when the
  // options ask for 0.
  if (options_.proxy) {
    proxy_ = std::make_unique<RecordingProxy>(service_.port());
  }
}

json::Object DevService::catalog() const {
  json::Array rows;
  for (const DemoServer& server : demo_servers()) {
    rows.emplace_back(json::Object{
        {"id", json::Value(server.id)},
        {"name", json::Value(server.name)},
        {"description", json::Value(server.description)},
        {"page_url", json::Value(api(ACCOUNT_PATH))},
        {"manifest_url", json::Value(api(manifest_path(server.id)))},
        {"executable", json::Value(BOT_EXECUTABLE)},
        {"enabled", json::Value(true)},
    });
  }
  return json::Object{{"schema", json::Value(1)}, {"products", json::Value(std::move(rows))}};
}

// size and sha256 both describe the exact bytes that the download URL serves.
json::Object DevService::manifest(const DemoPackage& package) const {
  return json::Object{
      {"version", json::Value(package.version)},
      {"sha256", json::Value(package.sha256)},
      {"size", json::Value(static_cast<std::int64_t>(package.bytes->size()))},
      {"download", json::Value(api(package.path))},
      {"notes", json::Value("Pacote de demonstração do serviço de desenvolvimento.")},
  };
}

Response DevService::login(const Request& request) {
  const std::optional<Credentials> credentials = read_credentials(request.body);
  if (!credentials) {
    return error_response(422, "malformed login request");
  }
  namespace text = kestrun_unified::text;
  if (text::case_fold(text::trim(credentials->email)) != text::case_fold(DEMO_EMAIL) ||
      credentials->password != DEMO_PASSWORD) {
    return error_response(401, "wrong e-mail or password");
  }
  const std::string token = random_token();
  {
    // Locked because session reads the same set; tokens are never removed, so each stays valid
    // until the service ends.
    std::lock_guard lock(mutex_);
    tokens_.insert(token);
  }
  return json_response(json::write_compact(json::Object{{"access_token", json::Value(token)}}));
}

Response DevService::session(const Request& request) const {
  constexpr std::string_view BEARER = "Bearer ";
  const std::optional<std::string> authorization = request.header("Authorization");
  // The header must start with exactly "Bearer " (this case, one space), and the untrimmed rest is
  // the token: "Bearer ab12" looks up "ab12".
  if (authorization && authorization->compare(0, BEARER.size(), BEARER) == 0) {
    const std::string token = authorization->substr(BEARER.size());
    std::lock_guard lock(mutex_);
    if (tokens_.count(token) > 0) {
      return json_response(json::write_compact(json::Object{{"email", json::Value(DEMO_EMAIL)}}));
    }
  }
  // A missing header, another scheme and an unknown token all get the same 401.
  return error_response(401, "no valid session");
}

Response DevService::package(const DemoPackage& package) const {
  Response response;
  const std::shared_ptr<const std::string> bytes = package.bytes;
  // Both paths announce the archive's full size.
  response.headers = {{"Content-Type", "application/zip"},
                      {"Content-Length", std::to_string(bytes->size())}};
  if (!options_.slow) {
    response.body = *bytes;
    return response;
  }
  // Ceiling division with a floor of 1, so there are at most SLOW_PARTS writes: 250 bytes give
  // parts of 3, which makes 84 writes.
  const std::size_t part = std::max<std::size_t>(1, (bytes->size() + SLOW_PARTS - 1) / SLOW_PARTS);
  // The writer holds its own shared_ptr, keeping the archive alive while it runs; it pauses before
  // every part and stops at the first pause or write that returns false.
  response.body_writer = [bytes, part](Sink& sink) {
    for (std::size_t offset = 0; offset < bytes->size(); offset += part) {
      if (!sink.pause(SLOW_PAUSE) || !sink.write(std::string_view(*bytes).substr(offset, part))) {
        return;
      }
    }
  };
  return response;
}

}  // namespace kestrun_tools
