// Clocks: processor time and a monotonic wall clock, both in 64 bits.
#ifndef NORVANE_COMMON_CLOCK_H
#define NORVANE_COMMON_CLOCK_H

#include <cstdint>

// Processor time used by the process, in milliseconds.
int64_t nv_cpu_clock_ms(void);

// Processor time used by the process, in seconds.
double nv_cpu_clock_seconds(void);

// Monotonic wall clock in milliseconds (for time budgets; origin unspecified).
int64_t nv_wall_clock_ms(void);

// The same clock in seconds, to its full resolution (for stage timings).
double nv_wall_clock_seconds(void);

#endif
