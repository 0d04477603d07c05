/*
 * Tests the JSON library end to end. They check that parse keeps integers, reals and booleans
 * apart, refuses invalid text with ParseError, and limits nesting to MAX_DEPTH. They check that
 * Object keeps members in insertion order while find still works, and that Value copies, compares
 * and destroys very deep values. The writers are compared byte for byte with expected files under
 * JSON_TEST_DATA, then checked piece by piece through DocumentWriter. parse_streamed is fed a
 * ByteSource in small pieces and must rebuild, through StreamedObject callbacks, exactly what
 * parse gives.
 */
#include "kestrun_unified/common/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kestrun_unified::json {
namespace {

using namespace std::string_literals;

// Used both as an expected value and as an input; out-of-range numbers and the Infinity literals
// read as this, signed.
constexpr double INF = std::numeric_limits<double>::infinity();
// The trailing underscore keeps these names clear of the INT64_MAX and INT64_MIN macros that
// <cstdint> defines.
constexpr std::int64_t INT64_MAX_ = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_ = std::numeric_limits<std::int64_t>::min();

// Opened in binary mode so CRLF files keep their carriage returns and compare byte for byte. A
// missing file only records a failure and yields an empty string, so the comparison that follows
// fails as well.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(JSON_TEST_DATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing test data " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Follows the Object's own iteration order, so the result shows member order, which equality on
// Object ignores.
std::vector<std::string> keys_of(const Object& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) {
    keys.push_back(key);
  }
  return keys;
}

// Arrays (or objects with one member "a") nested `depth` levels around the number 1.
std::string nested_arrays(std::size_t depth) {
  // For example, depth 3 gives "[[[1]]]". Scalars add no level, so MAX_DEPTH brackets is the
  // deepest text parse accepts.
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}
// For example, depth 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  return text + "1" + std::string(depth, '}');
}

// A value nested `depth` arrays deep, built without the reader.
Value deep_value(std::size_t depth) {
  // Built from the inside out: each pass wraps the current value in a new one-element array.
  // Moving v avoids copying the growing chain, and depth 0 returns the integer 1 itself.
  Value v(1);
  for (std::size_t i = 0; i < depth; ++i) {
    Value outer{Array{}};
    outer.as_array().push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(JsonParse, IntegerRealAndBooleanAreThreeDifferentThings) {
  const Value one = parse("1");
  const Value one_real = parse("1.0");
  const Value yes = parse("true");
  EXPECT_EQ(one.type(), Type::integer);
  EXPECT_EQ(one.as_integer(), 1);
  EXPECT_EQ(one_real.type(), Type::real);
  EXPECT_EQ(one_real.as_real(), 1.0);
  EXPECT_EQ(yes.type(), Type::boolean);
  // Any exponent makes a real, even when the value is integral.
  EXPECT_EQ(parse("1e0").type(), Type::real);
  EXPECT_EQ(parse("10E-1").type(), Type::real);
  // By JSON value, 1 and 1.0 are the same number; a boolean is never a number.
  EXPECT_EQ(one, one_real);
  EXPECT_FALSE(one == yes);
  EXPECT_FALSE(one_real == yes);
  // The typed accessors throw std::logic_error on the wrong kind, while as_number also accepts an
  // integer.
  EXPECT_THROW(yes.as_integer(), std::logic_error);
  EXPECT_THROW(one.as_real(), std::logic_error);
  EXPECT_EQ(one.as_number(), 1.0);
}

TEST(JsonParse, AcceptsStandardJsonAndTheThreeLiterals) {
  struct Case {
    std::string text;
    Value expected;
  };
  // "-0" reads as the integer 0 but "1e2" as a real. The int64 extremes stay integers, and one
  // past them becomes a real.
  const std::vector<Case> cases = {
      {" \t\r\n[1] \n", Value(Array{Value(1)})},
      {"{}", Value(Object{})},
      {"[]", Value(Array{})},
      {"null", Value()},
      {"false", Value(false)},
      {"\"x\"", Value("x")},
      {"-0", Value(0)},
      {"-12", Value(-12)},
      {"1e2", Value(100.0)},
      {"-2.5E-3", Value(-0.0025)},
      {"Infinity", Value(INF)},
      {"-Infinity", Value(-INF)},
      {"[NaN, Infinity, -Infinity]", Value(Array{Value(std::nan("")), Value(INF), Value(-INF)})},
      {"9223372036854775807", Value(INT64_MAX_)},
      {"-9223372036854775808", Value(INT64_MIN_)},
      // Beyond 64 bits an integer is a real; beyond a double, an infinity.
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1" + std::string(300, '0'), Value(1e300)},
      {"1.8e308", Value(INF)},
      {"-10e308", Value(-INF)},
      // However the number is written, beyond a double it is an infinity, below a zero.
      {"1e400", Value(INF)},
      {"-1E+400", Value(-INF)},
      {"1.5e99999999999", Value(INF)},
      {"1" + std::string(399, '0'), Value(INF)},
      {"-1" + std::string(399, '0') + ".5", Value(-INF)},
      {"0e400", Value(0.0)},
      {"0." + std::string(400, '0') + "1e400", Value(0.1)},
      {"[1e400, 7, \"1e400\", 2.5, -0, 1e-400, 1" + std::string(20, '0') + "]",
       Value(Array{Value(INF), Value(7), Value("1e400"), Value(2.5), Value(0), Value(0.0),
                   Value(1e20)})},
      {"{\"1e400\": {\"k\": [true, -1e400, null]}}",
       Value(Object{
           {"1e400", Value(Object{{"k", Value(Array{Value(true), Value(-INF), Value()})}})}})},
      {"1e-400", Value(0.0)},
      {"4.9e-324", Value(4.9e-324)},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", Value("\"\\/\b\f\n\r\t")},
      {"\"\\u00e9\\u20AC\"", Value("é€")},
      {"\"\\uD83D\\uDE00\"", Value("😀")},
      {"\"\\u0000\"", Value("\0"s)},
      {"\"é – \x7f\"", Value("é – \x7f")},
      {"\"\xF4\x8F\xBF\xBF\"", Value("\xF4\x8F\xBF\xBF")},  // U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    // Type is checked separately because equality treats 1 and 1.0 as the same, so an integer read
    // as a real would pass EXPECT_EQ alone.
    EXPECT_EQ(v.type(), c.expected.type());
    // Checks element types one by one for the same reason; the bound on both sizes keeps a length
    // mismatch from indexing past either array.
    if (c.expected.is_array()) {
      for (std::size_t i = 0; i < v.as_array().size() && i < c.expected.as_array().size(); ++i) {
        EXPECT_EQ(v.as_array()[i].type(), c.expected.as_array()[i].type()) << i;
      }
    }
    // NaN equals nothing, itself included, so this case checks NaN with isnan and the other two
    // elements one at a time.
    if (c.text == "[NaN, Infinity, -Infinity]") {
      EXPECT_TRUE(std::isnan(v.as_array()[0].as_real()));
      EXPECT_EQ(v.as_array()[1], c.expected.as_array()[1]);
      EXPECT_EQ(v.as_array()[2], c.expected.as_array()[2]);
    } else {
      EXPECT_EQ(v, c.expected);
    }
  }
  // Underflow keeps the sign: "-1e-400" reads as -0.0, which equality with 0.0 could not show.
  EXPECT_TRUE(std::signbit(parse("-1e-400").as_real()));
}

TEST(JsonParse, RefusesInvalidTexts) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"only white space", " \n\t"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"byte-order mark before a number",
       "\xEF\xBB\xBF"
       "1"},
      {"trailing value", "{} {}"},
      {"trailing garbage", "[1]x"},
      {"trailing comma", "[1,]"},
      {"NUL after the value", "{}\0"s},
      {"NUL and more after the value", "{}\0{}"s},
      {"comment", "// x\n1"},
      {"Inf", "[Inf]"},
      {"-Inf", "[-Inf]"},
      {"-NaN", "[-NaN]"},
      {"nan", "[nan]"},
      {"infinity", "[infinity]"},
      {"+Infinity", "[+Infinity]"},
      {"Infinity with trailer", "[Infinityx]"},
      {"NaN as a key", "{NaN: 1}"},
      {"leading zero", "01"},
      {"plus sign", "+1"},
      {"bare fraction", ".5"},
      {"missing fraction", "1."},
      {"hexadecimal", "0x10"},
      {"single quotes", "['a']"},
      {"unquoted key", "{a: 1}"},
      // Numbers beyond a double are read, but nothing invalid around them becomes valid.
      {"exponent too large, then garbage", "[1e400x]"},
      {"exponent too large, then a second value", "1e400 1"},
      {"exponent too large after a leading zero", "[01e400]"},
      {"exponent too large with a plus sign", "[+1e400]"},
      {"exponent too large without digits before it", "[-e400]"},
      {"exponent too large, then a trailing comma", "[1e400,]"},
      {"exponent too large, then an unterminated string", "[1e400, \"abc]"},
      {"exponent too large, then NUL and more", "[1e400]\0[]"s},
      {"overlong slash", "\"\xC0\xAF\""},
      {"overlong three bytes", "\"\xE0\x80\xAF\""},
      {"overlong four bytes", "\"\xF0\x80\x80\xAF\""},
      {"encoded high surrogate", "\"\xED\xA0\x80\""},
      {"encoded low surrogate", "\"\xED\xBF\xBF\""},
      {"encoded surrogate in a key", "{\"\xED\xB0\x80\": 1}"},
      {"beyond U+10FFFF", "\"\xF4\x90\x80\x80\""},
      {"truncated sequence", "\"\xE2\x82\""},
      {"truncated at the end", "\"\xE2\x82"},
      {"lone continuation byte", "\"\x80\""},
      {"invalid byte", "\"\xFF\""},
      {"Latin-1 text", "\"S\xE3o Paulo\""},
      {"lone low surrogate escape", "\"\\uDC00\""},
      {"lone low surrogate escape at the end", "\"ab\\uDFFF\""},
      {"lone low surrogate escape in a key", "{\"\\uDC00\": 1}"},
      {"lone high surrogate escape", "\"\\uD800\""},
      {"high surrogate then text", "\"\\uD800x\""},
      {"high surrogate then non-surrogate", "\"\\uD800\\u0041\""},
      {"reversed pair", "\"\\uDE00\\uD83D\""},
      {"raw line feed", "\"a\nb\""},
      {"raw carriage return", "\"a\rb\""},
      {"raw tab", "\"a\tb\""},
      {"raw U+0001", "\"\x01\""},
      {"raw U+001F", "\"\x1f\""},
      {"raw NUL", "\"a\0b\""s},
      {"raw control in a key", "{\"a\nb\": 1}"},
      {"invalid escape", "\"\\x41\""},
      {"short unicode escape", "\"\\u12\""},
      {"unterminated string", "\"abc"},
      {"unterminated array", "[1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only ParseError passes; any other exception type fails the case.
    EXPECT_THROW(parse(c.text), ParseError);
  }
}

TEST(JsonParse, RepeatedKeyKeepsFirstPlaceAndTakesLastValue) {
  // "a" is seen first and again last, so it must stay in first place and hold "last". "b" is
  // replaced by an array in its original second place.
  const Value v = parse(R"({"a": 1, "b": {"x": 1}, "c": 3, "b": [2], "a": "last"})");
  const Object& o = v.as_object();
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*o.find("a"), Value("last"));
  EXPECT_EQ(*o.find("b"), Value(Array{Value(2)}));
  // The compact form separates with ", " and ": " and follows member order.
  EXPECT_EQ(write_compact(v), R"({"a": "last", "b": [2], "c": 3})");
}

TEST(JsonParse, ManyMembersAreReadInOrder) {
  // 25,000 distinct keys, then the first key repeated; the size stays at count because the repeat
  // replaces member 0's value in place.
  constexpr int count = 25'000;
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    text += "\"dir/file" + std::to_string(i) + ".bin\": " + std::to_string(i) + ", ";
  }
  text += "\"dir/file0.bin\": \"again\"}";  // a repeated key at the far end
  const Value v = parse(text);
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), static_cast<std::size_t>(count));
  EXPECT_EQ(o.members().front().first, "dir/file0.bin");
  EXPECT_EQ(o.members().front().second, Value("again"));
  EXPECT_EQ(o.members()[12'345].first, "dir/file12345.bin");
  EXPECT_EQ(*o.find("dir/file24999.bin"), Value(24'999));
  EXPECT_EQ(o.members().back().first, "dir/file24999.bin");
  // find returns nullptr for an absent key.
  EXPECT_EQ(o.find("dir/file25000.bin"), nullptr);
}

TEST(JsonParse, NestingIsLimited) {
  // Both builders share one signature, so the braced list holds two function pointers.
  for (const auto& make : {nested_arrays, nested_objects}) {
    // Exactly MAX_DEPTH levels are accepted and one more is refused.
    EXPECT_NO_THROW(parse(make(MAX_DEPTH)));
    EXPECT_THROW(parse(make(MAX_DEPTH + 1)), ParseError);
    // A million levels: refused, without exhausting the stack.
    EXPECT_THROW(parse(make(1'000'000)), ParseError);
  }
  // A million unclosed brackets are both too deep and unterminated; either way the result must be
  // ParseError.
  EXPECT_THROW(parse(std::string(1'000'000, '[')), ParseError);
}

TEST(JsonValue, IntegersAndRealsCompareExactly) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // 2^53+1 has no exact double, so converting the integer to a double would wrongly make it equal
  // 2^53. INT64_MAX likewise rounds to 2^63 as a double, yet must compare unequal, while INT64_MIN
  // is exactly -2^63. Objects compare without regard to member order, arrays with it.
  const std::vector<Case> cases = {
      {"100 and 100.0", Value(100), Value(100.0), true},
      {"-0 and -0.0", Value(0), Value(-0.0), true},
      {"1 and 1.5", Value(1), Value(1.5), false},
      {"2^53+1 and 2^53", Value(std::int64_t{9007199254740993}), Value(9007199254740992.0), false},
      {"2^53 and 2^53", Value(std::int64_t{9007199254740992}), Value(9007199254740992.0), true},
      {"INT64_MAX and 2^63", Value(INT64_MAX_), Value(9223372036854775808.0), false},
      {"INT64_MIN and -2^63", Value(INT64_MIN_), Value(-9223372036854775808.0), true},
      {"1 and infinity", Value(1), Value(INF), false},
      {"NaN and NaN", Value(std::nan("")), Value(std::nan("")), false},
      {"true and 1", Value(true), Value(1), false},
      {"false and 0.0", Value(false), Value(0.0), false},
      {"null and false", Value(), Value(false), false},
      {"\"1\" and 1", Value("1"), Value(1), false},
      {"objects in another order", parse(R"({"a": 1, "b": [1, {}]})"),
       parse(R"({"b": [1.0, {}], "a": 1})"), true},
      {"objects with another key", parse(R"({"a": 1})"), parse(R"({"b": 1})"), false},
      {"objects with a further member", parse(R"({"a": 1})"), parse(R"({"a": 1, "b": 2})"), false},
      {"arrays in another order", parse("[1, 2]"), parse("[2, 1]"), false},
      {"arrays of other length", parse("[1, 2]"), parse("[1, 2, 3]"), false},
      {"nested difference", parse(R"([{"a": [true]}])"), parse(R"([{"a": [1]}])"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each pair is tested in both directions, so equality must also be symmetric.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(JsonValue, ObjectSetKeepsPlaceAndEraseLeavesNoGap) {
  Object o{{"email", "a@b.c"}, {"server", "s1"}, {"access_token", "t"}, {"remember", true}};
  // set on an existing key replaces the value and keeps its place.
  o.set("server", "s2");
  // erase reports whether a member was removed, so a second erase of the same key returns false.
  EXPECT_TRUE(o.erase("access_token"));
  EXPECT_FALSE(o.erase("access_token"));
  o.set("legacy_import_disabled", true);
  EXPECT_EQ(keys_of(o),
            (std::vector<std::string>{"email", "server", "remember", "legacy_import_disabled"}));
  // The index still points at the right members after the removal.
  EXPECT_EQ(*o.find("server"), Value("s2"));
  EXPECT_EQ(*o.find("remember"), Value(true));
  EXPECT_EQ(*o.find("legacy_import_disabled"), Value(true));
  EXPECT_EQ(o.find("access_token"), nullptr);
  // A key erased and then set again is new, so it goes to the end, after "legacy_import_disabled".
  EXPECT_TRUE(o.erase("email"));
  o.set("email", "x@y.z");
  EXPECT_EQ(keys_of(o).back(), "email");
  EXPECT_EQ(*o.find("email"), Value("x@y.z"));
  EXPECT_EQ(*o.find("server"), Value("s2"));
}

TEST(JsonValue, CopiesAreIndependentAndSelfAssignmentIsSafe) {
  Value original = parse(R"({"a": [1, {"b": "x"}], "c": {}})");
  Value copy = original;
  // Changes a member two levels down in the copy only; the original must still read "x".
  copy.as_object().find("a")->as_array()[1].as_object().set("b", "y");
  EXPECT_EQ(*original.as_object().find("a")->as_array()[1].as_object().find("b"), Value("x"));
  EXPECT_FALSE(copy == original);
  // Assigning a value from inside itself.
  Value inner = original;
  // The right-hand side lives inside inner itself, so assignment must take the source before the
  // old contents go.
  inner = inner.as_object().find("a")->as_array()[1];
  EXPECT_EQ(inner, parse(R"({"b": "x"})"));
  Value moved = original;
  // Moves an array out of a member into the value that contains it.
  moved = std::move(moved.as_object().find("a")->as_array());
  EXPECT_EQ(moved, parse(R"([1, {"b": "x"}])"));
}

TEST(JsonValue, DeepValuesAreCopiedComparedAndDestroyedWithoutRecursion) {
  // Far deeper than any document the reader accepts, and deep enough that a recursive copy,
  // comparison or destruction would exhaust the stack: built by hand.
  constexpr std::size_t depth = 200'000;
  const Value deep = deep_value(depth);
  Value copy = deep;
  EXPECT_EQ(copy, deep);
  copy = deep_value(depth);
  EXPECT_EQ(copy, deep);
  // Both writers refuse a value deeper than MAX_DEPTH with WriteError rather than recursing into
  // it.
  EXPECT_THROW(write_document(deep, "\n"), WriteError);
  EXPECT_THROW(write_compact(deep), WriteError);
  // The writers' limit matches the reader's: MAX_DEPTH levels write and read back equal, one more
  // is refused.
  EXPECT_NO_THROW(write_compact(deep_value(MAX_DEPTH)));
  EXPECT_THROW(write_compact(deep_value(MAX_DEPTH + 1)), WriteError);
  EXPECT_EQ(parse(write_compact(deep_value(MAX_DEPTH))), deep_value(MAX_DEPTH));
}

// The settings-like document of the expected files in data/, built member by member.
Value settings_document() {
  // Members are set in the order the expected files list them, since the writer follows member
  // order.
  Object o;
  o.set("email", "joão.ñandú@exemplo.com.br");
  o.set("server", "mundo-1");
  o.set("remember", true);
  o.set("legacy_import_disabled", true);
  o.set("access_token_protected", "AQOOMNIEnm5JWhCWrLuJyL/Aw+sNVFGN");
  // The s suffix keeps the embedded NUL; a plain C string would end there. The text covers every
  // escape and several non-ASCII characters that must stay raw.
  o.set("nota", "aspas \" barra \\ fim\nlinha\ttab\r\b\f\0\x01\x1f\x7f – “citação” 😀 \u2028"s);
  o.set("vazio_obj", Object{});
  o.set("vazio_arr", Array{});
  Object nested;
  // Holds integers, integral and fractional reals, -0.0, null, false and a non-ASCII string, so
  // one array tests each number form.
  nested.set("lista", Array{Value(1), Value(-2), Value(1.0), Value(0.5), Value(1e16), Value(1e-05),
                            Value(123456789.125), Value(-0.0), Value(), Value(false), Value("ç")});
  nested.set("obj", Object{{"x", Object{}}, {"y", Array{Value(Array{})}}});
  o.set("aninhado", std::move(nested));
  o.set("nan", std::nan(""));
  o.set("inf", INF);
  o.set("ninf", -INF);
  o.set("big", INT64_MAX_);
  o.set("small", INT64_MIN_);
  return Value(std::move(o));
}

Value marker_document() {
  // The "files" object has a non-ASCII path key; the outer members are given in the braced list's
  // order.
  Object files;
  files.set("bot.exe", "2c26b46b68ffc68ff99b453c1d30413413422d706483bfa0f98a5e886266e7ae");
  files.set("dados/configuração.ini",
            "fcde2b2edba56bf408601fb721fe9b5c338d10ee429ea04fae5511b68fbf8fb9");
  files.set("LEIA-ME.txt", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  return Value(Object{
      {"version", "2.10.0"},
      {"product", "mundo-1"},
      {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"files", std::move(files)},
  });
}

TEST(JsonWrite, WrittenFormMatchesExpectedFiles) {
  struct Case {
    const char* file;
    Value value;
    std::string newline;
  };
  const std::vector<Case> cases = {
      {"settings_lf.json", settings_document(), "\n"},
      {"settings_crlf.json", settings_document(), "\r\n"},
      {"marker_lf.json", marker_document(), "\n"},
      {"marker_crlf.json", marker_document(), "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Each document is written with both LF and CRLF and compared with the file for that newline.
    const std::string written = write_document(c.value, c.newline);
    EXPECT_EQ(written, read_data(c.file));
    // Reading the written form back gives the same bytes again.
    EXPECT_EQ(write_document(parse(written), c.newline), written);
  }
  // The compact form takes no newline argument and is compared with its own file.
  EXPECT_EQ(write_compact(settings_document()), read_data("settings_compact.json"));
}

TEST(JsonWrite, EmptyAndScalarDocuments) {
  // Empty containers stay on one line, and every document ends with the given newline.
  EXPECT_EQ(write_document(Value(Object{}), "\r\n"), "{}\r\n");
  EXPECT_EQ(write_document(Value(Array{}), "\n"), "[]\n");
  // A nested member is indented by two spaces.
  EXPECT_EQ(write_document(Value(Array{Value(Object{})}), "\n"), "[\n  {}\n]\n");
  EXPECT_EQ(write_document(Value("é"), "\n"), "\"é\"\n");
  EXPECT_EQ(write_compact(Value(Object{})), "{}");
  EXPECT_EQ(write_compact(parse(R"({"a":[1,2,{"b":[]}],"c":"ü"})")),
            R"({"a": [1, 2, {"b": []}], "c": "ü"})");
}

TEST(JsonWrite, RealsAreShortestAndReadBackExactly) {
  struct Case {
    double value;
    const char* text;
  };
  // Integral reals keep ".0" so they read back as reals, not integers. The table shows fixed
  // notation up to 1e15 and an exponent from 1e16, and fixed at 0.0001 but an exponent at 1e-05.
  const std::vector<Case> cases = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {INF, "Infinity"},
      {-INF, "-Infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_compact(Value(c.value)), c.text);
    const Value back = parse(c.text);
    // Together with the exact value check, this requires the written text to read back as a real,
    // not an integer.
    EXPECT_TRUE(back.is_real());
    EXPECT_EQ(back.as_real(), c.value);
    // Needed because -0.0 == 0.0 is true; only signbit tells the two apart.
    EXPECT_EQ(std::signbit(back.as_real()), std::signbit(c.value));
  }
  // NaN is written as the NaN literal but cannot be checked by reading back, since NaN equals
  // nothing.
  EXPECT_EQ(write_compact(Value(std::nan(""))), "NaN");
  EXPECT_EQ(write_compact(Value(INT64_MIN_)), "-9223372036854775808");
}

TEST(JsonWrite, StringsEscapeOnlyWhatJsonRequires) {
  struct Case {
    std::string value;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"\0\x01\x0b\x1f"s, R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"São Paulo – ação € 😀", "\"São Paulo – ação € 😀\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(write_compact(Value(c.value)), c.text);
    // The opposite direction: the escaped text must read back to the original string.
    EXPECT_EQ(parse(c.text), Value(c.value));
  }
}

// ---------------------------------------------------------------------------------------
// The written form piece by piece, and the streamed reader.

// Writes `value` through a DocumentWriter, objects member by member, strings as strings.
void stream_value(DocumentWriter& writer, const Value& value) {
  // Only objects are opened member by member. Strings go through string(), and everything else,
  // arrays included, goes to value() whole.
  if (value.is_object()) {
    writer.begin_object();
    for (const auto& [key, member] : value.as_object()) {
      writer.key(key);
      stream_value(writer, member);
    }
    writer.end_object();
  } else if (value.is_string()) {
    writer.string(value.as_string());
  } else {
    writer.value(value);
  }
}

TEST(JsonWrite, PieceByPieceGivesTheWrittenForm) {
  Object nested;
  nested.set("vazio", Value(Object{}));
  nested.set("lista", Value(Array{Value(1), Value(Object{}), Value("ü\n")}));
  nested.set("real", Value(0.1));
  const std::vector<std::pair<const char*, Value>> documents = {
      {"settings", settings_document()},
      {"marker", marker_document()},
      {"empty object", Value(Object{})},
      {"nested objects and arrays", Value(Object{{"a", Value(std::move(nested))}, {"b", Value()}})},
  };
  for (const auto& [name, document] : documents) {
    // Every document is written with both newlines and block sizes 1, 7 and 65536; the
    // concatenated pieces must match write_document each time.
    for (const std::string newline : {"\n", "\r\n"}) {
      for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
        SCOPED_TRACE(std::string(name) + ", block " + std::to_string(block));
        std::string written;
        std::size_t pieces = 0;
        DocumentWriter writer(
            newline,
            [&](std::string_view text) {
              written.append(text);
              ++pieces;
            },
            block);
        stream_value(writer, document);
        // finish follows the outermost end_object; only after it is the collected text compared.
        writer.finish();
        EXPECT_EQ(written, write_document(document, newline));
        if (block == 1) {
          // With a block of 1, output must arrive in several pieces, not all at finish.
          EXPECT_GT(pieces, 1u);  // handed over as it was produced
        }
      }
    }
  }
}

TEST(JsonWrite, PieceByPieceRefusesTooDeepADocument) {
  DocumentWriter writer("\n", [](std::string_view) {});
  // Each pass opens an object and gives a key, so MAX_DEPTH objects are open and waiting for a
  // value.
  for (std::size_t i = 0; i < MAX_DEPTH; ++i) {
    writer.begin_object();
    writer.key("a");
  }
  EXPECT_THROW(writer.begin_object(), WriteError);
  // An empty newline is refused when the writer is built.
  EXPECT_THROW(DocumentWriter("", [](std::string_view) {}), WriteError);
}

// A text handed over in pieces of at most `piece` bytes.
class PiecesSource final : public ByteSource {
 public:
  PiecesSource(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  std::size_t read(char* buffer, std::size_t size) override {
    // Gives at most the caller's size, the piece size and what remains; at the end the remainder
    // is 0, so read returns 0.
    const std::size_t count = std::min({size, piece_, text_.size() - at_});
    text_.copy(buffer, count, at_);
    at_ += count;
    return count;
  }
  // Starts again from the first byte and counts each rewind, so a test can check how often the
  // reader re-read the text.
  void rewind() override {
    at_ = 0;
    ++rewinds;
  }
  int rewinds = 0;

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The object rebuilt from the streamed reader's events, the streamed object under its key.
class Rebuilt final : public StreamedObject {
 public:
  // Drops everything built so far, so a re-read after a rewind does not duplicate members; each
  // restart is counted.
  void restart() override {
    object = Object();
    streamed.reset();
    ++restarts;
  }
  void member(std::string_view key, Value value) override {
    // set makes a repeated top-level key keep its first place and take the last value, as parse
    // does.
    object.set(std::string(key), std::move(value));
  }
  void begin_streamed() override { streamed.emplace(); }
  // Collects the members of the streamed object, which arrive one at a time between begin_streamed
  // and end_streamed.
  void streamed_member(std::string_view key, const Value& value) override {
    streamed->set(std::string(key), value);
  }
  void end_streamed() override {
    // Stores the collected members under "files", the key this test passes to parse_streamed. set
    // keeps the first place if "files" was already seen.
    object.set("files", Value(std::move(*streamed)));
    streamed.reset();
  }
  Object object;
  std::optional<Object> streamed;
  int restarts = 0;
};

TEST(JsonParseStreamed, GivesWhatParseGivesInAnyPieces) {
  // The top object is one level, so "a" holds MAX_DEPTH - 1 arrays to reach exactly MAX_DEPTH.
  // Inside "files" there are two enclosing objects, hence MAX_DEPTH - 2. The too-deep texts add
  // one level each.
  const std::string depth_top = "{\"a\": " + nested_arrays(MAX_DEPTH - 1) + "}";
  const std::string too_deep_top = "{\"a\": " + nested_arrays(MAX_DEPTH) + "}";
  const std::string depth_files = "{\"files\": {\"a\": " + nested_arrays(MAX_DEPTH - 2) + "}}";
  const std::string too_deep_files = "{\"files\": {\"a\": " + nested_arrays(MAX_DEPTH - 1) + "}}";
  struct Case {
    const char* name;
    std::string text;
    bool rewritten = false;  // a number needs the whole text again
  };
  const std::vector<Case> cases = {
      {"empty object", "{}"},
      {"members, files in the middle",
       R"({"schema": 1, "files": {"a/b": "x", "c": [1, {"d": null}]}, "size": 2.5})"},
      {"repeated keys at both levels",
       R"({"files": {"x": "1", "y": true, "x": "2"}, "a": 1, "a": "last"})"},
      {"files repeated, the last an object", R"({"files": 1, "files": {"a": "b"}})"},
      {"files repeated, the last no object", R"({"files": {"a": "b"}, "files": []})"},
      {"files empty", R"({"files": {}})"},
      {"files nested in a member", R"({"a": {"files": {"b": 1}}})"},
      {"literals", R"({"a": NaN, "files": {"n": -Infinity}})"},
      {"an integer beyond 64 bits", R"({"files": {"k": 123456789012345678901234567890}})"},
      {"non-ASCII keys and values", "{\"files\": {\"s\xC3\xA3o/\xE2\x82\xAC\": \"\xC3\xBC\"}}"},
      {"nesting at the limit", depth_top},
      {"nesting at the limit inside files", depth_files},
      {"numbers beyond a double", R"({"a": 1e400, "files": {"b": -1e400}, "z": [1e-400]})", true},
      {"white space around", " \n{\"a\": 1}\r\n\t"},
      // Refused by parse or not an object.
      {"trailing comma after files", R"({"files": {"a": "b"},})"},
      {"data after the object", R"({"files": {"a": "b"}} x)"},
      {"NUL after the object", "{}\0"s},
      {"NUL and more after the object", "{\"a\": 1}\0{}"s},
      {"an array", "[1]"},
      {"a string", "\"s\""},
      {"a number", "1"},
      {"nothing", ""},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"encoded surrogate in a files key", "{\"files\": {\"\xED\xB0\x80\": 1}}"},
      {"lone surrogate escape in a key", R"({"\uDC00": 1})"},
      {"lone surrogate escape in a files key", R"({"files": {"\uDC00": "x"}})"},
      {"lone surrogate escape in a files value", R"({"files": {"a": "\uDC00"}})"},
      {"Latin-1 in a files value", "{\"files\": {\"a\": \"S\xE3o\"}}"},
      {"unknown literal", R"({"files": {"a": Inf}})"},
      {"too deep", too_deep_top},
      {"too deep inside files", too_deep_files},
      {"a number beyond a double, then a trailing comma", R"({"a": 1e400, "files": {},})", true},
      {"unterminated files", R"({"files": {"a": "b")"},
  };
  for (const Case& c : cases) {
    // parse decides the expected outcome: a ParseError or a non-object leaves this empty, and then
    // parse_streamed must return false.
    std::optional<Value> expected;
    try {
      Value value = parse(c.text);
      if (value.is_object()) {
        expected = std::move(value);
      }
    } catch (const ParseError&) {
    }
    // Pieces of 1 and 3 bytes split tokens everywhere; 1 << 20 is larger than any text here, so
    // one read takes it all.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      PiecesSource source(c.text, piece);
      Rebuilt rebuilt;
      const bool object = parse_streamed(source, "files", rebuilt);
      // ASSERT stops this case on a mismatch, since the comparison below needs a result on both
      // sides.
      ASSERT_EQ(object, expected.has_value());
      if (object) {
        // As written, since NaN equals nothing.
        EXPECT_EQ(write_compact(Value(rebuilt.object)), write_compact(*expected));
      }
      // Each rewind of the source must be matched by exactly one restart of the rebuilt object,
      // once for the marked cases and never otherwise.
      EXPECT_EQ(source.rewinds, c.rewritten ? 1 : 0);
      EXPECT_EQ(rebuilt.restarts, c.rewritten ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace kestrun_unified::json
