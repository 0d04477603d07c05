/*
 * Reads and changes the process environment through getenv, setenv and unsetenv, turning a refused
 * change into an exception that carries the system's error text.
 */
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/environment.h"

namespace kestrun_testing {

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_environment_variable(const std::string& name, const std::optional<std::string>& value) {
  // Any value, the empty one included, is set with overwrite on; nullopt unsets the variable
  // instead.
  const int status = value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  if (status != 0) {
    throw std::runtime_error("environment variable " + name + ": " + std::strerror(errno));
  }
}

}  // namespace kestrun_testing
