// The periodicity step of the classic core input: classes of periodic
// vertices, edges and faces, the relative orientation of periodic edges and
// its closure, the coorientation of every face edge use, the checks for
// missing periodicity information, and the views the classic core mesher
// reads.  Models are built through the public CAD interface and read by the
// session's core input.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "classic/input/periodicity.h"
#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/workspace.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/core_input.h"
#include "session/session_internal.h"
#include "support/leak_fixture.h"
#include "support/models.h"
#include "support/test_util.h"

namespace {

using pair_values = std::map<std::pair<int32_t, int32_t>, int32_t>;

struct periodicity : nvtest::leak_fixture {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    norvane_cad *cad = nullptr;
    std::vector<std::string> messages;

    static int collect(norvane_message *message, void *user)
    {
        const char *text = nullptr;
        norvane_message_get_text(message, &text);
        static_cast<periodicity *>(user)->messages.emplace_back(text ? text : "");
        return 0;
    }
    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        norvane_context_set_message_callback(context, collect, this);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override
    {
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        nvtest::leak_fixture::TearDown();
    }
    void use(norvane_cad *model)
    {
        cad = model;
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    }
    int build() { return tarnel_build_core_input(session); }
    classic_tables &T() { return *session->services->tables; }
    tvw *w() { return session->workspace; }
    bool sent(const std::string &text) const
    {
        for (const std::string &m : messages)
            if (m == text) return true;
        return false;
    }
    int32_t edge_number(int32_t id)
    {
        int32_t e = 0;
        EXPECT_TRUE(int_map_find(T().edge_number_map, id, &e)) << id;
        return e;
    }
    int32_t vertex(int32_t point_id)
    {
        int32_t v = 0;
        EXPECT_TRUE(int_map_find(T().point_vertex_map, point_id, &v)) << point_id;
        return v;
    }
    static int32_t class_of(const int_map *map, int32_t x)
    {
        int32_t c = 0;
        return map && int_map_find(map, x, &c) ? c : 0;
    }
    static std::vector<int32_t> members(const multimap *classes, int32_t c)
    {
        std::vector<int32_t> out;
        const int32_t row = classes ? key_index_find(classes->keys, &c) : 0;
        for (int32_t i = 1; row && i <= multimap_count(classes, row); ++i) {
            int32_t *value = nullptr;
            if (multimap_get(classes, row, i, &value)) out.push_back(*value);
        }
        return out;
    }
    pair_values orientations()
    {
        pair_values out;
        const pair_map *m = T().orient_per;
        if (!m) return out;
        for (int32_t e = 1; e <= m->table->count; ++e)
            out[{m->table->pairs[2 * e], m->table->pairs[2 * e + 1]}] = m->values[e];
        return out;
    }
    norvane_cad_edge *handle(int32_t face, int32_t position)
    {
        norvane_cad_face *f = nullptr;
        norvane_cad_edge *e = nullptr;
        EXPECT_EQ(norvane_cad_get_face(cad, face, &f), 0);
        EXPECT_EQ(norvane_cad_face_get_edge(f, position, &e), 0);
        return e;
    }
};

TEST_F(periodicity, a_model_without_declarations_gets_no_table)
{
    use(nvtest::make_two_squares(context));
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(T().has_periodicity, 0);
    EXPECT_EQ(T().coorientation_map, nullptr);
    EXPECT_EQ(T().orient_per, nullptr);
    EXPECT_EQ(T().point_class_map, nullptr);
    EXPECT_EQ(T().edge_classes, nullptr);
    EXPECT_EQ(T().face_classes, nullptr);
    EXPECT_EQ(T().classic_edge_periodicities, nullptr);
    EXPECT_EQ(session->services->periodic_partner, nullptr);
    EXPECT_EQ(session->services->edge_pair_orientation, nullptr);
}

TEST_F(periodicity, periodic_squares_pair_their_faces_edges_and_points)
{
    use(nvtest::make_periodic_squares(context));
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(T().has_periodicity, 1);
    EXPECT_EQ(T().face_periodicity_size, 2);  // (1, 2) answered from both faces
    EXPECT_EQ(T().edge_periodicity_size, 8);
    for (auto *table : {T().point_classes, T().edge_classes, T().face_classes, T().classic_edge_periodicities})
        EXPECT_NE(table, nullptr);
    EXPECT_NE(T().classic_edge_periodicity_map, nullptr);
    EXPECT_NE(T().classic_face_periodicity_map, nullptr);
    // one face class with both faces
    const int32_t fc = class_of(T().face_class_map, 1);
    EXPECT_EQ(fc, 1);
    EXPECT_EQ(class_of(T().face_class_map, 2), fc);
    EXPECT_EQ(members(T().face_classes, fc).size(), 2u);
    // edge e with its image e + 4, a class each, oriented alike both ways
    const pair_values o = orientations();
    for (int32_t id = 1; id <= 4; ++id) {
        const int32_t a = edge_number(id), b = edge_number(id + 4);
        const int32_t c = class_of(T().edge_class_map, a);
        EXPECT_NE(c, 0);
        EXPECT_EQ(class_of(T().edge_class_map, b), c);
        EXPECT_EQ(members(T().edge_classes, c).size(), 2u);
        ASSERT_TRUE(o.count({a, b})) << id;
        EXPECT_EQ(o.at({a, b}), 1);
        EXPECT_EQ(o.at({b, a}), 1);
        const int32_t p = vertex(id), q = vertex(id + 4);
        EXPECT_NE(class_of(T().point_class_map, p), 0);
        EXPECT_EQ(class_of(T().point_class_map, p), class_of(T().point_class_map, q));
    }
    EXPECT_EQ(o.size(), 8u);  // the closure adds nothing between classes of two
    // the core input points the services' views at the classes
    const tvs_services &s = *session->services;
    EXPECT_EQ(s.has_periodicity, 1);
    EXPECT_EQ(s.periodic_faces, T().face_class_map);
    EXPECT_EQ(s.face_classes.count, 1);
    EXPECT_EQ(s.edge_classes.count, 4);
    EXPECT_EQ(s.point_classes.count, 4);
    for (int32_t m = 0; m < s.edge_classes.start[5]; ++m) EXPECT_EQ(s.edge_classes.orientation[m], 1);
    // each face edge use has its coorientation
    for (int32_t f = 1; f <= 2; ++f)
        for (int32_t j = 1; j <= 4; ++j) EXPECT_EQ(tarnel_coorientation(&T(), f, j), 1) << f << " " << j;
}

// Three squares in a row: edge 1 of face 1 ~ edge 5 of face 2 with the first
// orientation, edge 5 ~ edge 9 of face 3 with the second.
TEST_F(periodicity, the_closure_composes_the_orientations)
{
    const struct {
        int32_t ab, bc;
    } cases[] = {{1, -1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.ab) + " " + std::to_string(c.bc));
        use(nvtest::make_square_row(context, 3));
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 2, 5, c.ab), 0);
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 2, 5, 3, 9, c.bc), 0);
        ASSERT_EQ(build(), 0);
        const int32_t a = edge_number(1), b = edge_number(5), cc = edge_number(9);
        const pair_values o = orientations();
        ASSERT_TRUE(o.count({a, cc}));
        EXPECT_EQ(o.at({a, cc}), c.ab * c.bc);
        EXPECT_EQ(o.at({cc, a}), c.ab * c.bc);
        EXPECT_EQ(o.at({a, b}), c.ab);
        EXPECT_EQ(o.at({cc, b}), c.bc);
        EXPECT_EQ(o.size(), 6u);
        // one edge class of the three
        const int32_t k = class_of(T().edge_class_map, a);
        EXPECT_EQ(members(T().edge_classes, k).size(), 3u);
        norvane_tarnel_session_delete(session);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
}

// A chain of six bottom edges, each periodic with the next: the closure
// gives every ordered pair of the class the product of the signs between.
TEST_F(periodicity, the_closure_of_a_chain_relates_every_pair)
{
    constexpr int32_t n = 6;
    const int32_t signs[n - 1] = {1, -1, -1, 1, -1};
    use(nvtest::make_square_row(context, n));
    for (int32_t k = 1; k < n; ++k)
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, k, 4 * k - 3, k + 1, 4 * k + 1, signs[k - 1]), 0);
    ASSERT_EQ(build(), 0);
    const pair_values o = orientations();
    EXPECT_EQ(o.size(), static_cast<size_t>(n * (n - 1)));
    for (int32_t i = 1; i <= n; ++i)
        for (int32_t j = 1; j <= n; ++j) {
            if (i == j) continue;
            int32_t expected = 1;
            for (int32_t k = std::min(i, j); k < std::max(i, j); ++k) expected *= signs[k - 1];
            const std::pair<int32_t, int32_t> key{edge_number(4 * i - 3), edge_number(4 * j - 3)};
            ASSERT_TRUE(o.count(key)) << i << " " << j;
            EXPECT_EQ(o.at(key), expected) << i << " " << j;
        }
}

TEST_F(periodicity, the_closure_is_traced_at_verbosity_100)
{
    use(nvtest::make_square_row(context, 3));
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 2, 5, 1), 0);
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 2, 5, 3, 9, -1), 0);
    w()->env.verb = 100;
    ASSERT_EQ(build(), 0);
    EXPECT_TRUE(sent("closure iteration : 1\n"));
    EXPECT_TRUE(sent("closure iteration : 2\n"));
    EXPECT_FALSE(sent("closure iteration : 3\n"));
    EXPECT_TRUE(sent("coorient : (1, 1) = 1\n"));
    EXPECT_TRUE(sent("ajout : 12 -> (3, 4)\n"));
}

// A declared orientation is taken as it is; an edge pair declared without
// one gets it from the point periodicities of the partner's first extremity.
TEST_F(periodicity, an_orientation_is_declared_or_comes_from_the_points)
{
    const struct {
        int32_t declared;
        int32_t image_of_1;  // the point of edge 5 periodic with point 1
        int32_t expected;
    } cases[] = {{0, 5, 1}, {0, 6, -1}, {-1, 5, -1}, {1, 6, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.declared) + " " + std::to_string(c.image_of_1));
        use(nvtest::make_square_row(context, 2));
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 2, 5, c.declared), 0);
        ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 1, 5, c.image_of_1), 0);
        ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 2, 5, c.image_of_1 == 5 ? 6 : 5), 0);
        w()->env.verb = 100;
        ASSERT_EQ(build(), 0);
        const int32_t a = edge_number(1), b = edge_number(5);
        const pair_values o = orientations();
        ASSERT_TRUE(o.count({a, b}));
        EXPECT_EQ(o.at({a, b}), c.expected);
        EXPECT_EQ(o.at({b, a}), c.expected);
        // only a value found through the points is traced
        EXPECT_EQ(sent("orient_per between (" + std::to_string(a) + ", " + std::to_string(b) + ") : " +
                       std::to_string(c.expected) + "\n"),
                  c.declared == 0);
        norvane_tarnel_session_delete(session);
        messages.clear();
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
}

TEST_F(periodicity, missing_orientation_information_is_reported)
{
    // an open partner without point periodicities
    use(nvtest::make_square_row(context, 2));
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 2, 5, 0), 0);
    EXPECT_EQ(build(), -1);
    EXPECT_TRUE(sent("ERROR, misses some periodicity information\n"));
    EXPECT_NE(session->state, TARNEL_STATE_CLASSIC_INPUT);
}

TEST_F(periodicity, closed_partners_without_orientation_are_reported)
{
    // the bottom and top circles of the cylinder, both closed
    use(nvtest::make_cylinder(context));
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 1, 2, 0), 0);
    EXPECT_EQ(build(), -1);
    const int32_t bottom = edge_number(1), top = edge_number(2);
    // the first member of the class is the first edge met, the bottom one
    EXPECT_TRUE(sent("WARNING : misses orientation between closed edges " + std::to_string(top) + " and " +
                     std::to_string(bottom) + "\n"));
}

TEST_F(periodicity, a_face_pair_missing_an_edge_periodicity_is_reported)
{
    use(nvtest::make_square_row(context, 2));
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 2), 0);
    for (int32_t e = 1; e <= 3; ++e) ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, e, 2, e + 4, 1), 0);
    EXPECT_EQ(build(), -1);
    // the class's first member in the order of its values, then the other
    const std::vector<int32_t> faces = members(T().face_classes, 1);
    ASSERT_EQ(faces.size(), 2u);
    const std::string text = "Error, misses some periodicity information between face " + std::to_string(faces[0]) +
                             " and " + std::to_string(faces[1]) + "\n";
    EXPECT_TRUE(sent(text));
    // with the fourth the check passes
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 4, 2, 8, 1), 0);
    messages.clear();
    EXPECT_EQ(build(), 0);
    EXPECT_FALSE(sent(text));
}

// Points 1 ~ 9 and 2 ~ 10 open two classes on face 1; point 5 of face 2,
// periodic with 9 and 10, opens a third class into which both are emptied.
TEST_F(periodicity, a_point_between_two_classes_merges_them_into_a_new_one)
{
    use(nvtest::make_square_row(context, 3));
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 1, 9, 9), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 2, 9, 10), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 5, 5, 9, 9), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 5, 5, 9, 10), 0);
    ASSERT_EQ(build(), 0);
    const int32_t merged = class_of(T().point_class_map, vertex(5));
    EXPECT_EQ(merged, 3);
    for (int32_t id : {1, 2, 9, 10}) EXPECT_EQ(class_of(T().point_class_map, vertex(id)), merged) << id;
    EXPECT_TRUE(members(T().point_classes, 1).empty());
    EXPECT_TRUE(members(T().point_classes, 2).empty());
    EXPECT_EQ(members(T().point_classes, merged).size(), 5u);
    // the flattened lists keep the empty classes
    tvs_services services{};
    ASSERT_EQ(tarnel_periodicity_services(&services, &T()), 0);
    ASSERT_EQ(services.point_classes.count, 3);
    EXPECT_EQ(services.point_classes.start[2], services.point_classes.start[1]);
    EXPECT_EQ(services.point_classes.start[3], services.point_classes.start[1]);
    EXPECT_EQ(services.point_classes.start[4] - services.point_classes.start[3], 5);
}

// The shared edge of two squares, run up on face 1 and down on face 2.  The
// uses of a CAD edge are read in the order of the use map, where (2, 4)
// comes before (1, 2): the reference is the first use with a declared
// coorientation, else (2, 4) with +1.
TEST_F(periodicity, coorientations_follow_the_geometry_of_each_use)
{
    const struct {
        int32_t first, second;  // declared coorientations of the two uses
        int32_t up;             // the value of (1, 2)
        bool reported;
    } cases[] = {{1, -1, 1, false}, {0, 0, -1, false}, {1, 1, -1, true}, {0, -1, 1, false}, {1, 0, 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
        use(nvtest::make_two_squares(context));
        ASSERT_EQ(norvane_cad_edge_set_coorientation(handle(1, 2), c.first), 0);
        ASSERT_EQ(norvane_cad_edge_set_coorientation(handle(2, 4), c.second), 0);
        ASSERT_EQ(build(), 0);
        ASSERT_EQ(tarnel_set_coorientations(w(), &T()), 0);
        const int32_t up = tarnel_coorientation(&T(), 1, 2), down = tarnel_coorientation(&T(), 2, 4);
        EXPECT_EQ(up * down, -1);
        EXPECT_EQ(up, c.up);
        EXPECT_EQ(sent("Error in the definition of coorientation between edge (2, 4) and (1, 2)\n"), c.reported);
        for (int32_t j : {1, 3, 4}) EXPECT_EQ(tarnel_coorientation(&T(), 1, j), 1);
        norvane_tarnel_session_delete(session);
        messages.clear();
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
}

// The sector pair: face 2's edges 3, 5, 6, 7 are the images of face 1's 1, 2,
// 3, 4, the ray edge 3 is shared, so that 1 ~ 3 ~ 6 is one class.
TEST_F(periodicity, the_sector_pair_closes_its_ray_class)
{
    use(nvtest::make_sector_pair(context));
    w()->env.verb = 100;
    ASSERT_EQ(build(), 0);
    int iterations = 0;
    for (const std::string &m : messages) iterations += m.rfind("closure iteration : ", 0) == 0;
    const int32_t e1 = edge_number(1), e3 = edge_number(3), e6 = edge_number(6);
    const int32_t k = class_of(T().edge_class_map, e1);
    EXPECT_EQ(class_of(T().edge_class_map, e3), k);
    EXPECT_EQ(class_of(T().edge_class_map, e6), k);
    const pair_values o = orientations();
    ASSERT_TRUE(o.count({e1, e6}));
    ASSERT_TRUE(o.count({e6, e1}));
    EXPECT_EQ(o.at({e1, e6}), o.at({e1, e3}) * o.at({e3, e6}));
    // the views: the partner face and the correspondence of the face edges
    tvs_services services{};
    ASSERT_EQ(tarnel_periodicity_services(&services, &T()), 0);
    EXPECT_EQ(services.has_periodicity, 1);
    EXPECT_EQ(services.periodic_faces, T().face_class_map);
    EXPECT_EQ(services.face_classes.count, 1);
    EXPECT_EQ(tarnel_periodic_partner_face(&T(), 1), 2);
    EXPECT_EQ(tarnel_periodic_partner_face(&T(), 2), 1);
    for (int32_t m = services.edge_classes.start[k]; m < services.edge_classes.start[k + 1]; ++m)
        EXPECT_NE(services.edge_classes.orientation[m], 0);
    // every edge of face 2 has its partner on face 1, running alike: the
    // rotation maps each edge of face 1 onto its image with its direction
    norvane_cad_face *f2 = nullptr;
    int32_t nc = 0;
    ASSERT_EQ(norvane_cad_get_face(cad, 2, &f2), 0);
    ASSERT_EQ(norvane_cad_face_get_edge_count(f2, &nc), 0);
    for (int32_t j = 1; j <= nc; ++j) {
        int32_t position = 0, orientation = 0;
        ASSERT_EQ(tarnel_periodic_edge_partner(&T(), cad, 2, j, 1, &position, &orientation), 1) << j;
        EXPECT_EQ(orientation, 1) << j;
        int32_t id = 0, partner = 0;
        ASSERT_EQ(norvane_cad_edge_get_id(handle(2, j), &id), 0);
        ASSERT_EQ(norvane_cad_edge_get_id(handle(1, position), &partner), 0);
        EXPECT_NE(id, partner);
    }
    // the session's hooks answer the same
    const tvs_services &h = *session->services;
    ASSERT_NE(h.periodic_partner, nullptr);
    ASSERT_NE(h.edge_orientation, nullptr);
    ASSERT_NE(h.edge_pair_orientation, nullptr);
    EXPECT_EQ(h.periodic_partner(h.size_user, 2), 1);
    EXPECT_EQ(h.edge_orientation(h.size_user, 1, 1), tarnel_coorientation(&T(), 1, 1));
    int32_t value = 0;
    EXPECT_EQ(h.edge_pair_orientation(h.size_user, e1, e6, &value), 1);
    EXPECT_EQ(value, o.at({e1, e6}));
    EXPECT_EQ(h.edge_pair_orientation(h.size_user, e1, e1, &value), 0);
    RecordProperty("orient_per_entries", static_cast<int>(o.size()));
    RecordProperty("closure_iterations", iterations);
}

TEST_F(periodicity, a_second_build_and_the_release_leave_nothing)
{
    use(nvtest::make_periodic_squares(context));
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(T().has_periodicity, 1);
    tvs_services services{};
    ASSERT_EQ(tarnel_periodicity_services(&services, &T()), 0);
    tarnel_free_core_input(session);
    EXPECT_EQ(session->services->periodic_faces, nullptr);
    EXPECT_EQ(session->services->edge_classes.members, nullptr);
    tarnel_free_periodicity(&T());
    EXPECT_EQ(T().has_periodicity, 0);
    EXPECT_EQ(T().orient_per, nullptr);
    EXPECT_EQ(T().coorientation_map, nullptr);
    EXPECT_EQ(T().edge_class_list.members, nullptr);
    tarnel_free_periodicity(nullptr);
}

TEST(periodicity_memory, a_failed_allocation_is_minus_5_and_leaks_nothing)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_context_set_banner(context, 0);
    norvane_cad *cad = nvtest::make_sector_pair(context);
    ASSERT_NE(cad, nullptr);
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const long long live = norvane_alloc_test_live_blocks();
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        if (!session) return false;
        int status = norvane_tarnel_set_cad(session, cad);
        if (status == 0) status = tarnel_build_core_input(session);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status == 0) {
            tvs_services services{};
            const int views = tarnel_periodicity_services(&services, session->services->tables);
            EXPECT_TRUE(views == 0 || views == -5) << views;
        }
        norvane_tarnel_session_delete(session);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    EXPECT_GT(met, 20);
    norvane_context_delete(context);
}

}  // namespace
