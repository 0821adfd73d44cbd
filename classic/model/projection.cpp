/*
 * Finds the place on the patch model nearest to a 3D point, in two stages that the caller chains.
 * The grid searches take the first record met around the point's cell, turn its distance into a
 * radius, and measure the records of the layers that radius can reach, which gives a patch with a
 * curve parameter or a uv on the sampled geometry. The descents start from such a parameter and
 * lower the squared distance on the evaluated surface until the distance hardly changes. The
 * surface search marks triangles in the shared support arrays and lists them on the workspace's
 * integer stack, so two searches must not overlap on one workspace. Failures go to the workspace's
 * error record, and the searches then leave their outputs at zero.
 */
#include "classic/model/projection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "classic/model/fine_sampling.h"
#include "classic/model/supports.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/cad.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "sharesmo";

constexpr int32_t max_level = 64;              // layers walked before a search gives up
constexpr double tolerance_fraction = 1e-6;    // of the model diagonal: the descents' convergence
constexpr double curve_probe = 1e-6;           // of the parameter range: the neighbours of the curve descent
constexpr double curve_step = 0.001;           // of the parameter range: the longest curve step
constexpr int32_t curve_iterations = 100;
constexpr double surface_step = 0.001;         // of the parametric box: the surface step
constexpr double surface_min_step = 1e-6;      // of that step: shorter steps stop the descent
constexpr double surface_probe = 1e-9;         // of the step: the descent probe and the smallest trial
constexpr double boundary_gap = 1e-3;          // of the step: a step cut at a boundary ends this far before it
constexpr int32_t surface_iterations = 500;
constexpr int32_t verb_limits = 100;           // the descents' iteration limits

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

double distance2(const double a[3], const double b[3])
{
    const double d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    return dot3(d, d);
}

// The face table is indexed by face number, not by patch number. The `renums` table decides when
// it exists; `refs` is used only without it.
int32_t face_of_patch(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// Face numbers run from 1 to `face_count` inclusive. An entry may itself be null, so callers must
// test the result.
norvane_cad_face *cad_face(const tvw *w, int32_t face)
{
    const tvs_services *s = w->services;
    if (!s || !s->face_table || face < 1 || face > s->face_count) return nullptr;
    return s->face_table[face];
}

// The surface point of uv on the face of patch is.
void surface_xyz(tvw *w, int32_t is, const double uv[2], double xyz[3])
{
    tarnel_face_xyz(w, face_of_patch(w, is), uv, xyz);
}

// The first derivatives of the surface of patch is at uv, with the retry
// at the clamped uv.
void surface_derivatives(tvw *w, int32_t is, const double uv[2], double su[3], double sv[3])
{
    // The zeros stand when the patch has no face. In steepest_dsc_surface they make a zero
    // gradient, and its length test then ends the descent.
    su[0] = su[1] = su[2] = sv[0] = sv[1] = sv[2] = 0.0;
    norvane_cad_face *face = cad_face(w, face_of_patch(w, is));
    if (!face) return;
    if (norvane_cad_face_surface(face, uv, nullptr, su, sv, nullptr, nullptr, nullptr) == NORVANE_STATUS_OK) return;
    // The clamp works on a copy, so the caller's uv stays where the descent put it.
    double clamped[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(face, clamped, nullptr);
    norvane_cad_face_surface(face, clamped, nullptr, su, sv, nullptr, nullptr, nullptr);
}

// ---- Layer search over a 3D grid ------------------------------------------------------

struct grid3 {
    const int32_t *n;
    // The records of cell c are the list positions head[c] to head[c + 1] - 1, so `head` needs one
    // entry more than there are cells. Positions count records, not ints.
    const int32_t *head;
    const int32_t *list;
    const double *min;
    // Cells per unit length, the same on the three axes; radius_level relies on this to turn a
    // distance into a number of layers.
    double scale;
    int32_t record;  // ints per list record
};

// The cell of x along axis d, clamped to the grid so that a point outside starts at the border.
// With min 0, scale 2 and n 10, x = 3.2 gives cell 6, x = 7 gives 9 and x = -1 gives 0.
int32_t cell_index(const grid3 &g, int32_t d, double x)
{
    const double v = std::floor((x - g.min[d]) * g.scale);
    // Written as a negation so that a NaN also lands in cell 0. Both bounds are tested on the
    // double, before the cast, because a far point would not fit an int32_t.
    if (!(v > 0.0)) return 0;
    if (v >= g.n[d] - 1) return g.n[d] - 1;
    return static_cast<int32_t>(v);
}

// The first axis runs fastest: with n = {4, 3, 2}, cell (1, 2, 1) is (3 * 1 + 2) * 4 + 1 = 21.
int32_t cell_number(const grid3 &g, const int32_t *ijk) { return (g.n[1] * ijk[2] + ijk[1]) * g.n[0] + ijk[0]; }

// Calls visit(position) for every list position of every cell of layer L
// around `centre` (the cells at Chebyshev distance exactly L inside the
// grid), in set_cube_layer's order: the faces i - L and i + L, then j - L
// and j + L, then k - L and k + L, each clipped to the grid.  The cells are
// walked directly, so no layer is too large.  A visit answering false ends
// the walk.
template <typename Visit>
void visit_layer(const grid3 &g, const int32_t centre[3], int32_t L, Visit visit)
{
    // Shared by the cell walk and the loop conditions below: once a visit answers false, no
    // further record of the layer is visited.
    bool more = true;
    auto cell = [&](int32_t i, int32_t j, int32_t k) {
        const int32_t ijk[3] = {i, j, k};
        const int32_t c = cell_number(g, ijk);
        for (int32_t pos = g.head[c]; more && pos < g.head[c + 1]; ++pos) more = visit(pos);
    };
    if (L == 0) {
        cell(centre[0], centre[1], centre[2]);
        return;
    }
    auto low = [&](int axis, int32_t reach) { return std::max(centre[axis] - reach, 0); };
    auto high = [&](int axis, int32_t reach) { return std::min(centre[axis] + reach, g.n[axis] - 1); };
    // A face outside the grid is skipped, not clipped: clipping would move it onto border cells
    // that belong to a nearer layer.
    auto inside = [&](int axis, int32_t index) { return index >= 0 && index < g.n[axis]; };
    for (const int32_t fi : {centre[0] - L, centre[0] + L}) {
        if (!inside(0, fi)) continue;
        for (int32_t cj = low(1, L); more && cj <= high(1, L); ++cj)
            for (int32_t ck = low(2, L); more && ck <= high(2, L); ++ck) cell(fi, cj, ck);
    }
    for (const int32_t fj : {centre[1] - L, centre[1] + L}) {
        if (!inside(1, fj)) continue;
        // The i range stops at L - 1 because the two i faces already took the cells at distance L.
        // For an unclipped layer 1 the three pairs of faces visit 18, 6 and 2 cells, the 26
        // neighbours, each once.
        for (int32_t ci = low(0, L - 1); more && ci <= high(0, L - 1); ++ci)
            for (int32_t ck = low(2, L); more && ck <= high(2, L); ++ck) cell(ci, fj, ck);
    }
    for (const int32_t fk : {centre[2] - L, centre[2] + L}) {
        if (!inside(2, fk)) continue;
        for (int32_t ci = low(0, L - 1); more && ci <= high(0, L - 1); ++ci)
            for (int32_t cj = low(1, L - 1); more && cj <= high(1, L - 1); ++cj) cell(ci, cj, fk);
    }
}

// The first record of the first non-empty cell, layer by layer; -1 with
// the error in the record when there is none or a layer cannot be listed.
int32_t first_record(tvw *w, const grid3 &g, const int32_t centre[3], int32_t *level, const char *name)
{
    for (int32_t L = 0; L <= max_level; ++L) {
        int32_t found = -1;
        // Stops at the first record met, which need not be the nearest one; its distance only
        // serves as an upper bound for the radius pass.
        visit_layer(g, centre, L, [&](int32_t pos) {
            found = pos;
            return false;
        });
        if (found >= 0) {
            *level = L;
            return found;
        }
    }
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_GEOMETRY, "%s: maximum level reached %d\n", name, max_level);
    return -1;
}

// The last layer of the radius pass: the layers that can hold an item
// nearer than sqrt(d2), not beyond the grid's last layer.
int32_t radius_level(const grid3 &g, int32_t L, double d2)
{
    // Two points a distance r apart lie at most floor(r * scale) + 1 cells apart on an axis. With
    // d2 = 0.25 and scale 4 this is floor(2) + 1 = 3 layers.
    const double reach = std::floor(std::sqrt(d2) * g.scale) + 1.0;
    const int32_t widest = std::max(std::max(g.n[0], g.n[1]), g.n[2]) - 1;
    // Compared as doubles first, so a huge distance takes the grid's width instead of overflowing
    // the cast.
    int32_t last = reach < widest ? static_cast<int32_t>(reach) : widest;
    // Never below L, so the other records of the layer where the first one was found are measured
    // too.
    return last > L ? last : L;
}

// Must pass before point_cell: an axis without cells has no index that cell_index could return.
bool grid_ready(tvw *w, const grid3 &g, const char *name)
{
    if (g.head && g.n[0] > 0 && g.n[1] > 0 && g.n[2] > 0) return true;
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: search grid not built\n", name);
    return false;
}

void point_cell(const grid3 &g, const double P[3], int32_t centre[3])
{
    for (int32_t d = 0; d < 3; ++d) centre[d] = cell_index(g, d, P[d]);
}

// ---- Curve records ---------------------------------------------------------------------

struct curve_hit {
    int32_t is = 0, ic = 0;
    // d2 is a squared distance, here and in surface_hit, so hits are compared without taking
    // roots.
    double t = 0.0, d2 = 0.0;
};

// The distance from P to record `pos` of the curve grid; false with status 4
// when its curve has no such segment.
bool measure_segment(tvw *w, const int32_t *record, int32_t pos, const double P[3], curve_hit *hit)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = record[0], ic = record[1], k = record[2];
    const tsmo_curve *c = nullptr;
    // The patch and curve numbers are tested before the address is formed; both count from 1.
    if (is >= 1 && is <= g.ns && g.TSMO[is].TC && ic >= 1 && ic <= g.TSMO[is].nc) c = &g.TSMO[is].TC[ic];
    // Segment k joins points k and k + 1, so the last valid k is np - 1.
    if (!c || !c->xyz || !c->t || k < 1 || k >= c->np) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "ilist %d is %d ic %d: null pointer xyz\n", pos, is, ic);
        return false;
    }
    double p, d2;
    // Coordinates are packed from 0 while `t` is indexed from 1: for k = 2 the segment runs from
    // xyz + 3 to xyz + 6 and its parameters are t[2] and t[3].
    segment_distance2_3d(P, c->xyz + 3 * (k - 1), c->xyz + 3 * k, &p, &d2);
    hit->is = is;
    hit->ic = ic;
    // Linear between the two samples: p = 0.25 between t = 0.4 and 0.6 gives 0.45. It is an
    // estimate that steepest_dsc_curve can refine.
    hit->t = c->t[k] + p * (c->t[k + 1] - c->t[k]);
    hit->d2 = d2;
    return true;
}

// ---- Support triangles -------------------------------------------------------------------

int32_t support_stride(const tsmo_support &s) { return s.kind == 1 ? 3 : 6; }

// Triangles count from 1 and take three ints for kind 1, six otherwise; the first three are the
// corners. The pointer is writable because find_nearest_surface keeps its mark in the sign of the
// first corner. The cast makes the product wider than an int32_t on 64-bit platforms.
int32_t *triangle_corners(tvw *w, int32_t is, int32_t it)
{
    tsmo_support &s = w->tvs_glo.TSMO[is].support;
    return s.tt + static_cast<ptrdiff_t>(support_stride(s)) * (it - 1);
}

struct surface_hit {
    int32_t is = 0;
    double uv[2] = {0.0, 0.0};
    double d2 = 0.0;
};

void measure_triangle(tvw *w, int32_t is, int32_t it, const double P[3], surface_hit *hit)
{
    const tsmo_support &s = w->tvs_glo.TSMO[is].support;
    const int32_t *v = triangle_corners(w, is, it);
    // The first corner may carry the mark's minus sign, hence the abs. Corner numbers start at 1,
    // so a negated one can be told from an unmarked one.
    const int32_t a = std::abs(v[0]) - 1, b = v[1] - 1, c = v[2] - 1;
    double lambda[3];
    // The distance is measured in 3D; the same weights then blend the corners' uv, which gives a
    // place on the flat triangle and not yet the projection on the surface.
    locate_in_triangle_3d(P, s.xyz + 3 * a, s.xyz + 3 * b, s.xyz + 3 * c, &hit->d2, lambda);
    hit->is = is;
    for (int k = 0; k < 2; ++k)
        hit->uv[k] = lambda[0] * s.uv[2 * a + k] + lambda[1] * s.uv[2 * b + k] + lambda[2] * s.uv[2 * c + k];
}

// The patch number is tested before its support is touched. Both searching passes call this before
// triangle_corners or measure_triangle, which test nothing.
bool triangle_record_valid(tvw *w, const int32_t *record)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = record[0], it = record[1];
    if (is < 1 || is > g.ns) return false;
    const tsmo_support &s = g.TSMO[is].support;
    return s.tt && s.xyz && s.uv && it >= 1 && it <= s.nt;
}

// Removes the marks of the first `count` collected triangles.
void unmark(tvw *w, int32_t count)
{
    // The stack holds three ints per triangle, patch and triangle number first. A mark left behind
    // would make the next search pass over that triangle.
    const int32_t *stack = w->tvs_glo.stack_ijk;
    for (int32_t k = 0; k < count; ++k) {
        int32_t *v = triangle_corners(w, stack[3 * k], stack[3 * k + 1]);
        v[0] = std::abs(v[0]);
    }
}

// ---- Curve descent ---------------------------------------------------------------------------

struct curve_point {
    double t;
    double uv[2];
    double xyz[3];
    double f;
};

// Fills the whole point from t: the curve gives uv, the patch's surface gives xyz from uv, and f
// is the squared distance to P. The four fields therefore belong together and are copied as one.
void curve_eval(tvw *w, const double P[3], int32_t is, int32_t ic, double t, curve_point *q)
{
    q->t = t;
    curv0(w, is, ic, t, q->uv);
    surface_xyz(w, is, q->uv, q->xyz);
    q->f = distance2(q->xyz, P);
}

// Equals (sqrt(f) - sqrt(f_new)) squared, the squared change of the distance, which is why it is
// compared with eps2. For f = 9 and f_new = 4 it is 9 - 12 + 4 = 1.
double convergence(double f, double f_new) { return f - 2.0 * std::sqrt(f * f_new) + f_new; }

// ---- Surface descent -------------------------------------------------------------------------

// The patch's uv scale (1 for an extent that is not positive).
void uv_scale(const tsmo_patch &S, double scale[2])
{
    // The scale stored in the patch goes first, then the inverse extent: an extent of 4 gives
    // 0.25. The result is always positive, so steepest_dsc_surface can divide by a length built
    // from it.
    for (int k = 0; k < 2; ++k) {
        const double extent = S.uvmax[k] - S.uvmin[k];
        scale[k] = S.uvscale[k] > 0.0 ? S.uvscale[k] : (extent > 0.0 ? 1.0 / extent : 1.0);
    }
}

// Clamped like cell_index, so a step that leaves the patch's grid is still tested against the
// border cells.
int32_t grid2_index(const tsmo_patch &S, int32_t d, double x)
{
    const double v = std::floor((x - S.grid_min[d]) * S.grid_scale);
    if (!(v > 0.0)) return 0;
    if (v >= S.grid_n[d] - 1) return S.grid_n[d] - 1;
    return static_cast<int32_t>(v);
}

// The step along the unit direction dir from uv at which the boundary
// segment RS is met, when the two lines are not parallel; -1 otherwise.
double crossing_step(const double uv[2], const double dir[2], const double R[2], const double S[2])
{
    // uv + s dir = R + r (S - R), by Cramer's rule
    const double e[2] = {S[0] - R[0], S[1] - R[1]};
    // Zero when dir and RS are parallel. With uv = (0, 0), dir = (1, 0), R = (2, -1) and S = (2,
    // 1), det is -2 and the step (-2 * 2 + -1 * 0) / -2 = 2. A crossing behind uv is negative too,
    // so the caller drops both cases with one test.
    const double det = -dir[0] * e[1] + dir[1] * e[0];
    if (det == 0.0) return -1.0;
    const double rhs[2] = {R[0] - uv[0], R[1] - uv[1]};
    return (-rhs[0] * e[1] + rhs[1] * e[0]) / det;
}

// Step 2.4: the step h along dir, cut before the first boundary segment of
// patch is that [uv, uv + h dir] crosses.
double limit_to_domain(tvw *w, int32_t is, const double uv[2], const double dir[2], double h)
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    // Without a boundary grid or curves the step is returned uncut.
    if (!S.grid_head || !S.grid_list || !S.TC) return h;
    const double uv1[2] = {uv[0] + h * dir[0], uv[1] + h * dir[1]};
    int32_t from[2], to[2];
    // The cells of the step's bounding box are searched. A segment listed in several of them is
    // tested again without effect, since only the smallest cut is kept.
    for (int32_t d = 0; d < 2; ++d) {
        from[d] = grid2_index(S, d, std::min(uv[d], uv1[d]));
        to[d] = grid2_index(S, d, std::max(uv[d], uv1[d]));
    }
    double limit = h;
    for (int32_t iv = from[1]; iv <= to[1]; ++iv)
        for (int32_t iu = from[0]; iu <= to[0]; ++iu) {
            const int32_t c = S.grid_n[0] * iv + iu;
            for (int32_t pos = S.grid_head[c]; pos < S.grid_head[c + 1]; ++pos) {
                const int32_t ic = S.grid_list[2 * pos], k = S.grid_list[2 * pos + 1];
                if (ic < 1 || ic > S.nc) continue;
                const tsmo_curve &curve = S.TC[ic];
                if (!curve.uv || k < 1 || k >= curve.np) continue;
                const double *R = curve.uv + 2 * (k - 1), *Q = curve.uv + 2 * k;
                if (!AreteCoupe(w, uv, uv1, R, Q)) continue;
                const double s = crossing_step(uv, dir, R, Q);
                if (s < 0.0) continue;
                // far enough before the segment that the next step, from
                // there, is not taken for one sharing the segment's end
                const double cut = std::max(s - boundary_gap * h, 0.0);
                // With h = 0.01 and a crossing at 0.004 the cut is 0.004 - 0.00001 = 0.00399. A
                // crossing nearer than the gap gives 0, which the caller takes as the end of its
                // descent.
                if (cut < limit) limit = cut;
            }
        }
    return limit;
}

double surface_f(tvw *w, int32_t is, const double P[3], const double uv[2], double xyz[3])
{
    surface_xyz(w, is, uv, xyz);
    return distance2(xyz, P);
}

}  // namespace

// The outputs are cleared first and written only after a complete search, so *is = 0 tells the
// caller that none was found and the error record says why.
void find_nearest_curve(tvw *w, const double P[3], int32_t *is, int32_t *ic, double *t, double *d2)
{
    *is = *ic = 0;
    *t = *d2 = 0.0;
    const tvw_tvs_glo &glo = w->tvs_glo;
    const grid3 g{glo.smo3d_grid_n, glo.smo3d_grid_head, glo.smo3d_grid_list, glo.smo3d_grid_min,
                  glo.smo3d_grid_scale, 3};
    const char *name = "find_nearest_curve";
    if (!grid_ready(w, g, name)) return;
    int32_t centre[3];
    point_cell(g, P, centre);
    int32_t L = 0;
    const int32_t first = first_record(w, g, centre, &L, name);
    if (first < 0) return;
    curve_hit best;
    if (!measure_segment(w, g.list + 3 * first, first, P, &best)) return;
    const int32_t last = radius_level(g, L, best.d2);
    bool ok = true;
    // Starts at L because first_record found the nearer layers empty.
    for (int32_t layer = L; layer <= last && ok; ++layer)
        visit_layer(g, centre, layer, [&](int32_t pos) {
            curve_hit hit;
            // The false ends the walk of this layer, and `ok` keeps the outer loop from starting
            // the next.
            if (!measure_segment(w, g.list + 3 * pos, pos, P, &hit)) return ok = false;
            // Strict, so of equally distant segments the one met first stays.
            if (hit.d2 < best.d2) best = hit;
            return true;
        });
    if (!ok) return;
    *is = best.is;
    *ic = best.ic;
    *t = best.t;
    *d2 = best.d2;
}

void find_nearest_surface(tvw *w, const double P[3], int32_t *is, double uv[2], double *d2)
{
    *is = 0;
    uv[0] = uv[1] = 0.0;
    *d2 = 0.0;
    tvw_tvs_glo &glo = w->tvs_glo;
    const grid3 g{glo.support_grid_n, glo.support_grid_head, glo.support_grid_list, glo.support_grid_min,
                  glo.support_grid_scale, 2};
    const char *name = "find_nearest_surface";
    if (!grid_ready(w, g, name)) return;
    // Tested before a triangle is marked, because unmark needs the stack to find the marks again.
    if (!glo.stack_ijk) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: work stack not prepared\n", name);
        return;
    }
    int32_t centre[3];
    point_cell(g, P, centre);
    int32_t L = 0;
    const int32_t first = first_record(w, g, centre, &L, name);
    if (first < 0) return;
    const int32_t *record = g.list + 2 * first;
    if (!triangle_record_valid(w, record)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "ilist %d is %d it %d: no support triangle\n", first,
                      record[0], record[1]);
        return;
    }
    surface_hit best;
    measure_triangle(w, record[0], record[1], P, &best);
    // collect every triangle of the radius once, then measure them in order
    const int32_t last = radius_level(g, L, best.d2);
    int32_t count = 0;
    bool ok = true;
    // A triangle can be listed in several cells; the mark makes it enter the stack once, so it is
    // measured once in the final loop.
    for (int32_t layer = L; layer <= last && ok; ++layer)
        visit_layer(g, centre, layer, [&](int32_t pos) {
                const int32_t *r = g.list + 2 * pos;
                if (!triangle_record_valid(w, r)) {
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "ilist %d is %d it %d: no support triangle\n",
                                  pos, r[0], r[1]);
                    return ok = false;
                }
                int32_t *v = triangle_corners(w, r[0], r[1]);
                if (v[0] < 0) return true;
                // Counts entries of three ints, so the stack must hold 3 * jmax_stack ints.
                if (count >= glo.jmax_stack) {
                    tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", glo.jmax_stack);
                    return ok = false;
                }
                // Marked only after the room test, so each marked triangle is also on the stack
                // where unmark will find it.
                v[0] = -v[0];
                glo.stack_ijk[3 * count] = r[0];
                glo.stack_ijk[3 * count + 1] = r[1];
                glo.stack_ijk[3 * count + 2] = 0;
                ++count;
                return true;
            });
    // Must come before the test of `ok`: a failed search has marks to remove as well.
    unmark(w, count);
    if (!ok) return;
    for (int32_t k = 0; k < count; ++k) {
        surface_hit hit;
        measure_triangle(w, glo.stack_ijk[3 * k], glo.stack_ijk[3 * k + 1], P, &hit);
        if (hit.d2 < best.d2) best = hit;
    }
    *is = best.is;
    uv[0] = best.uv[0];
    uv[1] = best.uv[1];
    *d2 = best.d2;
}

// Refines t0 on curve ic of patch is, which must exist since neither number is tested here. Each
// round picks the falling side, backtracks to a lower value and tries a parabola's minimum, so f
// falls with every accepted point. Returns the round in which it stopped, or curve_iterations + 1
// when the limit ran out.
int32_t steepest_dsc_curve(tvw *w, const double P[3], int32_t is, int32_t ic, double t0, double *t, double uv[2],
                           double xyz[3])
{
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    // A length relative to the model: a diagonal of 1000 gives 0.001, and the test on squares uses
    // 1e-6.
    const double eps = w->tvs_glo.diagonal * tolerance_fraction;
    const double eps2 = eps * eps;
    const double tmin = c.tmin, tmax = c.tmax;
    const double range = tmax - tmin;
    const double dt = range * curve_probe;
    curve_point now;
    curve_eval(w, P, is, ic, t0, &now);
    int32_t iter = 1;
    // A status in the error record stops the descent; the last accepted point is still returned.
    for (; iter <= curve_iterations && !w->err.status; ++iter) {
        curve_point minus, plus;
        // At an end of the range the clamped neighbour is the point itself, so its side never
        // counts as falling and the search cannot leave the curve.
        curve_eval(w, P, is, ic, std::max(tmin, now.t - dt), &minus);
        curve_eval(w, P, is, ic, std::min(tmax, now.t + dt), &plus);
        if (now.f <= minus.f && now.f <= plus.f) break;
        // When both neighbours are lower, the smaller parameter is taken.
        const double sign = now.f > minus.f ? -1.0 : 1.0;
        double hmax = range * curve_step;
        const double room = sign < 0.0 ? now.t - tmin : tmax - now.t;
        if (room < hmax) hmax = room;
        // backtracking from the longest step
        double h = hmax;
        curve_point trial;
        bool descended = false;
        // The first length that lowers f is kept. The loop gives up only when half of h is zero,
        // which also covers a zero `room`.
        while (h * 0.5 > 0.0) {
            curve_eval(w, P, is, ic, now.t + sign * h, &trial);
            if (trial.f < now.f) {
                descended = true;
                break;
            }
            h *= 0.5;
        }
        if (!descended) break;
        // the minimum of the parabola through the three values
        curve_point half;
        curve_eval(w, P, is, ic, now.t + sign * h * 0.5, &half);
        // s1 and s2 are the slopes over the outer and inner half of the step, and their difference
        // over h is the parabola's leading coefficient. For values 9, 1, 1 at steps 0, 2, 4 they
        // are 0 and -4, the curvature is 1 and h_star = (2 + 4) / 2 = 3.
        const double s1 = (trial.f - half.f) / (h * 0.5);
        const double s2 = (half.f - now.f) / (h * 0.5);
        const double curvature = (s1 - s2) / h;
        curve_point next = trial;
        if (curvature > 0.0) {
            const double h_star = (h * 0.5 - s2 / curvature) * 0.5;
            // Bounded by hmax and not by h: the minimum may lie beyond the trial but stays inside
            // the curve's range.
            if (h_star > 0.0 && h_star < hmax) {
                curve_point best;
                curve_eval(w, P, is, ic, now.t + sign * h_star, &best);
                if (best.f < trial.f) next = best;
            }
        }
        const double conv = convergence(now.f, next.f);
        now = next;
        if (conv < eps2) break;
    }
    // True only when the loop ran out; a break leaves iter at or below the limit.
    if (iter > curve_iterations && w->env.verb >= verb_limits)
        tvw_sendf(w, 0,
                  "steepest_dsc_curve: maximum iterations exceeded: is %d ic %d iter %d t %g uv %g %g xyz %g %g %g\n",
                  is, ic, iter, now.t, now.uv[0], now.uv[1], now.xyz[0], now.xyz[1], now.xyz[2]);
    *t = now.t;
    uv[0] = now.uv[0];
    uv[1] = now.uv[1];
    for (int k = 0; k < 3; ++k) xyz[k] = now.xyz[k];
    return iter;
}

// Conjugate gradient descent in uv, kept inside the patch's boundary curves. uv and xyz hold the
// last accepted point throughout, so each exit leaves a matching pair. Returns 0 when the start
// already lies on P, else the round in which it stopped, one above the limit when it ran out.
int32_t steepest_dsc_surface(tvw *w, const double P[3], int32_t is, const double uv0[2], double uv[2],
                             double xyz[3])
{
    const double eps = w->tvs_glo.diagonal * tolerance_fraction;
    const double eps2 = eps * eps;
    double scale[2];
    uv_scale(w->tvs_glo.TSMO[is], scale);
    uv[0] = uv0[0];
    uv[1] = uv0[1];
    double f = surface_f(w, is, P, uv, xyz);
    if (f == 0.0) return 0;
    double g_prev[2] = {0.0, 0.0}, dir_prev[2] = {0.0, 0.0};
    int32_t iter = 1;
    for (; iter <= surface_iterations; ++iter) {
        double su[3], sv[3];
        surface_derivatives(w, is, uv, su, sv);
        const double d[3] = {xyz[0] - P[0], xyz[1] - P[1], xyz[2] - P[2]};
        // Half the gradient of the squared distance. The missing factor 2 cancels in beta and in
        // the unit direction.
        const double g[2] = {dot3(su, d), dot3(sv, d)};
        double dir[2] = {-g[0], -g[1]};
        if (iter > 1) {
            // The Polak-Ribiere factor. For g_prev = (2, 0), g = (0, 1) and dir_prev = (-2, 0),
            // beta is 1 / 4 and dir becomes (-0.5, -1). The divisor is not zero, since a zero
            // gradient gives a zero dir and has already ended the loop.
            const double beta = ((g[0] - g_prev[0]) * g[0] + (g[1] - g_prev[1]) * g[1]) /
                                (g_prev[0] * g_prev[0] + g_prev[1] * g_prev[1]);
            dir[0] = beta * dir_prev[0] - g[0];
            dir[1] = beta * dir_prev[1] - g[1];
        }
        const double length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1]);
        // The two tests together catch a zero, NaN or infinite direction before the division.
        if (!(length > 0.0) || !std::isfinite(length)) break;
        const double unit[2] = {dir[0] / length, dir[1] / length};
        const double su_scaled = unit[0] * scale[0], sv_scaled = unit[1] * scale[1];
        // Makes the step surface_step long in scaled uv, whatever its direction: a unit of (1, 0)
        // with scale 0.5 gives 0.001 / 0.5 = 0.002, a thousandth of an extent of 2.
        const double h0 = surface_step / std::sqrt(su_scaled * su_scaled + sv_scaled * sv_scaled);
        const double h = limit_to_domain(w, is, uv, unit, h0);
        // A point pressed against the boundary and still heading outwards stops here.
        if (h < h0 * surface_min_step) break;
        double probe_xyz[3];
        const double probe_uv[2] = {uv[0] + h * surface_probe * unit[0], uv[1] + h * surface_probe * unit[1]};
        // A conjugate direction need not lead downhill; if even a tiny step does not lower f, the
        // descent ends before the costlier trials.
        if (surface_f(w, is, P, probe_uv, probe_xyz) >= f) break;
        double step = h, f_try = f;
        double trial_uv[2], trial_xyz[3];
        bool accepted = false;
        // Halves from h while half the step stays above 1e-9 of h, at most 29 trials.
        while (step * 0.5 > h * surface_probe) {
            trial_uv[0] = uv[0] + step * unit[0];
            trial_uv[1] = uv[1] + step * unit[1];
            f_try = surface_f(w, is, P, trial_uv, trial_xyz);
            if (f_try < f) {
                accepted = true;
                break;
            }
            step *= 0.5;
        }
        if (!accepted) break;
        uv[0] = trial_uv[0];
        uv[1] = trial_uv[1];
        for (int k = 0; k < 3; ++k) xyz[k] = trial_xyz[k];
        const double conv = convergence(f, f_try);
        f = f_try;
        // Tested after the new point is stored, so the last gain is kept even when it is small
        // enough to stop.
        if (conv < eps2) break;
        // The unnormalised gradient and direction are kept, because beta and the next direction
        // are formed from them.
        g_prev[0] = g[0];
        g_prev[1] = g[1];
        dir_prev[0] = dir[0];
        dir_prev[1] = dir[1];
    }
    if (iter > surface_iterations && w->env.verb >= verb_limits)
        tvw_sendf(w, 0, "steepest_dsc_surface: maximum iterations exceeded: is %d iter %d uv %g %g xyz %g %g %g\n", is,
                  iter, uv[0], uv[1], xyz[0], xyz[1], xyz[2]);
    return iter;
}
