#pragma once
// The subscription to the interrupt signal (SIGINT) that the shutdown waits on. Subscribing
// installs a handler that posts into a queue of one place, so the first interrupt wakes the
// waiter and later ones are swallowed; other signals keep their default effect. Process-wide:
// there is one subscription, made by the first call, shared by all callers.

namespace vmledger::server {

// Subscribes; later calls do nothing. An interrupt that arrives from now on is kept for the wait.
void SubscribeToInterrupt();

// Subscribes (once) and blocks until an interrupt has arrived since the subscription.
void WaitForInterrupt();

}  // namespace vmledger::server
