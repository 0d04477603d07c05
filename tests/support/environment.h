// The test process's own environment variables, changed for one test and put back after it.
// One file per platform: environment_posix.cpp (setenv), environment_win.cpp (_wputenv_s,
// which changes the variables that both the C runtime and the Win32 API read).
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kestrun_testing {

// The variable's value (UTF-8), or nullopt when it is not set.
std::optional<std::string> environment_variable(const std::string& name);
// Sets the variable (a value, the empty one included where the platform keeps empty values)
// or removes it (nullopt). Throws std::runtime_error when the system refuses.
void set_environment_variable(const std::string& name, const std::optional<std::string>& value);

// Applies the changes, and puts back what was there when it goes.
class EnvironmentChange {
 public:
  explicit EnvironmentChange(const std::map<std::string, std::optional<std::string>>& changes) {
    for (const auto& [name, value] : changes) {
      saved_[name] = environment_variable(name);
      set_environment_variable(name, value);
    }
  }
  ~EnvironmentChange() {
    for (const auto& [name, value] : saved_) {
      set_environment_variable(name, value);
    }
  }
  EnvironmentChange(const EnvironmentChange&) = delete;
  EnvironmentChange& operator=(const EnvironmentChange&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace kestrun_testing
