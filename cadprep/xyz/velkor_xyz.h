// The 3D (xyz) topology of the pre-processor's model: carrying each face's
// uv identifications to its 3D points, degenerated micro curves, the
// coherence check, sewing of free curves and seams, projection of points and
// wire ends onto nearby curves (T-junctions split), identification of
// overlapping curves, removal of duplicate and non-manifold faces, and the
// passes that run these operators on a growing tolerance schedule.
//
// Every operator works on the model's identification classes
// (velkor_classes.h) and changes the topology only through their merges,
// the splits and collapses of velkor_edit.h and face removal.  The sewing
// tolerance s of the session is the tolerance of every operator; distances
// are compared squared with s^2.
//
// Status marks.  The projection and overlap operators keep a mark per point
// class and per curve class (VELKOR_CLASS_* bits): 0x8 retry in this call,
// 0x4 done in this call, 0x2 processed, 0x1 processed with a rejection.  A
// class is treated when its mark has 0x8, or has neither 0x4 nor a bit of
// the caller's skip mask; each call clears 0x4 and 0x8 when it ends.  The
// thin-curve collapse treats only curves whose two end points carry a mark.
#ifndef NORVANE_CADPREP_VELKOR_XYZ_H
#define NORVANE_CADPREP_VELKOR_XYZ_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// ---- Reporting uv topology to xyz, degenerated edges, coherence, sewing --------------

// The driver steps "Reporting UV topology to XYZ..." and "Cleaning faces -
// step 2...": in every face that is not removed, the point classes of the
// ends of live records (and of removed internal points) that lie in one
// uv-point class are merged.  0, or -5 when memory runs out (the merges made
// stay).
int velkor_report_uv_topology_to_xyz(velkor_model *model);

// Micro free curves (velkor_edge_is_micro) joining two distinct uv points
// become degenerated (0x2) with their two 3D ends merged; one whose ends are
// one uv point is left ("degen rej").  Then the short flag 0x4 is refreshed:
// set on the records shorter than s, cleared on the degenerated ones.  0, or
// -5 when a merge runs out of memory.
int velkor_mark_degenerated_edges(velkor_model *model);

// "Verifying topology coherence...": an error line for each degenerated
// record whose ends are two 3D points, and for each two ends of a face in
// one uv-point class but in two point classes.  Changes nothing; returns 0.
int velkor_verify_topology(velkor_model *model);

// On faces whose surface is periodic (or declares no periodicity), the two
// free ends of a seam that lie within s in 3D but far apart along the
// surface get one point class; then, at every free record end, two free
// records joining the same two points within s of each other get one curve
// class.  0, or -5 when a merge runs out of memory.
int velkor_sew_curves(velkor_model *model);

// ---- Projection of points and wires onto curves ----------------------------------

// A candidate of the projections: a record within s of the point, with the
// foot's segment and fraction.  The squared distance comes first: it is the
// sort key.
struct velkor_projection_candidate {
    double distance2;
    void *record;  // a velkor_edge, or a velkor_wire for the wire end identification
    int32_t segment;
    double fraction;
};

// Sorts n candidates by increasing squared distance with the bottom-up
// heapsort of heapsort_keyed_records (equal distances keep the order it
// gives); n < 2 changes nothing.
void heapsort_candidates(int n, velkor_projection_candidate *records);

// The length along the record's polyline (xyz, or uv) from fraction sa of
// segment i to fraction sb of segment j (point indices, i <= j): for i < j,
// (1 - sa) |segment i| + the segments between + sb |segment j| (read only
// when sb > 0, so that j may be the last index); for i = j, (sb - sa)
// |segment i|, segment i - 1 standing in when i is the last index.  0 for a
// record of fewer than two valid points.
double velkor_edge_arc_length(const velkor_edge *edge, int32_t i, double sa, int32_t j, double sb);
double velkor_wire_arc_length(const velkor_wire *wire, int32_t i, double sa, int32_t j, double sb);
double velkor_edge_uv_arc_length(const velkor_edge *edge, int32_t i, double sa, int32_t j, double sb);

// The end points of the faces' records projected onto the curves of other
// faces within s: merged with the curve's end when the foot lies on its
// first or last segment, else every record of the curve is split at the
// foot (once per curve and point) and the cut is identified with the point.
// A foot whose back-projection lands along the point's own curve, away from
// the point, is refused.  Skip mask 1 in the XYZ steps, 3 in the topology
// processing.  0, or -5 when memory runs out.
int velkor_project_points_on_curves(velkor_model *model, uint32_t skip_mask);

// The same for the ends of the wires against the edge records; a wire end
// merged or that caused a split is flagged (VELKOR_WIRE_START_PROJECTED,
// VELKOR_WIRE_END_PROJECTED) and not projected again.  0 or -5.
int velkor_project_wire_points_on_curves(velkor_model *model);

// The ends of the wires merged with the ends of nearby wires (the foot on
// the first or last segment of the other wire).  0 or -5.
int velkor_identify_wire_ends(velkor_model *model);

// ---- Overlapping curves ---------------------------------------------------------

// Records that join the same two points and lie within s of each other get
// one curve class, closest first, as long as no face would use the merged
// curve twice (the candidate order is corrected first when two candidates
// would put one face twice on it).  Nothing with `process_3d_topology` off.
// 0, or -5 when memory runs out.
int velkor_correct_face_overlaps(velkor_model *model, uint32_t skip_mask);

// ---- Duplicate and non-manifold faces -----------------------------------------------

// Pairs of faces that share (nearly) all their curves and cover one surface
// region: one face of each pair is removed (8003 per original id), the other
// records it in its absorbed-face list; pairs found apart are remembered in
// the model and never compared again.  0, or -5 when memory runs out.
int velkor_remove_duplicate_faces(velkor_model *model);

// 1 when the two faces are taken to be one surface region: both planar, or
// their boxes agree and every interior sample of A lies on B; else 0 (also
// when a triangulation or a surface evaluation fails); -5 when memory runs
// out.  Builds the faces' boundary triangulations when they are missing.
int velkor_faces_coincide(velkor_face *a, velkor_face *b);

// 1 when both faces' plane deviations are below s, else 0 (a face without
// surface analysis is not planar).
int velkor_faces_both_planar(const velkor_face *a, const velkor_face *b);

// The keeper's absorbed-face list gains the absorbed face's number, then the
// numbers the absorbed face had absorbed.  0, or -5 with the list unchanged.
int velkor_face_absorb_duplicate(const velkor_face *absorbed, velkor_face *keeper);

// Faces (outside the periodicity specifications) that touch a non-manifold
// curve (3 faces or more) and share no long enough curve with exactly one
// other face are removed (8003 per original id).  Returns 0.
int velkor_remove_nonmanifold_faces(velkor_model *model);

// ---- Passes ---------------------------------------------------------------------------

// The XYZ topology passes: marking of degenerated edges, projection and
// overlap correction at s / 100, s / 10, then projection and overlap at s.
// The tolerance is put back whatever the outcome.  The first failing status.
int velkor_process_xyz_topology(velkor_model *model);

// The wire passes on the same schedule: identification of the wire ends
// (by proximity) or their projection onto edges (by projection), then the
// projection of edge points at s.  0 at once without wires.
int velkor_wire_xyz_topology_by_proximity(velkor_model *model);
int velkor_wire_xyz_topology_by_projection(velkor_model *model);

// The topology processing of `fix_topology`: sewing, rounds of thin-curve
// collapse with projection and overlap, sewing, duplicate faces, then, with
// `manifold` (and `closed` for free curves), passes at a tolerance growing by
// 1.21 while it stays below 0.01 (model units) that end with the removal of
// non-manifold faces.  The tolerance keeps the value of the last pass.  The
// status of the last sewing or thin-curve collapse, or -5.
int velkor_process_topology(velkor_model *model, int manifold, int closed);

// Collapses the eligible curves shorter than s over which two free curves
// close (and, with `manifold`, those of 3 faces or more), shortest first;
// then merges the far ends of two close free curves leaving one point
// ("stolg" artifacts).  *collapsed gets the number collapsed.  0, or -5.
int velkor_collapse_thin_curves(velkor_model *model, int32_t *collapsed, int manifold);

// The number of free curves (one live record) and of non-manifold curves
// (three or more); the marks of the classes of every curve that is not
// manifold, and of its end points, are reset to 0.
void velkor_count_nonmanifold_curves(velkor_model *model, int32_t *free_count, int32_t *nonmanifold_count);

// With `process_3d_topology` off: free micro curves (and internal points)
// become degenerated, their ends merged unless they are two distinct points
// of the input.  0, or -5 when a merge runs out of memory.
int velkor_degenerate_micro_curves(velkor_model *model);

// ---- Import of the input topology ---------------------------------------------

// The driver step "Importing input topology...": the points and curves that
// the input names as one are identified in 3D.  A point created by a repair
// on one face's copy of a shared CAD edge is first projected onto the other
// copies (merged with an end of theirs within 1e-7 of the face's uv size,
// else the copy is split there); then the ends of one original point id are
// merged, tiny pieces whose ends pair crosswise with their twin collapsed,
// and the pieces of the copies of one CAD edge that join the same two
// points identified as one curve.  0, -5 when memory runs out, -1 when a
// split fails or a piece to split is shared by several records of its
// curve class.
int velkor_import_input_topology(velkor_model *model);

// The maps of the import: `curve_map` from CAD edge id to the initial
// topological ids of its sound records (the copies of one input edge),
// `piece_map` from initial topological id to the topological ids of its
// live pieces.
//
// Projects the created point onto the copies of the original edge its
// edges lie on (nothing when it lies on several faces or on the edges of
// different original edges, the latter with a warning at verbosity 20).
// *done is 1 when every copy was handled.  0, -1 or -5.
int velkor_project_created_point(velkor_model *model, int32_t point_id, multimap *curve_map, multimap *piece_map,
                                 int32_t *done);
// Collapses the pieces at most 1e-5 of their face's xyz size long whose ends
// pair crosswise with the nearest piece of a copy joining the same points,
// when the collapse checks allow it.  0, -1 or -5.
int velkor_collapse_crossed_pieces(velkor_model *model, multimap *curve_map, multimap *piece_map);
// Merges the curve class of each live record with that of the nearest live
// piece of every other copy of its CAD edge that joins the same two point
// classes, each piece paired once.  0, -1 or -5.
int velkor_identify_input_edge_pieces(velkor_model *model, multimap *curve_map, multimap *piece_map);

#endif
