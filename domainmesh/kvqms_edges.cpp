// Edge definition of the quadrilateral mesher: triangle adjacency through the
// edge hash, constrained (boundary) edges, the triangle degree of the
// vertices, the edge records with the quality of the quadrangle each one
// would close, and the greedy pairing of triangles through a max-heap of
// edge priorities.
#include <algorithm>
#include <cmath>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"

namespace {

// Handed to the error calls as the line and kept distinct, so a report tells which check failed.
constexpr int LINE_ADJACENCY = 3000;
constexpr int LINE_SEARCH_CONSTRAINED = 3010;
constexpr int LINE_SEARCH_VERTEX = 3011;
constexpr int LINE_MISSING_EDGE = 3026;
constexpr int LINE_HASH_FULL = 3030;
constexpr int LINE_EDGES_FULL = 3031;
constexpr int LINE_HEAP_FULL = 3060;
// The box corners are the last four vertices, nv - 3 to nv, so loops over the mesh's own vertices
// stop at nv - BOX_CORNERS.
constexpr int32_t BOX_CORNERS = 4;
constexpr int32_t DEGREE_BINS = 10;
constexpr int32_t QUALITY_BINS = 10;
constexpr int32_t HISTOGRAM_STARS = 50;
// A corner at a boundary vertex below this measure makes no candidate.
constexpr double BOUNDARY_CORNER_MIN = 0.2;
// Just below zero: a quadrangle takes the value of its worst corner, so one such corner makes the
// quality negative and kvqms_pair_triangles skips the edge, while the priorities of its
// competitors hardly move.
constexpr double BOUNDARY_CORNER_QUALITY = -1e-6;
// kvqms_edge_quality corrects a priority by its competitors only when it lies above this value.
constexpr double IN_GAME = -9.0;

bool failed(const tvw *w) { return w->err.status != TVW_OK; }
bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }
// Local indices turn within 0..2. The predecessor adds 2 instead of subtracting 1 so that the
// operand of % stays non-negative: nx(2) = 0 and pv(0) = 2.
int32_t nx(int32_t i) { return (i + 1) % 3; }
int32_t pv(int32_t i) { return (i + 2) % 3; }
bool inside(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nsd; }

// ---- Degree walk --------------------------------------------------------------

// Inside triangles around v, from its `simplex`, turning through the edge
// joining v and the vertex before it.  Bounded by the triangle count so that a
// broken adjacency cannot loop.
int32_t triangle_degree(const kvtms_msh *m, const kvqms_share *q, int32_t v)
{
    // Needs the adjacency to be set and v to have a triangle; the caller skips vertices whose
    // simplex is 0.
    const int32_t s0 = q->qvx[v].simplex;
    // Outside triangles are crossed but not counted, so the walk still reaches inside ones that
    // lie beyond them.
    int32_t degree = inside(m, q->qsx[s0].ref) ? 1 : 0;
    int32_t s = s0;
    for (int32_t steps = 0; steps < m->nt; ++steps) {
        const kvqms_simplex &x = q->qsx[s];
        int32_t p = 0;
        while (p < 3 && x.v[p] != v) ++p;
        if (p == 3) break;
        // edge opposite v[next(p)] joins v and v[prev(p)]
        const int32_t next = x.adj[nx(p)];
        // The turn ends at the border of the triangulation, where the neighbour is 0, or when it
        // is back at the start, which must not be counted twice.
        if (next == 0 || next == s0) break;
        s = next;
        if (inside(m, q->qsx[s].ref)) ++degree;
    }
    return degree;
}

// The divisor examined comes from kvqms_simplex_degree, which skips the same vertices as this
// loop. With no vertex to examine, the minimum prints as 1000 and the mean as 0.
void degree_statistics(tvw *w, const kvtms_msh *m, const kvqms_share *q, int32_t examined)
{
    int32_t lo = 1000, hi = 0;
    float sum = 0.0f;
    int32_t bins[DEGREE_BINS + 1] = {};
    for (int32_t v = 1; v <= m->nv - BOX_CORNERS; ++v) {
        if (q->qvx[v].simplex == 0) continue;
        const int32_t d = q->qvx[v].degree;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        sum += static_cast<float>(d);
        // The last bin collects all degrees from 10 up, so 14 goes to bins[10]. A degree of 0 has
        // no bin, though it still enters the minimum and the mean.
        if (d >= 1) ++bins[std::min(d, DEGREE_BINS)];
    }
    const int32_t mean = examined > 0 ? static_cast<int32_t>(std::lround(sum / static_cast<float>(examined))) : 0;
    tvw_send(w, 0, "---------- SIMPLEX DEGREE ----------\n");
    tvw_sendf(w, 0, "Degree ---> min = %d     moy = %d     max = %d\n", lo, mean, hi);
    for (int32_t d = 1; d <= DEGREE_BINS; ++d)
        tvw_sendf(w, 0, " d = %2d  ---> %10d    %5.2f\n", d, bins[d],
                  examined > 0 ? bins[d] * 100.0 / examined : 0.0);
}

// ---- Edge quality ------------------------------------------------------------

double corner(const kvqms_share *q, int32_t a, int32_t b, int32_t c)
{
    // The metric is the one stored at b, the middle vertex; those of a and c play no part.
    const kvqms_vertex &pa = q->qvx[a], &pb = q->qvx[b], &pc = q->qvx[c];
    const double x[2] = {pa.u, pa.v}, y[2] = {pb.u, pb.v}, z[2] = {pc.u, pc.v};
    const kvqms_metric m{pb.m11, pb.m12, pb.m22};
    return kvqms_angle_in_metric(x, y, z, &m);
}

// Only boundary vertices, numbered 1..nbv, are held to the minimum. With nbv = 10, a measure of
// 0.15 becomes -1e-6 at vertex 3 but stays 0.15 at vertex 30.
double corner_measure(const kvtms_msh *m, int32_t vertex, double theta)
{
    const double g = kvqms_corner_measure(theta);
    return (vertex <= m->nbv && g < BOUNDARY_CORNER_MIN) ? BOUNDARY_CORNER_QUALITY : g;
}

// The triangles share the edge p1-p2, with p0 and p3 facing it, so removing that edge gives the
// quadrangle p0, p1, p3, p2. Its corners at p1 and p2 are each the sum of two triangle angles,
// those at p0 and p3 a single one. The worst of the four measures is the result.
double quadrangle_quality(const kvtms_msh *m, const kvqms_share *q, const kvqms_edge &e)
{
    const kvqms_simplex &s = q->qsx[e.s], &t = q->qsx[e.t];
    const int32_t p0 = s.v[e.index_s], p1 = s.v[nx(e.index_s)], p2 = s.v[pv(e.index_s)], p3 = t.v[e.index_t];
    const double g0 = corner_measure(m, p0, corner(q, p2, p0, p1));
    const double g1 = corner_measure(m, p1, corner(q, p0, p1, p2) + corner(q, p2, p1, p3));
    const double g2 = corner_measure(m, p2, corner(q, p1, p2, p0) + corner(q, p3, p2, p1));
    const double g3 = corner_measure(m, p3, corner(q, p1, p3, p2));
    return std::min({g0, g1, g2, g3});
}

// The quality is overwritten along with the priority because kvqms_edge_priority subtracts the
// quality of an edge from its competitors' priorities; they see the change when they are next
// recomputed.
void leave_game(kvqms_edge &e)
{
    e.quality = KVQMS_NO_CANDIDATE;
    e.priority = KVQMS_OUT_OF_GAME;
}

// The four edges competing with e for its two triangles.
void competitors(const kvqms_share *q, const kvqms_edge &e, int32_t out[4])
{
    // index_s and index_t are the positions of e in its two triangles, so the next and previous
    // positions give the other two edges of each. An entry of 0 means no edge and leads to the
    // record at fx[0].
    const kvqms_simplex &s = q->qsx[e.s], &t = q->qsx[e.t];
    out[0] = s.edge[nx(e.index_s)];
    out[1] = s.edge[pv(e.index_s)];
    out[2] = t.edge[nx(e.index_t)];
    out[3] = t.edge[pv(e.index_t)];
}

// ---- Heap --------------------------------------------------------------------

void heap_place(kvqms_share *q, int32_t k, int32_t e)
{
    // The order of the heap and the position kept in each edge must change together, since removal
    // and reordering find an edge through heap_pos.
    q->hp[k] = e;
    q->fx[e].heap_pos = k;
}

// Removes the edge at position k: the last one takes its place.
void heap_remove(tvw *w, int32_t k)
{
    kvqms_share *q = &w->msh->quad;
    // Position 0 marks an edge as out of the heap; the heap itself starts at 1.
    q->fx[q->hp[k]].heap_pos = 0;
    const int32_t last = q->hp[q->nheap--];
    // The removed edge was itself the last one, so there is no gap to fill.
    if (k > q->nheap) return;
    heap_place(q, k, last);
    // The last edge may come from another branch and so be larger than the parent at k as well as
    // smaller than a child. Both directions are tried, the second from wherever the first left it.
    kvqms_heap_down(w, k);
    kvqms_heap_up(w, q->fx[last].heap_pos);
}

// Recomputes the candidates of a triangle next to a new pair, whose competitors may have just left
// the game. The new priority can be higher or lower, hence the sift both ways. Missing and outside
// triangles are passed over.
void reprioritise_triangle(tvw *w, int32_t s)
{
    kvqms_share *q = &w->msh->quad;
    if (s == 0 || q->qsx[s].state == 0) return;
    for (int32_t k = 0; k < 3; ++k) {
        const int32_t e = q->qsx[s].edge[k];
        if (e <= 0 || q->fx[e].heap_pos == 0) continue;
        kvqms_edge_priority(w, e);
        kvqms_heap_down(w, q->fx[e].heap_pos);
        kvqms_heap_up(w, q->fx[e].heap_pos);
    }
}

}  // namespace

// ---- Adjacency ----------------------------------------------------------------

void kvqms_hash_edge(tvw *w, int32_t s, int32_t a, int32_t b, int32_t i)
{
    // Buckets are vertex sums and keys the smaller vertex, which together identify an edge: (3, 7)
    // and (7, 3) both give bucket 10, key 3, while (4, 6) shares the bucket with key 4. Vertices
    // start at 1, so key 0 means an empty bucket.
    kvqms_share *q = &w->msh->quad;
    const int32_t key = std::min(a, b);
    const int32_t bucket = a + b;
    kvqms_hash *h = q->qtabh;
    if (h[bucket].key == 0) {
        h[bucket] = kvqms_hash{key, 0, s, i};
        return;
    }
    int32_t e = bucket;
    for (;;) {
        if (h[e].key == key) {
            // The second triangle on an edge links both sides at once. The entry stays in the
            // table, so a third triangle would relink the first and leave the second without a
            // matching link, which the verification in Q_SetSimplexAdjacency reports.
            q->qsx[s].adj[i] = h[e].simplex;
            q->qsx[h[e].simplex].adj[h[e].index] = s;
            return;
        }
        if (h[e].next == 0) break;
        e = h[e].next;
    }
    const int32_t slot = q->qtabh_free;
    // The free list ends with 0.
    if (slot <= 0 || slot >= q->qtabh_cap) {
        tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_HASH_FULL, "tvw->msh.qtabh", q->qtabh_cap);
        return;
    }
    // The successor has to be read before the slot is overwritten, as next serves both the free
    // list and the bucket chain.
    q->qtabh_free = h[slot].next;
    h[slot] = kvqms_hash{key, 0, s, i};
    h[e].next = slot;
}

void Q_SetSimplexAdjacency(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    if (detail(w)) tvw_send(w, 0, "********** mesh adjacency setting **********\n");
    const int32_t nv = m->nv;
    // Two distinct vertices sum to at most 2 * nv - 1, so buckets end there and 2 * nv to 5 * nv
    // form the overflow list. The table therefore needs 5 * nv + 1 entries; with nv = 100, buckets
    // are 1..199 and overflow slots 200..500.
    q->qtabh_free = 2 * nv;
    for (int32_t k = 1; k <= 2 * nv - 1; ++k) q->qtabh[k].key = q->qtabh[k].next = 0;
    for (int32_t k = 2 * nv; k <= 5 * nv - 1; ++k) q->qtabh[k].next = k + 1;
    q->qtabh[5 * nv].next = 0;
    for (int32_t s = 1; s <= m->nt && !failed(w); ++s)
        for (int32_t i = 0; i < 3 && !failed(w); ++i) {
            // Clearing here loses no link: a later triangle writes only to entries that were
            // cleared and hashed before.
            q->qsx[s].adj[i] = 0;
            kvqms_hash_edge(w, s, q->qsx[s].v[nx(i)], q->qsx[s].v[pv(i)], i);
        }
    if (failed(w)) return;
    if (detail(w)) tvw_send(w, 0, "********** mesh adjacency verification **********\n");
    int32_t failures = 0, null_adjacency = 0;
    for (int32_t s = 1; s <= m->nt; ++s)
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t t = q->qsx[s].adj[i];
            if (t == 0) {
                ++null_adjacency;
                continue;
            }
            const int32_t a = q->qsx[s].v[nx(i)], b = q->qsx[s].v[pv(i)];
            const kvqms_simplex &x = q->qsx[t];
            // A neighbour of the same orientation runs along the shared edge from b to a. The
            // index of its third vertex is where its link back must be: with v[0] = b and v[1] = a
            // that is 2.
            const int32_t j = (x.v[0] == b && x.v[1] == a) ? 2 : ((x.v[1] == b && x.v[2] == a) ? 0 : 1);
            if (x.adj[j] != s) {
                ++failures;
                tvw_sendf(w, 0, "error adjacency faces %d index %d\n", s, i);
            }
        }
    if (failures > 0) {
        tvw_set_error(w, KVQMS_SOURCE, LINE_ADJACENCY, TVW_ERR_TOPOLOGY,
                      "Q_SetSimplexAdjacency: adjacency failed --> %d faces\n", failures);
        return;
    }
    if (!detail(w)) return;
    if (null_adjacency != 0) tvw_sendf(w, 0, "%d null adjacency\n", null_adjacency);
    tvw_send(w, 0, "adjacency relationship succesfull\n");
}

// Gives the local index 0..2, or -1 with the error set; callers must test the result before using
// it as an index.
int32_t Q_SearchConstrainedVertex(tvw *w, const int32_t v[3], int32_t vertex)
{
    for (int32_t k = 0; k < 3; ++k)
        if (v[k] == vertex) return k;
    tvw_set_error(w, KVQMS_SOURCE, LINE_SEARCH_CONSTRAINED, TVW_ERR_GEOMETRY,
                  "Q_SearchConstrainedVertex: error vertex adjacent %d\n", vertex);
    return -1;
}

// Same contract as Q_SearchConstrainedVertex, but over the nvert vertices of a complix, of which
// no more than four are looked at.
int32_t Q_SearchVertex(tvw *w, const kvqms_complix *c, int32_t vertex)
{
    for (int32_t k = 0; k < c->nvert && k < 4; ++k)
        if (c->v[k] == vertex) return k;
    tvw_set_error(w, KVQMS_SOURCE, LINE_SEARCH_VERTEX, TVW_ERR_GEOMETRY, "Q_SearchVertex: error vertex adjacent %d\n",
                  vertex);
    return -1;
}

// ---- Constrained edges ------------------------------------------------------------

void kvqms_constrained_edges(tvw *w)
{
    // For an edge (a, b), turns around a through the triangles until b directly follows a, then
    // flags the edge in that triangle and in the neighbour across it. It needs the adjacency and a
    // triangle stored for a; an a out of range counts as not found.
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    if (detail(w)) tvw_send(w, 0, "********** constrained edges identification **********\n");
    for (int32_t e = 1; e <= q->nbe; ++e) {
        const int32_t a = m->ee[e].a, b = m->ee[e].b;
        const int32_t s = (a >= 1 && a <= m->nv) ? q->qvx[a].simplex : 0;
        int32_t found = 0, t = 0;
        if (s > 0) {
            int32_t k = Q_SearchConstrainedVertex(w, q->qsx[s].v, a);
            if (k < 0) return;
            if (q->qsx[s].v[nx(k)] == b) {
                // An edge carries the index of the vertex facing it: in the triangle (7, 3, 9)
                // with a = 3 and b = 9, k is 1 and the flag goes to position 0.
                q->qsx[s].constrained[pv(k)] = 1;
                t = q->qsx[s].adj[pv(k)];
                found = s;
            } else {
                int32_t u = q->qsx[s].adj[nx(k)];
                for (int32_t steps = 0; u != 0 && u != s && steps < m->nt; ++steps) {
                    k = Q_SearchConstrainedVertex(w, q->qsx[u].v, a);
                    if (k < 0) return;
                    if (q->qsx[u].v[nx(k)] == b) {
                        q->qsx[u].constrained[pv(k)] = 1;
                        t = q->qsx[u].adj[pv(k)];
                        found = u;
                        break;
                    }
                    u = q->qsx[u].adj[nx(k)];
                }
            }
        }
        // Later stages rely on every boundary edge being in the triangulation.
        if (!found) {
            tvw_set_error(w, KVQMS_SOURCE, LINE_MISSING_EDGE, TVW_ERR_GEOMETRY,
                          "kvqms_constrained_edges: boundary edge %d (%d, %d) not in the mesh\n", e, a, b);
            return;
        }
        if (t != 0) {
            // The neighbour runs along the edge the other way, so b is searched there and a
            // follows it. Flagging both sides lets kvqms_edge_quality test just one of them.
            const int32_t j = Q_SearchConstrainedVertex(w, q->qsx[t].v, b);
            if (j < 0) return;
            q->qsx[t].constrained[pv(j)] = 1;
        }
    }
    if (detail(w)) tvw_sendf(w, 0, "%d edges identification\n", q->nbe);
}

// ---- Degree, edges, qualities -------------------------------------------------------

void kvqms_simplex_degree(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    if (detail(w)) tvw_send(w, 0, "********** simplex degree setting **********\n");
    int32_t examined = 0;
    for (int32_t v = 1; v <= m->nv - BOX_CORNERS; ++v) {
        q->qvx[v].degree = 0;
        if (q->qvx[v].simplex == 0) continue;
        ++examined;
        q->qvx[v].degree = triangle_degree(m, q, v);
    }
    if (detail(w)) degree_statistics(w, m, q, examined);
}

// Gives one record to each pair of neighbours with at least one inside triangle. States must be 0
// or 1 on entry: a second call on the same states would find them at 2 and create nothing.
void kvqms_set_edges(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    if (detail(w)) tvw_send(w, 0, "********** edges setting **********\n");
    q->nedges = 0;
    // Edge 0 stands for a missing neighbour: never a candidate.
    q->fx[0] = kvqms_edge{};
    leave_game(q->fx[0]);
    for (int32_t s = 1; s <= m->nt; ++s) {
        kvqms_simplex &x = q->qsx[s];
        if (x.state == 0) continue;
        // Marks the triangle as visited, so a neighbour reached later does not create their common
        // edge again.
        x.state = 2;
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t t = x.adj[i];
            if (t == 0 || q->qsx[t].state >= 2) continue;
            if (q->nedges + 1 >= q->fx_cap) {
                tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_EDGES_FULL, "tvw->msh.fx", q->fx_cap);
                return;
            }
            kvqms_simplex &y = q->qsx[t];
            const int32_t j = y.adj[0] == s ? 0 : (y.adj[1] == s ? 1 : 2);
            const int32_t e = ++q->nedges;
            q->fx[e] = kvqms_edge{s, t, i, j, 0.0, 0.0, 0};
            x.edge[i] = e;
            y.edge[j] = e;
        }
    }
    if (detail(w)) tvw_sendf(w, 0, "Edges --> %d\n", q->nedges);
}

// Works in two passes because a priority needs the final quality of the four competitors, some of
// which have higher numbers.
void kvqms_edge_quality(tvw *w)
{
    kvtms_msh *m = w->msh;
    kvqms_share *q = &m->quad;
    if (detail(w)) tvw_send(w, 0, "********** edges quality setting **********\n");
    for (int32_t e = 1; e <= q->nedges; ++e) {
        kvqms_edge &x = q->fx[e];
        const kvqms_simplex &s = q->qsx[x.s], &t = q->qsx[x.t];
        const int32_t i = s.adj[0] == x.t ? 0 : (s.adj[1] == x.t ? 1 : 2);
        // No quadrangle may cross a boundary edge, use an outside triangle or join two subdomains.
        if (s.constrained[i] == 1 || s.state == 0 || t.state == 0 || s.ref != t.ref) {
            leave_game(x);
            continue;
        }
        x.quality = x.priority = quadrangle_quality(m, q, x);
    }
    for (int32_t e = 1; e <= q->nedges; ++e)
        if (q->fx[e].priority > IN_GAME) kvqms_edge_priority(w, e);
}

void kvqms_edge_quality_stats(tvw *w)
{
    if (!detail(w)) return;
    const kvqms_share *q = &w->msh->quad;
    double lo = 1.0, sum = 0.0;
    int32_t bins[QUALITY_BINS] = {};
    for (int32_t e = 1; e <= q->nedges; ++e) {
        const double v = q->fx[e].quality;
        lo = std::min(lo, v);
        sum += v;
        if (!std::isfinite(v)) continue;
        // The range is tested on the double, before the conversion to an integer. Truncation goes
        // toward zero, so 0.37 falls in bin 3 and the -1e-6 of a barred corner in bin 0.
        const double bin = std::trunc(QUALITY_BINS * v);
        if (bin >= 0.0 && bin < QUALITY_BINS) ++bins[static_cast<int32_t>(bin)];
    }
    const int32_t n = q->nedges;
    tvw_send(w, 0, "---------- EDGE QUALITY ----------\n");
    tvw_sendf(w, 0, "quality min --> %lf\n", lo);
    tvw_sendf(w, 0, "quality moy --> %lf\n", n > 0 ? sum / n : 0.0);
    tvw_send(w, 0, "Quality histogram ...\n");
    for (int32_t i = 0; i < QUALITY_BINS; ++i) {
        tvw_sendf(w, 0, " %3.1f < Q < %3.1f --> %10d    %6.3f   ", i / 10.0, (i + 1) / 10.0, bins[i],
                  n > 0 ? bins[i] * 100.0 / n : 0.0);
        // A full row of 50 stars stands for all edges: 12 of 80 gives 7.5, rounded to 8.
        const long stars = n > 0 ? std::lround(bins[i] * static_cast<double>(HISTOGRAM_STARS) / n) : 0;
        for (long k = 0; k < stars; ++k) tvw_send(w, 0, "*");
        tvw_send(w, 0, "\n");
    }
}

// The priority is the quality less that of the four edges lost if e is chosen: 0.8 against 0.5,
// 0.3, 0.2 and 0.1 gives -0.3. A good candidate can thus be negative here, which is why pairing
// filters on quality.
void kvqms_edge_priority(tvw *w, int32_t e)
{
    kvqms_share *q = &w->msh->quad;
    int32_t c[4];
    competitors(q, q->fx[e], c);
    double p = q->fx[e].quality;
    for (int32_t k : c) p -= q->fx[k].quality;
    q->fx[e].priority = p;
}

// ---- Heap and pairing -------------------------------------------------------------

void kvqms_heap_up(tvw *w, int32_t k)
{
    // The edge is held aside while smaller parents move down, and written once at the end. Equal
    // priorities do not swap.
    kvqms_share *q = &w->msh->quad;
    const int32_t e = q->hp[k];
    const double p = q->fx[e].priority;
    while (k > 1 && p > q->fx[q->hp[k / 2]].priority) {
        heap_place(q, k, q->hp[k / 2]);
        k /= 2;
    }
    heap_place(q, k, e);
}

void kvqms_heap_down(tvw *w, int32_t k)
{
    kvqms_share *q = &w->msh->quad;
    const int32_t e = q->hp[k];
    const double p = q->fx[e].priority;
    while (2 * k <= q->nheap) {
        int32_t child = 2 * k;
        // The larger child must move up, otherwise it would end below its smaller sibling.
        if (child + 1 <= q->nheap && q->fx[q->hp[child + 1]].priority > q->fx[q->hp[child]].priority) ++child;
        if (p > q->fx[q->hp[child]].priority) break;
        heap_place(q, k, q->hp[child]);
        k = child;
    }
    heap_place(q, k, e);
}

// Each round takes the best edge, mates its two triangles and withdraws the edges competing for
// them, so no triangle is paired twice. Qualities and priorities must be set beforehand.
void kvqms_pair_triangles(tvw *w)
{
    kvqms_share *q = &w->msh->quad;
    q->nheap = 0;
    for (int32_t e = 1; e <= q->nedges; ++e) {
        // Reset before the filter, so that edges left out also read as absent from the heap.
        q->fx[e].heap_pos = 0;
        if (q->fx[e].quality < 0.0) continue;
        if (q->nheap + 1 >= q->hp_cap) {
            tvw_set_malloc_error(w, KVQMS_SOURCE, LINE_HEAP_FULL, "tvw->msh.hp", q->hp_cap);
            return;
        }
        heap_place(q, ++q->nheap, e);
        kvqms_heap_up(w, q->nheap);
    }
    while (q->nheap > 0) {
        const int32_t e = q->hp[1];
        heap_remove(w, 1);
        const kvqms_edge x = q->fx[e];
        q->qsx[x.s].mate = x.t;
        q->qsx[x.t].mate = x.s;
        int32_t c[4];
        competitors(q, x, c);
        for (int32_t k : c) {
            if (q->fx[k].heap_pos == 0) continue;
            leave_game(q->fx[k]);
            heap_remove(w, q->fx[k].heap_pos);
        }
        const kvqms_simplex &s = q->qsx[x.s], &t = q->qsx[x.t];
        const int32_t across[4] = {s.adj[nx(x.index_s)], s.adj[pv(x.index_s)], t.adj[nx(x.index_t)],
                                   t.adj[pv(x.index_t)]};
        // Runs after all four competitors have left, so that each recomputed priority sees their
        // final quality.
        for (int32_t a : across) reprioritise_triangle(w, a);
    }
}
