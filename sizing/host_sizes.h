// The host's size functions as the parameter block keeps them, by size-map
// kind, and the small size helpers shared by the size modules.
#ifndef NORVANE_SIZING_HOST_SIZES_H
#define NORVANE_SIZING_HOST_SIZES_H

#include <cmath>

#include "norvane/sizemap.h"
#include "process/process.h"

// The host function of `kind` (its type F), with its user data; null when
// the host gave none.
template <class F>
inline F host_size_function(const tarnel_process_params *params, int32_t kind, void **user_data)
{
    const int index = tarnel_sizemap_callback_index(kind);
    if (index < 0 || !params->sizemaps[index].function) return nullptr;
    *user_data = params->sizemaps[index].user_data;
    return reinterpret_cast<F>(params->sizemaps[index].function);
}

inline bool has_host_size_function(const tarnel_process_params *params, int32_t kind)
{
    const int index = tarnel_sizemap_callback_index(kind);
    return index >= 0 && params->sizemaps[index].function;
}

// h into [low, high]: below the minimum it becomes the minimum, else above
// the maximum the maximum.
inline double bound_size(double h, double low, double high)
{
    if (h < low) return low;
    if (h > high) return high;
    return h;
}

// r times a chord factor, an infinite radius (no curvature and no
// curvature floor) staying infinite whatever the factor.
inline double radius_chord(double r, double factor) { return std::isinf(r) ? r : r * factor; }

// The global physical size of the block, or max_size when it is negative.
inline double global_physical_or_max(const tarnel_process_params *params)
{
    return params->global_physical_size >= 0.0 ? params->global_physical_size : params->max_size;
}

#endif
