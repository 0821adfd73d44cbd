// Messages of the pre-processor to the host, its debug log and the interrupt
// question.
#include <cstring>

#include "cadprep/velkor.h"
#include "common/interrupt.h"
#include "norvane/alloc.h"

namespace {

// In debug mode: opens the log on first use (an existing file is emptied;
// when it cannot be opened, the next message tries again) and writes the
// line with the caller's code.
void write_debug_log(velkor_session *session, int32_t code, const char *text)
{
    // The mode is tested again for each message, so turning it off silences the log from the next
    // message on, while a file already open stays open.
    if (!(session->debug_flags & VELKOR_DEBUG_MODE)) return;
    if (!session->debug_log) {
        char path[sizeof(session->debug_directory) + sizeof("/" VELKOR_DEBUG_LOG_NAME)];
        const int length = std::snprintf(path, sizeof(path), "%s/%s", session->debug_directory, VELKOR_DEBUG_LOG_NAME);
        // snprintf returns the length the full path would need, so a value of sizeof(path) or more
        // means the path was cut. Nothing is opened then, as a cut path would name some other
        // file.
        if (length < 0 || static_cast<size_t>(length) >= sizeof(path)) return;
        // The handle is kept in the session, so later messages append to the same file instead of
        // emptying it again.
        session->debug_log = std::fopen(path, "w");
        if (!session->debug_log) return;
    }
    // No newline is added here, so the text has to bring its own.
    std::fprintf(session->debug_log, "velkordbg : %i - %s", code, text ? text : "");
    // Flushed after each line, so that the lines written so far are still in the file if the
    // process stops abnormally later.
    std::fflush(session->debug_log);
}

// Creates the message with `sent_code`, attaches the data, hands it to the
// callback and logs it with `code`.
int deliver(velkor_session *session, int32_t code, int32_t sent_code, const int32_t *integers,
            int32_t integer_count, const double *reals, int32_t real_count, bool with_data, const char *text)
{
    if (!session) return -1;
    int result = 0;
    // Without a callback no message object is made; the text can still reach the debug log and the
    // result stays 0.
    if (session->message_callback) {
        norvane_message *message = norvane_message_new(session->context, sent_code, text, VELKOR_MESSAGE_SOURCE);
        if (!message) return -1;
        if (with_data) {
            int status = norvane_message_set_integer_data(message, integers, integer_count);
            if (status == 0) status = norvane_message_set_real_data(message, reals, real_count);
            if (status != 0) {
                // A message whose arrays could not be attached is not shown to the host, and the
                // early return also keeps it out of the log.
                norvane_message_delete(message);
                return status;
            }
        }
        result = session->message_callback(message, session->message_user_data);
        // The message is deleted as soon as the callback returns, so the host must copy what it
        // needs and not keep the pointer.
        norvane_message_delete(message);
    }
    // The log gets the caller's code, not the sent one: a data message with code 5 is logged as 5
    // while the host sees 3000005.
    write_debug_log(session, code, text);
    return result;
}

// Formats into a fresh zeroed buffer and sends it; `fallback` goes out with
// code -1 when the buffer cannot be allocated.
int send_formatted(velkor_session *session, int32_t code, const int32_t *integers, int32_t integer_count,
                   const double *reals, int32_t real_count, bool with_data, const char *fallback,
                   const char *format, va_list args)
{
    if (!session) return -1;
    char *text = static_cast<char *>(norvane_calloc(VELKOR_MESSAGE_MAX + 1, 1));
    // The fallback is sent as it stands, without formatting and without the caller's arrays, even
    // for a data message.
    if (!text) return velkor_message(session, VELKOR_MSG_ERROR, fallback);
    // Longer text is cut at VELKOR_MESSAGE_MAX characters. The call uses up `args`, so they must
    // not be read a second time.
    std::vsnprintf(text, VELKOR_MESSAGE_MAX + 1, format, args);
    const int result = with_data ? velkor_message_with_data(session, code, integers, integer_count, reals,
                                                            real_count, text)
                                 : velkor_message(session, code, text);
    norvane_free(text);
    return result;
}

}  // namespace

int velkor_message(velkor_session *session, int32_t code, const char *text)
{
    return deliver(session, code, code, nullptr, 0, nullptr, 0, false, text);
}

// Keeps the last six digits and the sign, and shifts them by three million: 1234567 gives 3234567,
// -5 gives -3000005 and 0 gives 3000000.
int32_t velkor_message_data_code(int32_t code)
{
    const int32_t remainder = code % 1000000;
    return remainder >= 0 ? remainder + 3000000 : remainder - 3000000;
}

int velkor_message_with_data(velkor_session *session, int32_t code, const int32_t *integers,
                             int32_t integer_count, const double *reals, int32_t real_count, const char *text)
{
    return deliver(session, code, velkor_message_data_code(code), integers, integer_count, reals, real_count,
                   true, text);
}

int velkor_info(velkor_session *session, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = send_formatted(session, VELKOR_MSG_INFO, nullptr, 0, nullptr, 0, false,
                                      VELKOR_TEXT_NO_MEMORY_INFO, format, args);
    va_end(args);
    return result;
}

// The caller started `args` and has to end them; after this call they can no longer be read.
int velkor_vinfo(velkor_session *session, const char *format, va_list args)
{
    return send_formatted(session, VELKOR_MSG_INFO, nullptr, 0, nullptr, 0, false, VELKOR_TEXT_NO_MEMORY_INFO, format,
                          args);
}

int velkor_error(velkor_session *session, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = send_formatted(session, VELKOR_MSG_ERROR, nullptr, 0, nullptr, 0, false,
                                      VELKOR_TEXT_NO_MEMORY_ERROR, format, args);
    va_end(args);
    return result;
}

int velkor_data(velkor_session *session, int32_t code, const int32_t *integers, int32_t integer_count,
                const double *reals, int32_t real_count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int result = send_formatted(session, code, integers, integer_count, reals, real_count, true,
                                      VELKOR_TEXT_NO_MEMORY_DATA, format, args);
    va_end(args);
    return result;
}

int velkor_interrupted(velkor_session *session)
{
    // && binds tighter than ?:, so a null session gives 0, and the host is not asked.
    return session && nv_stop_asked(session->interrupt_callback, session->interrupt_user_data) ? 1 : 0;
}
