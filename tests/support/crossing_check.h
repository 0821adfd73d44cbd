// Checks of a surface mesh for what crosses, made the slow sure way: every
// pair of triangles, with exact orientation predicates (a floating filter
// first, an exact expansion where it cannot decide).
#ifndef NORVANE_TESTS_SUPPORT_CROSSING_CHECK_H
#define NORVANE_TESTS_SUPPORT_CROSSING_CHECK_H

#include <cstdint>

#include "norvane/mesh.h"

namespace nvtest {

// The sign (-1, 0, 1) of the determinant of (a - d, b - d, c - d), exactly.
int exact_orient3d(const double a[3], const double b[3], const double c[3], const double d[3]);

// Whether triangles (a, b, c) and (d, e, f) cross: a side of one passes
// through the open interior of the other, its ends strictly on either side
// of that triangle's plane.  Triangles that only touch (a corner or a side
// on the other, coplanar ones) do not cross.
bool triangles_cross_exactly(const double *const a[3], const double *const b[3]);

struct crossing_census {
    int32_t crossing_pairs = 0;  // pairs of output triangles that cross
    int32_t inverted = 0;        // triangles turned against every neighbour of their tag
};

// Over every pair of the mesh's triangles.
crossing_census census_of(norvane_mesh *mesh);

}  // namespace nvtest

#endif
