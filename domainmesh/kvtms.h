// The triangle domain mesher `kvtms`: meshes one parametric domain (a patch or
// a face, in its (u, v) plane) from its boundary discretization and a metric,
// inside the classic workspace `tvw`.
//
// The mesher's arrays, counters and internal frame form the record
// `kvtms_msh`, which the allocation hangs on the workspace (`tvw::msh`) with
// its release.  Every array is 1-based: entry 0 is empty or a sentinel.  The
// stages report a failure through the workspace's error record (source
// "kvtms_m") and return; the driver `kvtms_mesh` stops at the first one.
//
// Coordinates: the data reading maps the domain's (u, v) box onto integers
// (x = trunc((u - umin) * scale + 10000.5)), so that every orientation test
// of the kernel is exact in double arithmetic; metrics are divided by
// scale^2 to pass into that frame.
#ifndef NORVANE_DOMAINMESH_KVTMS_H
#define NORVANE_DOMAINMESH_KVTMS_H

#include <cstdint>

#include "classicmodel/workspace.h"
#include "domainmesh/kvqms_records.h"

// Source name of the mesher's error reports.
#define KVTMS_SOURCE "kvtms_m"

// Side of the integer frame: the larger side of the (u, v) box spans this many
// units, with a margin of `KVTMS_FRAME_MARGIN` units on each side.
constexpr double KVTMS_FRAME_SPAN = 33534430.0;
constexpr double KVTMS_FRAME_OFFSET = 10000.5;
constexpr double KVTMS_FRAME_GRID_EXTRA = 20000.5;

// Edge flags of boundary edges (kinds 1 and 2, every other kind).
constexpr int32_t KVTMS_FLAG_FREE = 0;
constexpr int32_t KVTMS_FLAG_KIND1 = 1;
constexpr int32_t KVTMS_FLAG_KIND2 = 2;
constexpr int32_t KVTMS_FLAG_OTHER = -1;
constexpr int32_t KVTMS_FLAG_EXAMINED = 3;

// Status of a boundary point found on an existing vertex.
constexpr int32_t KVTMS_ERR_MULTIPLE_POINT = 166;

// Result of the swaps when they do not swap.
constexpr int32_t KVTMS_NO_SWAP = 100;

// Sub-domain seeds a caller may give in memory mode.
constexpr int32_t KVTMS_MEMORY_SEEDS = 8;

// Stage-time slots.
enum {
    KVTMS_TIME_READING = 0,
    KVTMS_TIME_POINTS = 1,
    KVTMS_TIME_EDGES = 2,
    KVTMS_TIME_DOMAIN = 3,
    KVTMS_TIME_FIELD_POINTS = 4,
    KVTMS_TIME_SMOOTHING = 5,
    KVTMS_TIME_OPTIMIZATION = 6,
    KVTMS_TIME_P2 = 7,
    KVTMS_TIME_BOX_MERGE = 8,
    KVTMS_TIME_SLOTS = 10,
};

struct kvtms_vertex {
    double x, y;
    double m11, m12, m22;
    double sqrtdet;
    double h;
    double w;
    int32_t simplex;
    int32_t bg_simplex;
    int32_t cell_next;
    int32_t prev, next;
    int32_t stamp;
    int32_t iter;
    double xyz[3];
};

struct kvtms_triangle {
    double quality;
    double len[3];
    int32_t v[3];
    int32_t adj[3];
    int32_t flag[3];
    int32_t adj_index[3];
    int32_t mid[3];
    int32_t cavity_pos;
    int32_t alive;
    int32_t mark;
    int32_t ref;
};

// Cavity entry, or entry of the chain of triangles a missing edge crosses.
struct kvtms_ball {
    int32_t simplex;
    int32_t side[3];
    int32_t next, prev;
    double quality;  // the rating of a triangle of a collapse, before it exists
};

// Metric sample along an edge.
struct kvtms_metric_sample {
    double t;
    double m11, m12, m22;
    double h;
    int32_t refined;
    int32_t log_size1, log_size2;
    double slope1, slope2;
    double intercept1, intercept2;
    double p11, q11, p12, q12, p22, q22;
    double intercept_h, slope_h;
    int32_t log_h;
};

// Point planned on an edge.
struct kvtms_point_plan {
    double t;
    double m11, m12, m22;
    double h;
};

// Cumulative metric length along an edge.
struct kvtms_graduation {
    double t;
    double length;
};

struct kvtms_edge {
    int32_t a, b, mid, q1, q3, ref;
};

struct kvtms_subdomain {
    int32_t a, b, mid, q1, q3;
};

struct kvtms_bg_vertex {
    double u, v;
    double m11, m12, m22;
    double sqrtdet;
    double h;
    double w;
    int32_t simplex;
};

struct kvtms_bg_triangle {
    int32_t v[3];
    int32_t adj[3];
    int32_t adj_index[3];
    int32_t ref;
    int32_t visited;
    int32_t number;
};

struct kvtms_bg_hash {
    int32_t key, next, simplex, index;
};

// The domain meshers' arrays and run state.  Capacities are the allocated
// entry counts: the stages check them, not the settings.
struct kvtms_msh {
    // work arrays (kvtms_alloc_arrays)
    kvtms_vertex *vx;
    int32_t *alea;
    kvtms_triangle *sx;
    int32_t *sxr;
    int32_t *gsx;
    int32_t *gl;
    int32_t *gln;
    kvtms_ball *cl;
    kvtms_metric_sample *tabm;
    kvtms_point_plan *tabm1;
    kvtms_graduation *tabg;
    int64_t vx_cap, sx_cap, cl_cap, tabm_cap, grid_cap;

    // input arrays (kvtms_alloc_input)
    kvtms_edge *ee;
    kvtms_subdomain *sd;
    double *bound;
    kvtms_bg_vertex *bvx;
    kvtms_bg_triangle *bsx;
    kvtms_bg_hash *tabh;
    int32_t *bgl;
    double *bbounds;
    int64_t ee_cap, sd_cap, bound_cap, bvx_cap, bsx_cap, tabh_cap, bgl_cap;

    int32_t ncells;
    int32_t vcap;  // the largest vertex number a stage may create

    // the domain's (u, v) box and the internal frame
    double umin, vmin, umax, vmax;
    double extent, scale, scale2;
    double grid_nx, grid_ny;
    double cell_dx, cell_dy;

    // counters
    int32_t nv, nbv, nv_input;
    int32_t ne, nsd;
    int32_t nt;
    int32_t nbgv, nbgt, nbref;
    int32_t nodes_per_edge;
    int32_t aniso;
    int32_t ipoint;
    double point_x, point_y;
    kvtms_vertex *point_rec;
    int32_t ilast;
    int32_t nball, nball_seed;
    int32_t nduplicate;
    int64_t recovery_swaps;  // swaps made by the boundary edge recovery (statistics)
    int32_t adapt_it, rigid_on, insert_on;
    int32_t sxr_top;  // top of the free-slot stack (0: empty)
    int32_t iteration;
    int32_t edge_stamp;
    int32_t visit_stamp;  // walks around a vertex, written into `cavity_pos`
    int64_t collapse_count, split_count;  // made by the last field-point optimisation (statistics)
    int32_t segment_limit;
    int32_t nsample, ngrad, nseg;
    double edgelengthmax2, edgesizemax2;
    int32_t xyz_valid;
    double quality_min, quality_mean;
    double length_quality_min, length_quality_mean;
    int32_t quality_measured, quality_negative;  // elements of the last P2 measure, and the negative ones
    int32_t nv_p1;
    int32_t size_kind;
    double time_total;
    double time_stage[KVTMS_TIME_SLOTS];

    // boundary and background metric counts and component counts (memory
    // mode: given by the caller)
    int32_t boundary_metric_count, boundary_metric_components;
    int32_t background_metric_count, background_metric_components;

    // statistics of the edge workers: (sum, maximum, count)
    int64_t bg_walk_stats[3];
    int64_t bg_cross_stats[3];
    int64_t piece_stats[3];
    int64_t seg_stats[3];  // segments per subdivided edge
    int64_t bg_hash_free;  // head of the background hash free list

    const struct kvtms_stage_table *stages;
    const struct kvtms_classic_hooks *classic;  // the classic model's answers (domainmesh/kvtms_sizes.h)

    // index tables
    int32_t rotation[3][3];
    int32_t third[4];
    int32_t cyclic[5];

    // the quadrilateral mesher's arrays and counters (domainmesh/kvqms.h)
    kvqms_share quad;
};

// ---- Arrays --------------------------------------------------------------------

// The workspace's share, created zeroed and hung on the workspace when it has
// none yet; null when memory runs out (the error record then says so).
kvtms_msh *kvtms_msh_get(tvw *w);

// Releases the arrays of an earlier preparation (work and input arrays),
// then allocates the work arrays zeroed and sets `ncells` and `vcap`.  Code 2 on failure (what was
// allocated stays, for kvtms_free_arrays).
void kvtms_alloc_arrays(tvw *w);
// Reallocates the vertex and triangle arrays with the current `memory` and
// `maxc` (contents not kept); `cl` and the edge tables grow to the current
// `maxc` / `maxs` when they are smaller.
void kvtms_realloc_arrays(tvw *w);
void kvtms_free_vertex_arrays(tvw *w);
void kvtms_free_arrays(tvw *w);

// Input arrays for the largest domain about to be meshed: n boundary
// vertices, m boundary edges (2m + 1 entries, enough for a box run), p
// background vertices and q background elements.
struct kvtms_input_counts {
    int32_t vertices, edges, background_vertices, background_elements;
};
void kvtms_alloc_input(tvw *w, const kvtms_input_counts *counts);
void kvtms_free_input(tvw *w);

// Grows `cl` to at least `entries` entries (code 2 on failure); 0 or -1.
int kvtms_reserve_ball(tvw *w, int64_t entries);

// The capacity-retry protocol around a domain mesher run.  `run` meshes the
// domain once (it rebuilds its input first: the vertex array is replaced by
// every reallocation) and leaves the outcome in the error record.  With the
// automatic-memory flag, a code 2 doubles the capacities up to ten times;
// `keep_capacity` says whether ten failed doublings keep the enlarged
// capacity settings (else all four are put back).  `estimate` > 0 is the
// vertex count to start from when it is larger than `memory`.
struct kvtms_retry {
    int (*run)(tvw *w, void *user);  // -5 / -1 from the rebuild end the protocol
    void *user;
    int32_t estimate;
    int32_t keep_capacity;
};
// Returns the error code of the last run (0 success), or -5 / -1 from `run`.
int kvtms_run_with_retries(tvw *w, const kvtms_retry *retry);

// ---- Stages ----------------------------------------------------------------------

// The whole run: memory mode (`communication` != 1) on the caller's arrays,
// file mode on the numbered files.  The outcome is the error code.
void kvtms_mesh(tvw *w);
void kvtms_initialization(tvw *w);
void kvtms_data_reading(tvw *w);
void kvtms_boundary_points_insertion(tvw *w);
void kvtms_boundary_edges_insertion(tvw *w);
void kvtms_domain_identification(tvw *w);
void kvtms_restore_coordinates(tvw *w);
// The box run's last stage: its exterior triangles and box corners appended
// to the all-quadrangle mesh of the patch's 2D mesh record (memory mode) or of
// the ".ms-" file, written to ".ms" (file mode).
void kvtms_merge_box_mesh(tvw *w);

// The background mesh of the data reading.
void kvtms_input_from_process(tvw *w, int32_t face);
void kvtms_background_adjacency(tvw *w);
void kvtms_background_hash_edge(tvw *w, int32_t triangle, int32_t a, int32_t b, int32_t index);
void kvtms_background_add_triangle(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t ref);
int background_quad_diagonal_ok(tvw *w, int32_t a, int32_t b, int32_t c, int32_t d);
void background_split_quad(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t d, int32_t ref);
void background_split_triangle6(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t ab, int32_t bc,
                                int32_t ca, int32_t ref);
void background_split_quad8(tvw *w, int32_t *counter, int32_t a, int32_t b, int32_t c, int32_t d, int32_t ab,
                            int32_t bc, int32_t cd, int32_t da, int32_t ref);
void kvtms_background_h_variation(tvw *w);

// The later stages of the run, filled by the folders that build them; an
// empty entry that the run reaches is code 4 "... is not available in this
// version".
typedef void (*kvtms_stage_function)(tvw *w);
struct kvtms_stage_table {
    kvtms_stage_function empty_mesh_optimization;
    kvtms_stage_function field_points_insertion_advancing_front;
    kvtms_stage_function field_points_insertion_v1;
    kvtms_stage_function field_points_insertion_optimization;
    kvtms_stage_function p1_mesh_optimization;
    kvtms_stage_function p2_mesh_generation;
    kvtms_stage_function p2_mesh_optimization;
    kvtms_stage_function compression;
    kvtms_stage_function renumbering;
    kvtms_stage_function data_writing;
    kvtms_stage_function h_variation;
    kvtms_stage_function front_file;
    kvtms_stage_function interpolation;
    kvtms_stage_function mesh_history;
    kvtms_stage_function write_medial_axis;
    kvtms_stage_function merge_box_mesh;
    kvtms_stage_function boundary_dump;
};
// The stages this library provides (entries of stages built elsewhere are
// empty).  A run uses `kvtms_msh::stages`, this table unless the caller set
// another.
const kvtms_stage_table *kvtms_default_stages(void);

// ---- Kernel ------------------------------------------------------------------------

// side(P; A, B) > 0 when P lies strictly on the left of A -> B.  Exact for
// the integer-valued internal coordinates.
inline double kvtms_side(double px, double py, double ax, double ay, double bx, double by)
{
    return (px - ax) * (py - by) - (px - bx) * (py - ay);
}

// Makes vertex `k` the current point.
void kvtms_set_current_point(tvw *w, int32_t k);
int32_t kvtms_grid_seed(tvw *w);
int32_t kvtms_grid_seed_lookup(tvw *w);
// Walks to the triangle that holds the current point; `count` edges in
// `edges` on which it lies.
void kvtms_walk(tvw *w, int32_t *triangle, int32_t *count, int32_t edges[3]);
void kvtms_locate_point(tvw *w, int32_t *triangle, int32_t *count, int32_t edges[3]);
int kvtms_point_in_domain(tvw *w);
int kvtms_in_circle_metric(tvw *w, int32_t triangle);
void kvtms_insert_boundary_point(tvw *w);
void kvtms_insert_point(tvw *w);
int32_t kvtms_swap_edge(tvw *w, int32_t s, int32_t i);
int32_t kvtms_swap_edge_if_better(tvw *w, int32_t s, int32_t i, double coefficient, int32_t mark,
                                  int32_t length_check);
int kvtms_segments_cross(const kvtms_vertex *a, const kvtms_vertex *b, const kvtms_vertex *c,
                         const kvtms_vertex *d, int *proper, int *same);
int32_t kvtms_find_edge_triangle(tvw *w, int32_t a, int32_t b);
int32_t kvtms_find_edge_triangle_index(tvw *w, int32_t a, int32_t b, int32_t *index);
// A free triangle slot (the free stack, else nt + 1), or 0 with code 2 when
// the triangle array is full.
int32_t kvtms_new_triangle(tvw *w);
void kvtms_free_triangle(tvw *w, int32_t t);

// ---- Metric kernels ------------------------------------------------------------------

// Metrics are (m11, m12, m22) triples.
void kvtms_metric_reduce_pair(const tvw *w, const double a[3], const double b[3], double size_a[2],
                              double size_b[2], double e1[2], double e2[2]);
void kvtms_metric_interpolate(const tvw *w, double t, const double a[3], const double b[3], int linear,
                              double out[3]);
int kvtms_check_point_proximity(tvw *w, int32_t *cell, double *sqrtdet);
// The metric of two background vertices interpolated at t into a sample.
void kvtms_metric_interpolate_vertices(const tvw *w, double t, const kvtms_bg_vertex *a, const kvtms_bg_vertex *b,
                                       kvtms_metric_sample *out);
// A background triangle near (u, v) (internal coordinates), 0 for none.
int32_t kvtms_background_seed(tvw *w, double u, double v);
// Walks from *triangle to the background triangle holding (u, v); 0, or -1
// when the point is not located (outside, or beyond 7 nbgt + 11 steps).
int kvtms_background_walk(tvw *w, double u, double v, int32_t *triangle);
// The parameter on PQ where it crosses AB, or -1.0; *s the parameter on AB,
// *d the side of Q with respect to AB.
double kvtms_segment_crossing(const double p[2], const double q[2], const double a[2], const double b[2], double *s,
                              double *d);
// The metric samples of the edge P1 -> P2 in `tabm` (0..nsample).
void kvtms_edge_metric_samples(tvw *w, kvtms_vertex *p1, kvtms_vertex *p2);

// ---- Point location and metric at a new point -----------------------------------------

// The size rule between two sizes whose ratio is r: geometric when the
// setting `metric_interpol` asks for it and r lies outside (0.83, 1.2),
// linear otherwise (a ratio that is not positive is always linear).
constexpr double KVTMS_GEOMETRIC_RATIO_LOW = 0.83;
constexpr double KVTMS_GEOMETRIC_RATIO_HIGH = 1.2;
inline bool kvtms_size_rule_geometric(const tvw *w, double r)
{
    return w->env.metric_interpol == 1 && r > 0 && !(r > KVTMS_GEOMETRIC_RATIO_LOW && r < KVTMS_GEOMETRIC_RATIO_HIGH);
}
// The sizes ha and hb at t by that rule.
double kvtms_size_interpolate(const tvw *w, double t, double ha, double hb);
// A start triangle in the current mesh for the current point, from the start
// grid `gl` (its cell, then three rings around it, then `ilast`); 0 when the
// point lies outside the grid.
int32_t kvtms_mesh_seed(tvw *w);
// Walks from *triangle to the triangle of the current mesh holding the
// current point and interpolates the vertices' metric (metric_flag 0 or a
// background mode) and size there into `out` (nothing for an outside
// triangle).  *triangle becomes the triangle found, or 0 when the walk left
// the triangulation or exceeded 7 nt steps ("impossible HB" message).
void kvtms_mesh_interpolate(tvw *w, int32_t *triangle, kvtms_point_plan *out);
// The same in the background mesh for the point p (internal coordinates):
// the seed from `bgl` (0 outside the grid or for an empty grid), and the
// metric and size of the background vertices.
int32_t kvtms_background_seed_bounded(tvw *w, const double p[2]);
void kvtms_background_interpolate(tvw *w, const double p[2], int32_t *triangle, kvtms_point_plan *out);
// The surface's metric (internal frame) and size at (x, y) by `geom_flag`,
// `h_interpolated` standing for the interpolated size.
void kvtms_surface_metric_at(tvw *w, double x, double y, double h_interpolated, double metric[3], double *h);
// Locates the current point (`point_x`, `point_y`) and gives its record
// `point_rec` a metric and a size (and `bg_simplex` in an adaptation run);
// 1 when it was located, 0 otherwise (the record's metric then stays).
int kvtms_new_point_metric(tvw *w);

// ---- Field points ---------------------------------------------------------------------

// The stages: by edge subdivision, and by the advancing front.
void kvtms_field_points_insertion_v1(tvw *w);
void kvtms_field_points_insertion_advancing_front(tvw *w);
// The advancing front's length tests over the work list (`gsx`, its count
// in entry 0): a triangle whose three edges are short enough is accepted;
// *count grows by their number.
void kvtms_front_accept_p1(tvw *w, int32_t *count);
void kvtms_front_accept_quad(tvw *w, int32_t *count);
void kvtms_front_accept_capped(tvw *w, int32_t *count);
// The candidates of one front iteration (equilateral for triangle elements,
// square corners otherwise), appended to the vertices without insertion;
// status 1 out of memory, 2 interrupted (unchanged otherwise).
void kvtms_front_create_points(tvw *w, int32_t *status, int32_t *rejected);
void kvtms_front_create_points_quad(tvw *w, int32_t *status, int32_t *rejected);
// Appends to the list gsx[count + 1 ..] the triangles of mark 0 around the
// vertices first..last (those that their insertion made) that do not carry
// `stamp` in `cavity_pos` yet (they receive it; a negative stamp, which the
// kernel never writes); returns the new count, or -1 when the list would
// reach the entry `limit`.
int32_t kvtms_collect_around_vertices(kvtms_msh *m, int32_t first, int32_t last, int32_t stamp, int32_t count,
                                      int64_t limit);
// The number of segments of an edge of metric length L: trunc(L) when
// L < sqrt(trunc(L) (trunc(L) + 1)), else trunc(L) + 1; at least 1.
int32_t kvtms_segments_of_length(double length);
// Subdivides the sampled edge a -> b (sizes ha, hb): graduations in `tabg`,
// the planned points in `tabm1`, their number of segments in `nseg`.
void kvtms_edge_subdivision(tvw *w, kvtms_vertex *a, kvtms_vertex *b, double ha, double hb);
// The candidates on the unexamined edges of one triangle; status 0, 1 out of
// memory (code 2), 2 interrupted (code 8); *rejected counts the refused.
void kvtms_triangle_edge_points(tvw *w, int32_t triangle, int32_t *status, int32_t *rejected);
// One pass of the rigid correction: the midpoints of the interior edges
// joining two boundary vertices; returns the number of points inserted.
int32_t kvtms_rigid_correction(tvw *w);
// At most 40 passes of it, each reported at verb >= 50 with `letter`;
// returns the count of the last pass.
int32_t kvtms_rigid_corrections(tvw *w, const char *letter);
// The stage time of the field points and, at verb >= 50, its report and the
// edge-length statistics (the error record is left as it was).
void kvtms_field_points_report(tvw *w, double start);
// Edge-length statistics of the mesh (edges not carrying `mark`, which they
// receive) and of the background mesh; write = 1 also writes the vertices'
// efficiencies into the ".a.bb" / ".e.bb" solution file.
void kvtms_edge_length_statistics(tvw *w, int32_t mark, int32_t write);
void kvtms_background_edge_length_statistics(tvw *w, int32_t write);

// ---- Edge workers: graduation, point at a length, edge lengths ------------------------

// An edge from (x, y) along (du, dv), with the coefficients of its length
// density f(t) = sqrt(q11 m11 + q12 m12 + q22 m22) (half the edge's length
// in the metric at t).
struct kvtms_edge_frame {
    double x, y, du, dv;
    double q11, q12, q22;
};
void kvtms_edge_frame_of(double x1, double y1, double x2, double y2, kvtms_edge_frame *e);
double kvtms_edge_density(const kvtms_edge_frame *e, double m11, double m12, double m22);
// The descriptor of a piece from metric ma at ta to mb at tb (its two sizes
// along the pair's common basis as laws in t, and the basis products) in d.
void kvtms_piece_descriptor(const tvw *w, const double ma[3], const double mb[3], double ta, double tb,
                            kvtms_metric_sample *d);
// The metric a descriptor gives at t.
void kvtms_descriptor_metric(const kvtms_metric_sample *d, double t, double metric[3]);
// The size law from ha at ta to hb at tb into d's (log_h, slope_h, intercept_h).
void kvtms_size_descriptor(const tvw *w, double ha, double hb, double ta, double tb, kvtms_metric_sample *d);
// Appends the graduations of (t0, t1] (f0, f1 the densities at its ends) to
// `tabg`, halving while a piece is longer than `LSS` and wider than the
// floor; r is the length asked for (0: none).  A full table takes the rest
// unsplit.
void kvtms_graduate_piece(tvw *w, const kvtms_metric_sample *d, const kvtms_edge_frame *e, double t0, double t1,
                          double f0, double f1, double r, double floor);
void kvtms_graduate_piece_fine(tvw *w, const kvtms_metric_sample *d, const kvtms_edge_frame *e, double t0, double t1,
                               double f0, double f1);
// The graduation of P1 -> P2 through the samples just taken on it; returns
// its metric length.
double kvtms_edge_graduation(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2);
// The same, then the point at metric length d from P1 (beyond P2 when the
// edge is shorter than d), not rounded; 1, or 0 when the edge has no
// length or the point is not finite (nothing written then).
int kvtms_edge_point_at_length(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2, double point[2], double d);
// The metric length of an edge from its two end vertices (no samples).
double kvtms_edge_length(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2);
// The same from the end metrics alone (background vertices).
double kvtms_edge_length_from_ends(tvw *w, const kvtms_bg_vertex *p1, const kvtms_bg_vertex *p2);
// The metric samples of P1 -> P2 with the walk bounded by 7 nt + 11 steps
// ("impossible HB" message) and by the sample table.
void kvtms_edge_metric_samples_bounded(tvw *w, kvtms_vertex *p1, kvtms_vertex *p2);

#endif
