// The quadrilateral mesher's driver: the stage sequence over a stage table
// with empty entries, the metric restoration and renumbering of a
// quad-dominant result, and the boundary node numbers of a classic patch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domainmesh/kvqms.h"
#include "support/kvqms_fixture.h"
#include "support/kvtms_fixture.h"

namespace {

using kvqms_driver = nvtest::kvtms_workspace;

void no_degenerate_triangle(tvw *) {}

TEST_F(kvqms_driver, an_empty_stage_entry_stops_the_run_naming_it)
{
    const struct {
        kvqms_stage_table table;
        const char *text;
        bool paired;  // the pairing ran before the stop
    } cases[] = {
        {kvqms_stage_table{}, "the simplex validity setting is not available in this version", false},
        {kvqms_stage_table{no_degenerate_triangle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr},
         "the complix setting is not available in this version", true},
    };
    for (const auto &c : cases) {
        tvw_clear_error(w);
        ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, nvtest::kvqms_square_in_box()));
        msh()->quad.stages = &c.table;
        kvqms_mesh(w);
        EXPECT_EQ(w->err.status, 4);
        EXPECT_NE(std::string(w->err.text).find(c.text), std::string::npos) << w->err.text;
        EXPECT_EQ(msh()->quad.qsx[1].mate == 2, c.paired);
        msh()->quad.stages = nullptr;
    }
}

// Sizes stored halved come back as the input's; the box corners keep the
// identity; a quad-dominant renumbering keeps the corners last and every
// complix as it was.
TEST_F(kvqms_driver, restore_and_renumbering_keep_the_quad_dominant_contract)
{
    nvtest::kvqms_triangulation t = nvtest::kvqms_square_in_box();
    t.h = 0.3;
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_load_result(*this, t));
    kvqms_initialization(w);
    kvqms_read_data(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    kvqms_share *q = &msh()->quad;
    q->ncx = 2;
    q->cx[1] = kvqms_complix{{1, 2, 3, 4}, {}, 4, 1, 0, 1, 2, {}, {}, 1.0};
    q->cx[2] = kvqms_complix{{5, 6, 2, 0}, {}, 3, 0, 0, 3, 0, {}, {}, 1.0};
    kvqms_restore_metric(w);
    for (int32_t i = 1; i <= 4; ++i) {
        EXPECT_NEAR(q->qvx[i].m11, 1.0 / (0.3 * 0.3), 1e-9);
        EXPECT_NEAR(q->qvx[i].h, 0.3, 1e-15);
    }
    for (int32_t i = 5; i <= 8; ++i) EXPECT_EQ(q->qvx[i].m11, 1.0);
    kvqms_renumerotation(w);
    EXPECT_EQ(msh()->nv, 8);
    for (int32_t i = 1; i <= 8; ++i) {
        EXPECT_EQ(q->qvx[i].u, t.points[static_cast<size_t>(i - 1)][0]);
        EXPECT_EQ(q->qvx[i].v, t.points[static_cast<size_t>(i - 1)][1]);
    }
    EXPECT_EQ(q->cx[2].v[0], 5);
    EXPECT_EQ(q->cx[2].ref, 0);
    EXPECT_EQ(q->cx[1].v[3], 4);
}

// The boundary vertices of a classic patch are numbered as the patch was
// handed to the triangle mesher: curve ends first, then the curve interiors.
TEST_F(kvqms_driver, boundary_numbers_follow_the_patch_curves)
{
    kvqms_alloc_arrays(w, 10, 10);
    std::vector<int32_t> g1 = {0, 10, 11, 12}, g2 = {0, 12, 13}, g3 = {0, 13, 14, 15, 10};
    std::vector<tsmo_curve> curves(4);
    curves[1].np = 3;
    curves[1].ref2d[0] = 1;
    curves[1].ref2d[1] = 2;
    curves[1].iglopc = g1.data();
    curves[2].np = 2;
    curves[2].ref2d[0] = 2;
    curves[2].ref2d[1] = 3;
    curves[2].iglopc = g2.data();
    curves[3].np = 4;
    curves[3].ref2d[0] = 3;
    curves[3].ref2d[1] = 1;
    curves[3].iglopc = g3.data();
    std::vector<tsmo_patch> patches(2);
    patches[1].nc = 3;
    patches[1].nref2d = 3;
    patches[1].TC = curves.data();
    w->tvs_glo.TC2D = patches.data();
    w->tvs_glo.ns = 1;
    set_kvqms_boundary_numbers(w, 1);
    EXPECT_EQ(w->err.status, 0) << w->err.text;
    const std::vector<int32_t> want = {10, 12, 13, 11, 14, 15};
    const int32_t *got = msh()->quad.boundary_node;
    EXPECT_EQ(std::vector<int32_t>(got + 1, got + 7), want);
    set_kvqms_boundary_numbers(w, 2);  // no such patch
    EXPECT_EQ(w->err.status, 4);
    w->tvs_glo.TC2D = nullptr;
    w->tvs_glo.ns = 0;
}

}  // namespace
