// The surface point cache and the functions on support polylines.
#include "sizing/surface_point.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "sizing/curvature.h"
#include "sizing/neighbour_search.h"

namespace {

// Caches the regularity that surface_point_evaluate reported.
void set_regular(surface_point *point, int regular)
{
    if (regular)
        point->flags |= SURFACE_POINT_REGULAR;
    else
        point->flags &= ~SURFACE_POINT_REGULAR;
}

// Copies a cached vector out, component by component: std::copy of three
// doubles became a library call on every read of the cache.
inline void copy3(const double from[3], double to[3])
{
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

// Whether two doubles have the same bits: a test of the derivatives is a
// function of their bits (a zero's sign included).
inline bool same_bits(double a, double b)
{
    // Copying the bytes is the well-defined way to look at a double's bits. Compared this way, 0.0
    // and -0.0 differ, while a NaN equals another with the same bits, unlike with ==.
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof(x));
    std::memcpy(&y, &b, sizeof(y));
    return x == y;
}

inline bool same_bits3(const double a[3], const double b[3])
{
    return same_bits(a[0], b[0]) && same_bits(a[1], b[1]) && same_bits(a[2], b[2]);
}

}  // namespace

int surface_point_get_xyz(surface_point *point, double xyz[3])
{
    if (!point || !point->evaluate) return -1;
    if (!(point->flags & SURFACE_POINT_XYZ)) {
        const int status = point->evaluate(point->uv, point->xyz, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           point->evaluate_data);
        if (status != 0) return status;
        // Set only after success, so a failed evaluation is tried again on the next call.
        point->flags |= SURFACE_POINT_XYZ;
    }
    copy3(point->xyz, xyz);
    return 0;
}

int surface_point_get_first_derivatives(surface_point *point, double su[3], double sv[3], int *regular)
{
    if (!point) return -1;
    if (!(point->flags & SURFACE_POINT_FIRST)) {
        int found = 0;
        const int status = surface_point_evaluate(point, 0, &found);
        if (status != 0) return status;
        // The evaluation at order 0 delivers the coordinates as well, so a later
        // surface_point_get_xyz needs no call of its own.
        point->flags |= SURFACE_POINT_XYZ | SURFACE_POINT_FIRST;
        set_regular(point, found);
    }
    copy3(point->su, su);
    copy3(point->sv, sv);
    if (regular) *regular = (point->flags & SURFACE_POINT_REGULAR) ? 1 : 0;
    return 0;
}

int surface_point_get_second_derivatives(surface_point *point, double suu[3], double suv[3], double svv[3])
{
    if (!point) return -1;
    if (!(point->flags & SURFACE_POINT_SECOND)) {
        int regular = 0;
        const int status = surface_point_evaluate(point, 1, &regular);
        if (status != 0) return status;
        point->flags |= SURFACE_POINT_XYZ | SURFACE_POINT_FIRST | SURFACE_POINT_SECOND;
        // The regularity is not returned here but is kept for surface_point_get_first_derivatives,
        // which now finds its values cached.
        set_regular(point, regular);
    }
    copy3(point->suu, suu);
    copy3(point->suv, suv);
    copy3(point->svv, svv);
    return 0;
}

// Evaluates at the point's own uv and, if that fails or the tangents are unusable, borrows
// derivatives from a neighbouring position. The result is 0 with regular 1 for usable tangents,
// own or borrowed, and 0 with regular 0 when the point's own degenerate values had to be kept.
// Other returns pass on a failed evaluation.
int surface_point_evaluate(surface_point *point, int order, int *regular)
{
    *regular = 0;
    if (!point || !point->evaluate) return -1;
    surface_point *S = point;
    double *suu = order >= 1 ? S->suu : nullptr;
    double *suv = order >= 1 ? S->suv : nullptr;
    double *svv = order >= 1 ? S->svv : nullptr;
    // Reads su and sv through S at each call, so it judges whatever the latest evaluation wrote
    // there.
    const auto bad = [S]() {
        return tangents_degenerate(S->su, S->sv) || tangent_norms_irregular(S->su, S->sv, S->ref_u2, S->ref_v2);
    };
    const int first = S->evaluate(S->uv, S->xyz, S->su, S->sv, suu, suv, svv, S->evaluate_data);
    // The test of the point's own derivatives, its last answer when they and
    // the reference norms are those it last tested.
    const auto bad_here = [S, &bad]() {
        // Asking for second derivatives after first ones evaluates the same uv again, and equal
        // tangents then reuse the stored answer. Everything that bad() depends on must be compared
        // here; a new input to it needs its own tested_ field.
        if (S->tested && same_bits3(S->su, S->tested_su) && same_bits3(S->sv, S->tested_sv) &&
            same_bits(S->ref_u2, S->tested_ref_u2) && same_bits(S->ref_v2, S->tested_ref_v2))
            return S->tested_bad != 0;
        const bool answer = bad();
        copy3(S->su, S->tested_su);
        copy3(S->sv, S->tested_sv);
        S->tested_ref_u2 = S->ref_u2;
        S->tested_ref_v2 = S->ref_v2;
        S->tested_bad = answer ? 1u : 0u;
        S->tested = 1u;
        return answer;
    };
    if (first == 0 && !bad_here()) {
        *regular = 1;
        return 0;
    }
    if (first != 0) {
        // Start the search from a degenerate answer whatever the failed call
        // left behind.
        std::fill(S->su, S->su + 3, 0.0);
        std::fill(S->sv, S->sv + 3, 0.0);
    }
    int failure = 0;
    neighbour_search(S->uv, S->uv_min, S->uv_max, S->uv_extent, [&](const double candidate[2]) {
        // The coordinates are not requested, so xyz keeps the point's own position while the
        // derivatives are overwritten by the candidate's. The candidates use bad() directly, which
        // leaves the stored test to the point itself.
        failure = S->evaluate(candidate, nullptr, S->su, S->sv, suu, suv, svv, S->evaluate_data);
        return failure != 0 || !bad();
    });
    if (failure != 0) return failure;
    // Looser than bad(): after the search, tangents with irregular norms are accepted as long as
    // they are not degenerate.
    if (!tangents_degenerate(S->su, S->sv)) {
        // The neighbour gave the derivatives; the coordinates must still be
        // the point's own, which a failed first call did not deliver.
        if (first != 0) {
            const int status =
                S->evaluate(S->uv, S->xyz, nullptr, nullptr, nullptr, nullptr, nullptr, S->evaluate_data);
            if (status != 0) return status;
        }
        *regular = 1;
        return 0;
    }
    // No neighbour helped, so the point's own values are evaluated again over those the search
    // left behind; regular stays 0.
    return S->evaluate(S->uv, S->xyz, S->su, S->sv, suu, suv, svv, S->evaluate_data);
}

int discrete_curve_tangent(const process_face_edge *edge, const process_wire *wire, double t, double tangent[3])
{
    // The edge takes precedence, and the wire is used only when edge is null.
    const int32_t n = edge ? edge->support_count : wire ? wire->support_count : 0;
    const double *p = edge ? edge->support_t : wire ? wire->support_t : nullptr;
    const double *P = edge ? edge->support_xyz : wire ? wire->support_xyz : nullptr;
    if (n < 2 || !p || !P) return -1;
    int32_t lo = 0, hi = n - 1;
    // Bisection on ascending parameters, ending with two adjacent vertices. For parameters 0, 1,
    // 2, 3 and t = 2 it ends at lo = 2, hi = 3, so a t on an inner vertex takes the segment after
    // it. A t outside the range falls to the first or last segment.
    while (hi != lo + 1) {
        const int32_t mid = (lo + hi) / 2;
        if (t < p[mid])
            hi = mid;
        else
            lo = mid;
    }
    for (;;) {
        double length2 = 0.0;
        for (int i = 0; i < 3; ++i) {
            tangent[i] = P[3 * hi + i] - P[3 * lo + i];
            length2 += tangent[i] * tangent[i];
        }
        if (length2 > 0.0) {
            const double length = std::sqrt(length2);
            for (int i = 0; i < 3; ++i) tangent[i] /= length;
            return 0;
        }
        // Coincident vertices give no direction, so the chord is widened by one vertex at each end
        // that can still move. Once it spans the whole polyline and is still zero, as on a closed
        // curve, there is no tangent.
        if (hi == n - 1 && lo == 0) return -1;
        if (hi < n - 1) ++hi;
        if (lo > 0) --lo;
    }
}

int discrete_curve_map_param(const process_face_edge *a, const process_face_edge *b, double t, int32_t *hint,
                             double *t_b)
{
    const int32_t nA = a->support_count, nB = b->support_count;
    const double *pA = a->support_t, *pB = b->support_t;
    const double *LA = a->support_length, *LB = b->support_length;
    if (nA < 2 || nB < 2 || !pA || !pB || !LA || !LB) return -1;
    // 1 when both edges run the same way, -1 when they run opposite; then the start of a
    // corresponds to the end of b.
    const int o = a->coorientation * b->coorientation;
    if (t <= pA[0]) {
        *t_b = o == 1 ? pB[0] : pB[nB - 1];
        return 0;
    }
    if (t >= pA[nA - 1]) {
        *t_b = o == 1 ? pB[nB - 1] : pB[0];
        return 0;
    }
    // pA[0] < t < pA[nA - 1]: the segment [i - 1, i] with i in [1, nA - 1]
    // that holds t, searched forward from the (clamped) hint.
    int32_t i = std::clamp<int32_t>(*hint, 1, nA - 1);
    while (i > 1 && pA[i - 1] >= t) --i;
    while (i < nA - 1 && pA[i] < t) ++i;
    *hint = i - 1;
    const double span = pA[i] - pA[i - 1];
    const double s = span != 0.0 ? (t - pA[i - 1]) / span : 0.0;
    // The position is carried over as a fraction of total length. With x = 1 on a length of 4 and
    // a length of 8 on b, the target is 2; with opposite directions x becomes 4 - 1 = 3 and the
    // target 6.
    double x = LA[i - 1] + s * (LA[i] - LA[i - 1]);
    if (o == -1) x = LA[nA - 1] - x;
    if (LA[nA - 1] == 0.0) return -1;
    x = x * LB[nB - 1] / LA[nA - 1];
    int32_t j = 0;
    while (j < nB && LB[j] < x) ++j;
    if (j == 0) return -1;
    // Rounding can push x slightly past b's total length. The last segment is used then, and the
    // clamp below holds the result at its end.
    if (j == nB) j = nB - 1;
    const double spanB = LB[j] - LB[j - 1];
    const double s2 = spanB != 0.0 ? (x - LB[j - 1]) / spanB : 0.0;
    *t_b = pB[j - 1] + std::clamp(s2, 0.0, 1.0) * (pB[j] - pB[j - 1]);
    return 0;
}
