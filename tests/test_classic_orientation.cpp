// The orientation of the classic surface mesh and its statistics, on grids
// of square patches whose meshes are filled by hand the way the patch
// meshing leaves them (global numbers through `iglops`, the mesher's four box
// points at the end of each mesh).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classic/mesh/periodic_ids.h"
#include "classic/mesh/surface_orientation.h"
#include "norvane/alloc.h"
#include "support/patch_model_fixture.h"

namespace {

// A grid of n x m unit squares, patch is = 1 + i + n j, its vertices global
// points 1 + i + (n + 1) j; each patch's four sides are global curves of one
// edge.  Each patch mesh holds the square as one quadrangle ("q1.0") or two
// triangles ("p1"), its corners in counter-clockwise order, or clockwise
// for the patches listed as flipped.
struct grid_model : nvtest::patch_model_fixture {
    int32_t n = 0, m = 0;

    int32_t point(int32_t i, int32_t j) const { return 1 + i + (n + 1) * j; }

    template <typename T>
    T *zeros(size_t count)
    {
        return static_cast<T *>(norvane_calloc(count, sizeof(T)));
    }

    // Builds the grid; `flipped(is)` says which patch meshes run clockwise.
    template <typename F>
    void build_grid(int32_t cols, int32_t rows, const char *element, F flipped)
    {
        n = cols, m = rows;
        tvw_tvs_glo &g = w->tvs_glo;
        const int32_t ns = n * m;
        g.ns = ns;
        g.TSMO = zeros<tsmo_patch>(ns + 1);
        g.TC2D = zeros<tsmo_patch>(ns + 1);
        // curves: horizontal (i, j)-(i+1, j) first, then vertical
        const int32_t nh = n * (m + 1), nv = (n + 1) * m;
        g.ncglo = nh + nv;
        g.npglo = (n + 1) * (m + 1);
        g.maxps = g.npglo;
        tsmo_patch_init(w, &g.C3D, g.ncglo);
        ASSERT_EQ(w->err.status, 0);
        auto horizontal = [&](int32_t i, int32_t j) { return 1 + i + n * j; };
        auto vertical = [&](int32_t i, int32_t j) { return 1 + nh + i + (n + 1) * j; };
        for (int32_t j = 0; j <= m; ++j)
            for (int32_t i = 0; i < n; ++i) set_curve(horizontal(i, j), point(i, j), point(i + 1, j));
        for (int32_t j = 0; j < m; ++j)
            for (int32_t i = 0; i <= n; ++i) set_curve(vertical(i, j), point(i, j), point(i, j + 1));
        g.curv_head = zeros<int32_t>(g.ncglo + 1);
        g.curv_list = zeros<int32_t>(3 * 4 * ns + 1);
        int32_t entry = 0;
        for (int32_t j = 0; j < m; ++j)
            for (int32_t i = 0; i < n; ++i) {
                const int32_t is = 1 + i + n * j;
                tsmo_patch_init(w, &g.TSMO[is], 4);
                ASSERT_EQ(w->err.status, 0);
                g.TSMO[is].refs = is;
                const int32_t curves[4] = {horizontal(i, j), vertical(i + 1, j), horizontal(i, j + 1), vertical(i, j)};
                for (int32_t ic = 1; ic <= 4; ++ic) {
                    const int32_t c = curves[ic - 1];
                    g.TSMO[is].TC[ic].refc = c;
                    ++entry;  // appended at the end of the curve's chain
                    g.curv_list[3 * (entry - 1) + 1] = is;
                    g.curv_list[3 * (entry - 1) + 2] = ic;
                    if (g.curv_head[c] == 0) {
                        g.curv_head[c] = entry;
                    } else {
                        int32_t k = g.curv_head[c];
                        while (g.curv_list[3 * (k - 1)] != 0) k = g.curv_list[3 * (k - 1)];
                        g.curv_list[3 * (k - 1)] = entry;
                    }
                }
                int32_t corners[4] = {point(i, j), point(i + 1, j), point(i + 1, j + 1), point(i, j + 1)};
                if (flipped(is)) std::swap(corners[1], corners[3]);
                set_mesh(is, element, corners);
            }
    }

    void set_curve(int32_t igloc, int32_t a, int32_t b)
    {
        tsmo_curve &C = w->tvs_glo.C3D.TC[igloc];
        C.refc = igloc, C.refp1 = a, C.refp2 = b, C.np = 2, C.sens = 1;
        C.iglopc = zeros<int32_t>(3);
        C.iglopc[1] = a, C.iglopc[2] = b;
    }

    // The patch mesh: local points 1..4 the corners, then the four box points.
    void set_mesh(int32_t is, const char *element, const int32_t corners[4])
    {
        tsmo_patch &P = w->tvs_glo.TC2D[is];
        tsmo_patch_init(w, &P, 0);
        P.refs = is;
        ms &M = P.ms2d;
        std::strcpy(M.element, element);
        M.np = 8;
        M.nsubdomain = 1;
        P.iglops = zeros<int32_t>(5);
        for (int k = 0; k < 4; ++k) P.iglops[k + 1] = corners[k];
        if (!std::strcmp(element, "p1")) {
            const int32_t F[] = {1, 2, 3, 1, 3, 4};
            M.ne = 2;
            M.F = zeros<int32_t>(6);
            std::memcpy(M.F, F, sizeof F);
        } else {
            const int32_t F[] = {1, 2, 3, 4};
            M.ne = 1;
            M.F = zeros<int32_t>(4);
            std::memcpy(M.F, F, sizeof F);
        }
        M.FRef = zeros<int32_t>(M.ne + 1);
        for (int32_t e = 1; e <= M.ne; ++e) M.FRef[e] = 1;
    }

    // +1 when the patch mesh runs a -> b along one of its element sides,
    // -1 when it runs b -> a, 0 when it has no such side.
    int32_t direction(int32_t is, int32_t a, int32_t b) const
    {
        const tsmo_patch &P = w->tvs_glo.TC2D[is];
        const int32_t nodes = P.ms2d.element[0] == 'p' ? 3 : 4;
        for (int32_t e = 0; e < P.ms2d.ne; ++e)
            for (int32_t c = 0; c < nodes; ++c) {
                const int32_t x = P.iglops[P.ms2d.F[nodes * e + c]];
                const int32_t y = P.iglops[P.ms2d.F[nodes * e + (c + 1) % nodes]];
                if (x == a && y == b) return 1;
                if (x == b && y == a) return -1;
            }
        return 0;
    }

    // Every curve shared by two patches is run both ways once oriented.
    void expect_consistent() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        int32_t shared = 0;
        for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
            const int32_t k1 = g.curv_head[igloc], k2 = g.curv_list[3 * (k1 - 1)];
            if (k2 == 0) continue;
            const int32_t p1 = g.curv_list[3 * (k1 - 1) + 1], p2 = g.curv_list[3 * (k2 - 1) + 1];
            const int32_t a = g.C3D.TC[igloc].iglopc[1], b = g.C3D.TC[igloc].iglopc[2];
            ASSERT_NE(g.TSMO[p1].surforient, 0);
            ASSERT_NE(g.TSMO[p2].surforient, 0);
            EXPECT_EQ(direction(p1, a, b) * g.TSMO[p1].surforient, -direction(p2, a, b) * g.TSMO[p2].surforient)
                << igloc;
            ++shared;
        }
        EXPECT_GT(shared, 0);
    }
};

TEST_F(grid_model, shared_sides_run_both_ways_once_oriented)
{
    const struct {
        const char *element;
        int32_t cols, rows, setting;
    } cases[] = {
        {"p1", 3, 2, 1},   {"q1.0", 3, 2, 1}, {"q1.0", 4, 4, -1},
        {"p1", 50, 50, 1}, {"q1.0", 50, 50, 2},  // far more patches pending at once than the old stack held
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.element) + " " + std::to_string(c.cols));
        close();
        ASSERT_TRUE(open());
        build_grid(c.cols, c.rows, c.element, [](int32_t is) { return is % 3 == 0 || is % 7 == 1; });
        w->tvsenv.surforient = c.setting;
        w->tvsenv.verb = 10;
        out.lines.clear();
        tvs_surforient(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        expect_consistent();
        EXPECT_EQ(w->tvs_glo.TSMO[1].surforient, c.setting < 1 ? -1 : 1);
        const std::string first = c.setting == (c.setting < 1 ? -1 : 1)
                                      ? "surforient " + std::to_string(c.setting) + "\n"
                                      : "surforient " + std::to_string(c.setting) + " --> 1\n";
        EXPECT_TRUE(out.sent(first)) << out.joined();
    }
}

TEST_F(grid_model, a_second_shell_gets_its_own_seed_and_setting_zero_changes_nothing)
{
    // two squares one above the other, the chain of their shared curve
    // holding the lower one only: nothing leads from patch 1 to patch 2
    build_grid(1, 2, "q1.0", [](int32_t is) { return is == 2; });
    tvw_tvs_glo &g = w->tvs_glo;
    // unlink patch 2 from the shared curve: its chain holds patch 1 only
    const int32_t shared = g.TSMO[1].TC[3].refc;
    g.curv_list[3 * (g.curv_head[shared] - 1)] = 0;
    g.TSMO[1].surforient = 7;
    w->tvsenv.surforient = 0;
    tvs_surforient(w);
    EXPECT_EQ(g.TSMO[1].surforient, 7);
    w->tvsenv.surforient = 1;
    tvs_surforient(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(g.TSMO[1].surforient, 1);
    EXPECT_EQ(g.TSMO[2].surforient, 1);
    EXPECT_TRUE(out.sent("tvs_surforient: warning, patch 2 is not on the same surface as the seed patch 1\n"))
        << out.joined();
}

TEST_F(grid_model, a_degenerate_first_edge_is_no_link)
{
    build_grid(2, 1, "p1", [](int32_t) { return false; });
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t shared = g.TSMO[1].TC[2].refc;
    g.C3D.TC[shared].iglopc[2] = g.C3D.TC[shared].iglopc[1];
    set_surforient(w, 1, 2, shared);
    EXPECT_EQ(w->err.status, TVW_ERR_TOPOLOGY);
    EXPECT_EQ(std::string(w->err.text), "set_surforient: curve " + std::to_string(shared) + " is degenerate\n");
}

// ---- Statistics --------------------------------------------------------------

TEST_F(grid_model, statistics_count_the_elements_with_their_collapsed_corners)
{
    build_grid(3, 1, "q1.0", [](int32_t) { return false; });
    tvw_tvs_glo &g = w->tvs_glo;
    // patch 2: the fourth corner on the third (a triangle); patch 3: two
    // repeated pairs (nothing)
    g.TC2D[2].iglops[4] = g.TC2D[2].iglops[3];
    g.TC2D[3].iglops[2] = g.TC2D[3].iglops[1];
    g.TC2D[3].iglops[4] = g.TC2D[3].iglops[3];
    g.TC2D[3].status = 6;
    w->mesh_statistics.number_of_null_patches = 2;
    w->tvsenv.verb = 100;
    assign_tvs_mesh_num(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tvw_mesh_statistics &s = w->mesh_statistics;
    EXPECT_EQ(s.number_of_nodes, g.maxps);
    EXPECT_EQ(s.number_of_edges, g.ncglo);
    EXPECT_EQ(s.number_of_quadrilaterals, 1);
    EXPECT_EQ(s.number_of_triangles, 1);
    EXPECT_EQ(s.number_of_elements, 2);
    EXPECT_EQ(s.number_of_element_vertices, 7);
    EXPECT_EQ(s.number_of_unmeshed_patches, 1);
    EXPECT_TRUE(out.sent("number of unmeshed patches 1   (PLEASE CHECK YOUR MESH SPECIFICATIONS)\n"));
    EXPECT_TRUE(out.sent("number of null patches     2   (PLEASE CHECK YOUR MESH SPECIFICATIONS)\n"));

    // a triangle whose corners meet in two points counts for nothing: three
    // of the four
    close();
    ASSERT_TRUE(open());
    build_grid(2, 1, "p1", [](int32_t) { return false; });
    w->tvs_glo.TC2D[1].iglops[3] = w->tvs_glo.TC2D[1].iglops[2];
    assign_tvs_mesh_num(w);
    EXPECT_EQ(w->mesh_statistics.number_of_triangles, 3);
    EXPECT_EQ(w->mesh_statistics.number_of_quadrilaterals, 0);

    // an empty surface mesh counts nothing; an unknown element is refused
    w->tvs_glo.maxps = 0;
    w->mesh_statistics.number_of_null_patches = 3;
    assign_tvs_mesh_num(w);
    EXPECT_EQ(w->mesh_statistics.number_of_triangles, 0);
    EXPECT_EQ(w->mesh_statistics.number_of_null_patches, 0);
    w->tvs_glo.maxps = 6;
    std::strcpy(w->tvs_glo.TC2D[2].ms2d.element, "t4");
    assign_tvs_mesh_num(w);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_EQ(std::string(w->err.text), "assign_tvs_mesh_num: unknown element t4\n");
}

// ---- Periodic vertex ids ---------------------------------------------------------

// The periodic tables of a test, by input reference (no renumbering here).
struct class_table {
    std::vector<int32_t> start{0}, members{0}, orientation{0};
    void add(const std::vector<int32_t> &m, const std::vector<int32_t> &o = {})
    {
        if (start.size() == 1) start.push_back(1);
        for (size_t k = 0; k < m.size(); ++k) {
            members.push_back(m[k]);
            orientation.push_back(o.empty() ? 1 : o[k]);
        }
        start.push_back(static_cast<int32_t>(members.size()));
    }
    tvs_classes view() const
    {
        return tvs_classes{static_cast<int32_t>(start.size()) - 2, start.data(), members.data(), orientation.data()};
    }
};

// Every CAD edge in its face: +1.  The edge pairs: the values stored.
int32_t edge_in_face(void *, int32_t, int32_t) { return 1; }
struct pair_value {
    int32_t a, b, value;
};
std::vector<pair_value> stored_pairs;
int edge_pair(void *, int32_t a, int32_t b, int32_t *value)
{
    for (const auto &p : stored_pairs)
        if (p.a == a && p.b == b) return *value = p.value, 1;
    return 0;
}

struct periodic_grid : grid_model {
    class_table faces, edges, points;

    void TearDown() override
    {
        norvane_free(services.periodic_vertex_ids);
        grid_model::TearDown();
    }

    // Gives patch is `count` interior mesh points after its boundary points
    // (new global vertices).
    void add_interior_points(int32_t is, int32_t count)
    {
        tsmo_patch &P = w->tvs_glo.TC2D[is];
        P.npb = 4;
        P.ms2d.np = 4 + count + 4;
        int32_t *iglops = zeros<int32_t>(4 + count + 1);
        for (int32_t k = 1; k <= 4; ++k) iglops[k] = P.iglops[k];
        for (int32_t k = 1; k <= count; ++k) iglops[4 + k] = ++w->tvs_glo.maxps;
        norvane_free(P.iglops);
        P.iglops = iglops;
    }

    // Gives global curve igloc `count` interior points (new global vertices).
    void add_curve_points(int32_t igloc, int32_t count)
    {
        tsmo_curve &C = w->tvs_glo.C3D.TC[igloc];
        const int32_t a = C.iglopc[1], b = C.iglopc[2];
        norvane_free(C.iglopc);
        C.np = count + 2;
        C.iglopc = zeros<int32_t>(C.np + 1);
        C.iglopc[1] = a, C.iglopc[C.np] = b;
        for (int32_t k = 2; k < C.np; ++k) C.iglopc[k] = ++w->tvs_glo.maxps;
    }

    int assign()
    {
        services.face_classes = faces.view();
        services.edge_classes = edges.view();
        services.point_classes = points.view();
        services.edge_orientation = edge_in_face;
        services.edge_pair_orientation = edge_pair;
        return assign_periodic_vertex_ids(w);
    }
    int32_t id(int32_t v) const { return services.periodic_vertex_ids[v - 1]; }
};

TEST_F(periodic_grid, copies_share_one_id_per_vertex_group)
{
    build_grid(2, 1, "q1.0", [](int32_t) { return false; });
    const tvw_tvs_glo &g = w->tvs_glo;
    add_interior_points(1, 10);
    add_interior_points(2, 10);
    add_curve_points(1, 3);  // the bottom sides, paired the same way
    add_curve_points(2, 3);
    add_curve_points(3, 3);  // the top sides, paired against each other
    add_curve_points(4, 3);
    add_curve_points(5, 3);  // the left side, numbered after the bottom ones
    faces.add({1, 2});
    edges.add({1, 2});
    edges.add({3, 4});
    edges.add({1, 5});  // curve 1 numbered already: only curve 5 takes the ids
    stored_pairs = {{2, 1, 1}, {3, 4, -1}, {5, 1, 1}};
    points.add({1, 4, 6});
    ASSERT_EQ(assign(), 0);
    // ten face pairs
    for (int32_t k = 5; k <= 14; ++k) {
        EXPECT_NE(id(g.TC2D[1].iglops[k]), 0);
        EXPECT_EQ(id(g.TC2D[1].iglops[k]), id(g.TC2D[2].iglops[k]));
    }
    const tsmo_curve *C = g.C3D.TC;
    for (int32_t i = 2; i <= 4; ++i) {
        EXPECT_EQ(id(C[1].iglopc[i]), id(C[2].iglopc[i]));
        EXPECT_EQ(id(C[3].iglopc[i]), id(C[4].iglopc[6 - i]));  // first with last
        EXPECT_NE(id(C[5].iglopc[i]), id(C[1].iglopc[i]));
        EXPECT_NE(id(C[5].iglopc[i]), 0);
    }
    // a point class of three: one id
    EXPECT_EQ(id(1), id(4));
    EXPECT_EQ(id(1), id(6));
    EXPECT_EQ(id(2), 0);
    // ids are 10 face, 3 + 3 + 3 edge (curve 5's alone, kept since its
    // points took them), 1 point: every id held by some vertex
    std::vector<int32_t> seen(static_cast<size_t>(services.periodic_vertex_count) + 1, 0);
    for (int32_t v = 1; v <= g.maxps; ++v) seen[static_cast<size_t>(id(v))] += id(v) ? 1 : 0;
    EXPECT_EQ(services.periodic_vertex_count, 10 + 9 + 1);
    for (int32_t i = 1; i <= services.periodic_vertex_count; ++i) EXPECT_GE(seen[static_cast<size_t>(i)], 1) << i;
}

TEST_F(periodic_grid, classes_that_do_not_fit_are_refused)
{
    const struct {
        const char *name;
        int setup;
    } cases[] = {{"a face class without members", 0}, {"a face point numbered twice", 1},
                 {"an edge pair without orientation", 2}, {"no classes at all", 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        close();
        ASSERT_TRUE(open());
        norvane_free(services.periodic_vertex_ids);
        services = tvs_services{};
        w->services = &services;
        faces = edges = points = class_table{};
        build_grid(2, 1, "q1.0", [](int32_t) { return false; });
        add_interior_points(1, 2);
        add_interior_points(2, 2);
        add_curve_points(1, 2);
        add_curve_points(2, 2);
        stored_pairs.clear();
        if (c.setup == 0) faces.add({});
        if (c.setup == 1) faces.add({1, 2, 1});
        if (c.setup == 2) edges.add({1, 2});
        EXPECT_EQ(assign(), c.setup == 3 ? 0 : -1);
        if (c.setup == 3) {
            EXPECT_EQ(services.periodic_vertex_count, 0);
            for (int32_t v = 1; v <= w->tvs_glo.maxps; ++v) EXPECT_EQ(id(v), 0);
        }
    }
}

}  // namespace
