/*
 * Both inputs feed one list of parts, so a ".." at the front of `rest` can remove a part that came
 * from `name`: "a/b" and "../c" give "/a/c".
 */
#include "internal/vcenter/folder_path.h"

#include <vector>

namespace vmledger::vcenter {

std::string JoinFolderPath(std::string_view name, std::string_view rest) {
  std::vector<std::string_view> parts;
  for (std::string_view piece : {name, rest}) {
    while (!piece.empty()) {
      const auto slash = piece.find('/');
      const std::string_view part = piece.substr(0, slash);
      // Without a further slash the piece becomes empty, which ends the loop.
      piece = slash == std::string_view::npos ? std::string_view() : piece.substr(slash + 1);
      if (part.empty() || part == ".") continue;
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
        continue;
      }
      parts.push_back(part);
    }
  }
  if (parts.empty()) return "/";
  std::string joined;
  for (const std::string_view part : parts) {
    joined += '/';
    joined += part;
  }
  return joined;
}

}  // namespace vmledger::vcenter
