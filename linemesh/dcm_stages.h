// The line mesher's later stages: thin-strip splitting of face boundaries,
// removal of the crossings of the uv boundaries (and of face boundaries that
// cross in space), and the run that chains every stage with its statistics
// and debug dumps.  Included by dcm.h.
#ifndef NORVANE_LINEMESH_DCM_STAGES_H
#define NORVANE_LINEMESH_DCM_STAGES_H

#include <cstdint>

struct dcm_context;
struct dcm_face;
struct dcm_face_edge;
struct dcm_point;
struct dcm_segment;

// ---- Runs -------------------------------------------------------------------

// One run of the line mesher on a context: length unification on the first
// run, discretization, thin strips, intersection removal, statistics (and,
// in the default variant, face-point refinement, even segment counts for
// "q1.1" and the debug dumps).  0, -1 for a null context, or the first
// failing step's status.  Sets DCM_RUN_DONE.
int dcm_classic_run(dcm_context *context);
int dcm_run(dcm_context *context);

// The run's steps.  0 or a status.
int dcm_classic_unify_edge_lengths(dcm_context *context);
int dcm_unify_edge_lengths(dcm_context *context);
int dcm_classic_wire_integrals(dcm_context *context);
int dcm_classic_wire_arrays(dcm_context *context);
int dcm_refine_at_face_points(dcm_context *context);
int dcm_make_segment_counts_even(dcm_context *context);
int dcm_classic_statistics(dcm_context *context);
int dcm_statistics(dcm_context *context);
int dcm_classic_face_statistics(dcm_face *face);
int dcm_face_statistics(dcm_face *face);
// The "shift.count", "thin.count" and remaining-intersection lines.
int dcm_run_lines(dcm_context *context);

// Writes the boundary polylines of every face (space and uv) and of every
// wire as mesh files named from `prefix` ("<prefix>.xyz.00001.mesh", ...).
// 0, -5 when a mesh cannot be created, -1 when a name does not fit, or the
// writer's status.
int dcm_dump(dcm_context *context, const char *prefix);

// ---- Thin strips ---------------------------------------------------------------

// The thin-strip stage: points inserted on boundaries that face a close
// boundary across a thin part of a face's domain.  0 or the first error.
int dcm_classic_thin_strips(dcm_context *context);
int dcm_thin_strips(dcm_context *context);
int dcm_face_thin_strips(dcm_face *face);
int dcm_face_thin_strips_increased(dcm_face *face);

// Probes from one end (0: first point, 1: second) of segment S.  L2 is a
// squared 3D length, ratio the closeness ratio, eps the uv tolerance.
int dcm_classic_probe_thin_strip(dcm_face *face, dcm_segment *segment, double L2, int end, double ratio,
                                 double eps);
int dcm_probe_thin_strip(dcm_face *face, dcm_segment *segment, double L2, int end, double ratio, double eps);
// `pairs` is a pair_map on an ordered pair_hash (its keys are the set).
struct pair_map;
int dcm_probe_thin_strip_increased(dcm_face *face, dcm_segment *segment, int end, double eps, pair_map *pairs);

// The face's uv bucket grid of its segments.  0, -5, or the insertion's error.
int dcm_classic_face_build_segment_grid(dcm_face *face);
int dcm_face_build_segment_grid(dcm_face *face);

// Unit left normal of the uv chord; 0, or -1 for a chord of length 0.
int dcm_segment_uv_normal(const dcm_segment *segment, double n[2]);
// |cos| of the angle between two uv chords; 1.0 when one has length 0.
double dcm_segment_angle_cos(const dcm_segment *a, const dcm_segment *b);
// 1 when an end of S and an end of C carry P's face vertex.
int dcm_segments_meet_at_vertex(const dcm_point *P, const dcm_segment *S, const dcm_segment *C);
// Where the uv line R-Q crosses the support of C: *found 1 with the
// crossing's s_uv, s_xyz, uv and xyz.  Always 0.
int dcm_segment_support_crossing(const dcm_segment *C, const double R[2], const double Q[2], double eps, int *found,
                                 double *s_uv, double *s_xyz, double uv[2], double xyz[3]);
// Crossing point of the segments RQ and ab: 1 with X, or 0.
int line_intersection_2d(const double R[2], const double Q[2], const double a[2], const double b[2], double X[2]);

void dcm_classic_group_mark_faces(dcm_segment *segment);
void dcm_group_mark_faces(dcm_segment *segment);
int dcm_classic_group_register(dcm_segment *segment);
int dcm_group_register(dcm_segment *segment);

// ---- Intersection removal ----------------------------------------------------------

int dcm_classic_remove_intersections(dcm_context *context);
int dcm_remove_intersections(dcm_context *context);
int dcm_classic_face_remove_intersections(dcm_face *face, int allow_fixes, int *found);
int dcm_face_remove_intersections(dcm_face *face, int allow_fixes, int *found);
// Type 0 (none) to 5 of the pair at pool positions i and j; *index a pool
// position or -1.
int dcm_classic_segments_intersect(dcm_face *face, int32_t i, int32_t j, double eps2, double cos_tolerance,
                                   double tolerance, int32_t *index);
int dcm_segments_intersect(dcm_face *face, int32_t i, int32_t j, double eps2, double cos_tolerance,
                           double tolerance, int32_t *index);
int dcm_classic_vertex_overlap(dcm_face *face, int32_t i, int end_i, int32_t j, int end_j, double eps2,
                               double cos_tolerance, int mode, int32_t *index);
int dcm_vertex_overlap(dcm_face *face, int32_t i, int end_i, int32_t j, int end_j, double eps2,
                       double cos_tolerance, int mode, int32_t *index);
int dcm_classic_fix_intersection(dcm_face *face, int32_t i, int32_t j, double eps, int type, int32_t index,
                                 int32_t *fixed);
int dcm_fix_intersection(dcm_face *face, int32_t i, int32_t j, double eps, int type, int32_t index,
                         int32_t *fixed);
int dcm_classic_halve_segment(dcm_face *face, int32_t i, int32_t *counter);
int dcm_halve_segment(dcm_face *face, int32_t i, int32_t *counter);
int dcm_classic_decimate_segment(dcm_face *face, int32_t i, int32_t *counter);
int dcm_decimate_segment(dcm_face *face, int32_t i, int32_t *counter);
int dcm_classic_remove_point(dcm_face_edge *edge, int32_t point, int32_t *counter);
int dcm_remove_point(dcm_face_edge *edge, int32_t point, int32_t *counter);
int dcm_classic_remove_surface_intersections(dcm_context *context);
int dcm_remove_surface_intersections(dcm_context *context);
int dcm_classic_register_groups_3d(dcm_context *context);
int dcm_register_groups_3d(dcm_context *context);

double dcm_segment_support_deviation_uv(const dcm_segment *segment);
double dcm_segment_support_deviation_xyz(const dcm_segment *segment);
void dcm_segment_uv_box(const dcm_segment *segment, double lo[2], double hi[2]);
double dcm_segment_uv_length2(const dcm_segment *segment);
void dcm_segment_mark_no_split(dcm_face *face, dcm_segment *segment);

// ---- Boundary segments in space --------------------------------------------

// How two chords meet in space: apart; touching (they meet only at an end
// of one of them, or end to end along one line); crossing (they meet inside
// both, or overlap along one line by more than the tolerance, 1e-6 times
// the longer chord).
enum dcm_contact { DCM_CONTACT_APART = 0, DCM_CONTACT_TOUCH = 1, DCM_CONTACT_CROSS = 2 };
dcm_contact dcm_chord_contact_3d(const double A0[3], const double A1[3], const double B0[3], const double B1[3]);
// 1 when the chords of the two segments cross in space; chords that only
// touch do not cross.
int segments_cross_3d(const dcm_context *context, const dcm_segment *a, const dcm_segment *b);
// 1 when the supports of two face segments (the stretches of their edges'
// support polylines that they cover) touch or cross: halving never
// separates such segments.
int dcm_supports_meet(const dcm_segment *a, const dcm_segment *b);
// 1 when two face segments lie on one curve given twice: every support point
// of each that lies along the other's support is on it, within how far the
// two polylines may leave their curve (judged from their turning), and at
// least one such point exists.
int dcm_segments_share_curve(const dcm_segment *a, const dcm_segment *b);

#endif
