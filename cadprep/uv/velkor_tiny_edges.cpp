// Clean-ups of a face's curves in its uv plane: tiny edges collapsed (or
// kept and reported), boundary curves that run along each other (multiple
// curves) and pairs of boundary curves joining the same two loop points
// (curve cycles) reduced to one internal curve, or both removed when they
// are the last curves of the face.
#include <algorithm>
#include <cmath>

#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/uv/velkor_uv_internal.h"

using namespace velkor_uv;

namespace {

// An edge is tiny below this share of the face's uv size.
constexpr double kTinyShare = 1e-5;
// Two curves coincide in uv within this share of the face's uv size.
constexpr double kCoincidenceShare = 1e-6;
// Faces with at least this many records search the proximity grid for
// multiple curves.
constexpr int32_t kMultipleExhaustiveLimit = 11;
// Ranks of a curve in the choice of the one kept.
constexpr int kRankRequiredDiscretization = 2;
constexpr int kRankRequiredCurve = 1;
// The face's fields of touched degenerate sides and the record's near-line
// fields that make a periodic face keep one of its last two curves.
constexpr uint32_t kTouchedSides =
    VELKOR_FACE_TOUCHED_UMIN | VELKOR_FACE_TOUCHED_VMIN | VELKOR_FACE_TOUCHED_UMAX | VELKOR_FACE_TOUCHED_VMAX;

bool live_boundary(const velkor_edge *edge)
{
    return velkor_edge_live(edge) && (edge->flags & VELKOR_EDGE_BOUNDARY) != 0;
}

int32_t live_edge_count(const velkor_face *face)
{
    int32_t n = 0;
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (velkor_edge_live(velkor_face_edge(face, i))) ++n;
    return n;
}

// The ids of the face's CAD face, in order; sent once per id with message
// `code` and its text.
void send_per_original_id(const velkor_face *face, int32_t code, const char *text)
{
    int32_t count = 0;
    if (norvane_cad_face_get_original_id_count(face->cad_face, &count) != 0) return;
    for (int32_t k = 1; k <= count; ++k) {
        int32_t id = 0;
        if (norvane_cad_face_get_original_id(face->cad_face, k, &id) != 0) continue;
        velkor_data(session_of(face), code, &id, 1, nullptr, 0, text, id);
    }
}

// ---- Tiny edges ------------------------------------------------------------------------

bool tiny_candidate(const velkor_edge *edge)
{
    return velkor_edge_live(edge) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT);
}

void mark_tiny_edges(velkor_face *face)
{
    const double limit = kTinyShare * face->uv_size;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (tiny_candidate(edge) && edge->uv_length < limit) edge->flags |= VELKOR_EDGE_MICRO;
    }
}

// An edge as the input gave it, which the options keep.
bool kept_by_options(const velkor_edge *edge)
{
    return edge->curve_id == edge->initial_id && !(edge->flags & VELKOR_EDGE_SPLIT_PIECE) &&
           !topology_flag(edge->face, VELKOR_TOPO_REMOVE_TINY_UV_EDGES);
}

// Collapses one tiny edge with the 3D points of its ends.  0 or -5.
int collapse_tiny_edge(velkor_edge *edge)
{
    velkor_face *face = edge->face;
    if (velkor_merge_point_classes(face->model, edge->start_point_id, edge->end_point_id) < 0) return kNoMemory;
    if (velkor_collapse_curve(edge) != 0) return kNoMemory;
    send_per_original_id(face, VELKOR_MSG_TINY_EDGE_REMOVED, VELKOR_TEXT_TINY_EDGE_REMOVED);
    return 0;
}

// ---- Resolution of a pair of coinciding curves ---------------------------------------------

int rank_of(const velkor_edge *edge)
{
    if (edge->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION) return kRankRequiredDiscretization;
    if (edge->flags & VELKOR_EDGE_REQUIRED) return kRankRequiredCurve;
    return 0;
}

// Keeps one of the two as an internal curve standing for both; the other is
// removed.
void keep_one(velkor_edge *e1, velkor_edge *e2)
{
    const int r1 = rank_of(e1), r2 = rank_of(e2);
    const bool first = r1 != r2 ? r1 > r2 : e1->initial_id <= e2->initial_id;
    velkor_edge *kept = first ? e1 : e2, *other = first ? e2 : e1;
    const uint32_t required = (e1->flags | e2->flags) & VELKOR_EDGE_REQUIRED;
    kept->multiplicity = static_cast<uint8_t>(std::min(255, kept->multiplicity + other->multiplicity));
    kept->flags = (kept->flags & ~(VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_REQUIRED)) | required;
    velkor_remove_edge(other);
}

// Resolves the pair against the live edge count n: both go when they are the
// last curves (unless `keep_last`), else one is kept.
void resolve_pair(velkor_face *face, velkor_edge *e1, velkor_edge *e2, int32_t *n, bool keep_last)
{
    velkor_session *session = session_of(face);
    if (*n < 3 && !keep_last) {
        if (verbose(face, kDetail)) velkor_info(session, "  removing last curves \n");
        velkor_remove_edge(e1);
        velkor_remove_edge(e2);
        *n -= 2;
        return;
    }
    if (verbose(face, kDetail)) velkor_info(session, "  removing one, setting the other internal \n");
    keep_one(e1, e2);
    *n -= 1;
}

// Whether the two records run along each other in uv: every interior point
// of each within the squared tolerance of the other (velkor_curves_close_uv),
// and so are their end points, so that two straight records, which have no
// interior points, coincide only when their ends do.
bool ends_on(const velkor_edge *a, const velkor_edge *b, double tolerance)
{
    double t = 0.0;
    int32_t seg = 0;
    for (int end = 0; end < 2; ++end)
        if (!(velkor_edge_point_distance_uv(end_point(a, end).uv, b, tolerance, &t, &seg) <= tolerance)) return false;
    return true;
}

bool coincide_uv(const velkor_edge *e1, const velkor_edge *e2, double tolerance, int orientation, double *largest,
                 double *mean)
{
    if (velkor_curves_close_uv(e1, e2, tolerance, orientation, largest, mean) != 1) return false;
    return ends_on(e1, e2, tolerance) && ends_on(e2, e1, tolerance);
}

// ---- Multiple curves --------------------------------------------------------------------------

struct tolerances {
    double uv, xyz;
};

tolerances squared_tolerances(const velkor_face *face)
{
    const double tu = kCoincidenceShare * face->uv_size;
    const velkor_session *session = session_of(face);
    const double s = session ? session->options.sewing_tolerance : 0.0;
    return tolerances{tu * tu, s * s};
}

// Calls visit(e2) for every candidate of e1 (a live boundary edge other than
// e1): every record of a small face, else those of the grid cell of e1's
// first point.  visit returns false to stop.
template <class Visit>
void for_each_multiple_candidate(velkor_face *face, velkor_edge *e1, Visit visit)
{
    auto offer = [&](velkor_edge *e2) { return e2 == e1 || !live_boundary(e2) || visit(e2); };
    if (face->edge_count < kMultipleExhaustiveLimit) {
        for (int32_t i = 0; i < face->edge_count; ++i)
            if (!offer(velkor_face_edge(face, i))) return;
        return;
    }
    const int_hash *ids = velkor_proximity_grid_cell_ids(
        face->model, velkor_proximity_grid_cell(face->model, e1->points[e1->first].xyz));
    if (!ids) return;
    for (int32_t k = 1; k <= ids->count; ++k) {
        velkor_edge *e2 = velkor_edge_of(face->model, ids->keys[k]);
        if (e2 && e2->face == face && !offer(e2)) return;
    }
}

// ---- Curve cycles -------------------------------------------------------------------------------

bool face_periodic(const velkor_face *face)
{
    periodicity p;
    read_periodicity(face, &p);
    return p.any() || (face->flags & kTouchedSides) != 0;
}

// A periodic face keeps one of its last two curves unless e1 runs along
// both u lines or both v lines of the range.
bool keeps_last_curve(const velkor_edge *e1, bool periodic)
{
    const bool both_u = (e1->flags & VELKOR_EDGE_NEAR_UMIN) && (e1->flags & VELKOR_EDGE_NEAR_UMAX);
    const bool both_v = (e1->flags & VELKOR_EDGE_NEAR_VMIN) && (e1->flags & VELKOR_EDGE_NEAR_VMAX);
    return periodic && !both_u && !both_v;
}

// The CAD edge id of a record's initial topological id, 0 when absent or
// when the input topology is discarded.
int32_t cad_edge_id(const velkor_edge *edge)
{
    const velkor_model *model = edge->face->model;
    if (topology_flag(edge->face, VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY) || !model->curve_original_ids) return 0;
    int32_t id = 0;
    if (!int_map_find(model->curve_original_ids, edge->initial_id, &id)) return 0;
    return id;
}

// A live boundary edge whose two ends lie in different classes.
bool open_boundary(const velkor_face *face, const velkor_edge *edge)
{
    return live_boundary(edge) &&
           velkor_uv_point_class_of(face, edge->start_uv_id) != velkor_uv_point_class_of(face, edge->end_uv_id);
}

// The end of an open record that is not in class c.
int32_t far_uv_id(const velkor_face *face, const velkor_edge *edge, const velkor_uv_point_class *c)
{
    return velkor_uv_point_class_of(face, edge->start_uv_id) == c ? edge->end_uv_id : edge->start_uv_id;
}

int32_t cycle_boundary_count(const velkor_face *face, const velkor_uv_point_class *c)
{
    int32_t count = 0;
    for (int32_t i = 0; i < c->edges->count; ++i) {
        const velkor_edge *edge = velkor_edge_of(face->model, c->edges->data[i]);
        if (live_boundary(edge) && !(edge->flags & VELKOR_EDGE_INTERNAL_POINT)) ++count;
    }
    return count;
}

struct cycle_run {
    velkor_face *face;
    velkor_session *session;
    tolerances tol;
    bool periodic;
    int32_t n;
};

// e1 and e2 both join C and D: a multiple curve when they coincide in uv or
// stem from one CAD edge through two records of the input.
void examine_cycle(cycle_run &r, const velkor_uv_point_class *C, const velkor_uv_point_class *D, velkor_edge *e1,
                   velkor_edge *e2)
{
    velkor_face *face = r.face;
    if (verbose(face, kTrace)) velkor_info(r.session, "found cycle @%i : %i - %i  \n", face->number, C->id, D->id);
    const int o = velkor_curve_orientation(e1, e2);
    double xl = 0.0, xm = 0.0, ul = 0.0, um = 0.0;
    velkor_curves_close(e1, e2, r.tol.xyz, o, &xl, &xm);
    const int32_t id1 = cad_edge_id(e1), id2 = cad_edge_id(e2);
    const bool coincide = coincide_uv(e1, e2, r.tol.uv, o, &ul, &um);
    const bool one_cad_edge = id1 != 0 && id1 == id2 && e1->initial_id != e2->initial_id;
    if (!coincide && !one_cad_edge) {
        if (verbose(face, kTrace))
            velkor_info(r.session,
                        " did not find multiple curve @%i : %i - %i  : uv(%e %e %e) xyz(%e %e %e) oid(%i %i) \n",
                        face->number, C->id, D->id, ul, um, r.tol.uv, xl, xm, r.tol.xyz, id1, id2);
        return;
    }
    if (verbose(face, kSteps))
        velkor_info(r.session, "found ce-multiple curve @%i : %i - %i  : uv(%e %e) xyz(%e %e) oid(%i %i) \n",
                    face->number, C->id, D->id, ul, um, xl, xm, id1, id2);
    resolve_pair(face, e1, e2, &r.n, keeps_last_curve(e1, r.periodic));
}

// The cycles through class C.
void cycles_at(cycle_run &r, const velkor_uv_point_class *C)
{
    velkor_face *face = r.face;
    velkor_model *model = face->model;
    if (!C->edges || cycle_boundary_count(face, C) < 2) return;
    for (int32_t i = 0; i < C->edges->count; ++i) {
        velkor_edge *e1 = velkor_edge_of(model, C->edges->data[i]);
        if (!open_boundary(face, e1)) continue;
        const velkor_uv_point_class *D = velkor_uv_point_class_of(face, far_uv_id(face, e1, C));
        if (!D || !D->edges) continue;
        for (int32_t j = 0; j < D->edges->count && open_boundary(face, e1); ++j) {
            velkor_edge *e2 = velkor_edge_of(model, D->edges->data[j]);
            if (e2 == e1 || !open_boundary(face, e2)) continue;
            if (velkor_uv_point_class_of(face, far_uv_id(face, e2, D)) != C) continue;
            examine_cycle(r, C, D, e1, e2);
        }
    }
}

}  // namespace

int velkor_remove_tiny_edges(velkor_face *face)
{
    mark_tiny_edges(face);
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!tiny_candidate(edge) || !(edge->flags & VELKOR_EDGE_MICRO) || !velkor_can_collapse_curve(edge, 0))
            continue;
        if (kept_by_options(edge)) {
            send_per_original_id(face, VELKOR_MSG_TINY_EDGE_KEPT, VELKOR_TEXT_TINY_EDGE_KEPT);
            continue;
        }
        if (collapse_tiny_edge(edge) != 0) return kNoMemory;
    }
    return 0;
}

int velkor_remove_multiple_curves(velkor_face *face)
{
    int32_t n = live_edge_count(face);
    if (n == 0) {
        velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
        return 0;
    }
    const tolerances tol = squared_tolerances(face);
    velkor_session *session = session_of(face);
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e1 = velkor_face_edge(face, i);
        if (!live_boundary(e1)) continue;
        for_each_multiple_candidate(face, e1, [&](velkor_edge *e2) {
            const int o = velkor_curve_orientation(e1, e2);
            double xl = 0.0, xm = 0.0, ul = 0.0, um = 0.0;
            velkor_curves_close(e1, e2, tol.xyz, o, &xl, &xm);
            if (!coincide_uv(e1, e2, tol.uv, o, &ul, &um)) return true;
            if (verbose(face, kSteps))
                velkor_info(session, "found multiple curve @%i : uv(%e %e | %e) xyz(%e %e | %e) \n", face->number,
                            ul, um, tol.uv, xl, xm, tol.xyz);
            resolve_pair(face, e1, e2, &n, false);
            // e1 is removed or now internal: its search ends.
            return live_boundary(e1);
        });
    }
    if (n == 0) velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
    return 0;
}

int velkor_remove_curve_cycles(velkor_face *face)
{
    cycle_run r{face, session_of(face), squared_tolerances(face), face_periodic(face), live_edge_count(face)};
    if (r.n == 0) return 0;
    for (int32_t c = 1; c <= face->uv_point_class_count; ++c)
        if (const velkor_uv_point_class *C = velkor_uv_point_class_of(face, c)) cycles_at(r, C);
    if (!r.periodic && r.n == 0) velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
    return 0;
}
