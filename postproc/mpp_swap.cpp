// Edge swap and swap sweep.
#include "postproc/mpp_swap.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/int_array.h"
#include "common/parallel.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/tags.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_local.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair_guard.h"

using mpp_detail::any_value;
using mpp_local::side_of;

namespace {

// A pair whose old and new normals turn further apart than this cosine is
// folded (pairs judged without uv).
constexpr double MPP_SWAP_FOLD_COSINE = -0.3;
// Dots of the pair "flat": all six at least this; the dots the gap rule
// wants when the gap cannot be measured.
constexpr double MPP_SWAP_FLAT_DOT = 0.9;
constexpr double MPP_SWAP_UNMEASURED_DOT = 0.99;
// The gaps must differ by more than this share of the box diagonal, squared.
constexpr double MPP_SWAP_GAP_FACTOR = 1e-6;
// A swap that lowers the surface gap may lower the quality this far, and the
// anisotropic rule down to a third.
constexpr double MPP_SWAP_GAP_QUALITY_FLOOR = 0.1;
constexpr double MPP_SWAP_ANISOTROPIC_QUALITY_FLOOR = 1.0 / 3.0;

const double *xyz_of(const mpp_context *ctx, uint32_t v) { return ctx->vertices[v - 1].xyz; }

double uv_area(const double a[2], const double b[2], const double c[2])
{
    return 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]));
}

bool same_sign(double x, double y) { return (x > 0.0 && y > 0.0) || (x < 0.0 && y < 0.0); }

// The corner after corner i of a triangle.
constexpr int MPP_NEXT_CORNER[3] = {1, 2, 0};

// Whether a live element other than e1 and e2 holds both x and y.
bool third_element_holds(mpp_context *ctx, uint32_t e1, uint32_t e2, uint32_t x, uint32_t y)
{
    return any_value(ctx->vertex_elements, static_cast<int32_t>(x), [&](int32_t id) {
        const uint32_t e = static_cast<uint32_t>(id);
        if (e == e1 || e == e2) return false;
        const mpp_element &el = *mpp_element_of(ctx, e);
        return mpp_element_live(el) && mpp_local::corner_of(el, y) >= 0;
    });
}

// The first live triangle around p, other than `element`, that holds q.
uint32_t triangle_across(mpp_context *ctx, uint32_t element, uint32_t p, uint32_t q)
{
    uint32_t found = 0;
    any_value(ctx->vertex_elements, static_cast<int32_t>(p), [&](int32_t id) {
        const uint32_t e = static_cast<uint32_t>(id);
        const mpp_element &el = *mpp_element_of(ctx, e);
        if (e == element || !mpp_element_live(el) || el.vertex_count != 3 || mpp_local::corner_of(el, q) < 0)
            return false;
        found = e;
        return true;
    });
    return found;
}

// The validity of the two new quadratic triangles with their mid nodes
// (a missing node makes a triangle invalid).
bool p2_pair_valid(const mpp_context *ctx, const uint32_t corners[2][3], const uint32_t nodes[2][3])
{
    for (int k = 0; k < 2; ++k) {
        const double *c[3], *m[3];
        for (int i = 0; i < 3; ++i) {
            if (nodes[k][i] == 0) return false;
            c[i] = ctx->vertices[corners[k][i] - 1].xyz;
            m[i] = ctx->vertices[nodes[k][i] - 1].xyz;
        }
        int corner = 0;
        double value = 0.0;
        if (mpp_p2_triangle_check(ctx, c, m, &corner, &value, nullptr) != 0.0) return false;
    }
    return true;
}

// One swap attempt: the pair, what the tests learn about it, the decision.
struct swap_attempt {
    explicit swap_attempt(mpp_context *context) : ctx(context) {}
    mpp_context *ctx;
    uint32_t e1 = 0, e2 = 0;
    uint32_t a = 0, b = 0, c = 0, d = 0;
    // Their coordinates, set with d (a swap moves no vertex).
    const double *xyz_a = nullptr, *xyz_b = nullptr, *xyz_c = nullptr, *xyz_d = nullptr;
    int pa = 0, pb = 0, pc = 0;  // positions in e1
    int qa = 0, qb = 0, qd = 0;  // positions in e2
    uint32_t cad_edge = 0;       // the CAD-edge mesh edge a-b, 0 when none
    bool uv_consistent = false;
    // single_face(), found by the attributes' tests (which every other test
    // follows) and unchanged until the swap.
    const mpp_face_info *face = nullptr;
    // The uv of a, b, c and d (see uvs), once read; left uninitialised
    // until `uv_read`.
    const double *pair_uv[4];
    bool uv_read = false;
    // The normals and dots are written by the tests that compute them before
    // any later test reads them, so they are left uninitialised.
    double n[4][3];  // N1 (a, b, c), N2 (b, a, d), N3 (a, d, c), N4 (b, c, d)
    bool has[4] = {false, false, false, false};
    double dots[6];  // N1.N3, N1.N4, N2.N3, N2.N4, N1.N2, N3.N4
    // Whether N1 and N2 exist with a dot above the normal limit: -1 unknown,
    // else 0 or 1.  `flat_known` may be set before the tests (the pair seen
    // from e2's side has the same two normals, in the same argument order);
    // `flat_seen` is set when the tests compute it.
    int8_t flat_known = -1, flat_seen = -1;
    double q_old = 0.0, q_new = 0.0;
    bool measured = false;  // the surface gap
    double g_old = 0.0, g_new = 0.0, l_old2 = 0.0, l_new2 = 0.0;
    double s_old[2] = {1.0, 1.0}, s_new[2] = {1.0, 1.0};  // S_old.N1, S_old.N2; S_new.N3, S_new.N4
    uint32_t new_nodes[2][3] = {{0, 0, 0}, {0, 0, 0}};

    mpp_element &el1() const { return *mpp_element_of(ctx, e1); }
    mpp_element &el2() const { return *mpp_element_of(ctx, e2); }
    const mpp_element_location *first_location(const mpp_element &el) const
    {
        return el.location_count > 0 ? &ctx->element_locations[el.locations[0]] : nullptr;
    }
    // No merged locations, first locations on one face record, a-b on no CAD
    // edge: the pair lies inside one face as it was built.
    bool inside_one_face() const { return locations_on_one_face() && cad_edge == 0; }
    bool locations_on_one_face() const
    {
        const mpp_element &x = el1(), &y = el2();
        if (x.location_count != x.initial_location_count || y.location_count != y.initial_location_count) return false;
        const mpp_element_location *lx = first_location(x), *ly = first_location(y);
        return lx && ly && lx->kind == MPP_ELEMENT_ON_FACE && ly->kind == MPP_ELEMENT_ON_FACE &&
               lx->face_info == ly->face_info;
    }
    // Each element has its one location, both on one face with a surface.
    const mpp_face_info *single_face() const
    {
        const mpp_element &x = el1(), &y = el2();
        if (x.location_count != 1 || y.location_count != 1) return nullptr;
        const mpp_element_location *lx = first_location(x), *ly = first_location(y);
        if (lx->kind != MPP_ELEMENT_ON_FACE || ly->kind != MPP_ELEMENT_ON_FACE || lx->face_info != ly->face_info ||
            !lx->face_info || !lx->face_info->face)
            return nullptr;
        return lx->face_info;
    }
    // The uv of a, b, c from e1's location and of d from e2's.
    void uvs(const double *uv[4]) const
    {
        const mpp_element_location *l1 = first_location(el1()), *l2 = first_location(el2());
        const auto uv_of = [&](uint32_t index) { return ctx->vertex_locations[index].params; };
        uv[0] = uv_of(l1->corner_locations[pa]);
        uv[1] = uv_of(l1->corner_locations[pb]);
        uv[2] = uv_of(l1->corner_locations[pc]);
        uv[3] = uv_of(l2->corner_locations[qd]);
    }

    bool find_pair(int32_t side, uint32_t neighbour);
    bool size_and_level_allow() const;
    bool attributes_allow(int32_t forced, double normal_limit, double quality_limit);
    bool geometry_allows();
    int measure_gap(double gap_ratio);
    bool decide(double quality_ratio, double gap_ratio) const;
    bool quality_can_decide(double quality_ratio, double gap_ratio);
    bool sides_free() const;
    bool dihedral_allows(double tolerance) const;
    int quadratic_allows(double quality_ratio, bool *allowed);
    int perform();
    int set_locations();
    int update_balls();
    int merge_tags();
};

// Tests 1 and 2: the pair and its corners.
bool swap_attempt::find_pair(int32_t side, uint32_t neighbour)
{
    if (e1 < 1 || e1 > static_cast<uint32_t>(ctx->element_count) || side < 1 || side > 3) return false;
    const mpp_element &x = el1();
    if (!mpp_element_live(x) || x.vertex_count != 3 || mpp_level(x.flags) >= MPP_LEVEL_REQUIRED) return false;
    pa = side - 1, pb = MPP_NEXT_CORNER[pa], pc = MPP_NEXT_CORNER[pb];
    a = x.vertices[pa], b = x.vertices[pb], c = x.vertices[pc];
    e2 = neighbour ? neighbour : triangle_across(ctx, e1, a, b);
    if (!e2 || e2 == e1 || e2 > static_cast<uint32_t>(ctx->element_count)) return false;
    const mpp_element &y = el2();
    if (!mpp_element_live(y) || y.vertex_count != 3) return false;
    qa = mpp_local::corner_of(y, a), qb = mpp_local::corner_of(y, b);
    if (qa < 0 || qb < 0) return false;
    qd = 3 - qa - qb;
    d = y.vertices[qd];
    xyz_a = xyz_of(ctx, a), xyz_b = xyz_of(ctx, b), xyz_c = xyz_of(ctx, c), xyz_d = xyz_of(ctx, d);
    return d != c;
}

// Tests 3 and 4: the new side within the forced maximum size (unless the
// old one is longer), the neighbour not required.
bool swap_attempt::size_and_level_allow() const
{
    const double cd2 = vec3_dist2(xyz_c, xyz_d);
    if (ctx->forced_max_size != 0.0 && cd2 > ctx->forced_max_size_squared &&
        cd2 > vec3_dist2(xyz_a, xyz_b))
        return false;
    return mpp_level(el2().flags) < MPP_LEVEL_REQUIRED;
}

// Tests 5, 6 and 8 to 11: faces, normals, periodic images, split sides, uv
// consistency, tags and constraints.  Each only refuses, so they run
// cheapest first.
bool swap_attempt::attributes_allow(int32_t forced, double normal_limit, double quality_limit)
{
    if (flat_known == 1 && el1().quality > quality_limit) return false;
    has[0] = mpp_triangle_unit_normal(xyz_a, xyz_b, xyz_c, n[0]) != 0;
    has[1] = mpp_triangle_unit_normal(xyz_b, xyz_a, xyz_d, n[1]) != 0;
    const bool flat = has[0] && has[1] && vec3_dot(n[0], n[1]) > normal_limit;
    flat_seen = flat ? 1 : 0;
    if (flat && el1().quality > quality_limit) return false;
    if (el1().periodic_id != 0 || el2().periodic_id != 0) return false;
    if (ctx->split_edges) {
        const int32_t side[2] = {static_cast<int32_t>(a), static_cast<int32_t>(b)};
        if (pair_hash_find_unordered(ctx->split_edges, side)) return false;
    }
    face = single_face();
    if (face) {
        const mpp_element_location *l1 = first_location(el1()), *l2 = first_location(el2());
        const int after = MPP_NEXT_CORNER[qd];
        const uint32_t next = l2->corner_locations[after], previous = l2->corner_locations[MPP_NEXT_CORNER[after]];
        const uint32_t at_a = l1->corner_locations[pa], at_b = l1->corner_locations[pb];
        uv_consistent = (next == at_a && previous == at_b) || (next == at_b && previous == at_a);
    }
    if (!uv_consistent && !forced) return false;
    const uint32_t options = ctx->option_flags;
    if ((options & MPP_RESPECT_TAGS) && el1().tag != el2().tag) return false;
    // inside_one_face, its locations before the search of the mesh edges.
    if (!forced && !locations_on_one_face()) return false;
    // One walk of a's mesh edges for the three searches of a-b: the first
    // live one on a CAD edge, and whether one is at level 1 or 2.
    bool level1 = false, level2 = false;
    cad_edge = 0;
    any_value(ctx->vertex_edges, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_local::joins(e, a, b) || !mpp_edge_live(e)) return false;
        if (!cad_edge && e.location_count > 0 && ctx->edge_locations[e.locations[0]].kind == MPP_EDGE_ON_CAD_EDGE)
            cad_edge = static_cast<uint32_t>(id);
        level1 = level1 || mpp_level(e.flags) >= 1;
        level2 = level2 || mpp_level(e.flags) >= 2;
        return false;
    });
    if (!forced && cad_edge != 0) return false;
    if ((options & MPP_RESPECT_GEOMETRY) && cad_edge && (mpp_edge_of(ctx, cad_edge)->flags & MPP_UNPAIRED_EDGE))
        return false;
    if ((options & MPP_RESPECT_REQUIRED) && level1) return false;
    if ((ctx->mode_flags & MPP_HAS_REQUIRED) && level2) return false;
    return true;
}

// Tests 12 to 14: no normal lost, no fold (in uv, or by the normals), the
// dots; and the old quality.
bool swap_attempt::geometry_allows()
{
    const double *A = xyz_a, *B = xyz_b, *C = xyz_c, *D = xyz_d;
    has[2] = mpp_triangle_unit_normal(A, D, C, n[2]) != 0;
    has[3] = mpp_triangle_unit_normal(B, C, D, n[3]) != 0;
    if (int(has[2]) + int(has[3]) < int(has[0]) + int(has[1])) return false;
    if (!uv_consistent) {
        for (int i = 0; i < 2; ++i)
            for (int j = 2; j < 4; ++j)
                if (has[i] && has[j] && vec3_dot(n[i], n[j]) < MPP_SWAP_FOLD_COSINE) return false;
    } else {
        uvs(pair_uv);
        uv_read = true;
        const double *const *uv = pair_uv;
        const double areas[4] = {uv_area(uv[0], uv[1], uv[2]), uv_area(uv[0], uv[3], uv[1]),
                                 uv_area(uv[1], uv[2], uv[3]), uv_area(uv[0], uv[3], uv[2])};
        for (double s : areas)
            if (!same_sign(s, areas[0])) return false;
    }
    // A dot of a missing normal counts as 1, except that a pair judged in uv
    // takes its first four dots as they come.
    const int pairs[6][2] = {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {0, 1}, {2, 3}};
    for (int k = 0; k < 6; ++k) {
        const int i = pairs[k][0], j = pairs[k][1];
        dots[k] = (has[i] && has[j]) || (uv_consistent && k < 4) ? vec3_dot(n[i], n[j]) : 1.0;
    }
    q_old = std::min<double>(el1().quality, el2().quality);
    return true;
}

// The surface unit normal from the first derivatives; false when they are
// parallel.
bool surface_normal(const double du[3], const double dv[3], double s[3])
{
    vec3_cross(du, dv, s);
    const double length = vec3_norm(s);
    if (!(length > 0.0)) return false;
    for (int k = 0; k < 3; ++k) s[k] /= length;
    return true;
}

// Step 16: the squared distances of the surface at the uv midpoints of a-b
// and c-d from the 3D midpoints, and, when the old pair is flatter than the
// new one, the surface normal against the element normals.
int swap_attempt::measure_gap(double gap_ratio)
{
    measured = false;
    if (!(gap_ratio > 0.0) || !has[2] || !has[3]) return 0;
    const mpp_face_info *info = face;
    if (!info) return 0;
    if (!uv_read) uvs(pair_uv);
    uv_read = true;
    const double *const *uv = pair_uv;
    const double uv_ab[2] = {0.5 * (uv[0][0] + uv[1][0]), 0.5 * (uv[0][1] + uv[1][1])};
    const double uv_cd[2] = {0.5 * (uv[2][0] + uv[3][0]), 0.5 * (uv[2][1] + uv[3][1])};
    const bool with_normals = dots[4] > dots[5];
    double p_ab[3], p_cd[3], du[2][3], dv[2][3];
    if (norvane_cad_face_surface(info->face, uv_ab, p_ab, with_normals ? du[0] : nullptr,
                                 with_normals ? dv[0] : nullptr, nullptr, nullptr, nullptr) != 0 ||
        norvane_cad_face_surface(info->face, uv_cd, p_cd, with_normals ? du[1] : nullptr,
                                 with_normals ? dv[1] : nullptr, nullptr, nullptr, nullptr) != 0)
        return 0;
    const double *A = xyz_a, *B = xyz_b, *C = xyz_c, *D = xyz_d;
    const double m_ab[3] = {0.5 * (A[0] + B[0]), 0.5 * (A[1] + B[1]), 0.5 * (A[2] + B[2])};
    const double m_cd[3] = {0.5 * (C[0] + D[0]), 0.5 * (C[1] + D[1]), 0.5 * (C[2] + D[2])};
    g_old = vec3_dist2(p_ab, m_ab);
    g_new = vec3_dist2(p_cd, m_cd);
    l_old2 = vec3_dist2(A, B);
    l_new2 = vec3_dist2(C, D);
    if (with_normals) {
        double s[3];
        if (surface_normal(du[0], dv[0], s)) s_old[0] = vec3_dot(s, n[0]), s_old[1] = vec3_dot(s, n[1]);
        if (surface_normal(du[1], dv[1], s)) s_new[0] = vec3_dot(s, n[2]), s_new[1] = vec3_dot(s, n[3]);
    }
    measured = true;
    return 0;
}

double smaller_magnitude(const double v[2]) { return std::fabs(v[0]) <= std::fabs(v[1]) ? v[0] : v[1]; }

// Step 17: whether the new pair is better, by quality, by gap, or both.
bool swap_attempt::decide(double r, double s) const
{
    const double eps = MPP_SWAP_GAP_FACTOR * ctx->bbox_diagonal;
    const double eps2 = eps * eps;
    const bool gaps_differ = std::fabs(g_new - g_old) > eps2;
    if (!(s == 0.0 || s >= 1.0)) return measured && g_old > s * s * g_new && q_new > r * q_old;
    if (!measured) {
        if (s > 0.0)
            for (int k = 0; k < 4; ++k)
                if (dots[k] < MPP_SWAP_UNMEASURED_DOT) return false;
        return q_new > r * q_old;
    }
    const bool flat = std::all_of(dots, dots + 6, [](double x) { return x >= MPP_SWAP_FLAT_DOT; });
    if (!flat) {
        if (!(s_old[0] * s_old[1] > 0.0) || !(s_new[0] * s_new[1] > 0.0)) return false;
        const double m_old = smaller_magnitude(s_old), m_new = smaller_magnitude(s_new);
        return !(std::fabs(m_new) < std::fabs(m_old) || g_old <= g_new || !gaps_differ ||
                 l_old2 * g_old <= l_new2 * g_new || q_new <= MPP_SWAP_GAP_QUALITY_FLOOR * q_old);
    }
    if ((ctx->option_flags & MPP_ANISOTROPIC) && q_old > ctx->anisotropy_factor && q_new > ctx->anisotropy_factor)
        return !(g_old <= s * s * g_new || !gaps_differ || q_new <= q_old * MPP_SWAP_ANISOTROPIC_QUALITY_FLOOR);
    if (g_old > s * s * g_new && gaps_differ && r * q_new > q_old) return true;
    if (g_old < g_new) return false;
    return q_new > r * q_old;
}

// The new quality q_new, the smaller of the new triangles' (test 15), and
// whether the decision can still accept the swap, known before the gap is
// measured: a flat pair (outside the anisotropic rule) with a ratio of 1 or
// more is only accepted when r q_new > q_old, whatever the gaps.  Outside
// the anisotropic rule, which reads q_new, such a pair is refused at once
// when the first new triangle's quality fails this: q_new is at most that
// quality, and the product with r >= 1 keeps the order (q_new is then left
// unset, as nothing reads it after a refusal).
bool swap_attempt::quality_can_decide(double r, double s)
{
    const double *A = xyz_a, *B = xyz_b, *C = xyz_c, *D = xyz_d;
    const double first = mpp_triangle_shape_quality(A, D, C);
    const bool flat_rule = r >= 1.0 && (s == 0.0 || s >= 1.0) &&
                           std::all_of(dots, dots + 6, [](double x) { return x >= MPP_SWAP_FLAT_DOT; });
    if (flat_rule && !(ctx->option_flags & MPP_ANISOTROPIC) && !(r * first > q_old)) return false;
    q_new = std::min(first, mpp_triangle_shape_quality(B, C, D));
    if (!flat_rule) return true;
    if ((ctx->option_flags & MPP_ANISOTROPIC) && q_old > ctx->anisotropy_factor && q_new > ctx->anisotropy_factor)
        return true;
    return r * q_new > q_old;
}

// Test 7: no other live element holds a-b (a crowded side) or c-d (the new
// side exists).
bool swap_attempt::sides_free() const
{
    return !third_element_holds(ctx, e1, e2, a, b) && !third_element_holds(ctx, e1, e2, c, d);
}

// Step 18: the new pair must not fold against the outer neighbours worse
// than the old one did.
bool swap_attempt::dihedral_allows(double tolerance) const
{
    if (tolerance == 0.0 || !(has[0] && has[1] && has[2] && has[3])) return true;
    const uint32_t sides[4][2] = {{a, c}, {c, b}, {b, d}, {d, a}};
    const int old_normal[4] = {0, 0, 1, 1}, new_normal[4] = {2, 3, 3, 2};
    const double infinity = std::numeric_limits<double>::infinity();
    double min_old = infinity, min_new = infinity;
    for (int s = 0; s < 4; ++s) {
        const uint32_t first = sides[s][0], second = sides[s][1];
        any_value(ctx->vertex_elements, static_cast<int32_t>(second), [&](int32_t id) {
            const uint32_t e = static_cast<uint32_t>(id);
            const mpp_element &el = *mpp_element_of(ctx, e);
            if (e == e1 || e == e2 || !mpp_element_live(el)) return false;
            const int at = mpp_local::corner_of(el, first);
            if (at < 0 || mpp_local::corner_of(el, second) < 0) return false;
            const double sign = el.vertices[(at + 1) % el.vertex_count] == second ? 1.0 : -1.0;
            double normal[3];
            const double *p[4] = {nullptr, nullptr, nullptr, nullptr};
            for (int k = 0; k < el.vertex_count && k < 4; ++k) p[k] = xyz_of(ctx, el.vertices[k]);
            const int exists = el.vertex_count == 3 ? mpp_triangle_unit_normal(p[0], p[1], p[2], normal)
                                                    : mpp_quad_unit_normal(p[0], p[1], p[2], p[3], normal);
            if (!exists) return false;
            min_old = std::min(min_old, sign * vec3_dot(normal, n[old_normal[s]]));
            min_new = std::min(min_new, sign * vec3_dot(normal, n[new_normal[s]]));
            return false;
        });
    }
    return !(min_new < tolerance - 1.0 && min_new <= min_old);
}

// Step 19: the mid nodes of the new quadratic triangles, and their validity.
int swap_attempt::quadratic_allows(double quality_ratio, bool *allowed)
{
    *allowed = true;
    const mpp_element &x = el1(), &y = el2();
    if (!(x.flags & MPP_QUADRATIC_ELEMENT) || !(ctx->option_flags & MPP_QUADRATIC_READY)) return 0;
    auto node = [&](const mpp_element &el, uint32_t p, uint32_t q) {
        const int i = side_of(el, p, q);
        return i >= 0 ? el.mid_nodes[i] : 0u;
    };
    const uint32_t ab = node(x, a, b);
    const uint32_t fresh[2][3] = {{node(y, a, d), ab, node(x, c, a)}, {node(x, b, c), ab, node(y, d, b)}};
    std::copy(&fresh[0][0], &fresh[0][0] + 6, &new_nodes[0][0]);
    if (!(quality_ratio > 0.0)) return 0;
    const uint32_t corners[2][3] = {{a, d, c}, {b, c, d}};
    *allowed = p2_pair_valid(ctx, corners, new_nodes);
    return 0;
}

// Step 22's corner locations: each new triangle keeps its own locations and
// takes the moved-in corner's from the other element, or, when the two lie
// on different faces, the corner's location on its own face when it has one.
int swap_attempt::set_locations()
{
    mpp_element &x = el1(), &y = el2();
    if (x.location_count < 1 || y.location_count < 1) return 0;
    mpp_element_location &l1 = ctx->element_locations[x.locations[0]];
    mpp_element_location &l2 = ctx->element_locations[y.locations[0]];
    if (l1.kind != MPP_ELEMENT_ON_FACE || l2.kind != MPP_ELEMENT_ON_FACE) return 0;
    const uint32_t la = l1.corner_locations[pa], lc = l1.corner_locations[pc];
    const uint32_t lb = l2.corner_locations[qb], ld = l2.corner_locations[qd];
    uint32_t d_in_1 = ld, c_in_2 = lc;
    if (l1.face_info != l2.face_info) {
        if (l1.face_info) d_in_1 = mpp_local::location_on_face(ctx, d, l1.face_info->face, ctx->vertex_locations[la].params, ld);
        if (l2.face_info) c_in_2 = mpp_local::location_on_face(ctx, c, l2.face_info->face, ctx->vertex_locations[lb].params, lc);
    }
    const uint32_t first[3] = {la, d_in_1, lc}, second[3] = {lb, c_in_2, ld};
    std::copy(first, first + 3, l1.corner_locations);
    std::copy(second, second + 3, l2.corner_locations);
    return 0;
}

// Step 23: e2 leaves the ball of a and joins that of c, e1 leaves the ball
// of b and joins that of d.
int swap_attempt::update_balls()
{
    multimap *map = ctx->vertex_elements;
    const int32_t ka = static_cast<int32_t>(a), kb = static_cast<int32_t>(b), kc = static_cast<int32_t>(c),
                  kd = static_cast<int32_t>(d), v1 = static_cast<int32_t>(e1), v2 = static_cast<int32_t>(e2);
    if (!multimap_insert(map, &kc, &v2) || !multimap_insert(map, &kd, &v1)) return NORVANE_STATUS_NOMEM;
    multimap_remove(map, &ka, &v2);
    multimap_remove(map, &kb, &v1);
    return 0;
}

// Step 25: an untagged element takes the other's tag; two different tags
// become their composite when the options ask for it.
int swap_attempt::merge_tags()
{
    mpp_element &x = el1(), &y = el2();
    if (x.tag == y.tag) return 0;
    if (x.tag == 0 || y.tag == 0) {
        x.tag = y.tag = std::max(x.tag, y.tag);
        return 0;
    }
    if (!ctx->tag_system || !(ctx->option_flags & MPP_TAG_ON_COLLISION)) return 0;
    const int32_t tags[2] = {static_cast<int32_t>(x.tag), static_cast<int32_t>(y.tag)};
    int32_t composite = 0;
    if (const int status = norvane_tag_system_get_composite_tag(ctx->tag_system, tags, 2, &composite)) return status;
    x.tag = y.tag = static_cast<uint32_t>(composite);
    return 0;
}

// Steps 21 to 26.
int swap_attempt::perform()
{
    if (!inside_one_face())
        if (const int status = mpp_merge_element_pair_locations(ctx, e1, e2)) return status;
    if (const int status = set_locations()) return status;
    const bool quadratic = (el1().flags & MPP_QUADRATIC_ELEMENT) && (ctx->option_flags & MPP_QUADRATIC_READY);
    const uint32_t corners[2][3] = {{a, d, c}, {b, c, d}};
    const uint32_t ids[2] = {e1, e2};
    for (int k = 0; k < 2; ++k) {
        mpp_element &el = *mpp_element_of(ctx, ids[k]);
        std::copy(corners[k], corners[k] + 3, el.vertices);
        el.vertices[3] = 0;
        if (quadratic) {
            std::copy(new_nodes[k], new_nodes[k] + 3, el.mid_nodes);
            el.mid_nodes[3] = 0;
        }
        el.stamp = ctx->sweep_stamp;
        mpp_element_quality(ctx, ids[k]);
        mpp_element_normal(ctx, ids[k]);
    }
    if (const int status = update_balls()) return status;
    if (cad_edge) mpp_local::delete_edge(ctx, cad_edge);
    for (uint32_t id : ids)
        if (const int status = mpp_local::enter_in_grid(ctx, id)) return status;
    if (const int status = merge_tags()) return status;
    ++ctx->swap_count;
    return 0;
}

// What a swap attempt knows and learns of its pair's flatness, for the
// attempt from the neighbour's side (see swap_attempt): the flatness known
// before, -1 when unknown; the one the tests computed, -1 when they did
// not; the neighbour's side of the pair when it runs it from b to a.
struct pair_flatness {
    int8_t known = -1, seen = -1;
    int32_t reverse_side = 0;
};

// mpp_try_swap_edge with the pair's flatness: `flatness->known` as
// swap_attempt's `flat_known`; `seen` receives its `flat_seen` and
// `reverse_side` the side of the neighbour from b to a (0 when the
// neighbour runs the side the same way or the pair is not found).
int try_swap(mpp_context *ctx, uint32_t element, int32_t side, uint32_t neighbour, double normal_limit,
             double quality_limit, double quality_ratio, double gap_ratio, int32_t forced, double dihedral_tolerance,
             uint32_t *neighbour_out, int32_t *swapped_out, int32_t check_intersections, pair_flatness *flatness)
{
    *swapped_out = 0;
    flatness->seen = -1;
    flatness->reverse_side = 0;
    swap_attempt s(ctx);
    s.e1 = element;
    s.flat_known = flatness->known;
    if (!s.find_pair(side, neighbour) || !s.size_and_level_allow()) return 0;
    if (neighbour_out) *neighbour_out = s.e2;
    if (s.qa == MPP_NEXT_CORNER[s.qb]) flatness->reverse_side = s.qb + 1;
    const bool attributes = s.attributes_allow(forced, normal_limit, quality_limit);
    flatness->seen = s.flat_seen;
    // The tests only refuse and read only, so their order changes no
    // decision: the cheap ones first, then the surface evaluations and the
    // decision, which refuse most pairs, and the searches of the balls for
    // the few pairs the decision accepts.
    if (!attributes || !s.geometry_allows() || !s.quality_can_decide(quality_ratio, gap_ratio)) return 0;
    if (const int status = s.measure_gap(gap_ratio)) return status;
    if (!s.measured && gap_ratio > 0.0 && s.has[2] && s.has[3] && (ctx->option_flags & MPP_RESPECT_GEOMETRY))
        return 0;
    if (!s.decide(quality_ratio, gap_ratio) || !s.sides_free() || !s.dihedral_allows(dihedral_tolerance)) return 0;
    bool allowed = true;
    if (const int status = s.quadratic_allows(quality_ratio, &allowed)) return status;
    if (!allowed) return 0;
    if ((ctx->option_flags & MPP_TINY_EDGE_AVOID_INTERSECTIONS) && check_intersections == 1 &&
        ctx->intersection_grid) {
        const uint32_t quad[4] = {s.a, s.b, s.c, s.d};
        int32_t ok = 1;
        if (const int status = mpp_swap_intersection_check(ctx, quad, &ok)) return status;
        if (!ok) return 0;
    }
    if (check_intersections == MPP_SWAP_REFUSE_NEW_CROSSINGS) {
        const uint32_t quad[4] = {s.a, s.b, s.c, s.d};
        int32_t ok = 1;
        if (const int status = mpp_repair_guard_swap(ctx, s.e1, s.e2, quad, &ok)) return status;
        if (!ok) return 0;
    }
    if (const int status = s.perform()) return status;
    *swapped_out = 1;
    return 0;
}

// The thresholds of one swap attempt, as mpp_try_swap_edge takes them.
struct swap_limits {
    double normal_limit, quality_limit, quality_ratio, gap_ratio;
    int32_t forced;
};

// Whether the swap of side `side` of `element` with `neighbour` is refused
// by a test that reads only the pair: its two triangles (corners, quality,
// flags, tag, first locations), the coordinates and uv of their corners, the
// mesh edges joining a and b, the split sides and the surface.  The tests
// left out (the crowded and existing sides, the fold against the outer
// neighbours, the quadratic nodes, the intersections) read other elements;
// a pair that passes these tests may still be refused by them.  Reads only.
// `flat_known` is the pair's flatness when known (-1 otherwise, see
// swap_attempt); `flat_seen` receives it when the tests computed it, and
// `reverse_side` the side of `neighbour` from b to a, whose pair with
// `element` has the same two first normals (0 when the neighbour runs the
// side the same way).
bool refused_by_pair(mpp_context *ctx, uint32_t element, int32_t side, uint32_t neighbour, const swap_limits &l,
                     int8_t flat_known, int8_t *flat_seen, int32_t *reverse_side)
{
    *flat_seen = -1;
    *reverse_side = 0;
    // A flat pair whose first triangle is good is refused by the first test
    // of the attributes; every test only refuses, so the others need not run.
    if (flat_known == 1 && mpp_element_of(ctx, element)->quality > l.quality_limit) return true;
    swap_attempt s(ctx);
    s.e1 = element;
    s.flat_known = flat_known;
    if (!s.find_pair(side, neighbour) || !s.size_and_level_allow()) return true;
    const bool first = s.attributes_allow(l.forced, l.normal_limit, l.quality_limit);
    *flat_seen = s.flat_seen;
    if (s.qa == MPP_NEXT_CORNER[s.qb]) *reverse_side = s.qb + 1;
    if (!first || !s.geometry_allows() || !s.quality_can_decide(l.quality_ratio, l.gap_ratio)) return true;
    s.measure_gap(l.gap_ratio);
    if (!s.measured && l.gap_ratio > 0.0 && s.has[2] && s.has[3] && (ctx->option_flags & MPP_RESPECT_GEOMETRY))
        return true;
    return !s.decide(l.quality_ratio, l.gap_ratio);
}

// What a sweep learns before its swaps about each element it visits, per
// side (one byte each, written by one scan only): whether the scan looked at
// it, the triangle across (0 for none) and whether the swap with it is
// refused by the tests of the pair alone.  `flat_from` is the flatness of
// the side's pair as the scan of the other direction of the side computed
// it: (that direction's element << 1) | flat, 0 while unknown.  The scan
// of either direction may write it, through relaxed atomics: the value is
// the same whichever writes it, and a reader uses it only when the element
// matches the neighbour it found, so it saves work and changes no result.
struct side_scan {
    uint32_t neighbour[3];
    uint32_t flat_from[3];
    uint8_t known[3];
    uint8_t refused[3];
};

// The read-only scan of a sweep, by chunks of the vertices: the ball of each
// corner of a listed element read once, for the sides of the listed
// elements that start at it.
struct sweep_scan {
    mpp_context *ctx;
    side_scan *scans;               // by element id - 1
    const uint32_t *listed;         // by element id - 1: `mark` for the elements of the visit list
    const uint32_t *listed_corner;  // by vertex id - 1: `mark` for their corners
    uint32_t mark;
    swap_limits limits;
    bool refusals;  // the refusals too, not only the neighbours
};

void scan_side(const sweep_scan &run, uint32_t e, int32_t k, uint32_t n)
{
    side_scan &out = run.scans[e - 1];
    out.neighbour[k - 1] = n;
    bool refused = false;
    if (n && run.refusals) {
        const uint32_t from = __atomic_load_n(&out.flat_from[k - 1], __ATOMIC_RELAXED);
        const int8_t flat_known = from >> 1 == n ? static_cast<int8_t>(from & 1u) : int8_t{-1};
        int8_t flat_seen = -1;
        int32_t reverse = 0;
        refused = refused_by_pair(run.ctx, e, k, n, run.limits, flat_known, &flat_seen, &reverse);
        // The other direction of the side, when the neighbour is listed and
        // runs it from b to a, reuses the flatness instead of the normals.
        if (flat_seen >= 0 && reverse > 0 && run.listed[n - 1] == run.mark)
            __atomic_store_n(&run.scans[n - 1].flat_from[reverse - 1], e << 1 | static_cast<uint32_t>(flat_seen),
                             __ATOMIC_RELAXED);
    }
    out.refused[k - 1] = refused;
    out.known[k - 1] = 1;
}

// The live triangles of a ball held for the vertex scan; a larger ball is
// left to the lookups of the sweep.
constexpr int32_t MPP_SCAN_BALL_ROOM = 64;
// The entries of a ball, deleted and quadrangles included, whose records
// the vertex scan asks for before reading them.
constexpr int32_t MPP_SCAN_BALL_ENTRY_ROOM = 2 * MPP_SCAN_BALL_ROOM;

int scan_vertices(void *argument, int32_t, int32_t begin, int32_t end)
{
    const sweep_scan &run = *static_cast<const sweep_scan *>(argument);
    mpp_context *ctx = run.ctx;
    uint32_t ids[MPP_SCAN_BALL_ROOM], corners[MPP_SCAN_BALL_ROOM][3], entries[MPP_SCAN_BALL_ENTRY_ROOM];
    for (int32_t i = begin; i < end; ++i) {
        const uint32_t v = static_cast<uint32_t>(i + 1);
        if (run.listed_corner[i] != run.mark) continue;
        // The ball in the map's order, as triangle_across walks it: the ids
        // first, each element's record and marks asked for as it is found,
        // then the records read in that order.  A ball with more entries
        // than the room is read from the map again.
        int32_t found = 0;
        const bool whole = !any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
            if (found == MPP_SCAN_BALL_ENTRY_ROOM) return true;
            const mpp_element *el = mpp_element_of(ctx, static_cast<uint32_t>(id));
            __builtin_prefetch(el->vertices);
            __builtin_prefetch(&el->flags);
            __builtin_prefetch(&run.listed[id - 1]);
            __builtin_prefetch(&run.scans[id - 1]);
            entries[found++] = static_cast<uint32_t>(id);
            return false;
        });
        int32_t count = 0;
        bool overflow = false;
        const auto take = [&](uint32_t e) {
            const mpp_element &el = *mpp_element_of(ctx, e);
            if (!mpp_element_live(el) || el.vertex_count != 3) return false;
            if (count == MPP_SCAN_BALL_ROOM) return overflow = true;
            ids[count] = e;
            // The corners' coordinates, which the tests of its sides read.
            for (int c = 0; c < 3; ++c) __builtin_prefetch(ctx->vertices[el.vertices[c] - 1].xyz);
            std::copy(el.vertices, el.vertices + 3, corners[count]);
            ++count;
            return false;
        };
        if (whole) {
            for (int32_t k = 0; k < found && !take(entries[k]); ++k) {
            }
        } else {
            any_value(ctx->vertex_elements, static_cast<int32_t>(v),
                      [&](int32_t id) { return take(static_cast<uint32_t>(id)); });
        }
        if (overflow) continue;
        for (int32_t j = 0; j < count; ++j) {
            const uint32_t e = ids[j];
            if (run.listed[e - 1] != run.mark) continue;
            for (int32_t k = 1; k <= 3; ++k) {
                if (corners[j][k - 1] != v) continue;
                const uint32_t q = corners[j][MPP_NEXT_CORNER[k - 1]];
                uint32_t n = 0;
                for (int32_t m = 0; m < count && !n; ++m)
                    if (ids[m] != e && (corners[m][0] == q || corners[m][1] == q || corners[m][2] == q)) n = ids[m];
                scan_side(run, e, k, n);
            }
        }
    }
    return 0;
}

// Visit lists at least this long are scanned first, in chunks of at least
// this many vertices.
constexpr int32_t MPP_SWEEP_SCAN_MIN = 4096;
constexpr int32_t MPP_SWEEP_SCAN_CHUNK = 2048;
constexpr int32_t MPP_SWEEP_SCAN_MAX_CHUNKS = 64;

// Lists of at least this many elements are built and marked by chunks of
// at least this many on the context's threads; the lists are the same for
// any chunking.
constexpr int32_t MPP_SWEEP_LIST_CHUNK = 4096;
constexpr int32_t MPP_SWEEP_LIST_MAX_CHUNKS = 64;

// The chunks of a list pass over n items: one on one thread (a single
// chunk needs no gathering afterwards).
int32_t list_chunk_count(const mpp_context *ctx, int32_t n)
{
    return ctx->thread_count < 2 ? 1 : nv_chunk_count(n, MPP_SWEEP_LIST_CHUNK, MPP_SWEEP_LIST_MAX_CHUNKS);
}

// The marks of a scanned sweep's visit list, by chunks of the list: its
// elements (each listed once, so each element's marks and scan are written
// by one chunk only) and their corners.  A corner shared by elements of
// different chunks is written by several with the same value, through
// relaxed atomic stores.  With `refusals` the flatness that the scan
// passes between the two directions of a side starts unknown.
struct list_marks {
    mpp_context *ctx;
    const int32_t *ids;
    side_scan *scans;
    uint32_t *listed, *listed_corner;
    uint32_t mark;
    bool refusals;
};

int mark_listed(void *argument, int32_t, int32_t begin, int32_t end)
{
    const list_marks &m = *static_cast<const list_marks *>(argument);
    const mpp_element *elements = m.ctx->elements;
    side_scan *scans = m.scans;
    uint32_t *listed = m.listed, *listed_corner = m.listed_corner;
    const uint32_t mark = m.mark;
    for (int32_t i = begin; i < end; ++i) {
        const uint32_t e = static_cast<uint32_t>(m.ids[i]);
        listed[e - 1] = mark;
        // Three plain stores each (a fill of three bytes becomes a call).
        side_scan &scan = scans[e - 1];
        scan.known[0] = scan.known[1] = scan.known[2] = 0;
        scan.flat_from[0] = scan.flat_from[1] = scan.flat_from[2] = 0;
        const mpp_element &el = elements[e - 1];
        for (int c = 0; c < el.vertex_count; ++c) __atomic_store_n(&listed_corner[el.vertices[c] - 1], mark, __ATOMIC_RELAXED);
    }
    return 0;
}

// The change bits of a sweep, one by element id (a word more than needed
// for an empty mesh).
int32_t change_words(const mpp_context *ctx) { return std::max(ctx->element_count, 0) / 64 + 1; }
bool is_changed(const uint64_t *bits, uint32_t e) { return (bits[(e - 1) / 64] >> ((e - 1) % 64)) & 1u; }
void set_changed(uint64_t *bits, uint32_t e) { bits[(e - 1) / 64] |= uint64_t{1} << ((e - 1) % 64); }

// The settled marks of the visit list of `count` elements, by element id
// and in bits by position in the list, by chunks of the bits' words (each
// word written by one chunk).
struct settle_run {
    const int32_t *ids;
    int32_t count;
    const side_scan *scans;
    uint8_t *settled;
    uint64_t *settled_at;
};

int settle_listed(void *argument, int32_t, int32_t begin, int32_t end)
{
    const settle_run &r = *static_cast<const settle_run *>(argument);
    for (int32_t w = begin; w < end; ++w) {
        uint64_t bits = 0;
        for (int32_t j = 0; j < 64 && w * 64 + j < r.count; ++j) {
            const uint32_t e = static_cast<uint32_t>(r.ids[w * 64 + j]);
            const side_scan &s = r.scans[e - 1];
            bool all = true;
            for (int k = 0; k < 3 && all; ++k) all = s.known[k] && (s.neighbour[k] == 0 || s.refused[k]);
            r.settled[e - 1] = all;
            if (all) bits |= uint64_t{1} << j;
        }
        r.settled_at[w] = bits;
    }
    return 0;
}

// The words of the settled bits of a list of `count` elements.
int32_t settle_words(int32_t count) { return count / 64 + 1; }

// The settled bits by position of the bottom `listed` entries of a sweep's
// stack, which still hold the visit list as it was built (ids increasing).
struct listed_bottom {
    const int_array *stack;
    uint64_t *settled_at;
    int32_t listed;

    // Clears the bit of element e when it lies in the bottom.
    void unsettle(uint32_t e) const
    {
        const int32_t *ids = stack->data;
        const int32_t *at = std::lower_bound(ids, ids + listed, static_cast<int32_t>(e));
        if (at == ids + listed || *at != static_cast<int32_t>(e)) return;
        const int32_t i = static_cast<int32_t>(at - ids);
        settled_at[i / 64] &= ~(uint64_t{1} << (i % 64));
    }
    bool settled(int32_t i) const { return (settled_at[i / 64] >> (i % 64)) & 1u; }
};

// After the swap of e1 and e2: no element around a corner of theirs stays
// settled.  A triangle that an unchanged element x was scanned across, on
// its side p-q, lay around p, as x does; when that triangle is swapped for
// the first time in the sweep its corners are still those it was scanned
// with, p among them, so x is found here.
// Their bits in the stack's bottom are cleared with their marks.
void unsettle_around(mpp_context *ctx, uint8_t *settled, const listed_bottom &bottom, uint32_t e1, uint32_t e2)
{
    for (uint32_t e : {e1, e2}) {
        settled[e - 1] = 0;
        bottom.unsettle(e);
        const mpp_element &el = *mpp_element_of(ctx, e);
        for (int c = 0; c < el.vertex_count; ++c)
            any_value(ctx->vertex_elements, static_cast<int32_t>(el.vertices[c]), [&](int32_t id) {
                settled[id - 1] = 0;
                bottom.unsettle(static_cast<uint32_t>(id));
                return false;
            });
    }
}

// One sweep over the elements of `stack` (visited from its end), the swaps
// pushing their two triangles back.  With `scans` the visit list is scanned
// first, and an element that no swap has changed since takes its
// neighbours and refusals from the scan.  That is exact: a swap changes
// only its two triangles, and makes no new side that a live triangle
// already holds, so the triangle across a side of an unchanged element is
// still the one scanned when it is unchanged too, and then every test of
// the pair reads what the scan read.  `changed` holds a bit by element id,
// clear on entry and set for the elements swapped in this sweep (the next
// sweep's visit list); `listed` (by element id) and
// `listed_corner` (by vertex id) hold the sweep's stamp for the elements of
// its visit list and their corners.  `settled` (by element id; used when
// the scan tests the refusals) holds 1 for a listed element whose every
// side the scan found without a neighbour or refused: until a swap changes
// a triangle that it scanned across, the element is passed over whole;
// `settled_at` receives the same marks in bits by position in the list,
// which the passing over of the stack's bottom reads instead of the ids
// and the marks by id (written on the threads).
int sweep_once(mpp_context *ctx, int32_t second_run, int_array *stack, side_scan *scans, uint64_t *changed,
               uint32_t *listed, uint32_t *listed_corner, uint8_t *settled, uint64_t *settled_at, int32_t *swaps)
{
    const swap_limits limits = {MPP_SWEEP_NORMAL_LIMIT, MPP_SWEEP_QUALITY_LIMIT, MPP_SWEEP_QUALITY_RATIO,
                                MPP_SWEEP_GAP_RATIO, second_run};
    const uint32_t mark = ctx->sweep_stamp;
    if (scans) {
        // On one thread the refusals are left to the swaps themselves: the
        // scan would test again what the swaps test, and a swap spoils the
        // scan of the elements around it.
        const bool refusals = ctx->thread_count >= 2;
        list_marks marks = {ctx, stack->data, scans, listed, listed_corner, mark, refusals};
        const int32_t mark_chunks = list_chunk_count(ctx, stack->count);
        if (const int status = nv_parallel_ranges(ctx->thread_count, stack->count, mark_chunks, mark_listed, &marks))
            return status;
        sweep_scan run = {ctx, scans, listed, listed_corner, mark, limits, refusals};
        const int32_t chunks = nv_chunk_count(ctx->vertex_count, MPP_SWEEP_SCAN_CHUNK, MPP_SWEEP_SCAN_MAX_CHUNKS);
        if (const int status = nv_parallel_ranges(ctx->thread_count, ctx->vertex_count, chunks, scan_vertices, &run))
            return status;
        if (!run.refusals) settled = nullptr;
        if (settled) {
            settle_run settle = {stack->data, stack->count, scans, settled, settled_at};
            if (const int status = nv_parallel_ranges(ctx->thread_count, settle_words(stack->count), mark_chunks,
                                                      settle_listed, &settle))
                return status;
        }
    } else {
        settled = nullptr;
    }
    int status = 0;
    // Popping lowers the bottom that still holds the list; the swaps push
    // above it.
    listed_bottom bottom = {stack, settled_at, settled ? stack->count : 0};
    while (status == 0 && stack->count > 0) {
        if (settled) {
            // The settled elements on top of the stack passed over in one
            // run: in the bottom by their bits, whole words at a time, above
            // it by their marks.
            const int32_t *ids = stack->data;
            int32_t top = stack->count;
            while (top > 0) {
                if (top <= bottom.listed) {
                    if (top % 64 == 0 && settled_at[(top - 1) / 64] == ~uint64_t{0}) {
                        top -= 64;
                        continue;
                    }
                    if (!bottom.settled(top - 1)) break;
                } else if (!settled[ids[top - 1] - 1]) {
                    break;
                }
                --top;
            }
            stack->count = top;
            bottom.listed = std::min(bottom.listed, top);
            if (top == 0) break;
        }
        const uint32_t e = static_cast<uint32_t>(stack->data[--stack->count]);
        bottom.listed = std::min(bottom.listed, stack->count);
        const bool scanned = scans && !is_changed(changed, e);
        for (int32_t k = 1; k <= 3; ++k) {
            uint32_t n = 0;
            bool known = false, refused = false;
            if (scanned && scans[e - 1].known[k - 1]) {
                // A scanned side belongs to a live triangle (a sweep deletes
                // none), and a side without a neighbour or refused with an
                // unchanged one is passed over whatever the stamps say,
                // without reading the records.
                n = scans[e - 1].neighbour[k - 1];
                known = n == 0 || !is_changed(changed, n);
                refused = n != 0 && known && scans[e - 1].refused[k - 1];
                if (known && (n == 0 || refused)) continue;
            }
            const mpp_element &el = *mpp_element_of(ctx, e);
            if (!mpp_element_live(el) || el.vertex_count != 3) break;
            if (!known) n = mpp_triangle_neighbour(ctx, e, k);
            if (!n || (el.stamp == ctx->sweep_stamp && mpp_element_of(ctx, n)->stamp == ctx->sweep_stamp)) continue;
            if (refused) continue;
            // The flatness that an attempt (or the scan) from the unchanged
            // neighbour's side found for this pair, both unchanged since; a
            // flat pair whose first triangle is good is refused by the first
            // test of the attributes, so the attempt need not run.
            pair_flatness flatness;
            if (scanned && known && n) {
                const uint32_t from = scans[e - 1].flat_from[k - 1];
                if (from >> 1 == n) flatness.known = static_cast<int8_t>(from & 1u);
            }
            if (flatness.known == 1 && el.quality > limits.quality_limit) continue;
            int32_t swapped = 0;
            status = try_swap(ctx, e, k, n, limits.normal_limit, limits.quality_limit, limits.quality_ratio,
                              limits.gap_ratio, second_run, 0.0, nullptr, &swapped, second_run, &flatness);
            if (status) break;
            if (!swapped) {
                // The other direction of the side, when the neighbour is
                // listed and runs it from b to a, reuses the flatness.
                if (scans && flatness.seen >= 0 && flatness.reverse_side > 0 && listed[n - 1] == mark)
                    scans[n - 1].flat_from[flatness.reverse_side - 1] = e << 1 | static_cast<uint32_t>(flatness.seen);
                continue;
            }
            ++*swaps;
            set_changed(changed, e);
            set_changed(changed, n);
            if (settled) unsettle_around(ctx, settled, bottom, e, n);
            if (!int_array_append(stack, static_cast<int32_t>(e)) || !int_array_append(stack, static_cast<int32_t>(n)))
                status = NORVANE_STATUS_NOMEM;
            break;
        }
    }
    return status;
}

// Blocks of marks are cleared on the context's threads in chunks of at
// least this many.
constexpr int32_t MPP_SWEEP_CLEAR_CHUNK = 16384;

int clear_marks(void *argument, int32_t, int32_t begin, int32_t end)
{
    uint32_t *marks = static_cast<uint32_t *>(argument);
    std::fill(marks + begin, marks + end, uint32_t{0});
    return 0;
}

// A block of `count` cleared marks, null when memory runs out: on one
// thread from calloc, else cleared by chunks on the threads rather than by
// calloc on the calling thread.
uint32_t *new_marks(const mpp_context *ctx, int32_t count)
{
    if (ctx->thread_count < 2) return static_cast<uint32_t *>(norvane_calloc(static_cast<size_t>(count), sizeof(uint32_t)));
    auto *marks = static_cast<uint32_t *>(norvane_malloc(static_cast<size_t>(count) * sizeof(uint32_t)));
    if (!marks) return nullptr;
    const int32_t chunks = nv_chunk_count(count, MPP_SWEEP_CLEAR_CHUNK, MPP_SWEEP_LIST_MAX_CHUNKS);
    (void)nv_parallel_ranges(ctx->thread_count, count, chunks, clear_marks, marks);  // every chunk returns 0
    return marks;
}

// The arrays of the scanned sweeps of one call: the scans by element id,
// the list marks by element and by vertex id.
struct sweep_arrays {
    side_scan *scans = nullptr;
    uint32_t *listed = nullptr, *listed_corner = nullptr;
    uint8_t *settled = nullptr;
    uint64_t *settled_at = nullptr;  // by position in the list, which is at most the element count

    int make(const mpp_context *ctx)
    {
        const size_t n = static_cast<size_t>(std::max(ctx->element_count, 1));
        scans = static_cast<side_scan *>(norvane_malloc(n * sizeof(side_scan)));
        listed = new_marks(ctx, static_cast<int32_t>(n));
        listed_corner = new_marks(ctx, std::max(ctx->vertex_count, 1));
        settled = static_cast<uint8_t *>(norvane_malloc(n));
        settled_at = static_cast<uint64_t *>(
            norvane_malloc(static_cast<size_t>(settle_words(static_cast<int32_t>(n))) * sizeof(uint64_t)));
        if (scans && listed && listed_corner && settled && settled_at) return 0;
        release();
        return NORVANE_STATUS_NOMEM;
    }
    void release()
    {
        norvane_free(scans);
        norvane_free(listed);
        norvane_free(listed_corner);
        norvane_free(settled);
        norvane_free(settled_at);
        scans = nullptr;
        settled = nullptr;
        settled_at = nullptr;
        listed = listed_corner = nullptr;
    }
};

// The gathering of a visit list by chunks of the elements: chunk c writes
// the ids it finds from position `begin` of its range on (ids has room for
// every element), and its begin and count.
struct list_gather {
    const mpp_context *ctx;
    uint32_t since;
    int32_t *ids;
    int32_t begins[MPP_SWEEP_LIST_MAX_CHUNKS];
    int32_t counts[MPP_SWEEP_LIST_MAX_CHUNKS];
};

int gather_listed(void *argument, int32_t chunk, int32_t begin, int32_t end)
{
    list_gather &g = *static_cast<list_gather *>(argument);
    const mpp_element *elements = g.ctx->elements;
    const uint32_t since = g.since;
    int32_t *out = g.ids + begin;
    for (int32_t i = begin; i < end; ++i) {
        const mpp_element &el = elements[i];
        if (mpp_element_live(el) && el.stamp >= since) *out++ = i + 1;
    }
    g.begins[chunk] = begin;
    g.counts[chunk] = static_cast<int32_t>(out - (g.ids + begin));
    return 0;
}

// An empty visit stack with room for `capacity` ids, the room not cleared
// (the list building writes every slot it counts, the swaps append); null
// when memory runs out.  int_array_free releases it.
int_array *new_visit_stack(int32_t capacity)
{
    auto *stack = static_cast<int_array *>(norvane_calloc(1, sizeof(int_array)));
    if (!stack) return nullptr;
    stack->data = static_cast<int32_t *>(norvane_malloc(static_cast<size_t>(capacity) * sizeof(int32_t)));
    if (!stack->data) {
        norvane_free(stack);
        return nullptr;
    }
    stack->capacity = capacity;
    return stack;
}

// The visit list of a sweep: the live elements stamped since `since`, in id
// order (the chunks' ids moved together in chunk order).  0 or -5.
int build_visit_list(mpp_context *ctx, uint32_t since, int_array *stack)
{
    stack->count = 0;
    const int32_t n = ctx->element_count;
    if (n <= 0) return 0;
    if (stack->capacity < n && int_array_resize(stack, n) < n) return NORVANE_STATUS_NOMEM;
    list_gather g;
    g.ctx = ctx;
    g.since = since;
    g.ids = stack->data;
    const int32_t chunks = list_chunk_count(ctx, n);
    if (const int status = nv_parallel_ranges(ctx->thread_count, n, chunks, gather_listed, &g)) return status;
    int32_t count = 0;
    for (int32_t c = 0; c < std::min(chunks, n); ++c) {
        if (g.begins[c] != count) std::copy(g.ids + g.begins[c], g.ids + g.begins[c] + g.counts[c], g.ids + count);
        count += g.counts[c];
    }
    stack->count = count;
    return 0;
}

// The visit list of a sweep after the first: the elements whose change bits
// the previous sweep set, in id order, the bits cleared as they are read.
// That sweep stamped exactly these elements with its stamp, no element
// holds a later one (stamps are only ever set to the current stamp, which
// only grows) and it deleted none, so they are the live elements stamped
// since its stamp that build_visit_list would gather, without reading every
// element's record.  0 or -5.
int list_changed(const mpp_context *ctx, uint64_t *changed, int_array *stack)
{
    stack->count = 0;
    const int32_t words = change_words(ctx);
    int32_t count = 0;
    for (int32_t w = 0; w < words; ++w)
        count += __builtin_popcountll(changed[w]);
    if (stack->capacity < count && int_array_resize(stack, count) < count) return NORVANE_STATUS_NOMEM;
    int32_t *out = stack->data;
    for (int32_t w = 0; w < words; ++w) {
        for (uint64_t bits = changed[w]; bits != 0; bits &= bits - 1)
            *out++ = w * 64 + __builtin_ctzll(bits) + 1;
        changed[w] = 0;
    }
    stack->count = count;
    return 0;
}

}  // namespace

uint32_t mpp_triangle_neighbour(mpp_context *ctx, uint32_t element, int32_t side)
{
    if (side < 1 || side > 3) return 0;
    const mpp_element &el = *mpp_element_of(ctx, element);
    return triangle_across(ctx, element, el.vertices[side - 1], el.vertices[side % 3]);
}

int mpp_try_swap_edge(mpp_context *ctx, uint32_t element, int32_t side, uint32_t neighbour, double normal_limit,
                      double quality_limit, double quality_ratio, double gap_ratio, int32_t forced,
                      double dihedral_tolerance, uint32_t *neighbour_out, int32_t *swapped_out,
                      int32_t check_intersections)
{
    pair_flatness flatness;
    return try_swap(ctx, element, side, neighbour, normal_limit, quality_limit, quality_ratio, gap_ratio, forced,
                    dihedral_tolerance, neighbour_out, swapped_out, check_intersections, &flatness);
}

int mpp_swap_intersection_check(mpp_context *ctx, const uint32_t quad[4], int32_t *ok_out)
{
    *ok_out = 1;
    if (!ctx->intersection_grid) return NORVANE_STATUS_ERROR;
    if (const int status = mpp_reserve_entities(ctx, 0, 0, 1)) return status;
    const uint32_t a = quad[0], b = quad[1], c = quad[2], d = quad[3];
    const uint32_t candidates[2][3] = {{a, d, c}, {b, c, d}};
    // The pair itself (the triangles holding a and b) is what the candidates
    // replace: tested against them, two coplanar triangles of different tags
    // (a candidate has none) would overlap by construction.
    const auto replaced = [&](uint32_t e) {
        const mpp_element &el = *mpp_element_of(ctx, e);
        return mpp_local::corner_of(el, a) >= 0 && mpp_local::corner_of(el, b) >= 0;
    };
    const auto none = [](uint32_t) { return false; };
    for (const auto &corners : candidates)
        if (mpp_local::temporary_triangle_hits(ctx, corners, replaced, none)) {
            *ok_out = 0;
            break;
        }
    return 0;
}

int mpp_merge_element_pair_locations(mpp_context *ctx, uint32_t element_a, uint32_t element_b)
{
    for (uint32_t id : {element_a, element_b})
        if (const int status = mpp_local::start_merged_part(ctx, id)) return status;
    if (const int status = mpp_local::unite_merged_parts(ctx, element_a, element_b)) return status;
    return mpp_local::copy_merged_part(ctx, element_a, element_b);
}

int mpp_swap_sweep(mpp_context *ctx, int32_t second_run)
{
    if (const int status = mpp_ensure_intersection_grid(ctx)) return status;
    int_array *stack = new_visit_stack(std::max(ctx->element_count, 2));
    if (!stack) return NORVANE_STATUS_NOMEM;
    // The change bits by element id (a sweep adds no element), for the
    // swaps of every sweep; the scans, made for the first sweep that scans;
    // without them every sweep looks its neighbours up as it goes.
    const int32_t words = change_words(ctx);
    auto *changed = static_cast<uint64_t *>(norvane_malloc(static_cast<size_t>(words) * sizeof(uint64_t)));
    if (!changed) {
        int_array_free(stack);
        return NORVANE_STATUS_NOMEM;
    }
    std::fill(changed, changed + words, uint64_t{0});
    sweep_arrays arrays;
    int status = 0;
    for (int sweep = 1; sweep <= MPP_MAX_SWEEPS && status == 0; ++sweep) {
        const uint32_t since = ctx->sweep_stamp++;
        status = sweep == 1 ? build_visit_list(ctx, since, stack) : list_changed(ctx, changed, stack);
        if (status) break;
        int32_t swaps = 0;
        const bool scan = stack->count >= MPP_SWEEP_SCAN_MIN;
        if (scan && !arrays.scans) status = arrays.make(ctx);
        if (status == 0)
            status = sweep_once(ctx, second_run, stack, scan ? arrays.scans : nullptr, changed, arrays.listed,
                                arrays.listed_corner, arrays.settled, arrays.settled_at, &swaps);
        if (ctx->mode_flags & MPP_DEBUG) mpp_report(ctx, 0, 0, "ns(%i) : %i\n", sweep, swaps);
        if (swaps == 0) break;
    }
    arrays.release();
    norvane_free(changed);
    int_array_free(stack);
    return status;
}
