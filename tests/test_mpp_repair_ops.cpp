// The repair operators one at a time on the meshed unit square, each
// followed by the context checker: the point insertion's three outcomes
// (interior split, side split, nothing near a corner), the nearest CAD side
// split, the swap and split (with its path after a refused split), the side
// swaps of an element, the overlap split and the outside-vertex collapse;
// the operators' refusal of a change that turns a triangle over or makes a
// new crossing pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <functional>

#include "postproc/mpp_interior_split.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"
#include "postproc/mpp_repair_guard.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"

namespace {

constexpr int32_t N = 4;

struct MppRepairOps : nvtest::mpp_fixture {
    // With `pulled`, an inner vertex moved aside first, so that some
    // diagonals are worth swapping.
    // With `lift`, the inner vertex (1/N, 1/N) raised off the square's
    // plane by that height (its uv kept).
    void build(bool pulled = false, double lift = 0.0)
    {
        fill_square(N);
        if (pulled) move_in_plane(grid_id(N, 2, 2), 0.6, 0.45);
        if (lift != 0.0) ctx->vertices[grid_id(N, 1, 1) - 1].xyz[2] = lift;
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

// The mesh edge of the square's boundary from a to b (either way), 0 when
// there is none.
uint32_t boundary_edge(const mpp_context *ctx, uint32_t a, uint32_t b)
{
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (mpp_edge_live(e) && ((e.vertices[0] == a && e.vertices[1] == b) || (e.vertices[0] == b && e.vertices[1] == a)))
            return static_cast<uint32_t>(i + 1);
    }
    return 0;
}

bool some_element_holds(const mpp_context *ctx, uint32_t a, uint32_t b)
{
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        int n = 0;
        for (int k = 0; k < 3; ++k) n += el.vertices[k] == a || el.vertices[k] == b;
        if (n == 2) return true;
    }
    return false;
}

struct refusal_case {
    const char *name;
    double raised;  // the bottom-right cell's upper right corner moved up the right side to this y
    bool cad_side_split;
};

// The swap and split whose split of a-b is refused (a-b a required mesh
// edge): after the swap, the other triangle's longest side is split when it
// lies on a CAD edge and left alone otherwise; a-b is never split and the
// operator does not report done.
TEST_F(MppRepairOps, AfterARefusedSplitTheSwapAndSplitSplitsTheOtherTrianglesLongestCadSideOnly)
{
    const double h = 1.0 / N;
    const refusal_case cases[] = {
        {"longest side inside", h, false},
        {"longest side on the right CAD edge", 1.8 * h, true},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_context();
        fill_square(N);
        // Cell (N - 1, 0): a b c d counter-clockwise from its lower left; its
        // triangle (a, b, c) is element 2 (N - 1) + 1.
        const uint32_t a = grid_id(N, N - 1, 0), b = grid_id(N, N, 0), cc = grid_id(N, N, 1), d = grid_id(N, N - 1, 1);
        const uint32_t e = static_cast<uint32_t>(2 * (N - 1) + 1);
        mpp_vertex &moved = ctx->vertices[cc - 1];
        moved.xyz[1] = c.raised;
        for (int16_t k = 0; k < moved.location_count; ++k) {
            mpp_vertex_location &loc = ctx->vertex_locations[moved.locations[k]];
            if (loc.kind == MPP_LOCATION_FACE) loc.params[1] = c.raised;
            if (loc.kind == MPP_LOCATION_EDGE) loc.params[0] = c.raised;
        }
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const uint32_t ab = boundary_edge(ctx, a, b);
        ASSERT_NE(ab, 0u);
        mpp_set_level(&ctx->edges[ab - 1].flags, 2);
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const int32_t vertices = ctx->vertex_count;
        int32_t done = -1;
        ASSERT_EQ(mpp_swap_and_split_side(ctx, e, a, b, 0.001, 1.01, &done), 0);
        EXPECT_EQ(done, 0);
        // The diagonal a-c was swapped to b-d.
        EXPECT_TRUE(some_element_holds(ctx, b, d));
        EXPECT_FALSE(some_element_holds(ctx, a, cc));
        // a-b is whole.
        EXPECT_TRUE(mpp_edge_live(ctx->edges[ab - 1]));
        EXPECT_TRUE(some_element_holds(ctx, a, b));
        ASSERT_EQ(ctx->vertex_count, vertices + (c.cad_side_split ? 1 : 0));
        if (c.cad_side_split) {
            // The middle of b-c, on the right side.
            const double *x = ctx->vertices[ctx->vertex_count - 1].xyz;
            EXPECT_NEAR(x[0], 1.0, 1e-12);
            EXPECT_NEAR(x[1], c.raised / 2, 1e-12);
            EXPECT_FALSE(some_element_holds(ctx, b, cc));
        }
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

// Two triangles sharing a side, one folded over the other (the pair test
// answers 3): both sides of the folded triangle at its free corner are
// split in their middles and the triangles around the new vertices are
// marked.
TEST_F(MppRepairOps, TheOverlapSplitSplitsBothSidesAtTheFreeCornerAndMarksTheTriangles)
{
    const double h = 1.0 / N;
    fill_square(N);
    // Cell (1, 1): (a, b, c) and (a, c, d) share a-c; b folds over d.  Only
    // triangles of different faces (tags) overlap.
    const uint32_t a = grid_id(N, 1, 1), b = grid_id(N, 2, 1), cc = grid_id(N, 2, 2);
    const uint32_t e1 = static_cast<uint32_t>(2 * (N + 1) + 1), e2 = e1 + 1;
    move_in_plane(b, 0.7 * h, 2.3 * h);
    ctx->elements[e1 - 1].tag = 2;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
    ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
    mpp_compute_element_normals(ctx);
    ASSERT_EQ(mpp_element_pair_test(ctx, e1, e2, MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal), 3);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const int32_t vertices = ctx->vertex_count;
    const double *pb = ctx->vertices[b - 1].xyz;
    const double mid_bc[2] = {(pb[0] + 2 * h) / 2, (pb[1] + 2 * h) / 2}, mid_ba[2] = {(pb[0] + h) / 2, (pb[1] + h) / 2};
    ASSERT_EQ(mpp_split_overlap_sides(ctx, e1, e2), 0);
    ASSERT_EQ(ctx->vertex_count, vertices + 2);
    const double *first = ctx->vertices[vertices].xyz, *second = ctx->vertices[vertices + 1].xyz;
    EXPECT_NEAR(first[0], mid_bc[0], 1e-12);
    EXPECT_NEAR(first[1], mid_bc[1], 1e-12);
    EXPECT_NEAR(second[0], mid_ba[0], 1e-12);
    EXPECT_NEAR(second[1], mid_ba[1], 1e-12);
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        bool around = false;
        for (int k = 0; k < 3; ++k) around = around || el.vertices[k] > static_cast<uint32_t>(vertices);
        EXPECT_EQ((el.flags & MPP_OVERLAP_SPLIT) != 0, around) << "element " << i + 1;
    }
    EXPECT_FALSE(some_element_holds(ctx, b, cc));
    EXPECT_FALSE(some_element_holds(ctx, b, a));
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

struct collapse_case {
    const char *name;
    int32_t i, j;  // the grid point collapsed
    uint32_t element;
    int32_t collapsed;
};

// The outside-vertex collapse removes an inner vertex into a neighbouring
// corner of its triangle and leaves a CAD corner alone, the context
// untouched.
TEST_F(MppRepairOps, TheOutsideVertexCollapseRemovesAnInnerVertexAndLeavesACadCorner)
{
    const collapse_case cases[] = {
        {"inner vertex", 2, 2, static_cast<uint32_t>(2 * (N + 1) + 1), 1},
        {"corner of the square", 0, 0, 1, 0},
    };
    for (const collapse_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_context();
        build();
        const uint32_t v = grid_id(N, c.i, c.j);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
        int32_t live = 0;
        for (int32_t i = 0; i < ctx->element_count; ++i) live += mpp_element_live(ctx->elements[i]);
        int32_t collapsed = -1;
        ASSERT_EQ(mpp_collapse_outside_vertex(ctx, c.element, v, &collapsed), 0);
        EXPECT_EQ(collapsed, c.collapsed);
        int32_t after = 0;
        for (int32_t i = 0; i < ctx->element_count; ++i) after += mpp_element_live(ctx->elements[i]);
        if (c.collapsed) {
            EXPECT_FALSE(live_vertex(v));
            EXPECT_EQ(after, live - 2);
        } else {
            EXPECT_TRUE(live_vertex(v));
            EXPECT_EQ(nvtest::mpp_state_bytes(ctx), before);
        }
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

// Settings of an insertion round, for the operators called one at a time.
mpp_repair_settings insertion_settings(const mpp_context *ctx)
{
    mpp_repair_settings s{};
    s.round = 3;
    s.insertion_round = 1;
    s.cad_side_split = 1;
    s.swap_quality_ratio = 0.9;
    s.swap_gap_ratio = 1.0;
    s.relocation_quality_floor = 0.3;
    s.swap_dihedral_tolerance = 0.00015;
    s.snap_factor = 0.1;
    s.tolerance = 1e-10 * ctx->bbox_diagonal;
    return s;
}

struct split_swap_case {
    const char *name;
    double lift;  // height of the raised inner corner (1/N, 1/N)
    double z;     // height of the inserted point above the square
    bool swapped;
};

// A point inserted inside the lower-left triangle (0, 0), (h, 0), (h, h),
// far enough from the diagonal for an interior split: the thin triangle
// that takes the diagonal over is worth a swap towards (0, h) by quality.
// - With (h, h) raised off the square and the point on it, the diagonal
//   leaves the surface and the new side from the point to (0, h) lies on
//   it: the diagonal is swapped.
// - With the square flat and the point above it, the new side would leave
//   the surface where the diagonal lies on it: the swap is refused and the
//   diagonal stays.
// Either way the context stays consistent.
TEST_F(MppRepairOps, AfterAnInteriorSplitTheSplitTrianglesSideIsSwappedUnlessTheNewSideLeavesTheSurface)
{
    const double h = 1.0 / N;
    const split_swap_case cases[] = {
        {"raised corner, point on the surface", 0.1 * h, 0.0, true},
        {"flat square, point above it", 0.0, 0.01 * h, false},
    };
    for (const split_swap_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_context();
        build(false, c.lift);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const mpp_repair_settings settings = insertion_settings(ctx);
        const uint32_t origin = grid_id(N, 0, 0), diagonal_end = grid_id(N, 1, 1), far_corner = grid_id(N, 0, 1);
        ASSERT_TRUE(some_element_holds(ctx, origin, diagonal_end));
        const int32_t vertices = ctx->vertex_count, elements = ctx->element_count;
        const uint32_t swaps = ctx->swap_count;
        const double uv[2] = {0.6 * h, 0.35 * h}, P[3] = {0.6 * h, 0.35 * h, c.z};
        uint32_t vertex = 0;
        ASSERT_EQ(mpp_insert_surface_point(ctx, grid_id(N, 3, 3), first(), uv, P, first(), 1, &settings, 0, &vertex), 0);
        // An interior split: one new vertex at the point, two new triangles.
        ASSERT_EQ(ctx->vertex_count, vertices + 1);
        ASSERT_EQ(vertex, static_cast<uint32_t>(ctx->vertex_count));
        EXPECT_EQ(ctx->element_count, elements + 2);
        EXPECT_EQ(ctx->vertices[vertex - 1].xyz[2], c.z);
        if (c.swapped) {
            EXPECT_GT(ctx->swap_count, swaps);
            EXPECT_FALSE(some_element_holds(ctx, origin, diagonal_end));
            EXPECT_TRUE(some_element_holds(ctx, vertex, far_corner));
        } else {
            EXPECT_EQ(ctx->swap_count, swaps);
            EXPECT_TRUE(some_element_holds(ctx, origin, diagonal_end));
            EXPECT_FALSE(some_element_holds(ctx, vertex, far_corner));
        }
        // The new vertex is a corner of every triangle the split made.
        int around = 0;
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (mpp_element_live(el))
                for (int k = 0; k < 3; ++k) around += el.vertices[k] == vertex;
        }
        EXPECT_EQ(around, c.swapped ? 4 : 3);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

// A mesh without edges goes through the whole pass: nothing is found and
// both intersection lists stay empty (the edges' per-range counts make no
// list when no range ran).
TEST_F(MppRepairOps, APassOverAMeshWithoutEdgesListsNothing)
{
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        ASSERT_NE(ctx, nullptr);
        ctx->thread_count = threads;
        const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(1, 1), d = add_vertex(0, 1);
        add_element({a, b, c});
        add_element({a, c, d});
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        ctx->intersection_budget = 60.0;
        ASSERT_EQ(mpp_repair_intersections(ctx), 0);
        EXPECT_EQ(ctx->intersection_count, 0u);
        EXPECT_EQ(ctx->intersecting_element_count, 0);
        EXPECT_EQ(ctx->intersecting_edge_count, 0);
        EXPECT_EQ(ctx->intersecting_elements, nullptr);
        EXPECT_EQ(ctx->intersecting_edges, nullptr);
    }
}

struct guard_case {
    const char *name;
    double x, y, z;  // where the vertex (1/N, 1/N) would go, or the split point
    int32_t ok;
};

// The square with a blade standing over it: the triangle in the plane
// x = 0.3, over y in [0, 0.6] and z in [0.02, 0.5], which the square does
// not meet.  A corner move or an interior split is refused when a new
// triangle would pass through the blade or be turned over, and let through
// otherwise, touching or not.
TEST_F(MppRepairOps, TheGuardsRefuseAChangeThatTurnsATriangleOverOrMakesANewCrossing)
{
    const guard_case moves[] = {
        {"a short move in the plane", 0.27, 0.26, 0.0, 1},
        {"lifted through the blade", 0.25, 0.25, 0.3, 0},
        {"lifted, staying below the blade", 0.25, 0.25, 0.02, 1},
        {"beyond its ball, turning triangles over", 0.6, 0.6, 0.0, 0},
    };
    const guard_case splits[] = {
        {"in the plane", 0.17, 0.08, 0.0, 1},
        {"lifted through the blade", 0.45, 0.1, 0.4, 0},
    };
    auto with_blade = [&]() {
        fresh_context();
        build();
        const uint32_t a = add_vertex(0.3, 0.0, 0.02), b = add_vertex(0.3, 0.6, 0.02), c = add_vertex(0.3, 0.3, 0.5);
        add_element({a, b, c}, 7);
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
    };
    for (const guard_case &c : moves) {
        SCOPED_TRACE(c.name);
        with_blade();
        const uint32_t v = grid_id(N, 1, 1);
        const double before[3] = {ctx->vertices[v - 1].xyz[0], ctx->vertices[v - 1].xyz[1], ctx->vertices[v - 1].xyz[2]};
        const int32_t elements = ctx->element_count;
        const double P[3] = {c.x, c.y, c.z};
        int32_t ok = -1;
        ASSERT_EQ(mpp_repair_guard_move(ctx, v, P, &ok), 0);
        EXPECT_EQ(ok, c.ok);
        // The vertex and the elements are left as they were.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ctx->vertices[v - 1].xyz[k], before[k]);
        EXPECT_EQ(ctx->element_count, elements);
    }
    // The square's triangle under (x, y).
    auto triangle_at = [&](double x, double y) {
        for (int32_t e = 1; e <= ctx->element_count; ++e) {
            const uint32_t *v = ctx->elements[e - 1].vertices;
            bool inside = true;
            for (int k = 0; k < 3; ++k) {
                const double *p = ctx->vertices[v[k] - 1].xyz, *q = ctx->vertices[v[(k + 1) % 3] - 1].xyz;
                inside = inside && (q[0] - p[0]) * (y - p[1]) - (q[1] - p[1]) * (x - p[0]) > 0.0;
            }
            if (inside && ctx->elements[e - 1].tag != 7) return static_cast<uint32_t>(e);
        }
        return uint32_t(0);
    };
    for (const guard_case &c : splits) {
        SCOPED_TRACE(c.name);
        with_blade();
        const uint32_t t = triangle_at(c.x, c.y);
        ASSERT_NE(t, 0u);
        const int32_t vertices = ctx->vertex_count, elements = ctx->element_count;
        const double P[3] = {c.x, c.y, c.z};
        int32_t ok = -1;
        ASSERT_EQ(mpp_repair_guard_point(ctx, t, P, &ok), 0);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(ctx->vertex_count, vertices);
        EXPECT_EQ(ctx->element_count, elements);
        // Through the interior split itself while the repair's guard is on.
        ctx->guard_repair_changes = 1;
        const double uv[2] = {c.x, c.y};
        int32_t inserted = -1;
        ASSERT_EQ(mpp_split_triangle_at_point(ctx, t, uv, P, &inserted), 0);
        EXPECT_EQ(inserted, c.ok);
        ctx->guard_repair_changes = 0;
    }
}

}  // namespace
