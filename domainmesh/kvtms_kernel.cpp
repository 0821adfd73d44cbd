// The Delaunay kernel of the triangle mesher: point location, cavity growth
// under the mixed-metric in-circle test, star correction, fill, and the
// edge swaps.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "common/random.h"
#include "domainmesh/kvtms.h"
#include "domainmesh/kvtms_sizes.h"
#include "process/process.h"

namespace {

constexpr int LINE_WALK_LIMIT = 2583;
constexpr int LINE_OUTSIDE = 2695;
constexpr int LINE_MULTIPLE_POINT = 3589;
constexpr int LINE_STAR_EMPTY = 800;
constexpr int LINE_TRIANGLE_FULL = 801;
constexpr int LINE_FILL_TURN = 802;
constexpr int LINE_AUTO_INTERSECTION = 2019;

// Rings of grid cells searched around a point's cell for a start vertex.
constexpr int SEED_RINGS = 5;
// Least step limit of a walk.
constexpr int64_t WALK_MIN_STEPS = 11111;
constexpr int32_t VERB_DETAIL = 50;
// The largest 3D edge length that means none.
constexpr double NO_EDGE_SIZE = 1e38;

// Edge i of a triangle faces corner i and runs from corner next3(i) to corner prev3(i). The code
// below relies on this numbering throughout.
inline int next3(int i) { return i == 2 ? 0 : i + 1; }
inline int prev3(int i) { return i == 0 ? 2 : i - 1; }

// These flags mark edges the cavity growth must not cross; kvtms_swap_edge_if_better also uses the
// test to leave such flags unchanged.
bool stops_cavity(int32_t flag)
{
    return flag == KVTMS_FLAG_KIND1 || flag == KVTMS_FLAG_KIND2 || flag == KVTMS_FLAG_OTHER;
}

int clamp_cell(int v, int ng) { return v < 1 ? 1 : (v > ng ? ng : v); }

// Columns and rows count from 1: with cell_dx = 2, x = 3.5 gives 1 + 1 = column 2. A point beyond
// the grid is assigned to a border cell.
void point_cell(const kvtms_msh *m, int ng, double x, double y, int *c, int *r)
{
    *c = clamp_cell(static_cast<int>(x / m->cell_dx) + 1, ng);
    *r = clamp_cell(static_cast<int>(y / m->cell_dy) + 1, ng);
}

// The (u, v) of the current point, for the reports.
void current_uv(const kvtms_msh *m, double *u, double *v)
{
    // Boundary points keep their (u, v) in bound, at 2k - 1 and 2k. For the others the coordinates
    // are recovered by undoing the offset and the scale of the internal frame.
    if (m->ipoint >= 1 && m->ipoint <= m->nbv && m->bound) {
        *u = m->bound[2 * m->ipoint - 1];
        *v = m->bound[2 * m->ipoint];
        return;
    }
    *u = (m->point_x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    *v = (m->point_y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

// Scans the rings around (c, r); `accept` decides on a cell's vertex.
// Returns the first accepted vertex, or 0.
template <typename Accept>
int32_t ring_search(const kvtms_msh *m, int ng, int c, int r, Accept accept)
{
    // Rings start at distance 1, so the caller must look at the point's own cell itself.
    for (int k = 1; k <= SEED_RINGS; ++k) {
        const int lo_c = c - k < 1 ? 1 : c - k, hi_c = c + k > ng ? ng : c + k;
        const int lo_r = r - k < 1 ? 1 : r - k, hi_r = r + k > ng ? ng : r + k;
        int found = 0;
        bool stop_ring = false;
        auto look = [&](int cc, int rr) {
            if (found || stop_ring) return;
            // Cells are stored row by row starting at index 1: with ng = 10, column 3 of row 2 is
            // gl[13]. Zero means an empty cell.
            const int32_t vtx = m->gl[(rr - 1) * ng + cc];
            if (vtx == 0) return;
            // A positive verdict accepts the vertex, zero passes on to the next cell, and a
            // negative one abandons the rest of this ring while leaving the wider rings to be
            // searched.
            const int verdict = accept(vtx);
            if (verdict > 0) found = vtx;
            else if (verdict < 0) stop_ring = true;
        };
        // A side of the ring that falls off the grid is skipped entirely; the clipped bounds only
        // shorten the sides that remain.
        if (r - k >= 1)
            for (int cc = lo_c; cc <= hi_c; ++cc) look(cc, r - k);
        if (c + k <= ng)
            for (int rr = lo_r; rr <= hi_r; ++rr) look(c + k, rr);
        if (r + k <= ng)
            for (int cc = hi_c; cc >= lo_c; --cc) look(cc, r + k);
        if (c - k >= 1)
            for (int rr = hi_r; rr >= lo_r; --rr) look(c - k, rr);
        if (found) return found;
    }
    return 0;
}

// alive == 0 is the mark of cavity membership. Triangle 0 stands for the hull and counts as
// outside the cavity, so a hull edge is a cavity boundary edge.
bool in_cavity(const kvtms_msh *m, int32_t t) { return t != 0 && m->sx[t].alive == 0; }

int position_of(const kvtms_triangle &t, int32_t v)
{
    // Corner 2 is returned without a check, so v must be a vertex of t, or the caller must verify
    // the answer.
    return t.v[0] == v ? 0 : (t.v[1] == v ? 1 : 2);
}

// Whether vertex y of triangle t keeps, around it, a side outside the
// cavity once t joins it: a triangle other than t that is not in the
// cavity, or the hull.
bool keeps_outside_side(const kvtms_msh *m, int32_t t, int32_t y)
{
    for (int direction = 0; direction < 2; ++direction) {
        int32_t x = t;
        for (int64_t guard = 0; guard <= static_cast<int64_t>(m->nt) + 1; ++guard) {
            const kvtms_triangle &tx = m->sx[x];
            const int iy = position_of(tx, y);
            const int32_t n = tx.adj[direction == 0 ? next3(iy) : prev3(iy)];
            if (n == 0) return true;
            // Coming back to t through cavity triangles alone means that y would be surrounded
            // once t joins. Such a vertex would lie on no boundary edge and would get no new
            // triangle.
            if (n == t) return false;
            if (!in_cavity(m, n)) return true;
            x = n;
        }
    }
    return false;
}

// Grows the cavity from triangle t through its edges 0, 1, 2, depth first.
// A neighbour joins when the point lies in its circumcircle and joining
// encloses none of its vertices (every vertex of the cavity stays on its
// boundary, so the cavity stays a disc); a boundary edge stops the growth.
// The path of the descent is kept in the cavity entries themselves (`prev`:
// the entry it was reached from, `next`: the next edge to try), so the growth
// needs no stack of its own.
void cavity_grow_from(tvw *w, int32_t start)
{
    kvtms_msh *m = w->msh;
    // The start triangle must already have its cavity_pos, which seed_cavity sets. The zero in
    // prev is what ends the descent.
    int32_t entry = m->sx[start].cavity_pos;
    m->cl[entry].prev = 0;
    m->cl[entry].next = 0;
    while (entry != 0) {
        kvtms_ball &b = m->cl[entry];
        // All three edges have been tried, so the descent goes back to the entry it came from.
        if (b.next > 2) {
            entry = b.prev;
            continue;
        }
        // The counter advances before any descent, so that on return the entry resumes with its
        // following edge instead of repeating this one.
        const int i = b.next++;
        const kvtms_triangle &s = m->sx[b.simplex];
        if (stops_cavity(s.flag[i])) continue;
        const int32_t t = s.adj[i];
        if (t == 0 || m->sx[t].alive != 1) continue;
        if (!kvtms_in_circle_metric(w, t)) continue;
        const kvtms_triangle &tt = m->sx[t];
        if (!keeps_outside_side(m, t, tt.v[0]) || !keeps_outside_side(m, t, tt.v[1]) ||
            !keeps_outside_side(m, t, tt.v[2]))
            continue;
        // From here on the entries are addressed through m->cl and no longer through b; keep it so
        // in case the reservation moves the array. A failure leaves the growth unfinished, and the
        // caller finds it through the error status.
        if (kvtms_reserve_ball(w, static_cast<int64_t>(m->nball) + 2) != 0) return;
        // Marking the triangle at once keeps it from joining a second time through another edge
        // and lets the following enclosure tests count it as cavity.
        m->sx[t].alive = 0;
        m->nball += 1;
        m->cl[m->nball].simplex = t;
        m->cl[m->nball].prev = entry;
        m->cl[m->nball].next = 0;
        m->sx[t].cavity_pos = m->nball;
        entry = m->nball;
    }
}

void cavity_expand(tvw *w)
{
    kvtms_msh *m = w->msh;
    // Growth appends entries behind the seeds, so their number is fixed first. It bounds this loop
    // and tells cavity_star which entries it must not remove.
    m->nball_seed = m->nball;
    for (int32_t k = 1; k <= m->nball_seed && w->err.status == TVW_OK; ++k) cavity_grow_from(w, m->cl[k].simplex);
}

// Removes from the cavity every grown triangle that does not see one of its
// cavity-boundary edges strictly, until nothing changes; the seeds stay.
void cavity_star(tvw *w)
{
    kvtms_msh *m = w->msh;
    bool changed = true;
    while (changed) {
        changed = false;
        for (int32_t k = m->nball_seed + 1; k <= m->nball; ++k) {
            kvtms_triangle &t = m->sx[m->cl[k].simplex];
            if (t.alive != 0) continue;
            for (int i = 0; i < 3; ++i) {
                // Edges shared by two cavity triangles disappear with the cavity; those on its
                // boundary will carry a new triangle and need the test.
                if (in_cavity(m, t.adj[i])) continue;
                const kvtms_vertex &a = m->vx[t.v[next3(i)]], &b = m->vx[t.v[prev3(i)]];
                // With a side value of zero or less, the new triangle on this edge would be flat
                // or reversed. Putting the triangle back exposes other edges, hence the repeated
                // passes; they end because each change removes one of a finite number of
                // triangles.
                if (kvtms_side(m->point_x, m->point_y, a.x, a.y, b.x, b.y) <= 0) {
                    // The entry stays in cl; later loops recognise a removed triangle by its alive
                    // value.
                    t.alive = 1;
                    changed = true;
                    break;
                }
            }
        }
    }
}

// Makes the new triangle on cavity triangle c's boundary edge k.
int32_t fill_one(tvw *w, int32_t c, int k)
{
    kvtms_msh *m = w->msh;
    // Cavity triangles are released after the linking, so the number received here cannot be that
    // of a triangle still being read.
    const int32_t n = kvtms_new_triangle(w);
    if (n == 0) return 0;
    const kvtms_triangle &ct = m->sx[c];
    kvtms_triangle &nt = m->sx[n];
    nt.quality = 0.0;
    // Copying all three corners and then replacing corner k by the point keeps the orientation and
    // leaves the boundary edge at index k in the new triangle.
    for (int e = 0; e < 3; ++e) {
        nt.v[e] = ct.v[e];
        nt.adj[e] = 0;
        nt.adj_index[e] = 0;
        nt.flag[e] = KVTMS_FLAG_FREE;
        nt.mid[e] = 0;
        nt.len[e] = -1.0;
    }
    nt.v[k] = m->ipoint;
    nt.alive = 1;
    nt.mark = 0;
    nt.ref = ct.ref;
    nt.cavity_pos = 0;
    const int32_t o = ct.adj[k];
    nt.adj[k] = o;
    nt.adj_index[k] = ct.adj_index[k];
    nt.flag[k] = ct.flag[k];
    nt.mid[k] = ct.mid[k];
    // The outer neighbour needs just its triangle number changed: its adj_index is still k,
    // because the edge kept its index.
    if (o != 0) m->sx[o].adj[ct.adj_index[k]] = n;
    // Each vertex must point to a triangle that survives. Since the cavity's vertices all stay on
    // its boundary, these assignments move them off the triangles about to be freed.
    for (int e = 0; e < 3; ++e) m->vx[nt.v[e]].simplex = n;
    return n;
}

// Replaces the cavity by the triangles joining the current point to its
// boundary edges, then frees the cavity.  The new triangle of boundary edge
// e of entry k is kept in cl[k].side[e] while the new triangles are linked.
void cavity_fill_and_release(tvw *w)
{
    kvtms_msh *m = w->msh;
    bool any = false;
    for (int32_t k = 1; k <= m->nball; ++k) {
        kvtms_ball &b = m->cl[k];
        // The linking below reads zero as "no new triangle on this edge", so values from an
        // earlier point must be cleared.
        b.side[0] = b.side[1] = b.side[2] = 0;
        if (m->sx[b.simplex].alive != 0) continue;
        m->sx[b.simplex].cavity_pos = k;
        for (int e = 0; e < 3; ++e) {
            // A neighbour outside the cavity, or the hull, makes this a boundary edge.
            if (in_cavity(m, m->sx[b.simplex].adj[e])) continue;
            const int32_t n = fill_one(w, b.simplex, e);
            // kvtms_new_triangle has already set the error.
            if (n == 0) return;
            b.side[e] = n;
            any = true;
        }
    }
    if (!any) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_STAR_EMPTY, TVW_ERR_DATA,
                      "      Internal error : empty cavity for vertex %d\n", m->ipoint);
        return;
    }
    // Link the new triangles: the edge of N joining the point and w is shared
    // with the new triangle of the next boundary edge around w.
    for (int32_t k = 1; k <= m->nball; ++k) {
        const kvtms_ball &b = m->cl[k];
        if (m->sx[b.simplex].alive != 0) continue;
        for (int e = 0; e < 3; ++e) {
            const int32_t n = b.side[e];
            if (n == 0) continue;
            for (int side = 0; side < 3; ++side) {
                // Edge e already has its outer neighbour, and a side linked from the other
                // triangle is not done twice.
                if (side == e || m->sx[n].adj[side] != 0) continue;
                // The edge facing corner `side` joins the point, at corner e, to the remaining
                // corner. The indices add up to 3, so e = 0 and side = 1 give corner 2.
                const int32_t wv = m->sx[b.simplex].v[3 - e - side];
                int32_t c = b.simplex;
                int ce = side;
                // The turn about wv crosses the old cavity triangles until it meets the next
                // boundary edge. It may take no step, when both boundary edges belong to the same
                // cavity triangle.
                for (int32_t steps = 0; in_cavity(m, m->sx[c].adj[ce]); ++steps) {
                    // A turn around one vertex cannot visit more triangles than the cavity has
                    // entries, so a longer one reveals inconsistent links.
                    if (steps > m->nball) {
                        tvw_set_error(w, KVTMS_SOURCE, LINE_FILL_TURN, TVW_ERR_NUMERICAL,
                                      "      Internal error : cavity of vertex %d is not a disc\n", m->ipoint);
                        return;
                    }
                    const int j = m->sx[c].adj_index[ce];
                    c = m->sx[c].adj[ce];
                    // Two edges of a triangle meet at wv; having entered by edge j, the turn
                    // leaves by the other. With wv at corner 1 and j = 0, that is edge 2.
                    ce = 3 - position_of(m->sx[c], wv) - j;
                }
                const int32_t n2 = m->cl[m->sx[c].cavity_pos].side[ce];
                // In the new triangle n2 the point occupies corner ce, so the edge it shares with
                // n faces the corner that is neither the point nor wv.
                const int j2 = 3 - ce - position_of(m->sx[c], wv);
                m->sx[n].adj[side] = n2;
                m->sx[n].adj_index[side] = j2;
                m->sx[n].flag[side] = KVTMS_FLAG_FREE;
                m->sx[n2].adj[j2] = n;
                m->sx[n2].adj_index[j2] = side;
                m->sx[n2].flag[j2] = KVTMS_FLAG_FREE;
            }
        }
    }
    // The release comes last because the linking walks the neighbours of the old triangles.
    // Entries put back by cavity_star have alive 1 and are kept.
    for (int32_t k = 1; k <= m->nball; ++k) {
        const int32_t t = m->cl[k].simplex;
        if (m->sx[t].alive == 0) kvtms_free_triangle(w, t);
    }
}

// Puts the seeds of the current point into the cavity; `count` edges of
// `triangle` hold the point.  Returns the vertex the point falls on, or 0.
int32_t seed_cavity(tvw *w, int32_t triangle, int32_t count, const int32_t edges[3])
{
    kvtms_msh *m = w->msh;
    m->nball = 0;
    // On two edges at once, the point coincides with their common corner: edges 0 and 2 give
    // corner 1. No triangle has been marked at this stage, so the mesh is unchanged.
    if (count >= 2) return m->sx[triangle].v[3 - edges[0] - edges[1]];
    // Zero also means "no coincident vertex", so callers must look at the error status after a
    // zero result.
    if (kvtms_reserve_ball(w, 3) != 0) return 0;
    m->nball = 1;
    m->cl[1].simplex = triangle;
    m->sx[triangle].alive = 0;
    m->sx[triangle].cavity_pos = 1;
    if (count == 1) {
        // A point on an edge opens the triangles on both sides, whatever the edge's flag; on the
        // hull there is just one.
        const int32_t t = m->sx[triangle].adj[edges[0]];
        if (t != 0) {
            m->nball = 2;
            m->cl[2].simplex = t;
            m->sx[t].alive = 0;
            m->sx[t].cavity_pos = 2;
        }
    }
    return 0;
}

int grid_side(const tvw *w) { return w->env.Ng > 0 ? w->env.Ng : 1; }

void forget_point(tvw *w, int32_t vertex)
{
    kvtms_msh *m = w->msh;
    const int ng = grid_side(w);
    int c, r;
    point_cell(m, ng, m->point_x, m->point_y, &c, &r);
    // kvtms_grid_seed has already put this point into its cell. It must not serve as a start
    // vertex, since it belongs to no triangle; the cell is left empty rather than given back to
    // its former vertex.
    m->gl[(r - 1) * ng + c] = 0;
    m->point_rec->simplex = 0;
    // A dropped point has simplex 0, and cell_next holds the vertex it coincides with.
    m->point_rec->cell_next = vertex;
    m->nduplicate += 1;
}

}  // namespace

int32_t kvtms_new_triangle(tvw *w)
{
    kvtms_msh *m = w->msh;
    // Freed numbers are used again before the array is extended, the last freed first.
    if (m->sxr_top > 0) return m->sxr[m->sxr_top--];
    // Numbers start at 1 and must stay below sx_cap: with a capacity of 100, the highest triangle
    // is 99.
    if (static_cast<int64_t>(m->nt) + 1 >= m->sx_cap) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_TRIANGLE_FULL, TVW_ERR_MEMORY,
                      "     error --> not enough memory for simplices (%lld required)\n",
                      static_cast<long long>(m->nt) + 1);
        return 0;
    }
    return ++m->nt;
}

void kvtms_free_triangle(tvw *w, int32_t t)
{
    kvtms_msh *m = w->msh;
    m->sxr[++m->sxr_top] = t;
    // The freed triangle must no longer read as part of a cavity. Its mark of -1 makes the
    // location routines treat it as outside, until fill_one resets the fields on reuse.
    m->sx[t].alive = 1;
    m->sx[t].mark = -1;
    m->sx[t].ref = -1;
}

void kvtms_set_current_point(tvw *w, int32_t k)
{
    kvtms_msh *m = w->msh;
    // Location, cavity growth and filling read the point from these fields, so this has to come
    // before them. point_rec points into vx and would not survive a move of that array.
    m->ipoint = k;
    m->point_rec = &m->vx[k];
    m->point_x = m->vx[k].x;
    m->point_y = m->vx[k].y;
}

int32_t kvtms_grid_seed(tvw *w)
{
    kvtms_msh *m = w->msh;
    const int ng = grid_side(w);
    int c, r;
    point_cell(m, ng, m->point_x, m->point_y, &c, &r);
    const int cell = (r - 1) * ng + c;
    const int32_t own = m->gl[cell];
    // The point takes over its cell even though it is not inserted yet; the former owner was read
    // just before and remains the preferred start. forget_point clears the cell again for a
    // coincident point.
    m->gl[cell] = m->ipoint;
    if (own != 0) return m->vx[own].simplex;
    const int32_t found = ring_search(m, ng, c, r, [](int32_t) { return 1; });
    if (found) return m->vx[found].simplex;
    // The result can still be 0, and kvtms_locate_point then starts from vertex nbv + 1.
    return m->ilast > 0 ? m->vx[m->ilast].simplex : 0;
}

int32_t kvtms_grid_seed_lookup(tvw *w)
{
    kvtms_msh *m = w->msh;
    const int ng = grid_side(w);
    int c, r;
    point_cell(m, ng, m->point_x, m->point_y, &c, &r);
    // Unlike kvtms_grid_seed, the grid is only read here, so a point can be tested without being
    // registered. Vertices without a triangle are therefore rejected explicitly.
    const int32_t own = m->gl[(r - 1) * ng + c];
    if (own != 0 && m->vx[own].simplex != 0) return m->vx[own].simplex;
    const int32_t found = ring_search(m, ng, c, r, [m](int32_t v) { return m->vx[v].simplex != 0 ? 1 : -1; });
    if (found) return m->vx[found].simplex;
    return m->vx[m->nbv + 1].simplex;
}

void kvtms_walk(tvw *w, int32_t *triangle, int32_t *count, int32_t edges[3])
{
    kvtms_msh *m = w->msh;
    // The limit is twice the larger of the vertex and triangle counts, but at least 11111: a mesh
    // of 1000 triangles and 600 vertices gets 11111, one of 10000 triangles gets 20000.
    const int64_t limit = std::max<int64_t>(2 * std::max<int64_t>(m->nv, m->nt), WALK_MIN_STEPS);
    int32_t s = *triangle;
    const double px = m->point_x, py = m->point_y;
    *count = 0;
    for (int64_t step = 0; step <= limit; ++step) {
        if (s == 0) break;
        const kvtms_triangle &t = m->sx[s];
        // The edges are tried in a random order at each triangle, so that the walk does not repeat
        // the same cycle of triangles forever. This makes the path, and the order of the edges
        // returned, depend on the state of w->rng.
        const int *rot = m->rotation[nv_rand_next(&w->rng) % 3];
        double d[3];
        int32_t move = -1;
        for (int q = 0; q < 3; ++q) {
            const int i = rot[q];
            const kvtms_vertex &a = m->vx[t.v[next3(i)]], &b = m->vx[t.v[prev3(i)]];
            d[q] = kvtms_side(px, py, a.x, a.y, b.x, b.y);
            if (d[q] < 0) {
                move = i;
                break;
            }
        }
        if (move < 0) {
            // No edge has the point strictly behind it, so all three values were computed. A zero
            // means the point lies on that edge: one is an edge, two a vertex. rot[q] turns the
            // trial order back into the edge number.
            for (int q = 0; q < 3; ++q)
                if (d[q] == 0) edges[(*count)++] = rot[q];
            *triangle = s;
            return;
        }
        s = t.adj[move];
    }
    *triangle = s;
    // Leaving the mesh gives s == 0 without an error, and the caller decides what that means.
    // Exhausting the step limit is what is reported here.
    if (s != 0)
        tvw_set_error(w, KVTMS_SOURCE, LINE_WALK_LIMIT, TVW_ERR_DATA, "      Internal error : unable to localize vertex!\n");
}

void kvtms_locate_point(tvw *w, int32_t *triangle, int32_t *count, int32_t edges[3])
{
    kvtms_msh *m = w->msh;
    // This also registers the point in the grid, which is why a plain inside test must use
    // kvtms_grid_seed_lookup.
    int32_t s = kvtms_grid_seed(w);
    if (s < 1) s = m->vx[m->nbv + 1].simplex;
    kvtms_walk(w, &s, count, edges);
    *triangle = s;
    if (w->err.status != TVW_OK) return;
    // A point in no triangle or in an outside one is not inserted, whatever
    // the verbosity.
    if (s == 0 || m->sx[s].mark == -1) {
        if (w->env.verb >= VERB_DETAIL) {
            tvw_sendf(w, 0, "      Le point %d tombe en dehors du domaine.\n", m->ipoint);
            tvw_sendf(w, 0, "      coordonnees internes : %f  %f\n", m->point_x, m->point_y);
        }
        double u, v;
        current_uv(m, &u, &v);
        tvw_set_error(w, KVTMS_SOURCE, LINE_OUTSIDE, TVW_ERR_GEOMETRY, "      coordonnees externes : %f  %f\n", u, v);
    }
}

int kvtms_point_in_domain(tvw *w)
{
    kvtms_msh *m = w->msh;
    // The current point must be set beforehand. Neither the grid nor the triangles are modified by
    // the test.
    int32_t s = kvtms_grid_seed_lookup(w);
    if (s == 0) s = m->vx[m->nbv + 1].simplex;
    int32_t count = 0, edges[3] = {0, 0, 0};
    kvtms_walk(w, &s, &count, edges);
    if (s == 0 || m->sx[s].mark == -1) return 0;
    if (count == 0) return 1;
    if (count == 1) {
        const int32_t f = m->sx[s].flag[edges[0]];
        // On an edge the answer depends on its flag: KVTMS_FLAG_KIND1 and KVTMS_FLAG_OTHER reject
        // the point, while KVTMS_FLAG_KIND2 and unconstrained edges accept it. A point on a vertex
        // is rejected below.
        return (f == KVTMS_FLAG_KIND1 || f == KVTMS_FLAG_OTHER) ? 0 : 1;
    }
    return 0;
}

int kvtms_in_circle_metric(tvw *w, int32_t triangle)
{
    const kvtms_msh *m = w->msh;
    const kvtms_triangle &t = m->sx[triangle];
    const kvtms_vertex &a = m->vx[t.v[0]], &b = m->vx[t.v[1]], &c = m->vx[t.v[2]];
    const kvtms_vertex &p = *m->point_rec;
    // The metric is the mean over the corners plus that of the point. The sum is not halved
    // because a common factor changes neither the centre nor the ratio of the two distances.
    const double m11 = (a.m11 + b.m11 + c.m11) / 3.0 + p.m11;
    const double m12 = (a.m12 + b.m12 + c.m12) / 3.0 + p.m12;
    const double m22 = (a.m22 + b.m22 + c.m22) / 3.0 + p.m22;
    auto q = [&](double x, double y) { return m11 * x * x + 2.0 * m12 * x * y + m22 * y * y; };
    // (X - A)^T M O = (X^T M X - A^T M A) / 2 for X = B, C.
    const double bx = b.x - a.x, by = b.y - a.y, cx = c.x - a.x, cy = c.y - a.y;
    // The centre O is equally far, in this metric, from A, B and C, which gives two linear
    // equations solved by Cramer's rule. With identity metrics and corners (0,0), (2,0), (0,2),
    // both right sides are 4, det is 16 and O is (1,1).
    const double r1 = 0.5 * (q(b.x, b.y) - q(a.x, a.y)), r2 = 0.5 * (q(c.x, c.y) - q(a.x, a.y));
    const double a11 = m11 * bx + m12 * by, a12 = m12 * bx + m22 * by;
    const double a21 = m11 * cx + m12 * cy, a22 = m12 * cx + m22 * cy;
    const double det = a11 * a22 - a12 * a21;
    const double ox = (r1 * a22 - a12 * r2) / det, oy = (a11 * r2 - a21 * r1) / det;
    const double x1 = q(a.x - ox, a.y - oy), x2 = q(p.x - ox, p.y - oy);
    // A flat triangle has det 0 and produces infinities or NaN; written this way, the tests also
    // catch NaN, and such a triangle does not join the cavity.
    if (!(x1 > 0) || !(x2 > 0)) return 0;
    // The inequality is strict, so a point exactly on the circle leaves the triangle out. In the
    // example above, (1,2) has x2 = 2 against x1 = 4 and is inside.
    return (std::sqrt(x2) - std::sqrt(x1)) / std::sqrt(x1) < 0 ? 1 : 0;
}

void kvtms_insert_boundary_point(tvw *w)
{
    const kvtms_msh *m = w->msh;
    int32_t s = 0, count = 0, edges[3] = {0, 0, 0};
    kvtms_locate_point(w, &s, &count, edges);
    if (w->err.status != TVW_OK) return;
    const int32_t on = seed_cavity(w, s, count, edges);
    if (on != 0) {
        forget_point(w, on);
        // A coincident boundary point is an error, whereas kvtms_insert_point drops such a point
        // without one.
        tvw_set_error(w, KVTMS_SOURCE, LINE_MULTIPLE_POINT, KVTMS_ERR_MULTIPLE_POINT, "      multiple point %d --> %d\n",
                      m->ipoint, on);
        return;
    }
    if (w->err.status != TVW_OK) return;
    // The order is fixed: growth needs the seeds, the star correction needs the number of seeds
    // recorded by the growth, and filling needs a cavity whose boundary edges all see the point.
    cavity_expand(w);
    if (w->err.status != TVW_OK) return;
    cavity_star(w);
    cavity_fill_and_release(w);
}

void kvtms_insert_point(tvw *w)
{
    int32_t s = 0, count = 0, edges[3] = {0, 0, 0};
    kvtms_locate_point(w, &s, &count, edges);
    if (w->err.status != TVW_OK) return;
    const int32_t on = seed_cavity(w, s, count, edges);
    // The point is counted as a duplicate and the mesh is left unchanged; its simplex of 0 shows
    // that it was not inserted.
    if (on != 0) {
        forget_point(w, on);
        return;
    }
    if (w->err.status != TVW_OK) return;
    cavity_expand(w);
    if (w->err.status != TVW_OK) return;
    cavity_star(w);
    cavity_fill_and_release(w);
}

namespace {

// The swap of the diagonal of s's edge i (the pair s, t), without any test:
// neighbours, flags and middle nodes move with their edges, the new diagonal
// gets `diagonal_flag`.
void swap_pair(kvtms_msh *m, int32_t s, int i, int32_t diagonal_flag)
{
    kvtms_triangle &ts = m->sx[s];
    const int32_t t = ts.adj[i];
    kvtms_triangle &tt = m->sx[t];
    const int j = ts.adj_index[i];
    // The pair s = (p, e1, e2) and t = (q, e2, e1) becomes s = (p, e1, q) and t = (q, e2, p). Each
    // triangle keeps its number and gives up one outer edge to the other.
    const int32_t p = ts.v[i], e1 = ts.v[next3(i)], e2 = ts.v[prev3(i)], q = tt.v[j];
    (void)p;
    const int ni = next3(i), nj = next3(j);
    // Both outer edges that change sides are read before any assignment, because the writes below
    // overwrite their slots.
    const int32_t o1 = tt.adj[nj], o1i = tt.adj_index[nj], f1 = tt.flag[nj], mid1 = tt.mid[nj];
    const int32_t o2 = ts.adj[ni], o2i = ts.adj_index[ni], f2 = ts.flag[ni], mid2 = ts.mid[ni];
    ts.adj[i] = o1;
    ts.adj_index[i] = o1i;
    ts.flag[i] = f1;
    ts.mid[i] = mid1;
    if (o1 != 0) {
        // The outer neighbour must point back to its new owner and to the edge's new index there;
        // otherwise later turns around a vertex would enter the wrong triangle.
        m->sx[o1].adj[o1i] = s;
        m->sx[o1].adj_index[o1i] = i;
    }
    tt.adj[j] = o2;
    tt.adj_index[j] = o2i;
    tt.flag[j] = f2;
    tt.mid[j] = mid2;
    if (o2 != 0) {
        m->sx[o2].adj[o2i] = t;
        m->sx[o2].adj_index[o2i] = j;
    }
    ts.v[prev3(i)] = q;
    tt.v[prev3(j)] = ts.v[i];
    ts.adj[ni] = t;
    ts.adj_index[ni] = nj;
    ts.flag[ni] = diagonal_flag;
    ts.mid[ni] = 0;
    tt.adj[nj] = s;
    tt.adj_index[nj] = ni;
    tt.flag[nj] = diagonal_flag;
    tt.mid[nj] = 0;
    ts.len[0] = ts.len[1] = ts.len[2] = -1.0;
    tt.len[0] = tt.len[1] = tt.len[2] = -1.0;
    // e2 has left s and e1 has left t, so their recorded triangles could be wrong now. p and q
    // belong to both triangles and need no change. The qualities are not updated here.
    m->vx[e2].simplex = t;
    m->vx[e1].simplex = s;
}

bool strictly_ccw(const kvtms_msh *m, int32_t a, int32_t b, int32_t c)
{
    const kvtms_vertex &va = m->vx[a], &vb = m->vx[b], &vc = m->vx[c];
    return kvtms_side(vc.x, vc.y, va.x, va.y, vb.x, vb.y) > 0;
}

// Quality of (a, b, c) in the metric of vertex x.
double metric_quality(const kvtms_msh *m, int32_t a, int32_t b, int32_t c, int32_t x)
{
    const kvtms_vertex &va = m->vx[a], &vb = m->vx[b], &vc = m->vx[c], &vm = m->vx[x];
    const double area2 = (vb.x - va.x) * (vc.y - va.y) - (vb.y - va.y) * (vc.x - va.x);
    const double dx[3] = {vb.x - va.x, vc.x - vb.x, va.x - vc.x};
    const double dy[3] = {vb.y - va.y, vc.y - vb.y, va.y - vc.y};
    double sxx = 0, sxy = 0, syy = 0;
    for (int k = 0; k < 3; ++k) {
        sxx += dx[k] * dx[k];
        sxy += dx[k] * dy[k];
        syy += dy[k] * dy[k];
    }
    // The ratio of twice the area to the sum of squared edge lengths in the metric does not depend
    // on size. With an identity metric and sqrtdet 1, an equilateral triangle gives about 0.289
    // and a right isosceles one 0.25; a reversed triangle is negative.
    const double den = vm.m11 * sxx + 2.0 * vm.m12 * sxy + vm.m22 * syy;
    return den > 0 ? area2 * vm.sqrtdet / den : 0.0;
}

void vertex_uv(const kvtms_msh *m, int32_t k, double uv[2])
{
    // Numbers up to nbv are boundary points whose exact (u, v) are stored; the others are
    // converted back from the internal frame.
    if (k <= m->nbv) {
        uv[0] = m->bound[2 * k - 1];
        uv[1] = m->bound[2 * k];
        return;
    }
    uv[0] = (m->vx[k].x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
    uv[1] = (m->vx[k].y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
}

// The quality of (a, b, c) measured on the surface, with its unit normal.
void surface_quality(tvw *w, int32_t a, int32_t b, int32_t c, double normal[3], double *quality)
{
    const kvtms_msh *m = w->msh;
    double ua[2], ub[2], uc[2];
    vertex_uv(m, a, ua);
    vertex_uv(m, b, ub);
    vertex_uv(m, c, uc);
    const int32_t is = w->env.is;
    // Two choices select the routine: process mode passes a CAD model, possibly null, and
    // xyz_valid decides whether the stored 3D positions of the corners are used or just their (u,
    // v).
    if (w->process_mode) {
        const tarnel_process_cad *cad = w->process ? w->process->cad_model : nullptr;
        if (m->xyz_valid)
            xyz_triangle_quality_3d(w, cad, is, ua, ub, uc, normal, m->vx[a].xyz, m->vx[b].xyz, m->vx[c].xyz, 1, quality);
        else
            uv_triangle_quality_3d(w, cad, is, ua, ub, uc, normal, quality);
    } else if (m->xyz_valid) {
        surface_triangle_quality_xyz(w, is, ua, ub, uc, normal, m->vx[a].xyz, m->vx[b].xyz, m->vx[c].xyz, 1, quality);
    } else {
        surface_triangle_quality_uv(w, is, ua, ub, uc, normal, quality);
    }
}

bool split_link_forbids(const kvtms_msh *m, int32_t x, int32_t y, int32_t z)
{
    const kvtms_vertex &v = m->vx[x];
    // The link counts in both directions: x has y and z as its two linked neighbours, in either
    // order.
    return (v.prev == y && v.next == z) || (v.prev == z && v.next == y);
}

}  // namespace

int32_t kvtms_swap_edge(tvw *w, int32_t s, int32_t i)
{
    kvtms_msh *m = w->msh;
    const kvtms_triangle &ts = m->sx[s];
    const int32_t t = ts.adj[i];
    if (t == 0) return KVTMS_NO_SWAP;
    const int32_t p = ts.v[i], e1 = ts.v[next3(i)], e2 = ts.v[prev3(i)], q = m->sx[t].v[ts.adj_index[i]];
    // A boundary edge is never swapped.
    if (ts.flag[i] != KVTMS_FLAG_FREE) {
        tvw_set_error(w, KVTMS_SOURCE, LINE_AUTO_INTERSECTION, TVW_ERR_GEOMETRY,
                      "      error auto-intersection edge %d %d\n", e1, e2);
        return KVTMS_NO_SWAP;
    }
    // Both new triangles must keep a strictly positive area, which holds when the quadrilateral p,
    // e1, q, e2 is strictly convex at e1 and e2.
    if (!strictly_ccw(m, p, e1, q) || !strictly_ccw(m, q, e2, p)) return KVTMS_NO_SWAP;
    swap_pair(m, s, i, ts.flag[i]);
    // The result is the index, in s, of the new diagonal.
    return next3(i);
}

int32_t kvtms_swap_edge_if_better(tvw *w, int32_t s, int32_t i, double coefficient, int32_t mark,
                                  int32_t length_check)
{
    kvtms_msh *m = w->msh;
    kvtms_triangle &ts = m->sx[s];
    const int32_t t = ts.adj[i];
    const int j = ts.adj_index[i];
    auto refuse = [&]() {
        // Every refusal leaves the mark on both copies of the edge, so that the two triangles
        // agree.
        ts.flag[i] = mark;
        if (t != 0) m->sx[t].flag[j] = mark;
        return KVTMS_NO_SWAP;
    };
    if (t == 0) return refuse();
    kvtms_triangle &tt = m->sx[t];
    const int32_t p = ts.v[i], e1 = ts.v[next3(i)], e2 = ts.v[prev3(i)], q = tt.v[j];
    // Swapping between different references would move part of one region into the other.
    if (ts.ref != tt.ref) return refuse();
    // The new edge would join two boundary points, which is ruled out while rigid_on is set.
    if (m->rigid_on && p <= m->nbv && q <= m->nbv) return refuse();
    // The six calls cover each corner of both new triangles: a swap is refused when the two other
    // corners are that vertex's linked neighbours.
    if (split_link_forbids(m, e1, p, q) || split_link_forbids(m, e2, p, q) || split_link_forbids(m, p, e1, q) ||
        split_link_forbids(m, q, p, e1) || split_link_forbids(m, p, e2, q) || split_link_forbids(m, q, p, e2))
        return refuse();
    if (!strictly_ccw(m, p, e1, q) || !strictly_ccw(m, q, e2, p)) return refuse();
    // Each new triangle must reach the worse of the two old qualities times the coefficient: 0.2
    // and 0.5 with a coefficient of 1.1 require 0.22.
    const double q0 = std::min(ts.quality, tt.quality) * coefficient;
    double qs = 1e300, qt = 1e300;
    if (w->env.metric_flag == 1) {
        if (length_check && w->env.edgesizemax != NO_EDGE_SIZE) {
            double len2 = 0;
            double up[2], uq[2];
            vertex_uv(m, p, up);
            vertex_uv(m, q, uq);
            if (m->xyz_valid)
                (void)set_length2_select(w, w->env.is, p, q, m->vx[p].xyz, m->vx[q].xyz, m->vx[p].h, m->vx[q].h, &len2);
            else
                (void)set_length2_xyz_select(w, w->env.is, p, q, up, uq, m->vx[p].h, m->vx[q].h, &len2);
            // Both sides are squared lengths, so no square root is needed.
            if (len2 > m->edgesizemax2) return refuse();
        }
        double ns[3], nt[3];
        surface_quality(w, p, e1, q, ns, &qs);
        if (qs < q0) return refuse();
        surface_quality(w, q, e2, p, nt, &qt);
        if (qt < q0) return refuse();
        // A negative product means that the normals of the new triangles are more than 90 degrees
        // apart, so the swap would fold the surface.
        if (ns[0] * nt[0] + ns[1] * nt[1] + ns[2] * nt[2] < 0) return refuse();
    } else {
        // The quality is the smallest one over the metrics of the triangle's three corners, and
        // the first value below the threshold ends the attempt.
        for (int32_t x : {p, q, e1}) {
            qs = std::min(qs, metric_quality(m, p, e1, q, x));
            if (qs < q0) return refuse();
        }
        for (int32_t x : {p, q, e2}) {
            qt = std::min(qt, metric_quality(m, q, e2, p, x));
            if (qt < q0) return refuse();
        }
    }
    swap_pair(m, s, i, mark);
    // swap_pair leaves the qualities alone, so they are stored here for the next comparison.
    ts.quality = qs;
    tt.quality = qt;
    for (int32_t tri : {s, t}) {
        kvtms_triangle &x = m->sx[tri];
        for (int e = 0; e < 3; ++e) {
            // The new diagonal keeps `mark`. The outer edges of the pair are set to
            // KVTMS_FLAG_EXAMINED on both sides, except those that stop the cavity.
            if (x.adj[e] == (tri == s ? t : s)) continue;
            if (stops_cavity(x.flag[e])) continue;
            x.flag[e] = KVTMS_FLAG_EXAMINED;
            if (x.adj[e] != 0) m->sx[x.adj[e]].flag[x.adj_index[e]] = KVTMS_FLAG_EXAMINED;
        }
    }
    return next3(i);
}

int kvtms_segments_cross(const kvtms_vertex *a, const kvtms_vertex *b, const kvtms_vertex *c,
                         const kvtms_vertex *d, int *proper, int *same)
{
    auto sign = [](double v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); };
    // Only signs are kept, so the products below are -1, 0 or 1: negative when the two ends lie on
    // opposite sides, zero when at least one lies on the line.
    const int c_ab = sign(kvtms_side(c->x, c->y, a->x, a->y, b->x, b->y));
    const int d_ab = sign(kvtms_side(d->x, d->y, a->x, a->y, b->x, b->y));
    const int a_cd = sign(kvtms_side(a->x, a->y, c->x, c->y, d->x, d->y));
    const int b_cd = sign(kvtms_side(b->x, b->y, c->x, c->y, d->x, d->y));
    const int s1 = c_ab * d_ab, s2 = a_cd * b_cd;
    *proper = 1;
    *same = 0;
    if (s1 > 0 || s2 > 0) return 0;
    if (s1 < 0 && s2 < 0) return 1;
    // An end of one segment lies on the other, strictly between its ends: the segments meet, but
    // the crossing is not proper.
    if ((s1 < 0 && s2 == 0) || (s1 == 0 && s2 < 0)) {
        *proper = 0;
        return 1;
    }
    // Both products are zero without the four points being collinear, so the segments merely share
    // an end, which does not count as crossing.
    if (c_ab != 0 || d_ab != 0 || a_cd != 0 || b_cd != 0) return 0;
    auto dot = [](const kvtms_vertex *o, const kvtms_vertex *x, const kvtms_vertex *y) {
        return (x->x - o->x) * (y->x - o->x) + (x->y - o->y) * (y->y - o->y);
    };
    // On a common line the product is negative when a, or b, lies strictly between c and d, and
    // zero when it coincides with one of them.
    const double da = dot(a, c, d), db = dot(b, c, d);
    if (da < 0 || db < 0) {
        *proper = 0;
        return 1;
    }
    // Both ends of a-b coincide with ends of c-d; this is reported through *same while the return
    // value stays 0.
    if (da == 0 && db == 0) *same = 1;
    return 0;
}

int32_t kvtms_find_edge_triangle_index(tvw *w, int32_t a, int32_t b, int32_t *index)
{
    kvtms_msh *m = w->msh;
    const int32_t start = m->vx[a].simplex;
    if (start == 0) return 0;
    int32_t t = start;
    // Turn around a one way, then the other when the turn meets the hull.
    for (int direction = 0; direction < 2; ++direction) {
        t = start;
        for (int64_t guard = 0; guard <= static_cast<int64_t>(m->nt) + 1; ++guard) {
            const kvtms_triangle &x = m->sx[t];
            const int ia = position_of(x, a);
            // position_of answers 2 for an absent vertex, so this check catches a recorded
            // triangle that does not contain a.
            if (x.v[ia] != a) return 0;
            // The match is directed: b must follow a in the triangle. The triangle across the edge
            // holds it as b to a and is found by exchanging the arguments. The edge's index is
            // that of the corner facing it.
            if (x.v[next3(ia)] == b) {
                if (index) *index = prev3(ia);
                return t;
            }
            const int32_t n = x.adj[direction == 0 ? next3(ia) : prev3(ia)];
            if (n == 0) break;
            t = n;
            // A complete turn without meeting b proves that the edge is absent, so the other
            // direction need not be tried. *index is then left untouched.
            if (t == start) return 0;
        }
    }
    return 0;
}

int32_t kvtms_find_edge_triangle(tvw *w, int32_t a, int32_t b)
{
    return kvtms_find_edge_triangle_index(w, a, b, nullptr);
}
