// The post-processing input's elements (the kept elements of the face
// meshes and the polygonal faces, with their locations) and its tag system.
#include "driver/mpp_input_internal.h"

#include <algorithm>
#include <cstring>

#include "norvane/cad.h"
#include "norvane/tags.h"

namespace mpp_input {

// ---- Elements ---------------------------------------------------------------------------

// Appends an element; its id.
uint32_t builder::add_element(const int32_t *vertices, int n, int32_t tag, uint32_t periodic_id)
{
    // The slot is 0-based but the returned id is 1-based: the first element fills elements[0] and
    // gets id 1. Nothing here checks the capacity, so the room must be reserved before the call.
    mpp_element &el = ctx->elements[made++];
    for (int i = 0; i < n; ++i) el.vertices[i] = static_cast<uint32_t>(vertices[i]);
    el.vertex_count = static_cast<uint8_t>(n);
    el.tag = static_cast<uint32_t>(tag);
    el.periodic_id = periodic_id;
    ctx->max_element_periodic_id = std::max(ctx->max_element_periodic_id, static_cast<int32_t>(periodic_id));
    return static_cast<uint32_t>(made);
}

// The periodic id base of the face's class (the elements made before its
// first face), -1 when the face has no class or its mesh is not the
// class's shared one (a face meshed on its own shares no element with
// the other faces of its class).
int32_t builder::face_class_base_of(const process_face *face)
{
    // Without periodicity, or for a face not meshed as a periodic one, -1 makes the caller give
    // periodic id 0 to the face's elements.
    if (!periodicity || !(face->flags & PROCESS_FACE_PERIODIC_MESH)) return -1;
    int32_t c = 0;
    // Class numbers run from 1 to face_class_count; a face that is not in the map or has a number
    // outside that range counts as having no class.
    if (!int_map_find(periodicity->face_class, face->id, &c) || c < 1 || c > periodicity->face_class_count)
        return -1;
    // The first face of the class to arrive fixes the base, so the calls must come in face order,
    // before `made` grows by that face. If it arrives with made = 40, each face of the class gives
    // its third kept element the id 43.
    if (face_class_base[c] < 0) face_class_base[c] = made;
    return face_class_base[c];
}

// The kept corners of the face's e-th mesh element in the output's
// orientation with their face locations: their number (0 for a
// degenerate element), -1 for a bad record.
int builder::kept_corners(const process_face *face, const uint32_t *table, int32_t e, int32_t corners[4],
                          uint32_t corner_locations[4]) const
{
    const face_mesh_store &store = face->mesh_store;
    // A record is six integers: the corner count, then up to four local node numbers from 1.
    const int32_t *record = store.elements + 6 * e;
    const int n = record[0];
    if (n != 3 && n != 4) return -1;
    int32_t v[4] = {0, 0, 0, 0};
    uint32_t loc[4] = {0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const int32_t local = record[1 + i];
        if (local < 1 || local > store.node_count) return -1;
        // Model node indices are 0-based and output vertices 1-based, hence the + 1.
        v[i] = face->node_indices[local - 1] + 1;
        loc[i] = table[local - 1];
    }
    // Both arrays are reversed together so that each corner keeps its own location: (a, b, c)
    // becomes (c, b, a).
    if (face->orientation == -1) {
        std::reverse(v, v + n);
        std::reverse(loc, loc + n);
    }
    int positions[4] = {0, 1, 2, 3};
    // The test compares model nodes, not local numbers: two different local nodes of a triangle
    // that are the same model node make it degenerate. Triangles use the identity positions set
    // above.
    const int kept = n == 3 ? ((v[0] == v[1] || v[1] == v[2] || v[0] == v[2]) ? 0 : 3)
                            : quad_kept_corners(v, positions);
    for (int i = 0; i < kept; ++i) corners[i] = v[positions[i]], corner_locations[i] = loc[positions[i]];
    return kept;
}

// A bad record is noted in out.status and the return stays 0, so the counting of other faces goes
// on and the serial pass in face_elements_all reports the first failure in face order.
int builder::count_face_elements(int32_t f)
{
    const process_face *face = model->faces[f];
    face_elements &out = face_fill[f];
    if (face_failed(face)) return 0;
    const uint32_t *table = face_locations[f];
    int32_t corners[4];
    uint32_t corner_locations[4];
    for (int32_t e = 0; e < face->mesh_store.kept_element_count; ++e) {
        const int kept = kept_corners(face, table, e, corners, corner_locations);
        if (kept < 0) {
            out.status = kept;
            return 0;
        }
        if (kept == 0) continue;
        ++out.elements;
        // A location covers three corners, so a quadrangle needs two.
        out.locations += kept == 4 ? 2 : 1;
    }
    return 0;
}

// Repeats the walk and the filter of count_face_elements, so it fills exactly the range reserved
// for the face. Any change to what is kept must be made in both.
int builder::place_face_elements(int32_t f)
{
    const process_face *face = model->faces[f];
    face_elements &out = face_fill[f];
    // A face without elements has no info record, so it must stop here.
    if (face_failed(face) || out.elements == 0) return 0;
    const uint32_t *table = face_locations[f];
    int32_t element = out.first_element, location = out.first_location, k = 0;
    for (int32_t e = 0; e < face->mesh_store.kept_element_count; ++e) {
        int32_t corners[4];
        uint32_t corner_locations[4];
        const int kept = kept_corners(face, table, e, corners, corner_locations);
        if (kept <= 0) continue;
        // Only kept elements advance k, so degenerate ones leave no gap in the periodic ids.
        ++k;
        const uint32_t periodic_id = out.base >= 0 ? static_cast<uint32_t>(out.base + k) : 0u;
        mpp_element &el = ctx->elements[element++];
        for (int i = 0; i < kept; ++i) el.vertices[i] = static_cast<uint32_t>(corners[i]);
        el.vertex_count = static_cast<uint8_t>(kept);
        el.tag = static_cast<uint32_t>(out.tag);
        el.periodic_id = periodic_id;
        out.max_periodic_id = std::max(out.max_periodic_id, static_cast<int32_t>(periodic_id));
        // `element` was already incremented, so it is now the 1-based id of the element just
        // filled.
        const uint32_t id = static_cast<uint32_t>(element);
        int status = mpp_element_place_face_location(ctx, id, out.info, corner_locations, location++);
        if (!status && kept == 4) {
            // The quadrangle is split along the diagonal from corner 0 to corner 2: the first
            // location took corners 0, 1, 2 and this one takes 0, 2, 3.
            const uint32_t second[3] = {corner_locations[0], corner_locations[2], corner_locations[3]};
            status = mpp_element_place_face_location(ctx, id, out.info, second, location++);
            // Kept per face because the faces run on several threads; face_elements_all merges it
            // into the shared mode_flags afterwards, as it does the largest periodic id.
            out.quads = true;
        }
        if (status) return status;
    }
    return 0;
}

int builder::count_faces_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    for (int32_t f = begin; f < end; ++f) b->count_face_elements(f);
    return 0;
}

int builder::place_faces_range(void *argument, int32_t, int32_t begin, int32_t end)
{
    auto *b = static_cast<builder *>(argument);
    int first = 0;
    // A failing face does not end the range; the remaining faces are still placed and the first
    // failure is returned.
    for (int32_t f = begin; f < end; ++f)
        if (const int status = b->place_face_elements(f))
            if (!first) first = status;
    return first;
}

// The elements of the faces: counted on ranges of faces, given their
// ranges, tags, class bases and face records in face order, placed on
// ranges of faces.
int builder::face_elements_all()
{
    const int32_t faces = model->face_count;
    face_fill = static_cast<face_elements *>(norvane_malloc(sizeof(face_elements) * static_cast<size_t>(faces > 0 ? faces : 1)));
    if (!face_fill) return -5;
    // norvane_malloc gives raw memory, and the defaults matter: the counts must start at 0 and
    // base at -1.
    for (int32_t f = 0; f < faces; ++f) new (&face_fill[f]) face_elements();
    const int32_t chunks = std::max(faces, 1);
    if (const int status = nv_parallel_ranges(threads, faces, chunks, count_faces_range, this)) return status;
    // The element locations take the room that the faces' counts and
    // the polygonal faces need (the later passes grow it when they add).
    int64_t needed = model->polygonal_face_count;
    for (int32_t f = 0; f < faces; ++f)
        if (!face_failed(model->faces[f])) needed += face_fill[f].locations;
    // The sum is kept in 64 bits and capped at INT32_MAX / 2 so that the cast cannot overflow.
    if (const int status = mpp_reserve_locations(ctx, 0, 0, static_cast<int32_t>(std::min<int64_t>(needed, INT32_MAX / 2))))
        return status;
    int64_t location = ctx->element_location_count;
    // Running sums turn the counts into disjoint ranges: with nothing made yet, faces of 5, 0 and
    // 3 elements start at 0, 5 and 5, and made ends at 8.
    for (int32_t f = 0; f < faces; ++f) {
        const process_face *face = model->faces[f];
        if (face_failed(face)) continue;
        face_elements &out = face_fill[f];
        if (const int status = norvane_cad_face_get_tag(face->face, &out.tag)) return status;
        if (out.status) return out.status;
        out.base = face_class_base_of(face);
        out.first_element = made;
        out.first_location = static_cast<int32_t>(location);
        if (out.elements > 0) {
            int status = 0;
            out.info = mpp_face_info_of(ctx, face->face, &status);
            if (!out.info) return status;
        }
        // The placing writes without checking bounds itself, so ranges that exceed either capacity
        // are refused before it starts.
        if (static_cast<int64_t>(made) + out.elements > ctx->element_capacity ||
            location + out.locations > ctx->element_location_capacity)
            return -1;
        made += out.elements;
        location += out.locations;
    }
    // The faces' elements take their location lists in one block.
    if (!ctx->element_list_block)
        if (const int status = mpp_reserve_element_list_block(ctx, made)) return status;
    // The status is held back until the per-face results are merged and the location count is set.
    int status = nv_parallel_ranges(threads, faces, chunks, place_faces_range, this);
    for (int32_t f = 0; f < faces; ++f) {
        ctx->max_element_periodic_id = std::max(ctx->max_element_periodic_id, face_fill[f].max_periodic_id);
        if (face_fill[f].quads) ctx->mode_flags |= MPP_HAS_QUADS;
    }
    ctx->element_location_count = static_cast<int32_t>(location);
    return status;
}

int builder::make_elements()
{
    // Must come first: the polygonal faces' elements are appended after the ranges of the CAD
    // faces.
    if (const int status = face_elements_all()) return status;
    for (int32_t p = 0; p < model->polygonal_face_count; ++p) {
        const process_polygonal_face *face = model->polygonal_faces[p];
        int32_t tag = 0;
        if (const int status = norvane_cad_polygonal_face_get_tag(face->polygonal_face, &tag)) return status;
        int32_t corners[4];
        const int n = face->side_count == 3 ? 3 : 4;
        for (int i = 0; i < n; ++i) corners[i] = face->vertex_indices[i] + 1;
        // Periodic id 0 marks an element without a periodic class.
        const uint32_t id = add_element(corners, n, tag, 0);
        mpp_set_level(&mpp_element_of(ctx, id)->flags, MPP_LEVEL_REQUIRED);
        if (const int status = mpp_element_add_polygonal_face_location(ctx, id)) return status;
    }
    ctx->element_count = made;
    return 0;
}

// ---- Tag system -------------------------------------------------------------------------

int builder::make_tag_system()
{
    norvane_tag_system *own = nullptr;
    if (const int status = norvane_cad_get_tag_system(model->cad, &own)) return status;
    if (own) {
        // The context gets its own clone, so the CAD's system is not shared with it.
        ctx->tag_system = norvane_tag_system_clone(own);
        return ctx->tag_system ? 0 : -5;
    }
    ctx->tag_system = norvane_tag_system_new(tags->count + tags_extra);
    if (!ctx->tag_system) return -5;
    // The tag set numbers its keys from 1.
    for (int32_t e = 1; e <= tags->count; ++e)
        if (const int status = norvane_tag_system_add_base_tag(ctx->tag_system, tags->keys[e])) return status;
    return 0;
}

}  // namespace mpp_input
