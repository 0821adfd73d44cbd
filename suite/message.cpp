// Messages: a code, a text, the name of its source and optional integer and
// real data, all owned by the message (the sender's arrays are copied).
#include <cstdint>
#include <cstring>

#include "norvane/context.h"
#include "suite/nv_memory.h"
#include "suite/object.h"

// Holds one message as a single record with separately allocated blocks for its texts and data
// arrays. norvane_message_new sets the context, code and texts, the two data setters may replace
// the arrays later, and norvane_message_delete frees the lot. The context is only pointed to, not
// owned. Text and source are handed out as pointers into the message, while the data arrays are
// copied into a buffer that the caller sizes from the matching count getter.
struct norvane_message {
    norvane_context *context;
    int32_t code;
    char *text;
    char *source;
    int32_t *integers;
    int32_t integer_count;
    double *reals;
    int32_t real_count;
};

namespace {

// Replaces `*values` by a copy of `count` values from `data`; the old values
// stay when the copy cannot be made.
template <class T>
int replace_data(T **values, int32_t *value_count, const T *data, int32_t count)
{
    if (count < 0 || (count > 0 && !data)) return NORVANE_STATUS_ERROR;
    bool ok = false;
    // The copy is made before the old block is freed, so data may even point into the message's
    // own array. Count 0 gives a null copy with ok true, which clears the data.
    T *copy = nv_dup_array(data, static_cast<size_t>(count), &ok);
    if (!ok) return NORVANE_STATUS_NOMEM;
    norvane_free(*values);
    *values = copy;
    *value_count = count;
    return NORVANE_STATUS_OK;
}

// The length comes from the message, not from the caller, so the target must have room for the
// stored count. With no data stored a null target is accepted and memcpy is not reached.
template <class T>
int copy_data(const T *values, int32_t count, T *data)
{
    if (count > 0 && !data) return NORVANE_STATUS_ERROR;
    if (count > 0) std::memcpy(data, values, static_cast<size_t>(count) * sizeof(T));
    return NORVANE_STATUS_OK;
}

}  // namespace

extern "C" {

norvane_message *norvane_message_new(norvane_context *context, int32_t code, const char *text,
                                     const char *source)
{
    if (nv_object_kind_of(context) != NV_OBJECT_CONTEXT) return nullptr;
    auto *message = nv_new_record<norvane_message>();
    if (!message) return nullptr;
    message->context = context;
    message->code = code;
    message->text = nv_strdup(text);
    // A failed text copy leaves source null as well, so the single test below covers both
    // allocations. A null argument becomes an empty text, not a failure.
    message->source = message->text ? nv_strdup(source) : nullptr;
    if (!message->source) {
        // The record starts zeroed, so the blocks not yet allocated are null when delete passes
        // them on.
        norvane_message_delete(message);
        return nullptr;
    }
    return message;
}

// A null message counts as already deleted and gives NORVANE_STATUS_OK, unlike in the setters and
// getters, where it is an error.
int norvane_message_delete(norvane_message *message)
{
    if (!message) return NORVANE_STATUS_OK;
    norvane_free(message->text);
    norvane_free(message->source);
    norvane_free(message->integers);
    norvane_free(message->reals);
    norvane_free(message);
    return NORVANE_STATUS_OK;
}

int norvane_message_set_integer_data(norvane_message *message, const int32_t *data, int32_t count)
{
    if (!message) return NORVANE_STATUS_ERROR;
    return replace_data(&message->integers, &message->integer_count, data, count);
}

int norvane_message_set_real_data(norvane_message *message, const double *data, int32_t count)
{
    if (!message) return NORVANE_STATUS_ERROR;
    return replace_data(&message->reals, &message->real_count, data, count);
}

int norvane_message_get_context(norvane_message *message, norvane_context **context)
{
    if (!message || !context) return NORVANE_STATUS_ERROR;
    *context = message->context;
    return NORVANE_STATUS_OK;
}

int norvane_message_get_code(norvane_message *message, int32_t *code)
{
    if (!message || !code) return NORVANE_STATUS_ERROR;
    *code = message->code;
    return NORVANE_STATUS_OK;
}

int norvane_message_get_text(norvane_message *message, const char **text)
{
    // The pointer handed out is the message's own block: the caller must not free it, and it is
    // valid only until the message is deleted.
    if (!message || !text) return NORVANE_STATUS_ERROR;
    *text = message->text;
    return NORVANE_STATUS_OK;
}

int norvane_message_get_source(norvane_message *message, const char **source)
{
    if (!message || !source) return NORVANE_STATUS_ERROR;
    *source = message->source;
    return NORVANE_STATUS_OK;
}

int norvane_message_get_integer_data_count(norvane_message *message, int32_t *count)
{
    if (!message || !count) return NORVANE_STATUS_ERROR;
    *count = message->integer_count;
    return NORVANE_STATUS_OK;
}

int norvane_message_get_integer_data(norvane_message *message, int32_t *data)
{
    if (!message) return NORVANE_STATUS_ERROR;
    return copy_data(message->integers, message->integer_count, data);
}

int norvane_message_get_real_data_count(norvane_message *message, int32_t *count)
{
    if (!message || !count) return NORVANE_STATUS_ERROR;
    *count = message->real_count;
    return NORVANE_STATUS_OK;
}

int norvane_message_get_real_data(norvane_message *message, double *data)
{
    if (!message) return NORVANE_STATUS_ERROR;
    return copy_data(message->reals, message->real_count, data);
}

}  // extern "C"
