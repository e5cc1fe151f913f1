// Our names for clang's thread-safety attributes: which lock guards a field, and which locks a
// function needs held or must not hold. Empty for other compilers.
#ifndef KELVORA_BASE_THREAD_ANNOTATIONS_H
#define KELVORA_BASE_THREAD_ANNOTATIONS_H

#if defined(__clang__)
#define KELVORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELVORA_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (kelvora::Mutex).
#define KELVORA_CAPABILITY(name) KELVORA_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its own lifetime (kelvora::MutexLock).
#define KELVORA_SCOPED_CAPABILITY KELVORA_THREAD_ANNOTATION(scoped_lockable)
// The field is read and written only with the lock held.
#define KELVORA_GUARDED_BY(lock) KELVORA_THREAD_ANNOTATION(guarded_by(lock))
// The function is called with the locks held.
#define KELVORA_REQUIRES(...) KELVORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function is never called with the locks held: it takes them itself, or
// calls out to code (the host's callback) that no lock of ours may cover.
#define KELVORA_EXCLUDES(...) KELVORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes or lets go of the locks (no arguments: its own object).
#define KELVORA_ACQUIRE(...) KELVORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELVORA_RELEASE(...) KELVORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The analysis cannot follow this function; it says why beside it.
#define KELVORA_NO_THREAD_SAFETY_ANALYSIS KELVORA_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KELVORA_BASE_THREAD_ANNOTATIONS_H
