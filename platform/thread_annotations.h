#pragma once
// Lock rules the compiler checks. A field marked GUARDED_BY(m) is read and written only while m
// is held; a function marked REQUIRES(m) is called only with m held. clang's -Wthread-safety
// checks every use (scripts/test.sh compiles the libraries with it); under g++ the marks are
// empty. Constructors and destructors are not checked: no other thread sees the object yet, or
// any more.
//
// The standard mutexes carry no marks, so a lock that guards marked fields is a Mutex or a
// RecursiveMutex below, taken through MutexLock / RecursiveMutexLock or the marked
// Lock/TryLock/Unlock (or a platform::TimedCondition, for waits by the program's clock). A wait
// on a condition keeps the lock held as the analysis sees it (Mutex::Wait).
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define ZAVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZAVO_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) ZAVO_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY ZAVO_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) ZAVO_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) ZAVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ZAVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZAVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ZAVO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// Only for a wait primitive that calls its caller's predicate (a lambda marked REQUIRES): the
// analysis cannot follow the lock into the template, so the primitive's own body goes unchecked;
// its REQUIRES still is.
#define NO_THREAD_SAFETY_ANALYSIS ZAVO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // Waits on condition once (it may wake early); the mutex is held again when it returns.
    void Wait(std::condition_variable& condition) REQUIRES(this) {
        std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
        condition.wait(lock);
        lock.release();
    }
    // The same, at most `ms` milliseconds.
    void WaitFor(std::condition_variable& condition, long ms) REQUIRES(this) {
        std::unique_lock<std::mutex> lock(mutex_, std::adopt_lock);
        condition.wait_for(lock, std::chrono::milliseconds(ms));
        lock.release();
    }
    // The mutex itself, for what must know it by name (platform::HeldAcrossWait, and
    // platform::UnlockIfHeld in a release after a fault).
    std::mutex& Native() { return mutex_; }

private:
    std::mutex mutex_;
};

// Taken again by the thread that holds it; the analysis sees one hold (a nested take belongs in a
// function of its own).
class CAPABILITY("mutex") RecursiveMutex {
public:
    void Lock() ACQUIRE() { mutex_.lock(); }
    void Unlock() RELEASE() { mutex_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a lock for its scope.
template <class M>
class SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
    ~ScopedLock() RELEASE() { mutex_.Unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    M& mutex_;
};

using MutexLock = ScopedLock<Mutex>;
using RecursiveMutexLock = ScopedLock<RecursiveMutex>;
