#pragma once
// The events Read() (read.h) reports a document as, in document order. Texts and keys arrive
// whole and as valid UTF-8; numbers with their value and the text they were written as. The views
// are valid only for the call. Two kinds of handler take them: the tree builder behind Parse(),
// and typed readers that fill a model's fields without building a tree.

#include <string_view>

namespace vmledger::platform::json {

class DocumentHandler {
 public:
  virtual ~DocumentHandler() = default;

  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  // The key of the next member of the innermost object.
  virtual void Key(std::string_view key) = 0;
  virtual void String(std::string_view text) = 0;
  // `value` is the nearest double (zero, signed as the text is, when the text is too small for
  // one); a number too large for a double is an error of Read and never arrives here.
  virtual void Number(double value, std::string_view text) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;
};

}  // namespace vmledger::platform::json
