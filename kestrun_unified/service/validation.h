// Validation rules for every value that reaches the core from the service, from a settings
// file or from the user. Each rule tests in a fixed order and throws LauncherError with the
// sentence of the first failed test; `_safe_extra` alone answers yes or no. Lengths count
// code points. A string that is not valid UTF-8 (possible only from a caller that did not
// decode it) is refused by the test that looks at characters. All rules are pure and may
// run on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kestrun_unified/common/json.h"
#include "unified_launcher/core_contract.h"

namespace kestrun_unified::service {

using unified_launcher::LauncherError;
using unified_launcher::Product;

// "^[a-z][a-z0-9-]{0,39}$", "^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$", "^[a-fA-F0-9]{64}$":
// whole-value matches, ASCII ranges only.
bool matches_id_pattern(std::string_view value);
bool matches_version_pattern(std::string_view value);
bool matches_hash_pattern(std::string_view value);

// Reserved Windows device names, lower case: con, prn, aux, nul, com1-com9, lpt1-lpt9, the
// console streams conin$ and conout$, and com and lpt with the superscript digits ¹ ² ³.
const std::unordered_set<std::string>& WINDOWS_RESERVED();
// Keys no extension member may use at any depth, compared after case folding.
const std::unordered_set<std::string>& FORBIDDEN_EXTRA_KEYS();

// Returns the trimmed string. "<label> inválido no catálogo."
std::string _text(const json::Value& value, std::size_t limit, std::string_view label);

// Returns the value unchanged when it is an address on the service origin (with the path
// ending in `suffix`, lower-cased, when given). The host is lower-cased in ASCII only and
// compared exactly with SERVICE_HOST; an IPv6 literal never matches; the port may be
// absent, empty, or digits reading as 443 ("0443" is 443).
std::string _url(const json::Value& value, std::optional<std::string_view> suffix = std::nullopt);

// The parts of a URL that the origin test of `_url` looks at. The authority reaches from
// after "//" to the first "/", "?" or "#"; the fragment begins at the first "#"; the query
// at the first "?" before it; the path is what lies between the authority and both of
// them. The views point into the value that was split.
struct UrlParts {
  std::string scheme;  // lower-cased
  std::string_view authority;
  bool has_authority = false;
  std::string host;  // ASCII letters lower-cased; an IPv6 literal keeps its brackets
  std::string_view port;
  std::string_view path;
  std::string_view query;
  std::string_view fragment;

  friend bool operator==(const UrlParts&, const UrlParts&) = default;
};

// Splits `value` into its parts, as `_url` does before its origin test; nullopt when it
// cannot be split (no scheme, an unbalanced or misplaced IPv6 bracket).
std::optional<UrlParts> split_url(std::string_view value);

// Returns the normalised relative package path. A part's stem (up to its first ".") is
// compared with WINDOWS_RESERVED after case folding and without its trailing spaces, as
// Windows itself drops them ("nul .txt" opens the device).
std::string _relative(const json::Value& value, bool executable = false, bool directory = false);

// Whether `value` is harmless extension data at `depth`. Never throws LauncherError.
bool _safe_extra(const json::Value& value, int depth = 0);

// Throws "Extensão de catálogo ou manifesto não suportada." on the first member of
// `value` (an object) outside `known` that is not admitted.
void _check_extras(const json::Object& value, const std::unordered_set<std::string>& known);

// Returns the token unchanged.
std::string _token(const json::Value& value);

// Returns the trimmed address.
std::string _email(const json::Value& value);

// The validating construction of a Product: runs the rules in field order. A null
// `client_executable` means no client.
Product make_product(const json::Value& id, const json::Value& name, const json::Value& description,
                     const json::Value& page_url, const json::Value& manifest_url,
                     const json::Value& executable,
                     const json::Value& client_executable = json::Value());

}  // namespace kestrun_unified::service
