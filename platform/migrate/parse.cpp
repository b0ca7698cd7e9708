/*
 * Splits the text of a migration file into the SQL statements of one direction and shapes SQL for
 * error messages. ParseStatements goes through the text line by line: annotation lines move a
 * state machine, while other lines gather in a buffer that is flushed into the result when a
 * statement or block ends. Annotation order is checked in both sections, but statement text is
 * gathered just for the direction asked for. StripComments and Quote are separate helpers that
 * share no state with the parser.
 */
#include "platform/migrate/parse.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/json/utf8.h"

namespace vmledger::platform::migrate {
namespace {

constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // The npos check above ensures that a last non-space character exists too. For "  a b " first is
  // 2 and last is 4, which gives the 3 characters "a b".
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7f would be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsComment(std::string_view line) { return Trim(line).starts_with("--"); }
bool IsBlank(std::string_view line) { return Trim(line).empty(); }

// The marker may stand anywhere in the comment, so an ordinary comment that mentions it is also
// read as an annotation and fails if its word is unknown.
bool IsAnnotation(std::string_view line) {
  return Trim(line).starts_with("--") && line.find(kMarker) != std::string_view::npos;
}

// What is left of an annotation line once every "--" and the first marker are gone, lower-cased.
std::string AnnotationWord(std::string_view line) {
  // "-- +schema Up" becomes " +schema Up", then "  Up", then "up".
  std::string text(line);
  for (auto at = text.find("--"); at != std::string::npos; at = text.find("--")) text.erase(at, 2);
  if (auto at = text.find(kMarker); at != std::string::npos) text.erase(at, kMarker.size());
  return Lower(Trim(text));
}

// Whether the last word before any "--" comment ends with ";".
bool EndsStatement(std::string_view line) {
  // "SELECT 1; -- done" is cut to "SELECT 1; " and ends a statement; "-- done;" is cut to nothing
  // and does not.
  if (auto comment = line.find("--"); comment != std::string_view::npos) line = line.substr(0, comment);
  return Trim(line).ends_with(';');
}

// The block states are separate for each section so that StatementEnd knows which section to go
// back to.
enum class State { kStart, kUp, kUpBlock, kDown, kDownBlock };

}  // namespace

// A missing or empty section gives an empty list, not an error; the two look the same to the
// caller.
Result<std::vector<std::string>> ParseStatements(std::string_view text, Direction direction) {
  std::vector<std::string> statements;
  std::string buffer;
  State state = State::kStart;
  auto active = [&] {
    return direction == Direction::kUp ? (state == State::kUp || state == State::kUpBlock)
                                       : (state == State::kDown || state == State::kDownBlock);
  };
  auto flush = [&] {
    std::string_view statement = Trim(buffer);
    if (!statement.empty()) statements.emplace_back(statement);
    buffer.clear();
  };

  size_t number = 0;
  // The bound is inclusive, so an empty text still yields one empty line. At the last line end is
  // text.size(), which makes start one more and ends the loop.
  for (size_t start = 0; start <= text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::string where = "line " + std::to_string(number + 1) + ": ";

    if (IsAnnotation(line)) {
      if (line.front() == ' ' || line.front() == '\t') {
        return Error::New(where + "an annotation must not begin with a blank or a tab");
      }
      const std::string word = AnnotationWord(line);
      const bool in_block = state == State::kUpBlock || state == State::kDownBlock;
      if (word == "up") {
        if (state != State::kStart) return Error::New(where + "Up must come first and only once");
        state = State::kUp;
      } else if (word == "down") {
        if (state != State::kUp) return Error::New(where + "Down must follow the Up section and come only once");
        // Text of the direction not asked for is never buffered, so this check can fail only when
        // parsing Up.
        if (!Trim(buffer).empty()) return Error::New(where + "statement not ended with \";\" before Down");
        buffer.clear();
        state = State::kDown;
      } else if (word == "statementbegin") {
        if (state != State::kUp && state != State::kDown) {
          return Error::New(where + "StatementBegin outside a section or inside a block");
        }
        if (!Trim(buffer).empty()) return Error::New(where + "statement not ended with \";\" before StatementBegin");
        buffer.clear();
        state = state == State::kUp ? State::kUpBlock : State::kDownBlock;
      } else if (word == "statementend") {
        if (!in_block) return Error::New(where + "StatementEnd without StatementBegin");
        // A block becomes one entry however many ";" it holds, which lets a trigger body stay
        // whole.
        if (active()) flush();
        buffer.clear();
        state = state == State::kUpBlock ? State::kUp : State::kDown;
      } else {
        return Error::New(where + "unsupported annotation " + Quote(Trim(line)));
      }
      continue;
    }

    if (state == State::kStart) {
      if (IsBlank(line) || IsComment(line)) continue;
      return Error::New(where + "the first statement must follow an Up annotation");
    }
    // Plain lines of the other section are passed over here, so an unended statement there goes
    // unreported.
    if (!active()) continue;
    if (state == State::kUpBlock || state == State::kDownBlock) {
      buffer.append(line).push_back('\n');
      continue;
    }
    // An empty buffer means no statement has begun. Once one has, comment and blank lines are kept
    // as part of its text.
    if (buffer.empty() && (IsBlank(line) || IsComment(line))) continue;
    // The line break lost in splitting is put back, otherwise a trailing "--" comment would
    // swallow the next line of the statement.
    buffer.append(line).push_back('\n');
    // Flushing works on whole lines: "SELECT 1; SELECT 2;" on one line becomes a single entry.
    if (EndsStatement(line)) flush();
  }

  // These two checks hold for either direction, the one after them just for the section asked for.
  if (state == State::kStart) return Error::New("no Up annotation");
  if (state == State::kUpBlock || state == State::kDownBlock) return Error::New("StatementBegin without StatementEnd");
  if (!Trim(buffer).empty()) return Error::New("last statement not ended with \";\"");
  return statements;
}

std::string StripComments(std::string_view statement) {
  std::string out;
  for (size_t start = 0; start <= statement.size();) {
    size_t end = statement.find('\n', start);
    if (end == std::string_view::npos) end = statement.size();
    const std::string_view line = statement.substr(start, end - start);
    start = end + 1;
    if (IsBlank(line) || IsComment(line)) continue;
    // The break goes in before each kept line but the first, so the result has none at its ends:
    // "-- a\nSELECT 1\n\n;" gives "SELECT 1\n;". A comment after SQL on the same line stays.
    if (!out.empty()) out.push_back('\n');
    out.append(line);
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  auto hex = [&out](const char* format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    out += buf;
  };
  while (!text.empty()) {
    const json::DecodedRune r = json::DecodeRune(text);
    const unsigned char byte = static_cast<unsigned char>(text.front());
    if (!r.valid) {
      // Bytes that do not decode are shown by value, so a stray 0xff appears as \xff and the
      // output holds no broken UTF-8 from it.
      hex("\\x%02x", byte);
    } else if (r.rune < 0x80) {
      switch (r.rune) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.rune < 0x20 || r.rune == 0x7f) {
            hex("\\x%02x", byte);
          } else {
            out.push_back(static_cast<char>(r.rune));
          }
      }
    } else if (r.rune < 0xa0 || r.rune == 0xad || r.rune == 0x2028 || r.rune == 0x2029 || r.rune == 0xfeff) {
      // C1 controls and the invisible format characters a statement may carry by accident.
      hex(r.rune > 0xffff ? "\\U%08x" : "\\u%04x", static_cast<unsigned>(r.rune));
    } else {
      // Other characters are copied with their original bytes, so accented letters stay readable.
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  out += '"';
  return out;
}

}  // namespace vmledger::platform::migrate
