// Point insertion into the planar triangulation: random, clustered and
// lattice sets, the special positions of a point (on an edge, on a
// constrained edge, on a vertex, close to an edge), the rounds and the
// rejected list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "common/d2d.h"
#include "common/geom.h"
#include "support/d2d_check.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::d2d_inspect;
using nvtest::d2d_ptr;
using nvtest::d2d_report;
using nvtest::uv_point;

int inserted_given(const d2d_triangulation &t)
{
    int n = 0;
    for (int32_t k = 5; k <= t.vertex_count; ++k)
        n += (t.vertices[k].flags & (D2D_VERTEX_INSERTED | D2D_VERTEX_GIVEN)) == (D2D_VERTEX_INSERTED | D2D_VERTEX_GIVEN);
    return n;
}

// A random planar set: kind 0 uniform, 1 clustered, 2 a lattice.
struct point_set {
    const char *name;
    int kind, n;
};

std::vector<uv_point> points_of(const point_set &s)
{
    switch (s.kind) {
    case 0: return nvtest::uniform_points(s.n, 17 + s.n);
    case 1: return nvtest::clustered_points(s.n, 3);
    default: return nvtest::lattice_points(static_cast<int>(std::lround(std::sqrt(s.n))), 9);
    }
}

struct d2d_point_sets : ::testing::TestWithParam<point_set> {};

TEST_P(d2d_point_sets, every_point_is_inserted_and_the_triangulation_is_delaunay)
{
    const std::vector<uv_point> points = points_of(GetParam());
    d2d_ptr t = nvtest::d2d_of_points(points);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->rejected_count, 0);
    EXPECT_EQ(inserted_given(*t), static_cast<int>(points.size()));
    EXPECT_EQ(t->vertices_done, t->vertex_count);
    nvtest::expect_valid_d2d(*t, GetParam().name);
    EXPECT_EQ(d2d_check_triangles(t.get()), 0);
    // Euler: 2 (n + 4) - 6 triangles over the frame square.
    EXPECT_EQ(d2d_inspect(*t).live, 2 * static_cast<int>(points.size()) + 2);
    for (int32_t k = 1; k <= t->vertex_count; ++k) {
        const int32_t tri = t->vertices[k].triangle;
        ASSERT_GT(tri, 0) << k;
        const d2d_triangle &T = t->triangles[tri];
        ASSERT_TRUE(T.v[0] == k || T.v[1] == k || T.v[2] == k) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(sets, d2d_point_sets,
                         ::testing::Values(point_set{"uniform_1e3", 0, 1000}, point_set{"uniform_1e4", 0, 10000},
                                           point_set{"uniform_1e5", 0, 100000},
                                           point_set{"clustered_3e4", 1, 30000},
                                           point_set{"lattice_120x120", 2, 14400}),
                         [](const ::testing::TestParamInfo<point_set> &info) { return info.param.name; });

TEST(d2d_insertion, the_same_points_give_the_same_triangulation)
{
    const std::vector<uv_point> points = nvtest::clustered_points(5000, 8);
    d2d_ptr a = nvtest::d2d_of_points(points), b = nvtest::d2d_of_points(points);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->triangle_count, b->triangle_count);
    for (int32_t k = 1; k <= a->triangle_count; ++k)
        for (int j = 0; j < 3; ++j) {
            ASSERT_EQ(a->triangles[k].v[j], b->triangles[k].v[j]);
            ASSERT_EQ(a->triangles[k].nb[j], b->triangles[k].nb[j]);
        }
}

// The corners of the unit square and its centre: four triangles around
// vertex 9.  The box of the square is given, so the frame is the same for
// every case below.
struct d2d_cases : nvtest::leak_fixture {
    d2d_ptr t;
    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        t = nvtest::d2d_of_points({{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}});
        ASSERT_TRUE(t);
        ASSERT_EQ(t->rejected_count, 0);
    }
    void TearDown() override
    {
        t.reset();
        nvtest::leak_fixture::TearDown();
    }
    // Sets the next vertex at uv and inserts it.
    int32_t add(double u, double v)
    {
        const int32_t i = t->vertex_count + 1;
        const double uv[2] = {u, v};
        EXPECT_EQ(d2d_set_vertex(t.get(), i, uv, nullptr), 0);
        EXPECT_EQ(d2d_insert_vertices(t.get()), 0);
        return i;
    }
    int degree(int32_t v) const
    {
        int n = 0;
        for (int32_t k = 1; k <= t->triangle_count; ++k) {
            const d2d_triangle &T = t->triangles[k];
            n += T.v[0] != 0 && (T.v[0] == v || T.v[1] == v || T.v[2] == v);
        }
        return n;
    }
    bool rejected_with(int32_t v, int32_t nearest) const
    {
        for (int32_t k = 0; k < t->rejected_count; ++k)
            if (t->rejected[2 * k] == v) return t->rejected[2 * k + 1] == nearest;
        return false;
    }
};

TEST_F(d2d_cases, point_on_a_free_edge_starts_with_both_triangles)
{
    // (0.25, 0.25) lies on the edge from the centre to the corner (0, 0).
    const double frame[2] = {t->scale_u * 0.25 + t->offset_u, t->scale_v * 0.25 + t->offset_v};
    int_array *found = int_array_new(4);
    int end = 0;
    ASSERT_EQ(d2d_locate_walk(t.get(), frame, 0, found, &end), 0);
    EXPECT_EQ(found->count, 0);
    int_array_free(found);
    const int32_t p = add(0.25, 0.25);
    EXPECT_EQ(t->rejected_count, 0);
    EXPECT_GE(degree(p), 4);
    nvtest::expect_valid_d2d(*t, "edge");
}

TEST_F(d2d_cases, refused_points_are_listed_with_their_nearest_vertex)
{
    struct refusal {
        const char *what;
        double u, v;
        int32_t nearest;  // 0: the vertex that the case makes
    };
    // A constrained diagonal from (0, 0) to (1, 1) through the centre.
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 5, 9, 0));
    ASSERT_TRUE(nvtest::d2d_add_constraint(t.get(), 9, 7, 0));
    ASSERT_EQ(d2d_recover_edges(t.get()), 0);
    ASSERT_EQ(t->failed_edge_count, 0);
    const refusal cases[] = {
        {"on a vertex", 1.0, 0.0, 6},
        {"on the centre", 0.5, 0.5, 9},
        {"on a constrained edge", 0.7, 0.7, 9},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t triangles = t->triangle_count;
        const int32_t p = add(c.u, c.v);
        EXPECT_FALSE(t->vertices[p].flags & D2D_VERTEX_INSERTED);
        EXPECT_EQ(t->vertices[p].triangle, 0);
        EXPECT_EQ(t->triangle_count, triangles) << "nothing changed";
        EXPECT_LT(t->vertices_done, p) << "the failures are retried by the next call";
        EXPECT_TRUE(rejected_with(p, c.nearest));
        nvtest::expect_valid_d2d(*t, c.what);
    }
    EXPECT_EQ(t->rejected_count, 3) << "every refused vertex, from 1 on";
}

// The corners of the unit square, a vertex a at its centre and a hexagon of
// radius 5 frame units around a.
std::vector<uv_point> hexagon_around_centre(double *frame_scale)
{
    const double scale = 10000.0 / 2.22;  // the frame of the unit square
    *frame_scale = scale;
    std::vector<uv_point> p = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {0.5, 0.5}};
    for (int k = 0; k < 6; ++k)
        p.push_back({0.5 + 5.0 / scale * std::cos(k * M_PI / 3), 0.5 + 5.0 / scale * std::sin(k * M_PI / 3)});
    return p;
}

TEST(d2d_insertion, a_point_close_to_a_vertex_waits_for_the_smaller_tolerance)
{
    // 2e-5 frame units from a, between two spokes: the point sees the spokes
    // of its cavity with areas of 2.5e-5 and 5e-5, below 1e-4 and above 1e-6.
    double scale = 0;
    const std::vector<uv_point> points = hexagon_around_centre(&scale);
    for (int through_rounds = 0; through_rounds < 2; ++through_rounds) {
        SCOPED_TRACE(through_rounds ? "rounds" : "one vertex");
        d2d_ptr t = nvtest::d2d_of_points(points);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->rejected_count, 0);
        const int32_t i = t->vertex_count + 1;
        const double d = 2e-5 / scale;
        const double uv[2] = {0.5 + d * std::cos(M_PI / 6), 0.5 + d * std::sin(M_PI / 6)};
        ASSERT_EQ(d2d_set_vertex(t.get(), i, uv, nullptr), 0);
        if (through_rounds) {
            ASSERT_EQ(d2d_insert_vertices(t.get()), 0);
            EXPECT_EQ(t->rejected_count, 0);
            EXPECT_EQ(t->vertices_done, t->vertex_count);
        } else {
            int inserted = -1;
            ASSERT_EQ(d2d_insert_vertex(t.get(), i, 1e-4, &inserted), 0);
            EXPECT_EQ(inserted, 0);
            EXPECT_FALSE(t->vertices[i].flags & D2D_VERTEX_INSERTED);
            ASSERT_EQ(d2d_insert_vertex(t.get(), i, 1e-6, &inserted), 0);
            EXPECT_EQ(inserted, 1);
            EXPECT_EQ(t->grid[d2d_grid_cell(t.get(), &t->vertices[i].u)], i);
        }
        EXPECT_TRUE(t->vertices[i].flags & D2D_VERTEX_INSERTED);
        nvtest::expect_valid_d2d(*t, "close to a vertex");
    }
}

TEST(d2d_insertion, a_cavity_triangle_whose_edges_the_point_sees_too_flat_is_dropped)
{
    // T = (a, b, c) tall, X = (b, a, d) flat below it, with the point in T
    // inside X's circumcircle.  With a minimum area between the areas under
    // which the point sees X's outer edges (about 2.1e5) and T's edges
    // (4.1e5 and more), X leaves the cavity and the point is still inserted.
    const std::vector<uv_point> points = {{0.4, 0}, {0.6, 0}, {0.5, 1.2}, {0.5, -0.01}};
    d2d_ptr t = nvtest::d2d_of_points(points);
    ASSERT_TRUE(t);
    int32_t X = 0;
    for (int32_t k = 1; k <= t->triangle_count; ++k) {
        const std::set<int32_t> v(t->triangles[k].v, t->triangles[k].v + 3);
        if (v == std::set<int32_t>{5, 6, 8}) X = k;
    }
    ASSERT_NE(X, 0);
    const int32_t i = t->vertex_count + 1;
    const double uv[2] = {0.5, 0.3};
    ASSERT_EQ(d2d_set_vertex(t.get(), i, uv, nullptr), 0);
    int_array *cavity = int_array_new(8);
    int ok = 0;
    constexpr double tol = 2.8e5;
    ASSERT_EQ(d2d_find_cavity(t.get(), i, cavity, tol, &ok), 0);
    EXPECT_EQ(ok, 1);
    const std::set<int32_t> in(cavity->data, cavity->data + cavity->count);
    EXPECT_EQ(in.count(X), 0u);
    d2d_triangle_circumcircle(t.get(), X);
    const d2d_triangle &x = t->triangles[X];
    const double *p = &t->vertices[i].u;
    EXPECT_LT((p[0] - x.cx) * (p[0] - x.cx) + (p[1] - x.cy) * (p[1] - x.cy), x.r2) << "X qualified by its circle";
    for (int32_t c : in)
        for (int j = 0; j < 3; ++j) {
            const d2d_triangle &T = t->triangles[c];
            if (T.nb[j] && in.count(T.nb[j])) continue;
            EXPECT_GE(triangle_area_2d(p, &t->vertices[T.v[(j + 1) % 3]].u, &t->vertices[T.v[(j + 2) % 3]].u), tol);
        }
    ASSERT_EQ(d2d_fill_cavity(t.get(), i, cavity), 0);
    int_array_free(cavity);
    const d2d_report r = d2d_inspect(*t);
    EXPECT_EQ(r.not_ccw, 0);
    EXPECT_EQ(r.bad_links, 0);
    EXPECT_EQ(r.open_edges, 0);
    EXPECT_LT(r.area_error, 1e-9);

    // With the usual tolerance the same point takes X into its cavity.
    std::vector<uv_point> with_point = points;
    with_point.push_back({0.5, 0.3});
    d2d_ptr u = nvtest::d2d_of_points(with_point);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->rejected_count, 0);
    nvtest::expect_valid_d2d(*u, "usual tolerance");
}

TEST(d2d_insertion, calls_without_new_vertices_and_the_corners_as_nearest)
{
    d2d_ptr t = nvtest::d2d_with_points({{0, 0}, {1, 1}});
    ASSERT_TRUE(t);
    t->vertices_done = t->vertex_count;
    EXPECT_EQ(d2d_insert_vertices(t.get()), 0);
    EXPECT_EQ(t->triangle_count, 2) << "nothing after vertices_done";
    t->vertices_done = 0;
    // Only the frame corners are inserted: the nearest of (1, 1) is the
    // corner (10000, 10000).
    EXPECT_EQ(d2d_nearest_inserted_vertex(t.get(), 6), 3);
    EXPECT_EQ(d2d_nearest_inserted_vertex(t.get(), 5), 1);
    ASSERT_EQ(d2d_insert_vertices(t.get()), 0);
    EXPECT_EQ(t->vertices_done, 6);
    t->vertex_count = 6;
    EXPECT_EQ(d2d_insert_vertices(t.get()), 0);
    EXPECT_EQ(t->vertices_done, 6);
}

TEST(d2d_insertion, fill_of_an_empty_cavity_is_refused)
{
    d2d_ptr t = nvtest::d2d_with_points({{0, 0}});
    ASSERT_TRUE(t);
    int_array *cavity = int_array_new(2);
    EXPECT_EQ(d2d_fill_cavity(t.get(), 5, cavity), -1);
    int_array_free(cavity);
}

struct d2d_insertion_memory : nvtest::leak_fixture {};

TEST_F(d2d_insertion_memory, every_failure_gives_minus_5_and_a_freeable_record)
{
    std::vector<uv_point> points = nvtest::uniform_points(300, 4);
    points.push_back(points[10]);  // one rejected vertex
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        d2d_ptr t = nvtest::d2d_with_points(points, 3);
        if (!t) return;
        const int status = d2d_insert_vertices(t.get());
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            EXPECT_EQ(t->rejected_count, 1);
            nvtest::expect_valid_d2d(*t, "memory");
        } else {
            const d2d_report r = d2d_inspect(*t);
            EXPECT_EQ(r.not_ccw + r.bad_links, 0) << "consistent up to the last insertion";
        }
    });
    EXPECT_GT(met, 5);
}

}  // namespace
