// The classic mesher's 3D curve discretization and the 2D boundaries of its
// patches, on models built by init_mesh_cont over the test CAD models with a
// constant size, and the small stack and strip operations beside them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "classic/mesh/curve_discretization.h"
#include "classic/mesh/patch_boundary.h"
#include "classic/mesh/patch_mesh.h"
#include "domainmesh/kvtms.h"
#include "classic/mesh/surface_orientation.h"
#include <map>
#include <utility>
#include "classic/model/model_build.h"
#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/classic_cad_model.h"
#include "support/models.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::classic_cad_model;

// Pairs a model builder with the label that SCOPED_TRACE prints, so a failure inside the nested
// loops names its model. The builder is also compared by address where one model needs an extra
// check, so the label can be changed freely.
struct model_case {
    const char *name;
    nvtest::model_builder make;
};

const model_case models[] = {
    {"box", nvtest::make_box},
    {"cylinder", nvtest::make_cylinder},
    {"sphere", nvtest::make_sphere},
    {"torus", nvtest::make_torus},
    {"square with a hole", nvtest::make_square_with_hole},
    {"two squares", nvtest::make_two_squares},
};

const char *const elements[] = {"p1", "p2", "q1.0", "q1.1"};

// Takes pointers to packed coordinate triples. In the curve records the scalar arrays are indexed
// from 1 but the triples start at offset 0, so point j is passed as xyz + 3 * (j - 1).
double distance(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Edges per discretization edge of the element: 2 for quadratic points and
// the full quadrangles.
int32_t points_per_edge(const char *element)
{
    // strcmp returns nonzero for a difference, so 2 is the answer for a string that is neither
    // "p1" nor "q1.0". A new linear element would have to be added here, or its curves would be
    // read as having middle points.
    return std::strcmp(element, "p1") && std::strcmp(element, "q1.0") ? 2 : 1;
}

// Every global curve of C3D: its point count fits the element, its arc
// lengths rise from 0 to the curve's length, its points lie where the
// arc length says on its representative, and its interior points carry new
// global numbers after the extremity points, one each.
void expect_global_curves(const tvw *w, double h)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const char *element = w->tvsenv.element;
    const int32_t per_edge = points_per_edge(element);
    std::set<int32_t> interior;
    int32_t interior_count = 0;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        SCOPED_TRACE(igloc);
        const tsmo_curve &C = g.C3D.TC[igloc];
        // curv_head gives the first record, counted from 1, of the global curve's list of
        // occurrences. A record in curv_list is three integers: next record, patch, curve within
        // the patch. The first occurrence serves as the representative whose polyline and arc
        // lengths the checks below compare against.
        const int32_t k = g.curv_head[igloc];
        const tsmo_curve &r = g.TSMO[g.curv_list[3 * (k - 1) + 1]].TC[g.curv_list[3 * (k - 1) + 2]];
        ASSERT_GE(C.np, 2);
        // The intervals must divide evenly into element edges: 5 points with 2 intervals per edge
        // give 4 / 2 = 2 edges, while 4 points would leave half an edge over.
        ASSERT_EQ((C.np - 1) % per_edge, 0);
        const int32_t edges = (C.np - 1) / per_edge;  // discretization edges (of size h)
        // A sense of 0 marks a curve collapsed to a pole. It has no length to divide by the size,
        // so it gets one edge whatever h is.
        if (C.sens == 0) {
            EXPECT_EQ(edges, 1);
        } else {
            // Equal end numbers mean a closed curve, which needs three edges to enclose an area;
            // with two, its edges would fall on each other. Rounding alone can miss the length in
            // sizes by 0.5, so the tolerance below leaves a little more room.
            if (C.refp1 == C.refp2) { EXPECT_GE(edges, 3); }
            // edges close to the size: the length in sizes rounded
            EXPECT_NEAR(edges, r.s3d[r.np] / h, 0.75) << r.s3d[r.np];
        }
        EXPECT_EQ(C.s3d[1], 0.0);
        EXPECT_DOUBLE_EQ(C.s3d[C.np], r.s3d[r.np]);
        for (int32_t j = 2; j <= C.np; ++j) EXPECT_GE(C.s3d[j], C.s3d[j - 1]);
        if (per_edge == 2) {  // the middle points halve their edge in arc length
            // With two intervals per edge the even indices are the middle points and the odd ones
            // the edge ends, so j = 2 is compared with points 1 and 3, and j = 4 with points 3 and
            // 5.
            for (int32_t j = 2; j < C.np; j += 2)
                EXPECT_NEAR(C.s3d[j], 0.5 * (C.s3d[j - 1] + C.s3d[j + 1]), 1e-12);
        }
        // ends are the representative's ends; every point on its polyline at
        // its arc length
        EXPECT_EQ(distance(C.xyz, r.xyz), 0.0);
        EXPECT_EQ(distance(C.xyz + 3 * (C.np - 1), r.xyz + 3 * (r.np - 1)), 0.0);
        // The ends were compared exactly above; only interior points are interpolated. For each
        // one the loop looks for the interval of the representative that holds its arc length and
        // rebuilds the position linearly from that interval's two points.
        for (int32_t j = 2; j < C.np; ++j) {
            double along = 0.0;
            for (int32_t i = 1; i < r.np; ++i) {
                const double *a = r.xyz + 3 * (i - 1), *b = r.xyz + 3 * i;
                const double ds = r.s3d[i + 1] - r.s3d[i];
                // Intervals of no length are passed over because ds divides the next line. With an
                // interval from 0.2 to 0.3 and a point at 0.25, t is 0.5 and the expected position
                // is the middle of the segment.
                if (C.s3d[j] >= r.s3d[i] && C.s3d[j] <= r.s3d[i + 1] && ds > 0.0) {
                    const double t = (C.s3d[j] - r.s3d[i]) / ds;
                    const double p[3] = {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
                    along = distance(p, C.xyz + 3 * (j - 1));
                    break;
                }
            }
            EXPECT_LT(along, 1e-9);
        }
        EXPECT_EQ(C.iglopc[1], C.refp1);
        EXPECT_EQ(C.iglopc[C.np], C.refp2);
        for (int32_t j = 2; j < C.np; ++j) {
            // A pole is a single point in space, so its interior points take the number of its end
            // and no new number is spent on them. They stay out of the interior count for the same
            // reason.
            if (C.sens == 0) {
                EXPECT_EQ(C.iglopc[j], C.refp1);
                continue;
            }
            // Numbers 1 to npglo belong to the extremity points, so an interior point must lie
            // above that range.
            EXPECT_GT(C.iglopc[j], g.npglo);
            interior.insert(C.iglopc[j]);
            ++interior_count;
        }
        ASSERT_NE(C.carte, nullptr);
        for (int32_t j = 1; j <= C.np; ++j) EXPECT_DOUBLE_EQ(C.carte[j], h);
    }
    // The set drops repeats and the counter does not, so equal totals prove that no two interior
    // points share a number, within one curve or between two. The next check ties the highest
    // number to the same count.
    EXPECT_EQ(static_cast<int32_t>(interior.size()), interior_count);
    EXPECT_EQ(g.C3D.iglopmax, g.npglo + interior_count);
}

// Every patch boundary curve of TC2D: the global curve read in the patch's
// direction, its uv evaluating on the face to the global curve's points, and
// the boundary point count.
void expect_patch_boundaries(const tvw *w, const std::vector<norvane_cad_face *> &faces, double h, int32_t *reversed)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    *reversed = 0;
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &P = g.TC2D[is];
        // Curve ends are counted once through nref2d, so each curve adds only its np - 2 interior
        // points. For a square with 3 points a side this is 4 + 4 * 1 = 8.
        int32_t npb = P.nref2d;
        for (int32_t ic = 1; ic <= P.nc; ++ic) {
            SCOPED_TRACE(std::to_string(is) + " " + std::to_string(ic));
            const tsmo_curve &T = P.TC[ic];
            const tsmo_curve &C = g.C3D.TC[T.refc];
            // The direction is read from the model's own curve in TSMO, not from the TC2D record
            // under test, so the expected order does not depend on what create_tc2d wrote.
            const int32_t sens = g.TSMO[is].TC[ic].sens;
            ASSERT_EQ(T.np, C.np);
            npb += T.np - 2;
            *reversed += sens == -1 ? 1 : 0;
            for (int32_t j = 1; j <= T.np; ++j) {
                // A reversed curve of 5 points reads global point 5 for j = 1 and point 1 for j =
                // 5. A pole also takes the reversed branch, which changes nothing because its
                // points share one number and one size.
                const int32_t jg = sens == 1 ? j : T.np + 1 - j;
                EXPECT_EQ(T.iglopc[j], C.iglopc[jg]);
                EXPECT_EQ(T.carte[j], C.carte[jg]);
                if (j > 1) { EXPECT_GE(T.s2d[j], T.s2d[j - 1]); }
                if (sens == 0) continue;  // a pole: its uv run along the degenerate side
                double xyz[3];
                // Patches may be numbered differently from the CAD faces, so renums translates the
                // patch number into an index into faces before the surface is evaluated.
                ASSERT_EQ(norvane_cad_face_surface(faces[g.renums[is]], T.uv + 2 * (j - 1), xyz, nullptr, nullptr,
                                                   nullptr, nullptr, nullptr),
                          0);
                // The points of the global curve lie on the chords of a polyline, while the uv are
                // evaluated on the true surface. On curved faces the two differ by the chord's
                // sag, hence a tolerance relative to h, 0.004 at h = 0.2, and not rounding error.
                EXPECT_LT(distance(xyz, C.xyz + 3 * (jg - 1)), 0.02 * h);
            }
        }
        EXPECT_EQ(P.npb, npb);
    }
}

TEST_F(classic_cad_model, curves_are_discretized_once_and_shared_by_the_patch_boundaries)
{
    constexpr double h = 0.2;
    for (const auto &m : models)
        for (const char *element : elements) {
            SCOPED_TRACE(std::string(m.name) + " " + element);
            reopen();
            open_cad(m.make);
            use_constant_size(h);
            // The element name is kept in two settings records. Both are written before
            // init_mesh_cont so that the model build and the later steps agree;
            // expect_global_curves reads its copy from tvsenv.
            std::strcpy(w->tvsenv.element, element);
            std::strcpy(w->env.element, element);
            init_mesh_cont(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            // create_tc2d copies numbers and sizes from the global curves, so create_mc3d has to
            // come first. The global curves are checked in between, so that a fault in them is not
            // reported as one of the patch boundaries.
            create_mc3d(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            expect_global_curves(w, h);
            create_tc2d(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            int32_t reversed = 0;
            expect_patch_boundaries(w, faces, h, &reversed);
            // the second of the two squares runs the shared edge against it
            if (m.make == nvtest::make_two_squares) {
                EXPECT_EQ(reversed, 1);
            }
            // After the boundaries the highest point number in use is the last curve point.
            // SetIglops continues from maxps when it numbers the points inside the patches, so a
            // lower value would hand out curve numbers again.
            EXPECT_EQ(w->tvs_glo.maxps, w->tvs_glo.C3D.iglopmax);
        }
}

TEST_F(classic_cad_model, edge_counts_round_or_truncate_and_bad_sizes_fall_back_to_hgeomin)
{
    // the box's x edges are 2 long
    const struct {
        const char *name;
        double hphydef, hgeomin, edgesizemax;
        // Expected edges on a length of 2. 2 / 0.3 = 6.67 gives 7 by rounding and 6 + 1 = 7 by
        // truncation, so the first pair cannot tell the modes apart; 2 / 0.45 = 4.44 gives 4
        // against 5 and does. The fallback size gives 2 / 0.25 = 8. An edgesizemax of 1e38 goes
        // with rounding, 1e30 with truncation.
        int32_t edges;
    } cases[] = {
        {"6.67 sizes rounded", 0.3, 0.0, 1e38, 7},
        {"6.67 sizes truncated plus one", 0.3, 0.0, 1e30, 7},
        {"4.44 sizes rounded", 0.45, 0.0, 1e38, 4},
        {"4.44 sizes truncated plus one", 0.45, 0.0, 1e30, 5},
        {"a zero size is hgeomin", 0.0, 0.25, 1e38, 8},
        {"a negative size is hgeomin", -1.0, 0.25, 1e38, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        open_cad(nvtest::make_box);
        // The model is built with a valid size in all the cases. The size under test is put in
        // only after init_mesh_cont, so zero and negative values meet the curve discretization and
        // not the model build.
        use_constant_size(0.3);
        w->tvsenv.edgesizemax = c.edgesizemax;
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // the sizes as they reach the discretization
        w->tvsenv.hphydef = c.hphydef;
        // The size is held both as a setting and per extremity point in carte_extrem. Both are
        // overwritten, or the curve ends would still carry the 0.3 of the model build.
        w->tvsenv.hgeomin = c.hgeomin;
        for (int32_t p = 1; p <= w->tvs_glo.npglo; ++p) w->tvs_glo.carte_extrem[p] = c.hphydef;
        create_mc3d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t igloc = 1; igloc <= w->tvs_glo.ncglo; ++igloc) {
            const tsmo_curve &C = w->tvs_glo.C3D.TC[igloc];
            // The length filter picks out the edges that are 2 long, the only ones the expected
            // counts in the table are worked out for.
            if (C.s3d[C.np] > 1.5) { EXPECT_EQ(C.np - 1, c.edges) << igloc; }
        }
    }
}

TEST_F(classic_cad_model, boundary_counts_fit_the_element_and_the_pinch_makes_room)
{
    const struct {
        const char *element;
        // Curve intervals per boundary edge handed to the mesher. Four sides of 4 intervals are 16
        // edges for "p1" and 8 for "p2", whose middle points lie inside the edges.
        int32_t divisor;
    } cases[] = {{"p1", 1}, {"p2", 2}, {"q1.0", 1}, {"q1.1", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.element);
        reopen();
        open_cad(nvtest::make_box);
        use_constant_size(0.25);
        std::strcpy(w->tvsenv.element, c.element);
        std::strcpy(w->env.element, c.element);
        init_mesh_cont(w);
        create_mc3d(w);
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is) {
            const tsmo_patch &P = w->tvs_glo.TC2D[is];
            set_patch_boundary_counts(w, is);
            int32_t intervals = 0;
            for (int32_t ic = 1; ic <= P.nc; ++ic) intervals += P.TC[ic].np - 1;
            EXPECT_EQ(P.ms2d.nedge, intervals / c.divisor);
            EXPECT_EQ(P.ms2d.np, P.npb);
        }
    }
    // the cone's lateral face: measured across the patch next to the apex,
    // the points beside it are closer than three sizes only when the seam is
    // one edge long
    const struct {
        double h;
        int32_t pinch;
        // The last two rows differ only in the switch, so together they show that a narrow tip
        // alone is not enough: the pinch setting must be on as well.
        bool pinched;
    } cones[] = {{0.6, 1, false}, {2.5, 1, true}, {2.5, 0, false}};
    for (const auto &c : cones) {
        SCOPED_TRACE(c.h);
        reopen();
        open_cad(nvtest::make_cone);
        use_constant_size(c.h);
        w->tvsenv.pinch = c.pinch;
        init_mesh_cont(w);
        create_mc3d(w);
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        int32_t lateral = 0;
        // The lateral face is found by its curve count, since the patch order is not fixed here.
        // It has four curves, counting the seam twice and the pole at the apex; the base has two
        // or fewer.
        for (int32_t is = 1; is <= w->tvs_glo.ns; ++is)
            if (w->tvs_glo.TSMO[is].nc > 2) lateral = is;
        ASSERT_NE(lateral, 0);
        tsmo_patch &P = w->tvs_glo.TC2D[lateral];
        // the patch walks its second seam copy back from the apex
        ASSERT_EQ(P.nc, 4);
        std::swap(P.TC[4].refp1, P.TC[4].refp2);
        set_patch_boundary_counts(w, lateral);
        // ipinch is 0 when there is no pinch and otherwise the number, within the patch, of the
        // curve at the tip, which must be a pole. A pinch reserves two points beyond the boundary
        // points, as the last check shows.
        const int32_t j = w->tvs_glo.ipinch;
        EXPECT_EQ(j != 0, c.pinched);
        if (j != 0) {
            EXPECT_EQ(P.TC[j].sens, 0);
        }
        EXPECT_EQ(P.ms2d.np, P.npb + (c.pinched ? 2 : 0));
    }
}

TEST_F(classic_cad_model, mesh_points_get_global_numbers)
{
    open_cad(nvtest::make_square_with_hole);
    use_constant_size(0.25);
    init_mesh_cont(w);
    create_mc3d(w);
    create_tc2d(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_patch &P = g.TC2D[1];
    const int32_t extra = 3;  // points the mesher made
    // The mesh's point count includes the four corners of the surrounding box, which get no global
    // number. SetIglops therefore has np - 4 = npb + 3 points to number here.
    P.ms2d.np = P.npb + extra + 4;
    // Kept because SetIglops moves maxps on; the checks below need the value from which the new
    // numbers were counted.
    const int32_t before = g.maxps;
    SetIglops(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_NE(P.iglops, nullptr);
    std::set<int32_t> seen;
    for (int32_t k = 1; k <= P.npb + extra; ++k) {
        EXPECT_GE(P.iglops[k], 1);
        seen.insert(P.iglops[k]);
    }
    EXPECT_EQ(static_cast<int32_t>(seen.size()), P.npb + extra);  // no curve repeats a point here
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &T = P.TC[ic];
        // ref2d holds a curve's ends as point numbers within the patch, refp1 and refp2 the same
        // ends as global numbers. iglops must map the one to the other, or neighbouring patches
        // would not join at their corners.
        EXPECT_EQ(P.iglops[T.ref2d[0]], T.refp1);
        EXPECT_EQ(P.iglops[T.ref2d[1]], T.refp2);
    }
    for (int32_t k = 1; k <= extra; ++k) EXPECT_EQ(P.iglops[P.npb + k], before + k);
    EXPECT_EQ(g.maxps, before + extra);

    // only the box corners: no numbers; fewer points than the boundary:
    // refused, nothing written past the mesh
    P.ms2d.np = 4;
    SetIglops(w, 1);
    EXPECT_EQ(P.iglops, nullptr);
    // Without the four box corners this leaves npb - 1 points, one fewer than the boundary alone
    // needs.
    P.ms2d.np = P.npb - 1 + 4;
    SetIglops(w, 1);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
}

TEST_F(classic_cad_model, a_degenerate_element_joins_its_pole_points)
{
    // three quadrangles around the interior point 9 of a patch of 8 boundary
    // points, one of its neighbours the last interior point of a degenerate
    // curve: the centre and the interior neighbours take that curve's point
    open_cad(nvtest::make_unit_square);
    use_constant_size(0.5);
    init_mesh_cont(w);
    create_mc3d(w);
    create_tc2d(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tsmo_patch &P = w->tvs_glo.TC2D[1];
    // Points 1 to 4 are the corners and the side interiors follow in curve order, 5 for the first
    // side and 6 for the second. The element list below relies on this numbering, and numbers from
    // 9 up are points inside the patch.
    ASSERT_EQ(P.npb, 8);  // four corners and one point inside each side
    P.TC[2].sens = 0;     // the second side stands for a pole: its interior point is 6
    // Point 9 is in all three elements. Each pair shares one more: 11 for the first and second, 2
    // for the second and third, 6 for the first and third. Points 3, 10 and 12 occur once and are
    // not part of the result.
    const int32_t F[] = {9, 6, 10, 11, 9, 11, 12, 2, 9, 2, 3, 6};
    P.ms2d.ne = 3;
    P.ms2d.F = static_cast<int32_t *>(norvane_calloc(12, sizeof(int32_t)));
    P.ms2d.degelem = static_cast<int32_t *>(norvane_calloc(3, sizeof(int32_t)));
    ASSERT_TRUE(P.ms2d.F && P.ms2d.degelem);
    std::memcpy(P.ms2d.F, F, sizeof F);
    // degelem stores element numbers in groups of three around one centre, and ndegelem counts the
    // groups, not the elements.
    P.ms2d.degelem[0] = 1, P.ms2d.degelem[1] = 2, P.ms2d.degelem[2] = 3;
    P.ms2d.ndegelem = 1;
    int32_t v[4], kinds[4];
    get_degelem_vertices(w, 1, P.ms2d.degelem, v, kinds);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(v[0], 9);
    EXPECT_EQ(std::set<int32_t>(v + 1, v + 4), (std::set<int32_t>{2, 6, 11}));
    // The order of the neighbours is left open, so the kind is checked by point: 3 for point 6
    // inside the pole curve, 2 for corner 2, 1 for point 11 inside the patch.
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(kinds[k], v[k] == 6 ? 3 : (v[k] == 2 ? 2 : 1));
    P.ms2d.np = 12 + 4;
    SetIglops(w, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // one kind-2 neighbour (corner 2): the centre and 11 take its number
    EXPECT_EQ(P.iglops[9], P.iglops[2]);
    EXPECT_EQ(P.iglops[11], P.iglops[2]);
    // three elements that share no vertex are refused
    const int32_t bad[] = {1, 1, 2};
    // The group names element 1 twice, and elements 1 and 2 have both 9 and 11 in common. Such a
    // group must end in a data error.
    get_degelem_vertices(w, 1, bad, v, kinds);
    EXPECT_EQ(w->err.status, TVW_ERR_DATA);
}

// ---- Stacks and the strip test ------------------------------------------------

TEST_F(classic_cad_model, stacks_refuse_past_their_capacity_and_keep_edges_once)
{
    open_cad(nvtest::make_unit_square);
    tvw_tvs_glo &g = w->tvs_glo;
    g.stack_n = 0;
    // Fills the stack exactly to its capacity, which must still succeed. Entries are stored from
    // index 1, so the last one sits at jmax_stack itself.
    for (int32_t k = 1; k <= g.jmax_stack; ++k) point_stack_push(w, k, 2.0 * k);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(g.stack_a[g.jmax_stack], g.jmax_stack);
    // One push beyond the capacity sets the error and leaves the count alone, so the entries
    // already stored stay valid.
    point_stack_push(w, 0.0, 0.0);
    EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
    EXPECT_EQ(g.stack_n, g.jmax_stack);
    EXPECT_EQ(std::string(w->err.text), "stack overflow (too many points) " + std::to_string(g.jmax_stack) + "\n");
    tvw_clear_error(w);

    g.npil = 0;
    // The ends are stored in ascending order, so 9, 4 and 4, 9 are the same edge and the second
    // push adds nothing. The third differs in its first value, 2 instead of 3, and is a separate
    // entry, which makes two in all.
    edge_stack_push(w, 3, 9, 4);
    edge_stack_push(w, 3, 4, 9);
    edge_stack_push(w, 2, 4, 9);
    ASSERT_EQ(g.npil, 2);
    EXPECT_EQ(g.PilAretes[0], 3);
    EXPECT_EQ(g.PilAretes[1], 4);
    EXPECT_EQ(g.PilAretes[2], 9);
    // Raising the count alone makes the stack look full; the overflow check goes by npil, so no
    // entries need to be pushed first.
    g.npil = g.jmax_stack;
    edge_stack_push(w, 5, 1, 2);
    EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
    EXPECT_EQ(g.npil, g.jmax_stack);
}

TEST(classic_strip, segments_meet_the_border_of_the_rectangle_around_a_segment)
{
    const double A[2] = {0, 0}, B[2] = {1, 0};  // width 0.1: the rectangle [0, 1] x [-0.1, 0.1]
    const struct {
        const char *name;
        double P[2], Q[2];
        // The result is 1 when the segment meets the border, touching included, and not merely the
        // rectangle: a segment wholly inside gives 0. The cases on the line of a side but beyond
        // its ends guard against testing the infinite line instead of the side.
        int expected;
    } cases[] = {
        {"crossing the long sides", {0.5, -1}, {0.5, 1}, 1},
        {"touching a corner", {1, 0.1}, {2, 0.1}, 1},
        {"ending on a side", {0.5, 0.1}, {0.5, 1}, 1},
        {"inside", {0.2, 0.0}, {0.8, 0.05}, 0},
        {"outside", {0, 0.5}, {1, 0.5}, 0},
        {"beyond an end", {1.5, -1}, {1.5, 1}, 0},
        {"on the line of an end, beyond the rectangle", {0, 0.5}, {0, 1}, 0},
        {"on the line of a long side, beyond the rectangle", {1.5, 0.1}, {2, 0.1}, 0},
        {"along an end, from inside to outside", {0, 0.05}, {0, 0.5}, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(segment_crosses_strip(A, B, c.P, c.Q, 0.1), c.expected) << c.name;
}

// ---- Patches meshed by the triangle mesher ------------------------------------------

// Meshes every patch as the pass does: counts, the triangle mesher, the
// global numbers of the mesh points.
void mesh_patches(tvw *w)
{
    // The steps build on each other: the mesher needs the boundary counts, and SetIglops needs the
    // finished mesh. Patches go in ascending order and each moves maxps on, so the numbers of
    // interior points depend on this order.
    for (int32_t is = 1; is <= w->tvs_glo.ns; ++is) {
        set_patch_boundary_counts(w, is);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        create_ms2d_cont(w, is);
        ASSERT_EQ(w->err.status, 0) << is << " " << w->err.text;
        SetIglops(w, is);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
    }
}

// Corners and nodes of the elements of a patch mesh.
int32_t corners_of(const char *element) { return element[0] == 'q' ? 4 : 3; }
// This is the stride of one element in the list F. A "p2" triangle has its three corners first and
// three middle nodes after them; in the other elements used here the nodes are just the corners.
int32_t nodes_of(const char *element) { return !std::strcmp(element, "p2") ? 6 : corners_of(element); }

// Whether an element's corners meet in fewer than three global points.
bool collapsed(const tsmo_patch &P, const int32_t *f)
{
    // Corners are compared by global number, because at a pole several points of the patch stand
    // for one point in space. A triangle with two corners joined has 2 left and is dropped, while
    // a quadrangle with two joined still has 3 and counts as an element.
    const int32_t n = corners_of(P.ms2d.element);
    std::set<int32_t> distinct;
    for (int32_t c = 0; c < n; ++c) distinct.insert(P.iglops[f[c]]);
    return distinct.size() < 3;
}

TEST_F(classic_cad_model, patch_meshes_share_their_curve_segments_and_orient)
{
    constexpr double h = 0.25;
    const model_case meshed[] = {{"box", nvtest::make_box},
                                 {"square with a hole", nvtest::make_square_with_hole},
                                 {"cylinder", nvtest::make_cylinder},
                                 {"sphere", nvtest::make_sphere},
                                 {"torus", nvtest::make_torus}};
    for (const auto &mc : meshed)
        for (const char *element : {"p1", "p2", "q1.0"}) {
            SCOPED_TRACE(std::string(mc.name) + " " + element);
            reopen();
            open_cad(mc.make);
            use_constant_size(h);
            std::strcpy(w->tvsenv.element, element);
            std::strcpy(w->env.element, element);
            init_mesh_cont(w);
            create_mc3d(w);
            create_tc2d(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            mesh_patches(w);
            const tvw_tvs_glo &g = w->tvs_glo;
            // every curve segment lies in one element of each patch along it
            std::map<std::pair<int32_t, int32_t>, int32_t> uses;
            int32_t elements = 0;
            for (int32_t is = 1; is <= g.ns; ++is) {
                const tsmo_patch &P = g.TC2D[is];
                const int32_t nodes = nodes_of(element), corners = corners_of(element);
                EXPECT_STREQ(P.ms2d.element, element);
                for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
                    // Only references from 1 to nsubdomain belong to the domain; the list also
                    // holds elements outside it, which must not count as users of a boundary
                    // segment.
                    if (P.ms2d.FRef[e] < 1 || P.ms2d.FRef[e] > P.ms2d.nsubdomain) continue;
                    const int32_t *f = P.ms2d.F + nodes * (e - 1);
                    if (collapsed(P, f)) continue;  // at a pole: two corners on one point
                    ++elements;
                    for (int c = 0; c < corners; ++c) {
                        const int32_t a = P.iglops[f[c]], b = P.iglops[f[(c + 1) % corners]];
                        // The key puts the smaller number first, so both directions of a side fall
                        // on one entry. A side of no length, from a quadrangle touching a pole, is
                        // left out.
                        if (a != b) ++uses[{std::min(a, b), std::max(a, b)}];
                    }
                }
            }
            // The sides above join corners only, so for "p2" the curve is read two points at a
            // time and its middle points are stepped over.
            const int32_t per_edge = element[1] == '2' ? 2 : 1;
            for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
                const tsmo_curve &C = g.C3D.TC[igloc];
                int32_t copies = 0;
                // Follows the occurrence list until the next record is 0. A seam that bounds the
                // same patch twice counts as two copies, matching the two elements that meet along
                // it.
                for (int32_t k = g.curv_head[igloc]; k; k = g.curv_list[3 * (k - 1)]) ++copies;
                for (int32_t j = 1; j + per_edge <= C.np; j += per_edge) {
                    const int32_t a = C.iglopc[j], b = C.iglopc[j + per_edge];
                    if (a == b) continue;  // a pole
                    // The extra parentheses keep the commas in the braces from splitting the
                    // macro's arguments. A segment missing from the map reads as 0 uses and so
                    // fails the comparison.
                    EXPECT_EQ((uses[{std::min(a, b), std::max(a, b)}]), copies) << igloc << " " << j;
                }
            }
            // the statistics count the element lists
            assign_tvs_mesh_num(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            EXPECT_EQ(w->mesh_statistics.number_of_elements, elements);
            if (element[0] == 'q') {
                EXPECT_GT(w->mesh_statistics.number_of_quadrilaterals, 0);
            } else {
                EXPECT_EQ(w->mesh_statistics.number_of_quadrilaterals, 0);
            }
            EXPECT_EQ(w->mesh_statistics.number_of_unmeshed_patches, 0);
            EXPECT_EQ(w->mesh_statistics.number_of_nodes, g.maxps);
            // oriented, every interior side is run both ways
            w->tvsenv.surforient = 1;
            tvs_surforient(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            std::map<std::pair<int32_t, int32_t>, int32_t> runs;
            for (int32_t is = 1; is <= g.ns; ++is) {
                const tsmo_patch &P = g.TC2D[is];
                const int32_t nodes = nodes_of(element), corners = corners_of(element);
                for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
                    if (P.ms2d.FRef[e] < 1 || P.ms2d.FRef[e] > P.ms2d.nsubdomain) continue;
                    const int32_t *f = P.ms2d.F + nodes * (e - 1);
                    if (collapsed(P, f)) continue;
                    for (int c = 0; c < corners; ++c) {
                        int32_t a = P.iglops[f[c]], b = P.iglops[f[(c + 1) % corners]];
                        if (a == b) continue;
                        // A negative orientation means the patch's elements are to be read
                        // backwards. Their lists stay as they are, so the side is turned round
                        // here.
                        if (g.TSMO[is].surforient < 0) std::swap(a, b);
                        ++runs[{a, b}];
                    }
                }
            }
            for (const auto &r : runs) {
                const auto back = runs.find({r.first.second, r.first.first});
                // A side used by one element is on the free border, as around the square and its
                // hole, and has no partner. All others must be run once in each direction, or two
                // neighbouring elements would have opposing normals.
                const bool boundary = uses[{std::min(r.first.first, r.first.second),
                                            std::max(r.first.first, r.first.second)}] == 1;
                if (!boundary) {
                    EXPECT_EQ(r.second, 1);
                    EXPECT_TRUE(back != runs.end() && back->second == 1);
                }
            }
        }
}

TEST_F(classic_cad_model, full_quadrangles_are_all_quadrangles_and_quadratic_ones_are_not_available)
{
    for (const char *element : {"q1.1", "q2.0"}) {
        SCOPED_TRACE(element);
        reopen();
        open_cad(nvtest::make_unit_square);
        use_constant_size(0.25);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        init_mesh_cont(w);
        create_mc3d(w);
        create_tc2d(w);
        set_patch_boundary_counts(w, 1);
        create_ms2d_cont(w, 1);
        if (element[1] == '2') {
            EXPECT_EQ(w->err.status, TVW_ERR_DATA);
            EXPECT_EQ(std::string(w->err.text),
                      "the quadrilateral mesher for this element is not available in this version\n");
            continue;
        }
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // the domain elements are quadrangles with four corners each; the
        // triangles of the box run lie outside the domain
        const ms &M = w->tvs_glo.TC2D[1].ms2d;
        EXPECT_STREQ(M.element, "q1.1");
        int32_t inside = 0;
        for (int32_t e = 1; e <= M.ne; ++e) {
            const int32_t *f = M.F + 4 * (e - 1);
            // A triangle in a list of four nodes repeats its last corner, so f[2] equals f[3]. The
            // domain elements below are instead required to have all six pairs of corners
            // distinct.
            if (M.FRef[e] < 1 || M.FRef[e] > M.nsubdomain) {
                EXPECT_EQ(f[2], f[3]) << e;
                continue;
            }
            ++inside;
            EXPECT_TRUE(f[0] != f[1] && f[1] != f[2] && f[2] != f[3] && f[3] != f[0] && f[0] != f[2] && f[1] != f[3])
                << e;
        }
        EXPECT_GT(inside, 0);
    }
}

// The pass after the model build, step after step, stopping at the first
// error: curves, boundaries, patch meshes, numbers, statistics, orientation.
int run_pass(tvw *w)
{
    // The status stays set until it is cleared, so after a failure the remaining steps are skipped
    // and the first error code is the one returned. The later steps would otherwise work on arrays
    // that were never made.
    create_mc3d(w);
    if (!w->err.status) create_tc2d(w);
    for (int32_t is = 1; is <= w->tvs_glo.ns && !w->err.status; ++is) {
        set_patch_boundary_counts(w, is);
        if (!w->err.status) create_ms2d_cont(w, is);
        if (!w->err.status) SetIglops(w, is);
    }
    if (!w->err.status) assign_tvs_mesh_num(w);
    if (!w->err.status) tvs_surforient(w);
    return w->err.status;
}

TEST_F(classic_cad_model, every_allocation_failure_of_a_pass_is_code_2_and_leaks_nothing)
{
    for (const char *element : {"p1", "q1.0"}) {
        SCOPED_TRACE(element);
        auto prepare = [&]() {
            reopen();
            open_cad(nvtest::make_box);
            use_constant_size(0.5);
            std::strcpy(w->tvsenv.element, element);
            std::strcpy(w->env.element, element);
            w->tvsenv.surforient = 1;
            init_mesh_cont(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
        };
        prepare();
        // The counter is reset after the model is prepared, so calls holds the allocations of the
        // pass alone. The loop below makes each of them fail in turn, and the switch is likewise
        // set only after prepare.
        norvane_alloc_test_reset();
        ASSERT_EQ(run_pass(w), 0) << w->err.text;
        const int64_t calls = norvane_alloc_test_call_count();
        ASSERT_GT(calls, 0);
        close();
        norvane_context_delete(context);
        context = nullptr;
        ASSERT_TRUE(open());
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            close();
            const int64_t live = norvane_alloc_test_live_blocks();
            prepare();
            norvane_alloc_test_fail_at(n, 0);
            const int status = run_pass(w);
            // The failure count is read before the reset clears it. It limits the check below to
            // runs in which an allocation really failed.
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            if (failed) {
                EXPECT_EQ(status, TVW_ERR_MEMORY) << w->err.text;
            }
            close();
            norvane_context_delete(context);  // the test model's blocks go with its context
            context = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            ASSERT_TRUE(open());
        }
    }
}

TEST_F(classic_cad_model, boundaries_are_handed_as_sub_edges_of_the_element)
{
    const struct {
        const char *name;
        const char *sampled, *handed;  // element of the discretization, of the hand-over
        int32_t side;
        int32_t status;
    } cases[] = {
        {"p2, five points a side: two sub-edges", "p2", "p2", 0, 0},
        {"side -2: reversed, the sub-domain edge on curve 2", "p2", "p2", -2, 0},
        {"four points a side refused for p2", "p1", "p2", 0, TVW_ERR_DATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reopen();
        open_cad(nvtest::make_unit_square);
        // On a side of length 1, 0.34 gives 3 intervals and 4 points, which cannot be paired into
        // "p2" edges. With 0.5 there are 2 edges of 2 intervals, hence 5 points a side.
        use_constant_size(c.status ? 0.34 : 0.5);
        std::strcpy(w->tvsenv.element, c.sampled);
        std::strcpy(w->env.element, c.sampled);
        init_mesh_cont(w);
        create_mc3d(w);
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // Changed after the curves were divided, so that the hand-over can meet a point count made
        // for another element.
        std::strcpy(w->tvsenv.element, c.handed);
        tsmo_patch &P = w->tvs_glo.TC2D[1];
        P.side = c.side;
        set_patch_boundary_counts(w, 1);
        put_dc(w, 1);
        ASSERT_EQ(w->err.status, c.status) << w->err.text;
        if (c.status) {
            EXPECT_EQ(std::string(w->err.text), "put_dc: wrong number of points ic 1 n 4 nsa 2\n");
            continue;
        }
        const kvtms_msh *m = w->msh;
        ASSERT_EQ(P.TC[1].np, 5);
        // Four corners and 3 interior points on each of 4 sides make 16 points; 4 intervals a
        // side, taken in pairs, make 8 sub-edges.
        EXPECT_EQ(m->nv, 16);
        ASSERT_EQ(m->ne, 8);
        for (int32_t e = 1; e <= m->ne; ++e) {
            EXPECT_GT(m->ee[e].mid, P.nref2d);  // the middle node is a curve interior point
            EXPECT_EQ(m->ee[e].ref, 1);
        }
        // the first sub-edge of curve 1 runs from its first end, or to it
        // when reversed
        const int32_t first = P.TC[1].ref2d[0];
        EXPECT_EQ(c.side < 0 ? m->ee[1].b : m->ee[1].a, first);
        if (c.side == 0) {
            EXPECT_EQ(m->nsd, -1);
        } else {
            EXPECT_EQ(m->nsd, 1);
            // With 4 corners and 3 interior points on curve 1, r is 7, so curve 2's interior
            // points are 8, 9 and 10. Its first sub-edge, reversed, runs from 9 through 8 to the
            // curve's first end.
            const int32_t r = P.nref2d + P.TC[1].np - 2;  // numbers before curve 2's interior
            EXPECT_EQ(m->sd[1].a, r + 2);
            EXPECT_EQ(m->sd[1].mid, r + 1);
            EXPECT_EQ(m->sd[1].b, P.TC[2].ref2d[0]);
        }
    }
}

TEST_F(classic_cad_model, the_point_capacity_grows_for_one_patch_only_when_automatic)
{
    constexpr int32_t small = 300;  // far fewer points than the mesh of the square needs
    for (const int32_t automatic : {0, 1}) {
        SCOPED_TRACE(automatic);
        reopen();
        open_cad(nvtest::make_unit_square);
        use_constant_size(0.05);
        init_mesh_cont(w);
        create_mc3d(w);
        create_tc2d(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // The capacity is held in several settings, which are lowered together; the arrays take
        // the new size only with the call that follows. This is done after the boundaries, so the
        // shortage is met by the patch mesher alone.
        w->tvsenv.memory = w->env.memory = w->env.maxc = w->env.maxs = small;
        kvtms_realloc_arrays(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        w->automatic_memory = automatic;
        set_patch_boundary_counts(w, 1);
        // The estimate exceeds the capacity in both runs, so they differ only in whether the
        // arrays may grow: one ends in a mesh, the other in a memory error.
        EXPECT_GT(tvs_patch_point_budget(w, 1), small);
        create_ms2d_cont(w, 1);
        EXPECT_EQ(w->err.status, automatic ? 0 : TVW_ERR_MEMORY) << w->err.text;
        // Both settings must read as before even when the arrays grew, so the larger capacity does
        // not carry over to the next patch.
        EXPECT_EQ(w->env.memory, small);
        EXPECT_EQ(w->tvsenv.memory, small);
        if (automatic) {
            // More points than the old capacity prove that the arrays really grew. At size 0.05 a
            // side has 20 edges, and a plain 20 by 20 grid would already have 441 points.
            EXPECT_GT(w->tvs_glo.TC2D[1].ms2d.np, small);
        }
    }
}

}  // namespace
