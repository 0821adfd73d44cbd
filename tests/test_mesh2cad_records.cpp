// Records of the mesh-to-CAD builder: the flat surface record, visit stamps,
// wire capacity, class release, and the entry with its context kept in the
// pre-processor's session.
#include <gtest/gtest.h>

#include <cstring>

#include "mesh2cad/mesh2cad.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_import.h"
#include "mesh2cad/mesh2cad_sizemap.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/mesh2cad_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::surface_mesh;

// Adds nothing to the shared fixture. The cases below use its mesh, session, context and m2c
// members, with load and import to fill them.
struct RecordTest : nvtest::mesh2cad_fixture {};

// A layout of n vertices and n triangles with recognisable values, and a
// grid of two cells.
void fill_layout(mesh2cad_class *k, int32_t n)
{
    // Has to come first: for a class without a layout this call creates k->flat, which the next
    // line reads.
    ASSERT_EQ(flat_surface_reserve(k, n, n), 0);
    flat_surface *s = k->flat;
    s->vertex_count = n;
    s->triangle_count = n;
    // Records are numbered from 1, so slot 0 is left unwritten and a capacity of n must make index
    // n usable.
    for (int32_t i = 1; i <= n; ++i) {
        s->vertices[i] = {0.5 * i, -1.0 * i, 1.0 * i, 2.0 * i, 3.0 * i, i};
        flat_surface_triangle t{};
        t.v[0] = i;
        // The two modulo terms wrap the corners back into 1..n. With n = 5, triangle 4 gets
        // vertices 4, 5, 1 and triangle 5 gets 5, 1, 2.
        t.v[1] = i % n + 1;
        t.v[2] = (i + 1) % n + 1;
        t.mark = 7;
        t.Xu[0] = i;
        t.distortion = 0.25 * i;
        s->triangles[i] = t;
    }
    s->grid_columns = 2;
    s->grid_rows = 1;
    s->grid_cell_count = 2;
    s->cell_width = 0.5;
    s->grid_u0 = -1.0;
    s->u_max = 4.0;
    // Cell 0 lists triangles 3 and 1, cell 1 triangle 2.
    s->cell_start = static_cast<int32_t *>(norvane_calloc(3, sizeof(int32_t)));
    s->entry_count = 3;
    s->entry_triangle = static_cast<int32_t *>(norvane_calloc(3, sizeof(int32_t)));
    ASSERT_TRUE(s->cell_start && s->entry_triangle);
    // With the leading 0 left by the calloc, the offsets read 0, 2, 3: one more than there are
    // cells. Cell c owns entries cell_start[c] up to but not including cell_start[c + 1], and the
    // last offset equals entry_count.
    s->cell_start[1] = 2;
    s->cell_start[2] = 3;
    s->entry_triangle[0] = 3;
    s->entry_triangle[1] = 1;
    s->entry_triangle[2] = 2;
}

// ---- Flat surface record --------------------------------------------------

TEST_F(RecordTest, LayoutCapacitiesGrowByTheRule)
{
    mesh2cad_class k{};
    ASSERT_EQ(flat_surface_reserve(&k, 500, 500), 0);
    ASSERT_NE(k.flat, nullptr);
    EXPECT_EQ(k.flat->vertex_capacity, 500);
    EXPECT_EQ(k.flat->triangle_capacity, 500);
    k.flat->triangle_count = 500;
    ASSERT_EQ(flat_surface_grow_triangles(&k), 0);
    // The expected values fit a growth to 1.2 times the old capacity plus 11: 500 gives 600 + 11 =
    // 611, and 0 gives 11, as checked further down.
    EXPECT_EQ(k.flat->triangle_capacity, 611);
    // The new slots are usable: the 611th record is written.
    k.flat->triangles[611].mark = 3;
    k.flat->vertex_count = 100;
    // The request is counted from vertex_count, not from the capacity: 100 + 3 = 103 still fits in
    // 500, so nothing grows. The next request needs 550 and moves the capacity to 611.
    ASSERT_EQ(flat_surface_grow_vertices(&k, 3), 0);
    EXPECT_EQ(k.flat->vertex_capacity, 500);
    ASSERT_EQ(flat_surface_grow_vertices(&k, 450), 0);
    EXPECT_EQ(k.flat->vertex_capacity, 611);
    // Here the need wins over the growth step: 100 + 1000 = 1100 is more than 1.2 * 611 + 11,
    // about 744, so the capacity becomes exactly what was asked for.
    ASSERT_EQ(flat_surface_grow_vertices(&k, 1000), 0);
    EXPECT_EQ(k.flat->vertex_capacity, 1100);
    EXPECT_EQ(flat_surface_grown_capacity(0, 0, 1), 11);
    // Capacities below the counts are refused; 0 keeps a capacity.
    EXPECT_EQ(flat_surface_reserve(&k, 99, 0), -1);
    // Reserving can also shrink: the vertex capacity drops from 1100 to the count of 100, the
    // smallest value accepted, while the triangles keep their 611.
    ASSERT_EQ(flat_surface_reserve(&k, 100, 0), 0);
    EXPECT_EQ(k.flat->vertex_capacity, 100);
    EXPECT_EQ(k.flat->triangle_capacity, 611);
    EXPECT_EQ(flat_surface_reserve(nullptr, 1, 1), -1);
    // Growing needs an existing layout. Unlike flat_surface_reserve, it does not create one for an
    // empty class and returns -1.
    mesh2cad_class bare{};
    EXPECT_EQ(flat_surface_grow_triangles(&bare), -1);
    flat_surface_delete(k.flat);
    flat_surface_delete(nullptr);
}

TEST_F(RecordTest, ACloneIsIndependentOfItsSource)
{
    mesh2cad_class k{};
    fill_layout(&k, 5);
    flat_surface *clone = flat_surface_clone(k.flat);
    ASSERT_NE(clone, nullptr);
    // Capacities equal to the counts, slot 0 unused: record 5 is there.
    EXPECT_EQ(clone->vertex_capacity, 5);
    EXPECT_EQ(clone->triangle_capacity, 5);
    EXPECT_EQ(clone->entry_count, 3);
    EXPECT_NE(clone->vertices, k.flat->vertices);
    // The source goes away before the clone is read, so an array still shared by the two would
    // show up as a read of freed memory.
    flat_surface_delete(k.flat);
    EXPECT_EQ(clone->vertex_count, 5);
    // The values follow from fill_layout with i = 5: z is 3.0 * 5, corner 1 of triangle 5 is 5 % 5
    // + 1 = 1, and the distortion is 0.25 * 5.
    EXPECT_EQ(clone->vertices[5].z, 15.0);
    EXPECT_EQ(clone->vertices[5].input_vertex, 5);
    EXPECT_EQ(clone->triangles[5].v[1], 1);
    EXPECT_EQ(clone->triangles[5].distortion, 1.25);
    EXPECT_EQ(clone->triangles[4].Xu[0], 4.0);
    EXPECT_EQ(clone->grid_cell_count, 2);
    EXPECT_EQ(clone->cell_start[1], 2);
    EXPECT_EQ(clone->cell_start[2], 3);
    EXPECT_EQ(clone->entry_triangle[0], 3);
    EXPECT_EQ(clone->entry_triangle[2], 2);
    EXPECT_EQ(clone->grid_u0, -1.0);
    EXPECT_EQ(clone->u_max, 4.0);
    // A clone of the clone under every allocation failure: null or whole.
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        flat_surface *again = flat_surface_clone(clone);
        const bool ok = again != nullptr;
        if (ok) {
            EXPECT_EQ(again->triangles[5].distortion, 1.25);
        }
        flat_surface_delete(again);
        return ok;
    });
    // Five matches one allocation for the record and one for each of its four arrays: vertices,
    // triangles, cell_start and entry_triangle. Another array in the record would change this
    // number.
    EXPECT_EQ(failures, 5);
    flat_surface_delete(clone);
    EXPECT_EQ(flat_surface_clone(nullptr), nullptr);
}

// ---- Visit stamps and wires -----------------------------------------------

TEST_F(RecordTest, StampsRestartAt1AfterTheirLimit)
{
    ASSERT_EQ(import(nvtest::cube(false)), 0);
    EXPECT_EQ(mesh2cad_next_stamp(m2c), 1);
    EXPECT_EQ(mesh2cad_next_stamp(m2c), 2);
    // 10000001 is the last stamp handed out; the call after it starts again at 1.
    m2c->stamp = 10000000;
    EXPECT_EQ(mesh2cad_next_stamp(m2c), 10000001);
    // Leaves old stamps just below the limit on the faces. The restart must set them to 0,
    // otherwise a stamp from an earlier round could equal a new one and a face would pass for
    // already visited.
    for (int32_t f = 1; f <= m2c->face_count; ++f) m2c->faces[f].stamp = 10000001 - f;
    EXPECT_EQ(mesh2cad_next_stamp(m2c), 1);
    for (int32_t f = 1; f <= m2c->face_count; ++f) EXPECT_EQ(m2c->faces[f].stamp, 0) << f;
    EXPECT_EQ(mesh2cad_next_stamp(m2c), 2);
    m2c->faces[3].stamp = 9;
    // Clearing resets the counter as well as the faces, so the next stamp is 1 and not 3.
    mesh2cad_clear_stamps(m2c);
    EXPECT_EQ(m2c->faces[3].stamp, 0);
    EXPECT_EQ(mesh2cad_next_stamp(m2c), 1);
}

TEST_F(RecordTest, WireRecordsGrowToTwiceTheRequestZeroed)
{
    ASSERT_EQ(import(nvtest::unit_square()), 0);
    ASSERT_EQ(mesh2cad_reserve_wires(m2c, 3), 0);
    // Twice the request: 2 * 3 = 6. Wires are numbered from 1, so record 6 is the last usable one.
    EXPECT_EQ(m2c->wire_capacity, 6);
    m2c->wires[6].tag = 4;
    // The wire record owns its points. Growing must carry the pointer over, and
    // mesh2cad_free_wires has to release it, since nothing else in this test does.
    m2c->wires[6].points = static_cast<double *>(norvane_malloc(3 * sizeof(double)));
    // A request that already fits leaves the capacity alone; doubling on every call would give 12
    // here. Only 7 goes past it and gives 14.
    ASSERT_EQ(mesh2cad_reserve_wires(m2c, 6), 0);
    EXPECT_EQ(m2c->wire_capacity, 6);
    ASSERT_EQ(mesh2cad_reserve_wires(m2c, 7), 0);
    EXPECT_EQ(m2c->wire_capacity, 14);
    EXPECT_EQ(m2c->wires[6].tag, 4);
    for (int w = 7; w <= 14; ++w) {
        EXPECT_EQ(m2c->wires[w].tag, 0);
        EXPECT_EQ(m2c->wires[w].points, nullptr);
    }
    // Makes the allocation of the next growth fail. The call reports -5 and the 14 old records
    // stay in place, so they can still be freed normally.
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(mesh2cad_reserve_wires(m2c, 100), -5);
    EXPECT_EQ(m2c->wire_capacity, 14);
    mesh2cad_free_wires(m2c);
    EXPECT_EQ(m2c->wires, nullptr);
    EXPECT_EQ(m2c->wire_capacity, 0);
}

// ---- Class release --------------------------------------------------------

TEST_F(RecordTest, AClassSharedByManyFacesIsReleasedOnceThroughItsOwner)
{
    ASSERT_EQ(import(nvtest::tessellated_box(6)), 0);
    ASSERT_EQ(mesh2cad_plane_classes(m2c), 0);
    int owners = 0;
    // The box has six planes and each plane's class is shared by its 72 faces (6 * 6 squares of
    // two triangles). Exactly one of those faces carries the owner flag; with more, the same class
    // would be freed more than once.
    for (int32_t f = 1; f <= m2c->face_count; ++f) owners += (m2c->faces[f].flags & MESH2CAD_FACE_OWNS_CLASS) ? 1 : 0;
    EXPECT_EQ(owners, 6);
    EXPECT_EQ(m2c->faces[1].klass->faces->count, 72);
    // The leak check of the fixture and the sanitizers see the rest.
}

TEST_F(RecordTest, AGrowingFaceSetKeepsItsEntryOrder)
{
    mesh2cad_class k{};
    k.faces = int_hash_new(21, 21);
    ASSERT_NE(k.faces, nullptr);
    // 7 and 5003 have no common factor, so the 5000 keys are distinct and never 0, but not sorted:
    // f = 1 gives 7 and f = 715 gives 2. The return value is the entry's position, counted from 1.
    for (int32_t f = 1; f <= 5000; ++f) ASSERT_EQ(mesh2cad_class_add_face(&k, 7 * f % 5003), f);
    // The set started with 21 buckets, so it has been rehashed on the way. The checks below show
    // that this moves no entry.
    EXPECT_GT(k.faces->buckets, 1000);
    // Adding a key already present returns its existing position, here 1 for the key of f = 1, and
    // leaves the count unchanged.
    EXPECT_EQ(mesh2cad_class_add_face(&k, 7), 1);
    EXPECT_EQ(k.faces->count, 5000);
    for (int32_t f = 1; f <= 5000; ++f) {
        EXPECT_EQ(k.faces->keys[f], 7 * f % 5003);
        EXPECT_EQ(int_hash_find(k.faces, 7 * f % 5003), f);
    }
    // Under a failure the set keeps its entries.
    while (k.faces->count < kMesh2cadKeysPerBucket * k.faces->buckets) ASSERT_NE(mesh2cad_class_add_face(&k, 100000 + k.faces->count), 0);
    // The set is now filled to its limit of keys per bucket, so the next new key has to grow it
    // and runs into the failure set up below.
    const int32_t count = k.faces->count;
    norvane_alloc_test_fail_at(1, 1);
    // 0 means failure, which cannot be mistaken for a position because positions start at 1.
    EXPECT_EQ(mesh2cad_class_add_face(&k, -1), 0);
    norvane_alloc_test_reset();
    EXPECT_EQ(k.faces->count, count);
    EXPECT_EQ(int_hash_find(k.faces, 7), 1);
    hash_free(k.faces);
}

TEST_F(RecordTest, AFlatClassReleasesEverythingItHolds)
{
    // Allocated on the heap, unlike the classes above, because mesh2cad_class_free releases the
    // record itself along with its members.
    auto *k = static_cast<mesh2cad_class *>(norvane_calloc(1, sizeof(mesh2cad_class)));
    ASSERT_NE(k, nullptr);
    k->kind = MESH2CAD_CLASS_FLAT;
    fill_layout(k, 3);
    k->vertex_map = multimap_new_sized(11, 11, 3, 3);
    k->edge_map = edge_multimap_new3(11, 11);
    k->faces = int_hash_new(500, 500);
    k->boundary = pair_hash_new(5, 5);
    k->chain_vertices = int_array_new(20);
    k->ridge_edges = int_hash_new(5, 5);
    k->added_faces = int_value_index_new(31, 31);
    k->d2d_vertex_of = static_cast<int32_t *>(norvane_malloc(4 * sizeof(int32_t)));
    k->backup = static_cast<mesh2cad_backup_record *>(norvane_calloc(1, sizeof(mesh2cad_backup_record)));
    ASSERT_NE(k->backup, nullptr);
    // The backup gets its own copies. Sharing the class's maps would have them freed twice, once
    // through the class and once through the backup.
    k->backup->vertex_map = multimap_copy(k->vertex_map);
    k->backup->faces = int_hash_copy(k->faces);
    // Four slots for three vertices, because slot 0 is unused.
    k->backup->vertices = static_cast<flat_surface_vertex *>(norvane_malloc(4 * sizeof(flat_surface_vertex)));
    mesh2cad_class_free(k);

    // Once a CAD face took the layout, the class leaves it alone.
    auto *handed = static_cast<mesh2cad_class *>(norvane_calloc(1, sizeof(mesh2cad_class)));
    ASSERT_NE(handed, nullptr);
    fill_layout(handed, 2);
    flat_surface *taken = handed->flat;
    // The flag moves ownership of the layout away from the class, so the layout must survive the
    // free below and be deleted separately.
    handed->flags |= MESH2CAD_CLASS_FLAT_HANDED_OVER;
    mesh2cad_class_free(handed);
    EXPECT_EQ(taken->vertex_count, 2);
    flat_surface_delete(taken);
    mesh2cad_class_free(nullptr);
    mesh2cad_class_backup_free(nullptr);
    mesh2cad_free(nullptr);
}

// ---- Entry and session ----------------------------------------------------

TEST_F(RecordTest, AFailedImportLeavesTheContextInTheSession)
{
    surface_mesh bad = nvtest::unit_square();
    // The square has four vertices, so corner 40 points at none. Loading the mesh still succeeds;
    // it is the build that refuses it.
    bad.triangles[0][1] = 40;
    ASSERT_TRUE(load(bad));
    // Non-null dummy addresses, never dereferenced. They show that a failed build overwrites both
    // outputs with null instead of leaving them as they were.
    norvane_cad *cad = reinterpret_cast<norvane_cad *>(this);
    norvane_dcad *dcad = reinterpret_cast<norvane_dcad *>(this);
    EXPECT_EQ(mesh2cad_build_cad(mesh, session, &cad, &dcad), -1);
    EXPECT_EQ(cad, nullptr);
    EXPECT_EQ(dcad, nullptr);
    ASSERT_NE(session->mesh2cad, nullptr);
    // The session releases the context through this hook, so it must be set even when the build
    // fails.
    EXPECT_EQ(session->mesh2cad_hooks.free, &mesh2cad_free);
    EXPECT_EQ(session->mesh2cad->vertex_count, 4);
    EXPECT_TRUE(said("Invalid input mesh\n"));
    // A second build releases the first context; deleting the session
    // releases the second (the leak check of the fixture sees both).
    EXPECT_EQ(mesh2cad_build_cad(mesh, session, &cad, &dcad), -1);
    EXPECT_NE(session->mesh2cad, nullptr);
    velkor_session_delete(session);
    // The session is gone, and the fixture's pointer to it would otherwise dangle.
    session = nullptr;
}

TEST_F(RecordTest, ABuildHandsBackTheModelsAndKeepsItsContext)
{
    ASSERT_TRUE(load(nvtest::cube(false)));
    norvane_cad *cad = nullptr;
    norvane_dcad *dcad = nullptr;
    ASSERT_EQ(mesh2cad_build_cad(mesh, session, &cad, &dcad), 0);
    ASSERT_NE(cad, nullptr);
    ASSERT_NE(dcad, nullptr);
    norvane_cad *of_dcad = nullptr;
    EXPECT_EQ(norvane_dcad_get_cad(dcad, &of_dcad), 0);
    // The dcad refers to the returned cad itself, not to a second model.
    EXPECT_EQ(of_dcad, cad);
    int32_t faces = 0;
    EXPECT_EQ(norvane_cad_get_face_count(cad, &faces), 0);
    EXPECT_EQ(faces, 6);
    ASSERT_NE(session->mesh2cad, nullptr);
    // The context refers to the cad without owning it: the caller deletes the cad below while the
    // context lives on in the session.
    EXPECT_EQ(session->mesh2cad->cad, cad);
    const mesh2cad_context *stored = session->mesh2cad;
    EXPECT_EQ(stored->face_count, 12);
    // The cube's 12 edges meet at 90 degrees, above the ridge angle of 45. The diagonals inside
    // its sides are flat and do not count.
    EXPECT_EQ(stored->ridges->count, 12);
    EXPECT_EQ(stored->ridge_angle, 45.0);
    EXPECT_EQ(stored->core, context);
    // The classification ran: every face has its class and the summary went
    // out.
    for (int32_t f = 1; f <= stored->face_count; ++f) EXPECT_NE(stored->faces[f].klass, nullptr) << f;
    EXPECT_TRUE(said("   plane        : 6 entities made of 12 faces \n"));
    norvane_dcad_delete(dcad);
    norvane_cad_delete(cad);
    EXPECT_EQ(mesh2cad_build_cad(nullptr, session, &cad, &dcad), -1);
    EXPECT_EQ(mesh2cad_build_cad(mesh, nullptr, &cad, &dcad), -1);
    // Deleting the context deletes the session, which releases the builder's
    // context (TearDown).
}

TEST_F(RecordTest, TheHostSessionInstallsTheBuilderInItsPreprocessor)
{
    ASSERT_TRUE(load(nvtest::cube(false)));
    norvane_tarnel_session *host = norvane_tarnel_session_new(context);
    ASSERT_NE(host, nullptr);
    velkor_session *pre = host->velkor_session;
    ASSERT_NE(pre, nullptr);
    // The hooks are in place as soon as the host session exists, before any build has run.
    EXPECT_EQ(pre->mesh2cad_hooks.build_cad, &mesh2cad_build_cad);
    EXPECT_EQ(pre->mesh2cad_hooks.transfer_sizemap, &mesh2cad_transfer_sizemap);
    EXPECT_EQ(pre->mesh2cad_hooks.free, &mesh2cad_free);
    pre->options.verbosity = 0;
    norvane_cad *cad = nullptr;
    norvane_dcad *dcad = nullptr;
    EXPECT_EQ(velkor_mesh2cad_build_cad(pre, mesh, &cad, &dcad), 0);
    norvane_dcad_delete(dcad);
    norvane_cad_delete(cad);
    ASSERT_NE(pre->mesh2cad, nullptr);
    EXPECT_EQ(pre->mesh2cad->face_count, 12);
    // Another non-null dummy, so that the null check below proves the failed transfer cleared the
    // output.
    norvane_sizemap *map = reinterpret_cast<norvane_sizemap *>(this);
    EXPECT_EQ(velkor_mesh2cad_transfer_sizemap(pre, nullptr, nullptr, &map), -1);
    EXPECT_EQ(map, nullptr);
    // Deleting the host session deletes the pre-processor's session and the
    // builder's context with it (the leak check of the fixture).
    norvane_tarnel_session_delete(host);
}

TEST_F(RecordTest, UnderAllocationFailuresTheEntryKeepsItsContextFreeable)
{
    ASSERT_TRUE(load(nvtest::cube(true)));
    const int64_t failures = nvtest::for_each_allocation_failure([&] {
        norvane_cad *cad = nullptr;
        norvane_dcad *dcad = nullptr;
        const int status = mesh2cad_build_cad(mesh, session, &cad, &dcad);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        // The outputs are both set or both null, and set only with status 0; a failure halfway
        // must not hand back a cad without its dcad.
        EXPECT_EQ(cad == nullptr, status != 0);
        EXPECT_EQ(dcad == nullptr, status != 0);
        // Only a context that could not be allocated is missing.
        EXPECT_TRUE(session->mesh2cad || status == -5);
        // Runs after failed rounds too, so both delete functions must accept null.
        norvane_dcad_delete(dcad);
        norvane_cad_delete(cad);
        // Ends the rounds at the first build that gets through. The session is reused, so each
        // build also has to release the context left by the round before.
        return status == 0;
    });
    EXPECT_GT(failures, 20);
}

}  // namespace
