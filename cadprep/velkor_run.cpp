// The pre-processing driver: the model built from the session's input, the
// repair and simplification steps in their fixed order with their option
// gates, step lines, progress and debug dumps; and the hand-over of the
// result: the output model and the host's maps re-targeted onto it.
#include <cmath>
#include <cstring>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/output/velkor_output.h"
#include "cadprep/model/velkor_surface.h"
#include "cadprep/uv/velkor_uv.h"
#include "cadprep/edit/velkor_uv_xyz.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/sizemap.h"

// The steps of the pre-processing, every one available.
const velkor_steps velkor_default_steps = {
    /* build_proximity_grid */ velkor_build_proximity_grid,
    /* process_uv_topology */ velkor_face_process_uv_topology,
    /* import_2d_topology */ velkor_import_2d_topology,
    /* remove_bad_internal_points */ velkor_remove_bad_internal_points,
    /* process_uv_xyz_geometry */ velkor_process_uv_xyz_geometry,
    /* report_uv_topology_to_xyz */ velkor_report_uv_topology_to_xyz,
    /* smooth_edge_support */ velkor_smooth_edge_support,
    /* analyse_surfaces */ velkor_analyse_surfaces,
    /* import_input_topology */ velkor_import_input_topology,
    /* adjust_import_topology */ velkor_adjust_import_topology,
    /* process_xyz_topology */ velkor_process_xyz_topology,
    /* process_topology */ velkor_process_topology,
    /* sew_curves */ velkor_sew_curves,
    /* wire_xyz_topology_by_proximity */ velkor_wire_xyz_topology_by_proximity,
    /* wire_xyz_topology_by_projection */ velkor_wire_xyz_topology_by_projection,
    /* degenerate_micro_curves */ velkor_degenerate_micro_curves,
    /* remove_duplicate_faces */ velkor_remove_duplicate_faces,
    /* collapse_null_edges */ velkor_collapse_null_edges,
    /* remove_null_faces */ velkor_remove_null_faces,
    /* collapse_false_closed_curves */ velkor_collapse_false_closed_curves,
    /* verify_topology */ velkor_verify_topology,
    /* merge_cad_edges */ velkor_merge_cad_edges,
    /* merge_degenerated_curves */ velkor_merge_degenerated_curves,
    /* collapse_nano_edges */ velkor_collapse_nano_edges,
    /* collapse_nano_faces */ velkor_collapse_nano_faces,
    /* mend_folding_points */ velkor_mend_folding_points,
};

namespace {

// Stages and steps return one of these or another non-zero status; the driver compares with OK and
// passes anything else on unchanged.
constexpr int OK = 0;
constexpr int FAILED = -1;
// The one failure that `ignored` lets through, so it must stay equal to the value the steps return
// when memory runs out.
constexpr int NO_MEMORY = -5;
// Positive, to set it apart from a failure: the run went through to its end and its result can be
// fetched.
constexpr int WARNINGS = 1;

// Verbosity of the step lines, and of the lines that announce a dump.
constexpr int32_t kStepLineVerbosity = 20;
constexpr int32_t kDumpLineVerbosity = 10;
// Above both line levels, so debug mode shows the step lines as well as the dump lines.
constexpr int32_t kDebugVerbosity = 100;

// Progress points of the run, in per cent of the pre-processor's share.
constexpr double kProgressAfterImport = 0.6;
constexpr double kProgressAfterUvStage = 0.8;
constexpr int32_t kFullProgress = 100;

// A debug directory of exactly "." puts the dumps under its directory t.
constexpr const char *kCurrentDirectory = ".";
constexpr const char *kCurrentDirectoryDumps = "/t/";

constexpr const char *kAnalysingTopology = "Analysing topology...\n";

// One run of the driver.
struct driver {
    // The struct lives for one call of velkor_run_steps and owns nothing. `model` is null until
    // prepare_model sets it to the session's model, and `debug` is fixed when the run starts.
    velkor_session *session;
    velkor_model *model;
    const velkor_steps *steps;
    bool debug;
};

bool topology(const driver &d, uint32_t bit) { return (d.session->topology_flags & bit) != 0; }

// ---- Lines, progress and dumps ----------------------------------------------------------

// A line of the driver, formatted in the session's message buffer and sent
// with code 0 when `driver_verbosity` reaches `level`.
void driver_line(driver &d, int32_t level, const char *format, const char *argument = nullptr)
{
    velkor_session *s = d.session;
    if (s->driver_verbosity < level) return;
    // Many formats take no argument; the empty string passed then is simply not used by snprintf.
    // Each line overwrites the one before in the shared buffer.
    std::snprintf(s->message_buffer, sizeof s->message_buffer, format, argument ? argument : "");
    velkor_message(s, VELKOR_MSG_INFO, s->message_buffer);
}

void step_line(driver &d, const char *text) { driver_line(d, kStepLineVerbosity, text); }

// Reports one point of the run on two scales: `overall` for the host's whole job, where the
// pre-processor fills `progress_max` per cent, and `own` for the pre-processor alone. The real
// data of the message carries just the overall value.
void report_progress(driver &d, double fraction)
{
    velkor_session *s = d.session;
    const int32_t share = s->progress_max;
    // A share of 0 turns progress messages off and also keeps the division below from dividing by
    // zero.
    if (share == 0) return;
    // With a share of 50 and a fraction of 0.6, overall is 30 and own is 2 * 30 = 60.
    double overall = std::floor(fraction * share), own = std::floor((kFullProgress / share) * overall);
    // The end point is set directly, so that rounding down cannot make the last message stop short
    // of the full share and 100.
    if (fraction >= 1.0) {
        overall = share;
        own = kFullProgress;
    }
    velkor_data(s, VELKOR_MSG_PROGRESS, nullptr, 0, &overall, 1,
                "Progress : %.2lf%% (CAD preprocessing progress : %.2lf%%)\n", overall, own);
}

// Debug mode: the model written under the dump name `name`, announced by
// `line` (a format with the base path).  A dump that cannot be made or
// written does not stop the run.
void dump(driver &d, const char *name, const char *line)
{
    if (!d.debug) return;
    const char *directory = d.session->debug_directory;
    // The match is exact, so "./" counts as an ordinary directory. For "." the dump "bb" gets the
    // base path "./t/bb"; for "/tmp/x" it gets "/tmp/x/bb".
    const bool current = std::strcmp(directory, kCurrentDirectory) == 0;
    const char *separator = current ? kCurrentDirectoryDumps : "/";
    // The last 1 is for the terminating zero: "." with "/t/" and "bb" needs 1 + 3 + 2 + 1 = 7
    // bytes.
    const size_t room = std::strlen(directory) + std::strlen(separator) + std::strlen(name) + 1;
    char *base = static_cast<char *>(norvane_calloc(room, 1));
    if (!base) return;
    std::snprintf(base, room, "%s%s%s", directory, separator, name);
    driver_line(d, kDumpLineVerbosity, line, base);
    (void)velkor_dump_model(d.model, base);
    norvane_free(base);
}

// "Analysing topology...": line and analysis.
int analyse(driver &d)
{
    step_line(d, kAnalysingTopology);
    return velkor_analyse_topology(d.model);
}

// The status of a step whose failure the driver ignores: dropped, unless
// memory ran out.
int ignored(int status) { return status == NO_MEMORY ? NO_MEMORY : OK; }

// The analysis of the debug mode, its status ignored.
int analyse_in_debug(driver &d) { return d.debug ? ignored(analyse(d)) : OK; }

// A model step: its line, then the step (0 for a step not available yet).
int model_step(driver &d, const char *line, int (*step)(velkor_model *))
{
    // The line goes out even when the step is null, so seeing it in the log does not prove that
    // the step ran.
    if (line) step_line(d, line);
    return step ? step(d.model) : OK;
}

// ---- The steps, in the driver's order ----------------------------------------------------

// Steps 5 to 7: the model (kept when the session has one), progress, the
// absolute tolerances.
int prepare_model(driver &d)
{
    velkor_session *s = d.session;
    // A model from an earlier run is used again with all the changes made to it; it is not rebuilt
    // from the input.
    if (!s->model) {
        int status = FAILED;
        s->model = velkor_model_new(s, &status);
        // If no model came back, the status must not be 0, or the driver would go on to the next
        // stage with a null model.
        if (!s->model) return status != OK ? status : FAILED;
    }
    d.model = s->model;
    report_progress(d, kProgressAfterImport);
    // Needs the size of the model, which is why the tolerances come after the import and before
    // the stages that edit the model.
    return velkor_session_compute_tolerances(s, d.model->size);
}

// Steps 8 to 10.
int initialise(driver &d)
{
    // Both dumps are made before the first stage that edits the model, so in a fresh session they
    // show the input as imported.
    if (d.debug) {
        dump(d, "a", "Writing input CAD to %s\n");
        (void)velkor_dump_dcad(d.model);
    }
    step_line(d, "Initialising...\n");
    const int status = velkor_initialise_classes(d.model);
    // The analysis runs only once the classes are set up, and here its failure ends the run,
    // unlike that of the debug analyses.
    return status != OK ? status : analyse(d);
}

// Step 11.
int read_periodicity(driver &d)
{
    int status = periodicity_new(d.model);
    // Success with no periodicity object means there is nothing to read, and the stage ends with
    // status 0. The finish stage tests the same pointer.
    if (status != OK || !d.model->periodicity) return status;
    step_line(d, "Getting input periodicity");
    // The faces are associated after the input has been read, and not at all when reading failed.
    status = periodicity_read_input(d.model);
    return status != OK ? status : periodicity_associate_faces(d.model);
}

// Step 12.
int build_proximity_grid(driver &d)
{
    return model_step(d, "Creating topological proximity information...\n", d.steps->build_proximity_grid);
}

// Steps 13 and 14.
int uv_topology(driver &d)
{
    step_line(d, "Processing UV domain topology...\n");
    // The UV topology is either computed face by face or imported. A CAD made from a mesh takes
    // the import branch, because `start` clears this bit.
    if (topology(d, VELKOR_TOPO_PROCESS_2D_TOPOLOGY)) {
        // The stretches are measured just for the standard step; a caller that puts its own step
        // into the table does not get this extra pass. Its result is dropped, so a failure does
        // not stop the run.
        if (d.steps->process_uv_topology == velkor_face_process_uv_topology &&
            (d.session->options.entity_flags & VELKOR_ENTITY_TANGENT_RATIO))
            (void)velkor_measure_face_stretches(d.model);
        for (int32_t f = 0; f < d.model->face_count; ++f) {
            velkor_face *face = velkor_model_face(d.model, f);
            if (!face || (face->flags & VELKOR_FACE_REMOVED) || !d.steps->process_uv_topology) continue;
            // One failing face does not stop the others: a status of -1 becomes 0 and the loop
            // goes on, while -5 for lack of memory ends the run.
            if (const int status = ignored(d.steps->process_uv_topology(face))) return status;
        }
    } else if (const int status = model_step(d, nullptr, d.steps->import_2d_topology)) {
        return status;
    }
    dump(d, "b", "Writing post UV-processing CAD to %s\n");
    return OK;
}

// Steps 15 to 17.
int uv_xyz_geometry(driver &d)
{
    int status = model_step(d, "Removing bad internal points...\n", d.steps->remove_bad_internal_points);
    if (status == OK) status = model_step(d, "Processing UV/XYZ geometry...\n", d.steps->process_uv_xyz_geometry);
    // The dump is made after both steps have succeeded, so a missing "bb" dump can mean that one
    // of them failed.
    if (status == OK) dump(d, "bb", "Writing post UV-geom processing CAD to %s\n");
    return status;
}

// Steps 18 to 20.
int report_and_smooth(driver &d)
{
    int status = model_step(d, "Reporting UV topology to XYZ...\n", d.steps->report_uv_topology_to_xyz);
    if (status != OK) return status;
    step_line(d, "Smoothing cad edge support...\n");
    // Every edge is smoothed; the last one's status counts.
    if (d.steps->smooth_edge_support == velkor_smooth_edge_support) {
        status = velkor_smooth_edge_supports(d.model);
    } else {
        // A null step ends the loop at once, leaving the status at 0 from the report above.
        for (int32_t f = 0; d.steps->smooth_edge_support && f < d.model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(d.model, f);
            if (!face || (face->flags & VELKOR_FACE_REMOVED)) continue;
            for (int32_t e = 0; e < face->edge_count; ++e) {
                velkor_edge *edge = velkor_face_edge(face, e);
                if (edge && !(edge->flags & (VELKOR_EDGE_REMOVED | VELKOR_EDGE_INTERNAL_POINT)))
                    status = d.steps->smooth_edge_support(edge);
            }
        }
    }
    if (status != OK) return status;
    dump(d, "bbb", "Writing post UV-geom processing CAD to %s\n");
    return OK;
}

// Steps 21 to 23.
int analyse_surfaces(driver &d)
{
    const int status = model_step(d, "Analysing surfaces...\n", d.steps->analyse_surfaces);
    if (status != OK) return status;
    // Sent before the closing analysis, so the host can see this progress point even if that
    // analysis then fails.
    report_progress(d, kProgressAfterUvStage);
    return analyse(d);
}

// Step 24.
int import_input_topology(driver &d)
{
    // Skips the import together with its adjustment, lines and dumps; the model goes on with the
    // topology it has so far.
    if (topology(d, VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY)) return OK;
    int status = model_step(d, "Importing input topology...\n", d.steps->import_input_topology);
    if (status != OK) return status;
    dump(d, "c", "Writing post XYZ-topology import CAD to %s\n");
    // The debug analyses refresh the topology after an edit and can be left out; a normal run does
    // without them.
    if ((status = analyse_in_debug(d)) != OK) return status;
    status = model_step(d, "Ajusting import topology...\n", d.steps->adjust_import_topology);
    if (status != OK) return status;
    dump(d, "cc", "Writing post XYZ-topology import CAD to %s\n");
    return analyse_in_debug(d);
}

// Step 25.3: the topology processing, or the sewing of curves.
int fix_or_sew(driver &d)
{
    // The fix option chooses between two ways of joining curves; a run takes one of them, never
    // both.
    if (!topology(d, VELKOR_TOPO_FIX_TOPOLOGY))
        return model_step(d, "Processing XYZ topology - step 3...\n", d.steps->sew_curves);
    // In debug mode xyz_topology has just analysed the model before calling this function, so the
    // analysis is repeated only in a normal run. It is done here without a step line.
    int status = d.debug ? OK : ignored(velkor_analyse_topology(d.model));
    if (status != OK) return status;
    step_line(d, "Processing topology...\n");
    // This step takes two options as 0 or 1 besides the model, so it cannot go through model_step
    // and needs its own null test.
    if (d.steps->process_topology)
        status = d.steps->process_topology(d.model, topology(d, VELKOR_TOPO_MANIFOLD_GEOMETRY) ? 1 : 0,
                                           topology(d, VELKOR_TOPO_CLOSED_GEOMETRY) ? 1 : 0);
    return status != OK ? status : analyse_in_debug(d);
}

// Steps 25 and 26.
int xyz_topology(driver &d)
{
    // Without 3D processing the whole stage shrinks to this one step: no analysis, no dump "d", no
    // sewing and no wires.
    if (!topology(d, VELKOR_TOPO_PROCESS_3D_TOPOLOGY)) return model_step(d, nullptr, d.steps->degenerate_micro_curves);
    int status = model_step(d, nullptr, d.steps->process_xyz_topology);
    if (status != OK) return status;
    if ((status = analyse_in_debug(d)) != OK) return status;
    dump(d, "d", "Writing post XYZ0-processing CAD to %s\n");
    if ((status = analyse_in_debug(d)) != OK) return status;
    status = fix_or_sew(d);
    // The count is read after the topology step, so it reflects what that step left. Projection
    // follows proximity and is skipped when proximity failed.
    if (status == OK && d.model->wire_count > 0) {
        status = model_step(d, nullptr, d.steps->wire_xyz_topology_by_proximity);
        if (status == OK) status = model_step(d, nullptr, d.steps->wire_xyz_topology_by_projection);
    }
    return status;
}

// Steps 27 to 30.
int clean_faces(driver &d)
{
    // The same step runs again in `finish`. Here its failure ends the run; there it is dropped
    // unless memory ran out.
    if (topology(d, VELKOR_TOPO_REMOVE_DUPLICATE_CAD_FACES)) {
        const int status = model_step(d, "Processing XYZ topology - step 4...\n", d.steps->remove_duplicate_faces);
        if (status != OK) return status;
    }
    int status = analyse_in_debug(d);
    // Both cleaning steps may fail without stopping the run, so the dump "e" can show a model that
    // was cleaned in part. Running out of memory still stops it.
    if (status == OK) status = ignored(model_step(d, "Cleaning faces - step 1...\n", d.steps->collapse_null_edges));
    if (status == OK) status = ignored(model_step(d, nullptr, d.steps->remove_null_faces));
    if (status == OK) status = analyse_in_debug(d);
    if (status == OK) dump(d, "e", "Writing post XYZ-processing CAD to %s\n");
    return status;
}

// Steps 31 to 33.
int check_faces(driver &d)
{
    // The same step as in report_and_smooth, run again because the stages in between have changed
    // the topology.
    int status = model_step(d, "Cleaning faces - step 2...\n", d.steps->report_uv_topology_to_xyz);
    if (status == OK && topology(d, VELKOR_TOPO_PROCESS_3D_TOPOLOGY))
        status = model_step(d, "Cleaning faces - step 3...\n", d.steps->collapse_false_closed_curves);
    // The check runs in debug mode only, and a negative outcome does not change the result of the
    // run.
    if (status == OK && d.debug)
        status = ignored(model_step(d, "Verifying topology coherence...\n", d.steps->verify_topology));
    return status;
}

// Steps 34 to 36.
int optimise_edges(driver &d)
{
    if (topology(d, VELKOR_TOPO_MERGE_EDGES)) {
        const int status = model_step(d, "Optimizing CAD edges...\n", d.steps->merge_cad_edges);
        if (status != OK) return status;
        dump(d, "f", "Writing optimised CAD to %s\n");
    }
    // The next two steps depend on no option and run whether or not the edges were merged above.
    int status = model_step(d, "Ensuring strong CAD coherency...\n", d.steps->merge_degenerated_curves);
    if (status == OK) status = model_step(d, nullptr, d.steps->mend_folding_points);
    if (status != OK || !topology(d, VELKOR_TOPO_REMOVE_NANO_EDGES)) return status;
    status = model_step(d, "Optimizing nano CAD edges...\n", d.steps->collapse_nano_edges);
    if (status == OK) status = model_step(d, "Optimizing nano CAD faces...\n", d.steps->collapse_nano_faces);
    // A second pass of the step used in clean_faces, placed after the nano steps so that it sees
    // the faces they leave behind.
    if (status == OK) status = ignored(model_step(d, nullptr, d.steps->remove_null_faces));
    if (status == OK) dump(d, "g", "Writing optimised2 CAD to %s\n");
    return status;
}

// Steps 37 to 41.
int finish(driver &d)
{
    int status = OK;
    if (topology(d, VELKOR_TOPO_REMOVE_DUPLICATE_CAD_FACES))
        status = ignored(model_step(d, "Removing duplicate faces...\n", d.steps->remove_duplicate_faces));
    if (status != OK) return status;
    // Full progress is reported before the closing analysis, so a host that has seen 100 must
    // still look at the return value.
    report_progress(d, 1.0);
    // Uses the lower dump level instead of `analyse`, so this line already appears at verbosity
    // 10, while the earlier analysis lines need 20.
    driver_line(d, kDumpLineVerbosity, kAnalysingTopology);
    status = velkor_analyse_topology(d.model);
    if (status != OK) return status;
    velkor_print_summary(d.model);
    if (!d.model->periodicity) return OK;
    // Works on the final topology, after the analysis above; a failure here fails the whole run,
    // although the summary is already printed.
    status = periodicity_recover(d.model);
    if (status == OK) dump(d, "per", "Writing post periodicity processing CAD to %s\n");
    return status;
}

using stage = int (*)(driver &);

// Run in this order until one returns a non-zero status. prepare_model must stay first, since the
// others use the model it puts into the driver. A new stage has to leave the model in a state the
// next one can work on.
const stage kStages[] = {
    prepare_model,       initialise,     read_periodicity, build_proximity_grid, uv_topology,
    uv_xyz_geometry,     report_and_smooth, analyse_surfaces, import_input_topology, xyz_topology,
    clean_faces,         check_faces,    optimise_edges,   finish,
};

// Steps 1 to 4: the input, the debug verbosity, a mesh made a CAD model.
// *done when the run ends here.
int start(velkor_session *s, bool *done)
{
    *done = true;
    // Stays -1 until the run has succeeded, so that after a failed run the getters hand out
    // nothing, not even the result of an earlier one.
    s->run_status = -1;
    if (!s->cad && !s->mesh) return FAILED;
    // Overwrites both verbosity values in the session and does not restore them, so they remain at
    // 100 after the run.
    if (s->debug_flags & VELKOR_DEBUG_MODE) {
        s->options.verbosity = kDebugVerbosity;
        s->driver_verbosity = kDebugVerbosity;
    }
    // The CAD made from the mesh is stored in the session, so a later run finds it and does not
    // build it again.
    if (!s->cad) {
        if (s->driver_verbosity >= kStepLineVerbosity) velkor_message(s, VELKOR_MSG_INFO, "Creating CAD from mesh...\n");
        const int status = velkor_mesh2cad_build_cad(s, s->mesh, &s->cad, &s->dcad);
        if (status != OK) return status;
        // These flags are changed in the session itself, not in a copy, so they stay cleared for
        // later runs too.
        s->topology_flags &= ~(VELKOR_TOPO_PROCESS_2D_TOPOLOGY | VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY);
    }
    // With processing off the run counts as successful without a model, and the getters then hand
    // out the session's own CAD.
    if (!(s->topology_flags & VELKOR_TOPO_PROCESS_TOPOLOGY)) {
        s->run_status = 0;
        return OK;
    }
    *done = false;
    return OK;
}

// ---- Result ---------------------------------------------------------------------------------

bool processing(const velkor_session *s) { return (s->topology_flags & VELKOR_TOPO_PROCESS_TOPOLOGY) != 0; }

// A CAD made from a mesh is thread-safe; any other result is as thread-safe
// as the input CAD model.
void declare_thread_safety(velkor_session *s, norvane_cad *result)
{
    int32_t safe = 1;
    // If the host's CAD cannot be asked, the result is declared not thread-safe, which is the
    // cautious answer.
    if (!s->mesh && s->cad && norvane_cad_get_thread_safety(s->cad, &safe) != OK) safe = 0;
    norvane_cad_set_thread_safety(result, safe ? 1 : 0);
}

// Whether the getters may hand out a result; the reason in `result_status`.
bool may_hand_out(velkor_session *s)
{
    // The status is set to failed first, so that each early return of a getter leaves a failure
    // behind without setting it itself.
    s->result_status = FAILED;
    return s->run_status == 0 && (!processing(s) || s->model);
}

// Stores the CAD on which the map transfers build their new maps; until a getter has come this
// far, those transfers return null.
void handed_out(velkor_session *s, norvane_cad *cad)
{
    s->result_cad = cad;
    declare_thread_safety(s, cad);
    s->result_status = OK;
}

// A new map of the host map's type on `result_cad` with the host's function
// and user data: the maps of a session whose input was not processed answer
// for the input's own ids.
norvane_sizemap *same_sizemap(velkor_session *s, norvane_sizemap *map, int32_t type)
{
    norvane_generic_function function = nullptr;
    void *user_data = nullptr;
    int status = norvane_sizemap_get_function(map, &function);
    if (status == OK) status = norvane_sizemap_get_user_data(map, &user_data);
    if (status != OK) {
        s->result_status = status;
        return nullptr;
    }
    norvane_sizemap *made = norvane_sizemap_new(s->result_cad, type, function, user_data);
    s->result_status = made ? OK : NO_MEMORY;
    return made;
}

// True when the result is a newly built CAD, so that maps have to be carried from the ids of the
// input to those of the output.
bool retargeting(const velkor_session *s) { return processing(s) && s->model; }

bool carried_cad_type(int32_t type)
{
    // Types 1 to 3, 5, 6, 10, 11, 12 and 15: maps per CAD face, edge or point.
    constexpr uint32_t kCarriedTypes = 0x9c6eu;
    // The range is tested before the shift, because shifting by a negative or too large count is
    // undefined. Type 5 tests 0x20, which is in the mask; type 4 tests 0x10, which is not.
    return type >= 0 && type <= 15 && (kCarriedTypes & (1u << type)) != 0;
}

bool mesh_type(const velkor_session *s, int32_t type)
{
    if (type == NORVANE_SIZEMAP_ISO_MESH_VERTEX || type == 8) return true;
    const bool tag_map = type == NORVANE_SIZEMAP_ISO_TAG || type == NORVANE_SIZEMAP_GEOMETRIC_TAG;
    // The two tag maps are accepted only while the "tags" option is at "respect"; otherwise they
    // count as unsupported.
    return tag_map && (s->options.entity_flags & VELKOR_ENTITY_TAGS_RESPECT);
}

}  // namespace

// ---- Interface -----------------------------------------------------------------------------------

int velkor_run_steps(velkor_session *session, const velkor_steps *steps)
{
    if (!session) return FAILED;
    bool done = true;
    int status = start(session, &done);
    if (done) return status;
    // Tested after `start`, so a null step table is accepted when the processing is turned off, as
    // no step is needed then.
    if (!steps) return FAILED;
    driver d{session, nullptr, steps, (session->debug_flags & VELKOR_DEBUG_MODE) != 0};
    for (stage s : kStages)
        if ((status = s(d)) != OK) return status;
    // Reached only when all stages succeeded. Set before the warning test, so a run that ends with
    // warnings still has a result to hand out.
    session->run_status = 0;
    const periodicity_context *periodicity = d.model->periodicity;
    // A warning means that undefined faces were removed or that at least one periodicity
    // specification failed.
    const bool warned = d.model->stats.undefined_faces_removed > 0 || (periodicity && periodicity->failed_spec_count > 0);
    return warned ? WARNINGS : OK;
}

int velkor_run(velkor_session *session) { return velkor_run_steps(session, &velkor_default_steps); }

// To be called after a successful run and before the maps are transferred. Without processing it
// returns the session's own CAD; with it, the output CAD is requested anew on each call. On null
// the reason is in `result_status`.
norvane_cad *velkor_get_cad(velkor_session *session)
{
    if (!session) return nullptr;
    if (!may_hand_out(session)) return nullptr;
    norvane_cad *cad = session->cad;
    if (processing(session)) {
        // Cleared before the build, so that after a failure no map can be attached to the CAD of
        // an earlier call.
        session->result_cad = nullptr;
        const int status = velkor_build_output_cad(session->model, &cad, nullptr);
        if (status != OK) {
            session->result_status = status;
            return nullptr;
        }
    }
    if (!cad) return nullptr;
    handed_out(session, cad);
    return cad;
}

// Like velkor_get_cad, but for the discrete CAD. The maps are afterwards built on the CAD that
// belongs to it, so the getter called last decides where they go.
norvane_dcad *velkor_get_dcad(velkor_session *session)
{
    if (!session) return nullptr;
    if (!may_hand_out(session)) return nullptr;
    norvane_dcad *dcad = session->dcad;
    if (processing(session)) {
        session->result_cad = nullptr;
        const int status = velkor_build_output_cad(session->model, nullptr, &dcad);
        if (status != OK) {
            session->result_status = status;
            return nullptr;
        }
    }
    // A session without processing may have no discrete CAD; the result is then null with the
    // failed status set by may_hand_out.
    if (!dcad) return nullptr;
    norvane_cad *cad = nullptr;
    const int status = norvane_dcad_get_cad(dcad, &cad);
    if (status != OK || !cad) {
        session->result_status = status != OK ? status : FAILED;
        return nullptr;
    }
    handed_out(session, cad);
    return dcad;
}

// Makes a new map for the CAD handed out last, and chooses the way by the type of the map and by
// whether the input was processed. The host's map is read, and the new one is returned separately.
norvane_sizemap *velkor_transfer_sizemap(velkor_session *session, norvane_sizemap *sizemap)
{
    if (!session) return nullptr;
    session->result_status = FAILED;
    if (!sizemap || !session->result_cad) return nullptr;
    int32_t type = 0;
    int status = norvane_sizemap_get_type(sizemap, &type);
    if (status != OK) {
        session->result_status = status;
        return nullptr;
    }
    norvane_sizemap *made = nullptr;
    // Tested before the mesh types, so a type that meets both tests is treated as a CAD map.
    if (carried_cad_type(type)) {
        if (!retargeting(session)) return same_sizemap(session, sizemap, type);
        status = velkor_transfer_cad_sizemap(session->model, sizemap, session->result_cad, &made);
    } else if (mesh_type(session, type)) {
        status = velkor_mesh2cad_transfer_sizemap(session, sizemap, session->result_cad, &made);
    } else {
        return nullptr;
    }
    // The new map decides: with one the status is 0; without one it is the reported error, or -1
    // when the call claimed success.
    session->result_status = made ? OK : (status != OK ? status : FAILED);
    return made;
}

// Follows the same pattern as the size map transfer: carried over by the model when the input was
// processed, otherwise rebuilt with the host's function and user data.
norvane_element_generation_map *velkor_transfer_element_generation_map(velkor_session *session,
                                                                       norvane_element_generation_map *map)
{
    if (!session) return nullptr;
    session->result_status = FAILED;
    if (!map || !session->result_cad) return nullptr;
    norvane_element_generation_map *made = nullptr;
    int status = OK;
    if (retargeting(session)) {
        status = velkor_transfer_cad_element_generation_map(session->model, map, session->result_cad, &made);
    } else {
        int32_t type = 0;
        norvane_generic_function function = nullptr;
        void *user_data = nullptr;
        status = norvane_element_generation_map_get_type(map, &type);
        // Without processing only maps per CAD face are taken; another type returns null and
        // leaves the failed status set at the top.
        if (status == OK && type != NORVANE_ELEMENT_GENERATION_MAP_CAD_FACE) return nullptr;
        if (status == OK) status = norvane_element_generation_map_get_function(map, &function);
        if (status == OK) status = norvane_element_generation_map_get_user_data(map, &user_data);
        // Reached with status 0 only if type, function and user data were all read, so the new map
        // is not built from partial values.
        if (status == OK) {
            made = norvane_element_generation_map_new(session->result_cad, type, function, user_data);
            if (!made) status = NO_MEMORY;
        }
    }
    session->result_status = made ? OK : (status != OK ? status : FAILED);
    return made;
}
