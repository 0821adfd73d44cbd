// Checks that the patch boundaries handed to the 2D domain meshers can be
// meshed, and the re-splitting of the 3D curve edges they mark.
//
// Each check reads the boundary of one patch, `TC2D[is]`, in its parameter
// domain, repairs nothing and marks offending curve edges on the workspace's
// marked-edge stack `PilAretes` (entries: global curve, smaller and larger
// global point number).  `ModifMC3d` then splits every marked edge in the
// global curves `C3D`, so that every patch sharing a curve sees the same new
// points once the boundaries are rebuilt; `tvs_boundary_check_rounds` runs
// the three kinds of check in rounds between the discretization of the
// curves and the patch meshing.
//
// A mark always covers whole element edges of the curve (one segment for
// "p1" and "q1.0", two for "p2", "q2.0" and "q1.1", four for "q2.1"), so
// that every curve keeps a segment count the element type can take.
//
// Failures go to the workspace's error record (source "tavor_m"): 2 a full
// stack or memory, 4 a curve that is not made of whole element edges, 5 a
// three-edge boundary whose first two edges share no end, 1 and 98 missing
// periodic data.
#ifndef NORVANE_CLASSIC_CHECKS_BOUNDARY_CHECKS_H
#define NORVANE_CLASSIC_CHECKS_BOUNDARY_CHECKS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// One element edge of a patch boundary, ends numbered as boundary nodes:
// two edges are adjacent when they share a node number.
struct tvs_boundary_edge {
    int32_t ic;              // position of the edge's curve in the patch
    int32_t igloc;           // global curve of the edge
    int32_t iglop1, iglop2;  // global point numbers of the first and second end
    int32_t node1, node2;    // boundary node numbers of the two ends
    double uv1[2], uv2[2];   // u, v of the two ends
    double len2;             // squared length in the parameter domain
    double near2;            // squared distance bound (close-edge check)
    double width;            // half-width of the edge's rectangle relative to its length
    int32_t k;               // position of the edge's first point on its curve
};

// Fold threshold: unit vectors from a common end with at least this dot
// product run back onto each other.
constexpr double tvs_fold_cosine = 0.999999;
// Patches with more boundary edges than this are not examined for crossings.
constexpr int32_t tvs_well_defined_edges_max = 2000;

// The largest number of element edges on one patch boundary of `TC2D`; 0
// and code 4 when a curve is not made of whole element edges.
int32_t max_patch_boundary_edges(tvw *w);

// Marks the edges of patch is that run through the thin band around another
// edge, that close a contour of two edges, or the longest edge of a flat
// three-edge boundary.  `ta` holds capacity + 1 records (record 0 unused).
void CheckCloseEdges(tvw *w, int32_t is, tvs_boundary_edge *ta, int32_t capacity);

// Marks the segments of patch is more than 3 times as long as a neighbour;
// `tmin` holds one real per global extremity point (npglo + 1).
void CheckAdjacentEdges(tvw *w, int32_t is, double *tmin);

// Marks, for every pair of boundary edges of patch is that cross or fold back
// onto each other in (u, v), one edge to split.
void CheckWellDefined(tvw *w, int32_t is, tvs_boundary_edge *ta, int32_t capacity);

// 1 when splitting edge k (of the n of the table of patch is) at the middle
// of its 3D length leaves none of its halves crossing or folding onto
// another edge, else 0.
int32_t is_interesting_edge(tvw *w, const tvs_boundary_edge *ta, int32_t k, int32_t is, int32_t n);

// Marks the edge (igloc, p1, p2) when s is 1, else the s segments of the
// element edge from p1 to p2 of a curve igloc of patch is.
void EmpilerAreteSpe(tvw *w, int32_t igloc, int32_t p1, int32_t p2, int32_t is, int32_t s);

// Splits every marked edge of `C3D` into nsa pieces of equal 3D length on
// the curve's fine sampling: new global point numbers after `iglopmax`,
// sizes interpolated.  `npil` and the entries stay.  On a periodic model the
// first marked curve of a class leads it for the call: its split is made at
// the same place on every curve of the class (mirrored on one running the
// other way) and the marks on the other curves of the class are dropped.
// An unknown pair orientation is code 1, an edge whose orientation in its
// face is unknown code 98; both are found before any curve changes.
void ModifMC3d(tvw *w);

// The rounds of the three checks (`CheckCloseEdges`, `CheckAdjacentEdges`,
// `CheckWellDefined` of the settings give their maxima): check every patch,
// split the marked edges, rebuild `TC2D`, until a round marks nothing.
void tvs_boundary_check_rounds(tvw *w);

#endif
