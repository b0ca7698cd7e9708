#pragma once
// Byte-exact encoders for the texts the service writes: JSON strings, the two forms of
// floating-point numbers (JSON and plain text), and integers. Each appends to `out` and never
// fails; pure functions, thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace vmledger::platform::json {

// Appends `text` as a JSON string, quotes included. Escapes \" \\ \n \r \t, other bytes below
// 0x20 as \u00xx (lower-case hex), each byte of invalid UTF-8 as \ufffd, and U+2028/U+2029 as
// \u2028/\u2029. "<", ">", "&" and DEL stay as they are unless `html_escape`, which writes the
// first three as \u003c, \u003e and \u0026.
void AppendJsonString(std::string& out, std::string_view text, bool html_escape = false);

// Appends a JSON number: the shortest decimal form that reads back exactly, in fixed notation
// unless the magnitude is below 1e-6 or at least 1e21, then in exponent form with no leading
// zero in a negative exponent ("1e-7", "1.5e+21"). NaN and infinities have no JSON form; they
// are written as the strings "NaN", "+Inf" and "-Inf" so the output stays valid JSON.
void AppendJsonFloat(std::string& out, double value);

// Appends the plain-text form: the shortest decimal form that reads back exactly, in exponent
// form when the decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05"), else fixed
// ("123456", "0.0001"). NaN and infinities as "NaN", "+Inf" and "-Inf".
void AppendTextFloat(std::string& out, double value);

// Appends the decimal form of `value`.
void AppendInt(std::string& out, std::int64_t value);
void AppendUint(std::string& out, std::uint64_t value);

// Appends "true" or "false".
inline void AppendBool(std::string& out, bool value) { out += value ? "true" : "false"; }

}  // namespace vmledger::platform::json
