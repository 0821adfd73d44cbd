// Classic patch models over the faces of a test CAD model, built by hand as
// the classic model build would hand them over: one patch per face (its
// face reference the face index), its curves the face's edges in position
// order, each sampled uniformly in its parameter (t, uv on the pcurve, xyz
// on the surface, cumulative uv and 3D lengths), `refc` the edge id and
// `refp1`, `refp2` its extremity point ids, `ref2d` its uv extremities.  The patches' boxes and uv
// scales, the model box and diagonal and the topology maxima are set, and
// the workspace prepared with the default settings (`tvs_init`).
#ifndef NORVANE_TESTS_SUPPORT_CLASSIC_CAD_PATCHES_H
#define NORVANE_TESTS_SUPPORT_CLASSIC_CAD_PATCHES_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "classic/tvs_life.h"
#include "classicmodel/settings.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/patch_model_fixture.h"

namespace nvtest {

struct classic_cad_patches : patch_model_fixture {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    std::vector<norvane_cad_face *> faces;
    int32_t memory = 0;  // the `memory` setting when positive (it sizes the work stacks)

    void TearDown() override
    {
        close();
        if (context) norvane_context_delete(context);
        patch_model_fixture::TearDown();
    }

    norvane_context *ctx()
    {
        if (!context) context = norvane_context_new();
        return context;
    }

    void surface(int32_t face, const double uv[2], double xyz[3]) const
    {
        EXPECT_EQ(norvane_cad_face_surface(faces[face], uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    }

    // Builds the patches of `model` with `samples` points per curve.
    void open_cad(norvane_cad *model, int32_t samples = 33)
    {
        ASSERT_NE(model, nullptr);
        cad = model;
        int32_t count = 0;
        ASSERT_EQ(norvane_cad_get_face_count(cad, &count), 0);
        faces.assign(count + 1, nullptr);
        std::vector<patch_desc> patches;
        for (int32_t f = 1; f <= count; ++f) {
            ASSERT_EQ(norvane_cad_get_face(cad, f, &faces[f]), 0);
            int32_t edges = 0;
            ASSERT_EQ(norvane_cad_face_get_edge_count(faces[f], &edges), 0);
            patches.push_back({f, std::vector<curve_desc>(edges, curve_desc{0, 0, 0, {}})});
        }
        services.face_table = faces.data();
        services.face_count = count;
        ASSERT_TRUE(build(patches));
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        if (memory > 0) w->tvsenv.memory = memory;
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        tvw_tvs_glo &g = w->tvs_glo;
        for (int d = 0; d < 3; ++d) {
            g.bb_min[d] = 1e38;
            g.bb_max[d] = -1e38;
        }
        for (int32_t is = 1; is <= g.ns; ++is) sample_patch(is, samples);
        double diag2 = 0.0;
        for (int d = 0; d < 3; ++d) diag2 += (g.bb_max[d] - g.bb_min[d]) * (g.bb_max[d] - g.bb_min[d]);
        g.diagonal = std::sqrt(diag2);
        w->tvsenv.topo_eps1 = 1e-4 * g.diagonal;
        w->tvsenv.eps_importc = 1e-3 * g.diagonal;
        w->tvsenv.eps_imports = 1e-2 * g.diagonal;
    }

    void sample_patch(int32_t is, int32_t samples)
    {
        tvw_tvs_glo &g = w->tvs_glo;
        tsmo_patch &S = g.TSMO[is];
        S.uvmin[0] = S.uvmin[1] = 1e38;
        S.uvmax[0] = S.uvmax[1] = -1e38;
        S.nref2d = 0;
        for (int d = 0; d < 3; ++d) {
            S.xyzmin[d] = 1e38;
            S.xyzmax[d] = -1e38;
        }
        for (int32_t ic = 1; ic <= S.nc; ++ic) {
            tsmo_curve &c = S.TC[ic];
            tsmo_curve_free(&c);
            norvane_cad_edge *edge = nullptr;
            ASSERT_EQ(norvane_cad_face_get_edge(faces[is], ic, &edge), 0);
            ASSERT_EQ(norvane_cad_edge_get_id(edge, &c.refc), 0);
            ASSERT_EQ(norvane_cad_edge_get_extremities(edge, &c.refp1, &c.refp2), 0);
            ASSERT_EQ(norvane_cad_edge_get_range(edge, &c.tmin, &c.tmax), 0);
            c.iccad = ic;
            c.typc = 1;
            ASSERT_EQ(norvane_cad_edge_get_uv_extremities(edge, &c.ref2d[0], &c.ref2d[1]), 0);
            S.nref2d = std::max({S.nref2d, c.ref2d[0], c.ref2d[1]});
            g.topo_iglocmax = std::max(g.topo_iglocmax, c.refc);
            g.topo_iglopemax = std::max({g.topo_iglopemax, c.refp1, c.refp2});
            c.np = samples;
            c.t = static_cast<double *>(norvane_calloc(samples + 1, sizeof(double)));
            c.s2d = static_cast<double *>(norvane_calloc(samples + 1, sizeof(double)));
            c.s3d = static_cast<double *>(norvane_calloc(samples + 1, sizeof(double)));
            c.uv = static_cast<double *>(norvane_calloc(2 * samples, sizeof(double)));
            c.xyz = static_cast<double *>(norvane_calloc(3 * samples, sizeof(double)));
            ASSERT_TRUE(c.t && c.s2d && c.s3d && c.uv && c.xyz);
            for (int32_t k = 1; k <= samples; ++k) {
                const double t = c.tmin + (c.tmax - c.tmin) * (k - 1) / (samples - 1);
                double *uv = c.uv + 2 * (k - 1), *xyz = c.xyz + 3 * (k - 1);
                c.t[k] = t;
                ASSERT_EQ(norvane_cad_edge_curve(edge, t, uv, nullptr, nullptr), 0);
                surface(is, uv, xyz);
                if (k > 1) {
                    const double *pu = uv - 2, *px = xyz - 3;
                    c.s2d[k] = c.s2d[k - 1] + std::hypot(uv[0] - pu[0], uv[1] - pu[1]);
                    c.s3d[k] = c.s3d[k - 1] + std::sqrt((xyz[0] - px[0]) * (xyz[0] - px[0]) +
                                                        (xyz[1] - px[1]) * (xyz[1] - px[1]) +
                                                        (xyz[2] - px[2]) * (xyz[2] - px[2]));
                }
                for (int d = 0; d < 2; ++d) {
                    S.uvmin[d] = std::min(S.uvmin[d], uv[d]);
                    S.uvmax[d] = std::max(S.uvmax[d], uv[d]);
                }
                for (int d = 0; d < 3; ++d) {
                    S.xyzmin[d] = std::min(S.xyzmin[d], xyz[d]);
                    S.xyzmax[d] = std::max(S.xyzmax[d], xyz[d]);
                    g.bb_min[d] = std::min(g.bb_min[d], xyz[d]);
                    g.bb_max[d] = std::max(g.bb_max[d], xyz[d]);
                }
            }
        }
        S.npb = S.nref2d;
        for (int d = 0; d < 2; ++d) {
            const double extent = S.uvmax[d] - S.uvmin[d];
            S.uvscale[d] = extent > 0.0 ? 1.0 / extent : 1.0;
        }
    }
};

}  // namespace nvtest

#endif
