// The order check of the intersection grid's chains that the repair pass's
// first round walks lean on: grids built entry by entry, in the fill's
// layout and in others, on one thread and on several.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/grid.h"
#include "postproc/mpp_repair_scan.h"

namespace {

// Items along a row of cells: each inserted into cells [first, last] of x.
struct insertion {
    int first, last;
    int32_t item;
};

// Enough items for the check to run on several chunks, its chunks' first
// entries falling inside the entries of one item.
constexpr int32_t MANY = 20011;
constexpr int CELLS = 8;

std::vector<insertion> fill_order(int32_t elements, int32_t wires)
{
    std::vector<insertion> out;
    for (int32_t id = 1; id <= elements; ++id) {
        const int first = id % (CELLS - 2);
        out.push_back({first, first + id % 3, id});
    }
    for (int32_t w = 1; w <= wires; ++w) out.push_back({0, CELLS - 1, -w});
    return out;
}

struct order_case {
    const char *name;
    std::function<std::vector<insertion>()> build;
    bool ordered;
};

const order_case ORDER_CASES[] = {
    {"fill_order", [] { return fill_order(MANY, 3); }, true},
    {"fill_order_without_wires", [] { return fill_order(MANY, 0); }, true},
    // Each cell's chain decreasing although the entries are not in id
    // order: the odd ids in one cell, then the even ones in another.
    {"decreasing_chains_out_of_id_order",
     [] {
         std::vector<insertion> out;
         for (int32_t id = 1; id <= MANY; id += 2) out.push_back({0, 0, id});
         for (int32_t id = 2; id <= MANY; id += 2) out.push_back({1, 1, id});
         return out;
     },
     true},
    {"elements_in_falling_id_order",
     [] {
         std::vector<insertion> out;
         for (int32_t id = MANY; id >= 1; --id) out.push_back({0, 1, id});
         return out;
     },
     false},
    // The fill's layout but one late element entered again in its cells.
    {"element_entered_twice",
     [] {
         std::vector<insertion> out = fill_order(MANY, 0);
         out.push_back(out[MANY - 2]);
         return out;
     },
     false},
    // An element of one cell (id 3k) entered again just after itself.
    {"element_twice_in_a_row",
     [] {
         std::vector<insertion> out = fill_order(MANY, 0);
         const size_t k = 3 * (MANY / 6) - 1;
         out.insert(out.begin() + static_cast<std::ptrdiff_t>(k), out[k]);
         return out;
     },
     false},
    // A wire edge entered before the elements of its cells.
    {"wire_edge_first",
     [] {
         std::vector<insertion> out = fill_order(MANY, 0);
         out.insert(out.begin(), {0, CELLS - 1, -1});
         return out;
     },
     false},
};

TEST(MppScanOrderedEntries, GivesTheEntryCountExactlyWhenEveryChainIsOrdered)
{
    const double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {CELLS, 1.0, 1.0};
    for (const order_case &c : ORDER_CASES) {
        const std::vector<insertion> insertions = c.build();
        grid3d *g = grid3d_new(lo, hi, CELLS, static_cast<int>(3 * insertions.size()));
        ASSERT_NE(g, nullptr);
        ASSERT_EQ(g->nx, CELLS);
        for (const insertion &in : insertions) {
            const int c0[3] = {in.first, 0, 0}, c1[3] = {in.last, 0, 0};
            ASSERT_EQ(grid3d_insert_cells(g, c0, c1, in.item), 0);
        }
        for (const int32_t threads : {1, 4})
            EXPECT_EQ(mpp_scan_ordered_entries(g, threads), c.ordered ? g->count : 0)
                << c.name << " on " << threads << " threads";
        grid3d_free(g);
    }
}

}  // namespace
