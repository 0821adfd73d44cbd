// Helpers shared by the local mesh operators: the merged locations.
#include "postproc/mpp_local.h"

namespace mpp_local {

namespace {

// Only the slots past the element's own locations are searched, so an index held just as an own
// location counts as absent.
bool holds_merged(const mpp_element &el, uint32_t index)
{
    const uint32_t *first = el.locations + el.initial_location_count, *last = el.locations + el.location_count;
    return std::find(first, last, index) != last;
}

}  // namespace

int start_merged_part(mpp_context *ctx, uint32_t element)
{
    const mpp_element &el = *mpp_element_of(ctx, element);
    // An element that already has a merged part is left alone, so a repeated call adds nothing.
    if (el.location_count != el.initial_location_count || el.location_count < 1) return 0;
    const uint16_t own = el.initial_location_count;
    for (uint16_t k = 0; k < own; ++k) {
        // The record is copied by value and the element looked up afresh, so no reference into the
        // context's arrays is held across the add calls.
        const mpp_element_location loc = ctx->element_locations[mpp_element_of(ctx, element)->locations[k]];
        const int status = loc.face_info ? mpp_element_add_face_location(ctx, element, loc.face_info->face, loc.corner_locations)
                                         : mpp_element_add_polygonal_face_location(ctx, element);
        if (status) return status;
    }
    return 0;
}

int unite_merged_parts(mpp_context *ctx, uint32_t into, uint32_t from)
{
    const mpp_element &y = *mpp_element_of(ctx, from);
    int32_t extra = 0;
    // Counting first lets one reservation cover the append: with merged {4, 7, 9} in `from` and
    // {7} in `into`, extra is 2.
    for (uint16_t k = y.initial_location_count; k < y.location_count; ++k)
        extra += !holds_merged(*mpp_element_of(ctx, into), y.locations[k]);
    mpp_element &x = *mpp_element_of(ctx, into);
    if (const int status = mpp_element_reserve_locations(ctx, &x, extra)) return status;
    // Testing again while x grows keeps an index repeated in `from` from entering twice.
    for (uint16_t k = y.initial_location_count; k < y.location_count; ++k)
        if (!holds_merged(x, y.locations[k])) x.locations[x.location_count++] = y.locations[k];
    return 0;
}

int copy_merged_part(mpp_context *ctx, uint32_t from, uint32_t to)
{
    const mpp_element &x = *mpp_element_of(ctx, from);
    mpp_element &z = *mpp_element_of(ctx, to);
    const int32_t merged = x.location_count - x.initial_location_count;
    // With 1 own location, 3 in total and 4 to copy, 1 + 4 - 3 = 2 more are needed; a longer old
    // part gives a negative number and is simply cut at the end.
    const int32_t needed = z.initial_location_count + merged - z.location_count;
    if (needed > 0)
        if (const int status = mpp_element_reserve_locations(ctx, &z, needed)) return status;
    std::copy(x.locations + x.initial_location_count, x.locations + x.location_count,
              z.locations + z.initial_location_count);
    z.location_count = static_cast<uint16_t>(z.initial_location_count + merged);
    return 0;
}

}  // namespace mpp_local
