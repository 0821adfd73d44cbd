// Quadratic nodes of periodic elements: their periodic ids, their alignment
// on the periodic image of each other, and the moves they need (the
// periodic map, the quasi-Newton projection, the position setter).
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/vec3.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_quadratic.h"
#include "suite/nv_memory.h"

using mpp_detail::any_value;

namespace {

// A frame vector of the periodic map must be at least this long.
constexpr double MPP_FRAME_MIN_LENGTH = 1e-8;
// The Newton projection evaluates the surface at most this many times; a
// step smaller than the first bound in both components is pushed by the
// second.
constexpr int MPP_NEWTON_EVALUATIONS = 20;
constexpr double MPP_NEWTON_MIN_STEP = 1e-15;
constexpr double MPP_NEWTON_PUSH = 0.01;

// The side of the element whose corners carry the periodic ids {pa, pb},
// -1 when there is none.
int side_with_periodic_ids(const mpp_context *ctx, const mpp_element &el, uint32_t pa, uint32_t pb)
{
    for (int k = 0; k < el.vertex_count; ++k) {
        const uint32_t p = ctx->vertices[el.vertices[k] - 1].periodic_id;
        const uint32_t q = ctx->vertices[el.vertices[(k + 1) % el.vertex_count] - 1].periodic_id;
        if ((p == pa && q == pb) || (p == pb && q == pa)) return k;
    }
    return -1;
}

// The periodic ids of side k of an element; false when a corner has none.
bool side_ids(const mpp_context *ctx, const mpp_element &el, int k, uint32_t *pa, uint32_t *pb)
{
    *pa = ctx->vertices[el.vertices[k] - 1].periodic_id;
    *pb = ctx->vertices[el.vertices[(k + 1) % el.vertex_count] - 1].periodic_id;
    return *pa != 0 && *pb != 0;
}

// The node of the image element that matches node slot k of the source
// element (k = vertex_count: the centre node), 0 when none.
uint32_t image_node(const mpp_context *ctx, const mpp_element &source, const mpp_element &image, int k)
{
    if (k == source.vertex_count) return image.vertex_count == 4 ? image.centre_node : 0;
    uint32_t pa = 0, pb = 0;
    if (!side_ids(ctx, source, k, &pa, &pb)) return 0;
    const int j = side_with_periodic_ids(ctx, image, pa, pb);
    return j < 0 ? 0 : image.mid_nodes[j];
}

uint32_t node_slot(const mpp_element &el, int k) { return k == el.vertex_count ? el.centre_node : el.mid_nodes[k]; }

// The face location of a node with exactly one location, on a face; null otherwise.
const mpp_vertex_location *single_face_location(const mpp_context *ctx, uint32_t node)
{
    const mpp_vertex &v = ctx->vertices[node - 1];
    if (v.location_count != 1) return nullptr;
    const mpp_vertex_location &loc = ctx->vertex_locations[v.locations[0]];
    return loc.kind == MPP_LOCATION_FACE && loc.entity ? &loc : nullptr;
}

bool normalise(double v[3])
{
    const double length = vec3_norm(v);
    if (!(length >= MPP_FRAME_MIN_LENGTH)) return false;
    for (int d = 0; d < 3; ++d) v[d] /= length;
    return true;
}

// The orthonormalised frame (u, v, n) of three points, as the columns of a
// row-major 3 x 3 matrix; false for a vector that is too short.
bool frame_of(const double *s0, const double *s1, const double *s2, double M[9])
{
    double u[3], v[3], n[3];
    vec3_sub(s1, s0, u);
    vec3_sub(s2, s0, v);
    vec3_cross(u, v, n);
    if (!normalise(u) || !normalise(v) || !normalise(n)) return false;
    for (int r = 0; r < 3; ++r) {
        M[3 * r] = u[r];
        M[3 * r + 1] = v[r];
        M[3 * r + 2] = n[r];
    }
    return true;
}

// The surface point and first derivatives at uv, J as rows of (Su, Sv).
int surface_with_tangents(norvane_cad_face *face, const double uv[2], double S[3], double J[6])
{
    double Su[3], Sv[3];
    if (const int status = norvane_cad_face_surface(face, uv, S, Su, Sv, nullptr, nullptr, nullptr)) return status;
    for (int k = 0; k < 3; ++k) {
        J[2 * k] = Su[k];
        J[2 * k + 1] = Sv[k];
    }
    return 0;
}

// Moves image node m' of `image` onto the image of `source`'s node m.  A
// degenerate frame or a singular tangent plane leaves the node where it is.
int align_node(mpp_context *ctx, uint32_t source, uint32_t image, uint32_t m, uint32_t image_node_id)
{
    const mpp_vertex_location *loc = single_face_location(ctx, image_node_id);
    if (!loc) return 0;
    auto *face = static_cast<norvane_cad_face *>(loc->entity);
    double target[3];
    if (mpp_periodic_map_point(ctx, source, image, ctx->vertices[m - 1].xyz, target)) return 0;
    double uv[2] = {loc->params[0], loc->params[1]}, S[3], J[6];
    if (const int status = surface_with_tangents(face, uv, S, J)) return status;
    int count = 0;
    const int status = mpp_project_point_newton(uv, face, target, J, ctx->tiny_edge_length, &count);
    if (status == -1) return 0;
    if (status) return status;
    if (const int s = norvane_cad_face_surface(face, uv, S, nullptr, nullptr, nullptr, nullptr, nullptr)) return s;
    if (const int s = mpp_set_vertex_position(ctx, image_node_id, uv, S)) return s;
    return ctx->vertices[image_node_id - 1].location_count == 1 ? 0 : -1;
}

}  // namespace

int mpp_number_periodic_nodes(mpp_context *ctx)
{
    nv_scratch<uint8_t> marked(static_cast<size_t>(ctx->element_count) + 1);
    nv_scratch<uint8_t> numbered(static_cast<size_t>(ctx->vertex_count) + 1);
    if (!marked.ok() || !numbered.ok()) return -5;
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el) || el.periodic_id == 0 || marked[id]) continue;
        const int slots = el.vertex_count == 4 ? 5 : el.vertex_count;
        for (int k = 0; k < slots; ++k) {
            const uint32_t m = node_slot(el, k);
            uint32_t pa = 0, pb = 0;
            if (m == 0 || (k < el.vertex_count && !side_ids(ctx, el, k, &pa, &pb))) continue;
            // A node already numbered through another element (a side shared
            // by two periodic elements, as on a face bounded by a periodic
            // edge and its image) hands its id on to the images through
            // this element too.
            if (!numbered[m]) {
                ctx->vertices[m - 1].periodic_id = static_cast<uint32_t>(++ctx->max_vertex_periodic_id);
                numbered[m] = 1;
            }
            const uint32_t pid = ctx->vertices[m - 1].periodic_id;
            any_value(ctx->periodic_elements, id, [&](int32_t other) {
                const mpp_element &image = ctx->elements[other - 1];
                if (other == id || !mpp_element_live(image)) return false;
                marked[other] = 1;
                const uint32_t n = image_node(ctx, el, image, k);
                if (n == 0 || numbered[n]) return false;
                ctx->vertices[n - 1].periodic_id = pid;
                numbered[n] = 1;
                return false;
            });
        }
        marked[id] = 1;
    }
    return 0;
}

int mpp_align_periodic_nodes(mpp_context *ctx)
{
    nv_scratch<uint8_t> done(static_cast<size_t>(ctx->element_count) + 1);
    nv_scratch<uint8_t> visited(static_cast<size_t>(ctx->vertex_count) + 1);
    if (!done.ok() || !visited.ok()) return -5;
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el) || el.periodic_id == 0 || done[id]) continue;
        done[id] = 1;
        const int slots = el.vertex_count == 4 ? 5 : el.vertex_count;
        for (int k = 0; k < slots; ++k) {
            const uint32_t m = node_slot(el, k);
            if (m == 0 || visited[m] || !single_face_location(ctx, m)) continue;
            visited[m] = 1;
            int status = 0;
            any_value(ctx->periodic_elements, id, [&](int32_t other) {
                const mpp_element &image = ctx->elements[other - 1];
                if (other == id || !mpp_element_live(image)) return false;
                done[other] = 1;
                const uint32_t n = image_node(ctx, el, image, k);
                if (n == 0 || n == m || visited[n]) return false;
                visited[n] = 1;
                status = align_node(ctx, static_cast<uint32_t>(id), static_cast<uint32_t>(other), m, n);
                return status != 0;
            });
            if (status) return status;
        }
    }
    return 0;
}

int mpp_periodic_map_point(mpp_context *ctx, uint32_t source, uint32_t image, const double P[3], double P_out[3])
{
    const mpp_element &s = ctx->elements[source - 1], &d = ctx->elements[image - 1];
    const double *sp[3], *dp[3];
    for (int k = 0; k < 3; ++k) {
        sp[k] = ctx->vertices[s.vertices[k] - 1].xyz;
        const uint32_t pid = ctx->vertices[s.vertices[k] - 1].periodic_id;
        dp[k] = nullptr;
        for (int j = 0; j < d.vertex_count && !dp[k]; ++j)
            if (pid != 0 && ctx->vertices[d.vertices[j] - 1].periodic_id == pid) dp[k] = ctx->vertices[d.vertices[j] - 1].xyz;
        if (!dp[k]) return -1;
    }
    double M[9], N[9];
    if (!frame_of(sp[0], sp[1], sp[2], M) || !frame_of(dp[0], dp[1], dp[2], N)) return -1;
    double w[3], x[3];
    vec3_sub(P, sp[0], w);
    if (solve_3x3(M, w, x) == 0.0) return -1;
    for (int r = 0; r < 3; ++r) P_out[r] = dp[0][r] + N[3 * r] * x[0] + N[3 * r + 1] * x[1] + N[3 * r + 2] * x[2];
    return 0;
}

int mpp_project_point_newton(double uv[2], norvane_cad_face *face, const double T[3], double J[6], double tol,
                             int *count)
{
    const double tol2 = tol * tol;
    if (const int status = norvane_cad_face_check_point_parametric_range(face, uv, nullptr)) return status;
    double S[3], r[3];
    if (const int status = norvane_cad_face_surface(face, uv, S, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    *count = 1;
    vec3_sub(S, T, r);
    while (*count < MPP_NEWTON_EVALUATIONS && vec3_dot(r, r) > tol2) {
        const double minus_r[3] = {-r[0], -r[1], -r[2]};
        double step[2];
        if (!solve_tangent_least_squares_raw(J, step, minus_r)) return -1;
        if (std::fabs(step[0]) < MPP_NEWTON_MIN_STEP && std::fabs(step[1]) < MPP_NEWTON_MIN_STEP)
            step[0] += MPP_NEWTON_PUSH, step[1] += MPP_NEWTON_PUSH;
        const double previous[2] = {uv[0], uv[1]};
        uv[0] += step[0];
        uv[1] += step[1];
        if (const int status = norvane_cad_face_check_point_parametric_range(face, uv, nullptr)) return status;
        if (const int status = norvane_cad_face_surface(face, uv, S, nullptr, nullptr, nullptr, nullptr, nullptr))
            return status;
        ++*count;
        double r_new[3];
        vec3_sub(S, T, r_new);
        if (vec3_dot(r_new, r_new) <= tol2) break;
        // The secant update with the step actually taken (the range may
        // have cut it).
        const double delta[2] = {uv[0] - previous[0], uv[1] - previous[1]};
        const double dS[3] = {r_new[0] - r[0], r_new[1] - r[1], r_new[2] - r[2]};
        mpp_detail::secant_update(J, dS, delta);
        std::copy(r_new, r_new + 3, r);
    }
    return 0;
}

int mpp_set_vertex_position(mpp_context *ctx, uint32_t v, const double uv[2], const double xyz[3])
{
    mpp_vertex &vx = ctx->vertices[v - 1];
    for (int16_t k = 0; k < vx.location_count; ++k) {
        const uint8_t kind = ctx->vertex_locations[vx.locations[k]].kind;
        if ((vx.flags & MPP_QUADRATIC_NODE) && kind != MPP_LOCATION_FACE && kind != MPP_LOCATION_STRAIGHT_NODE) return -1;
    }
    for (int16_t k = 0; k < vx.location_count; ++k) std::copy(uv, uv + 2, ctx->vertex_locations[vx.locations[k]].params);
    std::copy(xyz, xyz + 3, vx.xyz);
    vx.flags &= ~MPP_EXACT_VERTEX;
    return 0;
}
