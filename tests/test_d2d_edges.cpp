// Constrained edges of the planar triangulation: recovery by swaps,
// obstacles, domain colouring (nested polygons, non-separating edges, random
// polygons with holes against a point-in-polygon test), compaction and the
// check.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "common/d2d.h"
#include "support/d2d_check.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::d2d_inspect;
using nvtest::d2d_ptr;
using nvtest::d2d_report;
using nvtest::uv_point;

// Number of triangle edges that the open segment from a to b crosses.
int crossings(const d2d_triangulation &t, int32_t a, int32_t b)
{
    // The sign of this area tells on which side of the line from p to q the vertex r lies, and 0
    // means that it is on the line.
    auto side = [&](int32_t p, int32_t q, int32_t r) { return nvtest::d2d_frame_area(t, p, q, r); };
    int n = 0;
    for (int32_t k = 1; k <= t.triangle_count; ++k) {
        const d2d_triangle &T = t.triangles[k];
        // A first corner of 0 marks a deleted triangle, which keeps its place in the array until
        // compaction.
        if (!T.v[0]) continue;
        for (int j = 0; j < 3; ++j) {
            // Side j lies opposite corner j, and nb[j] is the triangle across it, with 0 where
            // there is none.
            const int32_t p = T.v[(j + 1) % 3], q = T.v[(j + 2) % 3];
            if (T.nb[j] && T.nb[j] < k) continue;  // each edge once
            // An edge that shares an end with the segment touches it there and does not cross it.
            if (p == a || p == b || q == a || q == b) continue;
            // Both tests must be strictly negative: p and q lie on opposite sides of the segment,
            // and a and b on opposite sides of the edge. A vertex lying exactly on the segment
            // gives a product of 0 and is not counted.
            if (side(a, b, p) * side(a, b, q) < 0 && side(p, q, a) * side(p, q, b) < 0) ++n;
        }
    }
    return n;
}

TEST(d2d_edges, an_edge_across_three_triangles_is_made_present_by_swaps)
{
    // a = 5 and b = 6 with a zigzag of points between them.
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {3, 0}, {1, 0.3}, {1.5, -0.3}, {2, 0.3}, {1.5, 1.5}, {1.5, -1.5}});
    ASSERT_TRUE(t);
    // Guards the test itself. Crossing two edges means passing through three triangles, so swaps
    // are really needed to make the edge.
    ASSERT_GE(crossings(*t, 5, 6), 2) << "at least three triangles on the segment";
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 5, 6, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    EXPECT_EQ(t->failed_edge_count, 0);
    EXPECT_EQ(t->edges_done, 1);
    EXPECT_EQ(t->edges->records[6 + 2] & D2D_EDGE_PRESENT, D2D_EDGE_PRESENT);
    const auto sides = nvtest::d2d_edge_sides(*t, 5, 6);
    ASSERT_EQ(sides.size(), 2u);
    // A constraint added with flags 0 is a separating one, and the mark must be set in the
    // triangles on both sides.
    for (const auto &s : sides) EXPECT_EQ(t->triangles[s.first].mark[s.second], D2D_MARK_SEPARATING);
    EXPECT_EQ(crossings(*t, 5, 6), 0);
    const d2d_report r = d2d_inspect(*t);
    EXPECT_EQ(r.not_ccw + r.bad_links + r.open_edges, 0);
    EXPECT_LT(r.area_error, 1e-9);
    EXPECT_EQ(r.violations, 0) << "the constrained edge excepted";
}

TEST(d2d_edges, an_edge_already_present_is_only_marked)
{
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {1, 0}, {0.5, 1}, {0.5, -1}});
    ASSERT_TRUE(t);
    ASSERT_EQ(nvtest::d2d_edge_sides(*t, 5, 7).size(), 2u);
    // Triangles are numbered from 1, so the copy starts one past the beginning and before[k - 1]
    // belongs to triangle k.
    std::vector<d2d_triangle> before(t->triangles + 1, t->triangles + 1 + t->triangle_count);
    // Given as (7, 5) but looked up as (5, 7), so the order of the two ends must not matter.
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 7, 5, D2D_EDGE_NON_SEPARATING));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    EXPECT_EQ(t->failed_edge_count, 0);
    for (int32_t k = 1; k <= t->triangle_count; ++k)
        for (int j = 0; j < 3; ++j) {
            EXPECT_EQ(t->triangles[k].v[j], before[k - 1].v[j]);
            EXPECT_EQ(t->triangles[k].nb[j], before[k - 1].nb[j]);
        }
    // The non-separating flag leads to the plain constrained mark, where an edge with flags 0 gets
    // the separating mark.
    for (const auto &s : nvtest::d2d_edge_sides(*t, 5, 7)) EXPECT_EQ(t->triangles[s.first].mark[s.second], D2D_MARK_CONSTRAINED);
}

TEST(d2d_edges, missing_edges_are_listed_with_their_obstacle)
{
    // 5 -- 7 -- 6 on one line: the edge (5, 6) runs through vertex 7.  The
    // edge (8, 9) crosses the constrained edge (10, 11).
    d2d_ptr t = nvtest::d2d_of_points(
        {{0, 0}, {2, 0}, {1, 0}, {0, 2}, {2, 3}, {1, 1.5}, {1.2, 3.2}, {1, -1}, {3, 3}, {-1, 3}});
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rejected_count, 0);
    // Recovered in a call of its own, so the edge is already fixed when (8, 9) needs to cross it.
    // An unconstrained edge there could simply be swapped away.
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 10, 11, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 0);
    ASSERT_EQ(t->edges_done, 1);
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 5, 6, 0));
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 8, 9, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 2);
    EXPECT_EQ(t->edges_done, 1) << "left as it was while edges are missing";
    // Each missing edge takes four numbers: its two ends, then the obstacle. A vertex in the way
    // is given as its number and 0, a constrained edge in the way as its two ends.
    const int32_t *q = t->failed_edges;
    EXPECT_EQ(q[0], 5);
    EXPECT_EQ(q[1], 6);
    EXPECT_EQ(q[2], 7);
    EXPECT_EQ(q[3], 0);
    EXPECT_EQ(q[4], 8);
    EXPECT_EQ(q[5], 9);
    // Compared as a set, because either end of the crossing edge may come first.
    EXPECT_EQ((std::set<int32_t>{q[6], q[7]}), (std::set<int32_t>{10, 11}));
    const d2d_report r = d2d_inspect(*t);
    EXPECT_EQ(r.not_ccw + r.bad_links + r.open_edges, 0);
    // The obstacle search on its own gives the same.
    int32_t obstacle[2];
    // The ends are reversed against the constraint, and the same vertex 7 must be found.
    const int32_t pair[2] = {6, 5};
    d2d_find_edge_obstacle(t.get(), pair, obstacle);
    EXPECT_EQ(obstacle[0], 7);
    EXPECT_EQ(obstacle[1], 0);
    // This edge is present in the triangulation, so nothing stands in its way and both numbers are
    // 0.
    const int32_t present[2] = {10, 11};
    d2d_find_edge_obstacle(t.get(), present, obstacle);
    EXPECT_EQ(obstacle[0], 0);
    EXPECT_EQ(obstacle[1], 0);
}

TEST(d2d_edges, obstacles_away_from_both_ends_are_found_along_the_edge)
{
    // A vertex in the middle of the edge (5, 6), beyond the triangles
    // around its ends; then a constrained edge across its middle.
    std::vector<uv_point> points = {{0, 0}, {10, 0}, {5, 0}};
    for (int k = 1; k <= 9; ++k) {
        // One point above and one below the edge at every unit. These rows keep the triangles
        // around the two ends short, so the obstacle at u = 5 can only be found by following the
        // edge.
        points.push_back({static_cast<double>(k), 0.5});
        points.push_back({static_cast<double>(k) + 0.2, -0.5});
    }
    d2d_ptr t = nvtest::d2d_of_points(points);
    ASSERT_TRUE(t);
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 5, 6, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 1);
    EXPECT_EQ(t->failed_edges[2], 7);
    EXPECT_EQ(t->failed_edges[3], 0);

    points[2] = {5, 3};  // vertex 7 off the line, and the edge (7, 8') across it
    points.push_back({5.1, -3});
    d2d_ptr u = nvtest::d2d_of_points(points);
    ASSERT_TRUE(u);
    // The point added last has the highest number. The edge from 7 at (5, 3) to it at (5.1, -3)
    // cuts the line from 5 to 6 at about u = 5.05.
    const int32_t across = u->vertex_count;
    ASSERT_TRUE(nvtest::d2d_add_constraint(u.get(), 7, across, 0));
    // The crossing edge has to be in place before (5, 6) is tried, since only a constrained edge
    // counts as an obstacle.
    ASSERT_EQ(d2d_recover_edges(u.get()), 0);
    ASSERT_EQ(u->failed_edge_count, 0);
    ASSERT_TRUE(nvtest::d2d_add_constraint(u.get(), 5, 6, 0));
    ASSERT_EQ(d2d_recover_edges(u.get()), 0);
    ASSERT_EQ(u->failed_edge_count, 1);
    EXPECT_EQ((std::set<int32_t>{u->failed_edges[2], u->failed_edges[3]}), (std::set<int32_t>{7, across}));
}

TEST(d2d_edges, an_edge_from_a_removed_vertex_is_never_forced)
{
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {3, 0}, {1, 0.3}, {1.5, -0.3}, {2, 0.3}});
    ASSERT_TRUE(t);
    // Flagged only after the triangulation is built, so vertex 5 still has its triangles and swaps
    // from it would be possible.
    t->vertices[5].flags |= D2D_VERTEX_REMOVED;
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 5, 6, 0));
    const int crossed = crossings(*t, 5, 6);
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    // The edge is skipped without a report: it is neither listed as failed nor marked as present.
    EXPECT_EQ(t->failed_edge_count, 0);
    EXPECT_EQ(t->edges->records[6 + 2] & D2D_EDGE_PRESENT, 0);
    EXPECT_EQ(crossings(*t, 5, 6), crossed) << "no swap";
}

// Closed polygon of constrained edges through the vertices first .. last.
void close_polygon(d2d_triangulation *t, int32_t first, int32_t last, int32_t flags)
{
    // For 5 to 8 this adds 5-6, 6-7, 7-8 and the closing edge 8-5. A failing ASSERT leaves only
    // this function, and the calling test goes on.
    for (int32_t v = first; v <= last; ++v)
        ASSERT_TRUE(nvtest::d2d_add_constraint(t, v, v == last ? first : v + 1, flags));
}

std::vector<uv_point> square(double lo, double hi)
{
    // The corners run counter-clockwise from the lower left one and take four consecutive vertex
    // numbers.
    return {{lo, lo}, {hi, lo}, {hi, hi}, {lo, hi}};
}

// 1 inside the domain, 0 outside.
int inside(d2d_triangulation *t, double u, double v)
{
    // The flag starts at -1, so a call that leaves it unwritten matches neither expected answer.
    const double uv[2] = {u, v};
    int flag = -1;
    EXPECT_EQ(d2d_point_in_domain(t, uv, &flag), 0);
    return flag;
}

TEST(d2d_domains, nested_polygons_alternate_from_the_frame)
{
    // The outer square becomes vertices 5 to 8 and the inner one 9 to 12. Going inwards from the
    // frame, the first polygon switches to inside and the second back to outside.
    std::vector<uv_point> points = square(0, 10);
    for (const uv_point &p : square(3, 7)) points.push_back(p);
    d2d_ptr t = nvtest::d2d_of_points(points);
    ASSERT_TRUE(t);
    close_polygon(t.get(), 5, 8, 0);
    close_polygon(t.get(), 9, 12, 0);
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 0);
    ASSERT_EQ(d2d_identify_domains(t.get()), 0);
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    EXPECT_EQ(inside(t.get(), -1, 5), 0) << "frame side: parity 1";
    EXPECT_EQ(inside(t.get(), 1, 5), 1) << "between the polygons: parity 0";
    EXPECT_EQ(inside(t.get(), 5, 5), 0) << "inside the inner polygon: parity 1 again";
    EXPECT_EQ(inside(t.get(), 12, 12), 0);
    nvtest::expect_valid_d2d(*t, "nested", false);
}

TEST(d2d_domains, an_edge_of_mark_2_leaves_both_sides_one_colour)
{
    std::vector<uv_point> points = square(0, 10);
    points.push_back({2, 5});
    points.push_back({8, 5});
    d2d_ptr t = nvtest::d2d_of_points(points);
    ASSERT_TRUE(t);
    close_polygon(t.get(), 5, 8, 0);
    // The edge runs across the middle of the square, but its ends stop at u = 2 and u = 8, so it
    // touches no side of the polygon.
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 9, 10, D2D_EDGE_NON_SEPARATING));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 0);
    ASSERT_EQ(d2d_identify_domains(t.get()), 0);
    const auto sides = nvtest::d2d_edge_sides(*t, 9, 10);
    ASSERT_EQ(sides.size(), 2u);
    for (const auto &s : sides) {
        EXPECT_EQ(t->triangles[s.first].mark[s.second], D2D_MARK_CONSTRAINED);
        EXPECT_EQ(t->triangles[s.first].flags & D2D_TRIANGLE_OUTSIDE, 0);
    }
    // The two points lie just below and just above the edge at v = 5, and both must stay inside.
    EXPECT_EQ(inside(t.get(), 5, 4), 1);
    EXPECT_EQ(inside(t.get(), 5, 6), 1);
}

TEST(d2d_domains, a_separating_edge_that_closes_no_polygon_changes_no_colour)
{
    // A single separating edge inside the frame: every region around it is
    // reached from the frame corners, so every triangle stays outside.
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {10, 0}, {10, 10}, {0, 10}, {2, 5}, {8, 5}, {5, 2}, {5, 8}});
    ASSERT_TRUE(t);
    // Any triangle beside this edge can also be reached around one of its ends without crossing
    // it. Colouring must not take the crossing alone as a change of side.
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 9, 10, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 0);
    ASSERT_EQ(d2d_identify_domains(t.get()), 0);
    // This test does not compact the array, so deleted triangles have to be skipped.
    for (int32_t k = 1; k <= t->triangle_count; ++k)
        if (t->triangles[k].v[0]) {
            EXPECT_TRUE(t->triangles[k].flags & D2D_TRIANGLE_OUTSIDE) << k;
        }
}

// A star-shaped polygon of n vertices around c with radii in [r0, r1].
std::vector<uv_point> star_polygon(nvtest::uniform_source &r, uv_point c, int n, double r0, double r1)
{
    std::vector<uv_point> p(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        // With draws from 0 to 1, each vertex moves by at most half a step, so the angles keep
        // increasing and the polygon never crosses itself. For n = 40 a step is 9 degrees, and
        // vertex 3 lies between 27 and 31.5 degrees.
        const double a = 2 * M_PI * (k + 0.5 * r.next()) / n, radius = r0 + (r1 - r0) * r.next();
        p[static_cast<size_t>(k)] = {c.u + radius * std::cos(a), c.v + radius * std::sin(a)};
    }
    return p;
}

// Even-odd rule over every edge of every polygon.
bool in_polygons(const std::vector<std::vector<uv_point>> &polygons, double u, double v)
{
    // Flips at every edge to the right of the point. One polygon around the point gives true and a
    // second one inside it gives false again, so holes need no special treatment.
    bool in = false;
    for (const auto &poly : polygons)
        for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
            // Point b is the vertex before a. For the first vertex it is the last one, which
            // includes the closing edge.
            const uv_point &a = poly[i], &b = poly[j];
            // The first condition picks edges with one end above the height v and the other at or
            // below it. It counts a vertex exactly at that height only once, and it skips level
            // edges, for which the division would be by zero.
            if ((a.v > v) != (b.v > v) && u < (b.u - a.u) * (v - a.v) / (b.v - a.v) + a.u) in = !in;
        }
    return in;
}

TEST(d2d_domains, random_polygons_with_holes_agree_with_a_point_in_polygon_test)
{
    for (uint64_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        nvtest::uniform_source r(seed);
        // The outer polygon keeps at least 0.35 between its vertices and the centre. The holes
        // reach no further than 0.15 + 0.06 = 0.21, so they stay clear of it.
        std::vector<std::vector<uv_point>> polygons = {star_polygon(r, {0.5, 0.5}, 200, 0.35, 0.45)};
        for (int h = 0; h < 3; ++h) {
            // The random turn is less than one radian, so hole centres stay at least 2.09 - 1 =
            // 1.09 radians apart. That is a distance of about 0.156, more than two radii of 0.06,
            // so the holes cannot meet.
            const double a = 2 * M_PI * h / 3 + r.next();
            polygons.push_back(star_polygon(r, {0.5 + 0.15 * std::cos(a), 0.5 + 0.15 * std::sin(a)}, 40, 0.03, 0.06));
        }
        std::vector<uv_point> points;
        for (const auto &p : polygons) points.insert(points.end(), p.begin(), p.end());
        d2d_ptr t = nvtest::d2d_of_points(points);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->rejected_count, 0);
        // The polygons were joined in this same order, so their numbers follow on: the outer one
        // is 5 to 204 and the first hole 205 to 244.
        int32_t first = 5;
        for (const auto &p : polygons) {
            close_polygon(t.get(), first, first + static_cast<int32_t>(p.size()) - 1, 0);
            first += static_cast<int32_t>(p.size());
        }
        ASSERT_EQ(d2d_recover_edges(t.get()), 0);
        ASSERT_EQ(t->failed_edge_count, 0);
        ASSERT_EQ(d2d_identify_domains(t.get()), 0);
        ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
        nvtest::expect_valid_d2d(*t, "polygons", false);
        int mismatches = 0, in = 0;
        for (int k = 0; k < 10000; ++k) {
            // Samples from -0.1 to 1.1, which also covers points well outside the polygon.
            const double u = -0.1 + 1.2 * r.next(), v = -0.1 + 1.2 * r.next();
            const bool expected = in_polygons(polygons, u, v);
            in += expected;
            mismatches += inside(t.get(), u, v) != (expected ? 1 : 0);
        }
        EXPECT_EQ(mismatches, 0);
        // Makes sure that many of the 10000 points are inside, because agreement on outside points
        // alone would prove little.
        EXPECT_GT(in, 3000);
    }
}

TEST(d2d_edges, thin_spikes_are_recovered_beyond_the_swaps_around_the_ends)
{
    // A star polygon of 1000 vertices whose radius jumps by up to 0.15 from
    // one vertex to the next: long thin spikes, where the quadrangle of the
    // edge next to an end is often not convex.
    nvtest::uniform_source r(77);
    std::vector<uv_point> polygon(1000);
    for (int k = 0; k < 1000; ++k) {
        const double a = 2 * M_PI * (k + 0.5 * r.next()) / 1000, radius = 0.3 + 0.15 * r.next();
        // The radius stays below 0.45 around (0.5, 0.5), so the whole star lies within the unit
        // square that the sample points are drawn from.
        polygon[static_cast<size_t>(k)] = {0.5 + radius * std::cos(a), 0.5 + radius * std::sin(a)};
    }
    d2d_ptr t = nvtest::d2d_of_points(polygon);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rejected_count, 0);
    // The 1000 points are vertices 5 to 1004, and the last edge leads from 1004 back to 5.
    for (int32_t v = 5; v <= 1004; ++v) ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), v, v == 1004 ? 5 : v + 1, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    EXPECT_EQ(t->failed_edge_count, 0);
    EXPECT_EQ(t->edges_done, 1000);
    ASSERT_EQ(d2d_identify_domains(t.get()), 0);
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    nvtest::expect_valid_d2d(*t, "spikes", false);
    int mismatches = 0;
    for (int k = 0; k < 5000; ++k) {
        const double u = r.next(), v = r.next();
        mismatches += inside(t.get(), u, v) != (in_polygons({polygon}, u, v) ? 1 : 0);
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(d2d_compaction, deleted_triangles_at_the_end_go_without_moving_the_others)
{
    d2d_ptr t = nvtest::d2d_of_points(nvtest::uniform_points(50, 3));
    ASSERT_TRUE(t);
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    // The array must be free of gaps first, so that the two deletions below are the only ones.
    for (int32_t k = 1; k <= t->triangle_count; ++k) ASSERT_NE(t->triangles[k].v[0], 0);
    const int32_t n = t->triangle_count;
    // Keeps the corners from before the deletion. If compaction moved a triangle that already had
    // its place, its corners would differ from this copy.
    std::vector<d2d_triangle> before(t->triangles + 1, t->triangles + n + 1);
    // Setting the first corner to 0 is what deletes a triangle. Only the last two go, so
    // shortening the count is enough.
    t->triangles[n].v[0] = 0;
    t->triangles[n - 1].v[0] = 0;
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    EXPECT_EQ(t->triangle_count, n - 2);
    for (int32_t k = 1; k <= n - 2; ++k)
        for (int j = 0; j < 3; ++j) ASSERT_EQ(t->triangles[k].v[j], before[k - 1].v[j]);
}

TEST(d2d_compaction, holes_are_filled_from_the_end_with_links_turned)
{
    // Insertion leaves deleted cavity triangles behind.
    d2d_ptr t = nvtest::d2d_of_points(nvtest::clustered_points(2000, 6));
    ASSERT_TRUE(t);
    int live = 0, deleted = 0;
    // Counts both kinds before compaction, because afterwards the number of deleted triangles
    // cannot be seen any more.
    for (int32_t k = 1; k <= t->triangle_count; ++k) ++(t->triangles[k].v[0] ? live : deleted);
    // Without deleted triangles there would be nothing to move, and the checks below would pass
    // for no reason.
    ASSERT_GT(deleted, 0);
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    EXPECT_EQ(t->triangle_count, live);
    nvtest::expect_valid_d2d(*t, "compacted", false);
    for (int32_t k = 1; k <= t->vertex_count; ++k) {
        // A vertex stores the number of one of its triangles. When that triangle moves, the number
        // has to follow, or it would point at a triangle without this vertex or past the end.
        const d2d_triangle &T = t->triangles[t->vertices[k].triangle];
        ASSERT_TRUE(T.v[0] == k || T.v[1] == k || T.v[2] == k) << k;
    }
}

TEST(d2d_check, broken_links_fail_and_flat_triangles_pass_quietly)
{
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {1, 0}, {0.5, 1}});
    ASSERT_TRUE(t);
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(d2d_check_triangles(t.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A flat and an inverted triangle.
    d2d_triangle &a = t->triangles[1], &b = t->triangles[2];
    // Both triangles are restored before the link test, so that its -1 can come only from the
    // broken link.
    const d2d_triangle saved_a = a, saved_b = b;
    // Two equal corners give an area of zero, and swapping two corners of the other triangle
    // reverses its direction. The check accepts both, returns 0 and prints nothing.
    a.v[2] = a.v[1];
    std::swap(b.v[1], b.v[2]);
    testing::internal::CaptureStdout();
    EXPECT_EQ(d2d_check_triangles(t.get()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    a = saved_a;
    b = saved_b;
    // A link that is not mutual.
    for (int j = 0; j < 3; ++j)
        if (a.nb[j]) {
            // Goes to the first neighbour of triangle 1 and clears its link back. Triangle 1 still
            // points there, so the link holds in one direction only.
            d2d_triangle &n = t->triangles[a.nb[j]];
            for (int m = 0; m < 3; ++m)
                if (n.nb[m] == 1) n.nb[m] = 0;
            break;
        }
    EXPECT_EQ(d2d_check_triangles(t.get()), -1);
    // The broken link is still there. With the links declared invalid the check no longer looks at
    // them and returns 0.
    t->neighbours_valid = 0;
    EXPECT_EQ(d2d_check_triangles(t.get()), 0) << "links are checked only when valid";
}

struct d2d_edges_memory : nvtest::leak_fixture {};

TEST_F(d2d_edges_memory, recovery_domains_and_compaction_give_minus_5_and_stay_freeable)
{
    nvtest::uniform_source r(8);
    std::vector<uv_point> points = star_polygon(r, {0.5, 0.5}, 60, 0.3, 0.45);
    const std::vector<uv_point> hole = star_polygon(r, {0.5, 0.5}, 12, 0.05, 0.1);
    // The 60 outer points become vertices 5 to 64 and the 12 hole points 65 to 76, which the two
    // loops below rely on.
    points.insert(points.end(), hole.begin(), hole.end());
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        d2d_ptr t = nvtest::d2d_with_points(points, 2);
        // The triangulation itself could not be built, so there is nothing to go on with. In all
        // other runs the smart pointer releases it at the end, whatever state the failed step left
        // it in.
        if (!t) return;
        int status = d2d_insert_vertices(t.get());
        // Each step runs only if all earlier ones succeeded, so the first failure is kept and no
        // step works on unfinished data.
        if (status == 0)
            for (int32_t v = 5; v <= 64 && status == 0; ++v)
                if (!nvtest::d2d_add_constraint(t.get(), v, v == 64 ? 5 : v + 1, 0)) status = -5;
        if (status == 0)
            for (int32_t v = 65; v <= 76 && status == 0; ++v)
                if (!nvtest::d2d_add_constraint(t.get(), v, v == 76 ? 65 : v + 1, 0)) status = -5;
        if (status == 0) status = d2d_recover_edges(t.get());
        if (status == 0) status = d2d_identify_domains(t.get());
        if (status == 0) status = d2d_compact_triangles(t.get());
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            EXPECT_EQ(t->failed_edge_count, 0);
            int flag = -1;
            // The ring point is 0.28 from the centre, between the hole with its radius of at most
            // 0.1 and the outer vertices at 0.3 or more.
            const double hole_centre[2] = {0.5, 0.5}, ring[2] = {0.5, 0.22};
            // The query needs memory too and may be the call that fails, so the flag is compared
            // only when it returns 0.
            if (d2d_point_in_domain(t.get(), hole_centre, &flag) == 0) {
                EXPECT_EQ(flag, 0);
            }
            if (d2d_point_in_domain(t.get(), ring, &flag) == 0) {
                EXPECT_EQ(flag, 1);
            }
        }
    });
    EXPECT_GT(met, 10);
}

}  // namespace
