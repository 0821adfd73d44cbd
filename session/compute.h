// The steps of the compute step (norvane_tarnel_compute_mesh, compute.cpp).
#ifndef NORVANE_SESSION_COMPUTE_H
#define NORVANE_SESSION_COMPUTE_H

#include "session/session_internal.h"

// The pre-processing step: the pre-processor gets the session's callbacks
// and input, runs, and its processed model takes the input's place (the
// host's models stay aside in `host_cad`, `host_dcad`) with the size maps
// and element generation map re-targeted onto it; the pre-processor's
// session is then deleted.  0, 1 (the pre-processor warned; in `valid` mode
// the warning is kept in the session's flags), or the failing status.
int tarnel_run_velkor(norvane_tarnel_session *session);

// The default path: the process object and its CAD model, the periodicity
// model and the global size checks, the meshing driver, then the
// post-processing step.  0; 1 when faces could not be meshed or the
// pre-processor warned in `valid` mode and the path ended well; or the
// failing status (a failure wins over those warnings).  The process object
// is freed in every case.
int tarnel_compute_process(norvane_tarnel_session *session);

#endif
