// A mutex and a scoped lock that clang's thread-safety analysis can follow:
// fields say which lock guards them, operations say whether their caller must
// hold it or must not. Under other compilers the annotations are empty.
#pragma once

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
#define NO_THREAD_SAFETY_ANALYSIS QUILLMERE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace quillmere {

// Not re-entrant, as std::mutex.
class CAPABILITY("mutex") mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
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
