// Quadratic elements end to end: the compute step with element_order
// "quadratic" on the sphere, the cylinder and the torus at coarse sizes,
// with triangles and quad-dominant elements (closed, conforming, every mid
// node that is not straight on its surface or curve, the elements left
// invalid reported with status 1), force_chordal_error through the compute
// step; and the figures of the quadratic passes on the default path's
// meshes (valid shares before and after each correction, scaled Jacobians,
// node distances, shape qualities).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/vec3.h"
#include "norvane/mesh.h"
#include "postproc/mpp_jacobian.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_quadratic.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_quadratic_fixture.h"
#include "support/output_checks.h"

namespace {

// The distance of a point from the model's surface (the analytic models).
double sphere_distance(const double x[3]) { return std::fabs(vec3_norm(x) - 1.0); }
// The cylinder has radius 1 and stands between z = 0 and z = 2. The distance to the ends counts
// only for points within the disc, with a little room for rounding at the rim. For (0.5, 0, 2) the
// side gives 0.5 and the top 0, so the result is 0.
double cylinder_distance(const double x[3])
{
    const double r = std::hypot(x[0], x[1]);
    double d = std::fabs(r - 1.0);
    if (r <= 1.0 + 1e-12) d = std::min({d, std::fabs(x[2]), std::fabs(x[2] - 2.0)});
    return d;
}
// The inner hypot gives the distance from the z axis, the outer one the distance from the circle
// of radius 2, and 0.5 is the radius of the tube. The point (2.5, 0, 0) gives 0.5 - 0.5 = 0.
double torus_distance(const double x[3]) { return std::fabs(std::hypot(std::hypot(x[0], x[1]) - 2.0, x[2]) - 0.5); }

struct quadratic_case {
    const char *model;
    double size;
    const char *elements;  // element_generation
    double (*distance)(const double x[3]);
};

// Used as the suffix of the test names, which must be unique within a suite and made of letters,
// digits and underscores. The size is left out, so two cases may not differ in size alone.
std::string case_name(const quadratic_case &c) { return std::string(c.model) + "_" + c.elements; }

// Each model comes once with triangles and once with quadrangles, at sizes so coarse that curved
// sides bend strongly within one element.
const quadratic_case cases[] = {
    {"sphere", 1.0, "triangle", sphere_distance},         {"cylinder", 1.0, "triangle", cylinder_distance},
    {"torus", 0.5, "triangle", torus_distance},           {"sphere", 1.0, "quad_dominant", sphere_distance},
    {"cylinder", 1.0, "quad_dominant", cylinder_distance}, {"torus", 0.5, "quad_dominant", torus_distance},
};

// The extra vertices of the output mesh, per side, and what the location
// queries say of them.
struct output_nodes {
    std::map<std::pair<int32_t, int32_t>, std::vector<int32_t>> side_nodes;  // sorted corner pair -> nodes seen
    std::vector<int32_t> centres;
};

void add_side(output_nodes *o, int32_t a, int32_t b, int32_t node)
{
    // The smaller id goes first, so both neighbours of a side and its edge meet under one key.
    // Repeated sightings are kept, because the conformity check compares them with each other.
    o->side_nodes[{std::min(a, b), std::max(a, b)}].push_back(node);
}

output_nodes read_nodes(norvane_mesh *mesh)
{
    output_nodes o;
    // The elements of one kind: n corners, their extra vertices of `type`
    // (the mid nodes of the sides, then a quadrangle's centre).
    auto elements = [&](int (*count)(norvane_mesh *, int32_t *), int (*corners)(norvane_mesh *, int32_t, int32_t *),
                        int (*extra)(norvane_mesh *, int32_t, int32_t *, int32_t *), int n, int32_t type) {
        int32_t total = 0;
        count(mesh, &total);
        for (int32_t i = 1; i <= total; ++i) {
            // The arrays are sized for the larger case: four corners, and five extra vertices with
            // the centre last. A triangle fills just the first three of each.
            int32_t v[4], got = 0, x[5] = {};
            corners(mesh, i, v);
            EXPECT_EQ(extra(mesh, i, &got, x), 0);
            EXPECT_EQ(got, type);
            // Extra vertex k belongs to the side from corner k to the next, so the corners and the
            // nodes can be paired by index.
            for (int k = 0; k < n; ++k) add_side(&o, v[k], v[(k + 1) % n], x[k]);
            if (n == 4) o.centres.push_back(x[4]);
        }
    };
    elements(norvane_mesh_get_triangle_count, norvane_mesh_get_triangle_vertices, norvane_mesh_get_triangle_extra_vertices,
             3, NORVANE_MESH_EXTRA_TRIANGLE_P2);
    elements(norvane_mesh_get_quadrangle_count, norvane_mesh_get_quadrangle_vertices,
             norvane_mesh_get_quadrangle_extra_vertices, 4, NORVANE_MESH_EXTRA_QUADRANGLE_Q2);
    int32_t ne = 0;
    norvane_mesh_get_edge_count(mesh, &ne);
    for (int32_t i = 1; i <= ne; ++i) {
        int32_t v[2], type = 0, x[5] = {};
        norvane_mesh_get_edge_vertices(mesh, i, v);
        // An edge without a quadratic node is passed over without an error. The others enter the
        // same table as the elements, so an edge that names another node than its triangles is
        // found.
        if (norvane_mesh_get_edge_extra_vertices(mesh, i, &type, x) == 0 && type == NORVANE_MESH_EXTRA_EDGE_P2)
            add_side(&o, v[0], v[1], x[0]);
    }
    return o;
}

struct MppQuadraticCompute : nvtest::compute_fixture, ::testing::WithParamInterface<quadratic_case> {
    // Whether the output vertex lies on a CAD entity by the queries (a
    // straight node lies on none).
    bool located(int32_t vertex)
    {
        // Both counts start at 0, so if a query fails the vertex counts as not located, besides
        // the failure that is recorded.
        int32_t faces = 0, edges = 0;
        EXPECT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, vertex, &faces), 0);
        EXPECT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, vertex, &edges), 0);
        return faces + edges > 0;
    }
};

TEST_P(MppQuadraticCompute, TheOutputIsClosedConformingAndItsNodesLieOnTheGeometry)
{
    const quadratic_case &c = GetParam();
    set("process_topology", "0");
    set("element_order", "quadratic");
    set("element_generation", c.elements);
    const int status = compute(nvtest::find_model(c.model)->build(context, {}), c.size);
    // Status 1 is accepted at this point because coarse curved elements can stay invalid; whether
    // it was justified is decided at the end from the messages.
    ASSERT_TRUE(status == 0 || status == 1) << status;
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_TRUE(s.closed());
    EXPECT_GT(s.volume, 0.0);
    // Conforming: the elements and the edges of a side name one node.
    const output_nodes o = read_nodes(mesh);
    int32_t straight = 0, on_geometry = 0;
    double worst = 0.0;
    // Starts with the centres and then takes one node from each side, so a node shared by two
    // elements is measured once.
    std::vector<int32_t> all_nodes = o.centres;
    for (const auto &side : o.side_nodes) {
        // All sightings are compared with the first one. The list cannot be empty, since a key
        // exists only once a node has been entered under it.
        for (int32_t n : side.second) EXPECT_EQ(n, side.second.front()) << side.first.first << "-" << side.first.second;
        all_nodes.push_back(side.second.front());
    }
    for (int32_t n : all_nodes) {
        // The bounds are asserted before the node is used in a query. A 0 here would mean a side
        // that got no node.
        ASSERT_GT(n, 0);
        ASSERT_LE(n, s.vertices);
        // A straight node lies on a chord and not on the surface, so it is counted but kept out of
        // the distance.
        if (!located(n)) {
            ++straight;
            continue;
        }
        double x[3];
        norvane_mesh_get_vertex_coordinates(mesh, n, x);
        worst = std::max(worst, c.distance(x));
        ++on_geometry;
    }
    // With straight nodes alone the largest distance would stay 0 and the next check would pass
    // without having measured anything.
    EXPECT_GT(on_geometry, 0);
    EXPECT_LT(worst, 1e-12);
    // Elements left invalid: one report each, and status 1.
    int reports = 0;
    for (const auto &m : messages) {
        // Of the two codes, the first numbers an output triangle and the second an output
        // quadrangle, as the upper bounds below show. Other messages are ignored.
        if (m.code != 3008425 && m.code != 3008424) continue;
        ++reports;
        ASSERT_EQ(m.integers.size(), 1u);
        EXPECT_GE(m.integers[0], 1);
        EXPECT_LE(m.integers[0], m.code == 3008425 ? s.triangles : s.quadrangles);
    }
    // The status must agree with the messages in both directions: no silent failure with status 1
    // and no report with status 0.
    EXPECT_EQ(status, reports > 0 ? 1 : 0);
    std::printf("[ figures  ] %s %s h %g: %d triangles, %d quadrangles, %d nodes on the geometry (at most %.2g off),"
                " %d straight, %d left invalid, status %d\n",
                c.model, c.elements, c.size, s.triangles, s.quadrangles, on_geometry, worst, straight, reports, status);
}

INSTANTIATE_TEST_SUITE_P(Models, MppQuadraticCompute, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<quadratic_case> &i) { return case_name(i.param); });

// The centroids of the output triangles against the unit sphere.
double worst_centroid(norvane_mesh *mesh, double e, int32_t *beyond)
{
    // Only the output triangles are visited, and the flat centroid of each is compared with the
    // sphere; corners that lie on the sphere always give a centroid inside it.
    int32_t nt = 0;
    norvane_mesh_get_triangle_count(mesh, &nt);
    double worst = 0.0;
    *beyond = 0;
    for (int32_t i = 1; i <= nt; ++i) {
        int32_t v[3];
        norvane_mesh_get_triangle_vertices(mesh, i, v);
        double g[3] = {0, 0, 0};
        for (int32_t k : v) {
            double x[3];
            norvane_mesh_get_vertex_coordinates(mesh, k, x);
            for (int d = 0; d < 3; ++d) g[d] += x[d] / 3.0;
        }
        worst = std::max(worst, sphere_distance(g));
        *beyond += sphere_distance(g) > e;
    }
    return worst;
}

struct MppChordalCompute : nvtest::compute_fixture {};

TEST_F(MppChordalCompute, ForcedChordalErrorRefinesTheSphereWhereItsTrianglesStrayFromTheSurface)
{
    // The value of e must stay equal to the chordal_error text set below, as the centroids are
    // judged by e and the mesh is made with the text.
    const double e = 0.01, h = 0.5;
    // The sphere computed with the chordal error e, forced or not.
    auto sphere = [&](bool forced, nvtest::output_stats *stats, int32_t *far, double *worst) {
        // A new session for each run keeps the forced setting and the earlier mesh from reaching
        // the other one.
        new_session();
        set("process_topology", "0");
        set("chordal_error", "0.01");
        if (forced) set("force_chordal_error", "1");
        // If the compute fails, the ASSERT leaves the lambda alone and the figures keep their
        // starting values.
        ASSERT_EQ(compute(nvtest::make_sphere(context), h), 0);
        *stats = nvtest::stats_of(output(), h);
        *worst = worst_centroid(output(), e, far);
    };
    nvtest::output_stats before, after;
    int32_t far_before = 0, far_after = 0;
    double worst_before = 0.0, worst_after = 0.0;
    sphere(false, &before, &far_before, &worst_before);
    // The forced run has to come last, because output() is read again further down and must then
    // be the refined mesh that belongs to the figures in after.
    sphere(true, &after, &far_after, &worst_after);
    EXPECT_TRUE(after.closed());
    EXPECT_GT(after.triangles, before.triangles);
    // Fewer far triangles are required although the refined mesh has more triangles in all, so the
    // gain cannot come from a smaller mesh.
    EXPECT_LT(far_after, far_before);
    EXPECT_LT(worst_after, worst_before);
    // Every vertex on the sphere.
    double off = 0.0;
    // The vertices added by the refinement are included, which shows that they were placed on the
    // sphere and not left on the flat triangles.
    for (int32_t i = 1; i <= after.vertices; ++i) {
        double x[3];
        norvane_mesh_get_vertex_coordinates(output(), i, x);
        off = std::max(off, sphere_distance(x));
    }
    EXPECT_LT(off, 1e-12);
    std::printf("[ figures  ] sphere h %g, forced chordal error %g: %d -> %d triangles; centroids beyond it %d -> %d,"
                " largest centroid deviation %.4g -> %.4g; quality min %.3f -> %.3f, mean %.3f -> %.3f; sides in"
                " [h/sqrt2, h sqrt2] %.3f -> %.3f\n",
                h, e, before.triangles, after.triangles, far_before, far_after, worst_before, worst_after,
                before.quality_min, after.quality_min, before.quality_mean, after.quality_mean, before.band_share,
                after.band_share);
}

// ---- Figures of the passes on the default path's meshes ---------------------------------

struct pass_figures {
    int32_t elements = 0, valid = 0;
    // The minimum starts at 1, so an empty mesh reports 1 and a value above 1 would not show.
    double min_scaled = 1.0;
};

pass_figures measure(const mpp_context *ctx)
{
    pass_figures f;
    for (int32_t e = 1; e <= ctx->element_count; ++e) {
        if (!mpp_element_live(ctx->elements[e - 1])) continue;
        ++f.elements;
        // The check returns 0 for a valid element, so the comparison adds 1 for each of those.
        // Elements that are not live are left out of both counts.
        f.valid += mpp_element_p2_check(ctx, static_cast<uint32_t>(e), nullptr, nullptr, nullptr) == 0;
        f.min_scaled = std::min(f.min_scaled, mpp_element_scaled_jacobian(ctx, static_cast<uint32_t>(e)));
    }
    return f;
}

// The shape figures of the corner mesh: min and mean of 4 sqrt(3) area /
// sum of squared sides over the triangles, and the share of sides in
// [h / sqrt 2, h sqrt 2].
struct shape_figures {
    double min = 1.0, mean = 0.0, band = 0.0;
};

// Sides are taken from all live elements, quality from triangles alone. An inner side is met once
// from each neighbour; on a closed mesh this doubles every side and leaves the share as it is.
shape_figures shapes(const mpp_context *ctx, double h)
{
    shape_figures s;
    int32_t triangles = 0, sides = 0, in_band = 0;
    for (int32_t e = 0; e < ctx->element_count; ++e) {
        const mpp_element &el = ctx->elements[e];
        if (!mpp_element_live(el)) continue;
        for (int k = 0; k < el.vertex_count; ++k) {
            const double l = vec3_dist(ctx->vertices[el.vertices[k] - 1].xyz, ctx->vertices[el.vertices[(k + 1) % el.vertex_count] - 1].xyz);
            ++sides;
            // For h = 1 the band runs from 0.707 to 1.414. A side outside it would come closer to
            // h by being halved or merged.
            in_band += l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0);
        }
        if (el.vertex_count != 3) continue;
        const double *a = ctx->vertices[el.vertices[0] - 1].xyz, *b = ctx->vertices[el.vertices[1] - 1].xyz,
                     *c = ctx->vertices[el.vertices[2] - 1].xyz;
        // An equilateral triangle with sides of 1 has area sqrt(3) / 4, which gives 3 / 3 = 1; a
        // flat triangle goes to 0.
        const double q = nvtest::triangle_shape(a, b, c);
        s.min = std::min(s.min, q);
        s.mean += q;
        ++triangles;
    }
    // A mesh of quadrangles alone has no triangle to divide by: the mean then stays 0 and the
    // minimum 1.
    if (triangles) s.mean /= triangles;
    if (sides) s.band = static_cast<double>(in_band) / sides;
    return s;
}

struct MppQuadraticFigures : nvtest::mpp_quadratic_run_fixture, ::testing::WithParamInterface<quadratic_case> {};

TEST_P(MppQuadraticFigures, ValidSharesBeforeAndAfterEachCorrection)
{
    const quadratic_case &c = GetParam();
    mesh_quadratic(nvtest::find_model(c.model)->build(context, {}), c.size, c.elements);
    // Taken before any pass, since splitting quadrangles changes the corner mesh that these
    // figures describe.
    const shape_figures shape_before = shapes(ctx, c.size);
    // The driver's quadratic steps one by one, with the checker after each.
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    if (ctx->periodic_vertices && ctx->periodic_vertices->keys->count > 0) {
        ASSERT_EQ(mpp_number_periodic_nodes(ctx), 0);
        ASSERT_EQ(mpp_align_periodic_nodes(ctx), 0);
    }
    // No step may come between this measurement and the correction, as the number of invalid
    // elements that the correction reports is checked against it.
    const pass_figures nodes = measure(ctx);
    mpp_correction_counts counts{};
    ASSERT_EQ(mpp_correct_jacobians_counted(ctx, &counts), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_LE(counts.rounds, 11);
    EXPECT_EQ(counts.invalid_before, nodes.elements - nodes.valid);
    const pass_figures first = measure(ctx);
    // The correction may leave elements invalid but must not lower the number of valid ones.
    EXPECT_GE(first.valid, nodes.valid);
    ASSERT_EQ(mpp_split_invalid_quads(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // The splitting can change the number of elements, so from here on the shares can be compared
    // with the earlier ones but the plain counts cannot.
    const pass_figures split = measure(ctx);
    ASSERT_EQ(mpp_straighten_jacobians(ctx), 0);  // as with jacobian_respect_geometry 0
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    const pass_figures second = measure(ctx);
    ASSERT_EQ(mpp_list_invalid_jacobians(ctx), 0);
    ASSERT_EQ(mpp_build_node_elements(ctx), 0);
    // The projection runs after all the corrections, so the distances below are those of the final
    // nodes.
    ASSERT_EQ(mpp_project_exact_geometry(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    double worst = 0.0;
    int32_t straight = 0;
    for (int32_t v = 0; v < ctx->vertex_count; ++v) {
        const mpp_vertex &x = ctx->vertices[v];
        if (!(x.flags & MPP_QUADRATIC_NODE)) continue;
        // These nodes have no surface point, so a distance would say nothing about the projection;
        // their number is printed instead.
        if (x.location_count == 1 && ctx->vertex_locations[x.locations[0]].kind == MPP_LOCATION_STRAIGHT_NODE) {
            ++straight;
            continue;
        }
        worst = std::max(worst, c.distance(x.xyz));
    }
    EXPECT_LT(worst, 1e-12);
    const shape_figures shape_after = shapes(ctx, c.size);
    // Each share uses the element count of its own measurement, and an empty mesh counts as fully
    // valid instead of dividing by 0.
    auto share = [](const pass_figures &f) { return f.elements ? static_cast<double>(f.valid) / f.elements : 1.0; };
    std::printf("[ figures  ] %s %s h %g: valid %.4f (%d/%d) -> first correction %.4f (%d rounds, %d moves) -> split"
                " %.4f -> straightened %.4f; min scaled Jacobian %.4f -> %.4f -> %.4f -> %.4f; %d straight nodes,"
                " node off the geometry %.2g; quality min %.3f -> %.3f, mean %.3f -> %.3f; sides in band %.3f -> %.3f\n",
                c.model, c.elements, c.size, share(nodes), nodes.valid, nodes.elements, share(first), counts.rounds,
                counts.moved, share(split), share(second), nodes.min_scaled, first.min_scaled, split.min_scaled,
                second.min_scaled, straight, worst, shape_before.min, shape_after.min, shape_before.mean,
                shape_after.mean, shape_before.band, shape_after.band);
}

const quadratic_case figure_cases[] = {
    {"sphere", 1.0, "triangle", sphere_distance},         {"sphere", 0.3, "triangle", sphere_distance},
    {"cylinder", 1.0, "triangle", cylinder_distance},      {"torus", 0.5, "triangle", torus_distance},
    {"sphere", 1.0, "quad_dominant", sphere_distance},     {"sphere", 0.3, "quad_dominant", sphere_distance},
    {"cylinder", 1.0, "quad_dominant", cylinder_distance}, {"torus", 0.5, "quad_dominant", torus_distance},
};

INSTANTIATE_TEST_SUITE_P(Models, MppQuadraticFigures, ::testing::ValuesIn(figure_cases),
                         [](const ::testing::TestParamInfo<quadratic_case> &i) {
                             // The sphere appears at two sizes with the same element kind, so the
                             // size times 10 is added to keep the names apart: 1.0 gives 10 and
                             // 0.3 gives 3. The cast drops further decimals, so sizes such as 0.31
                             // and 0.3 would collide.
                             return case_name(i.param) + "_" + std::to_string(static_cast<int>(i.param.size * 10));
                         });

}  // namespace
