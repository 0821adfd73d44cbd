// The 2D boundaries of the patches (TC2D) and the numbering of their mesh
// points.
#include "classic/mesh/patch_boundary.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "classic/mesh/mesh_common.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

// Builds the 2D boundary of the patches from the global curves and, once a patch is meshed, gives
// its mesh points their global numbers. `create_tc2d` comes first: it places `s2d` on every curve,
// then fills `iglopc`, `uv` and `carte`, where `uv` depends on `s2d`. The expected counts are set
// before a patch is meshed, and `SetIglops` reads the finished `ms2d` after it. The running number
// `maxps` is shared by the patches, so the numbers a patch gets depend on those numbered before
// it. Failures show only in the workspace's error record for the void functions, so callers test
// it.
const char *const source_file = "tavor_m";
constexpr int32_t box_corners = 4;        // the 2D mesher's box points at the end of a mesh
constexpr int32_t pinch_parts = 12;       // parts of the segment measured across a pinch
constexpr double pinch_sizes = 3.0;       // a pinch: the two points closer than this many sizes
// The pinch is closed by two points and three edges, which `put_dc` writes; these counts must
// agree with what it lays down.
constexpr int32_t pinch_extra_points = 2;
constexpr int32_t pinch_extra_edges = 3;
constexpr int32_t verb_listing = 100;
constexpr int32_t listed_points = 10;

template <typename T>
T *allocate(tvw *w, long long count, const char *field)
{
    T *p = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    if (!p) tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return p;
}

// Linear interpolation of the packed uv of `c` at the value x of its
// 1-based table a (s2d).
void uv_at(const tsmo_curve &c, const double *a, double x, double uv[2])
{
    // The table a is 1-based while uv is packed from 0, so point j is at 2 * (j - 1). At the last
    // point j2 stays at j, which makes d and r 0 and returns that point's uv without reading past
    // the table.
    const int32_t j = tvs_locate(a, c.np, x);
    const int32_t j2 = j < c.np ? j + 1 : j;
    const double d = a[j2] - a[j];
    const double r = d > 0.0 ? (x - a[j]) / d : 0.0;
    for (int k = 0; k < 2; ++k) uv[k] = c.uv[2 * (j - 1) + k] + r * (c.uv[2 * (j2 - 1) + k] - c.uv[2 * (j - 1) + k]);
}

// s2d of patch curve T from its global curve G and the patch's curve K.
void set_s2d(const tsmo_curve &G, const tsmo_curve &K, tsmo_curve &T)
{
    const int32_t n = G.np;
    const double L = G.s3d[n];
    const double last = K.s2d[K.np];
    // Both ends are set exactly, not interpolated, so the curve starts at 0 and ends on the last
    // value of the patch's own sampling.
    T.s2d[1] = 0.0;
    T.s2d[n] = last;
    for (int32_t j = 2; j <= n - 1; ++j) {
        // A degenerate curve has no length to measure along, so its points are spread evenly in
        // s2d: with n = 5 and last = 2 they fall at 0, 0.5, 1, 1.5 and 2.
        if (K.sens == 0) {
            T.s2d[j] = static_cast<double>(j - 1) / (n - 1) * last;
            continue;
        }
        // When the patch runs against the global curve, global point j lies at L - s3d[j] along
        // the patch's curve and becomes its point n + 1 - j. With lengths 0, 2, 5, 10, global
        // point 2 lies at 8 and fills s2d[3].
        const double s = K.sens == -1 ? L - G.s3d[j] : G.s3d[j];
        const int32_t i = tvs_locate(K.s3d, K.np, s);
        const int32_t i2 = i < K.np ? i + 1 : i;
        const double d = K.s3d[i2] - K.s3d[i];
        const double r = d > 0.0 ? (s - K.s3d[i]) / d : 0.0;
        T.s2d[K.sens == 1 ? j : n + 1 - j] = K.s2d[i] + r * (K.s2d[i2] - K.s2d[i]);
    }
}

// One curve of create_tc2d step 4.
bool build_curve(tvw *w, tsmo_patch &P, const tsmo_curve &K, tsmo_curve &T)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // The curve number is tested before it indexes `C3D.TC`; the other tests cover the tables that
    // `set_s2d` reads.
    if (K.refc < 1 || K.refc > g.C3D.nc || !g.C3D.TC[K.refc].s3d || !K.s2d || !K.s3d || K.np < 1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "create_tc2d: curve %d of patch %d is not discretized\n",
                      K.refc, P.refs);
        return false;
    }
    const tsmo_curve &G = g.C3D.TC[K.refc];
    T.refc = K.refc, T.typc = K.typc, T.ref2d[0] = K.ref2d[0], T.ref2d[1] = K.ref2d[1];
    T.refp1 = K.refp1, T.refp2 = K.refp2, T.sens = K.sens, T.tmin = K.tmin, T.tmax = K.tmax;
    // The ends are already among the extremity points, so only interior points are added. Four
    // extremities and curves of 5, 3, 5 and 3 points give 4 + 3 + 1 + 3 + 1 = 12.
    P.npb += G.np - 2;
    T.s2d = allocate<double>(w, static_cast<long long>(G.np) + 1, "TC2D[is].TC[ic].s2d");
    if (!T.s2d) return false;
    T.np = G.np;
    set_s2d(G, K, T);
    return true;
}

// A copy of the global curve's table in the patch direction.
template <typename V>
V *directed_copy(tvw *w, const V *from, int32_t n, int32_t sens, const char *field)
{
    V *to = allocate<V>(w, static_cast<long long>(n) + 1, field);
    if (!to) return nullptr;
    // Any direction other than 1 reads the table backwards, the degenerate 0 included: with n = 4,
    // to[1] takes from[4].
    for (int32_t j = 1; j <= n; ++j) to[j] = from[sens == 1 ? j : n + 1 - j];
    return to;
}

// The CAD face number of a patch: from the table `renums` when there is one, else the reference
// kept in `TSMO`.
int32_t face_of_patch(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// The common vertex of three quadrangles: the first vertex of e1 in e2 and
// e3, or 0.
int32_t common_vertex(const int32_t *q[3])
{
    auto has = [](const int32_t *e, int32_t v) { return e[0] == v || e[1] == v || e[2] == v || e[3] == v; };
    for (int k = 0; k < 4; ++k)
        if (has(q[1], q[0][k]) && has(q[2], q[0][k])) return q[0][k];
    return 0;
}

// Step 4 of SetIglops: the degenerate elements of a full quadrangle mesh.
void number_degenerate_elements(tvw *w, int32_t is, int32_t *iglops, int32_t m)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const ms &M = g.TC2D[is].ms2d;
    if (!M.degelem) return;
    for (int32_t d = 0; d < M.ndegelem; ++d) {
        int32_t v[4] = {0, 0, 0, 0}, kind[4] = {0, 0, 0, 0};
        get_degelem_vertices(w, is, M.degelem + 3 * d, v, kind);
        // A group that does not fit is reported and its error cleared, so one bad element does not
        // stop the numbering of the patch.
        if (w->err.status) {
            tvw_clear_error(w);
            tvw_sendf(w, 0, "SetIglops: error A in patch %d\n", is);
            continue;
        }
        int32_t k3 = -1, n3 = 0, n2 = 0, one2 = 0;
        for (int k = 1; k <= 3; ++k) {
            if (kind[k] == 3) k3 = k, ++n3;
            if (kind[k] == 2) one2 = k, ++n2;
        }
        // Only a group with exactly one neighbour of kind 3 is given a shared number; the points
        // of other groups are numbered like ordinary points.
        if (n3 != 1) continue;
        auto at = [&](int32_t p) { return p >= 1 && p <= m ? iglops[p] : 0; };
        int32_t gv = 0;
        if (n2 == 0) {
            gv = ++g.maxps;
        } else if (n2 == 1) {
            gv = at(v[one2]);
        } else {
            // The two boundary neighbours are the ones before and after k3 in the cycle 1, 2, 3.
            // They must already carry the same global number, or the group is left alone.
            const int32_t before = at(v[k3 == 1 ? 3 : k3 - 1]), after = at(v[k3 == 3 ? 1 : k3 + 1]);
            if (before != after) {
                tvw_sendf(w, 0, "SetIglops: error C in patch %d\n", is);
                continue;
            }
            gv = before;
        }
        // The common vertex and the interior neighbours take the shared number, while kinds 2 and
        // 3 keep what their curves gave them. A non-zero number set here is kept by the last loop
        // of `SetIglops`.
        for (int k = 0; k <= 3; ++k)
            if ((k == 0 || kind[k] == 1) && v[k] >= 1 && v[k] <= m) iglops[v[k]] = gv;
    }
}

void list_iglops(tvw *w, int32_t is, const int32_t *iglops, int32_t m)
{
    tvw_sendf(w, 0, "SetIglops: surface %d\n", w->tvs_glo.TC2D[is].refs);
    for (int32_t k = 1; k <= std::min(m, listed_points); ++k) tvw_sendf(w, 0, "ref2d ref3d %d %d\n", k, iglops[k]);
    if (m > listed_points) tvw_send(w, 0, "ref2d ref3d ...\n");
}

bool position_fits(tvw *w, int32_t is, int32_t p, int32_t m)
{
    if (p >= 1 && p <= m) return true;
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                  "SetIglops: point %d outside the %d mesh points of patch %d\n", p, m, is);
    return false;
}

}  // namespace

void set_iglopc_tc2d(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        tsmo_curve &T = P.TC[ic];
        const tsmo_curve &G = g.C3D.TC[T.refc];
        // Freeing first lets the function run again on the same patch; a failed allocation then
        // leaves null in the field, not a freed pointer.
        norvane_free(T.iglopc);
        T.iglopc = G.iglopc ? directed_copy(w, G.iglopc, G.np, g.TSMO[is].TC[ic].sens, "TC2D[is].TC[ic].iglopc")
                            : allocate<int32_t>(w, static_cast<long long>(G.np) + 1, "TC2D[is].TC[ic].iglopc");
        if (!T.iglopc) return;
    }
}

void set_carte_tc2d(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        tsmo_curve &T = P.TC[ic];
        const tsmo_curve &G = g.C3D.TC[T.refc];
        norvane_free(T.carte);
        T.carte = G.carte ? directed_copy(w, G.carte, G.np, g.TSMO[is].TC[ic].sens, "TC2D[is].TC[ic].carte")
                          : allocate<double>(w, static_cast<long long>(G.np) + 1, "TC2D[is].TC[ic].carte");
        if (!T.carte) return;
    }
}

void set_uv_tc2d(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        tsmo_curve &T = P.TC[ic];
        const tsmo_curve &K = g.TSMO[is].TC[ic];
        if (!K.uv || !K.s2d || K.np < 1) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_uv_tc2d: curve %d of patch %d has no uv\n", ic,
                          is);
            return;
        }
        norvane_free(T.uv);
        T.uv = allocate<double>(w, 2LL * T.np, "TC2D[is].TC[ic].uv");
        if (!T.uv) return;
        // The ends are copied from the ends of the fine sampling, so interpolation rounding cannot
        // move them; only the points between are looked up by s2d.
        for (int k = 0; k < 2; ++k) {
            T.uv[k] = K.uv[k];
            T.uv[2 * (T.np - 1) + k] = K.uv[2 * (K.np - 1) + k];
        }
        for (int32_t j = 2; j <= T.np - 1; ++j) uv_at(K, K.s2d, T.s2d[j], T.uv + 2 * (j - 1));
    }
}

void create_tc2d(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // New numbers start after the largest number of the global curves, so mesh points numbered
    // later cannot collide with curve points.
    g.maxps = g.C3D.iglopmax;
    if (g.TC2D) {
        for (int32_t is = 0; is <= g.ns; ++is) tsmo_patch_free(w, &g.TC2D[is]);
        norvane_free(g.TC2D);
        g.TC2D = nullptr;
    }
    g.TC2D = allocate<tsmo_patch>(w, static_cast<long long>(g.ns) + 1, "TC2D");
    if (!g.TC2D) return;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        tsmo_patch &P = g.TC2D[is];
        tsmo_patch_init(w, &P, S.nc);
        if (w->err.status) return;
        P.refs = is;
        P.side = S.side;
        P.iglopmax = g.C3D.iglopmax;
        P.nref2d = S.nref2d;
        // npb starts with the extremity points, and `build_curve` adds the interior points of each
        // curve.
        P.npb = S.nref2d;
        for (int32_t ic = 1; ic <= S.nc; ++ic)
            if (!build_curve(w, P, S.TC[ic], P.TC[ic])) return;
    }
    // The uv step reads the s2d placed above. The setters return nothing, so the error record is
    // tested between steps.
    for (int32_t is = 1; is <= g.ns && !w->err.status; ++is) {
        set_iglopc_tc2d(w, is);
        if (!w->err.status) set_uv_tc2d(w, is);
        if (!w->err.status) set_carte_tc2d(w, is);
    }
}

int32_t find_pinch_curve(tvw *w, int32_t is)
{
    if (std::strcmp(w->tvsenv.element, "p1") != 0) return 0;
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    int32_t j = 0;
    // The search leaves out the first and last curves because both neighbours, j - 1 and j + 1,
    // are read below. Only the first degenerate curve found is considered.
    for (int32_t ic = 2; ic <= P.nc - 1 && j == 0; ++ic)
        if (P.TC[ic].sens == 0) j = ic;
    if (j == 0) return 0;
    const tsmo_curve &a = P.TC[j - 1], &p = P.TC[j], &b = P.TC[j + 1];
    const int32_t A = a.refp1, Pole = p.refp1;
    // The neighbours must run from a point A to the pole and from the pole back to A, with A
    // distinct from the pole.
    if (A == Pole || a.refp2 != Pole || b.refp1 != Pole || b.refp2 != A) return 0;
    if (a.np < 2 || b.np < 2 || !a.carte || !b.carte || !a.uv || !b.uv) return 0;
    const double h = a.carte[a.np - 1];
    if (h != b.carte[2]) return 0;
    const double *u0 = a.uv + 2 * (a.np - 2), *u1 = b.uv + 2;
    const int32_t face = face_of_patch(w, is);
    double D = 0.0, prev[3] = {0, 0, 0};
    // The straight uv segment between the two points next to the pole is measured on the face as a
    // sum of 12 chords, so the curvature of the face counts. With h = 1 a length of 2.4 gives 0.8
    // and a pinch; a length of 3 does not.
    for (int32_t k = 0; k <= pinch_parts; ++k) {
        const double r = static_cast<double>(k) / pinch_parts;
        const double uv[2] = {u0[0] + r * (u1[0] - u0[0]), u0[1] + r * (u1[1] - u0[1])};
        double xyz[3] = {0, 0, 0};
        tarnel_face_xyz(w, face, uv, xyz);
        if (k > 0)
            D += std::sqrt((xyz[0] - prev[0]) * (xyz[0] - prev[0]) + (xyz[1] - prev[1]) * (xyz[1] - prev[1]) +
                           (xyz[2] - prev[2]) * (xyz[2] - prev[2]));
        std::memcpy(prev, xyz, sizeof prev);
    }
    return D / pinch_sizes < h ? j : 0;
}

void set_patch_boundary_counts(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    if (w->err.status) return;
    int32_t k = numbers[0] - 1;
    if (tvs_full_quadrangles(w->tvsenv.element)) k *= 2;
    if (k < 1) k = 1;
    // A curve of np points has np - 1 intervals, which sums to nc plus the interior points. Curves
    // of 5, 3, 5 and 3 points with 4 extremities have npb = 12 and 12 intervals, so 6 edges when k
    // is 2.
    const int32_t intervals = (P.nc - P.nref2d) + P.npb;
    const int32_t edges = intervals / k;
    // `ipinch` is held once for the whole block, not per patch, so this must run for a patch just
    // before that patch is meshed.
    g.ipinch = w->tvsenv.pinch ? find_pinch_curve(w, is) : 0;
    P.ms2d.np = g.TSMO[is].np + P.npb;
    P.ms2d.nedge = edges;
    if (g.ipinch != 0) {
        P.ms2d.np += pinch_extra_points;
        P.ms2d.nedge += pinch_extra_edges;
    }
}

void get_degelem_vertices(tvw *w, int32_t is, const int32_t e[3], int32_t vertices[4], int32_t kinds[4])
{
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    const ms &M = P.ms2d;
    auto fail = [&]() {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "is %d degelem %d %d %d\n", is, e[0], e[1], e[2]);
    };
    const int32_t *q[3];
    for (int k = 0; k < 3; ++k) {
        if (e[k] < 1 || e[k] > M.ne || !M.F) return fail();
        q[k] = M.F + 4 * (e[k] - 1);
    }
    const int32_t c = common_vertex(q);
    if (c == 0) return fail();
    int32_t around[6];
    for (int k = 0; k < 3; ++k) {
        // The search ends because `common_vertex` found c in each of the three quadrangles.
        int32_t at = 0;
        while (q[k][at] != c) ++at;
        around[2 * k] = q[k][(at + 3) % 4];
        around[2 * k + 1] = q[k][(at + 1) % 4];
    }
    std::sort(around, around + 6);
    // Each neighbour of the common vertex must belong to two of the quadrangles, so sorting leaves
    // three equal pairs. Neighbours (5,7), (7,6) and (6,5) become 5 5 6 6 7 7 and give 5, 6 and 7.
    if (around[0] != around[1] || around[2] != around[3] || around[4] != around[5]) return fail();
    vertices[0] = c, kinds[0] = 0;
    for (int k = 1; k <= 3; ++k) {
        const int32_t v = around[2 * (k - 1)];
        vertices[k] = v;
        if (v > P.npb) {
            kinds[k] = 1;
            continue;
        }
        kinds[k] = 2;
        int32_t last = P.nref2d;
        for (int32_t ic = 1; ic <= P.nc; ++ic) {
            last += P.TC[ic].np - 2;
            // last is the number of the curve's final interior point. The test np > 2 matters
            // because a curve without interior points leaves last on a point of an earlier curve.
            if (v == last && P.TC[ic].sens == 0 && P.TC[ic].np > 2) kinds[k] = 3;
        }
    }
}

void SetIglops(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[is];
    const int32_t m = P.ms2d.np - box_corners;
    norvane_free(P.iglops);
    P.iglops = nullptr;
    if (m <= 0) return;
    int32_t *iglops = allocate<int32_t>(w, static_cast<long long>(m) + 1, "TC2D[is].iglops");
    if (!iglops) return;
    // The table is attached before it is filled, so on an early return it still belongs to the
    // patch and is released with it.
    P.iglops = iglops;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        if (!position_fits(w, is, T.ref2d[0], m) || !position_fits(w, is, T.ref2d[1], m)) return;
        iglops[T.ref2d[0]] = T.refp1;
        iglops[T.ref2d[1]] = T.refp2;
    }
    int32_t p = P.nref2d;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        for (int32_t j = 2; j <= T.np - 1; ++j) {
            if (!position_fits(w, is, ++p, m)) return;
            iglops[p] = T.iglopc ? T.iglopc[j] : 0;
        }
    }
    // This must come after the boundary points, whose numbers it reads, and before the created
    // points, which keep a number it has set.
    number_degenerate_elements(w, is, iglops, m);
    const int32_t imposed = g.TSMO[is].np;
    for (int32_t k = P.npb + 1; k <= P.npb + imposed && k <= m; ++k) {
        if (iglops[k] != 0) tvw_sendf(w, 0, "SetIglops: error in patch %d\n", is);
        iglops[k] = ++g.maxps;
    }
    for (int32_t k = P.npb + imposed + 1; k <= m; ++k)
        if (iglops[k] == 0) iglops[k] = ++g.maxps;
    if (w->tvsenv.verb >= verb_listing) list_iglops(w, is, iglops, m);
}

int32_t patch_curve_point_number(const tsmo_patch &P, int32_t ic, int32_t k)
{
    const tsmo_curve &T = P.TC[ic];
    if (k == 1) return T.ref2d[0];
    if (k == T.np) return T.ref2d[1];
    int32_t n = P.nref2d;
    // With 4 extremity points and curves of 5 and 3 points, point 2 of curve 2 is 4 + 3 + 2 - 1 =
    // 8, just after the interior points 5 to 7 of curve 1.
    for (int32_t c = 1; c < ic; ++c) n += P.TC[c].np - 2;
    return n + k - 1;
}
