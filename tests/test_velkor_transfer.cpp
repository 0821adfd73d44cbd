// The host's size maps and element generation map re-targeted onto the
// output ids: how each type combines the answers of the input ids an output
// entity stands for (an absorbed face, merged curves, a vertex of two input
// points, a periodicity group), what is not carried over, the maps of an
// unprocessed session, allocation failures and calls from many threads.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/output/velkor_output.h"
#include "norvane/alloc.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "support/test_util.h"
#include "support/velkor_output_fixture.h"

namespace {

// What the host answers: up to four values per input id, and the ids it
// fails for.  Every call is counted.
struct host_answers {
    // Keyed by the input id alone, so face 1, edge 1 and point 1 share one entry. An entry written
    // with fewer than four numbers has zeros in the rest.
    std::map<int32_t, std::array<double, 4>> values;
    std::vector<int32_t> failing;
    // An id fails when it is listed in failing or has no entry in values. The callbacks test this
    // before calling at(), which would throw for a missing id.
    bool fails(int32_t id) const
    {
        for (int32_t f : failing)
            if (f == id) return true;
        return !values.count(id);
    }
    const std::array<double, 4> &at(int32_t id) const { return values.at(id); }
};

// The user data of the maps in these tests is a pointer to the test's own host_answers. Changing
// that object after a transfer changes later answers, and it must outlive the calls made through
// the map.
const host_answers &answers(void *user_data) { return *static_cast<const host_answers *>(user_data); }

// On failure it returns -1 and leaves *size as it was, so a 0 seen later through a re-targeted map
// was written by the transfer code and not by the host.
int host_point(int32_t id, double *size, void *u)
{
    if (answers(u).fails(id)) return -1;
    *size = answers(u).at(id)[0];
    return 0;
}
// The curve parameter is ignored; the answer depends on the id alone, which keeps expected values
// independent of where on the edge they are asked.
int host_edge(int32_t id, double, double *size, void *u) { return host_point(id, size, u); }
// The uv position is never read, so a null pointer is accepted here, as the last test relies on.
int host_face(int32_t id, const double *, double *size, void *u) { return host_point(id, size, u); }
int host_four(int32_t id, double *a, double *b, double *c, double *d, void *u)
{
    if (answers(u).fails(id)) return -1;
    const auto &v = answers(u).at(id);
    *a = v[0], *b = v[1], *c = v[2], *d = v[3];
    return 0;
}
int host_two(int32_t id, double *a, double *b, void *u)
{
    if (answers(u).fails(id)) return -1;
    *a = answers(u).at(id)[0], *b = answers(u).at(id)[1];
    return 0;
}
// The count comes from the fourth stored value and the three sizes from the first three. Edge 3 of
// rule_host(), {3.0, 0.2, 2.0, 9.0}, therefore answers n = 9 with 3.0, 0.2 and 2.0.
int host_source(int32_t id, int32_t *n, double *a, double *b, double *c, void *u)
{
    if (answers(u).fails(id)) return -1;
    const auto &v = answers(u).at(id);
    *n = static_cast<int32_t>(v[3]), *a = v[0], *b = v[1], *c = v[2];
    return 0;
}
// The first stored value truncated to an integer; it serves both the edge point counts and the
// element types.
int host_count(int32_t id, int32_t *n, void *u)
{
    if (answers(u).fails(id)) return -1;
    *n = static_cast<int32_t>(answers(u).at(id)[0]);
    return 0;
}

// Function pointers may be converted to another function pointer type and back, but calling
// through the wrong type is undefined. Whoever takes the function out of a map must cast it to the
// exact signature of the map's type.
template <class F>
norvane_generic_function generic(F f)
{
    return reinterpret_cast<norvane_generic_function>(f);
}

// The model of two squares whose face 1 absorbed face 2, whose edges 1 and
// 3 are one curve, and whose corners at points 1 and 4 are one vertex.
struct transfer_test : nvtest::velkor_output_test {
    // Ids on the output side, as the re-targeted callbacks expect them. The input ids that each
    // one stands for are what the host is asked about.
    int32_t face_out = 0, edge_out = 0, point_out = 0, single_edge_out = 0;
    norvane_cad *output = nullptr;

    void SetUp() override
    {
        velkor_output_test::SetUp();
        ASSERT_NE(import("two_squares"), nullptr);
        // The absorption is built by hand in two halves that belong together: the face at index 1
        // (id 2) is flagged as removed, and the face at index 0 (id 1) lists id 2 as absorbed.
        face(1)->flags |= VELKOR_FACE_REMOVED;
        face(0)->absorbed_faces = int_array_new(2);
        ASSERT_NE(face(0)->absorbed_faces, nullptr);
        int_array_append(face(0)->absorbed_faces, 2);
        // Indices are zero-based within a face while ids start at 1, so edge(0, 0) is edge 1 and
        // edge(0, 2) is edge 3.
        velkor_edge *e1 = edge(0, 0), *e3 = edge(0, 2);
        ASSERT_GT(velkor_merge_curve_classes(model, e1->curve_id, e3->curve_id), 0);
        // Edge 1 runs from point 1, edge 3 ends at point 4 (the unit square).
        ASSERT_GT(velkor_merge_point_classes(model, e1->start_point_id, e3->end_point_id), 0);
        face_out = 1;
        // Read back after both merges, since a merge decides which class id survives. Looking the
        // class up keeps the tests independent of that choice.
        edge_out = velkor_curve_class_of(model, e1->curve_id)->id;
        point_out = velkor_point_class_of(model, e1->start_point_id)->id;
        // Edge 2 takes part in no merge, so its class stands for a single input edge.
        single_edge_out = velkor_curve_class_of(model, edge(0, 1)->curve_id)->id;
        output = norvane_cad_new(context);
        ASSERT_NE(output, nullptr);
    }

    // A host map of `type` with `function`, re-targeted (null on failure).
    norvane_sizemap *transfer(int32_t type, norvane_generic_function function, host_answers *host)
    {
        // The host's map sits on the input CAD, and the re-targeted one is made for the separate
        // output CAD. The host pointer is passed as user data, so it has to stay valid as long as
        // the returned map is called.
        norvane_sizemap *map = norvane_sizemap_new(session->cad, type, function, host);
        norvane_sizemap *made = nullptr;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void. Callers check the returned pointer themselves.
        EXPECT_EQ(velkor_transfer_cad_sizemap(model, map, output, &made), 0) << type;
        // Deleted before the result is ever called, so each test using this helper also requires
        // the re-targeted map to work without the map it was made from.
        norvane_sizemap_delete(map);
        return made;
    }
    // F must be the callback type belonging to the map's type; nothing checks the cast. The user
    // data goes out through the second argument and has to be passed back as the last argument of
    // each call.
    template <class F>
    static F callback(norvane_sizemap *map, void **user_data)
    {
        norvane_generic_function f = nullptr;
        norvane_sizemap_get_function(map, &f);
        norvane_sizemap_get_user_data(map, user_data);
        return reinterpret_cast<F>(f);
    }
};

// ---- Combination rules ---------------------------------------------------------------------

struct rule_case {
    const char *name;
    // A plain function pointer, which is enough because the lambdas in rule_cases() capture
    // nothing. Each lambda starts its outputs at -1, so a value the callback never wrote does not
    // match the expected one.
    int32_t type;
    // Asks the re-targeted map for its output id; the values answered.
    std::vector<double> (*ask)(transfer_test &t, norvane_sizemap *map);
    std::vector<double> expected;
};

// Face 1 (ids 1 and 2), edge {1, 3} and the vertex of points {1, 4} answer;
// the host knows:
host_answers rule_host()
{
    host_answers h;
    h.values[1] = {4.0, 0.1, -1.0, 5.0};  // face 1, edge 1, point 1
    h.values[2] = {2.5, 0.3, 7.0, 0.0};   // face 2 (absorbed), edge 2
    h.values[3] = {3.0, 0.2, 2.0, 9.0};   // edge 3
    h.values[4] = {0.3, 0.4, 0.0, -2.0};  // point 4
    return h;
}

std::vector<rule_case> rule_cases()
{
    using S = norvane_sizemap_iso_cad_face_function;
    return {
        {"face_size_smallest_positive", NORVANE_SIZEMAP_ISO_CAD_FACE,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             // Faces 1 and 2 answer 4.0 and 2.5, so the absorbed face decides the size.
             double size = -1;
             const double uv[2] = {0.5, 0.5};
             EXPECT_EQ(transfer_test::callback<S>(m, &u)(t.face_out, uv, &size, u), 0);
             return std::vector<double>{size};
         },
         {2.5}},
        {"edge_size_smallest_positive", NORVANE_SIZEMAP_ISO_CAD_EDGE,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             // Edges 1 and 3 answer 4.0 and 3.0. The 2.5 of edge 2 must not show up, as that edge
             // is not part of the merged curve.
             double size = -1;
             EXPECT_EQ(transfer_test::callback<norvane_sizemap_iso_cad_edge_function>(m, &u)(t.edge_out, 0.5, &size, u), 0);
             return std::vector<double>{size};
         },
         {3.0}},
        {"point_size_smallest_positive", NORVANE_SIZEMAP_ISO_CAD_POINT,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             double size = -1;
             EXPECT_EQ(transfer_test::callback<norvane_sizemap_iso_cad_point_function>(m, &u)(t.point_out, &size, u), 0);
             return std::vector<double>{size};
         },
         {0.3}},
        {"face_four_values_each_smallest_positive", NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             // Each position is combined on its own, so one result can mix both faces: 2.5 from
             // face 2, 0.1 from face 1, 7.0 from face 2 because -1.0 is skipped, and 5.0 from face
             // 1 because 0.0 is skipped.
             double v[4] = {-1, -1, -1, -1};
             transfer_test::callback<norvane_sizemap_geometric_function>(m, &u)(t.face_out, &v[0], &v[1], &v[2], &v[3], u);
             return std::vector<double>(v, v + 4);
         },
         {2.5, 0.1, 7.0, 5.0}},
        {"edge_four_values_each_smallest_positive", NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             // Edges 1 and 3 give min(4.0, 3.0), min(0.1, 0.2), then 2.0 because -1.0 is skipped,
             // then min(5.0, 9.0).
             double v[4] = {-1, -1, -1, -1};
             transfer_test::callback<norvane_sizemap_geometric_function>(m, &u)(t.edge_out, &v[0], &v[1], &v[2], &v[3], u);
             return std::vector<double>(v, v + 4);
         },
         {3.0, 0.1, 2.0, 5.0}},
        {"point_two_values_each_smallest_positive", NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             // Points 1 and 4 give min(4.0, 0.3) and min(0.1, 0.4), one value from each point.
             double v[2] = {-1, -1};
             transfer_test::callback<norvane_sizemap_geometric_cad_point_function>(m, &u)(t.point_out, &v[0], &v[1], u);
             return std::vector<double>(v, v + 2);
         },
         {0.3, 0.1}},
        {"edge_two_values_last_answer", NORVANE_SIZEMAP_ANISO_CAD_EDGE,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             // Edge 3 is asked after edge 1 and replaces its whole pair. The second value tells
             // the rules apart: the smallest positive would be 0.1, while the last answer is 0.2.
             double v[2] = {-1, -1};
             transfer_test::callback<norvane_sizemap_aniso_cad_edge_function>(m, &u)(t.edge_out, &v[0], &v[1], u);
             return std::vector<double>(v, v + 2);
         },
         {3.0, 0.2}},
        {"edge_value_set_last_answer", NORVANE_SIZEMAP_SIZE_SOURCE,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             int32_t n = -1;
             // The set is kept together as edge 3 gave it. Choosing position by position would
             // pair a count from one edge with sizes from another.
             double v[3] = {-1, -1, -1};
             transfer_test::callback<norvane_sizemap_size_source_function>(m, &u)(t.edge_out, &n, &v[0], &v[1], &v[2], u);
             return std::vector<double>{double(n), v[0], v[1], v[2]};
         },
         {9.0, 3.0, 0.2, 2.0}},
        {"edge_integer_last_answer", NORVANE_SIZEMAP_CAD_EDGE_POINT_COUNT,
         [](transfer_test &t, norvane_sizemap *m) {
             void *u = nullptr;
             int32_t n = -1;
             transfer_test::callback<norvane_sizemap_cad_edge_point_count_function>(m, &u)(t.edge_out, &n, u);
             return std::vector<double>{double(n)};
         },
         {3.0}},
    };
}

// Pairs each map type with a host function of the matching signature. Types without a case of
// their own get host_count, which also lets the tests build maps of types that are refused and
// whose function is then not called.
norvane_generic_function host_of(int32_t type)
{
    switch (type) {
    case NORVANE_SIZEMAP_ISO_CAD_FACE: return generic(host_face);
    case NORVANE_SIZEMAP_ISO_CAD_EDGE: return generic(host_edge);
    case NORVANE_SIZEMAP_ISO_CAD_POINT: return generic(host_point);
    case NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE:
    case NORVANE_SIZEMAP_GEOMETRIC_CAD_EDGE: return generic(host_four);
    case NORVANE_SIZEMAP_GEOMETRIC_CAD_POINT:
    case NORVANE_SIZEMAP_ANISO_CAD_EDGE: return generic(host_two);
    case NORVANE_SIZEMAP_SIZE_SOURCE: return generic(host_source);
    default: return generic(host_count);
    }
}

// Adds the parameter on top of the shared fixture, so that transfer_test itself stays usable for
// the plain TEST_F tests.
class transfer_rules : public transfer_test, public ::testing::WithParamInterface<rule_case> {};

TEST_P(transfer_rules, combine_the_answers_of_the_input_ids)
{
    const rule_case &c = GetParam();
    host_answers host = rule_host();
    norvane_sizemap *map = transfer(c.type, host_of(c.type), &host);
    ASSERT_NE(map, nullptr);
    int32_t type = 0;
    norvane_sizemap_get_type(map, &type);
    EXPECT_EQ(type, c.type);
    // Exact comparison of doubles is right here: the rules select among the host's values and do
    // no arithmetic on them.
    EXPECT_EQ(c.ask(*this, map), c.expected);
    // A host that fails for every input id: every value 0, status 0.
    host.failing = {1, 2, 3, 4};
    // The same map is asked again without a new transfer, because it reaches the host through the
    // pointer and sees the changed failing list at once.
    const std::vector<double> none = c.ask(*this, map);
    for (double v : none) EXPECT_EQ(v, 0.0);
    norvane_sizemap_delete(map);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(types, transfer_rules, ::testing::ValuesIn(rule_cases()),
                         [](const ::testing::TestParamInfo<rule_case> &info) { return std::string(info.param.name); });

TEST_F(transfer_test, the_element_type_is_the_last_answer_and_its_status)
{
    host_answers host;
    host.values[1] = {0.0};
    host.values[2] = {1.0};
    norvane_element_generation_map *map = norvane_element_generation_map_new(
        session->cad, NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE, generic(host_count), &host);
    norvane_element_generation_map *made = nullptr;
    ASSERT_EQ(velkor_transfer_cad_element_generation_map(model, map, output, &made), 0);
    norvane_generic_function f = nullptr;
    void *u = nullptr;
    norvane_element_generation_map_get_function(made, &f);
    norvane_element_generation_map_get_user_data(made, &u);
    auto callback = reinterpret_cast<norvane_element_generation_cad_face_function>(f);
    int32_t element = -1;
    // Face 1 answers 0 and then face 2 answers 1. The later answer overwrites the earlier one,
    // with no rule preferring one element type.
    EXPECT_EQ(callback(face_out, &element, u), 0);
    EXPECT_EQ(element, 1);  // face 2, met last
    host.failing = {2};
    // Face 1 still succeeds with 0, then face 2 fails without writing. Value and status can thus
    // come from different faces, unlike the size maps, where a failing id does not make the call
    // fail.
    EXPECT_EQ(callback(face_out, &element, u), -1);  // the last call's status
    EXPECT_EQ(element, 0);                            // face 1's answer
    EXPECT_EQ(callback(99, &element, u), 0);          // an id standing for nothing
    EXPECT_EQ(element, 0);
    norvane_element_generation_map_delete(made);
    // Only per-face maps are carried over.
    norvane_element_generation_map *other = norvane_element_generation_map_new(session->cad, 1, generic(host_count), &host);
    // The variable made was last set to the map deleted above, so the null expected next shows
    // that a refused transfer also writes its output.
    EXPECT_EQ(velkor_transfer_cad_element_generation_map(model, other, output, &made), -1);
    EXPECT_EQ(made, nullptr);
    norvane_element_generation_map_delete(other);
    norvane_element_generation_map_delete(map);
}

TEST_F(transfer_test, an_edge_of_one_input_edge_and_a_split_vertex)
{
    host_answers host = rule_host();
    // Both maps are made before the model is changed and deleted below, so they hold the classes
    // as they are at this point.
    norvane_sizemap *edges = transfer(NORVANE_SIZEMAP_ISO_CAD_EDGE, generic(host_edge), &host);
    norvane_sizemap *points = transfer(NORVANE_SIZEMAP_ISO_CAD_POINT, generic(host_point), &host);
    void *u = nullptr;
    double size = -1;
    callback<norvane_sizemap_iso_cad_edge_function>(edges, &u)(single_edge_out, 0.0, &size, u);
    EXPECT_EQ(size, 2.5);  // edge 2 alone
    // A vertex made by a repair step stands for no input point.
    const int32_t split = velkor_new_point_class(model, edge(0, 1));
    ASSERT_GT(split, 0);
    velkor_model_delete(session->model);  // the wrappers copy what they need
    // Both pointers are cleared so that nothing run later, such as the fixture's teardown, reaches
    // the deleted model.
    session->model = model = nullptr;
    size = -1;
    callback<norvane_sizemap_iso_cad_point_function>(points, &u)(split, &size, u);
    // The size was reset to -1 first, so the callback really stored 0 for an id with no input
    // point.
    EXPECT_EQ(size, 0.0);
    size = -1;
    callback<norvane_sizemap_iso_cad_point_function>(points, &u)(point_out, &size, u);
    EXPECT_EQ(size, 0.3);
    norvane_sizemap_delete(edges);
    norvane_sizemap_delete(points);
}

TEST_F(transfer_test, the_faces_and_edges_of_a_periodicity_group_answer_alike)
{
    // Replaces the model from SetUp(), so the ids recorded there do not apply in this test and it
    // looks up its own.
    ASSERT_NE(import("box"), nullptr);
    // Faces 1 and 2 (x = 0, x = 2) in one group, and the first edge records
    // of faces 1 and 2 (edges of ids a and b) in one edge group.
    auto *context = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    ASSERT_NE(context, nullptr);
    model->periodicity = context;
    context->face_link_members = multimap_new(2, 2);
    context->edge_link_members = multimap_new(2, 2);
    ASSERT_TRUE(context->face_link_members && context->edge_link_members);
    const int32_t group = 1;
    // Group 1 is the key and the members are the values: face ids in one multimap, curve ids in
    // the other. The edge size map has to get from a curve to the input edges of the other curves
    // in its group.
    for (int32_t f : {1, 2}) multimap_insert(context->face_link_members, &group, &f);
    for (int32_t f : {0, 1}) multimap_insert(context->edge_link_members, &group, &edge(f, 0)->curve_id);
    int32_t a = 0, b = 0;
    norvane_cad_edge_get_id(edge(0, 0)->cad_edge, &a);
    norvane_cad_edge_get_id(edge(1, 0)->cad_edge, &b);
    // With equal ids the second assignment to host.values would overwrite the first, and the group
    // would have only one answer to combine.
    ASSERT_NE(a, b);
    host_answers host;
    // Gives each id its own number as its size; the two grouped edges are overwritten afterwards,
    // so this loop has to come first.
    for (int32_t id = 1; id <= 12; ++id) host.values[id] = {double(id)};
    host.values[a] = {7.0};
    host.values[b] = {6.0};
    norvane_sizemap *faces = transfer(NORVANE_SIZEMAP_ISO_CAD_FACE, generic(host_face), &host);
    norvane_sizemap *edges = transfer(NORVANE_SIZEMAP_ISO_CAD_EDGE, generic(host_edge), &host);
    void *u = nullptr;
    const double uv[2] = {0, 0};
    for (int32_t f : {1, 2, 3}) {
        double size = -1;
        callback<norvane_sizemap_iso_cad_face_function>(faces, &u)(f, uv, &size, u);
        // Faces 1 and 2 both answer min(1, 2) = 1. Face 3 is in no group and keeps its own 3,
        // which shows that the sharing stops at the group.
        EXPECT_EQ(size, f == 3 ? 3.0 : 1.0) << f;
    }
    for (int32_t f : {0, 1}) {
        double size = -1;
        callback<norvane_sizemap_iso_cad_edge_function>(edges, &u)(edge(f, 0)->curve_id, 0.0, &size, u);
        // The edges answer 7 and 6, so both curves report 6 whichever of them is asked.
        EXPECT_EQ(size, 6.0);
    }
    norvane_sizemap_delete(faces);
    norvane_sizemap_delete(edges);
}

TEST_F(transfer_test, every_allocation_failure_gives_minus_five_and_leaves_nothing)
{
    host_answers host = rule_host();
    for (int32_t type : {NORVANE_SIZEMAP_ISO_CAD_FACE, NORVANE_SIZEMAP_ISO_CAD_EDGE, NORVANE_SIZEMAP_ISO_CAD_POINT}) {
        norvane_sizemap *map = norvane_sizemap_new(session->cad, type, host_of(type), &host);
        ASSERT_NE(map, nullptr);
        // Counted after the host's map exists, so that any difference later comes from the
        // transfer alone.
        const int64_t live = norvane_alloc_test_live_blocks();
        int64_t failures = 0;
        // The body is run again for successive allocation failures and returns true once the
        // transfer succeeds. It must leave no state behind, or the next run would start from a
        // different block count.
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            norvane_sizemap *made = nullptr;
            const int result = velkor_transfer_cad_sizemap(model, map, output, &made);
            if (result != 0) {
                ++failures;
                EXPECT_EQ(result, -5);
                EXPECT_EQ(made, nullptr);
            }
            // Does nothing on the failing runs, where made is null, and frees the new map on the
            // successful one. The block count must be back at its start in both cases.
            norvane_sizemap_delete(made);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return result == 0;
        });
        EXPECT_GT(met, 2);
        // Equal counts mean that each injected failure was reported as an error, and none was
        // swallowed into a seemingly complete map.
        EXPECT_EQ(failures, met);
        norvane_sizemap_delete(map);
    }
}

TEST_F(transfer_test, eight_threads_get_the_answers_of_one)
{
    host_answers host = rule_host();
    for (int32_t id = 5; id <= 12; ++id) host.values[id] = {1.0 + id};
    norvane_sizemap *map = transfer(NORVANE_SIZEMAP_ISO_CAD_EDGE, generic(host_edge), &host);
    void *u = nullptr;
    // The qualified name is needed because the local variable hides the fixture's function of the
    // same name from its own initialiser on.
    auto callback = transfer_test::callback<norvane_sizemap_iso_cad_edge_function>(map, &u);
    // Two more than the number of curve classes, so the ids run from 0 to one past the count and
    // include values outside the range 1 to count.
    const int32_t ids = model->curve_class_count + 2;
    std::vector<double> sequential(static_cast<size_t>(ids));
    // The reference starts at 0.0 while the threads start from -1, so an id whose output was left
    // unwritten would be counted as wrong.
    for (int32_t id = 0; id < ids; ++id) callback(id, 0.25, &sequential[static_cast<size_t>(id)], u);
    constexpr int kThreads = 8;
    constexpr int kCalls = 100000;
    // One int for each thread, written by that thread alone. A vector<bool> would pack the flags
    // into shared words and make these writes a data race.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            for (int i = 0; i < kCalls; ++i) {
                // The offset k makes the threads ask for different ids at the same step. The
                // largest value, 99999 * 7 + 7 = 700000, fits easily in an int.
                const int32_t id = (i * 7 + k) % ids;
                double size = -1;
                callback(id, 0.25, &size, u);
                wrong[static_cast<size_t>(k)] += size != sequential[static_cast<size_t>(id)];
            }
        });
    // The counters are read only after all threads are joined, which makes their final values
    // visible here without locks or atomics.
    for (std::thread &t : threads) t.join();
    for (int k = 0; k < kThreads; ++k) EXPECT_EQ(wrong[static_cast<size_t>(k)], 0) << k;
    norvane_sizemap_delete(map);
}

// ---- Through the session -----------------------------------------------------------------------

struct session_transfer_test : nvtest::velkor_records_test {
    host_answers host;
    norvane_cad *input = nullptr;

    // Runs the session on the unit square and takes its CAD result.
    norvane_cad *run(bool process)
    {
        input = nvtest::make_unit_square(context);
        session->cad = input;
        if (!process) {
            EXPECT_EQ(velkor_set_option(session, "process_topology", "0"), 0);
        }
        EXPECT_EQ(velkor_run(session), 0);
        return velkor_get_cad(session);
    }
    // Goes through the session's entry point, which reports failure by a null return and
    // session->result_status. The source map is deleted at once, so the returned map must not need
    // it.
    norvane_sizemap *carry(int32_t type, void *model_of_map = nullptr)
    {
        norvane_sizemap *map = norvane_sizemap_new(model_of_map ? model_of_map : input, type, host_of(type), &host);
        EXPECT_NE(map, nullptr);
        norvane_sizemap *made = velkor_transfer_sizemap(session, map);
        norvane_sizemap_delete(map);
        return made;
    }
};

TEST_F(session_transfer_test, maps_not_carried_over_give_null_with_their_status)
{
    norvane_cad *result = run(true);
    ASSERT_NE(result, nullptr);
    EXPECT_NE(result, input);
    EXPECT_EQ(session->result_cad, result);
    // Types outside the carried set: the map itself can be created, but the transfer refuses it
    // and records -1.
    for (int32_t type : {7, 9, 13, 14}) {
        EXPECT_EQ(carry(type), nullptr) << type;
        EXPECT_EQ(session->result_status, -1) << type;
    }
    // A mesh size map, without a mesh-to-CAD context.
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(carry(NORVANE_SIZEMAP_ISO_MESH_VERTEX, mesh), nullptr);
    EXPECT_EQ(session->result_status, -1);
    norvane_mesh_delete(mesh);
    // A carried type, on the result.
    norvane_sizemap *made = carry(NORVANE_SIZEMAP_ISO_CAD_FACE);
    ASSERT_NE(made, nullptr);
    // The status belongs to the latest call: it returns to 0 here after the refusals above.
    EXPECT_EQ(session->result_status, 0);
    void *on = nullptr;
    norvane_sizemap_get_model(made, &on);
    EXPECT_EQ(on, result);
    norvane_sizemap_delete(made);
    // Nothing without a result or a map.
    session->result_cad = nullptr;
    EXPECT_EQ(carry(NORVANE_SIZEMAP_ISO_CAD_FACE), nullptr);
    EXPECT_EQ(velkor_transfer_sizemap(session, nullptr), nullptr);
    EXPECT_EQ(session->result_status, -1);
    EXPECT_EQ(velkor_transfer_sizemap(nullptr, nullptr), nullptr);
}

TEST_F(session_transfer_test, the_periodic_faces_of_the_input_answer_alike)
{
    // Does not use run(), which would build the unit square. The member input still has to be set,
    // since carry() creates its maps on it.
    input = nvtest::make_periodic_squares(context);
    session->cad = input;
    ASSERT_EQ(velkor_run(session), 0);
    ASSERT_NE(session->model->periodicity, nullptr);
    ASSERT_NE(velkor_get_cad(session), nullptr);
    host.values[1] = {0.05};  // face 1 only; face 2 is its periodic image
    norvane_sizemap *made = carry(NORVANE_SIZEMAP_ISO_CAD_FACE);
    ASSERT_NE(made, nullptr);
    norvane_generic_function f = nullptr;
    void *u = nullptr;
    norvane_sizemap_get_function(made, &f);
    norvane_sizemap_get_user_data(made, &u);
    const double uv[2] = {0.5, 0.5};
    for (int32_t face : {1, 2}) {
        double size = -1;
        reinterpret_cast<norvane_sizemap_iso_cad_face_function>(f)(face, uv, &size, u);
        // The host fails for face 2, yet both faces answer 0.05: a failing member of a group is
        // passed over, and the remaining answer holds for the whole group.
        EXPECT_EQ(size, 0.05) << face;
    }
    norvane_sizemap_delete(made);
}

TEST_F(session_transfer_test, without_processing_the_maps_call_the_host_unchanged)
{
    norvane_cad *result = run(false);
    ASSERT_EQ(result, input);
    host.values[1] = {0.5};
    norvane_sizemap *made = carry(NORVANE_SIZEMAP_ISO_CAD_FACE);
    ASSERT_NE(made, nullptr);
    norvane_generic_function f = nullptr;
    void *u = nullptr;
    norvane_sizemap_get_function(made, &f);
    norvane_sizemap_get_user_data(made, &u);
    // The map holds the host's own function and user data, with no wrapper between: the output ids
    // are the input ids here, so there is nothing to combine.
    EXPECT_EQ(f, generic(host_face));
    EXPECT_EQ(u, &host);
    norvane_sizemap_delete(made);
    norvane_element_generation_map *map =
        norvane_element_generation_map_new(input, NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE, generic(host_count), &host);
    norvane_element_generation_map *moved = velkor_transfer_element_generation_map(session, map);
    ASSERT_NE(moved, nullptr);
    norvane_element_generation_map_get_function(moved, &f);
    EXPECT_EQ(f, generic(host_count));
    norvane_element_generation_map_delete(moved);
    norvane_element_generation_map_delete(map);
    // The host's map and function are untouched: the host's map still
    // answers.
    double size = -1;
    EXPECT_EQ(host_face(1, nullptr, &size, &host), 0);
    EXPECT_EQ(size, 0.5);
}

}  // namespace
