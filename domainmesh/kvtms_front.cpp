// Field points by the advancing front: layer after layer from the boundary
// inwards, the triangles whose edges are short enough in the metric are
// accepted, and on the inner side of every front edge one candidate (an
// equilateral apex, for triangle elements) or the corners of a square (for
// the quadrangle elements) are placed at unit metric distance, refined,
// tested and inserted.
#include <algorithm>
#include <cmath>

#include "common/clock.h"
#include "domainmesh/kvtms.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
constexpr double NO_EDGE_SIZE = 1e38;
// Triangle marks of the front: reached by a front edge in this iteration.
constexpr int32_t MARK_FRONT = -2;
// The edge stamp that no point carries: every point takes part in the
// proximity test.
constexpr int32_t STAMP_NONE = -2;
// Length tests.
constexpr double SQRT2 = 1.4142135623730951;
constexpr double TWO_POW_3_4 = 1.681792830507429;
constexpr double TWO_POW_1_4 = 1.189207115002721;
constexpr double CAPPED_LENGTH = 1.01;
// sqrt(3) / 4: the apex of the equilateral candidate.
constexpr double SQRT3_4 = 0.4330127018922193;
// Candidate offsets are clamped to this many internal units per component.
constexpr double OFFSET_MAX = 47453131.0;
// The frame's range of coordinates a refined triangle candidate must keep.
constexpr double COORD_MIN = 10001.0;
constexpr double COORD_MAX = 33544430.0;
// Refinement: passes, and the relative squared move that ends it.
constexpr int REFINE_PASSES = 50;
constexpr double REFINE_MOVE = 0.001;
// Report lines of the builders: capacity and interruption.
constexpr int LINE_TRIANGLE_MEMORY = 10103, LINE_TRIANGLE_STOP = 10109;
constexpr int LINE_APEX_MEMORY = 10349, LINE_APEX_STOP = 10355;
constexpr int LINE_CORNER_A_MEMORY = 10557, LINE_CORNER_A_STOP = 10563;
constexpr int LINE_CORNER_B_MEMORY = 10763, LINE_CORNER_B_STOP = 10769;

enum { BUILD_OK = 0, BUILD_MEMORY = 1, BUILD_STOPPED = 2 };

double rounded(double v) { return std::trunc(v + 0.5); }

double clamp_offset(double v) { return std::clamp(v, -OFFSET_MAX, OFFSET_MAX); }

// ---- Length tests ------------------------------------------------------------------------

// The metric length of edge k of triangle t, from its cache, the
// neighbour's, or measured (and cached on both sides).
double edge_length(tvw *w, int32_t t, int k)
{
    kvtms_msh *m = w->msh;
    kvtms_triangle &x = m->sx[t];
    if (x.len[k] >= 0) return x.len[k];
    const int32_t n = x.adj[k];
    if (n != 0 && m->sx[n].len[x.adj_index[k]] >= 0) {
        x.len[k] = m->sx[n].len[x.adj_index[k]];
        return x.len[k];
    }
    kvtms_vertex *a = &m->vx[x.v[(k + 1) % 3]], *b = &m->vx[x.v[(k + 2) % 3]];
    kvtms_edge_metric_samples_bounded(w, a, b);
    const double l = kvtms_edge_graduation(w, a, b);
    m->sx[t].len[k] = l;
    if (n != 0) m->sx[n].len[m->sx[t].adj_index[k]] = l;
    return l;
}

template <typename Pass>
void accept_by_length(tvw *w, int32_t *count, Pass passes)
{
    kvtms_msh *m = w->msh;
    for (int32_t e = 1; e <= m->gsx[0]; ++e) {
        const int32_t t = m->gsx[e];
        if (m->sx[t].mark != 0) continue;
        if (!passes(t)) continue;
        m->sx[t].mark = m->iteration;
        *count += 1;
    }
}

// ---- Candidates -------------------------------------------------------------------------

struct front_edge {
    int32_t triangle;
    int32_t a, b;  // the edge A -> B, the triangle on its left
};

struct builder {
    tvw *w;
    int32_t *rejected;
    bool triangles;  // the equilateral builder (centroid fallback, range test)
};

// The current point at slot nv + 1, placed at (x, y).
kvtms_vertex &place_candidate(tvw *w, double x, double y)
{
    kvtms_msh *m = w->msh;
    const int32_t k = m->nv + 1;
    kvtms_vertex &v = m->vx[k];
    v.x = x;
    v.y = y;
    m->ipoint = k;
    m->point_rec = &v;
    m->point_x = x;
    m->point_y = y;
    return v;
}

double distance2(double ax, double ay, double bx, double by) { return (ax - bx) * (ax - bx) + (ay - by) * (ay - by); }

// Locates the candidate; the triangle builder retries once from the
// centroid of the front triangle.
bool locate(const builder &b, const front_edge &f)
{
    tvw *w = b.w;
    if (kvtms_new_point_metric(w)) return true;
    if (!b.triangles) return false;
    const kvtms_msh *m = w->msh;
    const kvtms_triangle &t = m->sx[f.triangle];
    double cx = 0, cy = 0;
    for (int i = 0; i < 3; ++i) {
        cx += m->vx[t.v[i]].x;
        cy += m->vx[t.v[i]].y;
    }
    place_candidate(w, rounded(cx / 3), rounded(cy / 3));
    return kvtms_new_point_metric(w) != 0;
}

// Moves the candidate until its metric distances to A and B are the aimed
// ones; false when it is dropped.
bool refine(const builder &b, const front_edge &f, double aim_a, double aim_b)
{
    tvw *w = b.w;
    kvtms_msh *m = w->msh;
    for (int pass = 0; pass < REFINE_PASSES; ++pass) {
        if (!locate(b, f)) return false;
        kvtms_vertex &c = m->vx[m->nv + 1];
        kvtms_vertex *va = &m->vx[f.a], *vb = &m->vx[f.b];
        double pa[2], pb[2];
        kvtms_edge_metric_samples_bounded(w, va, &c);
        if (!kvtms_edge_point_at_length(w, va, &c, pa, aim_a)) return false;
        kvtms_edge_metric_samples_bounded(w, vb, &c);
        if (!kvtms_edge_point_at_length(w, vb, &c, pb, aim_b)) return false;
        const double nx = (pa[0] + pb[0]) / 2, ny = (pa[1] + pb[1]) / 2;
        if (!std::isfinite(nx) || !std::isfinite(ny)) return false;
        if (b.triangles && (nx < COORD_MIN || nx > COORD_MAX || ny < COORD_MIN || ny > COORD_MAX)) return false;
        const double ox = c.x, oy = c.y;
        const double move = distance2(ox, oy, nx, ny);
        place_candidate(w, rounded(nx), rounded(ny));
        if (move < REFINE_MOVE * distance2(va->x, va->y, ox, oy) && move < REFINE_MOVE * distance2(vb->x, vb->y, ox, oy))
            return true;
    }
    return true;
}

// Builds one candidate at offset (ox, oy) from `from`, refines and tests it;
// BUILD_OK, or the failure with the error record set.
int build_candidate(const builder &b, const front_edge &f, int32_t from, double ox, double oy, double aim_a,
                    double aim_b, int line_memory, int line_stop)
{
    tvw *w = b.w;
    kvtms_msh *m = w->msh;
    const kvtms_vertex &o = m->vx[from];
    kvtms_vertex &c = m->vx[m->nv + 1];
    c = kvtms_vertex{};
    place_candidate(w, rounded(o.x + clamp_offset(ox)), rounded(o.y + clamp_offset(oy)));
    if (!refine(b, f, aim_a, aim_b)) return BUILD_OK;
    if (!kvtms_new_point_metric(w)) return BUILD_OK;
    int32_t cell = 0;
    double sqrtdet = 0;
    if (kvtms_point_in_domain(w) != 1 || kvtms_check_point_proximity(w, &cell, &sqrtdet) != 1) {
        *b.rejected += 1;
        return BUILD_OK;
    }
    if (m->nv + 1 > m->vcap) {
        tvw_set_error(w, KVTMS_SOURCE, line_memory, TVW_ERR_MEMORY, "      error insufficient memory!\n");
        return BUILD_MEMORY;
    }
    m->nv += 1;
    kvtms_vertex &v = m->vx[m->nv];
    v.sqrtdet = sqrtdet;
    v.w = 1.0;
    v.simplex = 0;
    v.prev = v.next = 0;
    v.stamp = v.iter = m->iteration;
    v.cell_next = m->gln[cell];
    m->gln[cell] = m->nv;
    if (tarnel_check_interrupt(w)) {
        tvw_set_error(w, KVTMS_SOURCE, line_stop, TVW_ERR_INTERRUPTION, "      interruption initiated by a user.\n");
        return BUILD_STOPPED;
    }
    return BUILD_OK;
}

// The sums S11, S12, S22 of the two ends' metrics over their sqrt(det).
void turn_sums(const kvtms_vertex &a, const kvtms_vertex &b, double s[3])
{
    s[0] = s[1] = s[2] = 0;
    for (const kvtms_vertex *v : {&a, &b}) {
        if (!(v->sqrtdet > 0) || !std::isfinite(v->sqrtdet)) continue;
        s[0] += v->m11 / v->sqrtdet;
        s[1] += v->m12 / v->sqrtdet;
        s[2] += v->m22 / v->sqrtdet;
    }
}

int equilateral_candidate(const builder &b, const front_edge &f)
{
    const kvtms_msh *m = b.w->msh;
    const kvtms_vertex &a = m->vx[f.a], &v = m->vx[f.b];
    const double dx = v.x - a.x, dy = v.y - a.y;
    double s[3];
    turn_sums(a, v, s);
    const double q11 = SQRT3_4 * s[0], q12 = SQRT3_4 * s[1], q22 = SQRT3_4 * s[2];
    return build_candidate(b, f, f.a, (0.5 - q12) * dx - q22 * dy, q11 * dx + (0.5 + q12) * dy, 1.0, 1.0,
                           LINE_TRIANGLE_MEMORY, LINE_TRIANGLE_STOP);
}

int square_candidates(const builder &b, const front_edge &f, int32_t flag)
{
    tvw *w = b.w;
    kvtms_msh *m = w->msh;
    const kvtms_vertex &a = m->vx[f.a], &v = m->vx[f.b];
    const double dx = v.x - a.x, dy = v.y - a.y;
    double s[3];
    turn_sums(a, v, s);
    const double jx = 0.5 * (-s[1] * dx - s[2] * dy), jy = 0.5 * (s[0] * dx + s[1] * dy);
    if (flag == KVTMS_FLAG_FREE && kvtms_edge_length(w, &m->vx[f.a], &m->vx[f.b]) > TWO_POW_1_4)
        return build_candidate(b, f, f.a, 0.25 * ((2 - s[1]) * dx - s[2] * dy), 0.25 * (s[0] * dx + (s[1] + 2) * dy), 1.0,
                               1.0, LINE_APEX_MEMORY, LINE_APEX_STOP);
    const int status = build_candidate(b, f, f.a, jx, jy, 1.0, SQRT2, LINE_CORNER_A_MEMORY, LINE_CORNER_A_STOP);
    if (status != BUILD_OK) return status;
    return build_candidate(b, f, f.b, jx, jy, SQRT2, 1.0, LINE_CORNER_B_MEMORY, LINE_CORNER_B_STOP);
}

void create_points(tvw *w, int32_t *status, int32_t *rejected, bool triangles)
{
    kvtms_msh *m = w->msh;
    *rejected = 0;
    const builder b{w, rejected, triangles};
    for (int32_t e = 1; e <= m->gsx[0]; ++e) {
        const int32_t t = m->gsx[e];
        if (m->sx[t].mark != 0) continue;
        for (int k = 0; k < 3; ++k) {
            const kvtms_triangle &x = m->sx[t];
            const int32_t n = x.adj[k];
            const int32_t nmark = m->sx[n].mark;
            if (!((nmark != 0 || x.flag[k] != KVTMS_FLAG_FREE) && nmark != MARK_FRONT)) continue;
            m->sx[t].mark = MARK_FRONT;
            const front_edge f{t, x.v[(k + 1) % 3], x.v[(k + 2) % 3]};
            const int result = triangles ? equilateral_candidate(b, f) : square_candidates(b, f, x.flag[k]);
            if (result != BUILD_OK) {
                *status = result;
                return;
            }
        }
    }
}

void reset_lengths(kvtms_triangle &x) { x.len[0] = x.len[1] = x.len[2] = -1.0; }

// The work list from every triangle slot: the triangles not yet reached
// (mark 0), ascending; every triangle of mark 0 or below forgets its
// lengths.
void rebuild_work_list(kvtms_msh *m)
{
    int32_t count = 0;
    for (int32_t t = 1; t <= m->nt; ++t) {
        kvtms_triangle &x = m->sx[t];
        if (x.mark <= 0) reset_lengths(x);
        if (x.mark == 0) m->gsx[++count] = t;
    }
    m->gsx[0] = count;
}

// The same list without visiting every slot, when the front triangles of
// the last iteration were all accepted at its end (no mark -2 is left).
// The triangles of mark 0 are then those of the last list still at 0 and
// those that the last insertions made, all of which hold a new point; the
// other triangles of mark 0 or below whose lengths may be cached are the
// outside triangles along the boundary, kept at the top of `gsx`.  A
// triangle already taken carries `stamp` in its `cavity_pos` (scratch
// between two insertions).
struct front_state {
    int32_t outside_first;  // gsx[outside_first .. sx_cap - 1]: the outside triangles along the boundary
    int32_t new_first, new_last;  // the points inserted by the last iteration
};

void collect(kvtms_msh *m, int32_t t, int32_t stamp, int32_t *count)
{
    kvtms_triangle &x = m->sx[t];
    if (x.mark != 0 || x.cavity_pos == stamp) return;
    x.cavity_pos = stamp;
    m->gsx[++*count] = t;
}

// The triangles around an inserted vertex (none for a vertex that did not
// enter the mesh).
template <typename Visit>
void around_vertex(const kvtms_msh *m, int32_t p, Visit visit)
{
    const int32_t start = m->vx[p].simplex;
    if (start <= 0) return;
    visit(start);
    for (int direction = 0; direction < 2; ++direction) {
        int32_t t = start;
        for (int64_t guard = 0; guard <= static_cast<int64_t>(m->nt); ++guard) {
            const kvtms_triangle &x = m->sx[t];
            const int ip = x.v[0] == p ? 0 : (x.v[1] == p ? 1 : 2);
            const int32_t n = x.adj[direction == 0 ? (ip + 1) % 3 : (ip + 2) % 3];
            if (n == 0 || n == start) {
                if (n == start) return;  // the whole ball in one direction
                break;
            }
            visit(n);
            t = n;
        }
    }
}

// False when the list would reach the outside triangles (a boundary
// triangle replaced by the insertions): the caller then visits every slot.
bool update_work_list(kvtms_msh *m, const front_state &s, int32_t stamp)
{
    int32_t count = 0;
    bool room = true;
    auto take = [&](int32_t t) {
        if (count + 1 >= s.outside_first) room = false;
        if (room) collect(m, t, stamp, &count);
    };
    const int32_t previous = m->gsx[0];
    for (int32_t e = 1; e <= previous; ++e) take(m->gsx[e]);
    if (!room) return false;
    count = kvtms_collect_around_vertices(m, s.new_first, s.new_last, stamp, count, s.outside_first);
    if (count < 0) return false;
    std::sort(m->gsx + 1, m->gsx + 1 + count);
    m->gsx[0] = count;
    for (int32_t e = 1; e <= count; ++e) reset_lengths(m->sx[m->gsx[e]]);
    for (int64_t e = s.outside_first; e < m->sx_cap; ++e) {
        kvtms_triangle &x = m->sx[m->gsx[e]];
        if (x.mark == -1) reset_lengths(x);
    }
    return true;
}

// The outside triangles along the domain's boundary, at the top of `gsx`;
// returns the index of the first.
int32_t list_outside_triangles(kvtms_msh *m, int32_t stamp)
{
    int64_t first = m->sx_cap;
    for (int32_t t = 1; t <= m->nt; ++t) {
        const kvtms_triangle &x = m->sx[t];
        if (x.mark == -1) continue;
        for (int k = 0; k < 3; ++k) {
            const int32_t n = x.adj[k];
            if (n == 0 || m->sx[n].mark != -1 || m->sx[n].cavity_pos == stamp) continue;
            m->sx[n].cavity_pos = stamp;
            m->gsx[--first] = n;
        }
    }
    return static_cast<int32_t>(first);
}

// Accepts the front triangles of this iteration (mark -2); their count.
int32_t convert_front(kvtms_msh *m, bool everywhere)
{
    int32_t converted = 0;
    auto convert = [&](int32_t t) {
        if (m->sx[t].mark != MARK_FRONT) return;
        m->sx[t].mark = m->iteration;
        converted += 1;
    };
    if (everywhere)
        for (int32_t t = 1; t <= m->nt; ++t) convert(t);
    else
        for (int32_t e = 1; e <= m->gsx[0]; ++e) convert(m->gsx[e]);
    return converted;
}

}  // namespace

int32_t kvtms_collect_around_vertices(kvtms_msh *m, int32_t first, int32_t last, int32_t stamp, int32_t count,
                                      int64_t limit)
{
    bool room = true;
    auto take = [&](int32_t t) {
        if (count + 1 >= limit) room = false;
        if (room) collect(m, t, stamp, &count);
    };
    for (int32_t p = first; p <= last && room; ++p) around_vertex(m, p, take);
    return room ? count : -1;
}

void kvtms_front_accept_p1(tvw *w, int32_t *count)
{
    accept_by_length(w, count, [w](int32_t t) {
        for (int k = 0; k < 3; ++k)
            if (!(edge_length(w, t, k) <= SQRT2)) return false;
        return true;
    });
}

void kvtms_front_accept_quad(tvw *w, int32_t *count)
{
    accept_by_length(w, count, [w](int32_t t) {
        int short_edges = 0;
        bool all = true;
        for (int k = 0; k < 3; ++k) {
            const double l = edge_length(w, t, k);
            if (!(l <= TWO_POW_3_4)) all = false;
            if (l <= TWO_POW_1_4) short_edges += 1;
        }
        return all && short_edges >= 2;
    });
}

void kvtms_front_accept_capped(tvw *w, int32_t *count)
{
    accept_by_length(w, count, [w](int32_t t) {
        for (int k = 0; k < 3; ++k)
            if (!(edge_length(w, t, k) <= CAPPED_LENGTH)) return false;
        return true;
    });
}

void kvtms_front_create_points(tvw *w, int32_t *status, int32_t *rejected) { create_points(w, status, rejected, true); }

void kvtms_front_create_points_quad(tvw *w, int32_t *status, int32_t *rejected)
{
    create_points(w, status, rejected, false);
}

void kvtms_field_points_insertion_advancing_front(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< FIELD POINTS INSERTION (ADVANCING FRONT) >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    if (w->env.metric_flag == 0) w->env.edgesizemax = NO_EDGE_SIZE;
    m->edge_stamp = STAMP_NONE;
    const bool triangles = w->env.element[0] == 'p';
    tvw_error kept = w->err;
    kept.status = TVW_OK;
    // Without an edge-size bound every front triangle is accepted at the
    // end of its iteration: the lists follow the insertions.
    const bool uncapped = w->env.edgesizemax == NO_EDGE_SIZE;
    front_state state{static_cast<int32_t>(m->sx_cap), 0, -1};
    for (;;) {
        const int32_t stamp = -(m->iteration + 1);
        if (!(uncapped && m->iteration > 0 && state.new_last >= 0 && update_work_list(m, state, stamp))) {
            rebuild_work_list(m);
            if (uncapped) state.outside_first = list_outside_triangles(m, stamp);
        }
        m->iteration += 1;
        int32_t accepted = 0;
        if (!uncapped) kvtms_front_accept_capped(w, &accepted);
        else if (triangles) kvtms_front_accept_p1(w, &accepted);
        else kvtms_front_accept_quad(w, &accepted);
        const int32_t first = m->nv + 1;
        int32_t status = 0, rejected = 0;
        if (triangles) kvtms_front_create_points(w, &status, &rejected);
        else kvtms_front_create_points_quad(w, &status, &rejected);
        kept = w->err;
        tvw_clear_error(w);
        for (int32_t k = first; k <= m->nv; ++k) {
            kvtms_set_current_point(w, k);
            kvtms_insert_point(w);
            m->ilast = k;
            // A refused point is dropped; a full triangle array (the
            // insertion left its cavity half filled) stops the stage with
            // its code 2 for the retry.
            const bool full = w->err.status == TVW_ERR_MEMORY;
            if (full && kept.status == TVW_OK) kept = w->err;
            tvw_clear_error(w);
            if (full) break;
        }
        const int32_t converted = (uncapped || accepted == 0) ? convert_front(m, !uncapped) : 0;
        const int32_t created = m->nv - first + 1;
        state.new_first = first;
        state.new_last = m->nv;
        if (w->env.verb >= VERB_DETAIL)
            tvw_sendf(w, 0, "      iteration %3d  --> %7d   %7d   %6d\n", m->iteration - 1, created, rejected, converted);
        if (kept.status != TVW_OK) break;
        if (accepted == 0 && created == 0 && converted == 0) break;
        if (!(m->iteration < w->env.coiter)) break;
    }
    int32_t code = kept.status;
    int32_t last = 0;
    if (code == TVW_OK && m->rigid_on) {
        last = kvtms_rigid_corrections(w, "C");
        // A capacity failure of the correction is kept for the retry.
        if (w->err.status != TVW_OK) {
            kept = w->err;
            code = w->err.status;
        }
    }
    if (w->env.verb >= VERB_DETAIL) {
        if (m->rigid_on) tvw_sendf(w, 0, "      Correction %d points D %d\n", last, w->env.is);
        tvw_sendf(w, 0, "      number of points    --> %8d\n", m->nv);
        tvw_sendf(w, 0, "      number of triangles --> %8d\n", m->nt);
    }
    kvtms_field_points_report(w, start);
    if (code != TVW_OK) w->err = kept;
    else tvw_clear_error(w);
}
