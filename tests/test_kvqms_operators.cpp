// The quadrilateral mesher's topology operators, one tiny complix mesh each,
// the split of a quadrangle, the simplex validity and the statistics
// kernels.  The meshes are loaded into the mesher's arrays as the pairing
// leaves them: complixes with their neighbours, boundary edges marked on
// both sides, vertices pointing at a complix that holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "domainmesh/kvqms.h"
#include "domainmesh/kvqms_ops.h"
#include "support/kvqms_check.h"
#include "support/kvtms_fixture.h"
#include "support/message_sink.h"

namespace {

// Builds hand-written meshes of a few elements in the mesher's arrays, runs an operator or kernel
// on each and compares the arrays and messages with results worked out by hand. A tiny_mesh lists
// points and elements whose vertex numbers start at 1; load() turns it into linked complixes and
// sets the pointer that the helpers and tests read, so it has to run first. The operator suite
// puts a table of cases through one shared body, which records the border, applies the operator
// and checks counts, degrees, border and area. The other tests load a mesh and then overwrite
// single fields to reach the case they need.
struct element {
    std::vector<int32_t> v;
    int32_t ref = 1;
    int32_t degenerate = 0;
};

struct tiny_mesh {
    std::vector<std::array<double, 2>> points;
    int32_t nbv;  // the first nbv points are boundary vertices
    std::vector<element> elements;
};

// q stays null until load() has run, and live() and border() dereference it without a check.
struct kvqms_tiny : nvtest::kvtms_workspace {
    kvqms_share *q = nullptr;

    // Complixes must be linked before degrees are counted, which is why the work is split into
    // separate loops. An ASSERT in here only returns from load(), so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. Elements have to be listed
    // counter-clockwise, since neighbours are found by matching opposite edge directions.
    void load(const tiny_mesh &t)
    {
        kvtms_msh *m = msh();
        const int32_t nv = static_cast<int32_t>(t.points.size()), nc = static_cast<int32_t>(t.elements.size());
        kvqms_alloc_arrays(w, nv, nc);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        kvqms_initialization(w);
        q = kvqms_share_of(w);
        m->nv = nv;
        m->nbv = t.nbv;
        m->nsd = 2;
        q->ncx = nc;
        q->aniso = 0;
        for (int32_t k = 1; k <= nv; ++k) {
            kvqms_vertex &x = q->qvx[k];
            x = kvqms_vertex{};
            x.u = t.points[static_cast<size_t>(k - 1)][0];
            x.v = t.points[static_cast<size_t>(k - 1)][1];
            x.m11 = x.m22 = 1.0;
            x.h = 1.0;
            // -1 stays only on a vertex that no element lists; the element loop below overwrites
            // it for the others.
            x.complix = -1;
        }
        // Maps an edge, in the direction its element runs through it, to that element. Two
        // elements listing the same directed edge would overwrite each other, so a mesh must give
        // each direction to one element at most.
        std::map<std::pair<int32_t, int32_t>, int32_t> directed;
        for (int32_t c = 1; c <= nc; ++c) {
            const element &e = t.elements[static_cast<size_t>(c - 1)];
            kvqms_complix &x = q->cx[c];
            x = kvqms_complix{};
            x.nvert = static_cast<int32_t>(e.v.size());
            x.ref = e.ref;
            x.degenerate = e.degenerate;
            x.s = 1;
            for (int32_t k = 0; k < x.nvert; ++k) {
                x.v[k] = e.v[static_cast<size_t>(k)];
                // The last element that lists the vertex wins; any holder will do as the start of
                // a walk.
                q->qvx[x.v[k]].complix = c;
            }
            for (int32_t k = 0; k < x.nvert; ++k) directed[{x.v[k], x.v[(k + 1) % x.nvert]}] = c;
        }
        for (int32_t c = 1; c <= nc; ++c) {
            kvqms_complix &x = q->cx[c];
            for (int32_t k = 0; k < x.nvert; ++k) {
                // The neighbour across an edge runs through it backwards. In two_triangles, edge
                // 3-1 of complix 1 is looked up as 1-3 and gives complix 2, so adj is 2 and mid 0;
                // edge 1-2 has no 2-1, so adj is 0 and mid -1.
                const auto it = directed.find({x.v[(k + 1) % x.nvert], x.v[k]});
                x.adj[k] = it == directed.end() ? 0 : it->second;
                x.mid[k] = it == directed.end() ? -1 : 0;  // the border of the patch is boundary
            }
            kvqms_complix_quality(w, c);
        }
        // Degrees come from the same walk the operator test uses afterwards to check them, and the
        // walk needs the holders and neighbours set above.
        for (int32_t v = 1; v <= nv; ++v) {
            int32_t nq = 0, nt = 0;
            kvqms_complix_degree_at(w, v, &nq, &nt);
            q->qvx[v].degree = nq + nt;
        }
    }
    // Counts the complixes in use (s == 1) with nvert corners. Slots freed by an operator stay
    // below ncx and have to be skipped.
    int32_t live(int32_t nvert) const
    {
        int32_t n = 0;
        for (int32_t c = 1; c <= q->ncx; ++c) n += q->cx[c].s == 1 && q->cx[c].nvert == nvert;
        return n;
    }
    // The border edges of the patch, each with its -1 marks.
    std::vector<std::pair<int32_t, int32_t>> border() const
    {
        std::vector<std::pair<int32_t, int32_t>> edges;
        for (int32_t c = 1; c <= q->ncx; ++c) {
            const kvqms_complix &x = q->cx[c];
            if (x.s != 1) continue;
            for (int32_t k = 0; k < x.nvert; ++k)
                if (x.mid[k] == -1) edges.push_back({x.v[k], x.v[(k + 1) % x.nvert]});
        }
        // Operators may renumber complixes or rotate their corners, so the edges are sorted to
        // make two borders comparable. Each pair keeps its direction, so a flipped border element
        // would show as well.
        std::sort(edges.begin(), edges.end());
        return edges;
    }
};

using operator_fn = int32_t (*)(tvw *);

// One row of the operator suite: operations is the value the operator must return, and the counts
// describe the whole mesh afterwards, not the change.
struct operator_case {
    const char *name;
    tiny_mesh mesh;
    operator_fn op;
    int32_t operations;
    int32_t quadrangles, triangles;  // live afterwards
    int32_t removed;                 // a vertex removed, 0 none
};

class kvqms_operator : public kvqms_tiny, public ::testing::WithParamInterface<operator_case> {};

TEST_P(kvqms_operator, makes_its_change_and_keeps_the_mesh_consistent)
{
    const operator_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(load(c.mesh));
    const auto border_before = border();
    std::vector<std::array<double, 2>> boundary;
    // Positions are copied because the operator works on the vertex array in place.
    for (int32_t v = 1; v <= c.mesh.nbv; ++v) boundary.push_back({q->qvx[v].u, q->qvx[v].v});

    EXPECT_EQ(c.op(w), c.operations);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(live(4), c.quadrangles);
    EXPECT_EQ(live(3), c.triangles);
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, true, false));
    // interior degrees follow the walks
    for (int32_t v = c.mesh.nbv + 1; v <= msh()->nv; ++v) {
        // A removed vertex has complix 0, so there is no element to start a walk from.
        if (q->qvx[v].complix <= 0) continue;
        int32_t nq = 0, nt = 0;
        kvqms_complix_degree_at(w, v, &nq, &nt);
        EXPECT_EQ(q->qvx[v].degree, nq + nt) << "vertex " << v;
    }
    // Vertex numbers start at 1, which leaves 0 free to mean that no vertex is removed.
    if (c.removed) {
        EXPECT_EQ(q->qvx[c.removed].complix, 0);
    }
    // Boundary vertices and edges never change.
    EXPECT_EQ(border(), border_before);
    for (int32_t v = 1; v <= c.mesh.nbv; ++v) {
        EXPECT_EQ(q->qvx[v].u, boundary[static_cast<size_t>(v - 1)][0]);
        EXPECT_EQ(q->qvx[v].v, boundary[static_cast<size_t>(v - 1)][1]);
        EXPECT_GT(q->qvx[v].complix, 0);
    }
    // The covered area stays.
    double before = 0, after = 0;
    // Shoelace sum over the input elements, positive for counter-clockwise ones; the square of
    // two_triangles gives 0.5 + 0.5 = 1.
    for (const element &e : c.mesh.elements) {
        for (size_t k = 0; k < e.v.size(); ++k) {
            const auto &p = c.mesh.points[static_cast<size_t>(e.v[k] - 1)];
            const auto &n = c.mesh.points[static_cast<size_t>(e.v[(k + 1) % e.v.size()] - 1)];
            before += 0.5 * (p[0] * n[1] - n[0] * p[1]);
        }
    }
    // kvqms_area2 returns twice the area, hence the factor 0.5. Freed slots are left out because
    // their old corners would be counted a second time. The sum may round differently over the new
    // elements, so the comparison has a tolerance.
    for (int32_t k = 1; k <= q->ncx; ++k)
        if (q->cx[k].s == 1) after += 0.5 * nvtest::kvqms_area2(q, q->cx[k]);
    EXPECT_NEAR(after, before, 1e-12);
}

// A unit square cut along its diagonal 1-3.
tiny_mesh two_triangles(int32_t second_ref, int32_t second_degenerate)
{
    // The arguments apply to the second triangle only; the first keeps ref 1 and is not
    // degenerate, so a differing value makes the pair unfit to merge.
    return {{{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}}, 4, {{{1, 2, 3}}, {{1, 3, 4}, second_ref, second_degenerate}}};
}

// A quadrangle 1-2-3-4 with triangles on its edges 1-2 (apex 5) and, on
// the second edge given, apex 6.
tiny_mesh quad_with_triangles(bool opposite)
{
    // Both variants outline a hexagon that two quadrangles can fill: 1-5-2-6-3-4 with adjacent
    // triangles, 1-5-2-3-6-4 with opposite ones.
    if (!opposite)
        return {{{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}, {{0.5, -0.5}}, {{1.5, 0.5}}},
                6,
                {{{1, 2, 3, 4}}, {{2, 1, 5}}, {{3, 2, 6}}}};
    return {{{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}, {{0.5, -0.5}}, {{0.5, 1.5}}},
            6,
            {{{1, 2, 3, 4}}, {{2, 1, 5}}, {{4, 3, 6}}}};
}

// Two interior vertices 9 and 10, each with three quadrangles, around the
// diamond 9-1-10-2.
tiny_mesh doublet()
{
    // Collapsing the diamond joins 9 and 10 into one vertex at their midpoint (0, 0) and leaves
    // four of the five quadrangles.
    return {{{{0, -1}}, {{0, 1}}, {{-2, 0}}, {{2, 0}}, {{-1.5, -1.5}}, {{-1.5, 1.5}}, {{1.5, -1.5}}, {{1.5, 1.5}},
             {{-0.5, 0}}, {{0.5, 0}}},
            8,
            {{{9, 1, 10, 2}}, {{1, 9, 3, 5}}, {{9, 2, 6, 3}}, {{10, 1, 7, 4}}, {{2, 10, 4, 8}}}};
}

// Interior vertex 8 with three quadrangles; a triangle across the edge 1-2
// of the poor quadrangle 8-1-2-3.
tiny_mesh corner()
{
    // The triangle 2-1-4 and the half 8-1-2 of the poor quadrangle together form the unit square
    // 8-1-4-2. The swap leaves the triangle 8-2-3, so the counts stay at three quadrangles and one
    // triangle while vertex 8 gains an element.
    return {{{{1, 0}}, {{0, 1}}, {{-0.5, 0.9}}, {{1, 1}}, {{-1, -1}}, {{1, -1}}, {{-1.5, 0.5}}, {{0, 0}}},
            7,
            {{{8, 1, 2, 3}}, {{2, 1, 4}}, {{1, 8, 5, 6}}, {{8, 3, 7, 5}}}};
}

// Interior vertex 6 of valence (2, 1).
tiny_mesh valence3()
{
    // Without vertex 6 the outline is the pentagon 1-2-3-5-4, which one quadrangle and one
    // triangle fill.
    return {{{{1, 0}}, {{1, 1}}, {{0, 1}}, {{0.3, -1}}, {{-1, 0}}, {{0, 0}}},
            5,
            {{{6, 1, 2, 3}}, {{1, 6, 4}}, {{6, 3, 5, 4}}}};
}

// Interior vertex 5 held by two complixes only: a quadrangle and a
// quadrangle or a triangle.
tiny_mesh valence2(bool triangle)
{
    // Removing vertex 5 leaves the single quadrangle 1-2-3-4; in the triangle variant below,
    // removing vertex 4 leaves the triangle 1-2-3.
    if (!triangle)
        return {{{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}, {{0.6, 0.6}}}, 4, {{{5, 2, 3, 4}}, {{2, 5, 4, 1}}}};
    return {{{{0, 0}}, {{1, 0}}, {{0, 1}}, {{0.25, 0.25}}}, 3, {{{4, 1, 2, 3}}, {{1, 4, 3}}}};
}

// The numbers in each row are the operations, the live quadrangles, the live triangles and the
// removed vertex. Refused cases expect 0 operations and the counts of the mesh as loaded. The name
// becomes part of the test's name, so it must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    operators, kvqms_operator,
    ::testing::Values(
        operator_case{"merge", two_triangles(1, 0), kvqms_merge_triangles, 1, 1, 0, 0},
        operator_case{"merge_refused_across_subdomains", two_triangles(2, 0), kvqms_merge_triangles, 0, 0, 2, 0},
        operator_case{"merge_refused_with_a_degenerate", two_triangles(1, 1), kvqms_merge_triangles, 0, 0, 2, 0},
        operator_case{"swap_two_adjacent", quad_with_triangles(false), kvqms_swap_two_adjacent, 1, 2, 0, 0},
        operator_case{"swap_two_opposite", quad_with_triangles(true), kvqms_swap_two_opposite, 1, 2, 0, 0},
        operator_case{"swap_corner", corner(), kvqms_swap_corner, 1, 3, 1, 0},
        operator_case{"remove_doublet", doublet(), kvqms_remove_doublet, 1, 4, 0, 10},
        operator_case{"remove_valence3", valence3(), kvqms_remove_valence3, 1, 1, 1, 6},
        operator_case{"remove_valence2_quadrangle", valence2(false), kvqms_remove_valence2, 1, 1, 0, 5},
        operator_case{"remove_valence2_triangle", valence2(true), kvqms_remove_valence2, 1, 0, 1, 4},
        operator_case{"no_doublet_without_interior_vertices", quad_with_triangles(false), kvqms_remove_doublet, 0, 1,
                      2, 0}),
    [](const ::testing::TestParamInfo<operator_case> &info) { return std::string(info.param.name); });

TEST_F(kvqms_tiny, the_doublet_vertex_moves_halfway_with_the_interpolated_metric)
{
    tiny_mesh t = doublet();
    ASSERT_NO_FATAL_FAILURE(load(t));
    q->qvx[9].m11 = 4.0;  // size 0.5 at vertex 9, 1 at vertex 10
    q->qvx[9].m22 = 4.0;
    // The sizes 1/sqrt(4) = 0.5 and 1 average to 0.75, so the metric becomes 1/0.5625, about
    // 1.778. Averaging the metric terms themselves would give 2.5.
    ASSERT_EQ(kvqms_remove_doublet(w), 1);
    const kvqms_vertex &x = q->qvx[9];
    EXPECT_EQ(x.u, 0.0);
    EXPECT_EQ(x.v, 0.0);
    // sizes interpolated halfway: 0.75
    EXPECT_NEAR(x.m11, 1.0 / (0.75 * 0.75), 1e-12);
    EXPECT_NEAR(x.m22, 1.0 / (0.75 * 0.75), 1e-12);
    EXPECT_EQ(x.m12, 0.0);
}

TEST_F(kvqms_tiny, the_corner_swap_needs_a_strictly_better_quadrangle)
{
    ASSERT_NO_FATAL_FAILURE(load(corner()));
    int32_t inverted = 0;
    // Quality of the quadrangle the swap would create, computed beforehand so that the stored
    // quality of complix 1 can be set just at and just below it.
    const double better = kvqms_quad_quality(w, 8, 1, 4, 2, &inverted);
    q->cx[1].quality = better;  // as good as the new quadrangle
    // A refused swap must leave the mesh untouched, as the second call starts from the same one.
    EXPECT_EQ(kvqms_swap_corner(w), 0);
    q->cx[1].quality = better - 1e-9;
    EXPECT_EQ(kvqms_swap_corner(w), 1);
}

TEST_F(kvqms_tiny, the_split_of_a_square_cuts_along_b_d)
{
    // the unit square 1-2-3-4 inside four triangles
    ASSERT_NO_FATAL_FAILURE(load({{{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 1}}, {{0.5, -1}}, {{2, 0.5}}, {{0.5, 2}}, {{-1, 0.5}}},
                                  8,
                                  {{{1, 2, 3, 4}}, {{2, 1, 5}}, {{3, 2, 6}}, {{4, 3, 7}}, {{1, 4, 8}}}}));
    const int32_t ncx = q->ncx, degree_b = q->qvx[2].degree, degree_d = q->qvx[4].degree;
    kvqms_split_complix(w, 1);
    ASSERT_EQ(w->err.status, 0);
    ASSERT_EQ(q->ncx, ncx + 1);
    const kvqms_complix &c = q->cx[1], &n = q->cx[ncx + 1];
    EXPECT_EQ(c.nvert, 3);
    // Complix 1 keeps a, b, d in its own slot, and b, c, d go to a new slot at the end.
    EXPECT_EQ(std::vector<int32_t>(c.v, c.v + 3), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(std::vector<int32_t>(n.v, n.v + 3), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(n.ref, 1);
    EXPECT_EQ(n.degenerate, 0);
    EXPECT_EQ(n.s, 1);
    EXPECT_NEAR(c.quality, n.quality, 1e-12);
    EXPECT_GT(c.quality, 0.0);
    ASSERT_NO_FATAL_FAILURE(nvtest::kvqms_check_complixes(w, true, false));
    EXPECT_EQ(q->qvx[2].degree, degree_b + 1);  // b and d gain an element
    EXPECT_EQ(q->qvx[4].degree, degree_d + 1);
    // Complix 1 no longer holds vertex 3, so the vertex has to point at an element that still
    // does, here the new one.
    EXPECT_EQ(q->qvx[3].complix, ncx + 1);
}

TEST_F(kvqms_tiny, a_split_without_room_is_code_2)
{
    ASSERT_NO_FATAL_FAILURE(load(two_triangles(1, 0)));
    // Only a quadrangle can be split, so the two triangles are merged first.
    ASSERT_EQ(kvqms_merge_triangles(w), 1);
    // Slots are numbered from 1, so cx_cap - 1 is the last one. The complix to split is copied
    // there, and its second half would need slot cx_cap.
    q->ncx = static_cast<int32_t>(q->cx_cap - 1);  // the array is full
    q->cx[q->ncx] = q->cx[1];
    kvqms_split_complix(w, q->ncx);
    EXPECT_EQ(w->err.status, 2);
    EXPECT_EQ(q->ncx, q->cx_cap - 1);
}

TEST_F(kvqms_tiny, pairs_of_boundary_vertices_with_one_global_number_make_degenerate_simplices)
{
    // Simplex validity reads the input triangles: triangle 1 joins the
    // boundary vertices 1 and 2 that share a number; triangle 2 has one
    // boundary vertex only.
    ASSERT_NO_FATAL_FAILURE(load(two_triangles(1, 0)));
    kvtms_msh *m = msh();
    m->nt = 2;
    // With two boundary vertices, triangle 1 has the pair 1, 2 to compare and triangle 2 has none.
    m->nbv = 2;
    q->qsx[1] = kvqms_simplex{};
    q->qsx[2] = kvqms_simplex{};
    q->qsx[1].v[0] = 1, q->qsx[1].v[1] = 2, q->qsx[1].v[2] = 3, q->qsx[1].state = 1;
    q->qsx[2].v[0] = 1, q->qsx[2].v[1] = 3, q->qsx[2].v[2] = 4, q->qsx[2].state = 1;
    w->process_mode = 1;  // the identity numbering: every boundary vertex its own number
    w->env.metric_flag = 1;
    kvqms_simplex_validity(w);
    EXPECT_EQ(q->ndegenerate, 0);
    EXPECT_EQ(q->qsx[1].state, 1);
    // On the classic path the patch's curves number the boundary: the
    // collapsed curve 1 -> 2 gives both ends one number.
    std::vector<int32_t> g1 = {0, 10, 10}, g2 = {0, 10, 11}, g3 = {0, 11, 10};
    std::vector<tsmo_curve> curves(4);
    const int32_t ends[4][2] = {{0, 0}, {1, 2}, {2, 3}, {3, 1}};
    int32_t *numbers[4] = {nullptr, g1.data(), g2.data(), g3.data()};
    for (int k = 1; k <= 3; ++k) {
        curves[static_cast<size_t>(k)].np = 2;
        curves[static_cast<size_t>(k)].ref2d[0] = ends[k][0];
        curves[static_cast<size_t>(k)].ref2d[1] = ends[k][1];
        curves[static_cast<size_t>(k)].iglopc = numbers[k];
    }
    std::vector<tsmo_patch> patches(2);
    patches[1].nc = 3;
    patches[1].nref2d = 3;
    patches[1].TC = curves.data();
    w->tvs_glo.TC2D = patches.data();
    w->tvs_glo.ns = 1;
    w->process_mode = 0;
    w->env.is = 1;
    // Vertex 3 now counts as boundary too, so triangle 2 has the pair 1, 3 to compare, with
    // numbers 10 and 11.
    m->nbv = 3;
    kvqms_simplex_validity(w);
    // The patches and curves are local vectors, so the workspace lets go of them before the ASSERT
    // below can leave the test.
    w->tvs_glo.TC2D = nullptr;
    w->tvs_glo.ns = 0;
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(q->ndegenerate, 1);
    EXPECT_EQ(q->qsx[1].state, 0);
    EXPECT_EQ(q->qsx[1].degenerate, 1);
    EXPECT_EQ(q->qsx[2].state, 1);  // 1 and 3 differ; 4 is interior
    EXPECT_EQ(q->qsx[2].degenerate, 0);
    // With another metric setting nothing is examined.
    w->env.metric_flag = 0;
    // A leftover count that the call has to reset even though it examines no triangle.
    q->ndegenerate = 7;
    kvqms_simplex_validity(w);
    EXPECT_EQ(q->ndegenerate, 0);
}

// ---- Statistics ---------------------------------------------------------------------

TEST_F(kvqms_tiny, quality_statistics_bin_the_stored_qualities_and_count_the_null_elements)
{
    ASSERT_NO_FATAL_FAILURE(load(two_triangles(1, 0)));
    q->ncx = 5;
    // All five slots are copies of one triangle, so both null elements are reported as triangles.
    q->cx[3] = q->cx[4] = q->cx[5] = q->cx[1];
    const double qualities[5] = {1.0, 0.55, -0.2, 0.0, 0.3};
    for (int32_t c = 1; c <= 5; ++c) q->cx[c].quality = qualities[c - 1];
    q->cx[5].ref = 0;  // outside: not counted
    nvtest::text_sink sink;
    w->message = nvtest::text_sink::send;
    w->message_user = &sink;
    w->env.verb = 50;
    kvqms_complix_quality_stats(w);
    EXPECT_EQ(q->quality_min, -0.2);
    // The sum is 1.0 + 0.55 - 0.2 + 0.0 = 1.35 over four elements; the 0.3 of the outside one is
    // left out.
    EXPECT_NEAR(q->quality_mean, 1.35 / 4, 1e-15);
    const std::string text = sink.joined();
    EXPECT_NE(text.find("2 null triangles -- 0 null quadrilaterals\n"), std::string::npos) << text;
    // 0.0 in the first row, 0.55 in the sixth, 1.0 past the printed rows
    for (int i = 0; i < 10; ++i) {
        char row[64];
        // The negative quality counts as null and towards the minimum but appears in no row, so
        // the first row holds 1, not 2.
        std::snprintf(row, sizeof row, " %3.1f < Q < %3.1f --> %10d", i / 10.0, (i + 1) / 10.0, i == 0 || i == 5 ? 1 : 0);
        EXPECT_NE(text.find(row), std::string::npos) << row;
    }
    // no inside complix: minimum 1, mean 0, nothing divided by zero
    for (int32_t c = 1; c <= 5; ++c) q->cx[c].ref = 0;
    kvqms_complix_quality_stats(w);
    EXPECT_EQ(q->quality_min, 1.0);
    EXPECT_EQ(q->quality_mean, 0.0);
}

TEST_F(kvqms_tiny, edge_length_in_the_identity_metric_is_euclidean)
{
    ASSERT_NO_FATAL_FAILURE(load(two_triangles(1, 0)));
    w->env.metric_flag = 0;
    EXPECT_NEAR(kvqms_edge_length(w, &q->qvx[1], &q->qvx[3]), std::sqrt(2.0), 1e-12);
    q->qvx[1].m11 = q->qvx[2].m11 = 4.0;  // size 0.5 along u at both ends
    // The edge 1-2 runs one unit along u, so its length is sqrt(4 * 1 * 1) = 2.
    EXPECT_NEAR(kvqms_edge_length(w, &q->qvx[1], &q->qvx[2]), 2.0, 1e-12);
}

TEST_F(kvqms_tiny, edge_length_statistics_count_each_bis_edge_once_and_only_when_detailed)
{
    // one bis quadrangle: the unit square, its edges of length 1
    ASSERT_NO_FATAL_FAILURE(load(two_triangles(1, 0)));
    q->ncbx = 1;
    q->cbx[1] = kvqms_complix{};
    for (int k = 0; k < 4; ++k) q->cbx[1].v[k] = k + 1;
    q->cbx[1].nvert = 4;
    q->cbx[1].ref = 1;
    nvtest::text_sink sink;
    w->message = nvtest::text_sink::send;
    w->message_user = &sink;
    // One level below the detailed output the call neither prints nor marks edges. This has to be
    // tested first, because the detailed call leaves its marks in mid.
    w->env.verb = 49;
    kvqms_edge_length_stats(w, 1);
    EXPECT_EQ(q->cbx[1].mid[0], 0);
    EXPECT_TRUE(sink.joined().empty());
    w->env.verb = 50;
    kvqms_edge_length_stats(w, 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(q->cbx[1].mid[k], 1);
    }
    EXPECT_NE(sink.joined().find("Length edge    nl = 4    min = 1.000000    max = 1.000000\n"), std::string::npos);
    EXPECT_NE(sink.joined().find("  0.95 <= L <  1.05 -->          4"), std::string::npos) << sink.joined();
    kvqms_complix_bis_quality_setting(w);
    EXPECT_NEAR(q->quality_min, 1.0, 1e-8);  // four right angles
    EXPECT_EQ(q->cbx[1].quality, q->quality_min);
}

}  // namespace
