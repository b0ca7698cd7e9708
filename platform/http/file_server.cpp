#include "platform/http/file_server.h"

#include <array>
#include <cctype>
#include <memory>
#include <random>
#include <string>

#include "platform/http/byte_range.h"
#include "platform/http/serve_mux.h"
#include "platform/http/sniff.h"
#include "platform/http/url_path.h"

namespace vmledger::platform::http {
namespace {

struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr std::array<Extension, 16> kExtensions = {{
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
}};

// An error answer: whatever caching or validator headers were set for the planned answer
// would describe the error instead, so they go.
void ServeError(ResponseWriter& w, std::string_view text, int status) {
  Headers& h = w.header();
  h.Del("Cache-Control");
  h.Del("Content-Encoding");
  h.Del("Etag");
  h.Del("Last-Modified");
  WriteError(w, text, status);
}

// A Location relative to the request, keeping its query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.header().Set("Location", location);
  w.WriteHeader(301);
}

// A name written as a relative URL path: escaped, and kept from reading as a scheme.
std::string RelativeUrl(std::string_view name) {
  std::string url = EscapePath(name);
  std::string_view first_segment = std::string_view(name).substr(0, name.find('/'));
  if (first_segment.find(':') != std::string_view::npos) url = "./" + url;
  return url;
}

void ListDirectory(ResponseWriter& w, const embed::Tree& tree, std::string_view dir) {
  std::string page = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const embed::DirEntry& entry : tree.ReadDir(dir)) {
    std::string name(entry.name);
    if (entry.is_dir) name.push_back('/');
    page += "<a href=\"" + RelativeUrl(name) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  page += "</pre>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.Write(page).IgnoreError();
}

std::string NewBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string boundary;
  for (int i = 0; i < 60; ++i) boundary.push_back(kHex[rng() & 0xF]);
  return boundary;
}

// What the answer for a file takes from the file alone, worked out once when the server is made.
struct FileFacts {
  std::string type;    // the Content-Type: the options' opinion, else by extension, else sniffed
  std::string length;  // the Content-Length of the whole file
};

FileFacts FactsOf(const embed::File& file, const FileServerOptions& options) {
  std::string_view type = options.content_type ? options.content_type(file.path) : std::string_view();
  if (type.empty()) type = TypeByExtension(file.path);
  if (type.empty()) type = DetectContentType(file.data);
  return {std::string(type), std::to_string(file.data.size())};
}

struct Served {
  const embed::Tree& tree;
  std::vector<FileFacts> facts;  // one per file of the tree, in its order

  const FileFacts& FactsFor(const embed::File& file) const {
    return facts[static_cast<std::size_t>(&file - tree.files().data())];
  }
};

void ServeContent(ResponseWriter& w, const Request& r, const embed::File& file, const FileFacts& facts) {
  Headers& h = w.header();
  std::string outer_type;  // a type set before the file server's: a copy, as the fields move on Set
  std::string_view type = facts.type;
  if (h.Has("Content-Type")) {
    outer_type = h.Get("Content-Type");
    type = outer_type;
  } else {
    h.Set("Content-Type", type);
  }

  const std::uint64_t size = file.data.size();
  // Without validators (embedded files have no time or tag) an If-Range can never match, so
  // the whole file is sent.
  std::string_view range_header = r.headers.Has("If-Range") ? std::string_view() : r.headers.Get("Range");
  auto ranges = ParseRange(range_header, size);
  if (!ranges) {
    if (ranges.error().Is(NoOverlap()) && size == 0) {
      ranges = std::vector<ByteRange>();  // a range on an empty file: just send it
    } else {
      if (ranges.error().Is(NoOverlap())) h.Set("Content-Range", "bytes */" + std::to_string(size));
      ServeError(w, ranges.error().message(), 416);
      return;
    }
  }
  std::uint64_t total = 0;
  for (const ByteRange& range : *ranges) total += range.length;
  if (total > size) ranges->clear();  // overlapping ranges asking for more than the file

  int status = 200;
  std::string body;
  std::string_view content = file.data;
  if (ranges->size() == 1) {
    const ByteRange& range = ranges->front();
    status = 206;
    h.Set("Content-Range", range.ContentRange(size));
    content = file.data.substr(range.start, range.length);
  } else if (ranges->size() > 1) {
    status = 206;
    const std::string boundary = NewBoundary();
    for (std::size_t i = 0; i < ranges->size(); ++i) {
      const ByteRange& range = (*ranges)[i];
      body += (i == 0 ? "--" : "\r\n--") + boundary + "\r\n";
      body += "Content-Range: " + range.ContentRange(size) + "\r\n";
      body.append("Content-Type: ").append(type).append("\r\n\r\n");
      body.append(file.data.substr(range.start, range.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    content = body;
  }
  h.Set("Accept-Ranges", "bytes");
  if (!h.Has("Content-Encoding")) {
    h.Set("Content-Length", status == 200 ? facts.length : std::to_string(content.size()));
  }
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  // The file's bytes live as long as the process; a multipart body is this request's own.
  if (ranges->size() > 1) {
    w.Write(content).IgnoreError();
  } else {
    w.WriteStatic(content).IgnoreError();
  }
}

void ServeFile(ResponseWriter& w, const Request& r, const Served& served) {
  const embed::Tree& tree = served.tree;
  std::string url = r.path.starts_with('/') ? r.path : "/" + r.path;
  if (url.ends_with("/index.html")) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::string name = CleanSlashPath(url).substr(1);
  if (name.empty()) name = ".";

  const embed::File* file = tree.Find(name);
  const bool is_dir = file == nullptr && tree.IsDir(name);
  if (file == nullptr && !is_dir) {
    ServeError(w, "404 page not found", 404);
    return;
  }
  if (is_dir && !url.ends_with('/')) {
    LocalRedirect(w, r, RelativeUrl(BaseName(url)) + "/");
    return;
  }
  if (!is_dir && url.ends_with('/')) {
    LocalRedirect(w, r, "../" + EscapePath(BaseName(url)));
    return;
  }
  if (is_dir) {
    ListDirectory(w, tree, name == "." ? std::string_view() : std::string_view(name));
    return;
  }
  ServeContent(w, r, *file, served.FactsFor(*file));
}

}  // namespace

std::string_view TypeByExtension(std::string_view name) {
  std::string_view base = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const Extension& e : kExtensions) {
    if (e.ext == ext) return e.type;
  }
  return {};
}

Handler FileServer(const embed::Tree& tree, FileServerOptions options) {
  auto served = std::make_shared<Served>(Served{.tree = tree, .facts = {}});
  served->facts.reserve(tree.files().size());
  for (const embed::File& file : tree.files()) served->facts.push_back(FactsOf(file, options));
  return [served = std::shared_ptr<const Served>(std::move(served))](ResponseWriter& w, const Request& r) {
    ServeFile(w, r, *served);
  };
}

}  // namespace vmledger::platform::http
