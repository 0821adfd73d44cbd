// Editing of the planar triangulation: vertex rings, edge collapse, vertex
// removal, constrained edges added and removed, ring swaps, and the backup
// copy restored after changes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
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

// Frees a list through int_array_free when its owner goes out of scope. A failed ASSERT returns
// from the test at once, so a plain call at the end would be skipped.
struct list_deleter {
    void operator()(int_array *a) const { int_array_free(a); }
};
using list_ptr = std::unique_ptr<int_array, list_deleter>;

// Slots up to triangle_count can be dead, with a v[0] of 0, so tests that need the number of
// triangles take it from the inspection and not from triangle_count.
int live_triangles(const d2d_triangulation &t) { return d2d_inspect(t).live; }

TEST(d2d_ring, an_inner_vertex_has_its_whole_ring_in_turning_order)
{
    d2d_ptr t = nvtest::d2d_of_points(nvtest::uniform_points(200, 12));
    ASSERT_TRUE(t);
    list_ptr ring(int_array_new(11));
    // Vertices 1 to 4 are the frame corners and the given points start at 5. The step of 17 takes
    // a sample: 5, 22, 39 and so on.
    for (int32_t v = 5; v <= t->vertex_count; v += 17) {
        ASSERT_EQ(d2d_vertex_ring(t.get(), v, ring.get()), 0);
        std::set<int32_t> around;
        for (int32_t k = 1; k <= t->triangle_count; ++k) {
            const d2d_triangle &T = t->triangles[k];
            // A dead slot has v[0] equal to 0 and is passed over before its other corners are
            // compared.
            if (T.v[0] && (T.v[0] == v || T.v[1] == v || T.v[2] == v)) around.insert(k);
        }
        EXPECT_EQ(std::set<int32_t>(ring->data, ring->data + ring->count), around) << v;
        // The set comparison above hides repeats, so the length is compared as well: a triangle
        // listed twice would make count larger than the set.
        EXPECT_EQ(static_cast<size_t>(ring->count), around.size()) << "each triangle once";
        for (int32_t i = 0; i < ring->count; ++i) {
            const d2d_triangle &T = t->triangles[ring->data[i]];
            // The modulo joins the last triangle to the first, so the ring of an inner vertex must
            // close. The frame corner below gets no such test.
            const int32_t next = ring->data[(i + 1) % ring->count];
            EXPECT_TRUE(T.nb[0] == next || T.nb[1] == next || T.nb[2] == next) << "consecutive triangles are neighbours";
        }
    }
    // A frame corner: the walk stops at the outside, inside its triangles.
    ASSERT_EQ(d2d_vertex_ring(t.get(), 1, ring.get()), 0);
    EXPECT_GE(ring->count, 1);
    for (int32_t i = 0; i < ring->count; ++i) {
        const d2d_triangle &T = t->triangles[ring->data[i]];
        EXPECT_TRUE(T.v[0] == 1 || T.v[1] == 1 || T.v[2] == 1);
    }
    // Clearing the triangle makes vertex 7 look as if it belonged to none. The list still holds
    // the corner's triangles from the call before, so a count of 0 also shows that the ring call
    // empties it.
    t->vertices[7].triangle = 0;
    ASSERT_EQ(d2d_vertex_ring(t.get(), 7, ring.get()), 0);
    EXPECT_EQ(ring->count, 0);
}

TEST(d2d_removal, the_only_vertex_inside_the_frame_collapses_onto_a_corner)
{
    d2d_ptr t = nvtest::d2d_of_points({{0.3, 0.6}});
    ASSERT_TRUE(t);
    // One point in the frame square joins all four corners: 2 * 5 - 6 = 4 triangles for 5
    // vertices.
    ASSERT_EQ(live_triangles(*t), 4);
    int removed = 0;
    ASSERT_EQ(d2d_remove_vertex(t.get(), 5, &removed), 0);
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(t->vertices[5].flags & D2D_VERTEX_REMOVED);
    EXPECT_EQ(t->vertex_count, 4) << "the last vertex goes from the count";
    EXPECT_EQ(t->vertices_done, 4);
    EXPECT_EQ(live_triangles(*t), 2);
    nvtest::expect_valid_d2d(*t, "collapsed", false);
    for (int32_t v = 1; v <= 4; ++v) {
        // Collapsing kills triangles, so a corner that pointed to one of them must have been moved
        // to a live one.
        const d2d_triangle &T = t->triangles[t->vertices[v].triangle];
        ASSERT_TRUE(T.v[0] != 0 && (T.v[0] == v || T.v[1] == v || T.v[2] == v)) << v;
    }
    // The point can be inserted again afterwards.
    const double uv[2] = {0.3, 0.6};
    // The count is back at 4, so number 5 is the next free one. With vertices_done at 4 too, the
    // insertion call below starts at this vertex.
    ASSERT_EQ(d2d_set_vertex(t.get(), 5, uv, nullptr), 0);
    ASSERT_EQ(d2d_insert_vertices(t.get()), 0);
    EXPECT_EQ(live_triangles(*t), 4);
    nvtest::expect_valid_d2d(*t, "inserted again", false);
}

// A star of 12 ring vertices, radii alternately 1 and 0.4, around its
// centre 5, with constrained spokes: collapsing the centre onto any ring
// vertex flips a triangle, and the spokes refuse every ring swap.
d2d_ptr star_with_spokes()
{
    // The centre comes first and so gets number 5. The ring follows as 6 to 17, the even numbers
    // at radius 1 and the odd ones at 0.4.
    std::vector<uv_point> points = {{0, 0}};
    for (int k = 0; k < 12; ++k) {
        const double r = k % 2 ? 0.4 : 1.0, a = 2 * M_PI * k / 12;
        points.push_back({r * std::cos(a), r * std::sin(a)});
    }
    d2d_ptr t = nvtest::d2d_of_points(points);
    if (!t) return nullptr;
    // The long spokes need recovery: an edge joining the two short neighbours of a long vertex
    // crosses its spoke at 0.4 * cos(30 degrees), about 0.35 from the centre.
    for (int32_t w = 6; w <= 17; ++w)
        if (!nvtest::d2d_add_constraint(t.get(), 5, w, D2D_EDGE_NON_SEPARATING)) return nullptr;
    // Recovery can return 0 and still list edges it failed to make, so both are checked. A star
    // lacking a spoke would not hold the centre in place.
    if (d2d_recover_edges(t.get()) != 0 || t->failed_edge_count != 0) return nullptr;
    return t;
}

TEST(d2d_removal, a_vertex_every_collapse_of_which_flips_is_kept)
{
    d2d_ptr t = star_with_spokes();
    ASSERT_TRUE(t);
    // Triangles are numbered from 1. Slot 0 is copied too, so that the same index works in both
    // arrays.
    std::vector<d2d_triangle> before(t->triangles, t->triangles + t->triangle_count + 1);
    int removed = -1;
    ASSERT_EQ(d2d_remove_vertex(t.get(), 5, &removed), 0);
    // Refusing is a normal outcome: the status is 0 and only this flag tells the caller that the
    // vertex stayed. Its start value of -1 shows that the call wrote it.
    EXPECT_EQ(removed, 0);
    EXPECT_FALSE(t->vertices[5].flags & D2D_VERTEX_REMOVED);
    for (int32_t k = 1; k <= t->triangle_count; ++k)
        for (int j = 0; j < 3; ++j) ASSERT_EQ(t->triangles[k].v[j], before[k].v[j]);
    // Without the constraints the swaps open a way.
    for (int32_t w = 6; w <= 17; ++w) {
        const int32_t pair[2] = {5, w};
        ASSERT_EQ(d2d_remove_edge(t.get(), pair), 0);
    }
    ASSERT_EQ(d2d_remove_vertex(t.get(), 5, &removed), 0);
    EXPECT_EQ(removed, 1);
    nvtest::expect_valid_d2d(*t, "removed after swaps", false);
}

TEST(d2d_removal, a_vertex_not_inserted_is_only_flagged_and_no_waiting_vertex_is_skipped)
{
    // This helper sets vertices 5 to 9 without inserting them, so vertex 9 has no triangles to
    // collapse.
    d2d_ptr t = nvtest::d2d_with_points({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}});
    ASSERT_TRUE(t);
    int removed = 0;
    ASSERT_EQ(d2d_remove_vertex(t.get(), 9, &removed), 0);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(t->vertex_count, 8);
    // Insertion goes on after vertices_done. Raising it to the new count of 8 would make the next
    // call pass over 5 to 8.
    EXPECT_EQ(t->vertices_done, 0) << "the vertices 5 to 8 still wait";
    ASSERT_EQ(d2d_insert_vertices(t.get()), 0);
    for (int32_t v = 5; v <= 8; ++v) EXPECT_TRUE(t->vertices[v].flags & D2D_VERTEX_INSERTED) << v;
    // The frame corners 1 to 4 and the points 5 to 8 make 8 vertices, hence 10 triangles.
    EXPECT_EQ(live_triangles(*t), 2 * 8 - 6);
}

TEST(d2d_collapse, a_collapse_that_flips_is_refused)
{
    d2d_ptr star = star_with_spokes();
    ASSERT_TRUE(star);
    const std::vector<d2d_triangle> before(star->triangles, star->triangles + star->triangle_count + 1);
    int done = -1;
    // One long and one short ring vertex. Moving the centre onto 6 turns triangle (5, 7, 8) into
    // (6, 7, 8), whose doubled area goes from about 0.25 to -0.47 in the units of the points.
    // Moving it onto 7 gives (7, 9, 10) a doubled area of about -0.06.
    for (int32_t w : {6, 7}) {
        ASSERT_EQ(d2d_collapse_edge(star.get(), 5, w, nullptr, &done), 0);
        EXPECT_EQ(done, 0) << w;
    }
    // The whole records are compared, neighbours and marks included, so a refusal must come before
    // anything is written to the triangles.
    EXPECT_EQ(std::memcmp(star->triangles, before.data(), before.size() * sizeof(d2d_triangle)), 0);
    EXPECT_FALSE(star->vertices[5].flags & D2D_VERTEX_REMOVED);

    // The centre of a square collapses onto a corner of the square.
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}});
    ASSERT_TRUE(t);
    const int live = live_triangles(*t);
    ASSERT_EQ(d2d_collapse_edge(t.get(), 9, 5, nullptr, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_TRUE(t->vertices[9].flags & D2D_VERTEX_REMOVED);
    EXPECT_EQ(t->vertices[9].triangle, 0);
    // The two triangles on either side of the collapsed edge vanish; the others around vertex 9
    // get vertex 5 in its place.
    EXPECT_EQ(live_triangles(*t), live - 2);
    nvtest::expect_valid_d2d(*t, "collapsed", false);
    const d2d_triangle &T = t->triangles[t->vertices[5].triangle];
    EXPECT_TRUE(T.v[0] != 0 && (T.v[0] == 5 || T.v[1] == 5 || T.v[2] == 5)) << "the kept vertex has a live triangle";
}

TEST(d2d_edit_edges, removing_a_present_edge_clears_both_marks_and_nothing_else)
{
    d2d_ptr t = nvtest::d2d_of_points(nvtest::uniform_points(40, 5));
    ASSERT_TRUE(t);
    // An edge of the triangulation between two points.
    int32_t a = 0, b = 0;
    // The loop ends at the first hit. Asking for numbers above 4 leaves out the frame corners and
    // also dead slots, whose v[0] is 0.
    for (int32_t k = 1; k <= t->triangle_count && !a; ++k) {
        const d2d_triangle &T = t->triangles[k];
        if (T.v[0] > 4 && T.v[1] > 4) a = T.v[0], b = T.v[1];
    }
    ASSERT_NE(a, 0);
    const int32_t pair[2] = {a, b};
    ASSERT_EQ(d2d_add_edge(t.get(), pair), 0);
    ASSERT_EQ(t->edges->count, 1);
    // An edge record takes 6 integers and records count from 1, so the first starts at index 6 and
    // its type is at offset 2.
    EXPECT_EQ(t->edges->records[6 + 2], D2D_EDGE_NON_SEPARATING);
    // Adding it again leaves the record as it is.
    t->edges->records[6 + 3] = 77;
    ASSERT_EQ(d2d_add_edge(t.get(), pair), 0);
    EXPECT_EQ(t->edges->count, 1);
    EXPECT_EQ(t->edges->records[6 + 3], 77);
    // Taken before the recovery: the edge is already there, so recovering it may set marks but
    // must not change a corner or a neighbour.
    std::vector<d2d_triangle> before(t->triangles, t->triangles + t->triangle_count + 1);
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    // Each pair is a triangle and the index of its side. An inner edge is stored in two triangles,
    // so its mark must be set, and later cleared, in both.
    for (const auto &s : nvtest::d2d_edge_sides(*t, a, b)) EXPECT_EQ(t->triangles[s.first].mark[s.second], D2D_MARK_CONSTRAINED);
    ASSERT_EQ(d2d_remove_edge(t.get(), pair), 0);
    EXPECT_EQ(t->edges->count, 0);
    for (int32_t k = 1; k <= t->triangle_count; ++k)
        for (int j = 0; j < 3; ++j) {
            ASSERT_EQ(t->triangles[k].v[j], before[k].v[j]);
            ASSERT_EQ(t->triangles[k].nb[j], before[k].nb[j]);
            ASSERT_EQ(t->triangles[k].mark[j], 0);
        }
}

TEST(d2d_edit_edges, a_ring_swap_turns_the_spokes_of_a_vertex)
{
    // Off the centre, so that some quadrangles of two ring triangles are
    // convex.
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.4, 0.45}});
    ASSERT_TRUE(t);
    list_ptr ring(int_array_new(11));
    ASSERT_EQ(d2d_vertex_ring(t.get(), 9, ring.get()), 0);
    ASSERT_EQ(ring->count, 4);
    int swapped = 0;
    d2d_swap_ring(t.get(), ring.get(), 1e-4, &swapped);
    // Two spokes could turn at first, those to (1, 0) and (1, 1), because vertex 9 lies across the
    // diagonal facing each: 0.45 > 0.4 and 0.4 + 0.45 < 1. Once one has gone, 9 lies inside a
    // triangle of three spokes, where no quadrangle is convex, so the count stops at 1.
    EXPECT_EQ(swapped, 1);
    nvtest::expect_valid_d2d(*t, "swapped", false);
    ASSERT_EQ(d2d_vertex_ring(t.get(), 9, ring.get()), 0);
    EXPECT_LT(ring->count, 4) << "a swap between two ring triangles takes one spoke away";
}

TEST(d2d_backup, changes_after_a_backup_are_undone_by_the_restore)
{
    d2d_ptr t = nvtest::d2d_of_points(nvtest::uniform_points(100, 9));
    ASSERT_TRUE(t);
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 5, 6, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(d2d_save_backup(t.get()), 0);
    ASSERT_NE(t->backup, nullptr);
    // Serves for the counts and the stamp only. The contents of the arrays are kept in the vectors
    // below, since the edits change what the pointers lead to.
    const d2d_triangulation copy = *t;
    const std::vector<d2d_vertex> vertices(t->vertices, t->vertices + t->vertex_count + 1);
    const std::vector<d2d_triangle> triangles(t->triangles, t->triangles + t->triangle_count + 1);
    const std::vector<int32_t> grid(t->grid, t->grid + t->grid_rows * t->grid_columns);
    // The unused record 0 is included, so one edge gives 12 integers. The grid above counts from 0
    // and needs no extra entry.
    const std::vector<int32_t> edges(t->edges->records, t->edges->records + 6 * (t->edges->count + 1));

    // Changes: points inserted, an edge added and recovered, a vertex removed.
    for (const uv_point &p : nvtest::uniform_points(30, 10)) {
        const double uv[2] = {p.u, p.v};
        ASSERT_EQ(d2d_set_vertex(t.get(), t->vertex_count + 1, uv, nullptr), 0);
    }
    ASSERT_EQ(d2d_insert_vertices(t.get()), 0);
    const int32_t pair[2] = {7, 8};
    ASSERT_EQ(d2d_add_edge(t.get(), pair), 0);
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    int removed = 0;
    // Vertex 20 is older than the backup, so the restore has to bring a vertex back and not merely
    // cut off the new ones.
    ASSERT_EQ(d2d_remove_vertex(t.get(), 20, &removed), 0);

    ASSERT_EQ(d2d_restore_backup(t.get()), 0);
    EXPECT_EQ(t->backup, nullptr);
    EXPECT_EQ(t->vertex_count, copy.vertex_count);
    EXPECT_EQ(t->vertex_capacity, copy.vertex_count) << "the copy holds the counts";
    EXPECT_EQ(t->triangle_count, copy.triangle_count);
    EXPECT_EQ(t->vertices_done, copy.vertices_done);
    EXPECT_EQ(t->edges_done, copy.edges_done);
    EXPECT_EQ(t->stamp, copy.stamp);
    EXPECT_EQ(std::memcmp(t->vertices, vertices.data(), vertices.size() * sizeof(d2d_vertex)), 0);
    EXPECT_EQ(std::memcmp(t->triangles, triangles.data(), triangles.size() * sizeof(d2d_triangle)), 0);
    EXPECT_EQ(std::memcmp(t->grid, grid.data(), grid.size() * sizeof(int32_t)), 0);
    ASSERT_EQ(t->edges->count, 1);
    EXPECT_EQ(std::memcmp(t->edges->records, edges.data(), edges.size() * sizeof(int32_t)), 0);
    EXPECT_EQ(d2d_restore_backup(t.get()), -1) << "no backup left";
    nvtest::expect_valid_d2d(*t, "restored", false);
    // The restored record goes on growing.
    const double centre[2] = {0.5, 0.5};
    // The restored capacity equals the count, so there is no spare slot and this call has to
    // enlarge the arrays.
    ASSERT_EQ(d2d_set_vertex(t.get(), t->vertex_count + 1, centre, nullptr), 0);
    ASSERT_EQ(d2d_insert_vertices(t.get()), 0);
    nvtest::expect_valid_d2d(*t, "grown", false);
}

TEST(d2d_backup, a_second_save_discards_the_backup)
{
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {1, 1}});
    ASSERT_TRUE(t);
    ASSERT_EQ(d2d_save_backup(t.get()), 0);
    // A save while a backup exists fails and also drops the old copy, so a caller loses its way
    // back. The third save then starts from none and succeeds.
    EXPECT_EQ(d2d_save_backup(t.get()), -1);
    EXPECT_EQ(t->backup, nullptr);
    EXPECT_EQ(d2d_save_backup(t.get()), 0);
    EXPECT_NE(t->backup, nullptr);
}

struct d2d_edit_memory : nvtest::leak_fixture {};

TEST_F(d2d_edit_memory, backup_removal_and_edges_give_minus_5_and_stay_freeable)
{
    const std::vector<uv_point> points = nvtest::uniform_points(60, 21);
    d2d_ptr t = nvtest::d2d_of_points(points);
    ASSERT_TRUE(t);
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        d2d_ptr s = nvtest::d2d_of_points(points);
        // The failure struck while the triangulation was being built, so there is nothing to edit.
        if (!s) return;
        int status = d2d_save_backup(s.get());
        EXPECT_TRUE(status == 0 || status == -5);
        if (status == -5) {
            EXPECT_EQ(s->backup, nullptr);
        }
        int removed = 0;
        const int32_t pair[2] = {5, 6};
        // Each step runs only while the status is 0. After the first -5 the rest are skipped, and
        // the half-edited record goes straight to the restore and the release.
        if (status == 0) status = d2d_remove_vertex(s.get(), 30, &removed);
        if (status == 0) status = d2d_add_edge(s.get(), pair);
        if (status == 0) status = d2d_recover_edges(s.get());
        if (status == 0) status = d2d_remove_edge(s.get(), pair);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (s->backup) {
            // Expected to succeed whichever step failed, so restoring must not itself depend on
            // memory being available.
            EXPECT_EQ(d2d_restore_backup(s.get()), 0);
        }
    });
    // Guards against an empty pass: without enough failures met, the checks in the lambda would
    // prove little.
    EXPECT_GT(met, 5);
}

}  // namespace
