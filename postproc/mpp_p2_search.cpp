// The uv sampling search over the uv triangles of the mesh, the strip
// search outside a side on a curved CAD edge, and the side margins that size
// those strips.
#include <algorithm>
#include <cmath>
#include <limits>

#include "norvane/cad.h"
#include "postproc/mpp_p2.h"

namespace {

const double *uv_of(const mpp_context *ctx, uint32_t location) { return ctx->vertex_locations[location].params; }

double dist2_2d(const double a[2], const double b[2])
{
    const double du = a[0] - b[0], dv = a[1] - b[1];
    return du * du + dv * dv;
}

// The foot of the perpendicular from x on the segment p q, clamped to it.
void segment_foot(const double p[2], const double q[2], const double x[2], double foot[2])
{
    const double d[2] = {q[0] - p[0], q[1] - p[1]};
    const double length2 = d[0] * d[0] + d[1] * d[1];
    double s = length2 > 0.0 ? ((x[0] - p[0]) * d[0] + (x[1] - p[1]) * d[1]) / length2 : 0.0;
    s = std::min(1.0, std::max(0.0, s));
    foot[0] = p[0] + s * d[0];
    foot[1] = p[1] + s * d[1];
}

// The lattice of one uv triangle; 0 or the callback's first non-zero result.
int sample_triangle(norvane_cad_face *face, const double *p0, const double *p1, const double *p2, int32_t s1,
                    int32_t s2, mpp_uv_candidate_fn callback, void *user_data)
{
    for (int32_t i = 0; i <= s1; ++i)
        for (int32_t j = 0; j <= s2; ++j) {
            // a + b <= 1, exactly: i s2 + j s1 <= s1 s2.
            if (static_cast<int64_t>(i) * s2 + static_cast<int64_t>(j) * s1 > static_cast<int64_t>(s1) * s2) break;
            const double a = static_cast<double>(i) / s1, b = static_cast<double>(j) / s2;
            const double w[3] = {a, b, 1.0 - a - b};
            const double uv[2] = {a * p0[0] + b * p1[0] + w[2] * p2[0], a * p0[1] + b * p1[1] + w[2] * p2[1]};
            double xyz[3];
            if (norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr)) continue;
            if (const int result = callback(w, face, uv, xyz, user_data)) return result;
        }
    return 0;
}

// The squared uv distances between the ends of an edge location's curve and
// the side's ends (a at pa, the other end at pb); +infinity when the curve
// cannot be evaluated there.
double curve_gap(const mpp_context *ctx, const mpp_edge_location &loc, uint32_t a, const double pa[2],
                 const double pb[2])
{
    double gap = 0.0;
    for (int end = 0; end < 2; ++end) {
        double uv[2];
        const mpp_vertex_location &at = ctx->vertex_locations[loc.end_locations[end]];
        if (norvane_cad_edge_curve(static_cast<norvane_cad_edge *>(loc.entity), at.params[0], uv, nullptr, nullptr))
            return std::numeric_limits<double>::infinity();
        gap += dist2_2d(uv, at.vertex == a ? pa : pb);
    }
    return gap;
}

// The edge location of mesh edge E that carries the side (a at uv pa, the
// other end at pb) of an element location on `face`: a location whose CAD
// edge bounds the face, and among several (a seam bounds its face twice) the
// one whose curve passes nearest to the side's ends in uv (the first on a
// tie).  found -1 when there is none; 0 or a core status.
int side_edge_location(mpp_context *ctx, const mpp_edge &E, const norvane_cad_face *face, uint32_t a,
                       const double pa[2], const double pb[2], int32_t *found)
{
    *found = -1;
    int32_t candidates[8];
    int n = 0;
    for (uint16_t k = 0; k < E.location_count && n < 8; ++k) {
        const mpp_edge_location &loc = ctx->edge_locations[E.locations[k]];
        if (loc.kind != MPP_EDGE_ON_CAD_EDGE) continue;
        norvane_cad_face *edge_face = nullptr;
        if (const int status = norvane_cad_edge_get_face(static_cast<norvane_cad_edge *>(loc.entity), &edge_face))
            return status;
        if (edge_face == face) candidates[n++] = static_cast<int32_t>(E.locations[k]);
    }
    if (n == 0) return 0;
    *found = candidates[0];
    if (n == 1) return 0;
    double best = curve_gap(ctx, ctx->edge_locations[candidates[0]], a, pa, pb);
    for (int i = 1; i < n; ++i) {
        const double gap = curve_gap(ctx, ctx->edge_locations[candidates[i]], a, pa, pb);
        if (gap < best) best = gap, *found = candidates[i];
    }
    return 0;
}

// The margin of side k of an element location.
int side_margin(mpp_context *ctx, const mpp_element_location &loc, int k, double *margin)
{
    *margin = 0.0;
    if (!loc.face_info) return 0;
    const uint32_t la = loc.corner_locations[k], lb = loc.corner_locations[(k + 1) % 3];
    const uint32_t lo = loc.corner_locations[(k + 2) % 3];
    const uint32_t pair[2] = {ctx->vertex_locations[la].vertex, ctx->vertex_locations[lb].vertex};
    const uint32_t E = mpp_find_edge_on_cad_edge(ctx, pair);
    if (!E) return 0;
    const double *p = uv_of(ctx, la), *q = uv_of(ctx, lb), *o = uv_of(ctx, lo);
    int32_t index = -1;
    if (const int status = side_edge_location(ctx, *mpp_edge_of(ctx, E), loc.face_info->face, pair[0], p, q, &index))
        return status;
    if (index < 0) return 0;
    const mpp_edge_location &on = ctx->edge_locations[index];
    const double t0 = ctx->vertex_locations[on.end_locations[0]].params[0];
    const double t1 = ctx->vertex_locations[on.end_locations[1]].params[0];
    const double tlo = std::min(t0, t1), thi = std::max(t0, t1);
    int32_t count = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    if (const int status =
            norvane_cad_edge_get_support_vertices(static_cast<norvane_cad_edge *>(on.entity), &count, &t, &uv, &xyz))
        return status;
    if (count < 1 || !t || !uv) return 0;
    double largest = 0.0;
    for (int32_t s = 0; s < count; ++s) {
        if (!(t[s] > tlo && t[s] < thi)) continue;
        const double *x = uv + 2 * s;
        double foot[2];
        segment_foot(p, q, x, foot);
        // Only points beyond the side, seen from the opposite corner.
        if (dist2_2d(o, foot) > dist2_2d(o, x)) continue;
        largest = std::max(largest, dist2_2d(x, foot));
    }
    *margin = std::sqrt(largest);
    return 0;
}

}  // namespace

int mpp_uv_strip_search(mpp_uv_candidate_fn callback, norvane_cad_face *face, const double p[2], const double q[2],
                        const double o[2], double m, int32_t n, void *user_data)
{
    const double length = std::sqrt(dist2_2d(p, q));
    if (!(length > 0.0)) return -1;
    if (n < 1) n = 1;
    const double d[2] = {(q[0] - p[0]) / length, (q[1] - p[1]) / length};
    double w[2] = {-d[1], d[0]};
    const double mid[2] = {0.5 * (p[0] + q[0]), 0.5 * (p[1] + q[1])};
    if (w[0] * (mid[0] - o[0]) + w[1] * (mid[1] - o[1]) < 0.0) w[0] = -w[0], w[1] = -w[1];
    const double along = (2.0 * m + length) / n, across = m / n;
    for (int32_t i = 0; i <= n; ++i)
        for (int32_t j = 0; j <= n; ++j) {
            const double uv[2] = {p[0] - m * d[0] + j * along * d[0] + i * across * w[0],
                                  p[1] - m * d[1] + j * along * d[1] + i * across * w[1]};
            int32_t inside = 0;
            if (const int status = norvane_cad_face_check_uv(face, uv, 0.0, &inside)) return status;
            if (!inside) continue;
            double xyz[3];
            if (norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr)) continue;
            if (const int result = callback(nullptr, face, uv, xyz, user_data)) return result;
        }
    return 0;
}

int mpp_uv_sampling_search(mpp_context *ctx, int side_strips, const uint32_t *locations, int32_t count, int32_t s1,
                           int32_t s2, mpp_uv_candidate_fn callback, void *user_data)
{
    s1 = std::max<int32_t>(s1, 1);
    s2 = std::max<int32_t>(s2, 1);
    for (int32_t l = 0; l < count; ++l) {
        const mpp_element_location &loc = ctx->element_locations[locations[l]];
        if (!loc.face_info) continue;
        norvane_cad_face *face = loc.face_info->face;
        const double *p[3] = {uv_of(ctx, loc.corner_locations[0]), uv_of(ctx, loc.corner_locations[1]),
                              uv_of(ctx, loc.corner_locations[2])};
        if (const int result = sample_triangle(face, p[0], p[1], p[2], s1, s2, callback, user_data)) return result;
        if (!side_strips) continue;
        for (int k = 0; k < 3; ++k) {
            if (loc.side_margins[k] == 0.0) continue;
            const uint32_t pair[2] = {ctx->vertex_locations[loc.corner_locations[k]].vertex,
                                      ctx->vertex_locations[loc.corner_locations[(k + 1) % 3]].vertex};
            if (!mpp_find_edge_on_cad_edge(ctx, pair)) continue;
            if (mpp_uv_strip_search(callback, face, p[k], p[(k + 1) % 3], p[(k + 2) % 3], loc.side_margins[k],
                                    std::max(s1, s2), user_data))
                return 0;
        }
    }
    return 0;
}

int mpp_compute_side_margins(mpp_context *ctx)
{
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el)) continue;
        for (uint16_t l = 0; l < el.location_count; ++l) {
            mpp_element_location &loc = ctx->element_locations[el.locations[l]];
            for (int k = 0; k < 3; ++k)
                if (const int status = side_margin(ctx, loc, k, &loc.side_margins[k])) return status;
        }
    }
    return 0;
}
