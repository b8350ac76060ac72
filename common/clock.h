// SPDX-License-Identifier: MIT
// The one clock for timeouts, deadlines and deferrals: monotonic, so that
// setting the wall clock neither stalls nor hurries them.
#ifndef RASTRA_COMMON_CLOCK_H
#define RASTRA_COMMON_CLOCK_H

#include <time.h>

#include <cerrno>

namespace rastra {

// Milliseconds on the monotonic clock (an arbitrary origin).
inline long long monotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps ms milliseconds, resuming after signals.
inline void sleepMs(long long ms) {
    if (ms <= 0) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

}  // namespace rastra

#endif
