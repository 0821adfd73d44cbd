// The question every long step asks the host's interrupt callback.
#ifndef NORVANE_COMMON_INTERRUPT_H
#define NORVANE_COMMON_INTERRUPT_H

#include <cstdint>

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

#endif
