// One installation by the real store in a process of its own, for the crash tests: it installs
// (or validates) the product "corvane" from the local service and prints the executable path
// in UTF-8.
//
//   install_child USER_ROOT MANIFEST_URL [END]
//
// The service is reached as the test's child_reach describes it: on POSIX through the
// variables KESTRUN_DEV_CONNECT_TO and KESTRUN_DEV_CA_BUNDLE, read here by the program itself
// (so a release build reaches it too); on Windows through the kit's proxy in https_proxy,
// which the transport reads.
//
// END stops the process dead, with no cleanup of any kind (end_process_now), at one point:
// "step:NAME" as the step NAME of a fresh installation begins (development builds only), or
// "write:FILE" inside the atomic write of the JSON file named FILE, after its temporary file
// is written and synced and before it replaces the file. Exit statuses: 0 installed, 1 a
// LauncherError (its sentence on standard error), 2 any other failure, 3 a usage error or a
// stop point this build cannot reach, ENDED when the stop point was reached.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrun_unified/common/config.h"
#include "kestrun_unified/install/store.h"
#include "kestrun_unified/platform/https.h"
#include "kestrun_unified/service/client.h"
#include "kestrun_unified/service/validation.h"
#include "tests/support/child_process.h"
#include "tests/support/environment.h"

namespace {

namespace fs = std::filesystem;
using kestrun_unified::install::InstallStep;

constexpr int ENDED = 86;

fs::path path_of_utf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

// Ends the process inside the atomic write of the file named `name`.
class EndingReplace final : public kestrun_unified::platform::FileOps {
 public:
  explicit EndingReplace(std::string name) : name_(std::move(name)) {}
  void replace(const fs::path& from, const fs::path& to) const override {
    if (!name_.empty() && to.filename() == path_of_utf8(name_)) {
      kestrun_testing::end_process_now(ENDED);
    }
    FileOps::replace(from, to);
  }

 private:
  std::string name_;
};

struct StepName {
  std::string_view name;
  InstallStep step;
};

constexpr StepName STEPS[] = {
    {"create_staging", InstallStep::create_staging},
    {"create_payload", InstallStep::create_payload},
    {"download", InstallStep::download},
    {"extract", InstallStep::extract},
    {"write_marker", InstallStep::write_marker},
    {"publish", InstallStep::publish},
    {"validate", InstallStep::validate},
    {"record_current", InstallStep::record_current},
    {"report_installed", InstallStep::report_installed},
    {"clean_up", InstallStep::clean_up},
};

// The arguments as UTF-8 on every platform (see kestrun_testing::program_arguments).
int run(const std::vector<std::string>& args) {
  namespace ku = kestrun_unified;
  if (args.size() != 3 && args.size() != 4) {
    std::fprintf(stderr, "usage: install_child USER_ROOT MANIFEST_URL [END]\n");
    return 3;
  }
  const std::string end = args.size() == 4 ? args[3] : "";
  try {
    ku::platform::HttpsOptions options;
    if (const auto connect_to = kestrun_testing::environment_variable("KESTRUN_DEV_CONNECT_TO")) {
      options.connect_to = *connect_to;
    }
    if (const auto bundle = kestrun_testing::environment_variable("KESTRUN_DEV_CA_BUNDLE")) {
      options.ca_bundle = path_of_utf8(*bundle);
    }
    const ku::service::ServiceClient client(ku::platform::make_https_transport(options));
    const ku::install::Product product = ku::service::make_product(
        ku::json::Value("corvane"), ku::json::Value("Corvane"), ku::json::Value("Um servidor"),
        ku::json::Value(ku::API + "/corvane"), ku::json::Value(args[2]),
        ku::json::Value("bin/bot.exe"), ku::json::Value());

    std::string written;
    if (end.starts_with("write:")) {
      written = end.substr(6);
    }
    const EndingReplace ending(written);
    ku::install::InstallContext context{client, path_of_utf8(args[1]), ending};
    if (end.starts_with("step:")) {
#if KESTRUN_DEV_SEAMS
      const std::string_view name = std::string_view(end).substr(5);
      bool known = false;
      for (const StepName& step : STEPS) {
        if (step.name == name) {
          known = true;
          context.at_step = [wanted = step.step](InstallStep now) {
            if (now == wanted) {
              kestrun_testing::end_process_now(ENDED);
            }
          };
        }
      }
      if (!known) {
        std::fprintf(stderr, "unknown step %s\n", end.c_str());
        return 3;
      }
#else
      std::fprintf(stderr, "a release build has no step seam\n");
      return 3;
#endif
    } else if (!end.empty() && written.empty()) {
      std::fprintf(stderr, "unknown stop point %s\n", end.c_str());
      return 3;
    }

    const fs::path executable = ku::install::ensure_installed(context, product, {});
    const std::u8string text = executable.u8string();
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  } catch (const ku::service::LauncherError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  return run(kestrun_testing::program_arguments(argc, argv));
}
