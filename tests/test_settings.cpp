// Settings blocks of the classic workspace: defaults, the shared-settings
// copy, listings and the environment file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/workspace.h"

namespace {

struct sink {
    std::vector<std::string> lines;
    static int send(void *user, int32_t, const char *text)
    {
        static_cast<sink *>(user)->lines.emplace_back(text);
        return 0;
    }
    std::string joined() const
    {
        std::string all;
        for (const std::string &line : lines) all += line;
        return all;
    }
};

struct settings_fixture : ::testing::Test {
    tvw *w = nullptr;
    sink out;
    void SetUp() override
    {
        w = tvw_new();
        ASSERT_NE(w, nullptr);
        w->message = sink::send;
        w->message_user = &out;
    }
    void TearDown() override { tvw_free(w); }
};

TEST_F(settings_fixture, classic_defaults_include_the_unset_relative_sizes)
{
    tvs_set_defaults(w);
    const tvs_env &t = w->tvsenv;
    EXPECT_EQ(t.coiter, 1500);
    EXPECT_EQ(t.communication, 2);
    EXPECT_EQ(t.gradation_iterations, 2);
    EXPECT_EQ(t.hphy_flag, 1);
    EXPECT_EQ(t.memory, 100000);
    EXPECT_EQ(t.normals, 3);
    EXPECT_EQ(t.CheckWellDefined, 0);
    EXPECT_DOUBLE_EQ(t.angle_corner, 135.0);
    EXPECT_DOUBLE_EQ(t.CoefRectangle, 0.25);
    EXPECT_DOUBLE_EQ(t.eps_subdi_xyz, 5e-05);
    EXPECT_DOUBLE_EQ(t.Z_angle_compcurv, 8.0);
    EXPECT_DOUBLE_EQ(t.gradation, 1e30);
    EXPECT_DOUBLE_EQ(t.hphydef, -1.0);
    EXPECT_STREQ(t.cad_format, "igs");
    EXPECT_STREQ(t.export_option, "surf3d");
    EXPECT_STREQ(t.import_format, "none");
    EXPECT_STREQ(t.skeleton, "");
    for (double relative : {t.hphydef_r, t.hphymin_r, t.hphymax_r, t.hgeomin_r, t.hgeomax_r,
                            t.chordal_error_r, t.chordal_error})
        EXPECT_DOUBLE_EQ(relative, -1.0);
}

TEST_F(settings_fixture, mesher_defaults_then_the_shared_settings_copy)
{
    kv2d_set_defaults(w);
    const kv2d_env &e = w->env;
    EXPECT_EQ(e.bg, 1);
    EXPECT_EQ(e.coiter, 5000);
    EXPECT_EQ(e.communication, 1);
    EXPECT_EQ(e.maxc, 5000);
    EXPECT_EQ(e.maxs, 50000);
    EXPECT_EQ(e.Ng, 128);
    EXPECT_EQ(e.smooth, 8);
    EXPECT_EQ(e.subdomains, -1);
    EXPECT_EQ(e.periodic[0] | e.periodic[1] | e.periodic[2], 0);
    EXPECT_DOUBLE_EQ(e.angle_corner, 30.0);
    EXPECT_DOUBLE_EQ(e.edgesizemax, 1e38);
    EXPECT_STREQ(e.partbase, "part");
    EXPECT_STREQ(e.tool, "tool.1");
    EXPECT_STREQ(e.prefix, "x");

    tvs_set_defaults(w);
    w->tvsenv.memory = 4321;
    w->tvsenv.hinterpol_flag = 2;
    w->tvsenv.verb = 55;
    w->tvsenv.rigid = 1;
    w->tvsenv.gradation = 1.3;
    std::strcpy(w->tvsenv.element, "q1.0");
    std::strcpy(w->tvsenv.prefix, "model");
    kv2d_settings_from_tvs(w);
    EXPECT_EQ(e.coiter, 1500);
    EXPECT_EQ(e.communication, 2);
    EXPECT_EQ(e.maxc, 4321);
    EXPECT_EQ(e.maxs, 4321);
    EXPECT_EQ(e.memory, 4321);
    EXPECT_EQ(e.metric_interpol, 2);
    EXPECT_EQ(e.verb, 55);
    EXPECT_EQ(e.rigid, 1);
    EXPECT_DOUBLE_EQ(e.gradation, 1.3);
    EXPECT_STREQ(e.element, "q1.0");
    EXPECT_STREQ(e.prefix, "model");
    EXPECT_EQ(e.smooth, 8);  // not shared
}

}  // namespace
