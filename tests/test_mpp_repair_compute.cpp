// The self-intersection repair in the default passes, through the compute
// step: closed models come out closed, conforming and outward with nothing
// listed and their line nodes on their curves; on crossing plates every id
// the intersection queries answer names an output triangle that really
// crosses another.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

constexpr int32_t LEFT_WARNING = 8100;

int32_t statistic(const std::vector<nvtest::received_message> &messages, const std::string &name)
{
    const std::string prefix = "VALID.Tavor.mpp." + name + " = ";
    for (const auto &m : messages)
        if (m.text.compare(0, prefix.size(), prefix) == 0) return std::stoi(m.text.substr(prefix.size()));
    return -1;
}

bool warned_left(const std::vector<nvtest::received_message> &messages)
{
    for (const auto &m : messages)
        if (m.code % 10000 == LEFT_WARNING) return true;
    return false;
}

struct triangle {
    std::array<int32_t, 3> v;
    std::array<std::array<double, 3>, 3> p;
};

std::vector<triangle> output_triangles(norvane_mesh *mesh)
{
    int32_t n = 0;
    norvane_mesh_get_triangle_count(mesh, &n);
    std::vector<triangle> out(static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) {
        triangle &t = out[static_cast<size_t>(i - 1)];
        norvane_mesh_get_triangle_vertices(mesh, i, t.v.data());
        for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(mesh, t.v[k], t.p[k].data());
    }
    return out;
}

// Whether segment (a, b) meets the closed triangle t within eps.
bool segment_meets(const double *a, const double *b, const triangle &t, double eps)
{
    double e1[3], e2[3], n[3];
    vec3_sub(t.p[1].data(), t.p[0].data(), e1);
    vec3_sub(t.p[2].data(), t.p[0].data(), e2);
    vec3_cross(e1, e2, n);
    const double len = vec3_norm(n);
    if (len == 0.0) return false;
    for (double &x : n) x /= len;
    double da[3], db[3];
    vec3_sub(a, t.p[0].data(), da);
    vec3_sub(b, t.p[0].data(), db);
    const double sa = vec3_dot(da, n), sb = vec3_dot(db, n);
    if ((sa > eps && sb > eps) || (sa < -eps && sb < -eps)) return false;
    // The point of the segment in the plane (or the nearer end when the
    // segment lies in it).
    double s = std::fabs(sa - sb) > 0.0 ? sa / (sa - sb) : 0.0;
    s = std::min(1.0, std::max(0.0, s));
    double x[3];
    for (int d = 0; d < 3; ++d) x[d] = a[d] + s * (b[d] - a[d]);
    for (int k = 0; k < 3; ++k) {
        double side[3], to[3], c[3];
        vec3_sub(t.p[(k + 1) % 3].data(), t.p[k].data(), side);
        vec3_sub(x, t.p[k].data(), to);
        vec3_cross(side, to, c);
        if (vec3_dot(c, n) < -eps * vec3_norm(side)) return false;
    }
    return true;
}

// Whether two output triangles cross: a side of one meets the other, the
// sides at a shared vertex left out.
bool cross(const triangle &s, const triangle &t, double eps)
{
    const auto shared = [](const triangle &x, int32_t v) { return std::count(x.v.begin(), x.v.end(), v) > 0; };
    for (int pass = 0; pass < 2; ++pass) {
        const triangle &a = pass ? t : s, &b = pass ? s : t;
        for (int k = 0; k < 3; ++k) {
            const int32_t u = a.v[k], w = a.v[(k + 1) % 3];
            if (shared(b, u) || shared(b, w)) continue;
            if (segment_meets(a.p[k].data(), a.p[(k + 1) % 3].data(), b, eps)) return true;
        }
    }
    return false;
}

struct MppRepairCompute : nvtest::compute_fixture, ::testing::WithParamInterface<const char *> {
    // Every output vertex with a location on a CAD edge lies on its curve.
    void expect_line_nodes_on_curves(norvane_cad *cad, double tolerance)
    {
        std::map<int32_t, norvane_cad_edge *> by_uid;
        for (const nvtest::handle_ref &h : nvtest::all_handles(cad)) {
            int32_t uid = 0;
            norvane_cad_edge_get_uid(h.edge, &uid);
            by_uid[uid] = h.edge;
        }
        norvane_mesh *mesh = output();
        int32_t nv = 0, checked = 0;
        norvane_mesh_get_vertex_count(mesh, &nv);
        for (int32_t v = 1; v <= nv; ++v) {
            int32_t count = 0;
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, v, &count), 0);
            double x[3];
            norvane_mesh_get_vertex_coordinates(mesh, v, x);
            for (int32_t k = 1; k <= count; ++k) {
                int32_t on = 0, exact = 0;
                double t = 0, p[3];
                ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, v, k, &on, &t, &exact), 0);
                ASSERT_TRUE(by_uid.count(on)) << "vertex " << v;
                ASSERT_EQ(norvane_cad_edge_curve3d(by_uid[on], t, p), 0);
                EXPECT_LE(vec3_dist(p, x), tolerance) << "vertex " << v << " off CAD edge " << on;
                ++checked;
            }
        }
        EXPECT_GT(checked, 0);
    }
};

TEST_P(MppRepairCompute, AClosedModelComesOutClosedOutwardWithNothingListedAndItsLineNodesOnTheCurves)
{
    norvane_cad *cad = nvtest::find_model(GetParam())->build(context, {});
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set("valid", "1");
    set("process_topology", "0");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    const nvtest::output_stats s = nvtest::stats_of(output());
    EXPECT_TRUE(s.closed()) << s.open_sides << " open, " << s.repeated_sides << " repeated, " << s.crowded_sides
                            << " crowded sides";
    EXPECT_GT(s.volume, 0.0);
    // The repair ran and found nothing.
    EXPECT_EQ(statistic(messages, "intersection_first.count"), 0);
    EXPECT_EQ(statistic(messages, "intersection.count"), 0);
    EXPECT_GT(statistic(messages, "intersection_tested.count"), 0);
    int32_t faces = -1, edges = -1;
    ASSERT_EQ(norvane_tarnel_get_intersecting_face_count(session, &faces), 0);
    ASSERT_EQ(norvane_tarnel_get_intersecting_edge_count(session, &edges), 0);
    EXPECT_EQ(faces, 0);
    EXPECT_EQ(edges, 0);
    EXPECT_FALSE(warned_left(messages));
    expect_line_nodes_on_curves(cad, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Models, MppRepairCompute, ::testing::Values("box", "cylinder", "sphere", "torus"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

struct MppRepairPlates : nvtest::compute_fixture, ::testing::WithParamInterface<double> {};

// The plates cross along a segment: what cannot be repaired is listed, the
// warning counts it, the compute step answers 1, and every listed id is an
// output triangle that crosses another output triangle.
TEST_P(MppRepairPlates, EveryQueriedIdNamesAnOutputTriangleThatCrosses)
{
    set("valid", "1");
    const int status = compute(nvtest::make_crossing_faces(context, {}), GetParam());
    ASSERT_EQ(status, 1);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const std::vector<triangle> all = output_triangles(mesh);
    int32_t faces = 0, edges = 0;
    ASSERT_EQ(norvane_tarnel_get_intersecting_face_count(session, &faces), 0);
    ASSERT_EQ(norvane_tarnel_get_intersecting_edge_count(session, &edges), 0);
    EXPECT_GT(faces, 0);
    const double eps = 1e-9;
    for (int32_t i = 1; i <= faces; ++i) {
        int32_t id = 0;
        ASSERT_EQ(norvane_tarnel_get_intersecting_face(session, i, &id), 0);
        ASSERT_GE(id, 1);
        ASSERT_LE(id, static_cast<int32_t>(all.size()));
        bool crosses = false;
        for (size_t j = 0; j < all.size() && !crosses; ++j)
            crosses = static_cast<int32_t>(j + 1) != id && cross(all[static_cast<size_t>(id - 1)], all[j], eps);
        EXPECT_TRUE(crosses) << "listed triangle " << id << " crosses nothing";
    }
    int32_t warned = -1;
    for (const auto &m : messages)
        if (m.code % 10000 == LEFT_WARNING && m.integers.size() == 1) warned = m.integers[0];
    EXPECT_EQ(warned, faces + edges);
    const nvtest::output_stats s = nvtest::stats_of(mesh, GetParam());
    std::printf("[ figures  ] plates h=%g through the compute step: %d triangles, %d listed, first %d, "
                "quality min %.3f mean %.3f, band %.3f\n",
                GetParam(), s.triangles, faces, statistic(messages, "intersection_first.count"), s.quality_min,
                s.quality_mean, s.band_share);
}

INSTANTIATE_TEST_SUITE_P(Sizes, MppRepairPlates, ::testing::Values(0.2, 0.1));

// The wall-clock safety stop is surface_intersections_processing_max_cost x
// max(meshing seconds, 1): at 0 the compute step repairs nothing, lists
// every crossing, says that the time limit stopped the repair and answers 1.
TEST_F(MppRepairPlates, ABudgetOfZeroThroughTheComputeStepRepairsNothingAndListsEveryCrossing)
{
    set("valid", "1");
    set("surface_intersections_processing_max_cost", "0");
    ASSERT_EQ(compute(nvtest::make_crossing_faces(context, {}), 0.2), 1);
    bool said = false;
    for (const auto &m : messages) said = said || m.text.find("time limit") != std::string::npos;
    EXPECT_TRUE(said);
    const std::vector<triangle> all = output_triangles(output());
    int32_t faces = 0;
    ASSERT_EQ(norvane_tarnel_get_intersecting_face_count(session, &faces), 0);
    std::vector<bool> listed(all.size() + 1, false);
    for (int32_t i = 1; i <= faces; ++i) {
        int32_t id = 0;
        ASSERT_EQ(norvane_tarnel_get_intersecting_face(session, i, &id), 0);
        ASSERT_GE(id, 1);
        ASSERT_LE(id, static_cast<int32_t>(all.size()));
        listed[static_cast<size_t>(id)] = true;
    }
    int32_t crossing = 0;
    for (size_t i = 0; i < all.size(); ++i)
        for (size_t j = i + 1; j < all.size(); ++j)
            if (cross(all[i], all[j], 1e-9)) {
                ++crossing;
                EXPECT_TRUE(listed[i + 1]) << "crossing triangle " << i + 1 << " not listed";
                EXPECT_TRUE(listed[j + 1]) << "crossing triangle " << j + 1 << " not listed";
            }
    EXPECT_GT(crossing, 0);
    // The detection before the rounds finds every crossing; the stop comes
    // before the first repair round, and what was found stays listed.
    EXPECT_EQ(statistic(messages, "intersection_first.count"), faces);
    EXPECT_EQ(statistic(messages, "intersection.count"), faces);
}

}  // namespace
