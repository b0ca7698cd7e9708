/*
 * Guesses a media type from the first bytes of a body by trying rules in a fixed order, the first
 * hit deciding: HTML tags, the XML declaration, fixed signatures, a few container checks, and last
 * a scan for binary bytes. Leading blanks are skipped for the markup rules only; signatures must
 * sit at offset 0. Each result is a view of a string literal, so it stays valid after the body is
 * gone.
 */
#include "platform/http/sniff.h"

#include <array>

namespace vmledger::platform::http {
namespace {

constexpr std::size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// A byte that the table counts as binary: control characters other than tab, line feed,
// form feed, carriage return and escape.
bool IsBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

std::string_view SkipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML tag opening, compared without case and ended by a blank or ">".
bool MatchesHtmlTag(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  // The extra byte is the terminator, so a body that ends right after the tag name does not match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    const unsigned char upper = c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - ('a' - 'A')) : c;
    if (upper != static_cast<unsigned char>(tag[i])) return false;
  }
  // For "<br>" the byte after "<b" is 'r', so "<B" fails here and the later entry "<BR" matches.
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

struct Exact {
  std::string_view prefix;
  std::string_view type;
};

constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

// Prefixes holding a NUL byte carry an explicit length: built from the bare literal, a view would
// stop at the first NUL, and an empty prefix matches every body.
constexpr std::array<Exact, 20> kExact = {{
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
    {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
    {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
    {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
}};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);

  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtmlTag(data, tag)) return "text/html; charset=utf-8";
  }
  if (SkipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Exact& sig : kExact) {
    if (data.starts_with(sig.prefix)) return sig.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are not compared. The size test
  // comes first because substr throws when its start is past the end.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.starts_with(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (data.starts_with("ID3")) return "audio/mpeg";

  // An empty body has no binary byte and so ends up as plain text.
  for (unsigned char c : data) {
    if (IsBinary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace vmledger::platform::http
