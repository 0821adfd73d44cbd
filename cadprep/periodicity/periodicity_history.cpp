// Reading the best covering combination of a periodicity specification back
// into the model: every side edge must be covered, the faces of the two
// sides are paired, the curves are split at the used projected points
// (together with the curves already linked to them, at the corresponding
// points), and the pieces are linked edge to edge.  When a split changed
// an edge of one of the two sides, the recovery of the periodicity specification runs
// again on the changed sides instead.
#include <algorithm>
#include <cmath>

#include "cadprep/periodicity/periodicity_internal.h"
#include "cadprep/periodicity/periodicity_recovery.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"

namespace {

// A point within this fraction of the first or last segment of a piece is
// that piece's end.
constexpr double kPieceEndFraction = 0.1;
// A point within this fraction of the model size of a piece lies on it: the
// search for the piece that holds it ends there.
constexpr double kOnPieceFraction = 1e-9;
// Growth of a face's edge array when a split record joins it.
constexpr int32_t kFaceEdgeGrowth = 7;
// Sizes of the local tables.
constexpr int32_t kHistoryKeys = 10;
constexpr int32_t kHistoryBucketsPerKey = 2;
constexpr int32_t kSmallTable = 5;

// Verbosity of the lines of a split that fails.
constexpr int32_t kSplitFailureVerbosity = 20;

// The tables of one reading, released on every exit.
struct history {
    int_map *a_to_b = nullptr, *b_to_a = nullptr;  // face pairs
    triple_map *piece_edge_map = nullptr;          // (record index, from slot, to slot) -> model edge
    multimap *pieces = nullptr;                    // split curve class -> classes of its pieces (itself included)
    int_map *origin = nullptr;                     // piece class -> split curve class
    int_map *relink = nullptr;                     // curve class -> the edge that now stands for it
    nv_array<int32_t> lineage{};                   // records cut from the side record in hand, its own first
    bool harmonise = false;                        // a split changed an edge of one of the sides
    history() = default;
    history(const history &) = delete;
    history &operator=(const history &) = delete;
    ~history()
    {
        int_map_free(a_to_b);
        int_map_free(b_to_a);
        pair_map_free(piece_edge_map);
        multimap_free(pieces);
        int_map_free(origin);
        int_map_free(relink);
        nv_array_free(&lineage);
    }
};

int32_t class_of(const velkor_model *model, int32_t edge_id)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge_id);
    return curve ? curve->id : 0;
}

int32_t map_value(const int_map *map, int32_t key)
{
    int32_t value = 0;
    return map && int_map_find(map, key, &value) ? value : 0;
}

// ---- Piece-to-edge map ---------------------------------------------------------------------

int32_t *piece_edge(triple_map *map, int32_t index, int32_t from, int32_t to)
{
    const triple_hash *t = map->table;
    const int32_t key[3] = {index, from, to};
    const uint32_t sum = static_cast<uint32_t>(index) + static_cast<uint32_t>(from) + static_cast<uint32_t>(to);
    const uint32_t magnitude = (sum & 0x80000000u) ? 0u - sum : sum;
    for (int32_t e = t->heads[magnitude % static_cast<uint32_t>(t->buckets)]; e; e = t->next[e])
        if (t->triples[3 * e] == key[0] && t->triples[3 * e + 1] == key[1] && t->triples[3 * e + 2] == key[2])
            return e <= map->capacity ? &map->values[e] : nullptr;
    return nullptr;
}

int set_piece_edge(velkor_model *model, triple_map *map, int32_t index, int32_t from, int32_t to, int32_t edge)
{
    const int32_t key[3] = {index, from, to};
    const int32_t e = triple_hash_insert(map->table, key);
    if (!e) return -5;
    if (e > map->capacity && triple_map_resize(map, map->table->capacity) != 0) return -5;
    map->values[e] = edge;
    periodicity_note(model, kPeriodicityTraceVerbosity, "debug : add machin : (%d, %d, %d) -> %d\n", index, from, to,
                     edge);
    return 0;
}

// ---- Phase 1: coverage ---------------------------------------------------------------------

bool covered(periodicity_workspace *ws)
{
    const periodicity_association_list *best = ws->best_associations;
    for (int32_t a = 0; a < best->count; ++a)
        for (const periodicity_edge_piece *piece : {&best->items[a].piece1, &best->items[a].piece2}) {
            periodicity_side_record &record = ws->sides[piece->side].records[piece->record];
            record.slot_flags[piece->from_slot] = record.slot_flags[piece->to_slot] = 1;
        }
    for (const periodicity_side &s : ws->sides)
        for (int32_t r = 0; r < s.count; ++r)
            if (!s.records[r].slot_flags[0] || !s.records[r].slot_flags[s.records[r].trial_count - 1]) return false;
    return true;
}

// ---- Phase 2a: face pairs ------------------------------------------------------------------

bool face_pairs_consistent(const int_map *a_to_b, const int_map *b_to_a)
{
    for (int32_t e = 1; e <= a_to_b->count; ++e)
        if (map_value(b_to_a, a_to_b->values[e]) != a_to_b->keys[e]) return false;
    return true;
}

int fail_face_pairs(velkor_model *model)
{
    periodicity_of(model)->spec_failed = 1;
    periodicity_note(model, kPeriodicityWarningVerbosity,
                     "Unable to recover the face association. Keep meshing without periodicity\n");
    return 0;
}

int pair_faces(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record, history *h)
{
    periodicity_note(model, kPeriodicityTraceVerbosity, "Read history phase 2 : find face associations\n");
    periodicity_note(model, kPeriodicityTraceVerbosity, "passe 1\n");
    const int32_t n1 = ws->sides[0].faces->count, n2 = ws->sides[1].faces->count;
    h->a_to_b = int_map_new(std::max(n1, 1), std::max(n1, 1));
    h->b_to_a = int_map_new(std::max(n1, 1), std::max(n1, 1));
    const periodicity_association_list *best = ws->best_associations;
    nv_scratch<uint8_t> settled(static_cast<size_t>(best->count));
    if (!h->a_to_b || !h->b_to_a || !settled.ok()) return -5;
    for (int32_t a = 0; a < best->count; ++a) {
        const periodicity_side_record &r1 = ws->sides[0].records[best->items[a].piece1.record];
        const periodicity_side_record &r2 = ws->sides[1].records[best->items[a].piece2.record];
        if (r1.kind != PERIODICITY_SIDE_EDGE_SINGLE || r1.faces->count == 0 || r2.faces->count == 0) continue;
        const int32_t f1 = r1.faces->keys[1], f2 = r2.faces->keys[1];
        if (map_value(h->a_to_b, f1)) continue;
        if (!int_map_set(h->a_to_b, f1, f2)) return -5;
        if (!map_value(h->b_to_a, f2) && !int_map_set(h->b_to_a, f2, f1)) return -5;
    }
    for (int32_t pass = 2; h->a_to_b->count != std::min(n1, n2); ++pass) {
        periodicity_note(model, kPeriodicityTraceVerbosity, "passe %d\n", pass);
        int32_t added = 0;
        for (int32_t a = 0; a < best->count; ++a) {
            if (settled[a]) continue;
            const periodicity_side_record &r1 = ws->sides[0].records[best->items[a].piece1.record];
            const periodicity_side_record &r2 = ws->sides[1].records[best->items[a].piece2.record];
            int32_t fa = 0, fb = 0;
            const int found = periodicity_face_by_elimination(r1.faces, r2.faces, h->a_to_b, h->b_to_a, &fa, &fb);
            if (found < 0) return fail_face_pairs(model);
            if (found == 0) continue;
            settled[a] = 1;
            if (!int_map_set(h->a_to_b, fa, fb) || !int_map_set(h->b_to_a, fb, fa)) return -5;
            ++added;
        }
        if (added == 0) return fail_face_pairs(model);
    }
    if (!face_pairs_consistent(h->a_to_b, h->b_to_a)) return fail_face_pairs(model);
    for (int32_t e = 1; e <= h->a_to_b->count; ++e) {
        const int status = periodicity_link_faces(model, h->a_to_b->keys[e], h->a_to_b->values[e], record->transform,
                                                  record->transform_data);
        if (status != 0) return status;
    }
    return 0;
}

// ---- Phase 2b: splits ----------------------------------------------------------------------

// The live members of a curve class that a split cuts (not removed, not
// degenerated), its representative first.
bool split_members(const velkor_model *model, int32_t curve_class, periodicity_scratch<velkor_edge *> *out)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, curve_class);
    if (!curve || !curve->members) return true;
    auto splittable = [](const velkor_edge *e) {
        return velkor_edge_live(e) && !(e->flags & VELKOR_EDGE_DEGENERATED) && e->points;
    };
    velkor_edge *representative = velkor_edge_of(model, curve->id);
    if (splittable(representative) && !out->push(representative)) return false;
    for (int32_t i = 0; i < curve->members->count; ++i) {
        velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
        if (member != representative && splittable(member) && !out->push(member)) return false;
    }
    return true;
}

// Position of x along the record: segment and fraction of its foot.
void foot_of(const velkor_edge *e, const double x[3], int32_t *segment, double *t)
{
    velkor_edge_point_distance(x, e, HUGE_VAL, t, segment);
}

bool before(int32_t s1, double t1, int32_t s2, double t2) { return s1 < s2 || (s1 == s2 && t1 < t2); }

// A face's edge array with room for one more record; false when memory runs
// out.
bool face_room(velkor_face *face)
{
    if (face->edge_count < face->edges->slot_count) return true;
    const int32_t wanted = face->edges->slot_count + kFaceEdgeGrowth;
    return ptr_array_resize(face->edges, wanted) == wanted;
}

// A record cut from a record that carries a CAD edge of an edge
// specification carries it too.  0 or -5.
int note_new_piece(velkor_model *model, const velkor_edge *piece)
{
    periodicity_context *c = periodicity_of(model);
    int32_t cad_id = 0;
    if (!c->edge_pieces || !c->periodic_edge_ids || !piece->initial_id ||
        !int_map_find(model->curve_original_ids, piece->initial_id, &cad_id) ||
        !int_hash_find(c->periodic_edge_ids, cad_id))
        return 0;
    return multimap_insert(c->edge_pieces, &cad_id, &piece->curve_id) ? 0 : -5;
}

// One curve to split at one point: its class, the point, the record whose
// "before the point" part the new records take (in its direction, or
// against it when `reversed`).
struct curve_cut {
    int32_t curve_class;
    double point[3];
    const velkor_edge *reference;
    bool reversed;
};

bool in_lineage(const history *h, int32_t edge_id)
{
    return std::find(h->lineage.items, h->lineage.items + h->lineage.count, edge_id) !=
           h->lineage.items + h->lineage.count;
}

// The record of the lineage in a curve class, or null.
const velkor_edge *lineage_record(const velkor_model *model, const history *h, int32_t curve_class)
{
    for (int32_t i = 0; i < h->lineage.count; ++i)
        if (class_of(model, h->lineage.items[i]) == curve_class) return velkor_edge_of(model, h->lineage.items[i]);
    return nullptr;
}

bool on_a_side(const velkor_model *model, const periodicity_workspace *ws, int32_t curve_class)
{
    const velkor_curve_class *curve = velkor_curve_class_of(model, curve_class);
    for (int32_t i = 0; curve && curve->members && i < curve->members->count; ++i)
        for (int32_t side = 0; side < 2; ++side)
            if (periodicity_side_position(ws, side, curve->members->data[i]) >= 0) return true;
    return false;
}

int32_t history_root(const history *h, int32_t curve_class)
{
    const int32_t root = map_value(h->origin, curve_class);
    return root ? root : curve_class;
}

bool has_pieces(history *h, int32_t root) { return key_index_find(h->pieces->keys, &root) != 0; }

// Records the split of a curve into the local history.  0 or -5.
int remember_split(history *h, int32_t curve_class, int32_t new_class)
{
    const int32_t root = history_root(h, curve_class);
    if (!multimap_insert(h->pieces, &root, &root) || !multimap_insert(h->pieces, &root, &new_class)) return -5;
    return int_map_set(h->origin, new_class, root) ? 0 : -5;
}

// Splits every live member of the cut's curve at its point.  0 with *made
// the first new record (its class is the new curve) and *made_from_reference
// the one cut from the reference record (null when it is not a member);
// spec_failed set and 0 when a member cannot be split; -5.
int split_curve_everywhere(velkor_model *model, const curve_cut &cut, velkor_edge **made,
                           velkor_edge **made_from_reference)
{
    periodicity_context *c = periodicity_of(model);
    *made = *made_from_reference = nullptr;
    periodicity_scratch<velkor_edge *> members;
    if (!split_members(model, cut.curve_class, &members)) return -5;
    for (int32_t i = 0; i < members.count; ++i)
        if (!periodicity_point_inside_edge(members[i], cut.point) || members[i]->piece_count > 1) {
            c->spec_failed = 1;
            periodicity_note(model, kPeriodicityWarningVerbosity, "Can't split curve %d\n", members[i]->curve_id);
            return 0;
        }
    // Which way each member runs against the reference: the new records take
    // the part before the point in the reference's direction.
    const velkor_edge *reference = cut.reference ? cut.reference : (members.count ? members[0] : nullptr);
    int32_t split_point = 0;
    for (int32_t i = 0; i < members.count; ++i) {
        velkor_edge *e = members[i];
        const int32_t orientation = velkor_curve_orientation(e, reference) * (cut.reversed ? -1 : 1);
        const int32_t takes_start = orientation == 1 ? 1 : 0;
        if (i == 0) ++c->split_count;
        if (!face_room(e->face)) return -5;
        int32_t segment = 0;
        double t = 0;
        foot_of(e, cut.point, &segment, &t);
        velkor_edge *n = velkor_split_curve(e, segment, 0, t, 0, takes_start);
        if (!n) {
            periodicity_note(model, kSplitFailureVerbosity,
                             "Error, could not split curve : Failure in edges armonising process\n");
            c->spec_failed = 1;
            return 0;
        }
        n->index = e->face->edge_count;
        e->face->edges->slots[e->face->edge_count++] = n;
        for (const velkor_edge *record : {static_cast<const velkor_edge *>(n), static_cast<const velkor_edge *>(e)})
            if (velkor_curve_class *curve = velkor_curve_class_of(model, record->curve_id)) curve->flags = 0;
        const int32_t cut_point = takes_start ? n->end_point_id : n->start_point_id;
        if (i == 0) {
            split_point = cut_point;
            *made = n;
        } else if (velkor_merge_point_classes(model, split_point, cut_point) < 0 ||
                   velkor_merge_curve_classes(model, (*made)->curve_id, n->curve_id) < 0) {
            return -5;
        }
        if (e == cut.reference) *made_from_reference = n;
        const int status = note_new_piece(model, n);
        if (status != 0) return status;
    }
    return 0;
}

// The member of link class `link` whose curve class is `curve_class`, or 0.
int32_t link_member_of_class(const velkor_model *model, const periodicity_scratch<int32_t> &members, int32_t curve_class)
{
    for (int32_t i = 0; i < members.count; ++i)
        if (class_of(model, members[i]) == curve_class) return members[i];
    return 0;
}

// The link class of a curve: that of the first of its members that has one.
int32_t link_class_of_curve(const velkor_model *model, int32_t curve_class)
{
    const periodicity_context *c = periodicity_of(model);
    const velkor_curve_class *curve = velkor_curve_class_of(model, curve_class);
    for (int32_t i = 0; curve && curve->members && i < curve->members->count; ++i)
        if (const int32_t link = map_value(c->edge_link_class, curve->members->data[i])) return link;
    return 0;
}

// The cut of a curve linked to the one in hand: the image of the point, and
// the direction in which the image of the reference's start comes before
// it.  0, 1 when no transformation ties the two, or the callback's status.
int linked_cut(velkor_model *model, const curve_cut &own, int32_t own_member, int32_t member, curve_cut *out)
{
    const transform_entry *map = periodicity_edge_transform(periodicity_of(model), own_member, member);
    if (!map) return 1;
    const transform_entry t = *map;
    out->curve_class = class_of(model, member);
    int status = t.function(own.point, out->point, t.data);
    const velkor_edge *ref = own.reference;
    double start[3];
    if (status == 0) status = t.function(ref->points[own.reversed ? ref->last : ref->first].xyz, start, t.data);
    if (status != 0) return status;
    periodicity_scratch<velkor_edge *> members;
    if (!split_members(model, out->curve_class, &members)) return -5;
    out->reference = members.count ? members[0] : velkor_edge_of(model, member);
    out->reversed = false;
    if (out->reference && out->reference->points) {
        int32_t sp = 0, ss = 0;
        double tp = 0, ts = 0;
        foot_of(out->reference, out->point, &sp, &tp);
        foot_of(out->reference, start, &ss, &ts);
        out->reversed = !before(ss, ts, sp, tp);
    }
    return 0;
}

// Splits the curves at the used point in slot k of side record R (position
// r of `side`); `previous` is R's previous used slot (0 for none).
int split_at_slot(velkor_model *model, periodicity_workspace *ws, int32_t side, int32_t r, int32_t k,
                  int32_t previous, history *h)
{
    periodicity_context *c = periodicity_of(model);
    const periodicity_side_record &record = ws->sides[side].records[r];
    curve_cut own{0, {0, 0, 0}, record.edge, false};
    std::copy(periodicity_trial(ws, record.trials[k]).xyz, periodicity_trial(ws, record.trials[k]).xyz + 3,
              own.point);
    // The curve to split: the piece of R's curve that holds the point.
    own.curve_class = class_of(model, record.edge->curve_id);
    const int32_t root = history_root(h, own.curve_class);
    if (has_pieces(h, root)) {
        periodicity_scratch<int32_t> pieces;
        if (!periodicity_multimap_values(h->pieces, root, &pieces)) return -5;
        double best = HUGE_VAL, t = 0;
        int32_t segment = 0;
        const velkor_edge *nearest = nullptr;
        // R's own record first: the points of R come in order along it and
        // it keeps the part after the last cut, so that it usually holds the
        // point and the search stops there.
        const double on_piece = kOnPieceFraction * model->size * kOnPieceFraction * model->size;
        for (int32_t i = -1; i < pieces.count && !(best <= on_piece); ++i) {
            const velkor_edge *piece =
                i < 0 ? record.edge : periodicity_curve_record(model, velkor_edge_of(model, pieces[i]));
            if (!piece || !piece->points || (i < 0 && history_root(h, class_of(model, piece->curve_id)) != root))
                continue;
            double pt = 0;
            int32_t ps = 0;
            const double d = velkor_edge_point_distance(own.point, piece, best, &pt, &ps);
            if (d < best) best = d, nearest = piece, t = pt, segment = ps;
        }
        if (!nearest) return -1;
        own.curve_class = class_of(model, nearest->curve_id);
        const velkor_edge *descendant = lineage_record(model, h, own.curve_class);
        if (!descendant) h->harmonise = true;  // cut while another record was read
        own.reference = descendant ? descendant : nearest;
        if ((segment == nearest->first && t < kPieceEndFraction) ||
            (segment == nearest->last - 1 && t > 1.0 - kPieceEndFraction)) {
            h->harmonise = h->harmonise || !descendant;
            return 0;  // already a piece end
        }
    }
    // With the curves linked to it, each at its image of the point.
    periodicity_scratch<curve_cut> cuts;
    if (!cuts.push(own)) return -5;
    const int32_t link = link_class_of_curve(model, own.curve_class);
    periodicity_scratch<int32_t> members;
    if (link && !periodicity_multimap_values(c->edge_link_members, link, &members)) return -5;
    const int32_t own_member = link ? link_member_of_class(model, members, own.curve_class) : 0;
    for (int32_t i = 0; i < members.count; ++i) {
        const int32_t member_class = class_of(model, members[i]);
        bool seen = false;
        for (int32_t j = 0; j < cuts.count && !seen; ++j) seen = cuts[j].curve_class == member_class;
        if (seen) continue;
        curve_cut linked{};
        const int status = linked_cut(model, own, own_member, members[i], &linked);
        if (status == 1) {
            c->spec_failed = 1;  // linked curves without a registered transformation
            return 0;
        }
        if (status != 0) return status;
        if (!cuts.push(linked)) return -5;
    }
    int_map_free(h->relink);
    h->relink = int_map_new(std::max(cuts.count, 1), std::max(cuts.count, 1));
    if (!h->relink) return -5;
    for (int32_t i = 0; i < cuts.count; ++i) {
        const curve_cut &cut = cuts[i];
        const bool recorded = i == 0 || has_pieces(h, history_root(h, cut.curve_class)) ||
                              on_a_side(model, ws, cut.curve_class);
        velkor_edge *made = nullptr, *from_reference = nullptr;
        int status = split_curve_everywhere(model, cut, &made, &from_reference);
        if (status != 0 || c->spec_failed) return status;
        if (!made) continue;
        const int32_t new_class = class_of(model, made->curve_id);
        if (recorded && remember_split(h, cut.curve_class, new_class) != 0) return -5;
        if (i == 0 && from_reference) {
            if (!nv_array_push(&h->lineage, from_reference->curve_id)) return -5;
            if (in_lineage(h, cut.reference->curve_id)) {
                status = set_piece_edge(model, h->piece_edge_map, record.index, previous, k, from_reference->curve_id);
                if (status != 0) return status;
            }
        }
        if (i > 0 && on_a_side(model, ws, cut.curve_class)) h->harmonise = true;
        if (!int_map_set(h->relink, cut.curve_class, made->curve_id)) return -5;
    }
    return link ? periodicity_relink_edge_class(model, link, h->relink) : 0;
}

int split_edges(velkor_model *model, periodicity_workspace *ws, history *h)
{
    periodicity_note(model, kPeriodicityTraceVerbosity, "Read history phase 2 : try to split edges\n");
    periodicity_context *c = periodicity_of(model);
    for (int32_t side = 0; side < 2; ++side)
        for (int32_t r = 0; r < ws->sides[side].count; ++r) {
            const periodicity_side_record &record = ws->sides[side].records[r];
            h->lineage.count = 0;
            if (!nv_array_push(&h->lineage, record.edge->curve_id)) return -5;
            int32_t previous = 0;
            for (int32_t k = 1; k + 1 < record.trial_count; ++k) {
                if (!record.slot_flags[k]) continue;
                const int status = split_at_slot(model, ws, side, r, k, previous, h);
                if (status != 0 || c->spec_failed) return status;
                previous = k;
            }
            const int status = set_piece_edge(model, h->piece_edge_map, record.index, previous,
                                              record.trial_count - 1, record.edge->curve_id);
            if (status != 0) return status;
        }
    return 0;
}

// ---- Phase 3: links ------------------------------------------------------------------------

// The model edge of a piece, with its slots in either order; 0 when none.
int32_t edge_of_piece(periodicity_workspace *ws, triple_map *map, const periodicity_edge_piece &piece)
{
    const int32_t index = ws->sides[piece.side].records[piece.record].index;
    const int32_t *edge = piece_edge(map, index, piece.from_slot, piece.to_slot);
    if (!edge) edge = piece_edge(map, index, piece.to_slot, piece.from_slot);
    return edge ? *edge : 0;
}

int link_pieces(velkor_model *model, periodicity_workspace *ws, const periodicity_record *record, int32_t is_face,
                history *h)
{
    periodicity_context *c = periodicity_of(model);
    const periodicity_association_list *best = ws->best_associations;
    for (int32_t a = 0; a < best->count; ++a) {
        const periodicity_piece_association &association = best->items[a];
        const int32_t e1 = edge_of_piece(ws, h->piece_edge_map, association.piece1);
        const int32_t e2 = edge_of_piece(ws, h->piece_edge_map, association.piece2);
        if (!e1 || !e2) {
            c->spec_failed = 1;  // a stretch whose edge is unknown
            return 0;
        }
        const int32_t d = association.piece1.from_slot > association.piece1.to_slot ? -1 : 1;
        const int32_t o = association.piece2.from_slot > association.piece2.to_slot ? -d : d;
        int status = 0;
        if (!is_face) {
            status = periodicity_link_edges(model, e1, 0, e2, 0, record->transform, record->transform_data, o, 1);
        } else {
            const int_hash *faces = ws->sides[0].records[association.piece1.record].faces;
            for (int32_t f = 1; status == 0 && f <= faces->count; ++f) {
                const int32_t f2 = map_value(h->a_to_b, faces->keys[f]);
                if (!f2) {
                    periodicity_note(model, kPeriodicityWarningVerbosity, "not linked face\n");
                    return -1;
                }
                status = periodicity_link_edges(model, e1, faces->keys[f], e2, f2, record->transform,
                                                record->transform_data, o, 1);
            }
        }
        if (status != 0) {
            c->spec_failed = 1;
            return 0;
        }
    }
    return 0;
}

}  // namespace

namespace {

// The faces of `set` without a partner: their count, and the last one in
// *free.  False when a face's partner is not in `others` or not paired back.
bool unpaired_faces(const int_hash *set, const int_map *to_other, const int_map *from_other, const int_hash *others,
                    int32_t *free, int32_t *count)
{
    *count = 0;
    for (int32_t i = 1; i <= set->count; ++i) {
        const int32_t partner = map_value(to_other, set->keys[i]);
        if (!partner) {
            *free = set->keys[i], ++*count;
        } else if (!int_hash_find(others, partner) || map_value(from_other, partner) != set->keys[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

int periodicity_face_by_elimination(const int_hash *a, const int_hash *b, const int_map *a_to_b, const int_map *b_to_a,
                                    int32_t *face_a, int32_t *face_b)
{
    int32_t free_a = 0, free_b = 0, count_a = 0, count_b = 0;
    if (!unpaired_faces(a, a_to_b, b_to_a, b, &free_a, &count_a) ||
        !unpaired_faces(b, b_to_a, a_to_b, a, &free_b, &count_b))
        return -1;
    if (count_a != 1 || count_b != 1) return 0;
    *face_a = free_a;
    *face_b = free_b;
    return 1;
}

int periodicity_read_history(velkor_model *model, const periodicity_record *record, int32_t is_face,
                             periodicity_workspace *ws)
{
    periodicity_context *c = periodicity_of(model);
    periodicity_note(model, kPeriodicityTraceVerbosity, "Read history phase 1 : write used_point\n");
    if (!covered(ws)) {
        c->spec_failed = 1;
        return 0;
    }
    history h;
    int status = 0;
    if (is_face) {
        status = pair_faces(model, ws, record, &h);
        if (status != 0 || c->spec_failed) return status;
    }
    const int32_t records = std::max(ws->sides[0].count + ws->sides[1].count, 1);
    h.piece_edge_map = triple_map_new(records);
    h.pieces = multimap_new_sized(kHistoryKeys, kHistoryKeys, kHistoryBucketsPerKey, kHistoryBucketsPerKey);
    h.origin = int_map_new(kSmallTable, kSmallTable);
    if (!h.piece_edge_map || !h.pieces || !h.origin) return -5;
    status = split_edges(model, ws, &h);
    if (status != 0 || c->spec_failed) return status;
    if (!h.harmonise) {
        status = link_pieces(model, ws, record, is_face, &h);
        if (status != 0)
            periodicity_note(model, 0, "Periodicity failure, cannot stock the periodicity information\n");
        return status;
    }
    if (++c->harmonise_passes > c->harmonise_pass_limit) {
        periodicity_note(model, kSplitFailureVerbosity, "fail in armonizing process : too much iteration\n");
        c->spec_failed = 1;
        return 0;
    }
    // The sides changed: run the recovery again on them.  It replaces the
    // workspace, which is not read again here.
    status = periodicity_recover_specification(model, is_face ? record : nullptr, is_face ? nullptr : record, -1);
    if (status != 0) c->spec_failed = 1;
    return status;
}
