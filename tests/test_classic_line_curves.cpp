// The classic road on the classic line mesher: the curve sizes it reads
// along face edges and wires, the joint edge groups of periodic edges, and
// the global curves, their sizes and the patch boundaries built from its
// chains; on models built through the public API and the session's core
// input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "classic/input/classic_input.h"
#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/surface_orientation.h"
#include "classic/model/model_build.h"
#include "classic/sizes/size_maps.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/core_input.h"
#include "session/session_internal.h"
#include "support/leak_fixture.h"
#include "support/models.h"
#include "suite/alloc_testing.h"

namespace {

// The size a wire point ends up with when neither a physical nor a geometric size mode is on.
constexpr double no_size = 1e38;
constexpr double constant_size_min = 1e-3;  // bounds that leave a constant size as it is
constexpr double constant_size_max = 1e3;

// Each test works on one session, and w is borrowed from it. Tests with several cases call
// TearDown and SetUp at the start of every round, which replaces the session, the context and w;
// references taken from the accessors do not outlive the round. The framework's own TearDown then
// closes the last session.
struct line_curves : nvtest::leak_fixture {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    // A borrowed handle: nothing here deletes the model, and its blocks have to be gone once the
    // session and the context are deleted.
    norvane_cad *cad = nullptr;
    tvw *w = nullptr;

    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        w = session->workspace;
    }
    void TearDown() override
    {
        // The session goes first, as it was made from the context.
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        nvtest::leak_fixture::TearDown();
    }
    tvs_services &services() { return *session->services; }
    classic_tables &tables() { return *session->services->tables; }
    tvw_tvs_glo &glo() { return w->tvs_glo; }
    // Valid only after prepare, which puts the context in place; before that the pointer is not
    // set by this fixture.
    dcm_context &line() { return *session->services->line_mesher_context; }

    // The core input of `model`, the classic settings with a constant
    // physical size h, the model build, and a classic line mesher context.
    void prepare(norvane_cad *model, double h, bool build_model = true, norvane_dcad *(*given)(norvane_cad *) = nullptr)
    {
        cad = model;
        ASSERT_NE(cad, nullptr);
        // With a maker of discretizations the session receives the model together with its given
        // edge vertices, otherwise the bare model.
        if (given) {
            norvane_dcad *dcad = given(cad);
            ASSERT_NE(dcad, nullptr);
            ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
        } else {
            ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        }
        ASSERT_EQ(tarnel_build_core_input(session), 0);
        services().use_deprecated_lineic_mesher = 0;
        // The defaults come first, then the copy from the tvs settings to the domain meshers, then
        // the values of the test. In another order the defaults or the copy could undo what is set
        // below.
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = w->tvsenv.verb = 0;
        w->env.memory = 2000;
        w->env.maxc = w->env.maxs = 100;
        // One size h everywhere: the physical mode is constant and the geometric mode is off. A
        // test that needs another mode changes the flags afterwards and calls compute_env.
        w->tvsenv.hphy_flag = 1;
        w->tvsenv.hphydef = h;
        w->tvsenv.hgeo_flag = 0;
        // The bounds are wide enough for the sizes used here, 0.1 to 0.3, to pass unchanged.
        w->tvsenv.hphymin = constant_size_min;
        w->tvsenv.hphymax = constant_size_max;
        w->env.hphydef = h;
        w->tvsenv.CheckWellDefined = 0;
        // Runs after the settings, because it normalises them and sizes its stacks from the memory
        // value.
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        // A model without patches has nothing for init_mesh_cont to build. Tests that start from
        // tvs_mesh, or only need the core input, pass build_model = false.
        if (build_model && glo().ns > 0) {
            init_mesh_cont(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
        }
        // Zero-filled, so the context starts with no option set and no array. It is handed to the
        // services, and the tests do not free it; the one that does takes it out of the services
        // as well.
        auto *dcm = static_cast<dcm_context *>(norvane_calloc(1, sizeof(dcm_context)));
        ASSERT_NE(dcm, nullptr);
        dcm->cad = cad;
        dcm->context = context;
        dcm->element_type = "p1";
        services().line_mesher_context = dcm;
        tarnel_attach_line_curve_services(w);
    }

    // The uses of every global curve (patch, curve position).
    std::vector<std::vector<std::pair<int32_t, int32_t>>> uses()
    {
        // Indexed by global curve number, entry 0 staying empty. An edge shared by two patches
        // gets two entries, in patch order; the tests take front() as the curve's first use, which
        // requires that every number is used at least once.
        std::vector<std::vector<std::pair<int32_t, int32_t>>> u(static_cast<size_t>(glo().ncglo) + 1);
        for (int32_t is = 1; is <= glo().ns; ++is)
            for (int32_t ic = 1; ic <= glo().TSMO[is].nc; ++ic)
                u[static_cast<size_t>(glo().TSMO[is].TC[ic].refc)].push_back({is, ic});
        return u;
    }
};

double distance(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// ---- The curve stage on the line mesher -----------------------------------------------

TEST_F(line_curves, the_global_curves_follow_the_chains_of_the_line_mesher)
{
    struct model_case {
        const char *name;
        norvane_cad *(*make)(norvane_context *, const nvtest::model_options &);
        double h;
    };
    const model_case cases[] = {{"two squares", nvtest::make_two_squares, 0.1}, {"box", nvtest::make_box, 0.25}};
    for (const model_case &m : cases) {
        SCOPED_TRACE(m.name);
        // The framework has already called SetUp, so the session it made is closed before a new
        // one is opened.
        TearDown();
        SetUp();
        prepare(m.make(context, {}), m.h);
        ASSERT_EQ(tarnel_line_mesher_curves(w), 0) << w->err.text;
        const tvw_tvs_glo &g = glo();
        // The stage must make one C3D curve for each global curve number, which also lets the loop
        // below index C3D by that number.
        ASSERT_EQ(g.C3D.nc, g.ncglo);
        const auto u = uses();
        for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
            const tsmo_curve &G = g.C3D.TC[igloc];
            ASSERT_GE(G.np, 2) << igloc;
            const auto [is, ic] = u[static_cast<size_t>(igloc)].front();
            // The patch curve of the first use, whose last arc length is the length the global
            // curve has to reproduce.
            const tsmo_curve &K = g.TSMO[is].TC[ic];
            EXPECT_EQ(G.refc, igloc);
            EXPECT_EQ(G.given, 0);
            // arc lengths from 0 to the patch curve's length, increasing
            EXPECT_EQ(G.s3d[1], 0.0);
            EXPECT_DOUBLE_EQ(G.s3d[G.np], K.s3d[K.np]);
            for (int32_t k = 2; k <= G.np; ++k) {
                EXPECT_GT(G.s3d[k], G.s3d[k - 1]) << igloc << " " << k;
                // the points lie at their arc lengths (straight edges) and the
                // steps follow the size
                const double step = distance(G.xyz + 3 * (k - 2), G.xyz + 3 * (k - 1));
                EXPECT_NEAR(step, G.s3d[k] - G.s3d[k - 1], 1e-9);
                // An edge holds a whole number of steps, so a step cannot match h exactly; it must
                // stay within a factor of the square root of 2. For h = 0.1 that is 0.0707 to
                // 0.1414.
                EXPECT_LT(step, m.h * std::sqrt(2.0));
                EXPECT_GT(step, m.h / std::sqrt(2.0));
            }
            for (int32_t k = 1; k <= G.np; ++k) EXPECT_NEAR(G.carte[k], m.h, 1e-12) << igloc << " " << k;
            // every use of the curve sees its points in the patch's domain
            for (const auto &[ps, pc] : u[static_cast<size_t>(igloc)]) {
                // The same curve as points in the uv domain of patch ps, in the direction in which
                // that patch runs along it.
                const tsmo_curve &T = g.TC2D[ps].TC[pc];
                ASSERT_EQ(T.np, G.np);
                const int32_t sens = g.TSMO[ps].TC[pc].sens;
                for (int32_t k = 1; k <= T.np; ++k) {
                    double xyz[3];
                    ASSERT_EQ(tarnel_face_xyz(w, g.TSMO[ps].refs, T.uv + 2 * (k - 1), xyz), 0);
                    // Where the patch runs against the global curve the order is reversed: with 6
                    // points, k = 1 belongs to point 6 and k = 6 to point 1.
                    const int32_t j = sens >= 0 ? k : T.np + 1 - k;
                    EXPECT_NEAR(distance(xyz, G.xyz + 3 * (j - 1)), 0.0, 1e-9) << igloc << " " << ps << " " << k;
                    // The global point number is what joins neighbouring patches, so it must agree
                    // as well as the position.
                    EXPECT_EQ(T.iglopc[k], G.iglopc[j]);
                }
            }
        }
        for (int32_t is = 1; is <= g.ns; ++is) {
            // The corner vertices are counted once, as nref2d, so each curve adds its points
            // without its two ends. A patch with 4 vertices and 4 curves of 11 points has 4 + 4 *
            // 9 = 40 boundary points.
            int32_t boundary = g.TSMO[is].nref2d;
            for (int32_t ic = 1; ic <= g.TC2D[is].nc; ++ic) boundary += g.TC2D[is].TC[ic].np - 2;
            EXPECT_EQ(g.TC2D[is].npb, boundary) << is;
        }
        EXPECT_EQ(g.maxps, g.C3D.iglopmax);
    }
}

TEST_F(line_curves, a_meshing_pass_on_the_line_mesher_curves_is_closed_and_oriented)
{
    struct model_case {
        const char *name;
        norvane_cad *(*make)(norvane_context *, const nvtest::model_options &);
        bool closed;
    };
    const model_case cases[] = {{"box", nvtest::make_box, true},
                                {"cylinder", nvtest::make_cylinder, true},
                                {"sphere", nvtest::make_sphere, true},
                                {"square with a hole", nvtest::make_square_with_hole, false}};
    for (const model_case &m : cases) {
        SCOPED_TRACE(m.name);
        TearDown();
        SetUp();
        // The model build is left out, because the full pass below starts from the prepared block.
        prepare(m.make(context, {}), 0.3, false);
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // The context must carry this flag after the pass, which shows that the pass went through
        // the line mesher.
        EXPECT_TRUE(line().options & DCM_FINAL_RUN);
        w->tvsenv.surforient = 1;
        // Needs the finished patch meshes, and leaves in TSMO[is].surforient the sign by which the
        // triangles are turned below.
        tvs_surforient(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = glo();
        // Counts each directed side of the kept triangles, by global vertex numbers. On a
        // consistently oriented surface two neighbours run along their common side in opposite
        // directions, so no directed side may occur twice.
        std::map<std::pair<int32_t, int32_t>, int32_t> sides;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const tsmo_patch &P = g.TC2D[is];
            EXPECT_EQ(P.status, 0);
            for (int32_t e = 1; e <= P.ms2d.ne; ++e) {
                // Triangles whose reference lies outside 1..nsubdomain do not belong to a
                // subdomain of the patch and would add false sides.
                if (P.ms2d.FRef[e] < 1 || P.ms2d.FRef[e] > P.ms2d.nsubdomain) continue;
                std::vector<int32_t> f;
                for (int32_t c = 0; c < 3; ++c) {
                    // iglops takes a patch vertex to its global number. Two uv vertices can share
                    // one, along a seam or at a pole, so a corner equal to the first or the last
                    // one kept is dropped.
                    const int32_t v = P.iglops[P.ms2d.F[3 * (e - 1) + c]];
                    if (f.empty() || (v != f.back() && v != f.front())) f.push_back(v);
                }
                // A triangle with corners 7, 7, 9 keeps two vertices: it has no area on the
                // surface and no side to count.
                if (f.size() < 3) continue;
                if (g.TSMO[is].surforient < 0) std::reverse(f.begin(), f.end());
                for (size_t c = 0; c < 3; ++c) ++sides[{f[c], f[(c + 1) % 3]}];
            }
        }
        ASSERT_FALSE(sides.empty());
        int32_t free_sides = 0;
        for (const auto &r : sides) {
            EXPECT_EQ(r.second, 1) << r.first.first << " " << r.first.second;
            // A side whose reverse does not occur has a triangle on one side only, so it lies on
            // the free boundary.
            if (!sides.count({r.first.second, r.first.first})) ++free_sides;
        }
        if (m.closed) {
            EXPECT_EQ(free_sides, 0);
        } else {
            // On an open surface the free sides must be exactly the segments of the curves, around
            // the outside and around the hole; a curve of np points has np - 1 of them.
            int32_t segments = 0;
            for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) segments += g.C3D.TC[igloc].np - 1;
            EXPECT_EQ(free_sides, segments);
        }
    }
}

TEST_F(line_curves, every_allocation_failure_of_the_curve_stage_is_minus_5_and_leaks_nothing)
{
    int64_t met = 0;
    // The upper limit only guards against an endless loop. The normal end is the first n beyond
    // the last allocation of the stage, when nothing fails any more.
    for (int64_t n = 1; n < 100000; ++n) {
        TearDown();
        SetUp();
        prepare(nvtest::make_two_squares(context, {}), 0.2);
        // The injection is switched on after prepare, so the failures hit the curve stage alone
        // and not the set-up.
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = tarnel_line_mesher_curves(w);
        // Read before the reset that switches the injection off.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0) << w->err.text;
            break;
        }
        ++met;
        // A failed allocation may also leave status 0, where the stage can do without the block.
        // When it gives up, it has to be with -5 and error status 2.
        EXPECT_TRUE(status == 0 || status == -5) << n << " " << status << " " << w->err.text;
        if (status == -5) {
            EXPECT_EQ(w->err.status, 2) << n;
        }
    }
    // Makes sure that the loop did meet failures; otherwise a stage that allocated nothing would
    // pass unnoticed. The leaks are checked by the TearDown that opens the next round.
    EXPECT_GT(met, 10);
}

TEST_F(line_curves, a_broken_curve_numbering_is_error_4)
{
    prepare(nvtest::make_two_squares(context), 0.2);
    dcm_context &dcm = line();
    // The steps of the curve stage are called one by one, in the order build, tables, sizes, run,
    // so that the numbering can be changed before the last step reads it.
    ASSERT_EQ(dcm_classic_build(&dcm), 0);
    ASSERT_EQ(tarnel_line_mesh_curve_tables(w), 0);
    ASSERT_EQ(tarnel_set_curve_sizes(w), 0);
    ASSERT_EQ(dcm_classic_run(&dcm), 0);
    const auto u = uses();
    const auto [is, ic] = u[1].front();
    // The first use of curve 1 now claims to be curve 2, which no longer fits the chain made for
    // it; the message names both numbers.
    glo().TSMO[is].TC[ic].refc = 2;
    EXPECT_EQ(create_mc3d_dcad(w), -1);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_NE(std::string(w->err.text).find("create_mc3d: bad call to discretize1 and setcurvemap (igloc 2 != 1/"),
              std::string::npos)
        << w->err.text;
    // Put back, so that the session is closed with the numbering it was built with.
    glo().TSMO[is].TC[ic].refc = 1;
}

TEST_F(line_curves, without_a_line_mesher_context_the_steps_fail)
{
    prepare(nvtest::make_unit_square(context), 0.2);
    // Releases what the context holds; the record came from prepare and is freed separately.
    dcm_classic_free(&line());
    norvane_free(services().line_mesher_context);
    // Without this the services would keep a pointer to a freed record, and the steps would not
    // see that the context is gone.
    services().line_mesher_context = nullptr;
    // The steps are called directly as well as through the whole stage: each must check for the
    // context itself, since a caller can reach it alone.
    EXPECT_EQ(create_mc3d_dcad(w), -1);
    EXPECT_EQ(tarnel_set_curve_sizes(w), -1);
    EXPECT_EQ(tarnel_line_mesh_curve_tables(w), -1);
    EXPECT_EQ(tarnel_line_mesher_curves(w), -1);
    EXPECT_NE(w->err.status, 0);
}

// ---- Given discretizations ---------------------------------------------------------------

norvane_dcad *six_given_vertices(norvane_cad *cad) { return nvtest::make_discretized(cad, 6); }

TEST_F(line_curves, a_given_discretization_becomes_the_arc_lengths_of_its_global_curve)
{
    prepare(nvtest::make_unit_square(context), 0.2, true, six_given_vertices);
    tvw_tvs_glo &g = glo();
    // The import writes into curve records by global number, so C3D is emptied and made again with
    // one record for each of them.
    tsmo_patch_free(w, &g.C3D);
    tsmo_patch_init(w, &g.C3D, g.ncglo);
    ASSERT_EQ(w->err.status, 0);
    struct given_case {
        int32_t id;      // CAD edge; 1 a ghost start, 2 a ghost end, 3 neither, 4 no discretization
        int32_t result;  // of the import
        int32_t np;
    };
    // Six vertices are given for an edge. Where one end is a ghost the edge's own end vertex is
    // added, which makes 7; with both ends given it stays at 6. Edge 4 has none and yields result
    // 0.
    const given_case cases[] = {{1, 1, 7}, {2, 1, 7}, {3, 1, 6}, {4, 0, 0}};
    for (const given_case &c : cases) {
        SCOPED_TRACE(c.id);
        int32_t ic = 0;
        // The patch curves need not follow the edge ids, so the curve is found through iccad, its
        // position on the face, and the id of the edge there.
        for (int32_t k = 1; k <= g.TSMO[1].nc; ++k) {
            norvane_cad_edge *edge = nullptr;
            int32_t id = 0;
            ASSERT_EQ(norvane_cad_face_get_edge(services().face_table[1], g.TSMO[1].TC[k].iccad, &edge), 0);
            ASSERT_EQ(norvane_cad_edge_get_id(edge, &id), 0);
            if (id == c.id) ic = k;
        }
        ASSERT_GT(ic, 0);
        const tsmo_curve &K = g.TSMO[1].TC[ic];
        // A reference into C3D, so the calls below change what it shows.
        tsmo_curve &G = g.C3D.TC[K.refc];
        ASSERT_EQ(tarnel_import_edge_discretization(w, 1, ic), c.result);
        if (!c.result) continue;
        ASSERT_EQ(G.np, c.np);
        EXPECT_EQ(G.s3d[1], 0.0);
        // Not strictly increasing: two given vertices may lie on the same spot.
        for (int32_t k = 2; k <= G.np; ++k) EXPECT_GE(G.s3d[k], G.s3d[k - 1]) << k;
        // the straight edge's given vertices at their distances from its start;
        // the last one is the edge's end, also with a ghost end
        EXPECT_NEAR(G.s3d[G.np], K.s3d[K.np], 1e-12);
        // a curve already given keeps what it holds
        G.given = 1;
        // The result is 1 again although nothing is read, so a caller cannot tell a new import
        // from a curve that was given before.
        EXPECT_EQ(tarnel_import_edge_discretization(w, 1, ic), 1);
        EXPECT_EQ(G.np, c.np);
    }
}

// ---- Support polylines of the CAD edges ----------------------------------------------------

TEST_F(line_curves, support_polylines_are_read_with_their_arc_lengths_and_written_back)
{
    nvtest::model_options bare;
    // The edge must start without a polyline of its own for the first check, and the test sets its
    // own afterwards.
    bare.support_vertices = false;
    prepare(nvtest::make_unit_square(context, bare), 0.2, false);
    norvane_cad_edge *edge = nullptr;
    ASSERT_EQ(norvane_cad_face_get_edge(services().face_table[1], 1, &edge), 0);
    tsmo_curve curve{};
    // no support vertices: nothing read
    EXPECT_EQ(tarnel_get_edge_support_vertices(w, 1, 1, &curve), 0);
    EXPECT_EQ(curve.np, 0);
    // A position beyond the edges of the face counts as an edge without support vertices, not as
    // an error.
    EXPECT_EQ(tarnel_get_edge_support_vertices(w, 1, 9, &curve), 0);  // no such edge
    struct support_case {
        std::vector<double> t;  // on the bottom side y = 0, x = t
    };
    // A single point, which has no segment to measure, and three points at uneven distances.
    for (const support_case &c : {support_case{{0.5}}, support_case{{0.0, 0.25, 1.0}}}) {
        const auto n = static_cast<int32_t>(c.t.size());
        // The count comes first, since the vertices are then written by their position, from 1 to
        // n.
        ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(edge, n), 0);
        for (int32_t k = 1; k <= n; ++k) {
            const double t = c.t[static_cast<size_t>(k - 1)], uv[2] = {t, 0.0}, xyz[3] = {t, 0.0, 0.0};
            ASSERT_EQ(norvane_cad_edge_set_support_vertex(edge, k, t, uv, xyz), 0);
        }
        // In the second round curve still holds the arrays of the first; the call must replace
        // them without losing any, or the fixture reports a leak.
        ASSERT_EQ(tarnel_get_edge_support_vertices(w, 1, 1, &curve), 1);
        ASSERT_EQ(curve.np, n);
        for (int32_t k = 1; k <= n; ++k) {
            const double t = c.t[static_cast<size_t>(k - 1)];
            EXPECT_EQ(curve.t[k], t);
            EXPECT_DOUBLE_EQ(curve.s3d[k], t - c.t[0]);  // 0 at the first point, all 0 for one point
            // Equal to the length in space, because on this side of the unit square uv and xyz run
            // alike.
            EXPECT_DOUBLE_EQ(curve.s2d[k], t - c.t[0]);
            EXPECT_EQ(curve.xyz[3 * (k - 1)], t);
        }
    }
    // written back: the host's edge takes the curve's points
    for (int32_t k = 1; k <= curve.np; ++k) curve.xyz[3 * (k - 1) + 2] = 0.5;
    // Until this call the height 0.5 exists in the curve alone, so finding it in the edge below
    // proves that the points were copied back.
    ASSERT_EQ(tarnel_set_edge_support_vertices(w, 1, 1, &curve), 1);
    int32_t count = 0;
    // The pointers show the edge's own arrays, so they are not freed here.
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz), 0);
    ASSERT_EQ(count, curve.np);
    for (int32_t k = 0; k < count; ++k) EXPECT_EQ(xyz[3 * k + 2], 0.5);
    EXPECT_EQ(tarnel_set_edge_support_vertices(w, 1, 9, &curve), 0);
    tsmo_curve_free(&curve);
}

// ---- Face edge sizes --------------------------------------------------------------------

TEST_F(line_curves, face_edges_integrate_one_over_the_size)
{
    prepare(nvtest::make_unit_square(context), 0.2);
    ASSERT_EQ(dcm_classic_build(&line()), 0);
    struct end_case {
        const char *name;
        double end_size;  // at the first vertex of every curve
    };
    for (const end_case c : {end_case{"sized ends", 0.2}, end_case{"a zero end size", 0.0}}) {
        SCOPED_TRACE(c.name);
        // The vertex sizes are read anew at each call of tarnel_set_curve_sizes, so the second
        // case can lower them to 0 without building again.
        for (int32_t v = 1; v <= glo().npglo; ++v) glo().carte_extrem[v] = c.end_size;
        ASSERT_EQ(tarnel_set_curve_sizes(w), 0);
        const auto u = uses();
        for (int32_t igloc = 1; igloc <= glo().ncglo; ++igloc) {
            const auto [is, ic] = u[static_cast<size_t>(igloc)].front();
            const tsmo_curve &C = glo().TSMO[is].TC[ic];
            // The line mesher counts faces and edges from 0, while refs and iccad count from 1.
            const dcm_face_edge *F = &line().faces[glo().TSMO[is].refs - 1].edges[C.iccad - 1];
            // The integral has one entry for each point of the patch curve, starting with 0; entry
            // k - 1 belongs to point k.
            ASSERT_EQ(F->size_integral_count, C.np);
            EXPECT_EQ(F->size_positions[0], 0.0);
            EXPECT_EQ(F->size_integral[0], 0.0);
            // interior sizes 0.2; the steps touching a zero end add nothing
            const int32_t n = C.np;
            for (int32_t k = 1; k < n; ++k) {
                // The integral of 1 / size along a curve is the number of elements it asks for: a
                // stretch of 0.5 at size 0.2 adds 2.5, a whole side of length 1 adds 5.
                const double ds = C.s3d[k + 1] - C.s3d[k];
                const double step = F->size_integral[k] - F->size_integral[k - 1];
                // The first and the last step touch an end vertex. A size of 0 there would divide
                // by zero, so such a step has to add nothing.
                const bool at_end = k == 1 || k == n - 1;
                if (c.end_size == 0.0 && at_end)
                    EXPECT_EQ(step, 0.0) << igloc << " " << k;
                else
                    EXPECT_NEAR(step, ds / 0.2, 1e-12) << igloc << " " << k;
            }
        }
    }
}

TEST_F(line_curves, background_sizes_integrate_along_the_previous_curves)
{
    prepare(nvtest::make_unit_square(context), 0.2);
    ASSERT_EQ(dcm_classic_build(&line()), 0);
    tvw_tvs_glo &g = glo();
    // BACKC3D stands for the curves of the previous run and is filled by hand, which gives the
    // test full control over positions and sizes.
    tsmo_patch_free(w, &g.BACKC3D);
    tsmo_patch_init(w, &g.BACKC3D, g.ncglo);
    ASSERT_EQ(w->err.status, 0);
    // the previous curves: three points, their sizes on the curves
    // (`hgeo_flag` from 10), one size 0 on the last curve
    const double positions[3] = {0.0, 0.4, 1.0};
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        tsmo_curve &B = g.BACKC3D.TC[igloc];
        B.np = 3;
        // Three points counted from 1, hence 4 entries. The blocks pass to the workspace, which
        // releases them with the record.
        B.s3d = static_cast<double *>(norvane_calloc(4, sizeof(double)));
        B.carte = static_cast<double *>(norvane_calloc(4, sizeof(double)));
        ASSERT_TRUE(B.s3d && B.carte);
        for (int32_t k = 1; k <= 3; ++k) {
            B.s3d[k] = positions[k - 1];
            // The size 0 sits in the middle of the last curve, so both of its steps touch it.
            B.carte[k] = igloc == g.ncglo && k == 2 ? 0.0 : 0.2;
        }
    }
    // From here on the sizes are taken from the previous curves instead of the patch curves.
    w->tvsenv.background = 1;
    w->tvsenv.hgeo_flag = 11;
    ASSERT_EQ(tarnel_set_curve_sizes(w), 0);
    const auto u = uses();
    for (int32_t igloc = 1; igloc <= g.ncglo; ++igloc) {
        const auto [is, ic] = u[static_cast<size_t>(igloc)].front();
        const dcm_face_edge *F = &line().faces[g.TSMO[is].refs - 1].edges[g.TSMO[is].TC[ic].iccad - 1];
        // Three entries, as many as the previous curve has points, which shows whose positions
        // were used.
        ASSERT_EQ(F->size_integral_count, 3);
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(F->size_positions[k], positions[k]);
        // Length 1 at size 0.2 asks for 5 elements. On the last curve neither step counts, so its
        // integral stays 0.
        const double expected = igloc == g.ncglo ? 0.0 : 1.0 / 0.2;
        EXPECT_NEAR(F->size_integral[2], expected, 1e-12) << igloc;
    }
    // the global curves of this run take the background sizes: ends from the
    // previous curves, inside interpolated at their positions
    for (int32_t igloc = 1; igloc < g.ncglo; ++igloc) g.BACKC3D.TC[igloc].carte[2] = 0.1;
    // The integrals have to be made again after the change, because the run places its points by
    // them and not by the sizes themselves.
    ASSERT_EQ(tarnel_set_curve_sizes(w), 0);
    ASSERT_EQ(dcm_classic_run(&line()), 0);
    ASSERT_EQ(create_mc3d_dcad(w), 0) << w->err.text;
    for (int32_t igloc = 1; igloc < g.ncglo; ++igloc) {
        const tsmo_curve &G = g.C3D.TC[igloc];
        ASSERT_GE(G.np, 3);
        // The ends take the sizes 0.2 of the previous curve's ends exactly, without interpolation.
        EXPECT_EQ(G.carte[1], 0.2);
        EXPECT_EQ(G.carte[G.np], 0.2);
        double smallest = 1.0;
        for (int32_t k = 2; k < G.np; ++k) {
            // A value between two sizes cannot leave their range; the small margin is for
            // rounding.
            EXPECT_GE(G.carte[k], 0.1 - 1e-12) << igloc << " " << k;
            EXPECT_LE(G.carte[k], 0.2 + 1e-12) << igloc << " " << k;
            smallest = std::fmin(smallest, G.carte[k]);
        }
        // With 0.2 at the ends and 0.1 at position 0.4, linear interpolation falls below 0.15
        // between 0.2 and 0.7, so an inner point there has to show it.
        EXPECT_LT(smallest, 0.15) << igloc;  // near the small size in the middle
    }
    w->tvsenv.background = 0;
}

// ---- Wire sizes --------------------------------------------------------------------------

int point_size_answer(int32_t, double *size, void *user)
{
    *size = *static_cast<double *>(user);
    return 0;
}

TEST_F(line_curves, wire_sizes_by_size_mode_and_point_size)
{
    // The callback reads this variable through its user pointer, so each case changes the host's
    // answer by assigning to it.
    double answer = 0.0;
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_point(session, point_size_answer, &answer), 0);
    prepare(nvtest::make_wires(context), 0.3);
    ASSERT_EQ(dcm_classic_build(&line()), 0);
    ASSERT_GE(line().wire_count, 1);
    glo().diagonal = line().diagonal;
    struct wire_case {
        const char *name;
        int32_t hphy_flag, hgeo_flag;
        double point_size;  // the host's answer at the wire ends
        double interior;    // the size inside the circle (wire 1), 0: the geometric size
        double end;         // the size at its ends, 0: as inside
    };
    // The host's answer counts only when it is above 0 and below the size already there: -1, 0 and
    // 0.5 leave the ends at 0.3, while 0.1 lowers them.
    const wire_case cases[] = {
        {"no size mode", 0, 0, -1.0, no_size, 0.0},
        {"constant size", 1, 0, -1.0, 0.3, 0.0},
        {"a zero point size", 1, 0, 0.0, 0.3, 0.0},
        {"a larger point size", 1, 0, 0.5, 0.3, 0.0},
        {"a smaller point size", 1, 0, 0.1, 0.3, 0.1},
        {"the curvature of the circle", 0, 1, -1.0, 0.0, 0.0},
    };
    for (const wire_case &c : cases) {
        SCOPED_TRACE(c.name);
        w->tvsenv.hphy_flag = c.hphy_flag;
        w->tvsenv.hgeo_flag = c.hgeo_flag;
        // Called again for every case, so that the values derived from the two flags belong to the
        // current ones.
        compute_env(w);
        answer = c.point_size;
        // Passes the host's callbacks to the classic workspace, and must come before the wire
        // sizes that ask them.
        tarnel_copy_classic_callbacks(session);
        ASSERT_EQ(set_hphyc_wires(w), 0);
        const dcm_wire &circle = line().wires[0];
        // Before the line mesher has run there are no chain points, so the sizes are given at the
        // points of the wire's support polyline.
        ASSERT_EQ(circle.size_count, circle.support_count);
        double interior = c.interior;
        if (interior == 0.0) {
            // radius 1: the chord factor, within the geometric bounds
            interior = w->sizes.lambdac;
            // A bound of 0 means there is none; applying it as a maximum would turn every size to
            // 0.
            if (w->tvsenv.hgeomin > 0.0) interior = std::fmax(interior, w->tvsenv.hgeomin);
            if (w->tvsenv.hgeomax > 0.0) interior = std::fmin(interior, w->tvsenv.hgeomax);
        }
        const double end = c.end != 0.0 ? c.end : interior;
        for (int32_t k = 0; k < circle.size_count; ++k) {
            // The point size acts on the two ends alone and is not spread into the wire here; that
            // is left to the grading.
            const bool at_end = k == 0 || k == circle.size_count - 1;
            EXPECT_NEAR(circle.sizes[k], at_end ? end : interior, 1e-9 * interior) << k;
        }
    }
}

TEST_F(line_curves, wire_end_sizes_bound_the_background_and_are_graded_and_unified)
{
    prepare(nvtest::make_wired_bump(context, 0.1, 0.05), 0.2);
    dcm_context &dcm = line();
    ASSERT_EQ(dcm_classic_build(&dcm), 0);
    ASSERT_EQ(dcm.wire_count, 2);
    // Fills the sizes of both wires at size 0.2, which are then changed by hand.
    ASSERT_EQ(set_hphyc_wires(w), 0);
    tvw_tvs_glo &g = glo();
    const classic_tables &T = tables();
    // a background of size 1 at every vertex, lowered at the wire ends
    norvane_free(g.backmap);
    // Vertices count from 1 up to the capacity of the table. The block is handed to the workspace,
    // which releases it.
    g.backmap = static_cast<double *>(norvane_calloc(static_cast<size_t>(T.vertex_capacity) + 1, sizeof(double)));
    ASSERT_NE(g.backmap, nullptr);
    for (int32_t v = 1; v <= T.vertex_capacity; ++v) g.backmap[v] = 1.0;
    dcm_wire &first = dcm.wires[0];
    // Smaller than the other sizes, so its effect can be told apart at the vertex where the wire
    // starts.
    first.sizes[0] = 0.05;
    ASSERT_EQ(tarnel_impose_curve_sizes(w), 0);
    for (int32_t id = 1; id <= 7; ++id) {
        int32_t v = 0;
        // Not every id up to 7 has to be a point with a vertex in the map; those without one have
        // no background entry to check.
        if (!int_map_find(T.point_vertex_map, id, &v)) continue;
        double expected = 1.0;
        // Several wire ends can meet in one point, where the smallest of their sizes and the
        // background counts, whatever the order of the wires.
        for (int32_t k = 0; k < dcm.wire_count; ++k) {
            const dcm_wire &wire = dcm.wires[k];
            if (wire.extremities[0] == id) expected = std::fmin(expected, wire.sizes[0]);
            if (wire.extremities[1] == id) expected = std::fmin(expected, wire.sizes[wire.size_count - 1]);
        }
        EXPECT_EQ(g.backmap[v], expected) << id;
    }
    // graded along the wire from its small first size, never above the
    // size it had
    const std::vector<double> before(first.sizes, first.sizes + first.size_count);
    w->tvsenv.gradation = 1.2;
    ASSERT_EQ(tarnel_grade_wire_sizes(w), 0);
    // The smallest size of the wire is where the growth starts from, so grading must not change
    // it.
    EXPECT_EQ(first.sizes[0], 0.05);
    for (int32_t k = 0; k < first.size_count; ++k) EXPECT_LE(first.sizes[k], before[static_cast<size_t>(k)] + 1e-15);
}

TEST_F(line_curves, later_runs_size_the_chain_points_and_the_anisotropic_background_takes_the_end_sizes)
{
    prepare(nvtest::make_wired_bump(context, 0.1, 0.05), 0.2);
    dcm_context &dcm = line();
    ASSERT_EQ(dcm_classic_build(&dcm), 0);
    ASSERT_EQ(set_hphyc_wires(w), 0);
    // Places the chain points. From now on set_hphyc_lines gives the sizes at these points and no
    // longer at the support points.
    ASSERT_EQ(dcm_classic_run(&dcm), 0);
    tvw_tvs_glo &g = glo();
    const classic_tables &T = tables();
    dcm_wire &first = dcm.wires[0];
    int32_t start = 0;
    // The background is indexed by vertex number, so the wire's first point id is translated
    // first.
    ASSERT_TRUE(int_map_find(T.point_vertex_map, first.extremities[0], &start));
    // isotropic background: a smaller size at the first wire's start
    g.backmap = static_cast<double *>(norvane_calloc(static_cast<size_t>(T.vertex_capacity) + 1, sizeof(double)));
    ASSERT_NE(g.backmap, nullptr);
    for (int32_t v = 1; v <= T.vertex_capacity; ++v) g.backmap[v] = 1.0;
    g.backmap[start] = 0.07;
    ASSERT_EQ(set_hphyc_lines(w), 0);
    ASSERT_EQ(first.size_count, first.point_count);
    EXPECT_EQ(first.sizes[0], 0.07);
    // The background of 1 at the other end is larger than the constant size 0.2 and therefore
    // changes nothing.
    for (int32_t k = 1; k < first.size_count; ++k) EXPECT_NEAR(first.sizes[k], 0.2, 1e-12) << k;
    // anisotropic background: the records of the start's uv vertices in the
    // meshed background patch; the smallest ninth value bounds the size, and
    // the end sizes lower the ninth and tenth values
    g.BACKTC2D = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(g.ns) + 1, sizeof(tsmo_patch)));
    ASSERT_NE(g.BACKTC2D, nullptr);
    for (int32_t is = 1; is <= g.ns; ++is) {
        tsmo_patch &P = g.BACKTC2D[is];
        // The three counts are equal, so each of the eight vertices is a corner of the patch, with
        // a record of ten values: 80 in all.
        P.nref2d = P.npb = P.ms2d.np = 8;
        P.backmap_aniso = static_cast<double *>(norvane_calloc(80, sizeof(double)));
        ASSERT_NE(P.backmap_aniso, nullptr);
        for (int32_t k = 0; k < 80; ++k) P.backmap_aniso[k] = 1.0;
    }
    const int32_t id = first.extremities[0];
    // Looks up the row of the point; rows count from 1, which is why a result of 0 is refused. Its
    // first entry names a patch and a uv vertex in it.
    const int32_t row = key_index_find(T.point_uv_vertex_map->keys, &id);
    ASSERT_GT(row, 0);
    int32_t *use = nullptr;
    ASSERT_TRUE(pair_multimap_get(T.point_uv_vertex_map, row, 1, &use));
    // Vertices count from 1 and records lie ten values apart: vertex 3 starts at value 20.
    double *record = g.BACKTC2D[use[0]].backmap_aniso + 10 * (use[1] - 1);
    record[8] = 0.06;
    // Switches to sizes from the geometry and the background, with no physical size, so that the
    // constant 0.2 can no longer hide the 0.06.
    w->tvsenv.hgeo_flag = 11;
    w->tvsenv.hphy_flag = 0;
    compute_env(w);
    ASSERT_EQ(set_hphyc_lines(w), 0);
    EXPECT_EQ(first.sizes[0], 0.06);  // the straight wire's geometric size is larger
    first.sizes[0] = 0.05;
    // The other way round: now the wire's end size is written into the background record, as long
    // as it is smaller than what stands there.
    ASSERT_EQ(tarnel_impose_curve_sizes_aniso(w), 0);
    EXPECT_EQ(record[8], 0.05);
    EXPECT_EQ(record[9], 0.05);
    // The eighth value keeps its 1, which shows that the call lowers the last two values of the
    // record and leaves the one before them alone.
    EXPECT_EQ(record[7], 1.0);
}

TEST_F(line_curves, unknown_size_modes_are_refused_with_their_text)
{
    prepare(nvtest::make_wires(context), 0.3);
    ASSERT_EQ(dcm_classic_build(&line()), 0);
    w->tvsenv.hphy_flag = 7;
    EXPECT_EQ(set_hphyc_wires(w), -1);
    EXPECT_NE(std::string(w->err.text).find("set_hphyc: hphy_flag 7\n"), std::string::npos) << w->err.text;
    // The first error is removed, so that the second text can only come from the second call.
    tvw_clear_error(w);
    w->tvsenv.hphy_flag = 1;
    w->tvsenv.hgeo_flag = 3;
    double h = 0.0;
    // Without a size record for the wire the general settings decide, and with them the unknown
    // flag.
    EXPECT_EQ(set_hgeoc_lines(w, &line().wires[0], nullptr, 0.5, &h), -1);
    EXPECT_NE(std::string(w->err.text).find("set_hgeoc: hgeo_flag=3\n"), std::string::npos) << w->err.text;
}

TEST_F(line_curves, a_wire_record_bounds_the_geometric_size)
{
    prepare(nvtest::make_wires(context), 0.3);
    ASSERT_EQ(dcm_classic_build(&line()), 0);
    glo().diagonal = line().diagonal;
    w->tvsenv.hgeo_flag = 1;
    compute_env(w);
    // Set after compute_env, so that it cannot replace the two bounds with values of its own.
    w->tvsenv.hgeomin = 0.01;
    w->tvsenv.hgeomax = 10.0;
    // On radius 1 a chord of length 1 spans 60 degrees, and its middle stands 1 - cos(30 degrees)
    // = 0.134 off the arc. The angle 30 and this distance thus describe the same size, 1.
    geometric_size_record record{0.0, 30.0, 1.0, 1.0 - std::cos(std::acos(-1.0) / 6.0), 0.0, 0.0};
    struct bound_case {
        double min_size, max_size, expected;  // radius 1: r x chord factor 1
    };
    // A bound of 0 is no bound. The record's minimum 2 raises the size from 1 and its maximum 0.5
    // lowers it; a minimum of 20 is cut back to 10, because the general maximum has the last word.
    for (const bound_case c : {bound_case{0.0, 0.0, 1.0}, bound_case{2.0, 0.0, 2.0}, bound_case{0.0, 0.5, 0.5},
                               bound_case{20.0, 0.0, 10.0}}) {
        record.min_size = c.min_size, record.max_size = c.max_size;
        double h = 0.0;
        ASSERT_EQ(set_hgeoc_lines(w, &line().wires[0], &record, 1.0, &h), 0);
        EXPECT_NEAR(h, c.expected, 1e-9) << c.min_size << " " << c.max_size;
    }
}

// ---- Periodic curve tables ------------------------------------------------------------

TEST_F(line_curves, periodic_edges_join_one_edge_group)
{
    prepare(nvtest::make_two_squares(context), 0.2);
    classic_tables &T = tables();
    // edges 1 (face 1) and 5 (face 2), opposite ways
    T.has_periodicity = 1;
    // The two squares are not periodic by themselves, so the class is made by hand: key 1 holds
    // the edges 1 and 5. The tables belong to the services and are not freed here.
    T.edge_classes = multimap_new_sized(4, 4, 2, 2);
    T.orient_per = pair_map_new(4, 4);
    ASSERT_NE(T.edge_classes, nullptr);
    ASSERT_NE(T.orient_per, nullptr);
    const int32_t key = 1, a = 1, b = 5, pair[2] = {1, 5};
    ASSERT_TRUE(multimap_insert(T.edge_classes, &key, &a));
    ASSERT_TRUE(multimap_insert(T.edge_classes, &key, &b));
    // The sign says how the two edges of the pair run relative to each other; -1 means in opposite
    // directions.
    ASSERT_TRUE(pair_map_set(T.orient_per, pair, -1));
    dcm_context &dcm = line();
    ASSERT_EQ(dcm_classic_build(&dcm), 0);
    // Has to follow the build, which makes the segments that are joined here.
    ASSERT_EQ(tarnel_line_mesh_curve_tables(w), 0);
    ASSERT_NE(dcm.curve_tables, nullptr);
    int32_t id_a = 0, id_b = 0;
    // The curve tables do not use the CAD ids directly, so both edges are translated before the
    // pair is looked up.
    ASSERT_TRUE(int_map_find(T.edge_id_map, a, &id_a));
    ASSERT_TRUE(int_map_find(T.edge_id_map, b, &id_b));
    const int32_t ids[2] = {id_a, id_b};
    const int32_t *stored = pair_map_find(dcm.curve_tables->pairs, ids);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(*stored, -1);
    const dcm_segment *first = dcm.faces[0].edges[0].first_segment;
    const dcm_segment *second = dcm.faces[1].edges[0].first_segment;
    ASSERT_NE(first->group, nullptr);
    // The same group pointer is what makes the mesher treat both segments as one; equal contents
    // would not be enough.
    EXPECT_EQ(first->group, second->group);
    EXPECT_EQ(first->group_count, 2);
    // The first member sets the direction of the group and keeps its own orientation. The second
    // is turned round by the stored -1, so both are meshed from matching ends.
    EXPECT_EQ(first->direction, first->orientation);
    EXPECT_EQ(second->direction, -second->orientation);
}

TEST_F(line_curves, periodic_edges_get_the_same_points_on_the_line_mesher)
{
    struct model_case {
        const char *name;
        norvane_cad *(*make)(norvane_context *, const nvtest::model_options &);
    };
    const model_case cases[] = {{"periodic squares", nvtest::make_periodic_squares},
                                {"sector pair", nvtest::make_sector_pair}};
    for (const model_case &m : cases) {
        SCOPED_TRACE(m.name);
        TearDown();
        SetUp();
        prepare(m.make(context, {}), 0.15);
        ASSERT_EQ(tables().has_periodicity, 1);
        ASSERT_EQ(tarnel_line_mesher_curves(w), 0) << w->err.text;
        const classic_tables &T = tables();
        const tvw_tvs_glo &g = glo();
        // the members of every edge class: one point count, and the same
        // steps read from the ends the orientations pair
        int32_t classes = 0;
        // Rows count from 1 to the number of keys. A class with a single member has no partner to
        // compare with.
        for (int32_t r = 1; r <= T.edge_classes->keys->count; ++r) {
            const int32_t n = multimap_count(T.edge_classes, r);
            if (n < 2) continue;
            ++classes;
            int32_t *first = nullptr;
            multimap_get(T.edge_classes, r, 1, &first);
            // The members of a class serve directly as indices of the global curves.
            const tsmo_curve &A = g.C3D.TC[*first];
            for (int32_t i = 2; i <= n; ++i) {
                int32_t *member = nullptr;
                multimap_get(T.edge_classes, r, i, &member);
                const tsmo_curve &B = g.C3D.TC[*member];
                ASSERT_EQ(B.np, A.np) << *first << " " << *member;
                const int32_t pair[2] = {*first, *member}, back[2] = {*member, *first};
                // A pair is stored in one order only, so a miss is followed by a look at the
                // reverse. The sign is the same either way.
                const int32_t *o = pair_map_find(T.orient_per, pair);
                if (!o) o = pair_map_find(T.orient_per, back);
                ASSERT_NE(o, nullptr);
                for (int32_t k = 2; k <= A.np; ++k) {
                    const double a = A.s3d[k] - A.s3d[k - 1];
                    // With opposite orientations the steps of B are read from its end: for 6
                    // points, k = 2 compares the first step of A with s3d[6] - s3d[5] of B.
                    const double b = *o > 0 ? B.s3d[k] - B.s3d[k - 1] : B.s3d[B.np + 2 - k] - B.s3d[B.np + 1 - k];
                    // The tolerance is relative to the length of the curve, so it suits both
                    // models whatever their size.
                    EXPECT_NEAR(a, b, 1e-9 * A.s3d[A.np]) << *first << " " << *member << " " << k;
                }
            }
        }
        // Guards against a pass in which no class had two members and nothing was compared.
        EXPECT_GE(classes, 1);
    }
}

TEST_F(line_curves, without_periodicity_there_are_no_curve_tables)
{
    prepare(nvtest::make_two_squares(context), 0.2);
    ASSERT_EQ(dcm_classic_build(&line()), 0);
    ASSERT_EQ(tarnel_line_mesh_curve_tables(w), 0);
    // Either form is accepted: no record at all, or a record with both tables empty.
    EXPECT_TRUE(!line().curve_tables || (!line().curve_tables->curves && !line().curve_tables->pairs));
    // with periodicity, a context that is not built is refused
    tables().has_periodicity = 1;
    // Clears nothing but the flag. The arrays are still there, so it is the flag that decides
    // whether the context counts as built.
    line().options &= ~DCM_BUILT;
    EXPECT_EQ(tarnel_line_mesh_curve_tables(w), -1);
}

// ---- Sizes of given global curves -------------------------------------------------------

TEST_F(line_curves, given_curves_take_the_lengths_of_their_segments)
{
    prepare(nvtest::make_unit_square(context), 0.2);
    tvw_tvs_glo &g = glo();
    tsmo_patch_free(w, &g.C3D);
    // Three curves without any relation to the square, so their end vertices and lengths can be
    // chosen freely.
    tsmo_patch_init(w, &g.C3D, 3);
    ASSERT_EQ(w->err.status, 0);
    struct given {
        int32_t refp1, refp2;
        std::vector<double> s3d;
    };
    // curve 1: segments 1 and 3, alone at its ends; curves 2 and 3 meet at
    // vertex 30 with end segments 2 and 5
    const given curves[3] = {{10, 11, {0, 1, 4}}, {20, 30, {0, 1, 3}}, {40, 30, {0, 4, 9}}};
    for (int32_t igloc = 1; igloc <= 3; ++igloc) {
        const given &c = curves[igloc - 1];
        tsmo_curve &G = g.C3D.TC[igloc];
        // Marks the curve as given, like the imported ones that take their sizes from their own
        // segments.
        G.given = 1;
        G.refp1 = c.refp1, G.refp2 = c.refp2;
        G.np = static_cast<int32_t>(c.s3d.size());
        G.s3d = static_cast<double *>(norvane_calloc(c.s3d.size() + 1, sizeof(double)));
        ASSERT_NE(G.s3d, nullptr);
        // The list counts from 0 and s3d from 1, hence the shift and the extra entry.
        for (size_t k = 0; k < c.s3d.size(); ++k) G.s3d[k + 1] = c.s3d[k];
    }
    set_carte_imported(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const double *c1 = g.C3D.TC[1].carte;
    ASSERT_NE(c1, nullptr);
    // An inner point takes the longer of its two segments, an end the one it has: lengths 1 and 3
    // give 1 at the start, 3 in the middle and 3 at the end.
    EXPECT_EQ((std::vector<double>{c1[1], c1[2], c1[3]}), (std::vector<double>{1, 3, 3}));
    // At the shared vertex 30 the last segments are 3 - 1 = 2 and 9 - 4 = 5. Both curves take the
    // larger, so the size is the same from either side.
    EXPECT_EQ(g.C3D.TC[2].carte[3], 5.0);
    EXPECT_EQ(g.C3D.TC[3].carte[3], 5.0);
    // more end vertices than the work stacks hold
    const int32_t capacity = g.jmax_stack;
    // The three curves have five different end vertices (10, 11, 20, 30 and 40), one more than
    // this limit. The stacks themselves keep their real length; only the number changes.
    g.jmax_stack = 4;
    set_carte_imported(w);
    // Restored before the checks, so that the block again states the true size of its stacks when
    // the session is closed.
    g.jmax_stack = capacity;
    EXPECT_EQ(w->err.status, 2);
    EXPECT_NE(std::string(w->err.text).find("too many imported curves"), std::string::npos) << w->err.text;
}

}  // namespace
