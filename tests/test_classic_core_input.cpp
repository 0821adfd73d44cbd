// The classic core input of a session: the numbering tables of faces, CAD
// edges and CAD vertices and one patch record per face, built from the
// session's CAD model, and the classic model build running on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "classic/input/classic_input.h"
#include "classic/model/model_build.h"
#include "classic/tvs_life.h"
#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/settings.h"
#include "classicmodel/workspace.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "session/core_input.h"
#include "session/session_internal.h"
#include "support/leak_fixture.h"
#include "support/message_sink.h"
#include "support/models.h"
#include "support/test_util.h"

namespace {

// Checks the numbering tables and patch records that tarnel_build_core_input derives from a CAD
// model, then the classic code that reads them. Each fixture test gets a fresh context and
// session, hands over a small model through set, builds the core input, and inspects the session's
// internal tables and workspace directly. Parameters, flags and host functions have to be in place
// before the build they are meant to affect, so some tests build twice. Later tests go on to the
// classic model build, a whole mesh computation and two callbacks. The last test does without the
// fixture and repeats the build under allocation failures.
struct core_input : nvtest::leak_fixture {
    norvane_context *context = nullptr;
    norvane_tarnel_session *session = nullptr;
    std::vector<std::string> messages;

    // Static so that it can serve as a C callback; the fixture comes back through the user pointer
    // registered in SetUp.
    static int collect(norvane_message *message, void *user)
    {
        const char *text = nullptr;
        norvane_message_get_text(message, &text);
        // A message without text is kept as an empty string, because building a std::string from a
        // null pointer is undefined.
        static_cast<core_input *>(user)->messages.emplace_back(text ? text : "");
        return 0;
    }
    void SetUp() override
    {
        nvtest::leak_fixture::SetUp();
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        // Registered before the session is created, so messages sent during its creation are
        // collected as well.
        norvane_context_set_message_callback(context, collect, this);
        session = norvane_tarnel_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override
    {
        // The session goes before the context it was made from, and the base TearDown comes last,
        // once both have been released.
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
        nvtest::leak_fixture::TearDown();
    }
    // ASSERT_EQ returns from this helper only: a refused model marks the test as failed, but the
    // test body carries on after the call.
    void set(norvane_cad *cad) { ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0); }
    classic_tables &tables() { return *session->services->tables; }
    tvw_tvs_glo &glo() { return session->workspace->tvs_glo; }
    std::string all_messages() const
    {
        std::string all;
        for (const std::string &m : messages) all += m;
        return all;
    }

    // Compares whole messages, so the expected text needs its trailing newline; a part of a
    // message does not match.
    bool sent(const std::string &text) const
    {
        for (const std::string &m : messages)
            if (m == text) return true;
        return false;
    }
};

TEST_F(core_input, a_model_without_faces_has_no_patch_array)
{
    set(norvane_cad_new(context));
    // A model with no faces is a success, not an error: the patch array stays null, yet the
    // session still reaches the classic input state.
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    EXPECT_EQ(glo().ns, 0);
    EXPECT_EQ(glo().TSMO, nullptr);
    EXPECT_EQ(session->state, TARNEL_STATE_CLASSIC_INPUT);
    EXPECT_EQ(tables().has_periodicity, 0);
}

TEST_F(core_input, shared_edges_and_points_get_one_number_each)
{
    set(nvtest::make_two_squares(context));
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    classic_tables &T = tables();
    const tvw_tvs_glo &g = glo();
    ASSERT_EQ(g.ns, 2);
    EXPECT_EQ(T.face_count, 2);
    // face 1: edges 1..4, face 2: 5, 6, 7 and the shared 2 (numbered 2)
    const tsmo_curve &first = g.TSMO[1].TC[2];
    const tsmo_curve &second = g.TSMO[2].TC[4];
    EXPECT_EQ(first.refc, 2);
    EXPECT_EQ(second.refc, 2);
    const int32_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 2};
    // Faces and curves both count from 1, four curves to a face. For k = 7 this reads
    // TSMO[2].TC[4], the second use of edge 2.
    for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(g.TSMO[1 + k / 4].TC[1 + k % 4].refc, numbers[k]) << k;
    int32_t id = 2;
    // The lookup takes the key by address and gives a positive row when the key is present; that
    // row then selects the edge's uses in the multimap.
    const int32_t row = key_index_find(T.edge_use_map->keys, &id);
    ASSERT_GT(row, 0);
    EXPECT_EQ(multimap_count(T.edge_use_map, row), 2);
    // the shared edge runs 2 -> 3 on face 1 and 3 -> 2 on face 2
    EXPECT_EQ(first.refp1, second.refp2);
    EXPECT_EQ(first.refp2, second.refp1);
    // six CAD points, each with its id and its own tag
    int32_t vertices = 0;
    // The vertex tables are scanned over their whole capacity, where a point id of 0 marks an
    // unused slot. Two squares have 4 + 4 corners, and the two ends of the shared edge count once,
    // which leaves 6.
    for (int32_t v = 1; v <= T.vertex_capacity; ++v)
        if (T.vertex_point_ids[v]) {
            ++vertices;
            EXPECT_EQ(T.vertex_tags[v], T.vertex_point_ids[v]);
        }
    EXPECT_EQ(vertices, 6);
    // the curves' 2D ends are the face-local numbers of the uv extremities
    for (int32_t is = 1; is <= 2; ++is)
        for (int32_t ic = 1; ic <= 4; ++ic) {
            EXPECT_GE(g.TSMO[is].TC[ic].ref2d[0], 1);
            EXPECT_LE(g.TSMO[is].TC[ic].ref2d[1], 4);
        }
    EXPECT_EQ(g.TSMO[2].refs, 2);
    EXPECT_EQ(g.TSMO[1].surforient, 1);
}

TEST_F(core_input, a_box_corner_has_one_vertex_and_one_uv_use_per_face)
{
    set(nvtest::make_box(context));
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    classic_tables &T = tables();
    int32_t corners = 0;
    for (int32_t v = 1; v <= T.vertex_capacity; ++v) {
        int32_t id = T.vertex_point_ids[v], back = 0;
        if (id == 0) continue;
        ++corners;
        // point_vertex_map is the inverse of vertex_point_ids, so going from slot to id and back
        // must return the same slot.
        ASSERT_TRUE(int_map_find(T.point_vertex_map, id, &back));
        EXPECT_EQ(back, v);
        // six face edges end there, two in each of three faces: one value
        // per face, the face's uv vertex of both of its edges
        const int32_t row = key_index_find(T.point_uv_vertex_map->keys, &id);
        ASSERT_GT(row, 0);
        ASSERT_EQ(multimap_count(T.point_uv_vertex_map, row), 3) << id;
        std::vector<int32_t> faces;
        for (int32_t i = 1; i <= 3; ++i) {
            int32_t *use = nullptr;
            ASSERT_TRUE(pair_multimap_get(T.point_uv_vertex_map, row, i, &use));
            // A use is a pair: use[0] is the face number and use[1] the uv vertex number within
            // that face.
            faces.push_back(use[0]);
            int32_t ends = 0;
            const tsmo_patch &S = glo().TSMO[use[0]];
            for (int32_t ic = 1; ic <= S.nc; ++ic) {
                // The start of a curve pairs refp1 with ref2d[0], its end refp2 with ref2d[1]. A
                // corner may be either one, depending on the direction of the edge, so both are
                // tried and together must give two hits per face.
                if (S.TC[ic].refp1 == v) {
                    ++ends;
                    EXPECT_EQ(S.TC[ic].ref2d[0], use[1]);
                }
                if (S.TC[ic].refp2 == v) {
                    ++ends;
                    EXPECT_EQ(S.TC[ic].ref2d[1], use[1]);
                }
            }
            EXPECT_EQ(ends, 2) << id << " " << use[0];
        }
        // adjacent_find sees only equal neighbours, hence the sort. No duplicate means that the
        // three uses belong to three different faces.
        std::sort(faces.begin(), faces.end());
        EXPECT_TRUE(std::adjacent_find(faces.begin(), faces.end()) == faces.end());
    }
    EXPECT_EQ(corners, 8);
}

TEST_F(core_input, the_gradation_values_of_the_session_reach_the_workspace)
{
    set(nvtest::make_unit_square(context));
    ASSERT_EQ(norvane_tarnel_set_param(session, "volume_gradation", "1.5"), 0);
    ASSERT_EQ(norvane_tarnel_set_param(session, "surface_gradation_prioritize_small_edges", "yes"), 0);
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    // 1.5 has an exact binary form, so the parsed text can be compared without a tolerance.
    EXPECT_EQ(session->workspace->sizes.volume_gradation, 1.5);
    EXPECT_EQ(session->workspace->sizes.prioritize_small_edges, 1);
}

TEST_F(core_input, a_later_fixed_use_of_an_edge_becomes_its_handle)
{
    norvane_cad *cad = nvtest::make_two_squares(context);
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *face1 = nullptr, *face2 = nullptr;
    norvane_cad_edge *use1 = nullptr, *use2 = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face1), 0);
    ASSERT_EQ(norvane_cad_get_face(cad, 2, &face2), 0);
    // Position 2 of face 1 and position 4 of face 2 are the two uses of the shared edge, and both
    // are numbered 2.
    ASSERT_EQ(norvane_cad_face_get_edge(face1, 2, &use1), 0);
    ASSERT_EQ(norvane_cad_face_get_edge(face2, 4, &use2), 0);
    set(cad);
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    EXPECT_EQ(tables().edge_table[2], use1);
    // a fixed first use is never looked at: the handle is the first use
    // whatever; a fixed second use replaces it
    ASSERT_EQ(norvane_cad_edge_set_property(use2, NORVANE_CAD_EDGE_PROPERTY_FIXED), 0);
    // The property was changed after the first build, so the tables are built again on the same
    // session and CAD before the handle is read.
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    EXPECT_EQ(tables().edge_table[2], use2);
}

TEST_F(core_input, interior_points_are_vertices_with_their_uv)
{
    set(nvtest::make_square_with_points(context));
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    const tsmo_patch &S = glo().TSMO[1];
    ASSERT_EQ(S.np, 2);
    ASSERT_NE(S.internes_refp, nullptr);
    // internes_refp counts from 1 and holds vertex numbers, which lead to the CAD point ids
    // through vertex_point_ids. internes_uv counts from 0 with two values per point, so index 0 is
    // the first point's u and index 3 the second point's v.
    EXPECT_EQ(tables().vertex_point_ids[S.internes_refp[1]], 5);
    EXPECT_EQ(tables().vertex_point_ids[S.internes_refp[2]], 6);
    EXPECT_DOUBLE_EQ(S.internes_uv[0], 0.25);
    EXPECT_DOUBLE_EQ(S.internes_uv[3], 0.5);
    EXPECT_NE(tables().core_vertex_map, nullptr);
}

TEST_F(core_input, local_elements_without_a_map_are_refused)
{
    // local elements without a map
    set(nvtest::make_unit_square(context));
    session->flags |= TARNEL_FLAG_LOCAL_ELEMENTS;
    // Although the message is worded as a warning, the build fails with -1 and the session must
    // not reach the classic input state.
    EXPECT_EQ(tarnel_build_core_input(session), -1);
    EXPECT_TRUE(sent("WARNING : local element type asked, but no element_generation_map specified\n"));
    EXPECT_NE(session->state, TARNEL_STATE_CLASSIC_INPUT);
}

TEST_F(core_input, declared_periodicities_end_with_their_tables)
{
    set(nvtest::make_periodic_squares(context));
    EXPECT_EQ(tarnel_build_core_input(session), 0);
    EXPECT_EQ(tables().has_periodicity, 1);
    // These tables come with declared periodicities; for the two plain squares used further down,
    // coorientation_map stays null.
    EXPECT_NE(tables().orient_per, nullptr);
    EXPECT_NE(tables().coorientation_map, nullptr);
    EXPECT_EQ(session->state, TARNEL_STATE_CLASSIC_INPUT);
}

TEST_F(core_input, the_classic_model_build_runs_on_it)
{
    nvtest::model_options bare;
    bare.support_vertices = false;
    set(nvtest::make_box(context, bare));
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    tvw *w = session->workspace;
    tvs_services services{};
    services.face_table = tables().face_table;
    services.face_count = tables().face_count;
    tvs_services *kept = w->services;
    w->services = &services;
    tvs_set_defaults(w);
    kv2d_set_defaults(w);
    // Carries the tvs settings over to the kv2d ones, so it follows both default calls. The env
    // values come after the defaults so that these cannot overwrite them.
    kv2d_settings_from_tvs(w);
    w->env.verb = 0;
    w->env.memory = 2000;
    w->env.maxc = w->env.maxs = 100;
    tvs_init(w);
    // These calls report through w->err rather than a return value, so the status is checked
    // before the next step relies on tvs_init.
    ASSERT_EQ(w->err.status, 0);
    init_mesh_cont(w);
    EXPECT_EQ(w->err.status, 0) << w->err.text;
    // Six faces with four edges each make 24 uses, two per edge, hence 12 curves; the 8 points are
    // the corners.
    EXPECT_EQ(glo().ncglo, 12);
    EXPECT_EQ(glo().npglo, 8);
    // The local services object ends with this test, while the session is deleted later in
    // TearDown, so the workspace gets its own pointer back.
    w->services = kept;
}

TEST_F(core_input, a_box_without_support_vertices_computes_through_the_classic_road)
{
    nvtest::model_options bare;
    bare.support_vertices = false;
    norvane_cad *cad = nvtest::make_box(context, bare);
    set(cad);
    ASSERT_EQ(norvane_tarnel_set_param(session, "use_velkor", "no"), 0);
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0) << all_messages();
    // the CAD edges now carry support vertices
    norvane_cad_face *face = nullptr;
    norvane_cad_edge *edge = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
    ASSERT_EQ(norvane_cad_face_get_edge(face, 1, &edge), 0);
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz), 0);
    EXPECT_GE(count, 2);
}

TEST_F(core_input, the_coorientation_of_a_face_edge_is_found_by_its_edge_number)
{
    set(nvtest::make_two_squares(context));
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    classic_tables &T = tables();
    ASSERT_EQ(T.coorientation_map, nullptr);
    // Without periodicity the build leaves this map null, so the test puts in its own with a
    // single entry.
    T.coorientation_map = pair_map_new(8, 8);
    ASSERT_NE(T.coorientation_map, nullptr);
    // The map is keyed by face and position, whereas the lookup below is given a face and an edge
    // number and has to find the position itself.
    const int32_t stored[2] = {1, 2};  // face 1, position 2: edge number 2
    ASSERT_TRUE(pair_map_set(T.coorientation_map, stored, -1));
    tvw *w = session->workspace;
    struct find_case {
        const char *name;
        int32_t face, number, expected, error;
    };
    // The value starts at 7, which is never stored, so a 7 afterwards shows that nothing was
    // written. Edge 2 on face 2 exists but has no entry, which raises error 98; edge 6 is not
    // among face 1's edges 1 to 4, which leaves both value and status alone.
    const find_case cases[] = {
        {"stored", 1, 2, -1, 0},
        {"the other use, not stored", 2, 2, 7, 98},  // edge 2 at position 4 of face 2
        {"an edge the face does not have", 1, 6, 7, 0},
    };
    for (const find_case &c : cases) {
        // Clears the 98 of the second case, which would otherwise still be there when the third
        // expects 0.
        tvw_clear_error(w);
        int32_t face = c.face, number = c.number, value = 7;
        tarnel_face_edge_find(w, &face, &number, &value);
        EXPECT_EQ(value, c.expected) << c.name;
        EXPECT_EQ(w->err.status, c.error) << c.name;
    }
    tvw_clear_error(w);
}

// Works in both directions: status and size are what the host function will answer, id and t
// record what it was asked.
struct edge_answer {
    int32_t status;
    double size;
    int32_t id;
    double t;
};

int answer_edge_size(int32_t id, double t, double *size, void *user)
{
    auto *a = static_cast<edge_answer *>(user);
    // The arguments are recorded whatever the status, so the failing case can check them too.
    a->id = id, a->t = t;
    *size = a->size;
    return a->status;
}

TEST_F(core_input, the_host_edge_size_replaces_a_size_only_when_positive)
{
    edge_answer answer{0, 0.0, 0, 0.0};
    set(nvtest::make_two_squares(context));
    // Fetched once and used after both builds, so the test relies on a build keeping the same
    // workspace object.
    tvw *w = session->workspace;
    int32_t face = 1, position = 2;
    double t = 0.25, size = 2.0;
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    EXPECT_EQ(tarnel_edge_size_callback(w, &face, &position, &t, &size), 0);  // no host function
    EXPECT_EQ(size, 2.0);
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_edge(session, answer_edge_size, &answer), 0);
    ASSERT_EQ(tarnel_build_core_input(session), 0);
    struct size_case {
        int32_t status;
        double answer, expected;
        int result;
    };
    // Only 0.5 with status 0 replaces the 2.0. Zero and -1.0 leave it with a result of 0, and
    // status 3 is passed on as the result while its size of 0.5 is ignored.
    for (const size_case c : {size_case{0, 0.5, 0.5, 0}, size_case{0, 0.0, 2.0, 0}, size_case{0, -1.0, 2.0, 0},
                              size_case{3, 0.5, 2.0, 3}}) {
        answer.status = c.status, answer.size = c.answer;
        size = 2.0;
        EXPECT_EQ(tarnel_edge_size_callback(w, &face, &position, &t, &size), c.result) << c.answer;
        EXPECT_EQ(size, c.expected) << c.answer << " " << c.status;
        // Face 1, position 2 reaches the host as edge id 2, with t passed on unchanged.
        EXPECT_EQ(answer.id, 2);
        EXPECT_EQ(answer.t, 0.25);
    }
}

TEST(core_input_memory, a_failed_allocation_is_minus_5_and_leaks_nothing)
{
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    norvane_context_set_banner(context, 0);
    norvane_cad *cad = nvtest::make_square_with_points(context);
    ASSERT_NE(cad, nullptr);
    // The CAD model and context are made outside the lambda, so the failures hit only the
    // session's work. The lambda returns true once a round gets through with status 0.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // Taken anew in each round, so the blocks held by the context and the CAD cancel out in
        // the comparison after the session is deleted.
        const long long live = norvane_alloc_test_live_blocks();
        norvane_tarnel_session *session = norvane_tarnel_session_new(context);
        if (!session) return false;
        int status = norvane_tarnel_set_cad(session, cad);
        // Setting the CAD can already fail for lack of memory; the build is then skipped and that
        // status is the one checked.
        if (status == 0) status = tarnel_build_core_input(session);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        norvane_tarnel_session_delete(session);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    EXPECT_GT(met, 10);
    norvane_context_delete(context);
}

}  // namespace
