// Small host callbacks for the CAD model's unit tests: planes, a cylinder,
// straight and circular pcurves, and a surface that records what it was
// asked for.  Header only; every user data record lives in the test.
#ifndef NORVANE_TESTS_SUPPORT_CAD_CALLBACKS_H
#define NORVANE_TESTS_SUPPORT_CAD_CALLBACKS_H

#include <cmath>
#include <cstring>

#include "norvane/cad.h"

namespace nvtest {

inline void set3(double *out, double x, double y, double z)
{
    if (!out) return;
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// S(u, v) = origin + u du + v dv.
struct plane {
    double origin[3];
    double du[3];
    double dv[3];
};

inline int plane_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                         double suv[3], double svv[3], void *user_data)
{
    const auto *p = static_cast<const plane *>(user_data);
    if (xyz)
        for (int k = 0; k < 3; ++k) xyz[k] = p->origin[k] + uv[0] * p->du[k] + uv[1] * p->dv[k];
    if (su) std::memcpy(su, p->du, sizeof p->du);
    if (sv) std::memcpy(sv, p->dv, sizeof p->dv);
    set3(suu, 0, 0, 0);
    set3(suv, 0, 0, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

inline plane xy_plane() { return plane{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}; }

// S(u, v) = (r cos u, r sin u, v) with its derivatives, any u.
struct cylinder {
    double radius;
};

inline int cylinder_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                            double suv[3], double svv[3], void *user_data)
{
    const double r = static_cast<const cylinder *>(user_data)->radius;
    const double c = std::cos(uv[0]);
    const double s = std::sin(uv[0]);
    set3(xyz, r * c, r * s, uv[1]);
    set3(su, -r * s, r * c, 0);
    set3(sv, 0, 0, 1);
    set3(suu, -r * c, -r * s, 0);
    set3(suv, 0, 0, 0);
    set3(svv, 0, 0, 0);
    return 0;
}

// A non-linear surface with distinct second derivatives:
// S(u, v) = (u, v, u^2 v + 3 u v^2).
inline int saddle_surface(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                          double suv[3], double svv[3], void *)
{
    const double u = uv[0];
    const double v = uv[1];
    set3(xyz, u, v, u * u * v + 3 * u * v * v);
    set3(su, 1, 0, 2 * u * v + 3 * v * v);
    set3(sv, 0, 1, u * u + 6 * u * v);
    set3(suu, 0, 0, 2 * v);
    set3(suv, 0, 0, 2 * u + 6 * v);
    set3(svv, 0, 0, 6 * u);
    return 0;
}

// Records the outputs it was asked for, then evaluates the xy plane; fails
// when `fail` is set (after scribbling on every output).
struct recording_surface {
    int calls;
    int fail;
    bool asked[7];  // xyz, su, sv, suu, suv, svv, user data seen
};

inline int recording_surface_function(const double uv[2], double xyz[3], double su[3], double sv[3],
                                      double suu[3], double suv[3], double svv[3], void *user_data)
{
    auto *r = static_cast<recording_surface *>(user_data);
    ++r->calls;
    double *outs[6] = {xyz, su, sv, suu, suv, svv};
    for (int k = 0; k < 6; ++k) r->asked[k] = outs[k] != nullptr;
    r->asked[6] = true;
    if (r->fail) {
        for (double *out : outs) set3(out, 99, 99, 99);
        return 7;
    }
    plane p = xy_plane();
    return plane_surface(uv, xyz, su, sv, suu, suv, svv, &p);
}

// uv = a + t (b - a), t in [0, 1].
struct line2 {
    double a[2];
    double b[2];
};

inline int line_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const auto *l = static_cast<const line2 *>(user_data);
    for (int k = 0; k < 2; ++k) {
        if (uv) uv[k] = l->a[k] + t * (l->b[k] - l->a[k]);
        if (duv) duv[k] = l->b[k] - l->a[k];
        if (d2uv) d2uv[k] = 0.0;
    }
    return 0;
}

// uv = center + radius (cos t, sin t), t in [0, 2 pi].
struct circle2 {
    double center[2];
    double radius;
};

inline int circle_pcurve(double t, double uv[2], double duv[2], double d2uv[2], void *user_data)
{
    const auto *c = static_cast<const circle2 *>(user_data);
    const double r = c->radius;
    if (uv) {
        uv[0] = c->center[0] + r * std::cos(t);
        uv[1] = c->center[1] + r * std::sin(t);
    }
    if (duv) {
        duv[0] = -r * std::sin(t);
        duv[1] = r * std::cos(t);
    }
    if (d2uv) {
        d2uv[0] = -r * std::cos(t);
        d2uv[1] = -r * std::sin(t);
    }
    return 0;
}

}  // namespace nvtest

#endif
