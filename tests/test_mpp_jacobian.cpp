// The Jacobian correction of quadratic elements: the first correction
// moving nodes within their window (not at a corner between two CAD edges,
// periodic images together or not at all), the straightening of the second,
// the quadrangle split along the better diagonal, the final check and its
// reports; the driver with the library's operators; end to end through the
// compute step with quadratic elements, and the figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "postproc/mpp_collapse.h"
#include "postproc/mpp_jacobian.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_quadratic.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_quadratic_fixture.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"

namespace {

int invalid_count(const mpp_context *ctx)
{
    int n = 0;
    for (int32_t e = 1; e <= ctx->element_count; ++e)
        if (mpp_element_live(ctx->elements[e - 1])) n += mpp_element_p2_check(ctx, static_cast<uint32_t>(e), nullptr, nullptr, nullptr);
    return n;
}

bool is_straight(const mpp_context *ctx, uint32_t n)
{
    const mpp_vertex &v = ctx->vertices[n - 1];
    return v.location_count == 1 && ctx->vertex_locations[v.locations[0]].kind == MPP_LOCATION_STRAIGHT_NODE;
}

struct MppJacobian : nvtest::mpp_quadratic_fixture {
    nvtest::mpp_baseline base;
    // The square's n x n grid, prepared, with its quadratic nodes.
    void quadratic_square(int32_t n)
    {
        fill_square(n);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        base = nvtest::mpp_snapshot(ctx);
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    }
    double *xyz(uint32_t v) { return ctx->vertices[v - 1].xyz; }
};

TEST_F(MppJacobian, AFoldAtACornerBetweenTwoCadEdgesIsLeftByTheFirstCorrectionAndStraightenedByTheSecond)
{
    quadratic_square(1);
    // Element 1 is (0,0), (1,0), (1,1): its corner 2 joins the bottom and
    // the right side.  The bottom node pulled up near (1, 0).
    const uint32_t bottom = ctx->elements[0].mid_nodes[0], right = ctx->elements[0].mid_nodes[1];
    xyz(bottom)[0] = 0.9;
    xyz(bottom)[1] = 0.3;
    int corner = 0;
    ASSERT_EQ(mpp_element_p2_check(ctx, 1, &corner, nullptr, nullptr), 1);
    ASSERT_EQ(corner, 2);
    mpp_correction_counts counts{};
    ASSERT_EQ(mpp_correct_jacobians_counted(ctx, &counts), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_EQ(counts.invalid_before, 1);
    EXPECT_EQ(counts.moved, 0);
    // From round 10 on an unchanged list ends the rounds.
    EXPECT_EQ(counts.rounds, 10);
    EXPECT_EQ(xyz(bottom)[0], 0.9);
    EXPECT_EQ(xyz(bottom)[1], 0.3);
    ASSERT_EQ(mpp_straighten_jacobians(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_EQ(mpp_element_p2_check(ctx, 1, nullptr, nullptr, nullptr), 0);
    for (uint32_t n : {bottom, right}) {
        EXPECT_TRUE(is_straight(ctx, n));
        // A straight node on a side along a CAD edge carries the mark 1.
        EXPECT_EQ(ctx->vertex_locations[ctx->vertices[n - 1].locations[0]].exact_params[0], 1.0);
        EXPECT_TRUE(ctx->straightened_nodes && int_hash_find(ctx->straightened_nodes, static_cast<int32_t>(n)));
    }
    EXPECT_DOUBLE_EQ(xyz(bottom)[0], 0.5);
    EXPECT_EQ(xyz(bottom)[1], 0.0);
    EXPECT_TRUE(ctx->mode_flags & MPP_JACOBIAN_UNCORRECTED);
    // Everything valid: the final check lists nothing.
    ASSERT_EQ(mpp_list_invalid_jacobians(ctx), 0);
    EXPECT_EQ(ctx->invalid_jacobian_elements, nullptr);
    EXPECT_FALSE(ctx->mode_flags & MPP_JACOBIAN_LEFT);
}

TEST_F(MppJacobian, TheFirstCorrectionMovesAFoldingNodeOnTheSurfaceWithinItsWindow)
{
    quadratic_square(2);
    // The diagonal node of element 1 ((0,0), (0.5,0), (0.5,0.5)) pushed
    // down to the bottom side.
    const uint32_t node = ctx->elements[0].mid_nodes[2];
    const uint32_t a = ctx->elements[0].vertices[2], b = ctx->elements[0].vertices[0];
    xyz(node)[0] = 0.3;
    xyz(node)[1] = 0.02;
    ASSERT_GT(invalid_count(ctx), 0);
    mpp_correction_counts counts{};
    ASSERT_EQ(mpp_correct_jacobians_counted(ctx, &counts), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_GE(counts.moved, 1);
    EXPECT_LE(counts.rounds, 11);
    EXPECT_EQ(invalid_count(ctx), 0);
    // On the plane, its uv the same point, in the window of the first round
    // (squared distance ratio 0.5 within 10 %).
    const mpp_vertex &m = ctx->vertices[node - 1];
    EXPECT_EQ(m.xyz[2], 0.0);
    ASSERT_EQ(m.location_count, 1);
    const mpp_vertex_location &l = ctx->vertex_locations[m.locations[0]];
    EXPECT_EQ(l.kind, MPP_LOCATION_FACE);
    EXPECT_NEAR(l.params[0], m.xyz[0], 1e-15);
    EXPECT_NEAR(l.params[1], m.xyz[1], 1e-15);
    const double da = vec3_dist2(m.xyz, xyz(a)), db = vec3_dist2(m.xyz, xyz(b));
    EXPECT_NEAR(da / (da + db), 0.5, 0.05 + 1e-12);
    for (int32_t e = 0; e < ctx->element_count; ++e) EXPECT_TRUE(ctx->elements[e].flags & MPP_JACOBIAN_VALID);
}

TEST_F(MppJacobian, TheSecondCorrectionStraightensTheNodesAtTheFoldingCornerOnly)
{
    quadratic_square(2);
    const uint32_t node = ctx->elements[0].mid_nodes[2];
    xyz(node)[0] = 0.3;
    xyz(node)[1] = 0.02;
    int corner = 0;
    ASSERT_EQ(mpp_element_p2_check(ctx, 1, &corner, nullptr, nullptr), 1);
    std::vector<uint32_t> at_corner = {ctx->elements[0].mid_nodes[corner - 1], ctx->elements[0].mid_nodes[(corner + 1) % 3]};
    ASSERT_EQ(mpp_straighten_jacobians(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_EQ(invalid_count(ctx), 0);
    int straight = 0;
    for (int32_t v = 1; v <= ctx->vertex_count; ++v) straight += (ctx->vertices[v - 1].flags & MPP_QUADRATIC_NODE) && is_straight(ctx, static_cast<uint32_t>(v));
    for (uint32_t n : at_corner) EXPECT_TRUE(is_straight(ctx, n));
    EXPECT_EQ(straight, 2);
}

TEST_F(MppJacobian, AnInvalidQuadrangleIsSplitAlongItsBetterDiagonalAndAValidOneIsNot)
{
    // 25 separate quadrangles of side 0.15 on the square, their nodes
    // then moved at random.
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) {
            const double u = 0.02 + 0.2 * i, v = 0.02 + 0.2 * j, h = 0.15;
            const uint32_t a = on_face(face, u, v), b = on_face(face, u + h, v), c = on_face(face, u + h, v + h),
                           d = on_face(face, u, v + h);
            element_on(face, {a, b, c, d});
        }
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offset(-0.06, 0.06);
    const int32_t quads = ctx->element_count;
    for (int32_t e = 1; e < quads; ++e) {  // the last one stays straight
        const mpp_element &q = ctx->elements[e - 1];
        for (uint32_t n : {q.mid_nodes[0], q.mid_nodes[1], q.mid_nodes[2], q.mid_nodes[3], q.centre_node}) {
            xyz(n)[0] += offset(random);
            xyz(n)[1] += offset(random);
        }
    }
    // What each quadrangle's corner triangles say, before.
    const int corners[4][3] = {{0, 1, 2}, {3, 0, 2}, {0, 1, 3}, {2, 3, 1}};
    const int nodes[4][3] = {{0, 1, 4}, {3, 4, 2}, {0, 4, 3}, {2, 4, 1}};
    struct expectation {
        bool valid;
        int s02, s13;
        uint32_t c[4], n[5];
    };
    std::vector<expectation> expected;
    for (int32_t e = 1; e <= quads; ++e) {
        const mpp_element &q = ctx->elements[e - 1];
        expectation x{mpp_element_p2_check(ctx, static_cast<uint32_t>(e), nullptr, nullptr, nullptr) == 0, 0, 0, {}, {}};
        std::copy(q.vertices, q.vertices + 4, x.c);
        const uint32_t n[5] = {q.mid_nodes[0], q.mid_nodes[1], q.mid_nodes[2], q.mid_nodes[3], q.centre_node};
        std::copy(n, n + 5, x.n);
        for (int t = 0; t < 4; ++t) {
            const double *tc[3] = {xyz(x.c[corners[t][0]]), xyz(x.c[corners[t][1]]), xyz(x.c[corners[t][2]])};
            const double *tm[3] = {xyz(n[nodes[t][0]]), xyz(n[nodes[t][1]]), xyz(n[nodes[t][2]])};
            int k = 0;
            double v = 0.0;
            const int bad = mpp_p2_triangle_check(ctx, tc, tm, &k, &v, nullptr) != 0.0;
            (t < 2 ? x.s02 : x.s13) += bad;
        }
        expected.push_back(x);
    }
    ASSERT_EQ(mpp_split_invalid_quads(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    uint32_t splits = 0;
    int seen13 = 0, seen02 = 0;
    for (int32_t e = 1; e <= quads; ++e) {
        const expectation &x = expected[e - 1];
        const mpp_element &q = ctx->elements[e - 1];
        if (x.valid) {
            EXPECT_EQ(q.vertex_count, 4) << e;
            continue;
        }
        ASSERT_EQ(q.vertex_count, 3) << e;
        ++splits;
        // Along 1-3 when it is not worse, the quadrangle keeping (c0, c1, c3).
        const bool along13 = x.s13 <= x.s02;
        (along13 ? seen13 : seen02)++;
        const std::vector<uint32_t> kept = along13 ? std::vector<uint32_t>{x.c[0], x.c[1], x.c[3]}
                                                   : std::vector<uint32_t>{x.c[0], x.c[1], x.c[2]};
        EXPECT_EQ(std::vector<uint32_t>(q.vertices, q.vertices + 3), kept) << e;
        EXPECT_EQ(q.mid_nodes[along13 ? 1 : 2], x.n[4]);  // the centre is the diagonal's node
        EXPECT_EQ(q.centre_node, 0u);
        EXPECT_TRUE(q.flags & MPP_QUADRATIC_ELEMENT);
    }
    EXPECT_EQ(ctx->quad_split_count, splits);
    EXPECT_EQ(ctx->element_count, quads + static_cast<int32_t>(splits));
    EXPECT_GT(seen13, 0);
    EXPECT_GT(seen02, 0);
    EXPECT_TRUE(expected.back().valid);
}

TEST_F(MppJacobian, AQuadrangleIsNotSplitAlongADiagonalThatAnotherElementHolds)
{
    // A folded quadrangle and two triangles that already join its opposite
    // corners (a pinched strip): a split would give those vertex pairs a
    // second side.
    const uint32_t a = on_face(face, 0.2, 0.2), b = on_face(face, 0.6, 0.2), c = on_face(face, 0.6, 0.6),
                   d = on_face(face, 0.2, 0.6), x = on_face(face, 0.9, 0.9), y = on_face(face, 0.1, 0.9);
    const uint32_t quad = element_on(face, {a, b, c, d});
    element_on(face, {b, x, d});
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    xyz(ctx->elements[quad - 1].centre_node)[0] = 0.25;
    ASSERT_EQ(mpp_element_p2_check(ctx, quad, nullptr, nullptr, nullptr), 1);
    // b-d would be taken on the tie; it is held, so the split goes along a-c.
    ASSERT_EQ(mpp_split_quad(ctx, quad), 0);
    EXPECT_EQ(ctx->elements[quad - 1].vertex_count, 3);
    EXPECT_EQ(std::vector<uint32_t>(ctx->elements[quad - 1].vertices, ctx->elements[quad - 1].vertices + 3),
              (std::vector<uint32_t>{a, b, c}));
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // A second such quadrangle with both diagonals taken stays whole.
    const uint32_t p = on_face(face, 0.3, 0.7), q = on_face(face, 0.5, 0.7), r = on_face(face, 0.5, 0.9),
                   t = on_face(face, 0.3, 0.9);
    ctx->option_flags &= ~static_cast<uint32_t>(MPP_QUADRATIC_READY);
    const uint32_t other = element_on(face, {p, q, r, t});
    element_on(face, {p, y, r});
    element_on(face, {q, x, t});
    ctx->option_flags &= ~static_cast<uint32_t>(MPP_ADJACENCY_READY | MPP_QUALITY_READY);
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    xyz(ctx->elements[other - 1].centre_node)[0] = 0.32;
    ASSERT_EQ(mpp_element_p2_check(ctx, other, nullptr, nullptr, nullptr), 1);
    const int32_t elements = ctx->element_count;
    ASSERT_EQ(mpp_split_quad(ctx, other), 0);
    EXPECT_EQ(ctx->element_count, elements);
    EXPECT_EQ(ctx->elements[other - 1].vertex_count, 4);
}

TEST_F(MppJacobian, ElementsLeftInvalidAreReportedWithTheirOutputIds)
{
    // The square's two triangles and a quadrangle of its own, folded
    // through its centre.
    fill_square(1);
    const uint32_t p = on_face(face, 0.5, 0.1), q = on_face(face, 0.9, 0.1), r = on_face(face, 0.9, 0.5),
                   s = on_face(face, 0.5, 0.5);
    const uint32_t quad = element_on(face, {p, q, r, s});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    xyz(ctx->elements[quad - 1].centre_node)[0] = 1.5;
    // The diagonal's node pushed deep into element 1 ((0,0), (1,0), (1,1)).
    const uint32_t node = ctx->elements[0].mid_nodes[2];
    xyz(node)[0] = 0.95;
    xyz(node)[1] = 0.05;
    ASSERT_EQ(mpp_list_invalid_jacobians(ctx), 0);
    ASSERT_NE(ctx->invalid_jacobian_elements, nullptr);
    EXPECT_TRUE(ctx->mode_flags & MPP_JACOBIAN_LEFT);
    std::set<int32_t> listed(ctx->invalid_jacobian_elements->data,
                             ctx->invalid_jacobian_elements->data + ctx->invalid_jacobian_elements->count);
    EXPECT_EQ(listed, (std::set<int32_t>{1, static_cast<int32_t>(quad)}));
    ASSERT_EQ(mpp_build_node_elements(ctx), 0);
    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    std::map<int32_t, int32_t> reported;  // code -> datum
    for (const auto &m : inbox.messages)
        if (m.code == 3008425 || m.code == 3008424) {
            reported[m.code] = m.integers.empty() ? -1 : m.integers[0];
            EXPECT_EQ(m.text, m.code == 3008425 ? "Triangle with id " + std::to_string(m.integers[0]) + " has an invalid jacobian\n"
                                                 : "Quad with id " + std::to_string(m.integers[0]) + " has an invalid jacobian\n");
        }
    EXPECT_EQ(reported[3008425], static_cast<int32_t>(ctx->triangle_output_ids[1]));
    EXPECT_EQ(reported[3008424], static_cast<int32_t>(ctx->quadrangle_output_ids[quad]));
    EXPECT_EQ(ctx->invalid_jacobian_elements, nullptr);  // consumed by the report
    norvane_mesh_delete(mesh);
}

using MppJacobianPeriodic = nvtest::mpp_periodic_squares_fixture;

TEST_F(MppJacobianPeriodic, ANodeWithPeriodicImagesMovesWithThemOrNotAtAll)
{
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    ASSERT_EQ(mpp_number_periodic_nodes(ctx), 0);
    ASSERT_EQ(mpp_align_periodic_nodes(ctx), 0);
    // The diagonal node of the left square and its image pushed towards
    // corner (1, 0) alike: both lower triangles fold.
    const uint32_t node = ctx->elements[0].mid_nodes[2], image = ctx->elements[2].mid_nodes[2];
    ASSERT_EQ(ctx->vertices[node - 1].periodic_id, ctx->vertices[image - 1].periodic_id);
    auto push = [&](uint32_t n, double x0) {
        ctx->vertices[n - 1].xyz[0] = x0 + 0.75;
        ctx->vertices[n - 1].xyz[1] = 0.15;
    };
    push(node, 0.0);
    push(image, 2.0);
    ASSERT_EQ(mpp_element_p2_check(ctx, 1, nullptr, nullptr, nullptr), 1);
    ASSERT_EQ(mpp_element_p2_check(ctx, 3, nullptr, nullptr, nullptr), 1);
    // The image's other triangle spoiled beyond repair by this node: the
    // node cannot move alone.
    const uint32_t spoiled = ctx->elements[3].mid_nodes[1];
    const double kept[3] = {ctx->vertices[spoiled - 1].xyz[0], ctx->vertices[spoiled - 1].xyz[1], 0.0};
    ctx->vertices[spoiled - 1].xyz[0] = 2.2;
    ctx->vertices[spoiled - 1].xyz[1] = 0.1;
    mpp_jacobian_work *work = nullptr;
    ASSERT_EQ(mpp_jacobian_work_new(ctx, &work), 0);
    ASSERT_EQ(mpp_compute_side_margins(ctx), 0);
    int corner = 0;
    ASSERT_EQ(mpp_element_p2_check(ctx, 1, &corner, nullptr, nullptr), 1);
    int moved = 1;
    int32_t largest = 0;
    const double before[3] = {ctx->vertices[node - 1].xyz[0], ctx->vertices[node - 1].xyz[1], 0.0};
    // While the image's element cannot stay valid, neither node moves.
    ASSERT_EQ(mpp_correct_element_jacobian(ctx, work, 1, corner, &moved, &largest), 0);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(ctx->vertices[node - 1].xyz[0], before[0]);
    EXPECT_EQ(ctx->vertices[image - 1].xyz[0], 2.75);
    // Repaired, the same correction moves the node, and the image with it.
    ctx->vertices[spoiled - 1].xyz[0] = kept[0];
    ctx->vertices[spoiled - 1].xyz[1] = kept[1];
    ASSERT_EQ(mpp_correct_element_jacobian(ctx, work, 1, corner, &moved, &largest), 0);
    mpp_jacobian_work_free(work);
    EXPECT_EQ(moved, 1);
    EXPECT_NE(ctx->vertices[node - 1].xyz[0], before[0]);
    EXPECT_NEAR(ctx->vertices[image - 1].xyz[0], ctx->vertices[node - 1].xyz[0] + 2.0, 1e-9);
    EXPECT_NEAR(ctx->vertices[image - 1].xyz[1], ctx->vertices[node - 1].xyz[1], 1e-9);
    EXPECT_EQ(largest, 1);
    EXPECT_EQ(mpp_element_p2_check(ctx, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(mpp_element_p2_check(ctx, 3, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST(MppJacobianOperators, TheDriverReachesTheQuadraticPasses)
{
    const mpp_operators *ops = mpp_default_operators();
    EXPECT_EQ(ops->chordal_refinement, &mpp_chordal_refinement);
    EXPECT_EQ(ops->build_quadratic_nodes, &mpp_build_quadratic_nodes);
    EXPECT_EQ(ops->number_periodic_nodes, &mpp_number_periodic_nodes);
    EXPECT_EQ(ops->align_periodic_nodes, &mpp_align_periodic_nodes);
    EXPECT_EQ(ops->correct_jacobians, &mpp_correct_jacobians);
    EXPECT_EQ(ops->split_invalid_quads, &mpp_split_invalid_quads);
    EXPECT_EQ(ops->straighten_jacobians, &mpp_straighten_jacobians);
    EXPECT_EQ(ops->list_invalid_jacobians, &mpp_list_invalid_jacobians);
}

}  // namespace

namespace {

// Every allocation of a pass fails once in turn: the pass returns -5 and
// the context stays freeable (the leak check of the fixture runs at the
// end); with no failure left the pass succeeds.
struct MppQuadraticMemory : nvtest::mpp_quadratic_fixture {
    template <class Build, class Pass>
    void every_failure(Build &&build, Pass &&pass)
    {
        for (int64_t n = 1;; ++n) {
            mpp_context_free(ctx);
            ctx = mpp_context_new(context);
            ASSERT_NE(ctx, nullptr);
            ctx->element_order = 2;
            ctx->mode_flags |= MPP_SCALED_JACOBIAN;
            ctx->scaled_jacobian_threshold = 0.001;
            build();
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = pass();
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            if (!failed) {
                EXPECT_EQ(status, 0);
                EXPECT_GT(n, 1);
                break;
            }
            ASSERT_EQ(status, -5) << "allocation " << n;
        }
    }
    // A folded grid: the square's 2 x 2 grid with its nodes, the diagonal
    // node of element 1 pushed onto the bottom side.
    void folded_square()
    {
        fill_square(2);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
        const uint32_t node = ctx->elements[0].mid_nodes[2];
        ctx->vertices[node - 1].xyz[0] = 0.3;
        ctx->vertices[node - 1].xyz[1] = 0.02;
    }
};

TEST_F(MppQuadraticMemory, TheNodePassAndThePeriodicPasses)
{
    every_failure(
        [&] {
            fill_square(2);
            const uint32_t a = on_face(face, 0.1, 0.1), b = on_face(face, 0.4, 0.1), c = on_face(face, 0.4, 0.4),
                           d = on_face(face, 0.1, 0.4);
            element_on(face, {a, b, c, d});
            ASSERT_EQ(mpp_prepare(ctx), 0);
        },
        [&] { return mpp_build_quadratic_nodes(ctx); });
    every_failure(
        [&] {
            const double uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
            for (int copy = 0; copy < 2; ++copy) {
                uint32_t v[4];
                for (int k = 0; k < 4; ++k) {
                    v[k] = on_face(face, uv[k][0], uv[k][1]);
                    ctx->vertices[v[k] - 1].periodic_id = static_cast<uint32_t>(k + 1);
                }
                element_on(face, {v[0], v[1], v[2]});
                element_on(face, {v[0], v[2], v[3]});
            }
            for (int32_t e = 0; e < ctx->element_count; ++e) ctx->elements[e].periodic_id = static_cast<uint32_t>(e % 2 + 1);
            ctx->max_vertex_periodic_id = 4;
            ASSERT_EQ(mpp_prepare_steps(ctx), 0);
            ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
        },
        [&] {
            const int status = mpp_number_periodic_nodes(ctx);
            return status ? status : mpp_align_periodic_nodes(ctx);
        });
}

TEST_F(MppQuadraticMemory, TheCorrectionsTheSplitAndTheFinalCheck)
{
    every_failure([&] { folded_square(); }, [&] { return mpp_correct_jacobians(ctx); });
    every_failure([&] { folded_square(); }, [&] { return mpp_straighten_jacobians(ctx); });
    every_failure([&] { folded_square(); }, [&] { return mpp_list_invalid_jacobians(ctx); });
    every_failure(
        [&] {
            for (int i = 0; i < 3; ++i) {
                const double u = 0.05 + 0.3 * i;
                const uint32_t a = on_face(face, u, 0.1), b = on_face(face, u + 0.2, 0.1), c = on_face(face, u + 0.2, 0.3),
                               d = on_face(face, u, 0.3);
                element_on(face, {a, b, c, d});
            }
            ASSERT_EQ(mpp_prepare_steps(ctx), 0);
            ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
            for (int32_t e = 0; e < ctx->element_count; ++e) ctx->vertices[ctx->elements[e].centre_node - 1].xyz[0] += 0.09;
        },
        [&] { return mpp_split_invalid_quads(ctx); });
}

TEST_F(MppQuadraticMemory, AQuadraticCollapse)
{
    // The collapse of a short side of the square's grid (its node map, the
    // merged nodes, the nodes of the bottom CAD edge put back on it).
    auto grid = [&] {
        fill_square(4);
        const uint32_t v = grid_id(4, 1, 0);
        ctx->vertices[v - 1].xyz[0] = 0.45;
        for (int16_t l = 0; l < ctx->vertices[v - 1].location_count; ++l) {
            mpp_vertex_location &loc = ctx->vertex_locations[ctx->vertices[v - 1].locations[l]];
            loc.params[0] = 0.45;  // u on the face, t on the bottom edge
        }
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    };
    every_failure(grid, [&] {
        int32_t collapsed = 0;
        const int status = mpp_collapse_edge(ctx, grid_id(4, 1, 0), grid_id(4, 2, 0), MPP_COLLAPSE_CHECKED, 0, 0, 0.01,
                                             nullptr, 1, 0, &collapsed);
        EXPECT_TRUE(status != 0 || collapsed == 1);
        return status;
    });
}

TEST_F(MppQuadraticMemory, TheChordalRefinement)
{
    norvane_cad *bump = nvtest::make_bump_square(context, 0.4);
    norvane_cad_face *hill = nullptr;
    ASSERT_EQ(norvane_cad_get_face(bump, 1, &hill), 0);
    every_failure(
        [&] {
            grid_on(hill, 3);
            ASSERT_EQ(mpp_prepare_steps(ctx), 0);
            ctx->forced_chordal_error = 0.01;
        },
        [&] { return mpp_chordal_refinement(ctx); });
}

}  // namespace
