#pragma once
// A read-only file tree compiled into the executable.
//
// A Tree is a view over a static table of files, generated at build time by vml_embed_tree
// (cmake/Embed.cmake). Paths are relative to the tree root and use "/" ("migrations/x.sql",
// "assets/css/app.css"); directories are not stored but implied by the file paths. The root is
// the empty path (or "."). Everything a Tree hands out points into static storage and stays valid
// for the life of the process. Immutable, so safe to use from any thread.

#include <span>
#include <string_view>
#include <vector>

namespace vmledger::platform::embed {

struct File {
  std::string_view path;
  std::string_view data;
};

struct DirEntry {
  std::string_view name;  // one path component, no "/"
  bool is_dir;
};

class Tree final {
 public:
  // `files` must be sorted by path (byte order) without duplicates and outlive the tree.
  constexpr explicit Tree(std::span<const File> files) : files_(files) {}

  // The file at `path`, or nullptr when there is none (directories included).
  const File* Find(std::string_view path) const;

  // True for the root and for every directory that holds at least one file below it.
  bool IsDir(std::string_view path) const;

  // The entries directly inside `dir`, sorted by name; empty when `dir` is not a directory.
  std::vector<DirEntry> ReadDir(std::string_view dir) const;

  // Every file, sorted by path.
  std::span<const File> files() const { return files_; }

 private:
  std::span<const File> files_;
};

}  // namespace vmledger::platform::embed
