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

// Fills the whole record from the classic result held in the workspace
// (every array pointer is nulled first): the mesh statistics, vertices with
// their point tags, curve segments, elements, normals, the tag tables (for
// a "p1" result), the size map and the unmeshed patches; the points of the
// imported curves are then removed where they can be.  Status in the
// workspace's error record (2 memory, 4 invalid data); what was allocated
// before a failure stays for lumora_free.
void tavor_to_lumora(tvw *w, lumora *record);

// The element counts and arrays of the record (oriented by the patches):
// "p1" with the CAD face tags, "q1.0"/"q1.1" with the patch references and
// the quadrangles collapsed as the mesh statistics count them.
void tavor_to_lumora_elements(tvw *w, lumora *record);

// The normals of a "p1" record: one per point of every patch mesh (by the
// tavor setting `normals`: 1 surface, 2 mesh, 3 combined), the normal
// number of each triangle corner and one angle-weighted unit normal per
// vertex; another element leaves the record without normals.
void tavor_to_lumora_normals(tvw *w, lumora *record);

// The vertex tag table, pairs (kind, tag) for the vertices 1..maxps: 1 a
// model point (its reference), 2 on a CAD curve (the curve's CAD
// reference), 3 inside a patch (its CAD face); the extremities of the
// curves whose discretization was given get their tag negated.  Null with
// count 0 when the mesh has no vertex; status 2 when memory runs out.  The
// caller frees the table.
void build_vertices_tags(tvw *w, int32_t **tags, int32_t *count);

// The edge tag table, triples (a, b, CAD curve reference), one per segment
// with two different ends of every curve that a meshed patch uses, that
// comes from the CAD and is given or required.  The caller frees it.
void build_edges_tags(tvw *w, int32_t **tags, int32_t *count);

// The session's tag of the point reference `refp` (0 beyond its table) and
// the tag of the CAD face of patch is (0 when there is none).
int32_t result_point_tag(const tvw *w, int32_t refp);
int32_t result_face_tag(const tvw *w, int32_t is);

#endif
