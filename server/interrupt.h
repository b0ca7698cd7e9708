#pragma once
// The subscription to the interrupt signal (SIGINT) that the shutdown waits on. SIGINT is
// blocked, and then taken synchronously with sigwait, so no thread is ever interrupted by it
// and an interrupt that comes before the wait is kept (one place: later ones are merged into
// it while it is pending, so a second interrupt changes nothing). Other signals keep their
// default effect.
//
// The mask is per thread and inherited by threads created afterwards: BlockInterrupt must run
// on the main thread before any other thread exists, or one of those threads could take the
// signal with its default effect.

namespace vmledger::server {

// Blocks SIGINT for the calling thread (and the threads it creates from now on).
void BlockInterrupt();

// Blocks SIGINT if not yet blocked, then waits until one is pending and takes it.
void WaitForInterrupt();

}  // namespace vmledger::server
