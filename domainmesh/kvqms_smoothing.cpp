// Smoothing of the quadrilateral mesher's meshes: each free vertex moves, one
// at a time, towards the mean of points placed at the metric lengths of its
// edges and diagonals, with a relaxation factor lowered until no element
// around it falls below a threshold.  One procedure serves the quad-dominant
// mesh `cx` and the all-quadrangle mesh `cbx`.
#include <cmath>

#include "common/clock.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"

namespace {

constexpr int LINE_SCRATCH = 3460;
constexpr int32_t PASSES = 10;
constexpr double OMEGA_START = 0.45;
constexpr double OMEGA_STEP = 0.05;
constexpr double THRESHOLD_RATIO = 0.99;
constexpr double THRESHOLD_FLOOR = 0.001;
constexpr int32_t PROGRESS_EVERY = 50000;
constexpr int32_t BOX_CORNERS = 4;
const double SQRT2 = std::sqrt(2.0);

bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

kvqms_metric metric_of(const kvqms_vertex &x) { return kvqms_metric{x.m11, x.m12, x.m22}; }

// What one variant smooths and how.
struct variant {
    kvqms_complix *mesh;
    int32_t count;           // complixes 1..count
    int32_t first, last;     // vertices examined
    int32_t fixed_lo, fixed_hi;  // vertices in this range never move
    bool skip_degenerate;    // degenerate complixes do not lower the threshold
    double edge_divisor, diagonal_divisor;
};

// Position of vertex k in complix c: 0, 1, 2 by v[0..2], else 3.
int32_t position(const kvqms_complix &c, int32_t k)
{
    if (c.v[0] == k) return 0;
    if (c.v[1] == k) return 1;
    if (c.v[2] == k) return 2;
    return 3;
}

enum walk_end { WALK_CLOSED, WALK_STOPPED, WALK_BROKEN };

// Calls f(c, complix, i, n) for the complixes around vertex k in walk order
// (n = 1, 2, ...) until f returns false or the walk is back at its start.  A
// walk that meets no neighbour, a complix without k, or more than `limit`
// complixes is broken.
template <class F>
walk_end walk_around(const kvqms_share *q, const variant &v, int32_t k, int32_t limit, F f)
{
    const int32_t c0 = q->qvx[k].complix;
    int32_t c = c0, n = 0;
    do {
        if (c < 1 || c > v.count || ++n > limit) return WALK_BROKEN;
        const kvqms_complix &x = v.mesh[c];
        const int32_t i = position(x, k);
        if (i >= x.nvert || x.v[i] != k) return WALK_BROKEN;
        if (!f(c, x, i, n)) return WALK_STOPPED;
        c = x.adj[x.nvert == 4 ? q->prev4[i] : q->prev3[i]];
    } while (c != c0);
    return WALK_CLOSED;
}

struct point_sum {
    double u = 0.0, v = 0.0;
    int32_t n = 0;
    // Adds P_x + (P_k - P_x) / (divisor L(x, k)); an edge of no metric length
    // adds nothing.
    void add(tvw *w, const kvqms_vertex &x, const kvqms_vertex &k, double divisor)
    {
        const double length = kvqms_edge_length(w, &x, &k);
        if (!(length > 0.0) || !std::isfinite(length)) return;
        const double f = 1.0 / (divisor * length);
        u += x.u + (k.u - x.u) * f;
        v += x.v + (k.v - x.v) * f;
        ++n;
    }
};

// The target of vertex k; false when its walk is broken.
bool target_of(tvw *w, const variant &v, int32_t k, int32_t limit, double target[2])
{
    kvqms_share *q = kvqms_share_of(w);
    point_sum sum;
    const kvqms_vertex &pk = q->qvx[k];
    const walk_end end = walk_around(q, v, k, limit, [&](int32_t, const kvqms_complix &x, int32_t i, int32_t) {
        const bool quad = x.nvert == 4;
        sum.add(w, q->qvx[x.v[quad ? q->next4[i] : q->next3[i]]], pk, v.edge_divisor);
        if (quad) sum.add(w, q->qvx[x.v[q->opp4[i]]], pk, v.diagonal_divisor);
        return true;
    });
    if (end != WALK_CLOSED) return false;
    target[0] = sum.n > 0 ? sum.u / sum.n : pk.u;
    target[1] = sum.n > 0 ? sum.v / sum.n : pk.v;
    return true;
}

double threshold_of(const kvqms_share *q, const variant &v, int32_t k, int32_t limit)
{
    double q_min = 1.0;
    (void)walk_around(q, v, k, limit, [&](int32_t, const kvqms_complix &x, int32_t, int32_t) {
        if ((!v.skip_degenerate || x.degenerate == 0) && x.quality < q_min) q_min = x.quality;
        return true;
    });
    const double threshold = THRESHOLD_RATIO * q_min;
    return threshold < THRESHOLD_FLOOR ? THRESHOLD_FLOOR : threshold;
}

// Whether every complix around k keeps `threshold` with k at p; the trial
// qualities go to scratch[1..].
bool trial(tvw *w, const variant &v, int32_t k, int32_t limit, const double p[2], double threshold, double *scratch)
{
    kvqms_share *q = kvqms_share_of(w);
    const walk_end end = walk_around(q, v, k, limit, [&](int32_t, const kvqms_complix &x, int32_t i, int32_t n) {
        const double quality =
            x.nvert == 4
                ? kvqms_trial_quad_quality(w, p, k, x.v[q->next4[i]], x.v[q->opp4[i]], x.v[q->prev4[i]])
                : kvqms_trial_triangle_quality(w, p, k, x.v[q->next3[i]], x.v[q->prev3[i]]);
        scratch[n] = quality;
        return quality >= threshold;
    });
    return end == WALK_CLOSED;
}

void accept(kvqms_share *q, const variant &v, int32_t k, int32_t limit, const double p[2], const double *scratch)
{
    q->qvx[k].u = p[0];
    q->qvx[k].v = p[1];
    (void)walk_around(q, v, k, limit, [&](int32_t c, const kvqms_complix &, int32_t, int32_t n) {
        v.mesh[c].quality = scratch[n];
        return true;
    });
}

bool movable(const kvqms_share *q, const variant &v, int32_t k)
{
    return q->qvx[k].complix > 0 && (k < v.fixed_lo || k > v.fixed_hi);
}

// Moves vertex k once; false when no trial is accepted.
bool relax(tvw *w, const variant &v, int32_t k, int32_t limit, double *scratch, double *moved)
{
    kvqms_share *q = kvqms_share_of(w);
    double target[2];
    if (!target_of(w, v, k, limit, target)) return false;
    const double threshold = threshold_of(q, v, k, limit);
    if (detail(w) && k % PROGRESS_EVERY == 0) tvw_sendf(w, 0, "k --> %d, %lf %lf\n", k, target[0], target[1]);
    const double start[2] = {q->qvx[k].u, q->qvx[k].v};
    for (double omega = OMEGA_START; omega > 0.0; omega -= OMEGA_STEP) {
        const double p[2] = {start[0] + omega * (target[0] - start[0]), start[1] + omega * (target[1] - start[1])};
        if (!trial(w, v, k, limit, p, threshold, scratch)) continue;
        *moved += std::hypot(p[0] - start[0], p[1] - start[1]);
        accept(q, v, k, limit, p, scratch);
        return true;
    }
    return false;
}

void smooth(tvw *w, const variant &v)
{
    kvqms_share *q = kvqms_share_of(w);
    int32_t degree = 0;
    for (int32_t k = v.first; k <= v.last; ++k)
        if (movable(q, v, k) && q->qvx[k].degree > degree) degree = q->qvx[k].degree;
    double *scratch = static_cast<double *>(norvane_malloc((static_cast<size_t>(degree) + 1) * sizeof(double)));
    // A run that meets no memory for its scratch fails with code 2 rather
    // than hand on an unsmoothed mesh as a success.
    if (!scratch) {
        tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_SCRATCH, "smoothing scratch", static_cast<long long>(degree) + 1);
        return;
    }
    for (int32_t pass = 1; pass <= PASSES; ++pass) {
        int32_t examined = 0, failures = 0;
        double moved = 0.0;
        for (int32_t k = v.first; k <= v.last; ++k) {
            if (q->qvx[k].complix == -1 || !movable(q, v, k)) continue;
            ++examined;
            if (!relax(w, v, k, degree, scratch, &moved)) ++failures;
        }
        if (detail(w)) tvw_sendf(w, 0, "move %2d --> %8d   %8d    %lf\n", pass, examined, failures, moved);
    }
    norvane_free(scratch);
}

}  // namespace

double kvqms_trial_quad_quality(tvw *w, const double p[2], int32_t m, int32_t b, int32_t c, int32_t d)
{
    const kvqms_vertex *x = w->msh->quad.qvx;
    const double pb[2] = {x[b].u, x[b].v}, pc[2] = {x[c].u, x[c].v}, pd[2] = {x[d].u, x[d].v};
    const kvqms_metric mm = metric_of(x[m]), mb = metric_of(x[b]), mc = metric_of(x[c]), md = metric_of(x[d]);
    const double g[4] = {kvqms_corner_measure(kvqms_corner_angle(pd, p, pb, &mm)),
                         kvqms_corner_measure(kvqms_corner_angle(p, pb, pc, &mb)),
                         kvqms_corner_measure(kvqms_corner_angle(pb, pc, pd, &mc)),
                         kvqms_corner_measure(kvqms_corner_angle(pc, pd, p, &md))};
    double worst = g[0];
    for (double e : g) worst = e < worst ? e : worst;
    return worst;
}

double kvqms_trial_triangle_quality(tvw *w, const double p[2], int32_t m, int32_t b, int32_t c)
{
    const kvqms_vertex *x = w->msh->quad.qvx;
    const double pb[2] = {x[b].u, x[b].v}, pc[2] = {x[c].u, x[c].v};
    const kvqms_metric mm = metric_of(x[m]), mb = metric_of(x[b]), mc = metric_of(x[c]);
    double worst = kvqms_triangle_measure(p, pb, pc, &mm);
    const double others[2] = {kvqms_triangle_measure(p, pb, pc, &mb), kvqms_triangle_measure(p, pb, pc, &mc)};
    for (double e : others) worst = e < worst ? e : worst;
    return KVQMS_SHAPE_SCALE * worst;
}

void kvqms_geometry_optimization(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    kvqms_share *q = &m->quad;
    if (detail(w)) tvw_send(w, 0, "********** geometry optimization **********\n");
    const variant v{q->cx, q->ncx, m->nbv + 1, m->nv - BOX_CORNERS, 0, -1, true, 2.0, 2.0 * SQRT2};
    smooth(w, v);
}

void kvqms_complix_bis_optimization(tvw *w)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (!m) return;
    kvqms_share *q = &m->quad;
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< COMPLIX BIS OPTIMIZATION >>>>>>>>>>\n");
    const variant v{q->cbx, q->ncbx, m->nbv + 1, m->nv, q->nv_read - 3, q->nv_read, false, 1.0, SQRT2};
    smooth(w, v);
}

void kvqms_q1_bis_optimization(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (w->env.verb >= KVQMS_VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< Q1 MESH BIS OPTIMIZATION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    kvqms_complix_bis_optimization(w);
    if (w->err.status == TVW_OK) {
        kvqms_complix_bis_quality_stats(w);
        kvqms_edge_length_stats(w, 2);
    }
    const double elapsed = nv_cpu_clock_seconds() - start;
    q->time_stage[KVQMS_TIME_Q1_BIS_OPTIMIZATION] += elapsed;
    q->time_total += elapsed;
}
