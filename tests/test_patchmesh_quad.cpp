// The quad-dominant stage of the patch mesher: each topological operation on
// a small hand-built triangulation, the cell lock, the skew limit, and whole
// quad-dominant runs (share of quadrangles, determinism, memory failures).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "patchmesh/patch_field.h"
#include "support/patch_quality.h"
#include "support/patch_test.h"
#include "support/test_util.h"

using namespace nvtest;

namespace {

// A triangulation given by its points (uv = xyz on the plane z = 0, unit
// scaling) and counter-clockwise triangles; the first `boundary` points are
// boundary vertices.
struct hand_mesh {
    patch_mesh *m = nullptr;
    plane surface = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    double size = 1.0;
    ~hand_mesh() { patch_mesh_free(m); }

    int build(const std::vector<std::array<double, 2>> &pts, const std::vector<std::array<int32_t, 3>> &tris,
              int32_t boundary)
    {
        m = patch_mesh_new(nullptr);
        if (!m) return -5;
        m->su = m->sv = m->inv_su = m->inv_sv = 1.0;
        m->work = int_array_new(16);
        if (!m->work) return -5;
        m->point->evaluate = plane_surface;
        m->point->evaluate_data = &surface;
        m->eval = plane_surface;
        m->eval_data = &surface;
        m->size_function = constant_size;
        m->size_data = &size;
        int status = patch_mesh_reserve(m, static_cast<int32_t>(pts.size()) + 8, static_cast<int32_t>(tris.size()) + 8);
        if (status) return status;
        for (size_t i = 0; i < pts.size(); ++i) {
            const double uv[2] = {pts[i][0], pts[i][1]}, xyz[3] = {pts[i][0], pts[i][1], 0.0};
            if ((status = patch_mesh_set_vertex(m, static_cast<int32_t>(i) + 1, uv, xyz, 0))) return status;
            m->vertices[i + 1].flags |= PATCH_VERTEX_INSERTED;
        }
        for (const auto &t : tris) {
            int32_t id = 0;
            if ((status = patch_mesh_append_triangle(m, &id))) return status;
            for (int k = 0; k < 3; ++k) {
                m->triangles[id].v[k] = t[k];
                m->vertices[t[k]].triangle = id;
            }
        }
        m->boundary_vertex_count = boundary;
        if ((status = patch_mesh_adjacency(m))) return status;
        if (patch_mesh_triangle_array(m, PT_QUAD_PAIRS)) return -5;
        return improvement_arrays_alloc(m);
    }
    void pair(int32_t a, int32_t b)
    {
        for (int k = 0; k < 3; ++k) {
            if (m->neighbours[3 * a + k] == b) m->quad_pairs[3 * a + k] = b;
            if (m->neighbours[3 * b + k] == a) m->quad_pairs[3 * b + k] = a;
        }
    }
    int32_t partner(int32_t t) const
    {
        const int32_t *q = &m->quad_pairs[3 * t];
        return q[0] ? q[0] : q[1] ? q[1] : q[2];
    }
    int32_t count(bool quads) const
    {
        int32_t n = 0;
        for (int32_t t = 1; t <= m->triangle_count; ++t)
            if (m->triangles[t].v[0] && (partner(t) != 0) == quads) ++n;
        return quads ? n / 2 : n;
    }
};

// Sides without a neighbour (the border of the hand-built mesh), unordered.
std::set<std::pair<int32_t, int32_t>> border(const patch_mesh *m)
{
    std::set<std::pair<int32_t, int32_t>> s;
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        const patch_triangle &tr = m->triangles[t];
        if (!tr.v[0]) continue;
        for (int k = 0; k < 3; ++k)
            if (!m->neighbours[3 * t + k]) {
                const int32_t a = tr.v[tri_next(k)], b = tr.v[tri_prev(k)];
                s.insert({std::min(a, b), std::max(a, b)});
            }
    }
    return s;
}

// Conformity and orientation, symmetric pairs across shared sides, convex
// quadrangles; "" when all hold.
std::string check_quads(const patch_mesh *m)
{
    std::string fault = check_mesh(m);
    if (!fault.empty()) return fault;
    for (int32_t t = 1; t <= m->triangle_count; ++t) {
        if (!m->triangles[t].v[0]) continue;
        int partners = 0;
        for (int k = 0; k < 3; ++k) {
            const int32_t p = m->quad_pairs[3 * t + k];
            if (!p) continue;
            ++partners;
            if (m->neighbours[3 * t + k] != p) return "a pair across a side that is not shared at " + std::to_string(t);
            bool back = false;
            for (int j = 0; j < 3; ++j)
                if (m->quad_pairs[3 * p + j] == t) back = true;
            if (!back) return "a one-sided pair at " + std::to_string(t);
            int32_t q[4];
            if (!pair_quad_corners(m, t, k, q) || !quad_split_valid(m, q[0], q[1], q[2], q[3]))
                return "a quadrangle that is not convex at " + std::to_string(t);
        }
        if (partners > 1) return "two partners at " + std::to_string(t);
    }
    return "";
}

// A grid of (n + 1)^2 points with unit cells, boundary points first; each
// cell is split along A-C (diagonal 0: (A, B, C), (A, C, D)) or B-D
// (diagonal 1: (A, B, D), (B, C, D)) with A the lower left corner,
// counter-clockwise.  Triangles of cell (i, j) are 2 (j n + i) + 1 and + 2.
struct grid_mesh : hand_mesh {
    int n = 4;
    std::vector<int32_t> id;  // point (i, j) -> vertex id
    int32_t at(int i, int j) const { return id[j * (n + 1) + i]; }
    int32_t tri(int i, int j, int h) const { return 2 * (j * n + i) + 1 + h; }
    int make(const std::vector<int> &diagonals)
    {
        id.assign((n + 1) * (n + 1), 0);
        std::vector<std::array<double, 2>> pts;
        int32_t next = 1;
        for (int pass = 0; pass < 2; ++pass)
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    const bool edge = i == 0 || j == 0 || i == n || j == n;
                    if (edge != (pass == 0)) continue;
                    id[j * (n + 1) + i] = next++;
                    pts.push_back({100.0 * i, 100.0 * j});
                }
        std::vector<std::array<int32_t, 3>> tris;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int32_t A = at(i, j), B = at(i + 1, j), C = at(i + 1, j + 1), D = at(i, j + 1);
                if (diagonals[j * n + i] == 0) {
                    tris.push_back({A, B, C});
                    tris.push_back({A, C, D});
                } else {
                    tris.push_back({A, B, D});
                    tris.push_back({B, C, D});
                }
            }
        return build(pts, tris, 4 * n);
    }
    // Pairs the two triangles of every cell except the listed ones.
    void pair_cells_except(const std::set<std::pair<int, int>> &cells)
    {
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i)
                if (!cells.count({i, j})) pair(tri(i, j, 0), tri(i, j, 1));
    }
};

const quad_criteria ANY = {1.1, QUAD_CONVEX};
const quad_criteria STRICT = {0.9999, QUAD_CONVEX};

}  // namespace

TEST(quad_operations, exchange_across_opposite_sides_takes_the_diagonal_that_works)
{
    // The middle cell is a quad between two single cells on its left and
    // right; with its diagonal turned the current split gives two flat
    // quadrangles and the diagonal is swapped first.
    for (int middle : {0, 1}) {
        grid_mesh g;
        std::vector<int> d(16, 0);
        d[1 * 4 + 1] = middle;
        ASSERT_EQ(g.make(d), 0);
        g.pair_cells_except({{0, 1}, {2, 1}});
        const auto rim = border(g.m);
        const int32_t t = g.tri(0, 1, 0), u = g.tri(2, 1, 1);  // touching the middle cell
        const int32_t counter = 7;
        ASSERT_EQ(quad_exchange_opposite(g.m, &counter, &STRICT), 0);
        EXPECT_EQ(check_quads(g.m), "") << middle;
        EXPECT_EQ(border(g.m), rim);
        EXPECT_NE(g.partner(t), 0) << middle;
        EXPECT_NE(g.partner(u), 0) << middle;
        EXPECT_EQ(g.count(false), 2) << "the two far singles are left";
        EXPECT_EQ(g.m->triangle_modified[t], 7);
        EXPECT_EQ(g.m->triangle_modified[g.tri(3, 3, 0)], 0) << "untouched triangles keep their stamps";
    }
}

TEST(quad_operations, exchange_across_adjacent_sides_swaps_the_diagonal)
{
    // Two single cells, left of and above the middle cell, whose near
    // triangles touch the same half of a quad: after its diagonal is swapped
    // each pairs with one half.
    grid_mesh g;
    std::vector<int> d(16, 0);
    d[1 * 4 + 0] = 1;  // left cell
    d[2 * 4 + 1] = 1;  // top cell
    ASSERT_EQ(g.make(d), 0);
    g.pair_cells_except({{0, 1}, {1, 2}});
    const int32_t left = g.tri(0, 1, 1), top = g.tri(1, 2, 0);
    const int32_t quads = g.count(true);
    ASSERT_EQ(g.count(false), 4);
    ASSERT_EQ(quad_exchange_adjacent(g.m, nullptr, &STRICT), 0);
    EXPECT_EQ(check_quads(g.m), "");
    EXPECT_NE(g.partner(left), 0);
    EXPECT_NE(g.partner(top), 0);
    EXPECT_NE(g.partner(left), g.partner(top));
    EXPECT_EQ(g.count(false), 2);
    EXPECT_EQ(g.count(true), quads + 1);
}

namespace {

// The grid with diagonals avoiding the point (2, 2), whose ball then has four
// triangles: (1,1) upper right, (2,1) upper left, (2,2) lower left, (1,2)
// lower right, counter-clockwise from the one below-left.
struct valence4 : grid_mesh {
    int32_t ball[4];
    int make4()
    {
        std::vector<int> d(16, 0);
        d[1 * 4 + 1] = 1;
        d[2 * 4 + 2] = 1;
        const int status = make(d);
        ball[0] = tri(1, 1, 1);
        ball[1] = tri(2, 1, 1);
        ball[2] = tri(2, 2, 0);
        ball[3] = tri(1, 2, 0);
        return status;
    }
};

}  // namespace

TEST(quad_operations, collapses_of_valence_three_and_four)
{
    // Two singles and a quad around the vertex: it goes and the quad takes
    // the singles' common spoke end.
    {
        valence4 g;
        ASSERT_EQ(g.make4(), 0);
        const int32_t w = g.at(2, 2);
        g.pair(g.ball[0], g.ball[1]);
        g.pair(g.tri(3, 3, 0), g.tri(3, 3, 1));
        ASSERT_EQ(quad_collapse_valence34(g.m, nullptr, &STRICT), 0);
        EXPECT_EQ(check_quads(g.m), "");
        EXPECT_TRUE(g.m->vertices[w].flags & PATCH_VERTEX_REMOVED);
        EXPECT_EQ(g.partner(g.ball[0]), g.ball[1]) << "the quad stays";
    }
    // Three singles in a row and a paired triangle whose partner is outside.
    {
        valence4 g;
        ASSERT_EQ(g.make4(), 0);
        const int32_t w = g.at(2, 2);
        g.pair(g.ball[0], g.tri(1, 1, 0));
        ASSERT_EQ(quad_collapse_valence45(g.m, nullptr, &STRICT), 0);
        EXPECT_EQ(check_quads(g.m), "");
        EXPECT_TRUE(g.m->vertices[w].flags & PATCH_VERTEX_REMOVED);
        EXPECT_EQ(g.count(true), 1) << "the old pair is dissolved, the two singles left form the new quad";
    }
    // Four singles: the vertex goes and the two triangles left are paired.
    {
        valence4 g;
        ASSERT_EQ(g.make4(), 0);
        g.pair_cells_except({{1, 1}, {2, 1}, {2, 2}, {1, 2}});
        const int32_t before = g.count(true);
        ASSERT_EQ(quad_remove_valence34(g.m, nullptr, &STRICT), 0);
        EXPECT_EQ(check_quads(g.m), "");
        EXPECT_TRUE(g.m->vertices[g.at(2, 2)].flags & PATCH_VERTEX_REMOVED);
        EXPECT_EQ(g.count(true), before + 1);
    }
    // Valence three: the vertex inside a triangle goes.
    {
        hand_mesh h;
        ASSERT_EQ(h.build({{0, 0}, {300, 0}, {0, 300}, {100, 100}}, {{1, 2, 4}, {2, 3, 4}, {3, 1, 4}}, 3), 0);
        ASSERT_EQ(quad_remove_valence34(h.m, nullptr, &ANY), 0);
        EXPECT_EQ(check_quads(h.m), "");
        EXPECT_EQ(live_triangles(h.m), 1);
    }
}

TEST(quad_operations, a_boundary_vertex_is_never_collapsed)
{
    hand_mesh h;
    // The same triangle fan, but the middle point is a boundary vertex.
    ASSERT_EQ(h.build({{0, 0}, {300, 0}, {0, 300}, {100, 100}}, {{1, 2, 4}, {2, 3, 4}, {3, 1, 4}}, 4), 0);
    ASSERT_EQ(quad_remove_valence34(h.m, nullptr, &ANY), 0);
    EXPECT_EQ(live_triangles(h.m), 3);
}

TEST(quad_operations, a_single_moves_through_a_quad_and_stays_valid)
{
    grid_mesh g;
    ASSERT_EQ(g.make(std::vector<int>(16, 0)), 0);
    g.pair_cells_except({{0, 1}});
    const int32_t quads = g.count(true), singles = g.count(false);
    const auto rim = border(g.m);
    ASSERT_EQ(quad_move_single(g.m, nullptr, &ANY), 0);
    EXPECT_EQ(check_quads(g.m), "");
    EXPECT_EQ(border(g.m), rim);
    EXPECT_EQ(g.count(true), quads);
    EXPECT_EQ(g.count(false), singles);
}

TEST(quad_operations, a_vertex_between_two_opposite_singles_is_split)
{
    // The point (2, 2) of the uniform grid has six triangles; the two
    // opposite ones on the right and the left stay single, the other four are
    // paired with triangles outside its ball.
    grid_mesh g;
    ASSERT_EQ(g.make(std::vector<int>(16, 0)), 0);
    const int32_t w = g.at(2, 2);
    g.pair(g.tri(2, 2, 1), g.tri(2, 3, 0));
    g.pair(g.tri(1, 2, 0), g.tri(1, 2, 1));
    g.pair(g.tri(1, 1, 0), g.tri(1, 0, 1));
    g.pair(g.tri(2, 1, 1), g.tri(2, 1, 0));
    const int32_t vertices = g.m->vertex_count;
    const double u = g.m->vertices[w].u, v = g.m->vertices[w].v;
    const int32_t counter = 3;
    ASSERT_EQ(quad_split_valence6(g.m, &counter, &ANY), 0);
    EXPECT_EQ(check_quads(g.m), "");
    ASSERT_EQ(g.m->vertex_count, vertices + 1);
    EXPECT_TRUE(g.m->vertices[vertices + 1].flags & PATCH_VERTEX_INSERTED);
    EXPECT_TRUE(u != g.m->vertices[w].u || v != g.m->vertices[w].v) << "the vertex moved";
    EXPECT_EQ(g.m->vertex_modified[vertices + 1], 3);
    EXPECT_EQ(g.m->regions, nullptr) << "the region references are freed";
}

TEST(quad_operations, a_diamond_between_four_quads_collapses)
{
    // A quad whose four neighbours are quads meeting by three at its corners.
    hand_mesh h;
    // 1 L, 2 B, 3 R, 4 T (boundary), 5 x, 6 b, 7 y, 8 t.
    ASSERT_EQ(h.build({{-300, 0}, {-150, -300}, {300, 0}, {150, 300}, {-100, 0}, {0, -100}, {100, 0}, {0, 100}},
                      {{5, 6, 7}, {5, 7, 8}, {5, 1, 2}, {5, 2, 6}, {6, 2, 3}, {6, 3, 7}, {7, 3, 4}, {7, 4, 8},
                       {8, 4, 1}, {8, 1, 5}},
                      4),
              0);
    for (int32_t t = 1; t <= 9; t += 2) h.pair(t, t + 1);
    ASSERT_EQ(check_quads(h.m), "");
    ASSERT_EQ(quad_collapse_diamond(h.m, nullptr, &ANY), 0);
    EXPECT_EQ(check_quads(h.m), "");
    EXPECT_EQ(live_triangles(h.m), 8);
    EXPECT_GE(h.count(true), 2) << "the neighbouring quads that keep their shape stay";
    int removed = 0;
    for (int32_t v = 5; v <= 8; ++v) removed += (h.m->vertices[v].flags & PATCH_VERTEX_REMOVED) ? 1 : 0;
    EXPECT_EQ(removed, 1);
}

TEST(quad_operations, locked_cells_are_left_alone)
{
    // A cell with its four corners on the boundary is locked; the pair check
    // with a limit it fails leaves it, and the greedy pairing does not touch it.
    hand_mesh h;
    ASSERT_EQ(h.build({{0, 0}, {100, 0}, {150, 100}, {50, 100}}, {{1, 2, 3}, {1, 3, 4}}, 4), 0);
    h.pair(1, 2);
    ASSERT_EQ(quad_lock_boundary_cells(h.m), 0);
    EXPECT_EQ(h.m->locks[1], 1);
    EXPECT_EQ(h.m->locks[2], 1);
    const quad_criteria tight = {0.4, QUAD_CONVEX};
    ASSERT_EQ(quad_pairs_check(h.m, nullptr, &tight), 0);
    EXPECT_EQ(h.partner(1), 2);
    // Unlocked, the same check dissolves the parallelogram (corners of 63 degrees).
    h.m->locks[1] = h.m->locks[2] = 0;
    ASSERT_EQ(quad_pairs_check(h.m, nullptr, &tight), 0);
    EXPECT_EQ(h.partner(1), 0);
    // A field corner that the quad-dominant placement did not mark: no lock.
    hand_mesh f;
    ASSERT_EQ(f.build({{0, 0}, {100, 0}, {150, 100}, {50, 100}}, {{1, 2, 3}, {1, 3, 4}}, 3), 0);
    f.pair(1, 2);
    ASSERT_EQ(quad_lock_boundary_cells(f.m), 0);
    EXPECT_EQ(f.m->locks[1], 0);
    f.m->sizes[4].flags |= PATCH_SIZE_PHYSICAL;
    ASSERT_EQ(quad_lock_boundary_cells(f.m), 0);
    EXPECT_EQ(f.m->locks[1], 1);
}

TEST(quad_operations, the_sequence_keeps_every_hand_mesh_valid)
{
    // Every grid with a pattern of diagonals and all triangles single: the
    // whole sequence under both limits gives a valid mesh with its border.
    for (unsigned pattern : {0u, 0x5555u, 0x0f0fu, 0x1234u, 0xffffu}) {
        for (const quad_criteria *c : {&ANY, &STRICT}) {
            grid_mesh g;
            std::vector<int> d(16);
            for (int k = 0; k < 16; ++k) d[k] = (pattern >> k) & 1;
            ASSERT_EQ(g.make(d), 0);
            const auto rim = border(g.m);
            int32_t counter = 1;
            ASSERT_EQ(quad_operations_sequence(g.m, &counter, c), 0);
            EXPECT_EQ(check_quads(g.m), "") << pattern;
            EXPECT_EQ(border(g.m), rim) << pattern;
            EXPECT_GE(g.count(true), 1) << pattern;
        }
    }
}

TEST(quad_operations, memory_failures_in_the_sequence_propagate_without_leaks)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = for_each_allocation_failure([&]() {
        grid_mesh g;
        if (g.make(std::vector<int>(16, 0))) return false;
        int32_t counter = 1;
        const int status = quad_operations_sequence(g.m, &counter, &ANY);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        EXPECT_EQ(check_quads(g.m), "") << "consistent after a failure";
        return status == 0;
    });
    EXPECT_GT(met, 3);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

namespace {

struct quad_run : ::testing::Test {
    norvane_context *context = nullptr;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }
    patch_mesher_session *run(face_case &c, const char *skew = nullptr)
    {
        patch_mesher_session *s = case_session(context, c, true);
        EXPECT_NE(s, nullptr);
        if (s && skew) patch_mesher_set_option(s, "quadrilateral_equiangle_skew", skew);
        EXPECT_EQ(s ? patch_mesher_run(s) : -5, 0);
        return s && s->output ? s : nullptr;
    }
};

face_case quad_square(double h)
{
    face_case c;
    c.surface = flat_surface;
    c.h = h;
    c.elements = "quad_dominant";
    return c;
}

double corner_degrees(const patch_output *out, const patch_output_element &e, int i)
{
    const patch_output_vertex &p = out->vertices[e.v[i] - 1], &a = out->vertices[e.v[(i + 3) % 4] - 1],
                              &b = out->vertices[e.v[(i + 1) % 4] - 1];
    const double u[3] = {a.x - p.x, a.y - p.y, a.z - p.z}, w[3] = {b.x - p.x, b.y - p.y, b.z - p.z};
    const double c = (u[0] * w[0] + u[1] * w[1] + u[2] * w[2]) /
                     std::sqrt((u[0] * u[0] + u[1] * u[1] + u[2] * u[2]) * (w[0] * w[0] + w[1] * w[1] + w[2] * w[2]));
    return std::acos(std::fmax(-1.0, std::fmin(1.0, c))) * 180.0 / M_PI;
}

}  // namespace

TEST_F(quad_run, a_skew_limit_bounds_the_corners_of_the_quads)
{
    face_case c = quad_square(0.05);
    patch_mesher_session *s = run(c, "0.3");
    ASSERT_NE(s, nullptr);
    const mesh_figures f = measure_output(c, s->output);
    EXPECT_EQ(f.fault, "");
    EXPECT_GT(f.quads, 0);
    const double skew = 0.3 * 180.0 / M_PI;
    int32_t outside = 0;
    for (int32_t k = 0; k < s->output->ne; ++k) {
        const patch_output_element &e = s->output->elements[k];
        if (e.nodes != 4) continue;
        for (int i = 0; i < 4; ++i) {
            const double a = corner_degrees(s->output, e, i);
            if (a < 90.0 - skew - 1e-6 || a > 90.0 + skew + 1e-6) ++outside;
        }
    }
    EXPECT_EQ(outside, 0);
}

TEST_F(quad_run, share_of_quadrangles_on_a_square_and_a_cylinder)
{
    face_case square = quad_square(0.04);
    face_case cyl;
    cyl.surface = [](const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                     double svv[3], void *) {
        cylinder k = {1.0};
        return cylinder_surface(uv, xyz, su, sv, suu, suv, svv, &k);
    };
    cyl.u1 = 2.0, cyl.v1 = 1.0, cyl.h = 0.04;
    cyl.elements = "quad_dominant";
    for (face_case *c : {&square, &cyl}) {
        patch_mesher_session *s = run(*c);
        ASSERT_NE(s, nullptr);
        const mesh_figures f = measure_output(*c, s->output);
        EXPECT_EQ(f.fault, "");
        const double share = 2.0 * f.quads / (2.0 * f.quads + f.triangles);
        EXPECT_GE(share, 0.9) << "share of the area in quadrangles";
    }
}

TEST_F(quad_run, quad_dominant_runs_are_deterministic)
{
    face_case c = quad_square(0.05);
    c.gradient = 1.0;
    patch_mesher_session *a = run(c), *b = run(c);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->output->nv, b->output->nv);
    ASSERT_EQ(a->output->ne, b->output->ne);
    for (int32_t v = 0; v < a->output->nv; ++v) {
        EXPECT_EQ(a->output->vertices[v].u, b->output->vertices[v].u);
        EXPECT_EQ(a->output->vertices[v].v, b->output->vertices[v].v);
    }
    for (int32_t k = 0; k < a->output->ne; ++k)
        for (int i = 0; i < 4; ++i) EXPECT_EQ(a->output->elements[k].v[i], b->output->elements[k].v[i]);
}
