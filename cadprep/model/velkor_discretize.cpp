// Discretization of an edge record's curve: securing both ends with the
// precision relaxed in up to three attempts, then a recursive subdivision
// driven by the split tests, with points from the curve point search and
// merging of the points that add nothing; and the small polyline operations
// (split tests, chord deviation, middle of a face's box, point removal).
#include <algorithm>
#include <cmath>
#include <cstring>

#include "cadprep/model/velkor_curves.h"
#include "common/face_invert.h"
#include "common/geom.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

namespace {

// ---- Split tests ------------------------------------------------------------------

// Thresholds of a split test: t closeness (fraction of the edge's range), uv
// (fraction of h), u and v (fraction of the face's extents), 3D (fraction of
// the face's diagonal) and the last 3D test (fraction of the model size).
struct split_thresholds {
    double t_close, uv, extent, diagonal, model;
};
constexpr split_thresholds kStandardSplit = {1e-6, 1.0 / 64, 0.04, 0.04, 0.0004};
constexpr split_thresholds kFineSplit = {1e-6, 1.0 / 64, 0.01, 0.01, 1e-5};
constexpr split_thresholds kCoarseSplit = {1e-4, 1.0 / 16, 0.04, 0.04, 0.001};

double dist2_2d(const double a[2], const double b[2])
{
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return du * du + dv * dv;
}

double square(double x) { return x * x; }

int needs_split(const velkor_point *a, const velkor_point *b, double h, const velkor_edge *edge,
                const split_thresholds &k)
{
    double tmin = 0, tmax = 0;
    if (!edge->cad_edge || norvane_cad_edge_get_range(edge->cad_edge, &tmin, &tmax) != 0) return 0;
    if (std::fabs(a->t - b->t) < (tmax - tmin) * k.t_close) return 0;
    if (dist2_2d(b->uv, a->uv) > h * k.uv) return 1;
    const velkor_face *face = edge->face;
    if (std::fabs(a->uv[0] - b->uv[0]) > face->uv_extent[0] * k.extent ||
        std::fabs(a->uv[1] - b->uv[1]) > face->uv_extent[1] * k.extent)
        return 1;
    const double d = vec3_dist2(b->xyz, a->xyz);
    if (d > square(face->xyz_size * k.diagonal)) return 1;
    return d > square(face->model->size * k.model) ? 1 : 0;
}

// ---- Discretization ---------------------------------------------------------------

// Precisions of the three attempts at an end (fractions of min(face
// diagonal, model size), then of the model size) and how far from the end
// each attempt's local recovery may go (fraction of the range).
constexpr double kBaseFraction = 1e-4;
constexpr double kRelaxedFraction = 1e-4;
constexpr double kVeryRelaxedFraction = 0.002;
constexpr double kReach[3] = {0.001, 0.01, 0.25};
// The start uv walk: steps of this fraction of the range, at most kWalkSteps.
constexpr double kWalkStep = 0.05;
constexpr int kWalkSteps = 100;
// The local recovery: growing steps of this fraction of the range, at most
// kRecoverySteps; the inversions of an end and of the local recovery.
constexpr double kRecoveryStep = 1e-4;
constexpr int kRecoverySteps = 1000;
constexpr int32_t kEndInversionSteps = 171;
constexpr int32_t kRecoveryInversionSteps = 21;
// Tolerances of the subdivision: flat uv (fraction of the face's uv
// diagonal), 3D merge (of the model size, relaxed, and of the face
// diagonal), end guard (of the larger of both, relaxed).
constexpr double kFlatUvFraction = 1e-5;
constexpr double kMergeModelFraction = 1e-6;
constexpr double kMergeModelFractionRelaxed = 1e-4;
constexpr double kMergeFaceFraction = 5e-6;
constexpr double kEndGuardFraction = 1e-3;
constexpr double kEndGuardFractionRelaxed = 5e-4;
// Depths: always split up to kAlwaysSplit; the last depth that may split
// with relax_precision, in modes 0 and 1, and in mode 2.
constexpr int kAlwaysSplit = 3;
constexpr int kCoarseLastDepth = 11;
constexpr int kStandardLastDepth = 14;
constexpr int kFineLastDepth = 21;
// Linear midpoints on periodic surfaces from this depth, flat halves from
// kFlatDepth, dropped midpoints from kDropDepth; silent point-search
// failures from kQuietDepth.
constexpr int kLinearDepth = 5;
constexpr int kFlatDepth = 4;
constexpr int kDropDepth = 5;
constexpr int kQuietDepth = 7;
// A midpoint is flat when its uv distance from the chord is below this
// fraction of S as well; a turn is straight when both cosines are at most
// kStraight (31 degrees).
constexpr double kFlatSFraction = 1e-4;
constexpr double kStraight = -0.85717;
// Steps of the surface's period and of the face's extents.
constexpr double kStepFraction = 0.1;
// The fractions the point search balances a new point between.
constexpr double kSearchLo = 0.3, kSearchMid = 0.5, kSearchHi = 0.7;
// Points of the first subdivision array; the longest merge run.
constexpr int32_t kInitialPoints = 35;
constexpr int32_t kMaxMergeRun = 7;
// A discretization with this many point-search failures is flagged 0x20.
constexpr int kFailureLimit = 3;
constexpr int32_t kInfoVerbosity = 20;
constexpr int32_t kTraceVerbosity = 100;

bool tracing(velkor_session *session, int32_t level) { return session && session->options.verbosity >= level; }

struct discretization {
    double period_step[2];
    double extent_step[2];
    velkor_edge *edge;
    double S;  // sum of the squared uv lengths of the current segments
    int32_t nodes, leaves, stored, capacity, merge_run;
    double flat_uv_tolerance, merge_tolerance, end_guard;
    double deviation_uv, deviation_xyz;
    velkor_point p_min, p_max;
    bool periodic;
    bool relax;  // relax_precision: the coarse split test
    velkor_point *points;  // the new polyline
    velkor_session *session;
    norvane_cad_face *face;
    norvane_cad_edge *cad_edge;
    norvane_cad_curve3d_function curve;
    void *curve_data;
};

void count_failure(velkor_edge *edge)
{
    if (edge->failure_counter < UINT8_MAX) ++edge->failure_counter;
}

// ---- Ends ----------------------------------------------------------------------------

// One end of the range: where it lies and which way is inwards.
struct end_side {
    double t;       // tmin or tmax
    double inward;  // +1 from tmin, -1 from tmax
    const char *name;
};

// Evaluations at one end, remembering the status of the last operation.
struct end_search {
    discretization *c;
    double tmin, tmax;
    end_side side;
    int last_status;
};

// The 3D curve at t (false without one or when it fails).
bool curve_point(end_search &e, double t, double xyz[3])
{
    if (!e.c->curve) return false;
    e.last_status = e.c->curve(t, xyz, e.c->curve_data);
    return e.last_status == 0;
}

// The parametric point at t when it exists and lies within `precision` of
// the 3D curve (taking its xyz), or exists at all when there is no 3D curve.
bool parametric_within(end_search &e, double t, double precision, velkor_point *out)
{
    velkor_point p;
    e.last_status = velkor_edge_eval(&p, e.c->face, e.c->cad_edge, t);
    if (e.last_status != 0) return false;
    if (!e.c->curve) {
        *out = p;
        return true;
    }
    double xyz[3];
    if (!curve_point(e, t, xyz) || vec3_dist2(xyz, p.xyz) > precision) return false;
    *out = velkor_make_point(t, p.uv, xyz);
    return true;
}

// The 3D curve point at t inverted onto the face from `start`, taken when
// within `precision`.
bool inverted_within(end_search &e, double t, const double start[2], double precision, int32_t steps,
                     velkor_point *out)
{
    double xyz[3], uv[2] = {start[0], start[1]}, surface[3], best = 0;
    if (!curve_point(e, t, xyz)) return false;
    e.last_status = velkor_face_invert_point(e.c->face, xyz, uv, surface, precision, nullptr, nullptr, &best,
                                             nullptr, steps, 0);
    if (e.last_status != 0 || best > precision) return false;
    *out = velkor_make_point(t, uv, xyz);
    return true;
}

// The start uv of the inversions: the first point of a walk inwards that
// meets the precision, else the first that exists, else the face's middle.
void start_uv(end_search &e, double precision, double uv[2])
{
    const double range = e.tmax - e.tmin;
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 1; k <= kWalkSteps; ++k) {
            const double t = e.side.t + e.side.inward * k * kWalkStep * range;
            velkor_point p;
            const bool taken = pass == 0 ? parametric_within(e, t, precision, &p)
                                         : (e.last_status = velkor_edge_eval(&p, e.c->face, e.c->cad_edge, t)) == 0;
            if (taken) {
                uv[0] = p.uv[0];
                uv[1] = p.uv[1];
                return;
            }
            if (e.side.inward > 0 ? t > e.tmax : t < e.tmin) break;
        }
    velkor_face_middle_uv(e.c->edge->face, uv);
}

// The local recovery: points at growing distances from the end, up to
// `reach` of the range.
bool recover_near_end(end_search &e, double precision, double reach, const double start[2], velkor_point *out)
{
    const double range = e.tmax - e.tmin;
    double t = e.side.t;
    for (int k = 1; k < kRecoverySteps; ++k) {
        t = std::fmin(std::fmax(t + e.side.inward * k * kRecoveryStep * range, e.tmin), e.tmax);
        if (e.side.inward > 0 ? !(t < e.tmin + reach * range) : !(t > e.tmax - reach * range)) return false;
        if (parametric_within(e, t, precision, out) ||
            inverted_within(e, t, start, precision, kRecoveryInversionSteps, out)) {
            if (tracing(e.c->session, kInfoVerbosity))
                velkor_info(e.c->session,
                            "Curve discretization recoverd at %s extremity @%i (%i : %e %e %e) \n", e.side.name,
                            e.c->edge->face->number, k, e.tmin, t, e.tmax);
            return true;
        }
    }
    return false;
}

// Secures one end in up to three attempts of growing precision; 0 with the
// end point, or the status of the last operation (-1 when it succeeded).
int secure_end(discretization *c, double tmin, double tmax, const end_side &side, const double precision[3],
               velkor_point *out)
{
    end_search e = {c, tmin, tmax, side, 0};
    const int32_t number = c->edge->face->number;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (parametric_within(e, side.t, precision[attempt], out)) return 0;
        if (tracing(c->session, kInfoVerbosity))
            velkor_info(c->session, "Curve discretization attemp failed at %s extremity : %e \n", side.name,
                        precision[attempt]);
        double start[2];
        start_uv(e, precision[attempt], start);
        if (inverted_within(e, side.t, start, precision[attempt], kEndInversionSteps, out)) return 0;
        if (recover_near_end(e, precision[attempt], kReach[attempt], start, out)) return 0;
        if (attempt == 0)
            velkor_info(c->session, "Retrying with relaxed precision at %s extremity @%i\n", side.name, number);
        else if (attempt == 1)
            velkor_info(c->session, "Retrying with very relaxed precision at %s extremity @%i\n", side.name, number);
        else
            velkor_info(c->session, "Curve discretization definitely failed at %s extremity @%i\n", side.name, number);
    }
    return e.last_status != 0 ? e.last_status : -1;
}

// ---- Subdivision -----------------------------------------------------------------------

int leaf(discretization *c, const velkor_point &a)
{
    if (c->stored >= c->capacity - 1) {
        const int32_t capacity = 2 * c->capacity;
        auto *grown = static_cast<velkor_point *>(
            norvane_realloc(c->points, static_cast<size_t>(capacity) * sizeof(velkor_point)));
        if (!grown) return -5;
        c->points = grown;
        c->capacity = capacity;
    }
    if (c->stored >= 1 && dist2_2d(a.uv, c->points[c->stored - 1].uv) <= 0) {
        ++c->leaves;
        return 0;
    }
    if (c->merge_run < kMaxMergeRun && c->stored >= 2) {
        velkor_point &p1 = c->points[c->stored - 1];
        const velkor_point &p0 = c->points[c->stored - 2];
        double s;
        c->deviation_uv += point_segment_dist2_2d(p1.uv, p0.uv, a.uv, &s);
        if (c->deviation_uv < c->flat_uv_tolerance) {
            c->deviation_xyz += point_segment_dist2_3d(p1.xyz, p0.xyz, a.xyz, &s);
            if (c->deviation_xyz < c->merge_tolerance &&
                (vec3_dist2(p1.xyz, c->p_min.xyz) > c->end_guard || c->stored >= 4) &&
                (vec3_dist2(p1.xyz, c->p_max.xyz) > c->end_guard || c->leaves < c->nodes - 2)) {
                p1 = a;
                ++c->merge_run;
                c->edge->merged_deviation = std::fmax(c->edge->merged_deviation, c->deviation_xyz);
                ++c->leaves;
                return 0;
            }
        }
    }
    c->deviation_uv = 0;
    c->deviation_xyz = 0;
    c->points[c->stored++] = a;
    c->merge_run = 0;
    ++c->leaves;
    return 0;
}

bool split_decision(const discretization *c, const velkor_point &a, const velkor_point &b, int depth, int mode)
{
    if (depth <= kAlwaysSplit) return true;
    if (c->relax) return depth <= kCoarseLastDepth && velkor_segment_needs_split_coarse(&a, &b, c->S, c->edge);
    if (mode != 2) return depth <= kStandardLastDepth && velkor_segment_needs_split(&a, &b, c->S, c->edge);
    return depth <= kFineLastDepth && velkor_segment_needs_split_fine(&a, &b, c->S, c->edge);
}

// The mean of a and b in t, u and v with the surface's point, on a periodic
// surface where the segment is short against the period (or the extent).
bool linear_midpoint(const discretization *c, const velkor_point &a, const velkor_point &b, int depth, int mode,
                     velkor_point *m, bool *applies)
{
    const double step_u = c->period_step[0] > 0 ? c->period_step[0] : c->extent_step[0];
    const double step_v = c->period_step[1] > 0 ? c->period_step[1] : c->extent_step[1];
    *applies = depth >= kLinearDepth && mode == 0 && c->S != 0 && c->periodic &&
               std::fabs(a.uv[0] - b.uv[0]) < step_u && std::fabs(a.uv[1] - b.uv[1]) < step_v;
    if (!*applies || a.t == b.t) return false;
    m->t = (a.t + b.t) / 2;
    m->uv[0] = (a.uv[0] + b.uv[0]) / 2;
    m->uv[1] = (a.uv[1] + b.uv[1]) / 2;
    return norvane_cad_face_surface(c->face, m->uv, m->xyz, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
}

// The new point of the segment: its quality (2, 1) or 0 when none was found
// (the failure counted and reported).
int new_point(discretization *c, const velkor_point &a, const velkor_point &b, int depth, int mode, velkor_point *m)
{
    bool linear = false;
    if (linear_midpoint(c, a, b, depth, mode, m, &linear)) return 2;
    const int result = velkor_relax_precision_locally(c->edge, &a, &b, m, kSearchLo, kSearchMid, kSearchHi);
    const bool trace = tracing(c->session, kTraceVerbosity);
    if (linear) {
        if (trace)
            velkor_info(c->session, result ? "  recovering from lfnp failure (%i) !\n"
                                           : "  unable to recover from lfnp failure (%i) !\n",
                        depth);
    } else if (depth < kQuietDepth && result != 2 && trace) {
        velkor_info(c->session, result ? "  recovering from fnp failure (%i) !\n"
                                       : "  unable to recover from fnp failure (%i) !\n",
                    depth);
    }
    if (result == 0) count_failure(c->edge);
    return result;
}

int subdivide(discretization *c, velkor_point a, velkor_point b, int depth, int mode)
{
    if (!split_decision(c, a, b, depth, mode)) {
        c->edge->flags |= VELKOR_EDGE_UNSPLIT_SEGMENT;
        return leaf(c, a);
    }
    velkor_point m;
    const int result = new_point(c, a, b, depth, mode, &m);
    if (result == 0) return leaf(c, a);
    c->S = c->S - dist2_2d(b.uv, a.uv) + dist2_2d(m.uv, a.uv) + dist2_2d(b.uv, m.uv);
    int halves = 2;
    double s;
    const double flat = point_segment_dist2_2d(m.uv, a.uv, b.uv, &s);
    if (result == 2 && depth >= kFlatDepth && flat < c->flat_uv_tolerance && flat < c->S * kFlatSFraction) {
        halves = 0;
        if (depth >= kDropDepth && point_segment_dist2_3d(m.xyz, a.xyz, b.xyz, &s) < c->merge_tolerance &&
            vec3_dist2(a.xyz, c->p_min.xyz) > c->end_guard && vec3_dist2(b.xyz, c->p_max.xyz) > c->end_guard)
            return leaf(c, a);
    } else {
        const double wa[2] = {a.uv[0] - m.uv[0], a.uv[1] - m.uv[1]};
        const double wb[2] = {b.uv[0] - m.uv[0], b.uv[1] - m.uv[1]};
        const double w2 = (wa[0] * wa[0] + wa[1] * wa[1]) * (wb[0] * wb[0] + wb[1] * wb[1]);
        if (w2 > 0 && (wa[0] * wb[0] + wa[1] * wb[1]) / std::sqrt(w2) <= kStraight &&
            angle_cosine_3d(a.xyz, m.xyz, b.xyz) <= kStraight)
            halves = 1;
    }
    ++c->nodes;
    const int status = subdivide(c, a, m, depth + 1, halves);
    return status != 0 ? status : subdivide(c, m, b, depth + 1, halves);
}

// Fills the context of one discretization of the edge record.
int prepare(discretization *c, velkor_edge *edge)
{
    velkor_face *face = edge->face;
    const velkor_model *model = face->model;
    c->edge = edge;
    c->session = model->session;
    c->face = face->cad_face;
    c->cad_edge = edge->cad_edge;
    c->relax = c->session && (c->session->options.entity_flags & VELKOR_ENTITY_RELAX_PRECISION);
    if (norvane_cad_edge_get_curve3d(edge->cad_edge, &c->curve, &c->curve_data) != 0) c->curve = nullptr;
    int32_t u_periodic = 0, v_periodic = 0, has_periodicity = 0;
    double u_period = 0, v_period = 0;
    int status = norvane_cad_face_get_surface_periodicity(c->face, &u_periodic, &v_periodic, &u_period, &v_period);
    if (status == 0) status = norvane_cad_face_has_surface_periodicity(c->face, &has_periodicity);
    if (status != 0) return status;
    c->period_step[0] = u_periodic ? kStepFraction * u_period : 0;
    c->period_step[1] = v_periodic ? kStepFraction * v_period : 0;
    c->extent_step[0] = kStepFraction * face->uv_extent[0];
    c->extent_step[1] = kStepFraction * face->uv_extent[1];
    c->periodic = has_periodicity != 0;
    c->flat_uv_tolerance = square(face->uv_size * kFlatUvFraction);
    const double merge_model = model->size * (c->relax ? kMergeModelFractionRelaxed : kMergeModelFraction);
    c->merge_tolerance = square(std::fmin(merge_model, face->xyz_size * kMergeFaceFraction));
    c->end_guard = square((c->relax ? kEndGuardFractionRelaxed : kEndGuardFraction) *
                          std::fmax(model->size, face->xyz_size));
    return 0;
}

}  // namespace

int velkor_segment_needs_split(const velkor_point *a, const velkor_point *b, double h, const velkor_edge *edge)
{
    return needs_split(a, b, h, edge, kStandardSplit);
}

int velkor_segment_needs_split_fine(const velkor_point *a, const velkor_point *b, double h,
                                    const velkor_edge *edge)
{
    return needs_split(a, b, h, edge, kFineSplit);
}

int velkor_segment_needs_split_coarse(const velkor_point *a, const velkor_point *b, double h,
                                      const velkor_edge *edge)
{
    return needs_split(a, b, h, edge, kCoarseSplit);
}

int velkor_discretize_edge(velkor_edge *edge, double tmin, double tmax)
{
    if (!edge || !edge->cad_edge) return -1;
    edge->failure_counter = 0;
    discretization c = {};
    int status = prepare(&c, edge);
    if (status != 0) return status;
    const velkor_face *face = edge->face;
    const double size = face->model->size;
    const double precision[3] = {square(std::fmin(face->xyz_size, size) * kBaseFraction),
                                 square(size * kRelaxedFraction), square(size * kVeryRelaxedFraction)};
    status = secure_end(&c, tmin, tmax, end_side{tmin, 1.0, "tmin"}, precision, &c.p_min);
    if (status == 0) status = secure_end(&c, tmin, tmax, end_side{tmax, -1.0, "tmax"}, precision, &c.p_max);
    if (status != 0) return status;

    c.points = static_cast<velkor_point *>(norvane_malloc(kInitialPoints * sizeof(velkor_point)));
    if (!c.points) return -5;
    c.capacity = kInitialPoints;
    edge->flags &= ~VELKOR_EDGE_UNSPLIT_SEGMENT;
    edge->merged_deviation = 0;
    c.S = dist2_2d(c.p_max.uv, c.p_min.uv);
    c.nodes = 2;
    status = subdivide(&c, c.p_min, c.p_max, 0, 0);
    if (status == 0 && c.stored >= c.capacity) {
        auto *grown = static_cast<velkor_point *>(
            norvane_realloc(c.points, static_cast<size_t>(c.capacity + 1) * sizeof(velkor_point)));
        if (grown) {
            c.points = grown;
            c.capacity += 1;
        } else {
            status = -5;
        }
    }
    if (status != 0) {
        norvane_free(c.points);
        return status;
    }
    if (c.stored > 2 && c.p_max.t == c.points[c.stored - 1].t) c.points[c.stored - 1] = c.p_max;
    else c.points[c.stored++] = c.p_max;
    if (auto *fitted = static_cast<velkor_point *>(
            norvane_realloc(c.points, static_cast<size_t>(c.stored) * sizeof(velkor_point))))
        c.points = fitted;
    velkor_edge_set_polyline(edge, c.points, c.stored);
    velkor_edge_compute_lengths(edge);
    edge->chord_deviation = velkor_edge_chord_deviation(edge);
    if (edge->failure_counter >= kFailureLimit) edge->flags |= VELKOR_EDGE_DISCRETIZATION_FAILED;
    return 0;
}

double velkor_edge_chord_deviation(const velkor_edge *edge)
{
    if (edge->first > edge->last) return 0;
    const double *a = edge->points[edge->first].xyz, *b = edge->points[edge->last].xyz;
    double deviation = 0, s;
    for (int32_t i = edge->first; i <= edge->last; ++i)
        deviation = std::fmax(deviation, point_segment_dist2_3d(edge->points[i].xyz, a, b, &s));
    return deviation;
}

int velkor_face_middle_uv(const velkor_face *face, double uv[2])
{
    double range[2][2] = {{0, 0}, {0, 0}};
    const bool has_range = norvane_cad_face_get_surface_parametric_range(face->cad_face, range[0], range[1]) == 0;
    int32_t periodic[2] = {0, 0};
    double period[2] = {0, 0};
    if (norvane_cad_face_get_surface_periodicity(face->cad_face, &periodic[0], &periodic[1], &period[0],
                                                 &period[1]) != 0)
        periodic[0] = periodic[1] = 0;
    for (int d = 0; d < 2; ++d) {
        if (face->uv_min[d] != -HUGE_VAL && face->uv_max[d] != HUGE_VAL)
            uv[d] = (face->uv_min[d] + face->uv_max[d]) / 2;
        else if (has_range && range[d][0] != -HUGE_VAL && range[d][1] != HUGE_VAL)
            uv[d] = (range[d][0] + range[d][1]) / 2;
        else if (periodic[d])
            uv[d] = period[d] / 2;
        else
            uv[d] = 0;
    }
    return 0;
}

int velkor_edge_remove_point(velkor_edge *edge, int32_t index)
{
    const int32_t first = edge->first, last = edge->last;
    if (last - first < 2 || index < first || index > last) return -1;
    const int32_t count = last - first;
    auto *points = static_cast<velkor_point *>(norvane_malloc(static_cast<size_t>(count) * sizeof(velkor_point)));
    if (!points) return -5;
    std::memcpy(points, edge->points + first, static_cast<size_t>(index - first) * sizeof(velkor_point));
    std::memcpy(points + (index - first), edge->points + index + 1,
                static_cast<size_t>(last - index) * sizeof(velkor_point));
    const velkor_edge_piece first_piece = edge->piece_count > 0 ? edge->pieces[0] : velkor_edge_piece{};
    velkor_edge_set_polyline(edge, points, count);  // a single history piece spans them
    if (edge->piece_count <= 1) return 0;
    edge->pieces[0] = first_piece;
    bool cut = false;
    for (int32_t p = 0; p < edge->piece_count; ++p) {
        velkor_edge_piece &piece = edge->pieces[p];
        if (cut) {
            piece.first -= 1;
            piece.last -= 1;
        } else if (piece.last > index) {
            piece.last -= 1;
            cut = true;
        }
        piece.first -= first;
        piece.last -= first;
    }
    return 0;
}
