/*
 * Builds the Environment from environ, the null-terminated array of "name=value" strings,
 * splitting each at its first "=".
 */
#include <string_view>

#include "kestrun_unified/platform/environment.h"

extern "C" {
extern char** environ;
}

namespace kestrun_unified::platform {

Environment current_environment() {
  Environment variables;
  if (environ == nullptr) {
    return variables;
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first "=" ends the name, so "A=b=c" gives name "A" and value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    variables.emplace_back(std::string(text.substr(0, equals)),
                           std::string(text.substr(equals + 1)));
  }
  return variables;
}

}  // namespace kestrun_unified::platform
