// The process CAD model built from the analytic models, as the compute step
// builds it: session, parameters, CAD input, then the process functions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/cad_callbacks.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::process_fixture;

// The blank before the newline is part of the text that count_text looks for.
const std::string correcting_2 = "Correcting coorientation on edge with id 2 \n";

// Most tests follow one order: use() attaches a model to the session, prepare() builds the process
// CAD, and model() is then read. A test that prepares again first calls release_process(), and
// clears messages where it counts them afresh.
struct cad_fixture : process_fixture {
    // Returns its argument so that a builder call can be wrapped in place. The checks are EXPECT_
    // ones because the fatal ASSERT_ macros need a function returning void; a null cad is
    // therefore reported but still handed on to the session.
    norvane_cad *use(norvane_cad *cad)
    {
        EXPECT_NE(cad, nullptr);
        EXPECT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        return cad;
    }
    // Occurrences (face index, position) of CAD edge `id`.
    std::vector<std::pair<int32_t, int32_t>> occurrences(int32_t id) const
    {
        std::vector<std::pair<int32_t, int32_t>> out;
        // Two steps: the edge id gives a row of the multimap, and the row holds the pairs, counted
        // from 1. The pairs keep the row's order, which the tests rely on when they take the last
        // one as the class representative. edge_faces must not be null, as it is for a model of
        // wires only.
        const int32_t row = key_index_find(model()->edge_faces->keys, &id);
        for (int32_t i = 1; i <= multimap_count(model()->edge_faces, row); ++i) {
            int32_t *value = nullptr;
            pair_multimap_get(model()->edge_faces, row, i, &value);
            out.push_back({value[0], value[1]});
        }
        return out;
    }
    // Turns a pair from occurrences() back into the edge: first picks the face, second the
    // position among that face's edges. Neither index is checked.
    process_face_edge *edge_at(std::pair<int32_t, int32_t> at) const
    {
        return model()->faces[at.first]->edges[at.second];
    }
};

// Reverses the support polyline of a handle (t mirrored in its range, so
// that it still increases).
void reverse_support(norvane_cad_edge *edge)
{
    // A failing ASSERT_ leaves this helper but not the test that called it, so the test goes on
    // with a support that is reversed in part or not at all.
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz), 0);
    double tmin = 0, tmax = 0;
    ASSERT_EQ(norvane_cad_edge_get_range(edge, &tmin, &tmax), 0);
    // Copied before the loop because the loop overwrites vertices it has yet to read: with three
    // vertices, the first write replaces vertex 1, whose old values the last write still needs.
    const std::vector<double> t0(t, t + count), uv0(uv, uv + 2 * count), xyz0(xyz, xyz + 3 * count);
    for (int32_t k = 0; k < count; ++k) {
        // The source index is counted from 0 and the setter's from 1. With t = 0, 0.25, 1 on the
        // range 0 to 1, the new values are 0 + 1 - 1 = 0, then 0.75, then 1, so t still increases
        // while the points come in reverse.
        const int32_t from = count - 1 - k;
        ASSERT_EQ(norvane_cad_edge_set_support_vertex(edge, k + 1, tmin + tmax - t0[from], &uv0[2 * from],
                                                      &xyz0[3 * from]),
                  0);
    }
}

TEST_F(cad_fixture, box_faces_edges_classes_and_vertices)
{
    norvane_cad *cad = use(nvtest::make_box(context));
    ASSERT_EQ(prepare(), 0);
    const tarnel_process_cad *m = model();
    ASSERT_EQ(m->face_count, 6);
    EXPECT_EQ(m->edge_class_count, 12);
    EXPECT_EQ(m->vertex_count, 8);
    // With no interior points in this model, there is one node for each vertex.
    EXPECT_EQ(m->node_count, 8);
    EXPECT_GE(m->node_capacity, 8);
    EXPECT_NEAR(m->diagonal, std::sqrt(6.0), 1e-12);
    EXPECT_EQ(m->flags & PROCESS_CAD_PERIODIC, 0u);
    std::set<int32_t> point_ids;
    for (int32_t i = 0; i < m->face_count; ++i) {
        const process_face *face = m->faces[i];
        EXPECT_EQ(face->index, i);
        EXPECT_EQ(face->cad_model, m);
        // Compared as a whole rather than by bit, so that a stray flag, such as the seam bit,
        // would fail here too.
        EXPECT_EQ(face->flags, static_cast<uint32_t>(PROCESS_FACE_TO_MESH));
        EXPECT_STREQ(face->element_type, "p1");
        EXPECT_EQ(face->size_index, i);
        EXPECT_EQ(m->face_sizes[i].face_id, face->id);
        // No size map is attached in this test, so the faces' size records carry no geometric
        // settings.
        EXPECT_EQ(m->face_sizes[i].geometry, nullptr);
        EXPECT_NEAR(face->diagonal, std::sqrt(face->bbox_extent[0] * face->bbox_extent[0] +
                                              face->bbox_extent[1] * face->bbox_extent[1] +
                                              face->bbox_extent[2] * face->bbox_extent[2]),
                    1e-15);
        for (int32_t p = 0; p < face->edge_count; ++p) {
            const process_face_edge *edge = face->edges[p];
            EXPECT_TRUE(edge->flags & PROCESS_EDGE_TO_DISCRETISE);
            // The class index leads from an occurrence to its class, and the class must carry the
            // same CAD edge id.
            EXPECT_EQ(m->edge_classes[edge->class_index].id, edge->id);
            EXPECT_EQ(edge->support_length[0], 0.0);
            EXPECT_GT(edge->support_length[edge->support_count - 1], 0.0);
            // An extremity is a CAD point id while a vertex index counts into the model's
            // vertices; going through the vertex must lead back to the same id.
            for (int end = 0; end < 2; ++end)
                EXPECT_EQ(m->vertices[edge->vertex_indices[end]].point_id, edge->extremities[end]);
        }
    }
    // The set drops duplicates, so eight ids from eight vertices prove that no corner was numbered
    // twice, although several edges meet at each.
    for (int32_t v = 0; v < m->vertex_count; ++v) point_ids.insert(m->vertices[v].point_id);
    EXPECT_EQ(point_ids.size(), 8u);
    // One representative per class, an occurrence of its id.
    for (int32_t c = 0; c < m->edge_class_count; ++c) {
        const process_edge_class &edge_class = m->edge_classes[c];
        ASSERT_NE(edge_class.edge, nullptr);
        EXPECT_EQ(edge_class.edge->id, edge_class.id);
        EXPECT_TRUE(edge_class.edge->flags & PROCESS_EDGE_REPRESENTATIVE);
        // A class is led by an edge or by a wire; wires_only_model checks the opposite case.
        EXPECT_EQ(edge_class.wire, nullptr);
    }
    EXPECT_EQ(count_text(correcting_2), 0);
    (void)cad;
}

TEST_F(cad_fixture, cylinder_seam_face_gets_its_seam_bit)
{
    use(nvtest::make_cylinder(context));
    ASSERT_EQ(prepare(), 0);
    EXPECT_TRUE(model()->faces[0]->flags & PROCESS_FACE_SEAM);
    EXPECT_FALSE(model()->faces[1]->flags & PROCESS_FACE_SEAM);
    EXPECT_FALSE(model()->faces[2]->flags & PROCESS_FACE_SEAM);
    // CAD edge 3 bounds the lateral face twice, hence two occurrences that both name face 0. They
    // still share one class, which is why three classes are expected below.
    const auto seam = occurrences(3);
    ASSERT_EQ(seam.size(), 2u);
    EXPECT_EQ(seam[0].first, 0);
    EXPECT_EQ(seam[1].first, 0);
    EXPECT_EQ(model()->edge_class_count, 3);
    // Searches for the word alone, so a correction on whatever edge id fails the test.
    for (const auto &m : messages) EXPECT_EQ(m.text.find("Correcting"), std::string::npos) << m.text;
}

TEST_F(cad_fixture, two_squares_with_equal_coorientations_get_one_correction)
{
    norvane_cad *cad = use(nvtest::make_two_squares(context));
    // As given, the shared edge runs against face 2 with coorientation -1:
    // nothing to correct.
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(count_text(correcting_2), 0);
    // The process built from the old coorientation has to go before the handle is changed and the
    // model is built again.
    release_process();

    // Face 2's handle claims to run along the CAD edge too.
    for (const auto &handle : nvtest::edge_handles(cad, 2))
        if (handle.face_index == 2) {
            // The change is made on the CAD handle, not on the process edge, so it takes effect at
            // the next prepare().
            ASSERT_EQ(norvane_cad_edge_set_coorientation(handle.edge, 1), 0);
        }
    // Drops what the first run reported, so that the count below covers the second run alone.
    messages.clear();
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(count_text(correcting_2), 1);
    const auto shared = occurrences(2);
    ASSERT_EQ(shared.size(), 2u);
    const process_face_edge *first = edge_at(shared[0]), *second = edge_at(shared[1]);
    // The last occurrence represents the class; the other one is negated.
    EXPECT_TRUE(second->flags & PROCESS_EDGE_REPRESENTATIVE);
    // Both handles now come in with 1. The representative keeps its 1 and the first occurrence
    // goes from 1 to -1, so it is the untouched handle of face 1 that changes, not the one edited
    // above.
    EXPECT_EQ(second->coorientation, 1);
    EXPECT_EQ(first->coorientation, -1);
}

TEST_F(cad_fixture, closed_edge_direction_comes_from_tangents)
{
    // The bottom circle of the cylinder (closed on point 1) is shared by the
    // lateral face and the bottom cap.  With the cap's support reversed, the
    // cap runs the circle the other way although both handles start and end
    // at point 1.
    norvane_cad *cad = use(nvtest::make_cylinder(context));
    // Stays null if face 2 has no handle on edge 1, which the assertion after the loop catches.
    norvane_cad_edge *cap_handle = nullptr;
    for (const auto &handle : nvtest::edge_handles(cad, 1))
        if (handle.face_index == 2) cap_handle = handle.edge;
    ASSERT_NE(cap_handle, nullptr);
    reverse_support(cap_handle);
    // The reversed support and the coorientation of -1 agree with each other, so the first build
    // has nothing to correct.
    ASSERT_EQ(norvane_cad_edge_set_coorientation(cap_handle, -1), 0);
    ASSERT_EQ(prepare(), 0);
    const std::string correcting_1 = "Correcting coorientation on edge with id 1 \n";
    EXPECT_EQ(count_text(correcting_1), 0);
    release_process();

    // The support stays reversed and the coorientation alone changes, which makes the two handles
    // contradict each other.
    ASSERT_EQ(norvane_cad_edge_set_coorientation(cap_handle, 1), 0);
    messages.clear();
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(count_text(correcting_1), 1);
    const auto circle = occurrences(1);
    ASSERT_EQ(circle.size(), 2u);
    // As with the two squares, the last occurrence stands: the cap keeps the 1 just set, and the
    // lateral face is negated to match.
    EXPECT_EQ(edge_at(circle[0])->coorientation, -1);  // the lateral face's handle
    EXPECT_EQ(edge_at(circle[1])->coorientation, 1);
}

TEST_F(cad_fixture, wires_only_model)
{
    use(nvtest::make_wires(context));
    ASSERT_EQ(prepare(), 0);
    const tarnel_process_cad *m = model();
    EXPECT_EQ(m->face_count, 0);
    // Without faces there is no map from edges to faces, so occurrences() must not be called on
    // this model.
    EXPECT_EQ(m->edge_faces, nullptr);
    ASSERT_EQ(m->wire_count, 3);
    ASSERT_EQ(m->edge_class_count, 3);
    for (int32_t w = 0; w < 3; ++w) {
        // Class and wire point at each other, and the classes follow the order of the wires.
        EXPECT_EQ(m->edge_classes[w].wire, m->wires[w]);
        EXPECT_EQ(m->edge_classes[w].edge, nullptr);
        EXPECT_EQ(m->edge_classes[w].id, m->wires[w]->id);
        EXPECT_EQ(m->wires[w]->class_index, w);
        EXPECT_TRUE(m->wires[w]->flags & PROCESS_WIRE_TO_DISCRETISE);
    }
    // Wire 1 is closed on point 1; wires 2 and 3 join points 2-3 and 4-5.
    ASSERT_EQ(m->vertex_count, 5);
    for (int32_t v = 0; v < 5; ++v) EXPECT_EQ(m->vertices[v].point_id, v + 1);
    EXPECT_GT(m->diagonal, 0.0);
}

TEST_F(cad_fixture, polygonal_faces_number_their_corners)
{
    use(nvtest::make_polygonal(context));
    // A model of polygonal faces only, without support vertices, takes its box
    // from the corners and passes the checks.
    ASSERT_EQ(prepare(), 0);
    const tarnel_process_cad *m = model();
    ASSERT_EQ(m->polygonal_face_count, 3);
    EXPECT_EQ(m->polygonal_faces[0]->side_count, 4);
    EXPECT_EQ(m->polygonal_faces[1]->side_count, 3);
    ASSERT_EQ(m->vertex_count, 6);
    for (int32_t v = 0; v < 6; ++v) EXPECT_EQ(m->vertices[v].point_id, v + 1);
    // Corners keep their coordinates: point 5 is (2, 0, 0), point 3 (1, 1, 0).
    EXPECT_EQ(m->node_coordinates[3 * 4 + 0], 2.0);
    EXPECT_EQ(m->node_coordinates[3 * 2 + 0], 1.0);
    EXPECT_EQ(m->node_coordinates[3 * 2 + 1], 1.0);
    // The corners span 2 by 1 in the plane: sqrt(4 + 1).
    EXPECT_NEAR(m->diagonal, std::sqrt(5.0), 1e-12);
    for (int32_t k = 0; k < 3; ++k) {
        // Four places suit the four-sided first face. The loop stops at side_count, so the spare
        // zero of a triangle is not looked up.
        int32_t ids[4] = {0, 0, 0, 0};
        ASSERT_EQ(norvane_cad_polygonal_face_get_edges_ids(m->polygonal_faces[k]->polygonal_face, ids), 0);
        for (int32_t s = 0; s < m->polygonal_faces[k]->side_count; ++s)
            EXPECT_NE(int_hash_find(m->polygonal_edges, ids[s]), 0);
    }
    // The sides of polygonal faces are kept in polygonal_edges and form no edge classes.
    EXPECT_EQ(m->edge_class_count, 0);
}

// The model's box is the box of the edges' and wires' support vertices: a
// polygonal face beside a parametric face leaves it alone, so that every
// relative size keeps the same reference length.
TEST_F(cad_fixture, polygonal_corners_stay_out_of_a_box_of_support_vertices)
{
    norvane_cad *cad = nvtest::make_unit_square(context);
    ASSERT_NE(cad, nullptr);
    // Three corners of x, y, z, far outside the unit square, so that their effect on the box could
    // not be missed.
    const double far_corners[9] = {10, 0, 0, 11, 0, 0, 11, 1, 0};
    norvane_cad_polygonal_face *polygon = norvane_cad_polygonal_face_new(cad, 9, 3, far_corners);
    ASSERT_NE(polygon, nullptr);
    const int32_t point_ids[3] = {7, 8, 9};
    ASSERT_EQ(norvane_cad_polygonal_face_set_points_ids(polygon, point_ids), 0);
    use(cad);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(model()->polygonal_face_count, 1);
    // The diagonal of the square alone. With the corners counted in, the box would be 11 by 1 and
    // the diagonal sqrt(122).
    EXPECT_NEAR(model()->diagonal, std::sqrt(2.0), 1e-12);
    EXPECT_EQ(model()->bbox_max[0], 1.0);
    // The corners are numbered and keep their coordinates all the same.
    EXPECT_EQ(model()->node_coordinates[3 * model()->polygonal_faces[0]->vertex_indices[1]], 11.0);
}

TEST_F(cad_fixture, vertex_numbering_order_and_face_point_coordinates)
{
    use(nvtest::make_square_with_points(context));
    ASSERT_EQ(prepare(), 0);
    const tarnel_process_cad *m = model();
    ASSERT_EQ(m->vertex_count, 6);
    // The edges' extremities first (points 1..4), then the face points.
    for (int32_t v = 0; v < 6; ++v) EXPECT_EQ(m->vertices[v].point_id, v + 1);
    const process_face *face = m->faces[0];
    ASSERT_EQ(face->point_count, 2);
    // The four edge extremities take the indices 0 to 3, so the two face points follow with 4 and
    // 5.
    EXPECT_EQ(face->points[0]->vertex_index, 4);
    EXPECT_EQ(face->points[1]->vertex_index, 5);
    EXPECT_DOUBLE_EQ(m->node_coordinates[3 * 4 + 0], 0.25);
    EXPECT_DOUBLE_EQ(m->node_coordinates[3 * 4 + 1], 0.25);
    EXPECT_DOUBLE_EQ(m->node_coordinates[3 * 5 + 0], 0.75);
    EXPECT_DOUBLE_EQ(m->node_coordinates[3 * 5 + 1], 0.5);
    // Vertices that are no face point keep the origin.
    EXPECT_EQ(m->node_coordinates[3 * 2 + 0], 0.0);
}

// Answers the element generation map and counts the calls. An odd face id gets type 1, expected as
// "q1.0", an even one type 0, expected as "p1", and unknown_face gets 2, which the build does not
// know.
struct element_answers {
    int calls = 0;
    int32_t unknown_face = 0;
    // Static, so that its address is a plain function pointer; the object comes back through
    // user_data.
    static int answer(int32_t face_id, int32_t *type, void *user_data)
    {
        auto *self = static_cast<element_answers *>(user_data);
        ++self->calls;
        *type = face_id == self->unknown_face ? 2 : face_id % 2;
        return 0;
    }
};

TEST_F(cad_fixture, element_types_from_the_element_generation_map)
{
    norvane_cad *cad = use(nvtest::make_box(context));
    element_answers answers;
    // The cast erases the callback's signature, so the compiler cannot check it against the kind
    // of map. The address of answers is handed over as well and must stay valid for both builds.
    norvane_element_generation_map *map = norvane_element_generation_map_new(
        cad, NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE, reinterpret_cast<norvane_generic_function>(element_answers::answer),
        &answers);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(norvane_tarnel_set_element_generation_map(session, map), 0);
    set("element_generation", "local");
    ASSERT_EQ(prepare(), 0);
    // Each of the six faces is asked once.
    EXPECT_EQ(answers.calls, 6);
    for (int32_t i = 0; i < model()->face_count; ++i)
        EXPECT_STREQ(model()->faces[i]->element_type, model()->faces[i]->id % 2 ? "q1.0" : "p1");
    release_process();

    // An unknown type fails the step once every face has been asked.
    answers = element_answers{};
    // The assignment above resets the counter but keeps the object at the address that the map
    // holds, so the same map serves the second build.
    answers.unknown_face = 2;
    messages.clear();
    EXPECT_EQ(prepare(), -1);
    EXPECT_EQ(answers.calls, 6);
    EXPECT_EQ(count_text("Error : unknown element type required\n"), 1);
    for (int32_t i = 0; i < model()->face_count; ++i) {
        // The model can still be read after the failed build: face 2 is left with an empty type,
        // and the others have theirs.
        const process_face *face = model()->faces[i];
        if (face->id == 2)
            EXPECT_STREQ(face->element_type, "");
        else
            EXPECT_STREQ(face->element_type, face->id % 2 ? "q1.0" : "p1");
    }
}

TEST_F(cad_fixture, model_without_support_vertices_fails)
{
    nvtest::model_options bare;
    // The box is otherwise built as usual; it has no polygonal corners either from which a
    // bounding box could be taken.
    bare.support_vertices = false;
    use(nvtest::make_box(context, bare));
    EXPECT_EQ(prepare(), -1);
}

TEST_F(cad_fixture, face_without_edges_is_refused)
{
    norvane_cad *cad = norvane_cad_new(context);
    ASSERT_NE(cad, nullptr);
    nvtest::plane plane = nvtest::xy_plane();
    // The plane is passed by address and lives in the test's scope, so it is still there when
    // prepare() runs.
    ASSERT_NE(norvane_cad_face_new(cad, 7, nvtest::plane_surface, &plane), nullptr);
    use(cad);
    EXPECT_EQ(prepare(), -1);
    EXPECT_EQ(count_text("Error : face with id 7 has no edges\n"), 1);
}

TEST_F(cad_fixture, tight_uv_mode_samples_the_derivatives)
{
    use(nvtest::make_cylinder(context));
    set("tight_uv_mode", "yes");
    ASSERT_EQ(prepare(), 0);
    // Lateral face: |Su| = radius 1, |Sv| = 1; planar caps: their own scale.
    EXPECT_NEAR(model()->faces[0]->mean_su2, 1.0, 1e-12);
    EXPECT_NEAR(model()->faces[0]->mean_sv2, 1.0, 1e-12);
    for (int32_t i = 1; i < 3; ++i) {
        EXPECT_GT(model()->faces[i]->mean_su2, 0.0);
        EXPECT_GT(model()->faces[i]->mean_sv2, 0.0);
    }
}

// Geometric settings per face (kind 5) or edge (kind 6), by id.
struct geometric_answers {
    // One set of answers serves faces and edges. Each id tries one rule: 1 gives no maximum but an
    // angle, 2 a minimum above the maximum, 3 fails after filling in its values, and the others
    // give ordinary settings. The chordal error of -1 stands unless a case replaces it.
    static int answer(int32_t id, double *angle, double *chordal_error, double *min_size, double *max_size, void *)
    {
        *angle = 0.0;
        *chordal_error = -1.0;
        switch (id) {
        case 1: *min_size = 5.0; *max_size = 0.0; *angle = 10.0; return 0;
        case 2: *min_size = 5.0; *max_size = 2.0; return 0;
        case 3: *min_size = 1.0; *max_size = 3.0; return 1;  // a failing answer
        default: *min_size = 0.0; *max_size = 4.0; *chordal_error = 0.01; return 0;
        }
    }
};

// Gives a negative size along each edge but edge 1, and fails for edge 3 after writing both
// values.
int aniso_answer(int32_t id, double *along, double *across, void *)
{
    *along = id == 1 ? 0.5 : -2.0;
    *across = 0.25;
    return id == 3 ? 1 : 0;
}

TEST_F(cad_fixture, geometric_size_records_of_faces_and_edges)
{
    norvane_cad *cad = use(nvtest::make_box(context));
    // Faces and edges each need a map of their own kind, though the callback is the same.
    for (int32_t kind : {NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE, NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE}) {
        norvane_sizemap *map =
            norvane_sizemap_new(cad, kind, reinterpret_cast<norvane_generic_function>(geometric_answers::answer), nullptr);
        ASSERT_NE(map, nullptr);
        ASSERT_EQ(norvane_tarnel_set_sizemap(session, map), 0);
    }
    norvane_sizemap *aniso = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ANISO_CAD_EDGE,
                                                 reinterpret_cast<norvane_generic_function>(aniso_answer), nullptr);
    ASSERT_NE(aniso, nullptr);
    ASSERT_EQ(norvane_tarnel_set_sizemap(session, aniso), 0);
    set("geometric_size_mode", "local");
    set("physical_size_mode", "global");
    set("metric", "anisotropic");
    // A failing answer (face 3, edge 3) does not fail the build.
    ASSERT_EQ(prepare(), 0);
    const double infinity = std::numeric_limits<double>::infinity();
    // The ASSERT_ inside leaves just the lambda, so a missing record is reported and the loops
    // below go on to the next id.
    auto check = [&](const geometric_size_record *g, int32_t id) {
        ASSERT_NE(g, nullptr);
        switch (id) {
        case 1:
            // A maximum of 0 stands for no limit and becomes infinity, so the minimum of 5 is
            // kept.
            EXPECT_EQ(g->max_size, infinity);
            EXPECT_EQ(g->min_size, 5.0);
            // The angle is taken in degrees: 10 gives a chord factor of about 0.347 and a sagitta
            // factor of about 0.015.
            EXPECT_DOUBLE_EQ(g->chord_factor, 2.0 * std::sin(10.0 * 3.141592653589793 / 180.0));
            EXPECT_DOUBLE_EQ(g->sagitta_factor, 1.0 - std::cos(10.0 * 3.141592653589793 / 180.0));
            break;
        case 2:
            // The minimum of 5 exceeds the maximum of 2 and is lowered to it.
            EXPECT_EQ(g->min_size, 2.0);
            EXPECT_EQ(g->max_size, 2.0);
            // An angle of 0 gives the factors that 90 degrees would: 2 sin 90 = 2 and 1 - cos 90 =
            // 1.
            EXPECT_EQ(g->chord_factor, 2.0);
            EXPECT_EQ(g->sagitta_factor, 1.0);
            // The negative chordal error of the answer is stored as 0.
            EXPECT_EQ(g->chordal_error, 0.0);
            break;
        case 3:
            // The sizes 1 and 3 written by the failing answer are dropped in favour of 0 and
            // infinity.
            EXPECT_EQ(g->min_size, 0.0);
            EXPECT_EQ(g->max_size, infinity);
            EXPECT_EQ(g->angle, 0.0);
            EXPECT_EQ(g->chord_factor, 2.0);
            break;
        default:
            EXPECT_EQ(g->max_size, 4.0);
            EXPECT_EQ(g->chordal_error, 0.01);
        }
    };
    for (int32_t i = 0; i < model()->face_size_count; ++i)
        check(model()->face_sizes[i].geometry, model()->face_sizes[i].face_id);
    for (int32_t c = 0; c < model()->edge_class_count; ++c) {
        const process_edge_class &edge_class = model()->edge_classes[c];
        check(edge_class.geometry, edge_class.id);
        ASSERT_NE(edge_class.aniso, nullptr);
        // The -2.0 answered for the other edges is stored as 0, while edge 1 keeps its 0.5.
        EXPECT_EQ(edge_class.aniso->first, edge_class.id == 1 ? 0.5 : 0.0);
        // Edge 3 loses its valid 0.25 too, because its callback failed.
        EXPECT_EQ(edge_class.aniso->second, edge_class.id == 3 ? 0.0 : 0.25);
    }
}

TEST_F(cad_fixture, global_size_checks)
{
    use(nvtest::make_box(context));
    set("min_size", "2");
    set("global_physical_size", "1");
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(count_text("Warning : physical size is less than minimum size : correcting the size accordingly\n"), 1);
    // The size of 1 is below the minimum of 2 and is raised to it.
    EXPECT_EQ(params()->global_physical_size, 2.0);
    const double d = model()->diagonal;
    // The sizes not set above are completed from the diagonal, here sqrt(6): the maximum is about
    // 0.49 and the chordal error about 2.45.
    EXPECT_DOUBLE_EQ(params()->max_size, 0.2 * d);
    EXPECT_DOUBLE_EQ(params()->chordal_error, d);
    EXPECT_DOUBLE_EQ(params()->periodic_tolerance, 1e-5 * d);
    // The default angle of 8 degrees gives 2 sin 8 / d, about 0.278 / 2.449 = 0.114.
    EXPECT_DOUBLE_EQ(params()->min_curvature, 2.0 * std::sin(8.0 * 3.141592653589793 / 180.0) / d);
    release_process();

    set("min_size", "0.001");
    set("max_size", "1");
    set("global_physical_size", "3");
    set("geometric_approximation_angle_on_curve", "0");
    messages.clear();
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(count_text("Warning : physical size is more than maximum size : correcting the size accordingly\n"), 1);
    // This time the size of 3 is above the maximum of 1 and is cut down to it.
    EXPECT_EQ(params()->global_physical_size, 1.0);
    // The angle on curves is 0 now, yet the minimum curvature is unchanged, since the surface
    // angle of 8 degrees still supplies it.
    EXPECT_DOUBLE_EQ(params()->min_curvature, 2.0 * std::sin(8.0 * 3.141592653589793 / 180.0) / d);
    EXPECT_DOUBLE_EQ(params()->surface_sagitta_factor, 1.0 - std::cos(8.0 * 3.141592653589793 / 180.0));
    // A global angle of 0 gives a factor of 0, unlike the per-id records above, where it gives 2.
    EXPECT_EQ(params()->curve_chord_factor, 0.0);
    release_process();

    set("geometric_approximation_angle", "0");
    set("max_size", "0.5r");
    set("force_max_size", "yes");
    ASSERT_EQ(prepare(), 0);
    // With the surface angle at 0 as well, neither angle is left to give a curvature bound.
    EXPECT_EQ(params()->min_curvature, 0.0);
    // The suffix r makes the size relative to the diagonal. The forced maximum is the full 0.5 d,
    // and the working maximum is 0.8 times that, 0.4 d.
    EXPECT_DOUBLE_EQ(params()->forced_max_size, 0.5 * d);
    EXPECT_DOUBLE_EQ(params()->max_size, 0.4 * d);

    // A zero diagonal completes the sizes, then fails.
    model()->diagonal = 0.0;
    // A negative value asks for completion. Its change to 0, which is the diagonal, shows that the
    // sizes were filled in before the call returned -1.
    params()->chordal_error = -1.0;
    EXPECT_EQ(tarnel_check_global_sizes(process()), -1);
    EXPECT_EQ(params()->chordal_error, 0.0);
}

TEST_F(cad_fixture, size_source_warning_with_the_deprecated_patch_mesher)
{
    norvane_cad *cad = use(nvtest::make_unit_square(context));
    // The lambda captures nothing, so the unary plus below can turn it into the function pointer
    // that the cast needs.
    auto source = [](int32_t, int32_t *, double *, double *, double *, void *) { return 0; };
    norvane_sizemap *map = norvane_sizemap_new(cad, NORVANE_SIZEMAP_SIZE_SOURCE,
                                               reinterpret_cast<norvane_generic_function>(+source), nullptr);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(norvane_tarnel_set_sizemap(session, map), 0);
    ASSERT_EQ(prepare(), 0);
    EXPECT_EQ(count_text("Sizemap not compatible with deprecated patch mesher\n"), 0);
    release_process();
    set("use_deprecated_patch_mesher", "yes");
    ASSERT_EQ(prepare(), 0);
    // The combination is reported but does not fail the build.
    EXPECT_EQ(count_text("Sizemap not compatible with deprecated patch mesher\n"), 1);
}

TEST_F(cad_fixture, discretized_edges_mark_the_model_and_lead_their_class)
{
    norvane_cad *cad = use(nvtest::make_two_squares(context));
    norvane_dcad *dcad = nvtest::make_discretized(cad);
    ASSERT_NE(dcad, nullptr);
    session->dcad = dcad;
    ASSERT_EQ(prepare(), 0);
    EXPECT_TRUE(model()->flags & PROCESS_CAD_DISCRETIZED);
    const auto shared = occurrences(2);
    ASSERT_EQ(shared.size(), 2u);
    // The shared edge is discretized and so carries the flag, while edge 5, on the boundary of one
    // face, does not.
    EXPECT_TRUE(edge_at(shared[0])->flags & PROCESS_EDGE_DCAD);
    EXPECT_TRUE(edge_at(shared[1])->flags & PROCESS_EDGE_REPRESENTATIVE);
    const auto boundary = occurrences(5);
    ASSERT_EQ(boundary.size(), 1u);
    EXPECT_FALSE(edge_at(boundary[0])->flags & PROCESS_EDGE_DCAD);
    release_process();
    // Cleared before the deletion, so that the session is not left pointing at freed data when the
    // fixture ends.
    session->dcad = nullptr;
    norvane_dcad_delete(dcad);
}

// Building the process for the box and the cylinder with every allocation
// failing in turn: -5 comes back and nothing leaks.
TEST_F(cad_fixture, building_fails_cleanly_at_every_allocation)
{
    for (nvtest::model_builder build : {nvtest::make_box, nvtest::make_cylinder}) {
        // Context and session are made here rather than taken from the fixture, so that each
        // builder starts afresh and everything can be deleted at the end of its round.
        norvane_context *ctx = norvane_context_new();
        ASSERT_NE(ctx, nullptr);
        norvane_context_set_banner(ctx, 0);
        norvane_tarnel_session *s = norvane_tarnel_session_new(ctx);
        ASSERT_NE(s, nullptr);
        norvane_cad *cad = build(ctx, {});
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(s, cad), 0);
        ASSERT_EQ(norvane_tarnel_set_param(s, "tight_uv_mode", "yes"), 0);
        // The baseline is taken after the set-up, so the comparison at the end covers just what
        // the builds allocated.
        const int64_t live = norvane_alloc_test_live_blocks();
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            // Preset for the case where tarnel_process_new itself runs out of memory, since no
            // later step would then set a status.
            int status = NORVANE_STATUS_NOMEM;
            s->process = tarnel_process_new(ctx);
            if (s->process) {
                // The steps are chained by hand, without prepare(). Each one runs only if the one
                // before returned 0, as it relies on what that one filled in.
                s->process->cad_model->cad = cad;
                status = tarnel_set_process_params(s);
                if (status == 0) status = tarnel_process_cad_build(s->process->cad_model);
                if (status == 0) status = tarnel_check_global_sizes(s->process);
            }
            // Tells whether an allocation failed in this round, so a build that swallows the
            // failure and returns 0 is caught as well.
            const bool failed = norvane_alloc_test_failure_count() > 0;
            EXPECT_EQ(status, failed ? NORVANE_STATUS_NOMEM : 0);
            // Reached after every outcome: a complete process, one built in part, or null when it
            // could not be created.
            tarnel_process_free(s->process);
            s->process = nullptr;
            // True reports a build that got through.
            return status == 0;
        });
        // Guards against a sweep that met hardly any allocations and would pass without testing
        // much.
        EXPECT_GT(met, 10);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        // The session goes before the context it was created from.
        norvane_tarnel_session_delete(s);
        norvane_context_delete(ctx);
    }
}

}  // namespace
