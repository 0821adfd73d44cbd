// Curve pairing by middles: two patch curves are copies of one boundary curve
// when the middle of each lies nearer to the other than to any other curve.
// The pair then gets one global curve number `refc` (that of the curve first
// in patch and curve order) and the end point numbers of one copy are mapped
// onto those of the other, matched by position.  Works without shared point
// numbers between patches.
#ifndef NORVANE_CLASSIC_MODEL_CURVE_PAIRING_H
#define NORVANE_CLASSIC_MODEL_CURVE_PAIRING_H

#include "classicmodel/workspace.h"

// Only boundary curves (`typc` 1) of at least two points that are not short
// closed curves (`refp1` = `refp2` and length at most `topo_eps1`) take part.
// The middle of a curve is its chord's midpoint for two points, else its
// point (np + 1) / 2; its nearest curve is the one with the strictly nearest
// segment, the first in patch and curve order among equals.  Curves without
// a candidate are reported "topo_curves_3: degenerated curve %d %d\n", curves
// whose nearest curve has another nearest "topo_curves_3: middle of curve %d
// %d is on %d %d, but middle of curve %d %d is on %d %d\n", at every
// verbosity level; neither is an error.  Status 2 when memory runs out.
void topo_curves_3(tvw *w);

#endif
