// Helpers shared by the line mesher's files: the variant-parameterized forms
// behind the dcm_classic_* and dcm_* entry points.
#ifndef NORVANE_LINEMESH_DCM_INTERNAL_H
#define NORVANE_LINEMESH_DCM_INTERNAL_H

#include "linemesh/dcm.h"

// Frees the edge-group master array and zeroes its count and capacity.
void dcm_release_group_masters(dcm_context *context);

// Marks for a visit the faces a pass walks: every face in the classic
// variant and in the first run, else the faces rebuilt since; clears the
// mark of the others.
void dcm_mark_faces_to_revisit(dcm_context *context, bool classic);

// Whether the context's element type is `name`.
bool dcm_element_type_is(const dcm_context *context, const char *name);

// The context of a segment (through its face edge or wire).
inline dcm_context *dcm_segment_context(const dcm_segment *segment)
{
    return segment->face_edge ? segment->face_edge->face->context : segment->wire->context;
}

int dcm_split_segment_variant(dcm_segment *segment, int32_t direction, double L, dcm_segment **out,
                              int32_t new_vertex, bool classic);
int dcm_split_group_variant(dcm_segment *segment, double L, dcm_segment **out, bool classic);
int dcm_number_edge_groups_variant(dcm_context *context, bool classic);

// The records and numbers of a chain of group splits planned ahead, so that
// groups of different CAD edges can be split at once and still get what the
// same splits made one after the other would give them.  Split k of the
// chain (k = 0, 1, ...) gives the member at entry i of the group:
//   pool entry    pool_base + k * face_stride + face_rank (in its face's pool),
//   face vertex   face_vertex_base + k * face_stride + face_rank + 1,
//   point         point_base + k * point_stride + point_rank,
// and the whole split the vertex number vertex_base + k + 1, the group
// number group_base + k + 1 and the master entry master_base + k.
struct dcm_split_member_slots {
    int32_t pool_base;
    int32_t face_vertex_base;
    int32_t face_stride;  // members of the group on the member's face
    int32_t face_rank;    // rank among them in split order
    int32_t point_rank;   // rank among all members in split order
};

struct dcm_group_split_plan {
    const dcm_split_member_slots *members;  // one per group entry
    int32_t point_base, point_stride;
    int32_t vertex_base;
    int32_t group_base;
    int32_t master_base;
};

// Split k of a plan: the group split of face segment S at L, on the records
// the plan gives, which the caller has made room for (pools, points,
// masters); no counter of the context or of a pool changes.  0, -1, or -5.
int dcm_split_group_planned(dcm_segment *segment, double L, dcm_segment **out, bool classic,
                            const dcm_group_split_plan *plan, int32_t k);

// Grows the master array as the group splits do until it holds `count`
// entries.  0 or -5.
int dcm_reserve_group_masters(dcm_context *context, int32_t count);

#endif
