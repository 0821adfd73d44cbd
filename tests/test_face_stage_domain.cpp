// The face stage through the 2D domain meshers, end to end: a host that asks
// for the deprecated patch mesher gets every face meshed by the triangle
// domain mesher.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "session/compute.h"
#include "session/session_process.h"
#include "driver/meshing_driver.h"
#include "driver/face_setup.h"
#include "domainmesh/kvtms.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"
#include "support/test_util.h"

namespace {

using nvtest::compute_fixture;

constexpr double SIZE = 0.2;

class DomainStage : public compute_fixture,
                    public ::testing::WithParamInterface<std::tuple<const char *, const char *>> {
  protected:
    bool quadrangles() const { return std::string(std::get<1>(GetParam())) == "quad_dominant"; }
    int run(int threads)
    {
        set("use_deprecated_patch_mesher", "yes");
        set("element_generation", std::get<1>(GetParam()));
        const nvtest::model_entry *entry = nvtest::find_model(std::get<0>(GetParam()));
        if (!entry) return -100;
        return compute(entry->build(context, {}), SIZE, threads);
    }
};

// Closed (every inner side in two elements, opposite directions), outward,
// the model's area and volume, edges near the size, quadrangles where asked;
// the same on 8 threads.
TEST_P(DomainStage, MeshesEveryFaceClosedAndTheSameOnOneAndEightThreads)
{
    const nvtest::model_entry *entry = nvtest::find_model(std::get<0>(GetParam()));
    ASSERT_NE(entry, nullptr);
    {
        // With debug off nothing is written: an empty working directory
        // stays empty.
        nvtest::temp_dir cwd;
        const std::filesystem::path before = std::filesystem::current_path();
        std::filesystem::current_path(cwd.path);
        const int status = run(1);
        std::filesystem::current_path(before);
        ASSERT_EQ(status, 0);
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path));
    }
    EXPECT_FALSE(said("not available in this version"));
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh, SIZE);
    if (quadrangles()) {
        EXPECT_GT(s.quadrangles, s.triangles);
    } else {
        EXPECT_GT(s.triangles, 0);
        EXPECT_EQ(s.quadrangles, 0);
    }
    EXPECT_EQ(s.repeated_sides, 0);
    EXPECT_EQ(s.crowded_sides, 0);
    if (entry->info.closed) {
        EXPECT_TRUE(s.closed());
        EXPECT_NEAR(s.volume, entry->info.volume, 0.05 * entry->info.volume);
    }
    EXPECT_NEAR(s.area, entry->info.area, 0.03 * entry->info.area);
    EXPECT_GT(s.band_share, 0.6);
    if (!quadrangles()) {
        EXPECT_GT(s.quality_min, 0.2);
    }
    const nvtest::output_mesh one = nvtest::read_output(mesh);
    new_session();
    ASSERT_EQ(run(8), 0);
    EXPECT_TRUE(nvtest::read_output(output()) == one);
}

INSTANTIATE_TEST_SUITE_P(Models, DomainStage,
                         ::testing::Combine(::testing::Values("unit_square", "square_with_hole", "box", "cylinder", "sphere", "torus"),
                                            ::testing::Values("triangle", "quad_dominant")),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, const char *>> &info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::get<1>(info.param);
                         });

class DomainStageRuns : public compute_fixture {};

// Anisotropic sizes (the uv metric of each boundary vertex from its 3D
// tensor): every model is closed, outward, with the model's area and
// volume, its sides near the size.
TEST_F(DomainStageRuns, AnisotropicSizesMeshEveryModelClosed)
{
    for (const char *name : {"box", "cylinder", "sphere", "torus"}) {
        SCOPED_TRACE(name);
        new_session();
        set("use_deprecated_patch_mesher", "yes");
        set("metric", "anisotropic");
        const nvtest::model_entry *entry = nvtest::find_model(name);
        ASSERT_EQ(compute(entry->build(context, {}), SIZE, 1), 0);
        const nvtest::output_stats s = nvtest::stats_of(output(), SIZE);
        EXPECT_TRUE(s.closed());
        EXPECT_NEAR(s.area, entry->info.area, 0.03 * entry->info.area);
        EXPECT_NEAR(s.volume, entry->info.volume, 0.05 * entry->info.volume);
        EXPECT_GT(s.band_share, 0.9);
        EXPECT_GT(s.quality_min, 0.2);
    }
}

// The vertices lie on the cylinder: on its side (radius 1) or on a cap.
TEST_F(DomainStageRuns, CylinderVerticesLieOnTheSurface)
{
    set("use_deprecated_patch_mesher", "yes");
    ASSERT_EQ(compute(nvtest::make_cylinder(context), SIZE, 1), 0);
    const nvtest::output_mesh m = nvtest::read_output(output());
    ASSERT_GT(m.vertex_count(), 0);
    double zmin = m.xyz[2], zmax = m.xyz[2];
    for (int32_t i = 0; i < m.vertex_count(); ++i) {
        zmin = std::min(zmin, m.xyz[3 * i + 2]);
        zmax = std::max(zmax, m.xyz[3 * i + 2]);
    }
    for (int32_t i = 0; i < m.vertex_count(); ++i) {
        const double r = std::hypot(m.xyz[3 * i], m.xyz[3 * i + 1]), z = m.xyz[3 * i + 2];
        EXPECT_LE(r, 1.0 + 1e-9) << "vertex " << i + 1;
        const bool on_side = std::fabs(r - 1.0) < 1e-6;
        const bool on_cap = std::fabs(z - zmin) < 1e-9 || std::fabs(z - zmax) < 1e-9;
        EXPECT_TRUE(on_side || on_cap) << "vertex " << i + 1;
    }
}

// The sphere's one face has a seam and two poles: its vertices lie on the
// sphere, and no element joins the seam's two sides.
TEST_F(DomainStageRuns, SphereVerticesLieOnTheSphere)
{
    set("use_deprecated_patch_mesher", "yes");
    ASSERT_EQ(compute(nvtest::make_sphere(context), SIZE, 1), 0);
    const nvtest::output_mesh m = nvtest::read_output(output());
    ASSERT_GT(m.vertex_count(), 0);
    for (int32_t i = 0; i < m.vertex_count(); ++i)
        EXPECT_NEAR(std::hypot(m.xyz[3 * i], m.xyz[3 * i + 1], m.xyz[3 * i + 2]), 1.0, 1e-9) << "vertex " << i + 1;
    const nvtest::output_stats s = nvtest::stats_of(output(), SIZE);
    EXPECT_TRUE(s.closed());
    EXPECT_GT(s.volume, 0.0);
}

// At a size far above the sphere's the mesher puts no point inside: every
// triangle joins the seam's two sides or the poles and collapses on the model
// nodes.  The face fails with 8001 (its original id as the datum), and as it
// is the model's only face the computation fails: never an empty mesh
// reported as success.
TEST_F(DomainStageRuns, AFaceWhoseElementsAllCollapseFails)
{
    set("use_deprecated_patch_mesher", "yes");
    set("max_size", "20");
    set("geometric_size_mode", "none");
    ASSERT_EQ(compute(nvtest::make_sphere(context), 20.0, 1), -1);
    EXPECT_TRUE(said("all collapse"));
    EXPECT_TRUE(said("no face could be meshed"));
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const nvtest::received_message &m) {
        return m.code % 1000000 == 8001 && m.integers == std::vector<int32_t>{1};
    }));
}

// A face size of `fine` on face 1 and `coarse` elsewhere.
struct two_sizes {
    double fine, coarse;
};
int size_by_face(int32_t face, const double *, double *size, void *user)
{
    const two_sizes *sizes = static_cast<const two_sizes *>(user);
    *size = face == 1 ? sizes->fine : sizes->coarse;
    return 0;
}

// With the point budget off the capacity stays at 100000 points: a face that
// needs more fails with the workspace's out-of-memory code (2) in both of its
// messages, the other face is meshed, and the status is 1.
TEST_F(DomainStageRuns, WithoutThePointBudgetAFaceOfTooManyPointsFailsWithErrorTwo)
{
    two_sizes sizes{0.0028, 0.2};
    set("use_deprecated_patch_mesher", "yes");
    set("physical_size_mode", "local");
    set("geometric_size_mode", "none");
    set("max_size", "0.2");
    set("max_number_of_threads", "1");
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(session, size_by_face, &sizes), 0);
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_two_squares(context)), 0);
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 1);
    EXPECT_TRUE(said("Cannot generate mesh for patch 1 (id : 1 | error 2)\n"));
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const nvtest::received_message &m) {
        return m.code % 1000000 == 8001 && m.text == " The CAD face with id 1 cannot be meshed (2)\n";
    }));
    EXPECT_FALSE(said("patch 2 "));
    const nvtest::output_stats s = nvtest::stats_of(output());
    EXPECT_NEAR(s.area, 1.0, 0.03);
}

// Graded sizes (a fine size near one side) with two gradation iterations:
// the later passes mesh the marked faces again on their previous meshes as
// backgrounds, whose graded sizes reach inside the faces (more elements than
// without gradation), and the mesh stays closed.
TEST_F(DomainStageRuns, GradedPassesStayClosed)
{
    const std::vector<std::pair<const char *, const char *>> cases = {{"triangle", "isotropic"},
                                                                      {"quad_dominant", "isotropic"}};
    for (const auto &[elements, metric] : cases) {
        SCOPED_TRACE(std::string(elements) + " " + metric);
        int32_t counts[2] = {0, 0};
        for (int graded = 0; graded < 2; ++graded) {
            new_session();
            set("use_deprecated_patch_mesher", "yes");
            set("element_generation", elements);
            set("metric", metric);
            set("gradation", graded ? "1.3" : "0");
            set("gradation_iterations", "2");
            ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(
                          session,
                          [](int32_t, const double uv[2], double *size, void *) {
                              *size = 0.03 + 0.2 * std::fabs(uv[0]);
                              return 0;
                          },
                          nullptr),
                      0);
            set("physical_size_mode", "local");
            set("geometric_size_mode", "none");
            set("max_size", "0.2");
            set("max_number_of_threads", "1");
            ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_box(context)), 0);
            ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
            EXPECT_EQ(session->stage_times.gradation > 0.0, graded == 1);
            const nvtest::output_stats s = nvtest::stats_of(output());
            EXPECT_TRUE(s.closed());
            EXPECT_NEAR(s.volume, 2.0, 0.1);
            counts[graded] = s.triangles + s.quadrangles;
        }
        EXPECT_GT(counts[1], counts[0] + counts[0] / 10);
    }
}

// Every allocation of a pass through the domain stage may fail: the pass
// gives 0, 1 (a face failed) or -5, and once the process is released nothing
// is left but the workspace's own arrays, which are released before counting.
struct allocation_case {
    const char *model;
    const char *elements;
    const char *size;
    bool periodic;  // a face periodicity between the box's faces x = 0 and x = 2
    const char *gradation = "0";  // with a value: a second pass on the backgrounds
};

struct DomainStageAllocation : nvtest::process_fixture, ::testing::WithParamInterface<allocation_case> {
    int prepare_pass()
    {
        int status = prepare(false);
        if (status == 0) status = build_periodicity(model());
        if (status == 0) status = tarnel_check_global_sizes(process());
        return status;
    }
};

TEST_P(DomainStageAllocation, EveryFailureGivesZeroOneOrMinusFiveAndLeaksNothing)
{
    const allocation_case &c = GetParam();
    norvane_cad *cad = nvtest::find_model(c.model)->build(context, {});
    if (c.periodic) {
        const int32_t x0 = 1, x2 = 2;
        ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &x0, 1, &x2, 1, nullptr, nullptr), 0);
    }
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set("use_deprecated_patch_mesher", "yes");
    set("element_generation", c.elements);
    set("global_physical_size", c.size);
    set("max_number_of_threads", "1");
    if (std::string(c.gradation) != "0") {
        // Sizes that grow away from one side, which the gradation limits.
        set("gradation", c.gradation);
        set("gradation_iterations", "1");
        set("physical_size_mode", "local");
        set("geometric_size_mode", "none");
        set("max_size", "0.5");
        ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(
                      session,
                      [](int32_t, const double uv[2], double *size, void *) {
                          *size = 0.08 + 0.5 * std::fabs(uv[0]);
                          return 0;
                      },
                      nullptr),
                  0);
    }
    // A first pass makes the workspace's record of the meshers.
    ASSERT_EQ(prepare_pass(), 0);
    ASSERT_EQ(process_generate_mesh(session->process), 0);
    release_process();
    kvtms_free_arrays(session->workspace);
    bool failed = true;
    for (int64_t n = 1; failed; ++n) {
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_EQ(prepare_pass(), 0);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = process_generate_mesh(session->process);
        failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        release_process();
        kvtms_free_arrays(session->workspace);
        if (!failed) {
            EXPECT_EQ(status, 0);
        } else {
            EXPECT_TRUE(status == 0 || status == 1 || status == -5) << n << ": " << status;
        }
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DomainStageAllocation,
                         ::testing::Values(allocation_case{"unit_square", "triangle", "0.25", false},
                                           allocation_case{"unit_square", "quad_dominant", "0.25", false},
                                           allocation_case{"sphere", "triangle", "0.6", false},
                                           allocation_case{"sphere", "full_quad", "0.6", false},
                                           allocation_case{"box", "triangle", "0.5", true},
                                           allocation_case{"unit_square", "quad_dominant", "0.5", false, "1.2"}),
                         [](const ::testing::TestParamInfo<allocation_case> &info) {
                             return std::string(info.param.model) + "_" + info.param.elements +
                                    (info.param.periodic ? "_periodic" : "") +
                                    (std::string(info.param.gradation) != "0" ? "_graded" : "");
                         });

// Passes run on a prepared process, with the face stores read back.
struct DomainStagePasses : nvtest::process_fixture {
    // The uv of a face's store and its elements, as the stage left them.
    struct face_mesh {
        std::vector<double> uv;
        std::vector<int32_t> elements;
        bool operator==(const face_mesh &o) const { return uv == o.uv && elements == o.elements; }
    };
    static face_mesh mesh_of(const process_face *face)
    {
        const face_mesh_store &st = face->mesh_store;
        return {std::vector<double>(st.nodes, st.nodes + 2 * st.node_count),
                std::vector<int32_t>(st.elements, st.elements + 6 * st.element_count)};
    }
    // A session of its own for another model.
    void fresh_session()
    {
        release_process();
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    // Every pass with only the faces `marked` (all when empty) to mesh.
    int run_marked(const std::set<int32_t> &marked)
    {
        release_process();
        int status = prepare(false);
        if (status == 0) status = build_periodicity(model());
        if (status == 0) status = tarnel_check_global_sizes(process());
        if (status) return status;
        if (!marked.empty())
            for (int32_t f = 0; f < model()->face_count; ++f) {
                if (marked.count(f)) {
                    model()->faces[f]->flags |= PROCESS_FACE_TO_MESH;
                } else {
                    model()->faces[f]->flags &= ~uint32_t(PROCESS_FACE_TO_MESH);
                }
            }
        return process_generate_mesh(process());
    }
};

// A face meshed alone gets the mesh it has in the whole model (the random
// sequence is seeded again before every face), for triangles and
// quad-dominant elements.
TEST_F(DomainStagePasses, AFaceMeshedAloneEqualsItsMeshInTheModel)
{
    for (const char *model_name : {"box", "cylinder"})
        for (const char *elements : {"triangle", "quad_dominant"}) {
            SCOPED_TRACE(std::string(model_name) + " " + elements);
            fresh_session();
            set("use_deprecated_patch_mesher", "yes");
            set("element_generation", elements);
            set("max_number_of_threads", "1");
            use_constant_size(nvtest::find_model(model_name)->build(context, {}), 0.25);
            ASSERT_EQ(run_marked({}), 0);
            std::vector<face_mesh> whole;
            for (int32_t f = 0; f < model()->face_count; ++f) whole.push_back(mesh_of(model()->faces[f]));
            for (int32_t f = 0; f < static_cast<int32_t>(whole.size()); ++f) {
                ASSERT_EQ(run_marked({f}), 0) << f;
                EXPECT_GT(model()->faces[f]->mesh_store.kept_element_count, 0) << f;
                EXPECT_TRUE(mesh_of(model()->faces[f]) == whole[size_t(f)]) << f;
            }
        }
}

// In its face's parameter domain every kept element turns the same way as
// the face's others: its corner triangles all have areas of one sign.
TEST_F(DomainStagePasses, EveryKeptElementIsValidInTheParameterDomain)
{
    for (const char *model_name : {"box", "cylinder", "sphere", "square_with_hole", "torus"})
        for (const char *elements : {"triangle", "quad_dominant"}) {
            SCOPED_TRACE(std::string(model_name) + " " + elements);
            fresh_session();
            set("use_deprecated_patch_mesher", "yes");
            set("element_generation", elements);
            set("max_number_of_threads", "1");
            use_constant_size(nvtest::find_model(model_name)->build(context, {}), SIZE);
            ASSERT_EQ(run_marked({}), 0);
            for (int32_t f = 0; f < model()->face_count; ++f) {
                const face_mesh_store &st = model()->faces[f]->mesh_store;
                auto uv = [&](int32_t v, int k) { return st.nodes[2 * (v - 1) + k]; };
                int32_t positive = 0, negative = 0;
                for (int32_t e = 0; e < st.kept_element_count; ++e) {
                    const int32_t *r = st.elements + 6 * e;
                    const int32_t n = r[0];
                    for (int32_t k = 0; k < n; ++k) {
                        const int32_t a = r[1 + k], b = r[1 + (k + 1) % n], c = r[1 + (k + n - 1) % n];
                        const double area = (uv(b, 0) - uv(a, 0)) * (uv(c, 1) - uv(a, 1)) -
                                            (uv(b, 1) - uv(a, 1)) * (uv(c, 0) - uv(a, 0));
                        ++(area > 0 ? positive : negative);
                    }
                }
                EXPECT_TRUE(positive == 0 || negative == 0) << "face " << f + 1 << ": " << positive << " / " << negative;
            }
        }
}

std::array<double, 3> cross(const double a[3], const double b[3])
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// In space every kept element of every face turns as the surface does: the
// normal of each of its corner triangles points to the same side of the
// surface (the normal of the face's parameters at the element's middle) as
// the normals of all the face's other corners; no element is folded.  A
// corner whose triangle has no area (a repeated model node at a pole) has
// no normal and is left out.  Anisotropic sizes at twice the size make the
// pairs near the sphere's poles, where its uv domain is most distorted, that
// are valid in uv and folded in space unless they are cut.
TEST_F(DomainStagePasses, NoKeptElementIsFoldedInSpace)
{
    const std::vector<std::pair<const char *, double>> sizes = {{"isotropic", SIZE}, {"anisotropic", 2 * SIZE}};
    for (const char *model_name : {"unit_square", "square_with_hole", "box", "cylinder", "sphere", "torus"})
        for (const char *elements : {"triangle", "quad_dominant"})
            for (const auto &[metric, size] : sizes) {
                SCOPED_TRACE(std::string(model_name) + " " + elements + " " + metric);
                fresh_session();
                set("use_deprecated_patch_mesher", "yes");
                set("element_generation", elements);
                set("metric", metric);
                set("max_number_of_threads", "1");
                use_constant_size(nvtest::find_model(model_name)->build(context, {}), size);
                ASSERT_EQ(run_marked({}), 0);
                const tarnel_process_cad *cad = model();
                for (int32_t f = 0; f < cad->face_count; ++f) {
                    const process_face *face = cad->faces[f];
                    const face_mesh_store &st = face->mesh_store;
                    norvane_cad_surface_function surface = nullptr;
                    void *data = nullptr;
                    ASSERT_EQ(norvane_cad_face_get_surf(face->face, &surface, &data), 0);
                    auto xyz = [&](int32_t v) { return cad->node_coordinates + 3 * face->node_indices[v - 1]; };
                    int32_t positive = 0, negative = 0;
                    for (int32_t e = 0; e < st.kept_element_count; ++e) {
                        const int32_t *r = st.elements + 6 * e;
                        const int32_t n = r[0];
                        double uv[2] = {0, 0}, p[3], su[3], sv[3];
                        for (int32_t k = 0; k < n; ++k)
                            for (int c = 0; c < 2; ++c) uv[c] += st.nodes[2 * (r[1 + k] - 1) + c] / n;
                        ASSERT_EQ(surface(uv, p, su, sv, nullptr, nullptr, nullptr, data), 0);
                        const std::array<double, 3> normal = cross(su, sv);
                        for (int32_t k = 0; k < n; ++k) {
                            const double *a = xyz(r[1 + k]), *b = xyz(r[1 + (k + 1) % n]);
                            const double *c = xyz(r[1 + (k + n - 1) % n]);
                            const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
                            const double ac[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
                            const std::array<double, 3> corner = cross(ab, ac);
                            const double dot = corner[0] * normal[0] + corner[1] * normal[1] + corner[2] * normal[2];
                            const double scale = std::hypot(ab[0], ab[1], ab[2]) * std::hypot(ac[0], ac[1], ac[2]);
                            if (std::hypot(corner[0], corner[1], corner[2]) <= 1e-12 * scale) continue;
                            ++(dot > 0 ? positive : negative);
                        }
                    }
                    EXPECT_GT(positive + negative, 0) << "face " << f + 1;
                    EXPECT_TRUE(positive == 0 || negative == 0)
                        << "face " << f + 1 << ": " << positive << " / " << negative;
                }
            }
}

// All-quadrangle faces on the driver: every boundary edge of the input covers
// two segments of a use, its middle node the node between them, each node
// with its number of the boundary numbering; a use of an odd segment count
// fails its face with a message.
TEST_F(DomainStagePasses, FullQuadrangleFacesPairTheSegmentsOfEveryUse)
{
    // The line meshes come with even segment counts, the sphere's poles
    // (degenerated edges) too.
    const std::vector<std::pair<const char *, int32_t>> cases = {{"box", 0}, {"cylinder", 0}, {"sphere", 0}};
    for (const auto &[model_name, expected_odd] : cases) {
        SCOPED_TRACE(model_name);
        fresh_session();
        set("element_generation", "full_quad");
        set("max_number_of_threads", "1");
        use_constant_size(nvtest::find_model(model_name)->build(context, {}), 0.25);
        messages.clear();
        ASSERT_EQ(run_marked({}), expected_odd > 0 ? 1 : 0);
        int32_t odd_faces = 0, paired_faces = 0;
        for (int32_t f = 0; f < model()->face_count; ++f) {
            const process_face *face = model()->faces[f];
            std::vector<std::vector<int32_t>> numbers(size_t(face->edge_count));
            ASSERT_EQ(face_number_boundary(face, face->end_points, false,
                                           [&](int32_t p, int32_t, int32_t, int32_t number) {
                                               numbers[size_t(p)].push_back(number);
                                               return 0;
                                           }),
                      0);
            bool odd = false;
            for (const auto &use : numbers) odd = odd || (use.size() - 1) % 2 != 0;
            // A degenerated edge stays one model node.
            for (int32_t p = 0; p < face->edge_count; ++p) {
                const process_face_edge *use = face->edges[p];
                if (!(use->flags & PROCESS_EDGE_DEGENERATED)) continue;
                for (int32_t k = 1; k < use->node_count; ++k)
                    EXPECT_EQ(use->node_indices[k], use->node_indices[0]) << "edge " << use->id;
            }
            const std::string message = "segments, an even count is needed for full quadrangles\n";
            const std::string of_face = " of face " + std::to_string(face->id) + " has ";
            const bool said_odd = std::any_of(messages.begin(), messages.end(), [&](const nvtest::received_message &m) {
                return m.text.find(of_face) != std::string::npos && m.text.find(message) != std::string::npos;
            });
            EXPECT_EQ(said_odd, odd) << "face " << face->id;
            EXPECT_EQ((face->flags & PROCESS_FACE_FAILED) != 0, odd) << "face " << face->id;
            if (odd) {
                ++odd_faces;
                continue;
            }
            ++paired_faces;
            ASSERT_NE(face->middle_nodes, nullptr);
            int32_t edges = 0;
            for (const auto &use : numbers)
                for (size_t k = 0; k + 2 < use.size(); k += 2) {
                    const int32_t pair[2] = {std::min(use[k], use[k + 2]), std::max(use[k], use[k + 2])};
                    const int32_t *middle = pair_map_find(face->middle_nodes, pair);
                    ASSERT_NE(middle, nullptr) << "face " << face->id;
                    EXPECT_EQ(*middle, use[k + 1]);
                    EXPECT_LT(*middle, face->mesh_store.node_count);
                    ++edges;
                }
            EXPECT_GT(edges, 0);
        }
        EXPECT_GT(paired_faces + odd_faces, 0);
        EXPECT_EQ(odd_faces, expected_odd);
    }
}

// With the automatic point budget, a face of 2000 boundary nodes gets the
// capacity of 2000^2 / 12 = 333333 points before its run (the arrays keep
// that size), and the settings go back to 100000 for the next face.
TEST_F(DomainStagePasses, ThePointBudgetSizesALargeFaceAndTheNextStartsFromTheDefault)
{
    set("use_deprecated_patch_mesher", "yes");
    set("max_number_of_points_per_patch", "0");
    set("max_number_of_threads", "1");
    // The spare entries of the vertex array beyond the capacity.
    use_constant_size(nvtest::make_unit_square(context), 0.25);
    ASSERT_EQ(run_marked({}), 0);
    const int64_t spare = session->workspace->msh->vx_cap - 100000;
    fresh_session();
    set("use_deprecated_patch_mesher", "yes");
    set("max_number_of_points_per_patch", "0");
    set("max_number_of_threads", "1");

    // A strip 999 x 1 at size 1 (2000 boundary nodes, hardly any inside),
    // then a unit square.
    const std::vector<std::array<double, 3>> points = {{0, 0, 0}, {999, 0, 0}, {999, 1, 0}, {0, 1, 0},
                                                       {0, 2, 0}, {1, 2, 0},   {1, 3, 0},   {0, 3, 0}};
    use_constant_size(nvtest::make_planar_polygons(context, points, {{1, 2, 3, 4}, {5, 6, 7, 8}}), 1.0);
    ASSERT_EQ(run_marked({}), 0);
    ASSERT_EQ(model()->faces[0]->mesh_store.boundary_node_count, 2000);
    const tvw *w = session->workspace;
    EXPECT_EQ(w->msh->vx_cap - spare, 333333);
    EXPECT_EQ(w->env.memory, 100000);
    EXPECT_EQ(w->env.maxc, 100000);
    EXPECT_EQ(w->env.maxs, 100000);
    EXPECT_EQ(w->tvsenv.memory, 100000);
    EXPECT_GT(model()->faces[1]->mesh_store.kept_element_count, 0);
}

// The triangles of a mesh that have no corner on the z axis, and the
// vertices on it.
std::pair<int32_t, int32_t> off_axis_triangles_and_axis_vertices(const nvtest::output_mesh &m)
{
    auto on_axis = [&](int32_t v) { return std::hypot(m.xyz[3 * size_t(v)], m.xyz[3 * size_t(v) + 1]) < 1e-9; };
    int32_t off = 0, axis = 0;
    for (int32_t t = 0; t < m.triangle_count(); ++t) {
        bool pole = false;
        for (int k = 0; k < 3; ++k) pole = pole || on_axis(m.triangles[3 * size_t(t) + k] - 1);
        off += pole ? 0 : 1;
    }
    for (int32_t v = 0; v < m.vertex_count(); ++v) axis += on_axis(v) ? 1 : 0;
    return {off, axis};
}

// "full_quad" below the path choice (the workspace's parameters, then the
// default path): every face of the box, the capped cylinder, the squares,
// the torus and the sphere gets quadrangles only, closed and conforming
// where the model is closed, the same on 1 and 8 threads.  The sphere's
// poles are degenerated edges (one point, a side of the face's domain),
// meshed in two segments whose middle node is the pole again: the elements
// on them have a repeated corner, which the output drops, so they come out
// as triangles around the two pole vertices, and only there.
TEST_F(DomainStageRuns, FullQuadrangleFacesOnTheDefaultPathGiveQuadranglesOnly)
{
    for (const char *model_name : {"box", "cylinder", "square_with_hole", "unit_square", "torus", "sphere"}) {
        SCOPED_TRACE(model_name);
        const nvtest::model_entry *entry = nvtest::find_model(model_name);
        nvtest::output_mesh meshes[2];
        for (int pass = 0; pass < 2; ++pass) {
            new_session();
            set("element_generation", "full_quad");
            set("physical_size_mode", "global");
            set("geometric_size_mode", "none");
            set("global_physical_size", "0.25");
            set("max_number_of_threads", pass == 0 ? "1" : "8");
            ASSERT_EQ(norvane_tarnel_set_cad(session, entry->build(context, {})), 0);
            ASSERT_EQ(tarnel_set_workspace_params(session), 0);
            ASSERT_EQ(tarnel_compute_process(session), 0);
            const nvtest::output_stats s = nvtest::stats_of(output(), 0.125);
            if (std::string(model_name) == "sphere") {
                const auto [off_axis, axis_vertices] =
                    off_axis_triangles_and_axis_vertices(nvtest::read_output(output()));
                EXPECT_GT(s.triangles, 0);
                EXPECT_EQ(off_axis, 0);
                EXPECT_EQ(axis_vertices, 2);
                EXPECT_GT(s.quadrangles, 20 * s.triangles);
            } else {
                EXPECT_EQ(s.triangles, 0);
            }
            EXPECT_GT(s.quadrangles, 0);
            if (entry->info.closed) {
                EXPECT_TRUE(s.closed());
                EXPECT_NEAR(s.volume, entry->info.volume, 0.05 * entry->info.volume);
            }
            EXPECT_NEAR(s.area, entry->info.area, 0.03 * entry->info.area);
            // Two segments per element edge: the sides measure half the size.
            EXPECT_GT(s.band_share, 0.9);
            meshes[pass] = nvtest::read_output(output());
        }
        EXPECT_TRUE(meshes[0] == meshes[1]);
    }
}

// A face periodicity x = 0 -> x = 2 on the box: the second face is an exact
// copy of the first, moved by (2, 0, 0), through the public call.
TEST_F(DomainStageRuns, APeriodicFaceIsAnExactCopyOfItsSource)
{
    for (const char *elements : {"triangle", "quad_dominant"}) {
        SCOPED_TRACE(elements);
        new_session();
        set("use_deprecated_patch_mesher", "yes");
        set("element_generation", elements);
        norvane_cad *cad = nvtest::make_box(context);
        const int32_t x0 = 1, x2 = 2;
        ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &x0, 1, &x2, 1, nullptr, nullptr), 0);
        ASSERT_EQ(compute(cad, SIZE, 1), 0);
        const nvtest::output_mesh m = nvtest::read_output(output());
        std::map<int32_t, std::vector<int32_t>> groups;
        std::set<std::pair<double, double>> on_x0, on_x2;
        for (int32_t v = 0; v < m.vertex_count(); ++v) {
            const double *p = &m.xyz[3 * size_t(v)];
            if (p[0] == 0.0) on_x0.insert({p[1], p[2]});
            if (p[0] == 2.0) on_x2.insert({p[1], p[2]});
            if (m.vertex_periodic[size_t(v)]) groups[m.vertex_periodic[size_t(v)]].push_back(v);
        }
        EXPECT_GT(on_x0.size(), 20u);
        EXPECT_TRUE(on_x0 == on_x2);
        ASSERT_FALSE(groups.empty());
        for (const auto &group : groups) {
            ASSERT_EQ(group.second.size(), 2u) << group.first;
            const double *a = &m.xyz[3 * size_t(group.second[0])], *b = &m.xyz[3 * size_t(group.second[1])];
            EXPECT_EQ(std::fabs(a[0] - b[0]), 2.0);
            EXPECT_EQ(a[1], b[1]);
            EXPECT_EQ(a[2], b[2]);
        }
        const nvtest::output_stats s = nvtest::stats_of(output());
        EXPECT_TRUE(s.closed());
    }
}

}  // namespace
