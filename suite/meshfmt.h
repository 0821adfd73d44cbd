// The mesh keyword text format: a writer and a token reader.
//
// A file of this format is a sequence of tokens separated by white space.  A
// section starts with a keyword; entity sections continue with a count and
// the entries.  Writers put the keyword on its own line, the count on the next
// and one entry per line, integers with "%d" and reals with "%1.17e",
// separated by single spaces.  Readers take tokens one by one and do not
// depend on line breaks.
//
// Internal to the libraries (not an installed header); the functions are
// exported from the core library so that the other libraries of the project
// share this one implementation.
#ifndef NORVANE_SUITE_MESHFMT_H
#define NORVANE_SUITE_MESHFMT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "norvane/export.h"

// ---- Writer -----------------------------------------------------------------

struct nv_meshfmt_writer {
    FILE *file;
    int owns_file;  // close the file in nv_meshfmt_writer_close
    int failed;     // a write failed; the close reports it
};

// Opens `path` for writing (truncated).  0, or -1 when it cannot be opened
// (the writer then holds no file).
NORVANE_CORE_API int nv_meshfmt_writer_open(nv_meshfmt_writer *writer, const char *path);

// Writes to a file the caller opened and keeps (not closed by the writer).
NORVANE_CORE_API void nv_meshfmt_writer_attach(nv_meshfmt_writer *writer, FILE *file);

// "keyword\n".
NORVANE_CORE_API void nv_meshfmt_write_keyword(nv_meshfmt_writer *writer, const char *keyword);

// "keyword value\n", as in "MeshVersionFormatted 2" or "Dimension 3".
NORVANE_CORE_API void nv_meshfmt_write_keyword_int(nv_meshfmt_writer *writer, const char *keyword,
                                                   int32_t value);

// "count\n".
NORVANE_CORE_API void nv_meshfmt_write_count(nv_meshfmt_writer *writer, int32_t count);

// An empty line.
NORVANE_CORE_API void nv_meshfmt_write_blank_line(nv_meshfmt_writer *writer);

// One entry: the reals ("%1.17e"), then the integers ("%d"), separated by
// single spaces, then a line break.  Either list may be empty (null).
NORVANE_CORE_API void nv_meshfmt_write_entry(nv_meshfmt_writer *writer, const double *reals,
                                             int real_count, const int32_t *integers, int integer_count);

// Free-form text, for the sections whose layout differs.
NORVANE_CORE_API void nv_meshfmt_write_text(nv_meshfmt_writer *writer, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Flushes, closes the file when the writer owns it, and reports whether
// everything was written: 0, or -1 after any write or close failure.  The
// writer holds no file afterwards.  Accepts a writer that holds no file.
NORVANE_CORE_API int nv_meshfmt_writer_close(nv_meshfmt_writer *writer);

// ---- Reader -----------------------------------------------------------------

// Results of the reading functions.
enum nv_meshfmt_status {
    NV_MESHFMT_OK = 0,
    NV_MESHFMT_END = -1,  // the file ended (or could not be read) before a token
    NV_MESHFMT_BAD = -2,  // the token is not a value of the asked kind
};

struct nv_meshfmt_reader {
    FILE *file;
    int owns_file;  // close the file in nv_meshfmt_reader_close
};

// Opens `path` for reading.  0, or -1 when it cannot be opened.
NORVANE_CORE_API int nv_meshfmt_reader_open(nv_meshfmt_reader *reader, const char *path);

// Reads from a file the caller opened and keeps.  The reader takes one
// character at a time from it, so the caller may go on reading it directly.
NORVANE_CORE_API void nv_meshfmt_reader_attach(nv_meshfmt_reader *reader, FILE *file);

// The next word into `word`, which holds `max_length` + 1 characters: at most
// `max_length` characters are taken, the rest of a longer word is left for the
// next read.  NV_MESHFMT_END at the end of the file (`word` then empty).
NORVANE_CORE_API int nv_meshfmt_read_word(nv_meshfmt_reader *reader, char *word, size_t max_length);

// The next token read as a 32-bit integer or a real.  The token is consumed
// even when it is not a number (NV_MESHFMT_BAD, `value` unchanged).
NORVANE_CORE_API int nv_meshfmt_read_int(nv_meshfmt_reader *reader, int32_t *value);
NORVANE_CORE_API int nv_meshfmt_read_real(nv_meshfmt_reader *reader, double *value);

// `count` values in a row; stops at the first failure and returns it.
NORVANE_CORE_API int nv_meshfmt_read_ints(nv_meshfmt_reader *reader, int32_t *values, int count);
NORVANE_CORE_API int nv_meshfmt_read_reals(nv_meshfmt_reader *reader, double *values, int count);

// 1 when only white space is left before the end of the file, else 0.
NORVANE_CORE_API int nv_meshfmt_at_end(nv_meshfmt_reader *reader);

// Bytes left in the file after the reading position, or -1 when the file
// cannot tell (a pipe or a terminal).  The reading position is kept.
NORVANE_CORE_API int64_t nv_meshfmt_remaining_bytes(nv_meshfmt_reader *reader);

// Whether `tokens` more tokens can still be in the file: each token takes at
// least one character and is separated from the next by at least one, so n
// tokens need 2n - 1 bytes.  1 when they fit or when the size of the rest of
// the file is unknown; 0 for a negative number or one that cannot fit.  A
// reader checks a count read from the file with it before allocating the
// entries, so that a damaged count is refused instead of allocated.
NORVANE_CORE_API int nv_meshfmt_tokens_fit(nv_meshfmt_reader *reader, int64_t tokens);

// Closes the file when the reader owns it.  Accepts a reader without a file.
NORVANE_CORE_API void nv_meshfmt_reader_close(nv_meshfmt_reader *reader);

#endif
