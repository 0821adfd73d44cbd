// The pre-processor's option table: every option name with the form of its
// text value, the field it sets, the copies refreshed after it, and the text
// form read back by velkor_get_option.
#include <cstring>

#include "cadprep/velkor.h"
#include "common/param_text.h"

namespace {

enum class value_form : uint8_t {
    boolean,        // "yes" / "1" / "true", "no" / "0" / "false"
    integer_bit,    // an integer whose lowest bit is the flag
    integer,        // an integer
    real,           // a number
    relative_real,  // a number, relative when the text ends with "r"
    keyword,        // "respect", "clear" or "ignore" over a pair of bits
    verbosity,      // 0 to 10, an unreadable value counting as 3
    directory,      // the first word, at most VELKOR_DEBUG_DIRECTORY_MAX characters
};

// What follows a set, whether the value was taken or refused.
enum class after_set : uint8_t {
    none,
    debug_copy,     // options.debug = the debug-mode bit
    valid_copy,     // valid_copy = options.valid
    propagate_tag,  // propagate-tag bit = create-tag bit
};

// Text form written by velkor_get_option.
enum class text_form : uint8_t {
    none,           // not readable
    bit,            // "%d" of the bit
    keyword,        // "respect", "clear" or "ignore"
    real,           // param_write_real ("%lf" when exact)
    relative_real,  // the absolute value when > 0, else the relative value and "r" (param_write_relative_real)
    integer,        // "%d"
};

using word_slot = uint32_t *(*)(velkor_session *);
using real_slot = double *(*)(velkor_session *);
using integer_slot = int32_t *(*)(velkor_session *);

// One row of the table. Which slots must be set follows from `form` and `text`, because set_value
// and format_value call them without a null test: a row with a bit form needs `word`, a
// relative_real row needs both real slots.
struct option_entry {
    const char *name;
    value_form form;
    word_slot word;  // bit forms and keywords
    uint32_t bit;    // the bit; for a keyword, its respect bit (the clear bit is twice it)
    real_slot real;  // real forms: the value, or the absolute value of a pair
    real_slot relative;  // relative_real: the relative value of the pair
    integer_slot integer;
    after_set after;
    text_form text;
};

// Accessors rather than member addresses, because the table is built before there is a session;
// each one finds its word in the session it is given.
uint32_t *topology_word(velkor_session *s) { return &s->topology_flags; }
uint32_t *entity_word(velkor_session *s) { return &s->options.entity_flags; }
uint32_t *debug_word(velkor_session *s) { return &s->debug_flags; }

// These lambdas capture nothing, so they convert to the plain function pointers of the slots.
#define VK_REAL(field) [](velkor_session *s) { return &s->options.field; }
#define VK_INT(field) [](velkor_session *s) { return &s->field; }

// Serves the bit forms and the keywords. For a keyword, `bit` must be the respect bit with its
// clear bit directly above it.
constexpr option_entry flag(const char *name, value_form form, word_slot word, uint32_t bit,
                            text_form text = text_form::none, after_set after = after_set::none)
{
    return {name, form, word, bit, nullptr, nullptr, nullptr, after, text};
}

constexpr option_entry real_value(const char *name, real_slot real, text_form text = text_form::none)
{
    return {name, value_form::real, nullptr, 0, real, nullptr, nullptr, after_set::none, text};
}

// Setting such an option writes both fields, whereas a real_value entry over one of them leaves
// the other as it was. After "eps_sewing" the relative sewing tolerance is therefore still stored.
constexpr option_entry relative_pair(const char *name, real_slot absolute, real_slot relative,
                                     text_form text = text_form::none)
{
    return {name, value_form::relative_real, nullptr, 0, absolute, relative, nullptr, after_set::none, text};
}

constexpr option_entry integer_value(const char *name, value_form form, integer_slot integer,
                                     text_form text = text_form::none, after_set after = after_set::none)
{
    return {name, form, nullptr, 0, nullptr, nullptr, integer, after, text};
}

constexpr value_form B = value_form::boolean;
constexpr value_form IB = value_form::integer_bit;
constexpr value_form KW = value_form::keyword;

// Names are looked up in this order; aliases have entries of their own.
const option_entry option_table[] = {
    flag("closed_geometry", B, topology_word, VELKOR_TOPO_CLOSED_GEOMETRY, text_form::bit),
    flag("debug", B, debug_word, VELKOR_DEBUG_MODE, text_form::bit, after_set::debug_copy),
    flag("discard_input_topology", B, topology_word, VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY, text_form::bit),
    flag("discard_input_2d_topology", B, topology_word, VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY, text_form::bit),
    real_value("eps_sewing", VK_REAL(sewing_tolerance)),
    real_value("eps_xyz_global_absolute", VK_REAL(sewing_tolerance)),
    real_value("eps_nano_relative", VK_REAL(nano_tolerance_relative)),
    real_value("eps_nano_xyz_global", VK_REAL(nano_tolerance_relative)),
    relative_pair("eps_sewing_relative", VK_REAL(sewing_tolerance), VK_REAL(sewing_tolerance_relative)),
    relative_pair("eps_xyz_global", VK_REAL(sewing_tolerance), VK_REAL(sewing_tolerance_relative)),
    relative_pair("sewing_tolerance", VK_REAL(sewing_tolerance), VK_REAL(sewing_tolerance_relative),
                  text_form::relative_real),
    flag("remove_tiny_uv_edges", B, topology_word, VELKOR_TOPO_REMOVE_TINY_UV_EDGES, text_form::bit),
    real_value("ridge_angle", VK_REAL(ridge_angle), text_form::real),
    flag("manifold_geometry", B, topology_word, VELKOR_TOPO_MANIFOLD_GEOMETRY, text_form::bit),
    flag("merge_edges", B, topology_word, VELKOR_TOPO_MERGE_EDGES, text_form::bit),
    flag("process_3d_topology", B, topology_word, VELKOR_TOPO_PROCESS_3D_TOPOLOGY, text_form::bit),
    flag("process_2d_topology", B, topology_word, VELKOR_TOPO_PROCESS_2D_TOPOLOGY, text_form::bit),
    flag("remove_nano_edges", B, topology_word, VELKOR_TOPO_REMOVE_NANO_EDGES),
    flag("remove_tiny_edges", B, topology_word, VELKOR_TOPO_REMOVE_NANO_EDGES),
    flag("remove_duplicate_cad_faces", B, topology_word, VELKOR_TOPO_REMOVE_DUPLICATE_CAD_FACES, text_form::bit),
    integer_value("verbose", value_form::verbosity, nullptr),
    real_value("eps_nano", VK_REAL(nano_tolerance)),
    real_value("eps_nano_xyz_global_absolute", VK_REAL(nano_tolerance)),
    relative_pair("tiny_edge_length", VK_REAL(nano_tolerance), VK_REAL(nano_tolerance_relative)),
    flag("required_entities", KW, entity_word, VELKOR_ENTITY_REQUIRED_RESPECT, text_form::keyword),
    integer_value("valid", value_form::integer, VK_INT(options.valid), text_form::none, after_set::valid_copy),
    relative_pair("periodic_tolerance", VK_REAL(periodic_tolerance), VK_REAL(periodic_tolerance_relative),
                  text_form::relative_real),
    real_value("periodic_tolerance_relative", VK_REAL(periodic_tolerance_relative)),
    flag("tags", KW, entity_word, VELKOR_ENTITY_TAGS_RESPECT, text_form::keyword),
    integer_value("max_number_of_threads", value_form::integer, VK_INT(options.max_number_of_threads),
                  text_form::integer),
    flag("create_tag_on_collision", B, entity_word, VELKOR_ENTITY_CREATE_TAG_ON_COLLISION, text_form::bit,
         after_set::propagate_tag),
    flag("relax_precision", IB, entity_word, VELKOR_ENTITY_RELAX_PRECISION),
    real_value("eps_topo", VK_REAL(eps_topo)),
    real_value("eps_uv_local", VK_REAL(eps_uv_local)),
    real_value("eps_xyz_local", VK_REAL(eps_xyz_local)),
    flag("fix_topology", IB, topology_word, VELKOR_TOPO_FIX_TOPOLOGY),
    flag("process_topology", IB, topology_word, VELKOR_TOPO_PROCESS_TOPOLOGY),
    relative_pair("periodic_split_tolerance", VK_REAL(periodic_split_tolerance),
                  VK_REAL(periodic_split_tolerance_relative)),
    real_value("periodic_split_tolerance_relative", VK_REAL(periodic_split_tolerance_relative)),
    flag("propagate_tag_on_collapse", IB, entity_word, VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE),
    {"debug_directory", value_form::directory, nullptr, 0, nullptr, nullptr, nullptr, after_set::none,
     text_form::none},
    integer_value("progress_max", value_form::integer, VK_INT(progress_max)),
};

#undef VK_REAL
#undef VK_INT

// The comparison is exact and case-sensitive, and the first match wins, so a second entry with the
// same name would never be reached.
const option_entry *find_option(const char *name)
{
    for (const option_entry &entry : option_table)
        if (std::strcmp(entry.name, name) == 0) return &entry;
    return nullptr;
}

void set_bit(uint32_t *word, uint32_t bit, bool on)
{
    if (on) *word |= bit;
    else *word &= ~bit;
}

// At most one bit of the pair ends up set. With a respect bit of 4 the clear bit is 8: "respect"
// sets 4 and clears 8, "clear" does the reverse, and "ignore" clears both.
int set_keyword(uint32_t *word, uint32_t respect, const char *text)
{
    const uint32_t clear = respect << 1;
    param_keyword keyword = PARAM_KEYWORD_IGNORE;
    // The text is read into a local first, so a refused keyword leaves both bits untouched.
    if (!param_read_keyword(text, &keyword)) return -1;
    set_bit(word, respect, keyword == PARAM_KEYWORD_RESPECT);
    set_bit(word, clear, keyword == PARAM_KEYWORD_CLEAR);
    return 0;
}


// Returns 0 when the value was taken. Most forms read into a local and store it after the read has
// succeeded, so that a refused text does not disturb the current setting.
int set_value(velkor_session *session, const option_entry &entry, const char *value)
{
    switch (entry.form) {
    case value_form::boolean: {
        int32_t on = 0;
        if (!param_read_boolean(value, &on)) return -1;
        set_bit(entry.word(session), entry.bit, on != 0);
        return 0;
    }
    case value_form::integer_bit: {
        int32_t number = 0;
        if (!param_read_integer(value, &number)) return -1;
        // Any odd number turns the flag on and any even one turns it off: "3" sets the bit, "2"
        // clears it.
        set_bit(entry.word(session), entry.bit, (number & 1) != 0);
        return 0;
    }
    case value_form::integer: {
        int32_t number = 0;
        if (!param_read_integer(value, &number)) return -1;
        *entry.integer(session) = number;
        return 0;
    }
    case value_form::real:
        return param_read_real(value, entry.real(session)) ? 0 : -1;
    case value_form::relative_real: {
        double number = 0.0;
        bool relative = false;
        if (!param_read_relative_real(value, &number, &relative)) return -1;
        // The side not given becomes -1, which marks it as unset. "0.01r" stores relative 0.01 and
        // absolute -1; "0.5" stores absolute 0.5 and relative -1. Without this, a value from an
        // earlier call would remain beside the new one.
        if (relative) {
            *entry.relative(session) = number;
            *entry.real(session) = -1.0;
        } else {
            *entry.real(session) = number;
            *entry.relative(session) = -1.0;
        }
        return 0;
    }
    case value_form::keyword:
        return set_keyword(entry.word(session), entry.bit, value);
    case value_form::verbosity: {
        int32_t number = 0;
        bool unreadable = false;
        if (!param_read_integer(value, &number, &unreadable)) {
            // Two kinds of failed read are told apart: text that is not a number falls back to 3,
            // any other failure refuses the option.
            if (!unreadable) return -1;
            number = 3;
        }
        // The entry has no slot because the level goes through the session's own setter, whose
        // status becomes the status of the option.
        return velkor_session_set_verbosity(session, number);
    }
    case value_form::directory:
        return param_read_directory(value, session->debug_directory, VELKOR_DEBUG_DIRECTORY_MAX) ? 0 : -1;
    }
    return -1;
}

// Keeps the fields that duplicate or follow another setting in step with it. Each case derives its
// target from the stored state, not from the option text, so it can also run after a refused
// value.
void refresh_copies(velkor_session *session, after_set after)
{
    switch (after) {
    case after_set::none:
        break;
    case after_set::debug_copy:
        session->options.debug = (session->debug_flags & VELKOR_DEBUG_MODE) ? 1 : 0;
        break;
    case after_set::valid_copy:
        session->valid_copy = session->options.valid;
        break;
    case after_set::propagate_tag:
        // The propagate bit follows the create bit in both directions, overwriting an earlier
        // "propagate_tag_on_collapse". To give the two different values, set
        // "create_tag_on_collision" first.
        set_bit(&session->options.entity_flags, VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE,
                (session->options.entity_flags & VELKOR_ENTITY_CREATE_TAG_ON_COLLISION) != 0);
        break;
    }
}

// Formats the text form of the option (snprintf's count); -1, nothing
// written, when it has none.
int format_value(velkor_session *session, const option_entry &entry, char *text, size_t capacity)
{
    switch (entry.text) {
    case text_form::none:
        return -1;
    case text_form::bit:
        // The masked bit is reduced to 0 or 1, so the position of the flag in its word does not
        // show in the text.
        return std::snprintf(text, capacity, "%d", (*entry.word(session) & entry.bit) ? 1 : 0);
    case text_form::keyword: {
        const uint32_t word = *entry.word(session);
        const bool respect = (word & entry.bit) != 0;
        const bool clear = (word & (entry.bit << 1)) != 0;
        // Both bits at once match no keyword and set_keyword does not produce that state, so it is
        // reported as unreadable instead of being given a misleading word.
        if (respect && clear) return -1;
        return std::snprintf(text, capacity, "%s", respect ? "respect" : clear ? "clear" : "ignore");
    }
    case text_form::real:
        return param_write_real(text, capacity, *entry.real(session));
    case text_form::relative_real: {
        const double absolute = *entry.real(session);
        // Mirrors the -1 marker of set_value: after "0.01r" the absolute side is -1, so the
        // relative side is written. A positive absolute value wins even when a relative one is
        // stored too.
        if (absolute > 0.0) return param_write_real(text, capacity, absolute);
        return param_write_relative_real(text, capacity, *entry.relative(session));
    }
    case text_form::integer:
        return std::snprintf(text, capacity, "%d", *entry.integer(session));
    }
    return -1;
}

}  // namespace

// Returns 0 when the option was set and -1 for a null argument, an unknown name or a refused
// value; the verbosity setter may supply a status of its own.
int velkor_set_option(velkor_session *session, const char *name, const char *value)
{
    if (!session || !name || !value) return -1;
    const option_entry *entry = find_option(name);
    if (!entry) return -1;
    const int status = set_value(session, *entry, value);
    // Runs whatever the status, so the copies match the stored state after a refusal as well.
    refresh_copies(session, entry->after);
    return status;
}

// On success `text` holds the terminated value. An unknown option, or one without a text form,
// returns -1 and leaves the buffer as it was.
int velkor_get_option(velkor_session *session, const char *name, char *text, size_t capacity)
{
    if (!session || !name || !text || capacity == 0) return -1;
    const option_entry *entry = find_option(name);
    if (!entry || entry->text == text_form::none) return -1;
    const int written = format_value(session, *entry, text, capacity);
    if (written < 0) return -1;
    // The count leaves out the terminating zero, so a count equal to the capacity already means a
    // cut text: "respect" counts 7 and needs a capacity of 8. The cut text is emptied so that it
    // cannot be taken for a value.
    if (static_cast<size_t>(written) >= capacity) {
        text[0] = '\0';
        return -1;
    }
    return 0;
}
