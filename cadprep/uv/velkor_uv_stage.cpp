// The UV stage of one face: the fixed sequence of repairs that makes the
// face's loops close in its parameter plane, with the closure test that
// decides whether the domain is sound and the removal of a face whose domain
// cannot be repaired; and the driver step that removes the internal points
// lying outside their face.
#include <cmath>

#include "cadprep/uv/velkor_closing.h"
#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_periods.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"

using namespace velkor_uv;

namespace {

// One run of the sequence: the face, what the surface is, the closing values.
struct uv_stage {
    velkor_face *face;
    velkor_session *session;
    periodicity p;
    parameter_range range;
    // Set from the session's entity flags once per run; it switches on the tangent ratio step in
    // both prepare and clean_up.
    bool tangent_ratio;
    // Filled by velkor_face_filter_cmc in close_domain: both zero means there is nothing to close,
    // otherwise the pair is handed to velkor_face_close_loops.
    int32_t cu = 0, cv = 0;
    int status = 0;  // -5 once memory ran out
};

// Read from the face flags at each call rather than cached, because a step in the middle of the
// sequence may remove the face.
bool removed(const uv_stage &s) { return (s.face->flags & VELKOR_FACE_REMOVED) != 0; }

// Runs a step whose status only matters when memory ran out; false once it
// has.
bool run(uv_stage &s, int status)
{
    // The failure is sticky: nothing resets s.status, so once a step has returned -5 every later
    // call yields false as well. Any other nonzero status is dropped and the sequence goes on.
    if (out_of_memory(status)) s.status = kNoMemory;
    return s.status == 0;
}

// The closure trace (the daggers of the sequence).
void corr(uv_stage &s)
{
    // The closure test runs only at trace level, since its result is used for nothing but the
    // line.
    if (verbose(s.face, kTrace))
        velkor_info(s.session, "corr @%i : %i \n", s.face->number, velkor_face_uv_loops_closed(s.face));
}

// A step followed by the closure trace.
bool traced(uv_stage &s, int status)
{
    if (!run(s, status)) return false;
    corr(s);
    return true;
}

// Logs three boxes, each as (lo, hi) in u then v: the face's uv box, its surface range as it
// stands now, and the surface's parameter range as read in prepare, where an unbounded side prints
// as infinite.
void box_lines(uv_stage &s)
{
    const velkor_face *f = s.face;
    velkor_info(s.session, "         (%e, %e) (%e, %e)\n", f->uv_min[0], f->uv_max[0], f->uv_min[1], f->uv_max[1]);
    velkor_info(s.session, "         (%e, %e) (%e, %e)\n", f->srange_umin, f->srange_umax, f->srange_vmin,
                f->srange_vmax);
    velkor_info(s.session, "         (%e, %e) (%e, %e)\n", s.range.lo[0], s.range.hi[0], s.range.lo[1], s.range.hi[1]);
}

// True when at least one of the four touched fields is nonzero. It decides on gap filling in
// clean_up and, for a surface that is not periodic, on whether close_domain runs at all.
bool degenerate_side_touched(const velkor_face *face) { return (face->flags & kTouchedFields) != 0; }

// Steps 1 to 11: what every face goes through first.
int prepare(uv_stage &s)
{
    velkor_face *face = s.face;
    // Cleared before anything can fail, so a sequence that stops early does not leave a valid mark
    // from a previous run.
    face->flags &= ~VELKOR_FACE_UV_VALID;
    if (!topology_flag(face, VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY)) {
        // Any nonzero status ends the sequence here, not only -5 as with the steps that go through
        // run.
        const int status = velkor_face_conform_2d_topology(face);
        if (status != 0) {
            velkor_error(s.session, " unable to import 2d topology @%i\n", face->number);
            return status;
        }
    }
    // Both statuses can be ignored: on failure the readers leave defaults, a surface that is not
    // periodic and a range infinite on all sides, and the later steps work with those.
    read_periodicity(face, &s.p);
    read_range(face, &s.range);
    velkor_face_correct_surface_range(face);
    velkor_correct_upeak(face);
    velkor_face_mark_hidden_periodicity(face);
    if (!run(s, velkor_face_merge_ends_flag21(face))) return s.status;
    if (s.tangent_ratio && !run(s, velkor_fix_tangent_ratio(face))) return s.status;
    if (!run(s, velkor_face_correct_degenerate_sides(face))) return s.status;
    velkor_face_check_orientations(face);
    velkor_face_filter_cmc(face, 0, nullptr, nullptr);
    s.cu = s.cv = 0;
    // The result of run needs no test because this is the last step: s.status is then 0 or -5,
    // which is what the caller expects.
    run(s, velkor_face_merge_flag24_edge_ends(face));
    return s.status;
}

// Step 12 when the surface is periodic: true when the loops need to be
// placed on one period (steps 13 to 15).
bool needs_placement(uv_stage &s)
{
    velkor_face *face = s.face;
    // Looks for jumps before any repair. One live record that jumps across a period is enough to
    // ask for placement, and the repairs below are then left to clean_up, after the loops have
    // been moved.
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        int32_t j = 0, su = 0, sv = 0;
        if (!velkor_edge_live(edge) || !velkor_edge_find_period_jump(edge, &j, &su, &sv)) continue;
        if (verbose(face, kTrace))
            velkor_info(s.session, "pre-disc @%i : %i/%i/%i \n", face->number, edge->first, j, edge->last);
        return true;
    }
    // False here means that memory ran out, not that placement is unnecessary; the caller tells
    // the two apart by s.status.
    if (!traced(s, velkor_join_close_loop_ends(face))) return false;
    if (!traced(s, velkor_merge_close_points(face))) return false;
    if (!traced(s, velkor_remove_tiny_edges(face))) return false;
    velkor_face_remove_redundant_points(face);
    if (!velkor_face_uv_loops_closed(face)) return true;
    const int orientation = velkor_face_orientation(face);
    // The orientation doubles as a status: -5 stops the stage, 0 asks for placement, and any other
    // value means the loops can stay where they are.
    if (!run(s, orientation)) return false;
    if (orientation == 0) return true;
    if (verbose(face, kSteps)) velkor_info(s.session, "    %i : -> pfwod\n", face->number);
    return false;
}

// Step 15 for one record that jumps across a period at segment j.
int split_at_jump(uv_stage &s, velkor_edge *edge, int32_t j, int32_t su, int32_t sv)
{
    velkor_face *face = s.face;
    velkor_model *model = face->model;
    const bool trace = verbose(face, kTrace);
    const int32_t f = edge->first, l = edge->last;
    // The case depends on where the jumping segment j lies. With points 0 to 5 the segments are 0
    // to 4: j = 1, 2 or 3 cuts the record in two, j = 0 trims its start and j = 4 its end. With
    // points 0 to 1 the only segment is both first and last, so neither case applies and the
    // record is collapsed.
    if (f < j && j < l - 1) {
        if (trace) velkor_info(s.session, "split..\n");
        if (velkor_face_reserve_edge(face) != 0) return kNoMemory;
        velkor_edge *piece = velkor_split_curve(edge, j, 0, 0.0, 1, 0);
        // j is strictly inside the record here, so a null piece can only mean that memory ran out.
        if (!piece) return kNoMemory;
        velkor_face_append_edge(face, piece);
        // The cut leaves two new ends facing each other across the jump: the end of the old record
        // and the start of the piece. Each is trimmed, then rediscretized on that same side.
        velkor_trim_curve(edge, 1, su, sv, 0, 1);
        velkor_trim_curve(piece, 0, su, sv, 0, 1);
        if (velkor_rediscretize_edge(edge, 1) != 0 || velkor_rediscretize_edge(piece, 0) != 0) return kNoMemory;
        return 0;
    }
    if ((j == f && j < l - 1) || (j == l - 1 && j > f)) {
        const int end = j == f ? 0 : 1;
        if (trace) velkor_info(s.session, end == 0 ? "trim 0..\n" : "trim 1..\n");
        const int32_t r = velkor_dissociate_uv_point(edge, end_uv_id(edge, end));
        const velkor_edge *trimmed = velkor_trim_curve(edge, end, su, sv, r, 1);
        // When the end was dissociated, the class it left and the class it now has get the same
        // split number, which records that they were one point before the cut. Either class may be
        // absent. The number is narrowed to 16 signed bits, so a count of 32768 would be stored as
        // -32768.
        if (r != 0) {
            face->split_counter += 1;
            const int32_t number = static_cast<int16_t>(face->split_counter);
            if (velkor_uv_point_class *old = velkor_uv_point_class_of(face, r)) old->split_number = number;
            if (velkor_uv_point_class *now = velkor_uv_point_class_of(face, end_uv_id(edge, end)))
                now->split_number = number;
        }
        // If the trim gives no record back, control falls through to the collapse below.
        if (trimmed) return 0;
    }
    if (trace) velkor_info(s.session, "clpse @%i! \n", face->number);
    // The two end points become one model point before the record between them is collapsed, so
    // the neighbours at either end stay connected.
    if (merged(velkor_merge_point_classes(model, edge->start_point_id, edge->end_point_id)) != 0) return kNoMemory;
    return velkor_collapse_curve(edge);
}

// Steps 13 to 15: the loops re-placed on one period and cut where they still
// jump across it.  A nonzero status ends the face's sequence.
int place_on_period(uv_stage &s)
{
    velkor_face *face = s.face;
    if (verbose(face, kSteps)) {
        velkor_info(s.session, "    %i : pfw(O)d (%i, %i, %i)\n", face->number, 0, 0, 1);
        box_lines(s);
    }
    double origin[2] = {0.0, 0.0};
    int status = velkor_face_best_period_origin(face, origin);
    if (status != 0) {
        velkor_error(s.session, " unable to find best period origin @%i : (%i,%i) (%e, %e) \n", face->number,
                     s.p.periodic[0], s.p.periodic[1], s.p.period[0], s.p.period[1]);
        return status;
    }
    if (verbose(face, kSteps))
        velkor_info(s.session, " bpf @%i : %e %e (%i, %i) (%e, %e) \n", face->number, origin[0], origin[1],
                    s.p.periodic[0], s.p.periodic[1], s.p.period[0], s.p.period[1]);
    // Needs the origin just found: the loops are moved onto the period that starts there, and the
    // pass below then cuts the records that still jump.
    status = velkor_face_dissociate_on_period(face, origin);
    if (status != 0) {
        velkor_error(s.session, " unable to adjust face on selected period @%i : (%i,%i) (%e, %e) \n", face->number,
                     s.p.periodic[0], s.p.periodic[1], s.p.period[0], s.p.period[1]);
        return status;
    }
    // Each split makes one segment fewer jump: the loop ends within the
    // face's records and segments at entry.
    int64_t bound = face->edge_count;
    // Adds the point count of each record to the record count: two records with points 0 to 4 and
    // 0 to 1 give 2 + 5 + 2 = 9 visits at most.
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (const velkor_edge *edge = velkor_face_edge(face, i)) bound += edge->last - edge->first + 1;
    int64_t visits = 0;
    // The count is read again at each turn because split_at_jump appends pieces to the face; they
    // are reached later in this same loop and searched for further jumps.
    for (int32_t i = 0; i < face->edge_count; ++i) {
        if (++visits > bound) {
            velkor_error(s.session, " period split loop stopped @%i after %lli records\n", face->number,
                         static_cast<long long>(bound));
            // Reaching the bound is reported but is not a failure: the function still returns 0
            // and clean_up takes the records as they are.
            break;
        }
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge)) continue;
        // Set on every live record once the face has been placed, whether or not it jumps.
        edge->flags |= VELKOR_EDGE_NOT_ON_CURVE;
        int32_t j = 0, su = 0, sv = 0;
        if (!velkor_edge_find_period_jump(edge, &j, &su, &sv)) continue;
        if (verbose(face, kTrace))
            velkor_info(s.session, "disc @%i (%i) : %i/%i/%i \n", face->number,
                        (edge->flags & VELKOR_EDGE_DISCRETIZATION_FAILED) ? 1 : 0, edge->first, j, edge->last);
        status = split_at_jump(s, edge, j, su, sv);
        if (status != 0) return status;
    }
    return 0;
}

// Steps 16 to 19.
bool clean_up(uv_stage &s)
{
    velkor_face *face = s.face;
    corr(s);
    // Runs a second time because placement may have moved and cut the records since prepare; a
    // face already removed is skipped.
    if (s.tangent_ratio && !removed(s) && !run(s, velkor_fix_tangent_ratio(face))) return false;
    corr(s);
    if (!traced(s, velkor_join_close_loop_ends(face))) return false;
    if (!run(s, velkor_merge_close_points(face))) return false;
    velkor_face_remove_redundant_points(face);
    corr(s);
    if (!traced(s, velkor_remove_tiny_edges(face))) return false;
    if (!traced(s, velkor_face_build_edge_components(face))) return false;
    if (degenerate_side_touched(face)) {
        if (!traced(s, velkor_face_fill_degenerate_gaps(face))) return false;
    }
    return run(s, velkor_remove_curve_cycles(face));
}

// Steps 21 to 23: the closing along the range's sides.
bool close_domain(uv_stage &s)
{
    velkor_face *face = s.face;
    if (!run(s, velkor_face_size_without_boundary(face))) return false;
    velkor_face_filter_cmc(face, 0, &s.cu, &s.cv);
    // Nothing to close along the sides. The mark set here is provisional, as conclude sets it
    // again from the closure test.
    if (s.cu == 0 && s.cv == 0) {
        if (verbose(face, kSteps)) velkor_info(s.session, "    %i : -> cf\n", face->number);
        face->flags |= VELKOR_FACE_UV_VALID;
        return true;
    }
    if (verbose(face, kSteps)) {
        // A surface without periods gets here only through a touched degenerate side.
        if (!s.p.any()) {
            velkor_info(s.session, "    %i : npof\n", face->number);
            box_lines(s);
        } else {
            velkor_info(s.session, "    %i : -> pof\n", face->number);
        }
    }
    // Trimming changes the surface range, so cu and cv are computed again afterwards. The first
    // pair only decided whether to close; the second is the one the closing uses.
    velkor_face_trim_srange(face);
    velkor_face_filter_cmc(face, 1, &s.cu, &s.cv);
    if (!run(s, velkor_face_close_loops(face, s.cu, s.cv))) return false;
    if (!traced(s, velkor_face_clean_closure(face))) return false;
    if (!traced(s, velkor_merge_close_points(face))) return false;
    if (!traced(s, velkor_remove_tiny_edges(face))) return false;
    return true;
}

// Sets or clears the mark to match the loops as they are now. The mark does not follow later
// edits, so this has to be called again after a step that changes the loops.
void set_uv_valid(velkor_face *face)
{
    if (velkor_face_uv_loops_closed(face)) face->flags |= VELKOR_FACE_UV_VALID;
    else face->flags &= ~VELKOR_FACE_UV_VALID;
}

// Reads the stored mark without testing the loops.
bool uv_valid(const velkor_face *face) { return (face->flags & VELKOR_FACE_UV_VALID) != 0; }

// Whether the face has an internal point with a point: the only records the
// removal of bad internal points looks at (the box of the curves is only
// measured for them).
bool has_internal_point(const velkor_face *face)
{
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (edge && (edge->flags & VELKOR_EDGE_INTERNAL_POINT) && edge->first <= edge->last) return true;
    }
    return false;
}

// Steps 24 to 30; false when the face was removed on the way.
bool conclude(uv_stage &s)
{
    velkor_face *face = s.face;
    velkor_model *model = face->model;
    corr(s);
    // A false return with s.status still 0 means the face is gone; the caller then returns 0,
    // since a removed face is not an error.
    if (!run(s, velkor_remove_curve_cycles(face)) || removed(s)) return false;
    if (!velkor_face_uv_loops_closed(face)) {
        if (!run(s, velkor_remove_multiple_curves(face)) || removed(s)) return false;
    }
    if (!run(s, velkor_merge_close_points(face))) return false;
    velkor_face_remove_redundant_points(face);
    corr(s);
    set_uv_valid(face);
    // The components built in clean_up are not needed past this point.
    velkor_face_free_edge_components(face);
    velkor_correct_uturn(face);
    if (!removed(s) && !uv_valid(face)) {
        if (verbose(face, kInfo)) velkor_info(s.session, "last chance corr @%i : %i \n", face->number, 0);
        velkor_face_check_orientations(face);
        // Merges or trims dangling ends and may remove edges, so both the mark and the redundant
        // points are dealt with again right after it.
        if (!run(s, velkor_identify_uv_topology(face))) return false;
        set_uv_valid(face);
        velkor_face_remove_redundant_points(face);
        if (verbose(face, kTrace)) velkor_info(s.session, "corr @%i : %i \n", face->number, uv_valid(face) ? 1 : 0);
        if (uv_valid(face)) {
            face->flags |= VELKOR_FACE_UV_VALID_LAST_CHANCE;
            model->stats.suspect_face_definitions += 1;
        }
    }
    // A face that velkor_face_in_periodicity accepts is kept even though its loops do not close,
    // and it stays without the valid mark.
    if (!removed(s) && !uv_valid(face) && !velkor_face_in_periodicity(face)) {
        if (verbose(face, kReport)) velkor_info(s.session, " removing face %i \n", face->number);
        velkor_remove_face(face, VELKOR_FACE_UNRECOVERABLE);
        model->stats.undefined_faces_removed += 1;
    }
    // Also reached when the face has just been removed above, which is why the caller checks
    // removed again before the final steps.
    return true;
}

}  // namespace

// Returns 1 when the face has at least one loop record and every end of its loop records has a
// marked count of 2 or more. Counts of 2, 2 and 3 are closed, 2, 2 and 1 are not; a face without
// loop records is not closed either. The scan does not stop at the first open end, so the trace
// lists every end whose count differs from 2.
int velkor_face_uv_loops_closed(const velkor_face *face)
{
    if (face->edge_count < 1) return 0;
    bool any = false, closed = true;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_is_loop(edge)) continue;
        any = true;
        for (int end = 0; end < 2; ++end) {
            const int32_t uv = end_uv_id(edge, end);
            const int32_t count = velkor_uv_point_class_count_marked(face, uv);
            if (count == 2) continue;
            if (verbose(face, kTrace)) {
                const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv);
                velkor_info(session_of(face), " boord @%i %i(%i, %i) %i : %i \n", face->number, edge->curve_id,
                            edge->start_uv_id, edge->end_uv_id, c ? c->id : 0, count);
            }
            if (count < 2) closed = false;
        }
    }
    return any && closed ? 1 : 0;
}

// Runs prepare, placement if the surface is periodic and needs it, clean_up, the closing along the
// range's sides, and conclude, in that order. Each phase relies on the state left by the one
// before. Returns 0 even when the face was removed; a nonzero result means the sequence was cut
// short or memory ran out.
int velkor_face_process_uv_topology(velkor_face *face)
{
    uv_stage s{face, session_of(face), {}, {}, false};
    const velkor_session *session = s.session;
    s.tangent_ratio = session && (session->options.entity_flags & VELKOR_ENTITY_TANGENT_RATIO) != 0;
    int status = prepare(s);
    if (status != 0) return status;
    bool place = false;
    if (!s.p.any()) {
        if (verbose(face, kSteps)) velkor_info(s.session, "    %i : -> npf\n", face->number);
        velkor_face_remove_hidden_periodicity_artifacts(face);
    } else {
        place = needs_placement(s);
        // Must come before place is used, because needs_placement also returns false when memory
        // runs out.
        if (s.status != 0) return s.status;
    }
    if (place && (status = place_on_period(s)) != 0) return status;
    if (!clean_up(s)) return s.status;
    // On a surface with neither a period nor a touched degenerate side the loops must close by
    // themselves, so the face goes straight to conclude.
    if (s.p.any() || degenerate_side_touched(face)) {
        if (!close_domain(s)) return s.status;
    }
    if (!conclude(s)) return s.status;
    if (!removed(s)) {
        velkor_face_collapse_null_edges(face);
        run(s, velkor_face_record_seam_points(face));
    }
    return s.status;
}

// Tests internal points against the uv box of the face's curves, not against the loops themselves,
// so a point inside the box but outside the loops is kept. Always returns 0.
int velkor_remove_bad_internal_points(velkor_model *model)
{
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED) || !has_internal_point(face)) continue;
        // Starts inverted so that the first point sets both bounds. Without any curve it stays
        // inverted, and any finite internal point then counts as outside.
        double lo[2] = {HUGE_VAL, HUGE_VAL}, hi[2] = {-HUGE_VAL, -HUGE_VAL};
        for_each_curve(face, [&](velkor_edge *edge, int32_t) {
            for (int32_t i = edge->first; i <= edge->last; ++i)
                for (int k = 0; k < 2; ++k) {
                    const double x = edge->points[i].uv[k];
                    if (x < lo[k]) lo[k] = x;
                    if (x > hi[k]) hi[k] = x;
                }
        });
        for (int32_t i = 0; i < face->edge_count; ++i) {
            velkor_edge *edge = velkor_face_edge(face, i);
            if (!edge || !(edge->flags & VELKOR_EDGE_INTERNAL_POINT) || edge->first > edge->last) continue;
            const double *uv = edge->points[edge->first].uv;
            // A point on the border stays: with u from 0 to 1, u = 1 is kept and u = 1.2 is
            // removed. A NaN coordinate fails all four comparisons and cannot cause a removal.
            if (!(uv[0] < lo[0] || uv[0] > hi[0] || uv[1] < lo[1] || uv[1] > hi[1])) continue;
            if (verbose(face, kTrace)) velkor_info(model->session, "removing a bad internal point @%d\n", face->number);
            velkor_remove_edge(edge);
        }
    }
    return 0;
}
