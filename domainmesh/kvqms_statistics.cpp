// Quality settings and statistics of the complix meshes (`cx` and the bis
// mesh `cbx`), the length of a straight edge in the metric and the edge-length
// statistics of the bis mesh.
#include <cmath>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "process/process_cad.h"
#include "sizing/curvature.h"

namespace {

// Bins are a tenth wide, so a quality of 0.73 goes to bin 7, whose row is printed as 0.7 to 0.8.
constexpr int32_t QUALITY_BINS = 10;    // printed histogram rows
constexpr int32_t LENGTH_BINS = 21;     // B[0..20]
// Both halves of the length scale meet here: 0.97 gives trunc(9.7 + 0.5) = 10, and 1.03 gives 20 -
// trunc(9.71 + 0.5) = 10.
constexpr int32_t LENGTH_UNIT_BIN = 10; // the bin of the unit length
constexpr int32_t HISTOGRAM_STARS = 50; // stars of a full row
constexpr double SHORT_EDGE = 0.5;
constexpr double LONG_EDGE = 2.0;
constexpr double LENGTH_MIN_START = 1e30;

bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

// References 1..nsd mark the domain's own complixes. The exterior ones fail this test and stay out
// of the counts, minimum and mean.
bool inside_ref(const tvw *w, int32_t ref) { return ref >= 1 && ref <= w->msh->nsd; }

double share_of(int64_t count, int64_t total)
{
    // The quotient is formed in single precision and then widened for printing; 3 of 8 gives 37.5.
    // An empty total yields 0 instead of a division by zero.
    return total > 0 ? static_cast<double>(static_cast<float>(count) * 100.0f / static_cast<float>(total)) : 0.0;
}

// The row's percentage and its stars, then the end of line.
void send_stars(tvw *w, int64_t count, int64_t total)
{
    // Adding 0.5 before the cast rounds to the nearest star: 3 of 8 gives 18.75 + 0.5, cut to 19
    // stars.
    const int64_t stars = total > 0 ? static_cast<int64_t>(static_cast<double>(count) * HISTOGRAM_STARS / total + 0.5)
                                    : 0;
    for (int64_t s = 0; s < stars; ++s) tvw_send(w, 0, "*");
    tvw_send(w, 0, "\n");
}

// The histogram bin of a quality: trunc(10 q) in 0..10, -1 for a value that
// indexes nothing (negative or not finite).
int32_t quality_bin(double q)
{
    // This test has to come before the cast below, because converting a NaN or an infinity to an
    // integer is undefined.
    if (!std::isfinite(q) || q < 0.0) return -1;
    const double b = std::trunc(10.0 * q);
    // The comparison is made on the double, so a huge quality is capped before it could overflow
    // int32_t.
    return b >= QUALITY_BINS ? QUALITY_BINS : static_cast<int32_t>(b);
}

struct quality_summary {
    int64_t n = 0;
    // The extra slot takes qualities of 1.0 and above, which quality_bin maps to index 10.
    int64_t h[QUALITY_BINS + 1] = {};
    int64_t null_triangles = 0, null_quadrangles = 0, zeros = 0;
};

// quality_min and quality_mean of the inside complixes of a mesh.
void summarise(tvw *w, const kvqms_complix *mesh, int32_t count, quality_summary *out)
{
    kvqms_share *q = kvqms_share_of(w);
    // The minimum starts at 1.0, so a mesh with no inside complix reports a minimum of 1.0 and a
    // mean of 0.
    q->quality_min = 1.0;
    double sum = 0.0;
    for (int32_t c = 1; c <= count; ++c) {
        const kvqms_complix &x = mesh[c];
        if (!inside_ref(w, x.ref)) continue;
        const double quality = x.quality;
        // The count includes complixes whose quality has no bin, so the histogram percentages can
        // add up to less than 100.
        ++out->n;
        if (quality < q->quality_min) q->quality_min = quality;
        sum += quality;
        const int32_t bin = quality_bin(quality);
        if (bin >= 0) ++out->h[bin];
        // Negative qualities count as null here, whereas `zeros` below takes exact zeros alone.
        if (quality <= 0.0) {
            if (x.nvert == 3) ++out->null_triangles;
            if (x.nvert == 4) ++out->null_quadrangles;
        }
        if (quality == 0.0) ++out->zeros;
    }
    q->quality_mean = out->n > 0 ? sum / static_cast<double>(out->n) : 0.0;
}

void send_quality_histogram(tvw *w, const quality_summary &s)
{
    tvw_send(w, 0, "Quality histogram ...\n");
    for (int32_t i = 0; i < QUALITY_BINS; ++i) {
        tvw_sendf(w, 0, " %3.1f < Q < %3.1f --> %10d    %6.3f   ", i / 10.0, (i + 1) / 10.0,
                  static_cast<int>(s.h[i]), share_of(s.h[i], s.n));
        send_stars(w, s.h[i], s.n);
    }
}

// Calls `measure(c)` for each inside complix and then reads back mesh[c].quality, so `measure`
// must store its result in that same mesh. The shared quality_mean serves as the running sum until
// the last line divides it by the count.
template <class quality_function>
void quality_setting(tvw *w, int32_t count, kvqms_complix *mesh, quality_function measure)
{
    kvqms_share *q = kvqms_share_of(w);
    q->quality_mean = 0.0;
    q->quality_min = 1.0;
    int64_t n = 0;
    for (int32_t c = 1; c <= count; ++c) {
        if (!inside_ref(w, mesh[c].ref)) continue;
        measure(c);
        ++n;
        if (mesh[c].quality < q->quality_min) q->quality_min = mesh[c].quality;
        q->quality_mean += mesh[c].quality;
    }
    q->quality_mean = n > 0 ? q->quality_mean / static_cast<double>(n) : 0.0;
}

// The quadratic form of the symmetric metric for the step (du, dv). With m11 = 4, m12 = 0, m22 = 1
// and a step of (1, 0) it gives 4, a metric length of 2.
double squared_length(const kvqms_metric &m, double du, double dv)
{
    return m.m11 * du * du + 2.0 * m.m12 * du * dv + m.m22 * dv * dv;
}

kvqms_metric metric_of(const kvqms_vertex &x) { return kvqms_metric{x.m11, x.m12, x.m22}; }

// The length bin of an edge of metric length L (see the statistics).
int32_t length_bin(double length)
{
    if (!std::isfinite(length) || length < 0.0) return -1;
    double b;
    // Lengths up to 1 are binned by L and longer ones by 1/L, so a length and its inverse lie
    // symmetrically about the unit bin: 0.5 gives trunc(5.5) = 5, and 2.0 gives 20 - 5 = 15.
    if (length <= 1.0)
        b = std::trunc(10.0 * length + 0.5);
    else
        b = LENGTH_BINS - 1 - std::trunc(10.0 / length + 0.5);
    if (b < 0) b = 0;
    if (b > LENGTH_BINS - 1) b = LENGTH_BINS - 1;
    return static_cast<int32_t>(b);
}

// The slot of the edge that ends at `w` in a neighbour: 0, 1, 2 when v[0],
// v[1] or v[2] is w, else 3.
int32_t slot_of(const kvqms_complix &x, int32_t w)
{
    // The fourth corner is not compared, so 3 is also the answer for a vertex that x does not
    // hold; the caller must pass one of its corners.
    if (x.v[0] == w) return 0;
    if (x.v[1] == w) return 1;
    if (x.v[2] == w) return 2;
    return 3;
}

void send_length_row(tvw *w, double low, double high, int64_t count, int64_t total)
{
    tvw_sendf(w, 0, " %5.2f <= L < %5.2f --> %10d    %6.3f   ", low, high, static_cast<int>(count),
              share_of(count, total));
    send_stars(w, count, total);
}

}  // namespace

int kvqms_size_metric(tvw *w, const double uv[2], double h, kvqms_metric *out)
{
    // The working copy starts from the caller's values, so `out` must be initialised on entry. It
    // is written back at the end, and both -1 returns leave it unchanged.
    double m[3] = {out->m11, out->m12, out->m22};
    if (w->process_mode) {
        const process_face *face = kvtms_process_face(w, w->env.is);
        if (!face) return -1;
        (void)iso_size_to_uv_metric(face, face->point_count >= 1 ? 1 : 0, uv, static_cast<float>(h), m);
    } else {
        surface_metric_iso(w, w->env.is, 0, uv, h, m);
        // This tests the shared status, so an error already pending before the call also gives -1.
        if (w->err.status != 0) return -1;
    }
    *out = kvqms_metric{m[0], m[1], m[2]};
    return 0;
}

double kvqms_mean_size(const tvw *w, double ha, double hb)
{
    // For sizes 1 and 4 the arithmetic mean is 2.5 and the geometric mean 2.
    return w->env.metric_interpol == 0 ? (ha + hb) * 0.5 : std::sqrt(ha * hb);
}

void kvqms_complix_quality_setting(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** complix quality setting **********\n");
    quality_setting(w, q->ncx, q->cx, [w](int32_t c) { kvqms_complix_quality(w, c); });
}

// The quality is the lowest of the four corner measures, each angle being taken in the metric of
// its own corner. All four vertices are read whatever nvert says, so b must be a quadrangle;
// quality_setting passes inside complixes, which split_inside builds with four corners.
void kvqms_complix_bis_quality(tvw *w, int32_t b)
{
    kvqms_share *q = kvqms_share_of(w);
    kvqms_complix &x = q->cbx[b];
    double quality = 0.0;
    for (int32_t k = 0; k < 4; ++k) {
        // (k + 3) % 4 is the previous corner without a negative index: for k = 0 it gives 3.
        const kvqms_vertex &p = q->qvx[x.v[(k + 3) % 4]], &c = q->qvx[x.v[k]], &n = q->qvx[x.v[(k + 1) % 4]];
        const double pp[2] = {p.u, p.v}, pc[2] = {c.u, c.v}, pn[2] = {n.u, n.v};
        const kvqms_metric m = metric_of(c);
        const double g = kvqms_corner_measure(kvqms_corner_angle(pp, pc, pn, &m));
        if (k == 0 || g < quality) quality = g;
    }
    x.quality = quality;
}

void kvqms_complix_bis_quality_setting(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** complix bis quality setting **********\n");
    quality_setting(w, q->ncbx, q->cbx, [w](int32_t b) { kvqms_complix_bis_quality(w, b); });
}

void kvqms_complix_quality_stats(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    quality_summary s;
    // This runs before the verbosity test, so the shared minimum and mean are refreshed even when
    // nothing is printed.
    summarise(w, q->cx, q->ncx, &s);
    if (!detail(w)) return;
    tvw_send(w, 0, "---------- COMPLIX QUALITY ----------\n");
    tvw_sendf(w, 0, "quality min --> %lf\n", q->quality_min);
    tvw_sendf(w, 0, "quality moy --> %lf\n", q->quality_mean);
    if (s.null_triangles != 0 || s.null_quadrangles != 0)
        tvw_sendf(w, 0, "%d null triangles -- %d null quadrilaterals\n", static_cast<int>(s.null_triangles),
                  static_cast<int>(s.null_quadrangles));
    send_quality_histogram(w, s);
}

void kvqms_complix_bis_quality_stats(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    quality_summary s;
    summarise(w, q->cbx, q->ncbx, &s);
    if (!detail(w)) return;
    tvw_send(w, 0, "---------- COMPLIX BIS QUALITY ----------\n");
    tvw_sendf(w, 0, "quality min --> %lf (%d)\n", q->quality_min, static_cast<int>(s.zeros));
    tvw_sendf(w, 0, "quality moy --> %lf\n", q->quality_mean);
    send_quality_histogram(w, s);
}

// Integrates the length along the edge by Simpson's rule, from the lengths measured with the
// metrics at both ends and at the middle. Lengths of 1, 2 and 2 at the start, middle and end give
// (1 + 8 + 2) / 6 = 1.83. The smoothing divides by this value to place its target points.
double kvqms_edge_length(tvw *w, const kvqms_vertex *a, const kvqms_vertex *b)
{
    const double du = b->u - a->u, dv = b->v - a->v;
    const kvqms_metric ma = metric_of(*a), mb = metric_of(*b);
    const double la = std::sqrt(squared_length(ma, du, dv));
    const double lb = std::sqrt(squared_length(mb, du, dv));
    kvqms_metric middle{};
    // With the size function in use, the middle metric is evaluated at the edge's midpoint from
    // the mean of the end sizes; otherwise it is interpolated from the two end metrics.
    if (w->env.metric_flag == 1) {
        const double uv[2] = {(a->u + b->u) * 0.5, (a->v + b->v) * 0.5};
        (void)kvqms_size_metric(w, uv, kvqms_mean_size(w, a->h, b->h), &middle);
    } else {
        middle = kvqms_interpolate_metric(w, 0.5, &ma, &mb);
    }
    const double lm = std::sqrt(squared_length(middle, du, dv));
    return (la + 4.0 * lm + lb) / 6.0;
}

// Counts each edge once by writing `stamp` into its mid slot on both sides. The stamp must differ
// from what earlier calls left there, or those edges are skipped; hence 1 after generation and 2
// after optimization.
void kvqms_edge_length_stats(tvw *w, int32_t stamp)
{
    if (!detail(w)) return;
    kvqms_share *q = kvqms_share_of(w);
    double lmin = LENGTH_MIN_START, lmax = 0.0;
    int64_t nl = 0, nshort = 0, nlong = 0;
    int64_t bins[LENGTH_BINS] = {};
    for (int32_t b = 1; b <= q->ncbx; ++b) {
        kvqms_complix &x = q->cbx[b];
        if (!inside_ref(w, x.ref)) continue;
        for (int32_t k = 0; k < 4; ++k) {
            if (x.mid[k] == stamp) continue;
            x.mid[k] = stamp;
            ++nl;
            const int32_t a = x.v[k], e = x.v[(k + 1) % 4];
            // An adj of 0 means no neighbour, as complixes are numbered from 1.
            if (x.adj[k] != 0) {
                kvqms_complix &n = q->cbx[x.adj[k]];
                // The neighbour runs along the shared edge in the opposite direction, so there the
                // edge starts at e and its slot is the position of e.
                n.mid[slot_of(n, e)] = stamp;
            }
            const double length = kvqms_edge_length(w, &q->qvx[a], &q->qvx[e]);
            if (length > lmax) lmax = length;
            if (length < lmin) lmin = length;
            if (length <= 1.0) {
                if (length <= SHORT_EDGE) ++nshort;
            } else if (length >= LONG_EDGE) {
                ++nlong;
            }
            const int32_t bin = length_bin(length);
            if (bin >= 0) ++bins[bin];
        }
    }
    tvw_send(w, 0, "---------- EDGE LENGTH ----------\n");
    tvw_sendf(w, 0, "Length edge    nl = %d    min = %lf    max = %lf\n", static_cast<int>(nl), lmin, lmax);
    tvw_sendf(w, 0, "Length edge <= 0.5 --> %d\n", static_cast<int>(nshort));
    tvw_sendf(w, 0, "Length edge >= 2.0 --> %d\n", static_cast<int>(nlong));
    tvw_send(w, 0, "Length histogram ...\n");
    send_length_row(w, 0.0, 0.05, bins[0], nl);
    // Each row is centred on i / 10: i = 10 covers 0.95 to 1.05.
    for (int32_t i = 1; i <= LENGTH_UNIT_BIN; ++i) send_length_row(w, (i - 0.5) / 10.0, (i + 0.5) / 10.0, bins[i], nl);
    // j runs downwards so that the printed lengths rise: j = 9 is bin 11, from 1.05 to 1.18, and j
    // = 1 is bin 19, from 6.67 to 20.
    for (int32_t j = 9; j >= 1; --j) send_length_row(w, 10.0 / (j + 0.5), 10.0 / (j - 0.5), bins[LENGTH_BINS - 1 - j], nl);
    tvw_sendf(w, 0, " %5.2f <= L         --> %10d    %6.3f   ", 20.0, static_cast<int>(bins[LENGTH_BINS - 1]),
              share_of(bins[LENGTH_BINS - 1], nl));
    send_stars(w, bins[LENGTH_BINS - 1], nl);
}
