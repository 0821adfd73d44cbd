// The mesh keyword text format: writer and token reader.
#include "suite/meshfmt.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

namespace {

// Writes keywords, counts and entries as text and reads them back as tokens separated by white
// space, over C streams. The write functions return nothing: check turns a negative stdio result
// into the writer's failed flag, which stays set until nv_meshfmt_writer_close reports and resets
// it, so a caller must look at the close result. Number reads take a whole token into a local
// buffer and then convert it, while words go straight to the caller's buffer. Without a file the
// writes do nothing and a token read returns NV_MESHFMT_END.
void check(nv_meshfmt_writer *writer, int printed)
{
    if (printed < 0) writer->failed = 1;
}

// EOF is tested first because the cast would turn it into an ordinary character value; the false
// result for EOF also ends the loop in skip_space.
bool is_space(int c) { return c != EOF && std::isspace(static_cast<unsigned char>(c)); }

// The first character of the next token, or EOF.
int skip_space(FILE *file)
{
    int c;
    do c = std::getc(file);
    while (is_space(c));
    return c;
}

// Reads a whole token for a number; false when it is longer than the buffer
// (the token is consumed all the same).
constexpr size_t NV_NUMBER_TOKEN = 63;

// The white space character after the token is consumed too. A token that runs up to the end of
// the file is still NV_MESHFMT_OK.
int read_number_token(nv_meshfmt_reader *reader, char token[NV_NUMBER_TOKEN + 1])
{
    if (!reader->file) return NV_MESHFMT_END;
    int c = skip_space(reader->file);
    if (c == EOF) return NV_MESHFMT_END;
    size_t length = 0;
    bool too_long = false;
    for (; c != EOF && !is_space(c); c = std::getc(reader->file)) {
        if (length < NV_NUMBER_TOKEN) token[length++] = static_cast<char>(c);
        else too_long = true;
    }
    token[length] = '\0';
    // A cut token could still parse, but as a different number, so it is refused: 63 characters
    // pass, 64 do not.
    return too_long ? NV_MESHFMT_BAD : NV_MESHFMT_OK;
}

}  // namespace

int nv_meshfmt_writer_open(nv_meshfmt_writer *writer, const char *path)
{
    writer->file = nullptr;
    writer->owns_file = 0;
    writer->failed = 0;
    if (!path) return -1;
    writer->file = std::fopen(path, "w");
    if (!writer->file) return -1;
    writer->owns_file = 1;
    return 0;
}

void nv_meshfmt_writer_attach(nv_meshfmt_writer *writer, FILE *file)
{
    writer->file = file;
    writer->owns_file = 0;
    writer->failed = file ? 0 : 1;
}

void nv_meshfmt_write_keyword(nv_meshfmt_writer *writer, const char *keyword)
{
    if (writer->file) check(writer, std::fprintf(writer->file, "%s\n", keyword));
}

void nv_meshfmt_write_keyword_int(nv_meshfmt_writer *writer, const char *keyword, int32_t value)
{
    if (writer->file) check(writer, std::fprintf(writer->file, "%s %d\n", keyword, static_cast<int>(value)));
}

void nv_meshfmt_write_count(nv_meshfmt_writer *writer, int32_t count)
{
    if (writer->file) check(writer, std::fprintf(writer->file, "%d\n", static_cast<int>(count)));
}

void nv_meshfmt_write_blank_line(nv_meshfmt_writer *writer)
{
    if (writer->file) check(writer, std::fputc('\n', writer->file) == EOF ? -1 : 1);
}

void nv_meshfmt_write_entry(nv_meshfmt_writer *writer, const double *reals, int real_count,
                            const int32_t *integers, int integer_count)
{
    if (!writer->file) return;
    const char *separator = "";
    for (int i = 0; i < real_count; ++i) {
        // 17 decimals give 18 significant digits, and 17 are enough for a finite double to read
        // back as the same value.
        check(writer, std::fprintf(writer->file, "%s%1.17e", separator, reals[i]));
        separator = " ";
    }
    for (int i = 0; i < integer_count; ++i) {
        check(writer, std::fprintf(writer->file, "%s%d", separator, static_cast<int>(integers[i])));
        separator = " ";
    }
    check(writer, std::fputc('\n', writer->file) == EOF ? -1 : 1);
}

void nv_meshfmt_write_text(nv_meshfmt_writer *writer, const char *format, ...)
{
    if (!writer->file) return;
    va_list arguments;
    va_start(arguments, format);
    check(writer, std::vfprintf(writer->file, format, arguments));
    va_end(arguments);
}

int nv_meshfmt_writer_close(nv_meshfmt_writer *writer)
{
    int status = writer->failed ? -1 : 0;
    if (writer->file) {
        // Output is buffered, so a full disk may show only at the flush; an attached file is
        // flushed too, since its owner closes it later.
        if (std::fflush(writer->file) != 0 || std::ferror(writer->file)) status = -1;
        if (writer->owns_file && std::fclose(writer->file) != 0) status = -1;
    }
    writer->file = nullptr;
    writer->owns_file = 0;
    writer->failed = 0;
    return status;
}

int nv_meshfmt_reader_open(nv_meshfmt_reader *reader, const char *path)
{
    reader->file = path ? std::fopen(path, "r") : nullptr;
    reader->owns_file = reader->file ? 1 : 0;
    return reader->file ? 0 : -1;
}

void nv_meshfmt_reader_attach(nv_meshfmt_reader *reader, FILE *file)
{
    reader->file = file;
    reader->owns_file = 0;
}

int nv_meshfmt_read_word(nv_meshfmt_reader *reader, char *word, size_t max_length)
{
    word[0] = '\0';
    if (!reader->file) return NV_MESHFMT_END;
    int c = skip_space(reader->file);
    if (c == EOF) return NV_MESHFMT_END;
    size_t length = 0;
    while (true) {
        if (length == max_length) {
            // Leave the rest of a longer word (or the delimiter) in the file.
            std::ungetc(c, reader->file);
            break;
        }
        word[length++] = static_cast<char>(c);
        c = std::getc(reader->file);
        // A delimiter read here is consumed, not pushed back. With max_length 3, "abcde" gives
        // "abc" and d goes back to the file, so the next read gives "de".
        if (c == EOF || is_space(c)) break;
    }
    word[length] = '\0';
    return NV_MESHFMT_OK;
}

int nv_meshfmt_read_int(nv_meshfmt_reader *reader, int32_t *value)
{
    char token[NV_NUMBER_TOKEN + 1];
    const int status = read_number_token(reader, token);
    if (status != NV_MESHFMT_OK) return status;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const long parsed = std::strtol(token, &end, 10);
    // 2147483648 is caught by ERANGE where long has 32 bits and by the comparison where it has 64.
    // For 1.5 the parse stops at the point, so the token is refused.
    if (end == token || *end != '\0' || errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX)
        return NV_MESHFMT_BAD;
    *value = static_cast<int32_t>(parsed);
    return NV_MESHFMT_OK;
}

int nv_meshfmt_read_real(nv_meshfmt_reader *reader, double *value)
{
    char token[NV_NUMBER_TOKEN + 1];
    const int status = read_number_token(reader, token);
    if (status != NV_MESHFMT_OK) return status;
    char *end = nullptr;
    const double parsed = std::strtod(token, &end);
    if (end == token || *end != '\0') return NV_MESHFMT_BAD;
    *value = parsed;
    return NV_MESHFMT_OK;
}

int nv_meshfmt_read_ints(nv_meshfmt_reader *reader, int32_t *values, int count)
{
    for (int i = 0; i < count; ++i) {
        // Values read before a failure stay stored in the array.
        const int status = nv_meshfmt_read_int(reader, &values[i]);
        if (status != NV_MESHFMT_OK) return status;
    }
    return NV_MESHFMT_OK;
}

int nv_meshfmt_read_reals(nv_meshfmt_reader *reader, double *values, int count)
{
    for (int i = 0; i < count; ++i) {
        const int status = nv_meshfmt_read_real(reader, &values[i]);
        if (status != NV_MESHFMT_OK) return status;
    }
    return NV_MESHFMT_OK;
}

int nv_meshfmt_at_end(nv_meshfmt_reader *reader)
{
    if (!reader->file) return 1;
    const int c = skip_space(reader->file);
    if (c == EOF) return 1;
    // The white space stays consumed; only the first character of the next token goes back, so the
    // next read gets that token whole.
    std::ungetc(c, reader->file);
    return 0;
}

namespace {

int64_t tell(FILE *file)
{
#if defined(_WIN32)
    return _ftelli64(file);
#else
    return static_cast<int64_t>(ftello(file));
#endif
}

int seek(FILE *file, int64_t offset, int origin)
{
#if defined(_WIN32)
    return _fseeki64(file, offset, origin);
#else
    return fseeko(file, static_cast<off_t>(offset), origin);
#endif
}

}  // namespace

int64_t nv_meshfmt_remaining_bytes(nv_meshfmt_reader *reader)
{
    if (!reader->file) return 0;
    // The position accounts for a character pushed back by the word reader;
    // seeking back to it reads that character again from the file.
    const int64_t position = tell(reader->file);
    if (position < 0) {
        std::clearerr(reader->file);
        return -1;
    }
    if (seek(reader->file, 0, SEEK_END) != 0) {
        std::clearerr(reader->file);
        return -1;
    }
    const int64_t end = tell(reader->file);
    // The position is restored before end is judged; a failed tell gives end -1, which is below
    // any valid position and so returns -1.
    if (seek(reader->file, position, SEEK_SET) != 0 || end < position) return -1;
    return end - position;
}

int nv_meshfmt_tokens_fit(nv_meshfmt_reader *reader, int64_t tokens)
{
    if (tokens < 0) return 0;
    if (tokens == 0) return 1;
    const int64_t remaining = nv_meshfmt_remaining_bytes(reader);
    if (remaining < 0) return 1;
    // Halving the bytes avoids the overflow that doubling a huge count could cause. With 5 bytes
    // left 3 tokens fit (6 / 2 = 3), with 4 bytes only 2 (5 / 2 = 2).
    return tokens <= (remaining + 1) / 2 ? 1 : 0;
}

void nv_meshfmt_reader_close(nv_meshfmt_reader *reader)
{
    if (reader->file && reader->owns_file) std::fclose(reader->file);
    reader->file = nullptr;
    reader->owns_file = 0;
}
