// The measures, the face uv search and the point insertions of the
// self-intersection repair.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/geom.h"
#include "common/vec3.h"
#include "common/grid.h"
#include "norvane/cad.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_relocate.h"
#include "postproc/mpp_repair.h"
#include "postproc/mpp_repair_guard.h"
#include "postproc/mpp_repair_internal.h"
#include "postproc/mpp_split.h"
#include "postproc/mpp_swap.h"

namespace {

// The split and move limits are handed as they stand to mpp_split_edge and mpp_relocate_vertex;
// SPLIT_MOVE_QUALITY fills both quality arguments of the relocation.
constexpr double SIDE_SPLIT_TOLERANCE = 0.05;
constexpr double SPLIT_MOVE_QUALITY = 0.01;
constexpr double SPLIT_MOVE_COSINE = 0.05;
// The split at the nearest CAD side does not look for the foot of the point: the side is cut at
// its half.
constexpr double NEAREST_SIDE_RATIO = 0.5;
constexpr int32_t TRACE_SPLITS = 100;
// Factors of the point-in-triangle decision.
constexpr double FREE_SIDE_FACTOR = 0.0064;
// The side factors multiply a squared length and are compared with a squared distance, so as a
// share of the longest side they count by their square root: 0.0064 is 0.08, 1e-5 about 0.0032,
// 2.5e-5 is 0.005 and 0.05 about 0.22.
constexpr double PARALLEL_FACTOR = 1e-5;
constexpr double SEAM_FACTOR = 2.5e-5;
constexpr double CURVE_SIDE_FACTOR = 0.05;
constexpr double SIDE_NORMAL_LIMIT = 0.001;
constexpr double SIDE_RATIO_LOW = 0.035;
constexpr double SIDE_RATIO_HIGH = 0.965;
// Applied to squared lengths as well: 0.01 stands for a tenth of the shorter side at the corner.
// CORNER_AREA_RATIO compares true areas.
constexpr double CORNER_GAP_RATIO = 0.01;
constexpr double CORNER_AREA_RATIO = 10.0;
// Compared with a squared deviation, so the distance it allows is about 3.2e-8 in model units.
constexpr double STRAIGHT_CURVE_DEVIATION = 1e-15;
// Corner move of the surface point insertion.
constexpr double BALL_QUALITY_SHARE = 0.1;
// A share of a squared side: a distance of up to about 0.71 of the smallest side of the target
// triangle.
constexpr double SNAP_TARGET_SHARE = 0.5;
constexpr double MOVE_COSINE = 0.8;
constexpr double FLAT_POINT_RATIO = 1e-20;

using mpp_repair_detail::first_location;
using mpp_repair_detail::location_face;
using mpp_repair_detail::xyz_of;

// Squared distance from p to the segment ab.
double segment_dist2(const double p[3], const double a[3], const double b[3])
{
    // The helper also gives the position along the segment, which these callers do not need.
    double t = 0.0;
    return point_segment_dist2_3d(p, a, b, &t);
}

// Positive when p, q, r turn counterclockwise in uv, negative when clockwise, zero when they lie
// on a line: (0,0), (1,0), (0,1) gives 0.5.
double signed_area(const double p[2], const double q[2], const double r[2])
{
    return 0.5 * ((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]));
}

// The parameters of a vertex location on a CAD edge.
double curve_parameter(const mpp_context *ctx, uint32_t location) { return ctx->vertex_locations[location].params[0]; }

}  // namespace

// ---- Measures -----------------------------------------------------------------

double mpp_side_curve_deviation(mpp_context *ctx, uint32_t element, int k, const double *point)
{
    // Two measures in one, both squared. Without a point: the largest distance of the curve's
    // support vertices between the side's ends from the straight side. With a point: the smallest
    // distance from it to the polyline through those support vertices.
    const mpp_element &el = *mpp_element_of(ctx, element);
    const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % 3];
    norvane_cad_face *F = location_face(ctx, element);
    const uint32_t pair[2] = {a, b};
    const uint32_t E = mpp_find_edge_on_cad_edge(ctx, pair);
    // The start value matches the measure: infinity for the smallest distance to a point, so that
    // a side without a usable curve is never the nearest by it, and 0 for the largest deviation.
    const double none = point ? std::numeric_limits<double>::infinity() : 0.0;
    if (!E || !F) return point ? none : 0.0;
    const mpp_edge &edge = *mpp_edge_of(ctx, E);
    for (uint16_t i = 0; i < edge.location_count; ++i) {
        const mpp_edge_location &loc = ctx->edge_locations[edge.locations[i]];
        if (loc.kind != MPP_EDGE_ON_CAD_EDGE) continue;
        auto *curve = static_cast<norvane_cad_edge *>(loc.entity);
        norvane_cad_face *on = nullptr;
        // A mesh edge can lie on CAD edges of several faces, each with its own parameters. The one
        // that belongs to the element's face is used; a failed query just passes on to the next
        // location.
        if (norvane_cad_edge_get_face(curve, &on) || on != F) continue;
        double t0 = curve_parameter(ctx, loc.end_locations[0]), t1 = curve_parameter(ctx, loc.end_locations[1]);
        const double *A = ctx->vertices[edge.vertices[0] - 1].xyz, *B = ctx->vertices[edge.vertices[1] - 1].xyz;
        // The support vertices are walked by rising parameter. The end points are exchanged along
        // with the parameters, so that A stays the point at t0 and B the point at t1.
        if (t1 < t0) {
            std::swap(t0, t1);
            std::swap(A, B);
        }
        int32_t n = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        if (norvane_cad_edge_get_support_vertices(curve, &n, &t, &uv, &xyz) || n <= 0 || !t || !xyz) continue;
        double best = point ? none : 0.0;
        if (!point) {
            // Relies on rising parameters to stop early. With support vertices at 0, 0.25, 0.5,
            // 0.75 and 1 and a side from 0.25 to 0.75, just the one at 0.5 is measured: the ends
            // are mesh vertices already.
            for (int32_t s = 0; s < n && t[s] < t1; ++s)
                if (t[s] > t0) best = std::max(best, segment_dist2(xyz + 3 * s, xyz_of(ctx, a), xyz_of(ctx, b)));
            return best;
        }
        // The polyline starts at the mesh vertex itself, not at the support vertex before it,
        // which may lie outside the side.
        const double *previous = A;
        for (int32_t s = 0; s + 1 < n; ++s) {
            if (!(t[s] > t0)) continue;
            // A support vertex at or past t1 is replaced by the end vertex B, so the polyline does
            // not run on beyond the side; the pointer comparison below then ends the walk.
            const double *Q = t[s] >= t1 ? B : xyz + 3 * s;
            best = std::min(best, segment_dist2(point, previous, Q));
            if (Q == B) break;
            previous = Q;
        }
        return best;
    }
    // Reached when no location of the edge gave a curve of this face with support vertices.
    return none;
}

double mpp_wire_edge_deviation(mpp_context *ctx, uint32_t w)
{
    // The counterpart of the side measure for an edge on a wire, squared too. The first location
    // alone is read, and an edge that does not lie on a wire counts as having no deviation.
    const mpp_edge &edge = *mpp_edge_of(ctx, w);
    if (edge.location_count < 1) return 0.0;
    const mpp_edge_location &loc = ctx->edge_locations[edge.locations[0]];
    if (loc.kind != MPP_EDGE_ON_WIRE) return 0.0;
    // Ordering the parameters is enough here: the distance to the chord does not depend on which
    // end comes first.
    double t0 = curve_parameter(ctx, loc.end_locations[0]), t1 = curve_parameter(ctx, loc.end_locations[1]);
    if (t1 < t0) std::swap(t0, t1);
    int32_t n = 0;
    const double *t = nullptr, *xyz = nullptr;
    if (norvane_cad_wire_get_support_vertices(static_cast<norvane_cad_wire *>(loc.entity), &n, &t, &xyz) || n <= 0 || !t || !xyz)
        return 0.0;
    double best = 0.0;
    const double *a = xyz_of(ctx, edge.vertices[0]), *b = xyz_of(ctx, edge.vertices[1]);
    for (int32_t s = 0; s < n && t[s] < t1; ++s)
        if (t[s] > t0) best = std::max(best, segment_dist2(xyz + 3 * s, a, b));
    return best;
}

int mpp_side_surface_deviation(mpp_context *ctx, uint32_t a, uint32_t la, uint32_t b, uint32_t lb, double *deviation)
{
    *deviation = 0.0;
    // Both locations must belong to the same CAD face: their uv are averaged and the surface is
    // taken from A alone. Unlike vertex ids, which start at 1, la and lb index the array directly.
    const mpp_vertex_location &A = ctx->vertex_locations[la], &B = ctx->vertex_locations[lb];
    if (!A.entity) return 0;
    const double uv[2] = {0.5 * (A.params[0] + B.params[0]), 0.5 * (A.params[1] + B.params[1])};
    double S[3];
    if (const int status = norvane_cad_face_surface(static_cast<norvane_cad_face *>(A.entity), uv, S, nullptr,
                                                    nullptr, nullptr, nullptr, nullptr))
        return status;
    const double *pa = xyz_of(ctx, a), *pb = xyz_of(ctx, b);
    // The surface at the middle uv is compared with the middle of the straight side. For a side
    // from (0,0,0) to (2,0,0) and a surface point (1,0,0.1) the result is 0.01, a squared
    // distance.
    const double m[3] = {0.5 * (pa[0] + pb[0]), 0.5 * (pa[1] + pb[1]), 0.5 * (pa[2] + pb[2])};
    *deviation = vec3_dist2(S, m);
    return 0;
}

double mpp_element_plane_distance(mpp_context *ctx, const double point[3], uint32_t element)
{
    const mpp_element &el = *mpp_element_of(ctx, element);
    // The negative value marks a missing normal and can't be mistaken for a distance; a caller has
    // to test for it before squaring the result.
    if (!(el.flags & MPP_NORMAL_VALID)) return -1.0;
    const double *c0 = xyz_of(ctx, el.vertices[0]);
    // A plain distance, not a squared one as in the measures above. It holds as long as the stored
    // normal has unit length.
    return std::fabs((point[0] - c0[0]) * el.normal[0] + (point[1] - c0[1]) * el.normal[1] +
                     (point[2] - c0[2]) * el.normal[2]);
}

// ---- Face uv search ---------------------------------------------------------------

int mpp_fill_face_uv_grid(mpp_context *ctx, const void *face, grid2d *grid)
{
    // Goes through the whole mesh for one face. An element is entered by its id, under the uv box
    // of its first location, so it can appear in several cells.
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el) || el.location_count < 1) continue;
        const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
        if (loc.kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc.face_info || loc.face_info->face != face) continue;
        double min[2], max[2];
        mpp_location_uv_box(ctx, el.locations[0], min, max);
        if (const int status = grid2d_insert_box(grid, min, max, id)) return status;
    }
    return 0;
}

int mpp_uv_point_in_element(mpp_context *ctx, const double uv[2], uint32_t element)
{
    // uv must be in the parameters of the face that holds the element's first location, since the
    // corners are read from that location.
    const mpp_element &el = *mpp_element_of(ctx, element);
    if (el.location_count < 1) return 0;
    const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
    const double *c[3];
    for (int k = 0; k < 3; ++k) c[k] = ctx->vertex_locations[loc.corner_locations[k]].params;
    // Not just a quick way out: when the corners lie on one line in uv, the three areas below
    // vanish for every point of that line, and the box is what limits it to the triangle's extent.
    for (int d = 0; d < 2; ++d) {
        const double lo = std::min({c[0][d], c[1][d], c[2][d]}), hi = std::max({c[0][d], c[1][d], c[2][d]});
        if (uv[d] < lo || uv[d] > hi) return 0;
    }
    const double a0 = signed_area(uv, c[0], c[1]), a1 = signed_area(uv, c[1], c[2]), a2 = signed_area(uv, c[2], c[0]);
    // Either orientation is accepted, and a zero area counts as inside, so a point on a common
    // side is in both triangles. For (0,0), (1,0), (0,1) and the point (0.25,0.25) the areas are
    // 0.125, 0.25 and 0.125.
    return ((a0 <= 0 && a1 <= 0 && a2 <= 0) || (a0 >= 0 && a1 >= 0 && a2 >= 0)) ? 1 : 0;
}

int mpp_find_element_at_uv(mpp_context *ctx, grid2d *grid, const double uv[2], uint32_t *found)
{
    *found = 0;
    if (!grid) return NORVANE_STATUS_ERROR;
    int cell[2];
    grid2d_cell_of_point(grid, uv[0], uv[1], cell);
    grid2d_box_iter it;
    it.grid = grid;
    // The same point as both corners of the box limits the walk to the cells at that point.
    grid2d_box_iter_begin(&it, uv, uv);
    while (const int entry = grid2d_box_iter_next(&it)) {
        const int item = grid->items[entry];
        // The grid may hold ids that no longer stand for a usable element, so range and liveness
        // are checked before the geometry. The first hit wins. No hit is not an error: the status
        // is 0 and found stays 0.
        if (item < 1 || item > ctx->element_count) continue;
        if (!mpp_element_live(ctx->elements[item - 1])) continue;
        if (mpp_uv_point_in_element(ctx, uv, static_cast<uint32_t>(item))) {
            *found = static_cast<uint32_t>(item);
            return 0;
        }
    }
    return 0;
}

int mpp_find_face_element_at_uv(mpp_context *ctx, uint32_t element, const double uv[2], uint32_t *found)
{
    *found = 0;
    const mpp_element_location *loc = first_location(ctx, element);
    if (!loc || loc->kind == MPP_ELEMENT_ON_POLYGONAL_FACE || !loc->face_info) return 0;
    mpp_face_info *F = loc->face_info;
    // The grid is built at the first search on a face and kept in its face_info, where later
    // searches and the refreshes after an insertion find it.
    if (!F->search_grid) {
        const double lo[2] = {F->uv_box[0], F->uv_box[1]}, hi[2] = {F->uv_box[2], F->uv_box[3]};
        // As many cells along each direction as the face has elements, and at least one, so that a
        // count of zero still gives a valid grid.
        const int n = std::max(static_cast<int>(F->face_element_count), 1);
        F->search_grid = grid2d_new(lo, hi, n, n, std::max(F->uv_tolerance, 0.0));
        if (!F->search_grid) return NORVANE_STATUS_NOMEM;
        if (const int status = mpp_fill_face_uv_grid(ctx, F->face, F->search_grid)) return status;
    }
    return mpp_find_element_at_uv(ctx, F->search_grid, uv, found);
}

int mpp_project_vertex_on_element_face(mpp_context *ctx, uint32_t vertex, uint32_t element, double uv[2],
                                       double xyz[3], int *improved)
{
    *improved = 0;
    const mpp_element &el = *mpp_element_of(ctx, element);
    if (mpp_level(el.flags) == MPP_LEVEL_REQUIRED) return 0;
    const mpp_element_location *loc = first_location(ctx, element);
    norvane_cad_face *F = location_face(ctx, element);
    if (!loc || !F) return 0;
    const double *P = xyz_of(ctx, vertex);
    // The projection needs a start in uv: the parameters of the corner nearest to the vertex in
    // space, read from the corner location at the same index.
    int nearest = 0;
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const double d = vec3_dist2(P, xyz_of(ctx, el.vertices[k]));
        if (d < best) best = d, nearest = k;
    }
    const double *uv0 = ctx->vertex_locations[loc->corner_locations[nearest]].params;
    // The surface at the start is the mark to beat: the projection counts as improved when it ends
    // strictly nearer to the vertex than this point.
    double S0[3];
    if (const int status = norvane_cad_face_surface(F, uv0, S0, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    uv[0] = uv0[0], uv[1] = uv0[1];
    int32_t evaluations = 0;
    // A projection that fails is no error for the caller: improved stays 0 and xyz is not written,
    // so the outputs are to be read after a look at improved.
    if (mpp_project_point_quasi_newton(uv, F, P, 0.0, &evaluations)) return 0;
    if (const int status = norvane_cad_face_surface(F, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    *improved = vec3_dist2(xyz, P) < vec3_dist2(S0, P) ? 1 : 0;
    return 0;
}

// ---- Point insertion ----------------------------------------------------------------

int mpp_split_side_at_point(mpp_context *ctx, uint32_t element, int k, double t, int keep_on_curve,
                            const double uv[2], const double xyz[3], int32_t *inserted)
{
    *inserted = 0;
    const mpp_element &el = *mpp_element_of(ctx, element);
    // The corner ids are copied before the split; el is not read after it.
    const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % 3];
    int32_t made = 0, refused = 0;
    if (const int status = mpp_split_edge(ctx, element, a, b, t, SIDE_SPLIT_TOLERANCE, &made, &refused)) return status;
    // A side that could not be split is reported through inserted 0 with status 0.
    if (!made) return 0;
    if (!keep_on_curve) {
        // Takes the vertex made by the split to be the last one, so nothing may add a vertex
        // between the split and this line.
        const uint32_t N = static_cast<uint32_t>(ctx->vertex_count);
        int valid = 0;
        // The uv check, the guard and the relocation follow each other, and each can refuse. The
        // new vertex then stays where the side was split, and the insertion still counts.
        if (const int status = mpp_check_uv_move(ctx, N, uv, &valid)) return status;
        int32_t guarded = 1;
        if (valid)
            if (const int status = mpp_repair_guard_move(ctx, N, xyz, &guarded)) return status;
        if (valid && guarded) {
            int moved = 0;
            if (const int status = mpp_relocate_vertex(ctx, N, xyz, SPLIT_MOVE_QUALITY, SPLIT_MOVE_QUALITY,
                                                       SPLIT_MOVE_COSINE, 0.0, &moved))
                return status;
            mpp_vertex &n = *mpp_vertex_of(ctx, N);
            if (moved && n.location_count > 0) {
                // Written after a successful move alone, so that the uv and the position of the
                // vertex keep describing the same point.
                ctx->vertex_locations[n.locations[0]].params[0] = uv[0];
                ctx->vertex_locations[n.locations[0]].params[1] = uv[1];
            }
        }
    }
    *inserted = 1;
    if (ctx->trace_level >= TRACE_SPLITS)
        mpp_report(ctx, 0, ctx->element_count, "nb triangle(edge) : %d\n", ctx->element_count);
    return 0;
}

int mpp_split_nearest_cad_side(mpp_context *ctx, uint32_t element, const double uv[2], const double xyz[3],
                               int32_t *inserted)
{
    *inserted = 0;
    const mpp_element &el = *mpp_element_of(ctx, element);
    if (mpp_level(el.flags) == MPP_LEVEL_REQUIRED) return 0;
    norvane_cad_face *F = location_face(ctx, element);
    int chosen = -1;
    double best = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const uint32_t pair[2] = {el.vertices[k], el.vertices[(k + 1) % 3]};
        const uint32_t E = mpp_find_edge_on_cad_edge(ctx, pair);
        if (!E) continue;
        const mpp_edge &edge = *mpp_edge_of(ctx, E);
        for (uint16_t i = 0; i < edge.location_count; ++i) {
            const mpp_edge_location &loc = ctx->edge_locations[edge.locations[i]];
            norvane_cad_face *on = nullptr;
            if (loc.kind != MPP_EDGE_ON_CAD_EDGE ||
                norvane_cad_edge_get_face(static_cast<norvane_cad_edge *>(loc.entity), &on) || on != F)
                continue;
            // The distance is to the straight side, not to its curve. With equal distances the
            // first side is kept.
            const double d = segment_dist2(xyz, xyz_of(ctx, pair[0]), xyz_of(ctx, pair[1]));
            if (d < best) best = d, chosen = k;
        }
    }
    if (chosen < 0) return 0;
    // The point served to choose the side. With keep_on_curve set, the new vertex is not moved to
    // it and stays on the curve.
    return mpp_split_side_at_point(ctx, element, chosen, NEAREST_SIDE_RATIO, 1, uv, xyz, inserted);
}

namespace {

// k stays -1 when no side was found; t is the position on the straight side from corner k to the
// next one, d2 a squared distance, and edge the mesh edge on a CAD edge, or 0 for a free side.
struct nearest_side {
    int k = -1;
    double t = 0.0;
    double d2 = std::numeric_limits<double>::infinity();
    uint32_t edge = 0;
    bool seam = false;
};

// A seam is an edge with exactly two locations, both on CAD edges of the same face: the face meets
// itself there.
bool is_seam(mpp_context *ctx, uint32_t E)
{
    const mpp_edge &edge = *mpp_edge_of(ctx, E);
    if (edge.location_count != 2) return false;
    norvane_cad_face *f[2] = {};
    for (int i = 0; i < 2; ++i) {
        const mpp_edge_location &loc = ctx->edge_locations[edge.locations[i]];
        if (loc.kind != MPP_EDGE_ON_CAD_EDGE || norvane_cad_edge_get_face(static_cast<norvane_cad_edge *>(loc.entity), &f[i]))
            return false;
    }
    return f[0] && f[0] == f[1];
}

nearest_side find_nearest_side(mpp_context *ctx, uint32_t e, const double P[3], double *longest2)
{
    nearest_side best;
    const mpp_element el = *mpp_element_of(ctx, e);
    *longest2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        const uint32_t a = el.vertices[k], b = el.vertices[(k + 1) % 3];
        const uint32_t pair[2] = {a, b};
        const uint32_t E = mpp_find_edge_on_cad_edge(ctx, pair);
        double t = 0.0;
        double d2 = point_segment_dist2_3d(P, xyz_of(ctx, a), xyz_of(ctx, b), &t);
        // For a curve side the distance to the curve replaces the one to the chord, while t
        // remains the position on the chord.
        if (E) d2 = mpp_side_curve_deviation(ctx, e, k, P);
        *longest2 = std::max(*longest2, vec3_dist2(xyz_of(ctx, a), xyz_of(ctx, b)));
        if (d2 < best.d2) {
            best.k = k, best.t = t, best.d2 = d2, best.edge = E;
            if (E && is_seam(ctx, E)) best.seam = true;
        }
    }
    return best;
}

// Whether the point goes inside (true) or onto the nearest side (false)
// when it lies near enough to a curve side; `skip` when nothing is done.
bool factor_sends_inside(mpp_context *ctx, uint32_t e, const double P[3], const nearest_side &side, double longest2,
                         int32_t near_parallel, bool *decided)
{
    *decided = false;
    const mpp_element &el = *mpp_element_of(ctx, e);
    // The factor of a side that lies on no CAD edge; the normals below are tested for curve sides
    // alone.
    double f = FREE_SIDE_FACTOR;
    if (side.edge) {
        const uint32_t a = el.vertices[side.k], b = el.vertices[(side.k + 1) % 3], c = el.vertices[(side.k + 2) % 3];
        double n1[3], n2[3], n3[3];
        const bool has1 = 0 != mpp_triangle_unit_normal(xyz_of(ctx, a), xyz_of(ctx, b), P, n1);
        mpp_triangle_unit_normal(xyz_of(ctx, b), xyz_of(ctx, c), P, n2);
        mpp_triangle_unit_normal(xyz_of(ctx, c), xyz_of(ctx, a), P, n3);
        // Compares the triangles that P forms with the three sides. When the one on the nearest
        // side is degenerate or nearly at right angles to another, the distance does not decide
        // and the point stays with the side. The absolute value lets opposed normals pass.
        if (!has1 || std::fabs(vec3_dot(n1, n2)) < SIDE_NORMAL_LIMIT || std::fabs(vec3_dot(n1, n3)) < SIDE_NORMAL_LIMIT)
            return false;
        // near_parallel outranks the seam, and the seam outranks the ordinary curve side.
        f = near_parallel ? PARALLEL_FACTOR : side.seam ? SEAM_FACTOR : CURVE_SIDE_FACTOR;
    }
    // With a longest side of 10, longest2 is 100: a free side sends the point inside from a
    // distance of 0.8, a curve side from about 2.24, a seam from 0.05.
    if (longest2 * f <= side.d2) {
        *decided = true;
        return true;
    }
    return false;
}

}  // namespace

int mpp_insert_point_in_triangle(mpp_context *ctx, uint32_t e, const double uv[2], const double P[3],
                                 int32_t cad_side_split, int32_t near_parallel, int32_t *inserted, int32_t *interior)
{
    *inserted = 0;
    *interior = 0;
    // A copy, so the corners read in the steps below are those of the triangle before any change.
    const mpp_element el = *mpp_element_of(ctx, e);
    if (el.location_count != 1 || mpp_level(el.flags) == MPP_LEVEL_REQUIRED) return 0;
    // 1. The nearest side.
    double longest2 = 0.0;
    const nearest_side side = find_nearest_side(ctx, e, P, &longest2);
    if (side.k < 0) return 0;
    // 2. Far enough from its side, the point goes inside.
    bool inside = false;
    // The returned value repeats what is stored in inside, so it is not used.
    factor_sends_inside(ctx, e, P, side, longest2, near_parallel, &inside);
    // 3. The position along the side.
    if (!inside) {
        const uint32_t a = el.vertices[side.k], b = el.vertices[(side.k + 1) % 3], c = el.vertices[(side.k + 2) % 3];
        const double area = triangle_area_3d(xyz_of(ctx, el.vertices[0]), xyz_of(ctx, el.vertices[1]),
                                             xyz_of(ctx, el.vertices[2]));
        // Near an end of the side a split would leave a very short piece. What happens then
        // depends on how close P itself is to that corner.
        if (side.t < SIDE_RATIO_LOW || side.t > SIDE_RATIO_HIGH) {
            const bool at_b = side.t > SIDE_RATIO_HIGH;
            const uint32_t corner = at_b ? b : a, other = at_b ? a : b;
            const double m2 = std::min(vec3_dist2(xyz_of(ctx, c), xyz_of(ctx, corner)), vec3_dist2(xyz_of(ctx, corner), xyz_of(ctx, other)));
            // With a shorter side of length 1, P is close when it is less than 0.1 from the
            // corner. Farther away, the side split at t goes ahead in spite of the small ratio.
            if (!(CORNER_GAP_RATIO * m2 <= vec3_dist2(xyz_of(ctx, corner), P))) {
                // Close to the corner: if the triangle of P and the side has at most a tenth of
                // the element's area, nothing is inserted; otherwise the point goes inside.
                if (CORNER_AREA_RATIO * triangle_area_3d(xyz_of(ctx, a), xyz_of(ctx, b), P) <= area) return 0;
                inside = true;
            }
        }
    }
    // 4. Side split.
    if (!inside) {
        if (side.edge) {
            // A curve side is split on request only, when its edge has a level below 2, and when
            // the curve really leaves the chord.
            if (!cad_side_split || mpp_level(mpp_edge_of(ctx, side.edge)->flags) >= 2 ||
                mpp_side_curve_deviation(ctx, e, side.k, nullptr) < STRAIGHT_CURVE_DEVIATION)
                return 0;
        }
        // On a curve side the new vertex stays on the curve; on a free side it is then moved
        // towards P if the checks allow it.
        return mpp_split_side_at_point(ctx, e, side.k, side.t, side.edge ? 1 : 0, uv, P, inserted);
    }
    // 5. Interior split.
    if (const int status = mpp_split_triangle_at_point(ctx, e, uv, P, inserted)) return status;
    // Tells the caller that three triangles now meet at the new vertex, which calls for other
    // follow-up work than a side split.
    if (*inserted) *interior = 1;
    return 0;
}

namespace {

// True when the corner may be moved: it has a single location, inside a face, and a level below 2.
// Vertices on CAD edges or with several locations stay in place.
bool outside_corner_move(const mpp_vertex &v, const mpp_context *ctx)
{
    return v.location_count == 1 && ctx->vertex_locations[v.locations[0]].kind == MPP_LOCATION_FACE &&
           mpp_level(v.flags) < 2;
}

double smallest_side2(mpp_context *ctx, uint32_t e)
{
    const mpp_element &el = *mpp_element_of(ctx, e);
    double m = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) m = std::min(m, vec3_dist2(xyz_of(ctx, el.vertices[k]), xyz_of(ctx, el.vertices[(k + 1) % 3])));
    return m;
}

// Step 3: the nearest corner of f moved onto P.  moved 1 when it was.
int move_corner(mpp_context *ctx, uint32_t corner, uint32_t t, const double uv[2], const double P[3],
                const mpp_repair_settings *settings, int *moved)
{
    *moved = 0;
    mpp_vertex &c = *mpp_vertex_of(ctx, corner);
    // The ball's quality as it is now, against a tenth of the stored one.
    const double q = mpp_vertex_ball_quality(ctx, corner);
    const double r = BALL_QUALITY_SHARE * c.ball_quality;
    // The quotient equals r / q. With a stored quality of 0.5, r is 0.05; for q = 0.2 the ratio is
    // 0.25, unless the settings' floor is higher. When q is not above r the ratio is 1, which also
    // avoids dividing by a zero q.
    const double ratio = r < q ? std::max(1.0 - (q - r) / q, settings->relocation_quality_floor) : 1.0;
    int valid = 0;
    // The cheap uv check comes before the guard, which measures the whole ball. A refusal by
    // either leaves the corner in place with moved 0 and status 0.
    if (const int status = mpp_check_uv_move(ctx, corner, uv, &valid)) return status;
    if (!valid) return 0;
    int32_t guarded = 1;
    if (const int status = mpp_repair_guard_move(ctx, corner, P, &guarded)) return status;
    if (!guarded) return 0;
    if (const int status = mpp_relocate_vertex(ctx, corner, P, ratio, ratio, MOVE_COSINE, 0.0, moved)) return status;
    if (!*moved) return 0;
    if (const int status = mpp_refresh_vertex_ball(ctx, corner, 0)) return status;
    norvane_cad_face *face = location_face(ctx, t);
    mpp_vertex &moved_vertex = *mpp_vertex_of(ctx, corner);
    for (int16_t k = 0; k < moved_vertex.location_count; ++k) {
        mpp_vertex_location &l = ctx->vertex_locations[moved_vertex.locations[k]];
        // The uv given belong to the face of t, so only the location on that face takes them.
        if (l.kind == MPP_LOCATION_FACE && l.entity == face) {
            l.params[0] = uv[0], l.params[1] = uv[1];
            break;
        }
    }
    return 0;
}

// After an interior split each of the three triangles (corner 0, corner 1,
// the new vertex) holds one side of the split triangle as its side 1, from
// corner 0 to corner 1: that is the side worth swapping.  Its sides 2 and 3
// lead to the new vertex and are shared with the other two triangles;
// swapping one of them would only bring the split triangle back.
int swap_new_side(mpp_context *ctx, uint32_t e, grid2d *grid, bool *swapped)
{
    // Counted from 1, unlike the side index k used elsewhere in these functions.
    constexpr int32_t OUTER_SIDE = 1;
    const double quality_limit = (ctx->option_flags & MPP_ANISOTROPIC) ? 0.5 : MPP_SWEEP_QUALITY_LIMIT;
    uint32_t neighbour = 0;
    int32_t made = 0;
    if (const int status = mpp_try_swap_edge(ctx, e, OUTER_SIDE, 0, MPP_SWEEP_NORMAL_LIMIT, quality_limit,
                                             MPP_SWEEP_QUALITY_RATIO, MPP_SWEEP_GAP_RATIO, 0,
                                             mpp_repair_detail::SWAP_DIHEDRAL_TOLERANCE, &neighbour, &made,
                                             MPP_SWAP_REFUSE_NEW_CROSSINGS))
        return status;
    *swapped = made != 0;
    // The swap changes the neighbour too, so its entry is refreshed here; the element e itself is
    // left to the caller, which refreshes it after the last swap.
    if (made && neighbour) return mpp_refresh_element(ctx, grid, neighbour);
    return 0;
}

}  // namespace

int mpp_insert_surface_point(mpp_context *ctx, uint32_t v, uint32_t t, const double uv[2], const double P[3],
                             uint32_t f, int32_t allow_insert, const mpp_repair_settings *settings,
                             int32_t near_parallel, uint32_t *vertex_out)
{
    *vertex_out = 0;
    // 1.
    if (mpp_level(mpp_element_of(ctx, t)->flags) == MPP_LEVEL_REQUIRED || !f || mpp_element_of(ctx, f)->periodic_id)
        return 0;
    // 2.
    const mpp_element fe = *mpp_element_of(ctx, f);
    uint32_t nearest = fe.vertices[0];
    double d2 = std::numeric_limits<double>::infinity();
    for (int k = 0; k < 3; ++k) {
        const double d = vec3_dist2(xyz_of(ctx, fe.vertices[k]), P);
        if (d < d2) d2 = d, nearest = fe.vertices[k];
    }
    // Squared, like d2, so that the snap limits can be compared without roots.
    const double mf2 = smallest_side2(ctx, f), mt2 = smallest_side2(ctx, t);
    const mpp_vertex &c = *mpp_vertex_of(ctx, nearest);
    // A periodic nearest corner ends the whole operation, not just the corner move.
    if (c.periodic_id) return 0;
    // 3. Corner move.
    if (outside_corner_move(c, ctx) &&
        (settings->snap_factor == 0.0 || d2 <= std::min(settings->snap_factor * mf2, SNAP_TARGET_SHARE * mt2))) {
        // A snap factor of 0 lifts the distance limit. With a factor of 0.25, mf2 = 4 and mt2 = 1,
        // the limit is min(1, 0.5), a distance of about 0.71. A move that is refused falls through
        // to the insertion.
        int moved = 0;
        if (const int status = move_corner(ctx, nearest, t, uv, P, settings, &moved)) return status;
        if (moved) {
            *vertex_out = nearest;
            return 0;
        }
    }
    // 4.
    if (!allow_insert) return 0;
    // A point that a corner of f already holds cannot be inserted: a new
    // vertex there, or on a side split meant to be moved there, can only
    // leave a flat triangle.
    if (d2 <= settings->tolerance * settings->tolerance) return 0;
    // uv are parameters on the face of t, so that face decides whether the point lies within its
    // bounds.
    norvane_cad_face *face = location_face(ctx, t);
    if (!face) return 0;
    int32_t inside = 0;
    if (norvane_cad_face_check_uv(face, uv, 0.0, &inside)) return 0;
    // 5.
    int32_t inserted = 0, interior = 0;
    // Outside the face's bounds the point itself can't be used; the nearest CAD side of f is
    // halved instead.
    if (!inside) {
        if (const int status = mpp_split_nearest_cad_side(ctx, f, uv, P, &inserted)) return status;
    } else {
        const double h = mpp_element_plane_distance(ctx, P, f);
        // Stops when f has no valid normal, or when P lies practically in its plane: for a
        // distance of 1 between P and v, a height below 1e-10.
        if (h < 0.0 || h * h < FLAT_POINT_RATIO * vec3_dist2(P, xyz_of(ctx, v))) return 0;
        if (const int status = mpp_insert_point_in_triangle(ctx, f, uv, P, settings->cad_side_split, near_parallel,
                                                            &inserted, &interior))
            return status;
    }
    // 6.
    if (!inserted) return 0;
    // 7.
    const uint32_t V = static_cast<uint32_t>(ctx->vertex_count);
    if (interior) {
        const mpp_element_location *loc = first_location(ctx, t);
        grid2d *grid = loc && loc->face_info ? loc->face_info->search_grid : nullptr;
        // The interior split keeps f for one triangle and appends the other two, so this must be
        // read before anything else adds elements.
        const uint32_t last = static_cast<uint32_t>(ctx->element_count);
        const uint32_t split[3] = {f, last - 1, last};
        bool swapped = false;
        for (uint32_t e : split)
            if (const int status = swap_new_side(ctx, e, grid, &swapped)) return status;
        // Refreshed after all three swaps, since a later swap can still change a triangle handled
        // earlier.
        for (uint32_t e : split)
            if (mpp_element_live(*mpp_element_of(ctx, e)))
                if (const int status = mpp_refresh_element(ctx, grid, e)) return status;
    } else if (const int status = mpp_refresh_vertex_ball(ctx, V, 0)) {
        return status;
    }
    // 8.
    *vertex_out = V;
    // Stored for later moves: move_corner takes a tenth of this value as the quality it measures
    // against.
    mpp_vertex_of(ctx, V)->ball_quality = static_cast<float>(mpp_vertex_ball_quality(ctx, V));
    return 0;
}
