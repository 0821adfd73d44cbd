// Duplicate faces (two faces over one surface region: a cheap test on their
// curves, then a geometric one that samples one face and looks for each
// sample on the other) and faces hanging on non-manifold curves.
#include <algorithm>
#include <cmath>

#include "cadprep/model/velkor_curves.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/model/velkor_surface.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "cadprep/xyz/velkor_xyz_internal.h"
#include "common/face_invert.h"
#include "common/d2d.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"

using namespace velkor_xyz;

namespace {

constexpr int32_t kNonManifoldVerbosity = 10;
constexpr int32_t kStepVerbosity = 20;
constexpr int32_t kTraceVerbosity = 100;
// A face is a duplicate candidate when at most this share of its curves are
// short (integer division).
constexpr int32_t kShortShareDivisor = 4;
// The geometric test: samples of B on a lattice of kLattice x kLattice
// points of its uv box, points of A on the interior of the same lattice of
// its own box, equality within min((kSizeShare x A's size)^2, s^2), found by
// an inversion of at most kInversionSteps steps.
constexpr int32_t kLattice = 10;
constexpr double kSizeShare = 0.001;
constexpr int32_t kInversionSteps = 111;
// An absorbed-face list starts with this capacity and doubles.
constexpr int32_t kAbsorbedRoom = 2;
// A manifold curve keeps its face when it is longer than this share of s.
constexpr double kManifoldLengthShare = 0.5;

velkor_face *face_numbered(const velkor_model *model, int32_t number) { return velkor_model_face(model, number - 1); }

bool removed(const velkor_face *face) { return !face || (face->flags & VELKOR_FACE_REMOVED); }

// The counts of the topological test: of a face's records against the other
// face's number.
struct curve_counts {
    int32_t shared = 0, degenerate = 0, short_ = 0, total = 0;
    bool candidate() const
    {
        return shared + degenerate + short_ == total && short_ <= total / kShortShareDivisor;
    }
};

curve_counts count_curves(const velkor_model *model, const velkor_face *face, int32_t other, double s)
{
    curve_counts n;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (!edge || (edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_CLOSING))) continue;
        ++n.total;
        const velkor_curve_class *c = velkor_curve_class_of(model, edge->curve_id);
        if (c && c->faces && int_hash_find(c->faces, other)) ++n.shared;
        else if (edge->flags & VELKOR_EDGE_DEGENERATED) ++n.degenerate;
        else if (edge->xyz_length < s) ++n.short_;
    }
    return n;
}

// The plane deviation as a squared residual (HUGE without analysis).
double planarity_residual(const velkor_face *face)
{
    const velkor_surface_analysis *analysis = face->surface_analysis;
    return analysis ? analysis->deviation * analysis->deviation : HUGE_VAL;
}

struct sample {
    double uv[2];
    double xyz[3];
    int32_t inside;
};

// The lattice point (i, j) of the face's uv box.
void lattice_uv(const velkor_face *face, int32_t i, int32_t j, double uv[2])
{
    uv[0] = face->uv_min[0] + i * (face->uv_max[0] - face->uv_min[0]) / kLattice;
    uv[1] = face->uv_min[1] + j * (face->uv_max[1] - face->uv_min[1]) / kLattice;
}

// Whether uv lies in the face's domain; false also on an error (*status,
// -5 when memory runs out).
bool in_domain(const velkor_face *face, const double uv[2], int *status)
{
    int inside = 0;
    *status = d2d_point_in_domain(face->surface_analysis->triangulation, uv, &inside);
    return inside != 0;
}

bool evaluate(const velkor_face *face, const double uv[2], double xyz[3])
{
    return norvane_cad_face_surface(face->cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
}

// Step 6: the samples of B.  0, -5 when memory runs out, another status on
// a failure.
int sample_face(const velkor_face *b, sample *samples)
{
    for (int32_t i = 0; i < kLattice; ++i)
        for (int32_t j = 0; j < kLattice; ++j) {
            sample &x = samples[i * kLattice + j];
            lattice_uv(b, i, j, x.uv);
            int status = 0;
            x.inside = in_domain(b, x.uv, &status) ? 1 : 0;
            if (status != 0) return status;
            if (x.inside && !evaluate(b, x.uv, x.xyz)) return -1;
        }
    return 0;
}

sample *nearest_inside(sample *samples, const double xyz[3])
{
    sample *nearest = nullptr;
    double best = HUGE_VAL;
    for (int32_t k = 0; k < kLattice * kLattice; ++k) {
        if (!samples[k].inside) continue;
        const double d = vec3_dist2(samples[k].xyz, xyz);
        if (!nearest || d < best) {
            best = d;
            nearest = &samples[k];
        }
    }
    return nearest;
}

// Steps 7 to 9: every interior lattice point of A inside A lies on B.  1,
// 0, or -5 when memory runs out.
int interior_on_face(velkor_face *a, velkor_face *b, sample *samples, double t2)
{
    velkor_session *session = a->model->session;
    const bool informing = verbose(a->model, kStepVerbosity);
    for (int32_t i = 1; i < kLattice - 1; ++i)
        for (int32_t j = 1; j < kLattice - 1; ++j) {
            double uv[2], target[3];
            lattice_uv(a, i, j, uv);
            int status = 0;
            const bool inside = in_domain(a, uv, &status);
            if (status != 0) return status == -5 ? -5 : 0;
            if (!inside) continue;
            if (!evaluate(a, uv, target)) return 0;
            sample *nearest = nearest_inside(samples, target);
            if (!nearest) return 0;
            double xyz[3];
            if (velkor_face_invert_point(b->cad_face, target, nearest->uv, xyz, t2, b->uv_min, b->uv_max, nullptr,
                                         nullptr, kInversionSteps, 0) != 0) {
                if (informing) velkor_info(session, " Broyden failed\n");
                continue;
            }
            const double d2 = vec3_dist2(xyz, target);
            if (d2 >= t2) {
                if (informing) velkor_info(session, " No equality for point %d - %d | %e (%e)\n", i, j, d2, t2);
                return 0;
            }
        }
    return 1;
}

// Step 4 of the box test: the corners within sqrt(t2).
bool corners_agree(const velkor_face *a, const velkor_face *b, double t2)
{
    velkor_session *session = a->model->session;
    const bool tracing = verbose(a->model, kTraceVerbosity);
    const double d_max = vec3_dist2(a->box_max, b->box_max);
    if (d_max > t2) {
        if (tracing) velkor_info(session, " face !eq max @%i-%i : %e (%e) \n", a->number, b->number, d_max, t2);
        return false;
    }
    const double d_min = vec3_dist2(a->box_min, b->box_min);
    if (d_min > t2) {
        if (tracing) velkor_info(session, " face !eq min @%i-%i : %e (%e) \n", a->number, b->number, d_min, t2);
        return false;
    }
    return true;
}

// 0 when the face has its boundary triangulation, made when missing; the
// status of the triangulation otherwise.
int triangulation_of(velkor_face *face)
{
    if (face->surface_analysis && face->surface_analysis->triangulation) return 0;
    return velkor_triangulate_face_boundary(face);
}

// The geometric test once the boxes agree: 1, 0, or -5.
int samples_coincide(velkor_face *a, velkor_face *b, double t2)
{
    int status = triangulation_of(a);
    if (status == 0) status = triangulation_of(b);
    if (status != 0) return status == -5 ? -5 : 0;
    auto *block = static_cast<sample *>(norvane_calloc(kLattice * kLattice, sizeof(sample)));
    if (!block) return -5;
    status = sample_face(b, block);
    const int result = status == 0 ? interior_on_face(a, b, block, t2) : status == -5 ? -5 : 0;
    norvane_free(block);
    return result;
}

// Steps 2 to 5 of the duplicate search for a pair that may be duplicate.
// 0 or -5.
int compare_pair(velkor_model *model, velkor_face *A, velkor_face *B, int32_t *removed_count)
{
    velkor_session *session = model->session;
    const bool informing = verbose(model, kStepVerbosity);
    const int coincide = velkor_faces_coincide(A, B);
    if (coincide < 0) return coincide;
    if (coincide == 0) {
        const int32_t pair[2] = {A->number, B->number};
        return model->compared_face_pairs && pair_hash_insert_unordered(model->compared_face_pairs, pair) ? 0 : -5;
    }
    velkor_face *gone = A, *keeper = B;
    if (velkor_face_in_periodicity(A)) {
        if (velkor_face_in_periodicity(B)) return 0;
        gone = B;
        keeper = A;
        if (informing) velkor_info(session, " removing double face bis %i \n", B->number);
    } else if (informing) {
        velkor_info(session, " removing double face %i \n", A->number);
    }
    if (velkor_face_absorb_duplicate(gone, keeper) != 0) return -5;
    velkor_remove_face(gone, VELKOR_FACE_OPTIMIZED_OUT);
    model->stats.duplicate_faces_removed += 1;
    *removed_count += 1;
    return 0;
}

// Step 3 and the logs of steps 2 and 3; true when the pair may be duplicate.
bool may_be_duplicate(const velkor_model *model, const velkor_face *A, const velkor_face *B, double s)
{
    velkor_session *session = model->session;
    const int32_t pair[2] = {A->number, B->number};
    if (model->compared_face_pairs && pair_hash_find_unordered(model->compared_face_pairs, pair)) {
        if (verbose(model, kTraceVerbosity))
            velkor_info(session, " face %i-%i not duplicate (seen)\n", A->number, B->number);
        return false;
    }
    const curve_counts a = count_curves(model, A, B->number, s), b = count_curves(model, B, A->number, s);
    const bool candidate = a.candidate() && b.candidate();
    const int32_t level = candidate ? kStepVerbosity : kTraceVerbosity;
    if (verbose(model, level) && candidate)
        velkor_info(session, " face %i-%i may be duplicate (%d %d %d %d|| %d %d %d %d) \n", A->number, B->number,
                    a.shared, a.short_, a.degenerate, a.total, b.shared, b.short_, b.degenerate, b.total);
    else if (verbose(model, level))
        velkor_info(session, " face %i-%i not duplicate : (%d %d %d %d|| %d %d %d %d) \n", A->number, B->number,
                    a.shared, a.short_, a.degenerate, a.total, b.shared, b.short_, b.degenerate, b.total);
    return candidate;
}

}  // namespace

int velkor_faces_both_planar(const velkor_face *a, const velkor_face *b)
{
    const velkor_model *model = a->model;
    const double s = sewing_tolerance(model), q = s * s;
    const double ra = planarity_residual(a), rb = planarity_residual(b);
    if (verbose(model, kTraceVerbosity)) {
        velkor_info(model->session, "  Plane data @%i : %e / %e : %i \n", a->number, ra, q, q > ra ? 1 : 0);
        velkor_info(model->session, "  Plane data @%i : %e / %e : %i \n", b->number, rb, q, q > rb ? 1 : 0);
    }
    return q > ra && q > rb ? 1 : 0;
}

int velkor_faces_coincide(velkor_face *a, velkor_face *b)
{
    const double s = sewing_tolerance(a->model);
    const double size = kSizeShare * a->xyz_size;
    const double t2 = std::min(size * size, s * s);
    if (velkor_faces_both_planar(a, b)) return 1;
    if (!corners_agree(a, b, t2)) return 0;
    return samples_coincide(a, b, t2);
}

int velkor_face_absorb_duplicate(const velkor_face *absorbed, velkor_face *keeper)
{
    const int32_t inherited = absorbed->absorbed_faces ? absorbed->absorbed_faces->count : 0;
    if (!keeper->absorbed_faces) {
        keeper->absorbed_faces = int_array_new(kAbsorbedRoom);
        if (!keeper->absorbed_faces) return -5;
    }
    int_array *list = keeper->absorbed_faces;
    int32_t capacity = list->capacity;
    while (capacity < list->count + 1 + inherited) capacity *= 2;
    if (capacity != list->capacity && int_array_resize(list, capacity) != capacity) return -5;
    list->data[list->count++] = absorbed->number;
    for (int32_t k = 0; k < inherited; ++k) list->data[list->count++] = absorbed->absorbed_faces->data[k];
    return 0;
}

int velkor_remove_duplicate_faces(velkor_model *model)
{
    const double s = sewing_tolerance(model);
    int32_t removed_count = 0;
    for (int32_t k = 1; k <= model->curve_class_count; ++k) {
        const velkor_curve_class *c = velkor_curve_class_of(model, k);
        if (!c || c->id != k || !c->faces) continue;
        for (int32_t i = 1; i <= c->faces->count; ++i) {
            velkor_face *A = face_numbered(model, c->faces->keys[i]);
            if (removed(A)) continue;
            for (int32_t j = i + 1; j <= c->faces->count && !removed(A); ++j) {
                velkor_face *B = face_numbered(model, c->faces->keys[j]);
                if (removed(B) || !may_be_duplicate(model, A, B, s)) continue;
                if (compare_pair(model, A, B, &removed_count) != 0) return -5;
            }
        }
    }
    if (removed_count > 0 && verbose(model, kStepVerbosity))
        velkor_info(model->session, "Removed %i duplicate faces \n", removed_count);
    return 0;
}

int velkor_remove_nonmanifold_faces(velkor_model *model)
{
    const double s = sewing_tolerance(model);
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (removed(face) || velkor_face_in_periodicity(face)) continue;
        bool candidate = false, kept = false;
        for (int32_t i = 0; i < face->edge_count && !kept; ++i) {
            const velkor_edge *edge = velkor_face_edge(face, i);
            if (!velkor_edge_live(edge)) continue;
            const int32_t c = live_faces(model, edge);
            if (c == 2 && edge->xyz_length > kManifoldLengthShare * s) kept = true;
            else if (c > 2) candidate = true;
        }
        if (kept || !candidate) continue;
        if (verbose(model, kNonManifoldVerbosity))
            velkor_info(model->session, " removing face %i to make it manifold\n", face->number);
        velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
    }
    return 0;
}
