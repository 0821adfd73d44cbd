// The rounds of the boundary checks between the curve discretization and the
// patch meshing.
#include "classic/checks/boundary_checks.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_rounds = 20;  // the well-definedness round lines and the final count

enum class check_kind { close, adjacent, well_defined };

// The periodicity class of the CAD face of patch is (0 none): only the
// first patch of a class is checked, the others are its copies.
int32_t face_class(const tvw *w, int32_t is)
{
    const tvs_services *s = w->services;
    if (!s || !s->has_periodicity || !s->face_classes.start || !s->face_classes.members) return 0;
    const tvw_tvs_glo &g = w->tvs_glo;
    // The class lists hold CAD face numbers, so the patch is first mapped to its face, through
    // `renums` when that table exists, else through the `refs` of its `TSMO` record.
    const int32_t face = g.renums ? g.renums[is] : g.TSMO[is].refs;
    const tvs_classes &c = s->face_classes;
    // `start` delimits the members of a class: with start[1] = 1 and start[2] = 4, members 1 to 3
    // belong to class 1. Classes count from 1, which leaves 0 free for "none".
    for (int32_t k = 1; k <= c.count; ++k)
        for (int32_t m = c.start[k]; m < c.start[k + 1]; ++m)
            if (c.members[m] == face) return k;
    return 0;
}

// One round of a check over every patch; false when the pass must stop.
bool check_patches(tvw *w, check_kind kind, double *tmin)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tvs_boundary_edge *ta = nullptr;
    int32_t capacity = 0;
    if (kind != check_kind::adjacent) {
        // The capacity is taken from the present `TC2D` at each round, because the splits of the
        // round before may have added edges. The adjacent check takes no edge table, so `ta` stays
        // null for it.
        capacity = max_patch_boundary_edges(w);
        if (w->err.status) return false;
        ta = static_cast<tvs_boundary_edge *>(norvane_calloc(static_cast<size_t>(capacity) + 1, sizeof(*ta)));
        if (!ta) {
            tvw_set_malloc_error(w, source_file, __LINE__, "ta", capacity + 1LL);
            return false;
        }
    }
    const int32_t classes = w->services && w->services->has_periodicity ? w->services->face_classes.count : 0;
    int32_t *checked = nullptr;  // per face class, the patch checked for it
    if (classes > 0) {
        checked = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(classes) + 1, sizeof(int32_t)));
        if (!checked) {
            norvane_free(ta);
            tvw_set_malloc_error(w, source_file, __LINE__, "periodic class map", classes + 1LL);
            return false;
        }
    }
    // Reset once per pass and not per patch: the marks of the patches add up on one stack, which
    // `ModifMC3d` then splits together.
    g.npil = 0;
    bool go_on = true;
    for (int32_t is = 1; is <= g.ns && go_on; ++is) {
        const int32_t cl = checked ? face_class(w, is) : 0;
        if (cl > 0 && cl <= classes) {
            if (checked[cl]) continue;
            checked[cl] = is;
        }
        switch (kind) {
        case check_kind::close:
            CheckCloseEdges(w, is, ta, capacity);
            // An error here costs only the patch at hand: it is reported and cleared, and the loop
            // goes on. The adjacent check differs, since its error stays set and ends the pass.
            if (w->err.status) tvw_sendf(w, 0, "CheckCloseEdges: error %d for patch %d\n", w->err.status, is);
            tvw_clear_error(w);
            break;
        case check_kind::adjacent:
            CheckAdjacentEdges(w, is, tmin);
            if (w->err.status) go_on = false;
            break;
        case check_kind::well_defined:
            g.TC2D[is].side = g.TSMO[is].side;
            CheckWellDefined(w, is, ta, capacity);
            if (w->err.status) tvw_sendf(w, 0, "CheckWellDefined: error %d for patch %d\n", w->err.status, is);
            tvw_clear_error(w);
            break;
        }
    }
    norvane_free(checked);
    norvane_free(ta);
    return go_on;
}

const char *check_name(check_kind kind)
{
    switch (kind) {
    case check_kind::close: return "CheckCloseEdges";
    case check_kind::adjacent: return "CheckAdjacentEdges";
    case check_kind::well_defined: break;
    }
    return "CheckWellDefined";
}

// Up to `rounds` rounds of one check, each with marks followed by the
// splits and the rebuilt boundaries.
void run_rounds(tvw *w, check_kind kind, int32_t rounds, double *tmin)
{
    for (int32_t r = 1; r <= rounds; ++r) {
        switch (kind) {
        case check_kind::close: tvw_sendf(w, 0, "CheckCloseEdges %d/%d\n", r, rounds); break;
        case check_kind::adjacent: tvw_sendf(w, 0, "CheckAdjacentEdges %d/%d\n", r, rounds); break;
        case check_kind::well_defined:
            if (w->tvsenv.verb >= verb_rounds) tvw_sendf(w, 0, "CheckWellDefined %d/%d\n", r, rounds);
            break;
        }
        // A round without marks ends the check early: the boundaries would stay as they are, and
        // another round would have nothing new to look at.
        if (!check_patches(w, kind, tmin) || w->tvs_glo.npil == 0) return;
        // `iglopmax` has to be read before `ModifMC3d` raises it, or the count of added points
        // would come out as 0.
        const int32_t marks = w->tvs_glo.npil, points_before = w->tvs_glo.C3D.iglopmax;
        ModifMC3d(w);
        if (w->err.status) return;
        if (w->tvsenv.verb >= verb_rounds)
            tvw_sendf(w, 0, "%s round %d: %d marked edges, %d points added\n", check_name(kind), r, marks,
                      w->tvs_glo.C3D.iglopmax - points_before);
        // The rebuild also follows the last round, so that the boundaries left behind contain the
        // points just added.
        create_tc2d(w);
        if (w->err.status) return;
    }
}

}  // namespace

void tvs_boundary_check_rounds(tvw *w)
{
    const tvs_env &t = w->tvsenv;
    tvw_tvs_glo &g = w->tvs_glo;
    if (t.CheckCloseEdges <= 0 && t.CheckAdjacentEdges <= 0 && t.CheckWellDefined <= 0) return;
    // A maximum of 0 or less runs no round. The order matters, as each later check works on
    // boundaries already split by the earlier ones.
    run_rounds(w, check_kind::close, t.CheckCloseEdges, nullptr);
    if (w->err.status) return;
    if (t.CheckAdjacentEdges > 0) {
        double *tmin = static_cast<double *>(norvane_calloc(static_cast<size_t>(g.npglo) + 1, sizeof(double)));
        if (!tmin) return tvw_set_malloc_error(w, source_file, __LINE__, "tmin", g.npglo + 1LL);
        run_rounds(w, check_kind::adjacent, t.CheckAdjacentEdges, tmin);
        norvane_free(tmin);
        if (w->err.status) return;
    }
    // `ModifMC3d` leaves `npil` as it was, so marks of an earlier check may still be counted.
    // Without this reset they would pass for well-definedness marks when that check has no rounds.
    g.npil = 0;
    run_rounds(w, check_kind::well_defined, t.CheckWellDefined, nullptr);
    if (w->err.status) return;
    if (w->env.verb >= verb_rounds && g.npil != 0)
        tvw_sendf(w, 0, "CheckWellDefined: %d problematic curves, first curve %d\n", g.npil, g.PilAretes[0]);
}
