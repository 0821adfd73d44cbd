// Sizes and metrics at face, edge, wire and vertex points from the size
// modes and the host's size functions; size sources; the patch-mesher
// callbacks on worker threads.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "sizing/aniso.h"
#include "sizing/curvature.h"
#include "sizing/edge_size.h"
#include "sizing/face_size.h"
#include "sizing/size_sources.h"
#include "support/sizing_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::sizing_fixture;

struct uv2 {
    double v[2];
    operator const double *() const { return v; }
};

// Host answers: a value and a status per function, in the user data.
struct answer {
    double value;
    int status;
};
int face_size(int32_t, const double *, double *size, void *data)
{
    *size = static_cast<answer *>(data)->value;
    return static_cast<answer *>(data)->status;
}
int xyz_size(const double *, double *size, void *data)
{
    *size = static_cast<answer *>(data)->value;
    return static_cast<answer *>(data)->status;
}
int edge_size(int32_t, double, double *size, void *data)
{
    *size = static_cast<answer *>(data)->value;
    return static_cast<answer *>(data)->status;
}
int point_size(int32_t, double *size, void *data)
{
    *size = static_cast<answer *>(data)->value;
    return static_cast<answer *>(data)->status;
}
int along_across(int32_t, double *along, double *across, void *)
{
    *along = 2.0;
    *across = -1.0;
    return 0;
}
int diagonal_tensor(const double *, double metric[6], void *)
{
    const double m[6] = {0.25, 0, 1.0 / 9, 0, 0, 1};  // order B: sizes 2, 3, 1
    for (int i = 0; i < 6; ++i) metric[i] = m[i];
    return 0;
}

struct Sizes : sizing_fixture {
    void modes(int geometric, int physical, double min_size, double max_size)
    {
        tarnel_process_params *P = params();
        P->geometric_size_mode = geometric;
        P->physical_size_mode = physical;
        P->min_size = min_size;
        P->max_size = max_size;
    }
};

TEST_F(Sizes, SphereGeometricSizeFollowsTheApproximationAngle)
{
    load(nvtest::make_sphere);
    tarnel_process_params *P = params();
    modes(1, 0, 1e-3, 100);
    P->surface_chord_factor = 2 * std::sin(8 * M_PI / 180);
    P->chordal_error = 0;
    double h = 0;
    ASSERT_EQ(face_geometric_size(face(), uv2{{1, 0.2}}, nullptr, &h), 0);
    EXPECT_NEAR(h, P->surface_chord_factor, 1e-9);
    P->chordal_error = 1e-4;  // lowers it to the chord of that sagitta
    ASSERT_EQ(face_geometric_size(face(), uv2{{1, 0.2}}, nullptr, &h), 0);
    EXPECT_NEAR(h, 2 * std::sqrt((2 - 1e-4) * 1e-4), 1e-9);
    modes(1, 0, 0.5, 100);
    ASSERT_EQ(face_geometric_size(face(), uv2{{1, 0.2}}, nullptr, &h), 0);
    EXPECT_EQ(h, 0.5);
}

// The chordal size on a cylinder: a chord of that length across the axis
// leaves the circle by the chordal error.
TEST_F(Sizes, ChordalSizeOnACylinderGivesTheRequestedSagitta)
{
    load(nvtest::make_cylinder);
    tarnel_process_params *P = params();
    modes(1, 0, 1e-6, 100);
    P->surface_chord_factor = 2.0;
    P->force_chordal_error = 0;
    for (double e : {1e-3, 1e-2, 0.1}) {
        P->chordal_error = e;
        double h = 0;
        ASSERT_EQ(face_geometric_size(face(), uv2{{0.3, 1}}, nullptr, &h), 0);
        const double half = h / 2, radius = 1.0;
        const double sagitta = radius - std::sqrt(radius * radius - half * half);
        EXPECT_NEAR(sagitta, e, 1e-9) << e;
    }
}

TEST_F(Sizes, PhysicalModesAndHostFunctions)
{
    load(nvtest::make_unit_square);
    answer a3{0.5, 0}, a7{2, 0};
    modes(0, 2, 1, 10);
    double h = 0;
    // Without functions: the maximum size.
    ASSERT_EQ(face_physical_size(face(), uv2{{0.5, 0.5}}, nullptr, &h), 0);
    EXPECT_EQ(h, 10);
    set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, face_size, &a3);
    surface_point p = point_of(face(), 0.5, 0.5);
    struct {
        double v3;
        int s3;
        bool with7;
        double v7, face_h, patch_h;
        int status;
    } cases[] = {
        {0.5, 0, false, 0, 1, 0.5, 0},   // below min: the face form bounds it
        {-1, 0, false, 0, 10, 10, 0},    // not positive: max_size
        {3, 7, false, 0, 10, 10, 7},     // failing: max_size, its status
        {4, 0, true, 2, 2, 2, 0},
        {4, 0, true, 0.5, 1, 0.5, 0},
    };
    for (const auto &c : cases) {
        a3 = {c.v3, c.s3};
        a7 = {c.v7, 0};
        set_host(NORVANE_SIZEMAP_ISO_XYZ, c.with7 ? xyz_size : nullptr, &a7);
        if (!c.with7) params()->sizemaps[tarnel_sizemap_callback_index(7)].function = nullptr;
        EXPECT_EQ(face_physical_size(face(), uv2{{0.5, 0.5}}, nullptr, &h), c.status);
        EXPECT_EQ(h, c.face_h) << c.v3 << " " << c.v7;
        p.flags = 0;
        EXPECT_EQ(surface_point_physical_size(&p, face(), &h), c.status);
        EXPECT_EQ(h, c.patch_h) << c.v3 << " " << c.v7;
    }
    // Global mode: the global physical size, or max_size when negative.
    modes(0, 1, 1, 10);
    params()->global_physical_size = 3;
    ASSERT_EQ(face_size_at(face(), uv2{{0.5, 0.5}}, nullptr, &h), 0);
    EXPECT_EQ(h, 3);
    params()->global_physical_size = -1;
    ASSERT_EQ(face_size_at(face(), uv2{{0.5, 0.5}}, nullptr, &h), 0);
    EXPECT_EQ(h, 10);
    // Both modes none: max_size and its isotropic record.
    modes(0, 0, 1, 10);
    ASSERT_EQ(face_size_at(face(), uv2{{0.5, 0.5}}, nullptr, &h), 0);
    EXPECT_EQ(h, 10);
    aniso_size r;
    int from_sources = 1;
    ASSERT_EQ(face_metric_at(face(), uv2{{0.5, 0.5}}, nullptr, &from_sources, &r), 0);
    EXPECT_EQ(from_sources, 0);
    for (float x : r.h) EXPECT_EQ(x, 10.0f);
}

TEST_F(Sizes, FlatFacesWithoutCurvatureFloorGetTheMaximumSize)
{
    load(nvtest::make_unit_square);
    modes(1, 0, 0.01, 5);
    params()->min_curvature = 0;
    params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
    double h = 0;
    ASSERT_EQ(face_geometric_size(face(), uv2{{0.5, 0.5}}, nullptr, &h), 0);
    EXPECT_EQ(h, 5);
    aniso_size r;
    ASSERT_EQ(face_geometric_metric(face(), uv2{{0.5, 0.5}}, nullptr, &r), 0);
    for (float x : r.h) EXPECT_EQ(x, 5.0f);
}

TEST_F(Sizes, AnisotropicCylinderRecordAndHostTensor)
{
    load(nvtest::make_cylinder);
    tarnel_process_params *P = params();
    modes(1, 0, 1e-3, 50);
    P->param_options |= PROCESS_PARAM_ANISOTROPIC;
    P->chordal_error = 0;
    P->anisotropic_ratio = 0;
    const double c = P->surface_chord_factor, s = P->surface_sagitta_factor, kmin = P->min_curvature;
    aniso_size r;
    ASSERT_EQ(face_curvature_metric(face(), uv2{{0.3, 1}}, &r), 0);
    EXPECT_NEAR(r.h[0], c * 1.0, 1e-6);  // across the axis: c R
    const double ks = 0.01 * kmin, t = ks * s, u = (2 - t) * t;
    EXPECT_NEAR(r.h[1], 2 * std::sqrt(u) / ks, 1e-3 * r.h[1]);
    EXPECT_EQ(r.h[2], 50.0f);
    EXPECT_NEAR(std::fabs(r.dir2[2]), 1.0, 1e-6);  // the small curvature runs along the axis

    // Local physical mode with only a face function: the physical record
    // is the isotropic one of max_size; with a host tensor, the tensor.
    modes(0, 2, 0.5, 50);
    answer a3{0.7, 0};
    set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, face_size, &a3);
    int from_sources = 0;
    ASSERT_EQ(face_physical_metric(face(), uv2{{0.3, 1}}, nullptr, &from_sources, &r), 0);
    for (float x : r.h) EXPECT_EQ(x, 50.0f);
    set_host(NORVANE_SIZEMAP_ANISO_XYZ, diagonal_tensor);
    ASSERT_EQ(face_physical_metric(face(), uv2{{0.3, 1}}, nullptr, &from_sources, &r), 0);
    EXPECT_NEAR(r.h[0], 2, 1e-6);
    EXPECT_NEAR(r.h[1], 3, 1e-6);
    EXPECT_NEAR(r.h[2], 1, 1e-6);
    // Both modes: the host tensor's frame stays.
    modes(1, 2, 0.5, 50);
    ASSERT_EQ(face_metric_at(face(), uv2{{0.3, 1}}, nullptr, &from_sources, &r), 0);
    EXPECT_EQ(r.dir1[0], 1.0f);
    EXPECT_LE(r.h[0], 2.0f + 1e-6f);
}

TEST_F(Sizes, EdgesWiresAndVertices)
{
    load(nvtest::make_cylinder);
    tarnel_process_params *P = params();
    process_face_edge *circle = nullptr;
    for (int32_t i = 0; i < face()->edge_count; ++i)
        if (face()->edges[i]->id == 1) circle = face()->edges[i];
    ASSERT_NE(circle, nullptr);
    modes(1, 0, 1e-3, 100);
    P->geometric_approximation_angle_on_curve = 8;
    P->curve_chord_factor = 2 * std::sin(8 * M_PI / 180);
    double h = 0;
    ASSERT_EQ(edge_geometric_size(circle, 1.0, nullptr, &h), 0);
    EXPECT_NEAR(h, P->curve_chord_factor, 1e-6);  // R = 1
    P->geometric_approximation_angle_on_curve = 0;
    ASSERT_EQ(edge_geometric_size(circle, 1.0, nullptr, &h), 0);
    EXPECT_EQ(h, 100);

    // Kind 11 along 2, across -1: (2, max, max) before the bounds.
    modes(0, 2, 1e-3, 100);
    set_host(NORVANE_SIZEMAP_ANISO_CAD_EDGE, along_across);
    aniso_size r;
    ASSERT_EQ(edge_physical_metric(circle, 1.0, nullptr, &r), 0);
    EXPECT_EQ(r.h[0], 2.0f);
    EXPECT_EQ(r.h[1], 100.0f);
    // Edge property 32 keeps the maximum size.
    ASSERT_EQ(norvane_cad_edge_set_property(circle->edge, SIZING_EDGE_PROPERTY_MAX_SIZE), 0);
    ASSERT_EQ(edge_metric_at(circle, 1.0, nullptr, &r), 0);
    for (float x : r.h) EXPECT_EQ(x, 100.0f);
    norvane_cad_edge_unset_property(circle->edge, SIZING_EDGE_PROPERTY_MAX_SIZE);

    // A kind-2 function that is not set leaves the size unchanged.
    ASSERT_EQ(edge_physical_size(circle, 1.0, nullptr, &h), 0);
    EXPECT_EQ(h, 100);
    answer a2{0.01, 0};
    set_host(NORVANE_SIZEMAP_ISO_CAD_EDGE, edge_size, &a2);
    modes(0, 2, 0.1, 100);
    ASSERT_EQ(edge_size_at(circle, 1.0, nullptr, &h), 0);
    EXPECT_EQ(h, 0.1);

    // Vertices: global modes give max_size; a kind-1 answer is bounded.
    modes(1, 1, 0.1, 10);
    answer a1{0.01, 0};
    set_host(NORVANE_SIZEMAP_ISO_CAD_POINT, point_size, &a1);
    ASSERT_EQ(vertex_size_at(P, &model()->vertices[0], &h), 0);
    EXPECT_EQ(h, 10);
    modes(1, 2, 0.1, 10);
    ASSERT_EQ(vertex_size_at(P, &model()->vertices[0], &h), 0);
    EXPECT_EQ(h, 0.1);
}

TEST_F(Sizes, WirePhysicalSizeTakesTheSmallerAnswer)
{
    load(nvtest::make_wires);
    ASSERT_GT(model()->wire_count, 0);
    modes(0, 2, 0.5, 10);
    answer a2{3, 0}, a7{1, 0};
    set_host(NORVANE_SIZEMAP_ISO_CAD_EDGE, edge_size, &a2);
    set_host(NORVANE_SIZEMAP_ISO_XYZ, xyz_size, &a7);
    const double xyz[3] = {1, 0, 0};
    double h = 0;
    ASSERT_EQ(wire_physical_size(model()->wires[0], 0.5, xyz, &h), 0);
    EXPECT_EQ(h, 1);
    // A straight wire with no curvature floor: the maximum size.
    modes(1, 0, 0.5, 10);
    params()->geometric_approximation_angle_on_curve = 8;
    params()->min_curvature = 0;
    process_wire *polyline = model()->wires[model()->wire_count - 1];
    aniso_size r;
    ASSERT_EQ(wire_geometric_metric(polyline, polyline->support_t[0] * 0.5 + polyline->support_t[1] * 0.5, xyz, &r),
              0);
    EXPECT_TRUE(std::isfinite(r.h[0]));
}

// Size sources: first size 1, growth 2, 2 layers: thickness 7.
int one_source(int32_t edge_id, int32_t *layers, double *along, double *first, double *growth, void *)
{
    *layers = edge_id == 1 ? 2 : 0;
    *along = 0.5;
    *first = 1;
    *growth = 2;
    return 0;
}
int no_source(int32_t, int32_t *layers, double *, double *, double *, void *)
{
    *layers = 0;
    return 0;
}

TEST_F(Sizes, SizeSourcesLayersAndEmptyGrids)
{
    load(nvtest::make_unit_square);  // edge 1 from (0,0) to (1,0)
    set_host(NORVANE_SIZEMAP_SIZE_SOURCE, one_source);
    ASSERT_EQ(size_grid_prepare(model()), 0);
    ASSERT_TRUE(size_grid_has_sources(params()->size_grid));
    EXPECT_NEAR(params()->size_grid->sources[0].thickness, 7, 1e-12);
    struct {
        double y;
        int found;
        float across;
    } cases[] = {{-0.5, 1, 1}, {-2, 1, 2}, {-6.5, 1, 4}, {-7, 0, 0}};
    for (const auto &c : cases) {
        const double p[3] = {0.5, c.y, 0};
        int found = -1;
        aniso_size r;
        ASSERT_EQ(size_grid_query(model(), p, &found, &r), 0);
        if (c.y < -6.9) {
            EXPECT_NE(found, 1) << c.y;  // out of the layers (or no candidate)
            continue;
        }
        EXPECT_EQ(found, 1) << c.y;
        EXPECT_EQ(r.h[0], 0.5f);
        EXPECT_EQ(r.h[1], c.across);
        EXPECT_EQ(std::fabs(r.dir1[0]), 1.0f);
    }
    // The face metric takes the sources' record alone.
    modes(1, 2, 0.01, 100);
    params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
    int from_sources = 0;
    aniso_size r;
    ASSERT_EQ(face_metric_at(face(), uv2{{0.5, 0.2}}, nullptr, &from_sources, &r), 0);
    EXPECT_EQ(from_sources, 1);
    EXPECT_EQ(r.h[1], 1.0f);

    // No source at all: an empty grid stays, built once.
    set_host(NORVANE_SIZEMAP_SIZE_SOURCE, no_source);
    ASSERT_EQ(size_grid_build(model()), 0);
    ASSERT_NE(params()->size_grid, nullptr);
    EXPECT_FALSE(size_grid_has_sources(params()->size_grid));
    const size_grid *kept = params()->size_grid;
    ASSERT_EQ(size_grid_prepare(model()), 0);
    EXPECT_EQ(params()->size_grid, kept);
}

TEST_F(Sizes, SizeGridBuildUnderMemoryFailures)
{
    load(nvtest::make_unit_square);
    set_host(NORVANE_SIZEMAP_SIZE_SOURCE, one_source);
    const int64_t blocks = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&]() {
        const int status = size_grid_build(model());
        if (status != 0) {
            EXPECT_EQ(status, NORVANE_STATUS_NOMEM);
            EXPECT_EQ(params()->size_grid, nullptr);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), blocks);
        }
    });
    EXPECT_GT(met, 0);
    EXPECT_TRUE(size_grid_has_sources(params()->size_grid));
}

// The patch-mesher callbacks from 8 threads give the answers of a
// sequential run.
TEST_F(Sizes, PatchCallbacksOnEightThreadsMatchASequentialRun)
{
    load(nvtest::make_torus);
    modes(1, 1, 1e-3, 1);
    params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
    params()->global_physical_size = 0.3;
    process_face *f = face();
    const int count = 2000;
    std::vector<double> uv(2 * count);
    for (int i = 0; i < count; ++i) {
        uv[2 * i] = f->uv_min[0] + f->uv_extent[0] * ((i * 37) % 1000) / 1000.0;
        uv[2 * i + 1] = f->uv_min[1] + f->uv_extent[1] * ((i * 91) % 997) / 997.0;
    }
    auto run = [&](int first, int step, std::vector<double> *out) {
        for (int i = first; i < count; i += step) {
            surface_point p = point_of(f, uv[2 * i], uv[2 * i + 1]);
            double *o = out->data() + 10 * i;
            if (patch_size_callback_iso(&p, o, f) != 0) o[0] = -1;
            if (patch_size_callback_aniso(&p, o + 1, f) != 0) o[1] = -1;
        }
    };
    std::vector<double> sequential(10 * count), threaded(10 * count);
    run(0, 1, &sequential);
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) workers.emplace_back(run, t, 8, &threaded);
    for (auto &w : workers) w.join();
    EXPECT_EQ(sequential, threaded);
    EXPECT_GT(sequential[0], 0);
}

}  // namespace

namespace {

// Line-mesh nodes of a face edge as the line mesher stores them: (t, u, v)
// per node, in the order of `ts`, and their node-table positions.
void store_line_mesh(process_face_edge *edge, const std::vector<double> &ts, const std::vector<int32_t> &nodes)
{
    const int32_t n = static_cast<int32_t>(ts.size());
    auto *data = static_cast<process_line_data *>(norvane_calloc(1, sizeof(process_line_data)));
    ASSERT_NE(data, nullptr);
    data->parameters = static_cast<double *>(norvane_calloc(3 * n, sizeof(double)));
    edge->node_indices = static_cast<int32_t *>(norvane_calloc(n, sizeof(int32_t)));
    edge->dcm_data = data;
    ASSERT_NE(data->parameters, nullptr);
    ASSERT_NE(edge->node_indices, nullptr);
    edge->node_count = n;
    for (int32_t k = 0; k < n; ++k) {
        double *node = data->parameters + 3 * k;
        node[0] = ts[k];
        ASSERT_EQ(norvane_cad_edge_curve(edge->edge, ts[k], node + 1, nullptr, nullptr), 0);
        edge->node_indices[k] = nodes[k];
    }
}

process_face_edge *occurrence_of(const process_face *face, int32_t edge_id)
{
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (face->edges[i]->id == edge_id) return face->edges[i];
    return nullptr;
}

}  // namespace

// The bottom circle of the cylinder is held by the cap and by the lateral
// face, whose line mesh runs the other way.  The lateral face's curvature
// record at a node has its small size c R across the axis, along the circle's
// tangent there; only at the matching node (m - 1 - i) is that size c R
// along the node's own tangent.
TEST_F(Sizes, EdgeNodeMetricMatchesNodesOfOppositeLineMeshes)
{
    load(nvtest::make_cylinder);
    tarnel_process_params *P = params();
    tarnel_process_cad *M = model();
    modes(1, 0, 1e-3, 10);
    P->param_options |= PROCESS_PARAM_ANISOTROPIC;
    P->anisotropic_ratio = 0;
    P->chordal_error = 0;
    P->geometric_approximation_angle_on_curve = 8;
    P->curve_chord_factor = 5;  // the edge's own size stays above the faces'
    process_face *lateral = nullptr, *cap = nullptr;
    for (int32_t f = 0; f < M->face_count; ++f) {
        if (M->faces[f]->id == 1) lateral = M->faces[f];
        if (M->faces[f]->id == 2) cap = M->faces[f];
    }
    ASSERT_TRUE(lateral && cap);
    process_face_edge *on_cap = occurrence_of(cap, 1), *on_lateral = occurrence_of(lateral, 1);
    ASSERT_TRUE(on_cap && on_lateral);

    // Five nodes over an arc of the circle, new node-table entries after the
    // vertices (positions from 0).
    const int32_t n = 5, first = M->node_count;
    ASSERT_EQ(model_entries_reserve(M, n), 0);
    M->node_count += n;
    const double t0 = on_cap->support_t[0], t1 = on_cap->support_t[on_cap->support_count - 1];
    std::vector<double> ts, reversed;
    std::vector<int32_t> nodes, reversed_nodes;
    for (int32_t k = 0; k < n; ++k) {
        ts.push_back(t0 + (t1 - t0) * (0.1 + 0.15 * k));
        nodes.push_back(first + k);
    }
    reversed.assign(ts.rbegin(), ts.rend());
    reversed_nodes.assign(nodes.rbegin(), nodes.rend());
    store_line_mesh(on_cap, ts, nodes);
    store_line_mesh(on_lateral, reversed, reversed_nodes);
    on_cap->line_direction = 1;
    on_lateral->line_direction = -1;
    for (int32_t k = 0; k < n; ++k) {
        double *X = M->node_coordinates + 3 * nodes[k];
        ASSERT_EQ(norvane_cad_face_surface(cap->face, on_cap->dcm_data->parameters + 3 * k + 1, X, nullptr, nullptr,
                                           nullptr, nullptr, nullptr),
                  0);
    }

    aniso_size wide;
    aniso_set_isotropic(&wide, P->max_size);
    const double c = P->surface_chord_factor;  // c R with R = 1
    for (int32_t i : {0, 1, 3}) {
        aniso_size out;
        ASSERT_EQ(edge_node_metric(on_cap, i, &wide, &wide, &out), 0) << i;
        // The frame is the tangent of the support polyline at the node, a
        // secant a few hundredths of a radian off the circle's tangent, so
        // the size along it exceeds c R by a relative 1e-4 or so; a wrong
        // node, a tenth of a turn away or more, would give far more.
        double T[3];
        ASSERT_EQ(discrete_curve_tangent(on_cap, nullptr, ts[i], T), 0);
        EXPECT_NEAR(std::fabs(out.dir1[0] * T[0] + out.dir1[1] * T[1] + out.dir1[2] * T[2]), 1.0, 1e-6) << i;
        EXPECT_NEAR(out.h[0], c, 1e-3 * c) << i;
        // The same node reached from the lateral face's side.
        aniso_size back;
        ASSERT_EQ(edge_node_metric(on_lateral, n - 1 - i, &wide, &wide, &back), 0) << i;
        EXPECT_NEAR(back.h[0], c, 1e-3 * c) << i;
    }
    // The two samples bound the result; a node out of the line mesh fails.
    aniso_size small, out;
    aniso_set_isotropic(&small, 0.05);
    ASSERT_EQ(edge_node_metric(on_cap, 2, &wide, &small, &out), 0);
    for (float h : out.h) EXPECT_LE(h, 0.05f + 1e-7f);
    EXPECT_EQ(edge_node_metric(on_cap, n, &wide, &wide, &out), -1);
}

namespace {

int failing_tensor(const double *, double *, void *) { return 9; }
int failing_along_across(int32_t, double *along, double *across, void *)
{
    *along = *across = 0.1;
    return 4;
}
int geometric_point(int32_t, double *first, double *second, void *data)
{
    *first = 100;
    *second = static_cast<answer *>(data)->value;
    return static_cast<answer *>(data)->status;
}

}  // namespace

// The isotropic size at a face point is min(geometric, physical) over the
// three modes of each; the local geometric mode reads the face's own
// settings and the local physical mode the host's face function.
TEST_F(Sizes, ModeTableOfTheFaceSize)
{
    load(nvtest::make_sphere);
    tarnel_process_params *P = params();
    process_face *f = face();
    ASSERT_GE(f->size_index, 0);
    geometric_size_record *&G = model()->face_sizes[f->size_index].geometry;
    norvane_free(G);
    G = nullptr;
    P->chordal_error = 0;
    P->global_physical_size = 0.4;
    P->surface_chord_factor = 0.3;  // R = 1
    answer a3{0.6, 0};
    set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, face_size, &a3);
    const double max_size = 5, uv[2] = {1.0, 0.2};
    for (bool with_settings : {false, true}) {
        if (with_settings) {
            G = static_cast<geometric_size_record *>(norvane_calloc(1, sizeof(geometric_size_record)));
            ASSERT_NE(G, nullptr);
            G->chord_factor = 0.2;
            G->min_size = 0.25;  // raises the local geometric size 0.2
            G->max_size = 10;
        }
        const double geometric[3] = {max_size, 0.3, with_settings ? 0.25 : max_size};
        const double physical[3] = {max_size, 0.4, 0.6};
        for (int g = 0; g < 3; ++g) {
            for (int p = 0; p < 3; ++p) {
                modes(g, p, 1e-3, max_size);
                double h = 0;
                ASSERT_EQ(face_size_at(f, uv, nullptr, &h), 0) << g << p;
                EXPECT_NEAR(h, std::fmin(geometric[g], physical[p]), 1e-9) << g << p << with_settings;
                surface_point s = point_of(f, uv[0], uv[1]);
                ASSERT_EQ(patch_size_callback_iso(&s, &h, f), 0);
                EXPECT_NEAR(h, std::fmin(geometric[g], physical[p]), 1e-9) << g << p << with_settings;
            }
        }
    }
}

// Host functions that fail or answer a size that is not positive.
TEST_F(Sizes, FailingAndNonPositiveHostAnswers)
{
    load(nvtest::make_cylinder);
    tarnel_process_params *P = params();
    process_face_edge *circle = nullptr;
    for (int32_t i = 0; i < face()->edge_count; ++i)
        if (face()->edges[i]->id == 1) circle = face()->edges[i];
    ASSERT_NE(circle, nullptr);
    const double uv[2] = {0.3, 1};
    double h = 0;

    // Kind 7: a failure is passed on; an answer that is not positive
    // constrains nothing (the face function's size stays, bounded).
    modes(0, 2, 0.5, 10);
    answer a3{4, 0}, a7{0, 0};
    set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, face_size, &a3);
    set_host(NORVANE_SIZEMAP_ISO_XYZ, xyz_size, &a7);
    for (double bad : {0.0, -1.0}) {
        a7 = {bad, 0};
        ASSERT_EQ(face_physical_size(face(), uv, nullptr, &h), 0);
        EXPECT_EQ(h, 4) << bad;
        surface_point s = point_of(face(), uv[0], uv[1]);
        ASSERT_EQ(surface_point_physical_size(&s, face(), &h), 0);
        EXPECT_EQ(h, 4) << bad;
    }
    a7 = {1, 6};
    h = 0;
    EXPECT_EQ(face_physical_size(face(), uv, nullptr, &h), 6);
    EXPECT_EQ(h, 4);  // the face function's answer, kept

    // Kind 9: a failing tensor function is passed on.
    P->param_options |= PROCESS_PARAM_ANISOTROPIC;
    set_host(NORVANE_SIZEMAP_ANISO_XYZ, failing_tensor);
    aniso_size r;
    int from_sources = 0;
    EXPECT_EQ(face_physical_metric(face(), uv, nullptr, &from_sources, &r), 9);
    EXPECT_EQ(face_metric_at(face(), uv, nullptr, &from_sources, &r), 9);

    // Kind 11: a failing call gives max_size along and across.
    set_host(NORVANE_SIZEMAP_ANISO_CAD_EDGE, failing_along_across);
    ASSERT_EQ(edge_physical_metric(circle, 1.0, nullptr, &r), 0);
    for (float x : r.h) EXPECT_EQ(x, 10.0f);

    // Kind 2: a failure leaves max_size and is reported; so is a size that
    // is not positive, without a failure.
    answer a2{0.7, 3};
    set_host(NORVANE_SIZEMAP_ISO_CAD_EDGE, edge_size, &a2);
    EXPECT_EQ(edge_physical_size(circle, 1.0, nullptr, &h), 3);
    EXPECT_EQ(h, 10);
    a2 = {-2, 0};
    ASSERT_EQ(edge_physical_size(circle, 1.0, nullptr, &h), 0);
    EXPECT_EQ(h, 10);

    // Kinds 12 and 1 at a vertex (local modes): the geometric second value,
    // then the smaller physical answer; failures and non-positive answers
    // are ignored, the last status is the result.
    modes(2, 2, 0.5, 10);
    answer a12{3, 0}, a1{2, 0};
    set_host(NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT, geometric_point, &a12);
    set_host(NORVANE_SIZEMAP_ISO_CAD_POINT, point_size, &a1);
    const process_vertex *vertex = &model()->vertices[0];
    struct {
        answer geometric, physical;
        double h;
        int status;
    } cases[] = {
        {{3, 0}, {2, 0}, 2, 0},  {{3, 0}, {5, 0}, 3, 0},   {{-1, 0}, {5, 0}, 5, 0},
        {{3, 7}, {20, 0}, 10, 0}, {{3, 0}, {1, 8}, 3, 8}, {{0.1, 0}, {-1, 0}, 0.5, 0},
    };
    for (const auto &c : cases) {
        a12 = c.geometric;
        a1 = c.physical;
        EXPECT_EQ(vertex_size_at(P, vertex, &h), c.status);
        EXPECT_EQ(h, c.h) << c.geometric.value << " " << c.physical.value;
    }
    // The global modes leave a vertex at max_size.
    modes(1, 1, 0.5, 10);
    ASSERT_EQ(vertex_size_at(P, vertex, &h), 0);
    EXPECT_EQ(h, 10);
}
