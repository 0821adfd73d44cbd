// The mesh-to-CAD builder's import: vertices and faces, quadrangle split,
// invalid input, input edges, adjacency with its non-manifold cycles, and the
// lines of the mesh (ridges, corners, soft and aniso ridges, followed lines).
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mesh2cad/mesh2cad_import.h"
#include "support/mesh2cad_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::surface_mesh;

struct ImportTest : nvtest::mesh2cad_fixture {
    std::vector<int32_t> face_vertices(int32_t f) const
    {
        const mesh2cad_face &face = m2c->faces[f];
        return {face.v[1], face.v[2], face.v[3]};
    }
    // The faces around the edge (a, b) reached by following adj from face f
    // across its local edge k, in cycle order.
    std::vector<int32_t> cycle(int32_t f, int k) const
    {
        std::vector<int32_t> faces{f};
        for (int32_t g = m2c->faces[f].adj[k], kk = m2c->faces[f].adj_edge[k]; g && g != f;) {
            faces.push_back(g);
            const mesh2cad_face &face = m2c->faces[g];
            const int32_t next = face.adj[kk];
            kk = face.adj_edge[kk];
            g = next;
            if (faces.size() > 10) break;
        }
        return faces;
    }
    // The local edge of face f that joins a and b, 0 when none.
    int local_edge(int32_t f, int32_t a, int32_t b) const
    {
        const mesh2cad_face &face = m2c->faces[f];
        for (int k = 1; k <= 3; ++k) {
            const int32_t s = mesh2cad_edge_start(&face, k), e = mesh2cad_edge_end(&face, k);
            if ((s == a && e == b) || (s == b && e == a)) return k;
        }
        return 0;
    }
};

// ---- Vertices, faces and the split of quadrangles ---------------------------

TEST_F(ImportTest, VerticesFacesAndBoxAreRead)
{
    surface_mesh m = nvtest::cube(false);
    m.vertex_tags = {7, 0, 0, 0, 0, 0, 0, 3};
    ASSERT_EQ(import(m), 0);
    EXPECT_EQ(m2c->vertex_count, 8);
    EXPECT_EQ(m2c->face_count, 12);
    EXPECT_EQ(m2c->vertices[1].tag, 7);
    EXPECT_EQ(m2c->vertices[8].tag, 3);
    EXPECT_EQ(m2c->vertices[8].xyz[2], 1.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m2c->bbox_min[i], 0.0);
        EXPECT_EQ(m2c->bbox_max[i], 1.0);
        EXPECT_EQ(m2c->extent[i], 1.0);
    }
    EXPECT_DOUBLE_EQ(m2c->diagonal, std::sqrt(3.0));
    for (int32_t f = 1; f <= 12; ++f) EXPECT_EQ(mesh2cad_face_vertex_count(&m2c->faces[f]), 3);
    EXPECT_EQ(face_vertices(1), (std::vector<int32_t>{1, 3, 4}));
    EXPECT_TRUE(said("Imported 8 vertices and 12 faces \n"));
    EXPECT_TRUE(said("Imported 12 required edges over 0\n") == false);
}

TEST_F(ImportTest, QuadrangleSplitsAlongTheDiagonalWithTheBetterWorstTriangle)
{
    struct split_case {
        const char *name;
        std::vector<std::array<double, 3>> corners;
        std::vector<int32_t> first, second;
    };
    const std::vector<split_case> cases = {
        // Both diagonals give equal shapes: the tie keeps b-d.
        {"square", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {2, 3, 4}, {4, 1, 2}},
        // A kite long along b-d: splitting along b-d makes two flat
        // triangles, a-c two acceptable ones.
        {"kite", {{0, 0, 0}, {0.3, -2, 0}, {0.6, 0, 0}, {0.3, 2, 0}}, {1, 2, 3}, {3, 4, 1}},
        // The same kite long along a-c keeps b-d.
        {"wide kite", {{0, 0, 0}, {2, -0.3, 0}, {4, 0, 0}, {2, 0.3, 0}}, {2, 3, 4}, {4, 1, 2}},
    };
    for (const split_case &c : cases) {
        surface_mesh m;
        for (const auto &p : c.corners) m.vertex(p[0], p[1], p[2]);
        m.quadrangle(1, 2, 3, 4);
        ASSERT_EQ(import(m), 0) << c.name;
        ASSERT_EQ(m2c->face_count, 2) << c.name;
        EXPECT_EQ(face_vertices(1), c.first) << c.name;
        EXPECT_EQ(face_vertices(2), c.second) << c.name;
    }
    EXPECT_EQ(mesh2cad_split_quadrangle(m2c, nullptr, nullptr, nullptr), -1);
}

TEST_F(ImportTest, TrianglesComeFirstThenTwoFacesPerQuadrangle)
{
    surface_mesh m = nvtest::unit_square();
    m.vertex(2, 0, 0);
    m.vertex(2, 1, 0);
    m.quadrangle(2, 5, 6, 3);
    m.triangle_tags = {4, 4};
    m.quadrangle_tags = {9};
    ASSERT_EQ(import(m), 0);
    ASSERT_EQ(m2c->face_count, 4);
    EXPECT_EQ(face_vertices(3), (std::vector<int32_t>{5, 6, 3}));
    EXPECT_EQ(face_vertices(4), (std::vector<int32_t>{3, 2, 5}));
    EXPECT_EQ(m2c->faces[1].tag, 4);
    EXPECT_EQ(m2c->faces[3].tag, 9);
    EXPECT_EQ(m2c->faces[4].tag, 9);
    EXPECT_EQ(m2c->quad_partner->count, 0);
}

TEST_F(ImportTest, InvalidInputFailsWithItsMessage)
{
    struct invalid_case {
        const char *name;
        surface_mesh mesh;
        const char *text;
    };
    std::vector<invalid_case> cases;
    cases.push_back({"no vertices", surface_mesh{}, "Invalid input mesh (no vertices)\n"});
    surface_mesh empty;
    empty.vertex(0, 0, 0);
    empty.vertex(1, 0, 0);
    cases.push_back({"empty", empty, "Invalid input mesh (empty mesh)\n"});
    const std::vector<std::pair<const char *, std::array<int32_t, 3>>> bad = {
        {"vertex 0", {0, 2, 3}}, {"vertex above V", {1, 2, 5}}, {"repeated id", {1, 2, 1}}};
    for (const auto &b : bad) {
        surface_mesh m = nvtest::unit_square();
        m.triangles[1] = b.second;
        cases.push_back({b.first, m, "Invalid input mesh\n"});
    }
    surface_mesh quad = nvtest::unit_square();
    quad.quadrangle(1, 2, 3, 3);
    cases.push_back({"quadrangle with a repeated id", quad, "Invalid input mesh\n"});
    surface_mesh far_quad = nvtest::unit_square();
    far_quad.quadrangle(1, 2, 3, 9);
    cases.push_back({"quadrangle vertex above V", far_quad, "Invalid input mesh\n"});
    surface_mesh edge = nvtest::unit_square();
    edge.edge(1, 7);
    cases.push_back({"edge vertex above V", edge, "Invalid input mesh\n"});
    for (const invalid_case &c : cases) {
        box.messages.clear();
        EXPECT_EQ(import(c.mesh), -1) << c.name;
        EXPECT_EQ(count_said(c.text), 1) << c.name;
    }
}

TEST_F(ImportTest, AMeshOfEdgesOnlyHasNoFaceAndEveryEdgeFree)
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(2, 1, 0);
    m.edge(1, 2);
    m.edge(2, 3);
    m.edge_tags = {0, 5};
    ASSERT_EQ(import(m), 0);
    EXPECT_EQ(m2c->face_count, 0);
    EXPECT_EQ(m2c->free_vertex_count, 3);
    ASSERT_NE(m2c->wire_edges, nullptr);
    EXPECT_EQ(m2c->wire_edges->count, 0);
    // Both directions of each edge: 1 -> 2, 2 -> 1 and 3, 3 -> 2.
    EXPECT_EQ(m2c->free_edges->keys->count, 3);
    const int32_t degrees[4] = {0, 1, 2, 1};
    for (int32_t v = 1; v <= 3; ++v)
        EXPECT_EQ(multimap_count(m2c->free_edges, key_index_find(m2c->free_edges->keys, &v)), degrees[v]) << v;
    EXPECT_EQ(mesh2cad_edge_tag(m2c, 3, 2), 5);
    EXPECT_EQ(mesh2cad_edge_tag(m2c, 1, 2), 0);
    EXPECT_EQ(m2c->edge_tags->table->count, 1);
}

TEST_F(ImportTest, InputEdgesOnFacesAreNotFree)
{
    surface_mesh m = nvtest::unit_square();
    m.vertex(3, 3, 0);
    m.edge(3, 1);  // the diagonal of the square
    m.edge(2, 3);  // a boundary edge
    m.edge(3, 5);  // free
    ASSERT_EQ(import(m), 0);
    EXPECT_EQ(m2c->free_vertex_count, 2);
    int32_t v = 5;
    EXPECT_NE(key_index_find(m2c->free_edges->keys, &v), 0);
    v = 1;
    EXPECT_EQ(key_index_find(m2c->free_edges->keys, &v), 0);
    // With free edges the vertex graph holds the edges between two faces
    // (the diagonal), whatever their lines.
    EXPECT_NE(key_index_find(m2c->vertex_graph->keys, &v), 0);
}

// ---- Adjacency ------------------------------------------------------------

TEST_F(ImportTest, AdjacencyIsMutualOnTwoFacesAndACycleOnAFin)
{
    ASSERT_EQ(import(nvtest::fin(2)), 0);
    const int k1 = local_edge(1, 1, 2), k2 = local_edge(2, 1, 2);
    EXPECT_EQ(m2c->faces[1].adj[k1], 2);
    EXPECT_EQ(m2c->faces[1].adj_edge[k1], k2);
    EXPECT_EQ(m2c->faces[2].adj[k2], 1);
    EXPECT_EQ(m2c->faces[2].adj_edge[k2], k1);
    EXPECT_EQ(m2c->flags & MESH2CAD_NON_MANIFOLD, 0u);
    EXPECT_FALSE(said("non manifold geometry detected\n"));
    for (int k = 1; k <= 3; ++k)
        if (k != k1) {
            EXPECT_EQ(m2c->faces[1].adj[k], 0);
        }

    ASSERT_EQ(import(nvtest::fin(3)), 0);
    EXPECT_EQ(cycle(1, local_edge(1, 1, 2)), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(cycle(2, local_edge(2, 1, 2)), (std::vector<int32_t>{2, 3, 1}));
    EXPECT_NE(m2c->flags & MESH2CAD_NON_MANIFOLD, 0u);
    EXPECT_TRUE(said("non manifold geometry detected\n"));
    // The fin's edge is a ridge; its ends have three boundary edges each.
    EXPECT_TRUE(has(m2c->ridges, 1, 2));
    EXPECT_TRUE(said(" found 2 + 0 topological corners\n"));
    EXPECT_EQ(corner_count(), 2);
}

TEST_F(ImportTest, NonManifoldEdgesInsideASurfaceMakeCornersOfTheirOwn)
{
    // A fin on a closed square pipe would be large; a fin whose edge ends
    // have only two boundary edges does it: two squares meeting a third
    // face along their shared diagonal.
    surface_mesh m = nvtest::unit_square();
    m.vertex(0.5, 0.5, 1);
    m.triangle(1, 3, 5);
    // Close the fin's other sides so that its boundary count is 2 at 1 and 3.
    m.vertex(0.5, 0.5, -1);
    m.triangle(3, 1, 6);
    m.triangle(5, 3, 6);
    m.triangle(1, 5, 6);
    ASSERT_EQ(import(m), 0);
    EXPECT_NE(m2c->flags & MESH2CAD_NON_MANIFOLD, 0u);
    EXPECT_TRUE(has(m2c->ridges, 1, 3));
    // Four faces on the edge (1, 3): non-manifold count 1 at both ends.
    EXPECT_TRUE(said(" found 0 + 2 topological corners\n"));
    EXPECT_NE(m2c->vertices[1].flags & MESH2CAD_VERTEX_CORNER, 0u);
    EXPECT_NE(m2c->vertices[3].flags & MESH2CAD_VERTEX_CORNER, 0u);
}

// ---- Ridges, corners and feature lines -------------------------------------

TEST_F(ImportTest, DihedralTurnsAtTheDefaultRidgeAngle)
{
    struct turn_case {
        double degrees;
        bool ridge, soft;
    };
    const turn_case cases[] = {{0, false, false}, {19, false, false}, {30, false, true},
                               {44, false, true}, {46, true, false},  {120, true, false}};
    for (const turn_case &c : cases) {
        ASSERT_EQ(import(nvtest::bent_pair(c.degrees)), 0) << c.degrees;
        EXPECT_EQ(has(m2c->ridges, 1, 2), c.ridge) << c.degrees;
        EXPECT_EQ(has(m2c->soft_ridges, 1, 2), c.soft) << c.degrees;
        EXPECT_FALSE(has(m2c->aniso_ridges, 1, 2)) << c.degrees;
        EXPECT_EQ(m2c->on_soft_ridge[1] == 1, c.soft) << c.degrees;
        const int k = local_edge(1, 1, 2);
        EXPECT_EQ(m2c->faces[1].ridge[k], c.ridge ? 1 : 0) << c.degrees;
        EXPECT_EQ(m2c->faces[1].feature[k], c.soft ? 1 : 0) << c.degrees;
        // The four outer edges are boundary ridges.
        EXPECT_EQ(m2c->ridges->count, 4 + (c.ridge ? 1 : 0)) << c.degrees;
    }
}

TEST_F(ImportTest, TheRidgeAngleOptionMovesTheLimit)
{
    option("ridge_angle", "25");
    ASSERT_TRUE(load(nvtest::bent_pair(30)));
    ASSERT_EQ(mesh2cad_import_mesh(m2c), 0);
    EXPECT_TRUE(has(m2c->ridges, 1, 2));
    EXPECT_FALSE(has(m2c->soft_ridges, 1, 2));
}

TEST_F(ImportTest, TagsMakeRidgesOnlyWhenRespected)
{
    surface_mesh m = nvtest::unit_square();
    const struct {
        const char *tags;
        std::vector<int32_t> face_tags;
        bool ridge;
    } cases[] = {{"respect", {1, 2}, true}, {"respect", {3, 3}, false}, {"ignore", {1, 2}, false},
                 {"clear", {1, 2}, false}};
    for (const auto &c : cases) {
        option("tags", c.tags);
        m.triangle_tags = c.face_tags;
        ASSERT_EQ(import(m), 0) << c.tags;
        EXPECT_EQ(has(m2c->ridges, 1, 3), c.ridge) << c.tags;
        EXPECT_EQ(m2c->faces[1].tag, std::string(c.tags) == "respect" ? c.face_tags[0] : 0) << c.tags;
    }
}

TEST_F(ImportTest, ANeedleBesideASharpTurnMakesNoRidge)
{
    surface_mesh m = nvtest::bent_pair(90);
    // The second face becomes a needle: its third vertex 1e-4 from the edge.
    m.vertices[3] = {0.5, 0.0, 1e-4};
    ASSERT_EQ(import(m), 0);
    EXPECT_FALSE(has(m2c->ridges, 1, 2));
    EXPECT_FALSE(has(m2c->soft_ridges, 1, 2));
    EXPECT_FALSE(has(m2c->aniso_ridges, 1, 2));
}

TEST_F(ImportTest, BoundariesAreRidgesAndCornersWhereTheirCountIsNot2)
{
    ASSERT_EQ(import(nvtest::open_strip(4)), 0);
    // A strip is a disc: its boundary is one loop, two boundary edges at
    // every vertex.
    EXPECT_EQ(m2c->ridges->count, 10);
    EXPECT_TRUE(has(m2c->ridges, 1, 3));
    EXPECT_TRUE(has(m2c->ridges, 9, 10));
    EXPECT_FALSE(has(m2c->ridges, 3, 4));  // an inner rung
    EXPECT_FALSE(has(m2c->ridges, 1, 4));  // a diagonal
    EXPECT_EQ(corner_count(), 0);
    EXPECT_TRUE(said(" found 0 + 0 topological corners\n"));
    EXPECT_TRUE(said(" detected 10 ridges\n"));
    EXPECT_TRUE(said("Following ridges (10, 10) \n"));

    // Two triangles touching at one vertex: four boundary edges there.
    surface_mesh bowtie;
    bowtie.vertex(0, 0, 0);
    bowtie.vertex(1, 0, 0);
    bowtie.vertex(1, 1, 0);
    bowtie.vertex(-1, 0, 0);
    bowtie.vertex(-1, -1, 0);
    bowtie.triangle(1, 2, 3);
    bowtie.triangle(1, 4, 5);
    ASSERT_EQ(import(bowtie), 0);
    EXPECT_EQ(corner_count(), 1);
    EXPECT_NE(m2c->vertices[1].flags & MESH2CAD_VERTEX_CORNER, 0u);
}

// A sheet folded along y = 0 by 30 degrees for x <= 0, the fold fading out
// linearly up to x = 10: the soft ridge ends inside a smooth region.
surface_mesh fading_fold()
{
    surface_mesh m;
    const int nx = 13, ny = 4;  // x from -3 to 10, y from -2 to 2
    const double slope = std::tan(15.0 * 3.14159265358979 / 180.0);
    auto id = [ny](int i, int j) { return i * (ny + 1) + j + 1; };
    for (int i = 0; i <= nx; ++i)
        for (int j = 0; j <= ny; ++j) {
            const double x = i - 3.0, y = j - 2.0;
            const double a = x <= 0 ? slope : slope * std::max(0.0, 1.0 - x / 10.0);
            m.vertex(x, y, a * std::fabs(y));
        }
    for (int i = 0; i < nx; ++i)
        for (int j = 0; j < ny; ++j) {
            m.triangle(id(i, j), id(i + 1, j), id(i + 1, j + 1));
            m.triangle(id(i, j), id(i + 1, j + 1), id(i, j + 1));
        }
    return m;
}

TEST_F(ImportTest, ASoftRidgeEndingInASmoothRegionIsFollowedStraightOn)
{
    const surface_mesh m = fading_fold();
    ASSERT_EQ(import(m), 0);
    ASSERT_GT(m2c->soft_ridges->count, 0);
    ASSERT_GT(m2c->followed_lines->count, 0);
    auto on_fold = [&](int32_t v) { return m2c->vertices[v].xyz[1] == 0.0; };
    // Every soft ridge and every followed line lies on the fold line y = 0.
    for (const pair_hash *lines : {m2c->soft_ridges, m2c->followed_lines})
        for (int32_t e = 1; e <= lines->count; ++e) {
            EXPECT_TRUE(on_fold(lines->pairs[2 * e]));
            EXPECT_TRUE(on_fold(lines->pairs[2 * e + 1]));
        }
    // The line goes on to the boundary at x = 10: every fold vertex past the
    // soft ridge is on the followed line, and the last edge reaches x = 10.
    double soft_end = -1e9;
    for (int32_t v = 1; v <= m2c->vertex_count; ++v)
        if (m2c->on_soft_ridge[v]) soft_end = std::max(soft_end, m2c->vertices[v].xyz[0]);
    EXPECT_LT(soft_end, 10.0);
    for (int32_t v = 1; v <= m2c->vertex_count; ++v) {
        const double x = m2c->vertices[v].xyz[0];
        if (on_fold(v) && x > soft_end && x < 10.0) {
            EXPECT_EQ(m2c->on_followed_line[v], 1) << x;
        }
    }
    const int32_t last = 13 * 5 + 3, before = 12 * 5 + 3;  // (10, 0) and (9, 0)
    EXPECT_TRUE(has(m2c->followed_lines, before, last));
    EXPECT_EQ(m2c->on_followed_line[last], 0);  // a boundary vertex, already on a ridge
    // The followed edges carry the feature byte.
    for (int32_t f = 1; f <= m2c->face_count; ++f) {
        const mesh2cad_face &face = m2c->faces[f];
        for (int k = 1; k <= 3; ++k)
            if (has(m2c->followed_lines, mesh2cad_edge_start(&face, k), mesh2cad_edge_end(&face, k))) {
                EXPECT_EQ(face.feature[k], 1);
            }
    }
}

TEST_F(ImportTest, FollowingOneEdgeExtendsItFromItsFreeEnds)
{
    // A flat grid: no line inside.  Following the middle edge of a row makes
    // a straight line to the boundary on both sides.
    surface_mesh m;
    const int n = 6;
    auto id = [n](int i, int j) { return i * (n + 1) + j + 1; };
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j) m.vertex(i, j, 0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            m.triangle(id(i, j), id(i + 1, j), id(i + 1, j + 1));
            m.triangle(id(i, j), id(i + 1, j + 1), id(i, j + 1));
        }
    ASSERT_EQ(import(m), 0);
    EXPECT_EQ(m2c->followed_lines->count, 0);
    const int32_t edge[2] = {id(3, 3), id(4, 3)};
    int32_t followed = -1;
    ASSERT_EQ(mesh2cad_follow_edge(m2c, edge, &followed), 0);
    EXPECT_EQ(followed, 1);
    // Along j = 3 from i = 0 to i = 6: six edges.
    EXPECT_EQ(m2c->followed_lines->count, 6);
    for (int i = 0; i < n; ++i) EXPECT_TRUE(has(m2c->followed_lines, id(i, 3), id(i + 1, 3))) << i;
    ASSERT_EQ(mesh2cad_follow_edge(m2c, edge, &followed), 0);
    EXPECT_EQ(followed, 0);
    const int32_t boundary[2] = {id(0, 0), id(1, 0)};
    ASSERT_EQ(mesh2cad_follow_edge(m2c, boundary, &followed), 0);
    EXPECT_EQ(followed, 0);
    EXPECT_EQ(m2c->followed_lines->count, 6);
}

TEST_F(ImportTest, AFlatPairOfBadlyProportionedTrianglesIsAnAnisoRidge)
{
    // Two long thin triangles across a short edge, turned by 5 degrees: the
    // corner distances differ by far more than the ratio allows.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(0, 1, 0);
    m.vertex(-30, 0.5, 0);
    const double a = 5.0 * 3.14159265358979 / 180.0;
    m.vertex(2.0 * std::cos(a), 0.5, 2.0 * std::sin(a));
    m.triangle(1, 2, 3);
    m.triangle(2, 1, 4);
    ASSERT_EQ(import(m), 0);
    EXPECT_TRUE(has(m2c->aniso_ridges, 1, 2));
    EXPECT_FALSE(has(m2c->soft_ridges, 1, 2));
    EXPECT_EQ(m2c->on_aniso_ridge[1], 1);
    EXPECT_TRUE(said(" detected 0 soft ridges\n"));
    EXPECT_TRUE(said(" detected 1 aniso ridges\n"));
}

TEST_F(ImportTest, RequiredEntitiesAsTheOptionsAsk)
{
    surface_mesh m = nvtest::unit_square();
    m.vertex(2, 0, 0);
    m.vertex(2, 1, 0);
    m.quadrangle(2, 5, 6, 3);
    m.vertex(3, 3, 0);
    m.edge(2, 3);
    m.edge(6, 7);
    m.required_vertices = {1};
    m.required_triangles = {0, 1};
    m.required_quadrangles = {1};
    m.required_edges = {1, 0};
    m.edge_tags = {12, 0};
    struct option_case {
        const char *tags, *required;
        bool vertex, faces;
    };
    const option_case cases[] = {{"respect", "respect", true, true},
                                 {"ignore", "respect", false, true},
                                 {"respect", "ignore", false, false}};
    for (const option_case &c : cases) {
        option("tags", c.tags);
        option("required_entities", c.required);
        ASSERT_EQ(import(m), 0) << c.tags << c.required;
        EXPECT_EQ((m2c->vertices[1].flags & MESH2CAD_VERTEX_REQUIRED) != 0, c.vertex);
        EXPECT_EQ((m2c->vertices[1].flags & MESH2CAD_VERTEX_CORNER) != 0, c.vertex);
        EXPECT_EQ(m2c->required_vertex_count, c.vertex ? 1 : 0);
        EXPECT_EQ((m2c->faces[1].flags & MESH2CAD_FACE_REQUIRED) != 0, false);
        EXPECT_EQ((m2c->faces[2].flags & MESH2CAD_FACE_REQUIRED) != 0, c.faces);
        EXPECT_EQ((m2c->faces[3].flags & MESH2CAD_FACE_REQUIRED) != 0, c.faces);
        EXPECT_EQ((m2c->faces[4].flags & MESH2CAD_FACE_REQUIRED) != 0, c.faces);
        EXPECT_EQ(m2c->required_face_count, c.faces ? 3 : 0);
        int32_t partner = 0;
        EXPECT_EQ(int_map_find(m2c->quad_partner, 3, &partner) != 0, c.faces);
        if (c.faces) {
            EXPECT_EQ(partner, 4);
        }
        EXPECT_EQ(has(m2c->required_edges, 3, 2), c.faces);
        EXPECT_EQ(m2c->on_required_edge[2] == 1, c.faces);
        EXPECT_EQ(m2c->on_required_edge[6], 0);
        // The required edge lies between the square and the quadrangle:
        // a ridge only as a required edge, its tag with its ridge entry.
        EXPECT_EQ(has(m2c->ridges, 2, 3), c.faces);
        int32_t tag = 0;
        const int32_t pair[2] = {2, 3};
        const int32_t entry = pair_hash_find_unordered(m2c->ridges, pair);
        EXPECT_EQ(entry != 0 && int_map_find(m2c->required_edge_tags, entry, &tag) != 0, c.faces);
        if (c.faces) {
            EXPECT_EQ(tag, 12);
        }
    }
}

TEST_F(ImportTest, ARequiredEdgeInsideAPlaneIsARidge)
{
    surface_mesh m = nvtest::unit_square();
    m.edge(1, 3);
    m.required_edges = {1};
    ASSERT_EQ(import(m), 0);
    EXPECT_TRUE(has(m2c->ridges, 1, 3));
    EXPECT_TRUE(said("Imported 1 required edges over 1\n"));
    EXPECT_EQ(m2c->faces[1].ridge[local_edge(1, 1, 3)], 1);
    EXPECT_EQ(m2c->free_vertex_count, 0);
}

TEST_F(ImportTest, AQuietSessionSendsOnlyTheErrors)
{
    session->options.verbosity = 0;
    ASSERT_EQ(import(nvtest::fin(3)), 0);
    EXPECT_TRUE(box.messages.empty());
    EXPECT_EQ(import(surface_mesh{}), -1);
    EXPECT_EQ(box.messages.size(), 1u);
}

TEST_F(ImportTest, TheImportCanBeRunAgainOnItsContext)
{
    ASSERT_EQ(import(nvtest::cube(false)), 0);
    const int32_t ridges = m2c->ridges->count;
    const int64_t live = norvane_alloc_test_live_blocks();
    ASSERT_EQ(mesh2cad_import_mesh(m2c), 0);
    EXPECT_EQ(m2c->ridges->count, ridges);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST_F(ImportTest, AllocationFailuresGiveMinus5AndLeakNothing)
{
    // Every kind of input at once: a soft ridge followed into a smooth
    // region, a required quadrangle, tagged, required and free edges.
    surface_mesh m = fading_fold();
    const int32_t a = m.vertex(20, 0, 0), b = m.vertex(21, 0, 0), c = m.vertex(21, 1, 0), d = m.vertex(20, 1, 0);
    m.quadrangle(a, b, c, d);
    m.required_quadrangles = {1};
    m.edge(a, b);
    m.edge(c, 3);
    m.edge(3, 4);
    m.required_edges = {1, 0, 1};
    m.edge_tags = {5, 6, 0};
    m.triangle_tags.assign(m.triangles.size(), 1);
    m.triangle_tags[7] = 2;
    ASSERT_TRUE(load(m));
    int32_t clean = -1;
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        mesh2cad_context *work = mesh2cad_new(session, mesh);
        if (!work) return false;
        const int status = mesh2cad_import_mesh(work);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) clean = work->followed_lines->count;
        mesh2cad_free(work);
        return status == 0;
    });
    EXPECT_GT(failures, 20);
    EXPECT_GT(clean, 0);
}

}  // namespace
