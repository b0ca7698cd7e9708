// The input is a request-target, split into the request's path fields as a connection does it,
// and served through the service's route table over an asset tree of the real shape. The path
// helpers must give clean, idempotent results that survive an escape and unescape; the router
// must hand handlers clean paths only, and redirect to clean paths that it then serves without
// sending the client round again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/embed/embed.h"
#include "platform/http/file_server.h"
#include "platform/http/http.h"
#include "platform/http/request_reader.h"
#include "platform/http/serve_mux.h"
#include "platform/http/url_path.h"

namespace {

namespace http = vmledger::platform::http;
namespace embed = vmledger::platform::embed;
using vmledger::platform::Error;

void Check(bool ok) {
  if (!ok) std::abort();
}

// A path is clean when it holds no empty, "." or ".." segment (an unrooted one may start with
// ".." segments) and no trailing slash, or is "/" or ".".
bool IsCleanSlashPath(std::string_view p) {
  if (p == "/" || p == ".") return true;
  if (p.empty() || p.back() == '/') return false;
  const bool rooted = p.front() == '/';
  if (rooted) p.remove_prefix(1);
  bool leading = !rooted;
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view segment = p.substr(i, end - i);
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (!leading) return false;
    } else {
      leading = false;
    }
    i = end + 1;
  }
  return true;
}

bool IsEscaped(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (i + 2 >= p.size() || !std::isxdigit(static_cast<unsigned char>(p[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(p[i + 2])))
        return false;
      i += 2;
    } else if (!(std::isalnum(c) || std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

void CheckPathHelpers(std::string_view input) {
  const std::string clean = http::CleanSlashPath(input);
  Check(IsCleanSlashPath(clean));
  Check(http::CleanSlashPath(clean) == clean);
  Check(input.empty() || (input.front() == '/') == (clean.front() == '/'));

  const std::string request_path = http::CleanRequestPath(input);
  Check(request_path.starts_with('/'));
  Check(http::CleanRequestPath(request_path) == request_path);
  const bool trailing = !input.empty() && input.back() == '/';
  Check(request_path == "/" || request_path.ends_with('/') == trailing);
  Check(IsCleanSlashPath(request_path == "/" || !trailing ? request_path
                                                          : request_path.substr(0, request_path.size() - 1)));

  const std::string escaped = http::EscapePath(input);
  Check(IsEscaped(escaped));
  const auto unescaped = http::UnescapePath(escaped);
  Check(unescaped && *unescaped == input);
  if (const auto decoded = http::UnescapePath(input)) Check(decoded->size() <= input.size());

  const std::string_view base = http::BaseName(input);
  Check(!base.empty());
  Check(base == "/" || base.find('/') == std::string_view::npos);
}

// The shape of the service's asset tree, with small contents, and names that need escaping.
constexpr std::array<embed::File, 6> kFiles = {{
    {"assets/css/output@0.0.1.css", "a{b:c}"},
    {"assets/css/output@dev.css", "body {\n  margin: 0;\n}\n"},
    {"assets/js/user@example.com", "var htmx=function(){return 1}();"},
    {"assets/odd/a b&<c>.txt", "odd"},
    {"assets/odd/q?#%.txt", "odd"},
    {"assets/x:y/z", "colon"},
}};
const embed::Tree kTree{kFiles};

enum class Route { kNone, kAssets, kHome, kCreate, kUpdate };
thread_local Route g_route = Route::kNone;

Route Expected(std::string_view path) {
  if (path == "/api/event/vm/create") return Route::kCreate;
  if (path == "/api/event/vm/update") return Route::kUpdate;
  if (path.starts_with("/assets/")) return Route::kAssets;
  return Route::kHome;
}

http::Handler Recording(Route route, http::Handler inner = nullptr) {
  return [route, inner](http::ResponseWriter& w, const http::Request& r) {
    g_route = route;
    // A handler only ever sees clean paths, and the one its pattern stands for.
    Check(http::CleanRequestPath(r.path) == r.path);
    Check(Expected(r.path) == route);
    if (inner) inner(w, r);
  };
}

const http::ServeMux& Mux() {
  static const http::ServeMux* mux = [] {
    auto* m = new http::ServeMux;
    Check(m->Handle("/assets/", Recording(Route::kAssets, http::FileServer(kTree))).ok());
    Check(m->Handle("/", Recording(Route::kHome)).ok());
    Check(m->Handle("/api/event/vm/create", Recording(Route::kCreate)).ok());
    Check(m->Handle("/api/event/vm/update", Recording(Route::kUpdate)).ok());
    return m;
  }();
  return *mux;
}

// Keeps what a handler wrote, with the first status only, as the server's writer does.
class FakeResponse final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view bytes) override {
    WriteHeader(200);
    body_.append(bytes);
    return Error();
  }
  int status() const { return status_ == 0 ? 200 : status_; }
  const http::Headers& headers() const { return headers_; }

 private:
  http::Headers headers_;
  int status_ = 0;
  std::string body_;
};

struct Served {
  int status;
  std::string location;
  Route route;
  std::string raw_path;
};

Served Serve(std::string_view method, std::string_view target) {
  http::Request r;
  r.method.assign(method);
  if (!http::internal::ParseTarget(target, r)) return {400, "", Route::kNone, ""};
  FakeResponse w;
  g_route = Route::kNone;
  Mux().ServeHTTP(w, r);
  return {w.status(), std::string(w.headers().Get("Location")), g_route, r.raw_path};
}

// The target a client asks for next: a relative location is taken from the directory of the
// path it asked for, with its dot segments removed.
std::string Follow(std::string_view raw_path, std::string_view location) {
  const std::string_view path = location.substr(0, location.find('?'));
  const std::string_view query = location.substr(path.size());
  std::string resolved(path);
  if (!path.starts_with('/')) resolved = std::string(raw_path.substr(0, raw_path.rfind('/') + 1)) + resolved;
  return http::CleanRequestPath(resolved) + std::string(query);
}

void CheckRouting(std::string_view method, std::string_view target) {
  Served first = Serve(method, target);
  if (first.status != 301) return;
  // The router's own redirects are rooted; the file server's are relative to the directory.
  Check(first.route == Route::kNone || first.route == Route::kAssets);
  const std::string_view location = first.location;
  const std::string_view path = location.substr(0, location.find('?'));
  Check(IsEscaped(path));
  Check(first.route == Route::kAssets || path.starts_with('/'));

  // Where it leads is a clean path, served there, or redirected once more from a subtree's root
  // into the subtree; never back again.
  const std::string next = Follow(first.raw_path, location);
  const auto decoded = http::UnescapePath(next.substr(0, next.find('?')));
  Check(decoded && http::CleanRequestPath(*decoded) == *decoded);
  Served second = Serve(method, next);
  if (second.status == 301) {
    const std::string again = Follow(second.raw_path, second.location);
    Check(again != next);
    Check(Serve(method, again).status != 301);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const std::string_view method = kMethods[data[0] % 4];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckPathHelpers(input);
  CheckRouting(method, input);
  return 0;
}
