// Output lending and the result queries.
//
// The session keeps the output mesh and lends it; the host never deletes it.
// The queries read the post-processing context that the computation left:
// the faces and edges still intersecting, and where each output vertex lies
// on the CAD model.  Every refusal answers -1 and writes nothing.
#include "postproc/mpp_output.h"
#include "session/classic_result.h"
#include "session/session_internal.h"

namespace {

// Two groups of calls share the session here. The lending calls move its state: the get call
// stores a mesh if none is there yet and marks it lent, and the regain call accepts that mark
// alone and takes it back. The query calls go through the post-processing context and refuse while
// it is missing. Intersection queries pass an internal id through the output numbering. Location
// queries collect their answer in locals, turn the CAD entity into its uid, and fill the host's
// variables last, so that a failing step leaves them untouched.
constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;

// The output id of the i-th entry (from 1) of an intersection list, through
// the context's output numbering.
int intersecting_item(const norvane_tarnel_session *session, bool elements, int32_t i, int32_t *id)
{
    // The lists belong to the post-processing context, so a session that has not got one has
    // nothing to answer from.
    if (!session || !id || !session->mpp_context) return FAILED;
    const mpp_context *ctx = session->mpp_context;
    const int_array *list = elements ? ctx->intersecting_elements : ctx->intersecting_edges;
    const int32_t count = elements ? ctx->intersecting_element_count : ctx->intersecting_edge_count;
    const uint32_t *output_ids = elements ? ctx->triangle_output_ids : ctx->edge_output_ids;
    // The position is held against both the context's count and the array's own, because data[i -
    // 1] is read next: i = 1 reads data[0], and i = count reads the last entry.
    if (!list || !output_ids || i < 1 || i > count || i > list->count) return FAILED;
    const int32_t internal = list->data[i - 1];
    const int32_t limit = elements ? ctx->element_count : ctx->edge_count;
    // Internal ids start at 1 and index the numbering directly, so 0 is refused, the limit itself
    // is accepted, and the numbering needs limit + 1 entries.
    if (internal < 1 || internal > limit) return FAILED;
    *id = static_cast<int32_t>(output_ids[internal]);
    return OK;
}

// A count of 0 is a success here; the missing context is what gives -1, so the host can tell "no
// intersections" from "nothing computed".
int intersecting_count(const norvane_tarnel_session *session, bool elements, int32_t *count)
{
    if (!session || !count || !session->mpp_context) return FAILED;
    const mpp_context *ctx = session->mpp_context;
    *count = elements ? ctx->intersecting_element_count : ctx->intersecting_edge_count;
    return OK;
}

// Folds a null session and a missing context into one null, so the location queries need a single
// test before they use session->mpp_context.
mpp_context *context_of(norvane_tarnel_session *session) { return session ? session->mpp_context : nullptr; }

}  // namespace

extern "C" {

int norvane_tarnel_get_mesh(norvane_tarnel_session *session, norvane_mesh **mesh)
{
    // Cleared before the checks, so a refused or failed call leaves the host a null handle and not
    // an old one.
    if (mesh) *mesh = nullptr;
    if (!session || !mesh) return FAILED;
    // The post-processing step stores the mesh; otherwise it is built from
    // the classic result while the classic data exist.
    if (!session->output_mesh) {
        // The state matters only when a mesh must be built; a stored one is lent in whatever state
        // the session is, and a repeated call answers the same pointer.
        if (session->state != TARNEL_STATE_CLASSIC_MESHED && session->state != TARNEL_STATE_CLASSIC_ENDED)
            return FAILED;
        norvane_mesh *built = nullptr;
        const int status = tarnel_build_output_mesh(session, &built);
        // On failure neither the stored mesh nor the state has changed yet, so the call can be
        // repeated.
        if (status != OK) return status;
        session->output_mesh = built;
        // Detached from the context once the session has stored it, since from here on the session
        // is its keeper.
        norvane_context_detach_object(session->context, built);
    }
    *mesh = session->output_mesh;
    session->state = TARNEL_STATE_MESH_LENT;
    return OK;
}

int norvane_tarnel_data_get_mesh(norvane_tarnel_session *session, norvane_mesh **mesh)
{
    return norvane_tarnel_get_mesh(session, mesh);
}

int norvane_tarnel_regain_mesh(norvane_tarnel_session *session)
{
    if (!session || session->state != TARNEL_STATE_MESH_LENT) return FAILED;
    // The mesh stays in output_mesh, so the next get call lends the same one without building it
    // again.
    session->state = TARNEL_STATE_CLASSIC_MESHED;
    return OK;
}

int norvane_tarnel_data_regain_mesh(norvane_tarnel_session *session) { return norvane_tarnel_regain_mesh(session); }

int norvane_tarnel_get_intersecting_edge_count(norvane_tarnel_session *session, int32_t *count)
{
    return intersecting_count(session, false, count);
}

int norvane_tarnel_get_intersecting_edge(norvane_tarnel_session *session, int32_t i, int32_t *edge)
{
    return intersecting_item(session, false, i, edge);
}

int norvane_tarnel_get_intersecting_face_count(norvane_tarnel_session *session, int32_t *count)
{
    return intersecting_count(session, true, count);
}

int norvane_tarnel_get_intersecting_face(norvane_tarnel_session *session, int32_t i, int32_t *face)
{
    return intersecting_item(session, true, i, face);
}

int norvane_tarnel_get_vertex_location_on_edge_count(norvane_tarnel_session *session, int32_t vertex, int32_t *count)
{
    if (!context_of(session) || !count) return FAILED;
    return mpp_get_vertex_location_on_edge_count(session->mpp_context, vertex, count);
}

int norvane_tarnel_get_vertex_location_on_edge(norvane_tarnel_session *session, int32_t vertex, int32_t i,
                                               int32_t *uid, double *t, int32_t *flag)
{
    // The three outputs are required together; a null one is refused before the context is asked.
    if (!context_of(session) || !uid || !t || !flag) return FAILED;
    norvane_cad_edge *edge = nullptr;
    double parameter = 0.0;
    int32_t exact = 0;
    int status = mpp_get_vertex_location_on_edge(session->mpp_context, vertex, i, &edge, &parameter, &exact);
    if (status != OK) return status;
    // A success without an edge is turned into a refusal, because the uid is read from the edge.
    if (!edge) return FAILED;
    int32_t value = 0;
    // The last step that can fail, which is why the host's variables are written after it.
    if ((status = norvane_cad_edge_get_uid(edge, &value)) != OK) return status;
    *uid = value;
    *t = parameter;
    *flag = exact;
    return OK;
}

int norvane_tarnel_get_vertex_location_on_wire_count(norvane_tarnel_session *session, int32_t vertex, int32_t *count)
{
    if (!context_of(session) || !count) return FAILED;
    return mpp_get_vertex_location_on_wire_count(session->mpp_context, vertex, count);
}

int norvane_tarnel_get_vertex_location_on_wire(norvane_tarnel_session *session, int32_t vertex, int32_t i,
                                               int32_t *uid, double *t, int32_t *flag)
{
    if (!context_of(session) || !uid || !t || !flag) return FAILED;
    norvane_cad_wire *wire = nullptr;
    double parameter = 0.0;
    int32_t exact = 0;
    // Same order as for edges: fetch into locals, check the wire, read its uid, then write.
    int status = mpp_get_vertex_location_on_wire(session->mpp_context, vertex, i, &wire, &parameter, &exact);
    if (status != OK) return status;
    if (!wire) return FAILED;
    int32_t value = 0;
    if ((status = norvane_cad_wire_get_uid(wire, &value)) != OK) return status;
    *uid = value;
    *t = parameter;
    *flag = exact;
    return OK;
}

int norvane_tarnel_get_vertex_location_on_face_count(norvane_tarnel_session *session, int32_t vertex, int32_t *count)
{
    if (!context_of(session) || !count) return FAILED;
    return mpp_get_vertex_location_on_face_count(session->mpp_context, vertex, count);
}

int norvane_tarnel_get_vertex_location_on_face(norvane_tarnel_session *session, int32_t vertex, int32_t i,
                                               int32_t *uid, double *uv, int32_t *flag)
{
    if (!context_of(session) || !uid || !uv || !flag) return FAILED;
    norvane_cad_face *face = nullptr;
    // Both surface parameters are fetched here first; the host's uv must have room for two
    // doubles.
    double parameters[2] = {0.0, 0.0};
    int32_t exact = 0;
    int status = mpp_get_vertex_location_on_face(session->mpp_context, vertex, i, &face, parameters, &exact);
    if (status != OK) return status;
    if (!face) return FAILED;
    int32_t value = 0;
    if ((status = norvane_cad_face_get_uid(face, &value)) != OK) return status;
    *uid = value;
    uv[0] = parameters[0];
    uv[1] = parameters[1];
    *flag = exact;
    return OK;
}

int norvane_tarnel_get_vertex_location_on_vertex_count(norvane_tarnel_session *session, int32_t vertex,
                                                       int32_t *count)
{
    if (!context_of(session) || !count) return FAILED;
    return mpp_get_vertex_location_on_vertex_count(session->mpp_context, vertex, count);
}

int norvane_tarnel_get_vertex_location_on_vertex(norvane_tarnel_session *session, int32_t vertex, int32_t i,
                                                 int32_t *uid, int32_t *flag)
{
    // A CAD vertex is a point, so there is no parameter to answer, just the uid and the flag.
    if (!context_of(session) || !uid || !flag) return FAILED;
    norvane_cad_vertex *cad_vertex = nullptr;
    int32_t exact = 0;
    int status = mpp_get_vertex_location_on_vertex(session->mpp_context, vertex, i, &cad_vertex, &exact);
    if (status != OK) return status;
    if (!cad_vertex) return FAILED;
    int32_t value = 0;
    if ((status = norvane_cad_vertex_get_uid(cad_vertex, &value)) != OK) return status;
    *uid = value;
    *flag = exact;
    return OK;
}

}  // extern "C"
