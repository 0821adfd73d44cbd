// Queries on the uv polylines of a face's loops: where a polyline jumps by a
// period, which edges lie along the bounds or along an iso line, where to
// put the origin of each period so that the cut meets as few segments, edge
// ends and seams as possible, and whether the loop arrives at a uv point or
// leaves it along a direction.
#ifndef NORVANE_CADPREP_VELKOR_PERIODS_H
#define NORVANE_CADPREP_VELKOR_PERIODS_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// ---- Periods and bounds ------------------------------------------------------

// The first segment of the record's uv polyline that jumps across a period
// of its face's surface: 1 with the index of its first point and the jumps
// (+1 or -1 per direction, 0 for none), 0 when no segment jumps (or the
// periodicity cannot be read).  A segment jumps in u when adding or taking
// away the u period brings its end nearer its start.
int velkor_edge_find_period_jump(const velkor_edge *edge, int32_t *index, int32_t *u_jump, int32_t *v_jump);

// Whether the record lies along the low or high bound of a range in u (in v):
// with tol = (hi - lo) x relative tolerance, low is 2 when its smallest and
// its largest u are both within tol of lo, 1 when only its smallest is, else
// 0; high the same at hi.  1 when either is not 0.
int velkor_edge_near_u_bounds(const velkor_edge *edge, const double range[2], double relative_tolerance, int32_t *low,
                              int32_t *high);
int velkor_edge_near_v_bounds(const velkor_edge *edge, const double range[2], double relative_tolerance, int32_t *low,
                              int32_t *high);

// The largest distance in u (in v) of the record's valid points from c.
double velkor_edge_max_u_distance(const velkor_edge *edge, double c);
double velkor_edge_max_v_distance(const velkor_edge *edge, double c);

// 1 when the record's u spread (v spread) is below the relative tolerance
// times its face's u (v) extent, with the middle of that spread; else 0 and
// position 0.
int velkor_edge_iso_u(const velkor_edge *edge, double relative_tolerance, double *position);
int velkor_edge_iso_v(const velkor_edge *edge, double relative_tolerance, double *position);

// ---- Period origins -------------------------------------------------------------

// A corner of the face's seams: the 3D point of the vertex most often at the
// ends of its seam-like edges (closing edges, and edges whose curve the face
// uses twice), ties going to the vertex with the longer live incident edges.
// found 0 (status 0) when the face has none, also without edge records.  0,
// or -5 when memory runs out.
int velkor_face_seam_corner(const velkor_face *face, double xyz[3], int32_t *found);

// For a face named by the input periodicity specifications: the uv, on this
// face, of the seam corner of the nearest periodic partner with a smaller
// number mapped by the pair's transformation, when it lands within
// min(0.01 x face diagonal, periodic tolerance).  0 (found tells whether an
// origin was given); -1 when the face has no periodicity group; the status
// of a failing transformation, placement or seam corner.
int velkor_face_period_origin_from_links(const velkor_face *face, double origin[2], int32_t *found);

// The origin of each period of the face's surface: from its periodic
// partners when they give one, else the least loaded of 500 bins of the
// period after smoothing, where the segments of the face's records load the
// bins they cover (iso lines and edge ends far more) and each seam point
// loads its segment and 164 bins on either side.  A direction that is not
// periodic keeps the box minimum.  0; -1 when no direction is periodic or a
// period is 0, or from the partner search; -5 when memory runs out in the
// partner search.
int velkor_face_best_period_origin(const velkor_face *face, double origin[2]);

// ---- Loop directions ----------------------------------------------------------------

// Along `dir` (du, dv) at the uv point of class c: +1 when the face's loop
// arrives at the point, -1 when it leaves it, along the loop edge of the
// class whose chord opens widest from dir (its curve id in *curve, 0 when
// none); 0 without such an edge.
int32_t velkor_uv_point_class_loop_direction(const velkor_face *face, int32_t c, const double dir[2],
                                             int32_t *curve);

// The same walk, cosines within 0.001 tying and a tie going to the edge whose
// sign agrees with s: 1 when no sign was found, else 2 when the sign agrees
// with s (sign x s >= 0) and 0 when not.
int32_t velkor_uv_point_class_loop_agreement(const velkor_face *face, int32_t c, const double dir[2],
                                             int32_t *curve, double s);

#endif
