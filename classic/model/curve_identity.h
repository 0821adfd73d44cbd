// Curve identification: whether two patch curves with the same two end
// points are one curve of the model, and in which direction one runs along
// the other.
//
// Curves are named by patch and position (`TSMO[is].TC[ic]` of the
// workspace's block `tvs_glo`); their points are the packed `xyz` of the
// curve record and their lengths the last value of `s3d`.  Failures go to
// the workspace's error record (source "tavor_m").
#ifndef NORVANE_CLASSIC_MODEL_CURVE_IDENTITY_H
#define NORVANE_CLASSIC_MODEL_CURVE_IDENTITY_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Direction of curve B (patch is_b, curve ic_b) relative to curve A: 1 the
// same, -1 opposite, 0 not decided (A is a closed curve whose CAD edge is
// degenerated, or, with the session's `use_deprecated_lineic_mesher` on, a
// closed curve no longer than `topo_eps1`).  Open curves compare their first
// ends; closed curves the directions of their first and last segments at the
// common point.  When the two curves do not have the same two ends: status 4
// "set_sens_parcours: wrong iglope ..." and `*direction` is not written.
void set_sens_parcours(tvw *w, int32_t is_a, int32_t ic_a, int32_t is_b, int32_t ic_b, int32_t *direction);

// 1 when every interior point of the polyline Q (nQ points, packed xyz)
// lies within sqrt(d2) of the polyline P (nP points), in the order of P: the
// walk only moves forward on both.  A polyline Q of two points or fewer is
// always followed; a P of fewer than two points follows nothing else.
int32_t polyline_follows(const double *P, int32_t nP, const double *Q, int32_t nQ, double d2);

// 1 when curves A and B, with the same two ends, coincide within the
// setting `topo_eps2` each way (B is compared in A's direction and left as
// it was); 0 otherwise, also when their direction is not decided or
// set_sens_parcours fails (its error stays in the record).
int32_t topo_identical_curves(tvw *w, int32_t is_a, int32_t ic_a, int32_t is_b, int32_t ic_b);

// Numbers every patch curve afresh (`refc` 1..M in patch and curve order)
// and gives one number, the smallest of the class, to boundary curves
// (`typc` 1) with the same two ends that coincide (topo_identical_curves),
// the identification being transitive.  Only curves with the same pair of
// ends are compared, in the order of an all-pairs walk, so the numbers are
// those of that walk.  Status 2 when memory runs out.
void topo_curves_1(tvw *w);

#endif
