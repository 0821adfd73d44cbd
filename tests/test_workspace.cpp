// The classic workspace's base services: error record, message sender, file
// names and the random sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "classicmodel/kvshare.h"
#include "classicmodel/workspace.h"
#include "support/message_sink.h"

namespace {

using nvtest::workspace_fixture;

TEST_F(workspace_fixture, new_workspace_is_zeroed_with_stderr_and_seed_one)
{
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(w->err.out, stderr);
    EXPECT_EQ(w->stop, 0);
    EXPECT_EQ(w->rng.state, 1u);
    EXPECT_EQ(w->fname[0], '\0');
}

TEST_F(workspace_fixture, error_text_is_the_status_line_or_the_detailed_message)
{
    // Without a format the text is built from the status number alone. No clear is needed between
    // the calls below, as each one overwrites the record of the one before.
    tvw_set_error(w, "kvshare", 12, TVW_ERR_TOPOLOGY, nullptr);
    EXPECT_STREQ(w->err.file, "kvshare");
    EXPECT_EQ(w->err.line, 12);
    EXPECT_EQ(w->err.status, 5);
    EXPECT_STREQ(w->err.text, "error 5\n");

    tvw_set_malloc_error(w, "kvshare", 13, "sk->P", 42);
    EXPECT_EQ(w->err.status, 2);
    EXPECT_STREQ(w->err.text, "malloc failed: sk->P[42]\n");

    tvw_set_fopen_error(w, "kvshare", 14, "x.ms", "r");
    EXPECT_EQ(w->err.status, 3);
    EXPECT_STREQ(w->err.text, "fopen failed: filename x.ms (mode r)\n");

    // Longer than the record's buffer: the text is cut to leave room for the terminating zero.
    const std::string long_text(1000, 'a');
    tvw_set_error(w, "kvshare", 15, TVW_ERR_DATA, "%s", long_text.c_str());
    EXPECT_EQ(std::string(w->err.text), long_text.substr(0, sizeof(w->err.text) - 1));
    tvw_clear_error(w);
    EXPECT_EQ(w->err.status, 0);
}

TEST_F(workspace_fixture, messages_are_formatted_with_a_bound)
{
    EXPECT_EQ(tvw_sendf(w, 0, "open %s (mode %s)\n", "a.ms", "r"), 0);
    const std::string long_text(2000, 'b');
    // An overlong message is shortened but still sent, and the answer stays 0; only the length
    // checked below reveals the cut.
    EXPECT_EQ(tvw_sendf(w, 0, "%s", long_text.c_str()), 0);
    ASSERT_EQ(out.lines.size(), 2u);
    EXPECT_EQ(out.lines[0], "open a.ms (mode r)\n");
    EXPECT_EQ(out.lines[1].size(), sizeof(w->msg) - 1);
    // Without a receiver a message is dropped, which is not an error.
    w->message = nullptr;
    EXPECT_EQ(tvw_send(w, 0, "dropped"), 0);
}

TEST_F(workspace_fixture, a_file_name_that_does_not_fit_is_a_file_error)
{
    EXPECT_EQ(tvw_format_fname(w, "kvshare", 1, "%skv2d.env", "dir/"), 0);
    EXPECT_STREQ(w->fname, "dir/kv2d.env");
    // The prefix alone uses up NV_TVW_PATH_MAX characters, leaving no room for the name or the
    // terminator.
    const std::string prefix(NV_TVW_PATH_MAX, 'd');
    EXPECT_EQ(tvw_format_fname(w, "kvshare", 2, "%skv2d.env", prefix.c_str()), -1);
    EXPECT_EQ(w->err.status, 3);
    // The name is emptied, not cut, so neither a shortened path nor the earlier "dir/kv2d.env" can
    // be opened by mistake.
    EXPECT_EQ(w->fname[0], '\0');
}

// The interrupt check asks the hook alone: no owner is needed.
TEST_F(workspace_fixture, interrupt_check_asks_the_hook_and_stops_on_the_flag_or_a_failure)
{
    EXPECT_EQ(tarnel_check_interrupt(w), 0);  // no hook
    struct answer {
        int32_t flag;
        int status;
        int32_t stop;  // what the check answers
    };
    // The lambda captures nothing, so it converts to a plain function pointer; the case to answer
    // with arrives through the user pointer.
    const auto ask = [](int32_t *stop, void *user) {
        *stop = static_cast<const answer *>(user)->flag;
        return static_cast<const answer *>(user)->status;
    };
    // A negative status with a zero flag stops with 1, a positive status does not stop, and a
    // nonzero flag is returned as it is, even beside a failure: 7 stays 7.
    for (answer a : {answer{0, -1, 1}, answer{0, 1, 0}, answer{1, 0, 1}, answer{7, -1, 7}}) {
        w->interrupt = ask;
        // Points at the loop's own copy, which lives for this round only, so it is set anew each
        // time.
        w->interrupt_user_data = &a;
        EXPECT_EQ(tarnel_check_interrupt(w), a.stop);
        // The stored flag is reduced to 0 or 1 while the answer keeps the 7. The second case also
        // shows that a stop left by the first is cleared again.
        EXPECT_EQ(w->stop, a.stop != 0 ? 1 : 0);
    }
}

TEST(random_sequence, classic_fifteen_bit_sequence_from_seed_one)
{
    nv_rand r;
    nv_rand_seed(&r, 1);
    const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
    for (int value : expected) EXPECT_EQ(nv_rand_next(&r), value);
    for (int i = 0; i < 100000; ++i) {
        const int value = nv_rand_next(&r);
        // ASSERT ends the test at the first bad value instead of reporting up to 100000 of them.
        ASSERT_GE(value, 0);
        ASSERT_LE(value, NV_RAND_MAX);
    }
}

struct element_case {
    const char *name;
    int32_t numbers[3];
};

TEST_F(workspace_fixture, element_numbers_of_every_type_and_an_unknown_name)
{
    const element_case cases[] = {{"p1", {2, 3, 1}},   {"p2", {3, 6, 4}},   {"q1.0", {2, 4, 2}},
                                  {"q1.1", {2, 4, 2}}, {"q2.0", {3, 8, 8}}, {"q2.1", {3, 8, 8}}};
    for (const element_case &c : cases) {
        // No expected number is -1, so an entry that the call failed to write shows up.
        int32_t numbers[3] = {-1, -1, -1};
        set_element_numbers(w, c.name, numbers);
        EXPECT_EQ(numbers[0], c.numbers[0]) << c.name;
        EXPECT_EQ(numbers[1], c.numbers[1]) << c.name;
        EXPECT_EQ(numbers[2], c.numbers[2]) << c.name;
        EXPECT_EQ(w->err.status, 0);
    }
    int32_t numbers[3] = {-1, -1, -1};
    // Names are matched by case, so "P1" is unknown although "p1" is valid. This comes after the
    // loop because the error it records would break the status check there.
    set_element_numbers(w, "P1", numbers);
    EXPECT_EQ(numbers[0], 0);
    EXPECT_EQ(numbers[1], 0);
    EXPECT_EQ(numbers[2], 0);
    EXPECT_EQ(w->err.status, 4);
    EXPECT_STREQ(w->err.file, "kvshare");
    EXPECT_STREQ(w->err.text, "set_element_numbers: unknown element 'P1'\n");
}

}  // namespace
