// Compact numbers and the tables between the three levels of the model:
// patches (surfaces), global curves and global points.
//
// - `RenumTV` renumbers surfaces, curves and points compactly (1..count, in
//   the increasing order of the given references), keeps the given
//   references in `renums`, `renumc` and `renump`, and orders the patches so
//   that patch is has `refs` = is;
// - `set_cycles` marks the curves that close a cycle of two (two global
//   curves joining the same two points);
// - `set_curve_lists` builds, for every global curve, the chain of the
//   patch curves that carry it (`curv_head`, `curv_list`), its
//   representative first: the last copy whose CAD edge has a fixed
//   discretization, else the first copy met;
// - `set_curve_directions` sets the direction `sens` of every patch curve
//   along its global curve and gives every copy the representative's
//   length.
// The model build runs them in this order, the input check between the
// cycles and the lists.  Everything works on the workspace's block
// `tvs_glo`; failures go to its error record (source "tavor_m").
#ifndef NORVANE_CLASSIC_MODEL_RENUMBER_H
#define NORVANE_CLASSIC_MODEL_RENUMBER_H

#include "classicmodel/workspace.h"

// Fills `renums` (ns + 1), `renumc` (one per patch curve + 1) and `renump`
// (two per patch curve + 1) with the given references, sorted and without
// repeats; `ncglo` and `npglo` become the numbers of distinct curve and
// point references.  Two patches with one reference: status 5 "RenumTV: at
// least two surfaces have the same reference\n", nothing renumbered.
// Otherwise `refs`, `refc`, `refp1`, `refp2` become positions in the
// tables, and when a patch is out of place the patch array is replaced by a
// new one in reference order (the old array is released).  Status 2 when
// memory runs out.
void RenumTV(tvw *w);

// `cycle` of every patch curve: 1 when another curve with another `refc`
// joins the same two global points, else 0.  The points must be compact
// (after RenumTV); a point outside 1..npglo is status 4.
void set_cycles(tvw *w);

// `curv_head` (ncglo + 1) and `curv_list` (3 per patch curve: next entry,
// patch, curve; entry k for the k-th patch curve in patch order).  A copy
// whose CAD edge is fixed (tarnel_face_edge_is_fixed of the face
// `renums[is]`) heads its chain, the others are appended.  At level 70 the
// representatives are listed.  A `refc` outside 1..ncglo is status 4.
void set_curve_lists(tvw *w);

// `sens` of every patch curve: for a copy, its direction along the
// representative (set_sens_parcours); for the representative, 1 when its
// ends differ, else 0 for a degenerated CAD edge, 1 with the session's
// `use_deprecated_lineic_mesher` off, and with it on 0 for a curve no
// longer than `topo_eps1` and 1 otherwise.  A copy then drops its 3D points
// and, when its length is neither 0 nor the representative's, has its
// `s3d` scaled to end at the representative's length.  Stops at the first
// error of set_sens_parcours.
void set_curve_directions(tvw *w);

#endif
