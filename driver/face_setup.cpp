// The per-face work of the patch mesher face stage: boundary, session set-up,
// boundary export, import of the result, one face on the calling thread.
#include "driver/face_setup.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver/face_stage.h"
#include "driver/line_sizes.h"
#include "norvane/alloc.h"
#include "process/process_names.h"
#include "sizing/face_size.h"
#include "sizing/size_mesh.h"

namespace {

tarnel_process *process_of(const process_face *face) { return face->cad_model->process; }

// Declared apart from its definition because GCC does not accept a trailing attribute on a
// function definition. The attribute has the compiler check the arguments from the fourth on
// against the format, the third.
int set_option(patch_mesher_session *session, const char *key, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

int set_option(patch_mesher_session *session, const char *key, const char *format, ...)
{
    char value[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(value, sizeof value, format, args);
    va_end(args);
    // vsnprintf returns the length it needed, so a value of 64 characters or more is refused here
    // instead of reaching the mesher cut short.
    if (n < 0 || n >= static_cast<int>(sizeof value)) return -1;
    return patch_mesher_set_option(session, key, value);
}

// Appends one vertex (model node, uv) to the face's node list and store;
// room was reserved by the caller.
void append_vertex(process_face *face, int32_t node, const double uv[2])
{
    face_mesh_store &store = face->mesh_store;
    face->node_indices[face->node_index_count++] = node;
    store.nodes[2 * store.node_count] = uv[0];
    store.nodes[2 * store.node_count + 1] = uv[1];
    ++store.node_count;
}

// Each node takes three values in parameters and its uv is the second and third of them, hence the
// + 1: node 2 has its uv at positions 7 and 8.
const double *line_uv(const process_face_edge *use, int32_t k) { return use->dcm_data->parameters + 3 * k + 1; }

// The size data of a boundary vertex, as the patch mesher takes it: the
// isotropic size in the first value, or the nine values of a size record.
int vertex_size_data(const process_face *face, const double uv[2], const double xyz[3], int32_t node,
                     bool aniso, double data[9])
{
    const tarnel_process_cad *model = face->cad_model;
    // The first pass evaluates the sizes; later ones take the graded ones.
    const bool evaluate = process_of(face)->pass <= 1;
    std::memset(data, 0, 9 * sizeof(double));
    if (!aniso) {
        double h = 0.0;
        if (evaluate) {
            const int status = face_size_at(face, uv, xyz, &h);
            if (status) return status;
        } else {
            // In the isotropic case the size is stored as the first float of the node's record, so
            // the record is read as floats and not through its members.
            h = reinterpret_cast<const float *>(&model->node_sizes[node])[0];
        }
        data[0] = h;
        return 0;
    }
    aniso_size record;
    if (evaluate) {
        int from_sources = 0;
        const int status = face_metric_at(face, uv, xyz, &from_sources, &record);
        if (status) return status;
    } else {
        record = model->node_sizes[node];
    }
    const float *f = reinterpret_cast<const float *>(&record);
    // The nine floats are widened one by one, because the mesher takes doubles and a plain memory
    // copy would not convert them.
    for (int i = 0; i < 9; ++i) data[i] = f[i];
    return 0;
}

}  // namespace

int32_t face_position_table_add(int_value_index *table, int32_t key, int32_t value)
{
    return int_value_index_set(table, &key, &value);
}

// Rebuilds the face's store from its edges and points, discarding any earlier mesh. Afterwards
// entry i of node_indices and vertex i of the store describe the same vertex, which the export and
// the import depend on.
int face_prepare_boundary(process_face *face)
{
    if (!face) return -1;
    // An upper bound, since a node shared by two edges is counted for both: four edges of 5 nodes
    // in a closed loop give 20 for 16 distinct vertices. append_vertex checks no capacity and
    // relies on this.
    int32_t n = face->point_count;
    for (int32_t p = 0; p < face->edge_count; ++p) n += face->edges[p]->node_count;

    // A fresh store, node list and end-point table.
    face_mesh_store &store = face->mesh_store;
    norvane_free(store.nodes);
    norvane_free(store.elements);
    // Clearing the whole record drops the freed pointers and sets the counts to zero before the
    // reservation below.
    std::memset(&store, 0, sizeof store);
    const int32_t previous = face->node_index_count;
    face_int_array_resize(face, 0);
    int status = face_int_array_reserve(face, previous + n);
    if (!status) status = face_mesh_reserve(&store, n, 0);
    if (status) return status;
    pair_map_free(face->end_points);
    // Two slots for each edge, one per end, and at least one so that a face without edges still
    // gets a table.
    const int32_t slots = 2 * face->edge_count > 1 ? 2 * face->edge_count : 1;
    face->end_points = int_value_index_new(slots, slots);
    if (!face->end_points) return -5;

    // Restarts the list together with the store's zero node count, so that append_vertex advances
    // both in step.
    face->node_index_count = 0;
    // Each node where its number is new: the numbers run 0, 1, ...
    status = face_number_boundary(face, face->end_points, true,
                                  [&](int32_t p, int32_t k, int32_t, int32_t number) {
                                      const process_face_edge *use = face->edges[p];
                                      // A number equal to the current count is a first visit; a
                                      // smaller one is a vertex already stored. For the numbers 0,
                                      // 1, 2, 0 the last visit appends nothing, which closes the
                                      // loop on vertex 0.
                                      if (number == store.node_count)
                                          append_vertex(face, use->node_indices[k], line_uv(use, k));
                                      return 0;
                                  });
    if (status) return status;
    // Taken before the face points are added, so the count covers the edge vertices alone;
    // first_new and the import add the embedded count to it.
    store.boundary_node_count = store.node_count;
    for (int32_t k = 0; k < face->point_count; ++k) {
        const process_face_point *point = face->points[k];
        append_vertex(face, point->vertex_index, point->uv);
        ++store.embedded_node_count;
    }
    return 0;
}

// The process's own callback comes first and the context's is the fallback; with neither, the
// message is dropped and 0 returned. The lock, when there is one, lets one thread at a time into
// the callback, and being recursive it lets a callback that sends another message on the same
// thread take it again.
int face_session_message(norvane_message *message, void *user_data)
{
    tarnel_process *process = static_cast<tarnel_process *>(user_data);
    if (!process) return 0;
    norvane_message_callback callback = process->message_callback;
    void *data = process->message_user_data;
    if (!callback && process->context) norvane_context_get_message_callback(process->context, &callback, &data);
    if (!callback) return 0;
    if (!process->message_lock) return callback(message, data);
    std::lock_guard<std::recursive_mutex> hold(*process->message_lock);
    return callback(message, data);
}

// Hands the prepared boundary to the session, vertices first and then segments, each preceded by
// its count. face_prepare_boundary must have run, and the model must already hold the nodes'
// coordinates, and in later passes their graded sizes.
int patch_mesher_export_boundary(process_face *face, patch_mesher_session *session)
{
    if (!face || !session || !session->boundary) return -1;
    const tarnel_process_cad *model = face->cad_model;
    const face_mesh_store &store = face->mesh_store;
    const bool aniso = (process_of(face)->params->param_options & PROCESS_PARAM_ANISOTROPIC) != 0;

    const int32_t n = store.node_count;
    int status = patch_mesher_set_boundary_vertex_count(session, n);
    if (status) return status;
    // The session numbers its vertices from 1 while the store and the model count from 0, hence i
    // - 1 on the reading side and node + 1 for the model node passed along.
    for (int32_t i = 1; i <= n; ++i) {
        const int32_t node = face->node_indices[i - 1];
        const double *uv = store.nodes + 2 * (i - 1);
        const double *xyz = model->node_coordinates + 3 * node;
        if ((status = patch_mesher_set_boundary_vertex(session, i, uv, xyz, node + 1))) return status;
        double data[9];
        if ((status = vertex_size_data(face, uv, xyz, node, aniso, data))) return status;
        if ((status = patch_mesher_set_boundary_vertex_data(session->boundary, i, data))) return status;
    }

    int32_t m = 0;
    for (int32_t p = 0; p < face->edge_count; ++p)
        if (face->edges[p]->node_count > 1) m += face->edges[p]->node_count - 1;
    if ((status = patch_mesher_set_boundary_edge_count(session, m))) return status;

    int32_t j = 0;
    return face_for_each_boundary_segment(face, [&](int32_t a, int32_t b, const process_face_edge *use) {
        // A segment whose two ends got the same vertex number has no length and cannot bound a
        // domain, so it is reported with the face's id and the export fails.
        if (a == b) {
            tarnel_process_messagef(process_of(face), 0, "Wrong CAD specifications for face %d\n", face->id);
            return -1;
        }
        const uint32_t flags = (use->flags & PROCESS_EDGE_INTERNAL) ? PATCH_BOUNDARY_EDGE_INTERNAL : 0u;
        // The counter is raised before use, so segments are numbered from 1 in visiting order; a +
        // 1 and b + 1 match the vertex numbers set above.
        return patch_mesher_set_boundary_edge(session, ++j, a + 1, b + 1, flags, use->id);
    });
}

// Fills the session for one face, in five steps, and stops at the first non-zero status. It does
// not release the session on failure; patch_mesh_face, which created it, does so on every path.
int patch_mesher_face_setup(process_face *face, patch_mesher_session *session)
{
    if (!session) return -1;
    if (!face) return -1;
    tarnel_process *process = process_of(face);
    const tarnel_process_params *P = process->params;

    // 1. Callbacks: messages through the session's lock, interrupts as given.
    session->message = face_session_message;
    // face_session_message casts its user data back to the process, so this must be the process
    // and not the face.
    session->message_data = process;
    if (process->interrupt_callback) {
        session->interrupt = face_session_interrupt;
        session->interrupt_data = process;
    }
    // The context's interrupt callback is asked for only when none is installed yet, so the
    // process's own one takes precedence.
    if (!session->interrupt && process->context)
        norvane_context_get_interrupt_callback(process->context, &session->interrupt, &session->interrupt_data);

    // 2. The surface.
    int status = norvane_cad_face_get_surf(face->face, &session->surface, &session->surface_data);
    if (status) return status;

    // 3. The uv box: that of the size mesh, whose sizes the mesher then reads
    // (a later pass), else the parametric range of the surface.
    double urange[2], vrange[2];
    if (face->mesh) {
        double lo[2], hi[2];
        if ((status = patch_background_sizes(face->mesh, lo, hi))) return status;
        if ((status = patch_mesher_set_option(session, "discrete", "1"))) return status;
        // lo and hi are corners (u, v), whereas the ranges are per direction, so the values are
        // regrouped: lo (0, 1) and hi (2, 5) become u from 0 to 2 and v from 1 to 5.
        urange[0] = lo[0], urange[1] = hi[0], vrange[0] = lo[1], vrange[1] = hi[1];
    } else if ((status = norvane_cad_face_get_surface_parametric_range(face->face, urange, vrange))) {
        return status;
    }
    session->umin = urange[0];
    session->vmin = vrange[0];
    session->umax = urange[1];
    session->vmax = vrange[1];

    // 4. The size function, with the face as its user data.
    const bool aniso = (P->param_options & PROCESS_PARAM_ANISOTROPIC) != 0;
    if (aniso) {
        // The callback and the flag are set together, so that the session expects metrics exactly
        // when the callback chosen is the anisotropic one.
        session->size_function = patch_size_callback_aniso;
        session->options |= PATCH_SESSION_ANISOTROPIC;
    } else {
        session->size_function = patch_size_callback_iso;
    }
    session->size_data = face;

    // 5. Options; reals at full precision.
    if ((status = set_option(session, "respect_chordal_error", "%i", P->force_chordal_error))) return status;
    if ((status = set_option(session, "max_size", "%.17g", P->forced_max_size))) return status;
    // The export reads the coordinates and sizes of the boundary nodes, so its failure may come
    // from a size evaluation as well as from the session; the message adds the face's name for the
    // user.
    if ((status = patch_mesher_export_boundary(face, session))) {
        const process_name name = process_face_name(face->cad_model, face);
        tarnel_process_messagef(process, 0, "Problem while exporting the boundary mesh of face %s\n", name.text);
        return status;
    }
    if (!std::strcmp(face->element_type, "q1.0")) {
        if ((status = patch_mesher_set_option(session, "element_generation", "quad_dominant"))) return status;
        if ((status = set_option(session, "quadrilateral_equiangle_skew", "%.17g", P->quadrilateral_equiangle_skew)))
            return status;
    }
    // The option is sent only to switch optimisation off; otherwise the session keeps the setting
    // it already has.
    if (!(process->options & PROCESS_OPTIMISATION) && (status = patch_mesher_set_option(session, "optimise", "0")))
        return status;
    if ((process->options & PROCESS_TIGHT_UV_MODE) &&
        (status = patch_mesher_set_option(session, "tight_uv_mode", "1")))
        return status;
    if ((face->flags & PROCESS_FACE_SEAM) && (status = patch_mesher_set_option(session, "has_periodicity", "1")))
        return status;
    if ((status = set_option(session, "du2", "%.17g", face->mean_su2))) return status;
    if ((status = set_option(session, "dv2", "%.17g", face->mean_sv2))) return status;
    const double r = P->anisotropic_ratio;
    // A ratio of 0 must not reach the division, and 1 is its own inverse and is not sent. A ratio
    // of 4 is passed as 0.250000.
    if (aniso && r != 0.0 && r != 1.0 && (status = set_option(session, "anisotropic_ratio", "%f", 1.0 / r)))
        return status;
    return 0;
}

// Copies the session's output into the store: first a pass that checks and counts, then the
// vertices, then the elements. The session's vertices are ordered as four box corners, the
// vertices handed over, and the new ones; the store puts the corners last.
int patch_mesher_import_face(process_face *face, patch_mesher_session *session)
{
    if (!face || !session || !session->output) return -1;
    const patch_output *out = session->output;
    face_mesh_store &store = face->mesh_store;
    const int32_t nO = out->nv;
    const int32_t handed = store.boundary_node_count + store.embedded_node_count;
    // What remains after the vertices handed over and the four corners is new: 30 output vertices
    // with 16 handed over leave 10.
    const int32_t k = nO - handed - 4;
    // The store must still hold just what was exported. A store that has already received new
    // vertices is refused, as a second import would append them again.
    if (k < 0 || store.node_count != handed) return -1;

    // Elements kept: triangles with three different vertices, quadrangles.
    auto kept = [](const patch_output_element &e) {
        return e.nodes != 3 || (e.v[0] != e.v[1] && e.v[1] != e.v[2] && e.v[0] != e.v[2]);
    };
    int32_t inside = 0, outside = 0;
    // The counts size the reservation and split the element array. Vertex numbers are checked here
    // too, so a bad one is refused before the store is touched.
    for (int32_t e = 0; e < out->ne; ++e) {
        const patch_output_element &el = out->elements[e];
        if (!kept(el)) continue;
        for (int i = 0; i < (el.nodes == 3 ? 3 : 4); ++i)
            if (el.v[i] < 1 || el.v[i] > nO) return -1;
        if (el.flags & PATCH_OUTPUT_OUTSIDE)
            ++outside;
        else
            ++inside;
    }
    // A face with a boundary and nothing inside it is not meshed: its loops
    // enclose no domain (an open boundary, or loops running the wrong way).
    if (inside == 0 && face->edge_count > 0) return -1;
    int status = face_int_array_reserve(face, k);
    // The node room includes the four corners, although they are never added to node_count.
    if (!status) status = face_mesh_reserve(&store, k + 4, inside + outside);
    if (status) return status;

    // New vertices, then the four corners after them, uncounted.
    for (int32_t v = 4 + handed; v < nO; ++v) {
        const patch_output_vertex &o = out->vertices[v];
        store.nodes[2 * store.node_count] = o.u;
        store.nodes[2 * store.node_count + 1] = o.v;
        ++store.node_count;
    }
    for (int32_t c = 0; c < 4; ++c) {
        store.nodes[2 * (store.node_count + c)] = out->vertices[c].u;
        store.nodes[2 * (store.node_count + c) + 1] = out->vertices[c].v;
    }
    // The list now covers the new vertices, but their entries hold no model node yet;
    // face_node_xyz_sizes fills them in.
    face->node_index_count = store.node_count;

    // Two cursors sort the elements in a single pass: with 5 inside and 3 outside, the inside ones
    // take records 0 to 4 and the outside ones 5 to 7. kept_element_count can then name the inside
    // ones as a prefix.
    int32_t front = 0, back = inside;
    for (int32_t e = 0; e < out->ne; ++e) {
        const patch_output_element &el = out->elements[e];
        if (!kept(el)) continue;
        const bool is_inside = !(el.flags & PATCH_OUTPUT_OUTSIDE);
        // A record is six integers: the vertex count, four vertex numbers, and 1 for inside or 0
        // for outside.
        int32_t *record = store.elements + 6 * (is_inside ? front++ : back++);
        const int nodes = el.nodes == 3 ? 3 : 4;
        record[0] = nodes;
        for (int i = 0; i < 4; ++i) {
            const int32_t v = i < nodes ? el.v[i] : 0;
            // Moves the corners from the front to the back while numbers stay 1-based. With nO =
            // 30, vertex 5 becomes 1 and 30 becomes 26, while corners 1 to 4 become 27 to 30,
            // matching the places written above. A triangle's fourth number is 0.
            record[1 + i] = v == 0 ? 0 : (v > 4 ? v - 4 : v - 4 + nO);
        }
        record[5] = is_inside ? 1 : 0;
    }
    store.element_count = inside + outside;
    store.kept_element_count = inside;
    return 0;
}

// Runs one face from session creation to import, each step only if the one before returned 0. The
// boundary must have been prepared by face_prepare_boundary.
int patch_mesh_face(process_face *face)
{
    if (!face) return -1;
    tarnel_process *process = process_of(face);
    patch_mesher_session *session = patch_mesher_session_new(process->context);
    if (!session) return -5;
    int status = patch_mesher_face_setup(face, session);
    if (!status) status = patch_mesher_run(session);
    if (!status) status = patch_mesher_import_face(face, session);
    // Released whatever the status, but only after the run, because the set-up takes the uv box
    // and the sizes from this mesh.
    face_size_mesh_release(face);
    // The session is removed from the context before it is deleted, so that the context does not
    // keep a pointer to freed memory.
    if (process->context) norvane_context_delete_attached_object(process->context, session);
    patch_mesher_session_delete(session);
    return status;
}
