// Anisotropic size records (`aniso_size`: a frame dir1, dir2, dir1 x dir2 and
// one size per axis) and the operations every size module uses on them:
// conversion to and from a symmetric 3x3 metric tensor, the size along a
// direction, intersection and union of two records, the bounds of the
// parameter block, and the frame of a record along a CAD edge or wire.
//
// Metric tensors are six floats in one of two orders:
//   order A: xx, xy, xz, yy, yz, zz (written by aniso_to_tensor);
//   order B: xx, xy, yy, xz, yz, zz (the host's tensors; tensor_to_aniso).
// Everything is computed in double precision and stored in single precision.
// Nothing here allocates; every function may run on any thread.
#ifndef NORVANE_SIZING_ANISO_H
#define NORVANE_SIZING_ANISO_H

#include <cstdint>

#include "process/process.h"
#include "process/process_cad.h"

// The isotropic record of size s: frame (1, 0, 0), (0, 1, 0), three sizes s.
void aniso_set_isotropic(aniso_size *record, double s);

// sum(e_i e_i^T / h_i^2) in order A.  0, or -1 when a size is 0 (the tensor
// is then untouched).
int aniso_to_tensor(const aniso_size *record, float tensor[6]);

// The record of a tensor in order B: eigenvectors 1 and 2 as the frame,
// sqrt(1 / eigenvalue) as the sizes.  0, or -1 when the decomposition fails or
// an eigenvalue is not positive (the record may then hold its new frame and
// some sizes).
int tensor_to_aniso(const float tensor[6], aniso_size *record);

// The record's size along the unit direction d: the common size of an
// isotropic record, else 1 / sqrt(sum((d.e_i / h_i)^2)).  A record with a
// zero size, or whose quadratic form is not positive along d, is rejected:
// "Warning, wrong anisotropic definition\n" goes to the standard output
// (under the process's message lock when `params` is given, so that worker
// threads do not interleave) and the answer is 0.
double aniso_size_along(const aniso_size *record, const double d[3], const tarnel_process_params *params = nullptr);

// As aniso_size_along without the warning; *rejected (not null) tells
// whether the record was rejected.
double aniso_size_along_quiet(const aniso_size *record, const double d[3], int *rejected);

// The frame of a and, per axis, the smaller (larger) of a's size and b's size
// along that axis; then aniso_limit_ratio.  A b rejected by aniso_size_along
// constrains nothing: out keeps a's sizes.  out may be a or b.  Always 0.
int aniso_size_intersect(const tarnel_process_params *params, const aniso_size *a, const aniso_size *b,
                         aniso_size *out);
int aniso_size_union(const tarnel_process_params *params, const aniso_size *a, const aniso_size *b,
                     aniso_size *out);

// Sizes above min(h) / anisotropic_ratio come down to it (nothing when the
// ratio is 0).
void aniso_limit_ratio(const tarnel_process_params *params, aniso_size *record);

// Every size into [min_size, max_size] (below the minimum: the minimum, else
// above the maximum: the maximum), then aniso_limit_ratio.
void aniso_clamp(const tarnel_process_params *params, aniso_size *record);

// dir1 and dir2 of `record` at parameter t along a CAD edge (one of its face
// edge records) or a wire (exactly one given): the unit tangent of the
// support polyline and a unit normal to it.  A degenerated edge, or neither
// given, gets (1, 0, 0), (0, 1, 0).  0, or -1 when the polyline has no
// direction (the record is then untouched).  The sizes are not touched.
int aniso_curve_frame(const process_face_edge *edge, const process_wire *wire, double t, aniso_size *record);

// The unit normal that the frames take for a unit direction e: (1, 0, 0)
// when e.x = 0, else (0, 1, 0) when e.y = 0, else (0, 0, 1) when e.z = 0,
// else (0, -e.z, e.y) normalised.  0, or -1 for a zero normal.
int aniso_normal_of(const double e[3], double n[3]);

// Eigen decomposition of the symmetric matrix (a00, a01, a02, a11, a12, a22):
// values and unit eigenvectors (vectors[k] for values[k]).  The kind: 0
// failure, 1 distinct values (or a diagonal matrix), 2 values 1 and 2 equal,
// 3 a triple value.
int sym3_eigen(const double a[6], double values[3], double vectors[3][3]);

// Real roots of x^3 + c2 x^2 + c1 x + c0 (c = {c0, c1, c2}).  The kind: 0 no
// three real roots found, 1 three simple roots, 2 roots 1 and 2 double, 3 a
// triple root.
int cubic_real_roots(const double c[3], double roots[3]);

#endif
