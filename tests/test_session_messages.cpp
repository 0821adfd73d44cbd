// Session messages: code mapping, data, the debug log and the interrupt
// check.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

struct message_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    norvane_tarnel_session *s = nullptr;
    // The context gets a pointer to this as user data. TearDown deletes session and context before
    // the members are destroyed, so no message reaches a dead inbox.
    nvtest::message_inbox log;
    nvtest::temp_dir dir;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &log);
        s = norvane_tarnel_session_new(context);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override
    {
        norvane_tarnel_session_delete(s);
        norvane_context_delete(context);
    }
    // Sets the two fields directly instead of going through set_param, so the verbosity and the
    // pre-processor's options stay as they are. It also takes directories that do not exist.
    void debug_into(const std::string &directory)
    {
        std::snprintf(s->debug_directory, sizeof(s->debug_directory), "%s", directory.c_str());
        s->flags |= TARNEL_FLAG_DEBUG;
    }
    std::string log_text() { return nvtest::read_file(dir.file(TARNEL_DEBUG_LOG_NAME)); }
};

// The last six digits are kept and 3000000 is added away from zero: 1234567 leaves 234567 and
// gives 3234567, -3000 gives -3003000. A remainder of zero counts as positive, so -2000000 gives
// 3000000.
TEST(message_codes, data_codes_are_mapped_into_the_session_range)
{
    const struct {
        int32_t internal;
        int32_t sent;
    } cases[] = {{0, 3000000},        {9001, 3009001},     {4200, 3004200},    {8001, 3008001},
                 {-3000, -3003000},   {1000000, 3000000},  {-2000000, 3000000}, {1234567, 3234567},
                 {-1234567, -3234567}, {999999, 3999999}};
    for (const auto &c : cases) EXPECT_EQ(tarnel_map_message_code(c.internal), c.sent) << c.internal;
}

TEST_F(message_fixture, plain_messages_keep_their_code_and_data_messages_carry_their_data)
{
    // A plain message keeps code 0, while the same code sent with data would arrive as 3000000.
    EXPECT_EQ(tarnel_message(s, 0, "information\n"), 0);
    const double percent = 100.0;
    EXPECT_EQ(tarnel_message_with_data(s, 9001, nullptr, 0, &percent, 1, "Progress : 100%\n"), 0);
    const int32_t face = 12;
    EXPECT_EQ(tarnel_message_with_data(s, 8001, &face, 1, nullptr, 0, "face\n"), 0);
    ASSERT_EQ(log.messages.size(), 3u);
    EXPECT_EQ(log.messages[0].code, 0);
    EXPECT_EQ(log.messages[0].text, "information\n");
    EXPECT_EQ(log.messages[0].source, "Tarnel");
    EXPECT_EQ(log.messages[1].code, 3009001);
    EXPECT_EQ(log.messages[1].reals, std::vector<double>{100.0});
    EXPECT_TRUE(log.messages[1].integers.empty());
    EXPECT_EQ(log.messages[2].code, 3008001);
    EXPECT_EQ(log.messages[2].integers, std::vector<int32_t>{12});
}

TEST_F(message_fixture, the_callbacks_status_is_passed_on)
{
    log.answer = 7;
    EXPECT_EQ(tarnel_message(s, 0, "x\n"), 7);
    EXPECT_EQ(tarnel_message_with_data(s, 1, nullptr, 0, nullptr, 0, "y\n"), 7);
    EXPECT_EQ(tarnel_messagef(s, 0, "%s\n", "z"), 7);
    EXPECT_EQ(tarnel_message(nullptr, 0, "x\n"), -1);
}

TEST_F(message_fixture, a_message_that_cannot_be_made_is_neither_sent_nor_logged)
{
    debug_into(dir.path);
    // Opened before allocations are made to fail, so the opening itself succeeds and the empty
    // text below stands for an open log without lines.
    ASSERT_EQ(tarnel_open_debug_log(s), 0);
    norvane_alloc_test_reset();
    norvane_alloc_test_fail_at(1, 1);
    EXPECT_EQ(tarnel_message(s, 0, "lost\n"), -1);
    EXPECT_NE(tarnel_message_with_data(s, 9001, nullptr, 0, nullptr, 0, "lost\n"), 0);
    norvane_alloc_test_reset();
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(log_text(), "");
}

TEST_F(message_fixture, formatted_messages_use_the_workspace_buffer_with_a_bound)
{
    const std::string wide(2000, 'w');
    EXPECT_EQ(tarnel_messagef(s, 0, "%s", wide.c_str()), 0);
    ASSERT_EQ(log.messages.size(), 1u);
    // The 2000 letters are cut to one less than the buffer's size, which leaves a byte for the
    // closing null, and the call still answers 0.
    EXPECT_EQ(log.messages[0].text, wide.substr(0, NV_TVW_MESSAGE_MAX - 1));
}

TEST_F(message_fixture, without_debug_nothing_is_written)
{
    std::snprintf(s->debug_directory, sizeof(s->debug_directory), "%s", dir.path.c_str());
    tarnel_message(s, 0, "quiet\n");
    EXPECT_EQ(s->debug_log, nullptr);
    EXPECT_EQ(log_text(), "");
}

TEST_F(message_fixture, debug_log_mirrors_every_message_with_its_internal_code)
{
    debug_into(dir.path);
    // Opened by the first message.
    tarnel_message(s, 0, "first\n");
    tarnel_message_with_data(s, -3000, nullptr, 0, nullptr, 0, "Not enough memory\n");
    tarnel_messagef(s, 4200, "value %d\n", 3);
    // The log is read while it is still open, so a line must have reached the file when its call
    // returns. It carries the session's own code, -3000, where the callback gets -3003000.
    EXPECT_EQ(log_text(), "tarneldbg : 0 - first\n"
                          "tarneldbg : -3000 - Not enough memory\n"
                          "tarneldbg : 4200 - value 3\n");
    EXPECT_EQ(log.messages[1].code, -3003000);

    // Each computation opens it anew.
    EXPECT_EQ(tarnel_open_debug_log(s), 0);
    EXPECT_EQ(log_text(), "");
    tarnel_message(s, 0, "second\n");
    EXPECT_EQ(log_text(), "tarneldbg : 0 - second\n");
}

TEST_F(message_fixture, a_log_that_cannot_be_opened_loses_the_line_only)
{
    // The directory is not created by the session, so the opening fails; the callback must get the
    // message all the same.
    debug_into(dir.file("missing"));
    EXPECT_EQ(tarnel_open_debug_log(s), -1);
    EXPECT_EQ(tarnel_message(s, 0, "still sent\n"), 0);
    EXPECT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(s->debug_log, nullptr);

    // A directory of the full 256 characters gives a longer path, never a cut one.
    debug_into(std::string(TARNEL_DEBUG_DIRECTORY_MAX, 'a'));
    EXPECT_EQ(tarnel_open_debug_log(s), -1);
}

TEST_F(message_fixture, messages_of_several_threads_give_whole_log_lines)
{
    debug_into(dir.path);
    const int threads = 4;
    const int per_thread = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([this, t] {
            // The thread's number is also the message code, and plain codes arrive unchanged, so a
            // text that got into another thread's message shows up when code and text are
            // compared.
            for (int i = 0; i < per_thread; ++i) tarnel_messagef(s, t, "thread %d message %d\n", t, i);
        });
    for (auto &worker : workers) worker.join();
    EXPECT_EQ(log.messages.size(), static_cast<size_t>(threads * per_thread));
    for (const auto &m : log.messages) EXPECT_EQ(m.text.rfind("thread " + std::to_string(m.code) + " message ", 0), 0u);
    const std::string text = log_text();
    size_t lines = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        // The last line must end in a newline too, so a cut one fails here. Altogether 4 * 200 =
        // 800 lines are expected.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end - start);
        EXPECT_EQ(line.rfind("tarneldbg : ", 0), 0u) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<size_t>(threads * per_thread));
}

struct interrupt_case {
    int32_t flag;
    int result;
};

int interrupt_with(int32_t *stop, void *user_data)
{
    const auto *c = static_cast<const interrupt_case *>(user_data);
    *stop = c->flag;
    return c->result;
}

TEST_F(message_fixture, the_flag_or_a_failure_of_the_interrupt_callback_stops)
{
    EXPECT_EQ(tarnel_check_interrupt(s->workspace), 0);  // no callback
    EXPECT_EQ(s->workspace->stop, 0);
    // flag written, status returned; the flag answered
    const struct {
        // A non-zero flag is answered as it is, (5, -1) giving 5. With flag 0 a negative status
        // gives 1 and a positive one, a warning, gives 0.
        interrupt_case call;
        int32_t answer;
    } cases[] = {{{0, -1}, 1}, {{0, -5}, 1}, {{0, 0}, 0}, {{1, 0}, 1}, {{5, -1}, 5}, {{0, 3}, 0}, {{2, 1}, 2}};
    for (const auto &c : cases) {
        norvane_tarnel_set_interrupt_callback(s, interrupt_with, const_cast<interrupt_case *>(&c.call));
        const int32_t stop = tarnel_check_interrupt(s->workspace);
        EXPECT_EQ(stop, c.answer);
        // The stop field holds just 0 or 1, and a later check clears it: (0, 0) comes after two
        // stopping calls and must bring it back to 0.
        EXPECT_EQ(s->workspace->stop, c.answer != 0 ? 1 : 0);
    }
}

}  // namespace
