// The size maps of the host's input mesh re-created on the built CAD model.
#include <algorithm>
#include <cstring>

#include "common/vec3.h"
#include "mesh2cad/mesh2cad_sizemap.h"
#include "mesh2cad/uv_grid.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

namespace {

// Room of the tag index at least.
constexpr int32_t kMinTagKeys = 10;
// Growth of a plane record's vertices: capacity + max(capacity / 10, 11).
constexpr int32_t kVertexGrowthDivisor = 10;
// Decides the growth while capacity / 10 is at most 11, that is below a capacity of 120: 50
// becomes 61, while 200 becomes 220. It also lets a record with room for 0 vertices grow.
constexpr int32_t kVertexGrowthStep = 11;

// The numbering of the faces the new maps answer for: face id asked for ->
// CAD face number n of the builder.  The builder's own CAD gives its faces -n
// (planes) and n (flat faces); any other model (the pre-processor's output)
// their rank among the built plane and flat faces.
int_value_index *face_numbers(const mesh2cad_context *context, const norvane_cad *cad)
{
    const int32_t size = std::max(context->cad_face_count, kMinTagKeys);
    int_value_index *index = int_value_index_new(size, size);
    if (!index) return nullptr;
    // With built faces plane 1, flat 2 and plane 3, the builder's own CAD gets the ids -1, 2 and
    // -3. Another model gets 1, 2 and 3 if their owning faces come in that order, because the rank
    // follows the input face order and not n.
    const bool own = cad && cad == context->cad;
    int32_t rank = 0;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        // Going through the owning face enters a class once, however many input faces share it.
        if (!(face->flags & MESH2CAD_FACE_OWNS_CLASS) || !face->klass) continue;
        const mesh2cad_class *k = face->klass;
        // A plane class whose owning face is required gets neither an id nor a rank, so the faces
        // after it move up by one in the ranked numbering.
        const bool polygonal = k->kind == MESH2CAD_CLASS_PLANE && (face->flags & MESH2CAD_FACE_REQUIRED);
        if ((k->kind != MESH2CAD_CLASS_PLANE && k->kind != MESH2CAD_CLASS_FLAT) || polygonal) continue;
        const int32_t n = k->cad_face_number;
        ++rank;
        const int32_t id = own ? (k->kind == MESH2CAD_CLASS_PLANE ? -n : n) : rank;
        if (!int_value_index_set(index, &id, &n)) {
            pair_map_free(index);
            return nullptr;
        }
    }
    return index;
}

// Returns 0 for an id that was not entered. CAD face numbers start at 1, so the range test in
// vertex_sizemap_callback turns that 0 into a refusal.
int32_t number_of(const int_value_index *numbers, int32_t face)
{
    const int32_t *n = int_value_index_find(const_cast<int_value_index *>(numbers), &face);
    return n ? *n : 0;
}

// Triangles and vertices are numbered from 1, hence the extra element in both arrays. Corner k of
// triangle t is at 3 * t + k, so two triangles take 9 numbers, of which 3 to 8 are used.
face_size_record *new_record(int32_t triangles, int32_t vertices)
{
    auto *r = nv_new_record<face_size_record>();
    if (!r) return nullptr;
    r->triangle_capacity = triangles;
    r->vertex_capacity = vertices;
    r->triangles = static_cast<int32_t *>(norvane_calloc(3 * (static_cast<size_t>(triangles) + 1), sizeof(int32_t)));
    r->vertices = static_cast<flat_surface_vertex *>(
        norvane_calloc(static_cast<size_t>(vertices) + 1, sizeof(flat_surface_vertex)));
    if (!r->triangles || !r->vertices) {
        face_size_record_free(r);
        return nullptr;
    }
    return r;
}

// The host's size at every vertex of the record.  0, -5 or the status of the
// failing query.
int fill_sizes(face_size_record *r, norvane_sizemap *host)
{
    // Has to run once the vertices are complete: the array takes its length from vertex_capacity,
    // which add_plane_vertex may still raise, and it shares the local vertex numbers.
    r->sizes = static_cast<double *>(norvane_calloc(static_cast<size_t>(r->vertex_capacity) + 1, sizeof(double)));
    if (!r->sizes) return -5;
    for (int32_t j = 1; j <= r->vertex_count; ++j) {
        // The host is asked here, by input vertex number, and the answers are kept. The new map's
        // callback then works from the stored sizes without calling the host again.
        const int status = norvane_sizemap_iso_mesh_vertex_get_size(host, r->vertices[j].input_vertex, &r->sizes[j]);
        if (status) return status;
    }
    return 0;
}

// Adds input vertex p to a plane record (its local number in `local`).
bool add_plane_vertex(face_size_record *r, const mesh2cad_context *context, const mesh2cad_class *k, int32_t p,
                      int32_t *local)
{
    // Local numbers start at 1, so 0 means not added yet. A vertex shared by several triangles is
    // stored once.
    if (local[p]) return true;
    if (r->vertex_count == r->vertex_capacity) {
        // Computed in 64 bits so that the sum cannot overflow before it is compared with
        // INT32_MAX.
        const int64_t grown = static_cast<int64_t>(r->vertex_capacity) +
                              std::max(r->vertex_capacity / kVertexGrowthDivisor, kVertexGrowthStep);
        if (grown >= INT32_MAX) return false;
        // The new block goes through a separate pointer, so after a failure r->vertices still
        // holds the old one and the caller can free the record.
        void *block = norvane_realloc(r->vertices, (static_cast<size_t>(grown) + 1) * sizeof(flat_surface_vertex));
        if (!block) return false;
        r->vertices = static_cast<flat_surface_vertex *>(block);
        r->vertex_capacity = static_cast<int32_t>(grown);
    }
    const double *x = mesh2cad_point(context, p);
    flat_surface_vertex &v = r->vertices[++r->vertex_count];
    // The uv coordinates are plain projections on the class's U and V with no origin subtracted.
    // Points passed to the callback must be expressed in the same frame.
    v.u = vec3_dot(k->U, x);
    v.v = vec3_dot(k->V, x);
    v.x = x[0], v.y = x[1], v.z = x[2];
    v.input_vertex = p;
    local[p] = r->vertex_count;
    return true;
}

// Frees a map whose delete function could not be installed, with its data.
template <class Data>
int drop_map(norvane_sizemap *map, Data *data, void (*release)(void *), int status)
{
    // No delete function is attached at this point, so deleting the map does not release the data
    // and the next call has to.
    norvane_sizemap_delete(map);
    release(data);
    return status;
}

// Makes one size record per plane or flat class, stored by CAD face number, and hands them to a
// new map. Until the delete function is installed, the error paths here must free the data
// themselves; afterwards the map owns it. The result is written on success alone.
int transfer_vertex_sizes(mesh2cad_context *context, norvane_sizemap *host, norvane_cad *cad, norvane_sizemap **out)
{
    auto *data = nv_new_record<vertex_sizemap_data>();
    if (!data) return -5;
    data->face_count = context->cad_face_count;
    data->records = static_cast<face_size_record **>(
        norvane_calloc(static_cast<size_t>(std::max(data->face_count, 1)), sizeof(face_size_record *)));
    data->numbers = face_numbers(context, cad);
    // One table from input vertex to local number serves the plane classes in turn. This works
    // because face_size_record_plane sets the entries it used back to 0 before returning.
    nv_scratch<int32_t> local(static_cast<size_t>(context->vertex_count) + 1);
    if (!data->records || !data->numbers || !local.ok()) {
        vertex_sizemap_data_free(data);
        return -5;
    }
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (!(face->flags & MESH2CAD_FACE_OWNS_CLASS) || !face->klass) continue;
        const mesh2cad_class *k = face->klass;
        // A class without a CAD face number in range has no slot. Slots left empty stay null from
        // the calloc, and the callback answers -1 for them.
        if ((k->kind != MESH2CAD_CLASS_PLANE && k->kind != MESH2CAD_CLASS_FLAT) || k->cad_face_number < 1 ||
            k->cad_face_number > data->face_count)
            continue;
        int status = 0;
        face_size_record *r = k->kind == MESH2CAD_CLASS_FLAT ? face_size_record_flat(k, host, &status)
                                                             : face_size_record_plane(context, k, host, local.data(), &status);
        if (!r) {
            vertex_sizemap_data_free(data);
            return status ? status : -5;
        }
        data->records[k->cad_face_number - 1] = r;
    }
    norvane_sizemap *map = norvane_sizemap_new(cad, NORVANE_SIZEMAP_ISO_CAD_FACE,
                                               reinterpret_cast<norvane_generic_function>(vertex_sizemap_callback), data);
    if (!map) {
        vertex_sizemap_data_free(data);
        return -5;
    }
    if (const int status = norvane_sizemap_set_delete_function(map, vertex_sizemap_data_free))
        return drop_map(map, data, vertex_sizemap_data_free, status);
    *out = map;
    return 0;
}

// Copies no sizes: the new map keeps the host's function and user data and forwards queries to
// them, with the face id replaced by a tag. The host's user data must therefore stay valid for as
// long as the new map is queried.
int transfer_tag_sizes(mesh2cad_context *context, norvane_sizemap *host, int32_t type, norvane_cad *cad,
                       norvane_sizemap **out)
{
    auto *data = nv_new_record<tag_sizemap_data>();
    if (!data) return -5;
    int_value_index *numbers = face_numbers(context, cad);
    const int32_t size = std::max(kMinTagKeys, context->plane_face_count);
    data->tags = int_value_index_new(size, size);
    if (!numbers || !data->tags) {
        pair_map_free(numbers);
        tag_sizemap_data_free(data);
        return -5;
    }
    // The tag of each face id: the tag of the face that owns its class.
    nv_scratch<int32_t> owner_tag(static_cast<size_t>(context->cad_face_count) + 1);
    if (!owner_tag.ok()) {
        pair_map_free(numbers);
        tag_sizemap_data_free(data);
        return -5;
    }
    // Joins two tables through the CAD face number n. If numbers maps id -3 to 3 and the face
    // owning class 3 has tag 7, owner_tag[3] is 7 and the final index maps -3 straight to 7.
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        const int32_t n = face->klass ? face->klass->cad_face_number : 0;
        if ((face->flags & MESH2CAD_FACE_OWNS_CLASS) && n >= 1 && n <= context->cad_face_count)
            owner_tag[static_cast<size_t>(n)] = face->tag;
    }
    // A key that cannot be entered is left out.
    for (int32_t e = 1; e <= numbers->table->count; ++e)
        int_value_index_set(data->tags, &numbers->table->keys[e], &owner_tag[static_cast<size_t>(numbers->values[e])]);
    // The id to n index was needed just for the join; from here on the error paths have the data
    // alone to release.
    pair_map_free(numbers);
    int status = norvane_sizemap_get_function(host, &data->function);
    if (!status) status = norvane_sizemap_get_user_data(host, &data->user_data);
    if (status) {
        tag_sizemap_data_free(data);
        return status;
    }
    // The caller passes one of the two tag types, so anything but the iso type is the geometric
    // one.
    const bool iso = type == NORVANE_SIZEMAP_ISO_TAG;
    // The cast to the generic type drops the signature, so the callback must be chosen together
    // with the map type below: four arguments for iso, six for geometric.
    const norvane_generic_function callback =
        iso ? reinterpret_cast<norvane_generic_function>(tag_sizemap_callback_4)
            : reinterpret_cast<norvane_generic_function>(tag_sizemap_callback_6);
    norvane_sizemap *map =
        norvane_sizemap_new(cad, iso ? NORVANE_SIZEMAP_ISO_CAD_FACE : NORVANE_SIZEMAP_GEOMETRIC_CAD_FACE, callback, data);
    if (!map) {
        tag_sizemap_data_free(data);
        return -5;
    }
    if ((status = norvane_sizemap_set_delete_function(map, tag_sizemap_data_free)))
        return drop_map(map, data, tag_sizemap_data_free, status);
    *out = map;
    return 0;
}

// Null when the face id has no tag entry, which both tag callbacks report as -1.
const int32_t *tag_of(void *data, int32_t face)
{
    auto *d = static_cast<tag_sizemap_data *>(data);
    return int_value_index_find(d->tags, &face);
}

}  // namespace

// Accepts null, which lets the owner free its slots without testing them. The grid is released
// before the record because uv_grid_free writes to the record's fields.
void face_size_record_free(face_size_record *r)
{
    if (!r) return;
    norvane_free(r->triangles);
    norvane_free(r->vertices);
    norvane_free(r->sizes);
    uv_grid_free(r);
    norvane_free(r);
}

// Takes a void pointer because it also serves as the map's delete function.
void vertex_sizemap_data_free(void *data)
{
    auto *d = static_cast<vertex_sizemap_data *>(data);
    if (!d) return;
    // face_count is set before the records are allocated, so the pointer is tested in case that
    // allocation failed.
    for (int32_t i = 0; d->records && i < d->face_count; ++i) face_size_record_free(d->records[i]);
    norvane_free(d->records);
    pair_map_free(d->numbers);
    norvane_free(d);
}

// The function and user data belong to the host and are left alone.
void tag_sizemap_data_free(void *data)
{
    auto *d = static_cast<tag_sizemap_data *>(data);
    if (!d) return;
    pair_map_free(d->tags);
    norvane_free(d);
}

// Drops an earlier grid first. Returns -1 for a record with no vertex and -5 when memory runs out
// or the entries exceed an int32_t.
int face_size_record_build_grid(face_size_record *record) { return uv_grid_build(record); }

// Returns a triangle number from 1, or 0 when there is no grid or it lists nothing. A point
// outside the layout still gets a nearby triangle, so a nonzero result does not mean the point is
// inside.
int32_t face_size_record_locate(const face_size_record *record, const double uv[2])
{
    return uv_grid_locate(record, uv);
}

// Copies the flat surface's triangles, vertices and finished grid instead of building the grid
// again. The record has its own arrays and can be freed independently of the class.
face_size_record *face_size_record_flat(const mesh2cad_class *klass, norvane_sizemap *host_map, int *status_out)
{
    *status_out = -5;
    const flat_surface *s = klass->flat;
    if (!s) return nullptr;
    face_size_record *r = new_record(s->triangle_count, s->vertex_count);
    if (!r) return nullptr;
    r->triangle_count = s->triangle_count;
    r->vertex_count = s->vertex_count;
    for (int32_t t = 1; t <= s->triangle_count; ++t)
        for (int k = 0; k < 3; ++k) r->triangles[3 * t + k] = s->triangles[t].v[k];
    std::memcpy(static_cast<void *>(r->vertices + 1), s->vertices + 1,
                static_cast<size_t>(s->vertex_count) * sizeof(flat_surface_vertex));
    // These values must match the copied lists: the cell index is rows * column + row, and the
    // origin and cell sizes decide which cell a point falls in.
    r->grid_columns = s->grid_columns;
    r->grid_rows = s->grid_rows;
    r->cell_width = s->cell_width;
    r->cell_height = s->cell_height;
    r->grid_u0 = s->grid_u0;
    r->grid_v0 = s->grid_v0;
    r->u_max = s->u_max;
    r->v_max = s->v_max;
    r->entry_count = s->entry_count;
    bool ok = true;
    // One element more than there are cells, because the end of a cell's list is read from the
    // start of the next; the last element closes the last cell.
    const size_t starts = s->cell_start ? static_cast<size_t>(s->grid_cell_count) + 1 : 0;
    const size_t entries = s->entry_triangle ? static_cast<size_t>(s->entry_count) : 0;
    r->cell_start = nv_dup_array(s->cell_start, starts, &ok);
    if (ok) r->entry_triangle = nv_dup_array(s->entry_triangle, entries, &ok);
    r->grid_cell_count = ok ? s->grid_cell_count : 0;
    int status = ok ? fill_sizes(r, host_map) : -5;
    if (status) {
        face_size_record_free(r);
        *status_out = status;
        return nullptr;
    }
    *status_out = 0;
    return r;
}

// Turns the class's set of faces into a triangle layout, where triangle e is the e-th key of the
// set. The caller's local table must be 0 for the vertices concerned on entry, and is again on
// return, even after a failure.
face_size_record *face_size_record_plane(const mesh2cad_context *context, const mesh2cad_class *klass,
                                         norvane_sizemap *host_map, int32_t *local, int *status_out)
{
    *status_out = -5;
    const int_hash *set = klass->faces;
    // The face count is a first guess for the vertices too. Two triangles forming a quad need 4
    // vertices, so adding the third raises the room from 2 to 13.
    face_size_record *r = new_record(set->count, set->count);
    if (!r) return nullptr;
    bool ok = true;
    for (int32_t e = 1; e <= set->count && ok; ++e) {
        const mesh2cad_face *face = &context->faces[set->keys[e]];
        for (int k = 0; k < 3 && ok; ++k) {
            ok = add_plane_vertex(r, context, klass, face->v[k + 1], local);
            if (ok) r->triangles[3 * e + k] = local[face->v[k + 1]];
        }
    }
    // Needed before the grid is built, since the build loops over this count.
    r->triangle_count = set->count;
    // The table of local numbers is left as it was found.
    for (int32_t j = 1; j <= r->vertex_count; ++j) local[r->vertices[j].input_vertex] = 0;
    // Skipped when a vertex could not be added, as the corner list is then incomplete.
    int status = ok ? face_size_record_build_grid(r) : -5;
    if (!status) status = fill_sizes(r, host_map);
    if (status) {
        face_size_record_free(r);
        *status_out = status;
        return nullptr;
    }
    *status_out = 0;
    return r;
}

// Goes from face id to CAD face number, to size record, to triangle, then interpolates the three
// corner sizes linearly. A face without a record, or a grid that yields no triangle, gives -1 and
// leaves size_out untouched.
int vertex_sizemap_callback(int32_t face, const double uv[2], double *size_out, void *data)
{
    const auto *d = static_cast<const vertex_sizemap_data *>(data);
    const int32_t n = number_of(d->numbers, face);
    const face_size_record *r = n >= 1 && n <= d->face_count ? d->records[n - 1] : nullptr;
    if (!r) return -1;
    const int32_t t = face_size_record_locate(r, uv);
    if (!t) return -1;
    double p[3][2], s[3];
    for (int k = 0; k < 3; ++k) {
        const int32_t v = corner_of(r, t, k);
        flat_vertex_uv(&r->vertices[v], p[k]);
        s[k] = r->sizes[v];
    }
    // The smallest corner size is the fallback for a triangle of zero uv area, where the
    // barycentric formula would divide by zero, and for an interpolated value that is not
    // positive.
    double size = std::min({s[0], s[1], s[2]});
    if (flat_uv_area(p[0], p[1], p[2]) != 0.0) {
        double lb = 0.0, lc = 0.0;
        uv_barycentric(uv, p[0], p[1], p[2], &lb, &lc);
        // With corners (0,0), (1,0), (0,1) and sizes 1, 2, 4, the point (0.5, 0.25) gives 1 + 0.5
        // + 0.75 = 2.25. The point (-2, 0) lies outside and extrapolates to 1 - 2 = -1, so the
        // smallest size, 1, is kept.
        const double interpolated = s[0] + lb * (s[1] - s[0]) + lc * (s[2] - s[0]);
        if (interpolated > 0.0) size = interpolated;
    }
    *size_out = size;
    return 0;
}

// The host's tag function takes no position, so uv is ignored.
int tag_sizemap_callback_4(int32_t face, const double uv[2], double *size_out, void *data)
{
    static_cast<void>(uv);
    const int32_t *tag = tag_of(data, face);
    if (!tag) return -1;
    const auto *d = static_cast<const tag_sizemap_data *>(data);
    // The stored pointer must be cast back to the function's real type before the call. The host's
    // status is passed on unchanged.
    return reinterpret_cast<norvane_sizemap_iso_tag_function>(d->function)(*tag, size_out, d->user_data);
}

// Passes the four output pointers straight to the host's function; nothing is converted on the
// way.
int tag_sizemap_callback_6(int32_t face, double *a, double *b, double *c, double *d_out, void *data)
{
    const int32_t *tag = tag_of(data, face);
    if (!tag) return -1;
    const auto *d = static_cast<const tag_sizemap_data *>(data);
    return reinterpret_cast<norvane_sizemap_geometric_tag_function>(d->function)(*tag, a, b, c, d_out, d->user_data);
}

int mesh2cad_transfer_sizemap(mesh2cad_context *context, norvane_sizemap *sizemap, norvane_cad *cad,
                              norvane_sizemap **out)
{
    // Cleared before the arguments are checked, so a caller that gave a valid out reads null after
    // a failure.
    if (out) *out = nullptr;
    if (!context || !sizemap || !cad || !out) return -1;
    int32_t type = 0;
    const int status = norvane_sizemap_get_type(sizemap, &type);
    if (status) return status;
    if (type == NORVANE_SIZEMAP_ISO_MESH_VERTEX) return transfer_vertex_sizes(context, sizemap, cad, out);
    if (type == NORVANE_SIZEMAP_ISO_TAG || type == NORVANE_SIZEMAP_GEOMETRIC_TAG)
        return transfer_tag_sizes(context, sizemap, type, cad, out);
    // Other size map types are refused with -1.
    return -1;
}
