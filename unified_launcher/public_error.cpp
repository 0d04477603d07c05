#include "unified_launcher/public_error.h"

#include <algorithm>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "kestrun_unified/common/text.h"
#include "unified_launcher/core_contract.h"

namespace unified_launcher {
namespace {

namespace text = kestrun_unified::text;

// The text of the kinds whose message is meant for the user; empty for every other kind.
std::string shown_text(const std::exception_ptr& error) {
  if (!error) {
    return {};
  }
  try {
    std::rethrow_exception(error);
  } catch (const LauncherError& launcher_error) {
    return launcher_error.what();
  } catch (const std::runtime_error& runtime_error) {
    // Only the plain kind: the standard library's subclasses (system_error,
    // filesystem_error, range_error, ...) carry untranslated, technical texts.
    if (typeid(runtime_error) == typeid(std::runtime_error)) {
      return runtime_error.what();
    }
    return {};
  } catch (...) {
    return {};
  }
}

}  // namespace

std::string mask_secrets(std::string_view message,
                         std::initializer_list<std::string_view> secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // [begin, end) in bytes
  for (std::string_view secret : secrets) {
    if (secret.empty()) {
      continue;
    }
    for (std::size_t at = message.find(secret); at != std::string_view::npos;
         at = message.find(secret, at + 1)) {
      spans.emplace_back(at, at + secret.size());
    }
  }
  std::sort(spans.begin(), spans.end());

  std::string masked;
  masked.reserve(message.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < spans.size();) {
    const std::size_t begin = spans[i].first;
    std::size_t end = spans[i].second;
    // Merge the spans that overlap this one; a span that starts where this one ends only
    // touches it and stays separate.
    for (++i; i < spans.size() && spans[i].first < end; ++i) {
      end = std::max(end, spans[i].second);
    }
    masked.append(message.substr(copied, begin - copied));
    masked.append(MASK);
    copied = end;
  }
  masked.append(message.substr(copied));
  return masked;
}

std::string _public_error(const std::exception_ptr& error,
                          std::initializer_list<std::string_view> secrets) {
  const std::string raw = shown_text(error);
  std::string message(text::trim(raw));
  if (message.empty()) {
    // The generic sentence holds no secret; masking it would only garble it and show which
    // letters a short password has.
    return std::string(GENERIC_ERROR);
  }
  message = mask_secrets(message, secrets);
  for (std::string_view word : FORBIDDEN_WORDS) {
    if (message.find(word) != std::string::npos) {
      message = GENERIC_ERROR;
      break;
    }
  }
  return std::string(text::truncate(message, PUBLIC_ERROR_LIMIT));
}

}  // namespace unified_launcher
