// Splitting of the patch boundary curves at imported points (module
// "sharesmo").
//
// A point imported onto a boundary curve, away from its ends, becomes a
// vertex of the classic model: its global curve is split in two at the
// point, in every patch where that global curve occurs, and a new global
// point joins the two parts.  In each patch the first part (from the patch
// curve's start to the point) stays at the curve's index and the second part
// is appended after the patch's curves; the first part's `partner` names the
// second.  The piece of the global curve from its start to the point keeps
// the old global number, the other piece takes the new one (`topo_iglocmax`
// + 1), whatever direction each patch runs the curve in.  The parts carry no
// sizes (`carte`) and no global point numbers (`iglopc`) until the curves
// are discretized again.
//
// Failures go only to the workspace's error record.  A refused split (a part
// of no length in the parameter domain, a failed allocation, curves whose
// ends disagree) changes nothing in the model.
#ifndef NORVANE_CLASSIC_MODEL_CURVE_SPLIT_H
#define NORVANE_CLASSIC_MODEL_CURVE_SPLIT_H

#include <cstdint>

#include "classicmodel/workspace.h"

// Splits global curve igloc at the point of each occurrence's 3D polyline
// nearest to xyz (never at the polyline's ends: a foot on an end moves to
// 0.001 of the end segment).  Each occurrence's direction is taken against
// the first occurrence (set_sens_parcours) and given to both parts.  The
// patch's node count (`nref2d`) and boundary node count (`npb`) grow by one
// per split occurrence.  Status 4 when no curve has `refc` igloc or an
// occurrence lacks its point arrays, 6 "zero length in parametric domain:
// ..." for a part of no uv length, 2 when memory runs out.
void insert_tsmo_point(tvw *w, int32_t igloc, const double xyz[3]);

// Walks the points of the imported curves `TI[1..tvs_glo.nti]` in order:
// points inside a patch (kind 3) are left alone; a point that is a curve end
// (by parameter in the "is_ic_t" import format, else within `topo_eps1` of
// the curve's first or last 3D point) becomes kind 0 or 1; any other point
// splits its curve (insert_tsmo_point) and becomes the end (kind 1) of the
// first part.  After each split the points on the two parts are kept valid:
// a later point beyond the first part's range, and an earlier point that
// was the old curve's end, move to the second part.  Stops at the first
// failure.
void insert_tsmo_points(tvw *w, tsmo_import *TI);

#endif
