/*
 * Merges run in two passes over the patches. The first fills one flag array, shared by all patches
 * and indexed by point number; the second reads it to build chains and swap each patch's curve
 * array. Every flag must be final before the first merge, because a point that is smooth in one
 * patch may still be made a corner by a later one. Within a patch, the chains are listed in
 * `stack_ijk`, the composites are fully allocated, and only then are pieces copied and released.
 * `stack_ijk` is scratch for both passes, so nothing in it outlives the patch being handled.
 */
#include "classic/model/merge_curves.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "classicmodel/kvshare.h"
#include "classicmodel/patch_records.h"
#include "norvane/alloc.h"

namespace {

const char *const source_file = "tavor_m";

constexpr double pi = 3.14159265358979323846;
constexpr double degrees = 180.0;
constexpr int32_t corner = 1;
constexpr int32_t smooth = 0;
constexpr int32_t stack_arrays = 4;  // point numbers, use counts, first and second curve

bool failed(const tvw *w) { return w->err.status != 0; }

// Gives the highest index the flag array must hold. Negative point numbers never raise it, and
// with no positive number it is 0, which still leaves one entry to allocate.
int32_t largest_point(const tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    int32_t P = 0;
    for (int32_t is = 1; is <= g.ns; ++is)
        for (int32_t ic = 1; ic <= g.TSMO[is].nc; ++ic) {
            const tsmo_curve &c = g.TSMO[is].TC[ic];
            if (c.refp1 > P) P = c.refp1;
            if (c.refp2 > P) P = c.refp2;
        }
    return P;
}

// The unit direction of the curve's end segment at point p, pointing away
// from it; false when it has no length.
bool outgoing(const tsmo_curve &c, int32_t p, double d[3])
{
    if (!c.xyz || c.np < 2) return false;
    // A curve closed on p matches here for both of its ends, so the first segment is used each
    // time.
    const bool first = c.refp1 == p;
    const double *a = first ? c.xyz : c.xyz + 3 * (c.np - 1);
    const double *b = first ? c.xyz + 3 : c.xyz + 3 * (c.np - 2);
    for (int k = 0; k < 3; ++k) d[k] = b[k] - a[k];
    const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (length == 0.0) return false;
    for (int k = 0; k < 3; ++k) d[k] /= length;
    return true;
}

// Flags the points of one patch: a point that is not the junction of exactly
// two curve ends, or where the boundary turns by more than the merge angle,
// is a corner.  Points already flagged stay corners.
void classify_patch_points(tvw *w, int32_t is, int32_t *angular)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &S = g.TSMO[is];
    const int32_t ends = 2 * S.nc;
    int32_t *points = g.stack_ijk;  // positions 1..ends, then counts and two curves
    for (int32_t ic = 1; ic <= S.nc; ++ic) {
        points[2 * ic - 1] = S.TC[ic].refp1;
        points[2 * ic] = S.TC[ic].refp2;
    }
    if (ends >= 2) heapsort_int(points, ends);
    int32_t n = 0;
    for (int32_t k = 1; k <= ends; ++k)
        if (n == 0 || points[k] != points[n]) points[++n] = points[k];
    // The three arrays start right after the n distinct points, over the leftover tail of the
    // sorted list. For curves 5-6, 6-7 and 7-5 the sorted list 5 5 6 6 7 7 shrinks to 5 6 7, and
    // the counts take positions 4 to 6. Compaction must therefore be finished first, and the
    // zeroing below is required.
    int32_t *counts = points + n;
    int32_t *first = counts + n;
    int32_t *second = first + n;
    for (int32_t k = 1; k <= n; ++k) counts[k] = first[k] = second[k] = 0;
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        for (int32_t end = 1; end <= 2; ++end) {
            const int32_t k = int_bsearch(points, n, end == 1 ? S.TC[ic].refp1 : S.TC[ic].refp2);
            if (k < 1) continue;
            // Counts curve ends, not curves: a closed curve adds two at its point and is stored as
            // both first and second. From the third end on only the count grows, which is enough
            // to make a corner.
            if (++counts[k] == 1) first[k] = ic;
            if (counts[k] == 2) second[k] = ic;
        }
    // Both directions point away from the junction, so a straight continuation gives a dot product
    // of -1 and a turn of x degrees gives -cos(x). With a merge angle of 30 the threshold is about
    // -0.866: a turn of 10 degrees gives -0.985 and stays smooth, a turn of 45 gives -0.707 and is
    // a corner.
    const double threshold = -std::cos(w->tvsenv.angle_merge_curves * pi / degrees);
    for (int32_t k = 1; k <= n; ++k) {
        const int32_t p = points[k];
        // Negative point numbers have no flag. A corner found in an earlier patch is final, so a
        // point ends up smooth only if no patch objects.
        if (p < 0 || angular[p] != smooth) continue;
        if (counts[k] != 2) {
            angular[p] = corner;
            continue;
        }
        double a[3], b[3];
        // Without a direction on both sides the turn can't be measured, so the point is kept as a
        // corner and nothing is merged across it.
        if (!outgoing(S.TC[first[k]], p, a) || !outgoing(S.TC[second[k]], p, b)) {
            angular[p] = corner;
            continue;
        }
        if (a[0] * b[0] + a[1] * b[1] + a[2] * b[2] >= threshold) angular[p] = corner;
    }
}

bool has_smooth_end(const tsmo_curve &c, const int32_t *angular)
{
    return (c.refp1 >= 0 && angular[c.refp1] == smooth) || (c.refp2 >= 0 && angular[c.refp2] == smooth);
}

bool has_corner_end(const tsmo_curve &c, const int32_t *angular)
{
    return (c.refp1 >= 0 && angular[c.refp1] == corner) || (c.refp2 >= 0 && angular[c.refp2] == corner);
}

// The composite records of the chains with their arrays, allocated; their
// other fields copy the first piece.  False on a failed allocation (the
// arrays made so far are released).
bool allocate_composites(tvw *w, const tsmo_patch &S, const int32_t *chains, int32_t length, tsmo_curve *composites)
{
    int32_t index = 0;
    for (int32_t start = 0; start < length; ++index) {
        int32_t end = start;
        // Neighbouring pieces share their junction point, which is stored once: pieces of 4 and 3
        // points give 1 + 3 + 2 = 6.
        int32_t np = 1;
        while (chains[end] != 0) np += S.TC[std::abs(chains[end++])].np - 1;
        tsmo_curve &c = composites[index];
        c = S.TC[std::abs(chains[start])];
        // The record copied above still points to the piece's own arrays. These pointers are
        // cleared before any allocation can fail, so that the cleanup below can't release arrays
        // the patch still uses.
        c.iglopc = nullptr;
        c.carte = nullptr;
        c.t = c.s2d = c.s3d = c.uv = c.xyz = nullptr;
        c.np = 0;
        c.nsub = end - start;
        const size_t n = static_cast<size_t>(np);
        struct {
            void **slot;
            size_t count;
            size_t size;
            const char *name;
        } arrays[] = {
            {reinterpret_cast<void **>(&c.subcurves), static_cast<size_t>(c.nsub) + 1, sizeof(tsmo_subcurve),
             "TCnew[icnew].subcurves"},
            {reinterpret_cast<void **>(&c.t), n + 1, sizeof(double), "TCnew[icnew].t"},
            {reinterpret_cast<void **>(&c.s2d), n + 1, sizeof(double), "TCnew[icnew].s2d"},
            {reinterpret_cast<void **>(&c.s3d), n + 1, sizeof(double), "TCnew[icnew].s3d"},
            {reinterpret_cast<void **>(&c.uv), 2 * n, sizeof(double), "TCnew[icnew].uv"},
            {reinterpret_cast<void **>(&c.xyz), 3 * n, sizeof(double), "TCnew[icnew].xyz"},
        };
        c.subcurves = nullptr;
        for (auto &a : arrays) {
            *a.slot = norvane_calloc(a.count, a.size);
            if (!*a.slot) {
                tvw_set_malloc_error(w, source_file, __LINE__, a.name, static_cast<long long>(a.count));
                // Includes the current composite, whose slots not yet reached are still null.
                for (int32_t i = 0; i <= index; ++i) {
                    tsmo_curve_free(&composites[i]);
                    norvane_free(composites[i].subcurves);
                    composites[i].subcurves = nullptr;
                }
                return false;
            }
        }
        c.np = np;
        start = end + 1;
    }
    return true;
}

// An absent array reads as zeros, so pieces without parameters or lengths can still be merged.
double value(const double *a, int32_t k) { return a ? a[k] : 0.0; }

void append_point(tsmo_curve &c, int32_t at, const tsmo_curve &piece, int32_t k)
{
    for (int d = 0; d < 2; ++d) c.uv[2 * (at - 1) + d] = piece.uv ? piece.uv[2 * (k - 1) + d] : 0.0;
    for (int d = 0; d < 3; ++d) c.xyz[3 * (at - 1) + d] = piece.xyz ? piece.xyz[3 * (k - 1) + d] : 0.0;
}

// Position of t between two bounds, 0 at `from` and 1 at `to`. Swapping the bounds measures a
// reversed piece: for t = 3 on [2, 6] it gives 0.25 forward and 0.75 reversed. Equal bounds give 0
// instead of a division by zero.
double fraction(double t, double from, double to) { return to == from ? 0.0 : (t - from) / (to - from); }

// Fills one composite curve from its chain and releases its pieces' arrays.
void fill_composite(tsmo_patch &S, const int32_t *chain, tsmo_curve &c)
{
    const int32_t L = c.nsub;
    // The end points and the first position are read from these pieces before the loop below
    // releases their arrays.
    const tsmo_curve &head = S.TC[std::abs(chain[0])];
    const tsmo_curve &tail = S.TC[std::abs(chain[L - 1])];
    c.refp1 = chain[0] > 0 ? head.refp1 : head.refp2;
    c.refp2 = chain[L - 1] > 0 ? tail.refp2 : tail.refp1;
    c.iccad = -1;
    c.tmin = 0.0;
    c.tmax = L;
    c.t[1] = c.s2d[1] = c.s3d[1] = 0.0;
    append_point(c, 1, head, chain[0] > 0 ? 1 : head.np);
    int32_t at = 1;
    double S2 = 0.0, S3 = 0.0;
    for (int32_t i = 1; i <= L; ++i) {
        tsmo_curve &piece = S.TC[std::abs(chain[i - 1])];
        const int32_t n = piece.np;
        const bool forward = chain[i - 1] > 0;
        for (int32_t step = 1; step < n; ++step) {
            // The piece's entry point was already stored as the previous piece's last one, so a
            // forward piece supplies points 2 to n and a reversed one n-1 down to 1.
            const int32_t k = forward ? step + 1 : n - step;
            ++at;
            if (forward) {
                c.t[at] = (i - 1) + fraction(value(piece.t, k), piece.tmin, piece.tmax);
                c.s2d[at] = S2 + value(piece.s2d, k);
                c.s3d[at] = S3 + value(piece.s3d, k);
            } else {
                c.t[at] = (i - 1) + fraction(value(piece.t, k), piece.tmax, piece.tmin);
                // Length along a reversed piece is counted from its far end: with a total of 10
                // and a stored value of 4, the point lies 6 past the start of the piece.
                c.s2d[at] = S2 + value(piece.s2d, n) - value(piece.s2d, k);
                c.s3d[at] = S3 + value(piece.s3d, n) - value(piece.s3d, k);
            }
            append_point(c, at, piece, k);
        }
        // Sets the junction parameter to exactly i, whatever rounding or an empty parameter range
        // gave.
        c.t[at] = i;
        c.subcurves[i] = {forward ? piece.iccad : -piece.iccad, piece.tmin, piece.tmax};
        // The totals must be taken before the piece's arrays are released just below.
        S2 += value(piece.s2d, n);
        S3 += value(piece.s3d, n);
        tsmo_curve_free(&piece);
        norvane_free(piece.subcurves);
        piece.subcurves = nullptr;
        piece.nsub = 0;
    }
}

}  // namespace

// With 5 and 7 corners and 6 smooth, curve 1 from 5 to 6 and curve 2 from 7 to 6 give the list 1,
// -2, 0. The walk leaves the starting curve through a smooth end, so a curve with one corner end
// begins its chain at that corner.
void topo_merge_chain(tvw *w, int32_t is, int32_t ic, const int32_t *angular, int32_t *marks, int32_t *length)
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    int32_t *chains = w->tvs_glo.stack_ijk;
    int32_t q = 0;
    if (angular[S.TC[ic].refp2] == smooth) {
        chains[(*length)++] = ic;
        q = S.TC[ic].refp2;
    } else {
        chains[(*length)++] = -ic;
        q = S.TC[ic].refp1;
    }
    marks[ic] = 0;
    for (;;) {
        int32_t c = 0;
        for (int32_t k = 1; k <= S.nc && c == 0; ++k)
            if (marks[k] && (S.TC[k].refp1 == q || S.TC[k].refp2 == q)) c = k;
        // No marked curve touches q any more, which is how a loop without corners ends once it is
        // back at its start.
        if (c == 0) break;
        if (S.TC[c].refp1 == q) {
            chains[(*length)++] = c;
            q = S.TC[c].refp2;
        } else {
            chains[(*length)++] = -c;
            q = S.TC[c].refp1;
        }
        marks[c] = 0;
        if (angular[q] == corner) break;
    }
    chains[(*length)++] = 0;
}

void topo_merge_patch_curves(tvw *w, int32_t is, const int32_t *angular)
{
    tsmo_patch &S = w->tvs_glo.TSMO[is];
    const size_t mark_count = static_cast<size_t>(S.nc) + 1;
    int32_t *marks = static_cast<int32_t *>(norvane_calloc(mark_count, sizeof(int32_t)));
    if (!marks) {
        tvw_set_malloc_error(w, source_file, __LINE__, "marks", static_cast<long long>(mark_count));
        return;
    }
    for (int32_t ic = 1; ic <= S.nc; ++ic) marks[ic] = has_smooth_end(S.TC[ic], angular) ? 1 : 0;
    int32_t length = 0;
    // Chains that begin at a corner are taken first. The next pass finds only curves left over,
    // such as loops of smooth points, where any curve may start; run first, it could start in the
    // middle of an open chain and cut it in two.
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        if (marks[ic] && has_corner_end(S.TC[ic], angular)) topo_merge_chain(w, is, ic, angular, marks, &length);
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        if (marks[ic]) topo_merge_chain(w, is, ic, angular, marks, &length);
    norvane_free(marks);
    if (length == 0) return;

    const int32_t *chains = w->tvs_glo.stack_ijk;
    int32_t K = 0, C = 0;
    for (int32_t k = 0; k < length; ++k) (chains[k] == 0 ? C : K) += 1;
    // K pieces give way to C composites: 6 curves with one chain of 3 leave 3 + 1 = 4 records.
    const int32_t count = S.nc - K + C;
    const size_t records = static_cast<size_t>(count) + 1;
    tsmo_curve *TCnew = static_cast<tsmo_curve *>(norvane_calloc(records, sizeof(tsmo_curve)));
    if (!TCnew) {
        tvw_set_malloc_error(w, source_file, __LINE__, "TCnew", static_cast<long long>(records));
        return;
    }
    int32_t kept = 0;
    // Placed after the chain list, which is still needed. The list takes at most two entries per
    // curve, so both fit in the space checked by topo_merge_curves.
    int32_t *in_chain = w->tvs_glo.stack_ijk + length;  // per curve: 1 when in a chain
    for (int32_t ic = 1; ic <= S.nc; ++ic) in_chain[ic] = 0;
    for (int32_t k = 0; k < length; ++k)
        if (chains[k] != 0) in_chain[std::abs(chains[k])] = 1;
    // Last step that can fail. The patch has not been touched yet, so returning here leaves it
    // intact.
    if (!allocate_composites(w, S, chains, length, TCnew + 1 + (S.nc - K))) {
        norvane_free(TCnew);
        return;
    }
    // Copies the records with their pointers, so the new array takes over the arrays of the
    // unmerged curves.
    for (int32_t ic = 1; ic <= S.nc; ++ic)
        if (!in_chain[ic]) TCnew[++kept] = S.TC[ic];
    int32_t start = 0;
    for (int32_t icnew = kept + 1; icnew <= count; ++icnew) {
        fill_composite(S, chains + start, TCnew[icnew]);
        // Skips the chain's pieces and its closing 0. Composites were allocated in the same order,
        // so each one meets its own chain.
        start += TCnew[icnew].nsub + 1;
    }
    // Releases the record array alone: the arrays of unmerged curves now belong to `TCnew`, and
    // those of the pieces were released while filling.
    norvane_free(S.TC);
    S.TC = TCnew;
    S.nc = count;
}

void topo_merge_curves(tvw *w)
{
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t P = largest_point(w);
    const size_t count = static_cast<size_t>(P) + 1;
    // Zeroed memory means every point starts smooth; classification only ever turns points into
    // corners.
    int32_t *angular = static_cast<int32_t *>(norvane_calloc(count, sizeof(int32_t)));
    if (!angular) {
        tvw_set_malloc_error(w, source_file, __LINE__, "angular", static_cast<long long>(count));
        return;
    }
    for (int32_t is = 1; is <= g.ns && !failed(w); ++is) {
        const int64_t ends = 2 * static_cast<int64_t>(g.TSMO[is].nc);
        // Needs four arrays of up to 2 x `nc` entries plus the unused position 0, so 10 curves
        // need 81. The product is formed in 64 bits so that a large curve count can't overflow.
        if (stack_arrays * ends + 1 > 3 * static_cast<int64_t>(g.jmax_stack) || !g.stack_ijk) {
            tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, "stack overflow %d %d\n",
                          static_cast<int32_t>(ends), g.jmax_stack);
            break;
        }
        classify_patch_points(w, is, angular);
    }
    // Does nothing if classification stopped early, since flags from only some of the patches
    // could merge across a corner.
    for (int32_t is = 1; is <= g.ns && !failed(w); ++is) {
        const tsmo_patch &S = g.TSMO[is];
        bool smooth_end = false;
        for (int32_t ic = 1; ic <= S.nc && !smooth_end; ++ic) smooth_end = has_smooth_end(S.TC[ic], angular);
        if (smooth_end) topo_merge_patch_curves(w, is, angular);
    }
    norvane_free(angular);
}
