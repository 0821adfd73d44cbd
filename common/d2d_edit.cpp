// Editing of the planar triangulation, for incremental users: constrained
// edges added and removed, the ring of a vertex, edge collapse, swaps around
// a ring and vertex removal.
#include "common/d2d.h"
#include "common/d2d_internal.h"

namespace {

// Starting size only: the appends extend a ring list past 11 entries.
constexpr int32_t kRingCapacity = 11;
constexpr int kRemovalAttempts = 150;
constexpr double kRingSwapTolerance = 1e-4;

// Borrows the caller's list or, given null, allocates one and frees it on leaving the scope.
// `list` is null when that allocation fails, so users test it first.
struct ring_list {
    int_array *list;
    explicit ring_list(int_array *given) : list(given ? given : int_array_new(kRingCapacity)), owned(!given) {}
    ~ring_list()
    {
        if (owned) int_array_free(list);
    }
    // A copy would free an owned list twice.
    ring_list(const ring_list &) = delete;
    ring_list &operator=(const ring_list &) = delete;

private:
    bool owned;
};

// The two sides of triangle D other than its edge (v, w), in slot order: the
// links of the neighbours across them skip D, and the edge from w keeps its
// mark.
void close_collapsed_triangle(d2d_triangulation *t, int32_t D, int32_t v, int32_t w)
{
    // With D = (x, v, w) the corner off the edge is slot 0, so the sides are slots 1, across (w,
    // x), and 2, across (x, v). The two neighbours there become each other's neighbour; if one is
    // the outside (0), the other gets 0 and its side becomes border.
    d2d_triangle &tri = t->triangles[D];
    int sides[2], n = 0;
    for (int j = 0; j < 3; ++j)
        if (tri.v[j] != v && tri.v[j] != w) {
            sides[0] = d2d_next_slot(j);
            sides[1] = d2d_prev_slot(j);
            n = 2;
        }
    if (n != 2) return;
    const int32_t first = tri.nb[sides[0]], second = tri.nb[sides[1]];
    int first_back = -1, second_back = -1;
    if (first) {
        first_back = d2d_neighbour_slot(t->triangles[first], D);
        if (first_back >= 0) t->triangles[first].nb[first_back] = second;
        // Corners may still point at D, which is about to be deleted, so they are moved to a
        // surviving triangle.
        for (int j = 0; j < 3; ++j) t->vertices[t->triangles[first].v[j]].triangle = first;
    }
    if (second) {
        second_back = d2d_neighbour_slot(t->triangles[second], D);
        if (second_back >= 0) t->triangles[second].nb[second_back] = first;
        for (int j = 0; j < 3; ++j) t->vertices[t->triangles[second].v[j]].triangle = second;
    }
    if (first && second && first_back >= 0 && second_back >= 0) {
        d2d_triangle &a = t->triangles[first], &b = t->triangles[second];
        // Both marks describe the same edge once v is moved to w. The neighbour that still has v
        // takes the mark of the other, so this must run before v is renamed in the ring.
        if (d2d_vertex_slot(a, v) >= 0)
            a.mark[first_back] = b.mark[second_back];
        else
            b.mark[second_back] = a.mark[first_back];
    }
    // A zero first vertex marks the triangle as deleted; its slot stays in the array until
    // d2d_compact_triangles reuses it.
    tri.v[0] = 0;
}

}  // namespace

// Only records the edge; the triangles change when d2d_recover_edges forces it. Being
// non-separating, it does not switch the colour of the domains on its sides.
int d2d_add_edge(d2d_triangulation *t, const int32_t pair[2])
{
    const int32_t record[6] = {pair[0], pair[1], D2D_EDGE_NON_SEPARATING, 0, 0, 0};
    return edge_record_hash_insert(t->edges, record) ? 0 : -5;
}

int d2d_remove_edge(d2d_triangulation *t, const int32_t pair[2])
{
    edge_record_hash_remove(t->edges, pair);
    ring_list ring(nullptr);
    if (!ring.list) return -5;
    const int status = d2d_vertex_ring(t, pair[0], ring.list);
    if (status) return status;
    for (int32_t k = 0; k < ring.list->count; ++k) {
        d2d_triangle &tri = t->triangles[ring.list->data[k]];
        const int a = d2d_vertex_slot(tri, pair[0]), b = d2d_vertex_slot(tri, pair[1]);
        // Slots add up to 3, so ends in slots 0 and 2 give the edge opposite slot 1. Going through
        // the ring clears the mark on both sides of the edge.
        if (a >= 0 && b >= 0) tri.mark[3 - a - b] = D2D_MARK_FREE;
    }
    return 0;
}

// Steps from triangle to triangle across edges that end at v, so consecutive entries share such an
// edge; d2d_swap_ring depends on this order. A vertex without a triangle gives an empty ring.
int d2d_vertex_ring(d2d_triangulation *t, int32_t v, int_array *ring)
{
    ring->count = 0;
    const int32_t first = t->vertices[v].triangle;
    if (!first) return 0;
    int32_t previous = -1, current = first;
    for (int32_t guard = t->triangle_count; guard-- > 0;) {
        if (!int_array_append(ring, current)) return -5;
        const d2d_triangle &tri = t->triangles[current];
        int32_t next = 0;
        // An edge opposite a corner other than v ends at v. Excluding the triangle just left keeps
        // the direction; at the start -1 excludes nothing.
        for (int k = 0; k < 3 && !next; ++k)
            if (tri.v[k] != v && tri.nb[k] != previous) next = tri.nb[k];
        if (!next || next == first || d2d_vertex_slot(t->triangles[next], v) < 0) break;
        previous = current;
        current = next;
    }
    return 0;
}

// Moves v onto w. The first pass only tests, so a refusal (*done 0) leaves the triangulation
// unchanged and the caller may try another w with the same ring. A ring passed in must be the
// current one of v.
int d2d_collapse_edge(d2d_triangulation *t, int32_t v, int32_t w, int_array *ring, int *done)
{
    *done = 0;
    ring_list own(ring);
    if (!own.list) return -5;
    if (!ring) {
        const int status = d2d_vertex_ring(t, v, own.list);
        if (status) return status;
    }
    const int_array *r = own.list;
    int32_t aside[2] = {0, 0};
    int n_aside = 0;
    for (int32_t k = 0; k < r->count; ++k) {
        const d2d_triangle &tri = t->triangles[r->data[k]];
        if (d2d_vertex_slot(tri, w) >= 0) {
            if (n_aside < 2) aside[n_aside++] = r->data[k];
            continue;
        }
        const int j = d2d_vertex_slot(tri, v);
        if (j < 0) return 0;
        const d2d_vertex &a = t->vertices[tri.v[0]], &b = t->vertices[tri.v[1]], &c = t->vertices[tri.v[2]];
        const d2d_vertex *moved[3] = {&a, &b, &c};
        moved[j] = &t->vertices[w];
        // The area must keep its sign: 2 and 0.5 pass, while 2 and -0.5, or a flat result, refuse
        // the collapse.
        if (d2d_signed_area(a, b, c) * d2d_signed_area(*moved[0], *moved[1], *moved[2]) <= 0.0) return 0;
    }
    *done = 1;
    for (int k = 0; k < n_aside; ++k) close_collapsed_triangle(t, aside[k], v, w);
    t->vertices[v].flags |= D2D_VERTEX_REMOVED;
    // Has to follow the closing above, which can point v at a surviving neighbour.
    t->vertices[v].triangle = 0;
    for (int32_t k = 0; k < r->count; ++k) {
        d2d_triangle &tri = t->triangles[r->data[k]];
        if (!d2d_live(tri)) continue;
        const int j = d2d_vertex_slot(tri, v);
        if (j >= 0) tri.v[j] = w;
        tri.flags &= ~D2D_TRIANGLE_CIRCLE_VALID;
        // w may have pointed at a deleted triangle of the edge.
        t->vertices[w].triangle = r->data[k];
    }
    return 0;
}

// Swaps edges between v and its ring, each swap taking one triangle away from v, which gives a
// later collapse a different ring to work with.
void d2d_swap_ring(d2d_triangulation *t, int_array *ring, double tol, int *swapped)
{
    *swapped = 0;
    for (int32_t i = 0; i < ring->count;) {
        const bool last = i == ring->count - 1;
        // The last entry pairs with the first, which an earlier swap may have changed, so that
        // pair is tried only if nothing was swapped.
        if (last && *swapped) break;
        const int32_t T = ring->data[i], N = ring->data[last ? 0 : i + 1];
        const int k = d2d_neighbour_slot(t->triangles[T], N);
        int done = 0;
        if (k >= 0) d2d_swap_edge(t, T, k, tol, &done);
        if (done) *swapped = 1;
        // A swap rewrites both triangles, so both are passed over: in a ring of 5, swaps at 0 and
        // 2 lead to 4, where the loop ends.
        i += done ? 2 : 1;
    }
}

// Tries to collapse v onto each ring vertex in turn; when all refuse, swaps around the ring and
// starts again. It gives up, with *removed 0 and status 0, when no swap is possible or the
// attempts run out; swaps already made remain.
int d2d_remove_vertex(d2d_triangulation *t, int32_t v, int *removed)
{
    *removed = 0;
    d2d_vertex &x = t->vertices[v];
    if (x.flags & D2D_VERTEX_INSERTED) {
        int_array *ring = int_array_new(kRingCapacity);
        if (!ring) return -5;
        int status = 0;
        bool collapsed = false;
        for (int attempt = 0; !collapsed && !status;) {
            if ((status = d2d_vertex_ring(t, v, ring))) break;
            // Neighbouring ring triangles share a vertex, so this avoids testing it twice. It is
            // new for each attempt because swaps can make a refused vertex acceptable.
            int_hash *tried = int_hash_new_default(11);
            if (!tried) {
                status = -5;
                break;
            }
            for (int32_t k = 0; k < ring->count && !collapsed && !status; ++k) {
                const d2d_triangle &tri = t->triangles[ring->data[k]];
                for (int j = 0; j < 3 && !collapsed && !status; ++j) {
                    const int32_t w = tri.v[j];
                    if (w == v || int_hash_find(tried, w)) continue;
                    int done = 0;
                    if ((status = d2d_collapse_edge(t, v, w, ring, &done))) break;
                    if (done)
                        collapsed = true;
                    else if (!int_hash_insert(tried, w))
                        status = -5;
                }
            }
            hash_free(tried);
            if (collapsed || status) break;
            int swapped = 0;
            if (++attempt > kRemovalAttempts) break;
            d2d_swap_ring(t, ring, kRingSwapTolerance, &swapped);
            if (!swapped) break;
        }
        if (collapsed)
            for (int32_t k = 0; k < ring->count; ++k) t->triangles[ring->data[k]].flags &= ~D2D_TRIANGLE_CIRCLE_VALID;
        int_array_free(ring);
        if (status || !collapsed) return status;
    }
    // A vertex that was never inserted has no triangles to repair; the flag alone keeps
    // d2d_insert_vertices from taking it up.
    x.flags |= D2D_VERTEX_REMOVED;
    // Only the highest number can be given back, since triangles and edge records refer to
    // vertices by index.
    if (v == t->vertex_count) --t->vertex_count;
    *removed = 1;
    // A later insertion looks again at the vertices after v - 1, without
    // skipping any that were still waiting.
    if (t->vertices_done > v - 1) t->vertices_done = v - 1;
    return 0;
}
