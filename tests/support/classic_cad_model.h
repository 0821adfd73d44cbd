// A classic patch model over the faces of a test CAD model, as the session's
// input preparation hands it to the classic mesher: one patch per face, one
// curve per face edge (references the CAD ids, ends the extremity point
// ids, 2D ends the uv extremities), on a workspace prepared by tvs_init with
// the classic settings, quiet, and the session's services pointing at the
// face table.  The classic mesher discretizes the curves itself.
#ifndef NORVANE_TESTS_SUPPORT_CLASSIC_CAD_MODEL_H
#define NORVANE_TESTS_SUPPORT_CLASSIC_CAD_MODEL_H

#include <gtest/gtest.h>

#include <vector>

#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/models.h"
#include "support/patch_model_fixture.h"

namespace nvtest {

struct classic_cad_model : patch_model_fixture {
    static constexpr double constant_size_min = 1e-3;  // bounds that leave a constant size as it is
    static constexpr double constant_size_max = 1e3;

    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    std::vector<norvane_cad_face *> faces;

    void TearDown() override
    {
        close();
        if (context) norvane_context_delete(context);
        patch_model_fixture::TearDown();
    }

    // A fresh workspace for the next case of a table.
    void reopen()
    {
        close();
        services = tvs_services{};
        ASSERT_TRUE(open());
    }

    void open_cad(model_builder make, const model_options &options = {})
    {
        if (!context) context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = make(context, options);
        ASSERT_NE(cad, nullptr);
        int32_t F = 0;
        ASSERT_EQ(norvane_cad_get_face_count(cad, &F), 0);
        faces.assign(static_cast<size_t>(F) + 1, nullptr);
        for (int32_t i = 1; i <= F; ++i) ASSERT_EQ(norvane_cad_get_face(cad, i, &faces[i]), 0);
        services.face_table = faces.data();
        services.face_count = F;
        services.use_deprecated_lineic_mesher = 1;
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->tvsenv.verb = 0;
        w->env.verb = 0;
        w->env.memory = 20000;
        w->env.maxc = 100;
        w->env.maxs = 100;
        w->tvsenv.CheckWellDefined = 0;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        ASSERT_TRUE(fill_patches());
    }

    // The physical size hphydef everywhere, no geometric size.
    void use_constant_size(double h)
    {
        w->tvsenv.hphy_flag = 1;
        w->tvsenv.hgeo_flag = 0;
        w->tvsenv.hphydef = h;
        w->tvsenv.hphymin = constant_size_min;
        w->tvsenv.hphymax = constant_size_max;
        w->env.hphydef = h;
    }

    bool fill_patches()
    {
        const auto F = static_cast<int32_t>(faces.size()) - 1;
        tvw_tvs_glo &g = w->tvs_glo;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(static_cast<size_t>(F) + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = F;
        for (int32_t i = 1; i <= F; ++i) {
            int32_t nc = 0;
            if (norvane_cad_face_get_edge_count(faces[i], &nc) != 0) return false;
            tsmo_patch &S = g.TSMO[i];
            tsmo_patch_init(w, &S, nc);
            if (w->err.status) return false;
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
};

}  // namespace nvtest

#endif
