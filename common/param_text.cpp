// Readers and writers of parameter values given as text.
#include "common/param_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The comparison is exact and case-sensitive, so "Yes" or "1 " matches nothing.
bool is_one_of(const char *text, const char *const (&words)[3])
{
    for (const char *word : words)
        if (std::strcmp(text, word) == 0) return true;
    return false;
}

// Room for every candidate text: "%lf" of the largest double has 316
// characters before the point is reached.
constexpr size_t kCandidateRoom = 400;

// NaN equals nothing, itself included, so it fails this test in every form.
bool reads_back(const char *text, double value) { return std::strtod(text, nullptr) == value; }

// The text that reads back as `value`: `preferred` (a "%lf" or "%e" format)
// when exact and short enough, else the shortest exact "%.*g" form.
void exact_text(char (&out)[kCandidateRoom], double value, const char *preferred)
{
    const int n = std::snprintf(out, sizeof out, preferred, value);
    // The count is the full length even if the buffer cut the text, so long values fail here: 1e20
    // takes 28 characters as "%lf" and ends as "1e+20". A third prints as "0.333333", which is
    // short enough but reads back as another double.
    if (n > 0 && static_cast<size_t>(n) <= PARAM_REAL_TEXT_MAX && reads_back(out, value)) return;
    // Seventeen significant digits identify any finite double, so the last round succeeds for
    // those. 0.1 + 0.2 needs all of them: 15 and 16 digits both give "0.3", a different double.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(out, sizeof out, "%.*g", digits, value);
        if (reads_back(out, value)) return;
    }
}

}  // namespace

int param_write_real(char *text, size_t capacity, double value)
{
    char candidate[kCandidateRoom];
    exact_text(candidate, value, "%lf");
    // A result of `capacity` or more means that the text was cut.
    return std::snprintf(text, capacity, "%s", candidate);
}

int param_write_relative_real(char *text, size_t capacity, double value)
{
    char candidate[kCandidateRoom];
    exact_text(candidate, value, "%e");
    return std::snprintf(text, capacity, "%sr", candidate);
}

bool param_read_integer(const char *text, int32_t *value, bool *unreadable)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would refuse
    // a good number.
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    // Set before the refusal below, so the caller learns the reason: "abc" gives true,
    // "3000000000" false.
    if (unreadable) *unreadable = end == text;
    if (end == text || errno == ERANGE || number < INT32_MIN || number > INT32_MAX) return false;
    *value = static_cast<int32_t>(number);
    return true;
}

bool param_read_real(const char *text, double *value)
{
    char *end = nullptr;
    const double number = std::strtod(text, &end);
    // "nan", "inf" and a number beyond the range of doubles are no value.
    if (end == text || !std::isfinite(number)) return false;
    *value = number;
    return true;
}

bool param_read_truncated_real(const char *text, int32_t *value)
{
    double number = 0.0;
    if (!param_read_real(text, &number)) return false;
    const double truncated = std::trunc(number);
    // Tested as a double because casting an out-of-range value is undefined. Truncating first lets
    // 2147483647.9 pass as 2147483647.
    if (!(truncated >= static_cast<double>(INT32_MIN) && truncated <= static_cast<double>(INT32_MAX))) return false;
    *value = static_cast<int32_t>(truncated);
    return true;
}

bool param_read_boolean(const char *text, int32_t *value)
{
    static const char *const on_words[3] = {"yes", "1", "true"};
    static const char *const off_words[3] = {"no", "0", "false"};
    if (is_one_of(text, on_words)) {
        *value = 1;
        return true;
    }
    if (is_one_of(text, off_words)) {
        *value = 0;
        return true;
    }
    return false;
}

bool param_read_relative_real(const char *text, double *value, bool *relative)
{
    const size_t length = std::strlen(text);
    double number = 0.0;
    // The length test also protects the index length - 1 below. strtod stops at the r, so "0.2r"
    // yields 0.2.
    if (length == 0 || !param_read_real(text, &number)) return false;
    *value = number;
    *relative = text[length - 1] == 'r';
    return true;
}

bool param_read_keyword(const char *text, param_keyword *keyword)
{
    if (!std::strcmp(text, "ignore")) *keyword = PARAM_KEYWORD_IGNORE;
    else if (!std::strcmp(text, "respect")) *keyword = PARAM_KEYWORD_RESPECT;
    else if (!std::strcmp(text, "clear")) *keyword = PARAM_KEYWORD_CLEAR;
    else return false;
    return true;
}

// The result points into `text` and the word has no terminator of its own; blank text gives length
// 0.
const char *param_first_word(const char *text, size_t *length)
{
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    size_t n = 0;
    while (text[n] && !std::isspace(static_cast<unsigned char>(text[n]))) ++n;
    *length = n;
    return text;
}

bool param_read_directory(const char *text, char *directory, size_t max_length)
{
    size_t length = 0;
    const char *word = param_first_word(text, &length);
    if (length == 0) return true;
    if (length > max_length) return false;
    // Copied by length, since the rest of the text may follow the word directly.
    std::memcpy(directory, word, length);
    directory[length] = '\0';
    return true;
}
