// The decimation route of the classic path: the classic result handed to the
// decimation module through the lumora record, and the output mesh built
// from the decimated mesh.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classic/handover/lumora.h"
#include "decimate/dravik.h"
#include "norvane/mesh.h"
#include "session/classic_path.h"
#include "session/classic_result.h"
#include "suite/nv_memory.h"

namespace {

constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NO_MEMORY = NORVANE_STATUS_NOMEM;

// The source named in the classic error records of this step.
const char *const source_file = "tarnel_dravik_remesh";

// The classic result before decimation, written with debug on.
constexpr const char *BEFORE_DECIMATION_DUMP = "tss_btk.mesh";

// The decimation module's log level with debug on, and without.
constexpr double DEBUG_LOG_LEVEL = 2.0;
constexpr double QUIET_LOG_LEVEL = 0.0;

// The required property of the output edges.
constexpr int32_t EDGE_REQUIRED = 1;

bool debug_on(const norvane_tarnel_session *session) { return (session->flags & TARNEL_FLAG_DEBUG) != 0; }

// The classic result as the host would get it without decimation, into the
// debug directory.
int dump_before_decimation(norvane_tarnel_session *session)
{
    norvane_mesh *mesh = nullptr;
    const int status = tarnel_build_output_mesh(session, &mesh);
    if (status != OK) return status;
    const size_t capacity = std::strlen(session->debug_directory) + 2 + std::strlen(BEFORE_DECIMATION_DUMP);
    nv_scratch<char> path(capacity);
    if (path.ok()) {
        std::snprintf(path.data(), capacity, "%s/%s", session->debug_directory, BEFORE_DECIMATION_DUMP);
        (void)norvane_mesh_write_mesh(mesh, path.data());
    }
    norvane_mesh_delete(mesh);
    return path.ok() ? OK : NO_MEMORY;
}

// The module in library mode: no file read or written, the decimation level
// is the session's `patch_independent`; its log goes to the session's debug
// log with debug on, nowhere otherwise.
void set_decimation_settings(norvane_tarnel_session *session)
{
    dravik_settings &s = session->workspace->dravik;
    dravik_set_defaults(&s);
    s.standalone = 0;
    s.mode = session->patch_independent;
    if (s.mode >= 1) s.normals_given = 1;
    const bool debug = debug_on(session);
    s.verbosity = debug ? DEBUG_LOG_LEVEL : QUIET_LOG_LEVEL;
    s.log = debug ? session->debug_log : nullptr;
    s.input_name[0] = '\0';
    s.directory[0] = '\0';
}

// The classic result copied into the decimation mesh through a lumora
// record, which goes whatever happened; false on a workspace error.
bool fill_decimation_mesh(tvw *w)
{
    lumora record{};
    tavor_to_lumora(w, &record);
    if (w->err.status == TVW_OK) lumora_to_dravik(w, &record);
    lumora_free(&record);
    return w->err.status == TVW_OK;
}

// The module's failure, sent as its own message; a memory failure becomes
// the workspace's.
int report_decimation_failure(norvane_tarnel_session *session)
{
    const dravik_settings &s = session->workspace->dravik;
    tarnel_message(session, -std::abs(s.error), s.message);
    if (s.error == DRAVIK_ERROR_MEMORY)
        tvw_set_error(session->workspace, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
    return FAILED;
}

// The decimated mesh as the session's output mesh, owned by the session.
int take_output_mesh(norvane_tarnel_session *session)
{
    norvane_mesh *mesh = norvane_mesh_new_in_memory(session->context);
    if (!mesh) return NO_MEMORY;
    const int status = tarnel_output_mesh_from_dravik(&session->workspace->pmsh, mesh);
    if (status != OK) {
        norvane_mesh_delete(mesh);
        return status;
    }
    if (session->output_mesh) norvane_mesh_delete(session->output_mesh);
    session->output_mesh = mesh;
    norvane_context_detach_object(session->context, mesh);
    return OK;
}

int decimate(norvane_tarnel_session *session)
{
    tvw *w = session->workspace;
    dravik_mesh &m = w->pmsh;
    dravik_settings &s = w->dravik;
    dravik_mesh_clear(&m);
    dravik_init(&m, &s);
    if (s.error != 0) return report_decimation_failure(session);
    if (!fill_decimation_mesh(w)) return FAILED;
    dravik_s(&m, &s);
    if (s.error != 0) return report_decimation_failure(session);
    return take_output_mesh(session);
}

// Whether live edge tag k gives an output edge: both its ends are output
// vertices and differ.
bool edge_kept(const dravik_mesh &m, int32_t k, int32_t v[2])
{
    const dravik_edge_tag *e = m.tg.e ? m.tg.e[k] : nullptr;
    if (!e || !e->keep || e->a < 1 || e->a > m.nv || e->b < 1 || e->b > m.nv) return false;
    v[0] = m.vx[e->a].number;
    v[1] = m.vx[e->b].number;
    return v[0] != 0 && v[1] != 0 && v[0] != v[1];
}

int write_vertices(const dravik_mesh &m, norvane_mesh *mesh)
{
    if (m.nv_out <= 0) return OK;
    const int status = norvane_mesh_set_vertex_count(mesh, m.nv_out);
    if (status != OK) return status;
    for (int32_t i = 1; i <= m.nv; ++i) {
        const dravik_vertex &v = m.vx[i];
        if (v.number < 1 || v.number > m.nv_out) continue;
        const double xyz[3] = {v.x, v.y, v.z};
        (void)norvane_mesh_set_vertex_coordinates(mesh, v.number, xyz);
        (void)norvane_mesh_set_vertex_tag(mesh, v.number, v.ref);
    }
    return OK;
}

int write_edges(const dravik_mesh &m, norvane_mesh *mesh)
{
    int32_t count = 0, v[2];
    for (int32_t k = 1; k <= m.ntg_e; ++k) count += edge_kept(m, k, v) ? 1 : 0;
    if (count == 0) return OK;
    const int status = norvane_mesh_set_edge_count(mesh, count);
    if (status != OK) return status;
    count = 0;
    for (int32_t k = 1; k <= m.ntg_e; ++k) {
        if (!edge_kept(m, k, v)) continue;
        ++count;
        (void)norvane_mesh_set_edge_vertices(mesh, count, v);
        (void)norvane_mesh_set_edge_tag(mesh, count, m.tg.e[k]->tag);
        (void)norvane_mesh_set_edge_required_property(mesh, count, EDGE_REQUIRED);
    }
    return OK;
}

int write_triangles(const dravik_mesh &m, norvane_mesh *mesh)
{
    if (m.ns_out <= 0) return OK;
    const int status = norvane_mesh_set_triangle_count(mesh, m.ns_out);
    if (status != OK) return status;
    for (int32_t t = 1; t <= m.ns; ++t) {
        const dravik_triangle &T = m.sx[t];
        if (T.number < 1 || T.number > m.ns_out) continue;
        const int32_t v[3] = {m.vx[T.v[0]].number, m.vx[T.v[1]].number, m.vx[T.v[2]].number};
        (void)norvane_mesh_set_triangle_vertices(mesh, T.number, v);
        (void)norvane_mesh_set_triangle_tag(mesh, T.number, T.ref);
    }
    return OK;
}

}  // namespace

int tarnel_output_mesh_from_dravik(const dravik_mesh *pmsh, norvane_mesh *mesh)
{
    if (!pmsh || !mesh) return FAILED;
    if ((pmsh->nv_out > 0 && !pmsh->vx) || (pmsh->ns_out > 0 && !pmsh->sx)) return FAILED;
    int status = write_vertices(*pmsh, mesh);
    if (status == OK) status = write_edges(*pmsh, mesh);
    if (status == OK) status = write_triangles(*pmsh, mesh);
    return status;
}

int tarnel_dravik_remesh(norvane_tarnel_session *session)
{
    if (!session || !session->workspace) return FAILED;
    if (debug_on(session)) {
        const int status = dump_before_decimation(session);
        if (status != OK) return status;
    }
    set_decimation_settings(session);
    const int status = decimate(session);
    dravik_free(&session->workspace->pmsh);
    return status;
}
