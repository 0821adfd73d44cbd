// The import of user curves onto the classic model, on patch records built
// over the faces of the test models: points placed on boundary curves and
// inside patches, the crossings added where a polyline passes from patch to
// patch (also through a third one), nothing added around a common patch,
// the parameter form, the warnings, the edge checks and allocation
// failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/model/import_curves.h"
#include "classicmodel/kvshare.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/classic_cad_patches.h"
#include "support/models.h"

namespace {

using nvtest::point3;

// The triangle mesher's stages that the library does not have yet do
// nothing, so the support triangulations are the triangulations of their
// boundary points refined against the surface.
void no_stage(tvw *) {}

const kvtms_stage_table *stages_with_gaps_filled()
{
    static kvtms_stage_table table = [] {
        kvtms_stage_table t = *kvtms_default_stages();
        kvtms_stage_function *f = reinterpret_cast<kvtms_stage_function *>(&t);
        for (size_t k = 0; k < sizeof(t) / sizeof(kvtms_stage_function); ++k)
            if (!f[k]) f[k] = no_stage;
        return t;
    }();
    return &table;
}

double gap(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

struct import_curves : nvtest::classic_cad_patches {
    tsmo_import_table table{};
    std::vector<tsmo_curve> curves;
    std::vector<int32_t> patch_of, curve_of;

    void TearDown() override
    {
        drop_table();
        nvtest::classic_cad_patches::TearDown();
    }
    void drop_table()
    {
        for (tsmo_curve &c : curves) tsmo_curve_free(&c);
        curves.clear();
        if (w) w->tvs_glo.import_input = nullptr;
    }

    void open_model(norvane_cad *model)
    {
        memory = 20000;
        open_cad(model, 17);
        w->env.communication = 1;  // the support driver sets up the mesher's arrays itself
        w->tvsenv.eps_sup3d_d = 0.01 * w->tvs_glo.diagonal;
        w->tvsenv.eps_sup3d_l = 1e-5 * w->tvs_glo.diagonal;
        kvtms_msh *m = kvtms_msh_get(w);
        ASSERT_NE(m, nullptr);
        m->stages = stages_with_gaps_filled();
    }

    // The table of imported polylines in space.
    void polylines(const std::vector<std::vector<point3>> &lines)
    {
        drop_table();
        curves.assign(lines.size() + 1, tsmo_curve{});
        for (size_t k = 1; k <= lines.size(); ++k) {
            tsmo_curve &c = curves[k];
            c.np = static_cast<int32_t>(lines[k - 1].size());
            c.xyz = static_cast<double *>(norvane_calloc(3 * c.np, sizeof(double)));
            ASSERT_NE(c.xyz, nullptr);
            for (int32_t i = 0; i < c.np; ++i)
                for (int d = 0; d < 3; ++d) c.xyz[3 * i + d] = lines[k - 1][i][d];
        }
        table.nc = static_cast<int32_t>(lines.size());
        table.TC = curves.data();
        w->tvs_glo.import_input = &table;
    }

    const tsmo_import &ti(int32_t icimp) const { return w->tvs_glo.TI[icimp]; }
    std::vector<int32_t> kinds(int32_t icimp) const
    {
        return std::vector<int32_t>(ti(icimp).pcsori + 1, ti(icimp).pcsori + 1 + ti(icimp).count);
    }
    const double *point(int32_t icimp, int32_t ip) const { return ti(icimp).xyz + 3 * (ip - 1); }

    // Every placed point on a curve ends its curve after the splits (kind 1)
    // or, snapped, is its start or end (kind 0 or 1) within topo_eps1.
    void expect_points_at_curve_ends(int32_t icimp)
    {
        for (int32_t ip = 1; ip <= ti(icimp).count; ++ip) {
            const int32_t kind = ti(icimp).pcs[ip];
            if (kind == 3) continue;
            ASSERT_TRUE(kind == 0 || kind == 1) << ip << " " << kind;
            const tsmo_curve &c = curve(ti(icimp).is[ip], ti(icimp).ic[ip]);
            const double *end = kind == 0 ? c.xyz : c.xyz + 3 * (c.np - 1);
            EXPECT_LE(gap(end, point(icimp, ip)), w->tvsenv.topo_eps1) << ip;
        }
    }

    bool patch_has(int32_t is, int32_t refc) const
    {
        const tsmo_patch &S = w->tvs_glo.TSMO[is];
        for (int32_t ic = 1; ic <= S.nc; ++ic)
            if (S.TC[ic].refc == refc) return true;
        return false;
    }
};

TEST_F(import_curves, without_a_table_nothing_is_done)
{
    open_cad(nvtest::make_unit_square(ctx()), 5);
    for (const int32_t verb : {9, 10}) {
        out.lines.clear();
        w->env.verb = verb;
        insert_tsmo_curves(w);
        EXPECT_EQ(w->err.status, 0);
        EXPECT_EQ(out.lines, verb >= 10 ? std::vector<std::string>{"insert_tsmo_curves: TC = NULL (no action)\n"}
                                        : std::vector<std::string>{});
    }
    EXPECT_EQ(w->tvs_glo.TI, nullptr);
}

TEST_F(import_curves, a_polyline_on_a_boundary_curve_splits_it_at_its_inner_points)
{
    open_model(nvtest::make_unit_square(ctx()));
    // along edge 2 (x = 1), from its start to its end
    polylines({{{1.0, 0.0, 0.0}, {1.0, 0.3, 0.0}, {1.0, 0.55, 0.0}, {1.0, 1.0, 0.0}}});
    w->env.verb = 100;
    insert_tsmo_curves(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(kinds(1), (std::vector<int32_t>{2, 2, 2, 2}));
    EXPECT_TRUE(std::any_of(out.lines.begin(), out.lines.end(), [](const std::string &line) {
        return line.rfind("insert_tsmo_curves: curve 1/1 point 2/4 inside a curve of patch 1 (d ", 0) == 0;
    }));
    expect_points_at_curve_ends(1);
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 6);  // two inner points split the curve
}

TEST_F(import_curves, crossings_are_added_between_patches_without_a_common_one)
{
    const struct {
        const char *name;
        norvane_cad *(*model)(norvane_context *, const nvtest::model_options &);
        std::vector<point3> line;
        std::vector<int32_t> kinds;
        std::vector<point3> crossings;
    } cases[] = {
        // from patch 1 to patch 2 over their shared curve
        {"two squares", nvtest::make_two_squares, {{0.5, 0.5, 0.0}, {1.5, 0.5, 0.0}}, {3, 4, 3}, {{1.0, 0.5, 0.0}}},
        // from the box's face x = 0 to its face x = 2 under its top face
        {"box",
         nvtest::make_box,
         {{0.01, 0.5, 0.9}, {1.99, 0.5, 0.9}},
         {3, 4, 4, 3},
         {{0.0, 0.5, 1.0}, {2.0, 0.5, 1.0}}},
    };
    for (const auto &c : cases) {
        open_model(c.model(ctx(), {}));
        polylines({c.line});
        insert_tsmo_curves(w);
        ASSERT_EQ(w->err.status, 0) << c.name << " " << w->err.text;
        ASSERT_EQ(kinds(1), c.kinds) << c.name;
        for (size_t k = 0; k < c.crossings.size(); ++k) {
            const int32_t ip = static_cast<int32_t>(k) + 2;
            EXPECT_LT(gap(point(1, ip), c.crossings[k].data()), 1e-3) << c.name << " " << ip;
        }
        // each crossing lies on a curve that its patch shares with the next
        // point's patch, and ends that curve after the split
        for (int32_t ip = 2; ip < ti(1).count; ++ip) {
            EXPECT_TRUE(patch_has(ti(1).is[ip + 1], curve(ti(1).is[ip], ti(1).ic[ip]).refc)) << c.name << " " << ip;
        }
        expect_points_at_curve_ends(1);
        drop_table();
        close();
        ASSERT_TRUE(open());
    }
}

TEST_F(import_curves, curves_around_a_common_patch_need_no_crossing)
{
    open_model(nvtest::make_box(ctx()));
    // on the top face's edges at x = 0 and x = 2: both bound face 6
    polylines({{{0.0, 0.5, 1.0}, {2.0, 0.5, 1.0}}});
    insert_tsmo_curves(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(kinds(1), (std::vector<int32_t>{2, 2}));
    EXPECT_NE(ti(1).is[1], ti(1).is[2]);  // on curves of patches 1 and 2: they meet on patch 6
    expect_points_at_curve_ends(1);
}

TEST_F(import_curves, the_parameter_form_places_its_points_on_the_named_curve)
{
    open_cad(nvtest::make_unit_square(ctx()), 9);
    std::strcpy(w->tvsenv.import_format, "is_ic_t");
    const tsmo_curve &c = curve(1, 3);
    const double mid = 0.5 * (c.tmin + c.tmax);
    curves.assign(2, tsmo_curve{});
    tsmo_curve &given = curves[1];
    given.np = 3;
    given.tmin = c.tmin;
    given.tmax = c.tmax;
    given.t = static_cast<double *>(norvane_calloc(4, sizeof(double)));
    ASSERT_NE(given.t, nullptr);
    given.t[1] = c.tmin;
    given.t[2] = 0.5 * (mid + c.tmin) + 0.01;
    given.t[3] = c.tmax;
    int32_t is[2] = {0, 1}, ic[2] = {0, 3};
    table = tsmo_import_table{1, curves.data(), is, ic};
    w->tvs_glo.import_input = &table;
    insert_tsmo_curves(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(kinds(1), (std::vector<int32_t>{2, 2, 2}));
    EXPECT_EQ(std::vector<int32_t>(ti(1).pcs + 1, ti(1).pcs + 4), (std::vector<int32_t>{0, 1, 1}));
    // the computed points lie on the face at the curve's uv
    for (int32_t ip = 1; ip <= 3; ++ip) {
        double on[3];
        surface(1, given.uv + 2 * (ip - 1), on);
        EXPECT_LT(gap(on, given.xyz + 3 * (ip - 1)), 1e-15);
    }
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 5);
    EXPECT_NEAR(curve(1, 3).tmax, given.t[2], 1e-12);
}

TEST_F(import_curves, far_points_warn_short_edges_warn_and_long_edges_stop)
{
    open_model(nvtest::make_unit_square(ctx()));
    // a point 1 above the square, a repeated point, then a long edge
    polylines({{{0.5, 0.5, 1.0}, {0.5, 0.5, 1.0}}, {{0.2, 0.2, 0.0}, {0.4, 0.2, 0.0}}});
    w->env.verb = 100;
    insert_tsmo_curves(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("insert_tsmo_curves: 2 imported curves\n"));
    EXPECT_TRUE(out.sent("insert_tsmo_curves: curve 1/2 point 1/2 inside patch 1 .......... (d 0.5 >= eps_importc "
                         "0.00141421)\n"));
    EXPECT_TRUE(out.sent("insert_tsmo_curves: warning, imported curve 1 short edge 1 d 0 topo_eps1 0.000141421\n"));
    EXPECT_TRUE(out.sent("warning, imported point ic 1 ip 1 is far from patch 1 (1 >= 0.0141421)\n"));
    EXPECT_EQ(kinds(1), (std::vector<int32_t>{3, 3}));
    EXPECT_EQ(kinds(2), (std::vector<int32_t>{3, 3}));
    EXPECT_NEAR(point(1, 1)[2], 0.0, 1e-12);  // placed on the surface

    w->tvsenv.edgesizemax = 0.15;
    insert_tsmo_curves(w);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "curve 2 edge 1 has length 0.2 > edgesizemax 0.15\n");
}

TEST_F(import_curves, a_failed_allocation_is_code_2_and_leaks_nothing)
{
    bool completed = false;
    int64_t n = 1;
    for (; n < 2000 && !completed; ++n) {
        open_model(nvtest::make_two_squares(ctx()));
        polylines({{{0.5, 0.5, 0.0}, {1.5, 0.5, 0.0}}, {{1.0, 0.2, 0.0}, {1.0, 0.8, 0.0}}});
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        insert_tsmo_curves(w);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (failed) {
            EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << n << " " << w->err.text;
        } else {
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            EXPECT_EQ(kinds(1), (std::vector<int32_t>{3, 4, 3}));
            completed = true;
        }
        drop_table();
        close();
        ASSERT_TRUE(open());
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(n, 50);
}

}  // namespace
