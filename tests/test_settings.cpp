// Settings blocks of the classic workspace: defaults, the shared-settings
// copy, listings and the environment file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

// Checks how the two settings blocks of a workspace, w->env and w->tvsenv, are filled, copied,
// printed and overridden from text. A test first calls a set_defaults function, then changes
// single fields or reads a file, then compares fields, w->err or the printed lines collected in
// out.lines. The environment file tests build on the same fixture: their text goes to kv2d.env in
// a temporary directory, and kv2d_read_env_file applies it to w->env. Settings stay in the
// workspace between two reads of one test, so the second read starts from what the first left.
struct settings_fixture : nvtest::workspace_fixture {};

TEST_F(settings_fixture, classic_defaults_include_the_unset_relative_sizes)
{
    tvs_set_defaults(w);
    const tvs_env &t = w->tvsenv;
    // Both blocks have fields of the same name with different defaults: coiter is 1500 here but
    // 5000 in w->env, and angle_corner is 135 here but 30 there.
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
    // A reference, so the checks after the copy see the new values without fetching the block
    // again.
    const kv2d_env &e = w->env;
    EXPECT_EQ(e.bg, 1);
    EXPECT_EQ(e.coiter, 5000);
    EXPECT_EQ(e.communication, 1);
    EXPECT_EQ(e.maxc, 5000);
    EXPECT_EQ(e.maxs, 50000);
    EXPECT_EQ(e.Ng, 128);
    EXPECT_EQ(e.smooth, 8);
    EXPECT_EQ(e.subdomains, -1);
    // The OR is zero only when all three entries are zero.
    EXPECT_EQ(e.periodic[0] | e.periodic[1] | e.periodic[2], 0);
    EXPECT_DOUBLE_EQ(e.angle_corner, 30.0);
    EXPECT_DOUBLE_EQ(e.edgesizemax, 1e38);
    EXPECT_STREQ(e.partbase, "part");
    EXPECT_STREQ(e.tool, "tool.1");
    EXPECT_STREQ(e.prefix, "x");

    // Fields not overridden below keep these defaults, which is where the later coiter 1500 and
    // communication 2 come from; they replace the mesher's 5000 and 1.
    tvs_set_defaults(w);
    // One memory value feeds three fields. 4321 differs from the defaults 5000 of maxc and 50000
    // of maxs, so a skipped copy would show.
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

// Index of the first message equal to `text`, or -1.
int find_line(const std::vector<std::string> &lines, const std::string &text)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == text) return static_cast<int>(i);
    return -1;
}

// The column at which the value of a setting line starts (after the keyword
// and its padding).
size_t value_column(const std::string &line)
{
    // For an empty value the result is the column of the newline, so "skeleton" with its seven
    // blanks still gives 15. A line without any blank gives npos.
    const size_t end = line.find(' ');
    return line.find_first_not_of(' ', end);
}

TEST_F(settings_fixture, mesher_listing_layout)
{
    kv2d_set_defaults(w);
    w->env.periodic[0] = 1;
    w->env.periodic[2] = 2;
    kv2d_print_env(w);
    const std::vector<std::string> &lines = out.lines;
    // Stops the test before front(), back() and lines[2] are used on a listing that is too short.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "\nKV2D: environment variables\n");
    EXPECT_EQ(lines.back(), "\n");
    const int ints = find_line(lines, "\n-- int\n");
    const int reals = find_line(lines, "\n-- double\n");
    const int texts = find_line(lines, "\n-- char\n");
    EXPECT_EQ(ints, 1);
    // Counts the lines strictly between two headings. A setting with several values, such as
    // periodic, takes one line.
    EXPECT_EQ(reals - ints - 1, 37);
    EXPECT_EQ(texts - reals - 1, 11);
    // The 2 takes off the heading itself, as indices start at 0, and the closing blank line.
    EXPECT_EQ(static_cast<int>(lines.size()) - texts - 2, 7);
    // Starts after the title and the int heading and stops before the closing blank line. Column
    // 16 leaves exactly one blank after the 15 letters of metric_interpol.
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        if (static_cast<int>(i) == reals || static_cast<int>(i) == texts) continue;
        EXPECT_EQ(value_column(lines[i]), 16u) << lines[i];
    }
    EXPECT_EQ(lines[2], "adapt           0\n");
    EXPECT_NE(find_line(lines, "periodic        1 0 2\n"), -1);
    EXPECT_NE(find_line(lines, "metric_interpol 0\n"), -1);
    EXPECT_NE(find_line(lines, "edgesizemax     1e+38\n"), -1);
    EXPECT_NE(find_line(lines, "tool            tool.1\n"), -1);
}

TEST_F(settings_fixture, classic_listing_layout_with_its_special_spacing)
{
    tvs_set_defaults(w);
    tvs_print_env(w);
    const std::vector<std::string> &lines = out.lines;
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines.front(), "\nTAVOR: environment variables\n");
    EXPECT_EQ(lines.back(), "\n");
    const int ints = find_line(lines, "\n# int\n");
    const int reals = find_line(lines, "\n# double\n");
    const int texts = find_line(lines, "\n# char\n");
    EXPECT_EQ(ints, 1);
    EXPECT_EQ(reals - ints - 1, 45);
    EXPECT_EQ(texts - reals - 1, 41);
    EXPECT_EQ(static_cast<int>(lines.size()) - texts - 2, 7);
    for (int i = ints + 1; i < reals; ++i) {
        // rfind with position 0 is a prefix test. This keyword has 20 letters and overruns the
        // usual column 19, so with one blank its value starts at 21.
        const size_t expected = lines[i].rfind("gradation_iterations", 0) == 0 ? 21u : 19u;
        EXPECT_EQ(value_column(lines[i]), expected) << lines[i];
    }
    for (int i = reals + 1; i < texts; ++i) {
        // Z_angle_compcurv has 16 letters, so the Z keywords need column 17 instead of 15.
        size_t expected = lines[i][0] == 'Z' ? 17u : 15u;
        // With 18 letters and one blank, the value of this keyword lands at 19.
        if (lines[i].rfind("angle_merge_curves", 0) == 0) expected = 19u;
        EXPECT_EQ(value_column(lines[i]), expected) << lines[i];
    }
    EXPECT_NE(find_line(lines, "background         0\n"), -1);
    EXPECT_NE(find_line(lines, "gradation_iterations 2\n"), -1);
    EXPECT_NE(find_line(lines, "angle_merge_curves 2\n"), -1);
    EXPECT_NE(find_line(lines, "angle_corner   135\n"), -1);
    EXPECT_NE(find_line(lines, "eps_subdi_uv   1e-05\n"), -1);
    EXPECT_NE(find_line(lines, "Z_addsurf_angle  0\n"), -1);
    EXPECT_NE(find_line(lines, "Z_angle_compcurv 8\n"), -1);
    EXPECT_NE(find_line(lines, "export_option  surf3d\n"), -1);
    EXPECT_NE(find_line(lines, "skeleton       \n"), -1);
}

// A workspace with the 2D mesher defaults whose directory prefix is a fresh
// temporary directory.
struct env_file_fixture : settings_fixture {
    nvtest::temp_dir dir;
    void SetUp() override
    {
        settings_fixture::SetUp();
        kv2d_set_defaults(w);
        // The reader puts the file name straight after w->prefix, hence the trailing slash. This
        // is a different field from w->env.prefix, which the file's own keywords can change.
        std::snprintf(w->prefix, sizeof(w->prefix), "%s/", dir.path.c_str());
    }
    void write_env(const std::string &content)
    {
        // Binary mode keeps "\r\n" and "\n" exactly as given. Each call replaces the earlier
        // content, and the stream closes on return, so the text is on disk before the reader opens
        // it.
        std::ofstream file(dir.file("kv2d.env"), std::ios::binary);
        file << content;
    }
    void read(const std::string &content)
    {
        write_env(content);
        kv2d_read_env_file(w);
    }
};

TEST_F(env_file_fixture, empty_file_keeps_every_setting_and_still_lists_at_verb_70)
{
    w->env.verb = 70;
    // Taken after verb is set, because the comparison covers the whole block, verb included.
    const kv2d_env before = w->env;
    read("");
    EXPECT_EQ(std::memcmp(&before, &w->env, sizeof(before)), 0);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(out.lines.front(), "open " + dir.file("kv2d.env") + " (mode r)\n");
    EXPECT_NE(find_line(out.lines, "\nKV2D: environment variables\n"), -1);
}

TEST_F(env_file_fixture, comments_separators_and_aliases)
{
    // The equals sign is optional, tabs count as blanks, and a comment may start with #, !, // or
    // --. The keywords refs and pref set the fields is and prefix.
    read("gradation = 1.5 # a comment\n"
         "\tcoiter\t= 77 ! another\r\n"
         "  angle_geom 9.5 // slashes\n"
         "Ng 64 -- dashes\n"
         "! a comment line\n"
         "\n"
         "refs 12\n"
         "pref model\n"
         "toolbase hammer\n");
    EXPECT_DOUBLE_EQ(w->env.gradation, 1.5);
    EXPECT_EQ(w->env.coiter, 77);
    EXPECT_DOUBLE_EQ(w->env.angle_geom, 9.5);
    EXPECT_EQ(w->env.Ng, 64);
    EXPECT_EQ(w->env.is, 12);
    EXPECT_STREQ(w->env.prefix, "model");
    EXPECT_STREQ(w->env.toolbase, "hammer");
    EXPECT_TRUE(out.lines.empty());  // verb 0: nothing echoed

    // Other keywords for fields the first read already set: shockmax moves gradation from 1.5 to
    // 1.25, and base replaces the prefix "model".
    read("shockmax 1.25\nbase other\nperiodic 1 0 2\n");
    EXPECT_DOUBLE_EQ(w->env.gradation, 1.25);
    EXPECT_STREQ(w->env.prefix, "other");
    EXPECT_EQ(w->env.periodic[0], 1);
    EXPECT_EQ(w->env.periodic[1], 0);
    EXPECT_EQ(w->env.periodic[2], 2);
}

TEST_F(env_file_fixture, unreadable_values_leave_the_settings_unchanged)
{
    // Covers a word for a number, a value beyond the 32-bit range, missing values and two of three
    // periodic entries, which must not be stored in part. The last line differs: the leading
    // number of 2.5x is accepted.
    read("coiter many\n"
         "smooth 99999999999\n"
         "gradation\n"
         "periodic 4 5\n"
         "element\n"
         "hmax 2.5x\n");
    EXPECT_EQ(w->env.coiter, 5000);
    EXPECT_EQ(w->env.smooth, 8);
    EXPECT_DOUBLE_EQ(w->env.gradation, 1e30);
    EXPECT_EQ(w->env.periodic[0], 0);
    EXPECT_EQ(w->env.periodic[1], 0);
    EXPECT_STREQ(w->env.element, "p1");
    EXPECT_DOUBLE_EQ(w->env.hmax, 2.5);
    EXPECT_EQ(w->err.status, 0);
}

TEST_F(env_file_fixture, texts_are_cut_to_their_fields)
{
    const std::string long_word(240, 'w');
    // The second line has 9 + 240 characters, so it still fits one read of 255 and the whole word
    // arrives. Of the ten characters for element_mc, seven are kept.
    read("element_mc p2abcdefgh\npartbase " + long_word + "\n");
    EXPECT_STREQ(w->env.element_mc, "p2abcde");
    EXPECT_EQ(std::string(w->env.partbase), long_word);
}

TEST_F(env_file_fixture, a_long_line_continues_as_the_next_line)
{
    // 255 characters are read at a time: the tail of the first line is read
    // as a line of its own.
    const std::string first = "delta 0.5 " + std::string(245, ' ');
    // The 10 characters of the setting and 245 blanks fill one read exactly, so the next begins at
    // hmin. With one blank fewer, the h would go to the first piece and leave "min 3".
    ASSERT_EQ(first.size(), 255u);
    read(first + "hmin 3\n");
    EXPECT_DOUBLE_EQ(w->env.delta, 0.5);
    EXPECT_DOUBLE_EQ(w->env.hmin, 3.0);
}

TEST_F(env_file_fixture, echo_and_warnings_at_verb_30)
{
    // verb is echoed once set; the other lines before they are scanned.
    read("verb 30\n"
         "hmin= 2\n"
         "Element p2\n"
         "estim 1\n"
         "verb 0\n"
         "hmax 4\n");
    // The equals sign is echoed as a blank, which gives "hmin  2" two of them. Neither "verb 0"
    // nor the line after it appears, since the new level already holds when the echo is decided.
    const std::vector<std::string> want = {"verb 30\n", "hmin  2\n", "Element p2\n",
                                           "read_env: warning, unknown keyword 'Element'\n", "estim 1\n"};
    EXPECT_EQ(out.lines, want);
    // Keywords are case-sensitive: "Element" only draws the warning, and the default stays.
    EXPECT_STREQ(w->env.element, "p1");
    EXPECT_DOUBLE_EQ(w->env.hmax, 4.0);
    EXPECT_EQ(w->env.verb, 0);
}

TEST_F(env_file_fixture, a_quadrangle_element_forces_rigid_to_zero)
{
    // The quadrangle element wins although the file asks for rigid 1.
    read("rigid 1\nelement q1.0\n");
    EXPECT_STREQ(w->env.element, "q1.0");
    EXPECT_EQ(w->env.rigid, 0);
    // The element must be replaced here, because q1.0 is still in the workspace from the first
    // read.
    read("element p2\nrigid 1\n");
    EXPECT_EQ(w->env.rigid, 1);
}

TEST_F(env_file_fixture, a_missing_file_keeps_the_defaults_and_is_not_an_error)
{
    const kv2d_env before = w->env;
    kv2d_read_env_file(w);
    EXPECT_EQ(w->err.status, 0);
    // The failed open leaves its text behind even though status is 0, so callers must judge by
    // status and not by the text.
    EXPECT_STREQ(w->err.text, ("fopen failed: filename " + dir.file("kv2d.env") + " (mode r)\n").c_str());
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "File kv2d.env not found. Default values will be used.\n");
    EXPECT_EQ(std::memcmp(&before, &w->env, sizeof(before)), 0);
}

TEST_F(env_file_fixture, a_prefix_too_long_for_the_file_name_is_a_file_error)
{
    // Fills the prefix to its last usable byte, so no room is left for the file name, while the
    // terminator keeps it a valid string.
    std::memset(w->prefix, 'd', sizeof(w->prefix) - 1);
    w->prefix[sizeof(w->prefix) - 1] = '\0';
    kv2d_read_env_file(w);
    // Unlike a missing file, this sets an error status and prints no message about default values.
    EXPECT_EQ(w->err.status, 3);
    EXPECT_TRUE(out.lines.empty());
}

}  // namespace
