/*
 * Creates and frees the workspace record and gives the meshers their shared error, message,
 * file-name and interrupt helpers. The error setters all end in tvw_set_error_v, which overwrites
 * a single record, so only the latest failure survives. Error text, message and file name have
 * separate buffers, so a name held in `fname` can be quoted in an error.
 */
#include "classicmodel/workspace.h"

#include <cstring>

#include "classicmodel/kvshare.h"
#include "common/interrupt.h"
#include "norvane/alloc.h"

tvw *tvw_new(void)
{
    tvw *w = static_cast<tvw *>(norvane_calloc(1, sizeof(tvw)));
    if (!w) return nullptr;
    w->err.out = stderr;
    w->stop = 0;
    nv_rand_seed(&w->rng, 1);
    return w;
}

void tvw_free_shared_arrays(tvw *w)
{
    if (!w) return;
    norvane_free(w->tvs_glo.echantil);
    // Cleared so that a later call, such as the one in tvw_free, does not free the same block
    // twice.
    w->tvs_glo.echantil = nullptr;
    w->tvs_glo.echantil_count = 0;
    norvane_free(w->tvs_glo.stack3_ijk);
    w->tvs_glo.stack3_ijk = nullptr;
    w->tvs_glo.stack3_count = 0;
    share_glo_free(w);
}

void tvw_free(tvw *w)
{
    if (!w) return;
    // The hook receives the workspace itself, so it must run before the record is freed.
    if (w->msh_release) w->msh_release(w);
    tvw_free_shared_arrays(w);
    dravik_free(&w->pmsh);
    norvane_free(w);
}

static void copy_bounded(char *destination, size_t capacity, const char *source)
{
    if (!source) source = "";
    std::snprintf(destination, capacity, "%s", source);
}

void tvw_set_error_v(tvw *w, const char *file, int line, int status, const char *format, va_list args)
{
    copy_bounded(w->err.file, sizeof(w->err.file), file);
    w->err.line = line;
    w->err.status = status;
    // Stays only when `format` is null. Arguments must not point into err.text, which is
    // overwritten here before they are read.
    std::snprintf(w->err.text, sizeof(w->err.text), "error %d\n", status);
    if (format) std::vsnprintf(w->err.text, sizeof(w->err.text), format, args);
}

void tvw_set_error(tvw *w, const char *file, int line, int status, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    tvw_set_error_v(w, file, line, status, format, args);
    va_end(args);
}

void tvw_set_malloc_error(tvw *w, const char *file, int line, const char *field, long long count)
{
    tvw_set_error(w, file, line, TVW_ERR_MEMORY, "malloc failed: %s[%lld]\n", field, count);
}

void tvw_set_fopen_error(tvw *w, const char *file, int line, const char *name, const char *mode)
{
    tvw_set_error(w, file, line, TVW_ERR_FILE, "fopen failed: filename %s (mode %s)\n", name, mode);
}

int tvw_send(tvw *w, int32_t code, const char *text)
{
    if (!w || !w->message) return 0;
    return w->message(w->message_user, code, text ? text : "");
}

int tvw_sendf(tvw *w, int32_t code, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // Runs even without a message hook, so unlike tvw_send this needs a non-null workspace.
    std::vsnprintf(w->msg, sizeof(w->msg), format, args);
    va_end(args);
    return tvw_send(w, code, w->msg);
}

int tvw_format_fname(tvw *w, const char *file, int line, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(w->fname, sizeof(w->fname), format, args);
    va_end(args);
    // The length excludes the terminator: with 1024 bytes, 1023 characters fit and 1024 are
    // refused.
    if (length < 0 || static_cast<size_t>(length) >= sizeof(w->fname)) {
        char head[64];
        // Keeps the first 63 characters for the error text before the buffer is emptied.
        std::memcpy(head, w->fname, sizeof(head) - 1);
        head[sizeof(head) - 1] = '\0';
        w->fname[0] = '\0';
        tvw_set_error(w, file, line, TVW_ERR_FILE, "file name too long: %s...\n", head);
        return -1;
    }
    return 0;
}

int32_t tarnel_check_interrupt(tvw *w)
{
    if (!w) return 0;
    int32_t stop = 0;
    nv_stop_asked(w->interrupt, w->interrupt_user_data, &stop);
    // Rewritten on each call, so an earlier stop does not persist.
    w->stop = stop != 0 ? 1 : 0;
    return stop;
}
