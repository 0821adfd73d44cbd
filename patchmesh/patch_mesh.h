// The working record of one patch mesher run and every operation on it.
//
// A `patch_mesh` holds a triangulation of one face's parameter domain in
// scaled uv (the square that encloses the boundary is [0, 10000]^2), the
// boundary edges that must appear in it, the uv scaling, the callbacks and the
// option values of the run.  Vertex and triangle ids start at 1 (slot 0 of
// every array stays empty, 0 means none).  A triangle is deleted by clearing
// its first vertex id; the run compacts the arrays at its end.
//
// Sides: side i of a triangle (i = 0, 1, 2 here) is the edge opposite its
// vertex i, running from vertex next(i) to vertex prev(i).  Triangles are
// counter-clockwise in scaled uv.
//
// Statuses: 0, -1 (refused input, a stage that gives up, a stop asked by the
// interrupt), -5 (memory), or the status of a failing size or surface
// callback, passed through unchanged.
#ifndef NORVANE_PATCHMESH_PATCH_MESH_H
#define NORVANE_PATCHMESH_PATCH_MESH_H

#include <cmath>
#include <cstdint>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "common/int_array.h"
#include "sizing/surface_point.h"

// Size callback of a run: writes one double (isotropic) or nine doubles (an
// anisotropic size record) for the surface point; non-zero is an error.
typedef int (*patch_size_function)(surface_point *point, double *output, void *user_data);

// Moves the point to (u, v) of the face's own uv: its cache bits are cleared
// and its hint set to 0.
void surface_point_move(surface_point *point, double u, double v);

// ---- Records --------------------------------------------------------------

// Vertex flags.
enum : uint32_t {
    PATCH_VERTEX_USED = 1u,
    PATCH_VERTEX_CORNER = 2u,      // corner of the enclosing square
    PATCH_VERTEX_INSERTED = 4u,    // part of the triangulation
    PATCH_VERTEX_REMOVED = 16u,    // collapsed away
};

struct patch_vertex {
    double u, v;      // scaled uv
    double x, y, z;   // point of the surface
    int32_t triangle; // one triangle that has the vertex, 0 when none
    int32_t reference;
    uint32_t flags;
};

// Side marks.
enum : uint8_t {
    PATCH_SIDE_FREE = 0,
    PATCH_SIDE_BOUNDARY = 1,   // constrained edge that bounds the domain
    PATCH_SIDE_INTERNAL = 2,   // constrained edge that does not separate regions
};

// Triangle flags.
enum : uint32_t { PATCH_TRIANGLE_OUTSIDE = 1u };

struct patch_triangle {
    int32_t v[3];     // v[0] == 0: deleted
    uint8_t mark[3];  // mark of the side opposite v[i]
    uint32_t flags;
};

enum : uint32_t { PATCH_SIZE_KNOWN = 1u };

struct patch_vertex_size {
    float s[9];  // isotropic: s[0] is the size
    uint32_t flags;
};

struct vertex_metric {
    float m11, m12, m22;  // scaled uv
    uint32_t flags;
};

struct triangle_circle {
    double cu, cv, r2;  // r2 < 0: not computed
};

// Boundary edge flags.
enum : uint32_t {
    PATCH_EDGE_PRESENT = 1u,
    PATCH_EDGE_INTERNAL = 2u,  // constraint that does not separate regions
};

struct patch_edge {
    int32_t a, b;
    int32_t reference;
    uint32_t flags;
};

// The boundary edge hash, keyed by the unordered vertex pair (bucket
// (a + b) mod buckets); entries and links from 1.
struct patch_edge_hash {
    int32_t count, capacity, buckets;
    patch_edge *entries;
    int32_t *heads;
    int32_t *next;
};

struct patch_element {
    int32_t nodes;  // 3 or 4
    int32_t v[4];   // the fourth 0 for a triangle
    uint32_t flags; // bit 0: outside the domain
};

struct patch_element_list {
    int32_t triangles, quads;
    patch_element *items;  // triangles + quads entries, from 0
};

struct sample_list;

// Option bits of the mesh.
enum : uint32_t {
    PATCH_ADJACENCY_VALID = 1u,
    PATCH_ANISOTROPIC = 2u,
    PATCH_OPTIMISE = 8u,
    PATCH_TIGHT_UV = 16u,
    PATCH_HAS_PERIODICITY = 32u,
};

struct patch_mesh {
    norvane_context *context;
    char element_type[24];
    norvane_cad_surface_function eval;
    void *eval_data;
    double du2, dv2;
    norvane_interrupt_callback interrupt;
    void *interrupt_data;
    norvane_message_callback message;
    void *message_data;

    int32_t vertex_count, boundary_vertex_count, vertex_capacity;
    int32_t vertex_allocated;        // entries the vertex blocks hold, at least the capacity
    patch_vertex *vertices;
    vertex_metric *metrics;          // side array, may be null
    patch_vertex_size *sizes;        // side array, may be null
    int32_t *vertex_modified;        // improvement stamps, may be null
    int32_t vertex_visit_counter;
    int32_t *vertex_visits;

    int32_t triangle_count, triangle_capacity;
    int32_t triangle_allocated;      // entries the triangle blocks hold, at least the capacity
    patch_triangle *triangles;
    int32_t *neighbours;             // 3 per triangle
    triangle_circle *circles;
    int32_t *quad_pairs;             // 3 per triangle
    double *badness;
    int32_t *normal_flags;
    double *normals;                 // 3 per triangle
    int32_t *triangle_modified;
    uint8_t *locks;
    uint16_t *regions;
    int32_t triangle_visit_counter;
    int32_t *triangle_visits;

    int_array *work;

    uint16_t region_counter;

    patch_element_list *elements;

    patch_edge_hash *edges;

    double ou, ov, su, sv, metric_factor, inv_ou, inv_ov, inv_su, inv_sv;

    double box_umin, box_vmin, box_umax, box_vmax;          // boundary box, scaled
    double surf_umin, surf_vmin, surf_umax, surf_vmax;      // surface box, scaled

    surface_point *point;
    patch_size_function size_function;
    void *size_data;

    double max_size, max_size2, chordal_error;

    int32_t *grid_cells;
    int32_t grid_nu, grid_nv;
    double grid_w, grid_h;

    double sample_length, parameter_tolerance, quad_pair_ratio;
    sample_list *samples[2];

    int32_t seed;

    double anisotropic_ratio, quadrilateral_equiangle_skew;

    uint32_t options;

    // Work counted since the interrupt was last asked (patch_mesh_stop_asked),
    // and 1 once it asked for a stop.
    int32_t interrupt_work;
    int32_t stopped;
};

// Work between two questions to the interrupt: a field point inserted counts
// one, a sweep of the improvement counts its triangles over
// PATCH_SWEEP_WORK_DIVISOR.
constexpr int32_t PATCH_INTERRUPT_PERIOD = 2048;
constexpr int32_t PATCH_SWEEP_WORK_DIVISOR = 16;

// Counts `work` and, once PATCH_INTERRUPT_PERIOD is reached, asks the run's
// interrupt (nv_stop_asked); true when it asked for a stop now or before
// (the run then ends with -1).  Never true without an interrupt.
bool patch_mesh_stop_asked(patch_mesh *mesh, int32_t work);

// ---- Structure (growth, stamps, adjacency, ball, search, compaction) ------

// A zeroed mesh with its surface point, or null when memory runs out.
patch_mesh *patch_mesh_new(norvane_context *context);
void patch_mesh_free(patch_mesh *mesh);

inline int tri_next(int i) { return i == 2 ? 0 : i + 1; }
inline int tri_prev(int i) { return i == 0 ? 2 : i - 1; }

// Stores vertex `id` from unscaled uv; grows the vertex arrays when needed.
int patch_mesh_set_vertex(patch_mesh *mesh, int32_t id, const double uv[2], const double xyz[3],
                          int32_t reference);
// Room for that many more vertices / triangles (growth rule
// max(n, c + max(c / 10, 11))), or exact capacities (0 keeps one unchanged).
int patch_mesh_grow(patch_mesh *mesh, int32_t more_vertices, int32_t more_triangles);
int patch_mesh_reserve(patch_mesh *mesh, int32_t vertex_capacity, int32_t triangle_capacity);

// Per-vertex and per-triangle side arrays, created zeroed on first use.
enum patch_vertex_array { PV_METRICS, PV_SIZES, PV_MODIFIED, PV_VISITS };
enum patch_triangle_array {
    PT_NEIGHBOURS, PT_CIRCLES, PT_QUAD_PAIRS, PT_BADNESS, PT_NORMAL_FLAGS, PT_NORMALS,
    PT_MODIFIED, PT_LOCKS, PT_REGIONS, PT_VISITS
};
int patch_mesh_vertex_array(patch_mesh *mesh, patch_vertex_array which);
int patch_mesh_triangle_array(patch_mesh *mesh, patch_triangle_array which);
void patch_mesh_vertex_array_free(patch_mesh *mesh, patch_vertex_array which);
void patch_mesh_triangle_array_free(patch_mesh *mesh, patch_triangle_array which);

// Appends one triangle slot (zeroed vertices, marks, circle reset); 0 or -5.
int patch_mesh_append_triangle(patch_mesh *mesh, int32_t *id);

patch_edge_hash *patch_edge_hash_new(int32_t n);
void patch_edge_hash_free(patch_edge_hash *hash);
// The entry of the edge's unordered pair (the given data are then ignored),
// else the appended entry; 0 when memory runs out.
int32_t patch_edge_hash_insert(patch_edge_hash *hash, const patch_edge *edge);
int32_t patch_edge_hash_find(const patch_edge_hash *hash, int32_t a, int32_t b);

// New visit stamps (the arrays are created on first use): 0 or -5.
int triangle_stamp_next(patch_mesh *mesh, int32_t *stamp);
// The vertex stamp is taken once per smoothing visit: the common case (the
// array exists and the counter is far from wrapping) is inlined, the rest is
// the call.
constexpr int32_t PATCH_STAMP_LIMIT = 2000000000;
int vertex_stamp_next_slow(patch_mesh *mesh, int32_t *stamp);
inline int vertex_stamp_next(patch_mesh *mesh, int32_t *stamp)
{
    if (mesh->vertex_visits && mesh->vertex_visit_counter <= PATCH_STAMP_LIMIT) {
        *stamp = ++mesh->vertex_visit_counter;
        return 0;
    }
    return vertex_stamp_next_slow(mesh, stamp);
}
// A block of n consecutive stamp values from *base on (a walk that numbers
// what it visits).
int triangle_stamp_block(patch_mesh *mesh, int32_t n, int32_t *base);

// Neighbours from scratch unless the adjacency is valid.
int patch_mesh_adjacency(patch_mesh *mesh);


// 1 when moving the vertex to the scaled uv point keeps the orientation of
// every triangle of its ball (0 for a vertex not in the triangulation).
int vertex_move_valid(patch_mesh *mesh, int32_t vertex, const double uv[2], const int_array *ball);

// 1 when b follows a in triangle t, else -1.
int triangle_edge_orientation(const patch_mesh *mesh, int32_t t, int32_t a, int32_t b);

// 1 when the vertex segments [a1, a2] and [b1, b2] cross or touch.
int segments_cross_uv(const patch_mesh *mesh, int32_t a1, int32_t a2, int32_t b1, int32_t b2);

// A triangle with the edge (a, b), 0 when none; the oriented variant gives the
// one where the edge runs a -> b.  -5 comes back through `status`.
int32_t patch_find_edge_triangle(patch_mesh *mesh, int32_t a, int32_t b, int *status);
int32_t patch_find_oriented_edge_triangle(patch_mesh *mesh, int32_t a, int32_t b, int *status);

// Keeps the inserted, not removed vertices and the live triangles.
int patch_mesh_compact(patch_mesh *mesh);
int patch_mesh_elements(patch_mesh *mesh);

// Signed area of a uv triangle.
inline double uv_area(double pu, double pv, double qu, double qv, double ru, double rv)
{
    return ((qu - pu) * (rv - pv) - (ru - pu) * (qv - pv)) * 0.5;
}
inline double patch_vertex_area(const patch_mesh *mesh, int32_t a, int32_t b, int32_t c)
{
    const patch_vertex &p = mesh->vertices[a], &q = mesh->vertices[b], &r = mesh->vertices[c];
    return uv_area(p.u, p.v, q.u, q.v, r.u, r.v);
}

// Position of vertex v in triangle t (0..2), -1 when absent.
inline int triangle_vertex_index(const patch_mesh *mesh, int32_t t, int32_t v)
{
    const int32_t *tv = mesh->triangles[t].v;
    return tv[0] == v ? 0 : tv[1] == v ? 1 : tv[2] == v ? 2 : -1;
}

// The triangles around a vertex, in turning order; stops at a missing
// neighbour (open ball).  0 or -5.  Inline: the smoothing takes a ball per
// visit.
inline int vertex_ball(patch_mesh *mesh, int32_t vertex, int_array *list)
{
    list->count = 0;
    const int32_t start = mesh->vertices[vertex].triangle;
    if (!start) return 0;
    // The list's count is kept in a local while the ball is walked (the
    // stores into the list would otherwise reload it and the mesh's fields).
    const int32_t *neighbours = mesh->neighbours;
    const int32_t limit = mesh->triangle_count;
    int32_t count = 0;
    int32_t t = start, from = 0;
    for (int32_t guard = 0; guard <= limit; ++guard) {
        if (count >= list->capacity) {
            list->count = count;
            if (!int_array_grow(list)) return -5;
        }
        list->data[count++] = t;
        const int k = triangle_vertex_index(mesh, t, vertex);
        if (k < 0) break;
        const int32_t n1 = neighbours[3 * t + tri_next(k)];
        const int32_t n2 = neighbours[3 * t + tri_prev(k)];
        int32_t next = n1 != from ? n1 : n2;
        if (n1 == n2) next = n1;  // two triangles only
        if (!next || next == start) break;
        if (triangle_vertex_index(mesh, next, vertex) < 0) break;
        from = t;
        t = next;
    }
    list->count = count;
    return 0;
}

// The run's random generator: s := (s * 1103515245 + 12345) mod 2^31.
int32_t patch_mesh_random(patch_mesh *mesh);

// ---- Size queries, metric lengths, segment sampling ------------------------

// The size record and the uv metric of a vertex, computed and cached on
// first use; a cached one is a lookup inlined at the call.
int patch_vertex_size_compute(patch_mesh *mesh, int32_t vertex, const float **size);
int patch_vertex_metric_compute(patch_mesh *mesh, int32_t vertex, const vertex_metric **metric);
inline int patch_vertex_size_get(patch_mesh *mesh, int32_t vertex, const float **size)
{
    if (mesh->sizes && (mesh->sizes[vertex].flags & PATCH_SIZE_KNOWN)) {
        *size = mesh->sizes[vertex].s;
        return 0;
    }
    return patch_vertex_size_compute(mesh, vertex, size);
}
inline int patch_vertex_metric_get(patch_mesh *mesh, int32_t vertex, const vertex_metric **metric)
{
    if (mesh->metrics && (mesh->metrics[vertex].flags & PATCH_SIZE_KNOWN)) {
        *metric = &mesh->metrics[vertex];
        return 0;
    }
    return patch_vertex_metric_compute(mesh, vertex, metric);
}
// The size record at a scaled uv point (through `point`) and, when `metric` is
// not null, its uv metric in scaled uv.
int patch_point_size_eval(patch_mesh *mesh, surface_point *point, const double uv[2], vertex_metric *metric,
                          float size[9]);
// The uv metric (face uv) of a size record at the surface point.
int surface_point_uv_metric(patch_mesh *mesh, surface_point *point, const float size[9], vertex_metric *metric);
double metric_length_aniso(const double a[3], const float size_a[9], const double b[3], const float size_b[9]);
// The two lengths that the sampling and the smoothing take most, inlined.
inline double metric_length_uv(const double a[2], const vertex_metric *ma, const double b[2], const vertex_metric *mb)
{
    const double du = b[0] - a[0], dv = b[1] - a[1];
    const double qa = ma->m11 * du * du + 2.0 * ma->m12 * du * dv + ma->m22 * dv * dv;
    const double qb = mb->m11 * du * du + 2.0 * mb->m12 * du * dv + mb->m22 * dv * dv;
    return ((qa > 0.0 ? std::sqrt(qa) : 0.0) + (qb > 0.0 ? std::sqrt(qb) : 0.0)) * 0.5;
}
inline double metric_length_iso(const double a[3], double h_a, const double b[3], double h_b)
{
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz) * (1.0 / h_a + 1.0 / h_b) * 0.5;
}
// Metric length between two vertices (sizes computed when needed).
int patch_vertex_length(patch_mesh *mesh, int32_t a, int32_t b, double *length);

struct sample_list {
    int32_t count, capacity;
    float *uv_length;        // cumulative uv-metric length per sample
    float *length;           // cumulative surface-metric length per sample
    double *uv;              // 2 per sample, scaled uv
    surface_point *point;
    uint32_t flags;          // bit 0 splitting allowed, bit 1 uv-metric lengths
};

// A point handed to the segment sampling.
struct sample_point {
    double uv[2];
    double xyz[3];
    float size[9];
    vertex_metric metric;
    int32_t level;
};

// The metric length of the straight segment a-b from the sizes at its ends
// alone: the first length the segment sampling computes.
inline double sample_point_length(const patch_mesh *mesh, const sample_point *a, const sample_point *b)
{
    return (mesh->options & PATCH_ANISOTROPIC) ? metric_length_aniso(a->xyz, a->size, b->xyz, b->size)
                                               : metric_length_iso(a->xyz, a->size[0], b->xyz, b->size[0]);
}
// A side whose end-size length exceeds its limit by this factor is taken as
// too long without sampling it: the sampled length differs from the end-size
// one only by the size variation along the side.
const double SAMPLE_FAR_FACTOR = 4.0;

sample_list *sample_list_new(surface_point *point);
int sample_list_reserve(sample_list *list, int32_t n);
void sample_list_free(sample_list *list);
int segment_sample(patch_mesh *mesh, const sample_point *a, const sample_point *b, sample_list *list);

// ---- Point location and insertion ------------------------------------------

int point_grid_build(patch_mesh *mesh);
void point_grid_free(patch_mesh *mesh);
void point_grid_place(patch_mesh *mesh, int32_t vertex);
int32_t point_grid_nearest_vertex(const patch_mesh *mesh, const double uv[2]);

// The new sides of a cavity fill, keyed by the vertex they join to the
// inserted point, in the order they were first met: the first side met with
// a key waits in its entry until the second one, its neighbour, comes.
// `slot` holds, per vertex id, `base` plus the number of the vertex's entry;
// a slot is trusted only when it lies above the base and names one of the
// current fill's entries, so each fill moves the base past the entries it
// used.
struct side_entry {
    int32_t count;
    int32_t t, s;  // the first side: side s of triangle t
};

struct side_table {
    int32_t keys, capacity;  // keys: vertex ids covered by `slot` (0 .. keys - 1)
    int32_t base;
    int32_t *slot;
    side_entry *entries;  // from 1
};

struct insertion_request;
typedef int (*insertion_predicate)(insertion_request *request, const double point[2], int32_t triangle,
                                   void *data);

enum { INSERT_OK = 0, INSERT_NOT_LOCATED = 1, INSERT_OTHER_REGION = 2, INSERT_ON_CONSTRAINT = 3 };

struct insertion_request {
    int_array *cavity;
    side_table sides;
    int32_t vertex;
    int32_t start;
    int32_t result;
    uint16_t region;
    insertion_predicate predicate;
    void *predicate_data;
    int_array *stack;  // robust walk
    // Per cavity entry, while the cavity search runs: bit s set when side s
    // may be seen with less than the minimum area (the visibility check
    // skips the others).
    uint8_t *low_sides;
    int32_t low_capacity;
    // Set by a cavity search whose cavity triangles, and they alone, carry
    // this triangle stamp (0 when none): the fill that follows takes it
    // rather than stamping them again.
    int32_t cavity_stamp;
};

int patch_locate_walk(patch_mesh *mesh, const double point[2], int32_t start, int_array *cavity, int32_t *found);
int patch_locate_robust(patch_mesh *mesh, const double point[2], int32_t start, int_array *cavity,
                        int_array *stack);
const triangle_circle *triangle_circle_get(patch_mesh *mesh, int32_t triangle);
// Predicate data: the mesh.
int in_circumcircle(insertion_request *request, const double point[2], int32_t triangle, void *mesh);
int insertion_request_init(insertion_request *request);
void insertion_request_free(insertion_request *request);
int insertion_cavity(patch_mesh *mesh, insertion_request *request, float min_area, int robust, int *ok);
int insertion_fill_cavity(patch_mesh *mesh, insertion_request *request);

// ---- Edge swaps and collapse -------------------------------------------------

typedef double (*badness_function)(const double p[3], const double q[3], const double r[3], double area,
                                   void *data);

struct swap_criteria {
    double threshold;
    double force;
    double quality_factor;
    double uv_quality_factor;
    double chordal_factor;
    double length_factor;
    double min_area;
    badness_function badness;
    void *badness_data;
    int32_t circle_mode;
    int32_t frozen_reference;
};

double triangle_badness_3d(const double p[3], const double q[3], const double r[3], double area, void *data);
double triangle_badness_uv(const double p[3], const double q[3], const double r[3], double area, void *data);

int edge_swap(patch_mesh *mesh, int32_t t, int s, const swap_criteria *criteria, int *done);
int edge_swap_metric_delaunay(patch_mesh *mesh, int32_t t, int s, const swap_criteria *criteria, int *done);
int edge_swap_optimise(patch_mesh *mesh, int32_t t, int s, const swap_criteria *criteria, int *done);
int edge_swap_forced(patch_mesh *mesh, int32_t t, int s, int *done);
int edge_collapse(patch_mesh *mesh, int32_t v, int32_t w, const int_array *ball, int *done);
// The diagonal swap itself, with no test.
void patch_swap_diagonal(patch_mesh *mesh, int32_t t, int s);

// ---- Improvement --------------------------------------------------------------

int patch_mesh_improve(patch_mesh *mesh);
int swap_sweep(patch_mesh *mesh, int mode);
int swap_sweep_area(patch_mesh *mesh);
int edge_swap_pass(patch_mesh *mesh, const swap_criteria *criteria, int32_t *counter, int32_t since,
                   int32_t max_passes, int32_t *swaps);
int vertex_smooth_pass(patch_mesh *mesh, int32_t *counter, int32_t since, int32_t max_passes, int32_t *moves);
int improvement_arrays_alloc(patch_mesh *mesh);
void improvement_arrays_free(patch_mesh *mesh);

// ---- Boundary insertion and recovery -------------------------------------------

enum : uint32_t {
    RECOVER_MARK_INTERNAL = 1u,
    RECOVER_WALK = 2u,
    RECOVER_PROTECT = 4u,
    RECOVER_MARK = 8u,
};

struct recovery_request {
    int32_t *edge;         // a, b
    int32_t *protected_edge;  // c, d (RECOVER_PROTECT)
    const swap_criteria *criteria;
    int32_t found;
    float probability;
    uint32_t mode;
};

// Scaling, enclosing square and point grid, from the boundary box of the
// unscaled input uv stored in box_umin..box_vmax.
int patch_mesh_init_square(patch_mesh *mesh);
int boundary_insert(patch_mesh *mesh);
int boundary_recover(patch_mesh *mesh);
int patch_edge_recover_by_swaps(patch_mesh *mesh, recovery_request *request, const swap_criteria *criteria,
                                int32_t *found);
int patch_edge_recover(patch_mesh *mesh, int32_t edge1[2], int32_t edge2[2], int32_t frozen_reference,
                       int32_t *failed);
int patch_mesh_classify_domain(patch_mesh *mesh);

#endif
