// Red point removal and edge size restoration on hand-built hand-over
// records: a red point inside a straight curve with an imported curve
// attached goes (a triangle fewer, the curve runs past it), one that cannot
// be reduced stays with its case, two imported curves are both handled, and
// the long edges are swapped or shortened without moving a curve vertex.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/handover/lumora.h"
#include "classic/handover/red_points.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/message_sink.h"

namespace {

constexpr int32_t stack_capacity = 1000;
constexpr int32_t red = 4;
constexpr double unset_size = 1e38;

template <class T>
T *copy_of(const std::vector<T> &v)
{
    auto *p = static_cast<T *>(norvane_calloc(v.size() + 1, sizeof(T)));
    if (p && !v.empty()) std::memcpy(p, v.data(), v.size() * sizeof(T));
    return p;
}

// A planar record in z = 0, every vertex with the normal (0, 0, 1) and the
// normal number of its own vertex at every corner, one patch.
struct record_builder {
    std::vector<double> xyz;
    std::vector<int32_t> triangles;
    std::vector<std::vector<int32_t>> curves;  // vertex chains
    std::vector<int32_t> kinds;                // vertex tag kind per vertex

    void fill(lumora &r) const
    {
        r = lumora{};
        const auto nodes = static_cast<int32_t>(xyz.size() / 3);
        const auto elements = static_cast<int32_t>(triangles.size() / 3);
        r.number_of_nodes = nodes;
        r.node_xyz = copy_of(xyz);
        r.node_references = copy_of(std::vector<int32_t>(static_cast<size_t>(nodes), 0));
        std::vector<int32_t> indices{0}, vertices, references, edge_tags;
        for (size_t c = 0; c < curves.size(); ++c) {
            for (size_t k = 0; k + 1 < curves[c].size(); ++k) {
                vertices.push_back(curves[c][k]);
                vertices.push_back(curves[c][k + 1]);
                references.push_back(static_cast<int32_t>(c + 1));
                edge_tags.insert(edge_tags.end(), {curves[c][k], curves[c][k + 1], static_cast<int32_t>(c + 1)});
            }
            indices.push_back(static_cast<int32_t>(references.size()));
        }
        r.number_of_curves = static_cast<int32_t>(curves.size());
        r.number_of_edges = static_cast<int32_t>(references.size());
        r.edge_indices = copy_of(indices);
        r.edge_vertices = copy_of(vertices);
        r.edge_references = copy_of(references);
        r.EdgesTags = copy_of(edge_tags);
        r.number_of_edge_tags = r.number_of_edges;
        r.number_of_elements = elements;
        r.number_of_patches = 1;
        r.number_of_element_vertices = 3 * elements;
        r.element_vertices = copy_of(triangles);
        r.element_normals = copy_of(triangles);
        r.number_of_element_normals = 3 * elements;
        std::vector<int32_t> element_indices;
        for (int32_t e = 0; e <= elements; ++e) element_indices.push_back(3 * e);
        r.element_indices = copy_of(element_indices);
        r.element_patchindices = copy_of(std::vector<int32_t>{0, 3 * elements});
        r.element_references = copy_of(std::vector<int32_t>(static_cast<size_t>(elements), 1));
        std::vector<double> up;
        for (int32_t v = 0; v < nodes; ++v) up.insert(up.end(), {0.0, 0.0, 1.0});
        r.number_of_normals = nodes;
        r.normal_xyz = copy_of(up);
        r.AverageNormals = copy_of(up);
        r.number_of_average_normals = nodes;
        std::vector<int32_t> tags;
        for (int32_t v = 0; v < nodes; ++v) tags.insert(tags.end(), {kinds[static_cast<size_t>(v)], 1});
        r.VerticesTags = copy_of(tags);
        r.number_of_vertex_tags = nodes;
    }
};

struct red_points : nvtest::workspace_fixture {
    lumora record{};
    std::vector<int32_t> stack_ijk = std::vector<int32_t>(3 * stack_capacity);
    std::vector<double> stack_a = std::vector<double>(stack_capacity + 1);
    std::vector<tsmo_patch> patches = std::vector<tsmo_patch>(2);
    std::vector<tsmo_curve> patch_curves;
    std::vector<int32_t> curv_head, curv_list;

    void SetUp() override
    {
        workspace_fixture::SetUp();
        tvw_tvs_glo &g = w->tvs_glo;
        g.stack2_ijk = stack_ijk.data();
        g.stack2_a = stack_a.data();
        g.jmax_stack = stack_capacity;
        w->tvsenv.edgesizemax = unset_size;
        w->env.verb = 20;
    }

    void TearDown() override
    {
        lumora_free(&record);
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t i = 1; i <= g.nti; ++i) ti_free(&g.TI[i]);
        norvane_free(g.TI);
        g = tvw_tvs_glo{};
        workspace_fixture::TearDown();
    }

    // `copies` of the fan of a red point R inside the straight curve B0 - B1
    // (curves B0 -> R and R -> B1) with an imported curve R -> A0 (a cycle
    // curve), and a vertex X whose edge to R the removal must swap away:
    // B0 (0, 0), B1 (2, 0), R (1, 0), A0 (1, 1), X (1.8, 0.9), each copy 5
    // further in x.  The red point of copy c is on imported curve c.
    // With `pinned` X sits at (1.1, 0.3) inside the triangle R B1 A0 instead,
    // fanned to R, B1 and A0: no edge at R can be swapped until X is merged
    // into R.
    void build(int32_t copies, bool imported_is_cycle = true, bool pinned = false)
    {
        record_builder b;
        patch_curves.assign(static_cast<size_t>(3 * copies) + 1, tsmo_curve{});
        for (int32_t c = 0; c < copies; ++c) {
            const double x = 5.0 * c;
            const int32_t o = 5 * c;
            b.xyz.insert(b.xyz.end(), {x, 0, 0, x + 2, 0, 0, x + 1, 0, 0, x + 1, 1, 0});
            if (pinned) {
                b.xyz.insert(b.xyz.end(), {x + 1.1, 0.3, 0});
                b.triangles.insert(b.triangles.end(),
                                   {o + 1, o + 3, o + 4, o + 3, o + 2, o + 5, o + 2, o + 4, o + 5, o + 4, o + 3, o + 5});
            } else {
                b.xyz.insert(b.xyz.end(), {x + 1.8, 0.9, 0});
                b.triangles.insert(b.triangles.end(), {o + 1, o + 3, o + 4, o + 3, o + 5, o + 4, o + 3, o + 2, o + 5});
            }
            b.curves.push_back({o + 1, o + 3});
            b.curves.push_back({o + 3, o + 2});
            b.curves.push_back({o + 3, o + 4});
            b.kinds.insert(b.kinds.end(), {2, 2, 2, 2, 3});
            const int32_t ends[3][2] = {{o + 1, o + 3}, {o + 3, o + 2}, {o + 3, o + 4}};
            for (int32_t k = 0; k < 3; ++k) {
                tsmo_curve &pc = patch_curves[static_cast<size_t>(3 * c + k + 1)];
                pc.refc = 3 * c + k + 1;
                pc.refp1 = ends[k][0];
                pc.refp2 = ends[k][1];
                pc.cycle = k == 2 && imported_is_cycle ? 1 : 0;
            }
        }
        b.fill(record);
        w->mesh_statistics.number_of_triangles = record.number_of_elements;
        w->mesh_statistics.number_of_elements = record.number_of_elements;
        tvw_tvs_glo &g = w->tvs_glo;
        patches[1].nc = 3 * copies;
        patches[1].TC = patch_curves.data();
        g.TSMO = patches.data();
        g.ns = 1;
        g.ncglo = 3 * copies;
        curv_head.assign(static_cast<size_t>(3 * copies) + 1, 0);
        curv_list.clear();
        for (int32_t c = 1; c <= 3 * copies; ++c) {
            curv_head[static_cast<size_t>(c)] = c;
            curv_list.insert(curv_list.end(), {0, 1, c});
        }
        g.curv_head = curv_head.data();
        g.curv_list = curv_list.data();
        g.nti = copies;
        g.TI = static_cast<tsmo_import *>(norvane_calloc(static_cast<size_t>(copies) + 1, sizeof(tsmo_import)));
        ASSERT_NE(g.TI, nullptr);
        for (int32_t c = 1; c <= copies; ++c) {
            tsmo_import &ti = g.TI[c];
            ti.count = 1;
            ti.pcs = copy_of(std::vector<int32_t>{0, 1});  // refp2 of the patch curve B0 -> R
            ti.pcsori = copy_of(std::vector<int32_t>{0, red});
            ti.is = copy_of(std::vector<int32_t>{0, 1});
            ti.ic = copy_of(std::vector<int32_t>{0, 3 * (c - 1) + 1});
            ASSERT_TRUE(ti.pcs && ti.pcsori && ti.is && ti.ic);
        }
    }

    // A record of the given vertices (z = 0), triangles and curves (each its
    // vertex chain, `cycle` for the imported pieces), one patch using every
    // curve, and one red point: the last point of curve `red_curve`.
    void build_case(const std::vector<double> &xyz, const std::vector<int32_t> &triangles,
                    const std::vector<std::vector<int32_t>> &chains, const std::vector<int32_t> &cycle,
                    int32_t red_curve)
    {
        record_builder b{xyz, triangles, chains, std::vector<int32_t>(xyz.size() / 3, 2)};
        b.fill(record);
        w->mesh_statistics.number_of_triangles = record.number_of_elements;
        const auto nc = static_cast<int32_t>(chains.size());
        patch_curves.assign(static_cast<size_t>(nc) + 1, tsmo_curve{});
        curv_head.assign(static_cast<size_t>(nc) + 1, 0);
        curv_list.clear();
        for (int32_t c = 1; c <= nc; ++c) {
            tsmo_curve &pc = patch_curves[static_cast<size_t>(c)];
            pc.refc = c;
            pc.refp1 = chains[static_cast<size_t>(c - 1)].front();
            pc.refp2 = chains[static_cast<size_t>(c - 1)].back();
            pc.cycle = cycle[static_cast<size_t>(c - 1)];
            curv_head[static_cast<size_t>(c)] = c;
            curv_list.insert(curv_list.end(), {0, 1, c});
        }
        tvw_tvs_glo &g = w->tvs_glo;
        patches[1].nc = nc;
        patches[1].TC = patch_curves.data();
        g.TSMO = patches.data();
        g.ns = 1;
        g.ncglo = nc;
        g.curv_head = curv_head.data();
        g.curv_list = curv_list.data();
        g.nti = 1;
        g.TI = static_cast<tsmo_import *>(norvane_calloc(2, sizeof(tsmo_import)));
        ASSERT_NE(g.TI, nullptr);
        tsmo_import &ti = g.TI[1];
        ti.count = 1;
        ti.pcs = copy_of(std::vector<int32_t>{0, 1});
        ti.pcsori = copy_of(std::vector<int32_t>{0, red});
        ti.is = copy_of(std::vector<int32_t>{0, 1});
        ti.ic = copy_of(std::vector<int32_t>{0, red_curve});
    }

    bool used(int32_t v) const
    {
        for (int32_t k = 0; k < 3 * record.number_of_elements; ++k)
            if (record.element_vertices[k] == v) return true;
        return false;
    }

    double longest_edge() const
    {
        double longest = 0.0;
        for (int32_t t = 0; t < record.number_of_elements; ++t)
            for (int k = 0; k < 3; ++k) {
                const double *p = record.node_xyz + 3 * (record.element_vertices[3 * t + k] - 1);
                const double *q = record.node_xyz + 3 * (record.element_vertices[3 * t + (k + 1) % 3] - 1);
                longest = std::max(longest, std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]));
            }
        return longest;
    }
};

TEST_F(red_points, a_red_point_inside_a_straight_curve_goes_and_the_curve_runs_past_it)
{
    for (int32_t copies : {1, 2}) {
        SCOPED_TRACE(copies);
        lumora_free(&record);
        build(copies);
        const std::vector<double> xyz(record.node_xyz, record.node_xyz + 3 * record.number_of_nodes);
        remove_redpts(w, &record);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        EXPECT_EQ(record.number_of_elements, 2 * copies);
        EXPECT_EQ(w->mesh_statistics.number_of_triangles, 2 * copies);
        EXPECT_EQ(record.number_of_element_vertices, 6 * copies);
        EXPECT_EQ(record.number_of_element_normals, 6 * copies);
        EXPECT_EQ(record.element_patchindices[1], 6 * copies);
        EXPECT_EQ(record.element_indices[record.number_of_elements], 6 * copies);
        for (int32_t c = 0; c < copies; ++c) {
            const int32_t o = 5 * c;
            EXPECT_TRUE(out.sent("remove_redpts: red point " + std::to_string(o + 3) + " has been successfully removed\n"));
            EXPECT_FALSE(used(o + 3));
            // curve B0 -> R now runs B0 -> B1; R -> B1 and the imported piece are gone
            EXPECT_EQ(record.edge_indices[3 * c], c);
            EXPECT_EQ(record.edge_indices[3 * c + 1], c + 1);
            EXPECT_EQ(record.edge_indices[3 * c + 2], c + 1);
            EXPECT_EQ(record.edge_vertices[2 * c], o + 1);
            EXPECT_EQ(record.edge_vertices[2 * c + 1], o + 2);
            EXPECT_EQ(record.EdgesTags[3 * c], o + 1);
            EXPECT_EQ(record.EdgesTags[3 * c + 1], o + 2);
        }
        EXPECT_EQ(record.number_of_edges, copies);
        EXPECT_EQ(record.edge_indices[record.number_of_curves], copies);
        EXPECT_EQ(record.number_of_edge_tags, copies);
        // what stays is valid and keeps the normal of each corner's vertex
        for (int32_t t = 0; t < record.number_of_elements; ++t) {
            const int32_t *v = record.element_vertices + 3 * t;
            EXPECT_TRUE(triangle_valid(&record, v[0], v[1], v[2])) << t;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(record.element_normals[3 * t + k], v[k]);
        }
        // no vertex moved; the workspace no longer holds its imported curves
        EXPECT_EQ(std::vector<double>(record.node_xyz, record.node_xyz + 3 * record.number_of_nodes), xyz);
        EXPECT_EQ(w->tvs_glo.TI, nullptr);
        EXPECT_EQ(w->tvs_glo.nti, 0);
    }
}

TEST_F(red_points, a_neighbour_that_blocks_the_swaps_is_merged_into_the_red_point)
{
    build(1, true, true);
    remove_redpts(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("remove_redpts: red point 3 has been successfully removed\n"));
    ASSERT_EQ(record.number_of_elements, 1);
    EXPECT_EQ(std::vector<int32_t>(record.element_vertices, record.element_vertices + 3), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_EQ(std::vector<int32_t>(record.element_normals, record.element_normals + 3), (std::vector<int32_t>{1, 2, 4}));
    EXPECT_FALSE(used(3));
    EXPECT_FALSE(used(5));
}

TEST_F(red_points, a_red_point_where_an_imported_curve_crosses_goes_with_two_triangles)
{
    // B0 (0, 0), B1 (2, 0), R (1, 0), A0 (1, 1), A1 (1, -1): the straight
    // curve B0 - R - B1 crossed by the imported curve A1 - R - A0
    build_case({0, 0, 0, 2, 0, 0, 1, 0, 0, 1, 1, 0, 1, -1, 0}, {1, 3, 4, 3, 2, 4, 3, 5, 2, 1, 5, 3},
               {{1, 3}, {3, 2}, {3, 4}, {5, 3}}, {0, 0, 1, 1}, 1);
    remove_redpts(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(record.number_of_elements, 2);
    EXPECT_EQ(std::vector<int32_t>(record.element_vertices, record.element_vertices + 6),
              (std::vector<int32_t>{1, 2, 4, 1, 5, 2}));
    EXPECT_EQ(std::vector<int32_t>(record.element_normals, record.element_normals + 6),
              (std::vector<int32_t>{1, 2, 4, 1, 5, 2}));
    ASSERT_EQ(record.number_of_edges, 1);
    EXPECT_EQ(record.edge_vertices[0], 1);
    EXPECT_EQ(record.edge_vertices[1], 2);
    EXPECT_EQ((std::vector<int32_t>(record.edge_indices, record.edge_indices + 5)), (std::vector<int32_t>{0, 1, 1, 1, 1}));
}

TEST_F(red_points, a_red_point_that_cannot_be_reduced_stays_with_its_case)
{
    build(1, false);  // the imported curve is no cycle: three line neighbours
    remove_redpts(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("remove_redpts: warning, red point 3 has NOT been removed - case 5\n"));
    EXPECT_EQ(record.number_of_elements, 3);
    EXPECT_EQ(record.number_of_edges, 3);
    EXPECT_TRUE(used(3));
}

TEST_F(red_points, a_full_work_stack_is_status_2)
{
    build(1);
    w->tvs_glo.jmax_stack = 2;  // room for one entry: the fan of R holds three triangles
    remove_redpts(w, &record);
    EXPECT_EQ(w->err.status, TVW_ERR_MEMORY);
    EXPECT_STREQ(w->err.text, "stack overflow 1\n");
}

TEST_F(red_points, every_allocation_failure_of_the_removal_is_status_2_and_leaks_nothing)
{
    w->tvsenv.edgesizemax = 1.5;
    build(2);
    norvane_alloc_test_reset();
    remove_redpts(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    const int64_t calls = norvane_alloc_test_call_count();
    ASSERT_GT(calls, 0);
    for (int64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(n);
        tvw_tvs_glo &g = w->tvs_glo;
        for (int32_t i = 1; i <= g.nti; ++i) ti_free(&g.TI[i]);
        norvane_free(g.TI);
        g.TI = nullptr;
        lumora_free(&record);
        build(2);
        tvw_clear_error(w);
        const int64_t live = norvane_alloc_test_live_blocks();
        norvane_alloc_test_fail_at(n, 0);
        remove_redpts(w, &record);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        EXPECT_TRUE(failed);
        EXPECT_EQ(w->err.status, TVW_ERR_MEMORY) << w->err.text;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    }
}

TEST_F(red_points, without_red_points_nothing_changes)
{
    build(1);
    w->tvs_glo.TI[1].pcsori[1] = 5;  // already removed
    remove_redpts(w, &record);
    EXPECT_EQ(w->err.status, 0);
    EXPECT_TRUE(out.sent("remove_redpts: 0 red points will be removed (1 red points already done)\n"));
    EXPECT_EQ(record.number_of_elements, 3);
    EXPECT_TRUE(used(3));
}

TEST_F(red_points, the_edges_left_too_long_are_kept_on_curves_and_no_curve_vertex_moves)
{
    build(1);
    w->tvsenv.edgesizemax = 1.5;  // only the curve B0 - B1 (length 2) is longer
    const std::vector<double> xyz(record.node_xyz, record.node_xyz + 3 * record.number_of_nodes);
    remove_redpts(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_TRUE(out.sent("restore_edgesizemax: edge 1-2 2 kept\n"));
    EXPECT_EQ(std::vector<double>(record.node_xyz, record.node_xyz + 3 * record.number_of_nodes), xyz);
}

TEST_F(red_points, a_long_diagonal_is_swapped_and_a_long_edge_at_an_inner_vertex_is_shortened)
{
    constexpr double L = 3.0;
    w->tvsenv.edgesizemax = L;
    // the rhombus (0,0) (4,0) (2,1) (2,-1) with its long diagonal: swapped
    record_builder rhombus{{0, 0, 0, 4, 0, 0, 2, 1, 0, 2, -1, 0}, {1, 2, 3, 2, 1, 4}, {}, {3, 3, 3, 3}};
    rhombus.fill(record);
    restore_edgesizemax(w, &record);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_LE(longest_edge(), L);
    for (int32_t t = 0; t < 2; ++t)
        EXPECT_TRUE(triangle_valid(&record, record.element_vertices[3 * t], record.element_vertices[3 * t + 1],
                                   record.element_vertices[3 * t + 2]));
    lumora_free(&record);
    // a wider rhombus: the swapped diagonal is still too long, stays listed,
    // and its larger end (an inner vertex) is moved in the end
    w->tvsenv.edgesizemax = 4.5;
    record_builder wide{{0, 0, 0, 6, 0, 0, 3, 2.5, 0, 3, -2.5, 0}, {1, 2, 3, 2, 1, 4}, {}, {3, 3, 3, 3}};
    wide.fill(record);
    restore_edgesizemax(w, &record);
    ASSERT_EQ(w->err.status, 0);
    EXPECT_TRUE(out.sent("restore_edgesizemax: swap edges 1-2 6 and 3-4 5 accepted, size > edgesizemax 4.5 => new edge "
                         "added\n"));
    EXPECT_LE(longest_edge(), 4.5);
    EXPECT_EQ(record.node_xyz[6], 3.0);  // vertex 3 stays
    EXPECT_EQ(record.node_xyz[7], 2.5);
    for (int32_t t = 0; t < 2; ++t)
        EXPECT_TRUE(triangle_valid(&record, record.element_vertices[3 * t], record.element_vertices[3 * t + 1],
                                   record.element_vertices[3 * t + 2]));
    w->tvsenv.edgesizemax = L;
    lumora_free(&record);
    // one triangle with one long edge: its larger end moves when it lies inside a patch
    for (int32_t kind : {3, 2}) {
        SCOPED_TRACE(kind);
        out.lines.clear();
        record_builder single{{0, 0, 0, 4, 0, 0, 2, 0.5, 0}, {1, 2, 3}, {}, {3, kind, 3}};
        single.fill(record);
        restore_edgesizemax(w, &record);
        ASSERT_EQ(w->err.status, 0);
        const double moved = std::hypot(record.node_xyz[3], record.node_xyz[4]);
        if (kind == 3) {
            EXPECT_NEAR(moved, 0.999999 * L, 1e-12);
            EXPECT_TRUE(out.sent("restore_edgesizemax: edge 1-2 4 post-processed\n"));
        } else {
            EXPECT_EQ(moved, 4.0);
            EXPECT_TRUE(out.sent("restore_edgesizemax: edge 1-2 4 kept\n"));
        }
        lumora_free(&record);
    }
}

}  // namespace
