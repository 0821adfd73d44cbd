// Given discretizations on the analytic models: what every handle of an edge
// receives, the properties, and allocation failures while building them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvane/dcad.h"
#include "support/model_test.h"
#include "support/test_util.h"

namespace {

using namespace nvtest::model_checks;
using ModelDiscretizationTest = nvtest::model_test;

// For each of edges 1 to 3, the first handle's polyline becomes the reference and every further
// handle is compared with it. Each handle is also checked against its own curve and its own face,
// since the parameters belong to the handle while the points in space are shared.
TEST_F(ModelDiscretizationTest, DiscretizedModelsGiveTheSameGradedPolylineToEveryHandle)
{
    const int32_t n = 7;
    // One row per discretized edge: edge 1 has a ghost start, edge 2 a ghost end and edge 3
    // neither; all three are required.
    const struct {
        int32_t id, required, start_ghost, end_ghost;
    } expected[3] = {{1, 1, 1, 0}, {2, 1, 0, 1}, {3, 1, 0, 0}};
    for (const char *name : {"box", "two_squares", "cylinder"}) {
        SCOPED_TRACE(name);
        norvane_cad *cad = build(name);
        ASSERT_NE(cad, nullptr);
        norvane_dcad *dcad = nvtest::make_discretized(cad, n);
        ASSERT_NE(dcad, nullptr);
        norvane_cad *owner = nullptr;
        ASSERT_EQ(norvane_dcad_get_cad(dcad, &owner), 0);
        EXPECT_EQ(owner, cad);
        for (const auto &e : expected) {
            const std::vector<handle_ref> handles = nvtest::edge_handles(cad, e.id);
            ASSERT_FALSE(handles.empty());
            // Declared inside the edge loop, so they start empty for each edge; an empty
            // reference_t marks the first handle.
            std::vector<double> reference_t, reference_xyz;
            const int32_t reference_coorientation = coorientation_of(handles.front().edge);
            for (const handle_ref &handle : handles) {
                norvane_dcad_edge_discretization *d = nullptr;
                ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, handle.edge, &d), 0);
                ASSERT_NE(d, nullptr) << "edge " << e.id;
                // is_set starts at -1, which matches neither wanted value, so a first query that
                // leaves it unwritten fails.
                int32_t count = 0, is_set = -1, start = 0, end = 0;
                ASSERT_EQ(norvane_dcad_edge_discretization_get_vertex_count(d, &count), 0);
                ASSERT_EQ(count, n);
                const int32_t bits[3] = {NORVANE_DCAD_PROPERTY_REQUIRED, NORVANE_DCAD_PROPERTY_START_GHOST,
                                         NORVANE_DCAD_PROPERTY_END_GHOST};
                const int32_t wanted[3] = {e.required, e.start_ghost, e.end_ghost};
                for (int b = 0; b < 3; ++b) {
                    ASSERT_EQ(norvane_dcad_edge_discretization_query_property(d, bits[b], &is_set), 0);
                    EXPECT_EQ(is_set, wanted[b]) << "edge " << e.id << " property " << bits[b];
                }
                // The extremities are read from this handle, so the tags below are checked in the
                // handle's own direction.
                ASSERT_EQ(norvane_cad_edge_get_extremities(handle.edge, &start, &end), 0);
                std::vector<double> t(n), xyz(3 * n);
                for (int32_t k = 0; k < n; ++k) {
                    double uv[2], curve_uv[2], on_surface[3];
                    int32_t tag = 0;
                    // Vertex numbers start at 1 in the interface and at 0 in the arrays. The point
                    // of vertex k + 1 lies at xyz[3 * k], so k = 6 fills entries 18 to 20 of 21.
                    ASSERT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, k + 1, &t[k], uv, &xyz[3 * k]),
                              0);
                    ASSERT_EQ(norvane_dcad_edge_discretization_get_vertex_tag(d, k + 1, &tag), 0);
                    // With n = 7, k = 0 must carry the start vertex, k = 6 the end vertex, and k =
                    // 1 to 5 the id of the edge itself.
                    EXPECT_EQ(tag, k == 0 ? start : (k == n - 1 ? end : e.id));
                    ASSERT_EQ(norvane_cad_edge_curve(handle.edge, t[k], curve_uv, nullptr, nullptr), 0);
                    EXPECT_NEAR(uv[0], curve_uv[0], 1e-12);
                    EXPECT_NEAR(uv[1], curve_uv[1], 1e-12);
                    point_of(handle.face, uv, on_surface);
                    EXPECT_LT(distance3(on_surface, &xyz[3 * k]), 1e-12);
                }
                if (reference_t.empty()) {
                    reference_t = t;
                    reference_xyz = xyz;
                    // Graded towards the start.
                    for (int32_t k = 2; k < n; ++k) EXPECT_GT(t[k] - t[k - 1], t[k - 1] - t[k - 2]);
                } else {
                    // A handle with the other coorientation runs through the same points
                    // backwards: its k = 0 is compared with reference point 6, its k = 1 with
                    // point 5. The comparison is bit for bit, so handles may not differ even by
                    // rounding. Parameters are not compared between handles.
                    const bool same = coorientation_of(handle.edge) == reference_coorientation;
                    for (int32_t k = 0; k < n; ++k)
                        EXPECT_TRUE(same_bits(&xyz[3 * k], &reference_xyz[3 * (same ? k : n - 1 - k)], 3));
                }
            }
        }
        // Edges other than 1, 2 and 3 have none.
        for (const handle_ref &handle : nvtest::all_handles(cad)) {
            int32_t id = 0;
            norvane_dcad_edge_discretization *d = nullptr;
            ASSERT_EQ(norvane_cad_edge_get_id(handle.edge, &id), 0);
            ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, handle.edge, &d), 0);
            // An edge without a discretization is not an error: the query still returns 0 and
            // hands back a null pointer.
            EXPECT_EQ(d != nullptr, id <= 3) << "edge " << id;
        }
        // Deleting the discrete CAD keeps its CAD.
        ASSERT_EQ(norvane_dcad_delete(dcad), 0);
        std::string problem;
        EXPECT_TRUE(nvtest::check_topology(cad, &problem)) << problem;
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelDiscretizationTest, DiscretizedWireIsRequiredWithBothGhostEnds)
{
    norvane_cad *cad = build("wires");
    ASSERT_NE(cad, nullptr);
    norvane_dcad *dcad = nvtest::make_discretized(cad, 5);
    ASSERT_NE(dcad, nullptr);
    const std::vector<norvane_cad_wire *> wires = wires_of(cad);
    norvane_dcad_wire_discretization *d = nullptr;
    ASSERT_EQ(norvane_dcad_query_wire_discretization(dcad, wires.at(0), &d), 0);
    ASSERT_NE(d, nullptr);
    int32_t is_set = 0, count = 0;
    // The three properties go into one query as a combined mask, where the edge test asks for them
    // one by one.
    ASSERT_EQ(norvane_dcad_wire_discretization_query_property(
                  d, NORVANE_DCAD_PROPERTY_REQUIRED | NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST,
                  &is_set),
              0);
    EXPECT_EQ(is_set, 1);
    ASSERT_EQ(norvane_dcad_wire_discretization_get_vertex_count(d, &count), 0);
    ASSERT_EQ(count, 5);
    for (int32_t k = 1; k <= count; ++k) {
        double t = 0, xyz[3], on_curve[3];
        ASSERT_EQ(norvane_dcad_wire_discretization_get_vertex_coordinates(d, k, &t, xyz), 0);
        ASSERT_EQ(norvane_cad_wire_curve(wires.at(0), t, on_curve, nullptr, nullptr), 0);
        // The stored point must equal the curve evaluated at the stored t exactly, with no
        // tolerance.
        EXPECT_TRUE(same_bits(xyz, on_curve, 3));
    }
    // d still points to the first wire's discretization here, so the null check also shows that
    // the query overwrites its output.
    ASSERT_EQ(norvane_dcad_query_wire_discretization(dcad, wires.at(1), &d), 0);
    EXPECT_EQ(d, nullptr);
    norvane_dcad_delete(dcad);
    norvane_cad_delete(cad);
}

TEST_F(ModelDiscretizationTest, DiscretizingFailsCleanlyAtEveryAllocation)
{
    for (const char *name : {"two_squares", "wires"}) {
        SCOPED_TRACE(name);
        norvane_cad *cad = build(name);
        ASSERT_NE(cad, nullptr);
        // A complete build and delete comes before the baseline count, so blocks that the model
        // might keep after a first run are already included and do not look like leaks.
        norvane_dcad_delete(nvtest::make_discretized(cad));
        const int64_t before = norvane_alloc_test_live_blocks();
        int64_t nulls = 0;
        // The lambda returns false after a failed build and true after a complete one. Both paths
        // must bring the live block count back to the baseline, so a partly built result has to be
        // freed by the builder itself.
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            norvane_dcad *dcad = nvtest::make_discretized(cad);
            if (!dcad) {
                ++nulls;
                EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
                return false;
            }
            norvane_dcad_delete(dcad);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
            return true;
        });
        // Without these two checks the test could pass with no allocation ever having failed.
        EXPECT_GT(met, 0);
        EXPECT_GT(nulls, 0);
        norvane_cad_delete(cad);
    }
}

}  // namespace
