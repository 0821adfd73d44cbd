// The smoothing of an edge record's support polyline: zigzags of a few very
// short uv segments and repeated 3D points next to its ends are removed.
#include <cmath>

#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/model/velkor_curves.h"
#include "common/parallel.h"

namespace {

constexpr int OK = 0;

// A zigzag's segments are at most this share of the record's uv length.
constexpr double kZigzagLength = 0.001;
// The polyline turns at the tip by at least 50 degrees: cos >= -cos(50).
constexpr double kTipCosine = -0.64278760968;
// Its neighbouring segments turn by at least 30 degrees: cos >= -cos(30).
constexpr double kSideCosine = -0.86602540378;
constexpr int32_t kSmoothingRounds = 5;
constexpr int32_t kTraceVerbosity = 100;

// The faces of one range of the step on several threads, and the most
// ranges.  A face takes about a microsecond: a range of fewer faces is not
// worth handing to a waiting worker, and a model of fewer than 256 faces
// smooths on the calling thread.
constexpr int32_t kFacesPerSmoothChunk = 128;
constexpr int32_t kMaxSmoothChunks = 64;

struct vec2 {
    double u, v;
};

vec2 diff(const velkor_point &p, const velkor_point &q) { return vec2{p.uv[0] - q.uv[0], p.uv[1] - q.uv[1]}; }
double norm(vec2 a) { return std::hypot(a.u, a.v); }
double cross(vec2 a, vec2 b) { return a.u * b.v - a.v * b.u; }
int sign(double x) { return x > 0.0 ? 1 : x < 0.0 ? -1 : 0; }

// The cosine of the angle between a and b; -1 (no turn) when either has no
// length, so that a repeated point is never taken for a tip.
double cosine(vec2 a, vec2 b)
{
    const double n = norm(a) * norm(b);
    return n > 0.0 ? (a.u * b.u + a.v * b.v) / n : -1.0;
}

// Whether point j starts or ends one of the record's history pieces.
bool ends_piece(const velkor_edge *e, int32_t j)
{
    for (int32_t i = 0; i < e->piece_count; ++i)
        if (e->pieces[i].first == j || e->pieces[i].last == j) return true;
    return false;
}

bool same_xyz(const velkor_point &p, const velkor_point &q)
{
    return p.xyz[0] == q.xyz[0] && p.xyz[1] == q.xyz[1] && p.xyz[2] == q.xyz[2];
}

void trace_removal(const velkor_edge *e)
{
    velkor_session *session = e->face->model->session;
    if (velkor_verbose(session, kTraceVerbosity)) velkor_info(session, "esps @%d - %d\n", e->face->number, e->curve_id);
}

// Step 1: the zigzag points of the polyline, five rounds.  A round that
// removes nothing leaves the polyline as it found it, so the rounds after it
// would find nothing either: the step ends there.
int remove_zigzags(velkor_edge *e)
{
    for (int32_t round = 0; round < kSmoothingRounds; ++round) {
        bool removed = false;
        for (int32_t j = e->first + 2; j < e->last - 1;) {
            int32_t zigzag = 0;
            velkor_edge_point_is_zigzag(e, j, &zigzag);
            if (!zigzag || ends_piece(e, j)) {
                ++j;
                continue;
            }
            trace_removal(e);
            if (const int status = velkor_edge_remove_point(e, j)) return status;
            removed = true;
        }
        if (!removed) break;
    }
    return OK;
}

// Steps 3 and 4: point `index` (the second or the second-to-last) removed
// when it repeats the 3D position of its end point `end`.  A record of two
// points keeps them: the removal needs three.
int remove_repeated(velkor_edge *e, int32_t index, int32_t end)
{
    if (e->last - e->first < 2 || !same_xyz(e->points[end], e->points[index]) || ends_piece(e, index)) return OK;
    trace_removal(e);
    return velkor_edge_remove_point(e, index);
}

// The records the step smooths: live, not an internal point.
bool smoothed(const velkor_edge *edge)
{
    return edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_INTERNAL_POINT));
}

// The status of the last record a range of faces smoothed.
struct smooth_outcome {
    int status;
    bool any;
};

struct smooth_work {
    velkor_model *model;
    smooth_outcome outcomes[kMaxSmoothChunks];
};

void smooth_faces(velkor_model *model, int32_t begin, int32_t end, smooth_outcome *outcome)
{
    for (int32_t f = begin; f < end; ++f) {
        const velkor_face *face = velkor_model_face(model, f);
        if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
        for (int32_t e = 0; e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            if (!smoothed(edge)) continue;
            outcome->status = velkor_smooth_edge_support(edge);
            outcome->any = true;
        }
    }
}

int smooth_range(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    smooth_work *w = static_cast<smooth_work *>(argument);
    smooth_faces(w->model, begin, end, &w->outcomes[chunk]);
    return 0;
}

}  // namespace

int velkor_smooth_edge_supports(velkor_model *model)
{
    // Each record changes only its own points: on the session's threads,
    // unless the removals are traced (the lines then keep their order).
    velkor_session *session = model->session;
    const int32_t threads = session ? session->thread_count : 0;
    if (threads < 2 || velkor_verbose(session, kTraceVerbosity) || model->face_count < 2) {
        smooth_outcome outcome{OK, false};
        smooth_faces(model, 0, model->face_count, &outcome);
        return outcome.status;
    }
    smooth_work w{model, {}};
    const int32_t chunks = nv_chunk_count(model->face_count, kFacesPerSmoothChunk, kMaxSmoothChunks);
    (void)nv_parallel_ranges(threads, model->face_count, chunks, smooth_range, &w);
    for (int32_t c = chunks - 1; c >= 0; --c)
        if (w.outcomes[c].any) return w.outcomes[c].status;
    return OK;
}

int velkor_edge_point_is_zigzag(const velkor_edge *edge, int32_t j, int32_t *is_zigzag)
{
    if (j >= edge->last - 1) return OK;
    *is_zigzag = 0;
    if (j - 2 < edge->first) return OK;
    const velkor_point *p = edge->points;
    const double limit = kZigzagLength * edge->uv_length;
    const vec2 a = diff(p[j - 1], p[j]), b = diff(p[j + 1], p[j]);
    // A segment with a coordinate beyond the limit is longer than it (the
    // norm is at least the larger coordinate): the norms are only taken for
    // the short ones.
    if (std::fabs(a.u) > limit || std::fabs(a.v) > limit || std::fabs(b.u) > limit || std::fabs(b.v) > limit)
        return OK;
    const int s0 = sign(cross(a, b));
    if (norm(a) > limit || norm(b) > limit) return OK;
    if (cosine(a, b) < kTipCosine) return OK;
    const vec2 d = diff(p[j - 2], p[j - 1]), a2 = diff(p[j], p[j - 1]);
    if (cosine(d, a2) < kSideCosine || sign(cross(d, a2)) * s0 == 1) return OK;
    const vec2 c = diff(p[j + 2], p[j + 1]), b2 = diff(p[j], p[j + 1]);
    if (cosine(c, b2) < kSideCosine || sign(cross(b2, c)) * s0 == 1) return OK;
    *is_zigzag = 1;
    return OK;
}

int velkor_smooth_edge_support(velkor_edge *edge)
{
    int status = remove_zigzags(edge);
    if (status != OK || (edge->flags & VELKOR_EDGE_DEGENERATED)) return status;
    status = remove_repeated(edge, edge->first + 1, edge->first);
    if (status != OK) return status;
    return remove_repeated(edge, edge->last - 1, edge->last);
}
