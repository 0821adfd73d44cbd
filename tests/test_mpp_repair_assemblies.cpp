// The intersection repair on assemblies and real-part situations, through the
// compute step, with the defaults against `correct_surface_intersections`
// "no": where faces only touch nothing changes and the contacts are listed;
// where they truly cross the repair never leaves more crossing pairs, no
// inverted triangle and the same mean quality; the listing does not depend
// on the model's scale, and the output not on the thread count or the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "norvane/mesh.h"
#include "support/crossing_check.h"
#include "support/models.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"

namespace {

struct run_result {
    int status = -100;
    nvtest::output_mesh mesh;
    int32_t listed_faces = -1, listed_edges = -1;
    nvtest::crossing_census census;
    double quality_mean = 0.0;
    int32_t triangles = 0;
};

using builder = norvane_cad *(*)(norvane_context *, double scale);

struct assembly_case {
    const char *name;
    builder build;
    double size;
    // Crossings the repair must lower (not only leave as they are).
    bool fewer = false;
};

norvane_cad *boxes(norvane_context *c, double) { return nvtest::make_boxes_side_by_side(c, {}); }
norvane_cad *unsewn(norvane_context *c, double) { return nvtest::make_unsewn_patches(c, {}); }
norvane_cad *shaft(norvane_context *c, double) { return nvtest::make_shaft_in_bore(c, {}); }
norvane_cad *plates(norvane_context *c, double) { return nvtest::make_crossing_faces(c, {}); }
norvane_cad *folded(norvane_context *c, double) { return nvtest::make_folded_strip(c, 0.02, {}); }
norvane_cad *pin_on(norvane_context *c, double) { return nvtest::make_pin_on_box(c, {}); }
norvane_cad *cube(norvane_context *c, double scale)
{
    nvtest::model_options o;
    o.size = 0.1 * scale;
    return nvtest::make_scaled_cube(c, scale, o);
}

struct MppRepairAssemblies : nvtest::compute_fixture {
    // One computation on a fresh session; `repair` off sets
    // correct_surface_intersections "no".
    run_result run(builder build, double scale, double size, bool repair, int threads = 1, bool preprocess = true,
                   bool census = true)
    {
        new_session();
        if (!preprocess) set("process_topology", "0");
        run_result r;
        char text[64];
        std::snprintf(text, sizeof text, "%.17g", size);
        set("physical_size_mode", "global");
        set("geometric_size_mode", "none");
        set("global_physical_size", text);
        set("max_number_of_threads", std::to_string(threads).c_str());
        if (!repair) set("correct_surface_intersections", "no");
        norvane_cad *cad = build(context, scale);
        if (!cad || norvane_tarnel_set_cad(session, cad) != 0) return r;
        r.status = norvane_tarnel_compute_mesh(session);
        norvane_mesh *mesh = output();
        if (!mesh) return r;
        r.mesh = nvtest::read_output(mesh);
        norvane_tarnel_get_intersecting_face_count(session, &r.listed_faces);
        norvane_tarnel_get_intersecting_edge_count(session, &r.listed_edges);
        if (census) r.census = nvtest::census_of(mesh);
        const nvtest::output_stats s = nvtest::stats_of(mesh);
        r.quality_mean = s.quality_mean;
        r.triangles = s.triangles;
        return r;
    }
};

void print(const char *name, const run_result &off, const run_result &on)
{
    std::printf("[ figures  ] %s: %d triangles; off: crossing %d, inverted %d, q mean %.4f; on: status %d, "
                "listed %d + %d, crossing %d, inverted %d, q mean %.4f, %d triangles\n",
                name, off.triangles, off.census.crossing_pairs, off.census.inverted, off.quality_mean, on.status,
                on.listed_faces, on.listed_edges, on.census.crossing_pairs, on.census.inverted, on.quality_mean,
                on.triangles);
}

struct MppRepairContacts : MppRepairAssemblies, ::testing::WithParamInterface<assembly_case> {};

// Faces that only touch: the repair leaves the mesh bit for bit as with the
// repair off, lists the contacts, and the compute step answers 1.
TEST_P(MppRepairContacts, TouchingFacesAreListedAndLeftAsTheyAre)
{
    const assembly_case c = GetParam();
    const run_result off = run(c.build, 1.0, c.size, false);
    const run_result on = run(c.build, 1.0, c.size, true);
    print(c.name, off, on);
    ASSERT_EQ(off.status, 0);
    EXPECT_EQ(off.census.crossing_pairs, 0);
    EXPECT_EQ(on.status, 1);
    EXPECT_GT(on.listed_faces, 0);
    EXPECT_TRUE(on.mesh == off.mesh);
}

INSTANTIATE_TEST_SUITE_P(Models, MppRepairContacts,
                         ::testing::Values(assembly_case{"boxes", boxes, 0.1}, assembly_case{"unsewn", unsewn, 0.1},
                                           assembly_case{"folded", folded, 0.05}, assembly_case{"pin_on_box", pin_on, 0.1}),
                         [](const ::testing::TestParamInfo<assembly_case> &i) { return std::string(i.param.name); });

struct MppRepairCrossings : MppRepairAssemblies, ::testing::WithParamInterface<assembly_case> {};

// Faces that truly cross: never more crossing pairs than with the repair
// off, no inverted triangle, the mean quality within 0.01.  On the plates
// the operators refuse each change that would add a crossing pair, so that
// the rounds whose other changes help are kept: fewer crossing pairs.
TEST_P(MppRepairCrossings, TheRepairNeverLeavesTheMeshWorse)
{
    const assembly_case c = GetParam();
    const run_result off = run(c.build, 1.0, c.size, false);
    const run_result on = run(c.build, 1.0, c.size, true);
    print(c.name, off, on);
    ASSERT_EQ(off.status, 0);
    ASSERT_GT(off.census.crossing_pairs, 0);
    EXPECT_LE(on.census.crossing_pairs, off.census.crossing_pairs);
    if (c.fewer) {
        EXPECT_LT(on.census.crossing_pairs, off.census.crossing_pairs);
    }
    EXPECT_EQ(on.census.inverted, 0);
    EXPECT_NEAR(on.quality_mean, off.quality_mean, 0.01);
    // What is left crossing is listed.
    if (on.census.crossing_pairs > 0) {
        EXPECT_EQ(on.status, 1);
        EXPECT_GT(on.listed_faces, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, MppRepairCrossings,
                         ::testing::Values(assembly_case{"shaft", shaft, 0.08}, assembly_case{"plates", plates, 0.1, true}),
                         [](const ::testing::TestParamInfo<assembly_case> &i) { return std::string(i.param.name); });

// The unit cube at sides 1e-6, 1 and 1e9 with the size in proportion: the
// same listing (nothing) and as many triangles.  (At 1e-9 the model's
// checks before the meshing refuse the cube; the repair's own scale
// invariance down to 1e-9 is tested on the pass.)
TEST_F(MppRepairAssemblies, TheListingDoesNotDependOnTheScale)
{
    const run_result unit = run(cube, 1.0, 0.1, true, 1, false);
    ASSERT_EQ(unit.status, 0);
    for (const double scale : {1e-6, 1e9}) {
        const run_result scaled = run(cube, scale, 0.1 * scale, true, 1, false);
        std::printf("[ figures  ] cube of side %g: status %d, %d triangles, listed %d + %d\n", scale, scaled.status,
                    scaled.triangles, scaled.listed_faces, scaled.listed_edges);
        EXPECT_EQ(scaled.status, unit.status) << scale;
        EXPECT_EQ(scaled.listed_faces, unit.listed_faces) << scale;
        EXPECT_EQ(scaled.listed_edges, unit.listed_edges) << scale;
        EXPECT_EQ(scaled.triangles, unit.triangles) << scale;
    }
}

// The output is the same on 1 and 8 threads and in repeated runs, with
// contacts and with crossings.
TEST_F(MppRepairAssemblies, TheOutputIsTheSameOnAnyThreadCountAndInEveryRun)
{
    for (const assembly_case &c :
         {assembly_case{"boxes", boxes, 0.1}, assembly_case{"shaft", shaft, 0.1}, assembly_case{"plates", plates, 0.1}}) {
        const run_result first = run(c.build, 1.0, c.size, true, 1, true, false);
        for (const int threads : {8, 1, 8}) {
            const run_result again = run(c.build, 1.0, c.size, true, threads, true, false);
            EXPECT_EQ(again.status, first.status) << c.name << " " << threads;
            EXPECT_EQ(again.listed_faces, first.listed_faces) << c.name << " " << threads;
            EXPECT_TRUE(again.mesh == first.mesh) << c.name << " " << threads;
        }
    }
}

}  // namespace
