/*
 * Samples one patch boundary curve into (t, uv, xyz) points on the workspace's point stack, adding
 * points where the curve leaves its chords. tvs_smo2d_fine drives the work: start_points puts down
 * the ends, run_phase moves the stack aside and refills it with extra points between neighbours,
 * by uv deviation, by deviation in space and at midpoints, and refine_end may add a point next to
 * each end. Positions come from curv0, then from the patch's face. The stack and the error status
 * are shared through the workspace, so a step must see a zero status before it uses the previous
 * step's results.
 */
#include "classic/model/fine_sampling.h"

#include <cmath>

#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "norvane/cad.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "sharesmo";

// Compared with squared distances, so two points count as one below 1e-6 in scaled uv.
constexpr double min_separation2 = 1e-12;    // squared scaled uv distance of points taken as one
// The plain ratio is about 4.36e-4. Over a chord of length 10, a midpoint 0.004 off gives 1.6e-7
// and passes as straight, while one 0.005 off gives 2.5e-7 and does not.
constexpr double straight_ratio = 1.90386e-07;  // squared chord distance over squared length of a straight interval
// Five halvings leave 1/32 of the parameter interval. The uv loop and the 3D loop of
// refine_extremity count separately, so together they can reach 1/1024.
constexpr int32_t max_halvings = 5;          // replacements of an end's neighbour per loop
constexpr double xyz_phase_off = 1e38;       // `eps_subdi_xyz` that switches the 3D phase off
constexpr int32_t verb_close_ends = 50;      // the lines of a curve closed in the domain
constexpr int32_t verb_phases = 100;         // the point count after each phase

// One point of a sampling.
struct sample {
    // Parameter as curv0 takes it; on a composite curve 1.5 is halfway through the second piece.
    double t;
    double uv[2];
    double xyz[3];
};

// Picks the one output requested from the edge evaluator, and the chain-rule factor for composite
// curves.
enum curve_output { curve_point, curve_first, curve_second };
enum deviation_kind { deviation_uv, deviation_xyz };

// Patches and curves are numbered from 1, with ns and nc included. A bad number gives null without
// an error, so the caller reports it under its own name.
const tsmo_curve *curve_of(tvw *w, int32_t is, int32_t ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    if (!g.TSMO || is < 1 || is > g.ns) return nullptr;
    const tsmo_patch &S = g.TSMO[is];
    if (!S.TC || ic < 1 || ic > S.nc) return nullptr;
    return &S.TC[ic];
}

// Face numbers also run from 1 to face_count inclusive. Null covers a missing table, a number out
// of range and an empty entry, which edge_eval turns into one data error.
norvane_cad_face *face_of(tvw *w, int32_t face)
{
    const tvs_services *services = w->services;
    if (!services || !services->face_table || face < 1 || face > services->face_count) return nullptr;
    return services->face_table[face];
}

constexpr int32_t composite_curve = -1;  // `iccad` of a curve evaluated through its subcurves

// The CAD edge at `position` of the face of patch is, at its parameter t.
void edge_eval(tvw *w, int32_t is, int32_t ic, int32_t position, double t, double out[2], curve_output which,
               const char *name)
{
    // The face number comes from renums when that table exists, so the edge position must refer to
    // that face's edges.
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    norvane_cad_face *cad_face = face_of(w, face);
    norvane_cad_edge *edge = nullptr;
    if (!cad_face || norvane_cad_face_get_edge(cad_face, position, &edge) != NORVANE_STATUS_OK || !edge) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: face %d has no edge %d (curve %d of patch %d)\n",
                      name, face, position, ic, is);
        return;
    }
    // Exactly one of the three outputs receives a buffer; the other two are passed as null.
    norvane_cad_edge_curve(edge, t, which == curve_point ? out : nullptr, which == curve_first ? out : nullptr,
                           which == curve_second ? out : nullptr);
}

// Common body of curv0, curv1 and curv2. It tries a CAD edge first, then the subcurves, then the
// two-point segment; a curve marked composite but without subcurves falls through to the segment.
void curve_eval(tvw *w, int32_t is, int32_t ic, double t, double out[2], curve_output which, const char *name)
{
    // The preset gives every error path a defined result, and it is also the final answer for the
    // second derivative of a segment.
    out[0] = out[1] = 0.0;
    const tsmo_curve *c = curve_of(w, is, ic);
    if (!c) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: no curve %d in patch %d\n", name, ic, is);
        return;
    }
    if (c->iccad > 0) {
        edge_eval(w, is, ic, c->iccad, t, out, which, name);
        return;
    }
    if (c->iccad == composite_curve && c->nsub > 0 && c->subcurves) {
        // piece i runs over t in [i - 1, i], onto its edge range, reversed
        // for a negative entry
        const double whole = std::ceil(t);
        // A whole t belongs to the piece that ends there: t = 2 gives piece 2, while t = 0 is
        // raised to piece 1. Values outside [0, nsub] stay on the first or last piece and run past
        // its edge range.
        const int32_t i = whole < 1.0 ? 1 : whole > c->nsub ? c->nsub : static_cast<int32_t>(whole);
        const tsmo_subcurve &piece = c->subcurves[i];
        // For a negative entry with tmin 2 and tmax 6, from is 6 and scale is -4, so t = 1.5 in
        // piece 2 gives the edge parameter 6 + 0.5 * -4 = 4.
        const double from = piece.iccad > 0 ? piece.tmin : piece.tmax;
        const double to = piece.iccad > 0 ? piece.tmax : piece.tmin;
        const double scale = to - from;
        edge_eval(w, is, ic, piece.iccad > 0 ? piece.iccad : -piece.iccad, from + (t - (i - 1)) * scale, out, which,
                  name);
        // Chain rule for the map from t to the edge parameter: the first derivative takes scale
        // once, with its sign, and the second takes it squared, so a reversed piece flips only the
        // first.
        const double factor = which == curve_first ? scale : which == curve_second ? scale * scale : 1.0;
        out[0] *= factor;
        out[1] *= factor;
        return;
    }
    // From here the curve is a straight segment, and only the first two uv points are read.
    if (!c->uv) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: curve %d of patch %d has no uv points\n", name,
                      ic, is);
        return;
    }
    const double *p0 = c->uv;
    const double *p1 = c->uv + 2;
    switch (which) {
    case curve_point:
        // The ends return the stored points themselves, so no rounding from the interpolation gets
        // into them.
        if (t <= 0.0) {
            out[0] = p0[0];
            out[1] = p0[1];
        } else if (t >= 1.0) {
            out[0] = p1[0];
            out[1] = p1[1];
        } else {
            out[0] = p0[0] + t * (p1[0] - p0[0]);
            out[1] = p0[1] + t * (p1[1] - p0[1]);
        }
        break;
    // Constant for any t, even outside [0, 1] where the point itself is held at an end.
    case curve_first:
        out[0] = p1[0] - p0[0];
        out[1] = p1[1] - p0[1];
        break;
    case curve_second:
        break;
    }
}

// The surface point of uv on the face of patch is.
void surface_point(tvw *w, int32_t is, const double uv[2], double xyz[3])
{
    // Indexes the patch directly, so is must be valid. The callers here evaluate curv0 first and
    // stop on its error, which covers a bad patch number.
    const int32_t face = w->tvs_glo.TSMO[is].refs;
    if (tarnel_face_xyz(w, face, uv, xyz) != 0)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "sharesmo: face %d of patch %d is not in the face table\n", face, is);
}

// The patch's uv scale: the inverses of the extents of its parametric box
// (1 for an extent that is not positive).
void uv_scale(const tvw *w, int32_t is, double scale[2])
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    for (int k = 0; k < 2; ++k) {
        const double extent = S.uvmax[k] - S.uvmin[k];
        // A positive stored uvscale takes precedence, and the box extent is used only without one.
        // A box from 0 to 4 then gives 0.25, so a step of 2 counts as 0.5.
        scale[k] = S.uvscale[k] > 0.0 ? S.uvscale[k] : (extent > 0.0 ? 1.0 / extent : 1.0);
    }
}

// Scaling u and v separately lets one tolerance serve a domain whose two directions have very
// different extents.
double scaled_distance2(const double scale[2], const double a[2], const double b[2])
{
    const double du = (a[0] - b[0]) * scale[0];
    const double dv = (a[1] - b[1]) * scale[1];
    return du * du + dv * dv;
}

double distance2_2d(const double a[2], const double b[2])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]);
}

double distance2_3d(const double a[3], const double b[3])
{
    return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
}

// The stacks and the sampling table exist (`tvs_init` ran).
bool stacks_ready(tvw *w, const char *name)
{
    // The count of at least 2 matters beyond the null checks: farthest_sample skips entry 0 of the
    // table, and without an inner fraction it would have no candidate. TSMO is needed because
    // uv_scale reads the patch.
    const tvw_tvs_glo &g = w->tvs_glo;
    if (g.stack_a && g.stack_uv && g.stack_xyz && g.stack2_a && g.stack2_uv && g.stack2_xyz && g.echantil &&
        g.echantil_count >= 2 && g.TSMO && g.jmax_stack > 0)
        return true;
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "%s: point stacks not prepared\n", name);
    return false;
}

}  // namespace

// ---- Point stack slots --------------------------------------------------------

namespace {

// Slots count from 1, but only stack_a is indexed that way; the coordinates are packed from 0.
// Slot 3 is stack_a[3], stack_uv[4..5] and stack_xyz[6..8].
sample get_slot(const tvw_tvs_glo &g, int32_t k)
{
    sample p;
    p.t = g.stack_a[k];
    for (int i = 0; i < 2; ++i) p.uv[i] = g.stack_uv[2 * (k - 1) + i];
    for (int i = 0; i < 3; ++i) p.xyz[i] = g.stack_xyz[3 * (k - 1) + i];
    return p;
}

void put_slot(tvw_tvs_glo &g, int32_t k, const sample &p)
{
    g.stack_a[k] = p.t;
    for (int i = 0; i < 2; ++i) g.stack_uv[2 * (k - 1) + i] = p.uv[i];
    for (int i = 0; i < 3; ++i) g.stack_xyz[3 * (k - 1) + i] = p.xyz[i];
}

// Same layout as get_slot, read from the copy stack, which stays intact while a phase refills the
// point stack.
sample get_copy_slot(const tvw_tvs_glo &g, int32_t k)
{
    sample p;
    p.t = g.stack2_a[k];
    for (int i = 0; i < 2; ++i) p.uv[i] = g.stack2_uv[2 * (k - 1) + i];
    for (int i = 0; i < 3; ++i) p.xyz[i] = g.stack2_xyz[3 * (k - 1) + i];
    return p;
}

void stack_overflow(tvw *w)
{
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "push123: stack overflow (too many points) %d\n",
                  w->tvs_glo.jmax_stack);
}

void push_sample(tvw *w, const sample &p) { push123(w, p.t, p.uv, p.xyz); }

// ---- Subdivision ----------------------------------------------------------------

// The sample of (A, B) that deviates most from the chord, into `best`; true
// when it is to be inserted.
bool farthest_sample(tvw *w, int32_t is, int32_t ic, deviation_kind kind, const double scale[2], const sample &A,
                     const sample &B, sample &best)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // Starts below any squared distance, so the first finite deviation is taken even when it is
    // zero. On equal deviations the smaller index wins.
    double largest = -1.0;
    for (int32_t i = 1; i < g.echantil_count; ++i) {
        const double f = g.echantil[i];
        sample s;
        // Curve and chord are compared at the same fraction, not by distance to the chord line. A
        // straight curve run at uneven speed therefore deviates too: being at 0.6 of a unit chord
        // when f is 0.5 counts as 0.1.
        s.t = A.t + f * (B.t - A.t);
        curv0(w, is, ic, s.t, s.uv);
        if (w->err.status) return false;
        double deviation = 0.0;
        if (kind == deviation_uv) {
            const double chord[2] = {A.uv[0] + f * (B.uv[0] - A.uv[0]), A.uv[1] + f * (B.uv[1] - A.uv[1])};
            deviation = scaled_distance2(scale, chord, s.uv);
        } else {
            surface_point(w, is, s.uv, s.xyz);
            if (w->err.status) return false;
            const double chord[3] = {A.xyz[0] + f * (B.xyz[0] - A.xyz[0]), A.xyz[1] + f * (B.xyz[1] - A.xyz[1]),
                                     A.xyz[2] + f * (B.xyz[2] - A.xyz[2])};
            deviation = distance2_3d(chord, s.xyz);
        }
        if (deviation > largest) {
            largest = deviation;
            best = s;
        }
    }
    double threshold = 0.0;
    if (kind == deviation_uv) {
        threshold = w->tvsenv.eps_subdi_uv * w->tvsenv.eps_subdi_uv;
    } else {
        // The tolerance in space follows the model size: a diagonal of 200 with eps_subdi_xyz
        // 0.001 allows 0.2, compared as 0.04.
        const double tolerance = g.diagonal * w->tvsenv.eps_subdi_xyz;
        threshold = tolerance * tolerance;
    }
    // Written as a negation so that a threshold that is not a number also ends the subdivision.
    if (!(largest >= threshold)) return false;
    if (kind == deviation_uv) {
        // In the uv phase only the chosen sample needs its 3D point, which saves a surface
        // evaluation for each of the others.
        surface_point(w, is, best.uv, best.xyz);
        if (w->err.status) return false;
    }
    // A point too near either end is refused however large its deviation. This ends the
    // subdivision at a jump in the curve, where halving would never bring the deviation down.
    return scaled_distance2(scale, A.uv, best.uv) >= min_separation2 &&
           scaled_distance2(scale, best.uv, B.uv) >= min_separation2;
}

// Pushes the points inserted strictly between A and B in parameter order,
// as the recursion "left half, the point, right half" would.  The points
// found but not yet pushed wait at the top of the point stack, the
// innermost last; the interval under test runs from the last point pushed
// (or A) to the innermost waiting point (or B).
void subdivide(tvw *w, int32_t is, int32_t ic, deviation_kind kind, const sample &A, const sample &B)
{
    const char *name = kind == deviation_uv ? "subdi_uv" : "subdi_xyz";
    if (!stacks_ready(w, name)) return;
    tvw_tvs_glo &g = w->tvs_glo;
    double scale[2];
    uv_scale(w, is, scale);
    sample left = A;
    int32_t waiting = 0;
    for (;;) {
        // With A at 0 and B at 1, a point found at 0.5 waits and [0, 0.5] is tested next. Once
        // that needs nothing, 0.5 is pushed and [0.5, 1] is tested against B.
        const sample right = waiting ? get_slot(g, g.jmax_stack - waiting + 1) : B;
        sample middle;
        if (farthest_sample(w, is, ic, kind, scale, left, right, middle)) {
            // every waiting point is pushed in the end: one that cannot wait
            // would not fit either
            if (g.stack_n + waiting + 1 > g.jmax_stack) {
                stack_overflow(w);
                return;
            }
            ++waiting;
            // The first waiting point takes slot jmax_stack, the second the slot below it. Pushed
            // points grow up from slot 1, and the test above keeps the two groups apart.
            put_slot(g, g.jmax_stack - waiting + 1, middle);
            continue;
        }
        // farthest_sample returns false both for a finished interval and for an error, so the
        // status must be looked at before a waiting point is pushed.
        if (w->err.status || waiting == 0) return;
        --waiting;
        push_sample(w, right);
        if (w->err.status) return;
        // The pushed point becomes the left end, so the intervals tested join up without gap or
        // overlap.
        left = right;
    }
}

// ---- Phases of the sampling -------------------------------------------------------

enum phase_kind { phase_uv, phase_xyz, phase_middle };

// Copies the stack into the copy stack, empties it and refills it with the
// copy's points, each interval passed through the phase's subdivision.
void run_phase(tvw *w, int32_t is, int32_t ic, phase_kind phase)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The copy is required because refilling starts at slot 1 and subdivide uses the top slots, so
    // both would overwrite points still to be read.
    const int32_t n = g.stack_n;
    for (int32_t k = 1; k <= n; ++k) {
        g.stack2_a[k] = g.stack_a[k];
        for (int i = 0; i < 2; ++i) g.stack2_uv[2 * (k - 1) + i] = g.stack_uv[2 * (k - 1) + i];
        for (int i = 0; i < 3; ++i) g.stack2_xyz[3 * (k - 1) + i] = g.stack_xyz[3 * (k - 1) + i];
    }
    g.stack2_n = n;
    g.stack_n = 0;
    for (int32_t k = 1; k < n; ++k) {
        const sample p = get_copy_slot(g, k);
        const sample q = get_copy_slot(g, k + 1);
        // Only the left point of each interval is pushed here. The right one is the next
        // interval's left point, and the last point follows after the loop, so none is doubled.
        push_sample(w, p);
        if (w->err.status) return;
        switch (phase) {
        case phase_uv:
            subdivide(w, is, ic, deviation_uv, p, q);
            break;
        case phase_xyz:
            subdivide(w, is, ic, deviation_xyz, p, q);
            break;
        case phase_middle:
            // One midpoint per interval turns n points into 2n - 1, for instance 5 into 9.
            subdi_middle(w, is, ic, p.t, q.t);
            break;
        }
        if (w->err.status) return;
    }
    if (n > 0) push_sample(w, get_copy_slot(g, n));
}

void report_count(tvw *w, const char *format)
{
    if (w->env.verb >= verb_phases) tvw_sendf(w, 0, format, w->tvs_glo.stack_n);
}

// Fills the stack with the two ends of the curve, or the ends and the middle
// for a curve that closes on itself in the domain.
void start_points(tvw *w, int32_t is, int32_t ic)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    // Discards the previous curve's points; both ends are then evaluated before either is pushed,
    // so a failed evaluation leaves the stack empty.
    g.stack_n = 0;
    sample A, B;
    A.t = c.tmin;
    curv0(w, is, ic, A.t, A.uv);
    if (w->err.status) return;
    surface_point(w, is, A.uv, A.xyz);
    if (w->err.status) return;
    B.t = c.tmax;
    curv0(w, is, ic, B.t, B.uv);
    if (w->err.status) return;
    surface_point(w, is, B.uv, B.xyz);
    if (w->err.status) return;
    push_sample(w, A);
    if (w->err.status) return;
    push_sample(w, B);
    if (w->err.status) return;

    double scale[2];
    uv_scale(w, is, scale);
    // Ends that are distinct in the domain need nothing more, and the two pushed points stand.
    if (scaled_distance2(scale, A.uv, B.uv) >= min_separation2) return;
    if (w->env.verb >= verb_close_ends) {
        tvw_sendf(w, 0, "tvs_smo2d_fine: warning, close extremities %d %d\n", g.TSMO[is].refs, c.iccad);
        tvw_sendf(w, 0, "a %g uvA %g %g xyzA %g %g %g\n", A.t, A.uv[0], A.uv[1], A.xyz[0], A.xyz[1], A.xyz[2]);
        tvw_sendf(w, 0, "b %g uvB %g %g xyzB %g %g %g\n", B.t, B.uv[0], B.uv[1], B.xyz[0], B.xyz[1], B.xyz[2]);
    }
    // Starts over so that the middle lands between the ends, as the later phases rely on
    // increasing parameters.
    g.stack_n = 0;
    push_sample(w, A);
    if (w->err.status) return;
    subdi_middle(w, is, ic, A.t, B.t);
    if (w->err.status) return;
    push_sample(w, B);
}

// Straightens the interval next to the end at `end` (1 or the last
// position) whose neighbour sits at `near`; a moved neighbour is inserted
// as a new point at `insert_at`.
void refine_end(tvw *w, int32_t is, int32_t ic, int32_t end, int32_t near, int32_t insert_at)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const sample e = get_slot(g, end);
    sample p = get_slot(g, near);
    const double t_old = p.t;
    refine_extremity(w, is, ic, e.t, e.uv, e.xyz, &p.t, p.uv, p.xyz);
    // The exact comparison works because refine_extremity writes t only when it moves the
    // neighbour.
    if (w->err.status || p.t == t_old) return;
    if (g.stack_n + 1 > g.jmax_stack) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d\n", g.jmax_stack);
        return;
    }
    // Moves slots from the top down so that none is overwritten before it is copied. The old
    // neighbour stays: at the far end with 5 points, the end goes to slot 6 and the new point to
    // slot 5.
    for (int32_t k = g.stack_n; k >= insert_at; --k) put_slot(g, k + 1, get_slot(g, k));
    put_slot(g, insert_at, p);
    ++g.stack_n;
}

}  // namespace

// ---- Interfaces -------------------------------------------------------------------

void curv0(tvw *w, int32_t is, int32_t ic, double t, double uv[2])
{
    curve_eval(w, is, ic, t, uv, curve_point, "curv0");
}

void curv1(tvw *w, int32_t is, int32_t ic, double t, double duv[2])
{
    curve_eval(w, is, ic, t, duv, curve_first, "curv1");
}

void curv2(tvw *w, int32_t is, int32_t ic, double t, double d2uv[2])
{
    curve_eval(w, is, ic, t, d2uv, curve_second, "curv2");
}

void push123(tvw *w, double t, const double uv[2], const double xyz[3])
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Counts before testing, so after an overflow stack_n is jmax_stack + 1 and the last slot
    // counted holds no point.
    ++g.stack_n;
    if (g.stack_n > g.jmax_stack || !g.stack_a || !g.stack_uv || !g.stack_xyz) {
        stack_overflow(w);
        return;
    }
    sample p;
    p.t = t;
    p.uv[0] = uv[0];
    p.uv[1] = uv[1];
    p.xyz[0] = xyz[0];
    p.xyz[1] = xyz[1];
    p.xyz[2] = xyz[2];
    put_slot(g, g.stack_n, p);
}

void subdi_uv(tvw *w, int32_t is, int32_t ic, double ta, const double uvA[2], const double xyzA[3], double tb,
              const double uvB[2], const double xyzB[3])
{
    const sample A = {ta, {uvA[0], uvA[1]}, {xyzA[0], xyzA[1], xyzA[2]}};
    const sample B = {tb, {uvB[0], uvB[1]}, {xyzB[0], xyzB[1], xyzB[2]}};
    subdivide(w, is, ic, deviation_uv, A, B);
}

void subdi_xyz(tvw *w, int32_t is, int32_t ic, double ta, const double uvA[2], const double xyzA[3], double tb,
               const double uvB[2], const double xyzB[3])
{
    const sample A = {ta, {uvA[0], uvA[1]}, {xyzA[0], xyzA[1], xyzA[2]}};
    const sample B = {tb, {uvB[0], uvB[1]}, {xyzB[0], xyzB[1], xyzB[2]}};
    subdivide(w, is, ic, deviation_xyz, A, B);
}

void subdi_middle(tvw *w, int32_t is, int32_t ic, double ta, double tb)
{
    sample m;
    m.t = (ta + tb) * 0.5;
    curv0(w, is, ic, m.t, m.uv);
    if (w->err.status) return;
    surface_point(w, is, m.uv, m.xyz);
    if (w->err.status) return;
    push_sample(w, m);
}

void refine_extremity(tvw *w, int32_t is, int32_t ic, double t_end, const double uv_end[2], const double xyz_end[3],
                      double *t_near, double uv_near[2], double xyz_near[3])
{
    int32_t replaced = 0;
    while (replaced < max_halvings) {
        const double length2 = distance2_2d(uv_near, uv_end);
        // Coinciding points have no chord to measure against, and the ratio below would divide by
        // zero.
        if (length2 == 0.0) break;
        const double tm = (t_end + *t_near) * 0.5;
        double uvm[2];
        curv0(w, is, ic, tm, uvm);
        if (w->err.status) return;
        double s = 0.0, d2 = 0.0;
        segment_distance2_2d(uvm, uv_end, uv_near, &s, &d2);
        // Dividing by the squared chord length makes the test independent of size, so this uv loop
        // works on unscaled coordinates.
        if (d2 / length2 <= straight_ratio) break;
        uv_near[0] = uvm[0];
        uv_near[1] = uvm[1];
        *t_near = tm;
        ++replaced;
    }
    // The 3D loop starts from xyz_near, so it must match the moved uv first; without a move the
    // caller's point is still right.
    if (replaced > 0) {
        surface_point(w, is, uv_near, xyz_near);
        if (w->err.status) return;
    }
    for (replaced = 0; replaced < max_halvings; ++replaced) {
        const double length2 = distance2_3d(xyz_near, xyz_end);
        if (length2 == 0.0) break;
        const double tm = (t_end + *t_near) * 0.5;
        double uvm[2], xyzm[3];
        curv0(w, is, ic, tm, uvm);
        if (w->err.status) return;
        surface_point(w, is, uvm, xyzm);
        if (w->err.status) return;
        double s = 0.0, d2 = 0.0;
        segment_distance2_3d(xyzm, xyz_end, xyz_near, &s, &d2);
        // On this exit the neighbour keeps its previous t, uv and xyz together, since they are
        // written only after the test fails.
        if (d2 / length2 <= straight_ratio) break;
        *t_near = tm;
        uv_near[0] = uvm[0];
        uv_near[1] = uvm[1];
        for (int k = 0; k < 3; ++k) xyz_near[k] = xyzm[k];
    }
}

void tvs_smo2d_fine(tvw *w, int32_t is, int32_t ic)
{
    if (!stacks_ready(w, "tvs_smo2d_fine")) return;
    if (!curve_of(w, is, ic)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "tvs_smo2d_fine: no curve %d in patch %d\n", ic, is);
        return;
    }
    start_points(w, is, ic);
    if (w->err.status) return;

    run_phase(w, is, ic, phase_uv);
    if (w->err.status) return;
    report_count(w, "subdi_uv %d\n");

    // Only exactly 1e38 skips the phase; any other value, however large, still runs it.
    if (w->tvsenv.eps_subdi_xyz != xyz_phase_off) {
        run_phase(w, is, ic, phase_xyz);
        if (w->err.status) return;
        report_count(w, "subdi_xyz %d\n");
    }

    // Even a straight curve has three points after this phase, so positions 2 and n - 1 used below
    // are inner points.
    run_phase(w, is, ic, phase_middle);
    if (w->err.status) return;
    report_count(w, "subdi_middle %d\n");

    refine_end(w, is, ic, 1, 2, 2);
    if (w->err.status) return;
    // Read again here because the refinement at the start may have added a point and shifted the
    // end.
    const int32_t n = w->tvs_glo.stack_n;
    refine_end(w, is, ic, n, n - 1, n);
}
