// Self-intersection detection: boxes and grids, element normals, the
// predicates, the element classifications and the point projection.
#include "postproc/mpp_intersect.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/geom.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_normals.h"

namespace {

// The plane tolerance and the coplanar threshold of the box tests, times
// the diagonal of the box holding both shapes.
constexpr double MPP_BOX_EPS_FACTOR = 1e-10;
constexpr double MPP_BOX_COPLANAR_FACTOR = 1e-6;
// The wedge tolerance of the segment test, times its plane tolerance.
constexpr double MPP_WEDGE_FACTOR = 1e-5;
// Two elements sharing a side are coplanar when their normals agree this well.
constexpr double MPP_COPLANAR_NORMAL_DOT = 0.9999999999;
// The tolerance of the in-plane overlap test of two elements sharing a side.
constexpr double MPP_SHARED_SIDE_EPS = 1e-9;  // times the diagonal of the pair's box
// The part of the side near the shared corner that the overlap test leaves out.
constexpr double MPP_SHARED_SIDE_CUT = 0.1;
// A wire edge leaves an element's corner on its front side above this cosine.
constexpr double MPP_FRONT_SIDE_COSINE = 0.001;
// The fold test probes the wire edge up to this share of it from the corner.
constexpr double MPP_FOLD_PROBE = 0.3;
// The quasi-Newton projection: the tangent matrix's initial scale, the
// evaluation budget, and the step taken when a step changes nothing.
constexpr double MPP_PROJECTION_SCALE = 20.0;
constexpr int32_t MPP_PROJECTION_EVALUATIONS = 10;
constexpr double MPP_PROJECTION_NUDGE = 0.001;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Items per chunk and most chunks of the parallel loops over elements and
// edges (boxes, cells, normals).
constexpr int32_t PARALLEL_CHUNK_ITEMS = 512;
constexpr int32_t PARALLEL_MAX_CHUNKS = 64;

const double *xyz_of(const mpp_context *ctx, uint32_t vertex) { return ctx->vertices[vertex - 1].xyz; }

const mpp_element &element_of(const mpp_context *ctx, uint32_t id) { return ctx->elements[id - 1]; }

// The element's first three corners.
struct corners3 {
    const double *p[3];
    uint32_t id[3];
};

corners3 corners_of(const mpp_context *ctx, uint32_t element)
{
    const mpp_element &el = element_of(ctx, element);
    corners3 c;
    for (int k = 0; k < 3; ++k) {
        c.id[k] = el.vertices[k];
        c.p[k] = xyz_of(ctx, el.vertices[k]);
    }
    return c;
}

// The stored normal when it is valid, else null.
const double *valid_normal(const mpp_element &el) { return (el.flags & MPP_NORMAL_VALID) ? el.normal : nullptr; }

int corner_position(const corners3 &c, uint32_t vertex)
{
    for (int k = 0; k < 3; ++k)
        if (c.id[k] == vertex) return k;
    return -1;
}

// The given normal, or the normal of (a, b, c).
const double *normal_or_own(const double a[3], const double b[3], const double c[3], const double n[3],
                            double own[3])
{
    if (n) return n;
    mpp_triangle_normal(a, b, c, own);
    return own;
}

// ---- In-plane frame -----------------------------------------------------------------

// Two unit vectors spanning the plane normal to n; false for a zero normal.
struct plane_frame {
    double e1[3], e2[3];
    bool make(const double n[3])
    {
        const double nx = n[0], ny = n[1], nz = n[2];
        if (nx == 0.0 && ny == 0.0) {
            if (nz == 0.0) return false;
            e1[0] = 1.0, e1[1] = 0.0, e1[2] = 0.0;
            e2[0] = 0.0, e2[1] = 1.0, e2[2] = 0.0;
            return true;
        }
        const double l1 = std::sqrt(nx * nx + ny * ny);
        e1[0] = -ny / l1, e1[1] = nx / l1, e1[2] = 0.0;
        const double v[3] = {nx * nz, ny * nz, -(nx * nx + ny * ny)};
        const double l2 = vec3_norm(v);
        for (int d = 0; d < 3; ++d) e2[d] = v[d] / l2;
        return true;
    }
    // The frame's origin and unit length: the points are mapped relative to
    // the first and divided by their largest distance from it, so that the
    // 2D tests (whose tolerance is compared with lengths and with areas
    // alike) answer the same for a model at any scale.
    double origin[3] = {0.0, 0.0, 0.0};
    double unit = 1.0;
    template <int N>
    void place(const double *const (&points)[N])
    {
        for (int d = 0; d < 3; ++d) origin[d] = points[0][d];
        double far = 0.0;
        for (int k = 1; k < N; ++k) far = std::max(far, vec3_dist(points[k], origin));
        unit = far > 0.0 ? far : 1.0;
    }
    double scaled(double eps) const { return eps / unit; }
    void map(const double x[3], double out[2]) const
    {
        double d[3];
        vec3_sub(x, origin, d);
        out[0] = vec3_dot(d, e1) / unit;
        out[1] = vec3_dot(d, e2) / unit;
    }
};

double cross_2d(const double a[2], const double b[2], const double p[2])
{
    return (b[0] - a[0]) * (p[1] - a[1]) - (b[1] - a[1]) * (p[0] - a[0]);
}

// p strictly inside the uv triangle abc, in either orientation.
bool strictly_inside(const double a[2], const double b[2], const double c[2], const double p[2])
{
    const double s1 = cross_2d(a, b, p), s2 = cross_2d(b, c, p), s3 = cross_2d(c, a, p);
    return (s1 > 0.0 && s2 > 0.0 && s3 > 0.0) || (s1 < 0.0 && s2 < 0.0 && s3 < 0.0);
}

// ---- Boxes of two shapes ---------------------------------------------------------

// Whether the boxes of two point sets overlap within tol, and the diagonal of
// the box holding both.
template <int N, int M>
bool boxes_meet(const double *const (&p)[N], const double *const (&q)[M], double tol, double *diagonal)
{
    double s2 = 0.0;
    for (int d = 0; d < 3; ++d) {
        double plo = infinity, phi = -infinity, qlo = infinity, qhi = -infinity;
        for (const double *x : p) plo = std::min(plo, x[d]), phi = std::max(phi, x[d]);
        for (const double *x : q) qlo = std::min(qlo, x[d]), qhi = std::max(qhi, x[d]);
        if (plo - tol > qhi || qlo - tol > phi) return false;
        const double extent = std::max(phi, qhi) - std::min(plo, qlo);
        s2 += extent * extent;
    }
    *diagonal = std::sqrt(s2);
    return true;
}

// The diagonal of the box of a point set.
template <int N>
double points_diagonal(const double *const (&p)[N])
{
    double s2 = 0.0;
    for (int d = 0; d < 3; ++d) {
        double lo = infinity, hi = -infinity;
        for (const double *x : p) lo = std::min(lo, x[d]), hi = std::max(hi, x[d]);
        s2 += (hi - lo) * (hi - lo);
    }
    return std::sqrt(s2);
}

// ---- Crossing against contact ----------------------------------------------------

// The signed distances of the three points from the plane of (a, b, c)
// through its unit normal, and their sign classes at eps; false when the
// plane has no normal.
bool plane_sides(const double a[3], const double b[3], const double c[3], const double *const (&x)[3], double eps,
                 double d[3], int s[3])
{
    double n[3];
    if (!mpp_triangle_unit_normal(a, b, c, n)) return false;
    for (int k = 0; k < 3; ++k) {
        double ax[3];
        vec3_sub(x[k], a, ax);
        d[k] = vec3_dot(n, ax);
        s[k] = d[k] > eps ? 1 : d[k] < -eps ? -1 : 0;
    }
    return true;
}

// Whether a triangle has corners strictly on both sides of a plane.
bool straddles(const int s[3]) { return (s[0] > 0 || s[1] > 0 || s[2] > 0) && (s[0] < 0 || s[1] < 0 || s[2] < 0); }

// The interval of a straddling triangle along the line of direction `dir`
// where it meets the other plane: the points of its sides whose ends lie
// on either side, and its corners on the plane.
void plane_interval(const double *const (&x)[3], const double d[3], const int s[3], const double dir[3], double *lo,
                    double *hi)
{
    *lo = infinity;
    *hi = -infinity;
    auto take = [&](const double p[3]) {
        const double t = vec3_dot(p, dir);
        *lo = std::min(*lo, t);
        *hi = std::max(*hi, t);
    };
    for (int k = 0; k < 3; ++k) {
        const int m = (k + 1) % 3;
        if (s[k] == 0) take(x[k]);
        if (s[k] * s[m] < 0) {
            const double w = d[k] / (d[k] - d[m]);
            double p[3];
            for (int a = 0; a < 3; ++a) p[a] = x[k][a] + w * (x[m][a] - x[k][a]);
            take(p);
        }
    }
}

}  // namespace

int mpp_triangles_cross(const double a[3], const double b[3], const double c[3], const double d[3], const double e[3],
                        const double f[3])
{
    const double *const first[3] = {a, b, c}, *const second[3] = {d, e, f};
    const double *const all[6] = {a, b, c, d, e, f};
    const double eps = MPP_CROSSING_EPS_FACTOR * points_diagonal(all);
    double d1[3], d2[3];
    int s1[3], s2[3];
    if (!plane_sides(d, e, f, first, eps, d1, s1) || !straddles(s1)) return 0;
    if (!plane_sides(a, b, c, second, eps, d2, s2) || !straddles(s2)) return 0;
    // A triangle within the coplanar threshold of the other's plane lies on
    // it (the faces of two parts lying on each other, a misfit of the
    // model's precision apart): a contact, as the tolerant tests take it.
    const double flat = MPP_BOX_COPLANAR_FACTOR * points_diagonal(all);
    auto within = [flat](const double x[3]) {
        return std::fabs(x[0]) <= flat && std::fabs(x[1]) <= flat && std::fabs(x[2]) <= flat;
    };
    if (within(d1) || within(d2)) return 0;
    double n1[3], n2[3], dir[3];
    mpp_triangle_unit_normal(a, b, c, n1);
    mpp_triangle_unit_normal(d, e, f, n2);
    vec3_cross(n1, n2, dir);
    const double len = vec3_norm(dir);
    if (!(len > 0.0)) return 0;
    for (double &x : dir) x /= len;
    double lo1, hi1, lo2, hi2;
    plane_interval(first, d1, s1, dir, &lo1, &hi1);
    plane_interval(second, d2, s2, dir, &lo2, &hi2);
    return std::min(hi1, hi2) - std::max(lo1, lo2) > eps ? 1 : 0;
}

int mpp_segment_pierces_triangle(const double a[3], const double b[3], const double c[3], const double p[3],
                                 const double q[3])
{
    const double *const all[5] = {a, b, c, p, q};
    const double eps = MPP_CROSSING_EPS_FACTOR * points_diagonal(all);
    double n[3];
    if (!mpp_triangle_unit_normal(a, b, c, n)) return 0;
    double ap[3], aq[3];
    vec3_sub(p, a, ap);
    vec3_sub(q, a, aq);
    const double dp = vec3_dot(n, ap), dq = vec3_dot(n, aq);
    if (!((dp > eps && dq < -eps) || (dp < -eps && dq > eps))) return 0;
    const double w = dp / (dp - dq);
    double x[3];
    for (int k = 0; k < 3; ++k) x[k] = p[k] + w * (q[k] - p[k]);
    // Strictly inside: beyond eps from each side, in the triangle's plane.
    const double *const corner[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        const double *u = corner[k], *v = corner[(k + 1) % 3];
        double side[3], to[3], m[3];
        vec3_sub(v, u, side);
        vec3_sub(x, u, to);
        vec3_cross(side, to, m);
        const double l = vec3_norm(side);
        if (!(l > 0.0) || vec3_dot(m, n) / l <= eps) return 0;
    }
    return 1;
}

namespace {

// ---- Triangle-triangle interval test ----------------------------------------------

// The distance of x from the plane of (a, b, c) through its unit normal.
double oriented_distance(const double a[3], const double b[3], const double c[3], const double x[3])
{
    double n[3];
    mpp_triangle_normal(a, b, c, n);
    double ax[3];
    vec3_sub(x, a, ax);
    return vec3_dot(n, ax);
}

// The two final orientation predicates, for triangles whose first corners p1
// and p2 are each alone on their side of the other's plane.
int check_min_max(const double *p1, const double *q1, const double *r1, const double *p2, const double *q2,
                  const double *r2, double eps)
{
    if (oriented_distance(q1, p2, p1, q2) > eps) return 0;
    if (oriented_distance(p1, p2, r1, r2) > eps) return 0;
    return 1;
}

int sign_class(double d, double eps) { return d < -eps ? -1 : (d > eps ? 1 : 0); }

// The sign classes at eps of the corners x, y, z against the plane of
// (a, b, c) with normal n; true when all three lie closer than the coplanar
// threshold to it.
bool classify_corners(const double *a, const double *b, const double *c, const double *n, const double *x,
                      const double *y, const double *z, double eps, double coplanar_threshold, int sign[3])
{
    const double *corner[3] = {x, y, z};
    bool coplanar = true;
    for (int k = 0; k < 3; ++k) {
        const double d = plane_distance(a, b, c, n, corner[k]);
        coplanar = coplanar && std::fabs(d) < coplanar_threshold;
        sign[k] = sign_class(d, eps);
    }
    return coplanar;
}

// The second triangle's corners reordered by their sign classes against the
// first triangle's plane (p1 alone on its side of the second's plane).
int tri_tri_3d(const double *p1, const double *q1, const double *r1, const double *p2, const double *q2,
               const double *r2, int sp2, int sq2, int sr2, const double *n1, double eps)
{
    if (sp2 > 0) {
        if (sq2 > 0) return check_min_max(p1, r1, q1, r2, p2, q2, eps);
        if (sr2 > 0) return check_min_max(p1, r1, q1, q2, r2, p2, eps);
        return check_min_max(p1, q1, r1, p2, q2, r2, eps);
    }
    if (sp2 < 0) {
        if (sq2 < 0) return check_min_max(p1, q1, r1, r2, p2, q2, eps);
        if (sr2 < 0) return check_min_max(p1, q1, r1, q2, r2, p2, eps);
        return check_min_max(p1, r1, q1, p2, q2, r2, eps);
    }
    if (sq2 < 0) {
        if (sr2 >= 0) return check_min_max(p1, r1, q1, q2, r2, p2, eps);
        return check_min_max(p1, q1, r1, p2, q2, r2, eps);
    }
    if (sq2 > 0) {
        if (sr2 > 0) return check_min_max(p1, r1, q1, p2, q2, r2, eps);
        return check_min_max(p1, q1, r1, q2, r2, p2, eps);
    }
    if (sr2 > 0) return check_min_max(p1, q1, r1, r2, p2, q2, eps);
    if (sr2 < 0) return check_min_max(p1, r1, q1, r2, p2, q2, eps);
    return coplanar_triangles_test(p1, q1, r1, n1, p2, q2, r2, eps);
}

}  // namespace

// ---- Boxes and grids ------------------------------------------------------------

namespace {

// The box of the points of `count` vertices, widened point after point in
// local bounds: the compiler keeps them in registers instead of storing
// them after every point (they might share memory with a point).
__attribute__((always_inline)) inline void points_box(const mpp_context *ctx, const uint32_t *vertices, int count,
                                                      double min[3], double max[3])
{
    double lo[3] = {infinity, infinity, infinity}, hi[3] = {-infinity, -infinity, -infinity};
    for (int k = 0; k < count; ++k) {
        const double *p = xyz_of(ctx, vertices[k]);
        for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], p[d]), hi[d] = std::max(hi[d], p[d]);
    }
    std::copy(lo, lo + 3, min);
    std::copy(hi, hi + 3, max);
}

// The box of the element's corners.
__attribute__((always_inline)) inline void element_box(const mpp_context *ctx, const mpp_element &el, double min[3],
                                                       double max[3])
{
    points_box(ctx, el.vertices, el.vertex_count, min, max);
}

}  // namespace

void mpp_element_box(const mpp_context *ctx, uint32_t element, double min[3], double max[3])
{
    element_box(ctx, element_of(ctx, element), min, max);
}

void mpp_edge_box(const mpp_context *ctx, uint32_t edge, double min[3], double max[3])
{
    points_box(ctx, ctx->edges[edge - 1].vertices, 2, min, max);
}

void mpp_location_uv_box(const mpp_context *ctx, uint32_t element_location, double min[2], double max[2])
{
    min[0] = min[1] = infinity;
    max[0] = max[1] = -infinity;
    for (uint32_t corner : ctx->element_locations[element_location].corner_locations) {
        const double *uv = ctx->vertex_locations[corner].params;
        for (int d = 0; d < 2; ++d) min[d] = std::min(min[d], uv[d]), max[d] = std::max(max[d], uv[d]);
    }
}

namespace {

bool grid_wire_edge(const mpp_context *ctx, int32_t i)
{
    const mpp_edge &e = ctx->edges[i];
    return mpp_edge_live(e) && e.location_count == 1 && ctx->edge_locations[e.locations[0]].kind == MPP_EDGE_ON_WIRE;
}

// How many elements ahead of its box the corners of an element are asked
// for.
constexpr int32_t CELL_RANGE_PREFETCH_DISTANCE = 8;

// The cells of the box of element or edge i in `grid`, as grid3d_insert_box
// finds them (6: the cells of the box's low and high corners); false, with
// nothing written, for an entity left out of the grid.
__attribute__((always_inline)) inline bool box_cells(const mpp_context *ctx, const grid3d *grid, bool edges,
                                                     int32_t i, int32_t c[6])
{
    if (edges ? !grid_wire_edge(ctx, i) : !mpp_element_live(ctx->elements[i])) return false;
    double min[3], max[3];
    if (edges)
        mpp_edge_box(ctx, static_cast<uint32_t>(i + 1), min, max);
    else
        element_box(ctx, ctx->elements[i], min, max);
    grid3d_cell_of_point(grid, min, c);
    grid3d_cell_of_point(grid, max, c + 3);
    return true;
}

// Asks for the corners of the element `CELL_RANGE_PREFETCH_DISTANCE` after
// i, whose reads in its box or its normal would otherwise miss one after
// the other.
__attribute__((always_inline)) inline void prefetch_box_corners(const mpp_context *ctx, bool edges, int32_t i,
                                                                int32_t end)
{
    if (edges || i + CELL_RANGE_PREFETCH_DISTANCE >= end) return;
    const mpp_element &ahead = ctx->elements[i + CELL_RANGE_PREFETCH_DISTANCE];
    if (mpp_element_live(ahead))
        for (int k = 0; k < ahead.vertex_count; ++k) __builtin_prefetch(ctx->vertices[ahead.vertices[k] - 1].xyz);
}

// The cells of the boxes of the elements [0, n) (edges with `edges`) in
// `grid`; an entity left out gets first cell -1.
struct cell_ranges {
    const mpp_context *ctx;
    const grid3d *grid;
    bool edges;
    int32_t *cells;  // 6 per entity
};

int find_cell_ranges(void *argument, int32_t, int32_t begin, int32_t end)
{
    const cell_ranges &job = *static_cast<const cell_ranges *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        prefetch_box_corners(job.ctx, job.edges, i, end);
        int32_t *c = job.cells + 6 * static_cast<size_t>(i);
        if (!box_cells(job.ctx, job.grid, job.edges, i, c)) c[0] = -1;
    }
    return 0;
}

// The status of a chunk that found a box whose cells differ from the
// recorded ones.
constexpr int CELLS_DIFFER = 1;

// Whether the boxes [begin, end) still have the recorded cells.
int compare_cell_ranges(void *argument, int32_t, int32_t begin, int32_t end)
{
    const cell_ranges &job = *static_cast<const cell_ranges *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        prefetch_box_corners(job.ctx, job.edges, i, end);
        const int32_t *recorded = job.cells + 6 * static_cast<size_t>(i);
        int32_t c[6];
        if (!box_cells(job.ctx, job.grid, job.edges, i, c)) {
            if (recorded[0] >= 0) return CELLS_DIFFER;
            continue;
        }
        if (!std::equal(c, c + 6, recorded)) return CELLS_DIFFER;
    }
    return 0;
}

int32_t cell_chunks(int32_t n) { return nv_chunk_count(n, PARALLEL_CHUNK_ITEMS, PARALLEL_MAX_CHUNKS); }

// Enters the n elements or wire edges in id order; the cells are found on
// the context's threads, then the entries are made on them as
// grid3d_insert_box would make them one entity after the other.
int fill_grid_with(mpp_context *ctx, int32_t n, bool edges, int32_t *cells)
{
    cell_ranges job{ctx, ctx->intersection_grid, edges, cells};
    nv_parallel_ranges(ctx->thread_count, n, cell_chunks(n), find_cell_ranges, &job);  // never fails
    return grid3d_insert_cell_boxes(ctx->intersection_grid, n, cells, edges ? -1 : 1, edges ? -1 : 1,
                                    ctx->thread_count);
}

// The conditions of mpp_ensure_intersection_grid for a grid.
bool wants_grid(const mpp_context *ctx)
{
    const uint32_t wanted = MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
    return (ctx->option_flags & wanted) == wanted && !(ctx->mode_flags & MPP_HAS_QUADS) && ctx->element_count > 0;
}

// The grid kept in `grid_fill`, made `intersection_grid` when it is the
// grid that a new fill would make; the record is dropped either way.
bool take_kept_grid(mpp_context *ctx)
{
    mpp_grid_fill *fill = ctx->grid_fill;
    if (!fill || !fill->grid) {
        mpp_drop_grid_fill(ctx);
        return false;
    }
    // A new grid would be sized for the element count over the box: the
    // kept one was, if it has the cells of the first size asked.
    bool same = fill->elements == ctx->element_count && fill->edges == ctx->edge_count &&
                std::equal(fill->bbox_min, fill->bbox_min + 3, ctx->bbox_min) &&
                std::equal(fill->bbox_max, fill->bbox_max + 3, ctx->bbox_max);
    if (same) {
        int32_t dims[3];
        same = grid3d_dimensions(ctx->bbox_min, ctx->bbox_max, MPP_GRID_ITEMS_PER_ELEMENT * ctx->element_count,
                                 dims) &&
               dims[0] == fill->grid->nx && dims[1] == fill->grid->ny && dims[2] == fill->grid->nz;
    }
    for (int pass = 0; same && pass < 2; ++pass) {
        const bool edges = pass == 1;
        const int32_t n = edges ? fill->edges : fill->elements;
        int32_t *cells = fill->cells + (edges ? 6 * static_cast<size_t>(fill->elements) : 0);
        cell_ranges job{ctx, fill->grid, edges, cells};
        same = nv_parallel_ranges(ctx->thread_count, n, cell_chunks(n), compare_cell_ranges, &job) == 0;
    }
    if (same) {
        ctx->intersection_grid = fill->grid;
        fill->grid = nullptr;
    }
    mpp_drop_grid_fill(ctx);
    return same;
}

}  // namespace

void mpp_drop_grid_fill(mpp_context *ctx)
{
    mpp_grid_fill *fill = ctx->grid_fill;
    if (!fill) return;
    grid3d_free(fill->grid);
    norvane_free(fill->cells);
    norvane_free(fill);
    ctx->grid_fill = nullptr;
}

void mpp_keep_intersection_grid(mpp_context *ctx)
{
    grid3d *g = ctx->intersection_grid;
    ctx->intersection_grid = nullptr;
    mpp_grid_fill *fill = ctx->grid_fill;
    // Entries only come in after the fill, and the repair pass takes some
    // out only once some came in: with the fill's entry count, the grid is
    // as filled.
    if (g && fill && !fill->grid && fill->filled == g && g->count == fill->entries && wants_grid(ctx)) {
        fill->grid = g;
        return;
    }
    grid3d_free(g);
    mpp_drop_grid_fill(ctx);
}

int mpp_fill_intersection_grid(mpp_context *ctx)
{
    mpp_drop_grid_fill(ctx);
    const int32_t elements = ctx->element_count, edges = ctx->edge_count;
    // The cells of the elements and of the edges side by side, kept with the
    // record; without room for both, one block for either in turn.
    const size_t both = 6 * (static_cast<size_t>(std::max(elements, 0)) + static_cast<size_t>(std::max(edges, 0)));
    int32_t *cells = both > 0 ? static_cast<int32_t *>(norvane_malloc(both * sizeof(int32_t))) : nullptr;
    bool side_by_side = cells != nullptr;
    if (!cells) {
        const int32_t n = std::max(elements, edges);
        cells = n > 0 ? static_cast<int32_t *>(norvane_malloc(6 * static_cast<size_t>(n) * sizeof(int32_t)))
                      : nullptr;
    }
    if (!cells) {
        // Without room for the cells: each box found as it is entered.
        double min[3], max[3];
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            if (!mpp_element_live(ctx->elements[i])) continue;
            mpp_element_box(ctx, static_cast<uint32_t>(i + 1), min, max);
            if (grid3d_insert_box(ctx->intersection_grid, min, max, i + 1)) return -5;
        }
        for (int32_t i = 0; i < ctx->edge_count; ++i) {
            if (!grid_wire_edge(ctx, i)) continue;
            mpp_edge_box(ctx, static_cast<uint32_t>(i + 1), min, max);
            if (grid3d_insert_box(ctx->intersection_grid, min, max, -(i + 1))) return -5;
        }
        return 0;
    }
    int status = fill_grid_with(ctx, elements, false, cells);
    if (!status)
        status = fill_grid_with(ctx, edges, true, side_by_side ? cells + 6 * static_cast<size_t>(elements) : cells);
    // The record, for a grid that a later pass may want (the cells are
    // released otherwise).
    mpp_grid_fill *fill = nullptr;
    if (!status && side_by_side && wants_grid(ctx))
        fill = static_cast<mpp_grid_fill *>(norvane_calloc(1, sizeof(mpp_grid_fill)));
    if (!fill) {
        norvane_free(cells);
        return status;
    }
    fill->filled = ctx->intersection_grid;
    fill->elements = elements;
    fill->edges = edges;
    fill->entries = ctx->intersection_grid->count;
    std::copy(ctx->bbox_min, ctx->bbox_min + 3, fill->bbox_min);
    std::copy(ctx->bbox_max, ctx->bbox_max + 3, fill->bbox_max);
    fill->cells = cells;
    ctx->grid_fill = fill;
    return 0;
}

int mpp_new_intersection_grid(mpp_context *ctx)
{
    grid3d_free(ctx->intersection_grid);
    mpp_drop_grid_fill(ctx);
    const int32_t n = ctx->element_count;
    ctx->intersection_grid =
        grid3d_new_threaded(ctx->bbox_min, ctx->bbox_max, MPP_GRID_ITEMS_PER_ELEMENT * n, n, ctx->thread_count);
    if (!ctx->intersection_grid)
        ctx->intersection_grid = grid3d_new_threaded(ctx->bbox_min, ctx->bbox_max, n, n, ctx->thread_count);
    return ctx->intersection_grid ? 0 : NORVANE_STATUS_NOMEM;
}

int mpp_ensure_intersection_grid(mpp_context *ctx)
{
    if (!wants_grid(ctx) || ctx->intersection_grid) return 0;
    if (!take_kept_grid(ctx)) {
        if (const int status = mpp_new_intersection_grid(ctx)) return status;
        if (const int status = mpp_fill_intersection_grid(ctx)) return status;
        mpp_drop_grid_fill(ctx);  // no pass keeps this grid: its record is not needed
    }
    mpp_compute_element_normals(ctx);
    return 0;
}

int mpp_refresh_element(mpp_context *ctx, grid2d *face_grid, uint32_t element)
{
    mpp_element *el = mpp_element_of(ctx, element);
    el->flags |= MPP_INTERSECTION_SUSPECT;
    mpp_element_normal(ctx, element);
    if (ctx->intersection_grid) {
        double min[3], max[3];
        mpp_element_box(ctx, element, min, max);
        if (grid3d_insert_box(ctx->intersection_grid, min, max, static_cast<int>(element))) return -5;
    }
    if (face_grid && el->location_count > 0) {
        double min[2], max[2];
        mpp_location_uv_box(ctx, el->locations[0], min, max);
        if (grid2d_insert_box(face_grid, min, max, static_cast<int>(element))) return -5;
    }
    return 0;
}

int mpp_refresh_vertex_ball(mpp_context *ctx, uint32_t vertex, int mark)
{
    int status = 0;
    mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(vertex), [&](int32_t id) {
        mpp_element *el = mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(*el)) return false;
        grid2d *face_grid = nullptr;
        if (el->location_count > 0) {
            const mpp_element_location &loc = ctx->element_locations[el->locations[0]];
            if (loc.kind != MPP_ELEMENT_ON_POLYGONAL_FACE && loc.face_info) face_grid = loc.face_info->search_grid;
        }
        if (mark == 1) el->flags |= MPP_OVERLAP_SPLIT;
        status = mpp_refresh_element(ctx, face_grid, static_cast<uint32_t>(id));
        return status != 0;
    });
    return status;
}

void mpp_element_normal(mpp_context *ctx, uint32_t element)
{
    mpp_element *el = mpp_element_of(ctx, element);
    const corners3 c = corners_of(ctx, element);
    if (mpp_triangle_unit_normal(c.p[0], c.p[1], c.p[2], el->normal))
        el->flags |= MPP_NORMAL_VALID;
    else
        el->flags &= ~MPP_NORMAL_VALID;
}

namespace {

// Each chunk writes the normals and flags of its own elements only.
int element_normals(void *argument, int32_t, int32_t begin, int32_t end)
{
    mpp_context *ctx = static_cast<mpp_context *>(argument);
    for (int32_t i = begin; i < end; ++i) {
        prefetch_box_corners(ctx, false, i, end);
        const mpp_element &el = ctx->elements[i];
        if (mpp_element_live(el) && el.vertex_count == 3) mpp_element_normal(ctx, static_cast<uint32_t>(i + 1));
    }
    return 0;
}

}  // namespace

void mpp_compute_element_normals(mpp_context *ctx)
{
    const int32_t n = ctx->element_count;
    nv_parallel_ranges(ctx->thread_count, n, nv_chunk_count(n, PARALLEL_CHUNK_ITEMS, PARALLEL_MAX_CHUNKS),
                       element_normals, ctx);  // never fails
}

// ---- Predicates ---------------------------------------------------------------------

double plane_distance(const double a[3], const double b[3], const double c[3], const double n[3], const double p[3])
{
    double own[3];
    const double *m = normal_or_own(a, b, c, n, own);
    double ap[3];
    vec3_sub(p, a, ap);
    return vec3_dot(m, ap);
}

int coplanar_segment_triangle_test(const double a[3], const double b[3], const double c[3], const double n[3],
                                   const double p[3], const double q[3], double eps)
{
    double own[3];
    plane_frame frame;
    if (!frame.make(normal_or_own(a, b, c, n, own))) return 0;
    const double *const points[5] = {a, b, c, p, q};
    frame.place(points);
    eps = frame.scaled(eps);
    double A[2], B[2], C[2], P[2], Q[2];
    frame.map(a, A), frame.map(b, B), frame.map(c, C), frame.map(p, P), frame.map(q, Q);
    if (strictly_inside(A, B, C, P) || strictly_inside(A, B, C, Q)) return 2;
    if (segments_intersect_2d(P, Q, A, B, eps) || segments_intersect_2d(P, Q, B, C, eps) ||
        segments_intersect_2d(P, Q, C, A, eps))
        return 2;
    return 0;
}

int segment_triangle_test(const double a[3], const double b[3], const double c[3], const double n[3],
                          const double p[3], const double q[3], double eps, double coplanar_threshold, int strict)
{
    const double d1 = plane_distance(a, b, c, n, p), d2 = plane_distance(a, b, c, n, q);
    if (std::fabs(d1) < coplanar_threshold && std::fabs(d2) < coplanar_threshold)
        return coplanar_segment_triangle_test(a, b, c, n, p, q, eps);
    const double t = MPP_WEDGE_FACTOR * eps;
    const bool touches = strict == 1 && (std::fabs(d1) <= t || std::fabs(d2) <= t);
    if (!touches && d1 * d2 > 0.0) return 0;
    // The line pq must pass inside each corner's wedge.
    const double *corner[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
        const double *o = corner[k], *u = corner[(k + 1) % 3], *w = corner[(k + 2) % 3];
        double m[3], ou[3], ow[3];
        mpp_triangle_normal(o, p, q, m);
        vec3_sub(u, o, ou);
        vec3_sub(w, o, ow);
        const double s1 = vec3_dot(ou, m), s2 = vec3_dot(ow, m);
        const bool outside = std::fabs(s1) > t && std::fabs(s2) > t && s1 * s2 > 0.0;
        if (outside) return 0;
    }
    return 1;
}

int segment_triangle_box_test(const double a[3], const double b[3], const double c[3], const double p[3],
                              const double q[3], const double n[3], double tol, int strict)
{
    const double *const triangle[3] = {a, b, c};
    const double *const segment[2] = {p, q};
    double L = 0.0;
    if (!boxes_meet(triangle, segment, tol, &L)) return 0;
    return segment_triangle_test(a, b, c, n, p, q, MPP_BOX_EPS_FACTOR * L, MPP_BOX_COPLANAR_FACTOR * L, strict);
}

int coplanar_triangles_test(const double a[3], const double b[3], const double c[3], const double n1[3],
                            const double d[3], const double e[3], const double f[3], double eps)
{
    double own[3];
    plane_frame frame;
    if (!frame.make(normal_or_own(a, b, c, n1, own))) return 0;
    const double *const points[6] = {a, b, c, d, e, f};
    frame.place(points);
    eps = frame.scaled(eps);
    double A[2], B[2], C[2], D[2], E[2], F[2];
    frame.map(a, A), frame.map(b, B), frame.map(c, C), frame.map(d, D), frame.map(e, E), frame.map(f, F);
    const double *first[3][2] = {{A, B}, {A, C}, {B, C}};
    const double *second[3][2] = {{D, E}, {E, F}, {D, F}};
    for (const auto &s : first)
        for (const auto &o : second)
            if (segments_intersect_2d(s[0], s[1], o[0], o[1], eps)) return 1;
    return 0;
}

int triangle_triangle_test(const double a[3], const double b[3], const double c[3], const double n1[3],
                           const double d[3], const double e[3], const double f[3], const double n2[3], double eps,
                           double coplanar_threshold)
{
    // The first triangle's corners against the second's plane.
    int s1[3];
    if (classify_corners(d, e, f, n2, a, b, c, eps, coplanar_threshold, s1))
        return coplanar_triangles_test(a, b, c, n1, d, e, f, eps);
    if (s1[0] == s1[1] && s1[0] == s1[2]) return 0;
    // The second triangle's corners against the first's plane.
    double own1[3];
    const double *m1 = normal_or_own(a, b, c, n1, own1);
    int s2[3];
    if (classify_corners(a, b, c, m1, d, e, f, eps, coplanar_threshold, s2))
        return coplanar_triangles_test(d, e, f, n2, a, b, c, eps);
    if (s2[0] == s2[1] && s2[0] == s2[2]) return 0;
    const int sa = s1[0], sb = s1[1], sc = s1[2], sd = s2[0], se = s2[1], sf = s2[2];
    // The first triangle turned so that its first corner is alone on its side.
    if (sa > 0) {
        if (sb > 0) return tri_tri_3d(c, a, b, d, f, e, sd, sf, se, m1, eps);
        if (sc > 0) return tri_tri_3d(b, c, a, d, f, e, sd, sf, se, m1, eps);
        return tri_tri_3d(a, b, c, d, e, f, sd, se, sf, m1, eps);
    }
    if (sa < 0) {
        if (sb < 0) return tri_tri_3d(c, a, b, d, e, f, sd, se, sf, m1, eps);
        if (sc < 0) return tri_tri_3d(b, c, a, d, e, f, sd, se, sf, m1, eps);
        return tri_tri_3d(a, b, c, d, f, e, sd, sf, se, m1, eps);
    }
    if (sb < 0) {
        if (sc >= 0) return tri_tri_3d(b, c, a, d, f, e, sd, sf, se, m1, eps);
        return tri_tri_3d(a, b, c, d, e, f, sd, se, sf, m1, eps);
    }
    if (sb > 0) {
        if (sc > 0) return tri_tri_3d(a, b, c, d, f, e, sd, sf, se, m1, eps);
        return tri_tri_3d(b, c, a, d, e, f, sd, se, sf, m1, eps);
    }
    if (sc > 0) return tri_tri_3d(c, a, b, d, e, f, sd, se, sf, m1, eps);
    if (sc < 0) return tri_tri_3d(c, a, b, d, f, e, sd, sf, se, m1, eps);
    return coplanar_triangles_test(a, b, c, m1, d, e, f, eps);
}

int triangle_triangle_box_test(const double a[3], const double b[3], const double c[3], const double d[3],
                               const double e[3], const double f[3], const double n1[3], const double n2[3],
                               double tol)
{
    const double *const first[3] = {a, b, c};
    const double *const second[3] = {d, e, f};
    double L = 0.0;
    if (!boxes_meet(first, second, tol, &L)) return 0;
    return triangle_triangle_test(a, b, c, n1, d, e, f, n2, MPP_BOX_EPS_FACTOR * L, MPP_BOX_COPLANAR_FACTOR * L);
}

// ---- Classifications on the context ---------------------------------------------------

int mpp_element_pair_test(const mpp_context *ctx, uint32_t e1, uint32_t e2, double tol)
{
    const mpp_element &el1 = element_of(ctx, e1), &el2 = element_of(ctx, e2);
    const corners3 c1 = corners_of(ctx, e1), c2 = corners_of(ctx, e2);
    const double *n1 = valid_normal(el1), *n2 = valid_normal(el2);
    int shared = 0, i = -1, j = -1;
    for (int k = 0; k < 3; ++k) {
        const int m = corner_position(c2, c1.id[k]);
        if (m < 0) continue;
        ++shared;
        i = k, j = m;
    }
    switch (shared) {
        case 0:
            return triangle_triangle_box_test(c1.p[0], c1.p[1], c1.p[2], c2.p[0], c2.p[1], c2.p[2], n1, n2, tol);
        case 1: {
            // Each triangle against the side of the other opposite the shared corner.
            if (segment_triangle_box_test(c1.p[0], c1.p[1], c1.p[2], c2.p[(j + 1) % 3], c2.p[(j + 2) % 3], n1, tol, 0))
                return 1;
            return segment_triangle_box_test(c2.p[0], c2.p[1], c2.p[2], c1.p[(i + 1) % 3], c1.p[(i + 2) % 3], n2, tol,
                                             0);
        }
        case 2: {
            if (el1.tag == el2.tag || !n1 || !n2 || std::fabs(vec3_dot(n1, n2)) < MPP_COPLANAR_NORMAL_DOT) return 0;
            int w = 0;
            while (corner_position(c1, c2.id[w]) >= 0) ++w;
            // The sides from the free corner, without their tenth at the shared corner.
            for (int s = 1; s <= 2; ++s) {
                const double *q = c2.p[(w + s) % 3], *p = c2.p[w];
                if (vec3_dist2(p, q) == 0.0) continue;
                double end[3];
                for (int d = 0; d < 3; ++d) end[d] = q[d] + MPP_SHARED_SIDE_CUT * (p[d] - q[d]);
                const double *const pair[6] = {c1.p[0], c1.p[1], c1.p[2], c2.p[0], c2.p[1], c2.p[2]};
                if (coplanar_segment_triangle_test(c1.p[0], c1.p[1], c1.p[2], el1.normal, p, end,
                                                   MPP_SHARED_SIDE_EPS * points_diagonal(pair)))
                    return 3;
            }
            return 0;
        }
        default:
            return 0;
    }
}

int mpp_shared_vertex_fold_test(const mpp_context *ctx, uint32_t element, uint32_t edge, double tol, int *hit)
{
    *hit = 0;
    const mpp_element &el = element_of(ctx, element);
    const corners3 c = corners_of(ctx, element);
    const mpp_edge &e = ctx->edges[edge - 1];
    const bool first_is_corner = corner_position(c, e.vertices[0]) >= 0;
    const double *s = xyz_of(ctx, first_is_corner ? e.vertices[0] : e.vertices[1]);
    const double *o = xyz_of(ctx, first_is_corner ? e.vertices[1] : e.vertices[0]);
    const double L = vec3_dist(o, s);
    if (L == 0.0) return 0;
    double own[3];
    const double *n = valid_normal(el);
    if (!n) n = normal_or_own(c.p[0], c.p[1], c.p[2], nullptr, own);
    double d[3];
    for (int k = 0; k < 3; ++k) d[k] = (o[k] - s[k]) / L;
    if (vec3_dot(d, n) >= MPP_FRONT_SIDE_COSINE) return 0;
    double m[3];
    for (int k = 0; k < 3; ++k) m[k] = s[k] + MPP_FOLD_PROBE * (o[k] - s[k]);
    *hit = segment_triangle_box_test(c.p[0], c.p[1], c.p[2], o, m, valid_normal(el), tol, 0) != 0;
    return 0;
}

int mpp_element_wire_edge_test(const mpp_context *ctx, uint32_t element, uint32_t edge, double tol)
{
    const corners3 c = corners_of(ctx, element);
    const mpp_edge &e = ctx->edges[edge - 1];
    const bool a_corner = corner_position(c, e.vertices[0]) >= 0, b_corner = corner_position(c, e.vertices[1]) >= 0;
    if (a_corner && b_corner) return 3;
    if (a_corner || b_corner) {
        const double *o = xyz_of(ctx, a_corner ? e.vertices[1] : e.vertices[0]);
        if (signed_volume_3d(c.p[0], c.p[1], c.p[2], o) > 0.0) return 0;
        int hit = 0;
        mpp_shared_vertex_fold_test(ctx, element, edge, tol, &hit);
        return hit ? 4 : 0;
    }
    return segment_triangle_box_test(c.p[0], c.p[1], c.p[2], xyz_of(ctx, e.vertices[0]), xyz_of(ctx, e.vertices[1]),
                                     valid_normal(element_of(ctx, element)), tol, 1);
}

int mpp_classify_pair(const mpp_context *ctx, uint32_t e1, uint32_t e2, double tol)
{
    const int c = mpp_element_pair_test(ctx, e1, e2, tol);
    if (c == 0) return MPP_MEETS_NOTHING;
    if (c == 3) return MPP_MEETS_CONTACT;  // coplanar faces lying on each other
    const corners3 c1 = corners_of(ctx, e1), c2 = corners_of(ctx, e2);
    return mpp_triangles_cross(c1.p[0], c1.p[1], c1.p[2], c2.p[0], c2.p[1], c2.p[2]) ? MPP_MEETS_CROSSING
                                                                                      : MPP_MEETS_CONTACT;
}

int mpp_classify_wire_contact(const mpp_context *ctx, uint32_t element, uint32_t edge, int test)
{
    if (test == 0) return MPP_MEETS_NOTHING;
    if (test == 4) return MPP_MEETS_CROSSING;  // runs into the element from a shared corner
    if (test != 1) return MPP_MEETS_CONTACT;   // lies on a side or in the plane
    const corners3 c = corners_of(ctx, element);
    const mpp_edge &e = ctx->edges[edge - 1];
    return mpp_segment_pierces_triangle(c.p[0], c.p[1], c.p[2], xyz_of(ctx, e.vertices[0]),
                                        xyz_of(ctx, e.vertices[1]))
               ? MPP_MEETS_CROSSING
               : MPP_MEETS_CONTACT;
}

int mpp_side_crosses_element(const mpp_context *ctx, uint32_t a, uint32_t b, int k, double tolerance)
{
    const corners3 ca = corners_of(ctx, a), cb = corners_of(ctx, b);
    const uint32_t p = cb.id[k % 3], q = cb.id[(k + 1) % 3];
    if (corner_position(ca, p) >= 0 || corner_position(ca, q) >= 0) return 0;
    return segment_triangle_box_test(ca.p[0], ca.p[1], ca.p[2], xyz_of(ctx, p), xyz_of(ctx, q),
                                     valid_normal(element_of(ctx, a)), tolerance, 1);
}

// ---- Projection onto a face --------------------------------------------------------

namespace {

// Keeps uv in the face's declared range.
struct uv_clamp {
    bool active = false;
    double urange[2], vrange[2];
    int init(norvane_cad_face *face)
    {
        int32_t has = 0;
        if (const int status = norvane_cad_face_has_surface_parametric_range(face, &has)) return status;
        if (!has) return 0;
        if (const int status = norvane_cad_face_get_surface_parametric_range(face, urange, vrange)) return status;
        active = true;
        return 0;
    }
    void apply(double uv[2]) const
    {
        if (!active) return;
        uv[0] = std::min(std::max(uv[0], urange[0]), urange[1]);
        uv[1] = std::min(std::max(uv[1], vrange[0]), vrange[1]);
    }
};

}  // namespace

int mpp_project_point_quasi_newton(double uv[2], norvane_cad_face *face, const double P[3], double tol,
                                   int32_t *evaluations)
{
    uv_clamp clamp;
    if (const int status = clamp.init(face)) return status;
    clamp.apply(uv);
    double S[3], Su[3], Sv[3];
    if (const int status = norvane_cad_face_surface(face, uv, S, Su, Sv, nullptr, nullptr, nullptr)) return status;
    ++*evaluations;
    double r[3];
    vec3_sub(S, P, r);
    double d = vec3_dot(r, r);
    double best_uv[2] = {uv[0], uv[1]}, best = d;
    const double tol2 = tol * tol;
    if (tol != 0.0 && d < tol2) return 0;
    // J by rows: (Su.x, Sv.x, Su.y, Sv.y, Su.z, Sv.z).
    double J[6];
    for (int k = 0; k < 3; ++k) J[2 * k] = MPP_PROJECTION_SCALE * Su[k], J[2 * k + 1] = MPP_PROJECTION_SCALE * Sv[k];
    double previous = infinity;
    int status = 0;
    while (*evaluations == 1 || (d < previous && *evaluations < MPP_PROJECTION_EVALUATIONS)) {
        const double minus_r[3] = {-r[0], -r[1], -r[2]};
        double delta[2];
        if (!solve_tangent_least_squares_raw(J, delta, minus_r)) {
            status = -1;
            break;
        }
        if (uv[0] + delta[0] == uv[0] && uv[1] + delta[1] == uv[1]) delta[0] = MPP_PROJECTION_NUDGE, delta[1] = -MPP_PROJECTION_NUDGE;
        const double old_uv[2] = {uv[0], uv[1]};
        uv[0] += delta[0];
        uv[1] += delta[1];
        clamp.apply(uv);
        // The step actually taken after clamping.
        delta[0] = uv[0] - old_uv[0];
        delta[1] = uv[1] - old_uv[1];
        if ((status = norvane_cad_face_surface(face, uv, S, nullptr, nullptr, nullptr, nullptr, nullptr))) break;
        ++*evaluations;
        double r_new[3];
        vec3_sub(S, P, r_new);
        previous = d;
        d = vec3_dot(r_new, r_new);
        if (tol != 0.0 && d <= tol2) return 0;
        if (d < best) best = d, best_uv[0] = uv[0], best_uv[1] = uv[1];
        const double dd = delta[0] * delta[0] + delta[1] * delta[1];
        if (dd != 0.0)
            for (int k = 0; k < 3; ++k) {
                const double y = (r_new[k] - r[k]) - (J[2 * k] * delta[0] + J[2 * k + 1] * delta[1]);
                J[2 * k] += y * delta[0] / dd;
                J[2 * k + 1] += y * delta[1] / dd;
            }
        for (int k = 0; k < 3; ++k) r[k] = r_new[k];
    }
    uv[0] = best_uv[0];
    uv[1] = best_uv[1];
    return status;
}
