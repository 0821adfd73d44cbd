// The session's periodicity hooks for the classic core mesher: the partner
// face, the coorientation of a face edge and the relative orientation of two
// periodic edges, answered from the periodicity tables of the session's
// classic input (classic/input/periodicity.h).
#ifndef NORVANE_SESSION_CLASSIC_PERIODICITY_H
#define NORVANE_SESSION_CLASSIC_PERIODICITY_H

#include "session/session_internal.h"

// Sets `periodic_partner`, `edge_orientation` and `edge_pair_orientation` of
// the session's services (which must already have `size_user` = the
// session), when the classic input holds periodicity tables; clears them
// otherwise.  Nothing without session or services.
void tarnel_attach_periodicity_services(norvane_tarnel_session *session);

#endif
