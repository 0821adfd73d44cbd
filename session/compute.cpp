// The compute step.
//
// Not built yet: the computation is refused.
#include "session/session_internal.h"

extern "C" {

int norvane_tarnel_compute_mesh(norvane_tarnel_session *session)
{
    (void)session;
    return NORVANE_STATUS_ERROR;
}

}  // extern "C"
