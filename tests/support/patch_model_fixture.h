// Hand-built patch models of the classic mesher: a workspace whose `TSMO`
// holds patches and curves described by a test (references, ends, 3D
// points), as the session's input preparation would hand them over, with the
// leak check of every test body.
#ifndef NORVANE_TESTS_SUPPORT_PATCH_MODEL_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_PATCH_MODEL_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/workspace.h"
#include "norvane/alloc.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"

namespace nvtest {

using point3 = std::array<double, 3>;

// One patch curve: given references, ends and 3D points (the points also
// give `s3d`); `typc` 1 unless set.
struct curve_desc {
    int32_t refc;
    int32_t refp1;
    int32_t refp2;
    std::vector<point3> points;
    int32_t typc = 1;
    int32_t iccad = 0;
    bool degenerated = false;
};

struct patch_desc {
    int32_t refs;
    std::vector<curve_desc> curves;
};

// `count` points on the segment from a to b, ends included.
inline std::vector<point3> segment_points(const point3 &a, const point3 &b, int32_t count)
{
    std::vector<point3> points;
    for (int32_t i = 0; i < count; ++i) {
        const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0.0;
        points.push_back({a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])});
    }
    return points;
}

// `count` points on the arc of the unit circle in z = 0 from angle a0 to a1.
inline std::vector<point3> arc_points(double a0, double a1, int32_t count)
{
    std::vector<point3> points;
    for (int32_t i = 0; i < count; ++i) {
        const double a = a0 + (a1 - a0) * i / (count - 1);
        points.push_back({std::cos(a), std::sin(a), 0.0});
    }
    return points;
}

// A workspace wired to a message sink and to a services record, and the
// patch model it holds.  `build` hands over a model; allocation failures
// (from the allocation tests) leave a partial model that `close` releases.
struct patch_model {
    tvw *w = nullptr;
    text_sink out;
    tvs_services services{};

    bool open()
    {
        w = tvw_new();
        if (!w) return false;
        w->message = text_sink::send;
        w->message_user = &out;
        w->services = &services;
        return true;
    }
    void close()
    {
        if (!w) return;
        tvs_free(w);
        norvane_free(w->tvs_glo.TSMO);
        tvw_free(w);
        w = nullptr;
    }

    // Replaces the model by the patches described; false when memory ran out.
    bool build(const std::vector<patch_desc> &patches)
    {
        tvs_free(w);
        norvane_free(w->tvs_glo.TSMO);
        tvw_tvs_glo &g = w->tvs_glo;
        g.ns = 0;
        g.TSMO = static_cast<tsmo_patch *>(norvane_calloc(patches.size() + 1, sizeof(tsmo_patch)));
        if (!g.TSMO) return false;
        g.ns = static_cast<int32_t>(patches.size());
        for (int32_t is = 1; is <= g.ns; ++is) {
            const patch_desc &p = patches[is - 1];
            tsmo_patch &S = g.TSMO[is];
            tsmo_patch_init(w, &S, static_cast<int32_t>(p.curves.size()));
            if (w->err.status) return false;
            S.refs = p.refs;
            for (int32_t ic = 1; ic <= S.nc; ++ic)
                if (!set_curve(S.TC[ic], p.curves[ic - 1])) return false;
        }
        return true;
    }

    static bool set_curve(tsmo_curve &c, const curve_desc &d)
    {
        c.refc = d.refc;
        c.refp1 = d.refp1;
        c.refp2 = d.refp2;
        c.typc = d.typc;
        c.iccad = d.iccad;
        c.degenerated = d.degenerated ? 1 : 0;
        c.xyz = static_cast<double *>(norvane_calloc(3 * d.points.size() + 1, sizeof(double)));
        c.s3d = static_cast<double *>(norvane_calloc(d.points.size() + 1, sizeof(double)));
        if (!c.xyz || !c.s3d) return false;
        c.np = static_cast<int32_t>(d.points.size());
        for (int32_t i = 1; i <= c.np; ++i) {
            const point3 &p = d.points[i - 1];
            for (int k = 0; k < 3; ++k) c.xyz[3 * (i - 1) + k] = p[k];
            if (i > 1) {
                const point3 &q = d.points[i - 2];
                c.s3d[i] = c.s3d[i - 1] + std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) +
                                                    (p[2] - q[2]) * (p[2] - q[2]));
            }
        }
        return true;
    }

    tsmo_curve &curve(int32_t is, int32_t ic) { return w->tvs_glo.TSMO[is].TC[ic]; }
};

// A patch model for one test body, checked for leaks.
struct patch_model_fixture : leak_fixture, patch_model {
    void SetUp() override
    {
        leak_fixture::SetUp();
        ASSERT_TRUE(open());
    }
    void TearDown() override
    {
        close();
        leak_fixture::TearDown();
    }
};

}  // namespace nvtest

#endif
