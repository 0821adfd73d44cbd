// The classic model build: the driver init_mesh_cont on patch records laid
// over the faces of the test CAD models (one patch per face, one curve per
// face edge, as the session's input preparation hands them over), and its
// steps on hand-built models: the 2D point references, the boundary
// cleaning, the null patches, the short curve collapse and the topology
// maxima, the input model check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "classic/model/boundary_cleaning.h"
#include "classic/model/curve_setup.h"
#include "classic/model/model_build.h"
#include "classic/model/model_check.h"
#include "classic/model/point_refs.h"
#include "classic/model/topo_collapse.h"
#include "classicmodel/kvshare.h"
#include "common/hash.h"
#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/cad_callbacks.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/patch_model_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::curve_desc;
using nvtest::patch_desc;
using nvtest::point3;
using nvtest::segment_points;


// Looks for a fragment, for messages whose remaining part carries numbers or wording that a test
// does not want to fix.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The classic settings as the classic path starts them, quiet.
void set_classic_settings(tvw *w, int32_t verb)
{
    // The explicit values come after the calls that fill the settings, so that none of those calls
    // can overwrite them. verb is written to tvsenv and to env; they are separate fields, and a
    // later change to one, as in null_patches_are_counted_and_kept, leaves the other as it is.
    tvs_set_defaults(w);
    kv2d_set_defaults(w);
    kv2d_settings_from_tvs(w);
    w->tvsenv.verb = verb;
    w->env.verb = verb;
    w->env.memory = 2000;
    w->env.maxc = 100;
    w->env.maxs = 100;
}

// Patch i on faces[i], its curves the face's edges in order: `refc` the
// edge id, the ends the extremity point ids, `ref2d` the uv extremities (0
// when the model numbers none), the type from the internal property.  False
// when memory runs out (the records made so far stay for tvs_free).
bool fill_patches(tvw *w, const std::vector<norvane_cad_face *> &faces)
{
    // faces is counted from 1 with an unused slot 0, so the patch count is one less than the size:
    // for the two squares the vector has 3 entries, F is 2, and TSMO gets 3 records of which 1 and
    // 2 are used. The vector must therefore hold at least its slot 0.
    const auto F = static_cast<int32_t>(faces.size()) - 1;
    tvw_tvs_glo &g = w->tvs_glo;
    g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(F) + 1, sizeof(tsmo_patch)));
    if (!g.TSMO) return false;
    // The count is stored as soon as the table exists and before any patch is filled, so that
    // after an early return the workspace already describes the whole table and the caller can
    // release it in the usual way.
    g.ns = F;
    for (int32_t i = 1; i <= F; ++i) {
        int32_t nc = 0;
        if (norvane_cad_face_get_edge_count(faces[i], &nc) != 0) return false;
        tsmo_patch &S = g.TSMO[i];
        tsmo_patch_init(w, &S, nc);
        // tsmo_patch_init reports a failure through the workspace's status and not by a return
        // value. The status has to be looked at before the loop below indexes S.TC.
        if (w->err.status) return false;
        // The reference is the patch's own index in faces. The tests lean on this:
        // expect_finished_model wants refs equal to the patch number, and renums can be used to
        // index faces again after the build.
        S.refs = i;
        for (int32_t j = 1; j <= nc; ++j) {
            norvane_cad_edge *edge = nullptr;
            if (norvane_cad_face_get_edge(faces[i], j, &edge) != 0) return false;
            tsmo_curve &c = S.TC[j];
            int32_t internal = 0, degenerated = 0;
            norvane_cad_edge_get_id(edge, &c.refc);
            norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2);
            norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]);
            norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
            norvane_cad_edge_get_degenerated(edge, &degenerated);
            c.typc = internal ? 2 : 1;
            c.degenerated = degenerated ? 1 : 0;
        }
    }
    return true;
}

// A patch model over the faces of a CAD model.
struct cad_model : nvtest::patch_model_fixture {
    // Made by the first open_cad and reused by the later ones of the same test, so a test that
    // loops over several models gathers them all in one context. No test here releases a model by
    // itself; TearDown deletes the context.
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    // Counted from 1, with a null slot 0. services.face_table points straight into this vector, so
    // it must not be resized between open_cad and the end of the workspace's work; the next
    // open_cad refills it and hands over the pointer again.
    std::vector<norvane_cad_face *> faces;

    void TearDown() override
    {
        // The workspace goes first, while the CAD faces that its services point to still exist,
        // and the context that holds them goes after it.
        close();
        if (context) norvane_context_delete(context);
        nvtest::patch_model_fixture::TearDown();
    }

    // The model's faces as patches (fill_patches), in reverse order when
    // asked, on a workspace prepared by tvs_init.
    void open_cad(nvtest::model_builder make, const nvtest::model_options &options = {}, int32_t verb = 0,
                  bool reversed = false)
    {
        if (!context) context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = make(context, options);
        ASSERT_NE(cad, nullptr);
        int32_t F = 0;
        ASSERT_EQ(norvane_cad_get_face_count(cad, &F), 0);
        faces.assign(static_cast<size_t>(F) + 1, nullptr);
        // Reversal changes which CAD face lands in which slot, not the patch numbers: with F = 2,
        // faces[1] is CAD face 2 and faces[2] is CAD face 1, yet fill_patches still gives them the
        // references 1 and 2.
        for (int32_t i = 1; i <= F; ++i) ASSERT_EQ(norvane_cad_get_face(cad, reversed ? F + 1 - i : i, &faces[i]), 0);
        services.face_table = faces.data();
        services.face_count = F;
        out.lines.clear();
        // The settings are put back to their defaults here, so a test has to change tvsenv after
        // open_cad; a value set earlier would be lost.
        set_classic_settings(w, verb);
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        ASSERT_TRUE(fill_patches(w, faces));
    }

    // Gives the number of support points on the edge at a position, counted from 1, of a patch's
    // face. A result of -1 means that the edge could not be fetched, which keeps it apart from 0,
    // an edge without support.
    int32_t support_count(int32_t face, int32_t position)
    {
        norvane_cad_edge *edge = nullptr;
        int32_t count = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        if (norvane_cad_face_get_edge(faces[face], position, &edge) != 0) return -1;
        norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz);
        return count;
    }

    std::string text() const { return out.joined(); }
};

// Every patch curve's numbers are compact, its sampling starts at 0 and
// never decreases, and each global curve's copies end at one length.
void expect_finished_model(const tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // The curve lists are needed further down to find the representative of a curve. A null head
    // also tells that the build stopped early, as the failure tests check, so nothing after it
    // would be worth reading.
    ASSERT_NE(g.curv_head, nullptr);
    for (int32_t is = 1; is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        EXPECT_EQ(S.refs, is);
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            const tsmo_curve &c = S.TC[ic];
            EXPECT_GE(c.refc, 1);
            EXPECT_LE(c.refc, g.ncglo);
            EXPECT_GE(c.refp1, 1);
            EXPECT_LE(c.refp2, g.npglo);
            EXPECT_GE(c.ref2d[0], 1);
            EXPECT_LE(c.ref2d[1], S.nref2d);
            ASSERT_GE(c.np, 2) << is << " " << ic;
            ASSERT_NE(c.s2d, nullptr);
            ASSERT_NE(c.s3d, nullptr);
            // The lengths are counted from 1 as well: slot 1 is the start of the curve, and slot
            // np holds its whole length, which is what the copies are compared by below.
            EXPECT_EQ(c.s2d[1], 0.0);
            EXPECT_EQ(c.s3d[1], 0.0);
            for (int32_t j = 2; j <= c.np; ++j) {
                EXPECT_GE(c.s2d[j], c.s2d[j - 1]);
                EXPECT_GE(c.s3d[j], c.s3d[j - 1]);
            }
            // curv_head gives the number k of the first entry for a global curve, and entry k
            // takes three slots of curv_list from 3 * (k - 1): the following entry, the patch, the
            // curve. For k = 3 these are slots 6, 7 and 8, so the patch is read from slot 7 and
            // the curve from slot 8.
            const int32_t k = g.curv_head[c.refc];
            const tsmo_curve &r = g.TSMO[g.curv_list[3 * (k - 1) + 1]].TC[g.curv_list[3 * (k - 1) + 2]];
            // A copy of length zero has no sampling to match with the representative, so it is
            // left out. Other copies must agree with it within the few units in the last place
            // that EXPECT_DOUBLE_EQ allows.
            if (c.s3d[c.np] > 0.0) {
                EXPECT_DOUBLE_EQ(c.s3d[c.np], r.s3d[r.np]) << is << " " << ic;
            }
        }
    }
}

// ---- The driver on the test models ----------------------------------------------

TEST_F(cad_model, models_build_into_compact_checked_topologies)
{
    // The degree of a curve is the number of times the patches use it. The box has 6 * 4 = 24 uses
    // for 12 curves, hence 2 for each. The sphere's seam is used twice by its single face and its
    // two poles once, hence 2 + 1 + 0. The two squares have 8 uses: 6 free sides and one shared
    // side counted twice.
    const struct {
        const char *name;
        nvtest::model_builder make;
        int32_t faces, curves, points;
        const char *census;  // the degree counts <= 1, == 2, >= 3
        const char *verdict;
    } cases[] = {
        {"box", nvtest::make_box, 6, 12, 8, "- total: 0 + 12 + 0 = 12\n",
         "      ==> it is a manifold surface (without boundary)\n"},
        {"cylinder", nvtest::make_cylinder, 3, 3, 2, "- total: 0 + 3 + 0 = 3\n",
         "      ==> it is a manifold surface (without boundary)\n"},
        {"sphere", nvtest::make_sphere, 1, 3, 2, "- total: 2 + 1 + 0 = 3\n",
         "      ==> it is a manifold surface with boundary (without boundary if all the curves having degree one "
         "are degenerate)\n"},
        {"cone", nvtest::make_cone, 2, 3, 2, "- total: 1 + 2 + 0 = 3\n",
         "      ==> it is a manifold surface with boundary (without boundary if all the curves having degree one "
         "are degenerate)\n"},
        {"torus", nvtest::make_torus, 1, 2, 1, "- total: 0 + 2 + 0 = 2\n",
         "      ==> it is a manifold surface (without boundary)\n"},
        {"square with a hole", nvtest::make_square_with_hole, 1, 5, 5, "- total: 5 + 0 + 0 = 5\n",
         "      ==> it is a manifold surface with boundary (without boundary if all the curves having degree one "
         "are degenerate)\n"},
        {"two squares", nvtest::make_two_squares, 2, 7, 6, "- total: 6 + 1 + 0 = 7\n",
         "      ==> it is a manifold surface with boundary (without boundary if all the curves having degree one "
         "are degenerate)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts on a fresh workspace, so that the numbers, the status and the tables
        // of one model cannot leak into the checks of the next one.
        close();
        ASSERT_TRUE(open());
        open_cad(c.make, {}, 10);
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        EXPECT_EQ(g.ns, c.faces);
        EXPECT_EQ(g.ncglo, c.curves);
        EXPECT_EQ(g.npglo, c.points);
        EXPECT_TRUE(out.sent(c.census)) << text();
        EXPECT_TRUE(out.sent(c.verdict));
        EXPECT_TRUE(out.sent("check_tsmo (end) - continuing\n"));
        ASSERT_NE(g.carte_extrem, nullptr);
        expect_finished_model(w);
        // with no topology step the given references reach the renumbering
        // unchanged: the compact numbers lead back to the CAD ids
        for (int32_t is = 1; is <= g.ns; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                const tsmo_curve &k = g.TSMO[is].TC[ic];
                norvane_cad_edge *edge = nullptr;
                int32_t id = 0, a = 0, b = 0;
                // The way back goes through two numbers: renums turns the compact patch number
                // into the given reference, which is an index in faces, and iccad is the curve's
                // position in that CAD face. The edge found there must have the id that renumc
                // stores for the curve and the ends that renump stores for its points.
                ASSERT_EQ(norvane_cad_face_get_edge(faces[g.renums[is]], k.iccad, &edge), 0);
                ASSERT_EQ(norvane_cad_edge_get_id(edge, &id), 0);
                ASSERT_EQ(norvane_cad_edge_get_extremities(edge, &a, &b), 0);
                EXPECT_EQ(g.renumc[k.refc], id);
                EXPECT_EQ(g.renump[k.refp1], a);
                EXPECT_EQ(g.renump[k.refp2], b);
            }
    }
}

TEST_F(cad_model, free_boundaries_are_listed_by_component)
{
    // the square with a hole: the outer loop and the hole (closed on one point)
    open_cad(nvtest::make_square_with_hole, {}, 20);
    // The 5 free curves split into 1 closed curve, the hole, and 4 open ones. The open ones form a
    // single chain that comes back to its start, which is why the component is listed with the
    // same point, 1, at both of its extremities.
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("- 1 curves are closed or degenerate (same reference at both extremities)\n")) << text();
    EXPECT_TRUE(out.sent("- 4 curves are open, making 1 connected components\n"));
    EXPECT_TRUE(contains(text(), "connected component 1 extremity ref. 1 and 1 (number of curves 4)"));
}

TEST_F(cad_model, seam_and_pole_ends_get_their_own_2d_points_when_none_are_given)
{
    const struct {
        const char *name;
        nvtest::model_builder make;
        int32_t patch;
        int32_t nref2d;
    } cases[] = {
        {"cylinder", nvtest::make_cylinder, 1, 4},  // two per seam end
        {"sphere", nvtest::make_sphere, 1, 4},      // two per pole
        {"torus", nvtest::make_torus, 1, 4},        // four at its one point
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each model is built twice. Without given references the build has to number the 2D
        // points itself and says that a 3D point has several images; with them it must reach the
        // same count, keep the numbers as they were and stay silent about it.
        for (const bool given : {false, true}) {
            close();
            ASSERT_TRUE(open());
            nvtest::model_options options;
            options.uv_extremities = given;
            open_cad(c.make, options, 30);
            // Read before the build, because set-up and build share the same ref2d fields. The
            // list is used for the comparison only when the model supplies the references.
            std::vector<int32_t> given_refs;
            for (int32_t ic = 1; ic <= w->tvs_glo.TSMO[c.patch].nc; ++ic)
                for (int e = 0; e < 2; ++e) given_refs.push_back(curve(c.patch, ic).ref2d[e]);
            init_mesh_cont(w);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const tsmo_patch &S = w->tvs_glo.TSMO[c.patch];
            EXPECT_EQ(S.nref2d, c.nref2d);
            std::vector<int32_t> refs;
            int32_t interior = 0;
            for (int32_t ic = 1; ic <= S.nc; ++ic) {
                for (int e = 0; e < 2; ++e) refs.push_back(S.TC[ic].ref2d[e]);
                // np includes both ends of the curve, and ends are shared between curves. Counting
                // np - 2 here and adding nref2d once avoids counting an end twice: two curves of 4
                // and 3 points over 2 ends give 2 + 2 + 1 = 5 boundary points.
                interior += S.TC[ic].np - 2;
            }
            EXPECT_EQ(S.npb, S.nref2d + interior);
            if (given) {
                EXPECT_EQ(refs, given_refs);
                EXPECT_FALSE(contains(text(), "is the image of several points ref2d"));
            } else {
                EXPECT_TRUE(contains(text(), "is the image of several points ref2d")) << text();
            }
        }
    }
}

TEST_F(cad_model, edges_without_support_vertices_carry_the_sampling_afterwards)
{
    nvtest::model_options bare;
    bare.support_vertices = false;
    open_cad(nvtest::make_box, bare);
    // Makes sure that the model really starts without support points; otherwise the counts after
    // the build could come from the model maker and would prove nothing.
    ASSERT_EQ(support_count(1, 1), 0);
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    // the box's faces are planes: the sampling is the edge's ends and a middle
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            EXPECT_GE(support_count(is, ic), 2);
            EXPECT_EQ(support_count(is, ic), g.TSMO[is].TC[ic].np);
        }
}

TEST_F(cad_model, edges_with_support_vertices_are_not_resampled_nor_rewritten)
{
    nvtest::model_options options;
    options.curve_support_count = 9;
    open_cad(nvtest::make_cylinder, options);
    norvane_cad_edge *edge = nullptr;
    ASSERT_EQ(norvane_cad_face_get_edge(faces[1], 1, &edge), 0);
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz), 0);
    ASSERT_EQ(count, 9);
    // A copy of the values, not of the pointer. xyz points into the CAD edge's own array, so a
    // change made in place would show in both views of it, and the pointer check below would still
    // pass.
    const std::vector<double> before(xyz, xyz + 3 * count);
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const double *t2 = nullptr, *uv2 = nullptr, *xyz2 = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &t2, &uv2, &xyz2), 0);
    EXPECT_EQ(count, 9);
    EXPECT_EQ(xyz2, xyz);  // the same arrays: nothing was written
    EXPECT_EQ(std::vector<double>(xyz2, xyz2 + 3 * count), before);
    // the representative keeps the support's points; patch 1 curve 1 is the
    // bottom circle's first copy
    const tsmo_curve &c = curve(1, 1);
    EXPECT_EQ(c.np, 9);
}

TEST_F(cad_model, a_fixed_copy_of_a_shared_curve_represents_it_whatever_the_face_order)
{
    // In the natural order the free copy, in patch 1, comes before the fixed one, so simply taking
    // the first copy would choose wrongly. In reverse order the fixed copy is in patch 1. Both
    // must end with the fixed copy at the head of the list.
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed);
        close();
        ASSERT_TRUE(open());
        open_cad(nvtest::make_two_squares, {}, 0, reversed);
        // the second square's use of the shared edge 2 is fixed
        const int32_t fixed_patch = reversed ? 1 : 2;
        norvane_cad_edge *edge = nullptr;
        ASSERT_EQ(norvane_cad_face_get_edge(faces[fixed_patch], 4, &edge), 0);
        ASSERT_EQ(norvane_cad_edge_set_property(edge, NORVANE_CAD_EDGE_PROPERTY_FIXED), 0);
        // Taken before the build, which replaces the given references by compact ones. The search
        // in renumc below then finds the compact number that now stands for this given one.
        const int32_t shared_refc = curve(fixed_patch, 4).refc;
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        const int32_t k = g.curv_head[int_bsearch(g.renumc, g.ncglo, shared_refc)];
        EXPECT_EQ(g.curv_list[3 * (k - 1) + 1], fixed_patch);
        EXPECT_EQ(g.curv_list[3 * (k - 1) + 2], 4);
        EXPECT_NE(g.curv_list[3 * (k - 1)], 0);  // the free copy follows it
    }
}

TEST_F(cad_model, distinct_curves_make_every_copy_a_curve_of_its_own)
{
    open_cad(nvtest::make_box, {}, 10);
    // With this value no copy is shared: the 6 faces of 4 curves give 24 global curves instead of
    // 12, each used once, so the census puts them all in its first column.
    w->tvsenv.topo_curves = 2;
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvs_glo.ncglo, 24);
    EXPECT_TRUE(out.sent("- total: 24 + 0 + 0 = 24\n"));
    expect_finished_model(w);
}

TEST_F(cad_model, identified_curves_are_the_given_ones)
{
    open_cad(nvtest::make_box, {}, 0);
    // The copies are now matched by the build instead of by their references, with topo_eps2 as
    // the tolerance. The 24 copies must pair up into the same 12 curves that the box gives with
    // the references taken as they are.
    w->tvsenv.topo_curves = 1;
    w->tvsenv.topo_eps2 = 1e-6;
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->tvs_glo.ncglo, 12);
    expect_finished_model(w);
}

// A fresh directory for the files of one test, as the workspace's prefix.
std::filesystem::path use_fresh_directory(tvw *w, const std::string &name)
{
    // The name is the same at each run, so whatever an earlier run left behind, for instance after
    // an assertion that returned before the final remove_all, is cleared first. Otherwise old
    // files would show up in the list that the test compares exactly.
    const auto dir = std::filesystem::temp_directory_path() / ("nv_model_build_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The prefix is put directly in front of the file names, so it has to end with the slash.
    std::snprintf(w->prefix, sizeof(w->prefix), "%s/", dir.string().c_str());
    return dir;
}

std::vector<std::string> files_in(const std::filesystem::path &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator gives its entries in no defined order. Sorting makes the comparison
    // stable, and the expected lists in the table have to be written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(cad_model, intermediate_files_of_the_build_and_numbering_listings)
{
    const struct {
        int32_t refs;
        std::vector<std::string> files;
    } cases[] = {
        {0, {"intermed-all-smo-3d.mesh", "intermed-all-smo-import-3d.mesh", "intermed-pardom.txt"}},
        {2,
         {"intermed-2-pardom-diagram.mesh", "intermed-2-smo-2d.mesh", "intermed-2-smo-3d.mesh",
          "intermed-2-smo-import-2d.mesh", "intermed-2-smo-import-3d.mesh", "intermed-pardom.txt"}},
        {9, {"intermed-pardom.txt"}},  // no patch of that face
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.refs);
        close();
        ASSERT_TRUE(open());
        open_cad(nvtest::make_two_squares, {}, 70);
        const auto dir = use_fresh_directory(w, "files" + std::to_string(k.refs));
        w->tvsenv.intermedfile = 1;
        w->tvsenv.refs = k.refs;
        init_mesh_cont(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        ASSERT_EQ(files_in(dir), k.files);
        const tvw_tvs_glo &g = w->tvs_glo;
        // the sampled curves: one vertex per curve point, one edge per curve step
        const int32_t first = k.refs == 0 ? 1 : k.refs, last = k.refs == 0 ? g.ns : k.refs;
        int64_t points = 0, steps = 0;
        for (int32_t is = first; is <= last && k.refs != 9; ++is)
            for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
                points += g.TSMO[is].TC[ic].np;
                steps += g.TSMO[is].TC[ic].np - 1;
            }
        for (const std::string &name : k.files) {
            if (name.find("-smo-") == std::string::npos) continue;
            SCOPED_TRACE(name);
            const nvtest::mesh_file f = nvtest::read_mesh_file((dir / name).string());
            ASSERT_TRUE(f.ended);
            EXPECT_EQ(f.dimension, name.find("-2d.") != std::string::npos ? 2 : 3);
            EXPECT_EQ(static_cast<int64_t>(f["Vertices"].size()), points);
            ASSERT_EQ(static_cast<int64_t>(f["Edges"].size()), steps);
            // Curves do not share vertices in these files: a curve of 3 points brings 3 vertices
            // and 2 edges of its own. An edge therefore joins a vertex to the one numbered just
            // after it, also where one curve stops and the next begins.
            for (const auto &e : f["Edges"]) EXPECT_EQ(e[1], e[0] + 1);
        }
        if (k.refs == 2) {
            // the diagram: ten slots per extremity point and nine leading
            // vertices, one edge per curve with its number
            const nvtest::mesh_file d = nvtest::read_mesh_file((dir / "intermed-2-pardom-diagram.mesh").string());
            ASSERT_TRUE(d.ended);
            EXPECT_EQ(d.dimension, 2);
            // With n extremity slots the file has 9 + 10 * n vertices, so the remainder is 9. The
            // first vertex that belongs to a slot is number 10, which is the lower bound for the
            // ends of the edges below.
            EXPECT_EQ(d["Vertices"].size() % 10, 9u);
            const auto &edges = d["Edges"];
            ASSERT_EQ(static_cast<int32_t>(edges.size()), g.TSMO[2].nc);
            for (size_t e = 0; e < edges.size(); ++e) {
                EXPECT_EQ(edges[e][2], static_cast<double>(e + 1));
                EXPECT_GE(edges[e][0], 10.0);
                EXPECT_LE(edges[e][1], static_cast<double>(d["Vertices"].size()));
            }
        }
        std::FILE *listing = std::fopen((dir / "intermed-pardom.txt").string().c_str(), "r");
        ASSERT_NE(listing, nullptr);
        char line[128] = {};
        ASSERT_NE(std::fgets(line, sizeof line, listing), nullptr);
        std::fclose(listing);
        EXPECT_STREQ(line, "2   # ns (number of surfaces)\n");
        // the numbering listings, given and compressed numbers included: two
        // lines per curve each time
        int32_t curves = 0;
        for (int32_t is = 1; is <= g.ns; ++is) curves += g.TSMO[is].nc;
        int32_t rows = 0;
        for (const std::string &l : out.lines) {
            int a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
            // A line counts only when all six numbers and the bar between them are read, so the
            // titles and column headings in the same output are skipped.
            if (std::sscanf(l.c_str(), "%d %d %d | %d %d %d", &a, &b, &c, &d, &e, &f) == 6) ++rows;
        }
        // Three listings are expected, with two lines per patch curve in each. The two squares
        // have 8 patch curves, the shared one counting twice, which makes 3 * 2 * 8 = 48 rows.
        EXPECT_EQ(rows, 3 * 2 * curves);
        EXPECT_TRUE(out.sent("\n------------------ GIVEN NUMBERS ------------------\n"));
        EXPECT_TRUE(out.sent("\n--------------- COMPRESSED NUMBERS ----------------\n"));
        EXPECT_TRUE(out.sent("   Surface      Curve      Point |    Surface      Curve      Point\n"));
        std::filesystem::remove_all(dir);
    }
}

TEST_F(cad_model, failures_stop_the_build_before_any_later_step)
{
    const struct {
        const char *name;
        void (*set)(tvw *);
        int32_t status;
        const char *text;
    } cases[] = {
        {"topo_points 7", [](tvw *w) { w->tvsenv.topo_points = 7; }, 4, "init_mesh_cont: topo_points = 7\n"},
        {"topo_project 3", [](tvw *w) { w->tvsenv.topo_project = 3; }, 4, "init_mesh_cont: topo_project = 3\n"},
        {"topo_curves 5", [](tvw *w) { w->tvsenv.topo_curves = 5; }, 4, "init_mesh_cont: topo_curves = 5\n"},
        {"topo_points 1", [](tvw *w) { w->tvsenv.topo_points = 1; }, 4,
         "the curve end-point merging (topo_points) is not available in this version\n"},
        {"merge_curves", [](tvw *w) { w->tvsenv.merge_curves = 1; }, 4,
         "the curve merging (merge_curves) is not available in this version\n"},
        {"topo_curves 3", [](tvw *w) { w->tvsenv.topo_curves = 3; }, 4,
         "the curve pairing (topo_curves 3) is not available in this version\n"},
        {"skeleton file", [](tvw *w) { std::strcpy(w->tvsenv.skeleton, "/nonexistent/model.skel"); }, 3,
         "fopen failed: filename /nonexistent/model.skel (mode r)\n"},
        {"intermediate file in a missing directory",
         [](tvw *w) {
             w->tvsenv.intermedfile = 1;
             std::strcpy(w->prefix, "/nonexistent-directory/");
         },
         3, "fopen failed: filename /nonexistent-directory/intermed-all-smo-3d.mesh (mode w)\n"},
        {"duplicate surface references", [](tvw *w) { w->tvs_glo.TSMO[2].refs = 1; }, 5,
         "RenumTV: at least two surfaces have the same reference\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        close();
        ASSERT_TRUE(open());
        open_cad(nvtest::make_two_squares);
        // The change comes after open_cad, which resets the settings and creates the patch
        // records: the last case writes into TSMO[2], and an option set earlier would be
        // overwritten.
        c.set(w);
        init_mesh_cont(w);
        EXPECT_EQ(w->err.status, c.status);
        EXPECT_STREQ(w->err.text, c.text);
        // nothing after the failing step: no curve lists, no point sizes
        EXPECT_EQ(w->tvs_glo.curv_head, nullptr);
        EXPECT_EQ(w->tvs_glo.carte_extrem, nullptr);
        // The duplicate must be found before any reference is rewritten. Both patches still hold
        // the 1 they were given, not a half-finished renumbering.
        if (c.status == 5) {
            // refs unchanged
            EXPECT_EQ(w->tvs_glo.TSMO[1].refs, 1);
            EXPECT_EQ(w->tvs_glo.TSMO[2].refs, 1);
        }
    }
}

TEST_F(cad_model, no_patch_is_status_4_and_touches_nothing)
{
    // open_cad is left out on purpose, so the workspace is set up but has no patch table. The
    // build has to refuse it before making the numbering tables, hence the null renums, and
    // without sending a line.
    set_classic_settings(w, 0);
    tvs_init(w);
    init_mesh_cont(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "init_mesh_cont: no surface must be meshed\n");
    EXPECT_EQ(w->tvs_glo.renums, nullptr);
    EXPECT_TRUE(out.lines.empty());
}

TEST_F(cad_model, wrong_ends_of_a_shared_curve_are_fatal_after_every_message)
{
    for (const int variant : {0, 1, 2}) {
        SCOPED_TRACE(variant);
        close();
        ASSERT_TRUE(open());
        open_cad(nvtest::make_two_squares);
        // the shared edge 2 is curve 4 of face 2
        tsmo_curve &shared = curve(2, 4);
        ASSERT_EQ(shared.refc, 2);
        // Swapped ends still name the same two points. Two faces may run along a shared curve in
        // opposite directions, so this variant has to be accepted just like the untouched model of
        // variant 0.
        if (variant == 1) std::swap(shared.refp1, shared.refp2);
        if (variant == 2) {
            shared.refp2 = 5;  // the two copies name other ends
            curve(1, 1).refp1 = 3;
        }
        init_mesh_cont(w);
        if (variant < 2) {
            EXPECT_EQ(w->err.status, 0) << w->err.text;
            continue;
        }
        EXPECT_EQ(w->err.status, 5);
        // The status text holds just the closing summary. Which patch and curve disagree is told
        // by the messages sent before it, so those are looked up in the captured output.
        EXPECT_STREQ(w->err.text, "check_tsmo (end) - terminating - fatal errors found\n");
        EXPECT_TRUE(contains(text(), "Fatal: is 2 ic 4 refc 2: ends "));
        EXPECT_EQ(w->tvs_glo.curv_head, nullptr);
    }
}

// A plane whose host function never writes Suv.
int plane_without_suv(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double /*suv*/[3],
                      double svv[3], void *)
{
    // Each output is written only if the caller passes a place for it, so a caller can ask for a
    // part of the derivatives. The return value is 0 even though Suv is left alone, so the
    // omission can be noticed only by looking at the output array itself.
    if (xyz) {
        xyz[0] = uv[0];
        xyz[1] = uv[1];
        xyz[2] = 0.0;
    }
    if (su) su[0] = 1.0, su[1] = su[2] = 0.0;
    if (sv) sv[1] = 1.0, sv[0] = sv[2] = 0.0;
    if (suu) suu[0] = suu[1] = suu[2] = 0.0;
    if (svv) svv[0] = svv[1] = svv[2] = 0.0;
    return 0;
}

// The unit square on a host surface function, its edges straight pcurves.
norvane_cad *make_square_on(norvane_context *context, norvane_cad_surface_function surface)
{
    // Static because the edges keep the addresses of these lines and evaluate them during the
    // build, long after this function has returned.
    static nvtest::line2 sides[4] = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
    norvane_cad *cad = norvane_cad_new(context);
    if (!cad) return nullptr;
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, surface, nullptr);
    if (!face) return nullptr;
    for (int32_t k = 0; k < 4; ++k) {
        norvane_cad_edge *edge = norvane_cad_edge_new(face, k + 1, 0.0, 1.0, nvtest::line_pcurve, &sides[k]);
        // Edge k + 1 runs from point k + 1 to the next one, and the modulo closes the loop: for k
        // = 3 the ends are 4 and 3 + 1 = 4, 4 % 4 + 1 = 1.
        if (!edge || norvane_cad_edge_set_extremities(edge, k + 1, (k + 1) % 4 + 1) != 0) return nullptr;
    }
    return cad;
}

TEST_F(cad_model, a_surface_that_ignores_an_output_is_fatal)
{
    open_cad([](norvane_context *context, const nvtest::model_options &) {
        return make_square_on(context, plane_without_suv);
    });
    init_mesh_cont(w);
    EXPECT_EQ(w->err.status, 5);
    EXPECT_TRUE(contains(text(), "Fatal: procedure cad_surf2 does not set output parameter Suv 1 1 ")) << text();
    // The plane's Suu is zero but is written. No message about it shows that the check tells a
    // zero that was written from an output that was not touched.
    EXPECT_FALSE(contains(text(), "output parameter Suu"));
    EXPECT_EQ(w->tvs_glo.curv_head, nullptr);
}

TEST_F(cad_model, a_fine_sampling_that_overflows_recovers_from_its_last_complete_stage)
{
    nvtest::model_options bare;
    // Support points have to be absent here: edges that bring their own are not resampled, and the
    // fine sampling would have nothing to overflow.
    bare.support_vertices = false;
    open_cad(nvtest::make_disc, bare);
    w->tvsenv.eps_subdi_uv = 1e-7;  // far more points than the stack holds
    init_mesh_cont(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(contains(text(), "create_smo_fine: recovering from error:\n")) << text();
    const tsmo_curve &c = curve(1, 1);
    EXPECT_GE(c.np, 3);
    EXPECT_LE(c.np, w->tvs_glo.jmax_stack);
}

TEST(classic_model_build_memory, a_failed_allocation_is_status_2_and_leaks_nothing)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    nvtest::model_options bare;
    bare.support_vertices = false;
    norvane_cad *cad = nvtest::make_two_squares(context, bare);
    ASSERT_NE(cad, nullptr);
    std::vector<norvane_cad_face *> faces(3, nullptr);
    for (int32_t i = 1; i <= 2; ++i) ASSERT_EQ(norvane_cad_get_face(cad, i, &faces[i]), 0);
    tvs_services services{};
    services.face_table = faces.data();
    services.face_count = 2;
    // the supports the build writes on the CAD edges are the CAD's: removed
    // before the live blocks are counted
    auto clear_supports = [&] {
        for (int32_t i = 1; i <= 2; ++i)
            for (int32_t j = 1; j <= 4; ++j) {
                norvane_cad_edge *edge = nullptr;
                norvane_cad_face_get_edge(faces[i], j, &edge);
                norvane_cad_edge_set_support_vertex_count(edge, 0);
            }
    };
    // One complete life of a workspace, returning true when the build ends with status 0. It must
    // leave as many live blocks as it found, both after a success and after a failure at any of
    // its steps, so it can be repeated from the same starting state.
    auto run = [&] {
        clear_supports();
        const long long live = norvane_alloc_test_live_blocks();
        tvw *w = tvw_new();
        // Without a workspace there is nothing to release and no status to read, so this is simply
        // a run that did not succeed.
        if (!w) return false;
        w->services = &services;
        set_classic_settings(w, 0);
        tvs_init(w);
        if (w->err.status == 0 && fill_patches(w, faces)) init_mesh_cont(w);
        const int32_t status = w->err.status;
        EXPECT_TRUE(status == 0 || status == 2) << status << " " << w->err.text;
        tvs_free(w);
        // The table itself was allocated by fill_patches, so the test releases it. This comes
        // after tvs_free, which still needs the records to reach what they hold, and before
        // tvw_free, which takes away the workspace that has the pointer.
        norvane_free(w->tvs_glo.TSMO);
        tvw_free(w);
        clear_supports();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    };
    ASSERT_TRUE(run());  // the CAD's own caches are made once, outside the walk
    const int64_t met = nvtest::for_each_allocation_failure(run);
    // Guards against a walk that ends almost at once and would pass without having tried the
    // build's own allocations.
    EXPECT_GT(met, 50);
    norvane_context_delete(context);
}

// ---- Steps on hand-built models ---------------------------------------------------

struct model_steps : nvtest::patch_model_fixture {
    // Takes patches as a reference with a list of curves, and a curve as its reference, its two
    // end points and its 3D points: {4, 3, 9, ...} is curve 4 from point 3 to point 9. topo_eps1
    // is set last, over the default.
    void prepare(const std::vector<patch_desc> &patches)
    {
        set_classic_settings(w, 30);
        ASSERT_TRUE(build(patches));  // releases the classic data first
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        w->tvsenv.topo_eps1 = 1e-6;
    }
    // 2D lengths and uv for a curve of the unit square's boundary in uv = xy.
    void planar_uv(int32_t is)
    {
        tsmo_patch &S = w->tvs_glo.TSMO[is];
        S.uvscale[0] = S.uvscale[1] = 1.0;
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            // The two arrays are laid out differently: uv starts at 0 with two numbers per point,
            // while s2d starts at 1 and needs one slot more. A curve of 3 points gets 6 numbers
            // for uv and 4 for s2d, of which slots 1 to 3 are used.
            c.uv = static_cast<double *>(norvane_calloc(2 * c.np, sizeof(double)));
            c.s2d = static_cast<double *>(norvane_calloc(c.np + 1, sizeof(double)));
            ASSERT_TRUE(c.uv && c.s2d);
            for (int32_t j = 0; j < c.np; ++j) {
                c.uv[2 * j] = c.xyz[3 * j];
                c.uv[2 * j + 1] = c.xyz[3 * j + 1];
                // The curves lie in the plane z = 0 and uv is taken equal to xy, so lengths in the
                // domain equal those in space and can be copied. Slot 1 keeps the zero it was
                // allocated with.
                if (j > 0) c.s2d[j + 1] = c.s3d[j + 1];
            }
        }
    }
    std::string text() const { return out.joined(); }
};

// Ends in the xy plane.
std::vector<point3> seg(double x0, double y0, double x1, double y1, int32_t n = 3)
{
    // With the default of 3 points, a segment has its two ends and one point between them.
    return segment_points({x0, y0, 0}, {x1, y1, 0}, n);
}

TEST_F(model_steps, given_2d_references_are_kept_and_only_the_counts_follow)
{
    prepare({{1, {{1, 1, 2, seg(0, 0, 1, 0, 4)}, {2, 2, 1, seg(1, 0, 0, 0, 3)}}}});
    curve(1, 1).ref2d[0] = 1;
    curve(1, 1).ref2d[1] = 2;
    curve(1, 2).ref2d[0] = 2;
    curve(1, 2).ref2d[1] = 1;
    // No planar_uv call is needed before this one: the references are already there, so the ends
    // do not have to be told apart by their places in the domain.
    set_ref2dpe(w, 1);
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    EXPECT_EQ(S.nref2d, 2);
    EXPECT_EQ(S.npb, 2 + 2 + 1);
}

TEST_F(model_steps, curves_that_are_points_in_both_spaces_leave_the_patch)
{
    // a square with a zero-length curve at a corner and a small closed loop
    // (longer than topo_eps1) at another, both closed in the domain
    prepare({{1,
              {{1, 1, 2, seg(0, 0, 1, 0)},
               {2, 2, 3, seg(1, 0, 1, 1)},
               {9, 3, 3, seg(1, 1, 1, 1, 2)},
               {3, 3, 4, seg(1, 1, 0, 1)},
               {4, 4, 1, seg(0, 1, 0, 0)},
               {8, 1, 1, {{0, 0, 0}, {-0.1, 0, 0}, {-0.1, -0.1, 0}, {0, 0, 0}}}}}});
    // The domain points must exist before set_ref2dpe, which here has no given references and has
    // to decide from the places of the ends which of them are one 2D point.
    planar_uv(1);
    set_ref2dpe(w, 1);
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    // Only curve 9, of length zero, goes, and the curves behind it move up: curve 3 is now in slot
    // 3 and curve 8 in slot 5. The loop 8 also starts and ends at one place, but it is about 0.34
    // long, so it stays and uses the 2D point of corner 1, leaving the 4 corners.
    ASSERT_EQ(S.nc, 5);
    EXPECT_EQ(S.TC[3].refc, 3);
    EXPECT_EQ(S.TC[5].refc, 8);
    EXPECT_EQ(S.nref2d, 4);
}

TEST_F(model_steps, four_ends_at_one_place_share_one_2d_point)
{
    // two loops through point 1 at the same (u, v): one 2D point there
    prepare({{1,
              {{1, 1, 2, seg(0, 0, 1, 0)},
               {2, 2, 1, seg(1, 0, 0, 0)},
               {3, 1, 3, seg(0, 0, 0, 1)},
               {4, 3, 1, seg(0, 1, 0, 0)}}}});
    planar_uv(1);
    set_ref2dpe(w, 1);
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    // The 8 curve ends reduce to one 2D point for each of the points 1, 2 and 3. The four ends at
    // point 1 lie at the same (u, v), so its first curve starts where its last one ends.
    EXPECT_EQ(S.nref2d, 3);
    EXPECT_EQ(S.TC[1].ref2d[0], S.TC[4].ref2d[1]);
    EXPECT_FALSE(contains(text(), "is the image of several points"));
}

TEST_F(model_steps, boundary_cleaning_table)
{
    // a unit square loop 1-2-3-4, with extras
    auto square = [] {
        return std::vector<curve_desc>{{1, 1, 2, seg(0, 0, 1, 0)},
                                       {2, 2, 3, seg(1, 0, 1, 1)},
                                       {3, 3, 4, seg(1, 1, 0, 1)},
                                       {4, 4, 1, seg(0, 1, 0, 0)}};
    };
    // attached loop at point 1: a small triangle 1-5-6
    std::vector<curve_desc> attached = square();
    attached.push_back({5, 1, 5, seg(0, 0, -0.1, 0)});
    attached.push_back({6, 5, 6, seg(-0.1, 0, -0.1, -0.1)});
    attached.push_back({7, 6, 1, seg(-0.1, -0.1, 0, 0)});
    prepare({{1, square()}, {2, attached}});
    planar_uv(1);
    planar_uv(2);
    set_ref2dpe(w, 1);
    set_ref2dpe(w, 2);
    // Starts at a value that is neither answer, so that the check on the first patch fails if the
    // result is not written.
    int32_t ok = -1;
    clean_boundary(w, 1, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 4);
    clean_boundary(w, 2, &ok);
    ASSERT_EQ(w->err.status, 0);
    // ok describes the boundary as it was found, not as it is left: the triangle made four curve
    // ends meet at point 1, so the answer is 0, although the cleaning then removes its 3 curves
    // and brings the patch from 7 curves and 6 points to 4 and 4.
    EXPECT_EQ(ok, 0);
    const tsmo_patch &S = w->tvs_glo.TSMO[2];
    ASSERT_EQ(S.nc, 4);
    for (int32_t ic = 1; ic <= 4; ++ic) EXPECT_EQ(S.TC[ic].refc, ic);
    EXPECT_EQ(S.nref2d, 4);
    EXPECT_TRUE(out.sent("clean_boundary 2: now all the nodes have valency 2 (ok)\n"));
}

TEST_F(model_steps, a_slit_is_closed_and_three_dangling_ends_are_left)
{
    // a square cut open at point 1: two 2D points for one 3D point
    std::vector<curve_desc> slit = {{1, 1, 2, seg(0, 0, 1, 0)},
                                    {2, 2, 3, seg(1, 0, 1, 1)},
                                    {3, 3, 4, seg(1, 1, 0, 1)},
                                    {4, 4, 1, seg(0, 1, 0, 0.01)}};
    // three curves ending at point 1 in three places
    std::vector<curve_desc> three = {{5, 1, 2, seg(0, 0, 1, 0)},
                                     {6, 1, 3, seg(0, 0.01, 0, 1)},
                                     {7, 1, 4, seg(0.01, 0.01, 1, 1)}};
    prepare({{1, slit}, {2, three}});
    for (int32_t is = 1; is <= 2; ++is) {
        planar_uv(is);
        tsmo_patch &S = w->tvs_glo.TSMO[is];
        // the 2D points as given: every end its own place
        int32_t next = 0;
        std::vector<std::pair<int32_t, int32_t>> seen;  // (point, ref2d) of ends other than point 1
        for (int32_t ic = 1; ic <= S.nc; ++ic)
            for (int e = 0; e < 2; ++e) {
                const int32_t p = e == 0 ? S.TC[ic].refp1 : S.TC[ic].refp2;
                int32_t r = 0;
                // Ends at any other point reuse the number given before, while an end at point 1
                // gets a new one each time. The slit square thus gets 1-2, 2-3, 3-4, 4-5, with 1
                // and 5 both standing for point 1; the second patch gets 1-2, 3-4, 5-6.
                for (const auto &q : seen)
                    if (q.first == p && p != 1) r = q.second;
                if (!r) {
                    r = ++next;
                    seen.push_back({p, r});
                }
                S.TC[ic].ref2d[e] = r;
            }
        set_ref2dpe(w, is);
    }
    // set_topo_max is not called here, so the highest curve number in use is set by hand. The
    // curve that closes the slit takes the number after it, 8.
    w->tvs_glo.topo_iglocmax = 7;
    int32_t ok = 1;
    clean_boundary(w, 1, &ok);
    EXPECT_EQ(ok, 0);
    clean_boundary_single(w, 1);
    ASSERT_EQ(w->err.status, 0);
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    ASSERT_EQ(S.nc, 5);
    const tsmo_curve &extra = S.TC[5];
    EXPECT_EQ(extra.refc, 8);
    EXPECT_EQ(extra.igloccad, 8);
    EXPECT_EQ(extra.refp1, 1);
    EXPECT_EQ(extra.refp2, 1);
    // The closing curve is made by the cleaning and has no place among the edges of the CAD face,
    // so iccad cannot be a position. It joins the two images of point 1, from (0, 0) to (0, 0.01),
    // hence two points and a length of 0.01.
    EXPECT_EQ(extra.iccad, -1);
    EXPECT_EQ(extra.np, 2);
    EXPECT_NEAR(extra.s3d[2], 0.01, 1e-12);
    EXPECT_EQ(w->tvs_glo.topo_iglocmax, 8);
    clean_boundary_single(w, 2);
    EXPECT_EQ(w->tvs_glo.TSMO[2].nc, 3);
}

TEST_F(model_steps, null_patches_are_counted_and_kept)
{
    // Patch 1 runs along one segment and back, so it encloses nothing, but its curves have a
    // length and it does not count as null. Patch 2 has just a curve of length zero and patch 3
    // has no curve, which gives the count of 2.
    prepare({{1, {{1, 1, 2, seg(0, 0, 1, 0)}, {2, 2, 1, seg(1, 0, 0, 0)}}},
             {2, {{3, 3, 3, seg(2, 0, 2, 0, 2)}}},
             {3, {}}});
    w->env.verb = 10;
    find_null_patches(w);
    EXPECT_EQ(w->mesh_statistics.number_of_null_patches, 2);
    EXPECT_TRUE(out.sent("Warning: null patch 2 (refs 2), nc = 1\n"));
    EXPECT_TRUE(out.sent("Warning: null patch 3 (refs 3), nc = 0\n"));
    EXPECT_EQ(w->tvs_glo.ns, 3);
    // a periodic null face is reported at every level
    int_map *periodic = int_map_new(4, 4);
    ASSERT_NE(periodic, nullptr);
    ASSERT_GT(int_map_set(periodic, 3, 1), 0);
    services.has_periodicity = 1;
    services.periodic_faces = periodic;
    w->env.verb = 0;
    out.lines.clear();
    find_null_patches(w);
    // The whole output is compared: at level 0 the warning for patch 2, which is null but not
    // periodic, must be gone, and the one for patch 3 must remain.
    EXPECT_EQ(out.lines, std::vector<std::string>{"warning : null periodic face 3\n"});
    int_map_free(periodic);
    // The services hold just a pointer to the map, so it is cleared once the map is freed, before
    // the fixture closes the workspace.
    services.periodic_faces = nullptr;
}

TEST_F(model_steps, short_curve_collapse_table)
{
    // two patches sharing the short curve 5 (points 2-5), a third patch
    // touching point 5 without it; then two touching short curves
    auto model = [] {
        return std::vector<patch_desc>{
            {1,
             {{1, 1, 2, seg(0, 0, 1, 0)},
              {5, 2, 5, seg(1, 0, 1, 0.001)},
              {2, 5, 3, seg(1, 0.001, 1, 1)},
              {3, 3, 1, seg(1, 1, 0, 0)}}},
            {2, {{5, 5, 2, seg(1, 0.001, 1, 0)}, {4, 2, 4, seg(1, 0, 2, 0)}, {6, 4, 5, seg(2, 0, 1, 0.001)}}},
            {3, {{7, 5, 6, seg(1, 0.001, 1, -1)}, {8, 6, 5, seg(1, -1, 1, 0.001)}}},
        };
    };
    prepare(model());
    for (int32_t is = 1; is <= 3; ++is) planar_uv(is);
    for (int32_t is = 1; is <= 3; ++is) set_ref2dpe(w, is);
    // The same model is collapsed twice. The first call, with a zero limit, must change nothing,
    // so that the counts after the second one are due to the limit of 0.01 alone, which curve 5
    // with its length of 0.001 is under.
    w->tvsenv.eps_collapse = 0.0;  // nothing is short
    topo_collapse(w);
    EXPECT_EQ(w->tvs_glo.TSMO[1].nc, 4);
    w->tvsenv.eps_collapse = 0.01;
    topo_collapse(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tvw_tvs_glo &g = w->tvs_glo;
    EXPECT_EQ(g.TSMO[1].nc, 3);
    EXPECT_EQ(g.TSMO[2].nc, 2);
    // the surviving point replaces the other everywhere, also in patch 3
    std::vector<int32_t> points;
    for (int32_t is = 1; is <= 3; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            EXPECT_NE(g.TSMO[is].TC[ic].refc, 5);
            points.push_back(g.TSMO[is].TC[ic].refp1);
            points.push_back(g.TSMO[is].TC[ic].refp2);
        }
    // at point 5 two incident curves leave in one direction (down), at point
    // 2 none do: point 5 is kept
    EXPECT_EQ(std::count(points.begin(), points.end(), 2), 0);
    EXPECT_GT(std::count(points.begin(), points.end(), 5), 0);
    // local numbers stay contiguous
    for (int32_t is = 1; is <= 2; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        std::vector<int32_t> refs;
        for (int32_t ic = 1; ic <= S.nc; ++ic) refs.insert(refs.end(), {S.TC[ic].ref2d[0], S.TC[ic].ref2d[1]});
        EXPECT_EQ(*std::max_element(refs.begin(), refs.end()), S.nref2d);
        // A closed loop has as many 2D points as curves. After the collapse this is 3 and 3 for
        // patch 1, and 2 and 2 for patch 2, so the point lost with curve 5 must have left the
        // numbering without a gap.
        EXPECT_EQ(S.nref2d, S.nc);
    }
}

TEST_F(model_steps, touching_short_curves_collapse_onto_one_point)
{
    // a triangle 1-2-3 with the chain 3-4-5 of two short curves closing it
    prepare({{1,
              {{1, 1, 2, seg(0, 0, 1, 0)},
               {2, 2, 3, seg(1, 0, 0, 1)},
               {3, 3, 4, seg(0, 1, 0, 0.999)},
               {4, 4, 5, seg(0, 0.999, 0, 0.998)},
               {5, 5, 1, seg(0, 0.998, 0, 0)}}}});
    planar_uv(1);
    set_ref2dpe(w, 1);
    w->tvsenv.eps_collapse = 0.01;
    topo_collapse(w);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tsmo_patch &S = w->tvs_glo.TSMO[1];
    // Curves 3 and 4, each 0.001 long, share point 4, so their merges have to be followed through:
    // points 3, 4 and 5 become one. Curves 1, 2 and 5 remain, and the end of curve 2 must be the
    // start of curve 5, now in slot 3.
    ASSERT_EQ(S.nc, 3);
    EXPECT_EQ(S.TC[2].refp2, S.TC[3].refp1);
    EXPECT_EQ(S.nref2d, 3);
}

TEST_F(model_steps, topology_maxima)
{
    prepare({{1, {{4, 3, 9, seg(0, 0, 1, 0)}, {7, 9, 3, seg(1, 0, 0, 0)}}}});
    set_topo_max(w);
    EXPECT_EQ(w->tvs_glo.topo_iglocmax, 7);
    EXPECT_EQ(w->tvs_glo.topo_iglopemax, 9);
    EXPECT_EQ(curve(1, 1).igloccad, 0);  // no topology step: the CAD numbers stay
    // With a topology step chosen, the same call also saves the current curve reference in
    // igloccad, so curve 2 of the patch now keeps its 7 there.
    w->tvsenv.topo_curves = 2;
    set_topo_max(w);
    EXPECT_EQ(curve(1, 2).igloccad, 7);
    // The maxima are worked out afresh at each call: with both references at zero the result must
    // drop to 0 and not stay at the 7 of the calls before.
    curve(1, 1).refc = 0;
    curve(1, 2).refc = 0;
    set_topo_max(w);
    EXPECT_EQ(w->tvs_glo.topo_iglocmax, 0);
}

}  // namespace
