// The box run's merge of an all-quadrangle mesh with the triangles between
// the domain and its enclosing box: the merged mesh has the quadrangles'
// vertices and the four box corners, its appended triangles use only
// boundary points and corners, and together they cover the box conformingly.
// In memory mode on the patch's 2D mesh record, in file mode from the
// ".ms-" file to the ".ms" file, whose neighbour section is completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "classicmodel/meshfiles.h"
#include "domainmesh/kvqms.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"
#include "support/kvqms_bis_check.h"
#include "support/kvtms_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::kvtms_domain;

kvtms_domain square(double h) { return nvtest::with_middle_nodes(nvtest::square_domain(h)); }
kvtms_domain square_with_hole(double h) { return nvtest::with_middle_nodes(nvtest::square_with_hole_domain(h)); }

struct kvtms_box_merge : nvtest::kvtms_workspace {
    std::vector<tsmo_patch> patches = std::vector<tsmo_patch>(2);
    std::vector<int32_t> neighbours;  // 4 per quadrangle of the last mesh
    int32_t nbq = 0, neq = 0;

    void TearDown() override
    {
        clear_ms(&patches[1].ms2d);
        w->tvs_glo.TC2D = nullptr;
        w->tvs_glo.ns = 0;
        nvtest::kvtms_workspace::TearDown();
    }
    ms &record() { return patches[1].ms2d; }

    // The all-quadrangle mesh of d, handed over in the patch's record as the
    // classic patch meshing keeps it.
    void quadrangles(const kvtms_domain &d, double h)
    {
        std::snprintf(w->env.element, sizeof w->env.element, "%s", "q1.1");
        std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "%s", "q1.1");
        load(d, h);
        kvtms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_alloc_arrays(w, msh()->nv, msh()->nt);
        kvqms_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const kvqms_share *q = &msh()->quad;
        ms &M = record();
        clear_ms(&M);
        std::snprintf(M.element, sizeof M.element, "%s", "q1.1");
        M.dimension = 2;
        M.nsubdomain = msh()->nsd;
        nbq = M.np = msh()->nv;
        neq = M.ne = q->ncbx;
        M.P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(M.np), sizeof(double)));
        M.F = static_cast<int32_t *>(norvane_calloc(4 * static_cast<size_t>(M.ne), sizeof(int32_t)));
        M.FRef = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(M.ne) + 1, sizeof(int32_t)));
        ASSERT_TRUE(M.P && M.F && M.FRef);
        for (int32_t k = 1; k <= M.np; ++k) {
            M.P[2 * (k - 1)] = q->qvx[k].u;
            M.P[2 * k - 1] = q->qvx[k].v;
        }
        neighbours.clear();
        for (int32_t c = 1; c <= M.ne; ++c) {
            for (int k = 0; k < 4; ++k) {
                M.F[4 * (c - 1) + k] = q->cbx[c].v[k];
                neighbours.push_back(q->cbx[c].adj[k]);
            }
            M.FRef[c] = q->cbx[c].ref;
        }
        w->tvs_glo.TC2D = patches.data();
        w->tvs_glo.ns = 1;
        w->env.is = 1;
    }
    // The box run on the same boundary; `stages`: a table to run with.
    void box_run(const kvtms_domain &d, double h, const kvtms_stage_table *stages = nullptr)
    {
        w->env.box = 1;
        load(d, h);
        if (stages) msh()->stages = stages;
        kvtms_mesh(w);
        msh()->stages = kvtms_default_stages();
        w->env.box = 0;
    }
};

// The element's distinct nodes (a triangle A B C C gives A B C).
std::vector<int32_t> corners_of(const int32_t *f)
{
    std::vector<int32_t> v(f, f + 4);
    if (v[3] == v[2]) v.pop_back();
    return v;
}

// Checks the merged mesh (4 nodes per element): the counts, the appended
// triangles on boundary points and corners only, every element
// counter-clockwise, each inner side in two elements the opposite ways, and
// the whole box covered.
void check_merged(const ms &M, int32_t nbq, int32_t neq, int32_t nbv, int32_t nx)
{
    ASSERT_EQ(M.np, nbq + 4);
    ASSERT_EQ(M.ne, neq + nx);
    auto uv = [&](int32_t k) { return std::make_pair(M.P[2 * (k - 1)], M.P[2 * k - 1]); };
    auto corner = [&](int32_t k) { return k > nbq && k <= nbq + 4; };
    std::set<std::pair<int32_t, int32_t>> directed;
    double area = 0.0;
    for (int32_t e = 1; e <= M.ne; ++e) {
        const std::vector<int32_t> v = corners_of(M.F + 4 * (e - 1));
        if (e > neq) {
            EXPECT_EQ(v.size(), 3u) << "element " << e;
            EXPECT_EQ(M.FRef[e], 0) << "element " << e;
            for (int32_t a : v) EXPECT_TRUE(a <= nbv || corner(a)) << "element " << e << " uses vertex " << a;
        }
        double a2 = 0.0;
        for (size_t k = 0; k < v.size(); ++k) {
            const int32_t a = v[k], b = v[(k + 1) % v.size()];
            ASSERT_TRUE(a >= 1 && a <= M.np && b >= 1 && b <= M.np) << "element " << e;
            a2 += uv(a).first * uv(b).second - uv(b).first * uv(a).second;
            EXPECT_TRUE(directed.insert({a, b}).second) << "edge " << a << "-" << b << " twice";
        }
        EXPECT_GT(a2, 0.0) << "element " << e;
        area += 0.5 * a2;
    }
    for (const auto &e : directed)
        EXPECT_TRUE(directed.count({e.second, e.first}) || (corner(e.first) && corner(e.second)))
            << "edge " << e.first << "-" << e.second << " has one side";
    double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
    for (int32_t k = nbq + 1; k <= nbq + 4; ++k) {
        lo[0] = std::min(lo[0], uv(k).first);
        hi[0] = std::max(hi[0], uv(k).first);
        lo[1] = std::min(lo[1], uv(k).second);
        hi[1] = std::max(hi[1], uv(k).second);
    }
    EXPECT_NEAR(area, (hi[0] - lo[0]) * (hi[1] - lo[1]), 1e-9 * (hi[0] - lo[0]) * (hi[1] - lo[1]));
}

struct merge_case {
    const char *name;
    kvtms_domain (*domain)(double h);
    double h;
};

class kvtms_box_merge_memory : public kvtms_box_merge, public ::testing::WithParamInterface<merge_case> {};

TEST_P(kvtms_box_merge_memory, appends_the_box_triangles_and_corners_to_the_quadrangles)
{
    const merge_case &c = GetParam();
    const kvtms_domain d = c.domain(c.h);
    ASSERT_NO_FATAL_FAILURE(quadrangles(d, c.h));
    const std::vector<double> points(record().P, record().P + 2 * nbq);
    const std::vector<int32_t> elements(record().F, record().F + 4 * neq);
    box_run(d, c.h);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_STREQ(w->env.element_bms, "q1.1");
    const ms &M = record();
    ASSERT_NO_FATAL_FAILURE(check_merged(M, nbq, neq, msh()->nbv, msh()->nt));
    // the quadrilateral mesh itself is unchanged
    EXPECT_TRUE(std::equal(points.begin(), points.end(), M.P));
    EXPECT_TRUE(std::equal(elements.begin(), elements.end(), M.F));
}

INSTANTIATE_TEST_SUITE_P(domains, kvtms_box_merge_memory,
                         ::testing::Values(merge_case{"square", square, 0.1},
                                           merge_case{"square_with_hole", square_with_hole, 0.05}),
                         [](const ::testing::TestParamInfo<merge_case> &info) { return std::string(info.param.name); });

// A quadratic box run: the boundary edges carry their quarter nodes, which
// become the middle nodes of the appended triangles' boundary sides; every
// other side has none.  The quadrilateral mesh is its boundary alone.
TEST_F(kvtms_box_merge, quadratic_triangles_take_the_boundary_quarter_nodes)
{
    const double h = 0.05;
    const kvtms_domain fine = nvtest::square_domain(h);
    kvtms_domain d = nvtest::with_middle_nodes(nvtest::with_middle_nodes(fine));
    const kvtms_domain halves = nvtest::with_middle_nodes(fine);
    std::map<std::pair<int32_t, int32_t>, int32_t> quarter;  // end points -> node
    for (const auto &e : halves.edges) quarter[{std::min(e.a, e.b), std::max(e.a, e.b)}] = e.mid;
    ms &M = record();
    std::snprintf(M.element, sizeof M.element, "%s", "q2.1");
    M.dimension = 2;
    M.nsubdomain = 1;
    nbq = M.np = static_cast<int32_t>(d.u.size());
    M.P = static_cast<double *>(norvane_calloc(2 * static_cast<size_t>(M.np), sizeof(double)));
    ASSERT_NE(M.P, nullptr);
    for (int32_t k = 1; k <= M.np; ++k) {
        M.P[2 * (k - 1)] = d.u[static_cast<size_t>(k - 1)];
        M.P[2 * k - 1] = d.v[static_cast<size_t>(k - 1)];
    }
    w->tvs_glo.TC2D = patches.data();
    w->tvs_glo.ns = 1;
    w->env.is = 1;
    std::snprintf(w->env.element, sizeof w->env.element, "%s", "q2.1");
    std::snprintf(w->env.element_mc, sizeof w->env.element_mc, "%s", "q2.1");
    w->env.box = 1;
    load(d, 2 * h);
    // five-node edges: a, q1, mid, q3, b
    for (int32_t k = 1; k <= msh()->ne; ++k) {
        kvtms_edge &e = msh()->ee[k];
        e.q1 = quarter.at({std::min(e.a, e.mid), std::max(e.a, e.mid)});
        e.q3 = quarter.at({std::min(e.mid, e.b), std::max(e.mid, e.b)});
    }
    kvtms_mesh(w);
    w->env.box = 0;
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(M.ne, msh()->nt);
    ASSERT_EQ(M.np, nbq + 4);
    int32_t boundary_sides = 0;
    for (int32_t e = 1; e <= M.ne; ++e) {
        const int32_t *f = M.F + 8 * (e - 1);
        EXPECT_EQ(f[3], f[2]) << "element " << e;
        EXPECT_EQ(f[6], 0) << "element " << e;
        const int32_t sides[3][3] = {{f[0], f[1], f[4]}, {f[1], f[2], f[5]}, {f[2], f[0], f[7]}};
        for (const auto &s : sides) {
            const auto it = quarter.find({std::min(s[0], s[1]), std::max(s[0], s[1])});
            EXPECT_EQ(s[2], it == quarter.end() ? 0 : it->second) << "element " << e;
            boundary_sides += it != quarter.end();
        }
    }
    EXPECT_EQ(boundary_sides, static_cast<int32_t>(quarter.size()));
}

// A failed allocation leaves the record as it was, so that a second try
// merges the same mesh.
TEST_F(kvtms_box_merge, an_allocation_failure_keeps_the_quadrilateral_mesh)
{
    const double h = 0.1;
    const kvtms_domain d = square(h);
    ASSERT_NO_FATAL_FAILURE(quadrangles(d, h));
    kvtms_stage_table stages = *kvtms_default_stages();
    stages.merge_box_mesh = nullptr;
    box_run(d, h, &stages);
    ASSERT_EQ(w->err.status, 4);
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        tvw_clear_error(w);
        kvtms_merge_box_mesh(w);
        if (w->err.status == 0) return true;
        EXPECT_EQ(w->err.status, 2);
        EXPECT_EQ(record().np, nbq);
        EXPECT_EQ(record().ne, neq);
        return false;
    });
    EXPECT_GE(met, 3);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NO_FATAL_FAILURE(check_merged(record(), nbq, neq, msh()->nbv, msh()->nt));
}

TEST_F(kvtms_box_merge, without_a_patch_mesh_nothing_is_merged)
{
    const kvtms_domain d = square(0.1);
    ASSERT_NO_FATAL_FAILURE(quadrangles(d, 0.1));
    w->env.is = 2;  // no such patch
    box_run(d, 0.1);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_EQ(record().np, nbq);
    EXPECT_EQ(record().ne, neq);
}

TEST_F(kvtms_box_merge, file_mode_completes_the_neighbour_section)
{
    const double h = 0.1;
    const kvtms_domain d = square(h);
    ASSERT_NO_FATAL_FAILURE(quadrangles(d, h));
    // the box run up to its merge
    kvtms_stage_table stages = *kvtms_default_stages();
    stages.merge_box_mesh = nullptr;
    box_run(d, h, &stages);
    ASSERT_EQ(w->err.status, 4);
    tvw_clear_error(w);
    nvtest::temp_dir dir;
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", dir.path.c_str());
    std::snprintf(w->env.prefix, sizeof w->env.prefix, "%s", "patch");
    const std::string stem = dir.file("patch." + std::to_string(w->env.geom) + "." + std::to_string(msh()->adapt_it));
    {
        FILE *f = std::fopen((stem + ".ms-").c_str(), "w");
        ASSERT_NE(f, nullptr);
        const ms &M = record();
        std::fprintf(f, "q1.1\n%d %d %d\n", M.np, M.ne, M.nsubdomain);
        for (int32_t k = 1; k <= M.np; ++k) std::fprintf(f, "%1.17e %1.17e\n", M.P[2 * (k - 1)], M.P[2 * k - 1]);
        for (int32_t e = 0; e < M.ne; ++e)
            std::fprintf(f, "%d %d %d %d %d\n", M.F[4 * e], M.F[4 * e + 1], M.F[4 * e + 2], M.F[4 * e + 3], M.FRef[e + 1]);
        std::fprintf(f, "supplement\n");
        for (int32_t e = 0; e < M.ne; ++e)
            std::fprintf(f, "%d %d %d %d\n", neighbours[4 * e], neighbours[4 * e + 1], neighbours[4 * e + 2],
                         neighbours[4 * e + 3]);
        std::fprintf(f, "degelem\n1\n5 6 7\n");
        std::fclose(f);
    }
    w->env.communication = 1;
    w->env.adjacency = 1;
    w->env.metric_flag = 1;
    kvtms_merge_box_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    std::snprintf(w->fname, sizeof w->fname, "%s", (stem + ".ms").c_str());
    ms R{};
    read_ms(w, &R);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int32_t nx = msh()->nt;
    ASSERT_NO_FATAL_FAILURE(check_merged(R, nbq, neq, msh()->nbv, nx));
    ASSERT_NE(R.adjacency, nullptr);
    EXPECT_TRUE(std::equal(neighbours.begin(), neighbours.end(), R.adjacency));
    EXPECT_EQ(R.ndegelem, 1);
    // The appended triangles name each other, and 0 across the domain
    // boundary and the box.
    std::map<std::pair<int32_t, int32_t>, int32_t> owner;
    for (int32_t e = neq + 1; e <= R.ne; ++e) {
        const int32_t *f = R.F + 4 * (e - 1);
        for (int k = 0; k < 4; ++k) owner[{f[k], f[(k + 1) % 4]}] = e;
    }
    int32_t open = 0;
    for (int32_t e = neq + 1; e <= R.ne; ++e) {
        const int32_t *f = R.F + 4 * (e - 1), *n = R.adjacency + 4 * (e - 1);
        EXPECT_EQ(n[2], 0) << "element " << e;
        for (int k : {0, 1, 3}) {
            const auto across = owner.find({f[(k + 1) % 4], f[k]});
            EXPECT_EQ(n[k], across == owner.end() ? 0 : across->second) << "element " << e << " side " << k;
            open += n[k] == 0;
        }
    }
    EXPECT_EQ(open, 2 * static_cast<int32_t>(d.edges.size()) + 4);
    clear_ms(&R);
}

}  // namespace
