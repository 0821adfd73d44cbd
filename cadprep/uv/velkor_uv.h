// The UV stage of the pre-processor: the repair of each face's parameter
// domain, so that its loops of edge records close in (u, v), lie on one
// period of a periodic surface and keep away from the degenerate sides of the
// surface (sides of the parameter rectangle whose image is one 3D point: the
// poles of a sphere, the apex of a cone).
//
// The driver runs velkor_face_process_uv_topology on every face that is not
// removed, then velkor_remove_bad_internal_points.  The per-face sequence
// composes the operations declared here:
// - the surface range of the face and its degenerate sides (the range is
//   widened to the loops, narrowed back on a degenerate side, where the loop
//   pieces running along or beyond it are removed);
// - the line marks of the loop ends on the four lines of the range, the
//   decision to close the domain in u, in v or both, and the orientation of
//   the loops;
// - the placement of every loop on one period, and the hidden periodicity of
//   surfaces that are periodic without saying so;
// - the merging of close points and the joining of loop ends that stop short
//   of each other, the gap filling along degenerate sides and the seam
//   points kept for the choice of the period origin;
// - the closing of the domain along the range's sides (velkor_closing.h).
//
// Every function takes the face (or model) it works on first; messages go
// through the face's session, traces at the verbosity levels of the steps.
// Statuses: 0, -1 for a refused input, -5 when memory runs out.
#ifndef NORVANE_CADPREP_VELKOR_UV_H
#define NORVANE_CADPREP_VELKOR_UV_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// ---- The stage --------------------------------------------------------------------

// The UV stage of one face.  0 when the sequence ran to its end or stopped
// because the face was removed (a face whose domain cannot be repaired is
// removed with message 8002 per original id of its CAD face, unless a
// periodicity specification names it); the status of the 2D topology
// conformation, of the period origin or of the placement on a period, each
// with an error line; -5 when memory runs out (the face keeps the state it
// reached).
int velkor_face_process_uv_topology(velkor_face *face);

// 1 when the face's loops close: it has a loop edge (live, boundary, not an
// internal point) and every end of a loop edge is shared by at least two loop
// edges; else 0.  Changes nothing.
int velkor_face_uv_loops_closed(const velkor_face *face);

// The driver step "Removing bad internal points...": in every face that is
// not removed, the internal points lying strictly outside the box of its
// live curves are removed.  Returns 0.
int velkor_remove_bad_internal_points(velkor_model *model);

// ---- Surface range and degenerate sides ----------------------------------------

// The face's surface range (srange_*): the surface's own range, an infinite
// bound replaced by the face's uv box, widened to contain that box.  Returns 0.
int velkor_face_correct_surface_range(velkor_face *face);

// Finds the degenerate sides of the surface and those the face touches (the
// two-bit fields of face flags 0xc0 .. 0x300000), narrows the range back on
// degenerate sides, removes the loop points beyond them, and trims, splits or
// removes the pieces of records that run along a touched degenerate side.
// 0; -1 (nothing done) when the face's uv size is not positive; -5 when a
// split record cannot be made or appended; the status of a failing point
// removal.
int velkor_face_correct_degenerate_sides(velkor_face *face);

// On a surface periodic in exactly one direction, with the orientations of
// its curves known, brings the range back to the face's uv box on a side
// where the loops arrive and leave along the side.  Returns 0.
int velkor_face_trim_srange(velkor_face *face);

// 1 when the uv path p0 -> p1 maps onto (nearly) one 3D point: sampled on 4
// steps, its 3D length is below the sewing tolerance and below 0.001 of its
// uv length scaled by the face's xyz_size / uv_size; else 0 (also when an
// evaluation fails).
int velkor_face_is_degenerate_path(const velkor_face *face, const double p0[2], const double p1[2]);

// The 3D length of the path p0 -> p1 (4 steps) divided by its signed u and
// v steps (HUGE_VAL for a zero step), written where the addresses are given.
// 0, or the status of the first failing surface evaluation.
int velkor_face_segment_stretch(const velkor_face *face, const double p0[2], const double p1[2], double *u_stretch,
                                double *v_stretch);

// ---- Line marks, closing decision and orientation ---------------------------

// Rebuilds the face's edge components: records sharing an end are chained.
// 0, or -5.
int velkor_face_build_edge_components(velkor_face *face);

// Sets face flag 0x8 (orientations known), cleared when a live curve of a
// CAD edge has orientation 0.  Returns 0.
int velkor_face_check_orientations(velkor_face *face);

// 1 when the face's loops run counter-clockwise, 0 when clockwise (flag 0x20
// set then, cleared otherwise); 1 at once when the orientations are not all
// known; -5 when memory runs out.  Decided by the signed area of the loops
// around the uv box centre, else by the leftmost loop point.
int velkor_face_orientation(velkor_face *face);
// The decision at the leftmost loop point alone (flags unchanged).
int velkor_face_orientation_by_leftmost(const velkor_face *face);

// The line-mark filter: marks the loop ends lying on the four lines of the
// surface range (provisional marks, recomputed each time; fixed marks stay)
// and the records running along them.  Mode 1 also drops the marks of the
// points that do not bound the domain.  With both addresses, writes the
// closing values of u and v (0 none, 1 or 2: close in that direction) for
// velkor_face_close_loops.  Returns 0.
int velkor_face_filter_cmc(velkor_face *face, int32_t mode, int32_t *u_closing, int32_t *v_closing);

// ---- Placement on one period and hidden periodicity ----------------------------

// Brings every point of the record into [origin, origin + P] of each periodic
// direction (a point at origin + P stays, a non-finite coordinate stays; a
// period that is not positive is reported and that direction left as it is)
// and sets the face's surface range to that period.  The periods moved by
// the first and the last point go to u_shifts and v_shifts.  Returns 0.
int velkor_edge_shift_onto_period(velkor_edge *edge, const double origin[2], int32_t u_shifts[2],
                                  int32_t v_shifts[2]);

// Places every record of the face on the period starting at `origin`,
// separating the loop ends of one class that moved by different numbers of
// periods (unless the class holds a loop end of a degenerate trim).  0, or -5
// with nothing changed.
int velkor_face_dissociate_on_period(velkor_face *face, const double origin[2]);

// At the extremities of the face's records (three points or more): an end
// segment of no 3D length that jumps across 95 % of the uv box in a direction
// that is not periodic reveals a hidden periodicity: the face is flagged
// (0x400000 u, 0x800000 v), the end's class gets the fixed mark of the near
// side and the end point is dropped.  The status of the last core call (0).
int velkor_face_mark_hidden_periodicity(velkor_face *face);

// On a surface that is not periodic: drops a first or last point reached by
// a segment of no 3D length that jumps across 95 % of the uv box (one in the
// middle of a record is only reported).  Returns 0.
int velkor_face_remove_hidden_periodicity_artifacts(velkor_face *face);

// Merge the uv-point classes of the two ends of every live record flagged
// 0x200000 (closed in uv), resp. 0x1000000 (internal point).  Return 0.
int velkor_face_merge_ends_flag21(velkor_face *face);
int velkor_face_merge_ends_flag24(velkor_face *face);

// A face left without curves gets a uv size and an xyz size from its
// surface's range (16 samples; a zero range of a periodic direction becomes
// one period, an infinite bound +/-1000).  0, or the status of a failing core
// call.
int velkor_face_size_without_boundary(velkor_face *face);

// ---- Degenerate gaps and seam points ---------------------------------------------

// Along the touched degenerate sides: two loop ends alone in their classes,
// marked on one such side, whose records cross near those ends are cut at
// the crossing and joined there.  Returns 0 (or -5).
int velkor_face_fill_degenerate_gaps(velkor_face *face);

// Whether the records e1 (from end a1: 0 start, 1 end) and e2 (from a2) cross
// in uv near those ends, within `ratio` of their squared 3D lengths walked
// from the ends: 1 with the crossing segments and parameters (0.0) written
// where the addresses are given, else 0.
int velkor_edges_find_end_crossing(const velkor_edge *e1, int32_t a1, const velkor_edge *e2, int32_t a2,
                                   double ratio, int32_t *k1, double *t1, int32_t *k2, double *t2);

// Cuts the record at segment k, fraction t: end 0 makes point k the cut and
// the new first point (t at most 0.9999), end 1 makes point k + 1 the cut and
// the new last point (t at least 0.0001).  0; -1 for another end or a
// segment outside the valid points.
int velkor_edge_cut_at(velkor_edge *edge, int32_t end, int32_t k, double t);

// Records the 3D points where the face's closing edges meet its curves of
// CAD edges, under those CAD edge ids, in the model's seam points (for the
// period origin of the faces processed later).  Nothing when the input
// topology is discarded.  0, or -5 (the points recorded so far stay).
int velkor_face_record_seam_points(velkor_face *face);

// ---- Close points and loop ends ---------------------------------------------------

// Merges the uv-point classes (and point classes) of record ends that are one
// point: within 1e-8 of the face's uv size; within 1e-5 when one of them is a
// single live end and no other end lies nearer; within 0.01 on one input
// vertex or when curves leaving them cross near them.  Ends of different
// input vertices, or of different input uv vertices while the input 2D
// topology is respected, are never merged.  Faces of 10 curves or more search
// the proximity grid cell of each end.  Returns 0 (or -5).
int velkor_merge_close_points(velkor_face *face);

// The driver's replacement of the UV stage with `process_2d_topology` off:
// unless `discard_input_2d_topology` is on, every face that is not removed
// is conformed to its input 2D topology (velkor_face_conform_2d_topology);
// a face that cannot be is reported with an error line and stays as it is.
// 0, or -5 when memory runs out.
int velkor_import_2d_topology(velkor_model *model);

// 1 when a curve leaving uv point A crosses a curve leaving uv point B within
// squared uv distance rad2 of those points (segments_intersect_2d with eps),
// curves joining A and B left out; else 0.
int velkor_uv_point_edges_cross(const velkor_face *face, int32_t a, int32_t b, double eps, double rad2);

// Joins each record end to its nearest other end when within 0.01 of the
// face's uv size (and 1 % of its u and v extents) and no third end lies
// nearer the partner; cut ends of a split are left apart.  Returns 0 (or -5).
int velkor_join_close_loop_ends(velkor_face *face);

// Merges the uv-point classes and the point classes of the two ends of every
// live internal point of the face.  Returns 0 (or -5).
int velkor_face_merge_flag24_edge_ends(velkor_face *face);

// ---- Open loop ends, tiny edges, multiple curves and curve cycles ---------------

// Closes the loops still open: each dangling loop end (a uv point reached by
// one loop edge) trims the nearest other curve at its foot when that lies
// inside it within 0.01 of the face's uv size, else is identified with the
// nearest loop point when that lies within its own edge's uv (or 3D)
// length; a pass that rejects some end removes the dangling edge with the
// widest rejected gap, and the passes repeat until one rejects nothing (or
// changes nothing).  Faces of 10 records or more search the proximity grid
// cell of each end.  0, or -5 when memory runs out.
int velkor_identify_uv_topology(velkor_face *face);

// Flags as tiny (0x8) the curves shorter than 1e-5 of the face's uv size and
// collapses those that may be collapsed, with message 8041 per original id
// of the CAD face; a curve as the input gave it is kept instead, with 8042,
// while `remove_tiny_uv_edges` is off.  0, or -5 when memory runs out.
int velkor_remove_tiny_edges(velkor_face *face);

// Two boundary curves within 1e-6 of the face's uv size of each other: both
// removed when they are the face's last two records, else the one of higher
// rank (required discretization, required curve, smaller initial id) kept
// as an internal curve standing for both.  A face left without live records
// is removed (8003).  Faces of 11 records or more search the proximity grid
// cell of each curve's first point.  Returns 0.
int velkor_remove_multiple_curves(velkor_face *face);

// Two boundary curves joining the same two loop points that coincide in uv,
// or stem from one CAD edge through two input records, are resolved as
// multiple curves; on a periodic face the last two curves keep one of them.
// A face that is not periodic left without live records is removed (8003).
// Returns 0.
int velkor_remove_curve_cycles(velkor_face *face);

// The conformation to the input's 2D topology (process_2d_topology off):
// the uv points whose classes the face's input uv extremity ids name as one
// are merged, unless they lie more than 0.9 of a period apart in a periodic
// direction; then the ends of the records closed in uv and of the internal
// points.  0, or -5 when memory runs out.
int velkor_face_conform_2d_topology(velkor_face *face);

// ---- Tangent ratio ------------------------------------------------------------------------
//
// A face whose surface stretches far more along one parameter than along the
// other, or whose uv box is extremely elongated, is re-parametrised by
// u' = a u, v' = b v (once: flag 0x4), its records following
// (velkor_tangent_ratio.cpp).  0, -5 when a new CAD object cannot be made,
// or the status of a failing core call.
int velkor_fix_tangent_ratio(velkor_face *face);

// The stretches the tangent-ratio correction measures, taken ahead for every
// face that is not removed, on the session's threads when the CAD model is
// thread-safe (and not at all otherwise, or when the traces of the
// measurement are on); the correction uses them while the face keeps its CAD
// face and uv box, and measures again otherwise.  Results are those of the
// correction's own measurement.  0 always: a failing measurement is left to
// the correction.
int velkor_measure_face_stretches(velkor_model *model);

#endif
