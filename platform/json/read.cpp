#include "platform/json/read.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "platform/json/utf8.h"

namespace vmledger::platform::json {
namespace {

namespace bj = boost::json;

// Passes the parser's events on to a DocumentHandler. Texts, keys and numbers may arrive in parts
// (around escapes); a UTF-8 sequence may straddle two parts, so a text is mended only once it is
// whole. The parts gather in one buffer kept for the whole document, and a text that arrives in
// one part and needs no mending is passed on as the parser's own view, without a copy. In a
// document all of ASCII, as events nearly always are, no text needs mending (escapes decode to
// well-formed UTF-8), so none is looked at again.
class Adapter final {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Adapter(DocumentHandler& handler, bool ascii) : handler_(handler), ascii_(ascii) {}

  // Set when the adapter refused the document; takes precedence over the parser's code.
  const Error& error() const { return error_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_array_begin(bj::error_code&) {
    handler_.BeginArray();
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    handler_.EndArray();
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    handler_.BeginObject();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    handler_.EndObject();
    return true;
  }

  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    handler_.String(Whole(s));
    parts_.clear();
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    handler_.Key(Whole(s));
    parts_.clear();
    return true;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    parts_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) { return OnInteger(static_cast<double>(i), s); }
  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) { return OnInteger(static_cast<double>(u), s); }
  bool on_double(double d, bj::string_view s, bj::error_code& ec) { return OnNumber(s, std::isinf(d), ec); }

  bool on_bool(bool b, bj::error_code&) {
    handler_.Bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    handler_.Null();
    return true;
  }
  // Comments are not allowed by the options; the parser never calls these.
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // The whole text, key or number whose last part is `last`; valid until the parts are cleared.
  std::string_view Joined(bj::string_view last) {
    if (parts_.empty()) return {last.data(), last.size()};
    parts_.append(last.data(), last.size());
    return parts_;
  }

  // The same for a text or a key, mended.
  std::string_view Whole(bj::string_view last) {
    const std::string_view raw = Joined(last);
    return ascii_ ? raw : ToValidUtf8(raw, mended_);
  }

  // An integer the parser has read whole converts to the nearest double (ties to even), which is
  // what reading its text gives; the text keeps the sign of -0.
  bool OnInteger(double value, bj::string_view last) {
    const std::string_view text = Joined(last);
    if (value == 0 && text.front() == '-') value = -0.0;
    handler_.Number(value, text);
    parts_.clear();
    return true;
  }

  // Other numbers are read again from the text: the parser's own conversion of them is not always
  // correctly rounded, and only the text tells an overflow (an error) from an underflow (zero).
  bool OnNumber(bj::string_view last, bool overflowed, bj::error_code& ec) {
    const std::string_view text = Joined(last);
    double value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range) {
      if (overflowed) {
        error_ = Error::New("invalid JSON: number " + std::string(text) + " is out of the range of a double");
        ec = bj::error::exception;
        return false;
      }
      value = text.front() == '-' ? -0.0 : 0.0;
    }
    handler_.Number(value, text);
    parts_.clear();
    return true;
  }

  DocumentHandler& handler_;
  const bool ascii_;    // the whole document is ASCII
  std::string parts_;   // the parts so far of the text, key or number being read
  std::string mended_;  // the last text that needed mending
  Error error_;
};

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

Error Read(std::string_view original, DocumentHandler& handler, const ParseOptions& options) {
  const std::optional<std::string> mended = MendLoneSurrogates(original);
  const std::string_view text = mended ? std::string_view(*mended) : original;
  bj::parse_options parse_options;
  parse_options.max_depth = options.max_depth;
  // Invalid UTF-8 is mended (Adapter), not refused.
  parse_options.allow_invalid_utf8 = true;
  try {
    bj::basic_parser<Adapter> parser(parse_options, handler, IsAscii(text));
    bj::error_code ec;
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (Error e = parser.handler().error()) return e;
    if (ec) {
      return Error::New("invalid JSON at offset " + std::to_string(used) + ": " + ec.message());
    }
    if (used != text.size()) {
      return Error::New("invalid JSON at offset " + std::to_string(used) + ": data after the value");
    }
    return {};
  } catch (const std::bad_alloc&) {
    return Error::New("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Error::New(std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace vmledger::platform::json
