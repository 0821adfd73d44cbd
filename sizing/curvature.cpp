// Regularised derivatives, principal curvatures and parameter-plane metrics.
#include "sizing/curvature.h"

#include <cmath>
#include <limits>

#include "sizing/neighbour_search.h"
#include "common/vec3.h"

// Turns the first and second derivatives of a parametric surface into curvatures, curvature radii
// and metrics in the uv plane. Evaluation goes through a wrapper that retries at a uv brought into
// range. On top of it, the regularised road searches around a degenerate point for usable
// tangents, and one kernel derives curvatures from the result. Radii and chord lengths follow from
// the curvatures, while the metric functions need only the tangents. The surface point variants
// read derivatives from the point and feed the same kernel without the search. Results go to
// caller arrays, and a non-zero status means they are not to be used.
void principal_curvatures_from_derivatives(const double su[3], const double sv[3], const double suu[3],
                                           const double suv[3], const double svv[3], int directions, double dir1[2],
                                           double dir2[2], double kappa[2])
{
    const double E = vec3_dot(su, su), F = vec3_dot(su, sv), G = vec3_dot(sv, sv);
    double n[3];
    vec3_cross(su, sv, n);
    double length = std::sqrt(vec3_dot(n, n));
    // The negated test also catches a NaN length. With a zero cross product the division leaves n
    // at zero, so L, M and N2 vanish and both curvatures come out as 0 instead of NaN.
    if (!(length > 0.0)) length = 1e-8;
    for (double &c : n) c /= length;
    const double L = vec3_dot(n, suu), M = vec3_dot(n, suv), N2 = vec3_dot(n, svv);
    double det = E * G - F * F;
    if (det == 0.0) det = 1e-8;
    const double b = (2.0 * F * M - N2 * E - L * G) / det;
    // b^2 - 4 (L N2 - M^2) / det, written on the shape operator's entries
    // as (w11 - w22)^2 + 4 w12 w21: the same value, without the cancellation
    // that costs half the digits at an umbilic point (a sphere).
    const double w11 = (L * G - M * F) / det, w12 = (M * G - N2 * F) / det;
    const double w21 = (M * E - L * F) / det, w22 = (N2 * E - M * F) / det;
    double disc = (w11 - w22) * (w11 - w22) + 4.0 * w12 * w21;
    // The shape operator of a real surface has real eigenvalues, so a negative value here is
    // rounding and would turn the root into NaN.
    if (disc < 0.0) disc = 0.0;
    const double root = std::sqrt(disc);
    // The trace of the operator is -b. A cylinder of radius 2 with E = 4, F = 0, G = 1, L = -2 and
    // M = N2 = 0 gives b = 0.5 and root = 0.5, hence kappa = (-0.5, 0). The signs depend on the
    // orientation of su x sv.
    kappa[0] = (-b - root) / 2.0;
    kappa[1] = (root - b) / 2.0;
    if (!directions || !dir1 || !dir2) return;
    const double a11 = (L * G - M * F) / det - kappa[0], a12 = (M * G - N2 * F) / det;
    const double a21 = (M * E - L * F) / det, a22 = (N2 * E - M * F) / det - kappa[0];
    const double m1 = std::fabs(a12) > std::fabs(a11) ? a12 : a11;
    const double m2 = std::fabs(a22) > std::fabs(a21) ? a22 : a21;
    // dir1 solves (W - kappa[0] I) d = 0. The two rows are parallel up to rounding, so the one
    // with the larger entry is used, and dividing by its larger entry keeps the quotient within
    // [-1, 1]. If the second row is chosen and is zero, the first is zero too: the point is
    // umbilic, any direction is principal, and (1, 0) is taken.
    if (std::fabs(m1) <= std::fabs(m2)) {
        if (a21 == 0.0 && a22 == 0.0) {
            dir1[0] = 1.0, dir1[1] = 0.0;
        } else if (std::fabs(a22) < std::fabs(a21)) {
            dir1[0] = -a22 / a21, dir1[1] = 1.0;
        } else {
            dir1[0] = 1.0, dir1[1] = -a21 / a22;
        }
    } else if (std::fabs(a12) < std::fabs(a11)) {
        dir1[0] = -a12 / a11, dir1[1] = 1.0;
    } else {
        dir1[0] = 1.0, dir1[1] = -a11 / a12;
    }
    const double d0 = dir1[0], d1 = dir1[1];
    // Orthogonal means E d0 e0 + F (d0 e1 + d1 e0) + G d1 e1 = 0, with e for dir2, not a zero dot
    // product in uv. Neither direction is normalised: the cylinder above, with dir1 = (1, 0), gets
    // dir2 = (0, 4).
    dir2[0] = -(F * d0 + G * d1);
    dir2[1] = E * d0 + F * d1;
}

namespace {

const tarnel_process_params *params_of(const process_face *face) { return face->cad_model->process->params; }

void send(const process_face *face, const char *text)
{
    tarnel_process_messagef(face->cad_model->process, 0, "%s", text);
}

// The curvatures (and, when the metric is anisotropic, the directions) from
// derivatives that are known to be regular.
void curvatures_from_derivatives(const tarnel_process_params *params, const double su[3], const double sv[3],
                                 const double suu[3], const double suv[3], const double svv[3], double dir1[2],
                                 double dir2[2], double kappa[2])
{
    // Without the anisotropic bit the kernel returns before the directions, so dir1 and dir2 keep
    // whatever the caller had in them.
    const int anisotropic = (params->param_options & PROCESS_PARAM_ANISOTROPIC) != 0;
    principal_curvatures_from_derivatives(su, sv, suu, suv, svv, anisotropic, dir1, dir2, kappa);
}

double radius_of_curvatures(const tarnel_process_params *params, const double kappa[2])
{
    // The sign is dropped, so the tighter bend decides: kappa = (-0.5, 0.1) with a floor of 0.01
    // gives a radius of 2.
    const double c = std::fmax(std::fabs(kappa[0]), std::fmax(std::fabs(kappa[1]), params->min_curvature));
    return c > 0.0 ? 1.0 / c : std::numeric_limits<double>::infinity();
}

}  // namespace

int face_eval_clamped(norvane_cad_face *face, const double uv[2], double xyz[3], double su[3], double sv[3],
                      double suu[3], double suv[3], double svv[3])
{
    // The given uv is tried unchanged first, so the range correction costs nothing in the usual
    // case. After a successful retry the outputs belong to the corrected point, not to uv, and the
    // caller is not told.
    int status = norvane_cad_face_surface(face, uv, xyz, su, sv, suu, suv, svv);
    if (status == 0) return 0;
    double copy[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(face, copy, nullptr);
    return norvane_cad_face_surface(face, copy, xyz, su, sv, suu, suv, svv);
}

int face_xyz_clamped(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    return face_eval_clamped(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

namespace {

// The larger of two magnitudes as std::fmax gives it (a NaN loses to a
// number), without the library call: the derivatives of every surface
// evaluation pass through here.
inline double magnitude_max(double a, double b) { return (a > b || b != b) ? a : b; }

}  // namespace

int tangents_degenerate(const double su[3], const double sv[3])
{
    double E = vec3_dot(su, su), F = vec3_dot(su, sv), G = vec3_dot(sv, sv);
    // Dividing by the largest entry makes the thresholds below independent of the model's units.
    // Tangents of length 1 and 1e-11 give a scaled G of 1e-22 and count as degenerate at any
    // common scale.
    const double s = magnitude_max(std::fabs(E), magnitude_max(std::fabs(F), std::fabs(G)));
    if (s == 0.0) return 1;
    E /= s, F /= s, G /= s;
    if (std::fabs(E) < 1e-20 || std::fabs(G) < 1e-20) return 1;
    // This is the last pivot of a Gaussian elimination with row exchange on the matrix (E, F; F,
    // G). In the second case |F| >= |E| >= 1e-20, so the division is defined. For su = (1, 0, 0)
    // and sv = (2, 0, 0) the scaled entries are 0.25, 0.5 and 1, and the pivot is 0.5 - 0.25 / 0.5
    // = 0: parallel tangents.
    const double pivot = std::fabs(E) > std::fabs(F) ? G - F * F / E : F - E * G / F;
    if (std::fabs(pivot) < 1e-20) return 1;
    double n[3];
    vec3_cross(su, sv, n);
    // The normal's length is positive exactly when its square is.
    if (!(vec3_dot(n, n) > 0.0)) return 1;
    return 0;
}

int tangent_norms_irregular(const double su[3], const double sv[3], double ref_u, double ref_v)
{
    const double low = 0.0049, high = 490000.0;
    if (ref_u != 0.0) {
        // The ratio is one of squared lengths, as are the bounds. Against a reference of 4, a
        // tangent of length 0.1 gives 0.01 / 4 = 0.0025, below 0.0049, and is irregular.
        const double ratio = vec3_dot(su, su) / ref_u;
        if (ratio > high || ratio < low) return 1;
    }
    if (ref_v != 0.0) {
        const double ratio = vec3_dot(sv, sv) / ref_v;
        if (ratio > high || ratio < low) return 1;
    }
    return 0;
}

int face_regular_derivatives(const process_face *face, const double uv[2], double su[3], double sv[3],
                             double suu[3], double suv[3], double svv[3], int *regular)
{
    *regular = 0;
    // Degeneracy is judged from the two tangents alone, irregular length against the mean squares
    // stored on the face. Both must pass for a point to be accepted.
    const auto bad = [face](const double *a, const double *b) {
        return tangents_degenerate(a, b) || tangent_norms_irregular(a, b, face->mean_su2, face->mean_sv2);
    };
    // Outputs start at zero, so that a failed evaluation leaves a
    // degenerate (and deterministic) answer.
    for (int i = 0; i < 3; ++i) {
        su[i] = sv[i] = 0.0;
        if (suu) suu[i] = 0.0;
        if (suv) suv[i] = 0.0;
        if (svv) svv[i] = 0.0;
    }
    double xyz[3];
    if (face_eval_clamped(face->face, uv, xyz, su, sv, suu, suv, svv) != 0)
        send(face, "Warning error in evaluation of the CAD\n");
    if (!bad(su, sv)) {
        *regular = 1;
        return 0;
    }
    // Each candidate overwrites the caller's arrays, so after the search they hold the derivatives
    // of the last point evaluated, whether or not it was accepted.
    neighbour_search(uv, face->uv_min, face->uv_max, face->uv_extent, [&](const double candidate[2]) {
        if (face_eval_clamped(face->face, candidate, nullptr, su, sv, suu, suv, svv) != 0)
            send(face, "Warning error in evaluation of the CAD\n");
        return !bad(su, sv);
    });
    // Only degeneracy is tested here, not length. If the search ends without an accepted point,
    // its last tangents still count as regular when they merely have an unusual length. Otherwise
    // the arrays are refilled at uv itself, and that status is returned with regular at 0.
    if (tangents_degenerate(su, sv)) {
        *regular = 0;
        return face_eval_clamped(face->face, uv, nullptr, su, sv, suu, suv, svv);
    }
    *regular = 1;
    return 0;
}

int face_principal_curvatures(const process_face *face, const double uv[2], double xyz[3], double su[3],
                              double sv[3], double suu[3], double suv[3], double svv[3], double dir1[2],
                              double dir2[2], double kappa[2])
{
    (void)xyz;
    const tarnel_process_params *params = params_of(face);
    int regular = 0;
    const int status = face_regular_derivatives(face, uv, su, sv, suu, suv, svv, &regular);
    if (status != 0) {
        send(face, "ZERO || Did not find to compute regular derivatives around the point\n");
        return status;
    }
    // The evaluation worked but the tangents stay degenerate. This is a success for the caller,
    // who gets a usable answer: the radius derived from it is 1 / min_curvature when that floor is
    // positive.
    if (!regular) {
        send(face, "Did not succeed in computing kappa and derivatives...\n");
        kappa[0] = kappa[1] = params->min_curvature;
        if ((params->param_options & PROCESS_PARAM_ANISOTROPIC) && dir1 && dir2) {
            dir1[0] = 1.0, dir1[1] = 0.0;
            dir2[0] = 0.0, dir2[1] = 1.0;
        }
        return 0;
    }
    curvatures_from_derivatives(params, su, sv, suu, suv, svv, dir1, dir2, kappa);
    return 0;
}

int surface_point_principal_curvatures(const process_face *face, surface_point *point,
                                       const tarnel_process *process, double su[3], double sv[3], double suu[3],
                                       double suv[3], double svv[3], double dir1[2], double dir2[2],
                                       double kappa[2])
{
    (void)process;
    // A null point takes the same road as a failed evaluation and returns -1. The kernel gets the
    // point's derivatives as delivered; there is no test for regularity and no fallback to
    // min_curvature here.
    int status = point ? surface_point_get_second_derivatives(point, suu, suv, svv) : -1;
    if (status != 0) {
        send(face, "SECOND || Did not find to compute regular derivatives around the point\n");
        return status;
    }
    status = surface_point_get_first_derivatives(point, su, sv);
    if (status != 0) {
        send(face, "FIRST || Did not find to compute regular derivatives around the point\n");
        return status;
    }
    curvatures_from_derivatives(params_of(face), su, sv, suu, suv, svv, dir1, dir2, kappa);
    return 0;
}

int face_curvature_radius(const process_face *face, const double uv[2], double *radius)
{
    double xyz[3], su[3], sv[3], suu[3], suv[3], svv[3], kappa[2];
    const int status =
        face_principal_curvatures(face, uv, xyz, su, sv, suu, suv, svv, nullptr, nullptr, kappa);
    if (status != 0) return status;
    *radius = radius_of_curvatures(params_of(face), kappa);
    return 0;
}

int surface_point_curvature_radius(surface_point *point, const process_face *face, double *radius)
{
    double su[3], sv[3], suu[3], suv[3], svv[3], kappa[2];
    const int status = surface_point_principal_curvatures(face, point, face->cad_model->process, su, sv, suu, suv,
                                                          svv, nullptr, nullptr, kappa);
    if (status != 0) return status;
    *radius = radius_of_curvatures(params_of(face), kappa);
    return 0;
}

double chordal_size(const tarnel_process_params *params, double r, double d)
{
    double h;
    // For r = 5 and d = 1 the chord is 2 sqrt(9 * 1) = 6, or 4.5 with force_chordal_error. At d =
    // r both formulas give 2 r, so the size does not jump there, and beyond it grows linearly with
    // d. The factor 0.75 applies to max_size as well.
    if (d <= 0.0 || std::isinf(r))
        h = params->max_size;
    else if (d <= r)
        h = 2.0 * std::sqrt((2.0 * r - d) * d);
    else
        h = 2.0 * d;
    if (params->force_chordal_error == 1) h *= 0.75;
    return h;
}

namespace {

int uv_derivatives(const process_face *face, int regularise, const double uv[2], double su[3], double sv[3])
{
    if (regularise) {
        int regular = 0;
        // The regular flag is dropped, so a status of 0 says that the evaluation worked, not that
        // the tangents span a plane.
        return face_regular_derivatives(face, uv, su, sv, nullptr, nullptr, nullptr, &regular);
    }
    return face_eval_clamped(face->face, uv, nullptr, su, sv, nullptr, nullptr, nullptr);
}

}  // namespace

int metric_3d_to_uv(const process_face *face, int regularise, const double uv[2], const float tensor[6],
                    double m[3])
{
    double su[3], sv[3];
    if (uv_derivatives(face, regularise, uv, su, sv) != 0) {
        m[0] = 1e38, m[1] = 0.0, m[2] = 1e38;
        return 0;
    }
    // The six floats are the upper triangle by rows: xx, xy, xz, yy, yz, zz.
    const double T[3][3] = {{tensor[0], tensor[1], tensor[2]},
                            {tensor[1], tensor[3], tensor[4]},
                            {tensor[2], tensor[4], tensor[5]}};
    double tu[3], tv[3];
    for (int i = 0; i < 3; ++i) {
        tu[i] = T[i][0] * su[0] + T[i][1] * su[1] + T[i][2] * su[2];
        tv[i] = T[i][0] * sv[0] + T[i][1] * sv[1] + T[i][2] * sv[2];
    }
    // With T = 4 I (size 0.5), su = (2, 0, 0) and sv = (0, 3, 0) this gives (16, 0, 36). A step of
    // 1/4 in u then has metric length 1 and covers 0.5 in space. One mixed term is enough because
    // T is symmetric.
    m[0] = vec3_dot(su, tu);
    m[1] = vec3_dot(sv, tu);
    m[2] = vec3_dot(sv, tv);
    return 0;
}

int iso_size_to_uv_metric(const process_face *face, int regularise, const double uv[2], float h, double m[3])
{
    // The square is taken in float before widening, so a tiny h such as 1e-23 underflows to 0 and
    // gets the unbounded metric too.
    const double h2 = static_cast<double>(h * h);
    if (h2 == 0.0) {
        m[0] = 1e38, m[1] = 0.0, m[2] = 1e38;
        return 0;
    }
    double su[3], sv[3];
    if (uv_derivatives(face, regularise, uv, su, sv) != 0) {
        // Without tangents, uv is treated as a plane with orthogonal unit tangents, so the
        // requested size still has an effect.
        m[0] = 1.0 / h2, m[1] = 0.0, m[2] = 1.0 / h2;
        return 0;
    }
    m[0] = vec3_dot(su, su) / h2;
    m[1] = vec3_dot(su, sv) / h2;
    m[2] = vec3_dot(sv, sv) / h2;
    return 0;
}
