// The validators: each one tests in its fixed order and throws at the first failed test.
#include "kestrun_unified/service/validation.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/common/text.h"

namespace kestrun_unified::service {

namespace {

constexpr std::size_t URL_LIMIT = 2048;
constexpr std::size_t RELATIVE_LIMIT = 240;
constexpr std::size_t TOKEN_LIMIT = 8192;
constexpr std::size_t EMAIL_LIMIT = 254;
constexpr std::size_t EXTRA_STRING_LIMIT = 4096;
constexpr std::size_t EXTRA_CONTAINER_LIMIT = 32;
constexpr std::size_t EXTRA_KEY_LIMIT = 64;
constexpr int EXTRA_DEPTH_LIMIT = 3;
constexpr std::uint32_t HTTPS_PORT = 443;
constexpr std::uint32_t MAX_PORT = 65535;

constexpr const char* TEXT_SUFFIX = " inválido no catálogo.";
constexpr const char* URL_INVALID = "Endereço de atualização inválido.";
constexpr const char* PATH_INVALID = "O pacote contém um caminho inválido.";
constexpr const char* PATH_NOT_WINDOWS = "O pacote contém um caminho incompatível com Windows.";
constexpr const char* EXECUTABLE_INVALID = "Executável inválido no catálogo.";
constexpr const char* EXTENSION_REFUSED = "Extensão de catálogo ou manifesto não suportada.";
constexpr const char* TOKEN_INVALID = "Sessão inválida. Entre novamente.";
constexpr const char* EMAIL_INVALID = "Informe um e-mail válido.";

std::string https_message() {
  return "O endereço deve usar HTTPS no domínio " + std::string(SERVICE_HOST) + ".";
}

// The control characters that every rule refuses are ASCII, and in UTF-8 no byte of a
// multi-byte sequence is below 0x80, so these tests may look at bytes. Every test that
// looks for characters also refuses bytes that are not UTF-8: such a value can only come
// from a caller that skipped decoding, and it must not slip through as some other text.

// U+0000 to U+001F and U+007F.
bool has_control(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return !text::is_valid_utf8(value);
}

// U+0000 to U+0020 and U+007F.
bool has_control_or_space(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) {
      return true;
    }
  }
  return !text::is_valid_utf8(value);
}

// U+0000 to U+001F other than tab and line feed; U+007F is allowed.
bool has_extra_control(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && byte != '\t' && byte != '\n') {
      return true;
    }
  }
  return !text::is_valid_utf8(value);
}

bool ends_with(std::string_view value, std::string_view suffix) {
  return value.size() >= suffix.size() && value.substr(value.size() - suffix.size()) == suffix;
}

bool is_ascii_lower(char c) {
  return c >= 'a' && c <= 'z';
}
bool is_ascii_upper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alpha(char c) {
  return is_ascii_lower(c) || is_ascii_upper(c);
}
bool is_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Lower-cases ASCII letters only: every other byte, and so every non-ASCII character,
// stays as it is.
std::string ascii_lower(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (is_ascii_upper(c)) {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// An empty port counts as none; otherwise it must be ASCII digits within the TCP range
// and read as 443, leading zeros allowed ("0443" is 443).
bool port_is_https(std::string_view port) {
  if (port.empty()) {
    return true;
  }
  std::uint32_t number = 0;
  for (const char c : port) {
    if (!is_ascii_digit(c)) {
      return false;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > MAX_PORT) {
      return false;
    }
  }
  return number == HTTPS_PORT;
}

bool is_on_service_origin(std::string_view value, std::optional<std::string_view> suffix) {
  const std::optional<UrlParts> parts = split_url(value);
  if (!parts) {
    return false;
  }
  if (parts->scheme != "https") {
    return false;
  }
  if (!parts->has_authority || parts->host != ascii_lower(SERVICE_HOST)) {
    return false;
  }
  if (!port_is_https(parts->port)) {
    return false;
  }
  // No user name and no password: no "@" in the authority at all.
  if (parts->authority.find('@') != std::string_view::npos) {
    return false;
  }
  if (!parts->fragment.empty()) {
    return false;
  }
  if (!parts->path.starts_with('/')) {
    return false;
  }
  if (value.find('\\') != std::string_view::npos) {
    return false;
  }
  if (suffix && !ends_with(text::to_lower(parts->path), *suffix)) {
    return false;
  }
  return true;
}

// The most code points of a device name ("conout$").
constexpr std::size_t LONGEST_RESERVED = 7;

// Windows looks for a device name in the stem (the part up to its first "."), after
// dropping the spaces at the end of the stem. `part` is valid UTF-8.
bool has_reserved_stem(std::string_view part) {
  std::string_view stem = part.substr(0, part.find('.'));
  while (stem.ends_with(' ')) {
    stem.remove_suffix(1);
  }
  // Full case folding maps every code point to one or more, so a stem of more code points
  // than any device name never folds to one: most stems are that long, and are not folded. A
  // code point takes at most 4 bytes, so a longer stem need not even be counted.
  if (stem.size() > 4 * LONGEST_RESERVED || text::length(stem) > LONGEST_RESERVED) {
    return false;
  }
  return WINDOWS_RESERVED().contains(text::case_fold(stem));
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view value) {
  UrlParts parts;

  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_ascii_alpha(value[0])) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = value[i];
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  parts.scheme = ascii_lower(value.substr(0, colon));
  std::string_view rest = value.substr(colon + 1);

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, end);
    parts.has_authority = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }

  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  parts.path = rest.substr(0, question);
  if (question != std::string_view::npos) {
    parts.query = rest.substr(question + 1);
  }

  // Host and port, after any user information (which the origin test refuses anyway).
  std::string_view host_port = parts.authority;
  const std::size_t at = host_port.rfind('@');
  if (at != std::string_view::npos) {
    host_port = host_port.substr(at + 1);
  }
  if (host_port.starts_with('[')) {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    parts.host = ascii_lower(host_port.substr(0, close + 1));
    std::string_view after = host_port.substr(close + 1);
    if (after.empty()) {
      return parts;
    }
    if (after[0] != ':') {
      return std::nullopt;
    }
    parts.port = after.substr(1);
    if (parts.port.find_first_of("[]") != std::string_view::npos) {
      return std::nullopt;
    }
    return parts;
  }
  if (host_port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t port_colon = host_port.find(':');
  parts.host = ascii_lower(host_port.substr(0, port_colon));
  if (port_colon != std::string_view::npos) {
    parts.port = host_port.substr(port_colon + 1);
  }
  return parts;
}

bool matches_id_pattern(std::string_view value) {
  if (value.empty() || value.size() > 40 || !is_ascii_lower(value[0])) {
    return false;
  }
  for (const char c : value.substr(1)) {
    if (!is_ascii_lower(c) && !is_ascii_digit(c) && c != '-') {
      return false;
    }
  }
  return true;
}

bool matches_version_pattern(std::string_view value) {
  if (value.empty() || value.size() > 64 ||
      !(is_ascii_alpha(value[0]) || is_ascii_digit(value[0]))) {
    return false;
  }
  for (const char c : value.substr(1)) {
    if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

bool matches_hash_pattern(std::string_view value) {
  if (value.size() != 64) {
    return false;
  }
  for (const char c : value) {
    if (!is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

const std::unordered_set<std::string>& WINDOWS_RESERVED() {
  static const std::unordered_set<std::string> names = {
      "con", "prn", "aux", "nul", "com1", "com2", "com3", "com4", "com5", "com6", "com7", "com8",
      "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9",
      // Windows opens these devices too: the console streams and the ports numbered with
      // superscript digits.
      "conin$", "conout$", "com¹", "com²", "com³", "lpt¹", "lpt²", "lpt³"};
  return names;
}

const std::unordered_set<std::string>& FORBIDDEN_EXTRA_KEYS() {
  static const std::unordered_set<std::string> keys = {
      "env",      "args",      "shell",       "script",       "command",
      "commands", "arguments", "environment", "post_install", "launch_command"};
  return keys;
}

std::string _text(const json::Value& value, std::size_t limit, std::string_view label) {
  const std::string message = std::string(label) + TEXT_SUFFIX;
  if (!value.is_string()) {
    throw LauncherError(message);
  }
  const std::string& string = value.as_string();
  const std::string_view trimmed = text::trim(string);
  if (trimmed.empty()) {
    throw LauncherError(message);
  }
  if (text::length(string) > limit) {
    throw LauncherError(message);
  }
  if (has_control(string)) {
    throw LauncherError(message);
  }
  return std::string(trimmed);
}

std::string _url(const json::Value& value, std::optional<std::string_view> suffix) {
  if (!value.is_string()) {
    throw LauncherError(URL_INVALID);
  }
  const std::string& string = value.as_string();
  if (text::length(string) > URL_LIMIT) {
    throw LauncherError(URL_INVALID);
  }
  if (string.empty()) {
    throw LauncherError(URL_INVALID);
  }
  if (has_control_or_space(string)) {
    throw LauncherError(URL_INVALID);
  }
  if (!is_on_service_origin(string, suffix)) {
    throw LauncherError(https_message());
  }
  return string;
}

std::string _relative(const json::Value& value, bool executable, bool directory) {
  if (!value.is_string()) {
    throw LauncherError(PATH_INVALID);
  }
  std::string_view path = value.as_string();
  if (path.empty()) {
    throw LauncherError(PATH_INVALID);
  }
  if (text::length(path) > RELATIVE_LIMIT) {
    throw LauncherError(PATH_INVALID);
  }
  if (path.find('\\') != std::string_view::npos) {
    throw LauncherError(PATH_INVALID);
  }
  if (path.find(':') != std::string_view::npos) {
    throw LauncherError(PATH_INVALID);
  }
  if (path.starts_with('/')) {
    throw LauncherError(PATH_INVALID);
  }
  if (has_control(path)) {
    throw LauncherError(PATH_INVALID);
  }

  if (directory && path.ends_with('/')) {
    path.remove_suffix(1);
  }

  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash - start);
    if (part.empty()) {
      throw LauncherError(PATH_NOT_WINDOWS);
    }
    if (part == "." || part == "..") {
      throw LauncherError(PATH_NOT_WINDOWS);
    }
    if (part.ends_with('.') || part.ends_with(' ')) {
      throw LauncherError(PATH_NOT_WINDOWS);
    }
    if (part.find_first_of("<>\"|?*") != std::string_view::npos) {
      throw LauncherError(PATH_NOT_WINDOWS);
    }
    if (has_reserved_stem(part)) {
      throw LauncherError(PATH_NOT_WINDOWS);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }

  if (executable && !ends_with(text::to_lower(path), ".exe")) {
    throw LauncherError(EXECUTABLE_INVALID);
  }
  return std::string(path);
}

bool _safe_extra(const json::Value& value, int depth) {
  if (depth > EXTRA_DEPTH_LIMIT) {
    return false;
  }
  switch (value.type()) {
    case json::Type::null:
    case json::Type::boolean:
      return true;
    case json::Type::integer:
      // Always finite. An integer too large for 64 bits is read as a real, and one too
      // large for a double as an infinity (or refused by the reader).
      return true;
    case json::Type::real:
      return std::isfinite(value.as_real());
    case json::Type::string: {
      const std::string& string = value.as_string();
      if (text::length(string) > EXTRA_STRING_LIMIT || has_extra_control(string)) {
        return false;
      }
      if (string.starts_with("http:") || string.starts_with("https:")) {
        try {
          _url(value);
        } catch (const LauncherError&) {
          return false;
        }
      }
      return true;
    }
    case json::Type::array: {
      const json::Array& array = value.as_array();
      if (array.size() > EXTRA_CONTAINER_LIMIT) {
        return false;
      }
      for (const json::Value& element : array) {
        if (!_safe_extra(element, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case json::Type::object: {
      const json::Object& object = value.as_object();
      if (object.size() > EXTRA_CONTAINER_LIMIT) {
        return false;
      }
      for (const auto& [key, member] : object) {
        if (text::length(key) > EXTRA_KEY_LIMIT || !text::is_valid_utf8(key) ||
            FORBIDDEN_EXTRA_KEYS().contains(text::case_fold(key)) ||
            !_safe_extra(member, depth + 1)) {
          return false;
        }
      }
      return true;
    }
  }
  return false;
}

void _check_extras(const json::Object& value, const std::unordered_set<std::string>& known) {
  for (const auto& [key, member] : value) {
    if (known.contains(key)) {
      continue;
    }
    if (!text::is_valid_utf8(key) || FORBIDDEN_EXTRA_KEYS().contains(text::case_fold(key)) ||
        !_safe_extra(member, 0)) {
      throw LauncherError(EXTENSION_REFUSED);
    }
  }
}

std::string _token(const json::Value& value) {
  if (!value.is_string()) {
    throw LauncherError(TOKEN_INVALID);
  }
  const std::string& string = value.as_string();
  const std::size_t length = text::length(string);
  if (length < 1 || length > TOKEN_LIMIT) {
    throw LauncherError(TOKEN_INVALID);
  }
  if (has_control_or_space(string)) {
    throw LauncherError(TOKEN_INVALID);
  }
  return string;
}

std::string _email(const json::Value& value) {
  if (!value.is_string()) {
    throw LauncherError(EMAIL_INVALID);
  }
  const std::string& string = value.as_string();
  const std::string_view trimmed = text::trim(string);
  if (trimmed.empty()) {
    throw LauncherError(EMAIL_INVALID);
  }
  if (text::length(string) > EMAIL_LIMIT) {
    throw LauncherError(EMAIL_INVALID);
  }
  if (string.find('@') == std::string::npos) {
    throw LauncherError(EMAIL_INVALID);
  }
  if (has_control_or_space(trimmed) || !text::is_valid_utf8(string)) {
    throw LauncherError(EMAIL_INVALID);
  }
  return std::string(trimmed);
}

}  // namespace kestrun_unified::service
