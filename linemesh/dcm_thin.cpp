// Thin-strip splitting: from every boundary point of a face the probe looks
// straight across the face in uv, along the normal of the boundary there;
// when the facing boundary is close in space compared with the local
// segment length, a point is inserted on it opposite the looking point (by
// an edge-group split, so every face of that CAD edge gets it).
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/grid.h"
#include "common/hash.h"
#include "common/parallel.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_stage_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "common/vec3.h"

namespace {

// A dry probe's answer: a point is due on a facing segment.
constexpr int kSplitDue = 1;

double chord2_3d(const dcm_segment *s)
{
    return vec3_dist2(dcm_segment_point(s, 0)->xyz, dcm_segment_point(s, 1)->xyz);
}

// One end of a support interval with everything the crossing interpolates.
struct support_end {
    double uv[2];
    double xyz[3];
    double s_uv, s_xyz;
};

support_end end_of_point(const dcm_point *p)
{
    const double *uv = dcm_point_face_uv(p);
    return {{uv[0], uv[1]}, {p->xyz[0], p->xyz[1], p->xyz[2]}, p->s_uv, p->s_xyz};
}

support_end end_of_support(const dcm_face_edge *fe, int32_t k)
{
    return {{fe->support_uv[2 * k], fe->support_uv[2 * k + 1]},
            {fe->support_xyz[3 * k], fe->support_xyz[3 * k + 1], fe->support_xyz[3 * k + 2]},
            fe->support_s_uv[k],
            fe->support_s_xyz[k]};
}

// The candidate facing segment met first by the walk from P to Q: the pool
// position of the one nearest to P in uv among those of the first grid step
// that gives any, or -1; *d3 its squared 3D distance to P.
int32_t facing_candidate(const dcm_face *face, const grid2d *grid, const dcm_segment *S, int32_t p_index,
                         const double Q[2], double eps, double *d3)
{
    const dcm_context *context = face->context;
    const dcm_point *P = &context->points[p_index];
    const double *Puv = dcm_point_face_uv(P);
    grid2d_walk walk = {};
    walk.grid = grid;
    grid2d_walk_begin(&walk, Puv, Q);
    int32_t best = -1;
    double best_d2 = HUGE_VAL;
    // Whether S ends at P's face vertex: else no candidate meets S there
    // (dcm_segments_meet_at_vertex).
    const int32_t v = P->face_vertex;
    const bool s_at_vertex = dcm_segment_point(S, 0)->face_vertex == v || dcm_segment_point(S, 1)->face_vertex == v;
    while (grid2d_walk_next_cell(&walk)) {
        for (int entry = grid2d_walk_next_item(&walk); entry; entry = grid2d_walk_next_item(&walk)) {
            const int32_t k = grid->items[entry];
            if (k < 0 || k >= face->segment_count) continue;
            const dcm_segment *C = face->segments[k];
            if (!C || !C->face_edge || (C->flags & DCM_SEGMENT_REMOVED) || k == S->edge_index) continue;
            if (C->face_edge->id == S->face_edge->id) continue;
            if (C->face_edge->flags & DCM_EDGE_DEGENERATE) continue;
            if (s_at_vertex && (dcm_segment_point(C, 0)->face_vertex == v || dcm_segment_point(C, 1)->face_vertex == v))
                continue;
            const double *a = dcm_segment_end_uv(C, 0), *b = dcm_segment_end_uv(C, 1);
            if (!segments_intersect_2d(Puv, Q, a, b, eps)) continue;
            double t = 0.0;
            const double d2 = point_segment_dist2_2d(Puv, a, b, &t);
            if (d2 < best_d2) {
                best_d2 = d2;
                best = k;
                *d3 = point_segment_dist2_3d(P->xyz, dcm_segment_point(C, 0)->xyz, dcm_segment_point(C, 1)->xyz, &t);
            }
        }
        if (best >= 0) break;
    }
    return best;
}

// Split C's group at arc length dA, count, mark and register; *created the
// new half of C (null when nothing was split).
int split_facing(dcm_face *face, dcm_segment *C, double dA, bool classic, dcm_segment **created)
{
    int status = dcm_split_group_variant(C, dA, created, classic);
    if (status != 0) return status;
    ++face->thin_strip_split_point_count;
    dcm_group_mark_faces(C);
    status = dcm_group_register_variant(C);
    if (status == 0 && face->segment_count > 0) status = dcm_group_register_variant(face->segments[face->segment_count - 1]);
    return status;
}

// The probes from one end of S.  A dry probe (on `grid`, which may be one not
// yet given to the face) changes nothing and answers kSplitDue at the first
// point it would insert; the other kind inserts it (on the face's grid).
int probe_standard_on(dcm_face *face, const grid2d *grid, dcm_segment *S, double L2, int end, double ratio,
                      double eps, bool classic, bool dry)
{
    if (!face || !S || !grid) return NORVANE_STATUS_ERROR;
    double n[2];
    if (dcm_segment_uv_normal(S, n) != 0) return NORVANE_STATUS_OK;
    dcm_context *context = face->context;
    const double D = face->uv_diagonal;
    for (int side = 0; side < 2; ++side) {
        const double sigma = side == 0 ? 1.0 : -1.0;
        const int32_t p_index = end == 0 ? S->point_a : S->point_b;
        const dcm_point *P = &context->points[p_index];
        const double *Puv = dcm_point_face_uv(P);
        const double Q[2] = {Puv[0] + sigma * D * n[0], Puv[1] + sigma * D * n[1]};
        const double R[2] = {Puv[0] - sigma * D * n[0], Puv[1] - sigma * D * n[1]};
        double d3 = 0.0;
        const int32_t k = facing_candidate(face, grid, S, p_index, Q, eps, &d3);
        if (k < 0) continue;
        dcm_segment *C = face->segments[k];
        // Closeness.
        bool absolute = false, close = false;
        if (!context->remove_tiny_edges) {
            close = d3 <= ratio * ratio * L2;
        } else {
            const double h2 = context->tiny_edge_length * context->tiny_edge_length;
            if (d3 <= h2)
                absolute = close = true;
            else
                close = d3 <= ratio * ratio * L2;
            if (close) {
                const double *a = dcm_segment_point(C, 0)->xyz, *b = dcm_segment_point(C, 1)->xyz;
                if (chord2_3d(C) < h2 || vec3_dist2(P->xyz, a) < h2 || vec3_dist2(P->xyz, b) < h2) close = false;
            }
        }
        if (!close) continue;
        int found = 0;
        double s_uv = 0.0, s_xyz = 0.0, X_uv[2], X_xyz[3];
        dcm_segment_support_crossing(C, R, Q, eps, &found, &s_uv, &s_xyz, X_uv, X_xyz);
        if (!found) continue;
        const dcm_point *A = dcm_segment_point(C, 0), *B = dcm_segment_point(C, 1);
        const double dA = s_xyz - A->s_xyz, dB = B->s_xyz - s_xyz;
        const double m = absolute ? 0.01 * C->length : vec3_dist(P->xyz, X_xyz) / ratio;
        if (m < 1e-20 || m >= dA || m >= dB) continue;
        if (s_uv - A->s_uv < D * 1e-8 || B->s_uv - s_uv < D * 1e-8) continue;
        if (dcm_group_is_fixed(C, classic)) continue;
        if (dry) return kSplitDue;
        dcm_segment *created = nullptr;
        const int status = split_facing(face, C, dA, classic, &created);
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

int probe_standard(dcm_face *face, dcm_segment *S, double L2, int end, double ratio, double eps, bool classic)
{
    return probe_standard_on(face, face ? face->segment_grid : nullptr, S, L2, end, ratio, eps, classic, false);
}

bool pair_present(pair_map *pairs, int32_t a, int32_t b)
{
    const int32_t key[2] = {a, b};
    return pair_map_find(pairs, key) != nullptr;
}

int pair_add(pair_map *pairs, int32_t a, int32_t b)
{
    const int32_t key[2] = {a, b};
    const int32_t entry = pair_hash_insert(pairs->table, key);
    if (!entry) return NORVANE_STATUS_NOMEM;
    if (pairs->table->capacity > pairs->capacity && pair_map_resize(pairs, pairs->table->capacity) != 0)
        return NORVANE_STATUS_NOMEM;
    if (entry <= pairs->capacity) pairs->values[entry] = 1;
    return NORVANE_STATUS_OK;
}

int probe_increased(dcm_face *face, dcm_segment *S, int end, double eps, pair_map *pairs)
{
    if (!face || !S || !face->segment_grid || !pairs) return NORVANE_STATUS_ERROR;
    double n[2];
    if (dcm_segment_uv_normal(S, n) != 0) return NORVANE_STATUS_OK;
    if (end == 1 && S->next) {
        double n2[2];
        if (dcm_segment_uv_normal(S->next, n2) != 0) return NORVANE_STATUS_OK;
        const double sum[2] = {n[0] + n2[0], n[1] + n2[1]};
        const double len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1]);
        if (!(len > 0.0)) return NORVANE_STATUS_OK;
        n[0] = sum[0] / len;
        n[1] = sum[1] / len;
    }
    dcm_context *context = face->context;
    const double D = face->uv_diagonal;
    for (int side = 0; side < 2; ++side) {
        const double sigma = side == 0 ? 1.0 : -1.0;
        const int32_t p_index = end == 0 ? S->point_a : S->point_b;
        const dcm_point *P = &context->points[p_index];
        const double *Puv = dcm_point_face_uv(P);
        const double Q[2] = {Puv[0] + sigma * D * n[0], Puv[1] + sigma * D * n[1]};
        const double R[2] = {Puv[0] - sigma * D * n[0], Puv[1] - sigma * D * n[1]};
        double d3 = 0.0;
        const int32_t k = facing_candidate(face, face->segment_grid, S, p_index, Q, eps, &d3);
        if (k < 0) continue;
        dcm_segment *C = face->segments[k];
        int found = 0;
        double s_uv = 0.0, s_xyz = 0.0, X_uv[2], X_xyz[3];
        dcm_segment_support_crossing(C, R, Q, eps, &found, &s_uv, &s_xyz, X_uv, X_xyz);
        if (!found) continue;
        const dcm_point *A = dcm_segment_point(C, 0), *B = dcm_segment_point(C, 1);
        const double d = vec3_dist(P->xyz, X_xyz);
        const double dA = s_xyz - A->s_xyz, dB = B->s_xyz - s_xyz;
        if (d < 1e-20) continue;
        if (s_uv - A->s_uv < D * 1e-8 || B->s_uv - s_uv < D * 1e-8) continue;
        if (dcm_group_is_fixed(C, false)) continue;
        // A facing segment of zero length is passed over.
        if (!(C->length != 0.0)) continue;
        const double near = std::min(dA, dB);
        if (d / C->length >= 0.1 || std::fabs(near / d - 1.0) < 0.2 || near < d) continue;
        if (pair_present(pairs, C->face_edge->id, p_index)) continue;
        const int32_t noted = context->point_count;
        dcm_segment *created = nullptr;
        int status = dcm_split_group_variant(C, dA, &created, false);
        if (status != 0) return status;
        const int32_t new_point = C->point_a >= noted ? C->point_a : C->point_b;
        status = pair_add(pairs, S->face_edge->id, new_point);
        if (status != 0) return status;
        ++face->thin_strip_split_point_count;
        dcm_group_mark_faces(C);
        status = dcm_group_register_variant(C);
        if (status == 0) status = dcm_group_register_variant(face->segments[face->segment_count - 1]);
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

// The probes from every segment end of one edge of the face, in chain order
// (see probe_standard_on for `grid` and `dry`).  The interrupt is asked
// along the chain, `*polls` counting the segments between two questions; on
// the threads (dry) by the threads' own question, which leaves the message
// to the calling thread, and every segment of the chain is counted, also
// after a probe found a point (then only counted), so that the questions
// come at the same places whatever the other threads did.
int edge_probes(dcm_face *face, dcm_face_edge *fe, const grid2d *grid, bool classic, bool dry, int32_t *polls)
{
    if (fe->flags & DCM_EDGE_DEGENERATE) return NORVANE_STATUS_OK;
    const double eps = face->uv_diagonal * 1e-9;
    const double ratio = classic ? 0.1 : 0.05;
    int found = 0;
    for (dcm_segment *S = fe->first_segment; S; S = S->next) {
        const int stop =
            dry ? dcm_interrupted_on_thread(face->context, polls, 1) : dcm_interrupted_every(face->context, polls);
        if (stop) return NORVANE_STATUS_ERROR;
        if (found) continue;
        double L2 = chord2_3d(S);
        if (S->prev) L2 = std::max(L2, chord2_3d(S->prev));
        int status = 0;
        if (!S->prev || dcm_segment_angle_cos(S->prev, S) < 0.866)
            status = probe_standard_on(face, grid, S, L2, 0, ratio, eps, classic, dry);
        if (status == 0) status = probe_standard_on(face, grid, S, L2, 1, ratio, eps, classic, dry);
        if (status != 0) {
            if (!dry) return status;
            found = status;
        }
    }
    return found;
}

// The segments of an edge passed over by the scans, counted for the
// threads' questions as edge_probes counts them; 1 when a stop was seen.
int edge_passed_over(dcm_context *context, const dcm_face_edge *fe, int32_t *polls)
{
    for (const dcm_segment *S = fe->first_segment; S; S = S->next)
        if (dcm_interrupted_on_thread(context, polls, 1)) return 1;
    return 0;
}

// The probes from every segment end of the face, in edge and chain order.
int face_probes(dcm_face *face, const grid2d *grid, bool classic, bool dry)
{
    int32_t polls = 0;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const int status = edge_probes(face, &face->edges[e], grid, classic, dry, &polls);
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

int face_thin_strips(dcm_face *face, bool classic)
{
    if (!face) return NORVANE_STATUS_ERROR;
    if (face->segment_count <= 0) return NORVANE_STATUS_OK;
    if (!face->segment_grid) {
        const int status = dcm_face_build_segment_grid_variant(face);
        if (status != 0) return status;
    }
    face->flags &= ~DCM_FACE_REVISIT;
    return face_probes(face, face->segment_grid, classic, false);
}

int face_thin_strips_increased(dcm_face *face)
{
    if (!face) return NORVANE_STATUS_ERROR;
    if (face->segment_count <= 0) return NORVANE_STATUS_OK;
    const double eps = face->uv_diagonal * 1e-9;
    if (!face->segment_grid) {
        const int status = dcm_face_build_segment_grid_variant(face);
        if (status != 0) return status;
    }
    const int32_t size = std::max(5, face->uv_vertex_count / 5);
    pair_map *pairs = pair_map_new(size, size);
    if (!pairs) return NORVANE_STATUS_NOMEM;
    face->flags &= ~DCM_FACE_REVISIT;
    int status = 0;
    for (int32_t e = 0; e < face->edge_count && status == 0; ++e) {
        dcm_face_edge *fe = &face->edges[e];
        if ((fe->flags & DCM_EDGE_DEGENERATE) || !fe->first_segment) continue;
        status = probe_increased(face, fe->first_segment, 0, eps, pairs);
        for (dcm_segment *S = fe->first_segment; S && status == 0; S = S->next)
            status = probe_increased(face, S, 1, eps, pairs);
    }
    pair_map_free(pairs);
    return status;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------

bool dcm_group_is_fixed(const dcm_segment *segment, bool classic)
{
    const dcm_segment *first = segment->group && segment->group[0] ? segment->group[0] : segment;
    const dcm_face_edge *fe = first->face_edge;
    if (!fe) return false;
    if (fe->flags & DCM_EDGE_GIVEN_DISCRETIZATION) return true;
    return !classic && fe->required_point_count != 0;
}

int dcm_segment_uv_normal(const dcm_segment *segment, double n[2])
{
    const double *a = dcm_segment_end_uv(segment, 0), *b = dcm_segment_end_uv(segment, 1);
    const double du = b[0] - a[0], dv = b[1] - a[1];
    const double len = std::sqrt(du * du + dv * dv);
    if (!(len > 0.0)) return NORVANE_STATUS_ERROR;
    n[0] = -dv / len;
    n[1] = du / len;
    return NORVANE_STATUS_OK;
}

double dcm_segment_angle_cos(const dcm_segment *a, const dcm_segment *b)
{
    const double *a0 = dcm_segment_end_uv(a, 0), *a1 = dcm_segment_end_uv(a, 1);
    const double *b0 = dcm_segment_end_uv(b, 0), *b1 = dcm_segment_end_uv(b, 1);
    const double A[2] = {a1[0] - a0[0], a1[1] - a0[1]}, B[2] = {b1[0] - b0[0], b1[1] - b0[1]};
    const double la = std::sqrt(A[0] * A[0] + A[1] * A[1]), lb = std::sqrt(B[0] * B[0] + B[1] * B[1]);
    if (!(la > 0.0) || !(lb > 0.0)) return 1.0;
    return std::fabs(A[0] * B[0] + A[1] * B[1]) / (la * lb);
}

int dcm_segments_meet_at_vertex(const dcm_point *P, const dcm_segment *S, const dcm_segment *C)
{
    const int32_t v = P->face_vertex;
    const bool s = dcm_segment_point(S, 0)->face_vertex == v || dcm_segment_point(S, 1)->face_vertex == v;
    const bool c = dcm_segment_point(C, 0)->face_vertex == v || dcm_segment_point(C, 1)->face_vertex == v;
    return s && c ? 1 : 0;
}

int line_intersection_2d(const double R[2], const double Q[2], const double a[2], const double b[2], double X[2])
{
    const double d1[2] = {Q[0] - R[0], Q[1] - R[1]}, d2[2] = {b[0] - a[0], b[1] - a[1]};
    const double c = d1[0] * d2[1] - d1[1] * d2[0];
    if (std::fabs(c) < 1e-10) return 0;
    const double w[2] = {a[0] - R[0], a[1] - R[1]};
    const double ns = w[0] * d2[1] - w[1] * d2[0];
    const double nt = w[0] * d1[1] - w[1] * d1[0];
    if (std::fabs(ns) >= std::fabs(nt)) {
        const double s = ns / c;
        if (s < 0.0 || s > 1.0) return 0;
        X[0] = R[0] + s * d1[0];
        X[1] = R[1] + s * d1[1];
    } else {
        const double t = nt / c;
        if (t < 0.0 || t > 1.0) return 0;
        X[0] = a[0] + t * d2[0];
        X[1] = a[1] + t * d2[1];
    }
    return 1;
}

int dcm_segment_support_crossing(const dcm_segment *C, const double R[2], const double Q[2], double eps, int *found,
                                 double *s_uv, double *s_xyz, double uv[2], double xyz[3])
{
    *found = 0;
    const dcm_face_edge *fe = C->face_edge;
    const support_end A = end_of_point(dcm_segment_point(C, 0)), B = end_of_point(dcm_segment_point(C, 1));
    // The intervals are tried in order until one gives the crossing point: a
    // line through a support vertex meets the two intervals there, and by
    // rounding the first of them may place the point just beyond its end.
    auto try_interval = [&](const support_end &a, const support_end &b) {
        if (!segments_intersect_2d(R, Q, a.uv, b.uv, eps)) return false;
        double X[2];
        if (!line_intersection_2d(R, Q, a.uv, b.uv, X)) return false;
        const double ax = std::hypot(X[0] - a.uv[0], X[1] - a.uv[1]);
        const double ab = std::hypot(b.uv[0] - a.uv[0], b.uv[1] - a.uv[1]);
        if (ax > ab) return false;
        double t = ab > 0.0 ? ax / ab : 0.0;
        t = std::min(1.0, std::max(0.0, t));
        for (int c = 0; c < 3; ++c) xyz[c] = a.xyz[c] + t * (b.xyz[c] - a.xyz[c]);
        *s_uv = a.s_uv + t * (b.s_uv - a.s_uv);
        *s_xyz = a.s_xyz + t * (b.s_xyz - a.s_xyz);
        uv[0] = X[0];
        uv[1] = X[1];
        *found = 1;
        return true;
    };
    const int32_t first = C->support_first, last = C->support_last;
    if (!fe || first + 1 >= last) {
        try_interval(A, B);
        return NORVANE_STATUS_OK;
    }
    if (try_interval(A, end_of_support(fe, first + 1))) return NORVANE_STATUS_OK;
    for (int32_t k = first + 1; k <= last - 2; ++k)
        if (try_interval(end_of_support(fe, k), end_of_support(fe, k + 1))) return NORVANE_STATUS_OK;
    try_interval(B, end_of_support(fe, last - 1));
    return NORVANE_STATUS_OK;
}

void dcm_classic_group_mark_faces(dcm_segment *segment) { dcm_group_mark_faces(segment); }

void dcm_group_mark_faces(dcm_segment *segment)
{
    if (!segment) return;
    dcm_for_each_member(segment, [](dcm_segment *m) {
        if (m->face_edge) m->face_edge->face->flags |= DCM_FACE_REVISIT;
    });
}

int dcm_group_register_variant(dcm_segment *segment)
{
    if (!segment) return NORVANE_STATUS_ERROR;
    return dcm_for_each_member_status(segment, [](dcm_segment *m) {
        if (!m->face_edge) return 0;
        dcm_face *face = m->face_edge->face;
        if (!face->segment_grid) return 0;
        double lo[2], hi[2];
        dcm_segment_uv_box(m, lo, hi);
        ++face->edit_count;
        return grid2d_insert_box(face->segment_grid, lo, hi, m->edge_index);
    });
}

int dcm_classic_group_register(dcm_segment *segment) { return dcm_group_register_variant(segment); }
int dcm_group_register(dcm_segment *segment) { return dcm_group_register_variant(segment); }

int dcm_face_new_segment_grid(const dcm_face *face, grid2d **out)
{
    *out = nullptr;
    if (!face || face->segment_count < 1) return NORVANE_STATUS_ERROR;
    const int32_t n = face->segment_count;
    grid2d *grid = grid2d_new(face->uv_box_min, face->uv_box_max, n, n, face->uv_diagonal * 1e-9);
    if (!grid) return NORVANE_STATUS_NOMEM;
    for (int32_t i = 0; i < n; ++i) {
        const dcm_segment *s = face->segments[i];
        if (!s || !s->face_edge || (s->flags & DCM_SEGMENT_REMOVED)) continue;
        double lo[2], hi[2];
        dcm_segment_uv_box(s, lo, hi);
        const int status = grid2d_insert_box(grid, lo, hi, i);
        if (status != 0) {
            grid2d_free(grid);
            return status;
        }
    }
    *out = grid;
    return NORVANE_STATUS_OK;
}

int dcm_face_build_segment_grid_variant(dcm_face *face)
{
    grid2d *grid = nullptr;
    const int status = dcm_face_new_segment_grid(face, &grid);
    if (status != 0) return status;
    grid2d_free(face->segment_grid);
    face->segment_grid = grid;
    ++face->edit_count;
    return NORVANE_STATUS_OK;
}

int dcm_classic_face_build_segment_grid(dcm_face *face) { return dcm_face_build_segment_grid_variant(face); }
int dcm_face_build_segment_grid(dcm_face *face) { return dcm_face_build_segment_grid_variant(face); }

// ---- Probes and faces -------------------------------------------------------------

int dcm_classic_probe_thin_strip(dcm_face *face, dcm_segment *segment, double L2, int end, double ratio, double eps)
{
    return probe_standard(face, segment, L2, end, ratio, eps, true);
}

int dcm_probe_thin_strip(dcm_face *face, dcm_segment *segment, double L2, int end, double ratio, double eps)
{
    return probe_standard(face, segment, L2, end, ratio, eps, false);
}

int dcm_probe_thin_strip_increased(dcm_face *face, dcm_segment *segment, int end, double eps, pair_map *pairs)
{
    return probe_increased(face, segment, end, eps, pairs);
}

int dcm_face_thin_strips(dcm_face *face) { return face_thin_strips(face, false); }
int dcm_face_thin_strips_increased(dcm_face *face) { return face_thin_strips_increased(face); }

// ---- The stage ---------------------------------------------------------------------

namespace {

// The passes' faces are probed first on several threads, dry, each on the
// state at the start of the pass.  A face whose dry probes find no point to
// insert, and that no earlier face of the pass has changed by then (same
// segment count, same grid entries), needs nothing more than what its own
// probes would do without inserting: its grid, when it had none, and the
// end of its revisit mark.  The other faces are probed in face order as
// before, so the result is the same on any thread count.
//
// The dry probes of a face are independent of one another, and one face
// may hold most of the segments of the model: the probes are cut by edge,
// and the edges of all the faces to probe into runs of about equal segment
// counts, so that a large face spreads over the threads.  A face is clear
// when the probes of none of its edges find a point to insert.

// Chunks of the faces' grids, at most this many.
constexpr int32_t kMaxScanChunks = 64;
// Runs of the dry probes, at most this many, of at least this many segments:
// a probe's cost varies with the distance its walk goes, so the runs are
// short enough for the threads to even out.
constexpr int32_t kMaxProbeRuns = 256;
constexpr int64_t kMinRunSegments = 16;

struct face_scan {
    grid2d *grid;           // owned: built for a face that had none, or null
    int32_t segment_count;  // of the face at the scan
    int32_t grid_entries;   // of the face's own grid at the scan, 0 without one
    bool clear;             // the dry probes found nothing to insert (written atomically by the probes)
};

// One edge to probe: of face `face`, edge `edge`.
struct probe_edge {
    int32_t face;
    int32_t edge;
};

struct scan_run {
    dcm_context *context;
    face_scan *scans;     // one per face
    probe_edge *edges;    // of the faces to probe, in face and edge order
    int32_t *run_begin;   // the first edge of each run, then the edge count
    int64_t *run_work;    // the segments of the runs before each run
    bool classic;
};

// The faces' part of the scan: their state, and a grid for those that have
// none; a face is marked clear until its probes find something.
int prepare_faces(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *run = static_cast<scan_run *>(argument);
    for (int32_t f = begin; f < end; ++f) {
        dcm_face *face = &run->context->faces[f];
        face_scan *scan = &run->scans[f];
        if (!(face->flags & DCM_FACE_REVISIT) || face->segment_count <= 0) continue;
        scan->segment_count = face->segment_count;
        if (face->segment_grid) {
            scan->grid_entries = face->segment_grid->count;
        } else if (dcm_face_new_segment_grid(face, &scan->grid) != 0) {
            continue;  // a face without a grid is probed in face order when none can be made
        }
        scan->clear = true;
    }
    return 0;
}

// The dry probes of the edges of the runs [begin, end); an edge whose face
// is already known not to be clear is passed over.  Each run asks the
// interrupt every DCM_INTERRUPT_PERIOD segments of the whole scan, those of
// the edges passed over counted too, so that the questions come at the same
// places whatever the threads do; once a stop is seen the runs end (the
// caller says it).
int probe_runs(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *run = static_cast<scan_run *>(argument);
    dcm_context *context = run->context;
    for (int32_t r = begin; r < end; ++r) {
        int32_t polls = static_cast<int32_t>(run->run_work[r] % DCM_INTERRUPT_PERIOD);
        for (int32_t k = run->run_begin[r]; k < run->run_begin[r + 1]; ++k) {
            const probe_edge &pe = run->edges[k];
            dcm_face *face = &context->faces[pe.face];
            face_scan *scan = &run->scans[pe.face];
            dcm_face_edge *fe = &face->edges[pe.edge];
            if (!__atomic_load_n(&scan->clear, __ATOMIC_RELAXED)) {
                if (edge_passed_over(context, fe, &polls)) return 0;
                continue;
            }
            const grid2d *grid = face->segment_grid ? face->segment_grid : scan->grid;
            if (edge_probes(face, fe, grid, run->classic, true, &polls) != 0) {
                if (__atomic_load_n(&context->stopped, __ATOMIC_ACQUIRE)) return 0;
                __atomic_store_n(&scan->clear, false, __ATOMIC_RELAXED);
            }
        }
    }
    return 0;
}

// The edges to probe of the faces marked clear by prepare_faces, cut into
// runs of about equal segment counts; the run count.
int32_t cut_probe_runs(scan_run *run)
{
    const dcm_context *context = run->context;
    int32_t count = 0;
    int64_t total = 0;
    for (int32_t f = 0; f < context->face_count; ++f) {
        if (!run->scans[f].clear) continue;
        const dcm_face *face = &context->faces[f];
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const dcm_face_edge *fe = &face->edges[e];
            if ((fe->flags & DCM_EDGE_DEGENERATE) || !fe->first_segment) continue;
            run->edges[count++] = probe_edge{f, e};
            total += std::max<int32_t>(1, fe->point_count - 1);
        }
    }
    const int64_t target = std::max(kMinRunSegments, (total + kMaxProbeRuns - 1) / kMaxProbeRuns);
    int32_t runs = 0;
    int64_t filled = 0, work = 0;
    for (int32_t k = 0; k < count; ++k) {
        const dcm_face_edge *fe = &context->faces[run->edges[k].face].edges[run->edges[k].edge];
        if (filled == 0 && runs < kMaxProbeRuns) {
            run->run_work[runs] = work;
            run->run_begin[runs++] = k;
        }
        // The segments the probes walk, counted as they count them.
        for (const dcm_segment *S = fe->first_segment; S; S = S->next) ++work;
        filled += std::max<int32_t>(1, fe->point_count - 1);
        if (filled >= target) filled = 0;
    }
    run->run_begin[runs] = count;
    run->run_work[runs] = work;
    return runs;
}

int scan_faces(scan_run *run)
{
    dcm_context *context = run->context;
    const int32_t n = context->face_count;
    int status = nv_parallel_ranges(context->thread_count, n, nv_chunk_count(n, 1, kMaxScanChunks), prepare_faces, run);
    if (status != 0) return status;
    const int32_t runs = cut_probe_runs(run);
    return nv_parallel_ranges(context->thread_count, runs, runs, probe_runs, run);
}

void free_scans(face_scan *scans, int32_t count)
{
    if (!scans) return;
    for (int32_t f = 0; f < count; ++f) grid2d_free(scans[f].grid);
    norvane_free(scans);
}

// True when the face's dry probes stand: the face is as it was at the scan.
// The face then takes the grid of the scan and leaves its revisit mark.
bool take_clear_scan(dcm_face *face, face_scan *scan)
{
    if (!scan->clear || face->segment_count != scan->segment_count) return false;
    if (face->segment_grid) {
        if (scan->grid || face->segment_grid->count != scan->grid_entries) return false;
    } else {
        if (!scan->grid) return false;
        face->segment_grid = scan->grid;
        scan->grid = nullptr;
        ++face->edit_count;
    }
    face->flags &= ~DCM_FACE_REVISIT;
    return true;
}

}  // namespace

int dcm_thin_strips_variant(dcm_context *context, bool classic)
{
    if (!context) return NORVANE_STATUS_ERROR;
    dcm_mark_faces_to_revisit(context, classic);
    const bool increased = !classic && context->increase_thin_strips_optimization;
    const int32_t n = context->face_count;
    face_scan *scans = nullptr;
    probe_edge *edges = nullptr;
    int32_t run_begin[kMaxProbeRuns + 1];
    int64_t run_work[kMaxProbeRuns + 1];
    if (!increased && context->thread_count >= 2 && n >= 2) {
        size_t edge_count = 0;
        for (int32_t f = 0; f < n; ++f) edge_count += static_cast<size_t>(std::max<int32_t>(0, context->faces[f].edge_count));
        scans = static_cast<face_scan *>(norvane_calloc(static_cast<size_t>(n), sizeof(face_scan)));
        edges = static_cast<probe_edge *>(norvane_malloc(std::max<size_t>(1, edge_count) * sizeof(probe_edge)));
        if (!scans || !edges) {
            norvane_free(scans);
            norvane_free(edges);
            return NORVANE_STATUS_NOMEM;
        }
    }
    scan_run run = {context, scans, edges, run_begin, run_work, classic};
    bool changed = true;
    int status = 0;
    for (int pass = 0; pass < 11 && changed && status == 0; ++pass) {
        changed = false;
        if (scans) {
            for (int32_t f = 0; f < n; ++f) {
                grid2d_free(scans[f].grid);
                scans[f] = face_scan{};
            }
            status = scan_faces(&run);
            // A stop seen by a thread of the scan is said here.
            if (status == 0 && __atomic_load_n(&context->stopped, __ATOMIC_ACQUIRE) && dcm_interrupted(context))
                status = NORVANE_STATUS_ERROR;
        }
        for (int32_t f = 0; f < n && status == 0; ++f) {
            dcm_face *face = &context->faces[f];
            if (!(face->flags & DCM_FACE_REVISIT)) continue;
            if (dcm_interrupted(context)) {
                status = NORVANE_STATUS_ERROR;
                break;
            }
            if (scans && take_clear_scan(face, &scans[f])) continue;
            const int32_t before = face->uv_vertex_count;
            status = increased ? face_thin_strips_increased(face) : face_thin_strips(face, classic);
            if (status == 0 && face->uv_vertex_count != before) changed = true;
        }
    }
    free_scans(scans, n);
    norvane_free(edges);
    return status;
}

int dcm_classic_thin_strips(dcm_context *context) { return dcm_thin_strips_variant(context, true); }
int dcm_thin_strips(dcm_context *context) { return dcm_thin_strips_variant(context, false); }
