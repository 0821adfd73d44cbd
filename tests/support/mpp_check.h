// A checker of the post-processing context, run after every operator in the
// operator tests: what every pass must leave consistent.
//
// - The adjacency maps list exactly the live elements and the live edges of
//   each live vertex.
// - Location lists are in range with the right owners; an edge location's
//   end location i is a location of end vertex i on the same curve; each
//   corner location of an element's first record (a quadrangle's first two)
//   is a location of its corner, on the record's face unless the element
//   has merged records; stored qualities and valid normals match a
//   recomputation.  Merged locations (beyond an entity's initial ones) are
//   shared with the entities merged together and keep their first owner;
//   the locations of a merged edge (one with location groups) span the
//   chain of edges it replaced, so their ends may be locations of the
//   vertices that the collapses removed.
// - Constrained vertices (level 2 or more) stay live and constrained edges
//   stay carried by live edges at their level (an edge whose ghost end the
//   ghost removal merged away goes with it; its other end stays); tags are
//   the input's tags or composites of them.
// - No side gains a third live element; no element repeats a corner or
//   names a vertex that is not live.
// - Once the quadratic nodes are built: every live quadratic element names
//   live quadratic nodes (a quadrangle its centre too), the elements of a
//   side share its node, and a node that is straight has that one location.
//
// Take the baseline before the operator (mpp_snapshot), check after it
// (mpp_consistent, an assertion result that lists the first problems).
#ifndef NORVANE_TESTS_SUPPORT_MPP_CHECK_H
#define NORVANE_TESTS_SUPPORT_MPP_CHECK_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/vec3.h"
#include "norvane/tags.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_internal.h"
#include "postproc/mpp_normals.h"
#include "postproc/mpp_prepare.h"

namespace nvtest {

// Compares what a context stores with what can be recomputed from its live records, and with a few
// facts noted before an operator ran. mpp_snapshot fills the baseline; mpp_consistent later passes
// the context through the mpp_check functions, which append messages to one shared mpp_problems
// instead of stopping at the first fault. Only the constraint and shape checks need the baseline.
// Vertex, edge and element ids count from 1, with the record at id - 1, while location indices
// count from 0. mpp_state_bytes stands apart: it flattens a context into bytes so that two states
// can be compared.
struct mpp_baseline {
    // An edge is remembered by its end vertices and level, not by its id, because mpp_carried
    // accepts a chain of other edges between the same ends.
    struct constrained_edge {
        uint32_t a, b, level;
    };
    std::set<uint32_t> constrained_vertices;
    std::vector<constrained_edge> constrained_edges;
    std::set<uint32_t> ghosts;  // vertices flagged MPP_DISCRETIZATION_END
    std::set<uint32_t> tags;
    // A side listed here is excused by mpp_check_shapes whatever its count is afterwards, so only
    // newly crowded sides are reported.
    std::set<std::pair<uint32_t, uint32_t>> crowded_sides;  // sides of three or more live elements
};

// The shape quality of the triangle abc: 4 sqrt(3) area / sum of squared
// sides (1 when equilateral), 0 when its sides are all of zero length.
inline double triangle_shape(const double a[3], const double b[3], const double c[3])
{
    double u[3], v[3], n[3];
    vec3_sub(b, a, u);
    vec3_sub(c, a, v);
    vec3_cross(u, v, n);
    const double squares = vec3_dist2(a, b) + vec3_dist2(b, c) + vec3_dist2(c, a);
    // The cross product's length is twice the area, hence the factor 0.5. A right triangle with
    // legs of 1 has |n| = 1 and squares = 1 + 2 + 1 = 4, which gives about 0.866. The test on
    // squares avoids dividing zero by zero.
    return squares > 0.0 ? 4.0 * std::sqrt(3.0) * 0.5 * vec3_norm(n) / squares : 0.0;
}

// Neighbouring elements may walk their common side in opposite directions; sorting the ends makes
// 7-3 and 3-7 the same key (3, 7).
inline std::pair<uint32_t, uint32_t> side_key(uint32_t a, uint32_t b) { return {std::min(a, b), std::max(a, b)}; }

// The live elements on each side.
inline std::map<std::pair<uint32_t, uint32_t>, int> side_counts(const mpp_context *ctx)
{
    std::map<std::pair<uint32_t, uint32_t>, int> sides;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        // The modulo closes the outline: for a triangle, k = 2 pairs corner 2 with corner 0. A
        // quadrangle's diagonal is not counted as a side.
        for (int k = 0; k < el.vertex_count; ++k) ++sides[side_key(el.vertices[k], el.vertices[(k + 1) % el.vertex_count])];
    }
    return sides;
}

// Must run before the operator under test. The baseline holds ids and tags by value and no
// pointers into the context, so it stays usable when the operator moves or removes records.
inline mpp_baseline mpp_snapshot(const mpp_context *ctx)
{
    mpp_baseline base;
    // Tag 0 is accepted even when no input entity carries it, so an untagged entity is not
    // reported as having an unknown tag.
    base.tags.insert(0);
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        if (!mpp_vertex_live(v)) continue;
        if (mpp_level(v.flags) >= 2) base.constrained_vertices.insert(static_cast<uint32_t>(i + 1));
        if (v.flags & MPP_DISCRETIZATION_END) base.ghosts.insert(static_cast<uint32_t>(i + 1));
        base.tags.insert(v.tag);
    }
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) continue;
        if (mpp_level(e.flags) >= 2) base.constrained_edges.push_back({e.vertices[0], e.vertices[1], mpp_level(e.flags)});
        base.tags.insert(e.tag);
    }
    for (int32_t i = 0; i < ctx->element_count; ++i)
        if (mpp_element_live(ctx->elements[i])) base.tags.insert(ctx->elements[i].tag);
    // Two elements on a side are the ordinary interior case; the third makes it crowded.
    // mpp_check_shapes uses the same limit.
    for (const auto &s : side_counts(ctx))
        if (s.second > 2) base.crowded_sides.insert(s.first);
    return base;
}

// Collects the messages of all checks in the order they are found; an empty list means that the
// context passed.
struct mpp_problems {
    std::vector<std::string> list;
    template <class... T>
    void add(T &&...parts)
    {
        // The parts may be of different types. The braced list below guarantees that they are
        // streamed from left to right, and the comma operator turns each insertion into a 0 for
        // the list.
        std::ostringstream out;
        (void)std::initializer_list<int>{((out << parts), 0)...};
        list.push_back(out.str());
    }
};

// Gathers the values stored under one key into a sorted set. Callers can therefore compare
// contents without regard to the map's internal order, but an id stored twice looks the same as
// one stored once.
inline std::set<int32_t> mpp_values(multimap *map, uint32_t key)
{
    std::set<int32_t> values;
    mpp_detail::any_value(map, static_cast<int32_t>(key), [&](int32_t v) {
        values.insert(v);
        // False tells the walk that this value does not settle the search, so it goes on to the
        // next one.
        return false;
    });
    return values;
}

// Rebuilds both maps from the live records and compares whole sets, so a missing id and a stale
// one are both caught.
inline void mpp_check_adjacency(const mpp_context *ctx, mpp_problems *p)
{
    // Without the maps there is nothing to compare, so one message replaces a report for each
    // vertex.
    if (!ctx->vertex_elements || !ctx->vertex_edges) {
        p->add("no adjacency maps");
        return;
    }
    std::map<uint32_t, std::set<int32_t>> elements, edges;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        for (int k = 0; k < el.vertex_count; ++k) elements[el.vertices[k]].insert(i + 1);
    }
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) continue;
        for (uint32_t v : e.vertices) edges[v].insert(i + 1);
    }
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        // Entries left under a removed vertex are not examined.
        if (!mpp_vertex_live(ctx->vertices[i])) continue;
        const uint32_t v = static_cast<uint32_t>(i + 1);
        // For a vertex that no live element uses, elements[v] creates an empty set, so the stored
        // list has to be empty as well.
        if (mpp_values(ctx->vertex_elements, v) != elements[v]) p->add("vertex ", v, ": vertex_elements differ");
        if (mpp_values(ctx->vertex_edges, v) != edges[v]) p->add("vertex ", v, ": vertex_edges differ");
    }
}

// Searches the vertex's own list and does not look at the owner kept in the location record. The
// vertex is an id from 1 and is not range-checked here.
inline bool mpp_vertex_has_location(const mpp_context *ctx, uint32_t vertex, uint32_t location)
{
    const mpp_vertex &v = ctx->vertices[vertex - 1];
    return std::find(v.locations, v.locations + v.location_count, location) != v.locations + v.location_count;
}

inline void mpp_check_vertex_locations(const mpp_context *ctx, mpp_problems *p)
{
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        const mpp_vertex &v = ctx->vertices[i];
        if (!mpp_vertex_live(v)) continue;
        if (v.location_count < 0 || v.location_count > v.location_capacity) p->add("vertex ", i + 1, ": list count");
        std::set<uint32_t> seen;
        for (int16_t k = 0; k < v.location_count; ++k) {
            const uint32_t l = v.locations[k];
            // Valid indices run from 0 to vertex_location_count - 1. A bad one is skipped after
            // the report because it would index the array below.
            if (l >= static_cast<uint32_t>(ctx->vertex_location_count)) {
                p->add("vertex ", i + 1, ": location ", l, " out of range");
                continue;
            }
            if (!seen.insert(l).second) p->add("vertex ", i + 1, ": location ", l, " listed twice");
            const mpp_vertex_location &loc = ctx->vertex_locations[l];
            // Ownership has no exception for merges here: each listed location must name this
            // vertex, whereas edges and elements are held to it for their initial locations only.
            if (loc.vertex != static_cast<uint32_t>(i + 1)) p->add("vertex ", i + 1, ": location ", l, " owned by ", loc.vertex);
            // This treats MPP_LOCATION_POLYGONAL as the highest kind value; anything above it is
            // reported.
            if (loc.kind > MPP_LOCATION_POLYGONAL) p->add("vertex ", i + 1, ": location kind ", int(loc.kind));
        }
    }
}

inline void mpp_check_edge_locations(const mpp_context *ctx, mpp_problems *p)
{
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) continue;
        for (uint16_t k = 0; k < e.location_count; ++k) {
            const uint32_t l = e.locations[k];
            if (l >= static_cast<uint32_t>(ctx->edge_location_count)) {
                p->add("edge ", i + 1, ": location ", l, " out of range");
                continue;
            }
            const mpp_edge_location &loc = ctx->edge_locations[l];
            if (k < e.initial_location_count && loc.edge != static_cast<uint32_t>(i + 1))
                p->add("edge ", i + 1, ": location ", l, " owned by ", loc.edge);
            // Location groups mark an edge that replaced a chain, and this loosens the rule on end
            // locations below.
            const bool merged = e.location_group_count > 0;
            // The ends must be of the kind that matches the curve: on a CAD edge for that edge
            // kind, on a wire for any other.
            const uint8_t curve_kind = loc.kind == MPP_EDGE_ON_CAD_EDGE ? MPP_LOCATION_EDGE : MPP_LOCATION_WIRE;
            for (int end = 0; end < 2; ++end) {
                const uint32_t vl = loc.end_locations[end];
                if (vl >= static_cast<uint32_t>(ctx->vertex_location_count)) {
                    p->add("edge ", i + 1, ": end location out of range");
                    continue;
                }
                const mpp_vertex_location &at = ctx->vertex_locations[vl];
                // The range of at.vertex is tested before it is used as an index, since an id of 0
                // would otherwise read in front of the array.
                const bool removed = merged && at.vertex >= 1 && at.vertex <= static_cast<uint32_t>(ctx->vertex_count) &&
                                     !mpp_vertex_live(ctx->vertices[at.vertex - 1]);
                // A merged edge may have the location at either of its end vertices, not just at
                // the one with the same index, but that vertex must still list it.
                const bool an_end = merged && (at.vertex == e.vertices[0] || at.vertex == e.vertices[1]) &&
                                    mpp_vertex_has_location(ctx, at.vertex, vl);
                // Take an edge with vertices 5 and 9. Unmerged, its end 1 must be a location
                // listed by 9, and one of vertex 5 is a problem. Merged, a location listed by 5
                // passes too, as does one whose vertex was removed.
                if (!removed && !an_end &&
                    (at.vertex != e.vertices[end] || !mpp_vertex_has_location(ctx, e.vertices[end], vl)))
                    p->add("edge ", i + 1, ": end ", end, " location ", vl, " not of vertex ", e.vertices[end]);
                // Merging loosens nothing here: both ends must lie on the same entity as the edge
                // location itself.
                if (at.kind != curve_kind || at.entity != loc.entity)
                    p->add("edge ", i + 1, ": end ", end, " location ", vl, " not on the edge's curve");
            }
        }
    }
}

inline void mpp_check_element_locations(const mpp_context *ctx, mpp_problems *p)
{
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        // A quadrangle has two records of its own, one for each of its two triangles; a triangle
        // has one. More than that means that records were merged in.
        const int base = el.vertex_count == 4 ? 2 : 1;
        const bool merged = el.location_count > base;
        for (uint16_t k = 0; k < el.location_count; ++k) {
            const uint32_t l = el.locations[k];
            if (l >= static_cast<uint32_t>(ctx->element_location_count)) {
                p->add("element ", i + 1, ": location ", l, " out of range");
                continue;
            }
            const mpp_element_location &loc = ctx->element_locations[l];
            if (k < el.initial_location_count && loc.element != static_cast<uint32_t>(i + 1))
                p->add("element ", i + 1, ": location ", l, " owned by ", loc.element);
            // Records on a polygonal face, and those past the element's own, have had their range
            // and ownership checked by now; their corners are not compared.
            if (loc.kind == MPP_ELEMENT_ON_POLYGONAL_FACE || k >= base) continue;
            // The face is read through face_info below, so a record without it is reported and
            // left.
            if (!loc.face_info) {
                p->add("element ", i + 1, ": face record missing");
                continue;
            }
            // The quadrangle is split along the diagonal from corner 0 to corner 2. Record 1
            // covers corners 0, 2 and 3, so its corner location 1 belongs to element corner 2. A
            // triangle uses the first row only.
            static const int corner_of[2][3] = {{0, 1, 2}, {0, 2, 3}};
            for (int c = 0; c < 3; ++c) {
                const uint32_t vl = loc.corner_locations[c];
                const uint32_t corner = el.vertices[corner_of[k][c]];
                // The range test comes first because vl indexes vertex_locations once this
                // condition has passed.
                if (vl >= static_cast<uint32_t>(ctx->vertex_location_count) || !mpp_vertex_has_location(ctx, corner, vl)) {
                    p->add("element ", i + 1, ": corner ", corner_of[k][c], " location ", vl, " not of vertex ", corner);
                    continue;
                }
                const mpp_vertex_location &at = ctx->vertex_locations[vl];
                // After a merge a corner may sit on another face than the first record's, so only
                // its place in the vertex's list is required then.
                if (!merged && (at.kind != MPP_LOCATION_FACE || at.entity != loc.face_info->face))
                    p->add("element ", i + 1, ": corner ", corner_of[k][c], " location ", vl, " not on the face");
            }
        }
    }
}

inline void mpp_check_measures(const mpp_context *ctx, mpp_problems *p)
{
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        // Shape quality is recomputed for triangles and quadrangles only; elements with another
        // corner count are passed over.
        if (!mpp_element_live(el) || (el.vertex_count != 3 && el.vertex_count != 4)) continue;
        const double *c[4];
        for (int k = 0; k < el.vertex_count; ++k) c[k] = ctx->vertices[el.vertices[k] - 1].xyz;
        const double q = el.vertex_count == 3 ? mpp_triangle_shape_quality(c[0], c[1], c[2])
                                              : mpp_quad_shape_quality(c[0], c[1], c[2], c[3]);
        // Stored qualities mean something only once MPP_QUALITY_READY is set; before that they are
        // not compared. A difference of up to 1e-6 is accepted.
        if ((ctx->option_flags & MPP_QUALITY_READY) && std::fabs(q - el.quality) > 1e-6)
            p->add("element ", i + 1, ": quality ", el.quality, " stored, ", q, " now");
        if (!(el.flags & MPP_NORMAL_VALID)) continue;
        double n[3];
        // A quadrangle's normal is taken from its first three corners, so moving only the fourth
        // does not make the stored one stale.
        const int valid = mpp_triangle_unit_normal(c[0], c[1], c[2], n);
        double gap = 0.0;
        // The gap is the largest difference in a single component: stored (0, 0, 1) against a
        // current (0, 0.001, 0.9999995) gives 0.001, far above the limit of 1e-9.
        for (int d = 0; d < 3; ++d) gap = std::max(gap, std::fabs(n[d] - el.normal[d]));
        if (!valid || gap > 1e-9) p->add("element ", i + 1, ": stored normal is stale");
    }
}

// Whether live edges of level `level` or more join a and b.
inline bool mpp_carried(const mpp_context *ctx, uint32_t a, uint32_t b, uint32_t level)
{
    // Vertices are marked when they are pushed, so each enters the front at most once and the walk
    // ends even on closed loops. If a equals b the answer is true at once.
    std::set<uint32_t> seen = {a};
    std::vector<uint32_t> front = {a};
    while (!front.empty()) {
        const uint32_t v = front.back();
        front.pop_back();
        if (v == b) return true;
        for (int32_t id : mpp_values(ctx->vertex_edges, v)) {
            const mpp_edge &e = ctx->edges[id - 1];
            // Each edge on the way must reach the level itself. If edge 4-8 of level 2 was split
            // at vertex 20, both 4-20 and 20-8 need level 2 or more; one weaker half breaks the
            // chain.
            if (!mpp_edge_live(e) || mpp_level(e.flags) < level) continue;
            const uint32_t w = e.vertices[0] == v ? e.vertices[1] : e.vertices[0];
            if (seen.insert(w).second) front.push_back(w);
        }
    }
    return false;
}

// A tag is known if the baseline has it, or if it is a composite whose base tags are all in the
// baseline. With 3 and 5 in the baseline, a composite of 3 and 5 passes, and one of 3 and 7 does
// not.
inline bool mpp_tag_known(const mpp_context *ctx, const mpp_baseline &base, uint32_t tag)
{
    if (base.tags.count(tag)) return true;
    if (!ctx->tag_system) return false;
    int32_t composite = 0, count = 0;
    const int32_t t = static_cast<int32_t>(tag);
    // A nonzero return means that the query failed, and the tag then counts as unknown.
    if (norvane_tag_system_is_composite_tag(ctx->tag_system, t, &composite) || !composite) return false;
    // A composite with no base tags is refused here; the loop below would accept an empty list.
    if (norvane_tag_system_get_base_tag_count(ctx->tag_system, t, &count) || count < 1) return false;
    std::vector<int32_t> tags(static_cast<size_t>(count));
    if (norvane_tag_system_get_base_tags(ctx->tag_system, t, tags.data())) return false;
    for (int32_t b : tags)
        if (!base.tags.count(static_cast<uint32_t>(b))) return false;
    return true;
}

inline void mpp_check_constraints(const mpp_context *ctx, const mpp_baseline &base, mpp_problems *p)
{
    for (uint32_t v : base.constrained_vertices)
        if (v > static_cast<uint32_t>(ctx->vertex_count) || !mpp_vertex_live(ctx->vertices[v - 1]))
            p->add("constrained vertex ", v, " lost");
    // Holds only for a vertex that was flagged as a discretization end in the baseline and is gone
    // now. A ghost that is still live is treated like any other vertex.
    auto removed_ghost = [&](uint32_t v) { return base.ghosts.count(v) && !mpp_vertex_live(ctx->vertices[v - 1]); };
    for (const auto &e : base.constrained_edges) {
        const bool ghost_a = removed_ghost(e.a), ghost_b = removed_ghost(e.b);
        // With an end gone, no chain can join the two ids, so the search is replaced by a test
        // that each end which is not a removed ghost is live. If both were ghosts and both are
        // gone, nothing is reported.
        if (ghost_a || ghost_b) {
            // The ghost went into its neighbour with the segment between them.
            if ((!ghost_a && !mpp_vertex_live(ctx->vertices[e.a - 1])) || (!ghost_b && !mpp_vertex_live(ctx->vertices[e.b - 1])))
                p->add("constrained edge ", e.a, "-", e.b, " lost both ends");
            continue;
        }
        // The baseline level is a minimum: edges that were raised to a higher level still carry
        // the constraint.
        if (!mpp_carried(ctx, e.a, e.b, e.level)) p->add("constrained edge ", e.a, "-", e.b, " no longer carried");
    }
    for (int32_t i = 0; i < ctx->vertex_count; ++i)
        if (mpp_vertex_live(ctx->vertices[i]) && !mpp_tag_known(ctx, base, ctx->vertices[i].tag))
            p->add("vertex ", i + 1, ": unknown tag ", ctx->vertices[i].tag);
    for (int32_t i = 0; i < ctx->edge_count; ++i)
        if (mpp_edge_live(ctx->edges[i]) && !mpp_tag_known(ctx, base, ctx->edges[i].tag))
            p->add("edge ", i + 1, ": unknown tag ", ctx->edges[i].tag);
    for (int32_t i = 0; i < ctx->element_count; ++i)
        if (mpp_element_live(ctx->elements[i]) && !mpp_tag_known(ctx, base, ctx->elements[i].tag))
            p->add("element ", i + 1, ": unknown tag ", ctx->elements[i].tag);
}

inline void mpp_check_shapes(const mpp_context *ctx, const mpp_baseline &base, mpp_problems *p)
{
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el)) continue;
        std::set<uint32_t> corners;
        for (int k = 0; k < el.vertex_count; ++k) {
            const uint32_t v = el.vertices[k];
            // Zero and ids that are too large are caught first, because v - 1 is then used as an
            // index.
            if (v == 0 || v > static_cast<uint32_t>(ctx->vertex_count) || !mpp_vertex_live(ctx->vertices[v - 1]))
                p->add("element ", i + 1, ": corner ", k, " is no live vertex");
            corners.insert(v);
        }
        // The set drops duplicates: a triangle with corners 4, 4 and 9 leaves two entries against
        // a vertex_count of 3.
        if (static_cast<int>(corners.size()) != el.vertex_count) p->add("element ", i + 1, ": repeats a corner");
    }
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (!mpp_edge_live(e)) continue;
        for (uint32_t v : e.vertices)
            if (v == 0 || v > static_cast<uint32_t>(ctx->vertex_count) || !mpp_vertex_live(ctx->vertices[v - 1]))
                p->add("edge ", i + 1, ": end is no live vertex");
    }
    for (const auto &s : side_counts(ctx))
        if (s.second > 2 && !base.crowded_sides.count(s.first))
            p->add("side ", s.first.first, "-", s.first.second, " has ", s.second, " live elements");
}

// Every byte an operator may change: the counts, the entity records, their
// location lists and groups, the location arrays and the adjacency of every
// vertex.  A refused operation must leave it as it was.
inline std::vector<unsigned char> mpp_state_bytes(const mpp_context *ctx)
{
    std::vector<unsigned char> bytes;
    auto add = [&](const void *p, size_t n) {
        const auto *c = static_cast<const unsigned char *>(p);
        bytes.insert(bytes.end(), c, c + n);
    };
    // The counts come first, so two states with different numbers of entities differ from the
    // start. Everything after them follows in a fixed order, which makes the results of two calls
    // comparable byte by byte.
    const int32_t counts[6] = {ctx->vertex_count, ctx->edge_count, ctx->element_count, ctx->vertex_location_count,
                               ctx->edge_location_count, ctx->element_location_count};
    add(counts, sizeof counts);
    // Removed records are written out too, unlike in the checks above, so a change to a dead
    // entity also shows.
    for (int32_t i = 0; i < ctx->vertex_count; ++i) {
        // The record is copied so that its pointer can be cleared without touching the context;
        // the list it points to is added by content.
        mpp_vertex v = ctx->vertices[i];
        add(v.locations, sizeof(uint32_t) * static_cast<size_t>(v.location_count));
        v.locations = nullptr;  // the list's address may change with its capacity
        add(&v, sizeof v);
        // mpp_values returns sorted ids, so a map that merely reordered its entries gives the same
        // bytes.
        for (int32_t id : mpp_values(ctx->vertex_elements, static_cast<uint32_t>(i + 1))) add(&id, sizeof id);
        for (int32_t id : mpp_values(ctx->vertex_edges, static_cast<uint32_t>(i + 1))) add(&id, sizeof id);
    }
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        mpp_edge e = ctx->edges[i];
        add(e.locations, sizeof(uint32_t) * e.location_count);
        add(e.location_groups, sizeof(uint32_t) * e.location_group_count);
        e.locations = e.location_groups = nullptr;
        add(&e, sizeof e);
    }
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        mpp_element el = ctx->elements[i];
        add(el.locations, sizeof(uint32_t) * el.location_count);
        el.locations = nullptr;
        add(&el, sizeof el);
    }
    // Only the used part of each location array is added; spare capacity behind the count does not
    // matter.
    add(ctx->vertex_locations, sizeof(mpp_vertex_location) * static_cast<size_t>(ctx->vertex_location_count));
    add(ctx->edge_locations, sizeof(mpp_edge_location) * static_cast<size_t>(ctx->edge_location_count));
    add(ctx->element_locations, sizeof(mpp_element_location) * static_cast<size_t>(ctx->element_location_count));
    return bytes;
}

inline void mpp_check_quadratic(const mpp_context *ctx, mpp_problems *p)
{
    // Before the quadratic nodes are built there is nothing to hold them to, so the check passes
    // without a message.
    if (!(ctx->option_flags & MPP_QUADRATIC_READY)) return;
    // A node is a vertex record that carries the MPP_QUADRATIC_NODE flag. An id of 0 fails the
    // first test, which also keeps n - 1 from wrapping round.
    auto live_node = [ctx](uint32_t n) {
        return n != 0 && n <= static_cast<uint32_t>(ctx->vertex_count) && mpp_vertex_live(ctx->vertices[n - 1]) &&
               (ctx->vertices[n - 1].flags & MPP_QUADRATIC_NODE);
    };
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> side_nodes;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        if (!mpp_element_live(el) || !(el.flags & MPP_QUADRATIC_ELEMENT)) continue;
        for (int k = 0; k < el.vertex_count; ++k) {
            // Mid node k belongs to the side from corner k to corner k + 1, with the last side
            // leading back to corner 0.
            const uint32_t n = el.mid_nodes[k];
            if (!live_node(n)) {
                p->add("element ", i + 1, ": mid node ", k, " (", n, ") is no live quadratic node");
                continue;
            }
            const auto key = side_key(el.vertices[k], el.vertices[(k + 1) % el.vertex_count]);
            // The first element to reach a side records its node, and emplace leaves that entry
            // alone afterwards. If one element has node 41 on side 3-7 and its neighbour has 52,
            // the second visit reports both.
            const auto found = side_nodes.emplace(key, n);
            if (!found.second && found.first->second != n)
                p->add("side ", key.first, "-", key.second, ": nodes ", found.first->second, " and ", n);
            const mpp_vertex &v = ctx->vertices[n - 1];
            // A straight location has to be the node's only one, so finding one in a longer list
            // is a problem. A node shared by several elements is examined, and may be reported,
            // once for each.
            for (int16_t l = 0; l < v.location_count; ++l)
                if (ctx->vertex_locations[v.locations[l]].kind == MPP_LOCATION_STRAIGHT_NODE && v.location_count != 1)
                    p->add("node ", n, ": a straight location among others");
        }
        if (el.vertex_count == 4 && !live_node(el.centre_node)) p->add("element ", i + 1, ": no live centre node");
    }
}

// The checks only read the context, so this can be called after each operator in a sequence. The
// baseline has to come from the same context.
inline ::testing::AssertionResult mpp_consistent(const mpp_context *ctx, const mpp_baseline &base)
{
    mpp_problems p;
    mpp_check_adjacency(ctx, &p);
    mpp_check_vertex_locations(ctx, &p);
    mpp_check_edge_locations(ctx, &p);
    mpp_check_element_locations(ctx, &p);
    mpp_check_measures(ctx, &p);
    mpp_check_constraints(ctx, base, &p);
    mpp_check_shapes(ctx, base, &p);
    mpp_check_quadratic(ctx, &p);
    if (p.list.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    result << p.list.size() << " problems:";
    // At most twelve messages are printed to keep the output readable; the number in front is the
    // full count.
    for (size_t i = 0; i < p.list.size() && i < 12; ++i) result << "\n  " << p.list[i];
    return result;
}

}  // namespace nvtest

#endif
