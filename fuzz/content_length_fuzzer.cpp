// The download's Content-Length rule over arbitrary header fields and published sizes. The
// rule holds exactly when no field is named Content-Length (in any ASCII letter case), or
// when the fields' values, joined as HTTP joins repeated fields, are one or more ASCII digits
// whose number (leading zeros aside, however many digits there are) is the published size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/install/download.h"
#include "kestrun_unified/install/manifest.h"

namespace {

namespace platform = kestrun_unified::platform;
using kestrun_unified::install::content_length_agrees;
using kestrun_unified::install::MAX_ARCHIVE_BYTES;

const std::vector<std::string> NAMES = {"Content-Length", "content-length",  "CONTENT-LENGTH",
                                        "Content-Lengt",  "Content-Length ", "Content-Type"};

bool is_content_length(std::string_view name) {
  constexpr std::string_view wanted = "content-length";
  if (name.size() != wanted.size()) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c =
        name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] - 'A' + 'a') : name[i];
    if (c != wanted[i]) {
      return false;
    }
  }
  return true;
}

// The rule as text: no arithmetic, so no digit count is too large.
bool expected(const platform::HttpHeaders& headers, std::int64_t size) {
  std::optional<std::string> joined;
  for (const auto& [name, value] : headers) {
    if (is_content_length(name)) {
      joined = joined ? *joined + ", " + value : value;
    }
  }
  if (!joined) {
    return true;
  }
  if (joined->empty() || joined->find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const std::size_t first = joined->find_first_not_of('0');
  const std::string digits = first == std::string::npos ? "0" : joined->substr(first);
  return digits == std::to_string(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::int64_t published = input.ConsumeIntegralInRange<std::int64_t>(1, MAX_ARCHIVE_BYTES);
  platform::HttpHeaders headers;
  const int count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    const std::size_t choice = input.ConsumeIntegralInRange<std::size_t>(0, NAMES.size());
    std::string name = choice < NAMES.size() ? NAMES[choice] : input.ConsumeRandomLengthString(20);
    std::string value = input.ConsumeBool()
                            ? std::to_string(published) + input.ConsumeRandomLengthString(4)
                            : input.ConsumeRandomLengthString(64);
    headers.emplace_back(std::move(name), std::move(value));
  }
  FUZZ_CHECK(content_length_agrees(headers, published) == expected(headers, published));
  return 0;
}
