// Repair of coincident edges of the patch meshes: after the patches are
// meshed in their parameter domains (`TC2D`), an interior edge that joins
// the same two global points in two patch meshes (or whose two ends are one
// global point) would be used by more than two triangles of the surface
// mesh.  The repair splits every such edge at its middle, closes the region
// of split edges so that no triangle has exactly two of them, cuts the
// global curve segments among them at their 3D mid-length (`C3D`, new global
// points after `iglopmax`), and splits the triangles of every patch mesh
// into two or four (new interior points after `maxps`).  Linear triangles
// ("p1") only; at most two rounds of detection and repair.
//
// Failures go to the workspace's error record (source "tavor_m"): 2 memory
// ("malloc failed: %s[%d]\n") and a full edge stack, 4 an edge missing from
// a table ("edge not found\n") or a triangle with exactly two split edges
// ("ncut = 2\n").  Work done before a failure stays in the model.
#ifndef NORVANE_CLASSIC_CHECKS_COINCIDENT_EDGES_H
#define NORVANE_CLASSIC_CHECKS_COINCIDENT_EDGES_H

#include <cstdint>

#include "classicmodel/workspace.h"

// A chained table of undirected edges: the edge (a, b), a <= b, is filed
// under head[a]; an entry is (next entry, b, value), entries numbered from 1
// (0 ends a chain).  Absent edges read as value 0.
struct tvs_edge_table {
    int32_t *head;  // nhead + 1
    int32_t *list;  // 3 capacity
    int32_t nhead;
    int32_t capacity;
    int32_t count;
};

// The entry of edge (a, b) (either order), 0 when absent.
int32_t tvs_edge_table_find(const tvs_edge_table *t, int32_t a, int32_t b);
// The value of edge (a, b), 0 when absent.
int32_t tvs_edge_table_value(const tvs_edge_table *t, int32_t a, int32_t b);
// Pushes edge (a, b) with the value at the front of its chain: its entry, or
// 0 with status 2 when the table is full or a is out of range.
int32_t tvs_edge_table_push(tvw *w, tvs_edge_table *t, int32_t a, int32_t b, int32_t value);
// Empties heads 1..n (all when n exceeds the table) and the entries.
void tvs_edge_table_clear(tvs_edge_table *t, int32_t n);

// The whole repair (above), status in the workspace's error record.
void repair_coincident(tvw *w);

// The global table of the edges seen from the boundary points of the flagged
// patches: value the number of element uses, 3 for an edge whose ends are one
// global point.  The number of entries pushed.
int32_t collect_coincident_edges(tvw *w, tvs_edge_table *f, tvs_edge_table *g, int32_t *tflag1);

// The boundary edges of patch is (edges between two boundary points, value
// the number of domain elements using them) into f.
void patch_boundary_edges(tvw *w, tvs_edge_table *f, int32_t is);

// Rebuilds g with the coincident edges (value 1) and the edges of their
// elements (value 2), closed so that no domain element has exactly two.
void mark_coincident_region(tvw *w, tvs_edge_table *g, int32_t *tflag1);

// Cuts the listed segments of the global curves at their 3D mid-length; the
// new point's global number becomes the value of the segment in g.
void repair_coincid_cutcurv(tvw *w, tvs_edge_table *g);

// Inserts the new points into every patch mesh (g_old: `iglopmax` of `C3D`
// before the cut).
void repair_coincid_split(tvw *w, tvs_edge_table *f, tvs_edge_table *l, tvs_edge_table *g, int32_t g_old);

// The split (1 to 4) of a triangle A, B, C (uv of the six points: the three
// vertices, then the new points of its edges AB, BC, CA) on the CAD face of
// patch is whose new inner edges deviate least from the surface; 1 when no
// deviation is finite.
int32_t repair_coincid_choose_split(tvw *w, int32_t is, const double uv[6][2]);

#endif
