// The planar triangulator (prefix `d2d_`): a constrained Delaunay
// triangulation of points of a plane, with point location in it.
//
// The plane is the parameter plane of a CAD face (the boundary triangulation
// of the pre-processor's faces) or the layout plane of a flat class of a
// surface mesh.  Every plane coordinate the record stores is a frame
// coordinate: the caller's uv box is mapped onto the square [0, 10000] x
// [0, 10000] by (U, V) = (scale_u u + offset_u, scale_v v + offset_v); the 3D
// points are stored unchanged.  Tolerances are areas or lengths in frame
// units.
//
// A triangulation is built in this order: d2d_new, d2d_init_box with the box
// of all points, d2d_set_vertex_count and d2d_set_vertex for every point,
// the constrained edges entered in the edge table, d2d_insert_vertices,
// d2d_recover_edges, d2d_identify_domains, d2d_compact_triangles.  The owner
// frees it with d2d_free.
//
// Vertices and triangles are numbered from 1.  Triangle 0 stands for the
// outside: neighbour links of 0 point to it and it only carries a visit
// stamp.  A triangle whose first vertex is 0 is deleted; it stays in the
// array until d2d_compact_triangles.  The three slots of a triangle are 0, 1,
// 2: edge k joins v[(k + 1) % 3] and v[(k + 2) % 3] and lies opposite v[k].
//
// Every allocation can fail: -5 is returned and the record stays usable for
// d2d_free.
#ifndef NORVANE_COMMON_D2D_H
#define NORVANE_COMMON_D2D_H

#include <cstdint>

#include "common/hash.h"
#include "common/int_array.h"
#include "norvane/cad.h"

// Vertex flags.
enum {
    D2D_VERTEX_CORNER = 2,     // a corner of the frame
    D2D_VERTEX_INSERTED = 4,   // a vertex of the triangulation
    D2D_VERTEX_GIVEN = 8,      // set, to be triangulated
    D2D_VERTEX_REMOVED = 16,   // excluded from insertion and edge recovery
};

// Flags word of a constrained-edge record (the first payload integer).
enum {
    D2D_EDGE_PRESENT = 1,         // the edge is an edge of the triangulation
    D2D_EDGE_NON_SEPARATING = 2,  // the edge does not separate domains
};

// Edge marks of a triangle.
enum {
    D2D_MARK_FREE = 0,
    D2D_MARK_SEPARATING = 1,   // constrained, between two domains
    D2D_MARK_CONSTRAINED = 2,  // constrained only
};

// Triangle flags.
enum {
    D2D_TRIANGLE_CIRCLE_VALID = 1,  // cx, cy and r2 are up to date
    D2D_TRIANGLE_OUTSIDE = 2,       // outside the domain
};

struct d2d_vertex {
    double u, v;       // frame coordinates
    double xyz[3];     // the 3D point
    int32_t triangle;  // a live triangle that has the vertex, 0 when none
    int32_t flags;
};

struct d2d_triangle {
    int32_t v[3];     // vertex numbers, counter-clockwise
    int32_t nb[3];    // neighbour across the edge opposite v[k], 0 outside
    int32_t mark[3];  // edge opposite v[k]: 0 free, 1 constrained and
                      // separating two domains, 2 constrained only
    double cx, cy;    // circumcentre (frame coordinates)
    double r2;        // squared circumradius
    int32_t stamp;    // last visit stamp
    int32_t flags;
};

// Surface evaluator: the xyz of a caller's uv point; the five derivative
// outputs are always null here.  0 or an error code.  The type of a CAD
// face's surface function, so that a face's function is called as it is.
typedef norvane_cad_surface_function d2d_surface_fn;

struct d2d_triangulation {
    d2d_vertex *vertices;     // from 1; 1 to 4 are the frame corners
    int32_t vertices_done;    // insertion complete up to this vertex
    d2d_triangle *triangles;  // from 1, record 0 the outside
    edge_record_hash *edges;  // constrained edges keyed by the vertex pair;
                              // payload: the flags word (D2D_EDGE_*), three
                              // integers the triangulator does not read
    int32_t edges_done;       // edge records already recovered
    double offset_u, offset_v, scale_u, scale_v;  // uv -> frame
    double origin_u, origin_v, step_u, step_v;    // frame -> uv
    double box_umin, box_vmin, box_umax, box_vmax;  // the caller's box, mapped
    d2d_surface_fn surface;
    void *surface_data;
    int32_t *grid;  // seed grid: grid_rows x grid_columns vertex numbers, 0 empty;
                    // the cells tile the frame square from its origin
    int32_t grid_rows, grid_columns;  // equal
    double cell_width, cell_height;
    int32_t vertex_count, vertex_capacity;
    int32_t triangle_count, triangle_capacity;
    int32_t rejected_count, rejected_capacity;
    int32_t *rejected;  // pairs from index 0: refused vertex, nearest inserted vertex
    int32_t failed_edge_count, failed_edge_capacity;
    int32_t *failed_edges;  // quadruples from index 0: missing edge (a, b), then its
                            // obstacle (a vertex and 0, or the two ends of a
                            // constrained edge, or 0 0)
    int32_t stamp;          // current visit stamp
    d2d_triangulation *backup;
    int32_t neighbours_valid;
};

typedef d2d_triangulation d2d;

// Frees the vertex and triangle arrays, the lists of refused vertices and
// failed edges, the edge table, the seed grid, then the backup chained to it
// (in turn) and the record; every block comes from the allocation library.
// Null is accepted.
void d2d_free(d2d_triangulation *t);

// The next visit stamp: the counter plus one while it is below 10000001;
// once it has reached 10000001 the stamps of triangles 1 .. triangle_count
// are cleared and the counter restarts at 1.
int d2d_next_stamp(d2d_triangulation *t);

// Index (row * side + column) of the seed-grid cell of a frame point: row
// trunc(U / cell_width), column trunc(V / cell_height), each clamped to the
// grid.  0 without a grid.
int d2d_grid_cell(const d2d_triangulation *t, const double point[2]);

// A vertex stored in the seed-grid cell of the frame point, or in the
// nearest non-empty cell of growing squares of cells around it (radius up to
// half the grid side); 0 when none.
int d2d_grid_seed_vertex(const d2d_triangulation *t, const double point[2]);

// Straight walk from triangle start (1 when 0) toward the frame point.  When
// it stops in a triangle that holds the point strictly inside, that triangle
// is appended to found_list; *end_out is the triangle where the walk
// stopped (the start given when it ran out of the triangulation).  0, or -5
// when the list cannot grow.
int d2d_locate_walk(d2d_triangulation *t, const double point[2], int start, int_array *found_list,
                    int *end_out);

// Search with backtracking from triangle start (1 when 0): appends the
// triangle holding the frame point and, for a point on an edge, the triangle
// across that edge; when no triangle holds the point, the visited triangle
// with the smallest sum of negative areas.  0, or -5.
int d2d_locate_robust(d2d_triangulation *t, const double point[2], int start,
                      int_array *found_list);

// Where a location of the frame point starts: the triangle of the seed
// vertex of the point, the live triangle with the highest number when that
// triangle is deleted (or the seed vertex has none), 0 without a seed.
int d2d_seed_triangle(const d2d_triangulation *t, const double point[2]);

// *inside_out 1 when the caller's uv point lies in a triangle of the domain
// (one of the triangles found for it has D2D_TRIANGLE_OUTSIDE clear), else
// 0.  0, or -5 (*inside_out then 0).
int d2d_point_in_domain(d2d_triangulation *t, const double uv[2], int *inside_out);

// ---- Record, frame and vertices -------------------------------------------

// A zeroed record with vertex capacity n + 4 (the frame corners), triangle
// capacity ntriangles, an edge table of max(2, nbuckets) buckets and records,
// and the evaluator (may be null).  Null when memory runs out.
d2d_triangulation *d2d_new(int32_t n, int32_t nbuckets, int32_t ntriangles, d2d_surface_fn surface,
                           void *surface_data);
// For each of the vertex and triangle arrays: a capacity of -1 or equal to
// the current one leaves it, 0 frees it, any other value reallocates it to
// capacity + 1 records (slot 0 included), the new ones zeroed; a count beyond
// the new capacity is cut to it.  0, -1 for another negative capacity, -5.
int d2d_resize(d2d_triangulation *t, int32_t vertex_capacity, int32_t triangle_capacity);
// The same rule for the rejected pairs and the failed-edge quadruples (the
// lists hold exactly their capacity).
int d2d_resize_work_arrays(d2d_triangulation *t, int32_t rejected_capacity, int32_t failed_edge_capacity);

// Maps the uv box [lo, hi] onto the frame (a square of side 2.22 times the
// larger extent around the box centre; side 20000 for an empty box), makes
// the four corners vertices 1 to 4 and the triangles (1, 2, 3) and (3, 4, 1),
// and builds the seed grid.  0 or -5.
int d2d_init_box(d2d_triangulation *t, const double lo[2], const double hi[2]);
// Sets the vertex count to n, growing the capacity to n (and rebuilding the
// seed grid) when n exceeds it.  0, -1 for a negative n, -5.
int d2d_set_vertex_count(d2d_triangulation *t, int32_t n);
// Stores vertex i (from 1) at the caller's uv: frame coordinates, the 3D
// point from xyz, else from the evaluator at uv (its non-zero code is
// returned at once), else unchanged; flags given, not inserted, not removed;
// no triangle.  The capacity grows to max(trunc(1.1 c), c + 11), at least i.
// 0, -1 for i < 1, -5, or the evaluator's code.
int d2d_set_vertex(d2d_triangulation *t, int32_t i, const double uv[2], const double xyz[3]);
// (Re)builds the seed grid of side ceil(sqrt((vertex_capacity + 1) / 10)) + 1
// (kept when the side changes by less than 5 per cent) and stores every
// vertex that has a triangle in its cell, a later vertex over an earlier one.
// 0 or -5.
int d2d_build_grid(d2d_triangulation *t);
// Every live triangle, in increasing order, becomes the `triangle` of its
// three vertices.
void d2d_link_vertices(d2d_triangulation *t);
// Rebuilds every neighbour link from the vertex pairs of the edges when
// `neighbours_valid` is 0.  0 or -5.
int d2d_build_neighbours(d2d_triangulation *t);
// Stores the circumcircle of triangle k (centre at its first vertex and r2
// HUGE_VAL for a flat triangle) and sets its circle-valid bit.
void d2d_triangle_circumcircle(d2d_triangulation *t, int32_t k);

// Stores a deep copy in `backup` (capacities equal to the counts).  When a
// backup exists it is discarded instead and -1 returned.  0, -1, -5 (no
// backup is left).
int d2d_save_backup(d2d_triangulation *t);
// Replaces the vertex, triangle, edge, list and grid arrays by those of the
// backup, whose slot becomes empty.  0, or -1 when there is no backup.
int d2d_restore_backup(d2d_triangulation *t);

// Writes the triangulation as two meshes, the caller's uv with z = 0 and the
// 3D points: the vertices not removed (renumbered, tag 1 when inserted), the
// constrained edges and the live triangles (tag 1 outside the domain in the
// uv mesh).  0, -5, or the status of the first failing mesh call.
int d2d_write_meshes(d2d_triangulation *t, const char *uv_path, const char *xyz_path);

// ---- Point insertion -----------------------------------------------------

// Inserts every vertex after `vertices_done` that is given, not inserted and
// not removed, in rounds of decreasing tolerance (1e-4, then 1e-6 five
// times).  Vertices still refused are listed in `rejected` with the inserted
// vertex nearest to each, and `vertices_done` is then left as it was.  0 or
// -5.
int d2d_insert_vertices(d2d_triangulation *t);
// Inserts vertex i with the minimum area tol: *inserted 1 (the vertex is
// flagged inserted and stored in its seed-grid cell) or 0 when the vertex
// cannot be inserted, which is no error.  0 or -5.
int d2d_insert_vertex(d2d_triangulation *t, int32_t i, double tol, int *inserted);
// The cavity of vertex i: the triangle or the two triangles that hold it,
// grown by the triangles whose circumcircle holds it (never across a marked
// edge, never a triangle touching the cavity by two edges), then made
// star-shaped around it with the minimum area tol.  *ok 1 when the vertex can
// be inserted; the cavity triangles then share one stamp.  0 or -5.
int d2d_find_cavity(d2d_triangulation *t, int32_t i, int_array *cavity, double tol, int *ok);
// Replaces the cavity by the fan of triangles around vertex i.  0, -1 for an
// empty cavity, -5.
int d2d_fill_cavity(d2d_triangulation *t, int32_t i, int_array *cavity);
// The vertex flagged inserted and given nearest to vertex i (the lowest
// number among equals), 0 when none.
int32_t d2d_nearest_inserted_vertex(const d2d_triangulation *t, int32_t i);

// ---- Constrained edges, domains, compaction ------------------------------

// Makes present every edge-table record after `edges_done` whose first
// vertex is not removed, retrying the failures with tolerances 1e-7 down to
// 1e-12; the edges still missing are listed in `failed_edges` with their
// obstacle and `edges_done` is left as it was.  0 or -5.
int d2d_recover_edges(d2d_triangulation *t);
// Makes the edge (a, b) present by swaps around a, then around b, then by
// swaps of the edges crossed further along it: *found 1 when it is, with
// mark 2 (non_separating set) or 1 on both sides.  0 or -5.
int d2d_force_edge(d2d_triangulation *t, const int32_t pair[2], int non_separating, double tol, int *found);
// What blocks the edge (a, b): (vertex, 0) for a vertex on it, (c, d) for a
// constrained edge it crosses, looked for around both ends and then along
// the edge; (0, 0) when nothing was found.
void d2d_find_edge_obstacle(d2d_triangulation *t, const int32_t pair[2], int32_t obstacle[2]);
// Swaps edge k of triangle tri with its neighbour unless the edge is marked
// or a new triangle would have an area below tol while the smaller new area
// is below the smaller old one.  *swapped 1 when done.
void d2d_swap_edge(d2d_triangulation *t, int32_t tri, int k, double tol, int *swapped);
// Colours the triangles layer by layer from the frame corners across the
// edges of mark 1: D2D_TRIANGLE_OUTSIDE set on the first layer and every
// second one from there.  Then rebuilds the seed grid and the vertex links.
// 0 or -5.
int d2d_identify_domains(d2d_triangulation *t);
// Removes the deleted triangles, moving the last ones into the holes; then,
// when any moved, the vertex links and the seed grid.  0 or -5.
int d2d_compact_triangles(d2d_triangulation *t);
// Checks the neighbour links when they are valid.  0, or -1 at the first link that is
// not mutual.  The triangulation is not changed.
int d2d_check_triangles(d2d_triangulation *t);

// ---- Editing ---------------------------------------------------------------

// Adds the non-separating edge (a, b), not yet present, to the edge table; an
// existing record of the pair is left as it is.  0 or -5.
int d2d_add_edge(d2d_triangulation *t, const int32_t pair[2]);
// Removes the edge (a, b) from the edge table and clears its marks.  0 or -5.
int d2d_remove_edge(d2d_triangulation *t, const int32_t pair[2]);
// The triangles around vertex v in turning order, from its `triangle`; the
// walk stops at an outside link, so only an inner vertex gets its whole
// ring.  Empty when v has no triangle.  0 or -5.
int d2d_vertex_ring(d2d_triangulation *t, int32_t v, int_array *ring);
// Merges vertex v into its neighbour w when no triangle of v's ring flips
// (*done 1): the two triangles of the edge (v, w) are deleted and v is
// flagged removed.  ring: the ring of v, or null to build it.  0 or -5.
int d2d_collapse_edge(d2d_triangulation *t, int32_t v, int32_t w, int_array *ring, int *done);
// Swaps the edges between consecutive triangles of a ring (d2d_swap_edge
// with tol), skipping the pair after each swap; *swapped 1 when any.
void d2d_swap_ring(d2d_triangulation *t, int_array *ring, double tol, int *swapped);
// Takes vertex v out: a vertex not inserted is only flagged removed; an
// inserted one is collapsed onto a neighbour, with ring swaps between
// attempts (at most 150).  *removed 1 when done; `vertices_done` then goes
// back to v - 1 at most.  0 or -5.
int d2d_remove_vertex(d2d_triangulation *t, int32_t v, int *removed);

#endif
