#pragma once
// Writes JSON with one tab per level of nesting and a blank after each colon, one member or
// element per line, empty arrays and objects as "[]" and "{}", texts with "<", ">" and "&"
// escaped: the layout of the console dump. The caller drives it in document order (Key before
// each member value); it checks that order only with assertions.
//
// Appends to a string the caller owns, which must outlive the writer. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.h"

namespace vmledger::platform::json {

class IndentedWriter final {
 public:
  explicit IndentedWriter(std::string& out) : out_(out) {}
  IndentedWriter(const IndentedWriter&) = delete;
  IndentedWriter& operator=(const IndentedWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next member of the innermost object.
  void Key(std::string_view key);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Float(double value);
  void Bool(bool value);
  void Null();
  // A whole tree; objects keep their members in the order they have.
  void Write(const Value& value);

 private:
  struct Level {
    bool is_object;
    std::size_t count = 0;
  };

  void BeforeValue();
  void Begin(bool is_object, char open);
  void End(char close);
  void NewLine(std::size_t depth);

  std::string& out_;
  std::vector<Level> open_;
  bool after_key_ = false;
};

}  // namespace vmledger::platform::json
