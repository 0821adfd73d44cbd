// Distances between a point and the polyline of an edge or wire record, and
// whether two edge records run along each other: the measures the topology
// steps use to find the record a point projects on and the records that
// double each other.
//
// Every distance is squared: Euclidean in 3D on the x, y, z of the points, or
// in the face's parameter plane on u, v.  Only the valid points
// (first..last) of a record count.
#ifndef NORVANE_CADPREP_VELKOR_DISTANCE_H
#define NORVANE_CADPREP_VELKOR_DISTANCE_H

#include <cstdint>

#include "cadprep/model/velkor_model.h"

// The squared distance from `point` to the nearest segment of the record's
// polyline (the earlier segment on equal distances), with the foot's
// parameter on that segment (0 at its first point, 1 at its second) and the
// segment's first point index.  Beyond `max`: infinity, foot 0, segment 0.
// A record of one valid point gives the squared distance to it, foot 0 and
// segment 0, whatever `max` is; one without a valid point gives infinity.
double velkor_edge_point_distance(const double point[3], const velkor_edge *edge, double max, double *foot,
                                  int32_t *segment);
double velkor_wire_point_distance(const double point[3], const velkor_wire *wire, double max, double *foot,
                                  int32_t *segment);
// The same in the face's parameter plane, `point` being a (u, v) pair.
double velkor_edge_point_distance_uv(const double point[2], const velkor_edge *edge, double max, double *foot,
                                     int32_t *segment);

// 1 when every interior point of each record lies within `tolerance` (a
// squared distance) of the other's 3D polyline, else 0.  `orientation` is 1
// when the records run the same way (velkor_curve_orientation), anything
// else when they run opposite ways.  Each interior point is measured by a
// march along the other polyline that never goes back, so that a record that
// runs back and forth along the other is not mistaken for it.  Writes the
// largest squared distance met and their mean; a result of 0 decided on the
// first record's points leaves the sum of that pass in `mean`.  Two records
// without interior points are close (largest and mean 0).  An infinite
// tolerance makes it a pure measure.
int velkor_curves_close(const velkor_edge *a, const velkor_edge *b, double tolerance, int orientation,
                        double *largest, double *mean);
// The same in the parameter plane, for two records of one face.
int velkor_curves_close_uv(const velkor_edge *a, const velkor_edge *b, double tolerance, int orientation,
                           double *largest, double *mean);

#endif
