// The size-map callback kinds and the message delivery shared by the
// session and the process object.
#include "process/process_host.h"

// Finds the slot of a size-map kind by searching a fixed table, and delivers one message through a
// core message object that lives only for the call. The slot is the table position (kind 5 gives
// index 3), so reordering the table moves the pairs. A separate writer adds debug lines to a file.
const int32_t tarnel_sizemap_callback_kinds[TARNEL_SIZEMAP_CALLBACK_COUNT] = {3, 2, 1, 5, 6, 12, 11, 15, 10, 7, 9};

int tarnel_sizemap_callback_index(int32_t kind)
{
    for (int i = 0; i < TARNEL_SIZEMAP_CALLBACK_COUNT; ++i)
        if (tarnel_sizemap_callback_kinds[i] == kind) return i;
    return -1;
}

int tarnel_deliver_message(norvane_context *context, norvane_message_callback callback, void *user_data,
                           int32_t sent_code, const char *source, const char *text, const tarnel_message_data *data,
                           tarnel_message_logger log, void *log_user, int32_t internal_code)
{
    norvane_message *message = norvane_message_new(context, sent_code, text, source);
    if (!message) return NORVANE_STATUS_ERROR;
    if (data) {
        int status = norvane_message_set_integer_data(message, data->integers, data->integer_count);
        if (status == NORVANE_STATUS_OK) status = norvane_message_set_real_data(message, data->reals, data->real_count);
        if (status != NORVANE_STATUS_OK) {
            norvane_message_delete(message);
            return status;
        }
    }
    int status = NORVANE_STATUS_OK;
    // The log runs even when the callback fails or is absent, and the callback's status is still
    // returned. Deletion waits until both have run.
    if (callback) status = callback(message, user_data);
    if (log) log(log_user, internal_code, text);
    norvane_message_delete(message);
    return status;
}

void tarnel_write_debug_line(FILE *file, int32_t code, const char *text)
{
    std::fprintf(file, "tarneldbg : %i - %s", code, text ? text : "");
    std::fflush(file);
}
