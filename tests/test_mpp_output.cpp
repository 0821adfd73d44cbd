// The conversion of a context into the output mesh, its reports, the list
// of unkept discretizations and the vertex-location queries.
#include <gtest/gtest.h>

#include <vector>

#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_prepare.h"
#include "support/mpp_fixture.h"
#include "support/mpp_run.h"
#include "support/test_util.h"

namespace {

struct mpp_output_test : nvtest::mpp_fixture {
    // The conversion, read back; the conversion's status in *status.
    nvtest::output_mesh convert(int *status)
    {
        norvane_mesh *mesh = nullptr;
        *status = mpp_to_mesh(ctx, &mesh);
        nvtest::output_mesh out;
        if (*status == 0) {
            out = nvtest::read_output(mesh);
            norvane_mesh_delete(mesh);
        } else {
            EXPECT_EQ(mesh, nullptr);
        }
        return out;
    }
    nvtest::output_mesh convert()
    {
        int status = 0;
        nvtest::output_mesh out = convert(&status);
        EXPECT_EQ(status, 0);
        return out;
    }
    // Two triangles (1 2 3) and (1 3 4) of the unit square with an edge on
    // each side: tagged, required at level 3, untagged at level 0, tagged at
    // level 1.
    void two_triangles()
    {
        add_vertex(0, 0), add_vertex(1, 0), add_vertex(1, 1), add_vertex(0, 1);
        add_element({1, 2, 3}, 5);
        add_element({1, 3, 4}, 6);
        add_edge(1, 2, 11, 0);
        add_edge(2, 3, 0, 3);
        add_edge(3, 4, 0, 0);
        add_edge(4, 1, 14, 1);
    }
};

TEST_F(mpp_output_test, deleted_entities_leave_no_gaps_and_untagged_free_edges_are_not_written)
{
    two_triangles();
    const uint32_t loose = add_vertex(9, 9);  // deleted, between live ones
    add_vertex(2, 2);
    ctx->vertices[loose - 1].flags |= MPP_DELETED_VERTEX;
    const uint32_t gone = add_element({1, 2, 4}, 7);
    ctx->elements[gone - 1].flags |= MPP_DELETED_ELEMENT;
    add_element({2, 6, 3, 1}, 8);  // a quadrangle on the vertex after the gap
    const uint32_t dead = add_edge(1, 3, 20, 3);
    ctx->edges[dead - 1].flags |= MPP_DELETED_EDGE;
    add_edge(6, 3, 21, 0);
    mpp_set_level(&ctx->vertices[1].flags, 3);
    mpp_set_level(&ctx->elements[0].flags, 3);
    ctx->vertices[0].tag = 31;

    const nvtest::output_mesh out = convert();
    EXPECT_EQ(out.vertex_count(), 5);
    EXPECT_EQ(out.xyz[3 * 4], 2.0);  // vertex 6 is output vertex 5
    EXPECT_EQ(out.triangles, (std::vector<int32_t>{1, 2, 3, 1, 3, 4}));
    EXPECT_EQ(out.quads, (std::vector<int32_t>{2, 5, 3, 1}));
    EXPECT_EQ(out.triangle_tags, (std::vector<int32_t>{5, 6}));
    EXPECT_EQ(out.quad_tags, (std::vector<int32_t>{8}));
    // Edges: (1 2) tagged, (2 3) required, (3 4) neither: left out, (4 1),
    // then (6 3) renumbered.
    EXPECT_EQ(out.edges, (std::vector<int32_t>{1, 2, 2, 3, 4, 1, 5, 3}));
    EXPECT_EQ(out.edge_tags, (std::vector<int32_t>{11, 0, 14, 21}));
    EXPECT_EQ(out.edge_required, (std::vector<int32_t>{0, 1, 0, 0}));
    EXPECT_EQ(out.vertex_required, (std::vector<int32_t>{0, 1, 0, 0, 0}));
    EXPECT_EQ(out.triangle_required, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(out.vertex_tags[0], 31);
    EXPECT_EQ(out.vertex_periodic, (std::vector<int32_t>(5, 0)));

    // The maps back: output vertex k -> context vertex, element and edge ids
    // -> output ids (0 for what is not written).
    ASSERT_EQ(ctx->output_vertex_count, 5);
    EXPECT_EQ(std::vector<uint32_t>(ctx->output_vertex_source + 1, ctx->output_vertex_source + 6),
              (std::vector<uint32_t>{1, 2, 3, 4, 6}));
    EXPECT_EQ(std::vector<uint32_t>(ctx->triangle_output_ids + 1, ctx->triangle_output_ids + 5),
              (std::vector<uint32_t>{1, 2, 0, 0}));
    EXPECT_EQ(std::vector<uint32_t>(ctx->quadrangle_output_ids + 1, ctx->quadrangle_output_ids + 5),
              (std::vector<uint32_t>{0, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint32_t>(ctx->edge_output_ids + 1, ctx->edge_output_ids + 7),
              (std::vector<uint32_t>{1, 2, 0, 3, 0, 4}));
}

// A context large enough for the conversion to cut every kind into several
// ranges, with deleted entities, quadrangles and unwritten edges spread
// over them: the same mesh and the same maps on one thread and on several,
// and every map numbers what it writes consecutively in context order.
TEST_F(mpp_output_test, large_contexts_convert_alike_on_every_thread_count)
{
    const int32_t n = 100;  // 10201 vertices, 20000 elements
    fill_square(n);
    for (int32_t i = 0; i < ctx->vertex_count; i += 13) ctx->vertices[i].flags |= MPP_DELETED_VERTEX;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        mpp_element &el = ctx->elements[i];
        if (i % 7 == 3) el.flags |= MPP_DELETED_ELEMENT;
        if (i % 5 == 1) el.vertices[el.vertex_count++] = el.vertices[0] + 1;
    }
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        if (i % 3 == 0) ctx->edges[i].tag = 0;  // untagged at level 0: not written
        if (i % 4 == 1) ctx->edges[i].flags |= MPP_DELETED_EDGE;
    }
    auto numbered = [](int32_t count, auto &&written) {
        std::vector<uint32_t> ids(static_cast<size_t>(count) + 1, 0);
        uint32_t next = 0;
        for (int32_t i = 0; i < count; ++i)
            if (written(i)) ids[static_cast<size_t>(i) + 1] = ++next;
        return ids;
    };
    auto live_with = [&](int corners) {
        return [&, corners](int32_t i) { return mpp_element_live(ctx->elements[i]) && ctx->elements[i].vertex_count == corners; };
    };
    const std::vector<uint32_t> triangles = numbered(ctx->element_count, live_with(3));
    const std::vector<uint32_t> quadrangles = numbered(ctx->element_count, live_with(4));
    const std::vector<uint32_t> edges_out = numbered(ctx->edge_count, [&](int32_t i) {
        const mpp_edge &e = ctx->edges[i];
        return mpp_edge_live(e) && (e.tag != 0 || mpp_level(e.flags) != 0);
    });
    auto map = [](const uint32_t *ids, int32_t count) { return std::vector<uint32_t>(ids, ids + count + 1); };
    nvtest::output_mesh one;
    for (int32_t threads : {1, 8}) {
        SCOPED_TRACE(threads);
        ctx->thread_count = threads;
        const nvtest::output_mesh out = convert();
        EXPECT_EQ(out.vertex_count(), ctx->vertex_count - (ctx->vertex_count + 12) / 13);
        EXPECT_EQ(map(ctx->triangle_output_ids, ctx->element_count), triangles);
        EXPECT_EQ(map(ctx->quadrangle_output_ids, ctx->element_count), quadrangles);
        EXPECT_EQ(map(ctx->edge_output_ids, ctx->edge_count), edges_out);
        // The live vertices, in context order.
        ASSERT_EQ(ctx->output_vertex_count, out.vertex_count());
        int bad = 0;
        for (int32_t k = 1; k <= ctx->output_vertex_count; ++k) {
            const uint32_t source = ctx->output_vertex_source[k];
            bad += source <= ctx->output_vertex_source[k - 1] || !mpp_vertex_live(ctx->vertices[source - 1]);
        }
        EXPECT_EQ(bad, 0);
        if (threads == 1) one = out;
        else EXPECT_TRUE(out == one);
    }
    // With any one allocation failing on several threads: -5, or the same
    // mesh (the numbering does without its table of classes).
    ctx->thread_count = 8;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        int status = 0;
        const nvtest::output_mesh out = convert(&status);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            EXPECT_TRUE(out == one);
        }
        return status == 0;
    });
    EXPECT_GT(met, 0);
}

TEST_F(mpp_output_test, clear_tags_and_clear_required_entities_and_periodic_ids)
{
    two_triangles();
    mpp_set_level(&ctx->vertices[0].flags, 3);
    ctx->vertices[0].tag = 3;
    ctx->vertices[0].periodic_id = 2;
    ctx->edges[0].periodic_id = 4;
    ctx->elements[1].periodic_id = 6;
    ctx->option_flags |= MPP_CLEAR_TAGS | MPP_CLEAR_REQUIRED;
    nvtest::output_mesh out = convert();
    for (const std::vector<int32_t> *v : {&out.vertex_tags, &out.edge_tags, &out.triangle_tags, &out.vertex_required,
                                          &out.edge_required, &out.vertex_periodic, &out.edge_periodic,
                                          &out.triangle_periodic})
        EXPECT_EQ(*v, std::vector<int32_t>(v->size(), 0));
    EXPECT_EQ(out.edge_count(), 3);  // the edge choice does not depend on the clearing

    ctx->option_flags = MPP_PERIODIC_IDS;
    out = convert();
    EXPECT_EQ(out.vertex_periodic[0], 2);
    EXPECT_EQ(out.edge_periodic[0], 4);
    EXPECT_EQ(out.triangle_periodic, (std::vector<int32_t>{0, 6}));
    EXPECT_EQ(out.vertex_tags[0], 3);
    EXPECT_EQ(out.vertex_required[0], 1);
}

TEST_F(mpp_output_test, quadratic_nodes_become_extra_vertices)
{
    // Triangle (1 2 3) with mid nodes 4 5 6, quadrangle (1 3 7 8) with mid
    // nodes 9 10 11 12 and centre 13; vertex 14 deleted ahead of nothing.
    for (int i = 0; i < 13; ++i) add_vertex(i, 0);
    add_element({1, 2, 3});
    ctx->elements[0].mid_nodes[0] = 4, ctx->elements[0].mid_nodes[1] = 5, ctx->elements[0].mid_nodes[2] = 6;
    add_element({1, 3, 7, 8});
    for (int i = 0; i < 4; ++i) ctx->elements[1].mid_nodes[i] = 9 + i;
    ctx->elements[1].centre_node = 13;
    add_edge(1, 2, 1);     // no own node: the triangle's side node 4
    add_edge(2, 3, 1);     // its own node
    ctx->edges[1].mid_node = 6;
    add_edge(7, 2, 1);     // no element side: no extra vertex
    ctx->element_order = 2;
    ASSERT_EQ(mpp_build_adjacency(ctx), 0);

    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    int32_t type = -1, nodes[5] = {};
    ASSERT_EQ(norvane_mesh_get_edge_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(type, NORVANE_MESH_EXTRA_EDGE_P2);
    EXPECT_EQ(nodes[0], 4);
    ASSERT_EQ(norvane_mesh_get_edge_extra_vertices(mesh, 2, &type, nodes), 0);
    EXPECT_EQ(nodes[0], 6);
    ASSERT_EQ(norvane_mesh_get_edge_extra_vertices(mesh, 3, &type, nodes), 0);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(norvane_mesh_get_triangle_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(type, NORVANE_MESH_EXTRA_TRIANGLE_P2);
    EXPECT_EQ(std::vector<int32_t>(nodes, nodes + 3), (std::vector<int32_t>{4, 5, 6}));
    ASSERT_EQ(norvane_mesh_get_quadrangle_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(type, NORVANE_MESH_EXTRA_QUADRANGLE_Q2);
    EXPECT_EQ(std::vector<int32_t>(nodes, nodes + 5), (std::vector<int32_t>{9, 10, 11, 12, 13}));
    norvane_mesh_delete(mesh);

    // With a deleted vertex before them, the nodes are renumbered.
    ctx->vertices[0].flags |= MPP_DELETED_VERTEX;
    ctx->elements[1].flags |= MPP_DELETED_ELEMENT;
    ctx->edges[0].flags |= MPP_DELETED_EDGE;
    ctx->edges[2].flags |= MPP_DELETED_EDGE;
    ctx->elements[0].vertices[0] = 2;  // (2 2 3): still written, on live vertices
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    ASSERT_EQ(norvane_mesh_get_triangle_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(std::vector<int32_t>(nodes, nodes + 3), (std::vector<int32_t>{3, 4, 5}));
    ASSERT_EQ(norvane_mesh_get_edge_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(nodes[0], 5);
    norvane_mesh_delete(mesh);

    // A linear context writes none.
    ctx->element_order = 1;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    ASSERT_EQ(norvane_mesh_get_triangle_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(type, 0);
    ASSERT_EQ(norvane_mesh_get_edge_extra_vertices(mesh, 1, &type, nodes), 0);
    EXPECT_EQ(type, 0);
    norvane_mesh_delete(mesh);
}

TEST_F(mpp_output_test, reports_name_output_ids_and_consume_their_lists)
{
    two_triangles();
    const uint32_t gone = add_vertex(9, 9);
    add_vertex(5, 5);
    ctx->vertices[gone - 1].flags |= MPP_DELETED_VERTEX;  // the ids after it move
    add_element({2, 3, 4, 6});
    ctx->off_geometry_vertices = int_hash_new(5, 5);
    int_hash_insert(ctx->off_geometry_vertices, 3);
    int_hash_insert(ctx->off_geometry_vertices, 6);
    ctx->invalid_jacobian_elements = int_array_new(4);
    for (int32_t e : {3, 0, 2}) int_array_append(ctx->invalid_jacobian_elements, e);
    convert();
    EXPECT_EQ(ctx->off_geometry_vertices, nullptr);
    EXPECT_EQ(ctx->invalid_jacobian_elements, nullptr);
    ASSERT_EQ(inbox.messages.size(), 4u);
    const struct {
        int32_t code, datum;
        const char *text;
    } expected[4] = {{3008111, 3, "Node with id 3 is not exactly on the geometry\n"},
                     {3008111, 5, "Node with id 5 is not exactly on the geometry\n"},
                     {3008424, 1, "Quad with id 1 has an invalid jacobian\n"},
                     {3008425, 2, "Triangle with id 2 has an invalid jacobian\n"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(inbox.messages[i].code, expected[i].code);
        EXPECT_EQ(inbox.messages[i].source, "Tarnel");
        EXPECT_EQ(inbox.messages[i].text, expected[i].text);
        EXPECT_EQ(inbox.messages[i].integers, std::vector<int32_t>{expected[i].datum});
    }
    EXPECT_EQ(mpp_report_invalid_jacobians(ctx), -1);  // no list left
    EXPECT_EQ(mpp_report_off_geometry_vertices(ctx, ctx->output_vertex_source), -1);
}

TEST_F(mpp_output_test, a_failed_conversion_deletes_the_mesh_and_reports_still_go_out)
{
    two_triangles();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        inbox.messages.clear();
        if (!ctx->off_geometry_vertices && (ctx->off_geometry_vertices = int_hash_new(5, 5)))
            int_hash_insert(ctx->off_geometry_vertices, 2);
        norvane_mesh *mesh = nullptr;
        const int status = mpp_to_mesh(ctx, &mesh);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        EXPECT_TRUE(status == 0 || mesh == nullptr);
        norvane_mesh_delete(mesh);
        return status == 0;
    });
    EXPECT_GT(met, 0);
    // The failed text buffer of a report is replaced by the fixed text.
    inbox.messages.clear();
    ctx->off_geometry_vertices = int_hash_new(5, 5);
    int_hash_insert(ctx->off_geometry_vertices, 2);
    const uint32_t map[5] = {0, 1, 2, 3, 4};
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(mpp_report_off_geometry_vertices(ctx, map), 0);
    norvane_alloc_test_reset();
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].code, -1);
    EXPECT_EQ(inbox.messages[0].text, "Unable to allocate memmory for message output !\n");
}

// ---- Unkept discretizations ----------------------------------------------------------

TEST_F(mpp_output_test, unkept_discretizations_give_the_original_ids_of_their_cad_edges)
{
    fill_square(2);  // boundary edges on CAD edges 1 to 4
    ASSERT_EQ(norvane_cad_edge_add_original_id(edges[0], 101), 0);
    ASSERT_EQ(norvane_cad_edge_add_original_id(edges[0], 0), 0);  // 0 is left out
    int_array *list = int_array_new(1);
    EXPECT_EQ(mpp_collect_unkept_discretizations(ctx, list), -1);  // no adjacency yet
    EXPECT_EQ(mpp_collect_unkept_discretizations(ctx, nullptr), -1);
    ctx->option_flags |= MPP_RESPECT_REQUIRED;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    // The corner (0, 0) ends a given discretization: its two edges, one at
    // level 3 (on CAD edge 1), one below.
    const uint32_t corner = grid_id(2, 0, 0);
    ctx->vertices[corner - 1].flags |= MPP_DISCRETIZATION_END;
    mpp_set_level(&ctx->edges[0].flags, 3);
    mpp_set_level(&ctx->edges[7].flags, 2);
    // A second ghost end on the same edge: the ids come again.
    ctx->vertices[grid_id(2, 1, 0) - 1].flags |= MPP_DISCRETIZATION_END;
    ASSERT_EQ(mpp_collect_unkept_discretizations(ctx, list), 0);
    EXPECT_EQ(std::vector<int32_t>(list->data, list->data + list->count), (std::vector<int32_t>{1, 101, 1, 101}));
    int_array_free(list);
}

TEST_F(mpp_output_test, unkept_discretizations_come_in_vertex_order_on_any_number_of_threads)
{
    constexpr int32_t n = 100;  // vertices over several scan ranges
    fill_square(n);
    ctx->option_flags |= MPP_RESPECT_REQUIRED;
    ASSERT_EQ(mpp_prepare(ctx), 0);
    // Ghost ends at the first corner (edge on CAD edge 1) and the last
    // vertex (edge on CAD edge 3), in the first and the last range.
    ctx->vertices[grid_id(n, 0, 0) - 1].flags |= MPP_DISCRETIZATION_END;
    ctx->vertices[grid_id(n, n, n) - 1].flags |= MPP_DISCRETIZATION_END;
    mpp_set_level(&ctx->edges[0].flags, 3);
    mpp_set_level(&ctx->edges[2 * n].flags, 3);
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        ctx->thread_count = threads;
        int_array *list = int_array_new(1);
        ASSERT_EQ(mpp_collect_unkept_discretizations(ctx, list), 0);
        EXPECT_EQ(std::vector<int32_t>(list->data, list->data + list->count), (std::vector<int32_t>{1, 3}));
        int_array_free(list);
    }
}

// ---- Vertex-location queries --------------------------------------------------------------

TEST_F(mpp_output_test, location_queries_answer_by_output_vertex_in_list_order)
{
    const uint32_t gone = add_vertex(0, 0);
    const uint32_t v = add_vertex(1, 0);
    ctx->vertices[gone - 1].flags |= MPP_DELETED_VERTEX;
    int32_t count = -1;
    EXPECT_EQ(mpp_get_vertex_location_on_edge_count(ctx, 1, &count), -1);  // before the conversion
    const double uv[2] = {0.5, 0.25};
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, v, edges[0], 1.0), 0);
    ASSERT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, v, edges[1], 0.0), 0);
    ASSERT_EQ(mpp_vertex_add_vertex_location(ctx, v, corners[1]), 0);
    ASSERT_EQ(mpp_vertex_add_polygonal_location(ctx, v), 0);
    // The second edge location was projected onto the exact geometry.
    mpp_vertex_location &projected = ctx->vertex_locations[2];
    projected.exact_entity = edges[2];
    projected.exact_params[0] = 0.75;
    projected.flags = MPP_EXACT;
    convert();

    ASSERT_EQ(mpp_get_vertex_location_on_edge_count(ctx, 1, &count), 0);
    EXPECT_EQ(count, 2);
    norvane_cad_edge *edge = nullptr;
    double t = -1;
    int32_t exact = -1;
    ASSERT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 1, &edge, &t, &exact), 0);
    EXPECT_EQ(edge, edges[0]);  // not projected: its own entity, flag 0
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(exact, 0);
    ASSERT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 2, &edge, &t, &exact), 0);
    EXPECT_EQ(edge, edges[2]);
    EXPECT_EQ(t, 0.75);
    EXPECT_EQ(exact, 1);
    ASSERT_EQ(mpp_get_vertex_location_on_face_count(ctx, 1, &count), 0);
    EXPECT_EQ(count, 1);
    norvane_cad_face *f = nullptr;
    double out_uv[2] = {};
    ASSERT_EQ(mpp_get_vertex_location_on_face(ctx, 1, 1, &f, out_uv, &exact), 0);
    EXPECT_EQ(f, face);
    EXPECT_EQ(out_uv[1], 0.25);
    ASSERT_EQ(mpp_get_vertex_location_on_vertex_count(ctx, 1, &count), 0);
    EXPECT_EQ(count, 1);
    norvane_cad_vertex *cv = nullptr;
    ASSERT_EQ(mpp_get_vertex_location_on_vertex(ctx, 1, 1, &cv, &exact), 0);
    EXPECT_EQ(cv, corners[1]);
    ASSERT_EQ(mpp_get_vertex_location_on_wire_count(ctx, 1, &count), 0);
    EXPECT_EQ(count, 0);

    // The -1 cases.
    norvane_cad_wire *wire = nullptr;
    EXPECT_EQ(mpp_get_vertex_location_on_wire(ctx, 1, 1, &wire, &t, &exact), -1);  // none of that kind
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 3, &edge, &t, &exact), -1);  // beyond the count
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 0, &edge, &t, &exact), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 2, 1, &edge, &t, &exact), -1);  // one output vertex only
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 0, 1, &edge, &t, &exact), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 1, nullptr, &t, &exact), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 1, &edge, nullptr, &exact), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 1, &edge, &t, nullptr), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_edge_count(ctx, 1, nullptr), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_edge_count(nullptr, 1, &count), -1);
    EXPECT_EQ(mpp_get_vertex_location_on_vertex(nullptr, 1, 1, &cv, &exact), -1);
    // A location without an entity is never handed out.
    ctx->vertex_locations[0].entity = nullptr;
    EXPECT_EQ(mpp_get_vertex_location_on_edge(ctx, 1, 1, &edge, &t, &exact), -1);
}

}  // namespace
