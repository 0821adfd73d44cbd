// The post-processing context: growth of its arrays and lists, the location
// adders and the per-face records, the release of a half-built context, the
// queries on the live mesh and the messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "norvane/cad.h"
#include "norvane/tags.h"
#include "postproc/mpp_output.h"
#include "postproc/mpp_context.h"
#include "postproc/mpp_prepare.h"
#include "suite/alloc_testing.h"
#include "support/mpp_fixture.h"
#include "support/test_util.h"

namespace {

using mpp_context_test = nvtest::mpp_fixture;

// ---- Growth -------------------------------------------------------------------

TEST_F(mpp_context_test, reserving_grows_each_kind_by_a_tenth_or_eleven)
{
    // Each row is traced by hand: the new capacity is the largest of the need (used + more), the
    // old capacity plus a tenth, and the old capacity plus eleven. From 200, 201 are needed and
    // 220 beats 211; from 50 with 50 used, the need of 110 beats 61; from 11, the need of 12 gives
    // 22. In the row {50, 10, 40, 50} the need just fits, so the capacity stays.
    struct growth_case {
        int32_t capacity, used, more, expected;
    } cases[] = {{0, 0, 1, 11}, {200, 200, 1, 220}, {50, 50, 60, 110}, {50, 10, 40, 50}, {11, 5, 7, 22}};
    for (const growth_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << " used " << c.used << " + " << c.more);
        mpp_context *fresh = mpp_context_new(context);
        ASSERT_NE(fresh, nullptr);
        // Resizing sets the capacity exactly, which gives each row its starting point before the
        // reserve calls apply the growth rule.
        ASSERT_EQ(mpp_resize_entities(fresh, c.capacity, c.capacity, c.capacity), 0);
        ASSERT_EQ(mpp_resize_locations(fresh, c.capacity, c.capacity, c.capacity), 0);
        // The counts are set by hand because reserving measures its need from the count, not from
        // the capacity.
        fresh->vertex_count = fresh->edge_count = fresh->element_count = c.used;
        fresh->vertex_location_count = fresh->edge_location_count = fresh->element_location_count = c.used;
        ASSERT_EQ(mpp_reserve_entities(fresh, c.more, c.more, c.more), 0);
        ASSERT_EQ(mpp_reserve_locations(fresh, c.more, c.more, c.more), 0);
        EXPECT_EQ(fresh->vertex_capacity, c.expected);
        EXPECT_EQ(fresh->edge_capacity, c.expected);
        EXPECT_EQ(fresh->element_capacity, c.expected);
        EXPECT_EQ(fresh->vertex_location_capacity, c.expected);
        EXPECT_EQ(fresh->edge_location_capacity, c.expected);
        EXPECT_EQ(fresh->element_location_capacity, c.expected);
        // No entity was really added, so the entity counts go back to zero before the release.
        fresh->vertex_count = fresh->edge_count = fresh->element_count = 0;
        mpp_context_free(fresh);
    }
}

TEST_F(mpp_context_test, new_records_are_zeroed_and_a_kind_without_need_is_untouched)
{
    add_vertex(1, 2, 3);
    ctx->vertices[0].tag = 7;
    ASSERT_EQ(mpp_reserve_entities(ctx, 0, 5, 0), 0);
    // Taken after the edge-only call, so the comparison below watches the next call alone: a
    // reallocation could move the array and change this pointer.
    const mpp_vertex *before = ctx->vertices;
    ASSERT_EQ(mpp_reserve_entities(ctx, 10, 0, 0), 0);  // 1 + 10 fits in 11
    EXPECT_EQ(ctx->vertices, before);
    // 1 used + 30 more = 31, which is above 11 + 11 = 22, so the need itself becomes the capacity.
    ASSERT_EQ(mpp_reserve_entities(ctx, 30, 0, 0), 0);
    EXPECT_EQ(ctx->vertex_capacity, 31);
    EXPECT_EQ(ctx->vertices[0].tag, 7u);
    EXPECT_EQ(ctx->vertices[0].xyz[2], 3.0);
    // Starts at 1 because record 0 holds the vertex with tag 7. The records up to the capacity are
    // checked, not just those up to the count.
    for (int32_t i = 1; i < ctx->vertex_capacity; ++i) EXPECT_EQ(ctx->vertices[i].tag, 0u);
    // The edges got their 11 from the call that asked for 5; the two vertex calls passed 0 for
    // edges and left them alone.
    EXPECT_EQ(ctx->edge_capacity, 11);
    EXPECT_EQ(mpp_resize_entities(ctx, 0, 11, 11), -1);  // below the vertex count
}

TEST_F(mpp_context_test, element_count_is_set_exactly_and_cut_records_release_their_lists)
{
    // Unlike reserving, which would go from 0 to 11 here, setting the count makes the capacity
    // equal to it.
    ASSERT_EQ(mpp_set_element_count(ctx, 5), 0);
    EXPECT_EQ(ctx->element_capacity, 5);
    EXPECT_EQ(ctx->element_count, 5);
    const uint32_t corners[3] = {0, 0, 0};
    // Element numbers start at 1, so 5 is the last record, elements[4], and one of the two cut by
    // the next call.
    ASSERT_EQ(mpp_element_add_face_location(ctx, 5, face, corners), 0);
    ASSERT_EQ(mpp_set_element_count(ctx, 3), 0);  // element 5's list is released (leak check)
    EXPECT_EQ(ctx->element_capacity, 3);
    ASSERT_EQ(mpp_set_element_count(ctx, 0), 0);  // 0 keeps the capacity
    EXPECT_EQ(ctx->element_capacity, 3);
    EXPECT_EQ(ctx->element_count, 0);
    // A negative count is refused with -1, whereas 0 is a valid request that only empties the
    // array.
    EXPECT_EQ(mpp_set_element_count(ctx, -1), -1);
}

TEST_F(mpp_context_test, a_large_element_array_on_several_threads_comes_zeroed_with_the_kept_records)
{
    ctx->thread_count = 4;
    ASSERT_EQ(mpp_set_element_count(ctx, 3), 0);
    // A mark on a kept record: it must survive the growth, and is cleared afterwards so that the
    // byte comparison can run over the whole array.
    ctx->elements[1].tag = 9;
    constexpr int32_t large = 100000;  // several clearing ranges
    ASSERT_EQ(mpp_set_element_count(ctx, large), 0);
    EXPECT_EQ(ctx->elements[1].tag, 9u);
    ctx->elements[1].tag = 0;
    const mpp_element zero{};
    int32_t dirty = 0;
    // Differing records are added up and checked once, so a failure gives one number instead of up
    // to 100000 messages.
    for (int32_t i = 0; i < large; ++i) dirty += std::memcmp(&ctx->elements[i], &zero, sizeof zero) != 0;
    EXPECT_EQ(dirty, 0);
}

// ---- Locations --------------------------------------------------------------------

TEST_F(mpp_context_test, a_vertex_reservation_gives_exactly_the_room_asked_and_refuses_past_the_count_type)
{
    const uint32_t v = add_vertex(0, 0);
    // The reference stays valid for the whole test because no further vertex is added that could
    // move the array.
    mpp_vertex &vertex = ctx->vertices[v - 1];
    // Room is counted from the entries in use: 0 + 3 = 3, with no spare entry.
    ASSERT_EQ(mpp_vertex_reserve_locations(&vertex, 3), 0);
    EXPECT_EQ(vertex.location_capacity, 3);
    for (int k = 0; k < 3; ++k) ASSERT_EQ(mpp_vertex_add_polygonal_location(ctx, v), 0);
    EXPECT_EQ(vertex.location_capacity, 3) << "the reserved room takes the appends";
    ASSERT_EQ(mpp_vertex_reserve_locations(&vertex, 0), 0);
    EXPECT_EQ(vertex.location_capacity, 3);
    // The list is full with 3 entries, so two more make exactly 5.
    ASSERT_EQ(mpp_vertex_reserve_locations(&vertex, 2), 0);
    EXPECT_EQ(vertex.location_capacity, 5);
    // 3 + 32767 does not fit the int16_t count, so the call must refuse instead of wrapping round.
    EXPECT_EQ(mpp_vertex_reserve_locations(&vertex, std::numeric_limits<int16_t>::max()), -1);
    EXPECT_EQ(mpp_vertex_reserve_locations(&vertex, -1), -1);
    // Both refused calls leave the list as it was, capacity and entries alike.
    EXPECT_EQ(vertex.location_capacity, 5);
    EXPECT_EQ(vertex.location_count, 3);
}

TEST_F(mpp_context_test, location_adders_append_their_kind_and_grow_lists_by_two)
{
    const uint32_t v = add_vertex(0, 0);
    const double uv[2] = {0.25, 0.5};
    // The first append finds no list and makes one for count + 2 = 2 entries. The second fills it,
    // and the third grows it to 2 + 2 = 4, which also takes the fourth.
    ASSERT_EQ(mpp_vertex_add_face_location(ctx, v, face, uv), 0);
    EXPECT_EQ(ctx->vertices[0].location_capacity, 2);
    ASSERT_EQ(mpp_vertex_add_edge_location(ctx, v, edges[0], 0.75), 0);
    ASSERT_EQ(mpp_vertex_add_vertex_location(ctx, v, corners[0]), 0);
    EXPECT_EQ(ctx->vertices[0].location_capacity, 4);
    ASSERT_EQ(mpp_vertex_add_polygonal_location(ctx, v), 0);
    const mpp_vertex &vertex = ctx->vertices[0];
    ASSERT_EQ(vertex.location_count, 4);
    // Expected records in the order of the calls. A face location uses both parameters, an edge
    // location only the first, and the other two kinds none; unused parameters must read as zero.
    const struct {
        uint8_t kind;
        void *entity;
        double p0, p1;
    } expected[4] = {{MPP_LOCATION_FACE, face, 0.25, 0.5},
                     {MPP_LOCATION_EDGE, edges[0], 0.75, 0.0},
                     {MPP_LOCATION_VERTEX, corners[0], 0.0, 0.0},
                     {MPP_LOCATION_POLYGONAL, nullptr, 0.0, 0.0}};
    for (int k = 0; k < 4; ++k) {
        // The list holds indices from 0 into the context's shared location array, while the vertex
        // field of a record holds a vertex number from 1.
        EXPECT_EQ(vertex.locations[k], static_cast<uint32_t>(k));
        const mpp_vertex_location &loc = ctx->vertex_locations[vertex.locations[k]];
        EXPECT_EQ(loc.kind, expected[k].kind);
        EXPECT_EQ(loc.entity, expected[k].entity);
        EXPECT_EQ(loc.params[0], expected[k].p0);
        EXPECT_EQ(loc.params[1], expected[k].p1);
        EXPECT_EQ(loc.vertex, v);
        EXPECT_EQ(loc.exact_entity, nullptr);
    }
    EXPECT_EQ(ctx->vertex_location_count, 4);

    const uint32_t e = add_edge(v, v);
    ASSERT_EQ(mpp_edge_add_cad_edge_location(ctx, e, edges[0], 1, 2), 0);
    ASSERT_EQ(mpp_edge_add_wire_location(ctx, e, nullptr, 3, 0), 0);
    // This reference is used again after the list reservations. They replace the lists inside the
    // record, not the edge array, so it still names the same edge.
    const mpp_edge &edge = ctx->edges[0];
    ASSERT_EQ(edge.location_count, 2);
    EXPECT_EQ(ctx->edge_locations[edge.locations[0]].kind, MPP_EDGE_ON_CAD_EDGE);
    EXPECT_EQ(ctx->edge_locations[edge.locations[0]].end_locations[1], 2u);
    EXPECT_EQ(ctx->edge_locations[edge.locations[1]].kind, MPP_EDGE_ON_WIRE);
    EXPECT_EQ(ctx->edge_locations[edge.locations[1]].edge, e);

    // Reservations give count + n + 1 entries.
    ASSERT_EQ(mpp_edge_reserve_lists(&ctx->edges[0], 5, 2), 0);
    // The edge has 2 locations: 2 + 5 + 1 = 8. It has no location groups yet: 0 + 2 + 1 = 3.
    EXPECT_EQ(ctx->edges[0].location_capacity, 8);
    EXPECT_EQ(ctx->edges[0].location_group_capacity, 3);
    // A placed location is the adder's record at the given index, the count
    // left to the filler; an index past the capacity is refused.
    ASSERT_EQ(mpp_reserve_locations(ctx, 0, 3, 0), 0);
    // One past the next free index: with 2 locations counted this is 3, and index 2 stays unused.
    // It is within the capacity because the reservation guarantees at least 2 + 3 = 5 entries.
    const int32_t index = ctx->edge_location_count + 1;
    // The capacity itself is the first index out of range, so this checks the exact limit. The
    // refused call must not lengthen the edge's list, which the count of 3 below confirms.
    EXPECT_EQ(mpp_edge_place_cad_edge_location(ctx, e, edges[0], 0, 1, ctx->edge_location_capacity), -1);
    ASSERT_EQ(mpp_edge_place_cad_edge_location(ctx, e, edges[0], 2, 3, index), 0);
    // Placing does not move the context's count, but the edge's own list does grow by one. A
    // caller that places records has to set the context's count itself.
    EXPECT_EQ(ctx->edge_location_count, 2);
    ASSERT_EQ(edge.location_count, 3);
    EXPECT_EQ(edge.locations[2], static_cast<uint32_t>(index));
    const mpp_edge_location &placed = ctx->edge_locations[index];
    EXPECT_EQ(placed.kind, MPP_EDGE_ON_CAD_EDGE);
    EXPECT_EQ(placed.entity, static_cast<void *>(edges[0]));
    EXPECT_EQ(placed.edge, e);
    EXPECT_EQ(placed.end_locations[0], 2u);
    EXPECT_EQ(placed.end_locations[1], 3u);
    const uint32_t el = add_element({v, v, v});
    ASSERT_EQ(mpp_element_reserve_locations(ctx, &ctx->elements[0], 3), 0);
    // Element lists follow the same rule as edge lists: 0 + 3 + 1 = 4.
    EXPECT_EQ(ctx->elements[el - 1].location_capacity, 4);
    // Clearing gives up the list itself, not just its entries, so the capacity returns to 0 and
    // the pointer to null.
    mpp_vertex_clear_locations(&ctx->vertices[0]);
    EXPECT_EQ(ctx->vertices[0].location_count, 0);
    EXPECT_EQ(ctx->vertices[0].location_capacity, 0);
    EXPECT_EQ(ctx->vertices[0].locations, nullptr);
}

// Lists placed in the element list block read and grow as lists of their
// own do; a list leaving the block keeps its entries, and releasing the
// elements frees only lists outside it (leak and free checks).
TEST_F(mpp_context_test, element_list_block_lists_grow_out_of_the_block_and_are_released)
{
    ASSERT_EQ(mpp_set_element_count(ctx, 4), 0);
    // Placing writes at a given index and does not append, so the shared location array needs its
    // room beforehand.
    ASSERT_EQ(mpp_reserve_locations(ctx, 0, 0, 8), 0);
    EXPECT_EQ(mpp_reserve_element_list_block(ctx, -1), -1);
    // Makes the next allocation fail; the call with (0, 0) switches this off again. The result -5
    // stands for a failed allocation, as distinct from -1 for a refused argument.
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(mpp_reserve_element_list_block(ctx, 3), -5);
    norvane_alloc_test_fail_at(0, 0);
    // The failed attempt must leave no trace that counts as a block, or this call would be refused
    // like the one after it.
    ASSERT_EQ(mpp_reserve_element_list_block(ctx, 3), 0);
    EXPECT_EQ(mpp_reserve_element_list_block(ctx, 3), -1);  // made once
    int status = 0;
    // Placing takes the face record, not the face, so the record is fetched once and shared by all
    // the placements.
    mpp_face_info *info = mpp_face_info_of(ctx, face, &status);
    ASSERT_NE(info, nullptr);
    const uint32_t corners[3] = {1, 2, 3};
    // Elements 1 to 3 start in the block, element 4 has a list of its own.
    for (uint32_t e = 1; e <= 4; ++e)
        ASSERT_EQ(mpp_element_place_face_location(ctx, e, info, corners, static_cast<int32_t>(e - 1)), 0);
    // A second location for element 1, at index 4, fills its block list of two. The next append
    // therefore has to leave the block.
    ASSERT_EQ(mpp_element_place_face_location(ctx, 1, info, corners, 4), 0);
    // The placed records use indices 0 to 4, and the count is set by hand to cover them. The later
    // append then takes index 5.
    ctx->element_location_count = 5;
    for (uint32_t e = 1; e <= 4; ++e) EXPECT_EQ(ctx->elements[e - 1].location_capacity, 2) << e;
    // Lists in the block lie one after another at a fixed distance, so there is no room to extend
    // one in place.
    EXPECT_EQ(ctx->elements[1].locations, ctx->elements[0].locations + MPP_ELEMENT_BLOCK_LIST_ROOM);

    // A failed move out of the block keeps the list.
    const uint32_t *in_block = ctx->elements[0].locations;
    norvane_alloc_test_fail_at(1, 0);
    EXPECT_EQ(mpp_element_add_polygonal_face_location(ctx, 1), -5);
    norvane_alloc_test_fail_at(0, 0);
    EXPECT_EQ(ctx->elements[0].locations, in_block);
    ASSERT_EQ(mpp_element_add_polygonal_face_location(ctx, 1), 0);  // grows to count + 2
    const mpp_element &first = ctx->elements[0];
    EXPECT_NE(first.locations, in_block);
    ASSERT_EQ(first.location_count, 3);
    EXPECT_EQ(first.location_capacity, 4);
    // Index 0 comes from the loop, 4 from the second placement and 5 from the append, so the order
    // survives the move out of the block.
    const uint32_t expected[3] = {0, 4, 5};
    for (int k = 0; k < 3; ++k) EXPECT_EQ(first.locations[k], expected[k]) << k;

    // Reserving also moves a list out of the block: 1 entry + 3 + 1 = 5, with the old entry, index
    // 1, carried over.
    ASSERT_EQ(mpp_element_reserve_locations(ctx, &ctx->elements[1], 3), 0);
    EXPECT_EQ(ctx->elements[1].location_capacity, 5);
    EXPECT_EQ(ctx->elements[1].locations[0], 1u);
    ASSERT_EQ(mpp_element_copy_locations(ctx, 3, 1), 0);  // 3 entries into a block list of room 2
    // Copying leaves the count to the caller. The third entry is the copy of element 1's polygonal
    // location, which shows that the copy did not stop at the old room of two.
    ctx->elements[2].location_count = 3;
    EXPECT_EQ(ctx->element_locations[ctx->elements[2].locations[2]].kind, MPP_ELEMENT_ON_POLYGONAL_FACE);
    // The pointer is cleared along with the release, so cutting element 4 below does not free its
    // list a second time.
    mpp_element_free_locations(ctx, &ctx->elements[3]);
    EXPECT_EQ(ctx->elements[3].locations, nullptr);
    ASSERT_EQ(mpp_set_element_count(ctx, 1), 0);  // elements 2 and 3 released
}

TEST_F(mpp_context_test, one_face_record_per_face_handle)
{
    norvane_cad *cylinder = nvtest::make_cylinder(context);
    ASSERT_NE(cylinder, nullptr);
    norvane_cad_face *lateral = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cylinder, 1, &lateral), 0);
    for (int i = 0; i < 3; ++i) add_element({1, 2, 3});
    const uint32_t c[3] = {0, 1, 2};
    ASSERT_EQ(mpp_element_add_face_location(ctx, 1, face, c), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, 2, face, c), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, 3, lateral, c), 0);
    // A polygonal location belongs to no CAD face: it carries no face record and adds nothing to
    // the table, which stays at 2 for four locations.
    ASSERT_EQ(mpp_element_add_polygonal_face_location(ctx, 3), 0);
    mpp_face_info *square_info = ctx->element_locations[0].face_info;
    ASSERT_NE(square_info, nullptr);
    // Sharing is by pointer, so anything stored in the record through one location is seen through
    // every location on that face.
    EXPECT_EQ(ctx->element_locations[1].face_info, square_info);
    mpp_face_info *lateral_info = ctx->element_locations[2].face_info;
    ASSERT_NE(lateral_info, nullptr);
    EXPECT_NE(lateral_info, square_info);
    EXPECT_EQ(ctx->face_infos->table->count, 2);
    EXPECT_EQ(square_info->face, face);
    // State of a fresh record: the tolerance holds -1.0 and there is no search grid yet, while the
    // periodic flag is already set according to the face's surface.
    EXPECT_EQ(square_info->uv_tolerance, -1.0);
    EXPECT_EQ(square_info->search_grid, nullptr);
    EXPECT_EQ(square_info->has_periodic_surface, 0u);
    EXPECT_EQ(lateral_info->has_periodic_surface, 1u);
    EXPECT_EQ(ctx->element_locations[3].kind, MPP_ELEMENT_ON_POLYGONAL_FACE);
    EXPECT_EQ(ctx->element_locations[3].face_info, nullptr);
    EXPECT_EQ(ctx->elements[2].location_count, 2);
    EXPECT_EQ(ctx->element_locations[0].corner_locations[2], 2u);
}

// The cached adder makes the records the plain one makes: one per face, the
// given record reused for its face and looked up again for another face.
TEST_F(mpp_context_test, cached_face_records_are_the_plain_adders_records)
{
    norvane_cad *cylinder = nvtest::make_cylinder(context);
    ASSERT_NE(cylinder, nullptr);
    norvane_cad_face *lateral = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cylinder, 1, &lateral), 0);
    for (int i = 0; i < 4; ++i) add_element({1, 2, 3});
    const uint32_t c[3] = {0, 1, 2};
    // Null means that no record is known yet, so the first call has to look it up or make it and
    // hand it back here.
    mpp_face_info *info = nullptr;
    ASSERT_EQ(mpp_element_add_face_location_cached(ctx, 1, face, c, &info), 0);
    ASSERT_NE(info, nullptr);
    mpp_face_info *square_info = info;
    // The record passed in already belongs to this face and is kept. The next call names another
    // face, so the pointer is replaced by that face's record.
    ASSERT_EQ(mpp_element_add_face_location_cached(ctx, 2, face, c, &info), 0);
    EXPECT_EQ(info, square_info);
    ASSERT_EQ(mpp_element_add_face_location_cached(ctx, 3, lateral, c, &info), 0);
    EXPECT_NE(info, square_info);
    EXPECT_EQ(info->face, lateral);
    // The plain adder has no cached pointer and finds the record through the table. Getting the
    // same one shows that the cached adder entered its records there too.
    ASSERT_EQ(mpp_element_add_face_location(ctx, 4, face, c), 0);
    EXPECT_EQ(ctx->element_locations[3].face_info, square_info);
    EXPECT_EQ(ctx->face_infos->table->count, 2);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ctx->element_locations[i].kind, MPP_ELEMENT_ON_FACE);
        EXPECT_EQ(ctx->element_locations[i].element, static_cast<uint32_t>(i + 1));
        EXPECT_EQ(ctx->element_locations[i].face_info->face, i == 2 ? lateral : face);
    }
}

TEST_F(mpp_context_test, copied_locations_go_to_the_front_of_the_new_list)
{
    add_element({1, 2, 3});
    add_element({1, 2, 3});
    // Different numbers in the two corner sets, so each copied record can be traced to its source.
    const uint32_t c1[3] = {4, 5, 6}, c2[3] = {7, 8, 9};
    ASSERT_EQ(mpp_element_add_face_location(ctx, 1, face, c1), 0);
    ASSERT_EQ(mpp_element_add_face_location(ctx, 1, face, c2), 0);
    // The target element comes first, the source second. New records are appended to the shared
    // array: sources at 0 and 1, copies at 2 and 3.
    ASSERT_EQ(mpp_element_copy_locations(ctx, 2, 1), 0);
    const mpp_element &copy = ctx->elements[1];
    EXPECT_EQ(copy.location_count, 0);  // the counts are the caller's
    ASSERT_GE(copy.location_capacity, 2);
    EXPECT_EQ(ctx->element_location_count, 4);
    EXPECT_EQ(copy.locations[0], 2u);
    EXPECT_EQ(copy.locations[1], 3u);
    EXPECT_EQ(ctx->element_locations[3].corner_locations[0], 7u);
    EXPECT_EQ(ctx->element_locations[3].element, 1u);  // every field copied
    // Makes the count match the two entries already written to the list.
    ctx->elements[1].location_count = 2;
}

TEST_F(mpp_context_test, failed_additions_leave_the_counts_and_a_freeable_context)
{
    // A context built half-way under allocation failures is released whole
    // by mpp_context_free (the leak check of the fixture).
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        // The body runs repeatedly with allocations failing at different points, so it builds its
        // own context each time and does not touch the fixture's.
        mpp_context *c = mpp_context_new(context);
        if (!c) return false;
        bool ok = mpp_reserve_entities(c, 3, 2, 2) == 0;
        // Reserving only makes room; the counts are set once it has succeeded, so they never
        // exceed the arrays.
        if (ok) c->vertex_count = 3, c->edge_count = 2, c->element_count = 2;
        const double uv[2] = {0.5, 0.5};
        for (uint32_t v = 1; ok && v <= 3; ++v) {
            // An addition touches two arrays, the shared locations and the vertex's own list. Both
            // counts are saved, since a failure in either must leave both unchanged.
            const int32_t before = c->vertex_location_count;
            const int16_t own = c->vertices[v - 1].location_count;
            const int status = mpp_vertex_add_face_location(c, v, face, uv);
            if (status) {
                EXPECT_EQ(status, -5);
                EXPECT_EQ(c->vertex_location_count, before);
                EXPECT_EQ(c->vertices[v - 1].location_count, own);
            }
            // The && skips the edge location after a failed face location, and ok then ends the
            // loop, so nothing is added after the first failure.
            ok = status == 0 && mpp_vertex_add_edge_location(c, v, edges[0], 0.5) == 0;
        }
        const uint32_t corners3[3] = {0, 1, 2};
        for (uint32_t e = 1; ok && e <= 2; ++e) {
            const int32_t before = c->element_location_count;
            const int status = mpp_element_add_face_location(c, e, face, corners3);
            if (status) {
                EXPECT_EQ(c->element_location_count, before);
            }
            // The loop number also serves as an edge number, which works because two edges were
            // counted above along with the two elements.
            ok = status == 0 && mpp_edge_add_cad_edge_location(c, e, edges[0], 0, 1) == 0;
        }
        // Reached after success and after failure alike, with whatever part of the context was
        // built; only a failed mpp_context_new returns earlier.
        mpp_context_free(c);
        return ok;
    });
    // Guards against an empty run: without at least one injected failure, the checks above would
    // pass without having tested anything.
    EXPECT_GT(met, 0);
}

TEST_F(mpp_context_test, release_frees_every_owned_field_that_no_consumer_took)
{
    // The fixture's leak check sees anything left behind.
    fill_square(1);
    ASSERT_EQ(mpp_prepare(ctx), 0);
    // From here each owned field gets a real object, so that one the release forgot would show up
    // as a leak.
    ctx->tag_system = norvane_tag_system_new(4);
    ctx->off_geometry_vertices = int_hash_new(3, 3);
    ctx->invalid_jacobian_elements = int_array_new(3);
    ctx->intersecting_elements = int_array_new(3);
    ctx->intersecting_edges = int_array_new(3);
    ctx->split_edges = pair_hash_new(3, 3);
    ctx->split_vertices = int_hash_new(3, 3);
    ctx->node_elements = multimap_new(3, 3);
    ctx->intersection_pairs = multimap_new(3, 3);
    const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1}, lo2[2] = {0, 0}, hi2[2] = {1, 1};
    ctx->intersection_grid = grid3d_new(lo, hi, 4, 4);
    // The grid hangs on the face record, not on the location. Locations on the same face share
    // that record, so the grid must be freed once per record.
    ctx->element_locations[0].face_info->search_grid = grid2d_new(lo2, hi2, 4, 4, 0.0);
    ASSERT_EQ(mpp_edge_reserve_lists(&ctx->edges[0], 1, 2), 0);
    // Without a place for the mesh the conversion is refused, so the objects set above stay with
    // the context and are left for its release.
    ASSERT_EQ(mpp_to_mesh(ctx, nullptr), -1);
    // Releasing a null context is allowed and does nothing.
    mpp_context_free(nullptr);
}

// ---- Queries on the live mesh -----------------------------------------------------

TEST_F(mpp_context_test, live_mesh_queries_see_live_entities_only)
{
    fill_square(2);  // vertices 1..9, 8 triangles, 8 boundary edges
    // The queries below find edges and elements through the adjacency, so it has to be built after
    // the square is filled.
    ASSERT_EQ(mpp_build_adjacency(ctx), 0);
    const uint32_t bottom[2] = {grid_id(2, 1, 0), grid_id(2, 0, 0)};
    EXPECT_EQ(mpp_find_edge_at_level(ctx, bottom, 0), 1);
    EXPECT_EQ(mpp_find_edge_at_level(ctx, bottom, 1), 0);
    // The level is kept in the edge's flags. Edge 1 is the bottom edge, as the lookup at level 2
    // shows.
    mpp_set_level(&ctx->edges[0].flags, 2);
    EXPECT_EQ(mpp_find_edge_at_level(ctx, bottom, 2), 1);
    // Returns the edge number, with 0 for none, whereas the level query only answers 1 or 0.
    EXPECT_EQ(mpp_find_edge_on_cad_edge(ctx, bottom), 1u);
    const uint32_t diagonal[2] = {grid_id(2, 0, 0), grid_id(2, 1, 1)};
    EXPECT_EQ(mpp_find_edge_on_cad_edge(ctx, diagonal), 0u);  // no mesh edge
    ctx->edges[0].flags |= MPP_DELETED_EDGE;
    EXPECT_EQ(mpp_find_edge_at_level(ctx, bottom, 0), 0);
    EXPECT_EQ(mpp_find_edge_on_cad_edge(ctx, bottom), 0u);

    EXPECT_EQ(mpp_vertices_share_element(ctx, grid_id(2, 0, 0), grid_id(2, 1, 1)), 1);
    EXPECT_EQ(mpp_vertices_share_element(ctx, grid_id(2, 0, 0), grid_id(2, 2, 2)), 0);
    // The diagonal belongs to both triangles of the first cell. Both must be marked deleted before
    // its ends no longer share a live element.
    ctx->elements[1].flags |= MPP_DELETED_ELEMENT;  // (a, c, d) of the first cell
    ctx->elements[0].flags |= MPP_DELETED_ELEMENT;
    EXPECT_EQ(mpp_vertices_share_element(ctx, grid_id(2, 0, 0), grid_id(2, 1, 1)), 0);
    // Brings both triangles back, since the mid node queries below need element 1 alive.
    ctx->elements[0].flags = ctx->elements[1].flags = 0;

    // Mid nodes: the side (a, c) of element 1 is its side 1 (corners 1-2).
    ctx->elements[0].mid_nodes[1] = 42;
    const uint32_t side[2] = {grid_id(2, 1, 1), grid_id(2, 1, 0)};
    // This query reads the stored node without asking for the quadratic flag; mpp_find_mid_node
    // reports a node only once that flag is set.
    EXPECT_EQ(mpp_edge_mid_node(ctx, side), 42u);
    uint32_t node = 0;
    EXPECT_EQ(mpp_find_mid_node(ctx, side[0], side[1], &node), 0);  // quadratic nodes not set
    ctx->elements[0].flags |= MPP_QUADRATIC_ELEMENT;
    // The ends are given in the opposite order from the call before: a side is found in either
    // direction.
    EXPECT_EQ(mpp_find_mid_node(ctx, side[1], side[0], &node), 1);
    EXPECT_EQ(node, 42u);
    // Two corners of the square with a vertex between them: no triangle has this side, so the
    // answer is 0.
    const uint32_t none[2] = {grid_id(2, 0, 0), grid_id(2, 2, 0)};
    EXPECT_EQ(mpp_edge_mid_node(ctx, none), 0u);

    // Stamps.
    mpp_reset_stamps(ctx);
    EXPECT_EQ(ctx->sweep_stamp, 1u);
    EXPECT_EQ(ctx->elements[7].stamp, 1u);
    EXPECT_EQ(ctx->edges[7].stamp, 1u);
    // Any value other than the 1 left by the reset will do; it separates the elements stamped by
    // this sweep from the untouched ones.
    ctx->sweep_stamp = 5;
    mpp_stamp_edge_surroundings(ctx);
    int stamped = 0;
    for (int32_t i = 0; i < ctx->element_count; ++i) stamped += ctx->elements[i].stamp == 5;
    // Of the nine vertices only the middle one is inside. A triangle can have it as one corner at
    // most, so its other two lie on the boundary.
    EXPECT_EQ(stamped, ctx->element_count);  // every triangle touches the boundary
}

TEST_F(mpp_context_test, determinant_and_signed_volume)
{
    // Triangular, so the determinant is the product of the diagonal, 2 * 3 * 4 = 24; the two ones
    // in the last row add nothing.
    const double m[9] = {2, 0, 0, 0, 3, 0, 1, 1, 4};
    EXPECT_DOUBLE_EQ(det_3x3(m), 24.0);
    const double o[3] = {0, 0, 0}, x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, z[3] = {0, 0, 1};
    EXPECT_DOUBLE_EQ(signed_volume_3d(o, x, y, z), 1.0 / 6.0);
    // Swapping two corners reverses the orientation and with it the sign. In the last case a
    // corner is repeated, so the volume is exactly zero.
    EXPECT_DOUBLE_EQ(signed_volume_3d(o, y, x, z), -1.0 / 6.0);
    EXPECT_DOUBLE_EQ(signed_volume_3d(o, x, y, x), 0.0);
}

// ---- Messages ---------------------------------------------------------------------

TEST_F(mpp_context_test, messages_carry_the_code_base_the_source_and_the_data)
{
    const int32_t ints[2] = {4, 5};
    const double reals[1] = {2.5};
    EXPECT_EQ(mpp_message_with_data(ctx, 8111, ints, 2, reals, 1, "text\n"), 0);
    EXPECT_EQ(mpp_message_with_data(ctx, -3, nullptr, 0, nullptr, 0, "negative\n"), 0);
    // The handler's answer is passed back as the return value, so a caller can react to it. It is
    // set back to 0 so that later messages are not affected.
    inbox.answer = 7;
    EXPECT_EQ(mpp_message_with_data(ctx, 1, nullptr, 0, nullptr, 0, "answer\n"), 7);
    inbox.answer = 0;
    ASSERT_EQ(inbox.messages.size(), 3u);
    // The base of 3000000 is applied away from zero: 8111 becomes 3008111 and -3 becomes -3000003,
    // so the sign of the code is kept.
    EXPECT_EQ(inbox.messages[0].code, 3008111);
    EXPECT_EQ(inbox.messages[0].source, "Tarnel");
    EXPECT_EQ(inbox.messages[0].integers, (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(inbox.messages[0].reals, (std::vector<double>{2.5}));
    EXPECT_EQ(inbox.messages[1].code, -3000003);

    // A report formats into a fresh buffer; without memory for it, the fixed
    // text goes out with code -1 from "TarNel".
    inbox.messages.clear();
    // The number 12 is passed twice: the first goes out as the message's integer data, the last
    // fills the %i in the text.
    mpp_report(ctx, 8111, 12, "Node with id %i is not exactly on the geometry\n", 12);
    // The next allocation is the one for the text buffer, so the second report has to take the
    // fallback path, which needs no formatting.
    norvane_alloc_test_fail_at(1, 0);
    mpp_report(ctx, 8111, 13, "Node with id %i is not exactly on the geometry\n", 13);
    norvane_alloc_test_reset();
    // The failed report is replaced, not dropped: there are still two messages, but the second no
    // longer mentions node 13.
    ASSERT_EQ(inbox.messages.size(), 2u);
    EXPECT_EQ(inbox.messages[0].text, "Node with id 12 is not exactly on the geometry\n");
    EXPECT_EQ(inbox.messages[0].integers, (std::vector<int32_t>{12}));
    EXPECT_EQ(inbox.messages[1].code, -1);
    EXPECT_EQ(inbox.messages[1].source, "TarNel");
    EXPECT_EQ(inbox.messages[1].text, "Unable to allocate memmory for message output !\n");
}

}  // namespace
