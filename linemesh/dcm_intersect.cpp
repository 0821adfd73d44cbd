// Removal of the crossings of the uv boundary polylines of each face: pairs
// of segments that cross or overlap are classified and repaired by halving
// (a new point on the CAD edge brings the chord closer to the curve) or by
// removing a point; a last pass only looks and flags the faces that still
// cross.  On the final run, a 3D pass separates boundary segments of
// different faces that cross in space, where halving can separate them:
// segments that only touch, or that lie on one curve given twice, are no
// crossing; curves that really cross, and crossings that may not be halved
// further (fixed edges, the minimal size), leave their faces flagged.
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/grid.h"
#include "common/parallel.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_stage_internal.h"
#include "norvane/alloc.h"
#include "norvane/status.h"
#include "suite/nv_memory.h"

namespace {

constexpr double kCosTolerance = 1e-11;

// Where the classification counts the thin pairs and the shifted supports it
// meets: the context's counters, or those of a dry sweep.
struct sweep_counters {
    int32_t *thin;
    int32_t *shift;
};

sweep_counters context_counters(dcm_context *context) { return {&context->thin_count, &context->shift_count}; }

double dot2(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1]; }
double len2(const double *a) { return std::sqrt(dot2(a, a)); }

double box_diagonal2(const double *lo, const double *hi, int width)
{
    double sum = 0.0;
    for (int c = 0; c < width; ++c) sum += (hi[c] - lo[c]) * (hi[c] - lo[c]);
    return sum;
}

dcm_segment *pool_segment(const dcm_face *face, int32_t i)
{
    return (i >= 0 && i < face->segment_count) ? face->segments[i] : nullptr;
}

int register_3d(dcm_context *context, const dcm_segment *s)
{
    if (!context->intersection_work || !s) return NORVANE_STATUS_OK;
    double lo[3], hi[3];
    dcm_segment_box_3d(s, lo, hi);
    return grid3d_insert_box(context->intersection_work, lo, hi, s->group_number);
}

// Registers a halved segment and the new half (the last of the face's pool):
// groups in the uv grids, segments in 3D.
int register_after_split(dcm_face *face, dcm_segment *S)
{
    dcm_segment *last = face->segments[face->segment_count - 1];
    int status = dcm_group_register_variant(S);
    if (status == 0) status = dcm_group_register_variant(last);
    if (status == 0) status = register_3d(face->context, S);
    if (status == 0) status = register_3d(face->context, last);
    return status;
}

int halve(dcm_face *face, int32_t i, int32_t *counter, bool classic)
{
    dcm_segment *S = pool_segment(face, i);
    if (!S || !S->face_edge) return NORVANE_STATUS_ERROR;
    if (S->face_edge->flags & DCM_EDGE_DEGENERATE) return NORVANE_STATUS_OK;
    if (!S->next) {
        const double g = 0.01 * dcm_segment_point(S, 1)->twin_gap;
        if (g != 0.0 && g > 0.5 * S->length) {
            dcm_segment_mark_no_split(face, S);
            return NORVANE_STATUS_OK;
        }
    }
    if (dcm_group_is_fixed(S, classic)) return NORVANE_STATUS_OK;
    dcm_group_mark_faces(S);
    dcm_segment *created = nullptr;
    int status = dcm_split_group_variant(S, 0.5 * S->length, &created, classic);
    if (status != 0) return status;
    ++face->split_point_count;
    status = register_after_split(face, S);
    if (status != 0) return status;
    ++*counter;
    return NORVANE_STATUS_OK;
}

// Halves Y unless it is marked.
int halve_unmarked(dcm_face *face, dcm_segment *Y, int32_t *counter, bool classic)
{
    if (Y->flags & DCM_SEGMENT_NO_SPLIT) return NORVANE_STATUS_OK;
    return halve(face, Y->edge_index, counter, classic);
}

int remove_point(dcm_face_edge *edge, int32_t p, int32_t *counter, bool classic)
{
    if (!edge || !edge->first_segment) return NORVANE_STATUS_OK;
    dcm_segment *T = nullptr;
    for (dcm_segment *s = edge->first_segment; s; s = s->next)
        if (s->point_b == p && s->next) {
            T = s;
            break;
        }
    if (!T) return NORVANE_STATUS_OK;
    dcm_context *context = edge->face->context;
    const int32_t direction = T->direction;
    dcm_for_each_member(T, [&](dcm_segment *M) {
        dcm_face_edge *fe = M->face_edge;
        if (!fe) return;
        if (M->direction == direction) {
            dcm_segment *N = M->next;
            if (!N) return;
            context->points[M->point_b].flags |= DCM_POINT_REMOVED;
            M->point_b = N->point_b;
            M->length += N->length;
            M->support_last = N->support_last;
            M->stamp = context->stamp;
            N->flags |= DCM_SEGMENT_REMOVED;
            M->next = N->next;
            if (N->next) N->next->prev = M;
        } else {
            dcm_segment *N = M->prev;
            if (!N) return;
            context->points[M->point_a].flags |= DCM_POINT_REMOVED;
            M->point_a = N->point_a;
            M->length += N->length;
            M->support_first = N->support_first;
            M->stamp = context->stamp;
            N->flags |= DCM_SEGMENT_REMOVED;
            M->prev = N->prev;
            if (N->prev) N->prev->next = M;
            if (fe->first_segment == N) fe->first_segment = M;
        }
        --fe->point_count;
        ++fe->face->edit_count;
        if (!classic) fe->flags |= DCM_EDGE_ACTIVE;
        ++*counter;
    });
    return NORVANE_STATUS_OK;
}

double decimation_weight(const dcm_segment *s)
{
    const double L = dcm_segment_uv_length2(s), r = s->reference_uv_length2;
    return std::fabs(L - r) * (L > r ? 0.1 : 1.0);
}

int decimate(dcm_face *face, int32_t i, int32_t *counter, bool classic)
{
    dcm_segment *S = pool_segment(face, i);
    if (!S || !S->face_edge) return NORVANE_STATUS_ERROR;
    if ((S->flags & DCM_SEGMENT_REMOVED) || dcm_group_is_fixed(S, classic)) return NORVANE_STATUS_OK;
    dcm_group_mark_faces(S);
    const double w = decimation_weight(S);
    const double cost_a = S->prev ? w + decimation_weight(S->prev) : -1.0;
    const double cost_b = S->next ? w + decimation_weight(S->next) : -1.0;
    if (cost_a == -1.0 && cost_b == -1.0) return NORVANE_STATUS_OK;
    dcm_face_edge *fe = S->face_edge;
    if (fe->uv_extremities[0] == fe->uv_extremities[1] && fe->point_count < 5) {
        dcm_segment_mark_no_split(face, S);
        return NORVANE_STATUS_OK;
    }
    const bool first = cost_a > cost_b;
    dcm_segment *survivor = first ? S->prev : S;
    int32_t changed = 0;
    remove_point(fe, first ? S->point_a : S->point_b, &changed, classic);
    if (changed == 0) return NORVANE_STATUS_OK;
    ++face->decim_point_count;
    --face->uv_vertex_count;
    dcm_segment_mark_no_split(face, survivor);
    int status = dcm_group_register_variant(survivor);
    if (status == 0) status = register_3d(face->context, survivor);
    if (status != 0) return status;
    if (fe->point_count == 2) dcm_segment_mark_no_split(face, fe->first_segment);
    ++*counter;
    return NORVANE_STATUS_OK;
}

// Whether an interval of X's support crosses Y's uv chord.
bool support_crosses_chord(const dcm_segment *X, const dcm_segment *Y, double tolerance)
{
    const dcm_face_edge *fe = X->face_edge;
    const double *y0 = dcm_segment_end_uv(Y, 0), *y1 = dcm_segment_end_uv(Y, 1);
    for (int32_t k = X->support_first; k < X->support_last; ++k)
        if (segments_intersect_2d(fe->support_uv + 2 * k, fe->support_uv + 2 * (k + 1), y0, y1, tolerance)) return true;
    return false;
}

int fix(dcm_face *face, int32_t i, int32_t j, double eps, int type, int32_t index, int32_t *fixed, bool classic)
{
    *fixed = 0;
    dcm_segment *a = pool_segment(face, i), *b = pool_segment(face, j);
    if (!a || !b) return NORVANE_STATUS_ERROR;
    const double eps2 = eps * eps;
    int status = 0;
    switch (type) {
    case 2: {
        dcm_segment *s = pool_segment(face, index);
        if (s) status = halve_unmarked(face, s, fixed, classic);
        return status;
    }
    case 1:
    case 3:
        status = halve_unmarked(face, a, fixed, classic);
        if (status == 0) status = halve_unmarked(face, b, fixed, classic);
        return status;
    case 4:
    case 5: {
        const double tx = 1e-11 * std::max(dcm_segment_uv_length2(a), dcm_segment_uv_length2(b));
        const bool ci = support_crosses_chord(a, b, tx), cj = support_crosses_chord(b, a, tx);
        const double di = dcm_segment_support_deviation_uv(a), dj = dcm_segment_support_deviation_uv(b);
        if (ci != cj) {
            dcm_segment *X = ci ? a : b, *Y = ci ? b : a;
            const double dY = ci ? dj : di;
            if (dY > eps2 && !(Y->flags & DCM_SEGMENT_NO_SPLIT)) return halve(face, Y->edge_index, fixed, classic);
            dcm_segment_mark_no_split(face, Y);
            return decimate(face, X->edge_index, fixed, classic);
        }
        bool split_b = false, split_a = false;
        if (dj > eps2 && !(b->flags & DCM_SEGMENT_NO_SPLIT)) {
            const int32_t before = *fixed;
            status = halve(face, j, fixed, classic);
            if (status != 0) return status;
            split_b = *fixed > before;
        } else {
            dcm_segment_mark_no_split(face, b);
        }
        if (di > eps2 && !(a->flags & DCM_SEGMENT_NO_SPLIT)) {
            const int32_t before = *fixed;
            status = halve(face, i, fixed, classic);
            if (status != 0) return status;
            split_a = *fixed > before;
        } else {
            dcm_segment_mark_no_split(face, a);
        }
        if (!split_a && !split_b) {
            dcm_segment_mark_no_split(face, b);
            status = decimate(face, i, fixed, classic);
            if (status != 0) return status;
            dcm_segment_mark_no_split(face, a);
            status = decimate(face, j, fixed, classic);
        }
        return status;
    }
    default:
        return NORVANE_STATUS_OK;
    }
}

// The signed area of (P, s, Q), 0 below 1e-9 in magnitude.
double sweep_area(const double *P, const double *s, const double *Q)
{
    const double A = ((s[0] - P[0]) * (Q[1] - P[1]) - (s[1] - P[1]) * (Q[0] - P[0])) / 2.0;
    return std::fabs(A) < 1e-9 ? 0.0 : A;
}

inline int overlap(const dcm_face *face, int32_t i, int end_i, int32_t j, int end_j, double eps2, double tau,
                   int mode, int32_t *index, sweep_counters counters)
{
    dcm_segment *a = pool_segment(face, i), *b = pool_segment(face, j);
    if (!a || !b) return 0;
    const dcm_context *context = face->context;
    const double *Pi = dcm_segment_end_uv(a, end_i), *Oi = dcm_segment_end_uv(a, 1 - end_i);
    const double *Pj = dcm_segment_end_uv(b, end_j), *Oj = dcm_segment_end_uv(b, 1 - end_j);
    const double di[2] = {Oi[0] - Pi[0], Oi[1] - Pi[1]}, dj[2] = {Oj[0] - Pj[0], Oj[1] - Pj[1]};
    const double li = len2(di), lj = len2(dj);
    const double c = (li > 0.0 && lj > 0.0) ? dot2(di, dj) / (li * lj) : 0.0;
    auto thin = [&]() {
        return dcm_segment_support_deviation_uv(a) < eps2 && dcm_segment_support_deviation_uv(b) < eps2;
    };
    if (mode == 2) {
        if (std::fabs(c - 1.0) >= tau) return 0;
        if (thin()) {
            ++*counters.thin;
            return 0;
        }
        return 1;
    }
    auto cosine = [](const double *u, const double *v) {
        const double lu = len2(u), lv = len2(v);
        return (lu > 0.0 && lv > 0.0) ? dot2(u, v) / (lu * lv) : 0.0;
    };
    const double ji[2] = {Oj[0] - Pi[0], Oj[1] - Pi[1]}, ij[2] = {Oi[0] - Pj[0], Oi[1] - Pj[1]};
    if (std::fabs(c - 1.0) < tau && std::fabs(cosine(ji, di) - 1.0) < tau && std::fabs(cosine(ij, dj) - 1.0) < tau) {
        if (thin()) {
            ++*counters.thin;
            return 0;
        }
        return 1;
    }
    // Supports that hardly leave their chords cannot reach the other chord.
    auto support_excess = [](const dcm_segment *s, double chord) {
        const dcm_face_edge *fe = s->face_edge;
        return fe->support_s_uv[s->support_last] - fe->support_s_uv[s->support_first] - chord;
    };
    double t = 0.0;
    const double Ei = support_excess(a, li), Ej = support_excess(b, lj);
    if (Ei < point_segment_dist2_2d(Oj, Pi, Oi, &t) && Ej < point_segment_dist2_2d(Oi, Pj, Oj, &t)) return 0;
    // Does a support cross the line from the vertex to the other segment's far end?
    for (int sweep = 0; sweep < 2; ++sweep) {
        const dcm_segment *X = sweep == 0 ? a : b, *Y = sweep == 0 ? b : a;
        const double *d = sweep == 0 ? dj : di;
        const double L = sweep == 0 ? lj : li;
        const double *Q = context->points[(sweep == 0 ? end_j : end_i) == 0 ? Y->point_b : Y->point_a].uv;
        const double *P = Pi;
        const double *support = X->face_edge->support_uv;
        for (int32_t k = X->support_first + 1; k <= X->support_last - 1; ++k) {
            const double *s = support + 2 * k;
            const double sp[2] = {s[0] - P[0], s[1] - P[1]};
            if (dot2(sp, sp) < L * L || L == 0.0 || dot2(sp, d) < 0.0) continue;
            const double A = sweep_area(P, s, Q);
            const double A2 = k > X->support_first + 1 ? sweep_area(P, support + 2 * (k - 1), Q) : A;
            if (A * A2 < 0.0) {
                ++*counters.shift;
                *index = X->edge_index;
                return 1;
            }
        }
    }
    return 0;
}

inline int classify(const dcm_face *face, int32_t i, int32_t j, double eps2, double tau, double tolerance,
                    int32_t *index, sweep_counters counters)
{
    *index = -1;
    dcm_segment *a = pool_segment(face, i), *b = pool_segment(face, j);
    if (!a || !b) return 0;
    if (a->next == b || a->prev == b || b->next == a || b->prev == a)
        return overlap(face, i, 1, j, 0, eps2, tau, 2, index, counters) ? 3 : 0;
    const int32_t *ea = a->face_edge->uv_extremities, *eb = b->face_edge->uv_extremities;
    if (!a->next && !a->prev && !b->next && !b->prev && (ea[0] == eb[0] || ea[0] == eb[1]) &&
        (ea[1] == eb[0] || ea[1] == eb[1]))
        return 1;
    int ends = -1;  // end of a * 2 + end of b
    if (!a->prev && !b->prev && ea[0] == eb[0])
        ends = 0;
    else if (!a->prev && !b->next && ea[0] == eb[1])
        ends = 1;
    else if (!a->next) {
        if (!b->prev && ea[1] == eb[0])
            ends = 2;
        else if (!b->next && ea[1] == eb[1])
            ends = 3;
    }
    if (ends >= 0) {
        if (!overlap(face, i, ends / 2, j, ends % 2, eps2, tau, 1, index, counters)) return 0;
        return *index >= 0 ? 2 : 4;
    }
    const bool inner = a->next && a->prev && b->next && b->prev;
    const double *a0 = dcm_segment_end_uv(a, 0), *a1 = dcm_segment_end_uv(a, 1);
    const double *b0 = dcm_segment_end_uv(b, 0), *b1 = dcm_segment_end_uv(b, 1);
    const int hit = inner ? segments_intersect_2d(a0, a1, b0, b1, tolerance)
                          : segments_intersect_2d(a1, a0, b1, b0, tolerance);
    return hit ? 5 : 0;
}

// One sweep over the pairs of segments of the face that `grid` finds near
// each other: *found set at a pair to repair, *fixed_any when a repair
// changed something.  A dry sweep (on a grid that may be one not yet given
// to the face) changes nothing and stops at the first pair to repair.
int sweep_once(dcm_face *face, const grid2d *grid, int allow_fixes, bool classic, bool dry, sweep_counters counters,
               int *found, bool *fixed_any)
{
    const double D = face->uv_diagonal, eps = D * 1e-9;
    for (int32_t i = 0; i < face->segment_count; ++i) {
        dcm_segment *a = face->segments[i];
        if (!a || (a->flags & DCM_SEGMENT_REMOVED)) continue;
        double lo[2], hi[2];
        dcm_segment_uv_box(a, lo, hi);
        grid2d_box_iter it = {};
        it.grid = grid;
        grid2d_box_iter_begin(&it, lo, hi);
        for (int entry = grid2d_box_iter_next(&it); entry; entry = grid2d_box_iter_next(&it)) {
            if (a->flags & DCM_SEGMENT_REMOVED) break;
            const int32_t j = grid->items[entry];
            const dcm_segment *b = pool_segment(face, j);
            if (j == i || !b || (b->flags & DCM_SEGMENT_REMOVED)) continue;
            int32_t index = -1;
            const int type = classify(face, i, j, eps * eps, kCosTolerance, D * 1e-11, &index, counters);
            if (type == 0) continue;
            *found = 1;
            if (dry) return NORVANE_STATUS_OK;
            if (!allow_fixes) continue;
            int32_t fixed = 0;
            const int status = fix(face, i, j, eps, type, index, &fixed, classic);
            if (status != 0) return status;
            if (fixed != 0) *fixed_any = true;
        }
    }
    return NORVANE_STATUS_OK;
}

int face_sweeps(dcm_face *face, int allow_fixes, int *found, bool classic)
{
    *found = 0;
    if (!face) return NORVANE_STATUS_ERROR;
    if (!face->segment_grid && face->segment_count > 0) {
        const int status = dcm_face_build_segment_grid_variant(face);
        if (status != 0) return status;
    }
    if (!face->segment_grid) return NORVANE_STATUS_ERROR;
    face->flags &= ~DCM_FACE_REVISIT;
    const dcm_context *context = face->context;
    const int32_t max_sweeps = context->max_sweeps > 0 ? context->max_sweeps : 10000;
    bool fixed_any = true;
    for (int32_t sweep = 0; sweep < max_sweeps && fixed_any; ++sweep) {
        fixed_any = false;
        const int status = sweep_once(face, face->segment_grid, allow_fixes, classic, false,
                                      context_counters(face->context), found, &fixed_any);
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

// The first sweep of face_sweeps on `grid`, dry: true when it finds no pair
// to repair; *thin the thin pairs it meets on the way.  A face for which it
// is true has nothing more to do in face_sweeps, whose first sweep then
// finds the same and is the last.
bool dry_sweep(dcm_face *face, const grid2d *grid, int32_t *thin)
{
    *thin = 0;
    int32_t shift = 0;
    int found = 0;
    bool fixed_any = false;
    const int status = sweep_once(face, grid, 0, false, true, {thin, &shift}, &found, &fixed_any);
    return status == 0 && !found;
}

// Flags the faces of a segment's edge group as still crossing.
void flag_remaining_crossing(dcm_segment *segment)
{
    dcm_for_each_member(segment, [](dcm_segment *m) {
        if (m->face_edge) m->face_edge->face->flags |= DCM_FACE_REMAINING_INTERSECTION;
    });
}

// Chunks of the groups' box cells: a fixed cut of the masters, at most this
// many.
constexpr int32_t kMaxBoxChunks = 64;

int group_box_cells(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *context = static_cast<dcm_context *>(static_cast<void **>(argument)[0]);
    auto *cells = static_cast<int32_t *>(static_cast<void **>(argument)[1]);
    for (int32_t k = begin; k < end; ++k) {
        const dcm_segment *s = context->edge_group_masters[k];
        int32_t *c = cells + 6 * static_cast<size_t>(k);
        if (!s) {
            c[0] = -1;  // left out
            continue;
        }
        double lo[3], hi[3];
        dcm_segment_box_3d(s, lo, hi);
        int ijk[3];
        grid3d_cell_of_point(context->intersection_work, lo, ijk);
        c[0] = ijk[0];
        c[1] = ijk[1];
        c[2] = ijk[2];
        grid3d_cell_of_point(context->intersection_work, hi, ijk);
        c[3] = ijk[0];
        c[4] = ijk[1];
        c[5] = ijk[2];
    }
    return NORVANE_STATUS_OK;
}

// The masters' boxes in the 3D grid, as dcm_register_groups_3d puts them.
// On several threads, when every master carries the number of its entry,
// the boxes go in at once: their cells found on the threads, then the grid's
// threaded insertion, which makes the entries of the inserts one by one.
int register_all_3d(dcm_context *context)
{
    const int32_t n = context->edge_group_master_count;
    bool numbered = context->thread_count >= 2 && n >= 2;
    for (int32_t k = 0; k < n && numbered; ++k) {
        const dcm_segment *s = context->edge_group_masters[k];
        numbered = !s || s->group_number == k + 1;
    }
    if (!numbered) return dcm_register_groups_3d(context);
    int32_t *cells = static_cast<int32_t *>(norvane_malloc(6 * static_cast<size_t>(n) * sizeof(int32_t)));
    if (!cells) return NORVANE_STATUS_NOMEM;
    void *argument[2] = {context, cells};
    nv_parallel_ranges(context->thread_count, n, nv_chunk_count(n, 1, kMaxBoxChunks), group_box_cells, argument);
    const int status = grid3d_insert_cell_boxes(context->intersection_work, n, cells, 1, 1, context->thread_count);
    norvane_free(cells);
    return status;
}

bool complete_group(const dcm_segment *s) { return s && s->group_count == s->group_capacity; }

// Whether the 3D pass looks at master s in an iteration that began at s0.
bool master_to_test(const dcm_segment *s, int32_t s0)
{
    return complete_group(s) && !(s->flags & DCM_SEGMENT_REMOVED) && s->face_edge &&
           !(s->face_edge->flags & DCM_EDGE_DEGENERATE) && s->stamp >= s0;
}

// The box in which the pass looks for the groups that master s may cross.
void query_box(const dcm_segment *s, double lo[3], double hi[3])
{
    dcm_segment_box_3d(s, lo, hi);
    const double margin = 1e-6 * box_diagonal2(lo, hi, 3);
    for (int c = 0; c < 3; ++c) {
        lo[c] -= margin;
        hi[c] += margin;
    }
}

// Whether the pass acts on the pair (s, c), c a complete group that is not
// removed: segments of different faces, without a common vertex, whose
// chords cross.
inline bool pair_crosses(const dcm_context *context, dcm_segment *s, const dcm_segment *c)
{
    if (!c->face_edge || (c->face_edge->flags & DCM_EDGE_DEGENERATE)) return false;
    const dcm_face *cf = c->face_edge->face;
    if (!s->group) {
        if (s->face_edge && s->face_edge->face == cf) return false;
    } else {
        for (int32_t i = 0; i < s->group_count; ++i) {
            const dcm_segment *m = s->group[i];
            if (m && m->face_edge && m->face_edge->face == cf) return false;
        }
    }
    const dcm_point *sa = dcm_segment_point(s, 0), *sb = dcm_segment_point(s, 1);
    const dcm_point *ca = dcm_segment_point(c, 0), *cb = dcm_segment_point(c, 1);
    if (ca->vertex == sa->vertex || ca->vertex == sb->vertex || cb->vertex == sa->vertex || cb->vertex == sb->vertex)
        return false;
    return segments_cross_3d(context, s, c) != 0;
}

// The grid cells of a box: low corner's, then high corner's.
void box_cells(const grid3d *grid, const double lo[3], const double hi[3], int cells[6])
{
    grid3d_cell_of_point(grid, lo, cells);
    grid3d_cell_of_point(grid, hi, cells + 3);
}

bool cells_meet(const int *a, const int *b)
{
    for (int c = 0; c < 3; ++c)
        if (a[c] > b[3 + c] || b[c] > a[3 + c]) return false;
    return true;
}

// ---- The dry scan of an iteration's masters ----------------------------------------
//
// On several threads, every master of an iteration is first looked at dry,
// on the state at the start of the iteration: a master none of whose
// candidate groups its chord crosses is quiet, and keeps the list of the
// groups it met in the grid.  In master order, a quiet master is passed over
// when nothing it depends on has changed since: the master itself and every
// group of its list are still the segments of the scan and untouched in
// this iteration (a split stamps every segment it changes), and no box
// inserted since reaches its cells.  The others are looked at as before, so
// the result is the same on any thread count.  Until the pass meets its
// first crossing of the iteration nothing has changed since the scan: the
// scan answers that test for each master already, on the threads.

// Chunks of the dry scan: a fixed cut of the masters, at most this many.
constexpr int32_t kMaxMasterChunks = 64;

struct master_scan {
    int32_t chunk;  // of the candidate list
    int32_t first;  // in that list
    int32_t count;
    bool quiet;
    bool passed;    // may be passed over while nothing has changed since the scan
};

struct surface_scan {
    dcm_context *context;
    int32_t s0, n0, iteration;
    master_scan *masters;
    nv_array<int32_t> *lists;  // one per chunk
    dcm_segment **snapshot;    // the masters at the scan
};

bool still_quiet(const surface_scan *scan, int32_t k, const nv_array<int> &inserted);

int scan_masters(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    auto *scan = static_cast<surface_scan *>(argument);
    dcm_context *context = scan->context;
    nv_array<int32_t> *list = &scan->lists[chunk];
    const grid3d *grid = context->intersection_work;
    for (int32_t k = begin; k < end; ++k) {
        master_scan *m = &scan->masters[k];
        *m = master_scan{chunk, list->count, 0, false, false};
        dcm_segment *s = context->edge_group_masters[k];
        if (!master_to_test(s, scan->s0)) {
            m->quiet = true;
            m->passed = still_quiet(scan, k, nv_array<int>{});
            continue;
        }
        double lo[3], hi[3];
        query_box(s, lo, hi);
        grid3d_box_iter it = {};
        it.grid = grid;
        grid3d_box_iter_begin(&it, lo, hi);
        bool room = true;
        for (int entry = grid3d_box_iter_next(&it); entry && room; entry = grid3d_box_iter_next(&it)) {
            const int32_t g = grid->items[entry];
            if (g < 1 || g > scan->n0 || (scan->iteration == 1 && g <= k)) continue;
            room = nv_array_push(list, g);
        }
        if (!room) {  // looked at in master order
            list->count = m->first;
            continue;
        }
        int32_t *candidates = list->items + m->first;
        const int32_t met = list->count - m->first;
        std::sort(candidates, candidates + met);
        m->count = static_cast<int32_t>(std::unique(candidates, candidates + met) - candidates);
        list->count = m->first + m->count;
        m->quiet = true;
        for (int32_t i = 0; i < m->count && m->quiet; ++i) {
            const dcm_segment *c = context->edge_group_masters[candidates[i] - 1];
            if (!complete_group(c) || (c->flags & DCM_SEGMENT_REMOVED)) continue;
            m->quiet = !pair_crosses(context, s, c);
        }
        m->passed = still_quiet(scan, k, nv_array<int>{});
    }
    return NORVANE_STATUS_OK;
}

// Whether the pass may pass over master k: quiet at the scan and nothing it
// depends on changed since.  `inserted` holds the cells of the boxes
// inserted in the grid since the scan.
bool still_quiet(const surface_scan *scan, int32_t k, const nv_array<int> &inserted)
{
    const master_scan &m = scan->masters[k];
    if (!m.quiet) return false;
    const dcm_context *context = scan->context;
    auto untouched = [&](int32_t g) {  // group g + 1
        const dcm_segment *p = context->edge_group_masters[g];
        return p == scan->snapshot[g] && (!p || p->stamp <= scan->s0);
    };
    if (!untouched(k)) return false;
    const dcm_segment *s = context->edge_group_masters[k];
    if (!master_to_test(s, scan->s0)) return true;
    const int32_t *candidates = scan->lists[m.chunk].items + m.first;
    for (int32_t i = 0; i < m.count; ++i)
        if (!untouched(candidates[i] - 1)) return false;
    if (inserted.count > 0) {
        double lo[3], hi[3];
        query_box(s, lo, hi);
        int cells[6];
        box_cells(context->intersection_work, lo, hi, cells);
        for (int32_t i = 0; i + 6 <= inserted.count; i += 6)
            if (cells_meet(cells, inserted.items + i)) return false;
    }
    return true;
}

// The dry scan of an iteration on the context's threads; false when it
// cannot be made (one thread, or no memory for it): every master is then
// looked at.
struct scan_store {
    nv_scratch<master_scan> masters;
    nv_scratch<dcm_segment *> snapshot;
    nv_array<int32_t> lists[kMaxMasterChunks] = {};
    ~scan_store()
    {
        for (nv_array<int32_t> &list : lists) nv_array_free(&list);
    }
};

bool scan_iteration(dcm_context *context, int32_t s0, int32_t n0, int iteration, scan_store *store,
                    surface_scan *scan)
{
    if (context->thread_count < 2 || n0 < 2) return false;
    if (!store->masters.allocate_unset(static_cast<size_t>(n0)) ||
        !store->snapshot.allocate_unset(static_cast<size_t>(n0)))
        return false;
    for (nv_array<int32_t> &list : store->lists) list.count = 0;
    std::memcpy(store->snapshot.data(), context->edge_group_masters, static_cast<size_t>(n0) * sizeof(dcm_segment *));
    *scan = surface_scan{context, s0, n0, iteration, store->masters.data(), store->lists, store->snapshot.data()};
    nv_parallel_ranges(context->thread_count, n0, nv_chunk_count(n0, 1, kMaxMasterChunks), scan_masters, scan);
    return true;
}

// Registers B in the grid and keeps the cells of its box for the dry scan.
int register_noted(dcm_context *context, const dcm_segment *B, nv_array<int> *inserted, bool *noted)
{
    const int status = register_3d(context, B);
    if (status != 0 || !*noted || !context->intersection_work) return status;
    double lo[3], hi[3];
    dcm_segment_box_3d(B, lo, hi);
    int cells[6];
    box_cells(context->intersection_work, lo, hi, cells);
    for (int c = 0; c < 6 && *noted; ++c) *noted = nv_array_push(inserted, cells[c]);
    return NORVANE_STATUS_OK;
}

int surface_pass(dcm_context *context, bool classic)
{
    const int32_t groups = context->edge_group_master_count;
    if (groups <= 0) return NORVANE_STATUS_OK;  // no boundary segment: nothing can cross
    if (!context->intersection_work) {
        grid3d *grid = grid3d_new(context->box_min, context->box_max, 10 * groups, groups);
        if (!grid) grid = grid3d_new(context->box_min, context->box_max, groups, groups);
        if (!grid) return NORVANE_STATUS_NOMEM;
        context->intersection_work = grid;
        const int status = register_all_3d(context);
        if (status != 0) return status;
    }
    if (!context->intersection_work) return NORVANE_STATUS_ERROR;
    const double eta2 = 1e-10 * box_diagonal2(context->box_min, context->box_max, 3);
    scan_store store;
    nv_array<int> inserted = {};
    struct release {
        nv_array<int> *p;
        ~release() { nv_array_free(p); }
    } guard{&inserted};
    bool crossed = true;
    for (int iteration = 1; iteration <= 15 && crossed; ++iteration) {
        crossed = false;
        const int32_t s0 = context->stamp++;
        if (context->verbose >= 20) dcm_messagef(context, 0, "iter : %d\n", iteration);
        const int32_t n0 = context->edge_group_master_count;
        nv_scratch<int32_t> tested(static_cast<size_t>(n0) + 1);
        if (!tested.ok()) return NORVANE_STATUS_NOMEM;
        surface_scan scan = {};
        bool scanned = scan_iteration(context, s0, n0, iteration, &store, &scan);
        inserted.count = 0;
        bool changed = false;  // since the scan: set at the first crossing met
        for (int32_t k = 0; k < n0; ++k) {
            if (scanned && (changed ? still_quiet(&scan, k, inserted) : scan.masters[k].passed)) continue;
            dcm_segment *s = context->edge_group_masters[k];
            if (!master_to_test(s, s0)) continue;
            double lo[3], hi[3];
            query_box(s, lo, hi);
            grid3d_box_iter it = {};
            it.grid = context->intersection_work;
            grid3d_box_iter_begin(&it, lo, hi);
            for (int entry = grid3d_box_iter_next(&it); entry; entry = grid3d_box_iter_next(&it)) {
                const int32_t g = context->intersection_work->items[entry];
                if (g < 1 || g > n0 || (iteration == 1 && g <= k)) continue;
                dcm_segment *c = context->edge_group_masters[g - 1];
                if (!complete_group(c) || (c->flags & DCM_SEGMENT_REMOVED) || tested[g] == k + 1) continue;
                tested[g] = k + 1;
                if (!pair_crosses(context, s, c)) continue;
                changed = true;
                // Halving never separates segments whose supports meet: one
                // curve given twice is no crossing; curves that really cross
                // are left as they are, their faces flagged.
                if (dcm_supports_meet(s, c)) {
                    if (!dcm_segments_share_curve(s, c)) {
                        flag_remaining_crossing(s);
                        flag_remaining_crossing(c);
                    }
                    continue;
                }
                s->stamp = context->stamp;
                c->stamp = context->stamp;
                dcm_segment *both[2] = {s, c};
                bool split = false;
                for (dcm_segment *B : both) {
                    const int32_t stamp = context->stamp;
                    dcm_for_each_member(B, [stamp](dcm_segment *m) { m->stamp = stamp; });
                    const dcm_face *bf = B->face_edge->face;
                    const double limit = std::min(eta2, 1e-6 * box_diagonal2(bf->box_min, bf->box_max, 3));
                    if (!(dcm_segment_support_deviation_xyz(B) > limit) || dcm_group_is_fixed(B, classic) ||
                        0.5 * B->length < context->min_size)
                        continue;
                    dcm_group_mark_faces(B);
                    dcm_segment *created = nullptr;
                    int status = dcm_split_group_variant(B, 0.5 * B->length, &created, classic);
                    if (status != 0) return status;
                    if (!created) continue;
                    split = true;
                    status = dcm_group_register_variant(B);
                    if (status == 0) status = dcm_group_register_variant(created);
                    if (status == 0) status = register_noted(context, B, &inserted, &scanned);
                    if (status == 0) status = register_noted(context, created, &inserted, &scanned);
                    if (status != 0) return status;
                }
                // A crossing that neither side may halve any further stays.
                if (!split) {
                    flag_remaining_crossing(s);
                    flag_remaining_crossing(c);
                }
                crossed = true;
            }
        }
    }
    return NORVANE_STATUS_OK;
}

}  // namespace

// ---- Measures -----------------------------------------------------------------

double dcm_segment_support_deviation_uv(const dcm_segment *segment)
{
    const dcm_face_edge *fe = segment->face_edge;
    if (!fe) return 0.0;
    const double *a = dcm_segment_end_uv(segment, 0), *b = dcm_segment_end_uv(segment, 1);
    double largest = 0.0, t = 0.0;
    for (int32_t k = segment->support_first + 1; k <= segment->support_last - 1; ++k)
        largest = std::max(largest, point_segment_dist2_2d(fe->support_uv + 2 * k, a, b, &t));
    return largest;
}

double dcm_segment_support_deviation_xyz(const dcm_segment *segment)
{
    const dcm_face_edge *fe = segment->face_edge;
    if (!fe) return 0.0;
    const double *a = dcm_segment_point(segment, 0)->xyz, *b = dcm_segment_point(segment, 1)->xyz;
    double largest = 0.0, t = 0.0;
    for (int32_t k = segment->support_first + 1; k <= segment->support_last - 1; ++k)
        largest = std::max(largest, point_segment_dist2_3d(fe->support_xyz + 3 * k, a, b, &t));
    return largest;
}

void dcm_segment_uv_box(const dcm_segment *segment, double lo[2], double hi[2])
{
    const double *a = dcm_segment_end_uv(segment, 0), *b = dcm_segment_end_uv(segment, 1);
    for (int c = 0; c < 2; ++c) {
        lo[c] = std::min(a[c], b[c]);
        hi[c] = std::max(a[c], b[c]);
    }
}

double dcm_segment_uv_length2(const dcm_segment *segment)
{
    const double *a = dcm_segment_end_uv(segment, 0), *b = dcm_segment_end_uv(segment, 1);
    return (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
}

void dcm_segment_mark_no_split(dcm_face *face, dcm_segment *segment)
{
    if (!segment) return;
    dcm_for_each_member(segment, [face](dcm_segment *m) {
        if (m->face_edge && m->face_edge->face == face) m->flags |= DCM_SEGMENT_NO_SPLIT;
    });
    if (face) ++face->edit_count;
}

// ---- Operations ------------------------------------------------------------------

int dcm_classic_halve_segment(dcm_face *face, int32_t i, int32_t *counter) { return halve(face, i, counter, true); }
int dcm_halve_segment(dcm_face *face, int32_t i, int32_t *counter) { return halve(face, i, counter, false); }
int dcm_classic_decimate_segment(dcm_face *face, int32_t i, int32_t *counter) { return decimate(face, i, counter, true); }
int dcm_decimate_segment(dcm_face *face, int32_t i, int32_t *counter) { return decimate(face, i, counter, false); }
int dcm_classic_remove_point(dcm_face_edge *edge, int32_t point, int32_t *counter)
{
    return remove_point(edge, point, counter, true);
}
int dcm_remove_point(dcm_face_edge *edge, int32_t point, int32_t *counter)
{
    return remove_point(edge, point, counter, false);
}

int dcm_classic_fix_intersection(dcm_face *face, int32_t i, int32_t j, double eps, int type, int32_t index,
                                 int32_t *fixed)
{
    return fix(face, i, j, eps, type, index, fixed, true);
}

int dcm_fix_intersection(dcm_face *face, int32_t i, int32_t j, double eps, int type, int32_t index, int32_t *fixed)
{
    return fix(face, i, j, eps, type, index, fixed, false);
}

int dcm_classic_vertex_overlap(dcm_face *face, int32_t i, int end_i, int32_t j, int end_j, double eps2,
                               double cos_tolerance, int mode, int32_t *index)
{
    return overlap(face, i, end_i, j, end_j, eps2, cos_tolerance, mode, index, context_counters(face->context));
}

int dcm_vertex_overlap(dcm_face *face, int32_t i, int end_i, int32_t j, int end_j, double eps2, double cos_tolerance,
                       int mode, int32_t *index)
{
    return overlap(face, i, end_i, j, end_j, eps2, cos_tolerance, mode, index, context_counters(face->context));
}

int dcm_classic_segments_intersect(dcm_face *face, int32_t i, int32_t j, double eps2, double cos_tolerance,
                                   double tolerance, int32_t *index)
{
    return classify(face, i, j, eps2, cos_tolerance, tolerance, index, context_counters(face->context));
}

int dcm_segments_intersect(dcm_face *face, int32_t i, int32_t j, double eps2, double cos_tolerance, double tolerance,
                           int32_t *index)
{
    return classify(face, i, j, eps2, cos_tolerance, tolerance, index, context_counters(face->context));
}

int dcm_classic_face_remove_intersections(dcm_face *face, int allow_fixes, int *found)
{
    return face_sweeps(face, allow_fixes, found, true);
}

int dcm_face_remove_intersections(dcm_face *face, int allow_fixes, int *found)
{
    return face_sweeps(face, allow_fixes, found, false);
}

int dcm_classic_register_groups_3d(dcm_context *context) { return dcm_register_groups_3d(context); }

int dcm_register_groups_3d(dcm_context *context)
{
    if (!context) return NORVANE_STATUS_ERROR;
    for (int32_t k = 0; k < context->edge_group_master_count; ++k) {
        const int status = register_3d(context, context->edge_group_masters[k]);
        if (status != 0) return status;
    }
    return NORVANE_STATUS_OK;
}

int dcm_classic_remove_surface_intersections(dcm_context *context)
{
    return context ? surface_pass(context, true) : NORVANE_STATUS_ERROR;
}

int dcm_remove_surface_intersections(dcm_context *context)
{
    return context ? surface_pass(context, false) : NORVANE_STATUS_ERROR;
}

// ---- The stage ------------------------------------------------------------------------

namespace {

// After the 3D pass of a pass, the faces to sweep get a dry first sweep on
// several threads, each on the state of that moment.  A face whose dry sweep
// finds nothing to repair, and that no earlier face of the pass has changed
// by then (same edit count), needs nothing more than what its sweeps would
// do without repairing: its grid, when it had none, the end of its revisit
// mark and its thin pairs counted.  The other faces are swept in face order
// as before, so the result is the same on any thread count.

// Chunks of the dry sweeps: a fixed cut of the faces, at most this many.
constexpr int32_t kMaxSweepChunks = 64;

struct sweep_scan {
    grid2d *grid;        // owned: built for a face that had none, or null
    int32_t edit_count;  // of the face at the scan
    int32_t thin;        // thin pairs met by the dry sweep
    bool clear;          // the dry sweep found nothing to repair
};

bool to_sweep(const dcm_face *face)
{
    return (face->flags & DCM_FACE_REVISIT) && face->segment_count > 0 && (face->flags & DCM_FACE_VALID);
}

int scan_sweeps(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *context = static_cast<dcm_context *>(static_cast<void **>(argument)[0]);
    auto *scans = static_cast<sweep_scan *>(static_cast<void **>(argument)[1]);
    for (int32_t f = begin; f < end; ++f) {
        dcm_face *face = &context->faces[f];
        sweep_scan *scan = &scans[f];
        if (!to_sweep(face)) continue;
        scan->edit_count = face->edit_count;
        const grid2d *grid = face->segment_grid;
        if (!grid) {
            // A face without a grid is swept in face order when none can be made.
            if (dcm_face_new_segment_grid(face, &scan->grid) != 0) continue;
            grid = scan->grid;
        }
        scan->clear = dry_sweep(face, grid, &scan->thin);
    }
    return 0;
}

void clear_sweep_scans(sweep_scan *scans, int32_t count)
{
    for (int32_t f = 0; f < count; ++f) {
        grid2d_free(scans[f].grid);
        scans[f] = sweep_scan{};
    }
}

// True when the face's dry sweep stands: the face is as it was at the scan.
// The face then takes the grid of the scan, leaves its revisit mark and
// counts its thin pairs.
bool take_clear_sweep(dcm_context *context, dcm_face *face, sweep_scan *scan)
{
    if (!scan->clear || face->edit_count != scan->edit_count) return false;
    if (!face->segment_grid) {
        if (!scan->grid) return false;
        face->segment_grid = scan->grid;
        scan->grid = nullptr;
        ++face->edit_count;
    }
    face->flags &= ~DCM_FACE_REVISIT;
    context->thin_count += scan->thin;
    return true;
}

int remove_intersection_passes(dcm_context *context, bool classic, bool surface, int32_t passes, int64_t V0,
                               sweep_scan *scans)
{
    const int32_t n = context->face_count;
    void *argument[2] = {context, scans};
    for (int32_t p = 1; p <= passes; ++p) {
        if (context->vertex_count >= 3 * V0) break;
        if (surface) {
            const int status = surface_pass(context, classic);
            if (status != 0) return status;
        }
        if (scans) {
            clear_sweep_scans(scans, n);
            const int status =
                nv_parallel_ranges(context->thread_count, n, nv_chunk_count(n, 1, kMaxSweepChunks), scan_sweeps, argument);
            if (status != 0) return status;
        }
        bool any = false;
        for (int32_t f = 0; f < n; ++f) {
            dcm_face *face = &context->faces[f];
            if (!to_sweep(face)) continue;
            if (dcm_interrupted(context)) return NORVANE_STATUS_ERROR;
            if (scans && take_clear_sweep(context, face, &scans[f])) continue;
            int found = 0;
            const int status = face_sweeps(face, p != passes, &found, classic);
            if (status != 0) return status;
            if (found) {
                any = true;
                // A crossing that no remedy could touch leaves the face
                // unmarked: it is looked at again, so that the last pass
                // still flags it.
                if (p == passes)
                    face->flags |= DCM_FACE_REMAINING_INTERSECTION;
                else
                    face->flags |= DCM_FACE_REVISIT;
            }
        }
        if (!any) break;
    }
    return NORVANE_STATUS_OK;
}

}  // namespace

int dcm_remove_intersections_variant(dcm_context *context, bool classic)
{
    if (!context) return NORVANE_STATUS_ERROR;
    if (context->max_fix_passes <= 0) context->max_fix_passes = 5;
    if (context->max_sweeps <= 0) context->max_sweeps = 10000;
    dcm_mark_faces_to_revisit(context, classic);
    context->stamp = 1;
    for (int32_t k = 0; k < context->edge_group_master_count; ++k)
        if (context->edge_group_masters[k]) context->edge_group_masters[k]->stamp = 1;
    const int64_t V0 = context->vertex_count;
    const bool surface = (context->options & DCM_FINAL_RUN) && (context->options & DCM_CORRECT_SURFACE_INTERSECTIONS);
    const int32_t passes = context->max_fix_passes + 1;
    const int32_t n = context->face_count;
    sweep_scan *scans = nullptr;
    if (context->thread_count >= 2 && n >= 2) {
        scans = static_cast<sweep_scan *>(norvane_calloc(static_cast<size_t>(n), sizeof(sweep_scan)));
        if (!scans) return NORVANE_STATUS_NOMEM;
    }
    const int status = remove_intersection_passes(context, classic, surface, passes, V0, scans);
    if (scans) clear_sweep_scans(scans, n);
    norvane_free(scans);
    return status;
}

int dcm_classic_remove_intersections(dcm_context *context) { return dcm_remove_intersections_variant(context, true); }
int dcm_remove_intersections(dcm_context *context) { return dcm_remove_intersections_variant(context, false); }

