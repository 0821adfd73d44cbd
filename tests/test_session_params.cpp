// Session parameters: every name and alias with an accepted value, its
// refused forms, the text read back and the side effects; names handed to
// the pre-processor; the texts of a new session; the bound of the text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cadprep/velkor.h"
#include "norvane/tarnel.h"
#include "session/params_internal.h"
#include "session/session_internal.h"
#include "support/test_util.h"

namespace {

using S = norvane_tarnel_session;
using check_fn = std::function<void(S *)>;
// Finds a field of a session by a function pointer. The macros below give lambdas without a
// capture, which convert to it, but T cannot be deduced from a lambda, so calls of on_field with a
// macro name the type, as in on_field<int32_t>.
template <class T>
using field = T *(*)(S *);

// SF reaches a field of the session, WF one of its workspace and EF one of the workspace's tvsenv.
// The address is worked out at the moment of the call, so one case serves all the sessions that
// the test creates for it.
#define SF(f) [](S *s) { return &s->f; }
#define WF(f) [](S *s) { return &s->workspace->f; }
#define EF(f) [](S *s) { return &s->workspace->tvsenv.f; }

// `text` of a case: the text get_param writes for the name after the value,
// or one of these.
const char *const FORWARDED = nullptr;   // get_param answers as the pre-processor does
// Compared by address, not by content, so a case has to use this very array to ask for a failing
// read.
const char NO_TEXT[] = "<no text>";      // get_param fails with -1 and writes nothing

// One row of the table, filled by position: a row written out in full must give the members in
// this order, with null for those it does not use. The test runs a row once with its value and
// once more for each refused text, with a new session for each run.
struct param_case {
    const char *name;
    const char *value;
    int status;                 // of set_param with `value`
    // Also run when the status is -1, because some refused values still leave a trace that has to
    // be checked, such as verbose set to 11.
    check_fn effect;            // the fields after `value`
    const char *text;           // see above
    std::vector<const char *> refused;  // each -1
    // When set, it takes the place of the comparison of the session's bytes, so it must check
    // whatever the refusal is expected to change.
    check_fn after_refusal;     // null: a refused value changes nothing
    check_fn prepare;           // runs on the fresh session before each set
    const char *text_name;      // the name read back; null: `name`
};

// Cases on one field.
template <class T>
param_case on_field(const char *name, const char *value, field<T> f, T expected, const char *text,
                    std::vector<const char *> refused)
{
    // The lambda holds copies of f and expected, as it runs long after this function has returned.
    // The doubles are compared exactly, since the setter is expected to read the decimal text to
    // the same double as the literal.
    return {name, value, 0, [f, expected](S *s) { EXPECT_EQ(*f(s), expected); }, text, std::move(refused),
            nullptr, nullptr, nullptr};
}

// No number, no text, and a number beyond the largest int32_t, 2147483647. Words after a number
// are not refused: max_number_of_threads takes "6 threads" as 6. A name that reads a whole number
// into a real field uses this list too: max_geometric_approximation takes "12.7" and stores 12.0.
const std::vector<const char *> bad_integer = {"seven", "", "99999999999"};
// A lone "r" is the relative mark without a number before it.
const std::vector<const char *> bad_real = {"abc", "", "r"};
// The match is exact: a capital letter or a blank after the word is enough to refuse it, and "on"
// is not among the words.
const std::vector<const char *> bad_boolean = {"maybe", "Yes", "1 ", "on", ""};
const std::vector<const char *> bad_relative = {"", "r", "big"};

// The default text suits names that the session sets but whose reading it leaves to the
// pre-processor; names with a text of their own pass it.
param_case integer_case(const char *name, const char *value, field<int32_t> f, int32_t expected,
                        const char *text = FORWARDED)
{
    return on_field<int32_t>(name, value, f, expected, text, bad_integer);
}

param_case real_case(const char *name, const char *value, field<double> f, double expected,
                     const char *text = FORWARDED)
{
    return on_field<double>(name, value, f, expected, text, bad_real);
}

param_case boolean_case(const char *name, const char *value, field<int32_t> f, int32_t expected,
                        const char *text = FORWARDED)
{
    return on_field<int32_t>(name, value, f, expected, text, bad_boolean);
}

// A relative real: the given form takes the value, the other one -1.0.
param_case relative_case(const char *name, const char *value, field<double> absolute, field<double> relative,
                         double expected_absolute, double expected_relative, const char *text)
{
    // Both fields are looked at, as the -1.0 in one of them marks which form is in force: "0.05r"
    // must give -1.0 and 0.05, "3" must give 3.0 and -1.0.
    return {name, value, 0,
            [=](S *s) {
                EXPECT_EQ(*absolute(s), expected_absolute);
                EXPECT_EQ(*relative(s), expected_relative);
            },
            text, bad_relative, nullptr, nullptr, nullptr};
}

// Like the two helpers after it, takes the case by value and gives it back, so they can be nested
// around one another. It serves names that are set under one name and read under another, as with
// force_max_size and respect_max_size.
param_case with_text_name(param_case c, const char *text_name)
{
    c.text_name = text_name;
    return c;
}

param_case prepared(param_case c, check_fn prepare)
{
    c.prepare = std::move(prepare);
    return c;
}

param_case refusal_changes(param_case c, check_fn after_refusal)
{
    c.after_refusal = std::move(after_refusal);
    return c;
}

void set(S *s, const char *name, const char *value) { ASSERT_EQ(norvane_tarnel_set_param(s, name, value), 0); }

// Classic settings: plain integer and real settings of `tvsenv`.
param_case tvs_integer(const char *name, field<int32_t> f) { return integer_case(name, "3", f, 3); }
// 0.75 has an exact binary form, so the comparison does not depend on rounding.
param_case tvs_real(const char *name, field<double> f) { return real_case(name, "0.75", f, 0.75); }

// A classic size name also marks the classic sizes as given, even when its
// value is refused.
param_case classic_size(param_case c)
{
    // The old check is copied first: the new lambda replaces c.effect and calls the copy.
    check_fn effect = c.effect;
    c.effect = [effect](S *s) {
        effect(s);
        EXPECT_EQ(s->tavor_sizes_given, 1);
    };
    // Takes the place of the byte comparison, which the mark left behind by a refused value would
    // fail.
    c.after_refusal = [](S *s) { EXPECT_EQ(s->tavor_sizes_given, 1); };
    return c;
}

// For names such as hphy_max, which writes the same field as hphymax but must leave the mark at 0.
// No after_refusal is set, so a refused value must leave the session's bytes as they were.
param_case no_classic_size_mark(param_case c)
{
    check_fn effect = c.effect;
    c.effect = [effect](S *s) {
        effect(s);
        EXPECT_EQ(s->tavor_sizes_given, 0);
    };
    return c;
}

// The rows do not depend on one another, as each gets new sessions, and a name may have several
// rows. A status of 0 does not promise that the value is kept as written: volume_proximity_ratio
// turns "-2" into 1.0, patch_independent turns "9" into 4, and use_fp3 turns "7" into 1.
std::vector<param_case> all_cases()
{
    const double u = -1.0;  // the unset form of a relative real
    std::vector<param_case> c = {
        // verbosity: the classic level by the table, the pre-processor's level too
        {"verbose", "5", 0,
         [](S *s) {
             // One setting with three scales. The rows here give the classic level for a value: 2
             // gives 5, 4 gives 10, 5 gives 20 and 10 gives 100, while the pre-processor gets 30
             // for 5 and 20 for 4.
             EXPECT_EQ(s->verbose, 5);
             EXPECT_EQ(s->workspace->tvsenv.verb, 20);
             EXPECT_EQ(s->velkor_session->options.verbosity, 30);
         },
         "5", {"loud", ""}, nullptr, nullptr, nullptr},
        {"verbose", "2", 0, [](S *s) { EXPECT_EQ(s->workspace->tvsenv.verb, 5); }, "2", {}, nullptr, nullptr,
         nullptr},
        {"verbose", "10", 0, [](S *s) { EXPECT_EQ(s->workspace->tvsenv.verb, 100); }, "10", {}, nullptr, nullptr,
         nullptr},
        {"verbose", "11", -1,
         [](S *s) {
             // 11 is refused but still stored in the field. The classic level keeps the 3 of a new
             // session, and the text read back is "3", not "11".
             EXPECT_EQ(s->verbose, 11);
             EXPECT_EQ(s->workspace->tvsenv.verb, 3);
         },
         "3", {}, nullptr, nullptr, nullptr},
        {"verbose", "11", -1,
         [](S *s) {
             // After an accepted 4 the same refusal leaves the classic level at 10 and the
             // pre-processor's at 20, and this time the text read back is the stored 11.
             EXPECT_EQ(s->workspace->tvsenv.verb, 10);
             EXPECT_EQ(s->velkor_session->options.verbosity, 20);  // not told
         },
         "11", {}, nullptr, [](S *s) { set(s, "verbose", "4"); }, nullptr},
        {"verbose", "-1", -1, [](S *s) { EXPECT_EQ(s->verbose, -1); }, "3", {}, nullptr, nullptr, nullptr},
        {"verb", "0", 0,
         [](S *s) {
             // verb writes the level as it is, without the table that verbose uses, and passes the
             // same number on.
             EXPECT_EQ(s->workspace->tvsenv.verb, 0);
             EXPECT_EQ(s->velkor_session->options.verbosity, 0);
         },
         FORWARDED, {"x"}, nullptr, nullptr, nullptr},
        {"valid", "2", 0,
         [](S *s) {
             EXPECT_EQ(s->valid, 2);
             EXPECT_EQ(s->velkor_session->options.valid, 2);
         },
         FORWARDED, {"x", ""}, nullptr, nullptr, nullptr},
        {"debug", "yes", 0,
         [](S *s) {
             // One word changes the five settings checked here. The level 100 is the same that
             // verbose reaches with 10.
             EXPECT_TRUE(s->flags & TARNEL_FLAG_DEBUG);
             EXPECT_EQ(s->workspace->tvsenv.verb, 100);
             EXPECT_EQ(s->workspace->tvsenv.intermedfile, 1);
             EXPECT_EQ(s->valid, 1);
             EXPECT_EQ(s->velkor_session->options.debug, 1);
         },
         "1", {}, nullptr, nullptr, nullptr},
        // any other word switches debugging off, and the pre-processor refuses it
        {"debug", "maybe", -1,
         [](S *s) {
             // Switching off undoes less than switching on did: the flag and intermedfile are
             // cleared, while the level 100 and valid 1 of the earlier "true" stay. The -1 is the
             // pre-processor's answer; the session has acted all the same.
             EXPECT_FALSE(s->flags & TARNEL_FLAG_DEBUG);
             EXPECT_EQ(s->workspace->tvsenv.intermedfile, 0);
             EXPECT_EQ(s->workspace->tvsenv.verb, 100);
             EXPECT_EQ(s->valid, 1);
         },
         "0", {}, nullptr, [](S *s) { set(s, "debug", "true"); }, nullptr},
        {"debug", "no", 0, [](S *s) { EXPECT_EQ(s->velkor_session->options.debug, 0); }, "0", {}, nullptr,
         [](S *s) { set(s, "debug", "1"); }, nullptr},
        integer_case("max_number_of_threads", "6 threads", SF(max_number_of_threads), 6, "6"),
        // element: the first word, at most 7 characters; never refused
        {"element", " p2 q2", 0, [](S *s) { EXPECT_STREQ(s->workspace->tvsenv.element, "p2"); }, FORWARDED, {},
         nullptr, nullptr, nullptr},
        {"element", "abcdefghij", 0, [](S *s) { EXPECT_STREQ(s->workspace->tvsenv.element, "abcdefg"); },
         FORWARDED, {}, nullptr, nullptr, nullptr},
        {"element", "  ", 0, [](S *s) { EXPECT_STREQ(s->workspace->tvsenv.element, "p1"); }, FORWARDED, {},
         nullptr, nullptr, nullptr},
        {"element", "p2", 0, [](S *) {}, NO_TEXT, {}, nullptr, nullptr, "element_generation"},
        {"element", "p2", 0, [](S *) {}, "local", {}, nullptr, [](S *s) { set(s, "element_generation", "local"); },
         "element_generation"},
        {"element_generation", "quad_dominant", 0,
         [](S *s) { EXPECT_STREQ(s->workspace->tvsenv.element, "q1.0"); }, "quad_dominant", {}, nullptr, nullptr,
         nullptr},
        {"element_generation", "full_quad", 0, [](S *s) { EXPECT_STREQ(s->workspace->tvsenv.element, "q1.1"); },
         "full_quad", {}, nullptr, nullptr, nullptr},
        {"element_generation", "local", 0,
         [](S *s) {
             // The element becomes p1 and the flag is set, yet the text is "triangle". The rows
             // show that both are looked at when reading: p1 reads "triangle" even with the flag,
             // p2 with the flag reads "local", and p2 without it has no text.
             EXPECT_STREQ(s->workspace->tvsenv.element, "p1");
             EXPECT_TRUE(s->flags & TARNEL_FLAG_LOCAL_ELEMENTS);
         },
         "triangle", {}, nullptr, [](S *s) { set(s, "element", "p2"); }, nullptr},
        {"element_generation", "triangle", 0,
         [](S *s) {
             // full_quad in between changes the element, so p1 here comes from triangle itself.
             EXPECT_STREQ(s->workspace->tvsenv.element, "p1");
             EXPECT_TRUE(s->flags & TARNEL_FLAG_LOCAL_ELEMENTS);  // left as it was
         },
         "triangle", {}, nullptr,
         [](S *s) {
             set(s, "element_generation", "local");
             set(s, "element_generation", "full_quad");
         },
         nullptr},
        {"element_generation", "squares", 0, [](S *s) { EXPECT_STREQ(s->workspace->tvsenv.element, "p1"); },
         "triangle", {}, nullptr, nullptr, nullptr},
        {"debug_directory", " /tmp/run  other", 0,
         [](S *s) {
             // The first word counts: blanks before it are skipped and "other" is dropped. The
             // prefix is the directory with a slash added.
             EXPECT_STREQ(s->debug_directory, "/tmp/run");
             EXPECT_STREQ(s->workspace->debug_directory, "/tmp/run");  // where the domain meshers' dumps go
             EXPECT_STREQ(s->workspace->prefix, "/tmp/run/");           // and the classic mesher's files
         },
         "/tmp/run", {}, nullptr, nullptr, nullptr},
        {"debug_directory", " ", 0, [](S *s) { EXPECT_STREQ(s->debug_directory, "."); }, ".", {}, nullptr, nullptr,
         nullptr},
        on_field<int32_t>("metric", "anisotropic", SF(metric), 1, "anisotropic", {"Anisotropic", "iso", ""}),
        on_field<int32_t>("metric", "isotropic", SF(metric), 0, "isotropic", {}),
        integer_case("anisotropic", "1", SF(metric), 1),
        refusal_changes(
            prepared({"anisotropic_ratio", "3.5", 0,
                      [](S *s) {
                          // The ratio is kept twice. prepare puts 9.0 into the classic field to
                          // make a refusal visible: the session's own ratio is unchanged, 0.0, but
                          // it is copied over again, so the classic field ends at 0.0 and not at
                          // 9.0.
                          EXPECT_EQ(s->anisotropic_ratio, 3.5);
                          EXPECT_EQ(s->workspace->tvsenv.aspect_ratio, 3.5);
                      },
                      "3.500000", bad_real, nullptr, nullptr, nullptr},
                     [](S *s) { s->workspace->tvsenv.aspect_ratio = 9.0; }),
            [](S *s) { EXPECT_EQ(s->workspace->tvsenv.aspect_ratio, 0.0); }),
        {"aspect_ratio", "2", 0,
         [](S *s) {
             // The alias sets both fields too, but a refused value leaves the session as it was,
             // and its text comes from the pre-processor.
             EXPECT_EQ(s->anisotropic_ratio, 2.0);
             EXPECT_EQ(s->workspace->tvsenv.aspect_ratio, 2.0);
         },
         FORWARDED, bad_real, nullptr, nullptr, nullptr},
        on_field<int32_t>("physical_size_mode", "global", SF(physical_size_mode), 2, "global", {"Global", ""}),
        on_field<int32_t>("physical_size_mode", "local", SF(physical_size_mode), 1, "local", {}),
        on_field<int32_t>("physic_size", "local", SF(physical_size_mode), 1, FORWARDED, {"loc"}),
        on_field<int32_t>("geometric_size_mode", "global", SF(geometric_size_mode), 2, "global", {"none "}),
        prepared(on_field<int32_t>("geometric_size", "none", SF(geometric_size_mode), 0, FORWARDED, {"x"}),
                 [](S *s) { set(s, "geometric_size_mode", "local"); }),
        relative_case("global_physical_size", "0.05r", SF(global_physical_size), SF(global_physical_size_relative),
                      u, 0.05, "5.000000e-02r"),
        relative_case("global_physical_size", "3", SF(global_physical_size), SF(global_physical_size_relative), 3.0,
                      u, "3.000000"),
        real_case("physic_global_size", "2", SF(global_physical_size), 2.0),
        real_case("physic_global_size_relative", "0.1", SF(global_physical_size_relative), 0.1),
        // max_size: the reduced maximum follows, also after a refusal
        refusal_changes({"max_size", "0.2r", 0,
                         [](S *s) {
                             // The reduced maximum is 0.8 times the maximum in the same form: 0.2r
                             // gives 0.16 and 10 gives 8. EXPECT_DOUBLE_EQ is used for the
                             // products, as they may differ from the literal in the last place.
                             EXPECT_EQ(s->max_size, -1.0);
                             EXPECT_EQ(s->max_size_relative, 0.2);
                             EXPECT_DOUBLE_EQ(s->reduced_max_size_relative, 0.16);
                             EXPECT_EQ(s->reduced_max_size, -1.0);
                         },
                         "2.000000e-01r", bad_relative, nullptr, nullptr, nullptr},
                        [](S *s) {
                            // Nothing was given, so both sizes are still 0.0, but the reduced pair
                            // is worked out again from them: the absolute one becomes 0.8 * 0.0 =
                            // 0.0 and the relative one gets the -1.0 of an unused form.
                            EXPECT_EQ(s->max_size, 0.0);
                            EXPECT_EQ(s->max_size_relative, 0.0);
                            EXPECT_EQ(s->reduced_max_size, 0.0);
                            EXPECT_EQ(s->reduced_max_size_relative, -1.0);
                        }),
        {"max_size", "10", 0,
         [](S *s) {
             EXPECT_EQ(s->max_size, 10.0);
             EXPECT_EQ(s->max_size_relative, -1.0);
             EXPECT_DOUBLE_EQ(s->reduced_max_size, 8.0);
             EXPECT_EQ(s->reduced_max_size_relative, -1.0);
         },
         "10.000000", {}, nullptr, nullptr, nullptr},
        {"size_max", "4", 0,
         [](S *s) {
             // Unlike max_size, the alias writes one field and leaves the reduced maximum alone,
             // at the 0.0 of a new session.
             EXPECT_EQ(s->max_size, 4.0);
             EXPECT_EQ(s->reduced_max_size, 0.0);
         },
         FORWARDED, bad_real, nullptr, nullptr, nullptr},
        real_case("size_max_relative", "0.3", SF(max_size_relative), 0.3),
        with_text_name(boolean_case("force_max_size", "yes", SF(force_max_size), 1, "1"), "respect_max_size"),
        relative_case("min_size", "0.001r", SF(min_size), SF(min_size_relative), u, 0.001, "1.000000e-03r"),
        relative_case("min_size", "2", SF(min_size), SF(min_size_relative), 2.0, u, "2.000000"),
        real_case("size_min", "1", SF(min_size), 1.0),
        real_case("size_min_relative", "0.01", SF(min_size_relative), 0.01),
        {"geometric_approximation_angle", "12", 0,
         [](S *s) {
             // One name writes both angles, so a later call with the surface or curve name alone
             // is what makes them differ.
             EXPECT_EQ(s->geometric_approximation_angle_on_surface, 12.0);
             EXPECT_EQ(s->geometric_approximation_angle_on_curve, 12.0);
         },
         "12.000000", bad_real, nullptr, nullptr, nullptr},
        {"geometric_approximation", "5", 0,
         [](S *s) {
             EXPECT_EQ(s->geometric_approximation_angle_on_surface, 5.0);
             EXPECT_EQ(s->geometric_approximation_angle_on_curve, 5.0);
         },
         FORWARDED, bad_real, nullptr, nullptr, nullptr},
        {"geometric_approximation_angle_on_surface", "4", 0,
         [](S *s) {
             // The curve keeps the 8.0 of a new session, so the "4.000000" read by the common name
             // must come from the surface.
             EXPECT_EQ(s->geometric_approximation_angle_on_surface, 4.0);
             EXPECT_EQ(s->geometric_approximation_angle_on_curve, 8.0);
         },
         "4.000000", bad_real, nullptr, nullptr, "geometric_approximation_angle"},
        real_case("geometric_approximation_angle_on_curve", "6", SF(geometric_approximation_angle_on_curve), 6.0),
        relative_case("chordal_error", "5", SF(chordal_error), SF(chordal_error_relative), 5.0, u, "5.000000"),
        relative_case("chordal_error", "0.5r", SF(chordal_error), SF(chordal_error_relative), u, 0.5,
                      "5.000000e-01r"),
        real_case("geometric_tolerance", "2", SF(chordal_error), 2.0),
        real_case("geometric_tolerance_relative", "0.2", SF(chordal_error_relative), 0.2),
        boolean_case("force_chordal_error", "true", SF(force_chordal_error), 1),
        on_field<double>("max_geometric_approximation", "12.7", SF(max_geometric_approximation), 12.0, FORWARDED,
                         bad_integer),
        integer_case("force_max_geometric_approximation", "1", SF(force_max_geometric_approximation), 1),
        boolean_case("relax_size", "yes", WF(relax_size), 1, "1"),
        boolean_case("enforce_cad_edge_sizes", "true", WF(relax_size), 1, "1"),
        // gradation: the session's value follows the classic setting, also after a refusal
        refusal_changes({"gradation", "1.3", 0,
                         [](S *s) {
                             // A refused value copies the classic gradation into the session's
                             // field once more, so the check after it is that the two agree. The
                             // gradation_iterations rows that follow read a real and drop the
                             // fraction towards zero: 3.9 is stored as 3 and -2.5 as -2.
                             EXPECT_EQ(s->workspace->tvsenv.gradation, 1.3);
                             EXPECT_EQ(s->gradation, 1.3);
                         },
                         "1.300000", bad_real, nullptr, nullptr, nullptr},
                        [](S *s) { EXPECT_EQ(s->gradation, s->workspace->tvsenv.gradation); }),
        on_field<int32_t>("gradation_iterations", "3.9", EF(gradation_iterations), 3, FORWARDED,
                          {"x", "", "1e20", "nan"}),
        on_field<int32_t>("gradation_iterations", "-2.5", EF(gradation_iterations), -2, FORWARDED, {}),
        real_case("volume_gradation", "1.5 per layer", SF(volume_gradation), 1.5, "1.500000"),
        boolean_case("surface_gradation_prioritize_small_edges", "yes", SF(surface_gradation_prioritize_small_edges),
                     1),
        // tags and required entities: the pre-processor first, with the same words
        {"tags", "clear", 0,
         [](S *s) {
             // Two fields hold three words: clear is 0 and 1, ignore is 0 and 0. The pre-processor
             // keeps its own copy in the two lowest bits of entity_flags, which the mask 3 picks
             // out.
             EXPECT_EQ(s->respect_tags, 0);
             EXPECT_EQ(s->clear_tags, 1);
             EXPECT_EQ(s->velkor_session->options.entity_flags & 3u, VELKOR_ENTITY_TAGS_CLEAR);
         },
         "clear", {"Clear", "", "clear "}, nullptr, nullptr, nullptr},
        {"tags", "ignore", 0,
         [](S *s) {
             EXPECT_EQ(s->respect_tags, 0);
             EXPECT_EQ(s->clear_tags, 0);
         },
         "ignore", {}, nullptr, nullptr, nullptr},
        {"tags", "respect", 0, [](S *) {}, "respect", {}, nullptr, [](S *s) { set(s, "tags", "clear"); }, nullptr},
        integer_case("respect_tags", "0", SF(respect_tags), 0),
        {"required_entities", "clear", 0,
         [](S *s) {
             // Built like tags, with respect_topology and clear_required_entities as the pair. In
             // entity_flags this setting has the next two bits, 4 and 8, hence the mask 12.
             EXPECT_EQ(s->respect_topology, 0);
             EXPECT_EQ(s->clear_required_entities, 1);
             EXPECT_EQ(s->velkor_session->options.entity_flags & 12u, VELKOR_ENTITY_REQUIRED_CLEAR);
         },
         "clear", {"keep", ""}, nullptr, nullptr, nullptr},
        {"required_entities", "ignore", 0, [](S *) {}, "ignore", {}, nullptr, nullptr, nullptr},
        integer_case("respect_topology", "0", SF(respect_topology), 0),
        boolean_case("respect_geometry", "no", SF(respect_geometry), 0),
        on_field<int32_t>("propagate_tag_on_collapse", "0.9", SF(propagate_tag_on_collapse), 0, FORWARDED,
                          {"x", ""}),
        on_field<int32_t>("propagate_tag_on_collapse", "-1.5", SF(propagate_tag_on_collapse), -1, FORWARDED, {}),
        boolean_case("create_tag_on_collision", "no", SF(create_tag_on_collision), 0, "0"),
        boolean_case("force_bad_surface_element_removal", "yes", SF(force_bad_surface_element_removal), 1, "1"),
        boolean_case("remove_slivers", "1", SF(force_bad_surface_element_removal), 1),
        real_case("bad_surface_element_aspect_ratio", "50", SF(bad_surface_element_aspect_ratio), 50.0,
                  "50.000000"),
        real_case("eps_sliver", "20", SF(bad_surface_element_aspect_ratio), 20.0),
        real_case("max_estimated_element_count", "5e6", SF(max_estimated_element_count), 5e6, "5000000.000000"),
        boolean_case("remove_tiny_edges", "yes", SF(remove_tiny_edges), 1, "1"),
        boolean_case("remove_nano_edges", "true", SF(remove_tiny_edges), 1),
        boolean_case("optimise_tiny_edges", "yes", SF(optimise_tiny_edges), 1, "1"),
        relative_case("tiny_edge_length", "1e-4r", SF(tiny_edge_length), SF(tiny_edge_length_relative), u, 1e-4,
                      "1.000000e-04r"),
        relative_case("tiny_edge_length", "0.01", SF(tiny_edge_length), SF(tiny_edge_length_relative), 0.01, u,
                      "0.010000"),
        real_case("eps_nano", "0.5", SF(tiny_edge_length), 0.5),
        real_case("eps_nano_xyz_global", "0.25", SF(tiny_edge_length), 0.25),
        real_case("eps_nano_relative", "1e-3", SF(tiny_edge_length_relative), 1e-3),
        real_case("eps_nano_xyz_global_relative", "1e-4", SF(tiny_edge_length_relative), 1e-4),
        relative_case("tiny_edge_optimisation_length", "2e-6r", SF(tiny_edge_optimisation_length),
                      SF(tiny_edge_optimisation_length_relative), u, 2e-6, "2.000000e-06r"),
        relative_case("tiny_edge_optimisation_length", "0.3", SF(tiny_edge_optimisation_length),
                      SF(tiny_edge_optimisation_length_relative), 0.3, u, "0.300000"),
        boolean_case("tiny_edge_respect_geometry", "yes", SF(tiny_edge_respect_geometry), 1, "1"),
        boolean_case("tiny_edge_avoid_surface_intersections", "no", SF(tiny_edge_avoid_surface_intersections), 0,
                     "0"),
        // optimisation: the classic switch follows, also after a refusal
        refusal_changes(prepared({"optimisation", "no", 0,
                                  [](S *s) {
                                      // prepare sets the classic switch to 5. "no" must bring it
                                      // to 0, and a refused word must bring it to 1, the session's
                                      // unchanged setting, so the switch is written even when the
                                      // value is not taken.
                                      EXPECT_EQ(s->optimisation, 0);
                                      EXPECT_EQ(s->workspace->tvsenv.optim, 0);
                                  },
                                  "0", bad_boolean, nullptr, nullptr, nullptr},
                                 [](S *s) { s->workspace->tvsenv.optim = 5; }),
                        [](S *s) { EXPECT_EQ(s->workspace->tvsenv.optim, 1); }),
        {"optimization", "false", 0,
         [](S *s) {
             // The alias must reach the classic switch as well; it is read back by the main name,
             // as text_name says.
             EXPECT_EQ(s->optimisation, 0);
             EXPECT_EQ(s->workspace->tvsenv.optim, 0);
         },
         "0", {}, nullptr, nullptr, "optimisation"},
        boolean_case("split_overconstrained_surface_elements", "yes", SF(split_overconstrained_surface_elements), 1,
                     "1"),
        real_case("overconstrained_surface_element_threshold_angle", "45",
                  SF(overconstrained_surface_element_threshold_angle), 45.0, "45.000000"),
        real_case("quadrilateral_equiangle_skew", "50", SF(quadrilateral_equiangle_skew), 50.0, "50.000000"),
        on_field<int32_t>("element_order", "quadratic", SF(element_order), 2, "quadratic", {"cubic", "", "2"}),
        prepared(on_field<int32_t>("element_order", "linear", SF(element_order), 1, "linear", {}),
                 [](S *s) { set(s, "element_order", "quadratic"); }),
        boolean_case("rectify_jacobian", "no", SF(rectify_jacobian), 0, "0"),
        boolean_case("correct_jacobian", "no", SF(rectify_jacobian), 0),
        boolean_case("jacobian_rectification_respect_geometry", "no", SF(jacobian_rectification_respect_geometry), 0,
                     "0"),
        boolean_case("jacobian_respect_geometry", "no", SF(jacobian_rectification_respect_geometry), 0),
        boolean_case("jacobian_rectification_split_quadrangle", "no", SF(jacobian_rectification_split_quadrangle), 0,
                     "0"),
        boolean_case("jacobian_split_quadrangle", "no", SF(jacobian_rectification_split_quadrangle), 0),
        boolean_case("use_absolute_jacobian", "yes", SF(use_absolute_jacobian), 1, "1"),
        boolean_case("use_scaled_jacobian", "no", SF(use_scaled_jacobian), 0, "0"),
        real_case("absolute_jacobian_threshold_value", "0.5", SF(absolute_jacobian_threshold_value), 0.5,
                  "0.500000"),
        real_case("scaled_jacobian_threshold_value", "0.01", SF(scaled_jacobian_threshold_value), 0.01,
                  "0.010000"),
        // periodic tolerances: the pre-processor first, its result dropped
        {"periodic_tolerance", "1e-3r", 0,
         [](S *s) {
             // The same tolerance goes to the workspace and to the pre-processor, and both must
             // mark the absolute form as unused with -1.0.
             EXPECT_EQ(s->workspace->periodic_tolerance, -1.0);
             EXPECT_EQ(s->workspace->periodic_tolerance_relative, 1e-3);
             EXPECT_EQ(s->velkor_session->options.periodic_tolerance_relative, 1e-3);
             EXPECT_EQ(s->velkor_session->options.periodic_tolerance, -1.0);
         },
         "1.000000e-03r", bad_relative, nullptr, nullptr, nullptr},
        relative_case("periodic_tolerance", "0.25", WF(periodic_tolerance), WF(periodic_tolerance_relative), 0.25, u,
                      "0.250000"),
        {"periodic_tolerance_relative", "0.01", 0,
         [](S *s) {
             // This name writes the relative field alone: the absolute one stays 0.0 instead of
             // getting the -1.0 that periodic_tolerance would write.
             EXPECT_EQ(s->workspace->periodic_tolerance_relative, 0.01);
             EXPECT_EQ(s->workspace->periodic_tolerance, 0.0);
             EXPECT_EQ(s->velkor_session->options.periodic_tolerance_relative, 0.01);
         },
         FORWARDED, bad_real, nullptr, nullptr, nullptr},
        integer_case("volume_proximity_layers", "3", WF(volume_proximity_layers), 3, "3"),
        integer_case("prox_nb_layer", "2", WF(volume_proximity_layers), 2),
        boolean_case("use_volume_proximity", "yes", WF(use_volume_proximity), 1, "1"),
        boolean_case("proximity", "yes", WF(use_volume_proximity), 1),
        real_case("volume_proximity_ratio", "2.5", WF(volume_proximity_ratio), 2.5),
        on_field<double>("volume_proximity_ratio", "-2", WF(volume_proximity_ratio), 1.0, FORWARDED, {}),
        on_field<double>("prox_ratio", "0", WF(volume_proximity_ratio), 1.0, FORWARDED, bad_real),
        real_case("proximity_ratio", "0.5", WF(volume_proximity_ratio), 0.5),
        boolean_case("correct_surface_intersections", "no", SF(correct_surface_intersections), 0, "0"),
        boolean_case("correct_self_intersection", "no", SF(correct_surface_intersections), 0),
        real_case("surface_intersections_processing_max_cost", "20", SF(surface_intersections_processing_max_cost),
                  20.0, "20.000000"),
        real_case("intersection_processing_max_cost", "5", SF(surface_intersections_processing_max_cost), 5.0),
        boolean_case("optimize_thin_strips", "no", SF(optimize_thin_strips), 0),
        boolean_case("increase_thin_strips_optimization", "yes", SF(increase_thin_strips_optimization), 1),
        boolean_case("use_deprecated_lineic_mesher", "yes", SF(use_deprecated_lineic_mesher), 1),
        // points per patch: 0 (or an unreadable value) makes the count automatic for good
        refusal_changes(on_field<int32_t>("max_number_of_points_per_patch", "5000", EF(memory), 5000, "5000",
                                          {"lots", ""}),
                        [](S *s) {
                            // An unreadable value acts like 0: the call answers -1, but the flag
                            // is set and the count becomes 100000. A caller that ignores the
                            // status has therefore changed the session.
                            EXPECT_TRUE(s->flags & TARNEL_FLAG_AUTOMATIC_POINTS);
                            EXPECT_EQ(s->workspace->tvsenv.memory, 100000);
                        }),
        {"max_number_of_points_per_patch", "0", 0,
         [](S *s) {
             // The text comes from the flag, not from the count: it reads "0" here, while a new
             // session reads "100000".
             EXPECT_TRUE(s->flags & TARNEL_FLAG_AUTOMATIC_POINTS);
             EXPECT_EQ(s->workspace->tvsenv.memory, 100000);
         },
         "0", {}, nullptr, nullptr, nullptr},
        {"max_number_of_points_per_patch", "5000", 0,
         [](S *s) {
             // The 0 given in prepare still rules: 5000 is stored as the count, but the flag
             // remains and the text stays "0".
             EXPECT_TRUE(s->flags & TARNEL_FLAG_AUTOMATIC_POINTS);
             EXPECT_EQ(s->workspace->tvsenv.memory, 5000);
         },
         "0", {}, nullptr, [](S *s) { set(s, "max_number_of_points_per_patch", "0"); }, nullptr},
        on_field<int32_t>("memory", "2000", EF(memory), 2000, FORWARDED, {}),
        // patch independence: clamped to 0 to 4; an unreadable value stores 0
        refusal_changes(prepared(on_field<int32_t>("patch_independent", "2", SF(patch_independent), 2, FORWARDED,
                                                   {"x", ""}),
                                 [](S *s) { s->patch_independent = 3; }),
                        [](S *s) { EXPECT_EQ(s->patch_independent, 0); }),
        on_field<int32_t>("patch_independent", "9", SF(patch_independent), 4, FORWARDED, {}),
        on_field<int32_t>("patch_independent", "-3", SF(patch_independent), 0, FORWARDED, {}),
        on_field<int32_t>("patch_independant", "1", SF(patch_independent), 1, FORWARDED, {}),
        on_field<int32_t>("deprecated_patch_independent", "4", SF(patch_independent), 4, FORWARDED, {}),
        boolean_case("use_deprecated_size_management", "yes", SF(new_size_management), 0),
        prepared(boolean_case("use_deprecated_size_management", "no", SF(new_size_management), 1),
                 [](S *s) { set(s, "use_deprecated_size_management", "yes"); }),
        boolean_case("use_deprecated_patch_mesher", "true", SF(new_patch_mesher), 0),
        boolean_case("tight_uv_mode", "yes", SF(tight_uv_mode), 1),
        {"use_velkor", "no", 0, [](S *s) { EXPECT_FALSE(s->flags & TARNEL_FLAG_USE_VELKOR); }, "0", bad_boolean,
         nullptr, nullptr, nullptr},

        // classic settings
        tvs_integer("frontal", EF(frontal)),
        tvs_integer("CheckAdjacentEdges", EF(CheckAdjacentEdges)),
        tvs_integer("CheckCloseEdges", EF(CheckCloseEdges)),
        tvs_integer("CheckWellDefined", EF(CheckWellDefined)),
        tvs_integer("clean_boundary", EF(clean_boundary)),
        tvs_integer("hinterpol_flag", EF(hinterpol_flag)),
        tvs_integer("hmean_flag", EF(hmean_flag)),
        classic_size(tvs_integer("hgeo_flag", EF(hgeo_flag))),
        classic_size(tvs_integer("hphy_flag", EF(hphy_flag))),
        tvs_integer("surforient", EF(surforient)),
        tvs_integer("topo_points", EF(topo_points)),
        tvs_integer("topo_curves", EF(topo_curves)),
        tvs_integer("topo_project", EF(topo_project)),
        tvs_integer("topo_collapse", EF(topo_collapse)),
        tvs_integer("size_computation", EF(size_computation)),
        tvs_real("eps_collapse", EF(eps_collapse)),
        tvs_real("eps_ends", EF(eps_ends)),
        tvs_real("eps_pardom", EF(eps_pardom)),
        tvs_real("angle_meshc", EF(angle_meshc)),
        tvs_real("angle_meshs", EF(angle_meshs)),
        classic_size(tvs_real("hgeomax", EF(hgeomax))),
        classic_size(tvs_real("hgeomin", EF(hgeomin))),
        classic_size(tvs_real("hphymax", EF(hphymax))),
        no_classic_size_mark(tvs_real("hphy_max", EF(hphymax))),
        classic_size(tvs_real("hphymin", EF(hphymin))),
        no_classic_size_mark(tvs_real("hphy_min", EF(hphymin))),
        tvs_real("hphydef", EF(hphydef)),
        tvs_real("topo_eps1", EF(topo_eps1)),
        tvs_real("topo_eps2", EF(topo_eps2)),
        tvs_real("LSS", EF(LSS)),
        tvs_real("hgeomax_r", EF(hgeomax_r)),
        tvs_real("hgeomin_r", EF(hgeomin_r)),
        tvs_real("hphymin_r", EF(hphymin_r)),
        tvs_real("hphydef_r", EF(hphydef_r)),
        tvs_real("eps_mesh", EF(chordal_error)),
        tvs_real("eps_mesh_r", EF(chordal_error_r)),
        refusal_changes(prepared(on_field<int32_t>("use_fp3", "7", WF(use_fp3), 1, FORWARDED, {"x", ""}),
                                 [](S *s) { s->workspace->use_fp3 = 1; }),
                        [](S *s) { EXPECT_EQ(s->workspace->use_fp3, 0); }),
        prepared(on_field<int32_t>("use_fp3", "0", WF(use_fp3), 0, FORWARDED, {}),
                 [](S *s) { s->workspace->use_fp3 = 1; }),
    };
    return c;
}

// Makes the context alone, with the banner off; the tests create their own sessions, as the table
// test needs many, and delete them before TearDown deletes the context they came from.
struct params_fixture : ::testing::Test {
    norvane_context *context = nullptr;
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
    }
    void TearDown() override { norvane_context_delete(context); }
    // Uses EXPECT because ASSERT does not compile in a function that returns a value; callers
    // check for null again before they use the result.
    S *new_session()
    {
        S *s = norvane_tarnel_session_new(context);
        EXPECT_NE(s, nullptr);
        return s;
    }
};

// The bytes of the session, its workspace and the pre-processor's session.
std::string state_of(const S *s)
{
    // Raw bytes, pointers and padding included, so a comparison makes sense just between two
    // snapshots of the same session. What other pointers lead to is not covered. The
    // pre-processor's session must not be null here.
    std::string bytes(reinterpret_cast<const char *>(s), sizeof(*s));
    bytes.append(reinterpret_cast<const char *>(s->workspace), sizeof(*s->workspace));
    bytes.append(reinterpret_cast<const char *>(s->velkor_session), sizeof(*s->velkor_session));
    return bytes;
}

// What the pre-processor's option reader answers for `name`.
void expect_preprocessor_text(S *s, const char *name, int status, const char *text)
{
    // Starts empty, so an option reader that fails without writing leaves "" to compare with. No
    // fixed text is needed in the table: the session's answer must equal what the pre-processor
    // gives for the name at that moment.
    char expected[256] = "";
    const int expected_status = velkor_get_option(s->velkor_session, name, expected, sizeof(expected));
    EXPECT_EQ(status, expected_status);
    EXPECT_STREQ(text, expected);
}

// Runs each row in two parts: first the value, its effects and the text read back, then the
// refused texts. At the end it asks for the session's list of names and looks for each among the
// rows, so a new parameter without a row fails the test.
TEST_F(params_fixture, every_name_takes_its_value_refuses_bad_ones_and_reads_back)
{
    const std::vector<param_case> cases = all_cases();
    for (const param_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = \"" + c.value + "\"");
        S *s = new_session();
        ASSERT_NE(s, nullptr);
        if (c.prepare) c.prepare(s);
        EXPECT_EQ(norvane_tarnel_set_param(s, c.name, c.value), c.status);
        c.effect(s);

        char *buffer = norvane_tarnel_calloc_generic_buffer(s);
        ASSERT_NE(buffer, nullptr);
        const char *text_name = c.text_name ? c.text_name : c.name;
        const int status = norvane_tarnel_get_param(s, text_name, buffer);
        // The two marks are found by comparing pointers, so they have to be tested before c.text
        // is used as a string.
        if (c.text == FORWARDED) {
            expect_preprocessor_text(s, text_name, status, buffer);
        } else if (c.text == NO_TEXT) {
            EXPECT_EQ(status, -1);
            EXPECT_STREQ(buffer, "");
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_STREQ(buffer, c.text);
        }
        norvane_tarnel_free_generic_buffer(buffer);
        norvane_tarnel_session_delete(s);

        for (const char *refused : c.refused) {
            SCOPED_TRACE(std::string("refused \"") + refused + "\"");
            s = new_session();
            ASSERT_NE(s, nullptr);
            if (c.prepare) c.prepare(s);
            // Taken after prepare, so that just the refused call lies between the two snapshots.
            const std::string before = state_of(s);
            EXPECT_EQ(norvane_tarnel_set_param(s, c.name, refused), -1);
            if (c.after_refusal) c.after_refusal(s);
            else EXPECT_TRUE(before == state_of(s)) << "a refused value changed the session";
            norvane_tarnel_session_delete(s);
        }
    }

    // Every name the session holds has a case.
    std::set<std::string> covered;
    // Collects the names that are set, not those that are merely read back through text_name, as
    // the loop below asks about setters.
    for (const param_case &c : cases) covered.insert(c.name);
    // tarnel_set_param_name gives a null pointer past the last name, which ends the loop. EXPECT
    // lets it go on, so one run lists every name without a row.
    for (int32_t i = 0; const char *name = tarnel_set_param_name(i); ++i)
        EXPECT_TRUE(covered.count(name)) << "no case for " << name;
}

TEST_F(params_fixture, a_new_session_reads_back_its_defaults)
{
    struct default_text {
        const char *name;
        const char *text;
    };
    // Some defaults have a fixed text that differs from the form of a set value: max_size reads
    // "0.2r" while nothing was given, though its fields are 0.0, but reads "2.000000e-01r" once
    // 0.2r is set. Others, such as tiny_edge_length, already have the usual form.
    const default_text defaults[] = {
        {"verbose", "3"}, {"debug", "0"}, {"element_generation", "triangle"}, {"debug_directory", "."},
        {"metric", "isotropic"}, {"anisotropic_ratio", "0.000000"}, {"geometric_size_mode", "none"},
        {"physical_size_mode", "none"}, {"geometric_approximation_angle", "8.000000"}, {"chordal_error", "1r"},
        {"global_physical_size", "1e-2r"}, {"max_size", "0.2r"}, {"min_size", "1e-3r"},
        {"tiny_edge_length", "1.000000e-08r"}, {"tiny_edge_optimisation_length", "1.000000e-06r"},
        {"periodic_tolerance", "0.000000e+00r"}, {"relax_size", "0"}, {"enforce_cad_edge_sizes", "0"},
        {"respect_max_size", "0"}, {"tags", "respect"}, {"required_entities", "respect"},
        {"element_order", "linear"}, {"max_number_of_points_per_patch", "100000"}, {"use_velkor", "1"},
        {"force_bad_surface_element_removal", "0"}, {"remove_tiny_edges", "0"}, {"optimise_tiny_edges", "0"},
        {"tiny_edge_respect_geometry", "0"}, {"tiny_edge_avoid_surface_intersections", "1"},
        {"optimisation", "1"}, {"split_overconstrained_surface_elements", "0"}, {"create_tag_on_collision", "1"},
        {"rectify_jacobian", "1"}, {"jacobian_rectification_respect_geometry", "1"},
        {"jacobian_rectification_split_quadrangle", "1"}, {"use_absolute_jacobian", "0"},
        {"use_scaled_jacobian", "1"}, {"correct_surface_intersections", "1"}, {"max_number_of_threads", "4"},
        {"volume_proximity_layers", "1"}, {"use_volume_proximity", "0"},
        {"bad_surface_element_aspect_ratio", "1000.000000"},
        {"overconstrained_surface_element_threshold_angle", "30.000000"},
        {"absolute_jacobian_threshold_value", "0.000000"}, {"scaled_jacobian_threshold_value", "0.001000"},
        {"surface_intersections_processing_max_cost", "15.000000"}, {"gradation", "0.000000"},
        {"volume_gradation", "-1.000000"}, {"quadrilateral_equiangle_skew", "60.000000"},
    };
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);
    for (const default_text &d : defaults) {
        SCOPED_TRACE(d.name);
        EXPECT_EQ(norvane_tarnel_get_param(s, d.name, buffer), 0);
        EXPECT_STREQ(buffer, d.text);
    }
    // the default minimum size of an anisotropic metric
    ASSERT_EQ(norvane_tarnel_set_param(s, "metric", "anisotropic"), 0);
    EXPECT_EQ(norvane_tarnel_get_param(s, "min_size", buffer), 0);
    // min_size was not set, so its text follows the metric: "1e-3r" for isotropic and "1e-5r" for
    // anisotropic.
    EXPECT_STREQ(buffer, "1e-5r");
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, values_without_a_text_form_are_not_written)
{
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);
    const auto expect_no_text = [&](const char *name) {
        SCOPED_TRACE(name);
        // Puts an old text in first, as otherwise an empty buffer would not show that the failing
        // read cleared it.
        std::snprintf(buffer, 256, "%s", "stale");
        EXPECT_EQ(norvane_tarnel_get_param(s, name, buffer), -1);
        EXPECT_STREQ(buffer, "");
    };
    // The fields are written directly: the mode names take words, and no word stands for 5.
    s->geometric_size_mode = 5;
    expect_no_text("geometric_size_mode");
    s->physical_size_mode = -1;
    expect_no_text("physical_size_mode");
    s->element_order = 3;
    expect_no_text("element_order");
    // respect_tags and clear_tags contradict each other when both are 1, and no word stands for
    // that pair.
    s->respect_tags = 1;
    s->clear_tags = 1;
    expect_no_text("tags");
    s->respect_topology = 2;
    expect_no_text("required_entities");
    // a number too long for "%lf" is written in a form that reads back
    ASSERT_EQ(norvane_tarnel_set_param(s, "gradation", "1e300"), 0);
    EXPECT_EQ(norvane_tarnel_get_param(s, "gradation", buffer), 0);
    EXPECT_STREQ(buffer, "1e+300");
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, names_the_session_does_not_hold_go_to_the_preprocessor)
{
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);
    struct forwarded {
        const char *name;
        const char *value;
        const char *text;  // read back through the session; null: no text form
    };
    // A null text marks names that can be set but not read: the call answers -1 and must empty the
    // buffer, which may still hold the text of the name before.
    const forwarded names[] = {
        {"closed_geometry", "yes", "1"},   {"discard_input_topology", "yes", "1"},
        {"manifold_geometry", "no", "0"},  {"merge_edges", "no", "0"},
        {"process_3d_topology", "no", "0"}, {"sewing_tolerance", "0.5r", "5.000000e-01r"},
        {"ridge_angle", "30", "30.000000"}, {"eps_sewing", "0.1", nullptr},
        {"eps_xyz_global_absolute", "0.2", nullptr},
    };
    for (const forwarded &f : names) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(norvane_tarnel_set_param(s, f.name, f.value), 0);
        EXPECT_EQ(norvane_tarnel_get_param(s, f.name, buffer), f.text ? 0 : -1);
        EXPECT_STREQ(buffer, f.text ? f.text : "");
    }
    // The rows run on one session in the order of the table, so this is the 0.2 of the last row.
    // Moving that row, or adding another that writes the tolerance, can change the expected value.
    EXPECT_EQ(s->velkor_session->options.sewing_tolerance, 0.2);
    // the pre-processor refuses what it refuses
    EXPECT_EQ(norvane_tarnel_set_param(s, "closed_geometry", "perhaps"), -1);
    // names are case-sensitive: this one is nobody's
    EXPECT_EQ(norvane_tarnel_set_param(s, "Verbose", "5"), -1);
    // The field is 0 until the verbosity is set, although a new session reads "verbose" back as
    // "3"; a 5 here would mean that the name was matched without regard to case.
    EXPECT_EQ(s->verbose, 0);
    EXPECT_EQ(norvane_tarnel_get_param(s, "Verbose", buffer), -1);
    EXPECT_EQ(norvane_tarnel_set_param(s, "no_such_parameter", "1"), -1);
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, debug_directory_of_256_characters_fits_the_generic_buffer)
{
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    const std::string longest(TARNEL_DEBUG_DIRECTORY_MAX, 'd');
    ASSERT_EQ(norvane_tarnel_set_param(s, "debug_directory", longest.c_str()), 0);
    EXPECT_EQ(longest, s->debug_directory);
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);  // 257 bytes, exactly what the text needs
    ASSERT_NE(buffer, nullptr);
    // The size counts the closing null: 256 characters and 1 byte make 257.
    EXPECT_EQ(tarnel_generic_buffer_size(s), longest.size() + 1);
    EXPECT_EQ(norvane_tarnel_get_param(s, "debug_directory", buffer), 0);
    EXPECT_EQ(longest, buffer);
    norvane_tarnel_free_generic_buffer(buffer);

    // a longer word is refused rather than cut
    const std::string too_long(TARNEL_DEBUG_DIRECTORY_MAX + 1, 'e');
    EXPECT_EQ(norvane_tarnel_set_param(s, "debug_directory", too_long.c_str()), -1);
    // The refusal must leave the earlier directory whole, neither emptied nor partly overwritten.
    EXPECT_EQ(longest, s->debug_directory);
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, a_buffer_taken_before_the_debug_directory_grew_still_holds_it)
{
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);  // taken while the directory is "."
    ASSERT_NE(buffer, nullptr);
    const std::string longest(TARNEL_DEBUG_DIRECTORY_MAX, 'd');
    ASSERT_EQ(norvane_tarnel_set_param(s, "debug_directory", longest.c_str()), 0);
    // The read gets no size, just the pointer, so the buffer must have been made for the longest
    // directory from the start and not for the one then in force.
    EXPECT_EQ(norvane_tarnel_get_param(s, "debug_directory", buffer), 0);
    EXPECT_EQ(longest, buffer);
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, without_the_preprocessor_the_session_keeps_its_part)
{
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    // as after the pre-processing step
    velkor_session_delete(s->velkor_session);
    // Cleared because the object is gone: the session would otherwise go on using it, and
    // norvane_tarnel_session_delete would meet the dangling pointer.
    s->velkor_session = nullptr;
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);

    // The -1 comes from handing the value on, not from the session's part: the two fields below
    // have the values that clear gives them. A -1 from the setter thus does not mean that nothing
    // changed.
    EXPECT_EQ(norvane_tarnel_set_param(s, "tags", "clear"), -1);
    EXPECT_EQ(s->respect_tags, 0);
    EXPECT_EQ(s->clear_tags, 1);
    EXPECT_EQ(norvane_tarnel_set_param(s, "verbose", "4"), -1);
    // 10 is the classic level for verbose 4, so the table was applied despite the -1.
    EXPECT_EQ(s->workspace->tvsenv.verb, 10);
    EXPECT_EQ(norvane_tarnel_set_param(s, "debug", "yes"), -1);
    EXPECT_TRUE(s->flags & TARNEL_FLAG_DEBUG);
    EXPECT_EQ(norvane_tarnel_set_param(s, "periodic_tolerance", "0.5"), 0);  // its forwarding status is dropped
    EXPECT_EQ(s->workspace->periodic_tolerance, 0.5);
    // Unlike tags, this one is refused as a whole: the flag stays set, where the same word in a
    // session that still has its pre-processor clears it.
    EXPECT_EQ(norvane_tarnel_set_param(s, "use_velkor", "no"), -1);
    EXPECT_TRUE(s->flags & TARNEL_FLAG_USE_VELKOR);
    EXPECT_EQ(norvane_tarnel_set_param(s, "closed_geometry", "yes"), -1);
    EXPECT_EQ(norvane_tarnel_get_param(s, "closed_geometry", buffer), -1);
    EXPECT_EQ(norvane_tarnel_set_param(s, "max_threads", "2"), -1);
    // Reading needs no pre-processor for a name whose text the session makes itself.
    EXPECT_EQ(norvane_tarnel_get_param(s, "tags", buffer), 0);
    EXPECT_STREQ(buffer, "clear");
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, null_arguments_are_refused)
{
    // An array of its own, as the first two calls have no session to ask for a generic buffer.
    char buffer[256] = "";
    EXPECT_EQ(norvane_tarnel_set_param(nullptr, "verbose", "1"), -1);
    EXPECT_EQ(norvane_tarnel_get_param(nullptr, "verbose", buffer), -1);
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(norvane_tarnel_set_param(s, nullptr, "1"), -1);
    EXPECT_EQ(norvane_tarnel_set_param(s, "verbose", nullptr), -1);
    EXPECT_EQ(norvane_tarnel_get_param(s, "verbose", nullptr), -1);
    std::snprintf(buffer, sizeof(buffer), "%s", "stale");
    // A null name is refused like an unknown one, and the buffer is emptied too, so a caller does
    // not take the old text for an answer.
    EXPECT_EQ(norvane_tarnel_get_param(s, nullptr, buffer), -1);
    EXPECT_STREQ(buffer, "");
    norvane_tarnel_session_delete(s);
}

TEST_F(params_fixture, get_param_reports_memory_exhaustion)
{
    S *s = new_session();
    ASSERT_NE(s, nullptr);
    char *buffer = norvane_tarnel_calloc_generic_buffer(s);
    ASSERT_NE(buffer, nullptr);
    // Counted after the session and the buffer are made, so that a difference inside the loop
    // belongs to get_param.
    const int64_t live = norvane_alloc_test_live_blocks();
    // The lambda answers whether the call got through. While an allocation fails, the status must
    // be -5, which tells exhausted memory from the -1 of a refusal, and no block may be left
    // behind; otherwise the full default text is required.
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        const int status = norvane_tarnel_get_param(s, "max_size", buffer);
        if (status == 0) EXPECT_STREQ(buffer, "0.2r");
        else EXPECT_EQ(status, -5);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    // With no failure counted, get_param would not have allocated, and the -5 branch would not
    // have run.
    EXPECT_GE(failures, 1);
    norvane_tarnel_free_generic_buffer(buffer);
    norvane_tarnel_session_delete(s);
}

}  // namespace
