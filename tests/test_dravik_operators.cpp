// The decimation module's ridges, corners, normals and local operators.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "decimate/dravik.h"
#include "norvane/alloc.h"
#include "support/dravik_fixture.h"
#include "support/surface_meshes.h"

namespace {

using nvtest::dravik_case;
using nvtest::surface_mesh;

// Vertices are numbered from 1, so slot 0 is skipped. A zero ball marks a vertex that a collapse
// has removed, and its leftover kind must not be counted.
int count_kind(const dravik_mesh &m, uint8_t kind)
{
    int n = 0;
    for (int32_t v = 1; v <= m.nv; ++v) n += m.vx[v].ball != 0 && m.vx[v].kind == kind;
    return n;
}

// Collapses leave the dead triangles in place with active at 0, so ns says how far to scan and not
// how many triangles remain.
int active_triangles(const dravik_mesh &m)
{
    int n = 0;
    for (int32_t t = 1; t <= m.ns; ++t) n += m.sx[t].active != 0;
    return n;
}

// ---- Ridges and corners ---------------------------------------------------------

TEST(DravikRidges, BoxesHaveTheirEdgesAsRidgesAndTheirCornersAsCorners)
{
    struct row {
        const char *name;
        surface_mesh mesh;
        int ridges;
    };
    // Each of the box's 12 edges is cut into 4 segments, giving 12 * 4 = 48 ridges. The cut points
    // lie on straight ridges, so the corner count stays at 8 for both meshes.
    const std::vector<row> rows = {{"cube", nvtest::cube(false), 12}, {"tessellated box", nvtest::tessellated_box(4), 48}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dravik_case c(1);
        ASSERT_TRUE(c.fill(r.mesh));
        c.analyse();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        EXPECT_EQ(c.mesh.nridge, r.ridges);
        EXPECT_EQ(c.mesh.ncorner, 8);
        EXPECT_EQ(count_kind(c.mesh, DRAVIK_KIND_MULTIPLE), 0);
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    }
}

TEST(DravikRidges, BentPairGetsTwoNormalsOfGapOneAtItsRidge)
{
    dravik_case c(1);
    ASSERT_TRUE(c.fill(nvtest::bent_pair(90)));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    // The shared edge is a ridge: its two ends carry one normal per side.
    const dravik_triangle &a = c.mesh.sx[1], &b = c.mesh.sx[2];
    // Counts the vertices common to both triangles. Without the final check that it is 2, the
    // expectations inside the loop could pass by never running.
    int shared = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (a.v[i] == b.v[j]) {
                ++shared;
                EXPECT_NE(a.nrm[i], b.nrm[j]);
                // At this vertex each side of the ridge holds a single triangle, so there are no
                // differing face normals to reconcile and the gap must come out as 1.
                EXPECT_NEAR(c.mesh.gy[a.nrm[i]].gap, 1.0, 1e-12);
                EXPECT_NEAR(c.mesh.gy[b.nrm[j]].gap, 1.0, 1e-12);
            }
    EXPECT_EQ(shared, 2);
}

TEST(DravikRidges, ReferenceChangesAreTheOnlyInteriorRidgesInModeThree)
{
    // A flat grid whose left half has reference 1 and right half 2, with
    // normals: ridges on the boundary and on the reference change only.
    surface_mesh grid = nvtest::planar_grid(4);
    // Triangles come two to a cell and cells four to a row, so (t / 2) % 4 is the cell's column.
    // For example t = 5 is in cell 2, column 2, and gets reference 2.
    for (size_t t = 0; t < grid.triangles.size(); ++t)
        grid.triangle_tags.push_back((t / 2) % 4 < 2 ? 1 : 2);
    dravik_case c(3);
    ASSERT_TRUE(c.fill(grid, true));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    // The boundary has 4 edges on each of 4 sides, which makes 16, and the line between columns 1
    // and 2 crosses 4 rows.
    EXPECT_EQ(c.mesh.nridge, 16 + 4);
    for (int32_t t = 1; t <= c.mesh.ns; ++t)
        for (int i = 0; i < 3; ++i) {
            const dravik_triangle &tri = c.mesh.sx[t];
            // An adj of 0 means that there is no neighbour, and it must be tested before it is
            // used as an index: slot 0 of sx holds no triangle.
            const bool change = tri.adj[i] && c.mesh.sx[tri.adj[i]].ref != tri.ref;
            // This checks both directions: a boundary or reference-change edge must be marked, and
            // any other edge must be smooth.
            EXPECT_EQ(tri.edge_kind[i] != DRAVIK_EDGE_SMOOTH, tri.adj[i] == 0 || change);
        }
}

TEST(DravikRidges, BowTieVertexIsMultiple)
{
    // Two triangles that touch at vertex 1 and share no edge. Walking from triangle to triangle
    // across edges around vertex 1 cannot get from one to the other.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, -1, 0);
    m.vertex(1, 1, 0);
    m.vertex(-1, 1, 0);
    m.vertex(-1, -1, 0);
    m.triangle(1, 2, 3);
    m.triangle(1, 4, 5);
    dravik_case c(1);
    ASSERT_TRUE(c.fill(m));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    EXPECT_EQ(c.mesh.vx[1].kind, DRAVIK_KIND_MULTIPLE);
    // The four outer vertices belong to one triangle each and must not be marked.
    EXPECT_EQ(count_kind(c.mesh, DRAVIK_KIND_MULTIPLE), 1);
}

TEST(DravikNormals, FlatDiscHasOneNormalPerVertexOfGapOne)
{
    // The centre and 12 rim vertices make the 13 vertices, hence the 13 normals expected below.
    // Vertex 1 is the centre, the one vertex off the boundary.
    dravik_case c(1);
    ASSERT_TRUE(c.fill(nvtest::planar_disc(12)));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    EXPECT_EQ(c.mesh.nn, 13);  // one sector per vertex: the walks cross no ridge
    for (int32_t k = 1; k <= c.mesh.nn; ++k) {
        EXPECT_NEAR(c.mesh.gy[k].gap, 1.0, 1e-12);
        EXPECT_NEAR(c.mesh.gy[k].z, 1.0, 1e-12);
    }
    EXPECT_EQ(c.mesh.vx[1].kind, DRAVIK_KIND_REGULAR);
    EXPECT_EQ(c.mesh.nridge, 12);
    // The rim turns by 360 / 12 = 30 degrees per vertex on average, and this must not be taken for
    // a corner.
    EXPECT_EQ(c.mesh.ncorner, 0);
}

TEST(DravikFixed, FixedEdgesBecomeRidgesAndBadOnesFail)
{
    surface_mesh grid = nvtest::planar_grid(2);
    // In the 3 by 3 grid of vertices, 5 is the centre and 4 is its left neighbour. The same edge
    // has to be found whichever end is given first.
    for (const int32_t b : {5, 4}) {  // (4, 5) is an interior edge; (5, 4) the same edge the other way
        dravik_case c(1);
        ASSERT_TRUE(c.fill(grid));
        c.mesh.nfixed_e = 1;
        // The mesh's pointer is null once analyse has run, as checked below, so the array comes
        // from the library's allocator and the test does not free it.
        c.mesh.fixed_e = static_cast<int32_t *>(norvane_malloc(2 * sizeof(int32_t)));
        c.mesh.fixed_e[0] = b == 5 ? 4 : 5;
        c.mesh.fixed_e[1] = b;
        c.analyse();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        EXPECT_EQ(c.mesh.vx[4].fixed, 1);
        EXPECT_EQ(c.mesh.vx[5].fixed, 1);
        EXPECT_EQ(c.mesh.fixed_e, nullptr);
    }
    dravik_case bad(1);
    ASSERT_TRUE(bad.fill(grid));
    bad.mesh.nfixed_e = 1;
    bad.mesh.fixed_e = static_cast<int32_t *>(norvane_malloc(2 * sizeof(int32_t)));
    bad.mesh.fixed_e[0] = 1;
    bad.mesh.fixed_e[1] = 9;  // opposite corners: no edge
    bad.analyse();
    EXPECT_EQ(bad.settings.error, DRAVIK_ERROR_DATA);
    // The message numbers fixed edges from 1, so the pair stored at fixed_e[0] is reported as edge
    // 1.
    EXPECT_STREQ(bad.settings.message, "   error --> fixed edge 1 is not valid\n");
}

// ---- Swaps ------------------------------------------------------------------------

// Two triangles of the quadrilateral (0,0) (w,0) (w/2, h) (w/2, -h) sharing
// its long diagonal (1, 2); `lift` raises the top vertex out of the plane.
surface_mesh kite(double w, double h, double lift)
{
    // Both triangles run counter-clockwise seen from above, so the second lists the diagonal as
    // (2, 1). In each of them the diagonal joins v[0] and v[1] and faces v[2], which makes it edge
    // 2 on both sides.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(w, 0, 0);
    m.vertex(w / 2, h, lift);
    m.vertex(w / 2, -h, 0);
    m.triangle(1, 2, 3);
    m.triangle(2, 1, 4);
    return m;
}

TEST(DravikSwaps, CasesOfTheSwapTest)
{
    struct row {
        const char *name;
        surface_mesh mesh;
        bool ridge;     // make the diagonal a ridge
        bool accepted;  // the swap pass swaps it
    };
    // The thin kite has diagonals of length 4 and 2 * 0.5 = 1, so the swap gives much better
    // triangles. In the square both are 2 long and the swap changes no shape. In the bent case the
    // lift over the height is 0.5 * tan(1 degree) / 0.5, which tilts the upper triangle by exactly
    // one degree about the diagonal.
    const std::vector<row> rows = {
        {"thin diagonal of a flat kite", kite(4, 0.5, 0), false, true},
        {"square: no gain", kite(2, 1, 0), false, false},
        {"bent by a degree", kite(4, 0.5, 0.5 * std::tan(DRAVIK_PI / 180.0)), false, false},
        {"ridge diagonal", kite(4, 0.5, 0), true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dravik_case c(1);
        c.settings.ridge_angle = 80.0;  // keep the bent case smooth
        ASSERT_TRUE(c.fill(r.mesh));
        c.analyse();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        // Each triangle stores its own copy of the edge kind, so both must be set or the two sides
        // would disagree. This comes after analyse, which would not make a ridge in a flat mesh
        // here.
        if (r.ridge) c.mesh.sx[1].edge_kind[2] = c.mesh.sx[2].edge_kind[2] = DRAVIK_EDGE_RIDGE;
        const int32_t swaps = dravik_swap_pass(&c.mesh, &c.settings, 1.0);
        EXPECT_EQ(swaps, r.accepted ? 1 : 0);
        // The edge (3, 4) appears in the hash exactly when the swap was made, so this also checks
        // that the hash follows the triangles.
        EXPECT_EQ(dravik_hash_absent(&c.mesh, 3, 4), !r.accepted);
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    }
}

TEST(DravikSwaps, ExistingDiagonalBlocksTheSwap)
{
    // The kite's other diagonal (3, 4) is already an edge of a third triangle.
    surface_mesh m = kite(4, 0.5, 0);
    // The fifth vertex stands well above the kite, so the extra triangle uses edge (3, 4) without
    // touching the diagonal (1, 2).
    m.vertex(2, 0, 5);
    m.triangle(3, 4, 5);
    dravik_case c(1);
    ASSERT_TRUE(c.fill(m));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    dravik_swap_result r;
    // The test accepts the swap on its geometry. The refusal comes in the pass, so a caller that
    // uses the test alone must look for an existing edge itself.
    EXPECT_EQ(dravik_swap_test(&c.mesh, &c.settings, 1, 2, 1.0, &r), 1);
    EXPECT_EQ(dravik_swap_pass(&c.mesh, &c.settings, 1.0), 0);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
}

TEST(DravikSwaps, NullSwapNeedsAnObtuseAngle)
{
    // The angle at P facing the diagonal: exactly 90 degrees refuses, 120 swaps.
    for (const double apex : {90.0, 120.0}) {
        SCOPED_TRACE(apex);
        surface_mesh m;
        // The edge is 2 long with P above its middle, so h is the tangent of the base angle (180 -
        // apex) / 2: tan 45 = 1 for 90 degrees, and tan 30 = 0.577 for 120.
        const double h = std::tan((180.0 - apex) / 2 * DRAVIK_PI / 180.0);
        m.vertex(0, 0, 0);
        m.vertex(2, 0, 0);
        m.vertex(1, h, 0);
        m.vertex(1, -1e-9, 0);  // a flat triangle below the edge
        m.triangle(1, 2, 3);
        m.triangle(2, 1, 4);
        dravik_case c(1);
        ASSERT_TRUE(c.fill(m));
        c.analyse();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        dravik_swap_result r;
        EXPECT_EQ(dravik_null_swap_test(&c.mesh, &c.settings, 1, 2, &r), apex > 90.0 ? 1 : 0);
    }
}

TEST(DravikSwaps, SymmetricSolverSolvesAndRefusesSingularSystems)
{
    // The six values are the upper triangle row by row: (4 1 0), (3 1), (2). The solution is (1,
    // 1, 1), and the checks put x back into the three equations.
    const double a[6] = {4, 1, 0, 3, 1, 2}, b[3] = {5, 5, 3};
    double x[3];
    ASSERT_EQ(dravik_solve_sym3(a, b, x), 1);
    EXPECT_NEAR(4 * x[0] + x[1], 5, 1e-12);
    EXPECT_NEAR(x[0] + 3 * x[1] + x[2], 5, 1e-12);
    EXPECT_NEAR(x[1] + 2 * x[2], 3, 1e-12);
    // The full rows are (1 2 3), (2 4 6) and (3 6 9), all multiples of the first, so the matrix
    // has rank one.
    const double singular[6] = {1, 2, 3, 4, 6, 9};
    EXPECT_EQ(dravik_solve_sym3(singular, b, x), 0);
    const double zero[6] = {};
    EXPECT_EQ(dravik_solve_sym3(zero, b, x), 0);
}

// ---- Collapses and eliminations ------------------------------------------------------

// The triangle in which w follows v, or 0.
int32_t triangle_with(const dravik_mesh &m, int32_t v, int32_t w)
{
    // The order matters: in a consistently oriented mesh an interior edge has one triangle running
    // from v to w and another running from w to v. On a boundary edge one of the two directions
    // gives 0.
    for (int32_t t = 1; t <= m.ns; ++t) {
        const dravik_triangle &tri = m.sx[t];
        if (!tri.active) continue;
        for (int k = 0; k < 3; ++k)
            if (tri.v[k] == v && tri.v[(k + 1) % 3] == w) return t;
    }
    return 0;
}

TEST(DravikCollapse, InteriorVertexOfAFlatGridCollapses)
{
    dravik_case c(1);
    ASSERT_TRUE(c.fill(nvtest::planar_grid(4)));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    const int before = active_triangles(c.mesh);
    // There are 5 vertices to a row, so the vertex at (x, y) has number 5 * y + x + 1: 5 * 2 + 2 +
    // 1 = 13.
    const int32_t v = 13, w = 14;  // the centre (2, 2) and its right neighbour
    const int32_t t = triangle_with(c.mesh, v, w);
    ASSERT_NE(t, 0);
    // The controls refuse it (the new fan's worst triangle falls under the
    // quality floor); without them it is made.
    EXPECT_EQ(dravik_collapse(&c.mesh, &c.settings, t, v, 1.0, 100.0, 1), 0);
    // A refused collapse must leave the mesh as it was, since the next call works on the same one.
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    ASSERT_EQ(dravik_collapse(&c.mesh, &c.settings, t, v, 1.0, 100.0, 0), 1);
    EXPECT_EQ(c.mesh.vx[v].ball, 0);
    // An interior edge has a triangle on each side, and both vanish with it.
    EXPECT_EQ(active_triangles(c.mesh), before - 2);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    // A disc has characteristic 1: 25 - 56 + 32 before the collapse and 24 - 53 + 30 after it.
    EXPECT_EQ(nvtest::dravik_euler_characteristic(c.mesh), 1);
}

TEST(DravikCollapse, RefusedOntoAMultipleVertexAndAwayFromFixedOrNegativelyTaggedOnes)
{
    enum which { MULTIPLE, FIXED, NEGATIVE };
    for (const which kind : {MULTIPLE, FIXED, NEGATIVE}) {
        SCOPED_TRACE(kind);
        dravik_case c(0);
        c.settings.max_distance_abs = 100.0;
        ASSERT_TRUE(c.fill(nvtest::planar_grid(4)));
        c.analyse();
        ASSERT_EQ(c.settings.error, 0);
        const int32_t v = 13, w = 14;
        dravik_vertex_tag tag{0, -1, 0};
        // The tags are pointers indexed by vertex number, so the array needs nv + 1 slots. A null
        // entry is a vertex without a tag.
        std::vector<dravik_vertex_tag *> tags(static_cast<size_t>(c.mesh.nv) + 1, nullptr);
        // This mark goes on w, the vertex that would stay, while the other two go on v, the vertex
        // that would be removed.
        if (kind == MULTIPLE) c.mesh.vx[w].kind = DRAVIK_KIND_MULTIPLE;
        if (kind == FIXED) c.mesh.vx[v].fixed = 1;
        if (kind == NEGATIVE) {
            tags[v] = &tag;
            c.mesh.tg.v = tags.data();
            c.mesh.ntg_v = c.mesh.nv;
        }
        EXPECT_EQ(dravik_collapse(&c.mesh, &c.settings, triangle_with(c.mesh, v, w), v, 1.0, 100.0, 1), 0);
        // In the MULTIPLE case v itself carries no mark, so a pass could still collapse it onto
        // another neighbour and the check on its ball would not hold.
        if (kind != MULTIPLE) {
            EXPECT_GT(dravik_collapse_pass(&c.mesh, &c.settings, 1.0, 1), 0);
        }
        EXPECT_NE(c.mesh.vx[v].ball, 0);
        // tag and tags are destroyed before c, which is declared first, so the mesh must let go of
        // them here.
        c.mesh.tg.v = nullptr;
        c.mesh.ntg_v = 0;
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    }
}

TEST(DravikCollapse, LinkRefusalsOnAThinTubeAndATetrahedron)
{
    {
        dravik_case c(1);
        c.settings.ridge_angle = 89.0;  // the tube's sides meet at 60 degrees: keep them smooth
        ASSERT_TRUE(c.fill(nvtest::open_tube(3, 3)));
        c.analyse();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        // A vertex of the middle ring onto the next one of its ring: the
        // ring's third vertex would join w twice.
        const int32_t v = 4, w = 5;
        // The vertex to remove must be followed in t by the one that stays, so the triangle and
        // the starting vertex are chosen together from whichever direction exists.
        const int32_t t = triangle_with(c.mesh, v, w) ? triangle_with(c.mesh, v, w) : triangle_with(c.mesh, w, v);
        ASSERT_NE(t, 0);
        const int32_t from = triangle_with(c.mesh, v, w) ? v : w;
        EXPECT_EQ(dravik_collapse(&c.mesh, &c.settings, t, from, 1.0, 100.0, 0), 0);
        EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    }
    {
        surface_mesh m;
        m.vertex(0, 0, 0);
        m.vertex(1, 0, 0);
        m.vertex(0, 1, 0);
        m.vertex(0, 0, 1);
        m.triangle(1, 3, 2);
        m.triangle(1, 2, 4);
        m.triangle(2, 3, 4);
        m.triangle(3, 1, 4);
        dravik_case c(1);
        // The normals of neighbouring faces differ by 90 degrees or, at the slanted face, by about
        // 125, so this bound keeps the edges smooth and leaves the refusals to connectivity.
        c.settings.ridge_angle = 179.0;
        ASSERT_TRUE(c.fill(m));
        c.analyse();
        ASSERT_EQ(c.settings.error, 0) << c.settings.message;
        // Four triangles with three starting vertices give the 12 directed edges, so each edge is
        // tried both ways.
        for (int32_t t = 1; t <= 4; ++t)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(dravik_collapse(&c.mesh, &c.settings, t, c.mesh.sx[t].v[k], 1.0, 100.0, 0), 0);
        // Each vertex has degree 3, but removing one would leave two triangles back to back on the
        // same three vertices.
        EXPECT_EQ(dravik_3_vertices_elimination(&c.mesh, &c.settings), 0);
        EXPECT_EQ(active_triangles(c.mesh), 4);
    }
}

TEST(DravikCollapse, FlatGridKeepsItsBoundaryUnderALargeBound)
{
    dravik_case c(0);
    ASSERT_TRUE(c.fill(nvtest::planar_grid(8)));
    c.settings.max_distance_abs = 100.0;
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    int32_t total = 0;
    for (int32_t level = 1; level <= 5; ++level) total += dravik_collapse_pass(&c.mesh, &c.settings, 1.0, level);
    EXPECT_GT(total, 0);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    EXPECT_EQ(nvtest::dravik_euler_characteristic(c.mesh), 1);
    // Every vertex left on the boundary is on the square's sides, the four
    // corners are kept, and the area is unchanged.
    for (const int32_t corner : {1, 9, 73, 81}) EXPECT_NE(c.mesh.vx[corner].ball, 0);
    // The area is signed. For consistently oriented triangles the sum depends on the outline
    // alone, so 8 * 8 = 64 shows that the square's border has kept its shape.
    double area = 0.0;
    for (int32_t t = 1; t <= c.mesh.ns; ++t) {
        const dravik_triangle &tri = c.mesh.sx[t];
        if (!tri.active) continue;
        const dravik_vertex &a = c.mesh.vx[tri.v[0]], &b = c.mesh.vx[tri.v[1]], &d = c.mesh.vx[tri.v[2]];
        area += 0.5 * ((b.x - a.x) * (d.y - a.y) - (b.y - a.y) * (d.x - a.x));
        for (int i = 0; i < 3; ++i)
            if (tri.adj[i] == 0) {
                // Edge i faces vertex i, so its ends are the other two vertices.
                const dravik_vertex &p = c.mesh.vx[tri.v[(i + 1) % 3]], &q = c.mesh.vx[tri.v[(i + 2) % 3]];
                // Both ends must lie on the same side of the square. An edge cutting off a corner
                // would have its ends on two different sides and fail.
                EXPECT_TRUE((p.x == q.x && (p.x == 0 || p.x == 8)) || (p.y == q.y && (p.y == 0 || p.y == 8)));
            }
    }
    EXPECT_NEAR(area, 64.0, 1e-9);
}

TEST(DravikCollapse, DegreeThreeVertexOnAClosedSurfaceBecomesOneTriangle)
{
    // A tetrahedron-like pyramid over a flat triangle, closed below.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(3, 0, 0);
    m.vertex(0, 3, 0);
    m.vertex(1, 1, 0.1);   // the raised inner vertex, degree 3
    m.vertex(1, 1, -5);    // below: closes the surface
    m.triangle(1, 2, 4);
    m.triangle(2, 3, 4);
    m.triangle(3, 1, 4);
    m.triangle(2, 1, 5);
    m.triangle(3, 2, 5);
    m.triangle(1, 3, 5);
    dravik_case c(1);
    c.settings.ridge_angle = 179.0;  // nothing is a ridge
    ASSERT_TRUE(c.fill(m));
    c.analyse();
    ASSERT_EQ(c.settings.error, 0) << c.settings.message;
    ASSERT_EQ(c.mesh.vx[4].kind, 0);
    dravik_remove_3_vertex(&c.mesh, &c.settings, 4);
    EXPECT_EQ(c.mesh.vx[4].ball, 0);
    // Three of the six triangles meet at vertex 4 and one replaces them: 6 - 3 + 1 = 4.
    EXPECT_EQ(active_triangles(c.mesh), 4);
    EXPECT_EQ(nvtest::dravik_check(c.mesh), "");
    int32_t merged = 0;
    // The new triangle reuses one of the three slots it replaces, and which one is left open.
    for (int32_t t = 1; t <= 3; ++t)
        if (c.mesh.sx[t].active) merged = t;
    ASSERT_NE(merged, 0);
    // The removed vertex stood 0.1 above the plane of the new triangle. The deviation is kept in
    // the mesh's scaled units, hence the division by dbx.
    EXPECT_NEAR(c.mesh.sx[merged].deviation, 0.1 / c.mesh.dbx, 1e-12);
}

}  // namespace
