// A point of a face's surface at which the meshers evaluate the surface and
// the sizes, with its evaluations cached until the point moves, and the
// helpers on anisotropic size records.
//
// A size record is nine floats: the first direction, the second direction
// (unit 3D vectors) and the three sizes (along the two directions and along
// their cross product).
//
// The record is the one the face size functions receive: they read its uv,
// its level and its cached derivatives, and may set bit 4 of its flags.
#ifndef NORVANE_PATCHMESH_SURFACE_POINT_H
#define NORVANE_PATCHMESH_SURFACE_POINT_H

#include <cstdint>

#include "norvane/cad.h"

// Cache flags of a surface point.
enum : uint32_t {
    SURFACE_POINT_XYZ = 1u,
    SURFACE_POINT_FIRST = 2u,
    SURFACE_POINT_SECOND = 4u,
    SURFACE_POINT_PHYSICAL_OVERRIDE = 16u,
    SURFACE_POINT_CACHE_BITS = 31u,  // cleared whenever the point moves
};

struct surface_point {
    double u, v;           // the point, in the face's own uv
    double x, y, z;        // cached point of the surface
    double su[3], sv[3];   // cached first derivatives
    double suu[3], suv[3], svv[3];  // cached second derivatives
    int32_t level;         // read and written by the face size functions
    double umin, vmin, umax, vmax;  // uv box of the face
    double du, dv;         // extents of the box
    norvane_cad_surface_function eval;
    void *eval_data;
    double du2, dv2;       // step values of the face
    uint32_t flags;
};

// Moves the point to (u, v): the cache is dropped and the level set to 0.
void surface_point_move(surface_point *p, double u, double v);

// xyz of the point (evaluated on first use and cached).  0, the evaluation's
// status, or -1 when the point has no evaluation function.
int surface_point_get_xyz(surface_point *p, double xyz[3]);

// Evaluates xyz and the first derivatives (order 0; order 1 adds the second
// ones) and caches them.  When the first derivatives are degenerate (their
// cross product vanishes) regular ones are searched at nearby points on up to
// 10 rings of 8 neighbours at steps of 0.01 du and 0.01 dv; `regular` tells
// whether the cached derivatives are regular.  A point without an evaluation
// function has no derivatives: status 0 and regular 0.
int surface_point_evaluate(surface_point *p, int order, int *regular);

// Su and Sv (cached; evaluated once with order 0).  Same statuses as
// surface_point_evaluate; `regular` may be null.
int surface_point_get_first_derivatives(surface_point *p, double su[3], double sv[3], int *regular);

// The size of a record along a unit direction: the first size when the three
// are equal, else 1/sqrt(sum((d.e_i / h_i)^2)).  Prints
// "Warning, wrong anisotropic definition\n" and gives 0 for a zero size or a
// non-positive sum.
double aniso_size_along(const float record[9], const double direction[3]);

// The symmetric tensor sum(e_i e_i^T / h_i^2), e3 = dir1 x dir2, as m11, m12,
// m13, m22, m23, m33.  0, or -1 when a size is 0.
int aniso_to_tensor(const float record[9], float tensor[6]);

#endif
