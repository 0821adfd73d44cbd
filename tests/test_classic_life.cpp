// The classic model's records (patch, curve, subcurve, imported curve) and
// the classic mesher's life cycle on the workspace: tvs_init prepares the
// global block and normalises the gradation settings, tvs_free releases
// everything it holds, also on a block tvs_init never prepared.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classic/tvs_life.h"
#include "classicmodel/patch_records.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "common/random.h"
#include "domainmesh/kvtms.h"
#include "norvane/alloc.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

// The blocks come from norvane_calloc, so the library's own free functions can release them and
// the fixture's leak check sees those that stay behind. The result is not checked here; a test
// that needs the block asserts on it itself.
template <typename T>
T *zeroed(size_t count)
{
    return static_cast<T *>(norvane_calloc(count, sizeof(T)));
}

// Gives every array of a curve a block, as a discretization of np points
// with two subcurves would.
void fill_curve(tsmo_curve &c, int32_t np)
{
    c.np = np;
    // Arrays counted from 1 get np + 1 entries, so that index np exists and entry 0 is spare; uv
    // and xyz are packed from 0 with two and three values a point. For np = 4 that makes 5 entries
    // of t, 8 of uv and 12 of xyz.
    c.iglopc = zeroed<int32_t>(np + 1);
    c.t = zeroed<double>(np + 1);
    c.carte = zeroed<double>(np + 1);
    c.s2d = zeroed<double>(np + 1);
    c.s3d = zeroed<double>(np + 1);
    c.uv = zeroed<double>(2 * np);
    c.xyz = zeroed<double>(3 * np);
    c.nsub = 2;
    // Subcurves count from 1 as well, so two of them need three records.
    c.subcurves = zeroed<tsmo_subcurve>(3);
}

// Gives every array of a patch record a block.
void fill_patch(tvw *w, tsmo_patch &S, int32_t nc)
{
    // Comes before the assignments below: it makes the nc + 1 curve records the loop fills, and it
    // resets part of the record, which would lose blocks already stored there.
    tsmo_patch_init(w, &S, nc);
    for (int32_t ic = 1; ic <= nc; ++ic) fill_curve(S.TC[ic], 4);
    S.iglops = zeroed<int32_t>(5);
    // One triangle on three points: 6 coordinates and 3 corner indices packed from 0, and a
    // reference array counted from 1, hence its 2 entries.
    S.ms2d.np = 3;
    S.ms2d.P = zeroed<double>(6);
    S.ms2d.ne = 1;
    S.ms2d.F = zeroed<int32_t>(3);
    S.ms2d.FRef = zeroed<int32_t>(2);
    // Neither number equals a value of the emptied record (kind 1, count 0), so expect_empty_patch
    // notices when a free forgets to reset them.
    S.hsiso = tsmo_size{zeroed<double>(4), 2, 3};
    S.np = 2;
    S.internes_refp = zeroed<int32_t>(3);
    S.internes_uv = zeroed<double>(4);
    S.support = tsmo_support{1, zeroed<double>(6), zeroed<double>(9), 3, 0, zeroed<int32_t>(3), 1};
    S.grid_head = zeroed<int32_t>(2);
    S.grid_list = zeroed<int32_t>(2);
    // A record of this array has ten values, so this is room for one vertex.
    S.backmap_aniso = zeroed<double>(10);
    S.backmap_extrem = zeroed<double>(20);
}

void fill_import(tsmo_import &ti, int32_t count)
{
    // The same two layouts as in fill_curve: six arrays counted from 1 and two packed from 0. A
    // count of 1 therefore gives 2 entries of t, 2 values of uv and 3 of xyz.
    ti.count = count;
    ti.pcs = zeroed<int32_t>(count + 1);
    ti.pcsori = zeroed<int32_t>(count + 1);
    ti.is = zeroed<int32_t>(count + 1);
    ti.ic = zeroed<int32_t>(count + 1);
    ti.iglopi = zeroed<int32_t>(count + 1);
    ti.t = zeroed<double>(count + 1);
    ti.uv = zeroed<double>(2 * count);
    ti.xyz = zeroed<double>(3 * count);
}

// The initialised state of a patch record: counts 0, pointers null.
void expect_empty_patch(const tsmo_patch &S)
{
    // These are EXPECT checks, so one run lists every field that was left set instead of stopping
    // at the first.
    EXPECT_EQ(S.nc, 0);
    EXPECT_EQ(S.TC, nullptr);
    EXPECT_EQ(S.iglops, nullptr);
    EXPECT_EQ(S.ms2d.P, nullptr);
    EXPECT_EQ(S.ms2d.F, nullptr);
    EXPECT_EQ(S.ms2d.FRef, nullptr);
    EXPECT_EQ(S.ms2d.np, 0);
    EXPECT_EQ(S.ms2d.ne, 0);
    EXPECT_EQ(S.hsiso.carte, nullptr);
    // The kind rests at 1, not 0: a record that is merely filled with zeros is not in the
    // initialised state and would fail here.
    EXPECT_EQ(S.hsiso.kind, 1);
    EXPECT_EQ(S.hsiso.count, 0);
    EXPECT_EQ(S.np, 0);
    EXPECT_EQ(S.internes_refp, nullptr);
    EXPECT_EQ(S.internes_uv, nullptr);
    EXPECT_EQ(S.support.uv, nullptr);
    EXPECT_EQ(S.support.xyz, nullptr);
    EXPECT_EQ(S.support.tt, nullptr);
    EXPECT_EQ(S.support.np, 0);
    EXPECT_EQ(S.support.nt, 0);
    EXPECT_EQ(S.grid_head, nullptr);
    EXPECT_EQ(S.grid_list, nullptr);
    EXPECT_EQ(S.backmap_aniso, nullptr);
    EXPECT_EQ(S.backmap_extrem, nullptr);
}

// The domain meshers' settings as the classic path starts them: the kv2d
// defaults, working in memory, with small capacities.
void set_classic_kv2d(tvw *w)
{
    // The defaults go first, so that they cannot overwrite the four values set after them.
    kv2d_set_defaults(w);
    w->env.verb = 0;
    // Mode 2 makes tvs_init prepare the vertex and gradation arrays of the domain mesher; with
    // mode 1 it leaves them out.
    w->env.communication = 2;
    w->env.maxc = 100;
    w->env.maxs = 100;
}

// A fresh workspace with its messages collected, checked for leaks.
struct classic_life : nvtest::leak_fixture {
    tvw *w = nullptr;
    // Belongs to the fixture because the workspace keeps its address in message_user and may send
    // to it as late as the tvs_free of TearDown.
    nvtest::text_sink out;
    void SetUp() override
    {
        // The base starts before the workspace is made and ends after it is freed, so the
        // workspace's own blocks fall under the leak check.
        nvtest::leak_fixture::SetUp();
        w = tvw_new();
        ASSERT_NE(w, nullptr);
        set_classic_kv2d(w);
        w->message = nvtest::text_sink::send;
        w->message_user = &out;
    }
    void TearDown() override
    {
        // Runs even when a test has already called tvs_free, which relies on a repeated call doing
        // nothing. It must precede tvw_free, since it reads the workspace to find what it has to
        // release.
        tvs_free(w);
        tvw_free(w);
        nvtest::leak_fixture::TearDown();
    }
};

// ---- Records -------------------------------------------------------------------

TEST_F(classic_life, patch_init_sets_up_curves_and_an_empty_p1_mesh)
{
    // Every field gets a value other than 0 first, to tell those the init resets (refs and
    // surforient) from those it must leave alone.
    tsmo_patch S{};
    S.nref2d = 7;
    S.iglopmax = 9;
    S.grid_n[0] = 5;
    S.uvmin[0] = -2.0;
    S.refs = 3;
    S.surforient = -1;
    tsmo_patch_init(w, &S, 3);
    ASSERT_EQ(w->err.status, 0);
    ASSERT_NE(S.TC, nullptr);
    EXPECT_EQ(S.nc, 3);
    // Starts at 0: three curves take four records, and the spare record 0 has to be empty like the
    // others.
    for (int32_t ic = 0; ic <= 3; ++ic) {
        EXPECT_EQ(S.TC[ic].np, 0);
        EXPECT_EQ(S.TC[ic].xyz, nullptr);
    }
    EXPECT_STREQ(S.ms2d.element, "p1");
    EXPECT_EQ(S.ms2d.dimension, 0);
    EXPECT_EQ(S.hsiso.kind, 1);
    EXPECT_EQ(S.refs, 0);
    EXPECT_EQ(S.surforient, 0);
    // what the builders set keeps its value
    EXPECT_EQ(S.nref2d, 7);
    EXPECT_EQ(S.iglopmax, 9);
    EXPECT_EQ(S.grid_n[0], 5);
    EXPECT_EQ(S.uvmin[0], -2.0);
    tsmo_patch_free(w, &S);
    expect_empty_patch(S);
}

TEST_F(classic_life, patch_with_no_curve_has_no_curve_array_and_frees_cleanly)
{
    tsmo_patch S{};
    // For nc = 0 not even the spare record is allocated. A null TC is thus no sign of failure by
    // itself; err.status has to be read.
    tsmo_patch_init(w, &S, 0);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(S.TC, nullptr);
    tsmo_patch_free(w, &S);
    tsmo_patch_free(w, &S);
    expect_empty_patch(S);
}

TEST_F(classic_life, patch_free_releases_every_array_and_twice_is_harmless)
{
    tsmo_patch S{};
    // The null pointers checked below do not prove a release, as a pointer can be cleared without
    // freeing its block. The leak check in TearDown supplies that half of the proof.
    fill_patch(w, S, 2);
    ASSERT_EQ(w->err.status, 0);
    tsmo_patch_free(w, &S);
    expect_empty_patch(S);
    tsmo_patch_free(w, &S);
    expect_empty_patch(S);
}

TEST_F(classic_life, curve_free_keeps_the_subcurves)
{
    tsmo_curve c{};
    fill_curve(c, 5);
    // Kept aside so that the test can show the pointer itself is unchanged after the free, not
    // just non-null.
    tsmo_subcurve *portions = c.subcurves;
    tsmo_curve_free(&c);
    EXPECT_EQ(c.np, 0);
    for (const void *p : {static_cast<const void *>(c.iglopc), static_cast<const void *>(c.t),
                          static_cast<const void *>(c.carte), static_cast<const void *>(c.s2d),
                          static_cast<const void *>(c.s3d), static_cast<const void *>(c.uv),
                          static_cast<const void *>(c.xyz)})
        EXPECT_EQ(p, nullptr);
    // The subcurves are left to the caller. Code that frees a single curve must release them
    // separately, as the last line here does; tsmo_patch_free has to do so for the curves of a
    // patch, or the filled patches above would leak.
    EXPECT_EQ(c.nsub, 2);
    EXPECT_EQ(c.subcurves, portions);
    tsmo_curve_free(&c);
    norvane_free(c.subcurves);
}

TEST_F(classic_life, imported_curve_free_releases_its_eight_arrays)
{
    tsmo_import ti{};
    fill_import(ti, 4);
    // Releases the arrays inside the record, not the record, which lives on the stack here.
    ti_free(&ti);
    EXPECT_EQ(ti.count, 0);
    // Three of the eight pointers are looked at; a block lost from the other five would show up as
    // a leak.
    EXPECT_EQ(ti.pcs, nullptr);
    EXPECT_EQ(ti.iglopi, nullptr);
    EXPECT_EQ(ti.xyz, nullptr);
    ti_free(&ti);
}

TEST(classic_records_memory, failed_curve_array_is_status_2_with_a_null_array)
{
    // The lambda answers true only for a run in which nothing failed. It makes its own workspace
    // each time, since that allocation is one of those made to fail; this is why the test does
    // without the classic_life fixture.
    const int64_t met = nvtest::for_each_allocation_failure([] {
        tvw *w = tvw_new();
        // Without a workspace there is no error record to read and nothing to release.
        if (!w) return false;
        tsmo_patch S{};
        tsmo_patch_init(w, &S, 3);
        const bool ok = w->err.status == 0;
        if (!ok) {
            EXPECT_EQ(w->err.status, 2);
            // The count in the text is the number of records asked for: three curves and the spare
            // one.
            EXPECT_STREQ(w->err.text, "malloc failed: S->TC[4]\n");
            EXPECT_EQ(S.TC, nullptr);
        }
        // Also reached after a failed init, so the free has to accept a record whose curve array
        // was never made.
        tsmo_patch_free(w, &S);
        tvw_free(w);
        return ok;
    });
    EXPECT_EQ(met, 2);  // the workspace, then the curve array
}

// ---- tvs_free ------------------------------------------------------------------

TEST_F(classic_life, free_on_a_zeroed_workspace_twice_holds_nothing_and_sends_nothing)
{
    // The fixture has set only the domain mesher's settings and the message receiver, so both
    // calls meet a global block that tvs_init never filled.
    tvs_free(w);
    tvs_free(w);
    const tvw_tvs_glo &g = w->tvs_glo;
    EXPECT_EQ(g.ns, 0);
    EXPECT_EQ(g.TC2D, nullptr);
    EXPECT_EQ(g.C3D.TC, nullptr);
    EXPECT_EQ(g.echantil, nullptr);
    EXPECT_EQ(g.PilAretes, nullptr);
    EXPECT_EQ(g.TI, nullptr);
    // The level is 0 here, below the 10 from which tvs_free sends its banner.
    EXPECT_TRUE(out.lines.empty());
    tvs_free(nullptr);
}

TEST_F(classic_life, free_releases_a_full_block_but_not_the_patch_array)
{
    // Far below the 2000 at which the stacks begin to grow, so tvs_init makes the smallest ones.
    w->env.memory = 100;
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    tvw_tvs_glo &g = w->tvs_glo;
    constexpr int32_t ns = 2;
    // Patches count from 1, so ns of them need ns + 1 records. Record 0 stays zeroed.
    tsmo_patch *patches = zeroed<tsmo_patch>(ns + 1);
    ASSERT_NE(patches, nullptr);
    g.TSMO = patches;
    g.ns = ns;
    g.TC2D = zeroed<tsmo_patch>(ns + 1);
    g.BACKTC2D = zeroed<tsmo_patch>(ns + 1);
    for (int32_t is = 1; is <= ns; ++is) {
        // The three arrays get different curve counts (2, 1 and 3), so a free that took the count
        // of one for another would miss curves or run past them.
        fill_patch(w, g.TSMO[is], 2);
        fill_patch(w, g.TC2D[is], 1);
        fill_patch(w, g.BACKTC2D[is], 3);
    }
    // tvs_init has already initialised this record; it is emptied before fill_patch initialises it
    // again, so nothing it holds can be lost.
    tsmo_patch_free(w, &g.C3D);
    fill_patch(w, g.C3D, 4);
    tsmo_patch_free(w, &g.BACKC3D);
    fill_patch(w, g.BACKC3D, 1);
    g.nti = 2;
    g.TI = zeroed<tsmo_import>(3);
    fill_import(g.TI[1], 3);
    fill_import(g.TI[2], 1);
    // The addresses of the pointers are listed, not their values, so one list serves to fill the
    // tables and later to check that each pointer was cleared.
    int32_t **tables[] = {&g.renums, &g.renumc, &g.renump, &g.vertices_refp, &g.curv_head, &g.curv_list,
                          &g.backflags, &g.support_grid_head, &g.support_grid_list, &g.smo3d_grid_head,
                          &g.smo3d_grid_list};
    for (int32_t **table : tables) *table = zeroed<int32_t>(4);
    double **reals[] = {&g.carte_extrem, &g.vertices_xyz, &g.sizemap, &g.backmap};
    for (double **table : reals) *table = zeroed<double>(4);
    ASSERT_EQ(w->err.status, 0);

    tvs_free(w);
    EXPECT_EQ(g.ns, 0);
    EXPECT_EQ(g.TC2D, nullptr);
    EXPECT_EQ(g.BACKTC2D, nullptr);
    EXPECT_EQ(g.TI, nullptr);
    EXPECT_EQ(g.nti, 0);
    EXPECT_EQ(g.stack3_ijk, nullptr);
    EXPECT_EQ(g.echantil, nullptr);
    expect_empty_patch(g.C3D);
    expect_empty_patch(g.BACKC3D);
    for (int32_t **table : tables) EXPECT_EQ(*table, nullptr);
    for (double **table : reals) EXPECT_EQ(*table, nullptr);
    // the patch array is the session's: its records are emptied, the array stays
    EXPECT_EQ(g.TSMO, patches);
    // Uses the local ns, because tvs_free has set g.ns to 0 by now.
    for (int32_t is = 1; is <= ns; ++is) expect_empty_patch(patches[is]);
    // The test plays the session's part and releases the array it lent. The pointer is then
    // cleared, because TearDown calls tvs_free on this block once more.
    norvane_free(patches);
    g.TSMO = nullptr;
}

TEST_F(classic_life, free_sends_its_banners_from_level_10_and_its_ends_from_50)
{
    // One case just below the first level, one on it, and one on the second, where the banner must
    // still come with the begin and end lines.
    const struct {
        int32_t verb;
        bool banner;
        bool ends;
    } cases[] = {{9, false, false}, {10, true, false}, {50, true, true}};
    for (const auto &c : cases) {
        out.lines.clear();
        w->env.verb = c.verb;
        // There is nothing to release in these rounds; the messages depend on the level alone.
        tvs_free(w);
        EXPECT_EQ(out.sent("\n-------- tvs_free - "), c.banner) << c.verb;
        EXPECT_EQ(out.joined().find("local time ") != std::string::npos, c.banner) << c.verb;
        EXPECT_EQ(out.sent("tvs_free: begin\n"), c.ends) << c.verb;
        EXPECT_EQ(out.sent("tvs_free: end\n"), c.ends) << c.verb;
        if (c.ends) {
            // The end line has to be the very last message, after the banner as well.
            EXPECT_EQ(out.lines.back(), "tvs_free: end\n");
        }
    }
}

// ---- tvs_init ------------------------------------------------------------------

TEST_F(classic_life, init_sizes_the_stacks_from_the_memory_setting)
{
    // The stacks get half the memory setting, at least 1000. By whole division 1999 gives 999 and
    // is raised to 1000, 2001 gives 1000, and 2004 gives 1002, the first case above the minimum.
    const struct {
        int32_t memory;
        int32_t jmax_stack;
    } cases[] = {{0, 1000}, {1999, 1000}, {2001, 1000}, {2004, 1002}, {100000, 50000}};
    for (const auto &c : cases) {
        w->env.memory = c.memory;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0) << c.memory;
        const tvw_tvs_glo &g = w->tvs_glo;
        EXPECT_EQ(g.jmax_stack, c.jmax_stack) << c.memory;
        ASSERT_NE(g.stack3_ijk, nullptr);
        ASSERT_NE(g.stack2_a, nullptr);
        // the last entry of each stack is there and zero-filled
        EXPECT_EQ(g.PilAretes[3 * c.jmax_stack - 1], 0);
        // The one-value stacks count from 1 and end at index jmax_stack; the three-value stacks
        // are packed from 0 and end at 3 * jmax_stack - 1, which is 2999 for the minimum of 1000.
        EXPECT_EQ(g.stack_a[c.jmax_stack], 0.0);
        EXPECT_EQ(g.stack2_xyz[3 * c.jmax_stack - 1], 0.0);
        EXPECT_EQ(g.stack3_ijk[3 * c.jmax_stack - 1], 0);
        EXPECT_EQ(g.C3D.nc, 0);
        EXPECT_EQ(g.C3D.TC, nullptr);
        EXPECT_STREQ(g.C3D.ms2d.element, "p1");
        tvs_free(w);
    }
}

TEST_F(classic_life, init_normalises_gradation_and_aspect_ratio)
{
    constexpr double none = 1e30;
    // Zero passes and no gradation imply each other, with one exception: 9.5e29 also stops the
    // passes but stays as it is, so the test for "none" is a threshold below 1e30, not an
    // equality. An aspect ratio above 1 is inverted, 4 becoming 0.25, while 0, 0.5 and 1 stay.
    const struct {
        int32_t iterations;
        double gradation;
        int32_t hphy_flag;
        int32_t proximity;
        double aspect_ratio;
        int32_t iterations_after;
        double gradation_after;
        bool constant_line;
        double aspect_ratio_after;
    } cases[] = {
        {2, 1.3, 2, 0, 0.0, 2, 1.3, false, 0.0},
        {-1, 1.3, 2, 0, 4.0, 0, none, false, 0.25},    // negative: no passes, no gradation
        {0, 1.3, 2, 0, 0.5, 0, none, false, 0.5},
        {2, 1.05, 2, 0, 1.0, 2, 1.1, false, 1.0},      // raised to the smallest gradation
        {2, 1e30, 2, 0, 0.0, 0, none, false, 0.0},     // no gradation: no passes
        {2, 9.5e29, 2, 0, 0.0, 0, 9.5e29, false, 0.0},
        {0, 1.3, 1, 0, 0.0, 0, none, true, 0.0},       // constant size
        {0, 1.3, 1, 1, 0.0, 0, none, false, 0.0},      // proximity asks for sizes
        {2, 1.3, 1, 0, 0.0, 2, 1.3, false, 0.0},       // passes: no constant-size line
    };
    w->env.verb = 10;
    for (const auto &c : cases) {
        out.lines.clear();
        // Every input is written anew in each round, because tvs_init stores its normalised values
        // in these same fields and the next case would otherwise start from them.
        w->tvsenv.gradation_iterations = c.iterations;
        w->env.gradation = c.gradation;
        w->tvsenv.hphy_flag = c.hphy_flag;
        w->tvsenv.hgeo_flag = 0;
        w->use_volume_proximity = c.proximity;
        w->tvsenv.aspect_ratio = c.aspect_ratio;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        EXPECT_EQ(w->tvsenv.gradation_iterations, c.iterations_after) << c.iterations << " " << c.gradation;
        EXPECT_EQ(w->env.gradation, c.gradation_after) << c.iterations << " " << c.gradation;
        EXPECT_EQ(out.sent("constant size mesh => no gradation\n"), c.constant_line)
            << c.iterations << " " << c.hphy_flag << " " << c.proximity;
        // An exact comparison is fine: the inverse of 4 is 0.25 without rounding, and the other
        // ratios are not changed.
        EXPECT_EQ(w->tvsenv.aspect_ratio, c.aspect_ratio_after);
        EXPECT_TRUE(out.sent("\n-------- tvs_init - "));
        tvs_free(w);
    }
    // a geometric size, or imported entities, are no constant size either
    w->tvsenv.gradation_iterations = 0;
    w->tvsenv.hphy_flag = 1;
    w->use_volume_proximity = 0;
    // Both variants take the settings that send the constant-size line above and change one thing:
    // the geometric flag, or the presence of an import table.
    for (int variant = 0; variant < 2; ++variant) {
        out.lines.clear();
        // An empty table is enough, since it is the pointer in the global block that rules out a
        // constant size.
        tsmo_import_table imported{};
        w->tvsenv.hgeo_flag = variant == 0 ? 1 : 0;
        w->tvs_glo.import_input = variant == 1 ? &imported : nullptr;
        tvs_init(w);
        EXPECT_FALSE(out.sent("constant size mesh => no gradation\n")) << variant;
        tvs_free(w);
    }
    // The table of the last variant ended with the loop body, so its address must not remain for
    // the tvs_free of TearDown.
    w->tvs_glo.import_input = nullptr;
}

TEST_F(classic_life, init_seeds_the_random_sequence_with_1)
{
    // Another seed and one draw put the generator in a foreign state, so equal samples below can
    // only come from tvs_init seeding it anew.
    nv_rand_seed(&w->rng, 12345);
    (void)nv_rand_next(&w->rng);
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    // A copy of the 21 samples, as tvs_free releases the array before the second run is compared
    // with it.
    std::vector<double> first(w->tvs_glo.echantil, w->tvs_glo.echantil + 21);
    const uint32_t state = w->rng.state;
    tvs_free(w);
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(std::vector<double>(w->tvs_glo.echantil, w->tvs_glo.echantil + 21), first);
    EXPECT_EQ(w->rng.state, state);
    // A sequence built independently fixes the seed and also the number of draws: one draw more or
    // less in tvs_init would leave another state, and everything drawn later would shift.
    nv_rand expected;
    nv_rand_seed(&expected, 1);
    for (int i = 0; i < 10; ++i) (void)nv_rand_next(&expected);  // one draw per tenth
    EXPECT_EQ(w->rng.state, expected.state);
}

TEST_F(classic_life, init_twice_without_free_keeps_no_stale_block)
{
    w->env.memory = 10;
    // The second call finds the stacks of the first still held. It has to release them before it
    // stores new pointers, or they would be lost.
    tvs_init(w);
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    // the leak check of the fixture sees every array released once by tvs_free
}

TEST_F(classic_life, init_prepares_the_domain_mesher_arrays_only_when_they_work_in_memory)
{
    w->env.memory = 300;
    for (const int32_t communication : {1, 2}) {
        w->env.communication = communication;
        tvs_init(w);
        ASSERT_EQ(w->err.status, 0);
        const bool in_memory = communication == 2;
        // The null test comes first because msh itself may not exist in mode 1, which runs before
        // mode 2 has had a chance to make it.
        EXPECT_EQ(w->msh != nullptr && w->msh->vx != nullptr, in_memory) << communication;
        EXPECT_EQ(w->msh != nullptr && w->msh->tabg != nullptr, in_memory) << communication;
        tvs_free(w);
        // tvs_free may leave the msh record in place for the next run, but not the arrays inside
        // it.
        if (w->msh) {
            EXPECT_EQ(w->msh->vx, nullptr);
            EXPECT_EQ(w->msh->cl, nullptr);
        }
    }
    // input arrays left by an earlier run are released by the next preparation
    w->env.communication = 2;
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    const kvtms_input_counts counts{10, 10, 0, 0};
    // Gives the mesher an input array after the preparation; the check on ee proves it is there
    // before the next tvs_init, called with no tvs_free between, has to drop it.
    kvtms_alloc_input(w, &counts);
    ASSERT_EQ(w->err.status, 0);
    ASSERT_NE(w->msh->ee, nullptr);
    tvs_init(w);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_EQ(w->msh->ee, nullptr);
}

TEST(classic_life_memory, failed_init_is_status_2_and_free_releases_what_it_made)
{
    std::vector<std::string> texts;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // Taken before the workspace exists, so the comparison at the end of the round covers
        // every block the round made, also when a failure cut it short.
        const long long live = norvane_alloc_test_live_blocks();
        tvw *w = tvw_new();
        if (!w) return false;
        set_classic_kv2d(w);
        // With jmax_stack 1200 the counts in the texts below follow: 3600 for three values an
        // entry, 2400 for two, and 1201 for the arrays counted from 1.
        w->env.memory = 2400;  // jmax_stack 1200
        tvs_init(w);
        const bool ok = w->err.status == 0;
        if (!ok) {
            EXPECT_EQ(w->err.status, 2);
            texts.emplace_back(w->err.text);
        }
        // After a failure part of the block is filled and the rest is null; both calls have to
        // cope with that.
        tvs_free(w);
        tvs_free(w);
        tvw_free(w);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return ok;
    });
    // The order is that of the allocations in tvs_init, since each round fails one step later than
    // the last. An allocation added, removed or moved there has to be matched here.
    const std::vector<std::string> expected = {
        "malloc failed: tvw->tvs_glo.echantil[21]\n",    "malloc failed: tvw->tvs_glo.PilAretes[3600]\n",
        "malloc failed: tvw->tvs_glo.stack_ijk[3600]\n", "malloc failed: tvw->tvs_glo.stack_a[1201]\n",
        "malloc failed: tvw->tvs_glo.stack_b[1201]\n",   "malloc failed: tvw->tvs_glo.stack_uv[2400]\n",
        "malloc failed: tvw->tvs_glo.stack_xyz[3600]\n", "malloc failed: tvw->tvs_glo.stack2_ijk[3600]\n",
        "malloc failed: tvw->tvs_glo.stack2_a[1201]\n",  "malloc failed: tvw->tvs_glo.stack2_b[1201]\n",
        "malloc failed: tvw->tvs_glo.stack2_uv[2400]\n", "malloc failed: tvw->tvs_glo.stack2_xyz[3600]\n",
        "malloc failed: tvw->tvs_glo.stack3_ijk[3600]\n",
    };
    // then the domain meshers' share and its work arrays, named without counts
    const std::vector<std::string> domain_mesher = {
        "malloc failed: tvw->msh[1]\n",
        "     error --> not enough memory for vertices (vx) (",
        "     error --> not enough memory for vertices (alea) (",
        "     error --> not enough memory for simplices (sx) (",
        "     error --> not enough memory for simplices (sxr) (",
        "     error --> not enough memory for simplices (gsx) (",
        "     error --> not enough memory for cells (gl) (",
        "     error --> not enough memory for cells (gln) (",
        "     error --> not enough memory for Delaunay balls (cl) (",
        "     error --> not enough memory for metrics (tabm) (",
        "     error --> not enough memory for metrics (tabm1) (",
        "     error --> not enough memory for graduations (tabg) (",
    };
    // Asserted first, because the lines below cut the list at expected.size() and index past it.
    // It holds 13 + 12 = 25 texts, and the failed workspace, which has no text, brings met to 26.
    ASSERT_EQ(texts.size(), expected.size() + domain_mesher.size());
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + static_cast<long>(expected.size())), expected);
    // These texts go on with sizes after the bracket, so only their start is compared: rfind with
    // position 0 finds the prefix at the very beginning or not at all.
    for (size_t i = 0; i < domain_mesher.size(); ++i)
        EXPECT_EQ(texts[expected.size() + i].rfind(domain_mesher[i], 0), 0u) << texts[expected.size() + i];
    EXPECT_EQ(met, static_cast<int64_t>(texts.size()) + 1);  // and the workspace itself
}

}  // namespace
