// Agreement of the uv and 3D geometry of each face's curves, and the
// adjustment of the topology imported from the input.
//
// Pcurves of one face that cross in (u, v) (adjacent and very close CAD
// edges, or a pcurve that misses its 3D curve) are found through a grid of
// the segments' uv boxes.  The points at the ends of a crossing are first
// placed again where the edge's 3D curve falls on the surface (the local
// support enhancement); crossings that stay make every curve of the face
// discretized again, more finely where the pcurve and the 3D curve part.
//
// After the import of the input topology, a curve that the pre-processor
// made of fewer records than the input has faces using its CAD edge is
// collapsed everywhere: the input says its CAD edge has vanished.
#ifndef NORVANE_CADPREP_VELKOR_UV_XYZ_H
#define NORVANE_CADPREP_VELKOR_UV_XYZ_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"
#include "common/grid.h"

// Segment flags of the grid.
constexpr uint32_t VELKOR_SEGMENT_EXCLUDED = 0x1;  // never set here; excludes a segment
constexpr uint32_t VELKOR_SEGMENT_CLEAN = 0x2;     // examined and found without crossing

// Segment i (points i and i + 1) of a live record, with its enlarged uv box.
struct velkor_segment_record {
    velkor_edge *edge;
    double lo[2], hi[2];
    int32_t index;
    uint32_t stamp;  // last visit
    uint32_t flags;
};

// The segments of one face in a uv bucket grid; records 1 to count (slot 0
// unused), registered in every grid cell their box covers.
struct velkor_segment_grid {
    grid2d *grid;
    uint32_t stamp;
    int32_t count;
    velkor_segment_record *records;
};

// Every face that is not removed: the crossings of its pcurves resolved
// (velkor_face_process_uv_xyz_geometry); a face without edge records is
// reported optimized out (8003 per original id) and removed.  0 or the first
// nonzero status of a face.
int velkor_process_uv_xyz_geometry(velkor_model *model);

// The segment grid of the face with margin 1e-8 of its uv size, the
// crossings untangled with the 3D tolerance 1e-9 of the model size.  0, -5
// (no grid), or the status of velkor_face_untangle_close_edges.
int velkor_face_process_uv_xyz_geometry(velkor_face *face);

// The grid of the segments of the face's records that are neither removed
// nor degenerated, boxes enlarged by m; null when memory runs out.
velkor_segment_grid *velkor_face_build_segment_grid(velkor_face *face, double m);
void velkor_segment_grid_free(velkor_segment_grid *grid);

// The uv box of the segment pq enlarged by m on every side.
void velkor_segment_uv_box(const double p[2], const double q[2], double lo[2], double hi[2], double m);

// Finds the segments of the face that cross within m (uv) and moves the
// points at their ends onto the 3D curve (squared 3D tolerance dmin^2);
// reports the CAD edges concerned (5342 per pair, 5341 per face) unless the
// input topology is discarded.  When a crossing stays, the face's curves are
// discretized again (velkor_face_enhance_curve_discretizations).  0, -1 (no
// grid), -5, or a failing status.
int velkor_face_untangle_close_edges(velkor_face *face, velkor_segment_grid *grid, double m, double dmin);

// Point j of the record placed where its 3D curve at t falls on the surface,
// when the inversion gains and the squared uv move is at most 0.01 of the
// face's uv size (a squared distance bounded by a length, on purpose: it
// lets a point of a small face move further than 0.1 of its size).
// *changed = 1 when the point moved.  Always 0: a failing evaluation or
// inversion leaves the point as it is.
int velkor_edge_enhance_local_support(velkor_edge *edge, int32_t j, double tolerance, int32_t *changed);

// velkor_enhance_curve_discretization on every live record of the face that
// is not an internal point, then the U-turns corrected.  0 or the first
// nonzero status.
int velkor_face_enhance_curve_discretizations(velkor_face *face);

// The record's polyline refined where a segment needs a finer split and a
// midpoint of the curve departs from the chord (uv or 3D); records whose
// discretization left nothing unsplit and merged nothing beyond the 3D
// tolerance keep their points.  0 or -5 (the record then keeps its points).
int velkor_enhance_curve_discretization(velkor_edge *edge);

// After the import of the input topology: each curve class whose live
// members count fewer uses (multiplicities) than the input has faces using
// its CAD edge is collapsed, unless the input gives the CAD edge incoherent
// or missing extremities (reported at verbosity 20).  0 or -5.
int velkor_adjust_import_topology(velkor_model *model);

// 1 when one of the faces of the record's curve class is named by a
// periodicity specification, else 0 (also without a periodicity context).
int velkor_curve_on_periodic_face(const velkor_edge *edge);

#endif
