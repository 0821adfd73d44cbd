// Removal of peaks and U-turns from the uv polylines of a face's records.
#include <cmath>
#include <initializer_list>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/model/velkor_import.h"
#include "common/geom.h"
#include "norvane/cad.h"

namespace {

// A turn whose squared cosine is within this of 1 (with a negative dot
// product) is a U-turn.
constexpr double kUturnCosine = 0.09;
// Peaks: the chord tolerance as a share of the face's uv size, the 3D
// tolerance as a share of its diagonal; only edges of more than kPeakPoints
// points, at most kPeakShare of whose points lie on the chord, are searched.
constexpr double kChordTolerance = 1e-4;
constexpr double kSpaceTolerance = 1e-5;
constexpr int32_t kPeakPoints = 30;
constexpr double kPeakShare = 1.05;
// An end farther than half a period from its neighbour is unwrapped; a
// period step is kept while it leaves the distance within this factor.
constexpr double kUnwrapFrom = 0.25;
constexpr double kUnwrapSlack = 1.0001;
constexpr int32_t kUturnVerbosity = 20;

// Whether the record is a collapsed micro curve: a micro curve of a single
// face whose ends are, or count as, one point.
bool collapsed_micro_curve(const velkor_edge *edge)
{
    const velkor_face *face = edge->face;
    const velkor_model *model = face->model;
    const velkor_session *session = model->session;
    const uint32_t topology = session ? session->topology_flags : VELKOR_TOPO_DEFAULT;
    const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
    const int32_t live_faces = curve ? curve->live_face_count : 0;
    if (topology & VELKOR_TOPO_PROCESS_3D_TOPOLOGY)
        return !(edge->flags & VELKOR_EDGE_INTERNAL_POINT) && live_faces < 2 && velkor_edge_is_micro(edge) &&
               velkor_uv_point_class_of(face, edge->start_uv_id) != velkor_uv_point_class_of(face, edge->end_uv_id);
    if (live_faces != 1 || !(velkor_edge_is_micro(edge) || (edge->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING)))
        return false;
    const velkor_point_class *start = velkor_point_class_of(model, edge->start_point_id);
    if (start && start == velkor_point_class_of(model, edge->end_point_id)) return true;
    if (topology & VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY) return true;
    int32_t a = 0, b = 0;
    if (!model->point_original_ids || !int_map_find(model->point_original_ids, edge->start_point_id, &a) ||
        !int_map_find(model->point_original_ids, edge->end_point_id, &b) || a == 0 || b == 0)
        return true;
    return a == b;
}

// Deletes interior point j by moving the points after it down by one; the
// point to look at next (the one before it when it is still interior).
int32_t remove_point(velkor_edge *edge, int32_t j)
{
    for (int32_t k = j; k < edge->last; ++k) edge->points[k] = edge->points[k + 1];
    --edge->last;
    if (edge->piece_count > 0) --edge->pieces[0].last;
    return j - 1 > edge->first ? j - 1 : j;
}

// Flags, measures and counts an edge whose points were removed, collapsing
// it when two points or fewer are left.
void finish_edge(velkor_edge *edge, int32_t removed, int32_t *corrected)
{
    if (removed == 0) return;
    edge->flags |= VELKOR_EDGE_NOT_ON_CURVE;
    velkor_edge_compute_lengths(edge);
    ++*corrected;
    if (edge->last - edge->first < 2) velkor_collapse_curve(edge);
}

// The dot product, the squared norms and |(a.b)^2 / (|a|^2 |b|^2)| of the
// steps into and out of a point, in `dim` coordinates.
struct turn {
    double dot, a2, b2, ratio;
    bool is_uturn() const
    {
        return dot < 0.0 && (a2 == 0.0 || b2 == 0.0 || std::fabs(dot * dot / (a2 * b2) - 1.0) < kUturnCosine);
    }
};

template <int Dim>
turn turn_at(const double *prev, const double *at, const double *next)
{
    turn t{0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < Dim; ++k) {
        const double a = at[k] - prev[k], b = next[k] - at[k];
        t.dot += a * b;
        t.a2 += a * a;
        t.b2 += b * b;
    }
    const double norms = t.a2 * t.b2;
    t.ratio = norms > 0.0 ? std::fabs(t.dot * t.dot / norms) : 0.0;
    return t;
}

// The dot product of the steps into and out of a point (as turn_at sums it):
// a turn can only be a U-turn where it is negative.
template <int Dim>
double step_dot(const double *prev, const double *at, const double *next)
{
    double dot = 0.0;
    for (int k = 0; k < Dim; ++k) dot += (at[k] - prev[k]) * (next[k] - at[k]);
    return dot;
}

// Shifts x by whole periods towards `toward` while each step leaves the
// squared distance (with the other coordinate's part `rest`) within the
// slack of the last one kept.
double unwrap(double x, double toward, double rest, double period)
{
    auto d2 = [&](double y) { return (y - toward) * (y - toward) + rest; };
    if (!(period > 0.0) || !(d2(x) > kUnwrapFrom * period * period)) return x;
    for (double step : {period, -period}) {
        double kept = x, d = d2(x);
        bool moved = false;
        while (d2(kept + step) <= kUnwrapSlack * d) {
            kept += step;
            d = d2(kept);
            moved = true;
        }
        if (moved) return kept;
    }
    return x;
}

// The uv of an end point brought next to its neighbour across the periods.
void unwrapped_end(const double end[2], const double neighbour[2], const double period[2], double out[2])
{
    out[0] = end[0];
    out[1] = end[1];
    for (int k = 0; k < 2; ++k) {
        const int other = 1 - k;
        const double rest = (out[other] - neighbour[other]) * (out[other] - neighbour[other]);
        out[k] = unwrap(out[k], neighbour[k], rest, period[k]);
    }
}

// |w.c| / (|w| |c|) for w = p - S; -1 when w has no length.
double chord_cosine(const double p[2], const double S[2], const double c[2], double c_norm)
{
    const double w[2] = {p[0] - S[0], p[1] - S[1]};
    const double w_norm = std::hypot(w[0], w[1]);
    if (!(w_norm > 0.0)) return -1.0;
    return std::fabs(w[0] * c[0] + w[1] * c[1]) / (w_norm * c_norm);
}

struct peak_context {
    velkor_face *face;
    double tA, tB;
    double period[2];
};

// Removes the peaks of one edge; the number of points removed.
int32_t remove_peaks(const peak_context &pc, velkor_edge *edge, int32_t index)
{
    // Only records of more than kPeakPoints points are searched.
    const int32_t n = edge->last - edge->first + 1;
    if (!(n > kPeakPoints)) return 0;
    double S[2], E[2];
    unwrapped_end(edge->points[edge->first].uv, edge->points[edge->first + 1].uv, pc.period, S);
    unwrapped_end(edge->points[edge->last].uv, edge->points[edge->last - 1].uv, pc.period, E);
    const double c[2] = {E[0] - S[0], E[1] - S[1]};
    const double c_norm = std::hypot(c[0], c[1]);
    if (!(c_norm > 0.0)) return 0;
    // k counts the interior points on the chord; the count stops as soon as
    // even every point left on the chord could not bring n / k within
    // kPeakShare (n / k only falls as k grows), as on a curved record.
    int32_t k = 0;
    for (int32_t j = edge->first + 1; j < edge->last; ++j) {
        const double cosine = chord_cosine(edge->points[j].uv, S, c, c_norm);
        if (cosine >= 0.0 && std::fabs(cosine - 1.0) < pc.tA) {
            ++k;
            continue;
        }
        const int32_t reachable = k + (edge->last - 1 - j);
        if (reachable == 0 || static_cast<double>(n) / reachable > kPeakShare) return 0;
    }
    if (!(k > 0 && static_cast<double>(n) / k <= kPeakShare)) return 0;
    const velkor_face *face = pc.face;
    velkor_session *session = face->model->session;
    int32_t removed = 0;
    for (int32_t j = edge->first + 1; j < edge->last;) {
        const double cosine = chord_cosine(edge->points[j].uv, S, c, c_norm);
        if (cosine < 0.0 || std::fabs(cosine - 1.0) <= pc.tA) {
            ++j;
            continue;
        }
        const double *before = j - 1 == edge->first ? S : edge->points[j - 1].uv;
        const double *after = j + 1 == edge->last ? E : edge->points[j + 1].uv;
        const double mid[2] = {0.5 * (before[0] + after[0]), 0.5 * (before[1] + after[1])};
        double surface[3];
        if (norvane_cad_face_surface(face->cad_face, mid, surface, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
            ++j;
            continue;
        }
        double t = 0.0;
        const double *p0 = edge->points[j - 1].xyz, *p1 = edge->points[j + 1].xyz;
        const double dM = point_segment_dist2_3d(surface, p0, p1, &t);
        const double dP = point_segment_dist2_3d(edge->points[j].xyz, p0, p1, &t);
        if (!(std::fabs(dP - dM) < pc.tB * pc.tB)) {
            ++j;
            continue;
        }
        velkor_info(session, "upeak @%i - (%i, %i : %i) : (%i -> %i) || %e (%e %e) (%e %e)\n", face->number, index,
                    edge->curve_id, j, edge->first, edge->last, static_cast<double>(n) / k, cosine, pc.tA, dM,
                    pc.tB);
        j = remove_point(edge, j);
        ++removed;
    }
    return removed;
}

int32_t remove_uturns(velkor_edge *edge, int32_t index)
{
    const velkor_face *face = edge->face;
    velkor_session *session = face->model->session;
    const bool micro = collapsed_micro_curve(edge);
    int32_t removed = 0;
    for (int32_t j = edge->first + 1; j < edge->last;) {
        const velkor_point &p = edge->points[j - 1], &q = edge->points[j], &r = edge->points[j + 1];
        // Most points go straight on: the full turns only where a step
        // reverses.
        if (!(!micro && step_dot<3>(p.xyz, q.xyz, r.xyz) < 0.0) && !(step_dot<2>(p.uv, q.uv, r.uv) < 0.0)) {
            ++j;
            continue;
        }
        const turn xyz = turn_at<3>(p.xyz, q.xyz, r.xyz), uv = turn_at<2>(p.uv, q.uv, r.uv);
        if (!((!micro && xyz.is_uturn()) || uv.is_uturn())) {
            ++j;
            continue;
        }
        if (velkor_verbose(session, kUturnVerbosity))
            velkor_info(session, " uturn @%i - (%i, %i : %i) : %i/%i/%i (%e %e %e -> %e) (%e %e %e -> %e)\n",
                        face->number, index, edge->curve_id, micro ? 1 : 0, edge->first, j, edge->last, xyz.dot,
                        xyz.a2, xyz.b2, xyz.ratio, uv.dot, uv.a2, uv.b2, uv.ratio);
        j = remove_point(edge, j);
        ++removed;
    }
    return removed;
}

}  // namespace

int32_t velkor_correct_uturn(velkor_face *face)
{
    int32_t corrected = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge)) continue;
        finish_edge(edge, remove_uturns(edge, i), &corrected);
    }
    if (corrected > 0) velkor_face_collapse_null_edges(face);
    return corrected;
}

int32_t velkor_correct_upeak(velkor_face *face)
{
    peak_context pc{face, face->uv_size * kChordTolerance, face->xyz_size * kSpaceTolerance, {0.0, 0.0}};
    int32_t periodic[2] = {0, 0};
    if (norvane_cad_face_get_surface_periodicity(face->cad_face, &periodic[0], &periodic[1], &pc.period[0],
                                                 &pc.period[1]) != 0)
        return 0;
    for (int k = 0; k < 2; ++k)
        if (!periodic[k]) pc.period[k] = 0.0;
    int32_t corrected = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_INTERNAL_POINT) || collapsed_micro_curve(edge)) continue;
        finish_edge(edge, remove_peaks(pc, edge, i), &corrected);
    }
    if (corrected > 0) velkor_face_collapse_null_edges(face);
    return corrected;
}
