// The CAD model and discrete CAD model built from the classes: plane, flat
// and polygonal faces, their points, and the wires.
#include <algorithm>
#include <cstring>

#include "common/vec3.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_create.h"
#include "norvane/alloc.h"
#include "suite/nv_memory.h"

namespace {

// Corners of a polygonal face at most.
constexpr int kPolygonCorners = 4;
// First room of the list of the vertices taken on one face.
constexpr int32_t kPendingListSize = 64;

// Adapter to the untyped pointer of the face's delete hook. hand_over_layout installs it together
// with the clone adapter.
void flat_surface_delete_data(void *surface) { flat_surface_release(static_cast<flat_surface *>(surface)); }

void *flat_surface_clone_data(void *surface) { return flat_surface_share(static_cast<flat_surface *>(surface)); }

// An orientation of 0 sets nothing, so the face keeps the one it was created with.
void set_orientation(norvane_cad_face *face, const mesh2cad_class *klass)
{
    if (klass->orientation > 0) norvane_cad_face_set_orientation(face, 1);
    if (klass->orientation < 0) norvane_cad_face_set_orientation(face, -1);
}

// Step 7 of a face: the vertices taken on this face are corners again for
// the next one.
void release_pending(mesh2cad_context *context)
{
    // The list is null until mesh2cad_mark_pending first needs it, which is why both uses below
    // test it.
    int_array *list = context->pending_corners;
    for (int32_t i = 0; list && i < list->count; ++i) {
        uint32_t &flags = context->vertices[list->data[i]].flags;
        // Both bits change in one assignment: the vertex becomes a corner and stops being pending,
        // so point_at accepts it on the next face.
        if (flags & MESH2CAD_VERTEX_PENDING_CORNER) flags = (flags | MESH2CAD_VERTEX_CORNER) & ~MESH2CAD_VERTEX_PENDING_CORNER;
    }
    // Only the count is reset; the list itself is kept for the next face.
    if (list) list->count = 0;
}

bool wants_points(const mesh2cad_context *context)
{
    return context->wire_count != 0 || context->required_vertex_count != 0;
}

// A CAD point of the face at input vertex v when v is a corner not taken on
// this face yet.  0, -5.
int point_at(mesh2cad_context *context, norvane_cad_face *face, int32_t v, const double uv[2])
{
    mesh2cad_vertex *vertex = &context->vertices[v];
    // The two tests catch different cases. A vertex that already got a point here has lost its
    // corner bit, while an edge end marked by the face's edges may still have it but is pending.
    if (!(vertex->flags & MESH2CAD_VERTEX_CORNER) || (vertex->flags & MESH2CAD_VERTEX_PENDING_CORNER)) return 0;
    norvane_cad_point *point = norvane_cad_point_new(face, v, uv);
    if (!point) return -5;
    norvane_cad_point_set_tag(point, vertex->tag);
    // The corner bit is taken away only for the current face; release_pending gives it back
    // through the list filled on the next line.
    vertex->flags &= ~MESH2CAD_VERTEX_CORNER;
    return mesh2cad_mark_pending(context, v);
}

// The ids and corners of a polygonal face.
struct polygon {
    int32_t count = 0;
    int32_t vertices[kPolygonCorners] = {};
};

// The polygon of one required face, or of the two halves of a required
// quadrangle around their diagonal p1 - p2.
polygon face_polygon(const mesh2cad_context *context, int32_t face)
{
    polygon p;
    p.count = 3;
    // Corners of an input face are stored in v[1] to v[3], those of the polygon from 0.
    for (int k = 0; k < 3; ++k) p.vertices[k] = context->faces[face].v[k + 1];
    return p;
}

// Finds the corner of each half that the other lacks and puts the two on opposite sides of the
// diagonal. Halves (5,6,7) and (7,6,8) share 6 and 7, so p0 = 5, p1 = 6, p2 = 7, p3 = 8, and the
// polygon is 5, 6, 8, 7.
polygon quad_polygon(const mesh2cad_context *context, int32_t face, int32_t partner)
{
    const mesh2cad_face &f = context->faces[face], &g = context->faces[partner];
    const auto in_g = [&](int32_t v) { return g.v[1] == v || g.v[2] == v || g.v[3] == v; };
    int slot = 1;
    for (int k = 1; k <= 3; ++k)
        if (!in_g(f.v[k])) slot = k;
    // The remainders wrap around the corners 1 to 3: slot 3 gives p1 = v[1] and p2 = v[2], so the
    // order within the first half is kept.
    const int32_t p0 = f.v[slot], p1 = f.v[slot % 3 + 1], p2 = f.v[(slot + 1) % 3 + 1];
    int32_t p3 = 0;
    for (int k = 1; k <= 3 && !p3; ++k)
        if (g.v[k] != p1 && g.v[k] != p2) p3 = g.v[k];
    polygon p;
    p.count = 4;
    // p3 must stand between p1 and p2. In the order p0, p1, p2, p3 the diagonal would become a
    // side of the polygon.
    p.vertices[0] = p0, p.vertices[1] = p1, p.vertices[2] = p3, p.vertices[3] = p2;
    return p;
}

// Gathers all corner and side data first, then creates the face and sets its properties until one
// call fails. The tag comes from the owner face. After a failure the face is left in the model,
// which mesh2cad_create_cad deletes.
int make_polygon(mesh2cad_context *context, norvane_cad *cad, const mesh2cad_class *klass, int32_t owner,
                 const polygon &p)
{
    double coordinates[3 * kPolygonCorners];
    int32_t ids[kPolygonCorners], tags[kPolygonCorners], required[kPolygonCorners];
    int32_t edge_ids[kPolygonCorners], zeros[kPolygonCorners] = {};
    for (int k = 0; k < p.count; ++k) {
        // Side k runs from corner k to the next one, and the remainder closes the ring: for four
        // corners, side 3 joins corner 3 to corner 0.
        const int32_t v = p.vertices[k], w = p.vertices[(k + 1) % p.count];
        std::memcpy(coordinates + 3 * k, mesh2cad_point(context, v), 3 * sizeof(double));
        ids[k] = v;
        tags[k] = context->vertices[v].tag;
        required[k] = (context->vertices[v].flags & MESH2CAD_VERTEX_REQUIRED) ? 1 : 0;
        // Cleared first, so that a side for which the lookup sets no number has id 0.
        edge_ids[k] = 0;
        mesh2cad_edge_map_get(context->cad_edges, v, w, &edge_ids[k]);
    }
    norvane_cad_polygonal_face *face = norvane_cad_polygonal_face_new(cad, klass->id, p.count, coordinates);
    if (!face) return -5;
    int status = norvane_cad_polygonal_face_set_points_ids(face, ids);
    if (!status) status = norvane_cad_polygonal_face_set_points_tags(face, tags);
    if (!status) status = norvane_cad_polygonal_face_set_points_required_properties(face, required);
    if (!status) status = norvane_cad_polygonal_face_set_edges_ids(face, edge_ids);
    if (!status) status = norvane_cad_polygonal_face_set_edges_tags(face, zeros);
    if (!status) status = norvane_cad_polygonal_face_set_edges_required_properties(face, zeros);
    if (!status) status = norvane_cad_polygonal_face_set_tag(face, context->faces[owner].tag);
    return status;
}

// Steps 6 and 7 of a plane face, done as soon as the face exists: the face
// owns its record from then on, so that a failure later on frees it with
// the model.
int own_plane_record(norvane_cad_face *face)
{
    int status = norvane_cad_face_set_delete_function(face, norvane_free);
    if (status) return status;
    status = norvane_cad_face_set_clone_function(face, plane_surface_clone);
    // The caller frees the record itself after a failure. With the delete function still in place,
    // deleting the face would free it a first time.
    if (status) norvane_cad_face_set_delete_function(face, nullptr);
    return status;
}

// The same for a flat face: its layout passes from the class to the face,
// whose copies share it.
int hand_over_layout(norvane_cad_face *face, mesh2cad_class *klass)
{
    int status = norvane_cad_face_set_delete_function(face, flat_surface_delete_data);
    if (status) return status;
    status = norvane_cad_face_set_clone_function(face, flat_surface_clone_data);
    if (status) {
        // Takes the hook off again, so that deleting the face leaves the layout to the class,
        // which still owns it.
        norvane_cad_face_set_delete_function(face, nullptr);
        return status;
    }
    // Set only once both hooks are in place, so the flag never claims a hand-over that failed.
    klass->flags |= MESH2CAD_CLASS_FLAT_HANDED_OVER;
    return 0;
}

// The layout's vertex and edge maps of a flat class serve the class check
// and the face's edges and seams only: once the face is made they go (on a
// fine input they hold several copies of every input vertex and edge).
void release_layout_maps(mesh2cad_class *klass)
{
    multimap_free(klass->vertex_map);
    multimap_free(klass->edge_map);
    // The null pointers matter as much as the release: the edge code tests edge_map and treats a
    // class without one as having no copies and no seams.
    klass->vertex_map = klass->edge_map = nullptr;
}

// Step 2 of the driver for one owner face.
int create_class_face(mesh2cad_context *context, norvane_cad *cad, norvane_dcad *dcad, int32_t f)
{
    const mesh2cad_face *face = &context->faces[f];
    mesh2cad_class *klass = face->klass;
    // The number is used up before the kind is looked at, so a class of another kind takes one too
    // although no face is made for it.
    const int32_t n = ++context->cad_face_count;
    klass->cad_face_number = n;
    // Must come before the general plane case, which would otherwise turn a required face into an
    // ordinary plane face.
    if (klass->kind == MESH2CAD_CLASS_PLANE && (face->flags & MESH2CAD_FACE_REQUIRED))
        return mesh2cad_create_polygonal_face(context, cad, klass, f);
    // Plane faces get the negative of the running number as id and flat faces the positive one:
    // the third class gives -3 or 3.
    if (klass->kind == MESH2CAD_CLASS_PLANE) return mesh2cad_create_plane_face(context, cad, dcad, klass, -n, face->tag);
    if (klass->kind != MESH2CAD_CLASS_FLAT) return 0;
    // The status is kept rather than returned at once, so the maps are released after a failure as
    // well.
    const int status = mesh2cad_create_flat_face(context, cad, dcad, klass, n, face->tag);
    release_layout_maps(klass);
    return status;
}

int create_faces(mesh2cad_context *context, norvane_cad *cad, norvane_dcad *dcad)
{
    context->cad_face_count = 0;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        if (!face->klass) {
            if (mesh2cad_verbose(context, 100)) velkor_info(context->session, "No structured face found for face %i \n", f);
            continue;
        }
        // Several input faces can point to one class. Only the one with the owner flag creates the
        // CAD face, which keeps it from being made twice.
        if (!(face->flags & MESH2CAD_FACE_OWNS_CLASS)) continue;
        const int status = create_class_face(context, cad, dcad, f);
        if (status) return status;
    }
    return 0;
}

int create_wires(mesh2cad_context *context, norvane_cad *cad)
{
    if (context->free_vertex_count == 0 || context->wire_count < 1) return 0;
    // Wire ids continue after the entries of cad_edges: with 12 entries the first wire gets 13.
    // The seams of flat faces can add entries, so the count must be read after the faces are made.
    int32_t id = context->cad_edges ? context->cad_edges->table->count : 0;
    for (int32_t k = 1; k <= context->wire_count; ++k) {
        context->wires[k].cad_wire = ++id;
        const int status = mesh2cad_create_wire(context, cad, &context->wires[k]);
        if (status) return status;
    }
    return 0;
}

}  // namespace

// Evaluates u * U + v * V + d * N. With U, V, N along the x, y and z axes and d = 5, uv (2,3)
// gives (2,3,5). The first derivatives are U and V, the second ones 0. Outputs passed as null are
// skipped.
int plane_surface_eval(const double uv[2], double xyz_out[3], double xyz_u_out[3], double xyz_v_out[3],
                       double xyz_uu_out[3], double xyz_uv_out[3], double xyz_vv_out[3], void *surface)
{
    const plane_surface *p = static_cast<const plane_surface *>(surface);
    for (int i = 0; i < 3; ++i) {
        if (xyz_out) xyz_out[i] = uv[0] * p->U[i] + uv[1] * p->V[i] + p->d * p->N[i];
        if (xyz_u_out) xyz_u_out[i] = p->U[i];
        if (xyz_v_out) xyz_v_out[i] = p->V[i];
        if (xyz_uu_out) xyz_uu_out[i] = 0.0;
        if (xyz_uv_out) xyz_uv_out[i] = 0.0;
        if (xyz_vv_out) xyz_vv_out[i] = 0.0;
    }
    return 0;
}

// Makes a full copy, since every plane face frees its own record with norvane_free; a shared
// record would be freed twice. Returns null for a null input or when memory runs out.
void *plane_surface_clone(void *surface)
{
    if (!surface) return nullptr;
    auto *copy = nv_new_record<plane_surface>();
    if (copy) *copy = *static_cast<const plane_surface *>(surface);
    return copy;
}

// Puts v on the list that release_pending later walks. The flag keeps a vertex from being listed
// twice before that, so repeated calls cost nothing and return 0.
int mesh2cad_mark_pending(mesh2cad_context *context, int32_t v)
{
    uint32_t &flags = context->vertices[v].flags;
    if (flags & MESH2CAD_VERTEX_PENDING_CORNER) return 0;
    if (!context->pending_corners && !(context->pending_corners = int_array_new(kPendingListSize))) return -5;
    // The append comes before the flag is set: a flagged vertex that is not on the list would
    // never be released.
    if (!int_array_append(context->pending_corners, v)) return -5;
    flags |= MESH2CAD_VERTEX_PENDING_CORNER;
    return 0;
}

int mesh2cad_create_plane_points(mesh2cad_context *context, const mesh2cad_class *klass, norvane_cad_face *cad_face)
{
    // The faces of the class in face order.
    const int_hash *set = klass->faces;
    nv_scratch<int32_t> faces(static_cast<size_t>(set->count));
    if (!faces.ok()) return -5;
    // The keys of the set start at index 1. Sorting the copy makes the order of the points
    // independent of the order in which the set was filled.
    std::copy(set->keys + 1, set->keys + 1 + set->count, faces.data());
    std::sort(faces.data(), faces.data() + set->count);
    for (int32_t e = 0; e < set->count; ++e) {
        const mesh2cad_face *face = &context->faces[faces[static_cast<size_t>(e)]];
        for (int k = 1; k <= 3; ++k) {
            const double *p = mesh2cad_point(context, face->v[k]);
            // Projects the input point on the two plane axes, the counterpart of
            // plane_surface_eval for orthonormal axes.
            const double uv[2] = {vec3_dot(klass->U, p), vec3_dot(klass->V, p)};
            const int status = point_at(context, cad_face, face->v[k], uv);
            if (status) return status;
        }
    }
    return 0;
}

// A layout may hold several copies of one input vertex. Only the first copy that is still a corner
// makes a point: if layout vertices 4 and 9 both stand for input vertex 17, the point gets the uv
// of 4.
int mesh2cad_create_flat_points(mesh2cad_context *context, const mesh2cad_class *klass, norvane_cad_face *cad_face)
{
    if (klass->kind != MESH2CAD_CLASS_FLAT || !klass->flat) return 0;
    const flat_surface *s = klass->flat;
    for (int32_t j = 1; j <= s->vertex_count; ++j) {
        double uv[2];
        flat_vertex_uv(&s->vertices[j], uv);
        const int status = point_at(context, cad_face, s->vertices[j].input_vertex, uv);
        if (status) return status;
    }
    return 0;
}

// Copies the plane of the class into a record of its own, so the face does not depend on the class
// afterwards. Until own_plane_record succeeds this function must free the record; later failures
// leave it to the face.
int mesh2cad_create_plane_face(mesh2cad_context *context, norvane_cad *cad, norvane_dcad *dcad,
                               mesh2cad_class *klass, int32_t id, int32_t tag)
{
    auto *record = nv_new_record<plane_surface>();
    if (!record) return -5;
    std::memcpy(record->U, klass->U, sizeof record->U);
    std::memcpy(record->V, klass->V, sizeof record->V);
    std::memcpy(record->N, klass->N, sizeof record->N);
    record->d = klass->d;
    norvane_cad_face *face = norvane_cad_face_new(cad, id, plane_surface_eval, record);
    if (!face) {
        norvane_free(record);
        return -5;
    }
    int status = own_plane_record(face);
    if (status) {
        // The model does not free the record: the face leaves with it.
        norvane_cad_face_delete(face);
        norvane_free(record);
        return status;
    }
    norvane_cad_face_set_tag(face, tag);
    set_orientation(face, klass);
    status = mesh2cad_create_face_edges(context, dcad, face, klass);
    // The edges come first because they mark their ends as pending, which keeps the points from
    // repeating a vertex that already ends an edge.
    if (!status && wants_points(context)) status = mesh2cad_create_plane_points(context, klass, face);
    if (status) return status;
    release_pending(context);
    return 0;
}

// Unlike a plane face, it uses the layout of the class itself as the surface, without a copy.
// Returns -1 for a class that has none.
int mesh2cad_create_flat_face(mesh2cad_context *context, norvane_cad *cad, norvane_dcad *dcad,
                              mesh2cad_class *klass, int32_t id, int32_t tag)
{
    flat_surface *s = klass->flat;
    if (!s) return -1;
    flat_surface_reserve(klass, s->vertex_count, s->triangle_count);
    norvane_cad_face *face = norvane_cad_face_new(cad, id, flat_surface_eval, s);
    if (!face) return -5;
    int status = hand_over_layout(face, klass);
    if (status) {
        // The layout is not released here, since it still belongs to the class.
        norvane_cad_face_delete(face);
        return status;
    }
    norvane_cad_face_set_tag(face, tag);
    set_orientation(face, klass);
    // The surface answers before the edges are made: an edge of two points
    // takes its support positions from it.
    status = flat_surface_prepare(s);
    if (!status) status = mesh2cad_create_face_edges(context, dcad, face, klass);
    if (!status && wants_points(context)) status = mesh2cad_create_flat_points(context, klass, face);
    // From here on the layout belongs to the face, so deleting the model after a failure releases
    // it.
    if (status) return status;
    release_pending(context);
    return 0;
}

int mesh2cad_polygon_from_face(mesh2cad_context *context, norvane_cad *cad, mesh2cad_class *klass, int32_t face)
{
    return make_polygon(context, cad, klass, face, face_polygon(context, face));
}

int mesh2cad_polygon_from_quad(mesh2cad_context *context, norvane_cad *cad, mesh2cad_class *klass, int32_t face,
                               int32_t partner)
{
    // The tag is that of face; the tag of the partner is not used.
    return make_polygon(context, cad, klass, face, quad_polygon(context, face, partner));
}

int mesh2cad_create_polygonal_face(mesh2cad_context *context, norvane_cad *cad, mesh2cad_class *klass, int32_t face)
{
    int32_t partner = 0;
    // The partner must be a valid face number before it is used as an index. Otherwise the face is
    // made as a triangle by itself.
    if (context->quad_partner && int_map_find(context->quad_partner, face, &partner) && partner > 0 &&
        partner <= context->face_count)
        return mesh2cad_polygon_from_quad(context, cad, klass, face, partner);
    return mesh2cad_polygon_from_face(context, cad, klass, face);
}

// Both end vertices are marked pending, as the ends of face edges are, and their tags are passed
// on to the wire.
int mesh2cad_create_wire(mesh2cad_context *context, norvane_cad *cad, mesh2cad_wire *wire)
{
    norvane_cad_wire *w = norvane_cad_wire_new_newton1(cad, wire->cad_wire, wire->point_count, wire->points);
    // A wire of two points or more is refused only when memory runs out.
    if (!w) return -5;
    int status = norvane_cad_wire_set_extremities(w, wire->first_vertex, wire->last_vertex);
    if (status) return status;
    status = mesh2cad_mark_pending(context, wire->first_vertex);
    if (!status) status = mesh2cad_mark_pending(context, wire->last_vertex);
    if (!status) status = norvane_cad_wire_set_tag(w, wire->tag);
    if (!status)
        status = norvane_cad_wire_set_extremities_tag(w, context->vertices[wire->first_vertex].tag,
                                                      context->vertices[wire->last_vertex].tag);
    return status;
}

// Builds the faces and then the wires, and hands out both models only when everything succeeded.
// On failure both outputs stay null and whatever was built is deleted.
int mesh2cad_create_cad(mesh2cad_context *context, norvane_cad **cad_out, norvane_dcad **dcad_out)
{
    *cad_out = nullptr;
    *dcad_out = nullptr;
    norvane_cad *cad = norvane_cad_new(context->core);
    if (!cad) return -5;
    norvane_dcad *dcad = norvane_dcad_new(cad);
    if (!dcad) {
        norvane_cad_delete(cad);
        return -5;
    }
    norvane_cad_set_thread_safety(cad, 1);
    int_map_free(context->edge_first_vertex);
    int_map_free(context->edge_second_vertex);
    // The edge code creates these maps again when it finds null. Entries kept from an earlier run
    // would give the first handle of an edge number a coorientation relative to an old edge.
    context->edge_first_vertex = context->edge_second_vertex = nullptr;
    int status = create_faces(context, cad, dcad);
    if (!status) status = create_wires(context, cad);
    if (status) {
        // The discrete model was created on the CAD model, so it is deleted first.
        norvane_dcad_delete(dcad);
        norvane_cad_delete(cad);
        return status;
    }
    *cad_out = cad;
    *dcad_out = dcad;
    return 0;
}
