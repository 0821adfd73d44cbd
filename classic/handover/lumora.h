// The classic mesher's finished surface mesh as plain arrays (`lumora`), and
// its conversion into the decimation module's mesh record.
//
// The record's arrays are 0-based and owned by it (allocated through the
// suite's allocation functions); vertex numbers are the global vertex numbers
// 1..number_of_nodes.  `lumora_free` releases every array and nulls it.
#ifndef NORVANE_CLASSIC_HANDOVER_LUMORA_H
#define NORVANE_CLASSIC_HANDOVER_LUMORA_H

#include <cstdint>

#include "classicmodel/workspace.h"

struct lumora {
    int32_t number_of_nodes;
    int32_t *node_references;  // number_of_nodes
    double *node_xyz;          // 3 number_of_nodes (x is 1e38 for a vertex never placed)
    int32_t number_of_edges;
    int32_t number_of_curves;
    int32_t *edge_references;  // number_of_edges
    int32_t *edge_indices;     // number_of_curves + 1
    int32_t *edge_vertices;    // 2 number_of_edges
    int32_t number_of_elements;
    int32_t number_of_patches;
    int32_t number_of_element_vertices;
    int32_t *element_references;    // number_of_elements
    int32_t *element_indices;       // number_of_elements + 1
    int32_t *element_patchindices;  // number_of_patches + 1
    int32_t *element_vertices;      // number_of_element_vertices
    int32_t *element_normals;       // number_of_element_normals, 1-based normal numbers
    int32_t number_of_element_normals;
    int32_t number_of_normals;
    double *normal_xyz;  // 3 number_of_normals
    int32_t number_of_unmeshed;
    int32_t *unmeshed;   // 2 number_of_unmeshed: patch reference, status
    double box[6];       // x min, x max, y min, y max, z min, z max
    int32_t *VerticesTags;  // pairs (kind, tag)
    int32_t number_of_vertex_tags;
    int32_t *EdgesTags;  // triples (a, b, tag)
    int32_t number_of_edge_tags;
    double *AverageNormals;  // 3 number_of_average_normals
    int32_t number_of_average_normals;
    double *SizeMap;
    int32_t size_map_count;
};

// Frees every array of the record and nulls its pointer; the counts stay.
void lumora_free(lumora *record);

// Copies a finished record into the workspace's decimation mesh record
// `pmsh` (cleared and initialised by the caller): vertices, the triangles
// (their number from the workspace's mesh statistics), normals, tags and the
// size map.  Status in the workspace's error record: 0, 2 memory, 4 invalid
// data.
void lumora_to_dravik(tvw *w, const lumora *record);

#endif
