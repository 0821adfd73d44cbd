// Jacobian correction of quadratic elements: the node moves of the first
// correction, the straightening of the second, the quadrangle split and the
// final check.
#include "postproc/mpp_jacobian.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/hash.h"
#include "common/vec3.h"
#include "norvane/alloc.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_intersect.h"
#include "postproc/mpp_local.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_quadratic.h"
#include "suite/nv_memory.h"

using mpp_detail::any_value;

namespace {

// Rounds of the two corrections at most; the round from which an unchanged
// list length ends the first one.
constexpr int MPP_CORRECTION_ROUNDS = 11;
constexpr int MPP_STEADY_ROUND = 10;
constexpr int MPP_STRAIGHTEN_ROUNDS = 101;
// The walk of a node's window goes no farther than the uv triangles with a
// corner within this many side lengths of the middle of the node's side.
constexpr double MPP_WALK_REACH = 2.0;
// Sampling level and window factor of the first correction.
constexpr int32_t MPP_START_LEVEL = 2;
constexpr int32_t MPP_MAX_LEVEL = 10;
constexpr double MPP_START_FACTOR = 0.1;
// A node sits at this ratio between its side's ends.
constexpr double MPP_NODE_RATIO = 0.5;
// Element lists start with room for this share of the elements (at least 11).
constexpr double MPP_LIST_SHARE = 0.02;
constexpr int32_t MPP_LIST_MIN = 11;
// The straightened node set: buckets and entries, this share of the vertices (at least 11).
constexpr double MPP_STRAIGHTENED_SHARE = 0.01;

// Sampling density of a uv triangle side pair from its shortest 3D side d2
// against the node's side L2: the bounds (as shares of L2) and densities.
constexpr double density_bounds[3] = {0.64, 0.36, 0.0625};
constexpr int32_t densities[4] = {14, 8, 6, 4};

int32_t density(double d2, double L2, int32_t level)
{
    int i = 0;
    while (i < 3 && !(d2 > density_bounds[i] * L2)) ++i;
    return densities[i] * level;
}

bool is_straight(const mpp_context *ctx, uint32_t node)
{
    const mpp_vertex &v = ctx->vertices[node - 1];
    return v.location_count == 1 && ctx->vertex_locations[v.locations[0]].kind == MPP_LOCATION_STRAIGHT_NODE;
}

bool on_cad_edge(mpp_context *ctx, uint32_t a, uint32_t b)
{
    const uint32_t pair[2] = {a, b};
    return mpp_find_edge_on_cad_edge(ctx, pair) != 0;
}

const double *uv_of(const mpp_context *ctx, uint32_t location) { return ctx->vertex_locations[location].params; }
uint32_t owner(const mpp_context *ctx, uint32_t location) { return ctx->vertex_locations[location].vertex; }

// The position of vertex v among the corners of an element location, -1.
int corner_in(const mpp_context *ctx, const mpp_element_location &loc, uint32_t v)
{
    for (int k = 0; k < 3; ++k)
        if (owner(ctx, loc.corner_locations[k]) == v) return k;
    return -1;
}

// The element location of `element` (its first two for a quadrangle) on a
// face that holds both a and b, or -1.
int32_t record_with(const mpp_context *ctx, const mpp_element &el, uint32_t a, uint32_t b)
{
    const int records = std::min<int>(el.location_count, el.vertex_count == 4 ? 2 : 1);
    for (int r = 0; r < records; ++r) {
        const mpp_element_location &loc = ctx->element_locations[el.locations[r]];
        if (loc.face_info && corner_in(ctx, loc, a) >= 0 && corner_in(ctx, loc, b) >= 0)
            return static_cast<int32_t>(el.locations[r]);
    }
    return -1;
}

// The side of the element from corner c (its index) to the next corner or
// from the previous one.
int next_corner(const mpp_element &el, int i) { return (i + 1) % el.vertex_count; }
int previous_corner(const mpp_element &el, int i) { return (i + el.vertex_count - 1) % el.vertex_count; }

bool holds(const mpp_element &el, uint32_t v) { return mpp_local::corner_of(el, v) >= 0; }

// ---- Candidates of the sampling search --------------------------------------------------

// What the node search keeps of its best position.
struct best_position {
    bool found = false;
    bool good = false;      // valid, or failing elsewhere than at the corner
    double value = 0.0;     // the measure's value when not good
    bool in_window = false;
    double uv_d2 = 0.0;     // squared uv distance to the node's current uv
    double uv[2] = {0, 0};
    double xyz[3] = {0, 0, 0};
    norvane_cad_face *face = nullptr;
};

struct node_search {
    const mpp_context *ctx;
    uint32_t element;
    uint32_t node;
    const double *end1, *end2;
    double t, tol;
    double current_uv[2];
    double min_weights[3];
    best_position best;
};

// Scores a node position: good when the element is valid with the node
// there, else the value the measure reports (higher is better).  A good
// score ranks above any value, whatever the mesh's scale; a position that
// only moves the fold to another corner is not good.
int mpp_node_candidate(const double *barycentric, norvane_cad_face *face, const double uv[2], const double xyz[3],
                       void *user_data)
{
    auto *s = static_cast<node_search *>(user_data);
    const double d1 = vec3_dist2(xyz, s->end1), d2 = vec3_dist2(xyz, s->end2);
    if (!(d1 + d2 > 0.0)) return 0;
    const double r = d1 / (d1 + d2);
    const bool in = (1.0 - s->tol) * s->t <= r && r <= (1.0 + s->tol) * s->t;
    if (in && barycentric)
        for (int i = 0; i < 3; ++i) s->min_weights[i] = std::min(s->min_weights[i], barycentric[i]);
    best_position &b = s->best;
    if (b.found && !in) return 0;
    double value = 0.0;
    const bool good = !mpp_element_p2_check_with(s->ctx, s->element, s->node, xyz, nullptr, &value, nullptr);
    const double uv_d2 = (uv[0] - s->current_uv[0]) * (uv[0] - s->current_uv[0]) +
                         (uv[1] - s->current_uv[1]) * (uv[1] - s->current_uv[1]);
    bool better = !b.found || (in && !b.in_window);
    if (!better && in == b.in_window) {
        if (good != b.good)
            better = good;
        else if (!good && value != b.value)
            better = value > b.value;
        else
            better = uv_d2 < b.uv_d2;
    }
    if (!better) return 0;
    b.found = true;
    b.good = good;
    b.value = good ? 1.0 : value;
    b.in_window = in;
    b.uv_d2 = uv_d2;
    std::copy(uv, uv + 2, b.uv);
    std::copy(xyz, xyz + 3, b.xyz);
    b.face = face;
    return 0;
}

// The sampled point nearest to a target.
struct nearest_search {
    const double *target;
    bool found;
    double d2;
    double uv[2];
    double xyz[3];
    norvane_cad_face *face;
};

int mpp_nearest_candidate(const double *, norvane_cad_face *face, const double uv[2], const double xyz[3],
                          void *user_data)
{
    auto *s = static_cast<nearest_search *>(user_data);
    const double d2 = vec3_dist2(xyz, s->target);
    if (s->found && !(d2 < s->d2)) return 0;
    s->found = true;
    s->d2 = d2;
    std::copy(uv, uv + 2, s->uv);
    std::copy(xyz, xyz + 3, s->xyz);
    s->face = face;
    return 0;
}

// ---- Placing a moved node --------------------------------------------------------------

struct placement {
    uint32_t node;
    uint32_t element;
    uint32_t side[2];  // the node's side in its element
    double uv[2];
    double xyz[3];
    norvane_cad_face *face;
};

// The image of the moved node in image element e': the periodic map of the
// position, snapped to the nearest sampled point of e''s uv triangles and
// projected onto its face from there.  false when there is none (no frame,
// no sample, no node).  0 or a core status.
int image_placement(mpp_context *ctx, uint32_t e, uint32_t image, const placement &source, int32_t s1, int32_t s2,
                    placement *out, bool *found)
{
    *found = false;
    const mpp_element &el = ctx->elements[image - 1];
    const uint32_t pa = ctx->vertices[source.side[0] - 1].periodic_id, pb = ctx->vertices[source.side[1] - 1].periodic_id;
    int slot = -1;
    for (int k = 0; k < el.vertex_count && slot < 0; ++k) {
        const uint32_t p = ctx->vertices[el.vertices[k] - 1].periodic_id;
        const uint32_t q = ctx->vertices[el.vertices[next_corner(el, k)] - 1].periodic_id;
        if ((p == pa && q == pb) || (p == pb && q == pa)) slot = k;
    }
    if (slot < 0 || el.mid_nodes[slot] == 0 || el.mid_nodes[slot] == source.node) return 0;
    double target[3];
    if (mpp_periodic_map_point(ctx, e, image, source.xyz, target)) return 0;
    nearest_search near{};
    near.target = target;
    const int records = std::min<int>(el.location_count, el.vertex_count == 4 ? 2 : 1);
    if (const int status = mpp_uv_sampling_search(ctx, 0, el.locations, records, s1, s2, mpp_nearest_candidate, &near))
        return status;
    if (!near.found) return 0;
    double J[6], S[3], Su[3], Sv[3];
    if (const int status = norvane_cad_face_surface(near.face, near.uv, S, Su, Sv, nullptr, nullptr, nullptr))
        return status;
    for (int k = 0; k < 3; ++k) J[2 * k] = Su[k], J[2 * k + 1] = Sv[k];
    double uv[2] = {near.uv[0], near.uv[1]};
    int count = 0;
    const int status = mpp_project_point_newton(uv, near.face, target, J, ctx->tiny_edge_length, &count);
    if (status && status != -1) return status;
    if (!status && !norvane_cad_face_surface(near.face, uv, S, nullptr, nullptr, nullptr, nullptr, nullptr) &&
        vec3_dist2(S, target) < near.d2) {
        std::copy(uv, uv + 2, near.uv);
        std::copy(S, S + 3, near.xyz);
    }
    out->node = el.mid_nodes[slot];
    out->element = image;
    out->side[0] = el.vertices[slot];
    out->side[1] = el.vertices[next_corner(el, slot)];
    std::copy(near.uv, near.uv + 2, out->uv);
    std::copy(near.xyz, near.xyz + 3, out->xyz);
    out->face = near.face;
    *found = true;
    return 0;
}

// The placements of a moved node: itself, and with a periodic id every
// image element's node at the image of the position, each of those elements
// valid with its node there; *count 0 when one image cannot follow (then
// none moves).  0, -5 or a core status.
int mpp_place_node_images(mpp_context *ctx, uint32_t e, const placement &source, int32_t s1, int32_t s2,
                          nv_array<placement> *out)
{
    out->count = 0;
    if (!nv_array_push(out, source)) return -5;
    if (ctx->vertices[source.node - 1].periodic_id == 0 || !ctx->periodic_elements) return 0;
    int status = 0;
    bool cancelled = false;
    any_value(ctx->periodic_elements, static_cast<int32_t>(e), [&](int32_t image) {
        if (static_cast<uint32_t>(image) == e || !mpp_element_live(ctx->elements[image - 1])) return false;
        placement p{};
        bool found = false;
        if ((status = image_placement(ctx, e, static_cast<uint32_t>(image), source, s1, s2, &p, &found))) return true;
        if (!found) return false;
        if (mpp_element_p2_check_with(ctx, p.element, p.node, p.xyz, nullptr, nullptr, nullptr)) return cancelled = true;
        if (!nv_array_push(out, p)) status = -5;
        return status != 0;
    });
    if (cancelled) out->count = 0;
    return status;
}

// A straight node that moves onto the surface becomes a face node.
int to_face_node(mpp_context *ctx, uint32_t node, norvane_cad_face *face, const double uv[2])
{
    if (!is_straight(ctx, node)) return 0;
    mpp_vertex_clear_locations(mpp_vertex_of(ctx, node));
    return mpp_vertex_add_face_location(ctx, node, face, uv);
}

int apply_placements(mpp_context *ctx, mpp_jacobian_work *work, const nv_array<placement> &list, int32_t *largest)
{
    for (int32_t i = 0; i < list.count; ++i) {
        const placement &p = list.items[i];
        if (const int status = to_face_node(ctx, p.node, p.face, p.uv)) return status;
        if (ctx->vertices[p.node - 1].location_count != 1) return -1;
        if (const int status = mpp_set_vertex_position(ctx, p.node, p.uv, p.xyz)) return status;
        *largest = std::max(*largest, ++work->move_counts[p.node]);
        ctx->elements[p.element - 1].flags |= MPP_JACOBIAN_VALID;
        if (const int status = mpp_queue_element(ctx, work, p.element, 1, p.side)) return status;
    }
    return 0;
}

// ---- The walk of the first correction -----------------------------------------------------

// The node's state for its walk.
struct node_walk {
    uint32_t node;
    uint32_t ends[2];
    norvane_cad_face *face;
    int32_t s1 = 0, s2 = 0;  // densities of the last uv triangle
};

// Densities of the uv triangle of an element location against the node's
// side.  0 or a core status.
int triangle_densities(mpp_context *ctx, const mpp_element_location &loc, double L2, int32_t level, int32_t *s1,
                       int32_t *s2)
{
    double P[3][3];
    for (int k = 0; k < 3; ++k)
        if (const int status = norvane_cad_face_surface(loc.face_info->face, uv_of(ctx, loc.corner_locations[k]), P[k],
                                                        nullptr, nullptr, nullptr, nullptr, nullptr))
            return status;
    const double d01 = vec3_dist2(P[0], P[1]), d02 = vec3_dist2(P[0], P[2]), d12 = vec3_dist2(P[1], P[2]);
    *s1 = density(std::min(d01, d02), L2, level);
    *s2 = density(std::min(d01, d12), L2, level);
    return 0;
}

// Of the two ends of the entry side (corner indices i < j of the uv
// triangle), the one whose smallest in-window weight is smaller; on a tie
// p1 for the sides p0p1 and p1p2, p0 for p2p0.
int crossing_corner(const double weights[3], int i, int j)
{
    if (weights[i] < weights[j]) return i;
    if (weights[j] < weights[i]) return j;
    if (i == 0 && j == 2) return 0;
    return 1;
}

// Whether every corner of a uv triangle lies farther from the middle of the
// node's side than MPP_WALK_REACH side lengths.
bool beyond_reach(const mpp_context *ctx, const mpp_element_location &loc, const node_walk *w)
{
    const double *a = ctx->vertices[w->ends[0] - 1].xyz, *b = ctx->vertices[w->ends[1] - 1].xyz;
    const double middle[3] = {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])};
    const double reach2 = MPP_WALK_REACH * MPP_WALK_REACH * vec3_dist2(a, b);
    for (uint32_t l : loc.corner_locations)
        if (vec3_dist2(ctx->vertices[owner(ctx, l) - 1].xyz, middle) <= reach2) return false;
    return true;
}

// One direction of the walk, from uv triangle `location` of `element`
// entered through the side `entry` (the node's side at the start): each
// triangle is sampled; a good in-window best ends the walk with a move;
// otherwise the walk crosses the side opposite the entry side's end whose
// in-window weights got smallest.  at_margin tells whether the walk ended at
// a side with a margin (a curved CAD edge, whose outer strip the search
// covered).  0, -5 or a core status.
int walk_from(mpp_context *ctx, mpp_jacobian_work *work, node_search *s, node_walk *w, uint32_t element,
              int32_t location, nv_array<int32_t> *visited, bool *move, bool *at_margin)
{
    const double L2 = vec3_dist2(ctx->vertices[w->ends[0] - 1].xyz, ctx->vertices[w->ends[1] - 1].xyz);
    uint32_t entry[2] = {w->ends[0], w->ends[1]};
    for (;;) {
        if (!nv_array_push(visited, location)) return -5;
        const mpp_element_location &loc = ctx->element_locations[location];
        if (const int status = triangle_densities(ctx, loc, L2, work->level, &w->s1, &w->s2)) return status;
        std::fill(s->min_weights, s->min_weights + 3, 1.0);
        const uint32_t one = static_cast<uint32_t>(location);
        if (const int status = mpp_uv_sampling_search(ctx, 1, &one, 1, w->s1, w->s2, mpp_node_candidate, s))
            return status;
        if (s->best.found && s->best.good && s->best.in_window) {
            *move = true;
            return 0;
        }
        int i = corner_in(ctx, loc, entry[0]), j = corner_in(ctx, loc, entry[1]);
        if (i > j) std::swap(i, j);
        const int x = crossing_corner(s->min_weights, i, j);
        const int y = x == i ? j : i, z = 3 - i - j;
        const uint32_t cross[2] = {owner(ctx, loc.corner_locations[y]), owner(ctx, loc.corner_locations[z])};
        uint32_t neighbour = 0;
        int32_t next = -1;
        if (mpp_find_face_neighbour(ctx, w->face, element, cross[0], cross[1], &neighbour))
            next = record_with(ctx, ctx->elements[neighbour - 1], cross[0], cross[1]);
        if (next >= 0 && beyond_reach(ctx, ctx->element_locations[next], w)) {
            // Farther on the node would bend its side beyond any valid shape.
            return 0;
        }
        if (next < 0 || std::find(visited->items, visited->items + visited->count, next) != visited->items + visited->count) {
            const int k = (std::min(y, z) == 0 && std::max(y, z) == 2) ? 2 : std::min(y, z);
            *at_margin = *at_margin || loc.side_margins[k] != 0.0;
            return 0;
        }
        location = next;
        element = neighbour;
        entry[0] = cross[0];
        entry[1] = cross[1];
    }
}

// The walk of the node's window over the uv triangles: first from e's
// triangle of the node's side into e and beyond, then from the triangle
// across the node's side (the node may have to cross its own chord in uv).
// When neither direction moves the node, a good best found by a walk that
// ended at a side with a margin moves it.  0, -5 or a core status; *move
// true when the best moves.
int walk(mpp_context *ctx, mpp_jacobian_work *work, node_search *s, node_walk *w, uint32_t e, int32_t first,
         bool *move)
{
    *move = false;
    nv_array<int32_t> visited{};
    bool at_margin = false;
    int status = walk_from(ctx, work, s, w, e, first, &visited, move, &at_margin);
    uint32_t across = 0;
    if (!status && !*move && mpp_find_face_neighbour(ctx, w->face, e, w->ends[0], w->ends[1], &across)) {
        const int32_t other = record_with(ctx, ctx->elements[across - 1], w->ends[0], w->ends[1]);
        if (other >= 0 && std::find(visited.items, visited.items + visited.count, other) == visited.items + visited.count)
            status = walk_from(ctx, work, s, w, across, other, &visited, move, &at_margin);
    }
    if (!status && !*move) *move = at_margin && s->best.found && s->best.good;
    nv_array_free(&visited);
    return status;
}

}  // namespace

int mpp_jacobian_work_new(const mpp_context *ctx, mpp_jacobian_work **work)
{
    *work = nullptr;
    auto *w = nv_new_record<mpp_jacobian_work>();
    if (!w) return -5;
    w->vertex_count = ctx->vertex_count;
    w->element_count = ctx->element_count;
    const int32_t room = std::max(MPP_LIST_MIN, static_cast<int32_t>(MPP_LIST_SHARE * ctx->element_count));
    w->move_counts = static_cast<int32_t *>(norvane_calloc(static_cast<size_t>(w->vertex_count) + 1, sizeof(int32_t)));
    w->queued = static_cast<uint8_t *>(norvane_calloc(static_cast<size_t>(w->element_count) + 1, 1));
    w->values = static_cast<double *>(norvane_calloc(static_cast<size_t>(w->element_count) + 1, sizeof(double)));
    w->current = int_array_new(room);
    w->next = int_array_new(room);
    w->level = MPP_START_LEVEL;
    w->factor = MPP_START_FACTOR;
    if (!w->move_counts || !w->queued || !w->values || !w->current || !w->next) {
        mpp_jacobian_work_free(w);
        return -5;
    }
    *work = w;
    return 0;
}

void mpp_jacobian_work_free(mpp_jacobian_work *work)
{
    if (!work) return;
    norvane_free(work->move_counts);
    norvane_free(work->queued);
    norvane_free(work->values);
    int_array_free(work->current);
    int_array_free(work->next);
    norvane_free(work);
}

int mpp_collect_invalid_elements(mpp_context *ctx, mpp_jacobian_work *work)
{
    for (int32_t id = 1; id <= ctx->element_count && id <= work->element_count; ++id) {
        mpp_element &el = ctx->elements[id - 1];
        if (!mpp_element_live(el) || !(el.flags & MPP_QUADRATIC_ELEMENT)) continue;
        double value = 0.0;
        if (!mpp_element_p2_check(ctx, static_cast<uint32_t>(id), nullptr, &value, nullptr)) {
            work->values[id] = 1.0;
            el.flags |= MPP_JACOBIAN_VALID;
            continue;
        }
        if (!int_array_append(work->current, id)) return -5;
        work->values[id] = value;
        el.flags &= ~MPP_JACOBIAN_VALID;
    }
    return 0;
}

void mpp_jacobian_round_settings(mpp_jacobian_work *work, int round)
{
    if (round == 3 || round == 4) {
        work->factor = 0.2;
    } else if (round >= 5 && round <= 7) {
        work->factor = 0.3;
    } else if (round >= 8) {
        work->factor = 0.4;
        work->level = std::min(work->level + 2, MPP_MAX_LEVEL);
    }
}

int mpp_queue_element(mpp_context *ctx, mpp_jacobian_work *work, uint32_t element, int queue_it,
                      const uint32_t side[2])
{
    auto queue = [work](uint32_t id) {
        if (id > static_cast<uint32_t>(work->element_count) || work->queued[id]) return true;
        work->queued[id] = 1;
        return int_array_append(work->next, static_cast<int32_t>(id)) != 0;
    };
    if (queue_it && !queue(element)) return -5;
    if (!side) return 0;
    bool failed = false;
    any_value(ctx->vertex_elements, static_cast<int32_t>(side[0]), [&](int32_t id) {
        mpp_element &el = ctx->elements[id - 1];
        if (static_cast<uint32_t>(id) == element || !mpp_element_live(el) || mpp_local::side_of(el, side[0], side[1]) < 0)
            return false;
        if (!queue(static_cast<uint32_t>(id))) return failed = true;
        el.flags &= ~MPP_JACOBIAN_VALID;
        return false;
    });
    return failed ? -5 : 0;
}

void mpp_choose_corner_node(mpp_context *ctx, const mpp_jacobian_work *work, uint32_t c, uint32_t c_next,
                            uint32_t c_prev, uint32_t m_next, uint32_t m_prev, uint32_t *node, uint32_t ends[2])
{
    const bool next_fixed = on_cad_edge(ctx, c, c_next), prev_fixed = on_cad_edge(ctx, c_prev, c);
    bool take_next = true;
    if (next_fixed && prev_fixed) {
        *node = 0;
        return;
    }
    if (next_fixed || prev_fixed)
        take_next = !next_fixed;
    else
        take_next = work->move_counts[m_next] <= work->move_counts[m_prev];
    *node = take_next ? m_next : m_prev;
    ends[0] = take_next ? c : c_prev;
    ends[1] = take_next ? c_next : c;
}

int mpp_find_face_neighbour(mpp_context *ctx, const norvane_cad_face *face, uint32_t element, uint32_t a, uint32_t b,
                            uint32_t *neighbour)
{
    *neighbour = 0;
    any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        if (static_cast<uint32_t>(id) == element || !mpp_element_live(el) || el.location_count < 1) return false;
        if (!holds(el, a) || !holds(el, b)) return false;
        const mpp_element_location &loc = ctx->element_locations[el.locations[0]];
        if (!loc.face_info || loc.face_info->face != face) return false;
        *neighbour = static_cast<uint32_t>(id);
        return true;
    });
    return *neighbour != 0;
}

int mpp_correct_element_jacobian(mpp_context *ctx, mpp_jacobian_work *work, uint32_t e, int k, int *moved,
                                 int32_t *largest)
{
    *moved = 0;
    if (k == -1) return mpp_queue_element(ctx, work, e, 1, nullptr);
    const mpp_element &el = ctx->elements[e - 1];
    if (k < 1 || k > el.vertex_count) return -1;
    const int i = k - 1, n = next_corner(el, i), p = previous_corner(el, i);
    node_walk w{};
    mpp_choose_corner_node(ctx, work, el.vertices[i], el.vertices[n], el.vertices[p], el.mid_nodes[i], el.mid_nodes[p],
                           &w.node, w.ends);
    if (w.node == 0) return mpp_queue_element(ctx, work, e, 1, nullptr);
    const int32_t first = record_with(ctx, el, w.ends[0], w.ends[1]);
    if (first < 0) return mpp_queue_element(ctx, work, e, 1, nullptr);
    const mpp_element_location &loc = ctx->element_locations[first];
    w.face = loc.face_info->face;
    node_search s{};
    s.ctx = ctx;
    s.element = e;
    s.node = w.node;
    s.end1 = ctx->vertices[w.ends[0] - 1].xyz;
    s.end2 = ctx->vertices[w.ends[1] - 1].xyz;
    s.t = MPP_NODE_RATIO;
    s.tol = work->factor;
    // The node's uv on the face; a straight node stands at the middle of its
    // side's uv.
    const mpp_vertex &node = ctx->vertices[w.node - 1];
    const double *a = uv_of(ctx, loc.corner_locations[corner_in(ctx, loc, w.ends[0])]);
    const double *b = uv_of(ctx, loc.corner_locations[corner_in(ctx, loc, w.ends[1])]);
    s.current_uv[0] = 0.5 * (a[0] + b[0]);
    s.current_uv[1] = 0.5 * (a[1] + b[1]);
    for (int16_t l = 0; l < node.location_count; ++l) {
        const mpp_vertex_location &at = ctx->vertex_locations[node.locations[l]];
        if (at.kind == MPP_LOCATION_FACE && at.entity == w.face) std::copy(at.params, at.params + 2, s.current_uv);
    }
    bool move = false;
    if (const int status = walk(ctx, work, &s, &w, e, first, &move)) return status;
    if (move) {
        placement source{};
        source.node = w.node;
        source.element = e;
        source.side[0] = w.ends[0];
        source.side[1] = w.ends[1];
        std::copy(s.best.uv, s.best.uv + 2, source.uv);
        std::copy(s.best.xyz, s.best.xyz + 3, source.xyz);
        source.face = s.best.face;
        nv_array<placement> list{};
        int status = mpp_place_node_images(ctx, e, source, w.s1, w.s2, &list);
        if (!status && list.count > 0) status = apply_placements(ctx, work, list, largest);
        const bool placed = list.count > 0;
        nv_array_free(&list);
        if (status) return status;
        if (placed) {
            *moved = 1;
            return 0;
        }
    }
    ++work->move_counts[w.node];
    return mpp_queue_element(ctx, work, e, 1, nullptr);
}

int mpp_correct_jacobians(mpp_context *ctx) { return mpp_correct_jacobians_counted(ctx, nullptr); }

int mpp_correct_jacobians_counted(mpp_context *ctx, mpp_correction_counts *counts)
{
    mpp_correction_counts local{};
    mpp_correction_counts &c = counts ? *counts : local;
    c = mpp_correction_counts{};
    if (ctx->element_count == 0) return 0;
    if (const int status = mpp_compute_side_margins(ctx)) return status;
    mpp_jacobian_work *work = nullptr;
    if (const int status = mpp_jacobian_work_new(ctx, &work)) return status;
    int status = mpp_collect_invalid_elements(ctx, work);
    c.invalid_before = work->current->count;
    for (int round = 1; round <= MPP_CORRECTION_ROUNDS && !status && work->current->count > 0; ++round) {
        c.rounds = round;
        std::fill(work->queued, work->queued + work->element_count + 1, uint8_t{0});
        const int32_t length = work->current->count;
        for (int32_t i = 0; i < length && !status; ++i) {
            const uint32_t e = static_cast<uint32_t>(work->current->data[i]);
            int corner = 0;
            if (!mpp_element_p2_check(ctx, e, &corner, nullptr, nullptr)) {
                ctx->elements[e - 1].flags |= MPP_JACOBIAN_VALID;
                continue;
            }
            int moved = 0;
            int32_t largest = 0;
            status = mpp_correct_element_jacobian(ctx, work, e, corner, &moved, &largest);
            c.moved += moved;
        }
        work->current->count = 0;
        std::swap(work->current, work->next);
        mpp_jacobian_round_settings(work, round);
        if (round >= MPP_STEADY_ROUND && work->current->count == length) break;
    }
    mpp_jacobian_work_free(work);
    return status;
}

int mpp_straighten_element_nodes(mpp_context *ctx, mpp_jacobian_work *work, uint32_t e, int k, int *done,
                                 int32_t *count)
{
    *done = 0;
    if (k < 1 || k > ctx->elements[e - 1].vertex_count) return -1;
    if (const int status = mpp_queue_element(ctx, work, e, 1, nullptr)) return status;
    if (!ctx->straightened_nodes) {
        const int32_t size = std::max(MPP_LIST_MIN, static_cast<int32_t>(MPP_STRAIGHTENED_SHARE * ctx->vertex_count));
        if (!(ctx->straightened_nodes = int_hash_new(size, size))) return -5;
    }
    const mpp_element el = ctx->elements[e - 1];
    const int i = k - 1, n = next_corner(el, i), p = previous_corner(el, i);
    const int slots[2] = {i, p};
    for (int slot : slots) {
        const uint32_t node = el.mid_nodes[slot];
        if (node == 0 || is_straight(ctx, node)) continue;
        const uint32_t side[2] = {el.vertices[slot], el.vertices[slot == i ? n : i]};
        ++*count;
        int placed = 0;
        const int status = mpp_place_straight_mid_node(ctx, side[0], side[1], MPP_NODE_RATIO, &placed, node);
        if (status == -5) return status;
        if (status || !placed) return -1;
        if (!int_hash_insert(ctx->straightened_nodes, static_cast<int32_t>(node))) return -5;
        if (const int status = mpp_queue_element(ctx, work, e, 0, side)) return status;
        *done = 1;
    }
    return 0;
}

int mpp_straighten_jacobians(mpp_context *ctx)
{
    if (ctx->element_count == 0) return 0;
    mpp_jacobian_work *work = nullptr;
    if (const int status = mpp_jacobian_work_new(ctx, &work)) return status;
    int status = mpp_collect_invalid_elements(ctx, work);
    for (int round = 1; round <= MPP_STRAIGHTEN_ROUNDS && !status && work->current->count > 0; ++round) {
        std::fill(work->queued, work->queued + work->element_count + 1, uint8_t{0});
        for (int32_t i = 0; i < work->current->count && !status; ++i) {
            const uint32_t e = static_cast<uint32_t>(work->current->data[i]);
            int corner = 0;
            if (!mpp_element_p2_check(ctx, e, &corner, nullptr, nullptr)) {
                ctx->elements[e - 1].flags |= MPP_JACOBIAN_VALID;
                continue;
            }
            if (corner == -1) continue;
            int done = 0;
            int32_t count = 0;
            status = mpp_straighten_element_nodes(ctx, work, e, corner, &done, &count);
            ctx->mode_flags |= MPP_JACOBIAN_UNCORRECTED;
        }
        work->current->count = 0;
        std::swap(work->current, work->next);
    }
    mpp_jacobian_work_free(work);
    return status;
}

int mpp_list_invalid_jacobians(mpp_context *ctx)
{
    mpp_jacobian_work *work = nullptr;
    if (const int status = mpp_jacobian_work_new(ctx, &work)) return status;
    int status = mpp_collect_invalid_elements(ctx, work);
    if (!status && work->current->count > 0) {
        ctx->mode_flags |= MPP_JACOBIAN_LEFT;
        if (!ctx->invalid_jacobian_elements && !(ctx->invalid_jacobian_elements = int_array_new(work->current->count)))
            status = -5;
        for (int32_t i = 0; i < work->current->count && !status; ++i)
            if (!int_array_append(ctx->invalid_jacobian_elements, work->current->data[i])) status = -5;
    }
    mpp_jacobian_work_free(work);
    return status;
}

namespace {

// The corner triangles of a quadrangle on each diagonal: corners and nodes
// (0..3 the mid nodes, 4 the centre), the 0-2 diagonal's first.
constexpr int split_corners[4][3] = {{0, 1, 2}, {3, 0, 2}, {0, 1, 3}, {2, 3, 1}};
constexpr int split_nodes[4][3] = {{0, 1, 4}, {3, 4, 2}, {0, 4, 3}, {2, 4, 1}};

// Whether a live element other than `element` holds both a and b.
bool joined_elsewhere(mpp_context *ctx, uint32_t element, uint32_t a, uint32_t b)
{
    return any_value(ctx->vertex_elements, static_cast<int32_t>(a), [&](int32_t id) {
        const mpp_element &el = ctx->elements[id - 1];
        return static_cast<uint32_t>(id) != element && mpp_element_live(el) && holds(el, a) && holds(el, b);
    });
}

// Makes element `el` the corner triangle t of the quadrangle q (its corners,
// nodes and corner locations l, its first record rewritten; the quadrangle's
// second record dropped).
void become_corner_triangle(mpp_context *ctx, mpp_element *el, const mpp_element &q, const uint32_t l[4], int t)
{
    const uint32_t nodes[5] = {q.mid_nodes[0], q.mid_nodes[1], q.mid_nodes[2], q.mid_nodes[3], q.centre_node};
    for (int k = 0; k < 3; ++k) {
        el->vertices[k] = q.vertices[split_corners[t][k]];
        el->mid_nodes[k] = nodes[split_nodes[t][k]];
    }
    el->vertices[3] = el->mid_nodes[3] = el->centre_node = 0;
    el->vertex_count = 3;
    el->stamp = ctx->sweep_stamp;
    mpp_element_location &first = ctx->element_locations[el->locations[0]];
    if (first.kind == MPP_ELEMENT_ON_FACE && el->location_count >= 2) {
        for (int k = 0; k < 3; ++k) first.corner_locations[k] = l[split_corners[t][k]];
        std::fill(first.side_margins, first.side_margins + 3, 0.0);
        // The second record held the corners 0, 2, 3; later records (merged
        // ones) move up.
        for (int k = 2; k < el->location_count; ++k) el->locations[k - 1] = el->locations[k];
        --el->location_count;
        if (el->initial_location_count > 1) --el->initial_location_count;
    }
}

}  // namespace

int mpp_split_quad(mpp_context *ctx, uint32_t element)
{
    {
        const mpp_element &q = ctx->elements[element - 1];
        if (!mpp_element_live(q) || q.vertex_count != 4 || !(q.flags & MPP_QUADRATIC_ELEMENT)) return 0;
    }
    mpp_p2_points p;
    if (!mpp_p2_gather(ctx, element, 0, nullptr, &p) || mpp_p2_points_check(ctx, p, nullptr, nullptr, nullptr) == 0)
        return 0;
    const double *nodes[5] = {p.mids[0], p.mids[1], p.mids[2], p.mids[3], p.centre};
    double invalid[4];
    for (int t = 0; t < 4; ++t) {
        const double *c[3] = {p.corners[split_corners[t][0]], p.corners[split_corners[t][1]], p.corners[split_corners[t][2]]};
        const double *m[3] = {nodes[split_nodes[t][0]], nodes[split_nodes[t][1]], nodes[split_nodes[t][2]]};
        int corner = 0;
        double value = 0.0;
        invalid[t] = mpp_p2_triangle_check(ctx, c, m, &corner, &value, nullptr);
    }
    const double s02 = invalid[0] + invalid[1], s13 = invalid[2] + invalid[3];
    if (s02 == 0.0 && s13 == 0.0) return 0;
    // A diagonal whose corners another element already joins would give
    // their vertex pair a second side.
    const mpp_element &q0 = ctx->elements[element - 1];
    const bool open02 = !joined_elsewhere(ctx, element, q0.vertices[0], q0.vertices[2]);
    const bool open13 = !joined_elsewhere(ctx, element, q0.vertices[1], q0.vertices[3]);
    if (!open02 && !open13) return 0;
    const bool diagonal13 = open13 && (s13 <= s02 || !open02);
    if (mpp_reserve_entities(ctx, 0, 0, 1)) return -5;
    const uint32_t fresh = static_cast<uint32_t>(ctx->element_count + 1);
    ctx->elements[fresh - 1] = mpp_element{};
    ++ctx->element_count;
    if (const int status = mpp_element_copy_locations(ctx, fresh, element)) {
        mpp_element_free_locations(ctx, &ctx->elements[fresh - 1]);
        ctx->elements[fresh - 1] = mpp_element{};
        --ctx->element_count;
        return status;
    }
    const mpp_element q = ctx->elements[element - 1];
    mpp_element *quad = mpp_element_of(ctx, element), *other = mpp_element_of(ctx, fresh);
    other->location_count = q.location_count;
    other->initial_location_count = q.initial_location_count;
    for (uint16_t k = 0; k < other->location_count; ++k) ctx->element_locations[other->locations[k]].element = fresh;
    other->flags = q.flags;
    other->tag = q.tag;
    other->periodic_id = q.periodic_id;
    uint32_t l[4] = {0, 0, 0, 0};
    if (q.location_count >= 2 && ctx->element_locations[q.locations[0]].kind == MPP_ELEMENT_ON_FACE) {
        const mpp_element_location &r0 = ctx->element_locations[q.locations[0]], &r1 = ctx->element_locations[q.locations[1]];
        l[0] = r0.corner_locations[0], l[1] = r0.corner_locations[1], l[2] = r0.corner_locations[2];
        l[3] = r1.corner_locations[2];
    }
    become_corner_triangle(ctx, quad, q, l, diagonal13 ? 2 : 0);
    become_corner_triangle(ctx, other, q, l, diagonal13 ? 3 : 1);
    const int32_t leaving = static_cast<int32_t>(q.vertices[diagonal13 ? 2 : 3]), quad_id = static_cast<int32_t>(element);
    multimap_remove(ctx->vertex_elements, &leaving, &quad_id);
    const int32_t fresh_id = static_cast<int32_t>(fresh);
    for (int k = 0; k < 3; ++k) {
        const int32_t key = static_cast<int32_t>(other->vertices[k]);
        if (!multimap_insert(ctx->vertex_elements, &key, &fresh_id)) return -5;
    }
    for (uint32_t id : {element, fresh}) {
        mpp_element_quality(ctx, id);
        if (ctx->elements[id - 1].flags & MPP_NORMAL_VALID) mpp_element_normal(ctx, id);
    }
    ++ctx->quad_split_count;
    return 0;
}

int mpp_split_invalid_quads(mpp_context *ctx)
{
    const int32_t n = ctx->element_count;
    for (int32_t id = 1; id <= n; ++id)
        if (const int status = mpp_split_quad(ctx, static_cast<uint32_t>(id))) return status;
    return 0;
}
