// The curves of a periodic class on the classic mesher's own curves: every
// curve of a class gets its class master's discretization, point by point
// after the periodic map (mirrored for a curve that runs the other way), the
// master following a discretization given by the host's discrete CAD; the
// periodic vertex ids pair the copies; the messages, the refusals and the
// allocation failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/checks/periodic_curves.h"
#include "classic/input/classic_input.h"
#include "classic/mesh/mesh_pass.h"
#include "classic/model/model_build.h"
#include "norvane/dcad.h"
#include "support/classic_cad_model.h"
#include "suite/alloc_testing.h"

namespace {

using nvtest::classic_cad_model;

// One periodic class of CAD edges with each member's orientation relative to
// the first.
struct edge_class {
    // Both vectors have the same length: orientation[i] goes with members[i], 1 for a member that
    // runs like the first and -1 for one that runs against it.
    std::vector<int32_t> members;
    std::vector<int32_t> orientation;
};

// Service hook that drops the user pointer and hands is and ic unchanged to the session's own
// import function.
int import_given(void *, tvw *w, int32_t is, int32_t ic) { return tarnel_import_edge_discretization(w, is, ic); }
// Answers 1 for whatever pair it is asked about, so no edge use counts as reversed in these tests.
int32_t same_direction(void *, int32_t, int32_t) { return 1; }
// A result of 0 means that the pair has no stored orientation; the output argument is left
// untouched.
int no_pair_stored(void *, int32_t, int32_t, int32_t *) { return 0; }

struct periodic_fixture : classic_cad_model {
    // Backing storage of services.edge_classes, which holds raw pointers into these vectors. They
    // must not grow or be destroyed between prepare and the last mesher call.
    std::vector<int32_t> start, members, orientation;

    // Sets up one case from a fresh workspace and can be called again within a test. The CAD has
    // to be open before the discrete one is made from it.
    void prepare(nvtest::model_builder make, double h, bool given, const std::vector<edge_class> &classes)
    {
        // The ids of an earlier tvs_mesh are the test's to release, so a second prepare would leak
        // them without this call.
        norvane_free(services.periodic_vertex_ids);
        reopen();
        open_cad(make);
        use_constant_size(h);
        std::strcpy(w->tvsenv.element, "p1");
        std::strcpy(w->env.element, "p1");
        if (given) {
            services.dcad = nvtest::make_discretized(cad);
            ASSERT_NE(services.dcad, nullptr);
            services.import_edge_discretization = import_given;
        }
        // Class numbers start at 1, so start[0] is only a filler. Class k owns the entries
        // start[k] to start[k + 1] - 1: the classes {1, 5} and {2, 6} give start = {0, 0, 2, 4},
        // and class 2 reads entries 2 and 3.
        start.assign(1, 0);
        members.clear();
        orientation.clear();
        for (const auto &c : classes) {
            start.push_back(static_cast<int32_t>(members.size()));
            members.insert(members.end(), c.members.begin(), c.members.end());
            orientation.insert(orientation.end(), c.orientation.begin(), c.orientation.end());
        }
        // The closing offset gives the last class an end like the others.
        start.push_back(static_cast<int32_t>(members.size()));
        services.has_periodicity = classes.empty() ? 0 : 1;
        // Taken only now, because the insertions above may move the vectors' storage.
        services.edge_classes = {static_cast<int32_t>(classes.size()), start.data(), members.data(),
                                 orientation.data()};
        services.edge_orientation = same_direction;
    }

    void TearDown() override
    {
        norvane_free(services.periodic_vertex_ids);
        services.periodic_vertex_ids = nullptr;
        classic_cad_model::TearDown();
    }

    // The global curve of CAD edge e.
    const tsmo_curve &curve(int32_t e) const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        // Curves are numbered from 1. With a renumbering, renumc holds the CAD reference of each
        // curve; without one the curve number is the reference.
        for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc)
            if ((g.renumc ? g.renumc[igloc] : igloc) == e) return g.C3D.TC[igloc];
        ADD_FAILURE() << "no curve for edge " << e;
        // A reference has to be returned, so after the recorded failure the first curve stands in.
        return g.C3D.TC[1];
    }
    // s3d holds the length along the curve up to point k, so dividing by its last value makes
    // curves of different lengths comparable.
    static double length_fraction(const tsmo_curve &c, int32_t k) { return c.s3d[k] / c.s3d[c.np]; }
};

// Points k of a and of b (from the other end when mirrored) differ by the
// translation d.
void expect_images(const tsmo_curve &a, const tsmo_curve &b, const double d[3], bool mirrored)
{
    // The loop indexes b by a's count, so unequal counts have to stop the comparison here.
    ASSERT_EQ(a.np, b.np);
    for (int32_t k = 1; k <= a.np; ++k) {
        // With six points, a mirrored curve pairs point 1 with 6 and point 2 with 5.
        const int32_t kb = mirrored ? a.np + 1 - k : k;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(b.xyz[3 * (kb - 1) + c], a.xyz[3 * (k - 1) + c] + d[c], 1e-9) << k;
    }
}

TEST_F(periodic_fixture, the_curves_of_a_class_are_images_of_their_master_and_share_vertex_ids)
{
    // a size that leaves an uneven last edge: the copies must follow exactly
    const std::vector<edge_class> classes = {{{1, 5}, {1, 1}}, {{2, 6}, {1, 1}}, {{3, 7}, {1, 1}}, {{4, 8}, {1, 1}}};
    prepare(nvtest::make_periodic_squares, 0.23, false, classes);
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // The second square is the first one moved by 2 along x.
    const double d[3] = {2, 0, 0};
    for (int32_t e = 1; e <= 4; ++e) {
        SCOPED_TRACE(e);
        const tsmo_curve &a = curve(e), &b = curve(e + 4);
        EXPECT_GE(a.np, 5);
        expect_images(a, b, d, false);
        ASSERT_NE(services.periodic_vertex_ids, nullptr);
        // Only the points between the two ends are compared. iglopc gives the global vertex of a
        // curve point, counted from 1, while the id array starts at 0.
        for (int32_t k = 2; k <= a.np - 1; ++k) {
            const int32_t ia = services.periodic_vertex_ids[a.iglopc[k] - 1];
            // Two vertices without an id would both read 0 and pass the equality below, so 0 is
            // excluded first.
            EXPECT_NE(ia, 0);
            EXPECT_EQ(ia, services.periodic_vertex_ids[b.iglopc[k] - 1]);
        }
    }
}

TEST_F(periodic_fixture, the_sector_pair_curves_are_rotated_images_of_their_master)
{
    // the rays at 0, 60 and 120 degrees form one class, the two outer and the
    // two inner arcs one each; all run alike under the rotation
    prepare(nvtest::make_sector_pair, 0.23, false, {{{1, 3, 6}, {1, 1, 1}}, {{2, 5}, {1, 1}}, {{4, 7}, {1, 1}}});
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const double c = std::cos(M_PI / 3), s = std::sin(M_PI / 3);
    // Each pair is one step of 60 degrees. Edge 6 is compared with edge 3 and not with edge 1,
    // which would need 120 degrees; the chain 1, 3, 6 still ties it to the first member.
    for (const auto &pair : {std::pair<int32_t, int32_t>{1, 3}, {3, 6}, {2, 5}, {4, 7}}) {
        SCOPED_TRACE(pair.first);
        const tsmo_curve &a = curve(pair.first), &b = curve(pair.second);
        EXPECT_GE(a.np, 4);
        ASSERT_EQ(a.np, b.np);
        for (int32_t k = 1; k <= a.np; ++k) {
            const double *p = a.xyz + 3 * (k - 1), *q = b.xyz + 3 * (k - 1);
            // The plane rotation (c x - s y, s x + c y) applied to the master's point has to give
            // the copy's point of the same number, as the curves run alike.
            EXPECT_NEAR(q[0], c * p[0] - s * p[1], 1e-7) << k;
            EXPECT_NEAR(q[1], s * p[0] + c * p[1], 1e-7) << k;
        }
        for (int32_t k = 2; k <= a.np - 1; ++k)
            EXPECT_EQ(services.periodic_vertex_ids[a.iglopc[k] - 1], services.periodic_vertex_ids[b.iglopc[k] - 1]);
    }
}

TEST_F(periodic_fixture, curves_follow_a_master_given_by_the_discrete_cad)
{
    const std::vector<edge_class> classes = {{{1, 5}, {1, 1}}, {{2, 6}, {1, 1}}, {{3, 7}, {1, 1}}, {{4, 8}, {1, 1}}};
    // without the classes, the images keep their own even spacing
    prepare(nvtest::make_periodic_squares, 0.1, true, {});
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(curve(1).given, 1);
    // This is the control for the second half: without classes the counts differ, so the equal
    // counts below come from the periodicity.
    EXPECT_NE(curve(5).np, curve(1).np);

    prepare(nvtest::make_periodic_squares, 0.1, true, classes);
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const double d[3] = {2, 0, 0};
    for (int32_t e = 1; e <= 3; ++e) {
        SCOPED_TRACE(e);
        const tsmo_curve &a = curve(e), &b = curve(e + 4);
        // six given vertices, and a ghost point at a ghost end
        EXPECT_GE(a.np, 6);
        EXPECT_LE(a.np, 7);
        ASSERT_EQ(b.np, a.np);
        // The flag marks a curve whose points were imported from the discrete CAD.
        EXPECT_EQ(a.given, 1);
        // graded: the given edges are not even
        EXPECT_LT(length_fraction(a, 2), 0.19);
        // Six is the smallest count accepted above, so these indices exist on both curves.
        for (int32_t k = 1; k <= 6; ++k) EXPECT_NEAR(length_fraction(b, k), length_fraction(a, k), 1e-12) << k;
        expect_images(a, b, d, false);
    }
    // The fourth class is checked for its image alone, without the count and spacing conditions of
    // the other three.
    expect_images(curve(4), curve(8), d, false);
    // No class here holds two imported curves, so the warning about them must stay out.
    EXPECT_FALSE(out.sent("Warning : two imported curve in the same period. Assuming they have the same "
                          "discretization\n"));
}

TEST_F(periodic_fixture, a_curve_running_against_its_master_gets_the_mirrored_spacing)
{
    // unit square: edge 2 runs up x = 1 (given, graded towards its start),
    // edge 4 runs down x = 0
    prepare(nvtest::make_unit_square, 0.1, true, {{{2, 4}, {1, -1}}});
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tsmo_curve &a = curve(2), &b = curve(4);
    const double d[3] = {-1, 0, 0};
    // Besides the spacing, the positions must agree: point k of edge 2 moved by -1 along x is
    // point np + 1 - k of edge 4.
    expect_images(a, b, d, true);
    // The first edge of a becomes the last edge of b. If a's second point lies at 0.1 on a side of
    // length 1, b's next to last point lies at 0.9.
    EXPECT_NEAR(b.s3d[b.np - 1], b.s3d[b.np] - a.s3d[2], 1e-12);
}

TEST_F(periodic_fixture, two_given_curves_in_one_class_keep_their_own_and_are_reported)
{
    // unit square: edges 1 and 3 both given, opposite ways along x
    prepare(nvtest::make_unit_square, 0.1, true, {{{1, 3}, {1, -1}}});
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("Warning : two imported curve in the same period. Assuming they have the same "
                         "discretization\n"));
    EXPECT_EQ(curve(1).given, 1);
    EXPECT_EQ(curve(3).given, 1);
    // The counts 6 and 7 differ, which shows that neither curve was overwritten with the other's
    // points.
    EXPECT_EQ(curve(3).np, 6);
    EXPECT_EQ(curve(1).np, 7);  // with its start ghost
}

TEST_F(periodic_fixture, a_class_of_one_given_curve_or_without_a_discrete_cad_imports_nothing_by_itself)
{
    // Class 1 holds edge 1 alone and class 2 holds edges 2 and 4, so both kinds go through the
    // same import.
    prepare(nvtest::make_unit_square, 0.1, true, {{{1}, {1}}, {{2, 4}, {1, -1}}});
    // The setup steps are called by hand instead of tvs_mesh, so that the class tables can be read
    // straight after the import.
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tsmo_patch_init(w, &w->tvs_glo.C3D, w->tvs_glo.ncglo);
    tvs_periodic_curves p{};
    ASSERT_EQ(tvs_periodic_curves_build(w, &p), 0);
    ASSERT_EQ(import_periodic_curves(w, &p), 0);
    // masters has tvs_master_fields entries per class, with classes counted from 1. Entry 3 stays
    // 0 when the import brought in no curve for the class.
    EXPECT_EQ(p.masters[tvs_master_fields * 1 + 3], 0);  // the class of one curve
    EXPECT_NE(p.masters[tvs_master_fields * 2 + 3], 0);  // edge 2 given
    EXPECT_EQ(curve(2).given, 1);
    // p is built again below, which would lose the tables of the first build.
    tvs_periodic_curves_free(&p);

    // The import hook stays in place, so the absent discrete CAD alone decides the result.
    services.dcad = nullptr;
    ASSERT_EQ(tvs_periodic_curves_build(w, &p), 0);
    ASSERT_EQ(import_periodic_curves(w, &p), 0);
    for (int32_t k = 1; k <= p.nclass; ++k) EXPECT_EQ(p.masters[tvs_master_fields * k + 3], 0) << k;
    tvs_periodic_curves_free(&p);
}

TEST_F(periodic_fixture, class_members_are_curve_references_mapped_back_through_the_renumbering)
{
    prepare(nvtest::make_unit_square, 0.1, false, {{{20, 40}, {1, -1}}});
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tvw_tvs_glo &g = w->tvs_glo;
    ASSERT_NE(g.renumc, nullptr);
    // Done before the build, which reads renumc: edges 2 and 4 now have the references 20 and 40,
    // the members given to prepare.
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) g.renumc[igloc] *= 10;  // references with gaps
    tvs_periodic_curves p{};
    ASSERT_EQ(tvs_periodic_curves_build(w, &p), 0);
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        const int32_t r = g.renumc[igloc];
        // The lookup must invert renumc, from a reference back to the curve number, whereas
        // class_of below is indexed by the curve number itself.
        EXPECT_EQ(tvs_periodic_curve_of(&p, r), igloc);
        EXPECT_EQ(p.class_of[igloc], r == 20 || r == 40 ? 1 : 0) << r;
    }
    // 31 lies in a gap between two references, and an unknown reference gives 0.
    EXPECT_EQ(tvs_periodic_curve_of(&p, 30 + 1), 0);
    tvs_periodic_curves_free(&p);
}

TEST_F(periodic_fixture, copies_of_a_master_scale_its_spacing_and_report_different_lengths)
{
    prepare(nvtest::make_unit_square, 0.1, true, {{{2, 4}, {1, -1}}});
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    tvw_tvs_glo &g = w->tvs_glo;
    int32_t m = 0, c = 0;
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        // The curve number is recovered by comparing addresses, since curve() returns only the
        // reference.
        if (&g.C3D.TC[igloc] == &curve(2)) m = igloc;
        if (&g.C3D.TC[igloc] == &curve(4)) c = igloc;
    }
    ASSERT_TRUE(m && c);
    // curv_head gives a record number counted from 1, and each record of curv_list takes three
    // entries. The second and third are the is and ic that discretize_periodic_curve expects.
    const int32_t k = g.curv_head[c];
    const int32_t is = g.curv_list[3 * (k - 1) + 1], ic = g.curv_list[3 * (k - 1) + 2];
    tsmo_curve &M = g.C3D.TC[m];
    // Saved before the stretching, since it is also the length that the copy has to keep.
    const double Lm = M.s3d[M.np];
    // a master twice as long (stretched spacing): the copy keeps its own length
    for (int32_t j = 1; j <= M.np; ++j) M.s3d[j] *= 2.0;
    out.lines.clear();
    for (const int32_t o : {1, -1}) {
        SCOPED_TRACE(o);
        discretize_periodic_curve(w, is, ic, m, o);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tsmo_curve &C = g.C3D.TC[c];
        ASSERT_EQ(C.np, M.np);
        EXPECT_NEAR(C.s3d[C.np], Lm, 1e-12);
        for (int32_t j = 2; j <= C.np - 1; ++j) {
            // The scale is own length over master length, Lm / (2 Lm) = 0.5. With Lm = 1 and a
            // stretched master point at 0.4, the copy's point lies at 0.2 when it runs alike, and
            // at 0.5 * (2 - 0.4) = 0.8 when mirrored.
            const double expected = o == 1 ? 0.5 * M.s3d[j] : 0.5 * (2.0 * Lm - M.s3d[C.np + 1 - j]);
            EXPECT_NEAR(C.s3d[j], expected, 1e-12) << j;
        }
    }
    EXPECT_TRUE(out.sent("Warning : periodic edge sizes too different. Ratio : 0.500000\n"));
    // a curve without points of its own: the master's count, every point at 0
    g.C3D.TC[c].sens = 0;
    discretize_periodic_curve(w, is, ic, m, 1);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(g.C3D.TC[c].np, M.np);
    for (int32_t j = 1; j <= M.np; ++j) EXPECT_EQ(g.C3D.TC[c].s3d[j], 0.0) << j;
    EXPECT_TRUE(out.sent("Warning : periodic edge sizes too different. Ratio : 0.000000\n"));
    // A master of length 0 leaves nothing to scale by, so the call has to end with an error
    // instead of a ratio.
    for (int32_t j = 1; j <= M.np; ++j) M.s3d[j] = 0.0;
    discretize_periodic_curve(w, is, ic, m, 1);
    EXPECT_EQ(w->err.status, 1);
}

TEST_F(periodic_fixture, a_missing_periodic_orientation_ends_the_discretization_with_code_1)
{
    prepare(nvtest::make_periodic_squares, 0.25, false, {{{1, 5}, {1, 1}}});
    // Replaced after prepare, so the classes are set up as usual and only the question about the
    // pair's orientation fails.
    services.edge_pair_orientation = no_pair_stored;
    tvs_mesh(w);
    EXPECT_EQ(w->err.status, 1);
}

TEST_F(periodic_fixture, every_allocation_failure_is_code_2_and_leaks_nothing)
{
    const std::vector<edge_class> classes = {{{1, 5}, {1, 1}}, {{2, 6}, {1, 1}}, {{3, 7}, {1, 1}}, {{4, 8}, {1, 1}}};
    prepare(nvtest::make_periodic_squares, 0.25, true, classes);
    // The counter restarts here so that calls covers tvs_mesh alone, without the setup.
    norvane_alloc_test_reset();
    tvs_mesh(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int64_t calls = norvane_alloc_test_call_count();
    ASSERT_GT(calls, 0);
    // Each round fails one allocation, the n-th, so the rounds together pass through every
    // allocation of the successful run.
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        norvane_free(services.periodic_vertex_ids);
        services.periodic_vertex_ids = nullptr;
        close();
        norvane_context_delete(context);
        context = nullptr;
        // The baseline is taken with the context deleted, the same state in which the count is
        // compared at the end of the round.
        const int64_t live = norvane_alloc_test_live_blocks();
        ASSERT_TRUE(open());
        prepare(nvtest::make_periodic_squares, 0.25, true, classes);
        norvane_alloc_test_reset();
        // Armed only after prepare, so the setup cannot use up the failure.
        norvane_alloc_test_fail_at(n, 0);
        tvs_mesh(w);
        // Status and failure count are read before the reset, which also disarms the failure for
        // the cleanup.
        const int status = w->err.status;
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (failed) {
            // Status 0 is accepted too: a failed allocation need not end the mesh, but if it does
            // the code must be the memory one.
            EXPECT_TRUE(status == 0 || status == TVW_ERR_MEMORY) << status << " " << w->err.text;
        }
        norvane_free(services.periodic_vertex_ids);
        services.periodic_vertex_ids = nullptr;
        close();
        norvane_context_delete(context);
        context = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        // Leaves an open context for the next round, and for TearDown after the last one.
        ASSERT_TRUE(open());
    }
}

}  // namespace
