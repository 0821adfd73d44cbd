// Helpers shared by the sources of the self-intersection repair.  Internal
// to the library.
#ifndef NORVANE_POSTPROC_MPP_REPAIR_INTERNAL_H
#define NORVANE_POSTPROC_MPP_REPAIR_INTERNAL_H

#include "postproc/mpp_context.h"

namespace mpp_repair_detail {

// The dihedral tolerance of the repair's fixed swaps.
constexpr double SWAP_DIHEDRAL_TOLERANCE = 0.00015;

inline const double *xyz_of(const mpp_context *ctx, uint32_t vertex) { return ctx->vertices[vertex - 1].xyz; }

// The element's first element location, null when it has none.
inline const mpp_element_location *first_location(const mpp_context *ctx, uint32_t element)
{
    const mpp_element &el = ctx->elements[element - 1];
    return el.location_count > 0 ? &ctx->element_locations[el.locations[0]] : nullptr;
}

// The CAD face of the element's first element location; null on a
// polygonal face.
inline norvane_cad_face *location_face(const mpp_context *ctx, uint32_t element)
{
    const mpp_element_location *loc = first_location(ctx, element);
    if (!loc || loc->kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc->face_info) return nullptr;
    return loc->face_info->face;
}

// The search grid of that face, null when absent.
inline grid2d *location_grid(const mpp_context *ctx, uint32_t element)
{
    const mpp_element_location *loc = first_location(ctx, element);
    if (!loc || loc->kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc->face_info) return nullptr;
    return loc->face_info->search_grid;
}

}  // namespace mpp_repair_detail

#endif
