// Constrained edges of the planar triangulation: recovery by swaps around
// the ends, the obstacles of edges that stay missing, the colouring of the
// triangles into domains, compaction and the consistency check.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "common/d2d.h"
#include "common/d2d_internal.h"

namespace {

constexpr double kFirstEdgeTolerance = 1e-6;
constexpr int kFirstRetryExponent = 7;  // retry tolerances 1e-7 ..
constexpr int kLastRetryExponent = 12;  // .. 1e-12
constexpr int kStallLimit = 4;
constexpr double kObstacleArea = 1e-6;

inline int32_t *edge_record(d2d_triangulation *t, int32_t e) { return t->edges->records + 6 * e; }

// One turn around s toward e: the triangles that have s, from s's triangle,
// each visited once per stamp.  The visitor sees (triangle, slot of s) and
// answers what to do next.
enum turn_answer { TURN_ON, TURN_AGAIN, TURN_STOP };

template <class Visit>
void turn_around(d2d_triangulation *t, int32_t s, Visit visit)
{
    int32_t current = t->vertices[s].triangle;
    int32_t stamp = d2d_next_stamp(t);
    t->triangles[0].stamp = stamp;
    // A swap changes the ring; the crossing edges it removes bound the number
    // of swaps, and the guard bounds a corrupt triangulation.
    int64_t guard = 4 * static_cast<int64_t>(t->triangle_count) + 16;
    while (current && guard-- > 0) {
        d2d_triangle &tri = t->triangles[current];
        tri.stamp = stamp;
        const int j = d2d_vertex_slot(tri, s);
        if (j < 0) return;
        const turn_answer answer = visit(current, j);
        if (answer == TURN_STOP) return;
        if (answer == TURN_AGAIN) {
            stamp = d2d_next_stamp(t);
            t->triangles[0].stamp = stamp;
            continue;
        }
        const d2d_triangle &now = t->triangles[current];
        const int32_t a = now.nb[d2d_next_slot(j)], b = now.nb[d2d_prev_slot(j)];
        current = t->triangles[a].stamp != stamp ? a : t->triangles[b].stamp != stamp ? b : 0;
    }
}

}  // namespace

void d2d_swap_edge(d2d_triangulation *t, int32_t tri, int k, double tol, int *swapped)
{
    *swapped = 0;
    d2d_triangle &T = t->triangles[tri];
    const int32_t n = T.nb[k];
    if (T.mark[k] != D2D_MARK_FREE || !n) return;
    d2d_triangle &N = t->triangles[n];
    const int back = d2d_neighbour_slot(N, tri);
    if (back < 0) return;
    const int32_t a = T.v[k], b = T.v[d2d_next_slot(k)], c = T.v[d2d_prev_slot(k)];
    const int32_t d = N.v[back];
    const double old_min = std::fmin(d2d_vertex_area(t, a, b, c), d2d_vertex_area(t, b, d, c));
    const double adc = d2d_vertex_area(t, a, d, c), abd = d2d_vertex_area(t, a, b, d);
    const double new_min = std::fmin(adc, abd);
    if (new_min < tol && new_min < old_min) return;
    // Outer sides: (d, c) of N goes to T, (a, b) of T goes to N.
    const int n_dc = d2d_vertex_slot(N, b), t_ab = d2d_prev_slot(k);  // opposite b in N, opposite c in T
    const int32_t x_dc = N.nb[n_dc], m_dc = N.mark[n_dc];
    const int32_t x_ab = T.nb[t_ab], m_ab = T.mark[t_ab];
    const int32_t t_ac = T.nb[d2d_next_slot(k)], m_ac = T.mark[d2d_next_slot(k)];  // opposite b in T: (c, a)
    const int n_bd = d2d_vertex_slot(N, c);  // opposite c in N: (b, d)
    const int32_t x_bd = N.nb[n_bd], m_bd = N.mark[n_bd];
    // T = (a, d, c): opposite a (d, c), opposite d (c, a), opposite c (a, d).
    T.v[0] = a, T.v[1] = d, T.v[2] = c;
    T.nb[0] = x_dc, T.mark[0] = m_dc;
    T.nb[1] = t_ac, T.mark[1] = m_ac;
    T.nb[2] = n, T.mark[2] = D2D_MARK_FREE;
    // N = (a, b, d): opposite a (b, d), opposite b (d, a), opposite d (a, b).
    N.v[0] = a, N.v[1] = b, N.v[2] = d;
    N.nb[0] = x_bd, N.mark[0] = m_bd;
    N.nb[1] = tri, N.mark[1] = D2D_MARK_FREE;
    N.nb[2] = x_ab, N.mark[2] = m_ab;
    if (x_dc) {
        const int s = d2d_neighbour_slot(t->triangles[x_dc], n);
        if (s >= 0) t->triangles[x_dc].nb[s] = tri;
    }
    if (x_ab) {
        const int s = d2d_neighbour_slot(t->triangles[x_ab], tri);
        if (s >= 0) t->triangles[x_ab].nb[s] = n;
    }
    T.flags &= ~D2D_TRIANGLE_CIRCLE_VALID;
    N.flags &= ~D2D_TRIANGLE_CIRCLE_VALID;
    t->vertices[a].triangle = t->vertices[d].triangle = t->vertices[c].triangle = tri;
    t->vertices[b].triangle = n;
    *swapped = 1;
}

namespace {

// A vertex on the open segment from s to e (within the obstacle area).
bool on_segment(const d2d_triangulation *t, int32_t s, int32_t e, int32_t v)
{
    if (!(std::fabs(d2d_vertex_area(t, s, e, v)) < kObstacleArea)) return false;
    const d2d_vertex &S = t->vertices[s], &E = t->vertices[e], &V = t->vertices[v];
    const double du = E.u - S.u, dv = E.v - S.v, along = (V.u - S.u) * du + (V.v - S.v) * dv;
    return along > 0.0 && along < du * du + dv * dv;
}

// The open segment from s to e and the edge from c to d cross at one point
// inside both.
bool crosses_strictly(const d2d_triangulation *t, int32_t s, int32_t e, int32_t c, int32_t d)
{
    return d2d_vertex_area(t, s, e, c) * d2d_vertex_area(t, s, e, d) < 0.0 &&
           d2d_vertex_area(t, c, d, s) * d2d_vertex_area(t, c, d, e) < 0.0;
}

enum segment_walk { WALK_CLEAR, WALK_PRESENT, WALK_BLOCKED, WALK_LOST };

// Walks from s to e through the triangles that the segment crosses and
// appends every crossed edge (two vertices) to `crossed`.  Stops at the
// first obstacle, written as (vertex, 0) or as the ends of a marked edge.
// WALK_LOST: no way through (a broken triangulation).  0 or -5.
int walk_segment(d2d_triangulation *t, int32_t s, int32_t e, int_array *crossed, int32_t obstacle[2],
                 segment_walk *result)
{
    *result = WALK_LOST;
    int32_t tri = 0;
    int k = -1;
    turn_around(t, s, [&](int32_t current, int j) {
        const d2d_triangle &T = t->triangles[current];
        const int32_t c = T.v[d2d_next_slot(j)], d = T.v[d2d_prev_slot(j)];
        if (c == e || d == e) {
            *result = WALK_PRESENT;
            return TURN_STOP;
        }
        for (int32_t v : {c, d})
            if (on_segment(t, s, e, v)) {
                obstacle[0] = v, obstacle[1] = 0;
                *result = WALK_BLOCKED;
                return TURN_STOP;
            }
        if (!crosses_strictly(t, s, e, c, d)) return TURN_ON;
        tri = current, k = j;
        return TURN_STOP;
    });
    for (int64_t guard = t->triangle_count; tri && guard-- > 0;) {
        const d2d_triangle &T = t->triangles[tri];
        const int32_t c = T.v[d2d_next_slot(k)], d = T.v[d2d_prev_slot(k)];
        if (T.mark[k] != D2D_MARK_FREE) {
            obstacle[0] = c, obstacle[1] = d;
            *result = WALK_BLOCKED;
            return 0;
        }
        if (crossed && (!int_array_append(crossed, c) || !int_array_append(crossed, d))) return -5;
        const int32_t n = T.nb[k];
        const int back = n ? d2d_neighbour_slot(t->triangles[n], tri) : -1;
        if (back < 0) return 0;
        const d2d_triangle &N = t->triangles[n];
        const int32_t x = N.v[back];
        if (x == e) {
            *result = WALK_CLEAR;
            return 0;
        }
        if (on_segment(t, s, e, x)) {
            obstacle[0] = x, obstacle[1] = 0;
            *result = WALK_BLOCKED;
            return 0;
        }
        // Out through (x, d), opposite c, or through (c, x), opposite d.
        k = crosses_strictly(t, s, e, x, d) ? d2d_vertex_slot(N, c) : crosses_strictly(t, s, e, c, x) ? d2d_vertex_slot(N, d) : -1;
        if (k < 0) return 0;
        tri = n;
    }
    return 0;
}

// The triangle and slot of the edge (u, w), turning around u; false when
// the edge is not there.
bool find_edge(const d2d_triangulation *t, int32_t u, int32_t w, int32_t *tri_out, int *slot_out)
{
    const int32_t first = t->vertices[u].triangle;
    for (int direction = 0; direction < 2; ++direction) {
        int32_t current = first;
        for (int64_t guard = t->triangle_count; current && guard-- > 0;) {
            const d2d_triangle &T = t->triangles[current];
            const int j = d2d_vertex_slot(T, u);
            if (j < 0) break;
            const int m = d2d_vertex_slot(T, w);
            if (m >= 0) {
                *tri_out = current;
                *slot_out = 3 - j - m;
                return true;
            }
            current = T.nb[direction ? d2d_next_slot(j) : d2d_prev_slot(j)];
            if (current == first) break;
        }
    }
    return false;
}

// Swaps away the edges that the segment from s to e crosses, each one when
// its quadrangle allows, putting back the ones that cannot be swapped yet
// and the new diagonals that still cross: the edge appears when nothing
// blocks the segment.  *present 1 then.  0 or -5.
int swap_crossed_edges(d2d_triangulation *t, int32_t s, int32_t e, double tol, int *present)
{
    *present = 0;
    int_array *queue = int_array_new(32);
    if (!queue) return -5;
    int32_t obstacle[2] = {0, 0};
    segment_walk result = WALK_LOST;
    int status = walk_segment(t, s, e, queue, obstacle, &result);
    if (status || result != WALK_CLEAR) {
        int_array_free(queue);
        return status;
    }
    const int64_t crossings = queue->count / 2;
    int64_t guard = 16 * crossings * crossings + 64, idle = 0;
    int32_t head = 0;
    while (head < queue->count && guard-- > 0) {
        const int32_t u = queue->data[head], w = queue->data[head + 1];
        head += 2;
        int32_t tri = 0;
        int k = -1;
        if (!find_edge(t, u, w, &tri, &k)) break;
        int swapped = 0;
        d2d_swap_edge(t, tri, k, tol, &swapped);
        int32_t keep[2] = {u, w};
        bool again = !swapped;
        if (swapped) {
            // tri is now (a, d, c): its new diagonal joins its first two vertices.
            const d2d_triangle &T = t->triangles[tri];
            keep[0] = T.v[0], keep[1] = T.v[1];
            again = crosses_strictly(t, s, e, keep[0], keep[1]);
            idle = 0;
        } else if (++idle > (queue->count - head) / 2 + 1) {
            break;  // a whole round of the queue without a swap
        }
        if (again && (!int_array_append(queue, keep[0]) || !int_array_append(queue, keep[1]))) {
            status = -5;
            break;
        }
        if (head >= 4096 && head > queue->count / 2) {
            std::memmove(queue->data, queue->data + head, static_cast<size_t>(queue->count - head) * sizeof(int32_t));
            queue->count -= head;
            head = 0;
        }
    }
    *present = status == 0 && head >= queue->count;
    int_array_free(queue);
    return status;
}

// Marks the edge (s, e) when it is present: true then.
bool mark_present(d2d_triangulation *t, int32_t s, int32_t e, int32_t mark)
{
    int32_t tri = 0;
    int k = -1;
    if (!find_edge(t, s, e, &tri, &k)) return false;
    d2d_set_edge_mark(t, tri, k, mark);
    return true;
}

}  // namespace

int d2d_force_edge(d2d_triangulation *t, const int32_t pair[2], int non_separating, double tol, int *found)
{
    *found = 0;
    const int32_t mark = non_separating ? D2D_MARK_CONSTRAINED : D2D_MARK_SEPARATING;
    for (int phase = 0; phase < 2 && !*found; ++phase) {
        const int32_t s = pair[phase], e = pair[1 - phase];
        if (!t->vertices[s].triangle) return 0;
        turn_around(t, s, [&](int32_t current, int j) {
            const d2d_triangle &tri = t->triangles[current];
            const int32_t c = tri.v[d2d_next_slot(j)], d = tri.v[d2d_prev_slot(j)];
            if (c == e || d == e) {
                d2d_set_edge_mark(t, current, c == e ? d2d_prev_slot(j) : d2d_next_slot(j), mark);
                *found = 1;
                return TURN_STOP;
            }
            if (d2d_segment_crosses(t, s, e, c, d)) {
                int swapped = 0;
                d2d_swap_edge(t, current, j, tol, &swapped);
                if (swapped) return TURN_AGAIN;
            }
            return TURN_ON;
        });
    }
    if (*found) return 0;
    // The swaps around the ends stop where the quadrangle of the edge next
    // to an end is not convex; the crossed edges further along the segment
    // may still be swapped, which opens those quadrangles.
    int present = 0;
    const int status = swap_crossed_edges(t, pair[0], pair[1], tol, &present);
    if (status) return status;
    if (present && mark_present(t, pair[0], pair[1], mark)) *found = 1;
    return 0;
}

void d2d_find_edge_obstacle(d2d_triangulation *t, const int32_t pair[2], int32_t obstacle[2])
{
    obstacle[0] = obstacle[1] = 0;
    bool done = false;
    for (int phase = 0; phase < 2 && !done; ++phase) {
        const int32_t s = pair[phase], e = pair[1 - phase];
        if (!t->vertices[s].triangle) return;
        turn_around(t, s, [&](int32_t current, int j) {
            const d2d_triangle &tri = t->triangles[current];
            const int32_t c = tri.v[d2d_next_slot(j)], d = tri.v[d2d_prev_slot(j)];
            if (c == e || d == e) {
                done = true;
                return TURN_STOP;
            }
            if (!d2d_segment_crosses(t, s, e, c, d)) return TURN_ON;
            if (std::fabs(d2d_vertex_area(t, s, e, c)) < kObstacleArea) {
                obstacle[0] = c;
            } else if (std::fabs(d2d_vertex_area(t, s, e, d)) < kObstacleArea) {
                obstacle[0] = d;
            } else if (tri.mark[j] != D2D_MARK_FREE) {
                obstacle[0] = c;
                obstacle[1] = d;
            } else {
                return TURN_ON;
            }
            done = true;
            return TURN_STOP;
        });
    }
    if (done) return;
    // Nothing next to the ends: the first vertex on the segment or marked
    // edge across it, further along.
    segment_walk result = WALK_LOST;
    walk_segment(t, pair[0], pair[1], nullptr, obstacle, &result);
    if (result != WALK_BLOCKED) obstacle[0] = obstacle[1] = 0;
}

namespace {

// Forces edge record e: *present true when it is.  0 or -5.
int force_record(d2d_triangulation *t, int32_t e, double tol, bool *present)
{
    int32_t *r = edge_record(t, e);
    int found = 0;
    const int status = d2d_force_edge(t, r, r[2] & D2D_EDGE_NON_SEPARATING, tol, &found);
    if (found) r[2] |= D2D_EDGE_PRESENT;
    *present = found != 0;
    return status;
}

// Retry rounds with tolerances divided by 10 each time, while the failures
// keep changing.  0 or -5.
int retry_failures(d2d_triangulation *t, int_array *failures)
{
    int32_t before_previous = -1;
    int stall = 0;
    for (int exponent = kFirstRetryExponent; failures->count > 0 && exponent <= kLastRetryExponent; ++exponent) {
        stall = failures->count == before_previous ? stall + 1 : 0;
        before_previous = failures->count;
        if (stall > kStallLimit) return 0;
        const double tol = std::pow(10.0, -exponent);
        for (int32_t k = 0; k < failures->count;) {
            bool present = false;
            const int status = force_record(t, failures->data[k], tol, &present);
            if (status) return status;
            if (present)
                failures->data[k] = failures->data[--failures->count];
            else
                ++k;
        }
    }
    return 0;
}

int list_failed_edges(d2d_triangulation *t, const int_array *failures)
{
    const int status = d2d_resize_work_arrays(t, -1, failures->count);
    if (status) return status;
    for (int32_t k = 0; k < failures->count; ++k) {
        const int32_t *r = edge_record(t, failures->data[k]);
        int32_t *q = t->failed_edges + 4 * k;
        q[0] = r[0];
        q[1] = r[1];
        d2d_find_edge_obstacle(t, r, q + 2);
    }
    t->failed_edge_count = failures->count;
    return 0;
}

}  // namespace

int d2d_recover_edges(d2d_triangulation *t)
{
    t->failed_edge_count = 0;
    int status = d2d_build_neighbours(t);
    if (status) return status;
    const int32_t count = t->edges ? t->edges->count : 0;
    // Room for a third of the records still to recover (the list grows when
    // needed): sized on the whole table, an incremental caller that adds two
    // edges at a time would clear a list of a third of its table each time.
    const int32_t pending = count > t->edges_done ? count - t->edges_done : 0;
    int_array *failures = int_array_new(pending / 3 + 2);
    if (!failures) return -5;
    for (int32_t e = t->edges_done + 1; e <= count && !status; ++e) {
        const int32_t *r = edge_record(t, e);
        if ((r[2] & D2D_EDGE_PRESENT) || (t->vertices[r[0]].flags & D2D_VERTEX_REMOVED)) continue;
        bool present = false;
        status = force_record(t, e, kFirstEdgeTolerance, &present);
        if (!status && !present && !int_array_append(failures, e)) status = -5;
    }
    if (!status) status = retry_failures(t, failures);
    if (!status && failures->count > 0)
        status = list_failed_edges(t, failures);
    else if (!status)
        t->edges_done = count;
    int_array_free(failures);
    return status;
}

namespace {

// Spreads one region from its seed across the edges of mark other than 1;
// the triangles across edges of mark 1 go to the next layer's seeds.
int colour_region(d2d_triangulation *t, int32_t seed, int32_t stamp, int32_t parity, int_array *region,
                  int_array *next_seeds)
{
    region->count = 0;
    if (!int_array_append(region, seed)) return -5;
    for (int32_t k = 0; k < region->count; ++k) {
        const d2d_triangle &tri = t->triangles[region->data[k]];
        for (int j = 0; j < 3; ++j) {
            const int32_t n = tri.nb[j];
            if (t->triangles[n].stamp == stamp) continue;
            if (tri.mark[j] == D2D_MARK_SEPARATING) {
                if (!int_array_append(next_seeds, n)) return -5;
            } else {
                t->triangles[n].stamp = stamp;
                if (!int_array_append(region, n)) return -5;
            }
        }
    }
    for (int32_t k = 0; k < region->count; ++k) {
        d2d_triangle &tri = t->triangles[region->data[k]];
        tri.flags = parity ? (tri.flags | D2D_TRIANGLE_OUTSIDE) : (tri.flags & ~D2D_TRIANGLE_OUTSIDE);
    }
    return 0;
}

int colour_layers(d2d_triangulation *t, int_array *lists[3])
{
    int32_t start = 0;
    for (int32_t v = 1; v <= t->vertex_count && !start; ++v)
        if (t->vertices[v].flags & D2D_VERTEX_CORNER) start = t->vertices[v].triangle;
    if (!start) return 0;
    const int32_t stamp = d2d_next_stamp(t);
    t->triangles[0].stamp = stamp;
    int_array *current = lists[0], *next = lists[1], *region = lists[2];
    current->count = 0;
    if (!int_array_append(current, start)) return -5;
    int32_t parity = 1;
    while (current->count > 0) {
        next->count = 0;
        for (int32_t k = 0; k < current->count; ++k) {
            // A seed already reached by a region keeps its colour: a
            // constrained edge that closes no polygon has one region on both
            // sides.
            const int32_t seed = current->data[k];
            if (t->triangles[seed].stamp == stamp) continue;
            t->triangles[seed].stamp = stamp;
            const int status = colour_region(t, seed, stamp, parity, region, next);
            if (status) return status;
        }
        int_array *swap = current;
        current = next;
        next = swap;
        parity = 1 - parity;
    }
    return 0;
}

}  // namespace

int d2d_identify_domains(d2d_triangulation *t)
{
    int_array *lists[3] = {int_array_new(t->triangle_count + 1), int_array_new(t->triangle_count + 1),
                           int_array_new(t->triangle_count + 1)};
    int status = lists[0] && lists[1] && lists[2] ? colour_layers(t, lists) : -5;
    if (!status) status = d2d_build_grid(t);
    if (!status) d2d_link_vertices(t);
    for (int_array *list : lists) int_array_free(list);
    return status;
}

int d2d_compact_triangles(d2d_triangulation *t)
{
    bool moved = false;
    for (int32_t i = 1; i <= t->triangle_count;) {
        if (d2d_live(t->triangles[i])) {
            ++i;
            continue;
        }
        const int32_t last = t->triangle_count--;
        if (i == last) break;
        t->triangles[i] = t->triangles[last];
        const d2d_triangle &tri = t->triangles[i];
        if (!d2d_live(tri)) continue;
        moved = true;
        for (int j = 0; j < 3; ++j) {
            const int32_t n = tri.nb[j];
            if (!n) continue;
            const int back = d2d_neighbour_slot(t->triangles[n], last);
            if (back >= 0) t->triangles[n].nb[back] = i;
        }
    }
    if (!moved) return 0;
    d2d_link_vertices(t);
    return d2d_build_grid(t);
}

int d2d_check_triangles(d2d_triangulation *t)
{
    if (t->neighbours_valid) {
        for (int32_t k = 1; k <= t->triangle_count; ++k) {
            const d2d_triangle &tri = t->triangles[k];
            if (!d2d_live(tri)) continue;
            for (int j = 0; j < 3; ++j)
                if (tri.nb[j] && d2d_neighbour_slot(t->triangles[tri.nb[j]], k) < 0) return -1;
        }
    }
    return 0;
}
