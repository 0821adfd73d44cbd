// Topology optimisation of the quad-dominant mesh `cx`: seven local
// operators (three swaps, three removes, one merge) applied in passes until
// a pass changes nothing, then the compaction of the vertex and complix
// arrays.
//
// Every operator rewrites a small set of complixes as a whole: the new
// complixes of the set are listed by their vertices, and `rewrite` carries
// over from the old ones the neighbours and edge slots of every edge that
// stays on the border of the set, gives the new inner edges (diagonals) the
// other new complix and an empty slot, updates the back entries of the
// neighbours, the degrees and the vertices' complixes.  A plan that would not
// close (an edge that has no neighbour on either side, a repeated vertex) is
// refused before anything is written.
#include <cmath>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "domainmesh/kvtms.h"

namespace {

// The shape test of a new quadrangle: quality at least this, unless two of
// its vertices are interior, and at most this many inverted corners.
constexpr double SHAPE_QUALITY = 0.2;
constexpr int32_t SHAPE_INTERIOR = 2;
constexpr int32_t SHAPE_INVERTED = 1;
// Corners of a moved neighbour that may fail the convexity test.
constexpr int32_t DOUBLET_CONVEXITY = 1;
// Target degrees of the cut of two opposite triangles.
constexpr int32_t DEGREE_LOW = 4, DEGREE_HIGH = 5;

// The doublet removal sets these limits: it reads c and its four neighbours and writes the four
// neighbours. MAX_VERTICES supposes that no vertex is shared, 5 * 4 = 20, so the arrays hold
// whatever the set looks like.
constexpr int MAX_OLD = 5;  // complixes a rewrite reads
constexpr int MAX_NEW = 4;  // complixes it writes
constexpr int MAX_VERTICES = MAX_OLD * 4;

// A complix to be written: `slot` is the index in `cx` it will occupy, `n` is 3 or 4, and edge k
// runs from v[k] to v[(k + 1) % n]. The cyclic order matters, because edges are matched between
// complixes by their direction.
struct face {
    int32_t slot;
    int32_t n;
    int32_t v[4];
};

// Passed as const everywhere, yet the operators write to the mesh through its pointers.
struct context {
    tvw *w;
    kvtms_msh *m;
    kvqms_share *q;
};

bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }
// References outside 1..nsd belong to complixes that the scans skip and that the vertex degrees do
// not count.
bool inside_ref(const context &x, int32_t ref) { return ref >= 1 && ref <= x.m->nsd; }
// Vertices up to nbv are boundary ones. The operators that remove or move a vertex first require
// it to be interior.
bool interior(const context &x, int32_t v) { return v > x.m->nbv; }
kvqms_complix &cx(const context &x, int32_t c) { return x.q->cx[c]; }
// Index 0 stands for "no neighbour", so the sign is tested before the array is read. A deleted
// complix keeps its old contents and differs by its `s` alone.
bool live(const context &x, int32_t c) { return c > 0 && x.q->cx[c].s == 1; }

// Vertex k of complix c, k taken modulo its vertex count.
int32_t corner(const context &x, int32_t c, int32_t k)
{
    const kvqms_complix &y = cx(x, c);
    // Adding nvert before the second modulo makes negative k work as well; callers pass up to k +
    // 3, so on a quadrangle 3 + 3 = 6 gives corner 2.
    return y.v[((k % y.nvert) + y.nvert) % y.nvert];
}
// Edge k goes from corner k to corner k + 1, so this one index serves `adj` and `mid` as well as
// `v`.
int32_t slot(const context &x, int32_t c, int32_t k)
{
    const kvqms_complix &y = cx(x, c);
    return ((k % y.nvert) + y.nvert) % y.nvert;
}
// True when the edge slot of the edge is empty. The operators ask this of an edge of c before they
// dissolve it, since a filled slot would be lost with the edge.
bool free_edge(const context &x, int32_t c, int32_t k) { return cx(x, c).mid[slot(x, c, k)] == 0; }
int32_t across(const context &x, int32_t c, int32_t k) { return cx(x, c).adj[slot(x, c, k)]; }

// Position of v in y, or -1 when y does not hold it; callers test for that before using the result
// as an index.
int32_t index_in(const kvqms_complix &y, int32_t v)
{
    for (int32_t k = 0; k < y.nvert; ++k)
        if (y.v[k] == v) return k;
    return -1;
}

// A live triangle of reference `ref` that is not degenerate.
bool suitable_triangle(const context &x, int32_t t, int32_t ref)
{
    if (!live(x, t)) return false;
    const kvqms_complix &y = cx(x, t);
    return y.nvert == 3 && y.ref == ref && y.degenerate == 0;
}

// The vertex of triangle t that is neither a nor b.
int32_t apex(const context &x, int32_t t, int32_t a, int32_t b)
{
    const kvqms_complix &y = cx(x, t);
    for (int k = 0; k < 3; ++k)
        if (y.v[k] != a && y.v[k] != b) return y.v[k];
    // Reached when every vertex of t equals a or b.
    return 0;
}

// The two kinds are kept apart because the operators look for exact surroundings, such as three
// quadrangles, while the choice between two cuts needs the sum alone.
struct valence {
    int32_t quadrangles, triangles;
    int32_t degree() const { return quadrangles + triangles; }
    bool is(int32_t q, int32_t t) const { return quadrangles == q && triangles == t; }
};
valence valence_of(const context &x, int32_t v)
{
    valence r{0, 0};
    kvqms_complix_degree_at(x.w, v, &r.quadrangles, &r.triangles);
    return r;
}

// The interior count can stand in for the quality but not for the inversion limit. With quality
// 0.15, one interior vertex is refused and two are accepted, provided that no more than one corner
// is inverted.
bool shape_ok(const context &x, int32_t a, int32_t b, int32_t c, int32_t d)
{
    int32_t inverted = 0;
    const double quality = kvqms_quad_quality(x.w, a, b, c, d, &inverted);
    const int32_t n = interior(x, a) + interior(x, b) + interior(x, c) + interior(x, d);
    return (n >= SHAPE_INTERIOR || quality >= SHAPE_QUALITY) && inverted <= SHAPE_INVERTED;
}

// ---- The rewrite of a set of complixes -------------------------------------------

struct old_edge {
    // One directed edge a to b of an old complix, with the complix that owned it, the neighbour
    // across it and its edge slot.
    int32_t slot, a, b, adj, mid;
};

// Indexed as the list of new complixes: [f][k] is edge k of faces[f]. It holds all that the
// writing step needs from the old edges, which that step overwrites.
struct rewrite_plan {
    int32_t adj[MAX_NEW][4];
    int32_t mid[MAX_NEW][4];
    int32_t outer[MAX_NEW][4];  // 1: the neighbour is outside the set (its back entry changes)
};

bool in_list(const int32_t *list, int n, int32_t value)
{
    for (int k = 0; k < n; ++k)
        if (list[k] == value) return true;
    return false;
}

// Plans the rewrite of the complixes `olds` into `faces` (their slots among
// the olds; the olds not reused are deleted); vertex `from` becomes `to` in
// the old edges (0: none).  False when the plan does not close.
bool plan_rewrite(const context &x, const int32_t *olds, int nold, const face *faces, int nface, int32_t from,
                  int32_t to, rewrite_plan *plan)
{
    // All old edges are copied first, renamed if need be. In the doublet collapse a2 is read as
    // a0, so the edges a1-a0 of one neighbour and a2-a1 of the next become opposite copies of one
    // edge and are found as inner below. The default `from` of 0 matches no real vertex.
    old_edge edges[MAX_OLD * 4];
    int nedge = 0;
    for (int o = 0; o < nold; ++o) {
        const kvqms_complix &y = cx(x, olds[o]);
        for (int32_t k = 0; k < y.nvert; ++k) {
            int32_t a = y.v[k], b = y.v[(k + 1) % y.nvert];
            if (a == from) a = to;
            if (b == from) b = to;
            edges[nedge++] = old_edge{olds[o], a, b, y.adj[k], y.mid[k]};
        }
    }
    for (int f = 0; f < nface; ++f) {
        const face &g = faces[f];
        // A repeated vertex means that the new complix has folded up, for instance a neighbour of
        // a doublet that held both a0 and a2 and now lists a0 twice.
        for (int i = 0; i < g.n; ++i)
            for (int j = i + 1; j < g.n; ++j)
                if (g.v[i] == g.v[j] || g.v[i] <= 0) return false;
        for (int32_t k = 0; k < g.n; ++k) {
            const int32_t a = g.v[k], b = g.v[(k + 1) % g.n];
            // the old copy of the edge, in the same slot first
            const old_edge *own = nullptr, *outer = nullptr;
            // Two old copies are looked for: `own`, from the slot being reused, supplies the edge
            // slot of an edge that stays inside the set; `outer` is a copy whose neighbour lies
            // outside. A neighbour of 0 is not among the olds, so a border edge without neighbour
            // counts as outer and keeps its 0.
            for (int e = 0; e < nedge; ++e) {
                if (edges[e].a != a || edges[e].b != b) continue;
                if (edges[e].slot == g.slot && !own) own = &edges[e];
                if (!in_list(olds, nold, edges[e].adj) && (!outer || edges[e].slot == g.slot)) outer = &edges[e];
            }
            // Two new complixes share an edge when one lists it as a, b and the other as b, a.
            // This is tried before the outer copy. In the adjacent swap, (a0, xa, a1, a3) and (a1,
            // ya, a2, a3) meet this way on a1-a3, which has no old copy and so gets an empty edge
            // slot.
            int32_t inner = 0;
            for (int h = 0; h < nface && !inner; ++h) {
                if (h == f) continue;
                const face &o = faces[h];
                for (int32_t l = 0; l < o.n; ++l)
                    if (o.v[l] == b && o.v[(l + 1) % o.n] == a) inner = o.slot;
            }
            if (inner) {
                plan->adj[f][k] = inner;
                plan->mid[f][k] = own ? own->mid : 0;
                plan->outer[f][k] = 0;
            } else if (outer) {
                plan->adj[f][k] = outer->adj;
                plan->mid[f][k] = outer->mid;
                plan->outer[f][k] = 1;
            } else {
                // The edge was on no border of the old set and no other new complix shares it, so
                // the new complixes do not fill the same region. Nothing has been written yet.
                return false;
            }
        }
    }
    return true;
}

// Counts the inside complixes of a list holding v.
int32_t holders(const context &x, const face *faces, int nface, int32_t v)
{
    // Reads the reference from the slot, which a rewrite leaves as it was: a new complix inherits
    // it. That is sound because the operators combine only complixes of equal reference.
    int32_t n = 0;
    for (int f = 0; f < nface; ++f)
        if (inside_ref(x, cx(x, faces[f].slot).ref))
            for (int32_t k = 0; k < faces[f].n; ++k) n += faces[f].v[k] == v;
    return n;
}

// Writes a planned rewrite.  The qualities are left to the caller.
void apply_rewrite(const context &x, const int32_t *olds, int nold, const face *faces, int nface,
                   const rewrite_plan &plan)
{
    // the vertices of the old set and how many inside complixes held them
    int32_t verts[MAX_VERTICES], before[MAX_VERTICES];
    // These counts must be taken before the loops below, which overwrite the old vertex lists.
    int nvert = 0;
    for (int o = 0; o < nold; ++o) {
        const kvqms_complix &y = cx(x, olds[o]);
        for (int32_t k = 0; k < y.nvert; ++k) {
            int idx = 0;
            while (idx < nvert && verts[idx] != y.v[k]) ++idx;
            if (idx == nvert) {
                verts[nvert] = y.v[k];
                before[nvert++] = 0;
            }
            if (inside_ref(x, y.ref)) ++before[idx];
        }
    }
    int32_t reused[MAX_NEW];
    for (int f = 0; f < nface; ++f) reused[f] = faces[f].slot;
    // Deleting only clears `s`; the index stays occupied until the renumbering, so other indices
    // remain valid during the passes.
    for (int o = 0; o < nold; ++o)
        if (!in_list(reused, nface, olds[o])) cx(x, olds[o]).s = 0;
    for (int f = 0; f < nface; ++f) {
        kvqms_complix &y = cx(x, faces[f].slot);
        y.nvert = faces[f].n;
        y.s = 1;
        // All four entries are written, so a quadrangle that becomes a triangle has zeros in its
        // last one.
        for (int32_t k = 0; k < 4; ++k) {
            const bool used = k < faces[f].n;
            y.v[k] = used ? faces[f].v[k] : 0;
            y.adj[k] = used ? plan.adj[f][k] : 0;
            y.mid[k] = used ? plan.mid[f][k] : 0;
        }
    }
    // Neighbours outside the set still point to the old owner of the edge, which may now be
    // deleted or have given the edge to another slot. The neighbour lists the edge in the opposite
    // direction, hence the search for b, a.
    for (int f = 0; f < nface; ++f) {
        const face &g = faces[f];
        for (int32_t k = 0; k < g.n; ++k) {
            const int32_t n = plan.adj[f][k];
            if (!plan.outer[f][k] || n == 0) continue;
            kvqms_complix &y = cx(x, n);
            const int32_t a = g.v[k], b = g.v[(k + 1) % g.n];
            for (int32_t l = 0; l < y.nvert; ++l)
                if (y.v[l] == b && y.v[(l + 1) % y.nvert] == a) y.adj[l] = g.slot;
        }
    }
    // The degree changes by the difference in inside holders. In the adjacent swap a1 was in c, X
    // and Y and ends in two quadrangles, so it loses one; a3 was in c alone and ends in both, so
    // it gains one.
    for (int i = 0; i < nvert; ++i) {
        kvqms_vertex &p = x.q->qvx[verts[i]];
        const int32_t after = holders(x, faces, nface, verts[i]);
        int32_t holder = 0;
        for (int f = 0; f < nface && !holder; ++f)
            for (int32_t k = 0; k < faces[f].n; ++k)
                if (faces[f].v[k] == verts[i]) holder = faces[f].slot;
        // No new complix holds the vertex. The 0 is the mark by which kvqms_topology_renumbering
        // drops it.
        if (!holder) {
            p.complix = 0;  // removed
            continue;
        }
        p.degree += after - before[i];
        // A vertex marked -1 keeps that mark unless an inside complix now holds it.
        if (p.complix != -1 || after > 0) p.complix = holder;
    }
}

// Must follow the writing of the complixes, since it passes only their slots.
void update_qualities(const context &x, const face *faces, int nface)
{
    for (int f = 0; f < nface; ++f) kvqms_complix_quality(x.w, faces[f].slot);
}

// Plans, then writes. The doublet removal calls the two steps itself, because it has to move a
// vertex between them.
bool rewrite(const context &x, const int32_t *olds, int nold, const face *faces, int nface, int32_t from = 0,
             int32_t to = 0)
{
    rewrite_plan plan{};
    if (!plan_rewrite(x, olds, nold, faces, nface, from, to, &plan)) return false;
    apply_rewrite(x, olds, nold, faces, nface, plan);
    return true;
}

// ---- The operators -------------------------------------------------------------------

// The quadrangle n with vertex `moved` at p, in (u, v), through the convexity count.
int32_t moved_convexity(const context &x, int32_t n, int32_t moved, const double p[2])
{
    // The new position is tried on a copy of the coordinates, so a refusal leaves the vertex where
    // it was.
    double pts[4][2];
    for (int k = 0; k < 4; ++k) {
        const int32_t v = cx(x, n).v[k];
        pts[k][0] = v == moved ? p[0] : x.q->qvx[v].u;
        pts[k][1] = v == moved ? p[1] : x.q->qvx[v].v;
    }
    return kvqms_quad_convexity(pts[0], pts[1], pts[2], pts[3]);
}

// Moves a0 to the middle of a0 and a2 with the size or metric there.
bool move_to_middle(const context &x, int32_t a0, int32_t a2, const double p[2])
{
    // The vertex is written only at the end, after the one call that can fail, so a false return
    // leaves a0 unchanged. Unless metric_flag is 1, `h` stays that of a0 and the metric is
    // interpolated halfway between the two ends.
    kvqms_vertex &v0 = x.q->qvx[a0];
    const kvqms_vertex &v2 = x.q->qvx[a2];
    kvqms_metric metric{};
    double h = v0.h;
    if (x.w->env.metric_flag == 1) {
        h = kvqms_mean_size(x.w, v0.h, v2.h);
        metric = kvqms_metric{v0.m11, v0.m12, v0.m22};
        if (kvqms_size_metric(x.w, p, h, &metric) != 0) return false;
    } else {
        const kvqms_metric m0{v0.m11, v0.m12, v0.m22}, m2{v2.m11, v2.m12, v2.m22};
        metric = kvqms_interpolate_metric(x.w, 0.5, &m0, &m2);
    }
    v0.u = p[0];
    v0.v = p[1];
    v0.h = h;
    v0.m11 = metric.m11;
    v0.m12 = metric.m12;
    v0.m22 = metric.m22;
    return true;
}

// Collapses c along its diagonal a0-a2: both ends become a0 at the midpoint, c disappears and its
// four neighbours close the gap in their own slots. As the scan tries every k, both diagonals get
// their turn.
bool remove_doublet(const context &x, int32_t c, int32_t k)
{
    const int32_t a0 = corner(x, c, k), a2 = corner(x, c, k + 2);
    if (!interior(x, a0) || !interior(x, a2)) return false;
    for (int32_t e = 0; e < 4; ++e)
        if (!free_edge(x, c, k + e)) return false;
    const int32_t n[4] = {across(x, c, k), across(x, c, k + 1), across(x, c, k + 2), across(x, c, k + 3)};
    const int32_t ref = cx(x, c).ref;
    // The four neighbours must be distinct, live quadrangles of the same reference; the same one
    // listed twice would be written twice.
    for (int e = 0; e < 4; ++e) {
        if (!live(x, n[e]) || cx(x, n[e]).ref != ref || cx(x, n[e]).nvert != 4 || n[e] == c) return false;
        for (int f = 0; f < e; ++f)
            if (n[f] == n[e]) return false;
    }
    // With three quadrangles each, c and two neighbours, both ends lie wholly within the rewritten
    // set, so no complix outside it still names a2. The merged vertex ends with four: n[0] to
    // n[3].
    if (!valence_of(x, a0).is(3, 0) || !valence_of(x, a2).is(3, 0)) return false;
    const kvqms_vertex &p0 = x.q->qvx[a0], &p2 = x.q->qvx[a2];
    const double p[2] = {(p0.u + p2.u) * 0.5, (p0.v + p2.v) * 0.5};
    // The end of the diagonal that each neighbour holds: n[0] and n[3] touch a0, n[1] and n[2]
    // touch a2.
    const int32_t moved[4] = {a0, a2, a2, a0};
    for (int e = 0; e < 4; ++e)
        if (moved_convexity(x, n[e], moved[e], p) > DOUBLET_CONVEXITY) return false;
    // kvqms_collapse_diagonal
    face faces[4];
    for (int e = 0; e < 4; ++e) {
        faces[e] = face{n[e], 4, {}};
        for (int j = 0; j < 4; ++j) {
            const int32_t v = cx(x, n[e]).v[j];
            faces[e].v[j] = v == a2 ? a0 : v;
        }
    }
    const int32_t olds[5] = {c, n[0], n[1], n[2], n[3]};
    rewrite_plan plan{};
    // The plan comes before the move so that a refused plan does not leave a0 displaced. The move
    // comes before the writing so that its failure leaves the complixes as they were.
    if (!plan_rewrite(x, olds, 5, faces, 4, a2, a0, &plan)) return false;
    if (!move_to_middle(x, a0, a2, p)) return false;
    apply_rewrite(x, olds, 5, faces, 4, plan);
    update_qualities(x, faces, 4);
    return true;
}

// Takes c with the triangles across two consecutive edges and cuts the region a0, xa, a1, ya, a2,
// a3 along a1-a3. One quadrangle and two triangles become two quadrangles in the slots of the
// triangles, and c is deleted.
bool swap_two_adjacent(const context &x, int32_t c, int32_t k)
{
    if (!free_edge(x, c, k) || !free_edge(x, c, k + 1)) return false;
    const int32_t a0 = corner(x, c, k), a1 = corner(x, c, k + 1), a2 = corner(x, c, k + 2), a3 = corner(x, c, k + 3);
    const int32_t X = across(x, c, k), Y = across(x, c, k + 1), ref = cx(x, c).ref;
    if (!suitable_triangle(x, X, ref) || !suitable_triangle(x, Y, ref) || X == Y) return false;
    const int32_t xa = apex(x, X, a0, a1), ya = apex(x, Y, a1, a2);
    if (!shape_ok(x, a0, xa, a1, a3) || !shape_ok(x, a1, ya, a2, a3)) return false;
    const int32_t olds[3] = {c, X, Y};
    const face faces[2] = {{X, 4, {a0, xa, a1, a3}}, {Y, 4, {a1, ya, a2, a3}}};
    if (!rewrite(x, olds, 3, faces, 2)) return false;
    update_qualities(x, faces, 2);
    return true;
}

// Takes c with the triangles across two opposite edges. The region a0, xa, a1, a2, ya, a3 can be
// cut along a1-a3 or a0-a2; the degrees choose, and the other cut is not tried if the chosen one
// fails the shape test.
bool swap_two_opposite(const context &x, int32_t c, int32_t k)
{
    if (!free_edge(x, c, k) || !free_edge(x, c, k + 2)) return false;
    const int32_t a0 = corner(x, c, k), a1 = corner(x, c, k + 1), a2 = corner(x, c, k + 2), a3 = corner(x, c, k + 3);
    const int32_t X = across(x, c, k), Y = across(x, c, k + 2), ref = cx(x, c).ref;
    if (!suitable_triangle(x, X, ref) || !suitable_triangle(x, Y, ref) || X == Y) return false;
    const int32_t xa = apex(x, X, a0, a1), ya = apex(x, Y, a2, a3);
    const int32_t d0 = valence_of(x, a0).degree(), d1 = valence_of(x, a1).degree();
    const int32_t d2 = valence_of(x, a2).degree(), d3 = valence_of(x, a3).degree();
    // The ends of the cut keep their degree and the other two corners lose one. With degrees 4, 5,
    // 4, 5 for a0 to a3, left is 0 and right is 4, so the cut is a0-a2 and a1 and a3 drop to 4. A
    // tie takes a1-a3.
    const int32_t left = std::abs(d0 - DEGREE_LOW) + std::abs(d1 - DEGREE_HIGH) + std::abs(d2 - DEGREE_LOW) +
                         std::abs(d3 - DEGREE_HIGH);
    const int32_t right = std::abs(d0 - DEGREE_HIGH) + std::abs(d1 - DEGREE_LOW) + std::abs(d2 - DEGREE_HIGH) +
                          std::abs(d3 - DEGREE_LOW);
    face faces[2];
    if (left >= right) {
        if (!shape_ok(x, a0, xa, a1, a3) || !shape_ok(x, a1, a2, ya, a3)) return false;
        faces[0] = face{X, 4, {a0, xa, a1, a3}};
        faces[1] = face{Y, 4, {a2, ya, a3, a1}};
    } else {
        if (!shape_ok(x, a0, xa, a1, a2) || !shape_ok(x, a0, a2, ya, a3)) return false;
        faces[0] = face{X, 4, {a0, xa, a1, a2}};
        faces[1] = face{Y, 4, {a2, ya, a3, a0}};
    }
    const int32_t olds[3] = {c, X, Y};
    if (!rewrite(x, olds, 3, faces, 2)) return false;
    update_qualities(x, faces, 2);
    return true;
}

// One variant of the corner swap: the triangle across edge `e` of c, the new
// quadrangle (q0, q1, q2, q3) checked with the interior count n, and c
// becoming the triangle `t`.
bool try_corner_variant(const context &x, int32_t c, int32_t X, const int32_t quad[4], const int32_t tri[3],
                        int32_t n, const int32_t stored[4])
{
    // The triangle must have positive quality and the new quadrangle must be strictly better than
    // c is now, so an exchange of equal quality is refused. `stored` lists the same cycle as
    // `quad` from another starting corner.
    int32_t inverted = 0;
    const double quality = kvqms_quad_quality(x.w, quad[0], quad[1], quad[2], quad[3], &inverted);
    const double measure = kvqms_triangle_quality(x.w, tri[0], tri[1], tri[2]);
    if (!(n >= SHAPE_INTERIOR || quality >= SHAPE_QUALITY) || inverted > SHAPE_INVERTED || !(measure > 0.0) ||
        !(quality > cx(x, c).quality))
        return false;
    const int32_t olds[2] = {c, X};
    const face faces[2] = {{c, 3, {tri[0], tri[1], tri[2], 0}}, {X, 4, {stored[0], stored[1], stored[2], stored[3]}}};
    if (!rewrite(x, olds, 2, faces, 2)) return false;
    update_qualities(x, faces, 2);
    return true;
}

// Raises the degree of an interior corner a0 from three to four by giving it the diagonal a0-a2.
// The triangle across a1-a2 or a2-a3, the edges not touching a0, is joined to the half of c next
// to it, and the other half remains as a triangle in the slot of c.
bool swap_corner(const context &x, int32_t c, int32_t k)
{
    const int32_t a0 = corner(x, c, k), a1 = corner(x, c, k + 1), a2 = corner(x, c, k + 2), a3 = corner(x, c, k + 3);
    if (!interior(x, a0)) return false;
    const int32_t ref = cx(x, c).ref;
    bool checked = false;
    if (free_edge(x, c, k + 1)) {
        const int32_t X = across(x, c, k + 1);
        if (suitable_triangle(x, X, ref)) {
            // The condition on a0 is the same for both variants, so failing it ends the operator,
            // and `checked` spares a second count.
            if (!valence_of(x, a0).is(3, 0)) return false;
            checked = true;
            const int32_t xa = apex(x, X, a1, a2);
            const int32_t n = 1 + interior(x, a1) + interior(x, a2) + interior(x, xa);
            const int32_t quad[4] = {a0, a1, xa, a2}, tri[3] = {a0, a2, a3}, stored[4] = {a1, xa, a2, a0};
            if (try_corner_variant(x, c, X, quad, tri, n, stored)) return true;
        }
    }
    if (free_edge(x, c, k + 2)) {
        const int32_t X = across(x, c, k + 2);
        if (suitable_triangle(x, X, ref)) {
            if (!checked && !valence_of(x, a0).is(3, 0)) return false;
            const int32_t xa = apex(x, X, a2, a3);
            const int32_t n = 1 + interior(x, a2) + interior(x, a3) + interior(x, xa);
            const int32_t quad[4] = {a0, a2, xa, a3}, tri[3] = {a0, a1, a2}, stored[4] = {a2, xa, a3, a0};
            if (try_corner_variant(x, c, X, quad, tri, n, stored)) return true;
        }
    }
    return false;
}

// Removes an interior vertex a0 surrounded by the quadrangles c and Y and the triangle X. What is
// left is the pentagon a1, a2, a3, y1, xa, which is cut again into one quadrangle and one triangle
// in the slots of c and Y; X is deleted.
bool remove_valence3(const context &x, int32_t c, int32_t k)
{
    const int32_t a0 = corner(x, c, k), a1 = corner(x, c, k + 1), a2 = corner(x, c, k + 2), a3 = corner(x, c, k + 3);
    if (!interior(x, a0) || !free_edge(x, c, k) || !free_edge(x, c, k + 3)) return false;
    const int32_t X = across(x, c, k), Y = across(x, c, k + 3), ref = cx(x, c).ref;
    if (!suitable_triangle(x, X, ref)) return false;
    if (!live(x, Y) || cx(x, Y).nvert != 4 || cx(x, Y).ref != ref) return false;
    if (!valence_of(x, a0).is(2, 1)) return false;
    const int32_t xa = apex(x, X, a0, a1);
    const int32_t p = index_in(cx(x, Y), a0);
    // Y must have a3 after a0 and xa before it. This confirms that Y and X meet along a0-xa, so
    // the three complixes close around a0.
    if (p < 0 || cx(x, Y).v[(p + 1) % 4] != a3 || cx(x, Y).v[(p + 3) % 4] != xa) return false;
    const int32_t y1 = cx(x, Y).v[(p + 2) % 4];
    const int32_t olds[3] = {c, X, Y};
    // Cuts the pentagon along a1-a3, which leaves xa in one complix instead of two.
    const auto second = [&]() {
        if (!shape_ok(x, a1, a3, y1, xa) || !(kvqms_triangle_quality(x.w, a1, a2, a3) > 0.0)) return false;
        const face faces[2] = {{c, 3, {a1, a2, a3, 0}}, {Y, 4, {a1, a3, y1, xa}}};
        if (!rewrite(x, olds, 3, faces, 2)) return false;
        update_qualities(x, faces, 2);
        return true;
    };
    // Cuts it along xa-a3 instead, and then a1 is the one to lose a complix.
    const auto first = [&]() {
        if (!shape_ok(x, a1, a2, a3, xa) || !(kvqms_triangle_quality(x.w, a3, y1, xa) > 0.0)) return false;
        const face faces[2] = {{c, 4, {xa, a1, a2, a3}}, {Y, 3, {a3, y1, xa, 0}}};
        if (!rewrite(x, olds, 3, faces, 2)) return false;
        update_qualities(x, faces, 2);
        return true;
    };
    // The cut that relieves the vertex of higher degree is tried first and the other is the
    // fallback. With xa at 6 and a1 at 5, `second` goes first and would bring xa to 5; a tie also
    // starts with `second`.
    if (valence_of(x, xa).degree() >= valence_of(x, a1).degree()) return second() || first();
    return first() || second();
}

// Removes an interior vertex a0 that has the same complix N across both of its edges in c. Since c
// and N enclose it, their outlines merge into a single complix.
bool remove_valence2(const context &x, int32_t c, int32_t k)
{
    const int32_t a0 = corner(x, c, k), a1 = corner(x, c, k + 1), a2 = corner(x, c, k + 2), a3 = corner(x, c, k + 3);
    const int32_t N = across(x, c, k);
    if (N == 0 || N != across(x, c, k + 3) || !free_edge(x, c, k) || !free_edge(x, c, k + 3)) return false;
    if (!live(x, N) || cx(x, N).ref != cx(x, c).ref || !interior(x, a0)) return false;
    const kvqms_complix &n = cx(x, N);
    const int32_t p = index_in(n, a0);
    if (p < 0) return false;
    const int32_t olds[2] = {c, N};
    // N is a0, a3, far, a1, so dropping a0 leaves the quadrangle far, a1, a2, a3 in the slot of c.
    if (n.nvert == 4) {
        if (n.v[(p + 3) % 4] != a1 || n.v[(p + 1) % 4] != a3) return false;
        const int32_t far = n.v[(p + 2) % 4];
        const face faces[1] = {{c, 4, {far, a1, a2, a3}}};
        if (!rewrite(x, olds, 2, faces, 1)) return false;
        update_qualities(x, faces, 1);
        return true;
    }
    // A triangle N is a0, a3, a1: its edge a3-a1 closes c into the triangle a1, a2, a3, written in
    // the slot of N so that a triangle stays a triangle and c is deleted.
    if (n.degenerate != 0) return false;
    const face faces[1] = {{N, 3, {a1, a2, a3, 0}}};
    if (!rewrite(x, olds, 2, faces, 1)) return false;
    update_qualities(x, faces, 1);
    return true;
}

// Joins c and the triangle across edge k by dissolving a0-a1. The apex xa goes between a0 and a1,
// which keeps the cyclic order, and the quadrangle takes the slot of c.
bool merge_triangles(const context &x, int32_t c, int32_t k)
{
    if (!free_edge(x, c, k)) return false;
    const int32_t a0 = corner(x, c, k), a1 = corner(x, c, k + 1), a2 = corner(x, c, k + 2);
    const int32_t X = across(x, c, k);
    if (!suitable_triangle(x, X, cx(x, c).ref)) return false;
    const int32_t xa = apex(x, X, a0, a1);
    if (!shape_ok(x, a0, xa, a1, a2)) return false;
    const int32_t olds[2] = {c, X};
    const face faces[1] = {{c, 4, {a0, xa, a1, a2}}};
    if (!rewrite(x, olds, 2, faces, 1)) return false;
    update_qualities(x, faces, 1);
    return true;
}

using operator_function = bool (*)(const context &, int32_t, int32_t);

// One scan of the complixes with an operator: quadrangles for all but the
// merge, which takes triangles that are not degenerate.
int32_t scan(tvw *w, operator_function op, bool triangles)
{
    const context x{w, w->msh, kvqms_share_of(w)};
    int32_t count = 0;
    // The operators write only to existing slots, so ncx is constant during a scan. A complix
    // deleted earlier in the same scan is passed over by the live test.
    for (int32_t c = 1; c <= x.q->ncx && w->err.status == 0; ++c) {
        const kvqms_complix &y = cx(x, c);
        if (!live(x, c) || !inside_ref(x, y.ref)) continue;
        if (triangles ? (y.nvert != 3 || y.degenerate != 0) : y.nvert != 4) continue;
        const int32_t corners = triangles ? 3 : 4;
        for (int32_t k = 0; k < corners; ++k) {
            if (op(x, c, k)) {
                ++count;
                // After a success c may be deleted or have other vertices, so its remaining
                // corners are not tried; they wait for the next pass.
                break;
            }
            if (w->err.status != 0) break;
        }
    }
    return count;
}

struct element_counts {
    int32_t quadrangles = 0, triangles = 0;
};

// Counts as quadrangles the live inside complixes with four vertices and as triangles all the
// other live inside ones.
element_counts live_inside_counts(const context &x)
{
    element_counts r;
    for (int32_t c = 1; c <= x.q->ncx; ++c) {
        if (!live(x, c) || !inside_ref(x, cx(x, c).ref)) continue;
        if (cx(x, c).nvert == 4)
            ++r.quadrangles;
        else
            ++r.triangles;
    }
    return r;
}

void send_share(tvw *w, const char *label, int32_t count, int32_t total)
{
    // An empty mesh gives 0 percent and not a division by zero.
    const float percent = total > 0 ? static_cast<float>(count) * 100.0f / static_cast<float>(total) : 0.0f;
    tvw_sendf(w, 0, "%s --> %6d   %6.2f\n", label, count, static_cast<double>(percent));
}

}  // namespace

// This function and the six below return the number of rewrites of one scan. They see only
// complixes whose `s` is 1, which kvqms_topology_optimization sets beforehand.
int32_t kvqms_remove_doublet(tvw *w) { return scan(w, remove_doublet, false); }
int32_t kvqms_swap_two_adjacent(tvw *w) { return scan(w, swap_two_adjacent, false); }
int32_t kvqms_swap_two_opposite(tvw *w) { return scan(w, swap_two_opposite, false); }
int32_t kvqms_swap_corner(tvw *w) { return scan(w, swap_corner, false); }
int32_t kvqms_remove_valence3(tvw *w) { return scan(w, remove_valence3, false); }
int32_t kvqms_remove_valence2(tvw *w) { return scan(w, remove_valence2, false); }
int32_t kvqms_merge_triangles(tvw *w) { return scan(w, merge_triangles, true); }

void kvqms_topology_optimization(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** topology optimization **********\n");
    // Marks every complix live, deleted ones included, so kvqms_topology_renumbering has to run
    // before this function is called a second time.
    for (int32_t c = 1; c <= q->ncx; ++c) q->cx[c].s = 1;
    q->topology_passes = 0;
    for (int32_t pass = 1;; ++pass) {
        // The operators work in turn on the same arrays, each seeing the changes of those before
        // it. Once an error is set the rest count 0 and the function returns without the
        // statistics.
        const int32_t r1 = kvqms_remove_doublet(w);
        const int32_t w1 = w->err.status == 0 ? kvqms_swap_two_adjacent(w) : 0;
        const int32_t w2 = w->err.status == 0 ? kvqms_swap_two_opposite(w) : 0;
        const int32_t w3 = w->err.status == 0 ? kvqms_swap_corner(w) : 0;
        const int32_t r2 = w->err.status == 0 ? kvqms_remove_valence3(w) : 0;
        const int32_t r3 = w->err.status == 0 ? kvqms_remove_valence2(w) : 0;
        const int32_t m = w->err.status == 0 ? kvqms_merge_triangles(w) : 0;
        q->topology_passes = pass;
        if (w->err.status != 0) return;
        if (detail(w))
            tvw_sendf(w, 0, "%d -- %d swaps - %d removes - %d merges\n", pass, w1 + w2 + w3, r1 + r2 + r3, m);
        // The last pass, which changes nothing, is counted too: if passes 1 and 2 rewrite
        // something and pass 3 does not, topology_passes is 3.
        if (r1 + w1 + w2 + w3 + r2 + r3 + m == 0) break;
        if (pass == KVQMS_TOPOLOGY_PASS_LIMIT) {
            tvw_sendf(w, 0, "topology optimization stopped after %d passes\n", pass);
            break;
        }
    }
    if (detail(w)) {
        const element_counts n = live_inside_counts(context{w, w->msh, q});
        const int32_t total = n.quadrangles + n.triangles;
        send_share(w, "Quadrilaterals", n.quadrangles, total);
        send_share(w, "Triangles     ", n.triangles, total);
    }
}

// Compacts both arrays in place and leaves the old-to-new numbers in `tabv` and `tabq`, with 0 for
// what was removed. The order is kept, and the vertices that the operators remove are interior, so
// the boundary vertices still come first.
void kvqms_topology_renumbering(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** renumerotation **********\n");
    int32_t kept = 0;
    for (int32_t v = 1; v <= m->nv; ++v) {
        // Only 0 means removed; a vertex marked -1 is kept.
        if (q->qvx[v].complix == 0) {
            q->tabv[v] = 0;
            continue;
        }
        // `kept` does not exceed v, so the copy overwrites only entries already read. If vertex 2
        // of 5 is removed, tabv[1..5] becomes 1, 0, 2, 3, 4.
        q->tabv[v] = ++kept;
        if (kept != v) q->qvx[kept] = q->qvx[v];
    }
    m->nv = kept;
    q->nv_read = kept;
    // Lets a neighbour of 0 go through the table below and stay 0.
    q->tabq[0] = 0;
    int32_t live_count = 0;
    for (int32_t c = 1; c <= q->ncx; ++c) {
        if (q->cx[c].s != 1) {
            q->tabq[c] = 0;
            continue;
        }
        q->tabq[c] = ++live_count;
        kvqms_complix &y = q->cx[live_count];
        if (live_count != c) y = q->cx[c];
        // Vertices can be renumbered here because `tabv` is complete. Neighbours cannot, as they
        // may have a higher index that has no new number yet; they wait for the last loop.
        for (int32_t k = 0; k < y.nvert; ++k) y.v[k] = q->tabv[y.v[k]];
    }
    q->ncx = live_count;
    // The sign test keeps the mark -1 from being used as an index into `tabq`.
    for (int32_t v = 1; v <= m->nv; ++v)
        if (q->qvx[v].complix > 0) q->qvx[v].complix = q->tabq[q->qvx[v].complix];
    for (int32_t c = 1; c <= q->ncx; ++c) {
        kvqms_complix &y = q->cx[c];
        for (int32_t k = 0; k < y.nvert; ++k) y.adj[k] = q->tabq[y.adj[k]];
    }
}
