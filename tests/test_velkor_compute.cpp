// The pre-processor's output on the default path: models built without
// support vertices come out with them and their process CAD model builds;
// through the compute step they take the default path and mesh, with the
// host's size map answering for the output ids.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cadprep/velkor.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/process_fixture.h"

namespace {

// ---- Output models on the default path ------------------------------------------------------

struct output_on_default_path : nvtest::process_fixture {
    // A fresh session whose input is `cad`, with a constant size.
    void new_session_with(norvane_cad *cad)
    {
        release_process();
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        use_constant_size(cad, 0.2);
    }
};

TEST_F(output_on_default_path, every_model_built_without_support_vertices_comes_out_with_them)
{
    // Not yet: free curves keep the support the host gave them (none here),
    // which the default path needs; the apex of the cone becomes a
    // degenerated edge only once micro curves are made degenerated, and the
    // default path finds no direction along an edge of one point.
    const std::set<std::string> later = {"wires", "cone"};
    int checked = 0;
    for (const nvtest::model_entry &entry : nvtest::model_table()) {
        if (later.count(entry.name)) continue;
        SCOPED_TRACE(entry.name);
        nvtest::model_options options;
        options.support_vertices = false;
        norvane_cad *cad = entry.build(context, options);
        ASSERT_NE(cad, nullptr);
        velkor_session *velkor = velkor_session_new(context);
        ASSERT_NE(velkor, nullptr);
        velkor->cad = cad;
        // 1 for the sector pair: its shared ray is two curves, so the edge
        // periodicity along it fails until the curves are identified.
        const int run = velkor_run(velkor);
        ASSERT_TRUE(run == 0 || (run == 1 && entry.name == std::string("sector_pair"))) << run;
        norvane_cad *out = velkor_get_cad(velkor);
        velkor_session_delete(velkor);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(tarnel_cad_has_support_vertices(out), 1);
        int32_t in_faces = 0, out_faces = 0, in_polygons = 0, out_polygons = 0;
        norvane_cad_get_face_count(cad, &in_faces);
        norvane_cad_get_face_count(out, &out_faces);
        norvane_cad_get_polygonal_face_count(cad, &in_polygons);
        norvane_cad_get_polygonal_face_count(out, &out_polygons);
        EXPECT_EQ(out_faces, in_faces);
        EXPECT_EQ(out_polygons, in_polygons);
        // The default path's own model of it.
        new_session_with(out);
        EXPECT_EQ(prepare(), 0);
        release_process();
        norvane_cad_delete(out);
        ++checked;
    }
    EXPECT_GE(checked, 19);
}

}  // namespace

// ---- Through the compute step ----------------------------------------------------------------

namespace {

using nvtest::compute_fixture;

struct compute_case {
    const char *name;
    nvtest::model_builder build;
    double size;
    double area;
    double area_tolerance;  // relative
};

std::vector<compute_case> compute_cases()
{
    return {
        {"unit_square", nvtest::make_unit_square, 0.1, 1.0, 1e-9},
        {"square_with_hole", nvtest::make_square_with_hole, 0.05, 1.0 - 3.14159265358979323846 / 16, 1e-2},
        {"square_with_points", nvtest::make_square_with_points, 0.1, 1.0, 1e-9},
        {"l_shape", nvtest::make_l_shape, 0.1, 3.0, 1e-9},
        {"square_grid", nvtest::make_square_grid, 0.25, 121.0, 1e-9},
    };
}

class compute_without_support : public compute_fixture, public ::testing::WithParamInterface<compute_case> {};

TEST_P(compute_without_support, takes_the_default_path_and_meshes)
{
    const compute_case &c = GetParam();
    nvtest::model_options options;
    options.support_vertices = false;
    ASSERT_EQ(compute(c.build(context, options), c.size), 0);
    EXPECT_FALSE(said("deprecated size management"));
    const nvtest::output_stats s = nvtest::stats_of(output(), c.size);
    EXPECT_NEAR(s.area, c.area, c.area_tolerance * c.area);
    EXPECT_EQ(s.repeated_sides, 0);
    EXPECT_EQ(s.crowded_sides, 0);
    EXPECT_GT(s.band_share, 0.9);
    EXPECT_GT(s.quality_min, 0.3);
}

INSTANTIATE_TEST_SUITE_P(models, compute_without_support, ::testing::ValuesIn(compute_cases()),
                         [](const ::testing::TestParamInfo<compute_case> &info) { return std::string(info.param.name); });

TEST_F(compute_fixture, the_points_of_a_face_are_vertices_of_its_mesh)
{
    nvtest::model_options options;
    options.support_vertices = false;
    ASSERT_EQ(compute(nvtest::make_square_with_points(context, options), 0.1), 0);
    norvane_mesh *mesh = output();
    int32_t n = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    int found = 0;
    for (int32_t i = 1; i <= n; ++i) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, i, p);
        found += (std::fabs(p[0] - 0.25) + std::fabs(p[1] - 0.25) < 1e-12) +
                 (std::fabs(p[0] - 0.75) + std::fabs(p[1] - 0.5) < 1e-12);
    }
    EXPECT_EQ(found, 2);
}

// A face size map on the input ids: 0.04 on face 1, none elsewhere.
int fine_face_one(int32_t face_id, const double *, double *size, void *)
{
    if (face_id != 1) return -1;
    *size = 0.04;
    return 0;
}

TEST_F(compute_fixture, a_face_size_map_of_the_host_answers_for_the_output)
{
    nvtest::model_options options;
    options.support_vertices = false;
    ASSERT_EQ(compute(nvtest::make_unit_square(context, options), 0.2), 0);
    const nvtest::output_stats coarse = nvtest::stats_of(output(), 0.2);
    new_session();
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(session, fine_face_one, nullptr), 0);
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_unit_square(context, options)), 0);
    set("physical_size_mode", "local");
    set("global_physical_size", "0.2");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    const nvtest::output_stats fine = nvtest::stats_of(output(), 0.04);
    EXPECT_GT(fine.triangles, 10 * coarse.triangles);
    EXPECT_GT(fine.band_share, 0.8);
}

}  // namespace
