// The preparation pass: element qualities, face boxes, snapping, adjacency,
// unmatched sides, the required summary, the periodic maps, the box, and
// allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <vector>

#include "norvane/cad.h"
#include "postproc/mpp_prepare.h"
#include "support/mpp_fixture.h"
#include "support/test_util.h"

namespace {

using mpp_prepare_test = nvtest::mpp_fixture;

// The values of `key` in an integer multimap, in iteration order.
std::vector<int32_t> values_of(multimap *m, int32_t key)
{
    std::vector<int32_t> out;
    multimap_iter it = {m, 0, 0, 0};
    multimap_iter_begin(&it, &key);
    while (const int32_t e = multimap_iter_next(&it)) out.push_back(m->values[e]);
    return out;
}

// ---- Quality ------------------------------------------------------------------

TEST(mpp_quality, shapes)
{
    const double o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, xy[3] = {1, 1, 0}, y[3] = {0, 1, 0};
    const double apex[3] = {0.5, std::sqrt(3.0) / 2, 0}, x2[3] = {2, 0, 0}, far[3] = {1, 1, 0};
    EXPECT_NEAR(mpp_quad_shape_quality(o, x, xy, y), 1.0, 1e-15);
    EXPECT_NEAR(mpp_triangle_shape_quality(o, x, apex), 1.0, 1e-15);
    EXPECT_EQ(mpp_triangle_shape_quality(o, o, o), 0.0);
    EXPECT_EQ(mpp_triangle_shape_quality(o, x, x2), 0.0);
    // A quadrangle whose corner triangle 0-1-2 is flat.
    EXPECT_EQ(mpp_quad_shape_quality(o, x, x2, far), 0.0);
    // A right isosceles triangle: 4 sqrt(3) (1/2) / ((2 + sqrt 2) sqrt 2).
    EXPECT_NEAR(mpp_triangle_shape_quality(o, x, y), 2 * std::sqrt(3.0) / ((2 + std::sqrt(2.0)) * std::sqrt(2.0)), 1e-15);
    EXPECT_NEAR(MPP_QUAD_QUALITY_FACTOR * mpp_triangle_shape_quality(o, x, y), 1.0, 1e-15);
}

TEST_F(mpp_prepare_test, element_quality_is_stored_for_live_triangles_and_quadrangles_only)
{
    const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(1, 1), d = add_vertex(0, 1);
    const uint32_t t = add_element({a, b, c}), q = add_element({a, b, c, d}), gone = add_element({a, b, d});
    ctx->elements[gone - 1].flags |= MPP_DELETED_ELEMENT;
    ctx->elements[gone - 1].quality = 0.25f;
    ASSERT_EQ(mpp_compute_qualities(ctx), 0);
    EXPECT_TRUE(ctx->option_flags & MPP_QUALITY_READY);
    EXPECT_NEAR(ctx->elements[t - 1].quality, 1.0 / MPP_QUAD_QUALITY_FACTOR, 1e-6);
    EXPECT_NEAR(ctx->elements[q - 1].quality, 1.0, 1e-6);
    EXPECT_EQ(ctx->elements[gone - 1].quality, 0.25f);
    EXPECT_EQ(mpp_element_quality(ctx, gone), 0.25);
    ctx->vertices[c - 1].xyz[0] = 2.0;  // moved: the refresh sees it
    EXPECT_LT(mpp_element_quality(ctx, q), 1.0);
    EXPECT_EQ(static_cast<double>(ctx->elements[q - 1].quality), static_cast<double>(static_cast<float>(mpp_element_quality(ctx, q))));
}

// The qualities of a grid of some ten thousand elements (several element
// ranges), its vertices moved off the grid, on 1, 2 and 8 threads: the same
// bits, and those of one element at a time.
TEST_F(mpp_prepare_test, qualities_are_the_same_on_every_thread_count)
{
    fill_square(72);
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        double *p = ctx->vertices[i].xyz;
        p[0] += 0.003 * std::sin(37.0 * i), p[1] += 0.003 * std::cos(11.0 * i), p[2] = 0.01 * std::sin(5.0 * i);
    }
    ctx->elements[7].flags |= MPP_DELETED_ELEMENT;
    std::vector<float> reference;
    for (int32_t i = 0; i < ctx->element_count; ++i)
        reference.push_back(static_cast<float>(mpp_element_quality(ctx, static_cast<uint32_t>(i + 1))));
    for (int32_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        for (int32_t i = 0; i < ctx->element_count; ++i) ctx->elements[i].quality = -1.0f;
        ctx->thread_count = threads;
        ASSERT_EQ(mpp_compute_qualities(ctx), 0);
        std::vector<float> q;
        for (int32_t i = 0; i < ctx->element_count; ++i) q.push_back(ctx->elements[i].quality);
        reference[7] = -1.0f;  // a deleted element keeps what it had
        EXPECT_EQ(q, reference);
    }
}

// ---- Face boxes and snapping ------------------------------------------------------

TEST_F(mpp_prepare_test, face_boxes_from_the_support_vertices)
{
    fill_square(2);
    ctx->elements[0].flags |= MPP_DELETED_ELEMENT;
    ctx->element_order = 2;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const mpp_face_info *info = ctx->element_locations[0].face_info;
    ASSERT_NE(info, nullptr);
    const double uv_box[4] = {0, 0, 1, 1};
    for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(info->uv_box[i], uv_box[i]);
    EXPECT_DOUBLE_EQ(info->uv_tolerance, 1e-8 * std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(info->xyz_box[3], 1.0);
    EXPECT_DOUBLE_EQ(info->xyz_box[5], 0.0);
    EXPECT_DOUBLE_EQ(info->degeneracy_threshold, 1e-12);  // xyz and uv diagonals alike
    EXPECT_EQ(info->face_element_count, 7u);              // the live elements

    // Linear output: no xyz box, no threshold.
    mpp_context_free(ctx);
    ctx = mpp_context_new(context);
    fill_square(1);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    info = ctx->element_locations[0].face_info;
    EXPECT_EQ(info->degeneracy_threshold, 0.0);
    EXPECT_EQ(info->xyz_box[3], 0.0);
}

TEST_F(mpp_prepare_test, a_face_without_support_vertices_fails_and_a_point_box_has_no_threshold)
{
    nvtest::model_options no_support;
    no_support.support_vertices = false;
    norvane_cad *bare = nvtest::make_unit_square(context, no_support);
    ASSERT_NE(bare, nullptr);
    norvane_cad_face *bare_face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(bare, 1, &bare_face), 0);
    const uint32_t el = add_element({1, 1, 1});
    const uint32_t corners3[3] = {0, 0, 0};
    ASSERT_EQ(mpp_element_add_face_location(ctx, el, bare_face, corners3), 0);
    EXPECT_EQ(mpp_prepare(ctx), -1);

    // Every support vertex at one (u, v): a zero uv diagonal.
    norvane_cad *point = nvtest::make_unit_square(context);
    norvane_cad_face *point_face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(point, 1, &point_face), 0);
    for (int32_t k = 1; k <= 4; ++k) {
        norvane_cad_edge *e = nullptr;
        ASSERT_EQ(norvane_cad_face_get_edge(point_face, k, &e), 0);
        const double uv[2] = {0.5, 0.5}, xyz[3] = {k * 1.0, 0, 0};
        ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(e, 1), 0);
        ASSERT_EQ(norvane_cad_edge_set_support_vertex(e, 1, 0.0, uv, xyz), 0);
    }
    mpp_context_free(ctx);
    ctx = mpp_context_new(context);
    add_vertex(0, 0);
    add_element({1, 1, 1});
    ASSERT_EQ(mpp_element_add_face_location(ctx, 1, point_face, corners3), 0);
    ctx->element_order = 2;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const mpp_face_info *info = ctx->element_locations[0].face_info;
    EXPECT_EQ(info->uv_tolerance, 0.0);
    EXPECT_EQ(info->degeneracy_threshold, 0.0);
    EXPECT_DOUBLE_EQ(info->xyz_box[3], 4.0);
}

int straight_curve(double t, double xyz[3], void *)
{
    xyz[0] = t;
    xyz[1] = 5.0;
    xyz[2] = 0.0;
    return 0;
}

TEST_F(mpp_prepare_test, snapping_takes_the_first_qualifying_location)
{
    // Edge 2 gets an explicit 3D curve; edge 1 has none.
    ASSERT_EQ(norvane_cad_edge_set_curve3d(edges[1], straight_curve, nullptr), 0);
    const uint32_t a = add_vertex(9, 9), b = add_vertex(9, 9), c = add_vertex(9, 9), d = add_vertex(9, 9);
    // a: an edge without a curve is passed over, the CAD vertex comes first.
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, a, edges[0], 0.5), 0);
    ASSERT_EQ(mpp_vertex_add_vertex_location(ctx, a, corners[2]), 0);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, a, edges[1], 0.5), 0);
    // b: the curve comes before the CAD vertex.
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, b, edges[1], 0.25), 0);
    ASSERT_EQ(mpp_vertex_add_vertex_location(ctx, b, corners[2]), 0);
    // c: nothing qualifies.
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, c, edges[0], 0.5), 0);
    // Ghost-end marks: kept below level 3, cleared at level 3.
    ctx->vertices[c - 1].flags |= MPP_DISCRETIZATION_END;
    ctx->vertices[d - 1].flags |= MPP_DISCRETIZATION_END | MPP_LEVEL_REQUIRED;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    EXPECT_EQ(std::vector<double>(ctx->vertices[a - 1].xyz, ctx->vertices[a - 1].xyz + 3), (std::vector<double>{1, 1, 0}));
    EXPECT_EQ(std::vector<double>(ctx->vertices[b - 1].xyz, ctx->vertices[b - 1].xyz + 3), (std::vector<double>{0.25, 5, 0}));
    EXPECT_EQ(ctx->vertices[c - 1].xyz[0], 9.0);
    EXPECT_TRUE(ctx->vertices[c - 1].flags & MPP_DISCRETIZATION_END);
    EXPECT_FALSE(ctx->vertices[d - 1].flags & MPP_DISCRETIZATION_END);
}

// The pass's own loops (face boxes and element counts, snapping, the
// location-count snapshot, the periodic counts, the box) over a grid of
// several ranges of elements, locations and vertices, on 1, 2 and 8
// threads: the same context state.
TEST_F(mpp_prepare_test, the_pass_leaves_the_same_state_on_every_thread_count)
{
    struct state {
        std::vector<double> xyz;
        std::vector<uint16_t> initial_counts;
        uint32_t face_elements = 0;
        double uv_tolerance = 0.0;
        std::vector<double> box;
        bool periodic = false;
    };
    auto prepared = [&](int32_t threads) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        fill_square(100);
        for (int32_t i = 0; i < ctx->vertex_count; ++i) {
            double *p = ctx->vertices[i].xyz;  // the boundary vertices snap back
            p[0] += 0.001 * std::sin(37.0 * i), p[1] += 0.001 * std::cos(11.0 * i);
        }
        for (int32_t i : {5, 9000, 19999}) ctx->elements[i].flags |= MPP_DELETED_ELEMENT;
        ctx->vertices[7].periodic_id = ctx->vertices[9000].periodic_id = 3;
        ctx->thread_count = threads;
        EXPECT_EQ(mpp_prepare(ctx), 0);
        state s;
        for (int32_t i = 0; i < ctx->vertex_count; ++i)
            s.xyz.insert(s.xyz.end(), ctx->vertices[i].xyz, ctx->vertices[i].xyz + 3);
        for (int32_t i = 0; i < ctx->element_count; ++i) s.initial_counts.push_back(ctx->elements[i].initial_location_count);
        for (int32_t i = 0; i < ctx->edge_count; ++i) s.initial_counts.push_back(ctx->edges[i].initial_location_count);
        s.face_elements = ctx->element_locations[0].face_info->face_element_count;
        s.uv_tolerance = ctx->element_locations[0].face_info->uv_tolerance;
        s.box.assign(ctx->bbox_min, ctx->bbox_min + 3);
        s.box.insert(s.box.end(), ctx->bbox_max, ctx->bbox_max + 3);
        s.periodic = ctx->periodic_vertices && !values_of(ctx->periodic_vertices, 9001).empty();
        return s;
    };
    const state one = prepared(1);
    EXPECT_EQ(one.face_elements, 2u * 100 * 100 - 3);
    EXPECT_EQ(one.xyz[1], 0.0);  // the corner back on its CAD vertex
    EXPECT_TRUE(one.periodic);
    for (int32_t threads : {2, 8}) {
        SCOPED_TRACE(threads);
        const state s = prepared(threads);
        EXPECT_EQ(s.xyz, one.xyz);
        EXPECT_EQ(s.initial_counts, one.initial_counts);
        EXPECT_EQ(s.face_elements, one.face_elements);
        EXPECT_EQ(s.uv_tolerance, one.uv_tolerance);
        EXPECT_EQ(s.box, one.box);
        EXPECT_EQ(s.periodic, one.periodic);
    }
}

// ---- Adjacency and sides ------------------------------------------------------------

TEST_F(mpp_prepare_test, adjacency_lists_live_entities_under_their_vertices)
{
    fill_square(1);  // 4 vertices, triangles (1 2 4) (1 4 3), edges on the 4 sides
    ctx->elements[1].flags |= MPP_DELETED_ELEMENT;
    ctx->edges[0].flags |= MPP_DELETED_EDGE;
    ASSERT_EQ(mpp_build_adjacency(ctx), 0);
    EXPECT_TRUE(ctx->option_flags & MPP_ADJACENCY_READY);
    EXPECT_EQ(values_of(ctx->vertex_elements, 1), (std::vector<int32_t>{1}));
    EXPECT_EQ(values_of(ctx->vertex_elements, 3), (std::vector<int32_t>{}));
    EXPECT_EQ(values_of(ctx->vertex_edges, 2), (std::vector<int32_t>{2}));
    EXPECT_EQ(ctx->vertex_elements->buckets_per_key, 5);
    EXPECT_EQ(ctx->vertex_edges->buckets_per_key, 3);
    ASSERT_EQ(mpp_build_adjacency(ctx), 0);  // rebuilt, not added to
    EXPECT_EQ(values_of(ctx->vertex_elements, 1), (std::vector<int32_t>{1}));
}

// A grid of some ten thousand elements (several element ranges) with
// deleted elements and edges and an element repeating a vertex: on 1, 2 and
// 8 threads the maps hold, array for array, what inserting every entity's
// vertices in entity order makes.
TEST_F(mpp_prepare_test, adjacency_is_that_of_the_inserts_on_every_thread_count)
{
    const int32_t n = 72;
    fill_square(n);
    for (int32_t j = 1; j < n; j += 5) add_edge(grid_id(n, j, j), grid_id(n, j + 1, j + 1));
    add_element({grid_id(n, 2, 3), grid_id(n, 2, 3), grid_id(n, 3, 3)});
    add_edge(grid_id(n, 4, 4), grid_id(n, 4, 4));
    for (int32_t i = 3; i < ctx->element_count; i += 89) ctx->elements[i].flags |= MPP_DELETED_ELEMENT;
    ctx->edges[2].flags |= MPP_DELETED_EDGE;
    auto inserted = [&](bool elements) {
        const int32_t count = elements ? ctx->element_count : ctx->edge_count, keys = std::max(2 * count / 3, 11);
        multimap *m = elements ? multimap_new_sized(keys, keys, 5, 6) : multimap_new_sized(keys, keys, 3, 3);
        for (int32_t i = 0; i < count; ++i) {
            const bool live = elements ? mpp_element_live(ctx->elements[i]) : mpp_edge_live(ctx->edges[i]);
            const int corners = elements ? ctx->elements[i].vertex_count : 2;
            const uint32_t *v = elements ? ctx->elements[i].vertices : ctx->edges[i].vertices;
            const int32_t id = i + 1;
            for (int k = 0; k < corners && live; ++k) {
                const int32_t key = static_cast<int32_t>(v[k]);
                multimap_insert(m, &key, &id);
            }
        }
        return m;
    };
    auto same = [](const multimap *a, const multimap *b) {
        auto ints = [](const int32_t *x, const int32_t *y, int64_t count) { return std::equal(x, x + count, y); };
        const key_index *ka = a->keys, *kb = b->keys;
        return a->rows == b->rows && a->count == b->count && a->capacity == b->capacity && ka->count == kb->count &&
               ka->capacity == kb->capacity && ka->buckets == kb->buckets &&
               ints(ka->keys, kb->keys, ka->capacity + 1) && ints(ka->next, kb->next, ka->capacity + 1) &&
               ints(ka->heads, kb->heads, ka->buckets) &&
               ints(a->heads, b->heads, static_cast<int64_t>(a->rows) * a->buckets_per_key) &&
               ints(a->values, b->values, a->capacity + 1) && ints(a->next, b->next, a->capacity + 1);
    };
    multimap *elements = inserted(true), *edges = inserted(false);
    for (int32_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        ctx->thread_count = threads;
        ASSERT_EQ(mpp_build_adjacency(ctx), 0);
        EXPECT_TRUE(same(ctx->vertex_elements, elements));
        EXPECT_TRUE(same(ctx->vertex_edges, edges));
    }
    multimap_free(elements);
    multimap_free(edges);
}

TEST_F(mpp_prepare_test, sides_of_one_element_are_unmatched_or_mark_their_edge)
{
    const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(1, 1), d = add_vertex(0, 1),
                   e = add_vertex(0.5, 0.5, 1);
    add_element({a, b, c});
    add_element({a, c, d});
    const uint32_t free_edge = add_edge(b, a);    // a one-element side carried by an edge
    const uint32_t kept = add_edge(c, b, 0, 1);  // the same, required
    const uint32_t inner = add_edge(a, c);       // the shared side
    ctx->option_flags |= MPP_RESPECT_REQUIRED;
    ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
    EXPECT_TRUE(ctx->option_flags & MPP_SIDES_READY);
    EXPECT_EQ(ctx->unmatched_side_count, 2u);  // (c, d) and (d, a)
    EXPECT_TRUE(ctx->edges[free_edge - 1].flags & MPP_UNPAIRED_EDGE);
    EXPECT_FALSE(ctx->edges[kept - 1].flags & MPP_UNPAIRED_EDGE);
    EXPECT_FALSE(ctx->edges[inner - 1].flags & MPP_UNPAIRED_EDGE);
    EXPECT_EQ(mpp_level(ctx->edges[kept - 1].flags), 1u);

    // A third element on (a, c): three elements and no pairing; deleted
    // elements count for nothing.
    add_element({c, a, e});
    const uint32_t gone = add_element({a, e, c});
    ctx->elements[gone - 1].flags |= MPP_DELETED_ELEMENT;
    ctx->edges[inner - 1].flags = 0;
    ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
    EXPECT_TRUE(ctx->edges[inner - 1].flags & MPP_UNPAIRED_EDGE);
    EXPECT_EQ(ctx->unmatched_side_count, 4u);  // (c, d), (d, a), (a, e), (e, c)
}

// The flags of every edge, and the same followed by the unmatched side count:
// what the marking of unmatched sides writes.
std::vector<uint32_t> edge_flags(const mpp_context *ctx)
{
    std::vector<uint32_t> flags;
    for (int32_t i = 0; i < ctx->edge_count; ++i) flags.push_back(ctx->edges[i].flags);
    return flags;
}

std::vector<uint32_t> unmatched_marks(const mpp_context *ctx)
{
    std::vector<uint32_t> marks = edge_flags(ctx);
    marks.push_back(ctx->unmatched_side_count);
    return marks;
}

// The marks of a grid with elements stacked on some sides, repeated sides,
// doubled edges and deleted entities are the same whether the sides are
// bucketed by vertex or hashed (a live edge naming a vertex that does not
// exist sends the marking through the hash tables; it lies on no side).
TEST_F(mpp_prepare_test, unmatched_sides_marked_alike_by_buckets_and_by_hashing)
{
    struct side_case {
        const char *name;
        int32_t n;              // grid cells per side
        bool respect_required;  // MPP_RESPECT_REQUIRED
        int32_t threads;        // each vertex its own group on several
    };
    const side_case cases[] = {{"one cell", 1, false, 1},
                               {"three cells", 3, true, 1},
                               {"six cells", 6, false, 1},
                               {"three cells on four threads", 3, true, 4},
                               {"six cells on four threads", 6, false, 4}};
    for (const side_case &c : cases) {
        SCOPED_TRACE(c.name);
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        ASSERT_NE(ctx, nullptr);
        ctx->thread_count = c.threads;
        fill_square(c.n);
        const uint32_t apex = add_vertex(0.5, 0.5, 1.0);
        const uint32_t g00 = grid_id(c.n, 0, 0), g11 = grid_id(c.n, 1, 1), g10 = grid_id(c.n, 1, 0);
        add_element({g00, g11, apex});                                  // a third element on a diagonal
        add_element({g00, apex, g00, apex});                            // one element, its side twice
        ctx->elements[add_element({g11, apex, g10}) - 1].flags |= MPP_DELETED_ELEMENT;
        add_edge(g10, g00);                                             // a doubled boundary edge
        add_edge(g00, g11, 0, 2);                                       // the diagonal, required
        add_edge(apex, g00);
        ctx->edges[add_edge(g11, apex) - 1].flags |= MPP_DELETED_EDGE;
        if (c.n > 1) ctx->elements[2].flags |= MPP_DELETED_ELEMENT;     // opens an inner side
        if (c.respect_required) ctx->option_flags |= MPP_RESPECT_REQUIRED;
        const std::vector<uint32_t> levels = edge_flags(ctx);
        auto marks = [&] { return unmatched_marks(ctx); };
        ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
        std::vector<uint32_t> bucketed = marks();
        EXPECT_GT(bucketed.back(), 0u);
        for (int32_t i = 0; i < ctx->edge_count; ++i) ctx->edges[i].flags = levels[static_cast<size_t>(i)];
        add_edge(g00, static_cast<uint32_t>(ctx->vertex_count) + 3);
        ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
        std::vector<uint32_t> hashed = marks();
        hashed.erase(hashed.end() - 2);  // the added edge
        EXPECT_EQ(hashed, bucketed);
    }
}

// A grid of some twenty-four thousand elements (several element and vertex
// ranges) with holes, inner edges, a required one, and, at the end of the
// element list, third elements on diagonals and elements with a boundary
// side twice (their entries join those of the grid's elements on the same
// sides, which other element ranges place): the bucketed marks on 1, 2 and
// 8 threads are those of the hash tables.
TEST_F(mpp_prepare_test, unmatched_sides_are_the_same_on_every_thread_count)
{
    const int32_t n = 110;
    fill_square(n);
    for (int32_t i = 5; i < ctx->element_count; i += 97) ctx->elements[i].flags |= MPP_DELETED_ELEMENT;
    const uint32_t apex = add_vertex(0.5, 0.5, 1.0);
    for (int32_t j = 2; j < n; j += 17) {
        add_element({grid_id(n, j, j), grid_id(n, j + 1, j + 1), apex});
        add_element({grid_id(n, j, 0), grid_id(n, j + 1, 0), grid_id(n, j, 0), grid_id(n, j + 1, 0)});
    }
    for (int32_t j = 1; j < n; j += 13) add_edge(grid_id(n, j, j), grid_id(n, j + 1, j + 1));
    add_edge(grid_id(n, 3, 4), grid_id(n, 4, 4), 0, 2);
    const std::vector<uint32_t> levels = edge_flags(ctx);
    auto marks = [&] { return unmatched_marks(ctx); };
    auto reset = [&] {
        for (int32_t i = 0; i < ctx->edge_count; ++i) ctx->edges[i].flags = levels[static_cast<size_t>(i)];
        ctx->unmatched_side_count = 12345;
        ctx->option_flags &= ~static_cast<uint32_t>(MPP_SIDES_READY);
    };
    std::vector<std::vector<uint32_t>> bucketed;
    for (int32_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        reset();
        ctx->thread_count = threads;
        ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
        EXPECT_TRUE(ctx->option_flags & MPP_SIDES_READY);
        bucketed.push_back(marks());
    }
    EXPECT_GT(bucketed[0].back(), 0u);
    EXPECT_EQ(bucketed[1], bucketed[0]);
    EXPECT_EQ(bucketed[2], bucketed[0]);
    reset();
    add_edge(grid_id(n, 0, 0), static_cast<uint32_t>(ctx->vertex_count) + 3);  // through the hash tables
    ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
    std::vector<uint32_t> hashed = marks();
    hashed.erase(hashed.end() - 2);  // the added edge
    EXPECT_EQ(hashed, bucketed[0]);
}

// A kind without any entity (a mesh without edges, edges without
// elements) stages no side on several threads either: the marks are those
// of one thread.
TEST_F(mpp_prepare_test, unmatched_sides_of_a_kind_without_entities_are_the_same_on_several_threads)
{
    for (const bool with_elements : {true, false}) {
        SCOPED_TRACE(with_elements ? "no edges" : "no elements");
        std::vector<std::vector<uint32_t>> marks;
        for (int32_t threads : {1, 4}) {
            mpp_context_free(ctx);
            ctx = mpp_context_new(context);
            ASSERT_NE(ctx, nullptr);
            ctx->thread_count = threads;
            const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(1, 1), d = add_vertex(0, 1);
            if (with_elements) {
                add_element({a, b, c});
                add_element({a, c, d});
            } else {
                add_edge(a, b);
            }
            ASSERT_EQ(mpp_mark_unmatched_sides(ctx), 0);
            marks.push_back(unmatched_marks(ctx));
        }
        EXPECT_EQ(marks[1], marks[0]);
        EXPECT_EQ(marks[0].back(), with_elements ? 4u : 0u);  // the square's boundary sides
    }
}

TEST_F(mpp_prepare_test, without_respect_of_required_entities_edges_lose_their_level_and_vertices_keep_it)
{
    const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(0, 1);
    add_element({a, b, c});
    const uint32_t e = add_edge(a, b, 0, 3);
    mpp_set_level(&ctx->vertices[a - 1].flags, 3);
    mpp_set_level(&ctx->vertices[b - 1].flags, 1);
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    EXPECT_EQ(mpp_level(ctx->edges[e - 1].flags), 0u);
    EXPECT_EQ(mpp_level(ctx->vertices[a - 1].flags), 3u);
    EXPECT_EQ(mpp_level(ctx->vertices[b - 1].flags), 1u);
    EXPECT_TRUE(ctx->edges[e - 1].flags & MPP_UNPAIRED_EDGE);  // no longer protected
    EXPECT_TRUE(ctx->mode_flags & MPP_HAS_REQUIRED);         // from the vertex
    EXPECT_TRUE(ctx->option_flags & MPP_REQUIRED_READY);

    mpp_set_level(&ctx->vertices[a - 1].flags, 1);
    ASSERT_EQ(mpp_check_required(ctx), 0);
    EXPECT_FALSE(ctx->mode_flags & MPP_HAS_REQUIRED);
}

TEST_F(mpp_prepare_test, a_required_entity_in_any_range_is_found_on_any_number_of_threads)
{
    constexpr int32_t n = 100;  // vertices over several ranges
    fill_square(n);
    const uint32_t last = grid_id(n, n, n);
    struct required_case {
        bool edge;          // else the last vertex
        uint32_t level;     // of that entity
        bool found;
    } cases[] = {{false, 2, true}, {false, 1, false}, {true, 3, true}, {true, 1, false}};
    for (const required_case &c : cases)
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "edge " << c.edge << " level " << c.level << " threads " << threads);
            ctx->thread_count = threads;
            mpp_set_level(c.edge ? &ctx->edges[ctx->edge_count - 1].flags : &ctx->vertices[last - 1].flags, c.level);
            ASSERT_EQ(mpp_check_required(ctx), 0);
            EXPECT_EQ((ctx->mode_flags & MPP_HAS_REQUIRED) != 0, c.found);
            mpp_set_level(c.edge ? &ctx->edges[ctx->edge_count - 1].flags : &ctx->vertices[last - 1].flags, 0);
        }
}

// ---- Periodic maps and the box --------------------------------------------------------

TEST_F(mpp_prepare_test, entities_sharing_a_periodic_id_list_one_another)
{
    // Without ids: the bit stays clear, and so does the readiness bit.
    for (int i = 0; i < 5; ++i) add_vertex(i, 0);
    ctx->option_flags |= MPP_PERIODIC_IDS;
    ASSERT_EQ(mpp_build_periodic_maps(ctx), 0);
    EXPECT_FALSE(ctx->option_flags & MPP_PERIODIC_IDS);
    EXPECT_FALSE(ctx->option_flags & MPP_PERIODIC_READY);
    EXPECT_EQ(ctx->periodic_vertices, nullptr);

    // Vertices 1, 3 and 5 share id 7, vertex 2 has id 9 alone, vertex 4
    // (deleted) has id 7 too.
    const uint32_t ids[5] = {7, 9, 7, 7, 7};
    for (int i = 0; i < 5; ++i) ctx->vertices[i].periodic_id = ids[i];
    ctx->vertices[3].flags |= MPP_DELETED_VERTEX;
    add_edge(1, 2);
    add_edge(2, 3);
    ctx->edges[0].periodic_id = ctx->edges[1].periodic_id = 4;
    add_element({1, 2, 3});
    ASSERT_EQ(mpp_build_periodic_maps(ctx), 0);
    EXPECT_TRUE(ctx->option_flags & MPP_PERIODIC_IDS);
    EXPECT_TRUE(ctx->option_flags & MPP_PERIODIC_READY);
    for (int32_t v : {1, 3, 5}) {
        const std::vector<int32_t> row = values_of(ctx->periodic_vertices, v);
        EXPECT_EQ(std::set<int32_t>(row.begin(), row.end()), (std::set<int32_t>{1, 3, 5})) << v;
        EXPECT_EQ(row.size(), 3u) << v;
    }
    EXPECT_EQ(values_of(ctx->periodic_vertices, 2), (std::vector<int32_t>{2}));
    EXPECT_TRUE(values_of(ctx->periodic_vertices, 4).empty());
    for (int32_t e : {1, 2}) {
        const std::vector<int32_t> row = values_of(ctx->periodic_edges, e);
        EXPECT_EQ(std::set<int32_t>(row.begin(), row.end()), (std::set<int32_t>{1, 2})) << e;
    }
    EXPECT_TRUE(values_of(ctx->periodic_elements, 1).empty());
    // A second build starts afresh.
    ASSERT_EQ(mpp_build_periodic_maps(ctx), 0);
    EXPECT_EQ(values_of(ctx->periodic_vertices, 1).size(), 3u);
}

TEST_F(mpp_prepare_test, the_box_covers_the_live_vertices)
{
    ASSERT_EQ(mpp_compute_bounding_box(ctx), 0);  // no vertex: the origin
    EXPECT_EQ(ctx->bbox_diagonal, 0.0);
    EXPECT_EQ(ctx->bbox_min[0], 0.0);
    add_vertex(-1, 2, 0.5);
    add_vertex(3, -2, 1.5);
    add_vertex(100, 100, 100);
    ctx->vertices[2].flags |= MPP_DELETED_VERTEX;
    ASSERT_EQ(mpp_compute_bounding_box(ctx), 0);
    EXPECT_EQ(std::vector<double>(ctx->bbox_min, ctx->bbox_min + 3), (std::vector<double>{-1, -2, 0.5}));
    EXPECT_EQ(std::vector<double>(ctx->bbox_max, ctx->bbox_max + 3), (std::vector<double>{3, 2, 1.5}));
    EXPECT_EQ(std::vector<double>(ctx->bbox_extent, ctx->bbox_extent + 3), (std::vector<double>{4, 4, 1}));
    EXPECT_DOUBLE_EQ(ctx->bbox_diagonal, std::sqrt(33.0));
    EXPECT_TRUE(ctx->option_flags & MPP_BOX_READY);
}

// ---- The steps in order ---------------------------------------------------------------

TEST_F(mpp_prepare_test, steps_run_while_their_bit_is_clear)
{
    fill_square(2);
    ctx->option_flags |= MPP_QUALITY_READY | MPP_BOX_READY;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    EXPECT_EQ(ctx->elements[0].quality, 0.0f);  // skipped
    EXPECT_EQ(ctx->bbox_diagonal, 0.0);
    EXPECT_NE(ctx->vertex_elements, nullptr);
    EXPECT_EQ(ctx->unmatched_side_count, 0u);  // the boundary sides carry edges
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        EXPECT_TRUE(ctx->edges[i].flags & MPP_UNPAIRED_EDGE);  // boundary edges of level 0
        EXPECT_EQ(ctx->edges[i].initial_location_count, ctx->edges[i].location_count);
    }
    EXPECT_EQ(ctx->elements[0].initial_location_count, 1);
}

// The pass takes the qualities, the periodic element count and (on
// threads) the staged element sides from its adjacency pass, and the
// required summary, the periodic vertex count and the box from its
// snapping: on a grid of several ranges with a hole, on 1 and 4 threads,
// the same results as the steps run alone after a pass that leaves them
// out.
TEST_F(mpp_prepare_test, steps_fed_by_the_pass_give_what_they_give_alone)
{
    struct result {
        std::vector<float> qualities;
        std::vector<std::vector<int32_t>> periodic;
        bool required = false;
        std::vector<double> box;
        uint32_t flags = 0;
        uint32_t unmatched = 0;
        std::vector<uint32_t> edge_flags;
    };
    auto prepared = [&](int32_t threads, bool alone) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        fill_square(100);
        for (int32_t i = 0; i < ctx->vertex_count; ++i) {
            double *p = ctx->vertices[i].xyz;
            p[0] += 0.002 * std::sin(37.0 * i), p[2] = 0.01 * std::cos(11.0 * i);
        }
        ctx->elements[20].flags |= MPP_DELETED_ELEMENT;
        ctx->elements[11].periodic_id = ctx->elements[15000].periodic_id = ctx->elements[20].periodic_id = 5;
        ctx->vertices[7].periodic_id = ctx->vertices[9000].periodic_id = 3;
        mpp_set_level(&ctx->vertices[6000].flags, MPP_LEVEL_REQUIRED);
        ctx->thread_count = threads;
        const uint32_t left_out = MPP_ADJACENCY_READY | MPP_SIDES_READY | MPP_QUALITY_READY | MPP_REQUIRED_READY |
                                  MPP_PERIODIC_READY | MPP_BOX_READY;
        if (alone) ctx->option_flags |= left_out;
        EXPECT_EQ(mpp_prepare(ctx), 0);
        if (alone) {
            ctx->option_flags &= ~left_out;
            EXPECT_EQ(mpp_build_adjacency(ctx), 0);
            EXPECT_EQ(mpp_mark_unmatched_sides(ctx), 0);
            EXPECT_EQ(mpp_compute_qualities(ctx), 0);
            EXPECT_EQ(mpp_check_required(ctx), 0);
            EXPECT_EQ(mpp_build_periodic_maps(ctx), 0);
            EXPECT_EQ(mpp_compute_bounding_box(ctx), 0);
        }
        result r;
        for (int32_t i = 0; i < ctx->element_count; ++i) r.qualities.push_back(ctx->elements[i].quality);
        for (int32_t v : {8, 9001}) r.periodic.push_back(values_of(ctx->periodic_vertices, v));
        for (int32_t el : {12, 15001, 21}) r.periodic.push_back(values_of(ctx->periodic_elements, el));
        r.required = ctx->mode_flags & MPP_HAS_REQUIRED;
        r.box.assign(ctx->bbox_min, ctx->bbox_min + 3);
        r.box.insert(r.box.end(), ctx->bbox_max, ctx->bbox_max + 3);
        r.flags = ctx->option_flags;
        r.unmatched = ctx->unmatched_side_count;
        for (int32_t i = 0; i < ctx->edge_count; ++i) r.edge_flags.push_back(ctx->edges[i].flags);
        return r;
    };
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const result fed = prepared(threads, false), alone = prepared(threads, true);
        EXPECT_EQ(fed.qualities, alone.qualities);
        EXPECT_EQ(fed.periodic, alone.periodic);
        EXPECT_EQ(fed.periodic[1], (std::vector<int32_t>{8, 9001}));
        EXPECT_EQ(fed.periodic[3].size(), 2u);
        EXPECT_TRUE(fed.periodic[4].empty());  // a deleted element
        EXPECT_TRUE(fed.required);
        EXPECT_EQ(fed.required, alone.required);
        EXPECT_EQ(fed.box, alone.box);
        EXPECT_EQ(fed.flags, alone.flags);
        EXPECT_EQ(fed.unmatched, 2u);  // the inner sides of the deleted element
        EXPECT_EQ(fed.unmatched, alone.unmatched);
        EXPECT_EQ(fed.edge_flags, alone.edge_flags);
    }
}

TEST_F(mpp_prepare_test, allocation_failures_return_minus_five_and_leave_the_context_freeable)
{
    // Each allocation of the preparation made to fail in turn, on a fresh
    // context each time (the fixture checks that nothing leaks), on one
    // thread and through the steps' threaded paths.
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        int64_t runs = 0;
        for (int64_t n = 1; n < 100000; ++n) {
            mpp_context_free(ctx);
            ctx = mpp_context_new(context);
            ctx->thread_count = threads;
            fill_square(3);
            for (int i = 0; i < 4; ++i) ctx->vertices[i].periodic_id = 1 + i % 2;
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = mpp_prepare(ctx);
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            if (!failed) {
                EXPECT_EQ(status, 0);
                break;
            }
            EXPECT_EQ(status, -5) << n;
            ++runs;
        }
        EXPECT_GT(runs, 5);
    }
}

}  // namespace
