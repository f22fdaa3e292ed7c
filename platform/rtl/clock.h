// The monotonic clocks of the platform, in nanoseconds: the precise one for
// deadlines and waits, and the coarse one (a few times cheaper to read, a
// tick of a few milliseconds) for the looks a program makes on every post or
// every few milliseconds, where its resolution says how far it may lag.
#pragma once

#include <time.h>

#include <cstdint>

namespace rtl {

inline int64_t NsOf(const struct timespec& ts) { return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

// CLOCK_MONOTONIC (the vDSO: no system call).
inline int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return NsOf(ts);
}

// CLOCK_MONOTONIC_COARSE.
inline int64_t CoarseMonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return NsOf(ts);
}

// Sleeps ns nanoseconds in all, a signal in between notwithstanding.
inline void SleepNs(int64_t ns) {
  struct timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

// How far CoarseMonotonicNs may lag behind MonotonicNs.
inline int64_t CoarseResolutionNs() {
  static const int64_t res = [] {
    struct timespec ts;
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return int64_t{1'000'000'000};
    return NsOf(ts);
  }();
  return res;
}

}  // namespace rtl
