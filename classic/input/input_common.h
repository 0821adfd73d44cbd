// Small helpers shared by the files of the classic input: the line mesher
// records of a patch curve, the first use of a global curve and zero-filled
// arrays recorded in the workspace's error record when they fail.
#ifndef NORVANE_CLASSIC_INPUT_INPUT_COMMON_H
#define NORVANE_CLASSIC_INPUT_INPUT_COMMON_H

#include <cstdint>

#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "linemesh/dcm.h"

// The classic line mesher context of the computation, or null.
inline dcm_context *tvs_line_context(const tvw *w)
{
    return w && w->services ? w->services->line_mesher_context : nullptr;
}

// The first use (patch is, curve ic) of global curve igloc; false when the
// use lists do not name a curve of the model.
bool tvs_first_use(const tvw *w, int32_t igloc, int32_t *is, int32_t *ic);

// The line mesher face edge of patch curve (is, ic): the edge at the curve's
// CAD position of the patch's CAD face; null when the context has none.
dcm_face_edge *tvs_line_face_edge(const tvw *w, int32_t is, int32_t ic);

// The segments of a face edge's chain from its first one, at most `limit`;
// the count walked.
int32_t tvs_chain_length(const dcm_face_edge *edge, int32_t limit);

#endif
