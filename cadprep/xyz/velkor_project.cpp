// Projection of the end points of edge records and wires onto nearby
// curves, the identification of wire ends, the arc lengths along polylines
// and the sort of the candidates.
//
// The three operators share one walk: the candidates of a point (records
// within s through the proximity grid) sorted by distance; for each, the foot
// X on the candidate, and the back-projection of X onto the point's own
// records (and their neighbours), which must land at the point itself:
// otherwise the point lies along its own curve next to the candidate and is
// left alone.  The treatment of a point is then recorded in the status mark
// of its class.
#include <algorithm>
#include <cmath>

#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "cadprep/xyz/velkor_xyz_internal.h"
#include "common/geom.h"
#include "common/vec3.h"

using namespace velkor_xyz;

namespace {

constexpr int32_t kStepVerbosity = 20;
constexpr int32_t kMissVerbosity = 70;
constexpr int32_t kTraceVerbosity = 100;
// Work arrays: candidates (grown to a cell's id count plus the slack before
// the cell is searched), the set of curve classes projected onto, the
// orientations.
constexpr int32_t kCandidateRoom = 71;
constexpr int32_t kCandidateSlack = 5;
constexpr int32_t kProjectedBuckets = 11;
constexpr int32_t kOrientationRoom = 11;
// A face's edge array grows by this many slots to receive a split part.
constexpr int32_t kEdgeArrayGrowth = 7;
// A candidate of a shared curve farther than this share of the shorter of
// the point's curves and the candidate ends the treatment.
constexpr double kSharedCurveShare = 0.01;
// The back-foot must lie within min(this share of the best record's length,
// s) of the point along it.
constexpr double kArcShare = 0.3;
// Marks after the treatment of a point with candidates.
constexpr uint32_t kMarkAlongOwnCurve = VELKOR_CLASS_RETRY | VELKOR_CLASS_PROCESSED_REJECTED;
constexpr uint32_t kMarkTreated = VELKOR_CLASS_DONE | VELKOR_CLASS_PROCESSED;

// ---- Polylines --------------------------------------------------------------------------

// Segment k of a polyline of points first..last (0 outside it).
template <class Length>
double arc_length(int32_t first, int32_t last, int32_t i, double sa, int32_t j, double sb, Length segment)
{
    if (first >= last) return 0.0;
    auto length = [&](int32_t k) { return k >= first && k < last ? segment(k) : 0.0; };
    if (i == j) return (sb - sa) * length(i == last ? i - 1 : i);
    double a = (1.0 - sa) * length(i);
    for (int32_t k = i + 1; k < j; ++k) a += length(k);
    if (sb > 0.0) a += sb * length(j);
    return a;
}

// A record the walk measures against: an edge record or a wire.
struct polyline {
    velkor_edge *edge = nullptr;
    velkor_wire *wire = nullptr;

    int32_t first() const { return edge ? edge->first : wire->first; }
    int32_t last() const { return edge ? edge->last : wire->last; }
    int32_t start_point_id() const { return edge ? edge->start_point_id : wire->start_point_id; }
    int32_t end_point_id() const { return edge ? edge->end_point_id : wire->end_point_id; }
    double length() const { return edge ? edge->xyz_length : wire->xyz_length; }
    const double *xyz(int32_t i) const { return edge ? edge->points[i].xyz : wire->points[i].xyz; }
    double distance(const double p[3], double max, double *foot, int32_t *segment) const
    {
        return edge ? velkor_edge_point_distance(p, edge, max, foot, segment)
                    : velkor_wire_point_distance(p, wire, max, foot, segment);
    }
    double arc(int32_t i, double sa, int32_t j, double sb) const
    {
        return edge ? velkor_edge_arc_length(edge, i, sa, j, sb) : velkor_wire_arc_length(wire, i, sa, j, sb);
    }
    // The foot: point `segment` when it is the last one, else the point at
    // `fraction` of the segment.
    void foot(int32_t segment, double fraction, double out[3]) const
    {
        const double *a = xyz(segment);
        if (segment >= last()) {
            std::copy(a, a + 3, out);
            return;
        }
        const double *b = xyz(segment + 1);
        for (int k = 0; k < 3; ++k) out[k] = a[k] + fraction * (b[k] - a[k]);
    }
};

// ---- Work arrays --------------------------------------------------------------------------

// What the treatment of the points owns; freed with it.
struct projection_work {
    velkor_model *model = nullptr;
    double s = 0.0, s2 = 0.0;
    bool respect = false;
    int_hash *projected = nullptr;      // curve class ids projected onto, per point
    int_array *orientations = nullptr;  // (member id, orientation) pairs of a curve
    record_buffer<velkor_projection_candidate> candidates;

    explicit projection_work(velkor_model *m) : model(m)
    {
        s = sewing_tolerance(m);
        s2 = s * s;
        respect = respecting_required(m);
    }
    projection_work(const projection_work &) = delete;
    projection_work &operator=(const projection_work &) = delete;
    ~projection_work()
    {
        hash_free(projected);
        int_array_free(orientations);
    }

    bool make()
    {
        projected = int_hash_new_default(kProjectedBuckets);
        orientations = int_array_new(kOrientationRoom);
        return projected && orientations && candidates.reserve(kCandidateRoom);
    }

    // Room for every id of a cell before it is searched.
    bool room_for(const int_hash *cell)
    {
        return !cell || cell->count < candidates.room || candidates.reserve(cell->count + kCandidateSlack);
    }

    void add(double d2, void *record, int32_t segment, double fraction)
    {
        candidates[candidates.count++] = velkor_projection_candidate{d2, record, segment, fraction};
    }
};

const int_hash *cell_of(const velkor_model *model, const double xyz[3])
{
    return velkor_proximity_grid_cell_ids(model, velkor_proximity_grid_cell(model, xyz));
}

velkor_wire *wire_of(const velkor_model *model, int32_t id)
{
    const velkor_entity *entity = velkor_entity_of(model, id);
    return entity && entity->kind == VELKOR_ENTITY_WIRE ? static_cast<velkor_wire *>(entity->record) : nullptr;
}

void clear_point_marks(velkor_model *model)
{
    for (int32_t k = 1; k <= model->point_class_count; ++k)
        if (velkor_point_class *c = velkor_point_class_of(model, k)) c->flags &= ~(VELKOR_CLASS_DONE | VELKOR_CLASS_RETRY);
}

// ---- The point being treated ----------------------------------------------------------------

enum class operation {
    edge_points,  // ends of edge records onto edge records
    wire_points,  // ends of wires onto edge records
    wire_ends,    // ends of wires onto wires
};

struct treated_point {
    operation op;
    velkor_edge *edge = nullptr;  // the record of an edge end
    velkor_wire *wire = nullptr;  // the wire of a wire end
    int end = 0;                  // 0 start, 1 end
    int32_t point_id = 0;
    double xyz[3] = {0, 0, 0};
    bool along_own_curve = false;  // flag A: a back-foot landed away from the point

    polyline own() const { return polyline{edge, wire}; }
    uint32_t end_flag() const { return end == 0 ? VELKOR_WIRE_START_PROJECTED : VELKOR_WIRE_END_PROJECTED; }
};

velkor_point_class *class_of(const projection_work &w, const treated_point &p)
{
    return velkor_point_class_of(w.model, p.point_id);
}

// What the walk does after a candidate.
enum class next { candidate, stop };

// ---- Candidates ----------------------------------------------------------------------------

bool edge_candidate(const projection_work &w, const velkor_edge *e2, const velkor_edge *own)
{
    return sound(e2) && e2 != own && !(w.respect && (e2->flags & VELKOR_EDGE_REQUIRED));
}

// Step 2: the records within s of the point, sorted.  false when memory runs
// out.
bool gather_candidates(projection_work &w, const treated_point &p)
{
    w.candidates.count = 0;
    const int_hash *cell = cell_of(w.model, p.xyz);
    if (!cell) return true;
    if (!w.room_for(cell)) return false;
    for (int32_t k = 1; k <= cell->count; ++k) {
        const int32_t id = cell->keys[k];
        double foot = 0.0, d2 = HUGE_VAL;
        int32_t segment = 0;
        void *record = nullptr;
        if (p.op == operation::wire_ends) {
            velkor_wire *w2 = wire_of(w.model, id);
            if (!w2) continue;
            d2 = velkor_wire_point_distance(p.xyz, w2, w.s2, &foot, &segment);
            record = w2;
        } else {
            velkor_edge *e2 = velkor_edge_of(w.model, id);
            if (!edge_candidate(w, e2, p.edge)) continue;
            d2 = velkor_edge_point_distance(p.xyz, e2, w.s2, &foot, &segment);
            record = e2;
        }
        if (d2 <= w.s2) w.add(d2, record, segment, foot);
    }
    heapsort_candidates(w.candidates.count, w.candidates.data);
    return true;
}

// The shortest sound record at the point that is not an internal point.
double shortest_own_curve(const projection_work &w, const velkor_point_class *c)
{
    double shortest = HUGE_VAL;
    if (!c || !c->curves) return shortest;
    for (int32_t k = 1; k <= c->curves->count; ++k) {
        const velkor_edge *edge = velkor_edge_of(w.model, c->curves->keys[k]);
        if (sound(edge) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) shortest = std::min(shortest, edge->xyz_length);
    }
    return shortest;
}

// ---- Back-projection and arc test ------------------------------------------------------------

struct back_foot {
    polyline best;
    double distance2 = HUGE_VAL;
    int32_t segment = 0;
    double fraction = 0.0;

    void offer(const polyline &record, const double x[3], double max)
    {
        double foot = 0.0;
        int32_t seg = 0;
        const double d = record.distance(x, max, &foot, &seg);
        if (d < distance2) {
            best = record;
            distance2 = d;
            segment = seg;
            fraction = foot;
        }
    }
};

// Whether an edge record's end point classes both leave out the curve id.
bool away_from_curve(const velkor_model *model, const velkor_edge *edge, int32_t curve_id)
{
    for (int end = 0; end < 2; ++end) {
        const velkor_point_class *c = end_class(model, edge, end);
        if (c && c->curves && int_hash_find(c->curves, curve_id)) return false;
    }
    return true;
}

// Step 4.4: the back-projection of the foot X onto the point's own record
// and, in X's cell, the records the operation compares it with.
back_foot back_project(const projection_work &w, const treated_point &p, const polyline &target, const double x[3])
{
    back_foot b;
    b.offer(p.own(), x, w.s2);
    const int_hash *cell = cell_of(w.model, x);
    const velkor_point_class *c = class_of(w, p);
    for (int32_t k = 1; cell && k <= cell->count; ++k) {
        const int32_t id = cell->keys[k];
        if (p.op == operation::edge_points) {
            const velkor_edge *e3 = velkor_edge_of(w.model, id);
            if (!sound(e3) || !(e3->flags & VELKOR_EDGE_BOUNDARY) || e3->face == target.edge->face || e3 == p.edge ||
                !c || !int_hash_find(c->faces, e3->face->number))
                continue;
            b.offer(polyline{const_cast<velkor_edge *>(e3), nullptr}, x, w.s2);
            continue;
        }
        if (velkor_wire *other = wire_of(w.model, id)) {
            if (other != p.wire && other != target.wire) b.offer(polyline{nullptr, other}, x, w.s2);
        } else if (velkor_edge *e3 = velkor_edge_of(w.model, id)) {
            if (p.op == operation::wire_ends || away_from_curve(w.model, e3, target.edge->curve_id))
                b.offer(polyline{e3, nullptr}, x, w.s2);
        }
    }
    return b;
}

void trace_arc(const projection_work &w, const treated_point &p, const polyline &target, const back_foot &b,
               int32_t index, double a, const char *tag)
{
    if (p.op != operation::edge_points || !verbose(w.model, kTraceVerbosity)) return;
    velkor_info(w.model->session, " %s @%i -> %i (%i) (%i %i %i | %e %e %e) \n", tag, p.edge->face->number,
                target.edge->face->number, b.best.edge->face->number, b.best.first(), index, b.best.last(), a,
                b.best.length(), w.s);
}

// Step 4.5: whether the back-foot lies at the point.  Sets flag A when it
// lands farther along one of the point's curves.
bool back_foot_at_point(const projection_work &w, treated_point *p, const polyline &target, const back_foot &b,
                        int32_t index)
{
    const velkor_point_class *c = class_of(w, *p);
    const polyline &best = b.best;
    const bool at_start = c && velkor_point_class_of(w.model, best.start_point_id()) == c;
    const bool at_end = c && velkor_point_class_of(w.model, best.end_point_id()) == c;
    if (!at_start && !at_end) return false;
    const double L = std::min(kArcShare * best.length(), w.s);
    bool reject = true;
    if (at_start) {
        if (b.segment == best.first() && b.fraction < 0.5) {
            reject = false;
        } else {
            const double a = best.arc(best.first(), 0.0, b.segment, b.fraction);
            if (a < L) {
                reject = false;
                trace_arc(w, *p, target, b, index, a, "soa0");
            } else {
                p->along_own_curve = true;
            }
        }
    }
    if (!at_end) return !reject;
    if (b.segment == best.last() - 1 && b.fraction > 0.5) return true;
    const double a = best.arc(b.segment, b.fraction, best.last(), 0.0);
    if (a < L) {
        trace_arc(w, *p, target, b, index, a, "soa1");
        return true;
    }
    p->along_own_curve = true;
    return !reject;
}

// ---- Projection onto an edge record ------------------------------------------------------------

// Room for one more record in the face's edge array.
bool edge_room(velkor_face *face)
{
    if (face->edge_count < face->edges->slot_count) return true;
    const int32_t n = face->edges->slot_count + kEdgeArrayGrowth;
    return ptr_array_resize(face->edges, n) == n;
}

void set_class_mark(const velkor_model *model, int32_t curve_id, uint32_t mark)
{
    if (velkor_curve_class *c = velkor_curve_class_of(model, curve_id)) c->flags = mark;
}

bool at_very_end(const velkor_edge *r, int32_t segment, double fraction)
{
    return segment < r->first || (segment == r->first && fraction == 0.0) || segment > r->last - 1 ||
           (segment == r->last - 1 && fraction == 1.0);
}

// Splits every record of the candidate's curve at the point's foot and
// identifies the cut with the point; the new records make one curve.  0, or
// -5 when memory runs out (the records split before stay split).
int split_curve_at_point(projection_work &w, const treated_point &p, const velkor_curve_class *K, bool tracing)
{
    velkor_model *model = w.model;
    velkor_session *session = model->session;
    int_array *pairs = w.orientations;
    pairs->count = 0;
    const velkor_edge *reference = nullptr;
    for (int32_t i = 0; i < K->members->count; ++i) {
        const velkor_edge *r = velkor_edge_of(model, K->members->data[i]);
        if (!velkor_edge_live(r)) continue;
        const int32_t orientation = reference ? velkor_curve_orientation(r, reference) : 1;
        if (!reference) reference = r;
        if (!int_array_append(pairs, r->curve_id) || !int_array_append(pairs, orientation)) return -5;
    }
    velkor_edge *first_new = nullptr;
    for (int32_t i = 0; i + 1 < pairs->count; i += 2) {
        velkor_edge *r = velkor_edge_of(model, pairs->data[i]);
        const int32_t orientation = pairs->data[i + 1];
        if (!r || (r->flags & VELKOR_EDGE_DEGENERATED)) continue;
        double fraction = 0.0;
        int32_t segment = 0;
        const double d = velkor_edge_point_distance(p.xyz, r, HUGE_VAL, &fraction, &segment);
        if (tracing && K->live_face_count != 1)
            velkor_info(session, "  hot %i %i (%e %e %i (%i %i) %e %e (%i : %i %i))\n", r->curve_id, K->id, d, w.s2,
                        segment, r->first, r->last, fraction, r->xyz_length, orientation,
                        end_class(model, r, 0) ? end_class(model, r, 0)->id : 0,
                        end_class(model, r, 1) ? end_class(model, r, 1)->id : 0);
        if (tracing && d > w.s2) velkor_info(session, "hotpl (%e %e %i %e)\n", d, w.s2, segment, fraction);
        velkor_face *face = r->face;
        if (!edge_room(face)) return -5;
        velkor_edge *N = velkor_split_curve(r, segment, p.point_id, fraction, 0, orientation < 1 ? 1 : 0);
        if (!N) {
            // No member's foot is at its very start or end (checked before):
            // the split ran out of memory.
            if (tracing) velkor_info(session, "!!!!!!!!!!!g\n");
            return -5;
        }
        face->edges->slots[face->edge_count] = N;
        N->index = face->edge_count;
        face->edge_count += 1;
        set_class_mark(model, N->curve_id, 0);
        set_class_mark(model, r->curve_id, 0);
        if (!first_new) first_new = N;
        else if (velkor_merge_curve_classes(model, first_new->curve_id, N->curve_id) < 0) return -5;
    }
    return 0;
}

// Step 4.6 for an edge candidate e2 (edge and wire points).
int project_onto_edge(projection_work &w, treated_point *p, velkor_edge *e2, int32_t segment, next *after)
{
    velkor_model *model = w.model;
    velkor_session *session = model->session;
    const bool edges = p->op == operation::edge_points;
    const bool tracing = edges && verbose(model, kStepVerbosity);
    const int32_t own_face = edges ? p->edge->face->number : 0;
    *after = next::candidate;
    if (segment == e2->first || segment == e2->last - 1) {
        if (p->wire) p->wire->flags |= p->end_flag();
        const int32_t target = segment == e2->first ? e2->start_point_id : e2->end_point_id;
        return velkor_merge_points_collapsing_curves(model, p->point_id, target) < 0 ? -5 : 0;
    }
    if (e2->flags & VELKOR_EDGE_CLOSING) {
        if (tracing) velkor_info(session, " seamprojrej @%i->%i\n", own_face, e2->face->number);
        *after = next::stop;
        return 0;
    }
    if (e2->flags & (VELKOR_EDGE_REQUIRED | VELKOR_EDGE_INTERNAL_POINT)) {
        const int bit = (e2->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) ? 1 : 0;
        if (verbose(model, kStepVerbosity)) {
            if (edges && w.respect)
                velkor_info(session, " Rejecting projection on a required entity @%i->%i (%i) \n", own_face,
                            e2->face->number, bit);
            else if (edges)
                velkor_info(session, " projection on a required entity @%i->%i (%i) \n", own_face, e2->face->number, bit);
            else if (w.respect)
                velkor_info(session, " wRejecting projection on a required entity %i (%i) \n", e2->face->number, bit);
            else
                velkor_info(session, " wprojection on a required entity %i (%i) \n", e2->face->number, bit);
        }
        if (w.respect) {
            *after = next::stop;
            return 0;
        }
    }
    const velkor_curve_class *K = velkor_curve_class_of(model, e2->curve_id);
    if (!K) return 0;
    for (int32_t i = 0; i < K->members->count; ++i) {
        const velkor_edge *r = velkor_edge_of(model, K->members->data[i]);
        if (!velkor_edge_live(r)) continue;
        double fraction = 0.0;
        int32_t seg = 0;
        velkor_edge_point_distance(p->xyz, r, HUGE_VAL, &fraction, &seg);
        if (at_very_end(r, seg, fraction) || r->piece_count > 1) {
            if (tracing)
                velkor_info(session, "hotpla %i @%i->%i (%i)\n", p->point_id, own_face, e2->face->number,
                            K->live_face_count);
            return 0;
        }
    }
    if (K->live_face_count != 1) {
        if (tracing)
            velkor_info(session, "hotp %i @%i->%i (%i)\n", p->point_id, own_face, e2->face->number, K->live_face_count);
        if (int_hash_find(w.projected, K->id)) {
            if (tracing) velkor_info(session, "hotpabt @%i->%i (%i)\n", own_face, e2->face->number, K->live_face_count);
            return 0;
        }
        if (!int_hash_insert(w.projected, K->id)) return -5;
    }
    if (split_curve_at_point(w, *p, K, tracing) != 0) return -5;
    if (p->wire) {
        p->wire->flags |= p->end_flag();
        *after = next::stop;
    }
    return 0;
}

// Step 4.6 of the wire end identification: a foot on the first or last
// segment of the other wire merges the two ends.
int identify_with_wire(projection_work &w, const treated_point &p, const velkor_wire *w2, int32_t segment)
{
    int32_t target = 0;
    if (segment == w2->first) target = w2->start_point_id;
    else if (segment == w2->last - 1) target = w2->end_point_id;
    if (target == 0) return 0;
    return velkor_merge_points_collapsing_curves(w.model, p.point_id, target) < 0 ? -5 : 0;
}

// ---- The walk ----------------------------------------------------------------------------------

// Steps 2 to 5 for one point.  0 or -5.
int treat_point(projection_work &w, treated_point *p, uint32_t skip_mask)
{
    velkor_model *model = w.model;
    velkor_session *session = model->session;
    const velkor_point_class *c = class_of(w, *p);
    if (!c || !mark_allows(c->flags, skip_mask)) return 0;
    if (!gather_candidates(w, *p)) return -5;
    if (w.candidates.count == 0) return 0;
    int_hash_clear(w.projected);
    p->along_own_curve = false;
    const bool edges = p->op == operation::edge_points;
    const double shortest = edges ? shortest_own_curve(w, c) : HUGE_VAL;
    for (int32_t k = 0; k < w.candidates.count; ++k) {
        const velkor_projection_candidate candidate = w.candidates[k];
        const polyline target = p->op == operation::wire_ends
                                    ? polyline{nullptr, static_cast<velkor_wire *>(candidate.record)}
                                    : polyline{static_cast<velkor_edge *>(candidate.record), nullptr};
        c = class_of(w, *p);
        if (target.edge && c && int_hash_find(c->faces, target.edge->face->number)) continue;
        if (edges && live_faces(model, target.edge) > 1) {
            const double limit = kSharedCurveShare * std::min(shortest, target.edge->xyz_length);
            if (candidate.distance2 > limit * limit) {
                if (verbose(model, kStepVerbosity))
                    velkor_info(session, " nmsr : %e : %e %e \n", candidate.distance2, shortest * shortest,
                                target.edge->xyz_length * target.edge->xyz_length);
                break;
            }
        }
        // A wire of one segment is its own candidate at its other end too:
        // that would close it on itself.
        if (target.wire && target.wire == p->wire && target.wire->last - target.wire->first < 2) continue;
        double x[3];
        target.foot(candidate.segment, candidate.fraction, x);
        const back_foot b = back_project(w, *p, target, x);
        if (b.distance2 > w.s2) {
            if (verbose(model, kMissVerbosity)) {
                if (edges) velkor_info(session, "no invp %i %e\n", b.best.edge->face->number, b.distance2);
                else velkor_info(session, "no winvp %i %e\n", b.best.wire ? b.best.wire->curve_id : 0, b.distance2);
            }
            break;
        }
        if (!back_foot_at_point(w, p, target, b, k)) break;
        next after = next::candidate;
        const int status = target.wire ? identify_with_wire(w, *p, target.wire, candidate.segment)
                                       : project_onto_edge(w, p, target.edge, candidate.segment, &after);
        if (status != 0) return status;
        if (after == next::stop) break;
    }
    if (velkor_point_class *treated = velkor_point_class_of(model, p->point_id))
        treated->flags = p->along_own_curve ? kMarkAlongOwnCurve : kMarkTreated;
    return 0;
}

treated_point edge_end(velkor_edge *edge, int end)
{
    treated_point p;
    p.op = operation::edge_points;
    p.edge = edge;
    p.end = end;
    p.point_id = end == 0 ? edge->start_point_id : edge->end_point_id;
    const double *xyz = end_point(edge, end).xyz;
    std::copy(xyz, xyz + 3, p.xyz);
    return p;
}

treated_point wire_end(operation op, velkor_wire *wire, int end)
{
    treated_point p;
    p.op = op;
    p.wire = wire;
    p.end = end;
    p.point_id = end == 0 ? wire->start_point_id : wire->end_point_id;
    const double *xyz = wire->points[end == 0 ? wire->first : wire->last].xyz;
    std::copy(xyz, xyz + 3, p.xyz);
    return p;
}

// The wire operations: every wire end (the ends already projected left out
// of the projection), skip mask 1.
int treat_wire_ends(velkor_model *model, operation op)
{
    projection_work w(model);
    if (!w.make()) return -5;
    int status = 0;
    if (std::isinf(w.s2)) return 0;
    for (int32_t i = 0; i < model->wire_count && status == 0; ++i) {
        velkor_wire *wire = velkor_model_wire(model, i);
        if (!wire || wire->first > wire->last) continue;
        for (int end = 0; end < 2 && status == 0; ++end) {
            treated_point p = wire_end(op, wire, end);
            if (op == operation::wire_points && (wire->flags & p.end_flag())) continue;
            status = treat_point(w, &p, VELKOR_CLASS_PROCESSED_REJECTED);
        }
    }
    clear_point_marks(model);
    return status;
}

}  // namespace

// ---- Sort and arc lengths ------------------------------------------------------------------------

void heapsort_candidates(int n, velkor_projection_candidate *records)
{
    bottom_up_heapsort(n, records, [](const velkor_projection_candidate &r) { return r.distance2; });
}

double velkor_edge_arc_length(const velkor_edge *edge, int32_t i, double sa, int32_t j, double sb)
{
    return arc_length(edge->first, edge->last, i, sa, j, sb,
                      [edge](int32_t k) { return vec3_dist(edge->points[k].xyz, edge->points[k + 1].xyz); });
}

double velkor_wire_arc_length(const velkor_wire *wire, int32_t i, double sa, int32_t j, double sb)
{
    return arc_length(wire->first, wire->last, i, sa, j, sb,
                      [wire](int32_t k) { return vec3_dist(wire->points[k].xyz, wire->points[k + 1].xyz); });
}

double velkor_edge_uv_arc_length(const velkor_edge *edge, int32_t i, double sa, int32_t j, double sb)
{
    return arc_length(edge->first, edge->last, i, sa, j, sb, [edge](int32_t k) {
        const double *a = edge->points[k].uv, *b = edge->points[k + 1].uv;
        return std::hypot(b[0] - a[0], b[1] - a[1]);
    });
}

// ---- Operators --------------------------------------------------------------------------------------

int velkor_project_points_on_curves(velkor_model *model, uint32_t skip_mask)
{
    projection_work w(model);
    if (!w.make()) return -5;
    if (std::isinf(w.s2)) return 0;
    int status = 0;
    for (int32_t f = 0; f < model->face_count && status == 0; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face) continue;
        // Records made by the splits join the array and are treated in turn.
        for (int32_t e = 0; e < face->edge_count && status == 0; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            if (!sound(edge) || (w.respect && (edge->flags & VELKOR_EDGE_REQUIRED)) || edge->first > edge->last)
                continue;
            for (int end = 0; end < 2 && status == 0; ++end) {
                treated_point p = edge_end(edge, end);
                status = treat_point(w, &p, skip_mask);
            }
        }
    }
    clear_point_marks(model);
    return status;
}

int velkor_project_wire_points_on_curves(velkor_model *model)
{
    return treat_wire_ends(model, operation::wire_points);
}

int velkor_identify_wire_ends(velkor_model *model)
{
    return treat_wire_ends(model, operation::wire_ends);
}
