// Small geometric predicates, measures and solvers.
#include "common/geom.h"

#include <cmath>
#include <utility>

#include "common/vec3.h"

namespace {

// Half the signed cross product (q - p) x (r - p).
inline double half_cross_2d(const double p[2], const double q[2], const double r[2])
{
    // Twice the signed area of pqr, halved: positive when r lies left of the direction p to q.
    // With p = (0, 0), q = (2, 0), r = (0, 1) it is 0.5 * (2 * 1 - 0 * 0) = 1.
    return 0.5 * ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]));
}

}  // namespace

int segments_intersect_2d(const double p[2], const double q[2], const double r[2],
                          const double s[2], double eps)
{
    // The box test has to stay: for collinear segments that lie apart all four half-areas below
    // are 0, so the side tests alone would report a meeting.
    for (int axis = 0; axis < 2; ++axis) {
        const double pq_min = std::fmin(p[axis], q[axis]);
        const double pq_max = std::fmax(p[axis], q[axis]);
        const double rs_min = std::fmin(r[axis], s[axis]);
        const double rs_max = std::fmax(r[axis], s[axis]);
        if (pq_min - rs_max > eps || rs_min - pq_max > eps) return 0;
    }
    const double A = half_cross_2d(p, q, r);
    const double B = half_cross_2d(p, q, s);
    // A value within eps of 0 counts as both sides, so a segment that only touches the line of pq
    // still passes.
    if (!((A <= eps && B >= -eps) || (A >= -eps && B <= eps))) return 0;
    const double C = half_cross_2d(r, s, p);
    const double D = half_cross_2d(r, s, q);
    return ((C <= eps && D >= -eps) || (C >= -eps && D <= eps)) ? 1 : 0;
}

namespace {

constexpr double kFlatQuality = 1e6;  // a planar triangle of worse quality is flat

// Squared lengths are enough for the caller's bound and save the square roots.
inline double max_squared_side_2d(const double a[2], const double b[2], const double c[2])
{
    const double ab = (b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]);
    const double bc = (c[0] - b[0]) * (c[0] - b[0]) + (c[1] - b[1]) * (c[1] - b[1]);
    const double ca = (a[0] - c[0]) * (a[0] - c[0]) + (a[1] - c[1]) * (a[1] - c[1]);
    return std::fmax(ab, std::fmax(bc, ca));
}

}  // namespace

double triangle_area_2d(const double a[2], const double b[2], const double c[2])
{
    double twice = (b[0] - a[0]) * (c[1] - b[1]) - (b[1] - a[1]) * (c[0] - b[0]);
    // The quality is at most 3 lmax^2 sqrt(3) / 12 / area = 0.866 lmax^2 /
    // |twice|: when that bound stays below half the flatness limit the
    // triangle cannot be flat and the lengths are not computed.
    if (twice < 1.0 && 0.8660254037844386 * max_squared_side_2d(a, b, c) >= 0.5 * kFlatQuality * std::fabs(twice)) {
        // The doubled area is signed, so clockwise triangles of any size get past the first
        // condition and only the bound keeps them out. Coincident corners also come here, as 0 >=
        // 0 holds.
        const double a3[3] = {a[0], a[1], 0.0};
        const double b3[3] = {b[0], b[1], 0.0};
        const double c3[3] = {c[0], c[1], 0.0};
        if (triangle_quality_3d(a3, b3, c3) > kFlatQuality) twice = 0.0;
    }
    return 0.5 * twice;
}

double triangle_quality_3d(const double a[3], const double b[3], const double c[3])
{
    const double area = triangle_area_3d(a, b, c);
    // An exact test that only keeps the division below defined; slivers with a tiny area get a
    // very large finite quality or overflow to infinity.
    if (area == 0.0) return HUGE_VAL;
    double e[3];
    vec3_sub(b, a, e);
    const double l1 = vec3_norm(e);
    vec3_sub(c, b, e);
    const double l2 = vec3_norm(e);
    vec3_sub(a, c, e);
    const double l3 = vec3_norm(e);
    const double lmax = std::fmax(l1, std::fmax(l2, l3));
    // A right triangle with legs of 1 gives 3.414 * 1.414 * 0.1443 / 0.5, about 1.39.
    return (l1 + l2 + l3) * lmax * 0.14433756729740646 / area;
}

double angle_cosine_3d(const double a[3], const double b[3], const double c[3])
{
    double u[3], v[3];
    vec3_sub(a, b, u);
    vec3_sub(c, b, v);
    const double nu = vec3_norm(u);
    const double nv = vec3_norm(v);
    // The result is then the same as for a right angle, so a caller that must tell them apart has
    // to check the lengths itself.
    if (nu == 0.0 || nv == 0.0) return 0.0;
    const double cosine = vec3_dot(u, v) / (nu * nv);
    // Rounding can carry the quotient just past 1 for parallel vectors, and acos of such a value
    // would be NaN.
    if (cosine > 1.0) return 1.0;
    if (cosine < -1.0) return -1.0;
    return cosine;
}

namespace {

// One implementation for both dimensions.
template <int N>
double point_segment_dist2(const double *p, const double *a, const double *b, double *t_out)
{
    double ab2 = 0.0, dot = 0.0;
    for (int k = 0; k < N; ++k) {
        const double d = b[k] - a[k];
        ab2 += d * d;
        dot += (p[k] - a[k]) * d;
    }
    double t;
    // The zero length is tested first, which keeps the division below from dividing by 0. For a =
    // (0, 0), b = (4, 0), p = (1, 3): ab2 = 16, dot = 4, t = 0.25, the foot is (1, 0) and the
    // squared distance 9.
    if (ab2 <= 0.0 || dot >= ab2)
        t = 1.0;
    else if (dot <= 0.0)
        t = 0.0;
    else
        t = dot / ab2;
    const double *end = t == 1.0 ? b : a;
    double d2 = 0.0;
    for (int k = 0; k < N; ++k) {
        // At an end the stored coordinates are used as they are, since a + 1 * (b - a) may round
        // to something other than b.
        const double foot = (t == 0.0 || t == 1.0) ? end[k] : a[k] + t * (b[k] - a[k]);
        const double d = p[k] - foot;
        d2 += d * d;
    }
    *t_out = t;
    return d2;
}

}  // namespace

double point_segment_dist2_3d(const double p[3], const double a[3], const double b[3],
                              double *t_out)
{
    return point_segment_dist2<3>(p, a, b, t_out);
}

double point_segment_dist2_2d(const double p[2], const double a[2], const double b[2],
                              double *t_out)
{
    return point_segment_dist2<2>(p, a, b, t_out);
}

double triangle_normal_3d(const double a[3], const double b[3], const double c[3],
                          double n_out[3])
{
    // The order of the cross product makes a triangle that is counter-clockwise in the xy plane
    // point down: (0, 0, 0), (1, 0, 0), (0, 1, 0) gives (0, 0, -1).
    const double norm = triangle_raw_normal_3d(a, b, c, n_out);
    if (norm != 0.0) {
        n_out[0] /= norm;
        n_out[1] /= norm;
        n_out[2] /= norm;
    }
    return norm;
}

int solve_2x2_from_rows(const double S[6], double x_out[2], const double w[3], int i, int j)
{
    const double ai = S[2 * i], bi = S[2 * i + 1];
    const double aj = S[2 * j], bj = S[2 * j + 1];
    const double det = ai * bj - aj * bi;
    if (det == 0.0) return 0;
    double a, b;
    // With ai = 0 the determinant is -aj * bi, so both divisors of this branch are nonzero; the
    // same holds for the branch with bj = 0.
    if (ai == 0.0) {
        b = w[i] / bi;
        a = (w[j] - b * bj) / aj;
    } else if (bj == 0.0) {
        a = w[j] / aj;
        b = (w[i] - a * ai) / bi;
    } else {
        // Rows (1, 2) and (3, 4) with w = (5, 11): det = -2, b = (11 - 15) / -2 = 2, a = (5 - 4) /
        // 1 = 1.
        b = (ai * w[j] - w[i] * aj) / det;
        a = (w[i] - b * bi) / ai;
    }
    x_out[0] = a;
    x_out[1] = b;
    return 1;
}

int solve_tangent_least_squares_raw(const double S[6], double x_out[2], const double w[3])
{
    const double su[3] = {S[0], S[2], S[4]};
    const double sv[3] = {S[1], S[3], S[5]};
    const double g11 = vec3_dot(su, su), g12 = vec3_dot(su, sv), g22 = vec3_dot(sv, sv);
    const double r1 = vec3_dot(w, su), r2 = vec3_dot(w, sv);
    // The determinant of the normal equations, 0 when Su and Sv are parallel.
    const double D = g22 * g11 - g12 * g12;
    if (D != 0.0 && g11 != 0.0) {
        // Su = (1, 0, 0), Sv = (1, 1, 0), w = (2, 3, 5) give D = 1, b = 5 - 2 = 3 and a = 2 - 3 =
        // -1; the part of w off the plane, 5, drops out.
        const double b = (r2 * g11 - r1 * g12) / D;
        x_out[0] = (r1 - b * g12) / g11;
        x_out[1] = b;
        return 1;
    }
    // The products above can underflow to 0 where a row pair is still solvable: with Su = (1e-170,
    // 0, 0) and Sv = (0, 1, 0), g11 is 0 but the pair (0, 1) has determinant 1e-170. The row left
    // out is not checked.
    static const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (const auto &pair : pairs)
        if (solve_2x2_from_rows(S, x_out, w, pair[0], pair[1])) return 1;
    return 0;
}

double solve_3x3(const double A[9], const double b[3], double x_out[3])
{
    // Taken from A directly, so the row swaps below do not affect its sign.
    const double det = A[0] * A[4] * A[8] + A[1] * A[5] * A[6] + A[2] * A[3] * A[7] -
                       A[2] * A[4] * A[6] - A[0] * A[5] * A[7] - A[1] * A[3] * A[8];
    if (det == 0.0) return 0.0;

    // Elimination works on this copy with b as fourth column; A and b stay unchanged.
    double m[3][4];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m[r][c] = A[3 * r + c];
        m[r][3] = b[r];
    }
    // Pivoting swaps these indices, not the rows, so pointers into m stay valid.
    int row[3] = {0, 1, 2};
    // Column 0: the row with the largest entry leads; rows with an exact 0
    // there are left as they are.
    int lead = 0;
    for (int r = 1; r < 3; ++r)
        if (std::fabs(m[r][0]) > std::fabs(m[lead][0])) lead = r;
    std::swap(row[0], row[lead]);
    const double *p0 = m[row[0]];
    // Rounding can leave a zero pivot although det was not 0; each pivot is checked before it
    // divides, and x_out is written only at the end.
    if (p0[0] == 0.0) return 0.0;
    for (int r = 1; r < 3; ++r) {
        double *mr = m[row[r]];
        if (mr[0] == 0.0) continue;
        const double f = mr[0] / p0[0];
        for (int c = 0; c < 4; ++c) mr[c] -= f * p0[c];
    }
    // Column 1: the larger of the two remaining rows.
    if (std::fabs(m[row[2]][1]) > std::fabs(m[row[1]][1])) std::swap(row[1], row[2]);
    const double *p1 = m[row[1]];
    if (p1[1] == 0.0) return 0.0;
    {
        double *mr = m[row[2]];
        const double f = mr[1] / p1[1];
        // Column 0 is already eliminated here.
        for (int c = 1; c < 4; ++c) mr[c] -= f * p1[c];
    }
    const double *p2 = m[row[2]];
    if (p2[2] == 0.0) return 0.0;
    const double x2 = p2[3] / p2[2];
    const double x1 = (p1[3] - p1[2] * x2) / p1[1];
    const double x0 = (p0[3] - p0[1] * x1 - p0[2] * x2) / p0[0];
    x_out[0] = x0;
    x_out[1] = x1;
    x_out[2] = x2;
    return det;
}

void heapsort_by_value(int n, id_value *records)
{
    if (n < 2) return;
    // A max-heap on the 1-based records: record k is records[k - 1].
    auto at = [records](int k) -> id_value & { return records[k - 1]; };
    auto sift = [&at](int k, int last) {
        const id_value moving = at(k);
        while (2 * k <= last) {
            int child = 2 * k;
            // The test against last keeps the right child inside the heap, which shrinks during
            // the sort.
            if (child < last && at(child + 1).value > at(child).value) ++child;
            if (!(at(child).value > moving.value)) break;
            at(k) = at(child);
            k = child;
        }
        at(k) = moving;
    };
    // Records beyond n / 2 have no children and are heaps already; for n = 5 the build starts at
    // record 2.
    for (int k = n / 2; k >= 1; --k) sift(k, n);
    // The largest record goes behind the shrinking heap: 3, 1, 2 becomes 2, 1, 3, then 1, 2, 3.
    for (int last = n; last >= 2; --last) {
        std::swap(at(1), at(last));
        sift(1, last - 1);
    }
}

void heapsort_keyed_records(int n, keyed_record *records)
{
    // Equal keys may end in another order than heapsort_by_value would give, so the two procedures
    // are not interchangeable where ties matter.
    bottom_up_heapsort(n, records, [](const keyed_record &r) { return r.key; });
}
