// The planar triangulation record: the frame, vertex setting and capacity
// growth, array sizing, the seed grid, neighbour links and the debug
// writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/d2d.h"
#include "support/d2d_check.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::d2d_ptr;

// Passes n for both leading counts of d2d_new. The vertex capacity comes out as n + 4, since the
// frame corners take numbers 1 to 4: fresh() has room for the corners alone, and fresh(96) has
// capacity 100.
d2d_ptr fresh(int32_t n = 0, int32_t triangles = 0, d2d_surface_fn surface = nullptr, void *data = nullptr)
{
    return d2d_ptr(d2d_new(n, n, triangles, surface, data));
}

TEST(d2d_frame, a_box_of_zero_extent_gives_a_square_of_side_20000)
{
    d2d_ptr t = fresh();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->vertex_capacity, 4);
    const double p[2] = {3.0, -2.0};
    ASSERT_EQ(d2d_init_box(t.get(), p, p), 0);
    // The frame is 10000 units wide, so a side of 20000 gives a scale of 10000 / 20000 = 0.5, and
    // the step is its inverse, 2.
    EXPECT_DOUBLE_EQ(t->scale_u, 0.5);
    EXPECT_DOUBLE_EQ(t->scale_v, 0.5);
    EXPECT_DOUBLE_EQ(t->step_u, 2.0);
    // The point maps onto the frame centre; the corners lie 10000 away.
    EXPECT_DOUBLE_EQ(t->scale_u * 3.0 + t->offset_u, 5000.0);
    EXPECT_DOUBLE_EQ(t->scale_v * -2.0 + t->offset_v, 5000.0);
    // The origin is the parameter value that maps to frame coordinate 0. The centre 5000 lies 2 *
    // 5000 = 10000 above it, hence 3 - 10000.
    EXPECT_DOUBLE_EQ(t->origin_u, 3.0 - 10000.0);
    EXPECT_DOUBLE_EQ(t->origin_v, -2.0 - 10000.0);
    EXPECT_DOUBLE_EQ(t->box_umin, 5000.0);
    EXPECT_DOUBLE_EQ(t->box_vmax, 5000.0);
}

TEST(d2d_frame, a_long_box_still_gives_a_square_frame_with_a_thin_band)
{
    d2d_ptr t = fresh(10, 10);
    ASSERT_TRUE(t);
    const double lo[2] = {-4.0, 1.0}, hi[2] = {6.0, 1.5};
    ASSERT_EQ(d2d_init_box(t.get(), lo, hi), 0);
    // Half the side of the square: 1.11 times the longer extent, 10. The side is 22.2, so u runs
    // from 10000 * 6.1 / 22.2, about 2748, to about 7252, and the v extent of 0.5 becomes a band
    // about 225 units high.
    const double e = 1.11 * 10.0;
    EXPECT_DOUBLE_EQ(t->scale_u, 10000.0 / (2 * e));
    EXPECT_DOUBLE_EQ(t->scale_v, t->scale_u);
    EXPECT_NEAR(t->box_umin, 10000.0 * (e - 5.0) / (2 * e), 1e-9);
    EXPECT_NEAR(t->box_umax, 10000.0 * (e + 5.0) / (2 * e), 1e-9);
    EXPECT_NEAR(0.5 * (t->box_vmin + t->box_vmax), 5000.0, 1e-9) << "the band lies in the middle";
    EXPECT_NEAR(t->box_vmax - t->box_vmin, 0.5 * t->scale_v, 1e-9);
    // Inverse transform.
    EXPECT_NEAR(t->step_u * t->box_umin + t->origin_u, -4.0, 1e-12);
    EXPECT_NEAR(t->step_v * t->box_vmax + t->origin_v, 1.5, 1e-12);
    // Corners and the two frame triangles.
    const double corners[4][2] = {{0, 0}, {10000, 0}, {10000, 10000}, {0, 10000}};
    for (int k = 1; k <= 4; ++k) {
        EXPECT_EQ(t->vertices[k].u, corners[k - 1][0]);
        EXPECT_EQ(t->vertices[k].v, corners[k - 1][1]);
        // The corners count as inserted from the start, unlike a vertex from d2d_set_vertex, which
        // begins with D2D_VERTEX_GIVEN alone.
        EXPECT_EQ(t->vertices[k].flags, D2D_VERTEX_CORNER | D2D_VERTEX_INSERTED | D2D_VERTEX_GIVEN);
    }
    EXPECT_EQ(t->vertices[1].triangle, 1);
    EXPECT_EQ(t->vertices[2].triangle, 1);
    EXPECT_EQ(t->vertices[3].triangle, 2);
    EXPECT_EQ(t->vertices[4].triangle, 2);
    ASSERT_EQ(t->triangle_count, 2);
    EXPECT_EQ(t->vertex_count, 4);
    EXPECT_EQ(t->neighbours_valid, 1);
    const nvtest::d2d_report r = nvtest::d2d_inspect(*t);
    EXPECT_EQ(r.not_ccw + r.bad_links + r.open_edges, 0);
    EXPECT_LT(r.area_error, 1e-12);
    EXPECT_NE(t->grid, nullptr);
}

// Evaluator for the surface (u, v, u * v) that records each uv it is asked for. A nonzero status
// makes it fail with that value after recording the call and before writing xyz.
struct surface_calls {
    std::vector<std::pair<double, double>> uv;
    int status = 0;
    static int evaluate(const double uv[2], double xyz[3], double *du, double *dv, double *duu, double *duv,
                        double *dvv, void *user)
    {
        auto *s = static_cast<surface_calls *>(user);
        s->uv.push_back({uv[0], uv[1]});
        // Setting a vertex needs the point only, so no derivative may be requested.
        EXPECT_TRUE(!du && !dv && !duu && !duv && !dvv);
        if (s->status) return s->status;
        xyz[0] = uv[0];
        xyz[1] = uv[1];
        xyz[2] = uv[0] * uv[1];
        return 0;
    }
};

TEST(d2d_vertices, points_come_from_the_caller_or_the_evaluator_at_the_callers_uv)
{
    surface_calls calls;
    d2d_ptr t = fresh(4, 4, surface_calls::evaluate, &calls);
    ASSERT_TRUE(t);
    const double lo[2] = {0, 0}, hi[2] = {2, 3};
    ASSERT_EQ(d2d_init_box(t.get(), lo, hi), 0);
    // The given point (7, 8, 9) differs from the evaluator's (2, 3, 6) at this uv, so the stored z
    // tells which source was used.
    const double uv[2] = {2.0, 3.0}, xyz[3] = {7, 8, 9};
    ASSERT_EQ(d2d_set_vertex(t.get(), 5, uv, xyz), 0);
    EXPECT_TRUE(calls.uv.empty());
    EXPECT_EQ(t->vertices[5].xyz[2], 9.0);
    ASSERT_EQ(d2d_set_vertex(t.get(), 6, uv, nullptr), 0);
    ASSERT_EQ(calls.uv.size(), 1u);
    EXPECT_EQ(calls.uv[0], std::make_pair(2.0, 3.0)) << "the caller's uv, not the frame point";
    EXPECT_EQ(t->vertices[6].xyz[2], 6.0);
    // uv is the upper corner of the box, so its frame u has to be the upper bound of the box in
    // frame units.
    EXPECT_NEAR(t->vertices[6].u, t->box_umax, 1e-9);
    EXPECT_EQ(t->vertices[6].flags, D2D_VERTEX_GIVEN);
    EXPECT_EQ(t->vertex_count, 6);
    calls.status = 42;
    // The evaluator's own status comes back unchanged instead of being turned into a general error
    // code.
    EXPECT_EQ(d2d_set_vertex(t.get(), 7, uv, nullptr), 42);
    // A vertex set again loses its inserted and removed flags.
    t->vertices[6].flags |= D2D_VERTEX_INSERTED | D2D_VERTEX_REMOVED;
    t->vertices[6].triangle = 3;
    ASSERT_EQ(d2d_set_vertex(t.get(), 6, uv, xyz), 0);
    EXPECT_EQ(t->vertices[6].flags, D2D_VERTEX_GIVEN);
    EXPECT_EQ(t->vertices[6].triangle, 0);
    // Vertices are numbered from 1, so 0 is refused even with valid coordinates.
    EXPECT_EQ(d2d_set_vertex(t.get(), 0, uv, xyz), -1);
}

TEST(d2d_vertices, the_capacity_grows_by_a_tenth_or_eleven)
{
    struct growth {
        int32_t capacity, vertex, expected;
    };
    // The new capacity is the larger of the vertex number and the old capacity plus a tenth of it,
    // but at least 11 more. 100 gives 100 + 11 = 111 and 1000 gives 1000 + 100 = 1100, while
    // vertex 50 exceeds 10 + 11 = 21 and is taken as it is.
    const growth cases[] = {{100, 101, 111}, {10, 11, 21}, {10, 50, 50}, {1000, 1001, 1100}};
    const double uv[2] = {0.5, 0.5}, xyz[3] = {0, 0, 0};
    for (const growth &g : cases) {
        d2d_ptr t = fresh(g.capacity - 4);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->vertex_capacity, g.capacity);
        ASSERT_EQ(d2d_set_vertex(t.get(), g.vertex, uv, xyz), 0);
        EXPECT_EQ(t->vertex_capacity, g.expected) << g.capacity << " " << g.vertex;
        // The count follows the highest number set, even when the numbers below it were skipped,
        // as with vertex 50 in a record of capacity 10.
        EXPECT_EQ(t->vertex_count, g.vertex);
    }
    // The vertex count is set in every case; the capacity follows a larger
    // count.
    d2d_ptr t = fresh(6);
    ASSERT_EQ(d2d_set_vertex_count(t.get(), 3), 0);
    EXPECT_EQ(t->vertex_count, 3);
    // A smaller count does not shrink the storage.
    EXPECT_EQ(t->vertex_capacity, 10);
    ASSERT_EQ(d2d_set_vertex_count(t.get(), 25), 0);
    EXPECT_EQ(t->vertex_capacity, 25);
    EXPECT_EQ(d2d_set_vertex_count(t.get(), -1), -1);
}

TEST(d2d_arrays, growing_from_nothing_zero_fills_every_record)
{
    d2d_ptr t = fresh(0, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->triangles, nullptr);
    // A size of -1 leaves that array as it is, 0 releases it, and anything below -1 is an error.
    ASSERT_EQ(d2d_resize(t.get(), -1, 5), 0);
    ASSERT_NE(t->triangles, nullptr);
    const d2d_triangle zero = {};
    // Records are numbered from 1, so a capacity of 5 needs six slots, and slot 0 is zeroed as
    // well.
    for (int k = 0; k <= 5; ++k) EXPECT_EQ(std::memcmp(&t->triangles[k], &zero, sizeof zero), 0) << k;
    t->triangles[5].stamp = 9;
    t->triangle_count = 5;
    ASSERT_EQ(d2d_resize(t.get(), -1, 8), 0);
    // Growing keeps the records already there; only the added ones, 6 to 8, have to be zero.
    EXPECT_EQ(t->triangles[5].stamp, 9);
    for (int k = 6; k <= 8; ++k) EXPECT_EQ(std::memcmp(&t->triangles[k], &zero, sizeof zero), 0) << k;
    ASSERT_EQ(d2d_resize(t.get(), -1, 3), 0);
    EXPECT_EQ(t->triangle_count, 3) << "cut to the capacity";
    ASSERT_EQ(d2d_resize(t.get(), 0, 0), 0);
    EXPECT_EQ(t->vertices, nullptr);
    EXPECT_EQ(t->triangles, nullptr);
    EXPECT_EQ(d2d_resize(t.get(), -2, -1), -1);
    ASSERT_EQ(d2d_resize_work_arrays(t.get(), 3, 2), 0);
    EXPECT_EQ(t->rejected_capacity, 3);
    EXPECT_EQ(t->failed_edge_capacity, 2);
    // The capacities count entries, not integers: 3 rejected entries cover at least 6 integers and
    // 2 failed edges at least 8.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(t->rejected[k], 0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(t->failed_edges[k], 0);
    ASSERT_EQ(d2d_resize_work_arrays(t.get(), 0, -1), 0);
    EXPECT_EQ(t->rejected, nullptr);
    EXPECT_NE(t->failed_edges, nullptr);
}

TEST(d2d_grid, a_rebuild_keeps_the_grid_while_the_side_changes_by_less_than_5_per_cent)
{
    // Side ceil(sqrt((capacity + 1) / 10)) + 1: 1000 and 1200 give 12, 1500
    // gives 14 (more than 5 per cent of 12).
    d2d_ptr t = fresh(1000 - 4);
    ASSERT_TRUE(t);
    const double lo[2] = {0, 0}, hi[2] = {1, 1};
    ASSERT_EQ(d2d_init_box(t.get(), lo, hi), 0);
    ASSERT_EQ(t->grid_rows, 12);
    EXPECT_EQ(t->grid_columns, 12);
    EXPECT_DOUBLE_EQ(t->cell_width, 10000.0 / 12) << "the cells tile the frame";
    int32_t *grid = t->grid;
    ASSERT_EQ(d2d_set_vertex_count(t.get(), 1200), 0);
    // For 1200 the side is ceil(sqrt(120.1)) + 1 = 12 again, so the same array stays in use. For
    // 1500 it is ceil(sqrt(150.1)) + 1 = 14, a change of 2 where 5 per cent of 12 is 0.6.
    EXPECT_EQ(t->grid, grid);
    EXPECT_EQ(t->grid_rows, 12);
    ASSERT_EQ(d2d_set_vertex_count(t.get(), 1500), 0);
    EXPECT_EQ(t->grid_rows, 14);
    // The corners are in the corner cells.
    EXPECT_EQ(t->grid[0], 1);
    // A cell's index is 14 times its u position plus its v position, which puts corner 2 at 14 *
    // 13 and corner 4 at 13. A coordinate of 10000 lies on the far edge of the frame and must
    // count into cell 13, as there is no cell 14.
    EXPECT_EQ(t->grid[14 * 13 + 13], 3);
    EXPECT_EQ(t->grid[14 * 13], 2);
    EXPECT_EQ(t->grid[13], 4);
}

TEST(d2d_neighbours, two_triangles_sharing_an_edge_are_linked_to_each_other_only)
{
    d2d_ptr t = fresh(4, 4);
    ASSERT_TRUE(t);
    const double lo[2] = {0, 0}, hi[2] = {1, 1};
    ASSERT_EQ(d2d_init_box(t.get(), lo, hi), 0);
    for (int k = 1; k <= 2; ++k)
        for (int j = 0; j < 3; ++j) t->triangles[k].nb[j] = 99;
    // Clearing the flag is what makes the next call rebuild. The stale 99s must all be
    // overwritten, those on the border with 0.
    t->neighbours_valid = 0;
    ASSERT_EQ(d2d_build_neighbours(t.get()), 0);
    EXPECT_EQ(t->neighbours_valid, 1);
    // 0 stands for no neighbour. The shared edge has position 1 in both triangles, so each names
    // the other there.
    const int32_t expected[2][3] = {{0, 2, 0}, {0, 1, 0}};
    for (int k = 1; k <= 2; ++k)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(t->triangles[k].nb[j], expected[k - 1][j]) << k << " " << j;
    // Valid links are left alone.
    t->triangles[1].nb[0] = 5;
    // The flag is still 1, so the call succeeds without looking at the links, and even the wrong 5
    // stays. Code that alters triangles by hand has to clear the flag first.
    ASSERT_EQ(d2d_build_neighbours(t.get()), 0);
    EXPECT_EQ(t->triangles[1].nb[0], 5);
}

TEST(d2d_neighbours, rebuilt_links_equal_those_of_insertion)
{
    d2d_ptr t = nvtest::d2d_of_points(nvtest::uniform_points(500, 2));
    ASSERT_TRUE(t);
    // One more than the count is copied so that the copy keeps the numbering from 1.
    std::vector<d2d_triangle> before(t->triangles, t->triangles + t->triangle_count + 1);
    t->neighbours_valid = 0;
    for (int32_t k = 1; k <= t->triangle_count; ++k)
        for (int j = 0; j < 3; ++j) t->triangles[k].nb[j] = -1;
    ASSERT_EQ(d2d_build_neighbours(t.get()), 0);
    for (int32_t k = 1; k <= t->triangle_count; ++k) {
        // A first vertex of 0 marks a slot that holds no triangle, so its links are not compared.
        if (!before[k].v[0]) continue;
        for (int j = 0; j < 3; ++j) ASSERT_EQ(t->triangles[k].nb[j], before[k].nb[j]) << k;
    }
}

TEST(d2d_circumcircle, centre_radius_and_a_flat_triangle)
{
    d2d_ptr t = nvtest::d2d_with_points({{0, 0}, {2, 0}, {0, 2}, {1, 1}});
    ASSERT_TRUE(t);
    // Vertices 5, 6 and 7 are the first three given points and form a right angle at 5. The
    // circle's centre is therefore the midpoint of the side from 6 to 7, and the squared radius is
    // a quarter of that side's squared length.
    t->triangles[1].v[0] = 5, t->triangles[1].v[1] = 6, t->triangles[1].v[2] = 7;
    d2d_triangle_circumcircle(t.get(), 1);
    const d2d_vertex &b = t->vertices[6], &c = t->vertices[7];
    EXPECT_NEAR(t->triangles[1].cx, 0.5 * (b.u + c.u), 1e-9);
    EXPECT_NEAR(t->triangles[1].cy, 0.5 * (b.v + c.v), 1e-9);
    EXPECT_NEAR(t->triangles[1].r2, 0.25 * ((b.u - c.u) * (b.u - c.u) + (b.v - c.v) * (b.v - c.v)), 1e-6);
    EXPECT_TRUE(t->triangles[1].flags & D2D_TRIANGLE_CIRCLE_VALID);
    t->triangles[2].v[0] = 6, t->triangles[2].v[1] = 6, t->triangles[2].v[2] = 7;  // flat
    d2d_triangle_circumcircle(t.get(), 2);
    // Three points on a line have no circle. The squared radius becomes infinite, so each finite
    // squared distance compares below it, and the centre falls back to a corner of the triangle.
    EXPECT_EQ(t->triangles[2].r2, HUGE_VAL);
    EXPECT_EQ(t->triangles[2].cx, b.u);
}

// Reads the counts of the sections of a mesh file.
struct mesh_file {
    // A count stays -1 when its section is absent, which tells a missing section from an empty
    // one.
    int vertices = -1, edges = -1, triangles = -1;
    std::vector<std::vector<double>> vertex_rows;
    std::vector<std::vector<int>> edge_rows, triangle_rows;
};

template <class T>
std::vector<std::vector<T>> read_rows(std::istream &in, int *count, size_t width)
{
    in >> *count;
    // A count of zero or less gives no rows; converted directly, a negative one would become a
    // huge size.
    std::vector<std::vector<T>> rows(static_cast<size_t>(*count > 0 ? *count : 0), std::vector<T>(width));
    for (auto &row : rows)
        for (T &x : row) in >> x;
    return rows;
}

mesh_file read_mesh(const std::string &path)
{
    mesh_file m;
    std::ifstream in(path);
    std::string word;
    // Words other than the three section names are skipped, so the header and unknown sections do
    // no harm and the order of sections does not matter.
    while (in >> word) {
        if (word == "Vertices") m.vertex_rows = read_rows<double>(in, &m.vertices, 4);
        if (word == "Edges") m.edge_rows = read_rows<int>(in, &m.edges, 3);
        if (word == "Triangles") m.triangle_rows = read_rows<int>(in, &m.triangles, 4);
    }
    return m;
}

TEST(d2d_debug_writer, removed_vertices_are_left_out_and_the_rest_renumbered)
{
    d2d_ptr t = nvtest::d2d_of_points({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.4, 0.45}, {0.7, 0.2}});
    ASSERT_TRUE(t);
    // Closes the square 5-6-7-8-5. Edge recovery must come before domain identification, which
    // needs the closed boundary to tell the inside from the strip next to the frame.
    for (int32_t v = 5; v <= 8; ++v) ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), v, v == 8 ? 5 : v + 1, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(d2d_identify_domains(t.get()), 0);
    int removed = 0;
    ASSERT_EQ(d2d_remove_vertex(t.get(), 9, &removed), 0);
    // The status and the outcome are separate: 0 means the call worked, and removed tells whether
    // the vertex went.
    ASSERT_EQ(removed, 1);
    ASSERT_EQ(d2d_compact_triangles(t.get()), 0);
    const std::string dir = ::testing::TempDir();
    const std::string uv = dir + "d2d_writer.uv.mesh", xyz = dir + "d2d_writer.xyz.mesh";
    ASSERT_EQ(d2d_write_meshes(t.get(), uv.c_str(), xyz.c_str()), 0);
    const mesh_file a = read_mesh(uv), b = read_mesh(xyz);
    // The record still counts vertex 9 among its 10 vertices, so the file holds 9.
    EXPECT_EQ(a.vertices, t->vertex_count - 1);
    EXPECT_EQ(b.vertices, a.vertices);
    EXPECT_EQ(a.edges, 4);
    EXPECT_EQ(a.triangles, t->triangle_count);
    EXPECT_EQ(b.triangles, a.triangles);
    // Vertex 10 (0.7, 0.2) is written as vertex 9, with its uv and point.
    ASSERT_GE(a.vertices, 9);
    EXPECT_NEAR(a.vertex_rows[8][0], 0.7, 1e-12);
    EXPECT_NEAR(a.vertex_rows[8][1], 0.2, 1e-12);
    EXPECT_EQ(a.vertex_rows[8][2], 0.0);
    EXPECT_EQ(a.vertex_rows[8][3], 1.0) << "inserted";
    EXPECT_NEAR(b.vertex_rows[8][0], 0.7, 1e-12);
    for (const auto &row : a.triangle_rows) {
        for (int j = 0; j < 3; ++j) {
            EXPECT_GE(row[j], 1);
            // An index written with the old numbering would show up here, as vertex 10 exceeds the
            // 9 written.
            EXPECT_LE(row[j], a.vertices);
        }
    }
    int outside = 0;
    // The last column is 1 for a triangle outside the domain and 0 otherwise, so its sum is the
    // number of such triangles.
    for (const auto &row : a.triangle_rows) outside += row[3];
    int expected_outside = 0;
    for (int32_t k = 1; k <= t->triangle_count; ++k) expected_outside += (t->triangles[k].flags & D2D_TRIANGLE_OUTSIDE) != 0;
    EXPECT_EQ(outside, expected_outside);
    // Keeps the comparison above from passing with zero on both sides.
    EXPECT_GT(outside, 0);
    std::remove(uv.c_str());
    std::remove(xyz.c_str());
    EXPECT_NE(d2d_write_meshes(t.get(), "/nonexistent-directory/x.mesh", xyz.c_str()), 0);
}

struct d2d_record_memory : nvtest::leak_fixture {};

TEST_F(d2d_record_memory, creation_frame_grid_backup_and_writer_give_minus_5_without_leaks)
{
    const std::string path = ::testing::TempDir() + "d2d_memory.mesh";
    // The body runs again for each failing allocation, so it builds its own record every time. The
    // result is the number of failures met.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        d2d_ptr t(d2d_new(20, 5, 10, nullptr, nullptr));
        if (!t) return;
        const double lo[2] = {0, 0}, hi[2] = {1, 1}, uv[2] = {0.5, 0.25};
        int status = d2d_init_box(t.get(), lo, hi);
        if (!status) status = d2d_set_vertex_count(t.get(), 200);
        // Number 300 lies beyond the 200 just set and forces another growth. There is neither a
        // point nor an evaluator here, which is accepted.
        if (!status) status = d2d_set_vertex(t.get(), 300, uv, nullptr);
        if (!status) status = d2d_insert_vertices(t.get());
        if (!status) status = d2d_save_backup(t.get());
        if (!status) status = d2d_write_meshes(t.get(), path.c_str(), path.c_str());
        // The chain stops at the first nonzero status, so this is the code of the step that
        // failed.
        EXPECT_TRUE(status == 0 || status == -5) << status;
    });
    EXPECT_GT(met, 8);
    std::remove(path.c_str());
}

}  // namespace
