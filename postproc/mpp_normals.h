// Normals of the post-processor's triangles and quadrangles.
//
// Every normal of the post-processor is the direction of (b - a) x (c - a)
// for a triangle (a, b, c): the elements' corners are in the orientation of
// the output mesh, so the normal points to the front side of the element.
// The signed-volume and front-side tests of the intersection checks rely on
// that sign.  (The normals of common/geom.h point the other way; these
// wrappers turn them round.)
#ifndef NORVANE_POSTPROC_MPP_NORMALS_H
#define NORVANE_POSTPROC_MPP_NORMALS_H

#include "common/geom.h"
#include "common/vec3.h"

// n = (b - a) x (c - a) normalised; returns its norm (twice the area).  With
// a zero norm n holds the raw (zero) cross product.
double mpp_triangle_normal(const double a[3], const double b[3], const double c[3], double n[3]);

// The same unit normal: 1, or 0 for a degenerate triangle (n then holds the
// raw cross product).  Inline: the element normals of every pass come from
// it, one element after the other.
inline int mpp_triangle_unit_normal(const double a[3], const double b[3], const double c[3], double n[3])
{
    const int valid = triangle_unit_normal_3d(a, b, c, n);
    vec3_negate(n);
    return valid;
}

// The unit normal of the quadrangle c0 c1 c2 c3: the normalised sum of the
// unit normals of its corner triangles (c0, c1, c2), (c1, c2, c3),
// (c0, c1, c3), (c2, c3, c0).  1 with n; 0 when two of these normals are 60
// degrees or more apart (a dot product of at most 0.5), which includes a
// corner triangle without a normal, or when the sum vanishes.
int mpp_quad_unit_normal(const double c0[3], const double c1[3], const double c2[3], const double c3[3],
                         double n[3]);

#endif
