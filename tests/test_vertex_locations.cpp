// The vertex locations a host reads after a computation lie on the vertices:
// every face location's (u, v) evaluates on the host's face to the vertex and
// every edge location's t on the host's edge curve, within 1e-3 of the size,
// with the pre-processor on and off, over the models of the end-to-end
// tables (the test models, the defect models, the benchmark parts).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/defect_models.h"
#include "support/location_checks.h"
#include "support/message_sink.h"
#include "support/models.h"

namespace {

constexpr double kSize = 0.15;
constexpr double kLocationTolerance = 1e-3;  // of the size

struct location_case {
    std::string name;
    nvtest::model_builder build;
    // Why an edge location may lie farther (null: it may not).
    const char *edge_gap = nullptr;
    // >= 2: the support vertex count of every curved edge (coarse boundary
    // polylines, whose (u, v) strays far from the curves between supports).
    int32_t curve_supports = 0;
    // The host's own loops leave the face's declared range: with the
    // pre-processor off, vertices there hold (u, v) the host cannot evaluate.
    bool loops_outside_range = false;
    // Why, with the pre-processor off (the classic path, which places the
    // curve vertices on the 3D curves), the locations may lie farther
    // (null: they may not).
    const char *classic_gap = nullptr;
};

// The defect models whose 3D curves leave the surface.
const char *classic_gap_of(const std::string &name)
{
    if (name == "curve_far_square") return "its 3D curve runs above the surface, where the classic vertices lie";
    return nullptr;
}

// The defect models whose own curves miss their CAD points.
const char *edge_gap_of(const std::string &name)
{
    if (name == "curve_lift_square") return "its 3D curve rises off the surface, away from its CAD point";
    return nullptr;
}

norvane_cad *holed_plate_2(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_holed_plate(context, 2, options);
}

norvane_cad *pin_fin_sink_2(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_pin_fin_sink(context, 2, options);
}

std::vector<location_case> location_cases()
{
    std::vector<location_case> cases;
    for (const auto &m : nvtest::model_table()) cases.push_back({m.name, m.build});
    for (const auto &m : nvtest::defect_model_table())
        cases.push_back({m.name, m.build, edge_gap_of(m.name), 0, false, classic_gap_of(m.name)});
    for (const auto &m : nvtest::uv_defect_model_table())
        cases.push_back({m.name, m.build, edge_gap_of(m.name), 0, std::string(m.name) == "uv_loops_below_umin"});
    cases.push_back({"holed_plate_2x2", holed_plate_2});
    cases.push_back({"pin_fin_sink_2x2", pin_fin_sink_2});
    for (const char *name : {"square_with_hole", "sphere", "cone", "holed_plate"})
        cases.push_back({std::string(name) + "_coarse_supports", nvtest::find_model(name)->build, nullptr, 12});
    return cases;
}

struct located {
    int status = -100;
    nvtest::location_gaps gaps;
};

located compute_locations(const location_case &c, bool preprocessed)
{
    located out;
    nvtest::message_inbox inbox;
    norvane_context *context = norvane_context_new();
    norvane_context_set_banner(context, 0);
    norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &inbox);
    nvtest::model_options options;
    options.size = kSize;
    options.curve_support_count = c.curve_supports;
    norvane_cad *cad = c.build(context, options);
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    if (cad && session && norvane_tarnel_set_param(session, "use_velkor", preprocessed ? "yes" : "no") == 0 &&
        norvane_tarnel_set_param(session, "physical_size_mode", "global") == 0 &&
        norvane_tarnel_set_param(session, "global_physical_size", std::to_string(kSize).c_str()) == 0 &&
        norvane_tarnel_set_cad(session, cad) == 0) {
        out.status = norvane_tarnel_compute_mesh(session);
        if (out.status >= 0) out.gaps = nvtest::location_gaps_of(session, cad);
    }
    norvane_tarnel_session_delete(session);
    norvane_context_delete(context);
    return out;
}

struct vertex_locations : ::testing::TestWithParam<location_case> {};

// A model that a path refuses (some defect models are refused with the
// pre-processor off, some on) has no location to check: its row says so.
TEST_P(vertex_locations, evaluate_back_to_the_vertex)
{
    const location_case &c = GetParam();
    for (const bool preprocessed : {true, false}) {
        SCOPED_TRACE(preprocessed ? "pre-processed" : "as given");
        const located l = compute_locations(c, preprocessed);
        const char *path = preprocessed ? "on" : "off";
        if (l.status < 0) {
            std::printf("   | %s | %s | status %d |\n", c.name.c_str(), path, l.status);
            continue;
        }
        const nvtest::location_gaps &g = l.gaps;
        std::printf("   | %s | %s | %d vertices | face %.3g h (vertex %d) | edge %.3g h (vertex %d) | on new curves %d |\n",
                    c.name.c_str(), path, g.vertices, g.face / kSize, g.face_vertex, g.edge / kSize, g.edge_vertex,
                    g.unknown_edges);
        if (preprocessed || !c.loops_outside_range) {
            EXPECT_EQ(g.unknown_faces, 0);
        }
        if (!preprocessed && c.classic_gap) continue;
        EXPECT_LT(g.face, kLocationTolerance * kSize) << "vertex " << g.face_vertex << " on face " << g.face_uid;
        if (c.edge_gap) continue;
        EXPECT_LT(g.edge, kLocationTolerance * kSize) << "vertex " << g.edge_vertex << " on edge " << g.edge_uid;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, vertex_locations, ::testing::ValuesIn(location_cases()),
                         [](const ::testing::TestParamInfo<location_case> &info) { return info.param.name; });

}  // namespace
