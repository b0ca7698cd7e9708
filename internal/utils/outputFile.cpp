#include "internal/utils/outputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vmledger::internal::utils {
namespace {

platform::Error FileError(std::string_view operation, const std::string& path, int error) {
  std::string text(operation);
  text += ' ';
  text += path;
  text += ": ";
  text += std::strerror(error);
  return platform::Error::New(std::move(text));
}

}  // namespace

platform::Result<OutputFile> OutputFile::Open(const std::string& path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return FileError("open", path, errno);
  return OutputFile(path, fd);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

OutputFile::~OutputFile() {
  // Only reached on paths that already failed or forgot Close(); there is no one to tell.
  if (fd_ >= 0) ::close(fd_);
}

platform::Error OutputFile::WriteAll(std::string_view data) {
  if (fd_ < 0) return FileError("write", path_, EBADF);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return FileError("write", path_, errno);
    }
    // No progress and no error: retrying would spin, so report it as an I/O error.
    if (n == 0) return FileError("write", path_, EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return platform::Error();
}

platform::Error OutputFile::Close() {
  if (fd_ < 0) return FileError("close", path_, EBADF);
  // The descriptor is gone after close(2) whatever it returns (EINTR included), so never retry.
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0) return FileError("close", path_, errno);
  return platform::Error();
}

}  // namespace vmledger::internal::utils
