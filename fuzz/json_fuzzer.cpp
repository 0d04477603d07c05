// The JSON reader and its two writers. For every input: reading either fails with ParseError
// (never another exception, a crash, a stack overflow or a leak) or gives a document whose
// written form reads back to the same written form, in both writers' forms and with either
// line end; the written forms are compared, not the documents, because NaN equals nothing.
// A document that reads also meets the reader's promises: the text was strict UTF-8 without
// a byte-order mark, and so is every string and key in it.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "kestrun_unified/common/json.h"
#include "kestrun_unified/common/text.h"

namespace {

namespace json = kestrun_unified::json;
namespace text = kestrun_unified::text;

// Every string and key is strict UTF-8; reports whether a NaN occurs anywhere (it makes the
// document unequal to itself). Walks with a work list, as the document may be deep.
bool check_strings(const json::Value& root) {
  bool nan = false;
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* value = pending.back();
    pending.pop_back();
    switch (value->type()) {
      case json::Type::string:
        FUZZ_CHECK(text::is_valid_utf8(value->as_string()));
        break;
      case json::Type::real:
        nan = nan || std::isnan(value->as_real());
        break;
      case json::Type::array:
        for (const json::Value& element : value->as_array()) {
          pending.push_back(&element);
        }
        break;
      case json::Type::object:
        for (const auto& [key, member] : value->as_object()) {
          FUZZ_CHECK(text::is_valid_utf8(key));
          pending.push_back(&member);
        }
        break;
      default:
        break;
    }
  }
  return nan;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  json::Value document;
  try {
    document = json::parse(input);
  } catch (const json::ParseError&) {
    return 0;
  }
  FUZZ_CHECK(text::is_valid_utf8(input));
  FUZZ_CHECK(!input.starts_with("\xEF\xBB\xBF"));
  const bool has_nan = check_strings(document);

  const std::string written = json::write_document(document, "\n");
  const json::Value again = json::parse(written);
  FUZZ_CHECK(json::write_document(again, "\n") == written);
  FUZZ_CHECK(has_nan || again == document);

  const std::string compact = json::write_compact(document);
  FUZZ_CHECK(compact.find('\n') == std::string::npos);
  FUZZ_CHECK(json::write_document(json::parse(compact), "\n") == written);
  FUZZ_CHECK(json::write_compact(again) == compact);

  FUZZ_CHECK(json::write_document(json::parse(json::write_document(document, "\r\n")), "\n") ==
             written);

  const json::Value copy = document;
  FUZZ_CHECK(json::write_document(copy, "\n") == written);
  return 0;
}
