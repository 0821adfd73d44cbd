// CAD model: life cycle on its context, flags, tag system, CAD vertices,
// polygonal faces and periodicity declarations.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "norvane/cad.h"
#include "norvane/context.h"
#include "norvane/tags.h"
#include "suite/alloc_testing.h"
#include "suite/cad_hash.h"
#include "support/cad_callbacks.h"

namespace {

// Gives each test a fresh context with one empty model. The tests may leave faces, vertices and
// tag systems in the model, as deleting the context releases them all.
class CadModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        cad = norvane_cad_new(context);
        ASSERT_NE(cad, nullptr);
    }
    void TearDown() override
    {
        // A test that stops at a failed assertion may leave an allocation failure armed; it is
        // cleared first so that it cannot strike during the clean-up or in a later test.
        norvane_alloc_test_reset();
        norvane_context_delete(context);
    }

    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
};

// Frees nothing: the data is a counter on the test's stack, and each call adds one for a face that
// was deleted.
void count_delete(void *data) { ++*static_cast<int *>(data); }

TEST(CadModelLife, TheContextDeletesItsModelsAndAModelDetachesItself)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    norvane_context *context = norvane_context_new();
    norvane_cad *kept = norvane_cad_new(context);
    // One model is deleted by hand and the other is left to the context, so both ways of ending a
    // model are seen in one run.
    norvane_cad *gone = norvane_cad_new(context);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(gone, nullptr);
    int32_t attached = 0;
    norvane_context_is_object_attached(context, kept, &attached);
    EXPECT_EQ(attached, 1);
    norvane_context *got = nullptr;
    norvane_cad_get_context(kept, &got);
    EXPECT_EQ(got, context);

    // A face's user data is deleted with the model, whoever deletes it.
    int deletes = 0;
    norvane_cad_face *face = norvane_cad_face_new(kept, 1, nvtest::plane_surface, &deletes);
    norvane_cad_face_set_delete_function(face, count_delete);
    // Both faces share the counter, so it reads 1 after the first model is gone and 2 after the
    // context is; a second deletion of either face would show as a higher number.
    norvane_cad_face *other = norvane_cad_face_new(gone, 1, nvtest::plane_surface, &deletes);
    norvane_cad_face_set_delete_function(other, count_delete);

    ASSERT_EQ(norvane_cad_delete(gone), 0);
    EXPECT_EQ(deletes, 1);
    // The model is already deleted, so only its address is used here, to ask whether the context
    // still lists it.
    norvane_context_is_object_attached(context, gone, &attached);
    EXPECT_EQ(attached, 0);
    ASSERT_EQ(norvane_context_delete(context), 0);
    EXPECT_EQ(deletes, 2);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    EXPECT_EQ(norvane_cad_delete(nullptr), 0);
    EXPECT_EQ(norvane_cad_new(nullptr), nullptr);
}

TEST(CadModelLife, AModelDetachedByHandMayOutliveItsContext)
{
    const int64_t live = norvane_alloc_test_live_blocks();
    norvane_context *context = norvane_context_new();
    norvane_cad *cad = norvane_cad_new(context);
    ASSERT_NE(cad, nullptr);
    ASSERT_NE(norvane_cad_face_new(cad, 1, nvtest::plane_surface, nullptr), nullptr);
    // Detaching passes ownership to the test: the context no longer deletes the model, so it must
    // be deleted by hand below.
    ASSERT_EQ(norvane_context_detach_object(context, cad), 0);
    ASSERT_EQ(norvane_context_delete(context), 0);
    // The context is gone: deleting the model must not touch it (ASan).
    EXPECT_EQ(norvane_cad_delete(cad), 0);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST_F(CadModel, FlagsAndTagSystemOwnership)
{
    int32_t flag = -1;
    norvane_cad_get_thread_safety(cad, &flag);
    EXPECT_EQ(flag, 0);
    norvane_cad_get_use_vtag(cad, &flag);
    EXPECT_EQ(flag, 0);
    norvane_cad_set_thread_safety(cad, 1);
    norvane_cad_set_use_vtag(cad, 1);
    norvane_cad_get_thread_safety(cad, &flag);
    EXPECT_EQ(flag, 1);
    norvane_cad_get_use_vtag(cad, &flag);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(norvane_cad_get_thread_safety(nullptr, &flag), -1);

    norvane_tag_system *got = nullptr;
    norvane_cad_get_tag_system(cad, &got);
    EXPECT_EQ(got, nullptr);
    const int64_t before = norvane_alloc_test_live_blocks();
    norvane_tag_system *first = norvane_tag_system_new(0);
    ASSERT_NE(first, nullptr);
    // The number of blocks one tag system takes, measured and not assumed. After the second system
    // replaces the first, the difference must be this number again; twice as much would mean the
    // first was kept.
    const int64_t one_system = norvane_alloc_test_live_blocks() - before;
    ASSERT_EQ(norvane_cad_set_tag_system(cad, first), 0);
    ASSERT_EQ(norvane_cad_set_tag_system(cad, first), 0);  // the same one again is kept
    norvane_cad_get_tag_system(cad, &got);
    EXPECT_EQ(got, first);
    norvane_tag_system *second = norvane_tag_system_new(0);
    ASSERT_EQ(norvane_cad_set_tag_system(cad, second), 0);  // deletes the first
    EXPECT_EQ(norvane_alloc_test_live_blocks() - before, one_system);
    ASSERT_EQ(norvane_cad_set_tag_system(cad, nullptr), 0);  // deletes the second
    EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
    norvane_cad_set_tag_system(cad, norvane_tag_system_new(0));  // deleted with the model
}

TEST_F(CadModel, VertexNewWithAKnownIdReplacesTheCoordinates)
{
    const double a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
    norvane_cad_vertex *v = norvane_cad_vertex_new(cad, 7, a);
    ASSERT_NE(v, nullptr);
    norvane_cad_vertex_set_tag(v, 70);
    // The same pointer must come back, so handles held by callers stay valid. Only the coordinates
    // change: tag 70, set before, is still there below.
    EXPECT_EQ(norvane_cad_vertex_new(cad, 7, b), v);
    int32_t count = 0, tag = 0, uid = 0, id = 0;
    norvane_cad_get_vertex_count(cad, &count);
    EXPECT_EQ(count, 1);
    double xyz[3];
    norvane_cad_vertex_get_coordinates(v, xyz);
    EXPECT_EQ(xyz[0], 4);
    EXPECT_EQ(xyz[2], 6);
    norvane_cad_vertex_get_tag(v, &tag);
    norvane_cad_vertex_get_uid(v, &uid);
    norvane_cad_vertex_get_id(v, &id);
    EXPECT_EQ(tag, 70);
    EXPECT_EQ(uid, 7);
    EXPECT_EQ(id, 7);

    // Starts as a valid pointer, so the null expected below proves the call wrote it. An unknown
    // id is not an error: the status is 0 and the result is null.
    norvane_cad_vertex *found = v;
    ASSERT_EQ(norvane_cad_get_vertex(cad, 8, &found), 0);
    EXPECT_EQ(found, nullptr);
    // Ids run from -15000 to 14997 in steps of 3, which covers negative ids and zero and makes the
    // table grow many times. Since 7 is not a multiple of 3, the vertex above is not replaced.
    for (int32_t k = -5000; k < 5000; ++k) {
        const double p[3] = {double(k), 0, 0};
        ASSERT_NE(norvane_cad_vertex_new(cad, k * 3, p), nullptr);
    }
    for (int32_t k = -5000; k < 5000; ++k) {
        ASSERT_EQ(norvane_cad_get_vertex(cad, k * 3, &found), 0);
        ASSERT_NE(found, nullptr);
        norvane_cad_vertex_get_coordinates(found, xyz);
        ASSERT_EQ(xyz[0], (k * 3 == 7) ? 4.0 : double(k));
    }
    norvane_cad_get_vertex_count(cad, &count);
    // The 10000 vertices of the loop plus the one with id 7.
    EXPECT_EQ(count, 10001);
    // Indices start at 1 and follow the order of creation, so the first vertex is still v after
    // all the insertions.
    norvane_cad_get_vertex_by_index(cad, 1, &found);
    EXPECT_EQ(found, v);

    // Until another one is set, a vertex is its own original geometry.
    norvane_cad_vertex *original = nullptr;
    norvane_cad_vertex_get_original_geometry(v, &original);
    EXPECT_EQ(original, v);
    norvane_cad_vertex *w = nullptr;
    norvane_cad_get_vertex_by_index(cad, 2, &w);
    norvane_cad_vertex_set_original_geometry(v, w);
    norvane_cad_vertex_get_original_geometry(v, &original);
    EXPECT_EQ(original, w);
}

TEST_F(CadModel, PolygonalFacesHaveThreeOrFourSides)
{
    // Five full points, so the call with 5 sides has valid data to read and is refused for its
    // count alone.
    const double coords[15] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0.5, 2, 0};
    EXPECT_EQ(norvane_cad_polygonal_face_new(cad, 1, 5, coords), nullptr);
    EXPECT_EQ(norvane_cad_polygonal_face_new(cad, 1, 2, coords), nullptr);
    norvane_cad_polygonal_face *tri = norvane_cad_polygonal_face_new(cad, 1, 3, coords);
    double mutable_coords[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    norvane_cad_polygonal_face *quad = norvane_cad_polygonal_face_new(cad, 2, 4, mutable_coords);
    ASSERT_NE(tri, nullptr);
    ASSERT_NE(quad, nullptr);
    // Entry 6 is the x of the third point. The face must still report 1.0 for it below.
    mutable_coords[6] = 99;  // copied in
    int32_t count = 0;
    norvane_cad_get_polygonal_face_count(cad, &count);
    EXPECT_EQ(count, 2);
    norvane_cad_polygonal_face *second = nullptr;
    norvane_cad_get_polygonal_face(cad, 2, &second);
    EXPECT_EQ(second, quad);
    norvane_cad_polygonal_face_get_side_count(quad, &count);
    EXPECT_EQ(count, 4);
    double out[12];
    norvane_cad_polygonal_face_get_points_coordinates(quad, out);
    EXPECT_EQ(out[6], 1.0);

    using setter = int (*)(norvane_cad_polygonal_face *, const int32_t *);
    using getter = int (*)(norvane_cad_polygonal_face *, int32_t *);
    // The six arrays of a polygonal face have setters and getters of the same shape, so one loop
    // can put each pair through the same checks.
    const struct {
        setter set;
        getter get;
    } arrays[] = {
        {norvane_cad_polygonal_face_set_points_ids, norvane_cad_polygonal_face_get_points_ids},
        {norvane_cad_polygonal_face_set_points_tags, norvane_cad_polygonal_face_get_points_tags},
        {norvane_cad_polygonal_face_set_points_required_properties,
         norvane_cad_polygonal_face_get_points_required_properties},
        {norvane_cad_polygonal_face_set_edges_ids, norvane_cad_polygonal_face_get_edges_ids},
        {norvane_cad_polygonal_face_set_edges_tags, norvane_cad_polygonal_face_get_edges_tags},
        {norvane_cad_polygonal_face_set_edges_required_properties,
         norvane_cad_polygonal_face_get_edges_required_properties},
    };
    int base = 10;
    for (const auto &a : arrays) {
        // Filled with -1 so that the zeros expected of a new face must have been written by the
        // getter. As earlier rounds have stored other values, this also shows that no two arrays
        // share storage.
        int32_t zeros[4] = {-1, -1, -1, -1};
        ASSERT_EQ(a.get(quad, zeros), 0);
        for (int32_t z : zeros) EXPECT_EQ(z, 0);
        // The base grows by 10 each round, giving 10 to 13, then 20 to 23 and so on, so values
        // from another array cannot be mistaken for these.
        const int32_t in[4] = {base, base + 1, base + 2, base + 3};
        ASSERT_EQ(a.set(quad, in), 0);
        int32_t back[4] = {0, 0, 0, 0};
        // The last entry is a marker: a getter that wrote four values for the triangle would
        // overwrite the -7.
        int32_t tri_back[4] = {0, 0, 0, -7};
        ASSERT_EQ(a.get(quad, back), 0);
        ASSERT_EQ(a.set(tri, in), 0);
        ASSERT_EQ(a.get(tri, tri_back), 0);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(back[k], base + k);
        EXPECT_EQ(tri_back[2], base + 2);
        EXPECT_EQ(tri_back[3], -7);  // three entries only for a triangle
        EXPECT_EQ(a.set(quad, nullptr), -1);
        base += 10;
    }
}

TEST_F(CadModel, IdPeriodicitiesAreSymmetricWithoutDuplicates)
{
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 2), 0);
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 2), 0);
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 2, 1), 0);
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 3), 0);
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 4, 4), 0);
    int32_t count = -1, partner = -1;
    // Each id with its expected number of partners. Face 1 has 2 and 3, although the pair with 2
    // was declared three times; face 4, paired with itself, counts once and not twice; face 5 was
    // never named and has none.
    struct {
        int32_t id, count;
    } faces[] = {{1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 0}};
    for (const auto &f : faces) {
        ASSERT_EQ(norvane_cad_get_face_id_periodicity_count(cad, f.id, &count), 0);
        EXPECT_EQ(count, f.count) << f.id;
    }
    // Partners are numbered from 1 in the order they were declared, so the second partner of face
    // 1 is 3.
    norvane_cad_get_face_id_periodicity(cad, 1, 2, &partner);
    EXPECT_EQ(partner, 3);
    norvane_cad_get_face_id_periodicity(cad, 3, 1, &partner);
    EXPECT_EQ(partner, 1);
    // A value no call would return, so the check below shows that a refused request writes
    // nothing. Both an index past the last partner and a face with no partners are refused with
    // -1.
    partner = -9;
    EXPECT_EQ(norvane_cad_get_face_id_periodicity(cad, 3, 2, &partner), -1);
    EXPECT_EQ(norvane_cad_get_face_id_periodicity(cad, 5, 1, &partner), -1);
    EXPECT_EQ(partner, -9);

    // Edges: the mirrored entry swaps the faces and keeps the orientation.
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 10, 2, 20, -1), 0);
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 2, 20, 1, 10, -1), 0);  // the same declaration
    // The arguments are face, edge, partner face, partner edge and orientation. This is a second
    // partner for edge 10, with face 0 on both sides, so edge 10 has two entries and edge 20 only
    // one.
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 0, 10, 0, 30, 1), 0);
    int32_t f = 0, pf = 0, pe = 0, o = 0;
    norvane_cad_get_edge_id_periodicity_count(cad, 10, &count);
    EXPECT_EQ(count, 2);
    norvane_cad_get_edge_id_periodicity_count(cad, 20, &count);
    EXPECT_EQ(count, 1);
    norvane_cad_get_edge_id_periodicity(cad, 20, 1, &f, &pf, &pe, &o);
    EXPECT_EQ(f, 2);
    EXPECT_EQ(pf, 1);
    EXPECT_EQ(pe, 10);
    EXPECT_EQ(o, -1);
    norvane_cad_get_edge_id_periodicity(cad, 10, 2, &f, &pf, &pe, &o);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(pe, 30);
    EXPECT_EQ(o, 1);

    // Points likewise, with edges.
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 10, 100, 20, 200), 0);
    int32_t e = 0, pp = 0;
    norvane_cad_get_point_id_periodicity_count(cad, 200, &count);
    EXPECT_EQ(count, 1);
    // Seen from point 200 the declaration is reversed: its own edge 20 comes first, then the
    // partner's edge 10 and point 100.
    norvane_cad_get_point_id_periodicity(cad, 200, 1, &e, &pe, &pp);
    EXPECT_EQ(e, 20);
    EXPECT_EQ(pe, 10);
    EXPECT_EQ(pp, 100);
}

// Reads its shift through user_data. The test below only checks that this pointer and its data
// come back unchanged; it does not call the function itself.
int shift_x(const double in[3], double out[3], void *user_data)
{
    out[0] = in[0] + *static_cast<double *>(user_data);
    out[1] = in[1];
    out[2] = in[2];
    return 0;
}

TEST_F(CadModel, MultiplePeriodicitiesHandOutNewBuffers)
{
    int32_t ids1[3] = {1, 2, 3};
    const int32_t ids2[2] = {4, 5};
    double dx = 2.5;
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, ids1, 3, ids2, 2, shift_x, &dx), 0);
    ids1[0] = 99;  // the lists were copied
    // A null list is accepted when its count is 0. With a count of 2 it is refused with -1, and
    // the count of 1 below shows that the refused call added no entry.
    ASSERT_EQ(norvane_cad_add_edge_multiple_periodicity(cad, nullptr, 0, ids2, 2, nullptr, nullptr), 0);
    EXPECT_EQ(norvane_cad_add_edge_multiple_periodicity(cad, nullptr, 2, ids2, 2, nullptr, nullptr), -1);
    int32_t count = 0;
    norvane_cad_get_face_multiple_periodicity_count(cad, &count);
    EXPECT_EQ(count, 1);
    norvane_cad_get_edge_multiple_periodicity_count(cad, &count);
    EXPECT_EQ(count, 1);

    int32_t *a = nullptr, *b = nullptr, n1 = 0, n2 = 0;
    norvane_cad_transformation_function function = nullptr;
    void *data = nullptr;
    ASSERT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 1, &a, &n1, &b, &n2, &function, &data), 0);
    ASSERT_EQ(n1, 3);
    ASSERT_EQ(n2, 2);
    EXPECT_EQ(a[0], 1);
    EXPECT_EQ(a[2], 3);
    EXPECT_EQ(b[1], 5);
    EXPECT_EQ(function, shift_x);
    EXPECT_EQ(data, &dx);
    int32_t *again = nullptr;
    // Outputs the caller does not want may be null. Each request makes a buffer of its own, so
    // this one differs from a and must be freed separately.
    ASSERT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 1, &again, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(again, a);
    norvane_cad_free_generic_buffer(a);
    norvane_cad_free_generic_buffer(b);
    norvane_cad_free_generic_buffer(again);

    ASSERT_EQ(norvane_cad_get_edge_multiple_periodicity(cad, 1, &a, &n1, &b, &n2, &function, &data), 0);
    EXPECT_EQ(n1, 0);
    EXPECT_EQ(function, nullptr);
    norvane_cad_free_generic_buffer(a);
    norvane_cad_free_generic_buffer(b);

    // Out of range: -1, nothing allocated, nothing written.
    const int64_t live = norvane_alloc_test_live_blocks();
    // Reset to known values, as a and n1 still hold results of the earlier call and could not show
    // whether the refused calls wrote to them.
    a = nullptr;
    n1 = -3;
    EXPECT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 2, &a, &n1, &b, &n2, &function, &data), -1);
    EXPECT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 0, &a, &n1, &b, &n2, &function, &data), -1);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(n1, -3);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);

    // The second buffer failing releases the first.
    norvane_alloc_test_fail_at(2, 0);
    EXPECT_EQ(norvane_cad_get_face_multiple_periodicity(cad, 1, &a, &n1, &b, &n2, &function, &data), -5);
    // Must come before anything else allocates. That a is still null shows the outputs are written
    // only once both buffers exist, so the caller has nothing to free after -5.
    norvane_alloc_test_reset();
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

TEST_F(CadModel, FailedPeriodicityAddsLeaveTheTablesAsTheyWere)
{
    // Edge 10 now has one entry, so each add in the loop has to extend an existing list and also
    // create a new one for the partner. A failure between the two is the case that could leave
    // half a pair.
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 10, 2, 20, 1), 0);
    int64_t met = 0;
    // Fails the first allocation of the add, then the second, and so on, until a round passes
    // without meeting a failure. The partner edge is 40 + n, new in every round (41, then 42), so
    // no round can be affected by the one before.
    for (int64_t n = 1; n < 20; ++n) {
        norvane_alloc_test_fail_at(n, 0);
        const int status = norvane_cad_add_edge_periodicity(cad, 3, 10, 4, 40 + int32_t(n), -1);
        // Taken before the reset, and the counts are read after it, so the queries run with no
        // failure armed.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        int32_t c10 = 0, c40 = -1;
        norvane_cad_get_edge_id_periodicity_count(cad, 10, &c10);
        norvane_cad_get_edge_id_periodicity_count(cad, 40 + int32_t(n), &c40);
        if (!failed) {
            EXPECT_EQ(status, 0);
            break;
        }
        ++met;
        EXPECT_EQ(status, -5);
        // Edge 10 keeps its single entry and the new edge has none: a failed add must undo both
        // directions, not just the one that ran out of memory.
        EXPECT_EQ(c10, 1);
        EXPECT_EQ(c40, 0);
    }
    // Without this the test would also pass if the add never allocated and the first round simply
    // succeeded.
    EXPECT_GT(met, 0);
}

// The hash map of ids against std::map under random insertions and erasures.
TEST(CadIdMap, RandomInsertAndEraseAgreeWithAReferenceMap)
{
    // A value-initialized map is a valid empty one, so no other set-up is needed before the first
    // use.
    nv_id_map<int64_t> map{};
    std::map<int32_t, int64_t> reference;
    // The fixed seed gives the same sequence in every run, so a failure can be repeated.
    std::mt19937 random(7);
    // Only 601 different keys for 20000 steps, so keys are erased and inserted again many times
    // and the places freed by erasures get used anew.
    std::uniform_int_distribution<int32_t> key(-300, 300);
    for (int step = 0; step < 20000; ++step) {
        const int32_t k = key(random);
        // About one step in three erases, often a key that is not in the map; that must be
        // harmless, as it is for the reference.
        if (random() % 3 == 0) {
            nv_id_map_erase(&map, k);
            reference.erase(k);
        } else {
            bool inserted = false;
            int64_t *value = nv_id_map_get_or_insert(&map, k, int64_t(step), &inserted);
            ASSERT_NE(value, nullptr);
            // Compared before the reference is updated, while it still shows whether the key was
            // there. For a known key the stored value stays, so the reference is changed only on a
            // real insertion.
            EXPECT_EQ(inserted, reference.count(k) == 0);
            if (inserted) reference[k] = step;
        }
        // Probes the whole key range every 997 steps, 21 times in all. Absent keys are checked
        // too, so an erasure that hides another key or leaves its own behind is found.
        if (step % 997 == 0) {
            for (int32_t probe = -300; probe <= 300; ++probe) {
                const int64_t *found = nv_id_map_find(&map, probe);
                const auto it = reference.find(probe);
                ASSERT_EQ(found != nullptr, it != reference.end()) << probe;
                if (found) {
                    ASSERT_EQ(*found, it->second);
                }
            }
        }
    }
    EXPECT_EQ(map.count, static_cast<int32_t>(reference.size()));
    nv_id_map_free(&map);
}

}  // namespace
