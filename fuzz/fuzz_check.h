// What every fuzz target shares: a property check that names the broken property and aborts,
// so that libFuzzer keeps the input that broke it, and the sentences a caller may see.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace kestrun_unified::fuzz {

[[noreturn]] inline void property_failed(const char* property, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
  std::abort();
}

inline void check_equal(std::string_view left, std::string_view right, const char* property,
                        const char* file, int line) {
  if (left != right) {
    std::fprintf(stderr,
                 "%s:%d: property does not hold: %s\n  left:  \"%.*s\"\n  right: \"%.*s\"\n", file,
                 line, property, static_cast<int>(left.size()), left.data(),
                 static_cast<int>(right.size()), right.data());
    std::abort();
  }
}

// True when `text` is one of `sentences`.
inline bool one_of(std::string_view text, std::initializer_list<std::string_view> sentences) {
  for (const std::string_view sentence : sentences) {
    if (text == sentence) {
      return true;
    }
  }
  return false;
}

}  // namespace kestrun_unified::fuzz

// Checks a property that must hold for every input.
#define FUZZ_CHECK(property)                                                   \
  do {                                                                         \
    if (!(property)) {                                                         \
      ::kestrun_unified::fuzz::property_failed(#property, __FILE__, __LINE__); \
    }                                                                          \
  } while (false)

// Checks that two texts are equal, and shows both when they are not.
#define FUZZ_CHECK_EQ(left, right) \
  ::kestrun_unified::fuzz::check_equal(left, right, #left " == " #right, __FILE__, __LINE__)
