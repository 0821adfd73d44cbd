// The rules by which norvane_tarnel_set_param stores a named parameter.
//
// Each name (each alias too) has one rule: the syntax of its text value, the
// field or fields it sets, a step that follows whether the value was taken
// or refused, and whether the name and value also go to the CAD
// pre-processor.  The session's own names live in params.cpp, the single
// settings of the classic mesher in classic_params.cpp.
#ifndef NORVANE_SESSION_PARAMS_INTERNAL_H
#define NORVANE_SESSION_PARAMS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "common/param_text.h"
#include "session/session_internal.h"

// Syntax of a text value.
enum class tarnel_param_syntax : uint8_t {
    integer,           // "%d"
    integer_as_real,   // "%d", stored in a double
    real,              // "%lf"
    truncated_real,    // "%lf", truncated toward zero to an int32
    boolean,           // "yes" / "1" / "true" on, "no" / "0" / "false" off
    inverted_boolean,  // as boolean, stored as 0 for on and 1 for off
    relative_real,     // "%lf"; a trailing "r" makes it the relative form
    keyword,           // one word of the rule's list
    special,           // the rule's own function
};

// When the pre-processor receives the name and the value.
enum class tarnel_param_forward : uint8_t {
    none,
    first,          // before the session's rule; its status is the result
    first_ignored,  // before the session's rule; its status is dropped
    after,          // after the session's rule took the value; its status is the result
};

// One word of a keyword list and the value it stores; a null word ends the list.
struct tarnel_param_word {
    const char *word;
    int32_t value;
};

using tarnel_param_int_slot = int32_t *(*)(norvane_tarnel_session *);
using tarnel_param_real_slot = double *(*)(norvane_tarnel_session *);

struct tarnel_param_rule {
    const char *name;
    tarnel_param_syntax syntax;
    tarnel_param_int_slot integer;  // integer, truncated_real, boolean, inverted_boolean, keyword
    tarnel_param_real_slot real;    // real, integer_as_real; the absolute form of relative_real
    tarnel_param_real_slot relative;       // the relative form of relative_real
    const tarnel_param_word *words;        // keyword
    int (*set)(norvane_tarnel_session *, const char *value);  // special: 0 taken, -1 refused
    void (*after)(norvane_tarnel_session *);  // runs whether the value was taken or refused
    tarnel_param_forward forward;
    const char *forward_name;  // the name the pre-processor receives; null: `name`
};

// Slot accessors for the tables.
#define TARNEL_SESSION_INT(field) [](norvane_tarnel_session *s) -> int32_t * { return &s->field; }
#define TARNEL_SESSION_REAL(field) [](norvane_tarnel_session *s) -> double * { return &s->field; }
#define TARNEL_WORKSPACE_INT(field) [](norvane_tarnel_session *s) -> int32_t * { return &s->workspace->field; }
#define TARNEL_WORKSPACE_REAL(field) [](norvane_tarnel_session *s) -> double * { return &s->workspace->field; }
#define TARNEL_TVS_INT(field) [](norvane_tarnel_session *s) -> int32_t * { return &s->workspace->tvsenv.field; }
#define TARNEL_TVS_REAL(field) [](norvane_tarnel_session *s) -> double * { return &s->workspace->tvsenv.field; }

constexpr tarnel_param_rule tarnel_int_rule(const char *name, tarnel_param_syntax syntax,
                                            tarnel_param_int_slot slot)
{
    return {name, syntax, slot, nullptr, nullptr, nullptr, nullptr, nullptr, tarnel_param_forward::none, nullptr};
}

constexpr tarnel_param_rule tarnel_real_rule(const char *name, tarnel_param_real_slot slot,
                                             tarnel_param_syntax syntax = tarnel_param_syntax::real)
{
    return {name, syntax, nullptr, slot, nullptr, nullptr, nullptr, nullptr, tarnel_param_forward::none, nullptr};
}

constexpr tarnel_param_rule tarnel_special_rule(const char *name, int (*set)(norvane_tarnel_session *, const char *),
                                                tarnel_param_forward forward = tarnel_param_forward::none)
{
    return {name, tarnel_param_syntax::special, nullptr, nullptr, nullptr, nullptr, set, nullptr, forward, nullptr};
}

// The single settings of the classic mesher (classic_params.cpp).
extern const tarnel_param_rule tarnel_classic_param_rules[];
extern const size_t tarnel_classic_param_rule_count;

// The names that mark the classic sizes as given (`tavor_sizes_given`).
bool tarnel_is_classic_size_name(const char *name);

// Every name that norvane_tarnel_set_param holds itself, the session's and
// the classic settings', index from 0; null past the last one.
const char *tarnel_set_param_name(int32_t index);

#endif
