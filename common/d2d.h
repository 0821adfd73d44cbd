// The planar triangulation record and point location in it.
//
// A constrained Delaunay triangulation of points of a plane (the parameter
// plane of a CAD face, or the layout plane of a flat class of a surface
// mesh).  Every plane coordinate it stores is a frame coordinate: the
// caller's uv box is mapped onto the square [0, 10000] x [0, 10000] by
// (U, V) = (scale_u u + offset_u, scale_v v + offset_v).  The triangulator
// that builds and edits the record lives with the mesh-to-CAD builder; this
// file gives the record and the point location that reads it.
//
// Vertices and triangles are numbered from 1.  Triangle 0 stands for the
// outside: neighbour links of 0 point to it and it only carries a visit
// stamp.  A triangle whose first vertex is 0 is deleted.
#ifndef NORVANE_COMMON_D2D_H
#define NORVANE_COMMON_D2D_H

#include <cstdint>

#include "common/hash.h"
#include "common/int_array.h"

// Vertex flags.
enum {
    D2D_VERTEX_CORNER = 2,     // a corner of the frame
    D2D_VERTEX_INSERTED = 4,   // a vertex of the triangulation
    D2D_VERTEX_GIVEN = 8,      // set, to be triangulated
    D2D_VERTEX_REMOVED = 16,   // excluded from insertion and edge recovery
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

// Surface evaluator: xyz of a caller's uv point; the four further outputs
// (derivatives) may be null.  0 or an error code.
typedef int (*d2d_surface_fn)(const double uv[2], double xyz[3], double *d1, double *d2, double *d3,
                              double *d4, void *user);

struct d2d_triangulation {
    d2d_vertex *vertices;     // from 1; 1 to 4 are the frame corners
    int32_t vertices_done;    // insertion complete up to this vertex
    d2d_triangle *triangles;  // from 1, record 0 the outside
    edge_record_hash *edges;  // constrained edges keyed by the vertex pair
    int32_t edges_done;       // edge records already recovered
    double offset_u, offset_v, scale_u, scale_v;  // uv -> frame
    double origin_u, origin_v, step_u, step_v;    // frame -> uv
    double box_umin, box_vmin, box_umax, box_vmax;  // the caller's box, mapped
    d2d_surface_fn surface;
    void *surface_data;
    int32_t *grid;  // seed grid: grid_rows x grid_columns vertex numbers, 0 empty
    int32_t grid_rows, grid_columns;  // equal
    double cell_width, cell_height;
    int32_t vertex_count, vertex_capacity;
    int32_t triangle_count, triangle_capacity;
    int32_t rejected_count, rejected_capacity;
    int32_t *rejected;  // pairs: refused vertex, nearest inserted vertex
    int32_t failed_edge_count, failed_edge_capacity;
    int32_t *failed_edges;  // quadruples: missing edge, then its obstacle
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

// *inside_out 1 when the caller's uv point lies in a triangle of the domain
// (one of the triangles found for it has D2D_TRIANGLE_OUTSIDE clear), else
// 0.  0, or -5 (*inside_out then 0).
int d2d_point_in_domain(d2d_triangulation *t, const double uv[2], int *inside_out);

#endif
