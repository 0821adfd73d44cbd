/*
 * Low-level helpers on fields of the workspace or on plain arrays, from error reports and sizes
 * along an edge to segment tests, searches and sorting. The edge stack needs an order of calls:
 * share_glo_init sizes it, stock_a adds edges, share_glo_free empties it. Functions without a
 * result, such as stock_a, init_echantil and set_cube_layer, report failure through the error
 * record alone, so a caller has to look there.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "classicmodel/kvshare.h"
#include "common/clock.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "kvshare";

}  // namespace

// ---- Error report and time stamp ---------------------------------------------

void print_error_record(tvw *w)
{
    struct status_name {
        int32_t status;
        const char *english;
        const char *french;
    };
    static const status_name names[] = {
        {TVW_ERR_MEMORY, "insufficient memory", "memoire insuffisante"},
        {TVW_ERR_FILE, "file error", "erreur de fichier"},
        {TVW_ERR_DATA, "data error", "erreur dans les donnees"},
        {TVW_ERR_TOPOLOGY, "topology error", "erreur de type topologique"},
        {TVW_ERR_GEOMETRY, "geometry error", "erreur de type geometrique"},
        {TVW_ERR_NUMERICAL, "numerical error", "erreur de type numerique"},
        {TVW_ERR_INTERRUPTION, "interruption", "interruption"},
    };
    const char *english = "unknown status number";
    const char *french = "numero de statut inconnu";
    for (const status_name &n : names) {
        if (n.status == w->err.status) {
            english = n.english;
            french = n.french;
        }
    }
    const char *text = w->err.text;
    const size_t length = std::strlen(text);
    const bool has_newline = length > 0 && text[length - 1] == '\n';

    tvw_sendf(w, 0, "\n!!!!!!!! ERROR !!!!!!!! (begin)\n");
    tvw_sendf(w, 0, "Error detected by program file %s, line %d, status %d\n", w->err.file, w->err.line, w->err.status);
    tvw_sendf(w, 0, "- message in English: %s\n", english);
    tvw_sendf(w, 0, "- message in French:  %s\n", french);
    tvw_sendf(w, 0, "- more detailed text:\n");
    tvw_sendf(w, 0, "%s%s", text, has_newline ? "" : "\n");
    tvw_sendf(w, 0, "!!!!!!!! ERROR !!!!!!!! (end)\n\n");
}

void print_local_time(tvw *w)
{
    const std::time_t now = std::time(nullptr);
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    localtime_r(&now, &local);
    const double cpu_seconds = static_cast<double>(nv_cpu_clock_ms()) / 1000.0;
    tvw_sendf(w, 0, "local time %.2d/%.2d/%.4d %.2d:%.2d:%.2d - cpu clock %g seconds\n", local.tm_mday,
              local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec, cpu_seconds);
}

// ---- Sizes along an edge -----------------------------------------------------

namespace {

const double pi = 3.14159265358979323846;

double linear_size(double h1, double h2, double t) { return h1 + (h2 - h1) * t; }

}  // namespace

double interpolate_size(tvw *w, double h1, double h2, double t)
{
    switch (w->env.metric_interpol) {
    case 1: {
        if (!(h1 > 0.0) || !(h2 > 0.0)) return linear_size(h1, h2, t);
        const double ratio = h2 / h1;
        // In this range the straight line stays within half a percent of the geometric curve and
        // saves a pow: at ratio 1.2 and t = 0.5 it gives 1.1 h1 against 1.095 h1.
        if (ratio > 0.83 && ratio < 1.2) return linear_size(h1, h2, t);
        return h1 * std::pow(ratio, t);
    }
    case 2: return ((h1 - h2) * std::cos(pi * t) + h1 + h2) / 2.0;
    case 3: return std::min(h1, h2);
    default: return linear_size(h1, h2, t);
    }
}

// Integral of 1 / h(t) for t from 0 to 1, in closed form for the law interpolate_size applies in
// the same mode; multiplied by an edge's length it gives the length in the size field. Sizes 1 and
// 4 give 0.462 for the linear law, 0.541 for mode 1, 0.5 for mode 2 and 1 for mode 3. A missing
// size is replaced by the other one.
double inverse_size_integral(tvw *w, double h1, double h2)
{
    const bool has1 = h1 > 0.0;
    const bool has2 = h2 > 0.0;
    if (!has1 && !has2) return 0.0;
    if (!has1) h1 = h2;
    if (!has2) h2 = h1;

    const int32_t mode = w->env.metric_interpol;
    if (mode == 2) return 1.0 / std::sqrt(h1 * h2);
    if (mode == 3) return 1.0 / std::min(h1, h2);
    const double d = (h2 - h1) / h1;
    // For nearly equal sizes the two formulas below tend to 0 / 0; this is their common
    // first-order expansion.
    if (std::fabs(d) <= 1e-10) return (2.0 - d) / (2.0 * h1);
    if (mode == 1) return (h2 / h1 - 1.0) / h2 / std::log(h2 / h1);
    return std::log(h2 / h1) / (h2 - h1);
}

// Turns a length in the size field into a whole number of elements, at least 1. A result of 0
// means that an error was recorded.
int32_t EntierProche(tvw *w, double L)
{
    if (L <= 1.0) return 1;
    // Written so that a length that is not a number fails here too, before
    // it is truncated.
    if (!(L <= static_cast<double>(w->tvs_glo.jmax_stack))) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "EntierProche: L > tvw->tvs_glo.jmax_stack: %g > %g\n",
                      L, static_cast<double>(w->tvs_glo.jmax_stack));
        return 0;
    }
    const int32_t n = static_cast<int32_t>(L);
    const double fraction = L - n;
    // With 'q' the count goes up from a fraction of about 0.707: 2.6 gives 2, 2.75 gives 3.
    // Otherwise the switch lies at the geometric mean of n and n + 1, for n = 2 at sqrt(6) =
    // 2.449, so 2.4 gives 2 and 2.5 gives 3.
    if (w->env.element[0] == 'q') return fraction * fraction >= 0.5 ? n + 1 : n;
    return L * L > static_cast<double>(n) * (static_cast<double>(n) + 1.0) ? n + 1 : n;
}

// Fills 21 increasing values from 0 to 1: the multiples of 0.1 with a random point between
// neighbours. For i = 3, r = 0.5 stores 0.3 and 0.35. A later call reuses the array but draws new
// points, advancing the workspace's generator.
void init_echantil(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (!g.echantil) {
        g.echantil = static_cast<double *>(norvane_malloc(21 * sizeof(double)));
        if (!g.echantil) {
            g.echantil_count = 0;
            tvw_set_malloc_error(w, source_file, __LINE__, "tvw->tvs_glo.echantil", 21);
            return;
        }
    }
    for (int i = 0; i < 10; ++i) {
        double r = nv_rand_next(&w->rng) / static_cast<double>(NV_RAND_MAX);
        if (r >= 1.0) r = 0.99999;
        g.echantil[2 * i] = 0.1 * i;
        g.echantil[2 * i + 1] = 0.1 * i + 0.1 * (0.001 + 0.998 * r);
    }
    g.echantil[20] = 1.0;
    // Index of the last entry, not the number of values.
    g.echantil_count = 20;
}

// ---- Edge stack ----------------------------------------------------------------

void share_glo_free(tvw *w)
{
    norvane_free(w->share_glo.head);
    norvane_free(w->share_glo.list);
    std::memset(&w->share_glo, 0, sizeof(w->share_glo));
}

int share_glo_init(tvw *w, int32_t point_count, int32_t capacity)
{
    share_glo_free(w);
    if (point_count < 0 || capacity < 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "share_glo_init: wrong sizes %d %d\n", point_count,
                      capacity);
        return -1;
    }
    tvw_share_glo &s = w->share_glo;
    const long long heads = static_cast<long long>(point_count) + 1;
    // Zero marks an empty chain, which works because edges are numbered from 1.
    s.head = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(heads), sizeof(int32_t)));
    if (!s.head) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tvw->share_glo.head", heads);
        return -5;
    }
    const long long entries = 3LL * capacity;
    // At least one entry is requested, because an allocation of size 0 may return null and would
    // then pass for memory exhaustion.
    s.list = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(std::max(entries, 1LL)) * sizeof(int32_t)));
    if (!s.list) {
        share_glo_free(w);
        tvw_set_malloc_error(w, source_file, __LINE__, "tvw->share_glo.list", entries);
        return -5;
    }
    s.point_count = point_count;
    s.capacity = capacity;
    s.count = 0;
    return 0;
}

// Stores an undirected edge once, in the chain of its lower end: (7, 3) and (3, 7) both go to
// chain 3. The lower end indexes head untested, so it must lie between 0 and point_count.
void stock_a(tvw *w, int32_t a, int32_t b)
{
    tvw_share_glo &s = w->share_glo;
    const int32_t low = std::min(a, b);
    const int32_t high = std::max(a, b);
    for (int32_t e = s.head[low]; e != 0; e = s.list[3 * (e - 1)])
        if (s.list[3 * (e - 1) + 2] == high) return;
    // Tested after the search, so a full stack still accepts an edge it already holds.
    if (s.count >= s.capacity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stock_a: stack overflow: %d\n", s.capacity);
        return;
    }
    const int32_t e = ++s.count;
    int32_t *entry = s.list + 3 * (e - 1);
    // The new edge becomes the head of its chain. Its number e is also its index in per-edge
    // arrays such as the lengths given to gradate_generic.
    entry[0] = s.head[low];
    entry[1] = low;
    entry[2] = high;
    s.head[low] = e;
}

// ---- Cube layers -----------------------------------------------------------------

void set_cube_layer(tvw *w, int32_t i, int32_t j, int32_t k, int32_t L, const int32_t dims[3])
{
    // Lists in stack3_ijk the grid cells whose largest index offset from (i, j, k) is exactly L,
    // clipped to dims. The count is reset first, so a refused level leaves an empty list.
    tvw_tvs_glo &g = w->tvs_glo;
    g.stack3_count = 0;
    // Cells of the full layer, (2L + 1)^3 - (2L - 1)^3 = 24 L^2 + 2, in
    // doubles: exact up to far beyond any capacity, and no overflow for a
    // large L.
    const double layer = L > 0 ? 24.0 * static_cast<double>(L) * static_cast<double>(L) + 2.0 : 1.0;
    // The unclipped size is tested, so a layer that would fit only after clipping is refused too.
    if (layer > static_cast<double>(g.jmax_stack)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "set_cube_layer: level %d is too high\n", L);
        return;
    }
    int32_t *cells = g.stack3_ijk;
    int32_t count = 0;
    auto push = [&](int32_t ci, int32_t cj, int32_t ck) {
        cells[3 * count] = ci;
        cells[3 * count + 1] = cj;
        cells[3 * count + 2] = ck;
        ++count;
    };
    if (L == 0) {
        push(i, j, k);
        g.stack3_count = count;
        return;
    }
    const int32_t center[3] = {i, j, k};
    // Index range of an axis from `center - reach` to `center + reach`,
    // clipped to the grid.
    auto low = [&](int axis, int32_t reach) { return std::max(center[axis] - reach, 0); };
    auto high = [&](int axis, int32_t reach) { return std::min(center[axis] + reach, dims[axis] - 1); };
    auto inside = [&](int axis, int32_t index) { return index >= 0 && index < dims[axis]; };

    // The three pairs of faces list each cell once: the i faces are complete, the j faces leave
    // out i - L and i + L, the k faces leave out both borders. For L = 1 inside the grid that
    // makes 18 + 6 + 2 = 26 cells.
    for (const int32_t fi : {i - L, i + L}) {
        if (!inside(0, fi)) continue;
        for (int32_t cj = low(1, L); cj <= high(1, L); ++cj)
            for (int32_t ck = low(2, L); ck <= high(2, L); ++ck) push(fi, cj, ck);
    }
    for (const int32_t fj : {j - L, j + L}) {
        if (!inside(1, fj)) continue;
        for (int32_t ci = low(0, L - 1); ci <= high(0, L - 1); ++ci)
            for (int32_t ck = low(2, L); ck <= high(2, L); ++ck) push(ci, fj, ck);
    }
    for (const int32_t fk : {k - L, k + L}) {
        if (!inside(2, fk)) continue;
        for (int32_t ci = low(0, L - 1); ci <= high(0, L - 1); ++ci)
            for (int32_t cj = low(1, L - 1); cj <= high(1, L - 1); ++cj) push(ci, cj, fk);
    }
    g.stack3_count = count;
}

// ---- Segments ----------------------------------------------------------------------

namespace {

double distance2(const double a[2], const double b[2])
{
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    return dx * dx + dy * dy;
}

// Cross product of (b - a) and (c - a).
double cross(const double a[2], const double b[2], const double c[2])
{
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
}

}  // namespace

// Returns 1 when PQ and RS cross, overlap on one line, or touch where at least one of them has no
// end; 0 when they share an end or one has no length. The tolerance is relative to the shorter
// segment.
int AreteCoupe(tvw *w, const double P[2], const double Q[2], const double R[2], const double S[2])
{
    const double pq = std::sqrt(distance2(P, Q));
    const double rs = std::sqrt(distance2(R, S));
    const double eps = 1e-6 * std::min(pq, rs);
    if (eps == 0.0) {
        if (w->env.verb >= 20)
            tvw_sendf(w, 0, "AreteCoupe: zero length for edge PQ or RS - P %g %g Q %g %g R %g %g S %g %g\n", P[0],
                      P[1], Q[0], Q[1], R[0], R[1], S[0], S[1]);
        return 0;
    }
    const double eps2 = eps * eps;
    // Returns before the collinear case, so overlapping segments with a common end also give 0.
    if (distance2(R, P) <= eps2 || distance2(S, P) <= eps2 || distance2(R, Q) <= eps2 || distance2(S, Q) <= eps2)
        return 0;

    // Signed distances of R and S from the line PQ.
    const double dR = cross(P, Q, R) / pq;
    const double dS = cross(P, Q, S) / pq;
    // Both segments lie on one line, so positions along PQ decide. They overlap when R or S falls
    // between 0 and pq, or when RS covers PQ, as with tR = -1, tS = 3 and pq = 2.
    if (std::fabs(dR) < eps && std::fabs(dS) < eps) {
        const double ux = (Q[0] - P[0]) / pq;
        const double uy = (Q[1] - P[1]) / pq;
        const double tR = (R[0] - P[0]) * ux + (R[1] - P[1]) * uy;
        const double tS = (S[0] - P[0]) * ux + (S[1] - P[1]) * uy;
        if ((tR >= 0.0 && tR <= pq) || (tS >= 0.0 && tS <= pq)) return 1;
        const double lo = std::min(tR, tS);
        const double hi = std::max(tR, tS);
        return (lo <= 0.0 && hi >= 0.0) || (lo <= pq && hi >= pq) ? 1 : 0;
    }
    // A product of 0 goes on to the last test: with P (0,0), Q (2,0), R (1,0), S (1,1), R touches
    // PQ, P and Q lie on opposite sides of RS, and the result is 1.
    if (dR * dS > 0.0) return 0;
    return cross(R, S, P) * cross(R, S, Q) > 0.0 ? 0 : 1;
}

namespace {

// Projects p on the line ab and clamps the parameter to the segment: a = (0,0), b = (2,0), p =
// (3,1) gives 1.5, clamped to 1, and squared distance 2. When a and b coincide, s stays 0 and the
// distance is taken to a.
template <int D>
void segment_distance2(const double p[D], const double a[D], const double b[D], double *t, double *d2)
{
    double ab2 = 0.0;
    double dot = 0.0;
    for (int c = 0; c < D; ++c) {
        ab2 += (b[c] - a[c]) * (b[c] - a[c]);
        dot += (p[c] - a[c]) * (b[c] - a[c]);
    }
    double s = 0.0;
    if (ab2 > 0.0) s = std::min(std::max(dot / ab2, 0.0), 1.0);
    double sum = 0.0;
    for (int c = 0; c < D; ++c) {
        const double delta = p[c] - (a[c] + s * (b[c] - a[c]));
        sum += delta * delta;
    }
    *t = s;
    *d2 = sum;
}

}  // namespace

void segment_distance2_2d(const double p[2], const double a[2], const double b[2], double *t, double *d2)
{
    segment_distance2<2>(p, a, b, t, d2);
}

void segment_distance2_3d(const double p[3], const double a[3], const double b[3], double *t, double *d2)
{
    segment_distance2<3>(p, a, b, t, d2);
}

// ---- Searches and sorting on arrays numbered from 1 ----------------------------------

int32_t int_bsearch(const int32_t *a, int32_t n, int32_t v)
{
    // The array must be ascending. Among equal values the first index is returned: 5 in {2, 5, 5,
    // 9} gives 2. Indices start at 1, which leaves 0 to mean absent.
    if (n < 1) return 0;
    int32_t lo = 1;
    int32_t hi = n;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (a[mid] < v)
            lo = mid + 1;
        else
            hi = mid;
    }
    return a[lo] == v ? lo : 0;
}

// Finds lo with a[lo] <= x < a[lo + 1] in an ascending array. The end values are never compared,
// so for n of 2 or more an x below a[1] gives 1 and an x beyond a[n] gives n - 1.
int32_t find_interval(double x, const double *a, int32_t n)
{
    int32_t lo = 1;
    int32_t hi = n;
    while (hi - lo > 1) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (a[mid] <= x)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

// i and j serve both as positions and as labels. With a = {1, 2, 2, 4}, i = 3 and j = 4, the
// labels 3, 4 and 2 are joined and a becomes {1, 2, 2, 2}.
void merge_labels(int32_t *a, int32_t n, int32_t i, int32_t j)
{
    // Copied first, since the loop overwrites a[i] and a[j] while later entries still have to be
    // compared with their old values.
    const int32_t values[4] = {i, j, a[i], a[j]};
    const int32_t smallest = *std::min_element(values, values + 4);
    for (int32_t k = 1; k <= n; ++k)
        if (a[k] == values[0] || a[k] == values[1] || a[k] == values[2] || a[k] == values[3]) a[k] = smallest;
}

// Sorts in place, ascending: builds a heap with the largest value at a[1], then repeatedly swaps
// that value behind the shrinking heap. The 64-bit indices in `sift` keep 2 * parent from
// overflowing for large n.
void heapsort_int(int32_t *a, int32_t n)
{
    if (n < 2) return;
    // Sift a[root] down the heap a[1..end].
    auto sift = [a](int64_t root, int64_t end) {
        const int32_t value = a[root];
        int64_t parent = root;
        for (int64_t child = 2 * parent; child <= end; child = 2 * parent) {
            if (child < end && a[child] < a[child + 1]) ++child;
            if (value >= a[child]) break;
            a[parent] = a[child];
            parent = child;
        }
        a[parent] = value;
    };
    for (int32_t root = n / 2; root >= 1; --root) sift(root, n);
    for (int32_t end = n; end > 1; --end) {
        std::swap(a[1], a[end]);
        sift(1, end - 1);
    }
}
