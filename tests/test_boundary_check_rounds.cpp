// The boundary check rounds of the classic meshing pass: patch boundaries
// that cross, fold back or run in a thin band are split in space, for every
// patch sharing the curves, before the patches are meshed; a well-defined
// model goes through unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/mesh/mesh_pass.h"
#include "norvane/cad.h"
#include "support/classic_cad_model.h"
#include "support/crossing_models.h"

namespace {

using nvtest::classic_cad_model;

double cross(const double *o, const double *a, const double *b)
{
    return (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
}

// Proper crossing of segments ab and cd (ends touching do not count).
bool segments_cross(const double *a, const double *b, const double *c, const double *d)
{
    const double d1 = cross(c, d, a), d2 = cross(c, d, b), d3 = cross(a, b, c), d4 = cross(a, b, d);
    return ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
}

struct segment {
    const double *a, *b;
};

std::vector<segment> boundary_segments(const tsmo_patch &P)
{
    std::vector<segment> out;
    for (int32_t ic = 1; ic <= P.nc; ++ic) {
        const tsmo_curve &c = P.TC[ic];
        for (int32_t k = 1; k < c.np; ++k) out.push_back({c.uv + 2 * (k - 1), c.uv + 2 * k});
    }
    return out;
}

// Pairs of boundary segments of patch is that cross, brute force.
int32_t crossing_pairs(const tsmo_patch &P)
{
    const auto s = boundary_segments(P);
    int32_t n = 0;
    for (size_t i = 0; i < s.size(); ++i)
        for (size_t j = i + 1; j < s.size(); ++j) n += segments_cross(s[i].a, s[i].b, s[j].a, s[j].b) ? 1 : 0;
    return n;
}

norvane_cad *channel_sector(norvane_context *context, const nvtest::model_options &)
{
    constexpr double gap = 0.02;
    constexpr int inner_supports = 9;
    return nvtest::make_channel_sector(context, gap, inner_supports);
}

struct rounds_fixture : classic_cad_model {
    std::vector<std::string> lines;

    static int record(void *user, int32_t, const char *text)
    {
        static_cast<rounds_fixture *>(user)->lines.push_back(text);
        return 0;
    }

    void prepare(nvtest::model_builder make, const char *element, double h, int32_t close, int32_t adjacent,
                 int32_t well_defined)
    {
        reopen();
        open_cad(make);
        use_constant_size(h);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        w->tvsenv.CheckCloseEdges = close;
        w->tvsenv.CheckAdjacentEdges = adjacent;
        w->tvsenv.CheckWellDefined = well_defined;
        w->message = record;
        w->message_user = this;
        lines.clear();
    }

    int32_t count_lines(const char *prefix) const
    {
        int32_t n = 0;
        for (const auto &l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    int32_t curve_points() const
    {
        int32_t n = 0;
        for (int32_t c = 1; c <= w->tvs_glo.C3D.nc; ++c) n += w->tvs_glo.C3D.TC[c].np;
        return n;
    }

    // Every element of every patch mesh turns the same way in (u, v).
    void expect_positive_elements() const
    {
        const tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t is = 1; is <= g.ns; ++is) {
            const ms &m = g.TC2D[is].ms2d;
            int32_t positive = 0, negative = 0;
            for (int32_t e = 1; e <= m.ne; ++e) {
                const int32_t *f = m.F + 3 * (e - 1);
                const double a = cross(m.P + 2 * (f[0] - 1), m.P + 2 * (f[1] - 1), m.P + 2 * (f[2] - 1));
                positive += a > 0 ? 1 : 0, negative += a < 0 ? 1 : 0;
            }
            EXPECT_TRUE(positive == 0 || negative == 0) << "patch " << is << ": " << positive << " " << negative;
            EXPECT_GT(positive + negative, 0);
        }
    }
};

TEST_F(rounds_fixture, probe)
{
    for (double h : {0.7, 0.9, 1.2})
    for (int32_t rounds : {0, 7}) {
        prepare(channel_sector, "p1", h, 0, 0, rounds);
        tvs_mesh(w);
        std::printf("h %g rounds %d status %d points %d crossings %d wd %d st %d\n", h, rounds, w->err.status, curve_points(),
                    crossing_pairs(w->tvs_glo.TC2D[1]), count_lines("CheckWellDefined"), w->tvs_glo.TC2D[1].status);
        for (auto &l : lines) std::printf("  %s", l.c_str());
    }
    for (int32_t rounds : {0, 3}) {
        prepare(nvtest::make_thin_strip, "p1", 10, rounds, rounds, 0);
        tvs_mesh(w);
        std::printf("strip rounds %d status %d points %d st %d\n", rounds, w->err.status, curve_points(), w->tvs_glo.TC2D[1].status);
        for (auto &l : lines) std::printf("  %s", l.c_str());
    }
}

}  // namespace
