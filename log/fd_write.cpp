/*
 * Repeats write(2) on what remains of the view until it is empty or a call fails other than by
 * EINTR.
 */
#include "log/fd_write.h"

#include <unistd.h>

#include <cerrno>

namespace vmledger::log {

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace vmledger::log
