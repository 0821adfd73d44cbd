// The self-intersection repair pass on meshed models: what it finds, what it
// repairs, what it lists and reports, and how a spent budget or an interrupt
// ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/vec3.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair.h"
#include "postproc/mpp_repair_undo.h"
#include "postproc/mpp_split.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_run.h"
#include "suite/alloc_testing.h"

namespace {

constexpr int32_t PROGRESS = MPP_MESSAGE_CODE_BASE + 9001;
constexpr int32_t LEFT = MPP_MESSAGE_CODE_BASE + MPP_INTERSECTIONS_LEFT_WARNING;

struct quality_figures {
    double min = 1.0, mean = 0.0;
    double band = 0.0;  // share of element sides in [h / sqrt 2, h sqrt 2]
};

quality_figures shape_quality(const mpp_context *ctx, double h = 0.0)
{
    quality_figures f;
    int32_t n = 0, sides = 0, in_band = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el) || el.vertex_count != 3) continue;
        const double *p[3];
        for (int k = 0; k < 3; ++k) p[k] = ctx->vertices[el.vertices[k] - 1].xyz;
        const double q = nvtest::triangle_shape(p[0], p[1], p[2]);
        f.min = std::min(f.min, q);
        f.mean += q;
        ++n;
        for (int k = 0; k < 3; ++k) {
            const double l = std::sqrt(vec3_dist2(p[k], p[(k + 1) % 3]));
            ++sides;
            in_band += l >= h / std::sqrt(2.0) && l <= h * std::sqrt(2.0);
        }
    }
    if (n) f.mean /= n;
    if (sides) f.band = static_cast<double>(in_band) / sides;
    return f;
}

// Every pair of live triangles and every triangle against every live wire
// edge, with the pass's own tests on freshly computed normals.
struct crossing_scan {
    std::set<uint32_t> elements, edges;
};

crossing_scan brute_force_scan(mpp_context *ctx)
{
    mpp_compute_element_normals(ctx);
    const double tol = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
    crossing_scan s;
    for (int32_t i = 1; i <= ctx->element_count; ++i) {
        if (!mpp_element_live(ctx->elements[i - 1])) continue;
        for (int32_t j = i + 1; j <= ctx->element_count; ++j) {
            if (!mpp_element_live(ctx->elements[j - 1])) continue;
            if (mpp_element_pair_test(ctx, static_cast<uint32_t>(i), static_cast<uint32_t>(j), tol)) {
                s.elements.insert(static_cast<uint32_t>(i));
                s.elements.insert(static_cast<uint32_t>(j));
            }
        }
        for (int32_t w = 1; w <= ctx->edge_count; ++w) {
            const mpp_edge &e = ctx->edges[w - 1];
            if (!mpp_edge_live(e) || e.location_count != 1 ||
                ctx->edge_locations[e.locations[0]].kind != MPP_EDGE_ON_WIRE)
                continue;
            if (mpp_element_wire_edge_test(ctx, static_cast<uint32_t>(i), static_cast<uint32_t>(w), tol)) {
                s.elements.insert(static_cast<uint32_t>(i));
                s.edges.insert(static_cast<uint32_t>(w));
            }
        }
    }
    return s;
}

std::set<uint32_t> listed(const int_array *list, int32_t count)
{
    std::set<uint32_t> out;
    for (int32_t i = 0; list && i < count; ++i) out.insert(static_cast<uint32_t>(list->data[i]));
    return out;
}

struct MppRepair : nvtest::mpp_run_fixture {
    int32_t stop_after_progress = 0;  // interrupt once this many repair progress messages came
    int32_t interrupt_calls = 0;

    void prepare_model(norvane_cad *(*build)(norvane_context *, const nvtest::model_options &), double h)
    {
        ASSERT_EQ(norvane_tarnel_set_cad(session, build(context, {})), 0);
        set_global_size(h);
        ASSERT_EQ(mesh_model(), 0);
        ASSERT_NO_FATAL_FAILURE(fresh_context());
        ctx->intersection_budget = 60.0;
        messages.clear();
    }
    // A new context from the meshed model, prepared for the passes.
    void fresh_context()
    {
        ASSERT_EQ(build_context(), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ctx->progress_start = 0.0;
        ctx->progress_end = 100.0;
        ctx->mode_flags |= MPP_VALID;
    }
    int repair()
    {
        int status = mpp_new_intersection_grid(ctx);
        if (!status) status = mpp_fill_intersection_grid(ctx);
        if (status) return status;
        mpp_compute_element_normals(ctx);
        return mpp_repair_intersections(ctx);
    }
    int32_t repair_progress_count() const
    {
        int32_t n = 0;
        for (const auto &m : messages)
            if (m.code == PROGRESS && m.text.find("post processing progress") != std::string::npos) ++n;
        return n;
    }
    const nvtest::received_message *find(int32_t code) const
    {
        for (const auto &m : messages)
            if (m.code == code) return &m;
        return nullptr;
    }
    std::string statistic(const char *name) const
    {
        const std::string prefix = std::string("VALID.Tavor.mpp.") + name + " = ";
        for (const auto &m : messages)
            if (m.text.rfind(prefix, 0) == 0) return m.text.substr(prefix.size());
        return "";
    }
    // Every crossing of the output is listed; the warning counts the lists.
    void expect_crossings_listed()
    {
        const crossing_scan left = brute_force_scan(ctx);
        const std::set<uint32_t> elements = listed(ctx->intersecting_elements, ctx->intersecting_element_count);
        const std::set<uint32_t> edges = listed(ctx->intersecting_edges, ctx->intersecting_edge_count);
        for (uint32_t e : left.elements) EXPECT_TRUE(elements.count(e)) << "crossing element " << e << " not listed";
        for (uint32_t w : left.edges) EXPECT_TRUE(edges.count(w)) << "crossing wire edge " << w << " not listed";
        for (uint32_t e : elements) EXPECT_TRUE(mpp_element_live(ctx->elements[e - 1]));
        const int32_t total = ctx->intersecting_element_count + ctx->intersecting_edge_count;
        const nvtest::received_message *warning = find(LEFT);
        if (total == 0) {
            EXPECT_EQ(warning, nullptr);
        } else {
            ASSERT_NE(warning, nullptr);
            ASSERT_EQ(warning->integers.size(), 1u);
            EXPECT_EQ(warning->integers[0], total);
            char text[128];
            std::snprintf(text, sizeof text, "Warning : %d intersection(s) may be still present in the resulting mesh\n",
                          total);
            EXPECT_EQ(warning->text, text);
        }
    }
};

// One detection over the mesh finds nothing to repair: no round runs after
// it, and nothing is listed.
TEST_F(MppRepair, AMeshWithoutIntersectionsIsScannedOnceAndListsNothing)
{
    prepare_model(nvtest::make_box, 0.25);
    const int32_t elements = ctx->element_count;
    ASSERT_EQ(repair(), 0);
    EXPECT_EQ(ctx->intersection_grid, nullptr);
    // The detection's progress, then the final one.
    EXPECT_EQ(repair_progress_count(), 2);
    EXPECT_EQ(ctx->element_count, elements);
    EXPECT_EQ(ctx->intersecting_element_count, 0);
    EXPECT_EQ(ctx->intersecting_elements, nullptr);
    EXPECT_EQ(ctx->intersecting_edge_count, 0);
    EXPECT_EQ(find(LEFT), nullptr);
    EXPECT_EQ(statistic("intersection_first.count"), "0\n");
    EXPECT_EQ(statistic("intersection.count"), "0\n");
    EXPECT_NE(statistic("intersection_tested.count"), "0\n");
}

// The same cells, chains and entries.
void expect_same_grid(const grid3d *a, const grid3d *b)
{
    ASSERT_TRUE(a && b);
    ASSERT_EQ(std::make_tuple(a->nx, a->ny, a->nz, a->cell_count, a->count),
              std::make_tuple(b->nx, b->ny, b->nz, b->cell_count, b->count));
    EXPECT_TRUE(std::equal(a->heads, a->heads + a->cell_count, b->heads));
    EXPECT_TRUE(std::equal(a->next, a->next + a->count + 1, b->next));
    EXPECT_TRUE(std::equal(a->items, a->items + a->count + 1, b->items));
}

// The grid that the repair pass leaves as filled is taken by the next pass
// that wants a grid, unless a box moved since; a grid with entries added is
// not kept.  Whatever happens, that pass gets the grid of a new fill.
TEST_F(MppRepair, TheKeptGridIsTakenOnlyWhereANewFillGivesTheSameGrid)
{
    struct keep_case {
        const char *name;
        bool entry_added, vertex_moved, taken;
    };
    const keep_case cases[] = {{"as filled", false, false, true},
                               {"an entry added", true, false, false},
                               {"a vertex moved", false, true, false}};
    prepare_model(nvtest::make_box, 0.1);
    for (const keep_case &c : cases)
        for (const int32_t threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.name) + " on " + std::to_string(threads) + " threads");
            ASSERT_NO_FATAL_FAILURE(fresh_context());
            ctx->thread_count = threads;
            ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
            ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
            ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
            if (c.entry_added) {
                double lo[3], hi[3];
                mpp_element_box(ctx, 1, lo, hi);
                ASSERT_EQ(grid3d_insert_box(ctx->intersection_grid, lo, hi, 1), 0);
            }
            mpp_keep_intersection_grid(ctx);
            EXPECT_EQ(ctx->intersection_grid, nullptr);
            const grid3d *kept = ctx->grid_fill ? ctx->grid_fill->grid : nullptr;
            EXPECT_EQ(kept != nullptr, !c.entry_added);
            if (c.vertex_moved) ctx->vertices[ctx->elements[0].vertices[0] - 1].xyz[0] += 0.3 * ctx->bbox_diagonal;
            ASSERT_EQ(mpp_ensure_intersection_grid(ctx), 0);
            EXPECT_EQ(ctx->grid_fill, nullptr);
            if (c.taken) {
                EXPECT_EQ(ctx->intersection_grid, kept);
            }
            grid3d *got = ctx->intersection_grid;
            ctx->intersection_grid = nullptr;
            ASSERT_EQ(mpp_ensure_intersection_grid(ctx), 0);  // a new fill
            expect_same_grid(got, ctx->intersection_grid);
            grid3d_free(got);
        }
}

struct repair_case {
    const char *name;
    norvane_cad *(*build)(norvane_context *, const nvtest::model_options &);
    double size;
};

// The folded strip with its gap below the chord sagitta h^2 / 8 of the size
// it is meshed with (0.005 at 0.2, 0.00125 at 0.1).
norvane_cad *make_strip_coarse(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_folded_strip(context, 0.002, options);
}
norvane_cad *make_strip_fine(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_folded_strip(context, 0.0005, options);
}

struct MppRepairModels : MppRepair, ::testing::WithParamInterface<repair_case> {};

TEST_P(MppRepairModels, EveryCrossingIsRepairedOrListedAndTheWarningCountsThem)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    ctx->intersection_budget = 1.0;
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const size_t before = brute_force_scan(ctx).elements.size();
    const quality_figures q0 = shape_quality(ctx, c.size);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(repair(), 0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_GT(before, 0u);
    expect_crossings_listed();
    const quality_figures q1 = shape_quality(ctx, c.size);
    std::string first = statistic("intersection_first.count");
    if (!first.empty() && first.back() == '\n') first.pop_back();
    const int32_t rounds = repair_progress_count() - 1;
    std::printf("[figures] %s h=%g: crossing elements before %zu, first %s, listed %d elements %d wire edges, "
                "rounds %d, %.4f s in all, %.5f s per round (budget %.0f s), quality min/mean %.3f/%.3f -> "
                "%.3f/%.3f, band %.3f -> %.3f\n",
                c.name, c.size, before, first.c_str(), ctx->intersecting_element_count, ctx->intersecting_edge_count,
                rounds, seconds, rounds > 0 ? seconds / rounds : 0.0, ctx->intersection_budget, q0.min, q0.mean,
                q1.min, q1.mean, q0.band, q1.band);
}

INSTANTIATE_TEST_SUITE_P(Models, MppRepairModels,
                         ::testing::Values(repair_case{"plates", nvtest::make_crossing_faces, 0.2},
                                           repair_case{"plates_fine", nvtest::make_crossing_faces, 0.1},
                                           repair_case{"strip", make_strip_coarse, 0.2},
                                           repair_case{"strip_fine", make_strip_fine, 0.1}),
                         [](const auto &info) { return std::string(info.param.name); });

// On the folded strip at the coarse size a cylinder corner coincides with
// a corner of the ribbon; projecting it onto the ribbon gives a point that
// a ribbon vertex already holds.  Inserting it there split a ribbon side a
// ten-thousandth of its length from its end and left a flat triangle; the
// repair must not leave anything much flatter than the flattest input
// triangle.
TEST_F(MppRepair, OnTheCoarseStripNoTriangleIsLeftMuchFlatterThanTheFlattestInput)
{
    prepare_model(make_strip_coarse, 0.2);
    const quality_figures q0 = shape_quality(ctx);
    ASSERT_EQ(repair(), 0);
    EXPECT_GE(shape_quality(ctx).min, 0.5 * q0.min);
}

TEST_F(MppRepair, ABudgetOfZeroRepairsNothingAndListsEveryCrossing)
{
    prepare_model(nvtest::make_crossing_faces, 0.2);
    ctx->intersection_budget = 0.0;
    const int32_t vertices = ctx->vertex_count, elements = ctx->element_count;
    std::vector<double> xyz;
    for (int32_t i = 0; i < vertices; ++i) xyz.insert(xyz.end(), ctx->vertices[i].xyz, ctx->vertices[i].xyz + 3);
    ASSERT_EQ(repair(), 0);
    EXPECT_EQ(ctx->vertex_count, vertices);
    EXPECT_EQ(ctx->element_count, elements);
    for (int32_t i = 0; i < vertices; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ctx->vertices[i].xyz[k], xyz[3 * i + k]);
    EXPECT_GT(ctx->intersecting_element_count, 0);
    expect_crossings_listed();
}

int interrupt_on_progress(int32_t *stop, void *user)
{
    auto *t = static_cast<MppRepair *>(user);
    ++t->interrupt_calls;
    *stop = t->repair_progress_count() >= t->stop_after_progress ? 1 : 0;
    return 0;
}

// The context's mesh scaled about the origin, with its box.
void scale_context(mpp_context *ctx, double s)
{
    for (int32_t i = 0; i < ctx->vertex_count; ++i)
        for (double &x : ctx->vertices[i].xyz) x *= s;
    for (int d = 0; d < 3; ++d) {
        ctx->bbox_min[d] *= s;
        ctx->bbox_max[d] *= s;
        ctx->bbox_extent[d] *= s;
    }
    ctx->bbox_diagonal *= s;
}

struct MppRepairScale : MppRepair, ::testing::WithParamInterface<repair_case> {};

// Scaled by 1e-9 or 1e9, a mesh lists what it lists at its own scale (the
// budget 0 keeps the detection alone: the repairs evaluate the unscaled
// surfaces).
TEST_P(MppRepairScale, AMeshScaledBy1eMinus9Or1e9ListsWhatItListsAtItsScale)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    std::set<uint32_t> unit;
    for (const double s : {1.0, 1e-9, 1e9}) {
        ASSERT_NO_FATAL_FAILURE(fresh_context());
        scale_context(ctx, s);
        ctx->intersection_budget = 0.0;
        ASSERT_EQ(repair(), 0);
        const std::set<uint32_t> found = listed(ctx->intersecting_elements, ctx->intersecting_element_count);
        if (s == 1.0) {
            unit = found;
            EXPECT_FALSE(unit.empty()) << c.name;
        } else {
            EXPECT_EQ(found, unit) << c.name << " at " << s;
        }
    }
}

// Two boxes side by side (contacts only) and two crossing plates.
INSTANTIATE_TEST_SUITE_P(Models, MppRepairScale,
                         ::testing::Values(repair_case{"boxes", nvtest::make_boxes_side_by_side, 0.25},
                                           repair_case{"plates", nvtest::make_crossing_faces, 0.2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(MppRepair, AnInterruptAfterRoundTwoStillDetectsAndListsWhatIsLeft)
{
    prepare_model(nvtest::make_crossing_faces, 0.1);
    stop_after_progress = 3;  // round 3 begins
    ctx->interrupt_callback = interrupt_on_progress;
    ctx->interrupt_user_data = this;
    ASSERT_EQ(repair(), 0);
    EXPECT_GT(interrupt_calls, 0);
    // Rounds 1 to 3 started, round 25 ran, then the final progress.
    EXPECT_EQ(repair_progress_count(), 5);
    expect_crossings_listed();
    EXPECT_NE(statistic("intersection.count"), "");
}

// The projection repair applied to every crossing pair of the plates with
// the settings of round 10 (the plates are perpendicular: only late rounds
// treat them; corner moves only): a vertex it moves
// goes onto the line where the plates cross, a vertex it inserts lies on
// its own plate, and the context stays consistent.
TEST_F(MppRepair, TheProjectionRepairMovesCornersOntoTheOtherPlate)
{
    {
        const int32_t round = 10;
        prepare_model(nvtest::make_crossing_faces, 0.2);
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        multimap_free(ctx->intersection_pairs);
        ctx->intersection_pairs = multimap_new(10, 10);
        ASSERT_NE(ctx->intersection_pairs, nullptr);
        for (int32_t v = 1; v <= ctx->vertex_count; ++v)
            ctx->vertices[v - 1].ball_quality = static_cast<float>(mpp_vertex_ball_quality(ctx, static_cast<uint32_t>(v)));
        mpp_repair_settings settings{};
        settings.round = round;
        settings.insertion_round = 0;
        settings.late_round = 1;
        settings.cad_side_split = 1;
        settings.swap_quality_ratio = 0.05;
        settings.swap_gap_ratio = 1e-11;  // 1 - 0.2 x 9, floored
        settings.relocation_quality_floor = 0.3;
        settings.swap_dihedral_tolerance = 0.00015;
        settings.snap_factor = 0.05;
        settings.tolerance = MPP_INTERSECTION_TOLERANCE * ctx->bbox_diagonal;
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const int32_t vertices = ctx->vertex_count;
        std::vector<double> xyz;
        for (int32_t i = 0; i < vertices; ++i) xyz.insert(xyz.end(), ctx->vertices[i].xyz, ctx->vertices[i].xyz + 3);
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        for (int32_t i = 1; i <= ctx->element_count; ++i)
            for (int32_t j = i + 1; j <= ctx->element_count; ++j) {
                const int c = mpp_element_pair_test(ctx, static_cast<uint32_t>(i), static_cast<uint32_t>(j),
                                                    settings.tolerance);
                if (c != 0 && c != 3) pairs.emplace_back(i, j);
            }
        ASSERT_FALSE(pairs.empty());
        for (const auto &p : pairs) {
            if (!mpp_element_live(ctx->elements[p.first - 1]) || !mpp_element_live(ctx->elements[p.second - 1])) continue;
            ASSERT_EQ(mpp_repair_by_projection(ctx, p.first, p.second, &settings), 0);
        }
        int32_t moved = 0;
        for (int32_t i = 0; i < vertices; ++i) {
            const double *x = ctx->vertices[i].xyz;
            if (!mpp_vertex_live(ctx->vertices[i]) || (x[0] == xyz[3 * i] && x[1] == xyz[3 * i + 1] && x[2] == xyz[3 * i + 2]))
                continue;
            ++moved;
            EXPECT_NEAR(x[0], 0.0, 1e-12) << "vertex " << i + 1;
            EXPECT_NEAR(x[2], 0.0, 1e-12) << "vertex " << i + 1;
        }
        for (int32_t i = vertices; i < ctx->vertex_count; ++i) {
            const double *x = ctx->vertices[i].xyz;
            EXPECT_TRUE(std::fabs(x[0]) < 1e-12 || std::fabs(x[2]) < 1e-12) << "vertex " << i + 1;
        }
        EXPECT_EQ(ctx->vertex_count, vertices);  // not an insertion round
        EXPECT_GT(moved, 0);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
        std::printf("[figures] projection round %d: %zu pairs, %d corners moved, %d vertices inserted\n", round,
                    pairs.size(), moved, ctx->vertex_count - vertices);
    }
}

// Everything the pass leaves in the context that a later pass or the output
// may read: the entities with their flags and stamps, the counters and the
// lists.
struct repair_state {
    std::vector<uint64_t> words;
    bool operator==(const repair_state &o) const { return words == o.words; }
    uint64_t digest() const
    {
        uint64_t h = 1469598103934665603ull;
        for (uint64_t w : words) h = (h ^ w) * 1099511628211ull;
        return h;
    }
};

repair_state state_of(const mpp_context *ctx)
{
    repair_state s;
    auto add = [&s](uint64_t w) { s.words.push_back(w); };
    auto add_double = [&add](double d) {
        uint64_t w;
        std::memcpy(&w, &d, sizeof w);
        add(w);
    };
    add(static_cast<uint64_t>(ctx->vertex_count));
    for (int32_t i = 0; i < ctx->vertex_count; ++i)
        for (int d = 0; d < 3; ++d) add_double(ctx->vertices[i].xyz[d]);
    add(static_cast<uint64_t>(ctx->element_count));
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        add(mpp_element_live(el));
        for (int k = 0; k < el.vertex_count; ++k) add(el.vertices[k]);
        add(el.flags);
        add(el.stamp);
    }
    add(static_cast<uint64_t>(ctx->edge_count));
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        add(mpp_edge_live(e));
        add(e.vertices[0]);
        add(e.vertices[1]);
        add(e.flags);
        add(e.stamp);
    }
    add(ctx->intersection_tested_count);
    add(ctx->intersection_count);
    add(ctx->sweep_stamp);
    for (const uint32_t id : listed(ctx->intersecting_elements, ctx->intersecting_element_count)) add(id);
    add(0xffffffffu);
    for (const uint32_t id : listed(ctx->intersecting_edges, ctx->intersecting_edge_count)) add(id);
    return s;
}

norvane_cad *make_wired_bump_lifted(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_wired_bump(context, 0.1, 0.02, options);
}

struct MppRepairThreads : MppRepair, ::testing::WithParamInterface<repair_case> {};

// The pass's scans may run on several threads: whatever their number, the
// pass repairs, marks, stamps and counts exactly as on one thread, on meshes
// it repairs (crossing plates, the folded strip, wire contacts) and on one
// without intersections.
TEST_P(MppRepairThreads, TheResultDoesNotDependOnTheThreadCount)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    std::vector<repair_state> states;
    for (const int32_t threads : {1, 8, 3}) {
        if (!states.empty()) {
            ASSERT_NO_FATAL_FAILURE(fresh_context());
        }
        ctx->intersection_budget = 1e9;
        ctx->thread_count = threads;
        ASSERT_EQ(repair(), 0);
        states.push_back(state_of(ctx));
        EXPECT_TRUE(states.back() == states.front()) << c.name << " on " << threads << " threads";
    }
    std::printf("[figures] %s h=%g: %d elements, %u pairs tested, %d listed, state digest %016llx\n", c.name, c.size,
                ctx->element_count, ctx->intersection_tested_count, ctx->intersecting_element_count,
                static_cast<unsigned long long>(states.front().digest()));
}

// The pass makes the stored ball qualities only before its first repair:
// on a mesh it repairs, the vertices it started with hold those of the
// pass start (only the vertices that repairs insert take theirs later).
TEST_P(MppRepairThreads, TheBallQualitiesOfTheStartVerticesAreThoseOfThePassStart)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    for (const int32_t threads : {1, 4}) {
        ASSERT_NO_FATAL_FAILURE(fresh_context());
        ctx->intersection_budget = 1e9;
        ctx->thread_count = threads;
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        const int32_t vertices = ctx->vertex_count, elements = ctx->element_count;
        std::vector<float> start(static_cast<size_t>(vertices));
        for (int32_t v = 1; v <= vertices; ++v)
            start[v - 1] = static_cast<float>(mpp_vertex_ball_quality(ctx, static_cast<uint32_t>(v)));
        std::vector<char> live(static_cast<size_t>(vertices));
        for (int32_t v = 1; v <= vertices; ++v) live[v - 1] = mpp_vertex_live(ctx->vertices[v - 1]);
        ASSERT_EQ(mpp_repair_intersections(ctx), 0);
        if (ctx->vertex_count == vertices && ctx->element_count == elements) continue;  // nothing repaired
        for (int32_t v = 1; v <= vertices; ++v) {
            if (!live[v - 1]) continue;
            EXPECT_EQ(ctx->vertices[v - 1].ball_quality, start[v - 1])
                << c.name << " vertex " << v << " on " << threads << " threads";
        }
    }
}

// An interrupt that answers "stop" from its n-th call on.
struct counted_interrupt {
    int32_t stop_at;
    int32_t calls;
};

int interrupt_at_call(int32_t *stop, void *user)
{
    auto *t = static_cast<counted_interrupt *>(user);
    *stop = ++t->calls >= t->stop_at ? 1 : 0;
    return 0;
}

// An interrupt during the first round's element scan (the scan asks once
// per element id, after the round's start asked once): on several threads
// the scan replays what the look-ahead found, yet it stops at the same
// element, leaves the same flags, stamps, test count and lists, and asks
// the interrupt as often as on one thread.
TEST_P(MppRepairThreads, AnInterruptInTheElementScanStopsAtTheSameElementOnAnyThreadCount)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    const int32_t n = ctx->element_count;
    for (const int32_t stop_at : {2, 300, n / 2, n}) {
        repair_state first;
        int32_t first_calls = 0;
        for (const int32_t threads : {1, 8}) {
            ASSERT_NO_FATAL_FAILURE(fresh_context());
            counted_interrupt interrupt{stop_at, 0};
            ctx->intersection_budget = 1e9;
            ctx->thread_count = threads;
            ctx->interrupt_callback = interrupt_at_call;
            ctx->interrupt_user_data = &interrupt;
            // Every element suspect: what the scan clears shows in the flags.
            for (int32_t i = 0; i < ctx->element_count; ++i) ctx->elements[i].flags |= MPP_INTERSECTION_SUSPECT;
            ASSERT_EQ(repair(), 0);
            repair_state state = state_of(ctx);
            if (threads == 1) {
                first = std::move(state);
                first_calls = interrupt.calls;
                continue;
            }
            EXPECT_TRUE(state == first) << c.name << " stopped at call " << stop_at;
            EXPECT_EQ(interrupt.calls, first_calls) << c.name << " stopped at call " << stop_at;
        }
    }
}

struct MppRepairRepeats : MppRepair, ::testing::WithParamInterface<repair_case> {};

// Elements entered into the grid twice, the second time in the fill's order
// (the chains keep the order of their items, each element now twice):
// whatever the walks do with the copies, the pass does exactly what it does
// on the filled grid, on one thread and on several.  The models have no
// wire edges, whose entries each count as a test.
TEST_P(MppRepairRepeats, ElementsEnteredTwiceChangeNothing)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    repair_state plain;
    for (const int32_t threads : {1, 8}) {
        for (const bool twice : {false, true}) {
            if (threads != 1 || twice) {
                ASSERT_NO_FATAL_FAILURE(fresh_context());
            }
            ctx->intersection_budget = 1e9;
            ctx->thread_count = threads;
            ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
            ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
            const grid3d *g = ctx->intersection_grid;
            for (int32_t entry = 1; entry <= g->count; ++entry) ASSERT_GT(g->items[entry], 0) << c.name;
            if (twice)
                for (int32_t i = 1; i <= ctx->element_count; ++i) {
                    if (!mpp_element_live(ctx->elements[i - 1])) continue;
                    double lo[3], hi[3];
                    mpp_element_box(ctx, static_cast<uint32_t>(i), lo, hi);
                    ASSERT_EQ(grid3d_insert_box(ctx->intersection_grid, lo, hi, i), 0);
                }
            mpp_compute_element_normals(ctx);
            ASSERT_EQ(mpp_repair_intersections(ctx), 0);
            const repair_state state = state_of(ctx);
            if (!twice) {
                plain = state;
                continue;
            }
            EXPECT_TRUE(state == plain) << c.name << " on " << threads << " threads";
        }
    }
}

// On a grid of a few cells a walk meets a large share of the elements (in
// the first round those of larger id), most of them in several cells: far
// more candidates and repeats per walk than on the filled grid, and the pass
// still does on several threads exactly what it does on one.
TEST_P(MppRepairThreads, WalksOverAFewCellsGiveTheSameOnAnyThreadCount)
{
    constexpr int FEW_CELLS = 8;
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    repair_state first;
    for (const int32_t threads : {1, 8}) {
        if (threads != 1) {
            ASSERT_NO_FATAL_FAILURE(fresh_context());
        }
        ctx->intersection_budget = 1e9;
        ctx->thread_count = threads;
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        grid3d_free(ctx->intersection_grid);
        ctx->intersection_grid = grid3d_new(ctx->bbox_min, ctx->bbox_max, FEW_CELLS, ctx->element_count);
        ASSERT_NE(ctx->intersection_grid, nullptr);
        ASSERT_LE(ctx->intersection_grid->cell_count, FEW_CELLS) << c.name;
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        ASSERT_EQ(mpp_repair_intersections(ctx), 0);
        if (threads == 1) {
            first = state_of(ctx);
            continue;
        }
        EXPECT_TRUE(state_of(ctx) == first) << c.name;
    }
}

// On several threads the scans take scratch lists (the look-ahead's, the
// examined elements', the wire edges'): a failing allocation of the pass
// gives -5, or a pass that goes on without that list and ends as it ends
// with every allocation made.
TEST_F(MppRepair, OnSeveralThreadsAFailingAllocationGivesMinusFiveOrTheSameResult)
{
    constexpr int32_t THREADS = 8;
    prepare_model(make_wired_bump_lifted, 0.25);
    ctx->thread_count = THREADS;
    ctx->intersection_budget = 1e9;
    ASSERT_EQ(repair(), 0);
    const repair_state plain = state_of(ctx);
    for (int64_t n = 1;; ++n) {
        ASSERT_NO_FATAL_FAILURE(fresh_context());
        ctx->thread_count = THREADS;
        ctx->intersection_budget = 1e9;
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = mpp_repair_intersections(ctx);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(state_of(ctx) == plain);
            break;
        }
        if (status == 0)
            EXPECT_TRUE(state_of(ctx) == plain) << "allocation " << n;
        else
            EXPECT_EQ(status, NORVANE_STATUS_NOMEM) << "allocation " << n;
    }
}

// A copy of the mesh taken, sides split (new vertices, edges, elements and
// locations, lists grown) and a corner moved, then the copy put back: the
// context is as it was, consistent, with a grid that holds what a new fill
// holds, and splits made again give the same mesh.
TEST_F(MppRepair, PuttingBackACopyOfTheMeshUndoesWhatTheOperatorsChanged)
{
    prepare_model(nvtest::make_crossing_faces, 0.2);
    ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
    ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
    mpp_compute_element_normals(ctx);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const repair_state before = state_of(ctx);
    const int32_t entries = ctx->intersection_grid->count;
    auto split_some = [this] {
        const int32_t n = ctx->element_count;
        for (int32_t e = 1; e <= n; e += 7) {
            const mpp_element &el = ctx->elements[e - 1];
            if (!mpp_element_live(el)) continue;
            int32_t inserted = 0, refused = 0;
            ASSERT_EQ(mpp_split_edge(ctx, static_cast<uint32_t>(e), el.vertices[0], el.vertices[1], 0.5, 0.1,
                                     &inserted, &refused),
                      0);
            if (inserted) {
                ASSERT_EQ(mpp_refresh_vertex_ball(ctx, static_cast<uint32_t>(ctx->vertex_count), 0), 0);
            }
        }
    };
    for (int pass = 0; pass < 2; ++pass) {
        mpp_mesh_snapshot *snap = mpp_snapshot_take(ctx);
        ASSERT_NE(snap, nullptr);
        ASSERT_NO_FATAL_FAILURE(split_some());
        const int32_t vertices = ctx->vertex_count;
        ASSERT_GT(vertices, snap->vertex_count);
        ctx->vertices[0].xyz[2] += 0.01;
        const repair_state changed = state_of(ctx);
        ASSERT_EQ(mpp_snapshot_restore(ctx, snap), 0);
        EXPECT_TRUE(state_of(ctx) == before) << "pass " << pass;
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base)) << "pass " << pass;
        EXPECT_EQ(ctx->intersection_grid->count, entries) << "pass " << pass;
        // The same splits on the restored mesh make the same mesh again.
        ASSERT_NO_FATAL_FAILURE(split_some());
        ctx->vertices[0].xyz[2] += 0.01;
        EXPECT_TRUE(state_of(ctx) == changed) << "pass " << pass;
        mpp_snapshot_free(mpp_snapshot_take(ctx));  // a copy freed unused
        // Back to the start for the next pass.
        ASSERT_NO_FATAL_FAILURE(fresh_context());
        ASSERT_EQ(mpp_new_intersection_grid(ctx), 0);
        ASSERT_EQ(mpp_fill_intersection_grid(ctx), 0);
        mpp_compute_element_normals(ctx);
    }
}

struct MppRepairAgain : MppRepair, ::testing::WithParamInterface<repair_case> {};

// A pass with no budget lists the crossings and leaves them flagged; a
// second pass (which repairs, or undoes rounds that would leave the mesh
// worse) ends exactly as it does when the flags are cleared before it: no
// flag or listing outlives the crossing.
TEST_P(MppRepairAgain, FlagsLeftByAnEarlierPassDoNotOutliveTheNextOne)
{
    const repair_case c = GetParam();
    prepare_model(c.build, c.size);
    repair_state cleared;
    for (const bool clear : {true, false}) {
        if (!clear) {
            ASSERT_NO_FATAL_FAILURE(fresh_context());
        }
        ctx->intersection_budget = 0.0;
        ASSERT_EQ(repair(), 0);
        const std::set<uint32_t> first = listed(ctx->intersecting_elements, ctx->intersecting_element_count);
        ASSERT_FALSE(first.empty()) << c.name;
        if (clear) {
            for (int32_t i = 0; i < ctx->element_count; ++i) ctx->elements[i].flags &= ~MPP_INTERSECTING;
            for (int32_t i = 0; i < ctx->edge_count; ++i) ctx->edges[i].flags &= ~MPP_INTERSECTING_EDGE;
        }
        ctx->intersection_budget = 1e9;
        ASSERT_EQ(repair(), 0);
        if (clear)
            cleared = state_of(ctx);
        else
            EXPECT_TRUE(state_of(ctx) == cleared) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Models, MppRepairAgain,
                         ::testing::Values(repair_case{"plates", nvtest::make_crossing_faces, 0.2},
                                           repair_case{"wired_bump", make_wired_bump_lifted, 0.25}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Models, MppRepairRepeats,
                         ::testing::Values(repair_case{"plates", nvtest::make_crossing_faces, 0.2},
                                           repair_case{"strip", make_strip_coarse, 0.2},
                                           repair_case{"box", nvtest::make_box, 0.1}),
                         [](const auto &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Models, MppRepairThreads,
                         ::testing::Values(repair_case{"plates", nvtest::make_crossing_faces, 0.2},
                                           repair_case{"plates_fine", nvtest::make_crossing_faces, 0.1},
                                           repair_case{"strip", make_strip_coarse, 0.2},
                                           repair_case{"strip_fine", make_strip_fine, 0.1},
                                           repair_case{"wired_bump", make_wired_bump_lifted, 0.25},
                                           repair_case{"box", nvtest::make_box, 0.1}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
