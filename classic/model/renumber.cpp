/*
 * Turns the references of patches, curves and points into positions in sorted tables, then derives
 * the marks of two-curve cycles, the chains of patch curves that share a global curve, and the
 * direction of each copy along the first entry of its chain. The steps pass their results on
 * through `tvs_glo`: RenumTV leaves compact numbers that the later steps use as array indices, and
 * set_curve_directions follows the chains that set_curve_lists built. Patches, curves and chain
 * entries count from 1, which leaves 0 free to mean "none" or "end of chain". A failure is
 * recorded in the workspace and ends the step early.
 */
#include "classic/model/renumber.h"

#include <cstddef>

#include "classic/model/curve_identity.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_counts = 10;   // counts and step names
constexpr int32_t verb_listing = 70;  // listings

// Frees what the pointer held before, so it must be null or own its block on entry. The new block
// is zeroed, which the chain builders rely on: a head of 0 is an empty chain. After a failure the
// pointer is null.
template <typename T>
bool allocate(tvw *w, T *&pointer, long long count, const char *field)
{
    norvane_free(pointer);
    pointer = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    if (pointer) return true;
    tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return false;
}

// A curve carried by two patches counts twice here; the tables and chains are sized by this
// number, not by `ncglo`.
int32_t patch_curve_count(const tvw_tvs_glo &g)
{
    int32_t count = 0;
    for (int32_t is = 1; is <= g.ns; ++is) count += g.TSMO[is].nc;
    return count;
}

// Sorts a[1..n] and keeps the first of each run of equal values; the number
// of distinct values.
int32_t sort_unique(int32_t *a, int32_t n)
{
    // Sorting brings equal values together, so comparing with the last kept one is enough: 7 3 7 1
    // becomes 1 3 7 7, then 1 3 7 with 3 returned. Entries past the returned count are leftovers
    // and must not be searched.
    heapsort_int(a, n);
    int32_t kept = 0;
    for (int32_t i = 1; i <= n; ++i)
        if (kept == 0 || a[i] != a[kept]) a[++kept] = a[i];
    return kept;
}

// ---- RenumTV -----------------------------------------------------------------------

bool allocate_tables(tvw *w, int32_t C)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // One slot more than the items, since index 0 stays unused; the chain of && stops at the first
    // failed allocation.
    return allocate(w, g.renums, static_cast<long long>(g.ns) + 1, "tvw->tvs_glo.renums") &&
           allocate(w, g.renumc, static_cast<long long>(C) + 1, "tvw->tvs_glo.renumc") &&
           allocate(w, g.renump, 2LL * C + 1, "tvw->tvs_glo.renump");
}

void fill_tables(tvw_tvs_glo &g)
{
    // k runs over the patch curves in patch order; curve k puts its ends at 2k - 1 and 2k, so
    // curve 3 fills slots 5 and 6.
    int32_t k = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        g.renums[is] = g.TSMO[is].refs;
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            ++k;
            g.renumc[k] = c.refc;
            g.renump[2 * k - 1] = c.refp1;
            g.renump[2 * k] = c.refp2;
        }
    }
}

// Sorts the three tables; the number of distinct surface references.
int32_t sort_tables(tvw *w, int32_t C)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const bool verbose = w->env.verb >= verb_counts;
    if (verbose) tvw_sendf(w, 0, "Sort surfaces: %d\n", g.ns);
    const int32_t surfaces = sort_unique(g.renums, g.ns);
    if (verbose) tvw_sendf(w, 0, "Sort curves:   %d\n", C);
    g.ncglo = sort_unique(g.renumc, C);
    if (verbose) tvw_sendf(w, 0, "Sort points:   %d\n", 2 * C);
    g.npglo = sort_unique(g.renump, 2 * C);
    return surfaces;
}

// Needs the sorted tables and `renums` without repeats, because it is searched over all ns
// entries. Each reference was copied into its table by fill_tables, so each search finds it: with
// surfaces 10 and 40, reference 40 becomes 2.
void replace_references(tvw_tvs_glo &g)
{
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &S = g.TSMO[is];
        S.refs = int_bsearch(g.renums, g.ns, S.refs);
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            c.refc = int_bsearch(g.renumc, g.ncglo, c.refc);
            c.refp1 = int_bsearch(g.renump, g.npglo, c.refp1);
            c.refp2 = int_bsearch(g.renump, g.npglo, c.refp2);
        }
    }
}

// Relies on `refs` being a permutation of 1..ns, so that each slot of the new array is filled
// exactly once.
void order_patches(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    bool in_place = true;
    for (int32_t is = 1; is <= g.ns && in_place; ++is) in_place = g.TSMO[is].refs == is;
    if (in_place) return;
    tsmo_patch *moved = nullptr;
    if (!allocate(w, moved, static_cast<long long>(g.ns) + 1, "TSnew")) return;
    for (int32_t is = 1; is <= g.ns; ++is) moved[g.TSMO[is].refs] = g.TSMO[is];
    // Only the outer array is released: the copied records still point to the same curve arrays,
    // which now belong to the new one.
    norvane_free(g.TSMO);
    g.TSMO = moved;
}

// ---- set_cycles ------------------------------------------------------------------

struct cycle_lists {
    int32_t *head = nullptr;  // per global point, the first entry of its chain
    int32_t *next = nullptr;  // per entry
    int32_t *is = nullptr;
    int32_t *ic = nullptr;
    int32_t *ig = nullptr;    // the larger end
    // Releases the work arrays on every way out of set_cycles, including its early returns.
    ~cycle_lists()
    {
        norvane_free(head);
        norvane_free(next);
        norvane_free(is);
        norvane_free(ic);
        norvane_free(ig);
    }
};

// Guards the use of the point numbers as indices into `head`, which has entries for 0..npglo only.
bool ends_in_range(tvw *w, const tsmo_curve &c, int32_t is, int32_t ic)
{
    const int32_t n = w->tvs_glo.npglo;
    if (c.refp1 >= 1 && c.refp1 <= n && c.refp2 >= 1 && c.refp2 <= n) return true;
    tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_cycles: curve %d of patch %d: points %d %d not in 1..%d\n",
                  ic, is, c.refp1, c.refp2, n);
    return false;
}

// ---- Curve lists -------------------------------------------------------------------

int tarnel_face_edge_is_fixed_at(tvw *w, int32_t is, const tsmo_curve &c)
{
    // `renums` is sorted and patch is has `refs` = is after RenumTV, so `renums[is]` is the given
    // reference of this patch.
    return tarnel_face_edge_is_fixed(w, w->tvs_glo.renums ? w->tvs_glo.renums[is] : 0, c.iccad);
}

void list_representatives(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    tvw_send(w, 0, "\n    GLOBAL:    Curve    LOCAL:   Surface     Curve\n");
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        const int32_t k = g.curv_head[igloc];
        if (k == 0) continue;
        tvw_sendf(w, 0, "          %10d          %10d%10d\n", igloc, g.curv_list[3 * (k - 1) + 1],
                  g.curv_list[3 * (k - 1) + 2]);
    }
}

// ---- Curve directions ------------------------------------------------------------

double curve_length(const tsmo_curve &c) { return (c.s3d && c.np >= 1) ? c.s3d[c.np] : 0.0; }

// Only a closed curve gets past the first test, as its ends cannot tell the two directions apart.
int32_t representative_direction(const tvw *w, const tsmo_curve &c)
{
    if (c.refp1 != c.refp2) return 1;
    if (c.degenerated) return 0;
    if (!w->services || !w->services->use_deprecated_lineic_mesher) return 1;
    return curve_length(c) <= w->tvsenv.topo_eps1 ? 0 : 1;
}

void take_representative_length(tsmo_curve &c, double L0)
{
    const double L = curve_length(c);
    // A zero length would divide by zero below; a nonzero one also proves that `s3d` exists and
    // has a last entry.
    if (L == 0.0 || L == L0) return;
    const double scale = L0 / L;
    c.s3d[1] = 0.0;
    for (int32_t i = 2; i <= c.np - 1; ++i) c.s3d[i] *= scale;
    // Both ends are set rather than scaled, so rounding cannot make the copy's length differ from
    // L0. With L = 2 and L0 = 3, the values 0, 0.5, 2 become 0, 0.75, 3.
    c.s3d[c.np] = L0;
}

}  // namespace

void RenumTV(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (g.ns > 0 && !g.TSMO) return;
    const int32_t C = patch_curve_count(g);
    if (!allocate_tables(w, C)) return;
    fill_tables(g);
    // Must be tested before any reference is replaced: fewer distinct values than patches means
    // that two patches would get the same position.
    if (sort_tables(w, C) != g.ns) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY,
                      "RenumTV: at least two surfaces have the same reference\n");
        return;
    }
    replace_references(g);
    order_patches(w);
}

void set_cycles(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (w->env.verb >= verb_counts) tvw_send(w, 0, "set_cycles\n");
    if (g.ns > 0 && !g.TSMO) return;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) g.TSMO[is].TC[ic].cycle = 0;
    const long long entries = static_cast<long long>(patch_curve_count(g)) + 1;
    cycle_lists l;
    if (!allocate(w, l.head, static_cast<long long>(g.npglo) + 1, "head") ||
        !allocate(w, l.next, entries, "list_next") || !allocate(w, l.is, entries, "list_is") ||
        !allocate(w, l.ic, entries, "list_ic") || !allocate(w, l.ig, entries, "list_ig"))
        return;
    int32_t k = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            if (!ends_in_range(w, c, is, ic)) return;
            // Chains are keyed by the smaller end and compared by the larger, so curves 2-5 and
            // 5-2 meet in the chain of point 2 whatever their direction.
            const int32_t a = c.refp1 < c.refp2 ? c.refp1 : c.refp2;
            const int32_t b = c.refp1 < c.refp2 ? c.refp2 : c.refp1;
            ++k;
            int32_t last = 0;
            // The walk goes on after a match, both to mark every earlier curve between the same
            // ends and to find the tail where entry k is appended.
            for (int32_t e = l.head[a]; e != 0; e = l.next[e]) {
                last = e;
                if (l.ig[e] != b) continue;
                tsmo_curve &other = g.TSMO[l.is[e]].TC[l.ic[e]];
                // Equal `refc` means two copies of one global curve, seen from two patches, which
                // is no cycle.
                if (other.refc != c.refc) other.cycle = c.cycle = 1;
            }
            l.next[k] = 0;
            l.is[k] = is;
            l.ic[k] = ic;
            l.ig[k] = b;
            if (last == 0)
                l.head[a] = k;
            else
                l.next[last] = k;
        }
}

void set_curve_lists(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (g.ns > 0 && !g.TSMO) return;
    const int32_t C = patch_curve_count(g);
    if (!allocate(w, g.curv_head, static_cast<long long>(g.ncglo) + 1, "tvw->tvs_glo.curv_head") ||
        !allocate(w, g.curv_list, 3LL * C, "tvw->tvs_glo.curv_list"))
        return;
    int32_t k = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            if (c.refc < 1 || c.refc > g.ncglo) {
                tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA,
                              "set_curve_lists: curve %d of patch %d: refc %d not in 1..%d\n", ic, is, c.refc, g.ncglo);
                return;
            }
            ++k;
            // Entry k starts at 3(k - 1): the next entry's number, the patch, the curve.
            int32_t *entry = g.curv_list + 3 * (k - 1);
            entry[1] = is;
            entry[2] = ic;
            int32_t &head = g.curv_head[c.refc];
            // A fixed copy goes in front even when the chain has a head. With copies 1 to 4 of
            // which 2 and 4 are fixed, the chain becomes 4, 2, 1, 3.
            if (tarnel_face_edge_is_fixed_at(w, is, c) || head == 0) {
                entry[0] = head;
                head = k;
                continue;
            }
            // The head is nonzero here, so the walk to the tail starts on a real entry.
            int32_t last = head;
            while (g.curv_list[3 * (last - 1)] != 0) last = g.curv_list[3 * (last - 1)];
            entry[0] = 0;
            g.curv_list[3 * (last - 1)] = k;
        }
    if (w->env.verb >= verb_listing) list_representatives(w);
}

void set_curve_directions(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (!g.curv_head || !g.curv_list || (g.ns > 0 && !g.TSMO)) return;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            tsmo_curve &c = g.TSMO[is].TC[ic];
            const int32_t k = c.refc >= 1 && c.refc <= g.ncglo ? g.curv_head[c.refc] : 0;
            if (k == 0) continue;
            const int32_t is0 = g.curv_list[3 * (k - 1) + 1];
            const int32_t ic0 = g.curv_list[3 * (k - 1) + 2];
            // The representative keeps its points and its length, so the copies can be treated in
            // any order.
            if (is0 == is && ic0 == ic) {
                c.sens = representative_direction(w, c);
                continue;
            }
            int32_t direction = 0;
            set_sens_parcours(w, is0, ic0, is, ic, &direction);
            if (w->err.status) return;
            c.sens = direction;
            // The copy's points are dropped only once its direction has been found without error.
            norvane_free(c.xyz);
            c.xyz = nullptr;
            take_representative_length(c, curve_length(g.TSMO[is0].TC[ic0]));
        }
}
