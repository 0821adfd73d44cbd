// The class check and the flat classes of the mesh-to-CAD builder: the
// layout of a first face, candidates, their order and the orientation rule,
// faces that fold over the layout, backup and rollback, smooth groups,
// seeds, the fan test and the growth of the classes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "mesh2cad/class_check.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "mesh2cad/mesh2cad_import.h"
#include "support/classify_checks.h"
#include "support/mesh2cad_fixture.h"

namespace {

using nvtest::surface_mesh;

constexpr double kPi = 3.14159265358979323846;

// A fan of triangles (O, P_i, P_i+1) with the same apex angle at O and unit
// legs, its rim zig-zagging so that the apex angles add up to more than a
// turn without the rim closing: the layout of the whole fan folds over
// itself.
surface_mesh saddle_fan(int triangles, double apex_degrees, double step_degrees)
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    // cos apex = sin^2(a) cos(step) - cos^2(a) for alternating heights.
    const double ca = std::cos(apex_degrees * kPi / 180.0), cs = std::cos(step_degrees * kPi / 180.0);
    const double s2 = (1.0 + ca) / (1.0 + cs), sa = std::sqrt(s2), za = std::sqrt(1.0 - s2);
    for (int i = 0; i <= triangles; ++i) {
        const double b = step_degrees * kPi / 180.0 * i;
        m.vertex(sa * std::cos(b), sa * std::sin(b), (i % 2 ? -1.0 : 1.0) * za);
    }
    for (int i = 0; i < triangles; ++i) m.triangle(1, i + 2, i + 3);
    return m;
}

struct FlatTest : nvtest::mesh2cad_fixture {
    mesh2cad_class *klass = nullptr;

    void TearDown() override
    {
        mesh2cad_class_free(klass);
        klass = nullptr;
        nvtest::mesh2cad_fixture::TearDown();
    }
    // Imports the mesh and opens an empty flat class on it.
    void open(const surface_mesh &m)
    {
        ASSERT_EQ(import(m), 0);
        klass = mesh2cad_new_flat_class(m2c);
        ASSERT_NE(klass, nullptr);
    }
    // The class check of face f: its result (-100 for a failing status).
    int32_t check(int32_t f)
    {
        int32_t result = -100;
        const int status = class_check_add_face(m2c, klass, f, &result);
        if (status) return -100 + status;
        if (result == CLASS_CHECK_JOINED) m2c->faces[f].klass = klass;
        return result;
    }
    void uv_of(int32_t k, double out[2]) const { flat_vertex_uv(&klass->flat->vertices[k], out); }
    // The faces in breadth-first order over their edges from face 1.
    std::vector<int32_t> grow_order() const
    {
        std::vector<int32_t> order{1};
        std::vector<bool> seen(static_cast<size_t>(m2c->face_count) + 1, false);
        seen[1] = true;
        for (size_t i = 0; i < order.size(); ++i)
            for (int k = 1; k <= 3; ++k) {
                const int32_t g = m2c->faces[order[i]].adj[k];
                if (g && !seen[static_cast<size_t>(g)]) {
                    seen[static_cast<size_t>(g)] = true;
                    order.push_back(g);
                }
            }
        return order;
    }
    int classify(const surface_mesh &m)
    {
        int status = import(m);
        if (status == 0) status = mesh2cad_classify(m2c);
        return status;
    }
};

// ---- First face -----------------------------------------------------------

TEST_F(FlatTest, FirstFaceIsLaidOutFromItsEdgeLengths)
{
    // A 3-4-5 triangle placed anywhere in space, and one whose first two
    // vertices coincide.
    surface_mesh m;
    const double u[3] = {0.6, 0.8, 0.0}, v[3] = {0.0, 0.0, 1.0}, o[3] = {1.0, -2.0, 0.5};
    m.vertex(o[0], o[1], o[2]);
    m.vertex(o[0] + 3 * u[0], o[1] + 3 * u[1], o[2] + 3 * u[2]);
    m.vertex(o[0] + 3 * u[0] + 4 * v[0], o[1] + 3 * u[1] + 4 * v[1], o[2] + 3 * u[2] + 4 * v[2]);
    m.triangle(1, 2, 3);
    open(m);
    ASSERT_EQ(check(1), CLASS_CHECK_JOINED);
    double p[2];
    const double want[3][2] = {{0, 0}, {3, 0}, {3, 4}};
    for (int k = 1; k <= 3; ++k) {
        uv_of(k, p);
        EXPECT_NEAR(p[0], want[k - 1][0], 1e-12) << k;
        EXPECT_NEAR(p[1], want[k - 1][1], 1e-12) << k;
        EXPECT_EQ(klass->flat->vertices[k].input_vertex, k);
    }
    EXPECT_NEAR(klass->perimeter, 12.0, 1e-12);
    EXPECT_EQ(m2c->faces[1].triangle, 1);
    EXPECT_NEAR(klass->flat->triangles[1].distortion, 0.0, 1e-12);
    // The triangulation holds the three vertices after the frame corners,
    // with the three edges present.
    ASSERT_NE(klass->triangulation, nullptr);
    ASSERT_EQ(klass->d2d_vertex_count, 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(klass->d2d_vertex_of[k], 5 + k);
    EXPECT_EQ(klass->triangulation->edges->count, 3);
    for (int32_t e = 1; e <= 3; ++e) EXPECT_TRUE(klass->triangulation->edges->records[6 * e + 2] & D2D_EDGE_PRESENT);
    EXPECT_EQ(int_hash_find(klass->faces, 1), 1);
    EXPECT_EQ(klass->edge_map->edge_keys->count, 3);
    EXPECT_EQ(klass->vertex_map->keys->count, 3);
}

TEST_F(FlatTest, FirstFaceWithTwoCoincidentVerticesUsesItsSecondEdge)
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(0, 0, 0);
    m.vertex(0, 2, 0);
    m.triangle(1, 2, 3);
    open(m);
    ASSERT_EQ(check(1), CLASS_CHECK_JOINED);
    double p[2];
    uv_of(2, p);
    EXPECT_EQ(p[0], 2.0);
    EXPECT_EQ(p[1], 0.0);
}

TEST_F(FlatTest, FirstFaceWithThreeCoincidentVerticesFails)
{
    surface_mesh m;
    m.vertex(1, 1, 1);
    m.vertex(1, 1, 1);
    m.vertex(1, 1, 1);
    m.triangle(1, 2, 3);
    open(m);
    testing::internal::CaptureStdout();
    int32_t result = 0;
    EXPECT_EQ(class_check_add_face(m2c, klass, 1, &result), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(said(" Error : Invalid input mesh ; all three vertices have the same coordinates\n"));
}

// ---- Candidates -------------------------------------------------------------

TEST_F(FlatTest, AFaceOnTwoLayoutEdgesClosesWithoutANewVertex)
{
    // Four triangles around a centre in a plane: the last one shares two
    // edges with the layout at the centre.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0, 1, 0);
    m.vertex(-1, 0, 0);
    m.vertex(0, -1, 0);
    for (int i = 0; i < 4; ++i) m.triangle(1, 2 + i, 2 + (i + 1) % 4);
    open(m);
    for (int32_t f = 1; f <= 3; ++f) ASSERT_EQ(check(f), CLASS_CHECK_JOINED) << f;
    EXPECT_EQ(klass->flat->vertex_count, 5);
    const int32_t last[3] = {1, 5, 2};
    ASSERT_EQ(class_check_existing_candidates(klass, last), 0);
    ASSERT_EQ(klass->candidate_count, 1);
    const class_candidate c = klass->candidates[0];
    EXPECT_EQ(c.kind, CLASS_CANDIDATE_CLOSING);
    EXPECT_EQ(c.slot, 1);
    EXPECT_EQ(c.height2, -1.0);
    EXPECT_EQ(c.input_a, 1);
    // (a, b, c) turns counter-clockwise in the layout.
    double a[2], b[2], cc[2];
    uv_of(c.a, a), uv_of(c.b, b), uv_of(c.c, cc);
    EXPECT_GT(flat_uv_area(a, b, cc), 0.0);
    // Attaching candidates with a new vertex are still collected.
    int32_t state = 0;
    ASSERT_EQ(class_check_new_vertex_candidates(m2c, klass, last, &state), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(klass->candidate_count, 3);
    class_check_clear_candidates(klass);
    ASSERT_EQ(check(4), CLASS_CHECK_JOINED);
    EXPECT_EQ(klass->flat->vertex_count, 5);
    EXPECT_EQ(klass->flat->triangle_count, 4);
    EXPECT_NEAR(klass->perimeter, 4.0 * std::sqrt(2.0), 1e-12);
    EXPECT_EQ(nvtest::check_layout(m2c, klass, 1e-12), "");
}

TEST_F(FlatTest, ARefusedNewVertexLeavesNothingForTheNextCandidate)
{
    // The fan of four triangles around a centre: after a new vertex is
    // refused (it falls on a layout vertex) and taken out again, the closing
    // candidate of the last face is still made present.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0, 1, 0);
    m.vertex(-1, 0, 0);
    m.vertex(0, -1, 0);
    for (int i = 0; i < 4; ++i) m.triangle(1, 2 + i, 2 + (i + 1) % 4);
    open(m);
    for (int32_t f = 1; f <= 3; ++f) ASSERT_EQ(check(f), CLASS_CHECK_JOINED) << f;
    class_candidate on_vertex{};
    on_vertex.a = 2, on_vertex.b = 1, on_vertex.c = -1;
    on_vertex.kind = CLASS_CANDIDATE_ATTACHING;
    uv_of(3, on_vertex.uv);
    const double xyz[3] = {0, 1, 0};
    const int32_t vertices = klass->triangulation->vertex_count;
    int32_t result = 0;
    ASSERT_EQ(class_check_try_candidate(klass, &on_vertex, xyz, &result), 0);
    EXPECT_EQ(result, CLASS_CHECK_INVALID_MESH);
    EXPECT_EQ(klass->triangulation->vertex_count, vertices);
    EXPECT_EQ(klass->triangulation->rejected_count, 0);
    const int32_t last[3] = {1, 5, 2};
    ASSERT_EQ(class_check_existing_candidates(klass, last), 0);
    ASSERT_EQ(klass->candidate_count, 1);
    ASSERT_EQ(class_check_try_candidate(klass, &klass->candidates[0], nullptr, &result), 0);
    EXPECT_EQ(result, CLASS_CHECK_JOINED);
    class_check_clear_candidates(klass);
}

TEST_F(FlatTest, AFaceThatWouldFoldOverTheLayoutIsRefused)
{
    // Six apex angles of 65 degrees: the sixth triangle would cover the
    // first by 30 degrees.
    open(saddle_fan(6, 65.0, 55.0));
    for (int32_t f = 1; f <= 5; ++f) ASSERT_EQ(check(f), CLASS_CHECK_JOINED) << f;
    const int32_t vertices = klass->flat->vertex_count, d2d_vertices = klass->triangulation->vertex_count;
    EXPECT_EQ(check(6), CLASS_CHECK_NO_FIT);
    EXPECT_EQ(klass->flat->triangle_count, 5);
    EXPECT_EQ(klass->flat->vertex_count, vertices);
    EXPECT_EQ(klass->d2d_vertex_count, vertices);
    EXPECT_EQ(klass->triangulation->vertex_count, d2d_vertices);
    EXPECT_EQ(klass->candidate_count, 0);
    EXPECT_EQ(d2d_check_triangles(klass->triangulation), 0);
    EXPECT_EQ(nvtest::check_layout(m2c, klass, 1e-9), "");
    // Five apex angles of 65 degrees fit.
    EXPECT_NEAR(nvtest::largest_distortion(klass), 0.0, 1e-12);
}

TEST(ClassCandidates, PerimeterRules)
{
    const double a[2] = {0, 0}, b[2] = {3, 0}, c[2] = {3, 4};
    double p = 0.0;
    ASSERT_EQ(class_perimeter_update(&p, a, b, c, CLASS_PERIMETER_FIRST, 0), 0);
    EXPECT_EQ(p, 12.0);
    // A first face only from 0; other kinds refused.
    EXPECT_EQ(class_perimeter_update(&p, a, b, c, CLASS_PERIMETER_FIRST, 0), -1);
    EXPECT_EQ(class_perimeter_update(&p, a, b, c, 7, 0), -1);
    // Attaching over (a, b): + |bc| + |ca| - |ab|; closing with slot 1: +
    // |bc| - |ca| - |ab|.
    p = 20.0;
    ASSERT_EQ(class_perimeter_update(&p, a, b, c, CLASS_CANDIDATE_ATTACHING, 0), 0);
    EXPECT_EQ(p, 26.0);
    ASSERT_EQ(class_perimeter_update(&p, a, b, c, CLASS_CANDIDATE_CLOSING, 1), 0);
    EXPECT_EQ(p, 22.0);
    // A result that is not positive is refused and not stored.
    p = 4.0;
    EXPECT_EQ(class_perimeter_update(&p, a, b, c, CLASS_CANDIDATE_CLOSING, 1), -1);
    EXPECT_EQ(p, 4.0);
}

TEST(ClassCandidates, UnfoldingKeepsTheEdgeLengths)
{
    const double pa[3] = {0, 0, 0}, pb[3] = {2, 0, 0}, pc[3] = {0.5, 1, 1};
    const double ua[2] = {1, 1}, ub[2] = {1, 3};  // the layout edge turned by 90 degrees
    double h2 = 0, foot[2], offset[2];
    int ok = 0;
    ASSERT_EQ(unfold_third_vertex(pa, pb, pc, &h2, ua, ub, foot, offset, &ok), 0);
    EXPECT_EQ(ok, 1);
    EXPECT_DOUBLE_EQ(h2, 2.0);
    EXPECT_DOUBLE_EQ(foot[0], 1.0);
    EXPECT_DOUBLE_EQ(foot[1], 1.5);
    const double n[2] = {foot[0] + offset[0], foot[1] + offset[1]};
    EXPECT_NEAR(std::hypot(n[0] - ua[0], n[1] - ua[1]), std::sqrt(0.25 + 2.0), 1e-12);
    EXPECT_NEAR(std::hypot(n[0] - ub[0], n[1] - ub[1]), std::sqrt(2.25 + 2.0), 1e-12);
    // A third vertex on one end goes over the other end; three coincident
    // points are refused; a layout edge of no length is an error.
    ASSERT_EQ(unfold_third_vertex(pa, pb, pa, &h2, ua, ub, foot, offset, &ok), 0);
    EXPECT_EQ(foot[1], 3.0);
    EXPECT_EQ(h2, 4.0);
    ASSERT_EQ(unfold_third_vertex(pa, pa, pa, &h2, ua, ub, foot, offset, &ok), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(unfold_third_vertex(pa, pb, pc, &h2, ua, ua, foot, offset, &ok), -1);
}

// How much a layout triangle shrinks its face, measured along its sides: 1
// when no side is longer in (u, v) than in 3D, the least squared ratio
// otherwise; a needle laid out with a slightly wrong height is no shrink,
// and a side without 3D length does not count.
TEST(ClassCandidates, ShrinkIsMeasuredAlongTheSides)
{
    const struct {
        const char *name;
        double uv[3][2], xyz[3][3];
        double shrink;
    } table[] = {
        {"isometric", {{0, 0}, {1, 0}, {0, 1}}, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, 1.0},
        {"twice as large", {{0, 0}, {2, 0}, {0, 2}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 0.25},
        {"smaller", {{0, 0}, {0.5, 0}, {0, 0.5}}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, 1.0},
        {"needle", {{0, 0}, {1, 0}, {0.5, 1e-3}}, {{0, 0, 0}, {1, 0, 0}, {0.5, 1e-6, 0}},
         (0.25 + 1e-12) / (0.25 + 1e-6)},
        {"bridge", {{0, 0}, {1, 0}, {0.5, 0.04}}, {{0, 0, 0}, {0.05, 0, 0}, {0.025, 0.04, 0}}, 0.0025},
        {"side without length", {{0, 0}, {0.5, 0.5}, {1, 0}}, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}}, 1.0},
    };
    for (const auto &row : table) {
        flat_surface_vertex vertices[4] = {};
        for (int i = 0; i < 3; ++i)
            vertices[i + 1] = {row.uv[i][0], row.uv[i][1], row.xyz[i][0], row.xyz[i][1], row.xyz[i][2], i + 1};
        flat_surface_triangle triangles[2] = {};
        triangles[1].v[0] = 1, triangles[1].v[1] = 2, triangles[1].v[2] = 3;
        flat_surface s{};
        s.vertices = vertices, s.vertex_count = 3;
        s.triangles = triangles, s.triangle_count = 1;
        EXPECT_NEAR(flat_triangle_shrink(&s, 1), row.shrink, 1e-9) << row.name;
    }
    // The bridge of a layout whose fronts met again fails its attempt.
    EXPECT_LT(table[4].shrink, kMesh2cadShrinkLimit);
}

TEST(ClassCandidates, HeapsortOrdersByPerimeter)
{
    const std::vector<std::vector<double>> keys = {
        {}, {3}, {2, 1}, {1, 2, 3}, {5, 1, 4, 1, 5, 9, 2, 6}, {7, 7, 7}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
    for (const auto &k : keys) {
        std::vector<class_candidate> c(k.size());
        for (size_t i = 0; i < k.size(); ++i) c[i].perimeter_after = k[i], c[i].a = static_cast<int32_t>(i);
        candidates_heapsort(c.data(), static_cast<int32_t>(c.size()));
        std::vector<double> got, want = k;
        for (const auto &x : c) got.push_back(x.perimeter_after);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(FlatTest, ANewVertexGoesAfterAnExistingOneUnlessItSavesHalfThePerimeter)
{
    open(nvtest::unit_square());
    ASSERT_EQ(check(1), CLASS_CHECK_JOINED);
    const double p = klass->perimeter;
    const struct {
        double new_vertex_increase, existing_increase;
        bool new_first;
    } table[] = {{1.0, 1.5, false}, {1.0, 1.99, false}, {1.0, 2.0, true}, {1.0, 2.5, true}};
    for (const auto &row : table) {
        class_candidate fresh{}, existing{};
        fresh.c = -1;
        fresh.perimeter_after = p + row.new_vertex_increase;
        existing.c = 3;
        existing.perimeter_after = p + row.existing_increase;
        klass->candidates[0] = existing;
        klass->candidates[1] = fresh;
        klass->candidate_count = 2;
        class_check_order(klass);
        EXPECT_EQ(klass->candidates[0].c == -1, row.new_first) << row.existing_increase;
    }
    class_check_clear_candidates(klass);
}

TEST_F(FlatTest, OrientationRuleRefusesANewVertexWhenAnExistingOneFits)
{
    // The first face of the square laid out; a new vertex below its first
    // edge, and the existing third vertex on either side of it.
    open(nvtest::unit_square());
    ASSERT_EQ(check(1), CLASS_CHECK_JOINED);
    double a[2], b[2], c[2];
    uv_of(1, a), uv_of(2, b), uv_of(3, c);
    class_candidate fresh{};
    fresh.a = 2, fresh.b = 1, fresh.c = -1;
    fresh.input_a = 2, fresh.input_b = 1, fresh.input_c = 4;
    fresh.kind = CLASS_CANDIDATE_ATTACHING;
    fresh.uv[0] = 0.5 * (a[0] + b[0]);
    fresh.uv[1] = -0.5;
    fresh.perimeter_after = klass->perimeter + 1.0;
    for (const bool clockwise : {false, true}) {
        class_candidate existing{};
        existing.a = clockwise ? 2 : 1, existing.b = clockwise ? 1 : 2, existing.c = 3;
        existing.kind = CLASS_CANDIDATE_ATTACHING;
        existing.perimeter_after = klass->perimeter + 5.0;
        klass->candidates[0] = fresh;
        klass->candidates[1] = existing;
        klass->candidate_count = 2;
        int32_t cursor = 0, result = 7;
        ASSERT_EQ(class_check_choose(m2c, klass, &cursor, &result), 0);
        if (clockwise) {
            // The check goes on and the new vertex fits below the edge.
            EXPECT_EQ(result, CLASS_CHECK_JOINED);
            EXPECT_EQ(cursor, 0);
        } else {
            EXPECT_EQ(result, CLASS_CHECK_WRONG_SIDE);
        }
    }
    class_check_clear_candidates(klass);
}

// ---- Backup and rollback ---------------------------------------------------------

// Everything a rollback must restore, copied out of the class.
struct class_state {
    std::vector<std::vector<int32_t>> vertex_map, edge_map;
    std::vector<int32_t> faces;
    std::vector<double> layout;
    double perimeter = 0;
    int32_t d2d_vertex_count = 0;
    std::vector<double> d2d_vertices;
    std::vector<int32_t> d2d_triangles, d2d_edges;
};

std::vector<std::vector<int32_t>> map_rows(const multimap *map, int width, bool edge_keys)
{
    std::vector<std::vector<int32_t>> rows;
    const int32_t keys = edge_keys ? map->edge_keys->count : map->keys->count;
    for (int32_t r = 1; r <= keys; ++r) {
        std::vector<int32_t> row;
        if (edge_keys)
            row = {map->edge_keys->pairs[2 * r], map->edge_keys->pairs[2 * r + 1]};
        else
            row = {map->keys->keys[r]};
        for (int32_t i = 1; i <= multimap_count(map, r); ++i) {
            int32_t *value = nullptr;
            multimap_get(map, r, i, &value);
            row.insert(row.end(), value, value + width);
        }
        rows.push_back(row);
    }
    return rows;
}

class_state state_of(const mesh2cad_class *k)
{
    class_state s;
    s.vertex_map = map_rows(k->vertex_map, 1, false);
    s.edge_map = map_rows(k->edge_map, 2, true);
    s.faces.assign(k->faces->keys + 1, k->faces->keys + 1 + k->faces->count);
    for (int32_t v = 1; v <= k->flat->vertex_count; ++v) {
        const flat_surface_vertex &x = k->flat->vertices[v];
        s.layout.insert(s.layout.end(), {x.u, x.v, x.x, x.y, x.z, static_cast<double>(x.input_vertex)});
    }
    s.perimeter = k->perimeter;
    s.d2d_vertex_count = k->d2d_vertex_count;
    const d2d_triangulation *t = k->triangulation;
    for (int32_t v = 1; v <= t->vertex_count; ++v)
        s.d2d_vertices.insert(s.d2d_vertices.end(), {t->vertices[v].u, t->vertices[v].v,
                                                     static_cast<double>(t->vertices[v].flags)});
    for (int32_t i = 1; i <= t->triangle_count; ++i) {
        const d2d_triangle &x = t->triangles[i];
        s.d2d_triangles.insert(s.d2d_triangles.end(), {x.v[0], x.v[1], x.v[2], x.nb[0], x.nb[1], x.nb[2], x.mark[0],
                                                       x.mark[1], x.mark[2]});
    }
    s.d2d_edges.assign(t->edges->records + 6, t->edges->records + 6 * (t->edges->count + 1));
    return s;
}

// The same class: maps, faces, layout and the triangulation's vertices.
bool same_layout(const class_state &a, const class_state &b)
{
    return a.vertex_map == b.vertex_map && a.edge_map == b.edge_map && a.faces == b.faces && a.layout == b.layout &&
           a.perimeter == b.perimeter && a.d2d_vertex_count == b.d2d_vertex_count && a.d2d_vertices == b.d2d_vertices;
}

// The same class and the same triangulation, record by record.
bool operator==(const class_state &a, const class_state &b)
{
    return same_layout(a, b) && a.d2d_triangles == b.d2d_triangles && a.d2d_edges == b.d2d_edges;
}

TEST_F(FlatTest, RollbackRestoresTheClassAsItWasBeforeTheAttempt)
{
    open(nvtest::cylinder_patch(90, 6, 3));
    const std::vector<int32_t> order = grow_order();
    const size_t n = order.size(), half = n / 2;
    ASSERT_EQ(n, static_cast<size_t>(m2c->face_count));
    ASSERT_EQ(mesh2cad_class_backup(klass), 0);
    for (size_t i = 0; i < half; ++i) ASSERT_EQ(check(order[i]), CLASS_CHECK_JOINED) << order[i];
    ASSERT_EQ(mesh2cad_class_backup(klass), 0);
    const class_state before = state_of(klass);
    std::vector<class_state> layouts;
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = half; i < n; ++i) ASSERT_EQ(check(order[i]), CLASS_CHECK_JOINED) << order[i];
        EXPECT_EQ(klass->flat->triangle_count, static_cast<int32_t>(n));
        layouts.push_back(state_of(klass));
        ASSERT_EQ(mesh2cad_class_rollback(m2c, klass), 0);
        EXPECT_TRUE(state_of(klass) == before);
        EXPECT_EQ(klass->flat->triangle_count, static_cast<int32_t>(half));
        for (size_t i = half; i < n; ++i) {
            EXPECT_EQ(m2c->faces[order[i]].klass, nullptr);
            EXPECT_EQ(m2c->faces[order[i]].triangle, -1);
        }
        for (size_t i = 0; i < half; ++i) EXPECT_EQ(m2c->faces[order[i]].klass, klass);
        ASSERT_EQ(mesh2cad_class_backup(klass), 0);
    }
    // The faces added again after the rollback are laid out as the first
    // time: the class's tables stayed consistent.
    EXPECT_TRUE(same_layout(layouts[0], layouts[1]));
    // A rollback without a backup of the triangulation fails.
    EXPECT_EQ(mesh2cad_class_rollback(m2c, klass), 0);
    EXPECT_EQ(mesh2cad_class_rollback(m2c, klass), -1);
}

// ---- Groups, seeds, fans ------------------------------------------------------

TEST_F(FlatTest, SoftRidgesSeparateTheSmoothGroups)
{
    // Columns of a 120-degree cylinder patch meet at 30 degrees: soft
    // ridges between every two columns.
    ASSERT_EQ(import(nvtest::cylinder_patch(120, 4, 3)), 0);
    ASSERT_EQ(mesh2cad_number_groups(m2c), 0);
    EXPECT_EQ(m2c->group_count, 4);
    for (int32_t f = 1; f <= m2c->face_count; ++f) {
        // Faces 2 (i + j * columns) - 1 and 2 (i + j * columns) are column i.
        const int32_t column = ((f - 1) / 2) % 4;
        EXPECT_EQ(m2c->faces[f].group, m2c->faces[2 * column + 1].group) << f;
    }
    // After a line is followed across the first column, regrouping from
    // face 1 gives its side (the first square) a new group.
    const int32_t old_group = m2c->faces[1].group;
    const int32_t edge[2] = {6, 7};
    int32_t followed = 0;
    ASSERT_EQ(mesh2cad_follow_edge(m2c, edge, &followed), 0);
    ASSERT_EQ(followed, 1);
    ASSERT_EQ(mesh2cad_regroup(m2c, 1), 0);
    EXPECT_EQ(m2c->group_count, 5);
    EXPECT_EQ(m2c->faces[1].group, 5);
    EXPECT_EQ(m2c->faces[2].group, 5);
    EXPECT_EQ(m2c->faces[9].group, old_group);
}

TEST_F(FlatTest, TheSeedIsInTheLargestSmoothRegion)
{
    surface_mesh m = nvtest::cylinder_patch(30, 2, 1);
    const surface_mesh big = nvtest::cylinder_patch(30, 6, 4);
    const int32_t offset = static_cast<int32_t>(m.vertices.size());
    for (const auto &p : big.vertices) m.vertex(p[0] + 5.0, p[1], p[2]);
    const int32_t first_big = static_cast<int32_t>(m.triangles.size()) + 1;
    for (const auto &t : big.triangles) m.triangle(t[0] + offset, t[1] + offset, t[2] + offset);
    ASSERT_EQ(import(m), 0);
    int32_t seed = 0;
    ASSERT_EQ(mesh2cad_flat_seed(m2c, &seed), 0);
    EXPECT_EQ(seed, first_big);
    // No seed once every face has a class.
    mesh2cad_class placeholder{};
    for (int32_t f = 1; f <= m2c->face_count; ++f) m2c->faces[f].klass = &placeholder;
    ASSERT_EQ(mesh2cad_flat_seed(m2c, &seed), 0);
    EXPECT_EQ(seed, 0);
    for (int32_t f = 1; f <= m2c->face_count; ++f) m2c->faces[f].klass = nullptr;
}

TEST_F(FlatTest, AFaceOnAnEdgeWithTwoFacesOfTheClassMakesAFan)
{
    open(nvtest::fin(3));
    m2c->faces[1].klass = klass;
    EXPECT_EQ(mesh2cad_class_fan_test(m2c, 3, klass), 0);
    m2c->faces[2].klass = klass;
    EXPECT_EQ(mesh2cad_class_fan_test(m2c, 3, klass), 1);
    EXPECT_EQ(mesh2cad_class_fan_test(m2c, 1, klass), 0);
    for (int32_t f = 1; f <= 2; ++f) m2c->faces[f].klass = nullptr;
}

// ---- Growth ---------------------------------------------------------------------

TEST_F(FlatTest, AMeshOfPlanesGivesNoFlatClass)
{
    ASSERT_EQ(import(nvtest::cube(false)), 0);
    ASSERT_EQ(mesh2cad_plane_classes(m2c), 0);
    const int32_t last = m2c->last_class_id;
    ASSERT_EQ(mesh2cad_number_groups(m2c), 0);
    ASSERT_EQ(mesh2cad_classify_flat(m2c), 0);
    EXPECT_EQ(m2c->last_class_id, last);
}

TEST_F(FlatTest, FacesBetweenRidgesEndAsSinglePlaneClasses)
{
    // A tetrahedron: every edge a ridge, no plane class of two faces; each
    // flat class of one face is released.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0, 1, 0);
    m.vertex(0, 0, 1);
    m.triangle(1, 3, 2);
    m.triangle(1, 2, 4);
    m.triangle(2, 3, 4);
    m.triangle(3, 1, 4);
    session->options.verbosity = 10;
    ASSERT_EQ(classify(m), 0);
    EXPECT_TRUE(said("   single plane : 4 entities made of 4 faces \n"));
    EXPECT_TRUE(said("   flat         : 0 entities made of 0 faces \n"));
}

TEST_F(FlatTest, AClassThatWrapsAroundFollowsNewLinesAndSplits)
{
    // A sphere has no line of its own: the classes are cut by the lines
    // followed from faces that do not fit.
    ASSERT_EQ(import(nvtest::icosphere(2)), 0);
    EXPECT_EQ(m2c->followed_lines->count, 0);
    EXPECT_EQ(m2c->soft_ridges->count, 0);
    ASSERT_EQ(mesh2cad_plane_classes(m2c), 0);
    ASSERT_EQ(mesh2cad_number_groups(m2c), 0);
    EXPECT_EQ(m2c->group_count, 1);
    ASSERT_EQ(mesh2cad_classify_flat(m2c), 0);
    EXPECT_GT(m2c->followed_lines->count, 0);
    EXPECT_GT(m2c->group_count, 1);
    int flat = 0;
    for (int32_t f = 1; f <= m2c->face_count; ++f) {
        ASSERT_NE(m2c->faces[f].klass, nullptr) << f;
        if (m2c->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) {
            ++flat;
            EXPECT_EQ(m2c->faces[f].klass->kind, MESH2CAD_CLASS_FLAT);
            EXPECT_EQ(nvtest::check_layout(m2c, m2c->faces[f].klass, kMesh2cadDistortionLimit), "");
            // A finished class keeps its layout and maps, not its check work.
            EXPECT_EQ(m2c->faces[f].klass->triangulation, nullptr);
            EXPECT_EQ(m2c->faces[f].klass->backup, nullptr);
        }
    }
    EXPECT_GE(flat, 2);
    EXPECT_EQ(nvtest::check_ownership(m2c), "");
}

TEST_F(FlatTest, TwoTrianglesBentBy10DegreesMakeOneFlatClass)
{
    // Four input vertices: the check's table of triangulation vertices
    // starts with room for the first face's three.
    session->options.verbosity = 10;
    ASSERT_EQ(classify(nvtest::bent_pair(10.0)), 0);
    EXPECT_TRUE(said("   flat         : 1 entities made of 2 faces \n"));
    const mesh2cad_class *k = m2c->faces[1].klass;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k, m2c->faces[2].klass);
    EXPECT_EQ(nvtest::check_layout(m2c, k, 1e-9), "");
}

}  // namespace
