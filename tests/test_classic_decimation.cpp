// The decimation route of the classic path through norvane_tarnel_compute_mesh:
// with "use_deprecated_size_management" and linear triangles, a non-zero
// "patch_independent" hands the classic result to the decimation module,
// whose mesh the host gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "session/classic_path.h"
#include "session/session_internal.h"
#include "suite/alloc_testing.h"
#include "support/host_models.h"
#include "support/message_sink.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/test_util.h"

namespace {

using nvtest::compute_fixture;

// ---- Distances to the models ----------------------------------------------

// The box [0,2] x [0,1] x [0,1].
double off_box(const double p[3])
{
    const double hi[3] = {2.0, 1.0, 1.0};
    double outside = 0.0, inside = 1e30;
    for (int k = 0; k < 3; ++k) {
        const double excess = std::max({-p[k], p[k] - hi[k], 0.0});
        outside += excess * excess;
        inside = std::min({inside, p[k], hi[k] - p[k]});
    }
    return outside > 0.0 ? std::sqrt(outside) : std::max(inside, 0.0);
}

// The closed cylinder of radius 1 and height 2 about z.
double off_cylinder(const double p[3])
{
    const double r = std::hypot(p[0], p[1]);
    const double dr = std::max(r - 1.0, 0.0), dz = std::max({-p[2], p[2] - 2.0, 0.0});
    if (dr > 0.0 || dz > 0.0) return std::hypot(dr, dz);
    return std::min({1.0 - r, p[2], 2.0 - p[2]});
}

// The unit sphere.
double off_sphere(const double p[3]) { return std::fabs(std::hypot(p[0], p[1], p[2]) - 1.0); }

struct decimation_case {
    const char *name;
    const char *model;
    double (*off)(const double p[3]);
    double size;
    double diagonal;  // of the model's bounding box
    int mode;         // "patch_independent"
    double area_tolerance;
};

// The vertices the decimation moves stay within this share of the model's
// diagonal from the model (the classic vertices lie on it).
constexpr double DISTANCE_BUDGET = 1e-3;
constexpr double AREA_TOLERANCE = 0.03;
// Without dihedral ridges (mode 4) the box's edges may be cut.
constexpr double AREA_TOLERANCE_WITHOUT_RIDGES = 0.05;
constexpr double VOLUME_TOLERANCE = 0.05;

int compute_decimated(compute_fixture &f, const decimation_case &c, int mode, int threads)
{
    f.set("use_deprecated_size_management", "yes");
    f.set("patch_independent", std::to_string(mode).c_str());
    return f.compute(nvtest::find_model(c.model)->build(f.context, {}), c.size, threads);
}

struct run : compute_fixture {
    void TestBody() override {}
};

// The bytes of the mesh a fresh session gives, with its triangle count.
std::string mesh_bytes(const decimation_case &c, int mode, int threads, const nvtest::temp_dir &dir,
                       int32_t *triangles)
{
    run f;
    f.SetUp();
    std::string bytes;
    if (compute_decimated(f, c, mode, threads) == 0 && f.output()) {
        const std::string path = dir.file("m" + std::to_string(threads) + ".mesh");
        if (norvane_mesh_write_mesh(f.output(), path.c_str()) == 0) bytes = nvtest::read_file(path);
        if (triangles) *triangles = nvtest::stats_of(f.output()).triangles;
    }
    f.TearDown();
    return bytes;
}

class classic_decimation : public compute_fixture, public ::testing::WithParamInterface<decimation_case> {};

// Closed, outward, on the model, the model's area and volume, no more
// triangles than the classic mesh; the same bytes on 1 and 8 threads.
TEST_P(classic_decimation, closed_outward_on_the_model_and_thread_independent)
{
    const decimation_case &c = GetParam();
    const nvtest::model_entry *entry = nvtest::find_model(c.model);
    ASSERT_NE(entry, nullptr);
    const nvtest::temp_dir dir;
    int32_t classic_triangles = 0;
    ASSERT_FALSE(mesh_bytes(c, 0, 1, dir, &classic_triangles).empty());
    ASSERT_EQ(compute_decimated(*this, c, c.mode, 1), 0);
    EXPECT_EQ(session->state, TARNEL_STATE_CLASSIC_ENDED);
    EXPECT_TRUE(said("progress : 100%\n"));
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats s = nvtest::stats_of(mesh);
    EXPECT_TRUE(s.closed()) << s.open_sides << " " << s.repeated_sides << " " << s.crowded_sides;
    EXPECT_GT(s.triangles, 0);
    EXPECT_EQ(s.quadrangles, 0);
    EXPECT_LE(s.triangles, classic_triangles);
    EXPECT_NEAR(s.area, entry->info.area, c.area_tolerance * entry->info.area);
    EXPECT_NEAR(s.volume, entry->info.volume, VOLUME_TOLERANCE * entry->info.volume) << "outward";
    EXPECT_GT(s.quality_min, 0.0);
    double farthest = 0.0;
    for (int32_t v = 1; v <= s.vertices; ++v) {
        double p[3];
        ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, v, p), 0);
        farthest = std::max(farthest, c.off(p));
    }
    EXPECT_LE(farthest, DISTANCE_BUDGET * c.diagonal);
    // every triangle carries the tag of a face of the model
    for (int32_t tag : s.element_tags) {
        EXPECT_GE(tag, 1);
        EXPECT_LE(tag, entry->info.face_count);
    }
    // the queries answer; this route keeps no locations on the model
    int32_t count = -1;
    EXPECT_EQ(norvane_tarnel_get_vertex_location_on_face_count(session, 1, &count), -1);
    const std::string one = mesh_bytes(c, c.mode, 1, dir, nullptr), eight = mesh_bytes(c, c.mode, 8, dir, nullptr);
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(one, eight);
}

const double BOX_DIAGONAL = std::sqrt(6.0);        // [0,2] x [0,1] x [0,1]
const double CYLINDER_DIAGONAL = std::sqrt(12.0);  // [-1,1]^2 x [0,2]
const double SPHERE_DIAGONAL = std::sqrt(12.0);    // [-1,1]^3

const decimation_case decimation_cases[] = {
    {"box_1", "box", off_box, 0.25, BOX_DIAGONAL, 1, AREA_TOLERANCE},
    {"box_2", "box", off_box, 0.25, BOX_DIAGONAL, 2, AREA_TOLERANCE},
    {"box_3", "box", off_box, 0.25, BOX_DIAGONAL, 3, AREA_TOLERANCE},
    {"box_4", "box", off_box, 0.25, BOX_DIAGONAL, 4, AREA_TOLERANCE_WITHOUT_RIDGES},
    {"cylinder_1", "cylinder", off_cylinder, 0.3, CYLINDER_DIAGONAL, 1, AREA_TOLERANCE},
    {"cylinder_2", "cylinder", off_cylinder, 0.3, CYLINDER_DIAGONAL, 2, AREA_TOLERANCE},
    {"cylinder_3", "cylinder", off_cylinder, 0.3, CYLINDER_DIAGONAL, 3, AREA_TOLERANCE},
    {"cylinder_4", "cylinder", off_cylinder, 0.3, CYLINDER_DIAGONAL, 4, AREA_TOLERANCE},
    {"sphere_1", "sphere", off_sphere, 0.25, SPHERE_DIAGONAL, 1, AREA_TOLERANCE},
    {"sphere_2", "sphere", off_sphere, 0.25, SPHERE_DIAGONAL, 2, AREA_TOLERANCE},
    {"sphere_3", "sphere", off_sphere, 0.25, SPHERE_DIAGONAL, 3, AREA_TOLERANCE},
    {"sphere_4", "sphere", off_sphere, 0.25, SPHERE_DIAGONAL, 4, AREA_TOLERANCE},
};

INSTANTIATE_TEST_SUITE_P(classic_path, classic_decimation, ::testing::ValuesIn(decimation_cases),
                         [](const ::testing::TestParamInfo<decimation_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- Required edges and debug ------------------------------------------------

using classic_decimation_route = compute_fixture;

// The box's edge 1, (0,0,0) to (2,0,0), required on every face that uses it:
// the modes that take the tags (2 and more) keep its segments as required
// edges along it; mode 1 gives none.
TEST_F(classic_decimation_route, keeps_the_segments_of_a_required_edge_as_edges_from_mode_2)
{
    constexpr int32_t REQUIRED_EDGE = 1;
    constexpr double EDGE_LENGTH = 2.0;
    for (int mode = 1; mode <= 4; ++mode) {
        SCOPED_TRACE(mode);
        new_session();
        norvane_cad *cad = nvtest::make_box(context);
        ASSERT_NE(cad, nullptr);
        nvtest::for_each_handle(cad, [](norvane_cad_face *, norvane_cad_edge *edge) {
            int32_t id = 0;
            norvane_cad_edge_get_id(edge, &id);
            if (id == REQUIRED_EDGE) norvane_cad_edge_set_property(edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED);
        });
        set("use_deprecated_size_management", "yes");
        set("patch_independent", std::to_string(mode).c_str());
        ASSERT_EQ(compute(cad, 0.25), 0);
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        const nvtest::output_stats s = nvtest::stats_of(mesh);
        EXPECT_TRUE(s.closed());
        if (mode < 2) {
            EXPECT_EQ(s.edges, 0);
            continue;
        }
        ASSERT_GT(s.edges, 0);
        double length = 0.0;
        for (int32_t e = 1; e <= s.edges; ++e) {
            int32_t v[2] = {0, 0}, level = 0;
            ASSERT_EQ(norvane_mesh_get_edge_vertices(mesh, e, v), 0);
            ASSERT_EQ(norvane_mesh_get_edge_required_property(mesh, e, &level), 0);
            EXPECT_EQ(level, 1);
            double p[2][3];
            for (int k = 0; k < 2; ++k) {
                ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, v[k], p[k]), 0);
                EXPECT_NEAR(std::hypot(p[k][1], p[k][2]), 0.0, 1e-9) << "edge " << e;
            }
            length += std::fabs(p[1][0] - p[0][0]);
        }
        EXPECT_NEAR(length, EDGE_LENGTH, 1e-9);
    }
}

// The working directory of a scope.
struct working_directory {
    std::string saved;
    explicit working_directory(const std::string &path)
    {
        char buffer[4096];
        if (getcwd(buffer, sizeof buffer)) saved = buffer;
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~working_directory() { EXPECT_EQ(chdir(saved.c_str()), 0); }
};

// With debug on, the classic result before decimation goes to
// "tss_btk.mesh" and the module's log to the session's debug log, both in
// the debug directory the host named; nothing goes to the working directory.
TEST_F(classic_decimation_route, debug_writes_the_classic_result_and_the_module_log_to_the_debug_directory)
{
    const nvtest::temp_dir dir, here;
    const working_directory inside(here.path);
    set("debug", "yes");
    set("debug_directory", dir.path.c_str());
    set("use_deprecated_size_management", "yes");
    set("patch_independent", "2");
    ASSERT_EQ(compute(nvtest::make_box(context), 0.25), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::mesh_file before = nvtest::read_mesh_file(dir.file("tss_btk.mesh"));
    ASSERT_TRUE(before.read && before.ended);
    EXPECT_EQ(static_cast<int32_t>(before["Triangles"].size()), session->workspace->mesh_statistics.number_of_triangles);
    EXPECT_GE(before["Triangles"].size(), static_cast<size_t>(nvtest::stats_of(mesh).triangles));
    const std::string log = nvtest::read_file(dir.file("tarneldbg.txt"));
    EXPECT_NE(log.find("DRAVIK (begin)"), std::string::npos);
    EXPECT_NE(log.find("DRAVIK (end)"), std::string::npos);
    // nothing in the working directory
    for (const auto &e : std::filesystem::directory_iterator(here.path)) ADD_FAILURE() << e.path().filename().string();
}

}  // namespace

namespace {

// ---- The output mesh of a decimation mesh -------------------------------------

// A numbered decimation mesh made by hand: five vertex slots of which the
// second was removed, three triangle slots of which the first was removed,
// and three edge tags: kept, not kept, and kept but ending at the removed
// vertex.  The output keeps slot order, renumbers the vertices and keeps
// the first edge only.
TEST(classic_decimation_output, numbers_the_live_entities_in_slot_order_and_keeps_the_kept_edges)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    dravik_vertex vx[6] = {};
    const double xyz[6][3] = {{0, 0, 0}, {0, 0, 0}, {9, 9, 9}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const int32_t numbers[6] = {0, 1, 0, 2, 3, 4};
    for (int i = 0; i < 6; ++i) {
        vx[i].x = xyz[i][0], vx[i].y = xyz[i][1], vx[i].z = xyz[i][2];
        vx[i].number = numbers[i];
        vx[i].ref = 10 + i;
    }
    dravik_triangle sx[4] = {};
    const int32_t corners[4][3] = {{0, 0, 0}, {1, 2, 4}, {1, 3, 4}, {3, 4, 5}};
    for (int t = 0; t < 4; ++t) {
        for (int k = 0; k < 3; ++k) sx[t].v[k] = corners[t][k];
        sx[t].ref = 20 + t;
    }
    sx[2].number = 1, sx[3].number = 2;
    dravik_edge_tag kept{1, 3, 7, 1, 0}, dropped{3, 4, 8, 0, 0}, to_removed{1, 2, 9, 1, 0};
    dravik_edge_tag *tags[4] = {nullptr, &kept, &dropped, &to_removed};
    dravik_mesh m{};
    m.vx = vx, m.sx = sx, m.tg.e = tags;
    m.nv = 5, m.ns = 3, m.ntg_e = 3, m.nv_out = 4, m.ns_out = 2;
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    ASSERT_EQ(tarnel_output_mesh_from_dravik(&m, mesh), 0);
    int32_t count = 0;
    ASSERT_EQ(norvane_mesh_get_vertex_count(mesh, &count), 0);
    ASSERT_EQ(count, 4);
    for (int32_t i = 1; i <= 5; ++i) {
        if (numbers[i] == 0) continue;
        double p[3];
        int32_t tag = 0;
        ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, numbers[i], p), 0);
        ASSERT_EQ(norvane_mesh_get_vertex_tag(mesh, numbers[i], &tag), 0);
        EXPECT_EQ(p[0], xyz[i][0]);
        EXPECT_EQ(p[1], xyz[i][1]);
        EXPECT_EQ(tag, 10 + i);
    }
    ASSERT_EQ(norvane_mesh_get_triangle_count(mesh, &count), 0);
    ASSERT_EQ(count, 2);
    const int32_t expected[2][3] = {{1, 2, 3}, {2, 3, 4}};
    for (int32_t t = 1; t <= 2; ++t) {
        int32_t v[3], tag = 0;
        ASSERT_EQ(norvane_mesh_get_triangle_vertices(mesh, t, v), 0);
        ASSERT_EQ(norvane_mesh_get_triangle_tag(mesh, t, &tag), 0);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(v[k], expected[t - 1][k]) << t;
        EXPECT_EQ(tag, 21 + t);
    }
    ASSERT_EQ(norvane_mesh_get_edge_count(mesh, &count), 0);
    ASSERT_EQ(count, 1);
    int32_t v[2], tag = 0, level = 0;
    ASSERT_EQ(norvane_mesh_get_edge_vertices(mesh, 1, v), 0);
    ASSERT_EQ(norvane_mesh_get_edge_tag(mesh, 1, &tag), 0);
    ASSERT_EQ(norvane_mesh_get_edge_required_property(mesh, 1, &level), 0);
    EXPECT_EQ(v[0], 1);
    EXPECT_EQ(v[1], 2);
    EXPECT_EQ(tag, 7);
    EXPECT_EQ(level, 1);
    EXPECT_EQ(tarnel_output_mesh_from_dravik(nullptr, mesh), -1);
    norvane_context_delete(context);
}

}  // namespace

namespace {

// ---- Memory ------------------------------------------------------------------

// Notes the allocation count when the classic result starts its way to the
// decimation module, and collects the messages.
struct hand_over_watch {
    nvtest::message_inbox inbox;
    int64_t start = 0;
    static int hook(norvane_message *message, void *user_data)
    {
        auto *self = static_cast<hand_over_watch *>(user_data);
        const char *text = nullptr;
        norvane_message_get_text(message, &text);
        if (self->start == 0 && text && std::strstr(text, "tavor_to_lumora")) self->start = norvane_alloc_test_call_count();
        return nvtest::message_inbox::collect(message, &self->inbox);
    }
};

// An allocation failure in the hand-over to the decimation module, in the
// module or in the output mesh built from it gives -5 with "Not enough
// memory", or a computation that found another way; nothing leaks.
TEST(classic_decimation_memory, every_allocation_failure_is_minus_5_with_its_message_and_leaks_nothing)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_context_set_banner(context, 0);
    hand_over_watch watch;
    norvane_context_set_message_callback(context, hand_over_watch::hook, &watch);
    nvtest::model_options bare;
    bare.support_vertices = false;
    norvane_cad *cad = nvtest::make_box(context, bare);
    ASSERT_NE(cad, nullptr);
    int64_t calls = 0;
    const auto run = [&](int64_t fail_at, bool counted = true) {
        const long long live = norvane_alloc_test_live_blocks();
        watch.inbox.messages.clear();
        watch.start = 0;
        norvane_alloc_test_reset();
        if (fail_at > 0) norvane_alloc_test_fail_at(fail_at, 0);
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        int status = -100;
        if (session) {
            norvane_tarnel_set_param(session, "use_deprecated_size_management", "yes");
            norvane_tarnel_set_param(session, "use_velkor", "no");
            norvane_tarnel_set_param(session, "global_physical_size", "0.5");
            norvane_tarnel_set_param(session, "patch_independent", "2");
            norvane_tarnel_set_param(session, "verbose", "4");  // announces the hand-over
            norvane_tarnel_set_cad(session, cad);
            status = norvane_tarnel_compute_mesh(session);
            norvane_mesh *mesh = nullptr;
            (void)norvane_tarnel_get_mesh(session, &mesh);
            norvane_tarnel_session_delete(session);
        }
        const bool failed = norvane_alloc_test_failure_count() > 0;
        calls = norvane_alloc_test_call_count();
        norvane_alloc_test_reset();
        if (counted) {
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << fail_at;
        }
        if (session && failed) {
            std::string all;
            for (const auto &m : watch.inbox.messages) all += m.text;
            EXPECT_TRUE(status == 0 || status == -5) << fail_at << " " << status << all;
            if (status == -5) {
                EXPECT_NE(all.find("Not enough memory"), std::string::npos) << "at allocation " << fail_at;
            }
        }
        return status;
    };
    // The first computation writes the support vertices of the curves onto
    // the host's CAD edges, which keeps them; later ones read them back.
    ASSERT_EQ(run(0, false), 0);
    ASSERT_EQ(run(0), 0);
    const int64_t start = watch.start, total = calls;
    ASSERT_GT(start, 0);
    ASSERT_GT(total, start);
    // every allocation from the hand-over on, spread when there are many
    constexpr int64_t most_runs = 400;
    const int64_t step = std::max<int64_t>(1, (total - start) / most_runs);
    for (int64_t n = start; n <= total; n += step) run(n);
    norvane_context_delete(context);
}

}  // namespace
