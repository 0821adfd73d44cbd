// The CAD model built from the classes of a surface mesh: plane, polygonal
// and flat faces, their CAD edges, points and wires; the evaluation of flat
// surfaces; the size maps re-created on the built model; allocation failures
// over the whole build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_create.h"
#include "mesh2cad/mesh2cad_import.h"
#include "mesh2cad/mesh2cad_sizemap.h"
#include "norvane/mesh.h"
#include "support/mesh2cad_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::surface_mesh;

// One edge handle as the built model gives it.
struct handle {
    int32_t id = 0, start = 0, end = 0, uv_start = 0, uv_end = 0, coorientation = 0, tag = 0;
    int32_t support = 0;
    bool required = false, no_ridge = false, inner = false;
    std::vector<double> uv, xyz;
    norvane_cad_edge *edge = nullptr;
};

struct face_view {
    norvane_cad_face *face = nullptr;
    int32_t id = 0, orientation = 0, tag = 0, points = 0;
    std::vector<handle> handles;
};

bool has_property(norvane_cad_edge *edge, int32_t property)
{
    int32_t set = 0;
    return norvane_cad_edge_query_property(edge, property, &set) == 0 && set;
}

std::vector<face_view> faces_of(norvane_cad *cad)
{
    std::vector<face_view> out;
    int32_t n = 0;
    norvane_cad_get_face_count(cad, &n);
    for (int32_t i = 1; i <= n; ++i) {
        face_view f;
        norvane_cad_get_face(cad, i, &f.face);
        norvane_cad_face_get_id(f.face, &f.id);
        norvane_cad_face_get_orientation(f.face, &f.orientation);
        norvane_cad_face_get_tag(f.face, &f.tag);
        norvane_cad_face_get_point_count(f.face, &f.points);
        int32_t edges = 0;
        norvane_cad_face_get_edge_count(f.face, &edges);
        for (int32_t e = 1; e <= edges; ++e) {
            handle h;
            norvane_cad_face_get_edge(f.face, e, &h.edge);
            norvane_cad_edge_get_id(h.edge, &h.id);
            norvane_cad_edge_get_extremities(h.edge, &h.start, &h.end);
            norvane_cad_edge_get_uv_extremities(h.edge, &h.uv_start, &h.uv_end);
            norvane_cad_edge_get_coorientation(h.edge, &h.coorientation);
            norvane_cad_edge_get_tag(h.edge, &h.tag);
            h.required = has_property(h.edge, NORVANE_CAD_EDGE_PROPERTY_REQUIRED);
            h.no_ridge = has_property(h.edge, NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP);
            h.inner = has_property(h.edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL);
            const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
            norvane_cad_edge_get_support_vertices(h.edge, &h.support, &t, &uv, &xyz);
            h.uv.assign(uv, uv + 2 * h.support);
            h.xyz.assign(xyz, xyz + 3 * h.support);
            f.handles.push_back(h);
        }
        out.push_back(f);
    }
    return out;
}

struct CreateTest : nvtest::mesh2cad_fixture {
    norvane_cad *cad = nullptr;
    norvane_dcad *dcad = nullptr;

    void TearDown() override
    {
        norvane_dcad_delete(dcad);
        norvane_cad_delete(cad);
        nvtest::mesh2cad_fixture::TearDown();
    }
    // Builds the models of the mesh; the status.  The builder's context
    // stays in the session and is reached through m2c.
    int build(const surface_mesh &m)
    {
        norvane_dcad_delete(dcad);
        norvane_cad_delete(cad);
        cad = nullptr;
        dcad = nullptr;
        if (!load(m)) return -100;
        mesh2cad_free(m2c);
        m2c = nullptr;
        const int status = mesh2cad_build_cad(mesh, session, &cad, &dcad);
        m2c = nullptr;
        return status;
    }
    const mesh2cad_context *built() const { return session->mesh2cad; }
};

// Every CAD edge number: the handles that carry it, and their faces.
std::map<int32_t, std::vector<std::pair<int32_t, handle>>> handles_by_id(const std::vector<face_view> &faces)
{
    std::map<int32_t, std::vector<std::pair<int32_t, handle>>> out;
    for (const face_view &f : faces)
        for (const handle &h : f.handles) out[h.id].push_back({f.id, h});
    return out;
}

// The handles of one number are one CAD edge: the same ends, the same 3D
// polyline in their coorientations.
void expect_one_curve(const std::vector<std::pair<int32_t, handle>> &uses, double tolerance)
{
    const handle &first = uses[0].second;
    EXPECT_EQ(first.coorientation, 1);
    for (const auto &use : uses) {
        const handle &h = use.second;
        ASSERT_EQ(h.support, first.support) << h.id;
        const bool same = h.coorientation == 1;
        EXPECT_TRUE(h.coorientation == 1 || h.coorientation == -1);
        EXPECT_EQ(same ? h.start : h.end, first.start) << h.id;
        for (int32_t k = 0; k < h.support; ++k) {
            const int32_t j = same ? k : h.support - 1 - k;
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(h.xyz[3 * k + i], first.xyz[3 * j + i], tolerance) << h.id;
        }
    }
}

// ---- CAD creation -------------------------------------------------------------

TEST_F(CreateTest, ACubeGivesSixPlaneFacesSharingTwelveEdges)
{
    ASSERT_EQ(build(nvtest::cube(false)), 0);
    const std::vector<face_view> faces = faces_of(cad);
    ASSERT_EQ(faces.size(), 6u);
    for (size_t i = 0; i < faces.size(); ++i) {
        EXPECT_EQ(faces[i].id, -static_cast<int32_t>(i + 1));
        EXPECT_EQ(faces[i].points, 0);
        EXPECT_EQ(faces[i].handles.size(), 4u);
        // The surface's normal is the outward normal of the cube side.
        double uv[2] = {0.3, 0.4}, xyz[3], su[3], sv[3];
        ASSERT_EQ(norvane_cad_face_surface(faces[i].face, uv, xyz, su, sv, nullptr, nullptr, nullptr), 0);
        const double n[3] = {su[1] * sv[2] - su[2] * sv[1], su[2] * sv[0] - su[0] * sv[2], su[0] * sv[1] - su[1] * sv[0]};
        double centre_out = 0.0;
        for (int k = 0; k < 3; ++k) centre_out += faces[i].orientation * n[k] * (xyz[k] - 0.5);
        EXPECT_GT(centre_out, 0.0) << faces[i].id;
    }
    const auto ids = handles_by_id(faces);
    ASSERT_EQ(ids.size(), 12u);
    for (const auto &e : ids) {
        ASSERT_EQ(e.second.size(), 2u) << e.first;
        EXPECT_NE(e.second[0].first, e.second[1].first);
        expect_one_curve(e.second, 1e-12);
        for (const auto &use : e.second) {
            EXPECT_NE(use.second.start, use.second.end);
            // On a plane face the uv ends are the input vertices.
            EXPECT_EQ(use.second.uv_start, use.second.start);
            EXPECT_EQ(use.second.uv_end, use.second.end);
        }
    }
    int32_t wires = -1, polygons = -1, safe = 0;
    norvane_cad_get_wire_count(cad, &wires);
    norvane_cad_get_polygonal_face_count(cad, &polygons);
    norvane_cad_get_thread_safety(cad, &safe);
    EXPECT_EQ(wires, 0);
    EXPECT_EQ(polygons, 0);
    EXPECT_EQ(safe, 1);
}

TEST_F(CreateTest, RequiredFacesBecomePolygonalFaces)
{
    surface_mesh m;
    const int32_t a = m.vertex(0, 0, 0), b = m.vertex(2, 0, 0), c = m.vertex(2, 1, 0), d = m.vertex(0, 1, 0);
    m.quadrangle(a, b, c, d);
    m.required_quadrangles = {1};
    const int32_t p = m.vertex(5, 0, 0), q = m.vertex(6, 0, 0), r = m.vertex(5, 1, 1);
    m.triangle(p, q, r);
    m.required_triangles = {1};
    m.triangle_tags = {7};
    ASSERT_EQ(build(m), 0);
    int32_t polygons = 0;
    ASSERT_EQ(norvane_cad_get_polygonal_face_count(cad, &polygons), 0);
    ASSERT_EQ(polygons, 2);
    std::set<std::pair<int32_t, int32_t>> quad_sides = {{a, b}, {b, c}, {c, d}, {a, d}};
    for (int32_t i = 1; i <= polygons; ++i) {
        norvane_cad_polygonal_face *face = nullptr;
        ASSERT_EQ(norvane_cad_get_polygonal_face(cad, i, &face), 0);
        int32_t sides = 0, id = 0, tag = -1;
        norvane_cad_polygonal_face_get_side_count(face, &sides);
        norvane_cad_polygonal_face_get_id(face, &id);
        norvane_cad_polygonal_face_get_tag(face, &tag);
        int32_t ids[4] = {}, edges[4] = {}, edge_tags[4] = {1, 1, 1, 1}, required[4] = {1, 1, 1, 1};
        double xyz[12] = {};
        norvane_cad_polygonal_face_get_points_ids(face, ids);
        norvane_cad_polygonal_face_get_edges_ids(face, edges);
        norvane_cad_polygonal_face_get_edges_tags(face, edge_tags);
        norvane_cad_polygonal_face_get_edges_required_properties(face, required);
        norvane_cad_polygonal_face_get_points_coordinates(face, xyz);
        for (int k = 0; k < sides; ++k) {
            EXPECT_NE(edges[k], 0);
            EXPECT_EQ(edge_tags[k], 0);
            EXPECT_EQ(required[k], 0);
            for (int j = 0; j < 3; ++j) EXPECT_EQ(xyz[3 * k + j], built()->vertices[ids[k]].xyz[j]);
        }
        // The id is the class's id.
        bool owner = false;
        for (int32_t f = 1; f <= built()->face_count; ++f)
            owner |= (built()->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) && built()->faces[f].klass->id == id;
        EXPECT_TRUE(owner) << id;
        if (sides == 4) {
            // p0, p1, p3, p2 run around the quadrangle.
            for (int k = 0; k < 4; ++k) {
                const int32_t x = ids[k], y = ids[(k + 1) % 4];
                EXPECT_EQ(quad_sides.count({std::min(x, y), std::max(x, y)}), 1u) << x << " " << y;
            }
        } else {
            EXPECT_EQ(sides, 3);
            EXPECT_EQ(std::set<int32_t>(ids, ids + 3), (std::set<int32_t>{p, q, r}));
            EXPECT_EQ(tag, 7);
        }
    }
    int32_t faces = -1;
    norvane_cad_get_face_count(cad, &faces);
    EXPECT_EQ(faces, 0);
}

// A mesh whose first face is a triangle of three points on a line.
surface_mesh degenerate_first()
{
    surface_mesh m;
    m.vertex(0, 0, 0);
    m.vertex(1, 0, 0);
    m.vertex(2, 0, 0);
    m.triangle(1, 2, 3);
    return m;
}

TEST_F(CreateTest, AClassOfADegenerateFaceTakesAFaceNumber)
{
    surface_mesh m = degenerate_first();
    const int32_t a = m.vertex(0, 5, 0), b = m.vertex(1, 5, 0), c = m.vertex(1, 6, 0), d = m.vertex(0, 6, 0);
    m.triangle(a, b, c);
    m.triangle(a, c, d);
    ASSERT_EQ(build(m), 0);
    const std::vector<face_view> faces = faces_of(cad);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].id, -2);
    EXPECT_EQ(built()->cad_face_count, 2);
}

TEST_F(CreateTest, RequiredVerticesAndWiresGiveCadPointsAndWires)
{
    // A square of 2 x 2 quadrangles (split in two each) with a required
    // vertex in the middle, and a free polyline hanging at a corner.
    surface_mesh m;
    for (int j = 0; j <= 2; ++j)
        for (int i = 0; i <= 2; ++i) m.vertex(i, j, 0);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
            const int32_t v = j * 3 + i + 1;
            m.triangle(v, v + 1, v + 4);
            m.triangle(v, v + 4, v + 3);
        }
    m.required_vertices = {0, 0, 0, 0, 1};
    const int32_t e = m.vertex(-1, -1, 0), f = m.vertex(-2, -1, 1);
    m.edge(1, e);
    m.edge(e, f);
    ASSERT_EQ(build(m), 0);
    const std::vector<face_view> faces = faces_of(cad);
    ASSERT_EQ(faces.size(), 1u);
    // The middle vertex ends none of the face's edges: a CAD point there.
    ASSERT_EQ(faces[0].points, 1);
    norvane_cad_point *point = nullptr;
    ASSERT_EQ(norvane_cad_face_get_point(faces[0].face, 1, &point), 0);
    int32_t id = 0;
    norvane_cad_point_get_id(point, &id);
    EXPECT_EQ(id, 5);
    int32_t wires = 0;
    ASSERT_EQ(norvane_cad_get_wire_count(cad, &wires), 0);
    ASSERT_EQ(wires, built()->wire_count);
    ASSERT_GE(wires, 1);
    const int32_t first = built()->cad_edges->table->count + 1;
    for (int32_t w = 1; w <= wires; ++w) {
        norvane_cad_wire *wire = nullptr;
        ASSERT_EQ(norvane_cad_get_wire(cad, w, &wire), 0);
        int32_t wid = 0, s = 0, t = 0;
        norvane_cad_wire_get_id(wire, &wid);
        norvane_cad_wire_get_extremities(wire, &s, &t);
        EXPECT_EQ(wid, first + w - 1);
        EXPECT_EQ(std::set<int32_t>({s, t}), (std::set<int32_t>{1, f}));
    }
}

TEST_F(CreateTest, ARequiredInputEdgeGetsAFixedDiscretization)
{
    surface_mesh m = nvtest::unit_square();
    m.edge(1, 2);
    m.required_edges = {1};
    ASSERT_EQ(build(m), 0);
    const std::vector<face_view> faces = faces_of(cad);
    ASSERT_EQ(faces.size(), 1u);
    int required = 0;
    for (const handle &h : faces[0].handles) {
        norvane_dcad_edge_discretization *d = nullptr;
        ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, h.edge, &d), 0);
        const bool on_required = std::set<int32_t>({h.start, h.end}) == std::set<int32_t>{1, 2};
        EXPECT_EQ(h.required, on_required);
        if (!on_required) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ++required;
        ASSERT_NE(d, nullptr);
        int32_t count = 0, is_required = 0;
        norvane_dcad_edge_discretization_get_vertex_count(d, &count);
        norvane_dcad_edge_discretization_query_property(d, NORVANE_DCAD_PROPERTY_REQUIRED, &is_required);
        ASSERT_EQ(count, 2);
        EXPECT_EQ(is_required, 1);
        double tmin = 0, tmax = 0;
        norvane_cad_edge_get_range(h.edge, &tmin, &tmax);
        for (int32_t k = 1; k <= 2; ++k) {
            double t = -1, uv[2], xyz[3];
            ASSERT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(d, k, &t, uv, xyz), 0);
            EXPECT_EQ(t, k == 1 ? tmin : tmax);
            const int32_t v = k == 1 ? h.start : h.end;
            for (int i = 0; i < 3; ++i) EXPECT_EQ(xyz[i], built()->vertices[v].xyz[i]);
        }
    }
    EXPECT_EQ(required, 1);
}

TEST_F(CreateTest, ASeamGivesTwoEdgesOfOneNumberOnItsFlatFace)
{
    ASSERT_EQ(build(nvtest::open_tube(24, 8)), 0);
    const std::vector<face_view> faces = faces_of(cad);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].id, 1);
    std::map<int32_t, std::vector<handle>> by_id;
    for (const handle &h : faces[0].handles) by_id[h.id].push_back(h);
    int seams = 0, closed = 0;
    for (const auto &e : by_id) {
        if (e.second.size() == 2) {
            ++seams;
            const handle &x = e.second[0], &y = e.second[1];
            EXPECT_EQ(std::set<int32_t>({x.start, x.end}), std::set<int32_t>({y.start, y.end}));
            EXPECT_NE(x.start, x.end);
            // The two sides of the cut are different layout vertices.
            EXPECT_NE(std::set<int32_t>({x.uv_start, x.uv_end}), std::set<int32_t>({y.uv_start, y.uv_end}));
            EXPECT_EQ(x.tag, 0);
            expect_one_curve({{1, x}, {1, y}}, 1e-12);
        } else {
            ASSERT_EQ(e.second.size(), 1u);
            EXPECT_EQ(e.second[0].start, e.second[0].end);
            ++closed;
        }
    }
    EXPECT_EQ(seams, 1);
    EXPECT_EQ(closed, 2);
}

TEST_F(CreateTest, FacesOfMixedKindsShareTheirEdges)
{
    // A capped cylinder: plane caps and a flat side; the two circles are
    // edges of a cap and of the side.
    ASSERT_EQ(build(nvtest::capped_cylinder(24, 4, 3)), 0);
    const std::vector<face_view> faces = faces_of(cad);
    ASSERT_EQ(faces.size(), 3u);
    int shared = 0;
    for (const auto &e : handles_by_id(faces)) {
        std::set<int32_t> on;
        for (const auto &use : e.second) on.insert(use.first);
        if (on.size() == 2) {
            ++shared;
            // The positions of the plane handle are the input vertices
            // projected on its plane (within the planarity tolerance).
            expect_one_curve(e.second, 1e-9);
        }
    }
    EXPECT_EQ(shared, 2);
}

// ---- Flat surfaces ------------------------------------------------------------------

// A flat surface of the given vertices (u, v, x, y, z) and triangles.
flat_surface *make_surface(const std::vector<std::array<double, 5>> &vertices,
                           const std::vector<std::array<int32_t, 3>> &triangles)
{
    mesh2cad_class k{};
    EXPECT_EQ(flat_surface_reserve(&k, static_cast<int32_t>(vertices.size()), static_cast<int32_t>(triangles.size())), 0);
    flat_surface *s = k.flat;
    for (size_t i = 0; i < vertices.size(); ++i) {
        flat_surface_vertex &v = s->vertices[i + 1];
        v = flat_surface_vertex{};
        v.u = vertices[i][0], v.v = vertices[i][1];
        v.x = vertices[i][2], v.y = vertices[i][3], v.z = vertices[i][4];
        v.input_vertex = static_cast<int32_t>(i + 1);
    }
    for (size_t t = 0; t < triangles.size(); ++t) {
        flat_surface_triangle &x = s->triangles[t + 1];
        x = flat_surface_triangle{};
        for (int j = 0; j < 3; ++j) x.v[j] = triangles[t][static_cast<size_t>(j)];
    }
    s->vertex_count = static_cast<int32_t>(vertices.size());
    s->triangle_count = static_cast<int32_t>(triangles.size());
    return s;
}

// Inside its triangle the surface is the affine map; beyond it, the point of
// the triangle's border nearest in (u, v), so that every answer lies on the
// input surface.  The derivatives are the affine map's everywhere.
TEST(FlatSurface, OneTriangleIsAnAffineMapInsideAndItsBorderBeyond)
{
    flat_surface *s = make_surface({{0, 0, 1, 2, 3}, {2, 0, 3, 2, 4}, {0, 1, 1, 5, 3}}, {{1, 2, 3}});
    ASSERT_EQ(flat_surface_prepare(s), 0);
    // 51 x 4 cells aimed at over a 2 x 1 box: h = sqrt(2 / 204).
    const double h = std::sqrt(2.0 / 204.0);
    EXPECT_EQ(s->grid_columns, static_cast<int32_t>(std::floor(2.0 / h)));
    EXPECT_EQ(s->grid_rows, static_cast<int32_t>(std::floor(1.0 / h)));
    const auto expected = [](double u, double v, double out[3]) {
        out[0] = 1 + u, out[1] = 2 + 3 * v, out[2] = 3 + 0.5 * u;
    };
    // (uv, the nearest point of the triangle (0, 0), (2, 0), (0, 1)).
    const std::vector<std::array<double, 4>> points = {{0, 0, 0, 0},       {2, 0, 2, 0},     {0.5, 0.25, 0.5, 0.25},
                                                       {1, 0.5, 1, 0.5},   {0, 1, 0, 1},     {-3, 4, 0, 1},
                                                       {5, -2, 2, 0},      {1, -1, 1, 0},    {-1, 0.5, 0, 0.5}};
    for (const std::array<double, 4> &p : points) {
        const double uv[2] = {p[0], p[1]};
        double xyz[3], su[3], sv[3], suu[3], want[3];
        ASSERT_EQ(flat_surface_eval(uv, xyz, su, sv, suu, nullptr, nullptr, s), 0);
        expected(p[2], p[3], want);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(xyz[i], want[i], 1e-12);
        EXPECT_NEAR(su[0], 1.0, 1e-12);
        EXPECT_NEAR(sv[1], 3.0, 1e-12);
        EXPECT_NEAR(suu[2], 0.0, 1e-12);
    }
    flat_surface_delete(s);
}

TEST_F(CreateTest, LayoutVerticesEdgesAndClonesOfAClassifiedLayout)
{
    ASSERT_EQ(build(nvtest::cylinder_patch(120, 12, 4)), 0);
    norvane_cad_face *face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
    norvane_cad_surface_function fn = nullptr;
    void *data = nullptr;
    ASSERT_EQ(norvane_cad_face_get_surf(face, &fn, &data), 0);
    EXPECT_EQ(fn, &flat_surface_eval);
    const flat_surface *s = static_cast<const flat_surface *>(data);
    flat_surface *copy = flat_surface_clone(s);
    ASSERT_NE(copy, nullptr);
    for (int32_t k = 1; k <= s->vertex_count; ++k) {
        const flat_surface_vertex &v = s->vertices[k];
        const double uv[2] = {v.u, v.v};
        double xyz[3];
        ASSERT_EQ(flat_surface_eval(uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr, data), 0);
        EXPECT_NEAR(xyz[0], v.x, 1e-15);
        EXPECT_NEAR(xyz[1], v.y, 1e-15);
        EXPECT_NEAR(xyz[2], v.z, 1e-15);
    }
    std::vector<double> answers;
    for (int32_t t = 1; t <= s->triangle_count; ++t)
        for (int k = 0; k < 3; ++k) {
            const flat_surface_vertex &a = s->vertices[s->triangles[t].v[k]], &b = s->vertices[s->triangles[t].v[(k + 1) % 3]];
            const double uv[2] = {0.5 * (a.u + b.u), 0.5 * (a.v + b.v)};
            double xyz[3];
            ASSERT_EQ(flat_surface_eval(uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr, data), 0);
            EXPECT_NEAR(xyz[0], 0.5 * (a.x + b.x), 1e-12);
            EXPECT_NEAR(xyz[1], 0.5 * (a.y + b.y), 1e-12);
            EXPECT_NEAR(xyz[2], 0.5 * (a.z + b.z), 1e-12);
            answers.insert(answers.end(), xyz, xyz + 3);
        }
    // The clone answers alike after the face and its layout are gone.
    norvane_dcad_delete(dcad);
    norvane_cad_delete(cad);
    dcad = nullptr;
    cad = nullptr;
    std::vector<double> again;
    for (int32_t t = 1; t <= copy->triangle_count; ++t)
        for (int k = 0; k < 3; ++k) {
            const flat_surface_vertex &a = copy->vertices[copy->triangles[t].v[k]];
            const flat_surface_vertex &b = copy->vertices[copy->triangles[t].v[(k + 1) % 3]];
            const double uv[2] = {0.5 * (a.u + b.u), 0.5 * (a.v + b.v)};
            double xyz[3];
            ASSERT_EQ(flat_surface_eval(uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr, copy), 0);
            again.insert(again.end(), xyz, xyz + 3);
        }
    EXPECT_EQ(again, answers);
    flat_surface_delete(copy);
}

TEST(FlatSurface, EightThreadsEvaluatingAtOnceGiveTheSerialAnswers)
{
    std::vector<std::array<double, 5>> vertices;
    std::vector<std::array<int32_t, 3>> triangles;
    const int n = 30;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double u = static_cast<double>(i) / n, v = static_cast<double>(j) / n;
            vertices.push_back({u, v, u, v, std::sin(3 * u) * std::cos(2 * v)});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int32_t a = j * (n + 1) + i + 1;
            triangles.push_back({a, a + 1, a + n + 2});
            triangles.push_back({a, a + n + 2, a + n + 1});
        }
    flat_surface *s = make_surface(vertices, triangles);
    ASSERT_EQ(flat_surface_prepare(s), 0);
    const int points = 4000;
    const auto evaluate = [s](int first, int count, double *out) {
        for (int p = first; p < first + count; ++p) {
            const double uv[2] = {std::fmod(p * 0.6180339887, 1.2) - 0.1, std::fmod(p * 0.4142135623, 1.2) - 0.1};
            flat_surface_eval(uv, out + 15 * (p - first), out + 15 * (p - first) + 3, out + 15 * (p - first) + 6,
                              out + 15 * (p - first) + 9, out + 15 * (p - first) + 12, nullptr, s);
        }
    };
    std::vector<double> serial(15 * points), parallel(15 * points);
    evaluate(0, points, serial.data());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back(evaluate, t * points / 8, points / 8, parallel.data() + 15 * (t * points / 8));
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(parallel, serial);
    flat_surface_delete(s);
}

// The second derivatives come from the first ones averaged at the vertices:
// on a layout of z = u^2 + u v they approach (2, 1, 0) inside, and a clone of
// the prepared record answers exactly what the record does.
TEST(FlatSurface, SecondDerivativesOfACurvedLayoutSurviveTheClone)
{
    std::vector<std::array<double, 5>> vertices;
    std::vector<std::array<int32_t, 3>> triangles;
    const int n = 20;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double u = static_cast<double>(i) / n, v = static_cast<double>(j) / n;
            vertices.push_back({u, v, u, v, u * u + u * v});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int32_t a = j * (n + 1) + i + 1;
            triangles.push_back({a, a + 1, a + n + 2});
            triangles.push_back({a, a + n + 2, a + n + 1});
        }
    flat_surface *s = make_surface(vertices, triangles);
    ASSERT_EQ(flat_surface_prepare(s), 0);
    flat_surface *clone = flat_surface_clone(s);
    ASSERT_NE(clone, nullptr);
    for (int p = 0; p < 200; ++p) {
        const double uv[2] = {0.2 + 0.6 * std::fmod(p * 0.6180339887, 1.0),
                              0.2 + 0.6 * std::fmod(p * 0.4142135623, 1.0)};
        double d[2][3][3];
        ASSERT_EQ(flat_surface_eval(uv, nullptr, nullptr, nullptr, d[0][0], d[0][1], d[0][2], s), 0);
        ASSERT_EQ(flat_surface_eval(uv, nullptr, nullptr, nullptr, d[1][0], d[1][1], d[1][2], clone), 0);
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 3; ++i) EXPECT_EQ(d[0][k][i], d[1][k][i]);
        EXPECT_NEAR(d[0][0][2], 2.0, 1e-9);
        EXPECT_NEAR(d[0][1][2], 1.0, 1e-9);
        EXPECT_NEAR(d[0][2][2], 0.0, 1e-9);
    }
    flat_surface_delete(clone);
    flat_surface_delete(s);
}

// The grid lists in each cell exactly the triangles whose uv box meets the
// cell, the most recent (highest number) first, the lists end to end.
TEST(FlatSurface, EachCellListsTheTrianglesItsBoxMeetsMostRecentFirst)
{
    std::vector<std::array<double, 5>> vertices;
    std::vector<std::array<int32_t, 3>> triangles;
    const int n = 12;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) {
            const double u = (i + 0.3 * std::sin(7.0 * i + 3.0 * j)) / n, v = (j + 0.3 * std::cos(5.0 * i - j)) / n;
            vertices.push_back({u, v, u, v, 0.0});
        }
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int32_t a = j * (n + 1) + i + 1;
            triangles.push_back({a, a + 1, a + n + 2});
            triangles.push_back({a, a + n + 2, a + n + 1});
        }
    flat_surface *s = make_surface(vertices, triangles);
    ASSERT_EQ(flat_surface_prepare(s), 0);
    const int32_t cells = s->grid_cell_count;
    ASSERT_EQ(cells, s->grid_columns * s->grid_rows);
    std::vector<std::vector<int32_t>> expected(static_cast<size_t>(cells));
    const auto cell = [](double x, double origin, double width, int32_t count) {
        const double c = std::floor((x - origin) / width);
        return static_cast<int32_t>(std::max(0.0, std::min(c, count - 1.0)));
    };
    for (int32_t t = s->triangle_count; t >= 1; --t) {
        double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
        for (int k = 0; k < 3; ++k) {
            const flat_surface_vertex &v = s->vertices[s->triangles[t].v[k]];
            lo[0] = std::min(lo[0], v.u), lo[1] = std::min(lo[1], v.v);
            hi[0] = std::max(hi[0], v.u), hi[1] = std::max(hi[1], v.v);
        }
        for (int32_t i = cell(lo[0], s->grid_u0, s->cell_width, s->grid_columns);
             i <= cell(hi[0], s->grid_u0, s->cell_width, s->grid_columns); ++i)
            for (int32_t j = cell(lo[1], s->grid_v0, s->cell_height, s->grid_rows);
                 j <= cell(hi[1], s->grid_v0, s->cell_height, s->grid_rows); ++j)
                expected[static_cast<size_t>(s->grid_rows * i + j)].push_back(t);
    }
    EXPECT_EQ(s->cell_start[0], 0);
    EXPECT_EQ(s->cell_start[cells], s->entry_count);
    for (int32_t c = 0; c < cells; ++c) {
        int32_t *first = s->entry_triangle + s->cell_start[c];
        const std::vector<int32_t> listed(first, s->entry_triangle + s->cell_start[c + 1]);
        ASSERT_EQ(listed, expected[static_cast<size_t>(c)]) << "cell " << c;
    }
    // Every point of the layout is located in a triangle that holds it.
    for (int p = 0; p < 500; ++p) {
        const double uv[2] = {0.05 + 0.9 * std::fmod(p * 0.6180339887, 1.0),
                              0.05 + 0.9 * std::fmod(p * 0.4142135623, 1.0)};
        const int32_t t = flat_surface_locate(s, uv);
        ASSERT_GE(t, 1);
        double q[3][2];
        for (int k = 0; k < 3; ++k) flat_vertex_uv(&s->vertices[s->triangles[t].v[k]], q[k]);
        const double sign = flat_uv_area(q[0], q[1], q[2]) >= 0.0 ? 1.0 : -1.0;
        EXPECT_GE(sign * flat_uv_area(uv, q[1], q[2]), 0.0);
        EXPECT_GE(sign * flat_uv_area(uv, q[2], q[0]), 0.0);
        EXPECT_GE(sign * flat_uv_area(uv, q[0], q[1]), 0.0);
    }
    flat_surface_delete(s);
}

TEST(FlatSurface, DegenerateLayoutsAnswerWithoutDividingByZero)
{
    // All vertices at one u: one column of cells; the triangle has no uv
    // area and answers its nearest corner.
    flat_surface *s = make_surface({{0, 0, 1, 0, 0}, {0, 1, 2, 0, 0}, {0, 2, 3, 0, 0}}, {{1, 2, 3}});
    ASSERT_EQ(flat_surface_prepare(s), 0);
    EXPECT_EQ(s->grid_columns, 1);
    EXPECT_GT(s->grid_rows, 1);
    const double uv[2] = {0.1, 1.9};
    double xyz[3], su[3], suu[3];
    ASSERT_EQ(flat_surface_eval(uv, xyz, su, nullptr, suu, nullptr, nullptr, s), 0);
    EXPECT_EQ(xyz[0], 3.0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::isfinite(su[i]));
        EXPECT_EQ(suu[i], 0.0);
    }
    flat_surface_delete(s);
    // A single point: one cell.
    s = make_surface({{1, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 0, 0, 1}}, {{1, 2, 3}});
    ASSERT_EQ(flat_surface_prepare(s), 0);
    EXPECT_EQ(s->grid_cell_count, 1);
    flat_surface_delete(s);
}

// ---- Size maps ---------------------------------------------------------------------

// A host size per input vertex: 1 + x + 2 y + 3 z, or a constant.
struct vertex_sizes {
    const mesh2cad_context *context;
    double constant;
};

int vertex_size(int32_t v, double *size, void *data)
{
    const auto *s = static_cast<const vertex_sizes *>(data);
    const double *p = s->context->vertices[v].xyz;
    *size = s->constant > 0 ? s->constant : 1.0 + p[0] + 2 * p[1] + 3 * p[2];
    return 0;
}

int tag_size(int32_t tag, double *size, void *data)
{
    static_cast<std::vector<int32_t> *>(data)->push_back(tag);
    *size = 0.1 * tag;
    return 0;
}

int tag_settings(int32_t tag, double *angle, double *chordal, double *lo, double *hi, void *data)
{
    static_cast<std::vector<int32_t> *>(data)->push_back(tag);
    *angle = tag, *chordal = *lo = *hi = 0.5;
    return 0;
}

// A degenerate triangle (tag 1), a required quadrangle (5), a planar square
// (2) and a flat patch (4), in this order.
surface_mesh mixed_kinds()
{
    surface_mesh m = degenerate_first();
    const int32_t a = m.vertex(0, 3, 0), b = m.vertex(1, 3, 0), c = m.vertex(1, 4, 0), d = m.vertex(0, 4, 0);
    m.quadrangle(a, b, c, d);
    m.required_quadrangles = {1};
    const int32_t e = m.vertex(3, 3, 1), f = m.vertex(4, 3, 1), g = m.vertex(4, 4, 1), h = m.vertex(3, 4, 1);
    m.triangle(e, f, g);
    m.triangle(e, g, h);
    const surface_mesh patch = nvtest::cylinder_patch(60, 4, 2);
    const int32_t offset = static_cast<int32_t>(m.vertices.size());
    for (const auto &p : patch.vertices) m.vertex(p[0] + 6, p[1], p[2]);
    for (const auto &t : patch.triangles) m.triangle(t[0] + offset, t[1] + offset, t[2] + offset);
    for (size_t i = 0; i < m.triangles.size(); ++i) m.triangle_tags.push_back(i == 0 ? 1 : i < 3 ? 2 : 4);
    m.quadrangle_tags = {5};
    return m;
}

// The point of the affine map of the flat face's triangle that the point
// location gives for uv (the surface itself stops at the layout's border).
void affine_extension(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    norvane_cad_surface_function fn = nullptr;
    void *data = nullptr;
    ASSERT_EQ(norvane_cad_face_get_surf(face, &fn, &data), 0);
    const flat_surface *s = static_cast<const flat_surface *>(data);
    const int32_t t = flat_surface_locate(s, uv);
    ASSERT_GT(t, 0);
    const flat_surface_vertex *c[3];
    for (int k = 0; k < 3; ++k) c[k] = &s->vertices[s->triangles[t].v[k]];
    const double bu = c[1]->u - c[0]->u, bv = c[1]->v - c[0]->v, cu = c[2]->u - c[0]->u, cv = c[2]->v - c[0]->v;
    const double det = bu * cv - cu * bv, pu = uv[0] - c[0]->u, pv = uv[1] - c[0]->v;
    const double lb = (pu * cv - cu * pv) / det, lc = (bu * pv - pu * bv) / det;
    const double a[3] = {c[0]->x, c[0]->y, c[0]->z}, b[3] = {c[1]->x, c[1]->y, c[1]->z}, d[3] = {c[2]->x, c[2]->y, c[2]->z};
    for (int i = 0; i < 3; ++i) xyz[i] = a[i] + lb * (b[i] - a[i]) + lc * (d[i] - a[i]);
}

struct SizemapTest : CreateTest {
    // The face of the built model of that id.
    norvane_cad_face *face_by_id(int32_t id)
    {
        norvane_cad_face *f = nullptr;
        norvane_cad_get_face_by_id(cad, id, &f);
        return f;
    }
};

TEST_F(SizemapTest, SizesPerVertexAreInterpolatedOnPlaneAndFlatFaces)
{
    ASSERT_EQ(build(mixed_kinds()), 0);
    mesh2cad_context *context = session->mesh2cad;
    for (const double constant : {0.0, 0.25}) {
        vertex_sizes sizes{context, constant};
        norvane_sizemap *host = norvane_sizemap_new(
            mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX, reinterpret_cast<norvane_generic_function>(vertex_size), &sizes);
        ASSERT_NE(host, nullptr);
        norvane_sizemap *made = nullptr;
        ASSERT_EQ(mesh2cad_transfer_sizemap(context, host, cad, &made), 0);
        ASSERT_NE(made, nullptr);
        int32_t type = 0;
        norvane_generic_function fn = nullptr;
        void *data = nullptr;
        norvane_sizemap_get_type(made, &type);
        norvane_sizemap_get_function(made, &fn);
        norvane_sizemap_get_user_data(made, &data);
        EXPECT_EQ(type, NORVANE_SIZEMAP_ISO_CAD_FACE);
        const auto size_at = reinterpret_cast<norvane_sizemap_iso_cad_face_function>(fn);
        // The plane face (-2) and the flat face (3) of the built model (the
        // quadrangle's faces come after the triangles).
        for (const int32_t id : {-2, 3}) {
            norvane_cad_face *face = face_by_id(id);
            ASSERT_NE(face, nullptr) << id;
            for (const std::array<double, 2> &uv :
                 std::vector<std::array<double, 2>>{{3.2, 3.4}, {3.9, 3.1}, {0.3, 0.2}, {0.5, 0.9}, {0.1, 0.05}}) {
                double xyz[3], got = -1;
                if (norvane_cad_face_surface(face, uv.data(), xyz, nullptr, nullptr, nullptr, nullptr, nullptr)) continue;
                if (id > 0) affine_extension(face, uv.data(), xyz);
                ASSERT_EQ(size_at(id, uv.data(), &got, data), 0);
                const double want = constant > 0 ? constant : 1.0 + xyz[0] + 2 * xyz[1] + 3 * xyz[2];
                // Extrapolated outside the triangles: still the linear field.
                EXPECT_NEAR(got, want, 1e-9) << id;
            }
        }
        double got = -1;
        const double uv[2] = {0, 0};
        EXPECT_EQ(size_at(2, uv, &got, data), -1);
        EXPECT_EQ(size_at(-1, uv, &got, data), -1);
        norvane_sizemap_delete(made);
        norvane_sizemap_delete(host);
    }
}

TEST_F(SizemapTest, MapsOfAnotherModelAnswerByTheRankOfTheBuiltFaces)
{
    ASSERT_EQ(build(mixed_kinds()), 0);
    mesh2cad_context *context = session->mesh2cad;
    norvane_cad *output = norvane_cad_new(context->core);
    std::vector<int32_t> received;
    norvane_sizemap *host = norvane_sizemap_new(
        output, NORVANE_SIZEMAP_ISO_TAG, reinterpret_cast<norvane_generic_function>(tag_size), &received);
    norvane_sizemap *made = nullptr;
    ASSERT_EQ(mesh2cad_transfer_sizemap(context, host, output, &made), 0);
    norvane_generic_function fn = nullptr;
    void *data = nullptr;
    norvane_sizemap_get_function(made, &fn);
    norvane_sizemap_get_user_data(made, &data);
    const auto size_at = reinterpret_cast<norvane_sizemap_iso_cad_face_function>(fn);
    const double uv[2] = {0, 0};
    double size = -1;
    // Rank 1: the plane square (its owner tagged 2), rank 2: the flat patch
    // (tag 4); the polygonal face and the degenerate class have no rank.
    ASSERT_EQ(size_at(1, uv, &size, data), 0);
    EXPECT_DOUBLE_EQ(size, 0.2);
    ASSERT_EQ(size_at(2, uv, &size, data), 0);
    EXPECT_DOUBLE_EQ(size, 0.4);
    EXPECT_EQ(size_at(3, uv, &size, data), -1);
    EXPECT_EQ(received, (std::vector<int32_t>{2, 4}));
    norvane_sizemap_delete(made);
    // A type-14 map becomes a map of face settings.
    norvane_sizemap *settings = norvane_sizemap_new(
        output, NORVANE_SIZEMAP_GEOMETRIC_TAG, reinterpret_cast<norvane_generic_function>(tag_settings), &received);
    ASSERT_EQ(mesh2cad_transfer_sizemap(context, settings, cad, &made), 0);
    int32_t type = 0;
    norvane_sizemap_get_type(made, &type);
    EXPECT_EQ(type, NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE);
    norvane_sizemap_get_function(made, &fn);
    norvane_sizemap_get_user_data(made, &data);
    double angle = 0, chordal = 0, lo = 0, hi = 0;
    ASSERT_EQ(reinterpret_cast<norvane_sizemap_geometric_function>(fn)(-2, &angle, &chordal, &lo, &hi, data), 0);
    EXPECT_EQ(angle, 2.0);
    norvane_sizemap_delete(made);
    // Other types are refused.
    norvane_sizemap *xyz = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_XYZ, nullptr, nullptr);
    made = reinterpret_cast<norvane_sizemap *>(this);
    EXPECT_EQ(mesh2cad_transfer_sizemap(context, xyz, cad, &made), -1);
    EXPECT_EQ(made, nullptr);
    norvane_sizemap_delete(xyz);
    norvane_sizemap_delete(settings);
    norvane_sizemap_delete(host);
    norvane_cad_delete(output);
}

TEST_F(SizemapTest, AnExtrapolatedSizeBelowZeroAnswersTheSmallestCornerSize)
{
    ASSERT_EQ(build(nvtest::unit_square()), 0);
    mesh2cad_context *context = session->mesh2cad;
    vertex_sizes sizes{context, 0.0};
    norvane_sizemap *host = norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX,
                                                reinterpret_cast<norvane_generic_function>(vertex_size), &sizes);
    norvane_sizemap *made = nullptr;
    ASSERT_EQ(mesh2cad_transfer_sizemap(context, host, cad, &made), 0);
    norvane_generic_function fn = nullptr;
    void *data = nullptr;
    norvane_sizemap_get_function(made, &fn);
    norvane_sizemap_get_user_data(made, &data);
    // Far beyond the square on the side of small sizes.
    const double uv[2] = {-10, -10};
    double size = -1;
    ASSERT_EQ(reinterpret_cast<norvane_sizemap_iso_cad_face_function>(fn)(-1, uv, &size, data), 0);
    EXPECT_EQ(size, 1.0);
    norvane_sizemap_delete(made);
    norvane_sizemap_delete(host);
}

// ---- Allocation failures ----------------------------------------------------------

TEST_F(CreateTest, AllocationFailuresOverTheWholeBuildGiveMinus5WithoutLeaks)
{
    surface_mesh m = mixed_kinds();
    const int32_t a = m.vertex(-1, -1, 0), b = m.vertex(-2, -1, 0);
    m.edge(1, a);
    m.edge(a, b);
    ASSERT_TRUE(load(m));
    session->options.verbosity = 0;
    int32_t faces = -1;
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        norvane_cad *made = nullptr;
        norvane_dcad *made_dcad = nullptr;
        const int status = mesh2cad_build_cad(mesh, session, &made, &made_dcad);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        EXPECT_EQ(made == nullptr, status != 0);
        if (made) norvane_cad_get_face_count(made, &faces);
        norvane_dcad_delete(made_dcad);
        norvane_cad_delete(made);
        return status == 0;
    });
    EXPECT_GT(failures, 100);
    EXPECT_EQ(faces, 2);
}

}  // namespace
