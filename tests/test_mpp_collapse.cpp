// The edge collapse on hand-built contexts: one table of pairs with their
// constraints and the outcome each must have (equal ends, constraint
// levels, CAD edges under `required_entities` "respect" and under respected
// tags, split vertices, the quality ratio, the link condition); a sliver and
// its third corner; the test-only mode; quadrangles that survive or become
// triangles; the location merges; periodic pairs with their images.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "postproc/mpp_collapse.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_prepare.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"

namespace {

constexpr int32_t N = 4;  // the square's grid: (N + 1)^2 vertices, spacing 0.25

struct MppCollapse : nvtest::mpp_fixture {
    uint32_t g(int32_t i, int32_t j) const { return grid_id(N, i, j); }
    // The element of the square's grid with these three corners, in any
    // order (0 when there is none).
    uint32_t triangle_with(uint32_t a, uint32_t b, uint32_t c) const
    {
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            int found = 0;
            for (int k = 0; k < el.vertex_count; ++k) found += el.vertices[k] == a || el.vertices[k] == b || el.vertices[k] == c;
            if (el.vertex_count == 3 && found == 3) return static_cast<uint32_t>(i + 1);
        }
        return 0;
    }
};

// One pair of the table: the setup before the preparation, the pair, the
// arguments, and the end that must go (-1: none, 2: either).
struct collapse_case {
    const char *name;
    void (*setup)(MppCollapse *t);
    int32_t a[2], b[2];
    int32_t either_end, strict;
    double quality_ratio;
    uint32_t options;
    int expected;
};

void nothing(MppCollapse *) {}
void levels_2(MppCollapse *t)
{
    mpp_set_level(&t->ctx->vertices[t->g(2, 2) - 1].flags, 2);
    mpp_set_level(&t->ctx->vertices[t->g(3, 2) - 1].flags, 2);
}
void levels_3(MppCollapse *t)
{
    mpp_set_level(&t->ctx->vertices[t->g(2, 2) - 1].flags, 3);
    mpp_set_level(&t->ctx->vertices[t->g(3, 2) - 1].flags, 3);
}
void one_level_3(MppCollapse *t) { mpp_set_level(&t->ctx->vertices[t->g(2, 2) - 1].flags, 3); }
// The bottom CAD edge required: its mesh edges at level 1.
void required_bottom(MppCollapse *t)
{
    for (int32_t i = 0; i < t->ctx->edge_count; ++i)
        if (t->ctx->edges[i].tag == 1) mpp_set_level(&t->ctx->edges[i].flags, 1);
}
void three_required(MppCollapse *t)
{
    required_bottom(t);
    t->add_edge(t->g(2, 0), t->g(2, 1), 0, 1);
}
void split_both(MppCollapse *t)
{
    t->ctx->split_vertices = int_hash_new(11, 11);
    ASSERT_NE(int_hash_insert(t->ctx->split_vertices, static_cast<int32_t>(t->g(2, 2))), 0);
    ASSERT_NE(int_hash_insert(t->ctx->split_vertices, static_cast<int32_t>(t->g(3, 2))), 0);
}
// A hole where the triangle (2,2) (3,2) (3,3) was: (3,2) is then a
// neighbour of both (2,2) and (3,3) that shares no element with the pair.
void hole(MppCollapse *t)
{
    const uint32_t e = t->triangle_with(t->g(2, 2), t->g(3, 2), t->g(3, 3));
    ASSERT_NE(e, 0u);
    t->ctx->elements[e - 1].flags |= MPP_DELETED_ELEMENT;
}

const collapse_case table[] = {
    {"equal ends", nothing, {2, 2}, {2, 2}, 1, 0, 0.0, 0, -1},
    {"both ends at level 2", levels_2, {2, 2}, {3, 2}, 1, 0, 0.0, 0, -1},
    {"both ends at level 3", levels_3, {2, 2}, {3, 2}, 1, 0, 0.0, 0, -1},
    {"the end at level 3 stays", one_level_3, {2, 2}, {3, 2}, 1, 0, 0.0, 0, 1},
    {"respected, a vertex of a required CAD edge slides along it", required_bottom, {2, 0}, {3, 0}, 0, 1, 0.0,
     MPP_RESPECT_REQUIRED, 0},
    {"respected, it does not leave its CAD edge", required_bottom, {2, 0}, {2, 1}, 0, 1, 0.0, MPP_RESPECT_REQUIRED, -1},
    {"respected, with three required edges it never goes", three_required, {2, 0}, {3, 0}, 0, 1, 0.0,
     MPP_RESPECT_REQUIRED, -1},
    {"not respected, the required edges hold nothing", required_bottom, {2, 0}, {2, 1}, 0, 0, 0.0, 0, 0},
    {"respected tags, strict: a CAD edge vertex does not go inward", nothing, {2, 0}, {2, 1}, 0, 1, 0.0,
     MPP_RESPECT_TAGS, -1},
    {"respected tags, strict: it slides along its CAD edge", nothing, {2, 0}, {3, 0}, 0, 1, 0.0, MPP_RESPECT_TAGS, 0},
    {"respected tags, strict: a corner between two CAD edges stays", nothing, {0, 0}, {1, 0}, 0, 1, 0.0,
     MPP_RESPECT_TAGS, -1},
    {"both ends split: b may go", split_both, {2, 2}, {3, 2}, 1, 0, 0.0, 0, 1},
    {"both ends split: a may not", split_both, {2, 2}, {3, 2}, 0, 0, 0.0, 0, -1},
    {"a quality ratio of 1.01 refuses a lower worst quality", nothing, {2, 2}, {3, 2}, 1, 0, 1.01, 0, -1},
    {"a quality ratio of 0 leaves it to the validity tests", nothing, {2, 2}, {3, 2}, 1, 0, 0.0, 0, 2},
    {"the link condition refuses a non-manifold result", hole, {2, 2}, {3, 3}, 1, 0, 0.0, 0, -1},
    {"without the hole the same pair goes", nothing, {2, 2}, {3, 3}, 1, 0, 0.0, 0, 2},
};

TEST_F(MppCollapse, TheTableOfPairs)
{
    for (const collapse_case &c : table) {
        SCOPED_TRACE(c.name);
        fresh_context();
        fill_square(N);
        ctx->option_flags |= c.options;
        c.setup(this);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
        const uint32_t a = g(c.a[0], c.a[1]), b = g(c.b[0], c.b[1]);
        int32_t collapsed = -1;
        ASSERT_EQ(mpp_collapse_edge_periodic(ctx, a, b, c.either_end, c.strict, c.quality_ratio, nullptr, 1, 0, &collapsed),
                  0);
        EXPECT_EQ(collapsed, c.expected >= 0 ? 1 : 0);
        if (c.expected < 0) {
            EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before) << "a refused collapse changed the context";
            EXPECT_EQ(ctx->collapse_count, 0u);
            continue;
        }
        EXPECT_EQ(ctx->collapse_count, 1u);
        EXPECT_NE(live_vertex(a), live_vertex(b));
        if (c.expected != 2) {
            EXPECT_FALSE(live_vertex(c.expected == 0 ? a : b));
        }
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

TEST_F(MppCollapse, AVertexThatSlidesAlongItsCadEdgeLeavesOneMeshEdgeWithBothLocations)
{
    fill_square(N);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(2, 0), g(3, 0), 0, 1, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    // The mesh edge (1,0)-(2,0) now joins (1,0) and (3,0) and carries the
    // locations of both edges in two groups; (2,0)-(3,0) is gone.
    int32_t found = 0;
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e) || e.tag != 1) continue;
        const bool joins = std::min(e.vertices[0], e.vertices[1]) == g(1, 0) && std::max(e.vertices[0], e.vertices[1]) == g(3, 0);
        if (!joins) continue;
        ++found;
        EXPECT_EQ(e.location_count, 2);
        ASSERT_EQ(e.location_group_count, 2);
        EXPECT_EQ(e.location_groups[0], 1u);
        EXPECT_EQ(e.location_groups[1], 1u);
    }
    EXPECT_EQ(found, 1);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // Merging locations is what a first run may not do.
    fresh_context();
    fill_square(N);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(2, 0), g(3, 0), 0, 1, 0.0, nullptr, 0, 0, &collapsed), 0);
    EXPECT_EQ(collapsed, 0);
}

TEST_F(MppCollapse, AVertexPulledOffItsCadEdgeMergesTheLocationsOfItsBall)
{
    fill_square(N);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t flags[2] = {-1, -1};
    const uint32_t pair[2] = {g(2, 0), g(2, 1)};
    ASSERT_EQ(mpp_collapse_location_flags(ctx, pair, 0, &flags[0], &flags[1]), 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 1);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, pair[0], pair[1], 0, 0, 0.0, nullptr, 0, 0, &collapsed), 0);
    EXPECT_EQ(collapsed, 0);
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, pair[0], pair[1], 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    // Of the three triangles around (2,0) one survives, and its merged part
    // holds a copy of the location of each.
    std::vector<std::vector<uint32_t>> merged;
    for (int32_t id : nvtest::mpp_values(ctx->vertex_elements, pair[1])) {
        const mpp_element &el = ctx->elements[id - 1];
        if (el.location_count > el.initial_location_count)
            merged.emplace_back(el.locations + el.initial_location_count, el.locations + el.location_count);
    }
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].size(), 3u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppCollapse, ASliversShortestSideGoesWithItAndItsThirdCornerOnlyWhenUnused)
{
    fill_square(N);
    // (2,2) next to (3,2): the two triangles on that side are slivers.
    move_in_plane(g(2, 2), 0.74, 0.5);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const uint32_t above = triangle_with(g(2, 2), g(3, 2), g(3, 3)), below = triangle_with(g(2, 1), g(3, 2), g(2, 2));
    ASSERT_NE(above, 0u);
    ASSERT_NE(below, 0u);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(2, 2), g(3, 2), 1, 1, 1.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_TRUE(ctx->elements[above - 1].flags & MPP_DELETED_ELEMENT);
    EXPECT_TRUE(ctx->elements[below - 1].flags & MPP_DELETED_ELEMENT);
    EXPECT_TRUE(live_vertex(g(3, 3)) && live_vertex(g(2, 1)));  // still used by other triangles
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));

    // A fin: a triangle on the side whose third corner nothing else uses.
    fresh_context();
    fill_square(N);
    const uint32_t tip = square_vertex(0.6, 0.55, 0.2);
    const uint32_t fin = face_element({g(3, 2), g(2, 2), tip});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline fin_base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(2, 2), g(3, 2), 1, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_TRUE(ctx->elements[fin - 1].flags & MPP_DELETED_ELEMENT);
    EXPECT_FALSE(live_vertex(tip));
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, fin_base));
}

TEST_F(MppCollapse, TheMovedElementsTakeTheKeptVertexsLocationOnTheirSideOfASeam)
{
    // (4,2) as a seam vertex of a face periodic in u: a second location on
    // the same face at u = 0, after its own at u = 1.  The elements that
    // (3,2) brings to it lie on the u = 1 side and must name that location.
    fill_square(N);
    const uint32_t k = g(4, 2), r = g(3, 2);
    const double other_side[2] = {0.0, 0.5};
    ASSERT_EQ(mpp_vertex_add_face_location(ctx, k, face, other_side), 0);
    const uint32_t near = first_location(k), far = static_cast<uint32_t>(ctx->vertex_location_count - 1);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<int32_t> moved = [&] {
        std::vector<int32_t> out;
        for (int32_t id : nvtest::mpp_values(ctx->vertex_elements, r))
            if (!nvtest::mpp_values(ctx->vertex_elements, k).count(id)) out.push_back(id);
        return out;
    }();
    ASSERT_FALSE(moved.empty());
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge(ctx, r, k, MPP_COLLAPSE_CHECKED, 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    for (int32_t id : moved) {
        const mpp_element &el = ctx->elements[id - 1];
        const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
        for (int c = 0; c < 3; ++c) {
            if (el.vertices[c] != k) continue;
            EXPECT_EQ(loc.corner_locations[c], near) << "element " << id;
            EXPECT_NE(loc.corner_locations[c], far);
        }
    }
}

TEST_F(MppCollapse, TheTestModeSaysYesAndChangesNoByte)
{
    fill_square(N);
    ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    ASSERT_EQ(mpp_ensure_intersection_grid(ctx), 0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    int_array *bad = int_array_new(4);
    ASSERT_NE(bad, nullptr);
    for (const uint32_t b : {g(3, 2), g(3, 3), g(2, 3)}) {
        int32_t collapsed = 0;
        ASSERT_EQ(mpp_collapse_edge(ctx, g(2, 2), b, MPP_COLLAPSE_TEST, 1, 0, 0.0, bad, 1, 1, &collapsed), 0);
        EXPECT_EQ(collapsed, 1);
    }
    EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before);
    EXPECT_EQ(ctx->collapse_count, 0u);
    int_array_free(bad);
}

TEST_F(MppCollapse, QuadranglesKeepTheirLocationsWhetherTheySurviveOrBecomeTriangles)
{
    fill_square_quads(3);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const uint32_t r = grid_id(3, 1, 1), k = grid_id(3, 2, 1);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, r, k, 0, 0, 0.0, nullptr, 0, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    int32_t triangles = 0, quads = 0;
    for (int32_t id : nvtest::mpp_values(ctx->vertex_elements, k)) {
        const mpp_element &el = ctx->elements[id - 1];
        if (el.vertex_count == 3) {
            ++triangles;
            EXPECT_EQ(el.initial_location_count, 1);
            EXPECT_EQ(el.location_count, 1);
        } else {
            ++quads;
            EXPECT_EQ(el.location_count, 2);
        }
    }
    EXPECT_EQ(triangles, 2);  // the two quadrangles that held both ends
    EXPECT_EQ(quads, 4);      // two moved, two that held k alone
    // The checker looks at every corner of both records.
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// The square's grid with its centre raised: the collapse of the centre into
// (3,2) flattens its ball onto the plane.
struct MppCollapseChecks : MppCollapse {
    void bump()
    {
        fill_square(N);
        ctx->vertices[g(2, 2) - 1].xyz[2] = 0.2;
        ctx->option_flags |= MPP_CORRECT_INTERSECTIONS | MPP_TINY_EDGE_AVOID_INTERSECTIONS;
    }
    int32_t collapse_centre(int32_t check_intersections)
    {
        int32_t collapsed = -1;
        EXPECT_EQ(mpp_collapse_edge_periodic(ctx, g(2, 2), g(3, 2), 0, 0, 0.0, nullptr, 1, check_intersections, &collapsed), 0);
        return collapsed;
    }
};

TEST_F(MppCollapseChecks, ABallFlattenedOntoATriangleBelowItIsRefusedWhenIntersectionsCount)
{
    for (int32_t check = 0; check <= 1; ++check) {
        SCOPED_TRACE(check);
        fresh_context();
        bump();
        // Upright under the bump, clear of it; the flattened ball would cut
        // it.
        face_element({square_vertex(0.42, 0.55, -0.02), square_vertex(0.48, 0.55, -0.02), square_vertex(0.45, 0.55, 0.02)}, 2);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_ensure_intersection_grid(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        EXPECT_EQ(collapse_centre(check), check ? 0 : 1);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
    // Without the grid there is nothing to check against.
    int32_t ok = -1;
    grid3d_free(ctx->intersection_grid);
    ctx->intersection_grid = nullptr;
    const uint32_t pair[2] = {g(1, 1), g(2, 1)};
    EXPECT_EQ(mpp_collapse_intersection_check(ctx, pair, 0, 1, &ok), -1);
}

TEST_F(MppCollapseChecks, TheWireEdgesOfTheRemovedVertexAreNoObstacle)
{
    norvane_cad *wires = nvtest::make_wires(context);
    ASSERT_NE(wires, nullptr);
    norvane_cad_wire *wire = nullptr;
    ASSERT_EQ(norvane_cad_get_wire(wires, 1, &wire), 0);
    for (bool at_removed : {true, false}) {
        SCOPED_TRACE(at_removed ? "from the removed vertex" : "from a vertex nearby");
        fresh_context();
        bump();
        // A wire edge standing on the removed vertex, or on a point of the
        // plane that the flattened ball covers.
        const uint32_t foot = at_removed ? g(2, 2) : add_vertex(0.55, 0.45, 0.0);
        const uint32_t top = add_vertex(0.55, 0.45, 0.3);
        const uint32_t edge = add_edge(foot, top, 9);
        ASSERT_EQ(mpp_vertex_add_wire_location(ctx, foot, wire, 0.0), 0);
        const uint32_t lf = static_cast<uint32_t>(ctx->vertex_location_count - 1);
        ASSERT_EQ(mpp_vertex_add_wire_location(ctx, top, wire, 1.0), 0);
        const uint32_t lt = static_cast<uint32_t>(ctx->vertex_location_count - 1);
        ASSERT_EQ(mpp_edge_add_wire_location(ctx, edge, wire, lf, lt), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        ASSERT_EQ(mpp_ensure_intersection_grid(ctx), 0);
        EXPECT_EQ(collapse_centre(1), at_removed ? 1 : 0);
    }
}

TEST_F(MppCollapseChecks, ASideThatIsAWireEdgeKeepsTheWireInOnePiece)
{
    // A wire along the row j = 2 of the grid, on the sides of its triangles:
    // collapsing one of its vertices along it moves its wire edges too.
    norvane_cad *wires = nvtest::make_wires(context);
    ASSERT_NE(wires, nullptr);
    norvane_cad_wire *wire = nullptr;
    ASSERT_EQ(norvane_cad_get_wire(wires, 1, &wire), 0);
    fill_square(N);
    std::vector<uint32_t> row;
    for (int32_t i = 0; i <= N; ++i) {
        ASSERT_EQ(mpp_vertex_add_wire_location(ctx, g(i, 2), wire, static_cast<double>(i) / N), 0);
        row.push_back(static_cast<uint32_t>(ctx->vertex_location_count - 1));
    }
    for (int32_t i = 0; i < N; ++i) {
        const uint32_t e = add_edge(g(i, 2), g(i + 1, 2), 9, 0);
        ASSERT_EQ(mpp_edge_add_wire_location(ctx, e, wire, row[i], row[i + 1]), 0);
    }
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(2, 2), g(3, 2), 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    // The wire now runs (0,2) (1,2) (3,2) (4,2).
    std::vector<std::pair<uint32_t, uint32_t>> kept;
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (mpp_edge_live(e) && e.tag == 9)
            kept.push_back({std::min(e.vertices[0], e.vertices[1]), std::max(e.vertices[0], e.vertices[1])});
    }
    std::sort(kept.begin(), kept.end());
    const std::vector<std::pair<uint32_t, uint32_t>> wanted = {{g(0, 2), g(1, 2)}, {g(1, 2), g(3, 2)}, {g(3, 2), g(4, 2)}};
    EXPECT_EQ(kept, wanted);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// The left side of the square periodic with its right side: vertex (0, j)
// with (N, j), the left mesh edge j with the right one.
struct MppCollapsePeriodic : MppCollapse {
    void periodic_sides()
    {
        fill_square(N);
        make_sides_periodic(N);
    }
};

TEST_F(MppCollapsePeriodic, APairCollapsesWithItsImage)
{
    periodic_sides();
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(0, 1), g(0, 2), 0, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    ASSERT_EQ(collapsed, 1);
    EXPECT_FALSE(live_vertex(g(0, 1)));
    EXPECT_FALSE(live_vertex(g(N, 1)));
    EXPECT_TRUE(live_vertex(g(0, 2)) && live_vertex(g(N, 2)));
    EXPECT_EQ(ctx->collapse_count, 2u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // One end without an image: nothing.
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(0, 3), g(1, 3), 1, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    EXPECT_EQ(collapsed, 0);
}

TEST_F(MppCollapsePeriodic, NeverThroughAnImageThatTouchesThePair)
{
    fill_square(N);
    // Bottom vertices (1,0) (2,0) (3,0) with periodic ids 1, 2, 1: the image
    // of (1,0)-(2,0) is (2,0)-(3,0), which shares (2,0).
    const uint32_t ids[3] = {1, 2, 1};
    for (int32_t i = 1; i <= 3; ++i) ctx->vertices[g(i, 0) - 1].periodic_id = ids[i - 1];
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        mpp_edge &e = ctx->edges[i];
        const bool inner = e.tag == 1 && ctx->vertices[e.vertices[0] - 1].periodic_id && ctx->vertices[e.vertices[1] - 1].periodic_id;
        if (inner) e.periodic_id = 7;
    }
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    int32_t collapsed = 0;
    ASSERT_EQ(mpp_collapse_edge_periodic(ctx, g(1, 0), g(2, 0), 1, 0, 0.0, nullptr, 1, 0, &collapsed), 0);
    EXPECT_EQ(collapsed, 0);
    EXPECT_TRUE(nvtest::mpp_state_bytes(ctx) == before);
}

TEST_F(MppCollapsePeriodic, AnImageThatCannotFollowFailsWithMinusOneAndLeaksNothing)
{
    periodic_sides();
    // A third image of the left edge (0,1)-(0,2) that shares (N,1) with the
    // right one: once (N,1) went into (N,2) it cannot go into (N-1,1).
    const uint32_t extra = add_edge(g(N, 1), g(N - 1, 1));
    ctx->vertices[g(N - 1, 1) - 1].periodic_id = 3;
    ctx->edges[extra - 1].periodic_id = 2;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    int32_t collapsed = 0;
    EXPECT_EQ(mpp_collapse_edge_periodic(ctx, g(0, 1), g(0, 2), 0, 0, 0.0, nullptr, 1, 0, &collapsed), -1);
    EXPECT_EQ(collapsed, 1);
    // The fixture frees the context; the leak check follows.
}

}  // namespace
