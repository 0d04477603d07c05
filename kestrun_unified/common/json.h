// The project's one JSON document type: order-preserving objects with a hashed index (a
// repeated key keeps its first place and takes its last value, found in constant time),
// integers distinct from reals and booleans, and NaN and the infinities as reals.
//
// Reading: `parse` accepts standard JSON with white space around the value, plus the exact
// literals NaN, Infinity and -Infinity. A number with a fraction or an exponent is a real;
// an integer that fits in 64 bits is an integer (a larger one becomes a real, so it is never
// admitted where an integer is expected). A number beyond the range of a double becomes an
// infinity with its sign, however it is written (1.8e308, 1e400, an integer of 400 digits),
// and one below it a zero. A byte-order mark, invalid UTF-8 (including
// a \u escape of a lone surrogate, which UTF-8 cannot hold), raw control characters in
// strings, anything after the value and nesting deeper than MAX_DEPTH make the text invalid.
//
// Copying, comparing and destroying a value never recurse, whatever its depth; writing one
// nested deeper than MAX_DEPTH throws WriteError.
//
// Writing: `write_document` produces the written form of the launcher's files (two-space
// indent, one member or element per line, non-ASCII as itself, a final line end; NaN and the
// infinities as NaN, Infinity and -Infinity, which read back as the same values);
// `write_compact` the one-line request-body form (", " between members, ": " after keys).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrun_unified::json {

// Deepest nesting of arrays and objects that reading and writing accept.
inline constexpr std::size_t MAX_DEPTH = 256;

enum class Type { null, boolean, integer, real, string, array, object };

class Value;
class Object;
using Array = std::vector<Value>;

// Reading failed: not JSON, not UTF-8, too deep, or trailing data. Deliberately not a
// runtime_error: its text is the reader's own and never reaches the user.
class ParseError : public std::exception {
 public:
  explicit ParseError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Writing failed (a document nested deeper than MAX_DEPTH).
class WriteError : public std::exception {
 public:
  explicit WriteError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class Value {
 public:
  Value();  // null
  Value(std::nullptr_t);
  Value(bool b);
  Value(int i);
  Value(std::int64_t i);
  Value(double d);
  Value(const char* s);
  Value(std::string s);
  Value(std::string_view s);
  Value(Array a);
  Value(Object o);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::null; }
  bool is_bool() const { return type_ == Type::boolean; }
  bool is_integer() const { return type_ == Type::integer; }
  bool is_real() const { return type_ == Type::real; }
  bool is_number() const { return type_ == Type::integer || type_ == Type::real; }
  bool is_string() const { return type_ == Type::string; }
  bool is_array() const { return type_ == Type::array; }
  bool is_object() const { return type_ == Type::object; }

  // Accessors; calling one on a value of another type is a programming error and throws
  // std::logic_error.
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_real() const;
  double as_number() const;  // integer or real, as a double
  const std::string& as_string() const;
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // JSON value equality: numbers by value (100 == 100.0; an integer and a real are compared
  // exactly, also beyond 2^53), booleans never equal numbers, NaN equals nothing, objects
  // member by member in any order, arrays element by element.
  friend bool operator==(const Value& a, const Value& b);

 private:
  bool has_children() const;
  void copy_scalar(const Value& other) noexcept;
  void destroy() noexcept;
  void copy_from(const Value& other);

  Type type_ = Type::null;
  union {
    bool bool_;
    std::int64_t integer_;
    double real_;
  };
  std::string string_;
  std::unique_ptr<Array> array_;
  std::unique_ptr<Object> object_;
};

class Object {
 public:
  using Member = std::pair<std::string, Value>;

  Object() = default;
  Object(std::initializer_list<Member> members);

  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }

  // Constant time.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets `key`: a present key keeps its place and takes the value; a missing one is
  // appended at the end.
  void set(std::string key, Value value);
  // Removes `key`, leaving no gap (linear in the number of members). Returns whether it was
  // present.
  bool erase(std::string_view key);

  // Members in document order.
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }
  const std::vector<Member>& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend class Value;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Member> members_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

// Parses one JSON text. Throws ParseError.
Value parse(std::string_view text);

// The written form of the launcher's JSON files; `newline` is the platform's line end.
// Throws WriteError.
std::string write_document(const Value& value, std::string_view newline);

// The one-line request-body form. Throws WriteError.
std::string write_compact(const Value& value);

// The written form produced piece by piece, for a document too large to hold whole in memory:
// the same bytes as write_document gives for the same members in the same order. Finished
// text goes to `sink` whenever more than `block` bytes wait, the rest at finish(). Members are
// written as given; a repeated key is written twice. Throws WriteError, and whatever `sink`
// throws.
class DocumentWriter {
 public:
  using Sink = std::function<void(std::string_view text)>;
  DocumentWriter(std::string_view newline, Sink sink, std::size_t block = 65536);

  void begin_object();
  // The key of the next member of the innermost open object.
  void key(std::string_view key);
  // A whole value: the next member's, or the document's own.
  void value(const Value& value);
  void string(std::string_view text);  // a string value, without building a Value
  void end_object();
  // After the document's value: the final line end and everything still waiting.
  void finish();

 private:
  void flush_when_full();

  std::string newline_;
  Sink sink_;
  std::size_t block_;
  std::string waiting_;
  std::vector<std::size_t> members_;  // per open object, the members written so far
};

// A reader's events for parse_streamed: the members of the top-level object one by one, with
// the object under one chosen key taken member by member instead of built whole.
class StreamedObject {
 public:
  virtual ~StreamedObject() = default;
  // Starting (again) from the beginning of the text: everything received so far is void.
  virtual void restart() = 0;
  // A member of the top-level object, except an object under the streamed key.
  virtual void member(std::string_view key, Value value) = 0;
  // The streamed key's value is an object: its members follow, then end_streamed().
  virtual void begin_streamed() = 0;
  virtual void streamed_member(std::string_view key, const Value& value) = 0;
  virtual void end_streamed() = 0;
};

// The bytes of a text for parse_streamed.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills up to `size` bytes of `buffer`; returns how many, 0 at the end.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Starts again from the first byte.
  virtual void rewind() = 0;
};

// Reads one JSON text from `source` under the rules of `parse`, handing the top-level
// object's members to `handler` as they are read and keeping no more than the member being
// read. Returns true when the text is a JSON object; false when it is not JSON or holds
// another value, and the events received before a false result are then void. Only where a
// number's text needs rewriting (as parse does for 1e400) is the source read again whole and
// the handler restarted over it. Throws whatever `source` and `handler` throw.
bool parse_streamed(ByteSource& source, std::string_view streamed_key, StreamedObject& handler);

}  // namespace kestrun_unified::json
