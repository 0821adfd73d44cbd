// The classification driver, its summary and the class dumps.
#include "common/clock.h"
#include "mesh2cad/mesh2cad_classes.h"
#include "mesh2cad/mesh2cad_classify.h"
#include "norvane/mesh.h"
#include "suite/nv_memory.h"

namespace {

// Tags of the line edges in a class dump.
constexpr int32_t kRidgeTag = 1;
constexpr int32_t kSoftRidgeTag = 10;
constexpr int32_t kAnisoRidgeTag = 8;
constexpr int32_t kFollowedLineTag = 4;

// Step 1: every face without a class, each class released once.
void release_classes(mesh2cad_context *context)
{
    // Faces are numbered from 1 and many of them can point at the same class. The free goes by the
    // owner flag, not by a non-null pointer, which would release a class once for each of its
    // faces.
    for (int32_t f = 1; f <= context->face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        if (face->flags & MESH2CAD_FACE_OWNS_CLASS) mesh2cad_class_free(face->klass);
    }
    // After the frees above, the members of a released class still hold its old pointer, so the
    // pass clears every face, owner or not. An owner flag left set would claim a class the face no
    // longer has.
    for (int32_t f = 1; f <= context->face_count; ++f) {
        mesh2cad_face *face = &context->faces[f];
        face->klass = nullptr;
        face->flags &= ~MESH2CAD_FACE_OWNS_CLASS;
        face->triangle = 0;
    }
    context->last_class_id = 0;
    context->plane_face_count = 0;
    context->single_face_plane_count = 0;
    context->cad_edge_count = 0;
}

// Faces and classes of one sort of the summary.
struct tally {
    int32_t classes = 0, faces = 0;
};

struct summary {
    tally plane, flat, single;
    int32_t unclassified = 0;
};

// Walks the faces rather than a list of classes: each face adds to the face count of its sort, and
// the owner face alone adds the class. A plane class of 5 faces thus gives 5 faces and 1 class.
summary count_classes(const mesh2cad_context *context)
{
    summary s;
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        const mesh2cad_class *k = face->klass;
        if (!k) {
            ++s.unclassified;
            continue;
        }
        tally *t = nullptr;
        // A class of any other kind leaves the pointer null, and its faces are counted nowhere,
        // not even as unclassified.
        if (k->kind == MESH2CAD_CLASS_FLAT) t = &s.flat;
        else if (k->kind == MESH2CAD_CLASS_PLANE) t = k->faces->count >= 2 ? &s.plane : &s.single;
        if (!t) continue;
        ++t->faces;
        if (face->flags & MESH2CAD_FACE_OWNS_CLASS) ++t->classes;
    }
    return s;
}

void report_summary(mesh2cad_context *context)
{
    if (!mesh2cad_verbose(context, 10)) return;
    const summary s = count_classes(context);
    velkor_session *session = context->session;
    velkor_info(session, " Mesh2CAD summary : \n");
    velkor_info(session, "   plane        : %i entities made of %i faces \n", s.plane.classes, s.plane.faces);
    velkor_info(session, "   flat         : %i entities made of %i faces \n", s.flat.classes, s.flat.faces);
    velkor_info(session, "   single plane : %i entities made of %i faces \n", s.single.classes, s.single.faces);
    velkor_info(session, "   unclassified : %i faces \n", s.unclassified);
}

// The session's record of the builder's step times, null without a session.
velkor_mesh2cad_times *times_of(mesh2cad_context *context)
{
    return context->session ? &context->session->mesh2cad_times : nullptr;
}

// The vertex graph serves the line following (the detection, and the flat
// class growth when a class follows a new line) and the wire corners only:
// once the wires are made it goes (on a fine input it holds every edge twice).
void release_vertex_graph(mesh2cad_context *context)
{
    multimap_free(context->vertex_graph);
    // The context outlives the graph, so the pointer must not be left on freed memory.
    context->vertex_graph = nullptr;
}

// Steps 3 to 8: the faces into classes, then the wires.  The plane
// classes' time goes to the session's record.
int make_classes(mesh2cad_context *context)
{
    const double since = nv_wall_clock_seconds();
    // From here the first non-zero status skips the remaining steps and is the one returned.
    // Required faces get their classes before the plane classes are made.
    int status = context->required_face_count > 0 ? mesh2cad_required_classes(context) : 0;
    if (!status) status = mesh2cad_plane_classes(context);
    // Recorded even when a step failed, and it includes the time of the required classes.
    // mesh2cad_classify later subtracts this value, so it must be set before that.
    if (velkor_mesh2cad_times *times = times_of(context)) times->plane_classes = nv_wall_clock_seconds() - since;
    if (!status) status = mesh2cad_number_groups(context);
    if (!status) status = mesh2cad_classify_flat(context);
    if (!status) status = mesh2cad_unclassified(context);
    if (!status && context->free_vertex_count > 0) status = mesh2cad_wires(context);
    // Runs whatever the status, so a failed step does not keep the graph in memory.
    release_vertex_graph(context);
    return status;
}

// Step 10: the negative element pass on every flat class.
int correct_flat_classes(mesh2cad_context *context)
{
    for (int32_t f = 1; f <= context->face_count; ++f) {
        const mesh2cad_face *face = &context->faces[f];
        // Going by the owner face corrects each class once, however many faces it has.
        if (!(face->flags & MESH2CAD_FACE_OWNS_CLASS) || !face->klass || face->klass->kind != MESH2CAD_CLASS_FLAT)
            continue;
        const int status = mesh2cad_correct_flat(context, face->klass);
        if (status) return status;
    }
    return 0;
}

bool of_kind(const mesh2cad_face *face, int32_t kind) { return face->klass && face->klass->kind == kind; }

// The line edges of a class dump: the ridges, soft ridges, aniso ridges and
// followed lines with their tags.
struct line_set {
    const pair_hash *edges;
    int32_t tag;
};

// Sums the four sets first because the mesh is given its edge count before any edge is filled in.
// An edge present in two sets is written twice, once under each tag.
int write_lines(const mesh2cad_context *context, norvane_mesh *mesh)
{
    const line_set sets[4] = {{context->ridges, kRidgeTag},
                              {context->soft_ridges, kSoftRidgeTag},
                              {context->aniso_ridges, kAnisoRidgeTag},
                              {context->followed_lines, kFollowedLineTag}};
    int32_t n = 0;
    for (const line_set &set : sets) n += set.edges ? set.edges->count : 0;
    // Without lines the mesh's edge count is never set.
    if (n == 0) return 0;
    int status = norvane_mesh_set_edge_count(mesh, n);
    int32_t id = 0;
    for (const line_set &set : sets)
        for (int32_t e = 1; set.edges && e <= set.edges->count && !status; ++e) {
            // The number runs on across the sets: with 3 ridges and 2 soft ridges, the soft ridges
            // become edges 4 and 5.
            ++id;
            // Pairs are numbered from 1, so pair e lies at entries 2e and 2e + 1, and the first
            // two entries are skipped.
            status = norvane_mesh_set_edge_vertices(mesh, id, set.edges->pairs + 2 * e);
            if (!status) status = norvane_mesh_set_edge_tag(mesh, id, set.tag);
        }
    return status;
}

// Tags each triangle with the rank of its class among the classes of this kind, counted from 1 in
// the order of their owner faces. Triangles come out grouped by class, so their numbers are not
// the face numbers of the context.
int write_class_triangles(const mesh2cad_context *context, int32_t kind, norvane_mesh *mesh)
{
    int32_t n = 0;
    for (int32_t f = 1; f <= context->face_count; ++f) n += of_kind(&context->faces[f], kind) ? 1 : 0;
    int status = norvane_mesh_set_triangle_count(mesh, n);
    int32_t id = 0, rank = 0;
    for (int32_t f = 1; f <= context->face_count && !status; ++f) {
        const mesh2cad_face *owner = &context->faces[f];
        if (!(owner->flags & MESH2CAD_FACE_OWNS_CLASS) || !of_kind(owner, kind)) continue;
        ++rank;
        const int_hash *set = owner->klass->faces;
        // The count n comes from the faces' class pointers, while this loop reads the class's own
        // face set. The bound on id keeps the writing within the declared count should the two
        // disagree.
        for (int32_t e = 1; e <= set->count && !status && id < n; ++e) {
            const mesh2cad_face *face = &context->faces[set->keys[e]];
            ++id;
            status = norvane_mesh_set_triangle_vertices(mesh, id, face->v + 1);
            if (!status) status = norvane_mesh_set_triangle_tag(mesh, id, rank);
        }
    }
    return status;
}

}  // namespace

int mesh2cad_write_class(mesh2cad_context *context, int32_t kind, const char *path)
{
    if (mesh2cad_verbose(context, 100)) velkor_info(context->session, " Writing class %i to %s \n", kind, path);
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context->core);
    if (!mesh) return -5;
    // All vertices are written, used by the kind or not, so the vertex numbers held by the lines
    // and faces stay valid in the dump.
    int status = norvane_mesh_set_vertex_count(mesh, context->vertex_count);
    for (int32_t v = 1; v <= context->vertex_count && !status; ++v)
        status = norvane_mesh_set_vertex_coordinates(mesh, v, context->vertices[v].xyz);
    if (!status) status = write_lines(context, mesh);
    if (!status) status = write_class_triangles(context, kind, mesh);
    if (!status) status = norvane_mesh_write_mesh(mesh, path);
    // Reached on success and failure alike once the mesh exists.
    norvane_mesh_delete(mesh);
    return status;
}

int mesh2cad_classify(mesh2cad_context *context)
{
    const double since = nv_wall_clock_seconds();
    release_classes(context);
    if (mesh2cad_verbose(context, 20)) velkor_info(context->session, "Creating classes\n");
    int status = make_classes(context);
    if (status) return status;
    if (mesh2cad_verbose(context, 20)) velkor_info(context->session, "finalizing classification\n");
    status = correct_flat_classes(context);
    if (status) return status;
    if (mesh2cad_verbose(context, 20)) velkor_info(context->session, "Analysing patches boundaries\n");
    status = mesh2cad_class_boundaries(context);
    // The total less the plane time, so it also covers the numbering of groups, the wires, the
    // correction and the boundaries: 10 s in all with 3 s for the planes gives 7 s. It is stored
    // before the status is tested, hence also when the boundaries fail, but not after an earlier
    // failure.
    if (velkor_mesh2cad_times *times = times_of(context))
        times->flat_classes = nv_wall_clock_seconds() - since - times->plane_classes;
    if (status) return status;
    report_summary(context);
    if (context->session && context->session->options.debug) {
        // The results of the dumps are ignored, so a dump that cannot be written does not fail the
        // classification.
        mesh2cad_write_class(context, MESH2CAD_CLASS_PLANE, "t/m0_plane.mesh");
        mesh2cad_write_class(context, MESH2CAD_CLASS_FLAT, "t/m0_flat.mesh");
    }
    return 0;
}
