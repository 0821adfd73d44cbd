// Size meshes of later passes: the build from a face's mesh store (with the
// quadrangle split), the point location with its neighbours and seed grid,
// the two interpolation rules and the patch mesher's size callbacks reading
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "sizing/aniso.h"
#include "sizing/face_size.h"
#include "sizing/size_mesh.h"
#include "support/sizing_fixture.h"
#include "support/test_util.h"

namespace {

using uv_point = std::array<double, 2>;
using element = std::array<int32_t, 6>;  // vertex count, A, B, C, D, tag

// An inner square of four nodes in a corner box [-1, 2]^2: two own
// triangles and eight outside triangles, all counter-clockwise.
const std::vector<uv_point> square_nodes = {{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75},
                                            {-1, -1},     {2, -1},      {2, 2},       {-1, 2}};
const std::vector<element> square_elements = {
    {3, 1, 2, 3, 0, 1}, {3, 1, 3, 4, 0, 1}, {3, 5, 6, 2, 0, 0}, {3, 5, 2, 1, 0, 0}, {3, 6, 7, 3, 0, 0},
    {3, 6, 3, 2, 0, 0}, {3, 7, 8, 4, 0, 0}, {3, 7, 4, 3, 0, 0}, {3, 8, 5, 1, 0, 0}, {3, 8, 1, 4, 0, 0}};

struct size_mesh_fixture : nvtest::sizing_fixture {
    void SetUp() override
    {
        nvtest::sizing_fixture::SetUp();
        load(nvtest::make_unit_square);
    }

    // Gives face 0 a mesh store of `nodes` (the last four are the corners,
    // uncounted) and `elements` (the first `own` its own), each counted node
    // a new model node at (u, v, 0) of size `size`.
    void give_store(const std::vector<uv_point> &nodes, const std::vector<element> &elements, int32_t own,
                    float size)
    {
        process_face *f = face();
        tarnel_process_cad *m = model();
        const int32_t n = static_cast<int32_t>(nodes.size()) - 4;
        face_mesh_store &store = f->mesh_store;
        ASSERT_EQ(face_mesh_reserve(&store, n + 4, static_cast<int32_t>(elements.size())), 0);
        ASSERT_EQ(face_int_array_reserve(f, n), 0);
        ASSERT_EQ(model_entries_reserve(m, n), 0);
        for (size_t k = 0; k < nodes.size(); ++k) {
            store.nodes[2 * k] = nodes[k][0];
            store.nodes[2 * k + 1] = nodes[k][1];
        }
        store.node_count = n;
        store.boundary_node_count = 0;
        for (int32_t k = 0; k < n; ++k) {
            const int32_t id = m->node_count++;
            const double xyz[3] = {nodes[k][0], nodes[k][1], 0.0};
            for (int c = 0; c < 3; ++c) m->node_coordinates[3 * id + c] = xyz[c];
            m->node_sizes[id] = aniso_size{};
            m->node_sizes[id].dir1[0] = size;  // the isotropic size
            f->node_indices[k] = id;
        }
        f->node_index_count = n;
        for (size_t e = 0; e < elements.size(); ++e)
            for (int i = 0; i < 6; ++i) store.elements[6 * e + i] = elements[e][i];
        store.element_count = static_cast<int32_t>(elements.size());
        store.kept_element_count = own;
    }

    face_size_mesh *size_mesh() const { return face()->mesh; }

    // The size mesh of the square, ready for queries.
    void square_size_mesh(float size)
    {
        give_store(square_nodes, square_elements, 2, size);
        ASSERT_EQ(face_size_mesh_build(face()), 0);
        ASSERT_NE(size_mesh(), nullptr);
        double lo[2], hi[2];
        ASSERT_EQ(patch_background_sizes(size_mesh(), lo, hi), 0);
        EXPECT_EQ(lo[0], -1.0);
        EXPECT_EQ(hi[1], 2.0);
    }

    int32_t locate(double u, double v, int32_t start = 0)
    {
        const double p[2] = {u, v};
        int32_t t = -1, steps = 0;
        EXPECT_EQ(size_mesh_locate(size_mesh(), p, start, &t, &steps), 0);
        return t;
    }

    bool inside(int32_t t, double u, double v) const
    {
        const face_mesh_store &s = size_mesh()->store;
        const int32_t *e = s.elements + 6 * (t - 1);
        for (int k = 0; k < 3; ++k) {
            const double *a = s.nodes + 2 * (e[1 + k] - 1), *b = s.nodes + 2 * (e[1 + (k + 1) % 3] - 1);
            if ((b[0] - a[0]) * (v - a[1]) - (b[1] - a[1]) * (u - a[0]) < -1e-12) return false;
        }
        return true;
    }
};

TEST_F(size_mesh_fixture, BuildTakesTheStoreWithNodeSizesAndSplitsQuadrangles)
{
    // A quadrangle (1, 2, 3, 4) with tag 7 and the outside triangles.
    std::vector<element> elements = {{4, 1, 2, 3, 4, 7}};
    elements.insert(elements.end(), square_elements.begin() + 2, square_elements.end());
    for (bool patch_mesher : {true, false}) {
        SCOPED_TRACE(patch_mesher);
        if (patch_mesher)
            process()->options |= PROCESS_USE_PATCH_MESHER;
        else
            process()->options &= ~static_cast<uint32_t>(PROCESS_USE_PATCH_MESHER);
        face_size_mesh_release(face());
        face()->node_index_count = 0;
        give_store(square_nodes, elements, 1, 0.3f);
        ASSERT_EQ(face_size_mesh_build(face()), 0);
        ASSERT_NE(size_mesh(), nullptr);
        EXPECT_EQ(face()->mesh_store.nodes, nullptr);  // taken over
        const face_mesh_store &s = size_mesh()->store;
        EXPECT_EQ(size_mesh()->sizes[2].dir1[0], 0.3f);
        EXPECT_EQ(size_mesh()->xyz[3 * 2], 0.75);
        if (patch_mesher) {
            ASSERT_EQ(s.element_count, 10);
            EXPECT_EQ((element{s.elements[0], s.elements[1], s.elements[2], s.elements[3], s.elements[4], s.elements[5]}),
                      (element{3, 1, 2, 3, 0, 7}));
            const int32_t *added = s.elements + 6 * 9;
            EXPECT_EQ((element{added[0], added[1], added[2], added[3], added[4], added[5]}), (element{3, 1, 3, 4, 0, 7}));
        } else {
            EXPECT_EQ(s.element_count, 9);
            EXPECT_EQ(s.elements[0], 4);
        }
    }
}

TEST_F(size_mesh_fixture, SplitGrowsAFullElementTableByOneAtLeast)
{
    // A single quadrangle in a table of room for one: half of one element is
    // none, and the split must still make room.
    give_store(square_nodes, {{4, 1, 2, 3, 4, 7}}, 1, 0.3f);
    face_mesh_store &store = face()->mesh_store;
    ASSERT_EQ(face_mesh_resize(&store, 0, 1), 0);
    ASSERT_EQ(store.element_capacity, 1);
    process()->options |= PROCESS_USE_PATCH_MESHER;
    ASSERT_EQ(face_size_mesh_build(face()), 0);
    const face_mesh_store &s = size_mesh()->store;
    ASSERT_EQ(s.element_count, 2);
    EXPECT_GE(s.element_capacity, 2);
    EXPECT_EQ(s.elements[6 + 3], 4);
}

TEST_F(size_mesh_fixture, ModelBuildTakesTheFacesToMeshOnly)
{
    give_store(square_nodes, square_elements, 2, 0.3f);
    face()->flags &= ~uint32_t(PROCESS_FACE_TO_MESH);
    ASSERT_EQ(model_size_meshes_build(model()), 0);
    EXPECT_EQ(size_mesh(), nullptr);
    face()->flags |= PROCESS_FACE_TO_MESH;
    ASSERT_EQ(model_size_meshes_build(model()), 0);
    EXPECT_NE(size_mesh(), nullptr);
}

TEST_F(size_mesh_fixture, AFaceWithoutElementsGetsNoSizeMesh)
{
    give_store(square_nodes, {}, 0, 0.3f);
    ASSERT_EQ(face_size_mesh_build(face()), 0);
    EXPECT_EQ(size_mesh(), nullptr);
    EXPECT_NE(face()->mesh_store.nodes, nullptr);  // the store stays with the face
}

TEST_F(size_mesh_fixture, LocationFindsTheHoldingTriangleFromAnyStart)
{
    square_size_mesh(0.3f);
    const int32_t E = size_mesh()->store.element_count;
    for (double u = -0.95; u < 2.0; u += 0.1)
        for (double v = -0.93; v < 2.0; v += 0.1) {
            const int32_t t = locate(u, v);
            ASSERT_GE(t, 1) << u << " " << v;
            EXPECT_TRUE(inside(t, u, v)) << u << " " << v;
            for (int32_t start = 1; start <= E; ++start) EXPECT_EQ(inside(locate(u, v, start), u, v), true);
        }
    // Beyond the corner box the walk reaches the border.
    EXPECT_EQ(locate(3.0, 0.5), 0);
    EXPECT_EQ(locate(0.5, -5.0, 1), 0);
}

TEST_F(size_mesh_fixture, ThreeTrianglesOnOneEdgeFormACycleOfNeighbours)
{
    // Triangles 1, 2, 3 on the edge (1, 2), the corners unused by them.
    const std::vector<uv_point> nodes = {{0, 0}, {1, 0}, {0.5, 1}, {0.5, -1}, {0.5, 2}, {-3, -3}, {3, -3}, {3, 3}, {-3, 3}};
    const std::vector<element> elements = {{3, 1, 2, 3, 0, 1}, {3, 2, 1, 4, 0, 1}, {3, 1, 2, 5, 0, 1}};
    give_store(nodes, elements, 3, 1.0f);
    ASSERT_EQ(face_size_mesh_build(face()), 0);
    double lo[2], hi[2];
    ASSERT_EQ(patch_background_sizes(size_mesh(), lo, hi), 0);
    const int32_t *nb = size_mesh()->neighbours;
    // Local edge of (1, 2) in each: 2 in triangles 1 and 3 (A, B), 2 in
    // triangle 2 ((B, A) is its edge A, B as well).
    std::vector<int32_t> seen;
    int32_t t = 1;
    for (int step = 0; step < 3; ++step) {
        seen.push_back(t);
        t = nb[3 * t + 2];
    }
    EXPECT_EQ(t, 1);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int32_t>{1, 2, 3}));
    // Edges used once have no neighbour.
    EXPECT_EQ(nb[3 * 1 + 0], 0);
}

TEST_F(size_mesh_fixture, IsotropicInterpolationIsTheSmallestGrownNodeSize)
{
    square_size_mesh(0.3f);
    face_size_mesh *m = size_mesh();
    tarnel_process_params *P = params();
    P->gradation = 1.2;
    P->log_gradation = std::log(1.2);
    const double L = P->log_gradation;
    // Own triangle 1 = (1, 2, 3); node 1 of size 1 at distance 1, node 2 of
    // size 0.5 at distance 3, node 3 made a corner-like far node of huge size.
    m->sizes[0].dir1[0] = 1.0f;
    m->sizes[1].dir1[0] = 0.5f;
    m->sizes[2].dir1[0] = 1e30f;
    const double X[3] = {0, 0, 0};
    const double at1[3] = {1, 0, 0}, at2[3] = {0, 3, 0};
    std::copy(at1, at1 + 3, m->xyz);
    std::copy(at2, at2 + 3, m->xyz + 3);
    P->max_size = 100.0;
    EXPECT_FLOAT_EQ(size_mesh_iso_size_at(m, P, X, 1), static_cast<float>(std::min(1 + L, 0.5 + 3 * L)));
    P->max_size = 0.9;
    EXPECT_FLOAT_EQ(size_mesh_iso_size_at(m, P, X, 1), 0.9f);
    // A triangle of corners only answers max_size.
    const int32_t corners[4] = {3, 5, 6, 7};
    std::copy(corners, corners + 4, m->store.elements + 6 * 2);
    EXPECT_FALSE(size_mesh_triangle_has_nodes(m, 3));
    EXPECT_FLOAT_EQ(size_mesh_iso_size_at(m, P, X, 3), 0.9f);
}

TEST_F(size_mesh_fixture, MetricInterpolationIntersectsTheGrownRecords)
{
    square_size_mesh(0.3f);
    face_size_mesh *m = size_mesh();
    tarnel_process_params *P = params();
    P->log_gradation = std::log(2.0);
    for (int32_t k = 0; k < m->store.node_count; ++k) aniso_set_isotropic(&m->sizes[k], 0.3);
    aniso_size evaluated, copy;
    aniso_set_isotropic(&evaluated, 10.0);
    const double X[3] = {0.5, 0.25, 0};  // on the edge (1, 2): 0.25 from both
    ASSERT_EQ(size_mesh_metric_at(m, P, X, 1, &evaluated, &copy), 0);
    const double expected = 0.3 + std::log(2.0) * 0.25;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(copy.h[c], expected, 1e-6);
    EXPECT_EQ(std::memcmp(&copy, &evaluated, sizeof copy), 0);
}

TEST_F(size_mesh_fixture, CallbacksOfALaterPassReadTheSizeMesh)
{
    square_size_mesh(0.3f);
    tarnel_process_params *P = params();
    P->gradation = 1.5;
    P->log_gradation = std::log(1.5);
    P->max_size = 10.0;
    surface_point inner = point_of(face(), 0.5, 0.5);
    double h = 0;
    ASSERT_EQ(patch_size_callback_iso(&inner, &h, face()), 0);
    // At the centre every node is sqrt(0.125) away.
    EXPECT_NEAR(h, 0.3 + std::log(1.5) * std::sqrt(0.125), 1e-6);
    EXPECT_GE(inner.hint, 1);
    EXPECT_LE(inner.hint, 2);
    // A point in the outside triangles next to the nodes, and one beyond
    // the box.
    surface_point near = point_of(face(), 0.9, 0.5);
    ASSERT_EQ(patch_size_callback_iso(&near, &h, face()), 0);
    EXPECT_NEAR(h, 0.3 + std::log(1.5) * std::sqrt(0.15 * 0.15 + 0.25 * 0.25), 1e-6);
    surface_point far = point_of(face(), 5.0, 0.5);
    ASSERT_EQ(patch_size_callback_iso(&far, &h, face()), 0);
    EXPECT_DOUBLE_EQ(h, P->max_size);
    EXPECT_EQ(patch_size_callback_iso(nullptr, &h, face()), -1);

    P->param_options |= PROCESS_PARAM_ANISOTROPIC;
    for (int32_t k = 0; k < size_mesh()->store.node_count; ++k) aniso_set_isotropic(&size_mesh()->sizes[k], 0.3);
    double record[9];
    surface_point again = point_of(face(), 5.0, 0.5);
    ASSERT_EQ(patch_size_callback_aniso(&again, record, face()), 0);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(static_cast<float>(record[6 + c]), static_cast<float>(P->max_size));
    EXPECT_EQ(record[0], 1.0);
    surface_point centre = point_of(face(), 0.5, 0.5);
    ASSERT_EQ(patch_size_callback_aniso(&centre, record, face()), 0);
    for (int c = 0; c < 3; ++c) EXPECT_LE(record[6 + c], 0.3 + std::log(1.5) * std::sqrt(0.125) + 1e-6);
    EXPECT_EQ(patch_size_callback_aniso(nullptr, record, face()), -1);
}

TEST_F(size_mesh_fixture, AllocationFailuresLeaveTheFaceWhole)
{
    std::vector<element> elements = {{4, 1, 2, 3, 4, 7}};
    elements.insert(elements.end(), square_elements.begin() + 2, square_elements.end());
    process()->options |= PROCESS_USE_PATCH_MESHER;
    give_store(square_nodes, elements, 1, 0.3f);
    const int64_t met = nvtest::for_each_allocation_failure([&]() {
        int status = face_size_mesh_build(face());
        double lo[2], hi[2];
        if (status == 0) {
            EXPECT_NE(size_mesh(), nullptr);
            status = patch_background_sizes(size_mesh(), lo, hi);
        } else {
            EXPECT_EQ(status, -5);
            EXPECT_EQ(size_mesh(), nullptr);
            EXPECT_NE(face()->mesh_store.nodes, nullptr);
        }
        EXPECT_TRUE(status == 0 || status == -5) << status;
        const bool done = status == 0;
        // Put the store back for the next run.
        if (size_mesh()) {
            face_mesh_store &store = face()->mesh_store;
            norvane_free(store.nodes);
            norvane_free(store.elements);
            store = size_mesh()->store;
            size_mesh()->store = face_mesh_store{};
            face_size_mesh_release(face());
            for (int32_t e = 0; e < 9; ++e)
                for (int i = 0; i < 6; ++i) store.elements[6 * e + i] = elements[e][i];
            store.element_count = 9;
        }
        return done;
    });
    EXPECT_GT(met, 0);
}

}  // namespace
