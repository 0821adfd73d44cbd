// The copy of the mesh that the intersection repair takes before a round and
// puts back when the round left the mesh worse.
#include "postproc/mpp_repair_undo.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "common/grid.h"
#include "common/multimap.h"
#include "norvane/alloc.h"
#include "postproc/mpp_intersect.h"

namespace {

// A copy of `count` entries of a list (at least one entry of room), or
// null without memory.  A list without entries gives null and success.
bool copy_list(const uint32_t *list, int32_t count, uint32_t **out)
{
    *out = nullptr;
    if (!list || count <= 0) return true;
    *out = static_cast<uint32_t *>(norvane_malloc(static_cast<size_t>(count) * sizeof(uint32_t)));
    if (!*out) return false;
    std::memcpy(*out, list, static_cast<size_t>(count) * sizeof(uint32_t));
    return true;
}

// Copies records byte for byte, so list pointers inside them still point at the source's lists
// until the copy_*_lists functions replace them. Room for at least one record is requested even at
// count 0, so callers can read null as a failed allocation rather than an empty array.
template <class T>
T *copy_array(const T *from, int32_t count)
{
    auto *out = static_cast<T *>(norvane_malloc(static_cast<size_t>(std::max(count, 1)) * sizeof(T)));
    if (out && count > 0) std::memcpy(out, from, static_cast<size_t>(count) * sizeof(T));
    return out;
}

// The entities' own lists: the copies of `from`'s lists in `to` (whose
// records are copies of `from`'s).
bool copy_vertex_lists(const mpp_vertex *from, mpp_vertex *to, int32_t n)
{
    // All pointers are cleared before the first list is copied. If the copy fails at vertex 4 of
    // 10, vertices 5 to 9 then hold null, and free_lists does not free lists that the live mesh
    // still owns.
    for (int32_t i = 0; i < n; ++i) {
        to[i].locations = nullptr;
        to[i].location_capacity = 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!copy_list(from[i].locations, from[i].location_count, &to[i].locations)) return false;
        // The copy has room for exactly its entries: a live list with 3 entries and capacity 8
        // becomes one with capacity 3.
        to[i].location_capacity = to[i].locations ? from[i].location_count : 0;
    }
    return true;
}

bool copy_edge_lists(const mpp_edge *from, mpp_edge *to, int32_t n)
{
    // Both list pointers are cleared for every edge first, for the same reason as with the
    // vertices: a failure halfway must leave no pointer to a live list.
    for (int32_t i = 0; i < n; ++i) {
        to[i].locations = nullptr;
        to[i].location_groups = nullptr;
        to[i].location_capacity = 0;
        to[i].location_group_capacity = 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!copy_list(from[i].locations, from[i].location_count, &to[i].locations)) return false;
        to[i].location_capacity = to[i].locations ? from[i].location_count : 0;
        // If this second copy fails, the first list is already held by the edge record, so
        // free_lists releases it.
        if (!copy_list(from[i].location_groups, from[i].location_group_count, &to[i].location_groups)) return false;
        to[i].location_group_capacity = to[i].location_groups ? from[i].location_group_count : 0;
    }
    return true;
}

// Same two passes as for vertices: clear every pointer, then copy list by list, so a partial
// result can be freed.
bool copy_element_lists(const mpp_element *from, mpp_element *to, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        to[i].locations = nullptr;
        to[i].location_capacity = 0;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!copy_list(from[i].locations, from[i].location_count, &to[i].locations)) return false;
        to[i].location_capacity = to[i].locations ? from[i].location_count : 0;
    }
    return true;
}

// Walks the records by the snapshot's counts, so a count must be 0 or match records whose lists
// the snapshot owns. The null tests let it run on a snapshot that was only partly built.
void free_lists(mpp_mesh_snapshot *s)
{
    if (s->vertices)
        for (int32_t i = 0; i < s->vertex_count; ++i) norvane_free(s->vertices[i].locations);
    if (s->edges)
        for (int32_t i = 0; i < s->edge_count; ++i) {
            norvane_free(s->edges[i].locations);
            norvane_free(s->edges[i].location_groups);
        }
    if (s->elements)
        for (int32_t i = 0; i < s->element_count; ++i) norvane_free(s->elements[i].locations);
}

// One pass over the elements lowers the value at each of their vertices, instead of one incidence
// query per vertex. A vertex shared by live elements of quality 0.4 and 0.7 ends at 0.4. It works
// on the snapshot's own records, so they must be complete before the call.
void make_ball_qualities(const mpp_context *ctx, mpp_mesh_snapshot *s)
{
    for (int32_t v = 0; v < s->vertex_count; ++v) s->ball_quality[v] = 1.0f;
    for (int32_t e = 0; e < s->element_count; ++e) {
        const mpp_element &el = s->elements[e];
        if (!mpp_element_live(el)) continue;
        for (int k = 0; k < el.vertex_count; ++k) {
            const uint32_t v = el.vertices[k];
            // Vertex ids start at 1; an id of 0 or beyond the count is skipped, as it has no slot
            // in ball_quality.
            if (v >= 1 && static_cast<int32_t>(v) <= s->vertex_count)
                s->ball_quality[v - 1] = std::min(s->ball_quality[v - 1], el.quality);
        }
    }
    (void)ctx;
}

// The faces' uv search grids dropped.
void drop_face_grids(mpp_context *ctx)
{
    ptr_map *map = ctx->face_infos;
    if (!map) return;
    // Entries are numbered from 1, and the loop stays within both the table's count and the
    // capacity of the values array.
    for (int32_t e = 1; e <= map->table->count && e <= map->capacity; ++e) {
        auto *info = static_cast<mpp_face_info *>(map->values[e]);
        if (!info) continue;
        grid2d_free(info->search_grid);
        // Only the grid goes, the face info stays; the null keeps later code from using the freed
        // grid.
        info->search_grid = nullptr;
    }
}

}  // namespace

void mpp_snapshot_free(mpp_mesh_snapshot *s)
{
    if (!s) return;
    // Must come before the record arrays are freed, because the list pointers are read out of
    // those records.
    free_lists(s);
    norvane_free(s->vertices);
    norvane_free(s->vertex_locations);
    norvane_free(s->edges);
    norvane_free(s->edge_locations);
    norvane_free(s->elements);
    norvane_free(s->element_locations);
    multimap_free(s->vertex_edges);
    multimap_free(s->vertex_elements);
    multimap_free(s->intersection_pairs);
    norvane_free(s->ball_quality);
    norvane_free(s);
}

mpp_mesh_snapshot *mpp_snapshot_take(const mpp_context *ctx)
{
    // Zeroed memory makes every pointer null, so the failure path below can hand a half-built
    // snapshot to mpp_snapshot_free.
    auto *s = static_cast<mpp_mesh_snapshot *>(norvane_calloc(1, sizeof(mpp_mesh_snapshot)));
    if (!s) return nullptr;
    s->vertex_count = ctx->vertex_count;
    s->vertex_location_count = ctx->vertex_location_count;
    s->edge_count = ctx->edge_count;
    s->edge_location_count = ctx->edge_location_count;
    s->element_count = ctx->element_count;
    s->element_location_count = ctx->element_location_count;
    s->swap_count = ctx->swap_count;
    s->collapse_count = ctx->collapse_count;
    s->ghost_removed_count = ctx->ghost_removed_count;
    s->inserted_vertex_count = ctx->inserted_vertex_count;
    s->folding_count = ctx->folding_count;
    s->pinch_count = ctx->pinch_count;
    // The list copy runs only once the record array exists. If it is the list copy that fails,
    // vertices is set and the count stays, so the lists made so far are freed.
    bool ok = (s->vertices = copy_array(ctx->vertices, s->vertex_count)) != nullptr &&
              copy_vertex_lists(ctx->vertices, s->vertices, s->vertex_count);
    // The counts stay those of the copied records while their lists are
    // made: free_lists walks them.
    if (!ok && !s->vertices) s->vertex_count = 0;
    if (ok) {
        ok = (s->edges = copy_array(ctx->edges, s->edge_count)) != nullptr &&
             copy_edge_lists(ctx->edges, s->edges, s->edge_count);
        if (!s->edges) s->edge_count = 0;
    } else {
        // Nothing was copied for the edges, so the count must not promise records.
        s->edge_count = 0;
    }
    if (ok) {
        ok = (s->elements = copy_array(ctx->elements, s->element_count)) != nullptr &&
             copy_element_lists(ctx->elements, s->elements, s->element_count);
        if (!s->elements) s->element_count = 0;
    } else {
        s->element_count = 0;
    }
    // These tables are copied flat: an entity pointer in a vertex location keeps pointing to the
    // same entity.
    ok = ok && (s->vertex_locations = copy_array(ctx->vertex_locations, s->vertex_location_count)) &&
         (s->edge_locations = copy_array(ctx->edge_locations, s->edge_location_count)) &&
         (s->element_locations = copy_array(ctx->element_locations, s->element_location_count));
    // A map that the context does not have stays null in the snapshot and does not count as a
    // failure.
    ok = ok && (!ctx->vertex_edges || (s->vertex_edges = multimap_copy(ctx->vertex_edges)));
    ok = ok && (!ctx->vertex_elements || (s->vertex_elements = multimap_copy(ctx->vertex_elements)));
    ok = ok && (!ctx->intersection_pairs || (s->intersection_pairs = multimap_copy(ctx->intersection_pairs)));
    ok = ok && (s->ball_quality = static_cast<float *>(
                    norvane_malloc(static_cast<size_t>(std::max(s->vertex_count, 1)) * sizeof(float))));
    if (!ok) {
        mpp_snapshot_free(s);
        return nullptr;
    }
    // Runs only after every copy succeeded, since it reads the copied elements and writes the
    // ball_quality array.
    make_ball_qualities(ctx, s);
    return s;
}

int mpp_snapshot_restore(mpp_context *ctx, mpp_mesh_snapshot *s)
{
    // The live lists released, the copies' lists taken over; the entities
    // made since the copy cleared (the arrays only grew, so every copied
    // record has its slot).
    for (int32_t i = 0; i < ctx->vertex_count; ++i) mpp_vertex_clear_locations(&ctx->vertices[i]);
    // The live lists must be freed before the records are overwritten below, as the records hold
    // the pointers to them.
    for (int32_t i = 0; i < ctx->edge_count; ++i) {
        mpp_edge &e = ctx->edges[i];
        norvane_free(e.locations);
        norvane_free(e.location_groups);
        e.locations = e.location_groups = nullptr;
        e.location_capacity = 0;
        e.location_group_capacity = 0;
    }
    for (int32_t i = 0; i < ctx->element_count; ++i) mpp_element_free_locations(ctx, &ctx->elements[i]);
    // Puts the saved records over the first slots and zeroes the rest up to the live count. With
    // 100 saved and 120 live, slots 0 to 99 are overwritten and 100 to 119 cleared, so no record
    // made since the copy stays behind.
    auto restore = [](auto *live, int32_t live_count, auto *&saved, int32_t saved_count) {
        using T = std::remove_pointer_t<std::remove_reference_t<decltype(saved)>>;
        if (saved_count > 0) std::memcpy(live, saved, static_cast<size_t>(saved_count) * sizeof(T));
        if (live_count > saved_count)
            std::memset(static_cast<void *>(live + saved_count), 0,
                        static_cast<size_t>(live_count - saved_count) * sizeof(T));
    };
    // These calls need the context's counts from before the undo to know how far to clear, so the
    // counts are set back only afterwards.
    restore(ctx->vertices, ctx->vertex_count, s->vertices, s->vertex_count);
    restore(ctx->edges, ctx->edge_count, s->edges, s->edge_count);
    restore(ctx->elements, ctx->element_count, s->elements, s->element_count);
    restore(ctx->vertex_locations, ctx->vertex_location_count, s->vertex_locations, s->vertex_location_count);
    restore(ctx->edge_locations, ctx->edge_location_count, s->edge_locations, s->edge_location_count);
    restore(ctx->element_locations, ctx->element_location_count, s->element_locations, s->element_location_count);
    ctx->vertex_count = s->vertex_count;
    ctx->edge_count = s->edge_count;
    ctx->element_count = s->element_count;
    ctx->vertex_location_count = s->vertex_location_count;
    ctx->edge_location_count = s->edge_location_count;
    ctx->element_location_count = s->element_location_count;
    // The lists now belong to the context.
    s->vertex_count = s->edge_count = s->element_count = 0;
    // Swapping hands the saved maps to the context and the round's maps to the snapshot, which
    // frees them below. A map that was null at the copy becomes null again.
    std::swap(ctx->vertex_edges, s->vertex_edges);
    std::swap(ctx->vertex_elements, s->vertex_elements);
    std::swap(ctx->intersection_pairs, s->intersection_pairs);
    ctx->swap_count = s->swap_count;
    ctx->collapse_count = s->collapse_count;
    ctx->ghost_removed_count = s->ghost_removed_count;
    ctx->inserted_vertex_count = s->inserted_vertex_count;
    ctx->folding_count = s->folding_count;
    ctx->pinch_count = s->pinch_count;
    // With the entity counts at 0, free_lists touches no list the context has taken over; the
    // record arrays and the swapped maps are freed.
    mpp_snapshot_free(s);
    drop_face_grids(ctx);
    // The grid emptied and filled again: the same cells, and its entry
    // arrays, which only grew since its first fill, hold the new fill.
    int status = 0;
    if (grid3d *g = ctx->intersection_grid) {
        // Clearing the cell heads and the entry count empties the grid without giving up its
        // memory.
        std::memset(g->heads, 0, static_cast<size_t>(g->cell_count) * sizeof(int32_t));
        g->count = 0;
    } else {
        status = mpp_new_intersection_grid(ctx);
    }
    // The fill comes after the records, counts and maps are back, so that it works on the restored
    // mesh.
    if (!status) status = mpp_fill_intersection_grid(ctx);
    if (status) {
        // A grid that could not be filled completely is dropped, so later code cannot search one
        // with entries left out.
        grid3d_free(ctx->intersection_grid);
        ctx->intersection_grid = nullptr;
    }
    return status;
}
