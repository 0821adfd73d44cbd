// Start and end banners of a session.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <cstring>
#include <string>
#include <vector>

#include "norvane/context.h"
#include "session/banner.h"
#include "support/test_util.h"

namespace {

// Splits at each newline and drops it. Empty lines are kept, but a newline at the very end adds no
// further line: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // The last piece has no newline; without the break, start would be computed from npos.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// 5 March 2017, 9:07:03.
int fixed_clock(struct tm *out, void *)
{
    // Clears the fields that are not set below, so the record holds no indeterminate values.
    std::memset(out, 0, sizeof(*out));
    // struct tm counts years from 1900 and months from 0, so 117 and 2 stand for March 2017.
    out->tm_year = 2017 - 1900;
    out->tm_mon = 2;
    out->tm_mday = 5;
    out->tm_hour = 9;
    out->tm_min = 7;
    out->tm_sec = 3;
    return 0;
}

// Reports failure and leaves the record untouched.
int broken_clock(struct tm *, void *) { return -1; }

struct banner_fixture : ::testing::Test {
    tarnel_banner *banner = nullptr;
    void SetUp() override
    {
        banner = tarnel_banner_new();
        ASSERT_NE(banner, nullptr);
        // Replaces the clock of the new record, so the date line can be compared as a fixed text.
        banner->clock = fixed_clock;
    }
    void TearDown() override { tarnel_banner_free(banner); }
};

TEST_F(banner_fixture, new_record_holds_the_product_texts_and_the_core_version)
{
    EXPECT_STREQ(banner->product, "NRV-TarNel");
    EXPECT_STREQ(banner->version, "Norvane 2.4-5 (February, 2017)");
    EXPECT_STREQ(banner->build_date, "Feb 28 2017 10:17:20");
    EXPECT_EQ(banner->level, 2);
    ASSERT_EQ(banner->modules.count, 1);
    EXPECT_STREQ(banner->modules.items[0], norvane_core_get_version_string());
    EXPECT_EQ(banner->extras.count, 0);
}

TEST_F(banner_fixture, start_banner_lines)
{
    ASSERT_EQ(tarnel_banner_start(banner), 0);
    const std::vector<std::string> lines = lines_of(banner->start_text);
    // Eleven counts the empty first line but nothing after the final newline, which lines_of does
    // not report as a line.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[2], "    NRV-TarNel -- Norvane 2.4-5 (February, 2017)");
    // The rule is as long as the title without its indent of four: 48 - 4 = 44 signs.
    EXPECT_EQ(lines[1], "    " + std::string(lines[2].size() - 4, '='));
    EXPECT_EQ(lines[3], lines[1]);
    EXPECT_EQ(lines[4], "");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "        Running NRV-TarNel");
    EXPECT_EQ(lines[7], "           date of run: 05-Mar-2017 AT 09:07:03");
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    // rfind with position 0 tests for a prefix. The rest of the line depends on the machine, so it
    // is compared with what uname reports here.
    EXPECT_EQ(lines[8].rfind("           running on : ", 0), 0u);
    EXPECT_NE(lines[8].find(name.sysname), std::string::npos);
    EXPECT_NE(lines[8].find(name.release), std::string::npos);
    EXPECT_EQ(lines[9], "           using modules: ");
    EXPECT_EQ(lines[10], std::string(16, ' ') + norvane_core_get_version_string());
    EXPECT_EQ(banner->start_text[std::strlen(banner->start_text) - 1], '\n');
}

TEST_F(banner_fixture, start_banner_extras_follow_the_modules)
{
    ASSERT_EQ(tarnel_banner_list_append(&banner->extras, "first extra"), 0);
    ASSERT_EQ(tarnel_banner_start(banner), 0);
    const std::string text = banner->start_text;
    const size_t modules = text.find("using modules: ");
    // The search text includes the indent of eight and the empty line that follows the extras.
    const size_t extra = text.find("\n        first extra\n\n");
    ASSERT_NE(modules, std::string::npos);
    ASSERT_NE(extra, std::string::npos);
    EXPECT_LT(modules, extra);
}

TEST_F(banner_fixture, an_unreadable_clock_leaves_the_date_empty)
{
    banner->clock = broken_clock;
    ASSERT_EQ(tarnel_banner_start(banner), 0);
    // Date and time are both empty but the " AT " between them stays, hence two spaces after the
    // colon.
    EXPECT_NE(std::string(banner->start_text).find("\n           date of run:  AT \n"), std::string::npos);
}

TEST_F(banner_fixture, end_banner_is_centred_on_eighty_columns)
{
    ASSERT_EQ(tarnel_banner_end(banner), 0);
    const std::vector<std::string> lines = lines_of(banner->end_text);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], std::string(80, '='));
    EXPECT_EQ(lines[5], std::string(80, '='));
    const std::string centred[] = {"NRV-TarNel -- Norvane 2.4-5 (February, 2017)", "END OF SESSION - NRV-TarNel"};
    // The indent is half of what is left of 80, rounded down: 44 characters give 18 spaces, and 27
    // give 26.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(lines[2 + i], std::string((80 - centred[i].size()) / 2, ' ') + centred[i]);
    // This line ends with text that depends on the build machine, so its indent is measured from
    // the line itself instead of being compared with a fixed text.
    const std::string compiled = lines[4].substr(lines[4].find_first_not_of(' '));
    EXPECT_EQ(compiled.rfind("compiled Feb 28 2017 10:17:20 on ", 0), 0u);
    EXPECT_EQ(lines[4].size() - compiled.size(), (80 - compiled.size()) / 2);
}

TEST_F(banner_fixture, long_texts_are_not_centred_and_every_text_is_cut_at_1023)
{
    // The record owns its product text, so the old one is freed before the pointer is replaced;
    // tarnel_banner_free releases the copy.
    norvane_free(banner->product);
    banner->product = tarnel_text_copy(std::string(2000, 'p').c_str());
    EXPECT_EQ(std::strlen(banner->product), 1023u);
    ASSERT_EQ(tarnel_banner_end(banner), 0);
    ASSERT_EQ(tarnel_banner_start(banner), 0);
    EXPECT_EQ(std::strlen(banner->end_text), 1023u);
    EXPECT_EQ(std::strlen(banner->start_text), 1023u);
    const std::vector<std::string> lines = lines_of(banner->end_text);
    ASSERT_GE(lines.size(), 3u);
    // A text wider than 80 columns leaves no room to centre, so it starts in the first column.
    EXPECT_EQ(lines[2][0], 'p');
}

TEST_F(banner_fixture, level_below_one_gives_empty_texts)
{
    // A new record has level 2. At 0 both calls still succeed and leave empty strings, not null
    // pointers.
    banner->level = 0;
    ASSERT_EQ(tarnel_banner_start(banner), 0);
    ASSERT_EQ(tarnel_banner_end(banner), 0);
    EXPECT_STREQ(banner->start_text, "");
    EXPECT_STREQ(banner->end_text, "");
}

TEST(banner_memory, record_and_texts_fail_without_leaks)
{
    nvtest::for_each_allocation_failure([] {
        const int64_t before = norvane_alloc_test_live_blocks();
        tarnel_banner *banner = tarnel_banner_new();
        bool ok = banner != nullptr;
        if (banner) {
            // If the start text fails, the end text is not attempted. The record is freed either
            // way, so the block count must return to its baseline.
            ok = tarnel_banner_start(banner) == 0 && tarnel_banner_end(banner) == 0 && ok;
            tarnel_banner_free(banner);
        }
        EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
        return ok;
    });
}

TEST(banner_text, bounded_helpers)
{
    // Eight bytes hold seven characters and the closing null. After "abcdef" there is room for one
    // more, so one of the ten signs is written.
    char small[8] = "";
    tarnel_text_append(small, sizeof(small), "abcdef");
    tarnel_text_append_chars(small, sizeof(small), '=', 10);
    EXPECT_STREQ(small, "abcdef=");
    EXPECT_EQ(tarnel_text_format(small, sizeof(small), "%d", 1234567), 0);
    // Eight digits need nine bytes, so the call returns -1 and the buffer holds the first seven
    // digits, still terminated.
    EXPECT_EQ(tarnel_text_format(small, sizeof(small), "%d", 12345678), -1);
    EXPECT_STREQ(small, "1234567");
}

}  // namespace
