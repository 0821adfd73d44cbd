// Point location in the planar triangulation: visit stamps, the seed grid,
// a straight walk, a search with backtracking and the domain test.
#include "common/d2d.h"

#include <limits>

#include "common/geom.h"

namespace {

constexpr int32_t kStampLimit = 10000001;
constexpr double kEps = 1e-4;

// Index of a frame coordinate in a seed-grid axis of n cells.
inline int seed_axis(double x, double cell, int n)
{
    if (!(cell > 0.0)) return 0;
    const double t = x / cell;
    if (!(t > 0.0)) return 0;
    // Clamping while still in floating point keeps the conversion to int in range: with n = 5, t =
    // 3.7 gives 3 and t = 1e12 gives 4.
    if (t >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<int>(t);
}

inline const double *frame_point(const d2d_triangulation *t, int vertex)
{
    // The result serves as a two-element point (u, v), so v must stay directly behind u in
    // d2d_vertex.
    return &t->vertices[vertex].u;
}

// The three areas (point, V1, V2), (point, V2, V0), (point, V0, V1).
inline void barycentric_areas(const d2d_triangulation *t, const d2d_triangle &tri, const double p[2],
                              double area[3])
{
    const double *v0 = frame_point(t, tri.v[0]);
    const double *v1 = frame_point(t, tri.v[1]);
    const double *v2 = frame_point(t, tri.v[2]);
    area[0] = triangle_area_2d(p, v1, v2);
    area[1] = triangle_area_2d(p, v2, v0);
    area[2] = triangle_area_2d(p, v0, v1);
}

enum sign_class { NEGATIVE, ZERO, POSITIVE };

inline sign_class classify(double a)
{
    return a > kEps ? POSITIVE : a < -kEps ? NEGATIVE : ZERO;
}

// Order in which the neighbours opposite V0, V1, V2 are tried, by the signs
// of the three areas (the cases that locate the point excluded).
int neighbour_order_case(sign_class a12, sign_class a20, sign_class a01)
{
    // An edge with a positive area has the point on its inner side, so its neighbour comes after
    // those with zero or negative areas. Areas (5, -2, -3) give case 3, the order 1, 2, 0.
    switch (a12) {
    case ZERO:
        if (a20 == POSITIVE) return 4;  // a01 not positive
        if (a20 == ZERO) return a01 == POSITIVE ? 0 : 5;
        return a01 == POSITIVE ? 2 : 3;
    case NEGATIVE:
        if (a20 == POSITIVE) return 1;
        if (a20 == NEGATIVE) return 0;
        return a01 == NEGATIVE ? 1 : 0;
    case POSITIVE:
    default:
        if (a20 == POSITIVE) return 4;  // a01 negative
        if (a20 == ZERO) return 3;      // a01 not positive
        if (a01 == POSITIVE) return 2;
        return a01 == NEGATIVE ? 3 : 5;
    }
}

const int kNeighbourOrders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                    {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

}  // namespace

int d2d_next_stamp(d2d_triangulation *t)
{
    if (t->stamp >= kStampLimit) {
        // Without this clearing an old stamp could equal a new one and make an unvisited triangle
        // look visited. Record 0 is not cleared; both locate functions stamp it right after this
        // call.
        for (int k = 1; k <= t->triangle_count; ++k) t->triangles[k].stamp = 0;
        t->stamp = 1;
        return 1;
    }
    return ++t->stamp;
}

int d2d_grid_cell(const d2d_triangulation *t, const double point[2])
{
    const int n = t->grid_rows;
    if (!t->grid || n < 1) return 0;
    return n * seed_axis(point[0], t->cell_width, n) + seed_axis(point[1], t->cell_height, n);
}

int d2d_grid_seed_vertex(const d2d_triangulation *t, const double point[2])
{
    const int n = t->grid_rows;
    if (!t->grid || n < 1) return 0;
    const int cell = d2d_grid_cell(t, point);
    const int i = cell / n, j = cell % n;
    if (t->grid[n * i + j]) return t->grid[n * i + j];
    // Squares of growing radius r, rows of i in increasing order.  The cells
    // nearer than r were all empty in the smaller squares, so only the ring
    // at distance r is read, in the order of the whole square.
    for (int r = 1; r <= n / 2; ++r) {
        const int ia = i - r < 0 ? 0 : i - r, ib = i + r > n - 1 ? n - 1 : i + r;
        const int ja = j - r < 0 ? 0 : j - r, jb = j + r > n - 1 ? n - 1 : j + r;
        for (int ii = ia; ii <= ib; ++ii) {
            const int32_t *row = t->grid + n * ii;
            // The two outer rows of the ring are read whole, the rows between only at their two
            // border columns. When clipping cuts an outer row off, ii never reaches it.
            if (ii == i - r || ii == i + r) {
                for (int jj = ja; jj <= jb; ++jj)
                    if (row[jj]) return row[jj];
            } else {
                if (j - r >= 0 && row[j - r]) return row[j - r];
                if (j + r <= n - 1 && row[j + r]) return row[j + r];
            }
        }
    }
    // The radius stops at n / 2, so 0 does not prove the grid empty: with n = 11, a search from
    // row 0 gets no further than row 5.
    return 0;
}

// Steps across the first edge, in slot order, that has the point clearly on its far side. A
// stamped triangle is not entered again, so the walk ends even where it would circle. A miss also
// returns 0; only found_list tells it from a hit.
int d2d_locate_walk(d2d_triangulation *t, const double point[2], int start, int_array *found_list,
                    int *end_out)
{
    *end_out = start;
    if (t->triangle_count < 1) return 0;
    const int stamp = d2d_next_stamp(t);
    // Marks the outside as visited, so a link of 0 stops the walk instead of leading into record
    // 0.
    t->triangles[0].stamp = stamp;
    int current = start ? start : 1;
    for (;;) {
        d2d_triangle &tri = t->triangles[current];
        tri.stamp = stamp;
        double area[3];
        barycentric_areas(t, tri, point, area);
        int next;
        if (area[0] < -kEps)
            next = tri.nb[0];
        else if (area[1] < -kEps)
            next = tri.nb[1];
        else if (area[2] < -kEps)
            next = tri.nb[2];
        else {
            *end_out = current;
            // A point within the tolerance of an edge is not appended, though end_out names the
            // triangle; d2d_point_in_domain then settles it with d2d_locate_robust.
            if (area[0] > kEps && area[1] > kEps && area[2] > kEps &&
                int_array_append(found_list, current) == 0)
                return -5;
            return 0;
        }
        if (t->triangles[next].stamp == stamp) {
            *end_out = next ? next : start;
            return 0;
        }
        current = next;
    }
}

// Depth-first search over the neighbour links that visits a triangle at most once and so ends.
// found_list is written only after the search, so a failure to grow the stack leaves it unchanged.
int d2d_locate_robust(d2d_triangulation *t, const double point[2], int start,
                      int_array *found_list)
{
    if (t->triangle_count < 1) return 0;
    const int stamp = d2d_next_stamp(t);
    t->triangles[0].stamp = stamp;
    int_array *stack = int_array_new(111);
    if (!stack) return -5;
    auto unstamped = [t, stamp](int k) { return t->triangles[k].stamp != stamp; };

    int best = 0;
    double best_excess = std::numeric_limits<double>::infinity();
    int found = 0, second = 0;
    int current = start ? start : 1;
    int status = 0;
    while (current) {
        d2d_triangle &tri = t->triangles[current];
        tri.stamp = stamp;
        double area[3];
        barycentric_areas(t, tri, point, area);
        const sign_class a12 = classify(area[0]), a20 = classify(area[1]), a01 = classify(area[2]);
        if (a12 == POSITIVE && a20 == POSITIVE && a01 == POSITIVE) {
            found = current;
            break;
        }
        // On an edge: the triangle across it holds the point too.
        const int on_edge = a12 == ZERO && a20 == POSITIVE && a01 == POSITIVE   ? 0
                            : a20 == ZERO && a12 == POSITIVE && a01 == POSITIVE ? 1
                            : a01 == ZERO && a12 == POSITIVE && a20 == POSITIVE ? 2
                                                                                : -1;
        if (on_edge >= 0) {
            found = current;
            second = tri.nb[on_edge];
            break;
        }
        // Sum of the amounts by which areas are negative: (-3, 5, -1) gives 4. Among equals the
        // first visited triangle stays best.
        double excess = 0.0;
        for (double a : area)
            if (a < 0.0) excess -= a;
        if (excess < best_excess) {
            best_excess = excess;
            best = current;
        }

        const int *order = kNeighbourOrders[neighbour_order_case(a12, a20, a01)];
        int next = 0;
        bool more = false;
        for (int k = 0; k < 3; ++k) {
            const int nb = tri.nb[order[k]];
            if (!unstamped(nb)) continue;
            if (next) {
                more = true;
                break;
            }
            next = nb;
        }
        // Only a triangle with a second unvisited neighbour is worth coming back to; next itself
        // is followed at once.
        if (next && more && int_array_append(stack, current) == 0) {
            status = -5;
            break;
        }
        // Dead end: back to the latest triangle that still has an unvisited
        // neighbour.
        while (!next && stack->count > 0) {
            const int popped = stack->data[--stack->count];
            for (int k = 0; k < 3; ++k) {
                const int nb = t->triangles[popped].nb[k];
                if (!unstamped(nb)) continue;
                // Slots up to k are used up, so the triangle goes back only if later slots remain.
                // Writing into the place just popped needs no growth and cannot fail.
                if (k < 2) stack->data[stack->count++] = popped;
                next = nb;
                break;
            }
        }
        if (!next) found = best;  // exhausted: the least violated triangle
        current = next;
    }
    int_array_free(stack);
    if (status != 0) return status;
    if (found && int_array_append(found_list, found) == 0) return -5;
    if (found && second && int_array_append(found_list, second) == 0) return -5;
    return 0;
}

int d2d_seed_triangle(const d2d_triangulation *t, const double point[2])
{
    const int seed = d2d_grid_seed_vertex(t, point);
    if (!seed) return 0;
    const int incident = t->vertices[seed].triangle;
    if (incident && t->triangles[incident].v[0] != 0) return incident;
    for (int k = t->triangle_count; k >= 1; --k)
        if (t->triangles[k].v[0] != 0) return k;
    return 0;
}

int d2d_point_in_domain(d2d_triangulation *t, const double uv[2], int *inside_out)
{
    *inside_out = 0;
    const double point[2] = {t->scale_u * uv[0] + t->offset_u, t->scale_v * uv[1] + t->offset_v};
    int_array *list = int_array_new(11);
    if (!list) return -5;
    int end = 0;
    // The backtracking search runs only when the walk leaves the list empty, and starts where the
    // walk stopped. Both take a start of 0, given when no seed exists, as triangle 1.
    int status = d2d_locate_walk(t, point, d2d_seed_triangle(t, point), list, &end);
    if (status == 0 && list->count == 0) status = d2d_locate_robust(t, point, end, list);
    // One triangle inside the domain is enough, so a point on an edge between domain and outside
    // counts as inside.
    if (status == 0)
        for (int k = 0; k < list->count; ++k)
            if (!(t->triangles[list->data[k]].flags & D2D_TRIANGLE_OUTSIDE)) *inside_out = 1;
    int_array_free(list);
    return status;
}
