#pragma once
// A file opened for writing, owning its descriptor. Close() reports the close error; the
// destructor closes a file still open and drops that error. Movable, not copyable; one thread.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace vmledger::internal::utils {

class OutputFile final {
 public:
  // open(2) of `path` with `flags` (O_CLOEXEC is added) and `mode` for a file it creates.
  // The error reads "open <path>: <reason>".
  static platform::Result<OutputFile> Open(const std::string& path, int flags, mode_t mode);

  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Writes all of `data`, resuming after short writes and interrupted calls.
  // The error reads "write <path>: <reason>".
  platform::Error WriteAll(std::string_view data);

  // Closes the descriptor, once. The error reads "close <path>: <reason>".
  platform::Error Close();

 private:
  OutputFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

  std::string path_;
  int fd_ = -1;
};

}  // namespace vmledger::internal::utils
