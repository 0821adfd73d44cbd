// Point relocation: each movable vertex is pulled towards a target over a
// local fit of the surface (a quadric in the vertex's frame, or a parabola
// along its ridge), with shrinking steps, until every triangle of its fan
// passes the acceptance tests.  A fixed work area holds the fan; a larger fan
// stays put.
#include <algorithm>
#include <cmath>

#include "decimate/dravik.h"
#include "decimate/dravik_fan.h"
#include "decimate/dravik_vec.h"

namespace {

constexpr int FAN_MAX = 128;
// regular_fit divides by a normal component only above this size. A unit normal has a component of
// at least 0.577, so the three branches fail together only for a missing or badly scaled normal.
constexpr double FRAME_COMPONENT = 0.01;
// Cosine of about half a degree; regular_fit compares it with an absolute value, so opposite
// normals also pass.
constexpr double COPLANAR_COS = 0.999961923;
constexpr double STRAIGHT_RIDGE_COS = -0.99999;
constexpr double GAP_MARGIN = 0.025;
constexpr double TURN_LIMIT = -0.9;
constexpr double APEX_HEIGHT = 0.866025;        // of an equilateral triangle on a unit side
constexpr double SHAPE_QUALITY_SHARE = 0.99;
constexpr double GAP_QUALITY_SHARE = 0.5;
constexpr double SHORTEST_EDGE_SHARE = 0.01;
constexpr double STEP_START = 0.5;
constexpr double STEP = 0.1;
constexpr double PLAIN_SURFACE_FIT = 0.0001;   // the shape variant's fit tolerance in mode 1

using vec = dravik_vec;

// Selects the target rule in relocate. SHAPE also turns on the turned-corner and edge-length tests
// of accept, and GAP adds the midpoints of curved ridge edges to the ridge fit.
enum variant { SHAPE, GAP };

// The first three fields come from gather_fan. The last three are rewritten by accept for each
// step tried, so apply_move may read them only straight after a successful accept.
struct fan_slot {
    int32_t t;
    int k;
    int side;        // smooth sector of the vertex (0 or 1)
    double n[3];     // new unit normal
    double quality;  // new shape quality
    double shift;    // |n_old . (X - P)| / dbx
};

struct work_area {
    fan_slot fan[FAN_MAX];
    int count = 0;
    bool closed = false;
};

// Normal records are numbered from 1; an index outside 1..nn, or a mesh without a table, gives
// null.
const dravik_normal *normal_at(const dravik_mesh *m, const dravik_triangle &t, int k)
{
    const int32_t r = t.nrm[k];
    return m->gy && r >= 1 && r <= m->nn ? &m->gy[r] : nullptr;
}

// A missing normal becomes the zero vector, so a dot product with it is 0, as if the directions
// were perpendicular.
vec normal_vec(const dravik_normal *n) { return n ? vec{n->x, n->y, n->z} : vec{0.0, 0.0, 0.0}; }

// The fan of v from its ball into the work area; false when it is too large.
bool gather_fan(const dravik_mesh *m, int32_t v, work_area *w)
{
    w->count = 0;
    int side = 0;
    bool overflow = false;
    const dravik_fan_end end = dravik_walk_fan(m, nullptr, v, m->vx[v].ball, [&](int32_t t, int k, uint8_t crossed) {
        // Returning false stops the walk; the flag then makes the caller skip the vertex instead
        // of working on a truncated fan.
        if (w->count == FAN_MAX) {
            overflow = true;
            return false;
        }
        // Once a non-smooth edge has been crossed, this triangle and those after it belong to
        // sector 1; further crossings do not open a third sector.
        if (crossed != DRAVIK_EDGE_SMOOTH) side = 1;
        w->fan[w->count++] = {t, k, side, {0, 0, 0}, 0.0, 0.0};
        return true;
    });
    w->closed = end.closed;
    return !overflow && !end.failed;
}

// ---- Local fits ------------------------------------------------------------------

struct fit {
    bool ridge = false;
    vec normal{}, t1{}, t2{};  // regular: the frame; ridge: normal = n of the parabola
    // Coefficients of the height h = a*u*u + 2*b*u*v + c*v*v over the tangent plane.
    double a = 0, b = 0, c = 0;
    vec d{};                   // ridge direction
    double k = 0;              // ridge parabola
};

// There is no constant or linear term, so the surface passes through the vertex and has the stored
// normal there.
double quadric(const fit &f, double u, double v) { return f.a * u * u + 2.0 * f.b * u * v + f.c * v * v; }

// Least-squares fit of the quadric to the points around p, refused when the frame or the system is
// degenerate or when a ring vertex lies further off than the tolerance.
bool regular_fit(const dravik_mesh *m, int32_t p, const work_area &w, double tolerance, fit *f)
{
    const dravik_triangle &first = m->sx[w.fan[0].t];
    const vec n = normal_vec(normal_at(m, first, w.fan[0].k));
    vec t1;
    // Two components are set to 1 and the third is solved so that t1 is perpendicular to n. With n
    // = (0.6, 0, 0.8), t1 = (-1.333, 1, 1) and the dot product is -0.8 + 0.8 = 0.
    if (std::fabs(n.x) > FRAME_COMPONENT)
        t1 = {-(n.y + n.z) / n.x, 1.0, 1.0};
    else if (std::fabs(n.y) > FRAME_COMPONENT)
        t1 = {1.0, -(n.x + n.z) / n.y, 1.0};
    else if (std::fabs(n.z) > FRAME_COMPONENT)
        t1 = {1.0, 1.0, -(n.x + n.y) / n.z};
    else
        return false;
    const double l = norm(t1);
    if (l == 0.0) return false;
    t1 = (1.0 / l) * t1;
    f->normal = n;
    f->t1 = t1;
    f->t2 = cross(n, t1);
    const vec origin = position(m, p);
    // Upper triangle of the symmetric 3x3 normal matrix, row by row, and its right-hand side; each
    // sample adds its products to both.
    double a[6] = {}, rhs[3] = {};
    auto sample = [&](vec x) {
        const vec d = x - origin;
        const double u = dot(f->t1, d), v = dot(f->t2, d), h = dot(n, d);
        // The factor 2 in the middle term makes the second unknown the b that quadric() expects.
        const double phi[3] = {u * u, 2.0 * u * v, v * v};
        a[0] += phi[0] * phi[0], a[1] += phi[0] * phi[1], a[2] += phi[0] * phi[2];
        a[3] += phi[1] * phi[1], a[4] += phi[1] * phi[2], a[5] += phi[2] * phi[2];
        for (int i = 0; i < 3; ++i) rhs[i] += phi[i] * h;
    };
    for (int i = 0; i < w.count; ++i) {
        const dravik_triangle &tri = m->sx[w.fan[i].t];
        const int k = w.fan[i].k;
        sample(position(m, tri.v[m->mod3[k + 1]]));
        double mid[3], normal[3];
        // Where the edge from p to this corner is curved, its midpoint adds curvature that the
        // straight edge would miss.
        if (dravik_curved_edge_point(m, w.fan[i].t, m->mod3[k + 2], 0, mid, normal, 0.5))
            sample({mid[0], mid[1], mid[2]});
        // The far vertex of the triangle opposite p is sampled only across a nearly flat edge, so
        // that a bend in the outer ring does not distort the fit.
        const int32_t across = tri.adj[k];
        if (across && std::fabs(dot({tri.n[0], tri.n[1], tri.n[2]},
                                    {m->sx[across].n[0], m->sx[across].n[1], m->sx[across].n[2]})) > COPLANAR_COS)
            sample(position(m, m->sx[across].v[tri.adj_edge[k]]));
    }
    double x[3];
    if (!dravik_solve_sym3(a, rhs, x)) return false;
    f->a = x[0], f->b = x[1], f->c = x[2];
    // The ring must lie on the fit.
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    // The height error is divided by dbx, so the tolerance is relative: with dbx = 200, an error
    // of 0.02 counts as 0.0001.
    auto on_fit = [&](int32_t q) {
        const vec d = position(m, q) - origin;
        return std::fabs(quadric(*f, dot(f->t1, d), dot(f->t2, d)) - dot(n, d)) / dbx <= tolerance;
    };
    for (int i = 0; i < w.count; ++i)
        if (!on_fit(m->sx[w.fan[i].t].v[m->mod3[w.fan[i].k + 1]])) return false;
    // Each triangle has only its k+1 corner tested above, so an open fan still has one end vertex
    // left.
    if (!w.closed) {
        const fan_slot &last = w.fan[w.count - 1];
        if (!on_fit(m->sx[last.t].v[m->mod3[last.k + 2]])) return false;
    }
    return true;
}

// The far vertex of v's other ridge edge, turning from the ball across
// smooth edges, and the fan slot that holds it; 0 when there is none.
int32_t second_ridge_neighbour(const dravik_mesh *m, const work_area &w, int *slot)
{
    // Edge k+1 joins v to corner k+2, the side on which the walk leaves each triangle; a missing
    // neighbour there counts as a ridge too.
    for (int i = 0; i < w.count; ++i) {
        const dravik_triangle &tri = m->sx[w.fan[i].t];
        const int k = w.fan[i].k;
        const int before = m->mod3[k + 1];  // the edge from v to the corner before it
        if (tri.edge_kind[before] != DRAVIK_EDGE_SMOOTH || tri.adj[before] == 0) {
            *slot = i;
            return tri.v[m->mod3[k + 2]];
        }
    }
    return 0;
}

// Fits the parabola h = k*t*t through p, with t measured along the chord between the two ridge
// neighbours. The fan has to start at a ridge or boundary edge, because its first edge supplies
// one of them.
bool ridge_fit(const dravik_mesh *m, dravik_settings *s, int32_t p, const work_area &w, double tolerance,
               variant kind, fit *f)
{
    f->ridge = true;
    const fan_slot &first = w.fan[0];
    const dravik_triangle &tri = m->sx[first.t];
    const int edge = m->mod3[first.k + 2];  // (P, Q1)
    // The fan starts at a smooth edge, so there is no first ridge neighbour. relocate repeats this
    // test to take the vertex out of its eligible count.
    if (tri.edge_kind[edge] == DRAVIK_EDGE_SMOOTH && tri.adj[edge] != 0) {
        dravik_log(s, 1.1, "           problem %d (%d  %d  %d  %d  %d  %d)\n", p, tri.edge_kind[first.k],
                   tri.edge_kind[m->mod3[first.k + 1]], 0, m->vx[p].kind, m->vx[tri.v[m->mod3[first.k + 1]]].kind,
                   m->vx[tri.v[m->mod3[first.k + 2]]].kind);
        return false;
    }
    int second_slot = 0;
    const int32_t r1 = tri.v[m->mod3[first.k + 1]], r2 = second_ridge_neighbour(m, w, &second_slot);
    if (r2 == 0) return false;
    const vec origin = position(m, p), x1 = position(m, r1), x2 = position(m, r2);
    const double l = norm(x2 - x1);
    if (l == 0.0) return false;
    f->d = (1.0 / l) * (x2 - x1);
    const vec e1 = x1 - origin, e2 = x2 - origin;
    const double l1 = norm(e1), l2 = norm(e2);
    if (l1 == 0.0 || l2 == 0.0) return false;
    // For nearly opposite edges the plane of the parabola is ill-defined, so the vertex slides
    // along the chord direction with zero curvature.
    if (dot(e1, e2) / (l1 * l2) < STRAIGHT_RIDGE_COS) {
        f->normal = {tri.n[0], tri.n[1], tri.n[2]};
        f->k = 0.0;
        return true;
    }
    // This combination lies in the plane of e1 and e2 and is perpendicular to d. For e1 = (-1, -1,
    // 0) and e2 = (1, -1, 0), d is (1, 0, 0) and n becomes (0, -1, 0); both neighbours then have h
    // = 1 at t = -1 and 1, which gives k = 2 / 2 = 1.
    vec n = dot(f->d, e2) * e1 - dot(f->d, e1) * e2;
    if (norm(n) > 0.0) n = (1.0 / norm(n)) * n;
    f->normal = n;
    // With one unknown, least squares reduces to k = sum(h*t*t) / sum(t^4).
    double num = 0.0, den = 0.0;
    auto sample = [&](vec x) {
        const double t = dot(f->d, x - origin), h = dot(n, x - origin);
        num += h * t * t;
        den += t * t * t * t;
    };
    sample(x1);
    sample(x2);
    if (kind == GAP) {
        double mid[3], a[3], b[3];
        const fan_slot &s1 = w.fan[0], &s2 = w.fan[second_slot];
        if (dravik_ridge_edge_point(m, s1.t, m->mod3[s1.k + 2], 0, mid, a, b, 0.5)) sample({mid[0], mid[1], mid[2]});
        if (dravik_ridge_edge_point(m, s2.t, m->mod3[s2.k + 1], 0, mid, a, b, 0.5)) sample({mid[0], mid[1], mid[2]});
    }
    if (den == 0.0) return false;
    f->k = num / den;
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    // Only the two end vertices must meet the tolerance; the sampled midpoints influence k but are
    // not tested.
    for (const vec x : {x1, x2}) {
        const double t = dot(f->d, x - origin);
        if (std::fabs(f->k * t * t - dot(n, x - origin)) / dbx > tolerance) return false;
    }
    return true;
}

// ---- Target -----------------------------------------------------------------------

struct target_result {
    // The full move to the target; relocate tries fractions of it.
    vec delta{};
    double quality_limit = 0.0;
    double min_step = 0.0;
};

// Averages, over the fan, the apex that would make each triangle equilateral on its outer edge
// a-b. For a = (0, 0, 0), b = (2, 0, 0) and p = (0.5, 1, 0), the apex is (1, 1.732, 0), on the
// same side as p and at distance 2 from both ends.
bool shape_target(const dravik_mesh *m, int32_t p, const work_area &w, target_result *r)
{
    const vec origin = position(m, p);
    vec sum{0, 0, 0};
    int count = 0;
    // A negative shortest means that no edge has been measured yet.
    double worst = 1.0, shortest = -1.0;
    for (int i = 0; i < w.count; ++i) {
        const dravik_triangle &tri = m->sx[w.fan[i].t];
        const int k = w.fan[i].k;
        const vec a = position(m, tri.v[m->mod3[k + 1]]), b = position(m, tri.v[m->mod3[k + 2]]);
        worst = std::min(worst, tri.surface);
        for (const vec x : {a, b}) {
            const double l = norm(x - origin);
            if (shortest < 0.0 || l < shortest) shortest = l;
        }
        const double lab = norm(b - a);
        if (lab == 0.0) continue;
        const vec e = (1.0 / lab) * (b - a);
        const vec pa = origin - a;
        const vec perp = pa - dot(pa, e) * e;
        const double lp = norm(perp);
        // When p lies on the line a-b, no side is defined for the apex and the triangle gives no
        // target.
        if (lp == 0.0) continue;
        sum = sum + (0.5 * (a + b) + (APEX_HEIGHT * lab / lp) * perp);
        ++count;
    }
    if (count == 0) return false;
    r->delta = (1.0 / count) * sum - origin;
    // A step may lower the worst quality of the fan by at most one percent.
    r->quality_limit = SHAPE_QUALITY_SHARE * worst;
    r->min_step = SHORTEST_EDGE_SHARE * std::max(0.0, shortest);
    return true;
}

// Pulls p towards ring corners whose normal turns too far from its own. The target is the mean of
// the points on those edges where the turn would fall to the threshold, and there is none when no
// edge exceeds it.
bool gap_target(const dravik_mesh *m, int32_t p, const work_area &w, double threshold, double min_distance,
                target_result *r)
{
    const vec origin = position(m, p);
    vec sum{0, 0, 0};
    int count = 0;
    double worst = 1.0;
    for (int i = 0; i < w.count; ++i) {
        const dravik_triangle &tri = m->sx[w.fan[i].t];
        const int k = w.fan[i].k;
        worst = std::min(worst, tri.surface);
        const vec np = normal_vec(normal_at(m, tri, k));
        for (const int kq : {m->mod3[k + 1], m->mod3[k + 2]}) {
            const double c = dot(np, normal_vec(normal_at(m, tri, kq)));
            if (!(c < threshold) || c == 1.0) continue;
            // Interpolates the cosine linearly from c at p to 1 at q: with threshold 0.9 and c =
            // 0.8, lambda is 0.1 / 0.2 = 0.5, halfway along the edge.
            const double lambda = (threshold - c) / (1.0 - c);
            if (!(lambda > 0.0 && lambda < 1.0)) continue;
            const vec q = position(m, tri.v[kq]);
            const vec x = origin + lambda * (q - origin);
            // Points too near q are dropped, as they would draw p onto its neighbour.
            if (dot(x - q, x - q) > min_distance * min_distance) {
                sum = sum + x;
                ++count;
            }
        }
    }
    if (count == 0) return false;
    r->delta = (1.0 / count) * sum - origin;
    r->quality_limit = GAP_QUALITY_SHARE * worst;
    // Zero turns off the early stop in relocate, so short moves are still tried.
    r->min_step = 0.0;
    return true;
}

// ---- Acceptance --------------------------------------------------------------------

struct candidate {
    vec x{};
    vec vertex_normal[2]{};  // per side
    double side_gap[2] = {1.0, 1.0};
};

// Keeps only the tangential part of the scaled move and takes the height from the fit, so the new
// point stays on the fitted surface or ridge curve.
bool place(const fit &f, vec origin, vec delta, double step, candidate *c)
{
    if (!f.ridge) {
        const double u = step * dot(f.t1, delta), v = step * dot(f.t2, delta), h = quadric(f, u, v);
        c->x = origin + u * f.t1 + v * f.t2 + h * f.normal;
        // The gradient of the quadric tilts the normal: with a = 0.5, b = c = 0 and u = 0.2, the
        // slope is 0.2 and the normal is n - 0.2 * t1 before scaling.
        vec n = f.normal - (2.0 * (f.a * u + f.b * v)) * f.t1 - (2.0 * (f.b * u + f.c * v)) * f.t2;
        const double l = norm(n);
        if (l == 0.0) return false;
        c->vertex_normal[0] = c->vertex_normal[1] = (1.0 / l) * n;
    } else {
        // The side normals are not set here; accept builds them from the new triangles.
        const double t = step * dot(f.d, delta);
        c->x = origin + t * f.d + (f.k * t * t) * f.normal;
    }
    return true;
}

// Tests the candidate against the whole fan and returns at the first failure. It writes only to
// the work area and the candidate, so a rejected step leaves the mesh as it was.
bool accept(dravik_mesh *m, const dravik_settings *s, int32_t p, work_area &w, const fit &f,
            const target_result &target, double budget, variant kind, double level_cos, candidate *c)
{
    const vec origin = position(m, p);
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    vec side_sum[2] = {{0, 0, 0}, {0, 0, 0}};
    for (int i = 0; i < w.count; ++i) {
        fan_slot &slot = w.fan[i];
        const dravik_triangle &tri = m->sx[slot.t];
        double pts[3][3];
        for (int q = 0; q < 3; ++q) {
            const vec x = q == slot.k ? c->x : position(m, tri.v[q]);
            to_array(x, pts[q]);
        }
        double area = 0.0;
        // 1. A valid new triangle.
        if (!dravik_unit_normal(s, pts[0], pts[1], pts[2], slot.n, &area)) return false;
        const vec nn{slot.n[0], slot.n[1], slot.n[2]}, old{tri.n[0], tri.n[1], tri.n[2]};
        for (const int kq : {m->mod3[slot.k + 1], m->mod3[slot.k + 2]}) {
            const dravik_normal *g = normal_at(m, tri, kq);
            const double along = dot(nn, normal_vec(g));
            // 2. No turned corner, no over-long edge.
            if (kind == SHAPE) {
                // With the margin of 0.025, this rejects a cosine below -0.925, where the triangle
                // has almost turned over against the corner normal.
                if (g && along + GAP_MARGIN < TURN_LIMIT) return false;
                if (s->mode >= 2 && s->max_length != DRAVIK_NO_MAX_LENGTH) {
                    const vec e = position(m, tri.v[kq]) - c->x;
                    if (dot(e, e) > m->max_length2) return false;
                }
            }
            // 3. The corners' gaps hold.
            if (g && g->gap > along + GAP_MARGIN) return false;
        }
        // 4. Quality.
        slot.quality = dravik_quality_of(s, pts[0], pts[1], pts[2], area);
        if (slot.quality < target.quality_limit) return false;
        // 5. Deviation.
        slot.shift = std::fabs(dot(old, c->x - origin)) / dbx;
        // The deviation adds up over successive moves: 0.0008 already stored plus a shift of
        // 0.0003 exceeds a budget of 0.001.
        if (slot.shift + tri.deviation > budget) return false;
        // 6. No fold against the neighbours.
        for (int e = 0; e < 3; ++e) {
            const int32_t n = tri.adj[e];
            if (!n) continue;
            const vec y = position(m, m->sx[n].v[tri.adj_edge[e]]);
            const double ly = norm(y - origin), lx = norm(y - c->x);
            if (ly == 0.0 || lx == 0.0) continue;
            // Signed heights of the neighbour's far vertex over the old and the new triangle, as
            // sines. A change of sign rejects the step only if the jump exceeds the tolerance, so
            // small flips on flat areas pass.
            const double alpha = dot(old, y - origin) / ly, beta = dot(nn, y - c->x) / lx;
            if (alpha * beta < 0.0 && std::fabs(alpha - beta) > m->tangent_tolerance) return false;
        }
        side_sum[slot.side] = side_sum[slot.side] + nn;
    }
    // 7. The vertex's own gaps.
    if (f.ridge)
        for (int side = 0; side < 2; ++side) {
            // A sector without triangles keeps a zero normal, which avoids a division by zero.
            const double l = norm(side_sum[side]);
            c->vertex_normal[side] = l > 0.0 ? (1.0 / l) * side_sum[side] : side_sum[side];
        }
    c->side_gap[0] = c->side_gap[1] = 1.0;
    for (int i = 0; i < w.count; ++i) {
        const fan_slot &slot = w.fan[i];
        const double along = dot(c->vertex_normal[slot.side], {slot.n[0], slot.n[1], slot.n[2]});
        const dravik_normal *g = normal_at(m, m->sx[slot.t], slot.k);
        if (g && g->gap > along + GAP_MARGIN) return false;
        c->side_gap[slot.side] = std::min(c->side_gap[slot.side], along);
    }
    // The stored gap is at most level_cos: with level_cos = 0.95, a smallest cosine of 0.97 is
    // stored as 0.95 and one of 0.93 stays.
    for (double &g : c->side_gap) g = std::min(g, level_cos);
    return true;
}

// Commits the last accepted candidate. Position, triangle normals, quality, deviation and vertex
// normals change together, since the next vertex is tested against them.
void apply_move(dravik_mesh *m, int32_t p, const work_area &w, const candidate &c)
{
    dravik_vertex &v = m->vx[p];
    v.x = c.x.x, v.y = c.x.y, v.z = c.x.z;
    for (int i = 0; i < w.count; ++i) {
        const fan_slot &slot = w.fan[i];
        dravik_triangle &tri = m->sx[slot.t];
        std::copy(slot.n, slot.n + 3, tri.n);
        tri.surface = slot.quality;
        tri.deviation += slot.shift;
        // Triangles of one sector write the same values, so a record they share may be written
        // several times without harm.
        const int32_t r = tri.nrm[slot.k];
        if (m->gy && r >= 1 && r <= m->nn) {
            dravik_normal &g = m->gy[r];
            const vec n = c.vertex_normal[slot.side];
            g.x = n.x, g.y = n.y, g.z = n.z;
            g.gap = c.side_gap[slot.side];
        }
    }
}

// Visits the vertices in order and moves them in place, so later ones see earlier moves. Returns
// the summed displacement per eligible vertex as a percentage of dbx.
double relocate(dravik_mesh *m, dravik_settings *s, double budget, variant kind, int32_t *moved)
{
    double tolerance = s->levels * s->level_length;
    if (kind == SHAPE && s->mode == 1) tolerance = PLAIN_SURFACE_FIT;
    const double level_cos = s->level_gap_cos;
    // Cosine of twice the level angle: a level of 15 degrees (0.966) gives 30 degrees (0.866). The
    // clamp keeps acos within its domain.
    const double threshold = std::cos(2.0 * std::acos(std::clamp(level_cos, -1.0, 1.0)));
    int32_t eligible = 0, count = 0;
    double sum = 0.0;
    // One work area per thread, reused for each vertex; gather_fan resets its count.
    static thread_local work_area w;
    for (int32_t p = 1; p <= m->nv; ++p) {
        dravik_vertex &vertex = m->vx[p];
        if (vertex.ball <= 0 || (vertex.kind != 0 && vertex.kind != 2) || vertex.fixed) continue;
        // The mark is set before the fan is examined, so it does not tell whether the vertex
        // moved.
        vertex.mark = 1;
        ++eligible;
        if (!gather_fan(m, p, &w) || w.count == 0) continue;
        fit f;
        if (vertex.kind == 0) {
            if (!regular_fit(m, p, w, tolerance, &f)) continue;
        } else if (!ridge_fit(m, s, p, w, tolerance, kind, &f)) {
            const dravik_triangle &tri = m->sx[w.fan[0].t];
            const int edge = m->mod3[w.fan[0].k + 2];
            if (tri.edge_kind[edge] == DRAVIK_EDGE_SMOOTH && tri.adj[edge] != 0) --eligible;
            continue;
        }
        target_result target;
        const bool targeted = kind == SHAPE ? shape_target(m, p, w, &target)
                                            : gap_target(m, p, w, threshold, s->tolerance, &target);
        if (!targeted) continue;
        const vec origin = position(m, p);
        for (double step = STEP_START;;) {
            // The step shrinks before its first use, so the first try is 0.4 of the way to the
            // target.
            step -= STEP;
            if (!(step > 0.0)) break;
            // Later steps are shorter still, so the search ends once a move drops below one
            // percent of the shortest edge.
            if (kind == SHAPE && norm(step * target.delta) < target.min_step) break;
            candidate c;
            if (!place(f, origin, target.delta, step, &c)) continue;
            if (!accept(m, s, p, w, f, target, budget, kind, level_cos, &c)) continue;
            sum += norm(c.x - origin);
            apply_move(m, p, w, c);
            ++count;
            break;
        }
    }
    if (moved) *moved = count;
    const double dbx = m->dbx > 0.0 ? m->dbx : 1.0;
    // For example, a sum of 2 over 4 eligible vertices with dbx = 100 gives 0.5 percent.
    return eligible > 0 ? 100.0 * sum / (eligible * dbx) : 0.0;
}

}  // namespace

double dravik_relocate_points_shape(dravik_mesh *m, dravik_settings *s, double budget, int32_t *moved)
{
    return relocate(m, s, budget, SHAPE, moved);
}

double dravik_relocate_points_gap(dravik_mesh *m, dravik_settings *s, double budget)
{
    return relocate(m, s, budget, GAP, nullptr);
}
