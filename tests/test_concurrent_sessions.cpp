// Several sessions of one context computing at the same time, each on its own
// host thread: the objects the library makes for itself during a computation
// (patch mesher sessions, meshes, pre-processor models) are attached to the
// shared context from every thread at once.  The thread sanitizer build runs
// these tests too.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "support/message_sink.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

constexpr int SESSION_COUNT = 8;
constexpr double SIZE = 0.1;

struct run_result {
    int status = -100;
    nvtest::output_stats stats;
};

// Computes every session on its own thread, all started before any is
// joined; the statistics are read on the calling thread afterwards.
std::vector<run_result> compute_all(const std::vector<norvane_tarnel_session *> &sessions)
{
    std::vector<run_result> results(sessions.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sessions.size(); ++i)
        threads.emplace_back([&, i] { results[i].status = norvane_tarnel_compute_mesh(sessions[i]); });
    for (std::thread &t : threads) t.join();
    for (size_t i = 0; i < sessions.size(); ++i) {
        norvane_mesh *mesh = nullptr;
        if (norvane_tarnel_get_mesh(sessions[i], &mesh) == 0) results[i].stats = nvtest::stats_of(mesh);
    }
    return results;
}

struct case_row {
    const char *label;
    bool shared_model;  // one thread-safe model for every session, else one model each
    int face_threads;   // max_number_of_threads of each session
};

void PrintTo(const case_row &row, std::ostream *out) { *out << row.label; }

class ConcurrentSessions : public ::testing::TestWithParam<case_row> {};

TEST_P(ConcurrentSessions, EverySessionOfOneContextMeshesItsBoxClosed)
{
    const case_row row = GetParam();
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_context_set_banner(context, 0);
    nvtest::message_inbox inbox;
    norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &inbox);

    std::vector<norvane_cad *> models;
    std::vector<norvane_tarnel_session *> sessions;
    for (int i = 0; i < SESSION_COUNT; ++i) {
        if (!row.shared_model || models.empty()) models.push_back(nvtest::make_box(context));
        ASSERT_NE(models.back(), nullptr);
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        sessions.push_back(session);
        ASSERT_EQ(norvane_tarnel_set_cad(session, models.back()), 0);
        ASSERT_EQ(norvane_tarnel_set_param(session, "physical_size_mode", "global"), 0);
        ASSERT_EQ(norvane_tarnel_set_param(session, "geometric_size_mode", "none"), 0);
        ASSERT_EQ(norvane_tarnel_set_param(session, "global_physical_size", std::to_string(SIZE).c_str()), 0);
        ASSERT_EQ(norvane_tarnel_set_param(session, "max_number_of_threads", std::to_string(row.face_threads).c_str()),
                  0);
    }

    const std::vector<run_result> results = compute_all(sessions);
    const double area = nvtest::find_model("box")->info.area;
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        EXPECT_EQ(results[i].status, 0);
        EXPECT_TRUE(results[i].stats.closed());
        EXPECT_NEAR(results[i].stats.area, area, 1e-9 * area);
        // The same input gives the same mesh, whatever ran beside it.
        EXPECT_EQ(results[i].stats.vertices, results[0].stats.vertices);
        EXPECT_EQ(results[i].stats.triangles, results[0].stats.triangles);
    }
    for (norvane_tarnel_session *session : sessions) norvane_tarnel_session_delete(session);
    norvane_context_delete(context);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ConcurrentSessions,
                         ::testing::Values(case_row{"ModelEach", false, 1}, case_row{"SharedModel", true, 1},
                                           case_row{"SharedModelFaceThreads", true, 4}),
                         [](const ::testing::TestParamInfo<case_row> &info) { return std::string(info.param.label); });

}  // namespace
