// The classic core input and the classic path's curves and curve sizes: the
// session's CAD model read once into the numbering tables of the services
// record (`w->services->tables`) and into one patch record per CAD face in
// the workspace (`TSMO`); the small CAD access functions of the classic core
// mesher; the global curves built from the classic line mesher's chains; and
// the sizes that the classic line mesher reads along face edges and wires.
//
// Every function takes the workspace first and reaches the computation's
// data through `w->services` (classic/tvs_services.h): the CAD and discrete
// CAD models, the numbering tables and the host's size callbacks, the line
// mesher context.  Messages go through the workspace's message hooks.
#ifndef NORVANE_CLASSIC_INPUT_CLASSIC_INPUT_H
#define NORVANE_CLASSIC_INPUT_CLASSIC_INPUT_H

#include <cstdint>

#include "process/geometric_size.h"

struct tvw;       // classicmodel/workspace.h
struct dcm_wire;  // linemesh/dcm.h
struct tvs_services;  // classic/tvs_services.h

// ---- Core input -----------------------------------------------------------------

// Reads `w->services->cad` into the numbering tables of `w->services->tables`
// and the patch array of the workspace.  Faces are numbered 1..F in CAD
// order (patch i is face i); edge numbers go to distinct CAD edges in order
// of first use (a later use whose edge has a given discretization or the
// fixed property becomes the edge's handle); vertex numbers to distinct CAD
// points in order of first use (an id of 0 gets a new number at every use).
// Then the periodicity step.  The view fields of the services (face and
// edge tables, point ids and tags, discrete CAD) are pointed at the tables.
// 0; -1 without services, tables or CAD model, and for a local element
// generation without a map (with its warning); -5 when memory runs out
// (message -3000 "Not enough memory\n"); a failing core call's status.
// What was built stays for tarnel_free_core_input.
int tarnel_build_core_input(tvw *w);

// Releases the patch array (after tvs_free released its records) and the
// numbering tables of an earlier build, with their maps.
void tarnel_free_core_input(tvw *w);

// The coorientation (+1 / -1) of the edge with edge number *edge_number in
// patch *face into *coorientation: the first position of the face whose CAD
// edge has that number, looked up in the coorientation map.  A face without
// that edge writes nothing; a pair missing from the map records error 98 in
// the workspace's error record and writes nothing.
void tarnel_face_edge_find(tvw *w, int32_t *face, int32_t *edge_number, int32_t *coorientation);

// The host's isotropic edge size (size-map kind 2) for the CAD edge at
// *position of patch *face at parameter *t: *size is replaced by a positive
// answer; a non-zero status of the host is returned and *size kept.  A
// missing function keeps *size and gives 0.
int tarnel_edge_size_callback(tvw *w, int32_t *face, int32_t *position, double *t, double *size);

// ---- Global curves from the line mesher ------------------------------------------------

// When the CAD edge of patch curve (is, ic) has a given discretization in the
// discrete CAD, the global curve of that patch curve takes its arc-length
// positions (`s3d`, `np`) and is marked given: 1.  0 otherwise or when a
// query or an allocation fails.
int tarnel_import_edge_discretization(tvw *w, int32_t is, int32_t ic);

// Builds the global curves `C3D` from the chains of the line mesher context
// (one per global curve, from its first use), their sizes `carte`, the
// global point numbers and the patch curves `TC2D`.  0, -1 (no context, an
// inconsistent curve numbering: error record code 4, or an error recorded by
// the size functions), -5.
int create_mc3d_dcad(tvw *w);

// The sizes `carte` of the global curve of patch curve (is, ic), which is not
// given; failures go to the workspace's error record.
void set_carte_mc3d(tvw *w, int32_t is, int32_t ic);

// The sizes `carte` of every given global curve from the lengths of its end
// segments and its segments; failures go to the workspace's error record.
void set_carte_imported(tvw *w);

// ---- Curve sizes for the line mesher ----------------------------------------------------

// The line mesher's tables of periodic curves (null without periodicity)
// and the joint edge groups of periodic edges.  0, -1, -5.
int tarnel_line_mesh_curve_tables(tvw *w);
int tarnel_build_curve_tables(tvw *w);

// The size integrals of every face edge (from its global curve's first use)
// and then the wire sizes.  0, -1, -5 or a host callback's status.
int tarnel_set_curve_sizes(tvw *w);

// Wire sizes at the support vertices (first run) and at the chain points of
// the earlier run (later runs).  0, -1, -5 or a host callback's status.
int set_hphyc_wires(tvw *w);
int set_hphyc_lines(tvw *w);

// The geometric size at parameter t of a wire, with the wire's geometric
// record or null.  0 or -1 (unknown `hgeo_flag`, with its text in the error
// record; a degenerate derivative).
int set_hgeoc_lines(tvw *w, dcm_wire *wire, const geometric_size_record *record, double t, double *size);

// Two rounds of gradation along every wire, each followed by the unification
// of the sizes at shared wire ends.  0 or the first failing status.
int tarnel_grade_wire_sizes(tvw *w);

// Lowers the background sizes at the wire ends to the wires' end sizes
// (isotropic `backmap`; anisotropic `backmap_aniso` of the background
// patches).  0 or -1.
int tarnel_impose_curve_sizes(tvw *w);
int tarnel_impose_curve_sizes_aniso(tvw *w);

// ---- The curve stage of a meshing pass on the line mesher ------------------------

// With the line mesher context of the services: dcm_classic_build,
// tarnel_line_mesh_curve_tables, tarnel_set_curve_sizes, dcm_classic_run
// and create_mc3d_dcad, stopping at the first non-zero status, which is
// returned; a -5 leaves error code 2 in the workspace's error record, any
// other failure code 1 (an error already recorded stays).  -1 without a
// context.
int tarnel_line_mesher_curves(tvw *w);

// Points the line mesher hooks of `w->services` at the functions above and
// at the wires of its line mesher context (the imposition of the wire end
// sizes, the later runs' wire sizes, the given discretizations, the free
// wires of the volume gradation), with the workspace as their user pointer.
void tarnel_attach_line_curve_services(tvw *w);

#endif
