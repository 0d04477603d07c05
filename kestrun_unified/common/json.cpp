// The JSON document type, its reader (RapidJSON's SAX reader, iterative, feeding the
// order-preserving document) and its two writers.
#include "kestrun_unified/common/json.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace kestrun_unified::json {

namespace {

[[noreturn]] void wrong_type(const char* wanted) {
  throw std::logic_error(std::string("JSON value is not ") + wanted);
}

// Integer and real compared exactly: the real must be integral and within the range of
// int64 for the two to be equal, so 2^63 never equals INT64_MAX.
bool integer_equals_real(std::int64_t i, double d) {
  constexpr double two_to_63 = 9223372036854775808.0;
  if (!(d >= -two_to_63 && d < two_to_63) || std::trunc(d) != d) {
    return false;
  }
  return static_cast<std::int64_t>(d) == i;
}

using PendingPairs = std::vector<std::pair<const Value*, const Value*>>;

// Queues the members of two objects for comparison; false when their keys differ.
bool queue_members(const Object& a, const Object& b, PendingPairs& pending) {
  if (a.size() != b.size()) {
    return false;
  }
  for (const auto& [key, value] : a) {
    const Value* other = b.find(key);
    if (other == nullptr) {
      return false;
    }
    pending.emplace_back(&value, other);
  }
  return true;
}

// Compares every queued pair with an explicit work list instead of recursion.
bool equal_pending(PendingPairs& pending) {
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->is_number() && b->is_number()) {
      bool equal;
      if (a->is_integer() && b->is_integer()) {
        equal = a->as_integer() == b->as_integer();
      } else if (a->is_integer()) {
        equal = integer_equals_real(a->as_integer(), b->as_real());
      } else if (b->is_integer()) {
        equal = integer_equals_real(b->as_integer(), a->as_real());
      } else {
        equal = a->as_real() == b->as_real();
      }
      if (!equal) {
        return false;
      }
      continue;
    }
    if (a->type() != b->type()) {
      return false;
    }
    switch (a->type()) {
      case Type::null:
        break;
      case Type::boolean:
        if (a->as_bool() != b->as_bool()) {
          return false;
        }
        break;
      case Type::string:
        if (a->as_string() != b->as_string()) {
          return false;
        }
        break;
      case Type::array: {
        const Array& x = a->as_array();
        const Array& y = b->as_array();
        if (x.size() != y.size()) {
          return false;
        }
        for (std::size_t i = 0; i < x.size(); ++i) {
          pending.emplace_back(&x[i], &y[i]);
        }
        break;
      }
      case Type::object:
        if (!queue_members(a->as_object(), b->as_object(), pending)) {
          return false;
        }
        break;
      case Type::integer:
      case Type::real:
        break;  // handled above
    }
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Value

Value::Value() : integer_(0) {}
Value::Value(std::nullptr_t) : Value() {}
Value::Value(bool b) : type_(Type::boolean), bool_(b) {}
Value::Value(int i) : type_(Type::integer), integer_(i) {}
Value::Value(std::int64_t i) : type_(Type::integer), integer_(i) {}
Value::Value(double d) : type_(Type::real), real_(d) {}
Value::Value(const char* s) : type_(Type::string), integer_(0), string_(s) {}
Value::Value(std::string s) : type_(Type::string), integer_(0), string_(std::move(s)) {}
Value::Value(std::string_view s) : type_(Type::string), integer_(0), string_(s) {}
Value::Value(Array a)
    : type_(Type::array), integer_(0), array_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Object o)
    : type_(Type::object), integer_(0), object_(std::make_unique<Object>(std::move(o))) {}

Value::Value(const Value& other) : integer_(0) {
  copy_from(other);
}

Value::Value(Value&& other) noexcept
    : type_(other.type_),
      integer_(0),
      string_(std::move(other.string_)),
      array_(std::move(other.array_)),
      object_(std::move(other.object_)) {
  copy_scalar(other);
  other.type_ = Type::null;
}

void Value::copy_scalar(const Value& other) noexcept {
  switch (other.type_) {
    case Type::boolean:
      bool_ = other.bool_;
      break;
    case Type::integer:
      integer_ = other.integer_;
      break;
    case Type::real:
      real_ = other.real_;
      break;
    default:
      integer_ = 0;
      break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);  // `other` may live inside *this
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Value taken(std::move(other));  // `other` may live inside *this
    destroy();
    type_ = taken.type_;
    copy_scalar(taken);
    string_ = std::move(taken.string_);
    array_ = std::move(taken.array_);
    object_ = std::move(taken.object_);
    taken.type_ = Type::null;
  }
  return *this;
}

Value::~Value() {
  destroy();
}

bool Value::has_children() const {
  return (array_ && !array_->empty()) || (object_ && !object_->empty());
}

// Destroys the tree without recursion: every descendant that still holds children is moved
// into a flat work list first, so no destructor below runs deeper than one level.
void Value::destroy() noexcept {
  if (has_children()) {
    std::vector<Value> pending;
    auto take_nested = [&pending](Value& v) {
      if (v.array_) {
        for (Value& child : *v.array_) {
          if (child.has_children()) {
            pending.push_back(std::move(child));
          }
        }
      }
      if (v.object_) {
        for (auto& member : v.object_->members_) {
          if (member.second.has_children()) {
            pending.push_back(std::move(member.second));
          }
        }
      }
    };
    take_nested(*this);
    while (!pending.empty()) {
      Value v = std::move(pending.back());
      pending.pop_back();
      take_nested(v);
    }
  }
  array_.reset();
  object_.reset();
  string_.clear();
  type_ = Type::null;
}

// Copies the tree without recursion. *this is null on entry.
void Value::copy_from(const Value& other) {
  std::vector<std::pair<const Value*, Value*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [src, dst] = pending.back();
    pending.pop_back();
    switch (src->type_) {
      case Type::null:
      case Type::boolean:
      case Type::integer:
      case Type::real:
        dst->copy_scalar(*src);
        break;
      case Type::string:
        dst->string_ = src->string_;
        break;
      case Type::array: {
        const Array& from = *src->array_;
        dst->array_ = std::make_unique<Array>(from.size());
        Array& to = *dst->array_;
        for (std::size_t i = 0; i < from.size(); ++i) {
          pending.emplace_back(&from[i], &to[i]);
        }
        break;
      }
      case Type::object: {
        const Object& from = *src->object_;
        dst->object_ = std::make_unique<Object>();
        Object& to = *dst->object_;
        to.members_.reserve(from.members_.size());  // the addresses queued below stay valid
        for (const auto& member : from.members_) {
          to.members_.emplace_back(member.first, Value());
        }
        to.index_ = from.index_;
        for (std::size_t i = 0; i < from.members_.size(); ++i) {
          pending.emplace_back(&from.members_[i].second, &to.members_[i].second);
        }
        break;
      }
    }
    dst->type_ = src->type_;
  }
}

bool Value::as_bool() const {
  if (type_ != Type::boolean) {
    wrong_type("a boolean");
  }
  return bool_;
}

std::int64_t Value::as_integer() const {
  if (type_ != Type::integer) {
    wrong_type("an integer");
  }
  return integer_;
}

double Value::as_real() const {
  if (type_ != Type::real) {
    wrong_type("a real");
  }
  return real_;
}

double Value::as_number() const {
  if (type_ == Type::integer) {
    return static_cast<double>(integer_);
  }
  if (type_ != Type::real) {
    wrong_type("a number");
  }
  return real_;
}

const std::string& Value::as_string() const {
  if (type_ != Type::string) {
    wrong_type("a string");
  }
  return string_;
}

const Array& Value::as_array() const {
  if (type_ != Type::array) {
    wrong_type("an array");
  }
  return *array_;
}

Array& Value::as_array() {
  if (type_ != Type::array) {
    wrong_type("an array");
  }
  return *array_;
}

const Object& Value::as_object() const {
  if (type_ != Type::object) {
    wrong_type("an object");
  }
  return *object_;
}

Object& Value::as_object() {
  if (type_ != Type::object) {
    wrong_type("an object");
  }
  return *object_;
}

bool operator==(const Value& a, const Value& b) {
  PendingPairs pending{{&a, &b}};
  return equal_pending(pending);
}

// ---------------------------------------------------------------------------------------
// Object

Object::Object(std::initializer_list<Member> members) {
  for (const Member& member : members) {
    set(member.first, member.second);
  }
}

const Value* Object::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].second;
}

Value* Object::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &members_[it->second].second;
}

void Object::set(std::string key, Value value) {
  if (auto it = index_.find(key); it != index_.end()) {
    members_[it->second].second = std::move(value);
    return;
  }
  members_.emplace_back(key, std::move(value));
  try {
    index_.emplace(std::move(key), members_.size() - 1);
  } catch (...) {
    members_.pop_back();
    throw;
  }
}

bool Object::erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) {
    return false;
  }
  const std::size_t position = it->second;
  index_.erase(it);
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(position));
  for (auto& entry : index_) {
    if (entry.second > position) {
      --entry.second;
    }
  }
  return true;
}

bool operator==(const Object& a, const Object& b) {
  PendingPairs pending;
  return queue_members(a, b, pending) && equal_pending(pending);
}

// ---------------------------------------------------------------------------------------
// Reading

namespace {

// RapidJSON has already refused every invalid byte sequence of the text itself; the one way
// its output can still hold one is a \u escape of a lone low surrogate (\uDC00 to \uDFFF),
// which it encodes as ED B0..BF xx. (A lone high surrogate it refuses.) A surrogate has no
// UTF-8 form, so such a string is invalid.
bool holds_encoded_surrogate(std::string_view s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xED && static_cast<unsigned char>(s[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

// The decimal exponent of the leading significant digit of a JSON number with a nonzero
// digit, saturated far beyond the range of a double. Used only to tell an overflow from an
// underflow once the conversion reported the value out of range.
long long leading_exponent(std::string_view number) {
  constexpr long long saturation = 1'000'000'000;
  std::size_t i = number.empty() || number[0] != '-' ? 0 : 1;
  const std::size_t int_begin = i;
  while (i < number.size() && number[i] >= '0' && number[i] <= '9') {
    ++i;
  }
  const std::size_t int_end = i;
  long long lead = 0;
  bool found = false;
  for (std::size_t k = int_begin; k < int_end; ++k) {
    if (number[k] != '0') {
      lead = static_cast<long long>(int_end - k) - 1;
      found = true;
      break;
    }
  }
  if (i < number.size() && number[i] == '.') {
    ++i;
    for (std::size_t j = 0; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i, ++j) {
      if (!found && number[i] != '0') {
        lead = -static_cast<long long>(j) - 1;
        found = true;
      }
    }
  }
  long long exponent = 0;
  if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) {
      negative = number[i] == '-';
      ++i;
    }
    for (; i < number.size(); ++i) {
      exponent = std::min(saturation, exponent * 10 + (number[i] - '0'));
    }
    if (negative) {
      exponent = -exponent;
    }
  }
  return lead + exponent;
}

// A real from its JSON text, independent of the process locale. A value beyond the range of
// a double becomes an infinity, one below it a zero, each with the number's sign.
std::optional<double> to_real(std::string_view number) {
  double d = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), d);
  if (error == std::errc::result_out_of_range) {
    const bool negative = number[0] == '-';
    if (leading_exponent(number) > 0) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  if (error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return d;
}

// Receives the reader's events and builds the document. A refusal of its own is recorded in
// `refusal` and ends the reading by returning false.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  Builder() { frames_.reserve(MAX_DEPTH); }

  Value take_root() { return std::move(root_); }
  const std::string& refusal() const { return refusal_; }
  // Containers open now; 0 once a value is complete.
  std::size_t depth() const { return frames_.size(); }

  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view number(text, length);
    // The reader's NaN/Infinity option also lets "Inf", "-Inf" and "-NaN" through; only the
    // three literals below are JSON's usual extension.
    if (number == "NaN") {
      return add(Value(std::numeric_limits<double>::quiet_NaN()));
    }
    if (number == "Infinity") {
      return add(Value(std::numeric_limits<double>::infinity()));
    }
    if (number == "-Infinity") {
      return add(Value(-std::numeric_limits<double>::infinity()));
    }
    if (number.find_first_of("NI") != std::string_view::npos) {
      return refuse("unknown literal " + std::string(number));
    }
    if (number.find_first_of(".eE") != std::string_view::npos) {
      return add_real(number);
    }
    std::int64_t i = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), i);
    if (error == std::errc::result_out_of_range) {
      // An integer beyond 64 bits is kept as a real (an infinity beyond a double), so no rule
      // that wants an integer ever admits it.
      return add_real(number);
    }
    if (error != std::errc() || end != number.data() + number.size()) {
      return refuse("unreadable number " + std::string(number));
    }
    return add(Value(i));
  }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (holds_encoded_surrogate(s)) {
      return refuse("lone surrogate escape in a string");
    }
    return add(Value(s));
  }

  bool Key(const char* text, rapidjson::SizeType length, bool) {
    const std::string_view s(text, length);
    if (holds_encoded_surrogate(s)) {
      return refuse("lone surrogate escape in a key");
    }
    frames_.back().key.assign(s);
    return true;
  }

  bool StartObject() { return open(Value(Object())); }
  bool StartArray() { return open(Value(Array())); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  struct Frame {
    Value container;
    std::string key;  // the pending member's key, in an object
  };

  bool add_real(std::string_view number) {
    const std::optional<double> d = to_real(number);
    return d ? add(Value(*d)) : refuse("unreadable number " + std::string(number));
  }

  bool refuse(std::string reason) {
    refusal_ = std::move(reason);
    return false;
  }

  bool open(Value container) {
    if (frames_.size() >= MAX_DEPTH) {
      return refuse("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
    frames_.push_back(Frame{std::move(container), {}});
    return true;
  }

  bool close() {
    Value done = std::move(frames_.back().container);
    frames_.pop_back();
    return add(std::move(done));
  }

  bool add(Value value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = frames_.back(); top.container.is_array()) {
      top.container.as_array().push_back(std::move(value));
    } else {
      // A repeated key keeps its first place and takes its last value.
      top.container.as_object().set(std::move(top.key), std::move(value));
      top.key.clear();
    }
    return true;
  }

  std::vector<Frame> frames_;
  Value root_;
  std::string refusal_;
};

// The end of the JSON number that starts at `at`, or `at` when none starts there:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
std::size_t number_end(std::string_view text, std::size_t at) {
  const auto digits = [&](std::size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') {
      ++from;
    }
    return from;
  };
  std::size_t i = at;
  if (i < text.size() && text[i] == '-') {
    ++i;
  }
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (i < text.size() && text[i] >= '1' && text[i] <= '9') {
    i = digits(i);
  } else {
    return at;
  }
  if (i < text.size() && text[i] == '.') {
    const std::size_t fraction = digits(i + 1);
    if (fraction == i + 1) {
      return at;
    }
    i = fraction;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t exponent = i + 1;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) {
      ++exponent;
    }
    const std::size_t end = digits(exponent);
    if (end == exponent) {
      return at;
    }
    i = end;
  }
  return i;
}

void append_real(std::string& out, double d);

// RapidJSON refuses a number whose written exponent lies beyond the range of a double (1e400,
// even 0e400) and an integer of more than about 309 digits, although it hands every number
// over as text. From `from` on (a place outside any string), every number that is neither
// an integer of 64 bits nor otherwise harmless to the reader is replaced by a text that reads
// as the same value: Infinity or -Infinity beyond the range of a double, the shortest text
// of the double otherwise. Strings are copied unchanged; so is everything the reader will
// refuse anyway, which this rewriting never turns into valid JSON.
std::string with_readable_numbers(std::string_view text, std::size_t from) {
  std::string out(text.substr(0, from));
  out.reserve(text.size());
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') {
        end += text[end] == '\\' ? 2 : 1;
      }
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    const std::size_t end = number_end(text, i);
    if (end == i) {
      out += c;
      ++i;
      continue;
    }
    const std::string_view number = text.substr(i, end - i);
    std::int64_t integer = 0;
    const auto [last, error] =
        std::from_chars(number.data(), number.data() + number.size(), integer);
    if (error == std::errc() && last == number.data() + number.size()) {
      out.append(number);  // an integer of 64 bits reads as it is
    } else if (const std::optional<double> value = to_real(number)) {
      append_real(out, *value);
    } else {
      out.append(number);
    }
    i = end;
  }
  return out;
}

constexpr unsigned PARSE_FLAGS =
    rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
    rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseNanAndInfFlag;

}  // namespace

Value parse(std::string_view text) {
  rapidjson::Reader reader;
  rapidjson::MemoryStream stream(text.data(), text.size());
  Builder builder;
  rapidjson::ParseResult result = reader.Parse<PARSE_FLAGS>(stream, builder);
  if (!result && result.Code() == rapidjson::kParseErrorNumberTooBig && builder.refusal().empty()) {
    // Once, from the first refused number on: a number too large for a double is an
    // infinity, as everywhere else in this reader.
    const std::string rewritten = with_readable_numbers(text, result.Offset());
    rapidjson::MemoryStream again(rewritten.data(), rewritten.size());
    Builder second;
    const rapidjson::ParseResult second_result = reader.Parse<PARSE_FLAGS>(again, second);
    if (second_result) {
      if (again.Tell() != rewritten.size()) {
        throw ParseError("data after the value");
      }
      return second.take_root();
    }
    // The text is invalid for another reason as well; report the first refusal.
  }
  if (!result) {
    if (!builder.refusal().empty()) {
      throw ParseError(builder.refusal() + " at offset " + std::to_string(result.Offset()));
    }
    throw ParseError(std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
                     std::to_string(result.Offset()));
  }
  // The reader takes a NUL byte for the end of the text; anything from there on is data
  // after the value.
  if (stream.Tell() != text.size()) {
    throw ParseError("data after the value at offset " + std::to_string(stream.Tell()));
  }
  return builder.take_root();
}

// ---------------------------------------------------------------------------------------
// Streamed reading

namespace {

// A RapidJSON input stream over a ByteSource, one block at a time.
class SourceStream {
 public:
  using Ch = char;
  explicit SourceStream(ByteSource& source) : source_(source) {}

  Ch Peek() {
    if (position_ == size_ && !ended_) {
      fill();
    }
    return position_ < size_ ? buffer_[position_] : '\0';
  }
  Ch Take() {
    const Ch c = Peek();
    if (position_ < size_) {
      ++position_;
      ++count_;
    }
    return c;
  }
  std::size_t Tell() const { return count_; }
  // Whether every byte of the source has been taken (a NUL byte reads as the end otherwise).
  bool at_end() {
    Peek();
    return position_ == size_ && ended_;
  }

  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }

 private:
  void fill() {
    position_ = 0;
    size_ = source_.read(buffer_.get(), BLOCK);
    ended_ = size_ == 0;
  }

  static constexpr std::size_t BLOCK = 65536;
  ByteSource& source_;
  std::unique_ptr<char[]> buffer_ = std::make_unique_for_overwrite<char[]>(BLOCK);
  std::size_t position_ = 0;
  std::size_t size_ = 0;
  std::size_t count_ = 0;
  bool ended_ = false;
};

// Receives the reader's events and hands the top-level object's members to a StreamedObject,
// building each member's value with a Builder (the streamed object's members one by one).
class Streamer : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Streamer> {
 public:
  Streamer(std::string_view streamed_key, StreamedObject& handler)
      : streamed_key_(streamed_key), handler_(handler) {}

  const std::string& refusal() const {
    return builder_.refusal().empty() ? refusal_ : builder_.refusal();
  }

  bool Null() {
    return scalar([&] { return builder_.Null(); });
  }
  bool Bool(bool b) {
    return scalar([&] { return builder_.Bool(b); });
  }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return scalar([&] { return builder_.RawNumber(text, length, copy); });
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) {
    return scalar([&] { return builder_.String(text, length, copy); });
  }

  bool Key(const char* text, rapidjson::SizeType length, bool copy) {
    if (building()) {
      return builder_.Key(text, length, copy);
    }
    const std::string_view key(text, length);
    if (holds_encoded_surrogate(key)) {
      refusal_ = "lone surrogate escape in a key";
      return false;
    }
    (level_ == Level::streamed ? streamed_member_key_ : member_key_).assign(key);
    return true;
  }

  bool StartObject() {
    switch (level_) {
      case Level::outside:
        level_ = Level::top;
        return true;
      case Level::top:
        if (!building() && member_key_ == streamed_key_) {
          level_ = Level::streamed;
          handler_.begin_streamed();
          return true;
        }
        break;
      case Level::streamed:
        break;
    }
    return open([&] { return builder_.StartObject(); });
  }
  bool StartArray() {
    if (level_ == Level::outside) {
      refusal_ = "not an object";
      return false;
    }
    return open([&] { return builder_.StartArray(); });
  }
  bool EndObject(rapidjson::SizeType count) {
    if (building()) {
      return close([&] { return builder_.EndObject(count); });
    }
    if (level_ == Level::streamed) {
      level_ = Level::top;
      handler_.end_streamed();
    } else {
      level_ = Level::outside;
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType count) {
    return close([&] { return builder_.EndArray(count); });
  }

 private:
  enum class Level { outside, top, streamed };

  bool building() const { return builder_.depth() > 0; }
  // Levels of nesting around the member being built.
  std::size_t outer_depth() const { return level_ == Level::streamed ? 2 : 1; }

  template <typename Event>
  bool scalar(Event event) {
    if (level_ == Level::outside) {
      refusal_ = "not an object";
      return false;
    }
    if (!event()) {
      return false;
    }
    return building() || deliver();
  }
  template <typename Event>
  bool open(Event event) {
    if (outer_depth() + builder_.depth() >= MAX_DEPTH) {
      refusal_ = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
      return false;
    }
    return event();
  }
  template <typename Event>
  bool close(Event event) {
    if (!event()) {
      return false;
    }
    return building() || deliver();
  }

  // A member's value is complete.
  bool deliver() {
    if (level_ == Level::streamed) {
      handler_.streamed_member(streamed_member_key_, builder_.take_root());
    } else {
      handler_.member(member_key_, builder_.take_root());
    }
    return true;
  }

  std::string_view streamed_key_;
  StreamedObject& handler_;
  Builder builder_;
  Level level_ = Level::outside;
  std::string member_key_;
  std::string streamed_member_key_;
  std::string refusal_;
};

// Every byte of the source, from its start.
std::string whole_text(ByteSource& source) {
  source.rewind();
  std::string text;
  char block[65536];
  while (const std::size_t got = source.read(block, sizeof block)) {
    text.append(block, got);
  }
  return text;
}

}  // namespace

bool parse_streamed(ByteSource& source, std::string_view streamed_key, StreamedObject& handler) {
  rapidjson::Reader reader;
  std::size_t refused_at = 0;
  {
    SourceStream stream(source);
    Streamer streamer(streamed_key, handler);
    const rapidjson::ParseResult result = reader.Parse<PARSE_FLAGS>(stream, streamer);
    if (result) {
      return stream.at_end();
    }
    if (result.Code() != rapidjson::kParseErrorNumberTooBig || !streamer.refusal().empty()) {
      return false;
    }
    refused_at = result.Offset();
  }
  // As parse does: once, from the first refused number on, over the whole text.
  const std::string text = whole_text(source);
  if (refused_at > text.size()) {
    return false;  // the source changed under the reader
  }
  const std::string rewritten = with_readable_numbers(text, refused_at);
  handler.restart();
  rapidjson::MemoryStream again(rewritten.data(), rewritten.size());
  Streamer streamer(streamed_key, handler);
  const rapidjson::ParseResult result = reader.Parse<PARSE_FLAGS>(again, streamer);
  return result && again.Tell() == rewritten.size();
}

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// The shortest text that reads back as the same double, in the form Python's repr gives:
// positional notation with at least one decimal for decimal exponents from -4 to 15
// ("1.0", "0.0001", "1e+16" and "1e-05" beyond), NaN and the infinities as JSON's usual
// extension literals.
void append_real(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text[0] == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits(text.substr(0, e));
  if (digits.size() > 1) {
    digits.erase(1, 1);  // the decimal point after the first digit
  }
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    } else if (point >= count) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    }
    return;
  }
  out += digits[0];
  if (count > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) {
    out += '0';
  }
  out += std::to_string(magnitude);
}

void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += hex[static_cast<unsigned char>(c) >> 4];
          out += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
          out += c;  // everything else, non-ASCII included, as itself
        }
    }
  }
  out += '"';
}

class Writer {
 public:
  // An empty `newline` selects the one-line form.
  explicit Writer(std::string_view newline) : newline_(newline) {}

  std::string take() { return std::move(out_); }

  void write(const Value& value, std::size_t depth) {
    switch (value.type()) {
      case Type::null:
        out_ += "null";
        break;
      case Type::boolean:
        out_ += value.as_bool() ? "true" : "false";
        break;
      case Type::integer:
        out_ += std::to_string(value.as_integer());
        break;
      case Type::real:
        append_real(out_, value.as_real());
        break;
      case Type::string:
        append_string(out_, value.as_string());
        break;
      case Type::array: {
        const Array& array = value.as_array();
        enter(depth);
        if (array.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        for (std::size_t i = 0; i < array.size(); ++i) {
          separate(i, depth + 1);
          write(array[i], depth + 1);
        }
        end_line(depth);
        out_ += ']';
        break;
      }
      case Type::object: {
        const Object& object = value.as_object();
        enter(depth);
        if (object.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        std::size_t i = 0;
        for (const auto& [key, member] : object) {
          separate(i++, depth + 1);
          append_string(out_, key);
          out_ += ": ";
          write(member, depth + 1);
        }
        end_line(depth);
        out_ += '}';
        break;
      }
    }
  }

 private:
  static void enter(std::size_t depth) {
    if (depth >= MAX_DEPTH) {
      throw WriteError("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
    }
  }

  // Before the element or member at `index` of a container whose items sit at `depth`.
  void separate(std::size_t index, std::size_t depth) {
    if (newline_.empty()) {
      if (index > 0) {
        out_ += ", ";
      }
      return;
    }
    if (index > 0) {
      out_ += ',';
    }
    end_line(depth);
  }

  void end_line(std::size_t depth) {
    if (!newline_.empty()) {
      out_ += newline_;
      out_.append(2 * depth, ' ');
    }
  }

  std::string_view newline_;
  std::string out_;
};

}  // namespace

std::string write_document(const Value& value, std::string_view newline) {
  if (newline.empty()) {
    throw WriteError("a document needs a line end");
  }
  Writer writer(newline);
  writer.write(value, 0);
  std::string out = writer.take();
  out += newline;
  return out;
}

std::string write_compact(const Value& value) {
  Writer writer({});
  writer.write(value, 0);
  return writer.take();
}

DocumentWriter::DocumentWriter(std::string_view newline, Sink sink, std::size_t block)
    : newline_(newline), sink_(std::move(sink)), block_(block) {
  if (newline_.empty()) {
    throw WriteError("a document needs a line end");
  }
  waiting_.reserve(block_ + 1024);
}

void DocumentWriter::begin_object() {
  if (members_.size() >= MAX_DEPTH) {
    throw WriteError("nesting deeper than " + std::to_string(MAX_DEPTH) + " levels");
  }
  waiting_ += '{';
  members_.push_back(0);
}

void DocumentWriter::key(std::string_view key) {
  if (members_.back()++ > 0) {
    waiting_ += ',';
  }
  waiting_ += newline_;
  waiting_.append(2 * members_.size(), ' ');
  append_string(waiting_, key);
  waiting_ += ": ";
}

void DocumentWriter::value(const Value& value) {
  Writer writer(newline_);
  writer.write(value, members_.size());
  waiting_ += writer.take();
  flush_when_full();
}

void DocumentWriter::string(std::string_view text) {
  append_string(waiting_, text);
  flush_when_full();
}

void DocumentWriter::end_object() {
  const std::size_t count = members_.back();
  members_.pop_back();
  if (count > 0) {
    waiting_ += newline_;
    waiting_.append(2 * members_.size(), ' ');
  }
  waiting_ += '}';
  flush_when_full();
}

void DocumentWriter::finish() {
  waiting_ += newline_;
  sink_(waiting_);
  waiting_.clear();
}

void DocumentWriter::flush_when_full() {
  if (waiting_.size() >= block_) {
    sink_(waiting_);
    waiting_.clear();
  }
}

}  // namespace kestrun_unified::json
