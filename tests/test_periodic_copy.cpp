// Periodic copies of face meshes and the periodic ids of the model nodes: the
// boundary link through the periodic edges, the fitted map, the element copy
// and the Broyden placement of the interior nodes, the periodic roles of the
// faces in both face stages (copies, refused copies, failed sources), the
// node correspondence, and the allocation-failure walk of a periodic stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/vec3.h"
#include "driver/face_setup.h"
#include "driver/face_stage.h"
#include "driver/line_sizes.h"
#include "driver/periodic_link.h"
#include "driver/periodicity.h"
#include "norvane/alloc.h"
#include "norvane/sizemap.h"
#include "support/face_stage_fixture.h"
#include "support/test_util.h"

namespace {

constexpr double pi = 3.14159265358979323846;

using declare_fn = nvtest::model_declarations;

// The cylinder's caps made periodic by the translation (0, 0, 2): face 2 onto
// face 3, the bottom circle (edge 1) onto the top one (edge 2), point 1 onto
// point 2.
void periodic_caps(norvane_cad *cad)
{
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 2, 3), 0);
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 2, 1, 3, 2, 1), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 1, 2, 2), 0);
}

// The map that carries a model's first periodic face onto its second.
struct rigid_map {
    double R[9];
    double t[3];
    void apply(const double x[3], double out[3]) const
    {
        for (int i = 0; i < 3; ++i) out[i] = R[3 * i] * x[0] + R[3 * i + 1] * x[1] + R[3 * i + 2] * x[2] + t[i];
    }
};
const rigid_map translation_x2 = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {2, 0, 0}};
const rigid_map translation_z2 = {{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 2}};
const rigid_map rotation_60 = {{0.5, -std::sqrt(3.0) / 2, 0, std::sqrt(3.0) / 2, 0.5, 0, 0, 0, 1}, {0, 0, 0}};

struct PeriodicCopy : nvtest::face_stage_fixture {
    void mesh_model(nvtest::model_builder build, double h, int32_t threads = 0, declare_fn declare = nullptr)
    {
        nvtest::face_stage_fixture::mesh_model(build, h, threads, declare);
        ASSERT_TRUE(model()->flags & PROCESS_CAD_PERIODIC);
    }
    // Face `source` meshed by the patch mesher and face `target` prepared.
    void mesh_source(int32_t source, int32_t target)
    {
        ASSERT_EQ(face_prepare_boundary(face(source)), 0);
        ASSERT_EQ(patch_mesh_face(face(source)), 0);
        ASSERT_EQ(face_node_xyz_sizes(face(source)), 0);
        ASSERT_EQ(face_prepare_boundary(face(target)), 0);
    }
    const double *xyz(int32_t node) const { return model()->node_coordinates + 3 * node; }
    const double *xyz(const process_face *f, int32_t local) const { return xyz(f->node_indices[local]); }
    // The boundary number of every node of a face's edge uses, use by use.
    static std::vector<std::vector<int32_t>> boundary_numbers(process_face *f)
    {
        std::vector<std::vector<int32_t>> numbers(f->edge_count);
        face_number_boundary(f, f->end_points, false, [&](int32_t p, int32_t, int32_t, int32_t number) {
            numbers[p].push_back(number);
            return 0;
        });
        return numbers;
    }
    const process_face_edge *use_of(int32_t f, int32_t edge_id) const
    {
        for (int32_t p = 0; p < face(f)->edge_count; ++p)
            if (face(f)->edges[p]->id == edge_id) return face(f)->edges[p];
        return nullptr;
    }
};

// Turns an edge use round: its line mesh, its ends and its direction value,
// so that it still describes the same nodes walked the other way.
void reverse_use(process_face_edge *use)
{
    const int32_t n = use->node_count;
    std::reverse(use->node_indices, use->node_indices + n);
    double *p = use->dcm_data->parameters;
    for (int32_t k = 0; k < n / 2; ++k)
        for (int c = 0; c < 3; ++c) std::swap(p[3 * k + c], p[3 * (n - 1 - k) + c]);
    std::swap(use->uv_extremities[0], use->uv_extremities[1]);
    std::swap(use->extremities[0], use->extremities[1]);
    std::swap(use->vertex_indices[0], use->vertex_indices[1]);
    use->line_direction = -use->line_direction;
}

// ---- The link ---------------------------------------------------------------------------

TEST_F(PeriodicCopy, ReversedImageLinksInteriorNodeKToNodeNMinusOneMinusK)
{
    mesh_model(nvtest::make_periodic_squares, 0.2);
    // Face 1's edge 2 runs forwards, face 2's image of it (edge 6) backwards.
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t p = 0; p < face(i)->edge_count; ++p) face(i)->edges[p]->line_direction = 1;
    reverse_use(const_cast<process_face_edge *>(use_of(1, 6)));
    mesh_source(0, 1);
    const int32_t nb = face(0)->mesh_store.boundary_node_count;
    std::vector<int32_t> link(nb, -1);
    ASSERT_EQ(periodic_boundary_link(face(1), face(0), link.data()), 0);
    const auto S = boundary_numbers(face(0)), T = boundary_numbers(face(1));
    for (int32_t p = 0; p < 4; ++p) {
        SCOPED_TRACE(p);
        const int32_t n = static_cast<int32_t>(S[p].size());
        ASSERT_EQ(static_cast<int32_t>(T[p].size()), n);
        const bool reversed = face(1)->edges[p]->id == 6;
        for (int32_t k = 0; k < n; ++k) EXPECT_EQ(link[S[p][reversed ? n - 1 - k : k]], T[p][k]) << k;
    }
    // Linked nodes are images of one another by the translation.
    for (int32_t s = 0; s < nb; ++s) {
        double image[3];
        translation_x2.apply(xyz(face(0), s), image);
        EXPECT_LT(vec3_dist(image, xyz(face(1), link[s])), 1e-12) << s;
    }
    // The copy goes through the reversed edge as well.
    EXPECT_EQ(periodic_link_face(face(1), face(0)), 0);
}

TEST_F(PeriodicCopy, MissingPartnerOrUnequalNodeCountsFailTheLink)
{
    mesh_model(nvtest::make_periodic_squares, 0.25);
    mesh_source(0, 1);
    std::vector<int32_t> link(face(0)->mesh_store.boundary_node_count);
    // Face 2 seen as the image of itself: no edge periodicity has it on both sides.
    EXPECT_EQ(periodic_boundary_link(face(1), face(1), link.data()), -1);
    EXPECT_EQ(count_text("Error : periodicity error...\n"), 1);
    // Partner line meshes that do not match node for node.
    process_face_edge *use = const_cast<process_face_edge *>(use_of(0, 1));
    --use->node_count;
    EXPECT_EQ(periodic_boundary_link(face(1), face(0), link.data()), -1);
    EXPECT_EQ(count_text("Error : periodicity error...\n"), 2);
}

// A surface that logs the uv of every evaluation that asks for derivatives
// (the start of each node's inverse) and forwards to the original face.
struct logged_surface {
    norvane_cad_face *original;
    std::vector<std::array<double, 2>> starts;
    static int evaluate(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3], double suv[3],
                        double svv[3], void *data)
    {
        logged_surface *s = static_cast<logged_surface *>(data);
        if (su) s->starts.push_back({uv[0], uv[1]});
        return norvane_cad_face_surface(s->original, uv, xyz, su, sv, suu, suv, svv);
    }
};

TEST_F(PeriodicCopy, CopiedElementsTakeTheLinkAndSecondNodeStartsFromTheFirst)
{
    mesh_model(nvtest::make_periodic_squares, 0.5);
    mesh_source(0, 1);
    process_face *S = face(0), *T = face(1);
    face_mesh_store &s = S->mesh_store;
    const int32_t nb = s.boundary_node_count;
    ASSERT_GE(nb, 8);
    // A hand-made source mesh: two interior nodes A and B near corner node 0,
    // one triangle (0, A, B) whose A and B are both unplaced in layer 1, and
    // a triangle (A, B, 1).
    s.node_count = nb;
    S->node_index_count = nb;
    s.element_count = s.kept_element_count = 0;
    ASSERT_EQ(face_mesh_reserve(&s, 2, 2), 0);
    ASSERT_EQ(face_int_array_reserve(S, 2), 0);
    const double uv[2][2] = {{0.2, 0.1}, {0.15, 0.3}};
    for (int i = 0; i < 2; ++i) {
        s.nodes[2 * (nb + i)] = uv[i][0];
        s.nodes[2 * (nb + i) + 1] = uv[i][1];
        ++s.node_count;
    }
    ASSERT_EQ(face_node_xyz_sizes(S), 0);
    const int32_t A = nb + 1, B = nb + 2;
    const int32_t elements[2][6] = {{3, 1, A, B, 0, 1}, {3, A, B, 2, 0, 1}};
    std::memcpy(s.elements, elements, sizeof elements);
    s.element_count = s.kept_element_count = 2;

    norvane_cad *cad = norvane_cad_new(context);
    ASSERT_NE(cad, nullptr);
    logged_surface log{T->face, {}};
    norvane_cad_face *logged = norvane_cad_face_new(cad, 2, logged_surface::evaluate, &log);
    ASSERT_NE(logged, nullptr);
    T->face = logged;
    periodic_copy_stats stats{};
    const int status = periodic_link_face(T, S, &stats);
    T->face = log.original;
    ASSERT_EQ(status, 0);

    std::vector<int32_t> link(nb, -1);
    ASSERT_EQ(periodic_boundary_link(T, S, link.data()), 0);
    const face_mesh_store &t = T->mesh_store;
    ASSERT_EQ(t.kept_element_count, 2);
    ASSERT_EQ(t.node_count, nb + 2);
    for (int32_t e = 0; e < 2; ++e)
        for (int k = 0; k < 3; ++k) {
            const int32_t v = s.elements[6 * e + 1 + k];
            EXPECT_EQ(t.elements[6 * e + 1 + k], v <= nb ? link[v - 1] + 1 : v) << e << " " << k;
        }
    // A starts from node 0's uv, B from the uv found for A.
    ASSERT_EQ(log.starts.size(), 2u);
    EXPECT_EQ(log.starts[0][0], t.nodes[2 * link[0]]);
    EXPECT_EQ(log.starts[0][1], t.nodes[2 * link[0] + 1]);
    EXPECT_EQ(log.starts[1][0], t.nodes[2 * (A - 1)]);
    EXPECT_EQ(log.starts[1][1], t.nodes[2 * (A - 1) + 1]);
    EXPECT_EQ(stats.nodes, 2);
    for (int32_t v : {A, B}) {
        double image[3];
        translation_x2.apply(xyz(S, v - 1), image);
        EXPECT_LT(vec3_dist(image, xyz(T, v - 1)), 1e-12);
    }
    norvane_cad_delete(cad);
}

TEST_F(PeriodicCopy, CoincidentFirstSourceNodesFailTheFit)
{
    mesh_model(nvtest::make_periodic_squares, 0.25);
    mesh_source(0, 1);
    std::memcpy(model()->node_coordinates + 3 * face(0)->node_indices[1], xyz(face(0), 0), 3 * sizeof(double));
    EXPECT_EQ(periodic_link_face(face(1), face(0)), -1);
    EXPECT_EQ(count_text("ERROR : two duplicate point - periodic meshing\n"), 1);
    EXPECT_EQ(count_text("ERROR : failure in computing the matrix and vector for periodic meshing\n"), 1);
    // No partial copy is left.
    EXPECT_EQ(face(1)->mesh_store.kept_element_count, 0);
    EXPECT_EQ(face(1)->mesh_store.node_count, face(1)->mesh_store.boundary_node_count);
}

// ---- The fit and the placement -------------------------------------------------------------

struct fit_case {
    const char *name;
    nvtest::model_builder build;
    declare_fn declare;
    int32_t source, target;
    rigid_map map;
};

struct PeriodicFit : PeriodicCopy, ::testing::WithParamInterface<fit_case> {};

// The flat pairs (every boundary node in one plane) take their third
// direction from the cross products; R is the map itself.
TEST_P(PeriodicFit, RecoversTheMapAndPlacesEveryNodeOnItsImage)
{
    const fit_case c = GetParam();
    mesh_model(c.build, 0.1, 0, c.declare);
    mesh_source(c.source, c.target);
    process_face *S = face(c.source), *T = face(c.target);
    std::vector<int32_t> link(S->mesh_store.boundary_node_count);
    ASSERT_EQ(periodic_boundary_link(T, S, link.data()), 0);
    double R[9], P0[3], Q0[3];
    ASSERT_EQ(periodic_transform(T, S, link.data(), R, P0, Q0), 0);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], c.map.R[i], 1e-12) << i;
    double image[3];
    c.map.apply(P0, image);
    EXPECT_LT(vec3_dist(image, Q0), 1e-12);

    periodic_copy_stats stats{};
    ASSERT_EQ(periodic_link_face(T, S, &stats), 0);
    ASSERT_EQ(face_node_sizes(T), 0);
    const face_mesh_store &s = S->mesh_store, &t = T->mesh_store;
    EXPECT_EQ(t.node_count, s.node_count);
    EXPECT_EQ(t.kept_element_count, s.kept_element_count);
    EXPECT_EQ(stats.nodes, s.node_count - s.boundary_node_count);
    const double tolerance = 1e-5 * model()->diagonal;
    double gap = 0, off = 0;
    for (int32_t i = s.boundary_node_count; i < s.node_count; ++i) {
        c.map.apply(xyz(S, i), image);
        gap = std::max(gap, vec3_dist(image, xyz(T, i)));
        double on[3];
        ASSERT_EQ(norvane_cad_face_surface(T->face, t.nodes + 2 * i, on, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        off = std::max(off, vec3_dist(on, xyz(T, i)));
        EXPECT_GT(reinterpret_cast<const float *>(&model()->node_sizes[T->node_indices[i]])[0], 0.0f);
    }
    EXPECT_LE(gap, tolerance);
    EXPECT_EQ(off, 0.0);
    std::printf("[ figures  ] %-16s %d nodes copied, Broyden evaluations per node mean %.2f max %d, "
                "largest distance to the image %.2g (tolerance %.2g), off the surface %.2g\n",
                c.name, stats.nodes, static_cast<double>(stats.evaluations) / stats.nodes, stats.max_evaluations, gap,
                tolerance, off);
}

INSTANTIATE_TEST_SUITE_P(Pairs, PeriodicFit,
                         ::testing::Values(fit_case{"periodic_squares", nvtest::make_periodic_squares, nullptr, 0, 1,
                                                    translation_x2},
                                           fit_case{"sector_pair", nvtest::make_sector_pair, nullptr, 0, 1, rotation_60},
                                           fit_case{"cylinder_caps", nvtest::make_cylinder, periodic_caps, 1, 2,
                                                    translation_z2}),
                         [](const ::testing::TestParamInfo<fit_case> &info) { return std::string(info.param.name); });

// The third direction: from a node for a boundary out of one plane, from the
// cross products for a flat one.  A mirror tells them apart: the source's
// boundary nodes (flat, or lifted onto a curved sheet) and the target's at
// their images by x -> (3 - x, y, z).  A node gives the mirror itself; the
// cross products, which always turn (u, w) the right-handed way, give the
// half turn about the y axis.
TEST_F(PeriodicCopy, ThirdDirectionFromANodeOrFromTheCrossProducts)
{
    const rigid_map mirror = {{-1, 0, 0, 0, 1, 0, 0, 0, 1}, {3, 0, 0}};
    struct third_case {
        bool lifted;
        double R[9];
    };
    const third_case cases[] = {{true, {-1, 0, 0, 0, 1, 0, 0, 0, 1}}, {false, {-1, 0, 0, 0, 1, 0, 0, 0, -1}}};
    for (const third_case &c : cases) {
        SCOPED_TRACE(c.lifted ? "lifted" : "flat");
        mesh_model(nvtest::make_periodic_squares, 0.25);
        ASSERT_EQ(face_prepare_boundary(face(0)), 0);
        ASSERT_EQ(face_prepare_boundary(face(1)), 0);
        const int32_t nb = face(0)->mesh_store.boundary_node_count;
        std::vector<int32_t> link(nb);
        ASSERT_EQ(periodic_boundary_link(face(1), face(0), link.data()), 0);
        for (int32_t i = 0; i < nb; ++i) {
            double *x = model()->node_coordinates + 3 * face(0)->node_indices[i];
            if (c.lifted) x[2] = 0.5 * std::sin(3 * x[0]) + 0.3 * x[1] * x[1];
            mirror.apply(x, model()->node_coordinates + 3 * face(1)->node_indices[link[i]]);
        }
        double R[9], P0[3], Q0[3];
        ASSERT_EQ(periodic_transform(face(1), face(0), link.data(), R, P0, Q0), 0);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(R[i], c.R[i], 1e-12) << i;
        double image[3];
        mirror.apply(P0, image);
        EXPECT_LT(vec3_dist(image, Q0), 1e-12);
    }
}

TEST_F(PeriodicCopy, StalledBroydenStepIsPushed)
{
    mesh_model(nvtest::make_periodic_squares, 0.5);
    norvane_cad_face *F = face(0)->face;
    double uv[2] = {0.5, 0.5};
    const double target_uv[2] = {0.51, 0.51};
    double X[3];
    ASSERT_EQ(norvane_cad_face_surface(F, target_uv, X, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // A Jacobian so large that the step comes out below 1e-15.
    double J[6] = {1e20, 0, 0, 1e20, 0, 0};
    int32_t count = 0;
    ASSERT_EQ(broyden_surface_inverse(F, uv, X, J, 1e-9, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_NEAR(uv[0], 0.51, 1e-12);
    EXPECT_NEAR(uv[1], 0.51, 1e-12);
    // A singular Jacobian cannot be solved.
    double Z[6] = {0, 0, 0, 0, 0, 0};
    uv[0] = uv[1] = 0.5;
    EXPECT_EQ(broyden_surface_inverse(F, uv, X, Z, 1e-9, &count), -1);
    // A point that the surface never reaches uses the whole budget.
    const double away[3] = {0.5, 0.5, 1.0};
    double J2[6] = {1, 0, 0, 1, 0, 0};
    uv[0] = uv[1] = 0.5;
    ASSERT_EQ(broyden_surface_inverse(F, uv, away, J2, 1e-9, &count), 0);
    EXPECT_EQ(count, BROYDEN_EVALUATION_BUDGET);
}

// ---- The face stages -------------------------------------------------------------------

TEST_F(PeriodicCopy, FailedSourceLeavesItsCopyNotMeshedInBothStages)
{
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        messages.clear();
        mesh_model(nvtest::make_periodic_squares, 0.25, threads);
        params()->physical_size_mode = PROCESS_SIZE_MODE_LOCAL;
        int32_t failing = 1;
        set_host(NORVANE_SIZEMAP_ISO_CAD_FACE, nvtest::size_failing_on_face, &failing);
        EXPECT_EQ(run_stage(), 0);
        EXPECT_EQ(count_text("Cannot generate mesh for patch 1 (id : 1 | error 7)\n"), 1);
        EXPECT_EQ(count_text("Periodic patch 2 not meshed\n"), 1);
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(face(i)->flags & PROCESS_FACE_FAILED) << i;
            EXPECT_FALSE(face(i)->flags & PROCESS_FACE_PERIODIC_MESH) << i;
            EXPECT_EQ(face(i)->mesh_store.kept_element_count, 0) << i;
        }
        int32_t source = 0;
        ASSERT_TRUE(int_map_find(model()->periodicity->face_class_source, 1, &source));
        EXPECT_EQ(source, -1);
    }
}

TEST_F(PeriodicCopy, RefusedCopyIsMeshedOnItsOwnWithoutFacePhaseIds)
{
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        messages.clear();
        mesh_model(nvtest::make_periodic_squares, 0.25, threads);
        // One more node on face 2's edge 5 than on its partner: the boundary
        // node counts differ.
        process_face_edge *use = const_cast<process_face_edge *>(use_of(1, 5));
        const int32_t n = use->node_count;
        ASSERT_EQ(model_entries_reserve(model(), 1), 0);
        int32_t *nodes = static_cast<int32_t *>(norvane_calloc(n + 1, sizeof(int32_t)));
        double *line = static_cast<double *>(norvane_calloc(3 * (n + 1), sizeof(double)));
        ASSERT_TRUE(nodes && line);
        for (int32_t k = 0; k <= n; ++k) {
            const double t = static_cast<double>(k) / n;
            line[3 * k] = t;
            ASSERT_EQ(norvane_cad_edge_curve(use->edge, t, line + 3 * k + 1, nullptr, nullptr), 0);
            nodes[k] = k == 0 ? use->vertex_indices[0] : k == n ? use->vertex_indices[1] : model()->node_count++;
            ASSERT_EQ(norvane_cad_face_surface(face(1)->face, line + 3 * k + 1, model()->node_coordinates + 3 * nodes[k],
                                               nullptr, nullptr, nullptr, nullptr, nullptr),
                      0);
        }
        norvane_free(use->node_indices);
        norvane_free(use->dcm_data->parameters);
        use->node_indices = nodes;
        use->dcm_data->parameters = line;
        use->node_count = n + 1;

        EXPECT_EQ(run_stage(), 0);
        EXPECT_EQ(count_text("Warning : face 2 is not meshed as a periodic copy of face 1\n"), 1);
        for (int32_t i = 0; i < 2; ++i) {
            EXPECT_FALSE(face(i)->flags & PROCESS_FACE_FAILED) << i;
            EXPECT_FALSE(face(i)->flags & PROCESS_FACE_PERIODIC_MESH) << i;
            EXPECT_GT(face(i)->mesh_store.kept_element_count, 0) << i;
        }
        ASSERT_EQ(periodic_node_correspondence(model()), 0);
        const int32_t *id = model()->periodicity->node_periodic_id;
        for (int32_t i = 0; i < 2; ++i) {
            const face_mesh_store &st = face(i)->mesh_store;
            for (int32_t k = st.boundary_node_count; k < st.node_count; ++k)
                EXPECT_EQ(id[face(i)->node_indices[k]], 0) << i << " " << k;
        }
    }
}

// The caps of the cylinder declared periodic as faces and points, without
// the edge periodicity that links their circles.
void caps_without_edges(norvane_cad *cad)
{
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 2, 3), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 1, 2, 2), 0);
}

TEST_F(PeriodicCopy, FailingCopyIsReportedAsAPeriodicFailureInBothStages)
{
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        messages.clear();
        mesh_model(nvtest::make_cylinder, 0.3, threads, caps_without_edges);
        EXPECT_EQ(run_stage(), 0);
        EXPECT_EQ(count_text("Error : periodicity error...\n"), 1);
        EXPECT_EQ(count_text("ERROR : failure in computing link for periodic meshing\n"), 1);
        EXPECT_EQ(count_text(" The CAD face with id 3 cannot be meshed (periodic)\n"), 1);
        EXPECT_TRUE(face(2)->flags & PROCESS_FACE_FAILED);
        EXPECT_EQ(face(2)->mesh_store.kept_element_count, 0);
        EXPECT_TRUE(model()->flags & PROCESS_CAD_FACE_FAILED);
        EXPECT_FALSE(face(1)->flags & PROCESS_FACE_FAILED);
        EXPECT_FALSE(face(1)->flags & PROCESS_FACE_PERIODIC_MESH);
        int32_t source = -1;
        ASSERT_TRUE(int_map_find(model()->periodicity->face_class_source, 1, &source));
        EXPECT_EQ(source, 1);
    }
}

TEST_F(PeriodicCopy, NodeThatNoLayerReachesFailsTheCopy)
{
    mesh_model(nvtest::make_periodic_squares, 0.5);
    mesh_source(0, 1);
    process_face *S = face(0), *T = face(1);
    face_mesh_store &s = S->mesh_store;
    // A node of the source that no element uses.
    ASSERT_EQ(face_mesh_reserve(&s, 1, 0), 0);
    ASSERT_EQ(face_int_array_reserve(S, 1), 0);
    ASSERT_EQ(model_entries_reserve(model(), 1), 0);
    s.nodes[2 * s.node_count] = 0.5;
    s.nodes[2 * s.node_count + 1] = 0.5;
    S->node_indices[S->node_index_count++] = S->node_indices[s.node_count - 1];
    ++s.node_count;
    EXPECT_EQ(periodic_link_face(T, S), -1);
    EXPECT_EQ(count_text("ERROR : periodic meshing : 1 nodes out of reach of the boundary\n"), 1);
    EXPECT_EQ(T->mesh_store.kept_element_count, 0);
    EXPECT_EQ(T->mesh_store.node_count, T->mesh_store.boundary_node_count);
    EXPECT_EQ(T->node_index_count, T->mesh_store.boundary_node_count);
}

// ---- Node correspondence ------------------------------------------------------------------

TEST_F(PeriodicCopy, CopiedFacesShareTheirNodeIdsAndBoundariesTakeEdgeAndVertexIds)
{
    mesh_model(nvtest::make_sector_pair, 0.25);
    ASSERT_EQ(face_stage_sequential(model()), 0);
    process_face *S = face(0), *T = face(1);
    ASSERT_TRUE(S->flags & PROCESS_FACE_PERIODIC_MESH);
    ASSERT_TRUE(T->flags & PROCESS_FACE_PERIODIC_MESH);
    ASSERT_EQ(periodic_node_correspondence(model()), 0);
    const int32_t *id = model()->periodicity->node_periodic_id;
    const face_mesh_store &s = S->mesh_store;
    const int32_t nb = s.boundary_node_count, generated = s.node_count - nb;
    ASSERT_GT(generated, 0);
    // The face phase numbers the generated nodes 1 ... generated.
    std::set<int32_t> face_ids;
    for (int32_t k = nb; k < s.node_count; ++k) {
        EXPECT_EQ(id[S->node_indices[k]], id[T->node_indices[k]]) << k;
        face_ids.insert(id[S->node_indices[k]]);
    }
    EXPECT_EQ(face_ids.size(), static_cast<size_t>(generated));
    EXPECT_EQ(*face_ids.begin(), 1);
    EXPECT_EQ(*face_ids.rbegin(), generated);
    // Boundary nodes: numbers after the face phase, shared with their images.
    std::vector<int32_t> link(nb);
    ASSERT_EQ(periodic_boundary_link(T, S, link.data()), 0);
    for (int32_t k = 0; k < nb; ++k) {
        EXPECT_GT(id[S->node_indices[k]], generated) << k;
        EXPECT_EQ(id[S->node_indices[k]], id[T->node_indices[link[k]]]) << k;
    }
    // Every node has a number, unique to its class of images.
    std::map<int32_t, std::set<int32_t>> nodes_of;
    for (int32_t i = 0; i < model()->node_count; ++i) nodes_of[id[i]].insert(i);
    EXPECT_EQ(nodes_of.count(0), 0u);
    for (const auto &n : nodes_of) EXPECT_LE(n.second.size(), 3u) << n.first;  // a ray node: three images
}

TEST_F(PeriodicCopy, ReversedMemberPairsNodeNMinusOneMinusJWithNodeJ)
{
    mesh_model(nvtest::make_periodic_squares, 0.2);
    for (int32_t i = 0; i < 2; ++i)
        for (int32_t p = 0; p < face(i)->edge_count; ++p) face(i)->edges[p]->line_direction = 1;
    process_face_edge *reversed = const_cast<process_face_edge *>(use_of(1, 6));
    reverse_use(reversed);
    ASSERT_EQ(periodic_node_correspondence(model()), 0);
    const int32_t *id = model()->periodicity->node_periodic_id;
    const process_face_edge *first = use_of(0, 2);
    const int32_t n = first->node_count;
    for (int32_t j = 1; j + 1 < n; ++j) {
        EXPECT_NE(id[first->node_indices[j]], 0);
        EXPECT_EQ(id[first->node_indices[j]], id[reversed->node_indices[n - 1 - j]]) << j;
        double image[3];
        translation_x2.apply(xyz(first->node_indices[j]), image);
        EXPECT_LT(vec3_dist(image, xyz(reversed->node_indices[n - 1 - j])), 1e-12);
    }
}

TEST_F(PeriodicCopy, TwoNodeEdgesAddNothingAndUnclassedVerticesKeepZero)
{
    // Two squares sharing edge 2, with points 1 and 5 declared periodic
    // (through their edges 4 and 6), and nothing else.
    mesh_model(nvtest::make_two_squares, 0.25, 0, [](norvane_cad *cad) {
        ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 4, 1, 6, 5), 0);
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 4, 2, 6, -1), 0);
    });
    const process_face_edge *e4 = use_of(0, 4), *e6 = use_of(1, 6);
    ASSERT_TRUE(e4 && e6);
    ASSERT_EQ(periodic_node_correspondence(model()), 0);
    const int32_t *id = model()->periodicity->node_periodic_id;
    const int32_t n = e4->node_count;
    ASSERT_GT(n, 2);
    std::set<int32_t> numbered;
    for (int32_t i = 0; i < model()->node_count; ++i)
        if (id[i]) numbered.insert(i);
    // Numbered: the n - 2 interior node pairs of edges 4 and 6, and points 1
    // and 5; the other vertices have no point class.
    int32_t classed = 0;
    for (int32_t v = 0; v < model()->vertex_count; ++v) {
        int32_t c = 0;
        if (int_map_find(model()->periodicity->point_class, model()->vertices[v].point_id, &c)) {
            ++classed;
            EXPECT_NE(id[v], 0) << v;
        } else {
            EXPECT_EQ(id[v], 0) << v;
        }
    }
    EXPECT_EQ(classed, 2);
    EXPECT_EQ(static_cast<int32_t>(numbered.size()), 2 * (n - 2) + 2);

    // With two-node line meshes the edge class numbers nothing.
    for (process_face_edge *use : {const_cast<process_face_edge *>(e4), const_cast<process_face_edge *>(e6)}) {
        use->node_indices[1] = use->node_indices[use->node_count - 1];
        use->node_count = 2;
    }
    ASSERT_EQ(periodic_node_correspondence(model()), 0);
    id = model()->periodicity->node_periodic_id;
    int32_t count = 0, largest = 0;
    for (int32_t i = 0; i < model()->node_count; ++i) {
        count += id[i] != 0;
        largest = std::max(largest, id[i]);
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(largest, 1);
}

// ---- Memory -------------------------------------------------------------------------------

TEST_F(PeriodicCopy, AllocationFailuresInAPeriodicStagePropagateWithoutLeaks)
{
    mesh_model(nvtest::make_sector_pair, 0.3);  // the CAD model stays with the session
    for (int32_t threads : {1, 2}) {
        SCOPED_TRACE(threads);
        release_process();
        const int64_t live = norvane_alloc_test_live_blocks();
        int64_t runs = 0;
        for (bool failed = true; failed && runs < 100000;) {
            ++runs;
            mesh_model(nvtest::make_sector_pair, 0.3, threads);
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(runs, 0);
            int status = run_stage();
            if (status == 0) status = periodic_node_correspondence(model());
            failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            if (failed) {
                // The stage gives up, or a face whose patch mesher run ran
                // short of memory is reported (and its copy with it).
                EXPECT_TRUE(status == -5 || status == 0) << runs << ": " << status;
            } else {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(face(1)->flags & PROCESS_FACE_PERIODIC_MESH);
            }
            release_process();
            messages.clear();
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << runs;
        }
        EXPECT_GT(runs, 1);
    }
}

}  // namespace
