// The decimation module's curved edges, relocation, treatments and driver.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decimate/dravik.h"
#include "norvane/alloc.h"
#include "support/dravik_fixture.h"
#include "support/leak_fixture.h"
#include "support/output_checks.h"
#include "support/surface_meshes.h"
#include "support/test_util.h"

namespace {

using nvtest::dravik_case;
using nvtest::surface_mesh;

// Triangles are numbered from 1 to ns and slot 0 is skipped. A slot whose active flag is zero is
// passed over, so the count can be lower than ns after a run.
int active_triangles(const dravik_mesh &m)
{
    int n = 0;
    for (int32_t t = 1; t <= m.ns; ++t) n += m.sx[t].active != 0;
    return n;
}

// Runs the module in library mode, its log captured.
struct run {
    dravik_case c;
    std::string log;
    explicit run(int mode) : c(mode) {}
    // Settings other than verbosity and log must be set on c before this call, and the mesh
    // filled. The log is collected in a stream that lives only for this call, so the text can be
    // read from log after it returns.
    void go(double verbosity = 0.0)
    {
        c.settings.verbosity = verbosity;
        char *buffer = nullptr;
        size_t size = 0;
        FILE *memory = open_memstream(&buffer, &size);
        c.settings.log = memory;
        dravik_s(&c.mesh, &c.settings);
        // The close must come before the buffer is read: a memory stream guarantees buffer and
        // size only after a flush or close.
        std::fclose(memory);
        log.assign(buffer, size);
        // open_memstream allocates the buffer with malloc and leaves it to the caller, so it is
        // freed once log holds its copy.
        std::free(buffer);
        // The stream is closed by now, so the settings must not keep pointing to it.
        c.settings.log = nullptr;
    }
};

// ---- Curved edges --------------------------------------------------------------------

TEST(DravikCurves, FlatRegionGivesStraightEdges)
{
    dravik_case c(1);
    ASSERT_TRUE(c.fill(nvtest::planar_grid(2)));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    for (int32_t t = 1; t <= c.mesh.ns; ++t)
        for (int k = 0; k < 3; ++k) {
            const dravik_triangle &tri = c.mesh.sx[t];
            // Edge k lies opposite corner k: edge 0 runs from v[1] to v[2], edge 1 from v[2] to
            // v[0], edge 2 from v[0] to v[1]. The expected midpoints and tangents below depend on
            // this order of a and b.
            const dravik_vertex &a = c.mesh.vx[tri.v[(k + 1) % 3]], &b = c.mesh.vx[tri.v[(k + 2) % 3]];
            double p[3], n[3], m[3], ta[3], tb[3];
            // Edges that are not smooth, such as the grid's outer sides, go through the ridge
            // functions, which fill one more vector, m. Both branches leave p, ta and tb for the
            // shared checks below.
            if (tri.edge_kind[k] == DRAVIK_EDGE_SMOOTH) {
                ASSERT_EQ(dravik_curved_edge_point(&c.mesh, t, k, 1, p, n, 0.5), 1);
                ASSERT_EQ(dravik_curved_edge_tangents(&c.mesh, t, k, ta, tb), 1);
                // The absolute value accepts either orientation of the grid: only the normal's
                // direction along z matters here.
                EXPECT_NEAR(std::fabs(n[2]), 1.0, 1e-12);
            } else {
                ASSERT_EQ(dravik_ridge_edge_point(&c.mesh, t, k, 1, p, n, m, 0.5), 1);
                ASSERT_EQ(dravik_ridge_edge_tangents(&c.mesh, t, k, ta, tb), 1);
            }
            EXPECT_NEAR(p[0], 0.5 * (a.x + b.x), 1e-12);
            EXPECT_NEAR(p[1], 0.5 * (a.y + b.y), 1e-12);
            EXPECT_NEAR(p[2], 0.0, 1e-12);
            // On a straight cubic the inner control points sit at one third and two thirds, so
            // each end tangent is a third of the chord. It points into the edge from its own end:
            // for a at x = 0 and b at x = 1, ta[0] is 1/3, and tb is measured from b back towards
            // a.
            EXPECT_NEAR(ta[0], (b.x - a.x) / 3.0, 1e-12);
            EXPECT_NEAR(tb[1], (a.y - b.y) / 3.0, 1e-12);
        }
}

TEST(DravikCurves, SphereEdgesBulgeTowardsTheSphere)
{
    dravik_case c(1);
    ASSERT_TRUE(c.fill(nvtest::icosphere(2)));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    for (int32_t t = 1; t <= c.mesh.ns; ++t)
        for (int k = 0; k < 3; ++k) {
            const dravik_triangle &tri = c.mesh.sx[t];
            const dravik_vertex &a = c.mesh.vx[tri.v[(k + 1) % 3]], &b = c.mesh.vx[tri.v[(k + 2) % 3]];
            double p[3], n[3];
            ASSERT_EQ(dravik_curved_edge_point(&c.mesh, t, k, 1, p, n, 0.5), 1);
            // This is the distance of the chord's midpoint from the origin, the length of (a + b)
            // / 2. For two distinct points on the unit sphere it is below 1, so a curved midpoint
            // that passes the check below has really left the chord towards the sphere.
            const double chord = std::sqrt(0.25 * ((a.x + b.x) * (a.x + b.x) + (a.y + b.y) * (a.y + b.y) +
                                                   (a.z + b.z) * (a.z + b.z)));
            const double curved = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
            EXPECT_LT(std::fabs(curved - 1.0), std::fabs(chord - 1.0));
        }
}

// ---- Relocation ---------------------------------------------------------------------

// A regular hexagon around a centre: every triangle equilateral.
surface_mesh hexagon(double lift_centre)
{
    surface_mesh m;
    // The centre is vertex 1 and the rim vertices are 2 to 7. A lift of 0 keeps all edges at
    // length 1; any other lift lengthens the spokes only.
    m.vertex(0, 0, lift_centre);
    for (int i = 0; i < 6; ++i) m.vertex(std::cos(i * DRAVIK_PI / 3), std::sin(i * DRAVIK_PI / 3), 0);
    // The modulo closes the fan: i = 5 gives the triangle 1, 7, 2.
    for (int i = 0; i < 6; ++i) m.triangle(1, 2 + i, 2 + (i + 1) % 6);
    return m;
}

TEST(DravikRelocation, EquilateralFanStaysPutAndAShiftedCentreMovesBack)
{
    {
        dravik_case c(1);
        ASSERT_TRUE(c.fill(hexagon(0)));
        c.analyse();
        // Starting from -1 makes the check for 0 fail if the call never writes the count.
        int32_t moved = -1;
        dravik_relocate_points_shape(&c.mesh, &c.settings, 1.0, &moved);
        EXPECT_EQ(moved, 0);
        EXPECT_EQ(c.mesh.vx[1].x, 0.0);
    }
    surface_mesh shifted = hexagon(0);
    // The table is counted from 0 and the mesh from 1, so vertices[0] is the centre that is read
    // back as vx[1].
    shifted.vertices[0] = {0.3, 0.1, 0};
    dravik_case c(1);
    ASSERT_TRUE(c.fill(shifted));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    int32_t moved = 0;
    const double displacement = dravik_relocate_points_shape(&c.mesh, &c.settings, 1.0, &moved);
    // A count of 1 means that the centre alone moved and the six rim vertices were left in place.
    EXPECT_EQ(moved, 1);
    EXPECT_GT(displacement, 0.0);
    // The regular centre is the origin, so moving back means ending closer to it than the start
    // distance of about 0.316.
    EXPECT_LT(std::hypot(c.mesh.vx[1].x, c.mesh.vx[1].y), std::hypot(0.3, 0.1));
    EXPECT_EQ(c.mesh.vx[1].z, 0.0);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
}

TEST(DravikRelocation, ZeroBudgetRefusesMovesOutOfThePlane)
{
    // A raised, shifted centre: every move leaves a triangle's plane.
    surface_mesh m = hexagon(0.2);
    m.vertices[0] = {0.3, 0.1, 0.2};
    dravik_case c(1);
    // The folds between neighbouring triangles around the lifted centre are far flatter than 80
    // degrees, so with ridges taken from dihedral angles the centre does not become a ridge
    // vertex. It has to be set before analyse.
    c.settings.ridge_angle = 80.0;
    ASSERT_TRUE(c.fill(m));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    int32_t moved = -1;
    // The 0.0 is the budget under test. The flat fan above used 1.0 and its centre moved.
    dravik_relocate_points_shape(&c.mesh, &c.settings, 0.0, &moved);
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(c.mesh.vx[1].x, 0.3);
}

TEST(DravikRelocation, StraightRidgeVertexMovesAlongItsRidge)
{
    // A flat grid's bottom side, with one boundary vertex shifted along it.
    surface_mesh grid = nvtest::planar_grid(4);
    grid.vertices[2][0] = 2.3;  // vertex 3, at (2, 0)
    dravik_case c(0);
    ASSERT_TRUE(c.fill(grid));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    // The check on kind guards the premise: if the analysis did not class vertex 3 this way, the
    // checks below would not be testing a ridge vertex.
    ASSERT_EQ(c.mesh.vx[3].kind, 2);
    int32_t moved = 0;
    dravik_relocate_points_shape(&c.mesh, &c.settings, 1.0, &moved);
    // The side runs along the x axis, so y and z must stay exactly 0 while x changes. A move
    // towards the grid's interior would show in y.
    EXPECT_EQ(c.mesh.vx[3].y, 0.0);
    EXPECT_EQ(c.mesh.vx[3].z, 0.0);
    EXPECT_NE(c.mesh.vx[3].x, 2.3);
    EXPECT_GT(moved, 0);
}

// ---- Smoothing ------------------------------------------------------------------------

TEST(DravikSmoothing, SphereKeepsItsRadius)
{
    run r(1);
    r.c.settings.smoothing = 1;
    r.c.settings.smoothing_iterations = 15;
    ASSERT_TRUE(r.c.fill(nvtest::icosphere(3)));
    // The verbosity of 0.6 brings the iteration line into the log that is counted below.
    r.go(0.6);
    ASSERT_EQ(r.c.settings.error, 0) << r.c.settings.message;
    for (int32_t v = 1; v <= r.c.mesh.nv; ++v) {
        const dravik_vertex &p = r.c.mesh.vx[v];
        // Averaging neighbours tends to shrink a sphere, so the test allows a drift of 3 % over
        // the fifteen iterations, not more.
        EXPECT_NEAR(std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1.0, 0.03);
    }
    // Fifteen iterations report once, after the tenth.
    size_t lines = 0;
    for (size_t at = r.log.find("iteration"); at != std::string::npos; at = r.log.find("iteration", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u);
    // With smoothing on, the decimation summary must be absent: the run smooths instead of
    // decimating.
    EXPECT_EQ(r.log.find("DECIMATION     -->"), std::string::npos);
}

// ---- The driver ------------------------------------------------------------------------

TEST(DravikDriver, DecimationKeepsRidgesCornersAndBoundaries)
{
    struct row {
        const char *name;
        surface_mesh mesh;
        int mode;  // 1: ridges by dihedral angles
        int corners;
        bool closed;
    };
    const std::vector<row> rows = {
        {"icosphere", nvtest::icosphere(4), 0, 0, true},
        {"capped cylinder", nvtest::capped_cylinder(32, 8, 4), 1, 0, true},
        {"refined cube", nvtest::tessellated_box(8), 1, 8, true},
        {"disc", nvtest::planar_disc(48), 0, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        run x(r.mode);
        ASSERT_TRUE(x.c.fill(r.mesh));
        const int before = static_cast<int>(r.mesh.triangles.size());
        x.go();
        ASSERT_EQ(x.c.settings.error, 0) << x.c.settings.message;
        const dravik_mesh &m = x.c.mesh;
        EXPECT_EQ(nvtest::dravik_check(m), "");
        EXPECT_LE(active_triangles(m), before);
        // The corner count is a lower bound, so additional corners do not fail a row, but the
        // refined cube must keep its eight.
        EXPECT_GE(m.ncorner, r.corners);
        EXPECT_EQ(m.ns_out, active_triangles(m));
        int boundary = 0;
        for (int32_t t = 1; t <= m.ns; ++t)
            for (int i = 0; i < 3; ++i) boundary += m.sx[t].active && m.sx[t].adj[i] == 0;
        EXPECT_EQ(boundary == 0, r.closed);
    }
}

TEST(DravikDriver, FixedAndNegativelyTaggedVerticesStay)
{
    run x(0);
    // The grid is flat with a spacing of 1, so a distance limit this wide gives the geometry no
    // reason to keep interior vertices. What holds 17 and 25 must be the fixed list and the tag.
    x.c.settings.max_distance_abs = 1.0;
    ASSERT_TRUE(x.c.fill(nvtest::planar_grid(6)));
    x.c.mesh.nfixed_v = 1;
    // The list comes from norvane_malloc and is not freed in this test, unlike the tag table
    // below, which stays local and is detached after the run.
    x.c.mesh.fixed_v = static_cast<int32_t *>(norvane_malloc(sizeof(int32_t)));
    // With seven vertices a row, number 17 is the grid point (2, 2) and 25 is (3, 3), both in the
    // interior. On a boundary they might be kept for another reason.
    x.c.mesh.fixed_v[0] = 17;
    // One extra entry keeps the table numbered like the vertices, from 1 to nv. Vertices with a
    // null entry have no tag.
    std::vector<dravik_vertex_tag *> tags(static_cast<size_t>(x.c.mesh.nv) + 1, nullptr);
    dravik_vertex_tag negative{0, -1, 0};
    tags[25] = &negative;
    x.c.mesh.tg.v = tags.data();
    x.c.mesh.ntg_v = x.c.mesh.nv;
    x.go();
    // tags and negative are destroyed before x, so the mesh has to drop the pointer here, ahead of
    // the assertion that can leave the test early.
    x.c.mesh.tg.v = nullptr;
    x.c.mesh.ntg_v = 0;
    ASSERT_EQ(x.c.settings.error, 0) << x.c.settings.message;
    EXPECT_NE(x.c.mesh.vx[17].ball, 0);
    EXPECT_NE(x.c.mesh.vx[25].ball, 0);
    EXPECT_EQ(nvtest::dravik_check(x.c.mesh), "");
}

TEST(DravikDriver, SettingsTable)
{
    {
        run x(0);  // the level angles of the defaults
        ASSERT_TRUE(x.c.fill(nvtest::icosphere(2)));
        x.go(0.6);
        ASSERT_EQ(x.c.settings.error, 0) << x.c.settings.message;
        for (const char *angle : {"     15 -->", "     21 -->", "     25 -->", "     29 -->", "     33 -->"})
            EXPECT_NE(x.log.find(angle), std::string::npos) << angle;
        // The stored cosine belongs to the last of the five level angles, 33 degrees.
        EXPECT_NEAR(x.c.settings.level_gap_cos, std::cos(33.0 * DRAVIK_PI / 180.0), 1e-9);
    }
    {
        run x(0);  // no level
        x.c.settings.levels = 0;
        ASSERT_TRUE(x.c.fill(nvtest::icosphere(2)));
        x.go(0.6);
        EXPECT_EQ(x.c.settings.error, 0) << x.c.settings.message;
        // Without levels the gap is 0 degrees, whose cosine is 1.
        EXPECT_EQ(x.c.settings.level_gap_cos, 1.0);
        EXPECT_EQ(x.log.find(" flips "), std::string::npos);
    }
    {
        run x(0);  // no collapse: nothing removed
        x.c.settings.collapse = 0;
        ASSERT_TRUE(x.c.fill(nvtest::icosphere(2)));
        x.go(0.6);
        // Each subdivision turns one triangle into four: 20 * 4 * 4 = 320, so all of them are
        // still active.
        EXPECT_EQ(active_triangles(x.c.mesh), 320);
        EXPECT_NE(x.log.find("        0 removed"), std::string::npos);
    }
    {
        run x(0);  // no relocation: nothing moved
        x.c.settings.relocation = 0;
        ASSERT_TRUE(x.c.fill(nvtest::icosphere(2)));
        x.go(0.6);
        EXPECT_NE(x.log.find("       0 moved (0.000000)"), std::string::npos);
    }
    {
        run x(0);  // null surfaces win over smoothing
        x.c.settings.null_surfaces = 1;
        x.c.settings.smoothing = 1;
        ASSERT_TRUE(x.c.fill(nvtest::icosphere(2)));
        x.go(0.6);
        EXPECT_NE(x.log.find("NULL SURFACES ELIMINATION"), std::string::npos);
        EXPECT_EQ(x.log.find("Smoothing"), std::string::npos);
    }
    {
        run x(0);  // vertices and no triangle
        surface_mesh m;
        for (int k = 0; k < 12; ++k) m.vertex(k, 0, 0);
        ASSERT_TRUE(x.c.fill(m));
        // At 0.05 the banners stay out of the log, but the error and its message are still set.
        x.go(0.05);
        EXPECT_EQ(x.c.settings.error, DRAVIK_ERROR_DATA);
        EXPECT_STREQ(x.c.settings.message, "dravik_s: number of vertices (simplices) 12 (0)\n");
        EXPECT_EQ(x.log.find("(begin)"), std::string::npos);  // below 0.1: no banners
    }
}

TEST(DravikQuadratic, MidEdgeVerticesOnTheCurvedEdges)
{
    {
        run x(1);  // a flat grid: straight midpoints
        x.c.settings.p2 = 1;
        // Collapse and relocation are off so that vertex counts and positions stay those of the
        // input grid, which the numbers below rely on.
        x.c.settings.collapse = 0;
        x.c.settings.relocation = 0;
        ASSERT_TRUE(x.c.fill(nvtest::planar_grid(3)));
        x.go(0.6);
        ASSERT_EQ(x.c.settings.error, 0) << x.c.settings.message;
        EXPECT_NE(x.log.find("rectification -->     0       0"), std::string::npos);
        const dravik_mesh &m = x.c.mesh;
        // The grid has 4 * 4 = 16 vertices. Its edges are 12 along x, 12 along y and 9 diagonals,
        // and each gets one mid-edge vertex, shared by the triangles on both sides.
        EXPECT_EQ(m.nv, 16 + 33);  // 33 edges
        for (int32_t t = 1; t <= m.ns; ++t)
            for (int k = 0; k < 3; ++k) {
                // After a quadratic run work[k] holds the number of the vertex in the middle of
                // edge k, the edge opposite corner k.
                const dravik_vertex &mid = m.vx[m.sx[t].work[k]];
                const dravik_vertex &a = m.vx[m.sx[t].v[(k + 1) % 3]], &b = m.vx[m.sx[t].v[(k + 2) % 3]];
                EXPECT_NEAR(mid.x, 0.5 * (a.x + b.x), 1e-12);
                EXPECT_NEAR(mid.y, 0.5 * (a.y + b.y), 1e-12);
                // A negative ball tells mid-edge vertices apart from the corner vertices.
                EXPECT_LT(mid.ball, 0);
            }
    }
    run x(0);  // a closed sphere: 3 ns / 2 mid-edge vertices, nearer the sphere than the chords
    x.c.settings.p2 = 1;
    x.c.settings.collapse = 0;
    x.c.settings.relocation = 0;
    ASSERT_TRUE(x.c.fill(nvtest::icosphere(2)));
    x.go();
    ASSERT_EQ(x.c.settings.error, 0) << x.c.settings.message;
    const dravik_mesh &m = x.c.mesh;
    // The sphere has 162 vertices and 320 triangles. Without a boundary each edge is shared by two
    // triangles, giving 3 * 320 / 2 = 480 mid-edge vertices.
    EXPECT_EQ(m.nv, 162 + 480);
    for (int32_t t = 1; t <= m.ns; ++t)
        for (int k = 0; k < 3; ++k) {
            const dravik_vertex &mid = m.vx[m.sx[t].work[k]];
            const dravik_vertex &a = m.vx[m.sx[t].v[(k + 1) % 3]], &b = m.vx[m.sx[t].v[(k + 2) % 3]];
            const double chord = std::sqrt(0.25 * ((a.x + b.x) * (a.x + b.x) + (a.y + b.y) * (a.y + b.y) +
                                                   (a.z + b.z) * (a.z + b.z)));
            // The chord's midpoint lies inside the unit sphere, so 1 - chord is positive and needs
            // no absolute value.
            EXPECT_LT(std::fabs(std::sqrt(mid.x * mid.x + mid.y * mid.y + mid.z * mid.z) - 1.0), 1.0 - chord);
        }
}

TEST(DravikCompare, SelfComparisonIsZeroAndAMovedVertexIsOneViolation)
{
    dravik_case c(1);
    ASSERT_TRUE(c.fill(nvtest::planar_grid(4)));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    dravik_encoding a{}, b{};
    dravik_mesh_encoding(&c.mesh, &c.settings, &a, 1);
    // The same mesh is encoded a second time under number 2, so that the comparison has two
    // separate encodings of equal content.
    dravik_mesh_encoding(&c.mesh, &c.settings, &b, 2);
    dravik_meshes_comparison(&c.mesh, &c.settings, &a, &b);
    for (int32_t v = 1; v <= b.ncv; ++v) EXPECT_EQ(b.cvertices[v].distance, 0.0);
    // tau is 0.1 % of the diagonal: the centre moved by 0.15 % violates it,
    // its neighbours' triangles move by a third of that.
    const double tau = 50.0 * c.settings.levels * c.settings.level_length;
    // With tau at 0.1 the shift is 0.0015 * dbx, or 0.15 % of the diagonal. The encoding measures
    // in percent of dbx, so the distance comes out as 0.15 = 1.5 * tau. A third of it, 0.05, stays
    // below tau, which leaves one violation.
    c.mesh.vx[13].z = 0.015 * tau * c.mesh.dbx;
    dravik_encoding moved{};
    // The second grid still holds the entries of encoding b. It is emptied before number 2 is used
    // again, so the moved mesh starts from a clean grid.
    std::fill(c.mesh.grid2, c.mesh.grid2 + DRAVIK_GRID_ENTRIES, 0u);
    dravik_mesh_encoding(&c.mesh, &c.settings, &moved, 2);
    dravik_meshes_comparison(&c.mesh, &c.settings, &a, &moved);
    int violations = 0;
    for (int32_t v = 1; v <= moved.ncv; ++v) violations += moved.cvertices[v].distance > tau;
    EXPECT_EQ(violations, 1);
    // The encoding has its own vertex numbers; the field number leads from mesh vertex 13 to its
    // entry there.
    EXPECT_NEAR(moved.cvertices[c.mesh.vx[13].number].distance, 1.5 * tau, 1e-9);
    for (dravik_encoding *e : {&a, &b, &moved}) dravik_encoding_free(e);
}

// File mode in a temporary directory.
struct DravikFiles : nvtest::leak_fixture {
    nvtest::temp_dir dir;
    dravik_settings s{};
    dravik_mesh m{};

    // Seventeen significant digits bring each double back unchanged when the file is read.
    // Vertices get reference 0, and so does a triangle beyond the end of the tag table.
    void write_input(const surface_mesh &tables, double scale = 1.0)
    {
        std::FILE *f = std::fopen(dir.file("x.mesh").c_str(), "w");
        std::fprintf(f, "MeshVersionFormatted 2\nDimension 3\nVertices\n%d\n", static_cast<int>(tables.vertices.size()));
        for (const auto &p : tables.vertices) std::fprintf(f, "%.17g %.17g %.17g 0\n", scale * p[0], scale * p[1], scale * p[2]);
        std::fprintf(f, "Triangles\n%d\n", static_cast<int>(tables.triangles.size()));
        for (size_t t = 0; t < tables.triangles.size(); ++t)
            std::fprintf(f, "%d %d %d %d\n", tables.triangles[t][0], tables.triangles[t][1], tables.triangles[t][2],
                         t < tables.triangle_tags.size() ? tables.triangle_tags[t] : 0);
        std::fprintf(f, "End\n");
        std::fclose(f);
    }
    // This only prepares a run and does not start it. It puts all settings back to their defaults
    // and clears the mesh, so a test changes its settings after this call and calls it again
    // before a second run.
    void go()
    {
        dravik_set_defaults(&s);
        s.verbosity = 0;
        std::snprintf(s.directory, sizeof(s.directory), "%s/", dir.path.c_str());
        dravik_mesh_clear(&m);
    }
};

// A tessellated box with one reference per side.
surface_mesh box_with_sides(int n)
{
    surface_mesh b = nvtest::tessellated_box(n);
    // Each side of the box has 2 * n * n triangles, listed side after side. For n = 3 that is 18:
    // triangles 0 to 17 get reference 1, 18 to 35 get 2, and the last side gets 6.
    for (size_t t = 0; t < b.triangles.size(); ++t) b.triangle_tags.push_back(1 + static_cast<int>(t / (2 * n * n)));
    return b;
}

TEST_F(DravikFiles, FileModeWritesTheResultWithItsRidgesAndNormals)
{
    write_input(box_with_sides(3));
    go();
    dravik_s(&m, &s);
    ASSERT_EQ(s.error, 0) << s.message;
    const nvtest::mesh_file out = nvtest::read_mesh_file(dir.file("x_h100.mesh"));
    ASSERT_TRUE(out.read);
    const auto &vertices = out["Vertices"], &triangles = out["Triangles"], &edges = out["Edges"];
    // A box cannot have fewer than its 8 corners and two triangles on each of 6 sides, however far
    // it is decimated.
    EXPECT_GE(vertices.size(), 8u);
    EXPECT_GE(triangles.size(), 12u);
    // The box's twelve sides are ridges, each cut in pieces.
    EXPECT_GE(edges.size(), 12u);
    // A vertex on a ridge has a normal per side: more normals than vertices.
    EXPECT_GT(out["Normals"].size(), vertices.size());
    // Each triangle refers to one normal per corner, so that corners meeting at a ridge can use
    // different normals.
    EXPECT_EQ(out["NormalAtTriangleVertices"].size(), 3 * triangles.size());
    EXPECT_NE(nvtest::read_file(dir.file("x_h100.mesh")).find("MeshStatus\n0\n"), std::string::npos);
    EXPECT_FALSE(nvtest::read_file(dir.file("x_h100.qual.BB")).empty());
}

TEST_F(DravikFiles, AFailedWriterShowsInTheMeshStatusAndSmoothingNamesTheResult)
{
    write_input(box_with_sides(2));
    go();
    s.write_vrml = 1;
    // A directory already carries the name of the output file, so opening it for writing fails,
    // whatever the user's rights.
    ASSERT_EQ(mkdir(dir.file("x_h100.wrl").c_str(), 0700), 0);  // cannot be created as a file
    dravik_s(&m, &s);
    EXPECT_EQ(s.error, DRAVIK_ERROR_FILE);
    // The mesh file is still written after the failure and records it: the status is 1, where a
    // clean run gives 0.
    EXPECT_NE(nvtest::read_file(dir.file("x_h100.mesh")).find("MeshStatus\n1\n1 3\n"), std::string::npos);

    go();
    s.smoothing = 1;
    s.smoothing_iterations = 2;
    dravik_s(&m, &s);
    EXPECT_EQ(s.error, 0) << s.message;
    EXPECT_TRUE(nvtest::read_mesh_file(dir.file("x_s.mesh")).read);
}

TEST_F(DravikFiles, ExchangeAndQuadraticFiles)
{
    // The large scale gives coordinates with many digits, which puts the fixed width of the
    // exchange format's fields to the test.
    write_input(box_with_sides(2), 1.2e6);
    go();
    s.write_nastran = 1;
    s.write_pam = 1;
    s.collapse = 0;
    dravik_s(&m, &s);
    ASSERT_EQ(s.error, 0) << s.message;
    const std::string nastran = nvtest::read_file(dir.file("x_h100.nas"));
    size_t grids = 0;
    // The leading newline restricts the search to lines that begin with GRID.
    for (size_t at = nastran.find("\nGRID"); at != std::string::npos; at = nastran.find("\nGRID", at + 1)) {
        const size_t end = nastran.find('\n', at + 1);
        // A short-format GRID line has six fields of 8 columns up to the third coordinate, so 48
        // characters is the limit. A coordinate printed too wide would make the line longer.
        EXPECT_LE(end - at - 1, 48u) << nastran.substr(at + 1, end - at - 1);
        ++grids;
    }
    // A box cut in two along each axis has 3 * 3 * 3 = 27 grid points, and all but the inner one
    // lie on the surface.
    EXPECT_EQ(grids, 26u);
    EXPECT_NE(nvtest::read_file(dir.file("x_h100.ps")).find("ENDDATA"), std::string::npos);

    go();
    s.p2 = 1;
    s.collapse = 0;
    dravik_s(&m, &s);
    ASSERT_EQ(s.error, 0) << s.message;
    const nvtest::mesh_file p2 = nvtest::read_mesh_file(dir.file("x_h100_p2.mesh"));
    // The box has 6 * 2 * 4 = 48 triangles, and the file holds four for each, cut at the mid-edge
    // vertices. The surface is closed, so the 26 corners are joined by 48 * 3 / 2 = 72 mid-edge
    // vertices.
    EXPECT_EQ(p2["Triangles"].size(), 4u * 48u);
    EXPECT_EQ(p2["Vertices"].size(), 26u + 72u);
}

struct DravikDriverAllocation : nvtest::leak_fixture {};

TEST_F(DravikDriverAllocation, EveryFailureIsErrorTwoAndLeavesNothing)
{
    const surface_mesh sphere = nvtest::icosphere(1);
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        dravik_case c(0);
        const bool filled = c.fill(sphere);
        // If the fill itself fails there is no complete mesh, so the driver is not run on it.
        if (filled) dravik_s(&c.mesh, &c.settings);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        // The error code is checked only when the run reports one; a failed allocation that the
        // driver gets over without an error is accepted.
        if (failed && filled && c.settings.error) {
            EXPECT_EQ(c.settings.error, DRAVIK_ERROR_MEMORY) << c.settings.message;
        }
        return c.settings.error == 0;
    });
    // This guards against an empty pass: the loop must have met more than four allocation failures
    // for the checks inside to mean anything.
    EXPECT_GT(met, 4);
}

TEST(DravikQuality, SummaryOfTheResult)
{
    run x(0);
    ASSERT_TRUE(x.c.fill(nvtest::planar_grid(3)));
    x.c.settings.collapse = 0;
    x.c.settings.relocation = 0;
    x.go(0.2);
    ASSERT_EQ(x.c.settings.error, 0) << x.c.settings.message;
    // Right isoceles triangles: shape quality 0.866, no deviation, flat normals.
    EXPECT_NEAR(x.c.mesh.quality[0], std::sqrt(3.0) / 2.0, 1e-9);
    // With legs of 1 the area is 0.5 and the squared sides add up to 4, so 4 * sqrt(3) * 0.5 / 4 =
    // 0.866. All triangles of the grid are congruent, which makes both entries equal.
    EXPECT_NEAR(x.c.mesh.quality[1], std::sqrt(3.0) / 2.0, 1e-9);
    EXPECT_EQ(x.c.mesh.quality[2], 0.0);
    EXPECT_NEAR(x.c.mesh.quality[4], 1.0, 1e-12);
    EXPECT_NE(x.log.find("DECIMATION     -->   0.00%"), std::string::npos);
    EXPECT_EQ(x.c.mesh.nv_out, 16);
    // The 3 by 3 grid has nine squares of two triangles each, and with collapse off none is
    // removed.
    EXPECT_EQ(x.c.mesh.ns_out, 18);
}

}  // namespace
