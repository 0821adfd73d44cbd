#include "classic/tvs_services.h"

#include "classicmodel/workspace.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/status.h"

int tarnel_face_edge_is_fixed(tvw *w, int32_t face, int32_t position)
{
    const tvs_services *services = w ? w->services : nullptr;
    if (!services || !services->face_table || face < 1 || face > services->face_count || position < 1) return 0;
    norvane_cad_face *cad_face = services->face_table[face];
    norvane_cad_edge *edge = nullptr;
    if (!cad_face || norvane_cad_face_get_edge(cad_face, position, &edge) != NORVANE_STATUS_OK || !edge) return 0;
    if (services->dcad) {
        norvane_dcad_edge_discretization *given = nullptr;
        if (norvane_dcad_query_edge_discretization(services->dcad, edge, &given) == NORVANE_STATUS_OK && given)
            return 1;
    }
    int32_t fixed = 0;
    return norvane_cad_edge_query_property(edge, NORVANE_CAD_EDGE_PROPERTY_FIXED, &fixed) == NORVANE_STATUS_OK &&
                   fixed
               ? 1
               : 0;
}

int tarnel_face_xyz(tvw *w, int32_t face, const double uv[2], double xyz[3])
{
    xyz[0] = xyz[1] = xyz[2] = 0.0;
    const tvs_services *services = w ? w->services : nullptr;
    if (!services || !services->face_table || face < 1 || face > services->face_count) return -1;
    norvane_cad_face *cad_face = services->face_table[face];
    if (!cad_face) return -1;
    if (norvane_cad_face_surface(cad_face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) == NORVANE_STATUS_OK)
        return 0;
    double clamped[2] = {uv[0], uv[1]};
    norvane_cad_face_check_point_parametric_range(cad_face, clamped, nullptr);
    norvane_cad_face_surface(cad_face, clamped, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
