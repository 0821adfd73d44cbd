// The 3D discretization of the global curves (C3D).
#include "classic/mesh/curve_discretization.h"

#include <cmath>
#include <cstring>

#include "classic/checks/periodic_curves.h"
#include "classic/mesh/mesh_common.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

// Turns the global curves into shared 1D point lists in `C3D`: arc lengths, sizes, coordinates and
// point numbers. create_mc3d drives it, curve by curve; an ordinary curve goes through
// discretize1, set_carte_c3d and refine_c3d_edges, while given curves and copies of a periodic
// master skip the first and last. discretize1 walks the curve, stacks pairs (arc length, length in
// size units) and inverts that table to place vertices evenly. The stack in `tvs_glo` is shared
// state: with a background, set_carte_c3d reads it again after the walk. Failures travel through
// `w->err.status`, tested after the calls that can set it. Arrays count from 1, except the packed
// `xyz` triples and `PilAretes`.
const char *const source_file = "tavor_m";
constexpr int32_t verb_steps = 10;
constexpr int32_t verb_curves = 70;
constexpr int32_t aniso_flag_base = 10;     // hgeo_flag from which the background sizes are anisotropic
constexpr double hgeomin_fallback = 1e-6;   // fraction of the diagonal when hgeomin is not positive
constexpr int32_t min_closed_edges = 3;     // edges of a closed curve that is not degenerate
constexpr int32_t min_cycle_edges = 2;      // edges of a curve that closes a cycle with another
constexpr int32_t refine_rounds_max = 64;   // rounds of edge refinement of one curve

}  // namespace

// `curv_head` gives the 1-based number k of a triple in `curv_list`, whose second and third
// entries are the patch and the curve: k = 2 reads entries 4 and 5. The outputs are written before
// their range test, so after false they may be out of range and must not be used as indices.
bool representative(const tvw *w, int32_t igloc, int32_t *is, int32_t *ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || igloc < 1 || igloc > g.ncglo) return false;
    const int32_t k = g.curv_head[igloc];
    if (k < 1) return false;
    *is = g.curv_list[3 * (k - 1) + 1];
    *ic = g.curv_list[3 * (k - 1) + 2];
    return *is >= 1 && *is <= g.ns && *ic >= 1 && *ic <= g.TSMO[*is].nc;
}

namespace {

// Edges per element edge for the spacing (1 linear, 2 quadratic), doubled for
// the full quadrangle elements.
int32_t edge_subdivisions(tvw *w)
{
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, w->tvsenv.element, numbers);
    if (w->err.status) return 0;
    // One less than the first element number. This k is also the number of points refine_c3d_edges
    // adds to an edge it splits, so `np - 1` stays a multiple of k there.
    int32_t k = numbers[0] - 1;
    if (tvs_full_quadrangles(w->tvsenv.element)) k *= 2;
    return k;
}

// The size of the first (end 0) or last (end 1) extremity of global curve c.
double end_size(tvw *w, const tsmo_curve &c, int32_t igloc, int end)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    double h = 0.0;
    if (w->tvsenv.hgeo_flag < aniso_flag_base) {
        if (g.carte_extrem) h = g.carte_extrem[end == 0 ? c.refp1 : c.refp2];
    } else if (igloc <= g.BACKC3D.nc && g.BACKC3D.TC[igloc].carte) {
        h = g.BACKC3D.TC[igloc].carte[end == 0 ? 1 : 2];
    }
    // A missing table leaves h at 0, which tvs_valid_size replaces by a positive fallback; a
    // missing size is thus not an error here.
    return tvs_valid_size(w, h);
}

// The size at background point k of global curve igloc.
double background_size(tvw *w, const tsmo_curve &b, int32_t k)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    double h = 0.0;
    // Isotropic sizes are stored per point and reached through the point number in `iglopc`;
    // anisotropic ones are stored per curve and indexed by k directly.
    if (w->tvsenv.hgeo_flag < aniso_flag_base) {
        if (g.backmap && b.iglopc) h = g.backmap[b.iglopc[k]];
    } else if (b.carte) {
        h = b.carte[k];
    }
    return tvs_valid_size(w, h);
}

// False makes sample_curve_length fail, whereas set_carte_c3d then takes its sizes as if there
// were no background. Two points are the minimum because the walk and the interpolation both need
// an interval.
bool background_curve_usable(const tvw *w, int32_t igloc)
{
    const tsmo_patch &B = w->tvs_glo.BACKC3D;
    if (igloc > B.nc || !B.TC) return false;
    const tsmo_curve &b = B.TC[igloc];
    if (b.np < 2 || !b.s3d) return false;
    return w->tvsenv.hgeo_flag < aniso_flag_base ? (b.iglopc && w->tvs_glo.backmap) : b.carte != nullptr;
}

// Walk of step 3: the fine sampling of the representative with the sizes of
// the curve points.
void walk_fine_sampling(tvw *w, int32_t is, const tsmo_curve &c, int32_t igloc)
{
    double t_prev = c.t[1], s_prev = 0.0, L = 0.0;
    double h_prev = end_size(w, c, igloc, 0);
    for (int32_t j = 1; j <= c.np - 1 && !w->err.status; ++j) {
        // The left sample goes on the stack before its interval is integrated, since
        // integrate_size_interval pushes only interior midpoints. This order keeps the stacked arc
        // lengths ascending, which the later searches rely on.
        point_stack_push(w, s_prev, L);
        if (w->err.status) return;
        const double t_next = c.t[j + 1], s_next = c.s3d[j + 1];
        // The last sample takes the size of the extremity instead of a size evaluated on the
        // curve, matching the first sample and the end values set_carte_c3d stores without a
        // background.
        const double h_next = j + 1 == c.np ? end_size(w, c, igloc, 1) : tvs_curve_point_size(w, is, igloc, t_next);
        if (w->err.status) return;
        double L_next = L;
        integrate_size_interval(w, igloc, t_prev, h_prev, s_prev, L, t_next, h_next, s_next, &L_next, 0);
        t_prev = t_next, h_prev = h_next, s_prev = s_next, L = L_next;
    }
    if (!w->err.status) point_stack_push(w, c.s3d[c.np], L);
}

// Walk of step 4: the points of the previous pass's curve with its sizes.
void walk_background(tvw *w, int32_t igloc)
{
    const tsmo_curve &b = w->tvs_glo.BACKC3D.TC[igloc];
    double L = 0.0;
    for (int32_t k = 1; k <= b.np - 1 && !w->err.status; ++k) {
        // One entry per background point and no subdivision: stack index k is therefore also
        // background point k, a correspondence set_carte_c3d uses to find the sizes around a
        // position.
        point_stack_push(w, b.s3d[k], L);
        if (w->err.status) return;
        const double h1 = background_size(w, b, k), h2 = background_size(w, b, k + 1);
        L += (b.s3d[k + 1] - b.s3d[k]) * inverse_size_integral(w, h1, h2);
    }
    if (!w->err.status) point_stack_push(w, b.s3d[b.np], L);
}

// Edge count of step 5-6.
int32_t edge_count(tvw *w, const tsmo_curve &C, double S)
{
    int32_t n = 0;
    // Without a maximum edge size the count comes from EntierProche. With one, it is the integer
    // part plus one, so that an edge stays below one size unit: S = 4.3 and S = 4.0 both give 5
    // edges, of 0.86 and 0.8.
    if (w->tvsenv.edgesizemax == tvs_no_size) {
        n = EntierProche(w, S);
        if (w->err.status) return 0;
    } else {
        n = static_cast<int32_t>(S) + 1;
    }
    const bool degenerate = C.sens == 0;
    // Equal end points mean a closed or a degenerate curve. A closed one with n = 2 is raised to
    // 3, as two edges would fold onto each other; a degenerate one gets a single edge whatever S
    // is.
    if (C.refp1 == C.refp2) {
        n = degenerate ? 1 : (n < min_closed_edges ? min_closed_edges : n);
    } else if (C.cycle == 1 && !degenerate && n < min_cycle_edges) {
        n = min_cycle_edges;
    }
    return n;
}

// Edges m and points N of n curve edges for the element name; false (code 4)
// for an unknown name.
bool element_counts(tvw *w, int32_t n, int32_t *m, int32_t *N)
{
    const char *e = w->tvsenv.element;
    // m counts the intervals spaced by size and N the final points. For n = 5: p1 and q1.0 give 5
    // and 6, p2 and q2.0 give 5 and 11, q1.1 gives 10 and 11, q2.1 gives 10 and 21. discretize1
    // recognizes the quadratic names by N = 2m + 1.
    if (!std::strcmp(e, "p1") || !std::strcmp(e, "q1.0")) {
        *m = n, *N = n + 1;
    } else if (!std::strcmp(e, "p2") || !std::strcmp(e, "q2.0")) {
        *m = n, *N = 2 * n + 1;
    } else if (!std::strcmp(e, "q1.1")) {
        *m = 2 * n, *N = 2 * n + 1;
    } else if (!std::strcmp(e, "q2.1")) {
        *m = 2 * n, *N = 4 * n + 1;
    } else {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "discretize1: element %s\n", e);
        return false;
    }
    return true;
}

// Places the m + 1 vertices evenly in size units along the stacked walk.
void place_vertices(tvw *w, tsmo_curve &C, int32_t m, double S)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t n = g.stack_n;
    C.s3d[1] = 0.0;
    if (n < 2) return;  // a degenerate curve: every point at 0
    // Targets grow with k, so j only moves forward and one pass over the stack is enough; the
    // bound n - 1 keeps j + 1 on the stack. With lengths 0, 2, 6 at arc lengths 0, 1, 2 and m = 3,
    // the targets 2 and 4 give the points 1 and 1.5.
    int32_t j = 1;
    for (int32_t k = 1; k <= m - 1; ++k) {
        const double target = k * S / m;
        while (j < n - 1 && g.stack_b[j + 1] < target) ++j;
        const double d = g.stack_b[j + 1] - g.stack_b[j];
        const double r = d != 0.0 ? (target - g.stack_b[j]) / d : 0.0;
        C.s3d[k + 1] = g.stack_a[j] + r * (g.stack_a[j + 1] - g.stack_a[j]);
    }
    // Copied from the stack, not interpolated, so the last vertex falls exactly on the end of the
    // curve.
    C.s3d[m + 1] = g.stack_a[n];
}

// The quadratic points: vertices to the odd positions, midpoints between.
void spread_midpoints(tsmo_curve &C, int32_t m)
{
    // Runs downwards because source and target share the array: for m = 2, entry 3 goes to 5
    // before entry 2 goes to 3. Upwards, the old entry 3 would be lost.
    for (int32_t i = m; i >= 0; --i) C.s3d[2 * i + 1] = C.s3d[i + 1];
    for (int32_t i = 1; i <= m; ++i) C.s3d[2 * i] = 0.5 * (C.s3d[2 * i - 1] + C.s3d[2 * i + 1]);
}

// The representative's parameter at arc length s (linear between samples).
double parameter_at(const tsmo_curve &c, double s)
{
    const int32_t j = tvs_locate(c.s3d, c.np, s);
    const double d = c.s3d[j + 1] - c.s3d[j];
    // An interval of zero length gives ratio 0, hence the left sample's parameter, instead of a
    // division by zero.
    const double r = d > 0.0 ? (s - c.s3d[j]) / d : 0.0;
    return c.t[j] + r * (c.t[j + 1] - c.t[j]);
}

// One global curve of create_mc3d: its copied fields, then its points.
// A curve of a periodic class whose class has a discretized master copies
// it: true then (done or failed); false otherwise, the curve recorded as its
// class's master when it is in a class.
bool copy_periodic_master(tvw *w, tvs_periodic_curves *per, int32_t igloc, int32_t is, int32_t ic)
{
    if (!per) return false;
    // Master 0 means that the class has no discretized curve yet, or that the curve is in no
    // class. The curve is then offered as master and the caller discretizes it itself.
    const int32_t master = tvs_periodic_master_of(w, per, igloc);
    if (master == 0) {
        tvs_periodic_record_master(w, per, igloc, is, ic);
        return false;
    }
    // True is returned even when the orientation lookup or the copy fails, so the caller must test
    // the error status before it treats the curve as done.
    const int32_t o = tvs_periodic_orientation(w, per, igloc, master);
    if (!w->err.status) discretize_periodic_curve(w, is, ic, master, o);
    return true;
}

void discretize_global_curve(tvw *w, int32_t igloc, tvs_periodic_curves *per)
{
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t is = 0, ic = 0;
    if (!representative(w, igloc, &is, &ic)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "create_mc3d: no representative for curve %d\n", igloc);
        return;
    }
    const tsmo_curve &r = g.TSMO[is].TC[ic];
    tsmo_curve &C = g.C3D.TC[igloc];
    // These fields must be set before the points: sample_curve_length and edge_count read `sens`,
    // `refp1`, `refp2` and `cycle` from the global curve, not from the representative.
    C.refc = igloc;
    C.typc = r.typc, C.refp1 = r.refp1, C.refp2 = r.refp2, C.cycle = r.cycle, C.igloccad = r.igloccad;
    C.tmin = r.tmin, C.tmax = r.tmax, C.sens = r.sens;
    // The representative must refer back to the same global curve. The later steps find their
    // target through its `refc`, so a mismatch would make them write into another curve.
    if (r.refc != igloc) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "create_mc3d: bad call to discretize1 and setcurvemap (igloc %d != %d/%d)\n", r.refc, igloc,
                      g.ncglo);
        return;
    }
    // After set_s3d_two_points the curve has its `s3d`, so the next test takes it as given: the
    // import callback is not called and neither spacing nor refinement applies.
    if (r.iccad == 0 && !copy_periodic_master(w, per, igloc, is, ic)) set_s3d_two_points(w, is, ic);
    if (w->err.status) return;
    const tvs_services *s = w->services;
    if (C.s3d || (s && s->import_edge_discretization && s->import_edge_discretization(s->line_user, w, is, ic) == 1)) {
        C.given = 1;
        // A given curve becomes a candidate master too, so that later curves of its class can copy
        // its points instead of computing their own.
        if (per) tvs_periodic_record_master(w, per, igloc, is, ic);
        return;
    }
    // An import callback may have recorded an error without returning 1; this stops before its
    // curve is discretized normally.
    if (w->err.status) return;
    C.given = 0;
    // A copy gets sizes but no refinement: splitting its edges alone could leave it with other
    // points than its master.
    if (copy_periodic_master(w, per, igloc, is, ic)) {
        if (!w->err.status) set_carte_c3d(w, is, ic);
        return;
    }
    discretize1(w, is, ic);
    if (!w->err.status) set_carte_c3d(w, is, ic);
    // Needs the sizes just stored, because its length test reads `carte` at both ends of an edge.
    if (!w->err.status) refine_c3d_edges(w, is, ic);
}

}  // namespace

// Tries h, then `hgeomin`, then 1e-6 of the diagonal, then 1e-6 itself. With h and `hgeomin` at 0
// and a diagonal of 200 the result is 2e-4. The result is strictly positive, which the divisions
// by sizes in integrate_size_interval depend on.
double tvs_valid_size(tvw *w, double h)
{
    if (h > 0.0 && std::isfinite(h)) return h;
    const double hmin = w->tvsenv.hgeomin;
    if (hmin > 0.0 && std::isfinite(hmin)) return hmin;
    const double fallback = hgeomin_fallback * w->tvs_glo.diagonal;
    return fallback > 0.0 ? fallback : hgeomin_fallback;
}

// Bisection for the interval that holds s; a[1] and a[n] are not compared, so values outside the
// range get the first or last interval. Among equal entries the last is chosen: in 0, 1, 1, 3 the
// value 1 gives 3. From n = 2 on, result + 1 is a valid index; for smaller n the result is 1 and
// the caller must guard it.
int32_t tvs_locate(const double *a, int32_t n, double s)
{
    if (n < 2) return 1;
    int32_t low = 1, high = n;
    while (high != low + 1) {
        const int32_t mid = (low + high) / 2;
        if (a[mid] > s)
            high = mid;
        else
            low = mid;
    }
    return low;
}

bool tvs_full_quadrangles(const char *element)
{
    return !std::strcmp(element, "q1.1") || !std::strcmp(element, "q2.1");
}

double tvs_curve_point_size(tvw *w, int32_t is, int32_t igloc, double t)
{
    double h = 0.0;
    set_hc_min(w, igloc, t, &h, w->tvs_glo.TSMO[is].nref2d + 1);
    return tvs_valid_size(w, h);
}

void point_stack_push(tvw *w, double s, double L)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The test comes before the increment, so the highest index written is `jmax_stack`; as index
    // 0 is not used, the two arrays need `jmax_stack` + 1 slots.
    if (g.stack_n >= g.jmax_stack || !g.stack_a || !g.stack_b) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many points) %d\n", g.jmax_stack);
        return;
    }
    ++g.stack_n;
    g.stack_a[g.stack_n] = s;
    g.stack_b[g.stack_n] = L;
}

void edge_stack_push(tvw *w, int32_t igloc, int32_t p1, int32_t p2)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The ends are stored in ascending order, so (7, 3) and (3, 7) on one curve are the same
    // entry. The search precedes the capacity test, hence a repeated edge is accepted even when
    // the stack is full.
    const int32_t a = p1 < p2 ? p1 : p2, b = p1 < p2 ? p2 : p1;
    for (int32_t e = 0; e < g.npil; ++e) {
        const int32_t *x = g.PilAretes + 3 * e;
        if (x[0] == igloc && x[1] == a && x[2] == b) return;
    }
    if (g.npil >= g.jmax_stack || !g.PilAretes) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow (too many edges) %d\n", g.jmax_stack);
        return;
    }
    int32_t *x = g.PilAretes + 3 * g.npil;
    x[0] = igloc, x[1] = a, x[2] = b;
    ++g.npil;
}

int segment_crosses_strip(const double A[2], const double B[2], const double P[2], const double Q[2], double wf)
{
    // The strip is a rectangle along AB that reaches wf times its length to either side. For A =
    // (0, 0), B = (2, 0) and wf = 0.25 the corners are (0, -0.5), (2, -0.5), (2, 0.5) and (0,
    // 0.5). PQ is tested against the four sides, so a segment strictly inside gives 0.
    const double d[2] = {wf * (B[0] - A[0]), wf * (B[1] - A[1])};
    const double n[2] = {-d[1], d[0]};
    const double corners[4][2] = {
        {A[0] - n[0], A[1] - n[1]}, {B[0] - n[0], B[1] - n[1]}, {B[0] + n[0], B[1] + n[1]}, {A[0] + n[0], A[1] + n[1]}};
    // side of point X of the line through U, V: sign of the cross product
    auto side = [](const double U[2], const double V[2], const double X[2]) {
        const double c = (V[0] - U[0]) * (X[1] - U[1]) - (V[1] - U[1]) * (X[0] - U[0]);
        return c > 0.0 ? 1 : (c < 0.0 ? -1 : 0);
    };
    for (int k = 0; k < 4; ++k) {
        const double *U = corners[k], *V = corners[(k + 1) % 4];
        const int su = side(P, Q, U), sv = side(P, Q, V);
        const int sp = side(U, V, P), sq = side(U, V, Q);
        if (su == 0 && sv == 0) {
            // on one line: they meet when their extents along it overlap
            const int axis = std::fabs(V[0] - U[0]) >= std::fabs(V[1] - U[1]) ? 0 : 1;
            const double lo = std::fmin(U[axis], V[axis]), hi = std::fmax(U[axis], V[axis]);
            if (std::fmax(P[axis], Q[axis]) >= lo && std::fmin(P[axis], Q[axis]) <= hi) return 1;
            continue;
        }
        // A zero side value counts as apart, so a segment that merely touches a side or a corner
        // is reported as crossing.
        const bool corners_apart = !(su != 0 && su == sv);
        const bool ends_apart = !(sp != 0 && sp == sq);
        if (corners_apart && ends_apart) return 1;
    }
    return 0;
}

void integrate_size_interval(tvw *w, int32_t igloc, double t1, double h1, double s1, double L1, double t2, double h2,
                             double s2, double *L2, int32_t depth)
{
    // Trapezoidal rule for the integral of 1/h over arc length. From s = 0 to 2 with sizes 1 and
    // 0.5 it gives 2 x 1.5 / (2 x 0.5) = 3 size units.
    const double dL = (s2 - s1) * (h1 + h2) / (2.0 * h1 * h2);
    // The interval is halved until it is at most `LSS` size units long; the depth limit bounds the
    // recursion and the number of points stacked when sizes stay tiny.
    if (dL <= w->tvsenv.LSS || depth >= tvs_size_integration_depth_max) {
        *L2 = L1 + dL;
        return;
    }
    int32_t is = 0, ic = 0;
    if (!representative(w, igloc, &is, &ic)) {
        *L2 = L1 + dL;
        return;
    }
    // The same midpoint is taken in parameter and in arc length, so arc length is treated as
    // linear in the parameter between two samples, as in parameter_at.
    const double tm = 0.5 * (t1 + t2), sm = 0.5 * (s1 + s2);
    const double hm = tvs_curve_point_size(w, is, igloc, tm);
    if (w->err.status) return;
    double Lm = L1;
    integrate_size_interval(w, igloc, t1, h1, s1, L1, tm, hm, sm, &Lm, depth + 1);
    if (w->err.status) return;
    // Pushed between the two halves to keep the stack ascending. The ends of the interval belong
    // to the caller, which would otherwise stack them twice.
    point_stack_push(w, sm, Lm);
    if (w->err.status) return;
    integrate_size_interval(w, igloc, tm, hm, sm, Lm, t2, h2, s2, L2, depth + 1);
}

void sample_curve_length(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    const int32_t igloc = c.refc;
    const tsmo_curve &C = g.C3D.TC[igloc];
    // Each curve starts from an empty stack, so the entries of the previous curve are gone from
    // here on.
    g.stack_n = 0;
    if (C.sens == 0) {
        // A single entry makes the total length 0, and place_vertices then leaves the points at 0.
        point_stack_push(w, 0.0, 0.0);
    } else if (w->tvsenv.background == 0) {
        if (c.np < 2 || !c.t || !c.s3d) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "discretize1: curve %d has no sampling\n", igloc);
            return;
        }
        walk_fine_sampling(w, is, c, igloc);
    } else {
        if (!background_curve_usable(w, igloc)) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "discretize1: no background for curve %d\n", igloc);
            return;
        }
        walk_background(w, igloc);
    }
}

void discretize1(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t igloc = g.TSMO[is].TC[ic].refc;
    tsmo_curve &C = g.C3D.TC[igloc];
    sample_curve_length(w, is, ic);
    if (w->err.status) return;
    // The last entry holds the length of the whole curve in size units; a successful walk leaves
    // at least one entry.
    const double S = g.stack_b[g.stack_n];
    const int32_t n = edge_count(w, C, S);
    if (w->err.status) return;
    int32_t m = 0, N = 0;
    if (!element_counts(w, n, &m, &N)) return;
    if (w->tvsenv.verb >= verb_curves) tvw_sendf(w, 0, "Curve %d --> %d edges.\n", igloc, m);
    tsmo_curve_free(&C);
    C.s3d = static_cast<double *>(norvane_calloc(static_cast<size_t>(N) + 1, sizeof(double)));
    if (!C.s3d) {
        tvw_set_malloc_error(w, source_file, __LINE__, "curve->s3d", static_cast<long long>(N) + 1);
        return;
    }
    C.np = N;
    place_vertices(w, C, m, S);
    if (N == 2 * m + 1) spread_midpoints(C, m);
}

void set_carte_c3d(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &r = g.TSMO[is].TC[ic];
    const int32_t igloc = r.refc;
    tsmo_curve &C = g.C3D.TC[igloc];
    norvane_free(C.carte);
    C.carte = static_cast<double *>(norvane_calloc(static_cast<size_t>(C.np) + 1, sizeof(double)));
    if (!C.carte) {
        tvw_set_malloc_error(w, source_file, __LINE__, "curve->carte", static_cast<long long>(C.np) + 1);
        return;
    }
    // The stack must still hold the walk of this curve. Refinement may call this again without a
    // new walk, as it changes the points but not the stack.
    if (w->tvsenv.background != 0 && background_curve_usable(w, igloc)) {
        const tsmo_curve &b = g.BACKC3D.TC[igloc];
        C.carte[1] = background_size(w, b, 1);
        C.carte[C.np] = background_size(w, b, b.np);
        for (int32_t j = 2; j <= C.np - 1; ++j) {
            const int32_t k = tvs_locate(g.stack_a, g.stack_n, C.s3d[j]);
            const double d = g.stack_a[k + 1] - g.stack_a[k];
            const double ratio = d > 0.0 ? (C.s3d[j] - g.stack_a[k]) / d : 0.0;
            // Keeps kb + 1 within the background curve.
            const int32_t kb = k < b.np ? k : b.np - 1;
            C.carte[j] = interpolate_size(w, background_size(w, b, kb), background_size(w, b, kb + 1), ratio);
        }
        return;
    }
    C.carte[1] = end_size(w, C, igloc, 0);
    C.carte[C.np] = end_size(w, C, igloc, 1);
    // Only interior points are interpolated in the sampling, so a curve with just its two ends
    // passes without one.
    if (C.np > 2 && (!r.t || !r.s3d || r.np < 1)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_carte_c3d: curve %d has no sampling\n", igloc);
        return;
    }
    for (int32_t j = 2; j <= C.np - 1 && !w->err.status; ++j)
        C.carte[j] = tvs_curve_point_size(w, is, igloc, parameter_at(r, C.s3d[j]));
}

void refine_c3d_edges(tvw *w, int32_t is, int32_t ic)
{
    const tvs_env &e = w->tvsenv;
    if (e.hphy_flag == 1 && e.hgeo_flag == 0) return;
    const int32_t k = edge_subdivisions(w);
    if (w->err.status || k < 1) return;
    tsmo_curve &C = w->tvs_glo.C3D.TC[w->tvs_glo.TSMO[is].TC[ic].refc];
    // New points get new sizes, which can make an edge too long again, so the test is repeated.
    // After the last round the curve is kept as it is, even if long edges remain.
    for (int32_t round = 0; round < refine_rounds_max; ++round) {
        int32_t marked = 0;
        auto too_long = [&](int32_t j) {
            const double ds = C.s3d[j + 1] - C.s3d[j];
            // Two separate limits: the plain 3D length, and the length in size units computed from
            // the sizes at both ends.
            return ds > e.edgesizemax || ds * inverse_size_integral(w, C.carte[j], C.carte[j + 1]) > e.edgelengthmax;
        };
        for (int32_t j = 1; j < C.np; ++j) marked += too_long(j) ? 1 : 0;
        if (marked == 0) return;
        // Each marked edge gains k points: 5 points, k = 1 and 2 marked edges give 7. The sum is
        // formed in 64 bits and bounded before it is narrowed into `np`.
        const long long count = static_cast<long long>(C.np) + static_cast<long long>(k) * marked;
        if (count > INT32_MAX - 1) {
            tvw_set_malloc_error(w, source_file, __LINE__, "s3dnew", count + 1);
            return;
        }
        double *s = static_cast<double *>(norvane_calloc(static_cast<size_t>(count) + 1, sizeof(double)));
        if (!s) {
            tvw_set_malloc_error(w, source_file, __LINE__, "s3dnew", count + 1);
            return;
        }
        int32_t p = 1;
        s[p] = C.s3d[1];
        for (int32_t j = 1; j < C.np; ++j) {
            // The old points and sizes are still in place, so this marks the same edges as the
            // counting loop, and p ends exactly at `count`. Replacing `s3d` earlier would break
            // that match and could overrun the new array.
            if (too_long(j)) {
                // k inserted points make k + 1 equal pieces: an edge from 0 to 3 with k = 2
                // becomes 0, 1, 2, 3.
                const double ds = (C.s3d[j + 1] - C.s3d[j]) / (k + 1);
                for (int32_t q = 1; q <= k; ++q) s[++p] = C.s3d[j] + q * ds;
            }
            s[++p] = C.s3d[j + 1];
        }
        norvane_free(C.s3d);
        C.s3d = s;
        C.np = static_cast<int32_t>(count);
        // `carte` still has the old length; it must be rebuilt before the next round reads it up
        // to the new `np`.
        set_carte_c3d(w, is, ic);
        if (w->err.status) return;
    }
}

void set_s3d_two_points(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &r = g.TSMO[is].TC[ic];
    tsmo_curve &C = g.C3D.TC[r.refc];
    norvane_free(C.s3d);
    C.s3d = static_cast<double *>(norvane_calloc(3, sizeof(double)));
    if (!C.s3d) {
        tvw_set_malloc_error(w, source_file, __LINE__, "curve->s3d", 3);
        return;
    }
    C.np = 2;
    C.s3d[1] = 0.0;
    // The end lies at the full sampled length of the representative, or at 0 when it has no
    // sampling.
    C.s3d[2] = r.s3d && r.np >= 1 ? r.s3d[r.np] : 0.0;
}

void set_xyz_c3d(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        int32_t is = 0, ic = 0;
        if (!representative(w, igloc, &is, &ic)) continue;
        const tsmo_curve &r = g.TSMO[is].TC[ic];
        tsmo_curve &C = g.C3D.TC[igloc];
        if (C.np < 1) continue;
        if (!r.xyz || !r.s3d || r.np < 1) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_xyz_c3d: curve %d has no 3D points\n", igloc);
            return;
        }
        norvane_free(C.xyz);
        C.xyz = static_cast<double *>(norvane_calloc(3 * static_cast<size_t>(C.np), sizeof(double)));
        if (!C.xyz) {
            tvw_set_malloc_error(w, source_file, __LINE__, "C3D.TC[igloc].xyz", 3LL * C.np);
            return;
        }
        // Both ends are copied from the representative's first and last samples, so rounding in
        // the arc lengths cannot move them.
        for (int k = 0; k < 3; ++k) {
            C.xyz[k] = r.xyz[k];
            C.xyz[3 * (C.np - 1) + k] = r.xyz[3 * (r.np - 1) + k];
        }
        for (int32_t j = 2; j <= C.np - 1; ++j) {
            const int32_t i = tvs_locate(r.s3d, r.np, C.s3d[j]);
            // With a single sample there is no next one: i2 = i makes the length 0 and the ratio
            // 0, and the point takes that sample's coordinates. Otherwise interior points lie on
            // the chord between two samples.
            const int32_t i2 = i < r.np ? i + 1 : i;
            const double d = r.s3d[i2] - r.s3d[i];
            const double ratio = d > 0.0 ? (C.s3d[j] - r.s3d[i]) / d : 0.0;
            for (int k = 0; k < 3; ++k)
                C.xyz[3 * (j - 1) + k] =
                    r.xyz[3 * (i - 1) + k] + ratio * (r.xyz[3 * (i2 - 1) + k] - r.xyz[3 * (i - 1) + k]);
        }
    }
}

void set_iglopc_c3d(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Interior points are numbered on from the last global point. With `npglo` = 10 and two curves
    // of 4 and 3 points, the first gets 11 and 12, the second 13, and `iglopmax` becomes 13.
    int32_t counter = g.npglo;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        tsmo_curve &C = g.C3D.TC[igloc];
        norvane_free(C.iglopc);
        C.iglopc = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(C.np) + 1, sizeof(int32_t)));
        if (!C.iglopc) {
            tvw_set_malloc_error(w, source_file, __LINE__, "C3D.TC[ic].iglopc", static_cast<long long>(C.np) + 1);
            return;
        }
        if (C.np < 1) continue;
        C.iglopc[1] = C.refp1;
        C.iglopc[C.np] = C.refp2;
        // The interior points of a degenerate curve share the number of its end point and use up
        // no new ones.
        for (int32_t j = 2; j <= C.np - 1; ++j) C.iglopc[j] = C.sens != 0 ? ++counter : C.refp1;
    }
    g.C3D.iglopmax = counter;
}

void create_mc3d(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->tvsenv.verb >= verb_steps) tvw_send(w, 0, "Discretize 3D curves\n");
    tsmo_patch_free(w, &g.C3D);
    tsmo_patch_init(w, &g.C3D, g.ncglo);
    if (w->err.status) return;
    g.C3D.side = 0;
    g.C3D.surforient = 0;
    // Zeroed at declaration because tvs_periodic_curves_free is called on it below even when the
    // model has no periodicity and nothing was built.
    tvs_periodic_curves periodic{};
    tvs_periodic_curves *per = nullptr;
    if (w->services && w->services->has_periodicity) {
        if (tvs_periodic_curves_build(w, &periodic) != 0) return;
        per = &periodic;
        // Done before the loop, since the loop keeps points that are already present and takes
        // masters from the same record.
        if (import_periodic_curves(w, per) != 0) return tvs_periodic_curves_free(per);
    }
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        if (w->tvsenv.verb >= verb_curves) tvw_sendf(w, 0, "curve %d/%d\n", igloc, g.ncglo);
        discretize_global_curve(w, igloc, per);
        if (w->err.status) return tvs_periodic_curves_free(&periodic);
    }
    tvs_periodic_curves_free(&periodic);
    // These steps wait for the loop because refinement still changes `np` and `s3d`: coordinates
    // are interpolated at the final arc lengths, and the point numbers run consecutively over the
    // final counts.
    set_carte_imported_curves(w);
    if (!w->err.status) set_xyz_c3d(w);
    if (!w->err.status) set_iglopc_c3d(w);
}
