// The surface range of a face and the degenerate sides of its surface: the
// range widened to the face's loops, narrowed back on a degenerate side where
// the loop pieces along or beyond the side are trimmed or removed, and
// trimmed on surfaces periodic in one direction; the sampling of a uv path's
// 3D length.
#include <algorithm>
#include <cmath>

#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/uv/velkor_periods.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"

using namespace velkor_uv;

namespace {

// A uv path is sampled on this many equal steps.
constexpr int kPathSteps = 4;
// A degenerate path's 3D length is below this share of its scaled uv length.
constexpr double kDegeneratePathRatio = 0.001;
// A bound within this share of the range's extent of the face's box is a
// side the face touches.
constexpr double kTouchShare = 0.05;
// A segment lies along a side within this share of the face's extent ...
constexpr double kSideBand = 0.007;
// ... and is degenerate when its 3D length is below this share of its uv
// length scaled by xyz_size / uv_size.
constexpr double kDegenerateSegmentRatio = 0.003;

// The 3D and uv lengths of the path p0 -> p1 sampled on kPathSteps steps; 0
// or the first failing evaluation's status.
int sample_path(const velkor_face *face, const double p0[2], const double p1[2], double *xyz_length,
                double *uv_length)
{
    double previous[3];
    *xyz_length = *uv_length = 0.0;
    int status = norvane_cad_face_surface(face->cad_face, p0, previous, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (status != 0) return status;
    double uv_previous[2] = {p0[0], p0[1]};
    for (int i = 1; i <= kPathSteps; ++i) {
        const double s = static_cast<double>(i) / kPathSteps;
        const double uv[2] = {p0[0] + s * (p1[0] - p0[0]), p0[1] + s * (p1[1] - p0[1])};
        double xyz[3];
        status = norvane_cad_face_surface(face->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (status != 0) return status;
        *xyz_length += std::sqrt(dist2_3d(previous, xyz));
        *uv_length += std::sqrt(dist2_2d(uv_previous, uv));
        std::copy(xyz, xyz + 3, previous);
        std::copy(uv, uv + 2, uv_previous);
    }
    return 0;
}

const char *const kLineName[kLineCount] = {"umin", "umax", "vmin", "vmax"};

// ---- Surface range ---------------------------------------------------------------------

// One bound of the surface range: the surface's bound, infinite replaced by
// the box's, moved out to the box (warned) when the box goes beyond it.
double range_bound(const velkor_face *face, double bound, double box, bool low, const char *name)
{
    if (std::isinf(bound)) return box;
    if (low ? bound > box : bound < box) {
        if (verbose(face, kTrace))
            velkor_info(session_of(face), " Warning : correcting surface range @%i on %s : %e -> %e \n", face->number,
                        name, bound, box);
        return box;
    }
    return bound;
}

// ---- Degenerate sides ------------------------------------------------------------------------

// The four sides as the degenerate side correction sees them, in line order
// (umin, umax, vmin, vmax).
struct sides {
    double bound[kLineCount];   // the surface's own bounds
    int32_t D[kLineCount] = {0, 0, 0, 0};  // the surface's side is degenerate
    int32_t T[kLineCount] = {0, 0, 0, 0};  // ... and the face touches it
};

// The face's box side along line `line` (the face's own left, right, lower
// and upper side), as a uv path.
void box_side(const velkor_face *face, int line, double p0[2], double p1[2])
{
    const int k = line / 2, other = 1 - k;
    const double at = line % 2 == 0 ? face->uv_min[k] : face->uv_max[k];
    p0[k] = p1[k] = at;
    p0[other] = face->uv_min[other];
    p1[other] = face->uv_max[other];
}

// Steps 1 and 2: the degenerate (D) and touched (T) answers of each side.
void test_sides(const velkor_face *face, const periodicity &p, const parameter_range &r, sides *s)
{
    double lo[2], hi[2];
    for (int k = 0; k < 2; ++k) {
        lo[k] = std::isinf(r.lo[k]) ? face->uv_min[k] : r.lo[k];
        hi[k] = std::isinf(r.hi[k]) ? face->uv_max[k] : r.hi[k];
    }
    const uint32_t hidden[2] = {VELKOR_FACE_HIDDEN_PERIODIC_U, VELKOR_FACE_HIDDEN_PERIODIC_V};
    for (int line = 0; line < kLineCount; ++line) {
        const int k = line / 2, other = 1 - k;
        const bool low = line % 2 == 0;
        const double bound = low ? r.lo[k] : r.hi[k];
        s->bound[line] = bound;
        if (std::isinf(bound) || p.periodic[k] || (face->flags & hidden[k])) continue;
        double p0[2], p1[2];
        p0[k] = p1[k] = bound;
        p0[other] = lo[other];
        p1[other] = hi[other];
        s->D[line] = velkor_face_is_degenerate_path(face, p0, p1);
        const double box = low ? face->uv_min[k] : face->uv_max[k];
        if (!(std::fabs(bound - box) < kTouchShare * (hi[k] - lo[k]))) continue;
        // A box reaching beyond the bound is tested along its own side.
        if (low ? bound < box : box < bound) {
            box_side(face, line, p0, p1);
            s->T[line] = velkor_face_is_degenerate_path(face, p0, p1);
        } else {
            s->T[line] = s->D[line];
        }
    }
}

// Step 3: the range goes back to a degenerate side's bound.
void restore_range(velkor_face *face, sides *s)
{
    double *range[kLineCount] = {&face->srange_umin, &face->srange_umax, &face->srange_vmin, &face->srange_vmax};
    for (int line = 0; line < kLineCount; ++line) {
        if (!s->D[line]) continue;
        const int k = line / 2;
        const bool low = line % 2 == 0;
        const double bound = s->bound[line];
        if (!(low ? *range[line] < bound : bound < *range[line])) continue;
        if (verbose(face, kTrace))
            velkor_info(session_of(face), "  correcting surface range (2) @%i on %s : %e -> %e \n", face->number,
                        kLineName[line], *range[line], bound);
        *range[line] = bound;
        if (s->T[line] == 0 && (low ? face->uv_min[k] <= bound : bound <= face->uv_max[k])) s->T[line] = 1;
    }
}

// Step 5: the inner points of the curves beyond a degenerate side, unless
// they bound a history piece, are removed.
bool bounds_a_piece(const velkor_edge *edge, int32_t i)
{
    for (int32_t p = 0; p < edge->piece_count; ++p)
        if (edge->pieces[p].first == i || edge->pieces[p].last == i) return true;
    return false;
}

bool beyond_sides(const velkor_face *face, const sides &s, int32_t i, const velkor_point &point)
{
    bool beyond = false;
    for (int line = 0; line < kLineCount; ++line) {
        if (!s.D[line]) continue;
        const int k = line / 2;
        const double x = point.uv[k];
        if (!(line % 2 == 0 ? x < s.bound[line] : x > s.bound[line])) continue;
        beyond = true;
        if (verbose(face, kTrace))
            velkor_info(session_of(face), line == 0 ? "  %s degen filtering @%i : %i  %e -> %e  \n"
                                                    : "  %s degen filtering @%i : %i   %e -> %e  \n",
                        kLineName[line], face->number, i, x, s.bound[line]);
    }
    return beyond;
}

int filter_beyond_sides(velkor_face *face, const sides &s)
{
    int status = 0;
    for_each_curve(face, [&](velkor_edge *edge, int32_t) {
        for (int32_t i = edge->first + 1; status == 0 && i < edge->last; ++i) {
            if (!beyond_sides(face, s, i, edge->points[i]) || bounds_a_piece(edge, i)) continue;
            status = velkor_edge_remove_point(edge, i);
            i = edge->first;  // the walk starts again at first + 1
        }
    });
    return status;
}

// Steps 6 and 7: the runs of degenerate segments along the touched sides.
struct degenerate_runs {
    velkor_face *face;
    double band[2];   // tu, tv
    double scale2;    // k: squared 3D / uv length ratio of a degenerate segment
    double limit[kLineCount + 1];  // per code 1..4: how far the runs reach into the face
    int status;
};

// Code of line `line` (1 umin, 2 umax, 3 vmin, 4 vmax).
int code_of(int line) { return line + 1; }

bool on_side(const degenerate_runs &d, int line, const velkor_point &a, const velkor_point &b)
{
    const velkor_face *face = d.face;
    const int k = line / 2;
    const double at = line % 2 == 0 ? face->uv_min[k] : face->uv_max[k];
    return std::fabs(a.uv[k] - at) < d.band[k] && std::fabs(b.uv[k] - at) < d.band[k];
}

const char *side_name(int code) { return kLineName[code - 1]; }

void warn_required(const velkor_edge *edge, const char *text)
{
    const velkor_face *face = edge->face;
    if ((edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) && verbose(face, kWarning))
        velkor_info(session_of(face), text, face->number);
}

void mark_degenerate_trim(velkor_face *face, int32_t uv_id)
{
    if (velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv_id)) c->flags |= VELKOR_UV_DEGENERATE_TRIM_END;
}

// The uv box of points s..e.
void run_box(const velkor_edge *edge, int32_t s, int32_t e, double lo[2], double hi[2])
{
    lo[0] = lo[1] = HUGE_VAL;
    hi[0] = hi[1] = -HUGE_VAL;
    for (int32_t i = s; i <= e; ++i)
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], edge->points[i].uv[k]);
            hi[k] = std::max(hi[k], edge->points[i].uv[k]);
        }
}

// The value an end point takes on the side of `code`: the run's smallest u
// (umin), largest u (umax), smallest v (vmin), largest v (vmax).
void put_on_side(velkor_point *point, const velkor_point &pole, int code, const double lo[2], const double hi[2])
{
    std::copy(pole.xyz, pole.xyz + 3, point->xyz);
    const int k = (code - 1) / 2;
    point->uv[k] = (code - 1) % 2 == 0 ? lo[k] : hi[k];
}

// A run in the middle of the record: the record is cut at s, the part after
// the run is a new record, and both are trimmed onto the side.
int split_at_run(velkor_edge *edge, int32_t s, int32_t e, int code)
{
    velkor_face *face = edge->face;
    if (velkor_face_reserve_edge(face) != 0) return kNoMemory;
    velkor_edge *piece = velkor_split_curve(edge, s, 0, 0.0, 1, 0);
    if (!piece) return kNoMemory;
    velkor_face_append_edge(face, piece);
    edge->last -= 1;
    edge->pieces[0].last = edge->last;
    piece->first += e - s + 1;
    piece->pieces[0].first = piece->first;
    static const int32_t kSigns[kLineCount][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
    const int32_t su = kSigns[code - 1][0], sv = kSigns[code - 1][1];
    velkor_dissociate_uv_point(edge, edge->end_uv_id);
    velkor_trim_curve(edge, 1, su, sv, 0, 0);
    velkor_dissociate_uv_point(piece, piece->start_uv_id);
    velkor_trim_curve(piece, 0, -su, -sv, 0, 0);
    velkor_edge_compute_lengths(edge);
    mark_degenerate_trim(face, edge->end_uv_id);
    mark_degenerate_trim(face, piece->start_uv_id);
    return 0;
}

// Step 7: one run (s, e, code) of the record at `position`.
int process_run(degenerate_runs &d, velkor_edge *edge, int32_t position, int32_t s, int32_t e, int code)
{
    velkor_face *face = d.face;
    velkor_model *model = face->model;
    velkor_session *session = session_of(face);
    double lo[2], hi[2];
    run_box(edge, s, e, lo, hi);
    if (verbose(face, kDetail))
        velkor_info(session, "found degen path on %i : %i -> %i (%i) (%i-%i)\n", position + 1, s, e, code,
                    edge->first, edge->last);
    if (edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) {
        warn_required(edge, "  Warning : degenerated curve has a required discretization @%i\n");
        model->stats.required_conflicts += 1;
    }
    double &limit = d.limit[code];
    switch (code) {
    case 1: limit = std::max(limit, hi[0]); break;
    case 2: limit = std::min(limit, lo[0]); break;
    case 3: limit = std::max(limit, hi[1]); break;
    default: limit = std::min(limit, lo[1]); break;
    }
    const bool at_start = s == edge->first, at_end = e == edge->last;
    if (at_start && at_end) {
        if (verbose(face, kTrace)) velkor_info(session, " dtr01\n");
        velkor_dissociate_uv_point(edge, edge->start_uv_id);
        velkor_dissociate_uv_point(edge, edge->end_uv_id);
        velkor_remove_edge(edge);
        warn_required(edge, "  Warning : removing a degenerated curve with a required discretization @%i\n");
        return 0;
    }
    if (at_start || at_end) {
        if (verbose(face, kTrace)) velkor_info(session, at_start ? " dtr0\n" : " dtr1\n");
        if (at_start) {
            put_on_side(&edge->points[e], edge->points[edge->first], code, lo, hi);
            edge->first = edge->pieces[0].first = e;
        } else {
            put_on_side(&edge->points[s], edge->points[edge->last], code, lo, hi);
            edge->last = edge->pieces[0].last = s;
        }
        velkor_edge_compute_lengths(edge);
        const int32_t uv_id = at_start ? edge->start_uv_id : edge->end_uv_id;
        velkor_dissociate_uv_point(edge, uv_id);
        mark_degenerate_trim(face, uv_id);
        warn_required(edge, "  Warning : trimming a degenerated curve with a required discretization @%i\n");
        return 0;
    }
    if (verbose(face, kTrace)) velkor_info(session, " dtrs\n");
    return split_at_run(edge, s, e, code);
}

// Walks the segments of one record; a run interrupted by a run of another
// side is processed and the record walked again, at most once per segment.
int walk_record(degenerate_runs &d, velkor_edge *edge, int32_t position, const sides &s)
{
    velkor_face *face = d.face;
    velkor_session *session = session_of(face);
    const int32_t walks = std::max(edge->last - edge->first, 1);
    for (int32_t walk = 0; walk <= walks; ++walk) {
        if (!velkor_edge_live(edge)) return 0;
        int code = 0;
        int32_t run_s = 0, run_e = 0;
        bool again = false;
        for (int32_t j = edge->first; j < edge->last && !again; ++j) {
            const velkor_point &a = edge->points[j], &b = edge->points[j + 1];
            if (!(dist2_3d(a.xyz, b.xyz) < d.scale2 * dist2_2d(a.uv, b.uv))) continue;
            if (verbose(face, kTrace)) velkor_info(session, " degen trim @%i - %i ??? \n", face->number, j);
            for (int line = 0; line < kLineCount && !again; ++line) {
                if (!s.T[line] || !on_side(d, line, a, b)) continue;
                const int matched = code_of(line);
                if (verbose(face, kTrace)) velkor_info(session, " degen trim %s \n", side_name(matched));
                set_field(&face->flags, kTouchedShift[line], 2);
                if (code == 0) {
                    code = matched;
                    run_s = j;
                    run_e = j + 1;
                } else if (code == matched) {
                    if (run_e < j) {
                        if (verbose(face, kTrace)) velkor_info(session, " degen trim %s : hole !\n", side_name(matched));
                    } else {
                        run_e = j + 1;
                    }
                } else {
                    if (verbose(face, kTrace))
                        velkor_info(session, " degen trim %s : dchg %i -> %i \n", side_name(matched), code, matched);
                    again = true;
                }
            }
        }
        if (code != 0) {
            const int status = process_run(d, edge, position, run_s, run_e, code);
            if (status != 0) return status;
        }
        if (!again) return 0;
    }
    velkor_error(session, " degenerate trim of curve %i @%i stopped after %i walks\n", position + 1, face->number,
                 walks + 1);
    return 0;
}

int trim_degenerate_runs(velkor_face *face, const sides &s, double limit[kLineCount + 1])
{
    degenerate_runs d{face, {kSideBand * face->uv_extent[0], kSideBand * face->uv_extent[1]}, 1.0, {}, 0};
    if (face->uv_size > 0.0) {
        const double ratio = kDegenerateSegmentRatio * face->xyz_size / face->uv_size;
        d.scale2 = ratio * ratio;
    } else if (verbose(face, kTrace)) {
        velkor_info(session_of(face), " Warning : fixing degen path on a null uv sized patch \n");
    }
    d.limit[1] = d.limit[3] = -HUGE_VAL;
    d.limit[2] = d.limit[4] = HUGE_VAL;
    // Records appended by a split are walked too.
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_INTERNAL_POINT) || !(edge->uv_length > 0.0))
            continue;
        const int status = walk_record(d, edge, i, s);
        if (status != 0) return status;
    }
    std::copy(d.limit, d.limit + kLineCount + 1, limit);
    return 0;
}

// Step 8: the curves lying wholly within the reach of the runs.
int remove_artifacts(velkor_face *face, const double limit[kLineCount + 1])
{
    int status = 0;
    velkor_model *model = face->model;
    for_each_curve(face, [&](velkor_edge *edge, int32_t i) {
        if (!(edge->uv_length > 0.0)) return;
        double lo[2], hi[2];
        run_box(edge, edge->first, edge->last, lo, hi);
        int code = 0;
        if (hi[0] <= limit[1]) code = 1;
        else if (lo[0] >= limit[2]) code = 2;
        else if (hi[1] <= limit[3] || lo[1] >= limit[4]) code = 3;
        if (code == 0) return;
        if (verbose(face, kInfo))
            velkor_info(session_of(face), "found artifact on %i @ %i : %i -> %i (%i)\n", i + 1, face->number,
                        edge->first, edge->last, code);
        if (verbose(face, kTrace)) velkor_info(session_of(face), " dtra01\n");
        if (merged(velkor_merge_point_classes(model, edge->start_point_id, edge->end_point_id)) != 0) status = kNoMemory;
        velkor_dissociate_uv_point(edge, edge->start_uv_id);
        velkor_dissociate_uv_point(edge, edge->end_uv_id);
        velkor_remove_edge(edge);
        warn_required(edge, "  Warning : removing a degenerated curve artifact with a required discretization @%i\n");
    });
    return status;
}

// ---- Trim of the range ------------------------------------------------------------------------

// Per line, the class of the loop end with the smallest and the largest
// coordinate along the line (v on the u lines, u on the v lines).
struct line_extremes {
    int32_t low_class[kLineCount] = {0, 0, 0, 0}, high_class[kLineCount] = {0, 0, 0, 0};
    double low[kLineCount] = {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double high[kLineCount] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
};

void find_line_extremes(velkor_face *face, line_extremes *x)
{
    for_each_live_end(face, [x](velkor_edge *edge, int end, velkor_uv_point_class *c) {
        const velkor_point &p = end_point(edge, end);
        for (int line = 0; line < kLineCount; ++line) {
            if (field(c->flags, kClassLineShift[line]) == 0) continue;
            const double along = p.uv[1 - line / 2];
            if (along < x->low[line]) {
                x->low[line] = along;
                x->low_class[line] = c->id;
            }
            if (along > x->high[line]) {
                x->high[line] = along;
                x->high_class[line] = c->id;
            }
        }
    });
}

int32_t direction_at(const velkor_face *face, int32_t c, double du, double dv)
{
    if (c == 0) return 0;
    const double dir[2] = {du, dv};
    int32_t curve = 0;
    return velkor_uv_point_class_loop_direction(face, c, dir, &curve);
}

// Trims bound *bound of direction k to the box when the loop runs the right
// way at both lines across it.
void trim_bound(velkor_face *face, double *bound, double box, int32_t a, int32_t b, bool arrives_first,
                const char *text)
{
    if (*bound == box) return;
    const bool trim = arrives_first ? (a > 0 && b < 0) : (a < 0 && b > 0);
    if (!trim) return;
    if (verbose(face, kTrace)) velkor_info(session_of(face), text, *bound, box);
    *bound = box;
}

}  // namespace

// ---- Sampling of a uv path -----------------------------------------------------------------

int velkor_face_is_degenerate_path(const velkor_face *face, const double p0[2], const double p1[2])
{
    double length = 0.0, uv_length = 0.0;
    if (sample_path(face, p0, p1, &length, &uv_length) != 0) return 0;
    velkor_session *s = session_of(face);
    const double sewing = s ? s->options.sewing_tolerance : 0.0;
    if (verbose(face, kTrace)) {
        velkor_info(s, " dr : %e %e %e / %e %e %e  (%e - %e) \n ", uv_length, length, length / uv_length,
                    face->xyz_size, face->uv_size, face->xyz_size / face->uv_size, sewing, face->xyz_size * sewing);
        velkor_info(s, " drp : %e %e -> %e %e \n ", p0[0], p0[1], p1[0], p1[1]);
    }
    double scale = 1.0;
    if (face->uv_size > 0.0 && face->uv_size < HUGE_VAL) scale = face->xyz_size / face->uv_size;
    else if (verbose(face, kTrace))
        velkor_info(s, " Warning : detecting degen path on a null uv sized patch \n");
    if (uv_length == 0.0) {
        if (verbose(face, kTrace)) velkor_info(s, " Warning : detecting degen path on a null uv sized path \n");
        return 0;
    }
    return length < sewing && length < kDegeneratePathRatio * scale * uv_length ? 1 : 0;
}

int velkor_face_segment_stretch(const velkor_face *face, const double p0[2], const double p1[2], double *u_stretch,
                                double *v_stretch)
{
    double length = 0.0, uv_length = 0.0;
    const int status = sample_path(face, p0, p1, &length, &uv_length);
    if (status != 0) return status;
    const double du = p1[0] - p0[0], dv = p1[1] - p0[1];
    if (u_stretch) *u_stretch = du == 0.0 ? HUGE_VAL : length / du;
    if (v_stretch) *v_stretch = dv == 0.0 ? HUGE_VAL : length / dv;
    return 0;
}

// ---- Surface range ---------------------------------------------------------------------------

int velkor_face_correct_surface_range(velkor_face *face)
{
    parameter_range r;
    if (read_range(face, &r) != 0) r = parameter_range{};
    double *lo[2] = {&face->srange_umin, &face->srange_vmin}, *hi[2] = {&face->srange_umax, &face->srange_vmax};
    static const char *const kNames[2][2] = {{"umin", "umax"}, {"vmin", "vmax"}};
    for (int k = 0; k < 2; ++k) {
        if (!(r.hi[k] - r.lo[k] > 0.0)) {
            *lo[k] = face->uv_min[k];
            *hi[k] = face->uv_max[k];
            continue;
        }
        *lo[k] = range_bound(face, r.lo[k], face->uv_min[k], true, kNames[k][0]);
        *hi[k] = range_bound(face, r.hi[k], face->uv_max[k], false, kNames[k][1]);
    }
    return 0;
}

int velkor_face_correct_degenerate_sides(velkor_face *face)
{
    if (!(face->uv_size > 0.0)) return -1;
    periodicity p;
    parameter_range r;
    read_periodicity(face, &p);
    if (read_range(face, &r) != 0) r = parameter_range{};
    sides s;
    test_sides(face, p, r, &s);
    restore_range(face, &s);

    constexpr uint32_t kSideFields = 0x3fffc0u;
    face->flags &= ~kSideFields;
    bool touched = false;
    for (int line = 0; line < kLineCount; ++line) {
        set_field(&face->flags, kTouchedShift[line], static_cast<uint32_t>(s.T[line]));
        set_field(&face->flags, kDegenerateShift[line], static_cast<uint32_t>(s.D[line]));
        touched = touched || s.T[line] != 0;
    }
    velkor_session *session = session_of(face);
    if (verbose(face, kDetail))
        velkor_info(session, " degen sr pathes @%i : %i %i %i %i \n", face->number, s.D[0], s.D[1], s.D[2], s.D[3]);
    if (!touched) return 0;
    if (verbose(face, kDetail))
        velkor_info(session, " degen pathes @%i : %i %i %i %i \n", face->number, s.T[0], s.T[1], s.T[2], s.T[3]);

    int status = filter_beyond_sides(face, s);
    if (status != 0) return status;
    double limit[kLineCount + 1];
    status = trim_degenerate_runs(face, s, limit);
    if (status == 0) status = remove_artifacts(face, limit);
    velkor_face_uv_box(face);
    return status;
}

int velkor_face_trim_srange(velkor_face *face)
{
    if (!(face->flags & VELKOR_FACE_ORIENTATION_KNOWN)) return 0;
    periodicity p;
    read_periodicity(face, &p);
    const bool u_periodic = p.periodic[0] != 0, v_periodic = p.periodic[1] != 0;
    if (u_periodic == v_periodic) return 0;
    line_extremes x;
    find_line_extremes(face, &x);
    velkor_session *session = session_of(face);
    constexpr int umin = 0, umax = 1, vmin = 2, vmax = 3;
    if (v_periodic) {
        if (verbose(face, kTrace))
            velkor_info(session, " hitpu : %i %i %i %i (%e %e %e %e)\n", x.low_class[vmin], x.high_class[vmin],
                        x.low_class[vmax], x.high_class[vmax], x.low[vmin], x.high[vmin], x.low[vmax], x.high[vmax]);
        if (face->srange_umin != face->uv_min[0])
            trim_bound(face, &face->srange_umin, face->uv_min[0], direction_at(face, x.low_class[vmin], 1, 0),
                       direction_at(face, x.low_class[vmax], 1, 0), true, "  trimming srange on umin %e -> %e \n");
        if (face->srange_umax != face->uv_max[0])
            trim_bound(face, &face->srange_umax, face->uv_max[0], direction_at(face, x.high_class[vmin], -1, 0),
                       direction_at(face, x.high_class[vmax], -1, 0), false, "  trimming srange on umax  %e -> %e \n");
    } else {
        if (verbose(face, kTrace))
            velkor_info(session, " hitpv : %i %i %i %i  (%e %e %e %e)\n", x.low_class[umin], x.high_class[umin],
                        x.low_class[umax], x.high_class[umax], x.low[umin], x.high[umin], x.low[umax], x.high[umax]);
        if (face->srange_vmin != face->uv_min[1])
            trim_bound(face, &face->srange_vmin, face->uv_min[1], direction_at(face, x.low_class[umin], 0, 1),
                       direction_at(face, x.low_class[umax], 0, 1), false, "  trimming srange on vmin  %e -> %e \n");
        if (face->srange_vmax != face->uv_max[1])
            trim_bound(face, &face->srange_vmax, face->uv_max[1], direction_at(face, x.high_class[umin], 0, -1),
                       direction_at(face, x.high_class[umax], 0, -1), true, "  trimming srange on vmax  %e -> %e \n");
    }
    return 0;
}
