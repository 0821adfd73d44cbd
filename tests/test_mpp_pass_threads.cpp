// The optimisation passes give the same mesh whatever the thread count of
// their read-only scans (and of the preparation and the stamps before
// them): on a meshed torus, as meshed and perturbed, the swap
// sweeps with the bad-element collapse between them (first and second run,
// the second with the intersection checks) leave the elements, vertices,
// stamps and counts of sweeps that look every neighbour up in the balls and
// try every swap, on 1, 2 and 8 threads; the tiny edge and sliver removal
// leaves on 2 and 8 threads what it leaves on one.  A failing allocation of
// their scans is reported.  The exact geometry projection of vertices
// nudged off the torus leaves the same context on 1, 2 and 8 threads, and
// a failing allocation of the threaded projection is reported or done
// without.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_remove.h"
#include "postproc/mpp_swap.h"
#include "support/meshed_model.h"
#include "support/mpp_perturb.h"
#include "support/mpp_reference_sweep.h"
#include "suite/alloc_testing.h"

namespace {

// About 10^4 triangles: enough for the scans to run in chunks.
constexpr double MESH_SIZE = 0.1;

nvtest::meshed_model &torus()
{
    static nvtest::meshed_model t(nvtest::make_torus, MESH_SIZE);
    return t;
}

// What the passes leave: every element's corners, tag, flags, stamp and
// quality, every vertex's coordinates and flags, the counts and the stamp.
struct outcome {
    std::vector<uint32_t> elements;
    std::vector<double> values;
    uint32_t swaps = 0, collapses = 0, stamp = 0;

    bool operator==(const outcome &o) const
    {
        return elements == o.elements && values == o.values && swaps == o.swaps && collapses == o.collapses &&
               stamp == o.stamp;
    }
};

outcome outcome_of(const mpp_context *ctx)
{
    outcome r;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        r.elements.insert(r.elements.end(), {el.vertices[0], el.vertices[1], el.vertices[2], el.vertices[3], el.tag,
                                             el.flags, el.stamp});
        r.values.push_back(el.quality);
    }
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        r.values.insert(r.values.end(), {v.xyz[0], v.xyz[1], v.xyz[2]});
        r.elements.push_back(v.flags);
    }
    r.swaps = ctx->swap_count;
    r.collapses = ctx->collapse_count;
    r.stamp = ctx->sweep_stamp;
    return r;
}

enum pass_kind { FIRST_RUN, SECOND_RUN, TINY_EDGES, PROJECTION };

// The pass; `plain` for the sweeps without their scan.
int run_pass(mpp_context *ctx, pass_kind pass, bool plain)
{
    if (pass == PROJECTION) return mpp_project_exact_geometry(ctx);
    if (pass == TINY_EDGES) {
        ctx->option_flags |= MPP_REMOVE_TINY_EDGES | MPP_REMOVE_SLIVERS;
        ctx->tiny_edge_length = 0.5 * MESH_SIZE;
        ctx->sliver_ratio = 0.1;
        return mpp_remove_tiny_edges(ctx);
    }
    const int32_t second_run = pass == SECOND_RUN;
    if (second_run) ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
    const auto sweeps = [&] { return plain ? nvtest::reference_sweeps(ctx, second_run) : mpp_swap_sweep(ctx, second_run); };
    int status = sweeps();
    if (!status) status = mpp_collapse_bad_elements(ctx, second_run);
    if (!status) status = sweeps();
    return status;
}

TEST(MppPassThreads, ThePassesLeaveTheSameMeshOnAnyThreadCount)
{
    nvtest::meshed_model &t = torus();
    ASSERT_EQ(t.status, 0);
    ASSERT_GT(t.triangles, 8000);
    struct pass_case {
        pass_kind pass;
        bool perturbed;
    };
    const pass_case cases[] = {{FIRST_RUN, false}, {FIRST_RUN, true}, {SECOND_RUN, true}, {TINY_EDGES, false},
                               {TINY_EDGES, true}};
    for (const pass_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pass " << c.pass << " perturbed " << c.perturbed);
        outcome reference;
        // Threads 0: the plain sweeps (the tiny edge removal on one thread).
        for (int32_t threads : {0, 1, 2, 8}) {
            SCOPED_TRACE(threads);
            if (threads == 1 && c.pass == TINY_EDGES) continue;
            mpp_context *ctx = t.build();
            ASSERT_NE(ctx, nullptr);
            ctx->thread_count = threads == 0 ? 1 : threads;
            ASSERT_EQ(mpp_prepare(ctx), 0);
            if (c.perturbed) {
                ASSERT_EQ(nvtest::mpp_perturb(ctx, 7), 0);
            }
            mpp_reset_stamps(ctx);
            if (c.pass == SECOND_RUN) {
                // The second run's start: the elements around the edges
                // stamped anew.
                ++ctx->sweep_stamp;
                mpp_stamp_edge_surroundings(ctx);
            }
            const int status = run_pass(ctx, c.pass, threads == 0);
            const outcome o = outcome_of(ctx);
            mpp_context_free(ctx);
            ASSERT_EQ(status, 0);
            if (threads == 0) {
                reference = o;
                if (c.perturbed) {
                    EXPECT_GT(o.swaps + o.collapses, 0u);
                }
                continue;
            }
            EXPECT_TRUE(o == reference);
        }
    }
}

// What the projection leaves: the pass outcome, every location's flags,
// exact entity and parameters, the off-geometry list in its order and the
// counters.
struct projection_outcome {
    outcome mesh;
    std::vector<uint32_t> flags;
    std::vector<const void *> entities;
    std::vector<double> params;
    std::vector<int32_t> off_geometry;
    std::vector<uint32_t> counts;

    bool operator==(const projection_outcome &o) const
    {
        return mesh == o.mesh && flags == o.flags && entities == o.entities && params == o.params &&
               off_geometry == o.off_geometry && counts == o.counts;
    }
};

// The torus's context with every third vertex moved off its locations'
// points by a share of the mesh size that the moves back accept or refuse,
// by direction and size; null when it cannot be made.
mpp_context *nudged_torus(int32_t threads)
{
    constexpr int32_t NUDGED_EVERY = 3;
    constexpr double NUDGE = 0.1 * MESH_SIZE;
    mpp_context *ctx = torus().build();
    if (!ctx) return nullptr;
    if (mpp_prepare(ctx) != 0) {
        mpp_context_free(ctx);
        return nullptr;
    }
    for (int32_t i = 0; i < ctx->vertex_count; i += NUDGED_EVERY) {
        const double s = NUDGE * (1 + i % 5);
        const double d[3] = {s * std::sin(i), s * std::cos(i), s * std::sin(0.5 * i)};
        for (int c = 0; c < 3; ++c) ctx->vertices[i].xyz[c] += d[c];
    }
    mpp_reset_stamps(ctx);
    ctx->thread_count = threads;
    return ctx;
}

projection_outcome projection_outcome_of(const mpp_context *ctx, const mpp_projection_counts &counts)
{
    projection_outcome o;
    o.mesh = outcome_of(ctx);
    for (int32_t i = 0; i < ctx->vertex_location_count; ++i) {
        const mpp_vertex_location &loc = ctx->vertex_locations[i];
        o.flags.push_back(loc.flags);
        o.entities.push_back(loc.exact_entity);
        o.params.insert(o.params.end(), {loc.exact_params[0], loc.exact_params[1]});
    }
    if (const int_hash *off = ctx->off_geometry_vertices)
        o.off_geometry.assign(off->keys + 1, off->keys + 1 + off->count);
    o.counts.assign(counts.counts, counts.counts + MPP_PROJECTION_COUNTER_COUNT);
    return o;
}

TEST(MppPassThreads, TheProjectionLeavesTheSameContextOnAnyThreadCount)
{
    nvtest::meshed_model &t = torus();
    ASSERT_EQ(t.status, 0);
    projection_outcome reference;
    for (int32_t threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        mpp_context *ctx = nudged_torus(threads);
        ASSERT_NE(ctx, nullptr);
        mpp_projection_counts counts{};
        const int status = mpp_project_exact_geometry_counted(ctx, &counts);
        const projection_outcome o = projection_outcome_of(ctx, counts);
        mpp_context_free(ctx);
        ASSERT_EQ(status, 0);
        if (threads == 1) {
            reference = o;
            // Moves made locations exact, and some vertices stayed off.
            EXPECT_GT(counts.counts[MPP_PROJECTION_SURFACE], 0u);
            EXPECT_GT(counts.counts[MPP_MISSING_EXACT], 0u);
            continue;
        }
        EXPECT_TRUE(o == reference);
    }
}

// The threaded projection with one of its allocations failing: each of
// the first ones (the trials' and then the arrays of the waves of the
// vertices run again with their moves), and points spread over the rest
// (the waves' chunks, the listing): -5, or 0 with the context that one
// thread leaves (a run that does without the memory).
TEST(MppPassThreads, AFailingAllocationOfTheThreadedProjectionIsReportedOrDoneWithout)
{
    nvtest::meshed_model &t = torus();
    ASSERT_EQ(t.status, 0);
    mpp_context *ctx = nudged_torus(1);
    ASSERT_NE(ctx, nullptr);
    mpp_projection_counts counts{};
    ASSERT_EQ(mpp_project_exact_geometry_counted(ctx, &counts), 0);
    const projection_outcome reference = projection_outcome_of(ctx, counts);
    mpp_context_free(ctx);
    ctx = nudged_torus(2);
    ASSERT_NE(ctx, nullptr);
    norvane_alloc_test_reset();
    ASSERT_EQ(mpp_project_exact_geometry(ctx), 0);
    const int64_t calls = norvane_alloc_test_call_count();
    mpp_context_free(ctx);
    constexpr int64_t FIRST_POINTS = 80, SPREAD_POINTS = 16;
    int64_t done_without = 0;
    for (int64_t k = 1; k <= FIRST_POINTS + SPREAD_POINTS; ++k) {
        const int64_t n = k <= FIRST_POINTS ? k : calls * (k - FIRST_POINTS) / SPREAD_POINTS;
        SCOPED_TRACE(testing::Message() << "allocation " << n << " of " << calls);
        ctx = nudged_torus(2);
        ASSERT_NE(ctx, nullptr);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        counts = mpp_projection_counts{};
        const int status = mpp_project_exact_geometry_counted(ctx, &counts);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (status == 0) {
            EXPECT_TRUE(projection_outcome_of(ctx, counts) == reference);
            done_without += failed;
        } else {
            EXPECT_EQ(status, NORVANE_STATUS_NOMEM);
            EXPECT_TRUE(failed);
        }
        mpp_context_free(ctx);
    }
    // The waves' own arrays are among the allocations that the run does
    // without.
    EXPECT_GT(done_without, 0);
}

// The first allocations of the passes on two threads (the sweep's and the
// gathering's own arrays, the projection's outcomes and chunk arrays among
// them) fail in turn: -5, or 0 when the pass
// does without.
TEST(MppPassThreads, AFailingAllocationOfTheScansIsReported)
{
    nvtest::meshed_model &t = torus();
    ASSERT_EQ(t.status, 0);
    for (pass_kind pass : {FIRST_RUN, TINY_EDGES, PROJECTION})
        for (int64_t n = 1; n <= 12; ++n) {
            SCOPED_TRACE(testing::Message() << "pass " << pass << " allocation " << n);
            mpp_context *ctx = t.build();
            ASSERT_NE(ctx, nullptr);
            ASSERT_EQ(mpp_prepare(ctx), 0);
            mpp_reset_stamps(ctx);
            ctx->thread_count = 2;
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = run_pass(ctx, pass, false);
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            mpp_context_free(ctx);
            if (failed) {
                EXPECT_TRUE(status == NORVANE_STATUS_NOMEM || status == 0) << status;
            } else {
                EXPECT_EQ(status, 0);
            }
        }
}

}  // namespace
