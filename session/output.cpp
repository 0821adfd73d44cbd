// Output lending and the result queries.
//
// Not built yet: with no computation there is no result, so every function
// answers -1 (and the mesh getter hands out null).
#include "session/session_internal.h"

extern "C" {

int norvane_tarnel_get_mesh(norvane_tarnel_session *session, norvane_mesh **mesh)
{
    (void)session;
    if (mesh) *mesh = nullptr;
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_data_get_mesh(norvane_tarnel_session *session, norvane_mesh **mesh)
{
    return norvane_tarnel_get_mesh(session, mesh);
}

int norvane_tarnel_regain_mesh(norvane_tarnel_session *session)
{
    (void)session;
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_data_regain_mesh(norvane_tarnel_session *session) { return norvane_tarnel_regain_mesh(session); }

int norvane_tarnel_get_intersecting_edge_count(norvane_tarnel_session *, int32_t *) { return NORVANE_STATUS_ERROR; }

int norvane_tarnel_get_intersecting_edge(norvane_tarnel_session *, int32_t, int32_t *) { return NORVANE_STATUS_ERROR; }

int norvane_tarnel_get_intersecting_face_count(norvane_tarnel_session *, int32_t *) { return NORVANE_STATUS_ERROR; }

int norvane_tarnel_get_intersecting_face(norvane_tarnel_session *, int32_t, int32_t *) { return NORVANE_STATUS_ERROR; }

int norvane_tarnel_get_vertex_location_on_edge_count(norvane_tarnel_session *, int32_t, int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_edge(norvane_tarnel_session *, int32_t, int32_t, int32_t *, double *,
                                               int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_wire_count(norvane_tarnel_session *, int32_t, int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_wire(norvane_tarnel_session *, int32_t, int32_t, int32_t *, double *,
                                               int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_face_count(norvane_tarnel_session *, int32_t, int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_face(norvane_tarnel_session *, int32_t, int32_t, int32_t *, double *,
                                               int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_vertex_count(norvane_tarnel_session *, int32_t, int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

int norvane_tarnel_get_vertex_location_on_vertex(norvane_tarnel_session *, int32_t, int32_t, int32_t *, int32_t *)
{
    return NORVANE_STATUS_ERROR;
}

}  // extern "C"
