// The preparation pass of the post-processor and the element quality.
//
// The pass runs once, after a builder filled the context and before any
// operator: it snaps the vertices that lie on CAD vertices and curves onto
// their exact positions, computes the boxes and tolerances of the faces, and
// builds what every operator reads (vertex adjacency, unmatched sides,
// element qualities, the required-entity summary, the periodic maps, the
// bounding box).  Each derived structure has a readiness bit in
// `option_flags`; a step runs only while its bit is clear, and the operators
// keep the structures up to date afterwards.
#ifndef NORVANE_POSTPROC_MPP_PREPARE_H
#define NORVANE_POSTPROC_MPP_PREPARE_H

#include "postproc/mpp_context.h"

// 4 sqrt(3): the triangle quality of an equilateral triangle is 1.
constexpr double MPP_TRIANGLE_QUALITY_FACTOR = 6.928203230275509;
// The inverse of the corner-triangle quality of a square: the square has
// quadrangle quality 1.
constexpr double MPP_QUAD_QUALITY_FACTOR = 1.3938468501173518;

// The pass: face boxes, face element counts, snapping, then the steps.  0,
// -1 (a face edge without support vertices), -5 or a core library status.
int mpp_prepare(mpp_context *ctx);

// The derived structures only, each while its readiness bit is clear: 0 or
// -5.
int mpp_prepare_steps(mpp_context *ctx);

// The steps; 0 or -5.
int mpp_snapshot_location_counts(mpp_context *ctx);
int mpp_build_adjacency(mpp_context *ctx);
int mpp_mark_unmatched_sides(mpp_context *ctx);
int mpp_compute_qualities(mpp_context *ctx);
int mpp_check_required(mpp_context *ctx);
int mpp_build_periodic_maps(mpp_context *ctx);
int mpp_compute_bounding_box(mpp_context *ctx);

// Shape qualities in [0, 1] for valid shapes: 4 sqrt(3) area / (perimeter x
// longest side) for a triangle (0 when that denominator is 0), the worst of
// the four corner triangles (0-1-2, 1-2-3, 2-3-0, 3-0-1) scaled so that the
// square has 1 for a quadrangle.
double mpp_triangle_shape_quality(const double a[3], const double b[3], const double c[3]);
double mpp_quad_shape_quality(const double a[3], const double b[3], const double c[3], const double d[3]);

// Recomputes, stores and returns the quality of a live triangle or
// quadrangle; returns the stored value of any other element.
double mpp_element_quality(mpp_context *ctx, uint32_t element);

#endif
