#pragma once
// Strict JSON decoding in two steps: Parse() reads a document into a Value tree, and the Decode*
// helpers read parts of that tree into typed fields, failing on any value of the wrong kind with
// an error that names where in the document it stood. A typed reader that takes the document's
// events straight into its fields (read.h) uses the same rules and texts through the helpers
// that take a kind or a number's text.
//
// All functions are thread-compatible (no shared state) and never throw.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/read.h"
#include "platform/json/value.h"

namespace vmledger::platform::json {

// Parses exactly one JSON value; only white space may stand before or after it, so the empty
// text is an error. Each byte of invalid UTF-8 in a text or a key becomes U+FFFD. A number too
// large for a double (1e400) is an error wherever it stands; one too small for it reads as zero.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

// Where a value stands in a document, for error texts: a chain of keys that lives on the stack
// of the callers, so no text is built unless an error is.
class Path final {
 public:
  static Path Root() { return Path(nullptr, {}); }
  // `key` must outlive the child.
  Path Child(std::string_view key) const { return Path(this, key); }
  // The keys joined by "." ("cloudEvent.data.ChainId"); "value" for the root.
  std::string Text() const;

 private:
  Path(const Path* parent, std::string_view key) : parent_(parent), key_(key) {}

  const Path* parent_;
  std::string_view key_;
};

// Typed reads. Each consumes `v` (a text is moved out of it), leaves `out` as it was when `v` is
// null, and otherwise sets `out` or returns an error naming `at` and leaves `out` unspecified.
//
// A text.
Error DecodeText(Value& v, const Path& at, std::string& out);
// An integer in the 64-bit signed range, written without a fraction or an exponent.
Error DecodeInt64(const Value& v, const Path& at, std::int64_t& out);
// The same for a number's text as the document has it.
Error DecodeInt64(std::string_view number_text, const Path& at, std::int64_t& out);
// true or false.
Error DecodeBool(const Value& v, const Path& at, bool& out);
// Any value, kept as a map would keep it: in every object (at any depth) the members sorted by
// key, byte by byte, and of a repeated key only the last.
void DecodeAny(Value& v, Value& out);

// The index in `names` of the name that `key` matches: an exact match if there is one, else the
// first name equal to `key` under Unicode simple case folding ("ID" for "id", U+017F for "s",
// U+212A KELVIN SIGN for "k"). `names` must be ASCII. names.size() when nothing matches.
std::size_t MatchKey(std::string_view key, std::span<const std::string_view> names);

// The error for a value of the wrong kind at `at`, naming what was expected ("a text").
Error WrongKind(const Value& v, const Path& at, std::string_view expected);
Error WrongKind(Value::Kind found, const Path& at, std::string_view expected);

// Reads an object member by member: for each member whose key matches one of `names`
// (MatchKey), in document order, calls decode_member(index, value, path) -> Error and stops at
// the first error. A repeated key is thus decoded again into the same field: the later value
// wins, and for an object field the later members add to the earlier ones. Members that match no
// name are skipped; null decodes nothing; any other kind is an error.
template <typename DecodeMember>
Error DecodeObject(Value& v, const Path& at, std::span<const std::string_view> names,
                   DecodeMember&& decode_member) {
  if (v.is_null()) return {};
  Object* object = v.if_object();
  if (object == nullptr) return WrongKind(v, at, "an object");
  for (auto& [key, member] : *object) {
    const std::size_t index = MatchKey(key, names);
    if (index == names.size()) continue;
    if (Error e = decode_member(index, member, at.Child(names[index]))) return e;
  }
  return {};
}

}  // namespace vmledger::platform::json
