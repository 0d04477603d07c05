// The one owner of the Windows facilities' resources: each held resource released exactly
// once, whatever the owner goes through, and an empty one never.
#include <windows.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kestrun_unified/platform/win32_util.h"

namespace kestrun_unified::platform::win32 {
namespace {

std::vector<int> released;

void record(int resource) {
  released.push_back(resource);
}

bool positive(const int& resource) {
  return resource > 0;
}

using Counted = Owner<int, record>;
using PositiveOnly = Owner<int, record, positive>;

TEST(Win32Owner, ReleasesEachHeldResourceExactlyOnce) {
  released.clear();
  {
    Counted a(1);
    Counted b(std::move(a));  // a is empty now
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), 1);
    Counted c(2);
    c = std::move(b);  // 2 released, 1 moves on
    EXPECT_EQ(released, (std::vector<int>{2}));
    c.reset(3);                 // 1 released
    EXPECT_EQ(c.release(), 3);  // given up, never released
    c.reset(4);
    Counted empty;
    EXPECT_FALSE(empty);
  }  // 4 released
  EXPECT_EQ(released, (std::vector<int>{2, 1, 4}));
}

TEST(Win32Owner, AResourceThatIsNotHeldIsNeverReleased) {
  released.clear();
  {
    PositiveOnly zero(0);
    PositiveOnly negative(-1);
    EXPECT_FALSE(zero.valid());
    EXPECT_FALSE(negative);
    negative.reset(5);
  }
  EXPECT_EQ(released, (std::vector<int>{5}));
  // A kernel HANDLE: null and INVALID_HANDLE_VALUE are nothing to close.
  EXPECT_FALSE(UniqueHandle(nullptr).valid());
  EXPECT_FALSE(UniqueHandle(INVALID_HANDLE_VALUE).valid());
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.valid());
  const HANDLE raw = event.get();
  DWORD flags = 0;
  EXPECT_TRUE(GetHandleInformation(raw, &flags));
  event.reset();
  EXPECT_FALSE(GetHandleInformation(raw, &flags));  // closed by the reset
}

}  // namespace
}  // namespace kestrun_unified::platform::win32
