#include "server/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vmledger::server {
namespace {

// The queue of one place: a pipe whose writer never blocks. The handler may only use
// async-signal-safe calls, so it writes one byte and ignores a full pipe.
int g_interrupt_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!write(g_interrupt_pipe[1], &byte, 1);
  errno = saved;
}

void Subscribe() {
  if (pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) {
    std::perror("interrupt subscription: pipe");
    std::abort();
  }
  // Later interrupts pile up unread: the first one has already woken the waiter.
  (void)fcntl(g_interrupt_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

void SubscribeToInterrupt() {
  static std::once_flag subscribed;
  std::call_once(subscribed, Subscribe);
}

void WaitForInterrupt() {
  SubscribeToInterrupt();
  char byte;
  for (;;) {
    ssize_t n = read(g_interrupt_pipe[0], &byte, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    std::perror("interrupt subscription: read");
    std::abort();
  }
}

}  // namespace vmledger::server
