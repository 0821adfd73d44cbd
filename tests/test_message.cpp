// Messages: texts and data are the message's own copies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "norvane/context.h"
#include "support/test_util.h"

namespace {

// Fixture that gives a test its own fresh context, from which the test makes its messages.
// GoogleTest skips the body when SetUp fails fatally, so the bodies use the context without
// checking it, and TearDown still runs after an ASSERT has left a body early.
class Message : public ::testing::Test {
protected:
    void SetUp() override { context = norvane_context_new(); ASSERT_NE(context, nullptr); }
    void TearDown() override { norvane_context_delete(context); }
    norvane_context *context = nullptr;
};

TEST_F(Message, CodeTextSourceAndContextAreKept)
{
    char text[] = "meshing face 12";
    char source[] = "Tarnel";
    norvane_message *message = norvane_message_new(context, 3008001, text, source);
    ASSERT_NE(message, nullptr);
    // The message keeps its own copies of the texts.
    std::strcpy(text, "overwritten!!!!");
    // Both replacements are exactly as long as the texts they overwrite, 15 and 6 characters, so
    // with the terminator they just fill the arrays of 16 and 7 bytes. A longer replacement would
    // write past the end.
    std::strcpy(source, "other!");
    int32_t code = 0;
    const char *got_text = nullptr, *got_source = nullptr;
    norvane_context *got_context = nullptr;
    ASSERT_EQ(norvane_message_get_code(message, &code), 0);
    ASSERT_EQ(norvane_message_get_text(message, &got_text), 0);
    ASSERT_EQ(norvane_message_get_source(message, &got_source), 0);
    ASSERT_EQ(norvane_message_get_context(message, &got_context), 0);
    EXPECT_EQ(code, 3008001);
    EXPECT_STREQ(got_text, "meshing face 12");
    EXPECT_STREQ(got_source, "Tarnel");
    EXPECT_EQ(got_context, context);
    EXPECT_EQ(norvane_message_delete(message), 0);
}

TEST_F(Message, NullTextsReadAsEmptyAndNewMessageHasNoData)
{
    norvane_message *message = norvane_message_new(context, -1, nullptr, nullptr);
    ASSERT_NE(message, nullptr);
    // Both pointers start null, and EXPECT_STREQ tells a null pointer from an empty string, so the
    // checks pass only if the getters really hand out an empty text.
    const char *text = nullptr, *source = nullptr;
    norvane_message_get_text(message, &text);
    norvane_message_get_source(message, &source);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(source, "");
    int32_t integer_count = -1, real_count = -1;
    norvane_message_get_integer_data_count(message, &integer_count);
    norvane_message_get_real_data_count(message, &real_count);
    EXPECT_EQ(integer_count, 0);
    EXPECT_EQ(real_count, 0);
    // With no data, the copy needs no array.
    EXPECT_EQ(norvane_message_get_integer_data(message, nullptr), 0);
    EXPECT_EQ(norvane_message_get_real_data(message, nullptr), 0);
    norvane_message_delete(message);
}

TEST_F(Message, DataIsCopiedFromTheSendersArrays)
{
    norvane_message *message = norvane_message_new(context, 9001, "progress", "Tarnel");
    ASSERT_NE(message, nullptr);
    int32_t integers[3] = {7, -8, 9};
    // -1e-300 is far below the smallest float, so a detour through single precision would turn it
    // into zero and fail the exact comparison at the end.
    double reals[2] = {42.5, -1e-300};
    ASSERT_EQ(norvane_message_set_integer_data(message, integers, 3), 0);
    ASSERT_EQ(norvane_message_set_real_data(message, reals, 2), 0);
    integers[0] = integers[1] = integers[2] = 0;
    reals[0] = reals[1] = 0.0;

    int32_t count = 0;
    ASSERT_EQ(norvane_message_get_integer_data_count(message, &count), 0);
    ASSERT_EQ(count, 3);
    // The copying getter takes no capacity, so the caller reads the count first and brings an
    // array with room for that many values.
    int32_t got_integers[3] = {};
    ASSERT_EQ(norvane_message_get_integer_data(message, got_integers), 0);
    EXPECT_EQ(got_integers[0], 7);
    EXPECT_EQ(got_integers[1], -8);
    EXPECT_EQ(got_integers[2], 9);
    ASSERT_EQ(norvane_message_get_real_data_count(message, &count), 0);
    ASSERT_EQ(count, 2);
    double got_reals[2] = {};
    ASSERT_EQ(norvane_message_get_real_data(message, got_reals), 0);
    EXPECT_EQ(got_reals[0], 42.5);
    EXPECT_EQ(got_reals[1], -1e-300);
    norvane_message_delete(message);
}

TEST_F(Message, SettingDataReplacesOrClearsAndBadArgumentsChangeNothing)
{
    norvane_message *message = norvane_message_new(context, 0, "x", "y");
    ASSERT_NE(message, nullptr);
    const int32_t first[2] = {1, 2};
    const int32_t second[1] = {5};
    ASSERT_EQ(norvane_message_set_integer_data(message, first, 2), 0);
    ASSERT_EQ(norvane_message_set_integer_data(message, second, 1), 0);
    int32_t count = 0, value = 0;
    norvane_message_get_integer_data_count(message, &count);
    // A single integer is room enough here because the second call replaced the two old values
    // with one. A test that stores more must pass an array.
    norvane_message_get_integer_data(message, &value);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(value, 5);

    // A negative count, or no array for a positive count, is refused.
    EXPECT_EQ(norvane_message_set_integer_data(message, second, -1), -1);
    EXPECT_EQ(norvane_message_set_integer_data(message, nullptr, 2), -1);
    const double real = 1.0;
    EXPECT_EQ(norvane_message_set_real_data(message, &real, -3), -1);
    EXPECT_EQ(norvane_message_set_real_data(message, nullptr, 1), -1);
    // The count is read after the refused calls: it is still 1, so neither the negative count nor
    // the missing array has cleared or resized the stored integers.
    norvane_message_get_integer_data_count(message, &count);
    EXPECT_EQ(count, 1);

    // Count 0 clears, with or without an array.
    ASSERT_EQ(norvane_message_set_integer_data(message, nullptr, 0), 0);
    norvane_message_get_integer_data_count(message, &count);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(norvane_message_set_real_data(message, &real, 1), 0);
    ASSERT_EQ(norvane_message_set_real_data(message, &real, 0), 0);
    norvane_message_get_real_data_count(message, &count);
    EXPECT_EQ(count, 0);
    norvane_message_delete(message);
}

TEST_F(Message, NullMessageIsRefusedAndNothingIsWritten)
{
    EXPECT_EQ(norvane_message_new(nullptr, 0, "x", "y"), nullptr);
    EXPECT_EQ(norvane_message_delete(nullptr), 0);
    const int32_t data[1] = {1};
    EXPECT_EQ(norvane_message_set_integer_data(nullptr, data, 1), -1);
    // On a real message a null array with count 0 is a valid way to clear the data, so the -1 here
    // can come only from the null message.
    EXPECT_EQ(norvane_message_set_real_data(nullptr, nullptr, 0), -1);
    // These start values are markers that the refused getters must leave alone. Several getters
    // share one variable and the comparison comes once at the end, so a write by one of them shows
    // up there.
    int32_t value = 77;
    const char *text = "unchanged";
    norvane_context *got = context;
    double real = 2.0;
    EXPECT_EQ(norvane_message_get_code(nullptr, &value), -1);
    EXPECT_EQ(norvane_message_get_integer_data_count(nullptr, &value), -1);
    EXPECT_EQ(norvane_message_get_real_data_count(nullptr, &value), -1);
    EXPECT_EQ(norvane_message_get_integer_data(nullptr, &value), -1);
    EXPECT_EQ(norvane_message_get_real_data(nullptr, &real), -1);
    EXPECT_EQ(norvane_message_get_text(nullptr, &text), -1);
    EXPECT_EQ(norvane_message_get_source(nullptr, &text), -1);
    EXPECT_EQ(norvane_message_get_context(nullptr, &got), -1);
    EXPECT_EQ(value, 77);
    EXPECT_EQ(real, 2.0);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(got, context);
}

TEST_F(Message, EveryAllocationFailureIsCleanAndKeepsTheOldData)
{
    const int64_t live_before = norvane_alloc_test_live_blocks();
    const int32_t old_integers[2] = {10, 20};
    const int32_t new_integers[3] = {1, 2, 3};
    const double reals[1] = {0.5};
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_message *message = norvane_message_new(context, 8100, "count", "Tarnel");
        if (!message) return false;
        bool ok = true;
        int status = norvane_message_set_integer_data(message, old_integers, 2);
        // The second call runs with 10 and 20 already stored. If it fails, both must still be
        // readable, so a replacement has to get its new storage before it gives up the old one.
        if (status == 0) {
            status = norvane_message_set_integer_data(message, new_integers, 3);
            if (status != 0) {
                EXPECT_EQ(status, -5);
                int32_t count = 0, values[2] = {};
                norvane_message_get_integer_data_count(message, &count);
                norvane_message_get_integer_data(message, values);
                EXPECT_EQ(count, 2);
                EXPECT_EQ(values[0], 10);
                EXPECT_EQ(values[1], 20);
                ok = false;
            }
        } else {
            EXPECT_EQ(status, -5);
            ok = false;
        }
        if (ok && norvane_message_set_real_data(message, reals, 1) != 0) ok = false;
        // Reached on the failed and the complete paths alike once a message exists, so the block
        // count after the loop can match the one taken before it.
        norvane_message_delete(message);
        return ok;
    });
    // Four calls of the body have something to store: creating the message, setting integers twice
    // and setting reals. Fewer than four failures would mean that some of these allocations were
    // not exercised.
    EXPECT_GE(met, 4);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
}

TEST(CoreVersion, NamesTheCoreLibrary)
{
    EXPECT_STREQ(norvane_core_get_version_string(), "Norvane Core 1.0.0");
}

}  // namespace
