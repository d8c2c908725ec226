/* The ThreadSanitizer tree's pthread_mutex_clocklock. GCC 12's runtime does
 * not intercept it, and the C++ library's timed mutexes call it in
 * try_lock_for and try_lock_until: the runtime would not see such a lock
 * taken, and would stop the program at its unlock ("unlock of an unlocked
 * mutex"). This one waits in pthread_mutex_timedlock, which the runtime
 * intercepts, with the deadline moved to the real-time clock that call
 * measures (POSIX.1-2024, pthread_mutex_clocklock: CLOCK_REALTIME and
 * CLOCK_MONOTONIC). A change of the real-time clock during the wait moves
 * its end; the tree is for finding races, not for keeping time.
 *
 * Linked into every program and library of a tree built with BRIX_TSAN
 * (CMakeLists.txt), nowhere else. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>

__attribute__((visibility("default"))) int pthread_mutex_clocklock(pthread_mutex_t* restrict mutex,
                                                                   clockid_t clock,
                                                                   const struct timespec* restrict deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec monotonic;
  struct timespec realtime;
  if (clock_gettime(CLOCK_MONOTONIC, &monotonic) != 0 || clock_gettime(CLOCK_REALTIME, &realtime) != 0) return EINVAL;
  long long left = (long long)(deadline->tv_sec - monotonic.tv_sec) * 1000000000LL +
                   (deadline->tv_nsec - monotonic.tv_nsec);
  if (left < 0) left = 0;
  long long nanoseconds = realtime.tv_nsec + left % 1000000000LL;
  struct timespec moved;
  moved.tv_sec = realtime.tv_sec + (time_t)(left / 1000000000LL) + (time_t)(nanoseconds / 1000000000LL);
  moved.tv_nsec = (long)(nanoseconds % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &moved);
}
