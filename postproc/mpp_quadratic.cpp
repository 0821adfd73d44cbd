// The quadratic node pass: mid-edge nodes, straight nodes with their
// periodic images, quadrangle centre nodes and wire mid nodes.
#include "postproc/mpp_quadratic.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/vec3.h"
#include "norvane/alloc.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_split.h"

using mpp_detail::any_value;

namespace {

// Samples of the centre node search per uv triangle, in each direction.
constexpr int32_t MPP_CENTRE_SAMPLES = 4;

// The vertex location of v among the corner locations of e's first element
// location (its first two for a quadrangle); false when there is none (or
// the element is not on a CAD face).
bool corner_location_of(const mpp_context *ctx, const mpp_element &el, uint32_t v, uint32_t *location)
{
    // The cap by location_count keeps the loop inside the records the element has: a quadrangle
    // with a single record is searched in that one only, and an element with none returns false.
    const int records = std::min<int>(el.location_count, el.vertex_count == 4 ? 2 : 1);
    for (int r = 0; r < records; ++r) {
        const mpp_element_location &loc = ctx->element_locations[el.locations[r]];
        // Without face_info there are no parameters to work from, and the false sends
        // mpp_create_mid_edge_node to its straight node.
        if (!loc.face_info) return false;
        for (uint32_t index : loc.corner_locations)
            if (ctx->vertex_locations[index].vertex == v) {
                *location = index;
                return true;
            }
    }
    return false;
}

// Appends a cleared vertex (room reserved first); its id, 0 when memory ran out.
uint32_t append_vertex(mpp_context *ctx)
{
    // Ids start at 1 and index the array as id - 1, so 0 is free to mean failure.
    if (mpp_reserve_entities(ctx, 1, 0, 0)) return 0;
    ctx->vertices[ctx->vertex_count] = mpp_vertex{};
    return static_cast<uint32_t>(++ctx->vertex_count);
}

// Undoes append_vertex when a later step fails. It must run before anything else is appended,
// since it takes whatever vertex is last.
void drop_last_vertex(mpp_context *ctx)
{
    mpp_vertex_clear_locations(mpp_vertex_of(ctx, static_cast<uint32_t>(ctx->vertex_count)));
    --ctx->vertex_count;
}

// ---- Centre node search ---------------------------------------------------------------

struct centre_search {
    const mpp_context *ctx;
    uint32_t element;
    double G[3];
    bool found;
    double best_score;
    double best_d2;
    double best_uv[2];
    double best_xyz[3];
};

// Scores one sampled surface point as centre node. A point that passes the element check scores
// 1.0, any other its ratio. The return is 0 on every path, and the result stays in the
// centre_search.
int mpp_centre_node_candidate(const double *, norvane_cad_face *, const double uv[2], const double xyz[3], void *user_data)
{
    auto *s = static_cast<centre_search *>(user_data);
    const double d2 = vec3_dist2(xyz, s->G);
    // With a score of 1.0 in hand, a farther point is dropped before the costlier element check.
    if (s->found && s->best_score == 1.0 && d2 > s->best_d2) return 0;
    const mpp_element &el = s->ctx->elements[s->element - 1];
    mpp_p2_points p;
    p.n = 4;
    for (int k = 0; k < 4; ++k) {
        p.corners[k] = s->ctx->vertices[el.vertices[k] - 1].xyz;
        p.mids[k] = s->ctx->vertices[el.mid_nodes[k] - 1].xyz;
    }
    // The candidate is checked through its own coordinates, so no vertex is made until the search
    // has ended.
    p.centre = xyz;
    int corner = 0;
    double value = 0.0, ratio = 0.0;
    const double score = mpp_p2_points_check(s->ctx, p, &corner, &value, &ratio) == 0 ? 1.0 : ratio;
    // The score decides first and the distance only breaks ties. With 0.4 at d2 0.01 held, a point
    // with 0.6 at d2 0.09 replaces it. Equal score and distance keep the earlier point.
    if (!s->found || score > s->best_score || (score == s->best_score && d2 < s->best_d2)) {
        s->found = true;
        s->best_score = score;
        s->best_d2 = d2;
        std::copy(uv, uv + 2, s->best_uv);
        std::copy(xyz, xyz + 3, s->best_xyz);
    }
    return 0;
}

}  // namespace

int mpp_collect_periodic_edge_images(mpp_context *ctx, uint32_t a, uint32_t b, uint32_t m, int_array *list)
{
    auto add = [list](uint32_t c, uint32_t d, uint32_t n) {
        return int_array_append(list, static_cast<int32_t>(c)) && int_array_append(list, static_cast<int32_t>(d)) &&
               int_array_append(list, static_cast<int32_t>(n));
    };
    // The side itself is the first triple, even with m 0; mpp_place_straight_mid_node relies on
    // this to create the new vertex before it handles the images.
    if (!add(a, b, m)) return -5;
    const uint32_t pa = ctx->vertices[a - 1].periodic_id, pb = ctx->vertices[b - 1].periodic_id;
    if (pa == 0 || pb == 0 || !ctx->periodic_vertices) return 0;
    auto listed = [list](uint32_t n) {
        // Nodes are the third entry of each triple, at indices 2, 5, 8 and so on.
        for (int32_t i = 2; i < list->count; i += 3)
            if (static_cast<uint32_t>(list->data[i]) == n) return true;
        return false;
    };
    // Carries a failed append out of both nested walks, as the results of any_value are not used.
    bool failed = false;
    any_value(ctx->periodic_vertices, static_cast<int32_t>(a), [&](int32_t u) {
        if (static_cast<uint32_t>(u) == a || !mpp_vertex_live(ctx->vertices[u - 1])) return false;
        any_value(ctx->vertex_elements, u, [&](int32_t id) {
            const mpp_element &el = ctx->elements[id - 1];
            if (!mpp_element_live(el)) return false;
            for (int k = 0; k < el.vertex_count; ++k)
                if (el.vertices[k] == a || el.vertices[k] == b) return false;
            for (int k = 0; k < el.vertex_count; ++k) {
                const uint32_t c = el.vertices[k], d = el.vertices[(k + 1) % el.vertex_count];
                const uint32_t pc = ctx->vertices[c - 1].periodic_id, pd = ctx->vertices[d - 1].periodic_id;
                // An image element may run along its side in the other direction, so both pairings
                // of the periodic ids count. The triple keeps the element's own order.
                if (!((pc == pa && pd == pb) || (pc == pb && pd == pa))) continue;
                // An image side without a node gets one with its element.
                const uint32_t n = el.mid_nodes[k];
                // Two elements that share an image side also share its node, which would otherwise
                // be added once from each.
                if (n == 0 || listed(n)) continue;
                if (!add(c, d, n)) return failed = true;
            }
            return false;
        });
        return failed;
    });
    return failed ? -5 : 0;
}

// Collects the side and its images first, then places each node between its own two corners, so an
// image node follows its own side and not a mapped copy of this one.
int mpp_place_straight_mid_node(mpp_context *ctx, uint32_t a, uint32_t b, double t, int *done, uint32_t m)
{
    *done = 0;
    int_array *list = int_array_new(12);
    if (!list) return -5;
    int status = mpp_collect_periodic_edge_images(ctx, a, b, m, list);
    for (int32_t i = 0; i < list->count && !status; i += 3) {
        const uint32_t c = static_cast<uint32_t>(list->data[i]), d = static_cast<uint32_t>(list->data[i + 1]);
        uint32_t n = static_cast<uint32_t>(list->data[i + 2]);
        // Only the first triple can have node 0, since image sides without a node are not
        // collected. At most one vertex is appended, and it stays the context's last.
        const bool fresh = n == 0;
        if (fresh && !(n = append_vertex(ctx))) {
            status = -5;
            break;
        }
        // Taken after append_vertex, because reserving room may move the vertex array.
        mpp_vertex *node = mpp_vertex_of(ctx, n);
        const double *xc = ctx->vertices[c - 1].xyz, *xd = ctx->vertices[d - 1].xyz;
        // With t 0.5, corners at 2 and 6 give 2 + 0.5 * 4 = 4.
        for (int k = 0; k < 3; ++k) node->xyz[k] = xc[k] + t * (xd[k] - xc[k]);
        mpp_vertex_clear_locations(node);
        // The node has just been placed anew, so an old exact mark no longer holds, and the
        // projection pass would skip the vertex if it stayed.
        node->flags = (node->flags & ~MPP_EXACT_VERTEX) | MPP_QUADRATIC_NODE;
        const uint32_t side[2] = {c, d};
        status = mpp_vertex_add_straight_location(ctx, n, mpp_find_edge_on_cad_edge(ctx, side) ? 1.0 : 0.0);
        // Only a vertex made here is dropped; an image node is already in use by its elements.
        if (status && fresh) drop_last_vertex(ctx);
    }
    int_array_free(list);
    if (!status) *done = 1;
    return status;
}

int mpp_create_mid_edge_node(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double t, double tol,
                             int *created)
{
    *created = 0;
    const mpp_element &el = ctx->elements[e - 1];
    uint32_t locations[2];
    // The point on the geometry is tried only when both corners have a location in the element's
    // records. Status 0 with created still 0 means no point was found and leads to the straight
    // node.
    if (corner_location_of(ctx, el, a, &locations[0]) && corner_location_of(ctx, el, b, &locations[1])) {
        if (const int status = mpp_create_edge_point(ctx, e, a, b, locations, t, tol, created, 1)) return status;
        if (*created) return 0;
    }
    return mpp_place_straight_mid_node(ctx, a, b, t, created, 0);
}

// Needs all four mid nodes in place. Without them, or without a location, it returns 0 with
// created 0, which mpp_build_quadratic_nodes turns into -1.
int mpp_create_quad_centre_node(mpp_context *ctx, uint32_t e, int *created)
{
    *created = 0;
    const mpp_element &el = ctx->elements[e - 1];
    if (el.vertex_count != 4 || el.location_count < 1) return 0;
    centre_search s{};
    s.ctx = ctx;
    s.element = e;
    for (int k = 0; k < 4; ++k) {
        if (!el.mid_nodes[k]) return 0;
        const double *c = ctx->vertices[el.vertices[k] - 1].xyz, *m = ctx->vertices[el.mid_nodes[k] - 1].xyz;
        // The weights sum to 4/12 + 4/6 = 1. For a unit square with straight sides, x is 2/12 +
        // 2/6 = 0.5, the middle.
        for (int d = 0; d < 3; ++d) s.G[d] += c[d] / 12.0 + m[d] / 6.0;
    }
    const mpp_element_location &first = ctx->element_locations[el.locations[0]];
    // Room is reserved up front because the append_vertex results below are used without a test
    // for 0.
    if (mpp_reserve_entities(ctx, 1, 0, 0)) return -5;
    if (!first.face_info) {
        // No surface to sample: the node stays on the bilinear centre.
        const uint32_t node = append_vertex(ctx);
        std::copy(s.G, s.G + 3, ctx->vertices[node - 1].xyz);
        if (const int status = mpp_vertex_add_straight_location(ctx, node, 0.0)) {
            drop_last_vertex(ctx);
            return status;
        }
        ctx->elements[e - 1].centre_node = node;
        *created = 1;
        return 0;
    }
    // With one record the second index falls back to 0, which keeps it in range, and the search is
    // told to use one record.
    const uint32_t records[2] = {el.locations[0], el.locations[std::min<int>(1, el.location_count - 1)]};
    if (const int status = mpp_uv_sampling_search(ctx, 0, records, el.location_count > 1 ? 2 : 1, MPP_CENTRE_SAMPLES,
                                                  MPP_CENTRE_SAMPLES, mpp_centre_node_candidate, &s))
        return status;
    if (!s.found) return 0;
    const uint32_t node = append_vertex(ctx);
    std::copy(s.best_xyz, s.best_xyz + 3, ctx->vertices[node - 1].xyz);
    if (const int status = mpp_vertex_add_face_location(ctx, node, first.face_info->face, s.best_uv)) {
        drop_last_vertex(ctx);
        return status;
    }
    // Stored only once the location is in place, so a failure never leaves the element pointing at
    // a dropped vertex.
    ctx->elements[e - 1].centre_node = node;
    *created = 1;
    return 0;
}

// Goes through the elements in id order, sides before centre because the centre search reads the
// mid nodes, and then through the wire edges. The first failing status ends the run, and nodes
// made so far stay.
int mpp_build_quadratic_nodes(mpp_context *ctx)
{
    for (int32_t id = 1; id <= ctx->element_count; ++id) {
        if (!mpp_element_live(ctx->elements[id - 1])) continue;
        const int n = ctx->elements[id - 1].vertex_count;
        for (int k = 0; k < n; ++k) {
            const uint32_t a = ctx->elements[id - 1].vertices[k], b = ctx->elements[id - 1].vertices[(k + 1) % n];
            uint32_t node = 0;
            if (!mpp_find_mid_node(ctx, a, b, &node)) {
                int created = 0;
                if (const int status = mpp_create_mid_edge_node(ctx, static_cast<uint32_t>(id), a, b,
                                                                MPP_MID_NODE_RATIO, MPP_MID_NODE_TOLERANCE, &created))
                    return status;
                // Both ways of making a node leave it as the last vertex, so the count is its id.
                node = static_cast<uint32_t>(ctx->vertex_count);
                ctx->vertices[node - 1].flags |= MPP_QUADRATIC_NODE;
            }
            // Entry k belongs to the side from corner k to the next, so entry 3 of a quadrangle
            // closes the loop from corner 3 to corner 0.
            ctx->elements[id - 1].mid_nodes[k] = node;
        }
        if (n == 4) {
            int created = 0;
            if (const int status = mpp_create_quad_centre_node(ctx, static_cast<uint32_t>(id), &created)) return status;
            if (!created) return -1;
            ctx->vertices[ctx->elements[id - 1].centre_node - 1].flags |= MPP_QUADRATIC_NODE;
        }
        // Set once the element's nodes are all stored, so it does not count as quadratic while
        // some are still to come.
        ctx->elements[id - 1].flags |= MPP_QUADRATIC_ELEMENT;
    }
    ctx->option_flags |= MPP_QUADRATIC_READY;
    const int32_t edges = ctx->edge_count;
    for (int32_t id = 1; id <= edges; ++id) {
        const mpp_edge &e = ctx->edges[id - 1];
        if (!mpp_edge_live(e) || e.location_count != 1 || ctx->edge_locations[e.locations[0]].kind != MPP_EDGE_ON_WIRE)
            continue;
        int done = 0;
        if (const int status = mpp_split_point_on_wire(ctx, static_cast<uint32_t>(id), MPP_MID_NODE_RATIO,
                                                       MPP_MID_NODE_TOLERANCE, 0, &done))
            return status;
        // The edge is read again by id after the call. Without done there may be no mid node, and
        // id 0 would index before the array.
        if (done) ctx->vertices[ctx->edges[id - 1].mid_node - 1].flags |= MPP_QUADRATIC_NODE;
    }
    return 0;
}
