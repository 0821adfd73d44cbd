// The checked moves of the post-processor: the relocation of a vertex by
// its ball (length limit, normals, quality ratios, degenerate triangles,
// balls of more than 21 elements), the uv move check (a seam vertex) and
// the wire vertex move; the quadrangle normal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "common/vec3.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_relocate.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "support/mpp_run.h"

namespace {

constexpr double pi = 3.141592653589793;

struct MppRelocate : nvtest::mpp_fixture {
    // A fan of k triangles in z = 0 around vertex 1 at the origin, its ring
    // on the unit circle; prepared, with normals.  Returns the centre.
    uint32_t fan(int k)
    {
        const uint32_t centre = add_vertex(0, 0, 0);
        for (int i = 0; i < k; ++i) add_vertex(std::cos(2 * pi * i / k), std::sin(2 * pi * i / k), 0);
        for (int i = 0; i < k; ++i)
            add_element({centre, static_cast<uint32_t>(2 + i), static_cast<uint32_t>(2 + (i + 1) % k)});
        prepare();
        return centre;
    }
    void prepare()
    {
        EXPECT_EQ(mpp_prepare_steps(ctx), 0);
        mpp_compute_element_normals(ctx);
        ctx->sweep_stamp = 7;
    }
    int relocate(uint32_t v, std::vector<double> P, double qmin, double qmax, double cmin, double f)
    {
        int moved = -1;
        const int status = mpp_relocate_vertex(ctx, v, P.data(), qmin, qmax, cmin, f, &moved);
        EXPECT_TRUE(moved == 0 || moved == 1);
        return status == 0 ? moved : status - 10;
    }
    // The bytes that a refused move must leave alone.
    std::vector<unsigned char> state() const
    {
        std::vector<unsigned char> bytes;
        auto add = [&](const void *p, size_t n) {
            const auto *c = static_cast<const unsigned char *>(p);
            bytes.insert(bytes.end(), c, c + n);
        };
        add(ctx->vertices, sizeof(mpp_vertex) * static_cast<size_t>(ctx->vertex_count));
        add(ctx->elements, sizeof(mpp_element) * static_cast<size_t>(ctx->element_count));
        add(ctx->vertex_locations, sizeof(mpp_vertex_location) * static_cast<size_t>(ctx->vertex_location_count));
        return bytes;
    }
};

TEST_F(MppRelocate, AnAcceptedMoveKeepsTheBallsMeasuresBeyondTwentyOneElements)
{
    for (int k : {6, 30}) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        const uint32_t v = fan(k);
        ctx->vertices[v - 1].flags |= MPP_EXACT_VERTEX;
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        EXPECT_EQ(relocate(v, {0.01, 0.02, 0.001}, 0.95, 0.95, 0.9, 0.1), 1) << k;
        EXPECT_EQ(ctx->vertices[v - 1].xyz[0], 0.01);
        EXPECT_EQ(ctx->vertices[v - 1].xyz[2], 0.001);
        EXPECT_FALSE(ctx->vertices[v - 1].flags & MPP_EXACT_VERTEX);
        for (int32_t i = 0; i < ctx->element_count; ++i) EXPECT_EQ(ctx->elements[i].stamp, 7u) << i;
        // Qualities of all k elements (21 kept, the rest recomputed) and
        // the valid normals match the new position.
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base)) << k;
    }
}

TEST_F(MppRelocate, TheMoveLengthIsLimitedByTheShortestBallEdgeUnlessTheFactorIsZero)
{
    const uint32_t v = fan(6);
    // Shortest ball edge 1: a factor 0.001 allows 0.001.
    EXPECT_EQ(relocate(v, {0.0009, 0, 0}, 0.01, 0.01, 0.05, 0.001), 1);
    EXPECT_EQ(relocate(v, {0.0009 + 0.0011, 0, 0}, 0.01, 0.01, 0.05, 0.001), 0);
    // With f = 0 and a linear mesh a long move is judged by normals and
    // qualities alone.
    EXPECT_EQ(relocate(v, {0.5, 0, 0}, 0.01, 0.01, 0.05, 0.0), 1);
    // ... which the quality ratios refuse when they are strict.
    EXPECT_EQ(relocate(v, {0, 0, 0}, 0.01, 0.01, 0.05, 0.0), 1);
    EXPECT_EQ(relocate(v, {0.5, 0, 0}, 0.95, 0.95, 0.05, 0.0), 0);
    // A move out of the ring's kernel folds a triangle.
    EXPECT_EQ(relocate(v, {1.5, 0, 0}, 0.0, 0.0, 0.0, 0.0), 0);
    // A normal that turns too much: the centre lifted high.
    EXPECT_EQ(relocate(v, {0, 0, 0.5}, 0.01, 0.01, 0.9, 0.0), 0);
    EXPECT_EQ(relocate(v, {0, 0, 0.5}, 0.01, 0.01, 0.5, 0.0), 1);
}

TEST_F(MppRelocate, ATriangleDegenerateBeforeTheMoveAcceptsAnyNormal)
{
    // Two triangles at v: (v, p2, p1) with p1 on the line through v and p2
    // (degenerate) or just above it (a normal +z that the move turns to -z),
    // and (v, p2, p3).
    for (double lift : {0.0, 0.05}) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        const uint32_t v = add_vertex(0, 0, 0), p1 = add_vertex(-1, lift, 0), p2 = add_vertex(1, 0, 0),
                       p3 = add_vertex(0, 1, 0);
        add_element({v, p2, p1});
        add_element({v, p2, p3});
        prepare();
        EXPECT_EQ(relocate(v, {0, 0.1, 0}, 0.01, 0.01, 0.9, 0.0), lift == 0.0 ? 1 : 0) << lift;
    }
}

TEST_F(MppRelocate, AMoveThatDegeneratesATriangleIsRefusedAndChangesNothing)
{
    // A ring of four exact points: the middle of a ring side is on it.
    const uint32_t v = add_vertex(0, 0, 0);
    const uint32_t p[4] = {add_vertex(1, 0, 0), add_vertex(0, 1, 0), add_vertex(-1, 0, 0), add_vertex(0, -1, 0)};
    for (int i = 0; i < 4; ++i) add_element({v, p[i], p[(i + 1) % 4]});
    prepare();
    const std::vector<unsigned char> before = state();
    EXPECT_EQ(relocate(v, {0.5, 0.5, 0}, 0.0, 0.0, -1.0, 0.0), 0);
    EXPECT_TRUE(before == state());
    // A refusal by the ratios changes nothing either.
    EXPECT_EQ(relocate(v, {0.3, 0.1, 0}, 0.99, 0.99, 0.0, 0.0), 0);
    EXPECT_TRUE(before == state());
    EXPECT_EQ(relocate(v, {0.3, 0.1, 0}, 0.1, 0.1, 0.0, 0.0), 1);
    EXPECT_FALSE(before == state());
}

TEST_F(MppRelocate, BallsWithOtherShapesFail)
{
    const uint32_t v = fan(6);
    ctx->elements[4].vertex_count = 2;
    EXPECT_EQ(relocate(v, {0.001, 0, 0}, 0.01, 0.01, 0.05, 0.0), -11);
    EXPECT_EQ(ctx->vertices[v - 1].xyz[0], 0.0);
}

// A quadratic fan: every side gets a node at its midpoint (a vertex flagged
// as a quadratic node), every element its mid nodes, node_elements lists
// them.
struct MppRelocateQuadratic : MppRelocate {
    uint32_t centre = 0;
    void SetUp() override
    {
        MppRelocate::SetUp();
        centre = fan(6);
        ctx->element_order = 2;
        const int32_t n = ctx->element_count;
        for (int32_t e = 1; e <= n; ++e) {
            for (int k = 0; k < 3; ++k) {
                mpp_element &el = ctx->elements[e - 1];
                const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % 3];
                uint32_t node = 0;
                if (!mpp_find_mid_node(ctx, a, b, &node)) {
                    const double *xa = ctx->vertices[a - 1].xyz, *xb = ctx->vertices[b - 1].xyz;
                    node = add_vertex(0.5 * (xa[0] + xb[0]), 0.5 * (xa[1] + xb[1]), 0.5 * (xa[2] + xb[2]));
                    ctx->vertices[node - 1].flags |= MPP_QUADRATIC_NODE;
                }
                ctx->elements[e - 1].mid_nodes[k] = node;
            }
            ctx->elements[e - 1].flags |= MPP_QUADRATIC_ELEMENT;
        }
        ctx->mode_flags |= MPP_SCALED_JACOBIAN;
        ctx->scaled_jacobian_threshold = 0.001;
        ASSERT_EQ(mpp_build_node_elements(ctx), 0);
    }
};

TEST_F(MppRelocateQuadratic, AMoveThatFoldsAQuadraticElementIsRefused)
{
    // Towards ring vertex 2 at (1, 0, 0), past the node of its side at
    // (0.5, 0, 0): the straight triangles stay positive, the curved ones fold.
    const std::vector<unsigned char> before = state();
    EXPECT_EQ(relocate(centre, {0.6, 0, 0}, 0.0, 0.0, 0.0, 0.0), 0);
    EXPECT_TRUE(before == state());
    // A short move keeps every element valid.
    EXPECT_EQ(relocate(centre, {0.05, 0.02, 0}, 0.0, 0.0, 0.0, 0.0), 1);
    // The same long move on linear elements is judged by the shapes alone.
    for (int32_t e = 0; e < ctx->element_count; ++e) ctx->elements[e].flags &= ~MPP_QUADRATIC_ELEMENT;
    ctx->element_order = 1;
    EXPECT_EQ(relocate(centre, {0.6, 0, 0}, 0.0, 0.0, 0.0, 0.0), 1);
}

TEST_F(MppRelocateQuadratic, AQuadraticNodeMovesOnlyWhereItsElementsStayValid)
{
    // The node of the side from the centre to ring vertex 2.
    uint32_t node = 0;
    ASSERT_TRUE(mpp_find_mid_node(ctx, centre, 2, &node));
    // Across the centre: both elements of the side fold.
    EXPECT_EQ(relocate(node, {-0.2, 0, 0}, 0.0, 0.0, 0.0, 0.0), 0);
    EXPECT_EQ(ctx->vertices[node - 1].xyz[0], 0.5);
    // Along the side, a little: valid.
    EXPECT_EQ(relocate(node, {0.55, 0.01, 0}, 0.0, 0.0, 0.0, 0.0), 1);
}

TEST_F(MppRelocate, AQuadrangleInTheBallIsJudgedByItsNormalAndQuality)
{
    const uint32_t v = add_vertex(0, 0, 0), a = add_vertex(1, 0, 0), b = add_vertex(1, 1, 0), c = add_vertex(0, 1, 0);
    add_element({v, a, b, c});
    prepare();
    EXPECT_EQ(relocate(v, {0.05, 0.05, 0.05}, 0.5, 0.5, 0.9, 0.0), 1);
    EXPECT_EQ(relocate(v, {1.5, 1.5, 0}, 0.0, 0.0, 0.0, 0.0), 0);  // folded: no quadrangle normal
}

TEST(MppQuadNormal, IsTheMeanOfItsCornerNormalsWhenTheyAgree)
{
    const double c0[3] = {0, 0, 0}, c1[3] = {1, 0, 0}, c2[3] = {1, 1, 0}, c3[3] = {0, 1, 0};
    double n[3];
    ASSERT_EQ(mpp_quad_unit_normal(c0, c1, c2, c3, n), 1);
    EXPECT_DOUBLE_EQ(n[2], 1.0);
    ASSERT_EQ(mpp_quad_unit_normal(c0, c3, c2, c1, n), 1);
    EXPECT_DOUBLE_EQ(n[2], -1.0);
    // A slightly warped one keeps a unit normal.
    const double w2[3] = {1, 1, 0.2};
    ASSERT_EQ(mpp_quad_unit_normal(c0, c1, w2, c3, n), 1);
    EXPECT_NEAR(vec3_norm(n), 1.0, 1e-15);
    // Corner normals more than 60 degrees apart, and a degenerate corner.
    const double folded[3] = {1, 1, 3};
    EXPECT_EQ(mpp_quad_unit_normal(c0, c1, folded, c3, n), 0);
    const double on_line[3] = {2, 0, 0};
    EXPECT_EQ(mpp_quad_unit_normal(c0, c1, on_line, c3, n), 0);
}

// ---- uv moves ---------------------------------------------------------------------------

TEST_F(MppRelocate, AUvMoveKeepsEveryUvTriangleOrientedOnOneFace)
{
    fill_square(2);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const uint32_t centre = grid_id(2, 1, 1);
    int valid = -1;
    const double inside[2] = {0.55, 0.45}, across[2] = {1.2, 0.5};
    EXPECT_EQ(mpp_check_uv_move(ctx, centre, inside, &valid), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(mpp_check_uv_move(ctx, centre, across, &valid), 0);
    EXPECT_EQ(valid, 0);
    // An element whose locations changed since the build.
    for (int32_t i = 0; i < ctx->element_count; ++i)
        if (ctx->elements[i].vertices[0] == centre) ctx->elements[i].initial_location_count = 0;
    EXPECT_EQ(mpp_check_uv_move(ctx, centre, inside, &valid), 0);
    EXPECT_EQ(valid, 0);
}

TEST_F(MppRelocate, AQuadrangleCornerOutsideItsFirstRecordIsJudgedInTheSecond)
{
    // The quadrangle a b c v (its records hold corners 0, 1, 2 and 0, 2, 3)
    // and a triangle a v w beside it.
    const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(1, 1), v = add_vertex(0, 1),
                   w = add_vertex(-0.5, 0.5);
    for (uint32_t x : {a, b, c, v, w}) {
        const double uv[2] = {ctx->vertices[x - 1].xyz[0], ctx->vertices[x - 1].xyz[1]};
        ASSERT_EQ(mpp_vertex_add_face_location(ctx, x, face, uv), 0);
    }
    const uint32_t q = add_element({a, b, c, v}), t = add_element({a, v, w});
    const uint32_t r1[3] = {0, 1, 2}, r2[3] = {0, 2, 3}, r3[3] = {0, 3, 4};
    ASSERT_EQ(mpp_element_add_face_location(ctx, q, face, r1), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, q, face, r2), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, t, face, r3), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    int valid = -1;
    // Across the quadrangle's diagonal a-c its uv triangle a c v turns over.
    const double inside[2] = {0.1, 0.8}, across[2] = {0.8, 0.2};
    EXPECT_EQ(mpp_check_uv_move(ctx, v, inside, &valid), 0);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(mpp_check_uv_move(ctx, v, across, &valid), 0);
    EXPECT_EQ(valid, 0);
}

TEST_F(MppRelocate, AVertexWhoseElementsLieOnTwoFacesIsNeverValidForAUvMove)
{
    norvane_cad *other = nvtest::make_unit_square(context);
    norvane_cad_face *face2 = nullptr;
    ASSERT_EQ(norvane_cad_get_face(other, 1, &face2), 0);
    // v on the common side of two triangles, each on its own face.
    const uint32_t v = add_vertex(0.5, 0, 0), a = add_vertex(0, 0, 0), b = add_vertex(0.5, 0.5, 0),
                   c = add_vertex(1, 0, 0);
    auto locate = [&](uint32_t x, norvane_cad_face *f) {
        const double uv[2] = {ctx->vertices[x - 1].xyz[0], ctx->vertices[x - 1].xyz[1]};
        EXPECT_EQ(mpp_vertex_add_face_location(ctx, x, f, uv), 0);
        return static_cast<uint32_t>(ctx->vertex_location_count - 1);
    };
    const uint32_t lv1 = locate(v, face), la = locate(a, face), lb1 = locate(b, face);
    const uint32_t lv2 = locate(v, face2), lb2 = locate(b, face2), lc = locate(c, face2);
    const uint32_t t1 = add_element({a, v, b}), t2 = add_element({v, c, b});
    const uint32_t c1[3] = {la, lv1, lb1}, c2[3] = {lv2, lc, lb2};
    ASSERT_EQ(mpp_element_add_face_location(ctx, t1, face, c1), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, t2, face2, c2), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    int valid = -1;
    const double uv[2] = {0.5, 0.01};
    EXPECT_EQ(mpp_check_uv_move(ctx, v, uv, &valid), 0);
    EXPECT_EQ(valid, 0);
    // A vertex whose one element lies on one face may move.
    const double near_a[2] = {0.1, 0.05};
    EXPECT_EQ(mpp_check_uv_move(ctx, a, near_a, &valid), 0);
    EXPECT_EQ(valid, 1);
}

struct MppRelocateSeam : nvtest::mpp_run_fixture {};

TEST_F(MppRelocateSeam, AVertexOnTheSeamOfAPeriodicFaceIsNotValidForAUvMoveToOneSide)
{
    norvane_cad *cad = nvtest::make_cylinder(context);
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set_global_size(0.25);
    ASSERT_EQ(mesh_model(1), 0);
    ASSERT_EQ(build_context(), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    // A seam vertex inside the lateral face: two face locations, at u = 0
    // and u = 2 pi.
    int tested = 0;
    for (int32_t i = 0; i < ctx->vertex_count && tested < 3; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        std::vector<const mpp_vertex_location *> faces;
        bool on_cap_edge = false;
        for (int k = 0; k < v.location_count; ++k) {
            const mpp_vertex_location &l = ctx->vertex_locations[v.locations[k]];
            if (l.kind == MPP_LOCATION_FACE) faces.push_back(&l);
            if (l.kind == MPP_LOCATION_VERTEX) on_cap_edge = true;
        }
        if (faces.size() != 2 || faces[0]->entity != faces[1]->entity || on_cap_edge) continue;
        if (std::fabs(faces[0]->params[0] - faces[1]->params[0]) < 1.0) continue;
        const double side[2] = {std::min(faces[0]->params[0], faces[1]->params[0]) + 0.01, faces[0]->params[1]};
        int valid = -1;
        EXPECT_EQ(mpp_check_uv_move(ctx, static_cast<uint32_t>(i + 1), side, &valid), 0);
        EXPECT_EQ(valid, 0) << "vertex " << i + 1;
        ++tested;
    }
    EXPECT_GT(tested, 0);
}

// ---- Wire vertices ----------------------------------------------------------------------

TEST_F(MppRelocate, AWireVertexMovesByAShareOfItsShortestWireEdge)
{
    norvane_cad_wire *wire = norvane_cad_wire_new_newton1(cad, 9, 2, std::vector<double>{0, 0, 0, 1.5, 0, 0}.data());
    ASSERT_NE(wire, nullptr);
    const uint32_t a = add_vertex(0, 0, 0), v = add_vertex(1, 0, 0), b = add_vertex(1.5, 0, 0);
    const uint32_t free = add_vertex(3, 0, 0), other = add_vertex(4, 0, 0);
    double t = 0.0;
    for (uint32_t x : {a, v, v, b}) ASSERT_EQ(mpp_vertex_add_wire_location(ctx, x, wire, t++), 0);
    const uint32_t e1 = add_edge(a, v), e2 = add_edge(v, b);
    ASSERT_EQ(mpp_edge_add_wire_location(ctx, e1, wire, 0, 1), 0);
    ASSERT_EQ(mpp_edge_add_wire_location(ctx, e2, wire, 2, 3), 0);
    add_edge(free, other);  // no location: not a wire edge
    prepare();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int moved = -1;
    const double near[3] = {1, 0.004, 0}, far[3] = {1, 0.006, 0};
    EXPECT_EQ(mpp_move_wire_vertex(ctx, v, far, 0.01, &moved), 0);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(mpp_move_wire_vertex(ctx, v, near, 0.01, &moved), 0);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(ctx->vertices[v - 1].xyz[1], 0.004);
    // Without a wire edge any move is short enough for a positive factor.
    const double away[3] = {30, 0, 0};
    EXPECT_EQ(mpp_move_wire_vertex(ctx, free, away, 0.01, &moved), 0);
    EXPECT_EQ(moved, 1);
    EXPECT_EQ(mpp_move_wire_vertex(ctx, other, away, 0.0, &moved), 0);
    EXPECT_EQ(moved, 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

}  // namespace
