// The join of two edge records of a face, the merging of CAD edges at
// straight two-curve vertices, and the collapse of false closed curves.
#include <cmath>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

constexpr int OK = 0;
constexpr int NO_MEMORY = -5;

// Buckets of the working map of the edge merging (curve class -> records).
constexpr int32_t kCurveCountBuckets = 11;
// Two curves continue straight when the angle between their first segments
// at the vertex is within about 10 degrees of 180: u . w < -cos(10) |u| |w|.
constexpr double kStraightCosine = 0.9848;
// A curve whose ends are one point is false when L^2 <= 2 c^2 (chord c at
// least L / sqrt(2)).
constexpr double kFalseClosedRatio = 2.0;

constexpr int32_t kTraceVerbosity = 100;
constexpr int32_t kInfoVerbosity = 20;

bool verbose(const velkor_model *model, int32_t level) { return velkor_verbose(model->session, level); }

// ---- Join of two records ------------------------------------------------------------------

// The ends of a and b that meet: the end of a (0 start, 1 end) and of b.
struct joint {
    int32_t a_end, b_end;
};

int32_t uv_class_id(const velkor_face *face, int32_t uv_id)
{
    const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id);
    return c ? c->id : 0;
}

using velkor_uv::end_point_id;
using velkor_uv::end_uv_id;
uint32_t end_required_bit(int32_t end) { return end == 0 ? VELKOR_EDGE_START_REQUIRED : VELKOR_EDGE_END_REQUIRED; }
uint32_t end_tagged_bit(int32_t end) { return end == 0 ? VELKOR_EDGE_START_TAGGED : VELKOR_EDGE_END_TAGGED; }

// The joint of a and b by uv-point class ids, in the order start-start,
// start-end, end-start, end-end; false when they share no end.
bool find_joint(const velkor_edge *a, const velkor_edge *b, joint *out)
{
    for (int32_t ea = 0; ea < 2; ++ea)
        for (int32_t eb = 0; eb < 2; ++eb) {
            const int32_t ca = uv_class_id(a->face, end_uv_id(a, ea));
            if (ca != 0 && ca == uv_class_id(b->face, end_uv_id(b, eb))) {
                *out = joint{ea, eb};
                return true;
            }
        }
    return false;
}

int32_t valid_points(const velkor_edge *e) { return e->last >= e->first ? e->last - e->first + 1 : 0; }

// What the joined record will hold, allocated before anything is given up.
struct join_arrays {
    velkor_point *points;
    velkor_edge_piece *pieces;
    int32_t point_count, piece_room;
};

bool allocate_join_arrays(const velkor_edge *a, const velkor_edge *b, join_arrays *arrays)
{
    arrays->point_count = valid_points(a) + valid_points(b);
    arrays->piece_room = a->piece_count + b->piece_count;
    const size_t points = static_cast<size_t>(arrays->point_count > 0 ? arrays->point_count : 1);
    const size_t pieces = static_cast<size_t>(arrays->piece_room > 0 ? arrays->piece_room : 1);
    arrays->points = static_cast<velkor_point *>(norvane_calloc(points, sizeof(velkor_point)));
    arrays->pieces = static_cast<velkor_edge_piece *>(norvane_calloc(pieces, sizeof(velkor_edge_piece)));
    if (arrays->points && arrays->pieces) return true;
    norvane_free(arrays->points);
    norvane_free(arrays->pieces);
    return false;
}

// Record attributes of steps 3 and 4 of the join.
void set_join_attributes(velkor_edge *n, const velkor_edge *a, const velkor_edge *b, const joint &j)
{
    const int32_t a_far = 1 - j.a_end, b_far = 1 - j.b_end;
    n->initial_id = 0;
    n->failure_counter = static_cast<uint8_t>(a->failure_counter + b->failure_counter);
    n->flags = (a->flags & (VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_DEGENERATED)) | VELKOR_EDGE_NOT_ON_CURVE;
    if ((a->flags | b->flags) & VELKOR_EDGE_DISCRETIZATION_FAILED) n->flags |= VELKOR_EDGE_DISCRETIZATION_FAILED;
    n->start_point_id = end_point_id(a, a_far);
    n->start_uv_id = end_uv_id(a, a_far);
    n->end_point_id = end_point_id(b, b_far);
    n->end_uv_id = end_uv_id(b, b_far);
    if (a->flags & end_tagged_bit(a_far)) n->flags |= VELKOR_EDGE_START_TAGGED;
    if (b->flags & end_tagged_bit(b_far)) n->flags |= VELKOR_EDGE_END_TAGGED;
    n->curve_id = a->curve_id;
    n->component_id = a->component_id;
}

// The joined record's CAD edge is a copy of A's, whose orientation says how
// the face's loop walks A's points. When A is read reversed the joined points
// run against A's, so the loop walks them the other way: the copy's
// orientation is turned over (an unknown orientation, 0, stays unknown).
int turn_orientation_over(velkor_edge *n)
{
    int32_t o = 0;
    if (!n->cad_edge || norvane_cad_edge_get_orientation(n->cad_edge, &o) != OK || (o != 1 && o != -1)) return OK;
    return norvane_cad_edge_set_orientation(n->cad_edge, -o);
}

// A is read reversed when the joint is its start, B when the joint is its end.
void copy_points(velkor_point *out, const velkor_edge *e, bool reversed)
{
    const int32_t n = valid_points(e);
    for (int32_t k = 0; k < n; ++k) out[k] = e->points[reversed ? e->last - k : e->first + k];
}

// Moves the pieces of e into `out` from position *count, mapped onto the
// joined numbering (shifted by `offset`); pieces left without a segment are
// dropped (their clone deleted).
void move_pieces(velkor_edge *e, bool reversed, int32_t offset, velkor_edge_piece *out, int32_t *count)
{
    for (int32_t i = 0; i < e->piece_count; ++i) {
        velkor_edge_piece &p = e->pieces[reversed ? e->piece_count - 1 - i : i];
        const int32_t lo = p.first < e->first ? e->first : p.first;
        const int32_t hi = p.last > e->last ? e->last : p.last;
        int32_t first = reversed ? e->last - hi : lo - e->first;
        int32_t last = reversed ? e->last - lo : hi - e->first;
        first += offset;
        last += offset;
        if (last <= first) {
            norvane_cad_edge_delete(p.cad_edge);
        } else {
            out[*count] = velkor_edge_piece{p.cad_edge, first, last};
            ++*count;
        }
        p = velkor_edge_piece{};
    }
    norvane_free(e->pieces);
    e->pieces = nullptr;
    e->piece_count = 0;
}

// ---- Merging of CAD edges ----------------------------------------------------------------------

int32_t curve_class_id(const velkor_model *model, int32_t curve_id)
{
    const velkor_curve_class *c = velkor_curve_class_of(model, curve_id);
    return c ? c->id : 0;
}

int32_t point_class_id(const velkor_model *model, int32_t point_id)
{
    const velkor_point_class *c = velkor_point_class_of(model, point_id);
    return c ? c->id : 0;
}

velkor_edge *live_edge(const velkor_model *model, int32_t curve_id)
{
    velkor_edge *e = velkor_edge_of(model, curve_id);
    return velkor_edge_live(e) ? e : nullptr;
}

// Whether the curve lies on a face named by an input periodicity
// specification.
bool curve_on_periodic_face(const velkor_edge *e)
{
    const velkor_model *model = e->face->model;
    if (!model->periodicity) return false;
    const velkor_curve_class *c = velkor_curve_class_of(model, e->curve_id);
    if (!c || !c->faces) return false;
    for (int32_t k = 1; k <= c->faces->count; ++k)
        if (velkor_face_in_periodicity(velkor_model_face(model, c->faces->keys[k] - 1))) return true;
    return false;
}

// Step 1: with tags respected, every piece of the point's records has one tag.
bool tags_agree(const velkor_model *model, const velkor_point_class *p)
{
    if (!(model->session->options.entity_flags & VELKOR_ENTITY_TAGS_RESPECT)) return true;
    int32_t reference = 0;
    bool agree = true;
    for (int32_t k = 1; k <= p->curves->count; ++k) {
        const velkor_edge *e = live_edge(model, p->curves->keys[k]);
        if (!e) continue;
        for (int32_t i = 0; i < e->piece_count; ++i) {
            int32_t tag = 0;
            if (!e->pieces[i].cad_edge || norvane_cad_edge_get_tag(e->pieces[i].cad_edge, &tag) != OK) continue;
            if (reference == 0) {
                reference = tag;
            } else if (tag != reference) {
                if (verbose(model, kTraceVerbosity)) velkor_info(model->session, "  tag rej : %i %i\n", reference, tag);
                agree = false;
            }
        }
    }
    return agree;
}

// Step 2: whether the point's records may be merged (1, else 0; -5 when the
// working map cannot grow); n the number of records of each of its two
// curves.
int survey_fits(const velkor_model *model, const velkor_point_class *p, int_map *counts, int32_t *n)
{
    const bool respect_required = (model->session->options.entity_flags & VELKOR_ENTITY_REQUIRED_RESPECT) != 0;
    constexpr uint32_t kUnfit = VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_INTERNAL_POINT | VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    int_hash_clear(counts);
    bool fits = true, first = true, counted = true;
    uint32_t boundary = 0;
    for (int32_t k = 1; k <= p->curves->count; ++k) {
        const int32_t id = p->curves->keys[k];
        const velkor_entity *entity = velkor_entity_of(model, id);
        if (!entity || !entity->record) continue;
        if (entity->kind == VELKOR_ENTITY_WIRE) {
            if (int_map_increment(counts, curve_class_id(model, id)) == 0) counted = false;
            continue;
        }
        const velkor_edge *e = live_edge(model, id);
        if (!e) continue;
        if (int_map_increment(counts, curve_class_id(model, id)) == 0) counted = false;
        if (first) boundary = e->flags & VELKOR_EDGE_BOUNDARY;
        first = false;
        if ((e->flags & VELKOR_EDGE_BOUNDARY) != boundary || (e->flags & kUnfit)) fits = false;
        if (respect_required && (e->flags & VELKOR_EDGE_REQUIRED)) fits = false;
        if (point_class_id(model, e->start_point_id) == point_class_id(model, e->end_point_id)) fits = false;
        if (velkor_edge_in_periodicity(e) || curve_on_periodic_face(e)) fits = false;
    }
    if (!counted) return NO_MEMORY;
    if (!fits || counts->count != 2) return 0;
    const int32_t first_count = counts->values[1], second_count = counts->values[2];
    *n = first_count;
    return first_count == second_count ? 1 : 0;
}

const double *joint_neighbour(const velkor_edge *e, int32_t end, const double **at)
{
    const int32_t i = end == 0 ? e->first : e->last;
    const int32_t next = end == 0 ? i + 1 : i - 1;
    *at = e->points[i].xyz;
    return e->points[next].xyz;
}

// Step 3: the number of record pairs of one face that continue straight.
int32_t straight_pairs(const velkor_model *model, const velkor_point_class *p)
{
    int32_t straight = 0;
    for (int32_t k = 1; k <= p->curves->count; ++k) {
        const velkor_edge *a = live_edge(model, p->curves->keys[k]);
        if (!a) continue;
        for (int32_t l = k + 1; l <= p->curves->count; ++l) {
            const velkor_edge *b = live_edge(model, p->curves->keys[l]);
            if (!b || b->face != a->face) continue;
            joint j{};
            if (!find_joint(a, b, &j)) {
                if (verbose(model, kTraceVerbosity))
                    velkor_info(model->session, "  trej : %i-%i %i-%i\n", uv_class_id(a->face, a->start_uv_id),
                                uv_class_id(a->face, a->end_uv_id), uv_class_id(b->face, b->start_uv_id),
                                uv_class_id(b->face, b->end_uv_id));
                break;
            }
            if ((a->flags & end_tagged_bit(j.a_end)) || (b->flags & end_tagged_bit(j.b_end))) {
                if (verbose(model, kTraceVerbosity))
                    velkor_info(model->session, "  tag rej2 : %i-%i %i-%i\n", (a->flags & VELKOR_EDGE_START_TAGGED) ? 1 : 0,
                                (a->flags & VELKOR_EDGE_END_TAGGED) ? 1 : 0, (b->flags & VELKOR_EDGE_START_TAGGED) ? 1 : 0,
                                (b->flags & VELKOR_EDGE_END_TAGGED) ? 1 : 0);
                break;
            }
            if (a->last <= a->first || b->last <= b->first) continue;
            const double *pa = nullptr, *pb = nullptr;
            const double *na = joint_neighbour(a, j.a_end, &pa), *nb = joint_neighbour(b, j.b_end, &pb);
            double dot = 0.0, uu = 0.0, ww = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double u = na[c] - pa[c], w = nb[c] - pb[c];
                dot += u * w;
                uu += u * u;
                ww += w * w;
            }
            if (dot < -kStraightCosine * std::sqrt(uu) * std::sqrt(ww)) ++straight;
        }
    }
    return straight;
}

// The point class at the end of e that is not p.
int32_t far_point_class(const velkor_model *model, const velkor_edge *e, int32_t p)
{
    const int32_t s = point_class_id(model, e->start_point_id);
    return s != p ? s : point_class_id(model, e->end_point_id);
}

// The two curves at the point: K1 with its far point class F1, K2 with F2.
struct merge_plan {
    int32_t k1, f1, k2, f2;
};

merge_plan plan_merge(const velkor_model *model, const velkor_point_class *p)
{
    merge_plan plan{};
    for (int32_t k = 1; k <= p->curves->count; ++k) {
        const velkor_edge *e = live_edge(model, p->curves->keys[k]);
        if (!e) continue;
        const int32_t c = curve_class_id(model, e->curve_id);
        if (plan.k1 == 0) {
            plan.k1 = c;
            plan.f1 = far_point_class(model, e, p->id);
        } else if (c != plan.k1) {
            plan.k2 = c;
            plan.f2 = far_point_class(model, e, p->id);
            break;
        }
    }
    return plan;
}

void replace_in_curve_set(const velkor_model *model, int32_t point_class, const velkor_edge *a, const velkor_edge *b,
                          int32_t joined)
{
    velkor_point_class *f = velkor_point_class_of(model, point_class);
    if (!f || !f->curves) return;
    int_hash_remove(f->curves, a->curve_id);
    int_hash_remove(f->curves, b->curve_id);
    int_hash_insert(f->curves, joined);  // room was freed just above
}

void remove_from_uv_lists(const velkor_edge *n, const velkor_edge *old)
{
    for (int32_t end = 0; end < 2; ++end) {
        velkor_uv_point_class *c = velkor_uv_point_class_of(n->face, end_uv_id(old, end));
        if (!c || !c->edges) continue;
        int_array_remove(c->edges, old->curve_id);
        int_array_remove(c->edges, n->curve_id);
    }
}

// The joined record is listed at its own two ends only: the joint is no end
// of it any more.
void list_at_ends(const velkor_edge *n)
{
    for (int32_t end = 0; end < 2; ++end) {
        velkor_uv_point_class *c = velkor_uv_point_class_of(n->face, end_uv_id(n, end));
        if (c && c->edges) int_array_append(c->edges, n->curve_id);  // room was freed by the removals
    }
}

// Step 5.2 to 5.5 for the joined record n of a and b.
void record_merge(velkor_model *model, velkor_edge *n, velkor_edge *a, velkor_edge *b, int32_t k1, const merge_plan &plan)
{
    const int32_t kept = curve_class_id(model, a->curve_id) == k1 ? a->curve_id : b->curve_id;
    const int32_t dropped = kept == a->curve_id ? b->curve_id : a->curve_id;
    // The entry of the kept id is re-used for n; the other one is released.
    if (velkor_entity *entity = velkor_entity_of(model, kept)) {
        entity->record = n;
        entity->kind = VELKOR_ENTITY_EDGE;
    }
    if (model->entities && dropped > 0 && dropped < model->entities->slot_count) {
        norvane_free(model->entities->slots[dropped]);
        model->entities->slots[dropped] = nullptr;
    }
    n->curve_id = kept;
    replace_in_curve_set(model, plan.f1, a, b, kept);
    replace_in_curve_set(model, plan.f2, a, b, kept);
    remove_from_uv_lists(n, a);
    remove_from_uv_lists(n, b);
    list_at_ends(n);
    velkor_edge_free(a);
    velkor_edge_free(b);
}

// Step 5: false when a join fails, which ends the whole operation.
bool merge_at_point(velkor_model *model, velkor_point_class *p)
{
    const merge_plan plan = plan_merge(model, p);
    if (plan.f1 == plan.f2) return true;
    if (plan.k2 == 0 || plan.f1 == p->id || plan.f2 == p->id) {
        velkor_error(model->session, "ouchcccsc! \n");
        return true;
    }
    for (int32_t k = 1; k <= p->curves->count; ++k) {
        velkor_edge *a = live_edge(model, p->curves->keys[k]);
        if (!a) continue;
        velkor_edge *b = nullptr;
        for (int32_t l = k + 1; l <= p->curves->count && !b; ++l) {
            velkor_edge *e = live_edge(model, p->curves->keys[l]);
            if (e && e->face == a->face) b = e;
        }
        if (!b) continue;
        velkor_edge *n = velkor_face_merge_two_edges(a, b);
        if (!n) return false;
        record_merge(model, n, a, b, plan.k1, plan);
    }
    p->id = 0;
    return true;
}

}  // namespace

// ---- Interface -----------------------------------------------------------------------------------

velkor_edge *velkor_join_two_edges(velkor_edge *a, velkor_edge *b)
{
    if (!a || !b || a->face != b->face) return nullptr;
    joint j{};
    if (!find_joint(a, b, &j)) return nullptr;
    if ((a->flags & end_required_bit(j.a_end)) || (b->flags & end_required_bit(j.b_end))) return nullptr;
    velkor_edge *n = velkor_edge_new(a->face, a->cad_edge);
    if (!n) return nullptr;
    const bool a_reversed = j.a_end == 0, b_reversed = j.b_end == 1;
    if (a_reversed && turn_orientation_over(n) != OK) {
        velkor_edge_free(n);
        return nullptr;
    }
    join_arrays arrays{};
    if (!allocate_join_arrays(a, b, &arrays)) {
        velkor_edge_free(n);
        return nullptr;
    }
    norvane_cad_edge_delete(a->cad_edge);
    norvane_cad_edge_delete(b->cad_edge);
    a->cad_edge = b->cad_edge = nullptr;
    set_join_attributes(n, a, b, j);

    copy_points(arrays.points, a, a_reversed);
    copy_points(arrays.points + valid_points(a), b, b_reversed);
    norvane_free(n->points);
    n->points = arrays.points;
    n->point_capacity = arrays.point_count;
    n->first = 0;
    n->last = arrays.point_count - 1;

    for (int32_t i = 0; i < n->piece_count; ++i) norvane_cad_edge_delete(n->pieces[i].cad_edge);
    norvane_free(n->pieces);
    n->pieces = arrays.pieces;
    n->piece_count = 0;
    const int32_t a_points = valid_points(a);
    move_pieces(a, a_reversed, 0, n->pieces, &n->piece_count);
    move_pieces(b, b_reversed, a_points, n->pieces, &n->piece_count);
    velkor_edge_compute_lengths(n);
    return n;
}

velkor_edge *velkor_face_merge_two_edges(velkor_edge *a, velkor_edge *b)
{
    velkor_edge *n = velkor_join_two_edges(a, b);
    if (!n) return nullptr;
    velkor_face *face = a->face;
    void **slots = face->edges->slots;
    n->index = a->index;
    slots[a->index] = n;
    const int32_t last = face->edge_count - 1;
    if (b->index != last) {
        velkor_edge *moved = static_cast<velkor_edge *>(slots[last]);
        slots[b->index] = moved;
        if (moved) moved->index = b->index;
    }
    slots[last] = nullptr;
    face->edge_count = last;
    return n;
}

int velkor_merge_cad_edges(velkor_model *model)
{
    int_map *counts = int_map_new(kCurveCountBuckets, kCurveCountBuckets);
    if (!counts) return NO_MEMORY;
    int32_t merges = 0;
    int status = OK;
    for (int32_t id = 1; id <= model->point_class_count; ++id) {
        velkor_point_class *p = velkor_point_class_of(model, id);
        if (!p || p->id == 0 || p->id != id || !p->curves) continue;
        if (!tags_agree(model, p)) continue;
        int32_t n = 0;
        const int fits = survey_fits(model, p, counts, &n);
        if (fits == NO_MEMORY) {
            status = NO_MEMORY;
            break;
        }
        if (fits == 0) continue;
        const int32_t straight = straight_pairs(model, p);
        if (straight != n) {
            if (verbose(model, kTraceVerbosity)) velkor_info(model->session, "  arej : %i %i \n", straight, n);
            continue;
        }
        ++merges;
        if (!merge_at_point(model, p)) break;
    }
    if (verbose(model, kInfoVerbosity)) velkor_info(model->session, "  number of merge : %i\n", merges);
    int_map_free(counts);
    return status;
}

int velkor_collapse_false_closed_curves(velkor_model *model)
{
    int32_t collapsed = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        for (int32_t i = 0; i < face->edge_count; ++i) {
            velkor_edge *e = velkor_face_edge(face, i);
            if (!velkor_edge_live(e) || (e->flags & (VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_INTERNAL_POINT))) continue;
            if (e->last < e->first) continue;
            const int32_t c = point_class_id(model, e->start_point_id);
            if (c == 0 || c != point_class_id(model, e->end_point_id)) continue;
            const double *p = e->points[e->first].xyz, *q = e->points[e->last].xyz;
            const double chord2 = (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) + (q[2] - p[2]) * (q[2] - p[2]);
            const double length2 = e->xyz_length * e->xyz_length;
            if (length2 > kFalseClosedRatio * chord2) continue;
            if (verbose(model, kInfoVerbosity))
                velkor_info(model->session, "csc @%i (%i) : %e %e \n", face->number, c, length2, chord2);
            if (!velkor_try_collapse_curve(e)) continue;
            if (velkor_collapse_curve_everywhere(e) == NO_MEMORY) return NO_MEMORY;
            ++collapsed;
        }
    }
    if (collapsed > 0 && verbose(model, kInfoVerbosity)) velkor_info(model->session, "Filtered %i csc \n", collapsed);
    return OK;
}
