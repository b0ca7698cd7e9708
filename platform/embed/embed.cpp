#include "platform/embed/embed.h"

#include <algorithm>
#include <string>

namespace vmledger::platform::embed {
namespace {

bool IsRoot(std::string_view path) { return path.empty() || path == "."; }

// The files whose path starts with `prefix` form one contiguous run of the sorted table.
std::span<const File> WithPrefix(std::span<const File> files, std::string_view prefix) {
  auto first = std::lower_bound(files.begin(), files.end(), prefix,
                                [](const File& f, std::string_view p) { return f.path < p; });
  auto last = first;
  while (last != files.end() && last->path.starts_with(prefix)) ++last;
  return {first, last};
}

}  // namespace

const File* Tree::Find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files_.end() && it->path == path ? &*it : nullptr;
}

bool Tree::IsDir(std::string_view path) const {
  if (IsRoot(path)) return true;
  if (path.ends_with('/')) return false;
  return !WithPrefix(files_, std::string(path) + '/').empty();
}

std::vector<DirEntry> Tree::ReadDir(std::string_view dir) const {
  std::vector<DirEntry> entries;
  std::string prefix;
  if (!IsRoot(dir)) {
    if (dir.ends_with('/')) return entries;
    prefix.assign(dir).push_back('/');
  }
  for (const File& f : WithPrefix(files_, prefix)) {
    std::string_view rest = f.path.substr(prefix.size());
    const auto slash = rest.find('/');
    const bool is_dir = slash != std::string_view::npos;
    entries.push_back({is_dir ? rest.substr(0, slash) : rest, is_dir});
  }
  // Path order is not name order ("a.txt" sorts before "a/b"), and a directory shows up once per
  // file below it.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const DirEntry& a, const DirEntry& b) { return a.name == b.name; }),
                entries.end());
  return entries;
}

}  // namespace vmledger::platform::embed
