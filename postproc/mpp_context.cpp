// The post-processing context: creation, release and storage.
#include "postproc/mpp_context.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/parallel.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/tags.h"
#include "postproc/mpp_intersect.h"

namespace {

// The capacity that makes room for n more records: unchanged when count + n
// fits, else max(count + n, capacity + max(capacity / 10, 11)); -1 when it
// leaves the 32-bit range.
int64_t grown_capacity(int32_t count, int32_t n, int32_t capacity)
{
    // The sum is taken in 64 bits so that a large count plus n cannot wrap, and a negative n
    // counts as zero.
    const int64_t need = static_cast<int64_t>(count) + (n > 0 ? n : 0);
    if (need <= capacity) return capacity;
    // Growing by a tenth keeps repeated single appends from resizing each time, and the floor of
    // 11 serves small arrays. With count and capacity 100 and n 1, need is 101 and the result 111;
    // with both at 1000 and n 500, need 1500 beats 1100 and is taken as it is.
    const int64_t step = std::max<int64_t>(capacity / 10, 11);
    const int64_t grown = std::max<int64_t>(need, static_cast<int64_t>(capacity) + step);
    return grown > std::numeric_limits<int32_t>::max() ? -1 : grown;
}

// Brings an array of records from `capacity` to exactly `wanted` records
// (new ones zeroed, on `threads` threads); the records below `count` are
// kept.  0, -5, or -1 for a capacity below the count.
template <class T>
int resize_records(int32_t threads, T **array, int32_t *capacity, int32_t count, int64_t wanted)
{
    // A capacity below the count would cut off records in use, so it is refused before anything
    // changes.
    if (wanted < 0 || wanted < count) return -1;
    if (wanted == *capacity) return 0;
    // Reached only when no record is in use, since wanted is not below count; the array is
    // released here instead of asking for a block of zero bytes.
    if (wanted == 0) {
        norvane_free(*array);
        *array = nullptr;
        *capacity = 0;
        return 0;
    }
    if (!*array) {
        T *fresh = nv_zeroed_array<T>(threads, wanted);
        if (!fresh) return -5;
        *array = fresh;
        *capacity = static_cast<int32_t>(wanted);
        return 0;
    }
    void *grown = norvane_realloc(*array, static_cast<size_t>(wanted) * sizeof(T));
    // On failure the array pointer and the capacity keep their old values, so they still agree and
    // the context can be released as usual.
    if (!grown) return -5;
    *array = static_cast<T *>(grown);
    // The new tail must be zero because mpp_context_free walks these arrays up to their capacity
    // and frees the list pointers of records that were never filled.
    if (wanted > *capacity)
        nv_zero_pages(threads, *array + *capacity, static_cast<size_t>(wanted - *capacity) * sizeof(T));
    *capacity = static_cast<int32_t>(wanted);
    return 0;
}

// Room for n more records, with the growth policy of grown_capacity and the work of
// resize_records. The array may move, so pointers and references into it must be fetched again
// after a successful call.
template <class T>
int reserve_records(int32_t threads, T **array, int32_t *capacity, int32_t count, int32_t n)
{
    const int64_t wanted = grown_capacity(count, n, *capacity);
    // A capacity outside the 32-bit range is reported like exhausted memory.
    if (wanted < 0) return -5;
    if (wanted == *capacity) return 0;  // the usual case, kept out of the resize
    return resize_records(threads, array, capacity, count, wanted);
}

// Grows a list of indices to `wanted` entries (keeping `count`); 0 or -5.
int grow_index_list(uint32_t **list, int32_t wanted)
{
    void *grown = norvane_realloc(*list, static_cast<size_t>(wanted) * sizeof(uint32_t));
    // The old pointer stays in place on failure, and the callers raise the stored capacity only
    // after success.
    if (!grown) return -5;
    *list = static_cast<uint32_t *>(grown);
    return 0;
}

// Room for one more entry in an entity's list whose count has the type
// Count: the list grows to count + 2 when full; -1 when the count is at the
// largest value of its type.
template <class Count>
int grow_list_by_one(uint32_t **list, int32_t *capacity, Count count)
{
    // Checked first, because the caller's increment of a count at its largest value would wrap or
    // overflow.
    if (count >= std::numeric_limits<Count>::max()) return -1;
    if (count + 1 <= *capacity) return 0;
    // One entry for the append and one spare: a full list of 3 grows to 5, the next append fits,
    // and the one after it grows the list to 7.
    const int32_t wanted = static_cast<int32_t>(count) + 2;
    if (const int status = grow_index_list(list, wanted)) return status;
    *capacity = wanted;
    return 0;
}

// Room for n more entries: capacity count + n + 1 when count + n does not
// fit; -1 when count + n leaves the range of Count.
template <class Count, class Capacity>
int reserve_list(uint32_t **list, Capacity *capacity, Count count, int32_t n)
{
    // The count is widened before the addition so that the range test itself cannot overflow.
    if (n < 0 || static_cast<int64_t>(count) + n > std::numeric_limits<Count>::max()) return -1;
    if (static_cast<int64_t>(count) + n <= *capacity) return 0;
    const int64_t wanted = static_cast<int64_t>(count) + n + 1;
    // The spare entry can push the capacity out of range although count + n still fits the count.
    // With 8-bit unsigned types, count 250 and n 5 give 255, which passes the first test, but a
    // capacity of 256 does not fit.
    if (wanted > std::numeric_limits<Capacity>::max()) return -1;
    if (const int status = grow_index_list(list, static_cast<int32_t>(wanted))) return status;
    *capacity = static_cast<Capacity>(wanted);
    return 0;
}

// True when the list lies in the context's element list block.
bool in_element_list_block(const mpp_context *ctx, const uint32_t *list)
{
    if (!ctx->element_list_block || !list) return false;
    // The addresses are compared as integers because ordering pointers into unrelated allocations
    // with < has no specified result in C++.
    const auto at = reinterpret_cast<uintptr_t>(list), first = reinterpret_cast<uintptr_t>(ctx->element_list_block);
    const uintptr_t bytes = static_cast<uintptr_t>(ctx->element_list_block_elements) * MPP_ELEMENT_BLOCK_LIST_ROOM *
                            sizeof(uint32_t);
    // The range is half open: a list that begins right behind the block belongs to another
    // allocation.
    return at >= first && at < first + bytes;
}

// Frees an element's list unless it lies in the element list block.
void release_element_list(const mpp_context *ctx, uint32_t *list)
{
    // A list in the block is a slice of one large allocation and cannot be freed alone;
    // mpp_context_free releases the whole block at once.
    if (!in_element_list_block(ctx, list)) norvane_free(list);
}

// Brings an element's list to `wanted` entries (keeping its count); a list
// in the element list block moves to a block of its own.  0 or -5.
int grow_element_list(const mpp_context *ctx, mpp_element *element, int32_t wanted)
{
    // Only a list with its own allocation can be reallocated. The capacity field is left to the
    // caller in both branches.
    if (!in_element_list_block(ctx, element->locations)) return grow_index_list(&element->locations, wanted);
    auto *own = static_cast<uint32_t *>(norvane_malloc(static_cast<size_t>(wanted) * sizeof(uint32_t)));
    if (!own) return -5;
    // Only the entries in use are copied, so wanted must be at least location_count. The slice
    // left behind stays unused in the block until the context is freed.
    std::copy(element->locations, element->locations + element->location_count, own);
    element->locations = own;
    return 0;
}

// grow_list_by_one for an element's list.
int grow_element_list_by_one(const mpp_context *ctx, mpp_element *element)
{
    using Count = decltype(element->location_count);
    const Count count = element->location_count;
    // The same limit and the same growth to count + 2 as grow_list_by_one, repeated here because
    // growing may first have to move the list out of the block.
    if (count >= std::numeric_limits<Count>::max()) return -1;
    if (count + 1 <= element->location_capacity) return 0;
    const int32_t wanted = static_cast<int32_t>(count) + 2;
    if (const int status = grow_element_list(ctx, element, wanted)) return status;
    element->location_capacity = wanted;
    return 0;
}

// Drops the element's list and resets its fields, so that a later append starts from an empty
// list. The location records the list pointed to stay in ctx->element_locations.
void free_element_lists(const mpp_context *ctx, mpp_element *element)
{
    release_element_list(ctx, element->locations);
    element->locations = nullptr;
    element->location_capacity = 0;
    element->location_count = 0;
}

// Appends a vertex location of `kind`; the parameters are those the kind
// carries.
int add_vertex_location(mpp_context *ctx, uint32_t vertex, uint8_t kind, void *entity, double p0, double p1)
{
    mpp_vertex *v = mpp_vertex_of(ctx, vertex);
    // Both reservations come before the first write, so a failure leaves the counts as they were
    // and at most some extra room. The pointer v stays valid because mpp_reserve_locations resizes
    // the location arrays and not the vertex array.
    if (const int status = mpp_vertex_grow_location_list(v)) return status;
    if (const int status = mpp_reserve_locations(ctx, 1, 0, 0)) return status;
    const int32_t index = ctx->vertex_location_count;
    mpp_vertex_location &loc = ctx->vertex_locations[index];
    // The record is reset as a whole first, so fields not assigned below, such as exact_params, do
    // not carry over old content.
    loc = mpp_vertex_location{};
    loc.entity = entity;
    loc.params[0] = p0;
    loc.params[1] = p1;
    loc.vertex = vertex;
    loc.kind = kind;
    // The list holds the index of the record and not its address, which keeps it valid when the
    // location array moves.
    v->locations[v->location_count++] = static_cast<uint32_t>(index);
    ++ctx->vertex_location_count;
    return 0;
}

// Writes edge location `index` and appends it to the edge's list (which
// has room).
void write_edge_location(mpp_context *ctx, mpp_edge *e, uint32_t edge, int32_t index, uint8_t kind, void *entity,
                         uint32_t loc_a, uint32_t loc_b)
{
    mpp_edge_location &loc = ctx->edge_locations[index];
    loc = mpp_edge_location{};
    loc.end_locations[0] = loc_a;
    loc.end_locations[1] = loc_b;
    loc.entity = entity;
    loc.edge = edge;
    loc.kind = kind;
    // No room is checked here: the caller has to grow the list first, and index has to lie within
    // the capacity of the edge location array.
    e->locations[e->location_count++] = static_cast<uint32_t>(index);
}

// Appends an edge location at the end of the array. The list and the array get their room before
// write_edge_location runs, and the count moves last, so a failure adds no record.
int add_edge_location(mpp_context *ctx, uint32_t edge, uint8_t kind, void *entity, uint32_t loc_a, uint32_t loc_b)
{
    mpp_edge *e = mpp_edge_of(ctx, edge);
    if (const int status = grow_list_by_one(&e->locations, &e->location_capacity, e->location_count)) return status;
    if (const int status = mpp_reserve_locations(ctx, 0, 1, 0)) return status;
    write_edge_location(ctx, e, edge, ctx->edge_location_count, kind, entity, loc_a, loc_b);
    ++ctx->edge_location_count;
    return 0;
}

// Appends an element location at the end of the array, with the same order of reservations before
// writes as for vertices and edges.
int add_element_location(mpp_context *ctx, uint32_t element, uint8_t kind, mpp_face_info *info,
                         const uint32_t corners[3])
{
    mpp_element *el = mpp_element_of(ctx, element);
    if (const int status = grow_element_list_by_one(ctx, el)) return status;
    if (const int status = mpp_reserve_locations(ctx, 0, 0, 1)) return status;
    const int32_t index = ctx->element_location_count;
    mpp_element_location &loc = ctx->element_locations[index];
    loc = mpp_element_location{};
    // Null corners, as passed for a polygonal face, leave the corner locations at the values of
    // the reset record.
    if (corners) std::memcpy(loc.corner_locations, corners, sizeof loc.corner_locations);
    loc.face_info = info;
    loc.element = element;
    loc.kind = kind;
    el->locations[el->location_count++] = static_cast<uint32_t>(index);
    ++ctx->element_location_count;
    return 0;
}

// The face's record, made and entered in the face map on first use; null
// with the status when that fails.
mpp_face_info *face_info_of(mpp_context *ctx, norvane_cad_face *face, int *status)
{
    *status = 0;
    // The map normally exists since mpp_context_new, but mpp_face_infos_free sets it to null, so
    // the first request after that makes a new one.
    if (!ctx->face_infos && !(ctx->face_infos = ptr_map_new(MPP_FACE_MAP_SIZE, MPP_FACE_MAP_SIZE))) {
        *status = -5;
        return nullptr;
    }
    if (void **slot = ptr_map_find(ctx->face_infos, face))
        if (*slot) return static_cast<mpp_face_info *>(*slot);
    int32_t periodic = 0;
    // The CAD query runs before the allocation, so its failure leaves nothing to undo.
    if ((*status = norvane_cad_face_has_surface_periodicity(face, &periodic)) != 0) return nullptr;
    auto *info = static_cast<mpp_face_info *>(norvane_calloc(1, sizeof(mpp_face_info)));
    if (!info) {
        *status = -5;
        return nullptr;
    }
    info->face = face;
    info->uv_tolerance = -1.0;
    info->has_periodic_surface = periodic ? 1u : 0u;
    // Once entered, the record belongs to the map and is freed by mpp_face_infos_free; until then
    // it has to be freed here.
    if (!ptr_map_set(ctx->face_infos, face, info)) {
        norvane_free(info);
        *status = -5;
        return nullptr;
    }
    return info;
}

}  // namespace

// ---- Creation and release ---------------------------------------------------------

mpp_context *mpp_context_new(norvane_context *context)
{
    // The zeroed block gives null pointers and zero counts throughout, which is the state that the
    // reserve functions and mpp_context_free expect of arrays not yet made.
    auto *ctx = static_cast<mpp_context *>(norvane_calloc(1, sizeof(mpp_context)));
    if (!ctx) return nullptr;
    ctx->context = context;
    ctx->message_code_base = MPP_MESSAGE_CODE_BASE;
    ctx->negative_code_base = MPP_MESSAGE_CODE_BASE;
    ctx->face_infos = ptr_map_new(MPP_FACE_MAP_SIZE, MPP_FACE_MAP_SIZE);
    if (!ctx->face_infos) {
        norvane_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Frees every face record with its search grid, then the map. The element locations point straight
// at these records through face_info, as does a pointer cached by a caller, so neither may be
// followed afterwards. A second call finds a null map and does nothing.
void mpp_face_infos_free(mpp_context *ctx)
{
    if (!ctx || !ctx->face_infos) return;
    ptr_map *map = ctx->face_infos;
    // The entries of the map are numbered from 1, so the loop includes the count itself.
    for (int32_t e = 1; e <= map->table->count && e <= map->capacity; ++e) {
        auto *info = static_cast<mpp_face_info *>(map->values[e]);
        if (!info) continue;
        grid2d_free(info->search_grid);
        norvane_free(info);
    }
    ptr_map_free(map);
    ctx->face_infos = nullptr;
}

// Releases everything the context owns, the tag system included; the norvane_context given at
// creation is not touched. Lists held by records go before the arrays that contain those records.
void mpp_context_free(mpp_context *ctx)
{
    if (!ctx) return;
    // The loops run to the capacity and not to the count, because records beyond the count can
    // still own lists, for instance after mpp_set_element_count with 0. Records never used are
    // zeroed and hold null.
    for (int32_t i = 0; i < ctx->vertex_capacity; ++i) norvane_free(ctx->vertices[i].locations);
    norvane_free(ctx->vertices);
    norvane_free(ctx->output_vertex_source);
    norvane_free(ctx->triangle_output_ids);
    norvane_free(ctx->quadrangle_output_ids);
    norvane_free(ctx->edge_output_ids);
    for (int32_t i = 0; i < ctx->edge_capacity; ++i) {
        norvane_free(ctx->edges[i].locations);
        norvane_free(ctx->edges[i].location_groups);
    }
    norvane_free(ctx->edges);
    // The element list block must still be in place here, since its address range decides which
    // lists are freed one by one.
    for (int32_t i = 0; i < ctx->element_capacity; ++i) release_element_list(ctx, ctx->elements[i].locations);
    norvane_free(ctx->elements);
    norvane_free(ctx->element_list_block);
    norvane_free(ctx->element_locations);
    norvane_free(ctx->edge_locations);
    norvane_free(ctx->vertex_locations);
    multimap_free(ctx->vertex_edges);
    multimap_free(ctx->vertex_elements);
    multimap_free(ctx->node_elements);
    multimap_free(ctx->periodic_vertices);
    multimap_free(ctx->periodic_edges);
    multimap_free(ctx->periodic_elements);
    multimap_free(ctx->intersection_pairs);
    mpp_face_infos_free(ctx);
    int_array_free(ctx->intersecting_elements);
    int_array_free(ctx->intersecting_edges);
    hash_free(ctx->split_edges);
    hash_free(ctx->split_vertices);
    hash_free(ctx->straightened_nodes);
    // Owned fields that their consumers did not take.
    grid3d_free(ctx->intersection_grid);
    mpp_drop_grid_fill(ctx);
    hash_free(ctx->off_geometry_vertices);
    int_array_free(ctx->invalid_jacobian_elements);
    norvane_tag_system_delete(ctx->tag_system);
    norvane_free(ctx);
}

// ---- Storage ------------------------------------------------------------------------

int mpp_reserve_entities(mpp_context *ctx, int32_t nv, int32_t ne, int32_t nel)
{
    // The arrays grow in turn and the first failure stops the rest. Those already grown stay so,
    // each with its matching capacity, and the counts do not change.
    const int32_t t = ctx->thread_count;
    int status = reserve_records(t, &ctx->vertices, &ctx->vertex_capacity, ctx->vertex_count, nv);
    if (!status) status = reserve_records(t, &ctx->edges, &ctx->edge_capacity, ctx->edge_count, ne);
    if (!status) status = reserve_records(t, &ctx->elements, &ctx->element_capacity, ctx->element_count, nel);
    return status;
}

int mpp_reserve_locations(mpp_context *ctx, int32_t nvl, int32_t nedl, int32_t nell)
{
    // An argument of 0 leaves its array alone as long as the count is within the capacity, which
    // is how the append functions reserve for one kind of location without moving the other two.
    const int32_t t = ctx->thread_count;
    int status =
        reserve_records(t, &ctx->vertex_locations, &ctx->vertex_location_capacity, ctx->vertex_location_count, nvl);
    if (!status)
        status = reserve_records(t, &ctx->edge_locations, &ctx->edge_location_capacity, ctx->edge_location_count, nedl);
    if (!status)
        status = reserve_records(t, &ctx->element_locations, &ctx->element_location_capacity,
                                 ctx->element_location_count, nell);
    return status;
}

int mpp_resize_entities(mpp_context *ctx, int32_t vertex_capacity, int32_t edge_capacity, int32_t element_capacity)
{
    // Sets exact capacities, without the growth step of mpp_reserve_entities. A capacity below the
    // current count gives -1 and ends the sequence, with the earlier arrays already resized.
    const int32_t t = ctx->thread_count;
    int status = resize_records(t, &ctx->vertices, &ctx->vertex_capacity, ctx->vertex_count, vertex_capacity);
    if (!status) status = resize_records(t, &ctx->edges, &ctx->edge_capacity, ctx->edge_count, edge_capacity);
    if (!status)
        status = resize_records(t, &ctx->elements, &ctx->element_capacity, ctx->element_count, element_capacity);
    return status;
}

int mpp_resize_locations(mpp_context *ctx, int32_t vertex_capacity, int32_t edge_capacity, int32_t element_capacity)
{
    // Exact capacities again, with the same stop at the first failure.
    const int32_t t = ctx->thread_count;
    int status = resize_records(t, &ctx->vertex_locations, &ctx->vertex_location_capacity, ctx->vertex_location_count,
                                vertex_capacity);
    if (!status)
        status = resize_records(t, &ctx->edge_locations, &ctx->edge_location_capacity, ctx->edge_location_count,
                                edge_capacity);
    if (!status)
        status = resize_records(t, &ctx->element_locations, &ctx->element_location_capacity,
                                ctx->element_location_count, element_capacity);
    return status;
}

int mpp_set_element_count(mpp_context *ctx, int32_t n)
{
    if (n < 0) return -1;
    // With n 0 or n equal to the capacity only the count changes: the array stays and its records
    // keep their content and lists.
    if (n != 0 && n != ctx->element_capacity) {
        // Records are carried over up to the capacity, not just the count. From capacity 10, n 6
        // keeps 6 and the loop below releases the lists of the last 4; n 15 keeps all 10, adds 5
        // zeroed elements and releases nothing.
        const int32_t kept = std::min(n, ctx->element_capacity);
        mpp_element *fresh = nv_zeroed_array<mpp_element>(ctx->thread_count, n);
        if (!fresh) return -5;
        // The byte copy hands the list pointers over to the new array, so the lists of the kept
        // elements must not be freed with the old one.
        if (kept > 0) std::memcpy(static_cast<void *>(fresh), ctx->elements, static_cast<size_t>(kept) * sizeof(mpp_element));
        for (int32_t i = kept; i < ctx->element_capacity; ++i) free_element_lists(ctx, &ctx->elements[i]);
        norvane_free(ctx->elements);
        ctx->elements = fresh;
        ctx->element_capacity = n;
    }
    ctx->element_count = n;
    return 0;
}

int mpp_vertex_grow_location_list(mpp_vertex *vertex)
{
    return grow_list_by_one(&vertex->locations, &vertex->location_capacity, vertex->location_count);
}

int mpp_vertex_reserve_locations(mpp_vertex *vertex, int32_t n)
{
    using Count = decltype(vertex->location_count);
    // The capacity becomes exactly count + n, without a spare entry: count 2 and n 3 with capacity
    // 4 give 5.
    const int64_t wanted = static_cast<int64_t>(vertex->location_count) + n;
    if (n < 0 || wanted > std::numeric_limits<Count>::max()) return -1;
    if (wanted <= vertex->location_capacity) return 0;
    if (const int status = grow_index_list(&vertex->locations, static_cast<int32_t>(wanted))) return status;
    vertex->location_capacity = static_cast<int32_t>(wanted);
    return 0;
}

int mpp_reserve_element_list_block(mpp_context *ctx, int32_t n)
{
    // A context has one block at most. Replacing it would lose the allocation that lists already
    // placed in it still point into.
    if (n < 0 || ctx->element_list_block) return -1;
    if (n == 0) return 0;
    // Written only where the placed lists put their entries.
    ctx->element_list_block = static_cast<uint32_t *>(
        norvane_malloc(static_cast<size_t>(n) * MPP_ELEMENT_BLOCK_LIST_ROOM * sizeof(uint32_t)));
    if (!ctx->element_list_block) return -5;
    // Set only once the block exists, because mpp_element_place_face_location takes a nonzero
    // number here as proof that there is a block to place lists in.
    ctx->element_list_block_elements = n;
    return 0;
}

void mpp_element_free_locations(mpp_context *ctx, mpp_element *element) { free_element_lists(ctx, element); }

int mpp_element_reserve_locations(mpp_context *ctx, mpp_element *element, int32_t n)
{
    using Count = decltype(element->location_count);
    const Count count = element->location_count;
    if (n < 0 || static_cast<int64_t>(count) + n > std::numeric_limits<Count>::max()) return -1;
    if (static_cast<int64_t>(count) + n <= element->location_capacity) return 0;
    // One spare entry beyond the request, as in reserve_list; a list that lies in the block moves
    // to its own allocation when it has to grow.
    const int64_t wanted = static_cast<int64_t>(count) + n + 1;
    if (wanted > std::numeric_limits<int32_t>::max()) return -1;
    if (const int status = grow_element_list(ctx, element, static_cast<int32_t>(wanted))) return status;
    element->location_capacity = static_cast<int32_t>(wanted);
    return 0;
}

int mpp_edge_reserve_lists(mpp_edge *edge, int32_t n, int32_t m)
{
    // When the second list fails, the first keeps its new room, which matches its stored capacity.
    if (const int status = reserve_list(&edge->locations, &edge->location_capacity, edge->location_count, n))
        return status;
    return reserve_list(&edge->location_groups, &edge->location_group_capacity, edge->location_group_count, m);
}

int mpp_vertex_add_face_location(mpp_context *ctx, uint32_t vertex, norvane_cad_face *face, const double uv[2])
{
    return add_vertex_location(ctx, vertex, MPP_LOCATION_FACE, face, uv[0], uv[1]);
}

int mpp_vertex_add_edge_location(mpp_context *ctx, uint32_t vertex, norvane_cad_edge *edge, double t)
{
    return add_vertex_location(ctx, vertex, MPP_LOCATION_EDGE, edge, t, 0.0);
}

int mpp_vertex_add_wire_location(mpp_context *ctx, uint32_t vertex, norvane_cad_wire *wire, double t)
{
    return add_vertex_location(ctx, vertex, MPP_LOCATION_WIRE, wire, t, 0.0);
}

int mpp_vertex_add_vertex_location(mpp_context *ctx, uint32_t vertex, norvane_cad_vertex *cad_vertex)
{
    // This kind carries no parameter, so both are passed as zero.
    return add_vertex_location(ctx, vertex, MPP_LOCATION_VERTEX, cad_vertex, 0.0, 0.0);
}

int mpp_vertex_add_polygonal_location(mpp_context *ctx, uint32_t vertex)
{
    return add_vertex_location(ctx, vertex, MPP_LOCATION_POLYGONAL, nullptr, 0.0, 0.0);
}

int mpp_vertex_add_straight_location(mpp_context *ctx, uint32_t vertex, double on_cad_edge)
{
    if (const int status = add_vertex_location(ctx, vertex, MPP_LOCATION_STRAIGHT_NODE, nullptr, 0.0, 0.0))
        return status;
    // The record just appended is the last one, and the append does not set exact_params, so the
    // value is written afterwards.
    ctx->vertex_locations[ctx->vertex_location_count - 1].exact_params[0] = on_cad_edge;
    return 0;
}

int mpp_edge_add_cad_edge_location(mpp_context *ctx, uint32_t edge, norvane_cad_edge *cad_edge, uint32_t loc_a,
                                   uint32_t loc_b)
{
    return add_edge_location(ctx, edge, MPP_EDGE_ON_CAD_EDGE, cad_edge, loc_a, loc_b);
}

int mpp_edge_place_cad_edge_location(mpp_context *ctx, uint32_t edge, norvane_cad_edge *cad_edge, uint32_t loc_a,
                                     uint32_t loc_b, int32_t index)
{
    // The record goes to a place chosen by the caller in an array that must already be large
    // enough. The edge location count is not changed here, so the caller has to raise it over the
    // placed records before anything is appended, or the append would overwrite them.
    if (index < 0 || index >= ctx->edge_location_capacity) return -1;
    mpp_edge *e = mpp_edge_of(ctx, edge);
    if (const int status = grow_list_by_one(&e->locations, &e->location_capacity, e->location_count)) return status;
    write_edge_location(ctx, e, edge, index, MPP_EDGE_ON_CAD_EDGE, cad_edge, loc_a, loc_b);
    return 0;
}

int mpp_edge_add_wire_location(mpp_context *ctx, uint32_t edge, norvane_cad_wire *wire, uint32_t loc_a,
                               uint32_t loc_b)
{
    return add_edge_location(ctx, edge, MPP_EDGE_ON_WIRE, wire, loc_a, loc_b);
}

int mpp_element_add_face_location(mpp_context *ctx, uint32_t element, norvane_cad_face *face,
                                  const uint32_t corners[3])
{
    int status = 0;
    mpp_face_info *info = face_info_of(ctx, face, &status);
    // A null record always comes with a nonzero status, so this return cannot pass for success.
    if (!info) return status;
    return add_element_location(ctx, element, MPP_ELEMENT_ON_FACE, info, corners);
}

int mpp_element_add_face_location_cached(mpp_context *ctx, uint32_t element, norvane_cad_face *face,
                                         const uint32_t corners[3], mpp_face_info **info)
{
    // The caller's pointer must be null or a live record on the first call. While the face stays
    // the same the map lookup is skipped; a failed lookup leaves the pointer null, so the next
    // call tries again.
    if (!*info || (*info)->face != face) {
        int status = 0;
        *info = face_info_of(ctx, face, &status);
        if (!*info) return status;
    }
    return add_element_location(ctx, element, MPP_ELEMENT_ON_FACE, *info, corners);
}

mpp_face_info *mpp_face_info_of(mpp_context *ctx, norvane_cad_face *face, int *status)
{
    return face_info_of(ctx, face, status);
}

int mpp_element_place_face_location(mpp_context *ctx, uint32_t element, mpp_face_info *info,
                                    const uint32_t corners[3], int32_t index)
{
    // As with placed edge locations, the index is the caller's choice within the reserved capacity
    // and the element location count is left alone.
    if (index < 0 || index >= ctx->element_location_capacity) return -1;
    mpp_element *el = mpp_element_of(ctx, element);
    // Elements are numbered from 1, so element 3 gets the slice that starts at 2 *
    // MPP_ELEMENT_BLOCK_LIST_ROOM. Without a block the number of block elements is 0 and the test
    // fails, and elements beyond the block get a list of their own from the growth below.
    if (!el->locations && element >= 1 && element <= static_cast<uint32_t>(ctx->element_list_block_elements)) {
        // The list starts in the element list block, with the room that a
        // first growth gives.
        el->locations = ctx->element_list_block + static_cast<size_t>(element - 1) * MPP_ELEMENT_BLOCK_LIST_ROOM;
        el->location_capacity = MPP_ELEMENT_BLOCK_LIST_ROOM;
    }
    // A list just placed in the block has its capacity set and normally needs no allocation here;
    // once its slice is full, this call moves it out of the block.
    if (const int status = grow_element_list_by_one(ctx, el)) return status;
    mpp_element_location &loc = ctx->element_locations[index];
    loc = mpp_element_location{};
    // The corners are required here, unlike in add_element_location.
    std::memcpy(loc.corner_locations, corners, sizeof loc.corner_locations);
    loc.face_info = info;
    loc.element = element;
    loc.kind = MPP_ELEMENT_ON_FACE;
    el->locations[el->location_count++] = static_cast<uint32_t>(index);
    return 0;
}

int mpp_element_add_polygonal_face_location(mpp_context *ctx, uint32_t element)
{
    return add_element_location(ctx, element, MPP_ELEMENT_ON_POLYGONAL_FACE, nullptr, nullptr);
}

int mpp_element_copy_locations(mpp_context *ctx, uint32_t a, uint32_t b)
{
    mpp_element *target = mpp_element_of(ctx, a);
    const int32_t n = mpp_element_of(ctx, b)->location_count;
    if (n > target->location_capacity) {
        if (const int status = grow_element_list(ctx, target, n)) return status;
        target->location_capacity = n;
    }
    // All n records are reserved at once, because the loop reads and writes the same array and
    // must not have it move between two copies.
    if (const int status = mpp_reserve_locations(ctx, 0, 0, n)) return status;
    const mpp_element *source = mpp_element_of(ctx, b);  // the element array did not move
    for (int32_t i = 0; i < n; ++i) {
        const int32_t index = ctx->element_location_count++;
        // Each record is duplicated under a new index and not shared, so a later change to the
        // corner locations of one element does not reach the other.
        ctx->element_locations[index] = ctx->element_locations[source->locations[i]];
        target->locations[i] = static_cast<uint32_t>(index);
    }
    return 0;
}

void mpp_vertex_clear_locations(mpp_vertex *vertex)
{
    // Vertex lists never lie in the element list block, so they are freed directly. The location
    // records stay in the context, and the zero capacity makes the next append allocate a new
    // list.
    norvane_free(vertex->locations);
    vertex->locations = nullptr;
    vertex->location_capacity = 0;
    vertex->location_count = 0;
}
