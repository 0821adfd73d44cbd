// The session banner: the start text sent when a session is created and the
// end text sent when it is deleted, each as one information message.
#ifndef NORVANE_SESSION_BANNER_H
#define NORVANE_SESSION_BANNER_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "norvane/export.h"
#include "suite/nv_memory.h"

// Capacity of every banner text and of the record's copied texts, terminator
// included: a banner text holds at most 1023 characters.
#define TARNEL_BANNER_TEXT_MAX 1024
// Capacity of the operating-system description, terminator included.
#define TARNEL_OS_DESCRIPTION_MAX 4096

#define TARNEL_BANNER_PRODUCT "NRV-TarNel"
#define TARNEL_BANNER_VERSION "Norvane 2.4-5 (February, 2017)"
#define TARNEL_BANNER_BUILD_DATE "Feb 28 2017 10:17:20"

// Local time of the start banner: fills `out`; 0 on success.
typedef int (*tarnel_banner_clock)(struct tm *out, void *user_data);

struct tarnel_banner {
    char *product;
    char *version;
    char *build_date;        // null: the library's own compile date and time
    nv_array<char *> modules; // module version texts, in order; owned
    nv_array<char *> extras;  // further lines, in order; owned
    int32_t level;           // below 1: no banner
    char *start_text;        // built by tarnel_banner_start
    char *end_text;          // built by tarnel_banner_end
    // Clock of the date line; null: the system's local time.
    tarnel_banner_clock clock;
    void *clock_user_data;
};

// A new record: the product, suite version and build date texts, the core
// library's version as the one module, level 2.  Null when memory runs out
// (nothing is left behind).
tarnel_banner *tarnel_banner_new(void);

// Frees the record with its texts and lists; null is accepted.
void tarnel_banner_free(tarnel_banner *banner);

// Build `start_text` (`end_text`) on first use: an empty text when `level` is
// below 1.  0, or -5 when the text cannot be allocated.
int tarnel_banner_start(tarnel_banner *banner);
int tarnel_banner_end(tarnel_banner *banner);

// A description of the operating system (system name, release, machine),
// allocated with norvane_malloc (the caller frees it), at most 4095
// characters; null when it cannot be read or allocated.
char *tarnel_os_description(void);

// Appends a copy of `text` (at most 1023 characters) to a banner list.  0, or
// -5 when memory runs out (the list is unchanged).
int tarnel_banner_list_append(nv_array<char *> *list, const char *text);

// ---- Small text functions ---------------------------------------------------

// A new copy of `text` cut at 1023 characters, always terminated; null text:
// an empty copy.  Null when memory runs out.
char *tarnel_text_copy(const char *text);

// Appends `count` copies of `c` to the terminated text in `buffer` of
// `capacity` bytes, stopping when the buffer is full.
void tarnel_text_append_chars(char *buffer, size_t capacity, char c, size_t count);

// Appends `text` to the terminated text in `buffer`, cut when it is full.
void tarnel_text_append(char *buffer, size_t capacity, const char *text);

// Formats into `buffer` of `capacity` bytes, always terminated.  0, or -1
// when the text did not fit (it is then cut).
int tarnel_text_format(char *buffer, size_t capacity, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

#endif
