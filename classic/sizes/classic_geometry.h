// Curvature and geometric sizes on the patches of the classic model.
//
// A point of patch `is` is given by its (u, v) and, when it is a boundary
// vertex or point of the patch mesh, by its number `ip` (below 1: none).
// Where the surface derivatives are degenerate (a pole, a collapsed side) a
// regular point is looked for along the patch's boundary curves.  The
// patch's CAD face is `services->face_table[TSMO[is].refs]`.
//
// The anisotropic size record (a frame) is ten doubles: d1 (3, unit first
// direction), d2 (3, unit second direction), r1, r2 (the curvature radii
// along them), h1, h2 (the sizes along them); the size across the surface
// is h1, and h1 = h2 marks an isotropic record.
#ifndef NORVANE_CLASSIC_SIZES_CLASSIC_GEOMETRY_H
#define NORVANE_CLASSIC_SIZES_CLASSIC_GEOMETRY_H

#include <cstdint>

#include "classicmodel/workspace.h"

struct kvtms_classic_hooks;  // domainmesh/kvtms_sizes.h

// Layout of a frame of ten doubles.
constexpr int tvs_frame_size = 10;
constexpr int tvs_frame_d1 = 0;
constexpr int tvs_frame_d2 = 3;
constexpr int tvs_frame_r1 = 6;
constexpr int tvs_frame_r2 = 7;
constexpr int tvs_frame_h1 = 8;
constexpr int tvs_frame_h2 = 9;

// 1 when the first fundamental form (E, F, G) is degenerate, else 0.
int first_form_degenerate(double E, double F, double G);

// Derivatives at a regular point as near as possible to uv (first the
// `centering` move towards the centre of the patch's uv box, then a march
// along a boundary curve in steps of 1 % of its length).  `curve` and `t`
// receive the boundary curve and its parameter where a regular point was
// found (0 and 0 when none), uv_used the parameters finally used; the
// second-derivative outputs may be null.  A failed evaluation sets code 1 in
// the error record.
void find_regular_surf1(tvw *w, int32_t is, int32_t ip, const double uv[2], int32_t *curve, double *t,
                        double uv_used[2], double su[3], double sv[3], double suu[3], double suv[3], double svv[3]);

// Principal curvatures (kappa) and, in the anisotropic mode (`hgeo_flag`
// 10 or more), their parameter-space directions; `kappamin` in both
// directions where the derivatives cannot be evaluated (the error code is
// then cleared).  Every output must be given.
void find_regular_kappa(tvw *w, int32_t is, int32_t ip, const double uv[2], int32_t *curve, double *t,
                        double uv_used[2], double su[3], double sv[3], double suu[3], double suv[3], double svv[3],
                        double dir1[2], double dir2[2], double kappa[2]);

// 1 / max(kappamin, |kappa[0]|, |kappa[1]|) (infinite when all are 0).
void min_curvature_radius(tvw *w, int32_t is, int32_t ip, const double uv[2], double *r);

// The chord whose sagitta is d on a circle of radius r: hgeomax for d <= 0,
// 2 sqrt((2r - d) d) for d <= r, else 2d.
double chord_length_from_sagitta(const tvw *w, double r, double d);

// The anisotropic geometric size record at uv (see above).
void set_hgeos_aniso(tvw *w, int32_t is, int32_t ip, const double uv[2], double frame[tvs_frame_size]);

// The classic physical size at uv on the face of index `face` (by
// `hphy_flag`; -1.0 with a message for an unknown flag).
void set_hphys(tvw *w, int32_t face, const double uv[2], double *h);

// The classic isotropic geometric size at uv (by `hgeo_flag`; -1.0 and
// code 4 for a flag other than 0, 1, 2).
void set_hgeos(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h);

// Fills the size members of the domain meshers' classic hooks (set_hphys,
// set_hgeos, set_hgeos_aniso, find_regular_surf1, find_regular_kappa) with
// the functions above; the other members are left as they are.
void tvs_fill_size_hooks(kvtms_classic_hooks *hooks);

#endif
