// The session's side of the default path's process object: the copy of the
// session's parameters into the classic workspace and into the process, and
// the choice between the default path and the deprecated size management.
// These are the only functions that read both the session and the process.
#ifndef NORVANE_SESSION_SESSION_PROCESS_H
#define NORVANE_SESSION_SESSION_PROCESS_H

#include "norvane/tarnel.h"
#include "process/process.h"
#include "session/session_internal.h"

// Fills the session's process from the session: callbacks, sizes, modes,
// gradations, thread count, options, progress range and element choice.
// 0; -1 without a process or for a quadrilateral equiangle skew outside
// [0, 90] (after the message "Unvalid argument for quadrilateral equiangle
// skew\n"); the status of the CAD model's thread-safety query when it fails.
int tarnel_set_process_params(norvane_tarnel_session *session);

// Copies the session's size parameters into the classic workspace's settings
// (both paths run it before the process copies them).  With both size modes
// "none" the session switches to the global physical size and an isotropic
// metric.  Always 0.
int tarnel_set_workspace_params(norvane_tarnel_session *session);

// 1 when every edge of every face of `cad` carries usable support vertices
// (at least two, with their three arrays), else 0.
int tarnel_cad_has_support_vertices(norvane_cad *cad);

// With the default path selected: switches to the deprecated size management
// (new_size_management 0) when the request needs it, with the message of the
// first reason that holds (full quadrangles, classic topology options, edges
// without support vertices).
void tarnel_use_deprecated_size_management(norvane_tarnel_session *session);

#endif
