#pragma once
// Writes a whole buffer to a file descriptor: one write(2) in the usual case, more only after a
// partial write; EINTR is retried. Other errors drop the rest of the line, since a logger has
// nowhere to report them. Thread-safe as write(2) is; callers serialise lines themselves.

#include <string_view>

namespace vmledger::log {

void WriteAll(int fd, std::string_view data);

}  // namespace vmledger::log
