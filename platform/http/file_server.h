#pragma once
// A static file server over an embedded tree. The request path, less its leading slash, is the
// path in the tree. Directories are listed (the tree has no index files) and must be asked for
// with a trailing slash, files without one; both are redirected otherwise, with relative
// locations. Files are answered with their length, "Accept-Ranges: bytes" and byte ranges (one
// range: 206 with Content-Range; several: multipart/byteranges; none satisfiable: 416). Every
// method is served alike; HEAD gets the headers only. Errors drop the caching and validator
// headers an outer handler may have set.
//
// What a file's answer takes from the file alone (its type and length) is worked out once, when
// the server is made, and the file's bytes are handed to the writer without a copy.
//
// The tree must outlive the handler. The handler is immutable and safe to call from any thread.

#include <functional>
#include <string_view>

#include "platform/embed/embed.h"
#include "platform/http/http.h"

namespace vmledger::platform::http {

struct FileServerOptions {
  // The content type for a file by its tree path, consulted before the extension table; an
  // empty answer means no opinion. Files whose type neither knows are sniffed. Asked once per
  // file, when the server is made.
  std::function<std::string_view(std::string_view tree_path)> content_type = nullptr;
};

Handler FileServer(const embed::Tree& tree, FileServerOptions options = {});

// The content type for a file name's extension (".css" gives "text/css; charset=utf-8"), or empty.
std::string_view TypeByExtension(std::string_view name);

}  // namespace vmledger::platform::http
