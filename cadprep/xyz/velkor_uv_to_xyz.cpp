// The uv identifications of each face carried to its 3D points, the marking
// of degenerated micro curves, the coherence check of the two
// identifications, and the sewing of seams and free curves.
#include <algorithm>
#include <cmath>

#include "cadprep/edit/velkor_distance.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "cadprep/xyz/velkor_xyz_internal.h"
#include "common/vec3.h"
#include "norvane/cad.h"

using namespace velkor_xyz;

namespace {

constexpr int32_t kStepVerbosity = 20;
constexpr int32_t kTraceVerbosity = 100;
// The map of the report: max(2 x ids / faces, this) buckets.
constexpr int32_t kMinReportBuckets = 111;
// The seam test walks from one end to the other in this many steps across
// the parameter plane; two ends are a seam when that walk is at least this
// many times their chord.
constexpr int32_t kSeamSteps = 4;
constexpr double kSeamPathFactor = 2.0;
// Two seam ends are identified only when they lie closer than this share of
// the shortest curve at either of them.
constexpr double kSeamGapShare = 0.1;

bool face_live(const velkor_face *face) { return face && !(face->flags & VELKOR_FACE_REMOVED); }

// ---- Sewing ------------------------------------------------------------------------------

// An end of an edge record of the face being sewn.
struct record_end {
    velkor_edge *edge = nullptr;
    int end = 0;
    const double *xyz() const { return end_point(edge, end).xyz; }
    const double *uv() const { return end_point(edge, end).uv; }
    int32_t point_id() const { return end == 0 ? edge->start_point_id : edge->end_point_id; }
};

struct sewing {
    velkor_model *model;
    velkor_face *face;
    double q;  // s^2
};

bool away_from(const sewing &w, const velkor_edge *edge, const velkor_point_class *c)
{
    return end_class(w.model, edge, 0) != c && end_class(w.model, edge, 1) != c;
}

// Step a: the nearest end of another free record whose ends are both away
// from P1's point.
bool find_partner(const sewing &w, const record_end &p1, record_end *p2, double *distance2)
{
    const velkor_point_class *c1 = velkor_point_class_of(w.model, p1.point_id());
    double best = HUGE_VAL;
    for (int32_t i = 0; i < w.face->edge_count; ++i) {
        velkor_edge *e2 = velkor_face_edge(w.face, i);
        if (e2 == p1.edge || !sound(e2) || !free_curve(w.model, e2) || !away_from(w, e2, c1)) continue;
        for (int end = 0; end < 2; ++end) {
            const double d = vec3_dist2(p1.xyz(), end_point(e2, end).xyz);
            if (d < best) {
                best = d;
                *p2 = record_end{e2, end};
            }
        }
    }
    *distance2 = best;
    return best < HUGE_VAL;
}

// Step b: the record of the face (removed ones included) nearest to P2 among
// those whose ends are both away from P2's point; its segment.
velkor_edge *find_support(const sewing &w, const record_end &p2, int32_t *segment)
{
    const velkor_point_class *c2 = velkor_point_class_of(w.model, p2.point_id());
    velkor_edge *support = nullptr;
    double best = HUGE_VAL;
    for (int32_t i = 0; i < w.face->edge_count; ++i) {
        velkor_edge *e3 = velkor_face_edge(w.face, i);
        if (!e3 || !away_from(w, e3, c2)) continue;
        double foot = 0.0;
        int32_t seg = 0;
        const double d = velkor_edge_point_distance(p2.xyz(), e3, w.q, &foot, &seg);
        if (d < best) {
            best = d;
            support = e3;
            *segment = seg;
        }
    }
    return support;
}

// Step d: the shortest sound record at a point class.
double shortest_at(const velkor_model *model, const velkor_point_class *c, double shortest)
{
    if (!c || !c->curves) return shortest;
    for (int32_t k = 1; k <= c->curves->count; ++k) {
        const velkor_edge *edge = velkor_edge_of(model, c->curves->keys[k]);
        if (sound(edge)) shortest = std::min(shortest, edge->xyz_length);
    }
    return shortest;
}

// Steps c and d: P2 lies along a curve that leaves P1, and the gap is small
// against the curves at both points.
bool seam_candidate(const sewing &w, const record_end &p1, const record_end &p2, const velkor_edge *support,
                    int32_t segment)
{
    const velkor_point_class *c1 = velkor_point_class_of(w.model, p1.point_id());
    const bool leaves_p1 = (segment == support->first && end_class(w.model, support, 0) == c1) ||
                           (segment == support->last - 1 && end_class(w.model, support, 1) == c1);
    if (!leaves_p1) return false;
    const double shortest = shortest_at(w.model, velkor_point_class_of(w.model, p2.point_id()),
                                        shortest_at(w.model, c1, HUGE_VAL));
    const double d2 = vec3_dist2(p1.xyz(), p2.xyz());
    if (std::sqrt(d2) > kSeamGapShare * shortest) {
        if (verbose(w.model, kTraceVerbosity)) {
            velkor_info(w.model->session, "p-periodic face ltrej (%i) : %e %e\n", w.face->number, d2, shortest);
            velkor_info(w.model->session, "p-periodic face rej (%i)\n", w.face->number);
        }
        return false;
    }
    return true;
}

// Step f: the two ends are the sides of a seam when the walk between them
// across the parameter plane is long against their chord.
int sew_seam(const sewing &w, const record_end &p1, const record_end &p2)
{
    const double *uv1 = p1.uv(), *uv2 = p2.uv();
    const double step[2] = {(uv2[0] - uv1[0]) / kSeamSteps, (uv2[1] - uv1[1]) / kSeamSteps};
    double previous[3] = {p1.xyz()[0], p1.xyz()[1], p1.xyz()[2]};
    double path = 0.0;
    bool evaluated = true;
    for (int32_t k = 1; k < kSeamSteps; ++k) {
        const double uv[2] = {uv1[0] + k * step[0], uv1[1] + k * step[1]};
        double xyz[3];
        if (norvane_cad_face_surface(w.face->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
            evaluated = false;
            break;
        }
        path += vec3_dist(previous, xyz);
        std::copy(xyz, xyz + 3, previous);
    }
    path += vec3_dist(previous, p2.xyz());
    const double chord = vec3_dist(p1.xyz(), p2.xyz());
    const bool tracing = verbose(w.model, kTraceVerbosity);
    velkor_session *session = w.model->session;
    if (path < kSeamPathFactor * chord || !evaluated) {
        if (tracing && evaluated)
            velkor_info(session, "p-periodic face prej (%i) : %e %e\n", w.face->number, chord, path);
        if (tracing) velkor_info(session, "p-periodic face rej (%i)\n", w.face->number);
        return 0;
    }
    if (velkor_merge_point_classes(w.model, p1.point_id(), p2.point_id()) < 0) return -5;
    if (tracing) velkor_info(session, "p-periodic face (%i)\n", w.face->number);
    return 0;
}

// Step g: free records at P1 that join the same two points and lie within s
// of each other become one curve.
int sew_curves_at(const sewing &w, const record_end &p1)
{
    velkor_model *model = w.model;
    const velkor_point_class *c = velkor_point_class_of(model, p1.point_id());
    if (!c || !c->curves) return 0;
    const int_hash *curves = c->curves;  // the curve merges below leave it as it is
    auto usable = [model](const velkor_edge *edge) { return sound(edge) && free_curve(model, edge); };
    for (int32_t i = 1; i <= curves->count; ++i) {
        for (int32_t j = 1; j <= curves->count; ++j) {
            if (i == j) continue;
            velkor_edge *e3 = velkor_edge_of(model, curves->keys[i]);
            velkor_edge *e4 = velkor_edge_of(model, curves->keys[j]);
            if (!usable(e3) || !usable(e4) || !same_end_classes(model, e3, e4)) continue;
            double largest = 0.0, mean = 0.0;
            const int orientation = velkor_curve_orientation(e3, e4);
            if (!velkor_curves_close(e3, e4, w.q, orientation, &largest, &mean) || !velkor_edges_identifiable(e3, e4))
                continue;
            if (velkor_merge_curve_classes(model, e3->curve_id, e4->curve_id) < 0) return -5;
            if (verbose(model, kTraceVerbosity)) velkor_info(model->session, "c-periodic face (%i)\n", w.face->number);
        }
    }
    return 0;
}

// The periodicity queries of a face: false when the face is skipped (both
// queries answer and it is periodic in neither direction); *status is the
// status of the last query made.
bool sewn_face(velkor_face *face, int *status)
{
    int32_t has = 0, u_periodic = 0, v_periodic = 0;
    double u_period = 0.0, v_period = 0.0;
    *status = norvane_cad_face_has_surface_periodicity(face->cad_face, &has);
    if (*status != 0 || !has) return true;
    *status = norvane_cad_face_get_surface_periodicity(face->cad_face, &u_periodic, &v_periodic, &u_period, &v_period);
    return *status != 0 || u_periodic || v_periodic;
}

int sew_face(velkor_model *model, velkor_face *face, double q)
{
    int query_status = 0;
    if (!sewn_face(face, &query_status)) return 0;
    const sewing w{model, face, q};
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e1 = velkor_face_edge(face, i);
        if (!sound(e1)) continue;
        for (int end = 0; end < 2; ++end) {
            if (!free_curve(model, e1)) continue;
            const record_end p1{e1, end};
            record_end p2;
            double d2 = HUGE_VAL;
            if (find_partner(w, p1, &p2, &d2) && d2 <= q) {
                int32_t segment = 0;
                const velkor_edge *support = find_support(w, p2, &segment);
                if (!support) continue;
                if (seam_candidate(w, p1, p2, support, segment)) {
                    if (query_status != 0) break;  // the rest of this record is skipped
                    if (sew_seam(w, p1, p2) != 0) return -5;
                }
            }
            if (sew_curves_at(w, p1) != 0) return -5;
        }
    }
    return 0;
}

}  // namespace

// ---- Report, marking, verification -----------------------------------------------------------

int velkor_report_uv_topology_to_xyz(velkor_model *model)
{
    if (model->face_count < 1) return 0;
    const int32_t buckets = std::max(2 * model->curve_class_count / model->face_count, kMinReportBuckets);
    int_map *map = int_map_new(buckets, buckets);  // uv-point class id -> point class id
    if (!map) return -5;
    int status = 0;
    for (int32_t f = 0; f < model->face_count && status == 0; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face_live(face)) continue;
        int_hash_clear(map);
        for (int32_t e = 0; e < face->edge_count && status == 0; ++e) {
            const velkor_edge *edge = velkor_face_edge(face, e);
            if (!edge || ((edge->flags & VELKOR_EDGE_REMOVED) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT))) continue;
            const int32_t ends[2][2] = {{edge->start_uv_id, edge->start_point_id}, {edge->end_uv_id, edge->end_point_id}};
            for (const auto &end : ends) {
                const velkor_uv_point_class *uv = velkor_uv_point_class_of(face, end[0]);
                const velkor_point_class *point = velkor_point_class_of(model, end[1]);
                if (!uv || !point) continue;
                int32_t stored = 0;
                if (int_map_find(map, uv->id, &stored)) {
                    if (velkor_merge_point_classes(model, end[1], stored) < 0) status = -5;
                } else if (!int_map_set(map, uv->id, point->id)) {
                    status = -5;
                }
                if (status != 0) break;
            }
        }
    }
    int_map_free(map);
    return status;
}

int velkor_mark_degenerated_edges(velkor_model *model)
{
    const double s = sewing_tolerance(model);
    velkor_session *session = model->session;
    const bool informing = verbose(model, kStepVerbosity);
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face_live(face)) continue;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            if (!sound(edge)) continue;
            if (!(edge->flags & VELKOR_EDGE_INTERNAL_POINT) && live_faces(model, edge) < 2 &&
                velkor_edge_is_micro(edge)) {
                const velkor_uv_point_class *a = velkor_uv_point_class_of(face, edge->start_uv_id);
                if (a && a == velkor_uv_point_class_of(face, edge->end_uv_id)) {
                    if (informing) velkor_info(session, "degen rej @%i : %i\n", face->number, edge->curve_id);
                    continue;
                }
                edge->flags |= VELKOR_EDGE_DEGENERATED;
                if (informing) velkor_info(session, "degen @%i : %i\n", face->number, edge->curve_id);
                if (end_class(model, edge, 0) != end_class(model, edge, 1)) {
                    if (informing) velkor_info(session, "degenid @%i : %i\n", face->number, edge->curve_id);
                    if (velkor_merge_point_classes(model, edge->start_point_id, edge->end_point_id) < 0) return -5;
                }
            }
            if (edge->flags & VELKOR_EDGE_DEGENERATED) edge->flags &= ~VELKOR_EDGE_SMALL;
            else if (edge->xyz_length < s) edge->flags |= VELKOR_EDGE_SMALL;
            else edge->flags &= ~VELKOR_EDGE_SMALL;
        }
    }
    return 0;
}

int velkor_verify_topology(velkor_model *model)
{
    velkor_session *session = model->session;
    auto class_id = [](const velkor_point_class *c) { return c ? c->id : 0; };
    for (int32_t f = 0; f < model->face_count; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face_live(face)) continue;
        for (int32_t i = 0; i < face->edge_count; ++i) {
            const velkor_edge *e1 = velkor_face_edge(face, i);
            if (!velkor_edge_live(e1)) continue;
            const velkor_point_class *p1[2] = {end_class(model, e1, 0), end_class(model, e1, 1)};
            if ((e1->flags & VELKOR_EDGE_DEGENERATED) && p1[0] != p1[1])
                velkor_error(session, "degen/xyz_id problem : %d != %d \n", class_id(p1[0]), class_id(p1[1]));
            const velkor_uv_point_class *uv1[2] = {velkor_uv_point_class_of(face, e1->start_uv_id),
                                                   velkor_uv_point_class_of(face, e1->end_uv_id)};
            for (int32_t j = 0; j < face->edge_count; ++j) {
                const velkor_edge *e2 = velkor_face_edge(face, j);
                if (j == i || !velkor_edge_live(e2)) continue;
                const velkor_point_class *p2[2] = {end_class(model, e2, 0), end_class(model, e2, 1)};
                const velkor_uv_point_class *uv2[2] = {velkor_uv_point_class_of(face, e2->start_uv_id),
                                                       velkor_uv_point_class_of(face, e2->end_uv_id)};
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b)
                        if (uv1[a] && uv1[a] == uv2[b] && p1[a] != p2[b])
                            velkor_error(session, "uvid prolem : %d != %d \n", class_id(p1[a]), class_id(p2[b]));
            }
        }
    }
    return 0;
}

int velkor_sew_curves(velkor_model *model)
{
    const double s = sewing_tolerance(model);
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (face && sew_face(model, face, s * s) != 0) return -5;
    }
    return 0;
}
