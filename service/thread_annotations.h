#pragma once
// Lock annotations that clang's -Wthread-safety checks at compile time, and a
// mutex that carries them (libstdc++'s std::mutex is not annotated). Other
// compilers see plain code.
#include <mutex>

#if defined(__clang__)
#define DRISK_TSA(x) __attribute__((x))
#else
#define DRISK_TSA(x)
#endif

#define CAPABILITY(x) DRISK_TSA(capability(x))
#define SCOPED_CAPABILITY DRISK_TSA(scoped_lockable)
#define GUARDED_BY(x) DRISK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) DRISK_TSA(pt_guarded_by(x))
#define REQUIRES(...) DRISK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DRISK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DRISK_TSA(release_capability(__VA_ARGS__))
#define EXCLUDES(...) DRISK_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS DRISK_TSA(no_thread_safety_analysis)

namespace drisk {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }

private:
    std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() { mu_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mu_;
};

}  // namespace drisk
