// The periodicity model of the process CAD model: the classes of mutually
// periodic CAD points, edges and faces and the tables built on them.  The
// meshing driver builds it (driver/periodicity.h); size management reads its
// classes to make periodic partners agree.
#ifndef NORVANE_PROCESS_PERIODICITY_MODEL_H
#define NORVANE_PROCESS_PERIODICITY_MODEL_H

#include <cstdint>

#include "common/hash.h"
#include "common/multimap.h"

struct periodicity_model {
    int_map *point_class;             // CAD point id -> point class
    multimap *point_class_members;    // point class -> CAD point ids
    int_map *edge_class;              // CAD edge id -> edge class
    pair_map *orient_per;             // (e, p) -> orientation of p relative to e (+1, -1, or the CAD's value)
    multimap *edge_class_members;     // edge class -> CAD edge ids
    int_map *face_class;              // CAD face id -> face class
    int_map *face_class_source;       // face class -> position of its first meshed face, -1 when it failed
    multimap *face_class_members;     // face class -> CAD face ids
    int_value_index *face_index;      // CAD face id -> position in the model's face array
    int32_t *node_periodic_id;        // one per model node, built with the post-processing input
    // Classes opened so far, per kind (the highest class number).
    int32_t point_class_count;
    int32_t edge_class_count;
    int32_t face_class_count;
};

#endif
