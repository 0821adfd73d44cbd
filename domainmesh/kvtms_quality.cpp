// Qualities of the triangle mesher's linear mesh, the quality report, the
// swap sweeps and the point moves.
#include <algorithm>
#include <climits>
#include <cmath>

#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_optimize.h"
#include "domainmesh/kvtms_sizes.h"
#include "norvane/alloc.h"
#include "process/process.h"
#include "sizing/curvature.h"

namespace {

constexpr int32_t VERB_DETAIL = 50;
constexpr int32_t METRIC_FROM_SURFACE = 1;
// The largest 3D edge length that means none.
constexpr double NO_EDGE_SIZE = 1e38;
// Histogram of the report: bins 0..9 printed, bin 10 for Q >= 1.
constexpr int QUALITY_BINS = 11;
// Bin 10 is counted but not printed. Shares are still taken of the full count, so the printed rows
// can add up to less than 100 %.
constexpr int PRINTED_BINS = 10;
constexpr double STARS_PER_ROW = 50.0;

// Swap sweeps: coefficients from 2.01 down by 0.25 while above 1.009, each
// with its edge mark (140 down by 10), nine sweeps at most per coefficient.
constexpr double SWAP_FIRST_COEFFICIENT = 2.01;
constexpr double SWAP_COEFFICIENT_STEP = 0.25;
// The five coefficients are 2.01, 1.76, 1.51, 1.26 and 1.01. The limit sits just under the last
// one, so rounding in the repeated subtraction does not drop it; the next, 0.76, ends the loop.
constexpr double SWAP_LAST_COEFFICIENT = 1.009;
constexpr int32_t SWAP_FIRST_MARK = 140;
constexpr int32_t SWAP_MARK_STEP = 10;
constexpr int SWAP_LAST_SWEEP = 8;
// Triangles below this raw quality (normalised 0.8) are swap candidates.
constexpr double SWAP_QUALITY_LIMIT = 0.23094008201837013;

// Point moves.
constexpr double MOVE_METRIC_RATIO = 1000.0;
constexpr double MOVE_APEX_WEIGHT = 0.28867513;  // sqrt(3)/2 over the three metrics of the mean
constexpr double MOVE_FIRST_FACTOR = 0.5;
constexpr double MOVE_FACTOR_STEP = 0.05;
// A move may lower the worst quality of the ball by up to 1 %.
constexpr double MOVE_ACCEPTANCE = 0.99;
constexpr double FRAME_LOW = 10001.0;
constexpr double FRAME_HIGH_MARGIN = 10001.0;
constexpr int LINE_MOVE_MEMORY = 1648;

inline int next3(int i) { return i == 2 ? 0 : i + 1; }
inline int prev3(int i) { return i == 0 ? 2 : i - 1; }

bool boundary_mark(int32_t f)
{
    return f == KVTMS_FLAG_KIND1 || f == KVTMS_FLAG_KIND2 || f == KVTMS_FLAG_OTHER;
}

const tarnel_process_cad *process_cad(const tvw *w) { return w->process ? w->process->cad_model : nullptr; }

// Surface quality of three parameter points (the surface evaluated there).
void surface_quality_uv(tvw *w, const double uv1[2], const double uv2[2], const double uv3[2], double *quality)
{
    double normal[3];
    if (w->process_mode)
        uv_triangle_quality_3d(w, process_cad(w), w->env.is, uv1, uv2, uv3, normal, quality);
    else
        surface_triangle_quality_uv(w, w->env.is, uv1, uv2, uv3, normal, quality);
}

// Surface quality of three given surface points.
void surface_quality_xyz(tvw *w, const double *uv[3], const double *xyz[3], int orientation, double *quality)
{
    double normal[3];
    if (w->process_mode)
        xyz_triangle_quality_3d(w, process_cad(w), w->env.is, uv[0], uv[1], uv[2], normal, xyz[0], xyz[1], xyz[2],
                                orientation, quality);
    else
        surface_triangle_quality_xyz(w, w->env.is, uv[0], uv[1], uv[2], normal, xyz[0], xyz[1], xyz[2], orientation,
                                     quality);
}

// The corners go in with their own metrics, in the stored vertex order. The result is raw:
// negative for a clockwise triangle and not yet multiplied by KVTMS_QUALITY_SCALE.
double vertex_metric_quality(const kvtms_msh *m, const kvtms_triangle &t)
{
    const kvtms_vertex &a = m->vx[t.v[0]], &b = m->vx[t.v[1]], &c = m->vx[t.v[2]];
    const double pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y}, pc[2] = {c.x, c.y};
    const kvtms_vertex *metrics[3] = {&a, &b, &c};
    return kvtms_points_metric_quality(pa, pb, pc, metrics);
}

// The quality that the report computes for triangle t.
double measured_quality(tvw *w, const kvtms_triangle &t)
{
    const kvtms_msh *m = w->msh;
    if (w->env.metric_flag != METRIC_FROM_SURFACE) return vertex_metric_quality(m, t);
    double uv[3][2];
    for (int k = 0; k < 3; ++k) kvtms_vertex_parameters(m, t.v[k], uv[k]);
    double q = 0;
    // When the stored surface points are current they are used directly; otherwise the surface is
    // evaluated again at the three parameter points.
    if (m->xyz_valid) {
        const double *uvs[3] = {uv[0], uv[1], uv[2]};
        const double *xyz[3] = {m->vx[t.v[0]].xyz, m->vx[t.v[1]].xyz, m->vx[t.v[2]].xyz};
        surface_quality_xyz(w, uvs, xyz, 1, &q);
    } else {
        surface_quality_uv(w, uv[0], uv[1], uv[2], &q);
    }
    return q;
}

void send_report(tvw *w, double qmin, int32_t tmin, const int64_t bins[QUALITY_BINS], int64_t count)
{
    const kvtms_msh *m = w->msh;
    tvw_send(w, 0, "      ---------- P1 MESH QUALITY ----------\n");
    const kvtms_triangle &t = m->sx[tmin];
    tvw_sendf(w, 0, "      quality min --> %f  %d (%d %d %d)\n", qmin, tmin, t.v[0], t.v[1], t.v[2]);
    tvw_send(w, 0, "      Quality histogram ...\n");
    for (int i = 0; i < PRINTED_BINS; ++i) {
        // Percentage of all counted triangles: 30 of 120 print as 25.000. The caller returns early
        // on a count of zero, so the division is defined.
        const float share = static_cast<float>(bins[i]) * 100.0f / static_cast<float>(count);
        tvw_sendf(w, 0, "       %3.1f < Q < %3.1f --> %10d    %6.3f   ", i / 10.0, (i + 1) / 10.0,
                  static_cast<int>(bins[i]), static_cast<double>(share));
        const double share_of_row = static_cast<double>(bins[i]) * STARS_PER_ROW / static_cast<double>(count);
        // A full row has 50 stars, so one star stands for 2 %, rounded to nearest. 25 % gives 12.5
        // + 0.5, hence 13 stars, and a bin under 1 % gets none.
        const int stars = static_cast<int>(share_of_row + 0.5);
        for (int s = 0; s < stars; ++s) tvw_send(w, 0, "*");
        tvw_send(w, 0, "\n");
    }
}

// ---- Swap sweeps -------------------------------------------------------------------

bool swap_candidate(const kvtms_msh *m, const kvtms_triangle &t)
{
    // Tests the stored raw quality, so that field must be filled before a sweep. Triangles whose
    // ref lies outside 1..nsd are never the starting triangle of a swap.
    return t.ref >= 1 && t.ref <= m->nsd && t.quality < SWAP_QUALITY_LIMIT;
}

// Boundary edges are not swapped, nor are edges that carry the mark of the current coefficient.
// The next coefficient has another mark, so edges left with an older one can be tried again.
bool edge_skipped(int32_t flag, int32_t mark) { return boundary_mark(flag) || flag == mark; }

// One pass over the triangle slots: at most one swap per triangle.
int64_t swap_pass(tvw *w, double coefficient, int32_t mark, int32_t length_check)
{
    kvtms_msh *m = w->msh;
    int64_t swaps = 0;
    for (int32_t s = 1; s <= m->nt; ++s) {
        // Read from the slot at each step, because a swap made earlier in the same pass may have
        // rewritten this triangle.
        if (!swap_candidate(m, m->sx[s])) continue;
        for (int i = 0; i < 3; ++i) {
            if (edge_skipped(m->sx[s].flag[i], mark)) continue;
            if (kvtms_swap_edge_if_better(w, s, i, coefficient, mark, length_check) != KVTMS_NO_SWAP) {
                ++swaps;
                // After a swap the slot holds a different triangle, so the edge index i no longer
                // refers to the edges this loop started with.
                break;
            }
        }
    }
    return swaps;
}

// Passes while the swaps fall; returns the swaps of the last pass.
int64_t swap_sweep(tvw *w, int sweep, double coefficient, int32_t mark, int32_t length_check)
{
    kvtms_msh *m = w->msh;
    // Starting at the largest value means that a first pass with swaps is followed by a second
    // one.
    int64_t previous = INT64_MAX, swaps = 0;
    for (;;) {
        swaps = swap_pass(w, coefficient, mark, length_check);
        if (w->env.verb >= VERB_DETAIL)
            tvw_sendf(w, 0, "      Optimize swap (%i) --> %10d%10d%7.2f\n", sweep, m->nt, static_cast<int>(swaps),
                      coefficient);
        // Going on only while the count strictly falls makes the loop finite. Passes with 40, 12
        // and 12 swaps stop after the third and return 12, which lets Optimize start another
        // sweep.
        if (swaps == 0 || swaps >= previous) return swaps;
        previous = swaps;
    }
}

// ---- Point moves ---------------------------------------------------------------------

// A triangle of the ball of the vertex being moved: the link edge (a, b)
// and the new quality of the trial.
struct move_entry {
    // Seen from the moved vertex, (triangle vertex, a, b) keeps the cyclic order of the stored
    // triangle, so area signs computed from it agree with the mesh.
    int32_t triangle, a, b;
    // Scratch value, overwritten by each trial. move_vertex copies it to the mesh only once a
    // trial is accepted.
    double quality;
};

// One buffer serves all the vertices of a MovePoints call, which also frees it. Its contents are
// valid only for the last ball collected.
struct move_buffer {
    move_entry *items;
    int64_t capacity;
};

bool buffer_reserve(move_buffer *buffer, int64_t count)
{
    if (count <= buffer->capacity) return true;
    // At least doubling keeps reallocations rare: with capacity 8, a request for 9 gives 16. On
    // failure the fields keep their old values, so the caller can still free the block.
    int64_t capacity = std::max<int64_t>(2 * buffer->capacity, count);
    void *grown = norvane_realloc(buffer->items, static_cast<size_t>(capacity) * sizeof(move_entry));
    if (!grown) return false;
    buffer->items = static_cast<move_entry *>(grown);
    buffer->capacity = capacity;
    return true;
}

// Answers 2 without checking when v is at neither 0 nor 1, so a caller that is not sure v belongs
// to t must compare t.v[2] itself, as collect_ball does.
int position_in(const kvtms_triangle &t, int32_t v) { return t.v[0] == v ? 0 : (t.v[1] == v ? 1 : 2); }

// Collects the ball of v counter-clockwise from its `simplex`; the count, 0
// when the ball is not closed, or -1 when the buffer cannot grow.
int64_t collect_ball(const kvtms_msh *m, int32_t v, move_buffer *buffer)
{
    const int32_t start = m->vx[v].simplex;
    int32_t t = start;
    int64_t count = 0;
    // The step limit ends the walk if the neighbour links never lead back to the start; the ball
    // then counts as not closed.
    for (int64_t step = 0; step <= m->nv; ++step) {
        const kvtms_triangle &x = m->sx[t];
        const int iv = position_in(x, v);
        // The neighbour does not contain v, so the links do not describe a ball around it.
        if (x.v[iv] != v) return 0;
        if (!buffer_reserve(buffer, count + 1)) return -1;
        buffer->items[count++] = move_entry{t, x.v[next3(iv)], x.v[prev3(iv)], 0.0};
        // Across the edge from v to the second link vertex.
        t = x.adj[next3(iv)];
        // No neighbour across this edge: v lies on the border of the triangulation and its ball is
        // open.
        if (t == 0) return 0;
        if (t == start) return count;
    }
    return 0;
}

// Compares the diagonal terms both ways, so the order of a and b does not matter. Values 2 and
// 1500 pass since 1500 <= 2000; 2 and 2500 do not.
bool metrics_comparable(const kvtms_vertex &a, const kvtms_vertex &b)
{
    return a.m11 <= MOVE_METRIC_RATIO * b.m11 && b.m11 <= MOVE_METRIC_RATIO * a.m11 &&
           a.m22 <= MOVE_METRIC_RATIO * b.m22 && b.m22 <= MOVE_METRIC_RATIO * a.m22;
}

// The mean of the apexes that make each link edge an equilateral triangle in
// the mean unit-determinant metric of its ends and v.  False when the metrics
// of the ball are not comparable (or a metric is degenerate).
bool move_target(const kvtms_msh *m, int32_t v, const move_buffer *ball, int64_t count, double target[2])
{
    const kvtms_vertex &pv = m->vx[v];
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // values.
    if (!(pv.sqrtdet > 0)) return false;
    double sx = 0, sy = 0;
    for (int64_t k = 0; k < count; ++k) {
        const kvtms_vertex &a = m->vx[ball->items[k].a], &b = m->vx[ball->items[k].b];
        if (!metrics_comparable(a, b) || !(a.sqrtdet > 0) || !(b.sqrtdet > 0)) return false;
        // Dividing by sqrtdet removes the size from each metric and leaves only its stretching and
        // direction, so a vertex asking for small elements does not outweigh the others.
        const double u11 = MOVE_APEX_WEIGHT * (a.m11 / a.sqrtdet + pv.m11 / pv.sqrtdet + b.m11 / b.sqrtdet);
        const double u12 = MOVE_APEX_WEIGHT * (a.m12 / a.sqrtdet + pv.m12 / pv.sqrtdet + b.m12 / b.sqrtdet);
        const double u22 = MOVE_APEX_WEIGHT * (a.m22 / a.sqrtdet + pv.m22 / pv.sqrtdet + b.m22 / b.sqrtdet);
        const double dx = b.x - a.x, dy = b.y - a.y;
        // With identity metrics u11 = u22 = 0.866 and u12 = 0, the edge (0,0)-(1,0) gives the apex
        // (0.5, 0.866). It lies left of a to b, the side where v is in a counter-clockwise ball.
        sx += a.x + (0.5 - u12) * dx - u22 * dy;
        sy += a.y + u11 * dx + (0.5 + u12) * dy;
    }
    // Needs count > 0; MovePoints tests for an empty ball before calling.
    target[0] = sx / static_cast<double>(count);
    target[1] = sy / static_cast<double>(count);
    return true;
}

struct move_context {
    // Null outside surface mode. If it is null in surface mode, move_vertex refuses each trial and
    // no vertex moves.
    norvane_cad_face *face;  // surface mode
    bool surface;
    bool length_bound;
};

// The smallest new quality of the ball with v at p (surface point xyz), or a
// negative value when the trial is refused before its qualities.
double trial_quality(tvw *w, const move_context &c, int32_t v, const double p[2], const double xyz[3],
                     move_buffer *ball, int64_t count)
{
    kvtms_msh *m = w->msh;
    // Only the position is tried: the metric and size h of v stay those stored at its present
    // place.
    const kvtms_vertex &pv = m->vx[v];
    double puv[2];
    kvtms_point_parameters(m, p, puv);
    double smallest = 1e300;
    for (int64_t k = 0; k < count; ++k) {
        move_entry &e = ball->items[k];
        const kvtms_vertex &a = m->vx[e.a], &b = m->vx[e.b];
        double q;
        if (c.surface) {
            double old_normal[3], new_normal[3];
            // The old normal needs the present position of v, so pv must not be updated before the
            // trial is accepted.
            kvtms_triangle_normal(pv.xyz, a.xyz, b.xyz, old_normal);
            kvtms_triangle_normal(xyz, a.xyz, b.xyz, new_normal);
            double auv[2], buv[2];
            kvtms_vertex_parameters(m, e.a, auv);
            kvtms_vertex_parameters(m, e.b, buv);
            if (c.length_bound) {
                double l2a = 0, l2b = 0;
                (void)set_length2_xyz_select(w, w->env.is, v, e.a, puv, auv, pv.h, a.h, &l2a);
                (void)set_length2_xyz_select(w, w->env.is, v, e.b, puv, buv, pv.h, b.h, &l2b);
                // Both sides are squared lengths. The negative return refuses just this trial, and
                // move_vertex goes on with a smaller factor.
                if (l2a > m->edgesizemax2 || l2b > m->edgesizemax2) return -1.0;
            }
            q = 0.0;
            // A triangle whose normal turns by 90 degrees or more keeps quality 0, which refuses
            // the move when the ball's worst quality was above 0.
            if (old_normal[0] * new_normal[0] + old_normal[1] * new_normal[1] + old_normal[2] * new_normal[2] > 0) {
                const double *uvs[3] = {puv, auv, buv};
                const double *points[3] = {xyz, a.xyz, b.xyz};
                surface_quality_xyz(w, uvs, points, 0, &q);
            }
        } else {
            const double pa[2] = {a.x, a.y}, pb[2] = {b.x, b.y};
            const kvtms_vertex *metrics[3] = {&pv, &a, &b};
            q = kvtms_points_metric_quality(p, pa, pb, metrics);
        }
        e.quality = q;
        smallest = std::min(smallest, q);
    }
    return smallest;
}

bool trial_inside_frame(const kvtms_msh *m, double x, double y)
{
    return x >= FRAME_LOW && x <= m->grid_nx - FRAME_HIGH_MARGIN && y >= FRAME_LOW &&
           y <= m->grid_ny - FRAME_HIGH_MARGIN;
}

bool ball_oriented(const kvtms_msh *m, const double p[2], const move_buffer *ball, int64_t count)
{
    for (int64_t k = 0; k < count; ++k) {
        const kvtms_vertex &a = m->vx[ball->items[k].a], &b = m->vx[ball->items[k].b];
        // Twice the signed area of (p, a, b). A flat triangle, with value 0, passes here and is
        // left to the quality test.
        if ((a.x - p[0]) * (b.y - p[1]) - (a.y - p[1]) * (b.x - p[0]) < 0) return false;
    }
    return true;
}

// Tries the factors 0.5, 0.45, ... on v; the distance moved, or -1 when v
// stays.
double move_vertex(tvw *w, const move_context &c, int32_t v, const double delta[2], move_buffer *ball, int64_t count)
{
    kvtms_msh *m = w->msh;
    kvtms_vertex &pv = m->vx[v];
    double reference = 1e300;
    // The worst stored quality of the ball before the move. It relies on the triangles' quality
    // fields being up to date.
    for (int64_t k = 0; k < count; ++k) reference = std::min(reference, m->sx[ball->items[k].triangle].quality);
    // Larger steps come first and the first accepted one wins. A refused trial continues with a
    // shorter step, which may fit where the longer one did not.
    for (double omega = MOVE_FIRST_FACTOR; omega > 0; omega -= MOVE_FACTOR_STEP) {
        const double rx = pv.x + omega * delta[0], ry = pv.y + omega * delta[1];
        if (!trial_inside_frame(m, rx, ry)) continue;
        // Vertices stay on whole grid coordinates. Adding 0.5 and truncating rounds to nearest
        // only for positive values, which the frame test has just ensured: 20000.6 becomes 20001.
        const double p[2] = {std::trunc(rx + 0.5), std::trunc(ry + 0.5)};
        if (!ball_oriented(m, p, ball, count)) continue;
        double xyz[3] = {0, 0, 0};
        if (c.surface) {
            double uv[2];
            kvtms_point_parameters(m, p, uv);
            if (!c.face || face_xyz_clamped(c.face, uv, xyz) != 0) continue;
        }
        const double smallest = trial_quality(w, c, v, p, xyz, ball, count);
        // With a reference of 0.20 the new worst quality must reach 0.198.
        if (smallest < 0 || MOVE_ACCEPTANCE * reference > smallest) continue;
        const double moved = std::hypot(p[0] - pv.x, p[1] - pv.y);
        pv.x = p[0];
        pv.y = p[1];
        if (c.surface)
            for (int k = 0; k < 3; ++k) pv.xyz[k] = xyz[k];
        // Position, surface point and qualities change together, since the next vertices moved
        // read them for their own reference and normals.
        for (int64_t k = 0; k < count; ++k) m->sx[ball->items[k].triangle].quality = ball->items[k].quality;
        return moved;
    }
    return -1.0;
}

}  // namespace

void kvtms_vertex_parameters(const kvtms_msh *m, int32_t k, double uv[2])
{
    // Boundary vertices return their parameters from bound, without passing through grid
    // coordinates. Pairs start at index 1: vertex 1 uses entries 1 and 2, vertex 2 entries 3 and
    // 4.
    if (k >= 1 && k <= m->nbv) {
        uv[0] = m->bound[2 * k - 1];
        uv[1] = m->bound[2 * k];
        return;
    }
    const double p[2] = {m->vx[k].x, m->vx[k].y};
    kvtms_point_parameters(m, p, uv);
}

void kvtms_point_parameters(const kvtms_msh *m, const double p[2], double uv[2])
{
    // Undoes the shift and scaling to the grid: a point 3 * scale beyond the offset lies at umin +
    // 3.
    uv[0] = (p[0] - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    uv[1] = (p[1] - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

// Stores the raw value as returned, without the clamping to 0..1 that kvtms_p1_mesh_quality
// applies.
void kvtms_triangle_surface_quality(tvw *w, int32_t t)
{
    kvtms_msh *m = w->msh;
    kvtms_triangle &x = m->sx[t];
    double uv[3][2];
    for (int k = 0; k < 3; ++k) kvtms_vertex_parameters(m, x.v[k], uv[k]);
    surface_quality_uv(w, uv[0], uv[1], uv[2], &x.quality);
}

double kvtms_candidate_quality(tvw *w, int32_t i1, int32_t i2, int32_t i3, const double p1[2], const double p2[2],
                               const double p3[2])
{
    const kvtms_msh *m = w->msh;
    const int32_t ids[3] = {i1, i2, i3};
    const double *points[3] = {p1, p2, p3};
    double uv[3][2];
    for (int k = 0; k < 3; ++k) {
        // For a boundary vertex the id decides and the point passed is ignored; for other ids the
        // point is used, so it need not be the vertex's stored position.
        if (ids[k] >= 1 && ids[k] <= m->nbv)
            kvtms_vertex_parameters(m, ids[k], uv[k]);
        else
            kvtms_point_parameters(m, points[k], uv[k]);
    }
    double q = 0;
    surface_quality_uv(w, uv[0], uv[1], uv[2], &q);
    return q;
}

// Twice the signed area over the sum of squared edge lengths, both in one corner's metric; the
// smallest of the three results counts. Scaling a metric cancels out, so only shape matters. With
// identity metrics a unit equilateral triangle gives 0.866 / 3 = 0.2887, the raw maximum, and the
// right triangle (0,0), (1,0), (0,1) gives 1 / 4 = 0.25.
double kvtms_points_metric_quality(const double a[2], const double b[2], const double c[2],
                                   const kvtms_vertex *const metrics[3])
{
    const double area2 = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    const double dx[3] = {b[0] - a[0], c[0] - a[0], c[0] - b[0]};
    const double dy[3] = {b[1] - a[1], c[1] - a[1], c[1] - b[1]};
    // The edge sums do not depend on the metric, so they are formed once and combined with each of
    // the three metrics below.
    double sxx = 0, sxy = 0, syy = 0;
    for (int k = 0; k < 3; ++k) {
        sxx += dx[k] * dx[k];
        sxy += dx[k] * dy[k];
        syy += dy[k] * dy[k];
    }
    double smallest = 1e300;
    for (int k = 0; k < 3; ++k) {
        const kvtms_vertex &x = *metrics[k];
        const double den = x.m11 * sxx + 2.0 * x.m12 * sxy + x.m22 * syy;
        smallest = std::min(smallest, den > 0 ? area2 * x.sqrtdet / den : 0.0);
    }
    return smallest;
}

void kvtms_p1_mesh_quality(tvw *w, int32_t reuse)
{
    kvtms_msh *m = w->msh;
    double qmin = 1.0, sum = 0.0;
    int32_t tmin = 0;
    int64_t count = 0;
    int64_t bins[QUALITY_BINS] = {};
    for (int32_t s = 1; s <= m->nt; ++s) {
        kvtms_triangle &t = m->sx[s];
        // Slots marked -1 enter neither the statistics nor the histogram, and their stored quality
        // is left alone.
        if (t.mark == -1) continue;
        if (!reuse) {
            const double q = measured_quality(w, t);
            // The first test also turns a NaN into 0, so it cannot spread into the mean.
            t.quality = q > 0 ? (q >= 1 ? 1.0 : q) : 0.0;
        }
        const double Q = t.quality * KVTMS_QUALITY_SCALE;
        if (Q < qmin) {
            qmin = Q;
            tmin = s;
        }
        sum += Q;
        ++count;
        // Q = 0.87 goes to bin 8 and Q = 1 to bin 10. The clamp matters with reuse, where stored
        // qualities may be negative.
        const int bin = std::clamp(static_cast<int>(10.0 * Q), 0, QUALITY_BINS - 1);
        bins[bin] += 1;
    }
    // Without counted triangles the previous minimum and mean stay as they were, and the division
    // by count is avoided.
    if (count == 0) return;
    m->quality_min = qmin;
    m->quality_mean = sum / static_cast<double>(count);
    if (w->env.verb >= VERB_DETAIL) send_report(w, qmin, tmin, bins, count);
}

void kvtms_triangle_normal(const double a[3], const double b[3], const double c[3], double normal[3])
{
    const double ca[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double ba[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    // The product is (c - a) x (b - a), so a triangle counter-clockwise in the xy plane gets (0,
    // 0, -1). Comparing two of these normals is unaffected.
    normal[0] = ca[1] * ba[2] - ca[2] * ba[1];
    normal[1] = ca[2] * ba[0] - ca[0] * ba[2];
    normal[2] = ca[0] * ba[1] - ca[1] * ba[0];
    const double l = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
    // A degenerate triangle keeps the zero vector; its dot product is then 0 and trial_quality
    // gives it quality 0.
    if (l > 0)
        for (int k = 0; k < 3; ++k) normal[k] /= l;
}

// The stored qualities must be current on entry, since they select the candidates. High
// coefficients come first, and each is repeated until a sweep ends without a swap or the sweep
// limit is reached. With length_check there is a single sweep per coefficient.
void Optimize(tvw *w, int32_t length_check)
{
    const int last_sweep = length_check ? 0 : SWAP_LAST_SWEEP;
    double coefficient = SWAP_FIRST_COEFFICIENT;
    int32_t mark = SWAP_FIRST_MARK;
    while (coefficient > SWAP_LAST_COEFFICIENT) {
        for (int sweep = 0; sweep <= last_sweep; ++sweep)
            if (swap_sweep(w, sweep, coefficient, mark, length_check) == 0) break;
        coefficient -= SWAP_COEFFICIENT_STEP;
        mark -= SWAP_MARK_STEP;
    }
}

// Vertices are moved in place one after another, so a later vertex sees the new positions of its
// neighbours. The triangles' qualities must be current on entry and are kept so for each accepted
// move.
void MovePoints(tvw *w)
{
    kvtms_msh *m = w->msh;
    move_buffer ball{nullptr, 0};
    if (!buffer_reserve(&ball, std::max<int64_t>(w->env.maxc, 1) + 1)) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_MOVE_MEMORY, TVW_ERR_MEMORY, "      error insufficient memory!\n");
        return;
    }
    move_context c{};
    c.surface = w->env.metric_flag == METRIC_FROM_SURFACE;
    c.face = c.surface ? kvtms_patch_surface(w) : nullptr;
    c.length_bound = c.surface && w->env.edgesizemax != NO_EDGE_SIZE;
    int32_t not_moved = 0;
    double distance = 0.0;
    // The nbv boundary vertices and the four after them stay fixed; the report below subtracts the
    // same four.
    for (int32_t v = m->nbv + 5; v <= m->nv; ++v) {
        if (m->vx[v].simplex <= 0) continue;
        const int64_t count = collect_ball(m, v, &ball);
        if (count < 0) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_MOVE_MEMORY, TVW_ERR_MEMORY, "      error insufficient memory!\n");
            // Leaves the loop instead of returning, so the buffer is still freed. Moves already
            // made are kept.
            break;
        }
        double target[2];
        // Vertices skipped here are not added to not_moved, though the first number of the report
        // includes them.
        if (count == 0 || !move_target(m, v, &ball, count, target)) continue;
        const double delta[2] = {target[0] - m->vx[v].x, target[1] - m->vx[v].y};
        const double moved = move_vertex(w, c, v, delta, &ball, count);
        // The sign is the signal: a trial rounded back to the old place can be accepted with
        // distance 0 and does not count as not moved.
        if (moved < 0)
            ++not_moved;
        else
            distance += moved;
    }
    norvane_free(ball.items);
    if (w->env.verb >= VERB_DETAIL)
        tvw_sendf(w, 0, "      move --> %7d   %7d  %20.2f\n", m->nv - m->nbv - 4, not_moved, distance);
}
