// Edge swaps: the tests, the operation and the three passes, and the small
// symmetric solver of the relocation.
//
// Only smooth edges are swapped, and only when the other diagonal is not an
// edge of the mesh already: it must enter the edge hash before the old
// diagonal leaves it.
#include <algorithm>
#include <cmath>

#include "common/vec3.h"
#include "decimate/dravik.h"
#include "norvane/alloc.h"

namespace {

constexpr double COPLANAR_COS = 0.999961923;  // about the cosine of half a degree
constexpr double GAP_MARGIN = 0.025;
constexpr double QUALITY_GAIN = 1.01;         // a swap must improve the worse quality by 1 %
constexpr double NULL_QUALITY = 0.01;         // quality of the triangles the null pass scans
constexpr int32_t STACK_REPEAT_SWAPS = 10;    // stack passes repeat above this many swaps
constexpr double PIVOT_MIN = 1e-12;

// The two triangles around edge i of triangle t: p is the corner opposite the edge in t, a and b
// are the ends of the edge in t's order, q is the corner opposite it in the neighbour n. On a
// border edge n and q are both 0, so callers test n first.
struct corners {
    int32_t p, a, b, q, n;
};

// Edge i lies opposite corner i in a triangle, so adj_edge[i], the index of the shared edge inside
// the neighbour, is also the index of q there. The struct is a copy and keeps the old corners
// after the diagonal has been rewired.
corners corners_of(const dravik_mesh *m, int32_t t, int i)
{
    const dravik_triangle &tri = m->sx[t];
    const int32_t n = tri.adj[i];
    return {tri.v[i], tri.v[m->mod3[i + 1]], tri.v[m->mod3[i + 2]], n ? m->sx[n].v[tri.adj_edge[i]] : 0, n};
}

void coordinates(const dravik_mesh *m, int32_t v, double p[3])
{
    p[0] = m->vx[v].x, p[1] = m->vx[v].y, p[2] = m->vx[v].z;
}

// The new triangles' normals and doubled areas; false when one is invalid.
bool new_normals(const dravik_mesh *m, const dravik_settings *s, const corners &c, double n1[3], double n2[3],
                 double *s1, double *s2, double pts[4][3])
{
    coordinates(m, c.p, pts[0]);
    coordinates(m, c.a, pts[1]);
    coordinates(m, c.b, pts[2]);
    coordinates(m, c.q, pts[3]);
    // The swap replaces (p, a, b) and its neighbour by (p, a, q) and (p, q, b); this corner order
    // keeps the orientation of t. When the first triangle is invalid the second is not computed,
    // so n2 and s2 are only usable after a true result.
    return dravik_unit_normal(s, pts[0], pts[1], pts[3], n1, s1) && dravik_unit_normal(s, pts[0], pts[3], pts[2], n2, s2);
}

// A corner normal whose gap the new triangle normal would break.
bool gap_broken(const dravik_mesh *m, int32_t t, int32_t v, const double normal[3])
{
    if (!m->gy) return false;
    const dravik_triangle &tri = m->sx[t];
    const int k = tri.v[0] == v ? 0 : tri.v[1] == v ? 1 : 2;
    const int32_t r = tri.nrm[k];
    if (r < 1 || r > m->nn) return false;
    const dravik_normal &g = m->gy[r];
    // The gap is a lower bound on the cosine between the corner normal and the triangle normal,
    // loosened by the margin. With a gap of 0.9, a cosine of 0.88 passes (0.9 is not above 0.905)
    // and 0.87 breaks it (0.9 is above 0.895).
    return g.gap > g.x * normal[0] + g.y * normal[1] + g.z * normal[2] + GAP_MARGIN;
}

// The sweeps of the whole-mesh passes; `scan` says whether a triangle is
// looked at, `test` accepts a swap.
template <class Scan, class Test>
int32_t sweep_swaps(dravik_mesh *m, dravik_settings *s, Scan scan, Test test)
{
    int32_t total = 0, previous = 0;
    for (int32_t k = 1;; ++k) {
        int32_t swaps = 0;
        for (int32_t t = 1; t <= m->ns && s->error == 0; ++t) {
            dravik_triangle &tri = m->sx[t];
            if (tri.active == 0) continue;
            if (tri.active < k || !scan(tri)) {
                // A triangle swapped earlier in this same sweep carries k + 1 and must keep it, or
                // the next sweep would miss it. Older marks fall back to 1, which is plain active.
                if (tri.active != k + 1) tri.active = 1;
                continue;
            }
            bool swapped = false;
            for (int i = 0; i < 3 && !swapped; ++i) {
                if (tri.edge_kind[i] != DRAVIK_EDGE_SMOOTH || tri.adj[i] == 0) continue;
                dravik_swap_result r;
                if (!test(t, i, &r)) continue;
                // The corners are taken before the swap, since the hash needs the old diagonal a-b
                // and the new one p-q, and the rewiring changes what t and i refer to.
                const corners c = corners_of(m, t, i);
                if (dravik_hash_insert(m, s, c.p, c.q) != 1) continue;
                dravik_hash_remove(m, c.a, c.b);
                dravik_swap(m, t, i, &r, k + 1);
                ++swaps;
                swapped = true;
            }
            if (!swapped && tri.active != k + 1) tri.active = 1;
        }
        total += swaps;
        // From the second sweep on, the number of swaps must fall strictly, which guarantees an
        // end even if swaps keep enabling each other. Counts of 40, 12 and 15 stop after the third
        // sweep and return 67.
        if (swaps == 0 || s->error || (k > 1 && swaps >= previous)) return total;
        previous = swaps;
    }
}

}  // namespace

// Returns 1 when edge i of t may be swapped, with the normals, qualities and added distances of
// the new triangles in out. After a 0, out may be partly filled and must not be used. The mesh is
// not changed, and the cheap rejections come before the geometry of the new triangles.
int dravik_swap_test(const dravik_mesh *m, const dravik_settings *s, int32_t t, int i, double bound,
                     dravik_swap_result *out)
{
    const corners c = corners_of(m, t, i);
    if (c.n == 0) return 0;
    const dravik_triangle &tri = m->sx[t], &other = m->sx[c.n];
    double pts[4][3];
    // 1. Length bound.
    if (s->mode >= 2 && s->max_length != DRAVIK_NO_MAX_LENGTH) {
        // Only the ends of the new diagonal are needed here; new_normals fills all four points
        // later. Squared lengths are compared, which saves the root.
        coordinates(m, c.p, pts[0]);
        coordinates(m, c.q, pts[3]);
        const double d[3] = {pts[3][0] - pts[0][0], pts[3][1] - pts[0][1], pts[3][2] - pts[0][2]};
        if (vec3_dot(d, d) > m->max_length2) return 0;
    }
    // 2. Coplanar triangles only.
    if (vec3_dot(tri.n, other.n) < COPLANAR_COS) return 0;
    // 3. Valid new triangles.
    double s1 = 0.0, s2 = 0.0;
    if (!new_normals(m, s, c, out->n1, out->n2, &s1, &s2, pts)) return 0;
    // 4.-5. Distances to the old triangles.
    const double bq[3] = {pts[2][0] - pts[3][0], pts[2][1] - pts[3][1], pts[2][2] - pts[3][2]};
    const double ap[3] = {pts[1][0] - pts[0][0], pts[1][1] - pts[0][1], pts[1][2] - pts[0][2]};
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    // q lies in the plane of the new triangle (p, a, q), so the projection of b - q on its normal
    // is the distance from b to that plane. Divided by the box diagonal it is a relative distance,
    // and bound must be in the same unit. A box without extent divides by 1.
    out->d1 = std::fabs(vec3_dot(out->n1, bq)) / dbx;
    if (out->d1 + tri.deviation > bound) return 0;
    // The same for the other new triangle (p, q, b), with the distance from a to its plane. Each
    // distance is added to the deviation already gathered by the triangle it will replace, so
    // repeated small swaps cannot drift past the bound.
    out->d2 = std::fabs(vec3_dot(out->n2, ap)) / dbx;
    if (out->d2 + other.deviation > bound) return 0;
    // 6. Normal gaps.
    if (gap_broken(m, t, c.p, out->n1) || gap_broken(m, t, c.a, out->n1) || gap_broken(m, c.n, c.q, out->n1) ||
        gap_broken(m, t, c.p, out->n2) || gap_broken(m, c.n, c.q, out->n2) || gap_broken(m, t, c.b, out->n2))
        return 0;
    // 7. Qualities.
    const double qmin = QUALITY_GAIN * std::min(tri.surface, other.surface);
    out->q1 = dravik_quality_of(s, pts[0], pts[1], pts[3], s1);
    out->q2 = dravik_quality_of(s, pts[0], pts[3], pts[2], s2);
    return out->q1 >= qmin && out->q2 >= qmin;
}

// The test for nearly degenerate triangles. It leaves out the length, coplanarity, distance and
// gap tests of dravik_swap_test, because the normal of such a triangle says little, and asks for a
// shape criterion and better qualities instead.
int dravik_null_swap_test(const dravik_mesh *m, const dravik_settings *s, int32_t t, int i, dravik_swap_result *out)
{
    const corners c = corners_of(m, t, i);
    if (c.n == 0) return 0;
    double pts[4][3], s1 = 0.0, s2 = 0.0;
    if (!new_normals(m, s, c, out->n1, out->n2, &s1, &s2, pts)) return 0;
    const double pa[3] = {pts[1][0] - pts[0][0], pts[1][1] - pts[0][1], pts[1][2] - pts[0][2]};
    const double pb[3] = {pts[2][0] - pts[0][0], pts[2][1] - pts[0][1], pts[2][2] - pts[0][2]};
    // An obtuse angle at p makes a-b the longest edge of t, the one whose swap opens a flat
    // triangle.
    if (vec3_dot(pa, pb) >= 0.0) return 0;  // the angle at P is 90 degrees or less
    out->q1 = dravik_quality_of(s, pts[0], pts[1], pts[3], s1);
    out->q2 = dravik_quality_of(s, pts[0], pts[3], pts[2], s2);
    out->d1 = out->d2 = 0.0;
    const double qmin = QUALITY_GAIN * std::min(m->sx[t].surface, m->sx[c.n].surface);
    // The comparisons are strict: when the worse old quality is 0 the bound is 0 as well, and a
    // new triangle of quality 0 would be no gain.
    return out->q1 > 0.0 && out->q2 > 0.0 && out->q1 > qmin && out->q2 > qmin;
}

// Performs a swap that a test has accepted, without touching the active marks. The caller updates
// the diagonal's hash entries beforehand; r must come from a test of the same t and i on the
// unchanged mesh.
void dravik_swap_unmarked(dravik_mesh *m, int32_t t, int i, const dravik_swap_result *r)
{
    const corners c = corners_of(m, t, i);
    dravik_rewire_diagonal(m, t, i);
    dravik_triangle &a = m->sx[t], &b = m->sx[c.n];
    // Triangle t takes over the values of (p, a, q) and the former neighbour those of (p, q, b).
    // Deviations are added, not replaced, as they record the drift from all earlier swaps.
    std::copy(r->n1, r->n1 + 3, a.n);
    std::copy(r->n2, r->n2 + 3, b.n);
    a.surface = r->q1;
    b.surface = r->q2;
    a.deviation += r->d1;
    b.deviation += r->d2;
    for (const int32_t v : {c.p, c.a, c.b, c.q}) m->vx[v].mark = 1;
    // The edges that changed triangle keep a holder in the hash.
    if (m->hcodes) {
        dravik_hash_refresh(m, t);
        dravik_hash_refresh(m, c.n);
    }
}

void dravik_swap(dravik_mesh *m, int32_t t, int i, const dravik_swap_result *r, int32_t sweep)
{
    // The neighbour is read first: after the swap adj[i] no longer has to name it.
    const int32_t n = m->sx[t].adj[i];
    dravik_swap_unmarked(m, t, i, r);
    m->sx[t].active = sweep;
    m->sx[n].active = sweep;
}

int32_t dravik_swap_pass(dravik_mesh *m, dravik_settings *s, double bound)
{
    return sweep_swaps(
        m, s, [](const dravik_triangle &) { return true; },
        [&](int32_t t, int i, dravik_swap_result *r) { return dravik_swap_test(m, s, t, i, bound, r); });
}

// Only triangles with a quality of at most 0.01 are scanned as the starting side; their neighbour
// may have any quality.
int32_t dravik_null_swap_pass(dravik_mesh *m, dravik_settings *s)
{
    return sweep_swaps(
        m, s, [](const dravik_triangle &tri) { return tri.surface <= NULL_QUALITY; },
        [&](int32_t t, int i, dravik_swap_result *r) { return dravik_null_swap_test(m, s, t, i, r); });
}

// Empties the stack and makes room for one entry per triangle. Entries run from 1 to ns, hence ns
// + 1 places. Old contents are dropped when it grows, and the active marks are left alone. On
// failure the capacity is 0, so later pushes do nothing.
bool dravik_stack_reset(dravik_mesh *m, dravik_settings *s)
{
    m->stack_top = 0;
    if (m->swap_stack_capacity >= m->ns + 1) return true;
    norvane_free(m->swap_stack);
    m->swap_stack_capacity = 0;
    m->swap_stack = static_cast<int32_t *>(norvane_malloc((static_cast<size_t>(m->ns) + 1) * sizeof(int32_t)));
    if (!m->swap_stack) {
        dravik_set_error(s, DRAVIK_ERROR_MEMORY, __LINE__,
                         "     error --> not enough memory for %d stack entries (%ld bytes)\n", m->ns,
                         static_cast<long>((static_cast<size_t>(m->ns) + 1) * sizeof(int32_t)));
        return false;
    }
    m->swap_stack_capacity = m->ns + 1;
    return true;
}

void dravik_stack_push(dravik_mesh *m, int32_t t)
{
    // The mark keeps a triangle from entering twice. With 4 triangles the capacity is 5: a push at
    // stack_top 3 fills slot 4, one at stack_top 4 is dropped.
    if (m->sx[t].active == DRAVIK_ACTIVE_ON_STACK || m->stack_top + 1 >= m->swap_stack_capacity) return;
    m->sx[t].active = DRAVIK_ACTIVE_ON_STACK;
    m->swap_stack[++m->stack_top] = t;
}

// Walks the stack from the top down without popping, so a repeated round sees the same triangles
// again. Each triangle is swapped at most once per round. Rounds of 25, 11 and 4 swaps end after
// the third, since 4 is not above 10, and return 40.
int32_t dravik_stack_swap_pass(dravik_mesh *m, dravik_settings *s, double bound)
{
    int32_t total = 0, swaps = 0;
    do {
        swaps = 0;
        for (int32_t k = m->stack_top; k >= 1; --k) {
            const int32_t t = m->swap_stack[k];
            if (!m->sx[t].active) continue;
            for (int i = 0; i < 3; ++i) {
                const dravik_triangle &tri = m->sx[t];
                if (tri.edge_kind[i] != DRAVIK_EDGE_SMOOTH || tri.adj[i] == 0) continue;
                dravik_swap_result r;
                if (!dravik_swap_test(m, s, t, i, bound, &r)) continue;
                const corners c = corners_of(m, t, i);
                if (dravik_hash_insert(m, s, c.p, c.q) != 1) continue;
                dravik_hash_remove(m, c.a, c.b);
                // The unmarked form is used because a sweep number would overwrite the on-stack
                // mark that dravik_stack_push relies on.
                dravik_swap_unmarked(m, t, i, &r);
                ++swaps;
                const int32_t across = m->sx[t].adj[m->mod3[i + 1]];
                // The pushed triangle lands above the current position k, so it is reached only if
                // another round follows.
                if (across) dravik_stack_push(m, across);
                break;
            }
        }
        total += swaps;
    } while (swaps > STACK_REPEAT_SWAPS && s->error == 0);
    return total;
}

// Solves a 3 x 3 system by Gaussian elimination with row pivoting. The array a holds the upper
// triangle row by row: 00, 01, 02, 11, 12, 22. Returns 0 for a zero or nearly singular matrix and
// leaves x untouched then.
int dravik_solve_sym3(const double a[6], const double b[3], double x[3])
{
    double scale = 0.0;
    for (int k = 0; k < 6; ++k) scale = std::max(scale, std::fabs(a[k]));
    if (scale == 0.0) return 0;
    // Dividing both sides by the largest coefficient leaves the solution as it is and makes
    // PIVOT_MIN a relative threshold, independent of the units of the model.
    double m[3][4] = {{a[0] / scale, a[1] / scale, a[2] / scale, b[0] / scale},
                      {a[1] / scale, a[3] / scale, a[4] / scale, b[1] / scale},
                      {a[2] / scale, a[4] / scale, a[5] / scale, b[2] / scale}};
    for (int col = 0; col < 3; ++col) {
        int pivot = col;
        for (int row = col + 1; row < 3; ++row)
            if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
        if (std::fabs(m[pivot][col]) <= PIVOT_MIN) return 0;
        if (pivot != col)
            for (int k = 0; k < 4; ++k) std::swap(m[pivot][k], m[col][k]);
        for (int row = col + 1; row < 3; ++row) {
            const double f = m[row][col] / m[col][col];
            for (int k = col; k < 4; ++k) m[row][k] -= f * m[col][k];
        }
    }
    // Back substitution from the last row up; the divisors are the pivots already tested against
    // PIVOT_MIN.
    for (int row = 2; row >= 0; --row) {
        double v = m[row][3];
        for (int k = row + 1; k < 3; ++k) v -= m[row][k] * x[k];
        x[row] = v / m[row][row];
    }
    return 1;
}
