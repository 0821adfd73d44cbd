// The boundary of a patch's support: straight uv edges whose points lie on
// the patch's boundary curves, made one per curve and then split until they
// follow their curves, do not cross, and vary in length gently.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "classic/model/fine_sampling.h"
#include "classic/model/supports.h"
#include "classic/model/support_work.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

using namespace support_work;

namespace {

constexpr double arc_chords = 8.0;           // chords of the arc midpoint's length estimate
constexpr double arc_step = 1.0 / arc_chords;
constexpr double half_ratio_low = 0.707;     // accepted ratio of the distances from the arc midpoint to the ends
constexpr double half_ratio_high = 1.414;
constexpr double no_length = 1e38;           // start of the shortest edge at a point
constexpr double tiny_edge_fraction = 1e-06; // of the diagonal: edges shorter than this are left alone
constexpr double ratio_split = 0.25;         // squared: an edge twice as long as the shortest at an end
constexpr int32_t verb_warnings = 10;

double distance2_2d(const double a[2], const double b[2])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}

double distance2_3d(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// ---- Splitting an edge ---------------------------------------------------------------

// Appends point np + 1 (uv, and xyz, evaluated on the surface when null) and
// edge ne + 1 = (np + 1, b) with ta = t; edge e becomes (a, np + 1) with
// tb = t.
void split_edge_at(tvw *w, int32_t is, double *xyz, int32_t e, double t, const double uv[2], const double *point_xyz)
{
    tsmo_support &s = support(w, is);
    s.np += 1;
    if (s.np > max_points(w) || s.np >= w->msh->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "np %d > max %d\n", s.np, max_points(w));
        return;
    }
    s.ne += 1;
    if (s.ne > max_edges(w) || s.ne >= w->msh->ee_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "ne %d > max %d\n", s.ne, max_edges(w));
        return;
    }
    const int32_t p = s.np, n = s.ne;
    set_uv(w, p, uv);
    double *x = xyz_of(xyz, p);
    if (point_xyz) {
        for (int k = 0; k < 3; ++k) x[k] = point_xyz[k];
    } else {
        surface_point(w, is, uv, x);
        if (failed(w)) return;
    }
    kvtms_edge &old = edge(w, e);
    kvtms_edge &added = edge(w, n);
    added = kvtms_edge{};
    added.a = p;
    added.b = old.b;
    added.ref = old.ref;
    edge_ta(w, n) = t;
    edge_tb(w, n) = edge_tb(w, e);
    edge_curve(w, n) = edge_curve(w, e);
    edge_done(w, n) = 0;
    old.b = p;
    edge_tb(w, e) = t;
}

// Splits edge e at the arc midpoint of its curve interval.
void split_edge_at_arc_midpoint(tvw *w, int32_t is, double *xyz, int32_t e)
{
    double uvA[2], uvB[2], uv[2], t = 0.0;
    get_uv(w, edge(w, e).a, uvA);
    get_uv(w, edge(w, e).b, uvB);
    curve_arc_midpoint(w, is, edge_curve(w, e), edge_ta(w, e), edge_tb(w, e), uvA, uvB, &t, uv);
    if (failed(w)) return;
    split_edge_at(w, is, xyz, e, t, uv, nullptr);
}

// ---- Deviation of an edge from its curve ---------------------------------------------

struct farthest {
    double deviation = -1.0;
    double t = 0.0;
    double uv[2] = {0.0, 0.0};
    double xyz[3] = {0.0, 0.0, 0.0};
};

// Runs `visit(t, uv)` at the nineteen inner fractions of the sampling table
// between the edge's ta and tb; false on an error.
template <typename visit_fn>
bool for_each_sample(tvw *w, int32_t is, int32_t e, visit_fn visit)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t ic = edge_curve(w, e);
    const double ta = edge_ta(w, e), tb = edge_tb(w, e);
    for (int32_t i = 1; i < g.echantil_count; ++i) {
        const double f = g.echantil[i];
        const double t = (1.0 - f) * ta + f * tb;
        double uv[2];
        curv0(w, is, ic, t, uv);
        if (failed(w)) return false;
        if (!visit(t, uv)) return false;
    }
    return true;
}

// The sample of edge e farthest from its uv chord in scaled uv.
bool farthest_in_uv(tvw *w, int32_t is, int32_t e, const double scale[2], farthest &best)
{
    const int32_t ic = edge_curve(w, e);
    double A[2], B[2];
    curv0(w, is, ic, edge_ta(w, e), A);
    if (failed(w)) return false;
    curv0(w, is, ic, edge_tb(w, e), B);
    if (failed(w)) return false;
    const double ab[2] = {B[0] - A[0], B[1] - A[1]};
    const double ab2 = ab[0] * ab[0] + ab[1] * ab[1];
    return for_each_sample(w, is, e, [&](double t, const double P[2]) {
        double lambda = ab2 > 0.0 ? ((P[0] - A[0]) * ab[0] + (P[1] - A[1]) * ab[1]) / ab2 : 0.0;
        lambda = lambda < 0.0 ? 0.0 : (lambda > 1.0 ? 1.0 : lambda);
        const double du = (A[0] + lambda * ab[0] - P[0]) * scale[0];
        const double dv = (A[1] + lambda * ab[1] - P[1]) * scale[1];
        const double deviation = du * du + dv * dv;
        if (deviation > best.deviation) {
            best.deviation = deviation;
            best.t = t;
            best.uv[0] = P[0];
            best.uv[1] = P[1];
        }
        return true;
    });
}

// The sample of edge e farthest from its 3D chord (xa, xb), c2 = |xb - xa|^2.
bool farthest_in_space(tvw *w, int32_t is, int32_t e, const double xa[3], const double xb[3], double c2,
                       farthest &best)
{
    const double ab[3] = {xb[0] - xa[0], xb[1] - xa[1], xb[2] - xa[2]};
    return for_each_sample(w, is, e, [&](double t, const double P[2]) {
        double P3[3];
        surface_point(w, is, P, P3);
        if (failed(w)) return false;
        const double lambda = ((P3[0] - xa[0]) * ab[0] + (P3[1] - xa[1]) * ab[1] + (P3[2] - xa[2]) * ab[2]) / c2;
        double deviation = 0.0;
        if (lambda >= 1.0) {
            deviation = distance2_3d(xb, P3);
        } else if (lambda <= 0.0) {
            deviation = distance2_3d(xa, P3);
        } else {
            const double foot[3] = {xa[0] + lambda * ab[0], xa[1] + lambda * ab[1], xa[2] + lambda * ab[2]};
            deviation = distance2_3d(foot, P3);
        }
        if (deviation > best.deviation) {
            best.deviation = deviation;
            best.t = t;
            best.uv[0] = P[0];
            best.uv[1] = P[1];
            for (int k = 0; k < 3; ++k) best.xyz[k] = P3[k];
        }
        return true;
    });
}

void clear_done_flags(tvw *w, int32_t is)
{
    for (int32_t e = 1; e <= support(w, is).ne; ++e) edge_done(w, e) = 0;
}

// Passes over the edges not done until a pass splits none; `refine_edge`
// splits an edge or marks it done.
template <typename refine_fn>
void refine_until_stable(tvw *w, int32_t is, refine_fn refine_edge)
{
    clear_done_flags(w, is);
    for (;;) {
        const int32_t ne = support(w, is).ne;
        for (int32_t e = 1; e <= ne; ++e) {
            if (edge_done(w, e)) continue;
            refine_edge(e);
            if (failed(w)) return;
        }
        if (support(w, is).ne == ne) return;
    }
}

// ---- Crossings -----------------------------------------------------------------------

bool share_a_point(const kvtms_edge &x, const kvtms_edge &y)
{
    return x.a == y.a || x.a == y.b || x.b == y.a || x.b == y.b;
}

// Candidate pairs of crossing edges come from a uniform grid over the uv box
// of the edges: each edge is listed in the cells its box covers, and a pair
// is tested in one cell only, the first cell of the overlap of their cell
// ranges.  Two edges that cross or overlap share a point, which lies in
// both boxes, so every crossing pair is tested once.
constexpr int32_t crossing_grid_max_cells = 256;  // per axis

struct cell_range {
    int32_t lo[2], hi[2];
};

struct crossing_grid {
    int32_t n[2];
    double min[2];
    double inverse;  // of the cell size
    int32_t *head;   // ncells + 1: the edges of cell c at head[c] .. head[c + 1] - 1 of `list`
    int32_t *list;
    cell_range *range;  // per edge (from 1)
};

int32_t cell_of(const crossing_grid &g, int axis, double x)
{
    const double c = std::floor((x - g.min[axis]) * g.inverse);
    if (!(c > 0.0)) return 0;
    return c >= g.n[axis] - 1 ? g.n[axis] - 1 : static_cast<int32_t>(c);
}

void size_crossing_grid(tvw *w, int32_t ne, crossing_grid &g)
{
    double lo[2] = {no_length, no_length}, hi[2] = {-no_length, -no_length};
    for (int32_t e = 1; e <= ne; ++e)
        for (int32_t p : {edge(w, e).a, edge(w, e).b})
            for (int k = 0; k < 2; ++k) {
                lo[k] = std::fmin(lo[k], uv_of(w, p)[k]);
                hi[k] = std::fmax(hi[k], uv_of(w, p)[k]);
            }
    const double side = std::fmax(hi[0] - lo[0], hi[1] - lo[1]);
    int32_t cells = static_cast<int32_t>(std::ceil(std::sqrt(static_cast<double>(ne))));
    cells = cells < 1 ? 1 : (cells > crossing_grid_max_cells ? crossing_grid_max_cells : cells);
    g.inverse = side > 0.0 ? cells / side : 1.0;
    for (int k = 0; k < 2; ++k) {
        g.min[k] = lo[k];
        const double span = std::floor((hi[k] - lo[k]) * g.inverse) + 1.0;
        g.n[k] = span > cells ? cells : static_cast<int32_t>(span);
    }
}

// Fills the grid's lists; false (code 2) when memory runs out.
bool fill_crossing_grid(tvw *w, int32_t ne, crossing_grid &g)
{
    const int64_t ncells = static_cast<int64_t>(g.n[0]) * g.n[1];
    g.range = static_cast<cell_range *>(norvane_calloc(static_cast<size_t>(ne) + 1, sizeof(cell_range)));
    g.head = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ncells) + 1, sizeof(int32_t)));
    if (!g.range || !g.head) {
        tvw_set_malloc_error(w, source_file, __LINE__, "support crossing grid", ncells + 1);
        return false;
    }
    for (int32_t e = 1; e <= ne; ++e) {
        const double *a = uv_of(w, edge(w, e).a), *b = uv_of(w, edge(w, e).b);
        cell_range &r = g.range[e];
        for (int k = 0; k < 2; ++k) {
            r.lo[k] = cell_of(g, k, std::fmin(a[k], b[k]));
            r.hi[k] = cell_of(g, k, std::fmax(a[k], b[k]));
        }
        for (int32_t j = r.lo[1]; j <= r.hi[1]; ++j)
            for (int32_t i = r.lo[0]; i <= r.hi[0]; ++i) g.head[static_cast<int64_t>(j) * g.n[0] + i + 1] += 1;
    }
    for (int64_t c = 1; c <= ncells; ++c) g.head[c] += g.head[c - 1];
    g.list = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(g.head[ncells] > 0 ? g.head[ncells] : 1) *
                                                   sizeof(int32_t)));
    if (!g.list) {
        tvw_set_malloc_error(w, source_file, __LINE__, "support crossing grid list", g.head[ncells]);
        return false;
    }
    for (int32_t e = 1; e <= ne; ++e) {
        const cell_range &r = g.range[e];
        for (int32_t j = r.lo[1]; j <= r.hi[1]; ++j)
            for (int32_t i = r.lo[0]; i <= r.hi[0]; ++i) g.list[g.head[static_cast<int64_t>(j) * g.n[0] + i]++] = e;
    }
    for (int64_t c = ncells; c >= 1; --c) g.head[c] = g.head[c - 1];
    g.head[0] = 0;
    return true;
}

void free_crossing_grid(crossing_grid &g)
{
    norvane_free(g.head);
    norvane_free(g.list);
    norvane_free(g.range);
    g.head = g.list = nullptr;
    g.range = nullptr;
}

// Marks every edge that crosses another edge with which it shares no point;
// true when some pair crossed (false also on an error).
bool mark_crossing_edges(tvw *w, int32_t is)
{
    const int32_t ne = support(w, is).ne;
    if (ne < 2) return false;
    crossing_grid g{};
    size_crossing_grid(w, ne, g);
    bool crossed = false;
    if (fill_crossing_grid(w, ne, g)) {
        for (int32_t cv = 0; cv < g.n[1]; ++cv)
            for (int32_t cu = 0; cu < g.n[0]; ++cu) {
                const int64_t c = static_cast<int64_t>(cv) * g.n[0] + cu;
                for (int32_t x = g.head[c]; x < g.head[c + 1]; ++x) {
                    const int32_t i = g.list[x];
                    const cell_range &ri = g.range[i];
                    for (int32_t y = x + 1; y < g.head[c + 1]; ++y) {
                        const int32_t j = g.list[y];
                        const cell_range &rj = g.range[j];
                        // tested in the first cell of the overlap only
                        if (std::max(ri.lo[0], rj.lo[0]) != cu || std::max(ri.lo[1], rj.lo[1]) != cv) continue;
                        const kvtms_edge &ei = edge(w, i), &ej = edge(w, j);
                        if (share_a_point(ei, ej)) continue;
                        if (AreteCoupe(w, uv_of(w, ei.a), uv_of(w, ei.b), uv_of(w, ej.a), uv_of(w, ej.b))) {
                            edge_mark(w, i) = 1;
                            edge_mark(w, j) = 1;
                            crossed = true;
                        }
                    }
                }
            }
    }
    free_crossing_grid(g);
    return crossed && !failed(w);
}

// ---- Length ratio control ---------------------------------------------------------------

// The squared uv length of the shortest edge at each point, in the point's
// first metric slot.
void shortest_edge_at_points(tvw *w, int32_t is)
{
    const tsmo_support &s = support(w, is);
    for (int32_t p = 1; p <= s.np; ++p) w->msh->vx[p].m11 = no_length;
    for (int32_t e = 1; e <= s.ne; ++e) {
        const kvtms_edge &x = edge(w, e);
        const double l2 = distance2_2d(uv_of(w, x.a), uv_of(w, x.b));
        for (int32_t p : {x.a, x.b})
            if (l2 < w->msh->vx[p].m11) w->msh->vx[p].m11 = l2;
    }
}

// False, after the information line, when one more point or edge would not
// fit.
bool room_for_a_split(tvw *w, int32_t is)
{
    const tsmo_support &s = support(w, is);
    if (s.np + 1 > max_points(w) || s.np + 1 >= w->msh->vx_cap) {
        if (w->env.verb >= verb_warnings)
            tvw_sendf(w, 0, "support_ratiomax: is %d np %d > max %d\n", is, s.np + 1, max_points(w));
        return false;
    }
    if (s.ne + 1 > max_edges(w) || s.ne + 1 >= w->msh->ee_cap) {
        if (w->env.verb >= verb_warnings)
            tvw_sendf(w, 0, "support_ratiomax: is %d ne %d > max %d\n", is, s.ne + 1, max_edges(w));
        return false;
    }
    return true;
}

}  // namespace

void curve_arc_midpoint(tvw *w, int32_t is, int32_t ic, double ta, double tb, const double uvA[2],
                        const double uvB[2], double *t, double uv[2])
{
    const double dt = (tb - ta) * arc_step;
    constexpr int chords = static_cast<int>(arc_chords);
    double samples[chords + 1][2];
    samples[0][0] = uvA[0];
    samples[0][1] = uvA[1];
    samples[chords][0] = uvB[0];
    samples[chords][1] = uvB[1];
    for (int k = 1; k < chords; ++k) {
        curv0(w, is, ic, ta + k * dt, samples[k]);
        if (failed(w)) return;
    }
    double length[chords + 1];
    length[0] = 0.0;
    for (int k = 1; k <= chords; ++k) length[k] = length[k - 1] + std::sqrt(distance2_2d(samples[k], samples[k - 1]));
    if (length[chords] != 0.0) {
        const double half = length[chords] * 0.5;
        int k = 1;
        while (k < chords && length[k] < half) ++k;
        *t = ((half - length[k - 1]) / (length[k] - length[k - 1]) + (k - 1)) * dt + ta;
        curv0(w, is, ic, *t, uv);
        if (failed(w)) return;
        const double to_b = std::sqrt(distance2_2d(uvB, uv));
        if (to_b != 0.0) {
            const double ratio = std::sqrt(distance2_2d(uvA, uv)) / to_b;
            if (ratio > half_ratio_low && ratio < half_ratio_high) return;
        }
    }
    *t = (ta + tb) * 0.5;
    uv[0] = (uvA[0] + uvB[0]) * 0.5;
    uv[1] = (uvA[1] + uvB[1]) * 0.5;
}

void support_initial(tvw *w, int32_t is, double *xyz)
{
    tsmo_patch &S = patch(w, is);
    const int32_t np0 = S.nref2d;
    if (np0 > max_points(w) || np0 >= w->msh->vx_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "np %d > max %d\n", np0, max_points(w));
        return;
    }
    if (S.nc > max_edges(w) || S.nc >= w->msh->ee_cap) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "nc %d > max %d\n", S.nc, max_edges(w));
        return;
    }
    int32_t ne = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        const int32_t i0 = c.ref2d[0], i1 = c.ref2d[1];
        if (i0 > np0 || i1 > np0 || i0 < 1 || i1 < 1) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY, "i0 %d or i1 %d > np %d\n", i0, i1, np0);
            return;
        }
        double uv0[2], uv1[2];
        curv0(w, is, ic, c.tmin, uv0);
        if (failed(w)) return;
        curv0(w, is, ic, c.tmax, uv1);
        if (failed(w)) return;
        set_uv(w, i0, uv0);
        set_uv(w, i1, uv1);
        if (uv0[0] == uv1[0] && uv0[1] == uv1[1]) {
            double middle[2];
            curv0(w, is, ic, (c.tmin + c.tmax) * 0.5, middle);
            if (failed(w)) return;
            if (middle[0] == uv0[0] && middle[1] == uv0[1]) {
                if (w->env.verb >= verb_warnings)
                    tvw_sendf(w, 0, "Warning: null curve, is %d ic %d (in support_initial)\n", is, ic);
                continue;
            }
        }
        surface_point(w, is, uv0, xyz_of(xyz, i0));
        if (failed(w)) return;
        surface_point(w, is, uv1, xyz_of(xyz, i1));
        if (failed(w)) return;
        ++ne;
        kvtms_edge &x = edge(w, ne);
        x = kvtms_edge{};
        x.a = i0;
        x.b = i1;
        x.ref = c.typc;
        edge_ta(w, ne) = c.tmin;
        edge_tb(w, ne) = c.tmax;
        edge_curve(w, ne) = ic;
        edge_done(w, ne) = 0;
    }
    tsmo_support &s = support(w, is);
    s.np = np0;
    s.ne = ne;
    s.nt = 0;
}

void split_closed_support_curves(tvw *w, int32_t is, double *xyz)
{
    const tsmo_patch &S = patch(w, is);
    const int32_t ne = support(w, is).ne;
    for (int32_t k = 1; k <= ne; ++k) {
        const tsmo_curve &c = S.TC[edge_curve(w, k)];
        if (c.refp1 != c.refp2 || c.sens == 0) continue;
        split_edge_at_arc_midpoint(w, is, xyz, k);  // (start, m1), e1 = (m1, end)
        if (failed(w)) return;
        const int32_t e1 = support(w, is).ne;
        split_edge_at_arc_midpoint(w, is, xyz, k);  // (start, m2), (m2, m1)
        if (failed(w)) return;
        split_edge_at_arc_midpoint(w, is, xyz, e1);  // (m1, m3), (m3, end)
        if (failed(w)) return;
    }
}

void refine_support_boundary_uv(tvw *w, int32_t is, double *xyz)
{
    double scale[2];
    uv_scale(w, is, scale);
    const double tolerance2 = w->tvsenv.eps_support_o * w->tvsenv.eps_support_o;
    refine_until_stable(w, is, [&](int32_t e) {
        farthest best;
        if (!farthest_in_uv(w, is, e, scale, best)) return;
        if (best.deviation >= tolerance2) split_edge_at(w, is, xyz, e, best.t, best.uv, nullptr);
        else edge_done(w, e) = 1;
    });
}

void refine_support_boundary_3d(tvw *w, int32_t is, double *xyz)
{
    const tvs_env &env = w->tvsenv;
    const double shortest2 = env.eps_sup3d_l * env.eps_sup3d_l;
    const double deviation2 = env.eps_sup3d_d * env.eps_sup3d_d;
    const double ratio2 = env.eps_sup3d_r * env.eps_sup3d_r;
    refine_until_stable(w, is, [&](int32_t e) {
        const double *xa = xyz_of(xyz, edge(w, e).a), *xb = xyz_of(xyz, edge(w, e).b);
        const double c2 = distance2_3d(xa, xb);
        if (c2 <= shortest2) {
            edge_done(w, e) = 1;
            return;
        }
        farthest best;
        // Copies: a split appends to the xyz array the chord ends point into.
        const double a[3] = {xa[0], xa[1], xa[2]}, b[3] = {xb[0], xb[1], xb[2]};
        if (!farthest_in_space(w, is, e, a, b, c2, best)) return;
        if (best.deviation > deviation2 || best.deviation > ratio2 * c2)
            split_edge_at(w, is, xyz, e, best.t, best.uv, best.xyz);
        else edge_done(w, e) = 1;
    });
}

void remove_support_boundary_crossings(tvw *w, int32_t is, double *xyz)
{
    for (int32_t e = 1; e <= support(w, is).ne; ++e) edge_mark(w, e) = 0;
    for (;;) {
        if (!mark_crossing_edges(w, is) || failed(w)) return;
        const int32_t ne = support(w, is).ne;
        for (int32_t e = 1; e <= ne; ++e) {
            if (!edge_mark(w, e)) continue;
            split_edge_at_arc_midpoint(w, is, xyz, e);
            if (failed(w)) return;
        }
    }
}

void support_ratiomax(tvw *w, int32_t is, double *xyz)
{
    const double tiny = tiny_edge_fraction * w->tvs_glo.diagonal;
    const double tiny2 = tiny * tiny;
    for (;;) {
        shortest_edge_at_points(w, is);
        const int32_t ne = support(w, is).ne;
        for (int32_t e = 1; e <= ne; ++e) {
            const kvtms_edge &x = edge(w, e);
            const double ma = w->msh->vx[x.a].m11, mb = w->msh->vx[x.b].m11;
            const double l2 = distance2_2d(uv_of(w, x.a), uv_of(w, x.b));
            if (ma < tiny2 || mb < tiny2) continue;
            if (!(ma <= l2 * ratio_split || mb <= l2 * ratio_split)) continue;
            if (!room_for_a_split(w, is)) return;
            split_edge_at_arc_midpoint(w, is, xyz, e);
            if (failed(w)) return;
        }
        if (support(w, is).ne == ne) return;
    }
}
