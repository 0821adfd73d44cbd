// The post-processing step of the compute step (see post_process.cpp).
#ifndef NORVANE_SESSION_POST_PROCESS_H
#define NORVANE_SESSION_POST_PROCESS_H

#include "postproc/mpp_context.h"
#include "postproc/mpp_passes.h"
#include "session/session_internal.h"

// The post-processing context from the session's process object (the
// meshing driver's result): the session's post-processing parameters become
// the context's values, option bits and callbacks, then the context is filled
// from the process CAD model (tarnel_mpp_input_fill).  -1 without a process,
// or for an overconstrained angle outside [0, 90] while the split of
// overconstrained elements is on (after the message "Unvalid argument for
// overconstrained element angle\n"); else the filling's status.
int tarnel_mpp_input_from_model(norvane_tarnel_session *session, mpp_context *ctx);
// The same after the model is readied (tarnel_mpp_input_prepare) with the
// session's debug directory when `debug` is on.
int tarnel_mpp_input_from_process(norvane_tarnel_session *session, mpp_context *ctx);

// The session's post-processing parameters into the context: callbacks,
// message codes, option and mode bits (`full_quad`: quadrangles only),
// values (lengths relative to the model's `diagonal` made absolute), the
// progress range from `progress_start` and the budget of the intersection
// repair.  -1 for an overconstrained angle outside [0, 90] while the split
// of overconstrained elements is on (after the message "Unvalid argument for
// overconstrained element angle\n").
int tarnel_mpp_set_values(norvane_tarnel_session *session, mpp_context *ctx, double diagonal, double progress_start,
                          bool full_quad);

// The post-processing context from the classic core mesher's result in the
// workspace (tarnel_classic_result_ready): with `debug` on and patches, the output mesh of the
// classic result is dumped as "tss_bmpp.mesh" in the debug directory; the
// statistics of the classic mesh are taken (state 5); then the classic
// vertices, the face locations of every meshed patch, the edges and
// locations of the imported and required curves and the kept elements with
// their face locations; with the line mesher, the wires' vertices, edges and
// locations; on a periodic model the periodic ids of the vertices (the
// classic mesher's), of the curves' edges (the first curve of an edge class
// numbers them, the others follow it in the order their relative
// orientation gives) and of the elements (the first patch of a face class
// sets the base).  0, -1 (a workspace error, an unknown element type, an
// edge class whose first curve or relative orientation cannot be found),
// -5, or a core library status.
int tarnel_mpp_input_from_core(norvane_tarnel_session *session, mpp_context *ctx);

// Whether the session holds a classic result to post-process: a classic
// mesh (state 4 or 5), or the wires of a model without faces (state 3, no
// patch).
bool tarnel_classic_result_ready(const norvane_tarnel_session *session);

// Turns the session's process object (the meshing driver's result) into the
// output mesh: the post-processing context is built from it, the process is
// freed, then the preparation, the exact projection, the pass driver and the
// exact projection again; the context becomes the output mesh, the unkept
// required discretizations are reported (8003), and the session keeps the
// mesh (detached from its context) and the context for the queries.  0, 1
// when the pass driver warned, or the failing status: the session then holds
// neither a mesh nor a context, and the process is freed in every case.
// Without a process object, in session state 4 or 5, the classic result is
// the input (tarnel_mpp_input_from_core) and the classic data are released
// after it.
int tarnel_post_process(norvane_tarnel_session *session);
// The same with another operator table (tests).
int tarnel_post_process_with(norvane_tarnel_session *session, const mpp_operators *ops);

#endif
