// A mutex, its scoped lock and a condition variable over it that clang's
// thread-safety analysis can follow: fields say which lock guards them,
// operations say whether their caller must hold it or must not. Under other
// compilers the annotations are empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUILLMERE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLMERE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLMERE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLMERE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUILLMERE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLMERE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) QUILLMERE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLMERE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QUILLMERE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QUILLMERE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLMERE_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLMERE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quillmere {

// Not re-entrant, as std::mutex.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex where it cannot see
  // the acquisition; checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class condition;
  std::mutex mu_;
};

// A condition variable over `mutex`, as std::condition_variable over
// std::mutex: every wait is entered and left with the mutex held.
class condition {
 public:
  void notifyOne() { cv_.notify_one(); }
  void notifyAll() { cv_.notify_all(); }

  // Either may return without a notification, so callers wait in a loop
  // over what they wait for; written out there, the analysis sees the
  // guarded fields read under the lock (a predicate lambda it would not).
  void wait(mutex& mu) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // False once `deadline` has passed.
  template <class Clock, class Duration>
  bool waitUntil(mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock lock(mu.mu_, std::adopt_lock);
    const bool inTime = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return inTime;
  }

 private:
  std::condition_variable cv_;
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY mutexLock {
 public:
  explicit mutexLock(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutexLock() RELEASE() { mu_.unlock(); }
  mutexLock(const mutexLock&) = delete;
  mutexLock& operator=(const mutexLock&) = delete;

 private:
  mutex& mu_;
};

}  // namespace quillmere
