// Point location and insertion: the point grid that gives walks a start, the
// straight and robust walks, the cavity of a point with its visibility check,
// and the fill of the cavity with a fan around the point.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "norvane/alloc.h"
#include "patchmesh/patch_mesh.h"
#include "common/int_array.h"

namespace {

const double WALK_TOLERANCE = 1e-4;
const int32_t SIDE_KEYS = 1024;

// The three signed areas of a point against the sides of a triangle.
void side_areas(const patch_mesh *mesh, int32_t t, const double p[2], double area[3])
{
    const int32_t *tv = mesh->triangles[t].v;
    const patch_vertex &a = mesh->vertices[tv[0]], &b = mesh->vertices[tv[1]], &c = mesh->vertices[tv[2]];
    area[0] = uv_area(p[0], p[1], b.u, b.v, c.u, c.v);
    area[1] = uv_area(p[0], p[1], c.u, c.v, a.u, a.v);
    area[2] = uv_area(p[0], p[1], a.u, a.v, b.u, b.v);
}

int32_t live_start(const patch_mesh *mesh, int32_t t)
{
    if (t >= 1 && t <= mesh->triangle_count && mesh->triangles[t].v[0]) return t;
    for (int32_t k = mesh->triangle_count; k >= 1; --k)
        if (mesh->triangles[k].v[0]) return k;
    return 0;
}

int32_t grid_cell(const patch_mesh *mesh, double u, double v, int32_t *ci, int32_t *cj)
{
    // Cells are counted from the origin of scaled uv, with the cell size of
    // the boundary box, and clamped into the grid.  The start triangles of
    // the walks, and so the ids of the triangles that insertions create,
    // depend on this numbering.
    int64_t i = static_cast<int64_t>(std::floor(u / mesh->grid_w));
    int64_t j = static_cast<int64_t>(std::floor(v / mesh->grid_h));
    const int32_t g = mesh->grid_nu;
    if (i < 0) i = 0;
    if (i > g - 1) i = g - 1;
    if (j < 0) j = 0;
    if (j > g - 1) j = g - 1;
    *ci = static_cast<int32_t>(i);
    *cj = static_cast<int32_t>(j);
    return static_cast<int32_t>(i * g + j);
}

}  // namespace

// ---- Point grid -----------------------------------------------------------------

int point_grid_build(patch_mesh *mesh)
{
    const int32_t g =
        static_cast<int32_t>(std::ceil(std::sqrt((static_cast<double>(mesh->vertex_capacity) + 1.0) / 10.0))) + 1;
    if (mesh->grid_cells && std::fabs(static_cast<double>(g - mesh->grid_nu)) < 0.05 * mesh->grid_nu) return 0;
    int32_t *cells = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(g) * g, sizeof(int32_t)));
    if (!cells) return -5;
    norvane_free(mesh->grid_cells);
    mesh->grid_cells = cells;
    mesh->grid_nu = mesh->grid_nv = g;
    mesh->grid_w = (mesh->box_umax - mesh->box_umin) / g;
    mesh->grid_h = (mesh->box_vmax - mesh->box_vmin) / g;
    if (!(mesh->grid_w > 0.0)) mesh->grid_w = 1.0;
    if (!(mesh->grid_h > 0.0)) mesh->grid_h = 1.0;
    for (int32_t v = 1; v <= mesh->vertex_count; ++v)
        if (mesh->vertices[v].triangle) point_grid_place(mesh, v);
    return 0;
}

void point_grid_free(patch_mesh *mesh)
{
    norvane_free(mesh->grid_cells);
    mesh->grid_cells = nullptr;
    mesh->grid_nu = mesh->grid_nv = 0;
}

void point_grid_place(patch_mesh *mesh, int32_t vertex)
{
    if (!mesh->grid_cells) return;
    int32_t i, j;
    const patch_vertex &p = mesh->vertices[vertex];
    mesh->grid_cells[grid_cell(mesh, p.u, p.v, &i, &j)] = vertex;
}

int32_t point_grid_nearest_vertex(const patch_mesh *mesh, const double uv[2])
{
    if (!mesh->grid_cells) return 0;
    int32_t ci, cj;
    const int32_t g = mesh->grid_nu;
    const int32_t here = mesh->grid_cells[grid_cell(mesh, uv[0], uv[1], &ci, &cj)];
    if (here) return here;
    // Rings of growing radius; the cells inside a ring were found empty
    // before, so scanning only its border in (i, j) order gives the first
    // vertex of the whole square in that order.
    for (int32_t r = 1; r < g / 2 + 1; ++r) {
        const int32_t i0 = ci - r < 0 ? 0 : ci - r, i1 = ci + r > g - 1 ? g - 1 : ci + r;
        const int32_t j0 = cj - r < 0 ? 0 : cj - r, j1 = cj + r > g - 1 ? g - 1 : cj + r;
        for (int32_t i = i0; i <= i1; ++i) {
            const bool full = i == ci - r || i == ci + r;
            for (int32_t j = j0; j <= j1; ++j) {
                if (!full && j != cj - r && j != cj + r) {
                    if (j < cj + r) j = cj + r - 1;  // jump to the far border
                    continue;
                }
                const int32_t v = mesh->grid_cells[i * g + j];
                if (v) return v;
            }
        }
    }
    return 0;
}

// ---- Walks -------------------------------------------------------------------------

int patch_locate_walk(patch_mesh *mesh, const double point[2], int32_t start, int_array *cavity, int32_t *found)
{
    int32_t t = live_start(mesh, start ? start : 1);
    *found = t;
    if (!t) return 0;
    int32_t stamp;
    if (triangle_stamp_next(mesh, &stamp)) return -5;
    // The walk reallocates nothing: the mesh's arrays are read through
    // locals.
    int32_t *visits = mesh->triangle_visits;
    const int32_t *neighbours = mesh->neighbours;
    const patch_triangle *triangles = mesh->triangles;
    const patch_vertex *vertices = mesh->vertices;
    const double pu = point[0], pv = point[1];
    for (;;) {
        visits[t] = stamp;
        // The side areas in order, up to the first one clearly negative:
        // the walk leaves through that side.
        const int32_t *tv = triangles[t].v;
        const patch_vertex &a = vertices[tv[0]], &b = vertices[tv[1]], &c = vertices[tv[2]];
        double area[3];
        int side = -1;
        area[0] = uv_area(pu, pv, b.u, b.v, c.u, c.v);
        if (area[0] < -WALK_TOLERANCE) {
            side = 0;
        } else {
            area[1] = uv_area(pu, pv, c.u, c.v, a.u, a.v);
            if (area[1] < -WALK_TOLERANCE) {
                side = 1;
            } else {
                area[2] = uv_area(pu, pv, a.u, a.v, b.u, b.v);
                if (area[2] < -WALK_TOLERANCE) side = 2;
            }
        }
        if (side < 0) {
            *found = t;
            if (area[0] > WALK_TOLERANCE && area[1] > WALK_TOLERANCE && area[2] > WALK_TOLERANCE)
                if (!int_array_append(cavity, t)) return -5;
            return 0;
        }
        const int32_t n = neighbours[3 * t + side];
        if (!n || visits[n] == stamp) {
            *found = t;
            return 0;
        }
        t = n;
    }
}

namespace {

enum { CLASS_P = 0, CLASS_Z = 1, CLASS_N = 2 };

// Order in which the robust walk tries the sides (0-based) for the classes
// of the three side areas; the entries that stop the walk are unused.
void robust_order(const int c[3], int order[3])
{
    auto set = [&](int a, int b, int d) {
        order[0] = a - 1;
        order[1] = b - 1;
        order[2] = d - 1;
    };
    const int c1 = c[0], c2 = c[1], c3 = c[2];
    if (c1 == CLASS_P) {
        if (c2 == CLASS_P) return set(3, 1, 2);                        // (P, P, N)
        if (c2 == CLASS_Z) return set(2, 3, 1);                        // (P, Z, Z), (P, Z, N)
        if (c3 == CLASS_P) return set(2, 1, 3);                        // (P, N, P)
        if (c3 == CLASS_N) return set(2, 3, 1);                        // (P, N, N)
        return set(3, 2, 1);                                           // (P, N, Z)
    }
    if (c1 == CLASS_Z) {
        if (c2 == CLASS_P) return set(3, 1, 2);                        // (Z, P, Z), (Z, P, N)
        if (c2 == CLASS_N) return c3 == CLASS_P ? set(2, 1, 3) : set(2, 3, 1);
        if (c3 == CLASS_P) return set(1, 2, 3);                        // (Z, Z, P)
        return set(3, 2, 1);                                           // (Z, Z, Z), (Z, Z, N)
    }
    if (c2 == CLASS_P) return set(1, 3, 2);                            // (N, P, any)
    if (c2 == CLASS_Z && c3 == CLASS_N) return set(1, 3, 2);           // (N, Z, N)
    return set(1, 2, 3);                                               // (N, Z, Z/P), (N, N, any)
}

}  // namespace

int patch_locate_robust(patch_mesh *mesh, const double point[2], int32_t start, int_array *cavity,
                        int_array *stack)
{
    int32_t t = live_start(mesh, start ? start : 1);
    if (!t) return 0;
    int32_t stamp;
    if (triangle_stamp_next(mesh, &stamp)) return -5;
    stack->count = 0;
    int32_t best = 0;
    double best_value = 0.0;
    for (;;) {
        mesh->triangle_visits[t] = stamp;
        double area[3];
        side_areas(mesh, t, point, area);
        int c[3];
        int positives = 0, zero_side = -1;
        for (int s = 0; s < 3; ++s) {
            c[s] = area[s] > WALK_TOLERANCE ? CLASS_P : area[s] < -WALK_TOLERANCE ? CLASS_N : CLASS_Z;
            if (c[s] == CLASS_P) ++positives;
            if (c[s] == CLASS_Z) zero_side = s;
        }
        if (positives == 3) return int_array_append(cavity, t) ? 0 : -5;
        if (positives == 2 && zero_side >= 0) {
            if (!int_array_append(cavity, t)) return -5;
            const int32_t n = mesh->neighbours[3 * t + zero_side];
            if (n && !int_array_append(cavity, n)) return -5;
            return 0;
        }
        double value = 0.0;
        for (int s = 0; s < 3; ++s)
            if (area[s] < 0.0) value -= area[s];
        if (!best || value < best_value) {
            best = t;
            best_value = value;
        }
        int order[3];
        robust_order(c, order);
        int32_t next = 0;
        bool others = false;
        for (int k = 0; k < 3; ++k) {
            const int32_t n = mesh->neighbours[3 * t + order[k]];
            if (!n || mesh->triangle_visits[n] == stamp) continue;
            if (!next)
                next = n;
            else
                others = true;
        }
        if (next) {
            if (others && !int_array_append(stack, t)) return -5;
            t = next;
            continue;
        }
        // Back to the last triangle that still has an unvisited neighbour.
        while (!next && stack->count > 0) {
            const int32_t back = stack->data[--stack->count];
            for (int s = 0; s < 3; ++s) {
                const int32_t n = mesh->neighbours[3 * back + s];
                if (!n || mesh->triangle_visits[n] == stamp) continue;
                if (s != 2) ++stack->count;  // pushed back: the slot still holds it
                next = n;
                break;
            }
        }
        if (!next) {
            if (best && !int_array_append(cavity, best)) return -5;
            return 0;
        }
        t = next;
    }
}

// ---- Circles and the Delaunay predicate ------------------------------------------------

__attribute__((always_inline)) static inline void compute_circle(const patch_mesh *mesh, int32_t t,
                                                                  triangle_circle *c)
{
    const int32_t *tv = mesh->triangles[t].v;
    const patch_vertex &a = mesh->vertices[tv[0]], &b = mesh->vertices[tv[1]], &p = mesh->vertices[tv[2]];
    const double d1u = b.u - a.u, d1v = b.v - a.v, d2u = p.u - a.u, d2v = p.v - a.v;
    const double D = 2.0 * (d1u * d2v - d2u * d1v);
    if (D == 0.0) {
        c->cu = a.u;
        c->cv = a.v;
        c->r2 = HUGE_VAL;
        return;
    }
    const double n1 = d1u * d1u + d1v * d1v, n2 = d2u * d2u + d2v * d2v;
    const double ou = (d2v * n1 - d1v * n2) / D, ov = (d1u * n2 - d2u * n1) / D;
    c->cu = a.u + ou;
    c->cv = a.v + ov;
    c->r2 = ou * ou + ov * ov;
}

// Out of line for the callers outside the cavity growth.
__attribute__((noinline)) static void compute_circle_call(const patch_mesh *mesh, int32_t t, triangle_circle *c)
{
    compute_circle(mesh, t, c);
}

const triangle_circle *triangle_circle_get(patch_mesh *mesh, int32_t triangle)
{
    triangle_circle *c = &mesh->circles[triangle];
    if (c->r2 < 0.0) compute_circle_call(mesh, triangle, c);
    return c;
}

int in_circumcircle(insertion_request *, const double point[2], int32_t triangle, void *data)
{
    patch_mesh *mesh = static_cast<patch_mesh *>(data);
    triangle_circle local;
    const triangle_circle *c = &local;
    if (mesh->circles)
        c = triangle_circle_get(mesh, triangle);
    else
        compute_circle_call(mesh, triangle, &local);
    const double du = point[0] - c->cu, dv = point[1] - c->cv;
    return c->r2 >= du * du + dv * dv ? 1 : 0;
}

// ---- Requests --------------------------------------------------------------------------

static int side_table_reserve(side_table *h, int32_t n)
{
    if (n <= h->capacity) return 0;
    int32_t capacity = h->capacity;
    while (capacity < n) capacity += 10000;
    void *block = norvane_realloc(h->entries, (static_cast<size_t>(capacity) + 1) * sizeof(side_entry));
    if (!block) return -5;
    h->entries = static_cast<side_entry *>(block);
    h->capacity = capacity;
    return 0;
}

// Slots for the vertex ids 0 .. n - 1.
static int side_table_reserve_keys(side_table *h, int32_t n)
{
    if (n <= h->keys) return 0;
    int64_t keys = static_cast<int64_t>(h->keys) + h->keys / 2;
    if (keys < n) keys = n;
    if (keys > INT32_MAX) keys = INT32_MAX;
    void *block = norvane_realloc(h->slot, static_cast<size_t>(keys) * sizeof(int32_t));
    if (!block) return -5;
    h->slot = static_cast<int32_t *>(block);
    std::memset(h->slot + h->keys, 0, static_cast<size_t>(keys - h->keys) * sizeof(int32_t));
    h->keys = static_cast<int32_t>(keys);
    return 0;
}

int insertion_request_init(insertion_request *request)
{
    std::memset(request, 0, sizeof(*request));
    request->cavity = int_array_new(71);
    request->stack = int_array_new(111);
    request->sides.keys = SIDE_KEYS;
    request->sides.slot = static_cast<int32_t *>(norvane_calloc(SIDE_KEYS, sizeof(int32_t)));
    request->sides.entries = static_cast<side_entry *>(norvane_calloc(72, sizeof(side_entry)));
    request->sides.capacity = 71;
    request->low_sides = static_cast<uint8_t *>(norvane_calloc(72, 1));
    request->low_capacity = 72;
    if (!request->cavity || !request->stack || !request->sides.slot || !request->sides.entries ||
        !request->low_sides) {
        insertion_request_free(request);
        return -5;
    }
    return 0;
}

void insertion_request_free(insertion_request *request)
{
    int_array_free(request->cavity);
    int_array_free(request->stack);
    norvane_free(request->sides.slot);
    norvane_free(request->sides.entries);
    norvane_free(request->low_sides);
    std::memset(request, 0, sizeof(*request));
}

// ---- Cavity ----------------------------------------------------------------------------

namespace {

// Bound of the rounding error of a computed signed area in scaled uv, where
// every coordinate lies within about [0, 10000]: below it the sign of a
// computed area says nothing.
const double AREA_ROUNDING = 1e-6;

// Cavity size up to which the growth takes in every triangle the predicate
// accepts before the growth that leaves out triangles sure to be trimmed
// takes over (both give the same cavity; the plain one costs less per
// triangle, the other one bounds the work around points on one circle).
const int32_t FULL_GROWTH_LIMIT = 512;

// Whether the seeds hold the point strictly inside, each side that bounds
// them seen with an area clearly above the rounding bound.
bool seeds_hold_point(const patch_mesh *mesh, const int_array *cavity, int32_t seeds, const double P[2])
{
    for (int32_t k = 0; k < seeds; ++k) {
        const int32_t t = cavity->data[k];
        double area[3];
        side_areas(mesh, t, P, area);
        for (int s = 0; s < 3; ++s) {
            const int32_t n = mesh->neighbours[3 * t + s];
            if (seeds == 2 && n && n == cavity->data[1 - k]) continue;
            if (!(area[s] > AREA_ROUNDING)) return false;
        }
    }
    return true;
}

// Whether triangle n, about to join the cavity across its side `entry`, is
// sure to be trimmed again by the visibility check, whatever else joins.
//
// The trimmed cavity S is a tree of triangles (each one joined with exactly
// one neighbour inside) whose boundary sides the point sees: every point of
// S is then seen from the point inside S, so the segment from the point to
// a triangle of S crosses the side through which it joined.  A triangle of S
// thus has the point strictly behind its entry side and strictly in front of
// its other two sides (each one is a boundary side of S or the entry side of
// a triangle of S joined through it).  A side seen with less than the minimum
// area must lie inside S, so a triangle that cannot join across it (none
// there, a marked side, another region, or outside the predicate) dooms the
// triangle that has it.  The signs are trusted only beyond the rounding
// bound; the small-area test is the visibility check's own computation.
//
// When n is kept, *low gets the sides that the point sees with less than the
// minimum area (bit j for side j): the visibility check need look at no
// other side of n.
bool doomed(patch_mesh *mesh, insertion_request *request, const double P[2], int32_t n, int entry,
            double min_area, bool circle_predicate, bool regions, uint8_t *low)
{
    const patch_triangle &tn = mesh->triangles[n];
    uint8_t below = 0;
    for (int j = 0; j < 3; ++j) {
        const patch_vertex &b = mesh->vertices[tn.v[tri_next(j)]], &c = mesh->vertices[tn.v[tri_prev(j)]];
        const double a = uv_area(P[0], P[1], b.u, b.v, c.u, c.v);
        if (!(a >= min_area)) below = static_cast<uint8_t>(below | (1u << j));
        if (j == entry) {
            if (a >= AREA_ROUNDING) return true;
            continue;
        }
        if (a <= -AREA_ROUNDING) return true;
        if (a >= min_area) continue;
        const int32_t m = mesh->neighbours[3 * n + j];
        if (!m || tn.mark[j]) return true;
        if (regions && mesh->regions[m] != request->region) return true;
        if (circle_predicate && !in_circumcircle(request, P, m, mesh)) return true;
    }
    *low = below;
    return false;
}

// Room for n entries of the request's side masks.
int low_sides_reserve(insertion_request *request, int32_t n)
{
    if (n <= request->low_capacity) return 0;
    int64_t capacity = 2 * static_cast<int64_t>(request->low_capacity);
    if (capacity < n) capacity = n;
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    void *block = norvane_realloc(request->low_sides, static_cast<size_t>(capacity));
    if (!block) return -5;
    request->low_sides = static_cast<uint8_t *>(block);
    request->low_capacity = static_cast<int32_t>(capacity);
    return 0;
}

// Growth from the seeds (the first `seeds` entries of the cavity) and the
// visibility check.  With `prune`, triangles sure to be trimmed again are
// left out of the cavity together with everything behind them; they still
// count as cavity triangles for the one-neighbour rule of the growth.  Sets
// *pruned when that happened.  With a `limit` (0: none), a growth that
// reaches that many cavity triangles stops there and sets *over (*ok stays
// 0); the cavity is then not trimmed.
// Compiled for each value of `prune`, so that the plain growth, the common
// one, carries none of the pruning's tests, and of `circle_predicate` (the
// request's predicate is the Delaunay one on this mesh).
template <bool prune, bool circle_predicate>
int grow_and_trim(patch_mesh *mesh, insertion_request *request, const double P[2], int32_t seeds, float min_area,
                  int robust, int32_t limit, int *ok, bool *pruned, bool *deep, bool *other_region, bool *over)
{
    *ok = 0;
    *over = false;
    *pruned = false;
    *deep = false;
    *other_region = false;
    request->cavity_stamp = 0;
    int_array *cavity = request->cavity;
    cavity->count = seeds;
    int32_t stamp;
    if (triangle_stamp_block(mesh, 2, &stamp)) return -5;
    const int32_t left_out = stamp + 1;
    const bool regions = mesh->regions != nullptr;
    // With pruning every entry has its side mask (all sides for the seeds).
    if (prune && low_sides_reserve(request, seeds)) return -5;
    for (int32_t k = 0; k < seeds; ++k) {
        const int32_t t = cavity->data[k];
        if (prune) request->low_sides[k] = 7;
        mesh->triangle_visits[t] = stamp;
        if (request->region && regions && mesh->regions[t] != request->region) {
            *other_region = true;
            return 0;
        }
    }
    // The growth reallocates none of the mesh's arrays: their pointers are
    // read once.
    int32_t *visits = mesh->triangle_visits;
    const int32_t *neighbours = mesh->neighbours;
    const patch_triangle *triangles = mesh->triangles;
    const uint16_t *region_of = mesh->regions;
    const uint16_t region = request->region;
    // Slot 0 (no triangle) stays unstamped, so that it needs no test of its
    // own below.
    visits[0] = 0;
    // Stamped `stamp` or `left_out` (= stamp + 1): one unsigned comparison
    // (stamp >= 1, so slot 0 fails it).
    auto counted = [&](int32_t m) {
        return static_cast<uint32_t>(visits[m]) - static_cast<uint32_t>(stamp) <= 1u;
    };
    // The plain growth also checks the visibility of the boundary sides as
    // it meets them (the check after the growth is then only needed when
    // one fails).  A side of a cavity triangle whose neighbour is refused
    // stays a boundary side: the neighbour has a second counted neighbour,
    // is outside the region or the predicate, and counted triangles never
    // leave during the growth.  Only a marked side, and a side whose
    // neighbour does not name the triangle back and has no counted
    // neighbour, may still see their neighbour join: they are looked at
    // once the growth is done (entries `k, S` in `later`).
    const patch_vertex *vertices = mesh->vertices;
    const double min_area_d = static_cast<double>(min_area);
    bool unseen = false;
    int_array *later = request->stack;
    later->count = 0;
    auto seen = [&](const int32_t *tv, int s) {
        const patch_vertex &b = vertices[tv[tri_next(s)]], &c = vertices[tv[tri_prev(s)]];
        return !(uv_area(P[0], P[1], b.u, b.v, c.u, c.v) < min_area_d);
    };
    // The Delaunay predicate, in_circumcircle's test with the circle
    // computed in place when it is not cached.
    triangle_circle *circles = mesh->circles;
    auto circle_holds = [&](int32_t n) {
        if (!circles) return in_circumcircle(request, P, n, mesh);
        triangle_circle *c = &circles[n];
        if (c->r2 < 0.0) compute_circle(mesh, n, c);
        const double du = P[0] - c->cu, dv = P[1] - c->cv;
        return c->r2 >= du * du + dv * dv ? 1 : 0;
    };
    for (int32_t k = 0; k < cavity->count; ++k) {
        const int32_t t = cavity->data[k];
        const uint8_t *mark = triangles[t].mark;
        const int32_t *tv = triangles[t].v;
        const int32_t *around = &neighbours[3 * t];
        // Side S of t, expanded for each side so that its position is a
        // constant: 0 to go on, 1 once the limit is reached, -5.
        auto side = [&](auto side_index) -> int {
            constexpr int S = decltype(side_index)::value;
            // The side stays on the boundary: its visibility is checked now.
            auto boundary = [&]() {
                if (!prune && !unseen && !seen(tv, S)) unseen = true;
                return 0;
            };
            // The side may still become inner: checked after the growth.
            auto undecided = [&]() -> int {
                if (prune || unseen) return 0;
                return int_array_append(later, k) && int_array_append(later, S) ? 0 : -5;
            };
            // Slot 0 is not counted: a missing neighbour is tested below.
            const int32_t n = around[S];
            if (counted(n)) return 0;
            if (mark[S]) return n ? undecided() : boundary();
            if (!n) return boundary();
            if (regions && region_of[n] != region) return boundary();
            // n joins only when exactly one of its neighbours is counted.
            // Normally t, counted, is one of them: then only the other two
            // are looked at.
            const int32_t *beyond = &neighbours[3 * n];
            const int32_t m0 = beyond[0], m1 = beyond[1], m2 = beyond[2];
            const int entry = m2 == t ? 2 : m1 == t ? 1 : m0 == t ? 0 : -1;
            if (entry >= 0) {
                if (counted(beyond[tri_next(entry)]) || counted(beyond[tri_prev(entry)])) return boundary();
            } else {
                const int c = static_cast<int>(counted(m0)) + static_cast<int>(counted(m1)) +
                              static_cast<int>(counted(m2));
                if (c == 0) return undecided();
                if (c != 1) return boundary();
            }
            // The Delaunay predicate is called directly, so that its circle
            // lookup is inlined; any other predicate through its pointer.
            const int accepted = circle_predicate ? circle_holds(n)
                                                  : request->predicate(request, P, n, request->predicate_data);
            if (!accepted) return boundary();
            uint8_t low = 7;
            if (prune &&
                doomed(mesh, request, P, n, entry, static_cast<double>(min_area), circle_predicate, regions, &low)) {
                visits[n] = left_out;
                *pruned = true;
                return 0;
            }
            // A triangle left out may have descendants that the full growth
            // would take in and that would then count for the one-neighbour
            // rule of a triangle joining through a non-seed (only the pruning
            // growth leaves triangles out).
            if (prune && *pruned && k >= seeds) *deep = true;
            visits[n] = stamp;
            if (prune) {
                if (low_sides_reserve(request, cavity->count + 1)) return -5;
                request->low_sides[cavity->count] = low;
            }
            if (!int_array_append(cavity, n)) return -5;
            return cavity->count == limit ? 1 : 0;
        };
        int result = side(std::integral_constant<int, 0>{});
        if (!result) result = side(std::integral_constant<int, 1>{});
        if (!result) result = side(std::integral_constant<int, 2>{});
        if (result < 0) return result;
        if (result) {
            *over = true;
            return 0;
        }
    }
    *ok = 1;
    if (!prune && !unseen) {
        for (int32_t i = 0; i < later->count && !unseen; i += 2) {
            const int32_t t = cavity->data[later->data[i]];
            const int s = later->data[i + 1];
            const int32_t n = neighbours[3 * t + s];
            if (n && visits[n] == stamp) continue;
            if (!seen(triangles[t].v, s)) unseen = true;
        }
        later->count = 0;
        if (!unseen) {
            request->cavity_stamp = stamp;
            return 0;
        }
    }
    // Visibility: the point must see every side of the cavity's boundary.
    // With robust location the first failing triangle in list order that is
    // not a seed leaves the cavity (the last entry takes its place) and the
    // check starts again from the first triangle.  A triangle only starts
    // failing when a cavity neighbour leaves, so the restart is done without
    // rescanning: the triangles before the scan position that may fail are
    // the neighbours of the removed ones and the entries moved into their
    // places, kept in `failing`; the next failure is the first of those, else
    // the first one found from the scan position on.
    //
    // Until a triangle leaves, the cavity is what the growth stamped `stamp`
    // (the left-out triangles carry stamp + 1).  The first removal numbers
    // the entries, entry k stamped base + k, so that a neighbour's position
    // is its stamp less base; most cavities never need it.
    int32_t base = stamp;
    uint32_t span = 1;
    bool numbered = false;
    // Stamped within [base, base + span): one unsigned comparison.
    auto in_cavity = [&](int32_t n) {
        return static_cast<uint32_t>(visits[n]) - static_cast<uint32_t>(base) < span;
    };
    // Whether the point sees every boundary side of the entry at position k.
    const uint8_t *low_sides = prune ? request->low_sides : nullptr;
    auto sees_all = [&](int32_t k) {
        const int32_t t = cavity->data[k];
        const int32_t *tv = mesh->triangles[t].v;
        const unsigned low = low_sides ? low_sides[k] : 7u;
        for (int s = 0; s < 3; ++s) {
            if (!(low & (1u << s))) continue;  // seen with the minimum area at least
            if (in_cavity(mesh->neighbours[3 * t + s])) continue;
            if (!seen(tv, s)) return false;
        }
        return true;
    };
    int_array *failing = request->stack;
    failing->count = 0;
    auto note_failing = [&](int32_t position) {
        for (int32_t i = 0; i < failing->count; ++i)
            if (failing->data[i] == position) return true;
        return int_array_append(failing, position) != 0;
    };
    int32_t scan = 0;
    for (;;) {
        int32_t p = -1;
        if (failing->count > 0) {
            int32_t best = 0;
            for (int32_t i = 1; i < failing->count; ++i)
                if (failing->data[i] < failing->data[best]) best = i;
            p = failing->data[best];
            failing->data[best] = failing->data[--failing->count];
        } else {
            while (scan < cavity->count && sees_all(scan)) ++scan;
            if (scan >= cavity->count) break;
            p = scan;
        }
        if (!robust || p < seeds) {
            *ok = 0;
            return 0;
        }
        if (!numbered) {
            if (triangle_stamp_block(mesh, cavity->count, &base)) return -5;
            numbered = true;
            span = static_cast<uint32_t>(cavity->count);
            for (int32_t k = 0; k < cavity->count; ++k) mesh->triangle_visits[cavity->data[k]] = base + k;
        }
        const int32_t t = cavity->data[p];
        const int32_t last = cavity->count - 1;
        if (p != last) {
            cavity->data[p] = cavity->data[last];
            if (prune) request->low_sides[p] = request->low_sides[last];
            mesh->triangle_visits[cavity->data[p]] = base + p;
            for (int32_t i = 0; i < failing->count; ++i)
                if (failing->data[i] == last) failing->data[i] = p;  // it moved, still failing
        }
        --cavity->count;
        mesh->triangle_visits[t] = 0;
        if (p < scan && p != last && !sees_all(p) && !note_failing(p)) return -5;
        for (int s = 0; s < 3; ++s) {
            const int32_t n = mesh->neighbours[3 * t + s];
            if (!in_cavity(n)) continue;
            const int32_t q = mesh->triangle_visits[n] - base;
            if (q < scan && !sees_all(q) && !note_failing(q)) return -5;
        }
    }
    return 0;
}

}  // namespace

int insertion_cavity(patch_mesh *mesh, insertion_request *request, float min_area, int robust, int *ok)
{
    *ok = 0;
    request->cavity_stamp = 0;
    int_array *cavity = request->cavity;
    cavity->count = 0;
    const patch_vertex &pv = mesh->vertices[request->vertex];
    const double P[2] = {pv.u, pv.v};

    int32_t start = request->start;
    if (mesh->grid_cells) {
        const int32_t near = point_grid_nearest_vertex(mesh, P);
        start = near ? live_start(mesh, mesh->vertices[near].triangle) : 0;
    }
    int32_t reached = 0;
    if (patch_locate_walk(mesh, P, start, cavity, &reached)) return -5;
    if (cavity->count == 0) {
        if (!robust) {
            request->result = INSERT_NOT_LOCATED;
            return 0;
        }
        if (patch_locate_robust(mesh, P, reached, cavity, request->stack)) return -5;
        if (cavity->count == 0) {
            request->result = INSERT_NOT_LOCATED;
            return 0;
        }
    }
    if (cavity->count == 2) {
        const int32_t t = cavity->data[0], n = cavity->data[1];
        for (int s = 0; s < 3; ++s)
            if (mesh->neighbours[3 * t + s] == n && mesh->triangles[t].mark[s]) {
                request->result = INSERT_ON_CONSTRAINT;
                return 0;
            }
    }
    const int32_t seeds = cavity->count;
    // The cavity is grown through every triangle the predicate accepts and
    // then trimmed until the point sees its boundary.  Around a point that is
    // on the circumcircles of many triangles (points on one circle) the
    // growth may take in thousands of triangles that the trimming removes
    // again, so once the plain growth reaches FULL_GROWTH_LIMIT triangles it
    // is done again leaving out the triangles sure to be trimmed.  That gives
    // the same trimmed set of triangles as long as no triangle joined through
    // a non-seed after something was left out (the left-out triangle's
    // descendants would have counted for its one-neighbour rule); its order
    // can only differ when two or more triangles besides the seeds remain.  In
    // either case the full growth is redone.  The proof needs the seeds to
    // hold the point and signs beyond rounding: a minimum area above the
    // rounding bound.
    bool pruned = false, deep = false, other_region = false, over = false;
    const bool circle_predicate = request->predicate == in_circumcircle && request->predicate_data == mesh;
    auto grow = [&](bool prune, int32_t limit) {
        if (prune)
            return circle_predicate ? grow_and_trim<true, true>(mesh, request, P, seeds, min_area, robust, limit, ok,
                                                                &pruned, &deep, &other_region, &over)
                                    : grow_and_trim<true, false>(mesh, request, P, seeds, min_area, robust, limit, ok,
                                                                 &pruned, &deep, &other_region, &over);
        return circle_predicate ? grow_and_trim<false, true>(mesh, request, P, seeds, min_area, robust, limit, ok,
                                                             &pruned, &deep, &other_region, &over)
                                : grow_and_trim<false, false>(mesh, request, P, seeds, min_area, robust, limit, ok,
                                                              &pruned, &deep, &other_region, &over);
    };
    int status = grow(false, FULL_GROWTH_LIMIT);
    if (status) return status;
    if (over) {
        const bool prune =
            robust && static_cast<double>(min_area) > AREA_ROUNDING && seeds_hold_point(mesh, cavity, seeds, P);
        status = grow(prune, 0);
        if (status) return status;
        if (!other_region && pruned && *ok && (cavity->count - seeds >= 2 || deep)) {
            status = grow(false, 0);
            if (status) return status;
        }
    }
    if (other_region) {
        request->result = INSERT_OTHER_REGION;
        return 0;
    }
    if (!*ok) return 0;
    request->result = INSERT_OK;
    return 0;
}

// ---- Fill --------------------------------------------------------------------------------

namespace {

// Records side s of triangle t, a new side from the inserted point to the
// key (a vertex id, 0 .. keys - 1, reserved by the caller).  The second side
// with the key is the first one's neighbour: the two are linked at once
// (a third one, around a vertex met more than twice, stays unlinked).  The
// table's pointers, base and count come in locals (the stores into the
// neighbours would otherwise load them again for every side).
inline void side_record(int32_t *slot, side_entry *entries, int32_t base, int32_t &count, int32_t *neighbours,
                        int32_t key, int32_t t, int32_t s)
{
    const int32_t found = slot[key] - base;
    // One unsigned comparison for 1 <= found <= count (a slot left from an
    // earlier fill lies at or below the base).
    if (static_cast<uint32_t>(found - 1) < static_cast<uint32_t>(count)) {
        side_entry &x = entries[found];
        if (x.count == 1) {
            neighbours[3 * x.t + x.s] = t;
            neighbours[3 * t + s] = x.t;
        }
        ++x.count;
        return;
    }
    const int32_t e = ++count;
    side_entry &x = entries[e];
    x.count = 1;
    x.t = t;
    x.s = s;
    slot[key] = base + e;
}

void replace_neighbour(patch_mesh *mesh, int32_t n, int32_t from, int32_t to)
{
    for (int k = 0; k < 3; ++k)
        if (mesh->neighbours[3 * n + k] == from) {
            mesh->neighbours[3 * n + k] = to;
            return;
        }
}

}  // namespace

int insertion_fill_cavity(patch_mesh *mesh, insertion_request *request)
{
    int_array *cavity = request->cavity;
    if (cavity->count == 0) return -1;
    const int32_t P = request->vertex;
    const int32_t count = cavity->count;
    const int32_t *cav = cavity->data;
    // The cavity triangles alone carry the stamp, the one the cavity search
    // left when it can.
    int32_t stamp = request->cavity_stamp;
    request->cavity_stamp = 0;
    if (!stamp) {
        if (triangle_stamp_next(mesh, &stamp)) return -5;
        for (int32_t k = 0; k < count; ++k) mesh->triangle_visits[cav[k]] = stamp;
    }
    // Slot 0 (no triangle) unstamped: a missing neighbour fails the stamp
    // test by itself (stamp >= 1).
    mesh->triangle_visits[0] = 0;
    // Everything that can fail is reserved first: a cavity is never half
    // filled.  A cavity triangle has at most three boundary sides, each one
    // giving a new triangle (count of them reuse the cavity's slots), and
    // each boundary vertex one side entry; vertex ids are at most the vertex
    // capacity.  The bounds are taken without a pass over the cavity.
    const int32_t most_sides = count > INT32_MAX / 3 ? INT32_MAX : 3 * count;
    if (patch_mesh_grow(mesh, 0, most_sides)) return -5;
    if (side_table_reserve(&request->sides, most_sides)) return -5;
    if (side_table_reserve_keys(&request->sides, mesh->vertex_capacity + 1)) return -5;
    side_table *sides = &request->sides;
    // The base and the entries' numbers stay below INT32_MAX.
    if (static_cast<int64_t>(sides->base) + most_sides >= INT32_MAX) {
        std::memset(sides->slot, 0, static_cast<size_t>(sides->keys) * sizeof(int32_t));
        sides->base = 0;
    }
    // With the room reserved nothing below reallocates the mesh's arrays
    // (appending a triangle included): their pointers are read once.  The
    // loop builds the new triangles and their links; the per-triangle side
    // arrays of the new triangles are reset after it.
    patch_triangle *triangles = mesh->triangles;
    int32_t *neighbours = mesh->neighbours, *visits = mesh->triangle_visits;
    patch_vertex *vertices = mesh->vertices;
    int32_t *side_slot = sides->slot;
    side_entry *side_entries = sides->entries;
    const int32_t side_base = sides->base;
    int32_t side_count = 0;
    const int32_t first_appended = mesh->triangle_count + 1;
    int32_t last_triangle = mesh->triangle_count;  // the last appended one
    int32_t last_new = 0;                           // the last new one, P's triangle
    for (int32_t k = 0; k < count; ++k) {
        const int32_t t = cav[k];
        const patch_triangle old = triangles[t];
        const int32_t *around = &neighbours[3 * t];
        const int32_t n0 = around[0], n1 = around[1], n2 = around[2];
        bool reused = false;
        // Side i of the cavity triangle, with its neighbour n: a boundary
        // side gives a new triangle, the first one in the cavity triangle's
        // slot.  Expanded for each side, so that the side's positions are
        // constants.
        auto boundary_side = [&](int i, int32_t n) {
            if (visits[n] == stamp) return;
            const int32_t vn = old.v[tri_next(i)], vp = old.v[tri_prev(i)];
            int32_t nt;
            int p;  // position of P in the new triangle
            if (!reused) {
                nt = t;
                p = i;
                triangles[t].v[i] = P;
                reused = true;
            } else {
                // An appended slot (room reserved above).
                nt = ++last_triangle;
                std::memset(&triangles[nt], 0, sizeof(patch_triangle));
                triangles[nt].v[0] = P;
                triangles[nt].v[1] = vn;
                triangles[nt].v[2] = vp;
                triangles[nt].flags = old.flags;
                p = 0;
                visits[nt] = 0;
            }
            const int pn = tri_next(p), pp = tri_prev(p);
            patch_triangle &tr = triangles[nt];
            tr.mark[p] = old.mark[i];
            tr.mark[pn] = 0;
            tr.mark[pp] = 0;
            int32_t *nb = &neighbours[3 * nt];
            nb[p] = n;
            nb[pn] = 0;
            nb[pp] = 0;
            if (n && nt != t) replace_neighbour(mesh, n, t, nt);
            vertices[vn].triangle = nt;
            vertices[vp].triangle = nt;
            last_new = nt;
            // The side opposite vn joins P and vp; the one opposite vp joins P and vn.
            // Both ends now name a live triangle, which no later step clears
            // (only the triangles of the cavity left unused are cleared).
            side_record(side_slot, side_entries, side_base, side_count, neighbours, vp, nt, pn);
            side_record(side_slot, side_entries, side_base, side_count, neighbours, vn, nt, pp);
        };
        boundary_side(0, n0);
        boundary_side(1, n1);
        boundary_side(2, n2);
        if (!reused) {
            for (int i = 0; i < 3; ++i)
                if (vertices[old.v[i]].triangle == t) vertices[old.v[i]].triangle = 0;
            triangles[t].v[0] = 0;
        }
    }
    mesh->triangle_count = last_triangle;
    vertices[P].triangle = last_new;
    // The side arrays of the new triangles: the reused cavity slots (those
    // still live) and the appended ones, which also get their lock and
    // region.
    triangle_circle *circles = mesh->circles;
    double *badness = mesh->badness;
    int32_t *normal_flags = mesh->normal_flags, *quad_pairs = mesh->quad_pairs;
    uint8_t *locks = mesh->locks;
    uint16_t *regions = mesh->regions;
    const uint16_t region = request->region;
    auto reset = [&](int32_t nt) {
        if (circles) circles[nt].r2 = -1.0;
        if (badness) badness[nt] = 0.0;
        if (normal_flags) normal_flags[nt] = 0;
        if (quad_pairs) std::memset(&quad_pairs[3 * nt], 0, 3 * sizeof(int32_t));
    };
    for (int32_t k = 0; k < count; ++k) {
        const int32_t t = cav[k];
        if (!triangles[t].v[0]) continue;
        reset(t);
        if (regions && region) regions[t] = region;
    }
    for (int32_t nt = first_appended; nt <= last_triangle; ++nt) {
        reset(nt);
        if (locks) locks[nt] = 0;
        if (regions) regions[nt] = region;
    }
    sides->base += side_count;
    return 0;
}
