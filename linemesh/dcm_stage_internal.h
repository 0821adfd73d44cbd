// Helpers shared by the thin-strip, intersection and run files.
#ifndef NORVANE_LINEMESH_DCM_STAGE_INTERNAL_H
#define NORVANE_LINEMESH_DCM_STAGE_INTERNAL_H

#include "linemesh/dcm.h"
#include "linemesh/dcm_internal.h"

// The uv of a point in its face: the twin's when it has one.
inline const double *dcm_point_face_uv(const dcm_point *p)
{
    return (p->flags & DCM_POINT_HAS_TWIN) ? p->twin_uv : p->uv;
}

inline const dcm_point *dcm_segment_point(const dcm_segment *s, int end)
{
    const dcm_context *context = dcm_segment_context(s);
    return &context->points[end == 0 ? s->point_a : s->point_b];
}

inline const double *dcm_segment_end_uv(const dcm_segment *s, int end)
{
    return dcm_point_face_uv(dcm_segment_point(s, end));
}

// Calls f on every member of the segment's edge group (the segment alone
// when it has no group).
template <class F>
void dcm_for_each_member(dcm_segment *segment, F f)
{
    if (!segment->group) {
        f(segment);
        return;
    }
    for (int32_t i = 0; i < segment->group_count; ++i)
        if (segment->group[i]) f(segment->group[i]);
}

template <class F>
int dcm_for_each_member_status(dcm_segment *segment, F f)
{
    if (!segment->group) return f(segment);
    for (int32_t i = 0; i < segment->group_count; ++i) {
        if (!segment->group[i]) continue;
        const int status = f(segment->group[i]);
        if (status != 0) return status;
    }
    return 0;
}

// Whether the group's first member forbids new or removed points: a given
// discretization or (default variant) a required point count.
bool dcm_group_is_fixed(const dcm_segment *segment, bool classic);

// The variant forms behind the dcm_classic_* / dcm_* pairs.
int dcm_face_build_segment_grid_variant(dcm_face *face);
// The face's segment grid as dcm_face_build_segment_grid_variant makes it,
// not given to the face.  0, -5 or -1 (no face, no segment).
int dcm_face_new_segment_grid(const dcm_face *face, grid2d **out);
int dcm_group_register_variant(dcm_segment *segment);
int dcm_thin_strips_variant(dcm_context *context, bool classic);
int dcm_remove_intersections_variant(dcm_context *context, bool classic);

#endif
