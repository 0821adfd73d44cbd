// The classic core input of a session: the session's models and element
// generation handed to the services record of the classic core mesher,
// which the workspace then points to, and the core input built on them
// (classic/input/classic_input.h).
#ifndef NORVANE_SESSION_CORE_INPUT_H
#define NORVANE_SESSION_CORE_INPUT_H

#include "session/session_internal.h"

// Fills the session's services (CAD and discrete CAD models, the element
// generation, the host's size callbacks), points the workspace at them and
// builds the core input (tarnel_build_core_input on the workspace), then
// sets the services' periodicity hooks (tarnel_attach_periodicity_services,
// with `size_user` the session).  0 and
// session state 2; -1 without session, CAD model, workspace or services;
// otherwise the status of the build.  What was built stays for
// tarnel_free_core_input.
int tarnel_build_core_input(norvane_tarnel_session *session);

// Releases the patch array (after tvs_free released its records) and the
// numbering tables of the core input.
void tarnel_free_core_input(norvane_tarnel_session *session);

#endif
