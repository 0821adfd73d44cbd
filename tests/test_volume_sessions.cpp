// The volume mesher library's sessions: the tetrahedralisation of a vertex
// cloud (checked by its volume, its orientation and the empty circumspheres
// of its tetrahedra) and the proximity sizes of a surface mesh.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "norvane/context.h"
#include "norvane/kelvo.h"
#include "norvane/mesh.h"
#include "norvane/proximity.h"
#include "support/leak_fixture.h"
#include "support/test_util.h"

namespace {

using point = std::array<double, 3>;

// Gives each test a fresh context, the owner that the meshes and sessions below are created from.
// The base's SetUp runs first and its TearDown last, so the whole life of the context lies between
// the two; a derived fixture must keep that nesting.
struct volume_fixture : nvtest::leak_fixture {
    norvane_context *context = nullptr;
    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
    }
    void TearDown() override
    {
        norvane_context_delete(context);
        nvtest::leak_fixture::TearDown();
    }

    // A mesh of the points and triangles (vertex numbers from 1), or null.
    norvane_mesh *mesh_of(const std::vector<point> &points, const std::vector<std::array<int32_t, 3>> &triangles = {})
    {
        norvane_mesh *m = norvane_mesh_new_in_memory(context);
        if (!m) return nullptr;
        // Both counts are set before any coordinates or corners are written. The first failing
        // call clears `ok`, which also stops the two loops, and an empty triangle list simply
        // leaves a bare vertex cloud.
        bool ok = norvane_mesh_set_vertex_count(m, static_cast<int32_t>(points.size())) == 0 &&
                  norvane_mesh_set_triangle_count(m, static_cast<int32_t>(triangles.size())) == 0;
        // The lists count from 0 and the library from 1, so points[0] becomes vertex 1.
        for (size_t i = 0; i < points.size() && ok; ++i)
            ok = norvane_mesh_set_vertex_coordinates(m, static_cast<int32_t>(i + 1), points[i].data()) == 0;
        for (size_t t = 0; t < triangles.size() && ok; ++t)
            ok = norvane_mesh_set_triangle_vertices(m, static_cast<int32_t>(t + 1), triangles[t].data()) == 0;
        if (!ok) {
            // A half-filled mesh is deleted here, so the caller owns either a complete mesh or
            // nothing.
            norvane_mesh_delete(m);
            return nullptr;
        }
        return m;
    }
};

// ---- Tetrahedralisation ---------------------------------------------------------

struct tet_result {
    // Starts as a failure, so a result that was never filled in cannot pass for a success.
    int status = -1;
    // Corner numbers count from 1, in the order in which the volume mesh lists its tetrahedra. The
    // grid test compares two of these lists whole, so they must not be sorted here.
    std::vector<std::array<int32_t, 4>> tets;
    int32_t vertex_count = 0;
};

// A sixth of the determinant of the three edges leaving the first corner; positive when the fourth
// corner lies on the side to which (b - a) x (c - a) points. For the corners (0,0,0), (1,0,0),
// (0,1,0), (0,0,1) it gives 1/6, and swapping any two of them gives -1/6. The numbers in `t` must
// run from 1 to p.size(), as nothing checks them before they index `p`.
double signed_volume(const std::vector<point> &p, const std::array<int32_t, 4> &t)
{
    const point &a = p[t[0] - 1], &b = p[t[1] - 1], &c = p[t[2] - 1], &d = p[t[3] - 1];
    const double u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    const double w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
            u[2] * (v[0] * w[1] - v[1] * w[0])) /
           6.0;
}

// Centre and radius of the circumsphere of a tetrahedron.
bool circumsphere(const std::vector<point> &p, const std::array<int32_t, 4> &t, point *centre, double *radius)
{
    const point &a = p[t[0] - 1];
    double A[3][3], r[3];
    // A centre x that is as far from `a` as from `q` satisfies 2 (q - a) . x = |q|^2 - |a|^2. The
    // three other corners give three such rows. For the unit corner tetrahedron A is twice the
    // identity and r is (1, 1, 1), so the centre is (0.5, 0.5, 0.5) and the radius the root of
    // 0.75.
    for (int i = 0; i < 3; ++i) {
        const point &q = p[t[i + 1] - 1];
        r[i] = 0;
        for (int c = 0; c < 3; ++c) {
            A[i][c] = 2 * (q[c] - a[c]);
            r[i] += q[c] * q[c] - a[c] * a[c];
        }
    }
    // Equals 48 times the signed volume, since each row is twice an edge.
    const double det = A[0][0] * (A[1][1] * A[2][2] - A[1][2] * A[2][1]) -
                       A[0][1] * (A[1][0] * A[2][2] - A[1][2] * A[2][0]) +
                       A[0][2] * (A[1][0] * A[2][1] - A[1][1] * A[2][0]);
    // Only an exactly zero determinant is refused, with the outputs left untouched. A nearly flat
    // tetrahedron passes and gets a very large sphere.
    if (det == 0) return false;
    for (int c = 0; c < 3; ++c) {
        // Cramer's rule: M is A with column c replaced by the right-hand side, and its determinant
        // over `det` is coordinate c of the centre.
        double M[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) M[i][j] = j == c ? r[i] : A[i][j];
        (*centre)[c] = (M[0][0] * (M[1][1] * M[2][2] - M[1][2] * M[2][1]) -
                        M[0][1] * (M[1][0] * M[2][2] - M[1][2] * M[2][0]) +
                        M[0][2] * (M[1][0] * M[2][1] - M[1][1] * M[2][0])) /
                       det;
    }
    *radius = std::sqrt(std::pow((*centre)[0] - a[0], 2) + std::pow((*centre)[1] - a[1], 2) +
                        std::pow((*centre)[2] - a[2], 2));
    return true;
}

struct kelvo_fixture : volume_fixture {
    // Runs a whole session over a bare point cloud and copies the outcome into plain data, so that
    // no library object outlives the call. The status is that of the first call that failed, or 0.
    tet_result tetrahedralise(const std::vector<point> &points)
    {
        tet_result r;
        norvane_mesh *surface = mesh_of(points);
        norvane_kelvo_session *session = norvane_kelvo_session_new(context);
        norvane_mesh *volume = nullptr;
        if (!surface || !session) {
            // The same code that the allocation test accepts from the session calls, so a null
            // mesh or session counts there as an ordinary failed allocation.
            r.status = -5;
        } else {
            // Each step runs only if the one before it answered 0. The parameters and the surface
            // go in before the meshing, and the result can be fetched only after it.
            r.status = norvane_kelvo_set_param(session, "verbose", "0");
            if (r.status == 0) r.status = norvane_kelvo_set_param(session, "force_output_mesh", "yes");
            if (r.status == 0) r.status = norvane_kelvo_set_surface_mesh(session, surface);
            if (r.status == 0) r.status = norvane_kelvo_mesh_before_boundary_integrity(session);
            if (r.status == 0) r.status = norvane_kelvo_get_mesh(session, &volume);
        }
        // `volume` is read only after success; on the other paths it may still be null.
        if (r.status == 0) {
            int32_t n = 0;
            EXPECT_EQ(norvane_mesh_get_vertex_count(volume, &r.vertex_count), 0);
            EXPECT_EQ(norvane_mesh_get_tetrahedron_count(volume, &n), 0);
            for (int32_t t = 1; t <= n; ++t) {
                std::array<int32_t, 4> v{};
                EXPECT_EQ(norvane_mesh_get_tetrahedron_vertices(volume, t, v.data()), 0);
                r.tets.push_back(v);
            }
            for (size_t i = 0; i < points.size(); ++i) {
                double xyz[3];
                EXPECT_EQ(norvane_mesh_get_vertex_coordinates(volume, static_cast<int32_t>(i + 1), xyz), 0);
                EXPECT_EQ(xyz[0], points[i][0]);
                EXPECT_EQ(xyz[2], points[i][2]);
            }
        }
        // Reached on success and failure alike, so these calls may be given null. The volume mesh
        // is deleted apart from the session it was fetched from.
        norvane_mesh_delete(volume);
        norvane_kelvo_session_delete(session);
        norvane_mesh_delete(surface);
        return r;
    }

    // Positive tetrahedra filling `volume`, none with a point strictly inside
    // its circumsphere.
    void expect_delaunay(const std::vector<point> &points, const tet_result &r, double volume)
    {
        // A failed ASSERT leaves only this helper; the calling test carries on with its next line.
        ASSERT_EQ(r.status, 0);
        double total = 0;
        int inverted = 0, occupied = 0;
        for (const auto &t : r.tets) {
            // The corner numbers of the volume mesh index the input points directly, which relies
            // on the mesher keeping the input numbering.
            const double v = signed_volume(points, t);
            // Written as a negation so that a flat tetrahedron and a NaN volume are counted along
            // with the negative ones.
            inverted += !(v > 0);
            total += v;
            point c;
            double radius = 0;
            ASSERT_TRUE(circumsphere(points, t, &c, &radius));
            for (const point &q : points) {
                const double d = std::sqrt(std::pow(q[0] - c[0], 2) + std::pow(q[1] - c[1], 2) + std::pow(q[2] - c[2], 2));
                // The corners themselves, and any cospherical neighbours, lie at the radius up to
                // rounding, so a point counts as inside only when it is nearer by more than a
                // millionth of the radius. For a grid cell of side 0.25 the radius is about 0.2165
                // and the margin about 2e-7.
                occupied += d < radius * (1 - 1e-6);
            }
        }
        EXPECT_EQ(inverted, 0);
        EXPECT_EQ(occupied, 0) << "points strictly inside circumspheres";
        // With every volume positive, a gap makes the sum too small and an overlap makes it too
        // large. The tolerance is relative: 8e-9 for the cube of volume 8.
        EXPECT_NEAR(total, volume, 1e-9 * volume);
    }
};

// A regular grid: every cell's eight corners are cospherical, the worst case
// of the tie rule.
std::vector<point> grid_points(int n, double h)
{
    // The last coordinate runs fastest, so point (i, j, k) gets the vertex number i*n*n + j*n + k
    // + 1. With n = 2 and h = 1, vertex 4 is (0, 1, 1).
    std::vector<point> p;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < n; ++k) p.push_back({i * h, j * h, k * h});
    return p;
}

TEST_F(kelvo_fixture, CospherialGridGivesAnEmptySphereFillingOfTheCube)
{
    // Multiples of 0.25 are exact in binary, so the eight corners of each of the 64 cells tie
    // exactly and not just nearly. The cube spans 4 x 0.25 = 1 on each axis.
    const std::vector<point> points = grid_points(5, 0.25);
    const tet_result r = tetrahedralise(points);
    expect_delaunay(points, r, 1.0);
    // 5 x 5 x 5 input points and no more: the mesher must not add vertices of its own.
    EXPECT_EQ(r.vertex_count, 125);
    // Deterministic: the same tetrahedra in the same order.
    const tet_result again = tetrahedralise(points);
    EXPECT_EQ(again.tets, r.tets);
}

TEST_F(kelvo_fixture, ScatteredPointsInACubeGiveADelaunayFilling)
{
    // The eight corners of the cube come first, which fixes the hull and so the expected volume of
    // 8 wherever the scattered points fall.
    std::vector<point> points = grid_points(2, 2.0);
    uint32_t x = 12345;
    // A linear congruential generator that wraps modulo 2^32 through its unsigned type. Dropping
    // the low 8 bits leaves 24, and dividing by 2^24 gives a value in [0, 1). The fixed start
    // yields the same cloud on every run.
    auto next = [&]() {
        x = x * 1664525u + 1013904223u;
        return (x >> 8) / 16777216.0;
    };
    // A braced list is evaluated from left to right, so x, y and z take successive values in a
    // fixed order.
    for (int i = 0; i < 400; ++i) points.push_back({2 * next(), 2 * next(), 2 * next()});
    const tet_result r = tetrahedralise(points);
    expect_delaunay(points, r, 8.0);
    // Every point is a corner of some tetrahedron.
    std::vector<int> used(points.size() + 1, 0);
    // `used` has one slot more than there are points, so vertex numbers index it directly and slot
    // 0 stays unused.
    for (const auto &t : r.tets)
        for (int32_t v : t) used[v] = 1;
    for (size_t i = 1; i <= points.size(); ++i) EXPECT_TRUE(used[i]) << i;
}

TEST_F(kelvo_fixture, DuplicatesAreLeftOutAndAPlaneGivesNoTetrahedron)
{
    std::vector<point> points = grid_points(2, 1.0);
    // The copy of points[3], which is vertex 4, becomes vertex 9. It may stay in the cloud for the
    // sphere test, because it lies on the spheres of its twin and not inside them.
    points.push_back(points[3]);
    const tet_result r = tetrahedralise(points);
    expect_delaunay(points, r, 1.0);
    bool smaller_used = false;
    for (const auto &t : r.tets)
        for (int32_t v : t) {
            EXPECT_NE(v, 9);  // the twin of 4 with the larger number
            smaller_used |= v == 4;
        }
    EXPECT_TRUE(smaller_used);

    // Five points in the plane z = 0 enclose no volume. The answer is a success with an empty
    // list, not an error.
    const tet_result flat = tetrahedralise({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0.5, 0.3, 0}});
    EXPECT_EQ(flat.status, 0);
    EXPECT_TRUE(flat.tets.empty());
}

TEST_F(kelvo_fixture, RefusesBadArgumentsAndUnknownParameters)
{
    norvane_kelvo_session *session = norvane_kelvo_session_new(context);
    ASSERT_NE(session, nullptr);
    norvane_mesh *out = nullptr;
    EXPECT_EQ(norvane_kelvo_session_new(nullptr), nullptr);
    // With no surface mesh set there is nothing to mesh, and without a meshing run there is
    // nothing to fetch; both answer -1.
    EXPECT_EQ(norvane_kelvo_mesh_before_boundary_integrity(session), -1);
    EXPECT_EQ(norvane_kelvo_get_mesh(session, &out), -1);
    EXPECT_EQ(norvane_kelvo_set_param(session, "debug", "1"), 0);
    // A bad value for a known name and an unknown name get the same -1, so the caller cannot tell
    // them apart by the code.
    EXPECT_EQ(norvane_kelvo_set_param(session, "debug", "x"), -1);
    EXPECT_EQ(norvane_kelvo_set_param(session, "force_output_mesh", "maybe"), -1);
    EXPECT_EQ(norvane_kelvo_set_param(session, "optimisation", "1"), -1);
    EXPECT_EQ(norvane_kelvo_set_surface_mesh(session, nullptr), -1);
    norvane_mesh *bad = mesh_of({{0, 0, 0}, {NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    ASSERT_NE(bad, nullptr);
    // Attaching accepts the NaN coordinate; it is the meshing step that refuses it.
    EXPECT_EQ(norvane_kelvo_set_surface_mesh(session, bad), 0);
    EXPECT_EQ(norvane_kelvo_mesh_before_boundary_integrity(session), -1);
    norvane_mesh_delete(bad);
    // A session left attached goes with its context.
}

TEST_F(kelvo_fixture, AllocationFailuresLeaveNothing)
{
    const std::vector<point> points = grid_points(3, 0.5);
    // The callback repeats the entire path from mesh to clean-up and answers true once it gets
    // through with status 0. Any code other than 0 or -5 would mean that a failed allocation was
    // reported as something else.
    const int64_t met = nvtest::for_each_allocation_failure([&]() {
        const tet_result r = tetrahedralise(points);
        EXPECT_TRUE(r.status == 0 || r.status == -5) << r.status;
        return r.status == 0;
    });
    // Guards against an empty pass in which no allocation failure was met at all.
    EXPECT_GT(met, 0);
}

// ---- Proximity ----------------------------------------------------------------------

struct proximity_fixture : volume_fixture {
    // A square [0, s]^2 at height z, n x n vertices, triangulated, appended
    // to the lists.
    static void add_square(std::vector<point> *p, std::vector<std::array<int32_t, 3>> *t, double z, int n,
                           double s = 1.0, bool up = true)
    {
        // Vertices already in the list shift the numbers of this square, so several squares can
        // share one mesh. `n` must be at least 2, since the spacing divides by n - 1.
        const int32_t base = static_cast<int32_t>(p->size());
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) p->push_back({s * i / (n - 1), s * j / (n - 1), z});
        for (int i = 0; i + 1 < n; ++i)
            for (int j = 0; j + 1 < n; ++j) {
                // The corners of one cell: b is a step in x from a, d a step in y, and c both.
                // With base 25 and n = 5 the first cell has a = 26, b = 31, c = 32, d = 27.
                const int32_t a = base + i * n + j + 1, b = a + n, c = b + 1, d = a + 1;
                // The order a, b, c turns from x towards y, so the normal points to +z; the other
                // branch swaps two corners of each triangle and points it to -z.
                if (up) {
                    t->push_back({a, b, c});
                    t->push_back({a, c, d});
                } else {
                    t->push_back({a, c, b});
                    t->push_back({a, d, c});
                }
            }
    }

    // Sizes per vertex, or an empty list with the status.
    std::vector<double> sizes(const std::vector<point> &p, const std::vector<std::array<int32_t, 3>> &t,
                              const char *layers, int *status)
    {
        std::vector<double> out;
        norvane_mesh *m = mesh_of(p, t);
        norvane_proximity_session *session = norvane_proximity_session_new(context);
        *status = (!m || !session) ? -5 : 0;
        // A null `layers` leaves the parameter unset, so the session works with its own default.
        if (*status == 0 && layers) *status = norvane_proximity_set_param(session, "nb_layer", layers);
        if (*status == 0) *status = norvane_proximity_set_surface_mesh(session, m);
        if (*status == 0) *status = norvane_proximity_compute(session);
        // Vertex v ends up at index v - 1. The loop stops at the first failing status, so callers
        // check the status before they use the list.
        for (int32_t v = 1; *status == 0 && v <= static_cast<int32_t>(p.size()); ++v) {
            double h = 0;
            *status = norvane_proximity_get_vertex_size(session, v, &h);
            out.push_back(h);
        }
        // The session goes before the mesh that was attached to it.
        norvane_proximity_session_delete(session);
        norvane_mesh_delete(m);
        return out;
    }
};

TEST_F(proximity_fixture, ParallelSquaresSeeEachOtherThroughTheGap)
{
    std::vector<point> p;
    std::vector<std::array<int32_t, 3>> t;
    // The lower square faces up and the upper one down, so both normals point into the gap of 0.1.
    add_square(&p, &t, 0.0, 5, 1.0, true);
    add_square(&p, &t, 0.1, 5, 1.0, false);
    for (const char *layers : {"1", "4"}) {
        int status = -1;
        const std::vector<double> h = sizes(p, t, layers, &status);
        ASSERT_EQ(status, 0);
        // The gap is shared among the layers: 0.1 for one layer, 0.025 for four. Border vertices
        // must get the same size as inner ones.
        const double expected = 0.1 / std::atoi(layers);
        for (size_t v = 0; v < h.size(); ++v) EXPECT_NEAR(h[v], expected, 1e-12) << v;
    }
}

TEST_F(proximity_fixture, WithoutAFacingSurfaceTheSizeIsTheDiagonal)
{
    std::vector<point> p;
    std::vector<std::array<int32_t, 3>> t;
    add_square(&p, &t, 0.0, 4);
    p.push_back({3, 3, 3});  // a vertex without a triangle
    int status = -1;
    const std::vector<double> h = sizes(p, t, nullptr, &status);
    ASSERT_EQ(status, 0);
    // The lone vertex stretches the bounding box to run from (0,0,0) to (3,3,3), so the diagonal
    // is the root of 3 x 9, about 5.196, and not the root of 2 of the square alone.
    const double diagonal = std::sqrt(27.0);
    for (double s : h) EXPECT_DOUBLE_EQ(s, diagonal);

    // Two coincident squares: the hits at distance 0 are the vertex's own
    // surface, and no size is 0.
    std::vector<point> q;
    std::vector<std::array<int32_t, 3>> u;
    add_square(&q, &u, 0.0, 3);
    add_square(&q, &u, 0.0, 3);
    const std::vector<double> g = sizes(q, u, nullptr, &status);
    ASSERT_EQ(status, 0);
    for (double s : g) EXPECT_GT(s, 0.0);
}

TEST_F(proximity_fixture, ACubeVertexSeesTheOppositeFace)
{
    // The six faces of the unit cube, outward, 3 x 3 vertices each (the
    // edges' vertices repeated per face, as separate patches).
    std::vector<point> p;
    std::vector<std::array<int32_t, 3>> t;
    // The bottom faces down and the top faces up, so each lies behind the other's normal. Together
    // with the parallel squares above, this requires the size to be measured on both sides of a
    // surface.
    add_square(&p, &t, 0.0, 3, 1.0, false);
    add_square(&p, &t, 1.0, 3, 1.0, true);
    int status = -1;
    const std::vector<double> h = sizes(p, t, nullptr, &status);
    ASSERT_EQ(status, 0);
    // In a 3 x 3 square the centre is i = j = 1, index 1*3 + 1 = 4; the top starts at index 9,
    // hence 13 on the next line.
    EXPECT_NEAR(h[4], 1.0, 1e-12);   // the centre of the bottom
    EXPECT_NEAR(h[13], 1.0, 1e-12);  // the centre of the top
}

TEST_F(proximity_fixture, RefusesBadArgumentsAndWritesTheSizes)
{
    norvane_proximity_session *session = norvane_proximity_session_new(context);
    ASSERT_NE(session, nullptr);
    double h = 0;
    EXPECT_EQ(norvane_proximity_compute(session), -1);
    EXPECT_EQ(norvane_proximity_get_vertex_size(session, 1, &h), -1);
    EXPECT_EQ(norvane_proximity_set_param(session, "nb_layer", "0"), -1);
    EXPECT_EQ(norvane_proximity_set_param(session, "gradation", "-1"), -1);
    EXPECT_EQ(norvane_proximity_set_param(session, "layers", "2"), -1);
    // Every known name accepts "2", and the values stay set for the computation below.
    for (const char *name : {"verbose", "debug", "holes", "mark_intersections", "gradation", "nb_layer"})
        EXPECT_EQ(norvane_proximity_set_param(session, name, "2"), 0) << name;
    std::vector<point> p;
    std::vector<std::array<int32_t, 3>> t;
    add_square(&p, &t, 0.0, 2);
    norvane_mesh *m = mesh_of(p, t);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(norvane_proximity_set_surface_mesh(session, m), 0);
    ASSERT_EQ(norvane_proximity_compute(session), 0);
    // The square has vertices 1 to 4, so 0 and 5 are the nearest numbers outside the range on
    // either side.
    EXPECT_EQ(norvane_proximity_get_vertex_size(session, 0, &h), -1);
    EXPECT_EQ(norvane_proximity_get_vertex_size(session, 5, &h), -1);
    nvtest::temp_dir dir;
    ASSERT_EQ(norvane_proximity_write_vertex_sizes(session, dir.file("sizes.bb").c_str()), 0);
    const std::string text = nvtest::read_file(dir.file("sizes.bb"));
    // The last character is the first digit of the first size. Nothing faces the square, so that
    // size is its diagonal, 1.414..., and the two layers set above must not halve it to 0.707.
    EXPECT_EQ(text.substr(0, 9), "3 1 4 2\n1");
    EXPECT_EQ(norvane_proximity_write_vertex_sizes(session, (dir.path + "/none/x.bb").c_str()), -1);
    // A triangle on a vertex out of range is refused.
    ASSERT_EQ(norvane_mesh_set_triangle_vertices(m, 1, std::array<int32_t, 3>{1, 2, 9}.data()), 0);
    // The setter took vertex 9 of 4 without complaint, so the range is checked by the computation.
    // It sees an edit made after the mesh was attached, so the mesh must stay alive for as long as
    // the session may compute.
    EXPECT_EQ(norvane_proximity_compute(session), -1);
    norvane_proximity_session_delete(session);
    norvane_mesh_delete(m);
}

TEST_F(proximity_fixture, AllocationFailuresLeaveNothing)
{
    std::vector<point> p;
    std::vector<std::array<int32_t, 3>> t;
    add_square(&p, &t, 0.0, 3, 1.0, true);
    add_square(&p, &t, 0.5, 3, 1.0, false);
    const int64_t met = nvtest::for_each_allocation_failure([&]() {
        int status = -1;
        // Only the status matters here; the returned sizes are dropped.
        sizes(p, t, "2", &status);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        return status == 0;
    });
    EXPECT_GT(met, 0);
}

}  // namespace
