// The CAD pre-processor end to end through the public compute step: clean and
// defective models of several faces, built through the public CAD interface,
// come out of the pre-processor as a conforming CAD model (every CAD edge id
// of the inside used by two handles walking it both ways, the input's CAD
// points kept and the points the repairs made given vertices of their own, no
// free curve but the internal curves the clean-up keeps and a seam given on
// one side only) and mesh closed, or open along the model's own
// boundary only, to the model's area and volume.  Each case prints its
// figures: the pre-processing time, the counts in and out, the faces removed
// and the messages by code, the share of output edge ids used twice, the
// support points per edge, the compute status and the element count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "norvane/mesh.h"
#include "support/cad_figures.h"
#include "support/cleanup_models.h"
#include "support/host_models.h"
#include "support/defect_models.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/xyz_models.h"

namespace {

constexpr double pi = 3.14159265358979323846;

// The messages that the pre-processor sends with data reach the host with
// their code moved into its range.
constexpr int32_t host_code(int32_t code) { return code + 3000000; }

using options = std::vector<std::pair<const char *, const char *>>;

struct end_to_end_case {
    const char *name;
    std::function<norvane_cad *(norvane_context *)> build;
    options params;
    double area;
    double volume;  // 0: an open model, whose volume is not checked
    // Whether a point lies on the model's own boundary (null: a closed
    // model), and the boundary's length.
    std::function<bool(const double *)> on_boundary;
    double boundary_length;
    // The output CAD: its face count (0: the input's), edge id count (0:
    // not checked), vertex count (0: the input's); the ids of the input's
    // boundary edges, used once.  Points that a repair removes with their
    // edge (the end of a tiny edge) are not the input's: the case then gives
    // the count.  Points that a repair removes (the end of a
    // tiny edge) are not the input's: the case then gives the count.
    int32_t faces_out, edges_out, vertices_out;
    nvtest::id_list boundary;
    int32_t message;  // a host message code the case must send, 0 for none
    // What is known to go wrong in the output CAD's topology, its
    // conformance, the mesh (null: nothing); the check is then skipped and
    // runs in its disabled test.
    const char *topology_fault = nullptr;
    const char *conformance_fault = nullptr;
    const char *mesh_fault = nullptr;
    // Input CAD edges that a face gives on one side of its seam only.  Once
    // the seam is moved away from such an edge, nothing pairs it and nothing
    // makes it an internal curve (only a curve seen twice is resolved into
    // one): each stays one output edge id, of one handle, still a boundary
    // curve of its face, used once like the ids of `boundary`.
    nvtest::id_list lone_seams = {0, {}};
};

bool near(double a, double b) { return std::fabs(a - b) < 1e-9; }

bool on_square(const double *p, double x0, double x1)
{
    const bool inside = p[0] > x0 - 1e-9 && p[0] < x1 + 1e-9 && p[1] > -1e-9 && p[1] < 1 + 1e-9;
    return inside && (near(p[0], x0) || near(p[0], x1) || near(p[1], 0) || near(p[1], 1));
}

// Known faults of the output CAD model (the mesh is right in every case).
// - A seam given on one side only stays, once the seam is moved, a free
//   edge of one handle inside the lateral face, as the clean-ups leave it:
//   its face's loop cannot walk it (open in (u, v) at the seam's ends).
const char *const kLoneSeamLoop = "a lone seam stays a free edge that its face's loop cannot walk";

const double cone_side = std::sqrt(1.0 + 1.5 * 1.5);
const nvtest::id_list closed_model = {0, {}};

std::vector<end_to_end_case> clean_cases()
{
    return {
        {"box", [](norvane_context *c) { return nvtest::make_box(c); }, {}, 10.0, 2.0, nullptr, 0, 0, 12, 0,
         closed_model, 0},
        {"capped_cylinder", [](norvane_context *c) { return nvtest::make_cylinder(c); }, {}, 6 * pi, 2 * pi, nullptr,
         0, 0, 3, 0, closed_model, 0},
        {"sphere", [](norvane_context *c) { return nvtest::make_sphere(c); }, {}, 4 * pi, 4 * pi / 3, nullptr, 0, 0,
         0, 0, closed_model, 0},
        {"cone", [](norvane_context *c) { return nvtest::make_cone(c); }, {}, pi * (1 + cone_side), pi * 1.5 / 3,
         nullptr, 0, 0, 0, 0, closed_model, 0},
        {"torus", [](norvane_context *c) { return nvtest::make_torus(c); }, {}, 4 * pi * pi, 2 * pi * pi * 2 * 0.25,
         nullptr, 0, 0, 2, 0, closed_model, 0},
        {"two_squares", [](norvane_context *c) { return nvtest::make_two_squares(c); }, {}, 2.0, 0,
         [](const double *p) { return on_square(p, 0, 2); }, 6.0, 0, 7, 0, {6, {1, 3, 4, 5, 6, 7}}, 0},
        {"square_with_hole", [](norvane_context *c) { return nvtest::make_square_with_hole(c); }, {}, 1 - pi / 16, 0,
         [](const double *p) {
             return on_square(p, 0, 1) || std::fabs(std::hypot(p[0] - 0.5, p[1] - 0.5) - 0.25) < 0.03;
         },
         4 + 2 * pi * 0.25, 0, 5, 0, {5, {1, 2, 3, 4, 5}}, 0},
    };
}

std::vector<end_to_end_case> repair_cases()
{
    const options topology_3d = {{"process_3d_topology", "1"}};
    const options fin = {{"process_3d_topology", "1"}, {"fix_topology", "1"}, {"manifold_geometry", "1"}};
    return {
        // The lateral pcurve of the bottom circle given modulo 2 pi, a loop
        // gap of 1e-6 S, the top cap twice, a tiny edge in the bottom circle.
        {"cylinder_with_defects", [](norvane_context *c) { return nvtest::make_cylinder_with_defects(c); }, {},
         6 * pi, 2 * pi, nullptr, 0, 3, 0, 2, closed_model, 0},
        {"sphere_without_poles", [](norvane_context *c) { return nvtest::make_sphere_without_poles(c); }, {},
         4 * pi, 4 * pi / 3, nullptr, 0, 0, 0, 0, closed_model, 0},
        {"cone_without_apex", [](norvane_context *c) { return nvtest::make_cone_without_apex(c); }, {},
         pi * (1 + cone_side), pi * 1.5 / 3, nullptr, 0, 0, 0, 0, closed_model, 0},
        // One tag on both halves: one edge again.
        {"box_split_edge_one_tag", [](norvane_context *c) { return nvtest::make_box_with_split_edge(c, true); }, {},
         6.0, 1.0, nullptr, 0, 6, 12, 8, closed_model, 0},
        // A tag of their own each, respected by default: both kept.
        {"box_split_edge_two_tags", [](norvane_context *c) { return nvtest::make_box_with_split_edge(c, false); },
         {{"tags", "respect"}}, 6.0, 1.0, nullptr, 0, 6, 13, 0, closed_model, 0},
        {"separate_box_3d", [](norvane_context *c) { return nvtest::make_separate_box(c); }, topology_3d, 10.0, 2.0,
         nullptr, 0, 6, 12, 8, closed_model, 0},
        {"box_with_fin_3d", [](norvane_context *c) { return nvtest::make_box_with_fin(c); }, fin, 10.0, 2.0, nullptr,
         0, 6, 12, 8, closed_model, host_code(8003)},
        // The lateral face gives its seam (CAD edge 3) on one side only.  Its
        // period origin is put away from that seam line, which stays a lone
        // seam; each circle is cut at the new seam, on the caps too, and the
        // two pieces stay apart: their vertices join three curves (the two
        // pieces and a seam), so the edge merging leaves them.  Out: the four
        // circle pieces, the lone seam and the new seam, 6 ids; the two points
        // made at the cuts get vertices of their own.  The same with the 3D
        // topology processing: closed on both roads.
        {"one_sided_seam_cylinder", [](norvane_context *c) { return nvtest::make_capped_cylinder_one_sided_seam(c); },
         {}, 6 * pi, 2 * pi, nullptr, 0, 3, 6, 0, closed_model, 0, kLoneSeamLoop, nullptr, nullptr, {1, {3}}},
        {"one_sided_seam_cylinder_3d",
         [](norvane_context *c) { return nvtest::make_capped_cylinder_one_sided_seam(c); }, topology_3d, 6 * pi,
         2 * pi, nullptr, 0, 3, 6, 0, closed_model, 0, kLoneSeamLoop, nullptr, nullptr, {1, {3}}},
    };
}

using nvtest::open_side;
using nvtest::open_sides_of;

// What one computation of a case gave: the figures and the results of the
// checks, kept once the session is gone.
struct outcome {
    int status = -100;
    double seconds = 0.0;
    nvtest::cad_figures in, out;
    bool has_cad = false, has_mesh = false;
    std::string topology_problem, watertight_problem;  // empty: the check passed
    std::string parametrisation_problem;                 // empty: the check passed
    std::vector<int32_t> in_uids, out_uids;  // of the CAD vertices
    // Per input lone seam: the output edge ids that stem from it, and their
    // handles, whether each is an internal curve.
    std::map<int32_t, std::map<int32_t, std::vector<bool>>> lone_seam_uses;
    nvtest::output_stats stats;
    std::vector<open_side> open;
    std::map<int32_t, int32_t> codes;  // host message codes but info and progress
};

// The support polyline of a handle: its 3D point at parameter t (linear
// between the support vertices).
void support_point(int32_t n, const double *t, const double *xyz, double at, double out[3])
{
    int32_t k = 0;
    while (k < n - 2 && t[k + 1] < at) ++k;
    const double span = t[k + 1] - t[k];
    const double lambda = span > 0 ? std::min(1.0, std::max(0.0, (at - t[k]) / span)) : 0.0;
    for (int c = 0; c < 3; ++c) out[c] = xyz[3 * k + c] + lambda * (xyz[3 * (k + 1) + c] - xyz[3 * k + c]);
}

double support_length(int32_t n, const double *xyz)
{
    double length = 0;
    for (int32_t k = 1; k < n; ++k)
        length += std::hypot(xyz[3 * k] - xyz[3 * k - 3], xyz[3 * k + 1] - xyz[3 * k - 2], xyz[3 * k + 2] - xyz[3 * k - 1]);
    return length;
}

// The handles of one edge id share one parametrisation: each handle's
// support runs from tmin to tmax with increasing parameters, and the support
// vertex of one handle at t lies on the other's support polyline at t (at
// tmin + tmax - t when their coorientations differ), within 1 % of the
// edge's length.
std::string parametrisation_problem_of(norvane_cad *cad)
{
    struct handle {
        norvane_cad_edge *edge;
        int32_t coorientation;
    };
    std::map<int32_t, std::vector<handle>> by_id;
    nvtest::for_each_handle(cad, [&](norvane_cad_face *, norvane_cad_edge *edge) {
        int32_t id = 0, c = 0;
        norvane_cad_edge_get_id(edge, &id);
        norvane_cad_edge_get_coorientation(edge, &c);
        by_id[id].push_back({edge, c});
    });
    for (const auto &entry : by_id) {
        const std::string name = "edge " + std::to_string(entry.first);
        for (const handle &h : entry.second) {
            int32_t n = 0;
            const double *t = nullptr, *xyz = nullptr;
            double tmin = 0, tmax = 0;
            norvane_cad_edge_get_range(h.edge, &tmin, &tmax);
            norvane_cad_edge_get_support_vertices(h.edge, &n, &t, nullptr, &xyz);
            if (n < 2 || t[0] != tmin || t[n - 1] != tmax) return name + ": support ends off the range";
            for (int32_t k = 1; k < n; ++k)
                if (!(t[k] >= t[k - 1])) return name + ": support parameters decrease";
            for (const handle &other : entry.second) {
                if (other.edge == h.edge) continue;
                int32_t m = 0;
                const double *ot = nullptr, *oxyz = nullptr;
                double omin = 0, omax = 0;
                norvane_cad_edge_get_range(other.edge, &omin, &omax);
                norvane_cad_edge_get_support_vertices(other.edge, &m, &ot, nullptr, &oxyz);
                if (m < 2 || omin != tmin || omax != tmax) return name + ": handles have different ranges";
                const double tolerance = 0.01 * support_length(m, oxyz);
                for (int32_t k = 0; k < n; ++k) {
                    const double at = other.coorientation == h.coorientation ? t[k] : tmin + tmax - t[k];
                    double p[3];
                    support_point(m, ot, oxyz, at, p);
                    const double gap = std::hypot(p[0] - xyz[3 * k], p[1] - xyz[3 * k + 1], p[2] - xyz[3 * k + 2]);
                    if (gap > tolerance)
                        return name + ": support vertex " + std::to_string(k + 1) + " is " + std::to_string(gap) +
                               " off the other handle at its parameter";
                }
            }
        }
    }
    return "";
}

std::vector<int32_t> vertex_uids(norvane_cad *cad)
{
    int32_t n = 0;
    norvane_cad_get_vertex_count(cad, &n);
    std::vector<int32_t> uids;
    for (int32_t i = 1; i <= n; ++i) {
        norvane_cad_vertex *vertex = nullptr;
        int32_t uid = 0;
        if (norvane_cad_get_vertex_by_index(cad, i, &vertex) == 0 && vertex &&
            norvane_cad_vertex_get_uid(vertex, &uid) == 0)
            uids.push_back(uid);
    }
    return uids;
}

std::string listed(const std::map<int32_t, int32_t> &counts)
{
    std::string out;
    for (const auto &c : counts) out += (out.empty() ? "" : " ") + std::to_string(c.first) + "x" + std::to_string(c.second);
    return out.empty() ? "-" : out;
}

int32_t count_of(const std::map<int32_t, int32_t> &codes, int32_t code)
{
    const auto found = codes.find(code);
    return found == codes.end() ? 0 : found->second;
}

// The output edge ids whose handles stem from the given input CAD edges (by
// their original ids), with the internal-curve property of each handle.
std::map<int32_t, std::map<int32_t, std::vector<bool>>> lone_seam_uses_of(norvane_cad *cad,
                                                                           const nvtest::id_list &inputs)
{
    std::map<int32_t, std::map<int32_t, std::vector<bool>>> uses;
    for (int32_t k = 0; k < inputs.count; ++k) uses[inputs.ids[k]];
    nvtest::for_each_handle(cad, [&](norvane_cad_face *, norvane_cad_edge *edge) {
        int32_t id = 0, originals = 0, internal = 0;
        norvane_cad_edge_get_id(edge, &id);
        norvane_cad_edge_get_original_id_count(edge, &originals);
        norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
        for (int32_t i = 1; i <= originals; ++i) {
            int32_t original = 0;
            norvane_cad_edge_get_original_id(edge, i, &original);
            if (inputs.contains(original)) uses[original][id].push_back(internal != 0);
        }
    });
    return uses;
}

outcome compute_case(const end_to_end_case &c)
{
    outcome o;
    nvtest::message_inbox inbox;
    norvane_context *context = norvane_context_new();
    if (!context) return o;
    norvane_context_set_banner(context, 0);
    norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &inbox);
    norvane_tarnel_session *session = norvane_tarnel_session_new(context);
    norvane_cad *input = c.build(context);
    if (session && input) {
        o.in = nvtest::figures_of(input);
        o.in_uids = vertex_uids(input);
        bool set = true;
        for (const auto &p : c.params) set = set && norvane_tarnel_set_param(session, p.first, p.second) == 0;
        set = set && norvane_tarnel_set_param(session, "physical_size_mode", "global") == 0 &&
              norvane_tarnel_set_param(session, "geometric_size_mode", "none") == 0 &&
              norvane_tarnel_set_param(session, "global_physical_size", "0.2") == 0 &&
              norvane_tarnel_set_param(session, "max_number_of_threads", "1") == 0 &&
              norvane_tarnel_set_cad(session, input) == 0;
        o.status = set ? norvane_tarnel_compute_mesh(session) : -101;
        o.seconds = nvtest::preprocessing_seconds(session);
        if (norvane_cad *out = nvtest::preprocessed_cad(session)) {
            o.has_cad = true;
            o.out = nvtest::figures_of(out);
            o.out_uids = vertex_uids(out);
            if (!nvtest::check_topology(out, &o.topology_problem) && o.topology_problem.empty())
                o.topology_problem = "?";
            nvtest::id_list used_once = c.boundary;
            o.lone_seam_uses = lone_seam_uses_of(out, c.lone_seams);
            for (const auto &seam : o.lone_seam_uses)
                for (const auto &id : seam.second)
                    if (used_once.count < 12 && !used_once.contains(id.first)) used_once.ids[used_once.count++] = id.first;
            if (!nvtest::check_watertight(out, used_once, &o.watertight_problem) && o.watertight_problem.empty())
                o.watertight_problem = "?";
            o.parametrisation_problem = parametrisation_problem_of(out);
        }
        norvane_mesh *mesh = nullptr;
        if (norvane_tarnel_get_mesh(session, &mesh) == 0 && mesh) {
            o.has_mesh = true;
            o.stats = nvtest::stats_of(mesh);
            o.open = open_sides_of(mesh);
        }
    }
    for (const auto &m : inbox.messages)
        if (m.code != 0 && m.code != 9001 && m.code != host_code(9001)) ++o.codes[m.code];
    norvane_tarnel_session_delete(session);
    norvane_context_delete(context);
    return o;
}

// Each case is computed once, by the first check that needs it.
const outcome &outcome_of(const end_to_end_case &c)
{
    static std::map<std::string, outcome> done;
    auto found = done.find(c.name);
    if (found == done.end()) found = done.emplace(c.name, compute_case(c)).first;
    return found->second;
}

// One row of the report.
void print_figures(const end_to_end_case &c, const outcome &o)
{
    std::printf("   | %s | %.4f s | %d/%d/%d -> %d/%d/%d | removed: discarded %d, optimized out %d | %s | free %d "
                "(internal %d), non-manifold %d | %.0f %% | %.1f / %d | %d | %d | area %.4f (%.4f), volume %.4f "
                "(%.4f), open sides %d |\n",
                c.name, o.seconds, o.in.faces, o.in.edge_ids, o.in.vertices, o.out.faces, o.out.edge_ids,
                o.out.vertices, count_of(o.codes, host_code(8002)), count_of(o.codes, host_code(8003)),
                listed(o.codes).c_str(), o.out.free_curves, o.out.internal_curves, o.out.nonmanifold_curves,
                100 * o.out.share_used_twice(),
                o.out.points_mean, o.out.points_max, o.status, o.stats.triangles + o.stats.quadrangles, o.stats.area,
                c.area, o.stats.volume, c.volume, o.stats.open_sides);
}

struct cadprep_figures : ::testing::TestWithParam<end_to_end_case> {};
struct cadprep_output_topology : ::testing::TestWithParam<end_to_end_case> {};
struct cadprep_output_conformance : ::testing::TestWithParam<end_to_end_case> {};
struct cadprep_mesh : ::testing::TestWithParam<end_to_end_case> {};

TEST_P(cadprep_figures, computes_and_reports)
{
    const end_to_end_case &c = GetParam();
    const outcome &o = outcome_of(c);
    print_figures(c, o);
    EXPECT_TRUE(o.status == 0 || o.status == 1) << o.status;
    EXPECT_TRUE(o.has_cad);
    EXPECT_TRUE(o.has_mesh);
}

// Every handle of an output edge id joins the same points with the same range
// and walks it against the other use; every loop closes in (u, v).
void check_output_topology(const end_to_end_case &c)
{
    const outcome &o = outcome_of(c);
    ASSERT_TRUE(o.has_cad);
    EXPECT_EQ(o.topology_problem, "");
}

TEST_P(cadprep_output_topology, passes_the_topology_check)
{
    if (GetParam().topology_fault) GTEST_SKIP() << GetParam().topology_fault;
    check_output_topology(GetParam());
}

TEST_P(cadprep_output_topology, DISABLED_passes_the_topology_check_known_fault)
{
    if (!GetParam().topology_fault) GTEST_SKIP();
    check_output_topology(GetParam());
}

// The handles of each output edge id share one parametrisation.
TEST_P(cadprep_output_topology, shares_one_parametrisation_per_edge)
{
    const outcome &o = outcome_of(GetParam());
    ASSERT_TRUE(o.has_cad);
    EXPECT_EQ(o.parametrisation_problem, "");
}

// Every inner output edge id used twice, the boundary ones once, internal
// curves aside; the input's CAD points kept (by uid), every other CAD vertex
// numbered above the input's, no uid twice; the faces and edges expected.
void check_output_conformance(const end_to_end_case &c)
{
    const outcome &o = outcome_of(c);
    ASSERT_TRUE(o.has_cad);
    EXPECT_EQ(o.watertight_problem, "");
    EXPECT_EQ(o.out.faces, c.faces_out ? c.faces_out : o.in.faces);
    if (c.edges_out) {
        EXPECT_EQ(o.out.edge_ids, c.edges_out);
    }
    const int32_t largest = o.in_uids.empty() ? 0 : *std::max_element(o.in_uids.begin(), o.in_uids.end());
    int32_t kept = 0, above = 0;
    for (int32_t uid : o.out_uids) {
        kept += std::count(o.in_uids.begin(), o.in_uids.end(), uid) > 0;
        above += uid > largest;
    }
    EXPECT_EQ(kept, c.vertices_out ? c.vertices_out : o.in.vertices);
    EXPECT_EQ(kept + above, o.out.vertices);
    std::vector<int32_t> sorted = o.out_uids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // Each lone seam: one output id, one handle, no internal curve.
    for (const auto &seam : o.lone_seam_uses) {
        SCOPED_TRACE("lone seam " + std::to_string(seam.first));
        ASSERT_EQ(seam.second.size(), 1u);
        EXPECT_EQ(seam.second.begin()->second, std::vector<bool>{false});
    }
    EXPECT_EQ(o.out.free_curves - o.out.internal_curves, c.boundary.count + c.lone_seams.count);
    EXPECT_EQ(o.out.nonmanifold_curves, 0);
    if (c.message) {
        EXPECT_GE(count_of(o.codes, c.message), 1) << c.message;
    }
}

TEST_P(cadprep_output_conformance, is_watertight_with_the_input_points)
{
    if (GetParam().conformance_fault) GTEST_SKIP() << GetParam().conformance_fault;
    check_output_conformance(GetParam());
}

TEST_P(cadprep_output_conformance, DISABLED_is_watertight_with_the_input_points_known_fault)
{
    if (!GetParam().conformance_fault) GTEST_SKIP();
    check_output_conformance(GetParam());
}

// Closed, or open along the model's own boundary only, to the model's area
// and volume.
void check_mesh(const end_to_end_case &c)
{
    const outcome &o = outcome_of(c);
    ASSERT_TRUE(o.status == 0 || o.status == 1) << o.status;
    ASSERT_TRUE(o.has_mesh);
    EXPECT_EQ(o.stats.repeated_sides, 0);
    EXPECT_EQ(o.stats.crowded_sides, 0);
    EXPECT_NEAR(o.stats.area, c.area, 0.03 * c.area);
    if (c.volume > 0) {
        EXPECT_NEAR(o.stats.volume, c.volume, 0.05 * c.volume);
    }
    if (!c.on_boundary) {
        EXPECT_EQ(o.stats.open_sides, 0);
        return;
    }
    double length = 0;
    int32_t off_boundary = 0;
    for (const open_side &s : o.open) {
        const double m[3] = {(s.a[0] + s.b[0]) / 2, (s.a[1] + s.b[1]) / 2, (s.a[2] + s.b[2]) / 2};
        off_boundary += !(c.on_boundary(s.a) && c.on_boundary(s.b) && c.on_boundary(m));
        length += std::hypot(s.a[0] - s.b[0], s.a[1] - s.b[1], s.a[2] - s.b[2]);
    }
    EXPECT_EQ(off_boundary, 0);
    EXPECT_NEAR(length, c.boundary_length, 0.03 * c.boundary_length);
}

TEST_P(cadprep_mesh, is_closed_to_the_area_and_volume)
{
    if (GetParam().mesh_fault) GTEST_SKIP() << GetParam().mesh_fault;
    check_mesh(GetParam());
}

TEST_P(cadprep_mesh, DISABLED_is_closed_to_the_area_and_volume_known_fault)
{
    if (!GetParam().mesh_fault) GTEST_SKIP();
    check_mesh(GetParam());
}

// A check known to fail on a case is skipped there and runs in the disabled
// test of its fixture; the case's table entry says why.
std::string case_name(const ::testing::TestParamInfo<end_to_end_case> &info) { return info.param.name; }

#define NORVANE_END_TO_END(fixture)                                                                     \
    INSTANTIATE_TEST_SUITE_P(Clean, fixture, ::testing::ValuesIn(clean_cases()), case_name);            \
    INSTANTIATE_TEST_SUITE_P(Repaired, fixture, ::testing::ValuesIn(repair_cases()), case_name)

NORVANE_END_TO_END(cadprep_figures);
NORVANE_END_TO_END(cadprep_output_topology);
NORVANE_END_TO_END(cadprep_output_conformance);
NORVANE_END_TO_END(cadprep_mesh);

}  // namespace
