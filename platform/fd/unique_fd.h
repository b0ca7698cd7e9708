#pragma once
// UniqueFd owns one file descriptor and closes it when it goes; -1 owns nothing. Not copyable.

#include <unistd.h>

namespace vmledger::platform {

class UniqueFd final {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace vmledger::platform
