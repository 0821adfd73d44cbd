// Post-processing contexts filled by hand for the quadratic passes: the
// fixture's unit square with the quadratic settings (element order 2, the
// scaled measure at its default threshold), vertices put on a face by their
// uv, elements with their face locations (a quadrangle with its two uv
// triangles); and the two faces of the periodic squares meshed with two
// triangles each, their vertices and elements given periodic ids; and a
// model meshed by the default path for quadratic output.
#ifndef NORVANE_TESTS_SUPPORT_MPP_QUADRATIC_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_MPP_QUADRATIC_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "norvane/cad.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "support/mpp_run.h"

namespace nvtest {

struct mpp_quadratic_fixture : mpp_fixture {
    void SetUp() override
    {
        mpp_fixture::SetUp();
        ctx->element_order = 2;
        ctx->mode_flags |= MPP_SCALED_JACOBIAN;
        ctx->scaled_jacobian_threshold = 0.001;
    }
    // A vertex on `on` at (u, v), with its face location.
    uint32_t on_face(norvane_cad_face *on, double u, double v)
    {
        const double uv[2] = {u, v};
        double xyz[3];
        EXPECT_EQ(norvane_cad_face_surface(on, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        const uint32_t id = add_vertex(xyz[0], xyz[1], xyz[2]);
        EXPECT_EQ(mpp_vertex_add_face_location(ctx, id, on, uv), 0);
        return id;
    }
    // An element on `on` through the first locations of its corners.
    uint32_t element_on(norvane_cad_face *on, std::vector<uint32_t> corners)
    {
        const uint32_t el = add_element(corners, 1);
        const uint32_t first[3] = {first_location(corners[0]), first_location(corners[1]), first_location(corners[2])};
        EXPECT_EQ(mpp_element_add_face_location(ctx, el, on, first), 0);
        if (corners.size() == 4) {
            const uint32_t second[3] = {first_location(corners[0]), first_location(corners[2]), first_location(corners[3])};
            EXPECT_EQ(mpp_element_add_face_location(ctx, el, on, second), 0);
        }
        return el;
    }
    // The n x n grid of uv [0, 1]^2 on `on`, two triangles per cell (no mesh
    // edges): the vertex of grid point (i, j) is the first one plus
    // j (n + 1) + i.
    uint32_t grid_on(norvane_cad_face *on, int32_t n)
    {
        const uint32_t first = static_cast<uint32_t>(ctx->vertex_count + 1);
        for (int32_t j = 0; j <= n; ++j)
            for (int32_t i = 0; i <= n; ++i) on_face(on, static_cast<double>(i) / n, static_cast<double>(j) / n);
        auto id = [&](int32_t i, int32_t j) { return first + static_cast<uint32_t>(j * (n + 1) + i); };
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                element_on(on, {id(i, j), id(i + 1, j), id(i + 1, j + 1)});
                element_on(on, {id(i, j), id(i + 1, j + 1), id(i, j + 1)});
            }
        return first;
    }
};

// Vertex i of the first square and vertex i of the second share periodic
// id i + 1; element e of the first square and element e of the second
// share periodic id e.  Prepared (adjacency and periodic maps).
struct mpp_periodic_squares_fixture : mpp_quadratic_fixture {
    uint32_t first[4] = {}, second[4] = {};
    norvane_cad_face *left = nullptr, *right = nullptr;
    void SetUp() override
    {
        mpp_quadratic_fixture::SetUp();
        norvane_cad *squares = make_periodic_squares(context);
        ASSERT_NE(squares, nullptr);
        ASSERT_EQ(norvane_cad_get_face(squares, 1, &left), 0);
        ASSERT_EQ(norvane_cad_get_face(squares, 2, &right), 0);
        const double uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        for (int k = 0; k < 4; ++k) first[k] = on_face(left, uv[k][0], uv[k][1]);
        for (int k = 0; k < 4; ++k) second[k] = on_face(right, uv[k][0], uv[k][1]);
        for (int k = 0; k < 4; ++k) {
            ctx->vertices[first[k] - 1].periodic_id = static_cast<uint32_t>(k + 1);
            ctx->vertices[second[k] - 1].periodic_id = static_cast<uint32_t>(k + 1);
        }
        ctx->max_vertex_periodic_id = 4;
        element_on(left, {first[0], first[1], first[2]});
        element_on(left, {first[0], first[2], first[3]});
        element_on(right, {second[0], second[1], second[2]});
        element_on(right, {second[0], second[2], second[3]});
        for (int32_t e = 0; e < ctx->element_count; ++e) ctx->elements[e].periodic_id = static_cast<uint32_t>(e % 2 + 1);
        ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    }
};

// A model meshed by the default path at a constant size with quadratic
// elements asked for (and an element generation when given), its context
// built, prepared and projected once, as the post-processing step does
// before its passes; the baseline of the checker taken then.
struct mpp_quadratic_run_fixture : mpp_run_fixture {
    mpp_baseline base;
    void mesh_quadratic(norvane_cad *cad, double h, const char *elements = nullptr)
    {
        use_constant_size(cad, h);
        set("element_order", "quadratic");
        if (elements) set("element_generation", elements);
        ASSERT_EQ(mesh_model(), 0);
        ASSERT_EQ(build_context(), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_project_exact_geometry(ctx), 0);
        base = mpp_snapshot(ctx);
    }
};

}  // namespace nvtest

#endif
