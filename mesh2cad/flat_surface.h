// The parametrisation of a flat class: the input triangles of the class laid
// out in a (u, v) plane, each layout vertex keeping the 3D position of its
// input vertex.
//
// The flat class growth creates the record and the class check fills it one
// triangle at a time; the CAD creation hands it to the class's CAD face as
// the face's surface data, and the surface evaluation prepares a uv bucket
// grid and the derivatives on it.  From then on the CAD model deletes or
// clones it through the functions below, independently of the mesh-to-CAD
// context.
//
// Vertices, triangles and grid entries are numbered from 1: each of their
// arrays holds capacity + 1 records, slot 0 unused.
#ifndef NORVANE_MESH2CAD_FLAT_SURFACE_H
#define NORVANE_MESH2CAD_FLAT_SURFACE_H

#include <cstddef>
#include <cstdint>

struct mesh2cad_class;

struct flat_surface_vertex {
    double u, v;
    double x, y, z;
    int32_t input_vertex;  // an input vertex on a seam of the layout has several records
};

struct flat_surface_triangle {
    int32_t v[3];   // vertex record numbers
    int32_t nb[3];  // neighbour triangles, 0 for none
    int32_t mark;   // while the class grows, 1 when the layout shrinks the face too much (class check)
    double Xu[3], Xv[3];  // first derivatives of xyz over uv
    double distortion;    // set by the class check
};

// Values per vertex record of flat_surface::vertex_derivatives (Xu, then Xv).
constexpr size_t kFlatVertexDerivatives = 6;

struct flat_surface {
    int32_t vertex_count, vertex_capacity;
    flat_surface_vertex *vertices;
    int32_t triangle_count, triangle_capacity;
    flat_surface_triangle *triangles;
    int32_t unused;  // kept for the record's layout; nothing reads it
    int32_t grid_columns, grid_rows;  // cells along u and along v
    int32_t grid_cell_count;
    double cell_width, cell_height;
    // The uv box of the layout (u_min, v_min, u_max, v_max); the grid builder
    // rewrites the first two with the smallest u and v of the vertices.
    double grid_u0, grid_v0;
    double u_max, v_max;
    // grid_cell_count + 1 starts: cell (i, j), at c = grid_rows * i + j,
    // lists the triangles entry_triangle[cell_start[c] .. cell_start[c + 1] - 1]
    // (from 0, entry_count of them).
    int32_t *cell_start;
    int32_t *entry_triangle;
    int32_t entry_count;
    // The first derivatives averaged at the vertices (weighted by the
    // triangle areas), which the second derivatives of a triangle are taken
    // from: 6 values per vertex record (Xu, then Xv), vertex_count + 1
    // records; null until the record is prepared.
    double *vertex_derivatives;
    // The CAD faces that hold the record beyond the first (see
    // flat_surface_share); 0 for a record held once.
    int32_t shares;
};

// Growth rule of the layout arrays: when count + n reaches the capacity, the
// capacity becomes max(count + n, capacity + 11 + capacity / 5).
constexpr int32_t kFlatSurfaceGrowthStep = 11;
constexpr int32_t kFlatSurfaceGrowthDivisor = 5;

// Sets the capacities of the class's layout (creating the record when the
// class has none yet); 0 leaves that capacity unchanged.  A capacity below
// the count is refused (-1).  New slots are not zero-filled.  0, -1 for a
// null class or a negative capacity, -5 when memory runs out (nothing
// changed).
int flat_surface_reserve(mesh2cad_class *klass, int32_t vertex_capacity, int32_t triangle_capacity);

// Room for n more vertex records, or for one more triangle record, by the
// growth rule.  0, -1 for a class without a layout or a negative n, -5.
int flat_surface_grow_vertices(mesh2cad_class *klass, int32_t n);
int flat_surface_grow_triangles(mesh2cad_class *klass);

// The capacity a layout array of that count and capacity gets to make room
// for n more records (the capacity itself when there is room).
int32_t flat_surface_grown_capacity(int32_t count, int32_t capacity, int32_t n);

// Half the signed area of the uv triangle (a, b, c), positive when
// counter-clockwise (no tolerance: layout coordinates are in the units of
// the input mesh).
inline double flat_uv_area(const double a[2], const double b[2], const double c[2])
{
    return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
}

// The (u, v) of a layout vertex as a pair.
inline void flat_vertex_uv(const flat_surface_vertex *vertex, double uv_out[2])
{
    uv_out[0] = vertex->u;
    uv_out[1] = vertex->v;
}

// The derivatives over (u, v) of the affine interpolation of the 3-vectors
// F_a, F_b, F_c given at the corners of the uv triangle (a, b, c); either
// output may be null.  A triangle of zero uv area divides by zero.
void triangle_gradient_uv(const double uv_a[2], const double uv_b[2], const double uv_c[2], const double F_a[3],
                          const double F_b[3], const double F_c[3], double dF_du_out[3], double dF_dv_out[3]);

// ---- Evaluation ---------------------------------------------------------------

// The vertex record number of corner k (0..2) of triangle t.
inline int32_t corner_of(const flat_surface *surface, int32_t t, int k) { return surface->triangles[t].v[k]; }

// Makes the record ready for flat_surface_eval: its uv bucket grid
// (uv_grid.h), the first derivatives Xu, Xv of every triangle (the affine
// interpolation of its corners) and the first derivatives averaged at the
// vertices, weighted by the triangle areas, whose interpolation gives a
// triangle its second derivatives when they are asked for.  A triangle of
// zero uv area takes the mean of its corners' averaged derivatives and no
// second derivative.  0, -1 (a record without vertices), -5.
int flat_surface_prepare(flat_surface *surface);

// The grid alone.  0, -1, -5.
int flat_surface_build_grid(flat_surface *surface);

// The triangle holding the uv point, else the nearest one found from the
// point's cell; 0 when the grid lists no triangle.
int32_t flat_surface_locate(const flat_surface *surface, const double uv[2]);

// The surface function of a flat CAD face: the point at uv interpolated in
// the located triangle (beyond the layout's border, the point of that
// triangle's sides nearest in uv, so that the answer stays on the input
// surface; the nearest corner's position for a triangle of zero uv area) and
// the triangle's derivatives; every output may be null.  It only reads the record, so it
// may run on several threads at once.  0, or -1 when the record has no
// triangle.
int flat_surface_eval(const double uv[2], double xyz_out[3], double xyz_u_out[3], double xyz_v_out[3],
                      double xyz_uu_out[3], double xyz_uv_out[3], double xyz_vv_out[3], void *surface);

// Frees the record with its arrays; null is accepted.  The delete function of
// a flat CAD face.
void flat_surface_delete(flat_surface *surface);

// An independent copy: same counts and values, capacities equal to the
// counts; null when memory runs out (nothing left allocated) or for a null
// record.  The clone function of a flat CAD face.
flat_surface *flat_surface_clone(const flat_surface *surface);

// The clone and delete functions of a flat CAD face: a prepared record is
// only read from then on, so the copies of a face (the pre-processor's
// output copies every face) hold the same record.  Share counts one more
// holder and returns the record; release counts one less and frees the
// record with the last holder.  Both may run on several threads at once;
// null is accepted.
flat_surface *flat_surface_share(flat_surface *surface);
void flat_surface_release(flat_surface *surface);

#endif
