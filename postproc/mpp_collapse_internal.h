// The collapse itself, once its tests have passed (mpp_collapse.cpp decides,
// mpp_collapse_perform.cpp changes the mesh).  Internal to the library.
#ifndef NORVANE_POSTPROC_MPP_COLLAPSE_INTERNAL_H
#define NORVANE_POSTPROC_MPP_COLLAPSE_INTERNAL_H

#include <cstdint>

#include "postproc/mpp_context.h"

namespace mpp_detail_collapse {

// Collapses `removed` into `kept` (the two ends of `pair`): the elements
// around `removed` take `kept`, the triangles that held both vanish, the
// mesh edges follow, duplicate mesh edges of `kept` become one.
// collapsed_out 1 when done.  0, -5, or the status of the tag system.
int perform(mpp_context *ctx, const uint32_t pair[2], uint32_t removed, uint32_t kept, int32_t *collapsed_out);

}  // namespace mpp_detail_collapse

#endif
