// Periodicity, orientation and coorientation of the classic input.
#include "classic/input/periodicity.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>

#include "classic/tvs_services.h"
#include "classicmodel/classic_tables.h"
#include "classicmodel/workspace.h"
#include "common/hash.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "norvane/status.h"

namespace {

// Builds the periodicity data of a CAD model: classes of faces, edges and points tied by
// periodicities, a sign for each edge use (face index, position in the face), and a relative sign
// for pairs of periodic edges. tarnel_build_periodicity drives the steps, and their order matters:
// signs of uses come first, then classes, then edge pairs with their closure, and a check of the
// face classes last. All results live in classic_tables, whose numbering maps, face table and use
// maps must be filled beforehand. tarnel_periodicity_services then flattens the classes into
// arrays, and the remaining functions answer queries from the same tables.
constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NOMEM = NORVANE_STATUS_NOMEM;

constexpr int32_t trace_verbosity = 100;      // the steps are traced from this verbosity on
constexpr int32_t orient_per_buckets = 10000;  // keeps the orientation lookups short
constexpr int32_t orient_per_capacity = 10000;
constexpr int32_t class_buckets_per_key = 20;  // point and edge class rows
constexpr int32_t class_values_per_key = 20;
constexpr int32_t coorientation_share = 4;     // buckets and capacity per face of the coorientation map
constexpr int32_t use_buckets_per_key = 2;     // the temporary multimap of the face edge uses
constexpr int32_t use_values_per_key = 2;
constexpr double closed_probe_share = 0.1;     // the probes of a closed edge, as a share of its range

// Clamps a 64-bit size into 1..INT32_MAX, so a table is never requested with zero or a wrapped
// size: 0 gives 1, and 3000000000 gives 2147483647.
int32_t at_least_one(int64_t n) { return n < 1 ? 1 : (n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n)); }

// Either of the two verbosity settings is enough to turn the tracing on.
bool tracing(const tvw *w) { return w->env.verb >= trace_verbosity || w->tvsenv.verb >= trace_verbosity; }

// Declared apart from its definition because GCC does not take a trailing attribute on a function
// definition. The attribute has the compiler check the arguments from the third on against the
// format.
void trace(tvw *w, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

void trace(tvw *w, const char *format, ...)
{
    // Leaves before any formatting, so a call inside a loop costs only this test when tracing is
    // off.
    if (!tracing(w)) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters plus the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    tvw_send(w, 0, text);
}

// ---- Lookups -------------------------------------------------------------------

enum entity_kind { KIND_FACE, KIND_EDGE, KIND_POINT };

// Hides the three CAD calls behind one kind, so that counting and class filling can share code.
// The count handed back is zero or more, even if the call reports a negative one, so callers can
// add it or loop up to it directly.
int periodicity_count(norvane_cad *cad, entity_kind kind, int32_t id, int32_t *count)
{
    *count = 0;
    int status = OK;
    switch (kind) {
    case KIND_FACE: status = norvane_cad_get_face_id_periodicity_count(cad, id, count); break;
    case KIND_EDGE: status = norvane_cad_get_edge_id_periodicity_count(cad, id, count); break;
    case KIND_POINT: status = norvane_cad_get_point_id_periodicity_count(cad, id, count); break;
    }
    if (*count < 0) *count = 0;
    return status;
}

// k runs from 1 to the count given by periodicity_count. The edge and point calls also return two
// owner ids, and the edge call an orientation; these are dropped here, and the code that needs
// them calls the CAD directly.
int periodicity_partner(norvane_cad *cad, entity_kind kind, int32_t id, int32_t k, int32_t *partner)
{
    int32_t a = 0, b = 0, orientation = 0;
    switch (kind) {
    case KIND_FACE: return norvane_cad_get_face_id_periodicity(cad, id, k, partner);
    case KIND_EDGE: return norvane_cad_get_edge_id_periodicity(cad, id, k, &a, &b, partner, &orientation);
    case KIND_POINT: return norvane_cad_get_point_id_periodicity(cad, id, k, &a, &b, partner);
    }
    // Reached only for a kind outside the enumeration.
    return FAILED;
}

// The value of `key` in `map`; false when absent (or without map).
bool lookup(const int_map *map, int32_t key, int32_t *value) { return map && int_map_find(map, key, value) != 0; }

// The first value (face index, position) of `key` in a pair multimap.
bool first_use(const multimap *map, int32_t key, int32_t use[2])
{
    if (!map) return false;
    // Row 0 means that the key is absent; rows and the values in them are counted from 1.
    const int32_t row = key_index_find(map->keys, &key);
    int32_t *value = nullptr;
    if (!row || !pair_multimap_get(map, row, 1, &value)) return false;
    use[0] = value[0];
    use[1] = value[1];
    return true;
}

// The CAD edge at `position` of face index `face`, or null.
norvane_cad_edge *face_edge(const classic_tables *T, int32_t face, int32_t position)
{
    // The face table is indexed from 1 to face_count, so 0 and larger indices are refused before
    // the table is read.
    if (!T->face_table || face < 1 || face > T->face_count || !T->face_table[face]) return nullptr;
    norvane_cad_edge *edge = nullptr;
    return norvane_cad_face_get_edge(T->face_table[face], position, &edge) == OK ? edge : nullptr;
}

// Leaves the value untouched when the use has no entry, so callers must look at the result or set
// a default first.
bool coorientation_of(const classic_tables *T, const int32_t use[2], int32_t *value)
{
    if (!T->coorientation_map) return false;
    const int32_t *slot = pair_map_find(T->coorientation_map, use);
    if (!slot) return false;
    *value = *slot;
    return true;
}

// Multiplies in 64 bits and clamps the result. For signs it is a plain sign product, but a
// declared orientation comes straight from the CAD and may be any int32, so the multiplication
// must not overflow.
int32_t product(int32_t a, int32_t b)
{
    const int64_t v = static_cast<int64_t>(a) * b;
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// ---- Counting and creation --------------------------------------------------------

struct totals {
    int64_t faces = 0;
    int64_t edges = 0;
    int64_t points = 0;
};

// Adds the periodicities met while walking one face. The totals are sizes and not numbers of
// distinct entities: an edge with one periodicity that lies on two faces adds 2 to the edges, and
// a point is counted again for each edge end it forms.
int count_face(norvane_cad *cad, norvane_cad_face *face, totals &t)
{
    int32_t id = 0, count = 0, nc = 0, np = 0;
    int status = norvane_cad_face_get_id(face, &id);
    if (status == OK) status = periodicity_count(cad, KIND_FACE, id, &count);
    if (status == OK) status = norvane_cad_face_get_edge_count(face, &nc);
    if (status == OK) status = norvane_cad_face_get_point_count(face, &np);
    // After a failed call the totals may hold a partial or repeated count. That does no harm,
    // because the failure status makes the build return before it reads them.
    t.faces += count;
    for (int32_t q = 1; status == OK && q <= np; ++q) {
        norvane_cad_point *point = nullptr;
        int32_t point_id = 0;
        status = norvane_cad_face_get_point(face, q, &point);
        if (status == OK) status = norvane_cad_point_get_id(point, &point_id);
        if (status == OK) status = periodicity_count(cad, KIND_POINT, point_id, &count);
        t.points += count;
    }
    for (int32_t j = 1; status == OK && j <= nc; ++j) {
        norvane_cad_edge *edge = nullptr;
        int32_t edge_id = 0, ends[2] = {0, 0};
        status = norvane_cad_face_get_edge(face, j, &edge);
        if (status == OK) status = norvane_cad_edge_get_id(edge, &edge_id);
        if (status == OK) status = norvane_cad_edge_get_extremities(edge, &ends[0], &ends[1]);
        if (status == OK) status = periodicity_count(cad, KIND_EDGE, edge_id, &count);
        t.edges += count;
        // A closed edge has the same point at both ends and counts it twice.
        for (int end = 0; status == OK && end < 2; ++end) {
            status = periodicity_count(cad, KIND_POINT, ends[end], &count);
            t.points += count;
        }
    }
    return status;
}

// CAD faces are numbered from 1 to F, and the first failure ends the walk.
int count_periodicities(norvane_cad *cad, int32_t F, totals &t)
{
    int status = OK;
    for (int32_t i = 1; status == OK && i <= F; ++i) {
        norvane_cad_face *face = nullptr;
        status = norvane_cad_get_face(cad, i, &face);
        if (status == OK) status = count_face(cad, face, t);
    }
    return status;
}

// Creates the tables in one chain that stops at the first allocation that fails. Those already
// created stay owned by T until tarnel_free_periodicity. The sizes must have been set from the
// totals before this call.
int create_tables(classic_tables *T)
{
    const int32_t Fp = T->face_periodicity_size, Ep = T->edge_periodicity_size;
    // Two points per edge periodicity, one for each end: an edge size of 12 gives 24. The product
    // is formed in 64 bits and clamped.
    const int32_t Pp = at_least_one(2LL * Ep);
    bool ok = (T->point_class_map = int_map_new(Pp, Pp)) &&
              (T->point_classes = multimap_new_sized(Pp, Pp, class_buckets_per_key, class_values_per_key)) &&
              (T->edge_class_map = int_map_new(Ep, Ep)) &&
              (T->orient_per = pair_map_new(orient_per_buckets, orient_per_capacity)) &&
              (T->classic_edge_periodicities = quadruple_multimap_new_single(Ep, Ep)) &&
              (T->classic_edge_periodicity_map = int_map_new(Ep, Ep)) &&
              (T->edge_classes = multimap_new_sized(Ep, Ep, class_buckets_per_key, class_values_per_key)) &&
              (T->face_class_map = int_map_new(Fp, Fp)) && (T->classic_face_periodicity_map = int_map_new(Fp, Fp)) &&
              (T->face_classes = multimap_new_sized(Fp, Fp, Fp, Fp));
    return ok ? OK : NOMEM;
}

// ---- Classes -----------------------------------------------------------------------

// The maps of one kind of class and its counter.
struct class_maps {
    int_map *of;        // member -> class
    multimap *members;  // class -> members
    int32_t *counter;   // classes opened
};

// Records the membership in both directions. The joining code reads the member-to-class map and
// the views read the class-to-members map, so a change to one needs the matching change to the
// other.
int add_member(const class_maps &m, int32_t c, int32_t x)
{
    if (!multimap_insert(m.members, &c, &x)) return NOMEM;
    return int_map_set(m.of, x, c) ? OK : NOMEM;
}

// Returns 0 for an entity without a class; 0 is free for this because the counters are incremented
// before use and the first class is therefore 1.
int32_t class_of(const class_maps &m, int32_t x)
{
    int32_t c = 0;
    return int_map_find(m.of, x, &c) ? c : 0;
}

// Moves the members of class `from`, one by one, into class `into`.
int empty_into(const class_maps &m, int32_t from, int32_t into)
{
    // Without this test the loop below would keep putting back each member that it takes out.
    if (from == into) return OK;
    const int32_t row = key_index_find(m.members->keys, &from);
    if (!row) return FAILED;
    // Reads the first value each time, since removing a member brings another one to the front.
    // The loop ends once the row is empty; the class number itself is not given out again.
    while (multimap_count(m.members, row) > 0) {
        int32_t *value = nullptr;
        if (!multimap_get(m.members, row, 1, &value)) return FAILED;
        // Copied before the removal, because the pointer leads into the storage that the removal
        // changes.
        const int32_t v = *value;
        if (!int_map_set(m.of, v, into)) return NOMEM;
        multimap_remove(m.members, &from, &v);
        if (!multimap_insert(m.members, &into, &v)) return NOMEM;
    }
    return OK;
}

// The working lists of one build.
struct lists {
    int32_t *partners = nullptr;
    int32_t *classes = nullptr;
    int32_t capacity = 0;

    lists() = default;
    lists(const lists &) = delete;
    lists &operator=(const lists &) = delete;
    ~lists()
    {
        norvane_free(partners);
        norvane_free(classes);
    }
    bool reserve(int32_t n)
    {
        if (n <= capacity) return true;
        auto *p = static_cast<int32_t *>(norvane_realloc(partners, static_cast<size_t>(n) * sizeof(int32_t)));
        if (!p) return false;
        // Stored at once, since the old block is gone after a successful realloc. If the second
        // realloc fails, capacity keeps its old value, which is still true of both arrays, and the
        // destructor can free them.
        partners = p;
        auto *c = static_cast<int32_t *>(norvane_realloc(classes, static_cast<size_t>(n) * sizeof(int32_t)));
        if (!c) return false;
        classes = c;
        capacity = n;
        return true;
    }
};

// Joins point or edge x with its n partners (class joining).
int join_class(const class_maps &m, lists &l, int32_t x, int32_t n)
{
    // An entity without partners opens no class.
    if (n < 1) return OK;
    const int32_t own = class_of(m, x);
    if (own != 0) {
        for (int32_t k = 0; k < n; ++k) {
            int status = add_member(m, own, x);
            if (status == OK) status = add_member(m, own, l.partners[k]);
            if (status != OK) return status;
        }
        return OK;
    }
    int32_t listed = 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t c = class_of(m, l.partners[k]);
        // The same class may be listed twice when two partners share it; listed counts partners
        // that have a class, not distinct classes.
        if (c != 0) l.classes[listed++] = c;
    }
    // Example with the counter at 2: x = 5 has partners 7 in class 1 and 9 in class 2, so listed
    // is 2 and class 3 is opened. 5, 7 and 9 enter class 3, and then the remaining members of
    // classes 1 and 2 follow. Had only 7 been in a class, 5 and 9 would have joined class 1.
    const int32_t chosen = listed == 1 ? l.classes[0] : ++*m.counter;
    int status = add_member(m, chosen, x);
    for (int32_t k = 0; status == OK && k < n; ++k) status = add_member(m, chosen, l.partners[k]);
    if (listed >= 2)
        for (int32_t k = 0; status == OK && k < listed; ++k) status = empty_into(m, l.classes[k], chosen);
    return status;
}

// Face rule: classes are never merged.
int join_face_class(const class_maps &m, lists &l, int32_t f, int32_t n)
{
    if (n < 1) return OK;
    int32_t chosen = class_of(m, f);
    if (chosen == 0) {
        for (int32_t k = 0; k < n && chosen == 0; ++k) chosen = class_of(m, l.partners[k]);
        if (chosen == 0) chosen = ++*m.counter;
        const int status = add_member(m, chosen, f);
        if (status != OK) return status;
    }
    for (int32_t k = 0; k < n; ++k) {
        const int status = add_member(m, chosen, l.partners[k]);
        if (status != OK) return status;
    }
    return OK;
}

// The state of one build. The counters start at 0 for each build, so class numbers run from 1
// separately for points, edges and faces. The class_maps made below point at these counters and
// must not outlive the builder.
struct builder {
    tvw *w;
    classic_tables *T;
    norvane_cad *cad;
    lists l;
    int32_t point_counter = 0;
    int32_t edge_counter = 0;
    int32_t face_counter = 0;

    class_maps points() { return {T->point_class_map, T->point_classes, &point_counter}; }
    class_maps edges() { return {T->edge_class_map, T->edge_classes, &edge_counter}; }
    class_maps faces() { return {T->face_class_map, T->face_classes, &face_counter}; }
};

// The number of entity `id` of `kind` through `numbering`, and its partners,
// numbered the same way, in the partner list with their count (0 without
// periodicity, and then nothing else read); -1 for the entity or a partner
// missing from the numbering.
int read_entity(builder &b, entity_kind kind, int32_t id, const int_map *numbering, int32_t *number, int32_t *count)
{
    // The count is tested before the numbering, so an entity without periodicity may be missing
    // from the numbering without causing a failure.
    int status = periodicity_count(b.cad, kind, id, count);
    if (status != OK || *count == 0) return status;
    if (!lookup(numbering, id, number)) return FAILED;
    // The list is shared, so each call overwrites the partners of the previous one; the join has
    // to run before the next read.
    if (!b.l.reserve(*count)) return NOMEM;
    for (int32_t k = 1; k <= *count; ++k) {
        int32_t partner = 0;
        status = periodicity_partner(b.cad, kind, id, k, &partner);
        if (status != OK) return status;
        // Partners arrive 1-based from the CAD and are stored from index 0, already translated
        // from CAD ids to the numbers used in the classes.
        if (!lookup(numbering, partner, &b.l.partners[k - 1])) return FAILED;
    }
    return OK;
}

// Classes hold vertex numbers, not CAD point ids; point_vertex_map does the translation. A point
// without periodicity returns OK and joins nothing.
int join_point(builder &b, int32_t point_id)
{
    int32_t v = 0, n = 0;
    const int status = read_entity(b, KIND_POINT, point_id, b.T->point_vertex_map, &v, &n);
    return status != OK || n == 0 ? status : join_class(b.points(), b.l, v, n);
}

// Works on edge numbers from edge_number_map. orient_member later takes the members of the edge
// classes as such numbers, so the two must use the same numbering.
int join_edge(builder &b, int32_t edge_id)
{
    int32_t e = 0, n = 0;
    const int status = read_entity(b, KIND_EDGE, edge_id, b.T->edge_number_map, &e, &n);
    return status != OK || n == 0 ? status : join_class(b.edges(), b.l, e, n);
}

// Works on face indices, the same ones that index face_table, and uses the face rule, which does
// not merge classes.
int join_face(builder &b, int32_t face_id)
{
    int32_t f = 0, n = 0;
    const int status = read_entity(b, KIND_FACE, face_id, b.T->face_index_map, &f, &n);
    return status != OK || n == 0 ? status : join_face_class(b.faces(), b.l, f, n);
}

// Joins the face's own points, then its edges, then the ends of those edges, and the face itself
// last. Class numbers are handed out as classes open, so this order decides the numbering.
// Entities shared by faces come through again and then extend the class they already have.
int fill_face_classes(builder &b, norvane_cad_face *face)
{
    int32_t face_id = 0, nc = 0, np = 0;
    int status = norvane_cad_face_get_id(face, &face_id);
    if (status == OK) status = norvane_cad_face_get_edge_count(face, &nc);
    if (status == OK) status = norvane_cad_face_get_point_count(face, &np);
    for (int32_t q = 1; status == OK && q <= np; ++q) {
        norvane_cad_point *point = nullptr;
        int32_t id = 0;
        status = norvane_cad_face_get_point(face, q, &point);
        if (status == OK) status = norvane_cad_point_get_id(point, &id);
        if (status == OK) status = join_point(b, id);
    }
    for (int32_t j = 1; status == OK && j <= nc; ++j) {
        norvane_cad_edge *edge = nullptr;
        int32_t id = 0;
        status = norvane_cad_face_get_edge(face, j, &edge);
        if (status == OK) status = norvane_cad_edge_get_id(edge, &id);
        if (status == OK) status = join_edge(b, id);
    }
    // A separate pass, so that the edge classes of the face are done before the end points. The
    // ends are read from the edges because periodic ones need not be among the face's own points
    // listed above.
    for (int32_t j = 1; status == OK && j <= nc; ++j) {
        norvane_cad_edge *edge = nullptr;
        int32_t ends[2] = {0, 0};
        status = norvane_cad_face_get_edge(face, j, &edge);
        if (status == OK) status = norvane_cad_edge_get_extremities(edge, &ends[0], &ends[1]);
        for (int end = 0; status == OK && end < 2; ++end) status = join_point(b, ends[end]);
    }
    return status == OK ? join_face(b, face_id) : status;
}

int fill_classes(builder &b, int32_t F)
{
    int status = OK;
    for (int32_t i = 1; status == OK && i <= F; ++i) {
        norvane_cad_face *face = nullptr;
        status = norvane_cad_get_face(b.cad, i, &face);
        if (status == OK) status = fill_face_classes(b, face);
    }
    return status;
}

// ---- Coorientations ---------------------------------------------------------------

// The surface point of `edge` at parameter t on `face`.
int surface_point(norvane_cad_face *face, norvane_cad_edge *edge, double t, double xyz[3])
{
    double uv[2] = {0.0, 0.0};
    int status = norvane_cad_edge_curve(edge, t, uv, nullptr, nullptr);
    if (status == OK) status = norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    return status;
}

// Squared distance; the root is not needed, as the values are only compared with each other.
double distance2(const double a[3], const double b[3])
{
    double d = 0.0;
    for (int k = 0; k < 3; ++k) d += (a[k] - b[k]) * (a[k] - b[k]);
    return d;
}

// The sign of a declared coorientation: 0 stays 0, 1 is +1, anything else -1.
int32_t declared_sign(int32_t coorientation) { return coorientation == 0 ? 0 : (coorientation == 1 ? 1 : -1); }

struct use_edge {
    int32_t use[2];
    norvane_cad_face *face;
    norvane_cad_edge *edge;
    int32_t declared;  // raw coorientation of the handle
};

// Turns a stored use into CAD handles. The face table can be read without a further check because
// face_edge has already validated the index.
int read_use(const classic_tables *T, const int32_t *value, use_edge &u)
{
    u.use[0] = value[0];
    u.use[1] = value[1];
    u.edge = face_edge(T, value[0], value[1]);
    if (!u.edge) return FAILED;
    u.face = T->face_table[value[0]];
    return norvane_cad_edge_get_coorientation(u.edge, &u.declared);
}

// The only place that writes the coorientation map. The values passed in are 1 or -1, which lets
// tarnel_coorientation use 0 for an absent use.
int store_coorientation(tvw *w, classic_tables *T, const int32_t use[2], int32_t value)
{
    if (!pair_map_set(T->coorientation_map, use, value)) return NOMEM;
    trace(w, "coorient : (%d, %d) = %d\n", use[0], use[1], value);
    return OK;
}

// The reference of one CAD edge's uses: its position among the uses and sign.
int orient_edge_uses(tvw *w, classic_tables *T, const multimap *uses, int32_t row)
{
    const int32_t n = multimap_count(uses, row);
    int32_t *value = nullptr;
    int32_t ref = 1, s = 1;
    for (int32_t k = 1; k <= n; ++k) {
        use_edge u{};
        if (!pair_multimap_get(uses, row, k, &value)) return FAILED;
        const int status = read_use(T, value, u);
        if (status != OK) return status;
        if (u.declared != 0) {
            ref = k;
            s = u.declared == 1 ? 1 : -1;
            break;
        }
    }
    use_edge r{};
    if (!pair_multimap_get(uses, row, ref, &value)) return FAILED;
    int status = read_use(T, value, r);
    if (status == OK) status = store_coorientation(w, T, r.use, s);
    // A single use has nothing to be compared with, so the geometry is not evaluated at all.
    if (status != OK || n < 2) return status;

    double t0 = 0.0, t1 = 0.0, P0[3], P1[3], Qa[3], Qb[3];
    int32_t ends[2] = {0, 0};
    status = norvane_cad_edge_get_range(r.edge, &t0, &t1);
    if (status == OK) status = norvane_cad_edge_get_extremities(r.edge, &ends[0], &ends[1]);
    if (status == OK) status = surface_point(r.face, r.edge, t0, P0);
    if (status == OK) status = surface_point(r.face, r.edge, t1, P1);
    // On a closed edge both ends are the same point, so the distance to them tells nothing about
    // direction; probes inside the range are used instead.
    const bool closed = ends[0] == ends[1];
    if (status == OK && closed) {
        // the two probes must be distinct interior parameters
        if (!(t1 > t0)) return FAILED;
        // For a range of 0 to 2, d is 0.2 and the probes lie at 0.2 and 1.8, near the two ends but
        // apart from each other.
        const double d = (t1 - t0) * closed_probe_share;
        status = surface_point(r.face, r.edge, t0 + d, Qa);
        if (status == OK) status = surface_point(r.face, r.edge, t1 - d, Qb);
    }
    if (status != OK) return status;
    for (int32_t k = 1; k <= n; ++k) {
        if (k == ref) continue;
        use_edge u{};
        if (!pair_multimap_get(uses, row, k, &value)) return FAILED;
        status = read_use(T, value, u);
        double u0 = 0.0, u1 = 0.0, P[3];
        if (status == OK) status = norvane_cad_edge_get_range(u.edge, &u0, &u1);
        // The other use is probed near its own start, with its own range: at its first parameter
        // when the edge is open, one tenth into the range when closed.
        if (status == OK) status = surface_point(u.face, u.edge, closed ? u0 + (u1 - u0) * closed_probe_share : u0, P);
        if (status != OK) return status;
        // The use runs the same way when its start lies nearer to the start of the reference than
        // to its end. A tie counts as the opposite direction in both forms. With s = 1, squared
        // distances of 0.01 to the start and 4 to the end store 1; the reverse stores -1.
        const bool same = closed ? !(distance2(Qb, P) <= distance2(Qa, P)) : distance2(P0, P) < distance2(P1, P);
        const int32_t stored = same ? s : -s;
        const int32_t c = declared_sign(u.declared);
        // A contradicting declaration is only reported; the sign found from the geometry is stored
        // and the build goes on.
        if (c != 0 && c != stored)
            tvw_sendf(w, 0, "Error in the definition of coorientation between edge (%d, %d) and (%d, %d)\n", r.use[0],
                      r.use[1], u.use[0], u.use[1]);
        status = store_coorientation(w, T, u.use, stored);
        if (status != OK) return status;
    }
    return OK;
}

// Groups the uses by CAD edge id, so that each row holds all the places where one edge appears.
// Both i and j count from 1, and a missing face handle fails the whole collection.
int collect_uses(tvw *w, const classic_tables *T, multimap *uses)
{
    for (int32_t i = 1; i <= T->face_count; ++i) {
        norvane_cad_face *face = T->face_table ? T->face_table[i] : nullptr;
        int32_t nc = 0;
        if (!face || norvane_cad_face_get_edge_count(face, &nc) != OK) return FAILED;
        for (int32_t j = 1; j <= nc; ++j) {
            norvane_cad_edge *edge = nullptr;
            int32_t id = 0;
            int status = norvane_cad_face_get_edge(face, j, &edge);
            if (status == OK) status = norvane_cad_edge_get_id(edge, &id);
            if (status != OK) return status;
            const int32_t use[2] = {i, j};
            if (!pair_multimap_insert(uses, &id, use)) return NOMEM;
            trace(w, "ajout : %d -> (%d, %d)\n", id, i, j);
        }
    }
    return OK;
}

// ---- Relative orientation of periodic edges ---------------------------------------

// The coorientation product of an edge number's first use in both use maps,
// the CAD id and the first-use handle of the edge.
int edge_sign(const classic_tables *T, int32_t e, int32_t *id, int32_t *sign, norvane_cad_edge **edge)
{
    int32_t use[2], id_use[2], c = 0, c_id = 0;
    if (!first_use(T->edge_first_use_map, e, use) || !lookup(T->edge_id_map, e, id) ||
        !first_use(T->edge_use_map, *id, id_use) || !coorientation_of(T, use, &c) ||
        !coorientation_of(T, id_use, &c_id))
        return FAILED;
    *sign = product(c, c_id);
    *edge = face_edge(T, use[0], use[1]);
    return *edge ? OK : FAILED;
}

// The stored value of (e, e2) when the declaration gives no orientation: from
// the point periodicities of the partner's first extremity.
int orientation_from_points(tvw *w, norvane_cad *cad, int32_t id, int32_t partner_id, int32_t partner_start,
                            int32_t start, int32_t *negate)
{
    int32_t count = 0;
    int status = periodicity_count(cad, KIND_POINT, partner_start, &count);
    if (status != OK) return status;
    // Looks for the point periodicity that belongs to this very pair of edges; entries with a zero
    // edge id carry no edge information and are passed over.
    for (int32_t j = 1; j <= count; ++j) {
        int32_t own = 0, other = 0, point = 0;
        status = norvane_cad_get_point_id_periodicity(cad, partner_start, j, &own, &other, &point);
        if (status != OK) return status;
        if (own != 0 && other != 0 && own == partner_id && other == id) {
            *negate = point != start;
            return OK;
        }
    }
    tvw_send(w, 0, "ERROR, misses some periodicity information\n");
    return FAILED;
}

// Stores the relative sign of edge e towards each of its partners, under the ordered pair (e, e2).
// The reverse pair is stored when e2 is visited and lists e as its partner.
int orient_member(tvw *w, classic_tables *T, norvane_cad *cad, int32_t e)
{
    int32_t id = 0, s = 0, ends[2] = {0, 0}, count = 0;
    norvane_cad_edge *edge = nullptr;
    int status = edge_sign(T, e, &id, &s, &edge);
    if (status == OK) status = norvane_cad_edge_get_extremities(edge, &ends[0], &ends[1]);
    if (status == OK) status = periodicity_count(cad, KIND_EDGE, id, &count);
    for (int32_t k = 1; status == OK && k <= count; ++k) {
        int32_t face_id = 0, partner_face_id = 0, partner_id = 0, o = 0;
        status = norvane_cad_get_edge_id_periodicity(cad, id, k, &face_id, &partner_face_id, &partner_id, &o);
        // The continue serves two cases: an edge periodic with itself needs no relative sign, and
        // a failed status ends the loop through its condition and is returned below.
        if (status != OK || partner_id == id) continue;
        int32_t e2 = 0, partner_sign_id = 0, q = 0, partner_ends[2] = {0, 0};
        norvane_cad_edge *partner = nullptr;
        if (!lookup(T->edge_number_map, partner_id, &e2)) return FAILED;
        status = edge_sign(T, e2, &partner_sign_id, &q, &partner);
        if (status != OK) return status;
        const int32_t pair[2] = {e, e2};
        if (o != 0) {
            // The declared orientation relates the CAD edges, and the signs q and s carry it over
            // to the numbered edges. With q = -1, o = 1 and s = 1 the stored value is -1.
            if (!pair_map_set(T->orient_per, pair, product(product(q, o), s))) return NOMEM;
            continue;
        }
        status = norvane_cad_edge_get_extremities(partner, &partner_ends[0], &partner_ends[1]);
        if (status != OK) return status;
        // The extremities of a closed partner are one point, so the point periodicities cannot
        // show its direction. Without a declared orientation the pair cannot be resolved and the
        // build fails.
        if (partner_ends[0] == partner_ends[1]) {
            tvw_sendf(w, 0, "WARNING : misses orientation between closed edges %i and %i\n", e2, e);
            return FAILED;
        }
        int32_t negate = 0;
        status = orientation_from_points(w, cad, id, partner_id, partner_ends[0], ends[0], &negate);
        if (status != OK) return status;
        // Here the direction found from the points plays the part of the declared orientation.
        const int32_t value = negate ? -product(q, s) : product(q, s);
        if (!pair_map_set(T->orient_per, pair, value)) return NOMEM;
        trace(w, "orient_per between (%d, %d) : %d\n", e, e2, value);
    }
    return status;
}

// ---- Face class check ---------------------------------------------------------------

// Whether every edge of face index `f` has an edge periodicity between the
// faces f and g: 1, 0, or a negative status.
int edges_periodic_between(const classic_tables *T, norvane_cad *cad, int32_t f, int32_t g)
{
    if (!T->face_table || f < 1 || f > T->face_count || !T->face_table[f]) return FAILED;
    int32_t nc = 0;
    int status = norvane_cad_face_get_edge_count(T->face_table[f], &nc);
    if (status != OK) return status;
    for (int32_t j = 1; j <= nc; ++j) {
        norvane_cad_edge *edge = face_edge(T, f, j);
        int32_t id = 0, count = 0;
        if (!edge) return FAILED;
        status = norvane_cad_edge_get_id(edge, &id);
        if (status == OK) status = periodicity_count(cad, KIND_EDGE, id, &count);
        if (status != OK) return status;
        bool found = false;
        for (int32_t k = 1; k <= count && !found; ++k) {
            int32_t face_id = 0, partner_face_id = 0, partner = 0, o = 0, a = 0, b = 0;
            status = norvane_cad_get_edge_id_periodicity(cad, id, k, &face_id, &partner_face_id, &partner, &o);
            if (status != OK) return status;
            // The CAD gives face ids while f and g are indices, so both ids are translated before
            // the comparison. An id missing from the map is no match rather than an error.
            found = lookup(T->face_index_map, face_id, &a) && lookup(T->face_index_map, partner_face_id, &b) &&
                    a == f && b == g;
        }
        if (!found) return 0;
    }
    return 1;
}

// ---- Views ---------------------------------------------------------------------------

int flatten(const multimap *classes, classic_class_list &list, const classic_tables *T, bool edges)
{
    classic_class_list_free(&list);
    if (!classes) return OK;
    const int32_t count = classes->keys ? classes->keys->count : 0;
    int64_t total = 0;
    for (int32_t r = 1; r <= count; ++r) total += multimap_count(classes, r);
    // Classes count from 1 and one closing offset follows the last, hence count + 2 entries, with
    // index 0 unused.
    list.start = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(count) + 2, sizeof(int32_t)));
    list.members = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(at_least_one(total)), sizeof(int32_t)));
    if (edges)
        list.orientation =
            static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(at_least_one(total)), sizeof(int32_t)));
    if (!list.start || !list.members || (edges && !list.orientation)) {
        classic_class_list_free(&list);
        return NOMEM;
    }
    // class k is the key numbered k: classes are opened with their first member
    int32_t at = 0;
    for (int32_t k = 1; k <= count; ++k) {
        list.start[k] = at;
        // Looked up by class number and not by row. An absent or emptied class gets an empty span:
        // with 3, 0 and 2 members the offsets from index 1 on are 0, 3, 3, 5.
        const int32_t row = key_index_find(classes->keys, &k);
        const int32_t n = row ? multimap_count(classes, row) : 0;
        for (int32_t i = 1; i <= n; ++i) {
            int32_t *value = nullptr;
            if (!multimap_get(classes, row, i, &value)) {
                classic_class_list_free(&list);
                return FAILED;
            }
            list.members[at] = *value;
            if (edges) {
                int32_t o = 0;
                // Orientations are relative to the first member of the class, which is therefore 1
                // itself. The others come from orient_per, so its closure must be complete by now;
                // a pair without an entry is given as 0.
                if (i == 1)
                    o = 1;
                else if (!tarnel_orient_per(T, list.members[list.start[k]], *value, &o))
                    o = 0;
                list.orientation[at] = o;
            }
            ++at;
        }
    }
    // Closes the last class, so that its length can be computed like that of the others.
    list.start[count + 1] = at;
    list.count = count;
    return OK;
}

// Passes on the list's own arrays without copying them; the view is valid only as long as the list
// in T is neither freed nor flattened again.
tvs_classes view_of(const classic_class_list &list)
{
    return tvs_classes{list.count, list.start, list.members, list.orientation};
}

}  // namespace

// ---- The step ------------------------------------------------------------------------

int tarnel_build_periodicity(tvw *w, classic_tables *T, norvane_cad *cad)
{
    if (!w || !T || !cad) return FAILED;
    tarnel_free_periodicity(T);
    int32_t F = 0;
    int status = norvane_cad_get_face_count(cad, &F);
    totals t;
    if (status == OK) status = count_periodicities(cad, F, t);
    if (status != OK) return status;
    // A model without periodicity is a success: has_periodicity stays 0, no table is created and
    // no coorientation is computed here.
    if (F < 1 || (t.faces == 0 && t.edges == 0 && t.points == 0)) return OK;
    T->has_periodicity = 1;
    T->face_periodicity_size = at_least_one(t.faces);
    T->edge_periodicity_size = at_least_one(t.edges);
    T->point_periodicity_size = at_least_one(t.points / 2);
    status = create_tables(T);
    // Must come before the edge pairs are oriented, because edge_sign fails for uses without a
    // stored coorientation.
    if (status == OK) status = tarnel_set_coorientations(w, T);
    if (status != OK) return status;
    // The working lists are freed with the builder on each way out.
    builder b{w, T, cad, {}};
    status = fill_classes(b, F);
    // Walks the members of the edge classes, so the classes have to be complete at this point.
    if (status == OK) status = tarnel_orient_periodic_edges(w, T, cad);
    if (status == OK) status = tarnel_check_face_periodicity(w, T, cad);
    return status;
}

// Can also be called without a build: it creates the coorientation map if there is none, and
// otherwise writes into the existing one.
int tarnel_set_coorientations(tvw *w, classic_tables *T)
{
    if (!w || !T) return FAILED;
    const int32_t F = T->face_count;
    // Four entries per face; 6 faces give 24. The product is taken in 64 bits before it is
    // clamped.
    const int32_t size = at_least_one(static_cast<int64_t>(coorientation_share) * F);
    if (!T->coorientation_map && !(T->coorientation_map = pair_map_new(size, size))) return NOMEM;
    multimap *uses = pair_multimap_new_sized(at_least_one(F), at_least_one(F), use_buckets_per_key, use_values_per_key);
    if (!uses) return NOMEM;
    int status = collect_uses(w, T, uses);
    const int32_t keys = uses->keys ? uses->keys->count : 0;
    for (int32_t row = 1; status == OK && row <= keys; ++row) status = orient_edge_uses(w, T, uses, row);
    // The multimap is only needed to group the uses and is freed here on success and on failure
    // alike.
    multimap_free(uses);
    return status;
}

// Orients each member of the edge classes towards its direct partners, then lets the closure fill
// in pairs that are linked only through other edges. Only orient_per changes during the walk, so
// the rows of the edge classes stay valid.
int tarnel_orient_periodic_edges(tvw *w, classic_tables *T, norvane_cad *cad)
{
    if (!w || !T || !cad || !T->edge_classes || !T->orient_per) return FAILED;
    const multimap *classes = T->edge_classes;
    const int32_t keys = classes->keys ? classes->keys->count : 0;
    for (int32_t row = 1; row <= keys; ++row) {
        const int32_t n = multimap_count(classes, row);
        for (int32_t i = 1; i <= n; ++i) {
            int32_t *value = nullptr;
            if (!multimap_get(classes, row, i, &value)) return FAILED;
            const int status = orient_member(w, T, cad, *value);
            if (status != OK) return status;
        }
    }
    return tarnel_close_periodic_orientations(w, T);
}

// Completes orient_per: whenever two pairs share an edge, the pair of their other edges gets the
// product of the two signs. Passes repeat until one adds nothing. That point is reached because
// only absent pairs are added and they are built from the finite set of edges already in the map.
// Each pass compares all pairs with each other, so the cost grows with the square of the entries.
int tarnel_close_periodic_orientations(tvw *w, classic_tables *T)
{
    if (!w || !T || !T->orient_per) return FAILED;
    pair_map *map = T->orient_per;
    for (int32_t iteration = 1;; ++iteration) {
        trace(w, "closure iteration : %d\n", iteration);
        // Fixed for the pass; pairs added meanwhile take part from the next pass on, which the
        // added flag makes sure of.
        const int32_t n = map->table->count;
        bool added = false;
        for (int32_t i = 1; i <= n; ++i) {
            for (int32_t j = 1; j <= n; ++j) {
                if (i == j) continue;
                // read again at every pair: an insertion may move the arrays
                const int32_t *pairs = map->table->pairs;
                // Rows count from 1, so pair i sits at 2 * i and 2 * i + 1, and its sign at
                // values[i].
                const int32_t a = pairs[2 * i], b = pairs[2 * i + 1];
                const int32_t c = pairs[2 * j], d = pairs[2 * j + 1];
                int32_t key[2];
                // The four cases cover each way of sharing one edge. Example: (1, 2) = -1 and (1,
                // 3) = 1 share edge 1 and give (2, 3) = -1. The inequality in each case keeps a
                // pair of an edge with itself from being formed. The product holds for either
                // direction because a sign is its own inverse.
                if (a == c && b != d) {
                    key[0] = b, key[1] = d;
                } else if (b == d && a != c) {
                    key[0] = c, key[1] = a;
                } else if (a == d && b != c) {
                    key[0] = b, key[1] = c;
                } else if (b == c && a != d) {
                    key[0] = d, key[1] = a;
                } else {
                    continue;
                }
                // A pair that is already present keeps its value; it is not compared with the new
                // product.
                if (pair_map_find(map, key)) continue;
                if (!pair_map_set(map, key, product(map->values[i], map->values[j]))) return NOMEM;
                added = true;
            }
        }
        if (!added) return OK;
    }
}

// Confirms that the edges support the face classes: each edge of one face needs a periodicity
// leading to the other. Each member is compared with the first member of its class only, in both
// directions, so members are not checked against one another.
int tarnel_check_face_periodicity(tvw *w, classic_tables *T, norvane_cad *cad)
{
    if (!w || !T || !cad || !T->face_classes) return FAILED;
    const multimap *classes = T->face_classes;
    const int32_t keys = classes->keys ? classes->keys->count : 0;
    for (int32_t row = 1; row <= keys; ++row) {
        const int32_t n = multimap_count(classes, row);
        int32_t *value = nullptr;
        if (n < 1 || !multimap_get(classes, row, 1, &value)) return FAILED;
        const int32_t f = *value;
        for (int32_t i = 2; i <= n; ++i) {
            if (!multimap_get(classes, row, i, &value)) return FAILED;
            const int32_t g = *value;
            int found = edges_periodic_between(T, cad, f, g);
            if (found == 1) found = edges_periodic_between(T, cad, g, f);
            // A negative value is a status from the CAD or the tables and is passed on; 0 means
            // that an edge without a matching periodicity was found.
            if (found < 0) return found;
            if (found == 0) {
                tvw_sendf(w, 0, "Error, misses some periodicity information between face %d and %d\n", f, g);
                return FAILED;
            }
        }
    }
    return OK;
}

// Releases what the build and the flattening own and sets the pointers to null, so that a later
// build or query finds no stale table. The numbering maps, the face table and the use maps are
// inputs and are left alone.
void tarnel_free_periodicity(classic_tables *T)
{
    if (!T) return;
    for (int_map **map : {&T->point_class_map, &T->edge_class_map, &T->face_class_map,
                          &T->classic_edge_periodicity_map, &T->classic_face_periodicity_map}) {
        int_map_free(*map);
        *map = nullptr;
    }
    for (multimap **map : {&T->point_classes, &T->edge_classes, &T->face_classes, &T->classic_edge_periodicities}) {
        multimap_free(*map);
        *map = nullptr;
    }
    for (pair_map **map : {&T->orient_per, &T->coorientation_map}) {
        pair_map_free(*map);
        *map = nullptr;
    }
    for (classic_class_list *list : {&T->face_class_list, &T->edge_class_list, &T->point_class_list})
        classic_class_list_free(list);
    T->has_periodicity = 0;
    T->face_periodicity_size = 0;
    T->edge_periodicity_size = 0;
    T->point_periodicity_size = 0;
}

// ---- Views and queries ------------------------------------------------------------------

int tarnel_periodicity_services(tvs_services *s, classic_tables *T)
{
    if (!s || !T) return FAILED;
    s->has_periodicity = T->has_periodicity;
    s->periodic_faces = T->has_periodicity ? T->face_class_map : nullptr;
    int status = flatten(T->face_classes, T->face_class_list, T, false);
    if (status == OK) status = flatten(T->edge_classes, T->edge_class_list, T, true);
    if (status == OK) status = flatten(T->point_classes, T->point_class_list, T, false);
    if (status != OK) {
        // One failed list discards all three, so the services do not get some kinds of classes
        // without the others.
        for (classic_class_list *list : {&T->face_class_list, &T->edge_class_list, &T->point_class_list})
            classic_class_list_free(list);
    }
    s->face_classes = view_of(T->face_class_list);
    s->edge_classes = view_of(T->edge_class_list);
    s->point_classes = view_of(T->point_class_list);
    return status;
}

// Returns 0 when the face belongs to no class or there are no tables.
int32_t tarnel_periodic_face_class(const classic_tables *T, int32_t face)
{
    int32_t c = 0;
    return T && lookup(T->face_class_map, face, &c) ? c : 0;
}

// Returns the first member of the class other than the face itself. In a class of three or more
// this need not be a face with a declared periodicity to the given one. 0 means that there is no
// other member.
int32_t tarnel_periodic_partner_face(const classic_tables *T, int32_t face)
{
    const int32_t c = tarnel_periodic_face_class(T, face);
    // A null T has already given class 0, so the members are not read through it.
    if (c == 0 || !T->face_classes) return 0;
    const int32_t row = key_index_find(T->face_classes->keys, &c);
    const int32_t n = row ? multimap_count(T->face_classes, row) : 0;
    for (int32_t i = 1; i <= n; ++i) {
        int32_t *value = nullptr;
        if (multimap_get(T->face_classes, row, i, &value) && *value != face) return *value;
    }
    return 0;
}

// Gives 1 or -1, or 0 for a use that has no stored sign.
int32_t tarnel_coorientation(const classic_tables *T, int32_t face, int32_t position)
{
    const int32_t use[2] = {face, position};
    int32_t value = 0;
    return T && coorientation_of(T, use, &value) ? value : 0;
}

// Looks up the pair only in the order given; a caller that accepts either order has to ask twice.
// The result is 1 or 0 for found or not, not a status, and the value is written only when found.
int tarnel_orient_per(const classic_tables *T, int32_t a, int32_t b, int32_t *value)
{
    if (!T || !T->orient_per || !value) return 0;
    const int32_t pair[2] = {a, b};
    const int32_t *slot = pair_map_find(T->orient_per, pair);
    if (!slot) return 0;
    *value = *slot;
    return 1;
}

// Finds where an edge of one face reappears, through periodicity, on the source face, and how the
// two uses are oriented to each other. Returns 1 with both outputs set, 0 if no partner edge lies
// on the source face, or a failure status. The outputs are written only in the first case, and the
// first match wins.
int tarnel_periodic_edge_partner(const classic_tables *T, norvane_cad *cad, int32_t face, int32_t position,
                                 int32_t source, int32_t *source_position, int32_t *orientation)
{
    if (!T || !cad || !source_position || !orientation) return FAILED;
    norvane_cad_edge *edge = face_edge(T, face, position);
    int32_t id = 0, count = 0, e = 0;
    if (!edge || norvane_cad_edge_get_id(edge, &id) != OK || !lookup(T->edge_number_map, id, &e)) return FAILED;
    int status = periodicity_count(cad, KIND_EDGE, id, &count);
    if (status != OK) return status;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t face_id = 0, partner_face_id = 0, partner_id = 0, o = 0;
        status = norvane_cad_get_edge_id_periodicity(cad, id, k, &face_id, &partner_face_id, &partner_id, &o);
        if (status != OK) return status;
        if (!T->edge_use_map) return FAILED;
        const int32_t row = key_index_find(T->edge_use_map->keys, &partner_id);
        const int32_t n = row ? multimap_count(T->edge_use_map, row) : 0;
        for (int32_t i = 1; i <= n; ++i) {
            int32_t *use = nullptr;
            if (!pair_multimap_get(T->edge_use_map, row, i, &use)) return FAILED;
            // The partner edge may be used by several faces; only a use on the source face counts.
            if (use[0] != source) continue;
            int32_t e2 = 0, relative = 1;
            if (!lookup(T->edge_number_map, partner_id, &e2)) return FAILED;
            // An edge periodic with itself keeps the relative sign 1. For two different edges
            // either order of the pair will do, as the sign is the same both ways.
            if (e2 != e && !tarnel_orient_per(T, e, e2, &relative) && !tarnel_orient_per(T, e2, e, &relative))
                return FAILED;
            const int32_t target_sign = tarnel_coorientation(T, face, position);
            const int32_t source_sign = tarnel_coorientation(T, source, use[1]);
            // 0 stands for a missing coorientation here; multiplied in, it would give an
            // orientation without meaning.
            if (target_sign == 0 || source_sign == 0) return FAILED;
            *source_position = use[1];
            *orientation = product(product(relative, target_sign), source_sign);
            return 1;
        }
    }
    return 0;
}
