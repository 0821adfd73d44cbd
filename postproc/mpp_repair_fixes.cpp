// The repairs of the self-intersection pass: projection of corners onto the
// other surface, wire contacts, wire edges lying on sides, overlap splits,
// splits of deviating CAD sides, and the side swaps.
#include <algorithm>
#include <cmath>
#include <limits>

#include "common/grid.h"
#include "common/vec3.h"
#include "norvane/cad.h"
#include "postproc/mpp_collapse.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_repair.h"
#include "postproc/mpp_repair_internal.h"
#include "postproc/mpp_split.h"
#include "postproc/mpp_swap.h"

namespace {

using mpp_repair_detail::first_location;
using mpp_repair_detail::location_face;
using mpp_repair_detail::location_grid;
using mpp_repair_detail::SWAP_DIHEDRAL_TOLERANCE;
using mpp_repair_detail::xyz_of;

// Tries local mesh changes against a crossing of two triangles, or of a triangle and a wire edge:
// projecting corners and inserting points, splitting sides or wires, swapping sides and collapsing
// a corner. An operator ranks its sides or corners by a measure such as squared deviation from the
// CAD geometry or length, then attempts the change. Ids count from 1, so 0 means none, and a
// vertex just appended is found as ctx->vertex_count, which must be read before anything else adds
// a vertex. A nonzero status is passed up at once, while 0 also covers the cases where nothing was
// changed.
constexpr double PROJECTION_NORMAL_LIMIT = 0.01;
// For unit normals, an absolute dot product above 0.9999 means planes within about 0.8 degrees of
// each other, and one below the 0.01 above means planes less than about 0.6 degrees from
// perpendicular.
constexpr double NEAR_PARALLEL_LIMIT = 0.9999;
constexpr double COLLAPSE_QUALITY_RATIO = 0.01;
constexpr double HALF = 0.5;
// The coarse value goes with splits of wires and of overlapping sides, the fine one with splits of
// CAD sides and those tried after a swap.
constexpr double COARSE_SPLIT_TOLERANCE = 0.1;
constexpr double FINE_SPLIT_TOLERANCE = 0.0001;
// Relative to the diagonal of the bounding box, so the limit scales with the model.
constexpr double DEVIATION_FLOOR = 1e-6;
constexpr double SWAP_BALL_SHARE = 0.01;
constexpr double PLAIN_SWAP_RATIO = 1.01;

bool is_cad_side(mpp_context *ctx, uint32_t a, uint32_t b)
{
    const uint32_t pair[2] = {a, b};
    return mpp_find_edge_on_cad_edge(ctx, pair) != 0;
}

// A swap of side k (from 0) of e with the given ratios; the neighbour and e
// are refreshed when it was made.
int swap_side(mpp_context *ctx, uint32_t e, int k, double quality_ratio, double gap_ratio, double dihedral,
              int32_t *made)
{
    uint32_t neighbour = 0;
    *made = 0;
    // Sides count from 0 here but from 1 in mpp_try_swap_edge, hence k + 1.
    if (const int status = mpp_try_swap_edge(ctx, e, k + 1, 0, 1.0, 1.0, quality_ratio, gap_ratio, 0, dihedral,
                                             &neighbour, made, MPP_SWAP_REFUSE_NEW_CROSSINGS))
        return status;
    if (!*made) return 0;
    // The grid is looked up after the swap and serves both refreshes, the neighbour's first. A
    // neighbour of 0 means there is no second element to refresh.
    grid2d *grid = location_grid(ctx, e);
    if (neighbour)
        if (const int status = mpp_refresh_element(ctx, grid, neighbour)) return status;
    return mpp_refresh_element(ctx, grid, e);
}

// Squared distance between the middle of side k and the surface at the uv middle of that side. An
// element without a location or a face gives 0.0 and status 0, so callers see it as a side that
// does not deviate.
int side_deviation(mpp_context *ctx, uint32_t e, int k, double *dev)
{
    *dev = 0.0;
    const mpp_element_location *loc = first_location(ctx, e);
    if (!loc || !location_face(ctx, e)) return 0;
    const mpp_element &el = *mpp_element_of(ctx, e);
    return mpp_side_surface_deviation(ctx, el.vertices[k], loc->corner_locations[k], el.vertices[(k + 1) % 3],
                                      loc->corner_locations[(k + 1) % 3], dev);
}

// One corner of the pair, to be moved onto the other element's surface: v is the corner, target
// the other element, found the element of target's face that holds the projected uv. The fields
// uv, xyz, found and score mean something only once valid is 1.
struct candidate {
    uint32_t v, target, found;
    double uv[2], xyz[3];
    int valid, outside;
    double score;
};

// True only for a vertex with exactly one location, on a face, whose uv the CAD kernel reports as
// outside that face. A vertex with several locations, a missing face or a failing check all answer
// false, so doubt never leads to a collapse.
bool outside_its_face(mpp_context *ctx, uint32_t v, uint32_t own)
{
    const mpp_vertex &vx = *mpp_vertex_of(ctx, v);
    if (vx.location_count != 1) return false;
    const mpp_vertex_location &l = ctx->vertex_locations[vx.locations[0]];
    norvane_cad_face *face = location_face(ctx, own);
    if (l.kind != MPP_LOCATION_FACE || !face) return false;
    int32_t inside = 1;
    if (norvane_cad_face_check_uv(face, l.params, 0.0, &inside)) return false;
    return inside == 0;
}

// Heapsort of the candidates by ascending score.
void repair_candidate_sift(candidate *c, int32_t start, int32_t end)
{
    // Keeps the larger score on top: the root is exchanged with its larger child until neither
    // child exceeds it. The bound end is inclusive, so sorted entries behind it are left alone.
    int32_t root = start;
    while (2 * root + 1 <= end) {
        int32_t child = 2 * root + 1;
        if (child + 1 <= end && c[child].score < c[child + 1].score) ++child;
        if (!(c[root].score < c[child].score)) return;
        std::swap(c[root], c[child]);
        root = child;
    }
}

// The first loop builds a heap with the largest score in front; the second moves that front entry
// to the end of the shrinking range. Scores 0.5, 0.2, 0.9 become 0.2, 0.5, 0.9. Equal scores may
// change their order.
void repair_candidate_sort(candidate *c, int32_t n)
{
    for (int32_t start = n / 2 - 1; start >= 0; --start) repair_candidate_sift(c, start, n - 1);
    for (int32_t end = n - 1; end > 0; --end) {
        std::swap(c[0], c[end]);
        repair_candidate_sift(c, 0, end - 1);
    }
}

}  // namespace

// Forces v into one of the two other corners of e, trying the next corner in e's order first and
// the one after it when that fails. When v is not a corner of e nothing happens and collapsed
// stays 0.
int mpp_collapse_outside_vertex(mpp_context *ctx, uint32_t e, uint32_t v, int32_t *collapsed)
{
    *collapsed = 0;
    // A copy, because the collapse works on the mesh that this element belongs to and the corner
    // ids are needed again for the second try.
    const mpp_element el = *mpp_element_of(ctx, e);
    int k = -1;
    for (int i = 0; i < 3; ++i)
        if (el.vertices[i] == v) k = i;
    if (k < 0) return 0;
    for (int step = 1; step <= 2 && !*collapsed; ++step) {
        const uint32_t kept = el.vertices[(k + step) % 3];
        int32_t done = 0;
        if (const int status = mpp_collapse_edge(ctx, v, kept, MPP_COLLAPSE_FORCED, 0, 1, COLLAPSE_QUALITY_RATIO,
                                                 nullptr, 0, 0, &done))
            return status;
        if (done) {
            // The vertex kept is the one whose surrounding elements changed shape, so its ball is
            // refreshed rather than that of v.
            if (const int status = mpp_refresh_vertex_ball(ctx, kept, 0)) return status;
            *collapsed = 1;
        }
    }
    return 0;
}

// Projects the six corners of the pair onto the other element's surface, sorts them by score and
// inserts the first one that the insertion accepts. At most one change is made per call, because
// the projections and found elements of the remaining candidates describe the mesh before it.
int mpp_repair_by_projection(mpp_context *ctx, uint32_t e1, uint32_t e2, const mpp_repair_settings *settings)
{
    if (!mpp_element_live(*mpp_element_of(ctx, e1)) || !mpp_element_live(*mpp_element_of(ctx, e2))) return 0;
    const double d = vec3_dot(mpp_element_of(ctx, e1)->normal, mpp_element_of(ctx, e2)->normal);
    // Nearly perpendicular elements are left to other repairs until the late rounds, which drop
    // this test.
    if (!settings->late_round && std::fabs(d) < PROJECTION_NORMAL_LIMIT) return 0;
    const int32_t near_parallel = std::fabs(d) > NEAR_PARALLEL_LIMIT ? 1 : 0;
    // Zero-filled, so a corner skipped below keeps valid 0 and is passed over after the sort.
    candidate c[6] = {};
    const uint32_t own[2] = {e1, e2}, other[2] = {e2, e1};
    for (int s = 0; s < 2; ++s)
        for (int k = 0; k < 3; ++k) {
            candidate &x = c[3 * s + k];
            x.v = mpp_element_of(ctx, own[s])->vertices[k];
            x.target = other[s];
            x.outside = outside_its_face(ctx, x.v, own[s]) ? 1 : 0;
        }
    for (int i = 0; i < 6; ++i) {
        candidate &x = c[i];
        // Entries 0 to 2 are the corners of e1 and 3 to 5 those of e2, as filled above by 3 * s +
        // k.
        const uint32_t self = i < 3 ? e1 : e2;
        // A corner outside its own face is not projected: it is collapsed into a neighbouring
        // corner or dropped as a candidate. A collapse that succeeds ends the repair, since it
        // alters the elements the other candidates refer to.
        if (x.outside) {
            int32_t collapsed = 0;
            if (!mpp_element_live(*mpp_element_of(ctx, self))) continue;
            if (const int status = mpp_collapse_outside_vertex(ctx, self, x.v, &collapsed)) return status;
            if (collapsed) return 0;
            continue;
        }
        if (!location_face(ctx, x.target)) continue;
        int improved = 0;
        if (const int status = mpp_project_vertex_on_element_face(ctx, x.v, x.target, x.uv, x.xyz, &improved))
            return status;
        if (!improved) continue;
        if (const int status = mpp_find_face_element_at_uv(ctx, x.target, x.uv, &x.found)) return status;
        // No element at that uv, or one with a periodic partner, rules the corner out.
        if (!x.found || mpp_element_of(ctx, x.found)->periodic_id) continue;
        x.valid = 1;
        const double move = std::sqrt(vec3_dist2(xyz_of(ctx, x.v), x.xyz));
        // Distance of the projected point from the found element's plane, in proportion to how far
        // the corner would move. A point 0.01 off the plane after a move of 0.2 scores 0.05 and
        // goes before one that scores 0.3. A corner that does not move scores 0.0, which also
        // avoids a division by zero.
        x.score = move > 0.0 ? mpp_element_plane_distance(ctx, x.xyz, x.found) / move : 0.0;
    }
    repair_candidate_sort(c, 6);
    for (candidate &x : c) {
        if (!x.valid) continue;
        norvane_cad_face *face = location_face(ctx, x.target);
        // A corner already linked to a vertex on this face may not get a second inserted point
        // there; otherwise insertion is allowed in the insertion rounds.
        const int32_t allow = mpp_vertex_linked_on_face(ctx, x.v, face) ? 0 : settings->insertion_round;
        uint32_t made = 0;
        if (const int status = mpp_insert_surface_point(ctx, x.v, x.target, x.uv, x.xyz, x.found, allow, settings,
                                                        near_parallel, &made))
            return status;
        if (made) {
            // An id equal to the vertex count is taken as a newly appended vertex and linked to
            // the corner it came from. That link is what turns insertion off for this corner and
            // face in later calls.
            if (made == static_cast<uint32_t>(ctx->vertex_count))
                if (const int status = mpp_link_vertices(ctx, made, x.v)) return status;
            return 0;
        }
    }
    return 0;
}

// Normally projects both ends of the wire edge onto the element's surface. In the centroid round,
// on a face whose has_periodic_surface has its lowest bit set, it inserts the uv centroid of the
// element instead. Here done reports a new vertex that was linked, not other outcomes of the
// insertion.
int mpp_repair_wire_contact(mpp_context *ctx, uint32_t e, uint32_t w, const mpp_repair_settings *settings,
                            int32_t *done)
{
    *done = 0;
    int32_t allow = settings->insertion_round;
    const mpp_edge edge = *mpp_edge_of(ctx, w);
    const mpp_element_location *loc = first_location(ctx, e);
    norvane_cad_face *face = location_face(ctx, e);
    if (!loc || !face) return 0;
    if (!settings->centroid_round || !(loc->face_info->has_periodic_surface & 1)) {
        for (uint32_t v : edge.vertices) {
            // The insertion for the first end may have removed e, and then there is nothing left
            // to project the second end onto.
            if (!mpp_element_live(*mpp_element_of(ctx, e))) break;
            // Once cleared, allow stays 0 for the other end as well: a link found at the first end
            // also stops insertion for the second.
            if (mpp_vertex_linked_on_face(ctx, v, face)) allow = 0;
            double uv[2], xyz[3];
            int improved = 0;
            if (const int status = mpp_project_vertex_on_element_face(ctx, v, e, uv, xyz, &improved)) return status;
            if (!improved) continue;
            uint32_t f = 0, made = 0;
            if (const int status = mpp_find_face_element_at_uv(ctx, e, uv, &f)) return status;
            if (const int status = mpp_insert_surface_point(ctx, v, e, uv, xyz, f, allow, settings, 0, &made))
                return status;
            if (made && made == static_cast<uint32_t>(ctx->vertex_count)) {
                if (const int status = mpp_link_vertices(ctx, made, v)) return status;
                *done = 1;
            }
        }
        return 0;
    }
    uint32_t unused = 0;
    const double origin[2] = {loc->face_info->uv_box[0], loc->face_info->uv_box[1]};
    // The element found is not used. What the call leaves behind is the face's search grid, which
    // is built on first use, so it exists before the point goes in.
    if (const int status = mpp_find_face_element_at_uv(ctx, e, origin, &unused)) return status;
    double uv[2] = {0.0, 0.0}, xyz[3];
    // The mean of the three corner uvs, for example u of 0, 3 and 6 gives 3. It lies inside the uv
    // triangle of e, so e itself is passed as the found element below and no search is needed.
    for (uint32_t c : first_location(ctx, e)->corner_locations) {
        uv[0] += ctx->vertex_locations[c].params[0] / 3.0;
        uv[1] += ctx->vertex_locations[c].params[1] / 3.0;
    }
    if (const int status = norvane_cad_face_surface(face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr))
        return status;
    uint32_t made = 0;
    if (const int status = mpp_insert_surface_point(ctx, edge.vertices[0], e, uv, xyz, e, allow, settings, 0, &made))
        return status;
    if (made && made == static_cast<uint32_t>(ctx->vertex_count)) {
        if (const int status = mpp_link_vertices(ctx, made, edge.vertices[0])) return status;
        *done = 1;
    }
    return 0;
}

// For a wire edge lying along a side of the element: splits whichever of the two strays further
// from its geometry, so that the two can come apart. Two deviations of 0.0 mean that a middle
// point would move neither, and nothing is done.
int mpp_separate_wire_side(mpp_context *ctx, uint32_t e, uint32_t w, int32_t *done)
{
    *done = 0;
    const double dev_w = mpp_wire_edge_deviation(ctx, w);
    const mpp_element el = *mpp_element_of(ctx, e);
    const mpp_edge edge = *mpp_edge_of(ctx, w);
    int k = -1;
    // Finds the corner that is not an end of the wire edge; the side opposite to it is (k + 1) %
    // 3. With k = 0 that is side 1, between corners 1 and 2.
    for (int i = 0; i < 3; ++i)
        if (el.vertices[i] != edge.vertices[0] && el.vertices[i] != edge.vertices[1]) k = i;
    if (k < 0) return 0;
    double dev_s = 0.0;
    if (const int status = side_deviation(ctx, e, (k + 1) % 3, &dev_s)) return status;
    if (dev_w == 0.0 && dev_s == 0.0) return 0;
    // Both deviations are squared distances and compare directly. The side is split when it
    // deviates more or when the wire edge has level 2 or higher; equal nonzero deviations split
    // the wire.
    if (dev_w < dev_s || mpp_level(edge.flags) >= 2) {
        int32_t inserted = 0, refused = 0;
        if (const int status = mpp_split_edge(ctx, e, el.vertices[(k + 1) % 3], el.vertices[(k + 2) % 3], HALF,
                                              COARSE_SPLIT_TOLERANCE, &inserted, &refused))
            return status;
        if (inserted) {
            *done = 1;
            return mpp_refresh_vertex_ball(ctx, static_cast<uint32_t>(ctx->vertex_count), 0);
        }
        return 0;
    }
    if (const int status = mpp_reserve_entities(ctx, 1, 0, 0)) return status;
    int split = 0;
    if (const int status = mpp_split_point_on_wire(ctx, w, HALF, COARSE_SPLIT_TOLERANCE, 1, &split)) return status;
    if (!split) return 0;
    *done = 1;
    // The split leaves w as one half and appends the other as the last edge. Both boxes go into
    // the intersection grid, since halves that follow the curve can reach outside the old box.
    // Wires are entered under negated ids, edge 7 as -7.
    for (uint32_t id : {w, static_cast<uint32_t>(ctx->edge_count)}) {
        double min[3], max[3];
        mpp_edge_box(ctx, id, min, max);
        if (grid3d_insert_box(ctx->intersection_grid, min, max, -static_cast<int>(id))) return NORVANE_STATUS_NOMEM;
    }
    return 0;
}

// Splits, at their middles, the two sides of e1 that meet at its corner not shared with e2,
// leaving out sides on CAD edges. If several corners are unshared the last one is taken; if all
// are shared nothing is done.
int mpp_split_overlap_sides(mpp_context *ctx, uint32_t e1, uint32_t e2)
{
    if (!mpp_element_live(*mpp_element_of(ctx, e1)) || !mpp_element_live(*mpp_element_of(ctx, e2))) return 0;
    const mpp_element &first = *mpp_element_of(ctx, e1);
    const mpp_element &second = *mpp_element_of(ctx, e2);
    int k = -1;
    for (int i = 0; i < 3; ++i) {
        bool shared = false;
        for (int j = 0; j < 3; ++j) shared = shared || first.vertices[i] == second.vertices[j];
        if (!shared) k = i;
    }
    if (k < 0) return 0;
    const uint32_t corner = first.vertices[k];
    for (int step = 1; step <= 2; ++step) {
        // Read again at each step: the first split changes e1, which may have another corner order
        // or may no longer hold the corner, and then the second step is dropped.
        const mpp_element &now = *mpp_element_of(ctx, e1);
        int at = -1;
        for (int i = 0; i < 3; ++i)
            if (now.vertices[i] == corner) at = i;
        if (at < 0) return 0;
        const uint32_t other = now.vertices[(at + step) % 3];
        if (is_cad_side(ctx, corner, other)) continue;
        int32_t inserted = 0, refused = 0;
        if (const int status = mpp_split_edge(ctx, e1, corner, other, HALF, COARSE_SPLIT_TOLERANCE, &inserted, &refused))
            return status;
        if (inserted)
            if (const int status = mpp_refresh_vertex_ball(ctx, static_cast<uint32_t>(ctx->vertex_count), 1))
                return status;
    }
    return 0;
}

namespace {

// The corner positions of a and b in element H (-1 when absent).
bool holds_side(const mpp_context *ctx, uint32_t H, uint32_t a, uint32_t b, bool *forward)
{
    // Gives true when a live H has both a and b as corners. The flag forward tells whether b
    // follows a in H's order, and it is written only when the answer is true.
    const mpp_element &h = ctx->elements[H - 1];
    if (!mpp_element_live(h)) return false;
    int ia = -1, ib = -1;
    for (int i = 0; i < 3; ++i) {
        if (h.vertices[i] == a) ia = i;
        if (h.vertices[i] == b) ib = i;
    }
    if (ia < 0 || ib < 0) return false;
    *forward = (ia + 1) % 3 == ib;
    return true;
}

// The split of side a-b in H, in H's corner order.
int split_held_side(mpp_context *ctx, uint32_t H, uint32_t a, uint32_t b, int32_t *inserted, int32_t *refused)
{
    *inserted = 0, *refused = 0;
    // If H does not hold the side, both flags stay 0, which callers tell apart from a refused
    // split by refused being 0.
    bool forward = true;
    if (!holds_side(ctx, H, a, b, &forward)) return 0;
    return mpp_split_edge(ctx, H, forward ? a : b, forward ? b : a, HALF, FINE_SPLIT_TOLERANCE, inserted, refused);
}

// The swap of side k (from 0) of e, with the neighbour it was made with
// (0 when not made) and the refreshes of both; `cad` set when the swapped
// pair is a CAD-edge mesh edge (then nothing is refreshed).
int swap_for_split(mpp_context *ctx, uint32_t e, int k, double qr, double gr, uint32_t *neighbour, int32_t *made,
                   bool *cad)
{
    *neighbour = 0, *made = 0, *cad = false;
    if (const int status = mpp_try_swap_edge(ctx, e, k + 1, 0, 1.0, 1.0, qr, gr, 0, SWAP_DIHEDRAL_TOLERANCE,
                                             neighbour, made, MPP_SWAP_REFUSE_NEW_CROSSINGS))
        return status;
    if (!*made) return 0;
    const mpp_element &after = *mpp_element_of(ctx, e);
    if (*neighbour) {
        const mpp_element &n = *mpp_element_of(ctx, *neighbour);
        // After the swap the two elements share the new side. Triangles oriented alike run along a
        // shared side in opposite directions, so side 5-9 of e is matched with 9-5 of the
        // neighbour.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (after.vertices[i] == n.vertices[(j + 1) % 3] && after.vertices[(i + 1) % 3] == n.vertices[j])
                    *cad = *cad || is_cad_side(ctx, after.vertices[i], after.vertices[(i + 1) % 3]);
        if (*cad) return 0;
    }
    grid2d *grid = location_grid(ctx, e);
    if (*neighbour)
        if (const int status = mpp_refresh_element(ctx, grid, *neighbour)) return status;
    return mpp_refresh_element(ctx, grid, e);
}

// The longer of the two sides of H other than a-b (the one after a-b on a
// tie), as a side index from 0; -1 when H does not hold a-b.
int longer_other_side(const mpp_context *ctx, uint32_t H, uint32_t a, uint32_t b)
{
    const mpp_element &h = ctx->elements[H - 1];
    int k = -1;
    for (int i = 0; i < 3; ++i)
        if ((h.vertices[i] == a && h.vertices[(i + 1) % 3] == b) || (h.vertices[i] == b && h.vertices[(i + 1) % 3] == a))
            k = i;
    if (k < 0) return -1;
    // Side k runs from q to p or back, c is the corner opposite. The next side is then p-c and the
    // one after it c-q.
    const uint32_t p = h.vertices[(k + 1) % 3], c = h.vertices[(k + 2) % 3], q = h.vertices[k];
    return vec3_dist2(xyz_of(ctx, p), xyz_of(ctx, c)) >= vec3_dist2(xyz_of(ctx, c), xyz_of(ctx, q)) ? (k + 1) % 3 : (k + 2) % 3;
}

// Step 4 of the swap and split: the side a-b of H refused its split.  The
// longest side of the other element O, when it lies on a CAD edge, is split
// first; then a-b again; when that is refused, a swap of the longer of H's
// two other sides and a last split of a-b.  *inserted reports a split of
// a-b.
int split_after_refusal(mpp_context *ctx, uint32_t H, uint32_t O, uint32_t a, uint32_t b, double qr, double gr,
                        int32_t *inserted)
{
    *inserted = 0;
    if (!O || !mpp_element_live(*mpp_element_of(ctx, O))) return 0;
    const mpp_element &o = *mpp_element_of(ctx, O);
    int longest = 0;
    double best = -1.0;
    // Squared lengths are enough for the comparison, and a tie keeps the first side. If the
    // longest side is not on a CAD edge the function gives up without a second try at a-b.
    for (int i = 0; i < 3; ++i) {
        const double l = vec3_dist2(xyz_of(ctx, o.vertices[i]), xyz_of(ctx, o.vertices[(i + 1) % 3]));
        if (l > best) best = l, longest = i;
    }
    const uint32_t p = o.vertices[longest], q = o.vertices[(longest + 1) % 3];
    if (!is_cad_side(ctx, p, q)) return 0;
    int32_t split = 0, refused = 0;
    if (const int status = mpp_split_edge(ctx, O, p, q, HALF, FINE_SPLIT_TOLERANCE, &split, &refused)) return status;
    if (!split) return 0;
    if (const int status = mpp_refresh_vertex_ball(ctx, static_cast<uint32_t>(ctx->vertex_count), 0)) return status;
    if (const int status = split_held_side(ctx, H, a, b, inserted, &refused)) return status;
    // Going on to the swap takes an actual refusal; a split that was merely not made, or an H that
    // no longer holds a-b, ends here.
    if (*inserted || !refused) return 0;
    const int k = longer_other_side(ctx, H, a, b);
    if (k < 0) return 0;
    uint32_t neighbour = 0;
    int32_t made = 0;
    bool cad = false;
    if (const int status = swap_for_split(ctx, H, k, qr, gr, &neighbour, &made, &cad)) return status;
    if (!made || cad) return 0;
    // The swap may have handed a-b to the neighbour, so both are looked at and the first holder
    // gets the last try.
    for (uint32_t X : {H, neighbour}) {
        bool forward = true;
        if (!X || !holds_side(ctx, X, a, b, &forward)) continue;
        return split_held_side(ctx, X, a, b, inserted, &refused);
    }
    return 0;
}

}  // namespace

// Changes the triangle on side a-b by swapping one of its other sides, then splits a-b at its
// middle. It needs a followed by b in e's corner order and does nothing otherwise. When the split
// fails the swap remains and done stays 0.
int mpp_swap_and_split_side(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double qr, double gr,
                            int32_t *done)
{
    *done = 0;
    const mpp_element el = *mpp_element_of(ctx, e);
    int k = -1;
    for (int i = 0; i < 3; ++i)
        if (el.vertices[i] == a && el.vertices[(i + 1) % 3] == b) k = i;
    if (k < 0) return 0;
    const uint32_t c = el.vertices[(k + 2) % 3];
    // 1. The longer of b-c and c-a; 2. no swap of a CAD-edge pair.
    const int swap_k = vec3_dist2(xyz_of(ctx, b), xyz_of(ctx, c)) >= vec3_dist2(xyz_of(ctx, c), xyz_of(ctx, a)) ? (k + 1) % 3
                                                                                                        : (k + 2) % 3;
    uint32_t neighbour = 0;
    int32_t made = 0;
    bool cad = false;
    if (const int status = swap_for_split(ctx, e, swap_k, qr, gr, &neighbour, &made, &cad)) return status;
    if (!made || cad) return 0;
    // 3. The element that holds a-b is split there.
    for (uint32_t H : {e, neighbour}) {
        bool forward = true;
        if (!H || !holds_side(ctx, H, a, b, &forward)) continue;
        int32_t inserted = 0, refused = 0;
        if (const int status = split_held_side(ctx, H, a, b, &inserted, &refused)) return status;
        // 4. Not inserted: the other element's CAD side first.
        if (!inserted) {
            const uint32_t O = H == e ? neighbour : e;
            if (const int status = split_after_refusal(ctx, H, O, a, b, qr, gr, &inserted)) return status;
        }
        if (!inserted) return 0;
        // 5.
        *done = 1;
        return mpp_refresh_vertex_ball(ctx, static_cast<uint32_t>(ctx->vertex_count), 0);
    }
    return 0;
}

// Among the CAD sides of both elements that cross the other element, splits the one whose curve
// strays furthest from it. A refused split goes on to mpp_swap_and_split_side with the ratios of
// the round.
int mpp_split_deviating_cad_side(mpp_context *ctx, uint32_t e1, uint32_t e2, const mpp_repair_settings *settings)
{
    uint32_t best_e = 0;
    int best_k = -1;
    double best = -1.0;
    const uint32_t pairs[2][2] = {{e1, e2}, {e2, e1}};
    if (!mpp_element_live(*mpp_element_of(ctx, e1)) || !mpp_element_live(*mpp_element_of(ctx, e2))) return 0;
    for (const auto &p : pairs) {
        const mpp_element &el = *mpp_element_of(ctx, p[0]);
        if (mpp_level(el.flags) == MPP_LEVEL_REQUIRED) continue;
        for (int k = 0; k < 3; ++k) {
            if (!is_cad_side(ctx, el.vertices[k], el.vertices[(k + 1) % 3])) continue;
            // Only the result 1 counts as a crossing here, whereas mpp_swap_crossing_side accepts
            // any nonzero result.
            if (mpp_side_crosses_element(ctx, p[1], p[0], k, settings->tolerance) != 1) continue;
            const double dev = mpp_side_curve_deviation(ctx, p[0], k, nullptr);
            if (dev > best) best = dev, best_e = p[0], best_k = k;
        }
    }
    const double floor = DEVIATION_FLOOR * ctx->bbox_diagonal;
    // The deviation is a squared distance, so the floor is squared too: a diagonal of 100 gives a
    // floor of 1e-4 and a limit of 1e-8. Below it the curve is as good as straight and a middle
    // point would not part the elements.
    if (best_k < 0 || best < floor * floor) return 0;
    const mpp_element &el = *mpp_element_of(ctx, best_e);
    const uint32_t a = el.vertices[best_k], b = el.vertices[(best_k + 1) % 3];
    int32_t inserted = 0, refused = 0;
    if (const int status = mpp_split_edge(ctx, best_e, a, b, HALF, FINE_SPLIT_TOLERANCE, &inserted, &refused))
        return status;
    if (inserted) return mpp_refresh_vertex_ball(ctx, static_cast<uint32_t>(ctx->vertex_count), 0);
    if (refused) {
        int32_t done = 0;
        return mpp_swap_and_split_side(ctx, best_e, a, b, settings->swap_quality_ratio, settings->swap_gap_ratio,
                                       &done);
    }
    return 0;
}

namespace {

// The quality ratio of a crossing side's swap, from the first corner of the
// side.
double crossing_swap_ratio(mpp_context *ctx, uint32_t e, int k, const mpp_repair_settings *settings)
{
    const uint32_t v = mpp_element_of(ctx, e)->vertices[k];
    const double q = mpp_vertex_ball_quality(ctx, v);
    const double r = SWAP_BALL_SHARE * mpp_vertex_of(ctx, v)->ball_quality;
    // The first argument of max equals r / q. With q = 0.4 and a stored quality of 0.8, r is 0.008
    // and the ratio 0.02, unless the round's ratio is larger. When q has already fallen to r or
    // below, the ratio is 1.0; for r of 0 or more this also keeps q = 0 out of the division.
    return r < q ? std::max(1.0 - (q - r) / q, settings->swap_quality_ratio) : 1.0;
}

}  // namespace

// Swaps a side that crosses the other element or, when no such swap was made, the side of either
// element that deviates most from its surface. Sides on CAD edges take no part.
int mpp_swap_crossing_side(mpp_context *ctx, uint32_t e1, uint32_t e2, const mpp_repair_settings *settings)
{
    struct side {
        uint32_t e = 0;
        int k = -1;
        double dev = 0.0;
    };
    side crossing[2], deviating;
    const uint32_t pairs[2][2] = {{e1, e2}, {e2, e1}};
    for (int s = 0; s < 2; ++s) {
        const uint32_t e = pairs[s][0], other = pairs[s][1];
        if (!mpp_element_live(*mpp_element_of(ctx, e)) || !location_face(ctx, e)) continue;
        for (int k = 0; k < 3; ++k) {
            const mpp_element &el = *mpp_element_of(ctx, e);
            if (is_cad_side(ctx, el.vertices[k], el.vertices[(k + 1) % 3])) continue;
            const int c = mpp_side_crosses_element(ctx, other, e, k, settings->tolerance);
            double dev = 0.0;
            if (const int status = side_deviation(ctx, e, k, &dev)) return status;
            // The test on k lets the first side in even when it deviates by 0.0, so a fallback
            // exists as soon as one side was examined.
            if (dev > deviating.dev || deviating.k < 0) deviating = {e, k, dev};
            // A later crossing side of the same element replaces an earlier one, so at most one is
            // kept per element.
            if (c) crossing[s] = {e, k, dev};
        }
    }
    double ratio = 1.0;
    bool swapped = false;
    if (crossing[0].k >= 0 || crossing[1].k >= 0) {
        // The crossing side with the larger deviation goes first, and on a tie that of e2.
        // Deviations of 0.04 for e1 and 0.01 for e2 put e1 first.
        const bool first_e1 = crossing[0].k >= 0 && (crossing[1].k < 0 || crossing[1].dev < crossing[0].dev);
        const side order[2] = {first_e1 ? crossing[0] : crossing[1], first_e1 ? crossing[1] : crossing[0]};
        for (const side &s : order) {
            if (s.k < 0 || !mpp_element_live(*mpp_element_of(ctx, s.e))) continue;
            ratio = crossing_swap_ratio(ctx, s.e, s.k, settings);
            int32_t made = 0;
            if (const int status = swap_side(ctx, s.e, s.k, ratio, settings->swap_gap_ratio,
                                             settings->swap_dihedral_tolerance, &made))
                return status;
            swapped = swapped || made;
            // One swap is enough except in the round that tries both sides.
            if (made && !settings->both_sides_round) break;
        }
    }
    if (swapped || deviating.k < 0 || !mpp_element_live(*mpp_element_of(ctx, deviating.e))) return 0;
    int32_t made = 0;
    // The ratio is the one computed for the last crossing side tried, or 1.0 when there was none.
    return swap_side(ctx, deviating.e, deviating.k, ratio, settings->swap_gap_ratio, settings->swap_dihedral_tolerance,
                     &made);
}

int mpp_swap_deviating_side(mpp_context *ctx, uint32_t e, uint32_t w, const mpp_repair_settings *settings)
{
    if (!mpp_element_live(*mpp_element_of(ctx, e)) || !location_face(ctx, e)) return 0;
    // Earlier repairs may already have parted the two, so the contact is tested again before
    // anything is swapped.
    if (!mpp_element_wire_edge_test(ctx, e, w, settings->tolerance)) return 0;
    int best_k = -1;
    double best = 0.0;
    for (int k = 0; k < 3; ++k) {
        const mpp_element &el = *mpp_element_of(ctx, e);
        if (is_cad_side(ctx, el.vertices[k], el.vertices[(k + 1) % 3])) continue;
        double dev = 0.0;
        if (const int status = side_deviation(ctx, e, k, &dev)) return status;
        // Starting from 0.0 with a strict comparison, an element whose sides all lie on the
        // surface gives no candidate and is left as it is.
        if (dev > best) best = dev, best_k = k;
    }
    if (best_k < 0) return 0;
    int32_t made = 0;
    return swap_side(ctx, e, best_k, settings->swap_quality_ratio, settings->swap_gap_ratio, SWAP_DIHEDRAL_TOLERANCE,
                     &made);
}

// Tries each side position once with fixed ratios instead of the round's settings. A swap changes
// e's corners, so a later k refers to the element as it stands then, and a dead element ends the
// loop.
int mpp_swap_element_sides(mpp_context *ctx, uint32_t e)
{
    const int n = mpp_element_of(ctx, e)->vertex_count;
    for (int k = 0; k < n; ++k) {
        if (!mpp_element_live(*mpp_element_of(ctx, e))) return 0;
        int32_t made = 0;
        if (const int status = swap_side(ctx, e, k, PLAIN_SWAP_RATIO, PLAIN_SWAP_RATIO, SWAP_DIHEDRAL_TOLERANCE, &made))
            return status;
    }
    return 0;
}
