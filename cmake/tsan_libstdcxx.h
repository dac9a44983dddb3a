// Included ahead of every C++ source of a ThreadSanitizer build (BRIDGEMP_SANITIZE=thread).
//
// The sanitizer's runtime does not intercept pthread_mutex_clocklock,
// pthread_cond_clockwait and the rwlock clock locks, which libstdc++ uses for waits on
// the steady clock (std::timed_mutex::try_lock_until, condition variables): it then
// misses the lock and reports an "unlock of an unlocked mutex" that is not there. Without
// these the library falls back to the timed forms the runtime knows.
#pragma once

#include <bits/c++config.h>

#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK
