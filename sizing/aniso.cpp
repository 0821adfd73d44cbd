// Anisotropic size records and metric tensor operations.
#include "sizing/aniso.h"

#include <cmath>

#include "sizing/surface_point.h"
#include "common/vec3.h"

namespace {

// The three axes of a record in double precision.
void record_axes(const aniso_size *r, double e[3][3])
{
    for (int i = 0; i < 3; ++i) {
        e[0][i] = r->dir1[i];
        e[1][i] = r->dir2[i];
    }
    // The third axis is never stored, so it has unit length only while dir1 and dir2 are
    // orthonormal; nothing here normalises them.
    vec3_cross(e[0], e[1], e[2]);
}

// The warning goes to the host through the process's messages (none
// without a process).
void print_warning(const tarnel_process_params *params)
{
    if (params && params->process) tarnel_process_message(params->process, 0, "Warning, wrong anisotropic definition\n");
}

// Measures b along each axis of a, then keeps the smaller or larger size per axis. With a's sizes
// (1, 2, 4) and an isotropic b of 2, the intersection is (1, 2, 2) and the union (2, 2, 4), before
// the ratio limit.
template <bool Smaller>
int combine(const tarnel_process_params *params, const aniso_size *a, const aniso_size *b, aniso_size *out)
{
    double e[3][3];
    record_axes(a, e);
    double s[3];
    int rejected[3];
    // All three sizes of b are taken before anything is written to out, because out may be b
    // itself.
    for (int i = 0; i < 3; ++i) {
        s[i] = aniso_size_along_quiet(b, e[i], &rejected[i]);
        if (rejected[i]) print_warning(params);
    }
    const float h[3] = {a->h[0], a->h[1], a->h[2]};
    for (int i = 0; i < 3; ++i) {
        out->dir1[i] = a->dir1[i];
        out->dir2[i] = a->dir2[i];
    }
    for (int i = 0; i < 3; ++i) {
        if (rejected[i]) {
            out->h[i] = h[i];
        } else {
            const double ha = h[i];
            out->h[i] = static_cast<float>(Smaller ? std::fmin(ha, s[i]) : std::fmax(ha, s[i]));
        }
    }
    // The limit applies to a union too, so a size just enlarged can come down again here.
    aniso_limit_ratio(params, out);
    return 0;
}

// The eigenvector of a simple root lambda: the longest cross product of two
// rows of (A - lambda I), c12 first, then c01, then c02 (strictly longer
// replaces).  False when every product vanishes.
bool simple_eigenvector(const double m[3][3], double lambda, double out[3])
{
    // Every row of (A - lambda I) is perpendicular to the eigenvector, so the cross product of two
    // independent rows lies along it. The longest product comes from the best separated pair and
    // loses the least precision.
    double r[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = m[i][j] - (i == j ? lambda : 0.0);
    double c01[3], c02[3], c12[3];
    vec3_cross(r[0], r[1], c01);
    vec3_cross(r[0], r[2], c02);
    vec3_cross(r[1], r[2], c12);
    const double *best = c12;
    double length = vec3_norm(c12);
    const double l01 = vec3_norm(c01), l02 = vec3_norm(c02);
    if (l01 > length) {
        best = c01;
        length = l01;
    }
    if (l02 > length) {
        best = c02;
        length = l02;
    }
    // Written as a negated test so that a NaN length fails as well. On failure out keeps what the
    // caller had put there.
    if (!(length > 0.0)) return false;
    for (int i = 0; i < 3; ++i) out[i] = best[i] / length;
    return true;
}

// The leading coefficient 1 is implied; c holds the constant term first.
inline double cubic_value(const double c[3], double x) { return ((x + c[2]) * x + c[1]) * x + c[0]; }
inline double cubic_slope(const double c[3], double x) { return (3.0 * x + 2.0 * c[2]) * x + c[1]; }

}  // namespace

void aniso_set_isotropic(aniso_size *record, double s)
{
    const float h = static_cast<float>(s);
    record->dir1[0] = 1.0f;
    record->dir1[1] = 0.0f;
    record->dir1[2] = 0.0f;
    record->dir2[0] = 0.0f;
    record->dir2[1] = 1.0f;
    record->dir2[2] = 0.0f;
    record->h[0] = record->h[1] = record->h[2] = h;
}

int aniso_to_tensor(const aniso_size *record, float tensor[6])
{
    if (record->h[0] == 0.0f || record->h[1] == 0.0f || record->h[2] == 0.0f) return -1;
    double e[3][3];
    record_axes(record, e);
    double m[6] = {0, 0, 0, 0, 0, 0};
    // Each axis adds its outer product weighted by 1 / h^2: sizes (1, 2, 4) on the coordinate axes
    // give xx = 1, yy = 0.25, zz = 0.0625. The sum stays in double and is rounded once at the end.
    for (int k = 0; k < 3; ++k) {
        const float h2 = record->h[k] * record->h[k];
        const double w = 1.0 / static_cast<double>(h2);
        m[0] += w * e[k][0] * e[k][0];
        m[1] += w * e[k][0] * e[k][1];
        m[2] += w * e[k][0] * e[k][2];
        m[3] += w * e[k][1] * e[k][1];
        m[4] += w * e[k][1] * e[k][2];
        m[5] += w * e[k][2] * e[k][2];
    }
    for (int i = 0; i < 6; ++i) tensor[i] = static_cast<float>(m[i]);
    return 0;
}

int tensor_to_aniso(const float tensor[6], aniso_size *record)
{
    // Swaps entries 2 and 3 to turn order B into the row order that sym3_eigen reads. A tensor
    // written by aniso_to_tensor is in order A and cannot be passed here unchanged.
    const double a[6] = {tensor[0], tensor[1], tensor[3], tensor[2], tensor[4], tensor[5]};
    double values[3], vectors[3][3];
    if (sym3_eigen(a, values, vectors) == 0) return -1;
    for (int i = 0; i < 3; ++i) {
        record->dir1[i] = static_cast<float>(vectors[0][i]);
        record->dir2[i] = static_cast<float>(vectors[1][i]);
    }
    // An eigenvalue of 4 gives a size of 0.5. The third eigenvector is not stored: readers rebuild
    // it as dir1 x dir2, and a flipped sign would not matter because sizes depend on the square of
    // d.e_i.
    for (int k = 0; k < 3; ++k) {
        if (!(values[k] > 0.0)) return -1;
        record->h[k] = static_cast<float>(std::sqrt(1.0 / values[k]));
    }
    return 0;
}

double aniso_size_along_quiet(const aniso_size *record, const double d[3], int *rejected)
{
    *rejected = 0;
    const float *h = record->h;
    // Equal sizes need neither the frame nor d, so this answer holds even for a d that is not of
    // unit length.
    if (h[0] == h[1] && h[1] == h[2]) return h[0];
    if (h[0] == 0.0f || h[1] == 0.0f || h[2] == 0.0f) {
        *rejected = 1;
        return 0.0;
    }
    double e[3][3];
    record_axes(record, e);
    double s = 0.0;
    // For sizes (1, 2, 4) and d halfway between the first two axes, s = 0.5 + 0.125 = 0.625 and
    // the size is about 1.26. A d twice as long would halve the result, hence the unit length
    // precondition.
    for (int k = 0; k < 3; ++k) {
        const double q = vec3_dot(d, e[k]) / h[k];
        s += q * q;
    }
    if (s > 0.0) return 1.0 / std::sqrt(s);
    *rejected = 1;
    return 0.0;
}

double aniso_size_along(const aniso_size *record, const double d[3], const tarnel_process_params *params)
{
    int rejected = 0;
    const double s = aniso_size_along_quiet(record, d, &rejected);
    if (rejected) print_warning(params);
    return s;
}

int aniso_size_intersect(const tarnel_process_params *params, const aniso_size *a, const aniso_size *b,
                         aniso_size *out)
{
    return combine<true>(params, a, b, out);
}

int aniso_size_union(const tarnel_process_params *params, const aniso_size *a, const aniso_size *b,
                     aniso_size *out)
{
    return combine<false>(params, a, b, out);
}

void aniso_limit_ratio(const tarnel_process_params *params, aniso_size *record)
{
    // Here params must not be null, unlike in aniso_size_along; this also binds the intersection,
    // the union and aniso_clamp.
    if (params->anisotropic_ratio == 0.0) return;
    const double m = std::fmin(record->h[0], std::fmin(record->h[1], record->h[2]));
    // With a ratio of 0.1, sizes (1, 5, 20) get the limit 10 and become (1, 5, 10). A ratio of at
    // most 1 leaves the smallest size as it is.
    const double limit = m * (1.0 / params->anisotropic_ratio);
    for (int k = 0; k < 3; ++k)
        if (record->h[k] > limit) record->h[k] = static_cast<float>(limit);
}

void aniso_clamp(const tarnel_process_params *params, aniso_size *record)
{
    for (int k = 0; k < 3; ++k) {
        if (record->h[k] < params->min_size)
            record->h[k] = static_cast<float>(params->min_size);
        else if (record->h[k] > params->max_size)
            record->h[k] = static_cast<float>(params->max_size);
    }
    // Must follow the clamp, since raising the smallest size raises the limit. With bounds 1 and
    // 10 and ratio 0.5, sizes (0.1, 5, 20) clamp to (1, 5, 10) and end as (1, 2, 2); limiting
    // first would end at (1, 1, 1).
    aniso_limit_ratio(params, record);
}

int aniso_normal_of(const double e[3], double n[3])
{
    // The zero tests are exact, and the first zero component decides: (0.6, 0.8, 0) gets (0, 0,
    // 1). In the last branch the dot product with e is -e.y e.z + e.z e.y = 0.
    if (e[0] == 0.0) {
        n[0] = 1.0, n[1] = 0.0, n[2] = 0.0;
    } else if (e[1] == 0.0) {
        n[0] = 0.0, n[1] = 1.0, n[2] = 0.0;
    } else if (e[2] == 0.0) {
        n[0] = 0.0, n[1] = 0.0, n[2] = 1.0;
    } else {
        n[0] = 0.0, n[1] = -e[2], n[2] = e[1];
    }
    const double length = vec3_norm(n);
    if (!(length > 0.0)) return -1;
    for (int i = 0; i < 3; ++i) n[i] /= length;
    return 0;
}

int aniso_curve_frame(const process_face_edge *edge, const process_wire *wire, double t, aniso_size *record)
{
    // A wire takes precedence: the edge and its degenerated flag are looked at only without one.
    if (!wire && (!edge || (edge->flags & PROCESS_EDGE_DEGENERATED))) {
        record->dir1[0] = 1.0f, record->dir1[1] = 0.0f, record->dir1[2] = 0.0f;
        record->dir2[0] = 0.0f, record->dir2[1] = 1.0f, record->dir2[2] = 0.0f;
        return 0;
    }
    double tangent[3];
    const int status = discrete_curve_tangent(wire ? nullptr : edge, wire, t, tangent);
    if (status != 0) return status;
    double n[3];
    // Both directions are ready before the record is written, which keeps it untouched on failure.
    if (aniso_normal_of(tangent, n) != 0) return -1;
    for (int i = 0; i < 3; ++i) {
        record->dir1[i] = static_cast<float>(tangent[i]);
        record->dir2[i] = static_cast<float>(n[i]);
    }
    return 0;
}

int sym3_eigen(const double a[6], double values[3], double vectors[3][3])
{
    // The diagonal and the identity frame are the complete answer for the early returns below, and
    // the identity also serves a triple value.
    values[0] = a[0];
    values[1] = a[3];
    values[2] = a[5];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) vectors[i][j] = i == j ? 1.0 : 0.0;
    // Dividing by the largest entry brings all entries into [-1, 1], which the absolute tolerances
    // of cubic_real_roots rely on. The eigenvectors are unaffected, and the values are scaled back
    // at the end.
    double scale = 0.0;
    for (int i = 0; i < 6; ++i) scale = std::fmax(scale, std::fabs(a[i]));
    if (scale < 5e-6) return 1;
    const double A = a[0] / scale, B = a[1] / scale, C = a[2] / scale;
    const double D = a[3] / scale, E = a[4] / scale, F = a[5] / scale;
    const double off = std::fmax(std::fabs(B), std::fmax(std::fabs(C), std::fabs(E)));
    if (off < 1e-15) return 1;
    // Coefficients of det(xI - A): minus the determinant, the sum of the principal 2x2 minors,
    // minus the trace.
    const double c[3] = {-(A * D * F + 2.0 * B * C * E - A * E * E - D * C * C - F * B * B),
                         A * D + A * F + D * F - B * B - C * C - E * E, -(A + D + F)};
    double roots[3];
    const int kind = cubic_real_roots(c, roots);
    for (int k = 0; k < 3; ++k) values[k] = roots[k];
    if (kind == 0) return 0;
    const double m[3][3] = {{A, B, C}, {B, D, E}, {C, E, F}};
    // Selects only how the vectors are built. The function returns the solver's kind, so a pair
    // merged below is still reported as 1.
    int vector_kind = kind;
    if (kind == 1) {
        // The roots come from a tolerance-driven solver, and rows of
        // (A - lambda I) for two nearly equal roots carry no direction of
        // their own: polish the roots, and treat a pair closer than the
        // float precision of the tensor as a double root.
        for (double &r : roots) {
            for (int step = 0; step < 3; ++step) {
                const double slope = cubic_slope(c, r);
                if (slope == 0.0) break;
                r -= cubic_value(c, r) / slope;
            }
        }
        const double span = std::fmax(std::fabs(roots[0]), std::fmax(std::fabs(roots[1]), std::fabs(roots[2])));
        const double close = 1e-5 * span;
        const bool c01 = std::fabs(roots[0] - roots[1]) <= close, c02 = std::fabs(roots[0] - roots[2]) <= close,
                   c12 = std::fabs(roots[1] - roots[2]) <= close;
        if ((c01 && c02) || (c01 && c12) || (c02 && c12)) {
            vector_kind = 3;
        } else if (c02) {
            // The double-root branch expects the simple root at index 2, so the close pair is
            // moved to 0 and 1.
            std::swap(roots[1], roots[2]);
            vector_kind = 2;
        } else if (c12) {
            std::swap(roots[0], roots[2]);
            vector_kind = 2;
        } else if (c01) {
            vector_kind = 2;
        }
        // Copied again because polishing and swapping changed the roots, and values[k] must match
        // vectors[k].
        for (int k = 0; k < 3; ++k) values[k] = roots[k];
    }
    if (vector_kind == 1) {
        for (int k = 0; k < 3; ++k) simple_eigenvector(m, roots[k], vectors[k]);
        // Make the frame exactly orthonormal: the third axis of a record is
        // always recomputed as dir1 x dir2.
        double d = vec3_dot(vectors[0], vectors[1]);
        for (int j = 0; j < 3; ++j) vectors[1][j] -= d * vectors[0][j];
        const double l1 = vec3_norm(vectors[1]);
        if (l1 > 0.0)
            for (int j = 0; j < 3; ++j) vectors[1][j] /= l1;
        vec3_cross(vectors[0], vectors[1], vectors[2]);
    } else if (vector_kind == 2) {
        simple_eigenvector(m, roots[2], vectors[2]);
        // With a double value, the rows of (A - roots[2] I) lie in the plane perpendicular to
        // vectors[2], where any direction is an eigenvector. Two rows are enough: each vanishes
        // only when vectors[2] is its own coordinate axis, which cannot hold for both.
        double r0[3], r1[3];
        for (int j = 0; j < 3; ++j) {
            r0[j] = m[0][j] - (j == 0 ? roots[2] : 0.0);
            r1[j] = m[1][j] - (j == 1 ? roots[2] : 0.0);
        }
        const double l0 = vec3_norm(r0), l1 = vec3_norm(r1);
        const double *row = l0 > l1 ? r0 : r1;
        const double length = l0 > l1 ? l0 : l1;
        if (length > 0.0)
            for (int j = 0; j < 3; ++j) vectors[0][j] = row[j] / length;
        double e2[3];
        vec3_cross(vectors[2], vectors[0], e2);
        const double l2 = vec3_norm(e2);
        if (l2 > 0.0)
            for (int j = 0; j < 3; ++j) vectors[1][j] = e2[j] / l2;
    }
    for (int k = 0; k < 3; ++k) values[k] *= scale;
    return kind;
}

int cubic_real_roots(const double c[3], double roots[3])
{
    const double c1 = c[1], c2 = c[2];
    // The discriminant of the derivative 3x^2 + 2 c2 x + c1. When positive, the cubic has two
    // stationary points; near zero they merge, the only place for a triple root.
    const double D = (2.0 * c2) * (2.0 * c2) - 12.0 * c1;
    const double tol = (2.0 * c2) * (2.0 * c2) * 1e-10;
    if (D > tol) {
        const double x1 = (std::sqrt(D) - 2.0 * c2) / 6.0;
        const double x2 = (-2.0 * c2 - std::sqrt(D)) / 6.0;
        // A stationary point where the cubic vanishes is a double root. The roots sum to -c2,
        // which gives the third.
        for (double x : {x1, x2}) {
            if (std::fabs(cubic_value(c, x)) < 1e-15) {
                roots[0] = roots[1] = x;
                roots[2] = -c2 - 2.0 * x;
                return std::fabs(cubic_value(c, roots[2])) <= 1e-10 ? 2 : 0;
            }
        }
        // Newton starts at the inflection point, where the slope is -D / 12 and so not zero; with
        // three simple real roots it leads to the middle one.
        double x = -c2 / 3.0;
        bool bad = false;
        bool done = false;
        for (int step = 0; step < 50 && !done; ++step) {
            const double slope = cubic_slope(c, x);
            if (slope == 0.0) break;
            const double next = x - cubic_value(c, x) / slope;
            const double value = std::fabs(cubic_value(c, next));
            if (value < 1e-15) {
                done = true;
            } else if (std::fabs((next - x) / next) < 1e-10) {
                // A stalled step ends the iteration, but the root counts only if its residual is
                // small too.
                done = true;
                bad = value > 1e-10;
            }
            x = next;
        }
        if (!done) bad = std::fabs(cubic_value(c, x)) > 1e-10;
        roots[0] = x;
        // Divides out the root found, leaving x^2 + b x + q. For roots 1, 2, 3 (c = {-6, 11, -6}),
        // x = 2 gives b = -4, q = 3, disc = 4, and the roots come out as 2, 3, 1: they are not
        // sorted.
        const double b = x + c2, q = x * b + c1;
        const double disc = b * b - 4.0 * q;
        if (disc <= 0.0) return 0;
        roots[1] = (std::sqrt(disc) - b) / 2.0;
        roots[2] = (-b - std::sqrt(disc)) / 2.0;
        if (bad) return 0;
        return std::fabs(cubic_value(c, roots[1])) <= 1e-10 && std::fabs(cubic_value(c, roots[2])) <= 1e-10 ? 1
                                                                                                            : 0;
    }
    if (std::fabs(D) < tol) {
        const double x = -2.0 * c2 / 6.0;
        roots[0] = roots[1] = roots[2] = x;
        return std::fabs(cubic_value(c, x)) <= 1e-10 ? 3 : 0;
    }
    // With D below -tol the cubic rises everywhere and has a single real root.
    return 0;
}
