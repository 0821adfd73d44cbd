// CAD model: life cycle, flags, tag system, entity lists and CAD vertices.
#include <cmath>
#include <cstring>

#include "norvane/context.h"
#include "norvane/tags.h"
#include "suite/cad_internal.h"
#include "suite/context_internal.h"

// ---- Shared helpers ----------------------------------------------------------

bool nv_cad_original_ids_init(nv_array<int32_t> *ids, int32_t id)
{
    *ids = nv_array<int32_t>{};
    // The list is reset, not freed, before this push, so ids should not own storage on entry. The
    // result is that of the push: false means the id was not stored.
    return nv_array_push(ids, id);
}

// Makes an independent copy of the ids. The target is reset first without being freed, so it must
// not own storage, and passing the same list as source and target would leave it empty.
bool nv_cad_original_ids_copy(nv_array<int32_t> *to, const nv_array<int32_t> *from)
{
    *to = nv_array<int32_t>{};
    if (from->count == 0) return true;
    // On failure the target still has count 0, so the caller sees an empty list and not a half
    // filled one.
    if (!nv_array_reserve(to, from->count)) return false;
    std::memcpy(to->items, from->items, static_cast<size_t>(from->count) * sizeof(int32_t));
    to->count = from->count;
    return true;
}

// Copies the record together with the right to delete its data. With a clone function the copy
// gets its own data and owned = 1; without one it shares the source pointer and owned = 0, so
// releasing the copy leaves the shared data alone.
bool nv_cad_user_data_copy(nv_cad_user_data *to, const nv_cad_user_data *from)
{
    if (from->clone_function) {
        void *data = from->clone_function(from->data);
        // A null clone counts as a failure only if there was something to clone, and then the
        // target has not been written yet. Null data with a null clone is a valid copy.
        if (!data && from->data) return false;
        *to = *from;
        // These two fields must be set after the whole record is assigned, since the assignment
        // brings in the source's own data pointer and owned flag.
        to->data = data;
        to->owned = 1;
        return true;
    }
    *to = *from;
    to->owned = 0;
    return true;
}

// Deletes the data only if this record owns it. Clearing data and owned afterwards makes a second
// release do nothing.
void nv_cad_user_data_release(nv_cad_user_data *user_data)
{
    if (user_data->owned && user_data->delete_function) user_data->delete_function(user_data->data);
    user_data->data = nullptr;
    user_data->owned = 0;
}

// ---- Model ---------------------------------------------------------------------

namespace {

// Gives norvane_cad_delete the void pointer signature that nv_context_attach_tracked takes; the
// return code is dropped.
void cad_delete_from_context(void *object) { norvane_cad_delete(static_cast<norvane_cad *>(object)); }

}  // namespace

extern "C" {

norvane_cad *norvane_cad_new(norvane_context *context)
{
    if (!context) return nullptr;
    norvane_cad *cad = nv_new_record<norvane_cad>();
    if (!cad) return nullptr;
    cad->header.kind = NV_OBJECT_CAD;
    cad->header.context = context;
    // The address of the attached flag is handed over with the model, and norvane_cad_delete later
    // reads that flag to decide whether to detach. If attaching fails, the record holds nothing
    // else yet, so freeing it alone is enough.
    if (nv_context_attach_tracked(context, cad, cad_delete_from_context, &cad->attached) != 0) {
        norvane_free(cad);
        return nullptr;
    }
    return cad;
}

// Null is accepted and returns 0, while a model that fails nv_cad_valid returns -1 and is left
// untouched.
int norvane_cad_delete(norvane_cad *cad)
{
    if (!cad) return 0;
    if (!nv_cad_valid(cad)) return -1;
    // A model detached by hand may outlive its context: only an attached one
    // detaches itself.
    if (cad->attached) norvane_context_detach_object(cad->header.context, cad);
    // Faces first: their edges may refer to nothing else of the model.
    for (int32_t i = 0; i < cad->faces.count; ++i) {
        // The back pointer is cleared first, so the destroy function meets a face that no longer
        // belongs to a model whose lists are being taken down.
        cad->faces.items[i]->cad = nullptr;
        nv_cad_face_destroy(cad->faces.items[i]);
    }
    nv_array_free(&cad->faces);
    // The id map refers to the same faces as the list, which were destroyed above, so only the
    // map's own storage goes here. The vertex map below is treated the same way.
    nv_id_map_free(&cad->face_by_id);
    for (int32_t i = 0; i < cad->wires.count; ++i) {
        cad->wires.items[i]->cad = nullptr;
        nv_cad_wire_destroy(cad->wires.items[i]);
    }
    nv_array_free(&cad->wires);
    // Vertices go after the faces and wires. The original pointer of a vertex is not followed,
    // because it is only a reference.
    for (int32_t i = 0; i < cad->vertices.count; ++i) norvane_free(cad->vertices.items[i]);
    nv_array_free(&cad->vertices);
    nv_id_map_free(&cad->vertex_by_id);
    for (int32_t i = 0; i < cad->polygonal_faces.count; ++i) norvane_free(cad->polygonal_faces.items[i]);
    nv_array_free(&cad->polygonal_faces);
    nv_cad_periodicity_free(cad);
    // The model owns the tag system it was given, so it ends with the model.
    norvane_tag_system_delete(cad->tag_system);
    cad->header.kind = NV_OBJECT_NONE;
    norvane_free(cad);
    return 0;
}

int norvane_cad_get_context(norvane_cad *cad, norvane_context **context)
{
    if (!nv_cad_valid(cad)) return -1;
    if (context) *context = cad->header.context;
    return 0;
}

int norvane_cad_set_thread_safety(norvane_cad *cad, int32_t thread_safe)
{
    if (!nv_cad_valid(cad)) return -1;
    // Any nonzero value is stored as 1, so setting 5 reads back as 1.
    cad->thread_safe = thread_safe ? 1 : 0;
    return 0;
}

int norvane_cad_get_thread_safety(norvane_cad *cad, int32_t *thread_safe)
{
    if (!nv_cad_valid(cad)) return -1;
    if (thread_safe) *thread_safe = cad->thread_safe;
    return 0;
}

int norvane_cad_set_use_vtag(norvane_cad *cad, int32_t use_vtag)
{
    if (!nv_cad_valid(cad)) return -1;
    cad->use_vtag = use_vtag ? 1 : 0;
    return 0;
}

int norvane_cad_get_use_vtag(norvane_cad *cad, int32_t *use_vtag)
{
    if (!nv_cad_valid(cad)) return -1;
    if (use_vtag) *use_vtag = cad->use_vtag;
    return 0;
}

// Hands the tag system over to the model, which deletes it when it is replaced or when the model
// is deleted. The caller must not delete it as well.
int norvane_cad_set_tag_system(norvane_cad *cad, norvane_tag_system *tag_system)
{
    if (!nv_cad_valid(cad)) return -1;
    // Setting the same pointer again must not delete it, or the model would keep a pointer to
    // freed memory.
    if (cad->tag_system != tag_system) norvane_tag_system_delete(cad->tag_system);
    cad->tag_system = tag_system;
    return 0;
}

int norvane_cad_get_tag_system(norvane_cad *cad, norvane_tag_system **tag_system)
{
    if (!nv_cad_valid(cad)) return -1;
    // The caller gets the model's own pointer, not a copy; it stops being valid once another tag
    // system is set or the model is deleted.
    if (tag_system) *tag_system = cad->tag_system;
    return 0;
}

int norvane_cad_get_face_count(norvane_cad *cad, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    if (count) *count = cad->faces.count;
    return 0;
}

// Indices run from 1 to the count, so index 1 reads items[0]. An index outside that range returns
// -1 and leaves the output unwritten.
int norvane_cad_get_face(norvane_cad *cad, int32_t index, norvane_cad_face **face)
{
    if (!nv_cad_valid(cad) || index < 1 || index > cad->faces.count) return -1;
    if (face) *face = cad->faces.items[index - 1];
    return 0;
}

// An unknown id is not an error here: the call returns 0 and writes null, so callers must test the
// pointer and not just the return code.
int norvane_cad_get_face_by_id(norvane_cad *cad, int32_t id, norvane_cad_face **face)
{
    if (!nv_cad_valid(cad)) return -1;
    norvane_cad_face **found = nv_id_map_find(&cad->face_by_id, id);
    if (face) *face = found ? *found : nullptr;
    return 0;
}

int norvane_cad_get_wire_count(norvane_cad *cad, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    if (count) *count = cad->wires.count;
    return 0;
}

int norvane_cad_get_wire(norvane_cad *cad, int32_t index, norvane_cad_wire **wire)
{
    if (!nv_cad_valid(cad) || index < 1 || index > cad->wires.count) return -1;
    if (wire) *wire = cad->wires.items[index - 1];
    return 0;
}

int norvane_cad_get_vertex_count(norvane_cad *cad, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    if (count) *count = cad->vertices.count;
    return 0;
}

int norvane_cad_get_vertex_by_index(norvane_cad *cad, int32_t index, norvane_cad_vertex **vertex)
{
    if (!nv_cad_valid(cad) || index < 1 || index > cad->vertices.count) return -1;
    if (vertex) *vertex = cad->vertices.items[index - 1];
    return 0;
}

// Looks up by id, unlike norvane_cad_get_vertex_by_index, which takes a position from 1. An
// unknown id gives 0 with a null vertex.
int norvane_cad_get_vertex(norvane_cad *cad, int32_t id, norvane_cad_vertex **vertex)
{
    if (!nv_cad_valid(cad)) return -1;
    norvane_cad_vertex **found = nv_id_map_find(&cad->vertex_by_id, id);
    if (vertex) *vertex = found ? *found : nullptr;
    return 0;
}

int norvane_cad_get_polygonal_face_count(norvane_cad *cad, int32_t *count)
{
    if (!nv_cad_valid(cad)) return -1;
    if (count) *count = cad->polygonal_faces.count;
    return 0;
}

int norvane_cad_get_polygonal_face(norvane_cad *cad, int32_t index, norvane_cad_polygonal_face **face)
{
    if (!nv_cad_valid(cad) || index < 1 || index > cad->polygonal_faces.count) return -1;
    if (face) *face = cad->polygonal_faces.items[index - 1];
    return 0;
}

void *norvane_cad_calloc_generic_buffer(norvane_cad *cad, size_t count, size_t size)
{
    (void)cad;  // the buffers do not depend on the model
    return norvane_calloc(count, size);
}

// Counterpart of norvane_cad_calloc_generic_buffer; it also releases the id arrays that the
// multiple periodicity getters return.
void norvane_cad_free_generic_buffer(void *buffer) { norvane_free(buffer); }

// ---- CAD vertices --------------------------------------------------------------

norvane_cad_vertex *norvane_cad_vertex_new(norvane_cad *cad, int32_t id, const double xyz[3])
{
    if (!nv_cad_valid(cad) || !xyz) return nullptr;
    // An id that is already present keeps its record: only the coordinates change, and pointers
    // held by callers stay valid. Tag, uid and the other fields are kept.
    if (norvane_cad_vertex **found = nv_id_map_find(&cad->vertex_by_id, id)) {
        std::memcpy((*found)->xyz, xyz, 3 * sizeof(double));
        return *found;
    }
    // The map gets its room before anything is added, so that no step after the push can fail and
    // leave a vertex that is in the list but not in the map.
    if (!nv_id_map_reserve(&cad->vertex_by_id, cad->vertex_by_id.count + 1)) return nullptr;
    norvane_cad_vertex *vertex = nv_new_record<norvane_cad_vertex>();
    if (!vertex) return nullptr;
    // From here on the list owns the vertex, and norvane_cad_delete frees it through that list.
    if (!nv_array_push(&cad->vertices, vertex)) {
        norvane_free(vertex);
        return nullptr;
    }
    vertex->cad = cad;
    vertex->id = id;
    std::memcpy(vertex->xyz, xyz, 3 * sizeof(double));
    vertex->uid = id;
    nv_id_map_get_or_insert(&cad->vertex_by_id, id, vertex, nullptr);  // room reserved above
    return vertex;
}

int norvane_cad_vertex_get_id(norvane_cad_vertex *vertex, int32_t *id)
{
    if (!vertex) return -1;
    if (id) *id = vertex->id;
    return 0;
}

int norvane_cad_vertex_get_coordinates(norvane_cad_vertex *vertex, double xyz[3])
{
    if (!vertex) return -1;
    if (xyz) std::memcpy(xyz, vertex->xyz, 3 * sizeof(double));
    return 0;
}

NV_CAD_INT_FIELD(vertex, tag, tag)
NV_CAD_INT_FIELD(vertex, uid, uid)
NV_CAD_INT_FIELD(vertex, required_property, required)

int norvane_cad_vertex_get_original_geometry(norvane_cad_vertex *vertex, norvane_cad_vertex **original)
{
    if (!vertex) return -1;
    // A null original means that the vertex is its own original. Just one step is followed, so an
    // original that has an original itself is returned as it is.
    if (original) *original = vertex->original ? vertex->original : vertex;
    return 0;
}

int norvane_cad_vertex_set_original_geometry(norvane_cad_vertex *vertex, norvane_cad_vertex *original)
{
    if (!vertex) return -1;
    // Naming the vertex itself is stored as null, which the getter turns back into the vertex. The
    // pointer is a plain reference and is not owned.
    vertex->original = (original == vertex) ? nullptr : original;
    return 0;
}

}  // extern "C"
