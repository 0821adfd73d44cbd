// A post-processing context filled by hand, the way a context builder fills
// one through the storage functions: entities appended one by one, with the
// CAD handles of a unit square (and of a second model when a test needs
// one) for their locations.  The context's messages go to an inbox; the
// test body is checked for leaks.
#ifndef NORVANE_TESTS_SUPPORT_MPP_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_MPP_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "postproc/mpp_context.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"
#include "support/models.h"

namespace nvtest {

struct mpp_fixture : leak_fixture {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;  // the unit square
    norvane_cad_face *face = nullptr;
    norvane_cad_edge *edges[4] = {};
    norvane_cad_vertex *corners[4] = {};
    mpp_context *ctx = nullptr;
    message_inbox inbox;

    void SetUp() override
    {
        leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = make_unit_square(context);
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
        for (int32_t k = 0; k < 4; ++k) {
            ASSERT_EQ(norvane_cad_face_get_edge(face, k + 1, &edges[k]), 0);
            ASSERT_EQ(norvane_cad_get_vertex(cad, k + 1, &corners[k]), 0);
        }
        ctx = mpp_context_new(context);
        ASSERT_NE(ctx, nullptr);
        ctx->message_callback = message_inbox::collect;
        ctx->message_user_data = &inbox;
    }
    void TearDown() override
    {
        mpp_context_free(ctx);
        norvane_context_delete(context);
        leak_fixture::TearDown();
    }

    uint32_t add_vertex(double x, double y, double z = 0.0)
    {
        EXPECT_EQ(mpp_reserve_entities(ctx, 1, 0, 0), 0);
        mpp_vertex &v = ctx->vertices[ctx->vertex_count++];
        v.xyz[0] = x, v.xyz[1] = y, v.xyz[2] = z;
        return static_cast<uint32_t>(ctx->vertex_count);
    }
    uint32_t add_edge(uint32_t a, uint32_t b, uint32_t tag = 0, uint32_t level = 0)
    {
        EXPECT_EQ(mpp_reserve_entities(ctx, 0, 1, 0), 0);
        mpp_edge &e = ctx->edges[ctx->edge_count++];
        e.vertices[0] = a, e.vertices[1] = b;
        e.tag = tag;
        mpp_set_level(&e.flags, level);
        return static_cast<uint32_t>(ctx->edge_count);
    }
    uint32_t add_element(std::vector<uint32_t> corners_of, uint32_t tag = 0)
    {
        EXPECT_EQ(mpp_reserve_entities(ctx, 0, 0, 1), 0);
        mpp_element &el = ctx->elements[ctx->element_count++];
        for (size_t i = 0; i < corners_of.size(); ++i) el.vertices[i] = corners_of[i];
        el.vertex_count = static_cast<uint8_t>(corners_of.size());
        el.tag = tag;
        return static_cast<uint32_t>(ctx->element_count);
    }
    // The unit square's grid of (n + 1)^2 vertices in [0, 1]^2, each located
    // on the face at its (u, v) = (x, y); two triangles per cell, oriented
    // counter-clockwise, each with its face location.  The boundary edges
    // with tag 1 to 4 (the square's edge ids: bottom, right, top, left) and
    // the CAD edge locations of their ends.  Returns the vertex id of grid
    // point (i, j).
    uint32_t grid_id(int32_t n, int32_t i, int32_t j) const { return static_cast<uint32_t>(j * (n + 1) + i + 1); }
    void fill_square(int32_t n)
    {
        for (int32_t j = 0; j <= n; ++j)
            for (int32_t i = 0; i <= n; ++i) {
                const double uv[2] = {static_cast<double>(i) / n, static_cast<double>(j) / n};
                const uint32_t v = add_vertex(uv[0], uv[1]);
                ASSERT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
            }
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                const uint32_t a = grid_id(n, i, j), b = grid_id(n, i + 1, j), c = grid_id(n, i + 1, j + 1),
                               d = grid_id(n, i, j + 1);
                for (const std::vector<uint32_t> &t : {std::vector<uint32_t>{a, b, c}, std::vector<uint32_t>{a, c, d}}) {
                    const uint32_t el = add_element(t, 1);
                    const uint32_t locations[3] = {first_location(t[0]), first_location(t[1]), first_location(t[2])};
                    ASSERT_EQ(mpp_element_add_face_location(ctx, el, face, locations), 0);
                }
            }
        // Boundary edges, counter-clockwise, side s on CAD edge s + 1.
        for (int32_t s = 0; s < 4; ++s)
            for (int32_t k = 0; k < n; ++k) {
                auto at = [&](int32_t m) {
                    switch (s) {
                        case 0: return grid_id(n, m, 0);
                        case 1: return grid_id(n, n, m);
                        case 2: return grid_id(n, n - m, n);
                        default: return grid_id(n, 0, n - m);
                    }
                };
                const uint32_t a = at(k), b = at(k + 1);
                const uint32_t e = add_edge(a, b, static_cast<uint32_t>(s + 1));
                ASSERT_EQ(mpp_vertex_add_edge_location(ctx, a, edges[s], static_cast<double>(k) / n), 0);
                const uint32_t la = static_cast<uint32_t>(ctx->vertex_location_count - 1);
                ASSERT_EQ(mpp_vertex_add_edge_location(ctx, b, edges[s], static_cast<double>(k + 1) / n), 0);
                const uint32_t lb = static_cast<uint32_t>(ctx->vertex_location_count - 1);
                ASSERT_EQ(mpp_edge_add_cad_edge_location(ctx, e, edges[s], la, lb), 0);
            }
        for (int32_t k = 0; k < 4; ++k) {
            const uint32_t v = k == 0 ? grid_id(n, 0, 0) : k == 1 ? grid_id(n, n, 0) : k == 2 ? grid_id(n, n, n) : grid_id(n, 0, n);
            ASSERT_EQ(mpp_vertex_add_vertex_location(ctx, v, corners[k]), 0);
        }
    }
    uint32_t first_location(uint32_t vertex) const { return ctx->vertices[vertex - 1].locations[0]; }

    // After fill_square(n): the square's left side periodic with its right
    // side, vertex (0, j) with (n, j) (periodic id j + 1) and the left mesh
    // edge from (0, j) with the right one from (n, j) (id j + 1).
    void make_sides_periodic(int32_t n)
    {
        for (int32_t j = 0; j <= n; ++j) {
            ctx->vertices[grid_id(n, 0, j) - 1].periodic_id = static_cast<uint32_t>(j + 1);
            ctx->vertices[grid_id(n, n, j) - 1].periodic_id = static_cast<uint32_t>(j + 1);
        }
        for (int32_t i = 0; i < ctx->edge_count; ++i) {
            mpp_edge &e = ctx->edges[i];
            if (e.tag != 2 && e.tag != 4) continue;  // the right and left CAD edges
            const double y = std::min(ctx->vertices[e.vertices[0] - 1].xyz[1], ctx->vertices[e.vertices[1] - 1].xyz[1]);
            e.periodic_id = static_cast<uint32_t>(y * n + 0.5) + 1;
        }
    }

    // A new empty context in place of the test's one (messages to the inbox,
    // emptied).
    void fresh_context()
    {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        ASSERT_NE(ctx, nullptr);
        ctx->message_callback = message_inbox::collect;
        ctx->message_user_data = &inbox;
        inbox.messages.clear();
    }
    bool live_vertex(uint32_t v) const { return mpp_vertex_live(ctx->vertices[v - 1]); }
    // Moves a vertex of the square's plane, with the uv of its first
    // location.
    void move_in_plane(uint32_t v, double x, double y)
    {
        ctx->vertices[v - 1].xyz[0] = x, ctx->vertices[v - 1].xyz[1] = y;
        ctx->vertex_locations[first_location(v)].params[0] = x;
        ctx->vertex_locations[first_location(v)].params[1] = y;
    }

    // A vertex at (x, y, z) located on the unit square's face at (u, v) =
    // (x, y).
    uint32_t square_vertex(double x, double y, double z = 0.0)
    {
        const uint32_t v = add_vertex(x, y, z);
        const double uv[2] = {x, y};
        EXPECT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
        return v;
    }
    // A triangle or quadrangle on the unit square's face whose records name
    // the first locations of its corners (a quadrangle's second record
    // corners 0, 2 and 3).
    uint32_t face_element(std::vector<uint32_t> corners_of, uint32_t tag = 1)
    {
        const uint32_t el = add_element(corners_of, tag);
        const uint32_t first[3] = {first_location(corners_of[0]), first_location(corners_of[1]),
                                   first_location(corners_of[2])};
        EXPECT_EQ(mpp_element_add_face_location(ctx, el, face, first), 0);
        if (corners_of.size() == 4) {
            const uint32_t second[3] = {first_location(corners_of[0]), first_location(corners_of[2]),
                                        first_location(corners_of[3])};
            EXPECT_EQ(mpp_element_add_face_location(ctx, el, face, second), 0);
        }
        return el;
    }
    // A mesh edge on the square's CAD edge s (0 bottom, 1 right, 2 top, 3
    // left) from a at parameter ta to b at tb, tagged s + 1, with the edge
    // locations of its ends.
    uint32_t square_edge(uint32_t a, uint32_t b, int32_t s, double ta, double tb, uint32_t level = 0)
    {
        const uint32_t e = add_edge(a, b, static_cast<uint32_t>(s + 1), level);
        EXPECT_EQ(mpp_vertex_add_edge_location(ctx, a, edges[s], ta), 0);
        const uint32_t la = static_cast<uint32_t>(ctx->vertex_location_count - 1);
        EXPECT_EQ(mpp_vertex_add_edge_location(ctx, b, edges[s], tb), 0);
        const uint32_t lb = static_cast<uint32_t>(ctx->vertex_location_count - 1);
        EXPECT_EQ(mpp_edge_add_cad_edge_location(ctx, e, edges[s], la, lb), 0);
        return e;
    }
    // The unit square's grid of (n + 1)^2 vertices as n^2 quadrangles,
    // counter-clockwise, with the boundary edges of fill_square.
    void fill_square_quads(int32_t n)
    {
        for (int32_t j = 0; j <= n; ++j)
            for (int32_t i = 0; i <= n; ++i) square_vertex(static_cast<double>(i) / n, static_cast<double>(j) / n);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i)
                face_element({grid_id(n, i, j), grid_id(n, i + 1, j), grid_id(n, i + 1, j + 1), grid_id(n, i, j + 1)});
        for (int32_t k = 0; k < n; ++k) {
            const double t0 = static_cast<double>(k) / n, t1 = static_cast<double>(k + 1) / n;
            square_edge(grid_id(n, k, 0), grid_id(n, k + 1, 0), 0, t0, t1);
            square_edge(grid_id(n, n, k), grid_id(n, n, k + 1), 1, t0, t1);
            square_edge(grid_id(n, n - k, n), grid_id(n, n - k - 1, n), 2, t0, t1);
            square_edge(grid_id(n, 0, n - k), grid_id(n, 0, n - k - 1), 3, t0, t1);
        }
    }
};

}  // namespace nvtest

#endif
