// The classic core input: the session's CAD model read once into the
// numbering tables of the classic road (faces, CAD edges and CAD vertices
// with their maps, in `session->classic`) and into one patch record per CAD
// face in the classic workspace (`TSMO`), with its curve records and interior
// points, before the classic core mesher runs.
#ifndef NORVANE_SESSION_CORE_INPUT_H
#define NORVANE_SESSION_CORE_INPUT_H

#include "session/session_internal.h"

// Builds the tables and the patch records.  Faces are numbered 1..F in CAD
// order (patch i is face i, `refs` i); edge numbers go to distinct CAD edges
// in order of first use (a later use whose edge has a discretization in the
// discrete CAD or the fixed property becomes the edge's handle), vertex
// numbers to distinct CAD points in order of first use (an id of 0 gets a
// new number at every use); a curve's `ref2d` are the face-local numbers of
// its uv extremities (0 for an id of 0).  Then the periodicity step
// (tarnel_build_periodicity, classic/input/periodicity.h): a model without
// periodicity declarations gets none of its tables; missing periodicity
// information gives its message and -1.  0 and session state 2; -1 without
// session or CAD model, and for a local element generation without a map;
// -5 when memory runs out (message -3000 "Not enough memory\n"; a failed
// patch array or interior point array also leaves status 2 in the
// workspace's error record); a failing core call's status.  What was built
// stays for tarnel_free_core_input.
int tarnel_build_core_input(norvane_tarnel_session *session);

// Releases the patch array (after tvs_free released its records) and the
// numbering tables of the core input; the maps stay with the tables.
void tarnel_free_core_input(norvane_tarnel_session *session);

#endif
