// The import of the input topology: the points and curves that the input
// CAD names as one (one CAD point id at edge ends, one CAD edge id on the
// edges of several faces) are identified again in 3D after the repairs,
// projecting and splitting where a repair created a point on one face's
// copy of a shared edge that the other copies do not have; and the uv
// points of a face that its input 2D topology names as one are identified.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/uv/velkor_closing.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "common/geom.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/alloc.h"

namespace {

constexpr int OK = 0;
constexpr int FAILED = -1;
constexpr int NO_MEMORY = -5;

// Sizes of the working maps.
constexpr int32_t kMinimumKeys = 11;
constexpr int32_t kKeysPerBucket = 3;
constexpr int32_t kValueBucketsPerKey = 2;
constexpr int32_t kValuesPerKey = 2;
constexpr int32_t kMinimumMapEntities = 2;
constexpr int32_t kMapEntriesPerEntity = 2;

// A foot closer than this fraction of the face's uv size to an end of the
// twin is that end.
constexpr double kEndFraction = 1e-7;
// A piece at most this fraction of its face's xyz size long is tiny.
constexpr double kTinyPieceFraction = 1e-5;
// Two uv points more than this fraction of a period apart lie on either
// side of the seam.
constexpr double kPeriodFraction = 0.9;

// The candidate pairs of one range whose distances are measured ahead on a
// thread, the most ranges, and the room of the pair list at its first growth.
constexpr int32_t kPairsPerDistanceChunk = 8;
constexpr int32_t kMaxDistanceChunks = 64;
constexpr int32_t kInitialPairRoom = 64;

// Verbosity of the lines.
constexpr int32_t kWarningVerbosity = 5;
constexpr int32_t kProjectionVerbosity = 20;
constexpr int32_t kCurveVerbosity = 40;
constexpr int32_t kPointVerbosity = 70;

bool sound(const velkor_edge *edge)
{
    return velkor_edge_live(edge) && !(edge->flags & VELKOR_EDGE_DEGENERATED);
}

bool verbose(const velkor_model *model, int32_t level) { return velkor_verbose(model->session, level); }

// The CAD edge id of an initial topological id, 0 when it has none.
int32_t cad_edge_id(const velkor_model *model, int32_t initial_id)
{
    int32_t id = 0;
    if (!model->curve_original_ids || !int_map_find(model->curve_original_ids, initial_id, &id)) return 0;
    return id;
}

// The class id of a point id, 0 when it names no class.
int32_t point_class_id(const velkor_model *model, int32_t point_id)
{
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    return c ? c->id : 0;
}

int32_t curve_class_id(const velkor_model *model, int32_t curve_id)
{
    const velkor_curve_class *c = velkor_curve_class_of(model, curve_id);
    return c ? c->id : 0;
}

// The row of a key in a multimap, 0 when absent.
int32_t row_of(const multimap *map, int32_t key) { return key_index_find(map->keys, &key); }

// The i-th value (from 1) of row r; false when the map does not have it.
bool value_at(const multimap *map, int32_t r, int32_t i, int32_t *value)
{
    int32_t *v = nullptr;
    if (!multimap_get(map, r, i, &v) || !v) return false;
    *value = *v;
    return true;
}

// Empties a multimap: no key, no value; its room is kept.
void empty_multimap(multimap *map)
{
    key_index *keys = map->keys;
    if (keys->heads) std::memset(keys->heads, 0, sizeof(int32_t) * static_cast<size_t>(keys->buckets));
    keys->count = 0;
    if (map->heads)
        std::memset(map->heads, 0, sizeof(int32_t) * static_cast<size_t>(map->rows) *
                                       static_cast<size_t>(map->buckets_per_key));
    map->count = 0;
}

const velkor_point &first_point(const velkor_edge *e) { return e->points[e->first]; }
const velkor_point &last_point(const velkor_edge *e) { return e->points[e->last]; }

// Whether y joins the point classes a and b, either way round.
bool joins(const velkor_model *model, const velkor_edge *y, int32_t a, int32_t b)
{
    const int32_t s = point_class_id(model, y->start_point_id), t = point_class_id(model, y->end_point_id);
    return (s == a && t == b) || (s == b && t == a);
}

// How far apart two records run: the largest squared distance of the one's
// interior points to the other.
double curve_distance(const velkor_edge *x, const velkor_edge *y)
{
    double largest = HUGE_VAL, mean = HUGE_VAL;
    velkor_curves_close(x, y, HUGE_VAL, velkor_curve_orientation(x, y), &largest, &mean);
    return largest;
}

// ---- The working maps --------------------------------------------------------

struct input_maps {
    multimap *curves;  // CAD edge id -> initial topological ids
    multimap *pieces;  // initial topological id -> topological ids of its pieces
    int_map *points;   // original point id -> first input point id met with it
};

void free_maps(input_maps &m)
{
    multimap_free(m.curves);
    multimap_free(m.pieces);
    int_map_free(m.points);
    m = input_maps{};
}

// Step 1.
int create_maps(const velkor_model *model, input_maps &m)
{
    const int32_t keys = std::max(model->initial_entity_count, kMinimumKeys);
    const int32_t buckets = keys / kKeysPerBucket;
    m.curves = multimap_new_sized(buckets, keys, kValueBucketsPerKey, kValuesPerKey);
    m.pieces = multimap_new_sized(buckets, keys, kValueBucketsPerKey, kValuesPerKey);
    const int32_t n = kMapEntriesPerEntity * std::max(model->curve_class_count, kMinimumMapEntities);
    m.points = int_map_new(n, n);
    return m.curves && m.pieces && m.points ? OK : NO_MEMORY;
}

// Calls visit(face, edge) for every record of every face not removed, in
// face and array order, until a call returns a status other than OK (the
// status returned).
template <class Visit>
int visit_face_edges(const velkor_model *model, Visit visit)
{
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (face->flags & VELKOR_FACE_REMOVED) continue;
        for (int32_t e = 0; e < face->edge_count; ++e)
            if (const int status = visit(face, velkor_face_edge(face, e))) return status;
    }
    return OK;
}

// Steps 2 and 4.
int fill_maps(const velkor_model *model, input_maps &m)
{
    return visit_face_edges(model, [&](const velkor_face *, const velkor_edge *edge) {
        if (!sound(edge)) return OK;
        const int32_t cad_id = cad_edge_id(model, edge->initial_id);
        if (cad_id && !multimap_insert(m.curves, &cad_id, &edge->initial_id)) return NO_MEMORY;
        if (!multimap_insert(m.pieces, &edge->initial_id, &edge->curve_id)) return NO_MEMORY;
        return OK;
    });
}

// The original point id of a point id, 0 when it has none.
int32_t original_point_id(const velkor_model *model, int32_t p)
{
    int32_t original = 0;
    if (!model->point_original_ids || !int_map_find(model->point_original_ids, p, &original)) return 0;
    return original;
}

// An end of the input: numbered with the ordinary records and wires, or an
// end of a record closed in uv (those are numbered after the others, above
// the initial point count, and carry their CAD point id).
bool input_point(const velkor_model *model, int32_t p)
{
    return (p >= 1 && p <= model->initial_point_count) || original_point_id(model, p) != 0;
}

// Whether a created point is to be projected: none of its class's members is
// an input point and it has no original point id.
bool to_project(const velkor_model *model, int32_t p)
{
    const velkor_point_class *c = velkor_point_class_of(model, p);
    if (!c) return false;
    for (int32_t i = 0; c->members && i < c->members->count; ++i)
        if (input_point(model, c->members->data[i])) return false;
    return original_point_id(model, p) == 0;
}

// Step 3.
int project_created_points(velkor_model *model, input_maps &m)
{
    for (int32_t p = model->initial_point_count + 1; p <= model->point_class_count; ++p) {
        if (!to_project(model, p)) continue;
        int32_t done = 0;
        const int status = velkor_project_created_point(model, p, m.curves, m.pieces, &done);
        if (status != OK) return status;
    }
    return OK;
}

// Step 5: the ends that carry one original point id become one point; the
// ends of the records closed in uv among them, so that a circle closed on a
// cap meets the copy of it that a lateral face runs from seam to seam.
int merge_input_points(velkor_model *model, input_maps &m)
{
    if (!model->point_original_ids) return OK;
    for (int32_t p = 1; p <= model->point_class_count; ++p) {
        const int32_t o = original_point_id(model, p);
        if (o == 0) continue;
        int32_t q = 0;
        if (!int_map_find(m.points, o, &q)) {
            if (!int_map_set(m.points, o, p)) return NO_MEMORY;
            continue;
        }
        const int32_t cp = point_class_id(model, p), cq = point_class_id(model, q);
        if (cp == cq) continue;
        if (verbose(model, kPointVerbosity))
            velkor_info(model->session, "Identifying points %d(%d) and %d(%d) oid %d to conform to original topology \n",
                        p, cp, q, cq, o);
        if (velkor_merge_point_classes(model, q, p) < 0) return NO_MEMORY;
    }
    return OK;
}

// ---- Projection of a created point ---------------------------------------------

// Where a created point lies: the face and original id of the edges that end
// at it, and its position.
struct created_point {
    int32_t point_id;
    velkor_face *face;
    int32_t original_id;
    double xyz[3];
};

// Step 1: false when the point lies on several faces or on the edges of
// different original edges (then with a warning), or on no sound edge.
bool locate_created_point(velkor_model *model, created_point &c)
{
    const velkor_point_class *k = velkor_point_class_of(model, c.point_id);
    if (!k || !k->curves) return false;
    c.face = nullptr;
    c.original_id = 0;
    for (int32_t i = 1; i <= k->curves->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(model, k->curves->keys[i]);
        if (!sound(edge)) continue;
        if (!c.face) {
            if (edge->initial_id == 0) continue;
            c.face = edge->face;
            c.original_id = edge->initial_id;
            const bool at_start = point_class_id(model, edge->start_point_id) == k->id;
            const velkor_point &at = at_start ? first_point(edge) : last_point(edge);
            std::memcpy(c.xyz, at.xyz, sizeof c.xyz);
            continue;
        }
        if (edge->face != c.face) return false;
        if (edge->initial_id != 0 && edge->initial_id != c.original_id) {
            if (verbose(model, kProjectionVerbosity))
                velkor_info(model->session, " Warning : suspect definition for face %d\n", c.face->number);
            return false;
        }
    }
    return c.face != nullptr;
}

// The piece of a twin nearest to the point, with its foot.
struct twin_foot {
    velkor_edge *edge;
    double distance2;
    double foot;
    int32_t segment;
};

// Step 3.1: false when the twin has no sound piece; -1 in *status when the
// map lacks a value it counts.
bool nearest_piece(velkor_model *model, const multimap *pieces, int32_t twin, const double xyz[3], twin_foot &best,
                   int *status)
{
    best = twin_foot{nullptr, HUGE_VAL, 0.0, 0};
    const int32_t r = row_of(pieces, twin);
    const int32_t n = multimap_count(pieces, r);
    for (int32_t i = 1; i <= n; ++i) {
        int32_t id = 0;
        if (!value_at(pieces, r, i, &id)) {
            *status = FAILED;
            return false;
        }
        velkor_edge *y = velkor_edge_of(model, id);
        if (!sound(y)) continue;
        double foot = 0.0;
        int32_t segment = 0;
        const double d = velkor_edge_point_distance(xyz, y, HUGE_VAL, &foot, &segment);
        if (!best.edge || d < best.distance2) best = twin_foot{y, d, foot, segment};
    }
    return best.edge != nullptr;
}

// Whether a cut at the foot lies at the very start or end of the piece's
// polyline, where it cannot be split.
bool cut_at_very_end(const velkor_edge *y, const twin_foot &t)
{
    return t.segment < y->first || (t.segment == y->first && t.foot == 0.0) || t.segment > y->last - 1 ||
           (t.segment == y->last - 1 && t.foot == 1.0);
}

// Step 3.3: the foot inside the twin's piece; the piece is split there with
// the created point.
int split_twin(velkor_model *model, const created_point &c, const twin_foot &t, double h, multimap *pieces,
               int *status)
{
    velkor_edge *y = t.edge;
    const velkor_curve_class *k = velkor_curve_class_of(model, y->curve_id);
    if (k && k->member_count > 1) return FAILED;
    velkor_face *face = y->face;
    if (verbose(model, kProjectionVerbosity)) {
        const int32_t end = y->last - 1;
        velkor_info(model->session,
                    "Projecting created point to conform to original topology @%i : %e : (%e, %e) (%e, %e) : (%e, "
                    "%e)\n",
                    face->number, t.distance2, velkor_edge_uv_arc_length(y, y->first, 0.0, t.segment, t.foot),
                    velkor_edge_arc_length(y, y->first, 0.0, t.segment, t.foot),
                    velkor_edge_uv_arc_length(y, t.segment, t.foot, end, 1.0),
                    velkor_edge_arc_length(y, t.segment, t.foot, end, 1.0), h,
                    model->session->options.nano_tolerance);
    }
    if (velkor_face_reserve_edge(face) != OK) return NO_MEMORY;
    velkor_edge *N = velkor_split_curve(y, t.segment, c.point_id, t.foot, 0, 0);
    if (!N) {
        // The split refuses only a cut at the very start or end of the
        // polyline; refused elsewhere, it ran out of memory.
        if (!cut_at_very_end(y, t)) return NO_MEMORY;
        if (verbose(model, kWarningVerbosity))
            velkor_info(model->session, "Can't split curve %d for input topology recovering\n", y->curve_id);
        *status = FAILED;
        return OK;
    }
    velkor_face_append_edge(face, N);  // room was made above: it cannot fail
    if (!multimap_insert(pieces, &y->initial_id, &N->curve_id)) return NO_MEMORY;
    return OK;
}

// Step 3.2 and 3.3 for one twin.
int place_on_twin(velkor_model *model, const created_point &c, const twin_foot &t, multimap *pieces, int *status)
{
    velkor_edge *y = t.edge;
    const double h = y->face->uv_size * kEndFraction;
    if (velkor_edge_uv_arc_length(y, y->first, 0.0, t.segment, t.foot) < h)
        return velkor_merge_point_classes(model, c.point_id, y->start_point_id) < 0 ? NO_MEMORY : OK;
    if (velkor_edge_uv_arc_length(y, t.segment, t.foot, y->last - 1, 1.0) < h)
        return velkor_merge_point_classes(model, c.point_id, y->end_point_id) < 0 ? NO_MEMORY : OK;
    return split_twin(model, c, t, h, pieces, status);
}

// ---- Tiny pieces paired crosswise ---------------------------------------------------

struct crossed_work {
    velkor_model *model;
    multimap *curves;
    multimap *pieces;
    int_hash *seen;
    id_value *tiny;  // the tiny pieces of one original id
    int32_t tiny_capacity;
};

// Step 2.1: the sound pieces of o at most `limit` long, by ascending length.
int collect_tiny_pieces(crossed_work &w, int32_t o, double limit, int32_t *n)
{
    *n = 0;
    const int32_t r = row_of(w.pieces, o);
    const int32_t count = multimap_count(w.pieces, r);
    if (count > w.tiny_capacity) {
        auto *grown = static_cast<id_value *>(norvane_realloc(w.tiny, sizeof(id_value) * static_cast<size_t>(count)));
        if (!grown) return NO_MEMORY;
        w.tiny = grown;
        w.tiny_capacity = count;
    }
    for (int32_t i = 1; i <= count; ++i) {
        int32_t id = 0;
        if (!value_at(w.pieces, r, i, &id)) return FAILED;
        const velkor_edge *x = velkor_edge_of(w.model, id);
        if (!sound(x) || x->xyz_length > limit) continue;
        w.tiny[*n] = id_value{id, 0, x->xyz_length};
        *n += 1;
    }
    heapsort_by_value(*n, w.tiny);
    return OK;
}

// Step 2.2: the nearest live piece of another twin of c joining x's end
// classes.
int nearest_crossing_twin(crossed_work &w, const velkor_edge *x, int32_t c, int32_t a, int32_t b, velkor_edge **kept)
{
    *kept = nullptr;
    double best = HUGE_VAL;
    const int32_t rc = row_of(w.curves, c);
    const int32_t twins = multimap_count(w.curves, rc);
    for (int32_t i = 1; i <= twins; ++i) {
        int32_t o2 = 0;
        if (!value_at(w.curves, rc, i, &o2)) return FAILED;
        if (o2 == x->initial_id) continue;
        const int32_t r = row_of(w.pieces, o2);
        const int32_t n = multimap_count(w.pieces, r);
        for (int32_t j = 1; j <= n; ++j) {
            int32_t id = 0;
            if (!value_at(w.pieces, r, j, &id)) return FAILED;
            velkor_edge *y = velkor_edge_of(w.model, id);
            if (!velkor_edge_live(y) || y == x || !joins(w.model, y, a, b)) continue;
            const double d = curve_distance(x, y);
            if (!*kept || d < best) {
                *kept = y;
                best = d;
            }
        }
    }
    return OK;
}

// Step 2.2 for one tiny piece: collapsed when its ends pair crosswise with
// the twin's.
int collapse_if_crossed(crossed_work &w, velkor_edge *x, int32_t c)
{
    velkor_model *model = w.model;
    if (!velkor_edge_live(x)) return OK;
    const int32_t a = point_class_id(model, x->start_point_id), b = point_class_id(model, x->end_point_id);
    velkor_edge *y = nullptr;
    const int status = nearest_crossing_twin(w, x, c, a, b, &y);
    if (status != OK || !y) return status;
    const double same =
        vec3_dist2(first_point(x).xyz, first_point(y).xyz) + vec3_dist2(last_point(x).xyz, last_point(y).xyz);
    const double crossed =
        vec3_dist2(first_point(x).xyz, last_point(y).xyz) + vec3_dist2(last_point(x).xyz, first_point(y).xyz);
    const bool y_from_a = point_class_id(model, y->start_point_id) == a;
    const bool agrees = y_from_a ? same < crossed : crossed < same;
    if (agrees || same == crossed || !velkor_can_collapse_curve(x, 0)) return OK;
    if (velkor_merge_point_classes(model, x->start_point_id, x->end_point_id) < 0) return NO_MEMORY;
    return velkor_collapse_curve(x) != OK ? NO_MEMORY : OK;
}

// Step 2 for one edge record.
int visit_for_crossing(crossed_work &w, const velkor_face *face, const velkor_edge *edge)
{
    const int32_t o = edge->initial_id;
    if (o == 0 || int_hash_find(w.seen, o)) return OK;
    if (!int_hash_insert(w.seen, o)) return NO_MEMORY;
    const int32_t c = cad_edge_id(w.model, o);
    if (c == 0 || multimap_count(w.pieces, row_of(w.pieces, o)) <= 1) return OK;
    int32_t n = 0;
    int status = collect_tiny_pieces(w, o, face->xyz_size * kTinyPieceFraction, &n);
    for (int32_t i = 0; status == OK && i < n; ++i)
        status = collapse_if_crossed(w, velkor_edge_of(w.model, w.tiny[i].id), c);
    return status;
}

// ---- Identification of the twins' pieces ----------------------------------------------

// The distances of the record pairs that the identification may compare,
// measured ahead on the session's threads: the pairs in the order of the
// identification's walk, which asks for a subsequence of them (the pairs of
// the records it marks on the way are left out).
struct pair_distance {
    const velkor_edge *x, *y;
    double distance;
};

struct distance_cache {
    pair_distance *pairs;
    int32_t count, room;
    int32_t next;  // the first pair not asked for yet
};

struct identify_work {
    velkor_model *model;
    multimap *curves;
    multimap *pieces;
    uint8_t *marks;  // per topological id
    distance_cache *cache;  // null: every distance measured when asked
};

bool marked(const identify_work &w, int32_t id) { return id >= 0 && id <= w.model->curve_class_count && w.marks[id]; }

// visit(o2, a, b) for every other initial record o2 of x's CAD edge, with
// a and b x's end classes, in the map's order: OK, FAILED when a map value
// is missing, or the first status of a visit that is not OK.
template <class Visit>
int for_each_twin(const identify_work &w, const velkor_edge *x, Visit visit)
{
    velkor_model *model = w.model;
    const int32_t c = cad_edge_id(model, x->initial_id);
    if (c == 0) return OK;
    const int32_t a = point_class_id(model, x->start_point_id), b = point_class_id(model, x->end_point_id);
    const int32_t rc = row_of(w.curves, c);
    const int32_t twins = multimap_count(w.curves, rc);
    for (int32_t i = 1; i <= twins; ++i) {
        int32_t o2 = 0;
        if (!value_at(w.curves, rc, i, &o2)) return FAILED;
        if (o2 == x->initial_id) continue;
        if (const int status = visit(o2, a, b); status != OK) return status;
    }
    return OK;
}

// The live pieces y of twin o2 that may pair with x (not x, not of x's own
// initial record, joining x's end classes a and b), marks aside, in the
// map's order: visit(id, y) for each; false when a map value is missing or
// a visit fails.
template <class Visit>
bool for_each_twin_piece(const identify_work &w, const velkor_edge *x, int32_t o2, int32_t a, int32_t b, Visit visit)
{
    const int32_t r = row_of(w.pieces, o2);
    const int32_t n = multimap_count(w.pieces, r);
    for (int32_t j = 1; j <= n; ++j) {
        int32_t id = 0;
        if (!value_at(w.pieces, r, j, &id)) return false;
        velkor_edge *y = velkor_edge_of(w.model, id);
        if (!velkor_edge_live(y) || y == x || y->initial_id == x->initial_id || !joins(w.model, y, a, b)) continue;
        if (!visit(id, y)) return false;
    }
    return true;
}

// The records y of the twins of x's CAD edge that the identification may
// compare with x, marks aside, in its order: visit(y) for each; false when a
// map value is missing.
template <class Visit>
bool for_each_candidate(const identify_work &w, const velkor_edge *x, Visit visit)
{
    return for_each_twin(w, x, [&](int32_t o2, int32_t a, int32_t b) {
               return for_each_twin_piece(w, x, o2, a, b, [&](int32_t, const velkor_edge *y) { return visit(y); })
                          ? OK
                          : FAILED;
           }) == OK;
}

bool add_pair(distance_cache &cache, const velkor_edge *x, const velkor_edge *y)
{
    if (cache.count == cache.room) {
        const int32_t room = cache.room > 0 ? 2 * cache.room : kInitialPairRoom;
        void *grown = norvane_realloc(cache.pairs, static_cast<size_t>(room) * sizeof(pair_distance));
        if (!grown) return false;
        cache.pairs = static_cast<pair_distance *>(grown);
        cache.room = room;
    }
    cache.pairs[cache.count++] = pair_distance{x, y, HUGE_VAL};
    return true;
}

int measure_pair_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    distance_cache *cache = static_cast<distance_cache *>(argument);
    for (int32_t k = begin; k < end; ++k) cache->pairs[k].distance = curve_distance(cache->pairs[k].x, cache->pairs[k].y);
    return 0;
}

// Fills the cache on the session's threads; false (the cache left empty)
// when there is no point in it: one thread, the orientation's reports on
// (they keep their order when measured where asked), or a list that cannot
// be made.
bool measure_ahead(const identify_work &w, distance_cache &cache)
{
    const velkor_session *session = w.model->session;
    const int32_t threads = session ? session->thread_count : 0;
    if (threads < 2 || velkor_verbose(session, VELKOR_ORIENTATION_TRACE_VERBOSITY)) return false;
    const bool listed = visit_face_edges(w.model, [&](const velkor_face *, const velkor_edge *x) {
        if (!velkor_edge_live(x)) return OK;
        return for_each_candidate(w, x, [&](const velkor_edge *y) { return add_pair(cache, x, y); }) ? OK : FAILED;
    }) == OK;
    if (!listed || cache.count == 0) {
        norvane_free(cache.pairs);
        cache = distance_cache{};
        return false;
    }
    (void)nv_parallel_ranges(threads, cache.count,
                             nv_chunk_count(cache.count, kPairsPerDistanceChunk, kMaxDistanceChunks),
                             measure_pair_range, &cache);
    return true;
}

// The distance of x and y: measured ahead when the cache holds the pair
// further on, else measured now.
double pair_curve_distance(const identify_work &w, const velkor_edge *x, const velkor_edge *y)
{
    if (distance_cache *cache = w.cache) {
        for (int32_t k = cache->next; k < cache->count; ++k) {
            if (cache->pairs[k].x != x || cache->pairs[k].y != y) continue;
            cache->next = k + 1;
            return cache->pairs[k].distance;
        }
    }
    return curve_distance(x, y);
}

// Step 2 for x and one twin o2: the nearest live, unmarked piece joining
// x's end classes.
int nearest_twin_piece(identify_work &w, const velkor_edge *x, int32_t o2, int32_t a, int32_t b, velkor_edge **kept,
                       double *best)
{
    *kept = nullptr;
    *best = HUGE_VAL;
    const bool read = for_each_twin_piece(w, x, o2, a, b, [&](int32_t id, velkor_edge *y) {
        if (marked(w, id)) return true;
        const double d = pair_curve_distance(w, x, y);
        if (!*kept || d < *best) {
            *kept = y;
            *best = d;
        }
        return true;
    });
    return read ? OK : FAILED;
}

// Step 2 for one edge record.
int identify_with_twins(identify_work &w, const velkor_edge *x)
{
    velkor_model *model = w.model;
    return for_each_twin(w, x, [&](int32_t o2, int32_t a, int32_t b) {
        velkor_edge *y = nullptr;
        double d = HUGE_VAL;
        const int status = nearest_twin_piece(w, x, o2, a, b, &y, &d);
        if (status != OK || !y) return status;
        w.marks[y->curve_id] = 1;
        const int32_t kx = curve_class_id(model, x->curve_id), ky = curve_class_id(model, y->curve_id);
        if (kx == ky) return OK;
        if (verbose(model, kCurveVerbosity))
            velkor_info(model->session,
                        "Identifying edges %d(%d/%d) and %d(%d/%d) to conform original topology (%e) \n",
                        x->curve_id, kx, x->face->number, y->curve_id, ky, y->face->number, d);
        return velkor_merge_curve_classes(model, x->curve_id, y->curve_id) < 0 ? NO_MEMORY : OK;
    });
}

// ---- The conformation of a face to its input 2D topology ---------------------------------

// Step 2.1: two uv points more than 0.9 of a period apart in a periodic
// direction lie on either side of the seam.
bool across_seam(const velkor_face *face, const velkor_uv::periodicity &p, int32_t j, int32_t k)
{
    const velkor_point *a = velkor_uv_point_class_point(face, j);
    const velkor_point *b = velkor_uv_point_class_point(face, k);
    if (!a || !b) return false;
    for (int d = 0; d < 2; ++d)
        if (p.periodic[d] && std::fabs(a->uv[d] - b->uv[d]) > kPeriodFraction * p.period[d]) return true;
    return false;
}

// Step 2.
int merge_input_uv_points(velkor_face *face, int_map *recorded, const velkor_uv::periodicity &p)
{
    for (int32_t i = 1; i <= face->uv_point_class_count; ++i) {
        const velkor_uv_point_class *c = velkor_uv_point_class_of(face, i);
        if (!c) continue;
        const int32_t k = c->id;
        int32_t e = 0;
        if (!face->uv_id_map || !int_map_find(face->uv_id_map, k, &e) || e == 0) continue;
        int32_t j = 0;
        if (!int_map_find(recorded, e, &j)) {
            if (!int_map_set(recorded, e, k)) return NO_MEMORY;
            continue;
        }
        const velkor_uv_point_class *cj = velkor_uv_point_class_of(face, j);
        if (cj == c || across_seam(face, p, j, k) || k == j) continue;
        if (velkor_verbose(face->model->session, kPointVerbosity))
            velkor_info(face->model->session, "Identifying uv points %d and %d to conform to original 2D topology \n",
                        k, j);
        if (velkor_merge_uv_point_classes(face, k, j) < 0) return NO_MEMORY;
    }
    return OK;
}

}  // namespace

int velkor_project_created_point(velkor_model *model, int32_t point_id, multimap *curve_map, multimap *piece_map,
                                 int32_t *done)
{
    *done = 0;
    created_point c{point_id, nullptr, 0, {0.0, 0.0, 0.0}};
    if (!locate_created_point(model, c)) return OK;
    const int32_t cad_id = cad_edge_id(model, c.original_id);
    const int32_t rc = cad_id ? row_of(curve_map, cad_id) : 0;
    if (rc == 0) return OK;
    int status = OK;
    const int32_t twins = multimap_count(curve_map, rc);
    for (int32_t i = 1; i <= twins; ++i) {
        int32_t twin = 0;
        if (!value_at(curve_map, rc, i, &twin)) return FAILED;
        if (twin == c.original_id) continue;
        twin_foot t{};
        if (!nearest_piece(model, piece_map, twin, c.xyz, t, &status)) {
            if (status != OK) return status;
            continue;
        }
        const int placed = place_on_twin(model, c, t, piece_map, &status);
        if (placed != OK) return placed;
    }
    if (status == OK) *done = 1;
    return status;
}

int velkor_collapse_crossed_pieces(velkor_model *model, multimap *curve_map, multimap *piece_map)
{
    // A model without records (polygonal faces only) has nothing to collapse.
    if (model->curve_class_count < 1) return OK;
    crossed_work w{model, curve_map, piece_map, int_hash_new(model->curve_class_count, model->curve_class_count),
                   nullptr, 0};
    if (!w.seen) return NO_MEMORY;
    const int status = visit_face_edges(model, [&](const velkor_face *face, const velkor_edge *edge) {
        return sound(edge) ? visit_for_crossing(w, face, edge) : OK;
    });
    norvane_free(w.tiny);
    hash_free(w.seen);
    return status;
}

int velkor_identify_input_edge_pieces(velkor_model *model, multimap *curve_map, multimap *piece_map)
{
    identify_work w{model, curve_map, piece_map,
                    static_cast<uint8_t *>(norvane_calloc(static_cast<size_t>(model->curve_class_count) + 1, 1)),
                    nullptr};
    if (!w.marks) return NO_MEMORY;
    distance_cache cache{};
    if (measure_ahead(w, cache)) w.cache = &cache;
    const int status = visit_face_edges(model, [&](const velkor_face *, const velkor_edge *x) {
        return velkor_edge_live(x) && !marked(w, x->curve_id) ? identify_with_twins(w, x) : OK;
    });
    norvane_free(cache.pairs);
    norvane_free(w.marks);
    return status;
}

int velkor_import_input_topology(velkor_model *model)
{
    input_maps m{};
    int status = create_maps(model, m);
    if (status == OK) status = fill_maps(model, m);
    if (status == OK) status = project_created_points(model, m);
    if (status == OK) {
        empty_multimap(m.curves);
        empty_multimap(m.pieces);
        status = fill_maps(model, m);
    }
    if (status == OK) status = merge_input_points(model, m);
    if (status == OK) status = velkor_collapse_crossed_pieces(model, m.curves, m.pieces);
    if (status == OK) status = velkor_identify_input_edge_pieces(model, m.curves, m.pieces);
    free_maps(m);
    return status;
}

int velkor_face_conform_2d_topology(velkor_face *face)
{
    const int32_t n = std::max(2 * face->edge_count, 2);
    int_map *recorded = int_map_new(n, n);
    if (!recorded) return NO_MEMORY;
    velkor_uv::periodicity p;
    velkor_uv::read_periodicity(face, &p);
    const int status = merge_input_uv_points(face, recorded, p);
    int_map_free(recorded);
    if (status != OK) return status;
    velkor_face_merge_ends_flag21(face);
    velkor_face_merge_ends_flag24(face);
    return OK;
}
