// The output of the post-processor: the core mesh made from the context,
// the warnings that the passes recorded, the CAD edges whose required
// discretization was not kept, and the vertex-location queries that the
// interface answers from the context the session keeps.
//
// Output numbering, fixed by the conversion: the live vertices in context
// order get output ids 1, 2, ...; the output edges are the live edges that
// are required (level not 0) or tagged, in context order; the live
// triangles and the live quadrangles are numbered apart, in context order.
// `edge_output_ids`, `triangle_output_ids` and `quadrangle_output_ids` give
// every context entity its output number (0: not in the output), so that the
// intersection lists name output entities.
#ifndef NORVANE_POSTPROC_MPP_OUTPUT_H
#define NORVANE_POSTPROC_MPP_OUTPUT_H

#include "common/int_array.h"
#include "postproc/mpp_context.h"

// A new core mesh on the context's core context, 0 with the mesh; on any
// failure the mesh is deleted, *mesh is null and the status is returned (-5
// when the mesh cannot be created).  Consumes off_geometry_vertices and
// invalid_jacobian_elements (their warnings are sent).  Needs the adjacency
// for quadratic output.
int mpp_to_mesh(mpp_context *ctx, norvane_mesh **mesh);

// The three output id maps (one entry per entity id, entry 0 unused); 0 or
// -5.
int mpp_number_output_entities(mpp_context *ctx);

// Message 8111 per vertex of off_geometry_vertices with its output id
// (through `old_to_new`, one entry per vertex id), then the set is freed;
// -1 without the set or the map.
int mpp_report_off_geometry_vertices(mpp_context *ctx, const uint32_t *old_to_new);
// Message 8425 (triangle) or 8424 (quadrangle) per element of
// invalid_jacobian_elements with its output id, then the list is freed; -1
// without the list or the output id maps.
int mpp_report_invalid_jacobians(mpp_context *ctx);

// Appends the non-zero original ids of the CAD edges whose required
// discretization ended at a ghost end (see the .cpp); ids may repeat.  -1
// for a null argument or without the adjacency, -5 when the list cannot
// grow.
int mpp_collect_unkept_discretizations(mpp_context *ctx, int_array *list);

// Vertex-location queries by output vertex id: the count of its locations
// of one kind, and the i-th (from 1) with its entity, its parameters and its
// exactness flag.  The entity and parameters are those on the original
// geometry once the exact projection set them, else the location's own with
// flag 0.  0, or -1 for a null context or output, before the conversion, for
// a vertex out of range, or for an i beyond the count.
int mpp_get_vertex_location_on_edge_count(mpp_context *ctx, int32_t vertex, int32_t *count);
int mpp_get_vertex_location_on_edge(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_edge **edge, double *t,
                                    int32_t *exact);
int mpp_get_vertex_location_on_wire_count(mpp_context *ctx, int32_t vertex, int32_t *count);
int mpp_get_vertex_location_on_wire(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_wire **wire, double *t,
                                    int32_t *exact);
int mpp_get_vertex_location_on_face_count(mpp_context *ctx, int32_t vertex, int32_t *count);
int mpp_get_vertex_location_on_face(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_face **face,
                                    double uv[2], int32_t *exact);
int mpp_get_vertex_location_on_vertex_count(mpp_context *ctx, int32_t vertex, int32_t *count);
int mpp_get_vertex_location_on_vertex(mpp_context *ctx, int32_t vertex, int32_t i, norvane_cad_vertex **cad_vertex,
                                      int32_t *exact);

#endif
