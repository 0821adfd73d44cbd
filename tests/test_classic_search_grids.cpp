// The classic model's search grids on hand-built patch records: the sizing
// of the cells, the contents of the patch, curve and support grids checked
// cell by cell against the items' boxes, the failures, and the dump of the
// parametric grid of patches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "classic/model/search_grids.h"
#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "suite/alloc_testing.h"
#include "support/models.h"
#include "support/patch_model_fixture.h"

namespace {

using nvtest::arc_points;
using nvtest::patch_desc;
using nvtest::point3;
using nvtest::segment_points;

// Fixture for the three search grids. model() lays out patches whose uv and 3D boxes are known
// exactly, a builder under test fills a grid, and a grid view over its arrays goes with a list of
// items to expect_contents. The items are computed from the same patches without using the grid,
// so the two sides are independent.
struct search_grids : nvtest::patch_model_fixture {
    // Builds the patches and gives every curve a uv polyline equal to the
    // (x, y) of its points, each patch the uv box of its curves, and the
    // model the box of all points.
    void model(const std::vector<patch_desc> &patches)
    {
        // A fatal assertion in this void helper returns only from the helper; the calling test
        // goes on.
        ASSERT_TRUE(build(patches));
        tvw_tvs_glo &g = w->tvs_glo;
        for (int d = 0; d < 3; ++d) {
            // The boxes start inverted so that the first point replaces both ends. With no patches
            // at all the model box stays inverted.
            g.bb_min[d] = 1e38;
            g.bb_max[d] = -1e38;
        }
        // Patches and curves are numbered from 1, while the points inside a curve are stored from
        // offset 0.
        for (int32_t is = 1; is <= g.ns; ++is) {
            tsmo_patch &S = g.TSMO[is];
            S.uvmin[0] = S.uvmin[1] = 1e38;
            S.uvmax[0] = S.uvmax[1] = -1e38;
            for (int32_t ic = 1; ic <= S.nc; ++ic) {
                tsmo_curve &c = S.TC[ic];
                c.uv = static_cast<double *>(norvane_calloc(2 * c.np + 1, sizeof(double)));
                ASSERT_NE(c.uv, nullptr);
                for (int32_t k = 0; k < c.np; ++k)
                    for (int d = 0; d < 3; ++d) {
                        const double x = c.xyz[3 * k + d];
                        // z has no uv counterpart, so it widens only the model box.
                        if (d < 2) {
                            c.uv[2 * k + d] = x;
                            S.uvmin[d] = std::min(S.uvmin[d], x);
                            S.uvmax[d] = std::max(S.uvmax[d], x);
                        }
                        g.bb_min[d] = std::min(g.bb_min[d], x);
                        g.bb_max[d] = std::max(g.bb_max[d], x);
                    }
            }
        }
    }

    // A view in one shape for all three grids. It copies pointers and owns nothing, so the tests
    // take a new view after each build. head counts records, not integers: the records of cell c
    // are head[c] up to but not including head[c + 1], each `record` integers long in list.
    struct grid {
        int dim, record;
        const int32_t *n, *head, *list;
        const double *min, *max;
        double scale;
        int32_t cells() const { return dim == 2 ? n[0] * n[1] : n[0] * n[1] * n[2]; }
        // Cell number of a point, with the first axis running fastest. For n = {4, 3, 2} and
        // indices (1, 2, 1) it is (3 * 1 + 2) * 4 + 1 = 21. The clamp puts a point on the maximum
        // side, whose raw index is n, into the last cell.
        int32_t cell_of(const double *x) const
        {
            int32_t idx[3] = {0, 0, 0};
            for (int d = 0; d < dim; ++d)
                idx[d] = std::clamp(static_cast<int32_t>(std::floor((x[d] - min[d]) * scale)), 0, n[d] - 1);
            return dim == 2 ? n[0] * idx[1] + idx[0] : (n[1] * idx[2] + idx[1]) * n[0] + idx[0];
        }
        // The closed box of cell c.
        void cell_box(int32_t c, double lo[3], double hi[3]) const
        {
            // Inverse of the numbering in cell_of: with n = {4, 3, 2}, cell 21 gives i = 21 % 4 =
            // 1, j = 5 % 3 = 2 and k = 21 / 12 = 1.
            const int32_t i = c % n[0], j = (c / n[0]) % n[1], k = dim == 3 ? c / (n[0] * n[1]) : 0;
            const int32_t at[3] = {i, j, k};
            for (int d = 0; d < dim; ++d) {
                // scale is in cells per unit length and shared by the axes, so each cell has side
                // 1 / scale in every direction.
                lo[d] = min[d] + at[d] / scale;
                hi[d] = min[d] + (at[d] + 1) / scale;
            }
        }
        std::vector<std::vector<int32_t>> records_of(int32_t c) const
        {
            std::vector<std::vector<int32_t>> r;
            for (int32_t p = head[c]; p < head[c + 1]; ++p) r.emplace_back(list + record * p, list + record * (p + 1));
            return r;
        }
    };

    // Records are {curve, segment} in the patch's uv plane.
    grid patch_grid(int32_t is) const
    {
        const tsmo_patch &S = w->tvs_glo.TSMO[is];
        return {2, 2, S.grid_n, S.grid_head, S.grid_list, S.grid_min, S.grid_max, S.grid_scale};
    }
    // Records are {patch, curve, segment} in space.
    grid curve_grid() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        return {3, 3, g.smo3d_grid_n, g.smo3d_grid_head, g.smo3d_grid_list, g.smo3d_grid_min, g.smo3d_grid_max,
                g.smo3d_grid_scale};
    }
    // Records are {patch, triangle} in space.
    grid support_grid() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        return {3, 2, g.support_grid_n, g.support_grid_head, g.support_grid_list, g.support_grid_min,
                g.support_grid_max, g.support_grid_scale};
    }

    // Item `points` of `count` corners with its record: the grid lists the
    // record in the cells of its corners; every record of a cell names an
    // item whose box meets the cell; records of a cell come in item order.
    struct item {
        std::vector<int32_t> record;
        // Borrowed pointers into the model's arrays; they must not be freed or moved while the
        // item is in use.
        std::vector<const double *> corners;
    };
    // The second half compares bounding boxes, so a slanted segment may be listed in a cell that
    // its box meets but the segment itself does not cross.
    void expect_contents(const grid &gr, const std::vector<item> &items)
    {
        ASSERT_NE(gr.head, nullptr);
        EXPECT_EQ(gr.head[0], 0);
        for (const item &it : items)
            for (const double *corner : it.corners) {
                const auto r = gr.records_of(gr.cell_of(corner));
                EXPECT_NE(std::find(r.begin(), r.end(), it.record), r.end());
            }
        for (int32_t c = 0; c < gr.cells(); ++c) {
            // If head decreased, records_of would return nothing and the cell would pass as empty.
            ASSERT_LE(gr.head[c], gr.head[c + 1]);
            const auto records = gr.records_of(c);
            // Vectors compare entry by entry, so {1, 9} comes before {2, 1}.
            EXPECT_TRUE(std::is_sorted(records.begin(), records.end())) << c;
            double lo[3], hi[3];
            gr.cell_box(c, lo, hi);
            // A billionth of a cell side, for items that touch a cell border up to rounding.
            const double slack = 1e-9 / gr.scale;
            for (const auto &r : records) {
                const auto found =
                    std::find_if(items.begin(), items.end(), [&](const item &i) { return i.record == r; });
                // Fatal, because found is dereferenced below.
                ASSERT_NE(found, items.end());
                for (int d = 0; d < gr.dim; ++d) {
                    double a = 1e300, b = -1e300;
                    for (const double *corner : found->corners) {
                        a = std::min(a, corner[d]);
                        b = std::max(b, corner[d]);
                    }
                    EXPECT_TRUE(b >= lo[d] - slack && a <= hi[d] + slack) << "cell " << c << " axis " << d;
                }
            }
        }
    }
};

// The grid is 1.2 times the longest side, cut into 64 cells along it; the other axis takes as many
// cells of that size as it needs. For 100 by 1 the cell side is 120 / 64 = 1.875, so a single cell
// covers v.
TEST_F(search_grids, cells_follow_the_longest_side_of_the_box)
{
    const struct {
        point3 a, b;
        int32_t nu, nv;
    } cases[] = {
        {{0, 0, 0}, {100, 1, 0}, 64, 1},   // long and thin
        {{0, 0, 0}, {1, 1, 0}, 64, 64},    // square
        {{2, 3, 0}, {2, 8, 0}, 1, 64},     // no u extent
        {{0.5, 0.5, 0}, {0.5, 0.5, 0}, 1, 1},  // a point: one unit cell
    };
    for (const auto &k : cases) {
        model({{1, {{1, 1, 2, segment_points(k.a, k.b, 2)}, {2, 2, 1, segment_points(k.a, k.b, 2)}}}});
        build_smo2d_grid(w);
        ASSERT_EQ(w->err.status, 0);
        const tsmo_patch &S = w->tvs_glo.TSMO[1];
        EXPECT_EQ(S.grid_n[0], k.nu);
        EXPECT_EQ(S.grid_n[1], k.nv);
        const double longest = std::max(k.b[0] - k.a[0], k.b[1] - k.a[1]);
        for (int d = 0; d < 2; ++d) {
            // Equal sums mean equal centres: the margin is split evenly. In the first case u runs
            // from -10 to 110 and v from -0.4375 to 1.4375.
            EXPECT_NEAR(S.grid_min[d] + S.grid_max[d], k.a[d] + k.b[d], 1e-12);
            EXPECT_NEAR((S.grid_max[d] - S.grid_min[d]) * S.grid_scale, S.grid_n[d], 1e-9);
        }
        if (longest > 0) {
            // Without u extent the width is one cell: for the longest side 5 that is 1.2 / 64 * 5
            // = 0.09375.
            EXPECT_NEAR(S.grid_max[0] - S.grid_min[0], (k.nu == 64 ? 1.2 : 1.2 / 64) * longest, 1e-9 * longest);
        } else {
            // A box of zero size gives no length to divide by, so the scale is fixed at 1.
            EXPECT_EQ(S.grid_scale, 1.0);
        }
        // a segment that ends on the grid's maximum corner reaches its last cell
        tsmo_curve &second = curve(1, 2);
        // Point 2 of curve 2 moves, but the patch's uvmin and uvmax stay as model() set them. Its
        // raw index on each axis is now n, one past the last cell, so the builder has to pull it
        // back.
        second.uv[2] = S.grid_max[0];
        second.uv[3] = S.grid_max[1];
        build_smo2d_grid(w);
        ASSERT_EQ(w->err.status, 0);
        const auto last = patch_grid(1).records_of(k.nu * k.nv - 1);
        EXPECT_NE(std::find(last.begin(), last.end(), std::vector<int32_t>{2, 1}), last.end());
    }
}

TEST_F(search_grids, patch_and_curve_grids_list_every_segment_where_it_lies)
{
    model({{1, {{1, 1, 2, arc_points(0.0, 3.0, 40)}, {2, 2, 1, segment_points({-0.99, 0.14, 0}, {1, 0, 0}, 5)}}},
           {2, {{3, 3, 4, segment_points({0, 0, 0}, {0.3, 0.2, 2.0}, 12)}}}});
    build_smo2d_grid(w);
    build_smo3d_grid(w);
    ASSERT_EQ(w->err.status, 0);
    for (int32_t is = 1; is <= 2; ++is) {
        std::vector<item> items;
        for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = curve(is, ic);
            // Segment k, counted from 1, joins the points at offsets k - 1 and k, so np points
            // give np - 1 items.
            for (int32_t k = 1; k < c.np; ++k) items.push_back({{ic, k}, {c.uv + 2 * (k - 1), c.uv + 2 * k}});
        }
        expect_contents(patch_grid(is), items);
    }
    std::vector<item> items;
    for (int32_t is = 1; is <= 2; ++is)
        for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = curve(is, ic);
            for (int32_t k = 1; k < c.np; ++k) items.push_back({{is, ic, k}, {c.xyz + 3 * (k - 1), c.xyz + 3 * k}});
        }
    expect_contents(curve_grid(), items);
    // a curve without 3D points stays out of the curve grid
    tsmo_curve &bare = curve(2, 1);
    // np keeps its value, so the null pointer is the only sign that the curve has no 3D points. It
    // is patch 2's only curve, hence no record of patch 2 may remain.
    norvane_free(bare.xyz);
    bare.xyz = nullptr;
    build_smo3d_grid(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_NE(w->tvs_glo.smo3d_grid_head, nullptr);
    const grid gr = curve_grid();
    int32_t from_patch_2 = 0;
    // The last head entry is the total number of records; the patch number is the first of each
    // three integers.
    for (int32_t p = 0; p < gr.head[gr.cells()]; ++p) from_patch_2 += gr.list[3 * p] == 2;
    EXPECT_EQ(from_patch_2, 0);
}

TEST_F(search_grids, the_support_grid_lists_the_triangles_of_every_patch)
{
    model({{1, {{1, 1, 2, segment_points({0, 0, 0}, {1, 0, 0}, 2)}}},
           {2, {{2, 2, 1, segment_points({1, 0, 0}, {0, 0, 0}, 2)}}}});
    // patch 1: a fan of 8 triangles around (0, 0, 0); patch 2: one quadratic
    // triangle high above
    tsmo_support &s1 = w->tvs_glo.TSMO[1].support;
    s1.kind = 1;
    s1.np = 9;
    s1.nt = 8;
    s1.xyz = static_cast<double *>(norvane_calloc(3 * 9, sizeof(double)));
    s1.tt = static_cast<int32_t *>(norvane_calloc(3 * 8, sizeof(int32_t)));
    ASSERT_TRUE(s1.xyz && s1.tt);
    // Vertex 1, the centre, keeps the zeros from the allocation; pass v fills rim vertex v + 1.
    // Triangle v is (1, v + 1, v % 8 + 2), so triangle 8 is (1, 9, 2) and closes the fan.
    for (int32_t v = 1; v <= 8; ++v) {
        s1.xyz[3 * v] = std::cos(v * 0.785398);
        s1.xyz[3 * v + 1] = std::sin(v * 0.785398);
        s1.tt[3 * (v - 1)] = 1;
        s1.tt[3 * (v - 1) + 1] = v + 1;
        s1.tt[3 * (v - 1) + 2] = v % 8 + 2;
    }
    tsmo_support &s2 = w->tvs_glo.TSMO[2].support;
    s2.kind = 2;
    s2.np = 3;
    s2.nt = 1;
    s2.xyz = static_cast<double *>(norvane_calloc(9, sizeof(double)));
    s2.tt = static_cast<int32_t *>(norvane_calloc(6, sizeof(int32_t)));
    ASSERT_TRUE(s2.xyz && s2.tt);
    const double high[9] = {0, 0, 3, 0.5, 0, 3, 0, 0.5, 3.2};
    std::copy(high, high + 9, s2.xyz);
    // Six vertex numbers per triangle for kind 2; the last three repeat the corners, so three
    // vertices are enough.
    const int32_t tri[6] = {1, 2, 3, 1, 2, 3};
    std::copy(tri, tri + 6, s2.tt);
    build_support_grid(w);
    ASSERT_EQ(w->err.status, 0);
    const tvw_tvs_glo &g = w->tvs_glo;
    // The curves lie at z = 0, so 64 cells in z can only come from the support vertices.
    EXPECT_EQ(g.support_grid_n[2], 64);  // z is the longest side: 0 to 3.2
    std::vector<item> items;
    for (int32_t is = 1; is <= 2; ++is) {
        const tsmo_support &s = g.TSMO[is].support;
        const int32_t stride = s.kind == 1 ? 3 : 6;
        for (int32_t it = 1; it <= s.nt; ++it) {
            item i{{is, it}, {}};
            // In both kinds the corners are the first three entries, and vertex numbers start at
            // 1.
            for (int v = 0; v < 3; ++v) i.corners.push_back(s.xyz + 3 * (s.tt[stride * (it - 1) + v] - 1));
            items.push_back(i);
        }
    }
    expect_contents(support_grid(), items);
    // a vertex number out of range is refused
    s2.tt[2] = 4;
    build_support_grid(w);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
}

TEST_F(search_grids, no_patch_is_a_data_error)
{
    model({});
    build_smo2d_grid(w);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_STREQ(w->err.text, "number of patches <= 0\n");
}

// Fails allocation 1, then 2, and so on, until a build finishes without reaching the planned
// failure. With two allocations, n = 1 and n = 2 fail and the loop ends at n = 3, which is why n
// must exceed 2.
TEST_F(search_grids, a_failed_allocation_leaves_no_grid_and_no_leak)
{
    model({{1, {{1, 1, 2, arc_points(0.0, 3.0, 20)}}}, {2, {{2, 2, 1, arc_points(3.0, 6.0, 20)}}}});
    const struct {
        void (*build)(tvw *);
        const char *name;
    } builds[] = {{build_smo2d_grid, "TSMO[is].grid_"}, {build_smo3d_grid, "tvw->tvs_glo.smo3d_grid_"}};
    for (const auto &b : builds) {
        int64_t n = 1;
        for (;; ++n) {
            // An error left from the previous pass would otherwise be mistaken for this one's.
            tvw_clear_error(w);
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            b.build(w);
            // Read before the reset, which starts the counting anew.
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            if (!failed) {
                EXPECT_EQ(w->err.status, 0);
                break;
            }
            EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << b.name << n;
            EXPECT_NE(std::string(w->err.text).find(std::string("malloc failed: ") + b.name), std::string::npos)
                << w->err.text;
        }
        EXPECT_GT(n, 2) << b.name;  // head and list at least
    }
}

TEST_F(search_grids, the_grid_dump_draws_quadrilaterals_over_the_parametric_box)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_cad *cad = nvtest::make_cylinder_patch(context, 2.0, 1.5);
    ASSERT_NE(cad, nullptr);
    // Faces are numbered from 1; entry 0 is a placeholder that face_count leaves out.
    norvane_cad_face *faces[2] = {nullptr, nullptr};
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &faces[1]), 0);
    services.face_table = faces;
    services.face_count = 1;
    // The segment runs from corner to corner, so the uv box is 0 to 1.5 by 0 to 2.
    model({{1, {{1, 1, 2, segment_points({0, 0, 0}, {1.5, 2.0, 0}, 2)}}}});
    tvs_set_defaults(w);
    w->env.verb = 50;
    for (const int32_t dimension : {2, 3}) {
        FILE *file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        export_grid(w, file, 1, 1, dimension);
        ASSERT_EQ(w->err.status, 0);
        // The same stream was just written, so it must be repositioned before reading.
        std::rewind(file);
        std::string text;
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
        std::fclose(file);
        std::istringstream in(text);
        std::string word;
        int32_t dim = 0, nvert = 0, nquad = 0;
        in >> word >> word >> word >> dim >> word >> nvert;
        EXPECT_EQ(dim, dimension);
        // 10 steps each way give 11 * 11 vertices.
        ASSERT_EQ(nvert, 121);
        for (int32_t v = 0; v < nvert; ++v) {
            double x[3] = {0, 0, 0};
            int32_t ref = 0;
            for (int d = 0; d < dimension; ++d) in >> x[d];
            in >> ref;
            // v runs fastest: vertex 25 has i = 2 and j = 3, so u = 0.3 and vv = 0.6. The
            // reference is the u index.
            const int32_t i = v / 11, j = v % 11;
            EXPECT_EQ(ref, i);
            const double u = 1.5 * i / 10, vv = 2.0 * j / 10;
            if (dimension == 2) {
                EXPECT_NEAR(x[0], u, 1e-5);
                EXPECT_NEAR(x[1], vv, 1e-5);
            } else {
                // on the cylinder of radius 2 about z
                EXPECT_NEAR(std::hypot(x[0], x[1]), 2.0, 1e-5);
                EXPECT_NEAR(x[2], vv, 1e-5);
            }
        }
        in >> word >> nquad;
        EXPECT_EQ(word, "Quadrilaterals");
        ASSERT_EQ(nquad, 100);
        for (int32_t q = 0; q < nquad; ++q) {
            int32_t a, b, c, d, ref;
            in >> a >> b >> c >> d >> ref;
            // Corners go round the cell: a, the next u line, one step in v, and back. The first
            // cell is 1, 12, 13, 2.
            EXPECT_EQ(b - a, 11);
            EXPECT_EQ(c - b, 1);
            EXPECT_EQ(c - d, 11);
            // a is the smallest and c the largest of the four, so these two checks bound all the
            // corners.
            EXPECT_GE(a, 1);
            EXPECT_LE(c, 121);
            EXPECT_EQ(ref, 1);
        }
        in >> word;
        EXPECT_EQ(word, "End");
    }
    EXPECT_TRUE(out.sent("export_grid: is 1 uvmin 0 0 uvmax 1.5 2\n"));
    // Close the model while the context and the local face table that services points to still
    // exist.
    close();
    norvane_context_delete(context);
}

}  // namespace
