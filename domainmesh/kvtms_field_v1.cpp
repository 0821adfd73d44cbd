// Field points by edge subdivision: every new edge of the mesh is divided
// into segments of unit metric length, the division points that no vertex
// crowds are inserted in random order, until an iteration creates none.
// Also the rigid correction (midpoints of interior edges between two
// boundary vertices) and the edge-length statistics of the mesh and of the
// background mesh.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/clock.h"
#include "common/random.h"
#include "domainmesh/kvtms.h"

namespace {

constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;
// The largest edge size that stands for none.
constexpr double NO_EDGE_SIZE = 1e38;
// Passes of the rigid correction after the insertion.
constexpr int32_t RIGID_PASSES = 40;
// Edge statistics: the mark of the mesh edges counted after the insertion.
constexpr int32_t STATISTICS_MARK = 3;
// Histogram bins of the edge lengths (0..20), and the length bounds counted
// as too short and too long.
constexpr int HISTOGRAM_BINS = 21;
constexpr double SHORT_EDGE = 0.5;
constexpr double LONG_EDGE = 2.0;
constexpr int HISTOGRAM_STARS = 50;
// Report lines of the candidate creation: [edge handled][place] for the
// capacity and the interruption.
constexpr int LINE_EDGE_POINT_MEMORY[3][3] = {{7652, 7708, 7747}, {7822, 7878, 7917}, {7992, 8048, 8087}};
constexpr int LINE_EDGE_POINT_STOP[3][3] = {{7658, 7714, 7753}, {7828, 7884, 7923}, {7998, 8054, 8093}};
constexpr int LINE_RIGID_MEMORY[3] = {8979, 9035, 9091};

enum { PLACE_INTERIOR = 0, PLACE_FIRST_END = 1, PLACE_SECOND_END = 2 };
enum { EDGE_OK = 0, EDGE_MEMORY = 1, EDGE_STOPPED = 2 };

// True when metrics along an edge come from interpolation between its samples; otherwise they are
// asked of the surface at each point, with a size as hint.
bool interpolated_mode(const tvw *w) { return w->env.metric_flag == 0 || w->env.bg == 1; }

bool free_or_working(int32_t flag) { return flag == KVTMS_FLAG_FREE || (flag >= KVTMS_FLAG_EXAMINED); }


// ---- Subdivision of one edge ---------------------------------------------------------

void piece_stat(int64_t stats[3], int64_t value)
{
    stats[0] += value;
    if (value > stats[1]) stats[1] = value;
    stats[2] += 1;
}

// The metric at t of the sampled edge a -> b by the mode's rule; `piece`:
// the sample that ends the piece holding t (its descriptor or size law
// ready).  The size used goes to *h.
void metric_at(tvw *w, const kvtms_vertex *a, const kvtms_vertex *b, const kvtms_metric_sample *piece, double t,
               double metric[3], double *h)
{
    if (interpolated_mode(w)) {
        kvtms_descriptor_metric(piece, t, metric);
        *h = 1.0;
        return;
    }
    // The size law is linear in t, either for the size itself or, when log_h is set, for its
    // logarithm.
    const double law = piece->slope_h * t + piece->intercept_h;
    const double hint = piece->log_h ? std::exp(law) : law;
    kvtms_surface_metric_at(w, a->x + t * (b->x - a->x), a->y + t * (b->y - a->y), hint, metric, h);
}

// Builds the descriptor (interpolated mode) or the size law (geometry mode)
// of the piece that ends at sample k.
void prepare_piece(tvw *w, int32_t k, double ha, double hb)
{
    kvtms_metric_sample *tab = w->msh->tabm;
    if (interpolated_mode(w)) {
        const double ma[3] = {tab[k - 1].m11, tab[k - 1].m12, tab[k - 1].m22};
        const double mb[3] = {tab[k].m11, tab[k].m12, tab[k].m22};
        kvtms_piece_descriptor(w, ma, mb, tab[k - 1].t, tab[k].t, &tab[k]);
        tab[k].refined = 1;
        return;
    }
    kvtms_size_descriptor(w, ha, hb, tab[k - 1].t, tab[k].t, &tab[k]);
    tab[k].refined = 1;
}

// Fills tabg with pairs of parameter and metric length accumulated from a, which
// kvtms_edge_subdivision later inverts to place its points. The samples in tabm must already
// belong to this edge. A piece no longer than LSS becomes one graduation; a longer one is cut at
// its middle, where the metric is evaluated, and each half is graduated finely.
void graduate_sampled_edge(tvw *w, const kvtms_vertex *a, const kvtms_vertex *b, double ha, double hb)
{
    kvtms_msh *m = w->msh;
    kvtms_metric_sample *tab = m->tabm;
    kvtms_edge_frame e;
    kvtms_edge_frame_of(a->x, a->y, b->x, b->y, &e);
    m->ngrad = 0;
    m->tabg[0].t = 0.0;
    m->tabg[0].length = 0.0;
    double l_prev = kvtms_edge_density(&e, tab[0].m11, tab[0].m12, tab[0].m22);
    for (int32_t k = 1; k <= m->nsample; ++k) {
        const double lk = kvtms_edge_density(&e, tab[k].m11, tab[k].m12, tab[k].m22);
        const double t0 = tab[k - 1].t, t1 = tab[k].t;
        const double piece = (t1 - t0) * (l_prev + lk);
        if (piece <= w->env.LSS) {
            // No descriptor is built for a short piece. The zero also clears the mark, so the
            // subdivision builds it later if a point falls there.
            tab[k].refined = 0;
            // A full table extends its last graduation.
            const double done = m->tabg[m->ngrad].length;
            // When the table is full, ngrad stays and the last entry is overwritten with the new
            // end and the larger sum, so the total length remains right while resolution is lost.
            if (static_cast<int64_t>(m->ngrad) + 1 < m->tabm_cap) m->ngrad += 1;
            m->tabg[m->ngrad].t = t1;
            m->tabg[m->ngrad].length = done + piece;
            l_prev = lk;
            continue;
        }
        prepare_piece(w, k, ha, hb);
        const double tm = (t0 + t1) / 2;
        double metric[3], h = 0;
        metric_at(w, a, b, &tab[k], tm, metric, &h);
        const double lm = kvtms_edge_density(&e, metric[0], metric[1], metric[2]);
        kvtms_graduate_piece_fine(w, &tab[k], &e, t0, tm, l_prev, lm);
        kvtms_graduate_piece_fine(w, &tab[k], &e, tm, t1, lm, lk);
        l_prev = lk;
    }
}

// The number of segments of an edge of metric length L: the nearer of
// trunc(L) and trunc(L) + 1 in ratio, at least 1.
int32_t segment_count(double length)
{
    // The choice changes where length squared equals f * (f + 1). For 1.4, 1.4 / 2 = 0.70 is below
    // 1 / 1.4 = 0.71, which gives 1 segment; for 1.5, 0.75 is not below 0.67, which gives 2.
    const double f = std::trunc(length);
    if (!(f >= 1.0)) return 1;
    if (length / (f + 1.0) < f / length) return static_cast<int32_t>(f);
    return static_cast<int32_t>(f + 1.0);
}

}  // namespace

int32_t kvtms_segments_of_length(double length)
{
    // An infinite length would pass the test for at least 1 and then be converted to an integer,
    // which is undefined, so it is caught here.
    if (!std::isfinite(length)) return 1;
    return segment_count(length);
}

// Places the ends of nseg segments of equal metric length in tabm1, entry 0 being a and entry nseg
// being b. It needs the samples of this same edge in tabm. For a single segment it returns before
// writing the plan, which then still holds an earlier edge, so callers must look at nseg first.
void kvtms_edge_subdivision(tvw *w, kvtms_vertex *a, kvtms_vertex *b, double ha, double hb)
{
    kvtms_msh *m = w->msh;
    kvtms_metric_sample *tab = m->tabm;
    graduate_sampled_edge(w, a, b, ha, hb);
    piece_stat(m->piece_stats, m->ngrad);
    const double length = m->tabg[m->ngrad].length;
    // The plan holds m + 1 entries.
    const int32_t seg = static_cast<int32_t>(std::min<int64_t>(kvtms_segments_of_length(length), m->tabm_cap - 1));
    m->nseg = seg;
    piece_stat(m->seg_stats, seg);
    if (seg <= 1) return;
    kvtms_point_plan *plan = m->tabm1;
    plan[0] = kvtms_point_plan{0.0, tab[0].m11, tab[0].m12, tab[0].m22, tab[0].h};
    const double step = length / seg;
    double s = 0;
    int32_t j = 1, i = 1;
    // In this mode the law of the first piece serves every point of the edge, so it must exist
    // even when that piece was too short to be refined.
    if (!interpolated_mode(w) && tab[1].refined == 0) prepare_piece(w, 1, ha, hb);
    // Both cursors, j in the graduations and i in the samples, only move forward, which works
    // because s and t grow with k. With graduations (0, 0), (0.5, 1.2) and (1, 3), written as
    // parameter and length, there are 3 segments of length 1. The first point is at t = 1 / 1.2 *
    // 0.5 = 0.417, the second at 0.5 + 0.8 / 1.8 * 0.5 = 0.722.
    for (int32_t k = 1; k < seg; ++k) {
        s += step;
        while (j < m->ngrad && m->tabg[j].length < s) ++j;
        const kvtms_graduation &g0 = m->tabg[j - 1], &g1 = m->tabg[j];
        // Two graduations of equal length would divide by zero; the later parameter is taken
        // instead.
        const double t = g1.length > g0.length ? g0.t + (s - g0.length) / (g1.length - g0.length) * (g1.t - g0.t) : g1.t;
        double metric[3], h = 1.0;
        if (interpolated_mode(w)) {
            while (i < m->nsample && tab[i].t < t) ++i;
            // Pieces that the graduation left alone are prepared only when a point lands in them.
            if (tab[i].refined == 0) prepare_piece(w, i, ha, hb);
            metric_at(w, a, b, &tab[i], t, metric, &h);
        } else {
            metric_at(w, a, b, &tab[1], t, metric, &h);
        }
        plan[k] = kvtms_point_plan{t, metric[0], metric[1], metric[2], h};
    }
    const kvtms_metric_sample &last = tab[m->nsample];
    plan[seg] = kvtms_point_plan{1.0, last.m11, last.m12, last.m22, last.h};
}

namespace {

// ---- Candidates of one triangle -------------------------------------------------------

struct edge_job {
    tvw *w;
    int32_t a, b;
    int edge_order;  // 0, 1, 2: the place of the edge in the triangle's order
    int32_t *rejected;
};

// Creates the vertex of the current slot when the proximity test accepts
// it; EDGE_OK with *created set (0 when refused), or the failure.
int create_candidate(edge_job &job, int place, double x, double y, const double metric[3], double h,
                     int32_t *created)
{
    tvw *w = job.w;
    kvtms_msh *m = w->msh;
    *created = 0;
    // The candidate is built in the slot after the last vertex and announced as the current point
    // before the proximity test. nv moves only on acceptance, so a refused candidate is simply
    // overwritten by the next one.
    const int32_t k = m->nv + 1;
    kvtms_vertex &v = m->vx[k];
    v = kvtms_vertex{};
    v.x = x;
    v.y = y;
    v.m11 = metric[0];
    v.m12 = metric[1];
    v.m22 = metric[2];
    v.h = h;
    m->ipoint = k;
    m->point_rec = &v;
    m->point_x = x;
    m->point_y = y;
    int32_t cell = 0;
    double sqrtdet = 0;
    if (!kvtms_check_point_proximity(w, &cell, &sqrtdet)) {
        *job.rejected += 1;
        return EDGE_OK;
    }
    // Capacity is tested after proximity, so a refused candidate on a full vertex array counts as
    // rejected and not as an error.
    if (m->nv + 1 > m->vcap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_EDGE_POINT_MEMORY[job.edge_order][place], TVW_ERR_MEMORY,
                      "      error insufficient memory!\n");
        return EDGE_MEMORY;
    }
    m->nv = k;
    v.sqrtdet = sqrtdet;
    v.w = 1.0;
    v.iter = m->iteration;
    v.stamp = m->edge_stamp;
    // The point enters its cell's list at once, while its insertion into the mesh waits until the
    // examination of the iteration is over.
    v.cell_next = m->gln[cell];
    m->gln[cell] = k;
    *created = k;
    // The vertex is complete before the host is asked, so that a stop
    // leaves it ready for the insertion.
    if (tarnel_check_interrupt(w)) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_EDGE_POINT_STOP[job.edge_order][place], TVW_ERR_INTERRUPTION,
                      "      interruption initiated by a user.\n");
        return EDGE_STOPPED;
    }
    return EDGE_OK;
}

// Rounds to the nearest whole coordinate, for coordinates that are not negative: from 10 to 21 at
// t = 0.5 the value 15.5 gives 16.
double rounded(double a, double b, double t) { return std::trunc(a + 0.5 + t * (b - a)); }

// Tries all inner entries of the plan and chains the accepted ones through prev and next. With a =
// 7, b = 9 and new points 20 and 21, the links are 20: prev 7, next 21 and 21: prev 20, next 9.
// already_split reads these links later. The ends a and b get the edge's stamp but keep their own
// links.
int interior_points(edge_job &job, int32_t seg)
{
    kvtms_msh *m = job.w->msh;
    m->edge_stamp += 1;
    kvtms_vertex &a = m->vx[job.a], &b = m->vx[job.b];
    a.stamp = b.stamp = m->edge_stamp;
    int32_t p = job.a;
    int status = EDGE_OK;
    for (int32_t k = 1; k < seg && status == EDGE_OK; ++k) {
        const kvtms_point_plan &q = m->tabm1[k];
        const double metric[3] = {q.m11, q.m12, q.m22};
        const double ax = m->vx[job.a].x, ay = m->vx[job.a].y, bx = m->vx[job.b].x, by = m->vx[job.b].y;
        int32_t created = 0;
        status = create_candidate(job, PLACE_INTERIOR, rounded(ax, bx, q.t), rounded(ay, by, q.t), metric, q.h, &created);
        // The test is on created and not on status, because a stop by the host still leaves a new
        // vertex that must be linked. Refused points are skipped, and the chain joins their
        // neighbours.
        if (created == 0) continue;
        m->vx[created].prev = p;
        if (p != job.a) m->vx[p].next = created;
        p = created;
    }
    // Closes the chain at b, also after a failure, so the points already created stay correctly
    // linked.
    if (p != job.a) m->vx[p].next = job.b;
    return status;
}

// For an edge with too many segments, only the division points next to its two ends are tried.
// Their metric is interpolated between the metrics of a and b, and only t and h come from the
// plan. prev and next stay 0, so already_split does not hold back the pieces, and later iterations
// can divide them further.
int end_points(edge_job &job, int32_t seg)
{
    tvw *w = job.w;
    kvtms_msh *m = w->msh;
    m->edge_stamp += 1;
    m->vx[job.a].stamp = m->vx[job.b].stamp = m->edge_stamp;
    const int32_t entries[2] = {1, seg - 1};
    for (int e = 0; e < 2; ++e) {
        const kvtms_point_plan &q = m->tabm1[entries[e]];
        const kvtms_vertex &a = m->vx[job.a], &b = m->vx[job.b];
        const double ma[3] = {a.m11, a.m12, a.m22}, mb[3] = {b.m11, b.m12, b.m22};
        double metric[3];
        kvtms_metric_interpolate(w, q.t, ma, mb, 1, metric);
        int32_t created = 0;
        const int status = create_candidate(job, e == 0 ? PLACE_FIRST_END : PLACE_SECOND_END, rounded(a.x, b.x, q.t),
                                            rounded(a.y, b.y, q.t), metric, q.h, &created);
        if (status != EDGE_OK) return status;
    }
    return EDGE_OK;
}

// True for a piece of an edge that was already divided. Points created later have larger numbers
// and carry the links, so looking at the larger end is enough: in the chain 7, 20, 21, 9 the pair
// (9, 21) is recognised by the next of 21.
bool already_split(const kvtms_msh *m, int32_t a, int32_t b)
{
    const int32_t large = std::max(a, b), small = std::min(a, b);
    return m->vx[large].prev == small || m->vx[large].next == small;
}

// Edge k is opposite corner k and starts at corner k + 1. The corner returned therefore makes the
// first edge start at a vertex whose bg_simplex is set, if the triangle has one.
int32_t start_corner(const kvtms_msh *m, const kvtms_triangle &t)
{
    if (m->vx[t.v[1]].bg_simplex != 0) return 0;
    if (m->vx[t.v[2]].bg_simplex != 0) return 1;
    if (m->vx[t.v[0]].bg_simplex != 0) return 2;
    return 0;
}

}  // namespace

// Examines the free edges of one triangle and creates their points without inserting them. Each
// edge is sampled, divided and turned into candidates before the next one, since all edges share
// tabm, tabg and tabm1. On a failure the remaining edges are left and *status tells why.
void kvtms_triangle_edge_points(tvw *w, int32_t triangle, int32_t *status, int32_t *rejected)
{
    kvtms_msh *m = w->msh;
    *status = EDGE_OK;
    kvtms_triangle &t = m->sx[triangle];
    // A mark other than 0 keeps the triangle out of the next list of unexamined ones, so iteration
    // must already have been raised above 0.
    t.mark = m->iteration;
    const int32_t k = start_corner(m, t);
    for (int order = 0; order < 3; ++order) {
        const int e = (k + order) % 3;
        if (m->sx[triangle].flag[e] != KVTMS_FLAG_FREE) continue;
        kvtms_triangle &x = m->sx[triangle];
        // Both sides of the edge are flagged, so the neighbour does not divide it a second time.
        x.flag[e] = KVTMS_FLAG_EXAMINED;
        if (x.adj[e] != 0) m->sx[x.adj[e]].flag[x.adj_index[e]] = KVTMS_FLAG_EXAMINED;
        const int32_t a = x.v[(e + 1) % 3], b = x.v[(e + 2) % 3];
        if (already_split(m, a, b)) continue;
        kvtms_edge_metric_samples(w, &m->vx[a], &m->vx[b]);
        kvtms_edge_subdivision(w, &m->vx[a], &m->vx[b], m->vx[a].h, m->vx[b].h);
        const int32_t seg = m->nseg;
        // With a background mesh in a later adaptation, every division point is tried whatever
        // their number. Otherwise segment_limit decides: with a limit of 10, an edge of 10
        // segments gives 9 candidates and one of 11 gives 2.
        bool all = false, ends = false;
        if (m->adapt_it != 0 && w->env.bg == 1) {
            all = seg > 1;
        } else if (m->adapt_it == 0 || w->env.bg == 0) {
            all = seg >= 2 && seg <= m->segment_limit;
            ends = seg > m->segment_limit;
        }
        edge_job job{w, a, b, order, rejected};
        const int result = all ? interior_points(job, seg) : (ends ? end_points(job, seg) : EDGE_OK);
        if (result != EDGE_OK) {
            *status = result;
            return;
        }
    }
}

// Makes one pass and returns how many midpoints were really inserted. nt is read again at each
// step, so triangles made by the insertions are visited in the same pass. A midpoint has a number
// above nbv, so the two halves of its edge do not qualify again.
int32_t kvtms_rigid_correction(tvw *w)
{
    kvtms_msh *m = w->msh;
    int32_t count = 0;
    for (int32_t s = 1; s <= m->nt; ++s) {
        if (m->sx[s].mark == -1) continue;
        for (int i = 0; i < 3; ++i) {
            const kvtms_triangle &x = m->sx[s];
            const int32_t a = x.v[(i + 1) % 3], b = x.v[(i + 2) % 3];
            if (!free_or_working(x.flag[i]) || a > m->nbv || b > m->nbv) continue;
            const kvtms_vertex &va = m->vx[a], &vb = m->vx[b];
            const double mx = std::trunc((va.x + vb.x) * 0.5), my = std::trunc((va.y + vb.y) * 0.5);
            // On a very short edge the truncated midpoint can fall on the corner opposite the
            // edge, on either side; such an edge is left alone.
            auto at = [&](int32_t v) { return m->vx[v].x == mx && m->vx[v].y == my; };
            if (at(x.v[i])) continue;
            if (x.adj[i] != 0 && at(m->sx[x.adj[i]].v[x.adj_index[i]])) continue;
            count += 1;
            if (m->nv >= m->vcap) {
                tvw_set_error(w, KVTMS_SOURCE, LINE_RIGID_MEMORY[i], TVW_ERR_MEMORY, "      error insufficient memory!\n");
                return count - 1;
            }
            const int32_t k = m->nv + 1;
            // Metric, size and weight are filled in before the insertion, which works on this
            // vertex as the current point.
            kvtms_vertex &v = m->vx[k];
            v = kvtms_vertex{};
            v.x = mx;
            v.y = my;
            const double ma[3] = {va.m11, va.m12, va.m22}, mb[3] = {vb.m11, vb.m12, vb.m22};
            double metric[3];
            kvtms_metric_interpolate(w, 0.5, ma, mb, 0, metric);
            v.m11 = metric[0];
            v.m12 = metric[1];
            v.m22 = metric[2];
            v.h = (va.h + vb.h) / 2;
            const double det = v.m11 * v.m22 - v.m12 * v.m12;
            v.sqrtdet = det > 0 ? std::sqrt(det) : 0.0;
            v.w = 1.0;
            m->nv = k;
            kvtms_set_current_point(w, k);
            // The duplicate count and the error state are saved, because comparing them afterwards
            // is how the outcome of the insertion is known.
            const int32_t duplicates = m->nduplicate;
            const tvw_error before = w->err;
            kvtms_insert_point(w);
            m->ilast = k;
            // A midpoint on a vertex, or one the kernel refuses, is not
            // counted: its edge would qualify again at every pass.
            if (w->err.status != TVW_OK) {
                w->err = before;
                count -= 1;
            } else if (m->nduplicate != duplicates) {
                count -= 1;
            }
            // The insertion may have changed this triangle, so its other edges wait for the next
            // pass.
            break;
        }
    }
    return count;
}

// ---- Edge-length statistics ------------------------------------------------------------

namespace {

// Collects lengths for both the mesh and the background mesh. Efficiency is the length or its
// inverse, whichever is at most 1, so 0.5 and 2 both score 0.5.
struct length_stats {
    int64_t count = 0, short_count = 0, long_count = 0;
    double min = 1e300, max = -1e300, efficiency = 0;
    int64_t bins[HISTOGRAM_BINS] = {};

    double add(double length)
    {
        count += 1;
        const double eff = length <= 1.0 ? length : 1.0 / length;
        min = std::min(min, length);
        max = std::max(max, length);
        efficiency += eff;
        if (length <= 1.0) {
            if (length <= SHORT_EDGE) short_count += 1;
            // Bins are even in the length up to 1 and even in its inverse above. A length of 0.5
            // goes to bin 5 and 2.0 goes to 20 - 5 = 15; bin 10 takes lengths near 1 from both
            // sides, and 20 takes the longest.
            bins[std::clamp(static_cast<int>(10.0 * length + 0.5), 0, HISTOGRAM_BINS - 1)] += 1;
        } else {
            if (length >= LONG_EDGE) long_count += 1;
            bins[std::clamp(20 - static_cast<int>(10.0 / length + 0.5), 0, HISTOGRAM_BINS - 1)] += 1;
        }
        return eff;
    }
};

// Divides by the count, so callers must return first when there are no lengths.
void send_histogram(tvw *w, const length_stats &s)
{
    tvw_send(w, 0, "      Length histogram ...\n");
    auto line = [&](int bin, double lo, double hi, bool open) {
        const float percent = static_cast<float>(s.bins[bin]) * 100.0f / static_cast<float>(s.count);
        if (open)
            tvw_sendf(w, 0, "       %5.2f <= L         --> %10d    %6.3f   ", lo, static_cast<int>(s.bins[bin]),
                      static_cast<double>(percent));
        else
            tvw_sendf(w, 0, "       %5.2f <= L < %5.2f --> %10d    %6.3f   ", lo, hi, static_cast<int>(s.bins[bin]),
                      static_cast<double>(percent));
        const int stars = static_cast<int>(static_cast<double>(s.bins[bin]) * HISTOGRAM_STARS / s.count + 0.5);
        for (int k = 0; k < stars; ++k) tvw_send(w, 0, "*");
        tvw_send(w, 0, "\n");
    };
    line(0, 0.0, 0.05, false);
    for (int i = 1; i <= 10; ++i) line(i, (i - 0.5) / 10, (i + 0.5) / 10, false);
    // The bounds mirror the inverse binning: i = 9 prints bin 11 from 1.05 to 1.18, and i = 1
    // prints bin 19 from 6.67 to 20.
    for (int i = 9; i >= 1; --i) line(20 - i, 10.0 / (i + 0.5), 10.0 / (i - 0.5), false);
    line(20, 20.0, 0.0, true);
}

// Writes one `w` per listed vertex into the named solution file.
template <typename Weight>
void write_solution(tvw *w, int32_t count, Weight weight_of)
{
    tvw_sendf(w, 0, "      write file %s ...\n", w->fname);
    FILE *f = std::fopen(w->fname, "w");
    if (!f) {
        tvw_sendf(w, 0, "      file %s error\n", w->fname);
        return;
    }
    std::fprintf(f, "%d %d %d %d\n", 3, 1, count, 2);
    for (int32_t k = 0; k < count; ++k) std::fprintf(f, "%f\n", weight_of(k));
    std::fclose(f);
    tvw_send(w, 0, "      ok\n");
    tvw_sendf(w, 0, "      %s --> disque\n", w->fname);
}

}  // namespace

// Measures the edges of the triangles whose ref lies in 1..nsd, and lowers each end vertex's w to
// the worst efficiency around it. The mark written into the flags is what prevents double
// counting, so a second call with the same mark would skip the edges marked by the first.
void kvtms_edge_length_statistics(tvw *w, int32_t mark, int32_t write)
{
    kvtms_msh *m = w->msh;
    tvw_send(w, 0, "      ---------- EDGES LENGTH ----------\n");
    length_stats s;
    for (int32_t t = 1; t <= m->nt; ++t) {
        if (!(m->sx[t].ref >= 1 && m->sx[t].ref <= m->nsd)) continue;
        for (int i = 0; i < 3; ++i) {
            kvtms_triangle &x = m->sx[t];
            if (x.flag[i] == mark) continue;
            // Boundary flags must survive, so those edges are not marked; one between two
            // sub-domains is counted from each side.
            if (free_or_working(x.flag[i])) {
                x.flag[i] = mark;
                if (x.adj[i] != 0) m->sx[x.adj[i]].flag[x.adj_index[i]] = mark;
            }
            kvtms_vertex &a = m->vx[x.v[(i + 1) % 3]], &b = m->vx[x.v[(i + 2) % 3]];
            const double eff = s.add(kvtms_edge_length(w, &a, &b));
            a.w = std::min(a.w, eff);
            b.w = std::min(b.w, eff);
        }
    }
    if (s.count == 0) return;
    tvw_sendf(w, 0, "      Length edge    nl = %d    min = %f    max = %f    avr = %f\n", static_cast<int>(s.count), s.min,
              s.max, s.efficiency / static_cast<double>(s.count));
    tvw_sendf(w, 0, "      Length edge <= 0.5 --> %d\n", static_cast<int>(s.short_count));
    tvw_sendf(w, 0, "      Length edge >= 2.0 --> %d\n", static_cast<int>(s.long_count));
    send_histogram(w, s);
    if (write != 1) return;
    if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.a.bb", w->prefix, w->env.prefix, w->env.geom,
                         m->adapt_it) != 0)
        return;
    const int32_t nbv = m->nbv;
    write_solution(w, m->nv - 4, [m, nbv](int32_t k) {
        // The four vertices after nbv are left out. With nbv = 100, k = 99 is vertex 100 and k =
        // 100 is vertex 105.
        const int32_t v = k < nbv ? k + 1 : k + 5;
        return m->vx[v].w;
    });
}

void kvtms_background_edge_length_statistics(tvw *w, int32_t write)
{
    kvtms_msh *m = w->msh;
    if (m->adapt_it == 0 || w->env.bg == 0 || !m->bsx || !m->bvx) return;
    tvw_send(w, 0, "      ---------- BACKGROUND EDGES LENGTH ----------\n");
    // Cleared first, because a visited neighbour is the sign that the shared edge was already
    // counted. Triangles outside the ref range are never set, so their shared edges are counted
    // from the inside.
    for (int32_t t = 1; t <= m->nbgt; ++t) m->bsx[t].visited = 0;
    length_stats s;
    for (int32_t t = 1; t <= m->nbgt; ++t) {
        kvtms_bg_triangle &x = m->bsx[t];
        if (!(x.ref >= 1 && x.ref <= m->nbref)) continue;
        x.visited = 1;
        for (int i = 0; i < 3; ++i) {
            const int32_t n = x.adj[i];
            if (n >= 1 && n <= m->nbgt && m->bsx[n].visited) continue;
            kvtms_bg_vertex &a = m->bvx[x.v[(i + 1) % 3]], &b = m->bvx[x.v[(i + 2) % 3]];
            const double eff = s.add(kvtms_edge_length_from_ends(w, &a, &b));
            a.w = std::min(a.w, eff);
            b.w = std::min(b.w, eff);
        }
    }
    tvw_sendf(w, 0, "      Length bedge    nl = %d    min = %f    max = %f\n", static_cast<int>(s.count), s.min, s.max);
    tvw_sendf(w, 0, "      Length bedge <= 0.5 --> %d\n", static_cast<int>(s.short_count));
    tvw_sendf(w, 0, "      Length bedge >= 2.0 --> %d\n", static_cast<int>(s.long_count));
    if (s.count == 0) return;
    send_histogram(w, s);
    if (write != 1) return;
    if (tvw_format_fname(w, KVTMS_SOURCE, __LINE__, "%s%s.%d.%d.e.bb", w->prefix, w->env.prefix, w->env.geom,
                         m->adapt_it - 1) != 0)
        return;
    write_solution(w, m->nbgv - 4, [m](int32_t k) { return m->bvx[k + 1].w; });
}

// ---- The stage -----------------------------------------------------------------------------

namespace {

// Starts from the identity and swaps pairs, so alea stays a permutation and no point is lost or
// repeated. With fewer than two points the loop does not run, which also avoids a remainder by
// zero. Each swap draws two numbers from the workspace's generator, so changing the draws changes
// the mesh.
void shuffle_new_points(tvw *w, int32_t first)
{
    kvtms_msh *m = w->msh;
    const int32_t c = m->nv - first + 1;
    for (int32_t k = first; k <= m->nv; ++k) m->alea[k] = k;
    for (int32_t e = 0; e < c / 2; ++e) {
        const int32_t i = nv_rand_next(&w->rng) % c + first;
        const int32_t j = nv_rand_next(&w->rng) % c + first;
        std::swap(m->alea[i], m->alea[j]);
    }
}

// A point the kernel refuses is dropped; a full triangle array stops the
// insertions with its code 2, kept in *kept for the retry (the insertion
// that ran out of room left its cavity half filled).
void insert_new_points(tvw *w, int32_t first, tvw_error *kept)
{
    kvtms_msh *m = w->msh;
    for (int32_t k = first; k <= m->nv; ++k) {
        const int32_t v = m->alea[k];
        kvtms_set_current_point(w, v);
        kvtms_insert_point(w);
        m->ilast = v;
        if (w->err.status == TVW_ERR_MEMORY) {
            // An error kept from the examination comes first and is not replaced.
            if (kept->status == TVW_OK) *kept = w->err;
            tvw_clear_error(w);
            return;
        }
        tvw_clear_error(w);
    }
}

// One examination of the unexamined triangles and the insertion of what
// it created; returns the number of new vertices, the error code in *code.
// The triangles to examine (mark 0), ascending, in `gsx`: after a complete
// pass they are those that the last insertions made, around the new points
// first..last; otherwise (first > last) every slot is visited.
void list_unexamined(kvtms_msh *m, int32_t first, int32_t last)
{
    int32_t count = -1;
    if (first <= last) {
        count = kvtms_collect_around_vertices(m, first, last, -(m->iteration + 1), 0, m->sx_cap);
        // Sorting gives the same ascending order as the full scan below, so the order of
        // examination does not depend on which way the list was made.
        if (count >= 0) std::sort(m->gsx + 1, m->gsx + 1 + count);
    }
    if (count < 0) {
        count = 0;
        for (int32_t t = 1; t <= m->nt; ++t)
            if (m->sx[t].mark == 0) m->gsx[++count] = t;
    }
    m->gsx[0] = count;
}

int32_t iterate(tvw *w, tvw_error *kept, int32_t *last_first)
{
    kvtms_msh *m = w->msh;
    // The first iteration passes the range 0..-1, which is empty and so asks for the full scan.
    list_unexamined(m, *last_first, *last_first > 0 ? m->nv : -1);
    const int32_t first = m->nv + 1;
    m->iteration += 1;
    int32_t rejected = 0;
    for (int32_t e = 1; e <= m->gsx[0]; ++e) {
        // All examinations finish before any insertion, so the listed triangles keep their corners
        // and neighbours during this loop.
        const int32_t t = m->gsx[e];
        if (m->sx[t].mark != 0) continue;
        int32_t status = 0;
        kvtms_triangle_edge_points(w, t, &status, &rejected);
        if (status != 0) break;
    }
    *last_first = first;
    const int32_t created = m->nv - first + 1;
    if (w->env.verb >= VERB_DETAIL)
        tvw_sendf(w, 0, "      iteration %3d  --> %7d   %7d\n", m->iteration - 1, created, rejected);
    *kept = w->err;
    // The failure is set aside and cleared so that points created before it are still inserted.
    tvw_clear_error(w);
    shuffle_new_points(w, first);
    insert_new_points(w, first, kept);
    return created;
}

}  // namespace

// Repeats the pass until it inserts nothing, fails or reaches the limit. The result is the count
// of the last pass, not a total, so 0 means that no qualifying edge yielded a new point.
int32_t kvtms_rigid_corrections(tvw *w, const char *letter)
{
    int32_t last = 0;
    for (int32_t pass = 0; pass < RIGID_PASSES; ++pass) {
        last = kvtms_rigid_correction(w);
        if (last == 0) break;
        if (w->env.verb >= VERB_DETAIL) tvw_sendf(w, 0, "      Correction %d points %s %d\n", last, letter, w->env.is);
        if (w->err.status != TVW_OK) break;
    }
    return last;
}

// The time is stored before the verbosity test, so it is recorded in quiet runs too. The
// statistics run only in detailed runs, and with them the changes they make to flags and w.
void kvtms_field_points_report(tvw *w, double start)
{
    kvtms_msh *m = w->msh;
    const double time = nv_cpu_clock_seconds() - start;
    m->time_stage[KVTMS_TIME_FIELD_POINTS] = time;
    m->time_total += time;
    if (w->env.verb < VERB_DETAIL) return;
    tvw_sendf(w, 0, "      FieldPointsInsertion --> %20.6f s\n", time);
    if (time != 0) tvw_sendf(w, 0, "      triangles / second --> %10d\n", static_cast<int>(m->nt / time));
    // Saved so that nothing the statistics set can replace the error state of the stage.
    const tvw_error kept = w->err;
    kvtms_edge_length_statistics(w, STATISTICS_MARK, 0);
    w->err = kept;
}

// Alternates examination and insertion until an iteration creates nothing, coiter is reached or an
// error is kept, then runs the rigid correction if it is on and nothing failed. Errors travel in
// kept while the work goes on and return to the workspace at the very end.
void kvtms_field_points_insertion_v1(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< FIELD POINTS INSERTION V1 >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    if (w->env.metric_flag == 0) w->env.edgesizemax = NO_EDGE_SIZE;
    tvw_error kept = w->err;
    kept.status = TVW_OK;
    int32_t last_first = 0;  // the first point of the last iteration (0: none yet)
    for (;;) {
        const int32_t created = iterate(w, &kept, &last_first);
        if (kept.status != TVW_OK) break;
        if (!(m->iteration < w->env.coiter && created > 0)) break;
    }
    int32_t code = kept.status;
    int32_t last = 0;
    if (code == TVW_OK && m->rigid_on) {
        tvw_clear_error(w);
        last = kvtms_rigid_corrections(w, "A");
        // A capacity failure of the correction is kept for the retry.
        if (w->err.status != TVW_OK) {
            kept = w->err;
            code = w->err.status;
        }
    }
    if (w->env.verb >= VERB_DETAIL) {
        if (m->rigid_on) tvw_sendf(w, 0, "      Correction %d points B %d\n", last, w->env.is);
        tvw_sendf(w, 0, "      number of points    --> %8d\n", m->nv);
        tvw_sendf(w, 0, "      number of triangles --> %8d\n", m->nt);
        if (m->adapt_it != 0 && w->env.bg == 1) {
            const char *names[4] = {"localizations ", "intersections ", "subdivisions  ", "points/edge   "};
            const int64_t *stats[4] = {m->bg_walk_stats, m->bg_cross_stats, m->piece_stats, m->seg_stats};
            for (int k = 0; k < 4; ++k) {
                const int64_t *s = stats[k];
                // Rounded to the nearest whole number: a total of 7 over 2 values prints 4.
                const int average = s[2] > 0 ? static_cast<int>(static_cast<double>(s[0]) / s[2] + 0.5) : 0;
                tvw_sendf(w, 0, "      number of %s  average = %5d     max = %5d\n", names[k], average,
                          static_cast<int>(s[1]));
            }
        }
    }
    kvtms_field_points_report(w, start);
    if (code != TVW_OK) w->err = kept;
    else tvw_clear_error(w);
}
