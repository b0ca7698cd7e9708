/*
 * Chooses a handler by request path and provides the redirect and 404 answers. Handle files a
 * pattern ending in a slash under subtrees_ and the others under exact_. Decide turns a request
 * into a decision without touching the response; Route reports the pattern from it, and ServeHTTP
 * carries it out. Redirects are settled before a handler is picked, so a handler chosen here sees
 * a path that is already clean.
 */
#include "platform/http/serve_mux.h"

#include <algorithm>

#include "platform/http/response.h"
#include "platform/http/url_path.h"

namespace vmledger::platform::http {
namespace {

std::string WithQuery(std::string url, std::string_view raw_query) {
  if (!raw_query.empty()) {
    url.push_back('?');
    url.append(raw_query);
  }
  return url;
}

}  // namespace

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the ampersands of inserted references are not escaped again: "&<"
  // gives "&amp;&lt;".
  for (char c : text) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '\'': out.append("&#39;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      default: out.push_back(c);
    }
  }
  return out;
}

Error ServeMux::Handle(std::string pattern, Handler handler) {
  // Tested before wrapping, since the other overload sees only what ToAsync returns.
  if (!handler) return Error::New("http: nil handler");
  return Handle(std::move(pattern), ToAsync(std::move(handler)));
}

Error ServeMux::Handle(std::string pattern, AsyncHandler handler) {
  if (pattern.empty() || pattern.front() != '/') return Error::New("http: invalid pattern \"" + pattern + "\"");
  if (!handler) return Error::New("http: nil handler");
  const bool known = exact_.contains(pattern) ||
                     std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto& s) { return s.first == pattern; });
  if (known) return Error::New("http: multiple registrations for " + pattern);
  if (pattern.back() == '/') {
    subtrees_.emplace_back(std::move(pattern), std::move(handler));
    // Longest first lets Decide stop at its first prefix match: "/", "/a/b/" and "/a/" end up as
    // "/a/b/", "/a/", "/".
    std::stable_sort(subtrees_.begin(), subtrees_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  } else {
    exact_.emplace(std::move(pattern), std::move(handler));
  }
  return Error();
}

ServeMux::Decision ServeMux::Decide(const Request& r) const {
  if (r.target == "*") return {.kind = Decision::kBadRequest};
  // Nearly every path is clean already: it is then looked up where it lies, without a copy.
  std::string cleaned;
  // This view points into r.path or into cleaned, which is why cleaned is declared outside the
  // branch.
  std::string_view path = r.path;
  if (!IsCleanRequestPath(path)) {
    cleaned = CleanRequestPath(path);
    path = cleaned;
  }

  const auto exact = exact_.find(path);
  // "/tree" with only "/tree/" registered goes to the subtree.
  if (exact == exact_.end()) {
    // Runs before the clean-path redirect below, so an unclean path that cleans to "/tree" reaches
    // "/tree/" in one redirect rather than two.
    const bool subtree_root = std::any_of(subtrees_.begin(), subtrees_.end(), [&](const auto& s) {
      return s.first.size() == path.size() + 1 && s.first.starts_with(path);  // a pattern ends in '/'
    });
    if (subtree_root) {
      return {.kind = Decision::kRedirect, .redirect = WithQuery(EscapePath(std::string(path) + "/"), r.raw_query)};
    }
  }
  if (path != r.path) return {.kind = Decision::kRedirect, .redirect = WithQuery(EscapePath(path), r.raw_query)};
  // The decision points into the mux's own containers, so it must be used before any further
  // Handle call, which may move the subtree entries.
  if (exact != exact_.end()) return {.kind = Decision::kHandle, .pattern = &exact->first, .handler = &exact->second};
  for (const auto& [pattern, handler] : subtrees_) {
    if (path.starts_with(pattern)) return {.kind = Decision::kHandle, .pattern = &pattern, .handler = &handler};
  }
  return {.kind = Decision::kNotFound};
}

std::string_view ServeMux::Route(const Request& r) const {
  const Decision d = Decide(r);
  return d.kind == Decision::kHandle ? std::string_view(*d.pattern) : std::string_view();
}

std::vector<std::string> ServeMux::Patterns() const {
  std::vector<std::string> patterns;
  for (const auto& entry : exact_) patterns.push_back(entry.first);
  for (const auto& entry : subtrees_) patterns.push_back(entry.first);
  return patterns;
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r) const {
  ServeHTTP(w, r, [] {});
}

void ServeMux::ServeHTTP(ResponseWriter& w, const Request& r, Done done) const {
  const Decision d = Decide(r);
  switch (d.kind) {
    case Decision::kBadRequest: w.WriteHeader(400); break;
    case Decision::kRedirect: Redirect(w, r, d.redirect, 301); break;
    case Decision::kNotFound: NotFound(w, r); break;
    // The handler takes over done and this function returns at once; the other cases break out to
    // the single done() call below. Either way done is not called twice from here.
    case Decision::kHandle: return (*d.handler)(w, r, std::move(done));
  }
  done();
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
  std::string location(url);
  const bool has_scheme = location.find("://") != std::string::npos && location.find("://") < location.find('/');
  if (!has_scheme) {
    if (location.empty() || location.front() != '/') {
      std::string_view dir = r.path;
      // For the request path "/docs/a" the directory is "/docs/", so "b" becomes "/docs/b".
      dir = dir.substr(0, dir.rfind('/') + 1);
      location = std::string(dir) + location;
    }
    std::string query;
    // The query is set aside first, so that cleaning cannot alter slashes or dots inside it.
    if (std::size_t q = location.find('?'); q != std::string::npos) {
      query = location.substr(q);
      location.resize(q);
    }
    const bool trailing = !location.empty() && location.back() == '/';
    location = CleanSlashPath(location);
    if (trailing && location.back() != '/') location.push_back('/');
    location += query;
  }

  Headers& h = w.header();
  // Read before the type is set below, because it also decides about the HTML body: a caller that
  // set its own Content-Type gets no body from here.
  const bool had_type = h.Has("Content-Type");
  h.Set("Location", location);
  if (!had_type && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  // Commits the headers, so Location and Content-Type must be set by now; in a BufferedResponse
  // later changes would not be sent.
  w.WriteHeader(code);
  if (!had_type && r.method == "GET") {
    w.Write("<a href=\"" + HtmlEscape(location) + "\">" + std::string(StatusText(code)) + "</a>.\n\n").IgnoreError();
  }
}

void NotFound(ResponseWriter& w, const Request&) { WriteError(w, "404 page not found", 404); }

}  // namespace vmledger::platform::http
