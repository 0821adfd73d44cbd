// Messages to the host, the session's debug log and the workspace's hooks.
//
// Every text the session reports travels as a core message through the
// session's message callback.  With `debug` on, each message is also
// appended to the debug log "tarneldbg.txt" in `debug_directory`, one flushed
// line per message carrying the internal code.  Formatting, sending and
// logging hold the session's message lock, so that messages of worker
// threads neither interleave nor share the workspace's buffer unguarded.
#include <cstdarg>
#include <cstring>

#include "classic/tvs_services.h"
#include "session/session_internal.h"
#include "suite/nv_memory.h"

namespace {

const char *const message_source = "Tarnel";

// Appends one line for `code` and `text` to the open log, opening it first
// when it is not; a log that cannot be opened loses the line.
void log_message(void *log_user, int32_t code, const char *text)
{
    auto *session = static_cast<norvane_tarnel_session *>(log_user);
    if (!(session->flags & TARNEL_FLAG_DEBUG)) return;
    if (!session->debug_log && tarnel_open_debug_log(session) != NORVANE_STATUS_OK) return;
    tarnel_write_debug_line(session->debug_log, code, text);
}

// Sends and logs one message of the session.  Runs under the message lock.
int send_locked(norvane_tarnel_session *session, int32_t internal_code, int32_t sent_code,
                const tarnel_message_data *data, const char *text)
{
    return tarnel_deliver_message(session->context, session->message_callback, session->message_user_data,
                                  sent_code, message_source, text, data, log_message, session, internal_code);
}

}  // namespace

int32_t tarnel_map_message_code(int32_t code)
{
    const int32_t remainder = code % 1000000;  // truncates toward zero: the sign of `code`
    return remainder >= 0 ? remainder + 3000000 : remainder - 3000000;
}

int tarnel_message(norvane_tarnel_session *session, int32_t code, const char *text)
{
    if (!session) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::recursive_mutex> hold(tarnel_message_lock(session));
    return send_locked(session, code, code, nullptr, text);
}

int tarnel_message_with_data(norvane_tarnel_session *session, int32_t code, const int32_t *integers,
                             int32_t integer_count, const double *reals, int32_t real_count, const char *text)
{
    if (!session) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::recursive_mutex> hold(tarnel_message_lock(session));
    const tarnel_message_data data = {integers, integer_count, reals, real_count};
    return send_locked(session, code, tarnel_map_message_code(code), &data, text);
}

int tarnel_messagef(norvane_tarnel_session *session, int32_t code, const char *format, ...)
{
    if (!session || !session->workspace) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::recursive_mutex> hold(tarnel_message_lock(session));
    char *buffer = session->workspace->msg;
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, NV_TVW_MESSAGE_MAX, format, args);
    va_end(args);
    return send_locked(session, code, code, nullptr, buffer);
}

int tarnel_workspace_message(void *session, int32_t code, const char *text)
{
    return tarnel_message(static_cast<norvane_tarnel_session *>(session), code, text);
}

int tarnel_workspace_message_with_data(void *session, int32_t code, const int32_t *integers,
                                       int32_t integer_count, const double *reals, int32_t real_count,
                                       const char *text)
{
    return tarnel_message_with_data(static_cast<norvane_tarnel_session *>(session), code, integers, integer_count,
                                    reals, real_count, text);
}

int tarnel_open_debug_log(norvane_tarnel_session *session)
{
    if (!session) return NORVANE_STATUS_ERROR;
    std::lock_guard<std::recursive_mutex> hold(tarnel_message_lock(session));
    tarnel_close_debug_log(session);
    // The directory holds at most 256 characters; the path is sized from it.
    const size_t directory_length = strnlen(session->debug_directory, sizeof(session->debug_directory));
    if (directory_length >= sizeof(session->debug_directory)) return NORVANE_STATUS_ERROR;
    const size_t capacity = directory_length + 1 + sizeof(TARNEL_DEBUG_LOG_NAME);
    nv_scratch<char> path(capacity);
    if (!path.ok()) return NORVANE_STATUS_NOMEM;
    const int length = std::snprintf(path.data(), capacity, "%s/%s", session->debug_directory, TARNEL_DEBUG_LOG_NAME);
    if (length < 0 || static_cast<size_t>(length) >= capacity) return NORVANE_STATUS_ERROR;
    session->debug_log = std::fopen(path.data(), "w");
    return session->debug_log ? NORVANE_STATUS_OK : NORVANE_STATUS_ERROR;
}

void tarnel_close_debug_log(norvane_tarnel_session *session)
{
    if (!session || !session->debug_log) return;
    std::fclose(session->debug_log);
    session->debug_log = nullptr;
}

void tarnel_update_workspace_hooks(norvane_tarnel_session *session)
{
    if (!session || !session->workspace) return;
    tvw *w = session->workspace;
    w->message = tarnel_workspace_message;
    w->message_with_data = tarnel_workspace_message_with_data;
    w->message_user = session;
    w->interrupt = session->interrupt_callback;
    w->interrupt_user_data = session->interrupt_callback ? session->interrupt_user_data : nullptr;
    w->debug = (session->flags & TARNEL_FLAG_DEBUG) ? 1 : 0;
    std::snprintf(w->debug_directory, sizeof w->debug_directory, "%s", session->debug_directory);
    // the classic mesher's files go to the debug directory too
    std::snprintf(w->prefix, sizeof w->prefix, "%s/", session->debug_directory);
    w->automatic_points = (session->flags & TARNEL_FLAG_AUTOMATIC_POINTS) ? 1 : 0;
    // the classic patch meshing lets the capacity grow only then
    w->automatic_memory = w->automatic_points;
}

void tarnel_copy_classic_callbacks(norvane_tarnel_session *session)
{
    if (!session || !session->services || !session->services->tables) return;
    for (int i = 0; i < TARNEL_SIZEMAP_CALLBACK_COUNT; ++i)
        session->services->tables->sizemap_callbacks[i] = session->sizemap_callbacks[i];
}
