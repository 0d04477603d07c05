// A call waited for only so long: its result in time, nothing when it fails or is late, and a
// late call abandoned without harm.
#include "kestrun_unified/platform/bounded_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace kestrun_unified::platform {
namespace {

using namespace std::chrono_literals;

TEST(CallBounded, GivesTheResultOfACallThatEndsInTime) {
  EXPECT_EQ(call_bounded<std::string>([] { return std::optional<std::string>("PROXY a:1"); }, 60s),
            "PROXY a:1");
  EXPECT_EQ(call_bounded<std::string>([] { return std::optional<std::string>(); }, 60s),
            std::nullopt);
  EXPECT_EQ(call_bounded<std::string>(
                []() -> std::optional<std::string> { throw std::runtime_error("failed"); }, 60s),
            std::nullopt);
}

TEST(CallBounded, ALateCallIsAbandonedAndEndsOnItsOwn) {
  const auto let_go = std::make_shared<std::promise<void>>();
  const auto ended = std::make_shared<std::promise<void>>();
  std::shared_future<void> go = let_go->get_future().share();
  std::future<void> done = ended->get_future();
  // The call owns what it uses: its copies of the two promises' ends.
  EXPECT_EQ(call_bounded<std::string>(
                [go, ended]() -> std::optional<std::string> {
                  go.wait();
                  ended->set_value();
                  return "too late";
                },
                100ms),
            std::nullopt);
  let_go->set_value();
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace kestrun_unified::platform
