/*
 * Applies a skeleton to the model's patches by running a fixed table of stages, stopping at the
 * first one that sets the workspace's error status. The stages share the patch array in the
 * workspace and one work record, which carries the expected curve counts and the null curves set
 * aside early and put back last. Order matters: curves are named by their position in a patch, so
 * each stage relies on the list exactly as the previous ones left it. Patches, curves and points
 * count from 1, and slot 0 of a curve array stays unused.
 */
#include "classic/model/skeleton.h"

#include <cstddef>

#include "classic/model/curve_split.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_title = 10;
constexpr int32_t verb_preserved = 90;
constexpr double far_away = 1e38;

// Stage numbers of the error text.
constexpr int32_t stage_checks = 1;
// Stages 3 and 6 have no number here because they make no check that can fail.
constexpr int32_t stage_null_curves = 2;
constexpr int32_t stage_vertices = 4;
constexpr int32_t stage_ends = 5;
constexpr int32_t stage_links = 7;
constexpr int32_t stage_preserved = 9;

bool failed(const tvw *w) { return w->err.status != 0; }

// The caller passes its own line number, so the error record points at the check that failed and
// not at this helper.
void stage_error(tvw *w, int line, int32_t stage, int32_t is, int32_t ic, int32_t nc)
{
    tvw_set_error(w, source_file, line, TVW_ERR_DATA, "modify_tsmo_using_skeleton: stage %d is %d ns %d ic %d nc %d\n",
                  stage, is, w->tvs_glo.ns, ic, nc);
}

bool patch_ok(const tvw *w, int32_t is) { return is >= 1 && is <= w->tvs_glo.ns; }
bool curve_ok(const tvw *w, int32_t is, int32_t ic) { return patch_ok(w, is) && ic >= 1 && ic <= w->tvs_glo.TSMO[is].nc; }
// Gives 0 for a patch number out of range, so an error text about a bad patch can be built without
// indexing the patch array.
int32_t nc_of(const tvw *w, int32_t is) { return patch_ok(w, is) ? w->tvs_glo.TSMO[is].nc : 0; }

void release_curve(tsmo_curve &c)
{
    tsmo_curve_free(&c);
    norvane_free(c.subcurves);
    c.subcurves = nullptr;
    c.nsub = 0;
}

// Interface edge i (1..nE) ends a curve when the next edge does not start
// where it ends (the closing pair after the last edge starts at 0).
bool ends_curve(const sk *s, int32_t i) { return s->E[2 * (i - 1) + 1] != s->E[2 * i]; }
// At the last edge this reads the entry after it, which must also be 1; otherwise the last patch
// is not counted and the patch totals disagree.
bool next_starts_patch(const sk *s, int32_t i) { return s->ERef[i + 1] == 1; }

struct skeleton_work {
    tsmo_curve *stackc = nullptr;  // preserved null curves, their patch in `refc`
    int32_t nstackc = 0;
    int32_t *expected = nullptr;   // per patch: its expected number of curves

    // Frees the curves still held here, which after a failure are those not yet handed back to a
    // patch. With nstackc at 0 the loop does not touch a null stackc.
    void release()
    {
        for (int32_t i = 1; i <= nstackc; ++i) release_curve(stackc[i]);
        norvane_free(stackc);
        norvane_free(expected);
        stackc = nullptr;
        expected = nullptr;
        nstackc = 0;
    }
};

// ---- Stage 1 ------------------------------------------------------------------------

void check_counts(tvw *w, const sk *s, skeleton_work &k)
{
    const int32_t ns = w->tvs_glo.ns;
    k.expected = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ns) + 1, sizeof(int32_t)));
    if (!k.expected) {
        tvw_set_malloc_error(w, source_file, __LINE__, "expected", static_cast<long long>(ns) + 1);
        return;
    }
    // Expected count is the present count, less one per null curve, plus one per additional
    // vertex, since a split makes one curve into two: 4 curves with 1 null and 2 vertices give 4 -
    // 1 + 2 = 5.
    for (int32_t is = 1; is <= ns; ++is) k.expected[is] = w->tvs_glo.TSMO[is].nc;
    for (int32_t i = 0; i < s->nNC; ++i) {
        const int32_t is = s->NC[2 * i], ic = s->NC[2 * i + 1];
        if (!patch_ok(w, is)) return stage_error(w, __LINE__, stage_checks, is, ic, 0);
        --k.expected[is];
    }
    for (int32_t i = 0; i < s->nAV; ++i) {
        const int32_t is = s->AV[3 * i + 1], ic = s->AV[3 * i + 2];
        if (!patch_ok(w, is)) return stage_error(w, __LINE__, stage_checks, is, ic, 0);
        ++k.expected[is];
    }
    // c counts the patches closed so far. ERef holds the curve's number within its patch, so on
    // the last edge of a patch's last curve it equals the patch's curve count.
    int32_t c = 0;
    for (int32_t i = 1; i <= s->nE; ++i) {
        if (!ends_curve(s, i) || !next_starts_patch(s, i)) continue;
        ++c;
        // c > ns is tested first, because expected has no entry beyond ns.
        if (c > ns || s->ERef[i] != k.expected[c])
            return stage_error(w, __LINE__, stage_checks, c, s->ERef[i], c <= ns ? k.expected[c] : 0);
    }
    if (c != ns) stage_error(w, __LINE__, stage_checks, c, 0, 0);
}

// ---- Curve removal ------------------------------------------------------------------

// Patch is without curve ic (moved out by the caller): a new curve array.
bool drop_from_patch(tvw *w, int32_t is, int32_t ic)
{
    tsmo_patch &S = w->tvs_glo.TSMO[is];
    const int32_t size = S.nc;  // nc - 1 curves, from 1
    tsmo_curve *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(size), sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", size);
        return false;
    }
    // Curves are copied as plain structs, so their arrays now belong to the new list and only the
    // old list itself is freed. Curves after ic move down by one number.
    int32_t n = 0;
    for (int32_t j = 1; j <= S.nc; ++j)
        if (j != ic) TCnew[++n] = S.TC[j];
    norvane_free(S.TC);
    S.TC = TCnew;
    S.nc = n;
    return true;
}

// Compares only the first and last uv points, each axis scaled first: ends 0.01 apart in u with a
// scale of 2 measure 0.02. A distance equal to eps counts as short, and so does a curve without uv
// points.
bool short_in_domain(const tsmo_patch &S, const tsmo_curve &c, double eps)
{
    if (!c.uv || c.np < 1) return true;
    const double du = (c.uv[2 * (c.np - 1)] - c.uv[0]) * S.uvscale[0];
    const double dv = (c.uv[2 * (c.np - 1) + 1] - c.uv[1]) * S.uvscale[1];
    return du * du + dv * dv <= eps * eps;
}

void remove_null_curves(tvw *w, const sk *s, skeleton_work &k)
{
    k.stackc = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(s->nNC) + 1, sizeof(tsmo_curve)));
    if (!k.stackc) {
        tvw_set_malloc_error(w, source_file, __LINE__, "stackc", static_cast<long long>(s->nNC) + 1);
        return;
    }
    // Going backwards keeps the listed numbers valid when a patch's null curves are listed in
    // increasing order: with curves 2 and 4, removing 2 first would turn 4 into 3.
    for (int32_t i = s->nNC - 1; i >= 0; --i) {
        const int32_t is = s->NC[2 * i], ic = s->NC[2 * i + 1];
        if (!curve_ok(w, is, ic)) return stage_error(w, __LINE__, stage_null_curves, is, ic, nc_of(w, is));
        tsmo_patch &S = w->tvs_glo.TSMO[is];
        // Copied before the drop, which leaves this copy as the sole holder of the curve's arrays;
        // it must then be released or stacked.
        tsmo_curve c = S.TC[ic];
        if (!drop_from_patch(w, is, ic)) return;
        if (short_in_domain(S, c, w->tvsenv.eps_pardom)) {
            release_curve(c);
            continue;
        }
        if (w->env.verb >= verb_preserved)
            tvw_sendf(w, 0, "warning, null curve %d %d will be preserved (large in the parametric domain)\n", is, ic);
        // refc is free to carry the patch number, since the curve is outside the numbering until
        // it is restored.
        c.refc = is;
        k.stackc[++k.nstackc] = c;
    }
}

// Every patch curve whose refc is -1 leaves its patch.
void remove_marked_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Curves are visited from the last down, so the shift after a removal moves only curves
    // already looked at. The array is read afresh each time because a removal replaces it.
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = g.TSMO[is].nc; ic >= 1; --ic) {
            if (g.TSMO[is].TC[ic].refc != -1) continue;
            tsmo_curve c = g.TSMO[is].TC[ic];
            if (!drop_from_patch(w, is, ic)) return;
            release_curve(c);
        }
}

// ---- Stages 3 to 7 ------------------------------------------------------------------

void number_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Numbers run on across patches: patches of 3 and 2 curves get 1 to 3 and 4 to 5. Being
    // unique, a number identifies one single curve to insert_tsmo_point.
    int32_t next = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        S.npb = S.nc;
        S.nref2d = S.nc;
        for (int32_t ic = 1; ic <= S.nc; ++ic) S.TC[ic].refc = ++next;
    }
    g.topo_iglocmax = next;
}

void insert_vertices(tvw *w, const sk *s)
{
    // Each entry is a triple of vertex, patch and curve. The curve number is checked against the
    // list as earlier splits left it, so the entries must be taken in order.
    for (int32_t i = 0; i < s->nAV; ++i) {
        const int32_t v = s->AV[3 * i], is = s->AV[3 * i + 1], ic = s->AV[3 * i + 2];
        if (!curve_ok(w, is, ic)) return stage_error(w, __LINE__, stage_vertices, is, ic, nc_of(w, is));
        insert_tsmo_point(w, w->tvs_glo.TSMO[is].TC[ic].refc, s->P + 3 * (v - 1));
        if (failed(w)) return;
    }
}

void set_curve_ends(tvw *w, const sk *s)
{
    // first is the edge that opens the current chain. The patch number advances when curve 1
    // appears, so a skeleton whose first chain is not curve 1 leaves c at 0 and fails the check.
    int32_t c = 0, first = 1;
    for (int32_t i = 1; i <= s->nE; ++i) {
        if (!ends_curve(s, i)) continue;
        const int32_t ic = s->ERef[i];
        if (ic == 1) ++c;
        if (!curve_ok(w, c, ic)) return stage_error(w, __LINE__, stage_ends, c, ic, nc_of(w, c));
        tsmo_curve &curve = w->tvs_glo.TSMO[c].TC[ic];
        // Vertex numbers go through PRef to become point references: for edges (5,8), (8,9), (9,6)
        // the ends are PRef[5] and PRef[6].
        curve.refp1 = s->PRef[s->E[2 * (first - 1)]];
        curve.refp2 = s->PRef[s->E[2 * (i - 1) + 1]];
        first = i + 1;
    }
    if (c != w->tvs_glo.ns) stage_error(w, __LINE__, stage_ends, c, 0, 0);
}

void link_vertices(tvw *w, const sk *s)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // LV is a flat list of groups, each a count followed by that many vertices. A count below 1
    // has nothing after it, so only the count is stepped over.
    for (int32_t group = 0, at = 0; group < s->nLV; ++group) {
        const int32_t count = s->LV[at++];
        if (count < 1) continue;
        const int32_t u = s->PRef[s->LV[at]];
        for (int32_t m = 1; m < count; ++m) {
            const int32_t other = s->PRef[s->LV[at + m]];
            // The reference may occur on several curves and patches, so the whole model is
            // searched for each replaced vertex.
            for (int32_t is = 1; is <= g.ns; ++is)
                for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                    tsmo_curve &c = g.TSMO[is].TC[ic];
                    if (c.refp1 == other) c.refp1 = u;
                    if (c.refp2 == other) c.refp2 = u;
                }
        }
        at += count;
    }
}

void link_curves(tvw *w, const sk *s)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // Numbering restarts here, so the first group that keeps its curves gets 1.
    g.topo_iglocmax = 0;
    bool deletes = false;
    for (int32_t group = 0, at = 0; group < s->nLC; ++group) {
        const int32_t count = s->LC[at++];
        if (count < 0) continue;
        // A count of 0 is still followed by one patch and curve pair, the curve to delete; a
        // negative count has no pairs.
        const int32_t members = count == 0 ? 1 : count;
        const int32_t refc = count == 0 ? -1 : ++g.topo_iglocmax;
        deletes = deletes || count == 0;
        for (int32_t m = 0; m < members; ++m, at += 2) {
            const int32_t is = s->LC[at], ic = s->LC[at + 1];
            if (!curve_ok(w, is, ic)) return stage_error(w, __LINE__, stage_links, is, ic, nc_of(w, is));
            g.TSMO[is].TC[ic].refc = refc;
        }
    }
    // Deletion waits until all groups are read, because removing a curve earlier would shift the
    // numbers that later groups use.
    if (deletes) remove_marked_curves(w);
}

// ---- Stage 9 ------------------------------------------------------------------------

double distance2(const double *a, const double *b)
{
    double d2 = 0.0;
    for (int d = 0; d < 3; ++d) d2 += (a[d] - b[d]) * (a[d] - b[d]);
    return d2;
}

// The point number of the end of S's curves nearest in space to x.
int32_t nearest_end_point(const tsmo_patch &S, const double *x)
{
    // Needs at least one curve. The first curve's start is the answer when x is null or no curve
    // has a 3D polyline.
    int32_t best = S.TC[1].refp1;
    double best_d2 = far_away;
    for (int32_t ic = 1; ic <= S.nc && x; ++ic) {
        const tsmo_curve &c = S.TC[ic];
        if (!c.xyz || c.np < 1) continue;
        const double d1 = distance2(x, c.xyz), d2 = distance2(x, c.xyz + 3 * (c.np - 1));
        // The comparison is strict, so among equally near ends the first one met is kept.
        if (d1 < best_d2) {
            best_d2 = d1;
            best = c.refp1;
        }
        if (d2 < best_d2) {
            best_d2 = d2;
            best = c.refp2;
        }
    }
    return best;
}

void restore_preserved(tvw *w, skeleton_work &k)
{
    tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t i = 1; i <= k.nstackc; ++i) {
        tsmo_curve &c = k.stackc[i];
        const int32_t is = c.refc;
        // A patch left with no curves has no end point to attach to, so this is an error.
        if (!patch_ok(w, is) || g.TSMO[is].nc == 0)
            return stage_error(w, __LINE__, stage_preserved, is, i, nc_of(w, is));
        tsmo_patch &S = g.TSMO[is];
        // Room for the unused slot 0, the present curves and the restored one.
        const int32_t size = S.nc + 2;
        tsmo_curve *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(size), sizeof(tsmo_curve)));
        if (!TCnew) {
            tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", size);
            return;
        }
        for (int32_t ic = 1; ic <= S.nc; ++ic) TCnew[ic] = S.TC[ic];
        // Searched only now, after the vertex links, so the point found already carries its final
        // reference.
        const int32_t point = nearest_end_point(S, c.xyz);
        c.refp1 = point;
        c.refp2 = point;
        // Continues from the highest number given to the link groups, so the restored curve shares
        // its number with none of them.
        c.refc = ++g.topo_iglocmax;
        TCnew[S.nc + 1] = c;
        // Emptying the stack entry keeps the final release from freeing arrays the patch now
        // holds.
        c = tsmo_curve{};  // owned by the patch now
        norvane_free(S.TC);
        S.TC = TCnew;
        ++S.nc;
    }
}

}  // namespace

void modify_tsmo_using_skeleton(tvw *w, sk *s)
{
    if (w->env.verb >= verb_title) tvw_sendf(w, 0, "modify_tsmo_using_skeleton: %d patches\n", w->tvs_glo.ns);
    skeleton_work k;
    using stage = void (*)(tvw *, const sk *, skeleton_work &);
    // The lambdas capture nothing, so they convert to plain function pointers and give every stage
    // the same signature.
    static const stage stages[] = {
        check_counts,
        remove_null_curves,
        [](tvw *v, const sk *, skeleton_work &) { number_curves(v); },
        [](tvw *v, const sk *t, skeleton_work &) { insert_vertices(v, t); },
        [](tvw *v, const sk *t, skeleton_work &) { set_curve_ends(v, t); },
        [](tvw *v, const sk *t, skeleton_work &) { link_vertices(v, t); },
        [](tvw *v, const sk *t, skeleton_work &) { link_curves(v, t); },
        [](tvw *v, const sk *, skeleton_work &m) { restore_preserved(v, m); },
    };
    // Stages report failure only through the workspace status, so it is tested after each one; the
    // clean-up below runs either way.
    for (stage f : stages) {
        f(w, s, k);
        if (failed(w)) break;
    }
    k.release();
    clear_sk(s);
}
