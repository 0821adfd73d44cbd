// Interpolation between two 3D metrics.
#include "classic/mesh/metric_interpolation.h"

#include <cmath>

namespace {

constexpr int terms = 6;

// Upper triangular factor u (row-major 3 x 3) of m = u^T u; false when m is
// not positive definite.
bool cholesky(const double m[terms], double u[9])
{
    const double a11 = m[0], a12 = m[1], a13 = m[2], a22 = m[3], a23 = m[4], a33 = m[5];
    if (!(a11 > 0.0)) return false;
    const double u11 = std::sqrt(a11), u12 = a12 / u11, u13 = a13 / u11;
    const double d2 = a22 - u12 * u12;
    if (!(d2 > 0.0)) return false;
    const double u22 = std::sqrt(d2), u23 = (a23 - u12 * u13) / u22;
    const double d3 = a33 - u13 * u13 - u23 * u23;
    if (!(d3 > 0.0)) return false;
    const double u33 = std::sqrt(d3);
    const double r[9] = {u11, u12, u13, 0.0, u22, u23, 0.0, 0.0, u33};
    for (int k = 0; k < 9; ++k) u[k] = r[k];
    return true;
}

// The inverse of an upper triangular u with a non-zero diagonal.
void invert_upper(const double u[9], double v[9])
{
    v[0] = 1.0 / u[0];
    v[4] = 1.0 / u[4];
    v[8] = 1.0 / u[8];
    v[1] = -u[1] * v[4] * v[0];
    v[5] = -u[5] * v[8] * v[4];
    v[2] = -(u[1] * v[5] + u[2] * v[8]) * v[0];
    v[3] = v[6] = v[7] = 0.0;
}

}  // namespace

void metric_interpolate(double t, const double m1[6], const double m2[6], double out[6])
{
    double u1[9], u2[9];
    if (!cholesky(m1, u1) || !cholesky(m2, u2)) {
        for (int k = 0; k < terms; ++k) out[k] = (1.0 - t) * m1[k] + t * m2[k];
        return;
    }
    double v1[9], v2[9], wm[9], wi[9];
    invert_upper(u1, v1);
    invert_upper(u2, v2);
    for (int k = 0; k < 9; ++k) wm[k] = (1.0 - t) * v1[k] + t * v2[k];
    invert_upper(wm, wi);
    // (W^-1)^T W^-1 = wi^T wi
    const int rows[terms][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int k = 0; k < terms; ++k) {
        const int a = rows[k][0], b = rows[k][1];
        double s = 0.0;
        for (int r = 0; r < 3; ++r) s += wi[3 * r + a] * wi[3 * r + b];
        out[k] = s;
    }
}
