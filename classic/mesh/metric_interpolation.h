// Interpolation between two 3D metrics (xx, xy, xz, yy, yz, zz) of the
// classic mesher's anisotropic sizes.
#ifndef NORVANE_CLASSIC_MESH_METRIC_INTERPOLATION_H
#define NORVANE_CLASSIC_MESH_METRIC_INTERPOLATION_H

// The metric at fraction t between M1 (t = 0) and M2 (t = 1): with M = U^T U
// (U upper triangular, Cholesky), W = (1 - t) U1^-1 + t U2^-1 and the result
// (W^-1)^T W^-1, so that the sizes along every direction vary linearly.  A
// metric that is not positive definite is interpolated entry by entry.
void metric_interpolate(double t, const double m1[6], const double m2[6], double out[6]);

#endif
