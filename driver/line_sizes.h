// Sizes along the curves of the process CAD model and at its line nodes.
//
// Line backmaps.  Every CAD edge and every wire has one backmap: the size
// function along the curve as samples (a size record and an arc-length
// abscissa each, in increasing abscissa), kept in its edge class
// (`line_map_count`, `line_map_sizes`, `line_map_values`).  In the first pass
// a backmap samples the size functions at the curve's support points (the
// smallest size over the curve and every face it bounds); the curve ends
// take the sizes of the vertex records, which collect the sizes of the
// curves, face points, polygon corners and the host's point sizes, and the
// backmaps are graded along each curve when a gradation is set.  In later
// passes a backmap records the sizes of the current line nodes.
//
// Line maps.  Every line node (interior nodes of edge and wire line meshes,
// their end nodes, face points and polygon corners) gets a size record: in
// the first pass's line stage by sampling the size functions, in later line
// stages by interpolating the backmaps, after the face stage of later passes
// by sampling again; a given or imposed discretization takes the sizes of
// its own spacing.  Face maps give the interior nodes of a face mesh their
// model nodes, coordinates and sizes.
//
// Size records: with an isotropic metric the first float holds the size;
// with an anisotropic one the record is a frame with three sizes.  A vertex
// record whose size (isotropic) or second size (anisotropic) is 0 has not
// been set yet.
//
// Every function returns 0 or the status of the failing size function,
// curve or surface evaluation or callback; -5 when memory runs out.
#ifndef NORVANE_DRIVER_LINE_SIZES_H
#define NORVANE_DRIVER_LINE_SIZES_H

#include <cstdint>

#include "process/process.h"
#include "process/process_cad.h"

// ---- Size records ---------------------------------------------------------------

inline float record_iso_size(const aniso_size &record) { return record.dir1[0]; }
inline void record_set_iso_size(aniso_size *record, float h) { record->dir1[0] = h; }

// The size at a face point (isotropic: the maximal size, then the geometric
// size, then the smaller physical size) or its record (anisotropic), as the
// size modes ask; xyz may be null.  `overrides` (may be null) becomes 1 when
// the physical record is to be used alone.
int face_point_record(const process_face *face, const double uv[2], const double xyz[3], aniso_size *record,
                      int *overrides);

// ---- Line backmaps ------------------------------------------------------------------

// The whole step of a line stage: edge and wire backmaps, face-point and
// polygon sizes at the vertices and, in the first pass, the curve-length
// limit (size_computation option), the host's point sizes, the end samples,
// the vertex snapshot and the grading.
int line_backmaps(tarnel_process_cad *model);

int edge_backmaps(tarnel_process_cad *model);
// The backmap of the CAD edge of its owning use (over every use of the edge).
int edge_backmap(process_face_edge *owner);
int wire_backmap(process_wire *wire);

int vertex_face_sizes(tarnel_process_cad *model);
int vertex_point_sizes(tarnel_process_cad *model);
int backmap_end_sizes(tarnel_process_cad *model);
int vertex_snapshot(tarnel_process_cad *model);
int vertex_sizes_to_curve_length(tarnel_process_cad *model);

// Grading of every backmap with the natural logarithm of the surface
// gradation (up to 3 iterations, until the largest end change is at most
// 0.01); nothing for a gradation of 1 or less.
int backmaps_grade(tarnel_process_cad *model);
// One backmap graded with `factor` (up to 3 sweeps), then its end vertices
// graded against its end samples; *change is the larger end change.
int backmap_grade(tarnel_process_cad *model, process_edge_class *record, double factor, double *change);
// The anisotropic grading of the samples k - 1 and k; *change is the largest
// relative change of their sizes.
int backmap_grade_pair(const tarnel_process_params *params, process_edge_class *record, int32_t k, double factor,
                       double *change);

// ---- Line maps ------------------------------------------------------------------------

int line_maps_edges(tarnel_process_cad *model);
int line_maps_wires(tarnel_process_cad *model);
int line_maps_copy_nodes(tarnel_process_cad *model);

// The line nodes of the CAD edge of its owning use (sampled over every use,
// or interpolated from the backmap, as the pass asks).
int line_maps_edge(process_face_edge *owner);
int line_maps_given_edge(process_face_edge *owner);
int line_maps_wire(process_wire *wire);
int line_maps_given_wire(process_wire *wire);

// ---- Face maps ------------------------------------------------------------------------

// The nodes of the face mesh store after the boundary nodes and the face
// points become new model nodes with the surface point at their uv and its
// size; the face points get their coordinates.  When `surface_failed` is
// given, it says whether a failure was the surface's own evaluation at a node.
int face_node_xyz_sizes(process_face *face, bool *surface_failed = nullptr);
// The same nodes, whose model nodes exist, get only their sizes.
int face_node_sizes(process_face *face);

// What face_node_xyz_sizes gives a face's new nodes and face points,
// evaluated ahead from their uv alone (no model table is read or written),
// so that a worker can do it at the end of the face's meshing; the model
// nodes are made from it later, in face order.
struct face_node_maps {
    double *xyz;          // 3 per new node, then 3 per face point
    aniso_size *sizes;    // one per new node
    int32_t node_count;   // new nodes
    int32_t point_count;  // face points
    int32_t status;       // 0, or the first failing evaluation's (-5 included)
    bool surface_failed;  // the failure was the surface's own evaluation
};
// Room for the given numbers of new nodes and face points; 0 or -5.
int face_node_maps_reserve(face_node_maps *maps, int32_t nodes, int32_t points);
void face_node_maps_free(face_node_maps *maps);
// The surface point and size record of new node i of the face at uv, into
// the maps (within their reserved room); 0 or the failing status.
int face_node_maps_set_node(face_node_maps *maps, const process_face *face, int32_t i, const double uv[2]);
// The coordinates of the face's points; 0 or the failing status.
int face_node_maps_set_points(face_node_maps *maps, const process_face *face);
// The maps of the face's store as it is (after the import of its mesh):
// 0 when `maps` hold every evaluation or the first failing one, -1 for a
// store without its boundary nodes, -5.  Reads the face only (no model
// table), so a worker may call it at the end of the face's job.
int face_node_maps_evaluate(const process_face *face, face_node_maps *maps);
// face_node_xyz_sizes from maps evaluated for the face's store as it is:
// the same model nodes, coordinates and sizes, or the same failure.  -1 when
// the maps do not match the store (nothing changed).
int face_node_xyz_sizes_from_maps(process_face *face, const face_node_maps *maps, bool *surface_failed);
// The same without the copy of the new nodes' coordinates and sizes: the
// model nodes are numbered, from *first_node on (-1 when the face adds none
// or fails), and the face points' coordinates written;
// face_node_maps_copy_nodes then writes the new nodes' rows.
int face_node_xyz_sizes_place_from_maps(process_face *face, const face_node_maps *maps, bool *surface_failed,
                                        int32_t *first_node);
// New nodes [begin, end) of the maps into the model's nodes from
// first_node + begin on.
void face_node_maps_copy_nodes(tarnel_process_cad *model, const face_node_maps *maps, int32_t first_node,
                               int32_t begin, int32_t end);
// Room in the model's node tables for `count` nodes beyond its node count,
// grown as the faces' nodes grow them: 0 or -5.  Only the capacity changes.
int face_node_tables_reserve(tarnel_process_cad *model, int64_t count);

// The unit tangent of the support polyline of the edge use (or, when it is
// null, of the wire) at arc-length abscissa s.  0, or -1 when all support
// points coincide.
int polyline_tangent_at(const process_face_edge *edge, const process_wire *wire, double s, double tangent[3]);

#endif
