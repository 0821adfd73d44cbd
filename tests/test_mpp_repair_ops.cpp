// The repair operators one at a time on the meshed unit square, each
// followed by the context checker: the point insertion's three outcomes
// (interior split, side split, nothing near a corner), the nearest CAD side
// split, the swap and split, and the side swaps of an element.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"

namespace {

constexpr int32_t N = 4;

struct MppRepairOps : nvtest::mpp_fixture {
    // With `pulled`, an inner vertex moved aside first, so that some
    // diagonals are worth swapping.
    void build(bool pulled = false)
    {
        fill_square(N);
        if (pulled) move_in_plane(grid_id(N, 2, 2), 0.6, 0.45);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        ctx->intersection_pairs = multimap_new(10, 10);
        ASSERT_NE(ctx->intersection_pairs, nullptr);
    }
    // The lower-left triangle (0, 0), (1/N, 0), (1/N, 1/N).
    uint32_t first() const { return 1; }
};

struct insertion_case {
    const char *name;
    double x, y;
    int32_t inserted, interior;
};

// The point in triangle: far from every side an interior split, near the
// middle of the diagonal a split of it with the new vertex moved onto the
// point, near a corner nothing.
TEST_F(MppRepairOps, ThePointInsertionSplitsInsideOrOnTheNearestSideOrLeavesAPointNearACorner)
{
    const double h = 1.0 / N;
    const insertion_case cases[] = {
        {"centroid", 2 * h / 3, h / 3, 1, 0},
        {"near the diagonal's middle", 0.52 * h, 0.48 * h, 1, 0},
        {"near a corner", 0.996 * h, 0.002 * h, 0, 0},
    };
    for (const insertion_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_context();
        build();
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const int32_t vertices = ctx->vertex_count;
        const double uv[2] = {c.x, c.y}, P[3] = {c.x, c.y, 0.0};
        int32_t inserted = -1, interior = -1;
        ASSERT_EQ(mpp_insert_point_in_triangle(ctx, first(), uv, P, 1, 0, &inserted, &interior), 0);
        EXPECT_EQ(inserted, c.inserted);
        EXPECT_EQ(interior, c.name[0] == 'c' ? 1 : 0);
        EXPECT_EQ(ctx->vertex_count, vertices + inserted);
        if (inserted) {
            // The new vertex is at the point (moved onto it after a side split).
            const double *x = ctx->vertices[ctx->vertex_count - 1].xyz;
            EXPECT_NEAR(x[0], c.x, 1e-12);
            EXPECT_NEAR(x[1], c.y, 1e-12);
        }
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

// The nearest CAD side split puts the new vertex on the bottom CAD edge
// (the triangle's only CAD side), at its middle.
TEST_F(MppRepairOps, TheNearestCadSideSplitKeepsTheNewVertexOnTheCurve)
{
    build();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const double h = 1.0 / N;
    const double uv[2] = {0.3 * h, -0.01 * h}, P[3] = {0.3 * h, -0.01 * h, 0.0};
    int32_t inserted = 0;
    ASSERT_EQ(mpp_split_nearest_cad_side(ctx, first(), uv, P, &inserted), 0);
    ASSERT_EQ(inserted, 1);
    const mpp_vertex &v = ctx->vertices[ctx->vertex_count - 1];
    EXPECT_NEAR(v.xyz[0], 0.5 * h, 1e-12);
    EXPECT_NEAR(v.xyz[1], 0.0, 1e-15);
    bool on_edge = false;
    for (int16_t k = 0; k < v.location_count; ++k)
        on_edge = on_edge || ctx->vertex_locations[v.locations[k]].kind == MPP_LOCATION_EDGE;
    EXPECT_TRUE(on_edge);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

struct swap_case {
    const char *name;
    std::function<int(mpp_context *, int32_t *)> run;
};

// The swaps and the swap and split leave a consistent context whatever
// they decide; a swap and split that reports done made one vertex.
TEST_F(MppRepairOps, TheSwapOperatorsLeaveAConsistentContext)
{
    const swap_case cases[] = {
        {"side swaps of an element",
         [](mpp_context *c, int32_t *done) {
             *done = 0;
             return mpp_swap_element_sides(c, 10);
         }},
        {"swap and split of an inner side",
         [](mpp_context *c, int32_t *done) {
             const mpp_element &el = c->elements[9];
             return mpp_swap_and_split_side(c, 10, el.vertices[0], el.vertices[1], 1.01, 1.01, done);
         }},
        {"swap and split with loose ratios",
         [](mpp_context *c, int32_t *done) {
             const mpp_element &el = c->elements[9];
             return mpp_swap_and_split_side(c, 10, el.vertices[1], el.vertices[2], 0.001, 1e-11, done);
         }},
    };
    for (const swap_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_context();
        build(true);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const int32_t vertices = ctx->vertex_count;
        int32_t done = -1;
        ASSERT_EQ(c.run(ctx, &done), 0);
        EXPECT_EQ(ctx->vertex_count, vertices + (done == 1 ? 1 : 0));
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

}  // namespace
