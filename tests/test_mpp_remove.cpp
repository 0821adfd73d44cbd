// Ghost vertex, tiny edge, sliver and bad element removal on hand-built
// contexts: ghosts without a required edge stay, ghosts along one go, a
// blocked ghost takes a neighbour with it from the fourth round on; the
// rounds of the tiny edge removal while refusals remain; tiny sides,
// optimisation-length sides and slivers; the duplicate triangle test; the
// bad element collapse and full-quadrangle meshes; the driver's failure
// when a periodic image does not follow, and every allocation failure of
// the optimisation passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_remove.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "suite/alloc_testing.h"

namespace {

constexpr int32_t N = 4;

struct MppRemove : nvtest::mpp_fixture {
    uint32_t g(int32_t i, int32_t j) const { return grid_id(N, i, j); }
    void set_edge_level(uint32_t a, uint32_t b, uint32_t level)
    {
        for (int32_t i = 0; i < ctx->edge_count; ++i) {
            mpp_edge &e = ctx->edges[i];
            if ((e.vertices[0] == a && e.vertices[1] == b) || (e.vertices[0] == b && e.vertices[1] == a))
                mpp_set_level(&e.flags, level);
        }
    }
    // The values of one statistics line, in the order sent.
    std::vector<int> statistic(const std::string &name) const
    {
        std::vector<int> values;
        const std::string prefix = "VALID.Tavor.mpp." + name + " = ";
        for (const auto &m : inbox.messages)
            if (m.text.compare(0, prefix.size(), prefix) == 0) values.push_back(std::stoi(m.text.substr(prefix.size())));
        return values;
    }
};

// ---- Ghost vertices ---------------------------------------------------------------------

TEST_F(MppRemove, AGhostWithoutARequiredEdgeSurvivesEveryRound)
{
    fill_square(N);
    ctx->option_flags |= MPP_RESPECT_REQUIRED;
    ctx->vertices[g(2, 0) - 1].flags |= MPP_DISCRETIZATION_END;  // on the bottom edge, level 0
    ctx->vertices[g(2, 2) - 1].flags |= MPP_DISCRETIZATION_END;  // inside, no edge at all
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    ASSERT_EQ(mpp_remove_ghost_vertices(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before);
    EXPECT_EQ(ctx->ghost_removed_count, 0u);
}

TEST_F(MppRemove, AGhostGoesAlongItsRequiredEdge)
{
    fill_square(N);
    ctx->option_flags |= MPP_RESPECT_REQUIRED | MPP_RESPECT_TAGS;
    const uint32_t ghost = g(2, 0);
    ctx->vertices[ghost - 1].flags |= MPP_DISCRETIZATION_END;
    for (int32_t i = 0; i < N; ++i) set_edge_level(g(i, 0), g(i + 1, 0), 3);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_remove_ghost_vertices(ctx), 0);
    EXPECT_FALSE(live_vertex(ghost));
    EXPECT_EQ(ctx->ghost_removed_count, 1u);
    EXPECT_EQ(ctx->collapse_count, 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// On a mesh large enough for the ghost ends to be found on the threads, the
// pass removes the same ghosts and leaves the same context on any thread
// count: ghosts along the required bottom edge go, the ones inside stay.
TEST_F(MppRemove, GhostsFoundOnTheThreadsGoAsOnOneThread)
{
    constexpr int32_t M = 100;
    std::vector<uint32_t> reference;
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        fresh_context();
        ctx->thread_count = threads;
        fill_square(M);
        ctx->option_flags |= MPP_RESPECT_REQUIRED | MPP_RESPECT_TAGS;
        for (int32_t i = 0; i < M; ++i) set_edge_level(grid_id(M, i, 0), grid_id(M, i + 1, 0), 3);
        for (int32_t i : {7, 30, 31, 64, 93}) ctx->vertices[grid_id(M, i, 0) - 1].flags |= MPP_DISCRETIZATION_END;
        for (int32_t j : {20, 70}) ctx->vertices[grid_id(M, 50, j) - 1].flags |= MPP_DISCRETIZATION_END;
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        ASSERT_EQ(mpp_remove_ghost_vertices(ctx), 0);
        EXPECT_EQ(ctx->ghost_removed_count, 5u);
        EXPECT_FALSE(live_vertex(grid_id(M, 64, 0)));
        EXPECT_TRUE(live_vertex(grid_id(M, 50, 20)));
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
        // The mesh the removals leave: live vertices, live elements' corners.
        std::vector<uint32_t> state = {ctx->ghost_removed_count, ctx->collapse_count};
        for (int32_t i = 0; i < ctx->vertex_count; ++i) state.push_back(live_vertex(static_cast<uint32_t>(i + 1)));
        for (int32_t i = 0; i < ctx->element_count; ++i)
            if (mpp_element_live(ctx->elements[i]))
                state.insert(state.end(), ctx->elements[i].vertices, ctx->elements[i].vertices + 4);
        if (reference.empty()) reference = state;
        else EXPECT_EQ(state, reference);
    }
}

// A ghost g on the bottom edge whose collapse into its required neighbour n
// folds the triangle (g, p1, p2); p1 blocks: its collapse into g lowers the
// worst quality too much for the strict phases.  p2 is a required point.
struct MppBlockedGhost : MppRemove {
    uint32_t A = 0, gh = 0, n = 0, C = 0, D = 0, p1 = 0, p2 = 0;
    void build()
    {
        A = square_vertex(0, 0), gh = square_vertex(0.5, 0), n = square_vertex(1, 0);
        C = square_vertex(1, 1), D = square_vertex(0, 1);
        p1 = square_vertex(0.7, 0.1), p2 = square_vertex(0.5, 0.3);
        for (const std::vector<uint32_t> &t : {std::vector<uint32_t>{gh, n, p1}, {gh, p1, p2}, {gh, p2, A}, {n, C, p1},
                                               {p1, C, p2}, {p2, C, D}, {A, p2, D}})
            face_element(t);
        square_edge(A, gh, 0, 0.0, 0.5, 1);
        square_edge(gh, n, 0, 0.5, 1.0, 3);
        square_edge(n, C, 1, 0.0, 1.0, 1);
        square_edge(C, D, 2, 0.0, 1.0, 1);
        square_edge(D, A, 3, 0.0, 1.0, 1);
        mpp_set_level(&ctx->vertices[p2 - 1].flags, 3);
        ctx->vertices[gh - 1].flags |= MPP_DISCRETIZATION_END;
        ctx->option_flags |= MPP_RESPECT_REQUIRED | MPP_RESPECT_TAGS;
        ASSERT_EQ(mpp_prepare(ctx), 0);
    }
};

TEST_F(MppBlockedGhost, FromTheFourthRoundItTakesTheBlockingVertexWithIt)
{
    build();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    int32_t removed = -1;
    ASSERT_EQ(mpp_remove_ghost_vertex(ctx, gh, 0, &removed), 0);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before) << "the first three phases changed the mesh";
    ASSERT_EQ(mpp_remove_ghost_vertex(ctx, gh, 1, &removed), 0);
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(live_vertex(gh));
    EXPECT_FALSE(live_vertex(p1));
    EXPECT_TRUE(live_vertex(p2));
    EXPECT_EQ(ctx->ghost_removed_count, 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppBlockedGhost, ThePassRemovesItInTheFourthRound)
{
    build();
    ASSERT_EQ(mpp_remove_ghost_vertices(ctx), 0);
    EXPECT_FALSE(live_vertex(gh));
    EXPECT_EQ(ctx->ghost_removed_count, 1u);
    EXPECT_EQ(ctx->collapse_count, 2u);  // p1, then the ghost
}

// ---- Tiny edges and slivers ----------------------------------------------------------------

// (2,1) pulled down next to (2,0) on the bottom edge: a tiny side that the
// strict rounds cannot collapse ((2,0) would leave its CAD edge, (2,1) is at
// level 2).
struct MppTinyRounds : MppRemove {
    void build(uint32_t options)
    {
        fill_square(N);
        move_in_plane(g(2, 1), 0.5, 0.001);
        mpp_set_level(&ctx->vertices[g(2, 1) - 1].flags, 2);
        ctx->option_flags |= MPP_RESPECT_TAGS | options;
        ctx->mode_flags |= MPP_VALID;
        ctx->tiny_edge_length = 0.01;
        ASSERT_EQ(mpp_prepare(ctx), 0);
    }
};

TEST_F(MppTinyRounds, RefusalsRunFourStrictRoundsThenOneThatIsNot)
{
    build(MPP_REMOVE_TINY_EDGES);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_remove_tiny_edges(ctx), 0);
    // r = 1.0, 0.7, 0.4, 0.1 refuse; r = 0 without the strict rules
    // collapses, and its next pass finds nothing.
    EXPECT_EQ(statistic("small_edges.candidat.count"), (std::vector<int>{1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(statistic("face.count").size(), 6u);
    EXPECT_FALSE(live_vertex(g(2, 0)));
    EXPECT_EQ(ctx->collapse_count, 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppTinyRounds, WithoutTheRemovalOptionsTheLastRoundDoesNothing)
{
    build(0);
    ASSERT_EQ(mpp_remove_tiny_edges(ctx), 0);
    EXPECT_EQ(statistic("small_edges.candidat.count"), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_TRUE(live_vertex(g(2, 0)) && live_vertex(g(2, 1)));
    EXPECT_EQ(ctx->collapse_count, 0u);
}

struct tiny_case {
    const char *name;
    double x;                    // where (2,2) goes, next to (3,2) at 0.75
    double tiny, optimisation;  // the two lengths
    uint32_t options;
    double sliver_ratio;
    bool collapsed;
};

const tiny_case tiny_cases[] = {
    {"a side below the tiny edge length", 0.7495, 0.001, 0.0, 0, 0.0, true},
    {"a side between the two lengths, not optimised", 0.745, 0.001, 0.01, 0, 0.0, false},
    {"a side between the two lengths, optimised", 0.745, 0.001, 0.01, MPP_OPTIMISE_TINY_EDGES, 0.0, true},
    {"both lengths 0", 0.7495, 0.0, 0.0, MPP_REMOVE_TINY_EDGES, 0.0, false},
    {"slivers below the sliver ratio", 0.74, 1e-6, 0.0, 0, 0.1, true},
    {"slivers above the sliver ratio", 0.74, 1e-6, 0.0, 0, 0.01, false},
};

TEST_F(MppRemove, TinySidesAndSliversGoAsTheLengthsAndRatiosSay)
{
    for (const tiny_case &c : tiny_cases) {
        SCOPED_TRACE(c.name);
        fresh_context();
        fill_square(N);
        move_in_plane(g(2, 2), c.x, 0.5);
        ctx->option_flags |= c.options;
        ctx->tiny_edge_length = c.tiny;
        ctx->tiny_edge_optimisation_length = c.optimisation;
        ctx->sliver_ratio = c.sliver_ratio;
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        ASSERT_EQ(mpp_remove_tiny_edges(ctx), 0);
        EXPECT_EQ(ctx->collapse_count > 0, c.collapsed);
        EXPECT_EQ(live_vertex(g(2, 2)) && live_vertex(g(3, 2)), !c.collapsed);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

TEST_F(MppRemove, TheDuplicateTriangleTestFindsTwoTrianglesOnOneSide)
{
    fill_square(N);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    int32_t ok = -1;
    // (3,2) and (2,3) face each other across (2,2)-(3,3).
    ASSERT_EQ(mpp_collapse_duplicate_triangle_check(ctx, g(3, 2), g(2, 3), &ok), 0);
    EXPECT_EQ(ok, 0);
    ASSERT_EQ(mpp_collapse_duplicate_triangle_check(ctx, g(2, 2), g(3, 2), &ok), 0);
    EXPECT_EQ(ok, 1);
}

TEST_F(MppRemove, ASliverThatTheDuplicateTestRefusesEndsTheRemoval)
{
    // The sliver's shortest side is (2,2)-(3,2); make (2,2) and (3,2) the
    // opposite corners of a pair on (x, y) as well by a triangle (3,2) x y
    // next to (2,2) x y.
    fill_square(N);
    move_in_plane(g(2, 2), 0.74, 0.5);
    const uint32_t x = g(2, 3), y = g(3, 3);
    face_element({g(3, 2), y, x}, 1);  // over (2,2)'s triangle (2,2) (3,3) (2,3)
    ctx->option_flags |= MPP_TINY_EDGE_RESPECT_GEOMETRY;
    ctx->sliver_ratio = 0.1;
    ctx->tiny_edge_length = 1e-6;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    ASSERT_EQ(mpp_remove_tiny_edges(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before);
}

// ---- Bad elements ----------------------------------------------------------------------

TEST_F(MppRemove, BadElementsLoseTheirShortestSideExceptInAFullQuadrangleMesh)
{
    for (bool full_quad : {true, false}) {
        SCOPED_TRACE(full_quad ? "q1.1" : "t1");
        fresh_context();
        fill_square(N);
        move_in_plane(g(2, 2), 0.72, 0.5);
        if (full_quad) ctx->option_flags |= MPP_FULL_QUAD;
        ctx->mode_flags |= MPP_DEBUG;
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        inbox.messages.clear();
        ::testing::internal::CaptureStdout();
        ASSERT_EQ(mpp_collapse_bad_elements(ctx, 0), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        std::string out;
        for (const auto &m : inbox.messages) out += m.text;
        if (full_quad) {
            EXPECT_EQ(ctx->collapse_count, 0u);
            EXPECT_EQ(out, "");
            continue;
        }
        EXPECT_EQ(ctx->collapse_count, 1u);
        EXPECT_FALSE(live_vertex(g(2, 2)) && live_vertex(g(3, 2)));
        // One pass with the collapse, one without.
        EXPECT_EQ(out.compare(0, 19, "!!!ncsopt : 0 | 1 /"), 0) << out;
        EXPECT_NE(out.find("!!!ncsopt : 0 | 0 /"), std::string::npos) << out;
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            if (mpp_element_live(ctx->elements[i])) {
                EXPECT_GE(ctx->elements[i].quality, MPP_BAD_ELEMENT_QUALITY);
            }
        }
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

TEST_F(MppRemove, TheAnisotropicLimitFollowsTheAnisotropyFactor)
{
    for (double factor : {0.0, 0.5}) {
        SCOPED_TRACE(factor);
        fresh_context();
        fill_square(N);
        move_in_plane(g(2, 2), 0.72, 0.5);
        ctx->option_flags |= MPP_ANISOTROPIC;
        ctx->anisotropy_factor = factor;
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_collapse_bad_elements(ctx, 0), 0);
        // Limit 1e-6 without a factor, 0.15 with 0.5: the triangle of
        // quality about 0.10 below (2,2) goes only with the factor.
        EXPECT_EQ(ctx->collapse_count, factor > 0.0 ? 1u : 0u);
    }
}

// ---- Through the driver -----------------------------------------------------------------

TEST_F(MppRemove, APeriodicImageThatCannotFollowFailsThePassesWithoutALeak)
{
    // The left side periodic with the right one; the tiny left side
    // (0,1)-(0,2) has two tiny images sharing (N,1): once (N,1) went into
    // one, the other has nothing left to move.
    fill_square(N);
    make_sides_periodic(N);
    const uint32_t extra = add_edge(g(N, 1), g(N - 1, 1));
    ctx->vertices[g(N - 1, 1) - 1].periodic_id = 3;
    ctx->edges[extra - 1].periodic_id = 2;
    move_in_plane(g(0, 2), 0.0, 0.2505);
    move_in_plane(g(N, 2), 1.0, 0.2505);
    move_in_plane(g(N - 1, 1), 0.9995, 0.25);
    ctx->tiny_edge_length = 0.001;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    EXPECT_EQ(mpp_run_passes(ctx), -1);
    // The fixture frees the context; the leak check follows.
}

TEST_F(MppRemove, EveryAllocationFailureOfTheOptimisationPassesIsReportedWithoutALeak)
{
    for (int64_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        fresh_context();
        fill_square(N);
        move_in_plane(g(2, 2), 0.72, 0.5);
        move_in_plane(g(1, 1), 0.2495, 0.25);
        move_in_plane(g(1, 3), 0.3, 0.7);
        ctx->option_flags |= MPP_OPTIMISATION | MPP_RESPECT_TAGS | MPP_CORRECT_INTERSECTIONS |
                             MPP_TINY_EDGE_AVOID_INTERSECTIONS | MPP_REMOVE_SLIVERS;
        ctx->tiny_edge_length = 0.001;
        ctx->sliver_ratio = 0.05;
        ASSERT_EQ(mpp_prepare(ctx), 0);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = mpp_run_passes(ctx);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0);
            EXPECT_GT(ctx->collapse_count, 0u);
            EXPECT_GT(ctx->swap_count, 0u);
            break;
        }
        // A grid falls back to less room, a lost message is no failure; the
        // intersection repair's memory failure is a warning (status 1) with
        // its message.
        if (status == 1) {
            bool warned = false;
            for (const auto &m : inbox.messages)
                warned = warned || m.text == "Not enough memory for intersection prevention algorithm. Abort the process.\n";
            EXPECT_TRUE(warned);
        } else {
            EXPECT_TRUE(status == -5 || status == 0) << status;
        }
    }
}

}  // namespace
