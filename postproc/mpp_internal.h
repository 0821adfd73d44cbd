// Helpers shared by the post-processor's sources.  Internal to the library.
#ifndef NORVANE_POSTPROC_MPP_INTERNAL_H
#define NORVANE_POSTPROC_MPP_INTERNAL_H

#include <cstdint>

#include "common/multimap.h"

namespace mpp_detail {

// Calls fn(value) for every value of `key` in an integer multimap, in the
// map's order, until fn returns true; whether it did.  A null map or an
// absent key has no values.
template <class F>
bool any_value(multimap *map, int32_t key, F &&fn)
{
    if (!map) return false;
    multimap_iter it;
    it.map = map;
    multimap_iter_begin(&it, &key);
    while (const int32_t e = multimap_iter_next(&it))
        if (fn(map->values[static_cast<size_t>(e) * map->value_width])) return true;
    return false;
}

// The rank-one secant update of a tangent matrix J (rows of (Su, Sv)) after
// a uv step delta changed the surface point by dS:
// J += (dS - J delta) delta^T / |delta|^2; nothing for a zero step.
inline void secant_update(double J[6], const double dS[3], const double delta[2])
{
    const double delta2 = delta[0] * delta[0] + delta[1] * delta[1];
    if (!(delta2 > 0.0)) return;
    for (int k = 0; k < 3; ++k) {
        const double gap = dS[k] - (J[2 * k] * delta[0] + J[2 * k + 1] * delta[1]);
        J[2 * k] += gap * delta[0] / delta2;
        J[2 * k + 1] += gap * delta[1] / delta2;
    }
}

}  // namespace mpp_detail

#endif
