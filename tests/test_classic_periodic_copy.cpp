// Mesh copies of the periodic patches of the classic model, on a pass over
// the periodic squares and the parallel squares (translations) and the
// sector pair (a rotation) whose periodic tables are filled by hand
// afterwards: the copy's elements
// renumbered on the boundary only, its interior vertices the source's moved
// by the periodicity, its u, v on its own face; the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/mesh/patch_mesh.h"
#include "classic/mesh/periodic_copy.h"
#include "norvane/cad.h"
#include "support/classic_cad_model.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::classic_cad_model;

constexpr double pi = 3.14159265358979323846;

struct motion {
    double angle;     // about z, degrees
    double shift[3];  // then this translation
    void apply(const double x[3], double y[3]) const
    {
        const double a = angle * pi / 180.0;
        y[0] = std::cos(a) * x[0] - std::sin(a) * x[1] + shift[0];
        y[1] = std::sin(a) * x[0] + std::cos(a) * x[1] + shift[1];
        y[2] = x[2] + shift[2];
    }
};

struct model_case {
    const char *name;
    nvtest::model_builder make;
    std::vector<int32_t> edge_start, edge_members;  // the edge classes, as for the session's tables
    motion m;
    // how far the curve points of the two patches are from images of each
    // other: the classic mesher's own curves are discretized one by one
    double curve_tolerance;
};

const model_case cases[] = {
    {"periodic squares", nvtest::make_periodic_squares, {0, 0, 2, 4, 6, 8}, {1, 5, 2, 6, 3, 7, 4, 8},
     {0.0, {2.0, 0.0, 0.0}}, 1e-9},
    // no edge periodicity declared: the partners come from the classes
    {"parallel squares", nvtest::make_parallel_squares, {0, 0, 2, 4, 6, 8}, {1, 5, 2, 6, 3, 7, 4, 8},
     {0.0, {0.0, 0.0, 0.1}}, 1e-9},
    // the rays 1, 3 and 6 make one class: the declarations tell the partners
    {"sector pair", nvtest::make_sector_pair, {0, 0, 3, 5, 7}, {1, 3, 6, 2, 5, 4, 7}, {60.0, {0.0, 0.0, 0.0}}, 1e-3},
};

struct periodic_copy : classic_cad_model {
    // the tables, as the session's input preparation would give them
    std::vector<int32_t> face_start{0, 0, 2}, face_members{1, 2};
    std::vector<int32_t> edge_start, edge_members;

    void mesh(const model_case &c, const char *element)
    {
        reopen();
        open_cad(c.make);
        use_constant_size(0.25);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        edge_start = c.edge_start;
        edge_members = c.edge_members;
        services.has_periodicity = 1;
        services.face_classes = tvs_classes{1, face_start.data(), face_members.data(), nullptr};
        services.edge_classes = tvs_classes{static_cast<int32_t>(edge_start.size()) - 2, edge_start.data(),
                                            edge_members.data(), nullptr};
    }
    const double *vertex(int32_t v) const { return w->tvs_glo.vertices_xyz + 3 * (v - 1); }
};

void expect_near3(const double *a, const double *b, double tolerance)
{
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(a[c], b[c], tolerance) << c;
}

TEST_F(periodic_copy, a_copy_is_the_source_moved_by_the_periodicity_and_lies_on_its_own_face)
{
    for (const auto &c : cases)
        for (const char *element : {"p1", "q1.0"}) {
            SCOPED_TRACE(std::string(c.name) + " " + element);
            mesh(c, element);
            tvw_tvs_glo &g = w->tvs_glo;
            ASSERT_EQ(g.ns, 2);
            const int32_t nodes = element[0] == 'q' ? 4 : 3;
            put_ms(w, 2, 1, 0);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const tsmo_patch &S = g.TC2D[1], &T = g.TC2D[2];
            ASSERT_EQ(T.ms2d.ne, S.ms2d.ne);
            ASSERT_EQ(T.ms2d.np, S.ms2d.np);
            EXPECT_STREQ(T.ms2d.element, S.ms2d.element);
            // boundary nodes renumbered to their images, interior nodes kept
            for (int32_t k = 0; k < nodes * S.ms2d.ne; ++k) {
                const int32_t v = S.ms2d.F[k];
                if (v > S.npb) {
                    EXPECT_EQ(T.ms2d.F[k], v);
                    continue;
                }
                double x[3], y[3], image[3];
                ASSERT_EQ(tvs_boundary_point_xyz(w, 1, v, x), 0);
                ASSERT_EQ(tvs_boundary_point_xyz(w, 2, T.ms2d.F[k], y), 0);
                c.m.apply(x, image);
                expect_near3(y, image, c.curve_tolerance);
            }
            for (int32_t e = 1; e <= S.ms2d.ne; ++e) EXPECT_EQ(T.ms2d.FRef[e], S.ms2d.FRef[e]);
            // assembled: interior vertices moved by the motion between the
            // two boundaries, put on face 2 at their u, v
            SetIglops(w, 2);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            MapMeshes(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            double o[3], R[9], t[3], image[3];
            map_periodic_edge_vertices(w, 2, 1, o, R, t);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            c.m.apply(o, image);
            expect_near3(t, image, c.curve_tolerance);
            const double a = c.m.angle * pi / 180.0;
            const double rotation[9] = {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
            for (int j = 0; j < 9; ++j) EXPECT_NEAR(R[j], rotation[j], c.curve_tolerance) << j;
            // the inversion stops this near the moved position
            const double inversion_tolerance =
                1e-5 * std::sqrt(std::pow(g.bb_max[0] - g.bb_min[0], 2) + std::pow(g.bb_max[1] - g.bb_min[1], 2) +
                                 std::pow(g.bb_max[2] - g.bb_min[2], 2));
            ASSERT_GT(S.ms2d.np - 4, S.npb);
            for (int32_t k = 1; k <= S.ms2d.np - 4; ++k) {
                SCOPED_TRACE(k);
                double on_face[3];
                const double *x = vertex(S.iglops[k]);
                if (k > S.npb) {
                    const double d[3] = {x[0] - o[0], x[1] - o[1], x[2] - o[2]};
                    for (int r = 0; r < 3; ++r)
                        image[r] = R[3 * r] * d[0] + R[3 * r + 1] * d[1] + R[3 * r + 2] * d[2] + t[r];
                    expect_near3(vertex(T.iglops[k]), image, inversion_tolerance);
                    ASSERT_EQ(norvane_cad_face_surface(faces[2], T.ms2d.P + 2 * (k - 1), on_face, nullptr, nullptr,
                                                       nullptr, nullptr, nullptr),
                              0);
                    expect_near3(on_face, vertex(T.iglops[k]), 1e-9);
                } else {  // a curve point: placed by its curve, its u, v from the patch's curve
                    c.m.apply(x, image);
                    expect_near3(vertex(T.iglops[k]), image, c.curve_tolerance);
                }
            }
        }
}

TEST_F(periodic_copy, a_quadratic_copy_renumbers_its_boundary_nodes_and_cannot_be_placed)
{
    mesh(cases[0], "p2");
    tvw_tvs_glo &g = w->tvs_glo;
    put_ms(w, 2, 1, 0);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tsmo_patch &S = g.TC2D[1], &T = g.TC2D[2];
    EXPECT_STREQ(T.ms2d.element, "p2");
    int32_t boundary_nodes = 0;
    for (int32_t k = 0; k < 6 * S.ms2d.ne; ++k) {
        if (S.ms2d.F[k] >= 1 && S.ms2d.F[k] <= S.npb) {
            ++boundary_nodes;
            EXPECT_GE(T.ms2d.F[k], 1);
            EXPECT_LE(T.ms2d.F[k], T.npb);
        } else {
            EXPECT_EQ(T.ms2d.F[k], S.ms2d.F[k]);
        }
    }
    EXPECT_GT(boundary_nodes, 0);
    SetIglops(w, 2);
    MapMeshes(w);
    EXPECT_EQ(w->err.status, 98);
    EXPECT_EQ(std::string(w->err.text), "error 98\n");
}

TEST_F(periodic_copy, copies_that_cannot_be_made_are_refused)
{
    const struct {
        const char *name;
        void (*spoil)(periodic_copy *);
        int32_t background;
        int32_t status;
    } refusals[] = {
        {"another boundary point count", [](periodic_copy *f) { f->w->tvs_glo.TC2D[2].npb += 1; }, 0, 1},
        {"an edge with no partner", [](periodic_copy *f) { f->w->tvs_glo.TSMO[2].TC[1].refc = 99; }, 0, 1},
        {"a background patch that was not meshed", [](periodic_copy *) {}, 1, TVW_ERR_DATA},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        mesh(cases[0], "p1");
        r.spoil(this);
        put_ms(w, 2, 1, r.background);
        EXPECT_EQ(w->err.status, r.status);
    }
}

TEST_F(periodic_copy, every_allocation_failure_of_a_copy_is_code_2_and_leaks_nothing)
{
    auto copy = [this]() {
        put_ms(w, 2, 1, 0);
        if (!w->err.status) SetIglops(w, 2);
        if (!w->err.status) MapMeshes(w);
    };
    mesh(cases[0], "p1");
    norvane_alloc_test_reset();
    copy();
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int64_t calls = norvane_alloc_test_call_count();
    ASSERT_GT(calls, 0);
    // the CAD models go with their context
    auto release = [this]() {
        close();
        norvane_context_delete(context);
        context = nullptr;
    };
    release();
    ASSERT_TRUE(open());
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        close();
        const int64_t live = norvane_alloc_test_live_blocks();
        mesh(cases[0], "p1");
        norvane_alloc_test_fail_at(n, 0);
        copy();
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(failed);
        EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << w->err.text;
        release();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        ASSERT_TRUE(open());
    }
}

}  // namespace
