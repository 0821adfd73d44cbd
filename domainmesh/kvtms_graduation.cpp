// The edge workers of the triangle mesher: the graduation of an edge (its
// cumulative metric length as a function of the edge parameter), the point at
// a given metric length, the length of an edge, and the bounded metric-sample
// walk that precedes them on the advancing front.
#include <algorithm>
#include <cmath>

#include "domainmesh/kvtms.h"

namespace {

// Fixed floor of the fine integrator, and the floor once the graduation has
// passed twice the piece threshold (or twice the length asked for).
constexpr double FINE_FLOOR = 5e-5;
// This is a width in the edge parameter. Halving from the whole edge, a piece of 0.0625 may still
// be cut, while its halves of 0.03125 are below the floor and end the recursion.
constexpr double COARSE_FLOOR = 0.05;
// The sample walk: steps allowed per triangle of the current mesh, plus a
// fixed allowance; samples kept free at the end of the table.
constexpr int64_t WALK_STEPS_PER_TRIANGLE = 7;
constexpr int64_t WALK_STEPS_MIN = 11;
// The walk tests its sample count only after appending, and closing the list adds one more entry.
// The margin absorbs those writes, so the end sample still fits in the table.
constexpr int32_t SAMPLE_MARGIN = 5;

enum { GEOM_PHYSICAL = 0, GEOM_SMALLER = 1, GEOM_ANISOTROPIC = 3 };

// In this mode the metrics inside a piece are rebuilt from the metrics at its two ends. In the
// other mode they are evaluated on the surface at each midpoint.
bool interpolated_mode(const tvw *w) { return w->env.metric_flag == 0 || w->env.bg == 1; }

// One size law from va at ta to vb at tb into (log flag, slope, intercept).
void size_law(const tvw *w, double va, double vb, double ta, double tb, int32_t *log_flag, double *slope,
              double *intercept)
{
    // The span divides both slopes below, so ta and tb must differ. The sample walk keeps this
    // true by appending only strictly increasing parameters.
    const double span = tb - ta;
    const double r = va > 0 ? vb / va : 0.0;
    // The geometric law is linear in the logarithm of the size. From 1 at t = 0 to 4 at t = 1 the
    // slope is ln 4, which gives 2 at the middle, where the linear law gives 2.5.
    if (kvtms_size_rule_geometric(w, r)) {
        *log_flag = 1;
        *slope = std::log(r) / span;
        *intercept = std::log(va) - *slope * ta;
        return;
    }
    *log_flag = 0;
    *slope = (vb - va) / span;
    *intercept = va - *slope * ta;
}

double law_at(int32_t log_flag, double slope, double intercept, double t)
{
    const double v = slope * t + intercept;
    return log_flag ? std::exp(v) : v;
}

// A size that is not positive yields 0, so its direction adds nothing to the metric and no
// division by zero occurs.
double inverse_square(double h) { return h > 0 ? 1.0 / (h * h) : 0.0; }

// The edge's (t, L) table: appends, or, when it is full, extends the last
// graduation so that the table still ends at the edge's end.
bool table_full(const kvtms_msh *m) { return static_cast<int64_t>(m->ngrad) + 1 >= m->tabm_cap; }

// The length passed in is cumulative, so overwriting the last entry of a full table loses
// intermediate points but not the total. With tabm_cap 4, ngrad stops at 3. The bound is that of
// tabm, so tabg needs at least as many entries.
void append_graduation(kvtms_msh *m, double t, double length)
{
    if (!table_full(m)) m->ngrad += 1;
    m->tabg[m->ngrad].t = t;
    m->tabg[m->ngrad].length = length;
}

double last_length(const kvtms_msh *m) { return m->tabg[m->ngrad].length; }

// Entry 0 is the origin (0, 0). It lets last_length return 0 on a fresh table and gives the point
// search a left neighbour for its first interval.
void start_table(kvtms_msh *m)
{
    m->ngrad = 0;
    m->tabg[0].t = 0.0;
    m->tabg[0].length = 0.0;
}

// The midpoint metric of a piece: from the descriptor in interpolated
// mode, else evaluated on the surface with the descriptor's size law.
void piece_metric(tvw *w, const kvtms_metric_sample *d, const kvtms_edge_frame *e, double t, double metric[3])
{
    if (interpolated_mode(w)) {
        kvtms_descriptor_metric(d, t, metric);
        return;
    }
    double h = 0;
    // The size law of the descriptor must be filled before this call, because its value at t is
    // handed to the surface evaluation as the hint.
    const double hint = law_at(d->log_h, d->slope_h, d->intercept_h, t);
    kvtms_surface_metric_at(w, e->x + t * e->du, e->y + t * e->dv, hint, metric, &h);
}

// The floor grows with the estimated length of the piece relative to LSS, which bounds the number
// of halvings on long pieces. A piece of 6 LSS gets 0.001 and one of 20 LSS gets 0.01. With LSS
// equal to 0 the ratio is taken as 1 and the finest floor applies.
double floor_of(const tvw *w, double delta)
{
    const double lss = w->env.LSS;
    const double rho = lss != 0 ? delta / lss : 1.0;
    if (rho > 10) return 0.01;
    if (rho > 5) return 0.001;
    if (rho > 2) return 0.0005;
    return FINE_FLOOR;
}

double metric_density(const kvtms_edge_frame *e, double m11, double m12, double m22)
{
    return kvtms_edge_density(e, m11, m12, m22);
}

template <typename V>
double vertex_density(const kvtms_edge_frame *e, const V &v)
{
    return metric_density(e, v.m11, v.m12, v.m22);
}

// The graduation of the sampled edge P1 -> P2 (samples 0..nsample), r being
// passed to every integrator call.
double graduate_samples(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2, double r)
{
    kvtms_msh *m = w->msh;
    kvtms_edge_frame e;
    kvtms_edge_frame_of(p1->x, p1->y, p2->x, p2->y, &e);
    start_table(m);
    kvtms_metric_sample *tab = m->tabm;
    // The density at the right end of a piece becomes the left density of the next one, so each
    // sample is evaluated once.
    double f_prev = vertex_density(&e, tab[0]);
    const double h1 = p1->h != 0 ? p1->h : 1.0;
    for (int32_t k = 1; k <= m->nsample; ++k) {
        const double fk = vertex_density(&e, tab[k]);
        const double t0 = tab[k - 1].t, t1 = tab[k].t;
        // A density is half the metric length of the whole edge under one metric, so the sum of
        // two densities times the parameter width is the trapezoid rule.
        const double delta = (t1 - t0) * (f_prev + fk);
        if (delta <= w->env.LSS) {
            tab[k].refined = 0;
            append_graduation(m, t1, last_length(m) + delta);
            f_prev = fk;
            continue;
        }
        const double tm = (t0 + t1) / 2;
        double metric[3];
        if (interpolated_mode(w)) {
            // The descriptor is stored in sample k and describes the piece that ends there,
            // between samples k - 1 and k.
            const double ma[3] = {tab[k - 1].m11, tab[k - 1].m12, tab[k - 1].m22};
            const double mb[3] = {tab[k].m11, tab[k].m12, tab[k].m22};
            kvtms_piece_descriptor(w, ma, mb, t0, t1, &tab[k]);
        } else {
            size_law(w, h1, p2->h, t0, t1, &tab[k].log_h, &tab[k].slope_h, &tab[k].intercept_h);
        }
        piece_metric(w, &tab[k], &e, tm, metric);
        const double fm = metric_density(&e, metric[0], metric[1], metric[2]);
        tab[k].refined = 1;
        const double floor = floor_of(w, delta);
        // The halves go in order of increasing t because each one adds its length to the last
        // table entry. Both get the floor derived from the length of the uncut piece.
        kvtms_graduate_piece(w, &tab[k], &e, t0, tm, f_prev, fm, r, floor);
        kvtms_graduate_piece(w, &tab[k], &e, tm, t1, fm, fk, r, floor);
        f_prev = fk;
    }
    return last_length(m);
}

// A common form for mesh vertices, placed by x and y, and background vertices, placed by u and v,
// so that both use the same length computation.
struct edge_end {
    double x, y, m11, m12, m22, h;
};

template <typename V>
edge_end end_of(const V &v, double x, double y)
{
    return edge_end{x, y, v.m11, v.m12, v.m22, v.h};
}

// The length of the edge a -> b from its end records; `always_descriptor`:
// the descriptor and its reconstruction whatever the mode.
double length_from_ends(tvw *w, const edge_end &a, const edge_end &b, bool always_descriptor)
{
    kvtms_msh *m = w->msh;
    kvtms_edge_frame e;
    kvtms_edge_frame_of(a.x, a.y, b.x, b.y, &e);
    start_table(m);
    const double f0 = metric_density(&e, a.m11, a.m12, a.m22), f1 = metric_density(&e, b.m11, b.m12, b.m22);
    // The parameter width is 1 here, so the sum of the densities is already the trapezoid length,
    // and a short edge needs no midpoint metric.
    if (f0 + f1 <= w->env.LSS) {
        append_graduation(m, 1.0, f0 + f1);
        return f0 + f1;
    }
    kvtms_metric_sample d{};
    d.t = 1.0;
    d.m11 = b.m11;
    d.m12 = b.m12;
    d.m22 = b.m22;
    double metric[3];
    const double ma[3] = {a.m11, a.m12, a.m22}, mb[3] = {b.m11, b.m12, b.m22};
    // The size law is filled in both modes, since piece_metric reads it for its hint whenever a
    // deeper midpoint is evaluated on the surface.
    size_law(w, a.h != 0 ? a.h : 1.0, b.h, 0.0, 1.0, &d.log_h, &d.slope_h, &d.intercept_h);
    if (always_descriptor || interpolated_mode(w)) {
        kvtms_piece_descriptor(w, ma, mb, 0.0, 1.0, &d);
        kvtms_descriptor_metric(&d, 0.5, metric);
    } else {
        piece_metric(w, &d, &e, 0.5, metric);
    }
    d.refined = 1;
    const double fm = metric_density(&e, metric[0], metric[1], metric[2]);
    const double floor = floor_of(w, f0 + f1);
    kvtms_graduate_piece(w, &d, &e, 0.0, 0.5, f0, fm, 0.0, floor);
    kvtms_graduate_piece(w, &d, &e, 0.5, 1.0, fm, f1, 0.0, floor);
    return last_length(m);
}

// The whole record is cleared first, so no descriptor or refined mark from an earlier edge stays
// in a reused table entry.
void sample_of_vertex(kvtms_metric_sample *s, double t, const kvtms_vertex *v)
{
    *s = kvtms_metric_sample{};
    s->t = t;
    s->m11 = v->m11;
    s->m12 = v->m12;
    s->m22 = v->m22;
}

bool inside_reference(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nbref; }

}  // namespace

// The quadratic terms carry a factor of one quarter, so that the root taken in kvtms_edge_density
// is half a length. For the edge (3, 4) with the identity metric the density is 2.5, and two ends
// together give 5.
void kvtms_edge_frame_of(double x1, double y1, double x2, double y2, kvtms_edge_frame *e)
{
    e->x = x1;
    e->y = y1;
    e->du = x2 - x1;
    e->dv = y2 - y1;
    e->q11 = e->du * e->du / 4;
    e->q12 = e->du * e->dv / 2;
    e->q22 = e->dv * e->dv / 4;
}

double kvtms_edge_density(const kvtms_edge_frame *e, double m11, double m12, double m22)
{
    const double r = e->q11 * m11 + e->q12 * m12 + e->q22 * m22;
    // A zero or negative form, from a zero-length edge or a metric that is not positive, counts as
    // density 0 and the root is never taken of a negative number.
    return r > 0 ? std::sqrt(r) : 0.0;
}

// The two end metrics are reduced to a pair of directions with one size per direction at each end,
// and each pair of sizes gets its own law. The p and q terms are the fixed matrices that the
// inverse squared sizes weight later. With directions (1, 0) and (0, 1) they are diag(1, 0) and
// diag(0, 1), so sizes 0.5 and 2 rebuild diag(4, 0.25).
void kvtms_piece_descriptor(const tvw *w, const double ma[3], const double mb[3], double ta, double tb,
                            kvtms_metric_sample *d)
{
    double sa[2], sb[2], e1[2], e2[2];
    kvtms_metric_reduce_pair(w, ma, mb, sa, sb, e1, e2);
    size_law(w, sa[0], sb[0], ta, tb, &d->log_size1, &d->slope1, &d->intercept1);
    size_law(w, sa[1], sb[1], ta, tb, &d->log_size2, &d->slope2, &d->intercept2);
    d->p11 = e2[1] * e2[1];
    d->q11 = e1[1] * e1[1];
    d->p12 = -e2[0] * e2[1];
    d->q12 = -e1[0] * e1[1];
    d->p22 = e2[0] * e2[0];
    d->q22 = e1[0] * e1[0];
}

void kvtms_descriptor_metric(const kvtms_metric_sample *d, double t, double metric[3])
{
    const double i1 = inverse_square(law_at(d->log_size1, d->slope1, d->intercept1, t));
    const double i2 = inverse_square(law_at(d->log_size2, d->slope2, d->intercept2, t));
    metric[0] = i1 * d->p11 + i2 * d->q11;
    metric[1] = i1 * d->p12 + i2 * d->q12;
    metric[2] = i1 * d->p22 + i2 * d->q22;
}

void kvtms_size_descriptor(const tvw *w, double ha, double hb, double ta, double tb, kvtms_metric_sample *d)
{
    size_law(w, ha, hb, ta, tb, &d->log_h, &d->slope_h, &d->intercept_h);
}

// A piece is halved until its trapezoid length is at most LSS, its width reaches the floor, or the
// table is full. Each leaf appends one entry, and since the left half runs first the table grows
// in order of t.
void kvtms_graduate_piece(tvw *w, const kvtms_metric_sample *d, const kvtms_edge_frame *e, double t0, double t1,
                          double f0, double f1, double r, double floor)
{
    kvtms_msh *m = w->msh;
    const double lss = w->env.LSS;
    const double done = last_length(m);
    // The choice is made again at every call from the length accumulated so far. With LSS at 0.1,
    // pieces handled after the table has passed 0.2 are no longer cut below a width of 0.05. The
    // caller's floor is what goes down the recursion, not this one.
    const double effective = (done > 2 * lss || (r != 0 && done > 2 * r)) ? COARSE_FLOOR : floor;
    const double delta = (f0 + f1) * (t1 - t0);
    if (delta <= lss || t1 - t0 <= effective || table_full(m)) {
        append_graduation(m, t1, done + delta);
        return;
    }
    const double tm = (t0 + t1) / 2;
    double metric[3];
    piece_metric(w, d, e, tm, metric);
    const double fm = metric_density(e, metric[0], metric[1], metric[2]);
    kvtms_graduate_piece(w, d, e, t0, tm, f0, fm, r, floor);
    kvtms_graduate_piece(w, d, e, tm, t1, fm, f1, r, floor);
}

// Unlike kvtms_graduate_piece, this keeps the finest floor however much length has accumulated.
// From a width of 1 it halves at most 15 times, since 2^-14 is still above 5e-5 and 2^-15 is below
// it.
void kvtms_graduate_piece_fine(tvw *w, const kvtms_metric_sample *d, const kvtms_edge_frame *e, double t0, double t1,
                               double f0, double f1)
{
    kvtms_msh *m = w->msh;
    const double delta = (f0 + f1) * (t1 - t0);
    if (delta <= w->env.LSS || t1 - t0 <= FINE_FLOOR || table_full(m)) {
        append_graduation(m, t1, last_length(m) + delta);
        return;
    }
    const double tm = (t0 + t1) / 2;
    double metric[3];
    piece_metric(w, d, e, tm, metric);
    const double fm = metric_density(e, metric[0], metric[1], metric[2]);
    kvtms_graduate_piece_fine(w, d, e, t0, tm, f0, fm);
    kvtms_graduate_piece_fine(w, d, e, tm, t1, fm, f1);
}

// The samples in tabm and the count nsample must already describe this edge. With r at 0, only LSS
// decides when the coarse floor starts.
double kvtms_edge_graduation(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2)
{
    return graduate_samples(w, p1, p2, 0.0);
}

// The graduation is rebuilt from the current samples, then the table is inverted to find the
// parameter at length d. The result is 0 when the total is not positive and finite or the point is
// not finite, and 1 otherwise.
int kvtms_edge_point_at_length(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2, double point[2], double d)
{
    kvtms_msh *m = w->msh;
    // Passing d as r lets the integration turn coarse beyond twice the requested length, where
    // precision no longer affects the point.
    const double total = graduate_samples(w, p1, p2, d);
    if (!(total > 0) || !std::isfinite(total)) return 0;
    double t = 0;
    if (d >= total) {
        // A length beyond the edge is extrapolated at the mean rate: with d = 3 and a total of 2,
        // t is 1.5 and the point lies past p2.
        t = d / total;
    } else {
        int32_t i = 1;
        while (i < m->ngrad && m->tabg[i].length < d) ++i;
        const kvtms_graduation &a = m->tabg[i - 1], &b = m->tabg[i];
        // The interval is interpolated linearly. Between entries (0.25, 1) and (0.5, 2), d = 1.5
        // gives t = 0.375. For a positive d the left length is below d and the right one is not,
        // so the divisor is positive.
        t = a.t + (d - a.length) / (b.length - a.length) * (b.t - a.t);
    }
    point[0] = p1->x + t * (p2->x - p1->x);
    point[1] = p1->y + t * (p2->y - p1->y);
    return std::isfinite(point[0]) && std::isfinite(point[1]) ? 1 : 0;
}

// Only the two end records are used, not the samples in tabm. The call still restarts the
// graduation table, so a graduation needed later must be used first.
double kvtms_edge_length(tvw *w, const kvtms_vertex *p1, const kvtms_vertex *p2)
{
    return length_from_ends(w, end_of(*p1, p1->x, p1->y), end_of(*p2, p2->x, p2->y), false);
}

double kvtms_edge_length_from_ends(tvw *w, const kvtms_bg_vertex *p1, const kvtms_bg_vertex *p2)
{
    return length_from_ends(w, end_of(*p1, p1->u, p1->v), end_of(*p2, p2->u, p2->v), true);
}

void kvtms_edge_metric_samples_bounded(tvw *w, kvtms_vertex *p1, kvtms_vertex *p2)
{
    kvtms_msh *m = w->msh;
    kvtms_metric_sample *tab = m->tabm;
    int32_t n = 0;
    sample_of_vertex(&tab[0], 0.0, p1);
    const int64_t room = std::min<int64_t>(static_cast<int64_t>(w->env.maxs), m->tabm_cap - 1) - SAMPLE_MARGIN;
    auto close_list = [&]() {
        // A last sample already at t = 1 is replaced by p2 and not followed by it, which avoids a
        // final piece of zero width.
        if (tab[n].t < 1.0) n += 1;
        sample_of_vertex(&tab[n], 1.0, p2);
        m->nsample = n;
    };
    // Without a usable background mesh the edge keeps only its two end samples, and p2 gets 0 so
    // that a later walk from it has to search for its triangle.
    if (!(m->adapt_it != 0 && m->insert_on != 0 && w->env.bg != 0) || !m->bsx || m->nbgt <= 0) {
        close_list();
        p2->bg_simplex = 0;
        return;
    }
    int32_t t = p1->bg_simplex;
    if (t == 0) {
        t = kvtms_background_seed(w, p1->x, p1->y);
        if (t == 0 || kvtms_background_walk(w, p1->x, p1->y, &t) != 0) return close_list();
        p1->bg_simplex = t;
    }
    const double a1[2] = {p1->x, p1->y}, a2[2] = {p2->x, p2->y};
    auto append = [&](int32_t from, int32_t to, double tt, int32_t va, int32_t vb, double s) {
        // A crossing is kept only if a triangle on one of its sides lies inside the domain and its
        // parameter exceeds that of the last sample. A line through a shared vertex therefore adds
        // no duplicate.
        if (!(inside_reference(m, m->bsx[from].ref) || inside_reference(m, m->bsx[to].ref)) || !(tt > tab[n].t))
            return;
        n += 1;
        tab[n] = kvtms_metric_sample{};
        tab[n].t = tt;
        kvtms_metric_interpolate_vertices(w, s, &m->bvx[va], &m->bvx[vb], &tab[n]);
    };
    auto entry_edge = [&](int32_t next, int32_t ea, int32_t eb, int *a, int *b) {
        const kvtms_bg_triangle &x = m->bsx[next];
        auto on = [&](int32_t v) { return v == ea || v == eb; };
        // The local indices a and b are those of the entry edge in cyclic order, which leaves the
        // opposite vertex as the third: (1, 2), (0, 1) or (2, 0).
        if (!on(x.v[0])) *a = 1, *b = 2;
        else if (on(x.v[1])) *a = 0, *b = 1;
        else *a = 2, *b = 0;
    };
    if (n > room) return close_list();
    const kvtms_bg_triangle &x0 = m->bsx[t];
    const int order[3][2] = {{1, 2}, {2, 0}, {0, 1}};
    int32_t next = 0, exit_a = 0, exit_b = 0;
    bool inside_first = true, exit_found = false;
    for (const auto &ed : order) {
        const kvtms_bg_vertex &va = m->bvx[x0.v[ed[0]]], &vb = m->bvx[x0.v[ed[1]]];
        const double pa[2] = {va.u, va.v}, pb[2] = {vb.u, vb.v};
        double s = 0, dd = 0;
        const double tt = kvtms_segment_crossing(a1, a2, pa, pb, &s, &dd);
        if (dd < 0) inside_first = false;
        if (tt >= tab[n].t && dd <= 0 && tt >= 0) {
            exit_found = true;
            // Local indices add up to 3, so this is the index of the vertex opposite the edge, and
            // adj is numbered by opposite vertex.
            next = x0.adj[3 - ed[0] - ed[1]];
            exit_a = x0.v[ed[0]];
            exit_b = x0.v[ed[1]];
            if (next != 0) append(t, next, tt, exit_a, exit_b, s);
        }
    }
    if (inside_first) {
        close_list();
        // No edge had a negative dd, so p2 belongs to the first triangle. An exit can then only
        // come from dd equal to 0, in which case the neighbour across that edge is recorded.
        p2->bg_simplex = next != 0 ? next : t;
        return;
    }
    if (!exit_found || next == 0 || n > room) return close_list();
    int a = 0, b = 0;
    entry_edge(next, exit_a, exit_b, &a, &b);
    t = next;
    const int64_t limit = WALK_STEPS_PER_TRIANGLE * m->nt + WALK_STEPS_MIN;
    for (int64_t step = 0;; ++step) {
        if (step > limit) {
            tvw_sendf(w, 0, "impossible HB : %i %i (%i) \n", static_cast<int>(step + 1), m->nt, w->env.is);
            return close_list();
        }
        const kvtms_bg_triangle &x = m->bsx[t];
        // b + 1 can be 3 when the entry edge is (1, 2), so the cyclic table must map 3 back to 0.
        const int c = m->cyclic[b + 1];
        const kvtms_bg_vertex &vb = m->bvx[x.v[b]], &vc = m->bvx[x.v[c]], &va = m->bvx[x.v[a]];
        const double pb[2] = {vb.u, vb.v}, pc[2] = {vc.u, vc.v}, pa[2] = {va.u, va.v};
        double s1 = 0, d1 = 0, s2 = 0, d2 = 0;
        const double t1 = kvtms_segment_crossing(a1, a2, pb, pc, &s1, &d1);
        const double t2 = kvtms_segment_crossing(a1, a2, pc, pa, &s2, &d2);
        // p2 lies beyond neither of the two remaining edges, so the walk has arrived and t is the
        // triangle recorded for p2.
        if (d1 >= 0 && d2 >= 0) break;
        int32_t to = 0, ea = 0, eb = 0;
        if (t1 > t2) {
            to = x.adj[a];
            ea = x.v[b];
            eb = x.v[c];
            if (to != 0) append(t, to, t1, ea, eb, s1);
        } else {
            to = x.adj[b];
            ea = x.v[c];
            eb = x.v[a];
            if (to != 0) append(t, to, t2, ea, eb, s2);
        }
        // The walk stops at the border of the background mesh or when the table has no room. The
        // samples collected so far are kept and closed with p2, whose bg_simplex is left
        // unchanged.
        if (to == 0 || n > room) return close_list();
        entry_edge(to, ea, eb, &a, &b);
        t = to;
    }
    close_list();
    p2->bg_simplex = t;
}
