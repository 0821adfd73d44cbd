// Orientation of the classic surface mesh and its counts.
#include "classic/mesh/surface_orientation.h"

#include <algorithm>
#include <cstring>

#include "classicmodel/kvshare.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";
// These thresholds are compared with tvsenv.verb: the announcement of the step, the sign of every
// patch, and the table of counts.
constexpr int32_t verb_steps = 10;
constexpr int32_t verb_listing = 70;
constexpr int32_t verb_counts = 100;
constexpr int32_t box_corners = 4;

// Corner count of the elements of a patch mesh (the sides walked), from its
// element name; 0 for an unknown name.
int32_t corner_count(const ms &M, int32_t *nodes)
{
    const char *e = M.element;
    // The comma operator stores the node count first and then returns the corner count. For p2
    // that is 6 nodes and 3 corners, the corners being the first entries of each element in F.
    if (!std::strcmp(e, "p1")) return *nodes = 3, 3;
    if (!std::strcmp(e, "p2")) return *nodes = 6, 3;
    if (!std::strcmp(e, "q1.0") || !std::strcmp(e, "q1.1")) return *nodes = 4, 4;
    if (!std::strcmp(e, "q2.0") || !std::strcmp(e, "q2.1")) return *nodes = 8, 4;
    return *nodes = 0, 0;
}

// A mesh without references has no domain elements at all, so it yields neither sides nor counts.
bool domain_element(const ms &M, int32_t e) { return M.FRef && M.FRef[e] >= 1 && M.FRef[e] <= M.nsubdomain; }

// The global number of local point p of patch P, 0 when it has none.
int32_t global_of(const tsmo_patch &P, int32_t p)
{
    return P.iglops && p >= 1 && p <= P.ms2d.np - box_corners ? P.iglops[p] : 0;
}

// One side of a domain element: its ends as a sorted key, the global number
// of its first vertex, its rank in element order and whether its element
// repeats a global point.
struct side {
    int32_t lo, hi;
    int32_t first;
    // The rank is the position in which the side was met. It breaks ties in side_less, since
    // std::sort does not keep equal entries in order.
    int32_t rank;
    int32_t degenerate;
};

bool side_less(const side &a, const side &b)
{
    if (a.lo != b.lo) return a.lo < b.lo;
    if (a.hi != b.hi) return a.hi < b.hi;
    return a.rank < b.rank;
}

// The sides of every patch mesh, each table made once when first asked for
// and sorted by key, then element order.
struct side_tables {
    tvw *w;
    side **table;  // ns + 1
    int32_t *count;

    bool open(int32_t ns)
    {
        // Patches are numbered from 1, hence the extra entry. The zeroed pointers mean "not built
        // yet" to build.
        table = static_cast<side **>(norvane_calloc(static_cast<size_t>(ns) + 1, sizeof(side *)));
        count = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(ns) + 1, sizeof(int32_t)));
        if (table && count) return true;
        tvw_set_malloc_error(w, source_file, __LINE__, "surforient sides", static_cast<long long>(ns) + 1);
        return false;
    }
    void close(int32_t ns)
    {
        // The table may be null here, because callers close it even when open failed or was never
        // reached.
        if (table)
            for (int32_t is = 0; is <= ns; ++is) norvane_free(table[is]);
        norvane_free(table);
        norvane_free(count);
        table = nullptr, count = nullptr;
    }

    // The table of patch is; false when memory runs out.
    bool build(int32_t is)
    {
        if (table[is]) return true;
        const tsmo_patch &P = w->tvs_glo.TC2D[is];
        const ms &M = P.ms2d;
        int32_t nodes = 0;
        const int32_t corners = corner_count(M, &nodes);
        // An upper bound, as outside elements and collapsed sides are left out; it is computed in
        // 64 bits so that the product cannot overflow.
        const long long n = static_cast<long long>(M.ne) * corners;
        // At least one entry is asked for, so that a patch without sides still gets a table that
        // counts as built.
        side *s = static_cast<side *>(norvane_malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(side)));
        if (!s) {
            tvw_set_malloc_error(w, source_file, __LINE__, "surforient sides", n);
            return false;
        }
        int32_t k = 0;
        for (int32_t e = 1; M.F && e <= M.ne; ++e) {
            if (!domain_element(M, e)) continue;
            int32_t gv[4] = {0, 0, 0, 0};
            // Points without a global number become 0, so two of them in one element compare equal
            // and mark it degenerate.
            for (int32_t c = 0; c < corners; ++c) gv[c] = global_of(P, M.F[nodes * (e - 1) + c]);
            int32_t degenerate = 0;
            for (int32_t a = 0; a < corners; ++a)
                for (int32_t b = a + 1; b < corners; ++b) degenerate |= gv[a] == gv[b] ? 1 : 0;
            for (int32_t c = 0; c < corners; ++c) {
                const int32_t x1 = gv[c], x2 = gv[(c + 1) % corners];
                if (x1 == x2) continue;  // a side collapsed to one point joins no curve edge
                // The key loses the direction and first keeps it: corners 7, 3, 9 give the sides
                // (3, 7) from 7, (3, 9) from 3 and (7, 9) from 9.
                s[k] = side{std::min(x1, x2), std::max(x1, x2), x1, k, degenerate};
                ++k;
            }
        }
        // first_vertex searches by bisection and relies on this order.
        std::sort(s, s + k, side_less);
        table[is] = s;
        count[is] = k;
        return true;
    }

    // The first vertex of the first side of patch is joining a and b (in
    // element order, skipping elements that repeat a point when asked), 0
    // when there is none.
    int32_t first_vertex(int32_t is, int32_t a, int32_t b, bool skip_degenerate) const
    {
        // Rank -1 sorts before every stored rank, so the search lands on the earliest side with
        // this key.
        const side key{std::min(a, b), std::max(a, b), 0, -1, 0};
        const side *s = table[is], *end = s + count[is];
        for (const side *p = std::lower_bound(s, end, key, side_less); p != end && p->lo == key.lo && p->hi == key.hi;
             ++p)
            if (!skip_degenerate || !p->degenerate) return p->first;
        return 0;
    }
};

// set_surforient on the tables; status 5 on failure.
void orient_across(tvw *w, side_tables &t, int32_t is1, int32_t is2, int32_t igloc)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_curve &C = g.C3D.TC[igloc];
    // the curve's first element edge: its first two points, or its first and
    // third for quadratic elements (the second is the middle node)
    int32_t nodes = 0;
    const int32_t corners = corner_count(g.TC2D[is1].ms2d, &nodes);
    // A p2 mesh has 6 nodes for 3 corners, so points 1 and 3 of the curve are the ends of its
    // first element edge. A linear mesh uses points 1 and 2.
    const int32_t step = nodes > corners && C.np >= 3 ? 2 : 1;
    // A curve without points leaves both ends at 0 and is therefore caught by the test for equal
    // ends.
    const int32_t a = C.iglopc && C.np >= 2 ? C.iglopc[1] : 0, b = C.iglopc && C.np >= 2 ? C.iglopc[1 + step] : 0;
    if (a == b) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY, "set_surforient: curve %d is degenerate\n", igloc);
        return;
    }
    // When memory runs out build has already set the error, and orient_group stops on that status.
    if (!t.build(is1) || !t.build(is2)) return;
    const int32_t x1 = t.first_vertex(is1, a, b, true);
    if (x1 == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY,
                      "set_surforient: curve %d is shared by is1 %d and is2 %d but first edge not found in is1\n",
                      igloc, is1, is2);
        return;
    }
    // Elements that repeat a point are accepted in is2, whereas the search in is1 passed over
    // them.
    const int32_t x2 = t.first_vertex(is2, a, b, false);
    if (x2 == 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_TOPOLOGY,
                      "set_surforient: curve %d is shared by is1 %d and is2 %d but first edge not found in is2\n",
                      igloc, is1, is2);
        return;
    }
    // Neighbours that agree run through the shared edge in opposite directions. With ends 12 and
    // 15, first vertices 12 and 15 pass the sign on unchanged, while 12 in both patches reverses
    // it.
    g.TSMO[is2].surforient = x1 != x2 ? g.TSMO[is1].surforient : -g.TSMO[is1].surforient;
}

void announce(tvw *w, int32_t setting, int32_t sign)
{
    tvw_send(w, 0, "\n-------- tvs_surforient - ");
    print_local_time(w);
    // The second form shows that a setting was reduced to its sign: 1 prints "1", while 3 prints
    // "3 --> 1".
    if (setting == sign)
        tvw_sendf(w, 0, "surforient %d\n", setting);
    else
        tvw_sendf(w, 0, "surforient %d --> %d\n", setting, sign);
}

// Orients the group of the seed: every patch reached across shared curves.
void orient_group(tvw *w, side_tables &t, int32_t *stack, int32_t seed, int32_t sign)
{
    tvw_tvs_glo &g = w->tvs_glo;
    // The sign also marks the patch as reached, so it must be set before any neighbour is looked
    // at.
    g.TSMO[seed].surforient = sign;
    int32_t top = 0;
    stack[top++] = seed;
    while (top > 0) {
        const int32_t is1 = stack[--top];
        const tsmo_patch &S = g.TSMO[is1];
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const int32_t igloc = S.TC[ic].refc;
            // Curves without a valid global number have no entry in curv_head and cannot lead to a
            // neighbour.
            if (igloc < 1 || igloc > g.ncglo) continue;
            // The patches on a curve form a chain in curv_list, three integers per entry numbered
            // from 1: the first is the next entry, with 0 at the end, and the second the patch.
            // Entry 2 is read at indexes 3 and 4.
            for (int32_t k = g.curv_head[igloc]; k != 0; k = g.curv_list[3 * (k - 1)]) {
                const int32_t is2 = g.curv_list[3 * (k - 1) + 1];
                // A patch that already has a sign is never changed, so where several curves lead
                // to it the first one that works decides.
                if (is2 == is1 || g.TSMO[is2].surforient != 0) continue;
                orient_across(w, t, is1, is2, igloc);
                if (w->err.status == TVW_ERR_MEMORY) return;
                if (w->err.status) {
                    // A failed crossing is not final: the patch keeps 0 and can still be reached
                    // over another curve, or else tvs_surforient makes it the seed of a new group.
                    // Only lack of memory ends the walk.
                    tvw_clear_error(w);
                    continue;
                }
                stack[top++] = is2;  // oriented now: pushed once, so ns entries suffice
            }
        }
    }
}

// Counts the domain elements of one patch as triangles and quadrangles.
bool count_patch(tvw *w, const tsmo_patch &P, int32_t *triangles, int32_t *quadrangles)
{
    const ms &M = P.ms2d;
    const char *e = M.element;
    const bool tri = !std::strcmp(e, "p1") || !std::strcmp(e, "p2");
    const bool quad = !std::strcmp(e, "q1.0") || !std::strcmp(e, "q1.1");
    if (!tri && !quad) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "assign_tvs_mesh_num: unknown element %s\n", e);
        return false;
    }
    // This is the stride of the element table; for p2 only the first three of the six nodes are
    // looked at below.
    const int32_t nodes = !std::strcmp(e, "p1") ? 3 : (tri ? 6 : 4);
    for (int32_t k = 1; M.F && k <= M.ne; ++k) {
        if (!domain_element(M, k)) continue;
        const int32_t *f = M.F + nodes * (k - 1);
        if (tri) {
            const int32_t a = global_of(P, f[0]), b = global_of(P, f[1]), c = global_of(P, f[2]);
            *triangles += a != b && b != c && c != a ? 1 : 0;
            continue;
        }
        const int32_t g0 = global_of(P, f[0]), g1 = global_of(P, f[1]);
        const int32_t g2 = global_of(P, f[2]), g3 = global_of(P, f[3]);
        // A quadrangle whose neighbouring corners all differ is counted as it stands.
        if (g0 != g1 && g1 != g2 && g2 != g3 && g3 != g0) {
            ++*quadrangles;
            continue;
        }
        // One side has collapsed: t takes the three corners that remain and repeated the number
        // met twice. Corners 5, 8, 9, 9 give t = 9, 5, 8 and count as a triangle; 5, 5, 9, 9 give
        // 9, 5, 5 and count for nothing.
        int32_t t[3], repeated;
        if (g2 == g3) {
            t[0] = g3, t[1] = g0, t[2] = g1, repeated = g2;
        } else if (g3 == g0) {
            t[0] = g0, t[1] = g1, t[2] = g2, repeated = g3;
        } else if (g0 == g1) {
            t[0] = g1, t[1] = g2, t[2] = g3, repeated = g0;
        } else {
            t[0] = g2, t[1] = g3, t[2] = g0, repeated = g1;
        }
        // A repeated 0 only says that two neighbouring corners have no global number, not that
        // they are one point, so the element stays a quadrangle.
        if (repeated == 0)
            ++*quadrangles;
        else if (t[0] != t[1] && t[1] != t[2] && t[2] != t[0])
            ++*triangles;
    }
    return true;
}

// The count of null patches printed here comes from find_null_patches, which has to run earlier;
// the other figures come from assign_tvs_mesh_num.
void report_counts(tvw *w)
{
    const tvw_mesh_statistics &s = w->mesh_statistics;
    tvw_send(w, 0, "\n");
    tvw_sendf(w, 0, "number of nodes            %d\n", s.number_of_nodes);
    tvw_sendf(w, 0, "number of edges            %d\n", s.number_of_edges);
    tvw_sendf(w, 0, "number of elements         %d\n", s.number_of_elements);
    tvw_sendf(w, 0, "number of element_vertices %d\n", s.number_of_element_vertices);
    tvw_sendf(w, 0, "number of triangles        %d\n", s.number_of_triangles);
    tvw_sendf(w, 0, "number of quadrilaterals   %d\n", s.number_of_quadrilaterals);
    if (s.number_of_null_patches == 0)
        tvw_send(w, 0, "number of null patches     0   (ok)\n");
    else
        tvw_sendf(w, 0, "number of null patches     %d   (PLEASE CHECK YOUR MESH SPECIFICATIONS)\n",
                  s.number_of_null_patches);
    if (s.number_of_unmeshed_patches == 0)
        tvw_send(w, 0, "number of unmeshed patches 0   (ok)\n");
    else
        tvw_sendf(w, 0, "number of unmeshed patches %d   (PLEASE CHECK YOUR MESH SPECIFICATIONS)\n",
                  s.number_of_unmeshed_patches);
}

}  // namespace

// Patch is1 must already have its sign: from 0 the result for is2 would be 0 as well. The side
// tables live for this one call only, so tvs_surforient shares its own tables across all curves
// instead.
void set_surforient(tvw *w, int32_t is1, int32_t is2, int32_t igloc)
{
    const int32_t ns = w->tvs_glo.ns;
    side_tables t{w, nullptr, nullptr};
    if (t.open(ns)) orient_across(w, t, is1, is2, igloc);
    t.close(ns);
}

void tvs_surforient(tvw *w)
{
    const int32_t setting = w->tvsenv.surforient;
    // The signs the patches already have are left untouched, not reset.
    if (setting == 0) return;
    const int32_t sign = setting < 1 ? -1 : 1;
    if (w->tvsenv.verb >= verb_steps) announce(w, setting, sign);
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t ns = g.ns;
    // From here on 0 means "not reached yet", which both the walk and the search for new seeds
    // depend on. It is done before the next test, so without curve lists every patch is left at 0.
    for (int32_t is = 1; is <= ns; ++is) g.TSMO[is].surforient = 0;
    if (ns < 1 || !g.TC2D || !g.curv_head || !g.curv_list) return;
    side_tables t{w, nullptr, nullptr};
    int32_t *stack = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(ns) * sizeof(int32_t)));
    if (!stack) tvw_set_malloc_error(w, source_file, __LINE__, "surforient stack", ns);
    if (stack && t.open(ns)) {
        int32_t seed = 1;
        orient_group(w, t, stack, seed, sign);
        // Any patch still at 0 was not reached by the earlier groups and starts its own with the
        // same sign. If 1 to 3 hang together and 4 and 5 do too, the seeds are 1 and 4.
        for (int32_t is = 1; is <= ns && !w->err.status; ++is) {
            if (g.TSMO[is].surforient != 0) continue;
            // The seed is replaced only after the message, which therefore names the seed of the
            // previous group.
            tvw_sendf(w, 0, "tvs_surforient: warning, patch %d is not on the same surface as the seed patch %d\n", is,
                      seed);
            seed = is;
            orient_group(w, t, stack, seed, sign);
        }
    }
    t.close(ns);
    norvane_free(stack);
    if (!w->err.status && w->tvsenv.verb >= verb_listing)
        for (int32_t is = 1; is <= ns; ++is) tvw_sendf(w, 0, "patch %d: surforient = %d\n", is, g.TSMO[is].surforient);
}

void assign_tvs_mesh_num(tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    tvw_mesh_statistics &s = w->mesh_statistics;
    s.number_of_nodes = g.maxps;
    if (g.maxps == 0) {
        // This clears the whole record, including the count left by find_null_patches.
        s = tvw_mesh_statistics{};
    } else {
        s.number_of_edges = 0;
        // A curve with 5 points has 4 edges. The loop runs over the global curves, so a curve
        // shared by two patches counts once.
        for (int32_t igloc = 1; igloc <= g.C3D.nc; ++igloc) s.number_of_edges += g.C3D.TC[igloc].np - 1;
        if (g.ns <= 0) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
            return;
        }
        // count_patch adds to these totals patch after patch, so they have to start at 0.
        s.number_of_triangles = 0;
        s.number_of_quadrilaterals = 0;
        for (int32_t is = 1; is <= g.ns; ++is)
            if (!count_patch(w, g.TC2D[is], &s.number_of_triangles, &s.number_of_quadrilaterals)) return;
        s.number_of_elements = s.number_of_triangles + s.number_of_quadrilaterals;
        // With 10 triangles and 4 quadrangles this gives 30 + 16 = 46.
        s.number_of_element_vertices = 3 * s.number_of_triangles + 4 * s.number_of_quadrilaterals;
        s.number_of_unmeshed_patches = 0;
        for (int32_t is = 1; is <= g.ns; ++is) s.number_of_unmeshed_patches += g.TC2D[is].status != 0 ? 1 : 0;
    }
    if (w->tvsenv.verb >= verb_counts) report_counts(w);
}
