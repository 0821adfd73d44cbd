// Small helpers shared by the curve discretization, the patch boundaries and
// the patch meshing of the classic core mesher.
#ifndef NORVANE_CLASSIC_MESH_MESH_COMMON_H
#define NORVANE_CLASSIC_MESH_MESH_COMMON_H

#include <cstdint>

#include "classicmodel/workspace.h"

// h when it is positive and finite, else `hgeomin` (1e-6 of the model's
// diagonal when `hgeomin` is not positive either).
double tvs_valid_size(tvw *w, double h);

// For a[1..n] non-decreasing: low with a[low] <= s < a[low + 1] by bisection
// between 1 and n (1 when n < 2).
int32_t tvs_locate(const double *a, int32_t n, double s);

// True for the full quadrangle element names "q1.1" and "q2.1".
bool tvs_full_quadrangles(const char *element);

#endif
