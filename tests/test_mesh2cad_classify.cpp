// The classification of the mesh-to-CAD builder: invariants over the shapes
// of the fixtures, free-edge wires, the negative element pass, the class
// boundaries and their chains, the driver's summary and dumps, and
// allocation failures over the whole classification.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "mesh2cad/mesh2cad_import.h"
#include "support/classify_checks.h"
#include "support/mesh2cad_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::surface_mesh;

constexpr double kPi = 3.14159265358979323846;

// The tests call run() and then read the result out of m2c, the context filled by import(). The
// helpers below only inspect that context, so they make sense after a run that returned 0.
struct ClassifyTest : nvtest::mesh2cad_fixture {
    // The classification starts only after an import that returned 0; otherwise the import's own
    // status comes back and nothing is classified.
    int run(const surface_mesh &m)
    {
        int status = import(m);
        if (status == 0) status = mesh2cad_classify(m2c);
        return status;
    }
    // The pointers are borrowed from m2c, which releases its classes when it is classified again.
    // Take the list anew after each run instead of keeping one across runs.
    std::vector<const mesh2cad_class *> classes() const { return nvtest::owned_classes(m2c); }
    int count_kind(int32_t kind) const
    {
        int n = 0;
        for (const mesh2cad_class *k : classes()) n += k->kind == kind ? 1 : 0;
        return n;
    }
    bool corner(int32_t v) const { return (m2c->vertices[v].flags & MESH2CAD_VERTEX_CORNER) != 0; }
    // The number of the chain of class k through the edge (a, b), 0 when none.
    static int32_t chain_through(const mesh2cad_class *k, int32_t a, int32_t b)
    {
        // Two classes that share a chain may walk it in opposite directions, so an edge matches
        // either way round. The first hit ends the search. Using 0 for "none" relies on chain
        // numbers starting above 0.
        for (const nvtest::class_chain &c : nvtest::chains_of(k))
            for (size_t i = 0; i + 1 < c.vertices.size(); ++i)
                if ((c.vertices[i] == a && c.vertices[i + 1] == b) || (c.vertices[i] == b && c.vertices[i + 1] == a))
                    return c.number;
        return 0;
    }
    // The counts of the summary lines, which must add up to the faces not
    // of kind 1.
    int summary_faces()
    {
        int total = 0;
        for (const auto &msg : box.messages) {
            int entities = 0, faces = 0;
            // The first format fits kinds of one word, such as "plane", and the second those of
            // two words, "single plane", where the first stops at the second word instead of the
            // colon. A word skipped by %*s does not count in the result, so 2 means that both
            // numbers were read. The line for unclassified faces has one number and falls through
            // to the third format. Whatever box.messages holds is added up, so lines left from an
            // earlier run would count too.
            if (std::sscanf(msg.text.c_str(), "   %*s : %d entities made of %d faces", &entities, &faces) == 2 ||
                std::sscanf(msg.text.c_str(), "   %*s %*s : %d entities made of %d faces", &entities, &faces) == 2)
                total += faces;
            else if (std::sscanf(msg.text.c_str(), "   unclassified : %d faces", &faces) == 1)
                total += faces;
        }
        return total;
    }
};

// ---- Invariants on the fixtures ----------------------------------------------

struct invariant_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table below must not capture anything. The
    // mesh is built when the test body runs.
    surface_mesh (*make)();
    // A lower bound only: 0 asks for nothing and does not forbid flat classes.
    int min_flat;
};

// Deriving from both the fixture and the parameter interface lets the parameterised test use
// run(), classes() and the other helpers of the plain tests.
struct ClassifyInvariants : ClassifyTest, testing::WithParamInterface<invariant_case> {};

TEST_P(ClassifyInvariants, EveryFaceEndsInOneClassWithSoundLayoutsAndChains)
{
    // Set before the run, because summary_faces() can only add up lines that were really sent.
    session->options.verbosity = 10;
    ASSERT_EQ(run(GetParam().make()), 0);
    // The check_ functions return a description of the first problem, or an empty string when
    // there is none. Comparing with "" puts that description into the failure output.
    EXPECT_EQ(nvtest::check_ownership(m2c), "");
    EXPECT_EQ(summary_faces(), m2c->face_count);
    EXPECT_GE(count_kind(MESH2CAD_CLASS_FLAT), GetParam().min_flat);
    for (const mesh2cad_class *k : classes()) {
        if (k->kind == MESH2CAD_CLASS_FLAT) {
            EXPECT_EQ(nvtest::check_layout(m2c, k, kMesh2cadDistortionLimit), "");
        }
    }
    EXPECT_EQ(nvtest::check_chains(m2c), "");
}

// The last lambda turns the name of each case into part of the test name, so names must be unique
// and made of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ClassifyInvariants,
    testing::Values(invariant_case{"cube", [] { return nvtest::cube(false); }, 0},
                    invariant_case{"disc", [] { return nvtest::planar_disc(16); }, 0},
                    invariant_case{"tube", [] { return nvtest::open_tube(24, 8); }, 1},
                    invariant_case{"icosphere2", [] { return nvtest::icosphere(2); }, 2},
                    invariant_case{"icosphere3", [] { return nvtest::icosphere(3); }, 2},
                    invariant_case{"icosphere4", [] { return nvtest::icosphere(4); }, 2},
                    invariant_case{"torus", [] { return nvtest::torus(48, 16); }, 2},
                    invariant_case{"bumpy_sphere", [] { return nvtest::bumpy_sphere(3, 0.1); }, 2}),
    [](const testing::TestParamInfo<invariant_case> &info) { return std::string(info.param.name); });

// A cylinder or cone patch can be unrolled into the plane without stretching. The bound can
// therefore sit at 1e-9, close to rounding error, where the curved shapes above are held to
// kMesh2cadDistortionLimit.
TEST_F(ClassifyTest, DevelopablePatchesAreLaidOutWithoutDistortion)
{
    const surface_mesh patches[] = {nvtest::cylinder_patch(120, 12, 4), nvtest::cone_patch(120, 12, 4),
                                    nvtest::cylinder_patch(300, 30, 3)};
    for (const surface_mesh &m : patches) {
        ASSERT_EQ(run(m), 0);
        // An ASSERT, since classes()[0] on the next line needs at least one element.
        ASSERT_EQ(classes().size(), 1u);
        const mesh2cad_class *k = classes()[0];
        ASSERT_EQ(k->kind, MESH2CAD_CLASS_FLAT);
        EXPECT_EQ(nvtest::check_layout(m2c, k, 1e-9), "");
        EXPECT_LT(nvtest::largest_distortion(k), 1e-9);
    }
}

// ---- Class boundaries -------------------------------------------------------------

TEST_F(ClassifyTest, ACubeHasEightCornersAndTwelveSharedEdges)
{
    ASSERT_EQ(run(nvtest::cube(false)), 0);
    EXPECT_EQ(count_kind(MESH2CAD_CLASS_PLANE), 6);
    EXPECT_EQ(corner_count(), 8);
    EXPECT_EQ(m2c->cad_edge_count, 12);
    // Counts, for each chain number, the classes that use it. Six sides with four chains each make
    // 24 uses, and twelve shared edges used twice give the same 24.
    std::map<int32_t, int> classes_of_edge;
    for (const mesh2cad_class *k : classes()) {
        std::set<int32_t> numbers;
        for (const nvtest::class_chain &c : nvtest::chains_of(k)) {
            EXPECT_EQ(c.vertices.size(), 2u);
            // insert() reports false for a number already in the set, which would mean that one
            // class lists the same chain twice.
            EXPECT_TRUE(numbers.insert(c.number).second);
            ++classes_of_edge[c.number];
        }
        EXPECT_EQ(numbers.size(), 4u);
    }
    ASSERT_EQ(classes_of_edge.size(), 12u);
    for (const auto &e : classes_of_edge) EXPECT_EQ(e.second, 2) << e.first;
    EXPECT_EQ(nvtest::check_chains(m2c), "");
}

TEST_F(ClassifyTest, ADiscBoundaryIsOneClosedChainFromTheVertexMadeACorner)
{
    ASSERT_EQ(run(nvtest::planar_disc(16)), 0);
    ASSERT_EQ(classes().size(), 1u);
    const std::vector<nvtest::class_chain> chains = nvtest::chains_of(classes()[0]);
    ASSERT_EQ(chains.size(), 1u);
    const nvtest::class_chain &c = chains[0];
    // The boundary has 16 edges, and a closed chain repeats its first vertex at the end, hence 16
    // + 1 = 17 entries.
    EXPECT_EQ(c.vertices.size(), 17u);
    EXPECT_EQ(c.vertices.front(), c.vertices.back());
    EXPECT_EQ(corner_count(), 1);
    EXPECT_TRUE(corner(c.vertices.front()));
    // A smooth closed boundary has no natural end point. One vertex is made a corner so that the
    // chain can start and stop there, which leaves a single CAD edge for the whole circle.
    EXPECT_EQ(m2c->cad_edge_count, 1);
}

TEST_F(ClassifyTest, AnOpenTubeIsCutAlongASeamThatEndsAtCornersAndMakesNoChain)
{
    ASSERT_EQ(run(nvtest::open_tube(24, 8)), 0);
    ASSERT_EQ(classes().size(), 1u);
    const mesh2cad_class *k = classes()[0];
    ASSERT_EQ(k->kind, MESH2CAD_CLASS_FLAT);
    // The seam: input edges with two copies in the layout.
    std::set<std::pair<int32_t, int32_t>> seam;
    // Counts the seam edges at each input vertex: 2 inside the seam path, another number where the
    // path ends.
    std::map<int32_t, int> seam_degree;
    // Edge records are numbered from 1, and record r keeps its two vertices at 2r and 2r + 1, so
    // record 1 is at positions 2 and 3. An edge along the cut has one layout copy for each side,
    // which is why a count above 1 identifies the seam.
    for (int32_t r = 1; r <= k->edge_map->edge_keys->count; ++r)
        if (multimap_count(k->edge_map, r) > 1) {
            const int32_t a = k->edge_map->edge_keys->pairs[2 * r], b = k->edge_map->edge_keys->pairs[2 * r + 1];
            // The smaller vertex goes first so that an edge gives the same key in either
            // direction. The lookup against the chains further down orders its pairs in the same
            // way.
            seam.insert({std::min(a, b), std::max(a, b)});
            ++seam_degree[a];
            ++seam_degree[b];
        }
    ASSERT_FALSE(seam.empty());
    int ends = 0;
    for (const auto &d : seam_degree)
        if (d.second != 2) {
            ++ends;
            EXPECT_TRUE(corner(d.first)) << d.first;
        }
    // Two ends mean that the seam is one open path running across the tube, not a loop or several
    // pieces.
    EXPECT_EQ(ends, 2);
    // The two boundary circles are closed chains; no chain runs on the seam.
    const std::vector<nvtest::class_chain> chains = nvtest::chains_of(k);
    ASSERT_EQ(chains.size(), 2u);
    for (const nvtest::class_chain &c : chains) {
        // Each boundary circle has 24 edges, and the repeated first vertex makes 25 entries.
        EXPECT_EQ(c.vertices.size(), 25u);
        EXPECT_EQ(c.vertices.front(), c.vertices.back());
        for (size_t i = 0; i + 1 < c.vertices.size(); ++i) {
            const int32_t a = c.vertices[i], b = c.vertices[i + 1];
            EXPECT_EQ(seam.count({std::min(a, b), std::max(a, b)}), 0u);
        }
    }
    // The two seam ends are the only corners. The closed chains of the two circles need no others.
    EXPECT_EQ(corner_count(), 2);
}

// A 4 x 2 grid of unit squares at z = 0: the bottom row tagged 1, the top
// row 2, so that with `tags` "respect" the line y = 1 (vertices 6 to 10)
// separates two plane classes.  The middle vertex of the line can be moved.
surface_mesh tagged_grid(double middle_y)
{
    surface_mesh m;
    for (int j = 0; j <= 2; ++j)
        for (int i = 0; i <= 4; ++i) m.vertex(i, j == 1 && i == 2 ? middle_y : j, 0.0);
    // Vertices are numbered row by row, five to a row, so the line y = 1 is 6 to 10 with the
    // movable vertex 8 in its middle. Cells go in the same order, two triangles each, which puts
    // faces 1 to 8 in the bottom row and 9 to 16 in the top row. Tests rely on this numbering.
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 4; ++i) {
            // The corners go counter-clockwise from the lower left. For i = 0, j = 1 they are a =
            // 6, b = 7, c = 12 and d = 11.
            const int32_t a = j * 5 + i + 1, b = a + 1, c = a + 6, d = a + 5;
            m.triangle(a, b, c);
            m.triangle(a, c, d);
            // Pushed twice because the cell has two triangles and the tags run parallel to the
            // triangle list.
            m.triangle_tags.push_back(j + 1);
            m.triangle_tags.push_back(j + 1);
        }
    return m;
}

TEST_F(ClassifyTest, TheLineBetweenTwoClassesIsSplitAtKinksTagChangesAndRequiredEnds)
{
    // Without this the two rows, which lie in one plane, would not be kept apart by their tags.
    // Both options stay set for all rows of the table.
    option("tags", "respect");
    option("required_entities", "respect");
    struct row {
        const char *name;
        surface_mesh mesh;
        // Chains of the line y = 1 in the bottom class, by their vertices.
        std::vector<std::vector<int32_t>> line_chains;
    };
    std::vector<row> table;
    table.push_back({"straight", tagged_grid(1.0), {{6, 7, 8, 9, 10}}});
    // Vertex 8 moves to (2, 1.8), so the line climbs at atan(0.8), about 38.7 degrees, and falls
    // at the same angle: a turn of about 77 degrees. It stays below y = 2, so no triangle of the
    // top row turns over.
    table.push_back({"kink of more than 45 degrees", tagged_grid(1.8), {{6, 7, 8}, {8, 9, 10}}});
    {
        surface_mesh m = tagged_grid(1.0);
        const int32_t edges[4][2] = {{6, 7}, {7, 8}, {8, 9}, {9, 10}};
        for (const auto &e : edges) m.edge(e[0], e[1]);
        // The edges follow the line from left to right, so the tag changes from 5 to 6 at vertex
        // 8, the end of the second edge.
        m.edge_tags = {5, 5, 6, 6};
        table.push_back({"edge tags change", m, {{6, 7, 8}, {8, 9, 10}}});
    }
    {
        surface_mesh m = tagged_grid(1.0);
        m.edge(7, 8);
        m.required_edges = {1};
        // The required edge becomes a chain of its own, as the line is split at both its ends, 7
        // and 8. The rest on the right, 8 to 10, stays in one piece.
        table.push_back({"required edge", m, {{6, 7}, {7, 8}, {8, 9, 10}}});
    }
    for (const row &r : table) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(run(r.mesh), 0);
        ASSERT_EQ(count_kind(MESH2CAD_CLASS_PLANE), 2);
        // Faces 1 and 9 are the first triangles of the two rows in tagged_grid().
        const mesh2cad_class *bottom = m2c->faces[1].klass, *top = m2c->faces[9].klass;
        ASSERT_NE(bottom, top);
        std::vector<std::vector<int32_t>> line;
        for (const nvtest::class_chain &c : nvtest::chains_of(bottom)) {
            std::vector<int32_t> v = c.vertices;
            // Drops the chains on the outer sides of the bottom row. They pass through vertices 1
            // to 5, while the line uses only 6 to 10.
            if (!std::all_of(v.begin(), v.end(), [](int32_t x) { return x >= 6 && x <= 10; })) continue;
            // The direction of a chain and the order of the chains are not what this test is
            // about. Each is turned to run from the lower end vertex, and the list is sorted
            // before the comparison.
            if (v.front() > v.back()) std::reverse(v.begin(), v.end());
            line.push_back(v);
            // Both classes use the chain under one number.
            EXPECT_EQ(chain_through(top, v[0], v[1]), c.number);
        }
        std::sort(line.begin(), line.end());
        EXPECT_EQ(line, r.line_chains);
        EXPECT_EQ(nvtest::check_chains(m2c), "");
    }
}

// ---- Wires --------------------------------------------------------------------------

struct wire_case {
    const char *name;
    surface_mesh mesh;
    bool tags;
    int wires;
    std::set<int32_t> corners;  // the free-edge vertices that are corners
    int closed;                 // wires that start and end at one vertex
};

// A polyline of free edges through the points.
surface_mesh polyline(const std::vector<std::array<double, 3>> &points, bool closed)
{
    surface_mesh m;
    for (const auto &p : points) m.vertex(p[0], p[1], p[2]);
    const int32_t n = static_cast<int32_t>(points.size());
    // Vertices are numbered from 1 in the order of the points. An open line of n points gets n - 1
    // edges, and the closing edge (n, 1) makes it n.
    for (int32_t i = 1; i < n; ++i) m.edge(i, i + 1);
    if (closed) m.edge(n, 1);
    return m;
}

// Three points whose two edges make `degrees` at the middle one.
surface_mesh turn(double degrees)
{
    // The second edge leaves in a direction turned by 180 - degrees from the first. For 120 the
    // turn is 60 degrees and vertex 3 lies at (0.5, 0.866). Vertex 4 continues straight on, so
    // that vertex 2 is the only bend.
    const double a = (180.0 - degrees) * kPi / 180.0;
    return polyline({{-1, 0, 0}, {0, 0, 0}, {std::cos(a), std::sin(a), 0}, {2 * std::cos(a), 2 * std::sin(a), 0}},
                    false);
}

std::vector<std::array<double, 3>> hexagon()
{
    std::vector<std::array<double, 3>> p;
    // Neighbouring sides meet at 120 degrees, the angle that the table below also tests on an open
    // line and expects to make no corner. Point 1 is (1, 0, 0).
    for (int i = 0; i < 6; ++i) p.push_back({std::cos(i * kPi / 3), std::sin(i * kPi / 3), 0});
    return p;
}

TEST_F(ClassifyTest, FreeEdgesAreChainedIntoWiresFromCornerToCorner)
{
    std::vector<wire_case> table;
    table.push_back({"straight", polyline({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, false), false, 1, {1, 4}, 0});
    table.push_back({"turn of 120 degrees", turn(120), false, 1, {1, 4}, 0});
    table.push_back({"turn of 60 degrees", turn(60), false, 2, {1, 2, 4}, 0});
    // The expected result does not simply follow the angle: vertex 2 is a corner at 60 degrees but
    // not at 120 or 30, where the line stays one wire.
    table.push_back({"turn of 30 degrees", turn(30), false, 1, {1, 4}, 0});
    // No vertex of the loop is a corner by itself, so vertex 1 is made one and serves as both ends
    // of the single wire.
    table.push_back({"closed loop", polyline(hexagon(), true), false, 1, {1}, 1});
    {
        surface_mesh m;
        m.vertex(0, 0, 0);
        for (int i = 0; i < 3; ++i) m.vertex(std::cos(2 * kPi * i / 3), std::sin(2 * kPi * i / 3), 0);
        for (int i = 0; i < 3; ++i) m.edge(1, 2 + i);
        table.push_back({"three edges at a vertex", m, false, 3, {1, 2, 3, 4}, 0});
    }
    {
        surface_mesh m = polyline({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, false);
        // The third edge has another tag, so with tags respected the line splits at vertex 3, and
        // with tags ignored it stays whole.
        m.edge_tags = {7, 7, 8};
        table.push_back({"tag change, ignored", m, false, 1, {1, 4}, 0});
        table.push_back({"tag change, respected", m, true, 2, {1, 3, 4}, 0});
    }
    {
        // A free polyline straight through vertex 1 of a square, which is on
        // the square's diagonal.
        surface_mesh m = nvtest::unit_square();
        // The new vertices are a = 5, b = 6 and c = 7. The wires run between 6 and 1 and between 1
        // and 7; vertex 5 lies inside the first one and is no corner.
        const int32_t a = m.vertex(-1, -1, 0), b = m.vertex(-2, -2, 0), c = m.vertex(1, 1, 1);
        m.edge(b, a);
        m.edge(a, 1);
        m.edge(1, c);
        table.push_back({"attached at a surface vertex", m, false, 2, {1, b, c}, 0});
    }
    {
        // A loop hanging at the end of a stick: the loop closes at its
        // corner.
        surface_mesh m = polyline(hexagon(), true);
        // Vertex 7 at (2, 0, 0), outside the hexagon. Three free edges then meet at vertex 1, so
        // it ends the stick and both ends of the loop.
        const int32_t s = m.vertex(2, 0, 0);
        m.edge(1, s);
        table.push_back({"loop at a corner", m, false, 2, {1, s}, 1});
    }
    for (const wire_case &c : table) {
        SCOPED_TRACE(c.name);
        // Written for every row in both directions, because the option would otherwise carry over
        // from the row before.
        option("tags", c.tags ? "respect" : "ignore");
        ASSERT_EQ(run(c.mesh), 0);
        EXPECT_EQ(m2c->wire_count, c.wires);
        EXPECT_EQ(m2c->wire_edges, nullptr);
        std::set<int32_t> corners;
        std::set<std::pair<int32_t, int32_t>> walked;
        int closed = 0;
        for (int32_t w = 1; w <= m2c->wire_count; ++w) {
            const mesh2cad_wire &wire = m2c->wires[w];
            ASSERT_GE(wire.point_count, 2);
            EXPECT_TRUE(corner(wire.first_vertex));
            // Vertices are numbered from 1, so 0 would be a wire without an end. It has to stop
            // here, before last_vertex is used as an index.
            ASSERT_NE(wire.last_vertex, 0);
            EXPECT_TRUE(corner(wire.last_vertex));
            corners.insert(wire.first_vertex);
            corners.insert(wire.last_vertex);
            closed += wire.first_vertex == wire.last_vertex ? 1 : 0;
            // Its points are those of its ends.
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(wire.points[i], m2c->vertices[wire.first_vertex].xyz[i]);
                // Points are stored as consecutive x, y, z from index 0, so the last of n points
                // starts at 3(n - 1).
                EXPECT_EQ(wire.points[3 * (wire.point_count - 1) + i], m2c->vertices[wire.last_vertex].xyz[i]);
            }
            walked.insert({wire.first_vertex, static_cast<int32_t>(wire.point_count)});
        }
        EXPECT_EQ(corners, c.corners);
        EXPECT_EQ(closed, c.closed);
        // Every free edge is in one wire: the points add up.
        int32_t segments = 0;
        for (int32_t w = 1; w <= m2c->wire_count; ++w) segments += m2c->wires[w].point_count - 1;
        int32_t free_edges = 0;
        for (int32_t r = 1; r <= m2c->free_edges->keys->count; ++r) free_edges += multimap_count(m2c->free_edges, r);
        // Each free edge counts twice in free_edges and once in the wires. A straight line of four
        // points gives one wire with 3 segments against 6 entries. An edge left out or walked
        // twice would break the balance.
        EXPECT_EQ(2 * segments, free_edges);
    }
}

TEST_F(ClassifyTest, WireTagsAndTheCornerTest)
{
    surface_mesh m = polyline({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}}, false);
    m.edge_tags = {7, 7, 8};
    option("tags", "respect");
    ASSERT_EQ(run(m), 0);
    ASSERT_EQ(m2c->wire_count, 2);
    // Compared as a set because the order in which the two wires are made does not matter.
    std::set<int32_t> tags = {m2c->wires[1].tag, m2c->wires[2].tag};
    EXPECT_EQ(tags, (std::set<int32_t>{7, 8}));
    // The first two edges start at the common vertex 2 and go outwards, the form the test expects.
    // The third starts at 3, so pairing it with the first must return -1.
    const int32_t e1[2] = {2, 1}, e2[2] = {2, 3}, e3[2] = {3, 4};
    // Starts at a value other than the expected 0, so the check below proves that the call wrote
    // its answer.
    int32_t result = 5;
    EXPECT_EQ(mesh2cad_wire_corner_test(m2c, e1, e2, &result), 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(mesh2cad_wire_corner_test(m2c, e1, e3, &result), -1);
}

// ---- Negative element pass -----------------------------------------------------------

// A hand-made flat class: a row of four triangles over the points (0, 0),
// (1, 0), (2, 0), (3, 0), (0, 1), (1, 1), (2, 1), (3, 1), neighbours linked
// along the row.  `inverted` lists the triangles turned clockwise.
mesh2cad_class *row_class(mesh2cad_context *context, const std::set<int32_t> &inverted)
{
    // The caller owns the class and must release it with mesh2cad_class_free(). Its layout is
    // filled in by hand, so the arrays, counts and bounds must be kept in agreement here.
    mesh2cad_class *k = mesh2cad_new_flat_class(context);
    flat_surface *s = k->flat;
    for (int32_t i = 0; i < 8; ++i) {
        flat_surface_vertex &v = s->vertices[i + 1];
        v = flat_surface_vertex{};
        // The remainder gives the column and the integer quotient the row: i = 5 is vertex 6 at
        // (1, 1).
        v.u = i % 4;
        v.v = i / 4;
        // All layout vertices refer to input vertex 1, so the context must already hold an
        // imported mesh. The callers import a square first.
        v.input_vertex = 1;
    }
    // All four are counter-clockwise as listed, and consecutive ones share an edge: (2, 6), (2, 7)
    // and (3, 7). Vertex 5 is in none of them.
    const int32_t tri[4][3] = {{1, 2, 6}, {2, 7, 6}, {2, 3, 7}, {3, 8, 7}};
    for (int32_t t = 1; t <= 4; ++t) {
        flat_surface_triangle &x = s->triangles[t];
        x = flat_surface_triangle{};
        for (int i = 0; i < 3; ++i) x.v[i] = tri[t - 1][i];
        // Exchanging two corners reverses the sign of the area but keeps the same vertices, so the
        // neighbour links still hold.
        if (inverted.count(t)) std::swap(x.v[1], x.v[2]);
        // A neighbour of 0 means none: triangle 1 has nothing before it and triangle 4 nothing
        // after. The third link stays 0 from the reset above.
        x.nb[0] = t > 1 ? t - 1 : 0;
        x.nb[1] = t < 4 ? t + 1 : 0;
    }
    s->vertex_count = 8;
    s->triangle_count = 4;
    // The bounds match the points set above, u from 0 to 3 and v from 0 to 1.
    s->grid_u0 = s->grid_v0 = 0.0;
    s->u_max = 3.0;
    s->v_max = 1.0;
    return k;
}

TEST_F(ClassifyTest, NegativeElementPassCountsAndCollectsTheBadTriangles)
{
    ASSERT_EQ(import(nvtest::unit_square()), 0);
    // The marks show how far the pass spreads. It starts at a triangle that is not inverted and
    // goes on through inverted neighbours. With 2 and 3 inverted it marks 1, then 2, then 3, and
    // leaves the good triangle 4 alone. With all four inverted there is no start, so nothing is
    // marked.
    const struct {
        std::set<int32_t> inverted;
        std::vector<std::string> lines;
        std::set<int32_t> marked;
    } table[] = {
        {{},
         {"  Found  0 + 0 / 4 negativ elements \n", "  Starting with  1 \n", "  Next layer 1 : 1 / 4 \n",
          "Flat 2 : corrected 0 negative elements \n"},
         {1}},
        {{2, 3},
         {"  Found  2 + 0 / 4 negativ elements \n", "  Starting with  1 \n", "  Next layer 1 : 1 / 4 \n",
          "  Next layer 2 : 2 / 4 \n", "  Next layer 3 : 3 / 4 \n"},
         {1, 2, 3}},
        {{1, 2, 3, 4}, {"  Found  4 + 0 / 4 negativ elements \n", "  No start found !!\n"}, {}},
    };
    for (const auto &row : table) {
        // Each line is expected exactly once, so messages of the row before must be gone.
        box.messages.clear();
        // Makes the next class number 2, the one in the expected "Flat 2" line. Without the reset
        // the number would grow from row to row.
        m2c->last_class_id = 1;
        mesh2cad_class *k = row_class(m2c, row.inverted);
        ASSERT_EQ(mesh2cad_correct_flat(m2c, k), 0);
        for (const std::string &line : row.lines) EXPECT_EQ(count_said(line), 1) << line;
        std::set<int32_t> marked;
        for (int32_t t = 1; t <= 4; ++t)
            if (k->flat->triangles[t].mark) marked.insert(t);
        EXPECT_EQ(marked, row.marked);
        // Nothing moves.
        EXPECT_EQ(k->flat->vertices[6].u, 1.0);
        mesh2cad_class_free(k);
    }
}

TEST_F(ClassifyTest, TheLayoutCheckFindsOverlappingTriangles)
{
    ASSERT_EQ(import(nvtest::unit_square()), 0);
    mesh2cad_class *k = row_class(m2c, {});
    EXPECT_EQ(nvtest::layout_overlap(k->flat), "");
    // The last triangle's free corner moved over the first two.
    k->flat->vertices[8].u = 0.8;
    // Vertex 8 belongs to triangle 4 alone, so the move to (0.8, 0.3), a point inside triangle 1,
    // leaves the other three as they were.
    k->flat->vertices[8].v = 0.3;
    EXPECT_NE(nvtest::layout_overlap(k->flat), "");
    // Two triangles on the same three vertices.
    k->flat->vertices[8].u = 3.0;
    k->flat->vertices[8].v = 1.0;
    // Vertex 8 is back in place, so the copied triangle is the only fault left and the message
    // must name exactly this pair.
    k->flat->triangles[4] = k->flat->triangles[3];
    EXPECT_EQ(nvtest::layout_overlap(k->flat), "triangles 3 and 4 overlap");
    mesh2cad_class_free(k);
}

TEST_F(ClassifyTest, AClassifiedLayoutHasNoNegativeElement)
{
    ASSERT_EQ(run(nvtest::cylinder_patch(120, 12, 4)), 0);
    const mesh2cad_class *k = classes()[0];
    // The patch has 12 by 4 cells of two triangles each: 96 in all.
    EXPECT_TRUE(said("  Found  0 + 0 / 96 negativ elements \n"));
    EXPECT_TRUE(said("Flat " + std::to_string(k->id) + " : corrected 0 negative elements \n"));
}

// ---- Driver -------------------------------------------------------------------------

TEST_F(ClassifyTest, SummaryOfTheClassification)
{
    surface_mesh lone;
    lone.vertex(0, 0, 0);
    lone.vertex(1, 0, 0);
    lone.vertex(0, 1, 0);
    lone.triangle(1, 2, 3);
    surface_mesh degenerate;
    degenerate.vertex(0, 0, 0);
    degenerate.vertex(1, 0, 0);
    degenerate.vertex(2, 0, 0);
    degenerate.triangle(1, 2, 3);
    const struct {
        const char *name;
        surface_mesh mesh;
        // Each pair holds the entities and the faces they are made of. The degenerate triangle
        // appears in none of the counts, not even as unclassified; only the extra message reports
        // it.
        int plane[2], flat[2], single[2], unclassified;
        const char *extra;
    } table[] = {
        {"two squares", nvtest::two_squares(), {2, 4}, {0, 0}, {0, 0}, 0, nullptr},
        {"one triangle", lone, {0, 0}, {0, 0}, {1, 1}, 0, nullptr},
        {"degenerate triangle", degenerate, {0, 0}, {0, 0}, {0, 0}, 0, " Unable to classify face 1 (1 2 3)\n"},
        {"bent pair", nvtest::bent_pair(10.0), {0, 0}, {1, 2}, {0, 0}, 0, nullptr},
    };
    for (const auto &row : table) {
        SCOPED_TRACE(row.name);
        // said() looks through everything collected, so a line from the row before could otherwise
        // satisfy this one.
        box.messages.clear();
        ASSERT_EQ(run(row.mesh), 0);
        // The labels are padded by the caller to twelve characters, the length of "single plane",
        // and the text ends in a space before the newline. Both must match the driver's output
        // exactly.
        const auto line = [](const char *kind, const int counts[2]) {
            char text[128];
            std::snprintf(text, sizeof text, "   %s : %i entities made of %i faces \n", kind, counts[0], counts[1]);
            return std::string(text);
        };
        EXPECT_TRUE(said(" Mesh2CAD summary : \n"));
        EXPECT_TRUE(said(line("plane       ", row.plane)));
        EXPECT_TRUE(said(line("flat        ", row.flat)));
        EXPECT_TRUE(said(line("single plane", row.single)));
        EXPECT_TRUE(said("   unclassified : " + std::to_string(row.unclassified) + " faces \n"));
        if (row.extra) {
            EXPECT_TRUE(said(row.extra));
        }
        EXPECT_TRUE(said("Creating classes\n"));
        EXPECT_TRUE(said("finalizing classification\n"));
        EXPECT_TRUE(said("Analysing patches boundaries\n"));
    }
}

TEST_F(ClassifyTest, ARepeatedClassificationReleasesTheEarlierClasses)
{
    // The lines and corners found by the first run stay; the classes are
    // made again from them (the fixture checks that nothing leaks).
    ASSERT_EQ(run(nvtest::icosphere(2)), 0);
    // Runs on the same context with no import in between, so it meets the classes, flags and lines
    // of the first run.
    ASSERT_EQ(mesh2cad_classify(m2c), 0);
    EXPECT_EQ(nvtest::check_ownership(m2c), "");
    EXPECT_EQ(nvtest::check_chains(m2c), "");
    for (const mesh2cad_class *k : classes()) {
        EXPECT_EQ(nvtest::check_layout(m2c, k, kMesh2cadDistortionLimit), "");
    }
}

TEST_F(ClassifyTest, DebugDumpsOnlyInDebugMode)
{
    nvtest::temp_dir dir;
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // The dumps go to the relative directory t, so the test moves into a temporary one and creates
    // t there. The working directory belongs to the whole process and must be restored before the
    // test ends.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    ASSERT_EQ(mkdir("t", 0755), 0);
    surface_mesh m = nvtest::two_squares();
    const surface_mesh patch = nvtest::cylinder_patch(90, 3, 2);
    // The patch's vertices are appended behind those of the squares, so its triangle indices are
    // shifted by this count. The move by 5 in x keeps the two shapes apart.
    const int32_t offset = static_cast<int32_t>(m.vertices.size());
    for (const auto &p : patch.vertices) m.vertex(p[0] + 5, p[1], p[2]);
    for (const auto &t : patch.triangles) m.triangle(t[0] + offset, t[1] + offset, t[2] + offset);
    // An EXPECT, as are the checks up to the change back: an ASSERT would leave the function with
    // the process still in the temporary directory.
    EXPECT_EQ(run(m), 0);
    // An empty string stands for a file that was not written.
    EXPECT_EQ(nvtest::read_file("t/m0_plane.mesh"), "");
    EXPECT_EQ(nvtest::read_file("t/m0_flat.mesh"), "");
    option("debug", "1");
    EXPECT_EQ(run(m), 0);
    option("debug", "0");
    const std::string plane = nvtest::read_file("t/m0_plane.mesh"), flat = nvtest::read_file("t/m0_flat.mesh");
    // The two squares take up faces 1 to 4, so face 5 is the first of the cylinder patch and its
    // class is the flat one whose number is in the file names.
    const int32_t id = m2c->faces[5].klass->id;
    const std::string before = nvtest::read_file("t/m0_flatn_" + std::to_string(id) + ".uv.mesh");
    const std::string after = nvtest::read_file("t/m0_flatp_" + std::to_string(id) + ".xyz.mesh");
    ASSERT_EQ(chdir(here), 0);
    EXPECT_NE(plane.find("Triangles"), std::string::npos);
    EXPECT_NE(flat.find("Triangles"), std::string::npos);
    EXPECT_NE(before.find("Triangles"), std::string::npos);
    EXPECT_NE(after.find("Triangles"), std::string::npos);
}

// ---- Allocation failures -------------------------------------------------------

TEST_F(ClassifyTest, AllocationFailuresGiveMinus5AndLeaveTheContextFreeable)
{
    // A plane class, a flat class and a wire.
    surface_mesh m = nvtest::unit_square();
    const surface_mesh patch = nvtest::cylinder_patch(90, 3, 2);
    const int32_t offset = static_cast<int32_t>(m.vertices.size());
    for (const auto &p : patch.vertices) m.vertex(p[0] + 5, p[1], p[2]);
    for (const auto &t : patch.triangles) m.triangle(t[0] + offset, t[1] + offset, t[2] + offset);
    const int32_t a = m.vertex(-1, 0, 0), b = m.vertex(-2, 0, 0);
    m.edge(a, b);
    // The edges join b, a and vertex 1 of the square in a straight line, which makes one wire
    // attached to the surface.
    m.edge(1, a);
    ASSERT_TRUE(load(m));
    session->options.verbosity = 0;
    // Cannot come out of the formula below, whose counts are not negative, so it would show that
    // no attempt ever succeeded.
    int outcome = -100;
    // The body is repeated with a different allocation failing until it returns true, so it must
    // return true only after a complete run.
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        // Every attempt works on a context of its own and frees it whether it succeeded or not.
        // That also exercises the release of a context abandoned halfway.
        mesh2cad_context *work = mesh2cad_new(session, mesh);
        if (!work) return false;
        int status = mesh2cad_import_mesh(work);
        if (status == 0) status = mesh2cad_classify(work);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            EXPECT_EQ(nvtest::check_ownership(work), "");
            // Packs both counts into one number: two classes, the square's plane and the flat
            // patch, and one wire give 2 * 100 + 1 = 201.
            outcome = static_cast<int>(nvtest::owned_classes(work).size()) * 100 + work->wire_count;
        }
        mesh2cad_free(work);
        return status == 0;
    });
    EXPECT_GT(failures, 100);
    EXPECT_EQ(outcome, 201);
}

}  // namespace
