// Opening and closing of the classic debug files (internal to classic/debug).
#ifndef NORVANE_CLASSIC_DEBUG_DEBUG_FILE_H
#define NORVANE_CLASSIC_DEBUG_DEBUG_FILE_H

#include <cstdint>
#include <cstdio>

#include "classicmodel/workspace.h"
#include "suite/meshfmt.h"

namespace classic_debug {

constexpr int32_t verb_open = 30;  // "open %s (mode %s)" from this verbosity

// Opens the file named in the workspace's file-name buffer for writing;
// false with status 3 in the error record when it cannot be opened.
inline bool open_for_writing(tvw *w, const char *source, int line, nv_meshfmt_writer *writer)
{
    if (w->env.verb >= verb_open) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "w");
    if (nv_meshfmt_writer_open(writer, w->fname) == 0) return true;
    tvw_set_fopen_error(w, source, line, w->fname, "w");
    return false;
}

// Closes the writer; a failed write or close is status 3.
inline void close_written(tvw *w, const char *source, int line, nv_meshfmt_writer *writer)
{
    if (nv_meshfmt_writer_close(writer) != 0)
        tvw_set_error(w, source, line, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, "w");
}

// "MeshVersionFormatted 2", "Dimension" and the dimension.
inline void write_header(nv_meshfmt_writer *writer, int32_t dimension)
{
    nv_meshfmt_write_text(writer, "MeshVersionFormatted 2\n");
    nv_meshfmt_write_text(writer, "Dimension\n%d\n", static_cast<int>(dimension));
}

// Opens the file named in the file-name buffer as a stream (mode "w",
// announced at verbosity 30), runs `write` on it and closes it; status 3
// when it cannot be opened or closed.
template <typename Write>
void write_to_stream(tvw *w, const char *source, Write write)
{
    if (w->env.verb >= verb_open) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "w");
    FILE *file = std::fopen(w->fname, "w");
    if (!file) {
        tvw_set_fopen_error(w, source, __LINE__, w->fname, "w");
        return;
    }
    write(file);
    if (std::fclose(file) != 0 && w->err.status == 0)
        tvw_set_error(w, source, __LINE__, TVW_ERR_FILE, "write failed: filename %s (mode %s)\n", w->fname, "w");
}

}  // namespace classic_debug

#endif
