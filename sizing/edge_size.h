// Sizes and metrics along CAD edges (through one of their face edge
// records), along wires and at CAD vertices, and the metric at the nodes of
// the line meshes of face edges and wires.
//
// They mirror the face rules with curve geometry: the geometric size follows
// the curvature of the curve in space and the curve chord factor (no chordal
// error on curves); the physical size follows the global physical size or
// the host's size functions on edges (isotropic, and along / across), at 3D
// points (wires) and at CAD points (vertices).  An anisotropic record takes
// the frame of the curve (aniso_curve_frame).
//
// t is the curve parameter; uv the point's parameters on the face edge's
// face, or null to have them evaluated on the edge's pcurve; xyz the point's
// coordinates.  Every function returns 0 or the status of the failing core
// or host call (-1 where said); the isotropic sizes start at max_size.
#ifndef NORVANE_SIZING_EDGE_SIZE_H
#define NORVANE_SIZING_EDGE_SIZE_H

#include "process/process.h"
#include "process/process_cad.h"

// The integral of 1/h per unit length of a size varying linearly from h1 to
// h2: ln(h2 / h1) / (h2 - h1), or its first-order expansion when the two
// sizes are within a relative 1e-10.
double inverse_size_integral_linear(double h1, double h2);

// Core edge property that keeps an edge at the maximum size.
#define SIZING_EDGE_PROPERTY_MAX_SIZE 32

// The radius of curvature of the edge's space curve at t (1 / min_curvature
// for a degenerated edge or a vanishing tangent; +infinity with no curvature
// floor).
int edge_curvature_radius(const process_face_edge *edge, double t, const double uv[2], double *radius);

int edge_geometric_size(const process_face_edge *edge, double t, const double uv[2], double *h);
int edge_physical_size(const process_face_edge *edge, double t, const double uv[2], double *h);
int edge_size_at(const process_face_edge *edge, double t, const double uv[2], double *h);
int edge_geometric_metric(const process_face_edge *edge, double t, const double uv[2], aniso_size *record);
int edge_physical_metric(const process_face_edge *edge, double t, const double uv[2], aniso_size *record);
int edge_metric_at(const process_face_edge *edge, double t, const double uv[2], aniso_size *record);

// The geometric forms return -1 where the wire's tangent vanishes.
int wire_geometric_size(const process_wire *wire, double t, const double xyz[3], double *h);
int wire_physical_size(const process_wire *wire, double t, const double xyz[3], double *h);
int wire_size_at(const process_wire *wire, double t, const double xyz[3], double *h);
int wire_geometric_metric(const process_wire *wire, double t, const double xyz[3], aniso_size *record);
int wire_physical_metric(const process_wire *wire, double t, const double xyz[3], aniso_size *record);
int wire_metric_at(const process_wire *wire, double t, const double xyz[3], aniso_size *record);

// The size at a CAD vertex from the host's point functions (local modes
// only), bounded by the block's sizes; the status of the last call made.
int vertex_size_at(const tarnel_process_params *params, const process_vertex *vertex, double *h);

// The metric at node i of the line mesh of a face edge: the edge's metric
// intersected with the face metric of every face that holds the CAD edge (at
// the matching node of its own line mesh) and with the two line backmap
// samples ma and mb that enclose the node.
int edge_node_metric(const process_face_edge *edge, int32_t i, const aniso_size *ma, const aniso_size *mb,
                     aniso_size *out);
// The same for a wire: the wire's metric and the two samples.
int wire_node_metric(const process_wire *wire, int32_t i, const aniso_size *ma, const aniso_size *mb,
                     aniso_size *out);

#endif
