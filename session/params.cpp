// Session parameters by name: norvane_tarnel_set_param stores a value given
// as text, norvane_tarnel_get_param writes a value back as text.
//
// Every name (aliases included) has one rule in the tables below; a name that
// no table holds belongs to the CAD pre-processor and goes to its option
// table, for setting and for reading alike.  Some names are also handed to
// the pre-processor besides the session's own rule ("verbose", "valid",
// "debug", "tags", "required_entities", "periodic_tolerance",
// "periodic_tolerance_relative").  Once the pre-processor's session is
// released (after the pre-processing step), every call that needs it answers
// -1; the session's own part of a rule is still applied.
#include <cerrno>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "cadprep/velkor.h"
#include "session/param_defaults.h"
#include "session/params_internal.h"
#include "suite/nv_memory.h"

namespace {

// Values travel as text in both directions, driven by tables. Setting looks the name up in the
// session's rules, then in the classic ones; the rule says how the text is parsed, which field
// takes it, what follows the store and whether the pre-processor gets the text before or after.
// Reading has a table of its own, so a name that can be set need not have a row there. The fields
// live in the session, its workspace and the workspace's tvsenv, and some are kept in two of these
// places by steps after the rule. In an absolute/relative pair, -1.0 marks the form not in force.
constexpr int OK = NORVANE_STATUS_OK;
constexpr int REFUSED = NORVANE_STATUS_ERROR;

// The pre-processor's option setter; -1 without a pre-processor session.
int forward_set(norvane_tarnel_session *session, const char *name, const char *value)
{
    if (!session->velkor_session) return REFUSED;
    return velkor_set_option(session->velkor_session, name, value);
}

void set_flag(norvane_tarnel_session *session, uint32_t bit, bool on)
{
    if (on) session->flags |= bit;
    else session->flags &= ~bit;
    // Called after the bit is changed, so the update sees the new flags; changing session->flags
    // directly would leave this step out.
    tarnel_update_workspace_hooks(session);
}

// ---- Special rules ---------------------------------------------------------------

// The classic verbosity of a host verbosity 0 to 10.
int32_t classic_verbosity(int32_t verbose)
{
    // Indexed without a check, so the caller must have held the number to 0 to 10, as set_verbose
    // does. Hosts' 1, 2 and 3 share level 5; 4 gives 10 and 7 gives 50.
    static const int32_t levels[11] = {0, 5, 5, 5, 10, 20, 30, 50, 70, 90, 100};
    return levels[verbose];
}

// An unreadable value is refused and changes nothing.  A value outside 0 to
// 10 is stored but refused (no classic level, no pre-processor).
int set_verbose(norvane_tarnel_session *session, const char *value)
{
    int32_t number = 0;
    if (!param_read_integer(value, &number)) return REFUSED;
    // Stored before the range test: 12 stays in session->verbose, where get_verbose finds it,
    // while tvsenv.verb keeps its former level.
    session->verbose = number;
    if (number < 0 || number > 10) return REFUSED;
    session->workspace->tvsenv.verb = classic_verbosity(number);
    return OK;
}

// Any text other than an "on" word switches debugging off.
int set_debug(norvane_tarnel_session *session, const char *value)
{
    int32_t on = 0;
    // Reading failure counts as "off" instead of a refusal, so this rule always succeeds and
    // apply_rule goes on to hand the original text to the pre-processor.
    if (!param_read_boolean(value, &on)) on = 0;
    tvs_env &env = session->workspace->tvsenv;
    if (on) {
        // Raises the classic level directly and leaves session->verbose alone, so reading
        // "verbose" back still answers the host's own number.
        env.verb = 100;
        env.intermedfile = 1;
        set_flag(session, TARNEL_FLAG_DEBUG, true);
        session->valid = 1;
    } else {
        // Undoes the intermediate files and the flag; the level 100 and valid = 1 set by switching
        // on stay until something else sets them.
        env.intermedfile = 0;
        set_flag(session, TARNEL_FLAG_DEBUG, false);
    }
    return OK;
}

// The first word, at most 7 characters; a text without a word changes
// nothing.  Never refused.
int set_element(norvane_tarnel_session *session, const char *value)
{
    size_t length = 0;
    // The word is used with its length, as it lies inside the host's text and other text may
    // follow it.
    const char *word = param_first_word(value, &length);
    if (length == 0) return OK;
    char *element = session->workspace->tvsenv.element;
    // One place is kept for the terminator: in a field of 8, "abcdefghij" is cut to "abcdefg".
    const size_t kept = length < sizeof(session->workspace->tvsenv.element) - 1
                            ? length
                            : sizeof(session->workspace->tvsenv.element) - 1;
    std::memcpy(element, word, kept);
    // memcpy copies no terminator, and without this one the rest of a longer earlier word would
    // remain readable.
    element[kept] = '\0';
    return OK;
}

// "triangle", "quad_dominant", "full_quad" set the element type; "local"
// sets "p1" and the local element generation.  Other words are ignored.
int set_element_generation(norvane_tarnel_session *session, const char *value)
{
    // The whole value is compared, not its first word, so "triangle" followed by a space matches
    // nothing and leaves the field alone. The texts written here are those get_element_generation
    // compares with, so both must change together.
    char *element = session->workspace->tvsenv.element;
    const size_t capacity = sizeof(session->workspace->tvsenv.element);
    if (!std::strcmp(value, "triangle")) std::snprintf(element, capacity, "%s", "p1");
    else if (!std::strcmp(value, "quad_dominant")) std::snprintf(element, capacity, "%s", "q1.0");
    else if (!std::strcmp(value, "full_quad")) std::snprintf(element, capacity, "%s", "q1.1");
    else if (!std::strcmp(value, "local")) {
        std::snprintf(element, capacity, "%s", "p1");
        set_flag(session, TARNEL_FLAG_LOCAL_ELEMENTS, true);
    }
    return OK;
}

// The first word; a text without a word changes nothing.  A word longer
// than the field is refused rather than cut, since a cut directory would
// send the debug files elsewhere.
int set_debug_directory(norvane_tarnel_session *session, const char *value)
{
    if (!param_read_directory(value, session->debug_directory, TARNEL_DEBUG_DIRECTORY_MAX)) return REFUSED;
    // Needed because the directory changed without a flag changing; set_flag makes the same call
    // for the flags.
    tarnel_update_workspace_hooks(session);
    return OK;
}

int set_geometric_approximation_angle(norvane_tarnel_session *session, const char *value)
{
    double angle = 0.0;
    if (!param_read_real(value, &angle)) return REFUSED;
    // One parsed value feeds two fields, which the _on_surface and _on_curve names can then set
    // apart. Reading "geometric_approximation_angle" answers the surface field.
    session->geometric_approximation_angle_on_surface = angle;
    session->geometric_approximation_angle_on_curve = angle;
    return OK;
}

// A "respect" / "clear" pair set by one keyword.
int set_pair(int32_t *respect, int32_t *clear, const char *value)
{
    // The three keywords give respect/clear as 1/0 for "respect", 0/1 for "clear" and 0/0 for
    // "ignore". Both being 1 cannot come from here. put_pair does the reverse, and a refused word
    // leaves both fields as they were.
    param_keyword keyword = PARAM_KEYWORD_IGNORE;
    if (!param_read_keyword(value, &keyword)) return REFUSED;
    *respect = keyword == PARAM_KEYWORD_RESPECT ? 1 : 0;
    *clear = keyword == PARAM_KEYWORD_CLEAR ? 1 : 0;
    return OK;
}

int set_tags(norvane_tarnel_session *session, const char *value)
{
    return set_pair(&session->respect_tags, &session->clear_tags, value);
}

int set_required_entities(norvane_tarnel_session *session, const char *value)
{
    // The respect half is the same field that the "respect_topology" name sets, so the later of
    // the two calls decides it.
    return set_pair(&session->respect_topology, &session->clear_required_entities, value);
}

// 0 makes the count automatic for good; an unreadable value does too, and
// is refused.
int set_points_per_patch(norvane_tarnel_session *session, const char *value)
{
    int32_t number = 0;
    if (!param_read_integer(value, &number)) {
        // The refusal still has an effect, unlike in most rules: the automatic flag is set before
        // -1 is answered.
        set_flag(session, TARNEL_FLAG_AUTOMATIC_POINTS, true);
        return REFUSED;
    }
    // A number does not clear the automatic flag: after "0" and then "500", the memory field holds
    // 500, but get_points_per_patch still answers 0. Negative numbers are stored as given.
    if (number != 0) session->workspace->tvsenv.memory = number;
    else set_flag(session, TARNEL_FLAG_AUTOMATIC_POINTS, true);
    return OK;
}

// Clamped to 0 to 4; an unreadable value stores 0 and is refused.
int set_patch_independent(norvane_tarnel_session *session, const char *value)
{
    int32_t number = 0;
    if (!param_read_integer(value, &number)) {
        // The field is reset even though the value is refused, so a failed call does not keep the
        // former mode.
        session->patch_independent = 0;
        return REFUSED;
    }
    // Out-of-range numbers are brought to the nearest end and accepted: -3 stores 0 and 7 stores
    // 4.
    session->patch_independent = number < 0 ? 0 : number > 4 ? 4 : number;
    return OK;
}

// The lengths of the tiny edge removal: a negative length is refused; 0 is
// a length too, that switches the removal (its optimisation) off.  Each
// absolute name sets the relative form to -1.0 and each relative name the
// absolute form, as a relative real does, so that the form given last is
// the one in force.
int set_length(double *given, double *other, const char *value, bool relative_form_needs_r)
{
    // Parsed into a local, so that neither field is touched until the value has passed both the
    // reading and the sign test.
    double number = 0.0;
    bool is_relative = false;
    if (relative_form_needs_r) {
        if (!param_read_relative_real(value, &number, &is_relative)) return REFUSED;
    } else if (!param_read_real(value, &number)) {
        return REFUSED;
    }
    if (number < 0.0) return REFUSED;
    // Exchanging the pointers redirects both writes below: "0.01r" given through
    // set_tiny_edge_length puts 0.01 in the relative field and -1.0 in the absolute one, and a
    // plain "0.01" does the opposite.
    if (is_relative) std::swap(given, other);
    *given = number;
    *other = -1.0;
    return OK;
}

int set_tiny_edge_length(norvane_tarnel_session *s, const char *value)
{
    return set_length(&s->tiny_edge_length, &s->tiny_edge_length_relative, value, true);
}

int set_tiny_edge_length_absolute(norvane_tarnel_session *s, const char *value)
{
    // With false, the value is read as a plain real, so this name cannot switch to the relative
    // form.
    return set_length(&s->tiny_edge_length, &s->tiny_edge_length_relative, value, false);
}

int set_tiny_edge_length_relative(norvane_tarnel_session *s, const char *value)
{
    // The two fields are passed in the opposite order, so a plain "0.01" lands in the relative one
    // and no letter r is needed.
    return set_length(&s->tiny_edge_length_relative, &s->tiny_edge_length, value, false);
}

int set_tiny_edge_optimisation_length(norvane_tarnel_session *s, const char *value)
{
    return set_length(&s->tiny_edge_optimisation_length, &s->tiny_edge_optimisation_length_relative, value, true);
}

// A count of gradation passes from 0 to TARNEL_MAX_GRADATION_ITERATIONS; a
// negative count is kept (it counts as 0).
int set_gradation_iterations(norvane_tarnel_session *s, const char *value)
{
    int32_t count = 0;
    // A count above the maximum is refused, not clamped, and the field keeps its value.
    if (!param_read_truncated_real(value, &count) || count > TARNEL_MAX_GRADATION_ITERATIONS) return REFUSED;
    s->workspace->tvsenv.gradation_iterations = count;
    return OK;
}

// Only meaningful while the pre-processor's session exists.
int set_use_velkor(norvane_tarnel_session *session, const char *value)
{
    int32_t on = 0;
    // The pre-processor is tested first, so once its session is released the flag can no longer be
    // changed, whatever the value.
    if (!session->velkor_session || !param_read_boolean(value, &on)) return REFUSED;
    set_flag(session, TARNEL_FLAG_USE_VELKOR, on != 0);
    return OK;
}

// The aspect ratio from which an element is a sliver: 0 switches the
// removal off; a ratio below that of the ideal element (1) would make every
// element a sliver and is refused with a message.
int set_sliver_aspect_ratio(norvane_tarnel_session *session, const char *value)
{
    double ratio = 0.0;
    if (!param_read_real(value, &ratio)) return REFUSED;
    // Written as a negated >= so that a NaN, for which the comparison is false, is refused as
    // well. 0 passes, 1 passes, 0.5 and -2 do not.
    if (ratio != 0.0 && !(ratio >= TARNEL_IDEAL_ELEMENT_ASPECT_RATIO)) {
        tarnel_messagef(session, 0,
                        "Error : bad_surface_element_aspect_ratio %g is below %g, the aspect ratio of the ideal "
                        "element\n",
                        ratio, TARNEL_IDEAL_ELEMENT_ASPECT_RATIO);
        return REFUSED;
    }
    session->bad_surface_element_aspect_ratio = ratio;
    return OK;
}

// ---- Steps after a rule (whether its value was taken or refused) --------------

void copy_aspect_ratio(norvane_tarnel_session *session)
{
    // The session holds the value and the classic environment a copy of it. After a refused value
    // this merely copies the unchanged field once more.
    session->workspace->tvsenv.aspect_ratio = session->anisotropic_ratio;
}

// Goes the other way from its neighbours: the rule writes tvsenv.gradation, and this brings it to
// the session field from which "gradation" is read back.
void copy_gradation(norvane_tarnel_session *session) { session->gradation = session->workspace->tvsenv.gradation; }

// Both spellings of the name carry this step through with_after; without it the classic
// environment would keep the old setting.
void copy_optimisation(norvane_tarnel_session *session) { session->workspace->tvsenv.optim = session->optimisation; }

void fix_proximity_ratio(norvane_tarnel_session *session)
{
    // Zero and negative ratios are replaced, not refused: setting "-2" succeeds and leaves 1.0.
    if (session->workspace->volume_proximity_ratio <= 0.0) session->workspace->volume_proximity_ratio = 1.0;
}

// The reduced maximum size follows whichever form of the maximum size is set.
void reduce_max_size(norvane_tarnel_session *session)
{
    // -1.0 tells which form is out of force. "10" gives a reduced size of 8 with the relative one
    // at -1.0; "0.2r" gives a reduced relative size of 0.16 with the absolute one at -1.0.
    if (session->max_size != -1.0) {
        session->reduced_max_size = 0.8 * session->max_size;
        session->reduced_max_size_relative = -1.0;
    } else if (session->max_size_relative != -1.0) {
        session->reduced_max_size_relative = 0.8 * session->max_size_relative;
        session->reduced_max_size = -1.0;
    }
}

// ---- The session's names -------------------------------------------------------

using syntax = tarnel_param_syntax;
using forward = tarnel_param_forward;

// The null word at the end stops the search in store_value, so each such table needs it.
const tarnel_param_word metric_words[] = {{"anisotropic", 1}, {"isotropic", 0}, {nullptr, 0}};
// These numbers index the words in put_size_mode (none 0, local 1, global 2); a change here must
// be made there too.
const tarnel_param_word size_mode_words[] = {{"none", 0}, {"global", 2}, {"local", 1}, {nullptr, 0}};
// get_element_order spells out the same two pairs, so a new order needs a branch there to be
// readable.
const tarnel_param_word element_order_words[] = {{"linear", 1}, {"quadratic", 2}, {nullptr, 0}};

constexpr tarnel_param_rule integer(const char *name, tarnel_param_int_slot slot,
                                    forward to_velkor = forward::none)
{
    // The initializers are positional: integer slot, real slot, relative slot, words, setter,
    // after step, forwarding, forwarded name. A change in the order of the rule's fields must be
    // followed in these builders.
    return {name, syntax::integer, slot, nullptr, nullptr, nullptr, nullptr, nullptr, to_velkor, nullptr};
}

constexpr tarnel_param_rule boolean(const char *name, tarnel_param_int_slot slot,
                                    syntax form = syntax::boolean)
{
    // The syntax is a parameter so that the inverted names can use the same builder with an
    // integer slot.
    return tarnel_int_rule(name, form, slot);
}

constexpr tarnel_param_rule real(const char *name, tarnel_param_real_slot slot,
                                 void (*after)(norvane_tarnel_session *) = nullptr,
                                 forward to_velkor = forward::none)
{
    return {name, syntax::real, nullptr, slot, nullptr, nullptr, nullptr, after, to_velkor, nullptr};
}

constexpr tarnel_param_rule relative(const char *name, tarnel_param_real_slot absolute,
                                     tarnel_param_real_slot relative_slot,
                                     void (*after)(norvane_tarnel_session *) = nullptr,
                                     forward to_velkor = forward::none)
{
    // The absolute slot goes where a plain real's slot would, and the relative one beside it;
    // store_value chooses between them by the letter r in the value.
    return {name, syntax::relative_real, nullptr, absolute, relative_slot, nullptr, nullptr, after, to_velkor,
            nullptr};
}

constexpr tarnel_param_rule keyword(const char *name, tarnel_param_int_slot slot, const tarnel_param_word *words)
{
    return {name, syntax::keyword, slot, nullptr, nullptr, words, nullptr, nullptr, forward::none, nullptr};
}

// An alias whose value the pre-processor receives under the main name.
constexpr tarnel_param_rule forwarded_as(tarnel_param_rule rule, const char *forward_name)
{
    // The rule is a copy, so changing it here does not affect the rule it was built from.
    rule.forward_name = forward_name;
    return rule;
}

constexpr tarnel_param_rule with_after(tarnel_param_rule rule, void (*after)(norvane_tarnel_session *))
{
    // Lets a boolean rule have an after step, for which boolean() takes no argument.
    rule.after = after;
    return rule;
}

// Short forms for the slots of session and workspace fields. The reading table further down uses
// them too, so they are undefined after it.
#define S_INT TARNEL_SESSION_INT
#define S_REAL TARNEL_SESSION_REAL
#define W_INT TARNEL_WORKSPACE_INT
#define W_REAL TARNEL_WORKSPACE_REAL

// Aliases are rows of their own with the same slot or setter as the main name. A name should occur
// once, since the search stops at the first match. The row order is visible outside, because
// tarnel_set_param_name answers names by position.
const tarnel_param_rule session_rules[] = {
    tarnel_special_rule("verbose", set_verbose, forward::after),
    forwarded_as(tarnel_special_rule("verb", set_verbose, forward::after), "verbose"),
    integer("valid", S_INT(valid), forward::after),
    tarnel_special_rule("debug", set_debug, forward::after),
    integer("max_number_of_threads", S_INT(max_number_of_threads)),
    tarnel_special_rule("element", set_element),
    tarnel_special_rule("element_generation", set_element_generation),
    tarnel_special_rule("debug_directory", set_debug_directory),
    keyword("metric", S_INT(metric), metric_words),
    integer("anisotropic", S_INT(metric)),
    real("anisotropic_ratio", S_REAL(anisotropic_ratio), copy_aspect_ratio),
    real("aspect_ratio", S_REAL(anisotropic_ratio), copy_aspect_ratio),
    keyword("physical_size_mode", S_INT(physical_size_mode), size_mode_words),
    keyword("physic_size", S_INT(physical_size_mode), size_mode_words),
    keyword("geometric_size_mode", S_INT(geometric_size_mode), size_mode_words),
    keyword("geometric_size", S_INT(geometric_size_mode), size_mode_words),
    relative("global_physical_size", S_REAL(global_physical_size), S_REAL(global_physical_size_relative)),
    real("physic_global_size", S_REAL(global_physical_size)),
    real("physic_global_size_relative", S_REAL(global_physical_size_relative)),
    relative("max_size", S_REAL(max_size), S_REAL(max_size_relative), reduce_max_size),
    real("size_max", S_REAL(max_size)),
    real("size_max_relative", S_REAL(max_size_relative)),
    boolean("force_max_size", S_INT(force_max_size)),
    relative("min_size", S_REAL(min_size), S_REAL(min_size_relative)),
    real("size_min", S_REAL(min_size)),
    real("size_min_relative", S_REAL(min_size_relative)),
    tarnel_special_rule("geometric_approximation_angle", set_geometric_approximation_angle),
    tarnel_special_rule("geometric_approximation", set_geometric_approximation_angle),
    real("geometric_approximation_angle_on_surface", S_REAL(geometric_approximation_angle_on_surface)),
    real("geometric_approximation_angle_on_curve", S_REAL(geometric_approximation_angle_on_curve)),
    relative("chordal_error", S_REAL(chordal_error), S_REAL(chordal_error_relative)),
    real("geometric_tolerance", S_REAL(chordal_error)),
    real("geometric_tolerance_relative", S_REAL(chordal_error_relative)),
    boolean("force_chordal_error", S_INT(force_chordal_error)),
    tarnel_real_rule("max_geometric_approximation", S_REAL(max_geometric_approximation), syntax::integer_as_real),
    integer("force_max_geometric_approximation", S_INT(force_max_geometric_approximation)),
    boolean("relax_size", W_INT(relax_size)),
    boolean("enforce_cad_edge_sizes", W_INT(relax_size)),
    real("gradation", TARNEL_TVS_REAL(gradation), copy_gradation),
    tarnel_special_rule("gradation_iterations", set_gradation_iterations),
    real("volume_gradation", S_REAL(volume_gradation)),
    boolean("surface_gradation_prioritize_small_edges", S_INT(surface_gradation_prioritize_small_edges)),
    tarnel_special_rule("tags", set_tags, forward::first),
    integer("respect_tags", S_INT(respect_tags)),
    tarnel_special_rule("required_entities", set_required_entities, forward::first),
    integer("respect_topology", S_INT(respect_topology)),
    boolean("respect_geometry", S_INT(respect_geometry)),
    tarnel_int_rule("propagate_tag_on_collapse", syntax::truncated_real, S_INT(propagate_tag_on_collapse)),
    boolean("create_tag_on_collision", S_INT(create_tag_on_collision)),
    boolean("force_bad_surface_element_removal", S_INT(force_bad_surface_element_removal)),
    boolean("remove_slivers", S_INT(force_bad_surface_element_removal)),
    tarnel_special_rule("bad_surface_element_aspect_ratio", set_sliver_aspect_ratio),
    tarnel_special_rule("eps_sliver", set_sliver_aspect_ratio),
    real("max_estimated_element_count", S_REAL(max_estimated_element_count)),
    boolean("remove_tiny_edges", S_INT(remove_tiny_edges)),
    boolean("remove_nano_edges", S_INT(remove_tiny_edges)),
    boolean("optimise_tiny_edges", S_INT(optimise_tiny_edges)),
    tarnel_special_rule("tiny_edge_length", set_tiny_edge_length),
    tarnel_special_rule("eps_nano", set_tiny_edge_length_absolute),
    tarnel_special_rule("eps_nano_xyz_global", set_tiny_edge_length_absolute),
    tarnel_special_rule("eps_nano_relative", set_tiny_edge_length_relative),
    tarnel_special_rule("eps_nano_xyz_global_relative", set_tiny_edge_length_relative),
    tarnel_special_rule("tiny_edge_optimisation_length", set_tiny_edge_optimisation_length),
    boolean("tiny_edge_respect_geometry", S_INT(tiny_edge_respect_geometry)),
    boolean("tiny_edge_avoid_surface_intersections", S_INT(tiny_edge_avoid_surface_intersections)),
    with_after(boolean("optimisation", S_INT(optimisation)), copy_optimisation),
    with_after(boolean("optimization", S_INT(optimisation)), copy_optimisation),
    boolean("split_overconstrained_surface_elements", S_INT(split_overconstrained_surface_elements)),
    real("overconstrained_surface_element_threshold_angle", S_REAL(overconstrained_surface_element_threshold_angle)),
    real("quadrilateral_equiangle_skew", S_REAL(quadrilateral_equiangle_skew)),
    keyword("element_order", S_INT(element_order), element_order_words),
    boolean("rectify_jacobian", S_INT(rectify_jacobian)),
    boolean("correct_jacobian", S_INT(rectify_jacobian)),
    boolean("jacobian_rectification_respect_geometry", S_INT(jacobian_rectification_respect_geometry)),
    boolean("jacobian_respect_geometry", S_INT(jacobian_rectification_respect_geometry)),
    boolean("jacobian_rectification_split_quadrangle", S_INT(jacobian_rectification_split_quadrangle)),
    boolean("jacobian_split_quadrangle", S_INT(jacobian_rectification_split_quadrangle)),
    boolean("use_absolute_jacobian", S_INT(use_absolute_jacobian)),
    boolean("use_scaled_jacobian", S_INT(use_scaled_jacobian)),
    real("absolute_jacobian_threshold_value", S_REAL(absolute_jacobian_threshold_value)),
    real("scaled_jacobian_threshold_value", S_REAL(scaled_jacobian_threshold_value)),
    relative("periodic_tolerance", W_REAL(periodic_tolerance), W_REAL(periodic_tolerance_relative), nullptr,
             forward::first_ignored),
    real("periodic_tolerance_relative", W_REAL(periodic_tolerance_relative), nullptr, forward::first_ignored),
    integer("volume_proximity_layers", W_INT(volume_proximity_layers)),
    integer("prox_nb_layer", W_INT(volume_proximity_layers)),
    boolean("use_volume_proximity", W_INT(use_volume_proximity)),
    boolean("proximity", W_INT(use_volume_proximity)),
    real("volume_proximity_ratio", W_REAL(volume_proximity_ratio), fix_proximity_ratio),
    real("prox_ratio", W_REAL(volume_proximity_ratio), fix_proximity_ratio),
    real("proximity_ratio", W_REAL(volume_proximity_ratio), fix_proximity_ratio),
    boolean("correct_surface_intersections", S_INT(correct_surface_intersections)),
    boolean("correct_self_intersection", S_INT(correct_surface_intersections)),
    real("surface_intersections_processing_max_cost", S_REAL(surface_intersections_processing_max_cost)),
    real("intersection_processing_max_cost", S_REAL(surface_intersections_processing_max_cost)),
    boolean("optimize_thin_strips", S_INT(optimize_thin_strips)),
    boolean("increase_thin_strips_optimization", S_INT(increase_thin_strips_optimization)),
    boolean("use_deprecated_lineic_mesher", S_INT(use_deprecated_lineic_mesher)),
    tarnel_special_rule("max_number_of_points_per_patch", set_points_per_patch),
    tarnel_special_rule("memory", set_points_per_patch),
    tarnel_special_rule("patch_independent", set_patch_independent),
    tarnel_special_rule("patch_independant", set_patch_independent),
    tarnel_special_rule("deprecated_patch_independent", set_patch_independent),
    boolean("use_deprecated_size_management", S_INT(new_size_management), syntax::inverted_boolean),
    boolean("use_deprecated_patch_mesher", S_INT(new_patch_mesher), syntax::inverted_boolean),
    boolean("tight_uv_mode", S_INT(tight_uv_mode)),
    tarnel_special_rule("use_velkor", set_use_velkor),
};

// Taken from the array itself, so an added row is counted without a further change.
constexpr size_t session_rule_count = sizeof(session_rules) / sizeof(session_rules[0]);

const tarnel_param_rule *find_rule(const char *name)
{
    // The session's table is searched before the classic one, so a name in both follows the
    // session's rule. The comparison is exact, capitals included.
    for (const tarnel_param_rule &rule : session_rules)
        if (std::strcmp(rule.name, name) == 0) return &rule;
    for (size_t i = 0; i < tarnel_classic_param_rule_count; ++i)
        if (std::strcmp(tarnel_classic_param_rules[i].name, name) == 0) return &tarnel_classic_param_rules[i];
    // Not an error in itself: the caller takes null to mean that the name is the pre-processor's.
    return nullptr;
}

// Parses the value by the rule's syntax and stores it: 0, or -1 with the
// fields unchanged.
int store_value(norvane_tarnel_session *session, const tarnel_param_rule &rule, const char *value)
{
    // A slot is a function that answers the address of its field, so one rule serves whichever
    // session it is applied to. The rule's syntax decides which slots may be called; the others
    // can be null.
    switch (rule.syntax) {
    case syntax::integer:
        return param_read_integer(value, rule.integer(session)) ? OK : REFUSED;
    case syntax::integer_as_real: {
        // Read as an integer first, so the text has to be a whole number; the conversion to double
        // is exact for 32 bits.
        int32_t number = 0;
        if (!param_read_integer(value, &number)) return REFUSED;
        *rule.real(session) = number;
        return OK;
    }
    case syntax::real:
        return param_read_real(value, rule.real(session)) ? OK : REFUSED;
    case syntax::truncated_real:
        return param_read_truncated_real(value, rule.integer(session)) ? OK : REFUSED;
    case syntax::boolean:
        return param_read_boolean(value, rule.integer(session)) ? OK : REFUSED;
    case syntax::inverted_boolean: {
        // The name asks for the deprecated way while the field enables the new one:
        // "use_deprecated_patch_mesher" switched on stores 0 in new_patch_mesher.
        int32_t on = 0;
        if (!param_read_boolean(value, &on)) return REFUSED;
        *rule.integer(session) = on ? 0 : 1;
        return OK;
    }
    case syntax::relative_real: {
        double number = 0.0;
        bool is_relative = false;
        // For "min_size", the value "0.05r" stores 0.05 in min_size_relative and -1.0 in min_size;
        // "0.05" stores them the other way round. Both fields are written, so the form given last
        // is in force.
        if (!param_read_relative_real(value, &number, &is_relative)) return REFUSED;
        *(is_relative ? rule.relative : rule.real)(session) = number;
        *(is_relative ? rule.real : rule.relative)(session) = -1.0;
        return OK;
    }
    case syntax::keyword:
        // The value must equal a word entirely; "Global" or "global " is refused and the field is
        // kept.
        for (const tarnel_param_word *word = rule.words; word->word; ++word)
            if (std::strcmp(word->word, value) == 0) {
                *rule.integer(session) = word->value;
                return OK;
            }
        return REFUSED;
    case syntax::special:
        // The setter decides what a refused value leaves behind; set_verbose and
        // set_patch_independent, for instance, write their field and still refuse.
        return rule.set(session, value);
    }
    return REFUSED;
}

int apply_rule(norvane_tarnel_session *session, const tarnel_param_rule &rule, const char *value)
{
    // An alias may be unknown under its own name on the other side: "verb" is passed on as
    // "verbose".
    const char *forward_name = rule.forward_name ? rule.forward_name : rule.name;
    int forwarded = OK;
    // With these two modes the pre-processor receives the value before the session has parsed it,
    // hence also a value that the session then refuses.
    if (rule.forward == forward::first || rule.forward == forward::first_ignored)
        forwarded = forward_set(session, forward_name, value);
    // Done whatever the pre-processor answered, so the session's part is applied even when its
    // session has been released.
    const int stored = store_value(session, rule, value);
    if (rule.after) rule.after(session);
    // The session's refusal outranks the forwarded status, and it also keeps a value of the
    // "after" mode from reaching the pre-processor.
    if (stored != OK) return REFUSED;
    switch (rule.forward) {
    case forward::first:
        // The call can answer a failure here although the session has already stored the value.
        return forwarded;
    case forward::after:
        return forward_set(session, forward_name, value);
    case forward::none:
    // The pre-processor's answer is dropped, so setting "periodic_tolerance" succeeds without it.
    case forward::first_ignored:
        break;
    }
    return OK;
}

// ---- Text forms ------------------------------------------------------------------

// Where get_param writes: the caller's buffer with the generic buffer's
// size, and a scratch text for the relative values.
struct text_out {
    char *buffer;
    // Must be at least 1, since put writes the terminator at buffer[0] on failure.
    size_t capacity;
    char *scratch;
    size_t scratch_capacity;
};

// Writes the formatted text; a text that does not fit is not written in
// part: the buffer is left empty and the call fails.
int put(text_out &out, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

int put(text_out &out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The result is the length the full text would have, without its terminator, even if the text
    // was cut.
    const int written = std::vsnprintf(out.buffer, out.capacity, format, args);
    va_end(args);
    // Equality is already too long, as the terminator needs a place: a capacity of 256 takes 255
    // characters.
    if (written < 0 || static_cast<size_t>(written) >= out.capacity) {
        out.buffer[0] = '\0';
        return REFUSED;
    }
    return OK;
}

// A real that reads back as the same double ("%lf" when that is exact).
int put_real(text_out &out, double value)
{
    // Formatted in the scratch text first, so that the check on the caller's capacity stays in put
    // alone.
    param_write_real(out.scratch, out.scratch_capacity, value);
    return put(out, "%s", out.scratch);
}

// A relative value: its "%e" text (when exact) followed by the letter r.
int put_relative(text_out &out, double value)
{
    param_write_relative_real(out.scratch, out.scratch_capacity, value);
    return put(out, "%s", out.scratch);
}

// The absolute value when it is above 0; else `unset_text` when the
// relative value is 0 (null: no such case); else the relative value.
int put_size(text_out &out, double absolute, double relative_value, const char *unset_text)
{
    // With max_size as the example: 10 and -1.0 answer the absolute 10, -1.0 and 0.05 answer the
    // relative 0.05, and 0 and 0 answer the default text "0.2r". An absolute value above 0 wins
    // whatever the relative field holds.
    if (absolute > 0.0) return put_real(out, absolute);
    if (unset_text && relative_value == TARNEL_SIZE_NOT_GIVEN) return put(out, "%s", unset_text);
    return put_relative(out, relative_value);
}

int put_pair(text_out &out, int32_t respect, int32_t clear)
{
    // Other combinations have no keyword and are refused. Setting "tags" to "clear" and then
    // "respect_tags" to 1 leaves 1 and 1, for example.
    if (clear == 1 && respect == 0) return put(out, "%s", "clear");
    if (clear == 0 && respect == 0) return put(out, "%s", "ignore");
    if (clear == 0 && respect == 1) return put(out, "%s", "respect");
    return REFUSED;
}

int put_size_mode(text_out &out, int32_t mode)
{
    // Ordered by the stored number, not as in size_mode_words, because the mode is used as the
    // index.
    static const char *const words[3] = {"none", "local", "global"};
    if (mode < 0 || mode > 2) return REFUSED;
    return put(out, "%s", words[mode]);
}

int get_verbose(norvane_tarnel_session *s, text_out &out)
{
    // None of the levels in classic_verbosity is 3, so a 3 in tvsenv.verb did not come from
    // set_verbose, and it is answered in place of the session's number.
    return put(out, "%d", s->workspace->tvsenv.verb == 3 ? 3 : s->verbose);
}

int get_debug(norvane_tarnel_session *s, text_out &out)
{
    return put(out, "%d", (s->flags & TARNEL_FLAG_DEBUG) ? 1 : 0);
}

int get_element_generation(norvane_tarnel_session *s, text_out &out)
{
    const char *element = s->workspace->tvsenv.element;
    if (!std::strcmp(element, "p1")) return put(out, "%s", "triangle");
    if (!std::strcmp(element, "q1.0")) return put(out, "%s", "quad_dominant");
    if (!std::strcmp(element, "q1.1")) return put(out, "%s", "full_quad");
    // Reached when the element text is none of the three above, as the "element" name can make it;
    // without the flag no keyword fits and the call is refused.
    if (s->flags & TARNEL_FLAG_LOCAL_ELEMENTS) return put(out, "%s", "local");
    return REFUSED;
}

int get_debug_directory(norvane_tarnel_session *s, text_out &out) { return put(out, "%s", s->debug_directory); }

int get_metric(norvane_tarnel_session *s, text_out &out)
{
    // Tested against 0 and not 1, because the "anisotropic" name stores whatever integer it is
    // given.
    return put(out, "%s", s->metric != 0 ? "anisotropic" : "isotropic");
}

int get_geometric_size_mode(norvane_tarnel_session *s, text_out &out)
{
    return put_size_mode(out, s->geometric_size_mode);
}

int get_physical_size_mode(norvane_tarnel_session *s, text_out &out)
{
    return put_size_mode(out, s->physical_size_mode);
}

int get_chordal_error(norvane_tarnel_session *s, text_out &out)
{
    return put_size(out, s->chordal_error, s->chordal_error_relative, TARNEL_DEFAULT_CHORDAL_ERROR.text);
}

int get_global_physical_size(norvane_tarnel_session *s, text_out &out)
{
    return put_size(out, s->global_physical_size, s->global_physical_size_relative, TARNEL_DEFAULT_GLOBAL_PHYSICAL_SIZE.text);
}

int get_max_size(norvane_tarnel_session *s, text_out &out)
{
    return put_size(out, s->max_size, s->max_size_relative, TARNEL_DEFAULT_MAX_SIZE.text);
}

int get_min_size(norvane_tarnel_session *s, text_out &out)
{
    // While no minimum size is given, the answer follows the metric: "1e-5r" when anisotropic,
    // "1e-3r" otherwise.
    return put_size(out, s->min_size, s->min_size_relative, s->metric != 0 ? TARNEL_DEFAULT_MIN_SIZE_ANISOTROPIC.text : TARNEL_DEFAULT_MIN_SIZE.text);
}

// A tiny edge length: as put_size, and 0 for an absolute length given as 0
// (the removal switched off).
int put_length(text_out &out, double absolute, double relative_value)
{
    // An absolute 0 comes with -1.0 in the relative field. put_size would take that 0 as not given
    // and write the -1.0 as a relative length.
    if (absolute == 0.0 && relative_value < 0.0) return put_real(out, absolute);
    // No default text is passed, so with both fields at 0 the relative 0 is written.
    return put_size(out, absolute, relative_value, nullptr);
}

int get_tiny_edge_length(norvane_tarnel_session *s, text_out &out)
{
    return put_length(out, s->tiny_edge_length, s->tiny_edge_length_relative);
}

int get_tiny_edge_optimisation_length(norvane_tarnel_session *s, text_out &out)
{
    return put_length(out, s->tiny_edge_optimisation_length, s->tiny_edge_optimisation_length_relative);
}

int get_periodic_tolerance(norvane_tarnel_session *s, text_out &out)
{
    // Also without a default text: a tolerance that is 0 in both forms reads back as a relative 0.
    return put_size(out, s->workspace->periodic_tolerance, s->workspace->periodic_tolerance_relative, nullptr);
}

int get_tags(norvane_tarnel_session *s, text_out &out) { return put_pair(out, s->respect_tags, s->clear_tags); }

int get_required_entities(norvane_tarnel_session *s, text_out &out)
{
    return put_pair(out, s->respect_topology, s->clear_required_entities);
}

int get_element_order(norvane_tarnel_session *s, text_out &out)
{
    if (s->element_order == 1) return put(out, "%s", "linear");
    if (s->element_order == 2) return put(out, "%s", "quadratic");
    return REFUSED;
}

int get_points_per_patch(norvane_tarnel_session *s, text_out &out)
{
    // The flag hides the stored number, so that automatic reads back as the 0 that requests it.
    return put(out, "%d", (s->flags & TARNEL_FLAG_AUTOMATIC_POINTS) ? 0 : s->workspace->tvsenv.memory);
}

int get_use_velkor(norvane_tarnel_session *s, text_out &out)
{
    return put(out, "%d", (s->flags & TARNEL_FLAG_USE_VELKOR) ? 1 : 0);
}

// A name that norvane_tarnel_get_param answers, with its text: an integer
// field ("%d"), a real field (put_real) or a writer of its own.
struct text_rule {
    const char *name;
    // A row fills one of the three pointers. The reader tries write, then integer, and calls real
    // without a test, so a row with none set would call a null pointer.
    tarnel_param_int_slot integer;
    tarnel_param_real_slot real;
    int (*write)(norvane_tarnel_session *, text_out &);
};

constexpr text_rule int_text(const char *name, tarnel_param_int_slot slot) { return {name, slot, nullptr, nullptr}; }
constexpr text_rule real_text(const char *name, tarnel_param_real_slot slot) { return {name, nullptr, slot, nullptr}; }
constexpr text_rule own_text(const char *name, int (*write)(norvane_tarnel_session *, text_out &))
{
    return {name, nullptr, nullptr, write};
}

// Names are looked up here independently of the setting rules. An alias without a row, such as
// "verb" or "size_max", is asked of the pre-processor, so a new setting that should be readable
// needs a row here as well.
const text_rule text_rules[] = {
    own_text("verbose", get_verbose),
    own_text("debug", get_debug),
    own_text("element_generation", get_element_generation),
    own_text("debug_directory", get_debug_directory),
    own_text("metric", get_metric),
    real_text("anisotropic_ratio", S_REAL(anisotropic_ratio)),
    own_text("geometric_size_mode", get_geometric_size_mode),
    own_text("physical_size_mode", get_physical_size_mode),
    real_text("geometric_approximation_angle", S_REAL(geometric_approximation_angle_on_surface)),
    own_text("chordal_error", get_chordal_error),
    own_text("global_physical_size", get_global_physical_size),
    own_text("max_size", get_max_size),
    own_text("min_size", get_min_size),
    own_text("tiny_edge_length", get_tiny_edge_length),
    own_text("tiny_edge_optimisation_length", get_tiny_edge_optimisation_length),
    own_text("periodic_tolerance", get_periodic_tolerance),
    int_text("relax_size", W_INT(relax_size)),
    int_text("enforce_cad_edge_sizes", W_INT(relax_size)),
    int_text("respect_max_size", S_INT(force_max_size)),
    own_text("tags", get_tags),
    own_text("required_entities", get_required_entities),
    own_text("element_order", get_element_order),
    own_text("max_number_of_points_per_patch", get_points_per_patch),
    own_text("use_velkor", get_use_velkor),
    int_text("force_bad_surface_element_removal", S_INT(force_bad_surface_element_removal)),
    int_text("remove_tiny_edges", S_INT(remove_tiny_edges)),
    int_text("optimise_tiny_edges", S_INT(optimise_tiny_edges)),
    int_text("tiny_edge_respect_geometry", S_INT(tiny_edge_respect_geometry)),
    int_text("tiny_edge_avoid_surface_intersections", S_INT(tiny_edge_avoid_surface_intersections)),
    int_text("optimisation", S_INT(optimisation)),
    int_text("split_overconstrained_surface_elements", S_INT(split_overconstrained_surface_elements)),
    int_text("create_tag_on_collision", S_INT(create_tag_on_collision)),
    int_text("rectify_jacobian", S_INT(rectify_jacobian)),
    int_text("jacobian_rectification_respect_geometry", S_INT(jacobian_rectification_respect_geometry)),
    int_text("jacobian_rectification_split_quadrangle", S_INT(jacobian_rectification_split_quadrangle)),
    int_text("use_absolute_jacobian", S_INT(use_absolute_jacobian)),
    int_text("use_scaled_jacobian", S_INT(use_scaled_jacobian)),
    int_text("correct_surface_intersections", S_INT(correct_surface_intersections)),
    int_text("max_number_of_threads", S_INT(max_number_of_threads)),
    int_text("volume_proximity_layers", W_INT(volume_proximity_layers)),
    int_text("use_volume_proximity", W_INT(use_volume_proximity)),
    real_text("bad_surface_element_aspect_ratio", S_REAL(bad_surface_element_aspect_ratio)),
    real_text("max_estimated_element_count", S_REAL(max_estimated_element_count)),
    real_text("overconstrained_surface_element_threshold_angle",
              S_REAL(overconstrained_surface_element_threshold_angle)),
    real_text("absolute_jacobian_threshold_value", S_REAL(absolute_jacobian_threshold_value)),
    real_text("scaled_jacobian_threshold_value", S_REAL(scaled_jacobian_threshold_value)),
    real_text("surface_intersections_processing_max_cost", S_REAL(surface_intersections_processing_max_cost)),
    real_text("gradation", S_REAL(gradation)),
    real_text("volume_gradation", S_REAL(volume_gradation)),
    real_text("quadrilateral_equiangle_skew", S_REAL(quadrilateral_equiangle_skew)),
};

#undef S_INT
#undef S_REAL
#undef W_INT
#undef W_REAL

const text_rule *find_text_rule(const char *name)
{
    for (const text_rule &rule : text_rules)
        if (std::strcmp(rule.name, name) == 0) return &rule;
    return nullptr;
}

// Size of the scratch text in which a relative value is formatted.
constexpr size_t relative_scratch_size = 256;

}  // namespace

size_t tarnel_generic_buffer_size(const norvane_tarnel_session *session)
{
    // Bounded by the field, so the count cannot run past its end.
    const size_t length = strnlen(session->debug_directory, sizeof(session->debug_directory));
    // Room for the debug directory with its terminator, and at least 256: 40 characters give 256,
    // 300 give 301. The reading call takes no size from the host, so the host's buffer must have
    // at least this many bytes.
    return length + 1 > 256 ? length + 1 : 256;
}

const char *tarnel_set_param_name(int32_t index)
{
    // Tested before the conversion, which would turn -1 into a huge unsigned index.
    if (index < 0) return nullptr;
    const size_t i = static_cast<size_t>(index);
    if (i < session_rule_count) return session_rules[i].name;
    // Positions run on from the session's rules into the classic ones: index session_rule_count is
    // the first classic name. Null past the end lets a caller count upwards until it stops.
    if (i - session_rule_count < tarnel_classic_param_rule_count)
        return tarnel_classic_param_rules[i - session_rule_count].name;
    return nullptr;
}

extern "C" {

int norvane_tarnel_set_param(norvane_tarnel_session *session, const char *name, const char *value)
{
    // Checked before anything is stored or forwarded, so a call on closed settings has no effect.
    if (!session || !name || !value || tarnel_settings_closed(session)) return REFUSED;
    // The name alone decides this; it is recorded before the value has been parsed.
    if (tarnel_is_classic_size_name(name)) session->tavor_sizes_given = 1;
    const tarnel_param_rule *rule = find_rule(name);
    if (!rule) return forward_set(session, name, value);
    return apply_rule(session, *rule, value);
}

int norvane_tarnel_get_param(norvane_tarnel_session *session, const char *name, char *buffer)
{
    if (!session || !buffer) return REFUSED;
    // The capacity comes from the session, not from the caller, and holds for the pre-processor's
    // answer too.
    const size_t capacity = tarnel_generic_buffer_size(session);
    // Emptied before the name is checked, so refusals from here on leave a readable empty text.
    buffer[0] = '\0';
    if (!name) return REFUSED;
    nv_scratch<char> scratch(relative_scratch_size);
    if (!scratch.ok()) return NORVANE_STATUS_NOMEM;

    const text_rule *rule = find_text_rule(name);
    if (!rule) {
        // Names with a row above are answered without the pre-processor; the rest need its session
        // to be still there.
        if (!session->velkor_session) return REFUSED;
        return velkor_get_option(session->velkor_session, name, buffer, capacity);
    }
    text_out out{buffer, capacity, scratch.data(), scratch.size()};
    // The row's own writer goes first, since such a row has neither an integer nor a real slot.
    if (rule->write) return rule->write(session, out);
    if (rule->integer) return put(out, "%d", *rule->integer(session));
    return put_real(out, *rule->real(session));
}

}  // extern "C"
