// The classic tables of a computation: what the classic road reads of the
// CAD model once it has numbered it, kept apart from the host-facing session.
//
// The classic core input step fills the numbering tables (faces, CAD edges,
// CAD vertices and their maps), the periodicity step the classes and the
// orientations, the classic core mesher the edge and face periodicities.
// The record also carries copies of the host's size callback pairs, which
// the classic road asks for edge and face sizes, so that nothing below the
// session needs the session itself.
//
// Arrays are 1-based (entry 0 unused).  Every array and map is owned by the
// record and released by classic_tables_free.
#ifndef NORVANE_CLASSICMODEL_CLASSIC_TABLES_H
#define NORVANE_CLASSICMODEL_CLASSIC_TABLES_H

#include <cstdint>

#include "norvane/cad.h"
#include "process/process_host.h"

struct int_map;   // integer map
struct pair_map;  // map on ordered integer pairs
struct multimap;  // multimap of every kind (integer, pair, quadruple values)

// One kind of periodic classes flattened for the classic core mesher: class k
// (from 1) has the members members[start[k] .. start[k + 1] - 1]; for edges,
// `orientation` gives at the same positions each member's orientation
// relative to the class's first member.  Arrays owned by the record.
struct classic_class_list {
    int32_t count;
    int32_t *start;        // count + 2
    int32_t *members;
    int32_t *orientation;  // edges only, else null
};

struct classic_tables {
    // numbering tables of the core input
    norvane_cad_face **face_table;  // face_count + 1 handles
    int32_t face_count;
    int32_t *face_element_types;    // face_count + 1, local element generation only
    norvane_cad_edge **edge_table;  // edge_capacity + 1 handles
    int32_t edge_capacity;
    int32_t *vertex_point_ids;      // vertex_capacity + 1
    int32_t *vertex_tags;           // vertex_capacity + 1
    int32_t vertex_capacity;
    int_map *core_vertex_map;       // vertices the classic core mesher keeps

    // numbering maps
    int_map *point_vertex_map;      // CAD point id -> vertex number
    int_map *vertex_point_map;      // vertex number -> CAD point id
    int_map *edge_number_map;       // CAD edge id -> edge number
    int_map *edge_id_map;           // edge number -> CAD edge id
    int_map *face_index_map;        // CAD face id -> face index
    int_map *face_id_map;           // face index -> CAD face id
    multimap *edge_use_map;         // CAD edge id -> (face index, position)
    multimap *edge_first_use_map;   // edge number -> (face index, position)
    multimap *point_uv_vertex_map;  // CAD point id -> (face index, uv vertex)
    pair_map *coorientation_map;    // (face index, position) -> +1 / -1

    // periodicity classes and orientations
    int32_t has_periodicity;
    int32_t face_periodicity_size;
    int32_t edge_periodicity_size;
    int32_t point_periodicity_size;
    int_map *point_class_map;
    multimap *point_classes;
    int_map *edge_class_map;
    multimap *edge_classes;
    int_map *face_class_map;
    multimap *face_classes;
    pair_map *orient_per;                   // (edge a, edge b) -> +1 / -1
    multimap *classic_edge_periodicities;   // quadruples; filled by the classic core mesher
    int_map *classic_edge_periodicity_map;  // filled by the classic core mesher
    int_map *classic_face_periodicity_map;  // filled by the classic core mesher
    // the classes above flattened for the classic core mesher
    classic_class_list face_class_list;
    classic_class_list edge_class_list;
    classic_class_list point_class_list;

    // copies of the host's size callback pairs, by the kinds of
    // tarnel_sizemap_callback_kinds; the session keeps them up to date
    tarnel_sizemap_callback sizemap_callbacks[TARNEL_SIZEMAP_CALLBACK_COUNT];
};

// A new zeroed record (no table, no callback); null when memory runs out.
classic_tables *classic_tables_new(void);

// Releases the numbering tables of the core input (face, edge and vertex
// arrays) and zeroes their counts; the maps and the callbacks stay.
void classic_tables_free_input(classic_tables *tables);

// Releases the arrays of a flattened class list and zeroes it.
void classic_class_list_free(classic_class_list *list);

// Frees the record, its arrays and its maps; null is accepted.
void classic_tables_free(classic_tables *tables);

// The copy of the callback pair of size-map kind `kind`, or null when no
// pair is kept for that kind (or `tables` is null).
tarnel_sizemap_callback *classic_tables_sizemap_callback(classic_tables *tables, int32_t kind);

#endif
