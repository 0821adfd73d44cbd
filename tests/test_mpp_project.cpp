// The exact geometry projection: vertices already exact, the 2D path of a
// curve that fails in 3D, a CAD vertex elsewhere, an edge re-parametrised
// onto an original curve, the statistics lines, the locations it cannot
// make exact, memory failures; then the default path's results (the line
// nodes on the chords of their support polylines) put onto their curves, on
// the builder's contexts and end to end through the compute step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"
#include "session/session_process.h"

namespace {

constexpr double pi = 3.141592653589793;

struct MppProject : nvtest::mpp_fixture {
    mpp_projection_counts run()
    {
        mpp_projection_counts counts{};
        EXPECT_EQ(mpp_project_exact_geometry_counted(ctx, &counts), 0);
        return counts;
    }
    uint32_t sum(const mpp_projection_counts &c) const
    {
        uint32_t s = 0;
        for (uint32_t x : c.counts) s += x;
        return s;
    }
};

TEST_F(MppProject, VerticesOnTheirEntitiesAreExactWithoutMovingAndTheSecondRunSkipsThem)
{
    fill_square(2);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    std::vector<double> before;
    for (int32_t i = 0; i < ctx->vertex_count; ++i) before.insert(before.end(), ctx->vertices[i].xyz, ctx->vertices[i].xyz + 3);
    const mpp_projection_counts c = run();
    // 16 edge locations (two per boundary vertex) and 4 CAD vertices at their
    // parameter; 9 face locations.
    EXPECT_EQ(c.counts[MPP_PROJECTION_CURVE_3D], 20u);
    EXPECT_EQ(c.counts[MPP_PROJECTION_SURFACE], 9u);
    EXPECT_EQ(c.counts[MPP_MISSING_EXACT], 0u);
    EXPECT_EQ(ctx->off_geometry_vertices, nullptr);
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        EXPECT_TRUE(ctx->vertices[i].flags & MPP_EXACT_VERTEX);
        EXPECT_TRUE(std::equal(ctx->vertices[i].xyz, ctx->vertices[i].xyz + 3, before.begin() + 3 * i));
    }
    for (int32_t l = 0; l < ctx->vertex_location_count; ++l) {
        const mpp_vertex_location &loc = ctx->vertex_locations[l];
        EXPECT_TRUE(loc.flags & MPP_EXACT) << l;
        EXPECT_EQ(loc.exact_entity, loc.entity);  // the model is its own original
        EXPECT_EQ(loc.exact_params[0], loc.params[0]);
    }
    EXPECT_EQ(sum(run()), 0u);
}

// A 3D curve that never evaluates.
int failing_curve(double, double *, void *) { return -1; }

TEST_F(MppProject, ACurveThatFailsIn3DIsReachedThroughItsFace)
{
    fill_square(2);
    ASSERT_EQ(norvane_cad_edge_set_curve3d(edges[0], failing_curve, nullptr), 0);
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);  // the preparation would snap onto the failing curve
    // The middle of the bottom side, lifted off its curve.
    const uint32_t v = grid_id(2, 1, 0);
    ctx->vertices[v - 1].xyz[1] = 1e-5;
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const mpp_projection_counts c = run();
    // The four locations on edge 1: the lifted vertex's two (moved) and one
    // at each corner (in place).
    EXPECT_EQ(c.counts[MPP_PROJECTION_CURVE_2D], 4u);
    EXPECT_EQ(c.counts[MPP_SEARCH_CURVE_2D], 0u);
    EXPECT_EQ(ctx->vertices[v - 1].xyz[1], 0.0);
    EXPECT_TRUE(ctx->vertices[v - 1].flags & MPP_EXACT_VERTEX);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppProject, ACadVertexElsewhereIsReachedAndTheLocationsItLeavesLoseTheirBit)
{
    fill_square(4);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    // The corner's CAD vertex moves after the preparation snapped onto it.
    const double moved[3] = {0, 0, 1e-4};
    ASSERT_EQ(norvane_cad_vertex_new(cad, 1, moved), corners[0]);
    const mpp_projection_counts c = run();
    const mpp_vertex &v = ctx->vertices[grid_id(4, 0, 0) - 1];
    EXPECT_EQ(v.xyz[2], 1e-4);
    EXPECT_TRUE(v.flags & MPP_EXACT_VERTEX);
    for (int k = 0; k < v.location_count; ++k) {
        const mpp_vertex_location &loc = ctx->vertex_locations[v.locations[k]];
        EXPECT_EQ((loc.flags & MPP_EXACT) != 0, loc.kind == MPP_LOCATION_VERTEX) << int(loc.kind);
    }
    EXPECT_EQ(c.counts[MPP_MISSING_EXACT], 0u);
}

TEST_F(MppProject, ValidModeSendsTheEightCountersOfEachRun)
{
    fill_square(2);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    ctx->mode_flags |= MPP_VALID;
    ASSERT_EQ(mpp_project_exact_geometry(ctx), 0);
    ASSERT_EQ(mpp_project_exact_geometry(ctx), 0);
    const std::vector<std::string> names = {"curve.2d_projection", "curve.2d_search", "curve.3d_projection",
                                            "curve.3d_search",     "curve.missing_exact", "surface.projection",
                                            "missing_exact",       "missing_exact.high_order"};
    const int first[8] = {0, 0, 20, 0, 0, 9, 0, 0};
    ASSERT_EQ(inbox.messages.size(), 16u);
    for (size_t k = 0; k < 16; ++k) {
        const std::string text = "VALID.Tavor.mpp.original_geometry." + names[k % 8] +
                                 ".count = " + std::to_string(k < 8 ? first[k] : 0) + "\n";
        EXPECT_EQ(inbox.messages[k].text, text);
        EXPECT_EQ(inbox.messages[k].code, 0);
    }
}

TEST_F(MppProject, LocationsWithoutAnEntityOrAFaceAreCountedAndOnlyCadLocationsListed)
{
    fill_square(1);
    // A vertex on a detached edge (no face), a quadratic node off the
    // geometry and a polygonal corner.
    const double a[2] = {0, 0}, b[2] = {1, 0};
    norvane_cad_edge *detached = norvane_cad_edge_new_segment(nullptr, 70, a, b);
    ASSERT_NE(detached, nullptr);
    const uint32_t on_detached = add_vertex(0.5, 0.5, 0.5), node = add_vertex(0.2, 0.2, 0.2),
                   polygonal = add_vertex(0.3, 0.3, 0.3);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, on_detached, detached, 0.5), 0);
    ASSERT_EQ(mpp_reserve_locations(ctx, 1, 0, 0), 0);
    ASSERT_EQ(mpp_vertex_grow_location_list(&ctx->vertices[node - 1]), 0);
    mpp_vertex_location &straight = ctx->vertex_locations[ctx->vertex_location_count];
    straight = mpp_vertex_location{};
    straight.vertex = node;
    straight.kind = MPP_LOCATION_STRAIGHT_NODE;
    ctx->vertices[node - 1].locations[ctx->vertices[node - 1].location_count++] =
        static_cast<uint32_t>(ctx->vertex_location_count++);
    ctx->vertices[node - 1].flags |= MPP_QUADRATIC_NODE;
    ASSERT_EQ(mpp_vertex_add_polygonal_location(ctx, polygonal), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const mpp_projection_counts c = run();
    EXPECT_EQ(c.counts[MPP_MISSING_EXACT], 3u);
    EXPECT_EQ(c.counts[MPP_MISSING_EXACT_HIGH_ORDER], 1u);
    EXPECT_EQ(c.counts[MPP_MISSING_CURVE], 0u);  // no curve with a face was tried
    ASSERT_NE(ctx->off_geometry_vertices, nullptr);
    EXPECT_EQ(ctx->off_geometry_vertices->count, 1);
    EXPECT_NE(int_hash_find(ctx->off_geometry_vertices, static_cast<int32_t>(on_detached)), 0);
    EXPECT_EQ(ctx->vertices[on_detached - 1].xyz[2], 0.5);  // left where it was
    // The conversion reports it once.
    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    EXPECT_EQ(std::count_if(inbox.messages.begin(), inbox.messages.end(),
                            [](const nvtest::received_message &m) { return m.code == 3008111; }),
              1);
    norvane_mesh_delete(mesh);
    norvane_cad_edge_delete(detached);
}

// The arc v = 0.1 sin(pi u) across the unit square's bottom.
int arc_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *)
{
    uv[0] = t, uv[1] = 0.1 * std::sin(pi * t);
    if (duv) duv[0] = 1, duv[1] = 0.1 * pi * std::cos(pi * t);
    if (d2uv) d2uv[0] = 0, d2uv[1] = -0.1 * pi * pi * std::sin(pi * t);
    return 0;
}

TEST_F(MppProject, AVertexOnAReparametrisedEdgeGoesOntoItsOriginalCurve)
{
    // The original edge, and the process edge: a polyline through five of
    // its points whose original geometry is the arc.
    norvane_cad_edge *arc = norvane_cad_edge_new(face, 50, 0.0, 1.0, arc_pcurve, nullptr);
    ASSERT_NE(arc, nullptr);
    std::vector<double> uv, t;
    for (int k = 0; k <= 4; ++k) {
        t.push_back(0.25 * k);
        double p[2];
        arc_pcurve(t.back(), p, nullptr, nullptr, nullptr);
        uv.insert(uv.end(), p, p + 2);
    }
    std::vector<norvane_cad_edge *> sources(5, arc);
    norvane_cad_edge *polyline = norvane_cad_edge_new_newton1_with_ea(face, 51, 5, uv.data(), nullptr, sources.data(), t.data());
    ASSERT_NE(polyline, nullptr);
    // The polyline's parameter at the middle of its second piece.
    const double length_to_mid = std::hypot(uv[2] - uv[0], uv[3] - uv[1]) + 0.5 * std::hypot(uv[4] - uv[2], uv[5] - uv[3]);
    double chord[3];
    ASSERT_EQ(norvane_cad_edge_curve3d(polyline, length_to_mid, chord), 0);
    // A small patch around the chord point: it on the polyline, two
    // neighbours along it and one above.
    const uint32_t m = add_vertex(chord[0], chord[1], chord[2]);
    const uint32_t a = add_vertex(uv[2], uv[3]), b = add_vertex(uv[4], uv[5]), o = add_vertex(0.375, 0.6);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, m, polyline, length_to_mid), 0);
    add_element({a, m, o});
    add_element({m, b, o});
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    run();
    EXPECT_TRUE(ctx->vertices[m - 1].flags & MPP_EXACT_VERTEX);
    const mpp_vertex_location &loc = ctx->vertex_locations[ctx->vertices[m - 1].locations[0]];
    EXPECT_EQ(loc.exact_entity, arc);
    EXPECT_TRUE(loc.flags & MPP_EXACT);
    double on_arc[3];
    ASSERT_EQ(norvane_cad_edge_curve3d(arc, loc.exact_params[0], on_arc), 0);
    EXPECT_LT(vec3_dist(on_arc, ctx->vertices[m - 1].xyz), 1e-12);
    EXPECT_GT(vec3_dist(chord, ctx->vertices[m - 1].xyz), 1e-3);  // it was on the chord
    // The query answers the original edge, its parameter and exactness.
    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    norvane_cad_edge *answer = nullptr;
    double answer_t = -1;
    int32_t exact = 0;
    ASSERT_EQ(mpp_get_vertex_location_on_edge(ctx, static_cast<int32_t>(m), 1, &answer, &answer_t, &exact), 0);
    EXPECT_EQ(answer, arc);
    EXPECT_EQ(answer_t, loc.exact_params[0]);
    EXPECT_EQ(exact, 1);
    norvane_mesh_delete(mesh);
}

TEST_F(MppProject, NullContextAndEveryAllocationFailure)
{
    EXPECT_EQ(mpp_project_exact_geometry(nullptr), -1);
    for (int64_t n = 1;; ++n) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        ctx->message_callback = nvtest::message_inbox::collect;
        ctx->message_user_data = &inbox;
        fill_square(2);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ctx->mode_flags |= MPP_VALID;
        ctx->vertices[0].xyz[2] = 0.5;  // far off: never made exact, listed
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = mpp_project_exact_geometry(ctx);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0);
            EXPECT_NE(ctx->off_geometry_vertices, nullptr);
            break;
        }
        EXPECT_TRUE(status == -5 || status == 0) << n;  // a lost statistics line is not a failure
    }
}

// Whether a triangle mesh is closed and conforming (every directed side
// once, its reverse once), its enclosed volume, its shape qualities (4 sqrt 3
// area / sum of squared sides) and the share of its sides in [h / sqrt 2,
// h sqrt 2]; on sorted sides, for large meshes.
struct surface_check {
    bool closed = false;
    double volume = 0.0, quality_min = 1.0, quality_mean = 0.0, band_share = 0.0;
    int32_t triangles = 0;
};

surface_check check_surface(norvane_mesh *mesh, double h = 0.0)
{
    surface_check s;
    int32_t n = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    norvane_mesh_get_triangle_count(mesh, &s.triangles);
    std::vector<double> x(3 * static_cast<size_t>(n) + 3);
    for (int32_t i = 1; i <= n; ++i) norvane_mesh_get_vertex_coordinates(mesh, i, &x[3 * static_cast<size_t>(i)]);
    std::vector<uint64_t> sides;
    for (int32_t t = 1; t <= s.triangles; ++t) {
        int32_t v[3];
        norvane_mesh_get_triangle_vertices(mesh, t, v);
        const double *p[3] = {&x[3 * static_cast<size_t>(v[0])], &x[3 * static_cast<size_t>(v[1])], &x[3 * static_cast<size_t>(v[2])]};
        double squares = 0.0, ab[3], ac[3], cr[3];
        for (int k = 0; k < 3; ++k) {
            sides.push_back(static_cast<uint64_t>(v[k]) << 32 | static_cast<uint32_t>(v[(k + 1) % 3]));
            const double l2 = vec3_dist2(p[k], p[(k + 1) % 3]);
            squares += l2;
            s.band_share += l2 >= 0.5 * h * h && l2 <= 2.0 * h * h;
        }
        vec3_sub(p[1], p[0], ab);
        vec3_sub(p[2], p[0], ac);
        vec3_cross(ab, ac, cr);
        const double q = 4.0 * std::sqrt(3.0) * 0.5 * vec3_norm(cr) / squares;
        s.quality_min = std::min(s.quality_min, q);
        s.quality_mean += q / s.triangles;
        s.volume += vec3_dot(p[0], cr) / 6.0;
    }
    s.band_share /= std::max<double>(1.0, 3.0 * s.triangles);
    std::sort(sides.begin(), sides.end());
    s.closed = std::adjacent_find(sides.begin(), sides.end()) == sides.end();
    for (uint64_t side : sides) {
        const uint64_t reverse = (side << 32) | (side >> 32);
        s.closed = s.closed && std::binary_search(sides.begin(), sides.end(), reverse);
    }
    return s;
}

// ---- The default path's results ------------------------------------------------------------

// The distance of x from the CAD edge's curve near parameter t.
double curve_distance(norvane_cad_edge *edge, double t, const double x[3])
{
    double t0 = 0, t1 = 0;
    norvane_cad_edge_get_range(edge, &t0, &t1);
    double lo = std::max(t0, t - 0.05 * (t1 - t0)), hi = std::min(t1, t + 0.05 * (t1 - t0));
    auto at = [&](double s) {
        double p[3];
        norvane_cad_edge_curve3d(edge, s, p);
        return vec3_dist(p, x);
    };
    for (int k = 0; k < 200; ++k) {
        const double m1 = lo + (hi - lo) / 3, m2 = hi - (hi - lo) / 3;
        if (at(m1) < at(m2))
            hi = m2;
        else
            lo = m1;
    }
    return std::min(at(0.5 * (lo + hi)), at(t));
}

// The largest distance of a line node from its curves.
double worst_line_node(mpp_context *ctx)
{
    double worst = 0.0;
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        for (int k = 0; k < v.location_count; ++k) {
            const mpp_vertex_location &l = ctx->vertex_locations[v.locations[k]];
            if (l.kind == MPP_LOCATION_EDGE)
                worst = std::max(worst, curve_distance(static_cast<norvane_cad_edge *>(l.entity), l.params[0], v.xyz));
        }
    }
    return worst;
}

struct model_case {
    const char *model;
    double size;
};

// A model meshed at a size h, or with the default parameters (size 0).
struct MppProjectModels : nvtest::mpp_run_fixture, ::testing::WithParamInterface<model_case> {
    double h = 0.0;
    void mesh_and_prepare()
    {
        const model_case c = GetParam();
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::find_model(c.model)->build(context, {})), 0);
        if (c.size > 0.0)
            set_global_size(c.size);
        else
            ASSERT_EQ(tarnel_set_workspace_params(session), 0);  // the sizes of the default parameters
        ASSERT_EQ(mesh_model(1), 0);
        h = c.size > 0.0 ? c.size : params()->global_physical_size;
        ASSERT_EQ(build_context(), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
    }
    surface_check converted_stats()
    {
        norvane_mesh *mesh = nullptr;
        EXPECT_EQ(mpp_to_mesh(ctx, &mesh), 0);
        const surface_check s = check_surface(mesh, h);
        norvane_mesh_delete(mesh);
        return s;
    }
    // The context checker on the small meshes (it is slow on large ones).
    bool small() const { return ctx->element_count < 10000; }
};

TEST_P(MppProjectModels, LineNodesLandOnTheirCurvesAndTheQueriesSayExact)
{
    mesh_and_prepare();
    const nvtest::mpp_baseline base = small() ? nvtest::mpp_snapshot(ctx) : nvtest::mpp_baseline{};
    const double before = worst_line_node(ctx);
    const surface_check s0 = converted_stats();
    mpp_projection_counts c{};
    ASSERT_EQ(mpp_project_exact_geometry_counted(ctx, &c), 0);
    if (small()) {
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
    EXPECT_EQ(c.counts[MPP_MISSING_EXACT], 0u);
    EXPECT_EQ(c.counts[MPP_MISSING_CURVE], 0u);
    EXPECT_EQ(ctx->off_geometry_vertices, nullptr);
    // Every edge location exact, its vertex on the curve at the exact
    // parameter.
    const double tolerance = 1e-12 * ctx->bbox_diagonal;
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        for (int k = 0; k < v.location_count; ++k) {
            const mpp_vertex_location &l = ctx->vertex_locations[v.locations[k]];
            if (l.kind != MPP_LOCATION_EDGE) continue;
            EXPECT_TRUE(l.flags & MPP_EXACT) << "vertex " << i + 1;
            double p[3];
            ASSERT_EQ(norvane_cad_edge_curve3d(static_cast<norvane_cad_edge *>(l.exact_entity), l.exact_params[0], p), 0);
            EXPECT_LE(vec3_dist(p, v.xyz), tolerance) << "vertex " << i + 1;
        }
    }
    const double after = worst_line_node(ctx);
    EXPECT_LE(after, tolerance);
    const surface_check s1 = converted_stats();
    EXPECT_TRUE(s1.closed);
    // The queries: exact, and the parameter evaluates to the vertex.
    for (int32_t out = 1; out <= ctx->output_vertex_count; ++out) {
        int32_t count = 0;
        ASSERT_EQ(mpp_get_vertex_location_on_edge_count(ctx, out, &count), 0);
        const double *x = ctx->vertices[ctx->output_vertex_source[out] - 1].xyz;
        for (int32_t i = 1; i <= count; ++i) {
            norvane_cad_edge *edge = nullptr;
            double t = 0;
            int32_t exact = 0;
            ASSERT_EQ(mpp_get_vertex_location_on_edge(ctx, out, i, &edge, &t, &exact), 0);
            EXPECT_EQ(exact, 1);
            double p[3];
            ASSERT_EQ(norvane_cad_edge_curve3d(edge, t, p), 0);
            EXPECT_LE(vec3_dist(p, x), tolerance);
        }
    }
    // The second run has nothing left to do.
    mpp_projection_counts again{};
    ASSERT_EQ(mpp_project_exact_geometry_counted(ctx, &again), 0);
    for (uint32_t n : again.counts) EXPECT_EQ(n, 0u);
    std::printf("[ figures  ] %s h %g%s: %d elements, line node off its curve %.3g -> %.3g; counters",
                GetParam().model, h, GetParam().size > 0.0 ? "" : " (defaults)", ctx->element_count, before, after);
    for (uint32_t n : c.counts) std::printf(" %u", n);
    std::printf("; quality min %.6f -> %.6f, mean %.6f -> %.6f; edges in band %.4f -> %.4f\n", s0.quality_min,
                s1.quality_min, s0.quality_mean, s1.quality_mean, s0.band_share, s1.band_share);
}

INSTANTIATE_TEST_SUITE_P(Models, MppProjectModels,
                         ::testing::Values(model_case{"box", 0.2}, model_case{"cylinder", 0.25},
                                           model_case{"sphere", 0.2}, model_case{"torus", 0.15},
                                           model_case{"cone", 0.2}, model_case{"box", 0.0},
                                           model_case{"cylinder", 0.0}, model_case{"sphere", 0.0},
                                           model_case{"torus", 0.0}),
                         [](const ::testing::TestParamInfo<model_case> &i) {
                             return std::string(i.param.model) + (i.param.size > 0.0 ? "" : "_defaults");
                         });

struct MppProjectWires : nvtest::mpp_run_fixture, ::testing::WithParamInterface<double> {};

TEST_P(MppProjectWires, WireNodesFartherThanTheWireFactorAllowsStayOffAndAreReported)
{
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_wires(context)), 0);
    if (GetParam() > 0.0)
        set_global_size(GetParam());
    else
        ASSERT_EQ(tarnel_set_workspace_params(session), 0);
    ASSERT_EQ(mesh_model(1), 0);
    ASSERT_EQ(build_context(), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    mpp_projection_counts c{};
    ASSERT_EQ(mpp_project_exact_geometry_counted(ctx, &c), 0);
    // The vertices left without an exact location are the listed ones, and
    // each lies off its wire by more than the factor 0.01 of its edges.
    int32_t off = 0, wire_nodes = 0;
    double worst = 0.0;
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        bool exact = false, on_wire = false;
        for (int k = 0; k < v.location_count; ++k) {
            const mpp_vertex_location &l = ctx->vertex_locations[v.locations[k]];
            exact = exact || (l.flags & MPP_EXACT);
            if (l.kind != MPP_LOCATION_WIRE) continue;
            on_wire = true;
            double p[3];
            norvane_cad_wire_curve(static_cast<norvane_cad_wire *>(l.exact_entity), l.exact_params[0], p, nullptr, nullptr);
            if (!exact) worst = std::max(worst, vec3_dist(p, v.xyz));
        }
        wire_nodes += on_wire;
        const bool listed = ctx->off_geometry_vertices && int_hash_find(ctx->off_geometry_vertices, i + 1) != 0;
        EXPECT_EQ(listed, !exact) << "vertex " << i + 1;
        off += !exact;
    }
    EXPECT_EQ(static_cast<uint32_t>(off), c.counts[MPP_MISSING_EXACT]);
    EXPECT_GT(off, 0);
    std::printf("[ figures  ] wires h %g: %d of %d wire nodes left off their curve by the factor 0.01, at most %.3g\n",
                GetParam() > 0.0 ? GetParam() : params()->global_physical_size, off, wire_nodes, worst);
}

// At a size and with the default parameters.
INSTANTIATE_TEST_SUITE_P(Sizes, MppProjectWires, ::testing::Values(0.1, 0.0));

// ---- End to end through the compute step -----------------------------------------------------

struct MppProjectCompute : nvtest::compute_fixture, ::testing::WithParamInterface<const char *> {};

TEST_P(MppProjectCompute, DefaultParametersGiveAClosedMeshWhoseLineNodesLieOnTheirCurves)
{
    norvane_cad *cad = nvtest::find_model(GetParam())->build(context, {});
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set("valid", "1");
    // Unprocessed: the edge locations below are read against the uids of the
    // input's own handles.
    set("process_topology", "0");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    const surface_check s = check_surface(output());
    EXPECT_TRUE(s.closed);
    EXPECT_GT(s.volume, 0.0);
    // Both runs: nothing missing, and no vertex reported off the geometry.
    for (const char *line : {"VALID.Tavor.mpp.original_geometry.missing_exact.count = 0\n",
                             "VALID.Tavor.mpp.original_geometry.curve.missing_exact.count = 0\n"})
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const nvtest::received_message &m) { return m.text == line; }),
                  2)
            << line;
    EXPECT_FALSE(said("is not exactly on the geometry"));
    // The queries through the interface: every edge location is exact and
    // its parameter evaluates to the vertex on one of the handles of its
    // uid.
    std::map<int32_t, std::vector<norvane_cad_edge *>> handles;
    for (const nvtest::handle_ref &h : nvtest::all_handles(cad)) {
        int32_t uid = 0;
        norvane_cad_edge_get_uid(h.edge, &uid);
        handles[uid].push_back(h.edge);
    }
    norvane_mesh *mesh = output();
    int32_t n = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    std::vector<double> xyz(3 * static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
        norvane_mesh_get_vertex_coordinates(mesh, i, &xyz[3 * (i - 1)]);
        for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], xyz[3 * (i - 1) + d]), hi[d] = std::max(hi[d], xyz[3 * (i - 1) + d]);
    }
    const double diagonal = std::sqrt((hi[0] - lo[0]) * (hi[0] - lo[0]) + (hi[1] - lo[1]) * (hi[1] - lo[1]) +
                                      (hi[2] - lo[2]) * (hi[2] - lo[2]));
    int32_t checked = 0;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t count = 0;
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, i, &count), 0);
        for (int32_t k = 1; k <= count; ++k) {
            int32_t uid = 0, exact = 0;
            double t = 0;
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, i, k, &uid, &t, &exact), 0);
            EXPECT_EQ(exact, 1) << "vertex " << i;
            double best = 1e300;
            for (norvane_cad_edge *edge : handles[uid]) {
                double p[3];
                if (norvane_cad_edge_curve3d(edge, t, p) == 0) best = std::min(best, vec3_dist(p, &xyz[3 * (i - 1)]));
            }
            EXPECT_LE(best, 1e-12 * diagonal) << "vertex " << i;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
    std::printf("[ figures  ] %s default parameters: %d triangles, quality min %.4f mean %.4f; counters", GetParam(),
                s.triangles, s.quality_min, s.quality_mean);
    const std::string prefix = "VALID.Tavor.mpp.original_geometry.";
    for (const auto &m : messages)
        if (m.text.compare(0, prefix.size(), prefix) == 0) std::printf(" %s", m.text.substr(m.text.find('=') + 2, m.text.size() - m.text.find('=') - 3).c_str());
    std::printf("\n");
}

INSTANTIATE_TEST_SUITE_P(Models, MppProjectCompute, ::testing::Values("box", "cylinder", "sphere", "torus"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
