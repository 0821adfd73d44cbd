/*
 * Places imported polylines on the patches of the model and records, for each point, its patch,
 * curve, parameter, uv and xyz. insert_tsmo_curves runs the steps: it evaluates the points from
 * curve parameters or builds the search structures, checks edge lengths, places each curve in a
 * scratch record, copies that into TI, and finally has the boundary curves split at the points.
 * When neighbouring points land in different patches that share nothing, import_edge_check has the
 * edge bisected and a crossing point put between them. Failures travel through the workspace's
 * status as well as the boolean results.
 */
#include "classic/model/import_curves.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "classic/model/curve_split.h"
#include "classic/model/fine_sampling.h"
#include "classic/model/projection.h"
#include "classic/model/search_grids.h"
#include "classic/model/supports.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "sharesmo";

constexpr int32_t capacity_margin = 100;     // placed points beyond twice the longest imported curve
// For a diagonal of 1000 the bisection stops once its interval is no longer than 0.1.
constexpr double crossing_fraction = 1e-4;   // of the model diagonal: the bisection of a patch crossing
constexpr double far_away = 1e38;            // start of the nearest common segment
constexpr int32_t verb_steps = 10;           // the step lines and the uncrossable edges
constexpr int32_t verb_points = 100;         // where each point is placed
constexpr int32_t kind_start = 0;            // imported point kinds
constexpr int32_t kind_end = 1;
constexpr int32_t kind_on_curve = 2;
constexpr int32_t kind_inside_patch = 3;
constexpr int32_t kind_crossing = 4;
const char *const format_is_ic_t = "is_ic_t";

template <typename T>
T *allocate(size_t count)
{
    return static_cast<T *>(norvane_calloc(count, sizeof(T)));
}

template <typename T>
void release(T *&pointer)
{
    // Takes the pointer by reference and clears it, so a later test of the same pointer sees that
    // the array is gone.
    norvane_free(pointer);
    pointer = nullptr;
}

double distance2(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// One placed point.
struct placed {
    // One of the kind_ values. For kind_inside_patch, ic and t are 0 and only is, uv and xyz carry
    // information.
    int32_t kind;
    int32_t is;
    int32_t ic;
    double t;
    double uv[2];
    double xyz[3];
};

// Position k counts from 1. The integer arrays and t are indexed by k itself, uv and xyz from 0,
// so point 2 has uv[2..3] and xyz[3..5].
void put(tsmo_import_work *work, int32_t k, const placed &p)
{
    work->pcs[k] = p.kind;
    work->is[k] = p.is;
    work->ic[k] = p.ic;
    work->t[k] = p.t;
    for (int d = 0; d < 2; ++d) work->uv[2 * (k - 1) + d] = p.uv[d];
    for (int d = 0; d < 3; ++d) work->xyz[3 * (k - 1) + d] = p.xyz[d];
}

// Returns a copy, which lets import_edge_check take a point off the record and append it again
// later.
placed get(const tsmo_import_work *work, int32_t k)
{
    placed p{work->pcs[k], work->is[k], work->ic[k], work->t[k], {0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int d = 0; d < 2; ++d) p.uv[d] = work->uv[2 * (k - 1) + d];
    for (int d = 0; d < 3; ++d) p.xyz[d] = work->xyz[3 * (k - 1) + d];
    return p;
}

// Appends p; false with status 2 above the capacity.
bool append(tvw *w, tsmo_import_work *work, int32_t *count, int32_t capacity, const placed &p)
{
    // Tested before counting, so a refused point leaves the count equal to the number of points
    // stored.
    if (*count + 1 > capacity) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", capacity);
        return false;
    }
    ++*count;
    put(work, *count, p);
    return true;
}

// A point inside a patch has ic 0 and so gets null here, which anchor_of allows for.
const tsmo_curve *curve_at(const tvw *w, int32_t is, int32_t ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (is < 1 || is > g.ns || !g.TSMO[is].TC || ic < 1 || ic > g.TSMO[is].nc) return nullptr;
    return &g.TSMO[is].TC[ic];
}

// ---- Sharing of a patch ------------------------------------------------------------------

// What a placed point leans on: a global point (a curve end), a global
// curve, or a patch.
enum anchor_kind { anchor_point, anchor_curve, anchor_patch, anchor_none };

struct anchor {
    anchor_kind kind;
    int32_t value;
};

// Uses global numbers for points and curves because patch-local indices differ between the patches
// sharing a boundary. place_curve itself produces only on-curve and inside-patch points; a
// crossing point has no anchor.
anchor anchor_of(const tvw *w, const placed &p)
{
    const tsmo_curve *c = curve_at(w, p.is, p.ic);
    switch (p.kind) {
    case kind_start:
    case kind_end:
        if (!c) return {anchor_none, 0};
        return {anchor_point, p.kind == kind_start ? c->refp1 : c->refp2};
    case kind_on_curve:
        if (!c) return {anchor_none, 0};
        return {anchor_curve, c->refc};
    case kind_inside_patch:
        return {anchor_patch, p.is};
    default:
        return {anchor_none, 0};
    }
}

// Whether patch is holds what the anchor names (a curve end or a curve), or
// is the anchored patch.
bool patch_holds(const tvw *w, int32_t is, const anchor &a)
{
    if (a.kind == anchor_patch) return a.value == is;
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    // A linear scan of the patch's curves; a patch without curve records holds nothing.
    for (int32_t ic = 1; ic <= S.nc && S.TC; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        if (a.kind == anchor_point && (c.refp1 == a.value || c.refp2 == a.value)) return true;
        if (a.kind == anchor_curve && c.refc == a.value) return true;
    }
    return false;
}

// Points recorded in different patches can still bound an edge within one. If p1 lies on global
// curve 12, recorded in patch 2, and p2 is inside patch 3, which also has curve 12, the edge stays
// in patch 3 and needs no crossing.
bool share_patch(const tvw *w, const placed &p1, const placed &p2)
{
    const anchor a1 = anchor_of(w, p1), a2 = anchor_of(w, p2);
    if (a1.kind == anchor_none || a2.kind == anchor_none) return false;
    // A patch anchor leaves one patch to test. Two patch anchors share only when they name the
    // same patch.
    if (a1.kind == anchor_patch) return patch_holds(w, a1.value, a2);
    if (a2.kind == anchor_patch) return patch_holds(w, a2.value, a1);
    // With points or curves on both sides no patch is preferred, so one patch must be found that
    // holds both anchors.
    for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
        if (patch_holds(w, is, a1) && patch_holds(w, is, a2)) return true;
    return false;
}

// ---- The crossing between two patches ---------------------------------------------------------

bool patch_has_curve(const tsmo_patch &S, int32_t refc)
{
    for (int32_t ic = 1; ic <= S.nc && S.TC; ++ic)
        if (S.TC[ic].refc == refc) return true;
    return false;
}

// Steps 2 to 4 of the crossing: the point of the boundary curves common to
// isA and isB nearest to M.
bool add_crossing_point(tvw *w, const double M[3], int32_t isA, int32_t isB, tsmo_import_work *work, int32_t *count,
                        int32_t capacity)
{
    // The curve is chosen in A, and the new point takes A's patch number, curve index and uv.
    const tsmo_patch &A = w->tvs_glo.TSMO[isA], &B = w->tvs_glo.TSMO[isB];
    double best = far_away, best_p = 0.0;
    int32_t best_ic = 0, best_k = 0;
    for (int32_t ic = 1; ic <= A.nc && A.TC; ++ic) {
        const tsmo_curve &c = A.TC[ic];
        // A curve without its polyline, parameters or uv cannot give a crossing point and is
        // passed over, as is one that B does not have.
        if (!c.xyz || !c.t || !c.uv || !patch_has_curve(B, c.refc)) continue;
        // Segment k joins points k and k + 1, so a curve of np points has np - 1 segments.
        for (int32_t k = 1; k < c.np; ++k) {
            double p, d2;
            segment_distance2_3d(M, c.xyz + 3 * (k - 1), c.xyz + 3 * k, &p, &d2);
            if (d2 < best) {
                best = d2;
                best_ic = ic;
                best_k = k;
                best_p = p;
            }
        }
    }
    // Not an error: the warning is subject to verbosity, nothing is appended and the import goes
    // on without a crossing point.
    if (best_ic == 0) {
        if (w->env.verb >= verb_steps)
            tvw_sendf(w, 0,
                      "Warning: edge from patch %d to patch %d cannot be imported (no common boundary curve)\n", isA,
                      isB);
        return true;
    }
    const tsmo_curve &c = A.TC[best_ic];
    const int32_t k = best_k;
    const double p = best_p;
    // Interpolates within the nearest segment: for k = 2, t[2] = 0.4, t[3] = 0.8 and p = 0.25, the
    // parameter is 0.5. The uv and xyz below use the same p, so they lie on the stored polyline.
    placed q{kind_crossing, isA, best_ic, c.t[k] + p * (c.t[k + 1] - c.t[k]), {0.0, 0.0}, {0.0, 0.0, 0.0}};
    for (int d = 0; d < 2; ++d) q.uv[d] = (1.0 - p) * c.uv[2 * (k - 1) + d] + p * c.uv[2 * k + d];
    for (int d = 0; d < 3; ++d) q.xyz[d] = (1.0 - p) * c.xyz[3 * (k - 1) + d] + p * c.xyz[3 * k + d];
    return append(w, work, count, capacity, q);
}

// ---- The steps of insert_tsmo_curves ----------------------------------------------------------

bool is_ic_t_format(const tvw *w) { return std::strcmp(w->tvsenv.import_format, format_is_ic_t) == 0; }

// Step 2, "is_ic_t": the uv and xyz of every point from its curve parameter.
bool evaluate_parameter_curves(tvw *w, tsmo_import_table *table)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t icimp = 1; icimp <= table->nc; ++icimp) {
        tsmo_curve &curve = table->TC[icimp];
        const int32_t is = table->is ? table->is[icimp] : 0, ic = table->ic ? table->ic[icimp] : 0;
        // Checked before the curve's arrays are touched. A curve with no points may lack
        // parameters but must still name an existing curve.
        if (!curve_at(w, is, ic) || (curve.np > 0 && !curve.t)) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                          "insert_tsmo_curves: imported curve %d: no curve %d in patch %d\n", icimp, ic, is);
            return false;
        }
        // The old coordinates are replaced by values computed from t. Clearing both pointers first
        // means a failed allocation leaves null rather than a freed array.
        release(curve.uv);
        release(curve.xyz);
        const size_t np = static_cast<size_t>(curve.np);
        // The extra element keeps the request above zero for a curve with no points.
        curve.uv = allocate<double>(2 * np + 1);
        if (!curve.uv) {
            tvw_set_malloc_error(w, source_file, __LINE__, "curve->uv", 2LL * curve.np);
            return false;
        }
        curve.xyz = allocate<double>(3 * np + 1);
        if (!curve.xyz) {
            tvw_set_malloc_error(w, source_file, __LINE__, "curve->xyz", 3LL * curve.np);
            return false;
        }
        // Chosen by the same rule as the face whose edge curv0 evaluates, so the uv and the
        // surface belong together.
        const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
        for (int32_t k = 1; k <= curve.np; ++k) {
            // Parameters start at t[1] while the uv and xyz of point k start at offset k - 1.
            curv0(w, is, ic, curve.t[k], curve.uv + 2 * (k - 1));
            if (w->err.status) return false;
            tarnel_face_xyz(w, face, curve.uv + 2 * (k - 1), curve.xyz + 3 * (k - 1));
        }
    }
    return true;
}

// Step 2, polylines in space: supports and the three grids.
bool build_search_structures(tvw *w)
{
    // Each build runs only if the ones before it succeeded. The parameter format skips all of them
    // because its points already name their patch and curve.
    build_supports(w);
    if (!w->err.status) build_support_grid(w);
    if (!w->err.status) build_smo2d_grid(w);
    if (!w->err.status) build_smo3d_grid(w);
    return w->err.status == 0;
}

// Step 3: no edge longer than `edgesizemax`; short edges are reported.
bool check_edges(tvw *w, const tsmo_import_table *table)
{
    const double eps = w->tvsenv.topo_eps1, longest = w->tvsenv.edgesizemax;
    for (int32_t icimp = 1; icimp <= table->nc; ++icimp) {
        const tsmo_curve &curve = table->TC[icimp];
        if (!curve.xyz) continue;
        for (int32_t k = 1; k < curve.np; ++k) {
            const double d2 = distance2(curve.xyz + 3 * (k - 1), curve.xyz + 3 * k);
            if (d2 < eps * eps) {
                tvw_sendf(w, 0, "insert_tsmo_curves: warning, imported curve %d short edge %d d %g topo_eps1 %g\n",
                          icimp, k, std::sqrt(d2), eps);
                break;
            }
            // Both sides are squared, so the square root is taken only for a message. With
            // edgesizemax 5, an edge of length 6 compares 36 with 25 and fails the import.
            if (d2 > longest * longest) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "curve %d edge %d has length %g > edgesizemax %g\n",
                              icimp, k, std::sqrt(d2), longest);
                return false;
            }
        }
    }
    return true;
}

// Also serves a record that was only partly allocated, since insert_tsmo_curves starts it with
// null pointers.
void work_free(tsmo_import_work &work)
{
    release(work.pcs);
    release(work.is);
    release(work.ic);
    release(work.t);
    release(work.uv);
    release(work.xyz);
}

// Step 4: the work record and `TI`.
bool allocate_records(tvw *w, int32_t n, int32_t capacity, tsmo_import_work &work)
{
    // The arrays indexed by k need one element more than the capacity; uv and xyz are packed from
    // 0 and fit exactly.
    const size_t cap = static_cast<size_t>(capacity);
    struct {
        void **slot;
        size_t count, size;
        const char *name;
    } arrays[] = {
        {reinterpret_cast<void **>(&work.pcs), cap + 1, sizeof(int32_t), "import.pcs"},
        {reinterpret_cast<void **>(&work.is), cap + 1, sizeof(int32_t), "import.is"},
        {reinterpret_cast<void **>(&work.ic), cap + 1, sizeof(int32_t), "import.ic"},
        {reinterpret_cast<void **>(&work.t), cap + 1, sizeof(double), "import.t"},
        {reinterpret_cast<void **>(&work.uv), 2 * cap, sizeof(double), "import.uv"},
        {reinterpret_cast<void **>(&work.xyz), 3 * cap, sizeof(double), "import.xyz"},
    };
    // Stops at the first failure and leaves what was obtained in work, which insert_tsmo_curves
    // releases on every outcome.
    for (auto &a : arrays) {
        *a.slot = norvane_calloc(a.count, a.size);
        if (!*a.slot) {
            tvw_set_malloc_error(w, source_file, __LINE__, a.name, static_cast<long long>(a.count));
            return false;
        }
    }
    tvw_tvs_glo &g = w->tvs_glo;
    // The earlier import is dropped only once the scratch arrays exist. Each record is freed
    // before the array holding it, and needs the old nti to be reached.
    if (g.TI)
        for (int32_t icimp = 1; icimp <= g.nti; ++icimp) ti_free(&g.TI[icimp]);
    release(g.TI);
    // Set to 0 before allocating, so that a failure leaves a null TI with a matching count.
    g.nti = 0;
    g.TI = allocate<tsmo_import>(static_cast<size_t>(n) + 1);
    if (!g.TI) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TI", n + 1LL);
        return false;
    }
    g.nti = n;
    return true;
}

// Step 5, a point in space: the nearest support, the descent onto the
// surface, and the nearest boundary curve.
bool place_point(tvw *w, const double P[3], int32_t icimp, int32_t n, int32_t ip, int32_t np, placed *q)
{
    // Found from P itself. The uv found with it is the starting point of the descent below.
    int32_t is = 0;
    double uv[2], d2;
    find_nearest_surface(w, P, &is, uv, &d2);
    if (w->err.status) return false;
    // Distance from the model only produces a warning, and the point is still placed on the
    // nearest patch.
    const double far = w->tvsenv.eps_imports;
    if (d2 > far * far)
        tvw_sendf(w, 0, "warning, imported point ic %d ip %d is far from patch %d (%g >= %g)\n", icimp, ip, is,
                  std::sqrt(d2), far);
    double uv_s[2], xyz_s[3];
    steepest_dsc_surface(w, P, is, uv, uv_s, xyz_s);
    int32_t is_c = 0, ic_c = 0;
    double t_c = 0.0, d2c = 0.0;
    // Searched from the foot on the surface, not from P, so the height of P above the surface does
    // not count against the curve tolerance.
    find_nearest_curve(w, xyz_s, &is_c, &ic_c, &t_c, &d2c);
    if (w->err.status) return false;
    const double near = w->tvsenv.eps_importc;
    // A close curve takes precedence over the patch. With eps_importc 0.1, a squared distance of
    // 0.0064 is 0.08 away and goes on the curve, whose patch is_c can differ from is.
    if (d2c < near * near) {
        if (w->env.verb >= verb_points)
            tvw_sendf(w, 0,
                      "insert_tsmo_curves: curve %d/%d point %d/%d inside a curve of patch %d (d %g <  eps_importc %g)\n",
                      icimp, n, ip, np, is_c, std::sqrt(d2c), near);
        *q = placed{kind_on_curve, is_c, ic_c, 0.0, {0.0, 0.0}, {0.0, 0.0, 0.0}};
        // Continues from t_c and fills in the parameter, uv and xyz that the line above left at
        // zero.
        steepest_dsc_curve(w, xyz_s, is_c, ic_c, t_c, &q->t, q->uv, q->xyz);
        return w->err.status == 0;
    }
    if (w->env.verb >= verb_points)
        tvw_sendf(w, 0,
                  "insert_tsmo_curves: curve %d/%d point %d/%d inside patch %d .......... (d %g >= eps_importc %g)\n",
                  icimp, n, ip, np, is, std::sqrt(d2c), near);
    *q = placed{kind_inside_patch, is, 0, 0.0, {uv_s[0], uv_s[1]}, {xyz_s[0], xyz_s[1], xyz_s[2]}};
    return true;
}

// Step 6: `TI[icimp]` receives copies of the placed points.
bool keep_curve(tvw *w, int32_t icimp, const tsmo_import_work &work, int32_t count)
{
    // Sized to the points actually placed, so the scratch record can be reused for the next curve.
    tsmo_import &ti = w->tvs_glo.TI[icimp];
    const size_t n = static_cast<size_t>(count);
    struct {
        void **slot;
        size_t count, size;
        const char *name;
    } arrays[] = {
        {reinterpret_cast<void **>(&ti.pcs), n + 1, sizeof(int32_t), "TI[icimp].pcs"},
        {reinterpret_cast<void **>(&ti.pcsori), n + 1, sizeof(int32_t), "TI[icimp].pcsori"},
        {reinterpret_cast<void **>(&ti.is), n + 1, sizeof(int32_t), "TI[icimp].is"},
        {reinterpret_cast<void **>(&ti.ic), n + 1, sizeof(int32_t), "TI[icimp].ic"},
        {reinterpret_cast<void **>(&ti.iglopi), n + 1, sizeof(int32_t), "TI[icimp].iglopi"},
        {reinterpret_cast<void **>(&ti.t), n + 1, sizeof(double), "TI[icimp].t"},
        {reinterpret_cast<void **>(&ti.uv), 2 * n + 1, sizeof(double), "TI[icimp].uv"},
        {reinterpret_cast<void **>(&ti.xyz), 3 * n + 1, sizeof(double), "TI[icimp].xyz"},
    };
    // On a failure the arrays already obtained stay attached to the TI record and are not released
    // here.
    for (auto &a : arrays) {
        *a.slot = norvane_calloc(a.count, a.size);
        if (!*a.slot) {
            tvw_set_malloc_error(w, source_file, __LINE__, a.name, static_cast<long long>(a.count));
            return false;
        }
    }
    // Set only when all arrays exist, so a record that failed halfway does not claim points.
    ti.count = count;
    for (int32_t k = 1; k <= count; ++k) {
        // Both kind arrays start out equal; iglopi gets no value here.
        ti.pcs[k] = ti.pcsori[k] = work.pcs[k];
        ti.is[k] = work.is[k];
        ti.ic[k] = work.ic[k];
        ti.t[k] = work.t[k];
    }
    std::memcpy(ti.uv, work.uv, 2 * n * sizeof(double));
    std::memcpy(ti.xyz, work.xyz, 3 * n * sizeof(double));
    return true;
}

// Step 5 for one imported curve.
bool place_curve(tvw *w, const tsmo_import_table *table, int32_t icimp, tsmo_import_work &work, int32_t capacity,
                 int32_t *count)
{
    const tsmo_curve &curve = table->TC[icimp];
    // In the parameter format the patch is the same for the whole curve, so the crossing check
    // below never applies to it.
    const bool by_parameter = is_ic_t_format(w);
    *count = 0;
    for (int32_t ip = 1; ip <= curve.np; ++ip) {
        // In the parameter format this reads the xyz that evaluate_parameter_curves computed, so
        // that step must have run.
        const double *P = curve.xyz + 3 * (ip - 1);
        placed q{};
        if (by_parameter) {
            q = placed{kind_on_curve, table->is[icimp], table->ic[icimp], curve.t[ip],
                       {curve.uv[2 * (ip - 1)], curve.uv[2 * (ip - 1) + 1]}, {P[0], P[1], P[2]}};
        } else if (!place_point(w, P, icimp, table->nc, ip, curve.np, &q)) {
            return false;
        }
        if (!append(w, &work, count, capacity, q)) return false;
        // The last point before the append is the previous imported point, never a crossing,
        // because import_edge_check puts the current point back behind the crossings it adds.
        if (*count >= 2 && work.is[*count] != work.is[*count - 1]) {
            // Passes the imported positions, not the placed ones, so the bisection follows the
            // original straight edge. Two placed points imply ip is at least 2, which keeps ip - 2
            // in range.
            import_edge_check(w, curve.xyz + 3 * (ip - 2), P, &work, count, capacity);
            if (w->err.status) return false;
        }
    }
    return true;
}

bool table_valid(tvw *w, const tsmo_import_table *table)
{
    if (table->nc > 0 && !table->TC) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "insert_tsmo_curves: no imported curve records\n");
        return false;
    }
    for (int32_t icimp = 1; icimp <= table->nc; ++icimp) {
        const tsmo_curve &c = table->TC[icimp];
        // A curve with np 0 is accepted and gives an empty TI record. The parameter format needs
        // no xyz here, as its points are computed later.
        if (c.np < 0 || (c.np > 0 && !c.xyz && !is_ic_t_format(w))) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                          "insert_tsmo_curves: imported curve %d has no points (np %d)\n", icimp, c.np);
            return false;
        }
    }
    return true;
}

}  // namespace

void insert_tsmo_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_import_table *table = g.import_input;
    if (!table) {
        if (w->env.verb >= verb_steps) tvw_send(w, 0, "insert_tsmo_curves: TC = NULL (no action)\n");
        return;
    }
    if (w->env.verb >= verb_steps) tvw_sendf(w, 0, "insert_tsmo_curves: %d imported curves\n", table->nc);
    if (table->nc <= 0 || !table_valid(w, table)) return;
    // The two formats prepare different data, and only one branch runs; either can set the error
    // and end the import.
    if (is_ic_t_format(w) ? !evaluate_parameter_curves(w, table) : !build_search_structures(w)) return;
    // Runs before allocate_records, so a refused edge leaves the previous TI in place.
    if (!check_edges(w, table)) return;
    int32_t longest = 0;
    for (int32_t icimp = 1; icimp <= table->nc; ++icimp)
        if (table->TC[icimp].np > longest) longest = table->TC[icimp].np;
    // A curve of 50 points gives 200 places: 50 points and one crossing for each of 49 edges use
    // 99, and the rest serves edges that cross several patches.
    const int32_t capacity = 2 * longest + capacity_margin;
    tsmo_import_work work{};
    bool ok = allocate_records(w, table->nc, capacity, work);
    // Every curve overwrites the same scratch record from position 1; the first failure ends the
    // loop.
    for (int32_t icimp = 1; ok && icimp <= table->nc; ++icimp) {
        int32_t count = 0;
        ok = place_curve(w, table, icimp, work, capacity, &count) && keep_curve(w, icimp, work, count);
    }
    work_free(work);
    // Splitting waits until all curves are placed, because placement relies on curve indices and
    // parameter ranges that a split changes.
    if (ok) insert_tsmo_points(w, g.TI);
}

void import_edge_check(tvw *w, const double previous[3], const double current[3], tsmo_import_work *work,
                       int32_t *count, int32_t capacity)
{
    if (*count < 2) return;
    const placed p1 = get(work, *count - 1), p2 = get(work, *count);
    // Points with a common patch need nothing between them, and the record stays as it is.
    if (share_patch(w, p1, p2)) return;
    // Takes the current point off so that crossings land before it. With 4 points and one
    // crossing, the count goes 3, 4 and back up to 5 when p2 returns.
    --*count;
    import_edge_crossing(w, previous, p1.is, current, p2.is, work, count, capacity);
    if (w->err.status) return;
    // The result can be ignored because an overflow also sets the status, which place_curve checks
    // after the call.
    append(w, work, count, capacity, p2);
}

// Bisects the straight edge, keeping a on the side of isA and b on the side of isB, until the
// interval is short enough to look for the shared boundary near its middle.
void import_edge_crossing(tvw *w, const double A[3], int32_t isA, const double B[3], int32_t isB,
                          tsmo_import_work *work, int32_t *count, int32_t capacity)
{
    const double eps = w->tvs_glo.diagonal * crossing_fraction;
    const double eps2 = eps * eps;
    double a[3] = {A[0], A[1], A[2]}, b[3] = {B[0], B[1], B[2]};
    double M[3];
    for (int d = 0; d < 3; ++d) M[d] = 0.5 * (a[d] + b[d]);
    // An edge of length 1.5 with a tolerance of 0.1 takes four halvings, down to 0.09375. One
    // already within the tolerance goes straight to its midpoint.
    while (distance2(a, b) > eps2) {
        int32_t is_m = 0;
        double uv[2], d2, uv_s[2], xyz_s[3];
        find_nearest_surface(w, M, &is_m, uv, &d2);
        if (w->err.status) return;
        steepest_dsc_surface(w, M, is_m, uv, uv_s, xyz_s);
        // The patch nearest to M decides which end moves, so the interval halves and still runs
        // from isA to isB.
        if (is_m == isA) {
            for (int d = 0; d < 3; ++d) a[d] = M[d];
        } else if (is_m == isB) {
            for (int d = 0; d < 3; ++d) b[d] = M[d];
        } else {
            // M lies on a third patch, so the edge has a crossing on each side of it. The part
            // from a is handled first, which keeps the appended points in order along the edge.
            import_edge_crossing(w, a, isA, M, is_m, work, count, capacity);
            if (w->err.status) return;
            import_edge_crossing(w, M, is_m, b, isB, work, count, capacity);
            return;
        }
        for (int d = 0; d < 3; ++d) M[d] = 0.5 * (a[d] + b[d]);
    }
    // Reached only when the interval has narrowed between two patches; a split at a third patch
    // returns above and leaves the appending to the two inner calls.
    add_crossing_point(w, M, isA, isB, work, count, capacity);
}
