/*
 * Splits a URL into its parts with one libcurl handle, then strips the user information from that
 * same handle and reads the whole URL back. Part does the reading and gives an empty string for a
 * part that is absent or fails, so ParseUrl tests for emptiness where a part is required.
 */
#include "platform/vim25/url.h"

#include <curl/curl.h>

#include <memory>

namespace vmledger::platform::vim25 {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string Part(CURLU* url, CURLUPart part, unsigned flags) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK) return {};
  // libcurl allocated the text; owning it first frees it even if the copy into the returned string
  // throws.
  const std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return raw;
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  const std::string input(text);
  auto fail = [&](const std::string& reason) { return Error::New("parse \"" + input + "\": " + reason); };

  const std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return fail("out of memory");
  // Any scheme parses, as URLs do; which schemes may be used is the caller's decision.
  const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));

  Url result;
  result.scheme = Part(url.get(), CURLUPART_SCHEME, 0);
  result.host = Part(url.get(), CURLUPART_HOST, 0);
  // With this flag an https URL that names no port gives "443" instead of nothing.
  result.port = Part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  result.path = Part(url.get(), CURLUPART_PATH, 0);
  if (result.host.empty()) return fail("no host");
  // The parts above are already copied out; a null value clears a part, so "user:pw@vc" is rebuilt
  // as "vc".
  curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
  result.without_user = Part(url.get(), CURLUPART_URL, 0);
  if (result.without_user.empty()) return fail("cannot be rebuilt");
  return result;
}

}  // namespace vmledger::platform::vim25
