// The working support of the patch being built, as the support builders
// (supports.h) share it: accessors of its points, triangles and boundary
// edges in the triangle domain mesher's arrays and the workspace's work
// columns, the patch's face and the capacity checks.  Internal to the
// support builders.
#ifndef NORVANE_CLASSIC_MODEL_SUPPORT_WORK_H
#define NORVANE_CLASSIC_MODEL_SUPPORT_WORK_H

#include <cstdint>

#include "classic/tvs_services.h"
#include "classicmodel/workspace.h"
#include "domainmesh/kvtms.h"

namespace support_work {

constexpr const char *source_file = "sharesmo";

inline bool failed(const tvw *w) { return w->err.status != TVW_OK; }

inline tsmo_patch &patch(tvw *w, int32_t is) { return w->tvs_glo.TSMO[is]; }
inline tsmo_support &support(tvw *w, int32_t is) { return w->tvs_glo.TSMO[is].support; }

// The face reference of patch is: `renums[is]` when the patch renumbering
// table exists, else `TSMO[is].refs`.
inline int32_t face_reference(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// The surface point of uv on the face of patch is; a face missing from the
// face table is a data error.
inline void surface_point(tvw *w, int32_t is, const double uv[2], double xyz[3])
{
    const int32_t face = face_reference(w, is);
    if (tarnel_face_xyz(w, face, uv, xyz) != 0)
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "support: face %d of patch %d is not in the face table\n",
                      face, is);
}

// Capacities of a support: points, triangles, boundary edges.
inline int32_t max_points(const tvw *w) { return w->env.memory; }
inline int64_t max_triangles(const tvw *w) { return 2 * static_cast<int64_t>(w->env.memory); }
inline int32_t max_edges(const tvw *w) { return w->tvs_glo.jmax_stack; }

// ---- Points ----------------------------------------------------------------------------

inline double *uv_of(tvw *w, int32_t p) { return &w->msh->vx[p].x; }
inline void set_uv(tvw *w, int32_t p, const double uv[2])
{
    w->msh->vx[p].x = uv[0];
    w->msh->vx[p].y = uv[1];
}
inline void get_uv(const tvw *w, int32_t p, double uv[2])
{
    uv[0] = w->msh->vx[p].x;
    uv[1] = w->msh->vx[p].y;
}
inline double *xyz_of(double *xyz, int32_t p) { return xyz + 3 * (p - 1); }
inline const double *xyz_of(const double *xyz, int32_t p) { return xyz + 3 * (p - 1); }

// ---- Boundary edges ----------------------------------------------------------------------

inline kvtms_edge &edge(tvw *w, int32_t e) { return w->msh->ee[e]; }
inline int32_t &edge_curve(tvw *w, int32_t e) { return w->tvs_glo.stack2_ijk[3 * (e - 1)]; }
inline int32_t &edge_done(tvw *w, int32_t e) { return w->tvs_glo.stack2_ijk[3 * (e - 1) + 1]; }
inline int32_t &edge_mark(tvw *w, int32_t e) { return w->msh->ee[e].mid; }
inline double &edge_ta(tvw *w, int32_t e) { return w->tvs_glo.stack2_a[e]; }
inline double &edge_tb(tvw *w, int32_t e) { return w->tvs_glo.stack2_b[e]; }

// ---- Triangles -------------------------------------------------------------------------

inline kvtms_triangle &triangle(tvw *w, int32_t t) { return w->msh->sx[t]; }

// The patch's uv scale: the inverses of its parametric box's extents (1
// for an extent that is not positive).
inline void uv_scale(const tvw *w, int32_t is, double scale[2])
{
    const tsmo_patch &S = w->tvs_glo.TSMO[is];
    for (int k = 0; k < 2; ++k) {
        const double extent = S.uvmax[k] - S.uvmin[k];
        scale[k] = S.uvscale[k] > 0.0 ? S.uvscale[k] : (extent > 0.0 ? 1.0 / extent : 1.0);
    }
}

}  // namespace support_work

#endif
