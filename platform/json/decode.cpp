#include "platform/json/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/json/utf8.h"

namespace vmledger::platform::json {
namespace {

namespace bj = boost::json;

// The length of the longest prefix of `text` that is well-formed UTF-8. Runs of ASCII, nearly
// every byte of an event, are passed over without decoding.
std::size_t ValidPrefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune r = DecodeRune(text.substr(i));
    if (!r.valid) break;
    i += r.size;
  }
  return i;
}

// `raw` with each byte that does not begin a well-formed UTF-8 sequence replaced by U+FFFD.
std::string ToValidUtf8(std::string raw) {
  std::size_t i = ValidPrefix(raw);
  if (i == raw.size()) return raw;  // the common case: nothing to mend, no copy

  std::string out(raw, 0, i);
  while (i < raw.size()) {
    const DecodedRune r = DecodeRune(std::string_view(raw).substr(i));
    if (r.valid) {
      out.append(raw, i, r.size);
    } else {
      AppendRune(out, kReplacementChar);
    }
    i += r.size;
  }
  return out;
}

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "a boolean";
    case Value::Kind::kNumber: return "a number";
    case Value::Kind::kString: return "a text";
    case Value::Kind::kArray: return "an array";
    case Value::Kind::kObject: return "an object";
  }
  return "a value";
}

// Builds the Value tree from the parser's events. Containers under construction wait on a stack
// of their own, so building does not recurse however deep the document nests. Their elements
// and members gather on two stacks shared by every open container, so each container is
// allocated once, at its final size, when it closes, rather than grown member by member.
class TreeBuilder final {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  TreeBuilder() = default;

  Value& root() { return root_; }
  // Set when a handler callback refused the document; takes precedence over the parser's code.
  const Error& error() const { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    open_.push_back(Open{.is_array = true, .first = elements_.size(), .key = std::move(key_)});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    const std::size_t first = open_.back().first;
    const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(first);
    Array array(std::make_move_iterator(begin), std::make_move_iterator(elements_.end()));
    elements_.erase(begin, elements_.end());
    return Close(Value(std::move(array)));
  }
  bool on_object_begin(bj::error_code&) {
    open_.push_back(Open{.is_array = false, .first = members_.size(), .key = std::move(key_)});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    const std::size_t first = open_.back().first;
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    Object object(std::make_move_iterator(begin), std::make_move_iterator(members_.end()));
    members_.erase(begin, members_.end());
    return Close(Value(std::move(object)));
  }

  // Texts and keys may arrive in parts (around escapes); a UTF-8 sequence may straddle two parts,
  // so the text is mended only once it is whole.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    Add(Value(ToValidUtf8(std::exchange(text_, {}))));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    key_ = ToValidUtf8(std::exchange(text_, {}));
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code& ec) { return AddNumber(s, false, ec); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code& ec) { return AddNumber(s, false, ec); }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) { return AddNumber(s, std::isinf(d), ec); }

  bool on_bool(bool b, bj::error_code&) {
    Add(Value(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    Add(Value());
    return true;
  }
  // Comments are not allowed by the options; the parser never calls these.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Open {
    bool is_array;
    std::size_t first;  // where its elements (or members) begin on their stack
    std::string key;    // the key it stands under in its parent, when that is an object
  };

  void Add(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (open_.back().is_array) {
      elements_.push_back(std::move(v));
    } else {
      members_.emplace_back(std::move(key_), std::move(v));
    }
  }

  bool Close(Value container) {
    key_ = std::move(open_.back().key);
    open_.pop_back();
    Add(std::move(container));
    return true;
  }

  // The double is read again from the text: the parser's own conversion is not always correctly
  // rounded, and only the text tells an overflow (an error) from an underflow (zero).
  bool AddNumber(bj::string_view last_part, bool overflowed, bj::error_code& ec) {
    text_.append(last_part.data(), last_part.size());
    Number n{.value = 0, .text = std::exchange(text_, {})};
    const auto status = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.value).ec;
    if (status == std::errc::result_out_of_range) {
      if (overflowed) {
        error_ = Error::New("invalid JSON: number " + n.text + " is out of the range of a double");
        ec = bj::error::exception;
        return false;
      }
      n.value = n.text.front() == '-' ? -0.0 : 0.0;
    }
    Add(Value(std::move(n)));
    return true;
  }

  Value root_;
  std::vector<Open> open_;
  Array elements_;   // of the open arrays, innermost last
  Object members_;   // of the open objects, innermost last
  std::string key_;
  std::string text_;
  Error error_;
};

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
  return i == key.size();
}

constexpr std::size_t kInPlaceSortMembers = 16;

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
      for (; hole != object->begin() && by_key(moved, *std::prev(hole)); --hole) *hole = std::move(*std::prev(hole));
      *hole = std::move(moved);
    }
  } else {
    std::stable_sort(object->begin(), object->end(), by_key);
  }
  auto kept = object->begin();
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (std::next(it) != object->end() && std::next(it)->first == it->first) continue;
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  object->erase(kept, object->end());
  for (auto& member : *object) SortMembers(member.second);
}

// The value of the four hexadecimal digits at `at`, or -1.
int Hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = s[i];
    const int digit = c >= '0' && c <= '9' ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The parser refuses a \u escape of a surrogate that is not half of a pair; like invalid UTF-8,
// such an escape stands for U+FFFD. Rewrites each as "\ufffd", which has the same length, so
// offsets in error texts still point into the original. Nothing (and no copy) when there is none.
std::optional<std::string> MendLoneSurrogates(std::string_view text) {
  std::optional<std::string> mended;
  std::size_t i = text.find('\\');
  while (i != std::string_view::npos && i + 1 < text.size()) {
    if (text[i + 1] != 'u') {  // a two-character escape; also skips an escaped backslash
      i = text.find('\\', i + 2);
      continue;
    }
    const int unit = Hex4(text, i + 2);
    std::size_t next = i + 6;
    if (unit >= 0xD800 && unit <= 0xDBFF && text.substr(next, 2) == "\\u" && Hex4(text, next + 2) >= 0xDC00 &&
        Hex4(text, next + 2) <= 0xDFFF) {
      next += 6;  // a well-formed pair
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      if (!mended) mended.emplace(text);
      mended->replace(i + 2, 4, "fffd");
    }
    i = text.find('\\', next);
  }
  return mended;
}

}  // namespace

Result<Value> Parse(std::string_view original, const ParseOptions& options) {
  const std::optional<std::string> mended = MendLoneSurrogates(original);
  const std::string_view text = mended ? std::string_view(*mended) : original;
  bj::parse_options parse_options;
  parse_options.max_depth = options.max_depth;
  // Invalid UTF-8 is mended (TreeBuilder), not refused.
  parse_options.allow_invalid_utf8 = true;
  try {
    bj::basic_parser<TreeBuilder> parser(parse_options);
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (Error e = parser.handler().error()) return e;
    if (ec) {
      return Error::New("invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
    }
    if (used != text.size()) {
      return Error::New("invalid JSON at offset " + std::to_string(used) + ": data after the value");
    }
    return std::move(parser.handler().root());
  } catch (const std::bad_alloc&) {
    return Error::New("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

std::string Path::Text() const {
  if (parent_ == nullptr) return "value";
  std::vector<std::string_view> keys;
  for (const Path* p = this; p->parent_ != nullptr; p = p->parent_) keys.push_back(p->key_);
  std::string out;
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (!out.empty()) out += '.';
    out += *it;
  }
  return out;
}

Error WrongKind(const Value& v, const Path& at, std::string_view expected) {
  std::string text = at.Text();
  text += ": expected ";
  text += expected;
  text += ", found ";
  text += KindName(v);
  return Error::New(std::move(text));
}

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
  // The parser has checked the grammar, so the text is an integer exactly when it has neither a
  // fraction nor an exponent.
  std::int64_t value = 0;
  const char* const end = n->text.data() + n->text.size();
  if (n->text.find_first_of(".eE") != std::string::npos ||
      std::from_chars(n->text.data(), end, value).ec != std::errc()) {
    return Error::New(at.Text() + ": expected a 64-bit integer, found the number " + n->text);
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

void DecodeAny(Value& v, Value& out) {
  if (v.is_null()) return;
  SortMembers(v);
  out = std::move(v);
}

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
