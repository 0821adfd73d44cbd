// Size maps and element generation maps: kinds, models, getters, the delete
// function, the per-vertex size query and the ".sol" writer.
#include <gtest/gtest.h>

#include <string>

#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/sizemap.h"
#include "support/test_util.h"

namespace {

// User data that counts how often its delete function saw it.
struct probe {
    // Several maps may share one probe; the count is then the total over them, so the expected
    // value grows with each deletion.
    int deletes;
};

// TearDown runs after the locals of the test body are gone, so a map carrying this function must
// be deleted within the body, by hand or with its context. Otherwise the increment would reach a
// probe that no longer exists.
void delete_probe(void *user_data) { ++static_cast<probe *>(user_data)->deletes; }

// The answer depends on neither the face, the point nor the user data, so reading 1.0 back shows
// that the stored pointer was called. Tests that never call it use it merely as a non-null pointer
// to store.
int face_size(int32_t, const double *, double *size, void *)
{
    *size = 1.0;
    return 0;
}

// Per-vertex sizes of a three-vertex mesh: vertex 1 answers 0.5, vertex 2
// fails with status 7, vertex 3 answers a size of 0, vertex 4 answers 0.25.
// It also records the value it found in the output when called.
struct vertex_sizes {
    // Filled before the vertex is looked at, so it is set for the failing vertices too.
    double seen_preset;
};

int vertex_size(int32_t vertex, double *size, void *user_data)
{
    // This has to come before the switch, which overwrites the output.
    static_cast<vertex_sizes *>(user_data)->seen_preset = *size;
    switch (vertex) {
    case 1: *size = 0.5; return 0;
    // A size is written although the call fails. A query that passed it on in spite of the status
    // would change the caller's value and be noticed.
    case 2: *size = 3.0; return 7;
    // The status reports success, so only a check of the size itself can refuse this answer.
    case 3: *size = 0.0; return 0;
    // Also answers vertices that the mesh does not have, such as 0 and 5. When a query refuses
    // those, the refusal comes from its own range check and not from this function.
    default: *size = 0.25; return 0;
    }
}

// The parameter type lets the compiler check the per-vertex signature before the cast drops it. A
// generic pointer has to be cast back to its real type before it is called.
norvane_generic_function as_generic(norvane_sizemap_iso_mesh_vertex_function f)
{
    return reinterpret_cast<norvane_generic_function>(f);
}

// Each test gets its own context with one CAD model and one four-vertex mesh, the two kinds of
// model a map can be built on. Both models are left to the context for release. A failed assertion
// in SetUp keeps the test body from running, so the bodies use the three pointers unchecked.
class SizemapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = norvane_cad_new(context);
        ASSERT_NE(cad, nullptr);
        mesh = norvane_mesh_new_in_memory(context);
        ASSERT_NE(mesh, nullptr);
        // Four vertices make 1 to 4 the valid range, so vertex_size gives one good answer, two
        // unusable ones and one more good answer.
        ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 4), 0);
    }
    void TearDown() override
    {
        // A test that deletes the context itself sets the member to nullptr, so that the same
        // context is not deleted twice here.
        norvane_context_delete(context);
        norvane_alloc_test_reset();
    }

    // Returns 1 for an object the context holds and 0 for one it does not. The start value of -1
    // keeps a failed query from passing for either answer. Tests also ask about the address of a
    // map they have just deleted and expect 0.
    int32_t attached(void *object)
    {
        int32_t is_attached = -1;
        EXPECT_EQ(norvane_context_is_object_attached(context, object, &is_attached), 0);
        return is_attached;
    }

    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    norvane_mesh *mesh = nullptr;
};

TEST_F(SizemapTest, KindsAndModelsAcceptedOrRefused)
{
    // The maps of this test only store the pointer, so one function can stand for every kind
    // whatever its real signature is.
    const auto function = reinterpret_cast<norvane_generic_function>(face_size);
    // Goes past both ends of the accepted range 1 to 15: -1 and 0 lie below it, 16 above.
    for (int32_t kind = -1; kind <= 16; ++kind) {
        SCOPED_TRACE(kind);
        const bool in_range = kind >= 1 && kind <= 15;
        norvane_sizemap *on_cad = norvane_sizemap_new(cad, kind, function, nullptr);
        norvane_sizemap *on_mesh = norvane_sizemap_new(mesh, kind, function, nullptr);
        // Every kind but the per-vertex one lives on a CAD model; that one on a
        // mesh.  Kind 8 is created like the others.
        EXPECT_EQ(on_cad != nullptr, in_range && kind != NORVANE_SIZEMAP_ISO_MESH_VERTEX);
        // The two expectations exclude each other: no kind is accepted on both models, and a kind
        // outside the range on neither.
        EXPECT_EQ(on_mesh != nullptr, kind == NORVANE_SIZEMAP_ISO_MESH_VERTEX);
        for (norvane_sizemap *map : {on_cad, on_mesh}) {
            // At least one of the two pointers is null in every round, and the calls below need a
            // real map.
            if (!map) continue;
            int32_t got = 0;
            EXPECT_EQ(norvane_sizemap_get_type(map, &got), 0);
            EXPECT_EQ(got, kind);
            EXPECT_EQ(attached(map), 1);
            // Deleting a map also takes it off its context's list, as the attachment checks on
            // either side of this call show. Without that the context would later release it
            // again.
            EXPECT_EQ(norvane_sizemap_delete(map), 0);
            EXPECT_EQ(attached(map), 0);
        }
    }
    // No model, or a model that is neither a CAD model nor a mesh.
    EXPECT_EQ(norvane_sizemap_new(nullptr, 3, function, nullptr), nullptr);
    // A context compiles as a model argument just as a mesh does, so the kind of object has to be
    // recognised at run time.
    EXPECT_EQ(norvane_sizemap_new(context, 3, function, nullptr), nullptr);
    // Deleting null counts as success, whereas the getters and the setter answer -1 for a null
    // map.
    EXPECT_EQ(norvane_sizemap_delete(nullptr), 0);
}

TEST_F(SizemapTest, GettersGiveBackWhatWasStored)
{
    probe data{};
    const auto function = reinterpret_cast<norvane_generic_function>(face_size);
    norvane_sizemap *map = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_CAD_FACE, function, &data);
    ASSERT_NE(map, nullptr);
    int32_t kind = 0;
    norvane_generic_function got_function = nullptr;
    void *user_data = nullptr;
    void *model = nullptr;
    EXPECT_EQ(norvane_sizemap_get_type(map, &kind), 0);
    EXPECT_EQ(norvane_sizemap_get_function(map, &got_function), 0);
    EXPECT_EQ(norvane_sizemap_get_user_data(map, &user_data), 0);
    EXPECT_EQ(norvane_sizemap_get_model(map, &model), 0);
    EXPECT_EQ(kind, NORVANE_SIZEMAP_ISO_CAD_FACE);
    EXPECT_EQ(got_function, function);
    EXPECT_EQ(user_data, &data);
    EXPECT_EQ(model, cad);
    double size = -1.0;
    const double uv[2] = {0.2, 0.3};
    // The getter returns the generic type, so the pointer is cast back before the call. Since size
    // starts at -1.0, the 1.0 below must have been written by face_size.
    EXPECT_EQ(reinterpret_cast<norvane_sizemap_iso_cad_face_function>(got_function)(1, uv, &size, user_data), 0);
    EXPECT_EQ(size, 1.0);

    // A null map is refused and nothing is written.
    int32_t untouched_kind = 99;
    // The address of size serves as a recognisable non-null value for both getters that hand out a
    // void pointer.
    void *untouched = &size;
    norvane_generic_function untouched_function = function;
    EXPECT_EQ(norvane_sizemap_get_type(nullptr, &untouched_kind), -1);
    EXPECT_EQ(norvane_sizemap_get_function(nullptr, &untouched_function), -1);
    EXPECT_EQ(norvane_sizemap_get_user_data(nullptr, &untouched), -1);
    EXPECT_EQ(norvane_sizemap_get_model(nullptr, &untouched), -1);
    EXPECT_EQ(norvane_sizemap_set_delete_function(nullptr, delete_probe), -1);
    EXPECT_EQ(untouched_kind, 99);
    EXPECT_EQ(untouched_function, function);
    EXPECT_EQ(untouched, &size);
    EXPECT_EQ(norvane_sizemap_delete(map), 0);
    // No delete function was set on this map, so deleting it leaves the user data to its owner.
    EXPECT_EQ(data.deletes, 0);
}

// Three maps cover the cases: one deleted by hand, one deleted along with the context, and one
// whose delete function was removed again. None needs a size function, since only the deletion
// matters here.
TEST_F(SizemapTest, DeleteFunctionRunsOnceWhetherTheMapOrTheContextGoesFirst)
{
    probe by_hand{};
    probe with_context{};
    probe replaced{};
    norvane_sizemap *first = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_XYZ, nullptr, &by_hand);
    norvane_sizemap *second = norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX, nullptr, &with_context);
    norvane_element_generation_map *egm = norvane_element_generation_map_new(cad, 2, nullptr, &replaced);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(egm, nullptr);
    EXPECT_EQ(norvane_sizemap_set_delete_function(first, delete_probe), 0);
    EXPECT_EQ(norvane_sizemap_set_delete_function(second, delete_probe), 0);
    EXPECT_EQ(norvane_element_generation_map_set_delete_function(egm, delete_probe), 0);
    // A null function removes it again.
    EXPECT_EQ(norvane_element_generation_map_set_delete_function(egm, nullptr), 0);

    EXPECT_EQ(norvane_sizemap_delete(first), 0);
    EXPECT_EQ(by_hand.deletes, 1);
    EXPECT_EQ(attached(first), 0);

    // Deletes the two maps still attached, second and egm. Only second still has a delete
    // function, so with_context ends at 1 and replaced stays at 0.
    norvane_context_delete(context);
    context = nullptr;
    // A count of 2 would mean that the context had kept hold of a map already deleted by hand.
    EXPECT_EQ(by_hand.deletes, 1);
    EXPECT_EQ(with_context.deletes, 1);
    EXPECT_EQ(replaced.deletes, 0);
}

// A detached map belongs to the caller: deleting the context must neither free it nor run its
// delete function, and the caller deletes it later.
TEST_F(SizemapTest, MapsDetachedByHandOutliveTheirContext)
{
    probe sizes{};
    probe types{};
    norvane_sizemap *map = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_CAD_FACE, nullptr, &sizes);
    norvane_element_generation_map *egm = norvane_element_generation_map_new(cad, 2, nullptr, &types);
    ASSERT_NE(map, nullptr);
    ASSERT_NE(egm, nullptr);
    ASSERT_EQ(norvane_sizemap_set_delete_function(map, delete_probe), 0);
    ASSERT_EQ(norvane_element_generation_map_set_delete_function(egm, delete_probe), 0);
    ASSERT_EQ(norvane_context_detach_object(context, map), 0);
    // In spite of its name this call leaves the map alive: its delete function has not run by the
    // check below, and egm is still deleted by hand at the end. The test thus covers two ways of
    // taking an object off a context.
    ASSERT_EQ(norvane_context_delete_attached_object(context, egm), 0);
    norvane_context_delete(context);
    context = nullptr;
    EXPECT_EQ(sizes.deletes, 0);
    EXPECT_EQ(types.deletes, 0);
    int32_t kind = 0;
    // Reading the kind works with the context already gone, so the map must hold that value
    // itself.
    EXPECT_EQ(norvane_sizemap_get_type(map, &kind), 0);
    EXPECT_EQ(kind, NORVANE_SIZEMAP_ISO_CAD_FACE);
    EXPECT_EQ(norvane_sizemap_delete(map), 0);
    EXPECT_EQ(norvane_element_generation_map_delete(egm), 0);
    EXPECT_EQ(sizes.deletes, 1);
    EXPECT_EQ(types.deletes, 1);
}

// Types 1 to 3 are accepted, with -1, 0 and 4 as the refused neighbours. The getters and the
// deletion follow the same rules as those of size maps.
TEST_F(SizemapTest, ElementGenerationMapTypesModelsAndGetters)
{
    probe data{};
    const auto function = reinterpret_cast<norvane_generic_function>(face_size);
    for (int32_t type : {-1, 0, 4}) EXPECT_EQ(norvane_element_generation_map_new(cad, type, function, &data), nullptr);
    EXPECT_EQ(norvane_element_generation_map_new(nullptr, 2, function, &data), nullptr);
    // Unlike size maps, which have one kind for meshes, these maps take only a CAD model.
    EXPECT_EQ(norvane_element_generation_map_new(mesh, 2, function, &data), nullptr);
    for (int32_t type = 1; type <= 3; ++type) {
        SCOPED_TRACE(type);
        norvane_element_generation_map *map = norvane_element_generation_map_new(cad, type, function, &data);
        ASSERT_NE(map, nullptr);
        int32_t got_type = 0;
        norvane_generic_function got_function = nullptr;
        void *user_data = nullptr;
        void *model = nullptr;
        EXPECT_EQ(norvane_element_generation_map_get_type(map, &got_type), 0);
        EXPECT_EQ(norvane_element_generation_map_get_function(map, &got_function), 0);
        EXPECT_EQ(norvane_element_generation_map_get_user_data(map, &user_data), 0);
        EXPECT_EQ(norvane_element_generation_map_get_model(map, &model), 0);
        EXPECT_EQ(got_type, type);
        EXPECT_EQ(got_function, function);
        EXPECT_EQ(user_data, &data);
        EXPECT_EQ(model, cad);
        EXPECT_EQ(attached(map), 1);
        // The delete function belongs to the map and not to the user data, so it is set anew in
        // each round.
        EXPECT_EQ(norvane_element_generation_map_set_delete_function(map, delete_probe), 0);
        EXPECT_EQ(norvane_element_generation_map_delete(map), 0);
        // All rounds share one probe and each deletes one map, so after the round for type 3 the
        // count is 3.
        EXPECT_EQ(data.deletes, type);
        EXPECT_EQ(attached(map), 0);
    }
    int32_t untouched = 5;
    EXPECT_EQ(norvane_element_generation_map_get_type(nullptr, &untouched), -1);
    EXPECT_EQ(untouched, 5);
    EXPECT_EQ(norvane_element_generation_map_delete(nullptr), 0);
}

TEST_F(SizemapTest, VertexSizeQuery)
{
    vertex_sizes data{};
    norvane_sizemap *map =
        norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX, as_generic(vertex_size), &data);
    ASSERT_NE(map, nullptr);
    double size = 0.0;
    EXPECT_EQ(norvane_sizemap_iso_mesh_vertex_get_size(map, 1, &size), 0);
    EXPECT_EQ(size, 0.5);
    // The caller's variable held 0.0, yet the function found -1.0: the query sets the output
    // itself before it calls. A function that reports success without writing a size thus leaves a
    // value that is not positive.
    EXPECT_EQ(data.seen_preset, -1.0);

    // Failures write nothing: the host's status, a size that is not positive,
    // a vertex outside 1..4.
    struct refused {
        int32_t vertex;
        // The function's own status where it fails, -1 where the query itself refuses.
        int status;
    };
    // Vertex 2 passes the function's 7 through. Vertex 3 reports success with size 0 and becomes
    // -1. Vertices 0 and 5 lie outside the mesh and give -1, although the function would answer
    // 0.25 for them.
    for (const refused &c : {refused{2, 7}, refused{3, -1}, refused{0, -1}, refused{5, -1}}) {
        SCOPED_TRACE(c.vertex);
        // 42 is neither the preset of -1 nor a size that vertex_size writes, so a write of any of
        // those would show.
        double untouched = 42.0;
        EXPECT_EQ(norvane_sizemap_iso_mesh_vertex_get_size(map, c.vertex, &untouched), c.status);
        EXPECT_EQ(untouched, 42.0);
    }

    // Only the per-vertex kind answers.
    norvane_sizemap *on_cad = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_CAD_POINT, as_generic(vertex_size), &data);
    ASSERT_NE(on_cad, nullptr);
    // The function and user data are those of the map that answered above, so the refusal is due
    // to the kind alone.
    EXPECT_EQ(norvane_sizemap_iso_mesh_vertex_get_size(on_cad, 1, &size), -1);
    EXPECT_EQ(norvane_sizemap_iso_mesh_vertex_get_size(nullptr, 1, &size), -1);
    // A map without a function has no sizes.
    norvane_sizemap *empty = norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX, nullptr, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(norvane_sizemap_iso_mesh_vertex_get_size(empty, 1, &size), -1);
    // Still the answer of the first query: the three refused calls in between wrote nothing.
    EXPECT_EQ(size, 0.5);
}

TEST_F(SizemapTest, WritesTheSolFile)
{
    vertex_sizes data{};
    norvane_sizemap *map =
        norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX, as_generic(vertex_size), &data);
    ASSERT_NE(map, nullptr);
    nvtest::temp_dir dir;
    const std::string path = dir.file("sizes.sol");
    // A vertex without a usable size does not make the writer fail. Vertices 2 and 3, which the
    // query refuses, get a line of zero, so the file keeps one value per vertex in vertex order.
    ASSERT_EQ(norvane_sizemap_write_sol(map, path.c_str()), 0);
    EXPECT_EQ(nvtest::read_file(path),
              "MeshVersionFormatted 2\n"
              "\n"
              "Dimension 3\n"
              "\n"
              "SolAtVertices\n"
              "4\n"
              "1 1\n"
              "5.00000000000000000e-01\n"
              "0.00000000000000000e+00\n"
              "0.00000000000000000e+00\n"
              "2.50000000000000000e-01\n"
              "\n"
              "End\n");

    // A mesh without vertices gives an empty section.
    ASSERT_EQ(norvane_mesh_set_vertex_count(mesh, 0), 0);
    // The same map now writes no values, so the vertex count is read from the mesh at each call
    // and not kept from creation. The path is reused as well: the new text replaces the old one.
    ASSERT_EQ(norvane_sizemap_write_sol(map, path.c_str()), 0);
    EXPECT_EQ(nvtest::read_file(path),
              "MeshVersionFormatted 2\n\nDimension 3\n\nSolAtVertices\n0\n1 1\n\nEnd\n");

    // The directory was never created, so the file cannot be opened.
    EXPECT_EQ(norvane_sizemap_write_sol(map, dir.file("missing/sizes.sol").c_str()), -1);
    EXPECT_EQ(norvane_sizemap_write_sol(map, nullptr), -1);
    norvane_sizemap *on_cad = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_CAD_EDGE, nullptr, nullptr);
    ASSERT_NE(on_cad, nullptr);
    // A name not used before, so text from the earlier writes cannot get into the check below.
    const std::string other = dir.file("other.sol");
    EXPECT_EQ(norvane_sizemap_write_sol(on_cad, other.c_str()), -1);
    EXPECT_EQ(nvtest::read_file(other), "");
}

// Runs the whole life of a context, its models and three maps with allocations failing on the way,
// and compares the maps made with the delete calls seen.
TEST(SizemapFailures, EveryAllocationFailureIsCleanAndLeavesNothing)
{
    // Taken before the first run, since the final check compares with this count and not with
    // zero.
    const int64_t live = norvane_alloc_test_live_blocks();
    probe data{};
    // Like the probe, this adds up over all runs, so the two can be compared once at the end.
    int created = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_context *context = norvane_context_new();
        if (!context) return false;
        bool ok = false;
        norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
        // The CAD model is tried only when the mesh exists, and the maps only when both do. Every
        // failure after the context falls through to its deletion, which is the one clean-up path.
        norvane_cad *cad = mesh ? norvane_cad_new(context) : nullptr;
        if (cad && norvane_mesh_set_vertex_count(mesh, 3) == 0) {
            // All three maps are tried even if an earlier one fails, so a run can end with any
            // subset of them.
            norvane_sizemap *vertex_map = norvane_sizemap_new(mesh, NORVANE_SIZEMAP_ISO_MESH_VERTEX, nullptr, &data);
            norvane_sizemap *face_map = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_CAD_FACE, nullptr, &data);
            norvane_element_generation_map *egm = norvane_element_generation_map_new(cad, 2, nullptr, &data);
            for (norvane_sizemap *map : {vertex_map, face_map}) {
                if (map) {
                    // Setting the function has to succeed in a failing run too, or a map counted
                    // below would be released unseen.
                    EXPECT_EQ(norvane_sizemap_set_delete_function(map, delete_probe), 0);
                }
            }
            if (egm) {
                EXPECT_EQ(norvane_element_generation_map_set_delete_function(egm, delete_probe), 0);
            }
            // Counts each map on its own and not whole runs, because a run with one failed map
            // still has two to release.
            created += (vertex_map != nullptr) + (face_map != nullptr) + (egm != nullptr);
            ok = vertex_map && face_map && egm;
            // Half of the maps go by hand, the others with the context.
            norvane_sizemap_delete(face_map);
        }
        // Releases vertex_map and egm, whichever were made; face_map has already gone by hand.
        norvane_context_delete(context);
        return ok;
    });
    // Without this check the test would also pass if no allocation had failed.
    EXPECT_GT(met, 0);
    // Every map that was made had its user data released exactly once.
    EXPECT_EQ(data.deletes, created);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

}  // namespace
