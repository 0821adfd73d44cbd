// The first mesh of complixes: every pair of triangles of the pairing becomes
// a quadrangle, every other triangle (inside, outside or degenerate) a
// triangle complix; their neighbours and the marks of the boundary edges.
// The complix degree walks around a vertex, on `cx` and on `cbx`, and the
// degree statistics that the stages print.
#include <cmath>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"

namespace {

// Degrees counted in the statistics rows (the last row takes this and more).
constexpr int32_t DEGREE_ROWS = 10;
// Printed as the minimum when no vertex was counted.
constexpr int32_t DEGREE_MIN_START = 1000;

bool detail(const tvw *w) { return w->env.verb >= KVQMS_VERB_DETAIL; }

// References 1..nsd are the domain's own; 0, negative or larger ones count as outside.
bool inside_ref(const kvtms_msh *m, int32_t ref) { return ref >= 1 && ref <= m->nsd; }

// The index of `w` among the first three vertices, else 3.
int32_t position_of(const kvqms_complix &c, int32_t w)
{
    if (c.v[0] == w) return 0;
    if (c.v[1] == w) return 1;
    if (c.v[2] == w) return 2;
    return 3;
}

// Local index of the edge of triangle s shared with triangle t (0, 1, else 2).
int32_t shared_index(const kvqms_simplex &s, int32_t t)
{
    if (s.adj[0] == t) return 0;
    if (s.adj[1] == t) return 1;
    return 2;
}

struct complix_counts {
    int32_t quadrangles, inside_triangles, outside_triangles;
};

// One pass in triangle order. A pair becomes a quadrangle when its lower-numbered triangle is
// reached, and state 3 then makes the loop pass over the other one. Complixes are appended after
// the current q->ncx, which is not reset here.
void make_complixes(tvw *w, kvqms_share *q, complix_counts *counts)
{
    kvtms_msh *m = w->msh;
    for (int32_t s = 1; s <= m->nt; ++s) {
        kvqms_simplex &ts = q->qsx[s];
        if (ts.state == 3) continue;
        // Numbers start at 1, so the highest one given is cx_cap - 1: with cx_cap = 10, complix 9
        // is still made and the next request sets code 2.
        if (q->ncx + 1 >= q->cx_cap) {
            tvw_set_error(w, KVQMS_SOURCE, __LINE__, 2, "kvqms_set_complix: too many complixes (%lld)\n",
                          static_cast<long long>(q->cx_cap));
            return;
        }
        const int32_t c = ++q->ncx;
        kvqms_complix &x = q->cx[c];
        x = kvqms_complix{};
        x.ref = ts.ref;
        x.degenerate = ts.degenerate;
        x.s = s;
        if (ts.state == 2 && ts.mate != 0) {
            const int32_t t = ts.mate;
            kvqms_simplex &tt = q->qsx[t];
            // adj[i] lies across from v[i], so i and j pick the two vertices off the shared edge.
            // The quadrangle starts at one of them and the shared edge becomes its diagonal
            // v[1]-v[3]: triangles (1,2,3) and (4,3,2) give i = j = 0 and the quadrangle
            // (1,2,4,3), in the same turning sense.
            const int32_t i = shared_index(ts, t), j = shared_index(tt, s);
            x.v[0] = ts.v[i];
            x.v[1] = ts.v[q->next3[i]];
            x.v[2] = tt.v[j];
            x.v[3] = tt.v[q->next3[j]];
            x.nvert = 4;
            x.t = t;
            ts.state = tt.state = 3;
            ts.complix = tt.complix = c;
            // The degree walk starts from this complix. Outside triangles do not write it, so a
            // vertex touching the domain starts from an inside complix.
            for (int k = 0; k < 4; ++k) q->qvx[x.v[k]].complix = c;
            ++counts->quadrangles;
            continue;
        }
        for (int k = 0; k < 3; ++k) x.v[k] = ts.v[k];
        x.nvert = 3;
        ts.complix = c;
        if (ts.state == 2) {
            for (int k = 0; k < 3; ++k) q->qvx[x.v[k]].complix = c;
            ++counts->inside_triangles;
        } else {
            ++counts->outside_triangles;
        }
    }
}

// The complix of the triangle across the edge of triangle s opposite its
// vertex `w` (complix 0 for a missing triangle: entry 0 holds 0).
int32_t complix_across(const kvqms_share *q, int32_t s, int32_t w)
{
    const kvqms_simplex &ts = q->qsx[s];
    for (int i = 0; i < 3; ++i)
        if (ts.v[i] == w) return q->qsx[ts.adj[i]].complix;
    return 0;
}

// Needs the complix number of every triangle, so it can run only after make_complixes has
// finished. It also changes convention: a triangle's adj[i] is opposite v[i], while a complix's
// adj[k] is across the edge from v[k] to the next vertex.
void set_neighbours(kvqms_share *q)
{
    for (int32_t c = 1; c <= q->ncx; ++c) {
        kvqms_complix &x = q->cx[c];
        if (x.nvert == 3) {
            // Edge k of a triangle is opposite the vertex before k: for k = 0, edge v[0]-v[1] is
            // opposite v[2].
            for (int k = 0; k < 3; ++k) x.adj[k] = complix_across(q, x.s, x.v[q->prev3[k]]);
        } else {
            // Triangle s holds v[0], v[1], v[3] and triangle t holds v[2], v[3], v[1]. Each outer
            // edge is therefore named by the diagonal end it does not touch: edge v[0]-v[1] of s
            // is opposite v[3], edge v[2]-v[3] of t is opposite v[1].
            x.adj[0] = complix_across(q, x.s, x.v[3]);
            x.adj[3] = complix_across(q, x.s, x.v[1]);
            x.adj[1] = complix_across(q, x.t, x.v[3]);
            x.adj[2] = complix_across(q, x.t, x.v[1]);
        }
    }
}

// Leaves in complix_last the highest-numbered complix at each vertex, outside ones included, as
// the start for mark_boundary_edge. The mid slots are cleared first because the boundary marks are
// written into them.
void reset_slots(kvqms_share *q)
{
    for (int32_t c = 1; c <= q->ncx; ++c) {
        kvqms_complix &x = q->cx[c];
        for (int32_t k = 0; k < x.nvert; ++k) {
            q->qvx[x.v[k]].complix_last = c;
            x.mid[k] = 0;
        }
    }
}

int32_t next_of(const kvqms_share *q, const kvqms_complix &c, int32_t k)
{
    return c.nvert == 4 ? q->next4[k] : q->next3[k];
}
int32_t prev_of(const kvqms_share *q, const kvqms_complix &c, int32_t k)
{
    return c.nvert == 4 ? q->prev4[k] : q->prev3[k];
}

// Marks the boundary edge a -> b with -1 on both complixes holding it; 0, or
// -1 after a search error.
int mark_boundary_edge(tvw *w, kvqms_share *q, int32_t a, int32_t b)
{
    const int32_t c0 = q->qvx[a].complix_last;
    int32_t k = Q_SearchVertex(w, &q->cx[c0], a);
    if (k < 0) return -1;
    int32_t found = 0, across = 0;
    if (q->cx[c0].v[next_of(q, q->cx[c0], k)] == b) {
        found = c0;
    } else {
        // Turn around a, at most once round the whole mesh.
        int32_t c = q->cx[c0].adj[prev_of(q, q->cx[c0], k)];
        // Each step crosses the edge that ends at a, so the next complix has that edge leaving a.
        // The turn ends back at c0 or at a missing neighbour, and the step limit stops it if the
        // adjacency never closes.
        for (int32_t steps = 0; c != c0 && c != 0 && steps <= q->ncx; ++steps) {
            k = Q_SearchVertex(w, &q->cx[c], a);
            if (k < 0) return -1;
            if (q->cx[c].v[next_of(q, q->cx[c], k)] == b) {
                found = c;
                break;
            }
            c = q->cx[c].adj[prev_of(q, q->cx[c], k)];
        }
    }
    // An edge the turn does not meet is left unmarked and is not an error.
    if (!found) return 0;
    q->cx[found].mid[k] = -1;
    across = q->cx[found].adj[k];
    if (across == 0) return 0;
    // The neighbour runs along the same edge the other way, b to a, so its slot is the one of b.
    const int32_t j = Q_SearchVertex(w, &q->cx[across], b);
    if (j < 0) return -1;
    q->cx[across].mid[j] = -1;
    return 0;
}

void send_share(tvw *w, const char *label, int32_t count, int32_t total)
{
    const float percent = total > 0 ? static_cast<float>(count) * 100.0f / static_cast<float>(total) : 0.0f;
    tvw_sendf(w, 0, "%s --> %6d   %6.2f\n", label, count, static_cast<double>(percent));
}

// The degree statistics of `count` vertices whose degrees are in `degree`
// order of the walk over vertices first..last (those with complix != -1).
struct degree_stats {
    int32_t count = 0, min = DEGREE_MIN_START, max = 0;
    int64_t sum = 0;
    int32_t rows[DEGREE_ROWS + 1] = {};
    // Degree 12 goes into row 10. Degree 0 enters the count, mean and minimum but no row, so the
    // printed percentages can then add up to less than 100.
    void add(int32_t d)
    {
        ++count;
        sum += d;
        if (d < min) min = d;
        if (d > max) max = d;
        const int32_t row = d >= DEGREE_ROWS ? DEGREE_ROWS : d;
        if (row >= 1) ++rows[row];
    }
    void send(tvw *w, const char *title) const
    {
        const float mean = count > 0 ? static_cast<float>(sum) / static_cast<float>(count) : 0.0f;
        tvw_sendf(w, 0, "%s", title);
        // The mean is rounded to the nearest integer: 3.4 prints 3 and 3.5 prints 4.
        tvw_sendf(w, 0, "Degree ---> min = %d     moy = %d     max = %d\n", min,
                  static_cast<int>(std::floor(mean + 0.5f)), max);
        for (int32_t d = 1; d <= DEGREE_ROWS; ++d) {
            const double percent = count > 0 ? rows[d] * 100.0 / count : 0.0;
            tvw_sendf(w, 0, " d = %2d  ---> %10d    %5.2f\n", d, rows[d], percent);
        }
    }
};

// The walk around w on a mesh of complixes.
void degree_walk(const kvtms_msh *m, const kvqms_complix *mesh, int32_t count, int32_t w, int32_t start,
                 int32_t *quadrangles, int32_t *triangles)
{
    *quadrangles = *triangles = 0;
    int32_t c = start;
    // A start of 0 gives zero counts. The walk turns one way only, so where the complixes around w
    // do not close, those lying before start are not counted.
    for (int32_t steps = 0; c != 0 && steps <= count; ++steps) {
        const kvqms_complix &x = mesh[c];
        // Position 3 is also the answer when w is absent, so the walk relies on consistent
        // adjacency and reports no error.
        const int32_t p = position_of(x, w);
        int32_t out;
        if (x.nvert == 4) {
            // Outside complixes are crossed to keep the turn going but not counted.
            if (inside_ref(m, x.ref)) ++*quadrangles;
            // Leaves by the edge that ends at w: position 0 gives edge 3 here, and edge 2 in a
            // triangle.
            out = x.adj[(p + 3) % 4];
        } else {
            if (inside_ref(m, x.ref)) ++*triangles;
            out = x.adj[(p + 2) % 3];
        }
        c = out;
        if (c == start) break;
    }
}

}  // namespace

// The order matters: neighbours need all complixes, and marking needs both the neighbours and the
// cleared slots. A full array or a failed vertex search ends the stage early with the error
// already set.
void kvqms_set_complix(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** set complix **********\n");
    complix_counts counts{};
    make_complixes(w, q, &counts);
    if (w->err.status != 0) return;
    set_neighbours(q);
    reset_slots(q);
    for (int32_t e = 1; e <= q->nbe; ++e)
        if (mark_boundary_edge(w, q, w->msh->ee[e].a, w->msh->ee[e].b) != 0) return;
    if (detail(w)) {
        // Shares are taken over inside complixes only.
        const int32_t inside = q->ncx - counts.outside_triangles;
        send_share(w, "Quadrilaterals", counts.quadrangles, inside);
        send_share(w, "Triangles     ", counts.inside_triangles, inside);
    }
}

// The vertex must not have complix -1, which the walk would use as an index; callers test for it
// first.
void kvqms_complix_degree_at(tvw *w, int32_t vertex, int32_t *quadrangles, int32_t *triangles)
{
    const kvqms_share *q = kvqms_share_of(w);
    degree_walk(w->msh, q->cx, q->ncx, vertex, q->qvx[vertex].complix, quadrangles, triangles);
}

// Reads the same start field as the walk on cx, so it is valid only once that field holds numbers
// of cbx.
void kvqms_complix_bis_degree_at(tvw *w, int32_t vertex, int32_t *quadrangles, int32_t *triangles)
{
    const kvqms_share *q = kvqms_share_of(w);
    degree_walk(w->msh, q->cbx, q->ncbx, vertex, q->qvx[vertex].complix, quadrangles, triangles);
}

// With recompute 0 the stored degrees are taken as they are and only the statistics are made. The
// box corners, last in the numbering, are left out.
void kvqms_complix_degree(tvw *w, int32_t recompute)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** complix degree setting **********\n");
    degree_stats stats;
    for (int32_t v = 1; v <= w->msh->nv - 4; ++v) {
        kvqms_vertex &x = q->qvx[v];
        if (x.complix == -1) continue;
        if (recompute) {
            int32_t nq = 0, nt = 0;
            kvqms_complix_degree_at(w, v, &nq, &nt);
            x.degree = nq + nt;
        }
        stats.add(x.degree);
    }
    if (detail(w)) stats.send(w, "---------- COMPLIX DEGREE ----------\n");
}

// Unlike kvqms_complix_degree it always recounts and goes up to nv, leaving out only vertices
// marked -1.
void kvqms_complix_bis_degree(tvw *w)
{
    kvqms_share *q = kvqms_share_of(w);
    if (detail(w)) tvw_sendf(w, 0, "********** complix bis degree setting **********\n");
    degree_stats stats;
    for (int32_t v = 1; v <= w->msh->nv; ++v) {
        kvqms_vertex &x = q->qvx[v];
        if (x.complix == -1) continue;
        int32_t nq = 0, nt = 0;
        kvqms_complix_bis_degree_at(w, v, &nq, &nt);
        x.degree = nq + nt;
        stats.add(x.degree);
    }
    if (detail(w)) stats.send(w, "---------- COMPLIX BIS DEGREE ----------\n");
}
