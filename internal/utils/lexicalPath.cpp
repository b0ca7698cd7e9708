/*
 * Splits a path into views of the caller's text, keeps the surviving elements on a stack and joins
 * them into a new string. DirectoryOf only cuts at the last slash and leaves the rest to
 * CleanPath.
 */
#include "internal/utils/lexicalPath.h"

#include <vector>

namespace vmledger::internal::utils {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> elements;
  // Leading ".." elements of a relative path cannot be resolved and must be kept.
  std::size_t fixed = 0;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // Only elements above `fixed` can be cancelled: "a/../../b" pops "a", keeps the second ".."
      // and gives "../b".
      if (elements.size() > fixed) {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);
        ++fixed;
      }
      continue;
    }
    elements.push_back(element);
  }

  if (elements.empty()) return rooted ? "/" : ".";
  std::string result;
  for (const std::string_view element : elements) {
    if (rooted || !result.empty()) result.push_back('/');
    result.append(element);
  }
  return result;
}

std::string DirectoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // The slash stays in the prefix, so "/c.pem" leaves "/" rather than an empty path, which would
  // clean to ".".
  return CleanPath(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
}

}  // namespace vmledger::internal::utils
