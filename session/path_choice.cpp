// The choice between the default path and the deprecated size management,
// and the copy of the session's size parameters into the classic workspace
// that both paths run before meshing.
#include <cstring>

#include "session/session_process.h"

namespace {

// Session size modes: 0 none, 1 local, 2 global.
enum { SESSION_MODE_NONE = 0, SESSION_MODE_LOCAL = 1, SESSION_MODE_GLOBAL = 2 };

// A failed query gives the same answer as missing data. One point is not enough: the count must be
// at least 2, and all three arrays must be present.
bool edge_has_support_vertices(norvane_cad_edge *edge)
{
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    if (norvane_cad_edge_get_support_vertices(edge, &count, &t, &uv, &xyz) != NORVANE_STATUS_OK) return false;
    return count >= 2 && t && uv && xyz;
}

}  // namespace

// Walks every face and the edges of each, with indices from 1, and stops with 0 at the first
// failed call or edge without support vertices. Edges are reached only through faces, so a CAD
// with no faces yields 1.
int tarnel_cad_has_support_vertices(norvane_cad *cad)
{
    int32_t face_count = 0;
    if (norvane_cad_get_face_count(cad, &face_count) != NORVANE_STATUS_OK) return 0;
    for (int32_t i = 1; i <= face_count; ++i) {
        norvane_cad_face *face = nullptr;
        int32_t edge_count = 0;
        if (norvane_cad_get_face(cad, i, &face) != NORVANE_STATUS_OK ||
            norvane_cad_face_get_edge_count(face, &edge_count) != NORVANE_STATUS_OK)
            return 0;
        for (int32_t j = 1; j <= edge_count; ++j) {
            norvane_cad_edge *edge = nullptr;
            if (norvane_cad_face_get_edge(face, j, &edge) != NORVANE_STATUS_OK || !edge_has_support_vertices(edge))
                return 0;
        }
    }
    return 1;
}

// Moves the session only from 1 to 0, so a repeated call does nothing and sends no second message.
// The tests form a chain: only the first reason that applies is reported, and the walk over the
// CAD runs only when the settings have not already decided.
void tarnel_use_deprecated_size_management(norvane_tarnel_session *session)
{
    if (!session || session->new_size_management != 1) return;
    const tvs_env &settings = session->workspace->tvsenv;
    const char *reason = nullptr;
    if (std::strcmp(settings.element, "q1.1") == 0)
        reason = "Use of the deprecated size management because full quadrangle mesh is requested\n";
    else if (settings.topo_curves != 0 || settings.topo_points != 0 || settings.topo_project != 0)
        reason = "Use of the deprecated size management because of the specified options\n";
    else if (!tarnel_cad_has_support_vertices(session->cad))
        reason = "Use of the deprecated size management because the CAD preprocessor has not been used\n";
    if (!reason) return;
    session->new_size_management = 0;
    tarnel_messagef(session, 0, "%s", reason);
}

int tarnel_set_workspace_params(norvane_tarnel_session *session)
{
    if (!session) return NORVANE_STATUS_OK;
    tvw *workspace = session->workspace;
    // The hooks and the debug verbosity come before the early return below, so they apply even
    // when the classic sizes are kept.
    tarnel_update_workspace_hooks(session);
    if (session->flags & TARNEL_FLAG_DEBUG) workspace->env.verb = 100;
    // Classic sizes given one by one are kept as the host set them.
    if (session->tavor_sizes_given) return NORVANE_STATUS_OK;

    // The fallback is written to the session itself, so later calls see global mode. Clearing the
    // metric matters: otherwise the branch below would set hphy_flag to 0 instead of 1.
    if (session->physical_size_mode == SESSION_MODE_NONE && session->geometric_size_mode == SESSION_MODE_NONE) {
        session->physical_size_mode = SESSION_MODE_GLOBAL;
        session->metric = 0;
    }

    tvs_env &e = workspace->tvsenv;
    const bool geometric = session->geometric_size_mode == SESSION_MODE_LOCAL ||
                           session->geometric_size_mode == SESSION_MODE_GLOBAL;
    // With a metric the physical mode is ignored. Geometric mode local, for example, gives
    // hgeo_flag 11 here and 1 without a metric.
    if (session->metric) {
        e.hphy_flag = 0;
        e.hgeo_flag = geometric ? 11 : 0;
    } else {
        switch (session->physical_size_mode) {
        case SESSION_MODE_GLOBAL: e.hphy_flag = 1; break;
        case SESSION_MODE_LOCAL: e.hphy_flag = 2; break;
        default: e.hphy_flag = 0; break;
        }
        e.hgeo_flag = geometric ? 1 : 0;
    }
    e.aspect_ratio = session->anisotropic_ratio > 0.0 ? session->anisotropic_ratio : 0.0;
    if (e.gradation == 0.0) e.gradation = 1e30;
    // A positive absolute size wins and leaves the relative fields untouched. Otherwise -1.0 marks
    // it as unset and the relative value is copied: min_size 0 with min_size_relative 0.01 stores
    // -1.0 and 0.01. The maximum size, chordal error and global physical size follow the same
    // pattern.
    if (session->min_size > 0.0) {
        e.hgeomin = e.hphymin = session->min_size;
    } else {
        e.hgeomin = e.hphymin = -1.0;
        e.hgeomin_r = e.hphymin_r = session->min_size_relative;
    }
    if (session->max_size > 0.0) {
        e.hgeomax = e.hphymax = session->max_size;
    } else {
        e.hgeomax = e.hphymax = -1.0;
        e.hgeomax_r = e.hphymax_r = session->max_size_relative;
    }
    // There is no fallback here: an angle of zero or less leaves both workspace angles as they
    // were.
    if (session->geometric_approximation_angle_on_surface > 0.0)
        e.angle_meshs = e.angle_meshc = session->geometric_approximation_angle_on_surface;
    if (session->chordal_error > 0.0) {
        e.chordal_error = session->chordal_error;
    } else {
        e.chordal_error = -1.0;
        e.chordal_error_r = session->chordal_error_relative;
    }
    if (session->global_physical_size > 0.0) {
        e.hphydef = session->global_physical_size;
    } else {
        e.hphydef = -1.0;
        e.hphydef_r = session->global_physical_size_relative;
    }
    // Tests the modes after the fallback above, so a session that began with both modes at none
    // also qualifies. Without dcad, a gradation of 1.3 is then replaced by 1e30.
    if (session->physical_size_mode == SESSION_MODE_GLOBAL && session->geometric_size_mode == SESSION_MODE_NONE &&
        !session->dcad)
        e.gradation = 1e30;
    return NORVANE_STATUS_OK;
}
