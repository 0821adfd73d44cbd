// Surface analysis of the pre-processor's faces (prefix `velkor_`): how far
// each face is from a plane (its plane deviation), and the planar
// constrained triangulation of a face's boundary points in its (u, v) plane,
// whose domains tell whether a uv point lies inside the face
// (d2d_point_in_domain).  The duplicate-face search reads both.
#ifndef NORVANE_CADPREP_VELKOR_SURFACE_H
#define NORVANE_CADPREP_VELKOR_SURFACE_H

#include "cadprep/model/velkor_model.h"
#include "common/d2d.h"

// Per face, owned by the face record and released with it.
struct velkor_surface_analysis {
    velkor_face *face;
    d2d_triangulation *triangulation;  // the boundary triangulation, null until built
    double deviation;  // plane deviation, a length: 0 when the analysis does not
                       // conclude, HUGE_VAL when the surface cannot be evaluated
};

// Frees the record with its triangulation; null is accepted.
void velkor_surface_analysis_free(velkor_surface_analysis *analysis);

// Gives the face a zeroed analysis record unless it has one.  0 or -5.
int velkor_surface_analysis_new(velkor_face *face);

// The face's plane deviation, over the valid points of its edge records that
// are neither removed nor degenerated: the largest distance of those points,
// and of the surface point at their mean (u, v), from the plane through
// their centroid spanned by the farthest point and the point that makes the
// largest triangle with it.  0 (with an "aborted" line at verbosity 100) when
// there are no points or no finite plane; 0 too, with the deviation
// HUGE_VAL, when the surface fails or is not finite at the mean (u, v) (the
// face is left to the mesher, which reports it), unless memory ran out (-5).
// -5 without a record that cannot be made.
int velkor_face_plane_analysis(velkor_face *face);

// The driver step "Analysing surfaces...": a record and the plane deviation
// for every face that is not removed, in model order.  The first non-zero
// status.
int velkor_analyse_surfaces(velkor_model *model);

// Builds the face's boundary triangulation into its analysis record (a
// previous one is freed): a vertex per uv-point class at an edge end (shared
// by the edges that end there) and per interior discretization point of the
// edge records that are not removed, the polylines as constrained edges
// (separating for boundary records, not separating for the others), then
// insertion, recovery, domains and compaction.  Refused points and missing
// edges are reported (counts at verbosity 10, each at 100), not failures.
// With `debug` on, "t/d2d.uv.NNNNN.mesh" and "t/d2d.xyz.NNNNN.mesh" (face
// number) are written in the current directory.  0, -5, or the status of
// the core library or the triangulator.
int velkor_triangulate_face_boundary(velkor_face *face);

#endif
