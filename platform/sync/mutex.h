#pragma once
// A mutex that clang's -Wthread-safety analysis understands, and its scoped lock.
//
// Members guarded by a Mutex are declared GUARDED_BY(mutex_); functions that expect the caller to
// hold it are REQUIRES(mutex_), and those that take it themselves EXCLUDES(mutex_). Clang then
// checks every access at compile time; on other compilers the annotations expand to nothing.
// Neither type is copyable or movable; a MutexLock must not outlive its Mutex.

#include <mutex>

#if defined(__clang__)
#define VMLEDGER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VMLEDGER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VMLEDGER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VMLEDGER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VMLEDGER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VMLEDGER_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VMLEDGER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) VMLEDGER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VMLEDGER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) VMLEDGER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VMLEDGER_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vmledger::platform::sync {

class CAPABILITY("mutex") Mutex final {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() = default;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // For std::condition_variable_any and other code that wants the standard names.
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds `mutex` from construction to destruction.
class SCOPED_CAPABILITY MutexLock final {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  ~MutexLock() RELEASE() { mutex_.Unlock(); }

 private:
  Mutex& mutex_;
};

}  // namespace vmledger::platform::sync
