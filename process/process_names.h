// How the mesher's messages name the CAD entities of the model it works on:
// by the host's ids.  The pre-processor's model numbers its faces, edges and
// points its own way; each of them stands for the host's entity through its
// original geometry (a face is a copy of the host's, an edge is made of the
// host's curves, a vertex sits at the host's point).  An entity that the
// pre-processor made itself stands for none: it is named as made by the
// pre-processor, with the host entity it came from.  On the host's own model
// the ids are the host's already.
#ifndef NORVANE_PROCESS_PROCESS_NAMES_H
#define NORVANE_PROCESS_PROCESS_NAMES_H

#include <cstddef>
#include <cstdint>

#include "process/process_cad.h"

// Room of one name, its terminator included.
constexpr size_t PROCESS_NAME_MAX = 112;

struct process_name {
    char text[PROCESS_NAME_MAX];
};
// Two names joined by " and ".
struct process_name_pair {
    char text[2 * PROCESS_NAME_MAX + 16];
};

// The host's id of an entity, 0 when the pre-processor made it.
int32_t process_host_face_id(const tarnel_process_cad *model, const process_face *face);
int32_t process_host_edge_id(const tarnel_process_cad *model, const process_face_edge *edge);
int32_t process_host_point_id(const tarnel_process_cad *model, int32_t point_id);
int32_t process_host_wire_id(const tarnel_process_cad *model, const process_wire *wire);

// "with id %d" with the host's id, else "made by the pre-processor" and, when
// known, " on the face with id %d" (an edge: its face) or " on the edge with
// id %d" (a point: a host edge that ends there).
process_name process_face_name(const tarnel_process_cad *model, const process_face *face);
process_name process_edge_name(const tarnel_process_cad *model, const process_face_edge *edge);
process_name process_point_name(const tarnel_process_cad *model, int32_t point_id);
process_name process_wire_name(const tarnel_process_cad *model, const process_wire *wire);
// Two edges: "with ids %d and %d" when both are the host's, else
// "<name of the first> and <name of the second>".  The same for two points,
// with their bare ids ("%d and %d") when both are the host's.
process_name_pair process_edge_pair_name(const tarnel_process_cad *model, const process_face_edge *a,
                                    const process_face_edge *b);
process_name_pair process_point_pair_name(const tarnel_process_cad *model, int32_t a, int32_t b);

#endif
