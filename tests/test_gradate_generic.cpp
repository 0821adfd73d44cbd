// Size gradation on edge graphs: the cases of single edges (equal sizes,
// the gradation floor, fixed ends and the priority to small edges, a field
// that already satisfies the goal, no iterations), random graphs where every
// edge ends within the goal unless its larger end is fixed, the volume form
// with extra points, and the histogram report.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "classicmodel/gradate_generic.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/settings.h"
#include "support/message_sink.h"

namespace {

struct gradate : nvtest::workspace_fixture {
    std::vector<double> L;

    void SetUp() override
    {
        nvtest::workspace_fixture::SetUp();
        tvs_set_defaults(w);
        kv2d_set_defaults(w);
        w->tvsenv.gradation_iterations = 2;
        w->env.gradation = 1.2;
    }
    void TearDown() override
    {
        share_glo_free(w);
        nvtest::workspace_fixture::TearDown();
    }
    // The edge stack of the pairs with their lengths (in stack order).
    void edges(int32_t n, const std::vector<std::array<int32_t, 2>> &pairs, const std::vector<double> &lengths)
    {
        ASSERT_EQ(share_glo_init(w, n, static_cast<int32_t>(pairs.size()) + 1), 0);
        for (const auto &p : pairs) stock_a(w, p[0], p[1]);
        ASSERT_EQ(w->share_glo.count, static_cast<int32_t>(pairs.size()));
        L.assign(pairs.size() + 1, 0.0);
        // lengths are given per pair; the stack keeps the pairs in order
        for (int32_t e = 1; e <= w->share_glo.count; ++e) L[e] = lengths[e - 1];
    }
    // The largest log-gradation of an edge whose larger end is free.
    double worst(const std::vector<double> &h, const std::vector<int32_t> *fixed = nullptr) const
    {
        double x = 0;
        const tvw_share_glo &s = w->share_glo;
        for (int32_t e = 1; e <= s.count; ++e) {
            const int32_t a = s.list[3 * (e - 1) + 1], b = s.list[3 * (e - 1) + 2];
            const int32_t big = h[a] > h[b] ? a : b, small = big == a ? b : a;
            if (fixed && (*fixed)[big] != 0) continue;
            const double r = h[big] / h[small];
            if (r < 1.000001) continue;
            const double lambda = (r - 1) / h[big] / std::log(r) * L[e];
            x = std::fmax(x, std::log(r) / lambda);
        }
        return x;
    }
};

TEST_F(gradate, single_edge_cases)
{
    edges(2, {{1, 2}}, {1.0});
    {
        SCOPED_TRACE("equal sizes");
        std::vector<double> h{0, 1.0, 1.000001};
        gradate_generic(w, h.data(), nullptr, 2, L.data());
        EXPECT_EQ(h[2], 1.000001);
    }
    {
        SCOPED_TRACE("gradation floor");
        w->env.gradation = 1.0;
        std::vector<double> h{0, 0.1, 10.0};
        gradate_generic(w, h.data(), nullptr, 2, L.data());
        EXPECT_DOUBLE_EQ(w->env.gradation, 1.01);
        EXPECT_LT(h[2], 10.0);
        EXPECT_DOUBLE_EQ(h[1], 0.1);
        EXPECT_LE(worst(h), std::log(1.01) + 0.001);
        w->env.gradation = 1.2;
    }
    {
        SCOPED_TRACE("fixed larger end");
        std::vector<double> h{0, 0.1, 1.0};
        std::vector<int32_t> fixed{0, 0, 1};
        gradate_generic(w, h.data(), fixed.data(), 2, L.data());
        EXPECT_DOUBLE_EQ(h[2], 1.0);
        EXPECT_GT(h[1], 0.1);
        EXPECT_EQ(fixed[1], 2);
        EXPECT_LE(worst(h), std::log(1.2) + 0.001);
        w->sizes.prioritize_small_edges = 1;
        h = {0, 0.1, 1.0};
        fixed = {0, 0, 1};
        gradate_generic(w, h.data(), fixed.data(), 2, L.data());
        EXPECT_DOUBLE_EQ(h[1], 0.1);
        EXPECT_EQ(fixed[1], 0);
        w->sizes.prioritize_small_edges = 0;
    }
    {
        SCOPED_TRACE("already graded");
        w->env.verb = 20;
        out.lines.clear();
        std::vector<double> h{0, 1.0, 1.1};
        EXPECT_EQ(gradate_generic(w, h.data(), nullptr, 2, L.data()), 0);
        EXPECT_DOUBLE_EQ(h[2], 1.1);
        EXPECT_TRUE(out.sent("Goal 1.2 = exp(0.182322) | End of loop after 0 iterations\n"));
    }
    {
        SCOPED_TRACE("no iterations");
        w->tvsenv.gradation_iterations = 0;
        out.lines.clear();
        std::vector<double> h{0, 0.1, 10.0};
        gradate_generic(w, h.data(), nullptr, 2, L.data());
        EXPECT_DOUBLE_EQ(h[2], 10.0);
        ASSERT_EQ(out.lines.size(), 1u);
        EXPECT_EQ(out.lines[0], "gradate_generic: gradation 1.2\n");
    }
}

// Random graphs: every edge ends within ln g + 0.001 unless its larger end
// is fixed, fixed sizes stay and, without fixed points, no size grows.
TEST_F(gradate, random_graphs_end_within_the_goal)
{
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const int32_t n = 30 + round * 5;
        std::uniform_int_distribution<int32_t> pick(1, n);
        std::uniform_real_distribution<double> size(0.01, 1.0), length(0.01, 0.5), coin(0, 1);
        std::vector<std::array<int32_t, 2>> pairs;
        std::vector<double> lengths;
        std::vector<std::vector<bool>> seen(n + 1, std::vector<bool>(n + 1));
        for (int32_t k = 0; k < 3 * n; ++k) {
            int32_t a = pick(rng), b = pick(rng);
            if (a == b || seen[std::min(a, b)][std::max(a, b)]) continue;
            seen[std::min(a, b)][std::max(a, b)] = true;
            pairs.push_back({a, b});
            lengths.push_back(length(rng));
        }
        share_glo_free(w);
        edges(n, pairs, lengths);
        std::vector<double> h(n + 1);
        std::vector<int32_t> fixed(n + 1, 0);
        for (int32_t i = 1; i <= n; ++i) {
            h[i] = size(rng);
            if (coin(rng) < 0.1) fixed[i] = 1;
        }
        const std::vector<double> before = h;
        const std::vector<int32_t> fixed_before = fixed;
        w->env.gradation = 1.1 + 0.05 * (round % 5);
        gradate_generic(w, h.data(), round % 2 ? fixed.data() : nullptr, n, L.data());
        // a larger end fixed, or enlarged (marked 2) for a fixed neighbour, may
        // stay above the goal
        EXPECT_LE(worst(h, round % 2 ? &fixed : nullptr), std::log(w->env.gradation) + 0.001);
        for (int32_t i = 1; i <= n; ++i) {
            if (round % 2 && fixed_before[i] == 1) {
                EXPECT_EQ(h[i], before[i]) << i;
            }
            if (!(round % 2)) {
                EXPECT_LE(h[i], before[i]) << i;
            }
        }
    }
}

// The volume form: the goal is the volume gradation, extra points are never
// fixed and the largest change is reported.
TEST_F(gradate, edges_form_grades_extra_points_to_the_volume_goal)
{
    edges(3, {{1, 2}, {2, 3}}, {0.5, 0.5});
    w->sizes.volume_gradation = 1.5;
    std::vector<double> h{0, 0.05, 1.0, 2.0};
    std::vector<int32_t> fixed{0, 0, 1};
    double change = -1;
    gradate_generic_edges(w, h.data(), 2, 1, fixed.data(), L.data(), &change);
    EXPECT_DOUBLE_EQ(h[2], 1.0);  // fixed workspace point
    EXPECT_LT(h[3], 2.0);         // the extra point shrank
    EXPECT_GT(h[1], 0.05);        // the small end of the fixed point grew
    EXPECT_EQ(fixed[1], 2);
    EXPECT_GT(change, 0.0);
    EXPECT_LE(worst(h, nullptr), std::log(1.5) + 0.001 + 1e-9);
}

TEST_F(gradate, print_reports_the_histogram)
{
    edges(3, {{1, 2}, {2, 3}}, {1.0, 4.0});
    const std::vector<double> values{0, 1.0, 4.0};
    gradate_print(w, values.data(), 3);
    EXPECT_TRUE(out.sent("number of edges    2\n"));
    EXPECT_TRUE(out.sent("number of points where gradation > required gradation: 1\n"));
    EXPECT_TRUE(out.sent("maximum gradation 4 at point 2\n"));
    EXPECT_TRUE(out.sent("0.2 < 1/grad <= 0.3 | grad >=  3.333 |        1 0.333 "));
}

}  // namespace
