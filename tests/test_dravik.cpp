// The decimation module's records, reader and first analysis stages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "classicmodel/workspace.h"
#include "decimate/dravik.h"
#include "support/dravik_fixture.h"
#include "support/leak_fixture.h"
#include "support/surface_meshes.h"
#include "support/test_util.h"

namespace {

using nvtest::dravik_case;
using nvtest::surface_mesh;

// ---- Settings -----------------------------------------------------------------

TEST(DravikSettings, InitDerivesAndClamps)
{
    struct row {
        double flat_angle, expected;
    };
    // The rows lie below, above and inside the range from 160 to 180 degrees: dravik_init raises
    // 150 to 160, lowers 200 to 180 and leaves 170 as it is.
    for (const row &r : {row{150.0, 160.0}, row{200.0, 180.0}, row{170.0, 170.0}}) {
        dravik_case c;
        c.settings.flat_angle = r.flat_angle;
        dravik_init(&c.mesh, &c.settings);
        EXPECT_EQ(c.settings.flat_angle, r.expected);
    }
    dravik_case c;
    dravik_init(&c.mesh, &c.settings);
    // The expected value is a cosine whose distance from 1 is a fifth of that of cos 33 degrees: 1
    // - 0.1613 / 5 is about 0.9677, an angle near 14.6 degrees.
    EXPECT_DOUBLE_EQ(c.settings.level_gap_cos, 1.0 - (1.0 - std::cos(33.0 * DRAVIK_PI / 180.0)) / 5.0);
    EXPECT_EQ(c.settings.keep_references, 1);
    EXPECT_DOUBLE_EQ(c.mesh.tangent_tolerance, 0.017452406);
    // The mod3 table is read past the last corner: corner 2 plus 1 gives 0 and corner 2 plus 2
    // gives 1, so stepping round a triangle needs no modulo.
    EXPECT_EQ(c.mesh.mod3[3], 0);
    EXPECT_EQ(c.mesh.mod3[4], 1);
}

// Lengths are settled by dravik_initialize_mesh, not by dravik_init, because the relative ones
// need the box of vertices that are already filled in.
TEST(DravikSettings, LengthsScaleWithTheBoxUnlessAbsolute)
{
    // Box of the unit cube: diagonal sqrt(3).
    dravik_case relative;
    ASSERT_TRUE(relative.fill(nvtest::cube(false)));
    dravik_initialize_mesh(&relative.mesh, &relative.settings);
    EXPECT_NEAR(relative.settings.max_distance, 0.05 * std::sqrt(3.0), 1e-12);
    // No max_length was given here, and the squared limit then stays 0.
    EXPECT_EQ(relative.mesh.max_length2, 0.0);

    // An absolute distance replaces the share of the diagonal, so 2.5 comes through unscaled. The
    // length limit is kept squared, 3 giving 9, ready to compare with squared edge lengths.
    dravik_case absolute;
    absolute.settings.max_distance_abs = 2.5;
    absolute.settings.max_length = 3.0;
    ASSERT_TRUE(absolute.fill(nvtest::cube(false)));
    dravik_initialize_mesh(&absolute.mesh, &absolute.settings);
    EXPECT_EQ(absolute.settings.max_distance, 2.5);
    EXPECT_EQ(absolute.mesh.max_length2, 9.0);

    // In mode 2 the distance limit is the whole diagonal, about 1.732, where mode 0 takes a
    // twentieth of it, about 0.087. References are not kept in this mode either.
    dravik_case tagged(2);
    ASSERT_TRUE(tagged.fill(nvtest::cube(false)));
    dravik_initialize_mesh(&tagged.mesh, &tagged.settings);
    EXPECT_NEAR(tagged.settings.max_distance, std::sqrt(3.0), 1e-12);
    EXPECT_EQ(tagged.settings.keep_references, 0);
}

// ---- Reader -------------------------------------------------------------------

struct DravikReader : nvtest::leak_fixture {
    nvtest::temp_dir dir;
    // Starts in mode 0; tests that need normals, sizes or tags change settings.mode before they
    // call read.
    dravik_case c{0};

    // Writes `text` as the mesh file "x.mesh" of the directory and reads it.
    void read(const std::string &text)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before dravik_read_mesh opens it.
        std::ofstream(dir.file("x.mesh")) << text;
        // The directory carries its own closing slash, while the input name goes without the .mesh
        // extension. Both must be set before the reader runs, as it finds the file through them.
        std::snprintf(c.settings.directory, sizeof(c.settings.directory), "%s/", dir.path.c_str());
        std::snprintf(c.settings.input_name, sizeof(c.settings.input_name), "x");
        dravik_init(&c.mesh, &c.settings);
        dravik_read_mesh(&c.mesh, &c.settings);
    }
    void TearDown() override
    {
        // The mesh has to be released before the base TearDown looks for leaks. The members of the
        // fixture are destroyed only after TearDown, which would be too late for that count.
        dravik_free(&c.mesh);
        nvtest::leak_fixture::TearDown();
    }
};

// The corners of the unit square in counterclockwise order, numbered from 1, each with reference
// 1. The text stops after the vertices so that a test can append its own sections; with four
// vertices, 5 is the first index out of range.
const char *const SQUARE_VERTICES =
    "MeshVersionFormatted 2\nDimension 3\nVertices\n4\n0 0 0 1\n1 0 0 1\n1 1 0 1\n0 1 0 1\n";

// Both diagonals of the square measure sqrt(2), so length cannot decide the cut. The tie goes to
// the diagonal 1-3, which gives the triangles (1, 2, 3) and (1, 3, 4).
TEST_F(DravikReader, QuadrilateralSplitsAlongTheFirstDiagonalWhenBothAreEqual)
{
    read(std::string(SQUARE_VERTICES) + "Quadrilaterals\n1\n1 2 3 4 7\nEnd\n");
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    ASSERT_EQ(c.mesh.ns, 2);
    EXPECT_EQ((std::vector<int32_t>{c.mesh.sx[1].v[0], c.mesh.sx[1].v[1], c.mesh.sx[1].v[2]}),
              (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ((std::vector<int32_t>{c.mesh.sx[2].v[0], c.mesh.sx[2].v[1], c.mesh.sx[2].v[2]}),
              (std::vector<int32_t>{1, 3, 4}));
    // The second half takes the reference of the quadrilateral too, not just the first.
    EXPECT_EQ(c.mesh.sx[2].ref, 7);
}

TEST_F(DravikReader, TrianglesAndQuadrilateralsAreBothRead)
{
    read(std::string(SQUARE_VERTICES) + "Quadrilaterals\n1\n1 2 3 4 0\nTriangles\n2\n1 2 3 0\n1 3 4 0\n"
                                        "BoundingBox 0 1 0 1 0 0\n");
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    // The quadrilateral counts as two triangles beside the two listed ones. These cover the same
    // square again, and the reader accepts the duplicates.
    EXPECT_EQ(c.mesh.ns, 4);
    EXPECT_EQ(c.mesh.input_box[1], 1.0);
}

TEST_F(DravikReader, DimensionFourFailsBeforeAnyAllocation)
{
    std::ofstream(dir.file("x.mesh")) << "Dimension 4\nVertices\n1\n0 0 0 0 0\n";
    std::snprintf(c.settings.directory, sizeof(c.settings.directory), "%s/", dir.path.c_str());
    std::snprintf(c.settings.input_name, sizeof(c.settings.input_name), "x");
    dravik_init(&c.mesh, &c.settings);
    // The count is taken after dravik_init, because that call allocates blocks of its own. This is
    // also why the test repeats the steps of read() instead of calling it.
    const int64_t live = norvane_alloc_test_live_blocks();
    dravik_read_mesh(&c.mesh, &c.settings);
    EXPECT_EQ(c.settings.error, DRAVIK_ERROR_DATA);
    EXPECT_STREQ(c.settings.message, "   error --> dimension 4\n");
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST_F(DravikReader, MissingFileIsErrorThree)
{
    std::snprintf(c.settings.directory, sizeof(c.settings.directory), "%s/", dir.path.c_str());
    std::snprintf(c.settings.input_name, sizeof(c.settings.input_name), "absent");
    dravik_init(&c.mesh, &c.settings);
    dravik_read_mesh(&c.mesh, &c.settings);
    EXPECT_EQ(c.settings.error, DRAVIK_ERROR_FILE);
    // The extension in the message comes from the reader; the input name was given as plain
    // "absent".
    EXPECT_NE(std::strstr(c.settings.message, "absent.mesh not found"), nullptr);
}

TEST_F(DravikReader, DefectsAreInvalidDataWithoutLeaks)
{
    // The defect rows build on these valid vertices, and many also on the two valid triangles, so
    // that the one wrong entry is what makes the reader fail.
    const std::string v = SQUARE_VERTICES;
    const std::string tri = "Triangles\n2\n1 2 3 0\n1 3 4 0\n";
    struct row {
        const char *what;
        std::string text;
        // The mode decides which sections are looked at: the normals and size map rows need mode 1
        // and the tag rows mode 2, since mode 0 reads past them. The fixed lists are checked in
        // mode 0 as well.
        int mode;
        const char *message;  // a part of the message, or null
    };
    // Indices are wrong against the counts in the same text: triangle corner 5 with four vertices,
    // fixed triangle 3 with two triangles, normal 2 with one normal, three sizes for four
    // vertices. The edge tag uses vertex 0, which is invalid because numbering starts at 1.
    const std::vector<row> rows = {
        {"repeated section", v + tri + tri, 0, "repeated"},
        {"oversized count", v + "Triangles\n1000000\n1 2 3 0\n", 0, "count"},
        {"negative count", v + "Triangles\n-2\n", 0, "count"},
        {"triangle index", v + "Triangles\n1\n1 2 5 0\n", 0, "triangle 1 is not valid"},
        {"repeated triangle vertex", v + "Triangles\n1\n1 2 2 0\n", 0, "triangle 1 is not valid"},
        {"quad index", v + "Quadrilaterals\n1\n1 2 3 9 0\n", 0, "quad 1 is not valid"},
        {"quad repeated vertex", v + "Quadrilaterals\n1\n1 1 3 4 0\n", 0, "quad 1 is not valid"},
        {"normal at triangle", v + tri + "Normals\n1\n0 0 1\nNormalAtTriangleVertices\n1\n3 1 1\n", 1,
         "NormalAtTriangleVertices 1"},
        {"normal index", v + tri + "Normals\n1\n0 0 1\nNormalAtVertices\n1\n1 2\n", 1, "NormalAtVertices 1"},
        {"vertex tag", v + tri + "VerticesTags\n1\n9 1\n", 2, nullptr},
        {"edge tag", v + tri + "EdgesTags\n1\n1 0 1\n", 2, nullptr},
        {"fixed vertex", v + tri + "FixedVertices\n1\n5\n", 0, nullptr},
        {"fixed edge", v + tri + "FixedEdges\n1\n1 6\n", 0, nullptr},
        {"fixed triangle", v + tri + "FixedTriangles\n1\n3\n", 0, nullptr},
        {"size map count", v + tri + "SizeMap\n3\n1 1 1\n", 1, nullptr},
        {"long token", v + tri + std::string(100, 'k') + "\n", 0, "token"},
        {"truncated", v + "Triangles\n2\n1 2 3 0\n1 3", 0, nullptr},
        {"not a number", v + "Triangles\n1\n1 two 3 0\n", 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The same mesh record serves all the rows, and read() initialises it again, so the blocks
        // of the row before must be released first. On the first row dravik_free meets a record
        // that dravik_init has not filled yet.
        dravik_free(&c.mesh);
        dravik_set_defaults(&c.settings);
        // Verbosity and mode are set after the defaults, so that the reset cannot undo them.
        c.settings.verbosity = 0;
        c.settings.mode = r.mode;
        read(r.text);
        EXPECT_EQ(c.settings.error, DRAVIK_ERROR_DATA) << c.settings.message;
        if (r.message) {
            EXPECT_NE(std::strstr(c.settings.message, r.message), nullptr) << c.settings.message;
        }
        // Wrapping the literal in std::string compares the text; two plain char pointers would be
        // compared by address.
        EXPECT_EQ(c.settings.source, std::string("dravik_m"));
    }
}

TEST_F(DravikReader, TagsNormalsAndFixedListsAreRead)
{
    read(std::string(SQUARE_VERTICES) +
         "Triangles\n2\n1 2 3 4\n1 3 4 4\nNormals\n1\n0 0 1\nNormalAtTriangleVertices\n1\n2 3 1\n"
         "NormalAtVertices\n1\n4 1\nSizeMap\n4\n0.1 0.2 0.3 0.4\nVerticesTags\n3\n2 5\n2 6\n3 7\n"
         "EdgesTags\n1\n1 3 8\nFixedVertices\n1\n4\nFixedEdges\n1\n1 2\nFixedTriangles\n1\n2\nEnd\n");
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;  // mode 0: normals, sizes and tags read past
    EXPECT_EQ(c.mesh.nn, 0);
    EXPECT_EQ(c.settings.normals_given, 0);
    // Fixed edges are taken in mode 0 too, unlike the normals and tags of the same text.
    EXPECT_EQ(c.mesh.nfixed_e, 1);

    // Release and reset before the second reading, for the record is filled anew by read().
    dravik_free(&c.mesh);
    dravik_set_defaults(&c.settings);
    c.settings.verbosity = 0;
    c.settings.mode = 2;
    read(std::string(SQUARE_VERTICES) +
         "Triangles\n2\n1 2 3 4\n1 3 4 4\nNormals\n1\n0 0 1\nNormalAtTriangleVertices\n1\n2 3 1\n"
         "NormalAtVertices\n1\n4 1\nSizeMap\n4\n0.1 0.2 0.3 0.4\nVerticesTags\n3\n2 5\n2 6\n3 7\n"
         "EdgesTags\n1\n1 3 8\nEnd\n");
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    EXPECT_EQ(c.settings.normals_given, 1);
    // The file entry "2 3 1" names triangle 2, its corner 3 and normal 1. Corners count from 1 in
    // the file and from 0 in nrm, hence index 2.
    EXPECT_EQ(c.mesh.sx[2].nrm[2], 1);
    EXPECT_EQ(c.mesh.vx[4].number, 1);
    EXPECT_EQ(c.mesh.vx[3].size, 0.3);
    ASSERT_NE(c.mesh.tg.v[2], nullptr);
    EXPECT_EQ(c.mesh.tg.v[2]->tag, 5);  // the first tag of a vertex stays
    EXPECT_EQ(c.mesh.tg.v[3]->tag, 7);
    // Vertex tags are looked up by vertex number, and a vertex without a tag has a null entry.
    // Edge tags below are instead numbered from 1 in the order of the file.
    EXPECT_EQ(c.mesh.tg.v[1], nullptr);
    ASSERT_EQ(c.mesh.ntg_e, 1);
    EXPECT_EQ(c.mesh.tg.e[1]->tag, 8);
    EXPECT_EQ(c.mesh.sx[1].ref, 4);
}

// ---- Topology -----------------------------------------------------------------

surface_mesh two_triangles()
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0, 1, 0);
    m.vertex(1, 1, 0);
    // The two triangles run along their common edge in opposite directions, 2 to 3 here and 3 to 2
    // in the next, so they are already consistently oriented.
    m.triangle(1, 2, 3);
    m.triangle(3, 2, 4);
    return m;
}

// A Moebius band of n squares.
surface_mesh moebius(int n)
{
    surface_mesh m;
    for (int i = 0; i < n; ++i) {
        const double t = 2 * DRAVIK_PI * i / n;
        // Station i adds vertex 2i + 1 at width 0.3 and 2i + 2 at width -0.3. The half angle turns
        // the cross line by only half a turn in a full round, so after the last station the two
        // sides have changed places.
        for (const double w : {0.3, -0.3})
            m.vertex((1 + w * std::cos(t / 2)) * std::cos(t), (1 + w * std::cos(t / 2)) * std::sin(t), w * std::sin(t / 2));
    }
    for (int i = 0; i < n; ++i) {
        const int a = 2 * i + 1, b = 2 * i + 2;
        // With n = 12 the last square has a = 23 and b = 24 and closes on vertices 2 and 1 instead
        // of 1 and 2.
        const int next_a = i + 1 < n ? a + 2 : 2, next_b = i + 1 < n ? b + 2 : 1;  // the twist
        m.triangle(a, next_a, next_b);
        m.triangle(a, next_b, b);
    }
    return m;
}

TEST(DravikTopology, TwoTrianglesBecomeNeighbours)
{
    dravik_case c;
    ASSERT_TRUE(c.fill(two_triangles()));
    c.analyse_topology();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    // Edge i lies opposite corner i. Edge 2-3 is opposite vertex 1, corner 0 of the first
    // triangle, and opposite vertex 4, corner 2 of the second, which gives the indices 0 and 2 in
    // these four checks.
    EXPECT_EQ(c.mesh.sx[1].adj[0], 2);
    EXPECT_EQ(c.mesh.sx[1].adj_edge[0], 2);
    EXPECT_EQ(c.mesh.sx[2].adj[2], 1);
    EXPECT_EQ(c.mesh.sx[2].adj_edge[2], 0);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
}

TEST(DravikTopology, ThirdTriangleOnAnEdgeMakesItNonManifold)
{
    dravik_case c;
    ASSERT_TRUE(c.fill(nvtest::fin(3)));
    c.analyse_topology();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    int shared_kind = 0;
    for (int32_t t = 1; t <= 3; ++t)
        for (int i = 0; i < 3; ++i)
            if (c.mesh.sx[t].adj[i] == 0 && c.mesh.sx[t].edge_kind[i] == DRAVIK_EDGE_UNCLASSIFIED) ++shared_kind;
    // The shared edge appears once in each of the three triangles. The bound is a minimum, so
    // other edges without a neighbour may be counted as well.
    EXPECT_GE(shared_kind, 3);
    int non_manifold = 0;
    for (int32_t v = 1; v <= c.mesh.nv; ++v) non_manifold += c.mesh.vx[v].kind == DRAVIK_KIND_NON_MANIFOLD;
    // Just the two ends of the shared edge are non-manifold.
    EXPECT_EQ(non_manifold, 2);
    // No two of the three triangles are linked across the shared edge, because an adjacency entry
    // has room for one neighbour only.
    for (int32_t t = 1; t <= 3; ++t)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(c.mesh.sx[t].adj[i], 0);
    EXPECT_EQ(c.settings.element[1], '1');
}

TEST(DravikTopology, ReversedTriangleIsTurnedAndItsReferenceNegatedWithNormals)
{
    for (const int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        surface_mesh strip = nvtest::open_strip(3);
        // Exchanging two corners reverses the third triangle against the rest of the strip.
        std::swap(strip.triangles[2][1], strip.triangles[2][2]);
        // A reference other than zero is needed, since the sign of the reference is what records
        // the turn.
        strip.triangle_tags.assign(strip.triangles.size(), 7);
        dravik_case c(mode);
        ASSERT_TRUE(c.fill(strip));
        c.analyse_topology();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
        int negated = 0;
        for (int32_t t = 1; t <= c.mesh.ns; ++t) negated += c.mesh.sx[t].ref < 0;
        EXPECT_EQ(negated, mode == 1 ? 1 : 0);
    }
}

TEST(DravikTopology, MoebiusBandIsATopologyFailure)
{
    dravik_case c;
    // A band with a half twist has no consistent orientation: turning triangles to agree with
    // their neighbours must end in a contradiction, which has to come out as an error.
    ASSERT_TRUE(c.fill(moebius(12)));
    c.analyse_topology();
    EXPECT_EQ(c.settings.error, DRAVIK_ERROR_TOPOLOGY);
    EXPECT_STREQ(c.settings.message, "   error --> topology setting failed\n");
}

TEST(DravikTopology, ClosedSurfacesKeepTheirEulerCharacteristic)
{
    struct row {
        const char *name;
        surface_mesh mesh;
        int euler;
    };
    // The characteristic is vertices minus edges plus triangles: a cube surface of 12 triangles
    // gives 8 - 18 + 12 = 2, and a torus gives 0. An edge flip changes none of the three counts,
    // so flips during the analysis do not disturb it.
    const std::vector<row> rows = {{"cube", nvtest::cube(false), 2},
                                   {"icosphere", nvtest::icosphere(3), 2},
                                   {"torus", nvtest::torus(24, 12), 0},
                                   {"tessellated box", nvtest::tessellated_box(4), 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dravik_case c;
        ASSERT_TRUE(c.fill(r.mesh));
        c.analyse_topology();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
        EXPECT_EQ(nvtest::dravik_euler_characteristic(c.mesh), r.euler);
        for (int32_t t = 1; t <= c.mesh.ns; ++t) EXPECT_GT(c.mesh.sx[t].surface, 0.0);
    }
}

TEST(DravikTopology, EdgeHashGrowsAndShrinksBack)
{
    // Ten vertices hold 41 records: every one of the 45 pairs needs a growth.
    surface_mesh m;
    // The points lie on a parabola, where no three are in line, so the triangle made of the first
    // three has a real surface.
    for (int k = 0; k < 10; ++k) m.vertex(k, k * k, 0);
    m.triangle(1, 2, 3);
    dravik_case c;
    ASSERT_TRUE(c.fill(m));
    dravik_initialize_mesh(&c.mesh, &c.settings);
    dravik_set_face_adjacency(&c.mesh, &c.settings);
    ASSERT_EQ(c.settings.error, 0);
    const int32_t capacity = c.mesh.hcodes_capacity;
    int inserted = 0;
    // Pairs go in with the larger vertex first and are looked up below with the smaller first, so
    // the key must not depend on the order. An insertion adds 1 to the sum only when the pair is
    // new.
    for (int a = 1; a <= 10; ++a)
        for (int b = a + 1; b <= 10; ++b) inserted += dravik_hash_insert(&c.mesh, &c.settings, b, a);
    // Ten vertices make 45 pairs, less the edges 1-2, 1-3 and 2-3.
    EXPECT_EQ(inserted, 42);  // the triangle's three edges were there
    EXPECT_GT(c.mesh.hcodes_capacity, capacity);
    for (int a = 1; a <= 10; ++a)
        for (int b = a + 1; b <= 10; ++b) EXPECT_FALSE(dravik_hash_absent(&c.mesh, a, b));
    // Everything but the edges of the triangle is removed, so that the table matches the mesh
    // again when dravik_check examines it.
    for (int a = 1; a <= 10; ++a)
        for (int b = a + 1; b <= 10; ++b)
            if (!(a <= 3 && b <= 3)) dravik_hash_remove(&c.mesh, a, b);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    // The first tag given to an edge stays: the second call offers 6, with the vertices exchanged,
    // and still gets 5 back.
    EXPECT_EQ(dravik_hash_tag(&c.mesh, 2, 1, 5), 5);
    EXPECT_EQ(dravik_hash_tag(&c.mesh, 1, 2, 6), 5);
}

TEST(DravikTopology, SecondTagOnAnEdgeIsDropped)
{
    surface_mesh m = two_triangles();
    dravik_case c(2);
    ASSERT_TRUE(c.fill(m));
    // Entry 0 is a filler because tags are numbered from 1. The other two name the same edge, 2-3,
    // in opposite directions.
    dravik_edge_tag tags[3] = {{}, {2, 3, 11, 0, 0}, {3, 2, 12, 0, 0}};
    dravik_edge_tag *table[3] = {nullptr, &tags[1], &tags[2]};
    c.mesh.tg.e = table;
    c.mesh.ntg_e = 2;
    c.analyse_topology();
    // This comes before the ASSERT, which returns from the test on failure and would destroy c
    // with the local table still attached.
    c.mesh.tg.e = nullptr;  // not the record's to free
    c.mesh.ntg_e = 0;
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    EXPECT_EQ(tags[1].keep, 1);
    EXPECT_EQ(tags[2].keep, 0);
    // The edge record holds the position of the tag in the table, 1, and not its value, 11.
    EXPECT_EQ(c.mesh.hcodes[dravik_hash_find(&c.mesh, 2, 3)].tag, 1);
}

// ---- Angles, flips and quality ----------------------------------------------------

// A triangle (B, C, P) whose angle at P is `apex` degrees and, below the
// edge BC, a right isoceles neighbour (C, B, Q).
surface_mesh obtuse_pair(double apex, bool with_neighbour)
{
    surface_mesh m;
    m.vertex(0, 0, 0);                                                  // B
    m.vertex(2, 0, 0);                                                  // C
    // Half the base is 1, so the height is the tangent of a base angle. An apex of 175 degrees
    // leaves 2.5 at B and at C and puts P about 0.044 above the edge.
    m.vertex(1, std::tan((180.0 - apex) / 2 * DRAVIK_PI / 180.0), 0);  // P
    m.triangle(1, 2, 3);
    if (with_neighbour) {
        // Q lies on the other side of BC, and the triangle uses that edge from C to B, keeping
        // both triangles turned the same way.
        m.vertex(1, -1, 0);  // Q
        m.triangle(2, 1, 4);
    }
    return m;
}

TEST(DravikAngles, FlatTriangleFlipsOnlyBelowItsAngle)
{
    // The angle of 175 degrees exceeds the limit of 170 and causes a flip, but stays under the
    // limit of 180.
    for (const double flat_angle : {170.0, 180.0}) {
        SCOPED_TRACE(flat_angle);
        dravik_case c;
        c.settings.flat_angle = flat_angle;
        ASSERT_TRUE(c.fill(obtuse_pair(175.0, true)));
        c.analyse_topology();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
        // A flip replaces the edge BC, vertices 1 and 2, by PQ, vertices 3 and 4, so exactly one
        // of the two edges is in the table.
        const bool flipped = !dravik_hash_absent(&c.mesh, 3, 4);
        EXPECT_EQ(flipped, flat_angle == 170.0);
        EXPECT_EQ(dravik_hash_absent(&c.mesh, 1, 2), flipped);
        // After the flip each triangle has half the apex, 87.5 degrees, at P, 45 at Q and 47.5 at
        // B or C, so the largest angle is 90 - 2.5.
        EXPECT_NEAR(dravik_max_angle(&c.mesh, 1) * 180.0 / DRAVIK_PI, flipped ? 90.0 - 2.5 : 175.0, 0.5);
    }
}

TEST(DravikAngles, FlatBoundaryTriangleHasNothingToFlip)
{
    dravik_case c;
    c.settings.flat_angle = 170.0;
    ASSERT_TRUE(c.fill(obtuse_pair(175.0, false)));
    c.analyse_topology();
    ASSERT_EQ(c.settings.error, 0);
    // Triangle 1 is over the limit, but its long edge has no triangle on the other side. The flat
    // test reports this case as -2.
    EXPECT_EQ(dravik_flat_test(&c.mesh, &c.settings, 1), -2);
}

TEST(DravikAngles, QualityIsOneForTheEquilateralTriangle)
{
    dravik_settings s;
    dravik_set_defaults(&s);
    const double a[3] = {0, 0, 0}, b[3] = {1, 0, 0}, e[3] = {0.5, std::sqrt(3.0) / 2, 0}, r[3] = {0, 1, 0};
    // The size comes out of dravik_unit_normal and goes into dravik_quality_of, so the normal must
    // be computed first for each triangle.
    double n[3], size = 0;
    ASSERT_EQ(dravik_unit_normal(&s, a, b, e, n, &size), 1);
    EXPECT_NEAR(dravik_quality_of(&s, a, b, e, size) * DRAVIK_QUALITY_SCALE, 1.0, 1e-12);
    ASSERT_EQ(dravik_unit_normal(&s, a, b, r, n, &size), 1);
    // The value agrees with surface over the sum of squared edges: 0.5 / 4 = 0.125 for the right
    // triangle against 0.433 / 3 = 0.1443 for the equilateral one, a ratio of 0.866.
    EXPECT_NEAR(dravik_quality_of(&s, a, b, r, size) * DRAVIK_QUALITY_SCALE, 0.866, 1e-3);
    EXPECT_EQ(dravik_quality_of(&s, a, b, r, 0.0), 0.0);
    s.planar = 1;  // a clockwise triangle is a null surface in the plane
    EXPECT_EQ(dravik_unit_normal(&s, a, r, b, n, &size), 0);
    // The normal is filled in even though the call returns 0, and it points down for the order a,
    // r, b.
    EXPECT_LT(n[2], 0.0);
}

// ---- Allocation failures -------------------------------------------------------------

TEST(DravikAllocation, EveryFailureIsErrorTwoWithoutLeaks)
{
    nvtest::temp_dir dir;
    // The text mixes a quadrilateral, both kinds of tags and a fixed list, so that several
    // different tables are allocated and can fail.
    std::ofstream(dir.file("x.mesh")) << SQUARE_VERTICES
                                      << "Quadrilaterals\n1\n1 2 3 4 0\nEdgesTags\n1\n1 2 3\n"
                                         "VerticesTags\n1\n1 1\nFixedVertices\n1\n1\nEnd\n";
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // Each run has its own record, destroyed when the lambda returns, so no block or error
        // passes into the next run.
        dravik_case c(2);
        std::snprintf(c.settings.directory, sizeof(c.settings.directory), "%s/", dir.path.c_str());
        std::snprintf(c.settings.input_name, sizeof(c.settings.input_name), "x");
        dravik_init(&c.mesh, &c.settings);
        // A stage runs only if the one before left no error, as a failed stage may leave the mesh
        // incomplete.
        if (c.settings.error == 0) dravik_read_mesh(&c.mesh, &c.settings);
        if (c.settings.error == 0) c.analyse();
        const bool failed = norvane_alloc_test_failure_count() > 0;
        // A failed allocation need not stop the run. If an error is reported, though, it must be
        // the memory error.
        if (failed && c.settings.error != 0) {
            EXPECT_EQ(c.settings.error, DRAVIK_ERROR_MEMORY) << c.settings.message;
            EXPECT_NE(std::strstr(c.settings.message, "memory"), nullptr) << c.settings.message;
        }
        return c.settings.error == 0;
    });
    // A minimum number of failures guards against a loop that passes without having exercised the
    // allocations.
    EXPECT_GE(met, 8);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace

namespace {

struct DravikWorkspace : nvtest::leak_fixture {};

TEST_F(DravikWorkspace, TheWorkspaceReleasesItsMeshRecord)
{
    tvw *w = tvw_new();
    ASSERT_NE(w, nullptr);
    dravik_set_defaults(&w->dravik);
    w->dravik.verbosity = 0;
    dravik_init(&w->pmsh, &w->dravik);
    ASSERT_EQ(w->dravik.error, 0);
    // This shows that the record really owns memory, without which the leak check after tvw_free
    // would prove nothing.
    EXPECT_NE(w->pmsh.grid1, nullptr);
    tvw_free(w);  // the fixture checks that nothing is left
}

}  // namespace
