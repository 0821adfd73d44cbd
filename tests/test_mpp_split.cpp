// The edge split with projection and the surface midpoint search: sides
// split on the face and on CAD edges (with the mesh edge), the ratio window
// and its fallback, the distance rejection, the fold refusal, the sides that
// are not split (constrained, seams, quadrangles, polygonal faces), sides on
// two CAD edges, new points on the geometry of the default path's models,
// the wire split, the edge points that touch no element, memory failures;
// the midpoint search near the sphere's pole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/vec3.h"
#include "norvane/cad.h"
#include "postproc/mpp_midpoint.h"
#include "postproc/mpp_passes.h"
#include "postproc/mpp_prepare.h"
#include "postproc/mpp_project.h"
#include "postproc/mpp_split.h"
#include "support/models.h"
#include "support/mpp_check.h"
#include "support/mpp_fixture.h"
#include "support/mpp_run.h"

namespace {

constexpr double pi = 3.141592653589793;

// What one mpp_split_edge call reports: its status and its two counters. A refused split still has
// status 0, so tests read inserted and refused as well as status.
struct split_result {
    int status;
    int32_t inserted, refused;
};

// The vertex and element ids passed here start at 1, while the context's arrays start at 0. Both
// counters start at -1, so a call that leaves one unwritten can't pass for a count of 0 or 1.
// After a successful split the new vertex is the last one, so the tests take ctx->vertex_count as
// its id.
split_result split(mpp_context *ctx, uint32_t e, uint32_t a, uint32_t b, double t = 0.5, double tol = 0.1)
{
    split_result r{0, -1, -1};
    r.status = mpp_split_edge(ctx, e, a, b, t, tol, &r.inserted, &r.refused);
    return r;
}

// The locations of a vertex of one kind.
std::vector<const mpp_vertex_location *> locations_of(const mpp_context *ctx, uint32_t v, uint8_t kind)
{
    // The pointers lead into ctx->vertex_locations, so they hold only until that array grows or
    // moves. Use them before the next call that adds a location, as the tests do.
    std::vector<const mpp_vertex_location *> out;
    const mpp_vertex &x = ctx->vertices[v - 1];
    for (int k = 0; k < x.location_count; ++k)
        if (ctx->vertex_locations[x.locations[k]].kind == kind) out.push_back(&ctx->vertex_locations[x.locations[k]]);
    return out;
}

// The bytes of the entity arrays and their counts.
std::vector<unsigned char> entity_state(const mpp_context *ctx)
{
    // Two of these byte strings are equal only if the counts and the raw bytes of the used entries
    // agree, so a single changed flag or a vertex appended by mistake shows up. The context's
    // separate location arrays are left out: an entry added there alone would not be noticed.
    std::vector<unsigned char> bytes;
    auto add = [&](const void *p, size_t n) {
        const auto *c = static_cast<const unsigned char *>(p);
        bytes.insert(bytes.end(), c, c + n);
    };
    add(&ctx->vertex_count, sizeof ctx->vertex_count);
    add(&ctx->edge_count, sizeof ctx->edge_count);
    add(&ctx->element_count, sizeof ctx->element_count);
    add(ctx->vertices, sizeof(mpp_vertex) * static_cast<size_t>(ctx->vertex_count));
    add(ctx->edges, sizeof(mpp_edge) * static_cast<size_t>(ctx->edge_count));
    add(ctx->elements, sizeof(mpp_element) * static_cast<size_t>(ctx->element_count));
    return bytes;
}

// Contexts are filled by hand here, without a mesh run. On the fixture's face uv equals xy, and
// the parameter of edges[0] equals x along the bottom side, so expected parameters can be read
// straight off the coordinates.
struct MppSplit : nvtest::mpp_fixture {
    // The unit square's 2 x 2 grid, prepared.
    void square()
    {
        fill_square(2);
        ASSERT_EQ(mpp_prepare(ctx), 0);
    }
    // Turns a grid column and row, each from 0 to 2, into a vertex id. The step is 0.5, so g(1, 0)
    // is at (0.5, 0) and g(1, 1) is the centre of the square.
    uint32_t g(int i, int j) const { return grid_id(2, i, j); }
};

TEST_F(MppSplit, AnInteriorSideIsSplitOnTheFaceWithBothItsTriangles)
{
    square();
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    // Both counts are taken before the split. Each of the two triangles on the diagonal is cut in
    // two, which adds two elements. The diagonal carries no mesh edge, so the edge count must stay
    // as it is.
    const int32_t elements = ctx->element_count, edges = ctx->edge_count;
    // The diagonal of cell (0, 0), shared by its two triangles.
    const split_result r = split(ctx, 1, g(0, 0), g(1, 1));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.inserted, 1);
    EXPECT_EQ(r.refused, 0);
    // The diagonal runs from (0, 0) to (0.5, 0.5), so the default ratio 0.5 gives (0.25, 0.25).
    // The face location must hold the same numbers, because uv equals xy here.
    const uint32_t P = static_cast<uint32_t>(ctx->vertex_count);
    EXPECT_DOUBLE_EQ(ctx->vertices[P - 1].xyz[0], 0.25);
    EXPECT_DOUBLE_EQ(ctx->vertices[P - 1].xyz[1], 0.25);
    EXPECT_EQ(ctx->element_count, elements + 2);
    EXPECT_EQ(ctx->edge_count, edges);
    const auto on_face = locations_of(ctx, P, MPP_LOCATION_FACE);
    ASSERT_EQ(on_face.size(), 1u);
    EXPECT_DOUBLE_EQ(on_face[0]->params[0], 0.25);
    EXPECT_EQ(ctx->inserted_vertex_count, 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSplit, ABoundarySideIsSplitOnItsCadEdgeWithItsMeshEdge)
{
    square();
    mpp_set_level(&ctx->edges[0].flags, 1);  // a required CAD edge's level
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    // The old edge_count also serves below as the zero-based index of the mesh edge that the split
    // appends.
    const int32_t elements = ctx->element_count, edge_count = ctx->edge_count;
    // The side runs from x = 0 to x = 0.5, so the ratio 0.3 asks for x = 0.15. The tolerance is
    // relative to the ratio: 0.01 * 0.15 allows 0.0015 to either side.
    const split_result r = split(ctx, 1, g(0, 0), g(1, 0), 0.3, 0.01);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.inserted, 1);
    const uint32_t P = static_cast<uint32_t>(ctx->vertex_count);
    // On the bottom edge at the wanted ratio, with its parameter and uv.
    EXPECT_NEAR(ctx->vertices[P - 1].xyz[0], 0.15, 0.15 * 0.01);
    EXPECT_EQ(ctx->vertices[P - 1].xyz[1], 0.0);
    const auto on_edge = locations_of(ctx, P, MPP_LOCATION_EDGE);
    ASSERT_EQ(on_edge.size(), 1u);
    EXPECT_EQ(on_edge[0]->entity, edges[0]);
    EXPECT_DOUBLE_EQ(on_edge[0]->params[0], ctx->vertices[P - 1].xyz[0]);
    EXPECT_EQ(ctx->element_count, elements + 1);  // one triangle on a boundary side
    EXPECT_EQ(ctx->edge_count, edge_count + 1);
    // Both halves keep the edge's tag and level.
    EXPECT_EQ(ctx->edges[edge_count].tag, ctx->edges[0].tag);
    EXPECT_EQ(mpp_level(ctx->edges[edge_count].flags), 1u);
    EXPECT_EQ(mpp_level(ctx->edges[0].flags), 1u);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSplit, ConstrainedSidesQuadrangleSidesPolygonalFacesAndOtherCornersAreNotSplit)
{
    square();
    // A constrained boundary edge (level 2), a side that is not one of the
    // element's, an element on a polygonal face.
    ctx->edges[0].flags |= 2;
    // Taken after the level is set, so that the test's own change doesn't count as a difference.
    // Both splits in the list below run before the comparison, which therefore covers the two
    // together.
    const std::vector<unsigned char> before = entity_state(ctx);
    for (const split_result &r : {split(ctx, 1, g(0, 0), g(1, 0)), split(ctx, 1, g(0, 0), g(2, 2))}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.inserted, 0);
    }
    EXPECT_TRUE(before == entity_state(ctx));
    // The grid is dropped and a new context is filled by hand. The CAD face belongs to the
    // fixture, not to the context, so it can be used again.
    mpp_context_free(ctx);
    ctx = mpp_context_new(context);
    // A quadrangle and a triangle sharing a side, both on the face.
    const uint32_t a = add_vertex(0, 0), b = add_vertex(1, 0), c = add_vertex(1, 1), d = add_vertex(0, 1),
                   e = add_vertex(0.5, -0.5);
    for (uint32_t v : {a, b, c, d, e}) {
        const double uv[2] = {ctx->vertices[v - 1].xyz[0], ctx->vertices[v - 1].xyz[1]};
        ASSERT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
    }
    // The quadrangle gets two face locations, one for each triangle it is cut into, (a, b, c) and
    // (a, c, d). The corner arrays hold indices of vertex locations, not vertex ids, hence
    // first_location.
    const uint32_t quad = add_element({a, b, c, d}), tri = add_element({a, e, b});
    const uint32_t q1[3] = {first_location(a), first_location(b), first_location(c)},
                   q2[3] = {first_location(a), first_location(c), first_location(d)},
                   t1[3] = {first_location(a), first_location(e), first_location(b)};
    ASSERT_EQ(mpp_element_add_face_location(ctx, quad, face, q1), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, quad, face, q2), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, tri, face, t1), 0);
    const uint32_t poly = add_element({b, e, c});
    ASSERT_EQ(mpp_element_add_polygonal_face_location(ctx, poly), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<unsigned char> quads = entity_state(ctx);
    // Side (a, b) is tried from the triangle and from the quadrangle: a quadrangle across the side
    // prevents the split just as one given as the element does. (a, c) is the quadrangle's inner
    // cut. (e, c) belongs to no other element, so the polygonal face alone has to prevent that
    // split.
    for (const split_result &r : {split(ctx, tri, a, b), split(ctx, quad, a, b), split(ctx, quad, a, c),
                                  split(ctx, poly, e, c)}) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.inserted, 0);
    }
    EXPECT_TRUE(quads == entity_state(ctx));
}

// Points on the face between two vertices whose uv and xyz may disagree:
// the window, the fallback, and the distance rejection.
struct face_point_case {
    const char *name;
    double B[3];     // xyz of b (a at the origin)
    double uv_b[2];  // uv of b's location (a's at (0, 0))
    // The wanted ratio and its tolerance, relative to the ratio: t = 0.3 with tol = 0.05 accepts
    // 0.285 to 0.315.
    double t, tol;
    bool created;
    double r_low, r_high;  // where the accepted ratio lies
};

TEST_F(MppSplit, AFacePointIsTakenInTheWindowOrBetweenAThirdAndTwoThirdsAndNotFarFromB)
{
    // The ratio of a point P is |Pa| / (|Pa| + |Pb|). In "fallback" the uv segment ends at x =
    // 0.5, so the window 0.57 to 0.63 is out of reach, but ratios from 0.33 up to 0.5 are not. In
    // "out_of_reach" the segment ends at 0.3, below a third. In "far_from_b" the point x = 0.5 has
    // ratio 0.5 / (0.5 + 0.49), about 0.505 and inside the window, yet it lies 0.49 from b while a
    // and b are only 0.01 apart.
    const face_point_case cases[] = {
        {"window", {1, 0, 0}, {1, 0}, 0.5, 0.1, true, 0.45, 0.55},
        {"narrow_window", {1, 0, 0}, {1, 0}, 0.3, 0.05, true, 0.285, 0.315},
        {"fallback", {1, 0, 0}, {0.5, 0}, 0.6, 0.05, true, 0.33, 0.66},
        {"out_of_reach", {1, 0, 0}, {0.3, 0}, 0.9, 0.05, false, 0, 0},
        {"far_from_b", {0.01, 0, 0}, {1, 0}, 0.5, 0.1, false, 0, 0},
    };
    for (const face_point_case &c : cases) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        const uint32_t a = add_vertex(0, 0), b = add_vertex(c.B[0], c.B[1], c.B[2]);
        const double uv_a[2] = {0, 0};
        ASSERT_EQ(mpp_vertex_add_face_location(ctx, a, face, uv_a), 0);
        ASSERT_EQ(mpp_vertex_add_face_location(ctx, b, face, c.uv_b), 0);
        // The function is called directly here, not through mpp_split_edge, so the test itself
        // makes room for the vertex that may be added.
        ASSERT_EQ(mpp_reserve_entities(ctx, 1, 0, 0), 0);
        // In a fresh context the two face locations just added have the indices 0 and 1, in the
        // order a, b.
        const uint32_t locations[2] = {0, 1};
        int created = -1;
        ASSERT_EQ(mpp_split_point_on_face(ctx, a, b, locations, c.t, c.tol, &created), 0) << c.name;
        EXPECT_EQ(created == 1, c.created) << c.name;
        EXPECT_EQ(ctx->vertex_count, c.created ? 3 : 2) << c.name;
        if (!c.created) continue;
        const double *P = ctx->vertices[2].xyz;
        const double r = vec3_dist(P, ctx->vertices[0].xyz) / (vec3_dist(P, ctx->vertices[0].xyz) + vec3_dist(P, ctx->vertices[1].xyz));
        EXPECT_GE(r, c.r_low) << c.name;
        EXPECT_LE(r, c.r_high) << c.name;
    }
}

TEST_F(MppSplit, ASplitThatWouldFoldATriangleInUvIsRefusedAndChangesNothing)
{
    // Side a-b on the bottom edge; b's face uv lies short of its place on
    // the edge, so the point on the edge falls beyond b in the triangle's uv.
    const uint32_t a = add_vertex(0, 0), b = add_vertex(0.5, 0), o = add_vertex(0.22, 0.1);
    // At the default ratio the point on the CAD edge has parameter 0.25 and uv (0.25, 0), past b's
    // u of 0.2. In uv, twice the signed area of (a, b, o) is 0.2 * 0.1 = 0.02, but for the half
    // (P, b, o) it is -0.05 * 0.1 = -0.005. The sign change is the fold.
    const double uv_a[2] = {0, 0}, uv_b[2] = {0.2, 0}, uv_o[2] = {0.22, 0.1};
    ASSERT_EQ(mpp_vertex_add_face_location(ctx, a, face, uv_a), 0);
    ASSERT_EQ(mpp_vertex_add_face_location(ctx, b, face, uv_b), 0);
    ASSERT_EQ(mpp_vertex_add_face_location(ctx, o, face, uv_o), 0);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, a, edges[0], 0.0), 0);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, b, edges[0], 0.5), 0);
    const uint32_t e = add_edge(a, b, 1);
    // Vertex locations are numbered in the order they were added: 0 to 2 are the face locations of
    // a, b and o, and 3 and 4 are the edge locations of a and b. Adding a location above means
    // renumbering these and the corners below.
    ASSERT_EQ(mpp_edge_add_cad_edge_location(ctx, e, edges[0], 3, 4), 0);
    const uint32_t t = add_element({a, b, o});
    const uint32_t corners[3] = {0, 1, 2};
    ASSERT_EQ(mpp_element_add_face_location(ctx, t, face, corners), 0);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    const std::vector<unsigned char> before = entity_state(ctx);
    const split_result r = split(ctx, t, a, b);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.inserted, 0);
    EXPECT_EQ(r.refused, 1);
    EXPECT_TRUE(before == entity_state(ctx));
}

TEST_F(MppSplit, EveryAllocationFailureGivesMinusFiveWithoutLeaks)
{
    // Round n makes the n-th allocation of the split fail. The loop ends at the first n that the
    // split doesn't reach: that run must succeed, and by then each allocation the split makes has
    // failed once.
    for (int64_t n = 1;; ++n) {
        mpp_context_free(ctx);
        ctx = mpp_context_new(context);
        // The context is rebuilt in each round so that the split starts from the same state and
        // makes the same allocations. The failure is armed only after mpp_prepare, so that n
        // counts the split's allocations and not those of the setup.
        fill_square(2);
        ASSERT_EQ(mpp_prepare(ctx), 0);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const split_result r = split(ctx, 1, g(0, 0), g(1, 0));
        // Read before the reset, and the reset comes before the checks, so that nothing after the
        // split runs with the failure still armed.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.inserted, 1);
            break;
        }
        EXPECT_EQ(r.status, -5) << n;
        EXPECT_EQ(r.inserted, 0) << n;
    }
}

TEST_F(MppSplit, AVertexCopyMovesTheLocationsToItsTarget)
{
    square();
    // The source is at (0.5, 0) and the target at (0.5, 0.5), so y = 0 on the target afterwards
    // shows that the coordinates were copied too.
    const uint32_t from = g(1, 0), to = g(1, 1);
    ASSERT_EQ(mpp_vertex_copy(ctx, from, to), 0);
    const mpp_vertex &t = ctx->vertices[to - 1];
    EXPECT_EQ(t.location_count, ctx->vertices[from - 1].location_count);
    EXPECT_EQ(t.xyz[1], 0.0);
    // A vertex location names its vertex, so the copied ones must name the target. Entries still
    // naming the source would break the link between the two arrays.
    for (int k = 0; k < t.location_count; ++k) EXPECT_EQ(ctx->vertex_locations[t.locations[k]].vertex, to);
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(mpp_vertex_copy(ctx, from, to), -5);
    norvane_alloc_test_reset();
}

// ---- The default path's models --------------------------------------------------------------

struct MppSplitModels : nvtest::mpp_run_fixture {
    // The steps depend on each other: the mesh needs the CAD model and the size, the context is
    // built from the mesh, and mpp_prepare works on the context. The function returns void because
    // the ASSERT macros require it.
    void mesh(const char *model, double size)
    {
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::find_model(model)->build(context, {})), 0);
        set_global_size(size);
        ASSERT_EQ(mesh_model(1), 0);
        ASSERT_EQ(build_context(), 0);
        ASSERT_EQ(mpp_prepare(ctx), 0);
    }
    // The element of a live triangle that has the side a-b, or 0.
    uint32_t element_with(uint32_t a, uint32_t b) const
    {
        // A plain scan that gives the first match. For a side shared by two triangles either will
        // do, since the split finds the neighbour across the side itself. Ids start at 1, which
        // leaves 0 free to mean that no triangle was found.
        for (int32_t i = 0; i < ctx->element_count; ++i) {
            const mpp_element &el = ctx->elements[i];
            if (!mpp_element_live(el) || el.vertex_count != 3) continue;
            int found = 0;
            for (int k = 0; k < 3; ++k) found += el.vertices[k] == a || el.vertices[k] == b;
            if (found == 2) return static_cast<uint32_t>(i + 1);
        }
        return 0;
    }
    // How far the vertex is from the points of its locations.
    double off_geometry(uint32_t v) const
    {
        // For surfaces and wires the farthest one counts, so the vertex has to lie on all of them.
        // For CAD edges the nearest curve counts, so a vertex located on two CAD edges has to lie
        // on one of their curves. The start value 1e300 never reaches the result, because on_curve
        // is set along with the first curve distance.
        const mpp_vertex &x = ctx->vertices[v - 1];
        double worst = 0.0, nearest_curve = 1e300;
        bool on_curve = false;
        for (int k = 0; k < x.location_count; ++k) {
            const mpp_vertex_location &l = ctx->vertex_locations[x.locations[k]];
            double p[3];
            if (l.kind == MPP_LOCATION_FACE) {
                norvane_cad_face_surface(static_cast<norvane_cad_face *>(l.entity), l.params, p, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
                worst = std::max(worst, vec3_dist(p, x.xyz));
            } else if (l.kind == MPP_LOCATION_EDGE) {
                norvane_cad_edge_curve3d(static_cast<norvane_cad_edge *>(l.entity), l.params[0], p);
                nearest_curve = std::min(nearest_curve, vec3_dist(p, x.xyz));
                on_curve = true;
            } else if (l.kind == MPP_LOCATION_WIRE) {
                norvane_cad_wire_curve(static_cast<norvane_cad_wire *>(l.entity), l.params[0], p, nullptr, nullptr);
                worst = std::max(worst, vec3_dist(p, x.xyz));
            }
        }
        return on_curve ? std::max(worst, nearest_curve) : worst;
    }
};

TEST_F(MppSplitModels, ASideOnTwoCadEdgesGivesEachHalfOneLocationPerCadEdge)
{
    mesh("box", 0.25);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    uint32_t E = 0;
    for (int32_t i = 0; i < ctx->edge_count && !E; ++i)
        if (mpp_edge_live(ctx->edges[i]) && ctx->edges[i].location_count == 2) E = static_cast<uint32_t>(i + 1);
    ASSERT_NE(E, 0u);
    // Copied out first, because the split shortens mesh edge E and may move the arrays.
    const uint32_t a = ctx->edges[E - 1].vertices[0], b = ctx->edges[E - 1].vertices[1];
    const int32_t elements = ctx->element_count;
    const split_result r = split(ctx, element_with(a, b), a, b);
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.inserted, 1);
    const uint32_t P = static_cast<uint32_t>(ctx->vertex_count);
    EXPECT_EQ(ctx->element_count, elements + 2);  // one triangle on each face
    EXPECT_EQ(ctx->edges[E - 1].location_count, 2);
    // The split keeps one half in E and appends the other, so the last mesh edge is the second
    // half. Both must keep a location on each of the two CAD edges.
    EXPECT_EQ(ctx->edges[ctx->edge_count - 1].location_count, 2);
    EXPECT_EQ(locations_of(ctx, P, MPP_LOCATION_EDGE).size(), 2u);
    EXPECT_EQ(locations_of(ctx, P, MPP_LOCATION_FACE).size(), 2u);
    EXPECT_LE(off_geometry(P), 1e-12 * ctx->bbox_diagonal);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSplitModels, ASeamSideIsNotSplit)
{
    mesh("cylinder", 0.25);
    // A mesh edge on the seam: two CAD edge locations bounding one face.
    uint32_t E = 0;
    for (int32_t i = 0; i < ctx->edge_count && !E; ++i) {
        const mpp_edge &e = ctx->edges[i];
        if (e.location_count != 2) continue;
        // Two CAD edge locations alone don't make a seam. On the box the two CAD edges bound
        // different faces, and such a side is split. Here both must give the same face.
        norvane_cad_face *f[2];
        for (int k = 0; k < 2; ++k)
            norvane_cad_edge_get_face(static_cast<norvane_cad_edge *>(ctx->edge_locations[e.locations[k]].entity), &f[k]);
        if (f[0] == f[1]) E = static_cast<uint32_t>(i + 1);
    }
    ASSERT_NE(E, 0u);
    const uint32_t a = ctx->edges[E - 1].vertices[0], b = ctx->edges[E - 1].vertices[1];
    const std::vector<unsigned char> before = entity_state(ctx);
    const split_result r = split(ctx, element_with(a, b), a, b);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.inserted, 0);
    EXPECT_TRUE(before == entity_state(ctx));
}

class MppSplitOnModels : public MppSplitModels, public ::testing::WithParamInterface<const char *> {};

TEST_P(MppSplitOnModels, NewPointsLieOnTheirCurvesAndSurfacesAndTheContextStaysConsistent)
{
    mesh(GetParam(), 0.3);
    // Run before the snapshot and the splits, so that the new points start from ends already
    // projected onto the geometry.
    ASSERT_EQ(mpp_project_exact_geometry(ctx), 0);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    const double tolerance = 1e-12 * ctx->bbox_diagonal;
    // Every side of the first triangles, in turn.
    int made = 0;
    // Fixed before the loop, so triangles appended by the splits are not visited themselves,
    // although element_count grows.
    const int32_t n = std::min(ctx->element_count, 60);
    for (int32_t id = 1; id <= n; ++id)
        for (int k = 0; k < 3; ++k) {
            // Fetched again for each side: a split can move ctx->elements and gives this element a
            // new corner, so the next side has to be read from its current corners.
            const mpp_element &el = ctx->elements[id - 1];
            if (!mpp_element_live(el) || el.vertex_count != 3) continue;
            const split_result r = split(ctx, static_cast<uint32_t>(id), el.vertices[k], el.vertices[(k + 1) % 3]);
            ASSERT_EQ(r.status, 0);
            if (!r.inserted) continue;
            ++made;
            EXPECT_LE(off_geometry(static_cast<uint32_t>(ctx->vertex_count)), tolerance);
        }
    // At least one split more than there are triangles visited. This keeps the test from passing
    // when most sides are turned down and hardly any point gets checked.
    EXPECT_GT(made, n);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // The max-size refinement of the pass driver through the split.
    ctx->forced_max_size = 0.2;
    // The size and its square are separate fields and must be set together: 0.2 * 0.2 = 0.04. The
    // size is below the 0.3 the model was meshed with, so there are sides left to split.
    ctx->forced_max_size_squared = 0.04;
    const int32_t before = ctx->vertex_count;
    ASSERT_EQ(mpp_refine_max_size(ctx, mpp_default_operators()), 0);
    EXPECT_GT(ctx->vertex_count, before);
    for (int32_t v = before + 1; v <= ctx->vertex_count; ++v) EXPECT_LE(off_geometry(static_cast<uint32_t>(v)), tolerance);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
    // The new vertices are exact for the second projection run.
    mpp_projection_counts c{};
    ASSERT_EQ(mpp_project_exact_geometry_counted(ctx, &c), 0);
    EXPECT_EQ(c.counts[MPP_MISSING_EXACT], 0u);
}

INSTANTIATE_TEST_SUITE_P(Models, MppSplitOnModels, ::testing::Values("box", "cylinder", "sphere", "torus"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

TEST_F(MppSplitModels, AWireEdgeGetsAMidNodeOrIsSplitInTwoOnItsCurve)
{
    mesh("wires", 0.1);
    const nvtest::mpp_baseline base = nvtest::mpp_snapshot(ctx);
    uint32_t E = 0;
    for (int32_t i = 0; i < ctx->edge_count && !E; ++i)
        if (ctx->edges[i].location_count == 1 && ctx->edge_locations[ctx->edges[i].locations[0]].kind == MPP_EDGE_ON_WIRE)
            E = static_cast<uint32_t>(i + 1);
    ASSERT_NE(E, 0u);
    int32_t done = 0;
    // The fifth argument picks the mode. With 0 the edge stays whole and the new vertex becomes
    // its mid node; with 1, further down, the edge is cut in two at the new vertex.
    ASSERT_EQ(mpp_split_point_on_wire(ctx, E, 0.5, 0.1, 0, &done), 0);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(ctx->edges[E - 1].mid_node, static_cast<uint32_t>(ctx->vertex_count));
    EXPECT_LE(off_geometry(static_cast<uint32_t>(ctx->vertex_count)), 1e-12 * ctx->bbox_diagonal);
    // Saved now, because the cut puts the new vertex in this place. E then runs from its first end
    // to P, and the appended edge from P to this vertex.
    const uint32_t second = ctx->edges[E - 1].vertices[1];
    const int32_t edges = ctx->edge_count;
    ctx->edges[E - 1].mid_node = 0;
    ctx->vertices[ctx->vertex_count - 1].flags |= MPP_DELETED_VERTEX;  // the mid node is not kept
    ASSERT_EQ(mpp_split_point_on_wire(ctx, E, 0.5, 0.1, 1, &done), 0);
    ASSERT_EQ(done, 1);
    const uint32_t P = static_cast<uint32_t>(ctx->vertex_count);
    EXPECT_EQ(ctx->edge_count, edges + 1);
    EXPECT_EQ(ctx->edges[E - 1].vertices[1], P);
    EXPECT_EQ(ctx->edges[edges].vertices[0], P);
    EXPECT_EQ(ctx->edges[edges].vertices[1], second);
    EXPECT_LE(off_geometry(P), 1e-12 * ctx->bbox_diagonal);
    EXPECT_TRUE(nvtest::mpp_consistent(ctx, base));
}

TEST_F(MppSplitModels, EdgePointsTouchNoElementAndOneCanBePlacedIntoAnExistingVertex)
{
    mesh("cylinder", 0.3);
    // A raw copy of the elements, compared at the end of the test. Points created on sides must
    // leave the triangles alone, and a changed corner or flag would show here.
    const std::vector<unsigned char> elements_before(
        reinterpret_cast<const unsigned char *>(ctx->elements),
        reinterpret_cast<const unsigned char *>(ctx->elements + ctx->element_count));
    // A side on a CAD edge and a side inside a face.
    uint32_t E = 0;
    for (int32_t i = 0; i < ctx->edge_count && !E; ++i)
        if (ctx->edges[i].location_count == 2) E = static_cast<uint32_t>(i + 1);
    ASSERT_NE(E, 0u);
    const uint32_t a = ctx->edges[E - 1].vertices[0], b = ctx->edges[E - 1].vertices[1];
    const uint32_t e = element_with(a, b);
    const mpp_element_location &L = ctx->element_locations[ctx->elements[e - 1].locations[0]];
    // A vertex can have several face locations, for example on both sides of a seam. The
    // triangle's own corner locations say which ones apply on its face, so the pair is looked up
    // there and not in the vertices.
    uint32_t la = 0, lb = 0;
    for (uint32_t c : L.corner_locations) {
        if (ctx->vertex_locations[c].vertex == a) la = c;
        if (ctx->vertex_locations[c].vertex == b) lb = c;
    }
    const uint32_t pair[2] = {la, lb};
    int created = 0;
    ASSERT_EQ(mpp_create_edge_point(ctx, e, a, b, pair, 0.5, 0.1, &created, 1), 0);
    ASSERT_EQ(created, 1);
    const uint32_t P = static_cast<uint32_t>(ctx->vertex_count);
    EXPECT_EQ(locations_of(ctx, P, MPP_LOCATION_EDGE).size(), 2u);
    EXPECT_LE(off_geometry(P), 1e-12 * ctx->bbox_diagonal);
    // The same point placed into that vertex again: its locations replaced,
    // no vertex left behind.
    ctx->vertices[P - 1].xyz[0] += 0.1;
    int32_t done = 0;
    // The vertex was moved by 0.1 just before, so the distance check below passes only if this
    // call computes the coordinates anew.
    ASSERT_EQ(mpp_place_edge_point(ctx, E, a, b, P, 0.5, 0.1, &done), 0);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(ctx->vertex_count, static_cast<int32_t>(P));
    EXPECT_LE(off_geometry(P), 1e-12 * ctx->bbox_diagonal);
    for (const mpp_vertex_location *l : locations_of(ctx, P, MPP_LOCATION_EDGE)) EXPECT_EQ(l->vertex, P);
    // A side inside a face: the point on the surface.
    const mpp_element &t = ctx->elements[0];
    const mpp_element_location &L0 = ctx->element_locations[t.locations[0]];
    const uint32_t inner[2] = {L0.corner_locations[0], L0.corner_locations[1]};
    const uint32_t pair0[2] = {t.vertices[0], t.vertices[1]};
    // The first side of element 1 may happen to lie on a CAD edge. It is then no side inside a
    // face, and this part is skipped.
    if (!mpp_find_edge_on_cad_edge(ctx, pair0)) {
        ASSERT_EQ(mpp_create_edge_point(ctx, 1, t.vertices[0], t.vertices[1], inner, 0.5, 0.1, &created, 0), 0);
        EXPECT_EQ(created, 1);
        EXPECT_LE(off_geometry(static_cast<uint32_t>(ctx->vertex_count)), 1e-12 * ctx->bbox_diagonal);
    }
    EXPECT_TRUE(std::equal(elements_before.begin(), elements_before.end(),
                           reinterpret_cast<const unsigned char *>(ctx->elements)));
}

// ---- Midpoint search ---------------------------------------------------------------------

struct MppMidpoint : MppSplitModels {
    // Both are read from the first element location after mpp_prepare, because the threshold
    // checked in SetUp is set there. The element order must be 2 before that call.
    mpp_face_info *info = nullptr;
    norvane_cad_face *sphere = nullptr;
    void SetUp() override
    {
        // The base class goes first, since the steps below need its session and context. A fatal
        // failure in SetUp keeps the test body from running, so the tests can rely on info and
        // sphere.
        MppSplitModels::SetUp();
        ASSERT_EQ(norvane_tarnel_set_cad(session, nvtest::make_sphere(context)), 0);
        set_global_size(0.3);
        ASSERT_EQ(mesh_model(1), 0);
        ASSERT_EQ(build_context(), 0);
        ctx->element_order = 2;  // quadratic output: the faces get their degeneracy thresholds
        ASSERT_EQ(mpp_prepare(ctx), 0);
        sphere = static_cast<norvane_cad_face *>(ctx->element_locations[0].face_info->face);
        info = ctx->element_locations[0].face_info;
        ASSERT_GT(info->degeneracy_threshold, 0.0);
    }
    uint32_t located(double u, double v)
    {
        // Adds a vertex that no element uses and returns the index of its face location, not its
        // id; the id is ctx->vertex_count right after the call. Room is reserved first because the
        // array is written directly. EXPECT is used because ASSERT can't be used in a function
        // that returns a value.
        EXPECT_EQ(mpp_reserve_entities(ctx, 1, 0, 0), 0);
        mpp_vertex &x = ctx->vertices[ctx->vertex_count++];
        x = mpp_vertex{};
        const double uv[2] = {u, v};
        norvane_cad_face_surface(sphere, uv, x.xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(mpp_vertex_add_face_location(ctx, static_cast<uint32_t>(ctx->vertex_count), sphere, uv), 0);
        return static_cast<uint32_t>(ctx->vertex_location_count - 1);
    }
    double *point(double u, double v, double xyz[3]) const
    {
        const double uv[2] = {u, v};
        norvane_cad_face_surface(sphere, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr);
        return xyz;
    }
};

TEST_F(MppMidpoint, FromThePoleTheMidpointFollowsTheMeridianNotTheUvMiddle)
{
    // At v = pi / 2 every u gives the same point, so the 0.2 says nothing about direction. The
    // short way to the other end is its own meridian, u = 2.9.
    const uint32_t pair[2] = {located(0.2, pi / 2), located(2.9, pi / 2 - 0.2)};
    ASSERT_EQ(mpp_reserve_entities(ctx, 1, 0, 0), 0);
    int degenerate = 0, created = 0, not_found = 0;
    const int32_t vertices = ctx->vertex_count;
    ASSERT_EQ(mpp_surface_midpoint_vertex(ctx, pair, &degenerate, &created, &not_found), 0);
    EXPECT_EQ(degenerate, 1);
    ASSERT_EQ(created, 1);
    EXPECT_EQ(not_found, 0);
    EXPECT_EQ(ctx->vertex_count, vertices + 1);
    const mpp_vertex &m = ctx->vertices[ctx->vertex_count - 1];
    ASSERT_EQ(m.location_count, 1);
    double pa[3], pb[3], uv_middle[3];
    point(0.2, pi / 2, pa);
    point(2.9, pi / 2 - 0.2, pb);
    point(0.5 * (0.2 + 2.9), pi / 2 - 0.1, uv_middle);
    // The uv middle (1.55, pi / 2 - 0.1) lies on another meridian, about 1.01 d from b, and so
    // fails the bound of 0.75 d. The middle of b's meridian is about 0.5 d from both ends and
    // meets the bounds.
    const double d = vec3_dist(pa, pb);
    EXPECT_LE(vec3_dist(m.xyz, pa), 0.5 * d + 1e-12);
    EXPECT_LT(vec3_dist(m.xyz, pb), 0.75 * d);
    EXPECT_LT(vec3_dist(m.xyz, pb), vec3_dist(uv_middle, pb));
}

TEST_F(MppMidpoint, RegularEndsAndPointsApartInVOnlySearchNothing)
{
    ASSERT_EQ(mpp_reserve_entities(ctx, 1, 0, 0), 0);
    const int32_t vertices = ctx->vertex_count;
    // Regular derivatives at both ends.
    const uint32_t regular[2] = {located(0.2, 0.3), located(0.6, 0.2)};
    int degenerate = -1, created = -1, not_found = -1;
    ASSERT_EQ(mpp_surface_midpoint_vertex(ctx, regular, &degenerate, &created, &not_found), 0);
    EXPECT_EQ(degenerate, 0);
    EXPECT_EQ(created, 0);
    // From the pole down one meridian by less than 0.5: k = 0, no grid.
    const uint32_t meridian[2] = {located(1.0, pi / 2), located(1.0, pi / 2 - 0.3)};
    ASSERT_EQ(mpp_surface_midpoint_vertex(ctx, meridian, &degenerate, &created, &not_found), 0);
    EXPECT_EQ(degenerate, 1);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(not_found, 1);
    EXPECT_EQ(ctx->vertex_count, vertices + 4);  // only the four located here
    double uv[2] = {0, 0};
    const double a[2] = {1.0, pi / 2}, b[2] = {1.0, pi / 2 - 0.3};
    // The search called directly gives the same answer as through the vertex function: it returns
    // 0 and reports the miss in not_found.
    EXPECT_EQ(surface_midpoint_search(info, a, b, uv, &not_found), 0);
    EXPECT_EQ(not_found, 1);
    // A failing search leaves the point to the face bisection.
    int made = 0;
    // The last two vertices are the ends of the meridian pair, in the same order as their
    // locations. They are not corners of element 1, so the point has to come from the locations
    // passed in.
    ASSERT_EQ(mpp_create_edge_point(ctx, 1, static_cast<uint32_t>(ctx->vertex_count - 1),
                                    static_cast<uint32_t>(ctx->vertex_count), meridian, 0.5, 0.1, &made, 1),
              0);
    EXPECT_EQ(made, 1);
}

}  // namespace
