// Geometry of the pre-processor's edge records: edge points placed on a face
// (with the point inversion of common/face_invert.h), the search for a new point of an edge between two of its points, the
// discretization of an edge's curve with precision relaxation at its ends,
// the rediscretization of one end region, and small polyline operations.
//
// Where the CAD data disagree (the parametric curve mapped through the
// surface misses the edge's 3D curve), these operations relax the precision
// step by step and report each relaxation; the 3D curve is trusted, the
// parametric curve is corrected by inverting 3D points onto the surface.
// Distances and precisions are squared unless said otherwise.
#ifndef NORVANE_CADPREP_VELKOR_CURVES_H
#define NORVANE_CADPREP_VELKOR_CURVES_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// ---- Edge points ----------------------------------------------------------------

// The point of `edge` (a handle of `face`) at t: uv from its parametric
// curve, xyz from the surface.  0, or the first failing status (nothing
// written).
int velkor_edge_eval(velkor_point *point, norvane_cad_face *face, norvane_cad_edge *edge, double t);

// The point of the edge's 3D curve at t placed on the face: the 3D point,
// inverted onto the surface from prev's uv (interpolated towards next's when
// next is given and lies after prev) with the squared tolerance and
// max_steps steps; *best gets the squared distance reached.  0, or a failing
// status (-1 without a 3D curve or without prev), the point then zeroed.
int velkor_edge_eval_3d(velkor_point *point, norvane_cad_face *face, norvane_cad_edge *edge, double t,
                        const velkor_point *prev, const velkor_point *next, double tolerance, double *best,
                        int32_t max_steps);

// ---- Curve point search -------------------------------------------------------

// A point m of the edge record between its points a and b whose squared 3D
// distance from a is the fraction `mid` of the sum of the squared distances
// a-m and m-b, searched by bisection on t and accepted within [lo, hi].  2
// for a balanced point; 1 for a point found but not balanced (the search
// ended or oscillated); 0 when no point was found, also when a.t = b.t (m is
// then a).  Points that do not meet the precision are accepted with relaxed
// precisions, with a message.
int velkor_relax_precision_locally(velkor_edge *edge, const velkor_point *a, const velkor_point *b,
                                   velkor_point *m, double lo, double mid, double hi);

// ---- Discretization -----------------------------------------------------------

// The polyline of the record over [tmin, tmax] of its CAD edge: both ends
// secured first (relaxing the precision in up to three attempts), then a
// recursive subdivision with the split tests and the curve point search,
// merging points that add nothing.  Sets the lengths and the chord
// deviation; flag 0x100 when a segment was left unsplit, 0x20 when three
// point searches failed.  0; -5 when memory runs out; the failing status
// (-1 when the last operation itself succeeded) when an end cannot be
// secured, the edge then keeping its previous polyline.
int velkor_discretize_edge(velkor_edge *edge, double tmin, double tmax);

// Whether the segment between a and b must be split, h being a squared uv
// length: the standard, fine and coarse thresholds.
int velkor_segment_needs_split(const velkor_point *a, const velkor_point *b, double h, const velkor_edge *edge);
int velkor_segment_needs_split_fine(const velkor_point *a, const velkor_point *b, double h,
                                    const velkor_edge *edge);
int velkor_segment_needs_split_coarse(const velkor_point *a, const velkor_point *b, double h,
                                      const velkor_edge *edge);

// The largest squared distance of the valid points from the segment joining
// the first and the last valid point; 0 for an empty polyline.
double velkor_edge_chord_deviation(const velkor_edge *edge);

// The middle of the face's parameter box, direction by direction: of its uv
// box when bounded, else of its surface's range, else half the period of a
// periodic direction, else 0.  Returns 0.
int velkor_face_middle_uv(const velkor_face *face, double uv[2]);

// Removes the valid point `index` (first <= index <= last): the polyline is
// copied into a new array without it and the history pieces follow.  0; -1
// for fewer than 3 valid points or an index outside them; -5 when memory
// runs out (nothing changed).
int velkor_edge_remove_point(velkor_edge *edge, int32_t index);

// Rebuilds the region of the polyline next to its start (end 0) or its end
// (end 1), up to the first point clearly away from that end, with the split
// test and the point search (midpoints for an edge flagged 0x40).  A
// polyline that lies near its end as a whole is discretized again.  0, or -5
// when memory runs out (the edge then keeps its polyline).
int velkor_rediscretize_edge(velkor_edge *edge, int32_t end);

#endif
