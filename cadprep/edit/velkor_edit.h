// The topology edits of the pre-processor's model, which every repair step
// composes: collapsing a curve into a point (with the checks that allow it),
// merging two points with the curves between them, trimming an end onto a
// side of the surface range, splitting a curve in two, removing a face, and
// cleaning the peaks, U-turns, null edges and null faces left behind.
//
// The edits work on one edge record of one face; the records of the same
// curve on other faces are the callers' business (they split, trim or
// collapse those and merge the curve classes themselves), except for the
// two wrappers that check or collapse a curve in every face.
#ifndef NORVANE_CADPREP_VELKOR_EDIT_H
#define NORVANE_CADPREP_VELKOR_EDIT_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// Reasons of a face removal, as the host learns them.
constexpr int32_t VELKOR_FACE_OPTIMIZED_OUT = 0;   // message 8003
constexpr int32_t VELKOR_FACE_UNRECOVERABLE = 1;   // message 8002

// ---- Collapse, merge, trim and split ----------------------------------------------

// Turns the record into a point of its face: removes it and merges the
// uv-point classes of its two ends (the 3D point classes are the caller's).
// Collapsing a record with a required discretization is counted as a
// conflict; that and a required curve are reported whatever the verbosity.
// 0, or -5 when the uv merge runs out of memory (the record is then removed
// with its ends apart).
int velkor_collapse_curve(velkor_edge *edge);

// Makes the points a and b one 3D point: first each live edge record joining
// their classes whose 3D polyline is fairly straight (chord at least half its
// length) or vanishing is collapsed when velkor_can_collapse_curve (., 0)
// allows it, the others being kept as closed curves; then the point classes
// are merged.  0, or -5 when a merge runs out of memory.
int velkor_merge_points_collapsing_curves(velkor_model *model, int32_t a, int32_t b);

// Moves one end (0 start, 1 end) of the record onto a side of its face's
// surface range, along its last segment, and marks that side on the end's
// uv-point class (and the opposite side on `partner`'s class when it is not
// 0).  u_direction and v_direction (-1, 0, +1) say how the record runs in u
// and v: +1 puts its start on the low side and its end on the high side, 0
// trims nothing in that direction; a direction is trimmed only when the
// end's segment runs mostly along it, unless `forced`.  The end is first
// brought to its neighbour's side of a periodic seam.  The required-vertex
// interval follows the length lost.  The record, or null when it has fewer
// than two valid points.
velkor_edge *velkor_trim_curve(velkor_edge *edge, int32_t end, int32_t u_direction, int32_t v_direction,
                               int32_t partner_uv_id, int32_t forced);

// Cuts the record E in two on segment i (points i and i + 1) at fraction s
// from point i: a new record N with a new curve id takes the end part (the
// start part when new_takes_start is not 0), the cut gets new point and
// uv-point classes that identify the two parts' ends, and, when p is not 0,
// the cut point is merged with point p.  With `overlap` no point is made:
// both parts keep segment i (flagged as not on the curve), for the caller to
// trim each onto a seam.  N is entered in E's proximity cells and in the
// entity table; the caller puts it into the face's edge array.  Null, with E
// and every class as they were, for a cut at the very start or end of the
// polyline or when memory runs out (identifiers already handed out then stay
// unused).
velkor_edge *velkor_split_curve(velkor_edge *edge, int32_t i, int32_t p, double s, int32_t overlap,
                                int32_t new_takes_start);

// ---- Collapse checks ---------------------------------------------------------------

// 1 when the record may be collapsed, 0 when not: never one with a required
// discretization (counted as a conflict), an internal point or, while
// required entities are respected, a required curve.  With visibility 1, no
// straight uv segment drawn from the end of a curve meeting it at one end to
// the points of a curve meeting it at the other may cross those curves.
int velkor_can_collapse_curve(const velkor_edge *edge, int visibility);

// 1 when velkor_can_collapse_curve (., 1) allows the collapse of the record
// and of every live record of its curve, else 0.
int velkor_try_collapse_curve(const velkor_edge *edge);

// Collapses the curve in every face that uses it and merges the point
// classes of its ends.  0, or -5 when a merge runs out of memory.
int velkor_collapse_curve_everywhere(velkor_edge *edge);

// 1 when the uv segment pq crosses or touches the record's uv polyline (mode
// 0 leaves out its first segment, 1 its last, 2 both, other values none).
int velkor_segment_crosses_edge_uv(const velkor_edge *edge, int32_t mode, const double p[2], const double q[2]);

// 1 when no uv segment from b's end (0 first point, 1 last point) to a point
// of a crosses b's polyline, b's segment at that end left out; else 0.
int velkor_curve_visible_from_end(const velkor_edge *a, const velkor_edge *b, int32_t end);

// 1 when the uv chord of the record does not cross its own polyline (both
// end segments left out), else 0.
int velkor_curve_chord_visible(const velkor_edge *edge);

// ---- Face removal ---------------------------------------------------------------------

// Removes the face and all its records.  Reason VELKOR_FACE_OPTIMIZED_OUT
// sends 8003 and VELKOR_FACE_UNRECOVERABLE 8002, once per original id of its
// CAD face with that id as datum; other reasons send nothing.  Returns 0.
int velkor_remove_face(velkor_face *face, int32_t reason);

// ---- Cleaning ---------------------------------------------------------------------------

// Deletes the points of the face's uv polylines that stick out of an
// otherwise straight polyline (on edges of more than 30 points lying along
// their chord) without changing the 3D geometry.  Edges left with two points
// are collapsed, then the face's null edges.  The number of edges changed; 0
// when the surface periodicity cannot be read.
int32_t velkor_correct_upeak(velkor_face *face);

// Deletes the points where a polyline turns back on itself, in uv, and in 3D
// for records that are not collapsed micro curves; finishes as
// velkor_correct_upeak.  The number of edges changed.
int32_t velkor_correct_uturn(velkor_face *face);

// Collapses the live records of the face (internal points aside) whose uv
// length is at most 1e-8 of the face's uv size, or that have fewer than two
// points.  The number collapsed.
int32_t velkor_face_collapse_null_edges(velkor_face *face);

// The driver step "Cleaning faces - step 1": velkor_face_collapse_null_edges
// on every face that is not removed.  The number of faces visited.
int32_t velkor_collapse_null_edges(velkor_model *model);

// Removes (8003) the faces left with no live record (counted as collapsed
// faces), with one almost straight uv curve, or with the two sides of one
// curve (counted).  Returns 0.
int velkor_remove_null_faces(velkor_model *model);

#endif
