// Edge collapse: the tests, the choice of the direction, the periodic
// collapse and the location merges.  mpp_collapse_perform.cpp makes the
// collapse.
#include "postproc/mpp_collapse.h"

#include <algorithm>
#include <cmath>

#include "common/vec3.h"
#include "postproc/mpp_collapse_internal.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_local.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_prepare.h"

using mpp_detail::any_value;
using mpp_local::id_list;

namespace {

// What the evaluation of a direction answers for an element that is neither
// a triangle nor a quadrangle: the collapse is refused (not a failure).
constexpr int MPP_UNKNOWN_SHAPE = -2;

// The worst new quality and the normal dot of a direction start above any
// real value.
constexpr double MPP_NO_QUALITY = 2.0;
// A degenerated element whose old normal exists sets its direction's dot to
// this, which no threshold accepts.
constexpr double MPP_LOST_NORMAL_DOT = -1.01;
// An element whose normal turns this far joins the blocking list.
constexpr double MPP_BLOCKING_DOT = 0.5;
// The worst normal dot a direction may reach: strict geometric collapses,
// and the others.
constexpr double MPP_STRICT_NORMAL_DOT = 0.99;
// As cosines, 0.3 lets a normal turn by about 72 degrees and 0.99 by about 8. Since 0.3 is below
// MPP_BLOCKING_DOT, an element at 0.4 joins the blocking list and still does not stop a collapse
// that is not strict.
constexpr double MPP_NORMAL_DOT = 0.3;
// The quality up to which a new element counts as a sliver whose normal is
// not tested, whatever the sliver ratio asked: the normals of better shapes
// are sound, and skipping them would let collapses fold the surface.
constexpr double MPP_UNTESTED_NORMAL_QUALITY = 0.1;

// Vertex ids start at 1, hence the shift. The result points into the vertex array, so it holds
// while that array stays in place.
const double *xyz_of(const mpp_context *ctx, uint32_t v) { return ctx->vertices[v - 1].xyz; }

bool holds(const mpp_element &el, uint32_t v) { return mpp_local::corner_of(el, v) >= 0; }

// evaluate, the fold test and finish must agree on this answer: the node maps are built under it
// and read under it.
bool quadratic_ready(const mpp_context *ctx)
{
    return ctx->element_order == 2 && (ctx->option_flags & MPP_QUADRATIC_READY);
}

// The unit normal of an element's corners (triangle or quadrangle form).
int shape_normal(const double *const p[4], int n, double normal[3])
{
    // With n == 3 the fourth pointer is not read, so evaluate may leave it unset. The result is
    // false when the shape has no normal.
    return n == 3 ? mpp_triangle_unit_normal(p[0], p[1], p[2], normal)
                  : mpp_quad_unit_normal(p[0], p[1], p[2], p[3], normal);
}

// One direction of a collapse.
struct direction {
    // Set from the arguments of mpp_collapse_edge; the later steps close a direction by clearing
    // it, and the collapse is refused once both are closed.
    bool allowed = false;
    double new_min = MPP_NO_QUALITY;  // worst quality of the two balls after the collapse
    double min_dot = 1.0;             // worst dot of an element's new and old normals
    // Filled by mpp_collapse_location_flags: whether the locations of a-b go to the other edges of
    // the removed vertex, and whether the elements around that vertex must share their locations,
    // before the collapse.
    int32_t edge_merge = 0, location_merge = 0;
};

// One collapse attempt of the pair (a, b).
struct collapse_attempt {
    collapse_attempt(mpp_context *context, uint32_t a, uint32_t b, int32_t strict_rules, int_array *list)
        : ctx(context), pair{a, b}, strict(strict_rules), bad_list(list)
    {
    }
    mpp_context *ctx;
    // Direction d removes pair[d] and keeps pair[1 - d], so direction 0 collapses a into b.
    uint32_t pair[2];
    int32_t strict;
    // Borrowed from the caller and possibly null; it receives the ids of the elements that stand
    // in the way.
    int_array *bad_list;
    direction dir[2];
    mpp_detail_collapse::node_map maps[2];  // quadratic meshes
    // Range of the old qualities over the balls evaluated so far, for both directions together.
    // The minimum starts at 2.0 so that the first element replaces it.
    double q_min_old = MPP_NO_QUALITY, q_max_old = 0.0;
    bool visited_any = false;  // some element was evaluated
    bool vanishes = false;     // some triangle holds both ends
    int chosen = 0;

    uint32_t removed(int d) const { return pair[d]; }
    uint32_t kept(int d) const { return pair[1 - d]; }
    // False means that the append failed; a null list counts as success, so callers can turn false
    // straight into the memory status.
    bool append_bad(uint32_t element)
    {
        return !bad_list || int_array_append(bad_list, static_cast<int32_t>(element)) != 0;
    }

    // The return value carries failures and the flag carries refusals. The same split holds for
    // junction_allows, so a refused collapse still returns 0.
    int vertex_rules(bool *refused);
    int junction_allows(bool *allowed);
    // Besides 0 and error statuses it can return MPP_UNKNOWN_SHAPE, which the caller must turn
    // into a refusal and not pass on.
    int evaluate(int d);
    bool choose();
    bool quality_allows(double quality_ratio) const;
    bool max_size_allows(int d);
};

// Step 4: the constraint levels of the removed vertex and the tags, levels
// and geometry of its mesh edges.
int collapse_attempt::vertex_rules(bool *refused)
{
    *refused = false;
    const uint32_t options = ctx->option_flags;
    const bool respect_required = (options & MPP_RESPECT_REQUIRED) != 0;
    const bool strict_tags = strict && (options & MPP_RESPECT_TAGS);
    for (int d = 0; d < 2; ++d) {
        if (!dir[d].allowed) continue;
        const uint32_t v = removed(d);
        // Level 2 and above keeps the vertex whatever the options; level 1 keeps it only under
        // MPP_RESPECT_REQUIRED.
        const uint32_t level = mpp_level(mpp_vertex_of(ctx, v)->flags);
        if (level >= 2 || (respect_required && level >= 1)) {
            dir[d].allowed = false;
            continue;
        }
        if (!respect_required && !strict_tags) continue;
        id_list edges;
        if (!mpp_local::live_edges(ctx, v, &edges)) return NORVANE_STATUS_NOMEM;
        int tagged = 0, constrained = 0;
        bool same_tags = true, has_ab = false, ab_constrained = false;
        for (int32_t k = 0; k < edges.size(); ++k) {
            const mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(edges[k]));
            tagged += e.tag != 0;
            // Comparing with the first edge is enough to know whether the tags are equal; untagged
            // edges count as tag 0, so a mix of tagged and untagged edges differs.
            same_tags = same_tags && e.tag == mpp_edge_of(ctx, static_cast<uint32_t>(edges[0]))->tag;
            const bool is_constrained = mpp_level(e.flags) >= 1;
            constrained += is_constrained;
            // The counts above include a-b itself; what follows concerns a-b alone.
            if (!mpp_local::joins(e, pair[0], pair[1])) continue;
            has_ab = true;
            ab_constrained = ab_constrained || is_constrained;
            // This refuses the pair as a whole, not one direction, because the flag is on the edge
            // that would vanish either way.
            if (strict && (options & MPP_RESPECT_GEOMETRY) && (e.flags & MPP_UNPAIRED_EDGE)) {
                *refused = true;
                return 0;
            }
        }
        if (edges.size() == 0) continue;
        // The removed vertex may slide along a tagged line but not leave it or shorten it. Edge
        // tags {5, 5} with a-b among them pass; {5, 0} differ and {5} alone is the end of a line,
        // so both are forbidden. Without an edge a-b, one tagged edge is enough to forbid the
        // direction.
        if (strict_tags && ((!has_ab && tagged > 0) || (has_ab && (!same_tags || tagged == 1))))
            dir[d].allowed = false;
        // Two constrained edges, one of them a-b, mean that the vertex lies inside a constrained
        // line and moves along it. One is the end of a line, three a junction, and two without a-b
        // would pull the line off its course.
        if (respect_required && constrained > 0 && !(constrained == 2 && ab_constrained)) dir[d].allowed = false;
    }
    *refused = !dir[0].allowed && !dir[1].allowed;
    return 0;
}

// Step 6: no triangle around a may have both its other sides on CAD edges
// that the collapse would make one while they differ in constraint or tag.
int collapse_attempt::junction_allows(bool *allowed)
{
    *allowed = true;
    const uint32_t options = ctx->option_flags;
    const bool respect_required = (options & MPP_RESPECT_REQUIRED) != 0;
    const bool strict_tags = strict && (options & MPP_RESPECT_TAGS);
    // Without either rule there is nothing to compare, so the ball is not gathered.
    if (!respect_required && !strict_tags) return 0;
    const uint32_t a = pair[0], b = pair[1];
    id_list ball;
    if (!mpp_local::live_ball(ctx, a, &ball)) return NORVANE_STATUS_NOMEM;
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (el.vertex_count != 3) continue;
        for (int k = 0; k < 3; ++k) {
            const uint32_t w = el.vertices[k];
            if (w == a || w == b) continue;
            const uint32_t wa[2] = {w, a}, wb[2] = {w, b};
            // Joining a and b makes w-a and w-b one edge. If either is not found on a CAD edge,
            // the two cannot conflict.
            const uint32_t ea = mpp_find_edge_on_cad_edge(ctx, wa), eb = mpp_find_edge_on_cad_edge(ctx, wb);
            if (!ea || !eb) continue;
            const mpp_edge &x = *mpp_edge_of(ctx, ea), &y = *mpp_edge_of(ctx, eb);
            if (respect_required && mpp_level(x.flags) >= 1 && mpp_level(y.flags) >= 1) *allowed = false;
            // Tags 3 and 7 refuse the collapse; 3 and 3, or 3 and 0, pass.
            if (strict_tags && x.tag != 0 && y.tag != 0 && x.tag != y.tag) *allowed = false;
            if (!*allowed) return 0;
        }
    }
    return 0;
}

// Step 7: the new shapes of the elements around the removed vertex, their
// worst quality and how far their normals turn.
int collapse_attempt::evaluate(int d)
{
    const uint32_t v = removed(d), k = kept(d);
    // The map stays in maps[d] because the fold test and finish read it later for the same
    // direction.
    if (quadratic_ready(ctx))
        if (const int status = mpp_detail_collapse::build_node_map(ctx, v, k, &maps[d])) return status;
    id_list ball;
    if (!mpp_local::live_ball(ctx, v, &ball)) return NORVANE_STATUS_NOMEM;
    direction &here = dir[d], &other = dir[1 - d];
    for (int32_t id : ball) {
        const uint32_t e = static_cast<uint32_t>(id);
        const mpp_element &el = *mpp_element_of(ctx, e);
        const int n = el.vertex_count;
        if (n != 3 && n != 4) return MPP_UNKNOWN_SHAPE;
        visited_any = true;
        q_min_old = std::min<double>(q_min_old, el.quality);
        q_max_old = std::max<double>(q_max_old, el.quality);
        const bool with_k = holds(el, k);
        // If the other direction is taken, v is the kept vertex and this element stays as it is,
        // so its old quality bounds the other result. Elements that hold both ends change in
        // either case and are left out.
        if (!with_k) other.new_min = std::min<double>(other.new_min, el.quality);
        if (n == 3 && with_k) {
            vanishes = true;
            // A vanishing triangle leaves no shape to rate. Capping at 1.0 replaces the starting
            // 2.0, so a ball where nothing remains still gives a real quality.
            here.new_min = std::min(here.new_min, 1.0);
            continue;
        }
        // The new corners: v replaced by k, k not repeated.
        const double *p[4];
        // m is the number of corners left. With v removed, a quadrangle (v, k, x, y) becomes the
        // triangle (k, x, y), m = 3; a triangle (v, x, y) becomes (k, x, y); a quadrangle without
        // k keeps m = 4.
        int m = 0;
        for (int c = 0; c < n; ++c) {
            const uint32_t w = el.vertices[c] == v ? k : el.vertices[c];
            // Dropping the corner of v, and leaving k in its own place, keeps the cyclic order of
            // the others and so the orientation that the normals are compared in.
            if (w == k && with_k && el.vertices[c] == v) continue;
            p[m++] = xyz_of(ctx, w);
        }
        const double Q = m == 3 ? mpp_triangle_shape_quality(p[0], p[1], p[2])
                                : mpp_quad_shape_quality(p[0], p[1], p[2], p[3]);
        double new_normal[3];
        // The smaller bound wins: with a sliver ratio of 0.5 the bound is 0.1 and a quality of
        // 0.05 goes untested, while with a ratio of 0.01 the same element is tested.
        const bool normal_tested = Q > std::min(ctx->sliver_ratio, MPP_UNTESTED_NORMAL_QUALITY);
        // new_normal is set only when new_exists is true; the test below must come before it is
        // read.
        const bool new_exists = normal_tested && shape_normal(p, m, new_normal);
        // A flat or inverted result is recorded but the loop goes on, so that the list also gets
        // the other blocking elements and new_min covers the whole ball.
        if (Q <= 0.0 && !append_bad(e)) return NORVANE_STATUS_NOMEM;
        here.new_min = std::min(here.new_min, Q);
        if (!normal_tested) continue;
        const double *old_p[4];
        for (int c = 0; c < n; ++c) old_p[c] = xyz_of(ctx, el.vertices[c]);
        double old_normal[3];
        // An element that had no normal before gives nothing to compare with, so the collapse may
        // reshape it freely as far as normals go.
        if (!shape_normal(old_p, n, old_normal)) continue;
        if (new_exists) {
            const double dot = vec3_dot(new_normal, old_normal);
            here.min_dot = std::min(here.min_dot, dot);
            if (dot <= MPP_BLOCKING_DOT && !append_bad(e)) return NORVANE_STATUS_NOMEM;
        } else {
            if (!append_bad(e)) return NORVANE_STATUS_NOMEM;
            // A plain assignment is enough: the dot of two unit normals does not reach as low as
            // -1.01, so later minima keep this value.
            here.min_dot = MPP_LOST_NORMAL_DOT;
        }
    }
    return 0;
}

// Step 9: the direction of the better worst quality whose normals hold.
bool collapse_attempt::choose()
{
    // The caller guarantees that a direction is open. On equal qualities direction 1 wins, which
    // removes b and keeps a.
    if (dir[0].allowed && dir[1].allowed)
        chosen = dir[1].new_min >= dir[0].new_min ? 1 : 0;
    else
        chosen = dir[0].allowed ? 0 : 1;
    const double threshold =
        strict && (ctx->option_flags & MPP_RESPECT_GEOMETRY) ? MPP_STRICT_NORMAL_DOT : MPP_NORMAL_DOT;
    // The comparison is strict, so a dot equal to the threshold fails.
    if (dir[chosen].min_dot > threshold) return true;
    const int other = 1 - chosen;
    // The direction of lower quality is still acceptable when its normals hold; quality_allows
    // then judges the one finally chosen.
    if (dir[0].allowed && dir[1].allowed && dir[other].min_dot > threshold) {
        chosen = other;
        return true;
    }
    return false;
}

// Step 10.
bool collapse_attempt::quality_allows(double quality_ratio) const
{
    if (!visited_any) return true;  // no element to spoil
    const double new_min = dir[chosen].new_min;
    // With ratio 0.5 and an old minimum of 0.4, a new minimum of 0.2 passes. The second form
    // matters for ratios above 1: with 1.5 the target is 0.6, and a new minimum of 0.5 still
    // passes if no triangle vanishes and the old maximum reaches 0.6, since the worst quality did
    // not drop.
    return q_min_old * quality_ratio <= new_min ||
           (q_min_old <= new_min && !vanishes && q_min_old * quality_ratio <= q_max_old);
}

// Step 13: no side from the kept vertex longer than the forced maximum size.
bool collapse_attempt::max_size_allows(int d)
{
    // Zero means that no maximum is set. The test below reads the stored square, so the two fields
    // must be kept in step.
    if (ctx->forced_max_size == 0.0) return true;
    const uint32_t v = removed(d), k = kept(d);
    return !any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        // The table can still list elements that are no longer live, and their corners must not
        // count.
        if (!mpp_element_live(el)) return false;
        for (int c = 0; c < el.vertex_count; ++c) {
            const uint32_t w = el.vertices[c];
            // Distances run from the kept vertex to the ring of the removed one. Elements that
            // hold both ends are not skipped, so a side that exists already can refuse the
            // collapse too.
            if (w != v && w != k && vec3_dist2(xyz_of(ctx, w), xyz_of(ctx, k)) > ctx->forced_max_size_squared)
                return true;
        }
        return false;
    });
}

// Step 5 for one direction: false when its flags forbid it.
int location_flags(mpp_context *ctx, const uint32_t pair[2], int d, int32_t merge_locations, direction *here)
{
    if (const int status = mpp_collapse_location_flags(ctx, pair, d, &here->edge_merge, &here->location_merge))
        return status;
    // A direction that needs a merge is closed when the caller does not allow merges.
    if (!merge_locations && (here->edge_merge || here->location_merge)) here->allowed = false;
    return 0;
}

// Steps 12 to 15 and the collapse, in the chosen direction.
int finish(collapse_attempt &t, int32_t mode, int32_t merge_locations, int32_t check_intersections,
           int32_t *collapsed_out)
{
    mpp_context *ctx = t.ctx;
    const int d = t.chosen;
    // The grid is part of the condition because mpp_collapse_intersection_check answers an error
    // without one, while here a missing grid just skips the test.
    if ((ctx->option_flags & MPP_TINY_EDGE_AVOID_INTERSECTIONS) && check_intersections && ctx->intersection_grid) {
        int32_t ok = 1;
        if (const int status = mpp_collapse_intersection_check(ctx, t.pair, d, 1 - d, &ok)) return status;
        if (!ok) return 0;
    }
    if (!t.max_size_allows(d)) return 0;
    // The test mode ends here, before the location merges and the collapse; 1 then means that the
    // collapse would be made.
    if (mode == MPP_COLLAPSE_TEST) {
        *collapsed_out = 1;
        return 0;
    }
    const direction &here = t.dir[d];
    if (!merge_locations && (here.edge_merge || here.location_merge)) return 0;
    const uint32_t r = t.removed(d), k = t.kept(d);
    // Both merges look up the live edges and the ball of r, so they must run before perform takes
    // r out of the mesh.
    if (here.edge_merge)
        if (const int status = mpp_merge_collapsed_edge_locations(ctx, r, k)) return status;
    if (here.location_merge)
        if (const int status = mpp_merge_ball_element_locations(ctx, r)) return status;
    // Null tells perform that there are no quadratic nodes to follow. Otherwise the map belongs to
    // the attempt, which must outlive the call.
    const mpp_detail_collapse::node_map *map = nullptr;
    if (quadratic_ready(ctx)) {
        // A forced collapse made no evaluation: its map is made here.
        if (mode == MPP_COLLAPSE_FORCED)
            if (const int status = mpp_detail_collapse::build_node_map(ctx, r, k, &t.maps[d])) return status;
        map = &t.maps[d];
    }
    return mpp_detail_collapse::perform(ctx, t.pair, r, k, map, collapsed_out);
}

// Whether the pair is a side of an element that holds it as a diagonal (a
// quadrangle with a and b at opposite corners), which no collapse may take.
bool diagonal_of_quad(mpp_context *ctx, uint32_t a, uint32_t b)
{
    return any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_element_live(el) || el.vertex_count != 4) return false;
        const int i = mpp_local::corner_of(el, a), j = mpp_local::corner_of(el, b);
        // Opposite corners are two apart modulo 4: a at corner 3 and b at corner 1 give (3 + 2) %
        // 4 = 1. The test gives the same answer with a and b swapped.
        return i >= 0 && j >= 0 && (i + 2) % 4 == j;
    });
}

// The live mesh edges of the vertex with a periodic id.
int periodic_edges_of(mpp_context *ctx, uint32_t v, id_list *out)
{
    id_list edges;
    if (!mpp_local::live_edges(ctx, v, &edges)) return NORVANE_STATUS_NOMEM;
    // Emptied first, so an earlier content of the caller's list does not mix in.
    out->clear();
    for (int32_t id : edges)
        if (mpp_edge_of(ctx, static_cast<uint32_t>(id))->periodic_id != 0 && !out->push(id)) return NORVANE_STATUS_NOMEM;
    return 0;
}

// Steps 2 to 4 of the periodic collapse of a into b: 0 with *made, or with
// *given_up when this direction cannot be taken.
int periodic_direction(mpp_context *ctx, uint32_t a, uint32_t b, int32_t strict, double quality_ratio,
                       int_array *bad_list, int32_t merge_locations, int32_t check_intersections, bool *given_up,
                       int32_t *collapsed_out)
{
    *given_up = true;
    id_list periodic;
    if (const int status = periodic_edges_of(ctx, a, &periodic)) return status;
    // The edge must be among the periodic ones of a; a plain mesh edge between two periodic
    // vertices gives the direction up.
    const uint32_t E = mpp_local::edge_joining(ctx, periodic, a, b);
    if (!E) return 0;
    const uint32_t pa = mpp_vertex_of(ctx, a)->periodic_id, pb = mpp_vertex_of(ctx, b)->periodic_id;
    // The ends of the images are told apart by periodic id alone, which equal ids would make
    // impossible.
    if (pa == pb) return 0;
    id_list images, from, to;
    if (!mpp_local::values_of(ctx->periodic_edges, E, &images)) return NORVANE_STATUS_NOMEM;
    // The edge itself joins its images when the table does not list it, so that one loop tests and
    // collapses them together.
    if (!images.contains(static_cast<int32_t>(E)) && !images.push(static_cast<int32_t>(E))) return NORVANE_STATUS_NOMEM;
    for (int32_t id : images) {
        const mpp_edge &P = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        if (!mpp_edge_live(P)) continue;
        const mpp_edge &e = *mpp_edge_of(ctx, E);
        uint32_t p_a = 0, p_b = 0;
        // The end of the image that shares the periodic id of a plays a, and likewise for b,
        // whatever the order in which the image stores its ends.
        for (uint32_t v : P.vertices) {
            const uint32_t p = mpp_vertex_of(ctx, v)->periodic_id;
            if (static_cast<uint32_t>(id) != E && (p == pa || p == pb) && (v == e.vertices[0] || v == e.vertices[1]))
                return 0;  // an image touching a-b itself
            if (p == pa) p_a = v;
            if (p == pb) p_b = v;
        }
        // An image that lacks one of the two ids cannot follow the collapse, so the whole
        // direction is given up.
        if (!p_a || !p_b) return 0;
        int32_t would = 0;
        // Both loops pass either_end as 0, so each image loses the counterpart of a; a free choice
        // could remove opposite ends on two images. The test leaves collapsing to the second loop,
        // so a refusal on the last image leaves the earlier ones uncollapsed.
        if (const int status = mpp_collapse_edge(ctx, p_a, p_b, MPP_COLLAPSE_TEST, 0, strict, quality_ratio, bad_list,
                                                 merge_locations, check_intersections, &would))
            return status;
        if (!would) return 0;
        if (!from.push(static_cast<int32_t>(p_a)) || !to.push(static_cast<int32_t>(p_b))) return NORVANE_STATUS_NOMEM;
    }
    // With three or more periodic edges a is a junction of periodic lines and stays; with two it
    // lies inside a line and with one at its end.
    if (periodic.size() >= 3) return 0;
    *given_up = false;
    *collapsed_out = 1;
    for (int32_t i = 0; i < from.size(); ++i) {
        int32_t made = 0;
        // The forced mode skips the quality evaluation already passed above, so no blocking list
        // is given.
        if (const int status = mpp_collapse_edge(ctx, static_cast<uint32_t>(from[i]), static_cast<uint32_t>(to[i]),
                                                 MPP_COLLAPSE_FORCED, 0, strict, quality_ratio, nullptr,
                                                 merge_locations, check_intersections, &made))
            return status;
        // Earlier images may already be collapsed by now, so a refusal here cannot be reported as
        // a mere give-up: the images would no longer match.
        if (!made) return NORVANE_STATUS_ERROR;
    }
    return 0;
}

}  // namespace

// A refusal returns 0 with *collapsed_out 0; other returns are failures. The checked and test
// modes go through the whole sequence of rules, while the forced mode goes straight to finish
// after the location flags, keeping just the intersection and maximum size tests.
int mpp_collapse_edge(mpp_context *ctx, uint32_t a, uint32_t b, int32_t mode, int32_t either_end, int32_t strict,
                      double quality_ratio, int_array *bad_list, int32_t merge_locations, int32_t check_intersections,
                      int32_t *collapsed_out)
{
    *collapsed_out = 0;
    if (a == b || a < 1 || b < 1 || a > static_cast<uint32_t>(ctx->vertex_count) ||
        b > static_cast<uint32_t>(ctx->vertex_count))
        return 0;
    if (!mpp_vertex_live(*mpp_vertex_of(ctx, a)) || !mpp_vertex_live(*mpp_vertex_of(ctx, b)) ||
        diagonal_of_quad(ctx, a, b))
        return 0;
    collapse_attempt t(ctx, a, b, strict, bad_list);
    t.dir[0].allowed = true;
    t.dir[1].allowed = either_end != 0;
    // The set may be absent. A listed a closes direction 0, and b is looked up only when a is not
    // listed. If either_end is 0 and a is listed, no direction remains and vertex_rules reports
    // the refusal.
    if (ctx->split_vertices) {
        if (int_hash_find(ctx->split_vertices, static_cast<int32_t>(a)))
            t.dir[0].allowed = false;
        else if (int_hash_find(ctx->split_vertices, static_cast<int32_t>(b)))
            t.dir[1].allowed = false;
    }
    if (mode == MPP_COLLAPSE_FORCED) {
        // This overrides the split vertex set and either_end: a forced collapse removes a or does
        // nothing.
        t.dir[0].allowed = true;
        t.dir[1].allowed = false;
        if (const int status = location_flags(ctx, t.pair, 0, merge_locations, &t.dir[0])) return status;
        if (!t.dir[0].allowed) return 0;
        t.chosen = 0;
        return finish(t, mode, merge_locations, check_intersections, collapsed_out);
    }
    bool refused = false;
    if (const int status = t.vertex_rules(&refused)) return status;
    if (refused) return 0;
    for (int d = 0; d < 2; ++d)
        if (t.dir[d].allowed)
            if (const int status = location_flags(ctx, t.pair, d, merge_locations, &t.dir[d])) return status;
    if (!t.dir[0].allowed && !t.dir[1].allowed) return 0;
    bool allowed = true;
    if (const int status = t.junction_allows(&allowed)) return status;
    if (!allowed) return 0;
    // Both open directions are evaluated before the choice, since each evaluation also lowers the
    // other direction's worst quality and widens the shared range of old qualities.
    for (int d = 0; d < 2; ++d) {
        if (!t.dir[d].allowed) continue;
        const int status = t.evaluate(d);
        if (status == MPP_UNKNOWN_SHAPE) return 0;
        if (status) return status;
    }
    // Step 8: no quadratic element may fold.
    if (quadratic_ready(ctx) && quality_ratio > 0.0)
        for (int d = 0; d < 2; ++d) {
            // A closed direction was not evaluated and has no map to test.
            if (!t.dir[d].allowed) continue;
            bool valid = true;
            if (const int status = mpp_detail_collapse::p2_allows(ctx, t.removed(d), t.kept(d), t.maps[d], &valid))
                return status;
            t.dir[d].allowed = valid;
        }
    // The fold test may have closed the last direction, and choose relies on one being open.
    if (!t.dir[0].allowed && !t.dir[1].allowed) return 0;
    if (!t.choose() || !t.quality_allows(quality_ratio)) return 0;
    int32_t ok = 1;
    // The link check depends on which end goes, so it has to follow the choice.
    if (const int status = mpp_collapse_link_check(ctx, t.removed(t.chosen), t.kept(t.chosen), &ok)) return status;
    if (!ok) return 0;
    return finish(t, mode, merge_locations, check_intersections, collapsed_out);
}

// Pairs without periodic ids take the ordinary collapse. For two periodic vertices the edge and
// its images are collapsed together, first with a removed, then, if either_end is set and that was
// given up, with b removed.
int mpp_collapse_edge_periodic(mpp_context *ctx, uint32_t a, uint32_t b, int32_t either_end, int32_t strict,
                               double quality_ratio, int_array *bad_list, int32_t merge_locations,
                               int32_t check_intersections, int32_t *collapsed_out)
{
    *collapsed_out = 0;
    if (a == b || a < 1 || b < 1 || a > static_cast<uint32_t>(ctx->vertex_count) ||
        b > static_cast<uint32_t>(ctx->vertex_count))
        return 0;
    const bool pa = mpp_vertex_of(ctx, a)->periodic_id != 0, pb = mpp_vertex_of(ctx, b)->periodic_id != 0;
    if (!pa && !pb)
        return mpp_collapse_edge(ctx, a, b, MPP_COLLAPSE_CHECKED, either_end, strict, quality_ratio, bad_list,
                                 merge_locations, check_intersections, collapsed_out);
    // With one periodic end the collapse would move or drop a periodic vertex without its images,
    // so it is refused.
    if (pa != pb) return 0;
    for (int round = 0; round < 2; ++round) {
        bool given_up = true;
        if (const int status = periodic_direction(ctx, a, b, strict, quality_ratio, bad_list, merge_locations,
                                                  check_intersections, &given_up, collapsed_out))
            return status;
        // Either the collapse was made, or it was given up and the caller does not accept the
        // opposite direction.
        if (!given_up || !either_end) return 0;
        std::swap(a, b);
    }
    return 0;
}

// The number of live mesh edges at the removed vertex decides. More than two, or two without a-b,
// ask for the element merge outright; two with a-b leave it to the ball test; with fewer than two
// the vertex's face locations decide first. The edge merge is asked for when there are at least
// two edges and a-b is one of them.
int mpp_collapse_location_flags(mpp_context *ctx, const uint32_t pair[2], int32_t direction, int32_t *edge_merge_out,
                                int32_t *location_merge_out)
{
    *edge_merge_out = 0;
    *location_merge_out = 0;
    const uint32_t v = pair[direction ? 1 : 0];
    id_list edges;
    if (!mpp_local::live_edges(ctx, v, &edges)) return NORVANE_STATUS_NOMEM;
    bool ball_test = false;
    if (edges.size() >= 2) {
        const bool has_ab = mpp_local::edge_joining(ctx, edges, pair[0], pair[1]) != 0;
        *edge_merge_out = has_ab;
        // The vertex lies inside a line and slides along it, so its elements need merging only if
        // one of them already carries added locations.
        if (edges.size() == 2 && has_ab)
            ball_test = true;
        else
            *location_merge_out = 1;
    } else {
        const mpp_vertex &x = *mpp_vertex_of(ctx, v);
        int on_faces = 0;
        // With at most one edge, a vertex located on two or more faces needs the merge at once; on
        // one face or none, the ball test decides.
        for (int16_t k = 0; k < x.location_count; ++k) on_faces += ctx->vertex_locations[x.locations[k]].kind == MPP_LOCATION_FACE;
        if (on_faces > 1)
            *location_merge_out = 1;
        else
            ball_test = true;
    }
    if (ball_test)
        *location_merge_out = any_value(ctx->vertex_elements, static_cast<int32_t>(v), [&](int32_t id) {
            // Locations beyond the initial count were added later; one such live element is enough
            // for the whole ball to be merged.
            const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
            return mpp_element_live(el) && el.location_count > el.initial_location_count;
        });
    return 0;
}

// Joining the two ends may glue only what their common elements already share. With removed 1,
// kept 2 and common triangles (1, 2, 3) and (2, 1, 4), corners 3 and 4 are expected; if another
// triangle (1, 5, 6) has corner 5 in an element of 2, the collapse would pinch the surface there
// and is refused.
int mpp_collapse_link_check(mpp_context *ctx, uint32_t removed, uint32_t kept, int32_t *ok_out)
{
    *ok_out = 1;
    id_list ball, around;
    if (!mpp_local::live_ball(ctx, removed, &ball)) return NORVANE_STATUS_NOMEM;
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (!holds(el, kept)) continue;
        for (int c = 0; c < el.vertex_count; ++c)
            if (!around.push_unique(static_cast<int32_t>(el.vertices[c]))) return NORVANE_STATUS_NOMEM;
    }
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        if (holds(el, kept)) continue;
        for (int c = 0; c < el.vertex_count; ++c) {
            const uint32_t w = el.vertices[c];
            // The separate test of the removed vertex counts when no element holds both ends: the
            // set is then empty and would not contain it.
            if (around.contains(static_cast<int32_t>(w)) || w == removed) continue;
            if (mpp_vertices_share_element(ctx, kept, w)) {
                *ok_out = 0;
                return 0;
            }
        }
    }
    return 0;
}

int mpp_collapse_intersection_check(mpp_context *ctx, const uint32_t pair[2], int32_t removed_index,
                                    int32_t kept_index, int32_t *ok_out)
{
    *ok_out = 1;
    if (!ctx->intersection_grid) return NORVANE_STATUS_ERROR;
    if (const int status = mpp_reserve_entities(ctx, 0, 0, 1)) return status;
    const uint32_t r = pair[removed_index], k = pair[kept_index];
    id_list ball;
    if (!mpp_local::live_ball(ctx, r, &ball)) return NORVANE_STATUS_NOMEM;
    // The elements around the removed vertex are about to move or vanish, so meeting their present
    // shape is no intersection.
    const auto gathered = [&](uint32_t e) { return ball.contains(static_cast<int32_t>(e)); };
    // The wire edges that end at the removed vertex meet the moved elements by
    // construction.
    const auto at_removed = [&](uint32_t edge) {
        const mpp_edge &e = *mpp_edge_of(ctx, edge);
        return e.vertices[0] == r || e.vertices[1] == r;
    };
    for (int32_t id : ball) {
        const mpp_element &el = *mpp_element_of(ctx, static_cast<uint32_t>(id));
        uint32_t corners[3];
        bool with_k = false;
        for (int c = 0; c < 3; ++c) {
            corners[c] = el.vertices[c] == r ? k : el.vertices[c];
            with_k = with_k || el.vertices[c] == k;
        }
        // An element that holds both ends vanishes or loses a corner, and its moved corners would
        // repeat k.
        if (with_k) continue;
        if (mpp_local::temporary_triangle_hits(ctx, corners, gathered, at_removed)) {
            *ok_out = 0;
            return 0;
        }
    }
    return 0;
}

int mpp_merge_collapsed_edge_locations(mpp_context *ctx, uint32_t removed, uint32_t kept)
{
    id_list edges;
    if (!mpp_local::live_edges(ctx, removed, &edges)) return NORVANE_STATUS_NOMEM;
    const uint32_t E = mpp_local::edge_joining(ctx, edges, removed, kept);
    if (!E) return 0;
    // This pass includes a-b itself, so that it has a group to hand over below. An edge without
    // groups gets a first one holding its initial location count.
    for (int32_t id : edges) {
        mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        if (e.location_group_count != 0) continue;
        if (const int status = mpp_edge_reserve_lists(&e, 0, 1)) return status;
        e.location_groups[e.location_group_count++] = e.initial_location_count;
    }
    for (int32_t id : edges) {
        // The edge a-b is the source; appending it to itself would duplicate its locations.
        if (static_cast<uint32_t>(id) == E) continue;
        mpp_edge &e = *mpp_edge_of(ctx, static_cast<uint32_t>(id));
        const mpp_edge &from = *mpp_edge_of(ctx, E);
        if (const int status = mpp_edge_reserve_lists(&e, from.location_count, from.location_group_count)) return status;
        std::copy(from.locations, from.locations + from.location_count, e.locations + e.location_count);
        // The group values are copied without a shift. An edge with 2 locations and groups {2}
        // that receives 1 location and groups {1} ends with 3 locations and groups {2, 1}.
        std::copy(from.location_groups, from.location_groups + from.location_group_count,
                  e.location_groups + e.location_group_count);
        // The counts give the copy offsets, so they advance only after both copies. They are 16
        // bits wide, so the sums must stay within 65535.
        e.location_count = static_cast<uint16_t>(e.location_count + from.location_count);
        e.location_group_count = static_cast<uint16_t>(e.location_group_count + from.location_group_count);
    }
    return 0;
}

int mpp_merge_ball_element_locations(mpp_context *ctx, uint32_t vertex)
{
    id_list ball;
    if (!mpp_local::live_ball(ctx, vertex, &ball)) return NORVANE_STATUS_NOMEM;
    // The code below takes the first element of the ball, so an empty ball must leave here.
    if (ball.size() == 0) return 0;
    for (int32_t id : ball)
        if (const int status = mpp_local::start_merged_part(ctx, static_cast<uint32_t>(id))) return status;
    // The first element takes every merged location of the others, and they
    // all get its merged part.
    const uint32_t first = static_cast<uint32_t>(ball[0]);
    // Gathering must end before copying starts. With elements A, B and C, copying to B right after
    // uniting A and B would leave B without what C brings.
    for (int32_t i = 1; i < ball.size(); ++i)
        if (const int status = mpp_local::unite_merged_parts(ctx, first, static_cast<uint32_t>(ball[i]))) return status;
    for (int32_t i = 1; i < ball.size(); ++i)
        if (const int status = mpp_local::copy_merged_part(ctx, first, static_cast<uint32_t>(ball[i]))) return status;
    return 0;
}
