// The classic path driver: the classic core mesher over the session's classic
// input, then the hand-over of its surface mesh to the post-processing step.
#include "session/classic_path.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "classic/input/classic_input.h"
#include "classic/input/periodicity.h"
#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/surface_orientation.h"
#include "classic/debug/export_driver.h"
#include "classic/tvs_life.h"
#include "classicmodel/kvshare.h"
#include "classicmodel/settings.h"
#include "common/clock.h"
#include "common/hash.h"
#include "classic/sizes/size_maps.h"
#include "linemesh/dcm.h"
#include "linemesh/dcm_stages.h"
#include "norvane/alloc.h"
#include "norvane/sizemap.h"
#include "session/classic_result.h"
#include "session/post_process.h"

namespace {

// Runs the classic surface mesher for a session, from its settings to the hand-over of the
// finished mesh. tarnel_compute_classic checks the session and calls run, which sets up the line
// mesher context, gathers geometric sizes, fills the services the core calls back into, meshes and
// orients the surface, then passes it to decimation or post-processing. A model with no face takes
// the wires-only path instead. The session state goes from running to meshed to ended, and other
// steps test it. Most failures are kept in the workspace's error record, which finish turns into
// the returned status.
constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NO_MEMORY = NORVANE_STATUS_NOMEM;

// The source named in the classic error records of this step.
const char *const source_file = "tarnel_classic";
constexpr double MILLISECONDS_PER_SECOND = 1000.0;

constexpr int32_t CODE_NOT_ENOUGH_MEMORY = -3000;
constexpr int32_t CODE_PROGRESS = 9001;
constexpr int32_t DEBUG_VERBOSITY = 100;
constexpr int32_t LIST_SETTINGS_VERBOSITY = 70;
constexpr int32_t EXPORT_AFTER_ORIENTATION = 3;
constexpr double PROGRESS_DONE = 100.0;

// Size-map kinds of the host's functions read here.
constexpr int32_t KIND_POINT = 1;
constexpr int32_t KIND_EDGE = 2;
constexpr int32_t KIND_FACE = 3;
// The two geometric kinds are read once for each face or edge into tables before meshing; the
// point, edge and face kinds are called through the services.
constexpr int32_t KIND_FACE_GEOMETRY = 5;
constexpr int32_t KIND_EDGE_GEOMETRY = 6;

bool debug_on(const norvane_tarnel_session *session) { return (session->flags & TARNEL_FLAG_DEBUG) != 0; }

tarnel_sizemap_callback *callback(norvane_tarnel_session *session, int32_t kind)
{
    // A registered pair without a function counts as no size map, so callers need only one null
    // test.
    tarnel_sizemap_callback *pair = tarnel_sizemap_callback_of(session, kind);
    return pair && pair->function ? pair : nullptr;
}

// ---- The services the classic core mesher reads ---------------------------------

norvane_cad_face *service_face(norvane_tarnel_session *session, int32_t face)
{
    const classic_tables *T = tarnel_classic_tables(session);
    // Face numbers start at 1; a number outside the table gives null, which the callers below turn
    // into a failure or 0.
    return T && T->face_table && face >= 1 && face <= T->face_count ? T->face_table[face] : nullptr;
}

norvane_cad_edge *service_edge(norvane_tarnel_session *session, int32_t face, int32_t position)
{
    // An edge is named by its face and its position in that face, since the core works patch by
    // patch.
    norvane_cad_face *f = service_face(session, face);
    norvane_cad_edge *edge = nullptr;
    if (!f || norvane_cad_face_get_edge(f, position, &edge) != OK) return nullptr;
    return edge;
}

// Bridges the core's size query to the host's function: the core names a face by its table number,
// the host knows it by its CAD id. The untyped user pointer is the session, and the host gets back
// its own user data, not the session.
int face_size(void *user, int32_t face, const double uv[2], double *h)
{
    auto *session = static_cast<norvane_tarnel_session *>(user);
    tarnel_sizemap_callback *pair = callback(session, KIND_FACE);
    norvane_cad_face *f = service_face(session, face);
    int32_t id = 0;
    if (!pair || !f || norvane_cad_face_get_id(f, &id) != OK) return FAILED;
    // The functions are stored under one generic type, so the cast has to match the kind looked up
    // above.
    return reinterpret_cast<norvane_sizemap_iso_cad_face_function>(pair->function)(id, uv, h, pair->user_data);
}

// As for faces, but the edge is first found through its face and position, and the size is asked
// at the curve parameter t.
int edge_size(void *user, int32_t face, int32_t position, double t, double *h)
{
    auto *session = static_cast<norvane_tarnel_session *>(user);
    tarnel_sizemap_callback *pair = callback(session, KIND_EDGE);
    norvane_cad_edge *edge = service_edge(session, face, position);
    int32_t id = 0;
    if (!pair || !edge || norvane_cad_edge_get_id(edge, &id) != OK) return FAILED;
    return reinterpret_cast<norvane_sizemap_iso_cad_edge_function>(pair->function)(id, t, h, pair->user_data);
}

// The point number goes to the host as it is, with no table lookup.
int point_size(void *user, int32_t point_id, double *h)
{
    auto *session = static_cast<norvane_tarnel_session *>(user);
    tarnel_sizemap_callback *pair = callback(session, KIND_POINT);
    if (!pair) return FAILED;
    return reinterpret_cast<norvane_sizemap_iso_cad_point_function>(pair->function)(point_id, h, pair->user_data);
}

int32_t edge_number(void *user, int32_t face, int32_t position)
{
    auto *session = static_cast<norvane_tarnel_session *>(user);
    norvane_cad_edge *edge = service_edge(session, face, position);
    int32_t id = 0, number = 0;
    const classic_tables *T = tarnel_classic_tables(session);
    // 0 stands for no number: no such edge, no readable id, no map, or an id absent from the map.
    if (!edge || norvane_cad_edge_get_id(edge, &id) != OK || !T || !T->edge_number_map) return 0;
    return int_map_find(T->edge_number_map, id, &number) ? number : 0;
}

// The session's part of the services beside the core input's: the
// switches, the host's size functions and the local geometric settings.
// The periodicity queries of the core input's tables, for the classic
// core mesher.
int32_t periodic_partner(void *user, int32_t face)
{
    return tarnel_periodic_partner_face(tarnel_classic_tables(static_cast<norvane_tarnel_session *>(user)), face);
}

// Like its two neighbours, it only recovers the session from the user pointer and passes the query
// to the periodicity tables. They are installed only when the model has periodicity.
int32_t edge_orientation(void *user, int32_t face, int32_t position)
{
    return tarnel_coorientation(tarnel_classic_tables(static_cast<norvane_tarnel_session *>(user)), face, position);
}

int edge_pair_orientation(void *user, int32_t a, int32_t b, int32_t *value)
{
    return tarnel_orient_per(tarnel_classic_tables(static_cast<norvane_tarnel_session *>(user)), a, b, value);
}

// Has to run after prepare_line_mesher, which may switch the line mesher, and after
// tarnel_classic_geometric_sizes, whose tables are taken over here by pointer.
void fill_services(norvane_tarnel_session *session)
{
    tvs_services &s = *session->services;
    const classic_tables *T = s.tables;
    s.use_deprecated_lineic_mesher = session->use_deprecated_lineic_mesher;
    s.debug = debug_on(session) ? 1 : 0;
    s.size_user = session;
    // The core gets a function only where the host gave a size map, so a null pointer tells it
    // that there is none.
    s.face_size = callback(session, KIND_FACE) ? face_size : nullptr;
    s.edge_size = callback(session, KIND_EDGE) ? edge_size : nullptr;
    s.point_size = callback(session, KIND_POINT) ? point_size : nullptr;
    s.geometric_size_mode = session->geometric_size_mode;
    s.face_geometry = s.face_geometric_sizes;
    // The count goes to 0 together with the missing table, so a loop over the count never touches
    // a null pointer.
    s.face_geometry_count = s.face_geometric_sizes ? T->face_count : 0;
    s.edge_geometry = s.edge_geometric_sizes;
    s.edge_geometry_count = s.edge_geometric_sizes ? T->edge_capacity : 0;
    s.edge_number = edge_number;
    s.force_max_geometric_approximation = session->force_max_geometric_approximation;
    s.max_geometric_approximation = session->max_geometric_approximation;
    s.patch_independent = session->patch_independent;
    s.correct_surface_intersections = session->correct_surface_intersections;
    s.enforce_cad_edge_sizes = session->workspace->relax_size;
    s.periodic_partner = T->has_periodicity ? periodic_partner : nullptr;
    s.edge_orientation = T->has_periodicity ? edge_orientation : nullptr;
    s.edge_pair_orientation = T->has_periodicity ? edge_pair_orientation : nullptr;
    session->workspace->services = &s;
    // The flag read here is the final choice, made from the session's setting and
    // tarnel_choose_line_mesher.
    if (!s.use_deprecated_lineic_mesher) {
        tarnel_attach_line_curve_services(session->workspace);
    } else {
        // the classic mesher's own curves still follow the host's given discretizations
        s.import_edge_discretization = [](void *, tvw *w, int32_t is, int32_t ic) {
            return tarnel_import_edge_discretization(w, is, ic);
        };
        s.line_user = session->workspace;
    }
}

// ---- Steps ---------------------------------------------------------------------

void prepare_settings(norvane_tarnel_session *session)
{
    tvw *w = session->workspace;
    // Set before the two-dimensional settings are derived from the workspace. Debug gives 100,
    // above the threshold of 70, so it also lists the settings below.
    if (debug_on(session)) w->env.verb = w->tvsenv.verb = DEBUG_VERBOSITY;
    // Defaults go first; in the other order they would overwrite the values taken from the
    // workspace.
    kv2d_set_defaults(w);
    kv2d_settings_from_tvs(w);
    if (w->env.verb >= LIST_SETTINGS_VERBOSITY) tvs_print_env(w);
}

// The classic line mesher context, kept by the session's services.
bool prepare_line_mesher(norvane_tarnel_session *session)
{
    tvs_services *s = session->services;
    // A context from an earlier computation is released first, contents and then record, so that
    // nothing of it carries over to this run.
    if (s->line_mesher_context) {
        dcm_classic_free(s->line_mesher_context);
        norvane_free(s->line_mesher_context);
    }
    s->line_mesher_context = static_cast<dcm_context *>(norvane_calloc(1, sizeof(dcm_context)));
    dcm_context *c = s->line_mesher_context;
    // The caller records the allocation failure in the workspace.
    if (!c) return false;
    tvw *w = session->workspace;
    if (session->cad) c->cad = session->cad;
    if (session->dcad) c->dcad = session->dcad;
    c->element_type = w->tvsenv.element;
    // Chosen here because the patches and their curves are known, and fill_services still has to
    // read the flag.
    tarnel_choose_line_mesher(session);
    c->verbose = w->env.verb;
    c->context = session->context;
    c->valid = session->valid;
    c->optimize_thin_strips = session->optimize_thin_strips;
    if (session->correct_surface_intersections)
        c->options |= DCM_CORRECT_SURFACE_INTERSECTIONS;
    else
        c->options &= ~DCM_CORRECT_SURFACE_INTERSECTIONS;
    norvane_context_get_message_callback(session->context, &c->message_callback, &c->message_user_data);
    return true;
}

void set_tiny_edges(norvane_tarnel_session *session)
{
    dcm_context *c = session->services->line_mesher_context;
    c->remove_tiny_edges = session->remove_tiny_edges;
    // A positive absolute length wins; otherwise the relative one is used.
    if (session->tiny_edge_length > 0.0)
        c->tiny_edge_length = session->tiny_edge_length;
    else
        c->tiny_edge_length_relative = session->tiny_edge_length_relative;
}

// The model holds no face: its wires, if any, go to the wires-only path.
int mesh_wires_only(norvane_tarnel_session *session)
{
    int32_t wires = 0;
    const int status = norvane_cad_get_wire_count(session->cad, &wires);
    if (status != OK) return status;
    // A model with neither faces nor wires is no error: the run succeeds with nothing meshed.
    if (wires == 0) return OK;
    return tarnel_compute_wires(session);
}

bool patch_out_of_memory(const tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    // A patch can fail for memory in its own status while the workspace's error record stays
    // clear, so the patches are searched one by one.
    for (int32_t is = 1; is <= g.ns; ++is)
        if (g.TC2D && g.TC2D[is].status == TVW_ERR_MEMORY) return true;
    return false;
}

// Every patch failed: the result would be an empty surface.
bool no_patch_meshed(const tvw *w)
{
    const tvw_tvs_glo &g = w->tvs_glo;
    for (int32_t is = 1; is <= g.ns; ++is)
        if (g.TC2D && g.TC2D[is].status == 0) return false;
    // Also true when there are no patches, but run has taken the wires-only path by then.
    return true;
}

void record_meshing_time(norvane_tarnel_session *session)
{
    // Clock values are in milliseconds: a difference of 2500 gives 2.5 seconds. It is taken before
    // the hand-over, so decimation or post-processing does not count.
    session->meshing_seconds = static_cast<double>(nv_wall_clock_ms() - session->start_clock) / MILLISECONDS_PER_SECOND;
}

// The end of the path: the error record decides, else the carried status.
int finish(norvane_tarnel_session *session, int status)
{
    tvw *w = session->workspace;
    // A recorded error outranks the status passed in, which is why callers that have just seen an
    // error can pass OK: a memory error returns NO_MEMORY, another error FAILED.
    const int32_t code = w->err.status;
    if (code == TVW_ERR_MEMORY) {
        tarnel_message_with_data(session, CODE_NOT_ENOUGH_MEMORY, nullptr, 0, nullptr, 0, "Not enough memory\n");
        return NO_MEMORY;
    }
    if (code != TVW_OK) {
        // An interruption or a stop was asked for, so it fails without printing the record.
        if (code != TVW_ERR_INTERRUPTION && !w->stop) print_error_record(w);
        return FAILED;
    }
    return status;
}

// The classic result handed over; the counts of the classic mesh are taken
// before the data go.
int hand_over(norvane_tarnel_session *session)
{
    tvw *w = session->workspace;
    // Decimation works on triangles only: with quadrangle elements the session goes to
    // post-processing even when patch_independent is set.
    const bool decimation = session->patch_independent != 0 && std::strcmp(w->tvsenv.element, "p1") == 0;
    int status = OK;
    if (decimation) {
        // the statistics of the classic mesh were taken by its hand-over
        status = tarnel_dravik_remesh(session);
        // The memory failure is put into the error record so that finish sends the host its
        // message and returns NO_MEMORY.
        if (status == NO_MEMORY) tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
        if (status != OK) return finish(session, status);
    } else {
        status = tarnel_post_process(session);
        if (status == NO_MEMORY) tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
        // Status 1 from post-processing does not stop the hand-over; it is carried through to the
        // final result.
        if (status != OK && status != 1) return finish(session, status);
    }
    // The count is moved to the total so that progress ends complete, whatever the steps before
    // had reached.
    w->progress_count = static_cast<int64_t>(w->progress_total);
    std::snprintf(w->msg, sizeof w->msg, "progress : 100%%\n");
    const double done = PROGRESS_DONE;
    tarnel_message_with_data(session, CODE_PROGRESS, nullptr, 0, &done, 1, w->msg);
    session->state = TARNEL_STATE_CLASSIC_ENDED;
    // The mesh is delivered even when some faces failed: with 1 of 10 patches unmeshed the result
    // is 1, not OK.
    return w->mesh_statistics.number_of_unmeshed_patches > 0 ? 1 : status;
}

int run(norvane_tarnel_session *session)
{
    tvw *w = session->workspace;
    // Comes before the line mesher is prepared, because that copies the verbosity settled here.
    prepare_settings(session);
    if (!prepare_line_mesher(session)) {
        tvw_set_malloc_error(w, source_file, __LINE__, "services->line_mesher_context", 1);
        return finish(session, OK);
    }
    session->state = TARNEL_STATE_CLASSIC_RUNNING;
    // An error or a stop left from an earlier run would otherwise end this one at the next check.
    tvw_clear_error(w);
    w->stop = 0;
    tvs_init(w);
    if (w->err.status) return finish(session, OK);
    // Fills the size tables that fill_services hands to the core; the host's functions are called
    // in here.
    int status = tarnel_classic_geometric_sizes(session);
    if (status != OK) return status;
    fill_services(session);
    set_tiny_edges(session);
    // Tested only after the services and the tiny-edge settings are in place, since the wires-only
    // path uses the same line mesher context.
    if (w->tvs_glo.ns == 0) return mesh_wires_only(session);
    tvs_mesh(w);
    if (w->err.status) return finish(session, OK);
    // A stop may come without an error record, so it is tested apart; going on would orient and
    // export a partial surface.
    if (w->stop) return FAILED;
    // a patch left unmeshed for want of memory makes the computation's
    // memory failure, not a face that cannot be meshed
    if (patch_out_of_memory(w)) {
        tvw_set_error(w, source_file, __LINE__, TVW_ERR_MEMORY, nullptr);
        return finish(session, OK);
    }
    // Some failed patches are accepted and show up in the final status; only a surface with none
    // meshed ends here.
    if (no_patch_meshed(w)) {
        tarnel_message(session, 0, "Error : no face could be meshed\n");
        return FAILED;
    }
    tvs_surforient(w);
    if (w->err.status) return finish(session, OK);
    // Has to be set before the hand-over: tarnel_build_output_mesh, which the decimation calls for
    // its debug dump, refuses earlier states.
    session->state = TARNEL_STATE_CLASSIC_MESHED;
    if (w->tvsenv.intermedfile) {
        // The intermediate export comes after orientation, and a failure in it ends the run like
        // any other recorded error.
        w->tvsenv.export_flag = EXPORT_AFTER_ORIENTATION;
        tvs_export(w);
        if (w->err.status) return finish(session, OK);
    }
    record_meshing_time(session);
    return hand_over(session);
}

}  // namespace

void tarnel_choose_line_mesher(norvane_tarnel_session *session)
{
    if (!session) return;
    const tvw *w = session->workspace;
    const tvs_env &e = w->tvsenv;
    // The classic curve mesher is needed for the q1.1 element, for a topology option on points,
    // curves or projection, or, tested below, for a curve with an end that has no reference.
    bool classic_curves = std::strcmp(e.element, "q1.1") == 0 || e.topo_curves != 0 || e.topo_points != 0 ||
                          e.topo_project != 0;
    const tvw_tvs_glo &g = w->tvs_glo;
    // Both loops stop at the first such curve; one is enough to switch the whole model.
    for (int32_t is = 1; !classic_curves && g.TSMO && is <= g.ns; ++is) {
        const tsmo_patch &S = g.TSMO[is];
        for (int32_t ic = 1; !classic_curves && S.TC && ic <= S.nc; ++ic)
            classic_curves = S.TC[ic].ref2d[0] == 0 || S.TC[ic].ref2d[1] == 0;
    }
    // The flag is only ever set here, so a host that asked for the deprecated mesher keeps it.
    if (classic_curves) session->use_deprecated_lineic_mesher = 1;
}

int tarnel_classic_geometric_sizes(norvane_tarnel_session *session)
{
    if (!session || !tarnel_classic_tables(session)) return FAILED;
    tvs_services *services = session->services;
    const classic_tables *T = services->tables;
    // One row for each kind, so that faces and edges go through the same loop; only the id lookup
    // differs.
    struct table {
        int32_t kind;
        geometric_size_record **records;
        int32_t count;
        bool faces;
    } tables[] = {{KIND_FACE_GEOMETRY, &services->face_geometric_sizes, T->face_count, true},
                  {KIND_EDGE_GEOMETRY, &services->edge_geometric_sizes, T->edge_capacity, false}};
    for (const table &t : tables) {
        // Old records go even when the host no longer has a function of this kind; the null left
        // behind tells fill_services that there is no table.
        norvane_free(*t.records);
        *t.records = nullptr;
        tarnel_sizemap_callback *pair = callback(session, t.kind);
        if (!pair) continue;
        *t.records = static_cast<geometric_size_record *>(
            norvane_calloc(static_cast<size_t>(t.count) + 1, sizeof(geometric_size_record)));
        if (!*t.records) return NO_MEMORY;
        const auto function = reinterpret_cast<norvane_sizemap_geometric_function>(pair->function);
        // Faces and edges are numbered from 1, so record 0 stays unused and the table has one
        // record more than the count: 12 faces take 13 records.
        for (int32_t i = 1; i <= t.count; ++i) {
            int32_t id = 0;
            int status = OK;
            if (t.faces) {
                status = norvane_cad_face_get_id(T->face_table[i], &id);
            } else {
                // The edge table may have gaps; their records stay zeroed from the allocation.
                if (!T->edge_table[i]) continue;
                status = norvane_cad_edge_get_id(T->edge_table[i], &id);
            }
            if (status != OK) return status;
            geometric_size_record &r = (*t.records)[i];
            const int answer = function(id, &r.angle, &r.chordal_error, &r.min_size, &r.max_size, pair->user_data);
            // The host's answer is passed along with the values, so the record is settled in one
            // place whether the host filled it or declined.
            geometric_size_record_normalise(&r, answer);
        }
    }
    return OK;
}

int tarnel_compute_wires(norvane_tarnel_session *session)
{
    // The line mesher context must already be there; run prepares it before it takes the
    // wires-only path.
    if (!session || !session->services || !session->services->line_mesher_context) return FAILED;
    tvw *w = session->workspace;
    dcm_context *context = session->services->line_mesher_context;
    int status = dcm_classic_build(context);
    if (status != OK) return status;
    // There is no surface to measure here, so the model's diagonal is taken from the line mesher,
    // before compute_env runs.
    w->tvs_glo.diagonal = context->diagonal;
    compute_env(w);
    if (w->err.status) return finish(session, OK);
    // Each step runs only if the one before succeeded: curve tables, then sizes on them, then the
    // line mesh, then post-processing, whose status is returned as it is.
    status = tarnel_line_mesh_curve_tables(w);
    if (status == OK) status = tarnel_set_curve_sizes(w);
    if (status == OK) status = dcm_classic_run(context);
    if (status == OK) status = tarnel_post_process(session);
    return status;
}

int tarnel_compute_classic(norvane_tarnel_session *session)
{
    // The core input's tables have to exist before this call; nothing here builds them.
    if (!session || !session->workspace || !tarnel_classic_tables(session)) return FAILED;
    return run(session);
}
