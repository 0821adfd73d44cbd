// The debug files of what the classic mesher hands to the triangle mesher:
// the boundary of a patch of a classic pass (in (u, v) and on its face) and
// a background size mesh with its ellipses, read back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "classic/debug/boundary_writers.h"
#include "classic/mesh/patch_mesh.h"
#include "domainmesh/kvtms.h"
#include "support/classic_result_fixture.h"
#include "support/output_checks.h"
#include "support/test_util.h"

namespace {

struct boundary_files : nvtest::classic_result_fixture {
    nvtest::temp_dir dir;

    std::string name(const std::string &file)
    {
        const std::string path = dir.file(file);
        std::snprintf(w->fname, sizeof w->fname, "%s", path.c_str());
        return path;
    }
};

TEST_F(boundary_files, the_boundary_handed_over_lists_its_points_and_the_element_edges_of_every_curve)
{
    for (const char *element : {"p1", "p2"}) {
        SCOPED_TRACE(element);
        mesh(nvtest::make_box, element, 0.3);
        constexpr int32_t is = 2;  // the face x = 2
        // hand the boundary over again, with the counts the patch meshing gives it
        tsmo_patch &P = w->tvs_glo.TC2D[is];
        const int32_t nsa = element[1] == '2' ? 2 : 1;
        size_t segments = 0;
        for (int32_t ic = 1; ic <= P.nc; ++ic) segments += static_cast<size_t>(P.TC[ic].np - 1);
        P.ms2d.np = P.npb + w->tvs_glo.TSMO[is].np;
        P.ms2d.nedge = static_cast<int32_t>(segments) / nsa;
        kvtms_alloc_arrays(w);  // the pass released its arrays
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        put_dc(w, is);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t dimension : {2, 3}) {
            SCOPED_TRACE(dimension);
            const std::string path = name("dc-" + std::to_string(dimension) + ".mesh");
            write_intermed_dis(w, is, dimension);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const nvtest::mesh_file f = nvtest::read_mesh_file(path);
            ASSERT_TRUE(f.ended);
            EXPECT_EQ(f.dimension, dimension);
            const auto &points = f["Vertices"];
            ASSERT_EQ(points.size(), static_cast<size_t>(w->msh->nv));
            if (dimension == 3) {
                for (const auto &p : points) EXPECT_NEAR(p[0], 2.0, 1e-12);
            }
            ASSERT_EQ(f["Edges"].size(), segments);
            for (const auto &e : f["Edges"]) {
                for (size_t k = 0; k < 2; ++k) {
                    EXPECT_GE(e[k], 1);
                    EXPECT_LE(e[k], static_cast<double>(points.size()));
                }
                EXPECT_GE(e[2], 1);
                EXPECT_LE(e[2], P.nc);
            }
        }
    }
    // the file-exchange mode keeps no arrays: nothing is written
    w->env.communication = 1;
    const std::string path = name("none.mesh");
    write_intermed_dis(w, 2, 2);
    EXPECT_TRUE(out.sent("write_intermed_dis: communication must be different from 1\n"));
    EXPECT_FALSE(nvtest::read_mesh_file(path).read);
}

TEST_F(boundary_files, the_background_sizes_are_drawn_as_ellipses_around_their_points)
{
    mesh(nvtest::make_box, "p1", 0.5);
    // a background of two points inside, two triangles (one of them using a
    // box corner) and the four corners last
    const kvtms_input_counts counts{8, 8, 6, 2};
    ASSERT_NE(kvtms_msh_get(w), nullptr);
    w->tvsenv.background = 1;  // a later pass: the background arrays are allocated
    kvtms_alloc_input(w, &counts);
    ASSERT_EQ(w->err.status, 0);
    kvtms_msh *m = w->msh;
    ASSERT_GT(m->bvx_cap, 6);
    ASSERT_GT(m->bsx_cap, 2);
    m->nbgv = 6;
    m->nbgt = 2;
    const double h[2] = {0.5, 0.25};
    for (int32_t i = 1; i <= 6; ++i) m->bvx[i] = kvtms_bg_vertex{};
    for (int32_t i = 1; i <= 2; ++i) {
        m->bvx[i].u = i, m->bvx[i].v = 0.5;
        m->bvx[i].m11 = m->bvx[i].m22 = 1.0 / (h[i - 1] * h[i - 1]);
    }
    m->bsx[1] = kvtms_bg_triangle{};
    m->bsx[2] = kvtms_bg_triangle{};
    m->bsx[1].v[0] = 1, m->bsx[1].v[1] = 2, m->bsx[1].v[2] = 3, m->bsx[1].ref = 7;
    m->bsx[2].v[0] = 1, m->bsx[2].v[1] = 2, m->bsx[2].v[2] = 2, m->bsx[2].ref = 8;  // clear of the corners
    const std::string path = name("hs.mesh");
    write_intermed_hs(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const nvtest::mesh_file f = nvtest::read_mesh_file(path);
    ASSERT_TRUE(f.ended);
    EXPECT_EQ(f.dimension, 2);
    const auto &v = f["Vertices"];
    ASSERT_EQ(v.size(), 34u);
    for (size_t i = 0; i < 2; ++i)
        for (size_t j = 0; j < 16; ++j) {
            const auto &p = v[2 + 16 * i + j];
            EXPECT_NEAR(std::hypot(p[0] - v[i][0], p[1] - v[i][1]), h[i], 1e-5);
            EXPECT_EQ(p[2], 1);
        }
    ASSERT_EQ(f["Edges"].size(), 32u);
    EXPECT_EQ(f["Edges"][15][0], 18);  // the first ellipse closes on its first point
    EXPECT_EQ(f["Edges"][15][1], 3);
    ASSERT_EQ(f["Triangles"].size(), 1u);
    EXPECT_EQ(f["Triangles"][0][3], 8);
}

}  // namespace
