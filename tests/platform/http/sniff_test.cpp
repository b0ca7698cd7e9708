/*
 * Feeds byte strings to DetectContentType and compares the returned media type with a fixed one.
 * One test runs a table of markup, binary signatures and plain or binary data; the other pins how
 * far into the data the function looks. Text is the fallback, and a NUL byte among plain
 * characters is enough to turn it into application/octet-stream.
 */
#include "platform/http/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

TEST(DetectContentTypeTest, Table) {
  struct Case {
    std::string data;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Create Request : {1 a b}\n", "text/plain; charset=utf-8"},
      {"<!doctype html><html lang=\"en\">", "text/html; charset=utf-8"},
      {"<!DOCTYPE HTML>", "text/html; charset=utf-8"},
      {"  \n<html>", "text/html; charset=utf-8"},
      {"<HtMl><head>", "text/html; charset=utf-8"},
      {"<a href=\"/\">Moved</a>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag must end in a blank or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"GIF89a", "image/gif"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"tab\tand\r\nline\x1b[0m", "text/plain; charset=utf-8"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 15), "image/webp"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(DetectContentType(c.data), c.want);
  }
}

TEST(DetectContentTypeTest, LooksOnlyAtTheFirst512Bytes) {
  // The NUL lands at index 512, the 513th byte, and must not change the result. Index 511 is the
  // last byte that counts.
  std::string data(512, 'a');
  data.push_back('\0');
  EXPECT_EQ(DetectContentType(data), "text/plain; charset=utf-8");
  data[511] = '\x01';
  EXPECT_EQ(DetectContentType(data), "application/octet-stream");
}

}  // namespace
}  // namespace vmledger::platform::http
