// Plane classes: frames, required classes, plane class growth, single-face
// classes, and the parameter coordinates of an edge in a class.
#include <algorithm>
#include <cmath>

#include "common/geom.h"
#include "common/vec3.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_import.h"
#include "suite/nv_memory.h"

namespace {

// Larger values mean a worse triangle here: the seed loop passes over faces above
// kMesh2cadPlaneSeedShape, and growth absorbs an off-plane face only when it is above
// kMesh2cadPlaneAbsorbShape.
double face_quality(const mesh2cad_context *context, const mesh2cad_face *face)
{
    return triangle_quality_3d(mesh2cad_point(context, face->v[1]), mesh2cad_point(context, face->v[2]), mesh2cad_point(context, face->v[3]));
}

// Scales v to unit length in place. A zero vector, or one whose norm is not a number, fails the
// negated test and is left unchanged, so the caller must check the result before using v as a
// direction.
bool normalise(double v[3])
{
    const double n = vec3_norm(v);
    if (!(n > 0.0)) return false;
    for (int i = 0; i < 3; ++i) v[i] /= n;
    return true;
}

// Step 3 of the new plane class: the sign of the seed's area in the frame.
int32_t frame_orientation(const mesh2cad_context *context, const mesh2cad_class *klass, const mesh2cad_face *face)
{
    double u[3], v[3];
    for (int i = 0; i < 3; ++i) {
        u[i] = vec3_dot(klass->U, mesh2cad_point(context, face->v[i + 1]));
        v[i] = vec3_dot(klass->V, mesh2cad_point(context, face->v[i + 1]));
    }
    // Corners (0,0,0), (0,1,0), (1,0,0) have the normal (0,0,-1), for which the frame is U =
    // (1,0,0), V = (0,1,0). Then u = 0, 0, 1 and v = 0, 1, 0, the area is 0.5 * (0 - 1) = -0.5,
    // and the orientation becomes -1. When N has an x or y part, U x V points along N instead.
    const double area = 0.5 * ((u[1] - u[0]) * (v[2] - v[0]) - (u[2] - u[0]) * (v[1] - v[0]));
    const double area3d = triangle_area_3d(mesh2cad_point(context, face->v[1]), mesh2cad_point(context, face->v[2]),
                                           mesh2cad_point(context, face->v[3]));
    // A zero product counts as positive, so the result is 1 or -1 and never 0.
    return area * area3d < 0.0 ? -1 : 1;
}

// Marks the vertices of a required face as corners and enters its edges in
// the set of the edges of required faces.
int mark_required_face(mesh2cad_context *context, const mesh2cad_face *face, pair_hash *edges)
{
    for (int k = 1; k <= 3; ++k) {
        context->vertices[face->v[k]].flags |= MESH2CAD_VERTEX_CORNER;
        const int32_t pair[2] = {mesh2cad_edge_start(face, k), mesh2cad_edge_end(face, k)};
        if (!pair_hash_insert_unordered(edges, pair)) return -5;
    }
    return 0;
}

// Gives the class to the face and makes the face its owner.
void own_class(mesh2cad_face *face, mesh2cad_class *klass)
{
    face->klass = klass;
    face->flags |= MESH2CAD_FACE_OWNS_CLASS;
}

// One required face f without a class: its class, shared with the other
// half of its quadrangle.
int required_class(mesh2cad_context *context, int32_t f, pair_hash *edges)
{
    mesh2cad_face *face = &context->faces[f];
    int status = mark_required_face(context, face, edges);
    if (status != 0) return status;
    mesh2cad_class *klass = mesh2cad_new_plane_class(context, f);
    if (!klass) return -5;
    face->stamp = mesh2cad_next_stamp(context);
    // The face owns the class before the later steps that can fail, so after a -5 the class is
    // still reachable through its face.
    own_class(face, klass);
    int32_t partner = 0;
    // A face without a usable partner is a normal case and keeps a class of its own.
    if (!context->quad_partner || !int_map_find(context->quad_partner, f, &partner) || partner < 1 ||
        partner > context->face_count)
        return 0;
    mesh2cad_face *other = &context->faces[partner];
    // A partner that already has a class stays there; adding it here would put one face into two
    // classes.
    if (other->klass) return 0;
    // The other half is a required face of the same input quadrangle: its
    // vertex and its two outer edges belong to the class's face as well.
    other->klass = klass;
    if (!mesh2cad_class_add_face(klass, partner)) return -5;
    return mark_required_face(context, other, edges);
}

// The first neighbour of cur that the growing class may visit: across an
// edge that is no ridge, without a class, not yet visited by this attempt.
int32_t next_neighbour(const mesh2cad_context *context, int32_t cur, int32_t stamp)
{
    const mesh2cad_face *face = &context->faces[cur];
    for (int k = 1; k <= 3; ++k) {
        const int32_t g = face->adj[k];
        // Ridge flags are the borders of a region, so they must be filled in by
        // mesh2cad_mark_ridge_edges before any growth starts.
        if (g == 0 || face->ridge[k]) continue;
        const mesh2cad_face *other = &context->faces[g];
        // The stamp is compared with this attempt's value only, so a face visited by an earlier
        // attempt that failed can still be reached again.
        if (!other->klass && other->stamp != stamp) return g;
    }
    return 0;
}

// Steps 1.1 to 1.3 of the growth from seed f into the class: 1 when the
// region grew without meeting an off-plane face, 0 when the attempt failed,
// -5.
int grow_region(mesh2cad_context *context, int32_t f, mesh2cad_class *klass, int_array *stack)
{
    // A fresh stamp makes all marks of former attempts stale at once, with no clearing pass. The
    // marks stay behind after a failure, and mesh2cad_plane_classes then no longer tries those
    // faces as seeds.
    const int32_t stamp = mesh2cad_next_stamp(context);
    context->faces[f].stamp = stamp;
    stack->count = 0;
    if (!int_array_append(stack, f)) return -5;
    int32_t cur = f;
    for (;;) {
        const int32_t g = next_neighbour(context, cur, stamp);
        if (g) {
            mesh2cad_face *other = &context->faces[g];
            other->stamp = stamp;
            // A well-shaped face off the plane ends the whole attempt. A badly shaped one is
            // absorbed even though it is off the plane, so membership in a plane class does not
            // prove that the face passes mesh2cad_face_on_plane.
            if (!mesh2cad_face_on_plane(context, g, klass) && face_quality(context, other) <= kMesh2cadPlaneAbsorbShape)
                return 0;
            if (!mesh2cad_class_add_face(klass, g) || !int_array_append(stack, g)) return -5;
            cur = g;
            continue;
        }
        if (stack->count == 0) return 1;
        // The walk is depth first and the current face is itself on the stack. With a seed f and
        // one neighbour g the stack goes f; f, g; then g is popped and searched again, f is popped
        // and searched for other neighbours, and the empty stack ends the growth with 1.
        cur = stack->data[--stack->count];
    }
}

// Frees the work stack on every way out of mesh2cad_plane_classes, the error returns included.
struct stack_holder {
    int_array *stack;
    ~stack_holder() { int_array_free(stack); }
};

}  // namespace

// Builds an orthonormal frame from the corner order, with N along (p1 - p0) x (p2 - p0) and plane
// points satisfying N . p = d. Returns -1 for a triangle without a usable normal, such as three
// collinear points, and writes the outputs only on success.
int plane_frame_from_triangle(const double p0[3], const double p1[3], const double p2[3], double U_out[3],
                              double V_out[3], double N_out[3], double *d_out)
{
    double e1[3], e2[3], N[3];
    vec3_sub(p1, p0, e1);
    vec3_sub(p2, p0, e2);
    vec3_cross(e1, e2, N);
    if (!normalise(N)) return -1;
    double U[3], V[3];
    // U is N turned within the xy plane and V is perpendicular to both. For N = (1,0,0) this gives
    // U = (0,-1,0) and V = (0,0,-1). For a normal along z both formulas would give zero vectors,
    // hence the fixed axes in the other branch.
    if (N[0] != 0.0 || N[1] != 0.0) {
        U[0] = N[1];
        U[1] = -N[0];
        U[2] = 0.0;
        V[0] = N[2] * N[0];
        V[1] = N[2] * N[1];
        V[2] = -(N[0] * N[0] + N[1] * N[1]);
    } else {
        if (N[2] == 0.0) return -1;
        U[0] = 1.0;
        U[1] = 0.0;
        U[2] = 0.0;
        V[0] = 0.0;
        V[1] = 1.0;
        V[2] = 0.0;
    }
    if (!normalise(U) || !normalise(V)) return -1;
    for (int i = 0; i < 3; ++i) {
        U_out[i] = U[i];
        V_out[i] = V[i];
        N_out[i] = N[i];
    }
    *d_out = vec3_dot(N, p0);
    return 0;
}

// The caller receives a class that holds the face in its set, but the face does not point to it
// yet. Ids are taken from a running counter, so a class that is freed later leaves a gap in the
// numbering.
mesh2cad_class *mesh2cad_new_plane_class(mesh2cad_context *context, int32_t face_number)
{
    auto *klass = nv_new_record<mesh2cad_class>();
    if (!klass) return nullptr;
    klass->kind = MESH2CAD_CLASS_PLANE;
    klass->faces = int_hash_new(kMesh2cadPlaneFaceSetSize, kMesh2cadPlaneFaceSetSize);
    if (!klass->faces || !int_hash_insert(klass->faces, face_number)) {
        mesh2cad_class_free(klass);
        return nullptr;
    }
    klass->id = ++context->last_class_id;
    const mesh2cad_face *face = &context->faces[face_number];
    const double *p = mesh2cad_point(context, face->v[1]), *q = mesh2cad_point(context, face->v[2]), *r = mesh2cad_point(context, face->v[3]);
    // The three tries are cyclic shifts of the same corners, so they keep the direction of the
    // normal while starting the edge vectors from another corner. Only when all of them fail is
    // the class degenerate; it is still returned as a valid record, so callers have to look at its
    // kind.
    if (plane_frame_from_triangle(p, q, r, klass->U, klass->V, klass->N, &klass->d) != 0 &&
        plane_frame_from_triangle(q, r, p, klass->U, klass->V, klass->N, &klass->d) != 0 &&
        plane_frame_from_triangle(r, p, q, klass->U, klass->V, klass->N, &klass->d) != 0) {
        klass->kind = MESH2CAD_CLASS_DEGENERATE;
        return klass;
    }
    klass->orientation = frame_orientation(context, klass, face);
    return klass;
}

int mesh2cad_face_on_plane(const mesh2cad_context *context, int32_t face_number, const mesh2cad_class *klass)
{
    const mesh2cad_face *face = &context->faces[face_number];
    // The allowed distance grows with the diagonal, so scaling the whole model does not change
    // which faces count as planar.
    const double tolerance = kMesh2cadPlanarity * context->diagonal;
    // Only the first three vertices are tested, also for a face that has more.
    const int32_t n = std::min(mesh2cad_face_vertex_count(face), 3);
    for (int i = 1; i <= n; ++i)
        if (std::fabs(vec3_dot(klass->N, mesh2cad_point(context, face->v[i])) - klass->d) > tolerance) return 0;
    return 1;
}

// Counts a grown class and tells whether it is worth keeping. A class of one face returns 0 and is
// freed by mesh2cad_plane_classes; its face stays unclassified for later steps.
int mesh2cad_class_stats(mesh2cad_context *context, const mesh2cad_class *klass)
{
    const int32_t n = klass->faces ? klass->faces->count : 0;
    if (mesh2cad_verbose(context, 70))
        velkor_info(context->session, " Class : face count = %i area = %e (/%e)\n", n, -1.0, -1.0);
    if (n >= 2) {
        context->plane_face_count += n;
        if (mesh2cad_verbose(context, 30))
            velkor_info(context->session, " apc : %i / %i =  %lf %% || (%i) \n", context->plane_face_count,
                        context->face_count, 100.0 * context->plane_face_count / context->face_count,
                        context->single_face_plane_count);
        return 1;
    }
    ++context->single_face_plane_count;
    return 0;
}

int mesh2cad_required_classes(mesh2cad_context *context)
{
    if (context->required_face_count <= 0) return 0;
    // The edge set is sized by the faces: one required face gives 11, ten give 20.
    const int32_t size = std::max(context->required_face_count * 2, 11);
    pair_hash *edges = pair_hash_new(size, size);
    if (!edges) return -5;
    int status = 0;
    for (int32_t f = 1; f <= context->face_count && status == 0; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        // The class test skips the second half of a quadrangle that its first half has already
        // brought into a class.
        if ((face->flags & MESH2CAD_FACE_REQUIRED) && !face->klass && face->stamp < 1)
            status = required_class(context, f, edges);
    }
    if (status == 0) {
        // The final set is rebuilt at a size taken from the real number of edges; a lone triangle
        // with 3 edges gets max(3 / 2, 1) = 1. Entries count from 1, so pair e starts at pairs + 2
        // * e.
        const int32_t half = std::max(edges->count / 2, 1);
        hash_free(context->required_face_edges);
        context->required_face_edges = pair_hash_new(half, half);
        if (!context->required_face_edges) status = -5;
        for (int32_t e = 1; e <= edges->count && status == 0; ++e)
            if (!pair_hash_insert_unordered(context->required_face_edges, edges->pairs + 2 * e)) status = -5;
    }
    hash_free(edges);
    return status;
}

int mesh2cad_plane_classes(mesh2cad_context *context)
{
    // The starting capacity is one percent of the faces but at least 11: 5000 faces give 50, 500
    // give 11.
    stack_holder work{int_array_new(std::max(context->face_count / 100, 11))};
    if (!work.stack) return -5;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        if (face->klass || face->stamp > 0 || mesh2cad_face_vertex_count(face) != 3 ||
            face_quality(context, face) > kMesh2cadPlaneSeedShape)
            continue;
        mesh2cad_class *klass = mesh2cad_new_plane_class(context, f);
        if (!klass) return -5;
        const int grown = grow_region(context, f, klass, work.stack);
        if (grown < 0) {
            mesh2cad_class_free(klass);
            return grown;
        }
        // The statistics run only for a region that grew to its end, so failed attempts leave the
        // counters untouched.
        if (grown == 0 || !mesh2cad_class_stats(context, klass)) {
            mesh2cad_class_free(klass);
            continue;
        }
        // Faces receive their class only now, after success, so a failed attempt has no pointers
        // to take back. The set already contains the seed, which just needs the owner flag.
        for (int32_t e = 1; e <= klass->faces->count; ++e) context->faces[klass->faces->keys[e]].klass = klass;
        face->flags |= MESH2CAD_FACE_OWNS_CLASS;
    }
    return 0;
}

// Gives each face that is still without a class one of its own, plane or degenerate. It has to
// come after the growth, which skips every face that has a class.
int mesh2cad_unclassified(mesh2cad_context *context)
{
    for (int32_t f = 1; f <= context->face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        if (face->klass) continue;
        mesh2cad_class *klass = mesh2cad_new_plane_class(context, f);
        if (!klass) return -5;
        own_class(face, klass);
        if (klass->kind != MESH2CAD_CLASS_DEGENERATE || !mesh2cad_verbose(context, 0)) continue;
        const int32_t n = mesh2cad_face_vertex_count(face);
        if (n == 3)
            velkor_info(context->session, " Unable to classify face %i (%i %i %i)\n", f, face->v[1], face->v[2],
                        face->v[3]);
        else
            velkor_info(context->session, " Unable to classify face %i (%i vertices)\n", f, n);
    }
    return 0;
}

// The outputs stay untouched when the class is of another kind or does not know the edge, so the
// caller must preset them if that can happen. The ids are mesh vertex numbers in a plane class and
// layout vertex numbers in a flat one.
void mesh2cad_edge_uv(const mesh2cad_context *context, const mesh2cad_class *klass, int32_t a, int32_t b,
                      double uv_a_out[2], double uv_b_out[2], int32_t *id_a_out, int32_t *id_b_out)
{
    if (klass->kind == MESH2CAD_CLASS_PLANE) {
        uv_a_out[0] = vec3_dot(klass->U, mesh2cad_point(context, a));
        uv_a_out[1] = vec3_dot(klass->V, mesh2cad_point(context, a));
        uv_b_out[0] = vec3_dot(klass->U, mesh2cad_point(context, b));
        uv_b_out[1] = vec3_dot(klass->V, mesh2cad_point(context, b));
        if (id_a_out) *id_a_out = a;
        if (id_b_out) *id_b_out = b;
        return;
    }
    if (klass->kind != MESH2CAD_CLASS_FLAT || !klass->edge_map || !klass->flat) return;
    const multimap *map = klass->edge_map;
    const int32_t key[2] = {a, b};
    const int32_t row = pair_hash_find_unordered(map->edge_keys, key);
    int32_t *value = nullptr;
    if (!row || !multimap_get(map, row, 1, &value)) return;
    // The key is found in either direction, but the stored pair follows the direction of the key.
    // With key (7, 3) holding (12, 15), a query a = 3, b = 7 swaps them and yields 15 for a and 12
    // for b.
    const bool same_way = map->edge_keys->pairs[2 * row] == a;
    const int32_t s = same_way ? value[0] : value[1];
    const int32_t t = same_way ? value[1] : value[0];
    const flat_surface_vertex *vs = &klass->flat->vertices[s], *vt = &klass->flat->vertices[t];
    uv_a_out[0] = vs->u;
    uv_a_out[1] = vs->v;
    uv_b_out[0] = vt->u;
    uv_b_out[1] = vt->v;
    if (id_a_out) *id_a_out = s;
    if (id_b_out) *id_b_out = t;
}
