// Point insertion into the planar triangulation (Bowyer-Watson): locate the
// point, grow the cavity of the triangles whose circumcircle holds it, make
// the cavity star-shaped around it and replace it by a fan.  Marked edges
// are never crossed by a cavity.  Points that cannot be inserted are retried
// with a smaller tolerance and finally listed with their nearest vertex.
#include <cstdint>
#include <cstring>

#include "common/d2d.h"
#include "common/d2d_internal.h"
#include "norvane/alloc.h"

namespace {

constexpr double kFirstTolerance = 1e-4;
constexpr double kSmallestTolerance = 1e-6;
constexpr double kToleranceFactor = 1e-4;
constexpr int kInsertionRounds = 6;
constexpr int32_t kCavityCapacity = 71;

// The fan map of a filled cavity: boundary vertex -> the first two (triangle,
// slot) sides of the fan that end at it.  Open addressing on a power-of-two
// table that is kept from one insertion to the next; only the slots used by
// one fill are cleared after it.
struct fan_side {
    int32_t key;  // boundary vertex, 0 for an empty slot
    int32_t count;
    int32_t triangle[2];
    int32_t slot[2];
};

struct fan_map {
    fan_side *sides = nullptr;
    int32_t *used = nullptr;  // slots in use, in insertion order
    int32_t capacity = 0;     // a power of two
    int32_t used_count = 0;

    fan_map() = default;
    fan_map(const fan_map &) = delete;
    fan_map &operator=(const fan_map &) = delete;
    ~fan_map()
    {
        norvane_free(sides);
        norvane_free(used);
    }

    // Room for `keys` keys at a load of one half at most.  False when memory
    // runs out.
    bool reserve(int32_t keys)
    {
        int64_t wanted = 16;
        while (wanted < 2 * static_cast<int64_t>(keys)) wanted *= 2;
        if (wanted <= capacity) return true;
        if (wanted > INT32_MAX) return false;
        fan_side *s = static_cast<fan_side *>(norvane_calloc(static_cast<size_t>(wanted), sizeof(fan_side)));
        int32_t *u = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(wanted) * sizeof(int32_t)));
        if (!s || !u) {
            norvane_free(s);
            norvane_free(u);
            return false;
        }
        norvane_free(sides);
        norvane_free(used);
        sides = s;
        used = u;
        capacity = static_cast<int32_t>(wanted);
        used_count = 0;
        return true;
    }

    void add(int32_t key, int32_t triangle, int32_t slot)
    {
        const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
        uint32_t h = (static_cast<uint32_t>(key) * 2654435761u) & mask;
        while (sides[h].key && sides[h].key != key) h = (h + 1) & mask;
        fan_side &s = sides[h];
        if (!s.key) {
            s.key = key;
            used[used_count++] = static_cast<int32_t>(h);
        }
        if (s.count < 2) {
            s.triangle[s.count] = triangle;
            s.slot[s.count] = slot;
        }
        ++s.count;
    }

    void clear()
    {
        for (int32_t k = 0; k < used_count; ++k) sides[used[k]] = fan_side{};
        used_count = 0;
    }
};

// What one insertion needs beyond the record, allocated once per call of
// d2d_insert_vertices.
struct insert_work {
    int_array *cavity = nullptr;
    fan_map fan;

    insert_work() = default;
    insert_work(const insert_work &) = delete;
    insert_work &operator=(const insert_work &) = delete;
    ~insert_work() { int_array_free(cavity); }
    bool ok() { return (cavity = int_array_new(kCavityCapacity)) != nullptr; }
};

inline bool stamped(const d2d_triangulation *t, int32_t k, int32_t stamp) { return t->triangles[k].stamp == stamp; }

// Number of the triangle's neighbours (the outside included) with the stamp.
inline int stamped_neighbours(const d2d_triangulation *t, const d2d_triangle &tri, int32_t stamp)
{
    return stamped(t, tri.nb[0], stamp) + stamped(t, tri.nb[1], stamp) + stamped(t, tri.nb[2], stamp);
}

inline bool in_circumcircle(d2d_triangulation *t, int32_t k, const double p[2])
{
    d2d_triangle &tri = t->triangles[k];
    if (!(tri.flags & D2D_TRIANGLE_CIRCLE_VALID)) d2d_triangle_circumcircle(t, k);
    const double du = p[0] - tri.cx, dv = p[1] - tri.cy;
    return tri.r2 >= du * du + dv * dv;
}

// Step 1-4 of the cavity: the triangle or the two triangles that hold the
// point; false when the point cannot be inserted there.
int initial_triangles(d2d_triangulation *t, const double p[2], int_array *cavity, bool *usable)
{
    *usable = false;
    int32_t end = 0;
    int status = d2d_locate_walk(t, p, d2d_seed_triangle(t, p), cavity, &end);
    if (!status && cavity->count == 0) status = d2d_locate_robust(t, p, end, cavity);
    if (status || cavity->count == 0) return status;
    if (cavity->count == 2) {
        // On the common edge of two triangles: never on a constrained edge.
        const d2d_triangle &a = t->triangles[cavity->data[0]];
        const int k = d2d_neighbour_slot(a, cavity->data[1]);
        if (k >= 0 && a.mark[k] != D2D_MARK_FREE) return 0;
    }
    *usable = true;
    return 0;
}

// Adds to the cavity every triangle reached across a free edge that touches
// the cavity by that edge only and whose circumcircle holds the point.
int grow_cavity(d2d_triangulation *t, const double p[2], int_array *cavity)
{
    const int32_t s = d2d_next_stamp(t);
    t->triangles[0].stamp = s;
    for (int32_t k = 0; k < cavity->count; ++k) t->triangles[cavity->data[k]].stamp = s;
    for (int32_t k = 0; k < cavity->count; ++k) {
        const int32_t c = cavity->data[k];
        for (int j = 0; j < 3; ++j) {
            const d2d_triangle &tri = t->triangles[c];
            if (tri.mark[j] != D2D_MARK_FREE) continue;
            const int32_t n = tri.nb[j];
            if (stamped(t, n, s)) continue;
            if (stamped_neighbours(t, t->triangles[n], s) != 1 || !in_circumcircle(t, n, p)) continue;
            t->triangles[n].stamp = s;
            if (!int_array_append(cavity, n)) return -5;
        }
    }
    return 0;
}

// Drops cavity triangles until the point sees every boundary edge with an
// area of at least tol; false when an initial triangle would have to go.
bool make_star_shaped(d2d_triangulation *t, const double p[2], int_array *cavity, const int32_t initial[2],
                      double tol)
{
    const int32_t s2 = d2d_next_stamp(t);
    for (int32_t k = 0; k < cavity->count; ++k) t->triangles[cavity->data[k]].stamp = s2;
    for (int32_t k = 0; k < cavity->count;) {
        const int32_t c = cavity->data[k];
        const d2d_triangle &tri = t->triangles[c];
        bool fails = false;
        for (int j = 0; j < 3 && !fails; ++j)
            fails = !stamped(t, tri.nb[j], s2) &&
                    !(triangle_area_2d(p, d2d_frame_point(t, tri.v[d2d_next_slot(j)]),
                                       d2d_frame_point(t, tri.v[d2d_prev_slot(j)])) >= tol);
        if (!fails) {
            ++k;
            continue;
        }
        if (c == initial[0] || c == initial[1]) return false;
        cavity->data[k] = cavity->data[--cavity->count];
        t->triangles[c].stamp = 0;
        k = 0;
    }
    return true;
}

int find_cavity(d2d_triangulation *t, int32_t i, int_array *cavity, double tol, int *ok)
{
    *ok = 0;
    const double *p = d2d_frame_point(t, i);
    bool usable = false;
    int status = initial_triangles(t, p, cavity, &usable);
    if (status || !usable) return status;
    const int32_t initial[2] = {cavity->data[0], cavity->count > 1 ? cavity->data[1] : -1};
    if ((status = grow_cavity(t, p, cavity))) return status;
    if (!make_star_shaped(t, p, cavity, initial, tol)) return 0;
    const int32_t s = d2d_next_stamp(t);
    for (int32_t k = 0; k < cavity->count; ++k) t->triangles[cavity->data[k]].stamp = s;
    *ok = 1;
    return 0;
}

// Makes room for the fan: max(1.5 capacity, count + k + 2) triangles.
int reserve_triangles(d2d_triangulation *t, int32_t k)
{
    const int64_t needed = static_cast<int64_t>(t->triangle_count) + k + 2;
    if (needed <= t->triangle_capacity) return 0;
    int64_t grown = static_cast<int64_t>(1.5 * t->triangle_capacity);
    if (grown < needed) grown = needed;
    if (grown > INT32_MAX - 1) return -5;
    return d2d_resize(t, -1, static_cast<int32_t>(grown));
}

// The fan triangles on the boundary edges of cavity triangle c: c itself on
// the first, a new triangle (p, a, b) on each further one.  A cavity triangle
// without a boundary edge is deleted.
void fan_of_triangle(d2d_triangulation *t, int32_t p, int32_t c, int32_t stamp, fan_map &fan)
{
    const d2d_triangle old = t->triangles[c];
    bool reused = false;
    for (int j = 0; j < 3; ++j) {
        const int32_t x = old.nb[j];
        if (x != 0 && stamped(t, x, stamp)) continue;  // inside the cavity
        const int32_t a = old.v[d2d_next_slot(j)], b = old.v[d2d_prev_slot(j)];
        if (!reused) {
            reused = true;
            d2d_triangle &tri = t->triangles[c];
            tri.v[j] = p;
            tri.flags &= ~D2D_TRIANGLE_CIRCLE_VALID;
            t->vertices[p].triangle = t->vertices[a].triangle = t->vertices[b].triangle = c;
            fan.add(a, c, d2d_prev_slot(j));
            fan.add(b, c, d2d_next_slot(j));
            continue;
        }
        const int32_t n = ++t->triangle_count;
        d2d_triangle &tri = t->triangles[n];
        tri = d2d_triangle{};
        tri.v[0] = p, tri.v[1] = a, tri.v[2] = b;
        tri.nb[0] = x;
        if (x) {
            d2d_triangle &outer = t->triangles[x];
            const int back = d2d_neighbour_slot(outer, c);
            if (back >= 0) {
                outer.nb[back] = n;
                tri.mark[0] = outer.mark[back];
            }
        }
        t->vertices[a].triangle = t->vertices[b].triangle = n;
        fan.add(a, n, 2);
        fan.add(b, n, 1);
    }
    if (!reused) {
        d2d_triangle &tri = t->triangles[c];
        for (int j = 0; j < 3; ++j) t->vertices[tri.v[j]].triangle = 0;
        tri.v[0] = 0;
    }
}

int fill_cavity(d2d_triangulation *t, int32_t i, int_array *cavity, fan_map &fan)
{
    const int32_t k = cavity->count;
    if (k == 0) return -1;
    if (k > INT32_MAX / 6 || !fan.reserve(3 * k)) return -5;
    int status = reserve_triangles(t, k);
    if (status) return status;
    const int32_t stamp = t->triangles[cavity->data[0]].stamp;
    for (int32_t m = 0; m < k; ++m) fan_of_triangle(t, i, cavity->data[m], stamp, fan);
    // Consecutive fan triangles meet on the edge from the point to each
    // boundary vertex.
    for (int32_t m = 0; m < fan.used_count; ++m) {
        const fan_side &s = fan.sides[fan.used[m]];
        if (s.count < 2) continue;
        for (int e = 0; e < 2; ++e) {
            d2d_triangle &tri = t->triangles[s.triangle[e]];
            tri.nb[s.slot[e]] = s.triangle[1 - e];
            tri.mark[s.slot[e]] = D2D_MARK_FREE;
            d2d_vertex &v = t->vertices[tri.v[s.slot[e]]];
            if (!v.triangle) v.triangle = s.triangle[e];
        }
    }
    fan.clear();
    return 0;
}

// Inserts vertex i: *inserted 1 with the vertex flagged and stored in its
// seed-grid cell.
int insert_vertex(d2d_triangulation *t, int32_t i, double tol, insert_work &work, int *inserted)
{
    *inserted = 0;
    work.cavity->count = 0;
    int ok = 0;
    int status = find_cavity(t, i, work.cavity, tol, &ok);
    if (status || !ok) return status;
    if ((status = fill_cavity(t, i, work.cavity, work.fan))) return status;
    *inserted = 1;
    t->vertices[i].flags |= D2D_VERTEX_INSERTED;
    if (t->grid) t->grid[d2d_grid_cell(t, d2d_frame_point(t, i))] = i;
    return 0;
}

inline bool waiting(const d2d_vertex &v)
{
    return (v.flags & (D2D_VERTEX_GIVEN | D2D_VERTEX_INSERTED | D2D_VERTEX_REMOVED)) == D2D_VERTEX_GIVEN;
}

// Lists every vertex still waiting with its nearest inserted vertex.
int list_rejected(d2d_triangulation *t)
{
    int32_t n = 0;
    for (int32_t i = 1; i <= t->vertex_count; ++i) n += waiting(t->vertices[i]);
    const int status = d2d_resize_work_arrays(t, n, -1);
    if (status) return status;
    n = 0;
    for (int32_t i = 1; i <= t->vertex_count; ++i) {
        if (!waiting(t->vertices[i])) continue;
        t->rejected[2 * n] = i;
        t->rejected[2 * n + 1] = d2d_nearest_inserted_vertex(t, i);
        ++n;
    }
    t->rejected_count = n;
    return 0;
}

}  // namespace

int d2d_insert_vertices(d2d_triangulation *t)
{
    int status = d2d_build_neighbours(t);
    if (status) return status;
    t->rejected_count = 0;
    if (t->vertices_done >= t->vertex_count) {
        t->vertices_done = t->vertex_count;
        return 0;
    }
    insert_work work;
    if (!work.ok()) return -5;
    double tol = kFirstTolerance;
    int32_t failures = 0;
    for (int round = 0; round < kInsertionRounds; ++round) {
        if (tol < kSmallestTolerance) tol = kSmallestTolerance;
        failures = 0;
        for (int32_t i = t->vertices_done + 1; i <= t->vertex_count; ++i) {
            if (!waiting(t->vertices[i])) continue;
            int inserted = 0;
            if ((status = insert_vertex(t, i, tol, work, &inserted))) return status;
            if (!inserted) ++failures;
        }
        if (failures == 0) {
            t->vertices_done = t->vertex_count;
            return 0;
        }
        tol *= kToleranceFactor;
    }
    return list_rejected(t);
}

int d2d_insert_vertex(d2d_triangulation *t, int32_t i, double tol, int *inserted)
{
    *inserted = 0;
    insert_work work;
    if (!work.ok()) return -5;
    return insert_vertex(t, i, tol, work, inserted);
}

int d2d_find_cavity(d2d_triangulation *t, int32_t i, int_array *cavity, double tol, int *ok)
{
    cavity->count = 0;
    return find_cavity(t, i, cavity, tol, ok);
}

int d2d_fill_cavity(d2d_triangulation *t, int32_t i, int_array *cavity)
{
    fan_map fan;
    return fill_cavity(t, i, cavity, fan);
}

int32_t d2d_nearest_inserted_vertex(const d2d_triangulation *t, int32_t i)
{
    constexpr int wanted = D2D_VERTEX_INSERTED | D2D_VERTEX_GIVEN;
    const d2d_vertex &p = t->vertices[i];
    int32_t best = 0;
    double best_d2 = 0.0;
    for (int32_t k = 1; k <= t->vertex_count; ++k) {
        const d2d_vertex &q = t->vertices[k];
        if ((q.flags & wanted) != wanted) continue;
        const double du = q.u - p.u, dv = q.v - p.v, d2 = du * du + dv * dv;
        if (!best || d2 < best_d2) {
            best = k;
            best_d2 = d2;
        }
    }
    return best;
}
