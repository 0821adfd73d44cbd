// Identification of overlapping curves: records of different faces that join
// the same two points and lie on top of each other within s become one
// curve, closest first, while no face gets the merged curve twice.
#include <algorithm>
#include <cmath>

#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "cadprep/xyz/velkor_xyz_internal.h"
#include "common/geom.h"

using namespace velkor_xyz;

namespace {

constexpr int32_t kCorrectionVerbosity = 50;
constexpr int32_t kTraceVerbosity = 100;
// The face set of a treated record, and the candidate array (grown by
// max(room / 2, kCandidateGrowth) when full).
constexpr int32_t kFaceSetBuckets = 10;
constexpr int32_t kFaceSetRoom = 20;
constexpr int32_t kCandidateRoom = 71;
constexpr int32_t kCandidateGrowth = 11;
// Two candidates change places when their means differ by less than this
// share of the later one's (or of its distance to an earlier one on the same
// face).
constexpr double kMeanShare = 0.5;
// Marks of a treated record's curve: merged to the end, or stopped at a
// shared face or a seam.
constexpr uint32_t kMarkMerged = VELKOR_CLASS_DONE | VELKOR_CLASS_PROCESSED;
constexpr uint32_t kMarkStopped = VELKOR_CLASS_DONE | VELKOR_CLASS_PROCESSED_REJECTED;

// Candidates as keyed records: the largest squared distance, the mean (the
// sort key) and the candidate's curve id.
struct overlap_work {
    velkor_model *model;
    double s2 = 0.0;
    int_hash *faces = nullptr;  // H
    record_buffer<keyed_record> candidates;

    explicit overlap_work(velkor_model *m) : model(m)
    {
        const double s = sewing_tolerance(m);
        s2 = s * s;
    }
    overlap_work(const overlap_work &) = delete;
    overlap_work &operator=(const overlap_work &) = delete;
    ~overlap_work() { hash_free(faces); }

    bool make()
    {
        faces = int_hash_new(kFaceSetBuckets, kFaceSetRoom);
        return faces && candidates.reserve(kCandidateRoom);
    }

    bool add(double largest, double mean, int32_t curve_id)
    {
        const int32_t room = candidates.room;
        if (candidates.count == room && !candidates.reserve(room + std::max(room / 2, kCandidateGrowth))) return false;
        candidates[candidates.count++] = keyed_record{largest, mean, curve_id, 0};
        return true;
    }

    int32_t count() const { return candidates.count; }
    const velkor_curve_class *class_of(int32_t j) const { return velkor_curve_class_of(model, candidates[j].id); }
    double mean(int32_t j) const { return candidates[j].key; }
};

// Step 1: the records within s that join e's two points.  false when memory
// runs out.
bool gather(overlap_work &w, const velkor_edge *e)
{
    w.candidates.count = 0;
    const int_hash *cell =
        velkor_proximity_grid_cell_ids(w.model, velkor_proximity_grid_cell(w.model, e->points[e->first].xyz));
    for (int32_t k = 1; cell && k <= cell->count; ++k) {
        const velkor_edge *e2 = velkor_edge_of(w.model, cell->keys[k]);
        if (e2 == e || !sound(e2) || !same_end_classes(w.model, e, e2)) continue;
        double largest = 0.0, mean = 0.0;
        if (!velkor_curves_close(e2, e, w.s2, velkor_curve_orientation(e, e2), &largest, &mean)) continue;
        if (!w.add(largest, mean, e2->curve_id)) return false;
    }
    return true;
}

bool class_has_face(const velkor_curve_class *c, int32_t face) { return c && c->faces && int_hash_find(c->faces, face); }

// Step 4: the conflict of candidate j on face f.
void correct_order(overlap_work &w, const velkor_face *F, const velkor_curve_class *own, int32_t j, int32_t f)
{
    if (j == 0) return;
    velkor_session *session = w.model->session;
    const double mj = w.mean(j);
    int32_t r = j;
    const bool own_face = class_has_face(own, f);
    if (own_face) {
        for (int32_t k = j - 1; k >= 0 && mj - w.mean(k) < kMeanShare * mj; --k) r = k;
    } else {
        int32_t i = -1;
        for (int32_t k = j - 1; k >= 0 && i < 0; --k)
            if (class_has_face(w.class_of(k), f)) i = k;
        if (i < 0) return;
        if (verbose(w.model, kTraceVerbosity)) velkor_info(session, "checking face overlap2 for %i-%i \n", F->number, f);
        if (i == j - 1) return;
        const double mi = w.mean(i);
        for (int32_t k = j - 1; k > i && mj - w.mean(k) < kMeanShare * (mj - mi); --k) r = k;
    }
    if (r >= j) return;
    if (verbose(w.model, kCorrectionVerbosity))
        velkor_info(session, own_face ? "face overlap1 corrected for %i-%i \n" : "face overlap2 corrected for %i-%i \n",
                    F->number, f);
    std::swap(w.candidates[r], w.candidates[j]);
}

// Step 3: H gathers the faces of e's curve and of the candidates in order;
// the first candidate with a face already in H is a conflict (step 4).
// false when memory runs out.
bool check_conflicts(overlap_work &w, const velkor_face *F, const velkor_edge *e)
{
    int_hash_clear(w.faces);
    const velkor_curve_class *own = velkor_curve_class_of(w.model, e->curve_id);
    if (!own) return true;
    for (int32_t k = 1; k <= own->faces->count; ++k)
        if (!int_hash_insert(w.faces, own->faces->keys[k])) return false;
    for (int32_t j = 0; j < w.count(); ++j) {
        const velkor_curve_class *K = w.class_of(j);
        if (!K) continue;
        for (int32_t k = 1; k <= K->faces->count; ++k) {
            const int32_t f = K->faces->keys[k];
            if (int_hash_find(w.faces, f)) {
                correct_order(w, F, own, j, f);
                return true;
            }
        }
        for (int32_t k = 1; k <= K->faces->count; ++k)
            if (!int_hash_insert(w.faces, K->faces->keys[k])) return false;
    }
    return true;
}

// Step 5: the merges, in the candidates' order.  0 or -5.
int merge_candidates(overlap_work &w, const velkor_edge *e)
{
    velkor_model *model = w.model;
    for (int32_t j = 0; j < w.count(); ++j) {
        const int32_t id = w.candidates[j].id;
        if (velkor_curve_class_of(model, id) == velkor_curve_class_of(model, e->curve_id)) continue;
        const velkor_edge *candidate = velkor_edge_of(model, id);
        if (velkor_curve_classes_share_face(model, e->curve_id, id) == 1 ||
            (candidate && (candidate->flags & VELKOR_EDGE_CLOSING))) {
            if (velkor_curve_class *own = velkor_curve_class_of(model, e->curve_id)) own->flags = kMarkStopped;
            return 0;
        }
        if (candidate && velkor_edges_identifiable(e, candidate) == 1 &&
            velkor_merge_curve_classes(model, e->curve_id, id) < 0)
            return -5;
    }
    if (velkor_curve_class *own = velkor_curve_class_of(model, e->curve_id)) own->flags = kMarkMerged;
    return 0;
}

int treat_edge(overlap_work &w, const velkor_face *F, const velkor_edge *e, uint32_t skip_mask)
{
    const velkor_curve_class *own = velkor_curve_class_of(w.model, e->curve_id);
    if (!own || !mark_allows(own->flags, skip_mask)) return 0;
    if (!gather(w, e)) return -5;
    if (w.count() == 0) return 0;
    heapsort_keyed_records(w.count(), w.candidates.data);
    if (!check_conflicts(w, F, e)) return -5;
    return merge_candidates(w, e);
}

}  // namespace

int velkor_correct_face_overlaps(velkor_model *model, uint32_t skip_mask)
{
    if (!model->session || !(model->session->topology_flags & VELKOR_TOPO_PROCESS_3D_TOPOLOGY)) return 0;
    overlap_work w(model);
    if (!w.make()) return -5;
    int status = 0;
    for (int32_t f = 0; f < model->face_count && status == 0; ++f) {
        const velkor_face *F = velkor_model_face(model, f);
        if (!F) continue;
        for (int32_t i = 0; i < F->edge_count && status == 0; ++i) {
            const velkor_edge *e = velkor_face_edge(F, i);
            if (!sound(e) || (e->flags & VELKOR_EDGE_CLOSING) || e->first > e->last) continue;
            status = treat_edge(w, F, e, skip_mask);
        }
    }
    for (int32_t k = 1; k <= model->curve_class_count; ++k)
        if (velkor_curve_class *c = velkor_curve_class_of(model, k)) c->flags &= ~(VELKOR_CLASS_DONE | VELKOR_CLASS_RETRY);
    return status;
}
