// Boundaries of different faces that meet in space, through the default
// path's meshing passes at a constant size: an unsewn model whose two faces
// carry their common curve twice, a pin whose bottom circle touches or
// crosses an edge of the box it stands on, and their controls (the sewn
// model, the pin in the middle of the box).  Every edge keeps about the
// requested number of segments whatever the support density, the two
// patches mesh as well as the sewn ones, and only a real crossing leaves its
// faces flagged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linemesh/dcm.h"
#include "norvane/cad.h"
#include "support/models.h"
#include "support/patch_quality.h"
#include "support/process_fixture.h"

namespace {

constexpr double kSize = 0.1;
const int32_t kDensities[] = {5, 20, 64, 316};

// The 3D length of a CAD edge, by fine sampling of its curve.
double curve_length(norvane_cad_edge *edge)
{
    double tmin = 0, tmax = 0, previous[3], current[3];
    EXPECT_EQ(norvane_cad_edge_get_range(edge, &tmin, &tmax), 0);
    EXPECT_EQ(norvane_cad_edge_curve3d(edge, tmin, previous), 0);
    const int steps = 2000;
    double length = 0;
    for (int k = 1; k <= steps; ++k) {
        EXPECT_EQ(norvane_cad_edge_curve3d(edge, tmin + (tmax - tmin) * k / steps, current), 0);
        length += std::sqrt((current[0] - previous[0]) * (current[0] - previous[0]) +
                            (current[1] - previous[1]) * (current[1] - previous[1]) +
                            (current[2] - previous[2]) * (current[2] - previous[2]));
        std::copy(current, current + 3, previous);
    }
    return length;
}

// What one meshing run leaves: segments per CAD edge, the mean shape quality
// of the triangles, the faces (1-based CAD order) that the line mesher
// flagged as still crossing.
struct run_figures {
    std::map<int32_t, int32_t> segments;
    std::map<int32_t, double> lengths;
    double mean_quality = 0;
    int32_t nodes = 0;
    std::set<int32_t> flagged;
};

struct BoundariesInSpace : nvtest::process_fixture {
    run_figures mesh(const char *name, int32_t density)
    {
        run_figures f;
        release_process();
        nvtest::model_options options;
        options.size = kSize;
        options.curve_support_count = density;
        norvane_cad *cad = nvtest::find_model(name)->build(context, options);
        EXPECT_NE(cad, nullptr);
        if (!cad) return f;
        // A session takes one model: a fresh session for every run.
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        use_constant_size(cad, kSize);
        EXPECT_EQ(run_passes(1), 0);
        const tarnel_process_cad *m = model();
        double sum = 0;
        int32_t count = 0;
        for (int32_t i = 0; i < m->face_count; ++i) {
            const process_face *face = m->faces[i];
            for (int32_t p = 0; p < face->edge_count; ++p) {
                const process_face_edge *e = face->edges[p];
                f.segments[e->id] = e->node_count - 1;
                if (!f.lengths.count(e->id)) f.lengths[e->id] = curve_length(e->edge);
            }
            const face_mesh_store &st = face->mesh_store;
            for (int32_t k = 0; k < st.kept_element_count; ++k) {
                const int32_t *r = st.elements + 6 * k;
                if (r[0] != 3) continue;
                const double *a = m->node_coordinates + 3 * face->node_indices[r[1] - 1];
                const double *b = m->node_coordinates + 3 * face->node_indices[r[2] - 1];
                const double *c = m->node_coordinates + 3 * face->node_indices[r[3] - 1];
                double area = 0;
                sum += nvtest::shape_quality(a, b, c, &area);
                ++count;
            }
        }
        f.mean_quality = count ? sum / count : 0;
        f.nodes = m->node_count;
        const dcm_context *dcm = process()->dcm;
        for (int32_t i = 0; i < dcm->face_count; ++i)
            if (dcm->faces[i].flags & DCM_FACE_REMAINING_INTERSECTION) f.flagged.insert(i + 1);
        return f;
    }
};

struct space_case {
    const char *model;
    std::set<int32_t> flagged;  // faces left crossing
};

class EveryModel : public BoundariesInSpace, public ::testing::WithParamInterface<space_case> {};

TEST_P(EveryModel, EdgesKeepTheRequestedSizeWhateverTheSupportDensity)
{
    const space_case c = GetParam();
    std::map<int32_t, std::vector<int32_t>> by_density;
    for (int32_t density : kDensities) {
        SCOPED_TRACE(std::string(c.model) + ", " + std::to_string(density) + " support vertices per curve");
        const run_figures f = mesh(c.model, density);
        ASSERT_FALSE(f.segments.empty());
        std::printf("[ figures  ] %-22s %3d support vertices: %d nodes, mean quality %.3f, segments (round(L/h)):",
                    c.model, density, f.nodes, f.mean_quality);
        for (const auto &s : f.segments) {
            const long expected = std::lround(f.lengths.at(s.first) / kSize);
            if (expected > 1) std::printf(" %d:%d(%ld)", s.first, s.second, expected);
            EXPECT_LE(std::labs(s.second - expected), 1) << "edge " << s.first;
            by_density[s.first].push_back(s.second);
        }
        std::printf("\n");
        EXPECT_EQ(f.flagged, c.flagged);
    }
    for (const auto &e : by_density) {
        const auto range = std::minmax_element(e.second.begin(), e.second.end());
        EXPECT_LE(*range.second - *range.first, 1) << "edge " << e.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EveryModel,
                         ::testing::Values(space_case{"sewn_patches", {}}, space_case{"unsewn_patches", {}},
                                           space_case{"pin_on_box", {}}, space_case{"pin_touching_box_edge", {}},
                                           // The box's side x = 2 and top, the pin's side and bottom.
                                           space_case{"pin_over_box_edge", {2, 6, 7, 9}}),
                         [](const ::testing::TestParamInfo<space_case> &info) { return std::string(info.param.model); });

TEST_F(BoundariesInSpace, UnsewnPatchesMeshAsWellAsSewnOnes)
{
    for (int32_t density : kDensities) {
        SCOPED_TRACE(std::to_string(density) + " support vertices per curve");
        const run_figures sewn = mesh("sewn_patches", density);
        const run_figures unsewn = mesh("unsewn_patches", density);
        EXPECT_GE(unsewn.mean_quality, 0.95);
        EXPECT_GT(unsewn.mean_quality, sewn.mean_quality - 0.01);
        // The curve given twice carries as many segments on both faces as the
        // shared one.
        EXPECT_EQ(unsewn.segments.at(3), sewn.segments.at(3));
        EXPECT_EQ(unsewn.segments.at(8), sewn.segments.at(3));
    }
}

}  // namespace
