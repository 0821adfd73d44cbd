// The pre-processor's session: creation and deletion on a context, defaults,
// the option table read and written by name, and the absolute tolerances.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <vector>

#include "cadprep/velkor.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/mesh.h"
#include "support/test_util.h"

namespace {

// The tests compare the addresses of these two callbacks with what a session stored. The value 7
// is not checked anywhere.
int ignore_message(norvane_message *, void *) { return 7; }
int never_stop(int32_t *, void *) { return 0; }

// Gives each test a new context with one session on it. The session is attached to the context, so
// deleting the context frees both, and a test may also delete the session itself, because deletion
// detaches it.
struct SessionTest : ::testing::Test {
    norvane_context *context = nullptr;
    velkor_session *session = nullptr;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        // A fatal failure here skips the test body, but TearDown still runs, so the context is
        // released even when no session could be made.
        session = velkor_session_new(context);
        ASSERT_NE(session, nullptr);
    }
    void TearDown() override { norvane_context_delete(context); }

    // Turns a refusal into the text "<refused>", so that a test can compare a readable option and
    // a refused one in the same way, as strings.
    std::string get(const char *name)
    {
        char text[256];
        if (velkor_get_option(session, name, text, sizeof(text)) != 0) return "<refused>";
        return text;
    }
};

// Looks the object up by address. Some tests pass the address of an object that is already
// deleted, so the look-up must not depend on its contents.
bool attached(norvane_context *context, void *object)
{
    // Starting at -1 means that a call which reports success without writing the flag counts as
    // not attached.
    int32_t flag = -1;
    EXPECT_EQ(norvane_context_is_object_attached(context, object, &flag), 0);
    return flag == 1;
}

// ---- Creation and deletion ------------------------------------------------

TEST_F(SessionTest, DefaultsOfEveryOption)
{
    const velkor_options &o = session->options;
    EXPECT_EQ(session->context, context);
    EXPECT_EQ(o.eps_topo, 0.001);
    EXPECT_EQ(o.eps_uv_local, 0.01);
    // An absolute value of 0.0 means that none was given. The tolerance computation then uses the
    // relative value: for a model of size 100 the sewing tolerance becomes 0.0005 * 100 = 0.05.
    EXPECT_EQ(o.sewing_tolerance_relative, 0.0005);
    EXPECT_EQ(o.sewing_tolerance, 0.0);
    EXPECT_EQ(o.eps_xyz_local, 0.001);
    EXPECT_EQ(o.nano_tolerance_relative, 1e-5);
    EXPECT_EQ(o.nano_tolerance, 0.0);
    // The periodic values start at zero in both forms, so the computation falls back on other
    // rules: 1e-5 of the model size for the periodic tolerance and ten times the nano tolerance
    // for the split tolerance.
    EXPECT_EQ(o.periodic_tolerance_relative, 0.0);
    EXPECT_EQ(o.periodic_tolerance, 0.0);
    EXPECT_EQ(o.periodic_split_tolerance_relative, 0.0);
    EXPECT_EQ(o.periodic_split_tolerance, 0.0);
    EXPECT_EQ(o.ridge_angle, 45.0);
    EXPECT_EQ(o.max_number_of_threads, 0);
    // The two verbosities differ in a fresh session, 1 here and 3 for the driver. Setting
    // "verbose" gives both the same level.
    EXPECT_EQ(o.verbosity, 1);
    // 0xd5 includes 0x1 and 0x4, which make tags and required entities read "respect", and 0x40
    // and 0x80, the bits for creating a tag on collision and propagating it on collapse.
    EXPECT_EQ(o.entity_flags, 0xd5u);
    EXPECT_EQ(o.valid, 0);
    EXPECT_EQ(o.debug, 0);
    // 0xadc is 0x800 + 0x200 + 0x80 + 0x40 + 0x10 + 0x8 + 0x4. The bits 0x1, 0x2, 0x20, 0x100 and
    // 0x400 are off, which is why the option table below switches those on and the others off.
    EXPECT_EQ(session->topology_flags, 0xadcu);
    EXPECT_EQ(session->driver_verbosity, 3);
    EXPECT_EQ(session->progress_max, 100);
    EXPECT_STREQ(session->debug_directory, ".");
    EXPECT_EQ(session->debug_flags, 0u);
    EXPECT_EQ(session->valid_copy, 0);
    EXPECT_EQ(session->run_status, 0);
    EXPECT_EQ(session->debug_log, nullptr);
    EXPECT_EQ(session->cad, nullptr);
    EXPECT_EQ(session->dcad, nullptr);
    EXPECT_EQ(session->mesh, nullptr);
    EXPECT_EQ(session->model, nullptr);
    EXPECT_EQ(session->mesh2cad, nullptr);
    EXPECT_EQ(session->result_cad, nullptr);
    EXPECT_EQ(session->message_callback, nullptr);
    EXPECT_EQ(session->interrupt_callback, nullptr);
    EXPECT_EQ(session->banner, 1);
    EXPECT_TRUE(attached(context, session));
}

TEST(Session, TakesTheCallbacksAndBannerOfItsContext)
{
    EXPECT_EQ(velkor_session_new(nullptr), nullptr);
    norvane_context *context = norvane_context_new();
    ASSERT_NE(context, nullptr);
    int user = 0;
    // The context is set up before the session exists, because creation is the moment when the
    // session picks up the callbacks, their user data and the banner setting. Without this they
    // would be null, null and 1, as in the defaults test.
    norvane_context_set_message_callback(context, ignore_message, &user);
    norvane_context_set_interrupt_callback(context, never_stop, &user);
    norvane_context_set_banner(context, 0);
    velkor_session *session = velkor_session_new(context);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->message_callback, ignore_message);
    EXPECT_EQ(session->message_user_data, &user);
    EXPECT_EQ(session->interrupt_callback, never_stop);
    EXPECT_EQ(session->interrupt_user_data, &user);
    EXPECT_EQ(session->banner, 0);
    norvane_context_delete(context);
}

TEST(Session, DeletedByHandOrWithItsContextWithoutLeaks)
{
    // The baseline is taken before anything is allocated. All three ways of deletion must bring
    // the count back to it, so a block left behind by one of them shows at the end.
    const int64_t live = norvane_alloc_test_live_blocks();
    {
        norvane_context *context = norvane_context_new();
        velkor_session *session = velkor_session_new(context);
        ASSERT_NE(session, nullptr);
        velkor_session_delete(session);
        // The session is gone by now and only its address is used. Deletion must have taken it off
        // the context's list, or the context would free it a second time below.
        EXPECT_FALSE(attached(context, session));
        norvane_context_delete(context);  // does not delete the session again
    }
    {
        norvane_context *context = norvane_context_new();
        ASSERT_NE(velkor_session_new(context), nullptr);
        norvane_context_delete(context);  // frees the session
    }
    {
        // The host's way: detach, then delete.
        norvane_context *context = norvane_context_new();
        velkor_session *session = velkor_session_new(context);
        norvane_context_delete_attached_object(context, session);
        // Detaching does not free the session, so this call is what releases it. It must therefore
        // also work on a session that its context no longer knows.
        velkor_session_delete(session);
        norvane_context_delete(context);
    }
    velkor_session_delete(nullptr);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST(Session, EveryAllocationFailureOfCreationLeavesNothing)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    int completed = 0;
    // The body is run repeatedly with allocations made to fail, and it returns true once creation
    // has succeeded. A failure may hit the context or the session, and either way nothing may stay
    // allocated.
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        velkor_session *session = velkor_session_new(context);
        const bool ok = session != nullptr;
        // A session that could not be attached must come back as null, since nothing would free it
        // with the context. A session that is returned must therefore be attached.
        if (ok) {
            EXPECT_TRUE(attached(context, session));
        }
        // This covers both outcomes: it frees the session with the context if there is one, and
        // otherwise only the context. Counting the blocks on each pass ties a leak to the
        // allocation that failed.
        norvane_context_delete(context);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        completed += ok ? 1 : 0;
        return ok;
    });
    EXPECT_GE(met, 2);  // the context, the session and its attachment
    // Exactly one run may get through; the others must have reported the failure by returning
    // null.
    EXPECT_EQ(completed, 1);
}

// Stand-in for the mesh-to-CAD builder's context: a plain block released by
// the builder's free hook.
void free_mesh2cad(mesh2cad_context *context) { norvane_free(context); }

TEST(Session, DeletionReleasesTheOwnedRecordsAndTheModelsBuiltFromAMesh)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    norvane_context *context = norvane_context_new();
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    velkor_session *session = velkor_session_new(context);
    session->model = velkor_model_new_empty(session);
    ASSERT_NE(session->model, nullptr);
    velkor_mesh2cad_hooks hooks = {};
    // Only the free hook is filled in; the rest of the structure stays zero. The session must call
    // this hook for its mesh2cad block rather than release the block by itself.
    hooks.free = free_mesh2cad;
    velkor_session_set_mesh2cad_hooks(session, &hooks);
    // The contents are never used, so any size would do. The block must come from norvane_malloc
    // because free_mesh2cad hands it to norvane_free.
    session->mesh2cad = static_cast<mesh2cad_context *>(norvane_malloc(32));
    // With an input mesh and no result_cad, the CAD and discrete CAD in the session count as built
    // from that mesh, and deleting the session releases them.
    session->mesh = mesh;
    session->cad = norvane_cad_new(context);
    session->dcad = norvane_dcad_new(session->cad);
    ASSERT_NE(session->dcad, nullptr);
    // The address is saved first because the session can no longer be read after its deletion.
    norvane_cad *cad = session->cad;
    velkor_session_delete(session);
    EXPECT_FALSE(attached(context, cad));
    EXPECT_TRUE(attached(context, mesh));  // the input mesh is the host's
    norvane_context_delete(context);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST(Session, ModelsHandedOutOrAlreadyDeletedWithTheContextAreLeftAlone)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    norvane_context *context = norvane_context_new();
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    velkor_session *session = velkor_session_new(context);
    session->mesh = mesh;
    session->cad = norvane_cad_new(context);
    session->dcad = norvane_dcad_new(session->cad);
    // Setting result_cad to the session's own CAD marks the model as handed out. Deletion must
    // then leave it, and the discrete CAD built on it, attached to the context.
    session->result_cad = session->cad;  // handed out with its discrete CAD
    norvane_cad *cad = session->cad;
    norvane_dcad *dcad = session->dcad;
    velkor_session_delete(session);
    EXPECT_TRUE(attached(context, cad));
    EXPECT_TRUE(attached(context, dcad));

    // Built after the session: deleting the context deletes them first.
    session = velkor_session_new(context);
    // The mesh can be used again because deleting the first session left the input mesh alone.
    // This time result_cad stays null, so the session would normally release the models itself.
    session->mesh = mesh;
    session->cad = norvane_cad_new(context);
    session->dcad = norvane_dcad_new(session->cad);
    // By the time the session is deleted, its cad and dcad pointers refer to models that are
    // already gone. Session deletion has to notice this instead of releasing them again.
    norvane_context_delete(context);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

// Counts the entries of the process's descriptor directory on Linux. The result includes "." and
// ".." and the descriptor opened for the listing, so only the difference between two calls has a
// meaning. It is -1 if the directory cannot be opened.
int open_descriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (readdir(dir)) ++count;
    // Closing the listing returns its own descriptor, so one call does not raise the count seen by
    // the next.
    closedir(dir);
    return count;
}

TEST(Session, TheDebugLogIsClosedEvenAfterDebugWasSwitchedOff)
{
    // Declared before the context, so the directory outlives the session that writes its log
    // there.
    nvtest::temp_dir dir;
    norvane_context *context = norvane_context_new();
    velkor_session *session = velkor_session_new(context);
    const int before = open_descriptors();
    // The directory is set before debug is switched on, so that the log is created in the
    // temporary directory and not in the default ".".
    ASSERT_EQ(velkor_set_option(session, "debug_directory", dir.path.c_str()), 0);
    ASSERT_EQ(velkor_set_option(session, "debug", "yes"), 0);
    velkor_message(session, 0, "opened\n");
    ASSERT_NE(session->debug_log, nullptr);
    ASSERT_EQ(velkor_set_option(session, "debug", "no"), 0);
    // Debug is off again but debug_log is still open. Deletion must go by the open log and not by
    // the debug option, or the descriptor would stay open.
    velkor_session_delete(session);
    EXPECT_EQ(open_descriptors(), before);
    norvane_context_delete(context);
}

TEST_F(SessionTest, DiscreteCadInputBringsItsCad)
{
    norvane_cad *cad = norvane_cad_new(context);
    norvane_dcad *dcad = norvane_dcad_new(cad);
    ASSERT_NE(dcad, nullptr);
    EXPECT_EQ(velkor_session_set_dcad(nullptr, dcad), -1);
    EXPECT_EQ(velkor_session_set_dcad(session, nullptr), -1);
    // Neither refused call may have touched the session. The accepted call below then has to fill
    // in both pointers, taking the CAD from the discrete CAD built on it.
    EXPECT_EQ(session->cad, nullptr);
    EXPECT_EQ(velkor_session_set_dcad(session, dcad), 0);
    EXPECT_EQ(session->dcad, dcad);
    EXPECT_EQ(session->cad, cad);
}

// ---- Option table -----------------------------------------------------------

using check = std::function<bool(const velkor_session &)>;

// One row of the option table. Each row is tried on a session of its own, so the rows do not
// depend on their order.
struct option_case {
    const char *name;
    const char *good;                  // a value that is taken
    check took;                        // what it set
    std::vector<std::string> refused;  // values refused with -1, nothing changed
    const char *read_back;             // get_option after `good`, null: not readable
};

// The rows pass masks as plain numbers instead of the VELKOR constants, so a flag that moves to
// another bit in the header makes its row fail.
bool topo(const velkor_session &s, uint32_t bit) { return (s.topology_flags & bit) != 0; }
bool entity(const velkor_session &s, uint32_t bit) { return (s.options.entity_flags & bit) != 0; }

// Boolean words must match as a whole and in lower case: "yes " and "1x" are refused. The number 2
// is refused too, although the integer options accept it.
const std::vector<std::string> boolean_refused = {"", "maybe", "Yes", "yes ", "1x", "2"};
// These options read a leading number, so text after it would be accepted. What is refused is text
// with no number at its start, or one beyond the 32-bit range, such as 99999999999.
const std::vector<std::string> integer_bit_refused = {"", "yes", "x1", "99999999999"};
const std::vector<std::string> integer_refused = {"", "abc", "x1", "-99999999999"};
const std::vector<std::string> real_refused = {"", "abc", "r", "."};
// A lone "r" names the relative form but gives no number, with or without a blank before it.
const std::vector<std::string> relative_refused = {"", "abc", "r", " r"};
const std::vector<std::string> keyword_refused = {"", "Respect", "respectx", "none"};

const std::vector<option_case> &option_cases()
{
    // Built once, on the first call. Every good value differs from the default of a fresh session,
    // so the check on what it set cannot pass unless the option was really written. A new row
    // needs such a value too.
    static const std::vector<option_case> cases = {
        {"closed_geometry", "yes", [](auto &s) { return topo(s, 0x1); }, boolean_refused, "1"},
        {"debug", "true", [](auto &s) { return (s.debug_flags & 1) && s.options.debug == 1; }, boolean_refused,
         "1"},
        {"discard_input_topology", "1", [](auto &s) { return topo(s, 0x2); }, boolean_refused, "1"},
        {"discard_input_2d_topology", "no", [](auto &s) { return !topo(s, 0x4); }, boolean_refused, "0"},
        {"eps_sewing", "0.25",
         [](auto &s) { return s.options.sewing_tolerance == 0.25 && s.options.sewing_tolerance_relative == 0.0005; },
         real_refused, nullptr},
        {"eps_xyz_global_absolute", "0.25", [](auto &s) { return s.options.sewing_tolerance == 0.25; },
         real_refused, nullptr},
        {"eps_nano_relative", "0.125",
         [](auto &s) { return s.options.nano_tolerance_relative == 0.125 && s.options.nano_tolerance == 0.0; },
         real_refused, nullptr},
        {"eps_nano_xyz_global", "0.125", [](auto &s) { return s.options.nano_tolerance_relative == 0.125; },
         real_refused, nullptr},
        // Without the letter r the value is absolute, whatever the name says.
        {"eps_sewing_relative", "0.001",
         [](auto &s) { return s.options.sewing_tolerance == 0.001 && s.options.sewing_tolerance_relative == -1.0; },
         relative_refused, nullptr},
        {"eps_xyz_global", "0.002r",
         [](auto &s) { return s.options.sewing_tolerance_relative == 0.002 && s.options.sewing_tolerance == -1.0; },
         relative_refused, nullptr},
        {"sewing_tolerance", "0.02",
         [](auto &s) { return s.options.sewing_tolerance == 0.02 && s.options.sewing_tolerance_relative == -1.0; },
         relative_refused, "0.020000"},
        {"remove_tiny_uv_edges", "false", [](auto &s) { return !topo(s, 0x8); }, boolean_refused, "0"},
        {"ridge_angle", "30", [](auto &s) { return s.options.ridge_angle == 30.0; }, real_refused, "30.000000"},
        {"manifold_geometry", "yes", [](auto &s) { return topo(s, 0x20); }, boolean_refused, "1"},
        {"merge_edges", "no", [](auto &s) { return !topo(s, 0x40); }, boolean_refused, "0"},
        {"process_3d_topology", "yes", [](auto &s) { return topo(s, 0x400); }, boolean_refused, "1"},
        {"process_2d_topology", "0", [](auto &s) { return !topo(s, 0x800); }, boolean_refused, "0"},
        {"remove_nano_edges", "yes", [](auto &s) { return topo(s, 0x100); }, boolean_refused, nullptr},
        {"remove_tiny_edges", "true", [](auto &s) { return topo(s, 0x100); }, boolean_refused, nullptr},
        {"remove_duplicate_cad_faces", "no", [](auto &s) { return !topo(s, 0x80); }, boolean_refused, "0"},
        {"verbose", "4", [](auto &s) { return s.options.verbosity == 20 && s.driver_verbosity == 20; },
         {"11", "-1", "99999999999"}, nullptr},
        {"eps_nano", "0.5", [](auto &s) { return s.options.nano_tolerance == 0.5; }, real_refused, nullptr},
        {"eps_nano_xyz_global_absolute", "0.5", [](auto &s) { return s.options.nano_tolerance == 0.5; },
         real_refused, nullptr},
        {"tiny_edge_length", "0.1r",
         [](auto &s) { return s.options.nano_tolerance_relative == 0.1 && s.options.nano_tolerance == -1.0; },
         relative_refused, nullptr},
        {"required_entities", "clear", [](auto &s) { return !entity(s, 0x4) && entity(s, 0x8); }, keyword_refused,
         "clear"},
        {"valid", "2", [](auto &s) { return s.options.valid == 2 && s.valid_copy == 2; }, integer_refused, nullptr},
        {"periodic_tolerance", "0.001r",
         [](auto &s) {
             // The suffix r selects the relative form: "0.001r" stores 0.001 there and puts -1.0
             // in the absolute value to mark it as not given.
             return s.options.periodic_tolerance_relative == 0.001 && s.options.periodic_tolerance == -1.0;
         },
         relative_refused, "1.000000e-03r"},
        {"periodic_tolerance_relative", "0.003",
         [](auto &s) { return s.options.periodic_tolerance_relative == 0.003; }, real_refused, nullptr},
        {"tags", "ignore", [](auto &s) { return !entity(s, 0x1) && !entity(s, 0x2); }, keyword_refused, "ignore"},
        {"max_number_of_threads", "8", [](auto &s) { return s.options.max_number_of_threads == 8; },
         integer_refused, "8"},
        {"create_tag_on_collision", "no", [](auto &s) { return !entity(s, 0x40) && !entity(s, 0x80); },
         boolean_refused, "0"},
        {"relax_precision", "1", [](auto &s) { return entity(s, 0x20); }, integer_bit_refused, nullptr},
        {"eps_topo", "0.002", [](auto &s) { return s.options.eps_topo == 0.002; }, real_refused, nullptr},
        {"eps_uv_local", "0.02", [](auto &s) { return s.options.eps_uv_local == 0.02; }, real_refused, nullptr},
        {"eps_xyz_local", "0.003", [](auto &s) { return s.options.eps_xyz_local == 0.003; }, real_refused,
         nullptr},
        // The integer forms take the lowest bit: 2 switches off.
        {"fix_topology", "2", [](auto &s) { return !topo(s, 0x10); }, integer_bit_refused, nullptr},
        {"process_topology", "0", [](auto &s) { return !topo(s, 0x200); }, integer_bit_refused, nullptr},
        {"periodic_split_tolerance", "0.01",
         [](auto &s) {
             // Without the suffix the roles are swapped: 0.01 becomes the absolute value and the
             // relative one is marked with -1.0.
             return s.options.periodic_split_tolerance == 0.01 && s.options.periodic_split_tolerance_relative == -1.0;
         },
         relative_refused, nullptr},
        {"periodic_split_tolerance_relative", "0.2",
         [](auto &s) { return s.options.periodic_split_tolerance_relative == 0.2; }, real_refused, nullptr},
        {"propagate_tag_on_collapse", "0", [](auto &s) { return !entity(s, 0x80) && entity(s, 0x40); },
         integer_bit_refused, nullptr},
        {"debug_directory", "out", [](auto &s) { return std::strcmp(s.debug_directory, "out") == 0; },
         {std::string(VELKOR_DEBUG_DIRECTORY_MAX + 1, 'd')}, nullptr},
        {"progress_max", "5", [](auto &s) { return s.progress_max == 5; }, integer_refused, nullptr},
    };
    return cases;
}

TEST(Options, EveryNameTakesAGoodValueRefusesBadOnesAndReadsBack)
{
    norvane_context *context = norvane_context_new();
    for (const option_case &c : option_cases()) {
        SCOPED_TRACE(c.name);
        velkor_session *session = velkor_session_new(context);
        // A plain copy of the record, pointers included. It serves only for the byte comparison
        // after each refused value and is never deleted as a session.
        velkor_session fresh = *session;
        for (const std::string &bad : c.refused) {
            SCOPED_TRACE("refused value \"" + bad + "\"");
            EXPECT_EQ(velkor_set_option(session, c.name, bad.c_str()), -1);
            // A fresh session's copies already agree with their options, so a
            // refused value leaves the whole record as it was.
            EXPECT_EQ(std::memcmp(session, &fresh, sizeof(fresh)), 0);
        }
        // Set on the same session that has just refused the bad values, so a refusal must not
        // block later writes either.
        EXPECT_EQ(velkor_set_option(session, c.name, c.good), 0);
        EXPECT_TRUE(c.took(*session));
        // The marker shows whether the buffer was written. An option that can be set but not read
        // must return -1 and leave the text as it was.
        char text[256] = "untouched";
        if (c.read_back) {
            EXPECT_EQ(velkor_get_option(session, c.name, text, sizeof(text)), 0);
            EXPECT_STREQ(text, c.read_back);
        } else {
            EXPECT_EQ(velkor_get_option(session, c.name, text, sizeof(text)), -1);
            EXPECT_STREQ(text, "untouched");
        }
        velkor_session_delete(session);
    }
    norvane_context_delete(context);
}

TEST_F(SessionTest, UnknownNamesAndNullArgumentsAreRefused)
{
    // The marker must survive all the refused reads below; line by line, none of them may write to
    // the buffer.
    char text[16] = "x";
    EXPECT_EQ(velkor_set_option(session, "Closed_geometry", "yes"), -1);
    EXPECT_EQ(velkor_set_option(session, "", "yes"), -1);
    EXPECT_EQ(velkor_set_option(session, "use_velkor", "yes"), -1);
    EXPECT_EQ(velkor_set_option(nullptr, "debug", "yes"), -1);
    EXPECT_EQ(velkor_set_option(session, nullptr, "yes"), -1);
    EXPECT_EQ(velkor_set_option(session, "debug", nullptr), -1);
    EXPECT_EQ(velkor_get_option(session, "no_such_option", text, sizeof(text)), -1);
    EXPECT_EQ(velkor_get_option(nullptr, "tags", text, sizeof(text)), -1);
    EXPECT_EQ(velkor_get_option(session, "tags", nullptr, 16), -1);
    // With a size of zero there is no room even for the terminating null.
    EXPECT_EQ(velkor_get_option(session, "tags", text, 0), -1);
    EXPECT_STREQ(text, "x");
}

TEST_F(SessionTest, AFreshSessionReadsItsDefaults)
{
    // A tolerance is shown in its relative form, with an exponent and the suffix r, while its
    // absolute value is 0.0. That is why sewing_tolerance reads "5.000000e-04r" and
    // periodic_tolerance reads as a relative zero.
    const std::vector<std::pair<const char *, const char *>> expected = {
        {"closed_geometry", "0"},        {"debug", "0"},
        {"discard_input_topology", "0"}, {"discard_input_2d_topology", "1"},
        {"sewing_tolerance", "5.000000e-04r"}, {"remove_tiny_uv_edges", "1"},
        {"ridge_angle", "45.000000"},    {"manifold_geometry", "0"},
        {"merge_edges", "1"},            {"process_3d_topology", "0"},
        {"process_2d_topology", "1"},    {"remove_duplicate_cad_faces", "1"},
        {"required_entities", "respect"}, {"periodic_tolerance", "0.000000e+00r"},
        {"tags", "respect"},             {"max_number_of_threads", "0"},
        {"create_tag_on_collision", "1"},
    };
    for (const auto &[name, text] : expected) EXPECT_EQ(get(name), text) << name;
}

TEST_F(SessionTest, NumbersAreReadFromTheStartOfTheText)
{
    // As "%d" and "%lf" read them: leading blanks, then the number; the rest
    // of the text is not looked at.
    EXPECT_EQ(velkor_set_option(session, "max_number_of_threads", " 12 threads"), 0);
    EXPECT_EQ(session->options.max_number_of_threads, 12);
    EXPECT_EQ(velkor_set_option(session, "ridge_angle", "2.5deg"), 0);
    EXPECT_EQ(session->options.ridge_angle, 2.5);
    EXPECT_EQ(velkor_set_option(session, "fix_topology", "3x"), 0);
    // "3x" is read as 3, whose lowest bit is 1, so the flag is on. The 2 in the option table has a
    // lowest bit of 0 and switches it off.
    EXPECT_NE(session->topology_flags & VELKOR_TOPO_FIX_TOPOLOGY, 0u);
    // The last character decides between the two forms of a pair.
    EXPECT_EQ(velkor_set_option(session, "sewing_tolerance", "0.5 r"), 0);
    // The text ends in r, so 0.5 is relative; the blank between the number and the suffix does not
    // matter.
    EXPECT_EQ(session->options.sewing_tolerance_relative, 0.5);
    EXPECT_EQ(velkor_set_option(session, "sewing_tolerance", "0.25rx"), 0);
    // Here the last character is x, so the r before it has no effect and 0.25 is absolute.
    EXPECT_EQ(session->options.sewing_tolerance, 0.25);
    EXPECT_EQ(session->options.sewing_tolerance_relative, -1.0);
}

TEST_F(SessionTest, VerbosityLevels)
{
    // Indexed by the value given, from 0 to 10. The values 1 and 2 share level 5, and the steps
    // are uneven, so the level cannot be worked out from the value by a formula.
    const int32_t levels[11] = {0, 5, 5, 10, 20, 30, 40, 50, 70, 90, 100};
    for (int value = 0; value <= 10; ++value) {
        ASSERT_EQ(velkor_set_option(session, "verbose", std::to_string(value).c_str()), 0);
        EXPECT_EQ(session->options.verbosity, levels[value]);
        EXPECT_EQ(session->driver_verbosity, levels[value]);
    }
    // An unreadable value counts as 3; a refused one changes nothing.
    EXPECT_EQ(velkor_set_option(session, "verbose", "loud"), 0);
    // The loop left the level at 100, so the 10 seen here comes from this call: it is the level
    // for the value 3.
    EXPECT_EQ(session->options.verbosity, 10);
    EXPECT_EQ(velkor_set_option(session, "verbose", "11"), -1);
    EXPECT_EQ(session->options.verbosity, 10);
    EXPECT_EQ(velkor_session_set_verbosity(session, -1), -1);
    EXPECT_EQ(velkor_session_set_verbosity(nullptr, 1), -1);
}

TEST_F(SessionTest, CopiesAreRefreshedAlsoWhenTheValueIsRefused)
{
    ASSERT_EQ(velkor_set_option(session, "valid", "3"), 0);
    // The copy is put out of step by hand. The refused write must still copy options.valid, which
    // is 3, over it.
    session->valid_copy = 0;
    EXPECT_EQ(velkor_set_option(session, "valid", "many"), -1);
    EXPECT_EQ(session->valid_copy, 3);

    // For debug the copy runs the other way: debug_flags holds the setting and options.debug
    // follows it, even though "on" is refused.
    session->debug_flags = VELKOR_DEBUG_MODE;
    EXPECT_EQ(velkor_set_option(session, "debug", "on"), -1);
    EXPECT_EQ(session->options.debug, 1);

    // Propagation is now off while creation is still on. A write to create_tag_on_collision copies
    // its bit to the propagation bit, so even the refused "sure" switches propagation on again.
    ASSERT_EQ(velkor_set_option(session, "propagate_tag_on_collapse", "0"), 0);
    EXPECT_EQ(velkor_set_option(session, "create_tag_on_collision", "sure"), -1);
    EXPECT_NE(session->options.entity_flags & VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE, 0u);
    ASSERT_EQ(velkor_set_option(session, "create_tag_on_collision", "yes"), 0);
    EXPECT_NE(session->options.entity_flags & VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE, 0u);
}

TEST_F(SessionTest, KeywordPairs)
{
    const std::pair<const char *, uint32_t> words[] = {{"respect", 0x1}, {"clear", 0x2}, {"ignore", 0x0}};
    for (const auto &[word, bits] : words) {
        ASSERT_EQ(velkor_set_option(session, "tags", word), 0);
        ASSERT_EQ(velkor_set_option(session, "required_entities", word), 0);
        // The required-entities pair uses the same codes as the tags pair, two bits higher. For
        // "clear" the result is 0x2 | 0x8 = 0xa, and for "respect" it is 0x1 | 0x4 = 0x5.
        EXPECT_EQ(session->options.entity_flags & 0xfu, bits | bits << 2) << word;
        EXPECT_EQ(get("tags"), word);
        EXPECT_EQ(get("required_entities"), word);
    }
    // Both bits of a pair set have no text.
    session->options.entity_flags |= VELKOR_ENTITY_TAGS_RESPECT | VELKOR_ENTITY_TAGS_CLEAR;
    // The tags pair now holds 0x3, which matches none of the three keywords, so the getter refuses
    // instead of choosing one.
    EXPECT_EQ(get("tags"), "<refused>");
}

TEST_F(SessionTest, DebugDirectoryTakesTheFirstWordUpToItsFullLength)
{
    EXPECT_EQ(velkor_set_option(session, "debug_directory", "out dir"), 0);
    EXPECT_STREQ(session->debug_directory, "out");
    // Text without a word is accepted with 0 but keeps the directory set before, so "out" is still
    // there after both calls.
    EXPECT_EQ(velkor_set_option(session, "debug_directory", ""), 0);
    EXPECT_EQ(velkor_set_option(session, "debug_directory", "  \t"), 0);
    EXPECT_STREQ(session->debug_directory, "out");
    // The limit counts characters without the terminating null. The leading blank and the text
    // after the word do not count towards it.
    const std::string longest(VELKOR_DEBUG_DIRECTORY_MAX, 'd');
    EXPECT_EQ(velkor_set_option(session, "debug_directory", (" " + longest + " tail").c_str()), 0);
    EXPECT_EQ(session->debug_directory, longest);
    // A longer name is refused rather than cut into another directory.
    EXPECT_EQ(velkor_set_option(session, "debug_directory", (longest + "e").c_str()), -1);
    EXPECT_EQ(session->debug_directory, longest);
}

TEST_F(SessionTest, TextThatDoesNotFitTheBufferIsRefused)
{
    char text[8] = "x";
    // "respect" has seven characters, so with its terminating null it fits a buffer of 8 exactly.
    EXPECT_EQ(velkor_get_option(session, "tags", text, 8), 0);
    EXPECT_STREQ(text, "respect");
    // One byte less is too small. The text is not cut short: the buffer is left as an empty
    // string, whereas a refusal for a bad name or argument leaves it untouched.
    EXPECT_EQ(velkor_get_option(session, "tags", text, 7), -1);
    EXPECT_STREQ(text, "");
    // A real too long for "%lf" takes a form that fits and reads back.
    ASSERT_EQ(velkor_set_option(session, "sewing_tolerance", "1e300"), 0);
    // Written out in full with six decimals, 1e300 takes 308 characters and would not fit these
    // 256, so the shorter exponent form is expected.
    char wide[256];
    EXPECT_EQ(velkor_get_option(session, "sewing_tolerance", wide, sizeof(wide)), 0);
    EXPECT_STREQ(wide, "1e+300");
}

// ---- Absolute tolerances ---------------------------------------------------

TEST_F(SessionTest, DefaultTolerancesAreFractionsOfTheModelSize)
{
    ASSERT_EQ(velkor_session_compute_tolerances(session, 100.0), 0);
    const velkor_options &o = session->options;
    EXPECT_DOUBLE_EQ(o.nano_tolerance, 1e-5 * 100.0);
    EXPECT_DOUBLE_EQ(o.sewing_tolerance, 0.0005 * 100.0);
    // The relative value is 0.0 and so cannot be used; the default fraction 1e-5 gives 0.001 for a
    // size of 100.
    EXPECT_DOUBLE_EQ(o.periodic_tolerance, 1e-5 * 100.0);
    // With neither form given, the split tolerance follows the nano tolerance: 10 * 0.001 = 0.01.
    EXPECT_DOUBLE_EQ(o.periodic_split_tolerance, 10.0 * o.nano_tolerance);
    // The relative values are never changed.
    EXPECT_EQ(o.sewing_tolerance_relative, 0.0005);
    EXPECT_EQ(o.periodic_tolerance_relative, 0.0);
}

TEST_F(SessionTest, RelativeAndAbsoluteFormsOfTheTolerances)
{
    ASSERT_EQ(velkor_set_option(session, "sewing_tolerance", "0.001r"), 0);
    ASSERT_EQ(velkor_set_option(session, "eps_nano", "0.5"), 0);
    // Changes only the relative value and leaves the absolute 0.5 in place. A positive absolute
    // value wins, so the 0.1 * 200 = 20 that this would give is not used.
    ASSERT_EQ(velkor_set_option(session, "eps_nano_relative", "0.1"), 0);
    ASSERT_EQ(velkor_set_option(session, "periodic_tolerance_relative", "0.01"), 0);
    ASSERT_EQ(velkor_set_option(session, "periodic_split_tolerance", "0.3r"), 0);
    EXPECT_EQ(get("sewing_tolerance"), "1.000000e-03r");
    ASSERT_EQ(velkor_session_compute_tolerances(session, 200.0), 0);
    const velkor_options &o = session->options;
    EXPECT_DOUBLE_EQ(o.sewing_tolerance, 0.001 * 200.0);
    EXPECT_EQ(o.nano_tolerance, 0.5);  // set by the host: used unchanged
    EXPECT_DOUBLE_EQ(o.periodic_tolerance, 0.01 * 200.0);
    // A usable relative value replaces the rule of ten times the nano tolerance: the result is 60
    // and not 10 * 0.5 = 5.
    EXPECT_DOUBLE_EQ(o.periodic_split_tolerance, 0.3 * 200.0);
    EXPECT_GT(std::stod(get("sewing_tolerance")), 0.0);  // now absolute
}

TEST_F(SessionTest, AnAbsoluteToleranceOfZeroFallsBackOnTheDefaultFraction)
{
    // The absolute form makes the relative value -1.0, which is not usable.
    ASSERT_EQ(velkor_set_option(session, "sewing_tolerance", "0"), 0);
    // Without the suffix, -2 goes into the absolute value and the relative one becomes -1.0.
    // Neither is positive, so the nano tolerance falls back on 1e-5 of the size, just as the
    // sewing tolerance falls back on 0.0005.
    ASSERT_EQ(velkor_set_option(session, "tiny_edge_length", "-2"), 0);
    ASSERT_EQ(velkor_session_compute_tolerances(session, 10.0), 0);
    EXPECT_DOUBLE_EQ(session->options.sewing_tolerance, 0.0005 * 10.0);
    EXPECT_DOUBLE_EQ(session->options.nano_tolerance, 1e-5 * 10.0);
    // The split tolerance is built on the nano tolerance after its own fallback, so the nano
    // tolerance has to be computed first: 1e-4 for size 10, then ten times that.
    EXPECT_DOUBLE_EQ(session->options.periodic_split_tolerance, 10.0 * 1e-5 * 10.0);
}

TEST_F(SessionTest, AModelSizeThatIsNotPositiveChangesNothing)
{
    const velkor_options before = session->options;
    // Every ordered comparison with NaN is false, so a check for size <= 0 would let it through.
    // The size has to be tested as not greater than zero.
    for (double size : {0.0, -1.0, std::nan("")}) {
        EXPECT_EQ(velkor_session_compute_tolerances(session, size), -1);
        // Comparing all the bytes shows that the size is checked before any tolerance is written,
        // so a refused call leaves no half-updated options.
        EXPECT_EQ(std::memcmp(&session->options, &before, sizeof(before)), 0);
    }
    EXPECT_EQ(velkor_session_compute_tolerances(nullptr, 1.0), -1);
}

}  // namespace
