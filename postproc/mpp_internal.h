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

}  // namespace mpp_detail

#endif
