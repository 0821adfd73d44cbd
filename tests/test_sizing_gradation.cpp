// The gradation between meshing passes: the edge rules and relaxations, the
// edge list from the face meshes, the fixed nodes, the marks of what
// changed and the size dumps; the volume edges and the proximity sizes; the
// periodic size propagation and the faces to re-mesh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "sizing/aniso.h"
#include "sizing/gradation.h"
#include "sizing/periodic_sizes.h"
#include "sizing/volume_sizes.h"
#include "support/sizing_fixture.h"
#include "support/test_util.h"

namespace {

// Builds a size record for the isotropic tests, which keep the one size in dir1[0]. The braces
// zero the rest, so iso(0.0f) also serves as an anisotropic floor whose h values are all 0.
aniso_size iso(float h)
{
    aniso_size r{};
    r.dir1[0] = h;
    return r;
}

// The anisotropic counterpart of iso: the tests that work on h[0..2] start from the same size in
// all three directions and then change single components where they need to.
aniso_size record_of(double h)
{
    aniso_size r;
    aniso_set_isotropic(&r, h);
    return r;
}

// Owns the edge list that the tests hand to the model. The model gets only a pointer to it, so the
// list has to outlive each call that reads model()->gradation_edges and is freed in TearDown.
struct gradation_fixture : nvtest::sizing_fixture {
    gradation_edge_list list{};

    void TearDown() override
    {
        // The model may still point at list, which is a member of this fixture. The pointer is
        // cleared before the arrays are freed and before the base class tears the session down, so
        // nothing there can follow it.
        if (session && session->process) model()->gradation_edges = nullptr;
        norvane_free(list.edges);
        norvane_free(list.fixed);
        nvtest::sizing_fixture::TearDown();
    }

    // The model meshed in one pass (or `passes` with the gradation set by
    // the caller) on one thread at a global size.
    void mesh(nvtest::model_builder build, double size, const char *gradation = nullptr, int iterations = 0)
    {
        // The steps depend on each other: the CAD and the options go in before prepare, the
        // periodicity is built on the prepared model, and the global sizes are checked before the
        // mesh is generated. An ASSERT that fails here leaves this helper only, not the calling
        // test.
        norvane_cad *cad = build(context, {});
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        set("physical_size_mode", "global");
        set("geometric_size_mode", "none");
        set("global_physical_size", std::to_string(size).c_str());
        set("max_number_of_threads", "1");
        // A null gradation leaves both options unset, and iterations is then ignored.
        if (gradation) {
            set("gradation", gradation);
            set("gradation_iterations", std::to_string(iterations).c_str());
        }
        ASSERT_EQ(prepare(false), 0);
        ASSERT_EQ(build_periodicity(model()), 0);
        ASSERT_EQ(tarnel_check_global_sizes(process()), 0);
        ASSERT_EQ(process_generate_mesh(process()), 0);
    }

    // The list as the model's, with `edges`.
    void use_list(const std::vector<gradation_edge> &edges)
    {
        // Reserving makes room but the count is set by hand after the copy. list.fixed is not
        // touched, so it stays null and no node is fixed unless the test fills it.
        ASSERT_EQ(gradation_edges_reserve(&list, static_cast<int32_t>(edges.size())), 0);
        std::copy(edges.begin(), edges.end(), list.edges);
        list.count = static_cast<int32_t>(edges.size());
        model()->gradation_edges = &list;
    }

    // A copy by value, so it can be kept as the state before a call while the model's own array is
    // changed.
    std::vector<aniso_size> sizes() const
    {
        return std::vector<aniso_size>(model()->node_sizes, model()->node_sizes + model()->node_count);
    }

    // An edge shared by two faces has one use in each of them, with its own flags. The face is
    // given by its zero-based index but the edge by its id, and the result is null when the face
    // does not use that edge.
    const process_face_edge *use_of(int32_t face, int32_t edge_id) const
    {
        const process_face *f = model()->faces[face];
        for (int32_t p = 0; p < f->edge_count; ++p)
            if (f->edges[p]->id == edge_id) return f->edges[p];
        return nullptr;
    }

    // Meshing and earlier marking calls can leave flags behind. The face flag is cleared in a loop
    // of its own, so that a later check of PROCESS_FACE_TO_MESH sees only what the call under test
    // has set.
    void clear_marks()
    {
        clear_remesh_marks(model());
        for (int32_t i = 0; i < model()->face_count; ++i) model()->faces[i]->flags &= ~uint32_t(PROCESS_FACE_TO_MESH);
    }
};

// ---- Edge rules -------------------------------------------------------------------------

TEST_F(gradation_fixture, IsotropicEdgeRule)
{
    load(nvtest::make_unit_square);
    struct row {
        float ha, hb;
        double length;
        bool fixed_a, fixed_b, volume;
        float a, b, change;
        bool fixed_a_after;
    };
    // With e as the growth, the logarithm for surface edges is exactly the unit slope: a size may
    // grow by 1 per unit of length, which keeps the expected values whole numbers.
    const double e = std::exp(1.0);
    // The bound is the smaller size plus length times slope. For 1 and 10 at length 2 it is 1 + 2
    // = 3, and the change is (10 - 3) / 10 = 0.7. With the 10 fixed, the 1 rises to 10 - 2 = 8, a
    // change of (8 - 1) / 1 = 7, and that end becomes fixed too. For 1 and 1.5 the difference of
    // 0.5 is below 2, so both stay.
    const row rows[] = {
        {1, 10, 2, false, false, false, 1, 3, 0.7f, false},    // the larger comes down
        {10, 1, 2, false, false, false, 3, 1, 0.7f, false},    // either end
        {1, 10, 2, false, true, false, 8, 10, 7.0f, true},     // a fixed larger end raises the smaller
        {1, 10, 2, true, true, false, 1, 10, 0.0f, true},      // both fixed: nothing
        {0, 10, 2, false, false, false, 0, 10, 0.0f, false},   // a zero size: nothing
        {1, 10, 0, false, false, false, 1, 10, 0.0f, false},   // a zero length: nothing
        {1, 1.5, 2, false, false, false, 1, 1.5, 0.0f, false}, // within the growth: nothing
        {1, 10, 2, false, false, true, 1, static_cast<float>(1 + 2 * std::log(2.0)), 0.0f, false},
    };
    // The first slope is for surface edges and the second for edges flagged GRADATION_EDGE_VOLUME.
    // The last row uses the second: 1 + 2 * 0.693 = 2.386 instead of 3.
    const double logs[2] = {std::log(e), std::log(2.0)};
    int32_t fixed[2];
    list.fixed = fixed;
    model()->gradation_edges = &list;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.ha << " " << r.hb << " " << r.length << " " << r.fixed_b);
        aniso_size s[2] = {iso(r.ha), iso(r.hb)};
        // Set again for each row, because the rule itself can fix a node, as it does in the third
        // row.
        fixed[0] = r.fixed_a, fixed[1] = r.fixed_b;
        const gradation_edge edge = {0, 1, r.length, r.volume ? GRADATION_EDGE_VOLUME : 0u};
        // Starts at a value no row expects, so a call that changes nothing must still write 0.
        float change = -1;
        ASSERT_EQ(gradate_iso_edge(model(), s, &edge, logs, &change), 0);
        EXPECT_FLOAT_EQ(s[0].dir1[0], r.a);
        EXPECT_FLOAT_EQ(s[1].dir1[0], r.b);
        if (!r.volume) {
            EXPECT_FLOAT_EQ(change, r.change);
        }
        EXPECT_EQ(fixed[0] != 0, r.fixed_a_after);
    }
    // The array lives on the stack. It has to be detached before TearDown, which frees list.fixed.
    list.fixed = nullptr;
}

// A grid of nodes with random sizes joined by its cell edges and diagonals.
struct random_graph {
    std::vector<double> xyz;
    std::vector<aniso_size> sizes;
    std::vector<gradation_edge> edges;
};

// The graph depends on n and seed alone, so a failure can be repeated. Node (i, j) has the index i
// * n + j, and for n = 30 there are 900 nodes and 1740 + 841 = 2581 edges.
random_graph make_graph(int n, uint32_t seed)
{
    random_graph g;
    auto next = [&]() {
        // A linear congruential step that relies on unsigned wrap-around. Dropping the low 8 bits
        // leaves 24, and dividing by 2^24 = 16777216 gives a value from 0 up to but not including
        // 1.
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // The jitter stays below 0.03 on a spacing of 0.1, so neighbours are at least 0.07
            // apart and no edge has length zero. A braced list is evaluated from left to right,
            // which keeps the order of the random numbers fixed.
            g.xyz.insert(g.xyz.end(), {i * 0.1 + 0.03 * next(), j * 0.1 + 0.03 * next(), 0.0});
            // Sizes run from 0.005 to just over 1, far more than the growth allows over edges of
            // about 0.1, so many edges start out beyond the bound.
            g.sizes.push_back(iso(static_cast<float>(0.005 + next())));
        }
    auto add = [&](int a, int b) {
        const double *p = &g.xyz[3 * a], *q = &g.xyz[3 * b];
        g.edges.push_back({a, b, std::sqrt(std::pow(p[0] - q[0], 2) + std::pow(p[1] - q[1], 2)), 0u});
    };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const int k = i * n + j;
            if (i + 1 < n) add(k, k + n);
            if (j + 1 < n) add(k, k + 1);
            // The diagonal is entered with its larger node first, unlike the other edges, so the
            // relaxation meets both orders of the ends.
            if (i + 1 < n && j + 1 < n) add(k + n + 1, k);
        }
    return g;
}

TEST_F(gradation_fixture, IsotropicRelaxationHoldsTheBoundOnEveryEdge)
{
    load(nvtest::make_unit_square);
    params()->gradation = 1.3;
    params()->log_gradation = std::log(1.3);
    random_graph g = make_graph(30, 7);
    use_list(g.edges);
    const std::vector<aniso_size> before = g.sizes;
    double largest = 0;
    ASSERT_EQ(gradate_iso_iterate(model(), g.sizes.data(), &largest), 0);
    // At least one size has to fall by more than half, which shows that the bound below was not
    // already met at the start.
    EXPECT_GT(largest, 0.5);
    int violations = 0;
    for (const gradation_edge &e : g.edges) {
        const double ha = g.sizes[e.node_a].dir1[0], hb = g.sizes[e.node_b].dir1[0];
        // The bound is checked on each edge after the last sweep. The slack of 1e-4 of the larger
        // size is needed because the sweeps stop once the changes are that small, not when they
        // reach zero.
        violations += std::fabs(hb - ha) > e.length * std::log(1.3) + 1e-4 * std::max(ha, hb);
    }
    EXPECT_EQ(violations, 0);
    // With no fixed node the relaxation may only lower sizes. Raising one is reserved for an edge
    // whose larger end is fixed.
    for (size_t k = 0; k < g.sizes.size(); ++k) EXPECT_LE(g.sizes[k].dir1[0], before[k].dir1[0]);
}

TEST_F(gradation_fixture, AnisotropicSweepsRevisitEdgesPastTheTwoHundredFiftySixth)
{
    load(nvtest::make_unit_square);
    params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
    params()->gradation = 1.001;
    params()->log_gradation = std::log(1.001);
    // The sweeps are counted from the messages they send, so the verbosity has to be high enough
    // for one message per sweep.
    process()->verbose = 4;
    // A chain of 300 nodes one apart: the small size of the first one moves
    // one node further in each sweep.
    const int n = 300;
    // The floor is zero throughout and so holds nothing back. The start of 1000 is far above the
    // final sizes, so each sweep makes a change of nearly 100 per cent and the sweeps do not stop
    // early.
    std::vector<aniso_size> s(n, record_of(1000.0)), floor(n, iso(0.0f));
    s[0] = record_of(1.0);
    std::vector<gradation_edge> edges;
    // The edges are listed from the far end. Even a sweep that saw its own new sizes would then
    // carry the small size only one node further.
    for (int k = n - 1; k > 0; --k) edges.push_back({k - 1, k, 1.0, 0u});
    // The square has far fewer than 300 nodes, so the model's entries are enlarged before
    // node_count is raised to the length of the chain.
    ASSERT_EQ(model_entries_reserve(model(), n), 0);
    model()->node_count = n;
    use_list(edges);
    messages.clear();
    double largest = 0;
    ASSERT_EQ(gradate_aniso_iterate(model(), s.data(), floor.data(), &largest), 0);
    // Node k is k unit edges from the first, so its size is 1 + k * ln(1.001). The last one, k =
    // 299, ends at about 1.2989.
    for (int k = 0; k < n; k += 37) EXPECT_NEAR(s[k].h[0], 1 + k * std::log(1.001), 1e-4) << k;
    EXPECT_NEAR(s[n - 1].h[1], 1 + (n - 1) * std::log(1.001), 1e-4);
    int sweeps = 0;
    // rfind from position 0 can match only at the start of the text, so this is a prefix test.
    for (const auto &m : messages) sweeps += m.text.rfind("\nGradate aniso : iter ", 0) == 0;
    // Sweep i settles node i, so 299 sweeps reach the last node and the 300th finds nothing to
    // change.
    EXPECT_EQ(sweeps, n);  // the last one moves nothing
}

TEST_F(gradation_fixture, AnisotropicSweepsStopAtOnePerCent)
{
    load(nvtest::make_unit_square);
    // A logarithm of zero allows no growth at all: the two ends of an edge must come to the same
    // size whatever its length.
    params()->gradation = 1.0;
    params()->log_gradation = 0.0;
    // a - b - c - d: b comes down to a by 0.9 per cent, and the sweeps stop
    // there although c and d would follow.
    std::vector<gradation_edge> edges = {{0, 1, 1.0, 0u}, {1, 2, 1.0, 0u}, {2, 3, 1.0, 0u}};
    ASSERT_EQ(model_entries_reserve(model(), 4), 0);
    // Taking the maximum keeps the square's own nodes if it has more than four, while still
    // covering the four used here.
    model()->node_count = std::max(model()->node_count, 4);
    use_list(edges);
    params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
    std::vector<aniso_size> s = {record_of(1.0), record_of(1.009), record_of(1.009), record_of(1.009)};
    std::vector<aniso_size> floor(s.size(), iso(0.0f));
    double largest = 0;
    ASSERT_EQ(gradate_aniso_iterate(model(), s.data(), floor.data(), &largest), 0);
    // The change of b is 0.009 / 1.009, about 0.0089, which is below the limit of 0.01 and ends
    // the sweeps.
    EXPECT_FLOAT_EQ(s[1].h[0], 1.0f);
    // The edge (1, 2) comes after (0, 1) in the list, yet c keeps its size. A sweep works from the
    // sizes of the sweep before, so c does not see the new size of b.
    EXPECT_FLOAT_EQ(s[2].h[0], 1.009f);
    // The isotropic sweeps go on to 1e-4.
    params()->param_options &= ~uint32_t(PROCESS_PARAM_ANISOTROPIC);
    std::vector<aniso_size> t = {iso(1.0f), iso(1.009f), iso(1.009f), iso(1.009f)};
    ASSERT_EQ(gradate_iso_iterate(model(), t.data(), &largest), 0);
    // 0.0089 is well above 1e-4, so the isotropic sweeps continue until the last node of the chain
    // has come down as well.
    EXPECT_FLOAT_EQ(t[3].dir1[0], 1.0f);
}

TEST_F(gradation_fixture, AnisotropicEdgeRespectsTheFloorAndBothFixedEnds)
{
    load(nvtest::make_unit_square);
    params()->param_options |= PROCESS_PARAM_ANISOTROPIC;
    // Both slopes are 1, so over the length of 2 the larger end is bounded by 1 + 2 = 3 before its
    // floor of 5 is applied.
    const double logs[2] = {1.0, 1.0};
    aniso_size s[2] = {record_of(1.0), record_of(10.0)};
    // The rule takes the sizes of the previous sweep separately from those it writes, so they are
    // copied before the call.
    const aniso_size previous[2] = {s[0], s[1]};
    const aniso_size floor[2] = {iso(0.0f), iso(5.0f)};
    const gradation_edge edge = {0, 1, 2.0, 0u};
    int32_t fixed[2] = {0, 0};
    list.fixed = fixed;
    model()->gradation_edges = &list;
    double ca = 0, cb = 0;
    ASSERT_EQ(gradate_aniso_edge(model(), s, floor, previous, &edge, logs, &ca, &cb), 0);
    for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(s[1].h[c], 5.0f);  // 3 raised to the floor
    // The change is measured from the previous size to the one after the floor: (10 - 5) / 10 =
    // 0.5, not the 0.7 that a fall to 3 would give.
    EXPECT_NEAR(cb, 0.5, 1e-6);
    EXPECT_EQ(ca, 0.0);
    fixed[0] = fixed[1] = 1;
    // The first call lowered this end to 5, so it is put back to 10 to match previous again.
    s[1] = record_of(10.0);
    ASSERT_EQ(gradate_aniso_edge(model(), s, floor, previous, &edge, logs, &ca, &cb), 0);
    EXPECT_FLOAT_EQ(s[1].h[0], 10.0f);
    list.fixed = nullptr;
}

// ---- Edge list, fixed nodes, marks, dumps --------------------------------------------------

TEST_F(gradation_fixture, FaceEdgesTakeEverySideOnceAndSkipFailedFaces)
{
    mesh(nvtest::make_unit_square, 0.25);
    process_face *face = model()->faces[0];
    face_mesh_store &store = face->mesh_store;
    // The elements written below use the local node numbers 1 to 7, which must all exist in the
    // face.
    ASSERT_GE(store.node_count, 7);
    // One quadrangle (1, 2, 3, 4) and one triangle (2, 5, 3) sharing (2, 3):
    // six edges.
    const int32_t elements[3][6] = {{4, 1, 2, 3, 4, 1}, {3, 2, 5, 3, 0, 1}, {3, 1, 6, 7, 0, 1}};
    std::memcpy(store.elements, elements, sizeof elements);
    // Only the first two rows count as kept. The third is present in element_count but must give
    // no edge yet: 4 + 3 sides less the shared one make 6.
    store.kept_element_count = 2;
    store.element_count = 3;
    model()->gradation_edges = &list;
    ASSERT_EQ(gradation_edges_faces(model()), 0);
    std::set<std::pair<int32_t, int32_t>> seen;
    for (int32_t e = 0; e < list.count; ++e) {
        const gradation_edge &g = list.edges[e];
        // The pair is sorted before it is inserted, so a side that came in twice is caught even if
        // its ends are swapped.
        EXPECT_TRUE(seen.insert({std::min(g.node_a, g.node_b), std::max(g.node_a, g.node_b)}).second);
        const double *p = model()->node_coordinates + 3 * g.node_a, *q = model()->node_coordinates + 3 * g.node_b;
        EXPECT_NEAR(g.length, std::sqrt(std::pow(p[0] - q[0], 2) + std::pow(p[1] - q[1], 2) + std::pow(p[2] - q[2], 2)), 1e-12);
    }
    EXPECT_EQ(list.count, 6);
    // A side between two uses of one node (a seam) gives no edge.
    list.count = 0;
    store.kept_element_count = 3;
    // Local nodes 6 and 1 now stand for the same model node, as on a seam. In the triangle (1, 6,
    // 7) the side (1, 6) collapses and gives no edge.
    face->node_indices[5] = face->node_indices[0];
    ASSERT_EQ(gradation_edges_faces(model()), 0);
    // Sides are told apart by their local numbers. (6, 7) and (7, 1) now join the same two model
    // nodes but both stay, which makes 6 + 2 and not 6 + 1.
    EXPECT_EQ(list.count, 6 + 2);
    for (int32_t e = 0; e < list.count; ++e) EXPECT_NE(list.edges[e].node_a, list.edges[e].node_b);
    list.count = 0;
    face->flags |= PROCESS_FACE_FAILED;
    ASSERT_EQ(gradation_edges_faces(model()), 0);
    EXPECT_EQ(list.count, 0);
}

TEST_F(gradation_fixture, PolygonCornersAndImposedEdgesAreFixed)
{
    mesh(nvtest::make_polygonal, 0.25);
    model()->gradation_edges = &list;
    // Fills list.fixed through the model's pointer. The array is released in TearDown along with
    // the edges.
    ASSERT_EQ(gradation_fixed_nodes(model()), 0);
    ASSERT_NE(list.fixed, nullptr);
    for (int32_t i = 0; i < model()->polygonal_face_count; ++i)
        for (int32_t k = 0; k < model()->polygonal_faces[i]->side_count; ++k)
            EXPECT_EQ(list.fixed[model()->polygonal_faces[i]->vertex_indices[k]], 1);
    // The edge lists of the polygons.
    ASSERT_EQ(gradation_edges_polygons(model()), 0);
    EXPECT_EQ(list.count, 4 + 3 + 3);
}

TEST_F(gradation_fixture, ChangedSizesMarkTheirFacesEdgeUsesAndWires)
{
    mesh(nvtest::make_two_squares, 0.25);
    tarnel_process_cad *m = model();
    clear_marks();
    const std::vector<aniso_size> before = sizes();
    // Nothing changed, nothing marked; a node flag alone marks nothing.
    const process_face *right = m->faces[1];
    // The nodes of a face are stored with those of the boundary first, so the last index is an
    // interior node, which belongs to this face only.
    m->node_flags[right->node_indices[right->node_index_count - 1]] = 1;
    ASSERT_EQ(mark_changed_sizes(m, before.data()), 0);
    for (int32_t i = 0; i < m->face_count; ++i) EXPECT_FALSE(m->faces[i]->flags & PROCESS_FACE_TO_MESH);
    // An interior node of face 1 marks face 1 only.
    const process_face *left = m->faces[0];
    ASSERT_GT(left->node_index_count, left->mesh_store.boundary_node_count);
    m->node_sizes[left->node_indices[left->node_index_count - 1]].dir1[0] *= 0.5f;
    ASSERT_EQ(mark_changed_sizes(m, before.data()), 0);
    EXPECT_TRUE(m->faces[0]->flags & PROCESS_FACE_TO_MESH);
    EXPECT_FALSE(m->faces[1]->flags & PROCESS_FACE_TO_MESH);
    // A line node of the shared edge marks both uses and both faces.
    clear_marks();
    // Puts the interior size back. Otherwise face 0 would be marked for that change and the check
    // on the shared edge would prove nothing.
    std::memcpy(m->node_sizes, before.data(), before.size() * sizeof(aniso_size));
    const process_face_edge *shared = use_of(0, 2);
    // Index 1 is the first node after the end of the edge. An end node would also lie on the
    // neighbouring edges and could mark those too.
    m->node_sizes[shared->node_indices[1]].dir1[0] *= 0.5f;
    ASSERT_EQ(mark_changed_sizes(m, before.data()), 0);
    EXPECT_TRUE(use_of(0, 2)->flags & PROCESS_EDGE_TO_DISCRETISE);
    EXPECT_TRUE(use_of(1, 2)->flags & PROCESS_EDGE_TO_DISCRETISE);
    EXPECT_FALSE(use_of(0, 1)->flags & PROCESS_EDGE_TO_DISCRETISE);
    EXPECT_TRUE(m->faces[0]->flags & PROCESS_FACE_TO_MESH);
    EXPECT_TRUE(m->faces[1]->flags & PROCESS_FACE_TO_MESH);
}

TEST_F(gradation_fixture, AFaceWithoutInteriorNodesIsRemeshedBelowTheMaximalSize)
{
    mesh(nvtest::make_unit_square, 0.25);
    tarnel_process_cad *m = model();
    process_face *face = m->faces[0];
    // Cutting the count down to the boundary nodes hides the interior ones without changing the
    // mesh itself.
    face->node_index_count = face->mesh_store.boundary_node_count;  // no interior node
    const std::vector<aniso_size> before = sizes();
    clear_marks();
    // The sizes are the same as in the copy, so the mark can come only from the rule for faces
    // without interior nodes and not from a change.
    ASSERT_EQ(mark_changed_sizes(m, before.data()), 0);
    EXPECT_TRUE(face->flags & PROCESS_FACE_TO_MESH);  // 0.25 < max_size
    clear_marks();
    for (int32_t k = 0; k < m->node_count; ++k) m->node_sizes[k].dir1[0] = static_cast<float>(params()->max_size);
    // Copied after the sizes were raised, so that the call again sees no change and only the
    // comparison with max_size decides.
    const std::vector<aniso_size> at_max = sizes();
    ASSERT_EQ(mark_changed_sizes(m, at_max.data()), 0);
    EXPECT_FALSE(face->flags & PROCESS_FACE_TO_MESH);
}

TEST_F(gradation_fixture, SizeDumpWritesTheMeshAndOneSizePerNode)
{
    mesh(nvtest::make_two_squares, 0.25);
    nvtest::temp_dir dir;
    // The name is given without a suffix; the call writes sizes.mesh and sizes.sol next to each
    // other.
    ASSERT_EQ(write_size_dump(model(), dir.file("sizes").c_str()), 0);
    const std::string mesh_text = nvtest::read_file(dir.file("sizes.mesh"));
    const std::string sol = nvtest::read_file(dir.file("sizes.sol"));
    EXPECT_NE(mesh_text.find("Vertices\n" + std::to_string(model()->node_count) + "\n"), std::string::npos);
    EXPECT_NE(mesh_text.find("Triangles"), std::string::npos);
    EXPECT_NE(sol.find("SolAtVertices"), std::string::npos);
    double h = 0;
    // Nodes are numbered from 1 here, as in the mesh file, so node 1 reads node_sizes[0].
    ASSERT_EQ(dump_node_size(1, &h, model()), 0);
    EXPECT_FLOAT_EQ(static_cast<float>(h), model()->node_sizes[0].dir1[0]);
}

TEST_F(gradation_fixture, TheDebugSwitchDumpsTheSizesBeforeAndAfter)
{
    mesh(nvtest::make_two_squares, 0.25);
    nvtest::temp_dir dir;
    process()->debug = 1;
    std::snprintf(process()->debug_directory, sizeof process()->debug_directory, "%s", dir.path.c_str());
    params()->gradation = 1.2;
    params()->log_gradation = std::log(1.2);
    ASSERT_EQ(model_gradation(model()), 0);
    for (const char *stem : {"gradation0", "prox", "gradation"})
        for (const char *suffix : {".mesh", ".sol"})
            EXPECT_FALSE(nvtest::read_file(dir.file(std::string(stem) + suffix)).empty()) << stem << suffix;
    // The longest directory still gives whole names; a dump that cannot be
    // written is not looked at.
    std::memset(process()->debug_directory, 'd', TARNEL_DEBUG_DIRECTORY_MAX);
    process()->debug_directory[TARNEL_DEBUG_DIRECTORY_MAX] = '\0';
    EXPECT_EQ(model_gradation(model()), 0);
    // The step takes its own edge list off the model before it returns, also when the dumps could
    // not be written.
    EXPECT_EQ(model()->gradation_edges, nullptr);
}

// ---- Cycles and volume edges ---------------------------------------------------------------

int count_starts(const std::vector<nvtest::received_message> &messages)
{
    int n = 0;
    // The whole text is compared, line end included, so the tenth and later sweeps are not taken
    // for a first one.
    for (const auto &m : messages) n += m.text == "\nGradate iso : iter 1\n";
    return n;
}

TEST_F(gradation_fixture, OneCycleWithoutVolumeGradationAtMostThreeWithIt)
{
    mesh(nvtest::make_box, 0.3);
    params()->gradation = 1.2;
    params()->log_gradation = std::log(1.2);
    process()->verbose = 4;
    for (double volume : {0.0, 1.05}) {
        SCOPED_TRACE(volume);
        params()->volume_gradation = volume;
        // The logarithm is taken only for a positive growth; a volume gradation of 0 means
        // switched off.
        params()->log_volume_gradation = volume > 0 ? std::log(volume) : 0.0;
        // A fine corner makes the sizes move.
        for (int32_t k = 0; k < model()->node_count; ++k) model()->node_sizes[k].dir1[0] = 0.3f;
        // Set again for both rounds, since the first round has already smoothed the sizes. From
        // 0.01 to 0.3 the jump is far beyond what a growth of 1.2 allows.
        model()->node_sizes[0].dir1[0] = 0.01f;
        messages.clear();
        model()->gradation_edges = &list;
        ASSERT_EQ(gradation_cycles(model()), 0);
        // Each cycle starts one sweep of the surface edges, and one of the
        // volume edges.
        const int starts = count_starts(messages);
        if (volume == 0.0) {
            EXPECT_EQ(starts, 1);
        } else {
            EXPECT_GE(starts, 2);
            EXPECT_LE(starts, 2 * gradation_max_cycles);
            // A cycle has one surface relaxation and one volume relaxation, so an odd count would
            // mean that one of the two was left out.
            EXPECT_EQ(starts % 2, 0);
        }
    }
}

TEST_F(gradation_fixture, VolumePairsLeaveOutSurfaceSidesAndTheExtraVertices)
{
    mesh(nvtest::make_unit_square, 0.25);
    tarnel_process_cad *m = model();
    const int32_t N = m->node_count;
    const process_face *face = m->faces[0];
    // A surface side (a, b) of the first element, a node c off it, and the
    // first extra vertex.
    const int32_t *r = face->mesh_store.elements;
    // The element holds local numbers from 1 and node_indices holds model indices from 0. One is
    // taken off for the lookup and added again for the result, because the volume mesh numbers its
    // vertices from 1.
    const int32_t a = face->node_indices[r[1] - 1] + 1, b = face->node_indices[r[2] - 1] + 1;
    int32_t c = 0;
    pair_hash *surface = pair_hash_new(3 * N, 3 * N);
    ASSERT_NE(surface, nullptr);
    for (int32_t e = 0; e < face->mesh_store.kept_element_count; ++e)
        for (int k = 0; k < 3; ++k) {
            const int32_t *q = face->mesh_store.elements + 6 * e;
            // The side from corner k to the next one, where the remainder by 3 leads from the last
            // corner back to the first.
            const int32_t side[2] = {face->node_indices[q[1 + k] - 1] + 1, face->node_indices[q[1 + (k + 1) % 3] - 1] + 1};
            pair_hash_insert_unordered(surface, side);
        }
    // Takes the first node that shares no triangle side with a or with b. Both (a, c) and (b, c)
    // are then true volume edges and have to be reported.
    for (int32_t v = 1; v <= N && !c; ++v) {
        const int32_t p1[2] = {a, v}, p2[2] = {b, v};
        if (v != a && v != b && !pair_hash_find_unordered(surface, p1) && !pair_hash_find_unordered(surface, p2)) c = v;
    }
    // Freed before the assertion, which would leave the test at once and leak the table.
    hash_free(surface);
    ASSERT_GT(c, 0);
    norvane_mesh *volume = norvane_mesh_new_in_memory(context);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(norvane_mesh_set_tetrahedron_count(volume, 2), 0);
    // Vertices N + 1 and N + 2 lie beyond the model's nodes and so have no size to relax. The two
    // tetrahedra share (a, b), (b, c) and (c, a) in different orders, so of their 12 edges only
    // two distinct ones may remain.
    const int32_t t1[4] = {a, b, c, N + 1}, t2[4] = {c, a, N + 2, b};
    ASSERT_EQ(norvane_mesh_set_tetrahedron_vertices(volume, 1, t1), 0);
    ASSERT_EQ(norvane_mesh_set_tetrahedron_vertices(volume, 2, t2), 0);
    pair_hash *pairs = nullptr;
    ASSERT_EQ(volume_gradation_pairs(m, volume, &pairs), 0);
    ASSERT_NE(pairs, nullptr);
    // (a, b) is a side, (c, N + 1) and (N + 1, a) touch an extra vertex; only
    // (b, c) is left, and (c, a) from the second, once each.
    std::set<std::pair<int32_t, int32_t>> got;
    // The table counts its entries from 1, with the ends of entry e at 2 * e and 2 * e + 1.
    for (int32_t e = 1; e <= pairs->count; ++e)
        got.insert({std::min(pairs->pairs[2 * e], pairs->pairs[2 * e + 1]), std::max(pairs->pairs[2 * e], pairs->pairs[2 * e + 1])});
    EXPECT_EQ(got, (std::set<std::pair<int32_t, int32_t>>{{std::min(b, c), std::max(b, c)}, {std::min(a, c), std::max(a, c)}}));
    // The set above would hide a repeated pair, so the count is checked as well.
    EXPECT_EQ(pairs->count, 2);
    hash_free(pairs);
    // A volume mesh without tetrahedra gives no pair.
    ASSERT_EQ(norvane_mesh_set_tetrahedron_count(volume, 0), 0);
    ASSERT_EQ(volume_gradation_pairs(m, volume, &pairs), 0);
    // The result is then an empty table, not a null pointer, and the caller still has to free it.
    EXPECT_EQ(pairs->count, 0);
    hash_free(pairs);
    norvane_mesh_delete(volume);
}

TEST_F(gradation_fixture, VolumeEdgesOfTheBoxJoinNodesThroughTheVolume)
{
    mesh(nvtest::make_box, 0.3);
    pair_hash *pairs = nullptr;
    ASSERT_EQ(volume_gradation_edges(model(), &pairs), 0);
    ASSERT_NE(pairs, nullptr);
    EXPECT_GT(pairs->count, model()->node_count / 2);
    // Every pair lies in the box and is no face side; many cross it.
    int crossing = 0;
    for (int32_t e = 1; e <= pairs->count; ++e) {
        // The pairs hold vertex numbers from 1, while the coordinates are indexed from 0.
        const int32_t a = pairs->pairs[2 * e] - 1, b = pairs->pairs[2 * e + 1] - 1;
        ASSERT_TRUE(a >= 0 && a < model()->node_count && b >= 0 && b < model()->node_count);
        const double *p = model()->node_coordinates + 3 * a, *q = model()->node_coordinates + 3 * b;
        const double mid[3] = {(p[0] + q[0]) / 2, (p[1] + q[1]) / 2, (p[2] + q[2]) / 2};
        // Two nodes on the same side of the box have their midpoint on that side. A midpoint more
        // than 0.1 away from all six sides therefore belongs to an edge through the inside.
        crossing += mid[0] > 0.1 && mid[0] < 1.9 && mid[1] > 0.1 && mid[1] < 0.9 && mid[2] > 0.1 && mid[2] < 0.9;
    }
    EXPECT_GT(crossing, 0);
    hash_free(pairs);
}

// ---- Proximity -------------------------------------------------------------------------------

TEST_F(gradation_fixture, ProximityLowersTheSizeByTheRatioAndTheFloor)
{
    load(nvtest::make_unit_square);
    tarnel_process_params *P = params();
    P->volume_proximity_ratio = 0.5;
    P->min_size = 0.1;
    struct row {
        double p;
        float expected;
    };
    // With a ratio of 0.5 the distance 1.2 gives 0.6, and 0.1 gives 0.05, which the floor lifts to
    // 0.1. A distance of zero or less cannot be scaled, so the size is halved to 0.5. The distance
    // 5 gives 2.5, which is larger than the present size, so 1 stays.
    for (const row &r : {row{1.2, 0.6f}, row{0.1, 0.1f}, row{0.0, 0.5f}, row{-1.0, 0.5f}, row{5.0, 1.0f}}) {
        SCOPED_TRACE(r.p);
        P->param_options &= ~uint32_t(PROCESS_PARAM_ANISOTROPIC);
        aniso_size h = iso(1.0f);
        ASSERT_EQ(proximity_lower_size(P, r.p, &h), 0);
        EXPECT_FLOAT_EQ(h.dir1[0], r.expected);
        P->param_options |= PROCESS_PARAM_ANISOTROPIC;
        aniso_size a = record_of(1.0);
        ASSERT_EQ(proximity_lower_size(P, r.p, &a), 0);
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(a.h[c], r.expected);
    }
    // Halving never goes below the floor.
    P->param_options &= ~uint32_t(PROCESS_PARAM_ANISOTROPIC);
    // Half of 0.15 is 0.075, below min_size, so the result is 0.1.
    aniso_size small = iso(0.15f);
    ASSERT_EQ(proximity_lower_size(P, 0.0, &small), 0);
    EXPECT_FLOAT_EQ(small.dir1[0], 0.1f);
}

TEST_F(gradation_fixture, ProximityMeshTurnsTheFacesOfNegativeOrientation)
{
    mesh(nvtest::make_box, 0.4);
    norvane_mesh *surface = norvane_mesh_new_in_memory(context);
    ASSERT_NE(surface, nullptr);
    ASSERT_EQ(proximity_surface_mesh(model(), surface), 0);
    int32_t count = 0;
    ASSERT_EQ(norvane_mesh_get_triangle_count(surface, &count), 0);
    int32_t t = 0, reversed = 0, kept = 0;
    for (int32_t i = 0; i < model()->face_count; ++i) {
        const process_face *face = model()->faces[i];
        for (int32_t e = 0; e < face->mesh_store.kept_element_count; ++e) {
            const int32_t *r = face->mesh_store.elements + 6 * e;
            ASSERT_EQ(r[0], 3);
            int32_t v[3];
            // t runs on over all the faces, so this also requires the triangles to be stored face
            // by face in the order of the kept elements.
            ASSERT_EQ(norvane_mesh_get_triangle_vertices(surface, ++t, v), 0);
            const int32_t a = face->node_indices[r[1] - 1] + 1, c = face->node_indices[r[3] - 1] + 1;
            if (face->orientation < 0) {
                // A triangle is turned by swapping its first and last corners, and the middle one
                // keeps its place.
                reversed += v[0] == c && v[2] == a;
            } else {
                kept += v[0] == a && v[2] == c;
            }
        }
    }
    EXPECT_EQ(t, count);
    EXPECT_GT(reversed, 0);
    // Each triangle has to match the order that belongs to its face; one that fits neither would
    // make the sum fall short.
    EXPECT_EQ(reversed + kept, count);
    // The box's outward normals: the enclosed volume of the triangles is 2.
    double volume = 0;
    for (int32_t i = 1; i <= count; ++i) {
        int32_t v[3];
        double p[3][3];
        norvane_mesh_get_triangle_vertices(surface, i, v);
        for (int k = 0; k < 3; ++k) norvane_mesh_get_vertex_coordinates(surface, v[k], p[k]);
        // Adds a sixth of the determinant of the corners, the signed volume of the tetrahedron
        // from the origin to the triangle. A triangle turned the wrong way would count with the
        // opposite sign.
        volume += (p[0][0] * (p[1][1] * p[2][2] - p[1][2] * p[2][1]) - p[0][1] * (p[1][0] * p[2][2] - p[1][2] * p[2][0]) +
                   p[0][2] * (p[1][0] * p[2][1] - p[1][1] * p[2][0])) / 6;
    }
    EXPECT_NEAR(volume, 2.0, 1e-9);
    norvane_mesh_delete(surface);
}

TEST_F(gradation_fixture, ProximityOfParallelSquaresBoundsEverySize)
{
    mesh(nvtest::make_parallel_squares, 0.2);
    tarnel_process_params *P = params();
    P->volume_proximity_ratio = 0.8;
    P->volume_proximity_layers = 2;
    ASSERT_EQ(model_volume_proximity(model()), 0);
    // 0.1 * 0.8 / 2 layers = 0.04, well below the meshing size of 0.2, so the sizes have to come
    // down unless min_size sets a higher limit.
    const double bound = std::max(0.1 * 0.8 / 2, P->min_size);
    for (int32_t k = 0; k < model()->node_count; ++k) EXPECT_LE(model()->node_sizes[k].dir1[0], bound * (1 + 1e-6)) << k;
}

// ---- Periodic propagation and the faces to re-mesh --------------------------------------------

TEST_F(gradation_fixture, PeriodicFacesTakeTheSmallerSize)
{
    mesh(nvtest::make_periodic_squares, 0.25);
    tarnel_process_cad *m = model();
    ASSERT_TRUE(m->flags & PROCESS_CAD_PERIODIC);
    const process_face *f0 = m->faces[0], *f1 = m->faces[1];
    ASSERT_TRUE(f0->flags & PROCESS_FACE_PERIODIC_MESH);
    ASSERT_TRUE(f1->flags & PROCESS_FACE_PERIODIC_MESH);
    ASSERT_EQ(f0->node_index_count, f1->node_index_count);
    // Partner nodes have the same position in the node lists of the two faces. The last position
    // is used because it is an interior node, which no edge propagation touches.
    const int32_t k = f0->node_index_count - 1;
    ASSERT_GE(k, f0->mesh_store.boundary_node_count);
    const int32_t a = f0->node_indices[k], b = f1->node_indices[k];
    m->node_sizes[a].dir1[0] = 2.0f;
    m->node_sizes[b].dir1[0] = 3.0f;
    messages.clear();
    double change = 0;
    ASSERT_EQ(periodic_propagate_iso(m, m->node_sizes, &change), 0);
    EXPECT_FLOAT_EQ(m->node_sizes[a].dir1[0], 2.0f);
    EXPECT_FLOAT_EQ(m->node_sizes[b].dir1[0], 2.0f);
    // The change is relative to the size that came down: (3 - 2) / 3. The other pairs are left at
    // the sizes from the meshing.
    EXPECT_NEAR(change, 1.0 / 3.0, 1e-12);
    EXPECT_EQ(count_text("pmove max : 0.333333\n"), 1);

    // Anisotropic: each size on its own, the node marked.
    aniso_size ra = record_of(2.0), rb = record_of(3.0);
    // Each face is now the smaller one in some direction, so both records have to change: a in
    // h[2] and b in h[0] and h[1], which leaves 2, 2, 1 on both.
    rb.h[2] = 1.0f;
    m->node_sizes[a] = ra;
    m->node_sizes[b] = rb;
    // One mark per model node. The value 7 is passed to the call, which writes it at the nodes
    // whose size it lowered.
    std::vector<int32_t> marks(m->node_count, 0);
    ASSERT_EQ(periodic_propagate_aniso(m, m->node_sizes, marks.data(), 7, &change), 0);
    EXPECT_FLOAT_EQ(m->node_sizes[b].h[0], 2.0f);
    EXPECT_FLOAT_EQ(m->node_sizes[a].h[2], 1.0f);
    EXPECT_EQ(marks[a], 7);
    EXPECT_EQ(marks[b], 7);

    // A member without the shared mesh, or with another node count, is left out.
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        process_face *g = m->faces[1];
        m->node_sizes[a].dir1[0] = 2.0f;
        m->node_sizes[b].dir1[0] = 3.0f;
        if (variant == 0)
            g->flags &= ~uint32_t(PROCESS_FACE_PERIODIC_MESH);
        else
            --g->node_index_count;
        ASSERT_EQ(periodic_propagate_iso(m, m->node_sizes, &change), 0);
        EXPECT_FLOAT_EQ(m->node_sizes[b].dir1[0], 3.0f);
        // Undone at the end of the round, so that the second variant differs from a normal pair by
        // its node count alone.
        if (variant == 0)
            g->flags |= PROCESS_FACE_PERIODIC_MESH;
        else
            ++g->node_index_count;
    }
}

TEST_F(gradation_fixture, PeriodicEdgesOfOppositeDirectionsAreMirrored)
{
    mesh(nvtest::make_periodic_squares, 0.25);
    tarnel_process_cad *m = model();
    process_face_edge *e1 = m->faces[0]->edges[0], *e5 = nullptr;
    // In this model the partner of an edge on the first face has an id larger by 4.
    for (int32_t p = 0; p < m->faces[1]->edge_count; ++p)
        if (m->faces[1]->edges[p]->id == e1->id + 4) e5 = m->faces[1]->edges[p];
    ASSERT_NE(e5, nullptr);
    const int32_t n = e1->node_count;
    ASSERT_EQ(n, e5->node_count);
    // At least two inner nodes are needed: with a single one, the mirrored order and the straight
    // order would be the same.
    ASSERT_GT(n, 3);
    // Makes the two directions differ whatever the first one is: 1 gives -1, -1 gives 1, and 0
    // gives 1.
    e5->line_direction = -e1->line_direction + (e1->line_direction == 0 ? 1 : 0);
    // The end nodes are left out because they also belong to the neighbouring edges. The sizes
    // 0.01, 0.02 and so on are all different, so each value shows which node it came from.
    for (int32_t k = 1; k + 1 < n; ++k) {
        m->node_sizes[e1->node_indices[k]].dir1[0] = static_cast<float>(0.01 * k);
        m->node_sizes[e5->node_indices[k]].dir1[0] = 1.0f;
    }
    double change = 0;
    ASSERT_EQ(periodic_propagate_iso(m, m->node_sizes, &change), 0);
    // Node k of the first edge has to arrive at n - 1 - k of the other: with n = 5, node 1 goes to
    // node 3.
    for (int32_t k = 1; k + 1 < n; ++k)
        EXPECT_FLOAT_EQ(m->node_sizes[e5->node_indices[n - 1 - k]].dir1[0], static_cast<float>(0.01 * k)) << k;
}

TEST_F(gradation_fixture, FacesToRemeshFollowTheFirstUsesOfEachEdge)
{
    mesh(nvtest::make_two_squares, 0.25);
    tarnel_process_cad *m = model();
    process_face_edge *first = nullptr, *second = nullptr;
    const int32_t row = key_index_find(m->edge_faces->keys, &use_of(0, 2)->id);
    // The uses of an edge are numbered from 1 within its row of the table.
    first = process_edge_occurrence(m, row, 1);
    second = process_edge_occurrence(m, row, 2);
    ASSERT_TRUE(first && second && first->face != second->face);
    clear_marks();
    // A mark on the second use alone must have no effect, since the faces follow the first use.
    second->flags |= PROCESS_EDGE_TO_DISCRETISE;
    ASSERT_EQ(mark_faces_for_remeshing(m), 0);
    EXPECT_FALSE(m->faces[0]->flags & PROCESS_FACE_TO_MESH);
    EXPECT_FALSE(m->faces[1]->flags & PROCESS_FACE_TO_MESH);
    // The mark on the first use reaches the faces of both uses, so neither face keeps an old
    // division of the shared edge.
    first->flags |= PROCESS_EDGE_TO_DISCRETISE;
    ASSERT_EQ(mark_faces_for_remeshing(m), 0);
    EXPECT_TRUE(first->face->flags & PROCESS_FACE_TO_MESH);
    EXPECT_TRUE(second->face->flags & PROCESS_FACE_TO_MESH);

    // A model without periodicity: nothing moves and nothing is sent.
    clear_marks();
    const std::vector<aniso_size> before = sizes();
    messages.clear();
    // Starts at 1 to show that the call writes 0 even when there is nothing to propagate.
    double change = 1;
    ASSERT_EQ(periodic_propagate_iso(m, m->node_sizes, &change), 0);
    EXPECT_EQ(change, 0.0);
    ASSERT_EQ(mark_periodic_faces_for_remeshing(m), 0);
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(std::memcmp(before.data(), m->node_sizes, before.size() * sizeof(aniso_size)), 0);
    for (int32_t i = 0; i < m->face_count; ++i) EXPECT_FALSE(m->faces[i]->flags & PROCESS_FACE_TO_MESH);
}

TEST_F(gradation_fixture, AMarkedFaceOrEdgeMarksItsWholePeriodicClass)
{
    mesh(nvtest::make_periodic_squares, 0.25);
    tarnel_process_cad *m = model();
    clear_marks();
    m->faces[0]->flags |= PROCESS_FACE_TO_MESH;
    ASSERT_EQ(mark_periodic_faces_for_remeshing(m), 0);
    EXPECT_TRUE(m->faces[1]->flags & PROCESS_FACE_TO_MESH);
    // An edge to re-discretise: its partner too, and both faces.
    clear_marks();
    // Only the edge is marked here and neither face, so the face marks checked below must come
    // from the edge.
    process_face_edge *e1 = m->faces[0]->edges[0];
    e1->flags |= PROCESS_EDGE_TO_DISCRETISE;
    ASSERT_EQ(mark_periodic_faces_for_remeshing(m), 0);
    for (int32_t p = 0; p < m->faces[1]->edge_count; ++p)
        if (m->faces[1]->edges[p]->id == e1->id + 4) {
            EXPECT_TRUE(m->faces[1]->edges[p]->flags & PROCESS_EDGE_TO_DISCRETISE);
        }
    EXPECT_TRUE(m->faces[0]->flags & PROCESS_FACE_TO_MESH);
    EXPECT_TRUE(m->faces[1]->flags & PROCESS_FACE_TO_MESH);
}

// ---- The whole step ---------------------------------------------------------------------------

TEST_F(gradation_fixture, AllocationFailuresOfTheWholeStepLeaveNothing)
{
    mesh(nvtest::make_periodic_squares, 0.25);
    tarnel_process_params *P = params();
    // Surface gradation, volume gradation and volume proximity are all switched on, so that the
    // allocations of each part are among those made to fail.
    P->gradation = 1.1;
    P->log_gradation = std::log(1.1);
    P->volume_gradation = 1.3;
    P->log_volume_gradation = std::log(1.3);
    P->use_volume_proximity = 1;
    const std::vector<aniso_size> start = sizes();
    // The number of blocks in use before the first run; each run, failed or complete, has to come
    // back to it.
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&]() {
        // A run that failed may already have changed some sizes, so each one starts from the same
        // copy. Copying into the existing array allocates nothing and so cannot itself meet the
        // forced failure.
        std::memcpy(model()->node_sizes, start.data(), start.size() * sizeof(aniso_size));
        const int status = model_gradation(model());
        // A run may end in success or in the error -5, and in no other status.
        EXPECT_TRUE(status == 0 || status == -5) << status;
        EXPECT_EQ(model()->gradation_edges, nullptr);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    // Guards against a run in which hardly any allocation was made to fail, where the checks
    // inside would show little.
    EXPECT_GT(met, 10);
}

}  // namespace
