// In-memory meshes: counts, entities, properties and the ".mesh" output.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tags.h"
#include "suite/mesh_internal.h"
#include "suite/meshfmt.h"
#include "support/test_util.h"

namespace {

// Gives each test a fresh context and an empty mesh attached to it. The mesh belongs to the
// context, so a test that deletes or detaches a mesh makes one of its own.
class Mesh : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        mesh = norvane_mesh_new_in_memory(context);
        ASSERT_NE(mesh, nullptr);
    }
    // Deleting the context also deletes the mesh still attached to it; a separate delete of `mesh`
    // here would free it twice.
    void TearDown() override { norvane_context_delete(context); }

    norvane_context *context = nullptr;
    norvane_mesh *mesh = nullptr;
};

// A small mesh with every entity kind: five vertices, two edges (the first
// one quadratic), two triangles, a quadrangle and a tetrahedron, with
// required entities and periodic ids.
int build_small_mesh(norvane_mesh *m)
{
    // Only the counts allocate; stop at the first that fails.
    int status = norvane_mesh_set_vertex_count(m, 5);
    // Each count is tried only if the ones before it succeeded, so after a failure the later kinds
    // keep the count they had. The allocation test relies on this when it looks at the tetrahedron
    // count.
    if (status == 0) status = norvane_mesh_set_edge_count(m, 2);
    if (status == 0) status = norvane_mesh_set_triangle_count(m, 2);
    if (status == 0) status = norvane_mesh_set_quadrangle_count(m, 1);
    if (status == 0) status = norvane_mesh_set_tetrahedron_count(m, 1);
    // The setters below need ids within the counts, so there is no point in going on with a count
    // missing; the caller gets the status of the count that failed.
    if (status != 0) return status;
    // Keeps the first non-zero status and still makes the remaining calls, so a later success
    // cannot hide an earlier error.
    auto run = [&status](int s) {
        if (status == 0) status = s;
    };
    // The coordinates are exact in binary, which lets tests compare them with `==`. Vertex 5 has
    // three distinct non-zero values and a negative tag, so a mixed-up or lost component shows.
    const double xyz[5][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0.5}, {0.5, 0.25, -2.25}};
    const int32_t vertex_tags[5] = {1, 2, 3, 4, -7};
    // Ids start at 1 while the C arrays start at 0, hence the `i - 1` throughout. Periodic ids are
    // offset per kind (51 to 55 for vertices, 61 and 62 for edges) so that kinds cannot be
    // confused.
    for (int32_t i = 1; i <= 5; ++i) {
        run(norvane_mesh_set_vertex_coordinates(m, i, xyz[i - 1]));
        run(norvane_mesh_set_vertex_tag(m, i, vertex_tags[i - 1]));
        run(norvane_mesh_set_vertex_periodic_id(m, i, 50 + i));
    }
    run(norvane_mesh_set_vertex_required_property(m, 1, 1));
    run(norvane_mesh_set_vertex_required_property(m, 4, 1));
    const int32_t edges[2][2] = {{1, 2}, {2, 3}};
    for (int32_t i = 1; i <= 2; ++i) {
        run(norvane_mesh_set_edge_vertices(m, i, edges[i - 1]));
        run(norvane_mesh_set_edge_tag(m, i, 10 * i));
        run(norvane_mesh_set_edge_periodic_id(m, i, 60 + i));
    }
    const int32_t mid = 5;
    // Only edge 1 gets a middle vertex. As edge 2 has none, the writer uses the plain "Edges"
    // section and vertex 5 does not appear in it, which is why the expected text has "1 2 10".
    run(norvane_mesh_set_edge_extra_vertices(m, 1, NORVANE_MESH_EXTRA_EDGE_P2, &mid));
    // Edges accept the level 2 as well as 1; either one puts the edge in "RequiredEdges".
    run(norvane_mesh_set_edge_required_property(m, 2, 2));
    const int32_t triangles[2][3] = {{1, 2, 3}, {1, 3, 4}};
    for (int32_t i = 1; i <= 2; ++i) {
        run(norvane_mesh_set_triangle_vertices(m, i, triangles[i - 1]));
        run(norvane_mesh_set_triangle_tag(m, i, 99 + i));
        run(norvane_mesh_set_triangle_periodic_id(m, i, 70 + i));
    }
    run(norvane_mesh_set_triangle_required_property(m, 2, 1));
    const int32_t quadrangle[4] = {1, 2, 3, 4};
    run(norvane_mesh_set_quadrangle_vertices(m, 1, quadrangle));
    run(norvane_mesh_set_quadrangle_tag(m, 1, 200));
    run(norvane_mesh_set_quadrangle_required_property(m, 1, 1));
    run(norvane_mesh_set_quadrangle_periodic_id(m, 1, 80));
    const int32_t tetrahedron[4] = {1, 2, 3, 5};
    run(norvane_mesh_set_tetrahedron_vertices(m, 1, tetrahedron));
    run(norvane_mesh_set_tetrahedron_tag(m, 1, 300));
    return status;
}

// The exact bytes expected for `build_small_mesh`. Each entity line ends with its tag, and the
// required sections list ids, so "2" under "RequiredEdges" is first the count 1 and then edge 2.
// Periodic ids have no section.
const char *const small_mesh_text =
    "MeshVersionFormatted 2\n"
    "\n"
    "Dimension 3\n"
    "\n"
    "Vertices\n"
    "5\n"
    "0.00000000000000000e+00 0.00000000000000000e+00 0.00000000000000000e+00 1\n"
    "1.00000000000000000e+00 0.00000000000000000e+00 0.00000000000000000e+00 2\n"
    "1.00000000000000000e+00 1.00000000000000000e+00 0.00000000000000000e+00 3\n"
    "0.00000000000000000e+00 1.00000000000000000e+00 5.00000000000000000e-01 4\n"
    "5.00000000000000000e-01 2.50000000000000000e-01 -2.25000000000000000e+00 -7\n"
    "\n"
    "Edges\n"
    "2\n"
    "1 2 10\n"
    "2 3 20\n"
    "\n"
    "Triangles\n"
    "2\n"
    "1 2 3 100\n"
    "1 3 4 101\n"
    "\n"
    "Quadrilaterals\n"
    "1\n"
    "1 2 3 4 200\n"
    "\n"
    "Tetrahedra\n"
    "1\n"
    "1 2 3 5 300\n"
    "\n"
    "RequiredVertices\n"
    "2\n"
    "1\n"
    "4\n"
    "\n"
    "RequiredEdges\n"
    "1\n"
    "2\n"
    "\n"
    "RequiredTriangles\n"
    "1\n"
    "2\n"
    "\n"
    "RequiredQuadrilaterals\n"
    "1\n"
    "1\n"
    "\n"
    "End\n";

TEST_F(Mesh, NewMeshIsEmptyThreeDimensionalAndAttached)
{
    // Outputs start from a value that the call should not return, so a getter that reports success
    // without writing is caught.
    int32_t value = -1;
    ASSERT_EQ(norvane_mesh_get_dimension(mesh, &value), 0);
    EXPECT_EQ(value, 3);
    using count_getter = int (*)(norvane_mesh *, int32_t *);
    for (count_getter get : {norvane_mesh_get_vertex_count, norvane_mesh_get_edge_count,
                             norvane_mesh_get_triangle_count, norvane_mesh_get_quadrangle_count,
                             norvane_mesh_get_tetrahedron_count}) {
        value = -1;
        ASSERT_EQ(get(mesh, &value), 0);
        EXPECT_EQ(value, 0);
    }
    // Any non-null pointer will do as a start value, here the address of a local; it is never
    // followed. Without it, a getter that leaves its output alone would pass as "no tag system".
    norvane_tag_system *ts = reinterpret_cast<norvane_tag_system *>(&value);
    ASSERT_EQ(norvane_mesh_get_tag_system(mesh, &ts), 0);
    EXPECT_EQ(ts, nullptr);
    norvane_context *got = nullptr;
    ASSERT_EQ(norvane_mesh_get_context(mesh, &got), 0);
    EXPECT_EQ(got, context);
    int32_t attached = 0;
    norvane_context_is_object_attached(context, mesh, &attached);
    EXPECT_EQ(attached, 1);
    // Without a context there is nothing to attach to, and the result is null rather than a
    // detached mesh.
    EXPECT_EQ(norvane_mesh_new_in_memory(nullptr), nullptr);
}

TEST_F(Mesh, DeletingTheMeshDetachesItAndTheContextDeletesTheOthers)
{
    // Counted before `other` exists but after the fixture's own objects, so the comparison at the
    // end covers just the second mesh, its entity arrays and its tag system.
    const int64_t live_before = norvane_alloc_test_live_blocks();
    norvane_mesh *other = norvane_mesh_new_in_memory(context);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(build_small_mesh(other), 0);
    // The mesh takes over the new tag system, so no separate delete follows; the live-block count
    // would show it if `norvane_mesh_delete` left it behind.
    ASSERT_EQ(norvane_mesh_set_tag_system(other, norvane_tag_system_new(0)), 0);
    EXPECT_EQ(norvane_mesh_delete(other), 0);
    int32_t attached = 1;
    // The mesh is gone by now and its pointer serves only as a key to look up in the context.
    // `attached` starts at 1, so the call has to write the 0.
    norvane_context_is_object_attached(context, other, &attached);
    EXPECT_EQ(attached, 0);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
    // Deleting null is accepted and counts as success.
    EXPECT_EQ(norvane_mesh_delete(nullptr), 0);
    // The fixture's mesh is left to the context: filled, then deleted with it.
    ASSERT_EQ(build_small_mesh(mesh), 0);
}

TEST_F(Mesh, DetachedMeshOutlivesItsContext)
{
    const int64_t live_before = norvane_alloc_test_live_blocks();
    norvane_context *own = norvane_context_new();
    ASSERT_NE(own, nullptr);
    norvane_mesh *m = norvane_mesh_new_in_memory(own);
    ASSERT_NE(m, nullptr);
    // Has to come before the context is deleted, because deleting the context takes attached
    // meshes with it. From here on the mesh must be deleted by hand.
    ASSERT_EQ(norvane_context_detach_object(own, m), 0);
    norvane_context_delete(own);
    // The mesh is the caller's now: still usable, deleted on its own.
    ASSERT_EQ(build_small_mesh(m), 0);
    int32_t count = 0;
    norvane_mesh_get_vertex_count(m, &count);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(norvane_mesh_delete(m), 0);
    // Both objects were made after the count was taken, and both are gone: the context first, then
    // the mesh that left it.
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
}

TEST_F(Mesh, NegativeCountsAndBadDimensionsAreRefused)
{
    using count_setter = int (*)(norvane_mesh *, int32_t);
    for (count_setter set : {norvane_mesh_set_vertex_count, norvane_mesh_set_edge_count,
                             norvane_mesh_set_triangle_count, norvane_mesh_set_quadrangle_count,
                             norvane_mesh_set_tetrahedron_count}) {
        // The valid count comes first so that the refused -1 has something to destroy; the vertex
        // count is read back after the loop and must still be 3.
        EXPECT_EQ(set(mesh, 3), 0);
        EXPECT_EQ(set(mesh, -1), -1);
        EXPECT_EQ(set(nullptr, 1), -1);
    }
    int32_t count = 0;
    norvane_mesh_get_vertex_count(mesh, &count);
    EXPECT_EQ(count, 3);
    // Only 2 and 3 are dimensions. The setter can be called repeatedly, and going from 3 to 2 and
    // back is allowed.
    for (int32_t dimension : {0, 1, 4, -3}) EXPECT_EQ(norvane_mesh_set_dimension(mesh, dimension), -1);
    EXPECT_EQ(norvane_mesh_set_dimension(mesh, 2), 0);
    int32_t dimension = 0;
    norvane_mesh_get_dimension(mesh, &dimension);
    EXPECT_EQ(dimension, 2);
    EXPECT_EQ(norvane_mesh_set_dimension(mesh, 3), 0);
}

// One setter or getter of an entity, called with an id; returns its status
// and whether the output it was given changed.
struct entity_call {
    // The first word names the entity kind and is used as a key to look up the count, so a new
    // entry must begin with "vertex", "edge", "triangle", "quadrangle" or "tetrahedron".
    const char *name;
    // The last argument is an output that must be written on each call: callers set it to true
    // beforehand and expect false after a refusal.
    std::function<int(norvane_mesh *, int32_t, bool *)> call;
};

// Wraps a getter whose output is `N` values of type `V`. `N` must cover the most the getter can
// write, since the buffer is a local array of exactly that length.
template <class V, size_t N, class F>
entity_call getter(const char *name, F get)
{
    return {name, [get](norvane_mesh *m, int32_t id, bool *changed) {
                V out[N];
                // Marks each output value, so that a partial write is noticed too: a getter that
                // fills one of three coordinates before refusing changes one mark.
                for (V &v : out) v = static_cast<V>(-12345);
                const int status = get(m, id, out);
                *changed = false;
                // Compares all `N` values with the mark. A getter that really returned -12345
                // would look unchanged, so that number must stay out of the test data.
                for (V &v : out) *changed = *changed || v != static_cast<V>(-12345);
                return status;
            }};
}

// The setter's counterpart to `getter`. A setter has no output buffer, so `changed` is just
// cleared and only the status says anything.
template <class F>
entity_call setter(const char *name, F set)
{
    return {name, [set](norvane_mesh *m, int32_t id, bool *changed) {
                *changed = false;
                return set(m, id);
            }};
}

// Lists the setters and getters that take an entity id, so that one loop can try the id limits on
// them all. A new accessor is covered once it is added here.
std::vector<entity_call> every_entity_call()
{
    // The `[=]` lambdas copy these arrays. That is needed because the returned list is used after
    // this function, and its locals, have gone.
    const double xyz[3] = {1, 2, 3};
    const int32_t v[4] = {1, 2, 3, 4};
    // Five values serve the three element kinds: an edge reads the first, a triangle the first
    // three and a quadrangle all five. The matching getters put the type in slot 0 and the
    // vertices after it, hence their sizes 2, 4 and 6.
    const int32_t extra[5] = {1, 2, 3, 4, 5};
    using M = norvane_mesh;
    constexpr int32_t edge_p2 = NORVANE_MESH_EXTRA_EDGE_P2;
    constexpr int32_t triangle_p2 = NORVANE_MESH_EXTRA_TRIANGLE_P2;
    constexpr int32_t quadrangle_q2 = NORVANE_MESH_EXTRA_QUADRANGLE_Q2;
    return {
        setter("vertex coordinates", [=](M *m, int32_t i) { return norvane_mesh_set_vertex_coordinates(m, i, xyz); }),
        getter<double, 3>("vertex coordinates", norvane_mesh_get_vertex_coordinates),
        setter("vertex tag", [](M *m, int32_t i) { return norvane_mesh_set_vertex_tag(m, i, 1); }),
        getter<int32_t, 1>("vertex tag", norvane_mesh_get_vertex_tag),
        setter("vertex required", [](M *m, int32_t i) { return norvane_mesh_set_vertex_required_property(m, i, 1); }),
        getter<int32_t, 1>("vertex required", norvane_mesh_get_vertex_required_property),
        getter<int32_t, 1>("vertex required status", norvane_mesh_get_vertex_required_status),
        setter("vertex periodic", [](M *m, int32_t i) { return norvane_mesh_set_vertex_periodic_id(m, i, 1); }),
        getter<int32_t, 1>("vertex periodic", norvane_mesh_get_vertex_periodic_id),

        setter("edge vertices", [=](M *m, int32_t i) { return norvane_mesh_set_edge_vertices(m, i, v); }),
        getter<int32_t, 2>("edge vertices", norvane_mesh_get_edge_vertices),
        setter("edge tag", [](M *m, int32_t i) { return norvane_mesh_set_edge_tag(m, i, 1); }),
        getter<int32_t, 1>("edge tag", norvane_mesh_get_edge_tag),
        setter("edge required", [](M *m, int32_t i) { return norvane_mesh_set_edge_required_property(m, i, 2); }),
        getter<int32_t, 1>("edge required", norvane_mesh_get_edge_required_property),
        getter<int32_t, 1>("edge required status", norvane_mesh_get_edge_required_status),
        setter("edge periodic", [](M *m, int32_t i) { return norvane_mesh_set_edge_periodic_id(m, i, 1); }),
        getter<int32_t, 1>("edge periodic", norvane_mesh_get_edge_periodic_id),
        setter("edge extra",
               [=](M *m, int32_t i) { return norvane_mesh_set_edge_extra_vertices(m, i, edge_p2, extra); }),
        getter<int32_t, 2>("edge extra",
               [](M *m, int32_t i, int32_t *o) { return norvane_mesh_get_edge_extra_vertices(m, i, o, o + 1); }),

        setter("triangle vertices", [=](M *m, int32_t i) { return norvane_mesh_set_triangle_vertices(m, i, v); }),
        getter<int32_t, 3>("triangle vertices", norvane_mesh_get_triangle_vertices),
        setter("triangle tag", [](M *m, int32_t i) { return norvane_mesh_set_triangle_tag(m, i, 1); }),
        getter<int32_t, 1>("triangle tag", norvane_mesh_get_triangle_tag),
        setter("triangle required",
               [](M *m, int32_t i) { return norvane_mesh_set_triangle_required_property(m, i, 1); }),
        getter<int32_t, 1>("triangle required", norvane_mesh_get_triangle_required_property),
        getter<int32_t, 1>("triangle required status", norvane_mesh_get_triangle_required_status),
        setter("triangle periodic", [](M *m, int32_t i) { return norvane_mesh_set_triangle_periodic_id(m, i, 1); }),
        getter<int32_t, 1>("triangle periodic", norvane_mesh_get_triangle_periodic_id),
        setter("triangle extra",
               [=](M *m, int32_t i) { return norvane_mesh_set_triangle_extra_vertices(m, i, triangle_p2, extra); }),
        getter<int32_t, 4>("triangle extra",
               [](M *m, int32_t i, int32_t *o) { return norvane_mesh_get_triangle_extra_vertices(m, i, o, o + 1); }),

        setter("quadrangle vertices", [=](M *m, int32_t i) { return norvane_mesh_set_quadrangle_vertices(m, i, v); }),
        getter<int32_t, 4>("quadrangle vertices", norvane_mesh_get_quadrangle_vertices),
        setter("quadrangle tag", [](M *m, int32_t i) { return norvane_mesh_set_quadrangle_tag(m, i, 1); }),
        getter<int32_t, 1>("quadrangle tag", norvane_mesh_get_quadrangle_tag),
        setter("quadrangle required",
               [](M *m, int32_t i) { return norvane_mesh_set_quadrangle_required_property(m, i, 1); }),
        getter<int32_t, 1>("quadrangle required", norvane_mesh_get_quadrangle_required_property),
        getter<int32_t, 1>("quadrangle required status", norvane_mesh_get_quadrangle_required_status),
        setter("quadrangle periodic",
               [](M *m, int32_t i) { return norvane_mesh_set_quadrangle_periodic_id(m, i, 1); }),
        getter<int32_t, 1>("quadrangle periodic", norvane_mesh_get_quadrangle_periodic_id),
        setter("quadrangle extra",
               [=](M *m, int32_t i) { return norvane_mesh_set_quadrangle_extra_vertices(m, i, quadrangle_q2, extra); }),
        getter<int32_t, 6>("quadrangle extra",
               [](M *m, int32_t i, int32_t *o) { return norvane_mesh_get_quadrangle_extra_vertices(m, i, o, o + 1); }),

        setter("tetrahedron vertices",
               [=](M *m, int32_t i) { return norvane_mesh_set_tetrahedron_vertices(m, i, v); }),
        getter<int32_t, 4>("tetrahedron vertices", norvane_mesh_get_tetrahedron_vertices),
        setter("tetrahedron tag", [](M *m, int32_t i) { return norvane_mesh_set_tetrahedron_tag(m, i, 1); }),
        getter<int32_t, 1>("tetrahedron tag", norvane_mesh_get_tetrahedron_tag),
    };
}

TEST_F(Mesh, IdsOutsideOneToCountAreRefusedAndNothingIsWritten)
{
    ASSERT_EQ(build_small_mesh(mesh), 0);
    // Counts: 5 vertices, 2 edges, 2 triangles, 1 quadrangle, 1 tetrahedron.
    const std::map<std::string, int32_t> counts = {
        {"vertex", 5}, {"edge", 2}, {"triangle", 2}, {"quadrangle", 1}, {"tetrahedron", 1}};
    for (const entity_call &c : every_entity_call()) {
        const std::string name = c.name;
        // Cuts the name at its first space: "edge required status" gives "edge" and so the count
        // 2. `at` throws for an unknown kind instead of inventing a count of 0.
        const int32_t count = counts.at(name.substr(0, name.find(' ')));
        // Both neighbours of the valid range and two negatives. INT32_MIN matters because
        // computing `id - 1` before the range check would overflow.
        for (int32_t id : {0, count + 1, -1, INT32_MIN}) {
            bool changed = true;
            EXPECT_EQ(c.call(mesh, id, &changed), -1) << c.name << " id " << id;
            EXPECT_FALSE(changed) << c.name << " id " << id;
        }
        bool changed = true;
        // Id 1 is valid for each kind here, so the refusal can only come from the null mesh.
        EXPECT_EQ(c.call(nullptr, 1, &changed), -1) << c.name;
        EXPECT_FALSE(changed) << c.name;
        // The last valid id works.
        EXPECT_EQ(c.call(mesh, count, &changed), 0) << c.name;
    }
}

TEST_F(Mesh, ResizingKeepsTheEntitiesBelowTheCountAndClearsNewOnes)
{
    ASSERT_EQ(build_small_mesh(mesh), 0);
    // Grow well past the first allocation, then shrink and grow back.
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 1000), 0);
    // The reads that follow look at the last old entity and the last new one, which are the places
    // where a wrong copy length or a wrong clearing range would show first.
    ASSERT_EQ(norvane_mesh_set_triangle_count(mesh, 1000), 0);
    double xyz[3] = {};
    ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, 5, xyz), 0);
    EXPECT_EQ(xyz[0], 0.5);
    EXPECT_EQ(xyz[1], 0.25);
    EXPECT_EQ(xyz[2], -2.25);
    int32_t tag = 0;
    norvane_mesh_get_vertex_tag(mesh, 5, &tag);
    EXPECT_EQ(tag, -7);
    int32_t v[3] = {};
    norvane_mesh_get_triangle_vertices(mesh, 2, v);
    EXPECT_EQ(v[2], 4);
    // `xyz` still holds the values of vertex 5, so the zero checked next must have been written by
    // this call.
    norvane_mesh_get_vertex_coordinates(mesh, 1000, xyz);
    EXPECT_EQ(xyz[0], 0.0);

    // Vertex 5 and edge 2 fall off the end here and their ids come back two calls later. No memory
    // has to move for that, so stale values would reappear unless growth clears the entities it
    // adds.
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 4), 0);
    ASSERT_EQ(norvane_mesh_set_edge_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 6), 0);
    ASSERT_EQ(norvane_mesh_set_edge_count(mesh, 2), 0);
    // Vertex 4 is the highest one that was never dropped; its coordinates and, further down, its
    // required flag must have survived both steps.
    norvane_mesh_get_vertex_coordinates(mesh, 4, xyz);
    EXPECT_EQ(xyz[2], 0.5);
    // Vertex 5 was dropped: it comes back cleared.
    int32_t required = 1, periodic = 1;
    norvane_mesh_get_vertex_coordinates(mesh, 5, xyz);
    norvane_mesh_get_vertex_tag(mesh, 5, &tag);
    norvane_mesh_get_vertex_periodic_id(mesh, 5, &periodic);
    EXPECT_EQ(xyz[0], 0.0);
    EXPECT_EQ(xyz[1], 0.0);
    EXPECT_EQ(xyz[2], 0.0);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(periodic, 0);
    norvane_mesh_get_vertex_required_property(mesh, 4, &required);
    EXPECT_EQ(required, 1);
    int32_t edge[2] = {-1, -1}, type = -1, level = -1;
    norvane_mesh_get_edge_vertices(mesh, 2, edge);
    norvane_mesh_get_edge_tag(mesh, 2, &tag);
    norvane_mesh_get_edge_required_property(mesh, 2, &level);
    // Null is accepted for the vertices because a cleared edge has no extra ones; only the type is
    // written, as 0.
    norvane_mesh_get_edge_extra_vertices(mesh, 2, &type, nullptr);
    EXPECT_EQ(edge[0], 0);
    EXPECT_EQ(edge[1], 0);
    EXPECT_EQ(tag, 0);
    EXPECT_EQ(level, 0);
    EXPECT_EQ(type, 0);
    int32_t mid = 0;
    // Edge 1 still names vertex 5 as its middle although that vertex was dropped and recreated
    // meanwhile: elements store vertex numbers, and changing the vertex count does not touch them.
    norvane_mesh_get_edge_extra_vertices(mesh, 1, &type, &mid);
    EXPECT_EQ(type, NORVANE_MESH_EXTRA_EDGE_P2);
    EXPECT_EQ(mid, 5);
}

// The uncleared counts of the library's writers: once every range is
// cleared, each entity reads as a public count leaves it; the ranges stay
// within the count, a kind already allocated is set as by the public
// setter, and a later growth clears its new entities.
TEST_F(Mesh, UnclearedCountsReadClearedOnceTheirRangesAreCleared)
{
    // One row per entity kind, pairing the internal kind with the public functions that read and
    // write its count and tag. The results are thus judged through the public interface.
    struct kind_case {
        nv_mesh_kind kind;
        int (*get_count)(norvane_mesh *, int32_t *);
        int (*get_tag)(norvane_mesh *, int32_t, int32_t *);
        int (*set_tag)(norvane_mesh *, int32_t, int32_t);
    };
    const kind_case cases[] = {
        {NV_MESH_VERTICES, norvane_mesh_get_vertex_count, norvane_mesh_get_vertex_tag, norvane_mesh_set_vertex_tag},
        {NV_MESH_EDGES, norvane_mesh_get_edge_count, norvane_mesh_get_edge_tag, norvane_mesh_set_edge_tag},
        {NV_MESH_TRIANGLES, norvane_mesh_get_triangle_count, norvane_mesh_get_triangle_tag, norvane_mesh_set_triangle_tag},
        {NV_MESH_QUADRANGLES, norvane_mesh_get_quadrangle_count, norvane_mesh_get_quadrangle_tag,
         norvane_mesh_set_quadrangle_tag},
    };
    for (const kind_case &c : cases) {
        SCOPED_TRACE(c.kind);
        // The fixture's mesh is empty, so this is the kind's first allocation and its seven
        // entities are left unset. None may be read until the two ranges below have been cleared.
        ASSERT_EQ(nv_mesh_set_count_uncleared(mesh, c.kind, 7), 0);
        // The arguments are a first id and a number of entities. Ids start at 1, so 0 is refused;
        // 5 with 4 would reach 8, one past the count of 7, and is refused as well.
        EXPECT_EQ(nv_mesh_clear_entities(mesh, c.kind, 0, 1), -1);
        EXPECT_EQ(nv_mesh_clear_entities(mesh, c.kind, 5, 4), -1);
        // Covers ids 4 to 7, and the next call 1 to 3. The back part goes first to show that the
        // order is free as long as the ranges together cover the count.
        ASSERT_EQ(nv_mesh_clear_entities(mesh, c.kind, 4, 4), 0);
        ASSERT_EQ(nv_mesh_clear_entities(mesh, c.kind, 1, 3), 0);
        int32_t count = 0, tag = -1;
        c.get_count(mesh, &count);
        EXPECT_EQ(count, 7);
        for (int32_t id = 1; id <= 7; ++id) {
            ASSERT_EQ(c.get_tag(mesh, id, &tag), 0);
            EXPECT_EQ(tag, 0);
        }
        // Puts a recognisable value on the last entity, just below the point where the next growth
        // begins to clear.
        ASSERT_EQ(c.set_tag(mesh, 7, 9), 0);
        // Allocated now: kept below the count, cleared above it.
        ASSERT_EQ(nv_mesh_set_count_uncleared(mesh, c.kind, 100), 0);
        c.get_tag(mesh, 7, &tag);
        EXPECT_EQ(tag, 9);
        c.get_tag(mesh, 100, &tag);
        EXPECT_EQ(tag, 0);
    }
    // The vertices were the first kind in the loop and were never given coordinates, so the ones
    // put here must be replaced by zeros. This shows that clearing covers more than the tags.
    double xyz[3] = {1, 1, 1};
    ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, 3, xyz), 0);
    EXPECT_EQ(xyz[0], 0.0);
    EXPECT_EQ(nv_mesh_set_count_uncleared(mesh, NV_MESH_EDGES, -1), -1);
    EXPECT_EQ(nv_mesh_set_count_uncleared(nullptr, NV_MESH_EDGES, 1), -1);
    EXPECT_EQ(nv_mesh_clear_entities(nullptr, NV_MESH_EDGES, 1, 1), -1);
}

TEST_F(Mesh, CountThatCannotGrowLeavesTheMeshUnchanged)
{
    ASSERT_EQ(build_small_mesh(mesh), 0);
    // The failure setting stays on for both growth calls, and both are expected to return -5. The
    // statuses are only stored at this point, so that no check runs before the setting is taken
    // back.
    norvane_alloc_test_fail_at(1, 1);
    const int vertex_status = norvane_mesh_set_vertex_count(mesh, 100000);
    const int edge_status = norvane_mesh_set_edge_count(mesh, 100000);
    // Comes before the first check, because a failing `ASSERT` leaves the test and would otherwise
    // keep allocations failing for the code after it.
    norvane_alloc_test_reset();
    EXPECT_EQ(vertex_status, -5);
    EXPECT_EQ(edge_status, -5);
    int32_t count = 0;
    norvane_mesh_get_vertex_count(mesh, &count);
    EXPECT_EQ(count, 5);
    norvane_mesh_get_edge_count(mesh, &count);
    EXPECT_EQ(count, 2);
    double xyz[3] = {};
    // The count alone would not reveal an array lost in a failed resize, so the last vertex is
    // read back too.
    ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, 5, xyz), 0);
    EXPECT_EQ(xyz[2], -2.25);
    // Shrinking needs no memory.
    norvane_alloc_test_fail_at(1, 1);
    // Allocations are set to fail again, so success proves that going from 5 to 2 does not ask for
    // a block.
    EXPECT_EQ(norvane_mesh_set_vertex_count(mesh, 2), 0);
    norvane_alloc_test_reset();
}

TEST_F(Mesh, RequiredPropertiesTakeOnlyTheirValues)
{
    ASSERT_EQ(build_small_mesh(mesh), 0);
    struct {
        int (*set)(norvane_mesh *, int32_t, int32_t);
        int (*get)(norvane_mesh *, int32_t, int32_t *);
        // The largest accepted value: 1 where the property is a plain yes or no, 2 for edges,
        // which have one more level.
        int32_t highest;
    } const kinds[] = {
        {norvane_mesh_set_vertex_required_property, norvane_mesh_get_vertex_required_property, 1},
        {norvane_mesh_set_edge_required_property, norvane_mesh_get_edge_required_property, 2},
        {norvane_mesh_set_triangle_required_property, norvane_mesh_get_triangle_required_property, 1},
        {norvane_mesh_set_quadrangle_required_property, norvane_mesh_get_quadrangle_required_property, 1},
    };
    for (const auto &k : kinds) {
        // Runs upwards so that the entity is left at `highest`, the value that the check after the
        // refused settings expects to find.
        for (int32_t value = 0; value <= k.highest; ++value) {
            ASSERT_EQ(k.set(mesh, 1, value), 0);
            int32_t got = -1;
            ASSERT_EQ(k.get(mesh, 1, &got), 0);
            EXPECT_EQ(got, value);
        }
        // For edges these are 3, -1 and 7, for the other kinds 2, -1 and 7: the first value too
        // high, a negative one, and one further out.
        for (int32_t bad : {k.highest + 1, -1, 7}) EXPECT_EQ(k.set(mesh, 1, bad), -1) << bad;
        int32_t got = -1;
        k.get(mesh, 1, &got);
        EXPECT_EQ(got, k.highest);
    }
}

TEST_F(Mesh, ExtraVerticesOfEachElementKind)
{
    // No vertices are created: the numbers of extra vertices are stored without being compared
    // with the vertex count.
    ASSERT_EQ(norvane_mesh_set_edge_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_count(mesh, 1), 0);
    struct {
        int (*set)(norvane_mesh *, int32_t, int32_t, const int32_t *);
        int (*get)(norvane_mesh *, int32_t, int32_t *, int32_t *);
        int32_t type;
        // How many vertices the type has: 1 for an edge, 3 for a triangle and 5 for a quadrangle.
        // It also gives the index of the first entry that must stay untouched.
        int n;
    } const kinds[] = {
        {norvane_mesh_set_edge_extra_vertices, norvane_mesh_get_edge_extra_vertices, NORVANE_MESH_EXTRA_EDGE_P2, 1},
        {norvane_mesh_set_triangle_extra_vertices, norvane_mesh_get_triangle_extra_vertices,
         NORVANE_MESH_EXTRA_TRIANGLE_P2, 3},
        {norvane_mesh_set_quadrangle_extra_vertices, norvane_mesh_get_quadrangle_extra_vertices,
         NORVANE_MESH_EXTRA_QUADRANGLE_Q2, 5},
    };
    const int32_t nodes[5] = {11, 12, 13, 14, 15};
    for (const auto &k : kinds) {
        // None yet: type 0 and nothing written in the vertices.
        int32_t type = -1;
        // One longer than the largest type needs, so that `got[k.n]` exists even for the
        // quadrangle, where it is `got[5]`.
        int32_t got[6] = {-9, -9, -9, -9, -9, -9};
        ASSERT_EQ(k.get(mesh, 1, &type, got), 0);
        EXPECT_EQ(type, 0);
        EXPECT_EQ(got[0], -9);
        EXPECT_EQ(k.get(mesh, 1, &type, nullptr), 0);

        ASSERT_EQ(k.set(mesh, 1, k.type, nodes), 0);
        ASSERT_EQ(k.get(mesh, 1, &type, got), 0);
        EXPECT_EQ(type, k.type);
        for (int i = 0; i < k.n; ++i) EXPECT_EQ(got[i], nodes[i]);
        EXPECT_EQ(got[k.n], -9);  // no more than the type's vertices
        // With extras, the vertices output is needed.
        type = -1;
        // The call is refused as a whole: the type is not written either, so a caller cannot take
        // away a type without its vertices.
        EXPECT_EQ(k.get(mesh, 1, &type, nullptr), -1);
        EXPECT_EQ(type, -1);

        // Wrong types, or a type without vertices, are refused and change nothing.
        for (int32_t bad : {1, 1001, 2003, 3005, -1}) {
            // The list is shared by the three kinds. An entry equal to the row's own type is valid
            // there and has to be passed over.
            if (bad == k.type) continue;
            EXPECT_EQ(k.set(mesh, 1, bad, nodes), -1) << bad;
        }
        // Null vertices are accepted only together with type 0. The type read back next shows that
        // the refusal did not remove the extras already set.
        EXPECT_EQ(k.set(mesh, 1, k.type, nullptr), -1);
        ASSERT_EQ(k.get(mesh, 1, &type, got), 0);
        EXPECT_EQ(type, k.type);

        // Type 0 removes them.
        ASSERT_EQ(k.set(mesh, 1, 0, nullptr), 0);
        ASSERT_EQ(k.get(mesh, 1, &type, nullptr), 0);
        EXPECT_EQ(type, 0);
    }
}

TEST_F(Mesh, TheMeshOwnsItsTagSystem)
{
    // Neither tag system exists yet, so the equal count at the end means that both were deleted by
    // the mesh, the first when replaced and the second when null was set.
    const int64_t live_before = norvane_alloc_test_live_blocks();
    norvane_tag_system *first = norvane_tag_system_new(0);
    norvane_tag_system *second = norvane_tag_system_new(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(norvane_mesh_set_tag_system(mesh, first), 0);
    // Setting the current tag system again must not delete it, or the mesh would be left with a
    // dangling pointer. The composite-tag call below uses it to show that it is still alive.
    ASSERT_EQ(norvane_mesh_set_tag_system(mesh, first), 0);  // the same again: kept
    norvane_tag_system *got = nullptr;
    norvane_mesh_get_tag_system(mesh, &got);
    EXPECT_EQ(got, first);
    int32_t tag = 0;
    const int32_t pair[2] = {1, 2};
    EXPECT_EQ(norvane_tag_system_get_composite_tag(got, pair, 2, &tag), 0);
    // Replacing deletes the previous one; null deletes the current one.
    ASSERT_EQ(norvane_mesh_set_tag_system(mesh, second), 0);
    norvane_mesh_get_tag_system(mesh, &got);
    EXPECT_EQ(got, second);
    // The mesh goes back to having no tag system, the same state as a new mesh.
    ASSERT_EQ(norvane_mesh_set_tag_system(mesh, nullptr), 0);
    norvane_mesh_get_tag_system(mesh, &got);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
    EXPECT_EQ(norvane_mesh_set_tag_system(nullptr, nullptr), -1);
}

TEST_F(Mesh, WritesEveryEntityKindInTheMeshFormat)
{
    ASSERT_EQ(build_small_mesh(mesh), 0);
    nvtest::temp_dir dir;
    const std::string path = dir.file("small.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    // Compared as whole text, so section order, blank lines and number format are part of what is
    // checked.
    EXPECT_EQ(nvtest::read_file(path), small_mesh_text);
    // Writing again replaces the file.
    ASSERT_EQ(norvane_mesh_set_tetrahedron_count(mesh, 0), 0);
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    // A kind with no entities gets no section at all, not one with the count 0. The missing
    // keyword also shows that the old content is gone.
    EXPECT_EQ(nvtest::read_file(path).find("Tetrahedra"), std::string::npos);
}

TEST_F(Mesh, QuadraticSectionsWhenEveryElementHasExtraVertices)
{
    // Element vertex numbers are written as stored; no vertex is needed here.
    ASSERT_EQ(norvane_mesh_set_edge_count(mesh, 2), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_count(mesh, 1), 0);
    const int32_t edges[2][2] = {{1, 2}, {2, 3}};
    const int32_t edge_mids[2] = {7, 8};
    for (int32_t i = 1; i <= 2; ++i) {
        norvane_mesh_set_edge_vertices(mesh, i, edges[i - 1]);
        norvane_mesh_set_edge_tag(mesh, i, i);
        // The status is checked only where it matters for the result: with one middle vertex
        // missing, the whole section would be written as "Edges".
        ASSERT_EQ(norvane_mesh_set_edge_extra_vertices(mesh, i, NORVANE_MESH_EXTRA_EDGE_P2, &edge_mids[i - 1]), 0);
    }
    const int32_t triangle[3] = {1, 2, 3};
    const int32_t triangle_mids[3] = {7, 8, 9};
    norvane_mesh_set_triangle_vertices(mesh, 1, triangle);
    norvane_mesh_set_triangle_tag(mesh, 1, 5);
    ASSERT_EQ(norvane_mesh_set_triangle_extra_vertices(mesh, 1, NORVANE_MESH_EXTRA_TRIANGLE_P2, triangle_mids), 0);
    const int32_t quadrangle[4] = {1, 2, 3, 4};
    const int32_t quadrangle_extra[5] = {10, 11, 12, 13, 14};
    norvane_mesh_set_quadrangle_vertices(mesh, 1, quadrangle);
    norvane_mesh_set_quadrangle_tag(mesh, 1, 6);
    ASSERT_EQ(norvane_mesh_set_quadrangle_extra_vertices(mesh, 1, NORVANE_MESH_EXTRA_QUADRANGLE_Q2,
                                                         quadrangle_extra),
              0);
    nvtest::temp_dir dir;
    const std::string path = dir.file("p2.mesh");
    // In the quadratic sections the extra vertices stand between the corners and the tag: edge 1
    // becomes "1 2 7 1", with corners 1 and 2, middle 7 and tag 1.
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    EXPECT_EQ(nvtest::read_file(path),
              "MeshVersionFormatted 2\n"
              "\n"
              "Dimension 3\n"
              "\n"
              "EdgesP2\n"
              "2\n"
              "1 2 7 1\n"
              "2 3 8 2\n"
              "\n"
              "TrianglesP2\n"
              "1\n"
              "1 2 3 7 8 9 5\n"
              "\n"
              "QuadrilateralsQ2\n"
              "1\n"
              "1 2 3 4 10 11 12 13 14 6\n"
              "\n"
              "End\n");

    // One element without extra vertices: the section is linear again.
    ASSERT_EQ(norvane_mesh_set_edge_extra_vertices(mesh, 2, 0, nullptr), 0);
    // Edge 1 keeps its middle vertex 7 in the mesh, but the section has one layout for all its
    // entries, so the file leaves it out.
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    const std::string text = nvtest::read_file(path);
    // Each kind chooses its layout by itself: the edges are linear again while the triangles right
    // after them stay quadratic.
    EXPECT_NE(text.find("\nEdges\n2\n1 2 1\n2 3 2\n\nTrianglesP2\n"), std::string::npos) << text;
}

TEST_F(Mesh, DimensionTwoWritesTwoCoordinates)
{
    ASSERT_EQ(norvane_mesh_set_dimension(mesh, 2), 0);
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 3), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_count(mesh, 1), 0);
    // The setter takes three coordinates whatever the dimension is. The 9 would stand out in the
    // text if it were written.
    const double uv[3][3] = {{0, 0, 9}, {1.5, 0, 9}, {0, 1024, 9}};  // the third coordinate is not written
    for (int32_t i = 1; i <= 3; ++i) {
        norvane_mesh_set_vertex_coordinates(mesh, i, uv[i - 1]);
        norvane_mesh_set_vertex_tag(mesh, i, i);
    }
    const int32_t triangle[3] = {1, 2, 3};
    norvane_mesh_set_triangle_vertices(mesh, 1, triangle);
    norvane_mesh_set_triangle_tag(mesh, 1, 4);
    nvtest::temp_dir dir;
    const std::string path = dir.file("plane.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    // Each vertex line has two reals and then the tag; the triangle section looks the same as in
    // three dimensions.
    EXPECT_EQ(nvtest::read_file(path),
              "MeshVersionFormatted 2\n"
              "\n"
              "Dimension 2\n"
              "\n"
              "Vertices\n"
              "3\n"
              "0.00000000000000000e+00 0.00000000000000000e+00 1\n"
              "1.50000000000000000e+00 0.00000000000000000e+00 2\n"
              "0.00000000000000000e+00 1.02400000000000000e+03 3\n"
              "\n"
              "Triangles\n"
              "1\n"
              "1 2 3 4\n"
              "\n"
              "End\n");
}

// A new mesh needs no preparation to be written. The header and "End" are always there and the
// dimension is the default 3.
TEST_F(Mesh, EmptyMeshWritesOnlyTheHeader)
{
    nvtest::temp_dir dir;
    const std::string path = dir.file("empty.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);
    EXPECT_EQ(nvtest::read_file(path), "MeshVersionFormatted 2\n\nDimension 3\n\nEnd\n");
}

TEST_F(Mesh, UnwritableFilesAreReported)
{
    ASSERT_EQ(build_small_mesh(mesh), 0);
    nvtest::temp_dir dir;
    // The writer does not create directories, so a missing one makes the open fail.
    EXPECT_EQ(norvane_mesh_write_mesh(mesh, dir.file("missing/dir/out.mesh").c_str()), -1);
    EXPECT_EQ(norvane_mesh_write_mesh(mesh, dir.path.c_str()), -1);  // a directory
    EXPECT_EQ(norvane_mesh_write_mesh(mesh, nullptr), -1);
    EXPECT_EQ(norvane_mesh_write_mesh(nullptr, dir.file("x.mesh").c_str()), -1);
    // A device that takes nothing: the failure shows up when the data is flushed.
    if (std::FILE *full = std::fopen("/dev/full", "w")) {
        // Opened just to find out whether this system has the device; nothing is written, and it
        // is closed before the writer opens it again.
        std::fclose(full);
        EXPECT_EQ(norvane_mesh_write_mesh(mesh, "/dev/full"), -1);
    }
}

// Reads a ".mesh" file back with the format's token reader: every section as
// a list of entries of `reals` reals then `integers` integers.
struct section {
    // Both lists have one element per entry, in file order. For sections other than "Vertices" the
    // inner list of reals is empty.
    std::vector<std::vector<double>> reals;
    std::vector<std::vector<int32_t>> integers;
};

// Returns true only if the file was read to "End" with nothing after it. On false, `sections` may
// hold part of the content, including an entry that could not be read, so it should not be used.
bool read_mesh_file(const std::string &path, int32_t *dimension, std::map<std::string, section> *sections)
{
    nv_meshfmt_reader reader;
    if (nv_meshfmt_reader_open(&reader, path.c_str()) != 0) return false;
    bool ok = false;
    // One character more than the length given to the reader, which leaves room for the
    // terminating zero.
    char keyword[81];
    while (nv_meshfmt_read_word(&reader, keyword, 80) == NV_MESHFMT_OK) {
        const std::string k = keyword;
        if (k == "End") {
            // Reaching the keyword is not enough: anything that follows it makes the result false.
            // This is the only place where `ok` becomes true, so leaving the loop any other way
            // reports failure.
            ok = nv_meshfmt_at_end(&reader) == 1;
            break;
        }
        int32_t value = 0;
        if (k == "MeshVersionFormatted" || k == "Dimension") {
            if (nv_meshfmt_read_int(&reader, &value) != NV_MESHFMT_OK) break;
            // Has to come before "Vertices" in the file, since the number of reals per vertex is
            // taken from it. The header order that the writer uses guarantees this.
            if (k == "Dimension") *dimension = value;
            continue;
        }
        // Integers per entry, the tag included: an "EdgesP2" entry has 2 corners, 1 middle and a
        // tag, so 4, and a "QuadrilateralsQ2" entry has 4 + 5 + 1 = 10. The required sections hold
        // a single id.
        static const std::map<std::string, int> integers_per_entry = {
            {"Vertices", 1},       {"Edges", 3},          {"EdgesP2", 4},
            {"Triangles", 4},      {"TrianglesP2", 7},    {"Quadrilaterals", 5},
            {"QuadrilateralsQ2", 10}, {"Tetrahedra", 5},  {"RequiredVertices", 1},
            {"RequiredEdges", 1},  {"RequiredTriangles", 1}, {"RequiredQuadrilaterals", 1}};
        auto found = integers_per_entry.find(k);
        // An unknown keyword ends the reading with false, because its entry length is not known
        // and it cannot be skipped. A section added to the writer therefore needs a row in the
        // table.
        if (found == integers_per_entry.end() || nv_meshfmt_read_int(&reader, &value) != NV_MESHFMT_OK) break;
        section &s = (*sections)[k];
        const int real_count = k == "Vertices" ? *dimension : 0;
        bool entries_ok = true;
        for (int32_t i = 0; i < value && entries_ok; ++i) {
            std::vector<double> reals(static_cast<size_t>(real_count));
            std::vector<int32_t> ints(static_cast<size_t>(found->second));
            // The reals come first on a line, so the order of the two reads matters; `&&` also
            // keeps the integers from being read from a wrong position after a failure.
            entries_ok = nv_meshfmt_read_reals(&reader, reals.data(), real_count) == NV_MESHFMT_OK &&
                         nv_meshfmt_read_ints(&reader, ints.data(), found->second) == NV_MESHFMT_OK;
            s.reals.push_back(reals);
            s.integers.push_back(ints);
        }
        if (!entries_ok) break;
    }
    // Every `break` above leads here, so the reader is closed for good and bad files alike; only a
    // failed open returns earlier.
    nv_meshfmt_reader_close(&reader);
    return ok;
}

TEST_F(Mesh, WrittenFileReadsBackThroughTheFormatReader)
{
    // Reals that need every digit of "%1.17e" to come back unchanged.
    ASSERT_EQ(build_small_mesh(mesh), 0);
    // None of these has a short exact decimal form. The format writes 18 significant digits, and
    // 17 are enough to bring any double back unchanged.
    const double awkward[3] = {0.1, -1.0 / 3.0, 6.02214076e23};
    ASSERT_EQ(norvane_mesh_set_vertex_coordinates(mesh, 3, awkward), 0);
    nvtest::temp_dir dir;
    const std::string path = dir.file("round.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);

    int32_t dimension = 0;
    std::map<std::string, section> sections;
    ASSERT_TRUE(read_mesh_file(path, &dimension, &sections));
    EXPECT_EQ(dimension, 3);
    const section &vertices = sections["Vertices"];
    ASSERT_EQ(vertices.reals.size(), 5u);
    for (int32_t i = 1; i <= 5; ++i) {
        double xyz[3];
        int32_t tag = 0;
        norvane_mesh_get_vertex_coordinates(mesh, i, xyz);
        norvane_mesh_get_vertex_tag(mesh, i, &tag);
        // Compared with `==` on purpose: after a full-precision round trip there is no rounding to
        // allow for.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(vertices.reals[i - 1][c], xyz[c]) << i << " " << c;
        EXPECT_EQ(vertices.integers[i - 1][0], tag);
    }
    ASSERT_EQ(sections["Triangles"].integers.size(), 2u);
    // Index 1 is triangle 2, with its three corners and then its tag 101.
    EXPECT_EQ(sections["Triangles"].integers[1], (std::vector<int32_t>{1, 3, 4, 101}));
    EXPECT_EQ(sections["Tetrahedra"].integers[0], (std::vector<int32_t>{1, 2, 3, 5, 300}));
    EXPECT_EQ(sections["RequiredVertices"].integers, (std::vector<std::vector<int32_t>>{{1}, {4}}));
    EXPECT_EQ(sections["RequiredEdges"].integers, (std::vector<std::vector<int32_t>>{{2}}));
}

TEST_F(Mesh, EveryKeywordReadsBackThroughTheFormatReader)
{
    // Quadratic elements throughout, a plane mesh, and one required entity of
    // every kind: every section the writer knows appears in the file.
    ASSERT_EQ(norvane_mesh_set_dimension(mesh, 2), 0);
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 9), 0);
    ASSERT_EQ(norvane_mesh_set_edge_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_count(mesh, 1), 0);
    ASSERT_EQ(norvane_mesh_set_tetrahedron_count(mesh, 1), 0);
    for (int32_t i = 1; i <= 9; ++i) {
        // Vertex 3 gets 1.5 and -1/3, the pair looked up after reading back; the negative
        // fractions also exercise the sign and the last digits. The third value is not written in
        // a plane mesh.
        const double xy[3] = {0.5 * i, -1.0 / i, 0.0};
        ASSERT_EQ(norvane_mesh_set_vertex_coordinates(mesh, i, xy), 0);
        ASSERT_EQ(norvane_mesh_set_vertex_tag(mesh, i, i % 3), 0);
    }
    // Neighbouring elements share numbers: 3 is the middle between 1 and 2 for the edge, the
    // triangle and the quadrangle.
    const int32_t edge[2] = {1, 2}, edge_mid = 3;
    const int32_t triangle[3] = {1, 2, 4}, triangle_mids[3] = {3, 5, 6};
    const int32_t quadrangle[4] = {1, 2, 7, 4}, quadrangle_mids[5] = {3, 8, 9, 6, 5};
    const int32_t tetrahedron[4] = {1, 2, 4, 7};
    ASSERT_EQ(norvane_mesh_set_edge_vertices(mesh, 1, edge), 0);
    ASSERT_EQ(norvane_mesh_set_edge_extra_vertices(mesh, 1, NORVANE_MESH_EXTRA_EDGE_P2, &edge_mid), 0);
    ASSERT_EQ(norvane_mesh_set_edge_tag(mesh, 1, 5), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_vertices(mesh, 1, triangle), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_extra_vertices(mesh, 1, NORVANE_MESH_EXTRA_TRIANGLE_P2, triangle_mids), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_tag(mesh, 1, 6), 0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_vertices(mesh, 1, quadrangle), 0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_extra_vertices(mesh, 1, NORVANE_MESH_EXTRA_QUADRANGLE_Q2, quadrangle_mids),
              0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_tag(mesh, 1, 7), 0);
    ASSERT_EQ(norvane_mesh_set_tetrahedron_vertices(mesh, 1, tetrahedron), 0);
    ASSERT_EQ(norvane_mesh_set_tetrahedron_tag(mesh, 1, 8), 0);
    // The last vertex is the required one, so the section must contain its id, 9, and not its
    // position in the list.
    ASSERT_EQ(norvane_mesh_set_vertex_required_property(mesh, 9, 1), 0);
    // Level 1 this time, where the small mesh used 2; both bring the edge into "RequiredEdges".
    ASSERT_EQ(norvane_mesh_set_edge_required_property(mesh, 1, 1), 0);
    ASSERT_EQ(norvane_mesh_set_triangle_required_property(mesh, 1, 1), 0);
    ASSERT_EQ(norvane_mesh_set_quadrangle_required_property(mesh, 1, 1), 0);
    nvtest::temp_dir dir;
    const std::string path = dir.file("every.mesh");
    ASSERT_EQ(norvane_mesh_write_mesh(mesh, path.c_str()), 0);

    int32_t dimension = 0;
    std::map<std::string, section> sections;
    ASSERT_TRUE(read_mesh_file(path, &dimension, &sections));
    EXPECT_EQ(dimension, 2);
    std::vector<std::string> keywords;
    // The map sorts its keys, so the expected list is alphabetical and says nothing about the
    // order in the file. The version and dimension lines are not stored as sections.
    for (const auto &entry : sections) keywords.push_back(entry.first);
    EXPECT_EQ(keywords, (std::vector<std::string>{"EdgesP2", "QuadrilateralsQ2", "RequiredEdges",
                                                  "RequiredQuadrilaterals", "RequiredTriangles", "RequiredVertices",
                                                  "Tetrahedra", "TrianglesP2", "Vertices"}));
    ASSERT_EQ(sections["Vertices"].reals.size(), 9u);
    EXPECT_EQ(sections["Vertices"].reals[2], (std::vector<double>{1.5, -1.0 / 3}));
    // Index 2 is vertex 3, whose tag is 3 % 3 = 0; a tag of zero is written like any other.
    EXPECT_EQ(sections["Vertices"].integers[2], (std::vector<int32_t>{0}));
    EXPECT_EQ(sections["EdgesP2"].integers[0], (std::vector<int32_t>{1, 2, 3, 5}));
    // Three corners, three middles and the tag: the first 6 is the last middle vertex and the
    // second one is the tag.
    EXPECT_EQ(sections["TrianglesP2"].integers[0], (std::vector<int32_t>{1, 2, 4, 3, 5, 6, 6}));
    EXPECT_EQ(sections["QuadrilateralsQ2"].integers[0], (std::vector<int32_t>{1, 2, 7, 4, 3, 8, 9, 6, 5, 7}));
    EXPECT_EQ(sections["Tetrahedra"].integers[0], (std::vector<int32_t>{1, 2, 4, 7, 8}));
    EXPECT_EQ(sections["RequiredVertices"].integers, (std::vector<std::vector<int32_t>>{{9}}));
    for (const char *k : {"RequiredEdges", "RequiredTriangles", "RequiredQuadrilaterals"})
        EXPECT_EQ(sections[k].integers, (std::vector<std::vector<int32_t>>{{1}})) << k;
}

TEST(MeshAllocation, EveryFailureIsCleanAndLeavesNothingBehind)
{
    // Does not use the fixture: the context has to be created inside the callback, so that its own
    // allocations can fail as well.
    const int64_t live_before = norvane_alloc_test_live_blocks();
    nvtest::temp_dir dir;
    const std::string path = dir.file("failure.mesh");
    int64_t completed_runs = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        bool ok = false;
        norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
        if (mesh) {
            const int status = build_small_mesh(mesh);
            // Running out of memory is the only failure allowed; any other status would mean that
            // a setter refused valid data after an allocation problem.
            EXPECT_TRUE(status == 0 || status == -5) << status;
            if (status == -5) {
                // The failing count was not changed, so the last one is
                // still 0.
                int32_t count = -1;
                norvane_mesh_get_tetrahedron_count(mesh, &count);
                EXPECT_EQ(count, 0);
            }
            // Tried only on a complete mesh. If it fails, `ts` is null, `ok` stays false and the
            // run ends through the common clean-up.
            norvane_tag_system *ts = status == 0 ? norvane_tag_system_new(0) : nullptr;
            if (ts) {
                // Handed over before it is used, so if the composite tag or the writing fails, the
                // tag system is released along with the mesh.
                norvane_mesh_set_tag_system(mesh, ts);
                int32_t tag = 0;
                const int32_t pair[2] = {100, 101};
                ok = norvane_tag_system_get_composite_tag(ts, pair, 2, &tag) == 0 &&
                     norvane_mesh_write_mesh(mesh, path.c_str()) == 0;
            }
            // A second mesh deleted before the context.
            norvane_mesh *other = ok ? norvane_mesh_new_in_memory(context) : nullptr;
            if (ok && !other) ok = false;
            if (other) {
                // A failure here only marks the run as failed; the delete that follows still has
                // to cope with a mesh whose first count did not succeed.
                if (norvane_mesh_set_vertex_count(other, 100) != 0) ok = false;
                norvane_mesh_delete(other);
            }
        }
        // Runs whether or not the mesh could be created, and must succeed even after a failure,
        // since it is what releases the first mesh.
        EXPECT_EQ(norvane_context_delete(context), 0);
        // A run completes only when no failure got in its way, which should happen exactly once,
        // at the end. A second one would mean that an earlier failure went unnoticed.
        if (ok) ++completed_runs;
        return ok;
    });
    EXPECT_GT(met, 5);
    EXPECT_EQ(completed_runs, 1);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live_before);
    // The completed run wrote the file last, so its text must be the full small mesh, whatever
    // earlier runs left at the same path.
    EXPECT_EQ(nvtest::read_file(path), small_mesh_text);
}

}  // namespace
