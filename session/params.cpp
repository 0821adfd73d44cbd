// Session parameters by name.
//
// The parameter table is not built yet: both functions refuse every name.
#include "session/session_internal.h"

extern "C" {

int norvane_tarnel_set_param(norvane_tarnel_session *session, const char *name, const char *value)
{
    (void)session;
    (void)name;
    (void)value;
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_param(norvane_tarnel_session *session, const char *name, char *buffer)
{
    (void)session;
    (void)name;
    if (buffer) buffer[0] = '\0';
    return NORVANE_STATUS_ERROR;
}

}  // extern "C"
