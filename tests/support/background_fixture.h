// Hand-built backgrounds of the classic later passes: the patch model of a
// workspace (`TSMO`, one patch per face, no curves unless a test adds them)
// with the patch meshes of a previous pass (`BACKTC2D`): square grids of
// "p1" triangles (or "q1.0" quadrangles) over the uv square [0, 1]^2, their
// points placed in space by a function of (u, v), each patch's vertices
// numbered after the previous patch's, and the four box corners closing
// every patch's points.
#ifndef NORVANE_TESTS_SUPPORT_BACKGROUND_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_BACKGROUND_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "classic/tvs_life.h"
#include "classicmodel/settings.h"
#include "norvane/alloc.h"
#include "support/patch_model_fixture.h"

namespace nvtest {

struct grid_patch {
    int32_t n = 11;                                     // points per side
    std::function<point3(double u, double v)> at;       // the point in space
    const char *element = "p1";
};

struct background_model : patch_model {
    // the first global vertex of each patch, and the points of all patches
    std::vector<int32_t> first{0};
    std::vector<point3> xyz;

    // Builds the model and its background; the settings get the defaults of
    // both blocks first, `prepare` may change them before it.
    bool build_background(const std::vector<grid_patch> &patches, int32_t extra_vertices = 0)
    {
        std::vector<patch_desc> desc;
        for (size_t i = 0; i < patches.size(); ++i) desc.push_back({static_cast<int32_t>(i + 1), {}});
        if (!build(desc)) return false;
        tvs_init(w);
        if (w->err.status) return false;
        tvw_tvs_glo &g = w->tvs_glo;
        g.BACKTC2D = static_cast<tsmo_patch *>(norvane_calloc(g.ns + 1, sizeof(tsmo_patch)));
        if (!g.BACKTC2D) return false;
        first.assign(1, 0);
        xyz.clear();
        for (int32_t is = 1; is <= g.ns; ++is) {
            tsmo_patch_init(w, &g.BACKTC2D[is], 0);
            if (!add_grid(g.BACKTC2D[is], patches[is - 1])) return false;
        }
        for (int32_t k = 0; k < extra_vertices; ++k) xyz.push_back({0, 0, 0});
        g.maxps = static_cast<int32_t>(xyz.size());
        g.vertices_xyz = static_cast<double *>(norvane_calloc(3 * xyz.size() + 1, sizeof(double)));
        if (!g.vertices_xyz) return false;
        for (size_t i = 0; i < xyz.size(); ++i)
            for (int k = 0; k < 3; ++k) g.vertices_xyz[3 * i + k] = xyz[i][k];
        return true;
    }

    bool add_grid(tsmo_patch &B, const grid_patch &p)
    {
        const int32_t n = p.n, points = n * n;
        const bool quads = p.element[0] == 'q';
        std::strncpy(B.ms2d.element, p.element, sizeof B.ms2d.element - 1);
        B.ms2d.np = points + 4;
        B.ms2d.ne = quads ? (n - 1) * (n - 1) : 2 * (n - 1) * (n - 1);
        B.ms2d.nsubdomain = 1;
        B.npb = 0;
        const int32_t npe = quads ? 4 : 3;
        B.ms2d.P = static_cast<double *>(norvane_calloc(2 * B.ms2d.np, sizeof(double)));
        B.ms2d.F = static_cast<int32_t *>(norvane_calloc(npe * B.ms2d.ne, sizeof(int32_t)));
        B.ms2d.FRef = static_cast<int32_t *>(norvane_calloc(B.ms2d.ne + 1, sizeof(int32_t)));
        B.iglops = static_cast<int32_t *>(norvane_calloc(points + 1, sizeof(int32_t)));
        if (!B.ms2d.P || !B.ms2d.F || !B.ms2d.FRef || !B.iglops) return false;
        const int32_t offset = static_cast<int32_t>(xyz.size());
        first.push_back(offset + 1);
        for (int32_t j = 0; j < n; ++j)
            for (int32_t i = 0; i < n; ++i) {
                const int32_t k = j * n + i + 1;
                const double u = double(i) / (n - 1), v = double(j) / (n - 1);
                B.ms2d.P[2 * (k - 1)] = u;
                B.ms2d.P[2 * (k - 1) + 1] = v;
                B.iglops[k] = offset + k;
                xyz.push_back(p.at(u, v));
            }
        const double corners[4][2] = {{-1, -1}, {2, -1}, {2, 2}, {-1, 2}};
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 2; ++k) B.ms2d.P[2 * (points + c) + k] = corners[c][k];
        int32_t e = 0;
        for (int32_t j = 0; j + 1 < n; ++j)
            for (int32_t i = 0; i + 1 < n; ++i) {
                const int32_t a = j * n + i + 1, b = a + 1, c = a + n + 1, d = a + n;
                const int32_t cells[2][4] = {{a, b, c, 0}, {a, c, d, 0}};
                if (quads) {
                    const int32_t q[4] = {a, b, c, d};
                    ++e;
                    for (int k = 0; k < 4; ++k) B.ms2d.F[4 * (e - 1) + k] = q[k];
                    B.ms2d.FRef[e] = 1;
                    continue;
                }
                for (const auto &t : cells) {
                    ++e;
                    for (int k = 0; k < 3; ++k) B.ms2d.F[3 * (e - 1) + k] = t[k];
                    B.ms2d.FRef[e] = 1;
                }
            }
        return true;
    }

    // The background vertex of point (i, j) of patch is.
    int32_t vertex(int32_t is, int32_t n, int32_t i, int32_t j) const { return first[is] + j * n + i; }
};

struct background_fixture : leak_fixture, background_model {
    void SetUp() override
    {
        leak_fixture::SetUp();
        ASSERT_TRUE(open());
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        kv2d_settings_from_tvs(w);
        w->env.verb = 0;
        services.use_deprecated_lineic_mesher = 1;
    }
    void TearDown() override
    {
        close();
        leak_fixture::TearDown();
    }
};

}  // namespace nvtest

#endif
