/*
 * Decides which patch curves are one and the same curve and gives them one number in `refc`.
 * topo_curves_1 numbers the curves, sorts the boundary ones so that equal pairs of ends lie side
 * by side, and compares curves within each such run. A comparison first settles the direction,
 * from the ends or, for a closed curve, from its end segments, then checks each polyline against
 * the other. Labels collect in `tconf`, indexed by the fresh `refc`, and reach the curves only
 * when no error was recorded, so the numbering has to come first.
 */
#include "classic/model/curve_identity.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

tsmo_curve &curve(tvw *w, int32_t is, int32_t ic) { return w->tvs_glo.TSMO[is].TC[ic]; }

bool lineic_mesher_deprecated(const tvw *w)
{
    return w->services && w->services->use_deprecated_lineic_mesher != 0;
}

// The 3D length of a curve: the last value of `s3d` (0 without one).
double curve_length(const tsmo_curve &c) { return (c.s3d && c.np >= 1) ? c.s3d[c.np] : 0.0; }

// The unit vector from point `from` to point `to` (1-based) of the curve; the
// zero vector for coincident points or a curve without them.
void unit_vector(const tsmo_curve &c, int32_t from, int32_t to, double out[3])
{
    out[0] = out[1] = out[2] = 0.0;
    if (!c.xyz || from < 1 || to < 1 || from > c.np || to > c.np) return;
    const double *a = c.xyz + 3 * (from - 1);
    const double *b = c.xyz + 3 * (to - 1);
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // Stopping here avoids a division by zero; the zero vector left in `out` makes a dot product
    // with it 0.
    if (length == 0.0) return;
    for (int k = 0; k < 3; ++k) out[k] = d[k] / length;
}

double dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The ends of a closed curve coincide, so they cannot tell the direction. B's first segment is
// compared instead with the two ways of leaving the common point along A: forwards from its first
// point and backwards from its last. The larger dot product wins, and a tie gives -1.
int32_t closed_curve_direction(tvw *w, const tsmo_curve &a, const tsmo_curve &b)
{
    if (a.degenerated) return 0;
    if (lineic_mesher_deprecated(w) && curve_length(a) <= w->tvsenv.topo_eps1) return 0;
    double da1[3], da2[3], db[3];
    unit_vector(a, 1, 2, da1);
    unit_vector(a, a.np, a.np - 1, da2);
    unit_vector(b, 1, 2, db);
    return dot(db, da1) > dot(db, da2) ? 1 : -1;
}

// Swaps points from both ends inwards: with np = 5, points 1 and 5, then 2 and 4, while 3 stays. A
// second call restores the order exactly, which topo_identical_curves relies on.
void reverse_points(tsmo_curve &c)
{
    if (!c.xyz) return;
    for (int32_t i = 1; i <= c.np / 2; ++i) {
        double *p = c.xyz + 3 * (i - 1);
        double *q = c.xyz + 3 * (c.np - i);
        for (int k = 0; k < 3; ++k) std::swap(p[k], q[k]);
    }
}

// A boundary curve of the walk: its ends in increasing order, its running
// number and its place in the model.
struct curve_entry {
    int32_t a;
    int32_t b;
    int32_t k;
    int32_t is;
    int32_t ic;
};

int32_t number_curves(tvw *w)
{
    int32_t k = 0;
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) g.TSMO[is].TC[ic].refc = ++k;
    return k;
}

// The boundary curves sorted by their pair of ends, then by running number.
int32_t gather_boundary_curves(tvw *w, curve_entry *entries)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t n = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            if (c.typc != 1) continue;
            // Ordering the two ends puts curves that run opposite ways into the same group: ends
            // 7, 3 and ends 3, 7 both give the key 3, 7.
            entries[n++] = {std::min(c.refp1, c.refp2), std::max(c.refp1, c.refp2), c.refc, is, ic};
        }
    std::sort(entries, entries + n, [](const curve_entry &x, const curve_entry &y) {
        if (x.a != y.a) return x.a < y.a;
        if (x.b != y.b) return x.b < y.b;
        return x.k < y.k;
    });
    return n;
}

// The all-pairs walk restricted to one group of curves with the same ends
// (entries in increasing running number).  Labels are kept for the group in
// `local` (1-based, by position in the group) and written back to `tconf`
// as running numbers: positions and running numbers increase together, so
// the smallest position of a class is its smallest running number.
void identify_group(tvw *w, const curve_entry *group, int32_t count, int32_t *local, int32_t *tconf)
{
    for (int32_t p = 1; p <= count; ++p) local[p] = p;
    for (int32_t p = 1; p <= count; ++p)
        for (int32_t q = p + 1; q <= count; ++q) {
            // Two positions already in one class need no geometric test, since identity is
            // transitive.
            if (local[q] == local[p]) continue;
            const curve_entry &A = group[p - 1];
            const curve_entry &B = group[q - 1];
            const int32_t same = topo_identical_curves(w, A.is, A.ic, B.is, B.ic);
            if (w->err.status) return;
            if (same == 1) merge_labels(local, count, p, q);
        }
    // With running numbers 4, 9 and 12 and only the first and third identical, `local` is 1, 2, 1,
    // so `tconf[12]` becomes 4.
    for (int32_t p = 1; p <= count; ++p) tconf[group[p - 1].k] = group[local[p] - 1].k;
}

}  // namespace

void set_sens_parcours(tvw *w, int32_t is_a, int32_t ic_a, int32_t is_b, int32_t ic_b, int32_t *direction)
{
    const tsmo_curve &a = curve(w, is_a, ic_a);
    const tsmo_curve &b = curve(w, is_b, ic_b);
    const int32_t a1 = a.refp1, a2 = a.refp2, b1 = b.refp1, b2 = b.refp2;
    if (!((a1 == b1 && a2 == b2) || (a1 == b2 && a2 == b1))) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "set_sens_parcours: wrong iglope %d %d - %d %d - %d %d %d %d\n", is_a, ic_a, is_b, ic_b, a1, a2,
                      b1, b2);
        return;
    }
    if (a1 != a2)
        *direction = a1 == b1 ? 1 : -1;
    else
        *direction = closed_curve_direction(w, a, b);
}

int32_t polyline_follows(const double *P, int32_t nP, const double *Q, int32_t nQ, double d2)
{
    if (nQ <= 2) return 1;
    if (nP < 2) return 0;
    int32_t i = 1;
    int32_t j = 2;
    // Each pass moves one index on: j when Q's point is close enough to segment i of P, otherwise
    // i. Segment i stays current after a match, because several points of Q may lie along it. The
    // loop therefore ends in fewer than nP + nQ passes.
    for (;;) {
        double t = 0.0, D = 0.0;
        segment_distance2_3d(Q + 3 * (j - 1), P + 3 * (i - 1), P + 3 * i, &t, &D);
        if (D <= d2) {
            if (++j > nQ - 1) return 1;
        } else if (++i >= nP) {
            return 0;
        }
    }
}

int32_t topo_identical_curves(tvw *w, int32_t is_a, int32_t ic_a, int32_t is_b, int32_t ic_b)
{
    int32_t direction = 0;
    set_sens_parcours(w, is_a, ic_a, is_b, ic_b, &direction);
    if (w->err.status || direction == 0) return 0;
    tsmo_curve &a = curve(w, is_a, ic_a);
    tsmo_curve &b = curve(w, is_b, ic_b);
    if (!a.xyz || !b.xyz) return 0;
    if (direction == -1) reverse_points(b);
    const double d2 = w->tvsenv.topo_eps2 * w->tvsenv.topo_eps2;
    int32_t r = polyline_follows(a.xyz, a.np, b.xyz, b.np, d2);
    // One way is not enough: a two-point B passes the first test whatever A looks like, and only
    // this one notices an A that bulges away from it.
    if (r == 1) r = polyline_follows(b.xyz, b.np, a.xyz, a.np, d2);
    // The reversal was made in the model's own array, so it is undone whatever the result.
    if (direction == -1) reverse_points(b);
    return r;
}

void topo_curves_1(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (!g.TSMO) return;
    const int32_t M = number_curves(w);
    const size_t count = static_cast<size_t>(M) + 1;
    int32_t *tconf = static_cast<int32_t *>(norvane_calloc(count, sizeof(int32_t)));
    curve_entry *entries = tconf ? static_cast<curve_entry *>(norvane_calloc(count, sizeof(curve_entry))) : nullptr;
    int32_t *local = entries ? static_cast<int32_t *>(norvane_calloc(count, sizeof(int32_t))) : nullptr;
    if (!local) {
        const char *field = !tconf ? "tconf" : !entries ? "tconf.entries" : "tconf.local";
        tvw_set_malloc_error(w, source_file, __LINE__, field, static_cast<long long>(count));
    } else {
        // Each curve starts as its own class, so a curve that shares its ends with no other keeps
        // its fresh number.
        for (int32_t k = 1; k <= M; ++k) tconf[k] = k;
        const int32_t n = gather_boundary_curves(w, entries);
        for (int32_t first = 0; first < n && !w->err.status;) {
            int32_t last = first + 1;
            while (last < n && entries[last].a == entries[first].a && entries[last].b == entries[first].b) ++last;
            if (last - first > 1) identify_group(w, entries + first, last - first, local, tconf);
            first = last;
        }
        if (!w->err.status)
            for (int32_t is = 1; is <= g.ns; ++is)
                for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                    tsmo_curve &c = g.TSMO[is].TC[ic];
                    c.refc = tconf[c.refc];
                }
    }
    norvane_free(local);
    norvane_free(entries);
    norvane_free(tconf);
}
