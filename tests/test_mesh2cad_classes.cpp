// Plane classes of the mesh-to-CAD builder: frames, required classes, the
// growth of plane classes, single-face classes, statistics and the parameter
// coordinates of an edge in a class.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "common/vec3.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_import.h"
#include "support/mesh2cad_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::surface_mesh;

struct ClassTest : nvtest::mesh2cad_fixture {
    // Import, then required classes and plane classes; their first non-zero
    // status.
    int classify(const surface_mesh &m)
    {
        int status = import(m);
        if (status == 0) status = mesh2cad_required_classes(m2c);
        if (status == 0) status = mesh2cad_plane_classes(m2c);
        return status;
    }
    // The distinct classes, by owner face.
    std::vector<const mesh2cad_class *> classes() const
    {
        std::vector<const mesh2cad_class *> out;
        for (int32_t f = 1; f <= m2c->face_count; ++f)
            if (m2c->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) out.push_back(m2c->faces[f].klass);
        return out;
    }
    int unclassified_count() const
    {
        int n = 0;
        for (int32_t f = 1; f <= m2c->face_count; ++f) n += m2c->faces[f].klass ? 0 : 1;
        return n;
    }
    // Every face of every class points at it, and each class has one owner.
    void expect_consistent_ownership() const
    {
        std::map<const mesh2cad_class *, int> owners;
        for (int32_t f = 1; f <= m2c->face_count; ++f) {
            const mesh2cad_face &face = m2c->faces[f];
            if (!face.klass) continue;
            EXPECT_NE(int_hash_find(face.klass->faces, f), 0) << f;
            if (face.flags & MESH2CAD_FACE_OWNS_CLASS) ++owners[face.klass];
        }
        for (const mesh2cad_class *k : classes()) {
            EXPECT_EQ(owners[k], 1);
            for (int32_t e = 1; e <= k->faces->count; ++e) EXPECT_EQ(m2c->faces[k->faces->keys[e]].klass, k);
        }
    }
};

void expect_orthonormal_frame(const mesh2cad_class *k)
{
    EXPECT_NEAR(vec3_norm(k->U), 1.0, 1e-12);
    EXPECT_NEAR(vec3_norm(k->V), 1.0, 1e-12);
    EXPECT_NEAR(vec3_norm(k->N), 1.0, 1e-12);
    EXPECT_NEAR(vec3_dot(k->U, k->V), 0.0, 1e-12);
    EXPECT_NEAR(vec3_dot(k->U, k->N), 0.0, 1e-12);
    EXPECT_NEAR(vec3_dot(k->V, k->N), 0.0, 1e-12);
}

// ---- Frames ---------------------------------------------------------------

TEST(PlaneFrame, FrameOfATriangle)
{
    double U[3], V[3], N[3], d = 0;
    const double a[3] = {0, 0, 2}, b[3] = {1, 0, 2}, c[3] = {0, 1, 2};
    ASSERT_EQ(plane_frame_from_triangle(a, b, c, U, V, N, &d), 0);
    EXPECT_EQ(N[2], 1.0);
    EXPECT_EQ(U[0], 1.0);
    EXPECT_EQ(V[1], 1.0);
    EXPECT_EQ(d, 2.0);
    // Clockwise seen from +z: N = -z keeps the same U and V.
    ASSERT_EQ(plane_frame_from_triangle(a, c, b, U, V, N, &d), 0);
    EXPECT_EQ(N[2], -1.0);
    EXPECT_EQ(U[0], 1.0);
    EXPECT_EQ(V[1], 1.0);
    EXPECT_EQ(d, -2.0);
    // A tilted plane: U horizontal, V = N x U.
    const double p[3] = {1, 0, 0}, q[3] = {0, 2, 0}, r[3] = {0, 0, 3};
    ASSERT_EQ(plane_frame_from_triangle(p, q, r, U, V, N, &d), 0);
    EXPECT_EQ(U[2], 0.0);
    double NxU[3];
    vec3_cross(N, U, NxU);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(NxU[i], V[i], 1e-15);
    EXPECT_NEAR(vec3_dot(N, p), d, 1e-15);
    EXPECT_NEAR(vec3_dot(N, q), d, 1e-15);
    EXPECT_NEAR(vec3_dot(N, r), d, 1e-15);
    // (p1 - p0) x (p2 - p0) points along +x +y +z here.
    EXPECT_GT(N[0], 0.0);
    const double m[3] = {2, 0, 0};
    EXPECT_EQ(plane_frame_from_triangle(p, m, p, U, V, N, &d), -1);
}

// ---- Plane class growth ---------------------------------------------------

TEST_F(ClassTest, TwoTrianglesOfASquareMakeOneClass)
{
    ASSERT_EQ(classify(nvtest::unit_square()), 0);
    const auto all = classes();
    ASSERT_EQ(all.size(), 1u);
    const mesh2cad_class *k = all[0];
    EXPECT_EQ(k->kind, MESH2CAD_CLASS_PLANE);
    EXPECT_EQ(k->id, 1);
    EXPECT_EQ(k->faces->count, 2);
    EXPECT_EQ(k->orientation, 1);
    EXPECT_NE(m2c->faces[1].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
    EXPECT_EQ(m2c->faces[2].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
    expect_orthonormal_frame(k);
    expect_consistent_ownership();
    EXPECT_EQ(m2c->plane_face_count, 2);
    EXPECT_TRUE(said(" Class : face count = 2 area = -1.000000e+00 (/-1.000000e+00)\n"));
    EXPECT_TRUE(said(" apc : 2 / 2 =  100.000000 % || (0) \n"));
}

TEST_F(ClassTest, AClockwiseSquareHasTheNegativeOrientation)
{
    surface_mesh m = nvtest::unit_square();
    m.triangles = {{1, 3, 2}, {1, 4, 3}};
    ASSERT_EQ(classify(m), 0);
    ASSERT_EQ(classes().size(), 1u);
    EXPECT_EQ(classes()[0]->orientation, -1);
}

TEST_F(ClassTest, AnIsolatedTriangleIsASinglePlaneAtTheEnd)
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(0, 1, 1);
    m.triangle(1, 2, 3);
    ASSERT_EQ(classify(m), 0);
    EXPECT_TRUE(classes().empty());
    EXPECT_EQ(m2c->single_face_plane_count, 1);
    EXPECT_EQ(m2c->faces[1].klass, nullptr);
    ASSERT_EQ(mesh2cad_unclassified(m2c), 0);
    ASSERT_EQ(classes().size(), 1u);
    EXPECT_EQ(classes()[0]->kind, MESH2CAD_CLASS_PLANE);
    EXPECT_EQ(classes()[0]->faces->count, 1);
    EXPECT_EQ(classes()[0]->id, 2);  // the failed attempt used id 1
    expect_consistent_ownership();
}

TEST_F(ClassTest, APlanarRegionTouchingAnOffPlaneFaceGivesNoClass)
{
    // A strip of three squares with one corner lifted: only the triangle at
    // that corner leaves the plane, by a turn far below the ridge angle.
    surface_mesh m = nvtest::open_strip(3);
    m.vertices[6][2] = 0.1;  // (3, 0): in one triangle only
    ASSERT_EQ(classify(m), 0);
    EXPECT_FALSE(has(m2c->ridges, 5, 8));
    EXPECT_TRUE(classes().empty());
    EXPECT_EQ(unclassified_count(), 6);
    // The same strip flat is one class of six faces.
    ASSERT_EQ(classify(nvtest::open_strip(3)), 0);
    ASSERT_EQ(classes().size(), 1u);
    EXPECT_EQ(classes()[0]->faces->count, 6);
}

TEST_F(ClassTest, AnOffPlaneSliverIsAbsorbed)
{
    surface_mesh m = nvtest::unit_square();
    const int32_t s = m.vertex(0.5, -1e-5, 2e-4);  // 2e-4 off the plane, far above the tolerance
    m.triangle(2, 1, s);
    ASSERT_EQ(classify(m), 0);
    EXPECT_FALSE(has(m2c->ridges, 1, 2));
    ASSERT_EQ(classes().size(), 1u);
    EXPECT_EQ(classes()[0]->faces->count, 3);
    EXPECT_EQ(mesh2cad_face_on_plane(m2c, 3, classes()[0]), 0);
    expect_consistent_ownership();
}

TEST_F(ClassTest, ABadlyShapedFaceSeedsNoClassButJoinsOne)
{
    // The sliver first: it cannot seed, the square's faces then take it.
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(1, 1, 0);
    m.vertex(0, 1, 0);
    const int32_t s = m.vertex(0.5, -1e-5, 0);
    m.triangle(2, 1, s);
    m.triangle(1, 2, 3);
    m.triangle(1, 3, 4);
    ASSERT_EQ(classify(m), 0);
    ASSERT_EQ(classes().size(), 1u);
    EXPECT_EQ(classes()[0]->faces->count, 3);
    EXPECT_EQ(m2c->faces[1].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
    EXPECT_NE(m2c->faces[2].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
}

TEST_F(ClassTest, RidgesBoundPlaneClasses)
{
    // Two squares at 90 degrees: two classes.  At 30 degrees (no ridge) the
    // growth fails into the other square: no class at all.
    surface_mesh m = nvtest::unit_square();
    const int32_t a = m.vertex(0, 1, 1), b = m.vertex(1, 1, 1);
    m.triangle(4, 3, b);
    m.triangle(4, b, a);
    ASSERT_EQ(classify(m), 0);
    EXPECT_EQ(classes().size(), 2u);
    expect_consistent_ownership();
    const double c = std::cos(30.0 * 3.14159265358979 / 180.0), s = std::sin(30.0 * 3.14159265358979 / 180.0);
    m.vertices[static_cast<size_t>(a - 1)] = {0, 1 + c, s};
    m.vertices[static_cast<size_t>(b - 1)] = {1, 1 + c, s};
    ASSERT_EQ(classify(m), 0);
    EXPECT_TRUE(classes().empty());
}

// ---- Required classes -----------------------------------------------------

TEST_F(ClassTest, TheHalvesOfARequiredQuadrangleMakeOneClassOwnedByTheLowerHalf)
{
    surface_mesh m = nvtest::unit_square();
    m.triangles.clear();
    m.quadrangle(1, 2, 3, 4);
    m.required_quadrangles = {1};
    // A neighbour in the same plane stays out of the required class.
    const int32_t e = m.vertex(2, 0, 0), f = m.vertex(2, 1, 0);
    m.triangle(2, e, f);
    m.triangle(2, f, 3);
    ASSERT_EQ(classify(m), 0);
    // Faces: the two triangles 1 and 2, then the halves 3 and 4.
    const mesh2cad_class *k = m2c->faces[3].klass;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(m2c->faces[4].klass, k);
    EXPECT_EQ(k->faces->count, 2);
    EXPECT_NE(m2c->faces[3].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
    EXPECT_EQ(m2c->faces[4].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
    EXPECT_EQ(k->id, 1);
    EXPECT_NE(m2c->faces[1].klass, k);
    ASSERT_NE(m2c->faces[1].klass, nullptr);  // the two triangles grew a class of their own
    EXPECT_EQ(m2c->faces[1].klass->faces->count, 2);
    // All four corners of the quadrangle are CAD points, its four sides and
    // diagonal edges of required faces.
    for (int32_t v = 1; v <= 4; ++v) EXPECT_NE(m2c->vertices[v].flags & MESH2CAD_VERTEX_CORNER, 0u) << v;
    ASSERT_NE(m2c->required_face_edges, nullptr);
    EXPECT_EQ(m2c->required_face_edges->count, 5);
    for (const auto &edge : std::vector<std::array<int32_t, 2>>{{1, 2}, {2, 3}, {3, 4}, {4, 1}, {2, 4}})
        EXPECT_TRUE(has(m2c->required_face_edges, edge[0], edge[1])) << edge[0] << "-" << edge[1];
    expect_consistent_ownership();
}

TEST_F(ClassTest, ARequiredTriangleIsAClassOfItsOwn)
{
    surface_mesh m = nvtest::unit_square();
    m.required_triangles = {0, 1};
    ASSERT_EQ(classify(m), 0);
    ASSERT_EQ(classes().size(), 1u);
    EXPECT_EQ(classes()[0]->faces->count, 1);
    EXPECT_EQ(m2c->faces[2].klass, classes()[0]);
    // The other triangle is left alone by the growth (one face is no class).
    EXPECT_EQ(m2c->faces[1].klass, nullptr);
    EXPECT_GE(m2c->faces[2].stamp, 1);
}

// ---- Single-face classes --------------------------------------------------

TEST_F(ClassTest, ADegenerateTriangleGivesADegenerateClassAndAMessage)
{
    surface_mesh m = nvtest::unit_square();
    const int32_t a = m.vertex(5, 0, 0), b = m.vertex(6, 0, 0), c = m.vertex(7, 0, 0);
    m.triangle(a, b, c);
    ASSERT_EQ(classify(m), 0);
    ASSERT_EQ(mesh2cad_unclassified(m2c), 0);
    const mesh2cad_class *k = m2c->faces[3].klass;
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->kind, MESH2CAD_CLASS_DEGENERATE);
    EXPECT_NE(m2c->faces[3].flags & MESH2CAD_FACE_OWNS_CLASS, 0u);
    EXPECT_EQ(count_said(" Unable to classify face 3 (5 6 7)\n"), 1);
    // The message goes out at any verbosity.
    session->options.verbosity = 0;
    box.messages.clear();
    ASSERT_EQ(classify(m), 0);
    ASSERT_EQ(mesh2cad_unclassified(m2c), 0);
    EXPECT_EQ(count_said(" Unable to classify face 3 (5 6 7)\n"), 1);
    EXPECT_EQ(box.messages.size(), 1u);
}

// ---- Cubes ----------------------------------------------------------------

TEST_F(ClassTest, ACubeGivesSixPlaneClassesAndTwelveRidges)
{
    for (bool quadrangles : {false, true}) {
        SCOPED_TRACE(quadrangles ? "quadrangles" : "triangles");
        ASSERT_EQ(classify(nvtest::cube(quadrangles)), 0);
        EXPECT_EQ(m2c->ridges->count, 12);
        const auto all = classes();
        ASSERT_EQ(all.size(), 6u);
        std::set<int32_t> ids;
        for (const mesh2cad_class *k : all) {
            EXPECT_EQ(k->kind, MESH2CAD_CLASS_PLANE);
            EXPECT_EQ(k->faces->count, 2);
            ids.insert(k->id);
            expect_orthonormal_frame(k);
            for (int32_t e = 1; e <= k->faces->count; ++e) {
                const mesh2cad_face &face = m2c->faces[k->faces->keys[e]];
                for (int i = 1; i <= 3; ++i)
                    EXPECT_LE(std::fabs(vec3_dot(k->N, m2c->vertices[face.v[i]].xyz) - k->d), 1e-6 * m2c->diagonal);
            }
            // Outward faces, counter-clockwise seen from outside.
            const mesh2cad_face &face = m2c->faces[k->faces->keys[1]];
            double centre[3] = {0, 0, 0};
            for (int i = 1; i <= 3; ++i)
                for (int c = 0; c < 3; ++c) centre[c] += m2c->vertices[face.v[i]].xyz[c] / 3.0 - 0.5 / 3.0;
            EXPECT_GT(vec3_dot(k->N, centre), 0.0);
        }
        EXPECT_EQ(ids.size(), 6u);
        EXPECT_EQ(unclassified_count(), 0);
        EXPECT_EQ(m2c->plane_face_count, 12);
        expect_consistent_ownership();
    }
}

TEST_F(ClassTest, TheClassesAreTheSameRunAfterRun)
{
    surface_mesh m = nvtest::tessellated_box(4);
    const int32_t s = m.vertex(0.5, -1e-5, 0.0);
    m.triangle(2, 1, s);
    std::vector<int32_t> first;
    for (int run = 0; run < 3; ++run) {
        ASSERT_EQ(classify(m), 0);
        ASSERT_EQ(mesh2cad_unclassified(m2c), 0);
        std::vector<int32_t> ids;
        for (int32_t f = 1; f <= m2c->face_count; ++f) ids.push_back(m2c->faces[f].klass->id);
        if (run == 0)
            first = ids;
        else
            EXPECT_EQ(ids, first);
    }
}

// ---- Edge coordinates -----------------------------------------------------

TEST_F(ClassTest, EdgeCoordinatesInAPlaneAndInAFlatClass)
{
    ASSERT_EQ(classify(nvtest::cube(false)), 0);
    const mesh2cad_class *top = nullptr;
    for (const mesh2cad_class *k : classes())
        if (k->N[2] > 0.5) top = k;
    ASSERT_NE(top, nullptr);
    double uv_a[2], uv_b[2];
    int32_t id_a = 0, id_b = 0;
    mesh2cad_edge_uv(m2c, top, 6, 8, uv_a, uv_b, &id_a, &id_b);
    EXPECT_EQ(id_a, 6);
    EXPECT_EQ(id_b, 8);
    EXPECT_DOUBLE_EQ(uv_a[0], vec3_dot(top->U, m2c->vertices[6].xyz));
    EXPECT_DOUBLE_EQ(uv_b[1], vec3_dot(top->V, m2c->vertices[8].xyz));
    mesh2cad_edge_uv(m2c, top, 6, 8, uv_a, uv_b, nullptr, nullptr);

    // A flat class holding the layout edge (10, 11) for the input edge (3, 4)
    // entered in that orientation.
    mesh2cad_class flat{};
    flat.kind = MESH2CAD_CLASS_FLAT;
    ASSERT_EQ(flat_surface_reserve(&flat, 12, 1), 0);
    flat.flat->vertex_count = 11;
    flat.flat->vertices[10] = {0.25, 0.5, 0, 0, 0, 3};
    flat.flat->vertices[11] = {0.75, 1.5, 0, 0, 0, 4};
    flat.edge_map = edge_multimap_new3(7, 7);
    ASSERT_NE(flat.edge_map, nullptr);
    const int32_t key[2] = {3, 4}, value[2] = {10, 11};
    ASSERT_NE(edge_multimap_insert_unordered(flat.edge_map, key, value), 0);
    mesh2cad_edge_uv(m2c, &flat, 3, 4, uv_a, uv_b, &id_a, &id_b);
    EXPECT_EQ(id_a, 10);
    EXPECT_EQ(id_b, 11);
    EXPECT_EQ(uv_a[0], 0.25);
    EXPECT_EQ(uv_b[1], 1.5);
    mesh2cad_edge_uv(m2c, &flat, 4, 3, uv_a, uv_b, &id_a, &id_b);
    EXPECT_EQ(id_a, 11);
    EXPECT_EQ(id_b, 10);
    EXPECT_EQ(uv_a[0], 0.75);
    EXPECT_EQ(uv_b[1], 0.5);
    // Another kind, or an edge the class does not hold: nothing written.
    id_a = -7;
    mesh2cad_edge_uv(m2c, &flat, 1, 2, uv_a, uv_b, &id_a, &id_b);
    EXPECT_EQ(id_a, -7);
    flat.kind = MESH2CAD_CLASS_DEGENERATE;
    mesh2cad_edge_uv(m2c, &flat, 3, 4, uv_a, uv_b, &id_a, &id_b);
    EXPECT_EQ(id_a, -7);
    multimap_free(flat.edge_map);
    flat_surface_delete(flat.flat);
}

// ---- Allocation failures --------------------------------------------------

TEST_F(ClassTest, AllocationFailuresGiveMinus5AndLeaveTheContextFreeable)
{
    surface_mesh m = nvtest::cube(false);
    const int32_t a = m.vertex(3, 0, 0), b = m.vertex(4, 0, 0), c = m.vertex(4, 1, 0), d = m.vertex(3, 1, 0);
    m.quadrangle(a, b, c, d);
    m.required_quadrangles = {1};
    m.required_triangles = {1};
    const int32_t e = m.vertex(9, 9, 9);
    m.triangle(e, a, c);
    ASSERT_TRUE(load(m));
    int classes_made = -1;
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        mesh2cad_context *work = mesh2cad_new(session, mesh);
        if (!work) return false;
        int status = mesh2cad_import_mesh(work);
        if (status == 0) status = mesh2cad_required_classes(work);
        if (status == 0) status = mesh2cad_plane_classes(work);
        if (status == 0) status = mesh2cad_unclassified(work);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            classes_made = 0;
            for (int32_t f = 1; f <= work->face_count; ++f) {
                EXPECT_NE(work->faces[f].klass, nullptr);
                classes_made += (work->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) ? 1 : 0;
            }
        }
        mesh2cad_free(work);
        return status == 0;
    });
    EXPECT_GT(failures, 20);
    // Six cube sides (one of them the required triangle and its partner's
    // remainder), the required quadrangle, the lone triangle.
    EXPECT_EQ(classes_made, 9);
}

}  // namespace
