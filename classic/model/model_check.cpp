/*
 * Verifies the renumbered model by walking the curves of each patch once, then drawing conclusions
 * about the whole surface. For each curve the walk counts the use of its global number, tests that
 * the evaluation procedures really write their outputs, and compares its end coordinates with
 * those met earlier. The results gather in one check_state, which census and free_boundary read
 * only after a complete walk. There are two kinds of failure: a status in w->err stops the walk at
 * once, while a fatal finding only sets a flag, so further findings are still reported before
 * check_tsmo turns it into an error. Curve and point numbers must already be compact.
 */
#include "classic/model/model_check.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "classic/model/fine_sampling.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/status.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_summary = 10;
constexpr int32_t verb_detail = 20;
constexpr int32_t verb_rare = 50;
constexpr double probe_fraction = 0.407744829218463;  // where in its range a curve is probed
// Tested by exact equality, which works because the very same constant is stored. It has to lie
// outside the coordinates a model can have.
constexpr double unknown = 1.0e38;                     // x of a point not met yet
constexpr int32_t listed_components = 10;

// One global curve as first met: its ends, patch, occurrences and type.
struct curve_entry {
    // record_occurrence fills these with a positional brace list, so their order matters. A count
    // of 0 marks a global number no patch curve has used; the other members are then 0 as well. In
    // typc, 1 means boundary curve.
    int32_t a, b, patch, count, typc;
};

// The face number comes from renums when that table exists, otherwise from the patch's own refs,
// and indexes face_table from 1. Null covers missing services, a missing table and a number
// outside 1..face_count; the callers turn it into a data error.
norvane_cad_face *face_of(tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    const int32_t face = w->tvs_glo.renums ? w->tvs_glo.renums[is] : w->tvs_glo.TSMO[is].refs;
    if (!s || !s->face_table || face < 1 || face > s->face_count) return nullptr;
    return s->face_table[face];
}

// The probes of the evaluation procedures of one curve: each output is
// computed twice, preset to zeros and to ones.
struct probe {
    // The first index is the run, which is also the preset value; the second is the component.
    double C[2][2], Ct[2][2], Ctt[2][2];
    double S[2][3], Su[2][3], Sv[2][3], Suu[2][3], Suv[2][3], Svv[2][3];
};

void preset(double *v, int n, double value)
{
    for (int k = 0; k < n; ++k) v[k] = value;
}

// An output counts as untouched only if all n components still hold 0 after the first run and 1
// after the second. One run would not do: a procedure that truly returns 0 leaves 0 in both runs,
// and the second shows that it wrote. Writing a single component is enough to count as touched.
bool unchanged(const double *first, const double *second, int n)
{
    for (int k = 0; k < n; ++k)
        if (first[k] != 0.0 || second[k] != 1.0) return false;
    return true;
}

// The pcurve output asked for at t: through the CAD edge for `iccad` > 0
// (only what the edge writes), else the curve evaluators (a missing
// second derivative is (0, 0) without evaluation).
void probe_curve(tvw *w, int32_t is, int32_t ic, double t, int order, double out[2])
{
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    if (c.iccad < 1) {
        if (order == 0) curv0(w, is, ic, t, out);
        if (order == 1) curv1(w, is, ic, t, out);
        // These zeros are written in both runs, so the absent second derivative passes the
        // untouched test.
        if (order == 2) out[0] = out[1] = 0.0;
        return;
    }
    norvane_cad_face *face = face_of(w, is);
    norvane_cad_edge *edge = nullptr;
    if (!face || norvane_cad_face_get_edge(face, c.iccad, &edge) != NORVANE_STATUS_OK || !edge) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "check_tsmo: patch %d has no CAD edge %d\n", is,
                      c.iccad);
        return;
    }
    // Just the pointer for the requested order is non-null. The returned status is not consulted;
    // an evaluation that writes nothing shows up because the preset survives in the output.
    norvane_cad_edge_curve(edge, t, order == 0 ? out : nullptr, order == 1 ? out : nullptr,
                           order == 2 ? out : nullptr);
}

// The surface outputs asked for at uv, once more at a clamped copy of uv
// when the evaluation fails.
void probe_surface(tvw *w, int32_t is, const double uv[2], double *xyz, double *su, double *sv, double *suu,
                   double *suv, double *svv)
{
    norvane_cad_face *face = face_of(w, is);
    if (!face) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "check_tsmo: patch %d has no CAD face\n", is);
        return;
    }
    if (norvane_cad_face_surface(face, uv, xyz, su, sv, suu, suv, svv) == NORVANE_STATUS_OK) return;
    // The clamping works on a copy because uv is const and the caller evaluates at it again. The
    // result of the second evaluation is not tested: outputs it does not write keep the value the
    // caller preset.
    double clamped[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(face, clamped, nullptr);
    norvane_cad_face_surface(face, clamped, xyz, su, sv, suu, suv, svv);
}

// Probes the procedures on curve ic of patch is; false when one of them
// leaves a status.  `*fatal` is set for every output left untouched.
bool probe_procedures(tvw *w, int32_t is, int32_t ic, bool *fatal)
{
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    // For tmin 0 and tmax 10 the probe falls at about 4.077, inside the range and away from its
    // ends and middle.
    const double t = c.tmin + probe_fraction * (c.tmax - c.tmin);
    probe p;
    for (int run = 0; run < 2; ++run) {
        const double value = run;
        preset(p.C[run], 2, value);
        probe_curve(w, is, ic, t, 0, p.C[run]);
        if (w->err.status) return false;
        preset(p.Ct[run], 2, value);
        probe_curve(w, is, ic, t, 1, p.Ct[run]);
        if (w->err.status) return false;
        preset(p.Ctt[run], 2, value);
        probe_curve(w, is, ic, t, 2, p.Ctt[run]);
        if (w->err.status) return false;
        double *outputs[] = {p.S[run], p.Su[run], p.Sv[run], p.Suu[run], p.Suv[run], p.Svv[run]};
        for (double *o : outputs) preset(o, 3, value);
        // The surface is evaluated at the point the curve probe just gave. It is asked in three
        // calls, for the position, the first and the second derivatives, matching the three
        // surface procedures named in the messages.
        probe_surface(w, is, p.C[run], p.S[run], nullptr, nullptr, nullptr, nullptr, nullptr);
        if (w->err.status) return false;
        probe_surface(w, is, p.C[run], nullptr, p.Su[run], p.Sv[run], nullptr, nullptr, nullptr);
        if (w->err.status) return false;
        probe_surface(w, is, p.C[run], nullptr, nullptr, nullptr, p.Suu[run], p.Suv[run], p.Svv[run]);
        if (w->err.status) return false;
    }
    // Each row sets exactly one of v and v2, for outputs of three or two components. The text is
    // used as a format string, so each must take the same two integers and one double: face, CAD
    // edge and parameter.
    const struct {
        const double (*v)[3];
        const double (*v2)[2];
        const char *text;
    } checks[] = {
        {nullptr, p.C, "Fatal: procedure curv0 does not set output parameter C %d %d %g\n"},
        {nullptr, p.Ct, "Fatal: procedure curv1 does not set output parameter Ct %d %d %g\n"},
        {nullptr, p.Ctt, "Fatal: procedure curv2 does not set output parameter Ctt %d %d %g\n"},
        {p.S, nullptr, "Fatal: procedure cad_surf0 does not set output parameter S %d %d %g\n"},
        {p.Su, nullptr, "Fatal: procedure cad_surf1 does not set output parameter Su %d %d %g\n"},
        {p.Sv, nullptr, "Fatal: procedure cad_surf1 does not set output parameter Sv %d %d %g\n"},
        {p.Suu, nullptr, "Fatal: procedure cad_surf2 does not set output parameter Suu %d %d %g\n"},
        {p.Suv, nullptr, "Fatal: procedure cad_surf2 does not set output parameter Suv %d %d %g\n"},
        {p.Svv, nullptr, "Fatal: procedure cad_surf2 does not set output parameter Svv %d %d %g\n"},
    };
    const int32_t face = w->tvs_glo.renums ? w->tvs_glo.renums[is] : w->tvs_glo.TSMO[is].refs;
    // Goes through the whole table even after a finding, so one curve can report several
    // procedures. The function still returns true then: only a status stops the walk, and the
    // fatal flag is acted on at the end of check_tsmo.
    for (const auto &check : checks) {
        const bool untouched =
            check.v ? unchanged(check.v[0], check.v[1], 3) : unchanged(check.v2[0], check.v2[1], 2);
        if (!untouched) continue;
        tvw_sendf(w, 0, check.text, face, c.iccad, t);
        *fatal = true;
    }
    return true;
}

// Left squared, to be compared with eps2 without a root; the root is taken only for values that
// are printed.
double distance2(const double *a, const double *b)
{
    double d2 = 0.0;
    for (int k = 0; k < 3; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]);
    return d2;
}

// The surface point at the curve's end (tmin or tmax); false on a status.
bool end_point(tvw *w, int32_t is, int32_t ic, double t, double xyz[3])
{
    double uv[2];
    curv0(w, is, ic, t, uv);
    if (w->err.status) return false;
    // Preset so that the point is defined even when the surface evaluation writes nothing.
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    probe_surface(w, is, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    return w->err.status == 0;
}

// Both arrays are indexed from 0, by global number minus one, with three doubles per point in
// coor. check_tsmo owns them and releases them on each of its exits. eps2 is the square of
// eps_ends.
struct check_state {
    curve_entry *curves = nullptr;
    double *coor = nullptr;
    double eps2 = 0.0;
    bool fatal = false;
};

void record_occurrence(tvw *w, check_state &st, int32_t is, int32_t ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &c = g.TSMO[is].TC[ic];
    curve_entry &e = st.curves[c.refc - 1];
    // The first occurrence sets the reference that later ones are held against. The assignment
    // replaces the whole entry, so the count is given again as 1.
    if (++e.count == 1) {
        e = {c.refp1, c.refp2, is, 1, c.typc};
        return;
    }
    // Two patches may run along a shared curve in opposite directions, so swapped ends are
    // accepted. With 3 and 7 recorded, 7 and 3 passes while 3 and 8 is fatal. The messages
    // translate compact numbers through renumc and renump before printing them.
    const bool same = (c.refp1 == e.a && c.refp2 == e.b) || (c.refp1 == e.b && c.refp2 == e.a);
    if (!same) {
        tvw_sendf(w, 0, "Fatal: is %d ic %d refc %d: ends %d %d instead of %d %d\n", is, ic, g.renumc[c.refc],
                  g.renump[c.refp1], g.renump[c.refp2], g.renump[e.a], g.renump[e.b]);
        st.fatal = true;
    }
    // A differing type is only reported. The type of the first occurrence stays in the entry and
    // decides how census classes the curve.
    if (c.typc != e.typc) tvw_sendf(w, 0, "boundary/internal curve equality: is %d ic %d refc %d\n", is, ic,
                                    g.renumc[c.refc]);
}

// The first curve to reach point p fixes its coordinates, and later ones are compared with that
// position rather than with an average. Point 4 occupies entries 9 to 11 of coor. A distance
// beyond the tolerance gives at most a warning and does not set the fatal flag.
void compare_end(tvw *w, check_state &st, int32_t is, int32_t ic, int32_t p, const double xyz[3], char end)
{
    double *known = st.coor + 3 * (p - 1);
    if (known[0] == unknown) {
        std::memcpy(known, xyz, 3 * sizeof(double));
        return;
    }
    if (distance2(xyz, known) > st.eps2 && w->env.verb >= verb_rare)
        tvw_sendf(w, 0, "Warning: is %d ic %d: end %c coor %g %g %g instead of %g %g %g\n", is, ic, end, xyz[0],
                  xyz[1], xyz[2], known[0], known[1], known[2]);
}

// Steps of one curve: occurrence, probes, end coordinates; false on a status.
bool check_curve(tvw *w, check_state &st, int32_t is, int32_t ic)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &given = g.TSMO[is].TC[ic];
    // Must come before anything else on the curve: these three numbers index the work arrays, as
    // number minus one, and the renumbering tables used in messages. Failing here ends the whole
    // walk.
    if (given.refc < 1 || given.refc > g.ncglo || given.refp1 < 1 || given.refp1 > g.npglo || given.refp2 < 1 ||
        given.refp2 > g.npglo) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                      "check_tsmo: is %d ic %d: numbers %d %d %d are not compact\n", is, ic, given.refc,
                      given.refp1, given.refp2);
        return false;
    }
    record_occurrence(w, st, is, ic);
    if (!probe_procedures(w, is, ic, &st.fatal)) return false;
    const tsmo_curve &c = w->tvs_glo.TSMO[is].TC[ic];
    double A[3], B[3];
    if (!end_point(w, is, ic, c.tmin, A) || !end_point(w, is, ic, c.tmax, B)) return false;
    compare_end(w, st, is, ic, c.refp1, A, 'A');
    compare_end(w, st, is, ic, c.refp2, B, 'B');
    const double d2 = distance2(A, B);
    // Both tests are strict, so a distance exactly at the tolerance gives no warning. With
    // eps_ends 0.01, eps2 is 0.0001; ends 0.05 apart give d2 0.0025, which is reported when they
    // share a number and accepted when they do not.
    if (w->env.verb >= verb_detail) {
        if (c.refp1 == c.refp2 && d2 > st.eps2)
            tvw_sendf(w, 0, "Warning: is %d ic %d: extremities have same reference but large distance %g\n", is,
                      ic, std::sqrt(d2));
        if (c.refp1 != c.refp2 && d2 < st.eps2)
            tvw_sendf(w, 0, "Warning: is %d ic %d: extremities have different references but small distance %g\n",
                      is, ic, std::sqrt(d2));
    }
    return true;
}

// The interior references are looked up among the values of renump, not compared with compact
// point numbers; a positive result counts as found. As it can only produce warnings, the search is
// skipped altogether below the detail level.
void check_interior_points(tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TSMO[is];
    if (w->env.verb < verb_detail || !S.internes_refp) return;
    for (int32_t k = 1; k <= S.np; ++k)
        if (int_bsearch(g.renump, g.npglo, S.internes_refp[k]) > 0)
            tvw_sendf(w, 0, "Warning: internal point with same reference as an endpoint: is %d refp %d\n", is,
                      S.internes_refp[k]);
}

// The census of step 6; m[0..2] the boundary curves of degree <= 1, 2, >= 3.
void census(tvw *w, const check_state &st, int32_t m[3])
{
    const tvw_tvs_glo &g = w->tvs_glo;
    m[0] = m[1] = m[2] = 0;
    for (int32_t gc = 1; gc <= g.ncglo; ++gc) {
        const curve_entry &e = st.curves[gc - 1];
        // An entry no curve has used holds zeros, so patch and ends print as 0 instead of going
        // through the tables. Its type is 0 too, which sends it to the last branch, where it is
        // reported as appearing 0 times.
        const int32_t patch = e.patch >= 1 ? g.renums[e.patch] : 0;
        const int32_t a = e.a >= 1 ? g.renump[e.a] : 0, b = e.b >= 1 ? g.renump[e.b] : 0;
        if (e.typc == 1) {
            // The degree is the number of occurrences, not of distinct patches: a curve used twice
            // by one patch also counts as degree 2.
            if (e.count == 2) {
                ++m[1];
            } else if (e.count < 2) {
                ++m[0];
                if (w->env.verb >= verb_rare)
                    tvw_sendf(w, 0,
                              "Warning: boundary curve with reference %d (patch ref. %d, extremity ref. %d %d) "
                              "appears %d time\n",
                              g.renumc[gc], patch, a, b, e.count);
            } else {
                ++m[2];
                if (w->env.verb >= verb_detail)
                    tvw_sendf(w, 0,
                              "Warning: boundary curve with reference %d (patch ref. %d, extremity ref. %d %d) "
                              "appears %d times\n",
                              g.renumc[gc], patch, a, b, e.count);
            }
        } else if (e.count != 1) {
            // A curve that is not a boundary is expected on one patch, once. This warning does not
            // depend on the verbosity.
            tvw_sendf(w, 0,
                      "Warning: non boundary curve with reference %d (patch ref. %d, extremity ref. %d %d) appears "
                      "%d times\n",
                      g.renumc[gc], patch, a, b, e.count);
        }
    }
}

void send_verdict(tvw *w, const int32_t m[3])
{
    const int32_t total = m[0] + m[1] + m[2];
    tvw_sendf(w, 0, "Info: number of boundary curves having degree <= 1: %d\n", m[0]);
    tvw_sendf(w, 0, "      number of boundary curves having degree == 2: %d\n", m[1]);
    tvw_sendf(w, 0, "      number of boundary curves having degree >= 3: %d\n", m[2]);
    tvw_sendf(w, 0, "                                     total number: %d\n", total);
    // The test for degree 3 or more comes first, so a surface with both free and multiply shared
    // curves is called non-manifold. Counts of 4, 10 and 0 give a total of 14 and a manifold with
    // boundary.
    if (m[2] > 0)
        tvw_send(w, 0, "      ==> it is a NON-manifold surface\n");
    else if (m[0] == 0)
        tvw_send(w, 0, "      ==> it is a manifold surface (without boundary)\n");
    else
        tvw_send(w, 0,
                 "      ==> it is a manifold surface with boundary (without boundary if all the curves having degree "
                 "one are degenerate)\n");
    tvw_sendf(w, 0, "- total: %d + %d + %d = %d\n", m[0], m[1], m[2], total);
}

// The free boundary: closed curves, then the components of the open ones,
// each grown from the end B of its first curve by the first unused open
// curve at the current end (a per-point list of the open curves, in order,
// with a cursor past the used ones).
void free_boundary(tvw *w, const check_state &st)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t open = 0, closed = 0;
    for (int32_t gc = 1; gc <= g.ncglo; ++gc) {
        const curve_entry &e = st.curves[gc - 1];
        // This count still includes curves whose two ends are the same point. It is an upper bound
        // for n below, which leaves them out, so the block sized from it is large enough.
        if (e.typc == 1 && e.count == 1) ++open;
    }
    const int32_t npoints = g.npglo;
    // one block: ends (2 per open curve), used flags, per-point heads and
    // cursors, the per-point lists
    const long long ints = 2LL * open + open + (npoints + 2) + (npoints + 2) + 2LL * open;
    // The zero fill is needed: the used flags and the counts in head start from it. The size is
    // positive even without open curves, because of the two per-point arrays.
    auto *block = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ints), sizeof(int32_t)));
    if (!block) {
        tvw_set_malloc_error(w, source_file, __LINE__, "open curves", ints);
        return;
    }
    // The order and lengths here must match the sum above: 2 * open ends, open flags, npoints + 2
    // heads, npoints + 2 cursors and 2 * open list entries.
    int32_t *ends = block, *used = ends + 2 * open, *head = used + open, *cursor = head + npoints + 2,
            *list = cursor + npoints + 2;
    int32_t n = 0;
    for (int32_t gc = 1; gc <= g.ncglo; ++gc) {
        const curve_entry &e = st.curves[gc - 1];
        if (e.typc != 1 || e.count != 1) continue;
        if (e.a == e.b) {
            ++closed;
            if (w->env.verb >= verb_detail)
                tvw_sendf(w, 0,
                          "Info: curve with reference %d (patch ref. %d, extremities ref. %d) is closed or "
                          "degenerate\n",
                          g.renumc[gc], g.renums[e.patch], g.renump[e.a]);
            continue;
        }
        ends[2 * n] = e.a;
        ends[2 * n + 1] = e.b;
        ++n;
    }
    // Counts are stored one place up, so that the running sum makes head[p] the start and head[p +
    // 1] the end of point p's part of the list. For curves 1-2 and 2-3 on 3 points, head becomes
    // 0, 0, 1, 3, 4, and point 2 owns list entries 1 and 2. The highest index used is npoints + 1,
    // hence the two extra places.
    for (int32_t i = 0; i < 2 * n; ++i) ++head[ends[i] + 1];
    for (int32_t p = 1; p <= npoints + 1; ++p) head[p] += head[p - 1];
    for (int32_t p = 0; p <= npoints; ++p) cursor[p] = head[p];
    for (int32_t i = 0; i < n; ++i)
        for (int e = 0; e < 2; ++e) list[cursor[ends[2 * i + e]]++] = i;
    // Filling the list moved each cursor to the end of its part, so the cursors go back to the
    // start before they serve for reading.
    for (int32_t p = 0; p <= npoints; ++p) cursor[p] = head[p];
    // Returns the lowest-numbered unused curve at point p, or -1 when none is left. Used flags are
    // not cleared again, so a cursor only moves forward and the searches together pass over each
    // list entry at most once.
    auto next_at = [&](int32_t p) {
        while (cursor[p] < head[p + 1] && used[list[cursor[p]]]) ++cursor[p];
        return cursor[p] < head[p + 1] ? list[cursor[p]] : -1;
    };
    int32_t components = 0;
    for (int32_t first = 0; first < n; ++first) {
        if (used[first]) continue;
        used[first] = 1;
        const int32_t start = ends[2 * first];
        int32_t current = ends[2 * first + 1];
        int32_t count = 1;
        // Each pass marks a curve as used, so the loop ends after at most n passes. Whichever end
        // matches the current point, the walk continues from the other one. Curves 1-2, 2-3 and
        // 3-1 lead from 2 to 3 and back to 1, giving one component of 3 curves with both
        // extremities at point 1.
        for (int32_t i = next_at(current); i >= 0; i = next_at(current)) {
            used[i] = 1;
            current = ends[2 * i] == current ? ends[2 * i + 1] : ends[2 * i];
            ++count;
        }
        ++components;
        if (w->env.verb < verb_detail) continue;
        if (components == 1) tvw_send(w, 0, "\n");
        // Ten components are listed and the eleventh gives a single line of dots. The loop runs on
        // in silence after that, because the closing message needs the full number.
        if (components <= listed_components)
            tvw_sendf(w, 0,
                      "Analyzis of the boundary curves having degree one: connected component %d extremity ref. %d "
                      "and %d (number of curves %d)\n",
                      components, g.renump[start], g.renump[current], count);
        else if (components == listed_components + 1)
            tvw_send(w, 0, "Analyzis of the boundary curves having degree one: ...\n");
    }
    norvane_free(block);
    tvw_send(w, 0, "\nAnalyzis of the boundary curves having degree one:\n");
    tvw_sendf(w, 0, "- %d curves are closed or degenerate (same reference at both extremities)\n", closed);
    tvw_sendf(w, 0, "- %d curves are open, making %d connected components\n", n, components);
}

bool allocate_work(tvw *w, check_state &st)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const long long ncurves = g.ncglo, npoints = g.npglo;
    // At least one element is requested, since a zero-size allocation may return null and would
    // then look like a failure. On false the caller releases both pointers, which start as null in
    // check_state.
    st.curves = static_cast<curve_entry *>(norvane_calloc(static_cast<size_t>(ncurves > 0 ? ncurves : 1),
                                                          sizeof(curve_entry)));
    if (!st.curves) {
        tvw_set_malloc_error(w, source_file, __LINE__, "curves", 5 * ncurves);
        return false;
    }
    st.coor = static_cast<double *>(norvane_calloc(static_cast<size_t>(3 * (npoints > 0 ? npoints : 1)),
                                                   sizeof(double)));
    if (!st.coor) {
        tvw_set_malloc_error(w, source_file, __LINE__, "coor", 3 * npoints);
        return false;
    }
    // Marking x is enough, because compare_end tests only x and overwrites all three coordinates
    // at the first visit.
    for (long long p = 0; p < npoints; ++p) st.coor[3 * p] = unknown;
    return true;
}

}  // namespace

void check_tsmo(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const bool summary = w->env.verb >= verb_summary;
    if (summary) tvw_send(w, 0, "\ncheck_tsmo (begin) - check input data\n");
    check_state st;
    if (!allocate_work(w, st)) {
        norvane_free(st.curves);
        norvane_free(st.coor);
        return;
    }
    // A negative tolerance stands for not given and takes topo_eps1. It is stored back into the
    // settings, so code that runs later sees the replaced value.
    if (w->tvsenv.eps_ends < 0.0) w->tvsenv.eps_ends = w->tvsenv.topo_eps1;
    st.eps2 = w->tvsenv.eps_ends * w->tvsenv.eps_ends;
    bool stopped = false;
    for (int32_t is = 1; is <= g.ns && !stopped; ++is) {
        for (int32_t ic = 1; ic <= g.TSMO[is].nc && !stopped; ++ic) stopped = !check_curve(w, st, is, ic);
        if (!stopped) check_interior_points(w, is);
    }
    // After a stopped walk the occurrence counts are incomplete, so neither the census nor the
    // verdict is drawn from them.
    if (!stopped) {
        int32_t m[3];
        census(w, st, m);
        if (summary) {
            send_verdict(w, m);
            if (m[0] > 0) free_boundary(w, st);
        }
        // free_boundary can leave a memory error, which must not be overwritten by the topology
        // error or followed by the continuing message.
        if (w->err.status == 0) {
            if (st.fatal)
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY,
                              "check_tsmo (end) - terminating - fatal errors found\n");
            else if (summary)
                tvw_send(w, 0, "check_tsmo (end) - continuing\n");
        }
    }
    norvane_free(st.curves);
    norvane_free(st.coor);
}
