// The classic meshing pass on periodic models through the session's core
// input and the classic line mesher: the first patch of the face class is
// meshed, the other one takes a copy of its mesh moved by the periodicity,
// and every copied vertex shares its periodic id with its source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/input/classic_input.h"
#include "classic/mesh/mesh_pass.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/core_input.h"
#include "session/session_internal.h"
#include "support/leak_fixture.h"
#include "support/models.h"

namespace {

constexpr double pi = 3.14159265358979323846;

struct periodic_pass : nvtest::leak_fixture {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    // Borrowed from the session: it is valid only until the session is deleted, and SetUp fetches
    // it again.
    tvw *w = nullptr;
    std::vector<std::string> messages;

    // Static so that it can serve as a plain callback; the fixture comes back through the user
    // pointer registered in SetUp. A message without text is stored as an empty string.
    static int collect(norvane_message *message, void *user)
    {
        const char *text = nullptr;
        norvane_message_get_text(message, &text);
        static_cast<periodic_pass *>(user)->messages.emplace_back(text ? text : "");
        return 0;
    }
    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        norvane_context_set_message_callback(context, collect, this);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        w = session->workspace;
    }
    void TearDown() override
    {
        // The session was made from the context, so it goes first.
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        nvtest::leak_fixture::TearDown();
    }
    tvs_services &services() { return *session->services; }

    // The core input of `cad`, a constant size h and a line mesher context.
    void prepare(norvane_cad *cad, double h)
    {
        ASSERT_NE(cad, nullptr);
        // The core input is built from the session's CAD, so the CAD has to be set before the
        // build.
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        ASSERT_EQ(tarnel_build_core_input(session), 0);
        services().use_deprecated_lineic_mesher = 0;
        // The defaults come first because the assignments below override some of them; called
        // later, they would undo the test's settings.
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = w->tvsenv.verb = 0;
        w->env.memory = 2000;
        w->env.maxc = w->env.maxs = 100;
        w->tvsenv.hphy_flag = 1;
        // The size is kept in both settings blocks, and the bounds below, 1e-3 and 1e3, are wide
        // enough not to cut the 0.25 used here.
        w->tvsenv.hphydef = w->env.hphydef = h;
        w->tvsenv.hgeo_flag = 0;
        w->tvsenv.hphymin = 1e-3;
        w->tvsenv.hphymax = 1e3;
        w->tvsenv.CheckWellDefined = 0;
        w->tvsenv.gradation_iterations = 0;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        // Zeroed, so the fields not set below start at 0 or null. The fixture keeps no pointer of
        // its own after handing it to the services.
        auto *dcm = static_cast<dcm_context *>(norvane_calloc(1, sizeof(dcm_context)));
        ASSERT_NE(dcm, nullptr);
        dcm->cad = cad;
        dcm->context = context;
        dcm->element_type = "p1";
        services().line_mesher_context = dcm;
        tarnel_attach_line_curve_services(w);
    }
};

TEST_F(periodic_pass, the_second_face_of_a_class_is_the_first_moved_by_the_periodicity)
{
    const struct {
        const char *name;
        norvane_cad *(*make)(norvane_context *, const nvtest::model_options &);
        double angle, shift[3];
    } cases[] = {
        {"periodic squares", nvtest::make_periodic_squares, 0.0, {2.0, 0.0, 0.0}},
        {"sector pair", nvtest::make_sector_pair, 60.0, {0.0, 0.0, 0.0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new context and session. gtest has already run SetUp and will run
        // TearDown after the body, so closing first and reopening keeps the calls paired.
        TearDown();
        SetUp();
        prepare(c.make(context, {}), 0.25);
        ASSERT_EQ(services().has_periodicity, 1);
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        const tvw_tvs_glo &g = w->tvs_glo;
        ASSERT_EQ(g.ns, 2);
        const tsmo_patch &S = g.TC2D[1], &T = g.TC2D[2];
        ASSERT_EQ(S.status, 0);
        ASSERT_EQ(T.status, 0);
        ASSERT_EQ(T.ms2d.ne, S.ms2d.ne);
        // The loops below stop at np - 4. Requiring more than npb there makes sure that they also
        // reach vertices beyond the first npb.
        ASSERT_GT(S.ms2d.np - 4, S.npb);
        // every vertex of the copy is its source's image, and shares its id
        const double a = c.angle * pi / 180.0;
        // The tolerance is scaled by the diagonal of the model's bounding box, so it does not
        // depend on the model's size.
        const double diagonal = std::sqrt(std::pow(g.bb_max[0] - g.bb_min[0], 2) +
                                          std::pow(g.bb_max[1] - g.bb_min[1], 2) +
                                          std::pow(g.bb_max[2] - g.bb_min[2], 2));
        ASSERT_NE(services().periodic_vertex_ids, nullptr);
        for (int32_t k = 1; k <= S.ms2d.np - 4; ++k) {
            SCOPED_TRACE(k);
            // iglops maps a patch vertex to its global number, and the same k on both patches must
            // name a vertex and its copy.
            const double *x = g.vertices_xyz + 3 * (S.iglops[k] - 1), *y = g.vertices_xyz + 3 * (T.iglops[k] - 1);
            // Rotation about z, then the shift. The squares take (1, 0, 0) to (3, 0, 0); the
            // sectors, with 60 degrees and no shift, take it to about (0.5, 0.866, 0).
            const double image[3] = {std::cos(a) * x[0] - std::sin(a) * x[1] + c.shift[0],
                                     std::sin(a) * x[0] + std::cos(a) * x[1] + c.shift[1], x[2] + c.shift[2]};
            for (int d = 0; d < 3; ++d) EXPECT_NEAR(y[d], image[d], 1e-5 * diagonal) << d;
        }
        for (int32_t k = 1; k <= S.ms2d.np - 4; ++k) {
            const int32_t from = S.iglops[k], to = T.iglops[k];
            if (from == to) continue;  // a vertex on the ray the two sectors share
            const int32_t id = services().periodic_vertex_ids[from - 1];
            // Checked apart from the equality, which two vertices without an id would also
            // satisfy.
            EXPECT_NE(id, 0) << k;
            EXPECT_EQ(services().periodic_vertex_ids[to - 1], id) << k;
        }
    }
}

TEST_F(periodic_pass, when_the_first_face_of_a_class_fails_its_copies_are_not_meshed)
{
    prepare(nvtest::make_periodic_squares(context, {}), 0.25);
    // Set after prepare, which has already initialized the workspace with the normal settings.
    w->tvsenv.memory = 4;  // too few points for any patch
    messages.clear();
    tvs_mesh(w);
    // The failure stays with the patches: the pass as a whole ends with status 0, so a caller has
    // to read each patch's status.
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const tvw_tvs_glo &g = w->tvs_glo;
    // The first face keeps the cause of its failure, while the copy gets the plain code 1 and no
    // points, as there is no mesh to copy.
    EXPECT_EQ(g.TC2D[1].status, TVW_ERR_MEMORY);
    EXPECT_EQ(g.TC2D[2].status, 1);
    EXPECT_EQ(g.TC2D[2].ms2d.np, 0);
    int32_t reports = 0;
    // Adds 1 for a message that matches either text exactly, so other messages do not disturb the
    // count.
    for (const std::string &m : messages)
        reports += m == "Periodic patch 1 not meshed\n" || m == "Periodic patch 2 not meshed\n";
    EXPECT_EQ(reports, 2);  // the failed first face, then its copy
}

}  // namespace
