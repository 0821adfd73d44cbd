// Vertex relocation: the checked 3D move, the uv move check and the wire
// vertex move.
#include "postproc/mpp_relocate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/vec3.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"

using mpp_detail::any_value;

namespace {

// No normal of the ball may turn beyond this cosine, whatever the caller asks.
constexpr double MPP_RELOCATION_MIN_COSINE = 0.3;
// The new qualities of this many ball elements are kept from the check; the
// others are recomputed after the move.
constexpr int MPP_KEPT_QUALITIES = 21;

// The identity for the minimum searches below. It survives when no edge was measured, so a length
// limit built from it lets through a move of any finite length.
constexpr double infinity = std::numeric_limits<double>::infinity();

// The quadratic validity of an element with its corner or node v at P.
bool p2_valid_with(const mpp_context *ctx, uint32_t element, uint32_t v, const double *P)
{
    return mpp_element_p2_check_with(ctx, element, v, P, nullptr, nullptr, nullptr) == 0;
}

// The corners of an element with v replaced by P.
struct moved_corners {
    // Borrowed pointers into the context's vertex array, or the caller's P itself. They show the
    // mesh as it is when read, so they serve only until a vertex moves.
    const double *p[4];
    int n;
};

// Vertex ids start at 1 and index the array at id - 1. Nothing is written to the context, which
// lets the ball be measured with v at P before the move is accepted.
moved_corners corners_with(const mpp_context *ctx, const mpp_element &el, uint32_t v, const double *P)
{
    moved_corners c;
    c.n = el.vertex_count;
    for (int k = 0; k < c.n && k < 4; ++k) c.p[k] = el.vertices[k] == v ? P : ctx->vertices[el.vertices[k] - 1].xyz;
    return c;
}

// The unit normal of a triangle or quadrangle: 1, or 0 when it has none.
int shape_normal(const moved_corners &c, double n[3])
{
    // Any corner count other than 3 reads four corners, so check_ball turns other elements away
    // before it comes here.
    return c.n == 3 ? mpp_triangle_unit_normal(c.p[0], c.p[1], c.p[2], n)
                    : mpp_quad_unit_normal(c.p[0], c.p[1], c.p[2], c.p[3], n);
}

double shape_quality(const moved_corners &c)
{
    return c.n == 3 ? mpp_triangle_shape_quality(c.p[0], c.p[1], c.p[2])
                    : mpp_quad_shape_quality(c.p[0], c.p[1], c.p[2], c.p[3]);
}

// ---- 2. Pre-check ----------------------------------------------------------------

// The shortest squared ball edge at v, and the quadratic validity of the
// elements that the move reshapes (*ok).
void pre_check(mpp_context *ctx, uint32_t v, const double P[3], double f, double *L2, bool *ok)
{
    *L2 = infinity;
    *ok = true;
    // A callback that returns true ends the walk. The first invalid element therefore settles *ok,
    // and no later element can set it back to true.
    any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el)) return false;
        const int n = el.vertex_count;
        // The lengths are gathered only for a non-zero f, as the caller applies no length limit
        // otherwise. The two sides that meet at v are measured from its present position, not from
        // P.
        for (int k = 0; k < n && f != 0.0; ++k) {
            if (el.vertices[k] != v) continue;
            const double *x = ctx->vertices[v - 1].xyz;
            *L2 = std::min(*L2, vec3_dist2(x, ctx->vertices[el.vertices[(k + 1) % n] - 1].xyz));
            *L2 = std::min(*L2, vec3_dist2(x, ctx->vertices[el.vertices[(k + n - 1) % n] - 1].xyz));
        }
        if (el.flags & MPP_QUADRATIC_ELEMENT) *ok = p2_valid_with(ctx, static_cast<uint32_t>(id), v, P);
        return !*ok;
    });
    // Needed before the second walk, which assigns *ok again and could hide a failure found here.
    if (!*ok) return;
    const mpp_vertex &vx = ctx->vertices[v - 1];
    if (!(vx.flags & MPP_QUADRATIC_NODE) || !ctx->node_elements) return;
    any_value(ctx->node_elements, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el)) return false;
        const int n = el.vertex_count;
        const double *c[4] = {};
        for (int k = 0; k < n && k < 4; ++k) c[k] = ctx->vertices[el.vertices[k] - 1].xyz;
        bool mid = false;
        for (int k = 0; k < n; ++k) {
            // A node on side k counts the whole side, corner to corner, not its distance to either
            // end: on a side of length 2 it contributes 4 to the squared minimum.
            if (el.mid_nodes[k] != v) continue;
            mid = true;
            *L2 = std::min(*L2, vec3_dist2(c[k], c[(k + 1) % n]));
        }
        // A node that a quadrangle holds on none of its sides has no side to measure, so the
        // shorter diagonal takes that role.
        if (!mid && n == 4) *L2 = std::min(*L2, std::min(vec3_dist2(c[0], c[2]), vec3_dist2(c[1], c[3])));
        *ok = p2_valid_with(ctx, static_cast<uint32_t>(id), v, P);
        return !*ok;
    });
}

// ---- 3. Ball check --------------------------------------------------------------

struct ball_check {
    // The minima start high and the maxima at 0, so the first element replaces them. With no live
    // element they stay as they are, and ratios and a cosine limit of at most 1 then accept the
    // move.
    double old_min = 2.0, old_max = 0.0, new_min = 2.0, new_max = 0.0, min_cosine = 1.0;
    float kept[MPP_KEPT_QUALITIES];
    int count = 0;
    bool degenerates = false;  // a normal that existed would vanish
    bool bad_shape = false;    // an element that is neither a triangle nor a quadrangle
};

void check_ball(const mpp_context *ctx, uint32_t v, const double P[3], ball_check *b)
{
    any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el)) return false;
        if (el.vertex_count != 3 && el.vertex_count != 4) {
            b->bad_shape = true;
            return true;
        }
        b->old_min = std::min(b->old_min, static_cast<double>(el.quality));
        b->old_max = std::max(b->old_max, static_cast<double>(el.quality));
        double n_old[3], n_new[3];
        // The old normal is computed from the present corners and not read from the element, whose
        // stored normal may not be flagged valid.
        const int had = shape_normal(corners_with(ctx, el, v, ctx->vertices[v - 1].xyz), n_old);
        const moved_corners moved = corners_with(ctx, el, v, P);
        const double q = shape_quality(moved);
        const int has = shape_normal(moved, n_new);
        // An element without a normal before the move keeps this cosine of 1 and so cannot cause a
        // refusal by turning; its new quality still counts.
        double cosine = 1.0;
        if (had) {
            if (!has) {
                b->degenerates = true;
                return true;
            }
            cosine = vec3_dot(n_old, n_new);
        }
        b->min_cosine = std::min(b->min_cosine, cosine);
        b->new_min = std::min(b->new_min, q);
        b->new_max = std::max(b->new_max, q);
        if (b->count < MPP_KEPT_QUALITIES) b->kept[b->count] = static_cast<float>(q);
        // The count goes on past the room of kept. In a ball of 25 the first 21 qualities are kept
        // and the last 4 are left to apply_move.
        ++b->count;
        return false;
    });
}

// The ratios compare extremes of the whole ball, not element by element. With qmin 0.5 and an old
// worst quality of 0.4, the move is refused once the new worst falls below 0.2. A cmin of 0.1 has
// no effect, as the fixed 0.3 is stricter.
bool refused(const ball_check &b, double qmin, double qmax, double cmin)
{
    return b.min_cosine < MPP_RELOCATION_MIN_COSINE || b.min_cosine < cmin || b.new_min < qmin * b.old_min ||
           b.new_max < qmax * b.old_max;
}

// ---- 5. Apply ---------------------------------------------------------------------

// v at P; the ball's stamps, qualities (kept or recomputed) and valid
// normals follow.
void apply_move(mpp_context *ctx, uint32_t v, const double P[3], const ball_check &b)
{
    mpp_vertex *vx = mpp_vertex_of(ctx, v);
    // The position must be written before the walk, because the qualities and normals recomputed
    // there read it from the vertex.
    std::copy(P, P + 3, vx->xyz);
    int i = 0;
    any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        mpp_element *el = mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(*el)) return false;
        el->stamp = ctx->sweep_stamp;
        // The i-th live element takes the i-th kept quality. This holds because check_ball walked
        // the same list with the same live test, and nothing may change the ball between the two
        // calls.
        if (i < b.count && i < MPP_KEPT_QUALITIES)
            el->quality = b.kept[i];
        else
            mpp_element_quality(ctx, static_cast<uint32_t>(id));
        if (el->flags & MPP_NORMAL_VALID) mpp_element_normal(ctx, static_cast<uint32_t>(id));
        ++i;
        return false;
    });
    vx->flags &= ~MPP_EXACT_VERTEX;
}

}  // namespace

int mpp_relocate_vertex(mpp_context *ctx, uint32_t v, const double P[3], double qmin, double qmax, double cmin,
                        double f, int *moved)
{
    *moved = 0;
    if (f != 0.0 || ctx->element_order == 2) {
        double L2 = infinity;
        bool ok = true;
        pre_check(ctx, v, P, f, &L2, &ok);
        if (!ok) return 0;
        // Compared in squares to avoid roots: with f = 0.5 and a shortest edge of 2, the bound is
        // 0.25 * 4 = 1, so v may move by at most 1.
        if (f != 0.0 && vec3_dist2(P, ctx->vertices[v - 1].xyz) > f * f * L2) return 0;
    }
    ball_check b;
    check_ball(ctx, v, P, &b);
    // Tested first, since the walk stopped at that element and the other figures cover only part
    // of the ball.
    if (b.bad_shape) return -1;
    if (b.degenerates || refused(b, qmin, qmax, cmin)) return 0;
    // The first write to the vertex and its ball; each refusal has returned by now.
    apply_move(ctx, v, P, b);
    *moved = 1;
    return 0;
}

int mpp_check_uv_move(mpp_context *ctx, uint32_t v, const double uv[2], int *valid)
{
    *valid = 0;
    bool ok = true;
    const norvane_cad_face *face = nullptr;
    int sign = 0;
    bool first = true;
    any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el)) return false;
        // The assignment inside the return clears ok and yields true, which ends the walk at the
        // first failure.
        if (el.location_count != el.initial_location_count || el.location_count < 1) return !(ok = false);
        // The record that holds v: the first one, or a quadrangle's second
        // one (corners 0, 2, 3) for its last corner.
        int slot = 2, record = 0;
        // For corner 3 of a quadrangle with two records, slot stays 2 and record becomes 1, so uv
        // replaces the last corner of the triangle (0, 2, 3). For corner 1, uv replaces the middle
        // corner of the first record.
        for (int k = 0; k < el.vertex_count; ++k) {
            if (el.vertices[k] != v) continue;
            if (k < 3) slot = k;
            else if (el.location_count > 1) record = 1;
        }
        const mpp_element_location &loc = ctx->element_locations[el.locations[record]];
        const double *p[3];
        for (int k = 0; k < 3; ++k) p[k] = k == slot ? uv : ctx->vertex_locations[loc.corner_locations[k]].params;
        // The signed area: (0,0), (1,0), (0,1) give 0.5, and the reverse order gives -0.5.
        const double area = 0.5 * ((p[1][0] - p[0][0]) * (p[2][1] - p[0][1]) - (p[1][1] - p[0][1]) * (p[2][0] - p[0][0]));
        const norvane_cad_face *f = loc.face_info ? loc.face_info->face : nullptr;
        const int s = area > 0.0 ? 1 : (area < 0.0 ? -1 : 0);
        // The first live element sets the reference face and sign. Either orientation is accepted
        // as long as the whole ball shares it.
        if (first) {
            face = f;
            sign = s;
            first = false;
        }
        if (s == 0 || s != sign || f != face) return !(ok = false);
        return false;
    });
    // A vertex with no live element also ends here as valid.
    if (ok) *valid = 1;
    return 0;
}

int mpp_move_wire_vertex(mpp_context *ctx, uint32_t v, const double P[3], double f, int *moved)
{
    *moved = 0;
    double L = infinity;
    any_value(ctx->vertex_edges, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_edge &e = ctx->edges[id - 1];
        if (!mpp_edge_live(e) || e.location_count != 1 || ctx->edge_locations[e.locations[0]].kind != MPP_EDGE_ON_WIRE)
            return false;
        L = std::min(L, vec3_dist(ctx->vertices[e.vertices[0] - 1].xyz, ctx->vertices[e.vertices[1] - 1].xyz));
        return false;
    });
    mpp_vertex *vx = mpp_vertex_of(ctx, v);
    // Without a wire edge the product is avoided, because 0 times infinity is not a number. An f
    // of 0 then gives a limit of 0, and only a move of zero length passes.
    const double limit = L == infinity ? (f > 0.0 ? infinity : 0.0) : f * L;
    // Written as a negated comparison so that a distance that is not a number is refused too.
    if (!(vec3_dist(P, vx->xyz) <= limit)) return 0;
    std::copy(P, P + 3, vx->xyz);
    vx->flags &= ~MPP_EXACT_VERTEX;
    // Elements at the vertex (a wire through a face mesh) keep their measures.
    any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        mpp_element *el = mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(*el)) return false;
        // No quality or normal limit is applied to these elements: the move is already made, and
        // their measures are only brought up to date with it.
        mpp_element_quality(ctx, static_cast<uint32_t>(id));
        if (el->flags & MPP_NORMAL_VALID) mpp_element_normal(ctx, static_cast<uint32_t>(id));
        return false;
    });
    *moved = 1;
    return 0;
}
