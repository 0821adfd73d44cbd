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

#endif
