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
// locations.  The session's post-processing parameters become the context's
// values and option bits.  A face that failed to mesh contributes no face
// locations, edges or elements; its boundary edges come from the other faces
// that use them.
//
// Constraint levels: 3 for required extremities, embedded face points, given
// discretizations and polygonal faces; 2 for edges with an imposed number of
// points and their end vertices; 1 for CAD edges with the required property;
// 0 otherwise.
#ifndef NORVANE_SESSION_MPP_INPUT_H
#define NORVANE_SESSION_MPP_INPUT_H

#include "postproc/mpp_context.h"
#include "process/process.h"
#include "session/session_internal.h"

// The threads of the input's loops over faces and of the passes' read-only
// scans: those the face stage may use (0 for a CAD model that is not
// thread-safe), at most one per hardware thread.  The input stores it in the
// context's thread_count.
int32_t tarnel_passes_thread_count(const tarnel_process_params *params);

// Fills the empty context from the session's process object: the debug dump
// of the model mesh (with `debug` on, "<debug_directory>/tmg_bmpp.mesh"),
// the periodic node ids of a periodic model (periodic_node_correspondence of
// the meshing driver), then tarnel_mpp_input_from_model.  0, -1, -5 or a core library status; the
// context may be partly filled on failure (mpp_context_free releases it).
int tarnel_mpp_input_from_process(norvane_tarnel_session *session, mpp_context *ctx);

// The filling itself, with the periodic ids of the nodes as the periodicity
// model holds them (`node_periodic_id`, one per model node; a periodic model
// needs it).  The elements of a face whose mesh is its periodic class's
// shared one get the class's element ids: the k-th element of every such
// face of a class the same id.  -1 without a process, for a periodic model without node ids,
// for an overconstrained angle outside [0, 90] while the split of
// overconstrained elements is on (after the message "Unvalid argument for
// overconstrained element angle\n"), for an element that is neither a
// triangle nor a quadrangle, for periodic edges whose line meshes do not
// match, and for edge uses whose line meshes do not run through the same
// nodes; -5 when memory runs out; a failing core call's status.
int tarnel_mpp_input_from_model(norvane_tarnel_session *session, mpp_context *ctx);

#endif
