// What the process object takes over from the host-facing session: the
// host's size-map callback pairs and the kinds they are kept by, the bound of
// the debug directory, and the delivery of one message to the host (shared by
// the session's messages and the process's own).
//
// The session fills these when it creates the process; the modules of the
// default path read them through the process and never see the session.
#ifndef NORVANE_PROCESS_PROCESS_HOST_H
#define NORVANE_PROCESS_PROCESS_HOST_H

#include <cstdint>
#include <cstdio>

#include "norvane/tarnel.h"

// ---- Size-map callbacks -----------------------------------------------------

// A host function of a size-map kind with its user data (function null: none).
struct tarnel_sizemap_callback {
    norvane_generic_function function;
    void *user_data;
};

#define TARNEL_SIZEMAP_CALLBACK_COUNT 11

// Kinds of the callback pairs, in the order in which the session and the
// process keep them: 3 2 1 5 6 12 11 15 10 7 9.
extern const int32_t tarnel_sizemap_callback_kinds[TARNEL_SIZEMAP_CALLBACK_COUNT];

// Index of `kind` among the callback pairs, or -1 when no pair is kept for it.
int tarnel_sizemap_callback_index(int32_t kind);

// ---- Debug directory ----------------------------------------------------------

// Capacity of a debug directory: 256 characters and the terminator.
#define TARNEL_DEBUG_DIRECTORY_MAX 256

// ---- Gradation passes ---------------------------------------------------------

// The most gradation iterations a computation runs ("gradation_iterations"
// refuses more): each one is a pass of the line and face stages.
constexpr int32_t TARNEL_MAX_GRADATION_ITERATIONS = 100;

// ---- Message delivery ---------------------------------------------------------

// The integer and real data a message carries (a null pointer with count 0:
// none of that kind).
struct tarnel_message_data {
    const int32_t *integers;
    int32_t integer_count;
    const double *reals;
    int32_t real_count;
};

// Records a delivered message in a debug log: the internal code and the text.
typedef void (*tarnel_message_logger)(void *log_user, int32_t internal_code, const char *text);

// Creates the core message of `sent_code`, `text` and `source` on `context`,
// sets `data` on it when given, hands it to `callback` (none: status 0),
// then to `log` (when given) with `internal_code`, and deletes it.  Returns
// the callback's status, or the failure of creating the message or of
// setting its data (nothing is then sent nor logged).  The caller holds the
// lock its messages run under.
int tarnel_deliver_message(norvane_context *context, norvane_message_callback callback, void *user_data,
                           int32_t sent_code, const char *source, const char *text, const tarnel_message_data *data,
                           tarnel_message_logger log, void *log_user, int32_t internal_code);

// Appends the debug log line "tarneldbg : <code> - <text>" to `file` and
// flushes it (a null text: an empty one).
void tarnel_write_debug_line(FILE *file, int32_t code, const char *text);

#endif
