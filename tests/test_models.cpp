// The analytic test models: geometry, topology, support vertices and the
// evaluation services of the CAD interface on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "support/model_test.h"
#include "support/models.h"
#include "support/test_util.h"

namespace {

using namespace nvtest::model_checks;
using ModelsTest = nvtest::model_test;

// The parameters at which a curve of range [tmin, tmax] is checked: near both
// ends and inside, or the midpoints of a polyline's support intervals.
std::vector<double> check_parameters(double tmin, double tmax, const support *polyline)
{
    // A polyline has a kink at its points, where a central difference would mix the slopes of two
    // pieces. The midpoints stay clear of the kinks: parameters 0, 1 and 3 give 0.5 and 2.
    std::vector<double> t;
    if (polyline) {
        for (int32_t k = 0; k + 1 < polyline->count; ++k) t.push_back(0.5 * (polyline->t[k] + polyline->t[k + 1]));
        return t;
    }
    // The outermost samples lie a thousandth of the range inside the ends, so that a difference
    // step of 1e-5 of the range does not leave the curve. On [0, 2] the samples run from 0.002 to
    // 1.998.
    for (double f : {1e-3, 0.1, 0.3, 0.5, 0.7, 0.9, 1 - 1e-3}) t.push_back(tmin + f * (tmax - tmin));
    return t;
}

// ---- Construction --------------------------------------------------------------

TEST_F(ModelsTest, EveryModelBuildsWithItsDescribedTopologyUnderEveryOption)
{
    model_options no_support;
    no_support.support_vertices = false;
    model_options coarse;
    coarse.size = 0.5;
    model_options unsafe;
    unsafe.thread_safe = false;
    // The first variant is the default and each of the other three changes a single option, so the
    // option behind a failure can be read from the trace. The expected topology is the same for
    // all four.
    const model_options variants[4] = {model_options{}, no_support, coarse, unsafe};
    for (const model_entry &entry : nvtest::model_table()) {
        for (const model_options &options : variants) {
            SCOPED_TRACE(std::string(entry.name) + " support " + std::to_string(options.support_vertices) +
                         " size " + std::to_string(options.size) + " safe " + std::to_string(options.thread_safe));
            norvane_cad *cad = build(entry.name, options);
            ASSERT_NE(cad, nullptr);
            const model_info &info = entry.info;
            int32_t count = -1;
            ASSERT_EQ(norvane_cad_get_face_count(cad, &count), 0);
            EXPECT_EQ(count, info.face_count);
            ASSERT_EQ(norvane_cad_get_vertex_count(cad, &count), 0);
            EXPECT_EQ(count, info.vertex_count);
            ASSERT_EQ(norvane_cad_get_wire_count(cad, &count), 0);
            EXPECT_EQ(count, info.wire_count);
            ASSERT_EQ(norvane_cad_get_polygonal_face_count(cad, &count), 0);
            EXPECT_EQ(count, info.polygonal_face_count);
            // The edge total counts distinct ids, not handles. An edge shared by two faces has two
            // handles, which are grouped here under one id and count once.
            const auto by_id = handles_by_id(cad);
            EXPECT_EQ(static_cast<int32_t>(by_id.size()), info.edge_count);

            int32_t safe = -1;
            ASSERT_EQ(norvane_cad_get_thread_safety(cad, &safe), 0);
            // The conditional binds weaker than &&, so this reads as (option and name) ? 1 : 0.
            // The model "not_thread_safe" must report 0 even when the options ask for a
            // thread-safe one.
            EXPECT_EQ(safe, options.thread_safe && std::string(entry.name) != "not_thread_safe" ? 1 : 0);

            std::string problem;
            EXPECT_TRUE(nvtest::check_topology(cad, &problem)) << problem;

            for (norvane_cad_face *face : faces_of(cad)) {
                int32_t id = 0, tag = -1, has_range = 0;
                EXPECT_EQ(norvane_cad_face_get_id(face, &id), 0);
                EXPECT_EQ(norvane_cad_face_get_tag(face, &tag), 0);
                EXPECT_EQ(tag, id);
                EXPECT_EQ(norvane_cad_face_has_surface_parametric_range(face, &has_range), 0);
                EXPECT_EQ(has_range, 1);
            }
            for (const auto &entry_id : by_id) {
                for (const handle_ref &handle : entry_id.second) {
                    const support s = support_of(handle.edge);
                    // Switching support vertices off does not empty polyline edges: their points
                    // define the curve, so they are still reported. Other edges must then report
                    // none, and where support exists it has at least the two ends.
                    if (options.support_vertices || info.polyline_edges.contains(entry_id.first)) {
                        EXPECT_GE(s.count, 2) << "edge " << entry_id.first;
                        EXPECT_TRUE(s.t && s.uv && s.xyz);
                    } else {
                        EXPECT_EQ(s.count, 0) << "edge " << entry_id.first;
                    }
                }
            }
            for (norvane_cad_wire *wire : wires_of(cad)) {
                int32_t id = 0, n = 0;
                const double *t = nullptr, *xyz = nullptr;
                EXPECT_EQ(norvane_cad_wire_get_id(wire, &id), 0);
                EXPECT_EQ(norvane_cad_wire_get_support_vertices(wire, &n, &t, &xyz), 0);
                // Wires follow the same rule as edges: a polyline wire keeps its points whatever
                // the option says, and the other wires have some only when support vertices are
                // asked for.
                if (options.support_vertices || info.polyline_wires.contains(id))
                    EXPECT_GE(n, 2) << "wire " << id;
                else
                    EXPECT_EQ(n, 0) << "wire " << id;
            }
            EXPECT_EQ(norvane_cad_delete(cad), 0);
        }
    }
}

TEST_F(ModelsTest, BuildersAreDeterministicToTheBit)
{
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        norvane_cad *first = build(entry.name);
        norvane_cad *second = build(entry.name);
        // Both models are alive at once, so the second is a separate construction and not the
        // first one's memory used again. Handles are then paired by their position in the two
        // lists.
        ASSERT_TRUE(first && second);
        const std::vector<handle_ref> a = nvtest::all_handles(first), b = nvtest::all_handles(second);
        ASSERT_EQ(a.size(), b.size());
        for (size_t h = 0; h < a.size(); ++h) {
            const support sa = support_of(a[h].edge), sb = support_of(b[h].edge);
            ASSERT_EQ(sa.count, sb.count);
            const size_t n = static_cast<size_t>(sa.count);
            // The arrays hold one parameter, two surface coordinates and three space coordinates
            // per support vertex, hence the lengths n, 2n and 3n.
            EXPECT_TRUE(same_bits(sa.t, sb.t, n) && same_bits(sa.uv, sb.uv, 2 * n) && same_bits(sa.xyz, sb.xyz, 3 * n));
        }
        norvane_cad_delete(first);
        norvane_cad_delete(second);
    }
}

TEST_F(ModelsTest, BuildingAndDeletingAModelLeaksNothing)
{
    norvane_cad_delete(build("unit_square"));  // the context's tables are allocated once
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        // The baseline is taken anew for each model, so that a leak is reported under the name of
        // the model that caused it and not under those after it.
        const int64_t before = norvane_alloc_test_live_blocks();
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        // Shows that the counter sees the model's allocations. Without this, the equality after
        // the deletion would also hold for a counter that stands still.
        EXPECT_GT(norvane_alloc_test_live_blocks(), before);
        EXPECT_EQ(norvane_cad_delete(cad), 0);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
    }
}

// ---- Geometry ---------------------------------------------------------------------

TEST_F(ModelsTest, AnalyticDerivativesMatchCentralDifferences)
{
    const double fractions[7] = {1e-3, 0.1, 0.3, 0.5, 0.7, 0.9, 1 - 1e-3};
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        for (norvane_cad_face *face : faces_of(cad)) {
            double ur[2], vr[2];
            ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(face, ur, vr), 0);
            // One step serves both directions, so it is taken from the shorter side. For a range
            // of 2 by 0.5 it is 5e-6, while the outermost samples lie 5e-4 or more from the
            // bounds, so the differences stay inside the range.
            const double step = 1e-5 * std::min(ur[1] - ur[0], vr[1] - vr[0]);
            for (double fu : fractions)
                for (double fv : fractions) {
                    const double uv[2] = {ur[0] + fu * (ur[1] - ur[0]), vr[0] + fv * (vr[1] - vr[0])};
                    EXPECT_LT(nvtest::surface_derivative_error(face, uv, step), 1e-6)
                        << "uv " << uv[0] << " " << uv[1];
                }
        }
        for (const handle_ref &handle : nvtest::all_handles(cad)) {
            int32_t id = 0;
            double tmin = 0, tmax = 0;
            ASSERT_EQ(norvane_cad_edge_get_id(handle.edge, &id), 0);
            range_of(handle.edge, &tmin, &tmax);
            const support s = support_of(handle.edge);
            const bool polyline = entry.info.polyline_edges.contains(id);
            for (double t : check_parameters(tmin, tmax, polyline ? &s : nullptr)) {
                // For a polyline the step is scaled by its first interval. It stays on one
                // straight piece around a midpoint as long as no interval is 5000 times shorter
                // than the first, since half of that interval must exceed 1e-4 of the first.
                const double step = polyline ? 1e-4 * (s.t[1] - s.t[0]) : 1e-5 * (tmax - tmin);
                EXPECT_LT(nvtest::pcurve_derivative_error(handle.edge, t, step), 1e-6) << "edge " << id << " t " << t;
            }
        }
        for (norvane_cad_wire *wire : wires_of(cad)) {
            int32_t id = 0, n = 0;
            double tmin = 0, tmax = 0;
            support s;
            ASSERT_EQ(norvane_cad_wire_get_id(wire, &id), 0);
            ASSERT_EQ(norvane_cad_wire_get_range(wire, &tmin, &tmax), 0);
            // The wire's arrays are put into the same struct that edges use, so that
            // check_parameters can serve both. A wire has no surface coordinates, and uv is
            // neither filled nor read here.
            ASSERT_EQ(norvane_cad_wire_get_support_vertices(wire, &n, &s.t, &s.xyz), 0);
            s.count = n;
            const bool polyline = entry.info.polyline_wires.contains(id);
            for (double t : check_parameters(tmin, tmax, polyline ? &s : nullptr)) {
                const double step = polyline ? 1e-4 * (s.t[1] - s.t[0]) : 1e-5 * (tmax - tmin);
                EXPECT_LT(nvtest::wire_derivative_error(wire, t, step), 1e-6) << "wire " << id << " t " << t;
            }
        }
        norvane_cad_delete(cad);
    }
}

// A surface whose mixed derivative is wrong by 1%: the checker must see it.
int wrong_mixed_derivative(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                           double suv[3], double svv[3], void *)
{
    const double u = uv[0], v = uv[1];
    // The outputs are optional and each is tested for null, since a caller may ask for the point
    // alone. The surface is (uv, u, v), whose true mixed derivative is (1, 0, 0); the other
    // derivatives below are exact.
    if (xyz) xyz[0] = u * v, xyz[1] = u, xyz[2] = v;
    if (su) su[0] = v, su[1] = 1, su[2] = 0;
    if (sv) sv[0] = u, sv[1] = 0, sv[2] = 1;
    if (suu) suu[0] = suu[1] = suu[2] = 0;
    if (suv) suv[0] = 1.01, suv[1] = suv[2] = 0;
    if (svv) svv[0] = svv[1] = svv[2] = 0;
    return 0;
}

TEST_F(ModelsTest, DerivativeCheckerSeesAWrongDerivative)
{
    norvane_cad *cad = norvane_cad_new(context);
    ASSERT_NE(cad, nullptr);
    // A face with nothing but a surface is enough, because the derivative checker takes the face
    // alone. It has no edges and no parametric range, so the checks that walk whole models would
    // not suit it.
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, wrong_mixed_derivative, nullptr);
    ASSERT_NE(face, nullptr);
    const double uv[2] = {0.3, 0.6};
    // The planted error of 0.01 has to come out above 1e-3, a thousand times the 1e-6 that the
    // real models must stay under. This shows that the small errors measured there mean something.
    EXPECT_GT(nvtest::surface_derivative_error(face, uv, 1e-5), 1e-3);
    norvane_cad_delete(cad);
}

// Integrals over the trimmed faces by the midpoint rule on an n x n grid of
// the parametric range, keeping the points that norvane_cad_face_check_uv
// puts inside: area, (1/3) x . n (the enclosed volume of a closed model) and
// the z component of the normal.
struct integrals {
    // Sums over all faces of a model. The area ignores orientation, while the volume and the flux
    // carry its sign, so a face turned the wrong way lowers those two and leaves the area as it
    // was.
    double area = 0, volume = 0, flux_z = 0;
};

integrals integrate(norvane_cad *cad, int n)
{
    integrals sum;
    for (norvane_cad_face *face : faces_of(cad)) {
        double ur[2], vr[2];
        int32_t orientation = 0;
        EXPECT_EQ(norvane_cad_face_get_surface_parametric_range(face, ur, vr), 0);
        EXPECT_EQ(norvane_cad_face_get_orientation(face, &orientation), 0);
        // Size of one grid cell in the parameters. With n = 160 and a range [0, 2] the width is
        // 0.0125, and the first sample sits at the cell's centre, 0.00625.
        const double du = (ur[1] - ur[0]) / n, dv = (vr[1] - vr[0]) / n;
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                const double uv[2] = {ur[0] + (i + 0.5) * du, vr[0] + (j + 0.5) * dv};
                int32_t inside = 0;
                EXPECT_EQ(norvane_cad_face_check_uv(face, uv, 0, &inside), 0);
                // A cell counts wholly or not at all, depending on its centre. Cells cut by the
                // boundary are thus the main source of error on trimmed faces, and the callers
                // compare with a tolerance of 2%.
                if (inside != 1) continue;
                double xyz[3], su[3], sv[3], normal[3];
                EXPECT_EQ(norvane_cad_face_surface(face, uv, xyz, su, sv, nullptr, nullptr, nullptr), 0);
                // The cross product is deliberately left unnormalised: its length is the surface
                // area per unit of parameter area, so multiplying by the cell size gives the area
                // of the patch.
                cross(su, sv, normal);
                const double w = du * dv;
                sum.area += length3(normal) * w;
                // By the divergence theorem the outward flux of x is three times the enclosed
                // volume. For the 2 x 1 x 1 box the three faces through the origin give nothing
                // and the other three give 2/3 each, together 2.
                sum.volume += orientation * (xyz[0] * normal[0] + xyz[1] * normal[1] + xyz[2] * normal[2]) * w / 3;
                sum.flux_z += orientation * normal[2] * w;
            }
    }
    return sum;
}

TEST_F(ModelsTest, AreasAndVolumesMatchTheDescriptionsAndNormalsPointOutwards)
{
    // Planar models whose faces must all look towards +z. Add a new flat model here if its normals
    // point up, otherwise only its area is checked.
    const std::set<std::string> planar_up = {"unit_square", "square_with_points", "square_with_hole", "l_shape",
                                             "thin_strip", "two_squares", "periodic_squares", "sector_pair",
                                             "not_thread_safe"};
    for (const model_entry &entry : nvtest::model_table()) {
        if (entry.info.face_count == 0) continue;
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        const integrals sum = integrate(cad, 160);
        EXPECT_NEAR(sum.area, entry.info.area, 0.02 * entry.info.area);
        if (entry.info.closed) {
            // The described volume must be positive for the next comparison to prove anything
            // about direction: with inward normals the sum would come out negative and miss it.
            EXPECT_GT(entry.info.volume, 0);
            EXPECT_NEAR(sum.volume, entry.info.volume, 0.02 * entry.info.volume);
        }
        if (planar_up.count(entry.name)) {
            // For a flat face the z flux equals the area only if the normal is exactly +z. A face
            // turned over would contribute its area with a minus sign.
            EXPECT_NEAR(sum.flux_z, entry.info.area, 0.02 * entry.info.area);
        }
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, EdgeEndsLandOnTheCadVerticesOfTheirPointIds)
{
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        for (const handle_ref &handle : nvtest::all_handles(cad)) {
            int32_t id = 0, ends[2] = {0, 0}, end_tags[2] = {0, 0};
            double range[2];
            ASSERT_EQ(norvane_cad_edge_get_id(handle.edge, &id), 0);
            ASSERT_EQ(norvane_cad_edge_get_extremities(handle.edge, &ends[0], &ends[1]), 0);
            ASSERT_EQ(norvane_cad_edge_get_extremities_tag(handle.edge, &end_tags[0], &end_tags[1]), 0);
            range_of(handle.edge, &range[0], &range[1]);
            // Each end is reached in two ways, through the pcurve and the surface and through the
            // edge's own 3D evaluation. Both must meet the vertex named by the point id, with a
            // tolerance that grows with the distance from the origin.
            for (int k = 0; k < 2; ++k) {
                double uv[2], on_surface[3], on_curve[3], vertex[3];
                ASSERT_EQ(norvane_cad_edge_curve(handle.edge, range[k], uv, nullptr, nullptr), 0);
                point_of(handle.face, uv, on_surface);
                ASSERT_EQ(norvane_cad_edge_curve3d(handle.edge, range[k], on_curve), 0);
                vertex_of(cad, ends[k], vertex);
                EXPECT_LT(distance3(on_surface, vertex), 1e-12 * (1 + length3(vertex))) << "edge " << id;
                EXPECT_LT(distance3(on_curve, vertex), 1e-12 * (1 + length3(vertex))) << "edge " << id;
                EXPECT_EQ(end_tags[k], ends[k]);
            }
        }
        for (norvane_cad_wire *wire : wires_of(cad)) {
            int32_t ends[2] = {0, 0};
            double range[2];
            ASSERT_EQ(norvane_cad_wire_get_extremities(wire, &ends[0], &ends[1]), 0);
            ASSERT_EQ(norvane_cad_wire_get_range(wire, &range[0], &range[1]), 0);
            for (int k = 0; k < 2; ++k) {
                double xyz[3], vertex[3];
                // A wire belongs to no face, so there is just its space curve to compare with the
                // vertex, and no route through a surface.
                ASSERT_EQ(norvane_cad_wire_curve(wire, range[k], xyz, nullptr, nullptr), 0);
                vertex_of(cad, ends[k], vertex);
                EXPECT_LT(distance3(xyz, vertex), 1e-12 * (1 + length3(vertex)));
            }
        }
        for (norvane_cad_face *face : faces_of(cad)) {
            int32_t count = 0;
            ASSERT_EQ(norvane_cad_face_get_point_count(face, &count), 0);
            // Points set inside a face are numbered from 1, as edges are. Their (u, v) must map
            // onto the CAD vertex with the same id.
            for (int32_t p = 1; p <= count; ++p) {
                norvane_cad_point *point = nullptr;
                int32_t id = 0;
                double uv[2], xyz[3], vertex[3];
                ASSERT_EQ(norvane_cad_face_get_point(face, p, &point), 0);
                ASSERT_EQ(norvane_cad_point_get_id(point, &id), 0);
                ASSERT_EQ(norvane_cad_point_get_uv(point, uv), 0);
                point_of(face, uv, xyz);
                vertex_of(cad, id, vertex);
                EXPECT_LT(distance3(xyz, vertex), 1e-12);
            }
        }
        norvane_cad_delete(cad);
    }
}

// ---- Topology -------------------------------------------------------------------

TEST_F(ModelsTest, ClosedModelsAreWatertight)
{
    for (const char *name : {"box", "cylinder", "sphere", "torus", "cone"}) {
        SCOPED_TRACE(name);
        norvane_cad *cad = build(name);
        ASSERT_NE(cad, nullptr);
        EXPECT_TRUE(info_of(name).closed);
        std::string problem;
        // The declared boundary is handed over as the set of edges allowed to be open, so the
        // checker compares against the description and does not take the model's word for being
        // closed.
        EXPECT_TRUE(nvtest::check_watertight(cad, info_of(name).boundary_edges, &problem)) << problem;
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, OpenModelsAreBoundedExactlyByTheirDeclaredBoundary)
{
    // An empty id list, which allows no free edge. Open models must fail against it; if they
    // passed, the check with their declared boundary would prove nothing.
    const nvtest::id_list none = {0, {}};
    for (const model_entry &entry : nvtest::model_table()) {
        if (entry.info.face_count == 0) continue;
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        std::string problem;
        EXPECT_TRUE(nvtest::check_watertight(cad, entry.info.boundary_edges, &problem)) << problem;
        if (!entry.info.closed) {
            EXPECT_FALSE(nvtest::check_watertight(cad, none));
        }
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, CheckersSeeAMissingHandle)
{
    norvane_cad *cad = build("box");
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *top = nullptr;
    norvane_cad_edge *edge = nullptr;
    int32_t id = 0;
    ASSERT_EQ(norvane_cad_get_face_by_id(cad, 6, &top), 0);
    ASSERT_EQ(norvane_cad_face_get_edge(top, 1, &edge), 0);
    // The id is read before the deletion because the handle cannot be used afterwards, and the
    // message of the checker is searched for it below.
    ASSERT_EQ(norvane_cad_edge_get_id(edge, &id), 0);
    ASSERT_EQ(norvane_cad_edge_delete(edge), 0);
    std::string problem;
    // With one handle gone, the edge is left on a single face, which breaks watertightness. The
    // loop of face 6 has a gap as well, so the topology check further down must fail too.
    EXPECT_FALSE(nvtest::check_watertight(cad, info_of("box").boundary_edges, &problem));
    EXPECT_NE(problem.find("edge " + std::to_string(id)), std::string::npos) << problem;
    EXPECT_FALSE(nvtest::check_topology(cad, &problem));
    norvane_cad_delete(cad);
}

TEST_F(ModelsTest, CheckersLeaveAnInternalCurveOutOfTheLoopsAndTheSharedEdges)
{
    // The same diagonal is added in both rounds and only the internal property differs, so the
    // expected result of both checkers is simply the value of this flag.
    for (bool internal : {false, true}) {
        SCOPED_TRACE(internal);
        norvane_cad *cad = build("box");
        ASSERT_NE(cad, nullptr);
        // A diagonal of face 5 (z = 0) from the start of its first handle to
        // the end of its second, used by that face alone.
        norvane_cad_face *face = nullptr;
        norvane_cad_edge *first = nullptr, *second = nullptr;
        ASSERT_EQ(norvane_cad_get_face_by_id(cad, 5, &face), 0);
        ASSERT_EQ(norvane_cad_face_get_edge(face, 1, &first), 0);
        ASSERT_EQ(norvane_cad_face_get_edge(face, 2, &second), 0);
        int32_t a = 0, b = 0, c = 0, d = 0;
        double t[4], uv[4];
        norvane_cad_edge_get_extremities(first, &a, &b);
        norvane_cad_edge_get_extremities(second, &c, &d);
        norvane_cad_edge_get_range(first, &t[0], &t[1]);
        norvane_cad_edge_get_range(second, &t[2], &t[3]);
        // The four numbers of uv are two points: the start of the first handle, at t[0], goes into
        // the first pair and the end of the second handle, at t[3], into the second pair.
        ASSERT_EQ(norvane_cad_edge_curve(first, t[0], uv, nullptr, nullptr), 0);
        ASSERT_EQ(norvane_cad_edge_curve(second, t[3], uv + 2, nullptr, nullptr), 0);
        // Id 99 lies outside the box's edge ids 1 to 12, so the diagonal is a new edge and not a
        // further handle of an existing one. The 2 is the number of points in uv.
        norvane_cad_edge *diagonal = norvane_cad_edge_new_newton1(face, 99, 2, uv, nullptr);
        ASSERT_NE(diagonal, nullptr);
        // The ends and both orientations are declared in full, so that nothing but the missing
        // internal property can make the checkers object in the first round.
        norvane_cad_edge_set_extremities(diagonal, a, d);
        norvane_cad_edge_set_coorientation(diagonal, 1);
        norvane_cad_edge_set_orientation(diagonal, 1);
        if (internal) norvane_cad_edge_set_property(diagonal, NORVANE_CAD_EDGE_PROPERTY_INTERNAL);
        std::string problem;
        EXPECT_EQ(nvtest::check_watertight(cad, info_of("box").boundary_edges, &problem), internal) << problem;
        EXPECT_EQ(nvtest::check_topology(cad, &problem), internal) << problem;
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, TopologyCheckerSeesBrokenDeclarations)
{
    // Each case damages one declaration of one edge handle and gives words that must occur in the
    // checker's message. The words tie the failure to its cause; a checker that failed for another
    // reason would not pass.
    const struct {
        const char *what;
        std::function<void(norvane_cad_edge *)> damage;
        const char *expected;
    } cases[] = {
        {"flipped orientation", [](norvane_cad_edge *e) { norvane_cad_edge_set_orientation(e, -1); }, "same way"},
        {"unknown coorientation", [](norvane_cad_edge *e) { norvane_cad_edge_set_coorientation(e, 0); },
         "coorientation"},
        {"point without a vertex", [](norvane_cad_edge *e) { norvane_cad_edge_set_extremities(e, 1, 99); },
         "no CAD vertex"},
        {"reversed ends", [](norvane_cad_edge *e) { norvane_cad_edge_set_extremities(e, 2, 1); }, "different points"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        norvane_cad *cad = build("box");
        ASSERT_NE(cad, nullptr);
        // The first handle of face 5 (z = 0) is edge 1, from point 1 to 2.
        norvane_cad_face *face = nullptr;
        norvane_cad_edge *edge = nullptr;
        int32_t id = 0;
        ASSERT_EQ(norvane_cad_get_face_by_id(cad, 5, &face), 0);
        ASSERT_EQ(norvane_cad_face_get_edge(face, 1, &edge), 0);
        ASSERT_EQ(norvane_cad_edge_get_id(edge, &id), 0);
        // The damage functions name points 1 and 2 outright, which are the ends of edge 1. This
        // stops the test if the box is renumbered, before the cases lose their meaning.
        ASSERT_EQ(id, 1);
        c.damage(edge);
        std::string problem;
        EXPECT_FALSE(nvtest::check_topology(cad, &problem));
        EXPECT_NE(problem.find(c.expected), std::string::npos) << problem;
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, SeamAndPoleEdgesAreDeclaredAsSuch)
{
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        for (const auto &entry_id : handles_by_id(cad)) {
            const std::vector<handle_ref> &handles = entry_id.second;
            // A seam is an edge that one face uses twice, so two handles alone are not enough: the
            // ordinary shared edge also has two, but on different faces.
            const bool seam = handles.size() == 2 && handles[0].face == handles[1].face;
            EXPECT_EQ(seam, entry.info.seam_edges.contains(entry_id.first)) << "edge " << entry_id.first;
            for (const handle_ref &handle : handles) {
                int32_t degenerated = -1, has_curve3d = -1;
                EXPECT_EQ(norvane_cad_edge_get_degenerated(handle.edge, &degenerated), 0);
                EXPECT_EQ(degenerated == 1, entry.info.degenerated_edges.contains(entry_id.first))
                    << "edge " << entry_id.first;
                EXPECT_EQ(norvane_cad_edge_has_curve3d(handle.edge, &has_curve3d), 0);
                // In these models a curve in space is declared for degenerated edges and for no
                // others, so the two flags must agree in both directions.
                EXPECT_EQ(has_curve3d == 1, degenerated == 1);
            }
        }
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, UvExtremitiesNumberTheLoopCornersOfEachFace)
{
    int32_t closed_uv_handles = 0;
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        for (norvane_cad_face *face : faces_of(cad)) {
            // The map is made anew for each face because uv ids are compared within one face. The
            // same number on another face may stand for a different corner.
            std::map<int32_t, std::vector<double>> corner_of;  // uv id -> its (u, v)
            int32_t count = 0;
            ASSERT_EQ(norvane_cad_face_get_edge_count(face, &count), 0);
            for (int32_t e = 1; e <= count; ++e) {
                norvane_cad_edge *edge = nullptr;
                int32_t ids[2] = {0, 0}, closed = -1;
                double range[2];
                ASSERT_EQ(norvane_cad_face_get_edge(face, e, &edge), 0);
                ASSERT_EQ(norvane_cad_edge_get_uv_extremities(edge, &ids[0], &ids[1]), 0);
                ASSERT_EQ(norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_CLOSED_UV, &closed), 0);
                range_of(edge, &range[0], &range[1]);
                double ends[2][2];
                for (int k = 0; k < 2; ++k) {
                    ASSERT_EQ(norvane_cad_edge_curve(edge, range[k], ends[k], nullptr, nullptr), 0);
                    ASSERT_GT(ids[k], 0);
                    // The first handle that mentions an id fixes its place, and later ones must
                    // land there within 1e-9. This checks that neighbouring edges of a loop agree
                    // on the corner between them.
                    auto known = corner_of.find(ids[k]);
                    if (known == corner_of.end()) {
                        corner_of[ids[k]] = {ends[k][0], ends[k][1]};
                    } else {
                        EXPECT_NEAR(known->second[0], ends[k][0], 1e-9) << "uv id " << ids[k];
                        EXPECT_NEAR(known->second[1], ends[k][1], 1e-9) << "uv id " << ids[k];
                    }
                }
                // Closed means closed in the parameters, not in space. A circle that runs from u =
                // 0 to 2 pi on a cylinder returns to its point in space, but its ends differ in
                // (u, v), so it does not count.
                const bool same_point = std::hypot(ends[0][0] - ends[1][0], ends[0][1] - ends[1][1]) < 1e-9;
                EXPECT_EQ(closed == 1, same_point) << "handle " << e;
                EXPECT_EQ(ids[0] == ids[1], same_point) << "handle " << e;
                if (closed == 1) ++closed_uv_handles;
            }
            // Distinct ids are distinct corners.
            for (auto a = corner_of.begin(); a != corner_of.end(); ++a)
                for (auto b = std::next(a); b != corner_of.end(); ++b)
                    EXPECT_GT(std::hypot(a->second[0] - b->second[0], a->second[1] - b->second[1]), 1e-9);
        }
        norvane_cad_delete(cad);
    }
    // The hole, the two cylinder caps, the cone's base, the two disks of
    // each of the three pins, the two openings of each of the holed
    // plate's four holes, and the pin-fin sink's nine pin feet on its base
    // and the disks of its six flat pins.
    EXPECT_EQ(closed_uv_handles, 33);
}

TEST_F(ModelsTest, BoxNumberingFollowsItsDescription)
{
    norvane_cad *cad = build("box");
    ASSERT_NE(cad, nullptr);
    const double lengths[3] = {2, 1, 1};
    for (int32_t v = 1; v <= 8; ++v) {
        double xyz[3];
        vertex_of(cad, v, xyz);
        // The bits of v - 1 select the upper bound in x, y and z in turn. Vertex 6 gives 5, binary
        // 101, so it is at the upper x, lower y and upper z: (2, 0, 1).
        const int c[3] = {(v - 1) & 1, ((v - 1) >> 1) & 1, ((v - 1) >> 2) & 1};
        for (int d = 0; d < 3; ++d) EXPECT_EQ(xyz[d], c[d] * lengths[d]) << "vertex " << v;
    }
    for (int32_t id = 1; id <= 12; ++id) {
        // Edges come in groups of four per axis d, and a and b pick the bound along the two other
        // axes. Edge 7 gives d = 1, a = 0 and b = 1: it runs along y at x = 0 and z = 1.
        const int d = (id - 1) / 4, a = (id - 1) & 1, b = ((id - 1) >> 1) & 1;
        // The two axes other than d, the smaller first: 1 and 2 for d = 0, 0 and 2 for d = 1, 0
        // and 1 for d = 2.
        const int lo = d == 0 ? 1 : 0, hi = d == 2 ? 1 : 2;
        // Every handle is measured, not just the first, so both faces at an edge must run their
        // parameter in the same upward direction.
        for (const handle_ref &handle : nvtest::edge_handles(cad, id)) {
            double tmin = 0, tmax = 0, p[3], q[3];
            range_of(handle.edge, &tmin, &tmax);
            ASSERT_EQ(norvane_cad_edge_curve3d(handle.edge, tmin, p), 0);
            ASSERT_EQ(norvane_cad_edge_curve3d(handle.edge, tmax, q), 0);
            EXPECT_NEAR(q[d] - p[d], lengths[d], 1e-15) << "edge " << id;  // along axis d, upwards
            EXPECT_NEAR(p[lo], a * lengths[lo], 1e-15) << "edge " << id;
            EXPECT_NEAR(p[hi], b * lengths[hi], 1e-15) << "edge " << id;
        }
    }
    for (int32_t id = 1; id <= 6; ++id) {
        norvane_cad_face *face = nullptr;
        int32_t orientation = 0;
        ASSERT_EQ(norvane_cad_get_face_by_id(cad, id, &face), 0);
        ASSERT_EQ(norvane_cad_face_get_orientation(face, &orientation), 0);
        EXPECT_EQ(orientation, id % 2 == 0 ? 1 : -1);  // the faces at the lower bounds are reversed
    }
    norvane_cad_delete(cad);
}

TEST_F(ModelsTest, SurfacesOfRevolutionDeclareTheirPeriods)
{
    // The expected flags are per face, not per model: the lateral face of the cylinder is periodic
    // in u while its cap is not, and the torus is periodic both ways. A direction that is not
    // periodic must report a period of 0.
    const struct {
        const char *name;
        int32_t face_id, u_periodic, v_periodic;
    } cases[] = {{"cylinder", 1, 1, 0}, {"cylinder", 2, 0, 0}, {"sphere", 1, 1, 0},
                 {"cone", 1, 1, 0},     {"torus", 1, 1, 1},    {"box", 1, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " face " + std::to_string(c.face_id));
        norvane_cad *cad = build(c.name);
        ASSERT_NE(cad, nullptr);
        norvane_cad_face *face = nullptr;
        ASSERT_EQ(norvane_cad_get_face_by_id(cad, c.face_id, &face), 0);
        ASSERT_NE(face, nullptr);
        int32_t up = -1, vp = -1;
        double uperiod = -1, vperiod = -1;
        ASSERT_EQ(norvane_cad_face_get_surface_periodicity(face, &up, &vp, &uperiod, &vperiod), 0);
        EXPECT_EQ(up, c.u_periodic);
        EXPECT_EQ(vp, c.v_periodic);
        EXPECT_DOUBLE_EQ(uperiod, c.u_periodic ? 2 * pi : 0);
        EXPECT_DOUBLE_EQ(vperiod, c.v_periodic ? 2 * pi : 0);
        norvane_cad_delete(cad);
    }
}

// ---- Support vertices ------------------------------------------------------------

TEST_F(ModelsTest, HandlesOfOneEdgeShareTheirSupportToTheBitAndLieOnTheirSurfaces)
{
    int32_t shared_edges = 0, reversed_handles = 0;
    for (const model_entry &entry : nvtest::model_table()) {
        SCOPED_TRACE(entry.name);
        norvane_cad *cad = build(entry.name);
        ASSERT_NE(cad, nullptr);
        for (const auto &entry_id : handles_by_id(cad)) {
            const std::vector<handle_ref> &handles = entry_id.second;
            // The first handle of an edge is the reference, and its companions on other faces are
            // compared with it. This agreement is what lets neighbouring faces meet without a gap
            // along the edge.
            const support reference = support_of(handles.front().edge);
            const int32_t reference_coorientation = coorientation_of(handles.front().edge);
            const size_t n = static_cast<size_t>(reference.count);
            if (handles.size() > 1) ++shared_edges;
            for (const handle_ref &handle : handles) {
                const support s = support_of(handle.edge);
                ASSERT_EQ(static_cast<size_t>(s.count), n) << "edge " << entry_id.first;
                const bool same = coorientation_of(handle.edge) == reference_coorientation;
                if (!same) ++reversed_handles;
                for (size_t k = 0; k < n; ++k) {
                    // Handles of opposite coorientation list the same vertices backwards, so index
                    // k matches n - 1 - k: with five vertices, 0 matches 4 and 1 matches 3.
                    const size_t r = same ? k : n - 1 - k;
                    EXPECT_TRUE(same_bits(&s.xyz[3 * k], &reference.xyz[3 * r], 3))
                        << "edge " << entry_id.first << " vertex " << k;
                    // Parameters are compared only between handles that run the same way. A
                    // reversed handle has a parameter of its own, which need not match vertex by
                    // vertex.
                    if (same) {
                        EXPECT_TRUE(same_bits(&s.t[k], &reference.t[k], 1));
                    }
                    if (k > 0) {
                        EXPECT_LT(s.t[k - 1], s.t[k]);
                    }
                    double uv[2], xyz[3];
                    // Besides agreeing with each other, the stored values must fit the handle's
                    // own geometry: the pcurve at the stored parameter gives the stored uv, and
                    // the surface at that uv gives the stored point.
                    ASSERT_EQ(norvane_cad_edge_curve(handle.edge, s.t[k], uv, nullptr, nullptr), 0);
                    EXPECT_NEAR(uv[0], s.uv[2 * k], 1e-12 * (1 + std::fabs(uv[0])));
                    EXPECT_NEAR(uv[1], s.uv[2 * k + 1], 1e-12 * (1 + std::fabs(uv[1])));
                    point_of(handle.face, &s.uv[2 * k], xyz);
                    EXPECT_LT(distance3(xyz, &s.xyz[3 * k]), 1e-12 * (1 + length3(xyz)))
                        << "edge " << entry_id.first << " vertex " << k;
                }
                double tmin = 0, tmax = 0;
                range_of(handle.edge, &tmin, &tmax);
                // Exact equality, not a tolerance: the support vertices begin and end precisely at
                // the bounds of the range.
                EXPECT_EQ(s.t[0], tmin);
                EXPECT_EQ(s.t[n - 1], tmax);
            }
        }
        norvane_cad_delete(cad);
    }
    // Guards against a loop that passes because it met no shared edges. The exact count of
    // reversed handles below does the same for the backwards comparison.
    EXPECT_GT(shared_edges, 20);
    EXPECT_EQ(reversed_handles, 2);  // the second faces of the two squares and of the sewn patches
}

TEST_F(ModelsTest, SupportDensityFollowsTheSize)
{
    // Straight edges get their length divided by the size, rounded up, plus one. Box edge 1 has
    // length 2: size 0.1 gives 20 intervals and 21 vertices, size 10 gives one interval and 2. The
    // cylinder's circle at 0.1 has 63 intervals, since 2 pi / 0.1 is 62.8, hence 64 vertices; at
    // size 10 it still keeps 8.
    const struct {
        const char *name;
        double size;
        int32_t edge_id, count;
    } cases[] = {
        {"box", 0.1, 1, 21},        {"box", 0.25, 1, 9},        {"box", 0.25, 9, 5},
        {"box", 10, 1, 2},          {"thin_strip", 0.1, 1, 1001}, {"thin_strip", 0.1, 2, 6},
        {"cylinder", 0.1, 1, 64},   {"cylinder", 10, 1, 8},     {"cylinder", 10, 3, 2},
        {"sphere", 0.1, 1, 2},      {"sphere", 0.1, 2, 33},     {"torus", 1, 2, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size) + " edge " + std::to_string(c.edge_id));
        model_options options;
        options.size = c.size;
        norvane_cad *cad = build(c.name, options);
        ASSERT_NE(cad, nullptr);
        for (const handle_ref &handle : nvtest::edge_handles(cad, c.edge_id))
            EXPECT_EQ(support_of(handle.edge).count, c.count);
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, CurvedEdgesTakeTheGivenSupportCountAndTheUnsewnCopyIsDenser)
{
    for (int32_t n : {5, 20, 64, 316}) {
        SCOPED_TRACE(n);
        model_options options;
        options.curve_support_count = n;
        // The unsewn copy of the curve takes half as many vertices again, rounded up: 5, 20, 64
        // and 316 become 8, 30, 96 and 474. The two sides of the gap therefore do not match vertex
        // by vertex.
        const int32_t copy = static_cast<int32_t>(std::ceil(1.5 * n));
        // Entries with a fixed 2 or 11 are edges that must not react to the option, while those
        // with n must follow it exactly. The sewn model has no entry for edge 8, the denser copy
        // in the unsewn one.
        const struct {
            const char *name;
            std::vector<std::pair<int32_t, int32_t>> counts;  // edge id, support count
        } cases[] = {
            {"unsewn_patches", {{1, n}, {3, n}, {6, n}, {8, copy}, {2, 11}, {5, 11}}},
            {"sewn_patches", {{1, n}, {3, n}, {6, n}, {2, 11}}},
            {"pin_over_box_edge", {{13, n}, {14, n}, {15, 2}, {8, 11}}},
        };
        for (const auto &c : cases) {
            norvane_cad *cad = build(c.name, options);
            ASSERT_NE(cad, nullptr);
            for (const auto &count : c.counts)
                for (const handle_ref &handle : nvtest::edge_handles(cad, count.first))
                    EXPECT_EQ(support_of(handle.edge).count, count.second) << c.name << " edge " << count.first;
            norvane_cad_delete(cad);
        }
    }
}

TEST_F(ModelsTest, SeamHandlesGiveDifferentUvForTheSameParameter)
{
    const struct {
        const char *name;
        int32_t edge_id;
    } seams[] = {{"cylinder", 3}, {"sphere", 2}, {"cone", 2}, {"torus", 1}, {"torus", 2}};
    for (const auto &seam : seams) {
        SCOPED_TRACE(std::string(seam.name) + " edge " + std::to_string(seam.edge_id));
        norvane_cad *cad = build(seam.name);
        ASSERT_NE(cad, nullptr);
        const std::vector<handle_ref> handles = nvtest::edge_handles(cad, seam.edge_id);
        ASSERT_EQ(handles.size(), 2u);
        EXPECT_EQ(handles[0].face, handles[1].face);
        int32_t o[2] = {0, 0};
        norvane_cad_edge_get_orientation(handles[0].edge, &o[0]);
        norvane_cad_edge_get_orientation(handles[1].edge, &o[1]);
        // The loop of the face passes its seam once in each direction, so the two handles must
        // have opposite orientations while sharing the same parameter.
        EXPECT_EQ(o[0], -o[1]);
        double tmin = 0, tmax = 0;
        range_of(handles[0].edge, &tmin, &tmax);
        for (double t : check_parameters(tmin, tmax, nullptr)) {
            double a[2], b[2], pa[3], pb[3];
            ASSERT_EQ(norvane_cad_edge_curve(handles[0].edge, t, a, nullptr, nullptr), 0);
            ASSERT_EQ(norvane_cad_edge_curve(handles[1].edge, t, b, nullptr, nullptr), 0);
            // One coordinate differs by a whole period, the other not at all.
            const double du = std::fabs(a[0] - b[0]), dv = std::fabs(a[1] - b[1]);
            // Taking the larger and the smaller difference lets one check serve seams in u and in
            // v. The larger one is a full turn, and the smaller must be exactly zero because both
            // handles use the same value there.
            EXPECT_NEAR(std::max(du, dv), 2 * pi, 1e-12);
            EXPECT_EQ(std::min(du, dv), 0);
            point_of(handles[0].face, a, pa);
            point_of(handles[1].face, b, pb);
            EXPECT_LT(distance3(pa, pb), 1e-12);
        }
        const support sa = support_of(handles[0].edge), sb = support_of(handles[1].edge);
        ASSERT_EQ(sa.count, sb.count);
        for (int32_t k = 0; k < sa.count; ++k) {
            EXPECT_EQ(sa.t[k], sb.t[k]);
            // The inequality fails only when both coordinates agree. One of the two is expected to
            // be equal, so the coordinates cannot be tested separately.
            EXPECT_NE(sa.uv[2 * k] == sb.uv[2 * k] && sa.uv[2 * k + 1] == sb.uv[2 * k + 1], true);
        }
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, PolylineEdgesAreParametrisedByUvLengthAndInterpolateTheirPoints)
{
    // Both settings must behave alike, because the points of a polyline are part of its geometry.
    // Without support vertices the arrays are still there and still hold at least five points.
    for (const bool with_support : {true, false}) {
        model_options options;
        options.support_vertices = with_support;
        norvane_cad *cad = build("polyline_patch", options);
        ASSERT_NE(cad, nullptr);
        for (const handle_ref &handle : nvtest::all_handles(cad)) {
            const support s = support_of(handle.edge);
            ASSERT_GE(s.count, 5);
            double tmin = 0, tmax = 0, length = 0;
            range_of(handle.edge, &tmin, &tmax);
            EXPECT_EQ(tmin, 0);
            for (int32_t k = 0; k < s.count; ++k) {
                // Sum of the straight distances in the parameter plane up to vertex k, which must
                // be the curve's parameter there. After points (0, 0) and (3, 4) it is 5.
                if (k > 0) length += std::hypot(s.uv[2 * k] - s.uv[2 * k - 2], s.uv[2 * k + 1] - s.uv[2 * k - 1]);
                EXPECT_NEAR(s.t[k], length, 1e-12);
                double uv[2], xyz[3];
                ASSERT_EQ(norvane_cad_edge_curve(handle.edge, s.t[k], uv, nullptr, nullptr), 0);
                EXPECT_NEAR(uv[0], s.uv[2 * k], 1e-14);
                EXPECT_NEAR(uv[1], s.uv[2 * k + 1], 1e-14);
                ASSERT_EQ(norvane_cad_edge_curve3d(handle.edge, s.t[k], xyz), 0);
                EXPECT_LT(distance3(xyz, &s.xyz[3 * k]), 1e-12);
                if (k + 1 < s.count) {
                    // Linear between the points.
                    double mid[2];
                    ASSERT_EQ(norvane_cad_edge_curve(handle.edge, 0.5 * (s.t[k] + s.t[k + 1]), mid, nullptr, nullptr),
                              0);
                    EXPECT_NEAR(mid[0], 0.5 * (s.uv[2 * k] + s.uv[2 * k + 2]), 1e-12);
                    EXPECT_NEAR(mid[1], 0.5 * (s.uv[2 * k + 1] + s.uv[2 * k + 3]), 1e-12);
                }
            }
            EXPECT_NEAR(tmax, length, 1e-12);
        }
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, PolylineWireIsParametrisedBy3dLengthAndInterpolatesItsPoints)
{
    norvane_cad *cad = build("wires");
    ASSERT_NE(cad, nullptr);
    // The third wire of the model, counted from 0 here and carrying id 3, is the polyline. The id
    // is checked so that a change of order is noticed.
    norvane_cad_wire *wire = wires_of(cad).at(2);
    int32_t n = 0, id = 0;
    const double *t = nullptr, *xyz = nullptr;
    ASSERT_EQ(norvane_cad_wire_get_id(wire, &id), 0);
    EXPECT_EQ(id, 3);
    ASSERT_EQ(norvane_cad_wire_get_support_vertices(wire, &n, &t, &xyz), 0);
    ASSERT_EQ(n, 5);
    double tmin = 0, tmax = 0, length = 0;
    ASSERT_EQ(norvane_cad_wire_get_range(wire, &tmin, &tmax), 0);
    for (int32_t k = 0; k < n; ++k) {
        // For a wire the parameter adds up distances in space, where the polyline edges above add
        // up distances in the parameter plane.
        if (k > 0) length += distance3(&xyz[3 * k - 3], &xyz[3 * k]);
        EXPECT_NEAR(t[k], length, 1e-12);
        double p[3];
        ASSERT_EQ(norvane_cad_wire_curve(wire, t[k], p, nullptr, nullptr), 0);
        EXPECT_LT(distance3(p, &xyz[3 * k]), 1e-12);
    }
    EXPECT_EQ(tmin, 0);
    EXPECT_NEAR(tmax, length, 1e-12);
    norvane_cad_delete(cad);
}

TEST_F(ModelsTest, SegmentsRunStraightFromEndToEnd)
{
    norvane_cad *cad = build("l_shape");
    ASSERT_NE(cad, nullptr);
    const double corners[6][2] = {{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}};
    for (const handle_ref &handle : nvtest::all_handles(cad)) {
        // The edge index counts from 1, so edge k runs from corner k - 1 to corner k, and the
        // remainder closes the loop: edge 6 goes from (0, 2) back to (0, 0).
        const double *a = corners[handle.edge_index - 1], *b = corners[handle.edge_index % 6];
        double tmin = 0, tmax = 0, uv[2];
        range_of(handle.edge, &tmin, &tmax);
        EXPECT_EQ(tmin, 0);
        // The parameter of a segment is its length from the start, so edge 1 from (0, 0) to (2, 0)
        // has the range [0, 2].
        EXPECT_NEAR(tmax, std::hypot(b[0] - a[0], b[1] - a[1]), 1e-15);
        ASSERT_EQ(norvane_cad_edge_curve(handle.edge, tmin, uv, nullptr, nullptr), 0);
        EXPECT_NEAR(uv[0], a[0], 1e-15);
        EXPECT_NEAR(uv[1], a[1], 1e-15);
        ASSERT_EQ(norvane_cad_edge_curve(handle.edge, tmax, uv, nullptr, nullptr), 0);
        EXPECT_NEAR(uv[0], b[0], 1e-15);
        EXPECT_NEAR(uv[1], b[1], 1e-15);
    }
    norvane_cad_delete(cad);
}

// ---- Point location ------------------------------------------------------------------

struct uv_case {
    // A query point, the tolerance in the parameters within which a point outside still counts as
    // inside, and the expected answer, 0 or 1. A point on the boundary is expected inside even
    // with tolerance 0.
    double u, v, tolerance;
    int32_t inside;
};

void expect_check_uv(norvane_cad_face *face, const std::vector<uv_case> &cases)
{
    for (const uv_case &c : cases) {
        const double uv[2] = {c.u, c.v};
        // Starts at a value that is no valid answer, so a call that reports success without
        // writing fails the comparison. The ASSERT below leaves just this helper and not the
        // calling test.
        int32_t inside = -1;
        ASSERT_EQ(norvane_cad_face_check_uv(face, uv, c.tolerance, &inside), 0);
        EXPECT_EQ(inside, c.inside) << "uv " << c.u << " " << c.v << " tolerance " << c.tolerance;
    }
}

TEST_F(ModelsTest, CheckUvOnTheSquareWithAHole)
{
    // The same places are asked with and without tolerance. (1.05, 0.5) is 0.05 outside the
    // square, so it is out at 0 and in at 0.1, while (-0.5, 0.5) is too far away for either.
    const std::vector<uv_case> cases = {
        {0.1, 0.1, 0, 1},   {0.8, 0.5, 0, 1},    // in the face
        {0.5, 0.5, 0, 0},   {0.5, 0.7, 0, 0},    // in the hole
        {0.5, 0.7, 0.1, 1},                      // in the hole, within the tolerance of its circle
        {0.5, 0.0, 0, 1},   {1.0, 0.3, 0, 1},    {0, 0, 0, 1},  // on the outer boundary
        {1.05, 0.5, 0, 0},  {1.05, 0.5, 0.1, 1}, {-0.5, 0.5, 0.1, 0},
    };
    // The outline of the face can come from the support vertices or from sampling the pcurves.
    // Both sources must give the same answers, also for points on the boundary.
    for (const bool with_support : {true, false}) {
        SCOPED_TRACE(with_support ? "support vertices" : "sampled pcurves");
        model_options options;
        options.support_vertices = with_support;
        norvane_cad *cad = build("square_with_hole", options);
        ASSERT_NE(cad, nullptr);
        expect_check_uv(faces_of(cad).at(0), cases);
        norvane_cad_delete(cad);
    }
}

TEST_F(ModelsTest, CheckUvAcrossTheSeamOfTheCylinder)
{
    // The lateral face is periodic in u, so -0.1 and 2 pi + 0.1 are ordinary points just across
    // the seam. It is not periodic in v, where -0.1 and 2.1 lie outside and 2.05 is accepted only
    // with the tolerance.
    const std::vector<uv_case> lateral = {
        {1.0, 1.0, 0, 1},      {-0.1, 1.0, 0, 1}, {2 * pi + 0.1, 1.0, 0, 1}, {-2 * pi + 0.5, 0.5, 0, 1},
        {0.0, 1.0, 0, 1},      {2 * pi, 1.0, 0, 1},  // on the seam
        {1.0, 2.0, 0, 1},                             // on the top circle
        {1.0, -0.1, 0, 0},     {1.0, 2.1, 0, 0},     {1.0, 2.05, 0.1, 1},
    };
    // The caps are discs of radius 1 in their own parameters: (0.5, 0.5) is 0.71 from the centre
    // and inside, (0.9, 0.9) is 1.27 away and outside though within the enclosing square.
    const std::vector<uv_case> cap = {{0, 0, 0, 1}, {0.5, 0.5, 0, 1}, {0.9, 0.9, 0, 0}, {-0.9, 0.9, 0, 0}};
    for (const bool with_support : {true, false}) {
        SCOPED_TRACE(with_support ? "support vertices" : "sampled pcurves");
        model_options options;
        options.support_vertices = with_support;
        norvane_cad *cad = build("cylinder", options);
        ASSERT_NE(cad, nullptr);
        expect_check_uv(faces_of(cad).at(0), lateral);
        expect_check_uv(faces_of(cad).at(1), cap);
        expect_check_uv(faces_of(cad).at(2), cap);
        norvane_cad_delete(cad);
    }
}

// ---- Periodicity --------------------------------------------------------------------

using transformation = std::function<void(const double *, double *)>;

// The transformation maps every support vertex of edge `from` onto the
// support vertex of `to` with the same index.
void expect_edge_image(norvane_cad *cad, int32_t from, int32_t to, const transformation &map)
{
    const std::vector<handle_ref> a = nvtest::edge_handles(cad, from), b = nvtest::edge_handles(cad, to);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const support sa = support_of(a.front().edge), sb = support_of(b.front().edge);
    // Vertices are paired by index, so equal counts are required before the loop reads both
    // arrays. The order must match too: two edges that run in opposite directions would fail even
    // if they covered each other.
    ASSERT_EQ(sa.count, sb.count) << from << " -> " << to;
    for (int32_t k = 0; k < sa.count; ++k) {
        double image[3];
        map(&sa.xyz[3 * k], image);
        EXPECT_LT(distance3(image, &sb.xyz[3 * k]), 1e-12) << from << " -> " << to << " vertex " << k;
    }
}

// The transformation maps the surface of face `from` onto that of face `to`
// at the same parameters.
void expect_face_image(norvane_cad *cad, int32_t from, int32_t to, const transformation &map)
{
    norvane_cad_face *a = nullptr, *b = nullptr;
    ASSERT_EQ(norvane_cad_get_face_by_id(cad, from, &a), 0);
    ASSERT_EQ(norvane_cad_get_face_by_id(cad, to, &b), 0);
    ASSERT_TRUE(a && b);
    double ur[2], vr[2];
    // The range is read from the first face and used for both, so the two surfaces must be
    // parametrised alike. The nine samples include the bounds of the range.
    ASSERT_EQ(norvane_cad_face_get_surface_parametric_range(a, ur, vr), 0);
    for (double fu : {0.0, 0.3, 1.0})
        for (double fv : {0.0, 0.6, 1.0}) {
            const double uv[2] = {ur[0] + fu * (ur[1] - ur[0]), vr[0] + fv * (vr[1] - vr[0])};
            double pa[3], pb[3], image[3];
            point_of(a, uv, pa);
            point_of(b, uv, pb);
            map(pa, image);
            EXPECT_LT(distance3(image, pb), 1e-12);
        }
}

TEST_F(ModelsTest, PeriodicSquaresDeclareEveryPeriodicity)
{
    norvane_cad *cad = build("periodic_squares");
    ASSERT_NE(cad, nullptr);
    int32_t count = -1, partner = 0;
    for (int32_t face : {1, 2}) {
        ASSERT_EQ(norvane_cad_get_face_id_periodicity_count(cad, face, &count), 0);
        ASSERT_EQ(count, 1);
        ASSERT_EQ(norvane_cad_get_face_id_periodicity(cad, face, 1, &partner), 0);
        // The partner of face 1 is 2 and that of face 2 is 1, so the relation has to be found from
        // either side.
        EXPECT_EQ(partner, 3 - face);
    }
    for (int32_t edge = 1; edge <= 8; ++edge) {
        ASSERT_EQ(norvane_cad_get_edge_id_periodicity_count(cad, edge, &count), 0);
        ASSERT_EQ(count, 1) << "edge " << edge;
        int32_t face = 0, partner_face = 0, partner_edge = 0, orientation = 0;
        ASSERT_EQ(norvane_cad_get_edge_id_periodicity(cad, edge, 1, &face, &partner_face, &partner_edge, &orientation),
                  0);
        const bool first = edge <= 4;
        EXPECT_EQ(face, first ? 1 : 2);
        EXPECT_EQ(partner_face, first ? 2 : 1);
        // Edges 1 to 4 bound the first square and 5 to 8 the second, with partners four apart:
        // edge 3 pairs with 7, and 7 with 3.
        EXPECT_EQ(partner_edge, first ? edge + 4 : edge - 4);
        EXPECT_EQ(orientation, 1);
    }
    for (int32_t point = 1; point <= 8; ++point) {
        ASSERT_EQ(norvane_cad_get_point_id_periodicity_count(cad, point, &count), 0);
        ASSERT_EQ(count, 2) << "point " << point;  // one per edge through the corner
        for (int32_t k = 1; k <= count; ++k) {
            int32_t edge = 0, partner_edge = 0, partner_point = 0;
            ASSERT_EQ(norvane_cad_get_point_id_periodicity(cad, point, k, &edge, &partner_edge, &partner_point), 0);
            const int32_t shift = point <= 4 ? 4 : -4;
            EXPECT_EQ(partner_point, point + shift);
            EXPECT_EQ(partner_edge, edge + shift);
        }
    }
    ASSERT_EQ(norvane_cad_get_face_multiple_periodicity_count(cad, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(norvane_cad_get_edge_multiple_periodicity_count(cad, &count), 0);
    // The list of edge declarations is empty although each edge has just named a partner, so those
    // pairs do not depend on an entry in this list.
    EXPECT_EQ(count, 0);
    int32_t *ids1 = nullptr, *ids2 = nullptr, count1 = 0, count2 = 0;
    norvane_cad_transformation_function function = nullptr;
    void *data = nullptr;
    ASSERT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 1, &ids1, &count1, &ids2, &count2, &function, &data), 0);
    ASSERT_TRUE(ids1 && ids2 && function);
    ASSERT_EQ(count1, 1);
    ASSERT_EQ(count2, 1);
    EXPECT_EQ(ids1[0], 1);
    EXPECT_EQ(ids2[0], 2);
    // The id arrays belong to the caller and are released with the library's own function. They
    // are not needed for the mapping, which uses the function and its data alone.
    norvane_cad_free_generic_buffer(ids1);
    norvane_cad_free_generic_buffer(ids2);
    // The function and its data come from the model, so this wrapper is used before the model is
    // deleted. The lambda returns nothing, which the ASSERT inside it requires.
    const transformation map = [function, data](const double *in, double *out) {
        ASSERT_EQ(function(in, out, data), 0);
    };
    expect_face_image(cad, 1, 2, map);
    for (int32_t edge = 1; edge <= 4; ++edge) expect_edge_image(cad, edge, edge + 4, map);
    norvane_cad_delete(cad);
}

TEST_F(ModelsTest, SectorPairIsPeriodicByARotationOfSixtyDegrees)
{
    norvane_cad *cad = build("sector_pair");
    ASSERT_NE(cad, nullptr);
    int32_t count = -1;
    ASSERT_EQ(norvane_cad_get_face_id_periodicity_count(cad, 1, &count), 0);
    EXPECT_EQ(count, 1);
    // This model declares both a face and an edge periodicity, yet the edges looked at here must
    // report a single partner each and not one per declaration.
    for (const int32_t edge : {1, 2, 4}) {
        ASSERT_EQ(norvane_cad_get_edge_id_periodicity_count(cad, edge, &count), 0);
        EXPECT_EQ(count, 1) << "edge " << edge;
    }
    struct declaration {
        int32_t *ids1 = nullptr, *ids2 = nullptr, count1 = 0, count2 = 0;
        norvane_cad_transformation_function function = nullptr;
        void *data = nullptr;
    } faces, edges;
    ASSERT_EQ(norvane_cad_get_face_multiple_periodicity_count(cad, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(norvane_cad_get_edge_multiple_periodicity_count(cad, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 1, &faces.ids1, &faces.count1, &faces.ids2, &faces.count2,
                                                        &faces.function, &faces.data),
              0);
    ASSERT_EQ(norvane_cad_get_edge_multiple_periodicity(cad, 1, &edges.ids1, &edges.count1, &edges.ids2, &edges.count2,
                                                        &edges.function, &edges.data),
              0);
    ASSERT_EQ(faces.count1, 1);
    ASSERT_EQ(edges.count1, 4);
    ASSERT_EQ(edges.count2, 4);
    ASSERT_TRUE(faces.function && edges.function);
    // The function from the edge declaration is used for the faces below as well, so the checks
    // also show that both declarations describe the same rotation.
    const transformation rotate = [&edges](const double *in, double *out) {
        ASSERT_EQ(edges.function(in, out, edges.data), 0);
    };
    // A rotation about z: lengths kept, six of them make the identity.
    const double p[3] = {1.7, 0.4, 0.3};
    double q[3] = {p[0], p[1], p[2]};
    // Each result is fed back in, so the angles add up: six turns of 60 degrees make 360 and
    // return to the start. The length check in the loop rules out a mapping that scales or shifts
    // on the way.
    for (int k = 0; k < 6; ++k) {
        double r[3];
        rotate(q, r);
        EXPECT_NEAR(length3(r), length3(p), 1e-14);
        std::copy(r, r + 3, q);
    }
    EXPECT_LT(distance3(p, q), 1e-12);
    expect_face_image(cad, faces.ids1[0], faces.ids2[0], rotate);
    for (int32_t k = 0; k < edges.count1; ++k) expect_edge_image(cad, edges.ids1[k], edges.ids2[k], rotate);
    // The four id arrays are released after the last loop that indexes them; the two declarations
    // gave the caller two each.
    for (int32_t *buffer : {faces.ids1, faces.ids2, edges.ids1, edges.ids2}) norvane_cad_free_generic_buffer(buffer);
    norvane_cad_delete(cad);
}

// ---- Other kinds of models ------------------------------------------------------------

TEST_F(ModelsTest, PolygonalFacesCarryTheirIdsTagsAndRequiredFlags)
{
    norvane_cad *cad = build("polygonal");
    ASSERT_NE(cad, nullptr);
    int32_t count = 0;
    ASSERT_EQ(norvane_cad_get_polygonal_face_count(cad, &count), 0);
    ASSERT_EQ(count, 3);
    std::map<int32_t, std::vector<std::pair<int32_t, int32_t>>> sides;  // edge id -> its (start, end) points
    double area = 0;
    for (int32_t f = 1; f <= count; ++f) {
        norvane_cad_polygonal_face *face = nullptr;
        int32_t id = 0, tag = 0, n = 0;
        ASSERT_EQ(norvane_cad_get_polygonal_face(cad, f, &face), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_id(face, &id), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_tag(face, &tag), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_side_count(face, &n), 0);
        EXPECT_EQ(id, f);
        EXPECT_EQ(tag, id);
        EXPECT_EQ(n, f == 1 ? 4 : 3);
        // Room for the largest face of the model, four points with three coordinates. The getters
        // take no capacity, so a face with more sides needs larger arrays here, and the side count
        // above is checked with EXPECT only.
        double xyz[12];
        int32_t point_ids[4], point_tags[4], point_required[4], edge_ids[4], edge_tags[4], edge_required[4];
        ASSERT_EQ(norvane_cad_polygonal_face_get_points_coordinates(face, xyz), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_points_ids(face, point_ids), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_points_tags(face, point_tags), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_points_required_properties(face, point_required), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_edges_ids(face, edge_ids), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_edges_tags(face, edge_tags), 0);
        ASSERT_EQ(norvane_cad_polygonal_face_get_edges_required_properties(face, edge_required), 0);
        double normal_z = 0;
        for (int32_t k = 0; k < n; ++k) {
            double vertex[3];
            vertex_of(cad, point_ids[k], vertex);
            EXPECT_TRUE(same_bits(vertex, &xyz[3 * k], 3)) << "point " << point_ids[k];
            // Tags are offset from the ids, by 10 for points and 20 for edges, so a getter that
            // returned ids in place of tags, or mixed points with edges, would be caught.
            EXPECT_EQ(point_tags[k], 10 + point_ids[k]);
            EXPECT_EQ(point_required[k], point_ids[k] == 5 ? 1 : 0);
            EXPECT_EQ(edge_tags[k], 20 + edge_ids[k]);
            EXPECT_EQ(edge_required[k], edge_ids[k] == 6 ? 1 : 0);
            // Side k joins point k to the next one, and the remainder leads the last side back to
            // the first point: on the four-sided face, side 3 runs from point 3 to point 0.
            sides[edge_ids[k]].push_back({point_ids[k], point_ids[(k + 1) % n]});
            const double *a = &xyz[3 * k], *b = &xyz[3 * ((k + 1) % n)];
            // Shoelace sum in x and y, which yields twice the signed area: a unit square walked
            // counter-clockwise gives 2 and adds 1 to the area. Walked the other way it would be
            // negative.
            normal_z += a[0] * b[1] - a[1] * b[0];
        }
        EXPECT_GT(normal_z, 0);  // counter-clockwise seen from +z
        area += normal_z / 2;
    }
    EXPECT_DOUBLE_EQ(area, info_of("polygonal").area);
    // Shared sides join the same points, walked in opposite directions.
    int32_t shared = 0;
    for (const auto &side : sides) {
        ASSERT_LE(side.second.size(), 2u) << "edge " << side.first;
        if (side.second.size() == 2) {
            ++shared;
            // The start of one use is the end of the other. Two neighbouring faces that both run
            // counter-clockwise pass their common side in opposite directions, so equal directions
            // would mean that one face is turned over.
            EXPECT_EQ(side.second[0].first, side.second[1].second);
            EXPECT_EQ(side.second[0].second, side.second[1].first);
        }
    }
    EXPECT_EQ(shared, 2);
    norvane_cad_delete(cad);
}

TEST_F(ModelsTest, NotThreadSafeModelSaysSoAndStillEvaluates)
{
    model_options options;
    // Thread safety is asked for explicitly, so the 0 below comes from the model and not from the
    // options.
    options.thread_safe = true;
    norvane_cad *cad = build("not_thread_safe", options);
    ASSERT_NE(cad, nullptr);
    int32_t safe = -1;
    ASSERT_EQ(norvane_cad_get_thread_safety(cad, &safe), 0);
    EXPECT_EQ(safe, 0);
    norvane_cad *reference = build("unit_square");
    ASSERT_NE(reference, nullptr);
    const double uv[2] = {0.25, 0.75};
    double a[3], b[3];
    point_of(faces_of(cad).at(0), uv, a);
    point_of(faces_of(reference).at(0), uv, b);
    // The model differs from the unit square in its declaration alone: the same parameters must
    // give exactly the same point.
    EXPECT_TRUE(same_bits(a, b, 3));
    norvane_cad_delete(cad);
    norvane_cad_delete(reference);
}

TEST_F(ModelsTest, ClonedFacesEdgesAndWiresOwnTheirGeometry)
{
    norvane_cad_delete(build("unit_square"));  // the context's tables are allocated once
    const int64_t before = norvane_alloc_test_live_blocks();
    norvane_cad *torus = build("torus");
    norvane_cad *wires = build("wires");
    ASSERT_TRUE(torus && wires);
    norvane_cad_face *face = faces_of(torus).at(0);
    norvane_cad_edge *edge = nvtest::all_handles(torus).at(0).edge;
    norvane_cad_wire *helix = wires_of(wires).at(1);
    const double uv[2] = {0.4, 2.5}, t = 1.3;
    double expected_xyz[3], expected_uv[2], expected_wire[3];
    // The expected values are taken from the originals while these still exist, since the edge and
    // both models are deleted before the last comparison.
    point_of(face, uv, expected_xyz);
    ASSERT_EQ(norvane_cad_edge_curve(edge, t, expected_uv, nullptr, nullptr), 0);
    ASSERT_EQ(norvane_cad_wire_curve(helix, t, expected_wire, nullptr, nullptr), 0);

    norvane_cad_face *face_copy = norvane_cad_face_clone(face);
    norvane_cad_edge *edge_copy = norvane_cad_edge_clone(edge);
    norvane_cad_wire *wire_copy = norvane_cad_wire_clone(helix);
    ASSERT_TRUE(face_copy && edge_copy && wire_copy);
    // The pcurve of the edge copy no longer needs its source edge.
    ASSERT_EQ(norvane_cad_edge_delete(edge), 0);
    double uv_copy[2];
    ASSERT_EQ(norvane_cad_edge_curve(edge_copy, t, uv_copy, nullptr, nullptr), 0);
    EXPECT_TRUE(same_bits(uv_copy, expected_uv, 2));
    // The edge copy is deleted while its model is still alive. Only the face and wire copies are
    // used after the models are gone.
    ASSERT_EQ(norvane_cad_edge_delete(edge_copy), 0);
    // The face and wire copies outlive their models.
    ASSERT_EQ(norvane_cad_delete(torus), 0);
    ASSERT_EQ(norvane_cad_delete(wires), 0);
    double xyz_copy[3], wire_xyz_copy[3];
    point_of(face_copy, uv, xyz_copy);
    ASSERT_EQ(norvane_cad_wire_curve(wire_copy, t, wire_xyz_copy, nullptr, nullptr), 0);
    EXPECT_TRUE(same_bits(xyz_copy, expected_xyz, 3));
    EXPECT_TRUE(same_bits(wire_xyz_copy, expected_wire, 3));
    ASSERT_EQ(norvane_cad_face_delete(face_copy), 0);
    ASSERT_EQ(norvane_cad_wire_delete(wire_copy), 0);
    // The copies have storage of their own, so the count returns to the start only if both models
    // and all three copies have released theirs.
    EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
}

// ---- Threads ---------------------------------------------------------------------------

// Every evaluation service on every face and handle of the model, flattened.
std::vector<double> evaluate_everything(norvane_cad *cad)
{
    // Results are appended in a fixed order, so two runs can be compared position by position.
    // Status codes are stored with the values instead of being checked here, which makes a failing
    // call show up as a difference.
    std::vector<double> out;
    for (norvane_cad_face *face : faces_of(cad)) {
        double ur[2], vr[2];
        norvane_cad_face_get_surface_parametric_range(face, ur, vr);
        // The grid goes past the range on purpose, by two tenths in u and one in v, so points
        // outside the face are evaluated too. On [0, 1] u runs from -0.2 to 1.2, which makes 15 x
        // 13 = 195 points per face.
        for (int i = -2; i <= 12; ++i)
            for (int j = -1; j <= 11; ++j) {
                const double uv[2] = {ur[0] + i * (ur[1] - ur[0]) / 10, vr[0] + j * (vr[1] - vr[0]) / 10};
                // Holds the point and five derivatives, three numbers each, of which 18 are copied
                // out. It starts at zero so that a call that writes nothing still leaves the same
                // numbers in every run.
                double d[21] = {0};
                int32_t inside = -1;
                const int status = norvane_cad_face_surface(face, uv, d, d + 3, d + 6, d + 9, d + 12, d + 15);
                out.push_back(status);
                out.insert(out.end(), d, d + 18);
                out.push_back(norvane_cad_face_check_uv(face, uv, 0, &inside));
                out.push_back(inside);
            }
    }
    for (const handle_ref &handle : nvtest::all_handles(cad)) {
        double tmin = 0, tmax = 0;
        norvane_cad_edge_get_range(handle.edge, &tmin, &tmax);
        for (int k = 0; k <= 16; ++k) {
            const double t = tmin + k * (tmax - tmin) / 16;
            // Three pairs from the pcurve, its point and two derivatives, fill the first six
            // places and the point in space the last three. Zeros remain where a call writes
            // nothing.
            double d[9] = {0};
            out.push_back(norvane_cad_edge_curve(handle.edge, t, d, d + 2, d + 4));
            out.push_back(norvane_cad_edge_curve3d(handle.edge, t, d + 6));
            out.insert(out.end(), d, d + 9);
        }
    }
    return out;
}

TEST_F(ModelsTest, EightThreadsEvaluateOneModelExactlyAsOneThreadDoes)
{
    for (const char *name : {"cylinder", "torus", "square_with_hole"}) {
        SCOPED_TRACE(name);
        norvane_cad *reference_cad = build(name);
        ASSERT_NE(reference_cad, nullptr);
        // The reference comes from a single thread and from a separate model, so the model shared
        // by the threads has not been evaluated before they start.
        const std::vector<double> reference = evaluate_everything(reference_cad);
        norvane_cad_delete(reference_cad);

        // A fresh model, so that lazily built data are built under contention.
        norvane_cad *cad = build(name);
        ASSERT_NE(cad, nullptr);
        int32_t safe = 0;
        ASSERT_EQ(norvane_cad_get_thread_safety(cad, &safe), 0);
        ASSERT_EQ(safe, 1);
        std::atomic<int> ready{0};
        // All eight slots exist before the first thread starts and each thread assigns only its
        // own, so the outer vector is not resized while it is in use and needs no lock.
        std::vector<std::vector<double>> results(8);
        std::vector<std::thread> threads;
        for (size_t k = 0; k < results.size(); ++k)
            threads.emplace_back([&, k] {
                // A simple starting gate: each thread reports in and then waits until all eight
                // have done so. Without it the first thread could finish its work before the last
                // one exists.
                ready.fetch_add(1);
                while (ready.load() < 8) std::this_thread::yield();
                // The first round meets the model unused, the later ones meet it with its data
                // built. Only the result of the last round is kept for the comparison.
                for (int round = 0; round < 3; ++round) results[k] = evaluate_everything(cad);
            });
        // Joining comes first because it makes the threads' results visible here and ends their
        // use of the model, which is deleted below.
        for (std::thread &thread : threads) thread.join();
        for (const std::vector<double> &result : results) {
            ASSERT_EQ(result.size(), reference.size());
            EXPECT_TRUE(same_bits(result.data(), reference.data(), result.size()));
        }
        norvane_cad_delete(cad);
    }
}

// ---- Allocation failures ---------------------------------------------------------------

TEST_F(ModelsTest, BuildingTheBoxFailsCleanlyAtEveryAllocation)
{
    norvane_cad_delete(build("box"));  // the context's tables are allocated once
    const int64_t before = norvane_alloc_test_live_blocks();
    int64_t nulls = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_cad *cad = nvtest::make_box(context);
        // Read straight after the build, so that it tells whether an allocation failed during the
        // construction. A null model without such a failure is an error.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        if (!cad) {
            ++nulls;
            EXPECT_TRUE(failed);
            // A failed build must have given back whatever it had allocated before the failure,
            // because the caller gets no pointer through which to delete it.
            EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
            return false;
        }
        if (failed) {  // a failure the model absorbed: it must still be whole
            std::string problem;
            EXPECT_TRUE(nvtest::check_topology(cad, &problem)) << problem;
            EXPECT_TRUE(nvtest::check_watertight(cad, info_of("box").boundary_edges, &problem)) << problem;
        }
        norvane_cad_delete(cad);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
        return true;
    });
    // Guards against a run that passes by exercising nothing: more than 20 failures must have been
    // met, and at least one must have made the builder return null.
    EXPECT_GT(met, 20);
    EXPECT_GT(nulls, 0);
}

TEST_F(ModelsTest, EveryKindOfModelFailsCleanlyAtEveryAllocation)
{
    // These names cover what the box lacks, among them embedded points, periodicities, polygonal
    // faces, wires and polylines, so the failure paths of those constructions are entered too.
    for (const char *name : {"square_with_points", "l_shape", "sector_pair", "polygonal", "wires", "polyline_patch",
                             "unsewn_patches", "pin_over_box_edge"}) {
        SCOPED_TRACE(name);
        const model_entry *entry = nvtest::find_model(name);
        ASSERT_NE(entry, nullptr);
        // The first build and deletion let one-time allocations of the context happen before the
        // baseline is taken. Otherwise they would be counted as leaks of the first model that
        // triggers them.
        norvane_cad_delete(entry->build(context, {}));
        const int64_t before = norvane_alloc_test_live_blocks();
        int64_t nulls = 0;
        nvtest::for_each_allocation_failure([&] {
            norvane_cad *cad = entry->build(context, {});
            // Unlike the box test, this one does not look into a model that survived a failure. It
            // requires only that the blocks return to the baseline, whether the builder returned
            // null or a model.
            if (!cad) {
                ++nulls;
                EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
                return false;
            }
            norvane_cad_delete(cad);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
            return true;
        });
        EXPECT_GT(nulls, 0);
    }
}

}  // namespace
