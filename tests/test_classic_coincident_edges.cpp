// The repair of coincident edges on patch meshes built by hand over the
// unit square (face 1 of the unit square model): two patches whose meshes
// both hold the diagonal between the same two boundary points end with every
// mapped edge in at most two triangles, the curve segments cut at their 3D
// middle in the global curves and in both patches, and new interior points
// of their own; a model without coincident edges, or not of linear
// triangles, is left as it is; the refusals and the allocation failures.
// Also the whole pass on the box with and without the setting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classic/checks/coincident_edges.h"
#include "classic/mesh/mesh_pass.h"
#include "support/classic_cad_model.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::classic_cad_model;

constexpr int32_t box = 4;  // box corners of a patch mesh

struct uv_point {
    double u, v;
};
struct patch_mesh_desc {
    std::vector<uv_point> interior;              // after the four corners
    std::vector<std::vector<int32_t>> triangles;  // local numbers
};

// Patch meshes of the unit square: corners 1..4 (global 1..4) and the
// diagonal 1-3, alone, with an interior point, or with one point on each
// side; the other diagonal.
const patch_mesh_desc diagonal_13 = {{}, {{1, 2, 3}, {1, 3, 4}}};
const patch_mesh_desc diagonal_13_between_points = {
    {{0.7, 0.3}, {0.3, 0.7}}, {{1, 2, 5}, {2, 3, 5}, {1, 5, 3}, {1, 3, 6}, {3, 4, 6}, {4, 1, 6}}};
const patch_mesh_desc diagonal_13_and_point = {{{0.25, 0.6}}, {{1, 2, 3}, {1, 3, 5}, {3, 4, 5}, {4, 1, 5}}};
const patch_mesh_desc diagonal_24 = {{}, {{1, 2, 4}, {2, 3, 4}}};

const double corner_uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};

template <typename T>
T *zeroed(size_t n)
{
    return static_cast<T *>(norvane_calloc(n, sizeof(T)));
}

struct coincident_fixture : classic_cad_model {
    // The model: two patches on face 1 bounded by the four sides, each side
    // one global curve of one segment; the patch meshes as described.
    void build(const std::vector<patch_mesh_desc> &patches)
    {
        reopen();
        open_cad(nvtest::make_unit_square);
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) tsmo_patch_free(w, &g.TSMO[is]);
        norvane_free(g.TSMO);
        const auto ns = static_cast<int32_t>(patches.size());
        g.TSMO = zeroed<tsmo_patch>(ns + 1);
        ASSERT_NE(g.TSMO, nullptr);
        g.ns = ns;
        for (int32_t is = 1; is <= ns; ++is) {
            tsmo_patch_init(w, &g.TSMO[is], is == 1 ? 4 : 0);
            g.TSMO[is].refs = 1;
        }
        // the sides as the first patch's curves and as the global curves
        g.ncglo = 4;
        g.curv_head = zeroed<int32_t>(5);
        g.curv_list = zeroed<int32_t>(12);
        tsmo_patch_init(w, &g.C3D, 4);
        ASSERT_EQ(w->err.status, 0);
        for (int32_t c = 1; c <= 4; ++c) {
            g.curv_head[c] = c;
            g.curv_list[3 * (c - 1) + 1] = 1;
            g.curv_list[3 * (c - 1) + 2] = c;
            for (tsmo_curve *k : {&g.TSMO[1].TC[c], &g.C3D.TC[c]}) {
                k->refc = c;
                k->refp1 = c;
                k->refp2 = c % 4 + 1;
                k->np = 2;
                k->s3d = zeroed<double>(3);
                k->xyz = zeroed<double>(6);
                k->s3d[2] = 1.0;
                for (int e = 0; e < 2; ++e)
                    for (int d = 0; d < 2; ++d) k->xyz[3 * e + d] = corner_uv[(c - 1 + e) % 4][d];
            }
            tsmo_curve &C = g.C3D.TC[c];
            C.iglopc = zeroed<int32_t>(3);
            C.iglopc[1] = c, C.iglopc[2] = c % 4 + 1;
            C.carte = zeroed<double>(3);
            C.carte[1] = C.carte[2] = 0.5;
        }
        g.C3D.iglopmax = 4;
        g.TC2D = zeroed<tsmo_patch>(ns + 1);
        ASSERT_NE(g.TC2D, nullptr);
        int32_t next = 4;
        for (int32_t is = 1; is <= ns; ++is) {
            const patch_mesh_desc &d = patches[is - 1];
            tsmo_patch &P = g.TC2D[is];
            tsmo_patch_init(w, &P, 0);
            ms &m = P.ms2d;
            std::strcpy(m.element, "p1");
            m.dimension = 2;
            m.nsubdomain = 1;
            const auto real = static_cast<int32_t>(4 + d.interior.size());
            m.np = real + box;
            m.P = zeroed<double>(2 * m.np);
            P.iglops = zeroed<int32_t>(real + 1);
            P.npb = 4;
            for (int32_t k = 1; k <= m.np; ++k) {
                double u = 0, v = 0;
                if (k <= 4) {
                    u = corner_uv[k - 1][0], v = corner_uv[k - 1][1];
                } else if (k <= real) {
                    u = d.interior[k - 5].u, v = d.interior[k - 5].v;
                } else {
                    u = k - real <= 2 ? -1.0 : 2.0, v = (k - real) % 2 ? -1.0 : 2.0;
                }
                m.P[2 * (k - 1)] = u, m.P[2 * (k - 1) + 1] = v;
                if (k <= real) P.iglops[k] = k <= 4 ? k : ++next;
            }
            m.ne = static_cast<int32_t>(d.triangles.size());
            m.F = zeroed<int32_t>(3 * m.ne);
            m.FRef = zeroed<int32_t>(m.ne + 1);
            for (int32_t e = 1; e <= m.ne; ++e) {
                for (int j = 0; j < 3; ++j) m.F[3 * (e - 1) + j] = d.triangles[e - 1][j];
                m.FRef[e] = 1;
            }
        }
        g.maxps = next;
        w->tvsenv.verb = w->env.verb = 10;
        out.lines.clear();
    }

    // Every domain triangle of every patch by its global vertices.
    std::vector<std::vector<int32_t>> global_triangles() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        std::vector<std::vector<int32_t>> t;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_patch &P = g.TC2D[is];
            for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
                const int32_t *f = P.ms2d.F + 3 * (e - 1);
                t.push_back({P.iglops[f[0]], P.iglops[f[1]], P.iglops[f[2]]});
            }
        }
        return t;
    }

    // The global number of the point of patch is at uv, 0 when none.
    int32_t point_at(int32_t is, double u, double v) const
    {
        const tsmo_patch &P = w->tvs_glo.TC2D[is];
        for (int32_t k = 1; k <= P.ms2d.np - box; ++k)
            if (std::fabs(P.ms2d.P[2 * (k - 1)] - u) < 1e-12 && std::fabs(P.ms2d.P[2 * (k - 1) + 1] - v) < 1e-12)
                return P.iglops[k];
        return 0;
    }

    // The patch meshes as a comparable value.
    std::vector<std::vector<double>> snapshot() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        std::vector<std::vector<double>> s;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_patch &P = g.TC2D[is];
            s.emplace_back(P.ms2d.P, P.ms2d.P + 2 * P.ms2d.np);
            s.emplace_back(P.ms2d.F, P.ms2d.F + 3 * P.ms2d.ne);
            s.emplace_back(P.iglops + 1, P.iglops + P.ms2d.np - box + 1);
            s.push_back({static_cast<double>(P.npb)});
        }
        return s;
    }
};

TEST_F(coincident_fixture, two_patches_sharing_a_diagonal_are_split_into_a_manifold_mesh)
{
    build({diagonal_13, diagonal_13_between_points});
    repair_coincident(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("-- iteration 1: 1 coincident edges\n"));
    EXPECT_TRUE(out.sent("-- iteration 2: 0 coincident edges\n"));
    const tvw_tvs_glo &g = w->tvs_glo;

    // every mapped edge in at most two triangles, every triangle positive in uv
    std::map<std::pair<int32_t, int32_t>, int> uses;
    for (const auto &t : global_triangles())
        for (int j = 0; j < 3; ++j) {
            const int32_t a = t[j], b = t[(j + 1) % 3];
            ++uses[{a < b ? a : b, a < b ? b : a}];
            EXPECT_GE(a, 1);
            EXPECT_LE(a, g.maxps);
        }
    for (const auto &u : uses) EXPECT_LE(u.second, 2) << u.first.first << "-" << u.first.second;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const ms &m = g.TC2D[is].ms2d;
        double area = 0.0;
        for (int32_t e = 1; e <= m.ne; ++e) {
            const int32_t *f = m.F + 3 * (e - 1);
            const double *A = m.P + 2 * (f[0] - 1), *B = m.P + 2 * (f[1] - 1), *C = m.P + 2 * (f[2] - 1);
            const double cross = (B[0] - A[0]) * (C[1] - A[1]) - (B[1] - A[1]) * (C[0] - A[0]);
            EXPECT_GT(cross, 0.0) << is << " " << e;
            area += 0.5 * cross;
        }
        EXPECT_NEAR(area, 1.0, 1e-12) << is;
    }

    // the sides cut at their 3D middle, the same points in both patches
    std::set<int32_t> sides;
    for (int32_t c = 1; c <= 4; ++c) {
        const tsmo_curve &C = g.C3D.TC[c];
        ASSERT_EQ(C.np, 3);
        EXPECT_DOUBLE_EQ(C.s3d[2], 0.5);
        for (int d = 0; d < 3; ++d) EXPECT_DOUBLE_EQ(C.xyz[3 + d], 0.5 * (C.xyz[d] + C.xyz[6 + d])) << c;
        EXPECT_GT(C.iglopc[2], 4);
        sides.insert(C.iglopc[2]);
        for (int32_t is = 1; is <= g.ns; ++is)
            EXPECT_EQ(point_at(is, 0.5 * (C.xyz[0] + C.xyz[6]), 0.5 * (C.xyz[1] + C.xyz[7])), C.iglopc[2]) << is;
    }
    EXPECT_EQ(sides.size(), 4u);
    EXPECT_EQ(g.C3D.iglopmax, 8);
    for (int32_t is = 1; is <= g.ns; ++is) EXPECT_EQ(g.TC2D[is].npb, 8);

    // the diagonal split at a point of each patch's own
    const int32_t a = point_at(1, 0.5, 0.5), b = point_at(2, 0.5, 0.5);
    EXPECT_GT(a, 8);
    EXPECT_GT(b, 8);
    EXPECT_NE(a, b);
    EXPECT_EQ(g.TC2D[1].ms2d.ne, 8);
    EXPECT_EQ(g.TC2D[2].ms2d.ne, 24);
    // the old interior points after the new curve points, then the new ones
    EXPECT_EQ(point_at(2, 0.7, 0.3), 9);
    EXPECT_EQ(point_at(2, 0.3, 0.7), 10);
    EXPECT_EQ(a, 11);
    EXPECT_EQ(g.maxps, 18);

    // mapped, every new point lies where its uv says on the plane
    MapMeshes(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        for (int32_t k = 1; k <= P.ms2d.np - box; ++k) {
            const double *x = g.vertices_xyz + 3 * (P.iglops[k] - 1);
            EXPECT_NEAR(x[0], P.ms2d.P[2 * (k - 1)], 1e-12);
            EXPECT_NEAR(x[1], P.ms2d.P[2 * (k - 1) + 1], 1e-12);
            EXPECT_NEAR(x[2], 0.0, 1e-12);
        }
    }
}

TEST_F(coincident_fixture, a_second_round_repairs_once_more_and_no_third_check_is_made)
{
    // both patches split their corner triangle 1 2 3 alike: the first round
    // leaves the edge between the middles of sides 1-2 and 2-3 in both
    build({diagonal_13, diagonal_13_and_point});
    repair_coincident(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(out.lines, (std::vector<std::string>{"-- iteration 1: 1 coincident edges\n",
                                                   "-- iteration 2: 1 coincident edges\n"}));
    const tvw_tvs_glo &g = w->tvs_glo;
    EXPECT_GT(g.C3D.iglopmax, 8);  // sides cut again
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t k = 1; k <= g.TC2D[is].ms2d.np - box; ++k) {
            EXPECT_GE(g.TC2D[is].iglops[k], 1);
            EXPECT_LE(g.TC2D[is].iglops[k], g.maxps);
        }
}

TEST_F(coincident_fixture, a_model_without_coincident_edges_or_not_of_linear_triangles_is_unchanged)
{
    build({diagonal_13, diagonal_24});
    auto before = snapshot();
    repair_coincident(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(out.lines, std::vector<std::string>{"-- iteration 1: 0 coincident edges\n"});
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(w->tvs_glo.C3D.iglopmax, 4);

    for (const char *element : {"q1.0", "p2"}) {
        build({diagonal_13, diagonal_13_and_point});
        std::strcpy(w->tvs_glo.TC2D[1].ms2d.element, element);
        before = snapshot();
        repair_coincident(w);
        EXPECT_EQ(w->err.status, 0);
        EXPECT_EQ(out.lines, std::vector<std::string>{"repair_coincident: element type " + std::string(element) +
                                                      " (not p1) is ignored\n"});
        EXPECT_EQ(snapshot(), before);
    }
}

// A table of the given head and entry counts.
struct owned_table {
    tvs_edge_table t{};
    owned_table(int32_t nhead, int32_t capacity)
    {
        t.head = zeroed<int32_t>(nhead + 1);
        t.list = zeroed<int32_t>(3 * capacity);
        t.nhead = nhead;
        t.capacity = capacity;
    }
    ~owned_table()
    {
        norvane_free(t.head);
        norvane_free(t.list);
    }
};

TEST_F(coincident_fixture, an_interior_edge_whose_ends_are_one_point_is_coincident_at_once)
{
    build({diagonal_13});
    w->tvs_glo.TC2D[1].iglops[3] = 1;  // corner 3 carries the global number of corner 1
    owned_table f(4, 12), g(w->tvs_glo.maxps, 12);
    int32_t flags[2] = {0, 1};
    EXPECT_EQ(collect_coincident_edges(w, &f.t, &g.t, flags), 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // 3 at its first use, one more for the second triangle
    EXPECT_EQ(tvs_edge_table_value(&g.t, 1, 1), 4);
}

TEST_F(coincident_fixture, a_triangle_with_exactly_two_split_edges_is_refused)
{
    build({diagonal_13});
    owned_table f(4, 12), l(4, 12), g(w->tvs_glo.maxps, 12);
    ASSERT_NE(tvs_edge_table_push(w, &g.t, 1, 2, 20), 0);
    ASSERT_NE(tvs_edge_table_push(w, &g.t, 2, 3, 21), 0);
    repair_coincid_split(w, &f.t, &l.t, &g.t, 4);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_EQ(std::string(w->err.text), "ncut = 2\n");
}

TEST_F(coincident_fixture, the_edge_tables_file_edges_either_way_and_refuse_to_overflow)
{
    build({diagonal_13});
    owned_table t(3, 2);
    EXPECT_EQ(tvs_edge_table_push(w, &t.t, 3, 1, 7), 1);
    EXPECT_EQ(tvs_edge_table_push(w, &t.t, 1, 2, 8), 2);
    EXPECT_EQ(tvs_edge_table_value(&t.t, 1, 3), 7);
    EXPECT_EQ(tvs_edge_table_value(&t.t, 2, 1), 8);
    EXPECT_EQ(tvs_edge_table_value(&t.t, 2, 3), 0);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(tvs_edge_table_push(w, &t.t, 2, 3, 9), 0);
    EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
}

TEST_F(coincident_fixture, every_allocation_failure_is_code_2_and_leaks_nothing)
{
    build({diagonal_13, diagonal_13_and_point});
    norvane_alloc_test_reset();
    repair_coincident(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int64_t calls = norvane_alloc_test_call_count();
    ASSERT_GT(calls, 0);
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        close();
        norvane_context_delete(context);
        context = nullptr;
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_TRUE(open());
        build({diagonal_13, diagonal_13_and_point});
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        repair_coincident(w);
        const int status = w->err.status;
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(failed);
        EXPECT_EQ(status, TVW_ERR_MEMORY) << w->err.text;
        close();
        norvane_context_delete(context);
        context = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        ASSERT_TRUE(open());
    }
}

TEST_F(coincident_fixture, the_pass_on_the_box_with_the_setting_finds_none_and_changes_nothing)
{
    std::vector<double> without;
    for (const int32_t coincident : {0, 1}) {
        SCOPED_TRACE(coincident);
        reopen();
        open_cad(nvtest::make_box);
        use_constant_size(0.5);
        w->tvsenv.coincident = coincident;
        w->tvsenv.verb = 10;
        out.lines.clear();
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        const std::vector<double> xyz(g.vertices_xyz, g.vertices_xyz + 3 * g.maxps);
        if (coincident == 0) {
            without = xyz;
            EXPECT_FALSE(out.sent("-- iteration 1: 0 coincident edges\n"));
        } else {
            EXPECT_TRUE(out.sent("-- iteration 1: 0 coincident edges\n"));
            EXPECT_EQ(xyz, without);
        }
    }
}

}  // namespace
