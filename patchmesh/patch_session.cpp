// The patch mesher's session: creation on a core context, defaults, options
// and the boundary input and output records.
#include <cstdio>
#include <cstring>

#include "norvane/alloc.h"
#include "patchmesh/patch_mesher.h"
#include "suite/nv_memory.h"

// Holds one meshing job between calls: its options, the boundary record that the setters fill and
// the output record that a run leaves. The session owns both records. The count setters allocate
// the arrays, so they must come before the vertex, data and edge setters. A run frees the boundary
// once it has copied it, and calling the defaults again then creates a new record. Setters return
// 0 on success, -1 for input they refuse and -5 when memory runs out.
void patch_mesher_session_defaults(patch_mesher_session *session)
{
    session->discrete = 0;
    session->umin = -1e30;
    session->vmin = -1e30;
    session->umax = 1e30;
    session->vmax = 1e30;
    session->du2 = session->dv2 = 0.0;
    // Zero means not set for this value and for max_size: run_stages copies them into the mesh
    // only when they are nonzero.
    session->respect_chordal_error = 0.0;
    session->max_size = 0.0;
    std::snprintf(session->element_generation, sizeof(session->element_generation), "%s", "triangle");
    session->anisotropic_ratio = 1.0;
    session->quadrilateral_equiangle_skew = 0.0;
    session->options = PATCH_SESSION_OPTIMISE;
    // An existing boundary record is kept with its contents, so a second call resets the options
    // but not the input. If the allocation fails the pointer stays null, which
    // patch_mesher_session_new checks.
    if (!session->boundary) session->boundary = nv_new_record<patch_boundary_input>();
}

// Sends an information line through the session's message callback (none
// without a callback or a context).
static void send_line(const patch_mesher_session *session, const char *text)
{
    if (!session || !session->message || !session->context) return;
    norvane_message *message = norvane_message_new(session->context, 0, text, "TarNel");
    if (!message) return;
    session->message(message, session->message_data);
    // The message exists only for the duration of the callback, so a receiver that needs it later
    // must copy what it needs.
    norvane_message_delete(message);
}

static void session_delete_function(void *object)
{
    patch_mesher_session_delete(static_cast<patch_mesher_session *>(object));
}

// A null context is accepted: the session then has no callbacks from here and no owner, and the
// caller must delete it.
patch_mesher_session *patch_mesher_session_new(norvane_context *context)
{
    patch_mesher_session *session = nv_new_record<patch_mesher_session>();
    if (!session) return nullptr;
    session->context = context;
    patch_mesher_session_defaults(session);
    // Without its boundary record the session could take no face.
    if (!session->boundary) {
        patch_mesher_session_delete(session);
        return nullptr;
    }
    if (context) {
        // The callbacks are fetched once, before the session is attached, and run_stages hands
        // these copies to the mesh.
        norvane_context_get_interrupt_callback(context, &session->interrupt, &session->interrupt_data);
        norvane_context_get_message_callback(context, &session->message, &session->message_data);
        if (norvane_context_attach_object(context, session, session_delete_function)) {
            patch_mesher_session_delete(session);
            return nullptr;
        }
    }
    return session;
}

// Frees the arrays along with the record but cannot clear the caller's pointer. Whoever keeps the
// session alive must null session->boundary afterwards, as run_stages does.
void patch_mesher_boundary_free(patch_boundary_input *boundary)
{
    if (!boundary) return;
    norvane_free(boundary->vertices);
    norvane_free(boundary->data);
    norvane_free(boundary->edges);
    norvane_free(boundary);
}

void patch_mesher_output_free(patch_output *output)
{
    if (!output) return;
    norvane_free(output->vertices);
    norvane_free(output->data);
    norvane_free(output->elements);
    norvane_free(output);
}

void patch_mesher_session_delete(patch_mesher_session *session)
{
    if (!session) return;
    // A context that deletes its attachments has already ended this one;
    // deleting by hand ends it here, so that the context does not delete the
    // session again.
    if (session->context) norvane_context_detach_object(session->context, session);
    // Either record may be null here, the boundary after a run and the output before one; both
    // free functions accept that.
    patch_mesher_boundary_free(session->boundary);
    patch_mesher_output_free(session->output);
    norvane_free(session);
}

namespace {

// 1 on, 0 off, -1 not a boolean word.
int boolean_word(const char *value)
{
    // The match is exact and case-sensitive, so "Yes" or "on" gives -1 rather than 0.
    if (!value) return -1;
    if (!std::strcmp(value, "yes") || !std::strcmp(value, "1") || !std::strcmp(value, "true")) return 1;
    if (!std::strcmp(value, "no") || !std::strcmp(value, "0") || !std::strcmp(value, "false")) return 0;
    return -1;
}

// Writes the result only after a successful conversion, so a refused value leaves the option as it
// was. Only the leading number is read: "0.5x" gives 0.5. No range is checked.
int read_real(const char *value, double *out)
{
    double x;
    if (!value || std::sscanf(value, "%lf", &x) != 1) return -1;
    *out = x;
    return 0;
}

int set_bit(uint32_t *options, uint32_t bit, const char *value)
{
    const int on = boolean_word(value);
    // A word that is not boolean returns before the mask is touched, so the option keeps its
    // earlier state.
    if (on < 0) return -1;
    *options = on ? (*options | bit) : (*options & ~bit);
    return 0;
}

}  // namespace

int patch_mesher_set_option(patch_mesher_session *session, const char *key, const char *value)
{
    if (!session || !key) return -1;
    if (!std::strcmp(key, "discrete")) {
        const int on = boolean_word(value);
        if (on < 0) return -1;
        session->discrete = on;
        return 0;
    }
    if (!std::strcmp(key, "optimise")) return set_bit(&session->options, PATCH_SESSION_OPTIMISE, value);
    if (!std::strcmp(key, "anisotropic_ratio")) return read_real(value, &session->anisotropic_ratio);
    if (!std::strcmp(key, "du2")) return read_real(value, &session->du2);
    if (!std::strcmp(key, "dv2")) return read_real(value, &session->dv2);
    if (!std::strcmp(key, "tight_uv_mode")) return set_bit(&session->options, PATCH_SESSION_TIGHT_UV, value);
    if (!std::strcmp(key, "has_periodicity"))
        return set_bit(&session->options, PATCH_SESSION_HAS_PERIODICITY, value);
    if (!std::strcmp(key, "element_generation")) {
        // run_stages treats every name other than "triangle" as quad-dominant, so unknown names
        // are refused here.
        if (!value || (std::strcmp(value, "triangle") && std::strcmp(value, "quad_dominant"))) return -1;
        std::snprintf(session->element_generation, sizeof(session->element_generation), "%s", value);
        return 0;
    }
    if (!std::strcmp(key, "quadrilateral_equiangle_skew"))
        return read_real(value, &session->quadrilateral_equiangle_skew);
    if (!std::strcmp(key, "respect_chordal_error")) return read_real(value, &session->respect_chordal_error);
    if (!std::strcmp(key, "max_size")) return read_real(value, &session->max_size);
    // An unknown key is ignored and still reports success.
    return 0;
}

int patch_mesher_set_boundary_vertex_count(patch_mesher_session *session, int32_t nb)
{
    if (nb <= 0) {
        send_line(session, "Invalid input boundary mesh\n");
        return -1;
    }
    // The count can be set once per boundary record; a second call finds the vertices and returns
    // -1.
    if (!session || !session->boundary || session->boundary->vertices) return -1;
    patch_boundary_input *b = session->boundary;
    patch_boundary_vertex *vertices =
        static_cast<patch_boundary_vertex *>(norvane_calloc(static_cast<size_t>(nb), sizeof(patch_boundary_vertex)));
    // Each vertex has nine floats. An anisotropic run copies all nine, an isotropic one reads only
    // the first.
    float *data = static_cast<float *>(norvane_calloc(static_cast<size_t>(nb) * 9, sizeof(float)));
    // Nothing is stored in the session until both blocks exist, so after -5 the call can be
    // repeated.
    if (!vertices || !data) {
        norvane_free(vertices);
        norvane_free(data);
        return -5;
    }
    b->vertices = vertices;
    b->data = data;
    b->nb = nb;
    return 0;
}

// Vertices count from 1 here and are stored from 0. The run shifts them by four, so input vertex 1
// becomes mesh vertex 5.
int patch_mesher_set_boundary_vertex(patch_mesher_session *session, int32_t i, const double uv[2],
                                     const double xyz[3], int32_t reference)
{
    if (!session || !session->boundary || i < 1 || i > session->boundary->nb) return -1;
    patch_boundary_vertex &v = session->boundary->vertices[i - 1];
    v.u = uv[0];
    v.v = uv[1];
    v.x = xyz[0];
    v.y = xyz[1];
    v.z = xyz[2];
    v.reference = reference;
    return 0;
}

int patch_mesher_set_boundary_vertex_data(patch_boundary_input *boundary, int32_t i, const double data[9])
{
    if (!boundary || i < 1 || i > boundary->nb) return -1;
    for (int k = 0; k < 9; ++k) boundary->data[9 * (i - 1) + k] = static_cast<float>(data[k]);
    return 0;
}

int patch_mesher_set_boundary_vertex_size(patch_mesher_session *session, int32_t i, double size)
{
    if (!session || !session->boundary || i < 1 || i > session->boundary->nb) return -1;
    // Vertex 3 writes data[18], the first of its nine entries. In an isotropic run a size of 0
    // leaves the vertex without PATCH_SIZE_KNOWN when the input is copied.
    session->boundary->data[9 * (i - 1)] = static_cast<float>(size);
    return 0;
}

int patch_mesher_set_boundary_edge_count(patch_mesher_session *session, int32_t ne)
{
    if (ne <= 0) {
        send_line(session, "Invalid input boundary mesh\n");
        return -1;
    }
    if (!session || !session->boundary || session->boundary->edges) return -1;
    patch_boundary_edge *edges =
        static_cast<patch_boundary_edge *>(norvane_calloc(static_cast<size_t>(ne), sizeof(patch_boundary_edge)));
    if (!edges) return -5;
    session->boundary->edges = edges;
    session->boundary->ne = ne;
    return 0;
}

// The end points are stored unchecked, so edges may be set before the vertex count. input_valid
// refuses the whole run if an end lies outside 1 to nb or both ends are equal.
int patch_mesher_set_boundary_edge(patch_mesher_session *session, int32_t j, int32_t a, int32_t b,
                                   uint32_t flags, int32_t reference)
{
    if (!session || !session->boundary || j < 1 || j > session->boundary->ne) return -1;
    patch_boundary_edge &e = session->boundary->edges[j - 1];
    e.a = a;
    e.b = b;
    e.flags = flags;
    e.reference = reference;
    return 0;
}

// The previous output is released first, so pointers into it end with this call, even if it fails.
// The new record reaches the session only when complete.
int patch_mesher_output_new(patch_mesher_session *session, int32_t nv, int32_t ne)
{
    patch_mesher_output_free(session->output);
    session->output = nullptr;
    patch_output *out = nv_new_record<patch_output>();
    if (!out) return -5;
    bool ok = true;
    // The blocks are left unset: the run writes every entry before anything
    // reads one.
    if (nv > 0) {
        out->vertices =
            static_cast<patch_output_vertex *>(norvane_malloc(static_cast<size_t>(nv) * sizeof(patch_output_vertex)));
        // The cast comes before the multiplication: in 32 bits, nv * 9 would overflow above
        // 238609294 vertices.
        out->data = static_cast<float *>(norvane_malloc(static_cast<size_t>(nv) * 9 * sizeof(float)));
        ok = out->vertices && out->data;
    }
    if (ok && ne > 0) {
        out->elements = static_cast<patch_output_element *>(
            norvane_malloc(static_cast<size_t>(ne) * sizeof(patch_output_element)));
        ok = out->elements != nullptr;
    }
    if (!ok) {
        patch_mesher_output_free(out);
        return -5;
    }
    out->nv = nv;
    out->ne = ne;
    session->output = out;
    return 0;
}
