// Normals at the points of the classic patch meshes, from the surface, from
// the mesh and from both, on the models of the meshing pass: unit, along
// the true normal, one orientation for the whole closed surface, one normal
// per patch at a shared point; the null derivative and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/point_normals.h"
#include "support/classic_cad_model.h"

namespace {

using nvtest::classic_cad_model;

constexpr double pi = 3.14159265358979323846;

// Each test calls mesh first, since points, xyz and normals read the patch tables that tvs_mesh
// leaves in w. Patch, point and curve numbers start at 1.
struct normals_fixture : classic_cad_model {
    void mesh(nvtest::model_builder make, const char *element, double h)
    {
        reopen();
        open_cad(make);
        use_constant_size(h);
        // The element name goes into both settings blocks, and the size and orientation are set
        // too, before tvs_mesh runs.
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        w->tvsenv.surforient = 1;
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
    // The last four points of a patch mesh are the mesher's box points, not surface points, so np
    // = 8 leaves 4 to check.
    int32_t points(int32_t is) const { return w->tvs_glo.TC2D[is].ms2d.np - 4; }
    const double *xyz(int32_t is, int32_t k) const
    {
        // iglops turns the patch's local number into a global one, also counted from 1. Global
        // vertex 5 therefore starts at offset 12 in the packed coordinates.
        return w->tvs_glo.vertices_xyz + 3 * (w->tvs_glo.TC2D[is].iglops[k] - 1);
    }
    std::vector<double> normals(void (*op)(tvw *, int32_t, double *), int32_t is)
    {
        // The fill of 7.0 makes an entry that op leaves unwritten show up: its squared length
        // would be 147, not 1.
        std::vector<double> n(3 * static_cast<size_t>(points(is)), 7.0);
        op(w, is, n.data());
        return n;
    }
};

double dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The outward normal of the model at a point, for the sphere and the box.
void outward(const char *model, const double *p, double n[3])
{
    // The sphere is centred on the origin, so the position divided by its length is the outward
    // normal.
    if (!std::strcmp(model, "sphere")) {
        const double r = std::sqrt(dot(p, p));
        for (int c = 0; c < 3; ++c) n[c] = p[c] / r;
        return;
    }
    // the box [0, 2] x [0, 1] x [0, 1]: the nearest face (unused at edges)
    const double hi[3] = {2, 1, 1};
    // Keeps the smallest distance to the six planes. For (2, 0.5, 0.5) the plane x = 2 gives 0,
    // and the later 0.5 distances do not replace it, so the normal is (1, 0, 0). The strict
    // comparison leaves a tie to the plane tried first.
    double best = 1e30;
    for (int c = 0; c < 3; ++c) {
        for (int side = 0; side < 2; ++side) {
            const double d = side ? hi[c] - p[c] : p[c];
            if (d < best) {
                best = d;
                n[0] = n[1] = n[2] = 0.0;
                n[c] = side ? 1.0 : -1.0;
            }
        }
    }
}

TEST_F(normals_fixture, the_three_normals_are_unit_and_follow_the_surface_with_one_orientation)
{
    const struct {
        const char *name;
        nvtest::model_builder make;
    } models[] = {{"sphere", nvtest::make_sphere}, {"box", nvtest::make_box}};
    for (const auto &m : models)
        for (const char *element : {"p1", "q1.0", "q1.1"}) {
            SCOPED_TRACE(std::string(m.name) + " " + element);
            mesh(m.make, element, 0.25);
            const tvw_tvs_glo &g = w->tvs_glo;
            // Zero means not yet known. The first interior point sets the sign, and it is kept
            // across the patches so that one patch turned the other way fails.
            double orientation = 0.0;  // +1 outward, -1 inward, for every patch
            for (int32_t is = 1; is <= g.ns; ++is) {
                const auto cont = normals(set_normals_cont, is), disc = normals(set_normals_disc, is),
                           comb = normals(set_normals_comb, is);
                ASSERT_EQ(w->err.status, 0) << w->err.text;
                const tsmo_patch &P = g.TC2D[is];
                for (int32_t k = 1; k <= points(is); ++k) {
                    SCOPED_TRACE(k);
                    const double *c = &cont[3 * (k - 1)], *d = &disc[3 * (k - 1)], *b = &comb[3 * (k - 1)];
                    // a point of a pole whose elements all collapse there has no mesh normal
                    const bool pole = !std::strcmp(m.name, "sphere") && std::fabs(xyz(is, k)[2]) > 1.0 - 1e-9;
                    // At a pole a zero mesh normal is accepted, but a nonzero one must still be
                    // unit, and then the combined one as well.
                    if (!pole || dot(d, d) > 0.0) {
                        EXPECT_NEAR(dot(d, d), 1.0, 1e-12);
                        EXPECT_NEAR(dot(b, b), 1.0, 1e-12);
                    }
                    if (k > P.npb) {  // a surface normal exists inside the patch
                        double n[3] = {0, 0, 0};
                        outward(m.name, xyz(is, k), n);
                        EXPECT_NEAR(dot(c, c), 1.0, 1e-12);
                        const double s = dot(c, n);
                        // The line of the normal is checked apart from its sign, because either
                        // orientation is valid as long as the whole model shares it.
                        EXPECT_NEAR(std::fabs(s), 1.0, 1e-9);
                        if (orientation == 0.0) orientation = s > 0 ? 1.0 : -1.0;
                        EXPECT_GT(s * orientation, 0.0);
                        // The mesh normal comes from flat elements, so on the sphere it only
                        // approximates the true one; 0.8 allows about 37 degrees.
                        EXPECT_GT(dot(d, n) * orientation, 0.8);
                        // Exact equality: where the surface normal exists and the mesh agrees with
                        // it, the combined result is that same value, not an average.
                        for (int j = 0; j < 3; ++j) EXPECT_EQ(b[j], c[j]);
                    }
                }
            }
            // Without an interior point the checks above would be skipped, and the test would pass
            // without comparing anything to the model.
            EXPECT_NE(orientation, 0.0);
        }
}

TEST_F(normals_fixture, a_point_shared_by_two_patches_gets_each_patchs_own_normal)
{
    mesh(nvtest::make_box, "p1", 0.25);
    const tvw_tvs_glo &g = w->tvs_glo;
    // the box corner vertex 1 at (0, 0, 0) lies in three faces at right angles
    std::vector<std::vector<double>> at_corner;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const auto disc = normals(set_normals_disc, is);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t k = 1; k <= points(is); ++k)
            if (g.TC2D[is].iglops[k] == g.C3D.TC[1].iglopc[1] && g.C3D.TC[1].iglopc[1] >= 1) {
                const double *d = &disc[3 * (k - 1)];
                at_corner.push_back({d[0], d[1], d[2]});
            }
    }
    // Three entries mean one normal per face at the corner, not one averaged over the faces.
    ASSERT_EQ(at_corner.size(), 3u);
    for (size_t a = 0; a < 3; ++a)
        for (size_t b = a + 1; b < 3; ++b) EXPECT_NEAR(dot(at_corner[a].data(), at_corner[b].data()), 0.0, 1e-9);
}

TEST_F(normals_fixture, a_mesh_normal_against_the_surface_normal_stays_and_is_reported)
{
    mesh(nvtest::make_box, "p1", 0.5);
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t is = 1;
    // Taken before the elements are turned, as the reference for the surface side.
    const auto cont = normals(set_normals_cont, is);
    ms &m = g.TC2D[is].ms2d;
    // Swapping the first two corners turns triangle (1, 2, 3) into (2, 1, 3), which reverses its
    // normal while the surface stays as it was.
    for (int32_t e = 1; e <= m.ne; ++e) std::swap(m.F[3 * (e - 1)], m.F[3 * (e - 1) + 1]);
    w->env.verb = 90;
    out.lines.clear();
    const auto comb = normals(set_normals_comb, is);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    int32_t reports = 0;
    // Adds one only for a line that begins with the message.
    for (const auto &line : out.lines) reports += line.find("set_normals_comb: normal discrepancy") == 0;
    int32_t interior = 0;
    for (int32_t k = g.TC2D[is].npb + 1; k <= points(is); ++k, ++interior)
        EXPECT_LT(dot(&comb[3 * (k - 1)], &cont[3 * (k - 1)]), -0.99) << k;
    EXPECT_GT(interior, 0);
    // A lower bound only, since boundary points may be reported too.
    EXPECT_GE(reports, interior);
    EXPECT_NE(out.joined().find("  discrete   normal "), std::string::npos);
}

TEST_F(normals_fixture, the_null_derivative_the_angle_and_the_refusals)
{
    mesh(nvtest::make_box, "p2", 0.5);
    out.lines.clear();
    // x and sv have lengths 3 and 2, so their cross product is (0, 0, 6), which comes back as the
    // unit vector (0, 0, 1).
    const double su[3] = {0, 0, 0}, sv[3] = {0, 2, 0}, x[3] = {3, 0, 0};
    double r[3] = {9, 9, 9};
    int32_t flag = 0;
    crosspro_deriv(w, 4, su, sv, r, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(r[0] * r[0] + r[1] * r[1] + r[2] * r[2], 0.0);
    EXPECT_TRUE(out.sent("crosspro_deriv: Su is null 4\n"));
    crosspro_deriv(w, 4, x, sv, r, &flag);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(r[2], 1.0);
    // the quadratic mesh has surface normals but no mesh normals
    const auto cont = normals(set_normals_cont, 1);
    EXPECT_EQ(w->err.status, 0) << w->err.text;
    normals(set_normals_disc, 1);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_EQ(std::string(w->err.text), "set_normals_disc: element p2\n");
    // The last refusal below expects the same status code, so an error left standing here could
    // hide a missing one there.
    tvw_clear_error(w);
    // the angle at a box corner between two of its edges, and a null side
    const tvw_tvs_glo &g = w->tvs_glo;
    const int32_t corner = g.C3D.TC[1].iglopc[1];
    std::vector<int32_t> ends;
    for (int32_t c = 1; c <= g.ncglo; ++c) {
        const tsmo_curve &C = g.C3D.TC[c];
        // The neighbour of the corner along the curve is the second point if the curve starts
        // there, or the last but one if it ends there.
        if (C.iglopc[1] == corner) ends.push_back(C.iglopc[2]);
        if (C.iglopc[C.np] == corner) ends.push_back(C.iglopc[C.np - 1]);
    }
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_NEAR(vertex_angle(w, ends[0], corner, ends[1]), pi / 2, 1e-9);
    // Using the corner as its own neighbour gives a side of zero length, for which the angle is
    // exactly 0.
    EXPECT_EQ(vertex_angle(w, ends[0], corner, corner), 0.0);
    // no patch
    const int32_t ns = w->tvs_glo.ns;
    // Only the count is changed; points still reads the patch's own mesh, so the buffer keeps its
    // size. The count is put back at the end.
    w->tvs_glo.ns = 0;
    normals(set_normals_cont, 1);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
    EXPECT_EQ(std::string(w->err.text), "number of patches <= 0\n");
    w->tvs_glo.ns = ns;
}

}  // namespace
