// The POSIX release build's refusal of the development seams, shown through a recording
// proxy on 127.0.0.1: a development build honours them and asks no proxy; a release build
// ignores them, asks the proxy for the real service host and, tunnelled to the local service
// all the same, refuses its certificate against the system's roots.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"
#include "tools/local_service/local_service.h"

namespace {

namespace fs = std::filesystem;

TEST(TlsSelfTestSeams, ExistInDevelopmentBuildsOnly) {
  const kestrun_testing::TempFolder folder("kestrun-tls-seams");
  const fs::path report = folder / "tls.json";
  kestrun_tools::LocalService service;
  service.answer("GET", "/kestrun-launcher.json",
                 kestrun_tools::json_response(R"({"version": "1"})"));
  kestrun_tools::RecordingProxy proxy(service.port());
  kestrun_unified::platform::Environment environment =
      kestrun_testing::minimal_environment(folder.path());
  environment.insert(environment.end(), {{"LOCALAPPDATA", (folder / "local").string()},
                                         {"KESTRUN_DEV_CONNECT_TO", service.connect_to()},
                                         {"KESTRUN_DEV_CA_BUNDLE", service.ca_bundle().string()},
                                         {"https_proxy", proxy.url()}});

  const kestrun_testing::ProgramOutcome outcome = kestrun_testing::run_program(
      KESTRUN_LAUNCHER_PATH, {"--tls-self-test", report.string()}, environment);

  ASSERT_TRUE(outcome.finished) << outcome.error_output;
  if (kestrun_unified::DEV_SEAMS) {
    EXPECT_EQ(outcome.status, 0) << outcome.error_output;
    EXPECT_TRUE(fs::exists(report));
    EXPECT_TRUE(proxy.request_lines().empty());
    EXPECT_EQ(service.requests().size(), 1u);
  } else {
    EXPECT_NE(outcome.status, 0);
    EXPECT_FALSE(fs::exists(report));
    EXPECT_EQ(proxy.request_lines(),
              std::vector<std::string>{"CONNECT kestrun.example:443 HTTP/1.1"});
    // The tunnel reached the local service, and the handshake went no further.
    EXPECT_EQ(service.connections(), 1u);
    EXPECT_TRUE(service.requests().empty());
  }
}

}  // namespace
