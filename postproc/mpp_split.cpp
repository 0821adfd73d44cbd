// Edge split with projection onto the CAD geometry.
#include "postproc/mpp_split.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/vec3.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_midpoint.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_repair_guard.h"

using mpp_detail::any_value;

namespace {

// The face bisection makes at least this many steps while outside the
// window, then goes on while its interval is wider than the width below.
constexpr int MPP_FACE_BISECTION_STEPS = 15;
constexpr double MPP_FACE_BISECTION_WIDTH = 1e-5;
// A face point outside the window is still taken strictly inside these ratios.
constexpr double MPP_FACE_RATIO_LOW = 0.33;
constexpr double MPP_FACE_RATIO_HIGH = 0.66;
// A face point farther than this many |AB| from B is rejected.
constexpr double MPP_FACE_REACH = 10.0;
// The curve bisection ends when its interval is at most this wide; a point
// left outside the window after both directions is taken as approximate
// when its ratio is within this of the wanted one.
constexpr double MPP_CURVE_BISECTION_WIDTH = 1e-4;
constexpr double MPP_CURVE_APPROXIMATE = 0.17;
// The first capacity of the list of elements around the split side.
constexpr int32_t MPP_SIDE_LIST_CAPACITY = 6;

constexpr double infinity = std::numeric_limits<double>::infinity();

double *xyz_of(mpp_context *ctx, uint32_t v) { return mpp_vertex_of(ctx, v)->xyz; }

// The ratio |PA| / (|PA| + |PB|); false when the sum is not positive.
bool ratio_of(const double P[3], const double A[3], const double B[3], double *r)
{
    const double pa = vec3_dist(P, A), pb = vec3_dist(P, B);
    if (!(pa + pb > 0.0)) return false;
    *r = pa / (pa + pb);
    return true;
}

// Where a ratio falls: -1 below the window, 0 inside, 1 above.
int window_side(double r, double t, double tol)
{
    if (r < (1.0 - tol) * t) return -1;
    if (r > (1.0 + tol) * t) return 1;
    return 0;
}

// The next vertex, appended cleared (room was reserved), and its removal.
uint32_t append_vertex(mpp_context *ctx)
{
    mpp_vertex &v = ctx->vertices[ctx->vertex_count++];
    v = mpp_vertex{};
    return static_cast<uint32_t>(ctx->vertex_count);
}

void remove_last_vertex(mpp_context *ctx)
{
    mpp_vertex_clear_locations(mpp_vertex_of(ctx, static_cast<uint32_t>(ctx->vertex_count)));
    --ctx->vertex_count;
}

const mpp_vertex_location &vertex_location(const mpp_context *ctx, uint32_t index)
{
    return ctx->vertex_locations[index];
}

// The vertex location of corner k in the element's first records: corners
// 0, 1, 2 in the first one, a quadrangle's corner 3 in its second (0, 2, 3).
uint32_t corner_location(const mpp_context *ctx, const mpp_element &el, int k)
{
    if (k < 3) return ctx->element_locations[el.locations[0]].corner_locations[k];
    if (el.location_count < 2) return std::numeric_limits<uint32_t>::max();
    return ctx->element_locations[el.locations[1]].corner_locations[2];
}

// After a mesh edge E was cut at P into E (ending at P) and the new edge
// (from P to E's former second vertex): the new edge's locations are its
// initial ones, and the vertex-edge adjacency follows.  0 or -5.
int finish_edge_split(mpp_context *ctx, uint32_t E, uint32_t fresh, uint32_t second, uint32_t P)
{
    mpp_edge *made = mpp_edge_of(ctx, fresh);
    made->initial_location_count = made->location_count;
    const int32_t e_id = static_cast<int32_t>(E), new_id = static_cast<int32_t>(fresh);
    const int32_t key_second = static_cast<int32_t>(second), key_p = static_cast<int32_t>(P);
    multimap_remove(ctx->vertex_edges, &key_second, &e_id);
    if (!multimap_insert(ctx->vertex_edges, &key_second, &new_id) || !multimap_insert(ctx->vertex_edges, &key_p, &new_id) ||
        !multimap_insert(ctx->vertex_edges, &key_p, &e_id))
        return -5;
    return 0;
}

// ---- Curve bisection --------------------------------------------------------------

// The outcome of a bisection along a curve between parameters ta and tb.
struct curve_search {
    double t_s;
    double xyz[3];
    double r;
    bool inside;  // r in the window
    bool failed;  // no ratio (A and B coincide with the point)
};

// Two passes of a bisection on s in [0, 1] (the second with the
// directions swapped when the first ends outside the window); `curve`
// evaluates the point at a parameter (0 or a status).
template <class Curve>
int bisect_curve(Curve &&curve, double ta, double tb, const double A[3], const double B[3], double t, double tol,
                 curve_search *out)
{
    out->inside = out->failed = false;
    for (int flipped = 0; flipped < 2; ++flipped) {
        double lo = 0.0, hi = 1.0;
        for (;;) {
            const double s = 0.5 * (lo + hi);
            out->t_s = ta + s * (tb - ta);
            if (const int status = curve(out->t_s, out->xyz)) return status;
            if (!ratio_of(out->xyz, A, B, &out->r)) {
                out->failed = true;
                return 0;
            }
            const int side = window_side(out->r, t, tol);
            if (side == 0) {
                out->inside = true;
                return 0;
            }
            if ((side < 0) == (flipped == 0))
                lo = s;
            else
                hi = s;
            if (hi - lo <= MPP_CURVE_BISECTION_WIDTH) break;
        }
    }
    return 0;
}

// ---- Work list of the elements around the side -----------------------------------

struct side_list {
    int_array *items = int_array_new(MPP_SIDE_LIST_CAPACITY);
    ~side_list() { int_array_free(items); }
};

// ---- Split edge steps ----------------------------------------------------------

// The state of one split.
struct edge_split {
    mpp_context *ctx = nullptr;
    uint32_t e = 0, a = 0, b = 0;
    double t = 0.0, tol = 0.0;
    uint32_t la = 0, lb = 0;
    uint32_t E = 0;  // the CAD-edge mesh edge on the side
    uint32_t P = 0;
    side_list around;

    // 3. The corner locations of a and b in e's first records.
    bool find_corner_locations()
    {
        const mpp_element &el = *mpp_element_of(ctx, e);
        bool found_a = false, found_b = false;
        const int records = std::min<int>(el.location_count, el.vertex_count == 4 ? 2 : 1);
        for (int r = 0; r < records && !(found_a && found_b); ++r)
            for (uint32_t index : ctx->element_locations[el.locations[r]].corner_locations) {
                const uint32_t owner = vertex_location(ctx, index).vertex;
                if (!found_a && owner == a) la = index, found_a = true;
                if (!found_b && owner == b) lb = index, found_b = true;
            }
        return found_a && found_b;
    }

    // 4. Whether the side may be split as far as its mesh edge goes: not at
    // level 2 or more, not a seam of a closed face.
    int edge_allows(bool *allowed)
    {
        *allowed = true;
        const uint32_t pair[2] = {a, b};
        E = mpp_find_edge_on_cad_edge(ctx, pair);
        if (!E) return 0;
        const mpp_edge &edge = *mpp_edge_of(ctx, E);
        if (mpp_level(edge.flags) >= 2) {
            *allowed = false;
            return 0;
        }
        if (edge.location_count != 2) return 0;
        norvane_cad_face *faces[2] = {nullptr, nullptr};
        for (int k = 0; k < 2; ++k) {
            const mpp_edge_location &loc = ctx->edge_locations[edge.locations[k]];
            if (loc.kind != MPP_EDGE_ON_CAD_EDGE) return 0;
            if (const int status = norvane_cad_edge_get_face(static_cast<norvane_cad_edge *>(loc.entity), &faces[k]))
                return status;
        }
        if (faces[0] == faces[1]) *allowed = false;
        return 0;
    }

    // 6. The elements with both a and b (without a mesh edge, a corner
    // counts only with the same corner location, which keeps the two sides of
    // a periodic seam apart); false when a quadrangle has the side.
    int collect(bool *allowed)
    {
        *allowed = true;
        if (!around.items) return -5;
        int status = 0;
        any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
            const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
            if (!mpp_element_live(el) || el.location_count < 1) return false;
            int matches = 0;
            for (int k = 0; k < el.vertex_count; ++k) {
                const uint32_t c = el.vertices[k];
                if (c != a && c != b) continue;
                if (!E && corner_location(ctx, el, k) != (c == a ? la : lb)) continue;
                ++matches;
            }
            if (matches != 2) return false;
            if (el.vertex_count != 3) {
                *allowed = false;
                return true;
            }
            if (!int_array_append(around.items, id)) status = -5;
            return status != 0;
        });
        return status;
    }

    // P's location on a face: when the side is a mesh edge, the one on that
    // face (none: the index is out of range); else P's first location.
    uint32_t location_on(const norvane_cad_face *face) const
    {
        const mpp_vertex &p = ctx->vertices[P - 1];
        if (!E) return p.location_count > 0 ? p.locations[0] : std::numeric_limits<uint32_t>::max();
        for (int16_t k = 0; k < p.location_count; ++k) {
            const mpp_vertex_location &loc = vertex_location(ctx, p.locations[k]);
            if (loc.kind == MPP_LOCATION_FACE && loc.entity == face) return p.locations[k];
        }
        return std::numeric_limits<uint32_t>::max();
    }

    // 8. No triangle may fold in its face's uv domain.  *ok false when one
    // cannot be judged or would fold (*fold).
    void fold_check(bool *ok, bool *fold) const
    {
        *ok = true;
        *fold = false;
        for (int32_t i = 0; i < around.items->count && *ok; ++i) {
            const mpp_element &T = *mpp_element_of(ctx, static_cast<uint32_t>(around.items->data[i]));
            const mpp_element_location &L = ctx->element_locations[T.locations[0]];
            int ia = 0, ib = 0, io = -1;
            for (int k = 0; k < 3; ++k) {
                if (T.vertices[k] == a) ia = k;
                else if (T.vertices[k] == b) ib = k;
                else if (io < 0) io = k;
            }
            const uint32_t lp = location_on(L.face_info ? L.face_info->face : nullptr);
            if (io < 0 || lp >= static_cast<uint32_t>(ctx->vertex_location_count)) {
                *ok = false;
                return;
            }
            const double *o = vertex_location(ctx, L.corner_locations[io]).params;
            const double *pa = vertex_location(ctx, L.corner_locations[ia]).params;
            const double *pb = vertex_location(ctx, L.corner_locations[ib]).params;
            const double *pp = vertex_location(ctx, lp).params;
            auto area = [](const double *x, const double *y, const double *z) {
                return 0.5 * ((y[0] - x[0]) * (z[1] - x[1]) - (y[1] - x[1]) * (z[0] - x[0]));
            };
            const double A0 = area(o, pa, pb), A1 = area(o, pa, pp), A2 = area(o, pp, pb);
            const double tolerance = L.face_info ? L.face_info->uv_tolerance : 0.0;
            if (A0 == 0.0 || tolerance > std::fabs(A1) || tolerance > std::fabs(A2)) {
                *ok = false;
            } else if (A1 * A0 < 0.0 || A2 * A0 < 0.0) {
                *ok = false;
                *fold = true;
            }
        }
    }

    // 9. The mesh edge split at P: E keeps its first vertex and ends at P,
    // a new edge runs on from P, each with one location per CAD edge.
    int split_mesh_edge()
    {
        if (mpp_reserve_entities(ctx, 0, 1, 0)) return -5;
        const uint32_t id = static_cast<uint32_t>(ctx->edge_count + 1);
        mpp_edge &fresh = ctx->edges[ctx->edge_count];
        fresh = mpp_edge{};
        const mpp_edge &old = *mpp_edge_of(ctx, E);
        const uint32_t second = old.vertices[1];
        fresh.vertices[0] = P;
        fresh.vertices[1] = second;
        fresh.stamp = ctx->sweep_stamp;
        fresh.tag = old.tag;
        mpp_set_level(&fresh.flags, mpp_level(old.flags));
        if (mpp_edge_reserve_lists(&fresh, old.location_count, 0)) return -5;
        ++ctx->edge_count;
        mpp_edge_of(ctx, E)->vertices[1] = P;
        // P's CAD edge locations follow E's locations in order.
        const mpp_vertex &p = ctx->vertices[P - 1];
        int k = 0;
        for (int16_t j = 0; j < p.location_count; ++j) {
            const uint32_t lp = p.locations[j];
            if (vertex_location(ctx, lp).kind != MPP_LOCATION_EDGE) continue;
            const mpp_edge &e_now = *mpp_edge_of(ctx, E);
            if (k >= e_now.location_count) break;
            const uint32_t index = e_now.locations[k++];
            const mpp_edge_location loc = ctx->edge_locations[index];
            if (const int status = mpp_edge_add_cad_edge_location(ctx, id, static_cast<norvane_cad_edge *>(loc.entity), lp,
                                                                  loc.end_locations[1]))
                return status;
            ctx->edge_locations[index].end_locations[1] = lp;
        }
        return finish_edge_split(ctx, E, id, second, P);
    }

    // 10. Each triangle T of the list becomes T (P in place of b) and T'
    // (P in place of a).
    int split_triangle(uint32_t T)
    {
        const uint32_t T2 = static_cast<uint32_t>(ctx->element_count + 1);
        mpp_element &fresh = ctx->elements[ctx->element_count];
        fresh = mpp_element{};
        ++ctx->element_count;
        if (const int status = mpp_element_copy_locations(ctx, T2, T)) {
            --ctx->element_count;
            mpp_element_free_locations(ctx, &fresh);
            fresh = mpp_element{};
            return status;
        }
        mpp_element &t1 = *mpp_element_of(ctx, T), &t2 = *mpp_element_of(ctx, T2);
        t2.location_count = t1.location_count;
        t2.initial_location_count = t1.initial_location_count;
        for (int16_t k = 0; k < t2.location_count; ++k) ctx->element_locations[t2.locations[k]].element = T2;
        t2.vertex_count = 3;
        t2.tag = t1.tag;
        mpp_set_level(&t2.flags, mpp_level(t1.flags));
        uint32_t opposite = 0;
        for (int k = 0; k < 3; ++k) {
            t2.vertices[k] = t1.vertices[k];
            if (t1.vertices[k] != a && t1.vertices[k] != b) opposite = t1.vertices[k];
        }
        for (int k = 0; k < 3; ++k) {
            const bool at_a = t1.vertices[k] == a, at_b = t1.vertices[k] == b;
            if (!at_a && !at_b) continue;
            mpp_element &changed = at_a ? t2 : t1;
            changed.vertices[k] = P;
            mpp_element_location &first = ctx->element_locations[changed.locations[0]];
            const mpp_vertex &p = ctx->vertices[P - 1];
            first.corner_locations[k] =
                p.location_count == 1 ? p.locations[0] : location_on(first.face_info ? first.face_info->face : nullptr);
        }
        t1.stamp = t2.stamp = ctx->sweep_stamp;
        const int32_t key_b = static_cast<int32_t>(b), key_p = static_cast<int32_t>(P),
                      key_o = static_cast<int32_t>(opposite);
        const int32_t id1 = static_cast<int32_t>(T), id2 = static_cast<int32_t>(T2);
        multimap_remove(ctx->vertex_elements, &key_b, &id1);
        if (!multimap_insert(ctx->vertex_elements, &key_b, &id2) || !multimap_insert(ctx->vertex_elements, &key_p, &id2) ||
            !multimap_insert(ctx->vertex_elements, &key_o, &id2) || !multimap_insert(ctx->vertex_elements, &key_p, &id1))
            return -5;
        for (uint32_t id : {T, T2}) {
            mpp_element_quality(ctx, id);
            mpp_element_normal(ctx, id);
        }
        return 0;
    }

    // 5. The point on the CAD edges of the side's mesh edge, else on the
    // face between the corner locations.
    int make_point(bool *made)
    {
        *made = false;
        if (mpp_reserve_entities(ctx, 1, 0, 0)) return -5;
        const uint32_t pair[2] = {a, b};
        E = mpp_find_edge_on_cad_edge(ctx, pair);
        int created = 0, status = 0;
        if (E && mpp_edge_live(*mpp_edge_of(ctx, E))) {
            double A[3], B[3];
            std::copy(xyz_of(ctx, a), xyz_of(ctx, a) + 3, A);
            std::copy(xyz_of(ctx, b), xyz_of(ctx, b) + 3, B);
            const int end = mpp_edge_of(ctx, E)->location_count;
            status = mpp_split_point_on_edge(ctx, E, a, b, 0, 0, end, A, B, t, tol, &created);
        } else {
            const uint32_t locations[2] = {la, lb};
            status = mpp_split_point_on_face(ctx, a, b, locations, t, tol, &created);
        }
        if (status) return status;
        *made = created != 0;
        if (*made) P = static_cast<uint32_t>(ctx->vertex_count);
        return 0;
    }

    // The repair's refusal (mpp_repair_guard_triangles) of the triangles
    // that the split makes: each T of the list as (a, P, o) and (P, b, o)
    // in its own orientation, o its third corner.
    int guard(int32_t *ok) const
    {
        *ok = 1;
        const int32_t n = around.items->count;
        if (n > MPP_GUARD_MAX_REPLACED / 2) return 0;
        uint32_t replaced[MPP_GUARD_MAX_REPLACED], corners[MPP_GUARD_MAX_REPLACED][3];
        for (int32_t i = 0; i < n; ++i) {
            const uint32_t T = static_cast<uint32_t>(around.items->data[i]);
            replaced[i] = T;
            const uint32_t *v = mpp_element_of(ctx, T)->vertices;
            for (int side = 0; side < 2; ++side) {
                uint32_t *c = corners[2 * i + side];
                std::copy_n(v, 3, c);
                for (int k = 0; k < 3; ++k)
                    if (c[k] == (side == 0 ? b : a)) c[k] = P;
            }
        }
        return mpp_repair_guard_triangles(ctx, corners, 2 * n, replaced, n, ok);
    }

    int run(int32_t *inserted, int32_t *refused)
    {
        if (!around.items) return -5;
        const mpp_element &el = *mpp_element_of(ctx, e);
        if (el.location_count < 1 ||
            ctx->element_locations[el.locations[0]].kind == MPP_ELEMENT_ON_POLYGONAL_FACE)
            return 0;
        if (!find_corner_locations()) return 0;
        bool allowed = true;
        if (const int status = edge_allows(&allowed)) return status;
        if (!allowed) return 0;
        if (const int status = collect(&allowed)) return status;
        if (!allowed) return 0;
        bool made = false;
        if (const int status = make_point(&made)) return status;
        if (!made) return 0;
        // Until the mesh changes, giving up removes P.
        if (mpp_reserve_entities(ctx, 0, 0, around.items->count)) {
            remove_last_vertex(ctx);
            return -5;
        }
        bool ok = true, fold = false;
        fold_check(&ok, &fold);
        if (!ok) {
            remove_last_vertex(ctx);
            *refused = fold ? 1 : 0;
            return 0;
        }
        if (ctx->guard_repair_changes) {
            int32_t guarded = 1;
            if (const int status = guard(&guarded)) {
                remove_last_vertex(ctx);
                return status;
            }
            if (!guarded) {
                remove_last_vertex(ctx);
                return 0;
            }
        }
        if (E)
            if (const int status = split_mesh_edge()) return status;
        for (int32_t i = 0; i < around.items->count; ++i)
            if (const int status = split_triangle(static_cast<uint32_t>(around.items->data[i]))) return status;
        ++ctx->inserted_vertex_count;
        *inserted = 1;
        return 0;
    }
};

// ---- Point on a face -----------------------------------------------------------

// The bisection along the uv segment from la to lb: the last point and
// uv, its ratio, and whether it fell inside the window (has_ratio false
// when a point coincides with both ends).  0 or a failing evaluation's
// status.
int bisect_face(norvane_cad_face *face, const double *ua, const double *ub, const double A[3], const double B[3],
                double t, double tol, double uv[2], double P[3], double *r, bool *inside, bool *has_ratio)
{
    double lo = 0.0, hi = 1.0;
    *inside = false;
    *has_ratio = true;
    for (int step = 0; step < MPP_FACE_BISECTION_STEPS || hi - lo > MPP_FACE_BISECTION_WIDTH; ++step) {
        const double s = 0.5 * (lo + hi);
        uv[0] = ua[0] + s * (ub[0] - ua[0]);
        uv[1] = ua[1] + s * (ub[1] - ua[1]);
        if (const int status = norvane_cad_face_surface(face, uv, P, nullptr, nullptr, nullptr, nullptr, nullptr))
            return status;
        if (!ratio_of(P, A, B, r)) {
            *has_ratio = false;
            return 0;
        }
        const int side = window_side(*r, t, tol);
        if (side == 0) {
            *inside = true;
            return 0;
        }
        if (side < 0)
            lo = s;
        else
            hi = s;
    }
    return 0;
}

// The point of one CAD-edge location of E between its end parameters: the
// bisection, the match distance of its end images in mode 0, and the
// location's face and uv at the point.
struct edge_location_point {
    curve_search found;
    double match;
    norvane_cad_face *face;  // null: the CAD edge bounds no face, no point
    double uv[2];
};

int point_on_edge_location(const mpp_context *ctx, const mpp_edge_location &loc, int mode, const double A[3],
                           const double B[3], double t, double tol, edge_location_point *out)
{
    auto *cad_edge = static_cast<norvane_cad_edge *>(loc.entity);
    const double ta = vertex_location(ctx, loc.end_locations[0]).params[0];
    const double tb = vertex_location(ctx, loc.end_locations[1]).params[0];
    int32_t has_curve = 0;
    if (const int status = norvane_cad_edge_has_curve3d(cad_edge, &has_curve)) return status;
    out->face = nullptr;
    if (const int status = norvane_cad_edge_get_face(cad_edge, &out->face)) return status;
    if (!out->face) return 0;
    // The surface point at the curve's uv at a parameter.
    auto on_face = [&](double s, double uv[2], double xyz[3]) {
        if (const int status = norvane_cad_edge_curve(cad_edge, s, uv, nullptr, nullptr)) return status;
        return norvane_cad_face_surface(out->face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    out->match = 0.0;
    if (mode == 0) {
        double uv[2], pa[3], pb[3];
        if (const int status = on_face(ta, uv, pa)) return status;
        if (const int status = on_face(tb, uv, pb)) return status;
        out->match = std::min(vec3_dist2(A, pa) + vec3_dist2(B, pb), vec3_dist2(A, pb) + vec3_dist2(B, pa));
    }
    auto curve = [&](double s, double xyz[3]) {
        if (has_curve) return norvane_cad_edge_curve3d(cad_edge, s, xyz);
        double uv[2];
        return on_face(s, uv, xyz);
    };
    if (const int status = bisect_curve(curve, ta, tb, A, B, t, tol, &out->found)) return status;
    return norvane_cad_edge_curve(cad_edge, out->found.t_s, out->uv, nullptr, nullptr);
}

// Whether a point left outside the window is close enough to be taken.
bool approximate(const curve_search &found, double t) { return std::fabs(found.r - t) <= MPP_CURVE_APPROXIMATE; }

}  // namespace

int mpp_split_edge(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double t, double tol, int32_t *inserted,
                   int32_t *refused)
{
    *inserted = 0;
    *refused = 0;
    edge_split split;
    split.ctx = ctx;
    split.e = e, split.a = a, split.b = b;
    split.t = t, split.tol = tol;
    return split.run(inserted, refused);
}

int mpp_split_point_on_face(mpp_context *ctx, uint32_t a, uint32_t b, const uint32_t locations[2], double t, double tol,
                            int *created)
{
    *created = 0;
    auto *face = static_cast<norvane_cad_face *>(vertex_location(ctx, locations[1]).entity);
    if (!face) return -1;
    const uint32_t P = append_vertex(ctx);
    const double *A = xyz_of(ctx, a), *B = xyz_of(ctx, b);
    double uv[2], xyz[3], r = 0.0;
    bool inside = false, has_ratio = true;
    const double *ua = vertex_location(ctx, locations[0]).params, *ub = vertex_location(ctx, locations[1]).params;
    if (const int status = bisect_face(face, ua, ub, A, B, t, tol, uv, xyz, &r, &inside, &has_ratio)) {
        remove_last_vertex(ctx);
        return status;
    }
    const bool accepted = has_ratio && (inside || (r > MPP_FACE_RATIO_LOW && r < MPP_FACE_RATIO_HIGH));
    const bool near = a == b || vec3_dist(xyz, B) <= MPP_FACE_REACH * vec3_dist(A, B);
    if (!accepted || !near) {
        remove_last_vertex(ctx);
        return 0;
    }
    std::copy(xyz, xyz + 3, xyz_of(ctx, P));
    if (const int status = mpp_vertex_add_face_location(ctx, P, face, uv)) {
        remove_last_vertex(ctx);
        return status;
    }
    *created = 1;
    return 0;
}

int mpp_split_point_on_edge(mpp_context *ctx, uint32_t edge, uint32_t, uint32_t, int mode, int first, int end,
                            const double A[3], const double B[3], double t, double tol, int *created)
{
    *created = 0;
    const uint32_t P = append_vertex(ctx);
    double best = infinity;
    bool any = false, last_approximate = false, gave_up = false;
    int status = 0;
    for (int k = first; k < end && !status && !gave_up; ++k) {
        const mpp_edge_location loc = ctx->edge_locations[mpp_edge_of(ctx, edge)->locations[k]];
        if (loc.kind != MPP_EDGE_ON_CAD_EDGE) continue;
        edge_location_point point{};
        if ((status = point_on_edge_location(ctx, loc, mode, A, B, t, tol, &point))) break;
        const curve_search &found = point.found;
        last_approximate = !found.inside;
        // A location that gives no point ends the search.
        gave_up = !point.face || found.failed || (!found.inside && (mode == 1 || !approximate(found, t)));
        if (gave_up) break;
        if (point.match < best) {
            best = point.match;
            std::copy(found.xyz, found.xyz + 3, xyz_of(ctx, P));
        }
        status = mpp_vertex_add_edge_location(ctx, P, static_cast<norvane_cad_edge *>(loc.entity), found.t_s);
        if (!status) status = mpp_vertex_add_face_location(ctx, P, point.face, point.uv);
        any = true;
    }
    if (status || gave_up || !any || last_approximate) {
        remove_last_vertex(ctx);
        return status;
    }
    *created = 1;
    return 0;
}

int mpp_split_point_on_edge_groups(mpp_context *ctx, uint32_t edge, uint32_t a, uint32_t b, double t, double tol,
                                   int *created)
{
    *created = 0;
    double A[3], B[3];
    std::copy(xyz_of(ctx, a), xyz_of(ctx, a) + 3, A);
    std::copy(xyz_of(ctx, b), xyz_of(ctx, b) + 3, B);
    const mpp_edge &E = *mpp_edge_of(ctx, edge);
    int start = 0;
    for (uint16_t g = 0; g < E.location_group_count; ++g) {
        const int end = std::min<int>(start + static_cast<int>(E.location_groups[g]), E.location_count);
        if (const int status = mpp_split_point_on_edge(ctx, edge, a, b, 1, start, end, A, B, t, tol, created))
            return status;
        if (*created) return 0;
        start = end;
    }
    return 0;
}

int mpp_vertex_copy(mpp_context *ctx, uint32_t from, uint32_t to)
{
    const mpp_vertex &source = *mpp_vertex_of(ctx, from);
    uint32_t *list = nullptr;
    if (source.location_capacity > 0) {
        list = static_cast<uint32_t *>(norvane_malloc(static_cast<size_t>(source.location_capacity) * sizeof(uint32_t)));
        if (!list) return -5;
        std::copy(source.locations, source.locations + source.location_count, list);
    }
    mpp_vertex &target = *mpp_vertex_of(ctx, to);
    norvane_free(target.locations);
    std::copy(source.xyz, source.xyz + 3, target.xyz);
    target.locations = list;
    target.location_count = source.location_count;
    target.location_capacity = source.location_capacity;
    for (int16_t k = 0; k < target.location_count; ++k) ctx->vertex_locations[list[k]].vertex = to;
    return 0;
}

int mpp_create_edge_point(mpp_context *ctx, uint32_t, uint32_t a, uint32_t b, const uint32_t locations[2], double t,
                          double tol, int *created, int degenerate_search)
{
    *created = 0;
    if (mpp_reserve_entities(ctx, 1, 0, 0)) return -5;
    const uint32_t pair[2] = {a, b};
    const uint32_t E = mpp_find_edge_on_cad_edge(ctx, pair);
    if (E && mpp_edge_live(*mpp_edge_of(ctx, E))) {
        double A[3], B[3];
        std::copy(xyz_of(ctx, a), xyz_of(ctx, a) + 3, A);
        std::copy(xyz_of(ctx, b), xyz_of(ctx, b) + 3, B);
        return mpp_split_point_on_edge(ctx, E, a, b, 0, 0, mpp_edge_of(ctx, E)->location_count, A, B, t, tol, created);
    }
    if (degenerate_search) {
        int degenerate = 0, not_found = 0;
        if (const int status = mpp_surface_midpoint_vertex(ctx, locations, &degenerate, created, &not_found))
            return status;
        if (*created) return 0;
    }
    return mpp_split_point_on_face(ctx, a, b, locations, t, tol, created);
}

int mpp_place_edge_point(mpp_context *ctx, uint32_t edge, uint32_t a, uint32_t b, uint32_t s, double t, double tol,
                         int *done)
{
    *done = 0;
    if (mpp_reserve_entities(ctx, 1, 0, 0)) return -5;
    if (edge == 0 || !mpp_edge_live(*mpp_edge_of(ctx, edge))) return 0;
    const mpp_edge &E = *mpp_edge_of(ctx, edge);
    int created = 0, status = 0;
    if (E.location_count == E.initial_location_count) {
        double A[3], B[3];
        std::copy(xyz_of(ctx, a), xyz_of(ctx, a) + 3, A);
        std::copy(xyz_of(ctx, b), xyz_of(ctx, b) + 3, B);
        status = mpp_split_point_on_edge(ctx, edge, a, b, 0, 0, E.location_count, A, B, t, tol, &created);
    } else {
        status = mpp_split_point_on_edge_groups(ctx, edge, a, b, t, tol, &created);
    }
    if (status || !created) return status;
    const uint32_t temporary = static_cast<uint32_t>(ctx->vertex_count);
    status = mpp_vertex_copy(ctx, temporary, s);
    remove_last_vertex(ctx);
    if (status) return status;
    *done = 1;
    return 0;
}

int mpp_split_point_on_wire(mpp_context *ctx, uint32_t edge, double t, double tol, int mode, int *done)
{
    *done = 0;
    if (mpp_reserve_entities(ctx, 1, 0, 0)) return -5;
    const uint32_t P = append_vertex(ctx);
    double A[3], B[3];
    std::copy(xyz_of(ctx, mpp_edge_of(ctx, edge)->vertices[0]), xyz_of(ctx, mpp_edge_of(ctx, edge)->vertices[0]) + 3, A);
    std::copy(xyz_of(ctx, mpp_edge_of(ctx, edge)->vertices[1]), xyz_of(ctx, mpp_edge_of(ctx, edge)->vertices[1]) + 3, B);
    double best = infinity;
    bool any = false, last_approximate = false, gave_up = false;
    int status = 0;
    for (int k = 0; k < mpp_edge_of(ctx, edge)->location_count && !status && !gave_up; ++k) {
        const mpp_edge_location loc = ctx->edge_locations[mpp_edge_of(ctx, edge)->locations[k]];
        if (loc.kind != MPP_EDGE_ON_WIRE) continue;
        auto *wire = static_cast<norvane_cad_wire *>(loc.entity);
        auto curve = [&](double s, double xyz[3]) { return norvane_cad_wire_curve(wire, s, xyz, nullptr, nullptr); };
        const double ta = vertex_location(ctx, loc.end_locations[0]).params[0];
        const double tb = vertex_location(ctx, loc.end_locations[1]).params[0];
        double pa[3], pb[3];
        if ((status = curve(ta, pa)) || (status = curve(tb, pb))) break;
        const double match = std::min(vec3_dist2(A, pa) + vec3_dist2(B, pb), vec3_dist2(A, pb) + vec3_dist2(B, pa));
        curve_search found{};
        if ((status = bisect_curve(curve, ta, tb, A, B, t, tol, &found))) break;
        last_approximate = !found.inside;
        gave_up = found.failed || (!found.inside && !approximate(found, t));
        if (gave_up) break;
        if (match < best) {
            best = match;
            std::copy(found.xyz, found.xyz + 3, xyz_of(ctx, P));
        }
        status = mpp_vertex_add_wire_location(ctx, P, wire, found.t_s);
        any = true;
    }
    if (status || gave_up || !any || last_approximate) {
        remove_last_vertex(ctx);
        return status;
    }
    if (mode == 0) {
        mpp_edge_of(ctx, edge)->mid_node = P;
        *done = 1;
        return 0;
    }
    // Mode 1: the edge ends at P and a new edge runs on to its former end.
    if (mpp_reserve_entities(ctx, 0, 1, 0)) {
        remove_last_vertex(ctx);
        return -5;
    }
    const uint32_t id = static_cast<uint32_t>(ctx->edge_count + 1);
    mpp_edge &fresh = ctx->edges[ctx->edge_count];
    fresh = mpp_edge{};
    mpp_edge &E = *mpp_edge_of(ctx, edge);
    const uint32_t second = E.vertices[1];
    fresh.vertices[0] = P;
    fresh.vertices[1] = second;
    fresh.tag = E.tag;
    fresh.stamp = ctx->sweep_stamp;
    mpp_set_level(&fresh.flags, mpp_level(E.flags));
    ++ctx->edge_count;
    E.vertices[1] = P;
    const uint32_t first_location = ctx->vertices[P - 1].locations[0];
    const uint32_t index = mpp_edge_of(ctx, edge)->locations[0];
    const mpp_edge_location loc = ctx->edge_locations[index];
    ctx->edge_locations[index].end_locations[1] = first_location;
    if ((status = mpp_edge_add_wire_location(ctx, id, static_cast<norvane_cad_wire *>(loc.entity), first_location,
                                             loc.end_locations[1])))
        return status;
    if ((status = finish_edge_split(ctx, edge, id, second, P))) return status;
    *done = 1;
    return 0;
}
