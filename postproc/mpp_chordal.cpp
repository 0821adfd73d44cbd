// The chordal refinement and the projection of a point onto a face that it
// measures the centroids with.
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/vec3.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_quadratic.h"
#include "postproc/mpp_split.h"
#include "suite/nv_memory.h"

namespace {

// Rounds of the chordal refinement at most; ratio and tolerance of its splits.
constexpr int MPP_CHORDAL_ROUNDS = 2;
constexpr double MPP_CHORDAL_SPLIT_RATIO = 0.5;
constexpr double MPP_CHORDAL_SPLIT_TOLERANCE = 0.1;

// The projection onto a face: steps in all, halvings of one step.
constexpr int MPP_PROJECTION_STEPS = 150;
constexpr int MPP_PROJECTION_HALVINGS = 15;
// The start directions after the least-squares one, in units of the
// shortest side of the uv triangle.
constexpr int MPP_START_DIRECTIONS = 8;
constexpr double start_directions[MPP_START_DIRECTIONS][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1},
                                                              {0, 1}, {0, -1}, {1, 0}, {-1, 0}};

double uv_length(const double a[2], const double b[2]) { return std::hypot(b[0] - a[0], b[1] - a[1]); }

// The surface point at uv kept in the face's range: 0 or a core status.
int surface_in_range(norvane_cad_face *face, double uv[2], double S[3])
{
    if (const int status = norvane_cad_face_check_point_parametric_range(face, uv, nullptr)) return status;
    return norvane_cad_face_surface(face, uv, S, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The projection's current point.
struct projection {
    norvane_cad_face *face;
    const double *T;
    double uv[2];
    double S[3];
    double J[6];
    double d2;
};

// One step from the current point along delta, halved until the distance
// decreases: decreased false when it never does.  The tangent matrix follows
// the step taken.  0 or a core status.
int try_step(projection *p, double delta[2], bool *decreased)
{
    *decreased = false;
    for (int h = 0; h <= MPP_PROJECTION_HALVINGS; ++h, delta[0] *= 0.5, delta[1] *= 0.5) {
        double uv[2] = {p->uv[0] + delta[0], p->uv[1] + delta[1]}, S[3];
        if (const int status = surface_in_range(p->face, uv, S)) return status;
        const double d2 = vec3_dist2(S, p->T);
        if (!(d2 < p->d2)) continue;
        const double step[2] = {uv[0] - p->uv[0], uv[1] - p->uv[1]};
        const double dS[3] = {S[0] - p->S[0], S[1] - p->S[1], S[2] - p->S[2]};
        mpp_detail::secant_update(p->J, dS, step);
        std::copy(uv, uv + 2, p->uv);
        std::copy(S, S + 3, p->S);
        p->d2 = d2;
        *decreased = true;
        return 0;
    }
    return 0;
}

// The least-squares step towards T from the current point with the current
// tangent matrix; false when the matrix is singular.
bool least_squares_step(const projection &p, double delta[2])
{
    const double w[3] = {p.T[0] - p.S[0], p.T[1] - p.S[1], p.T[2] - p.S[2]};
    return solve_tangent_least_squares_raw(p.J, delta, w) != 0;
}

// The longest side of a triangle (sides 0-1, 1-2, 2-0; a later one only when
// strictly longer).
int longest_side(const mpp_context *ctx, const mpp_element &el)
{
    int best = 0;
    double length = -1.0;
    for (int k = 0; k < 3; ++k) {
        const double l = vec3_dist2(ctx->vertices[el.vertices[k] - 1].xyz, ctx->vertices[el.vertices[(k + 1) % 3] - 1].xyz);
        if (l > length) length = l, best = k;
    }
    return best;
}

}  // namespace

int mpp_project_point_on_face(const double p0[2], const double p1[2], const double p2[2], norvane_cad_face *face,
                              double uv[2], double xyz[3], const double T[3], double tol2, double *d2)
{
    projection p{};
    p.face = face;
    p.T = T;
    std::copy(uv, uv + 2, p.uv);
    double Su[3], Sv[3];
    if (const int status = norvane_cad_face_surface(face, p.uv, p.S, Su, Sv, nullptr, nullptr, nullptr)) return status;
    for (int k = 0; k < 3; ++k) p.J[2 * k] = Su[k], p.J[2 * k + 1] = Sv[k];
    p.d2 = vec3_dist2(p.S, T);
    const double h = std::min(uv_length(p0, p1), std::min(uv_length(p1, p2), uv_length(p2, p0)));
    // Direction 0 is the least-squares step at the start (skipped where the
    // tangent plane is singular), then the fixed directions.
    double first[2] = {0.0, 0.0};
    int direction = least_squares_step(p, first) ? 0 : 1;
    int steps = 0;
    while (direction <= MPP_START_DIRECTIONS && p.d2 > tol2 && steps < MPP_PROJECTION_STEPS) {
        double delta[2];
        if (direction == 0)
            std::copy(first, first + 2, delta);
        else
            delta[0] = h * start_directions[direction - 1][0], delta[1] = h * start_directions[direction - 1][1];
        bool progressed = false;
        for (bool start = true; p.d2 > tol2 && steps < MPP_PROJECTION_STEPS; start = false) {
            ++steps;
            if (!start && !least_squares_step(p, delta)) break;
            bool decreased = false;
            if (const int status = try_step(&p, delta, &decreased)) return status;
            if (!decreased) break;
            progressed = true;
        }
        direction = progressed ? 1 : direction + 1;
    }
    std::copy(p.uv, p.uv + 2, uv);
    std::copy(p.S, p.S + 3, xyz);
    *d2 = p.d2;
    return 0;
}

int mpp_chordal_refinement(mpp_context *ctx) { return mpp_chordal_refinement_counted(ctx, nullptr); }

int mpp_chordal_refinement_counted(mpp_context *ctx, mpp_chordal_counts *counts)
{
    mpp_chordal_counts local{};
    mpp_chordal_counts &c = counts ? *counts : local;
    c = mpp_chordal_counts{};
    if (ctx->mode_flags & MPP_HAS_QUADS) return 0;
    const double e2 = ctx->forced_chordal_error * ctx->forced_chordal_error;
    nv_array<uint8_t> done{};
    int status = 0;
    for (int round = 0; round < MPP_CHORDAL_ROUNDS && !status; ++round) {
        const int32_t n = ctx->element_count;
        if (!nv_array_reserve(&done, n + 1)) {
            status = -5;
            break;
        }
        c.rounds = round + 1;
        bool far = false;
        for (int32_t id = 1; id <= n && !status; ++id) {
            const mpp_element &el = ctx->elements[id - 1];
            if (!mpp_element_live(el) || el.vertex_count != 3 || done.items[id]) continue;
            const mpp_element_location *loc = el.location_count > 0 ? &ctx->element_locations[el.locations[0]] : nullptr;
            if (!loc || !loc->face_info) {
                done.items[id] = 1;
                continue;
            }
            double G[3] = {0, 0, 0}, g[2] = {0, 0};
            const double *p[3];
            for (int k = 0; k < 3; ++k) {
                const double *x = ctx->vertices[el.vertices[k] - 1].xyz;
                p[k] = ctx->vertex_locations[loc->corner_locations[k]].params;
                for (int d = 0; d < 3; ++d) G[d] += x[d] / 3.0;
                g[0] += p[k][0] / 3.0;
                g[1] += p[k][1] / 3.0;
            }
            double xyz[3], d2 = 0.0;
            if ((status = mpp_project_point_on_face(p[0], p[1], p[2], loc->face_info->face, g, xyz, G, e2, &d2))) break;
            if (d2 > e2) {
                far = true;
                ++c.far[round];
                const int k = longest_side(ctx, el);
                const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % 3];
                int32_t inserted = 0, refused = 0;
                status = mpp_split_edge(ctx, static_cast<uint32_t>(id), a, b, MPP_CHORDAL_SPLIT_RATIO,
                                        MPP_CHORDAL_SPLIT_TOLERANCE, &inserted, &refused);
                c.splits += inserted;
            } else if (d2 < e2) {
                done.items[id] = 1;
            }
        }
        if (!far) break;
    }
    nv_array_free(&done);
    return status;
}
