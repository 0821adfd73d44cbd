/*
 * Repairs the curve network that bounds a patch in its parameter plane, where a clean boundary has
 * exactly two curve ends at each node. One operation takes away the shortest loops through nodes
 * of another valency and renumbers the nodes left over; another joins pairs of loose ends that lie
 * at the same global point by a short extra curve. A third counts the patches whose curves have
 * all shrunk to points. The two repairs use the workspace's integer stacks as scratch space, so
 * nothing kept there survives a call, and they replace the patch's curve array, so pointers into
 * it go stale.
 */
#include "classic/model/boundary_cleaning.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "common/hash.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t verb_report = 10;
constexpr double removed_mark = -1.0;  // first `s2d` of a curve taken out of the search
constexpr double no_cycle = 1e38;       // length of the best loop before one is found
constexpr int32_t path_end = 0;         // no curve tried yet at a path position

// The lengths are numbered from 1 like the points, so entry np is the length of the whole curve; a
// curve without the array counts as 0.
double length2d(const tsmo_curve &c) { return c.s2d && c.np > 0 ? c.s2d[c.np] : 0.0; }
double length3d(const tsmo_curve &c) { return c.s3d && c.np > 0 ? c.s3d[c.np] : 0.0; }
// The length at the first point is 0 on a curve in use, which leaves that entry free to carry the
// mark. A curve without s2d cannot be marked.
bool removed(const tsmo_curve &c) { return c.s2d && c.s2d[1] != 0.0; }

void free_curve(tsmo_curve &c)
{
    tsmo_curve_free(&c);
    norvane_free(c.subcurves);
    c.subcurves = nullptr;
    c.nsub = 0;
}

// valency[k - 1] of every node k of the patch.
void count_valencies(const tsmo_patch &S, int32_t *valency)
{
    for (int32_t k = 0; k < S.nref2d; ++k) valency[k] = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        for (int e = 0; e < 2; ++e) {
            // A closed curve has the same node at both ends and so adds 2 to it.
            const int32_t node = S.TC[ic].ref2d[e];
            if (node >= 1 && node <= S.nref2d) ++valency[node - 1];
        }
}

// The other end of curve ic seen from `node`, or 0 when ic does not end at it.
int32_t other_end(const tsmo_curve &c, int32_t node)
{
    if (c.ref2d[0] == node) return c.ref2d[1];
    if (c.ref2d[1] == node) return c.ref2d[0];
    return 0;
}

// The work areas of the loop search: the path's nodes and curves and the
// curve last tried at each depth (stack2_ijk, a third each), the nodes on
// the path and the best loop (stack_ijk, the second and last thirds; the
// valencies are in the first).
struct loop_search {
    const tsmo_patch *S;
    int32_t *path_node, *path_curve, *tried;
    int32_t *on_path, *best;
    // The number of nodes on the path. Entry i of path_curve is the curve that led to node i, so
    // entry 0 holds none.
    int32_t depth = 0;
    int32_t best_count = 0;
    double best_length = no_cycle;
};

void record_loop(loop_search &L, int32_t closing, double length)
{
    // Only a strictly shorter loop replaces the best one, so among equal lengths the first found
    // stays.
    if (length >= L.best_length) return;
    L.best_length = length;
    L.best_count = 0;
    // Starts at 1 because the first node was not reached by a curve; the closing curve is not on
    // the path and is added last.
    for (int32_t i = 1; i < L.depth; ++i) L.best[L.best_count++] = L.path_curve[i];
    L.best[L.best_count++] = closing;
}

// Enumerates the simple loops through node k depth first and keeps the
// shortest in L.best.
void shortest_loop(loop_search &L, int32_t k)
{
    const tsmo_patch &S = *L.S;
    L.depth = 1;
    L.path_node[0] = k;
    L.path_curve[0] = path_end;
    L.tried[0] = path_end;
    L.on_path[k - 1] = 1;
    double path_length = 0.0;
    while (L.depth > 0) {
        const int32_t top = L.depth - 1;
        const int32_t node = L.path_node[top];
        int32_t next = 0;
        // The scan resumes after the curve last tried at this depth, so each return to a node goes
        // on to its next branch.
        for (int32_t ic = L.tried[top] + 1; ic <= S.nc && !next; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            // The first curve of the path is barred, or going out and back along it would pass for
            // a loop of two curves. Deeper curves need no such test, since their other end is on
            // the path already.
            if (removed(c) || (L.depth > 1 && ic == L.path_curve[1])) continue;
            const int32_t other = other_end(c, node);
            if (other == 0) continue;
            L.tried[top] = ic;
            // The loop is recorded and the scan goes on from the same node. A closed curve at k
            // arrives here at depth 1 and forms a loop by itself.
            if (other == k) {
                record_loop(L, ic, path_length + length2d(c));
            } else if (!L.on_path[other - 1]) {
                next = ic;
                L.path_node[L.depth] = other;
                L.path_curve[L.depth] = ic;
                L.tried[L.depth] = path_end;
                L.on_path[other - 1] = 1;
                path_length += length2d(c);
                ++L.depth;
            }
        }
        if (next) continue;
        // nothing left from the top node: it leaves the path
        L.on_path[node - 1] = 0;
        // Takes back what was added when this node was entered. Every node leaves the path this
        // way, so on_path is all zero again for the next search.
        if (top > 0) path_length -= length2d(S.TC[L.path_curve[top]]);
        --L.depth;
    }
}

// Replaces the curve array by the curves not marked removed; false with
// status 2 (the marks undone) when memory runs out.
bool drop_removed_curves(tvw *w, tsmo_patch &S, int32_t remaining)
{
    auto *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(remaining) + 1, sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", static_cast<long long>(remaining) + 1);
        // The true value of this entry is 0, so resetting it restores the curve, and the patch
        // keeps its old array.
        for (int32_t ic = 1; ic <= S.nc; ++ic)
            if (removed(S.TC[ic])) S.TC[ic].s2d[1] = 0.0;
        return false;
    }
    int32_t kept = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        if (removed(S.TC[ic]))
            free_curve(S.TC[ic]);
        else
            TCnew[++kept] = S.TC[ic];
    }
    // Only the array goes: the kept curves were copied with their pointers, and their data now
    // belongs to TCnew.
    norvane_free(S.TC);
    S.TC = TCnew;
    S.nc = kept;
    return true;
}

// Numbers the nodes of non-zero valency 1, 2, ... in node order.
void renumber_nodes(tsmo_patch &S, const int32_t *valency, int32_t *number)
{
    int32_t m = 0;
    // Valencies 2, 0, 2 give the numbers 1, 0, 2, so node 3 becomes node 2 and the gap closes.
    for (int32_t k = 1; k <= S.nref2d; ++k) number[k - 1] = valency[k - 1] != 0 ? ++m : 0;
    if (m == S.nref2d) return;
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        for (int e = 0; e < 2; ++e) {
            int32_t &r = S.TC[ic].ref2d[e];
            if (r >= 1 && r <= S.nref2d) r = number[r - 1];
        }
    // The dropped nodes were boundary points as well, so npb falls by the same number.
    S.npb -= S.nref2d - m;
    S.nref2d = m;
}

// One dangling node: the node, the global point of the curve end there and
// the curve (negative for its last end).
struct dangling {
    int32_t node, point, curve;
};

const double *end_coordinates(const tsmo_curve &c, int32_t signed_curve, int dimension)
{
    const double *p = dimension == 2 ? c.uv : c.xyz;
    // Coordinates start at 0, unlike the lengths: the last of 5 points in the plane begins at 2 *
    // 4 = 8.
    return signed_curve > 0 ? p : p + dimension * (c.np - 1);
}

double distance(const double *a, const double *b, int dimension)
{
    double d2 = 0.0;
    for (int k = 0; k < dimension; ++k) d2 += (a[k] - b[k]) * (a[k] - b[k]);
    return std::sqrt(d2);
}

template <typename T>
bool allocate(tvw *w, T *&pointer, long long count, const char *field)
{
    // The zeroed memory matters: it gives a new curve s2d[1] = 0, which removed reads as a curve
    // in use.
    pointer = static_cast<T *>(norvane_calloc(static_cast<size_t>(count), sizeof(T)));
    if (pointer) return true;
    tvw_set_malloc_error(w, source_file, __LINE__, field, count);
    return false;
}

// The curve that joins the curve ends of a and b at their shared point.
bool make_joining_curve(tvw *w, const tsmo_patch &S, const dangling &a, const dangling &b, tsmo_curve &c)
{
    const tsmo_curve &ca = S.TC[a.curve > 0 ? a.curve : -a.curve];
    const tsmo_curve &cb = S.TC[b.curve > 0 ? b.curve : -b.curve];
    // t, s2d and s3d are used from index 1 and need 3 entries for 2 points, whereas uv and xyz
    // start at 0. On failure the arrays made so far stay in c for the caller to free.
    if (!allocate(w, c.t, 3, "TCnew[icnew].t") || !allocate(w, c.uv, 4, "TCnew[icnew].uv") ||
        !allocate(w, c.xyz, 6, "TCnew[icnew].xyz") || !allocate(w, c.s2d, 3, "TCnew[icnew].s2d") ||
        !allocate(w, c.s3d, 3, "TCnew[icnew].s3d"))
        return false;
    tvw_tvs_glo &g = w->tvs_glo;
    c.np = 2;
    // The new curve takes the next free global number, and raising the maximum keeps the numbers
    // distinct.
    c.refc = c.igloccad = ++g.topo_iglocmax;
    c.typc = 1;
    // Both ends are the same global point: the curve closes a gap in the parameter plane, not one
    // between two points of the model.
    c.refp1 = c.refp2 = a.point;
    c.iccad = -1;
    c.ref2d[0] = a.node;
    c.ref2d[1] = b.node;
    c.tmin = 0.0;
    c.tmax = 1.0;
    c.t[1] = 0.0;
    c.t[2] = 1.0;
    // The points run from a to b, in the same order as the two nodes in ref2d.
    std::memcpy(c.uv, end_coordinates(ca, a.curve, 2), 2 * sizeof(double));
    std::memcpy(c.uv + 2, end_coordinates(cb, b.curve, 2), 2 * sizeof(double));
    std::memcpy(c.xyz, end_coordinates(ca, a.curve, 3), 3 * sizeof(double));
    std::memcpy(c.xyz + 3, end_coordinates(cb, b.curve, 3), 3 * sizeof(double));
    c.s2d[2] = distance(c.uv, c.uv + 2, 2);
    c.s3d[2] = distance(c.xyz, c.xyz + 3, 3);
    return true;
}

}  // namespace

void clean_boundary(tvw *w, int32_t is, int32_t *ok)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &S = g.TSMO[is];
    const int32_t cap = g.jmax_stack;
    const bool verbose = w->env.verb >= verb_report;
    if (S.nref2d > 3 * cap - 1) {
        if (verbose) tvw_sendf(w, 0, "clean_boundary %d: stack overflow A %d %d\n", is, S.nref2d, cap);
        *ok = 1;
        return;
    }
    // While only valencies are needed they may fill the whole of stack_ijk. The search also uses
    // its second and last thirds, hence the tighter limit tested further down.
    int32_t *valency = g.stack_ijk;
    count_valencies(S, valency);
    *ok = 1;
    // A node that no curve ends at also fails this test; renumber_nodes drops it later.
    for (int32_t k = 1; k <= S.nref2d; ++k)
        if (valency[k - 1] != 2) {
            if (verbose) tvw_sendf(w, 0, "clean_boundary %d: node %d has valency %d\n", is, k, valency[k - 1]);
            *ok = 0;
        }
    if (*ok) return;
    if (S.nref2d > cap) {
        if (verbose) tvw_sendf(w, 0, "clean_boundary %d: stack overflow B %d %d\n", is, S.nref2d, cap);
        return;
    }
    loop_search L;
    L.S = &S;
    L.path_node = g.stack2_ijk;
    L.path_curve = g.stack2_ijk + cap;
    L.tried = g.stack2_ijk + 2 * cap;
    L.on_path = g.stack_ijk + cap;
    L.best = g.stack_ijk + 2 * cap;
    for (int32_t k = 0; k < S.nref2d; ++k) L.on_path[k] = 0;
    int32_t removed_count = 0;
    for (int32_t k = 1; k <= S.nref2d; ++k) {
        // The valencies are current, so a node already put right by a loop removed for an earlier
        // node is passed over.
        if (valency[k - 1] == 0 || valency[k - 1] == 2) continue;
        L.best_count = 0;
        L.best_length = no_cycle;
        shortest_loop(L, k);
        // A loop takes 2 from each node it passes, so a node of valency 4 drops to 2. A node with
        // a single loose end lies on no loop, and nothing is removed for it.
        for (int32_t i = 0; i < L.best_count; ++i) {
            tsmo_curve &c = S.TC[L.best[i]];
            if (!c.s2d) continue;
            c.s2d[1] = removed_mark;
            ++removed_count;
            for (int e = 0; e < 2; ++e) --valency[c.ref2d[e] - 1];
        }
    }
    // Valency 0 is accepted because such nodes are about to be dropped. The value in ok is not
    // touched again: it tells what was found on entry, not what is left.
    bool all_two = true;
    for (int32_t k = 1; k <= S.nref2d; ++k)
        if (valency[k - 1] != 0 && valency[k - 1] != 2) {
            all_two = false;
            if (verbose)
                tvw_sendf(w, 0, "clean_boundary %d: node %d has valency %d (NOT OK)\n", is, k, valency[k - 1]);
        }
    if (all_two && verbose) tvw_sendf(w, 0, "clean_boundary %d: now all the nodes have valency 2 (ok)\n", is);
    // When memory runs out the function leaves before the renumbering, so the old curves keep node
    // numbers that match them.
    if (removed_count > 0 && !drop_removed_curves(w, S, S.nc - removed_count)) return;
    // The second third held the nodes on the path and is free again; the valencies in the first
    // third are still read.
    renumber_nodes(S, valency, g.stack_ijk + cap);
}

void clean_boundary_single(tvw *w, int32_t is)
{
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &S = g.TSMO[is];
    const int32_t cap = g.jmax_stack;
    const bool verbose = w->env.verb >= verb_report;
    if (S.nref2d >= cap) {
        if (verbose) tvw_sendf(w, 0, "clean_boundary_single %d: stack overflow %d %d\n", is, S.nref2d, cap);
        return;
    }
    int32_t *valency = g.stack_ijk;
    // Each node of valency 1 gives one entry of three integers, so the test above also keeps the
    // list within stack2_ijk.
    count_valencies(S, valency);
    // the dangling ends, three integers each in stack2_ijk
    int32_t *list = g.stack2_ijk;
    auto get = [list](int32_t i) { return dangling{list[3 * i], list[3 * i + 1], list[3 * i + 2]}; };
    auto put = [list](int32_t i, const dangling &d) {
        list[3 * i] = d.node;
        list[3 * i + 1] = d.point;
        list[3 * i + 2] = d.curve;
    };
    int32_t n = 0;
    for (int32_t k = 1; k <= S.nref2d; ++k) {
        if (valency[k - 1] != 1) continue;
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            // Valency 1 means a single curve end here, so the search stops at the first match. The
            // sign of the curve number records which end it was.
            if (c.ref2d[0] == k) {
                put(n++, {k, c.refp1, ic});
                break;
            }
            if (c.ref2d[1] == k) {
                put(n++, {k, c.refp2, -ic});
                break;
            }
        }
    }
    if (n < 2) return;
    // Sorting by global point puts ends that belong together next to each other, as the search for
    // pairs needs.
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = i + 1; j < n; ++j)
            if (get(j).point < get(i).point) {
                const dangling swap = get(i);
                put(i, get(j));
                put(j, swap);
            }
    // pairs: runs of exactly two ends at one point; their first entries
    int32_t *pairs = g.stack3_ijk;
    int32_t npairs = 0;
    for (int32_t i = 0; i + 1 < n; ++i) {
        const int32_t p = get(i).point;
        if (get(i + 1).point != p) continue;
        // At the ends of the list a value different from p stands in for the neighbour. With
        // points 4, 7, 7, 9, 9, 9 only the two 7s form a pair; three ends at one point leave no
        // clear partner.
        const int32_t before = i > 0 ? get(i - 1).point : p - 1;
        const int32_t after = i + 2 < n ? get(i + 2).point : p + 1;
        if (before != p && after != p) pairs[npairs++] = i;
    }
    if (npairs == 0) return;
    const long long count = static_cast<long long>(S.nc) + npairs + 1;
    auto *TCnew = static_cast<tsmo_curve *>(norvane_calloc(static_cast<size_t>(count), sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", count);
        return;
    }
    // Plain copies that share their data with S.TC, so until the arrays are exchanged the old one
    // remains the owner.
    for (int32_t ic = 1; ic <= S.nc; ++ic) TCnew[ic] = S.TC[ic];
    for (int32_t q = 0; q < npairs; ++q) {
        const dangling a = get(pairs[q]);
        const dangling b = get(pairs[q] + 1);
        if (verbose) tvw_sendf(w, 0, "clean_boundary_single %d: extra curve %d-%d\n", is, a.node, b.node);
        if (!make_joining_curve(w, S, a, b, TCnew[S.nc + 1 + q])) {
            // Frees only the new curves, including the one left half made; the copied ones still
            // belong to the patch, which stays as it was.
            for (int32_t r = 0; r <= q; ++r) free_curve(TCnew[S.nc + 1 + r]);
            norvane_free(TCnew);
            return;
        }
    }
    // Exchanged only now, because make_joining_curve reads the ends from the old array. The node
    // count stays, since each new curve joins two existing nodes.
    norvane_free(S.TC);
    S.TC = TCnew;
    S.nc += npairs;
}

void find_null_patches(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tvs_services *services = w->services;
    int32_t count = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        // A patch without curves passes as null, because nothing in the loop speaks against it.
        bool null_patch = true;
        for (int32_t ic = 1; ic <= S.nc && null_patch; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            // Each curve has to begin and end at one global point and be no longer than topo_eps1;
            // the first that does not settles the matter.
            null_patch = c.refp1 == c.refp2 && length3d(c) <= w->tvsenv.topo_eps1;
        }
        if (!null_patch) continue;
        ++count;
        if (w->env.verb >= verb_report)
            tvw_sendf(w, 0, "Warning: null patch %d (refs %d), nc = %d\n", is, S.refs, S.nc);
        // Only the presence of the face in the map counts; the value found is not used.
        int32_t value = 0;
        if (services && services->has_periodicity && services->periodic_faces &&
            int_map_find(services->periodic_faces, S.refs, &value))
            tvw_sendf(w, 0, "warning : null periodic face %d\n", S.refs);
    }
    // Kept in the shared statistics, where report_counts prints it.
    w->mesh_statistics.number_of_null_patches = count;
}
