#pragma once
// A JSON value tree of our own, as Parse() (decode.h) builds it.
//
// Unlike a general-purpose DOM it keeps what strict typed decoding needs to see: every number
// with the text it was written as (so "1.0" and "1e3" can be told from "1", and integers up to
// 64 bits read back exactly) and every object member in document order, repeated keys included.
// A plain value: copyable and movable, not thread-safe for concurrent mutation.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vmledger::platform::json {

class Value;

// A number: its double-precision value and its text as it stood in the document.
struct Number {
  double value = 0;
  std::string text;

  friend bool operator==(const Number&, const Number&) = default;
};

using Array = std::vector<Value>;
// Members in document order; a key may occur more than once.
using Object = std::vector<std::pair<std::string, Value>>;

class Value final {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() = default;  // null
  explicit Value(bool b) : v_(b) {}
  explicit Value(Number n) : v_(std::move(n)) {}
  explicit Value(std::string s) : v_(std::move(s)) {}
  explicit Value(Array a) : v_(std::move(a)) {}
  explicit Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }

  // The value of that kind, or nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  // The alternatives stand in the order of Kind.
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_ = nullptr;
};

}  // namespace vmledger::platform::json
