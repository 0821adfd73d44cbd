// Messages of the pre-processor: codes, data, the formatted senders with
// their fallback texts, the debug log velkordbg.txt and the interrupt
// question.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cadprep/velkor.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

// The session is created from the context once the message callback is installed there, so
// messages end up in box. TearDown deletes only the context, and the tests must not touch the
// session after that.
struct MessageTest : ::testing::Test {
    norvane_context *context = nullptr;
    velkor_session *session = nullptr;
    nvtest::message_inbox box;
    nvtest::temp_dir dir;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &box);
        session = velkor_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }
    // Both options have to be set before the first message, because that message opens the log. A
    // failed ASSERT in this helper returns from the helper only; the calling test continues.
    void debug_into(const std::string &directory)
    {
        ASSERT_EQ(velkor_set_option(session, "debug_directory", directory.c_str()), 0);
        ASSERT_EQ(velkor_set_option(session, "debug", "yes"), 0);
    }
    // Reads the file afresh on each call, so a test can compare the log between two messages
    // without closing it.
    std::string log() const { return nvtest::read_file(dir.file(VELKOR_DEBUG_LOG_NAME)); }
};

TEST_F(MessageTest, PlainMessageKeepsItsCodeAndReturnsTheCallbackResult)
{
    // 4 is neither success nor one of the error codes used here, so getting it back proves that
    // the callback's own result is handed through.
    box.answer = 4;
    EXPECT_EQ(velkor_message(session, 8003, "face\n"), 4);
    ASSERT_EQ(box.messages.size(), 1u);
    EXPECT_EQ(box.messages[0].code, 8003);
    EXPECT_EQ(box.messages[0].text, "face\n");
    EXPECT_EQ(box.messages[0].source, "TarNel");
    EXPECT_TRUE(box.messages[0].integers.empty());
    // A null session is refused with -1 before any text is looked at.
    EXPECT_EQ(velkor_message(nullptr, 0, "x"), -1);
}

TEST_F(MessageTest, WithoutACallbackTheMessageIsDroppedButStillLogged)
{
    // The session holds its own callback pointer, so clearing it here silences this session after
    // creation. Both senders then return 0, since a dropped message does not count as a failure.
    session->message_callback = nullptr;
    debug_into(dir.path);
    EXPECT_EQ(velkor_message(session, 0, "dropped\n"), 0);
    EXPECT_EQ(velkor_message_with_data(session, 9001, nullptr, 0, nullptr, 0, "also\n"), 0);
    EXPECT_TRUE(box.messages.empty());
    EXPECT_EQ(log(), "velkordbg : 0 - dropped\nvelkordbg : 9001 - also\n");
}

TEST(MessageCodes, DataCodesAreMappedIntoTheHostRange)
{
    // The expected value is the remainder of the code modulo 1000000, moved away from zero by
    // 3000000 with the sign kept. 2009001 leaves 9001 and gives 3009001; -1000001 leaves -1 and
    // gives -3000001; INT32_MIN leaves -483648 and gives -3483648. Zero counts as positive, and so
    // does 1000000, whose remainder is 0.
    const std::pair<int32_t, int32_t> cases[] = {
        {9001, 3009001},       {8003, 3008003},     {-1, -3000001},        {0, 3000000},
        {-2222, -3002222},     {1000000, 3000000},  {2009001, 3009001},    {-1000001, -3000001},
        {INT32_MAX, 3483647},  {INT32_MIN, -3483648},
    };
    for (const auto &[code, sent] : cases) EXPECT_EQ(velkor_message_data_code(code), sent) << code;
}

TEST_F(MessageTest, DataTravelsWithTheMappedCodeAndTheLogShowsTheCallersCode)
{
    debug_into(dir.path);
    const int32_t ids[3] = {4, 11, 12};
    const double point[3] = {1.0, 2.5, -3.0};
    EXPECT_EQ(velkor_message_with_data(session, VELKOR_MSG_CLOSE_EDGES, ids, 3, point, 3, "close\n"), 0);
    // A message with empty data arrays is still mapped: -1 arrives as -3000001, while velkor_error
    // delivers a plain -1. The log keeps -1 in both cases.
    EXPECT_EQ(velkor_message_with_data(session, -1, nullptr, 0, nullptr, 0, "failed\n"), 0);
    ASSERT_EQ(box.messages.size(), 2u);
    EXPECT_EQ(box.messages[0].code, 3005342);
    EXPECT_EQ(box.messages[0].integers, std::vector<int32_t>(ids, ids + 3));
    EXPECT_EQ(box.messages[0].reals, std::vector<double>(point, point + 3));
    EXPECT_EQ(box.messages[1].code, -3000001);
    EXPECT_EQ(log(), "velkordbg : 5342 - close\nvelkordbg : -1 - failed\n");
}

TEST_F(MessageTest, ProgressArrivesWithItsRealDatum)
{
    const double progress = 60.0;
    // The value is passed twice, once as the real datum for the callback and once as the argument
    // of the format, because the text is not derived from the data arrays.
    velkor_data(session, VELKOR_MSG_PROGRESS, nullptr, 0, &progress, 1, "Progress : %.2lf%%\n", progress);
    ASSERT_EQ(box.messages.size(), 1u);
    EXPECT_EQ(box.messages[0].code, 3009001);
    EXPECT_EQ(box.messages[0].reals, std::vector<double>{60.0});
    EXPECT_EQ(box.messages[0].text, "Progress : 60.00%\n");
}

TEST_F(MessageTest, FormattedLinesAreCutAtTheirBufferLength)
{
    EXPECT_EQ(velkor_info(session, "face @%i\n", 3), 0);
    EXPECT_EQ(velkor_error(session, "bad %s\n", "edge"), 0);
    // Twice the limit makes sure the text is cut. Exactly VELKOR_MESSAGE_MAX characters must
    // arrive, with no mark of the cut.
    const std::string long_text(2 * VELKOR_MESSAGE_MAX, 'a');
    velkor_info(session, "%s", long_text.c_str());
    ASSERT_EQ(box.messages.size(), 3u);
    EXPECT_EQ(box.messages[0].code, 0);
    EXPECT_EQ(box.messages[0].text, "face @3\n");
    EXPECT_EQ(box.messages[1].code, -1);
    EXPECT_EQ(box.messages[1].text, "bad edge\n");
    EXPECT_EQ(box.messages[2].text, long_text.substr(0, VELKOR_MESSAGE_MAX));
}

TEST_F(MessageTest, ATextBufferThatCannotBeAllocatedSendsTheFixedText)
{
    // The lambdas capture nothing, so they convert to plain function pointers, and the loop below
    // can run the three senders through one set of checks.
    struct sender {
        const char *fallback;
        void (*send)(velkor_session *);
    };
    const sender senders[] = {
        {VELKOR_TEXT_NO_MEMORY_INFO, [](velkor_session *s) { velkor_info(s, "info %d\n", 1); }},
        {VELKOR_TEXT_NO_MEMORY_ERROR, [](velkor_session *s) { velkor_error(s, "error %d\n", 2); }},
        {VELKOR_TEXT_NO_MEMORY_DATA,
         [](velkor_session *s) {
             const int32_t id = 5;
             velkor_data(s, VELKOR_MSG_FACE_OPTIMIZED_OUT, &id, 1, nullptr, 0, VELKOR_TEXT_FACE_OPTIMIZED_OUT, id);
         }},
    };
    for (const sender &s : senders) {
        box.messages.clear();
        // The reset restarts the count so that failure number 1 is the sender's own first
        // allocation. The second reset, after the call, keeps the failure setting out of the next
        // pass.
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(1, 0);  // the text buffer
        s.send(session);
        norvane_alloc_test_reset();
        ASSERT_EQ(box.messages.size(), 1u);
        // The fixed text goes out with -1 from all three senders, even from velkor_info, which
        // normally sends 0, and from velkor_data, whose mapped code is not used.
        EXPECT_EQ(box.messages[0].code, -1);
        EXPECT_EQ(box.messages[0].text, s.fallback);
    }
}

TEST_F(MessageTest, AMessageThatCannotBeBuiltIsNeitherSentNorLogged)
{
    debug_into(dir.path);
    // Taken before any message has opened the log. The successful run opens it and must still come
    // back to this count, so neither the message nor the log may leave a counted block behind.
    const int64_t live = norvane_alloc_test_live_blocks();
    const int32_t ids[2] = {1, 2};
    const double value = 0.5;
    int completed = 0;
    nvtest::for_each_allocation_failure([&] {
        // The inbox is cleared in each run, so a message found after a failed run can only come
        // from that run.
        box.messages.clear();
        const int result = velkor_message_with_data(session, 8002, ids, 2, &value, 1, "data\n");
        const bool ok = result == 0;
        if (!ok) {
            EXPECT_TRUE(result == -1 || result == -5) << result;
            EXPECT_TRUE(box.messages.empty());
        }
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        completed += ok ? 1 : 0;
        return ok;
    });
    // Exactly one run may succeed, the one in which no allocation fails. The single log line below
    // depends on this.
    EXPECT_EQ(completed, 1);
    // Only the message that was sent reached the log.
    EXPECT_EQ(log(), "velkordbg : 8002 - data\n");
}

TEST_F(MessageTest, WithDebugOffNoLogIsWritten)
{
    // The directory alone must not switch logging on, and neither must a verbosity of 10. Only the
    // debug option does, hence the null debug_log and the empty directory.
    ASSERT_EQ(velkor_set_option(session, "debug_directory", dir.path.c_str()), 0);
    ASSERT_EQ(velkor_set_option(session, "verbose", "10"), 0);
    velkor_message(session, 0, "line\n");
    velkor_info(session, "line %d\n", 2);
    EXPECT_EQ(session->debug_log, nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST_F(MessageTest, TheFirstMessageInDebugModeStartsANewLog)
{
    {
        // Leaves a file as an earlier run would. Opening the log has to truncate it, or the old
        // line would show up in front of the first message.
        std::FILE *old = std::fopen(dir.file(VELKOR_DEBUG_LOG_NAME).c_str(), "w");
        ASSERT_NE(old, nullptr);
        std::fputs("old content\n", old);
        std::fclose(old);
    }
    debug_into(dir.path);
    EXPECT_EQ(velkor_message(session, 0, "first\n"), 0);
    // Written and flushed at once.
    EXPECT_EQ(log(), "velkordbg : 0 - first\n");
    velkor_error(session, "second %d\n", 2);
    // The second message adds to the file opened by the first; only the opening truncates.
    EXPECT_EQ(log(), "velkordbg : 0 - first\nvelkordbg : -1 - second 2\n");
    EXPECT_EQ(box.messages.size(), 2u);
}

TEST_F(MessageTest, AMissingDebugDirectoryIsTriedAgainByTheNextMessage)
{
    // This directory does not exist yet, so opening the log fails. The message still returns 0,
    // and debug_log stays null, which is what lets the next message try again.
    const std::string out = dir.file("out");
    debug_into(out);
    EXPECT_EQ(velkor_message(session, 0, "lost\n"), 0);
    EXPECT_EQ(box.messages.size(), 1u);  // still reaches the host
    EXPECT_EQ(session->debug_log, nullptr);
    std::filesystem::create_directory(out);
    velkor_message(session, 0, "kept\n");
    // The lost line is not written later; the log starts with the message that managed to open it.
    EXPECT_EQ(nvtest::read_file(out + "/" VELKOR_DEBUG_LOG_NAME), "velkordbg : 0 - kept\n");
}

TEST_F(MessageTest, ADebugDirectoryOfFullLengthHoldsTheLog)
{
    // Nested components (a single one is limited by the file system) up to
    // exactly the longest directory name.
    std::string path = dir.path;
    while (VELKOR_DEBUG_DIRECTORY_MAX - path.size() > 101) path += "/" + std::string(100, 'd');
    // Each pass of the loop adds 101 characters and runs only while more than 101 are left, so 1
    // to 101 remain. With 300 left it goes to 199, then to 98, and stops. At least 2 are needed
    // here for a slash and one letter.
    ASSERT_GE(VELKOR_DEBUG_DIRECTORY_MAX - path.size(), 2u);
    // Fills the rest exactly: with 98 left it adds the slash and 97 letters.
    path += "/" + std::string(VELKOR_DEBUG_DIRECTORY_MAX - path.size() - 1, 'e');
    ASSERT_EQ(path.size(), size_t{VELKOR_DEBUG_DIRECTORY_MAX});
    std::filesystem::create_directories(path);
    debug_into(path);
    EXPECT_EQ(session->debug_directory, path);
    velkor_message(session, 0, "deep\n");
    // The full path is longer than the directory limit by the slash and the log's name, so the
    // buffer for it must have room beyond VELKOR_DEBUG_DIRECTORY_MAX.
    EXPECT_EQ(nvtest::read_file(path + "/" VELKOR_DEBUG_LOG_NAME), "velkordbg : 0 - deep\n");
}

// The answer goes out through stop, while the return value is only the status of the call. The
// user pointer is read on every call, so a test can change the answer without installing the
// callback again.
int ask_stop(int32_t *stop, void *user)
{
    *stop = *static_cast<int *>(user);
    return 0;
}

TEST_F(MessageTest, InterruptQuestion)
{
    EXPECT_EQ(velkor_interrupted(session), 0);  // no callback: never stops
    EXPECT_EQ(velkor_interrupted(nullptr), 0);
    int answer = 0;
    session->interrupt_callback = ask_stop;
    session->interrupt_user_data = &answer;
    EXPECT_EQ(velkor_interrupted(session), 0);
    answer = 1;
    EXPECT_EQ(velkor_interrupted(session), 1);
}

}  // namespace
