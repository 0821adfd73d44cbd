// Anisotropic surface gradation: the records of the background patches
// graded along their edges, tied to the curve sizes of `BACKC3D`.
#include <algorithm>
#include <cmath>

#include "classic/debug/debug_writers.h"
#include "classic/sizes/background.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/sizes/size_maps.h"
#include "classic/sizes/sizes_internal.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "common/hash.h"
#include "common/vec3.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";
constexpr int32_t verb_stage = 10;
constexpr int32_t verb_progress = 20;
// The edge stack gets 6 edges per point plus 100, so 700 for a patch of 100 points.
constexpr int32_t edges_per_vertex = 6;
constexpr int32_t edge_margin = 100;
constexpr int32_t max_outer = 500;
constexpr int32_t max_inner = 500;
// From the 22nd outer pass on, a growth that moved by less than goal_margin since the previous
// pass also ends the loop.
constexpr int32_t settle_after = 21;
constexpr double goal_margin = 0.001;
constexpr double equal_ratio = 1.000001;
constexpr int32_t extrem_size = 2 * tvs_frame_size;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }

// A boundary edge of a patch: its local points and, per end, the curve
// point it is (global curve, position) and the end record when it is a node.
struct boundary_edge {
    int32_t a, b;
    int32_t igloc;
    int32_t j[2];       // positions of a and b on the global curve
    double *node[2];    // end record at a node, else null
};

// The grading state of one patch.
struct patch_grading {
    tvw *w;
    int32_t is;
    tsmo_patch *B;
    int_map *local = nullptr;        // global vertex -> local point
    // Counted from 1. One array, allocated in gradate_surf_aniso, serves the patches in turn, so
    // its content holds only until the next surface_edges.
    boundary_edge *tfro = nullptr;   // boundary edges
    int32_t nfro = 0;

    double iso(int32_t k) const { return w->tvs_glo.backmap[tvs_background_vertex(*B, k)]; }
    double *record(int32_t k) const { return B->backmap_aniso + tvs_frame_size * (k - 1); }
    const double *xyz(int32_t k) const { return w->tvs_glo.vertices_xyz + 3 * (tvs_background_vertex(*B, k) - 1); }
    // Gives the unit vector from a to b and their distance. Coincident points return false and
    // leave e unscaled, so callers must skip the edge.
    bool direction(int32_t a, int32_t b, double e[3], double *L) const
    {
        const double *p = xyz(a), *q = xyz(b);
        for (int k = 0; k < 3; ++k) e[k] = q[k] - p[k];
        *L = std::sqrt(vec3_dot(e, e));
        if (!(*L > 0.0)) return false;
        for (int k = 0; k < 3; ++k) e[k] /= *L;
        return true;
    }
};

double along(const double *M, const double e[3]) { return tvs_aniso_size_on(M, e); }

// The local point of each global vertex of the patch.
int_map *local_points(const tsmo_patch &B)
{
    const int32_t n = B.ms2d.np - tvs_box_corners;
    int_map *m = int_map_new(std::max(n, 1), std::max(n, 1));
    if (!m) return nullptr;
    for (int32_t k = 1; k <= n; ++k) {
        const int32_t v = tvs_background_vertex(B, k);
        // A global number 0 is skipped. A failed insertion drops the whole map, and the caller
        // reports the null result as lack of memory.
        if (v && int_map_set(m, v, k) == 0) {
            int_map_free(m);
            return nullptr;
        }
    }
    return m;
}

// The first-cycle records at every point and the end records of the curves.
bool patch_metrics(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &B = g.BACKTC2D[is];
    const tsmo_patch &S = g.TSMO[is];
    const int32_t n = B.ms2d.np - tvs_box_corners;
    // After the first cycle, existing records are kept, and the grading starts from the sizes they
    // already hold.
    if (w->sizes.first_cycle || !B.backmap_aniso) {
        norvane_free(B.backmap_aniso);
        const size_t count = static_cast<size_t>(tvs_frame_size) * std::max(n, 1);
        B.backmap_aniso = static_cast<double *>(norvane_calloc(count, sizeof(double)));
        if (!B.backmap_aniso) {
            tvw_set_malloc_error(w, source_file, __LINE__, "tc2d[is].backmap_aniso", 10LL * n);
            return false;
        }
        for (int32_t k = 1; k <= n && !failed(w); ++k)
            set_hgeos_aniso(w, is, k, B.ms2d.P + 2 * (k - 1), B.backmap_aniso + tvs_frame_size * (k - 1));
        if (failed(w)) return false;
    }
    // End records are built anew from the node records of the `TSMO` patch; scale_along_curves
    // then changes these copies and not their source.
    norvane_free(B.backmap_extrem);
    const size_t extrem_count = static_cast<size_t>(extrem_size) * std::max(S.nc, 1);
    B.backmap_extrem = static_cast<double *>(norvane_calloc(extrem_count, sizeof(double)));
    if (!B.backmap_extrem) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tc2d[is].backmap_extrem", 20LL * S.nc);
        return false;
    }
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        for (int end = 0; end < 2; ++end) {
            const int32_t node = S.TC[ic].ref2d[end];
            double *dst = B.backmap_extrem + extrem_size * (ic - 1) + tvs_frame_size * end;
            const double *src = S.backmap_aniso && node >= 1 && node <= S.nref2d
                                    ? S.backmap_aniso + tvs_frame_size * (node - 1)
                                    : nullptr;
            for (int k = 0; k < tvs_frame_size; ++k) dst[k] = src ? src[k] : 0.0;
            // An end without a usable node number gets tvs_no_size for both sizes, so that missing
            // data does not read as a size of 0.
            if (!src) dst[tvs_frame_h1] = dst[tvs_frame_h2] = tvs_no_size;
        }
    return true;
}

// The geometric sizes raise the curve sizes of `BACKC3D`.
void curve_geometric_sizes(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t igloc = 1; igloc <= g.BACKC3D.nc && !failed(w); ++igloc) {
        tsmo_curve &c = g.BACKC3D.TC[igloc];
        if (!c.carte || !c.s3d || !g.curv_head || g.curv_head[igloc] == 0) continue;
        // One patch curve represents the global curve. Entries of `curv_list` are triples counted
        // from 1: k = 1 reads the patch from curv_list[1] and the curve from curv_list[2].
        const int32_t k = g.curv_head[igloc];
        const int32_t is = g.curv_list[3 * (k - 1) + 1], ic = g.curv_list[3 * (k - 1) + 2];
        const tsmo_curve &r = g.TSMO[is].TC[ic];
        if (r.np < 2 || !r.s3d || !r.t) continue;
        for (int32_t j = 1; j <= c.np && !failed(w); ++j) {
            // The two samplings may differ in length, so the position is carried over as a
            // fraction: arc length 2 on a curve of length 8 becomes 2.1 on a fine sampling of
            // length 8.4. The parameter is then interpolated within the interval found.
            const double s = c.s3d[c.np] > 0.0 ? c.s3d[j] / c.s3d[c.np] * r.s3d[r.np] : 0.0;
            const int32_t i = find_interval(s, r.s3d, r.np);
            const double ds = r.s3d[i + 1] - r.s3d[i];
            const double f = ds > 0.0 ? (s - r.s3d[i]) / ds : 0.0;
            const double t = r.t[i] + f * (r.t[i + 1] - r.t[i]);
            double h = tvs_no_size;
            set_hgeoc(w, igloc, t, &h, g.TSMO[is].nref2d + 1);
            // A result of tvs_no_size or more is dropped; otherwise fmax would lift the curve size
            // to it and wipe out a real size.
            if (!failed(w) && h < tvs_no_size) c.carte[j] = std::fmax(c.carte[j], h);
        }
    }
}

// The edge stack of a "p1" patch: boundary edges first (with their curve
// points), then the triangles' edges, in local point numbers.
bool surface_edges(patch_grading &p)
{
    tvw *w = p.w;
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TSMO[p.is];
    const tsmo_patch &B = *p.B;
    if (tvs_element_of(B.ms2d.element) != tvs_element_p1) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "unknown element '%s'\n", B.ms2d.element);
        return false;
    }
    const int32_t n = B.ms2d.np - tvs_box_corners;
    if (share_glo_init(w, n, edges_per_vertex * n + edge_margin) != 0) return false;
    p.nfro = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &lc = S.TC[ic];
        if (lc.refc < 1 || lc.refc > g.BACKC3D.nc) continue;
        const tsmo_curve &c = g.BACKC3D.TC[lc.refc];
        if (!c.iglopc || !c.carte) continue;
        for (int32_t j = 1; j < c.np; ++j) {
            int32_t a = 0, b = 0;
            int_map_find(p.local, c.iglopc[j], &a);
            int_map_find(p.local, c.iglopc[j + 1], &b);
            // A lookup that finds nothing leaves the 0. Such an edge is dropped, because both ends
            // need a local point to have a position and a record.
            if (!a || !b || a == b) continue;
            // The array has room for this: gradate_surf_aniso sized it by the same sum of np - 1
            // over a patch's curves, taken for the largest patch.
            boundary_edge &e = p.tfro[++p.nfro];
            e.a = a, e.b = b, e.igloc = lc.refc, e.j[0] = j, e.j[1] = j + 1;
            for (int end = 0; end < 2; ++end) {
                const int32_t pos = e.j[end];
                e.node[end] = nullptr;
                if (pos != 1 && pos != c.np) continue;
                // the node's end record: the local curve's first end is the
                // global curve's first point unless it runs against it
                const bool first = (pos == 1) == (lc.sens != -1);
                // On a curve with `sens` -1, position 1 makes `first` false and selects the second
                // record of the pair, while the last position selects the first record.
                e.node[end] = B.backmap_extrem + extrem_size * (ic - 1) + tvs_frame_size * (first ? 0 : 1);
            }
            stock_a(w, a, b);
        }
    }
    const ms &m = B.ms2d;
    for (int32_t t = 1; t <= m.ne && !failed(w); ++t) {
        // Only triangles that belong to a numbered subdomain contribute edges; the others would
        // tie together points across areas outside the patch's subdomains.
        if (!m.FRef || m.FRef[t] < 1 || m.FRef[t] > m.nsubdomain) continue;
        const int32_t *v = m.F + 3 * (t - 1);
        if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) continue;
        for (int k = 0; k < 3; ++k) stock_a(w, v[k], v[(k + 1) % 3]);
    }
    return !failed(w);
}

double *end_record(patch_grading &p, const boundary_edge &e, int end)
{
    // At a node each incident curve has a record of its own, so scaling along one curve leaves the
    // others alone. Elsewhere the curve works directly on the point's record, the one that sweep
    // grades.
    return e.node[end] ? e.node[end] : p.record(end == 0 ? e.a : e.b);
}

// Brings the curve sizes into the records by scaling each end of a boundary edge, along that edge,
// from its present size to the curve's. It runs before the sweeps so that they see sizes lowered
// meanwhile through another patch.
void scale_along_curves(patch_grading &p)
{
    const tvw_tvs_glo &g = p.w->tvs_glo;
    for (int32_t i = 1; i <= p.nfro; ++i) {
        const boundary_edge &e = p.tfro[i];
        double d[3], L;
        if (!p.direction(e.a, e.b, d, &L)) continue;
        const double *carte = g.BACKC3D.TC[e.igloc].carte;
        for (int end = 0; end < 2; ++end) {
            double *M = end_record(p, e, end);
            const double iso = p.iso(end == 0 ? e.a : e.b);
            // A record whose second size is already down to the isotropic size is left alone;
            // sweep applies the same test before it scales.
            if (iso < M[tvs_frame_h2]) tvs_aniso_scale_along(M, d, along(M, d), carte[e.j[end]], iso);
        }
    }
}

// The way back from records to curves, run after the sweeps. `BACKC3D` is shared by the patches,
// so a size lowered here reaches the neighbours in their next scale_along_curves; this is how
// grading crosses patch borders, and why several outer passes are needed. Sizes only go down here.
void curve_sizes(patch_grading &p)
{
    const tvw_tvs_glo &g = p.w->tvs_glo;
    for (int32_t i = 1; i <= p.nfro; ++i) {
        const boundary_edge &e = p.tfro[i];
        double d[3], L;
        if (!p.direction(e.a, e.b, d, &L)) continue;
        double *carte = g.BACKC3D.TC[e.igloc].carte;
        for (int end = 0; end < 2; ++end) {
            const double s = along(end_record(p, e, end), d);
            if (s < carte[e.j[end]]) carte[e.j[end]] = s;
        }
    }
}

// One sweep over the edges of the edge stack; the largest growth.  The view
// gives the record, the isotropic size and the direction of its points.
template <typename View>
double sweep(View &p, double G)
{
    const tvw_share_glo &s = p.w->share_glo;
    const double gradation = p.w->env.gradation;
    double worst = 0.0;
    // Records are changed in place, so later edges of the same sweep already see the sizes set by
    // earlier ones, and the result depends on the edge order.
    for (int32_t i = 1; i <= s.count; ++i) {
        const int32_t a = s.list[3 * (i - 1) + 1], b = s.list[3 * (i - 1) + 2];
        double e[3], L;
        if (!p.direction(a, b, e, &L)) continue;
        double *Ma = p.record(a), *Mb = p.record(b);
        const double ha = along(Ma, e), hb = along(Mb, e);
        const bool a_big = ha >= hb;
        double *MP = a_big ? Ma : Mb, *MQ = a_big ? Mb : Ma;
        const int32_t P = a_big ? a : b, Q = a_big ? b : a;
        const double H = a_big ? ha : hb, h = a_big ? hb : ha;
        const double r = H / h;
        // Nearly equal sizes need no grading, and ln(r) near 0 would spoil the division below. The
        // negated comparisons also reject NaN.
        if (!(r >= equal_ratio) || !(std::log(r) > 0.0)) continue;
        // Length of the edge counted in elements when the size grows geometrically from h to H.
        // For L = 2, h = 1, H = 2: r = 2 and l = 2 * 1 / (2 * 0.693) = 1.443, so the growth per
        // element is 0.693 / 1.443 = 0.480 in logarithm.
        const double l = L * (r - 1.0) / (H * std::log(r));
        if (!(l > 0.0)) continue;
        const double growth = std::log(r) / l;
        // The growth is taken before the correction, so a sweep reports what it found and not what
        // it left; only a further sweep can confirm that the goal is met.
        worst = std::fmax(worst, growth);
        if (growth <= G) continue;
        // As growth * l equals ln(r), both forms amount to gradation^l * h / H, which makes the
        // new large size h * gradation^l. In the example above with gradation 1.2, f is 0.650 and
        // the size 2 drops to 1.30.
        double f = l <= 1.0 ? std::pow(gradation, l) * h / H : std::pow(gradation / std::exp(growth), l);
        // The large size must not be reduced below the small one, which a gradation under 1 would
        // otherwise cause.
        f = std::fmax(f, h / H);
        const double isoP = p.iso(P), isoQ = p.iso(Q);
        const double h2_before = MP[tvs_frame_h2];
        if (isoP < MP[tvs_frame_h2]) tvs_aniso_scale_along(MP, e, H, f * H, isoP);
        // When the large end's second size did not move, because it had reached the isotropic size
        // or the scaling had no effect on it, the small end is scaled instead. The exact
        // comparison is intended: it detects an untouched value.
        if (MP[tvs_frame_h2] == h2_before && isoQ < MQ[tvs_frame_h2])
            tvs_aniso_scale_along(MQ, e, h, tvs_aniso_gradation_size(isoQ, h, isoP, L, G), isoQ);
    }
    return worst;
}

// Rebuilds the patch's edges and grades it; its largest growth.
double grade_patch(patch_grading &p, double G)
{
    // The workspace has a single edge stack, so it is refilled for each patch in each pass. The
    // 0.0 returned on failure is no measure of success; the error status stops the caller.
    if (!surface_edges(p)) return 0.0;
    scale_along_curves(p);
    double growth = 0.0;
    // Each sweep disturbs edges already treated, so sweeps repeat until the largest growth is
    // within goal_margin of G or max_inner is reached.
    for (int32_t k = 1; k <= max_inner; ++k) {
        growth = sweep(p, G);
        if (growth < G + goal_margin) break;
    }
    curve_sizes(p);
    return growth;
}

// Patches failing this test get no records and no local map, so each loop that uses either must
// apply it first.
bool gradable(const tvw_tvs_glo &g, int32_t is)
{
    const tsmo_patch &B = g.BACKTC2D[is];
    return B.status == 0 && B.iglops && B.ms2d.np > tvs_box_corners;
}

// The volume grading: points are background vertices, their records found
// through their first (patch, point) position.
struct volume_grading {
    tvw *w;
    const int32_t *position;  // 2 per vertex: patch, point (0: none)

    double iso(int32_t v) const { return w->tvs_glo.backmap[v]; }
    double *record(int32_t v) const
    {
        // Does no checking: has_record must have accepted v, or the position may be 0 or the patch
        // without records.
        const tsmo_patch &B = w->tvs_glo.BACKTC2D[position[2 * v]];
        return B.backmap_aniso + tvs_frame_size * (position[2 * v + 1] - 1);
    }
    bool direction(int32_t a, int32_t b, double e[3], double *L) const
    {
        const double *p = w->tvs_glo.vertices_xyz + 3 * (a - 1), *q = w->tvs_glo.vertices_xyz + 3 * (b - 1);
        for (int k = 0; k < 3; ++k) e[k] = q[k] - p[k];
        *L = std::sqrt(vec3_dot(e, e));
        if (!(*L > 0.0)) return false;
        for (int k = 0; k < 3; ++k) e[k] /= *L;
        return true;
    }
    bool has_record(int32_t v) const
    {
        // The range test comes first because it guards the index into `position`.
        return v >= 1 && v <= w->tvs_glo.maxps && position[2 * v] && w->tvs_glo.BACKTC2D[position[2 * v]].backmap_aniso;
    }
};

// Along the global curves of `BACKC3D`: the records scaled to the curve
// sizes (scale) or the curve sizes lowered to the records.
void volume_curves(volume_grading &p, bool scale)
{
    tvw_tvs_glo &g = p.w->tvs_glo;
    for (int32_t igloc = 1; igloc <= g.BACKC3D.nc; ++igloc) {
        tsmo_curve &c = g.BACKC3D.TC[igloc];
        if (!c.iglopc || !c.carte) continue;
        for (int32_t j = 1; j < c.np; ++j) {
            const int32_t ends[2] = {c.iglopc[j], c.iglopc[j + 1]};
            // Both ends need a record even though each is treated alone, so a segment with one
            // unknown end contributes nothing to the other.
            if (!p.has_record(ends[0]) || !p.has_record(ends[1])) continue;
            double e[3], L;
            if (!p.direction(ends[0], ends[1], e, &L)) continue;
            for (int end = 0; end < 2; ++end) {
                double *M = p.record(ends[end]);
                double &size = c.carte[j + end];
                if (scale) {
                    const double iso = p.iso(ends[end]);
                    if (iso < M[tvs_frame_h2]) tvs_aniso_scale_along(M, e, along(M, e), size, iso);
                } else {
                    // Sizes only go down, also at inner points, which are visited twice, once from
                    // each adjoining segment.
                    size = std::fmin(size, along(M, e));
                }
            }
        }
    }
}

// With `intermedfile` 1, writes the background patch of the face `refs`
// (found by bisection in `renums`) with its size frames to
// "<prefix>intermed-<refs>-<kind>-<pass><stage>.mesh".
void dump_metric_patch(tvw *w, const char *kind, char stage)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (failed(w) || w->tvsenv.intermedfile != 1 || !g.renums || !g.BACKTC2D) return;
    const int32_t refs = w->tvsenv.refs;
    const int32_t *end = g.renums + g.ns + 1;
    // `renums` is counted from 1 and must be increasing for the bisection. The distance of the
    // match from the array's start is therefore the patch number itself.
    const int32_t *at = std::lower_bound(static_cast<const int32_t *>(g.renums) + 1, end, refs);
    if (at == end || *at != refs) return;
    if (tvw_format_fname(w, source_file, __LINE__, "%sintermed-%d-%s-%d%c.mesh", w->prefix, refs, kind,
                         w->env.geom, stage) != 0)
        return;
    write_patch_metric_mesh(w, static_cast<int32_t>(at - g.renums));
}

}  // namespace

void tvs_gradate_vol_aniso(tvw *w, const int32_t *pairs, int32_t count)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_stage) tvw_sendf(w, 0, "gradate_vol_aniso: gradation %g\n", w->env.gradation);
    dump_metric_patch(w, "aniso-vol", 'a');
    if (failed(w)) return;
    const int32_t NP = g.maxps;
    // Vertices count from 1 and take two places each, so the last one, NP, uses 2NP and 2NP + 1;
    // the zero fill marks vertices without a patch.
    int32_t *position = static_cast<int32_t *>(norvane_calloc(2 * static_cast<size_t>(NP) + 2, sizeof(int32_t)));
    if (!position) {
        tvw_set_malloc_error(w, source_file, __LINE__, "vol_grad.positions", 2LL * NP + 2);
        return;
    }
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &B = g.BACKTC2D[is];
        for (int32_t k = 1; k <= B.ms2d.np - tvs_box_corners; ++k) {
            const int32_t v = tvs_background_vertex(B, k);
            // A vertex shared by several patches keeps its first patch and point; only that record
            // takes part in the volume grading.
            if (v >= 1 && v <= NP && position[2 * v] == 0) position[2 * v] = is, position[2 * v + 1] = k;
        }
    }
    volume_grading p{w, position};
    if (share_glo_init(w, NP, std::max(count, 1)) == 0) {
        for (int32_t e = 1; e <= count; ++e) {
            // Pairs are counted from 1 as well: the first edge is in pairs[2] and pairs[3].
            const int32_t a = pairs[2 * e], b = pairs[2 * e + 1];
            if (p.has_record(a) && p.has_record(b)) stock_a(w, a, b);
        }
        if (!failed(w) && w->share_glo.count == 0)
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "gradate_vol: no edge\n");
    }
    const double G = std::log(w->env.gradation);
    double previous = 0.0;
    int32_t last = 0;
    for (int32_t it = 1; it <= max_outer && !failed(w); ++it) {
        last = it;
        // Each pass carries curve sizes into the records, sweeps the volume edges, then carries
        // the records back. Lowered curve sizes can disturb the records again, hence the outer
        // loop.
        volume_curves(p, true);
        double measure = 0.0;
        for (int32_t k = 1; k <= max_inner; ++k) {
            measure = sweep(p, G);
            if (measure < G + goal_margin) break;
        }
        volume_curves(p, false);
        if (w->env.verb >= verb_progress && measure != 0.0)
            tvw_sendf(w, 0, "%d | goal %g = exp(%g) | current = exp(%g)\n", it, w->env.gradation, G, measure);
        // Ends at the goal or, after pass 21, when the growth has settled. With gradation 1.2 the
        // goal is ln(1.2) = 0.182, and a measure below 0.183 is enough.
        if (measure < G + goal_margin || (it > settle_after && std::fabs(measure - previous) < goal_margin)) break;
        previous = measure;
    }
    if (w->env.verb >= verb_progress && !failed(w))
        tvw_sendf(w, 0, "%d | goal %g = exp(%g) | end of loop\n", last, w->env.gradation, G);
    if (!failed(w))
        for (int32_t is = 1; is <= g.ns; ++is) aniso_curve_end_scaling(w, is);
    // Reached on errors too, so that the edge stack and the positions are released whatever
    // happened above.
    share_glo_free(w);
    norvane_free(position);
    dump_metric_patch(w, "aniso-vol", 'b');
}

void gradate_surf_aniso(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_stage) tvw_sendf(w, 0, "gradate_surf_aniso: gradation %g\n", w->env.gradation);
    if (w->tvsenv.gradation_iterations == 0) return;
    if (!g.BACKTC2D || !g.backmap || !g.vertices_xyz) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "gradate_surf_aniso: no background\n");
        return;
    }
    const double G = std::log(w->env.gradation);
    // Upper bound of the boundary edges of one patch; starting at 1 keeps the allocation valid
    // when no curve has a global number.
    int32_t largest_nfro = 1;
    for (int32_t is = 1; is <= g.ns; ++is) {
        int32_t n = 0;
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const int32_t r = g.TSMO[is].TC[ic].refc;
            if (r >= 1 && r <= g.BACKC3D.nc) n += std::max(g.BACKC3D.TC[r].np - 1, 0);
        }
        largest_nfro = std::max(largest_nfro, n);
    }
    boundary_edge *tfro =
        static_cast<boundary_edge *>(norvane_calloc(static_cast<size_t>(largest_nfro) + 1, sizeof(boundary_edge)));
    // Zero filled, so that patches skipped or not reached before an error hold null when the maps
    // are freed.
    int_map **local = static_cast<int_map **>(norvane_calloc(static_cast<size_t>(g.ns) + 1, sizeof(int_map *)));
    if (!tfro || !local) {
        tvw_set_malloc_error(w, source_file, __LINE__, "tfro", largest_nfro + 1LL);
    }
    for (int32_t is = 1; is <= g.ns && !failed(w); ++is) {
        if (!gradable(g, is)) continue;
        if (!patch_metrics(w, is)) break;
        if (!(local[is] = local_points(g.BACKTC2D[is])))
            tvw_set_malloc_error(w, source_file, __LINE__, "tc2d[is].iglops", g.BACKTC2D[is].ms2d.np + 1LL);
    }
    // Comes before the line sizes are imposed: its fmax could otherwise raise again a size that
    // step had set.
    if (!failed(w)) curve_geometric_sizes(w);
    dump_metric_patch(w, "aniso", 'a');
    if (!failed(w)) {
        const int status = tvs_impose_line_sizes(w, true);
        // Status -5 is turned into a memory error here, unless the call has already recorded an
        // error of its own.
        if (status == -5 && !failed(w)) tvw_set_malloc_error(w, source_file, __LINE__, "curve sizes", 0);
    }
    double previous = 0.0;
    int32_t last = 0;
    for (int32_t it = 1; it <= max_outer && !failed(w); ++it) {
        last = it;
        double measure = 0.0;
        for (int32_t is = 1; is <= g.ns && !failed(w); ++is) {
            if (!gradable(g, is)) continue;
            // The view is made anew for each pass, but the records, the local map and the curve
            // sizes it points to persist, so progress carries over from pass to pass.
            patch_grading p{w, is, &g.BACKTC2D[is], local[is], tfro};
            // The worst patch decides, since a patch that met the goal can be disturbed again by
            // curve sizes lowered in a neighbour.
            measure = std::fmax(measure, grade_patch(p, G));
        }
        if (w->env.verb >= verb_progress && measure != 0.0)
            tvw_sendf(w, 0, "%d | goal %g = exp(%g) | current = exp(%g)\n", it, w->env.gradation, G, measure);
        if (measure < G + goal_margin || (it > settle_after && std::fabs(measure - previous) < goal_margin)) break;
        previous = measure;
    }
    if (w->env.verb >= verb_progress)
        tvw_sendf(w, 0, "%d | goal %g = exp(%g) | end of loop\n", last, w->env.gradation, G);
    // Runs once the sizes have settled, for all patches, and is skipped after an error.
    if (!failed(w))
        for (int32_t is = 1; is <= g.ns; ++is) aniso_curve_end_scaling(w, is);
    share_glo_free(w);
    // The table itself may be null when its allocation failed, as this cleanup is shared with the
    // error paths.
    if (local)
        for (int32_t is = 1; is <= g.ns; ++is) int_map_free(local[is]);
    norvane_free(local);
    norvane_free(tfro);
    dump_metric_patch(w, "aniso", 'b');
}
