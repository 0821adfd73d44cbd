// CAD edge handles: construction (host pcurves, segments, polylines, affine
// images, clones), attributes, range re-parametrisation, support vertices and
// original geometry.  Polylines and support vertices are shared with wires.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "suite/cad_internal.h"

// ---- Polylines -------------------------------------------------------------------

bool nv_cad_polyline_init(nv_cad_polyline *polyline, int32_t count, const double *points, int32_t dimension)
{
    *polyline = nv_cad_polyline{};
    // One block holds the `count` lengths followed by the coordinates, so a single free through
    // `s` releases both. For 3 points in 2 dimensions it has 9 doubles: `s` takes the first 3 and
    // `points` the other 6. `count` must be at least 1, since `s[0]` is written.
    auto *block = static_cast<double *>(
        norvane_malloc(static_cast<size_t>(count) * static_cast<size_t>(1 + dimension) * sizeof(double)));
    if (!block) return false;
    polyline->count = count;
    polyline->s = block;
    polyline->points = block + count;
    std::memcpy(polyline->points, points, static_cast<size_t>(count * dimension) * sizeof(double));
    polyline->s[0] = 0.0;
    // `s` accumulates the straight distances between neighbours: (0, 0), (3, 4), (3, 10) give 0,
    // 5, 11. It never decreases for finite points, as the binary search in nv_cad_polyline_eval
    // needs, but repeated points give equal values.
    for (int32_t k = 1; k < count; ++k) {
        double d2 = 0.0;
        for (int32_t c = 0; c < dimension; ++c) {
            const double d = points[k * dimension + c] - points[(k - 1) * dimension + c];
            d2 += d * d;
        }
        polyline->s[k] = polyline->s[k - 1] + std::sqrt(d2);
    }
    return true;
}

bool nv_cad_polyline_copy(nv_cad_polyline *to, const nv_cad_polyline *from, int32_t dimension)
{
    *to = nv_cad_polyline{};
    // An edge with a host pcurve has no polyline, so an empty source is a success and not a failed
    // allocation.
    if (from->count == 0) return true;
    const size_t size = static_cast<size_t>(from->count) * static_cast<size_t>(1 + dimension) * sizeof(double);
    auto *block = static_cast<double *>(norvane_malloc(size));
    if (!block) return false;
    // Copies lengths and coordinates at once, which relies on `points` lying directly behind `s`.
    // The pointers are then set into the new block and not taken from the source.
    std::memcpy(block, from->s, size);
    to->count = from->count;
    to->s = block;
    to->points = block + from->count;
    return true;
}

// `s` is the start of the common block, so `points` needs no free of its own. The reset makes a
// second call harmless, because norvane_free ignores null.
void nv_cad_polyline_free(nv_cad_polyline *polyline)
{
    norvane_free(polyline->s);
    *polyline = nv_cad_polyline{};
}

// Finds the piece that holds `s` and interpolates on it; either output may be null. The polyline
// needs at least two points.
void nv_cad_polyline_eval(const nv_cad_polyline *polyline, int32_t dimension, double s, double *point,
                          double *derivative)
{
    const int32_t n = polyline->count;
    const double *ss = polyline->s;
    // Takes the last point at or before `s`. With lengths 0, 5, 11, s = 5 gives piece 1 at lambda
    // 0, and s = 11 gives index 2, which the next line brings back to piece 1 at lambda 1.
    int32_t k = static_cast<int32_t>(std::upper_bound(ss, ss + n, s) - ss) - 1;
    k = std::max<int32_t>(0, std::min<int32_t>(k, n - 2));
    // Skip zero-length pieces at the ends (the total length is positive).
    while (k > 0 && ss[k + 1] == ss[k] && s >= ss[k + 1]) --k;
    while (k < n - 2 && ss[k + 1] == ss[k]) ++k;
    const double length = ss[k + 1] - ss[k];
    // Lambda is not clamped, so a parameter outside the range continues the end piece in a
    // straight line: s = -1 on a first piece of length 5 gives -0.2.
    const double lambda = length > 0.0 ? (s - ss[k]) / length : 0.0;
    const double *a = polyline->points + k * dimension;
    const double *b = a + dimension;
    for (int32_t c = 0; c < dimension; ++c) {
        // Written so that lambda 0 and 1 give the points exactly.
        if (point) point[c] = (1.0 - lambda) * a[c] + lambda * b[c];
        // The parameter is a length, so this is a unit vector: the piece from (0, 0) to (3, 4)
        // gives (0.6, 0.8). It is constant on a piece and may jump at the points.
        if (derivative) derivative[c] = length > 0.0 ? (b[c] - a[c]) / length : 0.0;
    }
}

// ---- Support vertices ----------------------------------------------------------------

bool nv_cad_support_alloc(nv_cad_support *support, int32_t count)
{
    *support = nv_cad_support{};
    if (count == 0) return true;
    // Six doubles per vertex in one block: all `t`, then all `uv`, then all `xyz`. For 4 vertices
    // they start at 0, 4 and 12. The zero fill matters, because vertices can be read before they
    // are set.
    auto *block = static_cast<double *>(norvane_calloc(static_cast<size_t>(count) * 6, sizeof(double)));
    if (!block) return false;
    support->count = count;
    support->t = block;
    support->uv = block + count;
    support->xyz = block + 3 * count;
    return true;
}

bool nv_cad_support_copy(nv_cad_support *to, const nv_cad_support *from)
{
    if (!nv_cad_support_alloc(to, from->count)) return false;
    // One copy from `t` takes all three arrays, since both blocks have the same layout and count.
    if (from->count) std::memcpy(to->t, from->t, static_cast<size_t>(from->count) * 6 * sizeof(double));
    return true;
}

void nv_cad_support_free(nv_cad_support *support)
{
    // `t` is the start of the block that `uv` and `xyz` also point into.
    norvane_free(support->t);
    *support = nv_cad_support{};
}

namespace {

// ---- Records -------------------------------------------------------------------------

norvane_cad_edge *edge_alloc(norvane_cad_face *face, int32_t id)
{
    // Gives a new edge its neutral state: no change of parameter, an identity uv map, and itself
    // as original geometry. The callers then add the curve and its range.
    norvane_cad_edge *edge = nv_new_record<norvane_cad_edge>();
    if (!edge) return nullptr;
    if (!nv_cad_original_ids_init(&edge->original_ids, id)) {
        // Nothing else has been allocated for the record yet, so freeing the record is enough.
        norvane_free(edge);
        return nullptr;
    }
    // `face` is the surface the edge evaluates on and may be null for a segment. `owner`, set by
    // list_edge, is the face whose list holds the edge; a copy has a `face` but no `owner`.
    edge->face = face;
    edge->id = id;
    edge->uid = id;
    edge->orientation = 1;
    edge->reparam_a = 1.0;
    edge->reparam_b = 0.0;
    edge->uv_matrix[0] = 1.0;
    edge->uv_matrix[3] = 1.0;
    edge->origin.kind = NV_CAD_ORIGIN_SELF;
    return edge;
}

// Appends the handle to its face's list; false (edge left unlisted) when
// memory runs out.
bool list_edge(norvane_cad_face *face, norvane_cad_edge *edge)
{
    // The push comes first, so that a failure leaves `owner` unset and the caller can destroy the
    // edge without touching the face.
    if (!nv_array_push(&face->edges, edge)) return false;
    edge->owner = face;
    // A new edge may change the boundary, so trimming data computed from the old list must not be
    // used again.
    nv_cad_face_invalidate_trim(face);
    return true;
}

// The original geometry of a copy of `source` with the same parameters.
bool origin_through(nv_cad_edge_origin *to, const norvane_cad_edge *source)
{
    *to = source->origin;
    // The struct assignment also copied the pointer to the source's table. It is cleared because
    // each edge frees its own table, and sharing one would free it twice.
    to->points = nullptr;
    // The source is itself an original, so the copy refers to it. Inner s = a t + b turns into t =
    // s / a - b / a: with a = 2 and b = 1, s = 5 gives t = 2.
    if (source->origin.kind == NV_CAD_ORIGIN_SELF) {
        to->kind = NV_CAD_ORIGIN_AFFINE;
        // A borrowed pointer: nv_cad_edge_destroy frees the table of an origin but not its target.
        to->target = const_cast<norvane_cad_edge *>(source);
        to->a = 1.0 / source->reparam_a;
        to->b = -source->reparam_b / source->reparam_a;
        to->range[0] = source->range[0];
        to->range[1] = source->range[1];
        return true;
    }
    if (source->origin.kind == NV_CAD_ORIGIN_TABLE) {
        bool ok = true;
        to->points = nv_dup_array(source->origin.points, static_cast<size_t>(source->origin.count), &ok);
        return ok;
    }
    // An affine origin is already complete after the assignment. The copy thus refers to the
    // source's original and not to the source, so copies of copies build no chain.
    return true;
}

// A detached copy of `source` evaluating on `face`.
norvane_cad_edge *edge_copy(const norvane_cad_edge *source, norvane_cad_face *face)
{
    // Takes over all plain fields by assignment, then replaces each owned member by a copy of its
    // own.
    norvane_cad_edge *edge = nv_new_record<norvane_cad_edge>();
    if (!edge) return nullptr;
    *edge = *source;
    edge->face = face;
    // The owned members are emptied before the first step that can fail; otherwise destroying a
    // half-made copy would free the source's memory. The empty `owner` marks the copy as listed in
    // no face.
    edge->owner = nullptr;
    edge->original_ids = nv_array<int32_t>{};
    edge->polyline = nv_cad_polyline{};
    edge->support = nv_cad_support{};
    edge->origin = nv_cad_edge_origin{};
    edge->user_data = nv_cad_user_data{};
    bool ok = nv_cad_original_ids_copy(&edge->original_ids, &source->original_ids) &&
              nv_cad_polyline_copy(&edge->polyline, &source->polyline, 2) &&
              nv_cad_support_copy(&edge->support, &source->support) && origin_through(&edge->origin, source);
    // The user data comes last, so when an earlier copy fails there is none in the new edge to
    // release.
    if (ok) ok = nv_cad_user_data_copy(&edge->user_data, &source->user_data);
    if (!ok) {
        nv_cad_edge_destroy(edge);
        return nullptr;
    }
    return edge;
}

// Polyline handle on `face` (may be null) through `count` uv points with
// their xyz (null: the surface at each point), listed in the face.
norvane_cad_edge *polyline_edge(norvane_cad_face *face, int32_t id, int32_t count, const double *uv,
                                const double *xyz)
{
    // The points are checked before anything is allocated, so bad input costs no clean-up.
    if (count < 2 || !uv) return nullptr;
    for (int32_t k = 0; k < 2 * count; ++k)
        if (!std::isfinite(uv[k])) return nullptr;
    if (xyz)
        for (int32_t k = 0; k < 3 * count; ++k)
            if (!std::isfinite(xyz[k])) return nullptr;
    norvane_cad_edge *edge = edge_alloc(face, id);
    if (!edge) return nullptr;
    edge->kind = NV_CAD_CURVE_POLYLINE;
    if (!nv_cad_polyline_init(&edge->polyline, count, uv, 2) || !nv_cad_support_alloc(&edge->support, count)) {
        nv_cad_edge_destroy(edge);
        return nullptr;
    }
    const double length = edge->polyline.s[count - 1];
    // Points that all coincide give length 0, which leaves no parameter range. The finite test
    // catches coordinates that are finite themselves but whose squared differences overflow, such
    // as 1e200.
    if (!(length > 0.0) || !std::isfinite(length)) {
        nv_cad_edge_destroy(edge);
        return nullptr;
    }
    // The edge's parameter is the length along the uv polyline, from 0 to its total.
    edge->range[0] = 0.0;
    edge->range[1] = length;
    // The support vertices are the polyline's own points, each at the parameter where the curve
    // reaches it.
    std::memcpy(edge->support.t, edge->polyline.s, static_cast<size_t>(count) * sizeof(double));
    std::memcpy(edge->support.uv, uv, static_cast<size_t>(2 * count) * sizeof(double));
    if (xyz) {
        std::memcpy(edge->support.xyz, xyz, static_cast<size_t>(3 * count) * sizeof(double));
    } else if (face) {
        // A point the surface cannot give keeps zeros; running out of memory
        // while clamping it into the face's range is a failure.
        for (int32_t k = 0; k < count; ++k) {
            if (nv_cad_face_point_with_retry(face, uv + 2 * k, edge->support.xyz + 3 * k) == -5) {
                nv_cad_edge_destroy(edge);
                return nullptr;
            }
        }
    }
    return edge;
}

// Lists a new handle in its face, or destroys it.
norvane_cad_edge *finish_listed(norvane_cad_face *face, norvane_cad_edge *edge)
{
    // Passes a failed construction through, so callers can nest the calls without a test of their
    // own.
    if (!edge) return nullptr;
    // Without a face the edge stays unlisted and belongs to the caller alone.
    if (face && !list_edge(face, edge)) {
        nv_cad_edge_destroy(edge);
        return nullptr;
    }
    return edge;
}

// ---- Original geometry tables ----------------------------------------------------------

void clamp_into(double *t, const double range[2])
{
    // A range with its ends reversed is ignored; clamping into it would force every value onto one
    // end.
    if (range[0] <= range[1]) *t = std::min(std::max(*t, range[0]), range[1]);
}

// The original edge and parameter of a table at inner parameter s.
void table_lookup(const nv_cad_edge_origin *origin, double s, norvane_cad_edge **edge, double *t, double range[2])
{
    // The table is ordered by `s` and has at least two points, because polyline_edge refuses
    // fewer.
    const nv_cad_origin_point *p = origin->points;
    const int32_t n = origin->count;
    // Piece k: the last point at or before s, kept within [0, n - 2].
    const nv_cad_origin_point *after =
        std::upper_bound(p, p + n, s, [](double value, const nv_cad_origin_point &q) { return value < q.s; });
    const int32_t k = std::max<int32_t>(0, std::min<int32_t>(static_cast<int32_t>(after - p) - 1, n - 2));
    const double length = p[k + 1].s - p[k].s;
    const double lambda = length > 0.0 ? (s - p[k].s) / length : 0.0;
    // Both ends lie on one original edge, so its parameter is interpolated: t = 2 at s = 0 and t =
    // 4 at s = 10 give 3 at s = 5. At s = 12 this gives 4.4, which the clamp brings back into the
    // original's range.
    if (p[k].edge && p[k].edge == p[k + 1].edge) {
        *edge = p[k].edge;
        *t = (1.0 - lambda) * p[k].t + lambda * p[k + 1].t;
        range[0] = p[k].range[0];
        range[1] = p[k].range[1];
        clamp_into(t, range);
        return;
    }
    // Different or unknown original edges: the nearer point with a known edge.
    int32_t near = lambda <= 0.5 ? k : k + 1;
    const int32_t far = near == k ? k + 1 : k;
    // The nearer end has no known edge: the other end of the piece is tried first, then the whole
    // table.
    if (!p[near].edge) {
        if (p[far].edge) {
            near = far;
        } else {
            double best = HUGE_VAL;
            for (int32_t j = 0; j < n; ++j) {
                // The strict comparison keeps the earlier of two equally near points. The table is
                // made only when at least one source edge is given, so the scan finds one.
                if (p[j].edge && std::fabs(p[j].s - s) < best) {
                    best = std::fabs(p[j].s - s);
                    near = j;
                }
            }
        }
    }
    *edge = p[near].edge;
    *t = p[near].t;
    // Extend the trend of the original parameter from the side away from s.
    const int32_t m = s >= p[near].s ? near - 1 : near + 1;
    // Continues the line through the two points: with near at s = 4, t = 8 and its neighbour at s
    // = 2, t = 4, s = 5 gives t = 10. The neighbour must lie on the same original edge and have
    // another `s`, or the slope would mean nothing or divide by zero.
    if (m >= 0 && m < n && p[m].edge == p[near].edge && p[m].s != p[near].s)
        *t = p[near].t + (s - p[near].s) * (p[m].t - p[near].t) / (p[m].s - p[near].s);
    range[0] = p[near].range[0];
    range[1] = p[near].range[1];
    clamp_into(t, range);
}

// Starts from the edge itself as the answer and replaces it when the origin names another edge. It
// returns 0 on every path, which is why callers that have checked their input can ignore the
// result.
int get_original(const norvane_cad_edge *edge, double t, norvane_cad_edge **original, double *original_t,
                 double original_range[2])
{
    const nv_cad_edge_origin &o = edge->origin;
    // Origins are stored against the inner parameter, so they stay valid when the edge's own
    // parameter is rescaled.
    const double s = nv_cad_inner_parameter(edge, t);
    norvane_cad_edge *target = const_cast<norvane_cad_edge *>(edge);
    double result_t = t;
    double range[2] = {edge->range[0], edge->range[1]};
    if (o.kind == NV_CAD_ORIGIN_AFFINE) {
        target = o.target;
        result_t = o.a * s + o.b;
        range[0] = o.range[0];
        range[1] = o.range[1];
    } else if (o.kind == NV_CAD_ORIGIN_TABLE) {
        table_lookup(&o, s, &target, &result_t, range);
    }
    if (original) *original = target;
    if (original_t) *original_t = result_t;
    if (original_range) {
        original_range[0] = range[0];
        original_range[1] = range[1];
    }
    return 0;
}

// Internal curves are not part of their face's boundary: changing that bit
// changes the boundary.
void set_properties(norvane_cad_edge *edge, int32_t properties)
{
    // The exclusive or leaves just the bits that differ, so setting a bit that is already set does
    // not discard the face's trimming data.
    const bool internal_changed = ((edge->properties ^ properties) & NORVANE_CAD_EDGE_PROPERTY_INTERNAL) != 0;
    edge->properties = properties;
    // An edge in no face's list has no boundary to invalidate.
    if (internal_changed && edge->owner) nv_cad_face_invalidate_trim(edge->owner);
}

}  // namespace

// ---- Internal services -----------------------------------------------------------------

int nv_cad_edge_eval(const norvane_cad_edge *edge, double t, double uv[2], double duv[2], double d2uv[2])
{
    // Evaluates in three stages: the curve at the inner parameter, the chain rule for the edge's
    // own parameter, then the uv map of an affine image.
    const double a = edge->reparam_a;
    const double s = nv_cad_inner_parameter(edge, t);
    double p[2] = {0.0, 0.0};
    double d1[2] = {0.0, 0.0};
    // These zeros are the second derivative of a polyline, which is straight on each piece, and
    // stand in for outputs that were not requested.
    double d2[2] = {0.0, 0.0};
    if (edge->kind == NV_CAD_CURVE_POLYLINE) {
        nv_cad_polyline_eval(&edge->polyline, 2, s, p, d1);
    } else {
        if (!edge->pcurve) return -1;
        const int status =
            edge->pcurve(s, uv ? p : nullptr, duv ? d1 : nullptr, d2uv ? d2 : nullptr, edge->user_data.data);
        if (status != 0) return status;
        // Outputs that were not requested are still 0 and pass the test, so this judges what the
        // host function wrote.
        if (!nv_cad_all_finite(p, 2) || !nv_cad_all_finite(d1, 2) || !nv_cad_all_finite(d2, 2)) return -1;
    }
    for (int c = 0; c < 2; ++c) {
        // The inner parameter changes `a` times as fast as t: with a = 2 the first derivative
        // doubles and the second is multiplied by 4.
        d1[c] *= a;
        d2[c] *= a * a;
    }
    if (edge->uv_transformed) {
        const double *m = edge->uv_matrix;
        // The offset moves the point but not the derivatives. The results go to separate arrays
        // first, because each row needs both old components.
        const double q[2] = {m[0] * p[0] + m[1] * p[1] + edge->uv_offset[0], m[2] * p[0] + m[3] * p[1] + edge->uv_offset[1]};
        const double e1[2] = {m[0] * d1[0] + m[1] * d1[1], m[2] * d1[0] + m[3] * d1[1]};
        const double e2[2] = {m[0] * d2[0] + m[1] * d2[1], m[2] * d2[0] + m[3] * d2[1]};
        std::memcpy(p, q, sizeof p);
        std::memcpy(d1, e1, sizeof d1);
        std::memcpy(d2, e2, sizeof d2);
    }
    // The caller's arrays are written only here, so after a failure they keep their old contents.
    if (uv) std::memcpy(uv, p, sizeof p);
    if (duv) std::memcpy(duv, d1, sizeof d1);
    if (d2uv) std::memcpy(d2uv, d2, sizeof d2);
    return 0;
}

// Releases what the edge owns but does not look at any face's list, so a listed edge must be taken
// out first, as norvane_cad_edge_delete does. It also serves half-built edges, whose missing parts
// are empty.
void nv_cad_edge_destroy(norvane_cad_edge *edge)
{
    nv_array_free(&edge->original_ids);
    nv_cad_user_data_release(&edge->user_data);
    nv_cad_polyline_free(&edge->polyline);
    nv_cad_support_free(&edge->support);
    norvane_free(edge->origin.points);
    norvane_free(edge);
}

extern "C" {

// ---- Construction ------------------------------------------------------------------------

norvane_cad_edge *norvane_cad_edge_new(norvane_cad_face *face, int32_t id, double tmin, double tmax,
                                       norvane_cad_pcurve_function function, void *user_data)
{
    // The test is written as !(tmin < tmax), which refuses an empty range as well as a reversed
    // one.
    if (!face || !function || !std::isfinite(tmin) || !std::isfinite(tmax) || !(tmin < tmax)) return nullptr;
    norvane_cad_edge *edge = edge_alloc(face, id);
    if (!edge) return nullptr;
    edge->kind = NV_CAD_CURVE_HOST;
    edge->pcurve = function;
    edge->user_data.data = user_data;
    edge->user_data.owned = 1;
    edge->range[0] = tmin;
    edge->range[1] = tmax;
    // Listing is the last step, so the face does not get to see an edge without its curve or
    // range.
    return finish_listed(face, edge);
}

norvane_cad_edge *norvane_cad_edge_new_segment(norvane_cad_face *face, int32_t id, const double uv_a[2],
                                               const double uv_b[2])
{
    if (!uv_a || !uv_b) return nullptr;
    // A segment is a polyline of two points, parametrised by uv length: (0, 0) to (3, 4) has the
    // range 0 to 5. Two equal ends give null.
    const double uv[4] = {uv_a[0], uv_a[1], uv_b[0], uv_b[1]};
    return finish_listed(face, polyline_edge(face, id, 2, uv, nullptr));
}

norvane_cad_edge *norvane_cad_edge_new_newton1(norvane_cad_face *face, int32_t id, int32_t count, const double *uv,
                                               const double *xyz)
{
    // A face is required here, unlike for a segment, which may be made without one.
    if (!face) return nullptr;
    return finish_listed(face, polyline_edge(face, id, count, uv, xyz));
}

norvane_cad_edge *norvane_cad_edge_new_newton1_with_ea(norvane_cad_face *face, int32_t id, int32_t count,
                                                       const double *uv, const double *xyz,
                                                       norvane_cad_edge *const *source_edges,
                                                       const double *source_t)
{
    if (!face || !source_edges || !source_t) return nullptr;
    norvane_cad_edge *edge = polyline_edge(face, id, count, uv, xyz);
    if (!edge) return nullptr;
    bool any = false;
    // If no point has a source, no table is made and the edge remains its own original.
    for (int32_t k = 0; k < count; ++k) any = any || source_edges[k] != nullptr;
    if (any) {
        auto *points =
            static_cast<nv_cad_origin_point *>(norvane_calloc(static_cast<size_t>(count), sizeof(nv_cad_origin_point)));
        if (!points) {
            nv_cad_edge_destroy(edge);
            return nullptr;
        }
        // get_original follows a source that is itself a copy, so the table names the original
        // edge behind it. Points without a source keep the null edge of the zero fill, which
        // table_lookup works around.
        for (int32_t k = 0; k < count; ++k) {
            points[k].s = edge->polyline.s[k];
            if (source_edges[k])
                get_original(source_edges[k], source_t[k], &points[k].edge, &points[k].t, points[k].range);
        }
        // From here the edge owns the table, and destroying the edge frees it.
        edge->origin.kind = NV_CAD_ORIGIN_TABLE;
        edge->origin.count = count;
        edge->origin.points = points;
    }
    return finish_listed(face, edge);
}

norvane_cad_edge *norvane_cad_edge_new_afftrans(norvane_cad_face *face, norvane_cad_edge *edge, const double *matrix,
                                                const double scale[2], const double offset[2])
{
    // One of `matrix` and `scale` is needed; the matrix wins when both are given.
    if (!face || !edge || (!matrix && !scale)) return nullptr;
    double m[4];
    if (matrix) {
        std::memcpy(m, matrix, sizeof m);
    } else {
        m[0] = scale[0];
        m[1] = 0.0;
        m[2] = 0.0;
        m[3] = scale[1];
    }
    const double c[2] = {offset ? offset[0] : 0.0, offset ? offset[1] : 0.0};
    for (double value : m)
        if (!std::isfinite(value)) return nullptr;
    // A zero determinant would flatten the uv plane onto a line or a point, so such a map is
    // refused.
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || m[0] * m[3] - m[1] * m[2] == 0.0) return nullptr;
    norvane_cad_edge *result = edge_copy(edge, face);
    if (!result) return nullptr;
    // New uv = m (source uv) + c, on top of the source's own map.
    const double *sm = edge->uv_matrix;
    const double *sc = edge->uv_offset;
    result->uv_transformed = 1;
    // The source's map is applied first: m (sm p + sc) + c = (m sm) p + (m sc + c). With a source
    // offset of (1, 0), scale (2, 3) and offset (5, 0), the new offset is (7, 0). The terms are
    // read from the source edge, so overwriting the result does not disturb them.
    result->uv_matrix[0] = m[0] * sm[0] + m[1] * sm[2];
    result->uv_matrix[1] = m[0] * sm[1] + m[1] * sm[3];
    result->uv_matrix[2] = m[2] * sm[0] + m[3] * sm[2];
    result->uv_matrix[3] = m[2] * sm[1] + m[3] * sm[3];
    result->uv_offset[0] = m[0] * sc[0] + m[1] * sc[1] + c[0];
    result->uv_offset[1] = m[2] * sc[0] + m[3] * sc[1] + c[1];
    // The stored uv values already include the source's map, so only the new one is applied.
    // Parameters and xyz stay as they were copied.
    for (int32_t k = 0; k < result->support.count; ++k) {
        double *q = result->support.uv + 2 * k;
        // Both components are saved because `q[0]` is overwritten before `q[1]` is computed.
        const double u = q[0];
        const double v = q[1];
        q[0] = m[0] * u + m[1] * v + c[0];
        q[1] = m[2] * u + m[3] * v + c[1];
    }
    // The result evaluates on `face` but is not in its list, so it does not count among the face's
    // edges.
    return result;
}

norvane_cad_edge *norvane_cad_edge_clone(norvane_cad_edge *edge)
{
    if (!edge) return nullptr;
    // The clone shares the face for evaluation but is not listed there, so deleting it leaves the
    // face's list alone.
    return edge_copy(edge, edge->face);
}

int norvane_cad_edge_delete(norvane_cad_edge *edge)
{
    if (!edge) return 0;
    // The edge leaves the list before it is destroyed, so the face holds no pointer to freed
    // memory.
    if (norvane_cad_face *owner = edge->owner) {
        for (int32_t i = 0; i < owner->edges.count; ++i) {
            if (owner->edges.items[i] == edge) {
                nv_array_remove(&owner->edges, i);
                break;
            }
        }
        nv_cad_face_invalidate_trim(owner);
    }
    nv_cad_edge_destroy(edge);
    return 0;
}

int norvane_cad_edge_get_face(norvane_cad_edge *edge, norvane_cad_face **face)
{
    if (!edge) return -1;
    // This is the face the edge evaluates on, which a clone has too, and not a sign that the face
    // lists the edge.
    if (face) *face = edge->face;
    return 0;
}

// ---- Attributes ------------------------------------------------------------------------

NV_CAD_INT_FIELD(edge, id, id)
NV_CAD_INT_FIELD(edge, tag, tag)
NV_CAD_INT_FIELD(edge, uid, uid)
NV_CAD_INT_FIELD(edge, orientation, orientation)
NV_CAD_INT_FIELD(edge, coorientation, coorientation)
NV_CAD_INT_FIELD(edge, degenerated, degenerated)
NV_CAD_INT_FIELD(edge, wdef, wdef)
NV_CAD_INT_PAIR_FIELD(edge, extremities, extremities)
NV_CAD_INT_PAIR_FIELD(edge, extremities_tag, extremities_tag)
NV_CAD_INT_PAIR_FIELD(edge, extremities_required_property, extremities_required)
NV_CAD_INT_PAIR_FIELD(edge, uv_extremities, uv_extremities)


int norvane_cad_edge_set_property(norvane_cad_edge *edge, int32_t property)
{
    if (!edge) return -1;
    set_properties(edge, edge->properties | property);
    return 0;
}

int norvane_cad_edge_unset_property(norvane_cad_edge *edge, int32_t property)
{
    if (!edge) return -1;
    set_properties(edge, edge->properties & ~property);
    return 0;
}

int norvane_cad_edge_query_property(norvane_cad_edge *edge, int32_t property, int32_t *is_set)
{
    if (!edge) return -1;
    // With several bits in `property` the answer is 1 only if all are set: asking for 6 when just
    // 4 is set gives 0.
    if (is_set) *is_set = (edge->properties & property) == property ? 1 : 0;
    return 0;
}

int norvane_cad_edge_get_range(norvane_cad_edge *edge, double *tmin, double *tmax)
{
    return nv_cad_get_range(edge, tmin, tmax);
}

int norvane_cad_edge_set_range(norvane_cad_edge *edge, double tmin, double tmax)
{
    return nv_cad_set_range(edge, tmin, tmax);
}

int norvane_cad_edge_get_original_id_count(norvane_cad_edge *edge, int32_t *count)
{
    return nv_cad_get_original_id_count(edge, count);
}

int norvane_cad_edge_get_original_id(norvane_cad_edge *edge, int32_t index, int32_t *id)
{
    return nv_cad_get_original_id(edge, index, id);
}

int norvane_cad_edge_add_original_id(norvane_cad_edge *edge, int32_t id)
{
    return nv_cad_add_original_id(edge, id);
}

int norvane_cad_edge_reset_original_id(norvane_cad_edge *edge)
{
    return nv_cad_reset_original_id(edge);
}

int norvane_cad_edge_set_delete_function(norvane_cad_edge *edge, norvane_delete_function function)
{
    return nv_cad_set_delete_function(edge, function);
}

int norvane_cad_edge_set_clone_function(norvane_cad_edge *edge, norvane_clone_function function)
{
    return nv_cad_set_clone_function(edge, function);
}

// ---- 3D curve ------------------------------------------------------------------------------

int norvane_cad_edge_set_curve3d(norvane_cad_edge *edge, norvane_cad_curve3d_function function, void *user_data)
{
    if (!edge) return -1;
    edge->curve3d = function;
    // Removing the function also drops its data, so the getter does not return a pointer that
    // belongs to no function.
    edge->curve3d_data = function ? user_data : nullptr;
    return 0;
}

int norvane_cad_edge_get_curve3d(norvane_cad_edge *edge, norvane_cad_curve3d_function *function, void **user_data)
{
    if (!edge) return -1;
    if (function) *function = edge->curve3d;
    if (user_data) *user_data = edge->curve3d_data;
    return 0;
}

int norvane_cad_edge_has_curve3d(norvane_cad_edge *edge, int32_t *has_curve3d)
{
    if (!edge) return -1;
    if (has_curve3d) *has_curve3d = edge->curve3d ? 1 : 0;
    return 0;
}

// ---- Support vertices ----------------------------------------------------------------------

int norvane_cad_edge_get_support_vertices(norvane_cad_edge *edge, int32_t *count, const double **t,
                                          const double **uv, const double **xyz)
{
    if (!edge) return -1;
    // The arrays are the edge's own storage and not copies: they end when the vertex count is set
    // again or the edge is deleted.
    if (count) *count = edge->support.count;
    if (t) *t = edge->support.t;
    if (uv) *uv = edge->support.uv;
    if (xyz) *xyz = edge->support.xyz;
    return 0;
}

int norvane_cad_edge_set_support_vertex_count(norvane_cad_edge *edge, int32_t count)
{
    if (!edge || count < 0) return -1;
    nv_cad_support support;
    // The new block is made before the old one is freed, so running out of memory leaves the old
    // vertices in place. After a success all values are zero, and the old ones are not carried
    // over.
    if (!nv_cad_support_alloc(&support, count)) return -5;
    nv_cad_support_free(&edge->support);
    edge->support = support;
    if (edge->owner) nv_cad_face_invalidate_trim(edge->owner);
    return 0;
}

int norvane_cad_edge_set_support_vertex(norvane_cad_edge *edge, int32_t index, double t, const double uv[2],
                                        const double xyz[3])
{
    // Indices run from 1 to the count, so index 1 is stored at position 0.
    if (!edge || index < 1 || index > edge->support.count) return -1;
    const int32_t k = index - 1;
    edge->support.t[k] = t;
    if (uv) std::memcpy(edge->support.uv + 2 * k, uv, 2 * sizeof(double));
    if (xyz) std::memcpy(edge->support.xyz + 3 * k, xyz, 3 * sizeof(double));
    // Only a change of uv discards the trimming data; a new `t` or `xyz` alone does not.
    if (uv && edge->owner) nv_cad_face_invalidate_trim(edge->owner);
    return 0;
}

// ---- Original geometry ---------------------------------------------------------------------

int norvane_cad_edge_get_original_geometry(norvane_cad_edge *edge, double t, norvane_cad_edge **original,
                                           double *original_t, double original_range[2])
{
    if (!edge || !std::isfinite(t)) return -1;
    return get_original(edge, t, original, original_t, original_range);
}

int norvane_cad_edge_set_original_geometry(norvane_cad_edge *edge, norvane_cad_edge *original)
{
    if (!edge) return -1;
    // The old table must go before the origin is reset, because the reset loses the only pointer
    // to it.
    norvane_free(edge->origin.points);
    edge->origin = nv_cad_edge_origin{};
    edge->origin.kind = NV_CAD_ORIGIN_SELF;
    // A null original, or the edge itself, brings back the state of a new edge, which is its own
    // original.
    if (original && original != edge) {
        // Identity in the current parameter: original t = t = (s - b) / a.
        edge->origin.kind = NV_CAD_ORIGIN_AFFINE;
        edge->origin.target = original;
        edge->origin.a = 1.0 / edge->reparam_a;
        edge->origin.b = -edge->reparam_b / edge->reparam_a;
        // The original's range is copied at this moment; a later change of it is not followed.
        edge->origin.range[0] = original->range[0];
        edge->origin.range[1] = original->range[1];
    }
    return 0;
}

}  // extern "C"
