// Small inline operations on 3D vectors held as double[3].
//
// Every operation evaluates its sums left to right, component 0 first, so a
// result is the same bit for bit wherever the operation is used.
#ifndef NORVANE_COMMON_VEC3_H
#define NORVANE_COMMON_VEC3_H

#include <cfloat>
#include <cmath>

// The length of (x, y, z) without overflow or underflow in its squares: the
// plain square root when the sum of squares is a normal number, else the
// components scaled by the largest one first.
inline double vec3_length_of(double x, double y, double z)
{
    const double s = x * x + y * y + z * z;
    if (s >= DBL_MIN && s <= DBL_MAX) return std::sqrt(s);
    const double m = std::fmax(std::fabs(x), std::fmax(std::fabs(y), std::fabs(z)));
    if (!(m > 0.0) || std::isinf(m)) return s == 0.0 ? 0.0 : m + s;  // zero, infinite or NaN stays so
    x /= m;
    y /= m;
    z /= m;
    return m * std::sqrt(x * x + y * y + z * z);
}

inline double vec3_dot(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// out = a x b; out must not alias a or b.
inline void vec3_cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Norm and distance are safe for coordinates near the limits of doubles
// (vec3_length_of); the squared forms are not.
inline double vec3_norm(const double a[3]) { return vec3_length_of(a[0], a[1], a[2]); }

// out = a - b.
inline void vec3_sub(const double a[3], const double b[3], double out[3])
{
    out[0] = a[0] - b[0];
    out[1] = a[1] - b[1];
    out[2] = a[2] - b[2];
}

// a = -a.
inline void vec3_negate(double a[3])
{
    a[0] = -a[0];
    a[1] = -a[1];
    a[2] = -a[2];
}

// Squared distance and distance between the points a and b.
inline double vec3_dist2(const double a[3], const double b[3])
{
    const double x = a[0] - b[0], y = a[1] - b[1], z = a[2] - b[2];
    return x * x + y * y + z * z;
}

inline double vec3_dist(const double a[3], const double b[3])
{
    return vec3_length_of(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

#endif
