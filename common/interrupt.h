// The question every long step asks the host's interrupt callback.
#ifndef NORVANE_COMMON_INTERRUPT_H
#define NORVANE_COMMON_INTERRUPT_H

#include <cstdint>
#include <mutex>

#include "norvane/context.h"

// Whether the host asks for a stop: the callback (given its flag preset to
// 0) sets the flag, whatever it returns, or it fails with a negative status.
// A null callback never stops anything.  `flag` (when given) receives the
// flag the callback set, 1 for a failure that set none, else 0.
inline bool nv_stop_asked(norvane_interrupt_callback callback, void *user_data, int32_t *flag = nullptr)
{
    int32_t stop = 0;
    if (callback && callback(&stop, user_data) < 0 && stop == 0) stop = 1;
    if (flag) *flag = stop;
    return stop != 0;
}

// The same question asked from any thread of a stage that runs on several:
// once `*stopped` (read and written atomically, 0 while no stop was seen) is
// set, every thread answers true without asking again; otherwise the host
// is asked under `lock` (null when no other thread asks), so that its
// callback never runs twice at once, and a stop sets `*stopped` to 1 (a value
// set before is kept).
inline bool nv_stop_asked_shared(norvane_interrupt_callback callback, void *user_data, std::recursive_mutex *lock,
                                 int32_t *stopped)
{
    if (__atomic_load_n(stopped, __ATOMIC_ACQUIRE)) return true;
    if (!callback) return false;
    std::unique_lock<std::recursive_mutex> hold;
    if (lock) hold = std::unique_lock<std::recursive_mutex>(*lock);
    // Another thread may have seen the stop while this one waited.
    if (__atomic_load_n(stopped, __ATOMIC_ACQUIRE)) return true;
    if (!nv_stop_asked(callback, user_data)) return false;
    int32_t none = 0;
    __atomic_compare_exchange_n(stopped, &none, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    return true;
}

#endif
