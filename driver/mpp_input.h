// The post-processing context built from the default path's result: the
// process CAD model that the meshing driver left becomes an `mpp_context`.
//
// Every node of the model's node table becomes a context vertex (same
// order: vertex id = node + 1) with its coordinates, tag, periodic id and
// constraint level; every place where a vertex lies on the CAD model (a face
// with its (u, v), an edge or a wire with its curve parameter, a CAD vertex,
// a polygonal face corner) a vertex location; the line meshes of CAD edges
// and wires become context edges with their locations; the kept elements of
// the face meshes and the polygonal faces become context elements with their
// locations.  A face that failed to mesh contributes no face locations, edges
// or elements; its boundary edges come from the other faces that use them.
// The host's post-processing parameters (values, option bits, callbacks) are
// the caller's to set.
//
// Constraint levels: 3 for required extremities, embedded face points, given
// discretizations and polygonal faces; 2 for edges with an imposed number of
// points and their end vertices; 1 for CAD edges with the required property;
// 0 otherwise.
#ifndef NORVANE_DRIVER_MPP_INPUT_H
#define NORVANE_DRIVER_MPP_INPUT_H

#include "postproc/mpp_context.h"
#include "process/process.h"

// Readies the process CAD model for the filling: with a debug directory (null:
// none), the debug dump of the model mesh ("<debug_directory>/tmg_bmpp.mesh");
// for a periodic model, the periodic node ids (periodic_node_correspondence
// of the meshing driver).  0, -1 without a process or for a directory too
// long, -5, or a core library status.
int tarnel_mpp_input_prepare(tarnel_process *process, const char *debug_directory);

// Fills the context from the process CAD model, with the periodic ids of the
// nodes as the periodicity model holds them (`node_periodic_id`, one per
// model node; a periodic model needs it), on tarnel_process_thread_count
// threads (stored in the context's thread_count).  The elements of a face
// whose mesh is its periodic class's shared one get the class's element ids:
// the k-th element of every such face of a class the same id.  -1 without a
// process, for a periodic model without node ids, for an element that is
// neither a triangle nor a quadrangle, for periodic edges whose line meshes
// do not match, and for edge uses whose line meshes do not run through the
// same nodes; -5 when memory runs out; a failing core call's status.  The
// context may be partly filled on failure (mpp_context_free releases it).
int tarnel_mpp_input_fill(tarnel_process *process, mpp_context *ctx);

#endif
