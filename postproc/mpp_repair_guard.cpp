// The repair operators' own refusal of a change that turns a triangle over
// or makes a new crossing pair.
#include "postproc/mpp_repair_guard.h"

#include <algorithm>

#include "common/grid.h"
#include "common/vec3.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_normals.h"

namespace {

// The grid items that an element crosses: element ids, and minus the ids of
// wire edges.
struct partner_list {
    int32_t items[MPP_GUARD_MAX_PARTNERS];
    int32_t count = 0;
    int32_t pairs = 0;  // crossing pairs found, an item once per element
    bool full = false;
    bool has(int32_t x) const { return std::find(items, items + count, x) != items + count; }
    void add(int32_t x)
    {
        if (has(x)) return;
        if (count == MPP_GUARD_MAX_PARTNERS) {
            full = true;
            return;
        }
        items[count++] = x;
    }
};

// The elements a change replaces, with their unit normals before it.
struct replaced_set {
    uint32_t ids[MPP_GUARD_MAX_REPLACED];
    double normals[MPP_GUARD_MAX_REPLACED][3];
    bool has_normal[MPP_GUARD_MAX_REPLACED];
    int32_t count = 0;
    bool has(uint32_t e) const { return std::find(ids, ids + count, e) != ids + count; }
};

double guard_tolerance(const mpp_context *ctx) { return MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal; }

const double *xyz_of(const mpp_context *ctx, uint32_t v) { return ctx->vertices[v - 1].xyz; }

// f(item) for every grid entry of the cells the element's box (widened by
// the tolerance: the entries are not) covers.
template <class F>
void walk_cells(const mpp_context *ctx, uint32_t e, double tol, F &&f)
{
    double lo[3], hi[3];
    mpp_element_box(ctx, e, lo, hi);
    for (int k = 0; k < 3; ++k) lo[k] -= tol, hi[k] += tol;
    const grid3d *grid = ctx->intersection_grid;
    grid3d_box_iter it;
    it.grid = grid;
    grid3d_box_iter_begin(&it, lo, hi);
    while (const int32_t entry = grid3d_box_iter_next(&it)) f(grid->items[entry]);
}

// The crossings of element e with the grid's live items, those of `skip`
// left out, added to `out`.
void add_crossings(const mpp_context *ctx, uint32_t e, const replaced_set &skip, double tol, partner_list *out)
{
    // An item met again in another cell is the same pair.
    partner_list seen;
    walk_cells(ctx, e, tol, [&](int32_t item) {
        if (seen.has(item)) return;
        if (item > 0) {
            const uint32_t x = static_cast<uint32_t>(item);
            if (x == e || skip.has(x) || !mpp_element_live(ctx->elements[x - 1])) return;
            seen.add(item);
            if (mpp_classify_pair(ctx, e, x, tol) != MPP_MEETS_CROSSING) return;
        } else if (item < 0) {
            const uint32_t w = static_cast<uint32_t>(-item);
            if (!mpp_edge_live(ctx->edges[w - 1])) return;
            seen.add(item);
            const int c = mpp_element_wire_edge_test(ctx, e, w, tol);
            if (mpp_classify_wire_contact(ctx, e, w, c) != MPP_MEETS_CROSSING) return;
        } else {
            return;
        }
        ++out->pairs;
        out->add(item);
    });
    if (seen.full) out->full = true;
}

int shared_corners(const uint32_t a[3], const uint32_t b[3])
{
    int n = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) n += a[i] == b[j];
    return n;
}

// Turned over: opposed to every replaced element it shares a side with
// (and to at least one).
bool turned_over(const mpp_context *ctx, const uint32_t corners[3], const replaced_set &replaced)
{
    double n[3];
    if (!mpp_triangle_unit_normal(xyz_of(ctx, corners[0]), xyz_of(ctx, corners[1]), xyz_of(ctx, corners[2]), n))
        return false;
    int against = 0, along = 0;
    for (int32_t k = 0; k < replaced.count; ++k) {
        if (!replaced.has_normal[k] || shared_corners(corners, ctx->elements[replaced.ids[k] - 1].vertices) < 2)
            continue;
        ++(vec3_dot(n, replaced.normals[k]) < 0.0 ? against : along);
    }
    return against > 0 && along == 0;
}

// The replaced elements' normals and crossings, measured on the mesh as it
// is now.
void measure_replaced(const mpp_context *ctx, replaced_set *replaced, partner_list *crossings)
{
    const double tol = guard_tolerance(ctx);
    for (int32_t k = 0; k < replaced->count; ++k) {
        const uint32_t e = replaced->ids[k];
        const uint32_t *v = ctx->elements[e - 1].vertices;
        replaced->has_normal[k] =
            mpp_triangle_unit_normal(xyz_of(ctx, v[0]), xyz_of(ctx, v[1]), xyz_of(ctx, v[2]), replaced->normals[k]) !=
            0;
        add_crossings(ctx, e, *replaced, tol, crossings);
    }
}

// ok 0 when one of the new triangles is turned over or crosses an item that
// the replaced elements did not cross, or when the new triangles make more
// crossing pairs than the replaced ones (a split of a crossing triangle into
// two that both cross).  The temporary element is appended
// after the last one (room reserved by the caller) and taken away again.
void check_new_triangles(mpp_context *ctx, const uint32_t (*corners)[3], int32_t n, const replaced_set &replaced,
                         const partner_list &before, int32_t *ok)
{
    const double tol = guard_tolerance(ctx);
    const uint32_t temp = static_cast<uint32_t>(ctx->element_count + 1);
    partner_list now;
    for (int32_t t = 0; t < n && *ok; ++t) {
        if (turned_over(ctx, corners[t], replaced)) {
            *ok = 0;
            break;
        }
        mpp_element &el = ctx->elements[temp - 1];
        el = mpp_element{};
        std::copy(corners[t], corners[t] + 3, el.vertices);
        el.vertex_count = 3;
        el.tag = ctx->elements[replaced.ids[0] - 1].tag;
        ++ctx->element_count;
        mpp_element_normal(ctx, temp);
        add_crossings(ctx, temp, replaced, tol, &now);
        --ctx->element_count;
        ctx->elements[temp - 1] = mpp_element{};
        for (int32_t k = 0; k < now.count; ++k)
            if (!before.has(now.items[k])) *ok = 0;
    }
    if (now.pairs > before.pairs) *ok = 0;
}

}  // namespace

int mpp_repair_guard_triangles(mpp_context *ctx, const uint32_t (*corners)[3], int32_t n, const uint32_t *replaced,
                               int32_t m, int32_t *ok)
{
    *ok = 1;
    if (!ctx->intersection_grid || m < 1 || m > MPP_GUARD_MAX_REPLACED) return 0;
    if (const int status = mpp_reserve_entities(ctx, 0, 0, 1)) return status;
    replaced_set set;
    for (int32_t k = 0; k < m; ++k) set.ids[set.count++] = replaced[k];
    partner_list before;
    measure_replaced(ctx, &set, &before);
    if (before.full) return 0;
    check_new_triangles(ctx, corners, n, set, before, ok);
    return 0;
}

int mpp_repair_guard_point(mpp_context *ctx, uint32_t e, const double P[3], int32_t *ok)
{
    *ok = 1;
    if (!ctx->intersection_grid) return 0;
    if (const int status = mpp_reserve_entities(ctx, 1, 0, 1)) return status;
    // P as a temporary vertex after the last one, taken away again.
    const uint32_t p = static_cast<uint32_t>(ctx->vertex_count + 1);
    mpp_vertex &temp = ctx->vertices[p - 1];
    temp = mpp_vertex{};
    std::copy_n(P, 3, temp.xyz);
    ++ctx->vertex_count;
    const uint32_t *v = ctx->elements[e - 1].vertices;
    const uint32_t corners[3][3] = {{v[0], v[1], p}, {v[1], v[2], p}, {v[2], v[0], p}};
    const int status = mpp_repair_guard_triangles(ctx, corners, 3, &e, 1, ok);
    --ctx->vertex_count;
    ctx->vertices[p - 1] = mpp_vertex{};
    return status;
}

int mpp_repair_guard_move(mpp_context *ctx, uint32_t vertex, const double P[3], int32_t *ok)
{
    *ok = 1;
    if (!ctx->intersection_grid) return 0;
    replaced_set ball;
    bool beyond = false;
    mpp_detail::any_value(ctx->vertex_elements, static_cast<int32_t>(vertex), [&](int32_t f) {
        const mpp_element &el = ctx->elements[f - 1];
        if (!mpp_element_live(el) || el.vertex_count != 3 || ball.has(static_cast<uint32_t>(f))) return false;
        if (ball.count == MPP_GUARD_MAX_REPLACED) return beyond = true;
        ball.ids[ball.count++] = static_cast<uint32_t>(f);
        return false;
    });
    if (beyond || ball.count == 0) return 0;
    if (const int status = mpp_reserve_entities(ctx, 0, 0, 1)) return status;
    partner_list before;
    measure_replaced(ctx, &ball, &before);
    if (before.full) return 0;
    uint32_t corners[MPP_GUARD_MAX_REPLACED][3];
    for (int32_t k = 0; k < ball.count; ++k) std::copy_n(ctx->elements[ball.ids[k] - 1].vertices, 3, corners[k]);
    // The ball measured with the vertex at P, then put back.
    double *xyz = ctx->vertices[vertex - 1].xyz;
    const double old[3] = {xyz[0], xyz[1], xyz[2]};
    std::copy_n(P, 3, xyz);
    check_new_triangles(ctx, corners, ball.count, ball, before, ok);
    std::copy_n(old, 3, xyz);
    return 0;
}

int mpp_repair_guard_swap(mpp_context *ctx, uint32_t e1, uint32_t e2, const uint32_t quad[4], int32_t *ok)
{
    const uint32_t a = quad[0], b = quad[1], c = quad[2], d = quad[3];
    const uint32_t corners[2][3] = {{a, d, c}, {b, c, d}};
    const uint32_t pair[2] = {e1, e2};
    return mpp_repair_guard_triangles(ctx, corners, 2, pair, 2, ok);
}
