// Normals at the points of one classic patch mesh.
#include "classic/mesh/point_normals.h"

#include <cmath>
#include <cstring>

#include "classic/mesh/surface_orientation.h"
#include "classic/sizes/classic_geometry.h"
#include "classic/tvs_services.h"
#include "classicmodel/kvshare.h"

namespace {

const char *const source_file = "tavor_m";

constexpr int32_t box_corners = 4;        // the triangle mesher's box points, last in a patch mesh
constexpr int32_t verb_report = 90;       // null and disagreeing normals are reported from here
constexpr int32_t null_reports = 10;      // null normals reported one by one, then "..."

// The renumbering table wins when there is one; otherwise the patch's own reference is the face
// number given to the derivative call.
int32_t face_of(const tvw *w, int32_t is)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    return g.renums ? g.renums[is] : g.TSMO[is].refs;
}

// Clamped at 0, so a patch mesh holding nothing beyond the box points gives loops that do not run;
// np 104 gives points 1 to 100.
int32_t point_count(const tvw *w, int32_t is)
{
    const int32_t n = w->tvs_glo.TC2D[is].ms2d.np - box_corners;
    return n > 0 ? n : 0;
}

double norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

void cross(const double a[3], const double b[3], double out[3])
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// A zero vector is left as it is, so a null normal stays exactly 0 and no division by zero takes
// place.
void make_unit(double v[3])
{
    const double n = norm(v);
    if (n > 0.0)
        for (int c = 0; c < 3; ++c) v[c] /= n;
}

// The common start of the three operations: patches exist and are oriented;
// the sign of patch is (+1 keep, -1 reverse).
bool start(tvw *w, int32_t is, double *sign)
{
    tvw_tvs_glo &g = w->tvs_glo;
    if (g.ns <= 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "number of patches <= 0\n");
        return false;
    }
    // Patch 1 stands for all the patches: 0 means no orientation was made yet. With a setting of 0
    // tvs_surforient returns at once, the value stays 0 and the sign below becomes +1.
    if (g.TSMO[1].surforient == 0) {
        tvs_surforient(w);
        if (w->err.status) return false;
    }
    *sign = g.TSMO[is].surforient >= 0 ? 1.0 : -1.0;
    return true;
}

// Su and Sv at point k: on the face at its uv for an interior point, at a
// regular point near it for a boundary point.  False when the boundary
// search failed (its error is cleared).
bool derivatives(tvw *w, int32_t is, int32_t k, double su[3], double sv[3])
{
    const tsmo_patch &P = w->tvs_glo.TC2D[is];
    // Points are numbered from 1 but P starts at 0 with two values per point, so point 3 is read
    // at P[4] and P[5].
    const double *uv = P.ms2d.P + 2 * (k - 1);
    if (k > P.npb) {
        for (int c = 0; c < 3; ++c) su[c] = sv[c] = 0.0;
        tarnel_face_d1(w, face_of(w, is), uv, su, sv);
        return true;
    }
    int32_t curve = 0;
    double t = 0.0, used[2] = {uv[0], uv[1]};
    find_regular_surf1(w, is, k, uv, &curve, &t, used, su, sv, nullptr, nullptr, nullptr);
    if (!w->err.status) return true;
    // Without this, one failed boundary point would leave an error status behind and callers would
    // take the whole patch as failed; the zeros and the false result carry the news instead.
    tvw_clear_error(w);
    for (int c = 0; c < 3; ++c) su[c] = sv[c] = 0.0;
    return false;
}

// The surface normal from the derivatives: 0 and false for a null one.
bool surface_normal(tvw *w, int32_t is, double sign, const double su[3], const double sv[3], double n[3])
{
    int32_t flag = 0;
    // The product of the two unit derivatives has the sine of their angle as its length, hence
    // make_unit below. Parallel derivatives come back with flag 0 and a zero vector.
    crosspro_deriv(w, is, su, sv, n, &flag);
    for (int c = 0; c < 3; ++c) n[c] *= sign;
    make_unit(n);
    return flag == 0;
}

bool element_supported(tvw *w, const ms &m, int32_t *corners, int32_t *nodes)
{
    if (std::strcmp(m.element, "p1") != 0 && std::strcmp(m.element, "q1.0") != 0 &&
        std::strcmp(m.element, "q1.1") != 0) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_DATA, "set_normals_disc: element %s\n", m.element);
        return false;
    }
    // numbers[1] becomes the stride of the element table F, while the corner count, taken from the
    // first letter of the name, says how many sides are walked.
    int32_t numbers[3] = {0, 0, 0};
    set_element_numbers(w, m.element, numbers);
    if (w->err.status) return false;
    *nodes = numbers[1];
    *corners = m.element[0] == 'q' ? 4 : 3;
    return true;
}

// Adds the corner contributions of the patch's domain elements.
void add_corner_normals(tvw *w, int32_t is, double sign, int32_t corners, int32_t nodes, double *normals)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    const tsmo_patch &P = g.TC2D[is];
    const ms &m = P.ms2d;
    const int32_t n = point_count(w, is);
    for (int32_t e = 1; e <= m.ne; ++e) {
        // Only elements whose reference lies in 1..nsubdomain belong to the patch; the others
        // would add false contributions to its points.
        if (m.FRef[e] < 1 || m.FRef[e] > m.nsubdomain) continue;
        const int32_t *f = m.F + static_cast<int64_t>(nodes) * (e - 1);
        for (int32_t j = 0; j < corners; ++j) {
            const int32_t local = f[j];
            // Box corners come after point n and have no room in the normal array.
            if (local < 1 || local > n) continue;
            const double *p = g.vertices_xyz + 3 * (P.iglops[local] - 1);
            // The neighbours wrap around the element: with 4 corners, j = 0 looks at corners 1 and
            // 3, and j = 3 at corners 0 and 2.
            const double *q_next = g.vertices_xyz + 3 * (P.iglops[f[(j + 1) % corners]] - 1);
            const double *q_prev = g.vertices_xyz + 3 * (P.iglops[f[(j + corners - 1) % corners]] - 1);
            double e1[3], e2[3];
            for (int c = 0; c < 3; ++c) e1[c] = q_next[c] - p[c], e2[c] = q_prev[c] - p[c];
            const double l1 = norm(e1), l2 = norm(e2);
            // A side collapsed to one point has no direction, so the corner is skipped before the
            // division by its length.
            if (l1 <= 0.0 || l2 <= 0.0) continue;
            for (int c = 0; c < 3; ++c) e1[c] /= l1, e2[c] /= l2;
            double cosine = e1[0] * e2[0] + e1[1] * e2[1] + e1[2] * e2[2];
            // Rounding can push the cosine just past 1 in size, where acos returns NaN and would
            // spoil the whole sum at the point.
            cosine = cosine < -1.0 ? -1.0 : (cosine > 1.0 ? 1.0 : cosine);
            const double theta = std::acos(cosine);
            double x[3];
            cross(e1, e2, x);
            double *out = normals + 3 * (local - 1);
            // x has length sin(theta), so a corner weighs theta times sin(theta): about 1.571 at
            // 90 degrees and 0.262 at 30 degrees.
            for (int c = 0; c < 3; ++c) out[c] += sign * theta * x[c];
        }
    }
}

void scale_disc_normals(tvw *w, int32_t is, double *normals)
{
    const int32_t n = point_count(w, is);
    int32_t nulls = 0;
    for (int32_t k = 1; k <= n; ++k) {
        double *v = normals + 3 * (k - 1);
        if (norm(v) > 0.0) {
            make_unit(v);
            continue;
        }
        // The count is only kept when it is reported; in either case the null normal stays 0.
        if (w->env.verb < verb_report) continue;
        if (++nulls <= null_reports)
            tvw_sendf(w, 0, "set_normals_disc: null normal at point: is %d j %d iglop %d\n", is, k,
                      w->tvs_glo.TC2D[is].iglops[k]);
        else if (nulls == null_reports + 1)
            tvw_send(w, 0, "...\n");
    }
}

}  // namespace

void crosspro_deriv(tvw *w, int32_t is, const double Su[3], const double Sv[3], double result[3], int32_t *flag)
{
    // Dividing by the lengths first makes the result independent of how fast the surface
    // parameters run.
    const double nu = norm(Su), nv = norm(Sv);
    if (nu <= 0.0 || nv <= 0.0) {
        tvw_sendf(w, 0, nu <= 0.0 ? "crosspro_deriv: Su is null %d\n" : "crosspro_deriv: Sv is null %d\n", is);
        for (int c = 0; c < 3; ++c) result[c] = 0.0;
        *flag = 1;
        return;
    }
    const double a[3] = {Su[0] / nu, Su[1] / nu, Su[2] / nu}, b[3] = {Sv[0] / nv, Sv[1] / nv, Sv[2] / nv};
    cross(a, b, result);
    *flag = 0;
}

double vertex_angle(const tvw *w, int32_t a, int32_t b, int32_t c)
{
    const double *X = w->tvs_glo.vertices_xyz;
    double u[3], v[3];
    for (int d = 0; d < 3; ++d) {
        // Vertex numbers start at 1 and the coordinates at 0, three per vertex.
        u[d] = X[3 * (c - 1) + d] - X[3 * (b - 1) + d];
        v[d] = X[3 * (a - 1) + d] - X[3 * (b - 1) + d];
    }
    const double nu = norm(u), nv = norm(v);
    if (nu <= 0.0 || nv <= 0.0) return 0.0;
    double cosine = (u[0] * v[0] + u[1] * v[1] + u[2] * v[2]) / (nu * nv);
    cosine = cosine < -1.0 ? -1.0 : (cosine > 1.0 ? 1.0 : cosine);
    return std::acos(cosine);
}

void set_normals_cont(tvw *w, int32_t is, double *normals)
{
    double sign = 1.0;
    if (!start(w, is, &sign)) return;
    const int32_t n = point_count(w, is);
    for (int32_t k = 1; k <= n; ++k) {
        double su[3], sv[3];
        // The result can be ignored here: after a failure su and sv are zero, and surface_normal
        // then writes a zero normal.
        derivatives(w, is, k, su, sv);
        surface_normal(w, is, sign, su, sv, normals + 3 * (k - 1));
    }
}

void set_normals_disc(tvw *w, int32_t is, double *normals)
{
    double sign = 1.0;
    if (!start(w, is, &sign)) return;
    int32_t corners = 0, nodes = 0;
    if (!element_supported(w, w->tvs_glo.TC2D[is].ms2d, &corners, &nodes)) return;
    const int32_t n = point_count(w, is);
    // The corners are summed into this array, so it must start at zero. The element check comes
    // before it, so an unsupported element leaves the caller's array untouched.
    for (int64_t k = 0; k < 3LL * n; ++k) normals[k] = 0.0;
    add_corner_normals(w, is, sign, corners, nodes, normals);
    scale_disc_normals(w, is, normals);
}

void set_normals_comb(tvw *w, int32_t is, double *normals)
{
    // This call must come first: it also orients the patches when needed, so the sign can be read
    // from the patch just below.
    set_normals_disc(w, is, normals);
    if (w->err.status) return;
    const double sign = w->tvs_glo.TSMO[is].surforient >= 0 ? 1.0 : -1.0;
    const int32_t n = point_count(w, is);
    for (int32_t k = 1; k <= n; ++k) {
        double su[3], sv[3], c[3];
        // A point without a usable surface normal keeps its mesh normal.
        if (!derivatives(w, is, k, su, sv)) continue;
        if (!surface_normal(w, is, sign, su, sv, c)) continue;
        double *d = normals + 3 * (k - 1);
        const double dot = d[0] * c[0] + d[1] * c[1] + d[2] * c[2];
        // Both normals already carry the patch's sign, so a positive product means the same side:
        // (0, 0, 1) and (0, 0.6, 0.8) give 0.8 and the surface normal is taken.
        if (dot > 0.0) {
            for (int j = 0; j < 3; ++j) d[j] = c[j];
            continue;
        }
        // A null mesh normal gives a product of 0, which is no disagreement; it stays null and is
        // not reported as one.
        if (norm(d) <= 0.0 || w->env.verb < verb_report) continue;
        tvw_sendf(w, 0, "set_normals_comb: normal discrepancy at point: is %d ip %d iglop %d dotpro %g\n", is, k,
                  w->tvs_glo.TC2D[is].iglops[k], dot);
        tvw_sendf(w, 0, "  discrete   normal %g %g %g\n", d[0], d[1], d[2]);
        tvw_sendf(w, 0, "  continuous normal %g %g %g\n", c[0], c[1], c[2]);
    }
}
