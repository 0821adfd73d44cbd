// The given point numbers across a rebuilt topology.  The point numbers the
// input gives to the curve ends name the host's CAD points (its vertex
// table); the topology steps replace them by numbers of their own (end
// numbers, loop counters, merged labels).  These two calls take the given
// numbers back where the geometry allows it, so that a point of the
// rebuilt model still names the CAD point it lies on.
#ifndef NORVANE_CLASSIC_MODEL_TOPO_GIVEN_POINTS_H
#define NORVANE_CLASSIC_MODEL_TOPO_GIVEN_POINTS_H

#include <cstdint>

#include "classicmodel/workspace.h"

// The given ends: per patch, the position and point number of each curve
// end, in patch, curve and end order.
struct given_points {
    double *xyz = nullptr;      // 3 per end
    int32_t *number = nullptr;  // per end
    int32_t *first = nullptr;   // ns + 2: the ends of patch is at first[is]..first[is + 1] - 1
    int32_t count = 0;
    int32_t largest = 0;        // the largest given number
};

// Records the curve ends as given (fine samplings in place); status 2 on
// allocation failure.
void note_given_points(tvw *w, given_points *p);

// Renumbers every curve end point: a point takes the smallest given number
// of the given ends of its patch at its position (within `topo_eps1`, at
// least 1e-9 of the model diagonal), when no other point took it first (in
// increasing order of the rebuilt numbers); the other points are numbered
// after the largest given number.  Non-positive numbers are left alone.
// Status 2 on allocation failure (the model unchanged).
void restore_given_points(tvw *w, const given_points *p);

void release_given_points(given_points *p);

#endif
