// The edge swap and the swap sweep on hand-built contexts: the long
// diagonal of a rhombus is swapped; quadrangles never change; crowded sides,
// split sides and swaps whose new side exists are refused; a first run keeps
// to one face and unmerged locations, a second run may cross and checks
// intersections; a good, nearly flat first triangle is left alone; the
// swap's bookkeeping (locations, balls, tags, the CAD mesh edge) and its
// memory failures; the sweeps stop after one without a swap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "norvane/tags.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_swap.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "support/mpp_reference_sweep.h"
#include "suite/alloc_testing.h"

namespace {

bool holds(const mpp_context *ctx, uint32_t e, uint32_t v)
{
    const mpp_element &el = ctx->elements[e - 1];
    for (int k = 0; k < el.vertex_count; ++k)
        if (el.vertices[k] == v) return true;
    return false;
}

// The swap of the sweep's thresholds, as a first (0) or second (1) run.
int32_t sweep_swap(mpp_context *ctx, uint32_t e, int32_t side, int32_t second_run, int *status = nullptr)
{
    int32_t swapped = -1;
    const int s = mpp_try_swap_edge(ctx, e, side, 0, MPP_SWEEP_NORMAL_LIMIT, MPP_SWEEP_QUALITY_LIMIT,
                                    MPP_SWEEP_QUALITY_RATIO, MPP_SWEEP_GAP_RATIO, second_run, 0.0, nullptr, &swapped,
                                    second_run);
    if (status) *status = s;
    EXPECT_TRUE(s == 0 || status) << s;
    return swapped;
}

// A rhombus p0 p3 p1 p2 whose long diagonal p0-p1 is the side of its two
// triangles t1 = (p0, p1, p2) and t2 = (p1, p0, p3): side 1 of t1 is worth
// swapping to p2-p3.
struct MppSwap : nvtest::mpp_fixture {
    uint32_t p[4] = {};
    uint32_t t1 = 0, t2 = 0;

    void rhombus(double z_long = 0.0, uint32_t tag2 = 1)
    {
        p[0] = square_vertex(0.1, 0.5, z_long);
        p[1] = square_vertex(0.9, 0.5, z_long);
        p[2] = square_vertex(0.5, 0.7);
        p[3] = square_vertex(0.5, 0.3);
        t1 = face_element({p[0], p[1], p[2]});
        t2 = face_element({p[1], p[0], p[3]}, tag2);
    }
    void prepare() { ASSERT_EQ(mpp_prepare(ctx), 0); }
    // Sweeps the mesh that `build` makes with the lookups in the balls, then
    // with the sweep on each of `threads` (0: the context's own count), and
    // expects the same swaps and corners every time.
    template <class Build>
    void expect_sweeps_as_lookups(Build build, std::initializer_list<int32_t> threads)
    {
        fresh_context();
        build();
        prepare();
        mpp_reset_stamps(ctx);
        ASSERT_EQ(nvtest::reference_sweeps(ctx, 0), 0);
        const std::vector<uint32_t> expected = corners();
        const uint32_t expected_swaps = ctx->swap_count;
        EXPECT_GT(expected_swaps, 0u);
        for (int32_t t : threads) {
            SCOPED_TRACE(t);
            fresh_context();
            build();
            prepare();
            if (t) ctx->thread_count = t;
            mpp_reset_stamps(ctx);
            ASSERT_EQ(mpp_swap_sweep(ctx, 0), 0);
            EXPECT_EQ(ctx->swap_count, expected_swaps);
            EXPECT_EQ(corners(), expected);
        }
    }
    // The square's 3 x 3 grid with its inner vertices moved so that the
    // cells' diagonals are worth swapping.
    void skewed_grid()
    {
        fill_square(3);
        for (int32_t j = 1; j < 3; ++j)
            for (int32_t i = 1; i < 3; ++i) {
                const uint32_t v = grid_id(3, i, j);
                for (int d = 0; d < 2; ++d) {
                    const double shift = d == 0 ? 0.08 : -0.08;
                    ctx->vertices[v - 1].xyz[d] += shift;
                    ctx->vertex_locations[first_location(v)].params[d] += shift;
                }
            }
    }
    // A fan of `count` triangles around the square's centre, its rim
    // vertices at alternating radii so that spokes are worth swapping.
    void fan(int count)
    {
        const uint32_t centre = square_vertex(0.5, 0.5);
        std::vector<uint32_t> rim;
        for (int i = 0; i < count; ++i) {
            const double angle = 2.0 * 3.14159265358979323846 * i / count, radius = i % 2 ? 0.25 : 0.45;
            rim.push_back(square_vertex(0.5 + radius * std::cos(angle), 0.5 + radius * std::sin(angle)));
        }
        for (int i = 0; i < count; ++i) face_element({centre, rim[i], rim[(i + 1) % count]});
    }
    std::vector<uint32_t> corners() const
    {
        std::vector<uint32_t> all;
        for (int32_t i = 0; i < ctx->element_count; ++i)
            all.insert(all.end(), ctx->elements[i].vertices, ctx->elements[i].vertices + 4);
        return all;
    }
    void swapped_to_the_short_diagonal()
    {
        EXPECT_TRUE(holds(ctx, t1, p[2]) && holds(ctx, t1, p[3]) && holds(ctx, t2, p[2]) && holds(ctx, t2, p[3]));
        EXPECT_FALSE(holds(ctx, t1, p[0]) && holds(ctx, t1, p[1]));
    }
};

TEST_F(MppSwap, TheLongDiagonalOfARhombusGoesWithItsBookkeeping)
{
    rhombus();
    prepare();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ctx->sweep_stamp = 5;
    ASSERT_EQ(sweep_swap(ctx, t1, 1, 0), 1);
    swapped_to_the_short_diagonal();
    // (a, d, c) and (b, c, d) with their corners' locations, qualities,
    // normals, stamps and balls.
    const uint32_t first[3] = {p[0], p[3], p[2]}, second[3] = {p[1], p[2], p[3]};
    EXPECT_EQ(0, std::memcmp(ctx->elements[t1 - 1].vertices, first, sizeof first));
    EXPECT_EQ(0, std::memcmp(ctx->elements[t2 - 1].vertices, second, sizeof second));
    EXPECT_EQ(ctx->elements[t1 - 1].stamp, 5u);
    EXPECT_EQ(ctx->elements[t2 - 1].stamp, 5u);
    EXPECT_TRUE(ctx->elements[t1 - 1].flags & MPP_NORMAL_VALID);
    EXPECT_EQ(ctx->swap_count, 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // The way back would lower the quality: refused.
    EXPECT_EQ(sweep_swap(ctx, t1, 3, 0), 0);
    EXPECT_EQ(ctx->swap_count, 1u);
}

TEST_F(MppSwap, QuadranglesPassTheSweepsUnchanged)
{
    fill_square_quads(3);
    // A skewed vertex, so that a swap would be worth it if quadrangles took
    // part.
    ctx->vertices[grid_id(3, 1, 1) - 1].xyz[0] = 0.05;
    ctx->vertex_locations[first_location(grid_id(3, 1, 1))].params[0] = 0.05;
    prepare();
    mpp_reset_stamps(ctx);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    for (int32_t run = 0; run <= 1; ++run) ASSERT_EQ(mpp_swap_sweep(ctx, run), 0);
    EXPECT_EQ(ctx->swap_count, 0u);
    EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before);
    int32_t swapped = -1;
    ASSERT_EQ(mpp_try_swap_edge(ctx, 1, 1, 0, 2.0, 2.0, 0.0, 0.0, 1, 0.0, nullptr, &swapped, 0), 0);
    EXPECT_EQ(swapped, 0);
    EXPECT_EQ(mpp_triangle_neighbour(ctx, 1, 2), 0u);
}

// The sides the swap must never take, each next to a rhombus that would
// otherwise swap.
struct refusal_case {
    const char *name;
    void (*setup)(MppSwap *t);
};

const refusal_case refusals[] = {
    {"a side of three triangles",
     [](MppSwap *t) { t->face_element({t->p[0], t->p[1], t->square_vertex(0.5, 0.95)}); }},
    {"a side the overconstrained split made",
     [](MppSwap *t) {
         t->ctx->split_edges = pair_hash_new(11, 11);
         const int32_t side[2] = {static_cast<int32_t>(t->p[1]), static_cast<int32_t>(t->p[0])};
         ASSERT_NE(pair_hash_insert_unordered(t->ctx->split_edges, side), 0);
     }},
    {"a new side that exists already",
     [](MppSwap *t) { t->face_element({t->p[3], t->square_vertex(0.95, 0.1), t->p[2]}); }},
    {"a required mesh edge", [](MppSwap *t) {
         t->add_edge(t->p[0], t->p[1], 0, 1);
         t->ctx->option_flags |= MPP_RESPECT_REQUIRED;
     }},
    {"a periodic image", [](MppSwap *t) { t->ctx->elements[t->t2 - 1].periodic_id = 3; }},
    {"a required element", [](MppSwap *t) { mpp_set_level(&t->ctx->elements[t->t2 - 1].flags, 3); }},
};

TEST_F(MppSwap, CrowdedSplitExistingRequiredPeriodicSidesAreRefused)
{
    for (const refusal_case &c : refusals) {
        SCOPED_TRACE(c.name);
        fresh_context();
        rhombus();
        c.setup(this);
        prepare();
        const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
        for (int32_t run = 0; run <= 1; ++run) EXPECT_EQ(sweep_swap(ctx, t1, 1, run), 0);
        EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before);
    }
}

TEST_F(MppSwap, AFirstRunKeepsToOneFaceAndUnmergedLocationsASecondRunMayCross)
{
    // The second triangle on another face (a second square, uv as the
    // first): the pair cannot be judged in uv.
    norvane_cad *other = nvtest::make_unit_square(context);
    norvane_cad_face *face2 = nullptr;
    ASSERT_EQ(norvane_cad_get_face(other, 1, &face2), 0);
    p[0] = square_vertex(0.1, 0.5);
    p[1] = square_vertex(0.9, 0.5);
    p[2] = square_vertex(0.5, 0.7);
    p[3] = square_vertex(0.5, 0.3);
    for (int k : {0, 1, 3}) {
        const double uv[2] = {ctx->vertices[p[k] - 1].xyz[0], ctx->vertices[p[k] - 1].xyz[1]};
        ASSERT_EQ(mpp_vertex_add_face_location(ctx, p[k], face2, uv), 0);
    }
    t1 = face_element({p[0], p[1], p[2]});
    t2 = add_element({p[1], p[0], p[3]}, 1);
    const uint32_t on_face2[3] = {ctx->vertices[p[1] - 1].locations[1], ctx->vertices[p[0] - 1].locations[1],
                                  ctx->vertices[p[3] - 1].locations[1]};
    ASSERT_EQ(mpp_element_add_face_location(ctx, t2, face2, on_face2), 0);
    prepare();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    EXPECT_EQ(sweep_swap(ctx, t1, 1, 0), 0);
    ASSERT_EQ(sweep_swap(ctx, t1, 1, 1), 1);
    swapped_to_the_short_diagonal();
    // Both elements now carry the locations of both.
    for (uint32_t t : {t1, t2}) {
        EXPECT_EQ(ctx->elements[t - 1].initial_location_count, 1);
        EXPECT_EQ(ctx->elements[t - 1].location_count, 3);
    }
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSwap, MergedLocationsWaitForTheSecondRun)
{
    rhombus();
    prepare();
    ASSERT_EQ(mpp_merge_element_pair_locations(ctx, t2, t2), 0);  // a merged part of its own
    ASSERT_GT(ctx->elements[t2 - 1].location_count, ctx->elements[t2 - 1].initial_location_count);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    EXPECT_EQ(sweep_swap(ctx, t1, 1, 0), 0);
    EXPECT_EQ(sweep_swap(ctx, t1, 1, 1), 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSwap, ASecondRunRefusesASwapWhoseNewDiagonalMeetsAHoveringTriangle)
{
    for (bool hovering : {false, true}) {
        SCOPED_TRACE(hovering ? "with the hovering triangle" : "alone");
        fresh_context();
        // The long diagonal sunk below the face: the short one lies on it.
        rhombus(-0.3);
        if (hovering) {
            // Across the new diagonal p2-p3, far from the old triangles.
            face_element({square_vertex(0.45, 0.5, -0.05), square_vertex(0.55, 0.5, -0.05), square_vertex(0.5, 0.5, 0.05)}, 2);
        }
        prepare();
        ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
        mpp_reset_stamps(ctx);
        ASSERT_EQ(mpp_swap_sweep(ctx, 1), 0);
        ASSERT_NE(ctx->intersection_grid, nullptr);  // made for the checks
        EXPECT_EQ(ctx->swap_count, hovering ? 0u : 1u);
        // A first run checks nothing.
        mpp_reset_stamps(ctx);
        ASSERT_EQ(mpp_swap_sweep(ctx, 0), 0);
        EXPECT_EQ(ctx->swap_count, 1u);
    }
}

TEST_F(MppSwap, OnAFlatFaceTheIntersectionChecksRefuseNothingTheFirstRunMakes)
{
    // The candidates lie in the plane of the pair they replace, with no tag
    // of their own: the pair itself is no intersection.
    uint32_t counts[2] = {0, 0};
    for (int checks = 0; checks <= 1; ++checks) {
        fresh_context();
        skewed_grid();
        prepare();
        if (checks) ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
        mpp_reset_stamps(ctx);
        ASSERT_EQ(mpp_swap_sweep(ctx, 1), 0);
        EXPECT_EQ(ctx->intersection_grid != nullptr, checks == 1);
        counts[checks] = ctx->swap_count;
    }
    EXPECT_GT(counts[0], 0u);
    EXPECT_EQ(counts[1], counts[0]);
}

TEST_F(MppSwap, TheDihedralToleranceRefusesASwapThatFoldsAgainstAnOuterNeighbour)
{
    // The sunk rhombus with a neighbour across p0-p2 in the plane of t1: the
    // new triangle on that side turns 64 degrees away from it (cosine 0.44).
    for (const double tolerance : {0.0, 1.4, 1.5, 1.9}) {
        SCOPED_TRACE(tolerance);
        fresh_context();
        rhombus(-0.3);
        face_element({p[0], p[2], square_vertex(0.1, 0.9, 0.3)});
        prepare();
        int32_t swapped = -1;
        uint32_t neighbour = 0;
        ASSERT_EQ(mpp_try_swap_edge(ctx, t1, 1, 0, MPP_SWEEP_NORMAL_LIMIT, MPP_SWEEP_QUALITY_LIMIT,
                                    MPP_SWEEP_QUALITY_RATIO, MPP_SWEEP_GAP_RATIO, 0, tolerance, &neighbour, &swapped, 0),
                  0);
        EXPECT_EQ(neighbour, t2);
        EXPECT_EQ(swapped, tolerance - 1.0 > 0.44 ? 0 : 1);
    }
}

TEST_F(MppSwap, ANearlyFlatPairIsLeftAloneWhenItsFirstTriangleIsGood)
{
    // t1 equilateral, t2 flat: the swap would raise the worst quality.
    p[0] = square_vertex(0.3, 0.5);
    p[1] = square_vertex(0.7, 0.5);
    p[2] = square_vertex(0.5, 0.5 + 0.2 * std::sqrt(3.0));
    p[3] = square_vertex(0.5, 0.45);
    t1 = face_element({p[0], p[1], p[2]});
    t2 = face_element({p[1], p[0], p[3]});
    prepare();
    ASSERT_GT(ctx->elements[t1 - 1].quality, MPP_SWEEP_QUALITY_LIMIT);
    ASSERT_LT(ctx->elements[t2 - 1].quality, MPP_SWEEP_QUALITY_LIMIT);
    EXPECT_EQ(sweep_swap(ctx, t1, 1, 0), 0);
    // Seen from the poor triangle the same swap is made.
    EXPECT_EQ(sweep_swap(ctx, t2, 1, 0), 1);
}

TEST_F(MppSwap, TagsMergeAndTheCadMeshEdgeOfTheOldSideGoesInASecondRun)
{
    rhombus(0.0, 0);
    const uint32_t edge = square_edge(p[0], p[1], 0, 0.1, 0.9);  // as if a-b lay on a CAD edge
    prepare();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    EXPECT_EQ(sweep_swap(ctx, t1, 1, 0), 0);  // a CAD edge: not in a first run
    ASSERT_EQ(sweep_swap(ctx, t1, 1, 1), 1);
    EXPECT_TRUE(ctx->edges[edge - 1].flags & MPP_DELETED_EDGE);
    EXPECT_EQ(ctx->elements[t1 - 1].tag, 1u);
    EXPECT_EQ(ctx->elements[t2 - 1].tag, 1u);  // the untagged element takes the other's
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSwap, DifferentTagsBecomeTheirCompositeOnCollision)
{
    rhombus(0.0, 2);
    prepare();
    ctx->tag_system = norvane_tag_system_new(2);
    ASSERT_NE(ctx->tag_system, nullptr);
    for (int32_t t : {1, 2}) ASSERT_EQ(norvane_tag_system_add_base_tag(ctx->tag_system, t), 0);
    ctx->option_flags |= MPP_TAG_ON_COLLISION;
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(sweep_swap(ctx, t1, 1, 0), 1);
    const int32_t tags[2] = {1, 2};
    int32_t composite = 0;
    ASSERT_EQ(norvane_tag_system_get_composite_tag(ctx->tag_system, tags, 2, &composite), 0);
    EXPECT_EQ(ctx->elements[t1 - 1].tag, static_cast<uint32_t>(composite));
    EXPECT_EQ(ctx->elements[t2 - 1].tag, static_cast<uint32_t>(composite));
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // Respected tags keep two different ones apart.
    fresh_context();
    rhombus(0.0, 2);
    prepare();
    ctx->option_flags |= MPP_RESPECT_TAGS;
    EXPECT_EQ(sweep_swap(ctx, t1, 1, 0), 0);
}

TEST_F(MppSwap, TheSweepsStopAfterOneWithoutASwapAndReportTheirCounts)
{
    skewed_grid();
    prepare();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ctx->mode_flags |= MPP_DEBUG;
    mpp_reset_stamps(ctx);
    // The sweep lines of a sweep, as the message callback received them.
    const auto sweep_lines = [&] {
        std::vector<std::string> lines;
        for (const auto &m : inbox.messages)
            if (m.text.compare(0, 3, "ns(") == 0) lines.push_back(m.text);
        inbox.messages.clear();
        return lines;
    };
    inbox.messages.clear();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(mpp_swap_sweep(ctx, 0), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(ctx->swap_count, 0u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // One line per sweep, the last one without a swap, at most 111.
    const std::vector<std::string> lines = sweep_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_LE(lines.size(), static_cast<size_t>(MPP_MAX_SWEEPS));
    EXPECT_EQ(lines.back(), "ns(" + std::to_string(lines.size()) + ") : 0\n");
    EXPECT_EQ(lines.front().compare(0, 6, "ns(1) "), 0);
    // Nothing left to swap: one sweep.
    ASSERT_EQ(mpp_swap_sweep(ctx, 0), 0);
    EXPECT_EQ(sweep_lines(), std::vector<std::string>{"ns(1) : 0\n"});
}

// The sweep keeps its triangles' neighbours in a table through its swaps:
// it makes the swaps, in the order, of the sweeps that look every neighbour
// up in the balls, also around a vertex with more elements than the table's
// first room for a ball.
TEST_F(MppSwap, TheSweepsNeighbourTableChoosesAsTheLookupInTheBalls)
{
    expect_sweeps_as_lookups([&] { skewed_grid(); }, {0});
    expect_sweeps_as_lookups([&] { fan(48); }, {0});
}

// A sweep long enough to scan its visit list first reads a ball of more
// entries than the scan holds ahead from the map again: beside a grid, a
// fan of more triangles than that around one vertex sweeps as the lookups
// in the balls do, on one and on several threads.
TEST_F(MppSwap, ALongSweepWithACrowdedBallChoosesAsTheLookupInTheBalls)
{
    expect_sweeps_as_lookups(
        [&] {
            fill_square(46);
            fan(140);
        },
        {1, 4});
}

TEST_F(MppSwap, EveryAllocationFailureOfTheSweepIsReportedWithoutALeak)
{
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        fresh_context();
        skewed_grid();
        prepare();
        ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
        mpp_reset_stamps(ctx);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = mpp_swap_sweep(ctx, 1);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0);
            EXPECT_GT(ctx->swap_count, 0u);
            break;
        }
        // The grid falls back to less room when it cannot have the first.
        EXPECT_TRUE(status == -5 || status == 0) << status;
    }
}

}  // namespace
