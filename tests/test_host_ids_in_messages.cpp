// The warnings and errors of a computation through the pre-processor name
// the host's entities: models numbered far from the pre-processor's own
// numbering (ids above 10,000) must hear only their own ids, and a point the
// pre-processor made is named as such, with the host edge it lies on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/cleanup_models.h"
#include "support/host_models.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

constexpr double kSize = 0.05;
constexpr int32_t kOffset = 10000;

// Every face, edge and point id of a model.
std::set<int32_t> host_ids(norvane_cad *cad)
{
    std::set<int32_t> ids;
    int32_t n = 0;
    norvane_cad_get_face_count(cad, &n);
    for (int32_t i = 1; i <= n; ++i) {
        norvane_cad_face *face = nullptr;
        int32_t id = 0;
        if (norvane_cad_get_face(cad, i, &face) == 0 && norvane_cad_face_get_id(face, &id) == 0) ids.insert(id);
    }
    nvtest::for_each_handle(cad, [&](norvane_cad_face *, norvane_cad_edge *edge) {
        int32_t id = 0, a = 0, b = 0;
        if (norvane_cad_edge_get_id(edge, &id) == 0) ids.insert(id);
        if (norvane_cad_edge_get_extremities(edge, &a, &b) == 0) ids.insert({a, b});
    });
    return ids;
}

// The ids a message names: the numbers after "id" or "ids", and after their
// "and".
std::vector<int32_t> named_ids(const std::string &text)
{
    static const std::regex pattern(R"(\bids? (\d+)(?: and (\d+))?)");
    std::vector<int32_t> ids;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        for (size_t g = 1; g < it->size(); ++g)
            if ((*it)[g].matched) ids.push_back(std::atoi((*it)[g].str().c_str()));
    return ids;
}

struct message_case {
    const char *name;
    std::function<norvane_cad *(norvane_context *)> build;
    int status;                         // 0: 0 or 1
    std::vector<std::string> expected;  // parts of the messages it must send
};

std::vector<message_case> message_cases()
{
    const auto box = [](double length, double overshoot) {
        return [=](norvane_context *c) {
            return nvtest::make_box_with_overshooting_edge(c, length, overshoot, kOffset, {kSize});
        };
    };
    const auto cut_square = [](norvane_context *c) {
        nvtest::planar_polygons_model m;
        m.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1 - 1e-7, 0}};
        m.faces = {{1, 2, 3, 4, 5}};
        m.id_offset = kOffset;
        return nvtest::make_planar_polygons(c, m, {kSize});
    };
    const std::string point = "the CAD point with id " + std::to_string(kOffset + 8);
    const int32_t short_edge = kOffset + nvtest::planar_polygon_edge(nvtest::box_with_overshooting_edge_faces(), 8, 9);
    return {
        {"nano_edge_collapsed", box(3e-4 * kSize, 2e-4 * kSize), 0,
         {"Warning : the CAD edge with id " + std::to_string(short_edge), "at " + point + ": it has been collapsed",
          "A tiny CAD edge on face with id 10004 has been removed", "Warning : " + point + " ends the curves"}},
        {"tiny_uv_edge_removed", box(2e-4 * kSize, 1.2e-4 * kSize), 0,
         {"A tiny CAD edge on face with id 10006 has been removed", "Warning : " + point + " ends the curves"}},
        {"folding_point_refused", box(4e-4 * kSize, 2.4e-4 * kSize), -1, {"Error : " + point + " ends the curves"}},
        {"tiny_corner_edge", cut_square, 0, {"A tiny CAD edge on face with id 10001 has been removed"}},
        // The seam moved away from the host's cuts the base circle at a
        // point of the pre-processor's own.
        {"cone_seam_point", [](norvane_context *c) { return nvtest::make_cone(c, {0.1}); }, 0,
         {"Warning : the CAD point made by the pre-processor on the edge with id 1 ends the curves with ids 1 and 1"}},
    };
}

struct host_ids_in_messages : nvtest::compute_fixture, ::testing::WithParamInterface<message_case> {};

TEST_P(host_ids_in_messages, name_only_the_hosts_entities)
{
    const message_case &c = GetParam();
    norvane_cad *cad = c.build(context);
    ASSERT_NE(cad, nullptr);
    const std::set<int32_t> ids = host_ids(cad);
    const int status = compute(cad, kSize);
    if (c.status < 0) {
        EXPECT_EQ(status, c.status);
    } else {
        EXPECT_TRUE(status == 0 || status == 1) << status;
    }
    for (const std::string &part : c.expected) EXPECT_TRUE(said(part)) << part;
    for (const auto &m : messages)
        for (int32_t id : named_ids(m.text)) EXPECT_TRUE(ids.count(id)) << id << " in: " << m.text;
}

INSTANTIATE_TEST_SUITE_P(Defects, host_ids_in_messages, ::testing::ValuesIn(message_cases()),
                         [](const ::testing::TestParamInfo<message_case> &info) { return info.param.name; });

}  // namespace
