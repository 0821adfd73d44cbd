// The quadrilateral domain mesher `kvqms`: turns the triangle mesh that the
// triangle mesher (domainmesh/kvtms.h) has just built for one parametric
// domain into a quad-dominant mesh of complixes (quadrangles made of two
// triangles, and lone triangles), inside the classic workspace `tvw`.
//
// Prefixes: `kvqms_` for the mesher's functions and records, `Q_` for its
// adjacency and search helpers (`Q_SetSimplexAdjacency`, `Q_SearchVertex`),
// `set_kvqms_` for what a classic caller prepares.  Records are in
// domainmesh/kvqms_records.h; the arrays are the share `kvtms_msh::quad` and
// are named in messages by their paths ("tvw->msh.qvx").
//
// A caller runs `kvtms_mesh` with `element` and `element_mc` both set to the
// quadrilateral name, then `kvqms_alloc_arrays` with the triangle result's
// counts and `kvqms_mesh`; the outcome is the error record (source
// "kvqms_m"; "tavor_m" for the allocation).  The quad-dominant result keeps
// the whole enclosing box: the four box corners are its last four vertices
// and the complixes outside the domain keep their outside `ref`.
// An all-quadrangle name ("q1.1") subdivides that mesh and smooths the
// result, `cbx[1..ncbx]`: quadrangles only, without the box corners or any
// exterior complix, with the halved sizes of the subdivided mesh.  The
// quadratic names ("q2.0", "q2.1") add a mid-node on every edge of the
// result, in `mid[k]` for the edge from v[k] (domainmesh/kvqms_output.h).
// In file mode the run reads and writes numbered files and releases its
// arrays at the end.
//
// The mesher works in real (u, v) and in the metric of its vertices; sizes
// are stored halved during the run and given back at its end for the
// quad-dominant names.
#ifndef NORVANE_DOMAINMESH_KVQMS_H
#define NORVANE_DOMAINMESH_KVQMS_H

#include <cstdint>

#include "classicmodel/workspace.h"
#include "domainmesh/kvqms_records.h"

#define KVQMS_SOURCE "kvqms_m"
#define KVQMS_ALLOC_SOURCE "tavor_m"

// Room added to the vertex and triangle counts by the allocation.
constexpr int32_t KVQMS_ROOM = 100;

// Verbosity of the stage banners and of the detail lines.
constexpr int32_t KVQMS_VERB_BANNER = 30;
constexpr int32_t KVQMS_VERB_DETAIL = 50;

// Quality of an edge that is no pairing candidate, and the heap key of an
// edge out of the game.
constexpr double KVQMS_NO_CANDIDATE = -0.5;
constexpr double KVQMS_OUT_OF_GAME = -10.0;

// The mesher's share, or null before any allocation.
kvqms_share *kvqms_share_of(tvw *w);

// ---- Driver and arrays -----------------------------------------------------------

// The whole run on the workspace; the outcome is the error code.
void kvqms_mesh(tvw *w);
// Makes sure the arrays exist with room for `nv` vertices and `nt`
// triangles (reused when each is large enough); code 2 and
// "malloc failed: %s[%d]\n" with the field path on failure.
void kvqms_alloc_arrays(tvw *w, int32_t nv, int32_t nt);
// Releases the arrays (the share record stays, zeroed counts).
void kvqms_free_arrays(tvw *w);
// The global node number of each boundary vertex of patch `is` of the classic
// model, from its curves (`boundary_node`).
void set_kvqms_boundary_numbers(tvw *w, int32_t is);

// Stages, each taking the workspace only.
void kvqms_initialization(tvw *w);
void kvqms_read_data(tvw *w);
void kvqms_edge_definition(tvw *w);
void kvqms_q1_generation(tvw *w);
void kvqms_q1_optimization(tvw *w);
void kvqms_restore_metric(tvw *w);
void kvqms_mesh_validation(tvw *w);
void kvqms_renumerotation(tvw *w);
// Splits the poor complixes of `cx`; returns the number split.
int32_t kvqms_complix_validity(tvw *w);

// The steps the driver calls that are built elsewhere in this folder.  An
// empty entry that a run reaches is code 4 "... is not available in this
// version", except the geometry optimisation, which then moves nothing.
struct kvqms_stage_table {
    void (*simplex_validity)(tvw *w);
    void (*set_complix)(tvw *w);
    void (*complix_degree)(tvw *w, int32_t recompute);
    void (*complix_degree_at)(tvw *w, int32_t vertex, int32_t *quadrangles, int32_t *triangles);
    void (*complix_quality_setting)(tvw *w);
    void (*complix_quality_stats)(tvw *w);
    void (*topology_optimization)(tvw *w);
    void (*topology_renumbering)(tvw *w);
    void (*geometry_optimization)(tvw *w);
    void (*split_complix)(tvw *w, int32_t c);
};
const kvqms_stage_table *kvqms_default_stages(void);

// Their functions (signatures the table takes).
void kvqms_simplex_validity(tvw *w);
void kvqms_set_complix(tvw *w);
void kvqms_complix_degree(tvw *w, int32_t recompute);
void kvqms_complix_degree_at(tvw *w, int32_t vertex, int32_t *quadrangles, int32_t *triangles);
void kvqms_complix_quality_setting(tvw *w);
void kvqms_complix_quality_stats(tvw *w);
void kvqms_topology_optimization(tvw *w);
void kvqms_topology_renumbering(tvw *w);
void kvqms_split_complix(tvw *w, int32_t c);

// ---- Edge definition and pairing ----------------------------------------------

void Q_SetSimplexAdjacency(tvw *w);
void kvqms_hash_edge(tvw *w, int32_t s, int32_t a, int32_t b, int32_t i);
// Index 0..2 of vertex `vertex` in v[3]; -1 with code 6 when absent.
int32_t Q_SearchConstrainedVertex(tvw *w, const int32_t v[3], int32_t vertex);
// Index of `vertex` among the complix's `nvert` vertices; -1 with code 6.
int32_t Q_SearchVertex(tvw *w, const kvqms_complix *c, int32_t vertex);
void kvqms_constrained_edges(tvw *w);
void kvqms_simplex_degree(tvw *w);
void kvqms_set_edges(tvw *w);
void kvqms_edge_quality(tvw *w);
void kvqms_edge_quality_stats(tvw *w);
void kvqms_edge_priority(tvw *w, int32_t e);
void kvqms_heap_up(tvw *w, int32_t k);
void kvqms_heap_down(tvw *w, int32_t k);
void kvqms_pair_triangles(tvw *w);

// ---- Quality kernels in the metric -----------------------------------------------

// A metric (m11, m12, m22).
struct kvqms_metric {
    double m11, m12, m22;
};

// The divisor of the corner measure: a shortened pi / 2.
constexpr double KVQMS_HALF_PI = 1.570796325;
// Scale of the triangle shape measure (1 for an equilateral triangle).
constexpr double KVQMS_SHAPE_SCALE = 3.464102;

// 1 for a right angle, 0 for a flat or null one.
double kvqms_corner_measure(double theta);
// The unoriented angle at Q of P-Q-R in the metric (radians).
double kvqms_angle_in_metric(const double p[2], const double q[2], const double r[2], const kvqms_metric *m);
// The angle at Q, 0.0 when P-Q-R does not turn counter-clockwise (*inverted
// then 1, else 0, when the pointer is not null).
double kvqms_corner_angle(const double p[2], const double q[2], const double r[2], const kvqms_metric *m);
double kvqms_corner_angle_check(const double p[2], const double q[2], const double r[2], const kvqms_metric *m,
                                int32_t *inverted);
// Writes the quality of `cx` complix c.
void kvqms_complix_quality(tvw *w, int32_t c);
// Shape measure of the triangle a, b, c (vertex numbers).
double kvqms_triangle_quality(tvw *w, int32_t a, int32_t b, int32_t c);
// The unscaled shape measure of the triangle a, b, c (u, v points) in one
// metric; negative when it turns clockwise.
double kvqms_triangle_measure(const double a[2], const double b[2], const double c[2], const kvqms_metric *m);
// Quality of the quadrangle a, b, c, d and its number of inverted corners.
double kvqms_quad_quality(tvw *w, int32_t a, int32_t b, int32_t c, int32_t d, int32_t *inverted);
// Corners of A, B, C, D (u, v points) that do not turn counter-clockwise.
int32_t kvqms_quad_convexity(const double a[2], const double b[2], const double c[2], const double d[2]);
// The metric at t between m1 and m2 (isotropic or not by the share's `aniso`).
kvqms_metric kvqms_interpolate_metric(tvw *w, double t, const kvqms_metric *m1, const kvqms_metric *m2);

// ---- All-quadrangle subdivision and smoothing -----------------------------------------

// Subdivides the quad-dominant mesh `cx` into the all-quadrangle mesh `cbx`
// (four quadrangles per quadrangle, three per triangle, exterior triangles
// split along the boundary's middle nodes); code 6 on a broken neighbour.
void kvqms_complix_bis_setting(tvw *w);
// The all-quadrangle stages: the subdivision with its statistics, and the
// smoothing of the result.
void kvqms_q1_bis_generation(tvw *w);
void kvqms_q1_bis_optimization(tvw *w);
// Ten smoothing passes over the free vertices of `cx` (the stage entry
// `geometry_optimization`), respectively of `cbx`.
void kvqms_geometry_optimization(tvw *w);
void kvqms_complix_bis_optimization(tvw *w);
// Quality of the quadrangle (P, b, c, d) with P a trial position of vertex m
// (measured in m's metric there), and the shape measure of the triangle
// (P, b, c) likewise.
double kvqms_trial_quad_quality(tvw *w, const double p[2], int32_t m, int32_t b, int32_t c, int32_t d);
double kvqms_trial_triangle_quality(tvw *w, const double p[2], int32_t m, int32_t b, int32_t c);

#endif
