// The closing passes along the sides of a face's surface range: walking the
// side list of one direction in key order, the domain's boundary runs along
// a side line between two consecutive records where the loop is left open
// there; the two points are joined by the edge already on the line or by a
// new closing edge.  On a periodic surface an edge found on the wrong copy
// of the seam is moved across by one period first, and the closing edges of
// the two copies are made one curve.  Also the segment edges themselves.
#include <algorithm>
#include <cmath>

#include "cadprep/uv/velkor_closing.h"
#include "cadprep/uv/velkor_closing_internal.h"
#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/uv/velkor_uv_internal.h"

using namespace velkor_uv;

namespace {

// A segment shorter than this share of the face's uv size is refused.
constexpr double kShortestSegment = 1e-8;

// A new segment edge (status 0 with the record or null when refused, -5).
int make_segment_edge(velkor_face *face, const double a[2], const double b[2], velkor_edge **out)
{
    *out = nullptr;
    velkor_session *session = session_of(face);
    velkor_model *model = face->model;
    if (verbose(face, kDetail)) velkor_info(session, "INSERTING (%e, %e) -> (%e, %e) seg\n", a[0], a[1], b[0], b[1]);
    const double shortest = face->uv_size * kShortestSegment;
    if (face->uv_size != HUGE_VAL && dist2_2d(a, b) < shortest * shortest) {
        if (verbose(face, kDetail)) velkor_info(session, "REJECTED\n");
        return 0;
    }
    // Room in the face first: once the record has classes it must be owned
    // by the face, whatever happens next.
    if (velkor_face_reserve_edge(face) != 0) return kNoMemory;
    norvane_cad_edge *segment = norvane_cad_edge_new_segment(nullptr, 0, a, b);
    if (!segment) {
        // The segment is refused for ends that are not finite or coincide
        // (its length, computed as here, not a positive number); between
        // two other ends, memory ran out.
        const double d2 = dist2_2d(a, b);
        return d2 > 0.0 && std::isfinite(d2) ? kNoMemory : 0;
    }
    velkor_edge *edge = velkor_edge_new(face, segment);
    double tmin = 0.0, tmax = 0.0;
    const int range = norvane_cad_edge_get_range(segment, &tmin, &tmax);
    if (edge) {
        // The record stands for no input edge: its clones are their own
        // originals, not the segment deleted below.
        norvane_cad_edge_set_original_geometry(edge->cad_edge, nullptr);
        for (int32_t p = 0; p < edge->piece_count; ++p)
            norvane_cad_edge_set_original_geometry(edge->pieces[p].cad_edge, nullptr);
    }
    norvane_cad_edge_delete(segment);
    if (!edge) return kNoMemory;
    const int status = range == 0 ? velkor_discretize_edge(edge, tmin, tmax) : range;
    if (status != 0 || edge->last <= edge->first) {
        velkor_edge_free(edge);
        return status == kNoMemory ? kNoMemory : 0;
    }
    edge->curve_id = velkor_new_curve_class(model, edge);
    if (edge->curve_id) edge->start_point_id = velkor_new_point_class(model, edge);
    if (edge->start_point_id) edge->end_point_id = velkor_new_point_class(model, edge);
    if (edge->end_point_id) edge->start_uv_id = velkor_new_uv_point_class(edge);
    if (edge->start_uv_id) edge->end_uv_id = velkor_new_uv_point_class(edge);
    if (verbose(face, kTrace))
        velkor_info(session, "        (%i, %i) -> (%i, %i) \n", edge->start_uv_id, edge->start_point_id, edge->end_uv_id,
                    edge->end_point_id);
    velkor_face_append_edge(face, edge);
    if (!edge->end_uv_id) {
        velkor_remove_edge(edge);
        return kNoMemory;
    }
    if (velkor_proximity_grid_insert_edge(edge) != 0) return kNoMemory;
    *out = edge;
    return 0;
}

}  // namespace

velkor_edge *velkor_face_add_segment_edge(velkor_face *face, const double a[2], const double b[2])
{
    velkor_edge *edge = nullptr;
    make_segment_edge(face, a, b, &edge);
    return edge;
}

namespace velkor_closing {

namespace {

// The state of one pass.
struct pass {
    closing_state *st;
    int d;          // direction: 0 u, 1 v
    double p;       // the direction's period, 0 when not periodic
    bool sync;      // the records at both ends carry both sides
    int32_t cb[2];  // the last step joined its records on that side
    int32_t curve[2];       // remembered curve id per side
    int32_t at_i[2], at_j[2];  // remembered point ids per side
    int status;     // -5 or 0
};

enum step_end { kStepNext, kStepAgain, kStepStop, kStepRefused, kStepNoMemory };

closing_list &list_of(pass &ps) { return ps.st->list[ps.d]; }

// A record of the list, or an empty one beyond its end.
closing_record *at(pass &ps, int32_t i)
{
    closing_list &list = list_of(ps);
    return i >= 0 && i < list.count ? &list.records[i] : nullptr;
}

bool filled(const closing_record *r)
{
    return r && (has_class(*r, 0) || has_class(*r, 1) || r->corner[0] || r->corner[1]);
}

char axis(const pass &ps) { return ps.d == 0 ? 'u' : 'v'; }
bool tracing(const pass &ps) { return velkor_verbose(ps.st->session, kTrace); }

int32_t loop_ends(const pass &ps, const closing_record *r, int k)
{
    return r && has_class(*r, k) ? velkor_uv_point_class_count_marked(ps.st->face, r->class_id[k]) : 0;
}

const velkor_uv_point_class *class_at(const pass &ps, int32_t uv_id)
{
    return velkor_uv_point_class_of(ps.st->face, uv_id);
}

// Step 1: the first and last records of the walk.
void find_ends(pass &ps, int32_t *s, int32_t *e)
{
    closing_list &list = list_of(ps);
    velkor_session *session = ps.st->session;
    auto search = [&](auto takes) {
        *s = *e = -1;
        for (int32_t i = 0; i < list.count; ++i)
            if (takes(list.records[i])) {
                if (*s < 0) *s = i;
                *e = i;
            }
        return *s >= 0 && *e >= 0;
    };
    auto trace_missing = [&](const char *kind) {
        if (velkor_verbose(session, kDetail))
            velkor_info(session, "no %s start/end found in %c for non oriented face: %i %i (%i,%i,%i)\n", kind,
                        axis(ps), *s >= 0 ? 1 : 0, *e >= 0 ? 1 : 0, *s, *e, list.count);
    };
    ps.sync = false;
    if (ps.p != 0.0) {
        ps.sync = search([](const closing_record &r) {
            return (has_class(r, 0) && has_class(r, 1)) || (r.corner[0] && r.corner[1]);
        });
        if (ps.sync) return;
        trace_missing("sync");
    }
    if (!search([](const closing_record &r) { return filled(&r); })) trace_missing("async");
}

// The point id of the edge at the record's side-k class, and at its other end.
void edge_point_ids(const pass &ps, const velkor_edge *edge, int32_t class_uv, int32_t *here, int32_t *there)
{
    const bool start_here = class_at(ps, edge->start_uv_id) == class_at(ps, class_uv);
    *here = start_here ? edge->start_point_id : edge->end_point_id;
    *there = start_here ? edge->end_point_id : edge->start_point_id;
}

// Takes the end `uv` of an edge out of a record's side class (or empties the
// side when the class keeps fewer than 2 live ends).
void release_side(pass &ps, closing_record *r, int k, velkor_edge *edge, int32_t uv)
{
    if (!r || !has_class(*r, k)) return;
    const velkor_uv_point_class *c = class_at(ps, r->class_id[k]);
    if (!c || c->live_end_count < 2) {
        r->class_id[k] = 0;
        r->point[k] = nullptr;
        return;
    }
    const int32_t left = velkor_dissociate_uv_point(edge, uv);
    r->class_id[k] = left;
    const velkor_point *point = left ? velkor_uv_point_class_point(ps.st->face, left) : nullptr;
    r->point[k] = point ? point->uv : nullptr;
}

// Gives a record's side the class of an edge end, or merges it in.
int take_end(pass &ps, closing_record *r, int side, int32_t uv, const velkor_point &point)
{
    if (!r) return 0;
    if (!has_class(*r, side)) {
        r->class_id[side] = uv;
        r->point[side] = point.uv;
        return 0;
    }
    return merged(velkor_merge_uv_point_classes(ps.st->face, r->class_id[side], uv));
}

// Moves i's side-k edge across the period onto the other side.
step_end move_edge(pass &ps, int32_t i, int32_t j, int k)
{
    closing_record *ri = at(ps, i), *rj = at(ps, j);
    velkor_session *session = ps.st->session;
    if (tracing(ps)) velkor_info(session, "switch dea%c %i (%i)\n", axis(ps), k, ps.cb[k]);
    const int other = 1 - k;
    if (ri->edge[other]) {
        if (tracing(ps)) velkor_info(session, "warning : collision when switching curve !\n");
        return kStepStop;
    }
    velkor_edge *E = ri->edge[k];
    const double shift = k == 0 ? ps.p : -ps.p;
    for (int32_t n = E->first; n <= E->last; ++n) E->points[n].uv[ps.d] += shift;
    E->flags |= VELKOR_EDGE_NOT_ON_CURVE;
    const int z = class_at(ps, E->start_uv_id) == class_at(ps, ri->class_id[k]) ? 0 : 1;
    const int32_t uv_i = end_uv_id(E, z), uv_j = end_uv_id(E, 1 - z);
    release_side(ps, ri, k, E, uv_i);
    release_side(ps, rj, k, E, uv_j);
    ri->edge[other] = E;
    ri->distance[other] = ri->distance[k];
    ri->edge[k] = nullptr;
    ri->distance[k] = HUGE_VAL;
    if (take_end(ps, ri, other, uv_i, end_point(E, z)) != 0 || take_end(ps, rj, other, uv_j, end_point(E, 1 - z)) != 0)
        return kStepNoMemory;
    return kStepNext;
}

// The end of a closing edge at record r's side k: its point, or one built
// from its other side's point.
bool closing_end(const pass &ps, const closing_record *r, int k, double out[2])
{
    if (!r) return false;
    if (r->point[k]) {
        out[0] = r->point[k][0];
        out[1] = r->point[k][1];
        return true;
    }
    const double *from = r->point[1 - k];
    if (!from) return false;
    out[0] = from[0];
    out[1] = from[1];
    if (ps.p == 0.0) out[ps.d] = k == 0 ? srange_lo(ps.st->face, ps.d) : srange_hi(ps.st->face, ps.d);
    else out[ps.d] += k == 0 ? -ps.p : ps.p;
    return true;
}

// Carries record i's side into j: j takes it when empty there, else the two
// classes merge.
int carry(pass &ps, closing_record *ri, closing_record *rj, int side)
{
    if (!ri || !rj || !has_class(*ri, side)) return 0;
    if (!has_class(*rj, side)) {
        rj->class_id[side] = ri->class_id[side];
        rj->point[side] = ri->point[side];
        return 0;
    }
    return merged(velkor_merge_uv_point_classes(ps.st->face, ri->class_id[side], rj->class_id[side]));
}

// A closing segment was refused: the two points count as one along a
// touched degenerate side.
step_end refused(pass &ps, closing_record *ri, closing_record *rj, int k)
{
    const uint32_t flags = ps.st->face->flags;
    const bool low_touched = field(flags, kTouchedShift[line_of(ps.d, 0)]) != 0;
    const bool high_touched = field(flags, kTouchedShift[line_of(ps.d, 1)]) != 0;
    const bool touched = k == 0 ? low_touched : high_touched;
    if (!touched) return ps.d == 0 ? kStepNext : kStepRefused;
    // On the umax side (and on both v sides) a side without class ends the
    // operation.
    if (!has_class(*ri, k) && !(ps.d == 0 && k == 0)) return kStepStop;
    if (carry(ps, ri, rj, k) != 0) return kStepNoMemory;
    if (k == 0 && high_touched && has_class(*ri, 1) && carry(ps, ri, rj, 1) != 0) return kStepNoMemory;
    return kStepAgain;
}

// How the face's loops meet a class: the loop edges arriving at it less those
// leaving it (each record walked the way its CAD edge's orientation says).
int32_t loop_balance(const pass &ps, int32_t class_uv)
{
    const velkor_face *face = ps.st->face;
    const velkor_uv_point_class *c = class_uv ? class_at(ps, class_uv) : nullptr;
    if (!c || !c->edges) return 0;
    int32_t balance = 0;
    for (int32_t n = 0; n < c->edges->count; ++n) {
        const velkor_edge *edge = velkor_edge_of(face->model, c->edges->data[n]);
        if (!velkor_edge_is_loop(edge)) continue;
        int32_t o = 1;
        if (edge->cad_edge && norvane_cad_edge_get_orientation(edge->cad_edge, &o) == 0 && o == -1) o = -1;
        else o = 1;
        if (class_at(ps, edge->start_uv_id) == c) balance -= o;
        if (class_at(ps, edge->end_uv_id) == c) balance += o;
    }
    return balance;
}

// The way the face's loop walks a closing edge from record i to record j on
// side k (1: from i to j): on from the loop arriving at i, or on to the loop
// leaving j; where neither end tells, the way a loop of the face's sense
// runs along that side line (counter-clockwise: down the low u line, up the
// high one, right along the low v line, left along the high one).
int32_t closing_orientation(const pass &ps, const closing_record *ri, const closing_record *rj, int k)
{
    const int32_t at_i = has_class(*ri, k) ? loop_balance(ps, ri->class_id[k]) : 0;
    if (at_i != 0) return at_i > 0 ? 1 : -1;
    const int32_t at_j = has_class(*rj, k) ? loop_balance(ps, rj->class_id[k]) : 0;
    if (at_j != 0) return at_j > 0 ? -1 : 1;
    const bool forwards = (ps.d == 0) == (k == 1);
    const bool clockwise = (ps.st->face->flags & VELKOR_FACE_CLOCKWISE) != 0;
    return forwards != clockwise ? 1 : -1;
}

// Gives a record and its pieces the orientation of the way its loop walks it
// (the setter fails on a null edge only, which is skipped).
void set_walk(velkor_edge *edge, int32_t orientation)
{
    if (edge->cad_edge) norvane_cad_edge_set_orientation(edge->cad_edge, orientation);
    for (int32_t p = 0; p < edge->piece_count; ++p)
        if (edge->pieces[p].cad_edge) norvane_cad_edge_set_orientation(edge->pieces[p].cad_edge, orientation);
}

// A closing edge from record i to record j on side k.
step_end close_side(pass &ps, closing_record *ri, closing_record *rj, int k)
{
    velkor_face *face = ps.st->face;
    double a[2], b[2];
    velkor_edge *edge = nullptr;
    if (closing_end(ps, ri, k, a) && closing_end(ps, rj, k, b)) {
        if (make_segment_edge(face, a, b, &edge) != 0) return kStepNoMemory;
    }
    if (!edge) return refused(ps, ri, rj, k);
    edge->flags |= VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_CLOSING;
    if (ps.p == 0.0 && field(face->flags, kDegenerateShift[line_of(ps.d, k)]) != 0)
        edge->flags |= VELKOR_EDGE_DEGENERATE_SIDE_CLOSING;
    if (ps.p != 0.0) edge->flags &= ~VELKOR_EDGE_DEGENERATED;
    // Its orientation is read before its ends join the records' classes.
    set_walk(edge, closing_orientation(ps, ri, rj, k));
    ps.curve[k] = edge->curve_id;
    ps.at_i[k] = edge->start_point_id;
    ps.at_j[k] = edge->end_point_id;
    if (take_end(ps, ri, k, edge->start_uv_id, end_point(edge, 0)) != 0 ||
        take_end(ps, rj, k, edge->end_uv_id, end_point(edge, 1)) != 0)
        return kStepNoMemory;
    ps.cb[k] = 1;
    return kStepNext;
}

// One step of the walk from record i to record j (*j may move on when a
// refused segment carries i's points forward).
step_end step(pass &ps, int32_t i, int32_t *j)
{
    closing_state &st = *ps.st;
    velkor_session *session = st.session;
    for (;;) {
        closing_record *ri = at(ps, i), *rj = at(ps, *j);
        if (!filled(rj)) {
            if (tracing(ps)) velkor_info(session, "empty nevt \n ");
            return kStepNext;
        }
        ps.curve[0] = ps.curve[1] = ps.at_i[0] = ps.at_i[1] = ps.at_j[0] = ps.at_j[1] = 0;
        for (int k = 0; k < 2; ++k) {
            if (st.excluded[ps.d][k] || !has_class(*ri, k)) continue;
            const int32_t n = loop_ends(ps, ri, k);
            if (ps.p != 0.0 && n % 2 == 1 && ri->edge[k]) {
                const step_end moved = move_edge(ps, i, *j, k);
                if (moved != kStepNext) return moved;
            }
        }
        bool again = false;
        for (int k = 0; k < 2 && !again; ++k) {
            if (st.excluded[ps.d][k]) continue;
            const int32_t n = loop_ends(ps, ri, k);
            if (ps.p != 0.0 && n % 2 == 1 && ri->edge[k]) {
                if (tracing(ps)) velkor_info(session, "ouch need to reswitch deau %i (%i)\n", k, ps.cb[k]);
                return kStepStop;
            }
            if (tracing(ps))
                velkor_info(session, "closing(%i; %i) ? : cb = %i  k = %i dea = %i\n", i, k, ps.cb[k], n,
                            ri->edge[k] ? 1 : 0);
            if (n % 2 == 0 && !ri->corner[k]) {
                ps.cb[k] = 0;
                continue;
            }
            if (tracing(ps)) velkor_info(session, ps.d == 0 ? "  yes \n" : "  yes ");
            if (ri->edge[k]) {
                ps.curve[k] = ri->edge[k]->curve_id;
                edge_point_ids(ps, ri->edge[k], ri->class_id[k], &ps.at_i[k], &ps.at_j[k]);
                if (tracing(ps)) velkor_info(session, "  nothing to do\n");
                ps.cb[k] = 1;
                continue;
            }
            const step_end closed = close_side(ps, ri, rj, k);
            if (closed == kStepAgain) again = true;
            else if (closed != kStepNext) return closed;
        }
        if (again) {
            *j += 1;
            continue;
        }
        if (ps.sync) {
            velkor_model *model = st.face->model;
            if (ps.at_i[0] && ps.at_i[1] && ps.at_j[0] && ps.at_j[1] &&
                (merged(velkor_merge_point_classes(model, ps.at_i[0], ps.at_i[1])) != 0 ||
                 merged(velkor_merge_point_classes(model, ps.at_j[0], ps.at_j[1])) != 0))
                return kStepNoMemory;
            if (ps.curve[0] && ps.curve[1] && merged(velkor_merge_curve_classes(model, ps.curve[0], ps.curve[1])) != 0)
                return kStepNoMemory;
        }
        return kStepNext;
    }
}

}  // namespace

pass_outcome closing_pass(closing_state *state, int direction)
{
    pass ps{};
    ps.st = state;
    ps.d = direction;
    ps.p = state->period[direction];
    int32_t s = -1, e = -1;
    find_ends(ps, &s, &e);
    if (velkor_verbose(state->session, kTrace))
        velkor_info(state->session, direction == 0 ? "closing u from: %i -> %i (%i, %e) (%i)  \n"
                                                   : "closing v from: %i -> %i (%i, %e) (%i) \n",
                    s, e, list_of(ps).count, ps.p, ps.sync ? 0 : 1);
    if (s < 0 || e < 0) return kPassDone;
    for (int32_t i = s; i < e;) {
        int32_t j = i + 1;
        switch (step(ps, i, &j)) {
        case kStepStop: return kPassStopped;
        case kStepRefused: return kPassRefused;
        case kStepNoMemory: return kPassNoMemory;
        default: break;
        }
        i = j;
    }
    return kPassDone;
}

}  // namespace velkor_closing
