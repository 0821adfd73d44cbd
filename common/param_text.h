// Readers and writers of parameter values given as text, shared by the
// session's parameter table and the CAD pre-processor's option table (prefix
// `param_`).  Each table keeps its own names, aliases and defaults; these
// functions only say how one text reads or is written.
//
// Numbers read as "%d" and "%lf" read them: leading white space is skipped
// and the text after the number is not looked at.  Every reader returns
// false and leaves its outputs untouched when it refuses the text.
#ifndef NORVANE_COMMON_PARAM_TEXT_H
#define NORVANE_COMMON_PARAM_TEXT_H

#include <cstddef>
#include <cstdint>

// An integer in the int32 range.  `unreadable`, when given, tells a text
// that starts with no number (true) from a number out of range (false).
bool param_read_integer(const char *text, int32_t *value, bool *unreadable = nullptr);

// A finite real number ("nan", "inf" and overflowing numbers are refused; a
// number too small for a double reads as the nearest one, possibly 0).
bool param_read_real(const char *text, double *value);

// A real number truncated toward zero, refused when the truncation does not
// fit an int32.
bool param_read_truncated_real(const char *text, int32_t *value);

// "yes", "1", "true" (1) or "no", "0", "false" (0), the whole text.
bool param_read_boolean(const char *text, int32_t *value);

// A real with an optional trailing "r" that makes it relative to the model's
// size: `*relative` says which form was given.  The empty text is refused.
bool param_read_relative_real(const char *text, double *value, bool *relative);

// The keywords of the entity rules, the whole text.
enum param_keyword : int32_t {
    PARAM_KEYWORD_IGNORE = 0,
    PARAM_KEYWORD_RESPECT = 1,
    PARAM_KEYWORD_CLEAR = 2,
};
bool param_read_keyword(const char *text, param_keyword *keyword);

// Start and length of the first word of `text` (white space separated).
const char *param_first_word(const char *text, size_t *length);

// A directory: the first word of `text`, copied into `directory` (room for
// `max_length` characters and the terminator).  A text without a word
// leaves the directory unchanged and is accepted; a word longer than
// `max_length` is refused rather than cut, since a cut directory would send
// files elsewhere.
bool param_read_directory(const char *text, char *directory, size_t max_length);

// The longest text param_write_real writes (param_write_relative_real: one
// character more), without the terminator.
constexpr size_t PARAM_REAL_TEXT_MAX = 24;

// Writes a real so that it reads back as the same double: its "%lf" text
// when that is exact and at most PARAM_REAL_TEXT_MAX characters long, else
// the shortest of its "%.15g", "%.16g" and "%.17g" texts that is exact
// ("1000.000000", "0.001000", but "1e+308", "4.9406564584124654e-324",
// "0.33333333333333331").  Returns snprintf's count.
int param_write_real(char *text, size_t capacity, double value);

// A relative value: its "%e" text when exact, else the shortest exact text
// as above, followed by the letter r ("2.000000e-01r", "0.123456789r").
int param_write_relative_real(char *text, size_t capacity, double value);

#endif
