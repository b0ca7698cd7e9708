#include "platform/vim25/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/vim25/curl_error.h"

namespace vmledger::platform::vim25 {
namespace {

struct Exchange {
  const Context* ctx = nullptr;
  soap::HttpReply reply;
  std::string failed;  // why a callback stopped the transfer
};

// Runs a callback's work, which must not throw into curl's C frames: a reply too large for memory
// stops the transfer instead (curl then fails it as a write error), and the text is kept.
template <class Work>
std::size_t Guarded(void* user, std::size_t taken, Work work) {
  try {
    work(*static_cast<Exchange*>(user));
    return taken;
  } catch (...) {
    static_cast<Exchange*>(user)->failed = CurrentExceptionText();
  }
  return 0;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  return Guarded(user, size * count, [&](Exchange& e) { e.reply.body.append(data, size * count); });
}

// Keeps the status line of the last response: after a 100 Continue or a redirect more than one
// arrives, and the final one is what counts.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (!line.starts_with("HTTP/")) return size * count;
  return Guarded(user, size * count, [&](Exchange& e) {
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    e.reply.status_line = std::string(rest);
  });
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->ctx->Done() ? 1 : 0;
}

}  // namespace

void Transport::CurlDeleter::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }
void Transport::HeaderListDeleter::operator()(void* list) const {
  curl_slist_free_all(static_cast<curl_slist*>(list));
}

Transport::Transport(TransportOptions options, std::unique_ptr<void, CurlDeleter> curl,
                     std::unique_ptr<void, HeaderListDeleter> headers)
    : options_(std::move(options)), curl_(std::move(curl)), headers_(std::move(headers)) {}

Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::New(TransportOptions options) {
  std::unique_ptr<void, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error::New("creating an HTTP client handle failed");
  CURL* const h = static_cast<CURL*>(curl.get());

  curl_slist* list = nullptr;
  for (const char* header : {"Content-Type: text/xml; charset=\"utf-8\"", "SOAPAction: urn:vim25/8.0.3.0",
                             // A SOAP server answers at once; waiting for 100 Continue only costs time.
                             "Expect:"}) {
    curl_slist* const grown = curl_slist_append(list, header);
    if (grown == nullptr) {
      curl_slist_free_all(list);
      return Error::New("building the request headers failed");
    }
    list = grown;
  }
  std::unique_ptr<void, HeaderListDeleter> headers(list);

  const long verify = options.insecure ? 0L : 1L;
  const long verify_host = options.insecure ? 0L : 2L;
  CURLcode rc = CURLE_OK;
  // Each setting is checked: a silently ignored verification or protocol setting would be unsafe.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_URL, options.url.c_str());
  // The URL comes from an event anyone can post: never let it reach file:// or another protocol.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_HTTPHEADER, list);
  set(CURLOPT_USERAGENT, options.user_agent.c_str());
  set(CURLOPT_COOKIEFILE, "");  // the in-memory cookie engine, nothing read from disk
  set(CURLOPT_SSL_VERIFYPEER, verify);
  set(CURLOPT_SSL_VERIFYHOST, verify_host);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe beside other threads
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_HEADERFUNCTION, &OnHeader);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) return CurlError("configuring the HTTP client", rc, nullptr);

  return std::unique_ptr<Transport>(new Transport(std::move(options), std::move(curl), std::move(headers)));
}

Result<soap::Reply> Transport::RoundTrip(const Context& ctx, std::string_view envelope, bool close_after) {
  const std::string where = "Post \"" + options_.url + "\"";
  if (ctx.Done()) return Error::Wrap(where + ": ", ctx.Err());

  CURL* const h = static_cast<CURL*>(curl_.get());
  Exchange exchange{.ctx = &ctx, .reply = {}, .failed = {}};
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_POSTFIELDS, envelope.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(envelope.size()));
  set(CURLOPT_WRITEDATA, &exchange);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_XFERINFODATA, &exchange);
  set(CURLOPT_ERRORBUFFER, error_buffer.data());
  set(CURLOPT_FORBID_REUSE, close_after ? 1L : 0L);
  if (rc == CURLE_OK) rc = curl_easy_perform(h);
  // The buffer and the exchange live on this stack frame; the handle must not keep pointers to them.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return Error::Wrap(where + ": ", ctx.Err());
  if (!exchange.failed.empty()) return Error::New(where + ": reading the reply: " + exchange.failed);
  if (rc != CURLE_OK) return CurlError(where, rc, error_buffer.data());

  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.reply.status);
  // Decoding allocates as the reply asks: one too large for memory fails this call only.
  try {
    return soap::Decode(exchange.reply, "POST", options_.path);
  } catch (...) {
    return Error::New(where + ": decoding the reply: " + CurrentExceptionText());
  }
}

}  // namespace vmledger::platform::vim25
