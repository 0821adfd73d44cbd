// Session life cycle, callbacks, banner switch and inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/message_sink.h"
#include "support/test_util.h"

namespace {

// A context with a message log; banner level as given.
struct session_fixture : ::testing::Test {
    // GoogleTest builds a new fixture object for each test, so neither the context nor the logged
    // messages carry over from one test to the next.
    norvane_context *context = nullptr;
    nvtest::message_inbox log;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        // The context keeps the address of log as user data. log is a member and so outlives the
        // TearDown that deletes the context.
        norvane_context_set_message_callback(context, nvtest::message_inbox::collect, &log);
        // With the banner off, a new session sends nothing, so tests can count messages from zero.
        // Tests that want a banner switch it on themselves.
        norvane_context_set_banner(context, 0);
    }
    void TearDown() override { norvane_context_delete(context); }
};

// True when part occurs anywhere in text; an empty part is found in every text.
bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(session_fixture, new_session_has_its_defaults_and_owns_a_workspace_and_a_preprocessor)
{
    norvane_tarnel_session *s = norvane_tarnel_session_new(context);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context, context);
    EXPECT_EQ(s->state, TARNEL_STATE_CREATED);
    EXPECT_STREQ(s->debug_directory, ".");
    EXPECT_EQ(s->max_number_of_threads, 4);
    EXPECT_EQ(s->new_size_management, 1);
    EXPECT_EQ(s->new_patch_mesher, 1);
    EXPECT_EQ(s->flags, static_cast<uint32_t>(TARNEL_FLAG_USE_VELKOR));
    EXPECT_EQ(s->verbose, 0);
    EXPECT_EQ(s->volume_gradation, -1.0);
    EXPECT_EQ(s->tiny_edge_length_relative, 1e-8);
    EXPECT_EQ(s->scaled_jacobian_threshold_value, 0.001);
    EXPECT_EQ(s->optimize_thin_strips, 1);
    EXPECT_EQ(s->surface_intersections_processing_max_cost, 15.0);
    // Nobody set a callback on the session itself: function and user data are both taken over from
    // the context at creation.
    EXPECT_EQ(s->message_callback, nvtest::message_inbox::collect);
    EXPECT_EQ(s->message_user_data, &log);

    tvw *w = s->workspace;
    ASSERT_NE(w, nullptr);
    // The workspace holds its own copy of the interrupt pointer, so the two must agree from the
    // start.
    EXPECT_EQ(w->interrupt, s->interrupt_callback);
    ASSERT_NE(s->services, nullptr);
    EXPECT_NE(s->services->tables, nullptr);
    EXPECT_EQ(w->err.out, stderr);
    EXPECT_EQ(w->tvsenv.verb, 3);
    EXPECT_EQ(w->tvsenv.CheckWellDefined, 7);
    EXPECT_EQ(w->tvsenv.topo_curves, 0);
    EXPECT_EQ(w->volume_proximity_layers, 1);
    EXPECT_EQ(w->volume_proximity_ratio, 1.0);
    EXPECT_STREQ(w->tvsenv.element, "p1");

    ASSERT_NE(s->velkor_context, nullptr);
    ASSERT_NE(s->velkor_session, nullptr);
    // Preset to a value other than the expected 0, so a getter that writes nothing cannot pass.
    int32_t level = -1;
    norvane_context_get_banner(s->velkor_context, &level);
    EXPECT_EQ(level, 0);
    int32_t attached = 0;
    norvane_context_is_object_attached(context, s, &attached);
    EXPECT_EQ(attached, 1);

    // Classic lines of the workspace reach the host through the session.
    tvw_sendf(w, 0, "line %d\n", 7);
    // A count of exactly one also shows that creating the session sent no message while the banner
    // was off. The ASSERT stops the test before an empty vector is indexed.
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].text, "line 7\n");
    EXPECT_EQ(log.messages[0].source, "Tarnel");
    // Deleting must also take the session off the context's list of attached objects, so the flag
    // goes from 1 to 0.
    norvane_tarnel_session_delete(s);
    norvane_context_is_object_attached(context, s, &attached);
    EXPECT_EQ(attached, 0);
}

TEST_F(session_fixture, deleting_the_context_first_frees_the_session_without_end_banner)
{
    // Taken before the host context exists, so the comparison at the end covers the blocks of both
    // the context and its session.
    const int64_t before = norvane_alloc_test_live_blocks();
    // A context of its own, because the test deletes it while the fixture's context has to last
    // until TearDown. Its banner switch is left at the default, hence the one start message.
    norvane_context *host = norvane_context_new();
    norvane_context_set_message_callback(host, nvtest::message_inbox::collect, &log);
    norvane_tarnel_session *s = norvane_tarnel_session_new(host);
    ASSERT_NE(s, nullptr);
    const size_t after_start = log.messages.size();
    EXPECT_EQ(after_start, 1u);  // the start banner
    // The session is still attached here and goes with the context, so s must not be used or
    // deleted afterwards.
    norvane_context_delete(host);
    // An unchanged count means no end banner was sent, unlike a call to
    // norvane_tarnel_session_delete with the banner on.
    EXPECT_EQ(log.messages.size(), after_start);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
}

TEST_F(session_fixture, creation_fails_cleanly_at_every_allocation)
{
    // Switched on so that the allocations made for the banner texts are also among those that
    // fail.
    norvane_context_set_banner(context, 1);
    // The context's attachment table keeps its buckets once it has had an
    // entry: let it grow before counting blocks.
    norvane_tarnel_session_delete(norvane_tarnel_session_new(context));
    int64_t null_runs = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // The baseline is taken inside the lambda, so each run is compared with its own start and
        // a leak shows up in the run that caused it.
        const int64_t before = norvane_alloc_test_live_blocks();
        norvane_tarnel_session *s = norvane_tarnel_session_new(context);
        if (!s) ++null_runs;
        // A banner that cannot be built is not sent; the session still exists.
        norvane_tarnel_session_delete(s);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
        // True whenever a session exists, so a run that lost nothing but its banner counts as a
        // success too.
        return s != nullptr;
    });
    // These two checks keep the test from passing without having tested anything: allocations must
    // have been met, and at least one failure must have made creation return null.
    EXPECT_GT(met, 0);
    EXPECT_GT(null_runs, 0);
}

TEST_F(session_fixture, banner_follows_the_context_and_the_switch)
{
    // With the fixture's setting of 0, neither creation nor deletion sends a message.
    norvane_tarnel_session *off = norvane_tarnel_session_new(context);
    norvane_tarnel_session_delete(off);
    EXPECT_TRUE(log.messages.empty());

    // Switched on after creation: only the end banner.
    norvane_tarnel_session *late = norvane_tarnel_session_new(context);
    // The moment for the start banner has passed at creation, so the session's own switch can now
    // affect just the end banner.
    EXPECT_EQ(norvane_tarnel_session_set_banner(late, 1), 0);
    norvane_tarnel_session_delete(late);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_EQ(log.messages[0].code, 0);
    EXPECT_TRUE(contains(log.messages[0].text, "END OF SESSION - NRV-TarNel"));

    // Emptied so that the next counts begin at zero: one message after creation, two after
    // deletion.
    log.messages.clear();
    norvane_context_set_banner(context, 1);
    norvane_tarnel_session *on = norvane_tarnel_session_new(context);
    ASSERT_EQ(log.messages.size(), 1u);
    EXPECT_TRUE(contains(log.messages[0].text, "        Running NRV-TarNel\n"));
    EXPECT_TRUE(contains(log.messages[0].text, "date of run: "));
    norvane_tarnel_session_delete(on);
    ASSERT_EQ(log.messages.size(), 2u);
    EXPECT_TRUE(contains(log.messages[1].text, "END OF SESSION"));
}

// Drops its message without touching the log, so an empty log shows that a message took this
// route.
int other_callback(norvane_message *, void *) { return 0; }
// The tests compare its address to see which interrupt callback is installed.
int quiet_interrupt(int32_t *, void *) { return -1; }

TEST_F(session_fixture, a_null_callback_takes_the_contexts_again)
{
    norvane_tarnel_session *s = norvane_tarnel_session_new(context);
    int other_data = 0;
    EXPECT_EQ(norvane_tarnel_set_message_callback(s, other_callback, &other_data), 0);
    EXPECT_EQ(s->message_callback, other_callback);
    tarnel_message(s, 0, "elsewhere\n");
    EXPECT_TRUE(log.messages.empty());
    // The user data passed beside a null function is dropped: the session takes the context's
    // function and data as a pair, so it ends with &log and not &other_data.
    EXPECT_EQ(norvane_tarnel_set_message_callback(s, nullptr, &other_data), 0);
    EXPECT_EQ(s->message_callback, nvtest::message_inbox::collect);
    EXPECT_EQ(s->message_user_data, &log);
    tarnel_message(s, 0, "home\n");
    // One message, not two, because "elsewhere" went to other_callback and just "home" reached the
    // log.
    ASSERT_EQ(log.messages.size(), 1u);

    int interrupt_data = 0;
    // Set on the context after the session was created, so the session can have it only by reading
    // the context again and not from what it took over at creation.
    norvane_context_set_interrupt_callback(context, quiet_interrupt, &interrupt_data);
    EXPECT_EQ(norvane_tarnel_set_interrupt_callback(s, nullptr, nullptr), 0);
    EXPECT_EQ(s->interrupt_callback, quiet_interrupt);
    EXPECT_EQ(s->interrupt_user_data, &interrupt_data);
    norvane_tarnel_session_delete(s);
}

// The workspace reaches the host through its hooks, which follow the
// session's callbacks and switches.
TEST_F(session_fixture, workspace_hooks_follow_the_session)
{
    norvane_tarnel_session *s = norvane_tarnel_session_new(context);
    ASSERT_NE(s, nullptr);
    // The tests look at the workspace directly because it keeps its own copies of these settings,
    // and the setters below must update those along with the session.
    tvw *w = s->workspace;
    EXPECT_EQ(w->debug, 0);
    EXPECT_EQ(w->automatic_points, 0);
    EXPECT_EQ(w->process, nullptr);

    int interrupt_data = 0;
    ASSERT_EQ(norvane_tarnel_set_interrupt_callback(s, quiet_interrupt, &interrupt_data), 0);
    EXPECT_EQ(w->interrupt, quiet_interrupt);
    EXPECT_EQ(w->interrupt_user_data, &interrupt_data);
    ASSERT_EQ(norvane_tarnel_set_param(s, "debug", "1"), 0);
    // A value of 0 asks for an automatic number of points instead of setting a limit of none,
    // which turns on both automatic flags in the workspace.
    ASSERT_EQ(norvane_tarnel_set_param(s, "max_number_of_points_per_patch", "0"), 0);
    EXPECT_EQ(w->debug, 1);
    EXPECT_EQ(w->automatic_points, 1);
    EXPECT_EQ(w->automatic_memory, 1);  // the classic patch capacity may grow
    // Going back to 0 shows that the workspace follows each change of the parameter and not just
    // the first one.
    ASSERT_EQ(norvane_tarnel_set_param(s, "debug", "0"), 0);
    EXPECT_EQ(w->debug, 0);

    const int32_t integers[] = {4};
    ASSERT_NE(w->message_with_data, nullptr);
    // The hook takes its own user pointer, message_user, as first argument. The real values are
    // passed as null with a count of 0, which it must accept.
    EXPECT_EQ(w->message_with_data(w->message_user, 8003, integers, 1, nullptr, 0, "edge %d\n"), 0);
    ASSERT_EQ(log.messages.size(), 1u);
    // The host sees the workspace's code raised by 3000000: 3000000 + 8003 = 3008003.
    EXPECT_EQ(log.messages[0].code, 3008003);
    EXPECT_EQ(log.messages[0].integers, std::vector<int32_t>{4});
    norvane_tarnel_session_delete(s);
}

// Gives a constant size of 1.0 with the parameter list of an iso size function for faces; the
// tests install it for kind 3.
int set_cad_face_size(int32_t, const double *, double *size, void *)
{
    *size = 1.0;
    return 0;
}
// The edge counterpart, installed for kind 2. It takes its curve parameter by value where the face
// function takes a pointer.
int set_cad_edge_size(int32_t, double, double *size, void *)
{
    *size = 1.0;
    return 0;
}
// This function and the next have the same body and differ in address alone, which is how a test
// tells the first installed function from its replacement.
int geometric_a(int32_t, double *, double *, double *, double *, void *) { return 0; }
int geometric_b(int32_t, double *, double *, double *, double *, void *) { return 0; }
int face_type(int32_t, int32_t *type, void *)
{
    *type = 0;
    return 0;
}

// Uses no fixture, since a null session has to be refused before any context is needed.
TEST(session_null, every_setter_refuses_a_null_session)
{
    EXPECT_EQ(norvane_tarnel_session_new(nullptr), nullptr);
    // Nothing is returned to check; the call passes by coming back.
    norvane_tarnel_session_delete(nullptr);
    EXPECT_EQ(norvane_tarnel_session_set_banner(nullptr, 1), -1);
    EXPECT_EQ(norvane_tarnel_set_message_callback(nullptr, other_callback, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_interrupt_callback(nullptr, quiet_interrupt, nullptr), -1);
    // A null CAD model is accepted by a real session, so the -1 here is due to the session. The
    // same holds for the null mesh below.
    EXPECT_EQ(norvane_tarnel_set_cad(nullptr, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_dcad(nullptr, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_mesh(nullptr, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_sizemap(nullptr, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_sizemap_iso_cad_face(nullptr, set_cad_face_size, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_sizemap_iso_cad_edge(nullptr, set_cad_edge_size, nullptr), -1);
    // A real session takes a null point function and returns 0, so this refusal too comes from the
    // null session.
    EXPECT_EQ(norvane_tarnel_set_sizemap_iso_cad_point(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_element_generation_map(nullptr, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_calloc_generic_buffer(nullptr), nullptr);
    norvane_tarnel_free_generic_buffer(nullptr);
}

TEST(session_version, version_functions_need_no_session)
{
    // The three numbers and the two strings state the same version, 2, 4 and 5 against "2.4-5", so
    // they have to be changed together.
    EXPECT_EQ(norvane_tarnel_get_version_major(), 2);
    EXPECT_EQ(norvane_tarnel_get_version_minor(), 4);
    EXPECT_EQ(norvane_tarnel_get_version_patch(), 5);
    EXPECT_STREQ(norvane_tarnel_get_version_string(), "TarNel 2.4-5");
    const std::string ident = norvane_tarnel_get_version_ident_string();
    EXPECT_TRUE(contains(ident, "2.4-5"));
    EXPECT_TRUE(contains(ident, "February, 2017"));
}

// ---- Inputs -------------------------------------------------------------------

struct input_fixture : session_fixture {
    norvane_tarnel_session *s = nullptr;
    norvane_cad *cad = nullptr;
    norvane_cad *other_cad = nullptr;
    void SetUp() override
    {
        // Has to run first, because the session and both CAD models are made on the context it
        // creates.
        session_fixture::SetUp();
        s = norvane_tarnel_session_new(context);
        cad = norvane_cad_new(context);
        other_cad = norvane_cad_new(context);
        ASSERT_TRUE(s && cad && other_cad);
    }
    void TearDown() override
    {
        // Runs before the context is deleted, and accepts null, so a test that deletes the session
        // itself must set s to null. The CAD models are not deleted here; they are attached to the
        // context.
        norvane_tarnel_session_delete(s);
        session_fixture::TearDown();
    }
    // Makes a size map whose user data is the fixture itself, so tests can recognise that pointer
    // in a callback pair. The model is a void pointer because some kinds are built on a CAD model
    // and others on a mesh.
    norvane_sizemap *map(void *model, int32_t kind, norvane_generic_function function = nullptr)
    {
        return norvane_sizemap_new(model, kind, function, this);
    }
};

TEST_F(input_fixture, each_model_is_accepted_once)
{
    EXPECT_EQ(norvane_tarnel_set_cad(s, cad), 0);
    // Goes through the data_set name, which must see the slot filled by norvane_tarnel_set_cad. A
    // refusal keeps the first model instead of replacing it.
    EXPECT_EQ(norvane_tarnel_data_set_cad(s, other_cad), -1);
    EXPECT_EQ(s->cad, cad);
    // Built on the other CAD model, so accepting it would also have changed s->cad.
    norvane_dcad *dcad = norvane_dcad_new(other_cad);
    EXPECT_EQ(norvane_tarnel_set_dcad(s, dcad), -1);
    EXPECT_EQ(s->dcad, nullptr);

    // One input model: a mesh beside the CAD model is refused, and a CAD
    // model beside a mesh.
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    norvane_mesh *other_mesh = norvane_mesh_new_in_memory(context);
    EXPECT_EQ(norvane_tarnel_set_mesh(s, mesh), -1);
    EXPECT_EQ(s->mesh, nullptr);
    // A second session is needed for the opposite order, mesh first. It accepts the very mesh that
    // s refused, so that refusal came from what s already held.
    norvane_tarnel_session *t = norvane_tarnel_session_new(context);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(norvane_tarnel_set_mesh(t, mesh), 0);
    EXPECT_EQ(norvane_tarnel_set_mesh(t, other_mesh), -1);
    EXPECT_EQ(t->mesh, mesh);
    EXPECT_EQ(norvane_tarnel_set_cad(t, cad), -1);
    EXPECT_EQ(norvane_tarnel_set_dcad(t, dcad), -1);
    EXPECT_EQ(t->cad, nullptr);
    // TearDown deletes s alone, so each extra session is deleted by its own test.
    norvane_tarnel_session_delete(t);
}

TEST_F(input_fixture, a_discrete_cad_brings_its_cad_and_blocks_a_later_cad)
{
    // Unlike a null CAD model or a null mesh, a null discrete model is an error.
    EXPECT_EQ(norvane_tarnel_set_dcad(s, nullptr), -1);
    norvane_dcad *dcad = norvane_dcad_new(other_cad);
    // One call fills two slots: the discrete model and the CAD model it was built on. That is why
    // a CAD model set later is refused although none was ever set directly.
    EXPECT_EQ(norvane_tarnel_data_set_dcad(s, dcad), 0);
    EXPECT_EQ(s->dcad, dcad);
    EXPECT_EQ(s->cad, other_cad);
    EXPECT_EQ(norvane_tarnel_set_cad(s, cad), -1);
    EXPECT_EQ(norvane_tarnel_set_dcad(s, norvane_dcad_new(cad)), -1);
    EXPECT_EQ(s->cad, other_cad);
}

TEST_F(input_fixture, a_null_model_leaves_the_slot_free)
{
    // Null is accepted with 0 but does not count as the one input model, so the real CAD model two
    // lines on still finds the slot free.
    EXPECT_EQ(norvane_tarnel_set_cad(s, nullptr), 0);
    EXPECT_EQ(norvane_tarnel_set_mesh(s, nullptr), 0);
    EXPECT_EQ(norvane_tarnel_set_cad(s, cad), 0);
    // s now holds a CAD model and would refuse any mesh, so the mesh half needs a session of its
    // own.
    norvane_tarnel_session *t = norvane_tarnel_session_new(context);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(norvane_tarnel_set_mesh(t, nullptr), 0);
    EXPECT_EQ(norvane_tarnel_set_mesh(t, norvane_mesh_new_in_memory(context)), 0);
    norvane_tarnel_session_delete(t);
}

TEST_F(input_fixture, size_maps_fill_the_slots_of_their_kind)
{
    // kind, object slot, callback pair
    const struct {
        // Kinds 7 and 9 keep just the callback pair, 13 and 14 just the object, and the others
        // listed keep both. Kind 4 is built on a mesh and kind 8 is refused, so both are handled
        // after the loop.
        int32_t kind;
        bool slot;
        bool pair;
    } kinds[] = {{1, true, true},   {2, true, true},   {3, true, true},  {5, true, true},  {6, true, true},
                 {7, false, true},  {9, false, true},  {10, true, true}, {11, true, true}, {12, true, true},
                 {13, true, false}, {14, true, false}, {15, true, true}};
    // One function serves every kind because its address is compared and never called in this
    // test; a call through a mismatched type would be undefined behaviour.
    const auto function = reinterpret_cast<norvane_generic_function>(geometric_a);
    // All maps go into the same session, so the loop also shows that filling one kind does not
    // block another.
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.kind);
        norvane_sizemap *m = map(cad, k.kind, function);
        ASSERT_EQ(norvane_tarnel_data_set_sizemap(s, m), 0);
        // Both lookups return null for a kind that has no such place, so the pointers are tested
        // before they are read.
        norvane_sizemap **slot = tarnel_sizemap_slot_of(s, k.kind);
        tarnel_sizemap_callback *pair = tarnel_sizemap_callback_of(s, k.kind);
        EXPECT_EQ(slot != nullptr, k.slot);
        EXPECT_EQ(pair != nullptr, k.pair);
        if (slot) {
            EXPECT_EQ(*slot, m);
        }
        if (pair) {
            EXPECT_EQ(pair->function, function);
            EXPECT_EQ(pair->user_data, this);
        }
    }
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    norvane_sizemap *per_vertex = map(mesh, 4);
    EXPECT_EQ(norvane_tarnel_set_sizemap(s, per_vertex), 0);
    EXPECT_EQ(*tarnel_sizemap_slot_of(s, 4), per_vertex);

    // A refused kind and a null map give the same result, -1.
    EXPECT_EQ(norvane_tarnel_set_sizemap(s, map(cad, 8)), -1);
    EXPECT_EQ(norvane_tarnel_set_sizemap(s, nullptr), -1);
}

TEST_F(input_fixture, a_later_size_map_replaces_both_slot_and_pair)
{
    norvane_sizemap *first = map(cad, 5, reinterpret_cast<norvane_generic_function>(geometric_a));
    norvane_sizemap *second = map(cad, 5, reinterpret_cast<norvane_generic_function>(geometric_b));
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, first), 0);
    // Unlike an input model, a size map may be set again: the second call succeeds and the newer
    // map wins.
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, second), 0);
    EXPECT_EQ(*tarnel_sizemap_slot_of(s, 5), second);
    // The pair has to change along with the slot, or the session would keep one map's object
    // beside another map's function.
    EXPECT_EQ(tarnel_sizemap_callback_of(s, 5)->function, reinterpret_cast<norvane_generic_function>(geometric_b));
}

TEST_F(input_fixture, iso_functions_and_objects_are_independent)
{
    norvane_sizemap *object = map(cad, 3, reinterpret_cast<norvane_generic_function>(set_cad_face_size));
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, object), 0);
    int other = 0;
    // Replaces the pair alone. The user data changes from the fixture, stored when the object was
    // set, to &other, while the slot still holds the object.
    EXPECT_EQ(norvane_tarnel_data_set_sizemap_iso_cad_face(s, set_cad_face_size, &other), 0);
    EXPECT_EQ(*tarnel_sizemap_slot_of(s, 3), object);
    EXPECT_EQ(tarnel_sizemap_callback_of(s, 3)->user_data, &other);

    // A null function is accepted and clears the function of the pair instead of being refused.
    EXPECT_EQ(norvane_tarnel_set_sizemap_iso_cad_edge(s, nullptr, &other), 0);
    EXPECT_EQ(tarnel_sizemap_callback_of(s, 2)->function, nullptr);
    EXPECT_EQ(norvane_tarnel_data_set_sizemap_iso_cad_point(s, nullptr, nullptr), 0);
}

TEST_F(input_fixture, iso_size_maps_are_made_only_for_kinds_with_a_function_and_no_object)
{
    ASSERT_EQ(norvane_tarnel_set_cad(s, cad), 0);
    // Three cases side by side: kind 3 has an object and a function, kind 2 gets a function alone,
    // and kind 1 has neither. Only kind 2 may gain a new map.
    norvane_sizemap *object = map(cad, 3, reinterpret_cast<norvane_generic_function>(set_cad_face_size));
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, object), 0);
    ASSERT_EQ(norvane_tarnel_set_sizemap_iso_cad_edge(s, set_cad_edge_size, this), 0);
    EXPECT_EQ(tarnel_make_iso_sizemaps(s), 0);
    EXPECT_EQ(*tarnel_sizemap_slot_of(s, 3), object);
    norvane_sizemap *made = *tarnel_sizemap_slot_of(s, 2);
    ASSERT_NE(made, nullptr);
    // Preset to values that differ from the expected ones, so getters that write nothing would be
    // noticed.
    int32_t kind = 0;
    void *user_data = nullptr;
    norvane_sizemap_get_type(made, &kind);
    norvane_sizemap_get_user_data(made, &user_data);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(user_data, this);
    EXPECT_EQ(*tarnel_sizemap_slot_of(s, 1), nullptr);

    *tarnel_sizemap_slot_of(s, 2) = nullptr;
    // The slot was emptied first, so the session keeps no pointer to the deleted map and kind 2
    // again has a function without an object.
    norvane_sizemap_delete(made);
    norvane_alloc_test_reset();
    // Armed directly before the call, after a reset, so that the failure hits an allocation of
    // tarnel_make_iso_sizemaps.
    norvane_alloc_test_fail_at(1, 1);
    EXPECT_EQ(tarnel_make_iso_sizemaps(s), -5);
    // Reset before anything else runs, so that no failure stays armed for the checks or for
    // TearDown.
    norvane_alloc_test_reset();
    // A failed attempt leaves the slot null and not half filled.
    EXPECT_EQ(*tarnel_sizemap_slot_of(s, 2), nullptr);
}

TEST_F(input_fixture, only_per_face_element_generation_maps_are_taken)
{
    const auto function = reinterpret_cast<norvane_generic_function>(face_type);
    norvane_element_generation_map *per_face = norvane_element_generation_map_new(cad, 2, function, nullptr);
    norvane_element_generation_map *other = norvane_element_generation_map_new(cad, 1, function, nullptr);
    // The refusals come before the accepted map, while the field is still null, so a map stored
    // despite the -1 would show.
    EXPECT_EQ(norvane_tarnel_set_element_generation_map(s, other), -1);
    EXPECT_EQ(s->element_generation_map, nullptr);
    EXPECT_EQ(norvane_tarnel_set_element_generation_map(s, nullptr), -1);
    EXPECT_EQ(norvane_tarnel_set_element_generation_map(s, per_face), 0);
    EXPECT_EQ(s->element_generation_map, per_face);
}

TEST_F(input_fixture, deleting_the_session_leaves_the_hosts_objects_alive)
{
    norvane_sizemap *object = map(cad, 3, reinterpret_cast<norvane_generic_function>(set_cad_face_size));
    ASSERT_EQ(norvane_tarnel_set_cad(s, cad), 0);
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, object), 0);
    // As after a pre-processing step that handed back the host's own model.
    s->host_cad = cad;
    // s->cad and s->host_cad are the same pointer here, which means the session made no model of
    // its own and has none to delete.
    norvane_tarnel_session_delete(s);
    // TearDown deletes s again, so the pointer must be null by then.
    s = nullptr;
    int32_t attached = 0;
    norvane_context_is_object_attached(context, cad, &attached);
    EXPECT_EQ(attached, 1);
    norvane_context_is_object_attached(context, object, &attached);
    EXPECT_EQ(attached, 1);
}

TEST_F(input_fixture, deleting_the_session_deletes_the_preprocessed_model_and_its_maps_once)
{
    norvane_sizemap *host_map = map(cad, 3, reinterpret_cast<norvane_generic_function>(set_cad_face_size));
    norvane_sizemap *host_geometry = map(cad, 5, reinterpret_cast<norvane_generic_function>(geometric_a));
    ASSERT_EQ(norvane_tarnel_set_cad(s, cad), 0);
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, host_map), 0);
    ASSERT_EQ(norvane_tarnel_set_sizemap(s, host_geometry), 0);
    // As after a pre-processing step: a new model on the pre-processor's
    // context, the kind-3 map re-targeted onto it, the kind-5 one not yet.
    norvane_cad *made = norvane_cad_new(s->velkor_context);
    // Hangs on the new model, while host_geometry, still in the kind 5 slot, hangs on the host's
    // CAD model. Deletion has to tell the two apart.
    norvane_sizemap *retargeted = map(made, 3, reinterpret_cast<norvane_generic_function>(set_cad_face_size));
    s->host_cad = cad;
    // With s->cad different from s->host_cad, the current model is the session's to delete and the
    // one in host_cad remains the host's.
    s->cad = made;
    *tarnel_sizemap_slot_of(s, 3) = retargeted;
    norvane_tarnel_session_delete(s);
    s = nullptr;
    // The casts give the list one element type, as the CAD model and the size maps have different
    // pointer types.
    for (void *host_object : {static_cast<void *>(cad), static_cast<void *>(host_map),
                              static_cast<void *>(host_geometry)}) {
        int32_t attached = 0;
        norvane_context_is_object_attached(context, host_object, &attached);
        EXPECT_EQ(attached, 1);
    }
}

TEST_F(session_fixture, deleting_the_session_deletes_the_model_made_from_an_input_mesh)
{
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    // Counted after the mesh is made, because the mesh outlives the session. The mesh has also
    // given the context's attachment table its first entry, so its growth is not taken for a leak.
    const int64_t before = norvane_alloc_test_live_blocks();
    norvane_tarnel_session *s = norvane_tarnel_session_new(context);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(norvane_tarnel_set_mesh(s, mesh), 0);
    // As after a pre-processing step on a mesh alone: a discrete CAD model
    // made on the pre-processor's context, a size map re-targeted onto its
    // CAD and detached from that context, the pre-processor released.  There
    // was no host model, so `host_cad` and `host_dcad` stay null.
    norvane_cad *made = norvane_cad_new(s->velkor_context);
    ASSERT_NE(made, nullptr);
    norvane_dcad *made_dcad = norvane_dcad_new(made);
    ASSERT_NE(made_dcad, nullptr);
    norvane_sizemap *retargeted =
        norvane_sizemap_new(made, 5, reinterpret_cast<norvane_generic_function>(geometric_a), nullptr);
    ASSERT_NE(retargeted, nullptr);
    // Once detached, the map no longer goes with the pre-processor's context, so the session has
    // to free it through its slot.
    norvane_context_detach_object(s->velkor_context, retargeted);
    // (the pre-processor's session itself goes with its context)
    s->velkor_session = nullptr;
    // Here host_cad is null while cad is not, so the difference that marks a model as the
    // session's own also holds when the host supplied none.
    s->cad = made;
    s->dcad = made_dcad;
    *tarnel_sizemap_slot_of(s, 5) = retargeted;
    norvane_tarnel_session_delete(s);
    // Equal counts mean that the model, its discrete form, the detached map and the session itself
    // were all freed.
    EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
    int32_t attached = 0;
    norvane_context_is_object_attached(context, mesh, &attached);
    EXPECT_EQ(attached, 1);
}

TEST_F(input_fixture, generic_buffer_holds_the_debug_directory)
{
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[0], '\0');
    // Reading index 255 requires at least 256 characters, and the null there shows that the buffer
    // is cleared beyond its first character.
    EXPECT_EQ(buffer[255], '\0');
    norvane_tarnel_free_generic_buffer(buffer);
    std::string directory(TARNEL_DEBUG_DIRECTORY_MAX, 'd');
    // snprintf writes no more than the field can hold and terminates the text, whatever the length
    // of directory.
    std::snprintf(s->debug_directory, sizeof(s->debug_directory), "%s", directory.c_str());
    buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);
    // The buffer must have room for TARNEL_DEBUG_DIRECTORY_MAX characters plus the closing null,
    // so this index still lies inside it.
    EXPECT_EQ(buffer[TARNEL_DEBUG_DIRECTORY_MAX], '\0');
    norvane_tarnel_free_generic_buffer(buffer);
}

}  // namespace
