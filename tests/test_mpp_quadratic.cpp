// Quadratic nodes: shared mid-edge nodes on the faces and CAD edges, straight
// nodes where no point is found (with their periodic images), centre nodes
// of quadrangles, wire mid nodes, periodic ids and alignment on the periodic
// models, the periodic map, the Newton projection and the position setter;
// the chordal refinement on the sphere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "postproc/mpp_p2.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_quadratic.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "support/mpp_quadratic_fixture.h"
#include "support/mpp_run.h"

namespace {

constexpr double pi = 3.141592653589793;

// Vertex ids start at 1 while the array starts at 0, so n has to be a real id and never 0. A node
// with both an edge and a face location fails the count test and is not straight; it takes a lone
// location of the straight kind.
bool is_straight(const mpp_context *ctx, uint32_t n)
{
    const mpp_vertex &v = ctx->vertices[n - 1];
    return v.location_count == 1 && ctx->vertex_locations[v.locations[0]].kind == MPP_LOCATION_STRAIGHT_NODE;
}

// The straight-node location's mark: 1.0 for a side on a CAD edge.
double straight_mark(const mpp_context *ctx, uint32_t n)
{
    // The first location is read without looking at its kind or at the location count, so the
    // answer has a meaning after is_straight has returned true for the same node.
    return ctx->vertex_locations[ctx->vertices[n - 1].locations[0]].exact_params[0];
}

using MppQuadratic = nvtest::mpp_quadratic_fixture;

// The expected count can be worked out by hand: 18 triangles have 54 sides, 12 of them on the
// boundary and seen once, the other 42 pairing up into 21 inner sides, which makes 33 nodes. If
// two neighbours each made a node for their common side, the vertex count would rise above that.
TEST_F(MppQuadratic, NeighboursShareTheNodeOfTheirSideAndBoundaryNodesLieOnTheirCurves)
{
    fill_square(3);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    // The snapshot has to be taken after the preparation and before the pass under test, because
    // it is the reference state that mpp_consistent receives afterwards.
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const int32_t corners = ctx->vertex_count;
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    EXPECT_TRUE(ctx->option_flags & MPP_QUADRATIC_READY);
    // One node per distinct side: 3 x 3 cells, 2 triangles each.
    std::set<std::pair<uint32_t, uint32_t>> sides;
    for (int32_t e = 0; e < ctx->element_count; ++e) {
        const mpp_element &el = ctx->elements[e];
        EXPECT_TRUE(el.flags & MPP_QUADRATIC_ELEMENT);
        for (int k = 0; k < 3; ++k) {
            // Neighbouring triangles walk their common side in opposite directions, so the count
            // below holds only if the key is the same for (a, b) and (b, a).
            sides.insert(nvtest::side_key(el.vertices[k], el.vertices[(k + 1) % 3]));
            // Each node in the window of its side, on the plane.
            const double *a = ctx->vertices[el.vertices[k] - 1].xyz, *b = ctx->vertices[el.vertices[(k + 1) % 3] - 1].xyz;
            const double *m = ctx->vertices[el.mid_nodes[k] - 1].xyz;
            // The ratio is 0.5 when the node is equally far from both ends, and moves towards 0 or
            // 1 as it slides to a or to b. Mid node k belongs to the side from corner k to corner
            // k + 1, the last side closing back to corner 0.
            const double r = vec3_dist(m, a) / (vec3_dist(m, a) + vec3_dist(m, b));
            EXPECT_NEAR(r, 0.5, 0.5 * MPP_MID_NODE_TOLERANCE);
            // The comparison is exact on purpose: the square lies in the plane z = 0, so the
            // surface evaluation has nothing to round.
            EXPECT_EQ(m[2], 0.0);
        }
    }
    // Corners and mid nodes share one vertex array, so the growth since the corners were counted
    // is the number of nodes made.
    EXPECT_EQ(ctx->vertex_count - corners, static_cast<int32_t>(sides.size()));
    // The nodes of the boundary sides lie on their CAD edge (an edge and a
    // face location each).
    int32_t boundary = 0;
    for (int32_t e = 0; e < ctx->edge_count; ++e) {
        // The node is looked up by the two end vertices of the mesh edge. As ids start at 1, 0 can
        // stand for no node and must be ruled out before it is used as an index.
        const uint32_t node = mpp_edge_mid_node(ctx, ctx->edges[e].vertices);
        ASSERT_NE(node, 0u);
        const mpp_vertex &v = ctx->vertices[node - 1];
        ASSERT_EQ(v.location_count, 2);
        EXPECT_EQ(ctx->vertex_locations[v.locations[0]].kind, MPP_LOCATION_EDGE);
        // The edge location comes first in the node's list and the face location second. The
        // entity must be the CAD edge under the mesh edge itself, not merely some CAD edge, which
        // would matter for a node near a corner of the square.
        EXPECT_EQ(ctx->vertex_locations[v.locations[0]].entity, ctx->edge_locations[ctx->edges[e].locations[0]].entity);
        ++boundary;
    }
    // Four sides of the square with three mesh edges each.
    EXPECT_EQ(boundary, 12);
}

TEST_F(MppQuadratic, ASideWithoutAPointOnTheSurfaceGetsAStraightNodeThatTheProjectionCounts)
{
    // A bump 50 high: the surface point between two vertices that straddle
    // it lies far beyond ten side lengths.
    norvane_cad *bump = nvtest::make_bump_square(context, 50.0);
    ASSERT_NE(bump, nullptr);
    norvane_cad_face *hill = nullptr;
    ASSERT_EQ(norvane_cad_get_face(bump, 1, &hill), 0);
    const uint32_t a = on_face(hill, 0.0, 0.5), b = on_face(hill, 1.0, 0.5), c = on_face(hill, 0.5, 0.0);
    // The order c, b, a runs counter-clockwise in the parameter plane, from (0.5, 0) to (1, 0.5)
    // to (0, 0.5). The side under test, from a to b, crosses the middle of the square at v = 0.5.
    element_on(hill, {c, b, a});
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    uint32_t node = 0;
    // The lookup goes by the end vertices, so the test does not depend on which local side of the
    // triangle a and b form.
    ASSERT_TRUE(mpp_find_mid_node(ctx, a, b, &node));
    ASSERT_TRUE(is_straight(ctx, node));
    EXPECT_EQ(straight_mark(ctx, node), 0.0);  // no mesh edge on a CAD edge
    const double *xa = ctx->vertices[a - 1].xyz, *xb = ctx->vertices[b - 1].xyz, *m = ctx->vertices[node - 1].xyz;
    // A straight node is the plain average of the two ends, coordinate by coordinate. With both
    // ends at the foot of the bump it stays far below the surface.
    for (int d = 0; d < 3; ++d) EXPECT_DOUBLE_EQ(m[d], 0.5 * (xa[d] + xb[d]));
    EXPECT_TRUE(ctx->vertices[node - 1].flags & MPP_QUADRATIC_NODE);
    int straight = 0;
    // The other two sides of the triangle may or may not have found a surface point, so the
    // straight nodes are counted rather than assumed to be one. The projection must then report
    // exactly this number as missing.
    for (int32_t v = 1; v <= ctx->vertex_count; ++v) straight += (ctx->vertices[v - 1].flags & MPP_QUADRATIC_NODE) && is_straight(ctx, v);
    mpp_projection_counts counts{};
    ASSERT_EQ(mpp_project_exact_geometry_counted(ctx, &counts), 0);
    EXPECT_EQ(counts.counts[MPP_MISSING_EXACT_HIGH_ORDER], static_cast<uint32_t>(straight));
    // A straight node is no CAD location: it is not reported off the geometry.
    EXPECT_FALSE(ctx->off_geometry_vertices && int_hash_find(ctx->off_geometry_vertices, static_cast<int32_t>(node)));
}

TEST_F(MppQuadratic, AQuadrangleGetsItsCentreOnTheSurfaceOrFailsThePass)
{
    const uint32_t a = on_face(face, 0, 0), b = on_face(face, 1, 0), c = on_face(face, 1, 1), d = on_face(face, 0, 1);
    // The corners are given counter-clockwise around the unit square, whose parameters and
    // coordinates agree in x and y. The centre is therefore expected at (0.5, 0.5).
    element_on(face, {a, b, c, d});
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    const mpp_element &q = ctx->elements[0];
    ASSERT_NE(q.centre_node, 0u);
    const mpp_vertex &g = ctx->vertices[q.centre_node - 1];
    EXPECT_NEAR(g.xyz[0], 0.5, 1e-12);
    EXPECT_NEAR(g.xyz[1], 0.5, 1e-12);
    // One location, on the face, shows that the centre was found on the surface; a straight centre
    // would also have one location but of another kind, so the kind is checked too.
    ASSERT_EQ(g.location_count, 1);
    EXPECT_EQ(ctx->vertex_locations[g.locations[0]].kind, MPP_LOCATION_FACE);
    EXPECT_TRUE(g.flags & MPP_QUADRATIC_NODE);
    // The check answers 0 for a valid quadratic element; the three outputs are optional here and
    // passed as null.
    EXPECT_EQ(mpp_element_p2_check(ctx, 1, nullptr, nullptr, nullptr), 0);
}

TEST_F(MppQuadratic, AQuadrangleOnAPolygonalFaceGetsStraightNodesAndAStraightCentre)
{
    const uint32_t a = add_vertex(0, 0), b = add_vertex(2, 0), c = add_vertex(2, 1), d = add_vertex(0, 1);
    // The vertices get polygonal locations instead of locations on a CAD face, and the element
    // likewise below, so every side and the centre have to take the straight fallback.
    for (uint32_t v : {a, b, c, d}) ASSERT_EQ(mpp_vertex_add_polygonal_location(ctx, v), 0);
    const uint32_t quad = add_element({a, b, c, d}, 1);
    ASSERT_EQ(mpp_element_add_polygonal_face_location(ctx, quad), 0);
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    const mpp_element &q = ctx->elements[quad - 1];
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(is_straight(ctx, q.mid_nodes[k])) << k;
    ASSERT_NE(q.centre_node, 0u);
    EXPECT_TRUE(is_straight(ctx, q.centre_node));
    // The centre is the mean of the corners (0, 0), (2, 0), (2, 1) and (0, 1), which gives (1,
    // 0.5). The rectangle is not a square, so swapped coordinates would show.
    EXPECT_DOUBLE_EQ(ctx->vertices[q.centre_node - 1].xyz[0], 1.0);
    EXPECT_DOUBLE_EQ(ctx->vertices[q.centre_node - 1].xyz[1], 0.5);
    EXPECT_EQ(mpp_element_p2_check(ctx, quad, nullptr, nullptr, nullptr), 0);
}

TEST_F(MppQuadratic, AQuadrangleWithoutAnyPointForItsCentreEndsTheNodePassWithMinusOne)
{
    // Four triangles around a quadrangle give it its mid nodes; the
    // quadrangle's own corner locations lie outside the face's range, where
    // no sample evaluates.
    const uint32_t a = on_face(face, 0.25, 0.25), b = on_face(face, 0.75, 0.25), c = on_face(face, 0.75, 0.75),
                   d = on_face(face, 0.25, 0.75);
    const uint32_t s = on_face(face, 0.5, 0.0), e = on_face(face, 1.0, 0.5), n = on_face(face, 0.5, 1.0),
                   w = on_face(face, 0.0, 0.5);
    // Each triangle holds one side of the quadrangle and two sides of its own, and no two
    // triangles share a side. That makes 4 x 3 = 12 distinct sides, the quadrangle's four among
    // them.
    element_on(face, {a, s, b});
    element_on(face, {b, e, c});
    element_on(face, {c, n, d});
    element_on(face, {d, w, a});
    const uint32_t quad = add_element({a, b, c, d}, 1);
    std::vector<uint32_t> outside;
    for (uint32_t v : {a, b, c, d}) {
        // Adding 5 moves the parameters to values between 5.25 and 5.75. The vertices keep their
        // coordinates and their first, valid location; the quadrangle alone refers to these extra
        // ones.
        const double uv[2] = {5.0 + ctx->vertices[v - 1].xyz[0], 5.0 + ctx->vertices[v - 1].xyz[1]};
        ASSERT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
        // A new location is appended, so its index is the last one in the array. It must be read
        // right after each call, before the next vertex adds another.
        outside.push_back(static_cast<uint32_t>(ctx->vertex_location_count - 1));
    }
    // A face location of an element names three corners, so the quadrangle needs two, one for each
    // half along the diagonal from a to c: (a, b, c) and (a, c, d).
    const uint32_t r0[3] = {outside[0], outside[1], outside[2]}, r1[3] = {outside[0], outside[2], outside[3]};
    ASSERT_EQ(mpp_element_add_face_location(ctx, quad, face, r0), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, quad, face, r1), 0);
    ASSERT_EQ(mpp_prepare_steps(ctx), 0);
    // The expected total is fixed before the pass runs: the 12 nodes of the triangles' sides and
    // no vertex for the centre, so the failed attempt must leave nothing behind.
    const int32_t vertices = ctx->vertex_count + 12;  // the triangles' nodes
    EXPECT_EQ(mpp_build_quadratic_nodes(ctx), -1);
    EXPECT_EQ(ctx->elements[quad - 1].centre_node, 0u);
    EXPECT_EQ(ctx->vertex_count, vertices);
    // The flag starts at 1 so that the 0 checked below proves that the call wrote it.
    int created = 1;
    // Called alone, the function returns 0 and tells through the flag that no centre was made,
    // while the whole pass answers the same quadrangle with -1. A caller has to look at both
    // values.
    EXPECT_EQ(mpp_create_quad_centre_node(ctx, quad, &created), 0);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(ctx->vertex_count, vertices);
}

using MppQuadraticPeriodic = nvtest::mpp_periodic_squares_fixture;

TEST_F(MppQuadraticPeriodic, ImageNodesShareTheirPeriodicIdAndFollowTheImageOfTheirNode)
{
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    // Spoil the second square's nodes a little, within the face.
    for (int k = 0; k < 3; ++k) {
        const uint32_t n = ctx->elements[2].mid_nodes[k];
        // The coordinates are moved without touching the locations. Without this shift the nodes
        // of the two squares could already match and the alignment would have nothing to prove.
        ctx->vertices[n - 1].xyz[0] += 0.01;
    }
    // The numbering runs before the alignment, the order that the run fixture further down also
    // keeps.
    ASSERT_EQ(mpp_number_periodic_nodes(ctx), 0);
    ASSERT_EQ(mpp_align_periodic_nodes(ctx), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    for (int pair = 0; pair < 2; ++pair) {
        // Elements 0 and 1 make up the first square, 2 and 3 the second. Partners are two apart
        // and list their corners in the same order, so mid node k of one matches mid node k of the
        // other.
        const mpp_element &s = ctx->elements[pair], &t = ctx->elements[pair + 2];
        for (int k = 0; k < 3; ++k) {
            const mpp_vertex &m = ctx->vertices[s.mid_nodes[k] - 1], &n = ctx->vertices[t.mid_nodes[k] - 1];
            EXPECT_NE(m.periodic_id, 0u);
            // The corners already use the ids 1 to 4, and a node with one of those would be taken
            // for an image of a corner.
            EXPECT_GT(m.periodic_id, 4u);
            EXPECT_EQ(m.periodic_id, n.periodic_id);
            // The translation by (2, 0, 0), up to the Newton tolerance (the
            // tiny edge length is 0 here: to rounding).
            EXPECT_NEAR(n.xyz[0], m.xyz[0] + 2.0, 1e-9);
            EXPECT_NEAR(n.xyz[1], m.xyz[1], 1e-9);
        }
    }
    // The shared diagonal's node is numbered once.
    EXPECT_EQ(ctx->max_vertex_periodic_id, 4 + 5);
}

TEST_F(MppQuadraticPeriodic, AStraightNodeStraightensItsImagesWithoutMakingNodesForSidesThatHaveNone)
{
    // Only the first square's elements have nodes when the side (0, 1) is
    // made straight: its image side gets no vertex.
    const int32_t before = ctx->vertex_count;
    int done = 0;
    // The last argument names the node to reuse. With 0 there is none, so a new vertex is made for
    // this side, which accounts for the single vertex added.
    ASSERT_EQ(mpp_place_straight_mid_node(ctx, first[0], first[1], 0.5, &done, 0), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(ctx->vertex_count, before + 1);
    // With both squares quadratic, straightening a node moves its image too.
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    // Mid node 1 lies between corners 1 and 2, the side at x = 1 in the first square and at x = 3
    // in the second.
    const uint32_t m = ctx->elements[0].mid_nodes[1], image = ctx->elements[2].mid_nodes[1];
    // If the node were straight already, the checks after the call would hold without the call
    // doing anything.
    ASSERT_FALSE(is_straight(ctx, m));
    // The image is pushed off its place by 0.3, so the value 0.5 checked at the end can come only
    // from the call having set it anew.
    ctx->vertices[image - 1].xyz[1] += 0.3;
    const int32_t vertices = ctx->vertex_count;
    // This time an existing node is passed, so it is moved in place: the vertex count must stay
    // the same and both locations must turn into the straight kind.
    ASSERT_EQ(mpp_place_straight_mid_node(ctx, first[1], first[2], 0.5, &done, m), 0);
    EXPECT_EQ(ctx->vertex_count, vertices);
    EXPECT_TRUE(is_straight(ctx, m));
    EXPECT_TRUE(is_straight(ctx, image));
    // The image side runs from (3, 0) to (3, 1), with its middle at (3, 0.5).
    EXPECT_DOUBLE_EQ(ctx->vertices[image - 1].xyz[0], 3.0);
    EXPECT_DOUBLE_EQ(ctx->vertices[image - 1].xyz[1], 0.5);
}

TEST_F(MppQuadraticPeriodic, TheImageListGrowsPastTheSmallerClass)
{
    // A third copy of the second square's corners 1 and 2 (ids 2 and 3)
    // and a fourth: each adds an image side of (first[1], first[2]).
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    // Each turn adds one triangle whose first two corners borrow the ids of first[1] and first[2].
    // The third corner gets none, so just the side from p to q becomes a further image.
    for (int copy = 0; copy < 3; ++copy) {
        const uint32_t p = on_face(right, 0.1 * copy, 0.2), q = on_face(right, 0.1 * copy + 0.05, 0.3),
                       r = on_face(right, 0.1 * copy, 0.4);
        ctx->vertices[p - 1].periodic_id = 2;
        ctx->vertices[q - 1].periodic_id = 3;
        const uint32_t el = element_on(right, {p, q, r});
        // The mid nodes are filled in by hand with a new vertex per side. Their ids must differ,
        // because the last check tells the images apart by their nodes.
        for (int k = 0; k < 3; ++k) ctx->elements[el - 1].mid_nodes[k] = add_vertex(0, 0, 0);
        const int32_t key_el = static_cast<int32_t>(el);
        for (uint32_t v : {p, q, r}) {
            const int32_t key = static_cast<int32_t>(v);
            // The triangles were added after the map from vertices to elements was filled, so each
            // corner is entered here with the element's id. An image side is of no use to the
            // collection if its element cannot be found.
            ASSERT_NE(multimap_insert(ctx->vertex_elements, &key, &key_el), 0);
        }
    }
    // The ready flag is taken back before the periodic maps are built again, since the maps made
    // earlier know nothing of the ids just assigned.
    ctx->option_flags &= ~static_cast<uint32_t>(MPP_PERIODIC_READY);
    ASSERT_EQ(mpp_build_periodic_maps(ctx), 0);
    int_array *list = int_array_new(3);
    ASSERT_NE(list, nullptr);
    const uint32_t m = ctx->elements[0].mid_nodes[1];
    ASSERT_EQ(mpp_collect_periodic_edge_images(ctx, first[1], first[2], m, list), 0);
    // The side itself, its image in the second square and the three copies.
    EXPECT_EQ(list->count, 3 * 5);
    std::set<int32_t> nodes;
    // The list is a flat run of records of three integers, with the node in the third place, so
    // the walk starts at index 2 and steps by 3. Five different nodes mean that no image was
    // entered twice.
    for (int32_t i = 2; i < list->count; i += 3) nodes.insert(list->data[i]);
    EXPECT_EQ(nodes.size(), 5u);
    int_array_free(list);
}

TEST_F(MppQuadraticPeriodic, ThePeriodicMapTakesTheFrameOfTheSourceOntoTheImage)
{
    double image[3];
    // The point is lifted 0.25 above the plane of the triangles, so the map is tested along the
    // normal as well as within the plane. From element 1 to element 3 it should simply gain 2 in
    // x.
    const double P[3] = {0.3, 0.7, 0.25};
    ASSERT_EQ(mpp_periodic_map_point(ctx, 1, 3, P, image), 0);
    EXPECT_NEAR(image[0], 2.3, 1e-14);
    EXPECT_NEAR(image[1], 0.7, 1e-14);
    EXPECT_NEAR(image[2], 0.25, 1e-14);
    // A rotation by 60 degrees about z: the second square turned.
    const double c = std::cos(pi / 3), s = std::sin(pi / 3);
    for (int k = 0; k < 4; ++k) {
        double *x = ctx->vertices[second[k] - 1].xyz;
        // Each corner is first moved back by 2 and then turned about the origin, so the expected
        // image is a pure rotation without a shift. With c = 0.5 and s = 0.866, P lands near
        // (-0.456, 0.610, 0.25).
        const double u = x[0] - 2.0, v = x[1];
        x[0] = c * u - s * v;
        x[1] = s * u + c * v;
    }
    ASSERT_EQ(mpp_periodic_map_point(ctx, 1, 3, P, image), 0);
    EXPECT_NEAR(image[0], c * 0.3 - s * 0.7, 1e-14);
    EXPECT_NEAR(image[1], s * 0.3 + c * 0.7, 1e-14);
    EXPECT_NEAR(image[2], 0.25, 1e-14);
    // A flat image triangle has no frame.
    std::copy(ctx->vertices[second[0] - 1].xyz, ctx->vertices[second[0] - 1].xyz + 3, ctx->vertices[second[1] - 1].xyz);
    EXPECT_EQ(mpp_periodic_map_point(ctx, 1, 3, P, image), -1);
}

TEST_F(MppQuadratic, TheNewtonProjectionReachesTheSurfaceAndMakesNoStepWithinTolerance)
{
    norvane_cad *bump = nvtest::make_bump_square(context, 0.3);
    norvane_cad_face *hill = nullptr;
    ASSERT_EQ(norvane_cad_get_face(bump, 1, &hill), 0);
    double uv[2] = {0.4, 0.4}, S[3], Su[3], Sv[3];
    ASSERT_EQ(norvane_cad_face_surface(hill, uv, S, Su, Sv, nullptr, nullptr, nullptr), 0);
    // The matrix has three rows for x, y and z and two columns, the derivatives by u and by v. It
    // is taken at the start point (0.4, 0.4), so the first step begins with matching derivatives.
    double J[6] = {Su[0], Sv[0], Su[1], Sv[1], Su[2], Sv[2]};
    const double target_uv[2] = {0.55, 0.47};
    double T[3];
    // The target is itself a point of the surface, so the exact answer is known: the iteration has
    // to come back to the parameters (0.55, 0.47).
    ASSERT_EQ(norvane_cad_face_surface(hill, target_uv, T, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    int count = 0;
    ASSERT_EQ(mpp_project_point_newton(uv, hill, T, J, 1e-10, &count), 0);
    EXPECT_LT(count, 20);
    EXPECT_NEAR(uv[0], 0.55, 1e-8);
    EXPECT_NEAR(uv[1], 0.47, 1e-8);
    // Starting within the tolerance: one evaluation, no step.
    double start[2] = {0.55, 0.47};
    ASSERT_EQ(mpp_project_point_newton(start, hill, T, J, 1e-6, &count), 0);
    EXPECT_EQ(count, 1);
    // The comparison is exact: even a tiny step would change the last digits, and a tolerance here
    // would hide it.
    EXPECT_EQ(start[0], 0.55);
    EXPECT_EQ(start[1], 0.47);
}

TEST_F(MppQuadratic, ThePositionSetterRefusesANodeOnACurve)
{
    fill_square(1);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
    const uint32_t boundary = mpp_edge_mid_node(ctx, ctx->edges[0].vertices);
    // Mid node 2 lies between corners 2 and 0. With one cell and two triangles this is the common
    // side, inside the face and bound to no curve.
    const uint32_t inner = ctx->elements[0].mid_nodes[2];  // the diagonal
    const double uv[2] = {0.4, 0.45}, xyz[3] = {0.4, 0.45, 0.0};
    EXPECT_EQ(mpp_set_vertex_position(ctx, boundary, uv, xyz), -1);
    ASSERT_EQ(mpp_set_vertex_position(ctx, inner, uv, xyz), 0);
    EXPECT_EQ(ctx->vertices[inner - 1].xyz[0], 0.4);
    // The setter has to write the coordinates and the parameters of the location together; if one
    // were left behind, the stored point and its place on the surface would disagree.
    EXPECT_EQ(ctx->vertex_locations[ctx->vertices[inner - 1].locations[0]].params[1], 0.45);
}

// ---- On the default path's meshes --------------------------------------------------------

struct MppQuadraticRun : nvtest::mpp_quadratic_run_fixture {
    void mesh(norvane_cad *cad, double h, const char *elements = nullptr) { mesh_quadratic(cad, h, elements); }
    // Builds the nodes and, for periodic meshes, numbers and aligns them in that order, checking
    // the mesh after every step so that a failure points to the step that caused it. An ASSERT in
    // here leaves this helper alone; the calling test still runs on.
    void nodes()
    {
        ASSERT_EQ(mpp_build_quadratic_nodes(ctx), 0);
        EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
        // The map may be null or empty on a model without periodic faces, and both cases skip the
        // periodic steps.
        if (ctx->periodic_vertices && ctx->periodic_vertices->keys->count > 0) {
            ASSERT_EQ(mpp_number_periodic_nodes(ctx), 0);
            EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
            ASSERT_EQ(mpp_align_periodic_nodes(ctx), 0);
            EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
        }
    }
};

TEST_F(MppQuadraticRun, WireEdgesGetMidNodesOnTheirWire)
{
    mesh(nvtest::make_wires(context), 0.1);
    nodes();
    int32_t wire_edges = 0;
    for (int32_t e = 0; e < ctx->edge_count; ++e) {
        const mpp_edge &edge = ctx->edges[e];
        // Edges on CAD faces carry other kinds of location and are passed over, as are edges with
        // several locations.
        if (edge.location_count != 1 || ctx->edge_locations[edge.locations[0]].kind != MPP_EDGE_ON_WIRE) continue;
        ++wire_edges;
        ASSERT_NE(edge.mid_node, 0u) << e + 1;
        const mpp_vertex &m = ctx->vertices[edge.mid_node - 1];
        EXPECT_TRUE(m.flags & MPP_QUADRATIC_NODE);
        ASSERT_EQ(m.location_count, 1);
        const mpp_vertex_location &l = ctx->vertex_locations[m.locations[0]];
        ASSERT_EQ(l.kind, MPP_LOCATION_WIRE);
        double p[3];
        // The curve is evaluated again at the stored parameter and compared with the stored
        // coordinates, so the test catches a node whose parameter and position do not belong
        // together.
        ASSERT_EQ(norvane_cad_wire_curve(static_cast<norvane_cad_wire *>(l.entity), l.params[0], p, nullptr, nullptr), 0);
        EXPECT_LT(vec3_dist(p, m.xyz), 1e-12);
        const double *a = ctx->vertices[edge.vertices[0] - 1].xyz, *b = ctx->vertices[edge.vertices[1] - 1].xyz;
        const double r = vec3_dist(m.xyz, a) / (vec3_dist(m.xyz, a) + vec3_dist(m.xyz, b));
        // The window from 0.33 to 0.67 allows for a curve on which the parameter does not advance
        // evenly with the length.
        EXPECT_NEAR(r, 0.5, 0.17);
    }
    // Without this the test would pass on a mesh in which the loop skipped every edge.
    EXPECT_GT(wire_edges, 20);
}

// The periodic models: the images of every periodic element's nodes share
// their ids and lie at the image of the source's nodes.
struct periodic_case {
    const char *model;
    double size;
    double angle;      // rotation about z (radians), 0 for none
    double shift[3];   // translation
};

struct MppQuadraticPeriodicModels : MppQuadraticRun, ::testing::WithParamInterface<periodic_case> {};

TEST_P(MppQuadraticPeriodicModels, ImageNodesShareOnePeriodicIdAndSitAtEachOthersImage)
{
    const periodic_case &c = GetParam();
    mesh(nvtest::find_model(c.model)->build(context, {}), c.size);
    nodes();
    // Applies the exact motion of the case, first the rotation about z and then the shift. For the
    // two squares, (0, 0.5, 0) goes to (2, 0.5, 0).
    auto image_of = [&](const double x[3], double out[3]) {
        const double cs = std::cos(c.angle), sn = std::sin(c.angle);
        out[0] = cs * x[0] - sn * x[1] + c.shift[0];
        out[1] = sn * x[0] + cs * x[1] + c.shift[1];
        out[2] = x[2] + c.shift[2];
    };
    int32_t pairs = 0;
    double worst = 0.0, corner_gap = 0.0;
    for (int32_t e = 1; e <= ctx->element_count; ++e) {
        const mpp_element &el = ctx->elements[e - 1];
        if (el.periodic_id == 0) continue;
        // The list of an element's partners contains the element itself, which is skipped.
        for (int32_t other : nvtest::mpp_values(ctx->periodic_elements, static_cast<uint32_t>(e))) {
            if (other == e) continue;
            const mpp_element &im = ctx->elements[other - 1];
            // Which of the two is the image: its corners sit at the image of
            // the other's.
            double x[3];
            image_of(ctx->vertices[el.vertices[0] - 1].xyz, x);
            bool forward = false;
            // A pair comes up twice, once from each side. In the squares a corner at x = 0 maps to
            // x = 2 and is found, while one at x = 2 maps to x = 4 and is not. All corners of the
            // partner are tried, since its numbering may start elsewhere.
            for (int k = 0; k < im.vertex_count; ++k) forward = forward || vec3_dist(x, ctx->vertices[im.vertices[k] - 1].xyz) < 1e-9;
            if (!forward) continue;
            for (int k = 0; k < el.vertex_count; ++k) {
                image_of(ctx->vertices[el.vertices[k] - 1].xyz, x);
                // The gap between the two corner meshes is measured apart from the nodes, because
                // it limits how well the nodes can agree.
                double nearest = 1e300;
                for (int j = 0; j < im.vertex_count; ++j) nearest = std::min(nearest, vec3_dist(x, ctx->vertices[im.vertices[j] - 1].xyz));
                corner_gap = std::max(corner_gap, nearest);
            }
            for (int k = 0; k < el.vertex_count; ++k) {
                const uint32_t m = el.mid_nodes[k];
                const mpp_vertex &node = ctx->vertices[m - 1];
                ASSERT_NE(node.periodic_id, 0u);
                // The image's node with the same id.
                const mpp_vertex *partner = nullptr;
                // The partner node is found by its id and not by its local index, so the test does
                // not rely on both elements listing their sides in the same order.
                for (int j = 0; j < im.vertex_count; ++j)
                    if (ctx->vertices[im.mid_nodes[j] - 1].periodic_id == node.periodic_id) partner = &ctx->vertices[im.mid_nodes[j] - 1];
                ASSERT_NE(partner, nullptr) << "element " << e << " node " << k;
                image_of(node.xyz, x);
                worst = std::max(worst, vec3_dist(x, partner->xyz));
                ++pairs;
            }
        }
    }
    EXPECT_GT(pairs, 10);
    // The nodes are as close to the exact image as the corners of the
    // elements (the meshes of the two faces agree to that much).
    EXPECT_LE(worst, corner_gap + 1e-9) << "corners off their image by " << corner_gap;
}

// One case is a pure shift and the other a pure turn, so each part of the motion is tested alone.
// The model name becomes part of the test name and has to be unique here.
INSTANTIATE_TEST_SUITE_P(Models, MppQuadraticPeriodicModels,
                         ::testing::Values(periodic_case{"periodic_squares", 0.25, 0.0, {2, 0, 0}},
                                           periodic_case{"sector_pair", 0.2, pi / 3, {0, 0, 0}}),
                         [](const ::testing::TestParamInfo<periodic_case> &i) { return std::string(i.param.model); });

// The distance of a point from the unit sphere.
double off_sphere(const double x[3]) { return std::fabs(vec3_norm(x) - 1.0); }

// The largest distance from the unit sphere of the centroids of the live
// triangles, and their number beyond e.
double worst_centroid(const mpp_context *ctx, double e, int32_t *beyond)
{
    double worst = 0.0;
    *beyond = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) {
        const mpp_element &el = ctx->elements[i];
        // Elements that are no longer live stay in the array and would distort both figures. Three
        // corners are read from each of the others, so the mesh must consist of triangles.
        if (!mpp_element_live(el)) continue;
        double g[3] = {0, 0, 0};
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) g[d] += ctx->vertices[el.vertices[k] - 1].xyz[d] / 3.0;
        const double dist = off_sphere(g);
        worst = std::max(worst, dist);
        *beyond += dist > e;
    }
    return worst;
}

TEST_F(MppQuadraticRun, TheChordalRefinementSplitsTheTrianglesFarFromTheSurfaceInTwoRoundsAtMost)
{
    mesh(nvtest::make_sphere(context), 0.5);
    // An equilateral triangle with sides of 0.5 and corners on the unit sphere has its centroid 1
    // - sqrt(1 - 0.25 / 3), about 0.043, below the surface. The limit of 0.01 therefore leaves the
    // first round plenty to split.
    const double e = 0.01;
    ctx->forced_chordal_error = e;
    int32_t before = 0, after = 0;
    const double worst_before = worst_centroid(ctx, e, &before);
    const int32_t vertices = ctx->vertex_count, elements = ctx->element_count;
    mpp_chordal_counts counts{};
    ASSERT_EQ(mpp_chordal_refinement_counted(ctx, &counts), 0);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    const double worst_after = worst_centroid(ctx, e, &after);
    EXPECT_GT(before, 0);
    // The pass and the helper above must apply the same measure, so the number of far triangles in
    // the first round has to equal the helper's count exactly.
    EXPECT_EQ(counts.far[0], before);
    EXPECT_LT(after, before);
    EXPECT_LE(counts.rounds, 2);
    EXPECT_GT(counts.splits, 0);
    // Each split brings exactly one new vertex, and no other step of the refinement may add any.
    EXPECT_EQ(ctx->vertex_count - vertices, counts.splits);
    // Every new vertex lies on the sphere.
    for (int32_t v = vertices + 1; v <= ctx->vertex_count; ++v) EXPECT_LT(off_sphere(ctx->vertices[v - 1].xyz), 1e-12);
    std::printf("[ figures  ] sphere h 0.5, forced chordal error %g: %d -> %d elements, %d rounds, centroids beyond it"
                " %d -> %d, largest centroid deviation %.4g -> %.4g\n",
                e, elements, ctx->element_count, counts.rounds, before, after, worst_before, worst_after);
    // A tiny error keeps finding far triangles: the second round is the last.
    ctx->forced_chordal_error = 1e-6;
    // This call starts from the mesh that the first one refined. A deviation of 1e-6 would need
    // sides near 0.0025, far out of reach in two rounds, so the limit on the rounds is what ends
    // it.
    ASSERT_EQ(mpp_chordal_refinement_counted(ctx, &counts), 0);
    EXPECT_EQ(counts.rounds, 2);
    EXPECT_GT(counts.far[1], 0);
}

TEST_F(MppQuadraticRun, TheChordalRefinementLeavesAMeshWithQuadranglesUntouched)
{
    mesh(nvtest::make_sphere(context), 0.5, "quad_dominant");
    // The mesh must really contain quadrangles, or an untouched mesh would say nothing about how
    // they are handled.
    ASSERT_TRUE(ctx->mode_flags & MPP_HAS_QUADS);
    ctx->forced_chordal_error = 1e-4;
    const int32_t vertices = ctx->vertex_count, elements = ctx->element_count;
    mpp_chordal_counts counts{};
    ASSERT_EQ(mpp_chordal_refinement_counted(ctx, &counts), 0);
    // The limit of 1e-4 is far below the deviation at this size, so zero rounds cannot be due to a
    // mesh that was already fine enough.
    EXPECT_EQ(counts.rounds, 0);
    EXPECT_EQ(ctx->vertex_count, vertices);
    EXPECT_EQ(ctx->element_count, elements);
}

TEST_F(MppQuadraticRun, NodesOnTheSphereLieOnItAndOnItsPoleSidesToo)
{
    mesh(nvtest::make_sphere(context), 0.3);
    nodes();
    double worst = 0.0;
    // Straight nodes are left out because they sit on the chord: for a side of 0.3 that is about
    // 0.011 inside the sphere, which would drown the tolerance of 1e-12.
    for (int32_t v = 1; v <= ctx->vertex_count; ++v)
        if ((ctx->vertices[v - 1].flags & MPP_QUADRATIC_NODE) && !is_straight(ctx, static_cast<uint32_t>(v)))
            worst = std::max(worst, off_sphere(ctx->vertices[v - 1].xyz));
    EXPECT_LT(worst, 1e-12);
}

}  // namespace
