/*
 * Reads the C library's processor clock and the POSIX monotonic clock, each in whole milliseconds
 * and in floating-point seconds, and turns a failed reading into 0.
 */
#include "common/clock.h"

#include <ctime>

int64_t nv_cpu_clock_ms(void)
{
    const std::clock_t ticks = std::clock();
    if (ticks == static_cast<std::clock_t>(-1)) return 0;
    // Multiplying before dividing keeps the fraction: with CLOCKS_PER_SEC 1000000, 2500 ticks give
    // 2, not 0.
    return static_cast<int64_t>(ticks) * 1000 / static_cast<int64_t>(CLOCKS_PER_SEC);
}

double nv_cpu_clock_seconds(void)
{
    const std::clock_t ticks = std::clock();
    if (ticks == static_cast<std::clock_t>(-1)) return 0.0;
    return static_cast<double>(ticks) / static_cast<double>(CLOCKS_PER_SEC);
}

int64_t nv_wall_clock_ms(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

double nv_wall_clock_seconds(void)
{
    struct timespec now;
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
