// Face removal, and the cleaning of null edges and null faces.
#include <cmath>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "norvane/cad.h"

namespace {

// An edge is null when its uv length is at most this share of its face's uv
// size.
constexpr double kNullUvLength = 1e-8;
// A lone curve whose uv chord is longer than this share of its uv length is
// almost straight: its face is null.
constexpr double kStraightLoneCurve = 0.99;
// Verbosity levels from which the messages are written: the removed faces at 20, each collapsed
// null edge only at 70.
constexpr int32_t kInfoVerbosity = 20;
constexpr int32_t kNullEdgeVerbosity = 70;

bool verbose(const velkor_model *model, int32_t level) { return velkor_verbose(model->session, level); }

// Tells whether a live record has no extent worth keeping. Internal points are exempt: they have
// no length by nature and would otherwise all be collapsed.
bool null_edge(const velkor_edge *edge)
{
    if (!velkor_edge_live(edge) || (edge->flags & VELKOR_EDGE_INTERNAL_POINT)) return false;
    // The limit scales with the face: at a uv size of 2 it is 2e-8, so a length of 1.5e-8 is null.
    // A record with fewer than two points (first equal to last, say) is null whatever its stored
    // length.
    return edge->uv_length <= 0.0 || edge->uv_length <= edge->face->uv_size * kNullUvLength ||
           edge->last - edge->first < 1;
}

// Straight distance in uv between the first and last points; `last` is inclusive. An empty range
// gives 0, which never passes the straightness test of the null-face removal.
double uv_chord(const velkor_edge *edge)
{
    if (edge->first > edge->last) return 0.0;
    const double *a = edge->points[edge->first].uv, *b = edge->points[edge->last].uv;
    return std::hypot(b[0] - a[0], b[1] - a[1]);
}

// The face's live records: how many, and the first two.
int32_t live_records(const velkor_face *face, const velkor_edge *first_two[2])
{
    // Counting goes on past two, so the caller can tell two records from more. Slots without a
    // record are not written, so the caller must set them to null first.
    int32_t n = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        const velkor_edge *edge = velkor_face_edge(face, i);
        if (!velkor_edge_live(edge)) continue;
        if (n < 2) first_two[n] = edge;
        ++n;
    }
    return n;
}

}  // namespace

// Reports the face under its original ids for the two reasons tested below, then flags it and
// removes its records. Any other reason removes it without a message. The face keeps its place in
// the model, so callers may go on looping by index.
int velkor_remove_face(velkor_face *face, int32_t reason)
{
    velkor_session *session = face->model->session;
    int32_t count = 0;
    if ((reason == VELKOR_FACE_OPTIMIZED_OUT || reason == VELKOR_FACE_UNRECOVERABLE) &&
        norvane_cad_face_get_original_id_count(face->cad_face, &count) == 0) {
        const bool out = reason == VELKOR_FACE_OPTIMIZED_OUT;
        // Original ids are numbered from 1, and each gets its own message; one that cannot be read
        // is skipped without stopping the removal.
        for (int32_t k = 1; k <= count; ++k) {
            int32_t id = 0;
            if (norvane_cad_face_get_original_id(face->cad_face, k, &id) != 0) continue;
            if (out) velkor_data(session, VELKOR_MSG_FACE_OPTIMIZED_OUT, &id, 1, nullptr, 0, VELKOR_TEXT_FACE_OPTIMIZED_OUT, id);
            else velkor_data(session, VELKOR_MSG_FACE_DISCARDED, &id, 1, nullptr, 0, VELKOR_TEXT_FACE_DISCARDED, id);
        }
    }
    face->flags |= VELKOR_FACE_REMOVED;
    for (int32_t i = 0; i < face->edge_count; ++i)
        if (velkor_edge *edge = velkor_face_edge(face, i)) velkor_remove_edge(edge);
    return 0;
}

// Each record is tested when its turn comes, not beforehand, so one that an earlier collapse in
// this loop has taken out of the live records is passed over.
int32_t velkor_face_collapse_null_edges(velkor_face *face)
{
    int32_t collapsed = 0;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *edge = velkor_face_edge(face, i);
        if (!null_edge(edge)) continue;
        if (verbose(face->model, kNullEdgeVerbosity)) velkor_info(face->model->session, "clpsen\n");
        velkor_collapse_curve(edge);
        ++collapsed;
    }
    return collapsed;
}

// Returns the number of faces looked at, not the number of edges collapsed.
int32_t velkor_collapse_null_edges(velkor_model *model)
{
    int32_t visited = 0;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        velkor_face_collapse_null_edges(face);
        ++visited;
    }
    return visited;
}

// Judges each face by its live records: none, a single nearly straight one, or two on the same
// curve enclose no area. Faces with three or more are kept, so null edges should be collapsed
// beforehand.
int velkor_remove_null_faces(velkor_model *model)
{
    velkor_session *session = model->session;
    const bool informing = verbose(model, kInfoVerbosity);
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        const velkor_edge *edges[2] = {nullptr, nullptr};
        const int32_t n = live_records(face, edges);
        // Changes only the wording of the messages; periodic faces are judged like the others.
        const char *kind = velkor_face_in_periodicity(face) ? "periodic" : "";
        if (n == 0) {
            if (informing) velkor_info(session, " removing null %s face %i \n", kind, face->number);
            velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
            model->stats.collapsed_faces_removed += 1;
        } else if (n == 1) {
            const velkor_edge *e = edges[0];
            if (informing && velkor_point_class_of(model, e->start_point_id) != velkor_point_class_of(model, e->end_point_id))
                velkor_info(session, " Warning : lone not closed curve curve defines %s face %i \n", kind, face->number);
            // A chord of 0.995 on a length of 1 removes the face. A half circle, at about 0.64,
            // keeps it, and so does a closed curve, whose chord is 0.
            if (uv_chord(e) > kStraightLoneCurve * e->uv_length) {
                if (informing) velkor_info(session, " removing null1 %s face %i \n", kind, face->number);
                velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
            }
        } else if (n == 2) {
            // Classes are compared rather than curve ids, so two ids of one class match. The null
            // test keeps two records without a class from counting as the same curve.
            const velkor_curve_class *a = velkor_curve_class_of(model, edges[0]->curve_id);
            if (a && a == velkor_curve_class_of(model, edges[1]->curve_id)) {
                if (informing) velkor_info(session, " removing null2 %s face %i \n", kind, face->number);
                velkor_remove_face(face, VELKOR_FACE_OPTIMIZED_OUT);
                model->stats.collapsed_faces_removed += 1;
            }
        }
    }
    return 0;
}
