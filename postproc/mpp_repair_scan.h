// The read-only side of the repair pass's element scan: the box rejection
// its tests start with, and a look-ahead that finds, on several threads,
// what the scan of each element of a list would meet while the mesh stays
// as it is.
//
// The look-ahead lets the pass skip the grid walk of an element whose walk
// meets nothing: on an unchanged mesh such a walk only counts its tests and
// clears the element's MPP_INTERSECTION_SUSPECT flag, which the pass then
// does from the recorded outcome.  While the pass only detects, a walk that
// meets nothing but contacts between elements only flags them, and the
// outcome holds them for the pass to flag in order.  An element whose walk
// would meet anything else is walked again by the pass itself, in order,
// with every side effect; what it changes makes the outcomes recorded after
// it stale, and the pass drops them.
#ifndef NORVANE_POSTPROC_MPP_REPAIR_SCAN_H
#define NORVANE_POSTPROC_MPP_REPAIR_SCAN_H

#include <algorithm>
#include <cstdint>
#include <limits>

#include "common/grid.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_intersect.h"

// The box of a triangle's first three corners or of a mesh edge's two
// vertices, as the box tests of mpp_intersect.h fold them (from +infinity
// and -infinity, corner by corner).
struct mpp_scan_box {
    double lo[3], hi[3];
};

inline void mpp_scan_fold(mpp_scan_box *box, const double *const *points, int n)
{
    for (int d = 0; d < 3; ++d) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int k = 0; k < n; ++k) lo = std::min(lo, points[k][d]), hi = std::max(hi, points[k][d]);
        box->lo[d] = lo;
        box->hi[d] = hi;
    }
}

inline void mpp_scan_element_box(const mpp_context *ctx, uint32_t element, mpp_scan_box *box)
{
    const uint32_t *v = ctx->elements[element - 1].vertices;
    const double *p[3] = {ctx->vertices[v[0] - 1].xyz, ctx->vertices[v[1] - 1].xyz, ctx->vertices[v[2] - 1].xyz};
    mpp_scan_fold(box, p, 3);
}

inline void mpp_scan_edge_box(const mpp_context *ctx, uint32_t edge, mpp_scan_box *box)
{
    const uint32_t *v = ctx->edges[edge - 1].vertices;
    const double *p[2] = {ctx->vertices[v[0] - 1].xyz, ctx->vertices[v[1] - 1].xyz};
    mpp_scan_fold(box, p, 2);
}

// The box widened to hold the point, as the fold does it.  A fold gives the
// same comparisons in any order of its points: a NaN coordinate never wins,
// and the only other difference, the sign of a zero bound, compares equal.
inline void mpp_scan_widen(mpp_scan_box *box, const double *point)
{
    for (int d = 0; d < 3; ++d) box->lo[d] = std::min(box->lo[d], point[d]), box->hi[d] = std::max(box->hi[d], point[d]);
}

// Whether the box test of a triangle (box a) against a triangle or a
// segment (box b) rejects them at the tolerance.
inline bool mpp_scan_boxes_apart(const mpp_scan_box &a, const mpp_scan_box &b, double tol)
{
    for (int d = 0; d < 3; ++d)
        if (a.lo[d] - tol > b.hi[d] || b.lo[d] - tol > a.hi[d]) return true;
    return false;
}

// Whether the box of the n points lies apart from `box` at the tolerance,
// as mpp_scan_boxes_apart(box, fold of the points) finds it: the points'
// box made axis after axis (each axis folded as mpp_scan_fold does it) and
// the test ended at the first axis that parts them.
inline bool mpp_scan_points_apart(const mpp_scan_box &box, const double *const *points, int n, double tol)
{
    for (int d = 0; d < 3; ++d) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (int k = 0; k < n; ++k) lo = std::min(lo, points[k][d]), hi = std::max(hi, points[k][d]);
        if (box.lo[d] - tol > hi || lo - tol > box.hi[d]) return true;
    }
    return false;
}

// The same for the boxes of two point sets, p (np points) and q (nq):
// mpp_scan_boxes_apart(fold of p, fold of q).
inline bool mpp_scan_point_sets_apart(const double *const *p, int np, const double *const *q, int nq, double tol)
{
    for (int d = 0; d < 3; ++d) {
        double plo = std::numeric_limits<double>::infinity(), phi = -plo, qlo = plo, qhi = phi;
        for (int k = 0; k < np; ++k) plo = std::min(plo, p[k][d]), phi = std::max(phi, p[k][d]);
        for (int k = 0; k < nq; ++k) qlo = std::min(qlo, q[k][d]), qhi = std::max(qhi, q[k][d]);
        if (plo - tol > qhi || qlo - tol > phi) return true;
    }
    return false;
}

// Whether one of the first n ids is a corner of the element.
inline bool mpp_scan_shares_corner(const mpp_context *ctx, uint32_t element, const uint32_t *ids, int n)
{
    const uint32_t *c = ctx->elements[element - 1].vertices;
    for (int k = 0; k < n; ++k)
        if (ids[k] == c[0] || ids[k] == c[1] || ids[k] == c[2]) return true;
    return false;
}

// The test that the box rejection settles: element `a` (corner box
// `box_a`) against mesh edge w (box_w its box).  True when the boxes are
// apart and no corner is shared: mpp_element_wire_edge_test(a, w) then
// starts with that same box rejection and gives 0.
inline bool mpp_scan_element_edge_apart(const mpp_context *ctx, uint32_t a, const mpp_scan_box &box_a, uint32_t w,
                                        const mpp_scan_box &box_w, double tol)
{
    return mpp_scan_boxes_apart(box_a, box_w, tol) && !mpp_scan_shares_corner(ctx, a, ctx->edges[w - 1].vertices, 2);
}

// Whether mpp_element_pair_test(a, b, tol) gives 0 by one of its first
// steps, read from the corners alone: boxes apart without a shared corner;
// one shared corner with each triangle's box apart from the other's side
// opposite that corner (both segment tests then fail their box rejection);
// two shared corners of one tag or without both stored normals; three.  A
// false answer only means that the full test has to run.  Always inlined:
// it runs once per candidate of every walk.
__attribute__((always_inline)) inline bool mpp_scan_pair_settled(const mpp_context *ctx, uint32_t a,
                                                                 const mpp_scan_box &box_a, uint32_t b, double tol)
{
    const mpp_element &el_a = ctx->elements[a - 1], &el_b = ctx->elements[b - 1];
    const uint32_t *ca = el_a.vertices, *cb = el_b.vertices;
    // The corners of a found among those of b, as the pair test counts them:
    // the last one found gives the positions (ia in a, jb in b).
    int shared = 0, ia = -1, jb = -1;
    for (int k = 0; k < 3; ++k) {
        const int m = ca[k] == cb[0] ? 0 : ca[k] == cb[1] ? 1 : ca[k] == cb[2] ? 2 : -1;
        if (m < 0) continue;
        ++shared;
        ia = k, jb = m;
    }
    if (shared >= 2)
        return shared > 2 || el_a.tag == el_b.tag || !(el_a.flags & MPP_NORMAL_VALID) ||
               !(el_b.flags & MPP_NORMAL_VALID);
    const double *pb[3] = {ctx->vertices[cb[0] - 1].xyz, ctx->vertices[cb[1] - 1].xyz, ctx->vertices[cb[2] - 1].xyz};
    // The boxes of b's corners and sides made axis by axis, as far as the
    // tests need them (mpp_scan_points_apart).
    if (shared == 0) return mpp_scan_points_apart(box_a, pb, 3, tol);
    // The corners after and before the shared one: b's side opposite it,
    // then b's corner box (the side widened by the shared corner, in the
    // fold's order).
    constexpr int after[3] = {1, 2, 0}, before[3] = {2, 0, 1};
    const double *sb[3] = {pb[after[jb]], pb[before[jb]], pb[jb]};
    if (!mpp_scan_points_apart(box_a, sb, 2, tol)) return false;
    const double *sa[2] = {ctx->vertices[ca[after[ia]] - 1].xyz, ctx->vertices[ca[before[ia]] - 1].xyz};
    return mpp_scan_point_sets_apart(sb, 3, sa, 2, tol);
}

// The cells of the intersection grid that the element's box widened by
// `tol` covers, [c0, c1] on each axis, as grid3d_box_iter visits them (an
// inverted axis still gives its first cell).  `corners`: the box of its
// first three corners (mpp_scan_element_box); a quadrangle's fourth widens
// it as mpp_element_box folds it, corner after corner.
inline void mpp_scan_cell_range(const mpp_context *ctx, uint32_t element, const mpp_scan_box &corners, double tol,
                                int c0[3], int c1[3])
{
    const mpp_element &el = ctx->elements[element - 1];
    mpp_scan_box box = corners;
    if (el.vertex_count > 3) mpp_scan_widen(&box, ctx->vertices[el.vertices[3] - 1].xyz);
    double min[3], max[3];
    for (int d = 0; d < 3; ++d) min[d] = box.lo[d] - tol, max[d] = box.hi[d] + tol;
    grid3d_cell_of_point(ctx->intersection_grid, min, c0);
    grid3d_cell_of_point(ctx->intersection_grid, max, c1);
    for (int d = 0; d < 3; ++d) c1[d] = std::max(c1[d], c0[d]);
}

// The most cells whose chains a walk asks for ahead of reading them, and
// the entries of each chain it asks for.
constexpr int MPP_SCAN_PREFETCH_CELLS = 16;
constexpr int MPP_SCAN_PREFETCH_DEPTH = 3;

// Asks the memory for the first entries of the chains of the first cells
// of [c0, c1] in the walk's order, one entry of every chain after the
// other: the heads are read at once and the item and link of each chain's
// first entry requested, then the links read to request the second
// entries, and so on.  The misses of the cells then overlap instead of
// following each other along the walk.  Only hints: the walk reads every
// value again when it gets there (entry 0, the end of a chain, is a valid
// index).  Always inlined: a call that only reads may be dropped whole.
// The grid's arrays and strides are held in locals (the stores into the
// list of entries would otherwise have them read again).
__attribute__((always_inline)) inline void mpp_scan_prefetch_chains(const grid3d *g, const int c0[3], const int c1[3])
{
    const int32_t *heads = g->heads, *next = g->next, *items = g->items;
    const int32_t ny = g->ny, nz = g->nz;
    int32_t entries[MPP_SCAN_PREFETCH_CELLS];
    int n = 0;
    for (int a = c0[0]; a <= c1[0] && n < MPP_SCAN_PREFETCH_CELLS; ++a)
        for (int b = c0[1]; b <= c1[1] && n < MPP_SCAN_PREFETCH_CELLS; ++b) {
            const int32_t *row = heads + (a * ny + b) * nz;
            for (int c = c0[2]; c <= c1[2] && n < MPP_SCAN_PREFETCH_CELLS; ++c) {
                const int32_t entry = row[c];
                __builtin_prefetch(&items[entry]);
                __builtin_prefetch(&next[entry]);
                entries[n++] = entry;
            }
        }
    for (int depth = 1; depth < MPP_SCAN_PREFETCH_DEPTH; ++depth)
        for (int k = 0; k < n; ++k) {
            const int32_t entry = next[entries[k]];
            __builtin_prefetch(&items[entry]);
            __builtin_prefetch(&next[entry]);
            entries[k] = entry;
        }
}

// The walk of an element's scan over the intersection grid: the cells of
// its box widened by `tol` as grid3d_box_iter visits them (k fastest, then
// j, then i; an inverted axis still gives its first cell), each chain from
// its head, reading the grid anew at every step (a repair enters boxes and
// may move the grid's arrays).  In the first round an element item of id at
// most `element` is passed over, and from an ordered entry (at most
// `ordered`) of one on, the rest of its chain.  Every other item goes to
// `visit(x)`; the walk ends when it answers false.  `corners`: the box of
// the element's first three corners as the walk starts.
template <class Visit>
__attribute__((always_inline)) inline void mpp_scan_walk(const mpp_context *ctx, uint32_t element,
                                                         const mpp_scan_box &corners, double tol, bool first_round,
                                                         int32_t ordered, Visit &&visit)
{
    const grid3d *g = ctx->intersection_grid;
    int c0[3], c1[3];
    mpp_scan_cell_range(ctx, element, corners, tol, c0, c1);
    mpp_scan_prefetch_chains(g, c0, c1);
    for (int a = c0[0]; a <= c1[0]; ++a)
        for (int b = c0[1]; b <= c1[1]; ++b)
            for (int c = c0[2]; c <= c1[2]; ++c)
                for (int32_t entry = g->heads[(a * g->ny + b) * g->nz + c]; entry; entry = g->next[entry]) {
                    const int32_t x = g->items[entry];
                    if (x > 0 && first_round && static_cast<uint32_t>(x) <= element) {
                        if (entry <= ordered) break;  // only such elements follow
                        continue;
                    }
                    if (!visit(x)) return;
                }
}

// The same walk over a grid that no visit changes (the look-ahead's): the
// same items in the same order, with the grid's arrays and strides read
// once instead of at every step.
template <class Visit>
__attribute__((always_inline)) inline void mpp_scan_walk_fixed(const mpp_context *ctx, uint32_t element,
                                                               const mpp_scan_box &corners, double tol,
                                                               bool first_round, int32_t ordered, Visit &&visit)
{
    const grid3d *g = ctx->intersection_grid;
    int c0[3], c1[3];
    mpp_scan_cell_range(ctx, element, corners, tol, c0, c1);
    mpp_scan_prefetch_chains(g, c0, c1);
    const int32_t *heads = g->heads, *next = g->next, *items = g->items;
    const int32_t ny = g->ny, nz = g->nz;
    // The element items passed over: ids 1 to `skip` (none after the first
    // round).
    const uint32_t skip = first_round ? element : 0;
    for (int a = c0[0]; a <= c1[0]; ++a)
        for (int b = c0[1]; b <= c1[1]; ++b) {
            const int32_t *row = heads + (a * ny + b) * nz;
            for (int c = c0[2]; c <= c1[2]; ++c)
                for (int32_t entry = row[c]; entry; entry = next[entry]) {
                    const int32_t x = items[entry];
                    if (x > 0 && static_cast<uint32_t>(x) <= skip) {
                        if (entry <= ordered) break;  // only such elements follow
                        continue;
                    }
                    if (!visit(x)) return;
                }
        }
}

// The entries of `grid` whose chains are ordered: 0, or the grid's entry
// count when, in every cell, the element items of the chain strictly
// decrease and no other item follows one (as a fill that enters the
// elements in id order and the wire edges after them leaves them).  Later
// entries go to the heads of the chains, so from the first entry of id at
// most that count on, a chain holds only elements of ids at most the one of
// that entry: a first round scan that skips the elements of smaller id may
// leave the chain there.  Checked on up to `threads` threads.
int32_t mpp_scan_ordered_entries(const grid3d *grid, int32_t threads);

// What the scan of one element would do on the unchanged mesh: the tests it
// would make (every other live element of its cells once, in the first round
// only those of larger id, and a wire edge once per cell entry), and whether
// the element must be walked: contact 1 when one of them reports something
// that the outcome does not hold.  A look-ahead that records contacts (for
// a scan that only detects, which flags contacts and changes nothing else)
// holds the elements that the walk finds touching the element, up to
// MPP_LOOKAHEAD_PARTNERS of them in the walk's order, and leaves contact 0
// when nothing else is met; any other look-ahead stops at the first test
// that reports something.
constexpr int32_t MPP_LOOKAHEAD_PARTNERS = 16;
struct mpp_element_lookahead {
    int32_t tests;
    int32_t contact;  // 0 or 1
    int32_t partner_count;
    uint32_t partners[MPP_LOOKAHEAD_PARTNERS];
};

// The outcomes of the scans of the elements ids[0 .. count) at the
// tolerance, on up to `threads` threads; the mesh and `intersection_grid`
// are only read.  `ordered`: the grid's ordered entries
// (mpp_scan_ordered_entries, or 0); `record_contacts`: whether the contacts
// between elements are recorded.  0, or -5 when scratch memory runs out
// (the outcomes are then incomplete).
int mpp_scan_lookahead(const mpp_context *ctx, int32_t threads, const int32_t *ids, int32_t count, double tolerance,
                       bool first_round, int32_t ordered, bool record_contacts, mpp_element_lookahead *out);

// A look-ahead whose outcomes are used while it runs: its threads take
// slices of the ids in order, and one of them (the consumer) goes over the
// outcomes in order as their slices are done, looking ahead slices itself
// while the next one it needs is not.  The threads take no slice after the
// first outcome that met something: only a consumer that stops there reads
// them all.
struct mpp_scan_stream;

// The consumer: goes over the outcomes with mpp_scan_stream_ready; whether
// the scan stops (the value the stream gives back).
typedef bool (*mpp_scan_consumer)(void *argument, mpp_scan_stream *stream);

// The end of the outcomes that are done from outcome k on (more than k),
// once outcome k is; k when it cannot be made for want of scratch memory
// (the consumer then ends before it).  Only for the consumer, with k below
// the count.
int32_t mpp_scan_stream_ready(mpp_scan_stream *stream, int32_t k);

// The look-ahead of ids[0 .. count) (count > 0) as mpp_scan_lookahead
// makes it, on up to `threads` threads, with `consumer(argument, stream)`
// run on one of them, what it returns in `result`.  Once the consumer has
// ended, the threads take no more slices; the call returns when they are
// all done.  0, or -5 when the slices' states cannot be allocated (nothing
// is run then).
int mpp_scan_lookahead_streamed(const mpp_context *ctx, int32_t threads, const int32_t *ids, int32_t count,
                                double tolerance, bool first_round, int32_t ordered, bool record_contacts,
                                mpp_element_lookahead *out,
                                mpp_scan_consumer consumer, void *argument, bool *result);

#endif
