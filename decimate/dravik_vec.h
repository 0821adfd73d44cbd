// A 3D vector by value, for the geometry of the decimation module's
// operators (curves, relocation, angles): the sums evaluate component by
// component, left to right.
#ifndef NORVANE_DECIMATE_DRAVIK_VEC_H
#define NORVANE_DECIMATE_DRAVIK_VEC_H

#include <cmath>

#include "decimate/dravik.h"

struct dravik_vec {
    double x, y, z;
};

inline dravik_vec operator+(dravik_vec a, dravik_vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline dravik_vec operator-(dravik_vec a, dravik_vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline dravik_vec operator*(double s, dravik_vec a) { return {s * a.x, s * a.y, s * a.z}; }
inline double dot(dravik_vec a, dravik_vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline dravik_vec cross(dravik_vec a, dravik_vec b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline double norm(dravik_vec a) { return std::sqrt(dot(a, a)); }
// a / |a|, or a itself when it is zero.
inline dravik_vec unit_or_same(dravik_vec a)
{
    const double l = norm(a);
    return l > 0.0 ? (1.0 / l) * a : a;
}
inline dravik_vec position(const dravik_mesh *m, int32_t v) { return {m->vx[v].x, m->vx[v].y, m->vx[v].z}; }
inline void to_array(dravik_vec a, double out[3]) { out[0] = a.x, out[1] = a.y, out[2] = a.z; }

#endif
