#pragma once
// A request router by path pattern. A pattern is either an exact path ("/api/x") or a subtree
// ending in a slash ("/assets/"), which takes every path below it; the longest matching
// pattern wins, and "/" takes whatever nothing else does. Methods, host and query are not
// looked at. Before dispatch the path is cleaned: a path that was not clean is redirected (301)
// to its clean form, and the root of a subtree without its slash to the subtree, both keeping
// the query. Immutable after the last Handle, so one ServeMux serves any number of threads.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/http.h"

namespace vmledger::platform::http {

class ServeMux final {
 public:
  ServeMux() = default;

  // Errors: an empty pattern, one not starting with "/", or one registered before.
  Error Handle(std::string pattern, Handler handler);
  Error Handle(std::string pattern, AsyncHandler handler);

  // Dispatches `r`; `done` is called once the answer is complete (by the handler, for a route
  // whose handler is asynchronous).
  void ServeHTTP(ResponseWriter& w, const Request& r, Done done) const;
  // For routes whose handlers finish before they return.
  void ServeHTTP(ResponseWriter& w, const Request& r) const;

 private:
  // The handler for a clean path, or nullptr.
  const AsyncHandler* Match(std::string_view path) const;

  std::map<std::string, AsyncHandler, std::less<>> exact_;
  std::vector<std::pair<std::string, AsyncHandler>> subtrees_;  // longest pattern first
};

// Answers with `code` and a Location of `url`: a relative url is resolved against the
// request's directory and cleaned (keeping a trailing slash and the query). GET answers carry
// a short HTML body pointing at the new location.
void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// The 404 answer: "404 page not found".
void NotFound(ResponseWriter& w, const Request& r);

// Text with the five characters that are special in HTML replaced by their references.
std::string HtmlEscape(std::string_view text);

}  // namespace vmledger::platform::http
