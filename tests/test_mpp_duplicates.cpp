// The duplicate element split, the pinch correction and the centre splits:
// copies of triangles and quadrangles split once each, required copies left
// alone, the interior-point split's refusals, pinched sides split and the
// sides that are not pinches left unchanged, the bound on the rounds and on
// the pinch count, the overconstrained pass through the centre split, and
// every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "postproc/mpp_duplicates.h"
#include "postproc/mpp_interior_split.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"

namespace {

using corner_set = std::set<uint32_t>;

struct MppDuplicates : nvtest::mpp_fixture {
    // A quadrangle twice (one rotated) and a triangle twice (one reversed).
    void four_copies()
    {
        const uint32_t a = square_vertex(0.2, 0.2), b = square_vertex(0.8, 0.2), c = square_vertex(0.8, 0.7),
                       d = square_vertex(0.2, 0.7);
        face_element({a, b, c, d});
        face_element({b, c, d, a});
        face_element({a, b, c});
        face_element({c, b, a});
    }
    // The live elements and their corner sets.
    int32_t live_elements() const
    {
        int32_t n = 0;
        for (int32_t i = 0; i < ctx->element_count; ++i) n += mpp_element_live(ctx->elements[i]);
        return n;
    }
    std::multiset<corner_set> live_corner_sets() const
    {
        std::multiset<corner_set> sets;
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (mpp_element_live(el)) sets.insert(corner_set(el.vertices, el.vertices + el.vertex_count));
        }
        return sets;
    }
    // The signed uv area of a live triangle on the square (uv = xy).
    double xy_area(const mpp_element &el) const
    {
        const double *a = ctx->vertices[el.vertices[0] - 1].xyz, *b = ctx->vertices[el.vertices[1] - 1].xyz,
                     *c = ctx->vertices[el.vertices[2] - 1].xyz;
        return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
    }
    // Every live element is a triangle oriented like the square's elements
    // (counter-clockwise) and their areas sum to `area`.
    void expect_counter_clockwise_triangles(double area) const
    {
        double sum = 0.0;
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (!mpp_element_live(el)) continue;
            ASSERT_EQ(el.vertex_count, 3) << i + 1;
            EXPECT_GT(xy_area(el), 0.0) << i + 1;
            sum += xy_area(el);
        }
        EXPECT_NEAR(sum, area, 1e-12);
    }
    // A second face location of v at its own uv: a separate record, as a
    // vertex on a seam has one per side.
    uint32_t another_location(uint32_t v)
    {
        const double uv[2] = {ctx->vertices[v - 1].xyz[0], ctx->vertices[v - 1].xyz[1]};
        EXPECT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
        return static_cast<uint32_t>(ctx->vertex_location_count - 1);
    }
    // A triangle on the square whose record names the given locations.
    uint32_t triangle_at(std::array<uint32_t, 3> corners, std::array<uint32_t, 3> locations)
    {
        const uint32_t el = add_element({corners[0], corners[1], corners[2]}, 1);
        EXPECT_EQ(mpp_element_add_face_location(ctx, el, face, locations.data()), 0);
        return el;
    }
};

// ---- Centre and interior-point splits --------------------------------------------------------

TEST_F(MppDuplicates, ATriangleSplitAtItsCentreBecomesThreeTrianglesAroundTheCentroid)
{
    const uint32_t a = square_vertex(0.1, 0.1), b = square_vertex(0.9, 0.2), c = square_vertex(0.4, 0.8);
    const uint32_t t = face_element({a, b, c}, 7);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t inserted = -1;
    ASSERT_EQ(mpp_split_triangle_at_centre(ctx, t, &inserted), 0);
    EXPECT_EQ(inserted, 1);
    ASSERT_EQ(ctx->vertex_count, 4);
    const double *v = ctx->vertices[3].xyz;
    EXPECT_NEAR(v[0], (0.1 + 0.9 + 0.4) / 3, 1e-9);
    EXPECT_NEAR(v[1], (0.1 + 0.2 + 0.8) / 3, 1e-9);
    EXPECT_EQ(live_elements(), 3);
    expect_counter_clockwise_triangles(0.5 * (0.8 * 0.7 - 0.1 * 0.3));
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        EXPECT_EQ(ctx->elements[i].tag, 7u);
        EXPECT_EQ(ctx->elements[i].vertices[2], 4u);
    }
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppDuplicates, AQuadrangleSplitAtItsCentreBecomesFourTriangles)
{
    const uint32_t a = square_vertex(0.2, 0.2), b = square_vertex(0.8, 0.2), c = square_vertex(0.8, 0.7),
                   d = square_vertex(0.2, 0.7);
    const uint32_t q = face_element({a, b, c, d});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    int32_t inserted = 0;
    ASSERT_EQ(mpp_split_quad_at_centre(ctx, q, &inserted), 0);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(live_elements(), 4);
    EXPECT_EQ(ctx->elements[q - 1].location_count, 1);
    EXPECT_NEAR(ctx->vertices[4].xyz[0], 0.5, 1e-9);
    EXPECT_NEAR(ctx->vertices[4].xyz[1], 0.45, 1e-9);
    expect_counter_clockwise_triangles(0.6 * 0.5);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// The interior-point split refuses a point that is not strictly inside (on
// any side: a point on a side would leave a flat triangle) and a required
// triangle, and changes nothing then.
TEST_F(MppDuplicates, TheInteriorSplitRefusesPointsOutsideAndRequiredTriangles)
{
    struct split_case {
        const char *name;
        double u, v;
        uint32_t level;
        int32_t inserted;
    };
    const split_case cases[] = {
        {"inside", 0.3, 0.2, 0, 1},         {"inside, level 2", 0.3, 0.2, 2, 1},
        {"outside", 0.8, 0.8, 0, 0},        {"on the first side", 0.5, 0.0, 0, 0},
        {"on the second side", 0.5, 0.5, 0, 0}, {"required", 0.3, 0.2, MPP_LEVEL_REQUIRED, 0},
    };
    for (const split_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_context();
        const uint32_t t = face_element({square_vertex(0, 0), square_vertex(1, 0), square_vertex(0, 1)});
        mpp_set_level(&ctx->elements[t - 1].flags, k.level);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
        const double uv[2] = {k.u, k.v}, xyz[3] = {k.u, k.v, 0.0};
        int32_t inserted = -1;
        ASSERT_EQ(mpp_split_triangle_at_point(ctx, t, uv, xyz, &inserted), 0);
        EXPECT_EQ(inserted, k.inserted);
        if (!inserted) {
            EXPECT_TRUE(before == nvtest::mpp_state_bytes(ctx));
        }
        for (int32_t i = 0; i < ctx->element_count; ++i) EXPECT_EQ(mpp_level(ctx->elements[i].flags), k.level);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

// The overconstrained pass splits a triangle whose three sides lie on
// tagged CAD edges at its centre, through the library's operators.
TEST_F(MppDuplicates, TheOverconstrainedPassSplitsATriangleOnThreeCadEdgesAtItsCentre)
{
    const uint32_t a = square_vertex(0, 0), b = square_vertex(1, 0), c = square_vertex(1, 1);
    face_element({a, b, c});
    square_edge(a, b, 0, 0.0, 1.0);
    square_edge(b, c, 1, 0.0, 1.0);
    square_edge(c, a, 2, 0.0, 1.0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ctx->option_flags |= MPP_SPLIT_OVERCONSTRAINED;
    ASSERT_EQ(mpp_split_overconstrained(ctx, mpp_default_operators()), 0);
    ASSERT_EQ(ctx->vertex_count, 4);
    EXPECT_EQ(live_elements(), 3);
    EXPECT_NE(int_hash_find(ctx->split_vertices, 4), 0);
    for (uint32_t corner : {a, b, c}) {
        const int32_t side[2] = {static_cast<int32_t>(corner), 4};
        EXPECT_NE(pair_hash_find_unordered(ctx->split_edges, side), 0) << corner;
    }
    expect_counter_clockwise_triangles(0.5);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// ---- Duplicate split ---------------------------------------------------------------------------

// Copies of the triangle (a, b, c) in the orders given, beside a triangle
// that is no copy; `required` marks copies of level 3.
struct duplicate_case {
    const char *name;
    std::vector<std::array<int, 3>> copies;  // corner orders of a, b, c (0, 1, 2)
    std::vector<bool> required;
    int32_t splits;  // centre splits expected
};

TEST_F(MppDuplicates, CopiesOfATriangleAreEachSplitOnceAndRequiredCopiesAreLeftAlone)
{
    const duplicate_case cases[] = {
        {"no copy", {{0, 1, 2}}, {false}, 0},
        {"two copies, rotated", {{0, 1, 2}, {1, 2, 0}}, {false, false}, 2},
        {"two copies, reversed", {{0, 1, 2}, {2, 1, 0}}, {false, false}, 2},
        {"three copies", {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}}, {false, false, false}, 3},
        {"a required copy and a free one", {{0, 1, 2}, {1, 0, 2}}, {true, false}, 0},
        {"a free copy and a required one", {{0, 1, 2}, {1, 0, 2}}, {false, true}, 0},
        {"two free copies and a required one", {{0, 1, 2}, {2, 1, 0}, {1, 2, 0}}, {false, true, false}, 2},
    };
    for (const duplicate_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_context();
        const uint32_t v[3] = {square_vertex(0.1, 0.1), square_vertex(0.6, 0.1), square_vertex(0.3, 0.5)};
        const uint32_t other = face_element({v[1], square_vertex(0.9, 0.6), v[2]});
        std::vector<uint32_t> copies;
        for (size_t c = 0; c < k.copies.size(); ++c) {
            copies.push_back(face_element({v[k.copies[c][0]], v[k.copies[c][1]], v[k.copies[c][2]]}));
            if (k.required[c]) mpp_set_level(&ctx->elements[copies.back() - 1].flags, MPP_LEVEL_REQUIRED);
        }
        ASSERT_EQ(mpp_prepare(ctx), 0);
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const int32_t vertices = ctx->vertex_count, elements = live_elements();
        ASSERT_EQ(mpp_split_duplicate_elements(ctx), 0);
        EXPECT_EQ(ctx->vertex_count - vertices, k.splits);
        EXPECT_EQ(live_elements() - elements, 2 * k.splits);
        // A split copy no longer has a, b and c; a required one keeps them.
        const corner_set abc = {v[0], v[1], v[2]};
        for (size_t c = 0; c < copies.size(); ++c) {
            const mpp_element &el = ctx->elements[copies[c] - 1];
            const bool kept = corner_set(el.vertices, el.vertices + el.vertex_count) == abc;
            EXPECT_EQ(kept, k.required[c] || k.splits == 0) << c;
        }
        EXPECT_EQ(ctx->elements[other - 1].vertex_count, 3);
        // Each split made its own vertex inside its copy.
        for (int32_t n = vertices + 1; n <= ctx->vertex_count; ++n) {
            EXPECT_NEAR(ctx->vertices[n - 1].xyz[0], (0.1 + 0.6 + 0.3) / 3, 1e-9);
            EXPECT_NEAR(ctx->vertices[n - 1].xyz[1], (0.1 + 0.1 + 0.5) / 3, 1e-9);
        }
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

TEST_F(MppDuplicates, ADuplicatedQuadrangleIsSplitIntoFourTrianglesWithItsCopy)
{
    const uint32_t a = square_vertex(0.2, 0.2), b = square_vertex(0.8, 0.2), c = square_vertex(0.8, 0.7),
                   d = square_vertex(0.2, 0.7);
    const uint32_t q1 = face_element({a, b, c, d});
    const uint32_t q2 = face_element({c, b, a, d});  // reversed and rotated
    const uint32_t lone = face_element({b, square_vertex(0.95, 0.4), c});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_split_duplicate_elements(ctx), 0);
    EXPECT_EQ(ctx->vertex_count, 7);
    EXPECT_EQ(live_elements(), 9);
    for (uint32_t q : {q1, q2, lone}) EXPECT_EQ(ctx->elements[q - 1].vertex_count, 3);
    // The eight triangles of the two copies: four per centre, each centre's
    // fan covering the quadrangle.
    std::map<uint32_t, double> fan_area;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (static_cast<uint32_t>(i + 1) == lone) continue;
        fan_area[el.vertices[2]] += std::fabs(xy_area(el));
    }
    ASSERT_EQ(fan_area.size(), 2u);
    for (const auto &f : fan_area) EXPECT_NEAR(f.second, 0.6 * 0.5, 1e-12) << f.first;
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// A polygonal face has no surface to place a centre on: copies on it are
// left as they are.
TEST_F(MppDuplicates, CopiesOnAPolygonalFaceAreLeftAlone)
{
    uint32_t v[3];
    for (int k = 0; k < 3; ++k) {
        v[k] = add_vertex(k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0);
        ASSERT_EQ(mpp_vertex_add_polygonal_location(ctx, v[k]), 0);
    }
    for (const std::array<uint32_t, 3> &t : {std::array<uint32_t, 3>{v[0], v[1], v[2]}, {v[2], v[1], v[0]}}) {
        const uint32_t el = add_element({t[0], t[1], t[2]}, 1);
        ASSERT_EQ(mpp_element_add_polygonal_face_location(ctx, el), 0);
    }
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    ASSERT_EQ(mpp_split_duplicate_elements(ctx), 0);
    EXPECT_TRUE(before == nvtest::mpp_state_bytes(ctx));
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppDuplicates, AMeshWithoutCopiesIsLeftAsItIs)
{
    fill_square(3);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
    ASSERT_EQ(mpp_split_duplicate_elements(ctx), 0);
    EXPECT_TRUE(before == nvtest::mpp_state_bytes(ctx));
}

// Grids of triangles or quadrangles (several key ranges, and enough
// elements for several ranges of the threaded search, a copy in another
// range than its original), without copies or with copies added (a rotated
// triangle, a reversed and rotated quadrangle, a required copy): the split
// on 2 and 8 threads, which looks for copies first, leaves the state of one
// thread.
TEST_F(MppDuplicates, TheSplitIsTheSameOnEveryThreadCount)
{
    struct grid_case {
        const char *name;
        bool quads;
        int copies;  // 0: none
    };
    const grid_case cases[] = {{"triangles", false, 0}, {"triangles with copies", false, 3},
                               {"quadrangles", true, 0}, {"quadrangles with copies", true, 3}};
    for (const grid_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<double>> states;
        for (int32_t threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            fresh_context();
            const int32_t n = 100;
            if (c.quads)
                fill_square_quads(n);
            else
                fill_square(n);
            for (int k = 0; k < c.copies; ++k) {
                const mpp_element el = ctx->elements[17 + 401 * k];
                const uint32_t *v = el.vertices;
                const uint32_t copy = el.vertex_count == 4 ? face_element({v[2], v[1], v[0], v[3]})
                                                           : face_element({v[1], v[2], v[0]});
                if (k == 2) mpp_set_level(&ctx->elements[copy - 1].flags, MPP_LEVEL_REQUIRED);
            }
            ASSERT_EQ(mpp_prepare(ctx), 0);
            // The records without their addresses (the face records differ
            // from one context to the next).
            auto state = [&] {
                std::vector<double> r = {static_cast<double>(ctx->vertex_count), static_cast<double>(ctx->element_count),
                                         static_cast<double>(ctx->vertex_location_count),
                                         static_cast<double>(ctx->element_location_count)};
                for (int32_t i = 0; i < ctx->vertex_count; ++i) {
                    const mpp_vertex &v = ctx->vertices[i];
                    r.insert(r.end(), {v.xyz[0], v.xyz[1], v.xyz[2], static_cast<double>(v.flags),
                                       static_cast<double>(v.location_count)});
                    for (int k = 0; k < v.location_count; ++k) r.push_back(v.locations[k]);
                }
                for (int32_t i = 0; i < ctx->element_count; ++i) {
                    const mpp_element &el = ctx->elements[i];
                    r.insert(r.end(), {static_cast<double>(el.flags), static_cast<double>(el.vertex_count),
                                       static_cast<double>(el.location_count), static_cast<double>(el.quality)});
                    for (uint32_t x : el.vertices) r.push_back(x);
                    for (int k = 0; k < el.location_count; ++k) r.push_back(el.locations[k]);
                }
                for (int32_t i = 0; i < ctx->element_location_count; ++i) {
                    const mpp_element_location &loc = ctx->element_locations[i];
                    r.insert(r.end(), {static_cast<double>(loc.element), static_cast<double>(loc.kind)});
                    for (uint32_t x : loc.corner_locations) r.push_back(x);
                }
                for (int32_t i = 0; i < ctx->vertex_location_count; ++i) {
                    const mpp_vertex_location &loc = ctx->vertex_locations[i];
                    r.insert(r.end(), {static_cast<double>(loc.vertex), loc.params[0], loc.params[1]});
                }
                return r;
            };
            const std::vector<double> before = state();
            ctx->thread_count = threads;
            ASSERT_EQ(mpp_split_duplicate_elements(ctx), 0);
            states.push_back(state());
            EXPECT_EQ(states.back() == before, c.copies == 0);
        }
        EXPECT_EQ(states[1], states[0]);
        EXPECT_EQ(states[2], states[0]);
    }
}

// ---- Pinch correction ---------------------------------------------------------------------------

// The side (a, b) with a triangle below it and two above it; which of them
// hold it at a's and b's first locations and which at other records, and
// what else holds the side.
struct pinch_case {
    const char *name;
    std::array<int, 3> records;  // per triangle (below, above, above): location record set of a and b
    bool mesh_edge;              // (a, b) is a mesh edge
    bool quad_below;             // the triangle below is a quadrangle
    bool third_deleted;          // the last triangle is deleted
    bool split;
};

TEST_F(MppDuplicates, APinchedSideIsSplitAndOtherCrowdedSidesAreLeftAlone)
{
    const pinch_case cases[] = {
        {"two triangles at the same locations", {0, 0, 1}, false, false, false, true},
        {"the two above at the same locations", {1, 0, 0}, false, false, false, true},
        {"every triangle at its own locations", {0, 1, 2}, false, false, false, false},
        {"a mesh edge", {0, 0, 1}, true, false, false, false},
        {"a quadrangle holds the side", {0, 0, 0}, false, true, false, false},
        {"the third is deleted", {0, 0, 0}, false, false, true, false},
    };
    for (const pinch_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_context();
        const uint32_t a = square_vertex(0.25, 0.5), b = square_vertex(0.75, 0.5);
        const uint32_t c = square_vertex(0.5, 0.2), c2 = square_vertex(0.3, 0.2), d = square_vertex(0.5, 0.75),
                       e = square_vertex(0.5, 0.9);
        std::array<uint32_t, 3> la = {first_location(a), another_location(a), another_location(a)};
        std::array<uint32_t, 3> lb = {first_location(b), another_location(b), another_location(b)};
        const int r0 = k.records[0], r1 = k.records[1], r2 = k.records[2];
        if (k.quad_below) {
            const uint32_t q = add_element({a, c2, c, b}, 1);
            const uint32_t first[3] = {la[r0], first_location(c2), first_location(c)};
            const uint32_t second[3] = {la[r0], first_location(c), lb[r0]};
            ASSERT_EQ(mpp_element_add_face_location(ctx, q, face, first), 0);
            ASSERT_EQ(mpp_element_add_face_location(ctx, q, face, second), 0);
        } else {
            triangle_at({a, c, b}, {la[r0], first_location(c), lb[r0]});
        }
        triangle_at({a, b, d}, {la[r1], lb[r1], first_location(d)});
        const uint32_t third = triangle_at({b, a, e}, {lb[r2], la[r2], first_location(e)});
        if (k.mesh_edge) add_edge(a, b);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        if (k.third_deleted) {
            ctx->elements[third - 1].flags |= MPP_DELETED_ELEMENT;
            ASSERT_EQ(mpp_build_adjacency(ctx), 0);
        }
        const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
        const std::vector<unsigned char> before = nvtest::mpp_state_bytes(ctx);
        ASSERT_EQ(mpp_correct_pinches(ctx), 0);
        EXPECT_EQ(ctx->pinch_count, k.split ? 1u : 0u);
        if (!k.split) {
            EXPECT_TRUE(before == nvtest::mpp_state_bytes(ctx));
            continue;
        }
        EXPECT_EQ(ctx->vertex_count, 7);
        // The two triangles at the same locations came apart: only the
        // third holds the side now.
        EXPECT_EQ(nvtest::side_counts(ctx)[nvtest::side_key(a, b)], 1);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    }
}

// Two pairs of triangles, each pair at its own locations, on one side: both
// pairs are separated in the round, the side counted once.
TEST_F(MppDuplicates, ASideCountsOncePerRoundHoweverManyPairsItSeparates)
{
    const uint32_t a = square_vertex(0.25, 0.5), b = square_vertex(0.75, 0.5);
    const uint32_t la2 = another_location(a), lb2 = another_location(b);
    const uint32_t c = square_vertex(0.5, 0.2), c2 = square_vertex(0.5, 0.1), d = square_vertex(0.5, 0.75),
                   d2 = square_vertex(0.5, 0.9);
    triangle_at({a, c, b}, {first_location(a), first_location(c), first_location(b)});
    triangle_at({a, b, d}, {first_location(a), first_location(b), first_location(d)});
    triangle_at({a, c2, b}, {la2, first_location(c2), lb2});
    triangle_at({a, b, d2}, {la2, lb2, first_location(d2)});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_correct_pinches(ctx), 0);
    EXPECT_EQ(ctx->vertex_count, 8);
    EXPECT_EQ(ctx->pinch_count, 1u);
    EXPECT_EQ(nvtest::side_counts(ctx).count(nvtest::side_key(a, b)), 0u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// Whether a live side that is no mesh edge is still a pinch: more than two
// triangles, two of them at the same pair of location records.
bool pinch_left(const mpp_context *ctx)
{
    std::map<std::pair<uint32_t, uint32_t>, std::vector<std::set<uint32_t>>> sides;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        const mpp_element_location &L = ctx->element_locations[el.locations[0]];
        for (int k = 0; k < 3; ++k)
            sides[nvtest::side_key(el.vertices[k], el.vertices[(k + 1) % 3])].push_back(
                {L.corner_locations[k], L.corner_locations[(k + 1) % 3]});
    }
    for (const auto &s : sides) {
        if (s.second.size() <= 2) continue;
        for (size_t i = 0; i < s.second.size(); ++i)
            for (size_t j = i + 1; j < s.second.size(); ++j)
                if (s.second[i] == s.second[j]) return true;
    }
    return false;
}

// A triangle stacked on its reversed copy with a third triangle on their
// side: every split leaves the stacked copies pinched along the new sides,
// so only the bound on the rounds ends the correction; a second call goes
// on splitting.
TEST_F(MppDuplicates, TheCorrectionStopsAfterItsRoundsWhenPinchesRemain)
{
    const uint32_t a = square_vertex(0.25, 0.5), b = square_vertex(0.75, 0.5), o = square_vertex(0.5, 0.2),
                   d = square_vertex(0.5, 0.8);
    face_element({a, o, b});
    face_element({b, o, a});
    face_element({a, b, d});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_correct_pinches(ctx), 0);
    const uint32_t first_count = ctx->pinch_count;
    const int32_t first_vertices = ctx->vertex_count;
    EXPECT_GE(first_count, static_cast<uint32_t>(MPP_PINCH_ROUNDS));
    EXPECT_TRUE(pinch_left(ctx));
    // The copies stay stacked (their sides crowded) until the duplicate
    // split separates them; the checker accepts the sides of the stack.
    for (const auto &s : nvtest::side_counts(ctx))
        if (s.second > 2) base.crowded_sides.insert(s.first);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    ASSERT_EQ(mpp_correct_pinches(ctx), 0);
    EXPECT_GT(ctx->pinch_count, first_count);
    EXPECT_GT(ctx->vertex_count, first_vertices);
}

// ---- Through the pass driver ------------------------------------------------------------------

TEST_F(MppDuplicates, TheDefaultPassesSplitACopiedTriangleAndAPinchedSide)
{
    const mpp_operators *ops = mpp_default_operators();
    EXPECT_EQ(ops->correct_pinches, &mpp_correct_pinches);
    EXPECT_EQ(ops->split_duplicate_elements, &mpp_split_duplicate_elements);
    EXPECT_EQ(ops->split_triangle_at_centre, &mpp_split_triangle_at_centre);
    fill_square(2);
    // A triangle doubling the side (0, 0)-(1/2, 1/2) of the square's first
    // triangles at other locations of its ends, and a lone triangle with a
    // reversed copy.
    const uint32_t a = grid_id(2, 0, 0), c = grid_id(2, 1, 1), top = square_vertex(0.2, 0.6);
    triangle_at({a, c, top}, {another_location(a), another_location(c), first_location(top)});
    const uint32_t p = square_vertex(0.6, 0.1), q = square_vertex(0.9, 0.2), r = square_vertex(0.7, 0.4);
    face_element({p, q, r});
    face_element({r, q, p});
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    EXPECT_GT(ctx->unmatched_side_count, 0u);
    ASSERT_EQ(mpp_run_passes(ctx), 0);
    EXPECT_EQ(ctx->pinch_count, 1u);
    const std::multiset<corner_set> sets = live_corner_sets();
    for (const corner_set &s : sets) EXPECT_EQ(sets.count(s), 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

// ---- Allocation failures ------------------------------------------------------------------------

// Runs `operation` on a context made by `build` with the n-th allocation
// failing, for every n until a run meets no failure: -5 each time, and the
// fixture's leak check at the end.
void every_allocation_failure(MppDuplicates *t, const std::function<void()> &build,
                              const std::function<int(mpp_context *)> &operation)
{
    int64_t met = 0;
    for (int64_t n = 1;; ++n) {
        t->fresh_context();
        build();
        ASSERT_EQ(mpp_prepare(t->ctx), 0);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = operation(t->ctx);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0);
            break;
        }
        ++met;
        EXPECT_EQ(status, NORVANE_STATUS_NOMEM) << n;
    }
    EXPECT_GT(met, 0);
}

TEST_F(MppDuplicates, EveryAllocationFailureOfTheDuplicateSplitGivesMinusFiveWithoutLeaks)
{
    every_allocation_failure(
        this,
        [this] { four_copies(); },
        mpp_split_duplicate_elements);
}

// The same on several threads, where the copies are looked for first.
TEST_F(MppDuplicates, EveryAllocationFailureOfTheDuplicateSplitOnThreadsGivesMinusFiveWithoutLeaks)
{
    every_allocation_failure(
        this,
        [this] { four_copies(); },
        [](mpp_context *c) {
            c->thread_count = 8;
            return mpp_split_duplicate_elements(c);
        });
}

TEST_F(MppDuplicates, EveryAllocationFailureOfThePinchCorrectionGivesMinusFiveWithoutLeaks)
{
    every_allocation_failure(
        this,
        [this] {
            const uint32_t a = square_vertex(0.25, 0.5), b = square_vertex(0.75, 0.5), c = square_vertex(0.5, 0.2),
                           d = square_vertex(0.5, 0.75), e = square_vertex(0.5, 0.9);
            const uint32_t la2 = another_location(a), lb2 = another_location(b);
            face_element({a, c, b});
            face_element({a, b, d});
            triangle_at({b, a, e}, {lb2, la2, first_location(e)});
        },
        mpp_correct_pinches);
}

}  // namespace
