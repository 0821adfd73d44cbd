// In-memory meshes and their ".mesh" writer.
//
// Each entity kind is one contiguous array of small records.  Entries past
// the count are kept zeroed, so that growing a count gives cleared entities.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "norvane/context.h"
#include "norvane/mesh.h"
#include "norvane/tags.h"
#include "suite/context_internal.h"
#include "suite/mesh_internal.h"
#include "suite/meshfmt.h"
#include "suite/nv_memory.h"
#include "suite/object.h"

namespace {

// Cleared, set and copied as raw bytes by memset and memcpy, so the record must stay trivially
// copyable. All bytes zero is the cleared state: a vertex at the origin with tag 0, not required,
// periodic id 0.
struct nv_mesh_vertex {
    // Three values are kept whatever the mesh dimension; with dimension 2 the writer takes just
    // the first two.
    double xyz[3];
    int32_t tag;
    int32_t required;
    int32_t periodic_id;
};

// The vertices are 1-based vertex numbers, stored as given and not checked against the vertex
// count. An extra_type of 0 means that extra holds nothing of use, which is also what a cleared
// record says.
struct nv_mesh_edge {
    int32_t vertices[2];
    int32_t tag;
    int32_t required;  // level 0, 1 or 2
    int32_t periodic_id;
    int32_t extra_type;
    int32_t extra[1];
};

struct nv_mesh_triangle {
    int32_t vertices[3];
    int32_t tag;
    int32_t required;
    int32_t periodic_id;
    int32_t extra_type;
    int32_t extra[3];
};

// The four corners plus the five extra vertices make the nine numbers of a Q2 element. The array
// sizes here must agree with the counts given to set_extra, get_extra and write_elements.
struct nv_mesh_quadrangle {
    int32_t vertices[4];
    int32_t tag;
    int32_t required;
    int32_t periodic_id;
    int32_t extra_type;
    int32_t extra[5];
};

// This record has no required, periodic_id or extra fields, so templates that name those, such as
// set_required, set_extra and write_required, do not compile for it. write_elements takes it only
// with extras = 0.
struct nv_mesh_tetrahedron {
    int32_t vertices[4];
    int32_t tag;
};

}  // namespace

// The mesh owns its five arrays and its tag system, and norvane_mesh_delete releases them with the
// record. The context in the header is only referred to.
struct norvane_mesh {
    nv_object_header header;
    // The context is given the address of this field at creation, so the record must not be moved
    // or copied elsewhere while it is attached.
    int32_t attached;  // still attached to header.context
    // Either 2 or 3; it decides how many coordinates are checked and written, not how many are
    // stored.
    int32_t dimension;
    norvane_tag_system *tag_system;
    nv_array<nv_mesh_vertex> vertices;
    nv_array<nv_mesh_edge> edges;
    nv_array<nv_mesh_triangle> triangles;
    nv_array<nv_mesh_quadrangle> quadrangles;
    nv_array<nv_mesh_tetrahedron> tetrahedra;
};

namespace {

bool mesh_ok(const norvane_mesh *mesh) { return mesh && mesh->header.kind == NV_OBJECT_MESH; }

// Gives norvane_mesh_delete the signature that the context calls for its attached objects. The
// status is dropped, as there is nobody to return it to.
void delete_attached_mesh(void *object) { norvane_mesh_delete(static_cast<norvane_mesh *>(object)); }

// The entity of a 1-based id, or null (bad mesh or id out of range).
template <class T>
T *entity(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id)
{
    // The mesh must be checked before the member pointer is applied, as the next line already
    // dereferences it.
    if (!mesh_ok(mesh)) return nullptr;
    nv_array<T> &a = mesh->*array;
    // With a count of 10, id 1 gives items[0] and id 10 gives items[9], while 0 and 11 give null.
    // An empty array has no valid id, so its items pointer is not used. The result holds only
    // until the count changes, since growing may move the array.
    return id >= 1 && id <= a.count ? &a.items[id - 1] : nullptr;
}

// Changes a count while keeping the rule that entries past it are zero. Entities below both the
// old and the new count keep their contents.
template <class T>
int set_count(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t count)
{
    if (!mesh_ok(mesh) || count < 0) return NORVANE_STATUS_ERROR;
    nv_array<T> &a = mesh->*array;
    // Reserving comes first, so that a failed allocation returns with the count and the entities
    // as they were.
    if (!nv_array_reserve(&a, count)) return NORVANE_STATUS_NOMEM;
    // Shrinking clears the dropped tail, otherwise a later growth would bring old entities back.
    // Going from 10 to 6 zeroes items[6] to items[9], so a return to 8 finds ids 7 and 8 cleared.
    if (count < a.count)
        std::memset(static_cast<void *>(a.items + count), 0, static_cast<size_t>(a.count - count) * sizeof(T));
    a.count = count;
    return NORVANE_STATUS_OK;
}

// A first array of `count` entities from the allocator, its entities not
// cleared (capacity = count: no entry lies past the count).
template <class T>
int set_count_uncleared(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t count)
{
    if (!mesh_ok(mesh) || count < 0) return NORVANE_STATUS_ERROR;
    nv_array<T> &a = mesh->*array;
    // Only a first, non-empty array takes the uncleared path. If storage already exists it may
    // hold entities to keep, so the ordinary set_count does the work and new entries come out
    // cleared.
    if (a.items || count == 0) return set_count(mesh, array, count);
    // The contents are indeterminate from here on: the caller must write each field, or clear the
    // entity with clear_entities, before anything reads it. The count is widened before
    // multiplying so that the byte size is not computed in 32 bits.
    auto *items = static_cast<T *>(norvane_malloc(static_cast<size_t>(count) * sizeof(T)));
    if (!items) return NORVANE_STATUS_NOMEM;
    a.items = items;
    // A larger capacity would leave uncleared entries past the count, and set_count would later
    // hand them out as if they were zeroed.
    a.capacity = count;
    a.count = count;
    return NORVANE_STATUS_OK;
}

// Zeroes n entities starting at the 1-based id first, without changing the count. It is the
// counterpart of set_count_uncleared for entities that the caller does not fill in itself.
template <class T>
int clear_entities(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t first, int32_t n)
{
    if (!mesh_ok(mesh)) return NORVANE_STATUS_ERROR;
    nv_array<T> &a = mesh->*array;
    // The sum is done in 64 bits because first + n could overflow 32. With a count of 10, first =
    // 8 and n = 3 gives 7 + 3 = 10 and passes, while n = 4 gives 11 and is refused. An empty range
    // just past the end, first = 11 and n = 0, is accepted.
    if (first < 1 || n < 0 || static_cast<int64_t>(first) - 1 + n > a.count) return NORVANE_STATUS_ERROR;
    // An empty range may belong to an array with no storage, and memset must not be given a null
    // pointer even for zero bytes.
    if (n > 0) std::memset(static_cast<void *>(a.items + (first - 1)), 0, static_cast<size_t>(n) * sizeof(T));
    return NORVANE_STATUS_OK;
}

// Unlike the entity getters this one needs no id, so it also works on an empty array and then
// stores 0.
template <class T>
int get_count(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t *count)
{
    if (!mesh_ok(mesh) || !count) return NORVANE_STATUS_ERROR;
    *count = (mesh->*array).count;
    return NORVANE_STATUS_OK;
}

// Copies `n` values into an entity field, or out of it.
template <class T, class V>
int set_values(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, V *field(T *), const V *values,
               int n)
{
    // The field is passed as a function that returns its first element, because the fields are
    // arrays of different lengths and a member pointer would carry the length in its type. Nothing
    // here can check n, so each caller must pass the length of the field and supply as many
    // values.
    T *e = entity(mesh, array, id);
    if (!e || !values) return NORVANE_STATUS_ERROR;
    std::memcpy(field(e), values, static_cast<size_t>(n) * sizeof(V));
    return NORVANE_STATUS_OK;
}

// The reverse of set_values, with the same demand on n. On error the caller's buffer is left
// untouched.
template <class T, class V>
int get_values(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, V *field(T *), V *values, int n)
{
    T *e = entity(mesh, array, id);
    if (!e || !values) return NORVANE_STATUS_ERROR;
    std::memcpy(values, field(e), static_cast<size_t>(n) * sizeof(V));
    return NORVANE_STATUS_OK;
}

// Stores the value with no range check; a field with limits needs them tested first, as
// set_required does. The member pointer lets one template serve the tag, required and periodic_id
// fields of the various records.
template <class T>
int set_field(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, int32_t T::*field, int32_t value)
{
    T *e = entity(mesh, array, id);
    if (!e) return NORVANE_STATUS_ERROR;
    e->*field = value;
    return NORVANE_STATUS_OK;
}

// Reads back whatever set_field stored, or 0 for a cleared entity. The output is written only on
// success.
template <class T>
int get_field(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, int32_t T::*field, int32_t *value)
{
    T *e = entity(mesh, array, id);
    if (!e || !value) return NORVANE_STATUS_ERROR;
    *value = e->*field;
    return NORVANE_STATUS_OK;
}

// Required property of a vertex, triangle or quadrangle: 0 or 1; an edge's
// level: 0, 1 or 2.
template <class T>
int set_required(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, int32_t value, int32_t highest)
{
    // The range is tested before the entity is looked up, so a refused value leaves the old one in
    // place. Level 2 passes for an edge, where highest is 2, and fails for a triangle, where it is
    // 1.
    if (value < 0 || value > highest) return NORVANE_STATUS_ERROR;
    return set_field(mesh, array, id, &T::required, value);
}

// Extra vertices: `expected_type` with `n` vertex numbers, or type 0.
template <class T>
int set_extra(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, int32_t type,
              const int32_t *vertices, int32_t expected_type, int n)
{
    T *e = entity(mesh, array, id);
    if (!e) return NORVANE_STATUS_ERROR;
    // Type 0 removes the extra vertices, so the vertices argument is not looked at and may be
    // null.
    if (type == 0) {
        e->extra_type = 0;
        // The old numbers are wiped as well, which puts type and extra back in the state of a
        // cleared entity.
        std::memset(e->extra, 0, sizeof e->extra);
        return NORVANE_STATUS_OK;
    }
    // Each entity kind accepts a single nonzero type, so the type alone fixes n. A refusal happens
    // before any store and leaves the earlier extras intact.
    if (type != expected_type || !vertices) return NORVANE_STATUS_ERROR;
    e->extra_type = type;
    std::memcpy(e->extra, vertices, static_cast<size_t>(n) * sizeof(int32_t));
    return NORVANE_STATUS_OK;
}

// Returns the type and, if it is not 0, the n extra vertex numbers. For type 0 the vertices buffer
// is left as it was, so callers must look at the type before using it.
template <class T>
int get_extra(norvane_mesh *mesh, nv_array<T> norvane_mesh::*array, int32_t id, int32_t *type, int32_t *vertices,
              int n)
{
    T *e = entity(mesh, array, id);
    // A null vertices pointer is accepted only for an entity without extras. For one that has them
    // the call fails, and the type is not stored either.
    if (!e || !type || (e->extra_type != 0 && !vertices)) return NORVANE_STATUS_ERROR;
    *type = e->extra_type;
    if (e->extra_type != 0) std::memcpy(vertices, e->extra, static_cast<size_t>(n) * sizeof(int32_t));
    return NORVANE_STATUS_OK;
}

// This accessor and element_vertices are the field functions handed to set_values and get_values.
double *vertex_xyz(nv_mesh_vertex *v) { return v->xyz; }
template <class T>
int32_t *element_vertices(T *e)
{
    return e->vertices;
}

// ---- ".mesh" output ---------------------------------------------------------

template <class T>
bool every_element_has_extra(const nv_array<T> &a)
{
    // A section has one keyword, so all of its entries need the same width. A single element
    // without extras therefore makes the whole section plain, and the extras of the others are not
    // written.
    for (int32_t i = 0; i < a.count; ++i)
        if (a.items[i].extra_type == 0) return false;
    return true;
}

// Writes an element section: the corners, the extra vertices when every
// element has them, then the tag.
template <int corners, int extras, class T>
void write_elements(nv_meshfmt_writer *w, const char *keyword, const char *extra_keyword, const nv_array<T> &a)
{
    // An empty kind gets no section at all, not a section with a count of 0. This also keeps
    // every_element_has_extra from answering true for an empty array.
    if (a.count == 0) return;
    bool with_extra = false;
    // The test has to be if constexpr: with extras = 0 the record has no extra_type, and an
    // ordinary if would still compile the call and fail.
    if constexpr (extras > 0) with_extra = every_element_has_extra(a);
    nv_meshfmt_write_keyword(w, with_extra ? extra_keyword : keyword);
    nv_meshfmt_write_count(w, a.count);
    // Sized for the widest entry, while n counts what is really used. A quadrangle has room for 4
    // + 5 + 1 = 10 numbers and fills 5 of them in a plain section.
    int32_t entry[corners + extras + 1];
    for (int32_t i = 0; i < a.count; ++i) {
        const T &e = a.items[i];
        int n = 0;
        for (int k = 0; k < corners; ++k) entry[n++] = e.vertices[k];
        if constexpr (extras > 0) {
            if (with_extra)
                for (int k = 0; k < extras; ++k) entry[n++] = e.extra[k];
        }
        entry[n++] = e.tag;
        // Elements have no real numbers, hence the null pointer and 0; vertices use those
        // arguments for their coordinates.
        nv_meshfmt_write_entry(w, nullptr, 0, entry, n);
    }
    nv_meshfmt_write_blank_line(w);
}

// Writes the numbers of the required entities, one per line.
template <class T>
void write_required(nv_meshfmt_writer *w, const char *keyword, const nv_array<T> &a)
{
    // The count stands before the numbers in the file, so the array is walked twice and both loops
    // must apply the same test.
    int32_t count = 0;
    for (int32_t i = 0; i < a.count; ++i)
        if (a.items[i].required != 0) ++count;
    // No section is written when nothing is required. The test is for nonzero, so edges of level 1
    // and level 2 are listed alike and the level itself does not reach the file.
    if (count == 0) return;
    nv_meshfmt_write_keyword(w, keyword);
    nv_meshfmt_write_count(w, count);
    for (int32_t i = 0; i < a.count; ++i) {
        if (a.items[i].required == 0) continue;
        // The number is the 1-based position in the array, which matches the order in which the
        // entities were written. If items[0] and items[2] are required, the section holds the
        // count 2, then 1 and 3.
        const int32_t id = i + 1;
        nv_meshfmt_write_entry(w, nullptr, 0, &id, 1);
    }
    nv_meshfmt_write_blank_line(w);
}

}  // namespace

extern "C" {

// Creates an empty mesh of dimension 3 attached to the context, which can then delete it through
// delete_attached_mesh. Returns null if the argument is not a context, or if allocating or
// attaching fails.
norvane_mesh *norvane_mesh_new_in_memory(norvane_context *context)
{
    if (nv_object_kind_of(context) != NV_OBJECT_CONTEXT) return nullptr;
    // The arrays, the tag system and the attached flag are not set below, so this relies on the
    // new record being zeroed.
    auto *mesh = nv_new_record<norvane_mesh>();
    if (!mesh) return nullptr;
    // The kind has to be set before attaching, since norvane_mesh_delete refuses a record whose
    // kind is not that of a mesh.
    mesh->header.kind = NV_OBJECT_MESH;
    mesh->header.context = context;
    mesh->dimension = 3;
    if (nv_context_attach_tracked(context, mesh, delete_attached_mesh, &mesh->attached) != NORVANE_STATUS_OK) {
        // At this point the record owns no arrays and no tag system, so freeing the record itself
        // is enough.
        norvane_free(mesh);
        return nullptr;
    }
    return mesh;
}

// Deletes the mesh and all it owns; a null mesh counts as success. An attached mesh is first
// detached, so that the context does not keep a pointer to a freed record. Pointers obtained from
// the mesh, such as its tag system, end with it.
int norvane_mesh_delete(norvane_mesh *mesh)
{
    if (!mesh) return NORVANE_STATUS_OK;
    if (!mesh_ok(mesh)) return NORVANE_STATUS_ERROR;
    // A mesh detached by hand may outlive its context.
    if (mesh->attached) norvane_context_detach_object(mesh->header.context, mesh);
    norvane_tag_system_delete(mesh->tag_system);
    nv_array_free(&mesh->vertices);
    nv_array_free(&mesh->edges);
    nv_array_free(&mesh->triangles);
    nv_array_free(&mesh->quadrangles);
    nv_array_free(&mesh->tetrahedra);
    mesh->header.kind = NV_OBJECT_NONE;
    norvane_free(mesh);
    return NORVANE_STATUS_OK;
}

// Returns the pointer stored at creation without looking at the attached flag. After a detachment
// the caller must know for itself whether the context still exists.
int norvane_mesh_get_context(norvane_mesh *mesh, norvane_context **context)
{
    if (!mesh_ok(mesh) || !context) return NORVANE_STATUS_ERROR;
    *context = mesh->header.context;
    return NORVANE_STATUS_OK;
}

int norvane_mesh_get_dimension(norvane_mesh *mesh, int32_t *dimension)
{
    if (!mesh_ok(mesh) || !dimension) return NORVANE_STATUS_ERROR;
    *dimension = mesh->dimension;
    return NORVANE_STATUS_OK;
}

// Only 2 and 3 are accepted. Stored coordinates and elements are not altered, so going from 3 to 2
// and back keeps the third coordinate.
int norvane_mesh_set_dimension(norvane_mesh *mesh, int32_t dimension)
{
    if (!mesh_ok(mesh) || (dimension != 2 && dimension != 3)) return NORVANE_STATUS_ERROR;
    mesh->dimension = dimension;
    return NORVANE_STATUS_OK;
}

// The mesh takes ownership of the tag system and deletes it when it is replaced or when the mesh
// is deleted. The caller must not delete it too, nor give it to a second mesh. Passing null drops
// the present one.
int norvane_mesh_set_tag_system(norvane_mesh *mesh, norvane_tag_system *tag_system)
{
    if (!mesh_ok(mesh)) return NORVANE_STATUS_ERROR;
    // Setting the same pointer again must not delete it, or the mesh would go on to store a freed
    // object.
    if (mesh->tag_system != tag_system) norvane_tag_system_delete(mesh->tag_system);
    mesh->tag_system = tag_system;
    return NORVANE_STATUS_OK;
}

// The tag system still belongs to the mesh: it is valid until another one is set or the mesh is
// deleted.
int norvane_mesh_get_tag_system(norvane_mesh *mesh, norvane_tag_system **tag_system)
{
    if (!mesh_ok(mesh) || !tag_system) return NORVANE_STATUS_ERROR;
    *tag_system = mesh->tag_system;
    return NORVANE_STATUS_OK;
}

// ---- Counts -----------------------------------------------------------------

int norvane_mesh_set_vertex_count(norvane_mesh *mesh, int32_t count)
{
    // Only the vertex array is touched. Elements that refer to dropped vertices keep their
    // numbers, so the caller has to update them.
    return set_count(mesh, &norvane_mesh::vertices, count);
}
int norvane_mesh_set_edge_count(norvane_mesh *mesh, int32_t count)
{
    return set_count(mesh, &norvane_mesh::edges, count);
}
int norvane_mesh_set_triangle_count(norvane_mesh *mesh, int32_t count)
{
    return set_count(mesh, &norvane_mesh::triangles, count);
}
int norvane_mesh_set_quadrangle_count(norvane_mesh *mesh, int32_t count)
{
    return set_count(mesh, &norvane_mesh::quadrangles, count);
}
int norvane_mesh_set_tetrahedron_count(norvane_mesh *mesh, int32_t count)
{
    return set_count(mesh, &norvane_mesh::tetrahedra, count);
}
int norvane_mesh_get_vertex_count(norvane_mesh *mesh, int32_t *count)
{
    return get_count(mesh, &norvane_mesh::vertices, count);
}
int norvane_mesh_get_edge_count(norvane_mesh *mesh, int32_t *count)
{
    return get_count(mesh, &norvane_mesh::edges, count);
}
int norvane_mesh_get_triangle_count(norvane_mesh *mesh, int32_t *count)
{
    return get_count(mesh, &norvane_mesh::triangles, count);
}
int norvane_mesh_get_quadrangle_count(norvane_mesh *mesh, int32_t *count)
{
    return get_count(mesh, &norvane_mesh::quadrangles, count);
}
int norvane_mesh_get_tetrahedron_count(norvane_mesh *mesh, int32_t *count)
{
    return get_count(mesh, &norvane_mesh::tetrahedra, count);
}

}  // extern "C"

// Picks the array for a kind and sizes it without clearing where possible. The caller then fills
// in each entity completely or clears it with nv_mesh_clear_entities, since reading or writing out
// the mesh before that would use indeterminate values. Tetrahedra have no case here.
int nv_mesh_set_count_uncleared(norvane_mesh *mesh, nv_mesh_kind kind, int32_t count)
{
    switch (kind) {
        case NV_MESH_VERTICES: return set_count_uncleared(mesh, &norvane_mesh::vertices, count);
        case NV_MESH_EDGES: return set_count_uncleared(mesh, &norvane_mesh::edges, count);
        case NV_MESH_TRIANGLES: return set_count_uncleared(mesh, &norvane_mesh::triangles, count);
        case NV_MESH_QUADRANGLES: return set_count_uncleared(mesh, &norvane_mesh::quadrangles, count);
    }
    // Reached for a kind value that matches none of the cases; the mesh is unchanged.
    return NORVANE_STATUS_ERROR;
}

// Clears a range of one kind by 1-based id; first = 1 with n equal to the count clears the whole
// array. The count must already be set, as a range reaching past it is refused.
int nv_mesh_clear_entities(norvane_mesh *mesh, nv_mesh_kind kind, int32_t first, int32_t n)
{
    switch (kind) {
        case NV_MESH_VERTICES: return clear_entities(mesh, &norvane_mesh::vertices, first, n);
        case NV_MESH_EDGES: return clear_entities(mesh, &norvane_mesh::edges, first, n);
        case NV_MESH_TRIANGLES: return clear_entities(mesh, &norvane_mesh::triangles, first, n);
        case NV_MESH_QUADRANGLES: return clear_entities(mesh, &norvane_mesh::quadrangles, first, n);
    }
    return NORVANE_STATUS_ERROR;
}

extern "C" {

// ---- Vertices ---------------------------------------------------------------

int norvane_mesh_set_vertex_coordinates(norvane_mesh *mesh, int32_t id, const double xyz[3])
{
    // Three values are read even when the dimension is 2, so the caller must always supply three.
    // They are not tested for being finite here; norvane_mesh_write_mesh does that.
    return set_values(mesh, &norvane_mesh::vertices, id, vertex_xyz, xyz, 3);
}
int norvane_mesh_get_vertex_coordinates(norvane_mesh *mesh, int32_t id, double xyz[3])
{
    // Always stores three values, the third being whatever was set, or 0 for a cleared vertex,
    // even if the dimension is 2.
    return get_values(mesh, &norvane_mesh::vertices, id, vertex_xyz, xyz, 3);
}
int norvane_mesh_set_vertex_tag(norvane_mesh *mesh, int32_t id, int32_t tag)
{
    return set_field(mesh, &norvane_mesh::vertices, id, &nv_mesh_vertex::tag, tag);
}
int norvane_mesh_get_vertex_tag(norvane_mesh *mesh, int32_t id, int32_t *tag)
{
    return get_field(mesh, &norvane_mesh::vertices, id, &nv_mesh_vertex::tag, tag);
}
int norvane_mesh_set_vertex_required_property(norvane_mesh *mesh, int32_t id, int32_t required)
{
    return set_required(mesh, &norvane_mesh::vertices, id, required, 1);
}
int norvane_mesh_get_vertex_required_property(norvane_mesh *mesh, int32_t id, int32_t *required)
{
    return get_field(mesh, &norvane_mesh::vertices, id, &nv_mesh_vertex::required, required);
}
int norvane_mesh_get_vertex_required_status(norvane_mesh *mesh, int32_t id, int32_t *required)
{
    // The status is the stored property itself; nothing is derived from neighbouring entities.
    return norvane_mesh_get_vertex_required_property(mesh, id, required);
}
int norvane_mesh_set_vertex_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id)
{
    // Any value is accepted. Periodic ids can be read back but are not part of the written file,
    // and this holds for edges, triangles and quadrangles too.
    return set_field(mesh, &norvane_mesh::vertices, id, &nv_mesh_vertex::periodic_id, periodic_id);
}
int norvane_mesh_get_vertex_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id)
{
    return get_field(mesh, &norvane_mesh::vertices, id, &nv_mesh_vertex::periodic_id, periodic_id);
}

// ---- Edges ------------------------------------------------------------------

int norvane_mesh_set_edge_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[2])
{
    // The vertex numbers are not checked, which allows elements to be set before the vertices
    // exist. Keeping them within 1 to the vertex count is up to the caller.
    return set_values(mesh, &norvane_mesh::edges, id, element_vertices<nv_mesh_edge>, vertices, 2);
}
int norvane_mesh_get_edge_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[2])
{
    return get_values(mesh, &norvane_mesh::edges, id, element_vertices<nv_mesh_edge>, vertices, 2);
}
int norvane_mesh_set_edge_tag(norvane_mesh *mesh, int32_t id, int32_t tag)
{
    return set_field(mesh, &norvane_mesh::edges, id, &nv_mesh_edge::tag, tag);
}
int norvane_mesh_get_edge_tag(norvane_mesh *mesh, int32_t id, int32_t *tag)
{
    return get_field(mesh, &norvane_mesh::edges, id, &nv_mesh_edge::tag, tag);
}
int norvane_mesh_set_edge_required_property(norvane_mesh *mesh, int32_t id, int32_t level)
{
    // Edges are the only kind with a level 2, so the limit here is 2 and not 1.
    return set_required(mesh, &norvane_mesh::edges, id, level, 2);
}
int norvane_mesh_get_edge_required_property(norvane_mesh *mesh, int32_t id, int32_t *level)
{
    return get_field(mesh, &norvane_mesh::edges, id, &nv_mesh_edge::required, level);
}
int norvane_mesh_get_edge_required_status(norvane_mesh *mesh, int32_t id, int32_t *level)
{
    return norvane_mesh_get_edge_required_property(mesh, id, level);
}
int norvane_mesh_set_edge_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id)
{
    return set_field(mesh, &norvane_mesh::edges, id, &nv_mesh_edge::periodic_id, periodic_id);
}
int norvane_mesh_get_edge_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id)
{
    return get_field(mesh, &norvane_mesh::edges, id, &nv_mesh_edge::periodic_id, periodic_id);
}
int norvane_mesh_set_edge_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t type, const int32_t *vertices)
{
    // A P2 edge has one extra vertex, so a single number is read; for type 0 none is.
    return set_extra(mesh, &norvane_mesh::edges, id, type, vertices, NORVANE_MESH_EXTRA_EDGE_P2, 1);
}
int norvane_mesh_get_edge_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t *type, int32_t *vertices)
{
    return get_extra(mesh, &norvane_mesh::edges, id, type, vertices, 1);
}

// ---- Triangles --------------------------------------------------------------

int norvane_mesh_set_triangle_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[3])
{
    return set_values(mesh, &norvane_mesh::triangles, id, element_vertices<nv_mesh_triangle>, vertices, 3);
}
int norvane_mesh_get_triangle_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[3])
{
    return get_values(mesh, &norvane_mesh::triangles, id, element_vertices<nv_mesh_triangle>, vertices, 3);
}
int norvane_mesh_set_triangle_tag(norvane_mesh *mesh, int32_t id, int32_t tag)
{
    return set_field(mesh, &norvane_mesh::triangles, id, &nv_mesh_triangle::tag, tag);
}
int norvane_mesh_get_triangle_tag(norvane_mesh *mesh, int32_t id, int32_t *tag)
{
    return get_field(mesh, &norvane_mesh::triangles, id, &nv_mesh_triangle::tag, tag);
}
int norvane_mesh_set_triangle_required_property(norvane_mesh *mesh, int32_t id, int32_t required)
{
    return set_required(mesh, &norvane_mesh::triangles, id, required, 1);
}
int norvane_mesh_get_triangle_required_property(norvane_mesh *mesh, int32_t id, int32_t *required)
{
    return get_field(mesh, &norvane_mesh::triangles, id, &nv_mesh_triangle::required, required);
}
int norvane_mesh_get_triangle_required_status(norvane_mesh *mesh, int32_t id, int32_t *required)
{
    return norvane_mesh_get_triangle_required_property(mesh, id, required);
}
int norvane_mesh_set_triangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id)
{
    return set_field(mesh, &norvane_mesh::triangles, id, &nv_mesh_triangle::periodic_id, periodic_id);
}
int norvane_mesh_get_triangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id)
{
    return get_field(mesh, &norvane_mesh::triangles, id, &nv_mesh_triangle::periodic_id, periodic_id);
}
int norvane_mesh_set_triangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t type,
                                             const int32_t *vertices)
{
    // A P2 triangle takes three extra vertices in addition to its three corners. They are written
    // in the order given here.
    return set_extra(mesh, &norvane_mesh::triangles, id, type, vertices, NORVANE_MESH_EXTRA_TRIANGLE_P2, 3);
}
int norvane_mesh_get_triangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t *type, int32_t *vertices)
{
    // The buffer needs room for three numbers, unless the type turns out to be 0.
    return get_extra(mesh, &norvane_mesh::triangles, id, type, vertices, 3);
}

// ---- Quadrangles ------------------------------------------------------------

int norvane_mesh_set_quadrangle_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[4])
{
    return set_values(mesh, &norvane_mesh::quadrangles, id, element_vertices<nv_mesh_quadrangle>, vertices, 4);
}
int norvane_mesh_get_quadrangle_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[4])
{
    return get_values(mesh, &norvane_mesh::quadrangles, id, element_vertices<nv_mesh_quadrangle>, vertices, 4);
}
int norvane_mesh_set_quadrangle_tag(norvane_mesh *mesh, int32_t id, int32_t tag)
{
    return set_field(mesh, &norvane_mesh::quadrangles, id, &nv_mesh_quadrangle::tag, tag);
}
int norvane_mesh_get_quadrangle_tag(norvane_mesh *mesh, int32_t id, int32_t *tag)
{
    return get_field(mesh, &norvane_mesh::quadrangles, id, &nv_mesh_quadrangle::tag, tag);
}
int norvane_mesh_set_quadrangle_required_property(norvane_mesh *mesh, int32_t id, int32_t required)
{
    return set_required(mesh, &norvane_mesh::quadrangles, id, required, 1);
}
int norvane_mesh_get_quadrangle_required_property(norvane_mesh *mesh, int32_t id, int32_t *required)
{
    return get_field(mesh, &norvane_mesh::quadrangles, id, &nv_mesh_quadrangle::required, required);
}
int norvane_mesh_get_quadrangle_required_status(norvane_mesh *mesh, int32_t id, int32_t *required)
{
    return norvane_mesh_get_quadrangle_required_property(mesh, id, required);
}
int norvane_mesh_set_quadrangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t periodic_id)
{
    return set_field(mesh, &norvane_mesh::quadrangles, id, &nv_mesh_quadrangle::periodic_id, periodic_id);
}
int norvane_mesh_get_quadrangle_periodic_id(norvane_mesh *mesh, int32_t id, int32_t *periodic_id)
{
    return get_field(mesh, &norvane_mesh::quadrangles, id, &nv_mesh_quadrangle::periodic_id, periodic_id);
}
int norvane_mesh_set_quadrangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t type,
                                               const int32_t *vertices)
{
    // Exactly five numbers are read for the Q2 type, and they follow the four corners in the
    // written entry.
    return set_extra(mesh, &norvane_mesh::quadrangles, id, type, vertices, NORVANE_MESH_EXTRA_QUADRANGLE_Q2, 5);
}
int norvane_mesh_get_quadrangle_extra_vertices(norvane_mesh *mesh, int32_t id, int32_t *type,
                                               int32_t *vertices)
{
    // The buffer must hold five numbers when the quadrangle has extras.
    return get_extra(mesh, &norvane_mesh::quadrangles, id, type, vertices, 5);
}

// ---- Tetrahedra -------------------------------------------------------------

int norvane_mesh_set_tetrahedron_vertices(norvane_mesh *mesh, int32_t id, const int32_t vertices[4])
{
    // As with the other elements, the four numbers are stored unchecked. Vertices and a tag are
    // all that a tetrahedron carries.
    return set_values(mesh, &norvane_mesh::tetrahedra, id, element_vertices<nv_mesh_tetrahedron>, vertices, 4);
}
int norvane_mesh_get_tetrahedron_vertices(norvane_mesh *mesh, int32_t id, int32_t vertices[4])
{
    return get_values(mesh, &norvane_mesh::tetrahedra, id, element_vertices<nv_mesh_tetrahedron>, vertices, 4);
}
int norvane_mesh_set_tetrahedron_tag(norvane_mesh *mesh, int32_t id, int32_t tag)
{
    return set_field(mesh, &norvane_mesh::tetrahedra, id, &nv_mesh_tetrahedron::tag, tag);
}
int norvane_mesh_get_tetrahedron_tag(norvane_mesh *mesh, int32_t id, int32_t *tag)
{
    return get_field(mesh, &norvane_mesh::tetrahedra, id, &nv_mesh_tetrahedron::tag, tag);
}

// ---- Output -----------------------------------------------------------------

int norvane_mesh_write_mesh(norvane_mesh *mesh, const char *path)
{
    // Writes the mesh to path as text sections; the mesh is not changed. Only the coordinates that
    // will be written are tested below, so with dimension 2 a third coordinate that is not finite
    // does no harm. Periodic ids and the tag system are not written.
    if (!mesh_ok(mesh) || !path) return NORVANE_STATUS_ERROR;
    // A coordinate that is not a finite number has no text a reader takes
    // back: nothing is written.
    for (int32_t i = 0; i < mesh->vertices.count; ++i)
        for (int c = 0; c < mesh->dimension; ++c)
            if (!std::isfinite(mesh->vertices.items[i].xyz[c])) return NORVANE_STATUS_ERROR;
    // The file is opened only after the coordinate scan, so a mesh that is refused does not touch
    // an existing file at path.
    nv_meshfmt_writer w;
    if (nv_meshfmt_writer_open(&w, path) != 0) return NORVANE_STATUS_ERROR;
    nv_meshfmt_write_keyword_int(&w, "MeshVersionFormatted", 2);
    nv_meshfmt_write_blank_line(&w);
    // The dimension comes before the vertices because it tells a reader how many coordinates each
    // vertex entry has.
    nv_meshfmt_write_keyword_int(&w, "Dimension", mesh->dimension);
    nv_meshfmt_write_blank_line(&w);

    // Each vertex entry is its coordinates followed by its tag: x y tag for dimension 2, x y z tag
    // for dimension 3.
    const nv_array<nv_mesh_vertex> &vertices = mesh->vertices;
    if (vertices.count > 0) {
        nv_meshfmt_write_keyword(&w, "Vertices");
        nv_meshfmt_write_count(&w, vertices.count);
        for (int32_t i = 0; i < vertices.count; ++i)
            nv_meshfmt_write_entry(&w, vertices.items[i].xyz, mesh->dimension, &vertices.items[i].tag, 1);
        nv_meshfmt_write_blank_line(&w);
    }
    // The two template numbers are the corners and the extra vertices, and must match the array
    // sizes in the record. With <2, 1> an edge entry is 3 numbers under "Edges" and 4 under
    // "EdgesP2".
    write_elements<2, 1>(&w, "Edges", "EdgesP2", mesh->edges);
    write_elements<3, 3>(&w, "Triangles", "TrianglesP2", mesh->triangles);
    write_elements<4, 5>(&w, "Quadrilaterals", "QuadrilateralsQ2", mesh->quadrangles);
    // With no extras the second keyword is never chosen, so null is fine here.
    write_elements<4, 0>(&w, "Tetrahedra", nullptr, mesh->tetrahedra);
    // The required sections refer to entities by their position in the sections above, which works
    // because both follow array order.
    write_required(&w, "RequiredVertices", mesh->vertices);
    write_required(&w, "RequiredEdges", mesh->edges);
    write_required(&w, "RequiredTriangles", mesh->triangles);
    write_required(&w, "RequiredQuadrilaterals", mesh->quadrangles);
    nv_meshfmt_write_keyword(&w, "End");
    // No result is looked at between opening and closing, so a failed write is reported only
    // through the value returned by the close.
    return nv_meshfmt_writer_close(&w) == 0 ? NORVANE_STATUS_OK : NORVANE_STATUS_ERROR;
}

}  // extern "C"
