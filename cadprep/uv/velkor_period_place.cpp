// Placement of a face's loops on one period, hidden periodicity, the merge
// of the ends of flagged records, and the size of a face left without
// curves.
#include <algorithm>
#include <climits>
#include <cmath>

#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"
#include "common/hash.h"
#include "suite/nv_memory.h"

using namespace velkor_uv;

namespace {

// An extremity segment jumps across the domain beyond this share of the
// face's uv extent ...
constexpr double kJumpShare = 0.95;
// ... with a 3D length below this share of the face's 3D size.
constexpr double kHiddenLength = 0.001;
// Ten times stricter than kHiddenLength: for a face of size 100 the limits are 0.01 and 0.1.
constexpr double kArtifactLength = 0.0001;
// The sampling of a face without curves: 4 x 4 points over its range, an
// infinite bound taken at this value.
constexpr int kSizeSamples = 4;
constexpr double kUnboundedRange = 1000.0;
// The closed-form number of periods is corrected by at most this many steps
// (rounding near the period's ends).
constexpr int kShiftCorrections = 4;

// The whole number of periods that brings x into [origin, origin + P]: the
// smallest k >= 0 with x + kP >= origin when x lies below, else the largest
// k <= 0 with x + kP <= origin + P (a point at origin + P stays).
double periods_to_window(double x, double origin, double period)
{
    // With origin 0 and period 6, x = -7 gives ceil(7 / 6) = 2 and lands on 5, while x = 13 gives
    // -ceil(7 / 6) = -2 and lands on 1. A point at 6 keeps k = 0.
    double k = 0.0;
    if (x < origin) k = std::ceil((origin - x) / period);
    else if (x > origin + period) k = -std::ceil((x - origin - period) / period);
    for (int i = 0; i < kShiftCorrections && x + k * period < origin; ++i) k += 1.0;
    for (int i = 0; i < kShiftCorrections && k * period + x > origin + period; ++i) k -= 1.0;
    return k;
}

int32_t as_shift(double k)
{
    // Converting a double outside the range of int32_t is undefined, so the count is clamped
    // before the cast.
    if (k > INT32_MAX) return INT32_MAX;
    if (k < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(k);
}

// Sets the fixed mark (value 2) of line `line` on the class of uv_id.
void fix_mark(velkor_face *face, int32_t uv_id, int line)
{
    // The value 2 outlasts the clearing in mark_lines, which removes only 1, and lets
    // count_open_ends place the end on this line even when it lies away from the box side.
    if (velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id)) set_field(&c->flags, kClassLineShift[line], 2);
}

// The hidden periodicity test of one extremity of the record (end 0 or 1);
// true when the end point was dropped.
bool test_extremity(velkor_face *face, velkor_edge *edge, int end, const periodicity &p)
{
    // e is the end point and n its neighbour inside the record; the caller makes sure there are at
    // least two segments.
    const int32_t e = end == 0 ? edge->first : edge->last, n = end == 0 ? e + 1 : e - 1;
    const velkor_point &pe = edge->points[e], &pn = edge->points[n];
    const double tolerance = kHiddenLength * face->xyz_size;
    const bool short3d = std::sqrt(dist2_3d(pe.xyz, pn.xyz)) < tolerance;
    static const char *const kText[2] = {"hidden uperiodicity on extremity @%i\n",
                                         "hidden vperiodicity on extremity @%i\n"};
    static const uint32_t kFlag[2] = {VELKOR_FACE_HIDDEN_PERIODIC_U, VELKOR_FACE_HIDDEN_PERIODIC_V};
    bool hidden = false;
    for (int k = 0; k < 2; ++k) {
        // A direction with a true period is skipped, since a jump there is explained by the period
        // and nothing is hidden.
        if (p.periodic[k] && p.period[k] != 0.0) continue;
        // Both conditions are needed: with a u extent of 10 the end segment must jump by more than
        // 9.5 in u while staying shorter in 3D than 0.001 of the face size.
        if (!(std::fabs(pe.uv[k] - pn.uv[k]) > kJumpShare * face->uv_extent[k]) || !short3d) continue;
        if (verbose(face, kInfo)) velkor_info(session_of(face), kText[k], face->number);
        face->flags |= kFlag[k];
        // The neighbour tells which side the curve really reaches, as the end point sits on the
        // opposite one. In a box of 0 to 10 with the end at 10 and the neighbour at 0.1, the mark
        // goes to umin.
        const bool low = std::fabs(pn.uv[k] - face->uv_min[k]) <= std::fabs(pn.uv[k] - face->uv_max[k]);
        fix_mark(face, end_uv_id(edge, end), line_of(k, low ? 0 : 1));
        hidden = true;
    }
    if (!hidden) return false;
    // The neighbour becomes the new end and takes over the exact 3D position of the old one, so
    // the curve still ends at the same point in space. Its uv stays as it was.
    std::copy(pe.xyz, pe.xyz + 3, edge->points[n].xyz);
    if (end == 0) edge->first += 1;
    else edge->last -= 1;
    // The first piece repeats the point range of the record and has to move with it.
    edge->pieces[0].first = edge->first;
    edge->pieces[0].last = edge->last;
    return true;
}

// The family of merges of the two end classes of the live records that
// carry `flag`.
int merge_flagged_ends(velkor_face *face, uint32_t flag)
{
    int status = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || !(edge->flags & flag)) continue;
        // A failed merge does not stop the loop: the remaining records are still merged and the
        // failure is returned at the end.
        if (merged(velkor_merge_uv_point_classes(face, edge->start_uv_id, edge->end_uv_id)) != 0) status = kNoMemory;
    }
    return status;
}

}  // namespace

// Moves each point by its own number of periods, so neighbours may part: with origin 1 and period
// 6, the points 5 and 8 become 5 and 2. The shifts of the two end points are handed back for
// velkor_face_dissociate_on_period to compare.
int velkor_edge_shift_onto_period(velkor_edge *edge, const double origin[2], int32_t u_shifts[2],
                                  int32_t v_shifts[2])
{
    velkor_face *face = edge->face;
    periodicity p;
    read_periodicity(face, &p);
    int32_t *shifts[2] = {u_shifts, v_shifts};
    double *range_lo[2] = {&face->srange_umin, &face->srange_vmin}, *range_hi[2] = {&face->srange_umax, &face->srange_vmax};
    for (int k = 0; k < 2; ++k) {
        // Zero is the answer for a direction that is not periodic or has an unusable period, so
        // its ends never seem to differ.
        shifts[k][0] = shifts[k][1] = 0;
        if (!p.periodic[k]) continue;
        const double period = p.period[k];
        // Written as a negation so that a NaN period is turned away along with zero and negative
        // ones.
        if (!(period > 0.0)) {
            velkor_error(session_of(face), k == 0 ? " period inconsistency on u @%i : %i %e \n"
                                                  : " period inconsistency on v @%i : %i %e \n",
                         face->number, p.periodic[k], period);
            continue;
        }
        for (int32_t i = edge->first; i <= edge->last; ++i) {
            double &x = edge->points[i].uv[k];
            // A coordinate that is not finite stays in place with shift 0.
            const double n = std::isfinite(x) ? periods_to_window(x, origin[k], period) : 0.0;
            x += n * period;
            if (i == edge->first) shifts[k][0] = as_shift(n);
            if (i == edge->last) shifts[k][1] = as_shift(n);
        }
        *range_lo[k] = origin[k];
        *range_hi[k] = origin[k] + period;
    }
    // The uv lengths depend on the points just moved.
    velkor_edge_compute_lengths(edge);
    return 0;
}

// Shifts all records onto the period starting at origin, then splits the point classes whose ends
// were moved by different numbers of periods, because such ends no longer share one place in uv.
int velkor_face_dissociate_on_period(velkor_face *face, const double origin[2])
{
    const int32_t n = face->edge_count;
    const int32_t buckets = std::max<int32_t>(2, n);
    // Room for every end, so that no insertion grows the maps once the
    // records start to change.
    map_owner u_map{int_map_new(buckets, 2 * n + 1)}, v_map{int_map_new(buckets, 2 * n + 1)};
    // Two entries per record, read as 2 * i + end with end 0 for the start.
    nv_scratch<int32_t> u_shifts(2 * static_cast<size_t>(n)), v_shifts(2 * static_cast<size_t>(n));
    if (!u_map.map || !v_map.map || !u_shifts.ok() || !v_shifts.ok()) return kNoMemory;
    // Measured against the box from before the shift, so it must come ahead of the
    // velkor_face_uv_box call at the end.
    face->origin_offset_u = origin[0] - face->uv_min[0];
    face->origin_offset_v = origin[1] - face->uv_min[1];
    for (int32_t i = 0; i < n; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!edge) continue;
        edge->flags |= VELKOR_EDGE_NOT_ON_CURVE;
        if (velkor_edge_live(edge)) velkor_edge_shift_onto_period(edge, origin, &u_shifts[2 * i], &v_shifts[2 * i]);
    }
    for (int32_t i = 0; i < n; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge)) continue;
        for (int end = 0; end < 2; ++end) {
            const int32_t uv = end_uv_id(edge, end);
            // Looked up anew for each end, since splitting the start point may have changed the
            // class of the other end.
            const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv);
            if (!c) continue;
            const int32_t r = c->id;
            bool differs = false;
            const int32_t shift[2] = {u_shifts[2 * i + end], v_shifts[2 * i + end]};
            int_map *maps[2] = {u_map.map, v_map.map};
            for (int k = 0; k < 2; ++k) {
                int32_t known = 0;
                // The first end met in a class sets the shift for each direction and later ends
                // are compared with it. If the first end moved by 0 and the next by -1 in u, the
                // second is the one taken out of the class.
                if (!int_map_find(maps[k], r, &known)) int_map_set(maps[k], r, shift[k]);
                else differs = differs || known != shift[k];
            }
            if (!differs) continue;
            // A class flagged as a degenerate trim end is kept whole even when the shifts differ.
            if (!(c->flags & VELKOR_UV_DEGENERATE_TRIM_END)) {
                if (verbose(face, kDetail)) velkor_info(session_of(face), "  dissociation @%i \n", face->number);
                velkor_dissociate_uv_point(edge, uv);
            } else if (verbose(face, kDetail)) {
                velkor_info(session_of(face), "  dissociation aborted (dspl) @%i \n", face->number);
            }
        }
    }
    // The points have moved, so the box is computed again from their new places.
    velkor_face_uv_box(face);
    return 0;
}

int velkor_face_mark_hidden_periodicity(velkor_face *face)
{
    int32_t declared = 0;
    int status = norvane_cad_face_has_surface_periodicity(face->cad_face, &declared);
    // A surface that declares no periodicity has none to hide, and the step ends with status 0.
    if (status != 0 || !declared) return status;
    periodicity p;
    status = read_periodicity(face, &p);
    if (status != 0) return status;
    // With a true period in both directions there is nothing left to look for.
    if (p.periodic[0] && p.period[0] != 0.0 && p.periodic[1] && p.period[1] != 0.0) return status;
    for_each_curve(face, [&](velkor_edge *edge, int32_t) {
        // The length is checked again for the second end because the first may have dropped a
        // point; a record thus keeps at least one segment.
        for (int end = 0; end < 2; ++end)
            if (edge->last - edge->first >= 2) test_extremity(face, edge, end, p);
    });
    return status;
}

int velkor_face_remove_hidden_periodicity_artifacts(velkor_face *face)
{
    // Squared once, so that the segments can be compared without a square root each.
    const double limit = kArtifactLength * face->xyz_size, limit2 = limit * limit;
    const double du = face->uv_extent[0], dv = face->uv_extent[1];
    velkor_session *session = session_of(face);
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge)) continue;
        // first and last move while k runs. After a drop at the start, the next k equals the new
        // first, so several artifacts in a row are peeled off; a drop at the end also ends the
        // loop.
        for (int32_t k = edge->first; k < edge->last; ++k) {
            const velkor_point &a = edge->points[k], &b = edge->points[k + 1];
            const double length2 = dist2_3d(a.xyz, b.xyz);
            if (!(length2 <= limit2)) continue;
            const double ju = std::fabs(b.uv[0] - a.uv[0]), jv = std::fabs(b.uv[1] - a.uv[1]);
            bool artifact = false;
            // u is tested before v, so a segment that jumps in both is reported once, for u. The
            // du > 0 test leaves out a face without extent, where any jump would pass.
            if (du > 0.0 && ju > kJumpShare * du) {
                artifact = true;
                if (verbose(face, kInfo))
                    velkor_info(session, " hidden uperiodicity artifact @%i : %e %e : %e %e \n", face->number, ju, du,
                                length2, limit2);
            } else if (dv > 0.0 && jv > kJumpShare * dv) {
                artifact = true;
                if (verbose(face, kInfo))
                    velkor_info(session, " hidden vperiodicity artifact @%i : %e %e : %e %e \n", face->number, jv, dv,
                                length2, limit2);
            }
            if (!artifact) continue;
            // Only an end segment can be cut off by moving the range; one in the middle would
            // split the record, so it is only reported.
            if (k == edge->first) edge->first += 1;
            else if (k == edge->last - 1) edge->last -= 1;
            else if (verbose(face, kInfo)) velkor_info(session, " unhandled hhidden periodicity artifact @%i\n", face->number);
            edge->pieces[0].first = edge->first;
            edge->pieces[0].last = edge->last;
        }
    }
    return 0;
}

// Joins the start and end classes of records closed in uv, so that both ends count as one point.
int velkor_face_merge_ends_flag21(velkor_face *face) { return merge_flagged_ends(face, VELKOR_EDGE_CLOSED_UV); }

int velkor_face_merge_ends_flag24(velkor_face *face) { return merge_flagged_ends(face, VELKOR_EDGE_INTERNAL_POINT); }

int velkor_face_size_without_boundary(velkor_face *face)
{
    // A face with curves takes its size from them, so nothing is changed here.
    bool has_curve = false;
    for_each_curve(face, [&](velkor_edge *, int32_t) { has_curve = true; });
    if (has_curve) return 0;
    parameter_range r;
    periodicity p;
    int status = read_range(face, &r);
    if (status == 0) status = read_periodicity(face, &p);
    if (status != 0) return status;
    double lo[2], hi[2], step[2];
    for (int k = 0; k < 2; ++k) {
        lo[k] = std::isinf(r.lo[k]) ? -kUnboundedRange : r.lo[k];
        hi[k] = std::isinf(r.hi[k]) ? kUnboundedRange : r.hi[k];
        step[k] = (hi[k] - lo[k]) / kSizeSamples;
        // A periodic direction whose range has no width is sampled over one full period starting
        // at 0.
        if (step[k] == 0.0 && p.periodic[k]) {
            lo[k] = 0.0;
            hi[k] = p.period[k];
            step[k] = p.period[k] / kSizeSamples;
        }
    }
    // With no width left in one direction there is no area to sample, and the sizes keep their old
    // values.
    if (step[0] == 0.0 || step[1] == 0.0) return 0;
    face->uv_size = std::hypot(hi[0] - lo[0], hi[1] - lo[1]);
    // Starts inverted, so the first sample sets both corners.
    double box_lo[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL}, box_hi[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    bool sampled = false;
    for (int i = 0; i < kSizeSamples; ++i)
        for (int j = 0; j < kSizeSamples; ++j) {
            // The upper bound is not sampled: a range of 0 to 8 gives 0, 2, 4 and 6. On a full
            // period the bound would only repeat the first sample.
            const double uv[2] = {lo[0] + i * step[0], lo[1] + j * step[1]};
            double xyz[3];
            status = norvane_cad_face_surface(face->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
            // A point the surface cannot evaluate is left out of the box, and the others still
            // count.
            if (status != 0) continue;
            sampled = true;
            for (int c = 0; c < 3; ++c) {
                box_lo[c] = std::min(box_lo[c], xyz[c]);
                box_hi[c] = std::max(box_hi[c], xyz[c]);
            }
        }
    // Without a single sample the box is still inverted and infinite, so the old 3D size is kept.
    if (sampled)
        face->xyz_size = std::sqrt((box_hi[0] - box_lo[0]) * (box_hi[0] - box_lo[0]) +
                                   (box_hi[1] - box_lo[1]) * (box_hi[1] - box_lo[1]) +
                                   (box_hi[2] - box_lo[2]) * (box_hi[2] - box_lo[2]));
    return status;
}
