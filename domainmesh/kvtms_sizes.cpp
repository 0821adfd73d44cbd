// The domain meshers' size, metric and surface services: the default path's
// forms over sizing/, the classic forms over the classic hooks.
#include "domainmesh/kvtms_sizes.h"

#include <cmath>

#include "classicmodel/kvshare.h"
#include "domainmesh/kvtms.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "sizing/aniso.h"
#include "sizing/curvature.h"
#include "sizing/edge_size.h"
#include "sizing/face_size.h"

namespace {

constexpr int LINE_MISSING_HOOK = 1101;
constexpr int LINE_NO_FACE = 1102;
constexpr int LINE_NEGATIVE_HPHYS = 109;
// The metric of no size.
constexpr double NO_METRIC = 1e38;
// Below this cosine between the triangle's and the surface's normals the
// triangle is folded against the surface.
constexpr double FOLDED_COSINE = -0.81;
// Verbosity of the set_length2 fallback line.
constexpr int32_t VERB_LENGTH_FALLBACK = 10;

// Null both before the mesh state exists and while no table has been set; hook() treats the two
// alike.
const kvtms_classic_hooks *hooks_of(tvw *w) { return w->msh ? w->msh->classic : nullptr; }

// The classic hook, or null with code 4 naming it.
template <typename F>
F hook(tvw *w, F kvtms_classic_hooks::*member, const char *name)
{
    // A missing table and an empty entry in it end in the same error, so callers need only test
    // the returned pointer.
    const kvtms_classic_hooks *h = hooks_of(w);
    F f = h ? h->*member : nullptr;
    if (!f) tvw_set_error(w, KVTMS_SOURCE, LINE_MISSING_HOOK, TVW_ERR_DATA, "      %s is not available\n", name);
    return f;
}

double dot3(const double a[3], const double b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
void cross3(const double a[3], const double b[3], double c[3])
{
    c[0] = a[1] * b[2] - a[2] * b[1];
    c[1] = a[2] * b[0] - a[0] * b[2];
    c[2] = a[0] * b[1] - a[1] * b[0];
}
double dist2(const double a[3], const double b[3])
{
    const double d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    return dot3(d, d);
}

// T x (order A: xx, xy, xz, yy, yz, zz).
void tensor_apply(const double t[6], const double x[3], double y[3])
{
    y[0] = t[0] * x[0] + t[1] * x[1] + t[2] * x[2];
    y[1] = t[1] * x[0] + t[3] * x[1] + t[4] * x[2];
    y[2] = t[2] * x[0] + t[4] * x[1] + t[5] * x[2];
}

// Null comes back with an error set when the hook is missing. When the hook itself returns null,
// nothing is added here.
norvane_cad_face *classic_face(tvw *w, int32_t is)
{
    auto f = hook(w, &kvtms_classic_hooks::patch_face, "patch_face");
    return f ? f(w, is) : nullptr;
}

// A missing hook gives 0, which makes the callers' test 1 <= ip <= count fail, so that every point
// is then handled as a field point.
int32_t classic_boundary_points(tvw *w, int32_t is)
{
    auto f = hook(w, &kvtms_classic_hooks::boundary_point_count, "boundary_point_count");
    return f ? f(w, is) : 0;
}

// The 3D point of boundary vertex k of a process face from the model's node
// table (1 <= k <= B - 1), or null.
const double *process_boundary_xyz(const tarnel_process_cad *cad, const process_face *face, int32_t k)
{
    // k counts from 1 and the index table from 0: with a boundary_node_count of 5, k may be 1..4
    // and reads entries 0..3. Field points and other numbers outside the range get null, which
    // tells the caller to use its own coordinates.
    const int32_t limit = face->mesh_store.boundary_node_count;
    if (k < 1 || k > limit - 1 || k - 1 >= face->node_index_count || !face->node_indices || !cad->node_coordinates)
        return nullptr;
    const int32_t node = face->node_indices[k - 1];
    if (node < 0 || node >= cad->node_count) return nullptr;
    // The offset is widened before the multiplication, as 3 * node leaves the 32-bit range from
    // node 715827883 on. The result points into the model's table and must not be freed.
    return cad->node_coordinates + 3 * static_cast<int64_t>(node);
}

// The silent lookup, for callers that can go on without a face; kvtms_process_face does the same
// but records an error. Faces count from 0.
const process_face *process_face_at(const tarnel_process_cad *cad, int32_t is)
{
    return cad && is >= 0 && is < cad->face_count ? cad->faces[is] : nullptr;
}

// The shared quality procedure on three points.
void quality_of(const double p1[3], const double p2[3], const double p3[3], const double uv1[2], const double uv2[2],
                const double uv3[2], norvane_cad_face *face, const double extent[2], double eps1, double eps_pardom,
                int orientation, double normal[3], double *quality)
{
    // The quality is twice the area over the sum of the squared edge lengths, which does not
    // depend on the triangle's size. Equilateral with side 1 gives 0.866 / 3 = 0.289, the largest
    // value; a right triangle with legs 1 gives 1 / 4 = 0.25. The sign is added only when
    // `orientation` is set and the surface normal can be compared.
    const double e12[3] = {p2[0] - p1[0], p2[1] - p1[1], p2[2] - p1[2]};
    const double e13[3] = {p3[0] - p1[0], p3[1] - p1[1], p3[2] - p1[2]};
    const double e23[3] = {p3[0] - p2[0], p3[1] - p2[1], p3[2] - p2[2]};
    cross3(e12, e13, normal);
    const double n = std::sqrt(dot3(normal, normal));
    *quality = 0.0;
    // Collinear or coincident points leave with quality 0 and a zero normal, before the division
    // by n.
    if (n == 0) return;
    for (int k = 0; k < 3; ++k) normal[k] /= n;
    const double sum = dot3(e12, e12) + dot3(e13, e13) + dot3(e23, e23);
    if (sum == 0) return;
    *quality = n / sum;
    if (!orientation) return;
    // A short edge in space that is long in the parameter plane (a
    // degenerate side) makes the orientation meaningless.  A negative
    // tolerance is an unset one: no edge is short.
    const double *uvs[3][2] = {{uv1, uv2}, {uv1, uv3}, {uv2, uv3}};
    const double *edges[3] = {e12, e13, e23};
    for (int k = 0; k < 3; ++k) {
        // The parameter steps are scaled by the face's extents before they are compared with
        // eps_pardom. At a pole, two corners can share one point in space while their u differs
        // widely; such a triangle keeps its positive quality.
        const double du = (uvs[k][1][0] - uvs[k][0][0]) * extent[0], dv = (uvs[k][1][1] - uvs[k][0][1]) * extent[1];
        if (eps1 >= 0 && dot3(edges[k], edges[k]) <= eps1 * eps1 && du * du + dv * dv > eps_pardom * eps_pardom) return;
    }
    const double centre[2] = {(uv1[0] + uv2[0] + uv3[0]) / 3, (uv1[1] + uv2[1] + uv3[1]) / 3};
    double xyz[3], su[3], sv[3], sn[3];
    // The surface normal is taken at the mean of the three parameter points. Without a face, or
    // when the evaluation fails, the quality stays positive.
    if (!face || face_eval_clamped(face, centre, xyz, su, sv, nullptr, nullptr, nullptr) != 0) return;
    cross3(su, sv, sn);
    const double l = std::sqrt(dot3(sn, sn));
    // If su and sv are parallel or zero, sn stays zero, the cosine below is 0 and the sign is not
    // changed.
    if (l > 0)
        for (double &x : sn) x /= l;
    // -0.81 is the cosine of about 144 degrees. A triangle tilted by 120 degrees (cosine -0.5)
    // therefore still counts as positive, and only one nearly turned over gets the negative sign.
    if (dot3(sn, normal) < FOLDED_COSINE) *quality = -*quality;
}

}  // namespace

// Only the pointer is kept, so the table must live as long as the mesh state uses it.
void kvtms_set_classic_hooks(tvw *w, const kvtms_classic_hooks *hooks)
{
    kvtms_msh *m = kvtms_msh_get(w);
    if (m) m->classic = hooks;
}

process_face *kvtms_process_face(tvw *w, int32_t is)
{
    const tarnel_process_cad *cad = w->process ? w->process->cad_model : nullptr;
    process_face *face = cad && is >= 0 && is < cad->face_count ? cad->faces[is] : nullptr;
    if (!face) tvw_set_error(w, KVTMS_SOURCE, LINE_NO_FACE, TVW_ERR_DATA, "      face %d is not in the model\n", is);
    return face;
}

// Returns the squared length measured in the wanted sizes, and the plain squared distance through
// `len2`. With len2 = 9 and a factor i of 0.5 the result is 0.25 * 9 = 2.25, a length of 1.5.
// Callers must compare with squared limits.
double process_set_length2(const tarnel_process_cad *cad, int32_t is, int32_t ip1, int32_t ip2, const double xyz1[3],
                           const double xyz2[3], double h1, double h2, double *len2)
{
    const process_face *face = process_face_at(cad, is);
    // Each end is decided on its own: a boundary vertex takes the model's node even when the
    // caller's coordinates differ, and a field point takes the caller's.
    const double *p1 = face ? process_boundary_xyz(cad, face, ip1) : nullptr;
    const double *p2 = face ? process_boundary_xyz(cad, face, ip2) : nullptr;
    *len2 = dist2(p1 ? p1 : xyz1, p2 ? p2 : xyz2);
    const double i = inverse_size_integral_linear(static_cast<float>(h1), static_cast<float>(h2));
    return i * i * *len2;
}

double process_set_length2_uv(const tarnel_process_cad *cad, int32_t is, int32_t ip1, int32_t ip2,
                              const double uv1[2], const double uv2[2], double h1, double h2, double *len2)
{
    const process_face *face = process_face_at(cad, is);
    double a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    const double *p1 = face ? process_boundary_xyz(cad, face, ip1) : nullptr;
    const double *p2 = face ? process_boundary_xyz(cad, face, ip2) : nullptr;
    // The face is evaluated only for ends without a model node. When the face number is invalid
    // both ends stay at the origin, so `len2` is 0 and no error is set.
    if (!p1 && face) (void)face_xyz_clamped(face->face, uv1, a);
    if (!p2 && face) (void)face_xyz_clamped(face->face, uv2, b);
    *len2 = dist2(p1 ? p1 : a, p2 ? p2 : b);
    const double i = inverse_size_integral_linear(static_cast<float>(h1), static_cast<float>(h2));
    return i * i * *len2;
}

namespace {

// The classic point of end ip: from the discretised curves for a boundary
// point, else `given` (or the face at uv when `given` is null).
void classic_end(tvw *w, int32_t is, int32_t ip, const double *given, const double uv[2], double out[3])
{
    // Boundary points come from the discretised curves. If that fails, the point falls through to
    // the caller's coordinates or the face evaluation below.
    if (ip >= 1 && ip <= classic_boundary_points(w, is)) {
        auto from_curve = hook(w, &kvtms_classic_hooks::xyz_from_disc_curve, "xyz_from_disc_curve");
        if (from_curve && from_curve(w, is, ip, out) == 0) return;
        // The fallback still delivers a point, so the failure, including that of a missing hook,
        // must not remain in `w` and look like a failed run.
        tvw_clear_error(w);
        if (w->tvsenv.verb >= VERB_LENGTH_FALLBACK) tvw_sendf(w, 0, "set_length2: error with point %d %d\n", is, ip);
    }
    if (given) {
        for (int k = 0; k < 3; ++k) out[k] = given[k];
        return;
    }
    // `out` is not written when there is no face, which is why the callers start from zeroed
    // arrays.
    norvane_cad_face *face = classic_face(w, is);
    if (face) (void)face_xyz_clamped(face, uv, out);
}

}  // namespace

double set_length2(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double xyz1[3], const double xyz2[3], double h1,
                   double h2, double *len2)
{
    double a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    // The null uv is never read because xyz1 is given. xyz1 and xyz2 must therefore not be null,
    // even for boundary points, whose curve lookup can fail.
    classic_end(w, is, ip1, xyz1, nullptr, a);
    classic_end(w, is, ip2, xyz2, nullptr, b);
    *len2 = dist2(a, b);
    // Takes its factor from the function that also receives `w`, whereas the process form uses the
    // linear one with sizes narrowed to float. The two paths need not agree to the last digit.
    const double i = inverse_size_integral(w, h1, h2);
    return i * i * *len2;
}

double set_length2_uv(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double uv1[2], const double uv2[2],
                      double h1, double h2, double *len2)
{
    double a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
    // Here the null is the point in space, which makes classic_end evaluate the face at uv1 for
    // field points and failed boundary lookups.
    classic_end(w, is, ip1, nullptr, uv1, a);
    classic_end(w, is, ip2, nullptr, uv2, b);
    *len2 = dist2(a, b);
    const double i = inverse_size_integral(w, h1, h2);
    return i * i * *len2;
}

double set_length2_select(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double xyz1[3], const double xyz2[3],
                          double h1, double h2, double *len2)
{
    // A missing process is passed on as a null model; the length is then taken between the
    // caller's own points.
    if (w->process_mode)
        return process_set_length2(w->process ? w->process->cad_model : nullptr, is, ip1, ip2, xyz1, xyz2, h1, h2,
                                   len2);
    return set_length2(w, is, ip1, ip2, xyz1, xyz2, h1, h2, len2);
}

double set_length2_xyz_select(tvw *w, int32_t is, int32_t ip1, int32_t ip2, const double uv1[2], const double uv2[2],
                              double h1, double h2, double *len2)
{
    // Unlike the form with points in space, this one has nothing to fall back on without a model:
    // both ends stay at the origin and the length is 0.
    if (w->process_mode)
        return process_set_length2_uv(w->process ? w->process->cad_model : nullptr, is, ip1, ip2, uv1, uv2, h1, h2,
                                      len2);
    return set_length2_uv(w, is, ip1, ip2, uv1, uv2, h1, h2, len2);
}

// `h` should hold a value on entry: it stays untouched when the hook is missing, and it is read
// after the call. The negative-size error is set only if no other error is pending, so the first
// cause is kept.
void kvtms_set_hphys(tvw *w, int32_t face, const double uv[2], double *h)
{
    auto f = hook(w, &kvtms_classic_hooks::set_hphys, "set_hphys");
    if (!f) return;
    f(w, face, uv, h);
    // A negative size is the classic rule's answer to an unknown flag.
    if (w->err.status == TVW_OK && *h < 0)
        tvw_set_error(w, KVTMS_SOURCE, LINE_NEGATIVE_HPHYS, TVW_ERR_DATA, "      set_hphys: no size (%g)\n", *h);
}

void kvtms_set_hgeos(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h)
{
    auto f = hook(w, &kvtms_classic_hooks::set_hgeos, "set_hgeos");
    if (f) f(w, is, ip, uv, h);
}

// In process mode the size starts at max_size, is replaced by the geometric size and can then only
// be lowered by the physical one. With max 10 and geometric 4, a physical size of 6 leaves 4 and
// one of 3 gives 3. If the face is missing, an error is set and `h` is not written.
void set_hgeos_select(tvw *w, int32_t is, int32_t ip, const double uv[2], double *h)
{
    if (!w->process_mode) {
        kvtms_set_hgeos(w, is, ip, uv, h);
        return;
    }
    const process_face *face = kvtms_process_face(w, is);
    if (!face) return;
    const tarnel_process_params *params = face->cad_model->process->params;
    float size = static_cast<float>(params->max_size);
    if (params->geometric_size_mode != 0) {
        // Starts at the maximum, so there is a defined size even if the call does not set one.
        double g = size;
        const int status = face_geometric_size(face, uv, nullptr, &g);
        size = static_cast<float>(g);
        // On failure the value in g is still used, but the physical size is no longer asked for.
        if (status != 0) {
            *h = size;
            return;
        }
    }
    if (params->physical_size_mode != 0) {
        double p = size;
        if (face_physical_size(face, uv, nullptr, &p) == 0 && p < size) size = static_cast<float>(p);
    }
    *h = size;
}

// Builds d1 d1^T / h1^2 + d2 d2^T / h2^2 + n n^T / h1^2, so the normal direction shares the size
// h1. The directions should be perpendicular unit vectors and both sizes nonzero. With d1 = x, d2
// = y, h1 = 0.5 and h2 = 2 the diagonal is 4, 0.25, 4 and the rest is 0.
void aniso_metric_from_frame(const kvtms_frame *frame, double tensor[6])
{
    double n[3];
    cross3(frame->d1, frame->d2, n);
    const double i1 = 1.0 / (frame->h1 * frame->h1), i2 = 1.0 / (frame->h2 * frame->h2);
    // Index pairs of the upper triangle in the order tensor_apply expects; entry 3, for example,
    // is yy.
    const int rows[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
    for (int k = 0; k < 6; ++k) {
        const int a = rows[k][0], b = rows[k][1];
        tensor[k] = frame->d1[a] * frame->d1[b] * i1 + frame->d2[a] * frame->d2[b] * i2 + n[a] * n[b] * i1;
    }
}

// `tensor` is left unwritten when the hook or face is missing or the conversion fails, so callers
// should fill it beforehand. `ip` matters only on the classic path.
void metric_at_point_select(tvw *w, int32_t is, int32_t ip, const double uv[2], double tensor[6])
{
    if (!w->process_mode) {
        auto f = hook(w, &kvtms_classic_hooks::set_hgeos_aniso, "set_hgeos_aniso");
        if (!f) return;
        kvtms_frame frame{};
        f(w, is, ip, uv, &frame);
        aniso_metric_from_frame(&frame, tensor);
        return;
    }
    const process_face *face = kvtms_process_face(w, is);
    if (!face) return;
    aniso_size record{};
    int from_sources = 0;
    (void)face_metric_at(face, uv, nullptr, &from_sources, &record);
    float t[6] = {0, 0, 0, 0, 0, 0};
    // The status of face_metric_at is dropped, so this conversion alone decides whether the record
    // yields a metric.
    if (aniso_to_tensor(&record, t) != 0) return;
    for (int k = 0; k < 6; ++k) tensor[k] = t[k];
}

// Gives the metric in the parameter plane: the products of the surface derivatives over h^2. With
// su = (2, 0, 0), sv = (0, 1, 0) and h = 0.5, m is 16, 0, 4; a step of 0.25 in u then has length
// 1, as it covers 0.5 in space.
void surface_metric_iso(tvw *w, int32_t is, int32_t ip, const double uv[2], double h, double m[3])
{
    const double h2 = h * h;
    if (h2 == 0) {
        m[0] = NO_METRIC;
        m[1] = 0;
        m[2] = NO_METRIC;
        return;
    }
    double su[3] = {0, 0, 0}, sv[3] = {0, 0, 0};
    if (ip >= 1 && ip <= classic_boundary_points(w, is)) {
        auto f = hook(w, &kvtms_classic_hooks::find_regular_surf1, "find_regular_surf1");
        if (f) f(w, is, ip, uv, su, sv);
        // Tests the state of `w`, so a missing hook ends here as well. The error is cleared and
        // the metric becomes that of a flat plane, 1 / h^2 on the diagonal.
        if (w->err.status != TVW_OK) {
            tvw_clear_error(w);
            m[0] = 1 / h2;
            m[1] = 0;
            m[2] = 1 / h2;
            return;
        }
    } else {
        norvane_cad_face *face = classic_face(w, is);
        double xyz[3];
        if (face) (void)face_eval_clamped(face, uv, xyz, su, sv, nullptr, nullptr, nullptr);
    }
    m[0] = dot3(su, su) / h2;
    m[1] = dot3(su, sv) / h2;
    m[2] = dot3(sv, sv) / h2;
}

// The same projection with a full tensor T: su.T.su, su.T.sv and sv.T.sv. For T = diag(4, 0.25,
// 4), su = (2, 0, 0) and sv = (0, 1, 0) it gives 16, 0, 0.25. There is no flat fallback as in the
// isotropic form: an error from the hook stays set.
void surface_metric_aniso(tvw *w, int32_t is, int32_t ip, const double uv[2], const double tensor[6], double m[3])
{
    double su[3] = {0, 0, 0}, sv[3] = {0, 0, 0};
    if (ip >= 1 && ip <= classic_boundary_points(w, is)) {
        auto f = hook(w, &kvtms_classic_hooks::find_regular_kappa, "find_regular_kappa");
        if (f) f(w, is, ip, uv, su, sv);
    } else {
        norvane_cad_face *face = classic_face(w, is);
        double xyz[3];
        if (face) (void)face_eval_clamped(face, uv, xyz, su, sv, nullptr, nullptr, nullptr);
    }
    double tu[3], tv[3];
    tensor_apply(tensor, su, tu);
    tensor_apply(tensor, sv, tv);
    m[0] = dot3(su, tu);
    // Reuses tu, since sv.T.su equals su.T.sv for a symmetric tensor.
    m[1] = dot3(sv, tu);
    m[2] = dot3(sv, tv);
}

void surface_triangle_quality_uv(tvw *w, int32_t is, const double uv1[2], const double uv2[2], const double uv3[2],
                                 double normal[3], double *quality)
{
    norvane_cad_face *face = classic_face(w, is);
    // Without a face the three points stay at the origin, and the quality comes out as 0.
    double p[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    if (face) {
        (void)face_xyz_clamped(face, uv1, p[0]);
        (void)face_xyz_clamped(face, uv2, p[1]);
        (void)face_xyz_clamped(face, uv3, p[2]);
    }
    surface_triangle_quality_xyz(w, is, uv1, uv2, uv3, normal, p[0], p[1], p[2], 1, quality);
}

void surface_triangle_quality_xyz(tvw *w, int32_t is, const double uv1[2], const double uv2[2], const double uv3[2],
                                  double normal[3], const double xyz1[3], const double xyz2[3], const double xyz3[3],
                                  int orientation, double *quality)
{
    double extent[2] = {1, 1};
    norvane_cad_face *face = nullptr;
    // The face and the extents serve only the orientation test, so an unsigned quality needs no
    // hooks at all.
    if (orientation) {
        face = classic_face(w, is);
        auto f = hook(w, &kvtms_classic_hooks::uv_extents, "uv_extents");
        if (f) f(w, is, extent);
    }
    quality_of(xyz1, xyz2, xyz3, uv1, uv2, uv3, face, extent, w->tvsenv.topo_eps1, w->tvsenv.eps_pardom, orientation,
               normal, quality);
}

// Process counterpart of surface_triangle_quality_uv. `w` is const and only supplies the
// tolerances, so a wrong face number is not reported; it shows as quality 0.
void uv_triangle_quality_3d(const tvw *w, const tarnel_process_cad *cad, int32_t face, const double uv1[2],
                            const double uv2[2], const double uv3[2], double normal[3], double *quality)
{
    const process_face *f = process_face_at(cad, face);
    double p[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    if (f) {
        (void)face_xyz_clamped(f->face, uv1, p[0]);
        (void)face_xyz_clamped(f->face, uv2, p[1]);
        (void)face_xyz_clamped(f->face, uv3, p[2]);
    }
    xyz_triangle_quality_3d(w, cad, face, uv1, uv2, uv3, normal, p[0], p[1], p[2], 1, quality);
}

void xyz_triangle_quality_3d(const tvw *w, const tarnel_process_cad *cad, int32_t face, const double uv1[2],
                             const double uv2[2], const double uv3[2], double normal[3], const double xyz1[3],
                             const double xyz2[3], const double xyz3[3], int orientation, double *quality)
{
    const process_face *f = process_face_at(cad, face);
    // Without a face the extents fall back to 1 and the orientation test is switched off below, so
    // points in space still get an unsigned quality.
    const double extent[2] = {f ? f->uv_extent[0] : 1.0, f ? f->uv_extent[1] : 1.0};
    quality_of(xyz1, xyz2, xyz3, uv1, uv2, uv3, f ? f->face : nullptr, extent, w->tvsenv.topo_eps1,
               w->tvsenv.eps_pardom, orientation && f, normal, quality);
}

// Picks the face named by env.is on whichever path is active, so shared code need not know the
// mode.
norvane_cad_face *kvtms_patch_surface(tvw *w)
{
    const int32_t is = w->env.is;
    if (w->process_mode) {
        const process_face *f = kvtms_process_face(w, is);
        return f ? f->face : nullptr;
    }
    return classic_face(w, is);
}

void kvtms_compute_vertex_xyz(tvw *w)
{
    kvtms_msh *m = w->msh;
    norvane_cad_face *face = m->nv > 0 ? kvtms_patch_surface(w) : nullptr;
    for (int32_t k = 1; k <= m->nv && face; ++k) {
        kvtms_vertex &v = m->vx[k];
        // Vertices lying exactly on the border lines of the grid keep the xyz they had. The
        // comparison is exact, so these coordinates must have been set to the very same values.
        if (v.x == 0 || v.y == 0 || v.x == m->grid_nx || v.y == m->grid_ny) continue;
        double uv[2];
        if (k <= m->nbv) {
            // The boundary array counts from 1, two values per vertex: vertex 3 reads entries 5
            // and 6. Taking the input values avoids the rounding of the way back from grid
            // coordinates, but requires that vertices 1..nbv are still in input order.
            uv[0] = m->bound[2 * k - 1];
            uv[1] = m->bound[2 * k];
        } else {
            // Undoes the shift and scaling into the grid; one scale serves both directions and
            // must not be 0. With scale 100, umin 2 and x at 50 beyond the offset, u is 50 / 100 +
            // 2 = 2.5.
            uv[0] = (v.x - KVTMS_FRAME_OFFSET) / m->scale + m->umin;
            uv[1] = (v.y - KVTMS_FRAME_OFFSET) / m->scale + m->vmin;
        }
        (void)face_xyz_clamped(face, uv, v.xyz);
    }
    m->xyz_valid = 1;
}
