// The built development service as a process of the test: started with its own state
// folder and ready file, known by what the ready file says, stopped at the end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "tests/tools/dev_service/child_process.h"

namespace kestrun_tools::testing {

// Generous for a loaded sanitizer build.
inline constexpr std::chrono::seconds START_LIMIT{60};
inline constexpr std::chrono::seconds STOP_LIMIT{30};
inline constexpr std::chrono::milliseconds CLIENT_TIMEOUT{15000};

// The key=value lines of a ready file.
inline std::map<std::string, std::string> read_ready_file(const std::filesystem::path& path) {
  std::map<std::string, std::string> facts;
  std::istringstream lines(read_text(path));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) {
      facts[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return facts;
}

class DevServiceProcess {
 public:
  // Starts the service with `state_folder` and `extra` arguments and waits for its ready
  // file. The ready file and the log lie in `work_folder`.
  DevServiceProcess(const std::filesystem::path& work_folder,
                    const std::filesystem::path& state_folder,
                    const std::vector<std::string>& extra = {})
      : ready_file_(work_folder / "ready.txt") {
    std::filesystem::remove(ready_file_);
    std::vector<std::string> arguments = {KESTRUN_DEV_SERVICE_PATH, "--state-dir",
                                          state_folder.string(), "--ready-file",
                                          ready_file_.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(arguments, EnvironmentChanges{},
                                              work_folder / "dev-service.log");
    ready_ = eventually(
                 [&] {
                   return std::filesystem::exists(ready_file_) ||
                          process_->wait(std::chrono::milliseconds(0)).has_value();
                 },
                 START_LIMIT) &&
             std::filesystem::exists(ready_file_);
    if (ready_) {
      facts_ = read_ready_file(ready_file_);
    }
  }

  bool ready() const { return ready_; }
  std::string fact(const std::string& key) const {
    const auto found = facts_.find(key);
    return found == facts_.end() ? std::string() : found->second;
  }
  std::string connect_to() const { return fact("connect_to"); }
  std::filesystem::path ca_bundle() const { return fact("ca_bundle"); }
  const std::filesystem::path& ready_file() const { return ready_file_; }
  ChildProcess& process() { return *process_; }

  // A service client of the project that reaches this service through the transport's
  // seams.
  kestrun_unified::service::ServiceClient client() const {
    kestrun_unified::platform::HttpsOptions options;
    options.connect_to = connect_to();
    options.ca_bundle = ca_bundle();
    // The 20 s of a JSON request become CLIENT_TIMEOUT, every other time-out alike.
    options.timeout_scale =
        std::chrono::duration<double>(CLIENT_TIMEOUT) /
        std::chrono::duration<double>(kestrun_unified::service::DEFAULT_TIMEOUT);
    return kestrun_unified::service::ServiceClient(
        kestrun_unified::platform::make_https_transport(options));
  }

  // Asks the service to stop and returns its exit status (nothing when it did not end).
  std::optional<int> stop(int signal_number = SIGTERM) {
    process_->signal(signal_number);
    return process_->wait(STOP_LIMIT);
  }

 private:
  std::filesystem::path ready_file_;
  std::unique_ptr<ChildProcess> process_;
  bool ready_ = false;
  std::map<std::string, std::string> facts_;
};

}  // namespace kestrun_tools::testing
