/*
 * Turns JSON text into a Value tree and moves values from such a tree into typed variables. Parse
 * feeds the reader's output to a TreeBuilder; the Decode functions then each check the kind of one
 * value, and a Path names that value in the error message. A JSON null counts as success and
 * leaves the target as it was, and a failed decode does not touch the target either. MatchKey ties
 * an object's key to one of the expected names, exactly or without case.
 */
#include "platform/json/decode.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/tree_builder.h"

namespace vmledger::platform::json {
namespace {

// The names carry their article because they end the sentence "expected ..., found ..." in
// WrongKind.
std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kNumber: return "a number";
    case Value::Kind::kString: return "a text";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
  }
  return "a value";
}

// Walks both texts together, since one ASCII letter of `name` may face two or three bytes of
// `key`: "\xC5\xBFize" equals "size". A name with non-ASCII characters never matches here, only by
// the exact comparison in MatchKey.
bool EqualsFolded(std::string_view key, std::string_view name) {
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  std::size_t i = 0;
  for (const char n : name) {
    if (i == key.size()) return false;
    const unsigned char want = lower(static_cast<unsigned char>(n));
    const unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (lower(c) != want) return false;
      ++i;
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S folds to s
      if (want != 's') return false;
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN folds to k
      if (want != 'k') return false;
      i += 3;
    } else {
      // No other character folds onto ASCII.
      return false;
    }
  }
  // Refuses a key that goes on after the name has ended.
  return i == key.size();
}

constexpr std::size_t kInPlaceSortMembers = 16;

// Sorts the members of every object by key, at all depths, and keeps one member per key.
void SortMembers(Value& v) {
  if (Array* array = v.if_array()) {
    for (Value& element : *array) SortMembers(element);
    return;
  }
  Object* object = v.if_object();
  if (object == nullptr) return;
  // Stable, so that among equal keys the last in the document stays last and is the one kept.
  // Objects of a few members, nearly all of them, are sorted in place without the buffer that
  // std::stable_sort allocates.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (object->size() <= kInPlaceSortMembers) {
    for (auto it = object->begin(); it != object->end(); ++it) {
      if (it == object->begin() || !by_key(*it, *std::prev(it))) continue;
      auto moved = std::move(*it);
      auto hole = it;
      // The strict comparison stops at an equal key, so equal members keep their order, as with
      // the stable sort below.
      for (; hole != object->begin() && by_key(moved, *std::prev(hole)); --hole) *hole = std::move(*std::prev(hole));
      *hole = std::move(moved);
    }
  } else {
    std::stable_sort(object->begin(), object->end(), by_key);
  }
  // Equal keys are now neighbours, and a member is skipped while the next has the same key. For
  // a=1, a=2, b=3 the first is skipped, a=2 moves to slot 0, b=3 to slot 1, and slot 2 is erased.
  auto kept = object->begin();
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (std::next(it) != object->end() && std::next(it)->first == it->first) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  object->erase(kept, object->end());
  // Runs after the erase, so no work goes into values that were dropped.
  for (auto& member : *object) SortMembers(member.second);
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  TreeBuilder tree;
  if (Error e = Read(text, tree, options)) return e;
  return tree.Take();
}

std::string Path::Text() const {
  if (parent_ == nullptr) return "value";
  std::vector<std::string_view> keys;
  // Collects keys from the innermost outwards, hence the reversed loop below. The root has no key
  // of its own and is left out, so "b" inside "a" reads "a.b".
  for (const Path* p = this; p->parent_ != nullptr; p = p->parent_) keys.push_back(p->key_);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

Error WrongKind(Value::Kind found, const Path& at, std::string_view expected) {
  std::string text = at.Text();
  text += ": expected ";
  text += expected;
  text += ", found ";
  text += KindName(found);
  return Error::New(std::move(text));
}

Error WrongKind(const Value& v, const Path& at, std::string_view expected) { return WrongKind(v.kind(), at, expected); }

// Moves the text out, so `v` should not be read for it afterwards.
Error DecodeText(Value& v, const Path& at, std::string& out) {
  if (v.is_null()) return {};
  std::string* s = v.if_string();
  if (s == nullptr) return WrongKind(v, at, "a text");
  out = std::move(*s);
  return {};
}

Error DecodeInt64(const Value& v, const Path& at, std::int64_t& out) {
  if (v.is_null()) return {};
  const Number* n = v.if_number();
  if (n == nullptr) return WrongKind(v, at, "a 64-bit integer");
  return DecodeInt64(n->text, at, out);
}

Error DecodeInt64(std::string_view number_text, const Path& at, std::int64_t& out) {
  // The parser has checked the grammar, so the text is an integer exactly when it has neither a
  // fraction nor an exponent.
  std::int64_t value = 0;
  // The number is parsed into a local first, so `out` keeps its value on failure. "1e3" and "1.0"
  // are refused although their values are whole, and 9223372036854775808 is refused as one past
  // the largest value.
  const char* const end = number_text.data() + number_text.size();
  if (number_text.find_first_of(".eE") != std::string_view::npos ||
      std::from_chars(number_text.data(), end, value).ec != std::errc()) {
    return Error::New(at.Text() + ": expected a 64-bit integer, found the number " + std::string(number_text));
  }
  out = value;
  return {};
}

Error DecodeBool(const Value& v, const Path& at, bool& out) {
  if (v.is_null()) return {};
  const bool* b = v.if_bool();
  if (b == nullptr) return WrongKind(v, at, "true or false");
  out = *b;
  return {};
}

// Sorts `v` in place before moving it, so the caller's tree is changed.
void DecodeAny(Value& v, Value& out) {
  if (v.is_null()) return;
  SortMembers(v);
  out = std::move(v);
}

// All names are tried exactly before any is tried without case: with names "ID" and "id", the key
// "id" gives 1, where a single pass would give 0. A result of names.size() means no match and must
// not be used as an index.
std::size_t MatchKey(std::string_view key, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (EqualsFolded(key, names[i])) return i;
  }
  return names.size();
}

}  // namespace vmledger::platform::json
