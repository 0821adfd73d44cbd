// Collapse of a curve, the merge of two points with the curves between
// them, the trim of an end onto the surface range, and the collapse checks.
#include <algorithm>
#include <cmath>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "norvane/cad.h"

namespace {

// Verbosity of the step information and of the debugging traces; the
// collapse refusals are warnings; the trim of a required discretization is
// reported from kTrimWarningVerbosity.
constexpr int32_t kInfoVerbosity = 20;
constexpr int32_t kTraceVerbosity = 100;
constexpr int32_t kWarningVerbosity = 5;
constexpr int32_t kTrimWarningVerbosity = 10;
// A curve joining two merged points is collapsed when its chord is at least
// half its length (4 chord^2 >= length^2), or its length is below this share
// of the model size; otherwise it is kept as a closed curve.
constexpr double kStraightChordFactor = 4.0;
constexpr double kVanishingLength = 1e-10;
// A trim runs along a direction whose segment step is more than a quarter of
// the other's.
constexpr double kDominantStep = 4.0;
// Shifts of the two-bit side fields of a uv-point class.
constexpr int kSideUmin = 1, kSideUmax = 3, kSideVmin = 5, kSideVmax = 7;

velkor_session *session_of(const velkor_edge *edge) { return edge->face->model->session; }

bool verbose(const velkor_edge *edge, int32_t level) { return velkor_verbose(session_of(edge), level); }

int bit(uint32_t flags, uint32_t mask) { return (flags & mask) ? 1 : 0; }

// Half the signed area of the uv triangle xyz.
double half_area(const double x[2], const double y[2], const double z[2])
{
    return 0.5 * ((y[0] - x[0]) * (z[1] - x[1]) - (y[1] - x[1]) * (z[0] - x[0]));
}

bool opposite_or_on(double a, double b) { return (a <= 0.0 && 0.0 <= b) || (a >= 0.0 && 0.0 >= b); }

// Calls visit(record) for every neighbour of a uv-point class: a live edge
// record other than `edge` with an end in the class; stops at the first
// visit that returns false, and returns false then.
template <class Visit>
bool each_neighbour(const velkor_edge *edge, const velkor_uv_point_class *c, Visit visit)
{
    if (!c || !c->edges) return true;
    const velkor_model *model = edge->face->model;
    for (int32_t i = 0; i < c->edges->count; ++i) {
        const velkor_edge *other = velkor_edge_of(model, c->edges->data[i]);
        if (!velkor_edge_live(other) || other == edge) continue;
        if (!visit(other)) return false;
    }
    return true;
}

// Whether the two neighbours a (at class A) and b (at class B) of a curve
// being collapsed leave the collapse visible.
bool neighbours_visible(const velkor_face *face, const velkor_edge *a, const velkor_uv_point_class *A,
                        const velkor_edge *b, const velkor_uv_point_class *B)
{
    if (a == b) return velkor_curve_chord_visible(a) != 0;
    const int32_t end_a = velkor_uv_point_class_of(face, a->start_uv_id) == A ? 0 : 1;
    const int32_t end_b = velkor_uv_point_class_of(face, b->start_uv_id) == B ? 0 : 1;
    return velkor_curve_visible_from_end(b, a, end_a) && velkor_curve_visible_from_end(a, b, end_b);
}

// Sets a two-bit side field to 2 (its low bit cleared, its high bit set).
void mark_side(uint32_t *flags, int shift) { *flags = (*flags & ~(0x3u << shift)) | (0x2u << shift); }
bool side_marked(uint32_t flags, int shift) { return ((flags >> shift) & 0x3u) == 0x2u; }

// The trim of the end P towards its neighbour Q along direction k (0 u, 1
// v), onto the low bound when to_low, else onto the high bound.
void trim_direction(velkor_edge *edge, velkor_point *P, const velkor_point *Q, int k, bool to_low, double low,
                    double high, int32_t forced)
{
    const char axis = k == 0 ? 'u' : 'v';
    const bool beyond = to_low ? Q->uv[k] > P->uv[k] : P->uv[k] > Q->uv[k];
    if (!beyond) {
        if (verbose(edge, kTraceVerbosity))
            velkor_info(session_of(edge), "erdvc %c (%e,%e) (%e, %e) \n", axis, P->uv[0], P->uv[1], Q->uv[0],
                        Q->uv[1]);
        return;
    }
    const double tau = ((to_low ? low : high) - Q->uv[k]) / (P->uv[k] - Q->uv[k]);
    if (!(tau >= 0.0)) return;
    if (verbose(edge, kTraceVerbosity)) velkor_info(session_of(edge), "t%c (%i) = %e \n", axis, forced, tau);
    P->t = Q->t + tau * (P->t - Q->t);
    for (int j = 0; j < 2; ++j) P->uv[j] = Q->uv[j] + tau * (P->uv[j] - Q->uv[j]);
    for (int j = 0; j < 3; ++j) P->xyz[j] = Q->xyz[j] + tau * (P->xyz[j] - Q->xyz[j]);
    // The end lies on the surface at its new (u, v), not on the chord of its
    // last segment: the output's vertex there and the nodes the mesher puts
    // on it then lie on the face and on the curves that end there.
    double on_surface[3];
    if (norvane_cad_face_surface(edge->face->cad_face, P->uv, on_surface, nullptr, nullptr, nullptr, nullptr, nullptr) ==
        0)
        std::copy(on_surface, on_surface + 3, P->xyz);
}

// Brings x to the side of a periodic seam where `toward` lies.
void unwrap_towards(double *x, double toward, double period)
{
    if (period == 0.0) return;
    while (std::fabs(*x + period - toward) < std::fabs(*x - toward)) *x += period;
    while (std::fabs(*x - period - toward) < std::fabs(*x - toward)) *x -= period;
}

void drop_repeated_ends(velkor_edge *edge)
{
    auto trace = [edge] {
        if (verbose(edge, kTraceVerbosity)) velkor_info(session_of(edge), "double extp.. %d || %d\n", edge->curve_id, 0);
    };
    if (edge->last > edge->first && edge->points[edge->first].t == edge->points[edge->first + 1].t) {
        ++edge->first;
        trace();
    }
    if (edge->last > edge->first && edge->points[edge->last].t == edge->points[edge->last - 1].t) {
        --edge->last;
        trace();
    }
}

}  // namespace

// ---- Collapse and merge -----------------------------------------------------------

int velkor_collapse_curve(velkor_edge *edge)
{
    velkor_face *face = edge->face;
    velkor_model *model = face->model;
    velkor_session *session = model->session;
    if (verbose(edge, kInfoVerbosity)) {
        const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
        velkor_info(session, "clps @%i (%i %i) (%i, %i) (%e, %e, %e) %i (%i %i)\n", face->number, edge->end_uv_id,
                    edge->start_uv_id, edge->initial_id, bit(edge->flags, VELKOR_EDGE_SPLIT_PIECE), edge->xyz_length,
                    model->size, edge->xyz_length / model->size, curve ? curve->live_face_count : 0,
                    bit(edge->flags, VELKOR_EDGE_REQUIRED), bit(edge->flags, VELKOR_EDGE_REQUIRED_DISCRETIZATION));
    }
    if (edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) {
        if (verbose(edge, 0))
            velkor_info(session, "Warning : collapsing a curve with a required discretization @%i \n", face->number);
        model->stats.required_conflicts += 1;
    }
    if ((edge->flags & VELKOR_EDGE_REQUIRED) && verbose(edge, 0))
        velkor_info(session, "Warning : collapsing a required curve @%i \n", face->number);
    if ((edge->flags & VELKOR_EDGE_DEGENERATED) && verbose(edge, kTraceVerbosity))
        velkor_info(session, "Warning : collapsing a degenerated curve @%i \n", face->number);
    velkor_remove_edge(edge);
    return velkor_merge_uv_point_classes(face, edge->end_uv_id, edge->start_uv_id) < 0 ? -5 : 0;
}

int velkor_merge_points_collapsing_curves(velkor_model *model, int32_t a, int32_t b)
{
    const velkor_point_class *A = velkor_point_class_of(model, a);
    const velkor_point_class *B = velkor_point_class_of(model, b);
    int status = 0;
    if (A && B && A != B && A->curves && B->curves) {
        const velkor_point_class *S = A->curves->count <= B->curves->count ? A : B;
        const velkor_point_class *L = S == A ? B : A;
        for (int32_t k = 1; k <= S->curves->count; ++k) {
            const int32_t c = S->curves->keys[k];
            velkor_edge *edge = int_hash_find(L->curves, c) ? velkor_edge_of(model, c) : nullptr;
            if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_DEGENERATED)) continue;
            if (velkor_point_class_of(model, edge->start_point_id) != L &&
                velkor_point_class_of(model, edge->end_point_id) != L)
                continue;
            const double *p = edge->points[edge->first].xyz, *q = edge->points[edge->last].xyz;
            const double chord2 = (q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                                  (q[2] - p[2]) * (q[2] - p[2]);
            const double len = edge->xyz_length;
            if (len == 0.0 || kStraightChordFactor * chord2 >= len * len || len < kVanishingLength * model->size) {
                if (velkor_can_collapse_curve(edge, 0) && velkor_collapse_curve(edge) != 0) status = -5;
            } else if (verbose(edge, kTraceVerbosity)) {
                velkor_info(model->session, "clpsr : %e %e \n", len * len, chord2);
            }
        }
    }
    if (velkor_merge_point_classes(model, a, b) < 0) status = -5;
    return status;
}

// ---- Trim --------------------------------------------------------------------------

velkor_edge *velkor_trim_curve(velkor_edge *edge, int32_t end, int32_t u_direction, int32_t v_direction,
                               int32_t partner_uv_id, int32_t forced)
{
    if (edge->last - edge->first < 1) return nullptr;
    velkor_face *face = edge->face;
    velkor_session *session = session_of(edge);
    if (verbose(edge, kTraceVerbosity)) velkor_info(session, "trim : %i %i %i \n", end, u_direction, v_direction);
    int32_t periodic[2] = {0, 0};
    double period[2] = {0.0, 0.0};
    if (norvane_cad_face_get_surface_periodicity(face->cad_face, &periodic[0], &periodic[1], &period[0],
                                                 &period[1]) != 0)
        periodic[0] = periodic[1] = 0;
    velkor_point *P = &edge->points[end == 0 ? edge->first : edge->last];
    const velkor_point *Q = &edge->points[end == 0 ? edge->first + 1 : edge->last - 1];
    for (int k = 0; k < 2; ++k) unwrap_towards(&P->uv[k], Q->uv[k], periodic[k] ? period[k] : 0.0);

    const int32_t direction[2] = {u_direction, v_direction};
    const double low[2] = {face->srange_umin, face->srange_vmin}, high[2] = {face->srange_umax, face->srange_vmax};
    bool to_low[2] = {false, false};
    for (int k = 0; k < 2; ++k) {
        if (direction[k] == 0) continue;
        to_low[k] = (direction[k] == -1 && end == 1) || (direction[k] == 1 && end == 0);
        const int other = 1 - k;
        if (forced || kDominantStep * std::fabs(P->uv[k] - Q->uv[k]) > std::fabs(P->uv[other] - Q->uv[other]))
            trim_direction(edge, P, Q, k, to_low[k], low[k], high[k], forced);
    }

    if (velkor_uv_point_class *C = velkor_uv_point_class_of(face, end == 0 ? edge->start_uv_id : edge->end_uv_id)) {
        if (u_direction != 0) mark_side(&C->flags, to_low[0] ? kSideUmin : kSideUmax);
        if (v_direction != 0) mark_side(&C->flags, to_low[1] ? kSideVmin : kSideVmax);
        if (velkor_uv_point_class *D = partner_uv_id != 0 ? velkor_uv_point_class_of(face, partner_uv_id) : nullptr) {
            if (side_marked(C->flags, kSideVmax)) mark_side(&D->flags, kSideVmin);
            if (side_marked(C->flags, kSideUmax)) mark_side(&D->flags, kSideUmin);
            if (side_marked(C->flags, kSideVmin)) mark_side(&D->flags, kSideVmax);
            if (side_marked(C->flags, kSideUmin)) mark_side(&D->flags, kSideUmax);
        }
    }

    const double old_length = edge->xyz_length;
    velkor_edge_compute_lengths(edge);
    const double lost = std::max(old_length - edge->xyz_length, 0.0);
    if (!edge->required) {
        if (end == 0) edge->required_start += lost;
        else edge->required_end -= lost;
    } else if (verbose(edge, kTrimWarningVerbosity)) {
        velkor_info(session,
                    "  Warning : discretized edge with id %d (@%d) has been trimmed || (lt0 : %lf | lt1 : %lf | "
                    "extp : %d | delta : %lf) \n",
                    edge->curve_id, face->number, edge->required_start, edge->required_end, end, lost);
    }
    drop_repeated_ends(edge);
    return edge;
}

// ---- Collapse checks -------------------------------------------------------------------

int velkor_segment_crosses_edge_uv(const velkor_edge *edge, int32_t mode, const double p[2], const double q[2])
{
    const int32_t from = edge->first + ((mode == 0 || mode == 2) ? 1 : 0);
    const int32_t to = edge->last - ((mode == 1 || mode == 2) ? 1 : 0);
    for (int32_t i = from; i < to; ++i) {
        const double *a = edge->points[i].uv, *b = edge->points[i + 1].uv;
        bool apart = false;
        for (int k = 0; k < 2; ++k)
            apart = apart || std::min(p[k], q[k]) > std::max(a[k], b[k]) || std::min(a[k], b[k]) > std::max(p[k], q[k]);
        if (apart) continue;
        if (!opposite_or_on(half_area(p, q, a), half_area(p, q, b))) continue;
        if (opposite_or_on(half_area(a, b, p), half_area(a, b, q))) return 1;
    }
    return 0;
}

int velkor_curve_visible_from_end(const velkor_edge *a, const velkor_edge *b, int32_t end)
{
    const double *from = b->points[end == 0 ? b->first : b->last].uv;
    for (int32_t j = a->first; j <= a->last; ++j) {
        if (!velkor_segment_crosses_edge_uv(b, end, from, a->points[j].uv)) continue;
        if (verbose(b, kTraceVerbosity))
            velkor_info(session_of(b), "  evisife rej @%i : %i %i %i \n", b->face->number, a->first, j, a->last);
        return 0;
    }
    return 1;
}

int velkor_curve_chord_visible(const velkor_edge *edge)
{
    if (!velkor_segment_crosses_edge_uv(edge, 2, edge->points[edge->first].uv, edge->points[edge->last].uv)) return 1;
    if (verbose(edge, kTraceVerbosity)) velkor_info(session_of(edge), "  eevis rej @%i \n", edge->face->number);
    return 0;
}

int velkor_can_collapse_curve(const velkor_edge *edge, int visibility)
{
    velkor_face *face = edge->face;
    velkor_model *model = face->model;
    velkor_session *session = model->session;
    if (edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) {
        if (verbose(edge, kWarningVerbosity))
            velkor_info(session, "Warning : Not collapsing a curve because of its required discretization @%i (tc)\n",
                        face->number);
        model->stats.required_conflicts += 1;
        return 0;
    }
    const bool respect = session && (session->options.entity_flags & VELKOR_ENTITY_REQUIRED_RESPECT);
    if ((edge->flags & VELKOR_EDGE_INTERNAL_POINT) || (respect && (edge->flags & VELKOR_EDGE_REQUIRED))) {
        if (verbose(edge, kWarningVerbosity))
            velkor_info(session, "Warning : Not collapsing a curve because of its required status @%i (tc)\n",
                        face->number);
        return 0;
    }
    if (!visibility) return 1;
    const velkor_uv_point_class *A = velkor_uv_point_class_of(face, edge->start_uv_id);
    const velkor_uv_point_class *B = velkor_uv_point_class_of(face, edge->end_uv_id);
    if (A == B) return 1;
    const bool visible = each_neighbour(edge, A, [&](const velkor_edge *a) {
        return each_neighbour(edge, B, [&](const velkor_edge *b) { return neighbours_visible(face, a, A, b, B); });
    });
    return visible ? 1 : 0;
}

int velkor_try_collapse_curve(const velkor_edge *edge)
{
    const velkor_model *model = edge->face->model;
    bool allowed = velkor_can_collapse_curve(edge, 1) != 0;
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    if (allowed && curve && curve->members)
        for (int32_t i = 0; i < curve->members->count && allowed; ++i) {
            const velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
            if (velkor_edge_live(member)) allowed = velkor_can_collapse_curve(member, 1) != 0;
        }
    if (allowed) return 1;
    if (verbose(edge, kTraceVerbosity)) velkor_info(session_of(edge), "  try collapse rej @%i\n", edge->face->number);
    return 0;
}

int velkor_collapse_curve_everywhere(velkor_edge *edge)
{
    velkor_model *model = edge->face->model;
    int status = 0;
    bool collapsed = false;
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    if (curve && curve->members)
        for (int32_t i = 0; i < curve->members->count; ++i) {
            velkor_edge *member = velkor_edge_of(model, curve->members->data[i]);
            if (!velkor_edge_live(member)) continue;
            if (velkor_collapse_curve(member) != 0) status = -5;
            collapsed = collapsed || member == edge;
        }
    if (velkor_merge_point_classes(model, edge->start_point_id, edge->end_point_id) < 0) status = -5;
    // A record collapsed above is not reported and counted a second time; one
    // that was already removed still has its two uv ends merged.
    if (!collapsed && velkor_collapse_curve(edge) != 0) status = -5;
    return status;
}
