// Field points of the patch mesher: the uniform uv grid of vertex ids with its
// close-vertex searches, the advancing front with its point placement, the
// joining of periodic pairs, and the quad-dominant stage that pairs triangles
// into quadrangles and improves them.
//
// Everything works in the scaled uv of the `patch_mesh`; sides are numbered
// 0..2 as in the mesh (side i opposite vertex i).
#ifndef NORVANE_PATCHMESH_PATCH_FIELD_H
#define NORVANE_PATCHMESH_PATCH_FIELD_H

#include <cstdint>

#include "patchmesh/patch_mesh.h"

struct int_array;

// ---- Field vertex grid and close-vertex searches -----------------------------

struct field_vertex_grid {
    patch_mesh *mesh;
    int32_t nu, nv;
    double du, dv, umin, vmin;
    int32_t cells, count, capacity;
    int32_t *heads;  // per cell, entry number (0 empty)
    int32_t *next;   // per entry, from 1
    int32_t *value;  // per entry: vertex id
};

// Ring walk over the cells of a search box, the centre cell first.
struct grid_walk {
    field_vertex_grid *grid;
    int32_t i0, i1, j0, j1;  // box, cell indices
    int32_t ic, jc;          // centre cell
    int32_t ci, cj;          // current cell
    int32_t entry;           // current entry
    int32_t side;            // 1..4
    int32_t active[4];
    int32_t r;
    int32_t position;        // along the current side
    int32_t centre_pending;
    // The current side's cells within the grid: the fixed index and the
    // next and last values of the other one (none left when next > last).
    int32_t fixed, next, last;
};

enum : uint32_t { GRID_CELL_EVALUATED = 1u, GRID_CELL_FAILED = 2u };

struct grid_cell {
    double u, v;
    double x, y, z;
    patch_vertex_size size;
    int32_t stamp;
    uint32_t flags;
};

// Flood search through empty cells whose centres lie near the point.
struct cell_search {
    field_vertex_grid *grid;
    int32_t i0, j0, ci, cj;
    grid_cell *cells;
    int32_t active[4];
    int32_t r;
    double xyz[3];
    double threshold;
    float size[9];
    int32_t stamp;
};

field_vertex_grid *field_vertex_grid_new(const double box_min[2], const double box_max[2], double h,
                                         int32_t capacity, patch_mesh *owner);
void field_vertex_grid_free(field_vertex_grid *grid);
int32_t field_vertex_grid_cell(const field_vertex_grid *grid, double u, double v);
int field_vertex_grid_add(field_vertex_grid *grid, int32_t cell, int32_t vertex);
int field_vertex_grid_insert(field_vertex_grid *grid, const double uv[2], int32_t vertex);
void field_vertex_grid_remove(field_vertex_grid *grid, int32_t vertex);
int field_vertex_grid_reserve(field_vertex_grid *grid, int32_t capacity);

// Starts a ring walk over the box of cells [(i0, j0), (i1, j1)] from the
// centre cell; grid_walk_next gives the vertices met, 0 at the end.
void grid_walk_begin(grid_walk *walk, int32_t i0, int32_t j0, int32_t i1, int32_t j1, int32_t ic, int32_t jc);
int32_t grid_walk_next(grid_walk *walk);

// The same ring walk as plain loops: visit(vertex) for every vertex met, in
// the walk's order, until it returns true (then true comes back).  Ring r has
// its sides i = ic - r (from j = jc on ring 1, else from jc - r), i = ic + r,
// j = jc - r and j = jc + r; a side whose fixed index leaves the box is off
// for the rest of the walk, the walk ends when all four are, and the cells of
// a side outside the grid are skipped.
template <typename Visit>
bool grid_ring_walk(const field_vertex_grid *g, int32_t i0, int32_t j0, int32_t i1, int32_t j1, int32_t ic,
                    int32_t jc, Visit &&visit)
{
    const int32_t *heads = g->heads, *next = g->next, *value = g->value;
    const int32_t nu = g->nu, nv = g->nv;
    auto cell = [&](int32_t i, int32_t j) {
        for (int32_t e = heads[i * nv + j]; e; e = next[e])
            if (visit(value[e])) return true;
        return false;
    };
    if (cell(ic, jc)) return true;
    bool active[4] = {true, true, true, true};
    for (int32_t r = 1;; ++r) {
        for (int k = 0; k < 4; ++k) {
            if (!active[0] && !active[1] && !active[2] && !active[3]) return false;
            if (!active[k]) continue;
            const bool off = (k == 0 && ic - r < i0) || (k == 1 && ic + r > i1) || (k == 2 && jc - r < j0) ||
                             (k == 3 && jc + r > j1);
            if (off) {
                active[k] = false;
                continue;
            }
            if (k < 2) {
                const int32_t i = k == 0 ? ic - r : ic + r;
                if (i < 0 || i >= nu) continue;
                const int32_t first = (r == 1 && k == 0) ? jc : jc - r;
                const int32_t from = first > 0 ? first : 0;
                int32_t to = jc + r < j1 ? jc + r : j1;
                if (to > nv - 1) to = nv - 1;
                for (int32_t j = from; j <= to; ++j)
                    if (cell(i, j)) return true;
            } else {
                const int32_t j = k == 2 ? jc - r : jc + r;
                if (j < 0 || j >= nv) continue;
                const int32_t from = ic - r > 0 ? ic - r : 0;
                int32_t to = ic + r < i1 ? ic + r : i1;
                if (to > nu - 1) to = nu - 1;
                for (int32_t i = from; i <= to; ++i)
                    if (cell(i, j)) return true;
            }
        }
    }
}

cell_search *cell_search_new(field_vertex_grid *grid);
void cell_search_free(cell_search *search);
void cell_search_begin(cell_search *search, const double uv[2], const double xyz[3], const float size[9],
                       double threshold);
int32_t cell_search_run(cell_search *search);

// Metric distance between a point and a vertex of the mesh (isotropic or
// anisotropic by the mesh's option).
double field_point_distance(const patch_mesh *mesh, const double xyz[3], const float size[9], int32_t vertex,
                            const float *vertex_size);

// ---- Front edges and point placement ---------------------------------------------

enum : uint32_t {
    FRONT_POINT_MATCHED = 1u,
    FRONT_POINT_INSERTED = 2u,
    FRONT_POINT_SURFACE = 4u,   // surface-metric lengths missed 1: flood search
    FRONT_POINT_REJECTED = 8u,
};

enum : uint32_t { FRONT_EDGE_CLOSED = 2u, FRONT_EDGE_APEX = 4u };

// Mark of a size record set by the quad-dominant placement where the host's
// physical size overrides the geometric one.
enum : uint32_t { PATCH_SIZE_PHYSICAL = 2u };

struct front_point {
    double u, v;
    double x, y, z;
    vertex_metric metric;
    patch_vertex_size size;
    int32_t vertex;
    uint32_t flags;
};

struct front_edge {
    int32_t a, b;
    int32_t open, accepted;
    int32_t points;
    front_point p[2];
    int32_t mode;
    uint16_t retries;
    uint8_t side;
    uint32_t flags;
};

int front_point_place(patch_mesh *mesh, front_edge *edge, int *ok);
int quad_front_points_place(patch_mesh *mesh, front_edge *edge, int first_front, int *ok);
int front_point_place_surface(patch_mesh *mesh, front_edge *edge, int *ok);
// 1 with *vertex when the apex of the edge's open triangle lies within the
// length limit of both ends (the edge's end points as sample points, their
// sizes set), 0 when it does not or a size query fails, -5 when memory runs
// out.
int front_edge_apex_is_close(patch_mesh *mesh, const front_edge *edge, const sample_point *end_a,
                             const sample_point *end_b, int32_t *vertex);
void metric_apex(const double a[2], const vertex_metric *ma, const double b[2], const vertex_metric *mb,
                 double p[2]);
void metric_apex_iso(const double a[2], const vertex_metric *ma, const double b[2], const vertex_metric *mb,
                     double p[2]);
void sample_list_unit_point(const sample_list *list, double p[2]);
void sample_list_unit_point_3d(const sample_list *list, double p[2]);
int quad_pair_adjust(patch_mesh *mesh, front_edge *edge);

// Sampling helpers shared by the front and the periodic pairs.
int vertex_sample_point(patch_mesh *mesh, int32_t vertex, bool with_metric, sample_point *out);
void front_sample_point(const front_point *p, sample_point *out);
// Samples from a to b with the list, splitting allowed for the call.
int sample_refined(patch_mesh *mesh, const sample_point *a, const sample_point *b, sample_list *list);
// Evaluates a front point at uv: size record, metric, xyz.
int front_point_eval(patch_mesh *mesh, front_point *p, const double uv[2]);
bool inside_boxes(const patch_mesh *mesh, const double uv[2]);

// ---- Field point generation ------------------------------------------------------

enum : uint32_t { FIELD_CONTINUE = 1u };

struct field_generator {
    int32_t start_vertex_count;
    int32_t front_count, front_capacity, kept_count;
    front_edge *front;
    int_array *accepted;
    insertion_request request;
    field_vertex_grid *grid;
    grid_walk walk;
    cell_search *search;
    patch_mesh *mesh;
    uint32_t open_reference, accepted_reference;
    uint32_t flags;
};

// The next region reference: the counter plus one, the array cleared first
// when the counter has passed 65000.
uint16_t region_reference_next(patch_mesh *mesh);

int field_generator_build_grid(field_generator *gen);
// The generator's flood search over the grid's cells, made on first use (few
// runs take it, and its cells span the whole grid): 0 or -5.
int field_generator_search(field_generator *gen, cell_search **search);
int field_point_find_close_vertex(field_generator *gen, const double uv[2], const double xyz[3],
                                  const vertex_metric *metric, const float size[9], int32_t *vertex);
int field_points_generate(patch_mesh *mesh);

// ---- Periodic pairs -----------------------------------------------------------------

struct periodic_point {
    double uv[2];
    double xyz[3];
    patch_vertex_size size;
    int32_t vertex;
    int32_t inserted;
    int32_t present;
};

struct periodic_pair {
    int32_t first, second;
    double length;
    double spacing;
    periodic_point p[2];
    int32_t done;
};

int periodic_pairs_connect(field_generator *gen);

// ---- Quad-dominant stage --------------------------------------------------------------

enum : uint32_t { QUAD_CONVEX = 1u, QUAD_SIDE_LENGTH = 2u };

struct quad_criteria {
    double cosine_limit;
    uint32_t flags;
};

double corner_cosine(const patch_mesh *mesh, int32_t p, int32_t a, int32_t b);
double quad_badness(const patch_mesh *mesh, int32_t q0, int32_t q1, int32_t q2, int32_t q3);
int quad_split_valid(const patch_mesh *mesh, int32_t q0, int32_t q1, int32_t q2, int32_t q3);
int quad_acceptable(patch_mesh *mesh, int32_t q0, int32_t q1, int32_t q2, int32_t q3, const quad_criteria *c);
// The corners of the quad of t and its neighbour across side k; false when
// there is no neighbour.
bool pair_quad_corners(const patch_mesh *mesh, int32_t t, int k, int32_t q[4]);
int pair_quad_acceptable(patch_mesh *mesh, int32_t t, int32_t n, const quad_criteria *c);
int quad_pairs_check(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_pairing_greedy(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_lock_boundary_cells(patch_mesh *mesh);
// Topological operations (the modification counter may be null: nothing is
// stamped).  Each walks the triangles in id order; 0, -5, or the status of a
// failing operator or size callback.
int quad_exchange_opposite(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_exchange_adjacent(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_collapse_valence34(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_collapse_valence45(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_remove_valence34(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_move_single(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
// Compacts the mesh first (ids change).
int quad_split_valence6(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_collapse_diamond(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_merge_single_pair(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
int quad_operations_sequence(patch_mesh *mesh, const int32_t *counter, const quad_criteria *c);
// The improvement driver: 0, or the first failing status (-5, a callback's);
// the mesh stays consistent either way.
int quad_dominant_improve(patch_mesh *mesh);

#endif
