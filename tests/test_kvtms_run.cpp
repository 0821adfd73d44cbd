// The triangle mesher's run: the stage sequence over fake later stages, the
// capacity retries, allocation failures and repeated runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "suite/alloc_testing.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"

namespace {

using kvtms_run = nvtest::kvtms_workspace;

// The fake stages write their names into the log; the one named in
// `failing` leaves `failing_code` in the error record.
std::vector<std::string> stage_log;
// Both values are shared by all the fakes and outlive a test case, so each case has to set them
// again before it meshes.
std::string failing;
int32_t failing_code = 0;

// The name is a template argument, so this one body yields a separate plain function pointer for
// each table entry. The name goes into the log before the error is set, which is why a failing
// stage still appears in the expected sequence. The comparison with `failing` is by text, not by
// address.
template <const char *name>
void fake(tvw *w)
{
    stage_log.emplace_back(name);
    if (failing == name) tvw_set_error(w, "fake", 1, failing_code, "fake failure\n");
}

constexpr char EMPTY_OPT[] = "empty_opt", FRONT[] = "front", V1[] = "v1", FP_OPT[] = "fp_opt", P1_OPT[] = "p1_opt",
               P2_GEN[] = "p2_gen", P2_OPT[] = "p2_opt", COMPRESSION[] = "compression", RENUMBERING[] = "renumbering",
               WRITING[] = "writing", H_VAR[] = "h_var", FRONT_FILE[] = "front_file", INTERP[] = "interp",
               HISTORY[] = "history", MEDIAL[] = "medial", BOX[] = "box";

// The entries are positional and must keep the field order of kvtms_stage_table; a swapped pair
// would log the wrong name without any compile error. The last entry has no fake.
const kvtms_stage_table FAKES = {
    fake<EMPTY_OPT>, fake<FRONT>,   fake<V1>,      fake<FP_OPT>,     fake<P1_OPT>, fake<P2_GEN>,
    fake<P2_OPT>,    fake<COMPRESSION>, fake<RENUMBERING>, fake<WRITING>, fake<H_VAR>, fake<FRONT_FILE>,
    fake<INTERP>,    fake<HISTORY>, fake<MEDIAL>,  fake<BOX>,        nullptr,
};

struct sequence_case {
    const char *name;
    void (*adjust)(tvw *w);
    const char *failing;
    int32_t failing_code;
    std::vector<std::string> expected;
    int32_t code;
};

void defaults(tvw *) {}
void no_insertion(tvw *w) { w->env.insert = 0; }
// The test already sets element_mc to "p2" for every case, and the defaults case still runs no p2
// stage. It is `element` that brings in p2_gen and p2_opt.
void p2(tvw *w)
{
    std::snprintf(w->env.element, sizeof(w->env.element), "p2");
    std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "p2");
}
// Turning optim off removes empty_opt, p1_opt and p2_opt together, which leaves front and p2_gen
// before the tail.
void p2_without_optimization(tvw *w)
{
    w->env.optim = 0;
    p2(w);
}
void medial_axis(tvw *w) { w->env.medial_axis = 1; }
void box_run(tvw *w) { w->env.box = 1; }
void medial_axis_two(tvw *w) { w->env.medial_axis = 2; }
void automatic_memory(tvw *w) { w->automatic_memory = 1; }
void optimized_field_points(tvw *w) { w->use_fp3 = 1; }
void intermediate_pass(tvw *w)
{
    w->intermediate_pass = 1;
    w->tvsenv.hgeo_flag = 1;
}
void first_method_and_front_file(tvw *w)
{
    w->env.frontal = 0;
    w->env.front_file = 1;
}

class kvtms_sequence : public nvtest::kvtms_workspace, public ::testing::WithParamInterface<sequence_case> {};

TEST_P(kvtms_sequence, runs_the_stages_the_settings_select)
{
    const sequence_case &c = GetParam();
    load(nvtest::square_p2_domain(0.1), 0.1);
    std::snprintf(w->env.element_mc, sizeof(w->env.element_mc), "p2");
    msh()->stages = &FAKES;
    // The adjustment comes after the load and the common settings, so what a case sets is what
    // kvtms_mesh sees.
    c.adjust(w);
    // The log is global, so names left by an earlier case would otherwise precede this one's.
    stage_log.clear();
    failing = c.failing;
    failing_code = c.failing_code;
    kvtms_mesh(w);
    EXPECT_EQ(stage_log, c.expected);
    EXPECT_EQ(w->err.status, c.code) << w->err.text;
}

const std::vector<std::string> TAIL = {COMPRESSION, RENUMBERING, H_VAR, INTERP, HISTORY};
// `head` is taken by value, so the tail is appended to the caller's temporary and TAIL itself
// stays unchanged.
std::vector<std::string> with_tail(std::vector<std::string> head)
{
    head.insert(head.end(), TAIL.begin(), TAIL.end());
    return head;
}

// The failure cases differ in where the run stops. Code 7 from p2_gen skips p2_opt but still
// compresses and renumbers, while code 7 from fp_opt ends the run at once. Code 2 from front ends
// it at once with automatic memory, since a retry will start over; without it p1_opt, compression
// and renumbering still follow. In each of these cases the first error's code must survive to the
// end.
INSTANTIATE_TEST_SUITE_P(
    settings, kvtms_sequence,
    ::testing::Values(
        sequence_case{"defaults", defaults, "", 0, with_tail({EMPTY_OPT, FRONT, P1_OPT}), 0},
        sequence_case{"no_insertion", no_insertion, "", 0, with_tail({EMPTY_OPT}), 0},
        sequence_case{"p2_without_optimization", p2_without_optimization, "", 0, with_tail({FRONT, P2_GEN}), 0},
        sequence_case{"p2", p2, "", 0, with_tail({EMPTY_OPT, FRONT, P1_OPT, P2_GEN, P2_OPT}), 0},
        sequence_case{"failed_p2_generation", p2, P2_GEN, 7,
                      {EMPTY_OPT, FRONT, P1_OPT, P2_GEN, COMPRESSION, RENUMBERING}, 7},
        sequence_case{"medial_axis", medial_axis, "", 0, {COMPRESSION, RENUMBERING, MEDIAL}, 0},
        sequence_case{"box", box_run, "", 0, {BOX}, 0},
        sequence_case{"medial_axis_two", medial_axis_two, "", 0, {}, 0},
        sequence_case{"capacity_with_automatic_memory", automatic_memory, FRONT, 2, {EMPTY_OPT, FRONT}, 2},
        sequence_case{"capacity_without_automatic_memory", defaults, FRONT, 2,
                      {EMPTY_OPT, FRONT, P1_OPT, COMPRESSION, RENUMBERING}, 2},
        sequence_case{"optimized_field_points", optimized_field_points, "", 0,
                      with_tail({EMPTY_OPT, FRONT, FP_OPT, P1_OPT}), 0},
        sequence_case{"failed_field_point_optimization", optimized_field_points, FP_OPT, 7,
                      {EMPTY_OPT, FRONT, FP_OPT}, 7},
        sequence_case{"intermediate_pass", intermediate_pass, "", 0, with_tail({EMPTY_OPT, FRONT}), 0},
        sequence_case{"first_method_and_front_file", first_method_and_front_file, "", 0,
                      {EMPTY_OPT, V1, P1_OPT, COMPRESSION, RENUMBERING, H_VAR, FRONT_FILE, INTERP, HISTORY}, 0}),
    [](const ::testing::TestParamInfo<sequence_case> &info) { return std::string(info.param.name); });

TEST_F(kvtms_run, a_stage_that_is_not_built_ends_the_run_with_code_4)
{
    load(nvtest::square_domain(0.1), 0.1);
    // A copy is changed, so the default table stays complete for other tests. The copy has to live
    // through the kvtms_mesh call because only its address is stored.
    kvtms_stage_table missing = *kvtms_default_stages();
    missing.empty_mesh_optimization = nullptr;
    msh()->stages = &missing;
    kvtms_mesh(w);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.text, "      the empty mesh optimization is not available in this version\n");
}

// ---- Capacity retries -------------------------------------------------------------

struct retry_state {
    nvtest::kvtms_host *fixture;
    const nvtest::kvtms_domain *domain;
    int runs;
};

// The return value is 0 even when meshing fails: the retry loop learns of a capacity failure from
// the error record. The value 2 for medial_axis selects a run without any of the later stages, as
// the medial_axis_two case shows.
int rebuild_and_run(tvw *w, void *user)
{
    retry_state *s = static_cast<retry_state *>(user);
    s->runs += 1;
    s->fixture->load_again(*s->domain, 0.1);
    w->env.medial_axis = 2;
    kvtms_mesh(w);
    return 0;
}

TEST_F(kvtms_run, retries_double_the_capacity_with_automatic_memory_and_restore_the_settings)
{
    // The fixture's first w is released before make(10) puts a small one in its place.
    tvw_free(w);
    make(10);  // 40 boundary points do not fit
    const nvtest::kvtms_domain d = nvtest::square_domain(0.1);
    load(d, 0.1);
    for (int32_t automatic : {0, 1}) {
        SCOPED_TRACE(automatic);
        w->automatic_memory = automatic;
        retry_state state{this, &d, 0};
        const kvtms_retry retry{rebuild_and_run, &state, 0, 0};
        const int code = kvtms_run_with_retries(w, &retry);
        // The settings must read 10 again after success and after failure alike, although the
        // arrays keep the capacity of the last run.
        EXPECT_EQ(w->env.memory, 10);
        EXPECT_EQ(w->env.maxc, 10);
        EXPECT_EQ(w->env.maxs, 10);
        EXPECT_EQ(w->tvsenv.memory, 10);
        if (!automatic) {
            EXPECT_EQ(code, 2);
            EXPECT_EQ(state.runs, 1);
            continue;
        }
        EXPECT_EQ(code, 0) << w->err.text;
        // Capacities 10 and 20 are too small for the 40 points and the third run at 40 succeeds,
        // so vx_cap ends at 40 + 10 = 50.
        EXPECT_EQ(state.runs, 3);  // 10, 20, 40
        EXPECT_EQ(msh()->vx_cap, 40 + 10);
        EXPECT_EQ(msh()->vcap, 44);
        nvtest::kvtms_check_mesh(w);
    }
}

TEST_F(kvtms_run, retries_start_from_the_estimate)
{
    tvw_free(w);
    make(10);
    const nvtest::kvtms_domain d = nvtest::square_domain(0.1);
    load(d, 0.1);
    w->automatic_memory = 1;
    retry_state state{this, &d, 0};
    // The estimate 133 replaces the starting capacity of 10. It already holds the 40 points, so
    // one run is enough, and the setting still returns to 10.
    const kvtms_retry retry{rebuild_and_run, &state, 133, 0};
    EXPECT_EQ(kvtms_run_with_retries(w, &retry), 0) << w->err.text;
    EXPECT_EQ(state.runs, 1);
    EXPECT_EQ(w->env.memory, 10);
}

// ---- Allocation failures and repeated runs --------------------------------------------

TEST(kvtms_allocation, every_failure_gives_code_2_and_leaks_nothing)
{
    const nvtest::kvtms_domain d = nvtest::square_with_hole_domain(0.1);
    // Each round lets allocation n fail, and the loop ends at the first n that the whole run does
    // not reach. By then every allocation of the run has failed once.
    for (int64_t n = 1;; ++n) {
        norvane_alloc_test_reset();
        const int64_t live = norvane_alloc_test_live_blocks();
        norvane_alloc_test_fail_at(n, 0);
        tvw *w = tvw_new();
        // This value remains if tvw_new itself fails; the check for code 2 is therefore made only
        // when w exists.
        int32_t code = -1;
        if (w) {
            kv2d_set_defaults(w);
            w->env.communication = 2;
            w->env.memory = w->env.maxc = w->env.maxs = 2000;
            kvtms_alloc_arrays(w);
            if (w->err.status == 0) {
                const kvtms_input_counts counts{static_cast<int32_t>(d.u.size()), static_cast<int32_t>(d.edges.size()),
                                                0, 0};
                kvtms_alloc_input(w, &counts);
            }
            if (w->err.status == 0) {
                nvtest::kvtms_host loader;
                loader.w = w;
                loader.load_again(d, 0.1);
                loader.triangulate();
                // The loader only borrows w. It is detached before it goes out of scope, and
                // tvw_free below does the release.
                loader.w = nullptr;
            }
            code = w->err.status;
        }
        // The failure count has to be read before the reset below clears it.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        tvw_free(w);
        norvane_alloc_test_reset();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "failure at allocation " << n;
        if (!failed) {
            EXPECT_EQ(code, 0);
            break;
        }
        if (w) {
            EXPECT_EQ(code, 2) << "failure at allocation " << n;
        }
    }
}

TEST_F(kvtms_run, preparing_the_arrays_again_releases_the_earlier_ones)
{
    load(nvtest::square_domain(0.1), 0.1);
    norvane_alloc_test_reset();
    // The count is taken after the load, so it includes the work arrays and the three input arrays
    // that the next call must release.
    const int64_t live = norvane_alloc_test_live_blocks();
    kvtms_alloc_arrays(w);
    ASSERT_EQ(w->err.status, 0);
    // The eleven work arrays again, the input arrays gone.
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live - 3);
    EXPECT_EQ(msh()->ee, nullptr);
}

TEST_F(kvtms_run, a_domain_meshed_after_another_gives_the_same_triangles)
{
    const nvtest::kvtms_domain a = nvtest::square_with_hole_domain(0.05), b = nvtest::l_shape_domain(0.03);
    auto run = [&](const nvtest::kvtms_domain &d) {
        load(d, 0.05);
        triangulate();
        EXPECT_EQ(w->err.status, 0) << w->err.text;
        // The triangles are copied because the next run reuses the arrays. They are numbered from
        // 1, hence nt + 1 entries and a comparison that starts at 1.
        return std::vector<kvtms_triangle>(msh()->sx, msh()->sx + msh()->nt + 1);
    };
    const std::vector<kvtms_triangle> first = run(a);
    run(b);
    const std::vector<kvtms_triangle> again = run(a);
    ASSERT_EQ(first.size(), again.size());
    for (size_t t = 1; t < first.size(); ++t)
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(first[t].v[i], again[t].v[i]);
            EXPECT_EQ(first[t].adj[i], again[t].adj[i]);
            EXPECT_EQ(first[t].flag[i], again[t].flag[i]);
            EXPECT_EQ(first[t].ref, again[t].ref);
        }
}

}  // namespace

namespace {

// It reports a capacity failure on every call, so the retry loop can end only at its own limit.
int always_too_small(tvw *w, void *user)
{
    *static_cast<int *>(user) += 1;
    tvw_set_error(w, "fake", 1, TVW_ERR_MEMORY, "capacity\n");
    return 0;
}

TEST_F(kvtms_run, ten_failed_doublings_keep_the_capacity_only_when_asked)
{
    tvw_free(w);
    make(10);
    w->automatic_memory = 1;
    for (int32_t keep : {0, 1}) {
        SCOPED_TRACE(keep);
        w->env.memory = w->env.maxc = w->env.maxs = w->tvsenv.memory = 10;
        int runs = 0;
        const kvtms_retry retry{always_too_small, &runs, 0, keep};
        EXPECT_EQ(kvtms_run_with_retries(w, &retry), 2);
        // One first run plus ten doublings. The last capacity is 10 * 1024 = 10240, and the arrays
        // stay at that size even when the settings go back to 10.
        EXPECT_EQ(runs, 11);
        EXPECT_EQ(w->env.memory, keep ? 10 << 10 : 10);
        EXPECT_EQ(w->tvsenv.memory, keep ? 10 << 10 : 10);
        EXPECT_EQ(msh()->vx_cap, (10 << 10) + 10);
    }
}

}  // namespace
