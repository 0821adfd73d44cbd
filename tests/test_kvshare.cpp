// Shared mesher utilities: error report, time stamp, sizes along an edge,
// segment counts, sampling table, edge stack, cube layers, segment tests,
// searches and sorting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "classicmodel/kvshare.h"
#include "classicmodel/workspace.h"
#include "common/random.h"
#include "norvane/alloc.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

// Gives these tests their own suite name. The base supplies the workspace `w` and the sink `out`,
// which gathers the printed messages in out.lines.
struct kvshare_fixture : nvtest::workspace_fixture {};

// ---- Error report and time stamp ---------------------------------------------

TEST_F(kvshare_fixture, error_report_lines_with_and_without_a_final_newline)
{
    // The report has seven entries, and the tests below rely on their positions: 1 holds the
    // status line, 2 and 3 the two translations, 5 the caller's own text. This text ends with a
    // newline already and must not get a second one.
    tvw_set_error(w, "kvshare", 42, TVW_ERR_DATA, "bad value %d\n", 7);
    print_error_record(w);
    const std::vector<std::string> expected = {
        "\n!!!!!!!! ERROR !!!!!!!! (begin)\n",
        "Error detected by program file kvshare, line 42, status 4\n",
        "- message in English: data error\n",
        "- message in French:  erreur dans les donnees\n",
        "- more detailed text:\n",
        "bad value 7\n",
        "!!!!!!!! ERROR !!!!!!!! (end)\n\n",
    };
    EXPECT_EQ(out.lines, expected);

    // The sink keeps adding to its list, so it is emptied before each new report. Otherwise the
    // size check would see 14 entries instead of 7.
    out.lines.clear();
    tvw_set_error(w, "kvtms", 3, TVW_ERR_GEOMETRY, "no newline");
    print_error_record(w);
    ASSERT_EQ(out.lines.size(), 7u);
    // A text that lacks the final newline gets one, so the closing line still starts on a line of
    // its own.
    EXPECT_EQ(out.lines[5], "no newline\n");

    out.lines.clear();
    tvw_set_error(w, "kvtms", 3, TVW_ERR_GEOMETRY, "%s", "");
    print_error_record(w);
    ASSERT_EQ(out.lines.size(), 7u);
    EXPECT_EQ(out.lines[5], "\n");
}

TEST_F(kvshare_fixture, error_report_names_every_status_in_both_languages)
{
    struct row {
        int32_t status;
        const char *english;
        const char *french;
    };
    // Statuses 2 to 8 have a text of their own. The rows for 0, 1 and 98 lie on either side of
    // that range and must fall back to the unknown text instead of reading past a table.
    const row rows[] = {
        {2, "insufficient memory", "memoire insuffisante"},
        {3, "file error", "erreur de fichier"},
        {4, "data error", "erreur dans les donnees"},
        {5, "topology error", "erreur de type topologique"},
        {6, "geometry error", "erreur de type geometrique"},
        {7, "numerical error", "erreur de type numerique"},
        {8, "interruption", "interruption"},
        {0, "unknown status number", "numero de statut inconnu"},
        {1, "unknown status number", "numero de statut inconnu"},
        {98, "unknown status number", "numero de statut inconnu"},
    };
    for (const row &r : rows) {
        out.lines.clear();
        // A null format is allowed and makes the detailed text from the status, such as "error 5"
        // for status 5.
        tvw_set_error(w, "kvshare", 1, r.status, nullptr);
        print_error_record(w);
        ASSERT_EQ(out.lines.size(), 7u);
        EXPECT_EQ(out.lines[1], "Error detected by program file kvshare, line 1, status " + std::to_string(r.status) + "\n");
        EXPECT_EQ(out.lines[2], std::string("- message in English: ") + r.english + "\n");
        EXPECT_EQ(out.lines[3], std::string("- message in French:  ") + r.french + "\n");
        EXPECT_EQ(out.lines[5], "error " + std::to_string(r.status) + "\n");
    }
}

TEST_F(kvshare_fixture, local_time_line)
{
    print_local_time(w);
    ASSERT_EQ(out.lines.size(), 1u);
    // The clock moves, so only the shape is checked: day, month, year, then the time. The seconds
    // may reach 60 to allow for a leap second. regex_match has to cover the whole line, newline
    // included, so stray text before or after it fails.
    const std::regex pattern(
        "local time [0-3][0-9]/[01][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] - cpu clock [0-9.e+-]+ seconds\n");
    EXPECT_TRUE(std::regex_match(out.lines[0], pattern)) << out.lines[0];
}

// ---- Sizes along an edge -----------------------------------------------------

TEST_F(kvshare_fixture, size_interpolation_modes)
{
    // Mode 0 is linear: 1 + 0.25 * (3 - 1) = 1.5.
    w->env.metric_interpol = 0;
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 3.0, 0.25), 1.5);
    // Mode 1 is geometric, so halfway between 1 and 4 lies sqrt(4) = 2. Close sizes switch to the
    // linear rule, which the values can tell apart: 1 and 1.1 give 1.05, where the geometric mean
    // would be about 1.0488. The pairs with 0.84 and 1.2 sit on either side of the switch. A size
    // that is zero or negative has no usable ratio and is also handled linearly.
    w->env.metric_interpol = 1;
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 4.0, 0.5), 2.0);
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 1.1, 0.5), 1.05);   // close sizes: linear
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 0.84, 0.5), 0.92);  // close sizes: linear
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 1.2, 0.5), std::sqrt(1.2));
    EXPECT_DOUBLE_EQ(interpolate_size(w, 0.0, 2.0, 0.5), 1.0);    // no ratio: linear
    EXPECT_DOUBLE_EQ(interpolate_size(w, -1.0, 3.0, 0.5), 1.0);
    // Mode 2 must meet both ends exactly and pass through the plain average at the middle.
    w->env.metric_interpol = 2;
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 3.0, 0.0), 1.0);
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 3.0, 0.5), 2.0);
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 3.0, 1.0), 3.0);
    // Mode 3 keeps the first size along the whole edge, even at 0.9.
    w->env.metric_interpol = 3;
    EXPECT_DOUBLE_EQ(interpolate_size(w, 2.0, 3.0, 0.9), 2.0);
    // A mode number outside the known ones behaves as mode 0.
    w->env.metric_interpol = 7;
    EXPECT_DOUBLE_EQ(interpolate_size(w, 1.0, 3.0, 0.25), 1.5);
}

// Midpoint rule for the integral over [0, 1] of 1 / h(t).
double integrate_inverse_size(tvw *w, double h1, double h2)
{
    // Sampling at the middle of each step gives an error that shrinks with the square of the step,
    // here 2.5e-9, well under the 1e-6 tolerance of the test that uses it.
    const int steps = 20000;
    double sum = 0.0;
    for (int s = 0; s < steps; ++s) sum += 1.0 / interpolate_size(w, h1, h2, (s + 0.5) / steps);
    return sum / steps;
}

// Checks the direct formula against a numerical integral of the same interpolation, so the two
// functions must agree in every mode. In linear mode, sizes 1 and 3 give ln(3) / 2, about 0.549.
TEST_F(kvshare_fixture, inverse_size_integral_matches_the_interpolated_sizes)
{
    // The equal and almost equal pairs matter most: a formula that divides a logarithm by the
    // difference of the sizes becomes 0 / 0 there, or loses its digits. Mode 5 in the loop below
    // stands for an unknown mode.
    const double pairs[][2] = {{1.0, 3.0}, {2.0, 0.3}, {0.5, 0.5}, {1.0, 1.0 + 1e-12}, {4.0, 9.0}};
    for (int mode : {0, 1, 2, 3, 5}) {
        w->env.metric_interpol = mode;
        for (const auto &p : pairs) {
            const double exact = inverse_size_integral(w, p[0], p[1]);
            EXPECT_NEAR(exact, integrate_inverse_size(w, p[0], p[1]), 1e-6 * exact)
                << "mode " << mode << " h " << p[0] << " " << p[1];
        }
    }
}

// A size of zero or less counts as absent, and the other end then holds for the whole edge: 1 / 2
// = 0.5 and 1 / 4 = 0.25. With both absent the result is 0. interpolate_size does not do this, as
// it still mixes such values linearly, so the integral cannot be checked by sampling here.
TEST_F(kvshare_fixture, inverse_size_integral_ignores_an_end_without_size)
{
    for (int mode : {0, 1, 2, 3}) {
        w->env.metric_interpol = mode;
        EXPECT_DOUBLE_EQ(inverse_size_integral(w, 0.0, 2.0), 0.5) << mode;
        EXPECT_DOUBLE_EQ(inverse_size_integral(w, 4.0, -1.0), 0.25) << mode;
        EXPECT_DOUBLE_EQ(inverse_size_integral(w, 0.0, 0.0), 0.0) << mode;
        EXPECT_DOUBLE_EQ(inverse_size_integral(w, -3.0, -1.0), 0.0) << mode;
    }
}

TEST_F(kvshare_fixture, segment_counts)
{
    // EntierProche refuses lengths above this capacity, so it has to be set before the calls.
    w->tvs_glo.jmax_stack = 100;
    struct row {
        const char *element;
        double L;
        int32_t n;
    };
    // The result is at least 1, even for a length of 0.2. For p1 the rows fit a cut between n and
    // n + 1 at sqrt(n (n + 1)) instead of at the half: sqrt(2) is about 1.414, so 1.3 stays at 1
    // and 1.5 gives 2. sqrt(6) is about 2.449, which separates 2.44 from 2.45. The q elements go
    // up later: q1.0 is still at 2 for 2.70, and q2.1 gives 1 for 1.5.
    const row rows[] = {
        {"p1", 0.2, 1},  {"p1", 1.0, 1},  {"p1", 1.3, 1},  {"p1", 1.5, 2},  {"p1", 2.44, 2},
        {"p1", 2.45, 3}, {"p1", 3.0, 3},  {"p2", 2.45, 3}, {"q1.0", 2.70, 2}, {"q1.0", 2.71, 3},
        {"q2.1", 1.5, 1}, {"q1.1", 99.9, 100},
    };
    for (const row &r : rows) {
        std::snprintf(w->env.element, sizeof(w->env.element), "%s", r.element);
        EXPECT_EQ(EntierProche(w, r.L), r.n) << r.element << " " << r.L;
        EXPECT_EQ(w->err.status, 0);
    }
    // A length equal to the capacity is still accepted. Beyond it the count is 0 and the error is
    // set, so a caller must look at the status before using the count.
    EXPECT_EQ(EntierProche(w, 100.0), 100);
    EXPECT_EQ(EntierProche(w, 150.5), 0);
    EXPECT_EQ(w->err.status, 2);
    EXPECT_STREQ(w->err.text, "EntierProche: L > tvw->tvs_glo.jmax_stack: 150.5 > 100\n");
    // Without this reset, the status 2 left by the previous call would let the NaN check pass
    // whatever the function did.
    tvw_clear_error(w);
    // Comparisons with NaN are false, so a plain test for L above the limit would let it through.
    // It has to be refused like a length that is too large.
    EXPECT_EQ(EntierProche(w, std::nan("")), 0);
    EXPECT_EQ(w->err.status, 2);
}

TEST_F(kvshare_fixture, segment_counts_at_the_largest_capacity)
{
    // At the top of the 32-bit range, adding 1 to the count in int32_t would overflow. The lengths
    // ending in .75 and .25 must still round up and down correctly.
    w->tvs_glo.jmax_stack = INT32_MAX;
    EXPECT_EQ(EntierProche(w, 2147483647.0), INT32_MAX);
    EXPECT_EQ(EntierProche(w, 2147483646.75), INT32_MAX);
    EXPECT_EQ(EntierProche(w, 2147483646.25), INT32_MAX - 1);
    EXPECT_EQ(w->err.status, 0);
}

// ---- Sampling table ------------------------------------------------------------

TEST_F(kvshare_fixture, sampling_table_has_one_random_point_per_tenth)
{
    init_echantil(w);
    ASSERT_EQ(w->err.status, 0);
    const double *e = w->tvs_glo.echantil;
    ASSERT_NE(e, nullptr);
    // The count is 20 although 21 values are stored, the last one being the closing 1.0 at index
    // 20. Even entries hold the start of each tenth and odd ones a random point inside it.
    EXPECT_EQ(w->tvs_glo.echantil_count, 20);
    nv_rand expected;
    // The table must draw from the same generator with seed 1, one number per tenth in order. A
    // changed seed or an extra draw would alter every value after it.
    nv_rand_seed(&expected, 1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_DOUBLE_EQ(e[2 * i], 0.1 * i);
        const double r = nv_rand_next(&expected) / 32767.0;
        // The factors keep the point off both ends of its tenth. For i = 3 it runs from 0.3001
        // when r = 0 to 0.3999 when r = 1, so the entries of the table strictly increase.
        EXPECT_DOUBLE_EQ(e[2 * i + 1], 0.1 * i + 0.1 * (0.001 + 0.998 * r));
        EXPECT_GT(e[2 * i + 1], e[2 * i]);
        EXPECT_LT(e[2 * i + 1], 0.1 * (i + 1));
    }
    EXPECT_DOUBLE_EQ(e[20], 1.0);
    init_echantil(w);  // refills the same table
    EXPECT_EQ(w->tvs_glo.echantil, e);
}

// Runs the same sequence with one allocation after another failing, until a run gets through. The
// lambda returns true only when nothing failed, and each run must give back all it took.
TEST(kvshare_memory, sampling_table_and_edge_stack_failures_leave_nothing)
{
    const long long live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        tvw *w = tvw_new();
        if (!w) return false;
        init_echantil(w);
        bool ok = w->err.status == 0;
        if (!ok) {
            EXPECT_EQ(w->err.status, 2);
            EXPECT_STREQ(w->err.text, "malloc failed: tvw->tvs_glo.echantil[21]\n");
            EXPECT_EQ(w->tvs_glo.echantil, nullptr);
        } else {
            const int status = share_glo_init(w, 10, 4);
            ok = status == 0;
            if (!ok) {
                EXPECT_EQ(status, -5);
                EXPECT_EQ(w->err.status, 2);
                const std::string text = w->err.text;
                EXPECT_TRUE(text == "malloc failed: tvw->share_glo.head[11]\n" ||
                            text == "malloc failed: tvw->share_glo.list[12]\n")
                    << text;
                // When the second array cannot be had, the first must be released too. The stack
                // is either complete or wholly absent, with capacity 0.
                EXPECT_EQ(w->share_glo.head, nullptr);
                EXPECT_EQ(w->share_glo.list, nullptr);
                EXPECT_EQ(w->share_glo.capacity, 0);
            }
        }
        tvw_free(w);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return ok;
    });
    // One failure for each allocation: the workspace itself, the sampling table, the heads and the
    // list.
    EXPECT_EQ(met, 4);
}

// ---- Edge stack ----------------------------------------------------------------

TEST_F(kvshare_fixture, edge_stack_stores_each_edge_once)
{
    // Room for 8 points and 20 edges. An edge is stored with its smaller end first, which is why
    // 5-3 is recognised as 3-5.
    ASSERT_EQ(share_glo_init(w, 8, 20), 0);
    stock_a(w, 3, 5);
    stock_a(w, 5, 3);
    EXPECT_EQ(w->share_glo.count, 1);
    stock_a(w, 3, 7);
    stock_a(w, 2, 3);
    stock_a(w, 7, 3);
    EXPECT_EQ(w->share_glo.count, 3);
    // The chain of point 3 runs from the newest edge to the oldest.
    std::vector<int32_t> chain;
    // Edge e takes three integers from 3 (e - 1): the next edge of the chain, the smaller end and
    // the larger end. Here edge 1 is 3-5, edge 2 is 3-7 and edge 3 is 2-3. head[3] is therefore 2,
    // its link leads to 1, and the link of 1 is 0, which ends the chain. Edge 3 hangs under point
    // 2, not under 3.
    for (int32_t e = w->share_glo.head[3]; e != 0; e = w->share_glo.list[3 * (e - 1)]) {
        EXPECT_EQ(w->share_glo.list[3 * (e - 1) + 1], 3);
        chain.push_back(w->share_glo.list[3 * (e - 1) + 2]);
    }
    EXPECT_EQ(chain, (std::vector<int32_t>{7, 5}));
    EXPECT_EQ(w->share_glo.head[2], 3);
    EXPECT_EQ(w->err.status, 0);
}

TEST_F(kvshare_fixture, edge_stack_matches_a_set_of_pairs)
{
    const int32_t n = 30;
    // Room for 6 * 30 + 100 = 280 edges, more than the 250 draws, so the stack cannot fill up.
    ASSERT_EQ(share_glo_init(w, n, 6 * n + 100), 0);
    std::set<std::pair<int32_t, int32_t>> expected;
    nv_rand r;
    nv_rand_seed(&r, 7);
    for (int s = 0; s < 250; ++s) {
        const int32_t a = 1 + nv_rand_next(&r) % n;
        const int32_t b = 1 + nv_rand_next(&r) % n;
        // The draws may give the same point twice. Such a pair is stored like any other, and the
        // reference set keeps it too.
        stock_a(w, a, b);
        expected.emplace(std::min(a, b), std::max(a, b));
    }
    ASSERT_EQ(w->err.status, 0);
    std::set<std::pair<int32_t, int32_t>> stored;
    for (int32_t e = 1; e <= w->share_glo.count; ++e)
        stored.emplace(w->share_glo.list[3 * (e - 1) + 1], w->share_glo.list[3 * (e - 1) + 2]);
    // Building a set would hide an edge stored twice, so the raw count is compared as well.
    EXPECT_EQ(static_cast<size_t>(w->share_glo.count), expected.size());
    EXPECT_EQ(stored, expected);
}

TEST_F(kvshare_fixture, a_full_edge_stack_is_a_memory_error)
{
    ASSERT_EQ(share_glo_init(w, 5, 2), 0);
    stock_a(w, 1, 2);
    stock_a(w, 2, 3);
    stock_a(w, 3, 2);  // already there: no error on a full stack
    EXPECT_EQ(w->err.status, 0);
    // The search for an existing edge comes before the capacity check, so only a new edge fails.
    // The refused edge leaves no trace: the count stays at 2 and point 4 still has an empty chain.
    stock_a(w, 4, 5);
    EXPECT_EQ(w->err.status, 2);
    EXPECT_STREQ(w->err.text, "stock_a: stack overflow: 2\n");
    EXPECT_EQ(w->share_glo.count, 2);
    EXPECT_EQ(w->share_glo.head[4], 0);
    // A negative number of points is a data error with its own return value, and its status
    // replaces the earlier one.
    EXPECT_EQ(share_glo_init(w, -1, 2), -1);
    EXPECT_EQ(w->err.status, 4);
}

// ---- Cube layers -----------------------------------------------------------------

typedef std::tuple<int32_t, int32_t, int32_t> cell;

// Reads the flat i, j, k triples back in the order in which set_cube_layer wrote them.
std::vector<cell> listed_cells(const tvw *w)
{
    std::vector<cell> cells;
    for (int32_t c = 0; c < w->tvs_glo.stack3_count; ++c) {
        const int32_t *p = w->tvs_glo.stack3_ijk + 3 * c;
        cells.emplace_back(p[0], p[1], p[2]);
    }
    return cells;
}

// Adds the cell buffer that set_cube_layer writes to. jmax_stack is the limit the function checks
// against, so it has to match the allocation of 5000 cells. A test may lower it but must not raise
// it above that.
struct cube_fixture : kvshare_fixture {
    void SetUp() override
    {
        kvshare_fixture::SetUp();
        w->tvs_glo.jmax_stack = 5000;
        w->tvs_glo.stack3_ijk = static_cast<int32_t *>(norvane_malloc(3 * 5000 * sizeof(int32_t)));
        ASSERT_NE(w->tvs_glo.stack3_ijk, nullptr);
    }
};

TEST_F(cube_fixture, corner_cell_layer_in_face_order)
{
    const int32_t dims[3] = {2, 2, 2};
    // The layer around a corner of a 2 x 2 x 2 grid is the other 7 cells. The four with i = 1 come
    // first, then the two with j = 1 left at i = 0, then the last one with k = 1. Cells on a
    // shared edge of two faces are listed once.
    set_cube_layer(w, 0, 0, 0, 1, dims);
    const std::vector<cell> expected = {cell{1, 0, 0}, cell{1, 0, 1}, cell{1, 1, 0}, cell{1, 1, 1},
                                        cell{0, 1, 0}, cell{0, 1, 1}, cell{0, 0, 1}};
    EXPECT_EQ(listed_cells(w), expected);
    // Level 0 is the centre cell alone. Each call starts the list again instead of adding to it.
    set_cube_layer(w, 1, 0, 1, 0, dims);
    EXPECT_EQ(listed_cells(w), std::vector<cell>{cell(1, 0, 1)});
}

// Compares the layers with a plain scan of the whole grid for each centre. The longest side has 7
// cells, so no distance exceeds 6 and level 7 must give an empty list everywhere.
TEST_F(cube_fixture, layers_match_the_cells_at_chebyshev_distance)
{
    const int32_t grids[][3] = {{1, 1, 1}, {3, 4, 5}, {7, 2, 6}};
    for (const auto &dims : grids) {
        for (int32_t i = 0; i < dims[0]; ++i)
            for (int32_t j = 0; j < dims[1]; ++j)
                for (int32_t k = 0; k < dims[2]; ++k)
                    for (int32_t L = 0; L <= 7; ++L) {
                        set_cube_layer(w, i, j, k, L, dims);
                        ASSERT_EQ(w->err.status, 0);
                        const std::vector<cell> cells = listed_cells(w);
                        std::vector<cell> expected;
                        for (int32_t a = 0; a < dims[0]; ++a)
                            for (int32_t b = 0; b < dims[1]; ++b)
                                for (int32_t c = 0; c < dims[2]; ++c)
                                    if (std::max({std::abs(a - i), std::abs(b - j), std::abs(c - k)}) == L)
                                        expected.emplace_back(a, b, c);
                        // The scan already runs in sorted order, so only the listed cells need
                        // sorting. Being vectors, the two sides differ if a cell is listed twice.
                        std::vector<cell> sorted = cells;
                        std::sort(sorted.begin(), sorted.end());
                        ASSERT_EQ(sorted, expected) << i << " " << j << " " << k << " L " << L;
                    }
    }
}

TEST_F(cube_fixture, every_layer_checks_the_capacity)
{
    const int32_t dims[3] = {50, 50, 50};
    // A full layer at level L has (2L + 1)³ - (2L - 1)³ cells, which is 27 - 1 = 26 for level 1,
    // one more than fits.
    w->tvs_glo.jmax_stack = 25;  // layer 1 may hold 26 cells
    set_cube_layer(w, 10, 10, 10, 1, dims);
    EXPECT_EQ(w->err.status, 2);
    EXPECT_STREQ(w->err.text, "set_cube_layer: level 1 is too high\n");
    EXPECT_EQ(w->tvs_glo.stack3_count, 0);
    // The bound is the full layer, even where the grid clips it.
    tvw_clear_error(w);
    // From this corner the grid holds only 7 cells of the layer, which would fit in 25, yet the
    // call is refused.
    set_cube_layer(w, 0, 0, 0, 1, dims);
    EXPECT_EQ(w->err.status, 2);
    tvw_clear_error(w);
    // The limit is inclusive: exactly 26 places are enough for a complete layer of 26 cells.
    w->tvs_glo.jmax_stack = 26;
    set_cube_layer(w, 10, 10, 10, 1, dims);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_EQ(w->tvs_glo.stack3_count, 26);
    w->tvs_glo.jmax_stack = 5000;
    set_cube_layer(w, 25, 25, 25, 20, dims);  // 41^3 - 39^3 = 9602 cells
    EXPECT_EQ(w->err.status, 2);
    EXPECT_STREQ(w->err.text, "set_cube_layer: level 20 is too high\n");
}

TEST_F(cube_fixture, very_high_levels_are_refused)
{
    const int32_t dims[3] = {50, 50, 50};
    // The layer size equals 24 L² + 2, which first exceeds the 32-bit range at L = 9460. At 2^20 a
    // product wrapped to 32 bits would leave 2 and seem to fit, and at 2^30 even 2L overflows. The
    // bound has to be computed in a wider type or tested another way.
    for (const int32_t L : {9460, 1 << 20, 1 << 30, INT32_MAX}) {
        tvw_clear_error(w);
        set_cube_layer(w, 10, 10, 10, L, dims);
        EXPECT_EQ(w->err.status, 2) << L;
        EXPECT_EQ(w->tvs_glo.stack3_count, 0) << L;
    }
}

// ---- Segments ----------------------------------------------------------------------

TEST_F(kvshare_fixture, segment_crossings)
{
    struct row {
        const char *what;
        double p[2], q[2], r[2], s[2];
        int expected;
    };
    // Touching counts as a cut, except where the segments only share an end point. The row "apart
    // on the line of RS" has R and S on opposite sides of PQ, but P and Q on the same side of RS,
    // so testing one side alone would be wrong. The parallel row is only 1e-3 apart and must not
    // be taken for collinear.
    const row rows[] = {
        {"cross", {0, 0}, {2, 2}, {0, 2}, {2, 0}, 1},
        {"disjoint", {0, 0}, {1, 0}, {0, 1}, {1, 1}, 0},
        {"apart on the line of RS", {0, 0}, {1, 1}, {3, 0}, {0, 3.5}, 0},
        {"shared end", {0, 0}, {1, 0}, {1, 0}, {2, 3}, 0},
        {"shared end reversed", {0, 0}, {1, 0}, {5, 5}, {0, 0}, 0},
        {"end on the other segment", {0, 0}, {2, 0}, {1, 0}, {1, 3}, 1},
        {"collinear overlap", {0, 0}, {2, 0}, {1, 0}, {3, 0}, 1},
        {"collinear containment", {1, 0}, {2, 0}, {0, 0}, {3, 0}, 1},
        {"collinear apart", {0, 0}, {1, 0}, {2, 0}, {3, 0}, 0},
        {"parallel", {0, 0}, {2, 0}, {0, 1e-3}, {2, 1e-3}, 0},
        {"one side", {0, 0}, {2, 0}, {1, 1}, {1, 0.5}, 0},
    };
    for (const row &r : rows) EXPECT_EQ(AreteCoupe(w, r.p, r.q, r.r, r.s), r.expected) << r.what;
    EXPECT_TRUE(out.lines.empty());
}

TEST_F(kvshare_fixture, zero_length_segments_never_cut)
{
    // P and Q coincide at the origin, which is the midpoint of RS. The point does lie on the other
    // segment, and the answer must still be 0.
    const double p[2] = {0, 0}, q[2] = {0, 0}, r[2] = {-1, 0.5}, s[2] = {1, -0.5};
    EXPECT_EQ(AreteCoupe(w, p, q, r, s), 0);
    EXPECT_TRUE(out.lines.empty());
    // The message appears only at a high verbosity, as the silent call before shows. The segments
    // are swapped this time, so RS has the zero length.
    w->env.verb = 20;
    EXPECT_EQ(AreteCoupe(w, r, s, p, q), 0);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0], "AreteCoupe: zero length for edge PQ or RS - P -1 0.5 Q 1 -0.5 R 0 0 S 0 0\n");
}

TEST(kvshare_segments, distances_match_sampling)
{
    nv_rand r;
    nv_rand_seed(&r, 3);
    // Gives coordinates from -2 to just under 2.
    auto coordinate = [&] { return nv_rand_next(&r) / 8192.0 - 2.0; };
    for (int s = 0; s < 200; ++s) {
        double p[3], a[3], b[3];
        for (int c = 0; c < 3; ++c) {
            p[c] = coordinate();
            a[c] = coordinate();
            b[c] = coordinate();
        }
        double best = 1e300;
        // Samples 2001 points of the segment. A segment is at most about 6.93 long, so the nearest
        // sample lies within 0.0018 of the true foot, and the sampled squared distance is at most
        // about 3e-6 too large. That justifies the margin of 1e-4 below, while the exact result
        // may never be above the best sample.
        for (int step = 0; step <= 2000; ++step) {
            const double u = step / 2000.0;
            double d2 = 0.0;
            for (int c = 0; c < 3; ++c) d2 += std::pow(p[c] - (a[c] + u * (b[c] - a[c])), 2);
            best = std::min(best, d2);
        }
        double t3, d3;
        segment_distance2_3d(p, a, b, &t3, &d3);
        EXPECT_GE(t3, 0.0);
        EXPECT_LE(t3, 1.0);
        EXPECT_LE(d3, best + 1e-12);
        EXPECT_GT(d3, best - 1e-4);
        double t2, d2;
        // The plane version reads only the first two coordinates. Dropping the third can only
        // shorten a distance, hence the comparison with d3.
        segment_distance2_2d(p, a, b, &t2, &d2);
        double plane = 0.0;
        for (int c = 0; c < 2; ++c) plane += std::pow(p[c] - (a[c] + t2 * (b[c] - a[c])), 2);
        EXPECT_DOUBLE_EQ(d2, plane);
        EXPECT_LE(d2, d3 + 1e-12);
    }
    const double p[3] = {1, 2, 3}, a[3] = {0, 0, 1};
    // The values of -1 reveal a result that was never written. For a segment reduced to a point, t
    // must be 0 instead of a division by zero, and the squared distances are 1 + 4 + 4 = 9 in
    // space and 1 + 4 = 5 in the plane.
    double t = -1.0, d2 = -1.0;
    segment_distance2_3d(p, a, a, &t, &d2);
    EXPECT_EQ(t, 0.0);
    EXPECT_DOUBLE_EQ(d2, 9.0);
    segment_distance2_2d(p, a, a, &t, &d2);
    EXPECT_EQ(t, 0.0);
    EXPECT_DOUBLE_EQ(d2, 5.0);
}

// ---- Searches and sorting ----------------------------------------------------------

TEST(kvshare_search, binary_search_finds_the_first_position)
{
    nv_rand r;
    nv_rand_seed(&r, 5);
    for (int32_t n = 0; n <= 40; ++n) {
        // The search works on positions 1 to n and returns 0 for a value that is absent, so entry
        // 0 must never be reported.
        std::vector<int32_t> a(n + 1, -999);
        // Only 20 different values exist, so duplicates are certain for n above 20, and the first
        // of them has to be found. The searched values -1, 20 and 21 never occur.
        for (int32_t p = 1; p <= n; ++p) a[p] = nv_rand_next(&r) % 20;
        std::sort(a.begin() + 1, a.end());
        for (int32_t v = -1; v <= 21; ++v) {
            int32_t expected = 0;
            for (int32_t p = 1; p <= n && expected == 0; ++p)
                if (a[p] == v) expected = p;
            EXPECT_EQ(int_bsearch(a.data(), n, v), expected) << n << " " << v;
        }
    }
}

TEST(kvshare_search, interval_of_a_value_by_bisection)
{
    // Entry 0 is unused, and the six bounds start at index 1. The result i satisfies a[i] <= x <
    // a[i + 1], limited to 1 and n - 1: x = 0.5 gives 2, x = -1 gives 1 and x = 8 gives 5.
    const double a[] = {0.0, 0.0, 0.5, 1.0, 2.5, 4.0, 7.0};
    const int32_t n = 6;
    // A step of 0.125 is exact in binary, so x hits the bounds themselves and checks which side
    // they belong to.
    for (double x = -1.0; x <= 8.0; x += 0.125) {
        int32_t expected = 1;
        for (int32_t i = 1; i < n; ++i)
            if (a[i] <= x) expected = i;
        EXPECT_EQ(find_interval(x, a, n), expected) << x;
    }
    // Two bounds make a single interval, so the answer is 1 for any x.
    const double two[] = {0.0, 1.0, 2.0};
    EXPECT_EQ(find_interval(5.0, two, 2), 1);
    EXPECT_EQ(find_interval(-5.0, two, 2), 1);
}

TEST(kvshare_search, merging_labels_unites_classes_under_their_smallest_index)
{
    const int32_t n = 25;
    std::vector<int32_t> labels(n + 1), parent(n + 1);
    // In the beginning each entry is its own class. `parent` is an independent union-find used as
    // the reference.
    for (int32_t k = 0; k <= n; ++k) labels[k] = parent[k] = k;
    auto root = [&](int32_t k) {
        while (parent[k] != k) k = parent[k];
        return k;
    };
    nv_rand r;
    nv_rand_seed(&r, 11);
    for (int s = 0; s < 40; ++s) {
        const int32_t i = 1 + nv_rand_next(&r) % n;
        const int32_t j = 1 + nv_rand_next(&r) % n;
        // The whole class must follow, not just the two entries: after joining 4 with 9, joining 9
        // with 2 has to give entry 4 the label 2 as well. The draws also join an entry with itself
        // or with its own class, which must change nothing.
        merge_labels(labels.data(), n, i, j);
        const int32_t ri = root(i), rj = root(j);
        // Hanging the larger root under the smaller keeps the smallest index of a class at its
        // root.
        parent[std::max(ri, rj)] = std::min(ri, rj);
        for (int32_t k = 1; k <= n; ++k) {
            int32_t smallest = k;
            for (int32_t m = 1; m <= n; ++m)
                if (root(m) == root(k)) smallest = std::min(smallest, m);
            ASSERT_EQ(labels[k], smallest) << "step " << s << " entry " << k;
        }
    }
    // Labels start at 1, so entry 0 has to stay as it was.
    EXPECT_EQ(labels[0], 0);
}

TEST(kvshare_search, heapsort_matches_std_sort)
{
    nv_rand r;
    nv_rand_seed(&r, 13);
    for (int32_t n = 0; n <= 70; ++n) {
        std::vector<int32_t> a(n + 1);
        // The sort covers positions 1 to n only. The comparison below includes entry 0, so a sort
        // that touched this marker would fail.
        a[0] = 12345;
        // The range is narrower than n on purpose, to give repeated and negative values. For n =
        // 40, forty numbers fall between -10 and 10. The empty and one-element arrays are covered
        // too.
        for (int32_t p = 1; p <= n; ++p) a[p] = nv_rand_next(&r) % (n / 2 + 1) - n / 4;
        std::vector<int32_t> expected = a;
        std::sort(expected.begin() + 1, expected.end());
        heapsort_int(a.data(), n);
        EXPECT_EQ(a, expected) << n;
    }
}

}  // namespace
