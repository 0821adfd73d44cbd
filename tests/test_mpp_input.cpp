// The post-processing context built from the default path's process CAD
// model: real models meshed by the passes, then changed by hand where a case
// needs it (degenerate quadrangles, a reversed face, a failed face, periodic
// node ids), and the session values and options the builder copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/tags.h"
#include "support/models.h"
#include "support/mpp_run.h"
#include "support/test_util.h"

namespace {

struct mpp_input_test : nvtest::mpp_run_fixture {
    void load(nvtest::model_builder build, double size)
    {
        cad = build(context, {});
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        set_global_size(size);
    }
    norvane_cad *cad = nullptr;

    // The model meshed at size 0.2 with the element generation given, in a
    // new session (the previous one's process released).
    void mesh_in_new_session(nvtest::model_builder build, const char *generation)
    {
        release_process();
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        load(build, 0.2);
        set("element_generation", generation);
        ASSERT_EQ(mesh_model(), 0);
    }

    // The context edges that carry a tag (the CAD edge id of the fixtures).
    std::vector<uint32_t> edges_tagged(uint32_t tag) const
    {
        std::vector<uint32_t> ids;
        for (int32_t i = 0; i < ctx->edge_count; ++i)
            if (ctx->edges[i].tag == tag) ids.push_back(static_cast<uint32_t>(i + 1));
        return ids;
    }
    process_face *face_of_id(int32_t id) const
    {
        for (int32_t f = 0; f < model()->face_count; ++f)
            if (model()->faces[f]->id == id) return model()->faces[f];
        return nullptr;
    }
    // The context elements of a face (by tag), as corner lists.
    std::vector<std::vector<uint32_t>> elements_tagged(uint32_t tag) const
    {
        std::vector<std::vector<uint32_t>> out;
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (el.tag == tag) out.emplace_back(el.vertices, el.vertices + el.vertex_count);
        }
        return out;
    }
    std::vector<const mpp_vertex_location *> locations_of(uint32_t vertex, uint8_t kind) const
    {
        std::vector<const mpp_vertex_location *> out;
        const mpp_vertex &v = ctx->vertices[vertex - 1];
        for (int16_t k = 0; k < v.location_count; ++k)
            if (ctx->vertex_locations[v.locations[k]].kind == kind) out.push_back(&ctx->vertex_locations[v.locations[k]]);
        return out;
    }
};

// ---- Elements -------------------------------------------------------------------------

TEST_F(mpp_input_test, repeated_corners_of_quadrangles_merge_or_drop_the_element)
{
    load(nvtest::make_two_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    process_face *face = face_of_id(1);
    face_mesh_store &store = face->mesh_store;
    ASSERT_GE(store.kept_element_count, 3);
    // Element 0 (a, b, c) becomes the quadrangle (a, a, b, c); element 1
    // (a, b, c) the quadrangle (a, b, a, b).
    int32_t *first = store.elements, *second = store.elements + 6;
    const int32_t a = first[1], b = first[2], c = first[3];
    first[0] = 4, first[1] = a, first[2] = a, first[3] = b, first[4] = c;
    second[0] = 4, second[4] = second[2], second[3] = second[1];
    ASSERT_EQ(build_context(), 0);
    const std::vector<std::vector<uint32_t>> elements = elements_tagged(1);
    EXPECT_EQ(static_cast<int32_t>(elements.size()), store.kept_element_count - 1);
    auto vertex_of = [&](int32_t local) { return static_cast<uint32_t>(face->node_indices[local - 1] + 1); };
    EXPECT_EQ(elements[0], (std::vector<uint32_t>{vertex_of(a), vertex_of(b), vertex_of(c)}));
    // Its element location names the face locations of those corners.
    const mpp_element_location &loc = ctx->element_locations[ctx->elements[0].locations[0]];
    EXPECT_EQ(ctx->vertex_locations[loc.corner_locations[1]].vertex, vertex_of(b));
    EXPECT_EQ(ctx->vertex_locations[loc.corner_locations[1]].entity, face->face);
    EXPECT_FALSE(ctx->mode_flags & MPP_HAS_QUADS);

    // An element of another kind fails the build.
    first[0] = 5;
    EXPECT_EQ(build_context(), -1);
}

TEST_F(mpp_input_test, quadrangles_get_two_element_locations_and_a_reversed_face_reversed_corners)
{
    load(nvtest::make_unit_square, 0.25);
    set("element_generation", "quad_dominant");
    ASSERT_EQ(mesh_model(), 0);
    ASSERT_EQ(build_context(), 0);
    const std::vector<std::vector<uint32_t>> forward = elements_tagged(1);
    int32_t quads = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        EXPECT_EQ(el.location_count, el.vertex_count == 4 ? 2 : 1);
        if (el.vertex_count != 4) continue;
        ++quads;
        const mpp_element_location &second = ctx->element_locations[el.locations[1]];
        EXPECT_EQ(ctx->vertex_locations[second.corner_locations[0]].vertex, el.vertices[0]);
        EXPECT_EQ(ctx->vertex_locations[second.corner_locations[1]].vertex, el.vertices[2]);
        EXPECT_EQ(ctx->vertex_locations[second.corner_locations[2]].vertex, el.vertices[3]);
    }
    EXPECT_GT(quads, 0);
    EXPECT_TRUE(ctx->mode_flags & MPP_HAS_QUADS);

    model()->faces[0]->orientation = -1;
    ASSERT_EQ(build_context(), 0);
    const std::vector<std::vector<uint32_t>> reversed = elements_tagged(1);
    ASSERT_EQ(reversed.size(), forward.size());
    for (size_t i = 0; i < forward.size(); ++i) {
        std::vector<uint32_t> r = reversed[i];
        std::reverse(r.begin(), r.end());
        EXPECT_EQ(r, forward[i]) << i;
        const mpp_element &el = ctx->elements[i];
        const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
        for (int k = 0; k < 3; ++k) EXPECT_EQ(ctx->vertex_locations[loc.corner_locations[k]].vertex, el.vertices[k]);
    }
}

// The vertex face locations and the elements with their locations that the
// builder places face by face on several threads are those of one thread:
// every record, every vertex's list, tag and periodic id (the generated
// nodes are visited face by face on the threads too), the context edges
// with their lists and the edge locations (written key by key on the
// threads for a model without periodicity), the face records in the order
// of their faces, the counts and the modes.
TEST_F(mpp_input_test, face_locations_and_elements_are_the_same_on_every_thread_count)
{
    struct model_case {
        nvtest::model_builder build;
        const char *generation;
    };
    // A 3 x 3 pin-fin sink has CAD edges enough for several ranges of keys
    // (with shared ends and degenerated apex edges).
    const nvtest::model_builder sink = [](norvane_context *context, const nvtest::model_options &options) {
        return nvtest::make_pin_fin_sink(context, 3, options);
    };
    for (const model_case &c : {model_case{nvtest::make_box, "quad_dominant"},
                                model_case{nvtest::make_periodic_squares, "triangle"}, model_case{sink, "triangle"}}) {
        SCOPED_TRACE(c.generation);
        ASSERT_NO_FATAL_FAILURE(mesh_in_new_session(c.build, c.generation));
        std::vector<std::vector<double>> runs;
        std::vector<std::vector<const void *>> entities;
        for (int32_t threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            session->process->params->max_number_of_threads = threads;
            ASSERT_EQ(build_context(), 0);
            std::vector<double> r = {static_cast<double>(ctx->element_count),
                                     static_cast<double>(ctx->element_location_count),
                                     static_cast<double>(ctx->max_element_periodic_id),
                                     static_cast<double>(ctx->max_vertex_periodic_id),
                                     static_cast<double>(ctx->mode_flags)};
            std::vector<const void *> e;
            r.push_back(ctx->vertex_location_count);
            for (int32_t i = 0; i < ctx->vertex_count; ++i) {
                const mpp_vertex &v = ctx->vertices[i];
                r.insert(r.end(), {static_cast<double>(v.location_count), static_cast<double>(v.location_capacity),
                                   static_cast<double>(v.flags), static_cast<double>(v.tag),
                                   static_cast<double>(v.periodic_id)});
                for (int k = 0; k < v.location_count; ++k) r.push_back(v.locations[k]);
            }
            for (int32_t i = 0; i < ctx->vertex_location_count; ++i) {
                const mpp_vertex_location &loc = ctx->vertex_locations[i];
                r.insert(r.end(), {static_cast<double>(loc.vertex), static_cast<double>(loc.kind), loc.params[0], loc.params[1]});
                e.push_back(loc.entity);
            }
            r.insert(r.end(), {static_cast<double>(ctx->edge_count), static_cast<double>(ctx->edge_location_count),
                               static_cast<double>(ctx->vertex_location_capacity),
                               static_cast<double>(ctx->edge_location_capacity)});
            for (int32_t i = 0; i < ctx->edge_count; ++i) {
                const mpp_edge &ed = ctx->edges[i];
                r.insert(r.end(), {static_cast<double>(ed.vertices[0]), static_cast<double>(ed.vertices[1]),
                                   static_cast<double>(ed.tag), static_cast<double>(ed.flags),
                                   static_cast<double>(ed.periodic_id), static_cast<double>(ed.location_count),
                                   static_cast<double>(ed.location_capacity)});
                for (int k = 0; k < ed.location_count; ++k) r.push_back(ed.locations[k]);
            }
            for (int32_t i = 0; i < ctx->edge_location_count; ++i) {
                const mpp_edge_location &loc = ctx->edge_locations[i];
                r.insert(r.end(), {static_cast<double>(loc.end_locations[0]), static_cast<double>(loc.end_locations[1]),
                                   static_cast<double>(loc.edge), static_cast<double>(loc.kind)});
                e.push_back(loc.entity);
            }
            entities.push_back(e);
            for (int32_t i = 0; i < ctx->element_count; ++i) {
                const mpp_element &el = ctx->elements[i];
                r.insert(r.end(), {static_cast<double>(el.vertex_count), static_cast<double>(el.tag),
                                   static_cast<double>(el.periodic_id), static_cast<double>(el.location_count),
                                   static_cast<double>(el.location_capacity)});
                for (int k = 0; k < 4; ++k) r.push_back(el.vertices[k]);
                for (int k = 0; k < el.location_count; ++k) r.push_back(el.locations[k]);
            }
            for (int32_t i = 0; i < ctx->element_location_count; ++i) {
                const mpp_element_location &loc = ctx->element_locations[i];
                r.insert(r.end(), {static_cast<double>(loc.element), static_cast<double>(loc.kind)});
                for (uint32_t corner : loc.corner_locations) r.push_back(corner);
                int32_t order = 0;  // the face record's entry in the face map
                for (int32_t e = 1; e <= ctx->face_infos->table->count; ++e)
                    if (ctx->face_infos->values[e] == loc.face_info) order = e;
                r.push_back(order);
            }
            runs.push_back(r);
        }
        EXPECT_GT(runs[0][0], 0.0);
        EXPECT_EQ(runs[1], runs[0]);
        EXPECT_EQ(runs[2], runs[0]);
        EXPECT_EQ(entities[1], entities[0]);
        EXPECT_EQ(entities[2], entities[0]);
    }
}

// A face whose node table names a node out of range, or is shorter than its
// mesh, is refused with -1 on any thread count (the faces count their nodes
// on the threads), a later face's fault included.
TEST_F(mpp_input_test, a_face_node_table_out_of_range_or_too_short_is_refused_on_every_thread_count)
{
    load(nvtest::make_box, 0.5);
    ASSERT_EQ(mesh_model(), 0);
    ASSERT_GT(model()->face_count, 2);
    process_face *face = model()->faces[model()->face_count - 1];
    ASSERT_GT(face->mesh_store.boundary_node_count, 0);
    for (int fault = 0; fault < 2; ++fault) {
        SCOPED_TRACE(fault);
        const int32_t node = face->node_indices[0], count = face->node_index_count;
        if (fault == 0) face->node_indices[0] = model()->node_count;
        else face->node_index_count = face->mesh_store.node_count - 1;
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            session->process->params->max_number_of_threads = threads;
            EXPECT_EQ(build_context(), -1);
        }
        face->node_indices[0] = node;
        face->node_index_count = count;
    }
    ASSERT_EQ(build_context(), 0);
}

// ---- Failed faces, shared edges, CAD vertices -------------------------------------------

TEST_F(mpp_input_test, a_failed_face_adds_nothing_and_its_shared_edges_come_from_the_others)
{
    load(nvtest::make_two_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    process_face *right = face_of_id(2);
    right->flags |= PROCESS_FACE_FAILED;
    ASSERT_EQ(build_context(), 0);
    EXPECT_TRUE(elements_tagged(2).empty());
    EXPECT_FALSE(elements_tagged(1).empty());
    for (uint32_t edge : {5u, 6u, 7u}) EXPECT_TRUE(edges_tagged(edge).empty()) << edge;
    const std::vector<uint32_t> shared = edges_tagged(2);
    ASSERT_FALSE(shared.empty());
    for (uint32_t id : shared) EXPECT_EQ(ctx->edges[id - 1].location_count, 1);  // face 1's use only
    for (int32_t i = 0; i < ctx->vertex_location_count; ++i) EXPECT_NE(ctx->vertex_locations[i].entity, right->face);
    // Face 2's own nodes are vertices without locations.
    const face_mesh_store &store = right->mesh_store;
    for (int32_t k = store.boundary_node_count; k < store.node_count; ++k)
        EXPECT_EQ(ctx->vertices[right->node_indices[k]].location_count, 0);
}

TEST_F(mpp_input_test, opposite_coorientations_give_opposite_location_pairs)
{
    load(nvtest::make_two_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    // On several threads the CAD edges' locations are written key by key on
    // the threads.
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        session->process->params->max_number_of_threads = threads;
        ASSERT_EQ(build_context(), 0);
        const std::vector<uint32_t> shared = edges_tagged(2);
        ASSERT_GE(shared.size(), 2u);
        for (uint32_t id : shared) {
            const mpp_edge &e = ctx->edges[id - 1];
            ASSERT_EQ(e.location_count, 2);
            double dt[2];
            std::set<void *> handles;
            for (int k = 0; k < 2; ++k) {
                const mpp_edge_location &loc = ctx->edge_locations[e.locations[k]];
                EXPECT_EQ(loc.kind, MPP_EDGE_ON_CAD_EDGE);
                EXPECT_EQ(loc.edge, id);
                const mpp_vertex_location &a = ctx->vertex_locations[loc.end_locations[0]];
                const mpp_vertex_location &b = ctx->vertex_locations[loc.end_locations[1]];
                // Each pair holds the edge's vertices in its order, on the
                // location's own handle.
                EXPECT_EQ(a.vertex, e.vertices[0]);
                EXPECT_EQ(b.vertex, e.vertices[1]);
                EXPECT_EQ(a.entity, loc.entity);
                EXPECT_EQ(b.entity, loc.entity);
                EXPECT_EQ(a.kind, MPP_LOCATION_EDGE);
                handles.insert(loc.entity);
                dt[k] = b.params[0] - a.params[0];
            }
            EXPECT_EQ(handles.size(), 2u);
            EXPECT_LT(dt[0] * dt[1], 0.0) << "the two handles run the CAD edge in opposite directions";
        }
        EXPECT_EQ(ctx->unmatched_side_count, 0u);
    }
}

TEST_F(mpp_input_test, vertices_are_located_on_their_cad_vertex_at_every_edge_use_and_on_every_handle)
{
    load(nvtest::make_box, 0.5);
    ASSERT_EQ(mesh_model(), 0);
    ASSERT_EQ(build_context(), 0);
    // A corner: three edges, two handles each, so six edge locations and a
    // CAD vertex location at the end of each use; three faces.
    const mpp_vertex &corner = ctx->vertices[0];
    int32_t kinds[6] = {};
    for (int16_t k = 0; k < corner.location_count; ++k) ++kinds[ctx->vertex_locations[corner.locations[k]].kind];
    EXPECT_EQ(kinds[MPP_LOCATION_VERTEX], 6);
    EXPECT_EQ(kinds[MPP_LOCATION_EDGE], 6);
    EXPECT_EQ(kinds[MPP_LOCATION_FACE], 3);
    // An interior node of an edge: two handles and two faces.
    const uint32_t e = edges_tagged(1).front();
    const uint32_t inner = ctx->edges[e - 1].vertices[1];
    EXPECT_EQ(locations_of(inner, MPP_LOCATION_EDGE).size(), 2u);
    EXPECT_EQ(locations_of(inner, MPP_LOCATION_FACE).size(), 2u);
    EXPECT_TRUE(locations_of(inner, MPP_LOCATION_VERTEX).empty());
}

// The builder counts every location before it writes them: each vertex on
// a face gets a list with the room for exactly its face, edge and CAD
// vertex locations, and the element locations take exactly the room of the
// faces' elements (two for a quadrangle).
TEST_F(mpp_input_test, location_lists_take_exactly_the_room_they_fill)
{
    struct model_case {
        nvtest::model_builder build;
        const char *generation;
    };
    for (const model_case &c : {model_case{nvtest::make_box, "quad_dominant"},
                                model_case{nvtest::make_periodic_squares, "triangle"},
                                model_case{nvtest::make_square_with_points, "triangle"}}) {
        SCOPED_TRACE(c.generation);
        ASSERT_NO_FATAL_FAILURE(mesh_in_new_session(c.build, c.generation));
        ASSERT_EQ(build_context(), 0);
        int32_t located = 0;
        for (int32_t i = 0; i < ctx->vertex_count; ++i) {
            const mpp_vertex &v = ctx->vertices[i];
            if (v.location_count == 0) continue;
            ++located;
            EXPECT_EQ(v.location_capacity, v.location_count) << "vertex " << i + 1;
        }
        EXPECT_GT(located, 0);
        EXPECT_EQ(ctx->element_location_capacity, ctx->element_location_count);
    }
}

// ---- Given discretizations, levels and tags --------------------------------------------

TEST_F(mpp_input_test, a_ghost_start_keeps_its_level_and_is_marked)
{
    cad = nvtest::make_two_squares(context, {});
    ASSERT_NE(cad, nullptr);
    norvane_dcad *dcad = norvane_dcad_new(cad);
    ASSERT_NE(dcad, nullptr);
    // Edge 1 (face 1, from point 1 at (0, 0) to point 2 at (1, 0)): three
    // given vertices at 30%, 60% and 100% of it, the first one imported after
    // the CAD start (a ghost start).
    const std::vector<nvtest::handle_ref> handles = nvtest::edge_handles(cad, 1);
    ASSERT_EQ(handles.size(), 1u);
    double tmin = 0, tmax = 0;
    ASSERT_EQ(norvane_cad_edge_get_range(handles[0].edge, &tmin, &tmax), 0);
    norvane_dcad_edge_discretization *d = nullptr;
    ASSERT_EQ(norvane_dcad_get_edge_discretization(dcad, handles[0].edge, &d), 0);
    ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_count(d, 3), 0);
    const double fractions[3] = {0.3, 0.6, 1.0};
    for (int32_t k = 0; k < 3; ++k) {
        const double t = tmin + fractions[k] * (tmax - tmin);
        double xyz[3];
        ASSERT_EQ(norvane_cad_edge_curve3d(handles[0].edge, t, xyz), 0);
        ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_coordinates(d, k + 1, t, nullptr, xyz), 0);
        ASSERT_EQ(norvane_dcad_edge_discretization_set_vertex_tag(d, k + 1, 70 + k), 0);
    }
    ASSERT_EQ(norvane_dcad_edge_discretization_set_property(d, NORVANE_DCAD_PROPERTY_REQUIRED |
                                                                   NORVANE_DCAD_PROPERTY_START_GHOST),
              0);
    ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
    set_global_size(0.25);
    ASSERT_EQ(mesh_model(), 0);
    const process_face_edge *use = face_of_id(1)->edges[0];
    ASSERT_EQ(use->id, 1);
    ASSERT_EQ(use->node_count, 4);  // the start, the two imported vertices, the end
    ASSERT_EQ(build_context(), 0);
    const mpp_vertex *nodes[4];
    for (int k = 0; k < 4; ++k) nodes[k] = &ctx->vertices[use->node_indices[k]];
    EXPECT_EQ(mpp_level(nodes[0]->flags), 0u);  // kept
    EXPECT_TRUE(nodes[0]->flags & MPP_DISCRETIZATION_END);
    EXPECT_EQ(nodes[0]->tag, 1u);  // the extremity tag, kept
    EXPECT_EQ(nodes[1]->tag, 70u);
    EXPECT_EQ(nodes[2]->tag, 71u);
    EXPECT_EQ(nodes[3]->tag, 2u);  // its own tag was not 0
    for (int k = 1; k < 4; ++k) {
        EXPECT_EQ(mpp_level(nodes[k]->flags), 3u) << k;
        EXPECT_FALSE(nodes[k]->flags & MPP_DISCRETIZATION_END) << k;
    }
    for (uint32_t id : edges_tagged(1)) EXPECT_EQ(mpp_level(ctx->edges[id - 1].flags), 3u);
    // The ghost end survives the preparation and reports its CAD edge.
    ASSERT_EQ(mpp_prepare(ctx), 0);
    EXPECT_TRUE(nodes[0]->flags & MPP_DISCRETIZATION_END);
    int_array *list = int_array_new(11);
    ASSERT_EQ(mpp_collect_unkept_discretizations(ctx, list), 0);
    EXPECT_EQ(std::vector<int32_t>(list->data, list->data + list->count), std::vector<int32_t>{1});
    int_array_free(list);
}

TEST_F(mpp_input_test, a_wire_with_ghost_ends_takes_the_tags_of_the_vertices_it_imported)
{
    cad = nvtest::make_wires(context, {});
    ASSERT_NE(cad, nullptr);
    // Wire 1 gets five given vertices with both ends ghosts: all five are
    // imported between the wire's own ends.
    norvane_dcad *dcad = nvtest::make_discretized(cad, 5);
    ASSERT_NE(dcad, nullptr);
    ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
    set_global_size(0.1);
    ASSERT_EQ(mesh_model(), 0);
    const process_wire *wire = model()->wires[0];
    ASSERT_EQ(wire->node_count, 7);
    norvane_dcad_wire_discretization *d = nullptr;
    ASSERT_EQ(norvane_dcad_query_wire_discretization(dcad, wire->wire, &d), 0);
    ASSERT_EQ(build_context(), 0);
    for (int32_t k = 1; k <= 5; ++k) {
        int32_t tag = 0;
        ASSERT_EQ(norvane_dcad_wire_discretization_get_vertex_tag(d, k, &tag), 0);
        EXPECT_EQ(ctx->vertices[wire->node_indices[k]].tag, static_cast<uint32_t>(tag)) << k;
    }
    for (int32_t k = 0; k < 7; ++k) EXPECT_EQ(mpp_level(ctx->vertices[wire->node_indices[k]].flags), 3u) << k;
}

TEST_F(mpp_input_test, uses_whose_line_meshes_do_not_follow_their_coorientation_are_refused)
{
    load(nvtest::make_two_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    process_face *right = face_of_id(2);
    for (int32_t p = 0; p < right->edge_count; ++p)
        if (right->edges[p]->id == 2) right->edges[p]->coorientation = -right->edges[p]->coorientation;
    EXPECT_EQ(build_context(), -1);
}

TEST_F(mpp_input_test, constraint_levels_of_required_edges_imposed_counts_and_embedded_points)
{
    load(nvtest::make_square_with_points, 0.2);
    norvane_cad_face *face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
    norvane_cad_edge *edge1 = nullptr;
    ASSERT_EQ(norvane_cad_face_get_edge(face, 1, &edge1), 0);
    ASSERT_EQ(norvane_cad_edge_set_property(edge1, NORVANE_CAD_EDGE_PROPERTY_REQUIRED), 0);
    ASSERT_EQ(norvane_cad_edge_set_extremities_required_property(edge1, 1, 0), 0);
    ASSERT_EQ(mesh_model(), 0);
    process_face_edge *use3 = model()->faces[0]->edges[2];
    use3->flags |= PROCESS_EDGE_IMPOSED;
    ASSERT_EQ(build_context(), 0);
    for (uint32_t id : edges_tagged(1)) EXPECT_EQ(mpp_level(ctx->edges[id - 1].flags), 1u);
    for (uint32_t id : edges_tagged(2)) EXPECT_EQ(mpp_level(ctx->edges[id - 1].flags), 0u);
    for (uint32_t id : edges_tagged(3)) {
        EXPECT_EQ(mpp_level(ctx->edges[id - 1].flags), 2u);
        for (uint32_t v : ctx->edges[id - 1].vertices) EXPECT_GE(mpp_level(ctx->vertices[v - 1].flags), 2u);
    }
    // Point 1 (the start of edge 1) is a required extremity; point 2 is not.
    EXPECT_EQ(mpp_level(ctx->vertices[model()->faces[0]->edges[0]->node_indices[0]].flags), 3u);
    EXPECT_EQ(mpp_level(ctx->vertices[model()->faces[0]->edges[1]->node_indices[0]].flags), 0u);
    // The embedded points are required, with their tags.
    for (int32_t k = 0; k < model()->faces[0]->point_count; ++k) {
        const process_face_point *p = model()->faces[0]->points[k];
        EXPECT_EQ(mpp_level(ctx->vertices[p->vertex_index].flags), 3u);
        EXPECT_EQ(ctx->vertices[p->vertex_index].tag, static_cast<uint32_t>(p->id));
    }
}

TEST_F(mpp_input_test, the_tag_system_holds_the_collected_tags_or_is_the_models_own)
{
    load(nvtest::make_two_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    ASSERT_EQ(build_context(), 0);
    ASSERT_NE(ctx->tag_system, nullptr);
    // Vertex tags are the point ids 1 to 6, edge tags the edge ids 1 to 7.
    for (int32_t tag = 1; tag <= 7; ++tag) {
        int32_t count = 0, composite = 1;
        EXPECT_EQ(norvane_tag_system_get_base_tag_count(ctx->tag_system, tag, &count), 0) << tag;
        EXPECT_EQ(count, 1);
        ASSERT_EQ(norvane_tag_system_is_composite_tag(ctx->tag_system, tag, &composite), 0);
        EXPECT_EQ(composite, 0);
    }
    int32_t count = 0;
    EXPECT_EQ(norvane_tag_system_get_base_tag_count(ctx->tag_system, 8, &count), -1);

    norvane_tag_system *own = norvane_tag_system_new(0);
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(norvane_tag_system_add_base_tag(own, 99), 0);
    ASSERT_EQ(norvane_cad_set_tag_system(cad, own), 0);
    ASSERT_EQ(build_context(), 0);
    EXPECT_NE(ctx->tag_system, own);  // a clone
    EXPECT_EQ(norvane_tag_system_get_base_tag_count(ctx->tag_system, 99, &count), 0);
    EXPECT_EQ(norvane_tag_system_get_base_tag_count(ctx->tag_system, 3, &count), -1);
}

// ---- Session values and options -------------------------------------------------------------

TEST_F(mpp_input_test, the_overconstrained_angle_is_checked_only_with_the_split_on)
{
    load(nvtest::make_unit_square, 0.5);
    ASSERT_EQ(mesh_model(), 0);
    set("overconstrained_surface_element_threshold_angle", "95");
    ASSERT_EQ(build_context(), 0);
    EXPECT_DOUBLE_EQ(ctx->overconstrained_angle, 95 * 3.14159265359 / 180);
    set("split_overconstrained_surface_elements", "1");
    messages.clear();
    EXPECT_EQ(build_context(), -1);
    EXPECT_EQ(count_text("Unvalid argument for overconstrained element angle\n"), 1);
    set("overconstrained_surface_element_threshold_angle", "90");
    EXPECT_EQ(build_context(), 0);
    EXPECT_TRUE(ctx->option_flags & MPP_SPLIT_OVERCONSTRAINED);
}

TEST_F(mpp_input_test, session_parameters_become_values_and_option_bits)
{
    load(nvtest::make_unit_square, 0.5);
    ASSERT_EQ(mesh_model(), 0);
    ASSERT_EQ(build_context(), 0);
    // The defaults.
    const uint32_t defaults = MPP_OPTIMISATION | MPP_BUILDER_MARK | MPP_CORRECT_INTERSECTIONS |
                              MPP_TINY_EDGE_AVOID_INTERSECTIONS | MPP_RESPECT_REQUIRED | MPP_RESPECT_GEOMETRY |
                              MPP_RESPECT_TAGS | MPP_TAG_ON_COLLISION | MPP_PROPAGATE_TAG_ON_COLLAPSE |
                              MPP_JACOBIAN_SPLIT_QUADS | MPP_JACOBIAN_RESPECT_GEOMETRY | MPP_CORRECT_JACOBIAN;
    EXPECT_EQ(ctx->option_flags, defaults);
    EXPECT_EQ(ctx->mode_flags, static_cast<uint32_t>(MPP_SCALED_JACOBIAN));
    EXPECT_EQ(ctx->message_code_base, 3000000);
    EXPECT_EQ(ctx->negative_code_base, 3000000);
    EXPECT_EQ(ctx->element_order, 1);
    EXPECT_EQ(ctx->progress_end, 100.0);
    EXPECT_EQ(ctx->progress_start, std::floor(process()->progress_end));
    EXPECT_DOUBLE_EQ(ctx->sliver_ratio, 1.0 / 1000.0);
    EXPECT_EQ(ctx->anisotropy_factor, 0.0);
    EXPECT_DOUBLE_EQ(ctx->tiny_edge_length, 1e-8 * model()->diagonal);
    EXPECT_DOUBLE_EQ(ctx->tiny_edge_optimisation_length, 1e-6 * model()->diagonal);
    EXPECT_DOUBLE_EQ(ctx->intersection_budget, 15.0);  // max(meshing seconds, 1) x 15
    EXPECT_EQ(ctx->forced_max_size, 0.0);
    EXPECT_EQ(ctx->forced_chordal_error, 0.0);
    EXPECT_EQ(ctx->scaled_jacobian_threshold, 0.001);
    EXPECT_NE(ctx->message_callback, nullptr);  // the core context's

    // Each parameter flips its bits.
    const struct {
        const char *name, *value;
        uint32_t option, mode;
    } table[] = {
        {"optimisation", "0", MPP_OPTIMISATION, 0},
        {"remove_slivers", "1", MPP_REMOVE_SLIVERS, 0},
        {"remove_tiny_edges", "1", MPP_REMOVE_TINY_EDGES, 0},
        {"optimise_tiny_edges", "1", MPP_OPTIMISE_TINY_EDGES, 0},
        {"tiny_edge_respect_geometry", "1", MPP_TINY_EDGE_RESPECT_GEOMETRY, 0},
        {"correct_surface_intersections", "0", MPP_CORRECT_INTERSECTIONS, 0},
        {"split_overconstrained_surface_elements", "1", MPP_SPLIT_OVERCONSTRAINED, 0},
        {"tiny_edge_avoid_surface_intersections", "0", MPP_TINY_EDGE_AVOID_INTERSECTIONS, 0},
        {"required_entities", "clear", MPP_RESPECT_REQUIRED | MPP_CLEAR_REQUIRED, 0},
        {"respect_geometry", "0", MPP_RESPECT_GEOMETRY, 0},
        {"tags", "clear", MPP_RESPECT_TAGS | MPP_CLEAR_TAGS, 0},
        {"create_tag_on_collision", "0", MPP_TAG_ON_COLLISION, 0},
        {"propagate_tag_on_collapse", "0", MPP_PROPAGATE_TAG_ON_COLLAPSE, 0},
        {"metric", "anisotropic", MPP_ANISOTROPIC, 0},
        {"jacobian_split_quadrangle", "0", MPP_JACOBIAN_SPLIT_QUADS, 0},
        {"jacobian_respect_geometry", "0", MPP_JACOBIAN_RESPECT_GEOMETRY, 0},
        {"correct_jacobian", "0", MPP_CORRECT_JACOBIAN, 0},
        {"use_absolute_jacobian", "1", 0, MPP_ABSOLUTE_JACOBIAN},
        {"use_scaled_jacobian", "0", 0, MPP_SCALED_JACOBIAN},
        {"valid", "1", 0, MPP_VALID},
    };
    uint32_t options = defaults, modes = MPP_SCALED_JACOBIAN;
    for (const auto &row : table) {
        SCOPED_TRACE(std::string(row.name) + " " + row.value);
        set(row.name, row.value);
        options ^= row.option;
        modes ^= row.mode;
        ASSERT_EQ(build_context(), 0);
        EXPECT_EQ(ctx->option_flags, options);
        EXPECT_EQ(ctx->mode_flags, modes);
    }

    // Values.
    set("tiny_edge_length", "0.5");
    set("tiny_edge_optimisation_length", "0.25");
    set("bad_surface_element_aspect_ratio", "0");
    set("anisotropic_ratio", "0.5");
    set("element_order", "quadratic");
    set("absolute_jacobian_threshold_value", "0.125");
    set("surface_intersections_processing_max_cost", "2");
    session->meshing_seconds = 3.0;
    ASSERT_EQ(build_context(), 0);
    EXPECT_EQ(ctx->tiny_edge_length, 0.5);
    EXPECT_EQ(ctx->tiny_edge_optimisation_length, 0.25);
    EXPECT_FALSE(ctx->option_flags & MPP_OPTIMISE_TINY_EDGES);  // below the tiny edge length
    EXPECT_EQ(ctx->sliver_ratio, 0.0);
    EXPECT_EQ(ctx->anisotropy_factor, 2.0);
    EXPECT_EQ(ctx->element_order, 2);
    EXPECT_EQ(ctx->absolute_jacobian_threshold, 0.125);
    EXPECT_EQ(ctx->intersection_budget, 6.0);
}

// ---- Periodic ids ----------------------------------------------------------------------------

// The vertices whose coordinates are those of v moved by `shift` along x.
std::vector<uint32_t> images(const mpp_context *ctx, uint32_t v, double shift)
{
    std::vector<uint32_t> out;
    const double *p = ctx->vertices[v - 1].xyz;
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const double *q = ctx->vertices[i].xyz;
        if (std::fabs(q[0] - p[0] - shift) < 1e-9 && std::fabs(q[1] - p[1]) < 1e-9 && std::fabs(q[2] - p[2]) < 1e-9)
            out.push_back(static_cast<uint32_t>(i + 1));
    }
    return out;
}

TEST_F(mpp_input_test, periodic_ids_come_from_the_node_correspondence_and_the_edge_and_face_classes)
{
    load(nvtest::make_periodic_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    tarnel_process_cad *m = model();
    ASSERT_TRUE(m->flags & PROCESS_CAD_PERIODIC);
    periodicity_model *pm = m->periodicity;
    ASSERT_NE(pm, nullptr);
    ASSERT_EQ(build_context(), 0);
    ASSERT_NE(pm->node_periodic_id, nullptr);

    // Every vertex of face 1 shares its id with its image on face 2 (two
    // units along x), and carries the node's number.
    int32_t numbered = 0;
    for (int32_t i = 0; i < m->node_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        EXPECT_EQ(v.periodic_id, static_cast<uint32_t>(pm->node_periodic_id[i])) << i;
        if (v.xyz[0] > 1.0 + 1e-9) continue;
        const std::vector<uint32_t> image = images(ctx, static_cast<uint32_t>(i + 1), 2.0);
        ASSERT_EQ(image.size(), 1u) << i;
        EXPECT_NE(v.periodic_id, 0u) << i;
        EXPECT_EQ(ctx->vertices[image[0] - 1].periodic_id, v.periodic_id) << i;
        ++numbered;
    }
    EXPECT_GT(numbered, 4);
    EXPECT_GT(ctx->max_vertex_periodic_id, 0);

    // Edge k of face 1 and edge k + 4 of face 2 are one class: the same ids,
    // each on the images of the other's vertices.
    std::set<uint32_t> all;
    for (uint32_t k = 1; k <= 4; ++k) {
        const std::vector<uint32_t> a = edges_tagged(k), b = edges_tagged(k + 4);
        ASSERT_EQ(a.size(), b.size());
        for (uint32_t ida : a) {
            const mpp_edge &ea = ctx->edges[ida - 1];
            ASSERT_NE(ea.periodic_id, 0u);
            all.insert(ea.periodic_id);
            int found = 0;
            for (uint32_t idb : b) {
                const mpp_edge &eb = ctx->edges[idb - 1];
                if (eb.periodic_id != ea.periodic_id) continue;
                ++found;
                const std::set<uint32_t> ends_b(eb.vertices, eb.vertices + 2);
                const std::set<uint32_t> image_a = {images(ctx, ea.vertices[0], 2.0).at(0), images(ctx, ea.vertices[1], 2.0).at(0)};
                EXPECT_EQ(ends_b, image_a);
            }
            EXPECT_EQ(found, 1);
        }
    }
    EXPECT_EQ(static_cast<int32_t>(all.size()), ctx->max_edge_periodic_id);
    EXPECT_EQ(*all.begin(), 1u);

    // The faces carry one mesh: the k-th element of either face gets id k,
    // and the two are translates of one another.
    std::map<uint32_t, std::vector<uint32_t>> by_id[2];
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        ASSERT_NE(el.periodic_id, 0u);
        by_id[el.tag - 1][el.periodic_id].assign(el.vertices, el.vertices + el.vertex_count);
    }
    ASSERT_EQ(by_id[0].size(), by_id[1].size());
    EXPECT_EQ(static_cast<size_t>(ctx->max_element_periodic_id), by_id[0].size());
    for (const auto &e : by_id[0]) {
        const std::vector<uint32_t> &other = by_id[1].at(e.first);
        for (size_t k = 0; k < e.second.size(); ++k) EXPECT_EQ(images(ctx, e.second[k], 2.0).at(0), other[k]);
    }

    // They reach the output through the periodic maps.
    ASSERT_EQ(mpp_prepare(ctx), 0);
    EXPECT_TRUE(ctx->option_flags & MPP_PERIODIC_IDS);
    norvane_mesh *mesh = nullptr;
    ASSERT_EQ(mpp_to_mesh(ctx, &mesh), 0);
    const nvtest::output_mesh out = nvtest::read_output(mesh);
    norvane_mesh_delete(mesh);
    for (int32_t i = 0; i < m->node_count; ++i) EXPECT_EQ(out.vertex_periodic[i], pm->node_periodic_id[i]);
}

TEST_F(mpp_input_test, node_ids_are_copied_as_the_model_holds_them_and_faces_meshed_alone_get_no_element_ids)
{
    load(nvtest::make_periodic_squares, 0.25);
    ASSERT_EQ(mesh_model(), 0);
    tarnel_process_cad *m = model();
    periodicity_model *pm = m->periodicity;
    ASSERT_NE(pm, nullptr);
    // Without node ids the fill cannot run.
    norvane_free(pm->node_periodic_id);
    pm->node_periodic_id = nullptr;
    release_context();
    ctx = mpp_context_new(session->context);
    EXPECT_EQ(tarnel_mpp_input_from_model(session, ctx), -1);

    // Ids by hand: the builder copies them, whatever they are, and keeps the
    // largest.
    pm->node_periodic_id = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(m->node_count), sizeof(int32_t)));
    ASSERT_NE(pm->node_periodic_id, nullptr);
    for (int32_t i = 0; i < m->node_count; ++i) pm->node_periodic_id[i] = i % 3 == 0 ? 0 : 1000 + i;
    // Face 2 counts as meshed on its own.
    face_of_id(2)->flags &= ~PROCESS_FACE_PERIODIC_MESH;
    release_context();
    ctx = mpp_context_new(session->context);
    ASSERT_EQ(tarnel_mpp_input_from_model(session, ctx), 0);
    int32_t largest = 0;
    for (int32_t i = 0; i < m->node_count; ++i) {
        EXPECT_EQ(ctx->vertices[i].periodic_id, static_cast<uint32_t>(pm->node_periodic_id[i]));
        largest = std::max(largest, pm->node_periodic_id[i]);
    }
    EXPECT_EQ(ctx->max_vertex_periodic_id, largest);
    int32_t k = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        EXPECT_EQ(el.periodic_id, el.tag == 1 ? static_cast<uint32_t>(++k) : 0u);
    }
    EXPECT_EQ(ctx->max_element_periodic_id, k);
}

// ---- Debug dump and allocation failures -------------------------------------------------------

TEST_F(mpp_input_test, the_debug_dump_writes_the_model_mesh)
{
    load(nvtest::make_unit_square, 0.5);
    ASSERT_EQ(mesh_model(), 0);
    nvtest::temp_dir dir;
    set("debug_directory", dir.path.c_str());
    session->flags |= TARNEL_FLAG_DEBUG;
    release_context();
    ctx = mpp_context_new(session->context);
    ASSERT_EQ(tarnel_mpp_input_from_process(session, ctx), 0);
    session->flags &= ~TARNEL_FLAG_DEBUG;
    EXPECT_NE(nvtest::read_file(dir.file("tmg_bmpp.mesh")).find("Triangles"), std::string::npos);
    EXPECT_TRUE(ctx->mode_flags & MPP_DEBUG);
}

TEST_F(mpp_input_test, allocation_failures_in_the_builder_and_the_preparation_give_minus_five)
{
    for (nvtest::model_builder build : {nvtest::make_two_squares, nvtest::make_periodic_squares}) {
        SCOPED_TRACE(build == nvtest::make_two_squares ? "two squares" : "periodic squares");
        release_process();
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
        load(build, 0.25);
        ASSERT_EQ(mesh_model(), 0);
        ASSERT_EQ(build_context(), 0);  // the periodic node ids stay with the model
        release_context();
        // On several threads the loops over faces and CAD edges allocate on
        // the threads.
        for (int32_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            session->process->params->max_number_of_threads = threads;
            const int64_t live = norvane_alloc_test_live_blocks();
            int64_t runs = 0;
            for (int64_t n = 1; n < 100000; ++n) {
                norvane_alloc_test_reset();
                norvane_alloc_test_fail_at(n, 0);
                mpp_context *c = mpp_context_new(session->context);
                int status = c ? tarnel_mpp_input_from_process(session, c) : -5;
                if (status == 0) status = mpp_prepare(c);
                const bool failed = norvane_alloc_test_failure_count() > 0;
                norvane_alloc_test_reset();
                mpp_context_free(c);
                if (!failed) {
                    EXPECT_EQ(status, 0);
                    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
                    break;
                }
                EXPECT_EQ(status, -5) << n;
                // A failed correspondence leaves its array with the model:
                // rebuilt by the next run, never lost.
                EXPECT_LE(norvane_alloc_test_live_blocks(), live) << n;
                ++runs;
            }
            EXPECT_GT(runs, 20);
        }
    }
}

}  // namespace
