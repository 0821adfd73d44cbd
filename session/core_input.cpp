/*
 * Hands a session's models, flags and size callbacks to the services record, links the workspace
 * to it, then calls the workspace overload of the same name to build the core input. The services
 * must be filled before that build. The periodicity hooks are attached after it whatever its
 * status, while the session state advances only on success.
 */
#include "session/core_input.h"

#include "classic/input/classic_input.h"
#include "classic/tvs_services.h"
#include "session/classic_periodicity.h"
#include "norvane/status.h"

int tarnel_build_core_input(norvane_tarnel_session *session)
{
    if (!session || !session->cad || !session->workspace || !session->services) return NORVANE_STATUS_ERROR;
    tvs_services *s = session->services;
    s->cad = session->cad;
    s->dcad = session->dcad;
    s->local_elements = (session->flags & TARNEL_FLAG_LOCAL_ELEMENTS) ? 1 : 0;
    s->element_generation_map = session->element_generation_map;
    s->use_deprecated_lineic_mesher = session->use_deprecated_lineic_mesher;
    s->debug = (session->flags & TARNEL_FLAG_DEBUG) ? 1 : 0;
    tarnel_copy_classic_callbacks(session);
    // the session values that the classic gradations read
    session->workspace->sizes.volume_gradation = session->volume_gradation;
    session->workspace->sizes.prioritize_small_edges = session->surface_gradation_prioritize_small_edges;
    session->workspace->services = s;
    const int status = tarnel_build_core_input(session->workspace);
    // the periodicity hooks answer for the session (`size_user`)
    s->size_user = session;
    tarnel_attach_periodicity_services(session);
    if (status == NORVANE_STATUS_OK) session->state = TARNEL_STATE_CLASSIC_INPUT;
    return status;
}

void tarnel_free_core_input(norvane_tarnel_session *session)
{
    // The argument type selects the workspace overload, so this is not recursion; a null session
    // or workspace is a no-op.
    if (session && session->workspace) tarnel_free_core_input(session->workspace);
}
