// Point inversion onto a face: the least-squares step, the damped inversion
// with its best iterate, and the lighter inversion with a tangent matrix kept
// by the caller.
#include "common/face_invert.h"

#include <cmath>

#include "common/geom.h"
#include "common/vec3.h"

namespace {

// The box is widened by this fraction of its width on each side.
constexpr double kBoxMargin = 0.3;
// Derivatives whose squared norm reaches this do not start the tangent matrix.
constexpr double kHugeDerivative2 = 1e6;
// Damping factors tried, largest first, before the step is clamped.
constexpr double kDamping[4] = {0.2 * 5, 0.2 * 4, 0.2 * 3, 0.2 * 2};
// The step that replaces one that changes nothing in floating point.
constexpr double kNudgeU = 0.001, kNudgeV = -0.001;
// The limit of the lighter inversion, its tiny-step threshold and nudge.
constexpr int32_t kIterationLimit = 1000;
constexpr double kTinyStep = 1e-15;
constexpr double kTinyNudge = 0.01;

int surface_point(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    return norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// Adds (y - M s) s^T / scale to the tangent matrix M.
void broyden_update(double tangent[6], const double y[3], double du, double dv, double scale)
{
    for (int i = 0; i < 3; ++i) {
        const double residual = y[i] - (tangent[2 * i] * du + tangent[2 * i + 1] * dv);
        tangent[2 * i] += residual * du / scale;
        tangent[2 * i + 1] += residual * dv / scale;
    }
}

bool inside(const double uv[2], const double lo[2], const double hi[2])
{
    return uv[0] >= lo[0] && uv[0] <= hi[0] && uv[1] >= lo[1] && uv[1] <= hi[1];
}

void clamp(double uv[2], const double lo[2], const double hi[2])
{
    for (int k = 0; k < 2; ++k) uv[k] = std::fmin(std::fmax(uv[k], lo[k]), hi[k]);
}

// One iterate of the damped inversion: parameters, surface point, residual
// to the target and its squared norm.
struct iterate {
    double uv[2];
    double xyz[3];
    double r[3];
    double d;
};

void set_residual(iterate *it, const double target[3])
{
    vec3_sub(it->xyz, target, it->r);
    it->d = vec3_dot(it->r, it->r);
}

// The damped step from `from`: the largest fraction of (du, dv) that stays
// in the widened box, else the full step clamped into it.  Writes the new uv
// and the step actually taken.
void damped_step(const double from[2], double du, double dv, const double lo[2], const double hi[2],
                 double to[2], double step[2])
{
    for (double f : kDamping) {
        to[0] = from[0] + f * du;
        to[1] = from[1] + f * dv;
        if (inside(to, lo, hi)) {
            step[0] = f * du;
            step[1] = f * dv;
            return;
        }
    }
    to[0] = from[0] + du;
    to[1] = from[1] + dv;
    clamp(to, lo, hi);
    step[0] = to[0] - from[0];
    step[1] = to[1] - from[1];
}

// The parameter box: the caller's, or the surface's range.
int parameter_box(norvane_cad_face *face, const double *uv_min, const double *uv_max, double lo[2], double hi[2])
{
    if (uv_min) {
        lo[0] = uv_min[0];
        lo[1] = uv_min[1];
        hi[0] = uv_max[0];
        hi[1] = uv_max[1];
        return 0;
    }
    double urange[2], vrange[2];
    const int status = norvane_cad_face_get_surface_parametric_range(face, urange, vrange);
    if (status != 0) return status;
    lo[0] = urange[0];
    lo[1] = vrange[0];
    hi[0] = urange[1];
    hi[1] = vrange[1];
    return 0;
}

}  // namespace

int solve_tangent_least_squares(const double tangent[6], double ab[2], const double w[3])
{
    double x[2];
    if (!solve_tangent_least_squares_raw(tangent, x, w)) return 0;
    if (!std::isfinite(x[0]) || !std::isfinite(x[1])) return 0;
    ab[0] = x[0];
    ab[1] = x[1];
    return 1;
}

int velkor_face_invert_point(norvane_cad_face *face, const double target[3], double uv[2], double xyz[3],
                             double tolerance, const double *uv_min, const double *uv_max, double *best,
                             double *gain, int32_t max_steps, int stop_when_worse)
{
    iterate current = {{uv[0], uv[1]}, {0, 0, 0}, {0, 0, 0}, 0};
    double su[3], sv[3];
    int status = norvane_cad_face_surface(face, current.uv, current.xyz, su, sv, nullptr, nullptr, nullptr);
    if (status != 0) return status;
    set_residual(&current, target);
    const double d0 = current.d;

    double lo[2], hi[2];
    status = parameter_box(face, uv_min, uv_max, lo, hi);
    if (status != 0) return status;
    const double wide_lo[2] = {lo[0] - kBoxMargin * (hi[0] - lo[0]), lo[1] - kBoxMargin * (hi[1] - lo[1])};
    const double wide_hi[2] = {hi[0] + kBoxMargin * (hi[0] - lo[0]), hi[1] + kBoxMargin * (hi[1] - lo[1])};

    double tangent[6] = {1, 0, 0, 1, 0, 0};
    if (vec3_dot(su, su) < kHugeDerivative2 && vec3_dot(sv, sv) < kHugeDerivative2)
        for (int i = 0; i < 3; ++i) {
            tangent[2 * i] = su[i];
            tangent[2 * i + 1] = sv[i];
        }

    iterate best_iterate = current;
    for (int32_t steps = 0; current.d > tolerance && steps < max_steps; ++steps) {
        const double minus_r[3] = {-current.r[0], -current.r[1], -current.r[2]};
        double d[2];
        if (!solve_tangent_least_squares(tangent, d, minus_r)) return -1;
        if (current.uv[0] + d[0] == current.uv[0] && current.uv[1] + d[1] == current.uv[1]) {
            d[0] = kNudgeU;
            d[1] = kNudgeV;
        }
        iterate next;
        double step[2];
        damped_step(current.uv, d[0], d[1], wide_lo, wide_hi, next.uv, step);
        status = surface_point(face, next.uv, next.xyz);
        if (status != 0) {
            clamp(next.uv, lo, hi);
            status = surface_point(face, next.uv, next.xyz);
            if (status != 0) return status;
        }
        set_residual(&next, target);
        if (stop_when_worse && !(next.d < current.d)) break;
        if (next.d < best_iterate.d) best_iterate = next;
        const double s2 = step[0] * step[0] + step[1] * step[1];
        if (next.d <= tolerance || s2 == 0) break;
        double y[3];
        vec3_sub(next.r, current.r, y);
        broyden_update(tangent, y, step[0], step[1], s2);
        current = next;
    }
    uv[0] = best_iterate.uv[0];
    uv[1] = best_iterate.uv[1];
    xyz[0] = best_iterate.xyz[0];
    xyz[1] = best_iterate.xyz[1];
    xyz[2] = best_iterate.xyz[2];
    if (best) *best = best_iterate.d;
    if (gain) *gain = d0 - best_iterate.d;
    return 0;
}

int invert_face_point(double uv[2], norvane_cad_face *face, const double target[3], double tangent[6],
                      double tolerance, int32_t *counter)
{
    *counter = 0;
    double xyz[3], r[3];
    norvane_cad_face_check_point_parametric_range(face, uv, nullptr);
    int status = surface_point(face, uv, xyz);
    if (status != 0) return status;
    *counter = 1;
    vec3_sub(xyz, target, r);
    const double tolerance2 = tolerance * tolerance;
    if (vec3_dot(r, r) <= tolerance2) return 0;
    for (;;) {
        if (*counter >= kIterationLimit) return 0;
        const double minus_r[3] = {-r[0], -r[1], -r[2]};
        double d[2];
        if (!solve_tangent_least_squares(tangent, d, minus_r)) return -1;
        if (std::fabs(d[0]) < kTinyStep && std::fabs(d[1]) < kTinyStep) {
            d[0] += kTinyNudge;
            d[1] += kTinyNudge;
        }
        uv[0] += d[0];
        uv[1] += d[1];
        norvane_cad_face_check_point_parametric_range(face, uv, nullptr);
        status = surface_point(face, uv, xyz);
        if (status != 0) return status;
        double r_next[3];
        vec3_sub(xyz, target, r_next);
        if (vec3_dot(r_next, r_next) <= tolerance2) return 0;
        *counter += 1;
        double y[3];
        vec3_sub(r_next, r, y);
        const double s2 = d[0] * d[0] + d[1] * d[1];
        broyden_update(tangent, y, d[0], d[1], s2 > 0 ? s2 : 1.0);
        r[0] = r_next[0];
        r[1] = r_next[1];
        r[2] = r_next[2];
    }
}
