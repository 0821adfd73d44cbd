// Start and end banners of a session, and the operating-system description
// of the start banner.
#include "session/banner.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/utsname.h>
#endif

#include "norvane/context.h"

namespace {

#if defined(_WIN32)
// Builds the start and end texts of a banner in zeroed 1024-byte buffers, using append helpers
// that cut text instead of overflowing. The record owns its strings, both lists and both texts,
// and tarnel_banner_free releases them together. Each builder stores its buffer before filling it,
// and a stored buffer means the work is done, so changing the level, lists or clock afterwards
// does not alter that text. The platform name picked here at compile time goes into the end text,
// while the start text describes the system found at run time.
const char *const build_platform = "Windows 64-bit";
#elif defined(__linux__) && defined(__x86_64__)
const char *const build_platform = "Linux x86_64";
#elif defined(__linux__) && defined(__aarch64__)
const char *const build_platform = "Linux aarch64";
#elif defined(__linux__)
const char *const build_platform = "Linux";
#else
const char *const build_platform = "Unix";
#endif

const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const int end_banner_width = 80;

// Has the tarnel_banner_clock signature so that it can stand in when the record has no clock; the
// user data is ignored. The two conversion functions take their arguments in opposite order and
// signal success differently, one with 0 and the other with a non-null pointer.
int system_local_time(struct tm *out, void *)
{
    const std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) return -1;
#if defined(_WIN32)
    return localtime_s(out, &now) == 0 ? 0 : -1;
#else
    return localtime_r(&now, out) ? 0 : -1;
#endif
}

void free_list(nv_array<char *> *list)
{
    // The array holds only pointers, so the texts must go before the storage that lists them.
    for (int32_t i = 0; i < list->count; ++i) norvane_free(list->items[i]);
    nv_array_free(list);
}

// Appends `text` preceded by the spaces that centre it on the end banner's
// width (none for a text longer than 78 characters), and a line feed.
void append_centred(char *buffer, size_t capacity, const char *text)
{
    // A text of 20 characters gets (80 - 20) / 2 = 30 spaces; with 21 the division rounds down to
    // 29.
    const size_t length = std::strlen(text);
    if (length <= static_cast<size_t>(end_banner_width - 2))
        tarnel_text_append_chars(buffer, capacity, ' ', (end_banner_width - length) / 2);
    tarnel_text_append(buffer, capacity, text);
    tarnel_text_append(buffer, capacity, "\n");
}

// Zeroed memory makes the buffer an empty terminated string, which the append functions need
// because they search for the end of the existing text.
char *new_banner_text(void) { return static_cast<char *>(norvane_calloc(TARNEL_BANNER_TEXT_MAX, 1)); }

}  // namespace

char *tarnel_text_copy(const char *text)
{
    if (!text) text = "";
    const size_t length = strnlen(text, TARNEL_BANNER_TEXT_MAX - 1);
    char *copy = static_cast<char *>(norvane_malloc(length + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

void tarnel_text_append_chars(char *buffer, size_t capacity, char c, size_t count)
{
    if (capacity == 0) return;
    // The search stops at capacity - 1, which leaves room for the terminator. With capacity 8 and
    // "abcde" stored, a count of 5 adds two characters and terminates at index 7.
    size_t length = strnlen(buffer, capacity - 1);
    while (count-- > 0 && length + 1 < capacity) buffer[length++] = c;
    buffer[length] = '\0';
}

void tarnel_text_append(char *buffer, size_t capacity, const char *text)
{
    if (capacity == 0 || !text) return;
    size_t length = strnlen(buffer, capacity - 1);
    while (*text && length + 1 < capacity) buffer[length++] = *text++;
    buffer[length] = '\0';
}

int tarnel_text_format(char *buffer, size_t capacity, const char *format, ...)
{
    if (capacity == 0) return -1;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, capacity, format, args);
    va_end(args);
    if (length < 0) {
        buffer[0] = '\0';
        return -1;
    }
    // vsnprintf returns the length the whole text would have had, so a result equal to the
    // capacity already means a cut: 31 characters fit in 32 bytes, 32 do not.
    return static_cast<size_t>(length) < capacity ? 0 : -1;
}

int tarnel_banner_list_append(nv_array<char *> *list, const char *text)
{
    char *copy = tarnel_text_copy(text);
    if (!copy) return NORVANE_STATUS_NOMEM;
    // The list takes ownership only when the push succeeds; otherwise the copy is still held here
    // and must be freed.
    if (!nv_array_push(list, copy)) {
        norvane_free(copy);
        return NORVANE_STATUS_NOMEM;
    }
    return NORVANE_STATUS_OK;
}

tarnel_banner *tarnel_banner_new(void)
{
    tarnel_banner *banner = nv_new_record<tarnel_banner>();
    if (!banner) return nullptr;
    banner->product = tarnel_text_copy(TARNEL_BANNER_PRODUCT);
    banner->version = tarnel_text_copy(TARNEL_BANNER_VERSION);
    banner->build_date = tarnel_text_copy(TARNEL_BANNER_BUILD_DATE);
    // One check covers all three copies, so tarnel_banner_free can receive a partly filled record
    // and has to cope with null members.
    if (!banner->product || !banner->version || !banner->build_date) {
        tarnel_banner_free(banner);
        return nullptr;
    }
    // The core library's version; an entry that cannot be stored is left out.
    if (const char *core_version = norvane_core_get_version_string())
        (void)tarnel_banner_list_append(&banner->modules, core_version);
    banner->level = 2;
    return banner;
}

void tarnel_banner_free(tarnel_banner *banner)
{
    if (!banner) return;
    norvane_free(banner->product);
    norvane_free(banner->version);
    norvane_free(banner->build_date);
    free_list(&banner->modules);
    free_list(&banner->extras);
    norvane_free(banner->start_text);
    norvane_free(banner->end_text);
    norvane_free(banner);
}

int tarnel_banner_start(tarnel_banner *banner)
{
    if (!banner) return NORVANE_STATUS_ERROR;
    if (banner->start_text) return NORVANE_STATUS_OK;
    char *text = new_banner_text();
    if (!text) return NORVANE_STATUS_NOMEM;
    banner->start_text = text;
    if (banner->level < 1) return NORVANE_STATUS_OK;

    const size_t capacity = TARNEL_BANNER_TEXT_MAX;
    const char *product = banner->product ? banner->product : "";
    const char *version = banner->version ? banner->version : "";
    // The 4 is the length of " -- ", so the rule is as wide as the title line: 10 + 30 + 4 = 44
    // with the default texts.
    const size_t rule = std::strlen(product) + std::strlen(version) + 4;

    tarnel_text_append(text, capacity, "\n    ");
    tarnel_text_append_chars(text, capacity, '=', rule);
    tarnel_text_append(text, capacity, "\n    ");
    tarnel_text_append(text, capacity, product);
    tarnel_text_append(text, capacity, " -- ");
    tarnel_text_append(text, capacity, version);
    tarnel_text_append(text, capacity, "\n    ");
    tarnel_text_append_chars(text, capacity, '=', rule);
    tarnel_text_append(text, capacity, "\n\n");

    tarnel_text_append(text, capacity, "\n        Running ");
    tarnel_text_append(text, capacity, product);
    tarnel_text_append(text, capacity, "\n");

    char date[64] = "";
    char time_of_day[32] = "";
    struct tm now;
    std::memset(&now, 0, sizeof(now));
    const tarnel_banner_clock clock = banner->clock ? banner->clock : system_local_time;
    // If the clock fails, both strings stay empty and the date line is still written, with only "
    // AT " after its label.
    if (clock(&now, banner->clock_user_data) == 0) {
        // A caller's clock may set any month, so a value outside 0 to 11 falls back to the first
        // name instead of indexing past the table.
        const int month = now.tm_mon >= 0 && now.tm_mon < 12 ? now.tm_mon : 0;
        // tm_year counts from 1900, so 117 prints as 2017.
        tarnel_text_format(date, sizeof(date), "%.2d-%s-%.4d", now.tm_mday, month_names[month], now.tm_year + 1900);
        tarnel_text_format(time_of_day, sizeof(time_of_day), "%.2d:%.2d:%.2d", now.tm_hour, now.tm_min, now.tm_sec);
    }
    tarnel_text_append(text, capacity, "           date of run: ");
    tarnel_text_append(text, capacity, date);
    tarnel_text_append(text, capacity, " AT ");
    tarnel_text_append(text, capacity, time_of_day);
    tarnel_text_append(text, capacity, "\n");

    // A null description leaves this entry blank and does not fail the banner.
    char *system = tarnel_os_description();
    tarnel_text_append(text, capacity, "           running on : ");
    tarnel_text_append(text, capacity, system ? system : "");
    tarnel_text_append(text, capacity, "\n");
    norvane_free(system);

    if (banner->modules.count > 0) {
        tarnel_text_append(text, capacity, "           using modules: \n");
        for (int32_t i = 0; i < banner->modules.count; ++i) {
            tarnel_text_append(text, capacity, "                ");
            tarnel_text_append(text, capacity, banner->modules.items[i]);
            tarnel_text_append(text, capacity, "\n");
        }
    }
    if (banner->extras.count > 0) {
        for (int32_t i = 0; i < banner->extras.count; ++i) {
            tarnel_text_append(text, capacity, "        ");
            tarnel_text_append(text, capacity, banner->extras.items[i]);
            tarnel_text_append(text, capacity, "\n");
        }
        tarnel_text_append(text, capacity, "\n");
    }
    return NORVANE_STATUS_OK;
}

int tarnel_banner_end(tarnel_banner *banner)
{
    if (!banner) return NORVANE_STATUS_ERROR;
    if (banner->end_text) return NORVANE_STATUS_OK;
    char *text = new_banner_text();
    if (!text) return NORVANE_STATUS_NOMEM;
    banner->end_text = text;
    if (banner->level < 1) return NORVANE_STATUS_OK;

    const size_t capacity = TARNEL_BANNER_TEXT_MAX;
    const char *product = banner->product ? banner->product : "";
    const char *version = banner->version ? banner->version : "";
    char line[TARNEL_BANNER_TEXT_MAX];

    tarnel_text_append(text, capacity, "\n");
    tarnel_text_append_chars(text, capacity, '=', end_banner_width);
    tarnel_text_append(text, capacity, "\n");
    // Each line is formatted on its own first, because append_centred needs its full length before
    // writing the spaces.
    tarnel_text_format(line, sizeof(line), "%s -- %s", product, version);
    append_centred(text, capacity, line);
    tarnel_text_format(line, sizeof(line), "END OF SESSION - %s", product);
    append_centred(text, capacity, line);
    // Records from tarnel_banner_new carry a build date, so the compile date and time serve only
    // once that field has been set to null.
    if (banner->build_date)
        tarnel_text_format(line, sizeof(line), "compiled %s on %s", banner->build_date, build_platform);
    else
        tarnel_text_format(line, sizeof(line), "compiled %s %s on %s", __DATE__, __TIME__, build_platform);
    append_centred(text, capacity, line);
    tarnel_text_append_chars(text, capacity, '=', end_banner_width);
    tarnel_text_append(text, capacity, "\n");
    return NORVANE_STATUS_OK;
}

// Relies on uname, so other platforms get null here.
char *tarnel_os_description(void)
{
#if defined(__unix__) || defined(__APPLE__)
    struct utsname name;
    if (uname(&name) != 0) return nullptr;
    char *text = static_cast<char *>(norvane_malloc(TARNEL_OS_DESCRIPTION_MAX));
    if (!text) return nullptr;
    // A description longer than the capacity is cut.
    (void)tarnel_text_format(text, TARNEL_OS_DESCRIPTION_MAX, "%s %s %s", name.sysname, name.release, name.machine);
    return text;
#else
    return nullptr;
#endif
}
