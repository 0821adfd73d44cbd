// The post-processor's pass driver with recording operators: the order of
// the passes for each set of options, the intersection repair's memory
// warning, the statistics of `valid` mode and the bounded max-size rounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "postproc/mpp_passes.h"
#include "support/models.h"
#include "support/mpp_run.h"

namespace {

// The operators capture nothing, so their log sits at namespace scope. SetUp empties it, and each
// pass that runs appends its label, which makes the vector the order of the passes.
std::vector<std::string> calls;
// The status that record_repair hands back. A test sets it after SetUp, which puts it back to 0,
// to play a repair that fails.
int repair_status = 0;
// Counts every call of record_split, whereas the log gets an entry for the first one alone. A
// refinement over a whole mesh thus adds a single line to the expected order.
int64_t split_calls = 0;

// A lambda without captures that logs its label and reports success. It leaves the mesh untouched,
// so the passes that follow see the context as the driver left it.
#define RECORD(name)                     \
    [](mpp_context *) {                  \
        calls.push_back(name);           \
        return 0;                        \
    }

// The flag is read at the moment of the call, so the label tells how the driver had set it for
// that run. With the defaults the first run logs "swap1" and the second "swap2+i", which shows
// that the flag is off for the one and on again for the other.
int record_swap(mpp_context *ctx, int32_t second)
{
    // The first run works without the intersection checks.
    const bool checks = (ctx->option_flags & MPP_CORRECT_INTERSECTIONS) != 0;
    calls.push_back(std::string(second ? "swap2" : "swap1") + (checks ? "+i" : ""));
    return 0;
}

int record_collapse(mpp_context *, int32_t second)
{
    calls.push_back(second ? "collapse2" : "collapse1");
    return 0;
}

int record_repair(mpp_context *ctx)
{
    // The recorded "grid" pass creates nothing, so a grid found here was not made by the operator
    // table. The label shows whether one existed when the repair started.
    calls.push_back(ctx->intersection_grid ? "repair(grid)" : "repair");
    return repair_status;
}

int record_split(mpp_context *, uint32_t, uint32_t, uint32_t, double t, double, int32_t *inserted, int32_t *)
{
    // The old value is tested before the increment, so the first call after a reset is the one
    // that gets logged. Its label also records whether the side was cut at its middle.
    if (split_calls++ == 0) calls.push_back(t == 0.5 ? "split(0.5)" : "split");
    *inserted = 1;  // a split that leaves the side as long as it was
    return 0;
}

mpp_operators recording_operators()
{
    // Operators that are not assigned below stay empty. The centre split is one of them, and the
    // test that needs it adds its own recorder.
    mpp_operators ops = {};
    ops.fill_intersection_grid = RECORD("grid");
    // This operator returns nothing, so it is written out by hand: the RECORD lambda returns an
    // int.
    ops.compute_element_normals = [](mpp_context *) { calls.push_back("normals"); };
    ops.split_edge = record_split;
    ops.swap_sweep = record_swap;
    ops.collapse_bad_elements = record_collapse;
    ops.remove_ghost_vertices = RECORD("ghosts");
    ops.remove_tiny_edges = RECORD("tiny");
    ops.correct_pinches = RECORD("pinches");
    ops.split_duplicate_elements = RECORD("duplicates");
    ops.repair_intersections = record_repair;
    ops.chordal_refinement = RECORD("chordal");
    ops.build_quadratic_nodes = RECORD("quadratic");
    ops.number_periodic_nodes = RECORD("periodic_numbers");
    ops.align_periodic_nodes = RECORD("periodic_align");
    ops.correct_jacobians = RECORD("jacobians1");
    ops.split_invalid_quads = RECORD("split_quads");
    ops.straighten_jacobians = RECORD("jacobians2");
    ops.list_invalid_jacobians = RECORD("list_jacobians");
    return ops;
}

// Meshes a box at a global size of 0.5 and prepares the post-processor's context, so the driver
// works on a real mesh while the recorders stand in for the operators. The order in SetUp matters:
// the model and its sizes come before the mesh, the mesh before the context, and the context
// before its preparation.
struct MppPasses : nvtest::mpp_run_fixture {
    void SetUp() override
    {
        nvtest::mpp_run_fixture::SetUp();
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_box(context)), 0);
        set("physical_size_mode", "global");
        set("global_physical_size", "0.5");
        ASSERT_EQ(mesh_model(), 0);
        ASSERT_EQ(build_context(), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        // These variables outlive a test, so whatever an earlier one recorded or set has to go
        // before the next one counts.
        calls.clear();
        repair_status = 0;
        split_calls = 0;
    }
    int run()
    {
        const mpp_operators ops = recording_operators();
        return mpp_run_passes_with(ctx, &ops);
    }
};

// One row of the table: configure changes the prepared context before the run, and calls is the
// complete log expected from it. A pass that is missing, added or moved makes the comparison fail.
struct order_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*configure)(mpp_context *);
    std::vector<std::string> calls;
};

// The part of the log that most rows share. The anisotropic row leaves it out, and the row with
// pinches puts one pass before it.
const std::vector<std::string> first_optimisation = {"swap1", "collapse1", "swap1"};

// Appends the lists in the order given, so a row can put the shared start between or before passes
// of its own.
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

class PassOrder : public MppPasses, public ::testing::WithParamInterface<order_case> {};

TEST_P(PassOrder, FollowsTheOptions)
{
    GetParam().configure(ctx);
    EXPECT_EQ(run(), 0);
    // The left side is the log at namespace scope, the right side the row's own list of the same
    // name.
    EXPECT_EQ(calls, GetParam().calls);
}

// Reading the rows against the defaults shows what each option governs. Without optimisation the
// second swap and collapse runs go but the first ones stay, while the anisotropic flag removes
// both. Quadrangles drop the grid, the normals and the repair yet keep "+i", as the intersection
// flag is still set; switching that flag off drops the same three passes and the "+i" too.
INSTANTIATE_TEST_SUITE_P(
    Options, PassOrder,
    ::testing::Values(
        order_case{"defaults", [](mpp_context *) {},
                   join({first_optimisation,
                         {"duplicates", "grid", "normals", "repair(grid)", "ghosts", "tiny", "swap2+i", "collapse2",
                          "swap2+i", "tiny"}})},
        order_case{"optimisation_off", [](mpp_context *c) { c->option_flags &= ~uint32_t(MPP_OPTIMISATION); },
                   join({first_optimisation, {"duplicates", "grid", "normals", "repair(grid)", "ghosts", "tiny", "tiny"}})},
        order_case{"anisotropic", [](mpp_context *c) { c->option_flags |= MPP_ANISOTROPIC; },
                   {"duplicates", "grid", "normals", "repair(grid)", "ghosts", "tiny", "tiny"}},
        order_case{"quadrangles", [](mpp_context *c) { c->mode_flags |= MPP_HAS_QUADS; },
                   join({first_optimisation,
                         {"duplicates", "ghosts", "tiny", "swap2+i", "collapse2", "swap2+i", "tiny"}})},
        order_case{"forced_max_size",
                   [](mpp_context *c) {
                       // The size and its square are separate fields and are set together: 1e-3
                       // squared is 1e-6. The row expects the splits after the repair and before
                       // the ghost removal.
                       c->forced_max_size = 1e-3;
                       c->forced_max_size_squared = 1e-6;
                   },
                   join({first_optimisation,
                         {"duplicates", "grid", "normals", "repair(grid)", "split(0.5)", "ghosts", "tiny", "swap2+i",
                          "collapse2", "swap2+i", "tiny"}})},
        order_case{"quadratic",
                   [](mpp_context *c) {
                       // Order 2 brings in the quadratic nodes right after the repair, followed by
                       // the first Jacobian correction. The quad splitting, the second correction
                       // and the listing come at the very end, after the second optimisation.
                       c->element_order = 2;
                       c->option_flags |= MPP_CORRECT_JACOBIAN | MPP_JACOBIAN_SPLIT_QUADS;
                       c->option_flags &= ~uint32_t(MPP_JACOBIAN_RESPECT_GEOMETRY);
                   },
                   join({first_optimisation,
                         {"duplicates", "grid", "normals", "repair(grid)", "quadratic", "jacobians1", "ghosts", "tiny",
                          "swap2+i", "collapse2", "swap2+i", "tiny", "split_quads", "jacobians2", "list_jacobians"}})},
        order_case{"intersections_off", [](mpp_context *c) { c->option_flags &= ~uint32_t(MPP_CORRECT_INTERSECTIONS); },
                   join({first_optimisation,
                         {"duplicates", "ghosts", "tiny", "swap2", "collapse2", "swap2", "tiny"}})},
        order_case{"pinches_and_chordal_error",
                   [](mpp_context *c) {
                       // One unmatched side is enough to bring in the pinch correction, which runs
                       // ahead of the first optimisation. The chordal error adds its refinement
                       // between the repair and the ghost removal.
                       c->unmatched_side_count = 1;
                       c->forced_chordal_error = 0.1;
                   },
                   join({{"pinches"},
                         first_optimisation,
                         {"duplicates", "grid", "normals", "repair(grid)", "chordal", "ghosts", "tiny", "swap2+i",
                          "collapse2", "swap2+i", "tiny"}})}),
    [](const ::testing::TestParamInfo<order_case> &info) { return std::string(info.param.name); });

// The status -5 is not fatal: the driver turns it into a result of 1 and one warning, and carries
// on.
TEST_F(MppPasses, ARepairOutOfMemoryWarnsAndGoesOn)
{
    repair_status = -5;
    EXPECT_EQ(run(), 1);
    int warnings = 0;
    // The code and the whole text must both match, so another message under the same code is not
    // counted.
    for (const auto &m : messages)
        warnings += m.code == 3003000 &&
                    m.text == "Not enough memory for intersection prevention algorithm. Abort the process.\n";
    EXPECT_EQ(warnings, 1);
    // The passes after the repair still ran.
    ASSERT_FALSE(calls.empty());
    // With the default options the log ends with the second "tiny", so finding it last shows that
    // the run reached its end.
    EXPECT_EQ(calls.back(), "tiny");
}

// Any pass logged after the repair would take its place at the back of the log. The driver must
// also hand the -1 through unchanged, where -5 became 1.
TEST_F(MppPasses, AFailingRepairStopsThePasses)
{
    repair_status = -1;
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(calls.back(), "repair(grid)");
}

TEST_F(MppPasses, ValidModeSendsTheSevenStatisticsInOrder)
{
    ctx->mode_flags |= MPP_VALID;
    // The recorders change no counter, so the two values set here come out as they are and the
    // other five stay 0. Using 3 and 2 makes a mix-up between the two visible.
    ctx->swap_count = 3;
    ctx->pinch_count = 2;
    // Drops what meshing and preparation have sent, so the list below holds output of this run.
    messages.clear();
    ASSERT_EQ(run(), 0);
    std::vector<std::string> lines;
    for (const auto &m : messages)
        if (m.code == 0 && m.source == "TarNel") lines.push_back(m.text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "VALID.Tavor.mpp.operation.edge_swaped.count = 3\n",
                         "VALID.Tavor.mpp.operation.edge_collapsed.count = 0\n",
                         "VALID.Tavor.mpp.operation.ghost_removed.count = 0\n",
                         "VALID.Tavor.mpp.operation.vertices_inserted = 0\n",
                         "VALID.Tavor.mpp.corrections.folding.count = 0\n",
                         "VALID.Tavor.mpp.corrections.pinch.count = 2\n",
                         "VALID.Tavor.mpp.operation.quadratic.quadrangle.split.count = 0\n",
                     }));
}

TEST_F(MppPasses, TheMaxSizeRoundsStopAfterTheFifth)
{
    // Every side is too long and the split leaves it so: each round tries
    // every side of every live triangle (a side split is not remembered).
    ctx->forced_max_size = 1e-3;
    ctx->forced_max_size_squared = 1e-6;
    const mpp_operators ops = recording_operators();
    ASSERT_EQ(mpp_refine_max_size(ctx, &ops), 0);
    // Counting after the refinement is sound because record_split leaves the elements alone. With
    // 10 live triangles and 5 rounds the expected number would be 5 * 3 * 10 = 150; a side between
    // two triangles is tried from both.
    int32_t live = 0;
    for (int32_t e = 1; e <= ctx->element_count; ++e) live += mpp_element_live(ctx->elements[e - 1]);
    EXPECT_EQ(split_calls, int64_t(MPP_MAX_SIZE_ROUNDS) * 3 * live);
    // Sides within the size are split by no round.
    split_calls = 0;
    ctx->forced_max_size = 10.0;
    ctx->forced_max_size_squared = 100.0;
    ASSERT_EQ(mpp_refine_max_size(ctx, &ops), 0);
    EXPECT_EQ(split_calls, 0);
    // Quadrangles are never refined.
    ctx->forced_max_size_squared = 1e-6;
    ctx->mode_flags |= MPP_HAS_QUADS;
    ASSERT_EQ(mpp_refine_max_size(ctx, &ops), 0);
    EXPECT_EQ(split_calls, 0);
}

TEST_F(MppPasses, TheIntersectionListsLoseTheirDeletedEntries)
{
    ctx->intersecting_elements = int_array_new(4);
    ASSERT_NE(ctx->intersecting_elements, nullptr);
    for (int32_t id : {1, 2, 3}) ASSERT_TRUE(int_array_append(ctx->intersecting_elements, id));
    // The context keeps its own count beside the array, so a list filled by hand needs it set too.
    ctx->intersecting_element_count = 3;
    // Ids start at 1 and the array at 0, so this deletes the element with id 2. The list 1, 2, 3
    // must close up to 1, 3 in the old order.
    ctx->elements[1].flags |= MPP_DELETED_ELEMENT;
    ASSERT_EQ(mpp_compact_intersection_lists(ctx), 0);
    EXPECT_EQ(ctx->intersecting_element_count, 2);
    EXPECT_EQ(ctx->intersecting_elements->data[0], 1);
    EXPECT_EQ(ctx->intersecting_elements->data[1], 3);
    EXPECT_EQ(ctx->intersecting_edge_count, 0);
}

}  // namespace

namespace {

// Kept apart from split_calls so that side splits and centre splits can each be compared with
// their own expected number.
int64_t centre_splits = 0;

// Reports no insertion and changes nothing, so the triangles counted before the run are still the
// ones the pass meets.
int record_centre(mpp_context *, uint32_t, int32_t *inserted)
{
    ++centre_splits;
    *inserted = 0;
    return 0;
}

TEST_F(MppPasses, OverconstrainedTrianglesAreSplitWhereTwoTaggedCadEdgesMeetNarrowly)
{
    // The live triangles with two sides on tagged CAD edges: on the box they
    // meet at right angles, within the limit of 30 degrees (|cos 90| = 0 <=
    // cos 30), so each has its free side split; three such sides give a
    // centre split.
    int64_t expected = 0, three = 0;
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &e = ctx->elements[id - 1];
        if (!mpp_element_live(e) || e.vertex_count != 3) continue;
        int constrained = 0;
        for (int i = 0; i < 3; ++i) {
            const uint32_t side[2] = {e.vertices[i], e.vertices[(i + 1) % 3]};
            // An edge id of 0 means that the side has no such edge. The test for it comes first in
            // the next line, because ids start at 1 and 0 would index before the array.
            const uint32_t edge = mpp_find_edge_on_cad_edge(ctx, side);
            constrained += edge != 0 && ctx->edges[edge - 1].tag != 0;
        }
        // Exactly two constrained sides leave one free side to split. A triangle with three has
        // none and goes into the other count.
        expected += constrained == 2;
        three += constrained == 3;
    }
    // Without such a triangle the comparisons below would hold with nothing tested.
    ASSERT_GT(expected, 0);
    mpp_operators ops = recording_operators();
    ops.split_triangle_at_centre = record_centre;
    // The limit is given in radians: 30 degrees is about 0.5236.
    ctx->overconstrained_angle = 30.0 * 3.14159265359 / 180.0;
    ASSERT_EQ(mpp_split_overconstrained(ctx, &ops), 0);
    EXPECT_EQ(split_calls, expected);
    EXPECT_EQ(centre_splits, three);
    EXPECT_NE(ctx->split_vertices, nullptr);
    EXPECT_NE(ctx->split_edges, nullptr);
}

}  // namespace
