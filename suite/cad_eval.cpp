// Evaluation services: faces (with the range check and the affine
// trampoline), the range clamp, edge pcurves and 3D points.
//
// Every public evaluation computes into local buffers and copies them out
// only on success, so that a failing call writes nothing; only the outputs
// the caller asked for are requested from the host.
#include <cmath>
#include <cstring>

#include "suite/cad_internal.h"

namespace {

// Tolerance of the range check: rounding of parameters computed by the host
// must not make a point on the range's boundary fail.
constexpr double kRangeRelativeTolerance = 1e-10;

double range_tolerance(double lo, double hi)
{
    double scale = hi - lo;
    if (std::fabs(lo) > scale) scale = std::fabs(lo);
    if (std::fabs(hi) > scale) scale = std::fabs(hi);
    return kRangeRelativeTolerance * scale;
}

bool periodic_u(const norvane_cad_face *face) { return face->has_periodicity && face->u_periodic; }
bool periodic_v(const norvane_cad_face *face) { return face->has_periodicity && face->v_periodic; }

// Whether uv passes the declared range in the non-periodic directions.
bool in_declared_range(const norvane_cad_face *face, const double uv[2])
{
    if (!face->has_range) return true;
    if (!periodic_u(face)) {
        const double tol = range_tolerance(face->urange[0], face->urange[1]);
        if (uv[0] < face->urange[0] - tol || uv[0] > face->urange[1] + tol) return false;
    }
    if (!periodic_v(face)) {
        const double tol = range_tolerance(face->vrange[0], face->vrange[1]);
        if (uv[1] < face->vrange[0] - tol || uv[1] > face->vrange[1] + tol) return false;
    }
    return true;
}

inline void copy3(double *to, const double *from)
{
    if (to) std::memcpy(to, from, 3 * sizeof(double));
}

inline void copy2(double *to, const double *from)
{
    if (to) std::memcpy(to, from, 2 * sizeof(double));
}

}  // namespace

// The surface of a re-parametrised face in its new parameters: the base host
// function at old = P^-1(new), with the chain rule applied to the
// derivatives.  Reads only its user data, so it is as reentrant as the host
// function.
static int nv_cad_affine_surface(const double uv[2], double xyz[3], double xyz_u[3], double xyz_v[3],
                                 double xyz_uu[3], double xyz_uv[3], double xyz_vv[3], void *user_data)
{
    const auto *map = static_cast<const nv_cad_surface_affine *>(user_data);
    if (!map || !map->function || !uv) return -1;
    const int pu = map->swap ? 1 : 0;  // old parameter behind new u
    const int pv = 1 - pu;             // old parameter behind new v
    double old_uv[2];
    old_uv[pu] = (uv[0] - map->offset[0]) / map->scale[0];
    old_uv[pv] = (uv[1] - map->offset[1]) / map->scale[1];

    double point[3] = {};
    double first[2][3] = {};
    double second[3][3] = {};  // uu, uv, vv of the old parameters
    bool want_first[2] = {false, false};
    bool want_second[3] = {false, false, false};
    if (xyz_u) want_first[pu] = true;
    if (xyz_v) want_first[pv] = true;
    if (xyz_uu) want_second[pu == 0 ? 0 : 2] = true;
    if (xyz_vv) want_second[pv == 0 ? 0 : 2] = true;
    if (xyz_uv) want_second[1] = true;
    const int status = map->function(old_uv, xyz ? point : nullptr, want_first[0] ? first[0] : nullptr,
                                     want_first[1] ? first[1] : nullptr, want_second[0] ? second[0] : nullptr,
                                     want_second[1] ? second[1] : nullptr, want_second[2] ? second[2] : nullptr,
                                     map->user_data);
    if (status != 0) return status;
    const double su = map->scale[0];
    const double sv = map->scale[1];
    for (int k = 0; k < 3; ++k) {
        if (xyz) xyz[k] = point[k];
        if (xyz_u) xyz_u[k] = first[pu][k] / su;
        if (xyz_v) xyz_v[k] = first[pv][k] / sv;
        if (xyz_uu) xyz_uu[k] = second[pu == 0 ? 0 : 2][k] / (su * su);
        if (xyz_uv) xyz_uv[k] = second[1][k] / (su * sv);
        if (xyz_vv) xyz_vv[k] = second[pv == 0 ? 0 : 2][k] / (sv * sv);
    }
    return 0;
}

int nv_cad_face_eval(const norvane_cad_face *face, const double uv[2], double *xyz, double *su, double *sv,
                     double *suu, double *suv, double *svv)
{
    const int status = face->is_affine ? nv_cad_affine_surface(uv, xyz, su, sv, suu, suv, svv,
                                                              const_cast<nv_cad_surface_affine *>(&face->affine))
                                       : face->function(uv, xyz, su, sv, suu, suv, svv, face->user_data.data);
    if (status != 0) return status;
    // An answer that is not a number fails the evaluation, as a failing
    // callback does.
    double *const outputs[6] = {xyz, su, sv, suu, suv, svv};
    for (double *out : outputs)
        if (out && !nv_cad_all_finite(out, 3)) return -1;
    return 0;
}

int nv_cad_face_point_with_retry(norvane_cad_face *face, const double uv[2], double xyz[3])
{
    if (norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr) == 0) return 0;
    double clamped[2] = {uv[0], uv[1]};
    const int status = norvane_cad_face_check_point_parametric_range(face, clamped, nullptr);
    if (status != 0) return status;
    return norvane_cad_face_surface(face, clamped, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
}

int nv_cad_face_effective_range(norvane_cad_face *face, double range[4])
{
    if (face->has_range) {
        range[0] = face->urange[0];
        range[1] = face->urange[1];
        range[2] = face->vrange[0];
        range[3] = face->vrange[1];
        return 0;
    }
    if (face->edges.count > 0) {
        const nv_cad_trim *trim = nv_cad_face_get_trim(face);
        if (!trim) return -5;
        if (trim->segment_count > 0) {
            std::memcpy(range, trim->box, 4 * sizeof(double));
            return 0;
        }
    }
    std::memcpy(range, face->fallback_range, 4 * sizeof(double));
    return 0;
}

extern "C" {

int norvane_cad_face_get_surf(norvane_cad_face *face, norvane_cad_surface_function *function, void **user_data)
{
    if (!face) return -1;
    if (face->is_affine) {
        if (function) *function = nv_cad_affine_surface;
        if (user_data) *user_data = &face->affine;
    } else {
        if (function) *function = face->function;
        if (user_data) *user_data = face->user_data.data;
    }
    return 0;
}

int norvane_cad_face_surface(norvane_cad_face *face, const double uv[2], double xyz[3], double xyz_u[3],
                             double xyz_v[3], double xyz_uu[3], double xyz_uv[3], double xyz_vv[3])
{
    if (!face || !uv || !std::isfinite(uv[0]) || !std::isfinite(uv[1])) return -1;
    if (!in_declared_range(face, uv)) return -1;
    // A host function that leaves an output unwritten leaves the caller's
    // value, never an indeterminate one.
    double out[6][3] = {};
    double *const given[6] = {xyz, xyz_u, xyz_v, xyz_uu, xyz_uv, xyz_vv};
    for (int k = 0; k < 6; ++k)
        if (given[k]) std::memcpy(out[k], given[k], 3 * sizeof(double));
    const int status = nv_cad_face_eval(face, uv, xyz ? out[0] : nullptr, xyz_u ? out[1] : nullptr,
                                        xyz_v ? out[2] : nullptr, xyz_uu ? out[3] : nullptr,
                                        xyz_uv ? out[4] : nullptr, xyz_vv ? out[5] : nullptr);
    if (status != 0) return status;
    copy3(xyz, out[0]);
    copy3(xyz_u, out[1]);
    copy3(xyz_v, out[2]);
    copy3(xyz_uu, out[3]);
    copy3(xyz_uv, out[4]);
    copy3(xyz_vv, out[5]);
    return 0;
}

int norvane_cad_face_check_point_parametric_range(norvane_cad_face *face, double uv[2], void *reserved)
{
    if (!face || !uv || reserved) return -1;
    if (std::isnan(uv[0]) || std::isnan(uv[1])) return -1;
    double range[4];
    const int status = nv_cad_face_effective_range(face, range);
    if (status != 0) return status;
    if (!periodic_u(face)) uv[0] = std::fmin(std::fmax(uv[0], range[0]), range[1]);
    if (!periodic_v(face)) uv[1] = std::fmin(std::fmax(uv[1], range[2]), range[3]);
    return 0;
}

int norvane_cad_edge_curve(norvane_cad_edge *edge, double t, double uv[2], double duv[2], double d2uv[2])
{
    if (!edge || !std::isfinite(t)) return -1;
    double out[3][2];
    const int status =
        nv_cad_edge_eval(edge, t, uv ? out[0] : nullptr, duv ? out[1] : nullptr, d2uv ? out[2] : nullptr);
    if (status != 0) return status;
    copy2(uv, out[0]);
    copy2(duv, out[1]);
    copy2(d2uv, out[2]);
    return 0;
}

int norvane_cad_edge_curve3d(norvane_cad_edge *edge, double t, double xyz[3])
{
    if (!edge || !std::isfinite(t)) return -1;
    double point[3];
    if (edge->curve3d) {
        const double s = nv_cad_inner_parameter(edge, t);
        const int status = edge->curve3d(s, point, edge->curve3d_data);
        if (status != 0) return status;
        if (!nv_cad_all_finite(point, 3)) return -1;
    } else {
        if (!edge->face) return -1;
        double uv[2];
        int status = nv_cad_edge_eval(edge, t, uv, nullptr, nullptr);
        if (status != 0) return status;
        status = nv_cad_face_point_with_retry(edge->face, uv, point);
        if (status != 0) return status;
    }
    copy3(xyz, point);
    return 0;
}

}  // extern "C"
