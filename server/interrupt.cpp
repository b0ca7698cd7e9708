/*
 * Holds SIGINT back with the thread's signal mask and takes it with sigwait, so no signal handler
 * is needed.
 */
#include "server/interrupt.h"

#include <pthread.h>
#include <signal.h>

namespace vmledger::server {
namespace {

sigset_t InterruptSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockInterrupt() {
  const sigset_t set = InterruptSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WaitForInterrupt() {
  // sigwait needs its signals blocked beforehand; blocking twice changes nothing.
  BlockInterrupt();
  const sigset_t set = InterruptSet();
  int received = 0;
  while (sigwait(&set, &received) != 0) {
  }
}

}  // namespace vmledger::server
