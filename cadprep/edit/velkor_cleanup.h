// Clean-ups of the model after its topology passes: the join of two edge
// records, the merging of CAD edges at straight two-curve vertices and of
// degenerated curves that meet, the collapse of false closed curves and of
// nano edges and faces, the tangent-ratio re-parametrisation of a face, and
// the smoothing of an edge's support polyline.
#ifndef NORVANE_CADPREP_VELKOR_CLEANUP_H
#define NORVANE_CADPREP_VELKOR_CLEANUP_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// ---- Joins and merges --------------------------------------------------------------

// A new record of a's face made of a and b, two records of one face that
// share an end (one uv-point class at an end of each): it runs from a's far
// end to b's far end, takes a's curve id, flags 0x40 and a's boundary and
// degenerated bits, and both polylines (the joint point twice) and history
// pieces.  Its CAD edge is a copy of a's, turned over when a is read
// reversed, so that the face's loop walks the joined points the way it
// walked a and b.  a and b give up their CAD edges and pieces to it; the caller
// removes and frees them.  Null, with a and b whole, when they share no end,
// when a joint end is required, or when memory runs out.
velkor_edge *velkor_join_two_edges(velkor_edge *a, velkor_edge *b);

// velkor_join_two_edges, with the result put in a's slot of the face's edge
// array (a's index) and the last record moved into b's slot (unless b is the
// last), the edge count one less.  Null with nothing changed.  a and b are
// left to the caller, which frees them.
velkor_edge *velkor_face_merge_two_edges(velkor_edge *a, velkor_edge *b);

// "Optimizing CAD edges...": removes each vertex where exactly two curves
// meet, with one record each on every face, continuing straight (within
// about 10 degrees) on every face; the two curves become one.  0, or -5 when
// the working map cannot be made.
int velkor_merge_cad_edges(velkor_model *model);

// "Ensuring strong CAD coherency...": two degenerated records of a face that
// meet end to end, with nothing else at their joint, become one record.
// Faces and edges named by a periodicity specification are left alone.
// Returns 0.
int velkor_merge_degenerated_curves(velkor_model *model);

// "Cleaning faces - step 3...": collapses every curve whose two ends are one
// point class although its chord is at least its length / sqrt(2).
// Returns 0.
int velkor_collapse_false_closed_curves(velkor_model *model);

// ---- Nano entities ---------------------------------------------------------------

// Collapses, in every face, the curves of the face no longer than the nano
// tolerance that may be collapsed.  The number collapsed.
int32_t velkor_face_collapse_nano_edges(velkor_face *face);
// The same over the faces that are not removed.  Returns 0.
int velkor_collapse_nano_edges(velkor_model *model);
// CAD points whose curves end too far apart for one node: a curve no longer
// than the nano tolerance whose ends lie, within the sewing tolerance, at
// least half its length away from the ends of the other curves at one of its
// points is collapsed everywhere (its two points merged) with a warning and
// the tiny-edge message of each face it bounded; a gap beyond the sewing
// tolerance, or on a longer curve, is left for the mesher's check to refuse.
// 0, or -5 when a merge runs out of memory.
int velkor_mend_folding_points(velkor_model *model);
// Faces bounded by two distinct curves within the nano tolerance of each
// other: the curves are identified and the face's records removed (the
// null-face removal then removes the face).  Returns 0.
int velkor_collapse_nano_faces(velkor_model *model);

// ---- Tangent ratio ---------------------------------------------------------------

// velkor_fix_tangent_ratio (velkor_uv.h) re-parametrises a face whose
// surface stretches far more along one parameter than along the other.
// Its fallback on the uv box alone: a box more than 500 times longer one way
// than the other is made square.  Same results.
int velkor_face_fix_uv_aspect(velkor_face *face);

// ---- Edge support smoothing --------------------------------------------------------

// *is_zigzag = 1 when point j (first + 1 < j < last - 1 for a full test) is
// the tip of a zigzag of very short uv segments, 0 when not; *is_zigzag is
// written only when j < last - 1.  Returns 0.
int velkor_edge_point_is_zigzag(const velkor_edge *edge, int32_t j, int32_t *is_zigzag);
// "Smoothing cad edge support...": removes the zigzag points of the record's
// uv polyline that do not end a history piece and repeated 3D points next to
// its ends.  0 or the status of the point removal.
int velkor_smooth_edge_support(velkor_edge *edge);
// The driver step over every such record of the faces not removed, in face
// and record order, on the session's threads while the removals are not
// traced.  The status of the last record smoothed (0 when none).
int velkor_smooth_edge_supports(velkor_model *model);

#endif
