// The process object: the parameter copy, its messages, the growth of the
// model's tables; the workspace size parameters and the path choice.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/models.h"
#include "support/process_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::process_fixture;

// One row of the parameter table. The settings go as text, in order, to a fresh session, status is
// what tarnel_set_process_params must return, and check then looks at the process and its
// parameter block. A row with a null check, such as "skew -1", tests only the status and the
// message.
struct copy_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> settings;
    // Passed to the test model's options. It decides whether a requested thread count survives the
    // copy: 7 stays 7 for a thread-safe model and becomes 0 otherwise.
    bool thread_safe;
    int status;
    std::function<void(const tarnel_process &, const tarnel_process_params &)> check;
};

// Keep these digits as they are. The skew rows compare exactly or within a few units in the last
// place, so a more precise pi would differ by about 1e-13 and fail them.
const double skew_pi = 3.14159265359;

std::vector<copy_case> copy_cases()
{
    return {
        {"defaults", {}, true, 0,
         [](const tarnel_process &p, const tarnel_process_params &b) {
             // With no settings, the sizes that have an absolute and a relative form leave the
             // absolute one at -1 and carry the default in the relative one. max_size is the
             // exception and uses 0.
             EXPECT_EQ(b.min_size, -1.0);
             EXPECT_EQ(b.min_size_relative, 1e-3);
             EXPECT_EQ(b.max_size, 0.0);
             EXPECT_EQ(b.max_size_relative, 0.2);
             EXPECT_EQ(b.global_physical_size, -1.0);
             EXPECT_EQ(b.global_physical_size_relative, 0.01);
             EXPECT_EQ(b.chordal_error, -1.0);
             EXPECT_EQ(b.chordal_error_relative, 1.0);
             EXPECT_EQ(b.periodic_tolerance, -1.0);
             EXPECT_EQ(b.periodic_tolerance_relative, 1e-5);
             EXPECT_EQ(b.gradation, 0.0);
             EXPECT_EQ(b.volume_gradation, 0.0);
             EXPECT_EQ(b.max_number_of_threads, 4);
             EXPECT_DOUBLE_EQ(b.quadrilateral_equiangle_skew, 60.0 * skew_pi / 180.0);
             // These bases are what the message test relies on: with 3000000, code 9001 reaches
             // the callback as 3009001.
             EXPECT_EQ(p.message_code_base, 3000000);
             EXPECT_EQ(p.negative_message_code_base, 3000000);
             EXPECT_EQ(p.progress_start, 6.0);
             EXPECT_EQ(p.progress_end, 80.0);
             // The range is the end minus the start, 80 - 6 = 74, so the three progress values
             // must change together.
             EXPECT_EQ(p.progress_range, 74.0);
             EXPECT_STREQ(p.element_type, "p1");
             EXPECT_TRUE(p.options & PROCESS_USE_PATCH_MESHER);
             EXPECT_TRUE(p.options & PROCESS_CORRECT_SURFACE_INTERSECTIONS);
             EXPECT_TRUE(p.options & PROCESS_OPTIMIZE_THIN_STRIPS);
             EXPECT_TRUE(p.options & PROCESS_OPTIMISATION);
             EXPECT_FALSE(p.options & PROCESS_ELEMENT_GENERATION_MAP);
             EXPECT_EQ(p.pass, 1);
         }},
        {"absolute max size forced", {{"max_size", "0.1"}, {"force_max_size", "yes"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // Forcing the maximum size makes the working limit 0.8 times the request, 0.8 * 0.1 =
             // 0.08, while forced_max_size keeps the 0.1 that was asked for.
             EXPECT_DOUBLE_EQ(b.max_size, 0.08);
             EXPECT_DOUBLE_EQ(b.forced_max_size, 0.1);
             EXPECT_EQ(b.max_size_relative, 0.2);
             EXPECT_EQ(b.force_max_size, 1);
         }},
        {"relative max size forced", {{"max_size", "0.1r"}, {"force_max_size", "yes"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // The trailing r sends the value to the relative field. The same factor of 0.8
             // applies there, and the absolute max_size keeps its default of 0.
             EXPECT_DOUBLE_EQ(b.max_size_relative, 0.08);
             EXPECT_DOUBLE_EQ(b.forced_max_size_relative, 0.1);
             EXPECT_EQ(b.max_size, 0.0);
         }},
        {"absolute max size", {{"max_size", "0.1"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             EXPECT_DOUBLE_EQ(b.max_size, 0.1);
             // Without force_max_size the value is copied unscaled and no forced size is recorded.
             EXPECT_EQ(b.forced_max_size, 0.0);
             EXPECT_EQ(b.force_max_size, 0);
         }},
        {"relative sizes", {{"min_size", "0.002r"}, {"global_physical_size", "0.05r"}, {"chordal_error", "0.3r"}}, true,
         0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // A relative setting must leave its absolute partner at the default, here -1, so that
             // the two forms are not both in force.
             EXPECT_EQ(b.min_size, -1.0);
             EXPECT_DOUBLE_EQ(b.min_size_relative, 0.002);
             EXPECT_DOUBLE_EQ(b.global_physical_size_relative, 0.05);
             EXPECT_DOUBLE_EQ(b.chordal_error_relative, 0.3);
         }},
        {"anisotropic metric", {{"metric", "anisotropic"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // The anisotropic metric lowers the default relative minimum from 1e-3 to 1e-5. No
             // min_size is set in this row, so the change comes from the metric alone.
             EXPECT_EQ(b.min_size_relative, 1e-5);
             EXPECT_TRUE(b.param_options & PROCESS_PARAM_ANISOTROPIC);
         }},
        {"size modes swap their codes", {{"physical_size_mode", "local"}, {"geometric_size_mode", "global"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             EXPECT_EQ(b.physical_size_mode, PROCESS_SIZE_MODE_LOCAL);
             EXPECT_EQ(b.geometric_size_mode, PROCESS_SIZE_MODE_GLOBAL);
         }},
        {"volume gradation alone", {{"volume_gradation", "1.5"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // A volume gradation given alone also fills the surface gradation, with 20 instead of
             // its default 0, and both logarithms are stored next to their values.
             EXPECT_EQ(b.gradation, 20.0);
             EXPECT_DOUBLE_EQ(b.log_gradation, std::log(20.0));
             EXPECT_EQ(b.volume_gradation, 1.5);
             EXPECT_DOUBLE_EQ(b.log_volume_gradation, std::log(1.5));
         }},
        {"gradation below one is none", {{"gradation", "0.9"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.gradation, 0.0); }},
        {"gradation", {{"gradation", "1.3"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // A value above one is kept as given, with its logarithm. The row above shows that
             // 0.9 is replaced by 0, the same value as when nothing is set.
             EXPECT_EQ(b.gradation, 1.3);
             EXPECT_DOUBLE_EQ(b.log_gradation, std::log(1.3));
         }},
        {"anisotropic ratio 4", {{"anisotropic_ratio", "4"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.anisotropic_ratio, 0.25); }},
        {"anisotropic ratio 0.25", {{"anisotropic_ratio", "0.25"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.anisotropic_ratio, 0.25); }},
        {"anisotropic ratio -1", {{"anisotropic_ratio", "-1"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.anisotropic_ratio, 0.0); }},
        {"skew 90", {{"quadrilateral_equiangle_skew", "90"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) {
             // 90 degrees is the upper end of the accepted range and 0 the lower end, both
             // included; 90.5 and -1 in the rows below make the copy fail.
             EXPECT_EQ(b.quadrilateral_equiangle_skew, 90.0 * skew_pi / 180.0);
         }},
        {"skew 0", {{"quadrilateral_equiangle_skew", "0"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.quadrilateral_equiangle_skew, 0.0); }},
        {"skew 90.5", {{"quadrilateral_equiangle_skew", "90.5"}, {"max_size", "0.1"}}, true, -1,
         [](const tarnel_process &p, const tarnel_process_params &b) {
             EXPECT_EQ(b.max_size, 0.1);  // the steps before the skew are done
             // The refused angle is not stored, not even clamped to 90.
             EXPECT_EQ(b.quadrilateral_equiangle_skew, 0.0);
             // The failure ends the copy before the workspace is handed to the process, so after a
             // -1 the process must not be used as if it were set up.
             EXPECT_EQ(p.workspace, nullptr);
         }},
        {"skew -1", {{"quadrilateral_equiangle_skew", "-1"}}, true, -1, nullptr},
        {"threads of a thread-safe model", {{"max_number_of_threads", "7"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.max_number_of_threads, 7); }},
        {"no threads without thread safety", {{"max_number_of_threads", "7"}}, false, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.max_number_of_threads, 0); }},
        {"progress without the pre-processor",
         {{"use_velkor", "no"}, {"correct_surface_intersections", "no"}}, true, 0,
         [](const tarnel_process &p, const tarnel_process_params &) {
             // With use_velkor off the progress starts at 0 instead of 6 and ends at 95 instead of
             // 80, which again gives the range as end minus start.
             EXPECT_EQ(p.progress_start, 0.0);
             EXPECT_EQ(p.progress_end, 95.0);
             EXPECT_EQ(p.progress_range, 95.0);
             EXPECT_FALSE(p.options & PROCESS_CORRECT_SURFACE_INTERSECTIONS);
         }},
        {"full quadrangles leave the patch mesher", {{"element_generation", "full_quad"}}, true, 0,
         [](const tarnel_process &p, const tarnel_process_params &) {
             // Only the full quadrangle request clears the patch mesher option; quad_dominant, in
             // the next row, keeps it although it also changes the element type.
             EXPECT_STREQ(p.element_type, "q1.1");
             EXPECT_FALSE(p.options & PROCESS_USE_PATCH_MESHER);
         }},
        {"quad dominant keeps the patch mesher", {{"element_generation", "quad_dominant"}}, true, 0,
         [](const tarnel_process &p, const tarnel_process_params &) {
             EXPECT_STREQ(p.element_type, "q1.0");
             EXPECT_TRUE(p.options & PROCESS_USE_PATCH_MESHER);
         }},
        {"deprecated patch mesher", {{"use_deprecated_patch_mesher", "yes"}, {"tight_uv_mode", "yes"}}, true, 0,
         [](const tarnel_process &p, const tarnel_process_params &) {
             EXPECT_FALSE(p.options & PROCESS_USE_PATCH_MESHER);
             EXPECT_TRUE(p.options & PROCESS_TIGHT_UV_MODE);
         }},
        {"local element generation", {{"element_generation", "local"}}, true, 0,
         [](const tarnel_process &p, const tarnel_process_params &) {
             // A local choice has no single element type, so the type string is empty and the map
             // option is set instead.
             EXPECT_TRUE(p.options & PROCESS_ELEMENT_GENERATION_MAP);
             EXPECT_STREQ(p.element_type, "");
         }},
        {"periodic tolerance", {{"periodic_tolerance", "0.5"}}, true, 0,
         [](const tarnel_process &, const tarnel_process_params &b) { EXPECT_EQ(b.periodic_tolerance, 0.5); }},
    };
}

// Every row runs with its own context, session and process, so a setting or a failed copy in one
// row cannot change the result of the next.
TEST_F(process_fixture, parameter_copy_table)
{
    for (const copy_case &c : copy_cases()) {
        SCOPED_TRACE(c.name);
        norvane_context *ctx = norvane_context_new();
        ASSERT_NE(ctx, nullptr);
        norvane_context_set_banner(ctx, 0);
        // The message list belongs to the fixture and outlives the loop body. Clearing it lets the
        // count below see this row's messages only.
        messages.clear();
        norvane_context_set_message_callback(ctx, collect, &inbox);
        norvane_tarnel_session *s = norvane_tarnel_session_new(ctx);
        ASSERT_NE(s, nullptr);
        nvtest::model_options options;
        options.thread_safe = c.thread_safe;
        norvane_cad *cad = nvtest::make_unit_square(ctx, options);
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(s, cad), 0);
        // Every setting must be accepted here, even a skew of 90.5: its range is checked only when
        // the parameters are copied to the process.
        for (const auto &setting : c.settings) ASSERT_EQ(norvane_tarnel_set_param(s, setting.first, setting.second), 0);
        // The copy writes into an existing process, so this must come before
        // tarnel_set_process_params, which answers -1 without one.
        s->process = tarnel_process_new(ctx);
        ASSERT_NE(s->process, nullptr);
        EXPECT_EQ(tarnel_set_process_params(s), c.status);
        // A failing row must report the skew exactly once. A passing row must leave the process
        // pointing at the session's own workspace, not at a copy.
        if (c.status == -1)
            EXPECT_EQ(count_text("Unvalid argument for quadrilateral equiangle skew\n"), 1);
        else
            EXPECT_EQ(s->process->workspace, s->workspace);
        if (c.check) c.check(*s->process, *s->process->params);
        tarnel_process_free(s->process);
        // The process was freed by hand, so the pointer is cleared before the session is deleted;
        // otherwise the session would still hold a dangling pointer.
        s->process = nullptr;
        norvane_tarnel_session_delete(s);
        norvane_context_delete(ctx);
    }
}

TEST_F(process_fixture, parameter_copy_needs_a_process_and_takes_the_callbacks)
{
    // No process has been made yet, so the copy must refuse.
    EXPECT_EQ(tarnel_set_process_params(session), -1);
    norvane_cad *cad = nvtest::make_unit_square(context);
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    // The lambda captures nothing, which is what lets the unary plus turn it into a plain function
    // pointer for the cast below. A capture would stop this from compiling.
    auto size = [](int32_t, double *, double *, double *, double *, void *) { return 0; };
    norvane_sizemap *map = norvane_sizemap_new(cad, NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE,
                                               reinterpret_cast<norvane_generic_function>(+size), this);
    ASSERT_NE(map, nullptr);
    // The size map has to be on the session before the copy, since the copy is what carries it
    // into the process parameters.
    ASSERT_EQ(norvane_tarnel_set_sizemap(session, map), 0);
    ASSERT_EQ(new_process(), 0);
    ASSERT_EQ(tarnel_set_process_params(session), 0);
    EXPECT_EQ(process()->message_callback, collect);
    EXPECT_EQ(process()->message_user_data, &inbox);
    // The parameter block stores size maps under the index this function returns, not under the
    // public enum value, so look the slot up rather than using the enum directly.
    const int six = tarnel_sizemap_callback_index(NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE);
    EXPECT_EQ(params()->sizemaps[six].function, reinterpret_cast<norvane_generic_function>(+size));
    // The fixture's address serves only as a recognisable pointer; the callback ignores its
    // arguments and nothing here reads through it.
    EXPECT_EQ(params()->sizemaps[six].user_data, this);
}

TEST_F(process_fixture, messages_map_their_codes_and_reach_the_log)
{
    nvtest::temp_dir dir;
    set("debug_directory", dir.path.c_str());
    set("debug", "yes");
    norvane_cad *cad = nvtest::make_unit_square(context);
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    // The log is opened after both debug settings and the model are in place, and before the
    // messages under test, so that it receives all four.
    ASSERT_EQ(tarnel_open_debug_log(session), 0);
    ASSERT_EQ(new_process(), 0);
    ASSERT_EQ(tarnel_set_process_params(session), 0);
    // Drops whatever the setup reported, so the indices 0 to 3 below belong to the four calls that
    // follow.
    messages.clear();
    const double hundred = 100.0;
    EXPECT_EQ(tarnel_process_message(process(), 12, "plain\n"), 0);
    EXPECT_EQ(tarnel_process_message_with_data(process(), 9001, nullptr, 0, &hundred, 1, "progress\n"), 0);
    EXPECT_EQ(tarnel_process_message_with_data(process(), -3000, nullptr, 0, nullptr, 0, "memory\n"), 0);
    std::string long_text(700, 'x');
    EXPECT_EQ(tarnel_process_messagef(process(), 0, "%s", long_text.c_str()), 0);
    ASSERT_EQ(messages.size(), 4u);
    // A small code such as 12 passes unchanged. 9001 becomes 3000000 + 9001 = 3009001, and -3000
    // becomes -3000 - 3000000 = -3003000. The source string differs in case between the unchanged
    // and the mapped message.
    EXPECT_EQ(messages[0].code, 12);
    EXPECT_EQ(messages[0].source, "TarNel");
    EXPECT_EQ(messages[1].code, 3009001);
    EXPECT_EQ(messages[1].source, "Tarnel");
    EXPECT_EQ(messages[2].code, -3003000);
    // The 700 characters are cut to one less than the limit, which leaves room for the terminating
    // null.
    EXPECT_EQ(messages[3].text.size(), static_cast<size_t>(TARNEL_PROCESS_MESSAGE_MAX - 1));
    // The log is closed before it is read, so that text still buffered is in the file.
    tarnel_close_debug_log(session);
    const std::string log = nvtest::read_file(dir.file("tarneldbg.txt"));
    // The log keeps the codes as the caller gave them: it shows 9001, where the callback saw
    // 3009001.
    EXPECT_NE(log.find("tarneldbg : 12 - plain\n"), std::string::npos);
    EXPECT_NE(log.find("tarneldbg : 9001 - progress\n"), std::string::npos);
    EXPECT_NE(log.find("tarneldbg : -3000 - memory\n"), std::string::npos);
}

// The messages a thread holds in a log reach the callback when the log is
// sent, as they would have been sent then, in their order; the thread's
// later messages go straight out again.
TEST_F(process_fixture, held_messages_are_sent_later_in_their_order)
{
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_unit_square(context)), 0);
    ASSERT_EQ(new_process(), 0);
    ASSERT_EQ(tarnel_set_process_params(session), 0);
    const int32_t ids[2] = {7, 9};
    const double half = 0.5;
    // One sequence is used for both the direct and the held run, so the results can be compared
    // field by field. It covers a formatted text, a message with integers and reals, and a
    // negative code.
    auto send_all = [&] {
        tarnel_process_messagef(process(), 0, "face %d\n", 4);
        tarnel_process_message_with_data(process(), 8001, ids, 2, &half, 1, "with data\n");
        tarnel_process_message(process(), -12, "plain\n");
    };
    messages.clear();
    send_all();
    // A copy, because the shared list is cleared before the second run.
    const std::vector<nvtest::received_message> direct = messages;
    ASSERT_EQ(direct.size(), 3u);

    messages.clear();
    process_message_log log{};
    std::thread worker([&] {
        // Recording is switched on inside the worker because it applies to the calling thread. The
        // main thread never turns it on, so its own message below goes straight out.
        process_message_log_record(&log);
        send_all();
        // A null log ends the recording. It is done before the thread ends, while the log is still
        // alive.
        process_message_log_record(nullptr);
    });
    worker.join();
    // All three held messages exist by now, yet none may have reached the callback.
    EXPECT_TRUE(messages.empty());
    tarnel_process_message(process(), 0, "after\n");
    ASSERT_EQ(process_message_log_send(process(), &log), 0);
    // Sending empties the log, so a second send would not repeat the messages.
    EXPECT_EQ(log.count, 0);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].text, "after\n");
    // "after" was sent before the log and holds index 0, so held message i is found at i + 1.
    for (size_t i = 0; i < direct.size(); ++i) {
        const nvtest::received_message &a = direct[i], &b = messages[i + 1];
        EXPECT_EQ(a.code, b.code);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.integers, b.integers);
        EXPECT_EQ(a.reals, b.reals);
    }
}

// A log that runs out of memory answers -5 when sent, sends the messages it
// kept, and leaks nothing.
TEST_F(process_fixture, a_held_message_log_fails_cleanly_at_every_allocation)
{
    ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_unit_square(context)), 0);
    ASSERT_EQ(new_process(), 0);
    ASSERT_EQ(tarnel_set_process_params(session), 0);
    const int32_t id = 3;
    // Counted after the setup, so that only blocks taken by the log can make the final comparison
    // differ.
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        messages.clear();
        // Each run starts from an empty log; one that has already failed would carry its state
        // into the next run.
        process_message_log log{};
        process_message_log_record(&log);
        for (int k = 0; k < 6; ++k) tarnel_process_message_with_data(process(), 8001, &id, 1, nullptr, 0, "held\n");
        process_message_log_record(nullptr);
        const int status = process_message_log_send(process(), &log);
        EXPECT_TRUE(status == 0 || status == -5);
        // A failed allocation may lose some of the six messages, so fewer can arrive, but none may
        // arrive twice.
        EXPECT_LE(messages.size(), 6u);
        return status == 0;
    });
    // Guards against a hollow pass: without a single failed allocation the checks above would
    // prove nothing.
    EXPECT_GT(met, 0);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST(process_growth, reserve_rules_and_memory_failures)
{
    face_mesh_store store{};
    ASSERT_EQ(face_mesh_resize(&store, 100, 0), 0);
    store.node_count = 95;
    // Nodes take two reals each, so this is the first coordinate of node 94, the last one in use.
    // It must survive every growth below.
    store.nodes[2 * 94] = 7.0;
    ASSERT_EQ(face_mesh_reserve(&store, 10, 1), 0);
    // 95 + 10 = 105 exceeds 100, so the capacity grows by 11 to 111. The elements grow from 0 to
    // 11 in the same way.
    EXPECT_EQ(store.node_capacity, 111);
    EXPECT_EQ(store.element_capacity, 11);
    EXPECT_EQ(store.nodes[2 * 94], 7.0);
    // The very last slot of the grown array, node 110, must read zero: the added part is cleared,
    // not left undefined.
    EXPECT_EQ(store.nodes[2 * 110 + 1], 0.0);
    ASSERT_EQ(face_mesh_reserve(&store, 16, 11), 0);  // both have room: unchanged
    // An exact fit does not grow: 95 + 16 = 111 nodes and 0 + 11 = 11 elements.
    EXPECT_EQ(store.node_capacity, 111);
    EXPECT_EQ(store.element_capacity, 11);
    norvane_alloc_test_fail_at(1, 0);
    // 195 nodes are needed, so memory must be asked for, and the request fails. The old array and
    // its capacity have to stay usable, since the caller still owns them.
    EXPECT_EQ(face_mesh_reserve(&store, 100, 0), -5);
    norvane_alloc_test_reset();
    EXPECT_EQ(store.node_capacity, 111);
    EXPECT_EQ(store.nodes[2 * 94], 7.0);
    // The store lives on the stack and has no owner to release its arrays, so the test frees them
    // itself.
    norvane_free(store.nodes);
    norvane_free(store.elements);

    tarnel_process *process = tarnel_process_new(nullptr);
    ASSERT_NE(process, nullptr);
    tarnel_process_cad *model = process->cad_model;
    ASSERT_EQ(model_entries_reserve(model, 1), 0);
    EXPECT_EQ(model->node_capacity, 11);
    // Filling the count up to the capacity forces the next reserve to grow, here from 11 to 22.
    model->node_count = 11;
    model->node_coordinates[3 * 10 + 2] = 4.0;
    model->node_sizes[10].h[0] = 2.0f;
    // One growth makes at least three allocations. Whichever of the first three fails, the
    // capacity must stay at 11 and the old coordinates must remain readable, so the capacity may
    // rise only once everything has succeeded.
    for (int fail = 1; fail <= 3; ++fail) {
        norvane_alloc_test_fail_at(fail, 0);
        EXPECT_EQ(model_entries_reserve(model, 1), -5);
        norvane_alloc_test_reset();
        EXPECT_EQ(model->node_capacity, 11);
        EXPECT_EQ(model->node_coordinates[3 * 10 + 2], 4.0);
    }
    ASSERT_EQ(model_entries_reserve(model, 1), 0);
    EXPECT_EQ(model->node_capacity, 22);
    EXPECT_EQ(model->node_coordinates[3 * 10 + 2], 4.0);
    EXPECT_EQ(model->node_sizes[10].h[0], 2.0f);
    // Three flags per node, so index 65 is the last of the 66 slots for 22 nodes; it shows that
    // the new tail is cleared.
    EXPECT_EQ(model->node_flags[3 * 21 + 2], 0);
    // Resizing to 0 releases the arrays and leaves null pointers.
    ASSERT_EQ(model_entries_resize(model, 0), 0);
    EXPECT_EQ(model->node_sizes, nullptr);
    EXPECT_EQ(model->node_capacity, 0);

    process_face face{};
    ASSERT_EQ(face_int_array_reserve(&face, 3), 0);
    EXPECT_EQ(face.node_index_capacity, 11);
    // The face is on the stack and belongs to no process, so resizing it to 0 is how its memory is
    // given back.
    ASSERT_EQ(face_int_array_resize(&face, 0), 0);
    EXPECT_EQ(face.node_indices, nullptr);
    tarnel_process_free(process);
}

TEST(process_life_cycle, creation_fails_cleanly_at_every_allocation)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        tarnel_process *process = tarnel_process_new(nullptr);
        if (process) {
            // Parameters and model both point back to their process, and these links must be set
            // by the time a process is returned.
            EXPECT_EQ(process->params->process, process);
            EXPECT_EQ(process->cad_model->process, process);
        }
        // This also runs with null when creation failed. Creation must therefore have released its
        // own partial blocks, as the caller has nothing to free.
        tarnel_process_free(process);
        return process != nullptr;
    });
    EXPECT_GT(met, 0);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    tarnel_process_free(nullptr);
}

TEST_F(process_fixture, workspace_params_with_both_modes_none)
{
    norvane_cad *cad = nvtest::make_unit_square(context);
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set("metric", "anisotropic");
    set("min_size", "0.01");
    set("max_size", "0.3r");
    set("anisotropic_ratio", "3");
    set("geometric_approximation_angle_on_surface", "12");
    EXPECT_EQ(tarnel_set_workspace_params(session), 0);
    // Neither size mode is set, yet the session ends with physical mode 2 and the workspace with
    // hphy_flag 1 and hgeo_flag 0.
    EXPECT_EQ(session->physical_size_mode, 2);
    EXPECT_EQ(session->metric, 0);
    const tvs_env &e = session->workspace->tvsenv;
    EXPECT_EQ(e.hphy_flag, 1);
    EXPECT_EQ(e.hgeo_flag, 0);
    // Without a gradation setting the workspace gets 1e30, whereas the process parameters use 0
    // for the same case.
    EXPECT_EQ(e.gradation, 1e30);
    // One min_size setting feeds both the geometric and the physical minimum.
    EXPECT_EQ(e.hgeomin, 0.01);
    EXPECT_EQ(e.hphymin, 0.01);
    // max_size was given as "0.3r", so the absolute limit stays -1 and the value lands in the
    // relative field.
    EXPECT_EQ(e.hgeomax, -1.0);
    EXPECT_EQ(e.hphymax_r, 0.3);
    // Stored as given. The process copy differs here, as it turns a ratio of 4 into 0.25.
    EXPECT_EQ(e.aspect_ratio, 3.0);
    EXPECT_EQ(e.angle_meshs, 12.0);
    // Only the surface angle was set; the curve angle takes the same 12.
    EXPECT_EQ(e.angle_meshc, 12.0);
    EXPECT_EQ(e.chordal_error, -1.0);
    EXPECT_EQ(e.hphydef, -1.0);
}

TEST_F(process_fixture, workspace_params_keep_classic_sizes_and_local_modes)
{
    set("hphy_flag", "2");
    set("debug", "yes");
    EXPECT_EQ(tarnel_set_workspace_params(session), 0);
    EXPECT_EQ(session->workspace->env.verb, 100);
    EXPECT_EQ(session->physical_size_mode, 0);  // left as it was
    EXPECT_EQ(session->workspace->tvsenv.hphy_flag, 2);

    // A second session keeps hphy_flag, set on the first one, from deciding the flags checked
    // here.
    norvane_tarnel_session *other = norvane_tarnel_session_new(context);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(norvane_tarnel_set_param(other, "physical_size_mode", "local"), 0);
    ASSERT_EQ(norvane_tarnel_set_param(other, "geometric_size_mode", "global"), 0);
    ASSERT_EQ(norvane_tarnel_set_param(other, "gradation", "1.4"), 0);
    ASSERT_EQ(norvane_tarnel_set_param(other, "chordal_error", "0.2"), 0);
    EXPECT_EQ(tarnel_set_workspace_params(other), 0);
    // In the workspace local becomes 2 and global becomes 1, for the physical and the geometric
    // flag alike.
    EXPECT_EQ(other->workspace->tvsenv.hphy_flag, 2);
    EXPECT_EQ(other->workspace->tvsenv.hgeo_flag, 1);
    EXPECT_EQ(other->workspace->tvsenv.gradation, 1.4);
    EXPECT_EQ(other->workspace->tvsenv.chordal_error, 0.2);
    norvane_tarnel_session_delete(other);
}

TEST_F(process_fixture, path_choice_reasons)
{
    const std::string quads = "Use of the deprecated size management because full quadrangle mesh is requested\n";
    const std::string options = "Use of the deprecated size management because of the specified options\n";
    const std::string unprocessed =
        "Use of the deprecated size management because the CAD preprocessor has not been used\n";
    norvane_cad *cad = nvtest::make_box(context);
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    EXPECT_EQ(tarnel_cad_has_support_vertices(cad), 1);
    messages.clear();
    tarnel_use_deprecated_size_management(session);
    // A model with support vertices and no special options takes the new path, without a message.
    EXPECT_EQ(session->new_size_management, 1);
    EXPECT_TRUE(messages.empty());

    set("element_generation", "full_quad");
    set("topo_curves", "1");
    tarnel_use_deprecated_size_management(session);
    EXPECT_EQ(session->new_size_management, 0);
    ASSERT_EQ(messages.size(), 1u);
    // topo_curves is set as well, but the quadrangle reason comes first and is the only one
    // reported.
    EXPECT_EQ(messages[0].text, quads);
    EXPECT_EQ(messages[0].code, 0);
    tarnel_use_deprecated_size_management(session);  // already chosen: nothing more
    EXPECT_EQ(messages.size(), 1u);

    set("element_generation", "triangle");
    set("use_deprecated_size_management", "no");
    // Setting use_deprecated_size_management back to "no" reopens the choice. Quadrangles are no
    // longer asked for, so the topo_curves value left from before is now the reason.
    tarnel_use_deprecated_size_management(session);
    EXPECT_EQ(session->new_size_management, 0);
    EXPECT_EQ(messages.back().text, options);

    set("topo_curves", "0");
    set("use_deprecated_size_management", "no");
    nvtest::model_options bare;
    bare.support_vertices = false;
    // The model is swapped directly in the session. With topo_curves back at 0, the absent support
    // vertices are the only reason left for the deprecated path.
    session->cad = nvtest::make_box(context, bare);
    ASSERT_NE(session->cad, nullptr);
    EXPECT_EQ(tarnel_cad_has_support_vertices(session->cad), 0);
    tarnel_use_deprecated_size_management(session);
    EXPECT_EQ(session->new_size_management, 0);
    // The list is not cleared between the choices, so the newest message is the one to compare.
    EXPECT_EQ(messages.back().text, unprocessed);
}

}  // namespace
