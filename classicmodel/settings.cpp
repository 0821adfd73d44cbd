/*
 * Keeps the settings of the 2D meshers and of the core mesher in two static tables that tie a
 * keyword to a byte offset in the settings block, a kind and a default. Writing defaults and
 * listing values walk these tables, and reading the environment file looks its keywords up in the
 * 2D one, so one table line serves all three. Defaults have to come first: the reader leaves a
 * field as it was when its value cannot be scanned. Values carried over from the core mesher and
 * then those of the file replace what is in the 2D block, so the order of these calls decides
 * which value stands.
 */
#include "classicmodel/settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// One setting of a block: keyword, kind, the column at which its value is
// listed, its place in the block and its default.
enum setting_kind : unsigned char { SETTING_INT, SETTING_INT3, SETTING_REAL, SETTING_TEXT };

// The kind selects which of the three defaults is read and the type through which the field is
// accessed; the other two defaults are placeholders. An INT3 setting uses int_default for each of
// its three components. The size matters for texts, where it bounds what is written.
struct setting {
    const char *keyword;
    setting_kind kind;
    int column;
    size_t offset;
    size_t size;
    int32_t int_default;
    double real_default;
    const char *text_default;
};

// The name serves both as keyword text and as member name, so the keyword in the file is spelled
// exactly like the member, upper and lower case included. KV2D_INT(coiter, 5000) becomes the
// keyword "coiter" with the offset of kv2d_env::coiter and the integer default 5000.
#define KV2D_INT(name, value) \
    {#name, SETTING_INT, 16, offsetof(kv2d_env, name), sizeof(kv2d_env::name), value, 0.0, nullptr}
#define KV2D_REAL(name, value) \
    {#name, SETTING_REAL, 16, offsetof(kv2d_env, name), sizeof(kv2d_env::name), 0, value, nullptr}
#define KV2D_TEXT(name, value) \
    {#name, SETTING_TEXT, 16, offsetof(kv2d_env, name), sizeof(kv2d_env::name), 0, 0.0, value}

// The 2D meshers' settings in listing order; every value is listed at column 16.
const setting kv2d_settings[] = {
    KV2D_INT(adapt, 0),
    KV2D_INT(adjacency, 0),
    KV2D_INT(bg, 1),
    KV2D_INT(box, 0),
    KV2D_INT(cartesian, 0),
    KV2D_INT(coiter, 5000),
    KV2D_INT(communication, 1),
    KV2D_INT(file_h, 0),
    KV2D_INT(file_interpol, 0),
    KV2D_INT(formatted, 1),
    KV2D_INT(front_file, 0),
    KV2D_INT(frontal, 1),
    KV2D_INT(geom, 0),
    KV2D_INT(geom_flag, 0),
    KV2D_INT(imposed_flag, 1),
    KV2D_INT(insert, 1),
    KV2D_INT(interpol_flag, 0),
    KV2D_INT(is, 0),
    KV2D_INT(length_file, 0),
    KV2D_INT(maxc, 5000),
    KV2D_INT(maxs, 50000),
    KV2D_INT(medial_axis, 0),
    KV2D_INT(memory, 100000),
    KV2D_INT(metric_flag, 0),
    KV2D_INT(metric_interpol, 0),
    KV2D_INT(Ng, 128),
    KV2D_INT(ngp, 1),
    KV2D_INT(nparts, 0),
    KV2D_INT(ntools, 0),
    KV2D_INT(optim, 1),
    {"periodic", SETTING_INT3, 16, offsetof(kv2d_env, periodic), sizeof(kv2d_env::periodic), 0, 0.0, nullptr},
    KV2D_INT(rigid, 0),
    KV2D_INT(smooth, 8),
    KV2D_INT(orvik_p, 0),
    KV2D_INT(subdomains, -1),
    KV2D_INT(verb, 0),
    KV2D_INT(welldef, 0),
    KV2D_REAL(angle_corner, 30.0),
    KV2D_REAL(angle_geom, 8.0),
    KV2D_REAL(delta, 0.0),
    KV2D_REAL(edgelengthmax, 2.05),
    KV2D_REAL(edgelengthmin, 0.45),
    KV2D_REAL(edgesizemax, 1e38),
    KV2D_REAL(gradation, 1e30),
    KV2D_REAL(hmax, 0.0),
    KV2D_REAL(hmin, 0.0),
    KV2D_REAL(hphydef, 0.0),
    KV2D_REAL(LSS, 0.5),
    KV2D_TEXT(element, "p1"),
    KV2D_TEXT(element_bms, "p1"),
    KV2D_TEXT(element_mc, "p1"),
    KV2D_TEXT(partbase, "part"),
    KV2D_TEXT(prefix, "x"),
    KV2D_TEXT(tool, "tool.1"),
    KV2D_TEXT(toolbase, "tool"),
};

#undef KV2D_INT
#undef KV2D_REAL
#undef KV2D_TEXT

#define TVS_INT(name, value) \
    {#name, SETTING_INT, 19, offsetof(tvs_env, name), sizeof(tvs_env::name), value, 0.0, nullptr}
// The column is a parameter here because the Z_ reals are listed two columns further right than
// the other reals.
#define TVS_REAL_AT(name, value, column) \
    {#name, SETTING_REAL, column, offsetof(tvs_env, name), sizeof(tvs_env::name), 0, value, nullptr}
#define TVS_REAL(name, value) TVS_REAL_AT(name, value, 15)
#define TVS_TEXT(name, value) \
    {#name, SETTING_TEXT, 15, offsetof(tvs_env, name), sizeof(tvs_env::name), 0, 0.0, value}

// The classic core mesher's settings in listing order: integers at column 19,
// reals and texts at column 15, the Z_ reals at column 17.  A keyword that
// reaches its column is followed by one space.
const setting tvs_settings[] = {
    TVS_INT(background, 0),
    TVS_INT(cad_topo, 0),
    TVS_INT(CheckAdjacentEdges, 0),
    TVS_INT(CheckCloseEdges, 0),
    TVS_INT(CheckWellDefined, 0),
    TVS_INT(clean_boundary, 0),
    TVS_INT(coincident, 0),
    TVS_INT(coiter, 1500),
    TVS_INT(communication, 2),
    TVS_INT(decim, 0),
    TVS_INT(direct_curve, 0),
    TVS_INT(export_lumora, 0),
    TVS_INT(export_flag, 0),
    TVS_INT(file_h, 0),
    TVS_INT(frontal, 1),
    TVS_INT(gradation_iterations, 2),
    TVS_INT(gridnu, 10),
    TVS_INT(gridnv, 10),
    TVS_INT(hgeo_flag, 0),
    TVS_INT(hinterpol_flag, 0),
    TVS_INT(hmean_flag, 0),
    TVS_INT(hphy_flag, 1),
    TVS_INT(intermedfile, 0),
    TVS_INT(load, 0),
    TVS_INT(memory, 100000),
    TVS_INT(merge_curves, 0),
    TVS_INT(normals, 3),
    TVS_INT(number_of_threads, 0),
    TVS_INT(optim, 1),
    TVS_INT(pinch, 0),
    TVS_INT(projection, 0),
    TVS_INT(refs, 0),
    TVS_INT(rigid, 0),
    TVS_INT(save, 0),
    TVS_INT(size_computation, 0),
    TVS_INT(support_conforming, 0),
    TVS_INT(support_degree, 0),
    TVS_INT(surforient, 0),
    TVS_INT(tconf, 0),
    TVS_INT(topo_collapse, 0),
    TVS_INT(topo_curves, 0),
    TVS_INT(topo_points, 0),
    TVS_INT(topo_project, 0),
    TVS_INT(verb, 0),
    TVS_INT(Z_addsurf_ivertex, 0),
    TVS_REAL(angle_corner, 135.0),
    TVS_REAL(angle_merge_curves, 2.0),
    TVS_REAL(angle_meshc, 8.0),
    TVS_REAL(angle_meshs, 8.0),
    TVS_REAL(angle_normal, 1.0),
    TVS_REAL(aspect_ratio, 0.0),
    TVS_REAL(centering, 0.0),
    TVS_REAL(CoefRectangle, 0.25),
    TVS_REAL(edgelengthmax, 2.05),
    TVS_REAL(edgelengthmin, 0.45),
    TVS_REAL(edgesizemax, 1e38),
    TVS_REAL(eps_collapse, -1.0),
    TVS_REAL(eps_ends, -1.0),
    TVS_REAL(eps_importc, -1.0),
    TVS_REAL(eps_imports, -1.0),
    TVS_REAL(eps_kappa, 0.001),
    TVS_REAL(eps_pardom, 0.1),
    TVS_REAL(eps_subdi_uv, 1e-05),
    TVS_REAL(eps_subdi_xyz, 5e-05),
    TVS_REAL(eps_support_g, -1.0),
    TVS_REAL(eps_support_o, 0.001),
    TVS_REAL(eps_support_s, -1.0),
    TVS_REAL(eps_sup3d_d, -1.0),
    TVS_REAL(eps_sup3d_l, -1.0),
    TVS_REAL(eps_sup3d_r, 0.01),
    TVS_REAL(gradation, 1e30),
    TVS_REAL(hgeomax, -1.0),
    TVS_REAL(hgeomin, -1.0),
    TVS_REAL(hphydef, -1.0),
    TVS_REAL(hphymax, -1.0),
    TVS_REAL(hphymin, -1.0),
    TVS_REAL(LSS, 0.5),
    TVS_REAL(topo_eps1, -1.0),
    TVS_REAL(topo_eps2, -1.0),
    TVS_REAL_AT(Z_addsurf_angle, 0.0, 17),
    TVS_REAL_AT(Z_addsurf_R, 0.0, 17),
    TVS_REAL_AT(Z_addsurf_H, 0.0, 17),
    TVS_REAL_AT(Z_addsurf_FG, 0.0, 17),
    TVS_REAL_AT(Z_addsurf_r, 0.0, 17),
    TVS_REAL_AT(Z_addsurf_PA, 0.0, 17),
    TVS_REAL_AT(Z_angle_compcurv, 8.0, 17),
    TVS_TEXT(cad_format, "igs"),
    TVS_TEXT(element, "p1"),
    TVS_TEXT(export_format, "mesh"),
    TVS_TEXT(export_option, "surf3d"),
    TVS_TEXT(import_format, "none"),
    TVS_TEXT(prefix, "x"),
    TVS_TEXT(skeleton, ""),
};

#undef TVS_INT
#undef TVS_REAL_AT
#undef TVS_REAL
#undef TVS_TEXT

// Nothing checks the cast: T must be the type that belongs to the setting's kind, and the block
// must be the structure from which the table took its offsets. A table used with the other block
// would reach unrelated bytes.
template <class T>
T *field(void *block, const setting &s)
{
    return reinterpret_cast<T *>(static_cast<char *>(block) + s.offset);
}

template <class T>
const T *field(const void *block, const setting &s)
{
    return reinterpret_cast<const T *>(static_cast<const char *>(block) + s.offset);
}

// The table size is deduced from the array, so a line added to a table is picked up without a
// count to update. Members of the block that have no table line keep their values.
template <size_t N>
void write_defaults(void *block, const setting (&table)[N])
{
    for (const setting &s : table) {
        switch (s.kind) {
        case SETTING_INT: *field<int32_t>(block, s) = s.int_default; break;
        case SETTING_INT3:
            for (int c = 0; c < 3; ++c) field<int32_t>(block, s)[c] = s.int_default;
            break;
        case SETTING_REAL: *field<double>(block, s) = s.real_default; break;
        // Bounded by the member's size, so a longer default would be cut and still end in a null
        // character.
        case SETTING_TEXT: std::snprintf(field<char>(block, s), s.size, "%s", s.text_default); break;
        }
    }
}

// Deduces the capacity from the destination array, which therefore must be a real array and not a
// pointer. A source that is too long is cut to N - 1 characters.
template <size_t N>
void copy_text(char (&destination)[N], const char *source)
{
    std::snprintf(destination, N, "%s", source);
}

}  // namespace

// The members set one by one below have no line in tvs_settings. The table loop does not reach
// them, and tvs_print_env does not list them either.
void tvs_set_defaults(tvw *w)
{
    write_defaults(&w->tvsenv, tvs_settings);
    tvs_env &e = w->tvsenv;
    e.hphydef_r = -1.0;
    e.hphymin_r = -1.0;
    e.hphymax_r = -1.0;
    e.hgeomin_r = -1.0;
    e.hgeomax_r = -1.0;
    e.chordal_error_r = -1.0;
    e.chordal_error = -1.0;
}

void kv2d_set_defaults(tvw *w) { write_defaults(&w->env, kv2d_settings); }

// Copies in one direction, overwriting the 2D values; members of the 2D block not named here keep
// theirs. It has to run after the core mesher's settings are final, as later changes to them are
// not followed.
void kv2d_settings_from_tvs(tvw *w)
{
    kv2d_env &e = w->env;
    const tvs_env &t = w->tvsenv;
    e.coiter = t.coiter;
    e.communication = t.communication;
    e.edgelengthmax = t.edgelengthmax;
    e.edgelengthmin = t.edgelengthmin;
    e.edgesizemax = t.edgesizemax;
    e.frontal = t.frontal;
    e.gradation = t.gradation;
    e.LSS = t.LSS;
    e.optim = t.optim;
    e.rigid = t.rigid;
    e.verb = t.verb;
    // One core setting feeds three 2D settings. With the defaults of both tables, maxc goes from
    // 5000 to 100000 and maxs from 50000 to 100000, while memory stays at 100000.
    e.maxc = t.memory;
    e.maxs = t.memory;
    e.memory = t.memory;
    // The two blocks use different names for this setting, so the pair cannot be matched by
    // keyword.
    e.metric_interpol = t.hinterpol_flag;
    copy_text(e.element, t.element);
    copy_text(e.prefix, t.prefix);
}

namespace {

// The value of a setting at its column; a keyword that reaches the column is
// followed by one space.
void print_setting(tvw *w, const void *block, const setting &s)
{
    const int length = static_cast<int>(std::strlen(s.keyword));
    // "coiter" has 6 characters and is padded to its column, 16 or 19 depending on the table.
    // "gradation_iterations" has 20, past column 19, so its width becomes 21 and one space remains
    // before the value.
    const int width = length < s.column ? s.column : length + 1;
    switch (s.kind) {
    case SETTING_INT: tvw_sendf(w, 0, "%-*s%d\n", width, s.keyword, *field<int32_t>(block, s)); break;
    case SETTING_INT3: {
        const int32_t *v = field<int32_t>(block, s);
        tvw_sendf(w, 0, "%-*s%d %d %d\n", width, s.keyword, v[0], v[1], v[2]);
        break;
    }
    // The %g format shows six significant digits, so a listed real can differ slightly from the
    // stored one.
    case SETTING_REAL: tvw_sendf(w, 0, "%-*s%g\n", width, s.keyword, *field<double>(block, s)); break;
    case SETTING_TEXT: tvw_sendf(w, 0, "%-*s%s\n", width, s.keyword, field<char>(block, s)); break;
    }
}

bool is_integer(setting_kind kind) { return kind == SETTING_INT || kind == SETTING_INT3; }

// Goes through the table once per section, so settings of different kinds may be mixed in a table
// without disturbing the listing. Within a section the table order holds, which puts the
// three-integer "periodic" among the integers. The sections array must hold the integer, real and
// text headings in that order.
template <size_t N>
void print_block(tvw *w, const void *block, const setting (&table)[N], const char *title,
                 const char *const sections[3])
{
    tvw_sendf(w, 0, "%s", title);
    tvw_sendf(w, 0, "%s", sections[0]);
    for (const setting &s : table)
        if (is_integer(s.kind)) print_setting(w, block, s);
    tvw_sendf(w, 0, "%s", sections[1]);
    for (const setting &s : table)
        if (s.kind == SETTING_REAL) print_setting(w, block, s);
    tvw_sendf(w, 0, "%s", sections[2]);
    for (const setting &s : table)
        if (s.kind == SETTING_TEXT) print_setting(w, block, s);
    tvw_sendf(w, 0, "\n");
}

}  // namespace

void kv2d_print_env(tvw *w)
{
    static const char *const sections[3] = {"\n-- int\n", "\n-- double\n", "\n-- char\n"};
    print_block(w, &w->env, kv2d_settings, "\nKV2D: environment variables\n", sections);
}

void tvs_print_env(tvw *w)
{
    static const char *const sections[3] = {"\n# int\n", "\n# double\n", "\n# char\n"};
    print_block(w, &w->tvsenv, tvs_settings, "\nTAVOR: environment variables\n", sections);
}

// ---- Environment file ---------------------------------------------------------

namespace {

// Integer value as "%d" reads it; false (and the field untouched) when the
// text holds no number or one outside the 32-bit range.
bool scan_int(const char *text, char **end, int32_t *value)
{
    // strtol sets errno on a range error but does not reset it on success, so an old value would
    // make a good number look out of range.
    errno = 0;
    const long v = std::strtol(text, end, 10);
    // The explicit bounds are needed where long has 64 bits: 3000000000 then converts without a
    // range error but does not fit the field. Where long has 32 bits, ERANGE catches the same
    // text.
    if (*end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

// Accepts a number at the start of the text and ignores what follows it. Text that does not begin
// with a number returns false and leaves the value alone.
bool scan_real(const char *text, double *value)
{
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text) return false;
    *value = v;
    return true;
}

// Scans the value text into a setting of `env`.  Element names take one word
// of at most 7 characters, the other texts one word of at most 255.
void scan_setting(kv2d_env *block, const setting &s, const char *value)
{
    switch (s.kind) {
    case SETTING_INT: {
        char *end = nullptr;
        int32_t v;
        if (scan_int(value, &end, &v)) *field<int32_t>(block, s) = v;
        break;
    }
    case SETTING_INT3: {
        // Collected in a local array and copied once all three have been read, so "1 2" leaves the
        // old triple whole instead of changing two of its parts. Each scan resumes where the
        // previous number ended, and strtol skips the spaces between them.
        int32_t v[3];
        const char *cursor = value;
        for (int c = 0; c < 3; ++c) {
            char *end = nullptr;
            if (!scan_int(cursor, &end, &v[c])) return;
            cursor = end;
        }
        std::memcpy(field<int32_t>(block, s), v, sizeof(v));
        break;
    }
    case SETTING_REAL: {
        double v;
        if (scan_real(value, &v)) *field<double>(block, s) = v;
        break;
    }
    case SETTING_TEXT: {
        char word[256];
        // The widths leave room for the null character: 7 fits an 8-byte member and 255 fits the
        // word buffer. An empty value gives a result other than 1, and the old text stays.
        const int scanned = s.size <= 8 ? std::sscanf(value, "%7s", word) : std::sscanf(value, "%255s", word);
        if (scanned == 1) std::snprintf(field<char>(block, s), s.size, "%s", word);
        break;
    }
    }
}

// Returns a pointer into the static table, or null for an unknown keyword; the comparison is
// case-sensitive. An alias is replaced by its table keyword first, so "base" and "pref" both set
// prefix. The replacements are not aliases themselves, so going on through the alias list changes
// nothing more.
const setting *find_kv2d_setting(const char *keyword)
{
    struct alias {
        const char *name;
        const char *keyword;
    };
    static const alias aliases[] = {{"refs", "is"}, {"shockmax", "gradation"}, {"pref", "prefix"}, {"base", "prefix"}};
    for (const alias &a : aliases)
        if (std::strcmp(keyword, a.name) == 0) keyword = a.keyword;
    for (const setting &s : kv2d_settings)
        if (std::strcmp(keyword, s.keyword) == 0) return &s;
    return nullptr;
}

// Matters for the warning alone: these words set nothing, but at verbosity 30 or more they are
// accepted without being called unknown.
bool is_ignored_keyword(const char *keyword)
{
    static const char *const ignored[] = {"diffuse", "estim", "hessmo", "write", "eps"};
    for (const char *name : ignored)
        if (std::strcmp(keyword, name) == 0) return true;
    return false;
}

// Cuts a line at its end of line, at "!" or "#" and at "//" or "--", and turns
// tabs and "=" into spaces.
void clean_line(char *line)
{
    // With no such character strcspn returns the line's length, and the write falls on the
    // existing null character. The line "hmax = 0.5 # top" ends up as "hmax", three spaces, "0.5"
    // and a space.
    line[std::strcspn(line, "\n\r!#")] = '\0';
    // These cuts apply inside values too: "prefix a//b" leaves "a". A single dash is kept, so
    // "subdomains -1" still reads as -1.
    if (char *slashes = std::strstr(line, "//")) *slashes = '\0';
    if (char *dashes = std::strstr(line, "--")) *dashes = '\0';
    for (char *c = line; *c; ++c)
        if (*c == '\t' || *c == '=') *c = ' ';
}

}  // namespace

// Applies the lines in file order, so a later line for the same keyword replaces an earlier one.
// The file stays open for the caller to close.
void read_env(tvw *w, FILE *file)
{
    kv2d_env &e = w->env;
    char line[256];
    while (std::fgets(line, sizeof(line), file)) {
        clean_line(line);
        char *keyword = line;
        while (*keyword == ' ') ++keyword;
        if (*keyword == '\0') continue;
        // Splits the line in place at the first space after the keyword. A keyword alone gets an
        // empty value, which no scan accepts, so its setting is unchanged.
        char *value = std::strchr(keyword, ' ');
        if (value)
            *value++ = '\0';
        else
            value = keyword + std::strlen(keyword);

        // Other keywords are echoed before they are stored, verb after, so the new level decides
        // about its own line. Going from 0 to 40 shows the verb line, going from 40 to 0 does not.
        const bool is_verb = std::strcmp(keyword, "verb") == 0;
        if (!is_verb && e.verb >= 30) tvw_sendf(w, 0, "%s %s\n", keyword, value);

        if (const setting *s = find_kv2d_setting(keyword)) {
            scan_setting(&e, *s, value);
            if (is_verb && e.verb >= 30) tvw_sendf(w, 0, "%s %s\n", keyword, value);
        } else if (!is_ignored_keyword(keyword) && e.verb >= 30) {
            tvw_sendf(w, 0, "read_env: warning, unknown keyword '%s'\n", keyword);
        }
    }
    // Done after the last line so that the order of the element and rigid lines does not matter:
    // with "q1.1" rigid ends at 0 even if the file sets it to 1. It also applies when the element
    // was set before the file was read.
    if (e.element[0] == 'q') e.rigid = 0;
    if (e.verb >= 30) tvw_sendf(w, 0, "\n");
}

// The path is the workspace's prefix followed directly by "kv2d.env", with no separator added, so
// a directory prefix must bring its own slash. If the name cannot be formed, the settings stay as
// they are and nothing is listed.
void kv2d_read_env_file(tvw *w)
{
    if (tvw_format_fname(w, "kvshare", __LINE__, "%skv2d.env", w->prefix) != 0) return;
    if (w->env.verb >= 30) tvw_sendf(w, 0, "open %s (mode %s)\n", w->fname, "r");
    FILE *file = std::fopen(w->fname, "r");
    if (!file) {
        tvw_set_fopen_error(w, "kvshare", __LINE__, w->fname, "r");
        tvw_sendf(w, 0, "File kv2d.env not found. Default values will be used.\n");
        // The file is optional, so the error recorded just above is cleared and a caller testing
        // the status does not take its absence for a failure. The settings keep the values they
        // had on entry.
        tvw_clear_error(w);
    } else {
        read_env(w, file);
        std::fclose(file);
    }
    // Tested after reading, so a verb of 70 or more set in the file itself turns on the listing.
    // It is also reached when the file could not be opened.
    if (w->env.verb >= 70) kv2d_print_env(w);
}
