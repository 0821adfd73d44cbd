// The (u, v) vertices of a CAD face's loops: one id for each end of each edge
// handle, equal ids for the ends that meet at one point of the face's
// parameter domain (prefix `cad_face_uv_ends`).
//
// A host may number the ends itself (norvane_cad_edge_set_uv_extremities);
// an end it leaves at 0 is numbered here from the coincidence of the pcurve
// ends in the face's (u, v).  The meshers read the numbers through this one
// function, so that every stage sees the same vertices.
#ifndef NORVANE_COMMON_CAD_UV_ENDS_H
#define NORVANE_COMMON_CAD_UV_ENDS_H

#include <cstdint>

#include "norvane/cad.h"

// Two ends closer than this fraction of the diagonal of the (u, v) box of
// the face's loops (their support vertices, or sampled pcurves) are one
// (u, v) vertex.
constexpr double CAD_UV_END_TOLERANCE_RELATIVE = 1e-6;

// Fills ends[2 k] and ends[2 k + 1] with the ids of the start (t = tmin) and
// the end (t = tmax) of handle k + 1 of `face`, for the `edge_count` handles
// of the face.  A given id is kept.  An end given as 0 takes the id of the
// first end (in handle order, starts before ends) that lies within the
// tolerance of it and has an id, else a new id below every given id and 0.
// The two ends of one handle are one vertex only when the handle says it is
// closed: the CLOSED_UV property, or the same non-zero CAD point at both
// ends.  The end points are the first and last support vertices when the
// handle has at least two, else the pcurve at its range's ends.  0, -5 when
// memory runs out, or the status of a failing getter or pcurve evaluation.
int cad_face_uv_ends(norvane_cad_face *face, int32_t edge_count, int32_t *ends);

#endif
