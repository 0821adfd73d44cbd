// How boundary segments of different faces meet in space: the chord test of
// the 3D pass, which tells a crossing from a mere touch, and the two tests
// that decide whether halving can separate a crossing pair at all.
//
// Halving replaces a chord by two chords closer to the segment's support (the
// stretch of its edge's support polyline that it covers); repeated, it brings
// the chords onto the support.  Two segments whose supports meet therefore
// never come apart: their supports cross (the curves of two faces really
// cross) or run together (one curve given twice, as the two faces of an
// unsewn model carry it).
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/vec3.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_stage_internal.h"

namespace {

// Tolerance of the chord test, relative to the longer chord.
constexpr double kChordTolerance = 1e-6;
// A support interval of length s whose polyline turns by theta at its ends
// follows a curve that leaves it by about s theta / 8; the band allows twice
// that.
constexpr double kBandFactor = 0.25;

double cross_2d(const double *a, const double *b) { return a[0] * b[1] - a[1] * b[0]; }

// The spans of the two chords along the longer one's direction, and how
// much they overlap (negative: a gap between them).
double span_overlap(const double *A0, const double *A1, const double *B0, const double *B1, int dim)
{
    double d[3] = {0, 0, 0}, e[3] = {0, 0, 0};
    for (int c = 0; c < dim; ++c) {
        d[c] = A1[c] - A0[c];
        e[c] = B1[c] - B0[c];
    }
    double ld = vec3_norm(d);
    const double le = vec3_norm(e);
    if (le > ld) {
        std::copy(e, e + 3, d);
        ld = le;
    }
    if (!(ld > 0.0)) return 0.0;
    auto along = [&](const double *p) {
        double s = 0.0;
        for (int c = 0; c < dim; ++c) s += (p[c] - A0[c]) * d[c];
        return s / ld;
    };
    const double a0 = along(A0), a1 = along(A1), b0 = along(B0), b1 = along(B1);
    return std::min(std::max(a0, a1), std::max(b0, b1)) - std::max(std::min(a0, a1), std::min(b0, b1));
}

// Collinear chords cross when their spans overlap by more than t, touch when
// they only meet end to end.
dcm_contact collinear_contact(const double *A0, const double *A1, const double *B0, const double *B1, double t)
{
    const double overlap = span_overlap(A0, A1, B0, B1, 3);
    if (overlap > t) return DCM_CONTACT_CROSS;
    return overlap >= -t ? DCM_CONTACT_TOUCH : DCM_CONTACT_APART;
}

// Two chords of one plane, in its 2D frame, that meet within the tolerance:
// they touch when the meeting point lies within t of an end of either,
// they cross when it lies inside both (or when, parallel, they overlap by
// more than t).
dcm_contact planar_contact(const double *a0, const double *a1, const double *b0, const double *b1, double t)
{
    const double d[2] = {a1[0] - a0[0], a1[1] - a0[1]}, e[2] = {b1[0] - b0[0], b1[1] - b0[1]};
    const double w[2] = {b0[0] - a0[0], b0[1] - a0[1]};
    const double ld = std::hypot(d[0], d[1]), le = std::hypot(e[0], e[1]);
    const double den = cross_2d(d, e);
    if (std::fabs(den) <= t * std::max(ld, le))
        return span_overlap(a0, a1, b0, b1, 2) > t ? DCM_CONTACT_CROSS : DCM_CONTACT_TOUCH;
    const double alpha = cross_2d(w, e) / den, beta = cross_2d(w, d) / den;
    const bool at_end = alpha * ld <= t || (1.0 - alpha) * ld <= t || beta * le <= t || (1.0 - beta) * le <= t;
    return at_end ? DCM_CONTACT_TOUCH : DCM_CONTACT_CROSS;
}

// The point j (0 ... m) of a segment's support: its first point, the
// interior support vertices, its second point; m = support_last -
// support_first.
const double *support_point(const dcm_segment *s, int32_t j)
{
    const int32_t m = s->support_last - s->support_first;
    if (j <= 0) return dcm_segment_point(s, 0)->xyz;
    if (j >= m) return dcm_segment_point(s, 1)->xyz;
    return s->face_edge->support_xyz + 3 * (s->support_first + j);
}

// The unit direction of support interval k of a face edge (zero for a
// zero-length interval or outside the polyline).
void interval_direction(const dcm_face_edge *fe, int32_t k, double out[3])
{
    out[0] = out[1] = out[2] = 0.0;
    if (k < 0 || k + 1 >= fe->support_count) return;
    const double *p = fe->support_xyz + 3 * k;
    vec3_sub(p + 3, p, out);
    const double l = vec3_norm(out);
    if (!(l > 0.0)) return;
    for (int c = 0; c < 3; ++c) out[c] /= l;
}

// The turning angle of a face edge's support polyline at vertex k (0 at its
// ends).
double turning(const dcm_face_edge *fe, int32_t k)
{
    if (k <= 0 || k >= fe->support_count - 1) return 0.0;
    double u[3], v[3];
    interval_direction(fe, k - 1, u);
    interval_direction(fe, k, v);
    if (vec3_dot(u, u) == 0.0 || vec3_dot(v, v) == 0.0) return 0.0;
    return std::acos(std::max(-1.0, std::min(1.0, vec3_dot(u, v))));
}

// How far the curve behind support interval k may lie from it.
double interval_band(const dcm_face_edge *fe, int32_t k)
{
    const double *p = fe->support_xyz + 3 * k;
    return kBandFactor * vec3_dist(p, p + 3) * std::max(turning(fe, k), turning(fe, k + 1));
}

// The unit normal of support interval k towards which the polyline turns
// (towards the centre of curvature): the curve bulges out of the interval
// the other way.  Zero where the polyline does not turn.
void interval_inward(const dcm_face_edge *fe, int32_t k, double out[3])
{
    double d[3], before[3], after[3];
    interval_direction(fe, k, d);
    interval_direction(fe, k - 1, before);
    interval_direction(fe, k + 1, after);
    if (vec3_dot(before, before) == 0.0) std::copy(d, d + 3, before);
    if (vec3_dot(after, after) == 0.0) std::copy(d, d + 3, after);
    double w[3];
    vec3_sub(after, before, w);
    const double along = vec3_dot(w, d);
    for (int c = 0; c < 3; ++c) w[c] -= along * d[c];
    const double l = vec3_norm(w);
    for (int c = 0; c < 3; ++c) out[c] = l > 0.0 ? w[c] / l : 0.0;
}

// The band of support point j of a segment: that of its interval, the larger
// of the two at an interior support vertex.
double point_band(const dcm_segment *s, int32_t j)
{
    const int32_t m = s->support_last - s->support_first;
    const int32_t k = s->support_first + std::min(std::max(j, 0), m - 1);
    const double band = interval_band(s->face_edge, k);
    return (j > 0 && j < m) ? std::max(band, interval_band(s->face_edge, k - 1)) : band;
}

struct support_distance {
    bool inside;    // the nearest point is not an end of the support
    double excess;  // distance beyond what the two bands allow
};

// How far the point x (of another polyline, whose curve may lie `band` from
// it) is from the curve behind the support of s.  A point of a copy of the
// same curve lies between the two polylines: outside the support by at most
// its band (where the curve bulges), inside it by at most x's own band.
support_distance distance_to_support(const double *x, double band, const dcm_segment *s)
{
    const int32_t m = s->support_last - s->support_first;
    support_distance best = {false, HUGE_VAL};
    for (int32_t j = 0; j < m; ++j) {
        const int32_t k = s->support_first + j;
        const double *p = support_point(s, j), *q = support_point(s, j + 1);
        double t = 0.0;
        const double d = std::sqrt(point_segment_dist2_3d(x, p, q, &t));
        double y[3], v[3], inward[3];
        for (int c = 0; c < 3; ++c) y[c] = p[c] + t * (q[c] - p[c]);
        vec3_sub(x, y, v);
        interval_inward(s->face_edge, k, inward);
        const double allowed = vec3_dot(v, inward) > 0.0 ? band : interval_band(s->face_edge, k);
        if (d - allowed < best.excess) best = {!((j == 0 && t <= 0.0) || (j == m - 1 && t >= 1.0)), d - allowed};
    }
    return best;
}

// Whether every support point of b that lies along a's support is on a's
// curve; counts the points looked at.
bool follows(const dcm_segment *a, const dcm_segment *b, double tolerance, int *looked)
{
    const int32_t m = b->support_last - b->support_first;
    for (int32_t j = 0; j <= m; ++j) {
        const support_distance d = distance_to_support(support_point(b, j), point_band(b, j), a);
        if (!d.inside) continue;
        ++*looked;
        if (d.excess > tolerance) return false;
    }
    return true;
}

double chord_tolerance(const double *A0, const double *A1, const double *B0, const double *B1)
{
    return kChordTolerance * std::max(vec3_dist(A0, A1), vec3_dist(B0, B1));
}

}  // namespace

dcm_contact dcm_chord_contact_3d(const double A0[3], const double A1[3], const double B0[3], const double B1[3])
{
    const double t = chord_tolerance(A0, A1, B0, B1);
    for (int c = 0; c < 3; ++c) {
        if (std::min(A0[c], A1[c]) - t > std::max(B0[c], B1[c])) return DCM_CONTACT_APART;
        if (std::min(B0[c], B1[c]) - t > std::max(A0[c], A1[c])) return DCM_CONTACT_APART;
    }
    double d[3], e0[3], e1[3], n1[3], n2[3];
    vec3_sub(A1, A0, d);
    vec3_sub(B0, A0, e0);
    vec3_sub(B1, A1, e1);
    vec3_cross(d, e0, n1);
    vec3_cross(d, e1, n2);
    const double l1 = vec3_dot(n1, n1), l2 = vec3_dot(n2, n2);
    const bool first = l1 > l2;
    double n[3] = {first ? n1[0] : n2[0], first ? n1[1] : n2[1], first ? n1[2] : n2[2]};
    const double nn = first ? l1 : l2;
    const double *W = first ? B1 : B0;
    if (nn < t * t) return collinear_contact(A0, A1, B0, B1, t);
    // n is divided by its squared length: the distance of W to the plane of
    // the first three points is compared with t |n|.
    for (double &x : n) x /= nn;
    double w[3];
    vec3_sub(W, A0, w);
    if (std::fabs(vec3_dot(n, w)) > t) return DCM_CONTACT_APART;
    double u1[3] = {1.0, 0.0, 0.0}, u2[3] = {0.0, 1.0, 0.0};
    const double nxy = n[0] * n[0] + n[1] * n[1];
    if (nxy > 0.0) {
        const double r = std::sqrt(nxy);
        u1[0] = -n[1] / r;
        u1[1] = n[0] / r;
        u1[2] = 0.0;
        u2[0] = n[0] * n[2];
        u2[1] = n[1] * n[2];
        u2[2] = -nxy;
        const double l = vec3_norm(u2);
        for (double &x : u2) x /= l;
    }
    auto project = [&](const double *p, double *q) {
        q[0] = vec3_dot(p, u1);
        q[1] = vec3_dot(p, u2);
    };
    double a0[2], a1[2], b0[2], b1[2];
    project(A0, a0);
    project(A1, a1);
    project(B0, b0);
    project(B1, b1);
    if (!segments_intersect_2d(a0, a1, b0, b1, t * t)) return DCM_CONTACT_APART;
    return planar_contact(a0, a1, b0, b1, t);
}

int segments_cross_3d(const dcm_context *context, const dcm_segment *a, const dcm_segment *b)
{
    (void)context;
    return dcm_chord_contact_3d(dcm_segment_point(a, 0)->xyz, dcm_segment_point(a, 1)->xyz,
                                dcm_segment_point(b, 0)->xyz, dcm_segment_point(b, 1)->xyz) == DCM_CONTACT_CROSS
               ? 1
               : 0;
}

int dcm_supports_meet(const dcm_segment *a, const dcm_segment *b)
{
    if (!a->face_edge || !b->face_edge) return 0;
    const int32_t ma = a->support_last - a->support_first, mb = b->support_last - b->support_first;
    for (int32_t j = 0; j < ma; ++j)
        for (int32_t k = 0; k < mb; ++k)
            if (dcm_chord_contact_3d(support_point(a, j), support_point(a, j + 1), support_point(b, k),
                                     support_point(b, k + 1)) != DCM_CONTACT_APART)
                return 1;
    return 0;
}

int dcm_segments_share_curve(const dcm_segment *a, const dcm_segment *b)
{
    if (!a->face_edge || !b->face_edge) return 0;
    const double tolerance = chord_tolerance(dcm_segment_point(a, 0)->xyz, dcm_segment_point(a, 1)->xyz,
                                             dcm_segment_point(b, 0)->xyz, dcm_segment_point(b, 1)->xyz);
    int looked = 0;
    if (!follows(a, b, tolerance, &looked) || !follows(b, a, tolerance, &looked)) return 0;
    return looked > 0 ? 1 : 0;
}
