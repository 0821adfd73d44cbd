// The compute step through the public interface: a model computed, its
// output mesh borrowed and given back, the queries, the path choice and the
// final status rules, and no half-built result after a failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "session/session_internal.h"
#include "support/defect_models.h"
#include "support/host_models.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"
#include "support/models.h"
#include "support/mpp_run.h"
#include "support/output_checks.h"
#include "support/test_util.h"

namespace {

using nvtest::compute_fixture;
using nvtest::stats_of;

// Every edge end of the model required.
void require_extremities(norvane_cad *cad)
{
    nvtest::for_each_handle(cad, [](norvane_cad_face *, norvane_cad_edge *edge) {
        norvane_cad_edge_set_extremities_required_property(edge, 1, 1);
    });
}

struct Compute : compute_fixture {};

// The model handed to the default path as the host gave it, not processed
// (its support vertices take it there as it is): these tests look at the
// output on the host's own topology and ids.  The models of several faces
// mesh closed on the default options too (test_velkor_input_topology).
void keep_input_topology(compute_fixture &f) { f.set("process_topology", "0"); }

TEST_F(Compute, ABoxWithRequiredCornersComesOutClosedOutwardWithItsCornersAndFaceTags)
{
    norvane_cad *cad = nvtest::make_box(context);
    ASSERT_NE(cad, nullptr);
    require_extremities(cad);
    keep_input_topology(*this);
    ASSERT_EQ(compute(cad, 0.2), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::temp_dir dir;
    const std::string path = dir.file("box.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);

    const nvtest::mesh_file file = nvtest::read_mesh_file(path);
    ASSERT_TRUE(file.read);
    const auto &vertices = file["Vertices"];
    const auto &triangles = file["Triangles"];
    ASSERT_GT(triangles.size(), 100u);
    // Closed and outward: every side in two triangles, in opposite
    // directions, and a positive enclosed volume (the box is 2 x 1 x 1).
    std::map<std::pair<int, int>, int> directed;
    std::set<int> tags;
    double volume = 0;
    for (const auto &t : triangles) {
        const int v[3] = {int(t[0]), int(t[1]), int(t[2])};
        tags.insert(int(t[3]));
        for (int k = 0; k < 3; ++k) ++directed[{v[k], v[(k + 1) % 3]}];
        const auto &a = vertices[v[0] - 1], &b = vertices[v[1] - 1], &c = vertices[v[2] - 1];
        volume += (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                   a[2] * (b[0] * c[1] - b[1] * c[0])) /
                  6.0;
    }
    for (const auto &d : directed) {
        EXPECT_EQ(d.second, 1);
        EXPECT_EQ(directed.count({d.first.second, d.first.first}), 1u);
    }
    const nvtest::model_info &info = nvtest::find_model("box")->info;
    EXPECT_NEAR(volume, info.volume, 1e-9 * info.volume);
    EXPECT_EQ(tags, (std::set<int>{1, 2, 3, 4, 5, 6}));
    // The required vertices are the eight corners.
    const auto &required = file["RequiredVertices"];
    ASSERT_EQ(required.size(), 8u);
    std::set<std::vector<double>> corners;
    for (const auto &r : required) {
        const auto &p = vertices[size_t(r[0]) - 1];
        corners.insert({p[0], p[1], p[2]});
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(p[k] == 0.0 || p[k] == 1.0 || p[k] == 2.0) << p[k];
    }
    EXPECT_EQ(corners.size(), 8u);
}

TEST_F(Compute, TheReadmeSquareComputesAsTheReadmeBuildsIt)
{
    ASSERT_EQ(compute(nvtest::make_readme_square(context), 0.1), 0);
    const nvtest::output_stats s = stats_of(output(), 0.1);
    EXPECT_GT(s.triangles, 100);
    EXPECT_NEAR(s.area, 1.0, 1e-9);
    EXPECT_EQ(s.repeated_sides, 0);
    EXPECT_EQ(s.crowded_sides, 0);
    EXPECT_EQ(s.open_sides, 40);
}

// ---- Ownership --------------------------------------------------------------------

TEST_F(Compute, TheMeshIsLentAndGivenBackAndTheSessionDeletesIt)
{
    norvane_mesh *none = reinterpret_cast<norvane_mesh *>(1);
    EXPECT_EQ(norvane_tarnel_get_mesh(session, &none), -1);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(compute(nvtest::make_unit_square(context), 0.2), 0);
    EXPECT_EQ(norvane_tarnel_regain_mesh(session), -1);  // nothing lent yet
    norvane_mesh *first = nullptr, *second = nullptr;
    ASSERT_EQ(norvane_tarnel_get_mesh(session, &first), 0);
    ASSERT_EQ(norvane_tarnel_data_get_mesh(session, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(norvane_tarnel_regain_mesh(session), 0);
    EXPECT_EQ(norvane_tarnel_regain_mesh(session), -1);
    ASSERT_EQ(norvane_tarnel_get_mesh(session, &second), 0);
    EXPECT_EQ(first, second);
    EXPECT_EQ(norvane_tarnel_data_regain_mesh(session), 0);
    // The session's delete frees the mesh (the leak check of the sanitizer
    // build sees it); a second compute is refused.
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), -1);
}

TEST(ComputeOwnership, DeletingTheContextFirstFreesEachObjectOnce)
{
    for (bool use_velkor : {true, false}) {
        norvane_context *context = norvane_context_new();
        norvane_context_set_banner(context, 0);
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        if (!use_velkor) norvane_tarnel_set_param(session, "use_velkor", "0");
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_two_squares(context)), 0);
        ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
        norvane_mesh *mesh = nullptr;
        ASSERT_EQ(norvane_tarnel_get_mesh(session, &mesh), 0);
        // While the mesh is lent, the host deletes the context: the session
        // and its mesh go with it, once.
        norvane_context_delete(context);
    }
}

// ---- No half-built output ---------------------------------------------------------------

void expect_no_result(norvane_tarnel_session *session)
{
    norvane_mesh *mesh = reinterpret_cast<norvane_mesh *>(1);
    EXPECT_EQ(norvane_tarnel_get_mesh(session, &mesh), -1);
    EXPECT_EQ(mesh, nullptr);
    int32_t count = 0, id = 0, flag = 0;
    double t = 0, uv[2];
    EXPECT_EQ(norvane_tarnel_get_intersecting_edge_count(session, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_intersecting_face_count(session, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_intersecting_edge(session, 1, &id), -1);
    EXPECT_EQ(norvane_tarnel_get_intersecting_face(session, 1, &id), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, 1, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, 1, 1, &id, &t, &flag), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_wire_count(session, 1, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_wire(session, 1, 1, &id, &t, &flag), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, 1, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_face(session, 1, 1, &id, uv, &flag), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_vertex_count(session, 1, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_vertex(session, 1, 1, &id, &flag), -1);
}

struct ComputeLeaks : nvtest::leak_fixture {};

TEST_F(ComputeLeaks, EveryAllocationFailureGivesMinusFiveAndLeavesNoResultNorLeak)
{
    int64_t failures = 0, successes = 0, repair_warnings = 0;
    nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        norvane_context_set_banner(context, 0);
        nvtest::message_inbox inbox;
        norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &inbox);
        norvane_cad *cad = nvtest::make_box(context, {0.5});
        norvane_tarnel_session *session = cad ? norvane_tarnel_session_new(context) : nullptr;
        bool ok = false;
        // The pre-processor's own failures are walked by its tests; here the
        // box goes through it unprocessed, which keeps the walk short.
        if (session && norvane_tarnel_set_cad(session, cad) == 0 &&
            norvane_tarnel_set_param(session, "global_physical_size", "0.5") == 0 &&
            norvane_tarnel_set_param(session, "process_topology", "0") == 0) {
            const int status = norvane_tarnel_compute_mesh(session);
            // The intersection repair running out of memory is a warning:
            // status 1 with its message 3000, and the mesh is delivered.
            bool repair_warned = false;
            for (const auto &m : inbox.messages)
                repair_warned = repair_warned || (m.code % 10000 == 3000 &&
                                                  m.text == "Not enough memory for intersection prevention algorithm. "
                                                            "Abort the process.\n");
            EXPECT_TRUE(status == 0 || status == -5 || (status == 1 && repair_warned)) << status;
            if (status == 1) {
                ++repair_warnings;
                norvane_mesh *mesh = nullptr;
                EXPECT_EQ(norvane_tarnel_get_mesh(session, &mesh), 0);
                EXPECT_NE(mesh, nullptr);
                if (mesh) {
                    EXPECT_EQ(norvane_tarnel_regain_mesh(session), 0);
                }
            } else if (status == 0) {
                ++successes;
                ok = true;
            } else {
                ++failures;
                expect_no_result(session);
            }
        }
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        return ok;
    });
    EXPECT_GT(failures, 100);
    EXPECT_GE(successes, 1);
    EXPECT_GE(repair_warnings, 1);
}

TEST_F(Compute, ABuilderRefusalLeavesNoResult)
{
    set("split_overconstrained_surface_elements", "yes");
    set("overconstrained_surface_element_threshold_angle", "95");
    EXPECT_EQ(compute(nvtest::make_box(context), 0.5), -1);
    EXPECT_TRUE(said("Unvalid argument for overconstrained element angle\n"));
    expect_no_result(session);
}

int stop_at_once(int32_t *stop, void *) { return *stop = 1, 0; }

TEST_F(Compute, AnInterruptGivesMinusOneAndNoResult)
{
    ASSERT_EQ(norvane_tarnel_set_interrupt_callback(session, stop_at_once, nullptr), 0);
    testing::internal::CaptureStdout();
    const int status = compute(nvtest::make_box(context), 0.5);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(said("Unable to generate the mesh\n"));
    EXPECT_EQ(out, "") << "nothing on the host's standard output";
    expect_no_result(session);
}

// ---- Paths and statuses ---------------------------------------------------------------------

struct path_case {
    const char *name;
    void (*prepare)(compute_fixture &);  // parameters and input
    int status;
    const char *message;  // part of a message sent, or of the standard output
};

void set_box(compute_fixture &f, const nvtest::model_options &options)
{
    ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_box(f.context, options)), 0);
    f.set("global_physical_size", "0.5");
}

std::vector<path_case> path_cases()
{
    return {
        {"full_quadrangles",
         [](compute_fixture &f) {
             f.set("element_generation", "full_quad");
             set_box(f, {});
         },
         0, "Use of the deprecated size management because full quadrangle mesh is requested\n"},
        {"classic_topology_options",
         [](compute_fixture &f) {
             f.set("topo_curves", "1");
             set_box(f, {});
         },
         0, "Use of the deprecated size management because of the specified options\n"},
        {"no_support_vertices_without_preprocessor",
         [](compute_fixture &f) {
             f.set("use_velkor", "0");
             nvtest::model_options options;
             options.support_vertices = false;
             set_box(f, options);
         },
         0, "Use of the deprecated size management because the CAD preprocessor has not been used\n"},
        {"no_input", [](compute_fixture &) {}, -1, ""},
        {"a_mesh_without_preprocessor",
         [](compute_fixture &f) {
             f.set("use_velkor", "0");
             norvane_mesh *mesh = norvane_mesh_new_in_memory(f.context);
             ASSERT_EQ(norvane_tarnel_set_mesh(f.session, mesh), 0);
         },
         -1, ""},
        {"a_bad_debug_directory",
         [](compute_fixture &f) {
             f.set("debug", "yes");
             f.set("debug_directory", "/nonexistent/directory");
             set_box(f, {});
         },
         -1, "ERROR : wrong debug directory\n"},
        {"a_face_that_cannot_be_meshed",
         [](compute_fixture &f) {
             nvtest::host_square good, broken = nvtest::separate_square(2, 2.0, 5);
             broken.nan_inside = true;
             // The pre-processor's surface analysis stops at a surface
             // that cannot be evaluated; unprocessed, the default path
             // meshes the other face.
             keep_input_topology(f);
             ASSERT_EQ(norvane_tarnel_set_cad(f.session, nvtest::make_host_squares(f.context, {good, broken})), 0);
             f.set("global_physical_size", "0.1");
         },
         1, "The CAD face with id 2 cannot be meshed"},
    };
}

class ComputePaths : public compute_fixture, public ::testing::WithParamInterface<path_case> {};

TEST_P(ComputePaths, EndWithTheirStatusAndMessage)
{
    const path_case &c = GetParam();
    c.prepare(*this);
    testing::internal::CaptureStdout();
    const int status = norvane_tarnel_compute_mesh(session);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    if (c.message[0]) {
        EXPECT_TRUE(said(c.message) || out.find(c.message) != std::string::npos) << c.message;
    }
    if (status < 0) expect_no_result(session);
    // One computation per session.
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), -1);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ComputePaths, ::testing::ValuesIn(path_cases()),
                         [](const ::testing::TestParamInfo<path_case> &info) { return std::string(info.param.name); });

// ---- Queries -------------------------------------------------------------------------------------

TEST_F(Compute, ABoxCornerLiesOnThreeFacesSixEdgeUsesAndItsVertex)
{
    norvane_cad *cad = nvtest::make_box(context);
    keep_input_topology(*this);
    ASSERT_EQ(compute(cad, 0.25), 0);
    norvane_mesh *mesh = output();
    int32_t n = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    int32_t corner = 0;
    for (int32_t i = 1; i <= n && !corner; ++i) {
        double p[3];
        norvane_mesh_get_vertex_coordinates(mesh, i, p);
        if (p[0] == 0.0 && p[1] == 0.0 && p[2] == 0.0) corner = i;
    }
    ASSERT_NE(corner, 0);
    // The CAD entities at the corner: its point, the edges ending there and
    // the faces those edges bound.
    int32_t point = 0;
    std::multiset<int32_t> edge_uids;
    std::set<int32_t> face_uids;
    nvtest::for_each_handle(cad, [&](norvane_cad_face *face, norvane_cad_edge *edge) {
        int32_t a = 0, b = 0, tmp = 0;
        norvane_cad_edge_get_extremities(edge, &a, &b);
        double x[3], tmin, tmax;
        norvane_cad_edge_get_range(edge, &tmin, &tmax);
        norvane_cad_edge_curve3d(edge, tmin, x);
        const bool at_start = x[0] == 0 && x[1] == 0 && x[2] == 0;
        norvane_cad_edge_curve3d(edge, tmax, x);
        const bool at_end = x[0] == 0 && x[1] == 0 && x[2] == 0;
        if (!at_start && !at_end) return;
        point = at_start ? a : b;
        norvane_cad_edge_get_uid(edge, &tmp);
        edge_uids.insert(tmp);
        norvane_cad_face_get_uid(face, &tmp);
        face_uids.insert(tmp);
    });
    int32_t count = 0, uid = 0, flag = 0;
    double t = 0, uv[2];
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, corner, &count), 0);
    EXPECT_EQ(count, 3);
    std::set<int32_t> seen_faces;
    for (int32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_face(session, corner, i, &uid, uv, &flag), 0);
        seen_faces.insert(uid);
    }
    EXPECT_EQ(seen_faces, face_uids);
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge_count(session, corner, &count), 0);
    EXPECT_EQ(count, 6);
    std::multiset<int32_t> seen_edges;
    for (int32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, corner, i, &uid, &t, &flag), 0);
        seen_edges.insert(uid);
    }
    EXPECT_EQ(seen_edges, edge_uids);
    ASSERT_EQ(norvane_tarnel_get_vertex_location_on_vertex_count(session, corner, &count), 0);
    EXPECT_EQ(count, 6);
    norvane_cad_vertex *vertex = nullptr;
    ASSERT_EQ(norvane_cad_get_vertex(cad, point, &vertex), 0);
    int32_t vertex_uid = 0;
    norvane_cad_vertex_get_uid(vertex, &vertex_uid);
    for (int32_t i = 1; i <= count; ++i) {
        ASSERT_EQ(norvane_tarnel_get_vertex_location_on_vertex(session, corner, i, &uid, &flag), 0);
        EXPECT_EQ(uid, vertex_uid);
    }
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_vertex(session, corner, 7, &uid, &flag), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_wire_count(session, corner, &count), 0);
    EXPECT_EQ(count, 0);
    // Vertex ids outside the mesh.
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, 0, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, n + 1, &count), -1);
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_edge(session, n + 1, 1, &uid, &t, &flag), -1);
    // No intersection is left, and there is no item 0.
    ASSERT_EQ(norvane_tarnel_get_intersecting_face_count(session, &count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(norvane_tarnel_get_intersecting_edge_count(session, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(norvane_tarnel_get_intersecting_face(session, 0, &uid), -1);
    EXPECT_EQ(norvane_tarnel_get_intersecting_edge(session, 1, &uid), -1);
}

// The pre-processor moves the seam of a sphere and a cone, cutting their
// degenerate sides and circles there: the mesh vertices at the poles and the
// apex still lie on the host's CAD vertices, and the points the cuts made lie
// on CAD vertices numbered above the host's.
TEST_F(Compute, ThePolesAndTheApexLieOnTheHostsVerticesAfterTheSeamIsMoved)
{
    const struct {
        const char *name;
        norvane_cad *(*make)(norvane_context *, const nvtest::model_options &);
    } models[] = {{"sphere", nvtest::make_sphere}, {"cone", nvtest::make_cone}};
    for (const auto &m : models) {
        SCOPED_TRACE(m.name);
        new_session();
        norvane_cad *cad = m.make(context, {});
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(compute(cad, 0.2), 0);
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        int32_t in = 0, largest = 0;
        norvane_cad_get_vertex_count(cad, &in);
        std::vector<std::array<double, 3>> places;
        std::vector<int32_t> uids;
        for (int32_t i = 1; i <= in; ++i) {
            norvane_cad_vertex *v = nullptr;
            std::array<double, 3> x{};
            int32_t uid = 0;
            norvane_cad_get_vertex_by_index(cad, i, &v);
            norvane_cad_vertex_get_coordinates(v, x.data());
            norvane_cad_vertex_get_uid(v, &uid);
            places.push_back(x);
            uids.push_back(uid);
            largest = std::max(largest, uid);
        }
        int32_t n = 0;
        norvane_mesh_get_vertex_count(mesh, &n);
        std::vector<int32_t> found(uids.size(), 0);
        int32_t on_new = 0;
        for (int32_t i = 1; i <= n; ++i) {
            double p[3];
            int32_t count = 0;
            norvane_mesh_get_vertex_coordinates(mesh, i, p);
            ASSERT_EQ(norvane_tarnel_get_vertex_location_on_vertex_count(session, i, &count), 0);
            for (int32_t k = 1; k <= count; ++k) {
                int32_t uid = 0, flag = 0;
                ASSERT_EQ(norvane_tarnel_get_vertex_location_on_vertex(session, i, k, &uid, &flag), 0);
                const auto at = std::find(uids.begin(), uids.end(), uid);
                if (at == uids.end()) {
                    EXPECT_GT(uid, largest);
                    ++on_new;
                    continue;
                }
                const std::array<double, 3> &x = places[size_t(at - uids.begin())];
                EXPECT_LT(std::hypot(p[0] - x[0], p[1] - x[1], p[2] - x[2]), 1e-6) << uid;
                ++found[size_t(at - uids.begin())];
            }
        }
        for (size_t k = 0; k < found.size(); ++k) EXPECT_GE(found[k], 1) << "vertex uid " << uids[k];
        // The cone's base circle is cut where the seam moved to.
        if (std::string(m.name) == "cone") {
            EXPECT_GE(on_new, 1);
        }
    }
}

// A cylinder much thinner than the size: its circles get a few segments and
// the seam's two sides lie closer in space than the size, though a whole
// period apart in (u, v). The side must still come out as a closed prism of
// outward triangles around the axis, not slivers folded along the seam,
// whether the pre-processor processes the topology or keeps the input's.
TEST_F(Compute, AThinCylinderMeshesAsAClosedPrismAtSizesAboveItsCircumference)
{
    const double r = 0.01, height = 100;
    for (const bool processed : {false, true}) {
        for (const double h : {0.03, 0.05, 0.1, 0.15, 0.2}) {
            SCOPED_TRACE(processed ? "topology processed" : "input topology kept");
            SCOPED_TRACE(h);
            new_session();
            nvtest::model_options options;
            options.size = h;
            if (!processed) keep_input_topology(*this);
            ASSERT_EQ(compute(nvtest::make_cylinder_of(context, r, height, options), h), 0);
            const nvtest::output_mesh out = nvtest::read_output(output());
            const nvtest::output_stats s = stats_of(output(), h);
            EXPECT_TRUE(s.closed());
            // Between the triangular prism and the cylinder itself (caps included).
            EXPECT_GT(s.area, 3 * std::sqrt(3.0) * r * height);
            EXPECT_LT(s.area, 2 * M_PI * r * (height + r));
            // Every triangle of the side faces away from the axis.
            int inward = 0;
            for (int32_t k = 0; k < out.triangle_count(); ++k) {
                const double *a = &out.xyz[3 * (out.triangles[3 * k] - 1)];
                const double *b = &out.xyz[3 * (out.triangles[3 * k + 1] - 1)];
                const double *c = &out.xyz[3 * (out.triangles[3 * k + 2] - 1)];
                const double n[3] = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                                     (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                                     (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
                const double g[3] = {(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, 0};
                const bool side = std::fabs(n[2]) < 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                if (side && n[0] * g[0] + n[1] * g[1] <= 0) ++inward;
            }
            EXPECT_EQ(inward, 0);
        }
    }
}

// Distances to the unit sphere and to the cone of make_cone (lateral side
// from the base circle of radius 1 at z = 0 to the apex at z = 1.5, and the
// base disk).
double sphere_distance(const double *p) { return std::fabs(std::hypot(p[0], p[1], p[2]) - 1.0); }

double cone_distance(const double *p)
{
    constexpr double apex = 1.5;
    const double rho = std::hypot(p[0], p[1]), z = p[2];
    // The lateral generator from (1, 0) to (0, apex) in (rho, z).
    const double dr = -1.0, dz = apex, length2 = dr * dr + dz * dz;
    const double t = std::clamp(((rho - 1.0) * dr + z * dz) / length2, 0.0, 1.0);
    const double lateral = std::hypot(rho - (1.0 + t * dr), z - t * dz);
    const double base = rho <= 1.0 ? std::fabs(z) : std::hypot(rho - 1.0, z);
    return std::min(lateral, base);
}

// A sphere and a cone, with and without their degenerated pole and apex
// edges, mesh as their surfaces through the compute step: closed, every
// triangle close to the surface, area and enclosed volume a little below the
// surface's (the mesh of a convex surface with its vertices on it lies
// inside it).  A domain whose seam is traced twice inside the parameter
// range bridged the slit with large triangles across the ball: the area came
// out 22 % too large while the volume, the two sides of the fin cancelling,
// stayed right.
TEST_F(Compute, SpheresAndConesMeshAsTheirSurfacesWithNothingAcrossTheSeam)
{
    // Relative shortfall of the area and of the volume allowed at size h,
    // per h^2 (a chord of length h lies h^2 / 8 below a unit circle).
    constexpr double kAreaShortfallPerH2 = 0.5, kVolumeShortfallPerH2 = 0.75;
    // A triangle's centroid at most this share of h off the surface: near
    // the apex, where the circles of the cone shrink to a point, a chord of
    // length h lies up to about h / 8 below the surface.
    constexpr double kCentroidDepthPerH = 0.25;
    constexpr double kExcess = 1e-3;  // relative excess allowed over the surface's own measures
    const double cone_side = std::sqrt(1.0 + 1.5 * 1.5);
    struct model {
        const char *name;
        norvane_cad *(*build)(norvane_context *, const nvtest::model_options &);
        double area, volume;
        double (*distance)(const double *);
    };
    const model models[] = {
        {"sphere", nvtest::make_sphere, 4 * M_PI, 4 * M_PI / 3, sphere_distance},
        {"sphere_without_poles", nvtest::make_sphere_without_poles, 4 * M_PI, 4 * M_PI / 3, sphere_distance},
        {"cone", nvtest::make_cone, M_PI * (1 + cone_side), M_PI * 1.5 / 3, cone_distance},
        {"cone_without_apex", nvtest::make_cone_without_apex, M_PI * (1 + cone_side), M_PI * 1.5 / 3, cone_distance},
    };
    for (const model &m : models) {
        for (const double h : {0.2, 0.1}) {
            SCOPED_TRACE(m.name);
            SCOPED_TRACE(h);
            new_session();
            ASSERT_EQ(compute(m.build(context, {}), h), 0);
            const nvtest::output_stats s = stats_of(output());
            EXPECT_TRUE(s.closed());
            EXPECT_LT(s.area, m.area * (1 + kExcess));
            EXPECT_GT(s.area, m.area * (1 - kAreaShortfallPerH2 * h * h));
            EXPECT_LT(s.volume, m.volume * (1 + kExcess));
            EXPECT_GT(s.volume, m.volume * (1 - kVolumeShortfallPerH2 * h * h));
            const nvtest::output_mesh out = nvtest::read_output(output());
            double deepest = 0.0;
            for (int32_t k = 0; k < out.triangle_count(); ++k) {
                double g[3] = {0, 0, 0};
                for (int corner = 0; corner < 3; ++corner)
                    for (int c = 0; c < 3; ++c) g[c] += out.xyz[3 * (out.triangles[3 * k + corner] - 1) + c] / 3;
                deepest = std::max(deepest, m.distance(g));
            }
            EXPECT_LT(deepest, kCentroidDepthPerH * h);
        }
    }
}

// A pin-fin heat sink, a model of many faces of comparable size (a base
// plate, cylinders with seams, flat disks and cones ending in an apex),
// meshes as a closed solid with the model's area and volume, each of its
// faces present and every triangle facing out of the solid: away from its
// pin's axis on a pin's side and cone, up on a disk, along the outward axis
// on the base's faces.  With the pre-processor's topology and with the
// input's.
TEST_F(Compute, APinFinSinkMeshesClosedAndOutwardWithItsAreaAndVolume)
{
    constexpr int32_t n = 4;
    constexpr double h = 0.2;
    // The pins' circles are meshed by chords about h long, inside them: a
    // chord of length h of a circle of radius r cuts the disk's area by about
    // (h / r)^2 / 6 of it and the circle's length by (h / r)^2 / 24 (the
    // pins hold most of the volume and of the area).
    constexpr double kExcess = 1e-3;  // relative excess allowed over the model's volume
    const double q = h / nvtest::pin_fin_sink_shape.radius;
    const double area = nvtest::pin_fin_sink_area(n), volume = nvtest::pin_fin_sink_volume(n);
    const int32_t faces = 6 + 2 * n * n;
    for (const bool processed : {true, false}) {
        SCOPED_TRACE(processed ? "topology processed" : "input topology kept");
        new_session();
        if (!processed) keep_input_topology(*this);
        nvtest::model_options options;
        options.size = h;
        ASSERT_EQ(compute(nvtest::make_pin_fin_sink(context, n, options), h, 4), 0);
        const nvtest::output_stats s = stats_of(output(), h);
        EXPECT_TRUE(s.closed()) << s.open_sides << " open, " << s.repeated_sides << " repeated, "
                                << s.crowded_sides << " crowded sides";
        EXPECT_NEAR(s.area, area, area * q * q / 24);
        EXPECT_LT(s.volume, volume * (1 + kExcess));
        EXPECT_GT(s.volume, volume * (1 - q * q / 6));
        std::set<int32_t> expected_tags;
        for (int32_t tag = 1; tag <= faces; ++tag) expected_tags.insert(tag);
        EXPECT_EQ(s.element_tags, expected_tags);
        const nvtest::output_mesh out = nvtest::read_output(output());
        int32_t inward = 0, unknown = 0;
        for (int32_t k = 0; k < out.triangle_count(); ++k) {
            const double *a = &out.xyz[3 * (out.triangles[3 * k] - 1)];
            const double *b = &out.xyz[3 * (out.triangles[3 * k + 1] - 1)];
            const double *c = &out.xyz[3 * (out.triangles[3 * k + 2] - 1)];
            const double normal[3] = {(b[1] - a[1]) * (c[2] - a[2]) - (b[2] - a[2]) * (c[1] - a[1]),
                                      (b[2] - a[2]) * (c[0] - a[0]) - (b[0] - a[0]) * (c[2] - a[2]),
                                      (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])};
            const double g[3] = {(a[0] + b[0] + c[0]) / 3, (a[1] + b[1] + c[1]) / 3, (a[2] + b[2] + c[2]) / 3};
            const int32_t tag = out.triangle_tags[static_cast<size_t>(k)];
            bool outward = false;
            if (tag >= 1 && tag <= 6) {
                // make_box's faces: x = 0, x = n, y = 0, y = n, z = 0, z = top.
                const int axis = (tag - 1) / 2;
                outward = (tag % 2 == 0 ? normal[axis] : -normal[axis]) > 0;
            } else if (tag > 6 && tag <= faces) {
                const int32_t pin = (tag - 7) / 2, i = pin / n, j = pin % n;
                const double radial = normal[0] * (g[0] - (i + 0.5)) + normal[1] * (g[1] - (j + 0.5));
                const bool side = (tag - 7) % 2 == 0, pointed = j == 0;
                if (side)
                    outward = radial > 0;
                else if (pointed)
                    outward = radial > 0 && normal[2] > 0;
                else
                    outward = normal[2] > 0;
            } else {
                ++unknown;
            }
            if (!outward) ++inward;
        }
        EXPECT_EQ(unknown, 0);
        EXPECT_EQ(inward, 0);
    }
}

// The session keeps the wall-clock time of every stage of its computation:
// each stage it ran took some time, the gradation (not asked for) none, and
// the stages, one after the other, fit in the whole.
TEST_F(Compute, TheSessionKeepsTheTimeOfEveryStage)
{
    ASSERT_EQ(compute(nvtest::make_holed_plate(context, 2), 0.2, 2), 0);
    const tarnel_stage_times &t = session->stage_times;
    for (double stage : {t.preprocess, t.model_build, t.line_stage, t.face_stage, t.nodes, t.post_process})
        EXPECT_GT(stage, 0.0);
    EXPECT_EQ(t.gradation, 0.0);
    EXPECT_LE(t.preprocess + t.model_build + t.line_stage + t.face_stage + t.nodes + t.post_process, t.total);
    // A refused second computation leaves them as they are.
    const double total = t.total;
    EXPECT_EQ(norvane_tarnel_compute_mesh(session), -1);
    EXPECT_EQ(session->stage_times.total, total);
}

// ---- Threads ---------------------------------------------------------------------------------------

class ComputeThreads : public compute_fixture, public ::testing::WithParamInterface<const char *> {};

TEST_P(ComputeThreads, OneAndEightThreadsGiveTheSameOutput)
{
    const nvtest::model_entry *entry = nvtest::find_model(GetParam());
    ASSERT_NE(entry, nullptr);
    keep_input_topology(*this);
    ASSERT_EQ(compute(entry->build(context, {}), 0.2, 1), 0);
    const nvtest::output_mesh one = nvtest::read_output(output());
    const nvtest::output_stats s = stats_of(output(), 0.2);
    EXPECT_TRUE(s.closed());
    EXPECT_GT(s.volume, 0.0);
    new_session();
    keep_input_topology(*this);
    ASSERT_EQ(compute(entry->build(context, {}), 0.2, 8), 0);
    EXPECT_TRUE(nvtest::read_output(output()) == one);
}

INSTANTIATE_TEST_SUITE_P(Models, ComputeThreads, ::testing::Values("box", "cylinder", "sphere", "torus"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// Bit for bit the same output on 1, 2, 4 and 8 threads, with the input
// topology kept and with the pre-processor's (the defaults), and each time a
// closed mesh that encloses the model's volume.
class ComputeThreadCounts : public compute_fixture,
                            public ::testing::WithParamInterface<std::tuple<const char *, bool>> {};

TEST_P(ComputeThreadCounts, EveryThreadCountGivesTheSameOutputBitForBit)
{
    const nvtest::model_entry *entry = nvtest::find_model(std::get<0>(GetParam()));
    ASSERT_NE(entry, nullptr);
    const bool keep_topology = std::get<1>(GetParam());
    const double size = 0.2;
    nvtest::output_mesh first;
    for (int threads : {1, 2, 4, 8}) {
        SCOPED_TRACE(threads);
        new_session();
        if (keep_topology) keep_input_topology(*this);
        ASSERT_EQ(compute(entry->build(context, {}), size, threads), 0);
        const nvtest::output_mesh out = nvtest::read_output(output());
        const nvtest::output_stats s = stats_of(output(), size);
        EXPECT_TRUE(s.closed()) << s.open_sides << " open, " << s.repeated_sides << " repeated, "
                                << s.crowded_sides << " crowded sides";
        EXPECT_GT(s.volume, 0.0);
        EXPECT_NEAR(s.volume, entry->info.volume, 0.05 * entry->info.volume);
        if (threads == 1) {
            ASSERT_GT(out.triangle_count(), 0);
            first = out;
            continue;
        }
        EXPECT_TRUE(out == first);
        ASSERT_EQ(out.xyz.size(), first.xyz.size());
        EXPECT_EQ(std::memcmp(out.xyz.data(), first.xyz.data(), out.xyz.size() * sizeof(double)), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ComputeThreadCounts,
                         ::testing::Combine(::testing::Values("box", "cylinder", "sphere", "torus", "holed_plate",
                                                              "pin_fin_sink"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<const char *, bool>> &info) {
                             return std::string(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_input_topology" : "_processed");
                         });

}  // namespace

namespace {

// The output of a periodic model: every group of vertices, edges or
// triangles that share a periodic id lies at one place up to the model's
// translation; a model without periodicity writes no periodic id.
TEST_F(Compute, PeriodicImagesShareTheirPeriodicIdsInTheOutput)
{
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        new_session();
        messages.clear();
        ASSERT_EQ(compute(nvtest::make_periodic_squares(context), 0.1, threads), 0);
        const nvtest::output_mesh m = nvtest::read_output(output());
        const double shift[3] = {2, 0, 0};  // the second square is the first moved by 2 in x
        auto same_place = [&](const double *a, const double *b) {
            double direct = 0, shifted = 0;
            for (int k = 0; k < 3; ++k) {
                direct = std::max(direct, std::fabs(a[k] - b[k]));
                shifted = std::max(shifted, std::fabs(std::fabs(a[k] - b[k]) - std::fabs(shift[k])));
            }
            return direct < 1e-9 || shifted < 1e-9;
        };
        // Groups of entities by periodic id; the centre of each entity.
        auto check_groups = [&](const std::vector<int32_t> &ids, int width, const std::vector<int32_t> &vertices,
                                const char *what) {
            std::map<int32_t, std::vector<std::array<double, 3>>> groups;
            for (size_t i = 0; i < ids.size(); ++i) {
                if (ids[i] == 0) continue;
                std::array<double, 3> c = {0, 0, 0};
                for (int k = 0; k < width; ++k) {
                    const int32_t v = width == 1 ? int32_t(i) + 1 : vertices[width * i + k];
                    for (int d = 0; d < 3; ++d) c[d] += m.xyz[3 * (v - 1) + d] / width;
                }
                groups[ids[i]].push_back(c);
            }
            int paired = 0;
            for (const auto &g : groups) {
                paired += g.second.size() >= 2;
                for (const auto &c : g.second) EXPECT_TRUE(same_place(c.data(), g.second.front().data())) << what << " " << g.first;
            }
            EXPECT_GT(paired, 0) << what;
        };
        check_groups(m.vertex_periodic, 1, {}, "vertex");
        check_groups(m.edge_periodic, 2, m.edges, "edge");
        check_groups(m.triangle_periodic, 3, m.triangles, "triangle");
    }
    // Graded: a finer size near one side of each square makes the gradation
    // re-mesh the class, and the copy stays the image of its source.
    new_session();
    set("gradation", "1.2");
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(
                  session,
                  [](int32_t, const double uv[2], double *size, void *) {
                      *size = 0.02 + 0.2 * uv[0];
                      return 0;
                  },
                  nullptr),
              0);
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_periodic_squares(context)), 0);
    set("physical_size_mode", "local");
    set("geometric_size_mode", "none");
    set("max_size", "0.2");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    {
        const nvtest::output_mesh m = nvtest::read_output(output());
        // The sizes follow the map: short sides near x = 0, long ones near x = 1.
        double near = 0, far = 0;
        int n_near = 0, n_far = 0;
        for (size_t e = 0; e < m.triangles.size() / 3; ++e)
            for (int k = 0; k < 3; ++k) {
                const double *a = &m.xyz[3 * (m.triangles[3 * e + k] - 1)];
                const double *b = &m.xyz[3 * (m.triangles[3 * e + (k + 1) % 3] - 1)];
                const double x = 0.5 * (a[0] + b[0]), l = std::hypot(b[0] - a[0], b[1] - a[1]);
                if (x < 0.1) near += l, ++n_near;
                if (x > 0.9 && x < 1.0) far += l, ++n_far;
            }
        ASSERT_GT(n_near, 0);
        ASSERT_GT(n_far, 0);
        EXPECT_LT(near / n_near, 0.5 * far / n_far);
        std::map<int32_t, std::vector<int32_t>> groups;
        for (size_t i = 0; i < m.vertex_periodic.size(); ++i)
            if (m.vertex_periodic[i]) groups[m.vertex_periodic[i]].push_back(int32_t(i));
        int pairs = 0;
        for (const auto &g : groups) {
            if (g.second.size() != 2) continue;
            ++pairs;
            const double *a = &m.xyz[3 * g.second[0]], *b = &m.xyz[3 * g.second[1]];
            EXPECT_NEAR(std::fabs(b[0] - a[0]), 2.0, 1e-9);
            EXPECT_NEAR(b[1], a[1], 1e-9);
        }
        EXPECT_GT(pairs, 100);
    }
    new_session();
    ASSERT_EQ(compute(nvtest::make_box(context), 0.5), 0);
    const nvtest::output_mesh box = nvtest::read_output(output());
    for (int32_t id : box.vertex_periodic) EXPECT_EQ(id, 0);
    for (int32_t id : box.edge_periodic) EXPECT_EQ(id, 0);
    for (int32_t id : box.triangle_periodic) EXPECT_EQ(id, 0);
}

}  // namespace

namespace {

// A box periodic in x whose two x faces are parametrised so that the
// translation mirrors one's (u, v) onto the other's: the mesh copied onto the
// second face still faces out of the box, as the first one's does.
TEST_F(Compute, APeriodicCopyOntoAMirroredFaceFacesOutward)
{
    norvane_cad *cad = nvtest::make_cut_top_box(context);
    const int32_t x0 = 1, x1 = 2;
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &x0, 1, &x1, 1, nullptr, nullptr), 0);
    ASSERT_EQ(compute(cad, 0.2), 0);
    const nvtest::output_mesh m = nvtest::read_output(output());
    int32_t periodic = 0;
    for (int32_t id : m.triangle_periodic) periodic += id != 0;
    EXPECT_GT(periodic, 0);
    // The triangles of each x face, by the x of their corners, and the x
    // component of their normals.
    int32_t outward[2] = {0, 0}, inward[2] = {0, 0};
    for (int32_t t = 0; t < m.triangle_count(); ++t) {
        const double *p[3];
        for (int k = 0; k < 3; ++k) p[k] = &m.xyz[3 * (m.triangles[3 * t + k] - 1)];
        const bool at0 = p[0][0] == 0.0 && p[1][0] == 0.0 && p[2][0] == 0.0;
        const bool at1 = std::fabs(p[0][0] - 1) < 1e-12 && std::fabs(p[1][0] - 1) < 1e-12 && std::fabs(p[2][0] - 1) < 1e-12;
        if (!at0 && !at1) continue;
        const double nx = (p[1][1] - p[0][1]) * (p[2][2] - p[0][2]) - (p[1][2] - p[0][2]) * (p[2][1] - p[0][1]);
        const int side = at1 ? 1 : 0;
        ((side == 1) == (nx > 0) ? outward : inward)[side]++;
    }
    EXPECT_GT(outward[0], 10);
    EXPECT_GT(outward[1], 10);
    EXPECT_EQ(inward[0], 0);
    EXPECT_EQ(inward[1], 0);
}

}  // namespace
