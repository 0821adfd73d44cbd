// Field points, periodic pairs and the quad-dominant stage of the patch
// mesher, through whole face runs and on the stages' own records.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "patchmesh/patch_field.h"
#include "support/patch_quality.h"
#include "support/patch_test.h"
#include "support/test_util.h"

using namespace nvtest;

namespace {

struct run_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }
    // Runs the case; the session belongs to the context.
    patch_mesher_session *run(face_case &c, bool optimise = true, int *status = nullptr)
    {
        patch_mesher_session *s = case_session(context, c, optimise);
        EXPECT_NE(s, nullptr);
        const int st = s ? patch_mesher_run(s) : -5;
        if (status) *status = st;
        else EXPECT_EQ(st, 0);
        return s;
    }
};

}  // namespace

TEST_F(run_fixture, debug_aniso)
{
    face_case c;
    c.surface = flat_surface;
    c.h = 0.05;
    c.ratio = 4.0;
    int status = 0;
    patch_mesher_session *s = run(c, true, &status);
    EXPECT_EQ(status, 0);
    if (s && s->output) {
        const mesh_figures f = measure_output(c, s->output);
        std::printf("tri %d q %g %g band %g ideal %g fault %s\n", f.triangles, f.min_quality, f.mean_quality,
                    f.in_band, f.ideal, f.fault.c_str());
    }
}
