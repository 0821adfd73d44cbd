// The mesh keyword text format: writer layout and token reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "suite/meshfmt.h"
#include "support/test_util.h"

namespace {

// A reader over a temporary file holding `text`.
struct text_reader {
    // Members are destroyed after the destructor body has run, so the reader is closed before the
    // directory object goes away.
    nvtest::temp_dir dir;
    nv_meshfmt_reader reader{};
    explicit text_reader(const std::string &text)
    {
        const std::string path = dir.file("input.mesh");
        std::FILE *file = std::fopen(path.c_str(), "w");
        if (file) {
            std::fputs(text.c_str(), file);
            std::fclose(file);
        }
        // EXPECT is used because the fatal ASSERT macros cannot be used in a constructor. If the
        // file could not be created, the failure shows here.
        EXPECT_EQ(nv_meshfmt_reader_open(&reader, path.c_str()), 0);
    }
    ~text_reader() { nv_meshfmt_reader_close(&reader); }
};

TEST(MeshFormatWriter, WritesKeywordsCountsAndEntriesWithTheFormatsOfTheFormat)
{
    nvtest::temp_dir dir;
    const std::string path = dir.file("out.mesh");
    nv_meshfmt_writer writer;
    ASSERT_EQ(nv_meshfmt_writer_open(&writer, path.c_str()), 0);
    nv_meshfmt_write_keyword_int(&writer, "MeshVersionFormatted", 2);
    nv_meshfmt_write_blank_line(&writer);
    nv_meshfmt_write_keyword(&writer, "Vertices");
    nv_meshfmt_write_count(&writer, 2);
    // These values test the sign of negative zero, a three-digit exponent and a plain number. All
    // are printed with 17 digits after the point, which shows 1e-300 as 1.00000000000000003e-300.
    const double reals[3] = {-0.0, 1e-300, 123456.75};
    // The smallest 32-bit integer is written as a subtraction, because 2147483648 itself does not
    // fit in an int.
    const int32_t integers[2] = {-2147483647 - 1, 2147483647};
    // Reals come first, then integers, on one line. The count of 1 takes just the first integer,
    // -2147483648.
    nv_meshfmt_write_entry(&writer, reals, 3, integers, 1);
    nv_meshfmt_write_entry(&writer, reals + 2, 1, nullptr, 0);
    // A null array is allowed when its count is 0, and no stray blank is left at the start of the
    // line.
    nv_meshfmt_write_entry(&writer, nullptr, 0, integers, 2);
    // The format string is used as it stands, so the line break has to be part of it, unlike for
    // keywords and counts.
    nv_meshfmt_write_text(&writer, "%s %g\n", "SizeMap", 0.5);
    nv_meshfmt_write_keyword(&writer, "End");
    ASSERT_EQ(nv_meshfmt_writer_close(&writer), 0);
    EXPECT_EQ(nvtest::read_file(path),
              "MeshVersionFormatted 2\n"
              "\n"
              "Vertices\n"
              "2\n"
              "-0.00000000000000000e+00 1.00000000000000003e-300 1.23456750000000000e+05 -2147483648\n"
              "1.23456750000000000e+05\n"
              "-2147483648 2147483647\n"
              "SizeMap 0.5\n"
              "End\n");
}

TEST(MeshFormatWriter, ReportsFilesThatCannotBeOpenedOrWritten)
{
    nvtest::temp_dir dir;
    nv_meshfmt_writer writer;
    EXPECT_EQ(nv_meshfmt_writer_open(&writer, dir.file("no/such/dir.mesh").c_str()), -1);
    nv_meshfmt_write_keyword(&writer, "End");  // harmless without a file
    // After a failed opening the writer must still be in a defined state: writing does nothing and
    // closing reports success, so callers may check just the opening.
    EXPECT_EQ(nv_meshfmt_writer_close(&writer), 0);
    EXPECT_EQ(nv_meshfmt_writer_open(&writer, nullptr), -1);
    if (std::FILE *probe = std::fopen("/dev/full", "w")) {
        std::fclose(probe);
        ASSERT_EQ(nv_meshfmt_writer_open(&writer, "/dev/full"), 0);
        nv_meshfmt_write_keyword(&writer, "End");
        // The write call itself reports nothing here. The short text may reach the device only on
        // flushing, so the result of closing is where a caller learns of the failure.
        EXPECT_EQ(nv_meshfmt_writer_close(&writer), -1);
    }
}

TEST(MeshFormatWriter, AttachedFileStaysOpenForTheCaller)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    nv_meshfmt_writer writer;
    nv_meshfmt_writer_attach(&writer, file);
    nv_meshfmt_write_count(&writer, 12);
    // Closing an attached writer ends its use but leaves the stream to its owner.
    ASSERT_EQ(nv_meshfmt_writer_close(&writer), 0);
    EXPECT_GE(std::fputs("more\n", file), 0);  // still open
    // Repositioning is needed between writing and reading on one stream, and it also flushes what
    // was written.
    std::rewind(file);
    char line[16] = {};
    ASSERT_NE(std::fgets(line, sizeof line, file), nullptr);
    EXPECT_STREQ(line, "12\n");
    std::fclose(file);
}

TEST(MeshFormatReader, TokensDoNotDependOnLineBreaks)
{
    // Mixes leading blanks, an empty line, a tab and a carriage return, and breaks entries in the
    // middle; the reader must treat them all as separators.
    text_reader t("  Vertices 2\n\n1.5\t-2e3 0.25 7\r\n 3 4\n5 -6\nEnd");
    char word[81];
    // One byte more than the limit of 80 passed below, for the terminating zero.
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 80), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "Vertices");
    int32_t count = 0;
    ASSERT_EQ(nv_meshfmt_read_int(&t.reader, &count), NV_MESHFMT_OK);
    EXPECT_EQ(count, 2);
    double xyz[3] = {};
    int32_t tag = 0;
    ASSERT_EQ(nv_meshfmt_read_reals(&t.reader, xyz, 3), NV_MESHFMT_OK);
    ASSERT_EQ(nv_meshfmt_read_int(&t.reader, &tag), NV_MESHFMT_OK);
    EXPECT_EQ(xyz[0], 1.5);
    EXPECT_EQ(xyz[1], -2000.0);
    EXPECT_EQ(xyz[2], 0.25);
    EXPECT_EQ(tag, 7);
    int32_t values[4] = {};
    // The four integers are spread over two lines, 3 4 and 5 -6, and are still read by one call.
    ASSERT_EQ(nv_meshfmt_read_ints(&t.reader, values, 4), NV_MESHFMT_OK);
    EXPECT_EQ(values[3], -6);
    EXPECT_EQ(nv_meshfmt_at_end(&t.reader), 0);
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 80), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "End");  // the last token, with no line break after it
    EXPECT_EQ(nv_meshfmt_at_end(&t.reader), 1);
}

TEST(MeshFormatReader, WordsLongerThanTheLimitAreSplit)
{
    text_reader t("MeshVersionFormatted q1.0 abc");
    char word[8];
    // The 20 letters come back in pieces of 7, 7 and 6, and nothing is lost between the calls.
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 7), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "MeshVer");
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 7), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "sionFor");
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 7), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "matted");
    // A word that just fills the limit must not leave an empty piece behind; the next call has to
    // return "abc".
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 4), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "q1.0");  // exactly the limit
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 7), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "abc");
}

TEST(MeshFormatReader, BadNumbersAreConsumedAndLeaveTheValueUnchanged)
{
    struct {
        const char *token;
        bool integer_ok;
        bool real_ok;
    } const cases[] = {
        {"12", true, true},          {"-7", true, true},         {"12abc", false, false},
        {"3000000000", false, true}, {"-2147483648", true, true}, {"1.5", false, true},
        {"1e3", false, true},        {"x", false, false},        {"--1", false, false},
    };
    for (const auto &c : cases) {
        // The token is written twice, once for the integer read and once for the real read. The 99
        // behind them is reached only if both calls consumed exactly one token each.
        text_reader t(std::string(c.token) + " " + c.token + " 99");
        int32_t integer = -1;
        double real = -1.0;
        // An integer token must be valid as a whole and fit in 32 bits: "1.5" is not read as 1,
        // and 3000000000 is refused although it is a valid real.
        EXPECT_EQ(nv_meshfmt_read_int(&t.reader, &integer), c.integer_ok ? NV_MESHFMT_OK : NV_MESHFMT_BAD)
            << c.token;
        if (!c.integer_ok) {
            EXPECT_EQ(integer, -1) << c.token;
        }
        EXPECT_EQ(nv_meshfmt_read_real(&t.reader, &real), c.real_ok ? NV_MESHFMT_OK : NV_MESHFMT_BAD) << c.token;
        if (!c.real_ok) {
            EXPECT_EQ(real, -1.0) << c.token;
        }
        // The bad token was consumed: the next one is read.
        ASSERT_EQ(nv_meshfmt_read_int(&t.reader, &integer), NV_MESHFMT_OK) << c.token;
        EXPECT_EQ(integer, 99);
    }
    // A token too long to be a number.
    text_reader t(std::string(100, '1') + " 5");
    int32_t integer = -1;
    EXPECT_EQ(nv_meshfmt_read_int(&t.reader, &integer), NV_MESHFMT_BAD);
    ASSERT_EQ(nv_meshfmt_read_int(&t.reader, &integer), NV_MESHFMT_OK);
    EXPECT_EQ(integer, 5);
}

TEST(MeshFormatReader, EndOfFileIsReportedAndWritesNothing)
{
    text_reader t("4 \n\t \n");
    int32_t value = 0;
    ASSERT_EQ(nv_meshfmt_read_int(&t.reader, &value), NV_MESHFMT_OK);
    // Only blanks are left after the 4, and they do not count as content.
    EXPECT_EQ(nv_meshfmt_at_end(&t.reader), 1);
    value = -3;
    double real = -3.0;
    char word[8] = "kept";
    EXPECT_EQ(nv_meshfmt_read_int(&t.reader, &value), NV_MESHFMT_END);
    EXPECT_EQ(nv_meshfmt_read_real(&t.reader, &real), NV_MESHFMT_END);
    EXPECT_EQ(nv_meshfmt_read_word(&t.reader, word, 7), NV_MESHFMT_END);
    EXPECT_EQ(value, -3);
    EXPECT_EQ(real, -3.0);
    // Words differ from numbers at the end of the file: the numbers keep their old values, but the
    // buffer is set to the empty string.
    EXPECT_STREQ(word, "");

    text_reader empty("");
    EXPECT_EQ(nv_meshfmt_at_end(&empty.reader), 1);
    nv_meshfmt_reader missing;
    EXPECT_EQ(nv_meshfmt_reader_open(&missing, "/nonexistent/dir/x.mesh"), -1);
    // A reader whose opening failed behaves like one at the end of its file, and it may be closed.
    EXPECT_EQ(nv_meshfmt_read_int(&missing, &value), NV_MESHFMT_END);
    nv_meshfmt_reader_close(&missing);
}

TEST(MeshFormatReader, CallerMayGoOnReadingAnAttachedFile)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    std::fputs("Dimension 3 rest of line\n", file);
    std::rewind(file);
    nv_meshfmt_reader reader;
    nv_meshfmt_reader_attach(&reader, file);
    char word[16];
    int32_t dimension = 0;
    ASSERT_EQ(nv_meshfmt_read_word(&reader, word, 15), NV_MESHFMT_OK);
    ASSERT_EQ(nv_meshfmt_read_int(&reader, &dimension), NV_MESHFMT_OK);
    EXPECT_EQ(dimension, 3);
    nv_meshfmt_reader_close(&reader);  // does not close the caller's file
    char rest[32] = {};
    ASSERT_NE(std::fgets(rest, sizeof rest, file), nullptr);
    // Reading the number takes the one blank that ends it and nothing more, so the caller's next
    // read starts exactly at "rest".
    EXPECT_STREQ(rest, "rest of line\n");
    std::fclose(file);
}

TEST(MeshFormatReader, CountsAreCheckedAgainstTheRestOfTheFile)
{
    text_reader t("Vertices 2\n1 2 3 4\n5 6 7 8");
    char word[8];
    int32_t count = 0;
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 4), NV_MESHFMT_OK);  // "Vert", the rest pushed back
    const int64_t before = nv_meshfmt_remaining_bytes(&t.reader);
    // What is left is "ices 2" with its line break, 7 bytes, then 7 + 1 + 7 for the two lines of
    // numbers: 22 in all.
    EXPECT_EQ(before, 22);
    ASSERT_EQ(nv_meshfmt_read_word(&t.reader, word, 7), NV_MESHFMT_OK);
    EXPECT_STREQ(word, "ices");  // the position was kept, the pushed-back character included
    ASSERT_EQ(nv_meshfmt_read_int(&t.reader, &count), NV_MESHFMT_OK);
    EXPECT_EQ(nv_meshfmt_remaining_bytes(&t.reader), 15);
    // 8 one-character tokens need 15 bytes.
    EXPECT_EQ(nv_meshfmt_tokens_fit(&t.reader, 8), 1);
    // Nine tokens need 9 + 8 = 17 bytes with their separators, two more than are left.
    EXPECT_EQ(nv_meshfmt_tokens_fit(&t.reader, 9), 0);
    EXPECT_EQ(nv_meshfmt_tokens_fit(&t.reader, 0), 1);
    EXPECT_EQ(nv_meshfmt_tokens_fit(&t.reader, -1), 0);
    int32_t values[8] = {};
    ASSERT_EQ(nv_meshfmt_read_ints(&t.reader, values, 8), NV_MESHFMT_OK);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[7], 8);
    EXPECT_EQ(nv_meshfmt_remaining_bytes(&t.reader), 0);
    EXPECT_EQ(nv_meshfmt_tokens_fit(&t.reader, 1), 0);
}

TEST(MeshFormatReader, AStreamOfUnknownSizeTakesAnyCount)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "3 1 2 3", 7), 7);
    // With the writing end still open, the reader would wait for more input after the last 3
    // instead of meeting the end of the file.
    close(fds[1]);
    std::FILE *file = fdopen(fds[0], "r");
    ASSERT_NE(file, nullptr);
    nv_meshfmt_reader reader;
    nv_meshfmt_reader_attach(&reader, file);
    int32_t count = 0;
    ASSERT_EQ(nv_meshfmt_read_int(&reader, &count), NV_MESHFMT_OK);
    EXPECT_EQ(nv_meshfmt_remaining_bytes(&reader), -1);
    // A pipe has no known size, shown by the -1 above, so a count cannot be checked against it and
    // is let through; a negative one is refused all the same.
    EXPECT_EQ(nv_meshfmt_tokens_fit(&reader, 1000000), 1);
    EXPECT_EQ(nv_meshfmt_tokens_fit(&reader, -1), 0);
    int32_t values[3] = {};
    EXPECT_EQ(nv_meshfmt_read_ints(&reader, values, 3), NV_MESHFMT_OK);  // nothing lost
    EXPECT_EQ(values[2], 3);
    nv_meshfmt_reader_close(&reader);
    // fdopen handed the reading end to this stream, so closing the stream closes the descriptor
    // too.
    std::fclose(file);
}

}  // namespace
