// The box around the domain with its boundary points inserted, and the
// recovery of the boundary edges by swaps along the chain of triangles that
// a missing edge crosses.
#include <initializer_list>

#include "classicmodel/workspace.h"
#include "common/clock.h"
#include "common/random.h"
#include "domainmesh/kvtms.h"

namespace {

// Builds a two-triangle mesh of a rectangle, inserts the boundary points into it one by one, then
// forces each listed boundary edge to appear as a mesh edge. The point stage must run first: it
// leaves every inserted vertex with a triangle in `simplex`, from which the edge stage starts its
// search. For an edge not yet present, the triangles it crosses are gathered as a linked list in
// `m->cl`, and random swaps of their shared sides go on until the edge appears. Recovered edges
// are flagged on both sides, and a later edge that crosses a flagged one is an error. Failures are
// reported through `w->err`, which the loops test.
constexpr int LINE_RECOVER = 4429;
constexpr int LINE_CROSS_FLAGGED = 920;
constexpr int LINE_THROUGH_VERTEX = 945;
constexpr int LINE_CHAIN_LOST = 946;
// Rounds of random swaps per triangle of the mesh (and the least number).
constexpr int64_t SWAP_ROUNDS_PER_TRIANGLE = 777;
constexpr int64_t SWAP_ROUNDS_MIN = 11;
constexpr int32_t VERB_BANNER = 30;
constexpr int32_t VERB_DETAIL = 50;

// Edge e of a triangle lies opposite vertex e and joins v[next3(e)] to v[prev3(e)]; the index
// arithmetic below relies on this.
inline int next3(int i) { return i == 2 ? 0 : i + 1; }
inline int prev3(int i) { return i == 0 ? 2 : i - 1; }

// v must be a vertex of t: any other value also yields 2.
int position_of(const kvtms_triangle &t, int32_t v) { return t.v[0] == v ? 0 : (t.v[1] == v ? 1 : 2); }

// Cells are numbered from 1, row by row. The clamp keeps points on or beyond the rim in a valid
// cell: with ng = 10 and unit cells, (10, 0) gives column 11, clamped to 10, and row 1, so cell
// 10.
int grid_cell(const tvw *w, double x, double y)
{
    const kvtms_msh *m = w->msh;
    const int ng = w->env.Ng > 0 ? w->env.Ng : 1;
    int c = static_cast<int>(x / m->cell_dx) + 1, r = static_cast<int>(y / m->cell_dy) + 1;
    c = c < 1 ? 1 : (c > ng ? ng : c);
    r = r < 1 ? 1 : (r > ng ? ng : r);
    return (r - 1) * ng + c;
}

void make_corner(kvtms_msh *m, int32_t k, double x, double y)
{
    kvtms_vertex &v = m->vx[k];
    v = kvtms_vertex{};
    v.x = x;
    v.y = y;
    v.sqrtdet = 1.0;
    v.h = 1.0;
    v.w = 1.0;
    v.iter = 1;
}

int32_t make_box_triangle(tvw *w, int32_t a, int32_t b, int32_t c)
{
    kvtms_msh *m = w->msh;
    const int32_t t = kvtms_new_triangle(w);
    if (t == 0) return 0;
    kvtms_triangle &x = m->sx[t];
    x = kvtms_triangle{};
    x.v[0] = a;
    x.v[1] = b;
    x.v[2] = c;
    x.len[0] = x.len[1] = x.len[2] = -1.0;
    x.alive = 1;
    x.mark = 0;
    x.ref = -1;
    return t;
}

void end_stage(tvw *w, int slot, double start)
{
    kvtms_msh *m = w->msh;
    const double time = nv_cpu_clock_seconds() - start;
    m->time_stage[slot] = time;
    m->time_total += time;
}

// The flag goes on both triangles sharing the edge, since build_chain may reach it from either
// side and tests only the side it leaves by.
void mark_edge(kvtms_msh *m, int32_t t, int e, int32_t ref)
{
    const int32_t flag = ref == 1 ? KVTMS_FLAG_KIND1 : (ref == 2 ? KVTMS_FLAG_KIND2 : KVTMS_FLAG_OTHER);
    kvtms_triangle &x = m->sx[t];
    x.flag[e] = flag;
    if (x.adj[e] != 0) m->sx[x.adj[e]].flag[x.adj_index[e]] = flag;
}

// `cell_next` has two uses: for a vertex with a triangle it links the grid cell's list, and for
// one without a triangle a nonzero value names the vertex that replaces it. Only the second case
// is followed, and only one step.
int32_t resolve_duplicate(const kvtms_msh *m, int32_t v)
{
    return m->vx[v].simplex == 0 && m->vx[v].cell_next != 0 ? m->vx[v].cell_next : v;
}

// The edge a-b already in the mesh: marks it and returns 1.
int mark_if_present(tvw *w, int32_t a, int32_t b, int32_t ref)
{
    int32_t e = 0;
    int32_t t = kvtms_find_edge_triangle_index(w, a, b, &e);
    // The second lookup takes the ends in reverse order; t and e then describe the edge from the
    // other direction, which is enough because mark_edge flags both sides.
    if (t == 0) t = kvtms_find_edge_triangle_index(w, b, a, &e);
    if (t == 0) return 0;
    mark_edge(w->msh, t, e, ref);
    return 1;
}

void report_through_vertex(tvw *w, int32_t a, int32_t b)
{
    tvw_set_error(w, KVTMS_SOURCE, LINE_THROUGH_VERTEX, TVW_ERR_GEOMETRY,
                  "      error edge %d %d passes through a vertex\n", a, b);
}

void report_crossing(tvw *w, const kvtms_triangle &t, int e)
{
    tvw_set_error(w, KVTMS_SOURCE, LINE_CROSS_FLAGGED, TVW_ERR_GEOMETRY, "      error auto-intersection edge %d %d\n",
                  t.v[next3(e)], t.v[prev3(e)]);
}

// The triangle around a whose edge opposite a crosses a-b (its index of a in
// `ia`); 0 with an error when a-b passes through a vertex or no triangle
// around a is crossed.
int32_t first_crossed(tvw *w, int32_t a, int32_t b, int *ia)
{
    kvtms_msh *m = w->msh;
    const int32_t start = m->vx[a].simplex;
    // The turn around a stops at the rim of the mesh (t = 0) or back at the start. When the rim
    // cuts it short, the second pass turns the other way to reach the remaining triangles.
    for (int direction = 0; direction < 2; ++direction) {
        int32_t t = start;
        for (int64_t guard = 0; t != 0 && guard <= static_cast<int64_t>(m->nt) + 1; ++guard) {
            const kvtms_triangle &x = m->sx[t];
            const int i = position_of(x, a);
            int proper = 1, same = 0;
            if (kvtms_segments_cross(&m->vx[x.v[next3(i)]], &m->vx[x.v[prev3(i)]], &m->vx[a], &m->vx[b], &proper,
                                     &same)) {
                if (!proper) {
                    report_through_vertex(w, a, b);
                    return 0;
                }
                *ia = i;
                return t;
            }
            // Edges next3(i) and prev3(i) are the two that touch a, so stepping over one of them
            // stays in the fan around a.
            const int32_t n = x.adj[direction == 0 ? next3(i) : prev3(i)];
            if (n == start) break;
            t = n;
        }
    }
    report_through_vertex(w, a, b);
    return 0;
}

// Adds triangle t at the end of the list, with cl[0] as its head and entries counted from 1. A
// side of 0 is crossed by a-b and leads to another chain triangle; 1 is the chain's outer border.
// The end triangles pass -1 for the missing second crossing. `cavity_pos` leads from a triangle
// back to its entry, which the swaps need to find the neighbour's sides.
int append_entry(tvw *w, int32_t entry, int32_t t, int crossed_in, int crossed_out)
{
    kvtms_msh *m = w->msh;
    if (kvtms_reserve_ball(w, static_cast<int64_t>(entry) + 1) != 0) return -1;
    kvtms_ball &b = m->cl[entry];
    b.simplex = t;
    for (int e = 0; e < 3; ++e) b.side[e] = (e == crossed_in || e == crossed_out) ? 0 : 1;
    b.prev = entry - 1;
    b.next = 0;
    m->cl[entry - 1].next = entry;
    m->sx[t].cavity_pos = entry;
    return 0;
}

// The chain of triangles crossed by a-b, from the one around a to the one
// holding b; its length, or 0 on an error.
int32_t build_chain(tvw *w, int32_t a, int32_t b)
{
    kvtms_msh *m = w->msh;
    int ia = 0;
    const int32_t first = first_crossed(w, a, b, &ia);
    if (first == 0) return 0;
    // A flagged edge is already a recovered boundary edge and must not be swapped away, so
    // crossing one means that the boundary intersects itself.
    if (m->sx[first].flag[ia] != KVTMS_FLAG_FREE) {
        report_crossing(w, m->sx[first], ia);
        return 0;
    }
    m->cl[0] = kvtms_ball{};
    if (append_entry(w, 1, first, ia, -1) != 0) return 0;
    int32_t count = 1, t = first;
    int e = ia;
    for (int64_t guard = 0;; ++guard) {
        if (guard > static_cast<int64_t>(m->nt) + 1) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_CHAIN_LOST, TVW_ERR_GEOMETRY,
                          "      error unable to recover edge %d %d\n", a, b);
            return 0;
        }
        // The walk enters n through its edge j, so v[j] is the vertex facing that edge; if it is
        // b, the chain is complete.
        const int32_t n = m->sx[t].adj[e];
        const int j = m->sx[t].adj_index[e];
        if (n == 0) {
            tvw_set_error(w, KVTMS_SOURCE, LINE_CHAIN_LOST, TVW_ERR_GEOMETRY,
                          "      error unable to recover edge %d %d\n", a, b);
            return 0;
        }
        const kvtms_triangle &x = m->sx[n];
        if (x.v[j] == b) {
            if (append_entry(w, ++count, n, j, -1) != 0) return 0;
            return count;
        }
        // The exit edge is the other crossed edge of n.
        int exit = -1, proper = 1, same = 0;
        // The entry edge j is left out, otherwise the walk could turn back into the triangle it
        // came from.
        for (int k : {next3(j), prev3(j)}) {
            if (kvtms_segments_cross(&m->vx[x.v[next3(k)]], &m->vx[x.v[prev3(k)]], &m->vx[a], &m->vx[b], &proper,
                                     &same)) {
                exit = k;
                break;
            }
        }
        // With b not reached, a-b must leave through the inside of another edge; no exit or an
        // improper crossing is reported as passing through a vertex.
        if (exit < 0 || !proper) {
            report_through_vertex(w, a, b);
            return 0;
        }
        if (x.flag[exit] != KVTMS_FLAG_FREE) {
            report_crossing(w, x, exit);
            return 0;
        }
        if (append_entry(w, ++count, n, j, exit) != 0) return 0;
        t = n;
        e = exit;
    }
}

void unlink_entry(kvtms_msh *m, int32_t k)
{
    // Entry 0 is the head, so `prev` is valid even for the first entry, and cl[0].next becomes 0
    // once the last one is removed.
    kvtms_ball &b = m->cl[k];
    m->cl[b.prev].next = b.next;
    if (b.next != 0) m->cl[b.next].prev = b.prev;
}

// Random swaps inside the chain until a-b is an edge; 1 when it was marked,
// 0 when the chain emptied, -1 when the budget ran out or an error is set.
int swap_along_chain(tvw *w, int32_t a, int32_t b, int32_t ref)
{
    kvtms_msh *m = w->msh;
    // A round is one pass over the list. With 100 triangles the budget is 777 * 100 + 11 = 77711
    // rounds, which bounds the loop when the random swaps make no headway.
    const int64_t budget = SWAP_ROUNDS_PER_TRIANGLE * m->nt + SWAP_ROUNDS_MIN;
    for (int64_t round = 0; round < budget; ++round) {
        for (int32_t k = m->cl[0].next; k != 0;) {
            const int32_t following = m->cl[k].next;
            // An even draw skips the entry for this round, so the sequence of swaps varies from
            // pass to pass.
            if (nv_rand_next(&w->rng) % 2 == 0) {
                k = following;
                continue;
            }
            kvtms_ball &entry = m->cl[k];
            // No side of this triangle is crossed any more, so it has nothing left to swap and
            // leaves the list.
            if (entry.side[0] == 1 && entry.side[1] == 1 && entry.side[2] == 1) {
                unlink_entry(m, k);
                k = following;
                continue;
            }
            const int *rot = m->rotation[nv_rand_next(&w->rng) % 3];
            const int32_t t = entry.simplex;
            for (int q = 0; q < 3; ++q) {
                const int e = rot[q];
                if (entry.side[e] != 0) continue;
                const int32_t n = m->sx[t].adj[e];
                const int j = m->sx[t].adj_index[e];
                // Valid because a side of 0 is always shared by two chain triangles, so n exists
                // and its `cavity_pos` names its entry.
                kvtms_ball &other = m->cl[m->sx[n].cavity_pos];
                // Both sides are read before the swap, since the two triangles exchange these
                // outer edges: edge next3(j) of n becomes edge e of t, and edge next3(e) of t
                // becomes edge j of n.
                const int32_t n_side = other.side[next3(j)], t_side = entry.side[next3(e)];
                if (kvtms_swap_edge(w, t, e) == KVTMS_NO_SWAP) {
                    // A refused swap is normal and the next side is tried; only a set error ends
                    // the recovery.
                    if (w->err.status != TVW_OK) return -1;
                    continue;
                }
                m->recovery_swaps += 1;
                entry.side[e] = n_side;
                other.side[j] = t_side;
                const kvtms_triangle &x = m->sx[t];
                int proper = 1, same = 0;
                // After the swap the new diagonal is edge next3(e) of t and next3(j) of n. If it
                // is a-b itself the work is done; otherwise both entries record whether a-b still
                // crosses it.
                const int crossing = kvtms_segments_cross(&m->vx[x.v[e]], &m->vx[x.v[prev3(e)]], &m->vx[a],
                                                          &m->vx[b], &proper, &same);
                if (same) {
                    mark_edge(m, t, next3(e), ref);
                    return 1;
                }
                entry.side[next3(e)] = other.side[next3(j)] = crossing ? 0 : 1;
                // One swap per visit: the sides of t have changed, so the rest of this edge order
                // is left for a later round.
                break;
            }
            k = following;
        }
        if (m->cl[0].next == 0) return 0;
    }
    return -1;
}

}  // namespace

void kvtms_boundary_points_insertion(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< BOUNDARY POINTS INSERTION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    const int32_t nbv = m->nbv;
    make_corner(m, nbv + 1, m->grid_nx, m->grid_ny);
    make_corner(m, nbv + 2, m->grid_nx, 0.0);
    make_corner(m, nbv + 3, 0.0, m->grid_ny);
    make_corner(m, nbv + 4, 0.0, 0.0);
    m->nv = nbv + 4;
    // The box is split along the diagonal from (grid_nx, 0) to (0, grid_ny). Both triangles turn
    // counterclockwise and have that diagonal opposite their vertex 0, hence the links through
    // adj[0] below.
    const int32_t t1 = make_box_triangle(w, nbv + 4, nbv + 2, nbv + 3);
    const int32_t t2 = t1 ? make_box_triangle(w, nbv + 1, nbv + 3, nbv + 2) : 0;
    if (t2 == 0) return;
    m->sx[t1].adj[0] = t2;
    m->sx[t2].adj[0] = t1;
    for (int k = 2; k <= 4; ++k) m->vx[nbv + k].simplex = t1;
    m->vx[nbv + 1].simplex = t2;
    // On a grid of a single cell all four corners share the slot, and the last one written, nbv +
    // 4, stays.
    for (int k = 1; k <= 4; ++k) m->gl[grid_cell(w, m->vx[nbv + k].x, m->vx[nbv + k].y)] = nbv + k;

    for (int32_t k = 1; k <= nbv; ++k) m->alea[k] = k;
    m->ilast = m->nv;
    for (int32_t k = 1; k <= nbv; ++k) {
        kvtms_set_current_point(w, m->alea[k]);
        if (m->point_rec->stamp == -1) continue;
        kvtms_insert_boundary_point(w);
        if (w->err.status != TVW_OK) break;
        // A point left without a triangle is kept out of the grid lists, so its `cell_next` is not
        // overwritten and resolve_duplicate can still read it.
        if (m->point_rec->simplex != 0) {
            m->ilast = m->ipoint;
            const int cell = grid_cell(w, m->point_x, m->point_y);
            // The point is pushed at the front of its cell's list.
            m->point_rec->cell_next = m->gln[cell];
            m->gln[cell] = m->ipoint;
        }
    }
    end_stage(w, KVTMS_TIME_POINTS, start);
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      number of points    --> %8d\n", m->nv);
        tvw_sendf(w, 0, "      number of triangles --> %8d\n", m->nt);
        tvw_sendf(w, 0, "      VerticesInsertion --> %f s\n", m->time_stage[KVTMS_TIME_POINTS]);
        // The measured time can be 0 on a small mesh, which would make the rate a division by
        // zero.
        if (m->time_stage[KVTMS_TIME_POINTS] != 0)
            tvw_sendf(w, 0, "      triangles / second --> %8d\n",
                      static_cast<int>(m->nt / m->time_stage[KVTMS_TIME_POINTS]));
    }
}

void kvtms_boundary_edges_insertion(tvw *w)
{
    kvtms_msh *m = w->msh;
    if (w->env.verb >= VERB_BANNER) tvw_send(w, 0, "<<<<<<<<<< BOUNDARY EDGES INSERTION >>>>>>>>>>\n");
    const double start = nv_cpu_clock_seconds();
    for (int32_t k = 1; k <= m->ne; ++k) {
        m->nball = 0;
        kvtms_edge &edge = m->ee[k];
        // The replacement is written back into the edge record, so the edge no longer names a
        // vertex that is not in the mesh. Two ends that resolve to the same vertex leave nothing
        // to recover.
        edge.a = resolve_duplicate(m, edge.a);
        edge.b = resolve_duplicate(m, edge.b);
        const int32_t a = edge.a, b = edge.b;
        if (a == b) continue;
        if (mark_if_present(w, a, b, edge.ref)) continue;
        if (build_chain(w, a, b) == 0) break;
        const int outcome = swap_along_chain(w, a, b, edge.ref);
        if (w->err.status != TVW_OK) break;
        // An emptied chain does not itself prove that the edge exists, so outcome 0 counts as
        // success only if the lookup finds and marks it.
        if (outcome == 1 || (outcome == 0 && mark_if_present(w, a, b, edge.ref))) continue;
        tvw_sendf(w, 0, "impossible HB2 (%i %i) \n", m->ne, m->nt);
        tvw_set_error(w, KVTMS_SOURCE, LINE_RECOVER, TVW_ERR_GEOMETRY, "      error unable to recover edge %d %d\n", a,
                      b);
    }
    end_stage(w, KVTMS_TIME_EDGES, start);
    if (w->env.verb >= VERB_DETAIL) {
        tvw_sendf(w, 0, "      EdgesInsertion --> %f s\n", m->time_stage[KVTMS_TIME_EDGES]);
        if (m->time_stage[KVTMS_TIME_EDGES] != 0)
            tvw_sendf(w, 0, "      edges / second --> %8d\n", static_cast<int>(m->ne / m->time_stage[KVTMS_TIME_EDGES]));
    }
}
