// The compute step: one whole computation on the calling thread.  The input
// is checked, the CAD pre-processor runs and hands over its model with the
// host's size maps re-targeted onto it, the path is chosen, and the default
// path builds its process object, meshes the model through the meshing
// driver and post-processes the result into the output mesh.
#include <cstdio>

#include "cadprep/velkor.h"
#include "common/clock.h"
#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/dcad.h"
#include "norvane/sizemap.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/classic_path.h"
#include "session/compute.h"
#include "session/core_input.h"
#include "session/post_process.h"
#include "session/session_process.h"

namespace {

constexpr int OK = NORVANE_STATUS_OK;
constexpr int FAILED = NORVANE_STATUS_ERROR;
constexpr int NO_MEMORY = NORVANE_STATUS_NOMEM;

// What the pre-processor reports of its progress on the default path.
constexpr const char *VELKOR_PROGRESS_SHARE = "5";

// Message of a tag-based size map while tags are ignored.
constexpr int32_t CODE_LOCAL_SIZES_IGNORED = 4200;
// Code of the default path's memory failure.
constexpr int32_t CODE_NOT_ENOUGH_MEMORY = -3000;

// ---- The pre-processing step ---------------------------------------------------

void give_callbacks(norvane_tarnel_session *session, velkor_session *velkor)
{
    if (session->message_callback) {
        velkor->message_callback = session->message_callback;
        velkor->message_user_data = session->message_user_data;
    } else {
        norvane_context_get_message_callback(velkor->context, &velkor->message_callback, &velkor->message_user_data);
    }
    if (session->interrupt_callback) {
        velkor->interrupt_callback = session->interrupt_callback;
        velkor->interrupt_user_data = session->interrupt_user_data;
    } else {
        norvane_context_get_interrupt_callback(velkor->context, &velkor->interrupt_callback,
                                               &velkor->interrupt_user_data);
    }
}

int give_input(norvane_tarnel_session *session, velkor_session *velkor)
{
    if (session->dcad) return velkor_session_set_dcad(velkor, session->dcad);
    if (session->cad) {
        velkor->cad = session->cad;
        return OK;
    }
    if (session->mesh) {
        velkor->mesh = session->mesh;
        return OK;
    }
    return FAILED;
}

// The three validation lines of the pre-processor's status.
void print_velkor_status(norvane_tarnel_session *session, int status)
{
    const int ok = status == 0, error = status == -1, warning = !ok && !error;
    tarnel_messagef(session, 0, "VALID.Velkor.status_ok.count = %d\n", ok);
    tarnel_messagef(session, 0, "VALID.Velkor.status_warning.count = %d\n", warning);
    tarnel_messagef(session, 0, "VALID.Velkor.status_error.count = %d\n", error);
}

// The status a getter or a transfer left when it handed out nothing.
int refusal_of(const velkor_session *velkor)
{
    return velkor->result_status != OK ? velkor->result_status : NO_MEMORY;
}

// The processed model takes the input's place; the host's stays aside.
int take_result(norvane_tarnel_session *session, velkor_session *velkor)
{
    if (session->dcad || session->mesh) {
        norvane_dcad *dcad = velkor_get_dcad(velkor);
        if (!dcad) return refusal_of(velkor);
        session->host_dcad = session->dcad;
        session->dcad = dcad;
        norvane_cad *cad = nullptr;
        const int status = norvane_dcad_get_cad(dcad, &cad);
        if (status != OK) return status;
        session->host_cad = session->cad;
        session->cad = cad;
        return OK;
    }
    norvane_cad *cad = velkor_get_cad(velkor);
    if (!cad) return refusal_of(velkor);
    session->host_cad = session->cad;
    session->cad = cad;
    return OK;
}

// Re-targets the map of `from_kind`'s slot onto the new model into the slot
// and callback pair of `to_kind`.
int transfer_slot(norvane_tarnel_session *session, velkor_session *velkor, int32_t from_kind, int32_t to_kind)
{
    norvane_sizemap *map = *tarnel_sizemap_slot_of(session, from_kind);
    if (!map) return OK;
    norvane_sizemap *moved = velkor_transfer_sizemap(velkor, map);
    if (!moved) return refusal_of(velkor);
    *tarnel_sizemap_slot_of(session, to_kind) = moved;
    tarnel_sizemap_callback *pair = tarnel_sizemap_callback_of(session, to_kind);
    int status = norvane_sizemap_get_function(moved, &pair->function);
    if (status == OK) status = norvane_sizemap_get_user_data(moved, &pair->user_data);
    return status;
}

// A tag-based map (kinds 13 and 14) answers only while tags are respected.
int transfer_tag_slot(norvane_tarnel_session *session, velkor_session *velkor, int32_t from_kind, int32_t to_kind)
{
    if (!*tarnel_sizemap_slot_of(session, from_kind)) return OK;
    if (session->respect_tags) return transfer_slot(session, velkor, from_kind, to_kind);
    tarnel_message(session, CODE_LOCAL_SIZES_IGNORED, "Warning : local sizes and tags will not be taken into account.\n");
    return OK;
}

int transfer_maps(norvane_tarnel_session *session, velkor_session *velkor)
{
    int status = OK;
    for (int32_t kind : {3, 2, 1, 5, 6, 12, 10, 11, 15})
        if (status == OK) status = transfer_slot(session, velkor, kind, kind);
    if (status == OK) status = transfer_slot(session, velkor, 4, 3);
    if (status == OK) status = transfer_tag_slot(session, velkor, 13, 3);
    if (status == OK) status = transfer_tag_slot(session, velkor, 14, 5);
    if (status == OK && session->element_generation_map) {
        norvane_element_generation_map *moved =
            velkor_transfer_element_generation_map(velkor, session->element_generation_map);
        if (!moved) return refusal_of(velkor);
        session->element_generation_map = moved;
    }
    return status;
}

// The maps the session deletes itself (see the session's release) leave the
// context they were made on, so that deleting that context first frees each
// map once.
template <class Map>
void detach_made_map(Map *map, int (*get_model)(Map *, void **))
{
    void *model = nullptr;
    norvane_context *context = nullptr;
    if (!map || get_model(map, &model) != OK || !model) return;
    if (norvane_cad_get_context(static_cast<norvane_cad *>(model), &context) == OK && context)
        norvane_context_detach_object(context, map);
}

// The end of the step: the pre-processor's session is deleted and the maps
// the session keeps are detached.
void end_velkor_step(norvane_tarnel_session *session)
{
    // The models built from a mesh stay while the models processed from them
    // are in use (the processed ones name them as their original geometry):
    // the session takes them over from the pre-processor's session.
    velkor_session *velkor = session->velkor_session;
    if (velkor && session->mesh) {
        const velkor_mesh2cad_times &built = velkor->mesh2cad_times;
        tarnel_stage_times *times = &session->stage_times;
        times->mesh_import = built.import;
        times->ridges = built.ridges;
        times->plane_classes = built.plane_classes;
        times->flat_classes = built.flat_classes;
        times->cad_creation = built.cad_creation;
    }
    if (velkor && session->mesh && velkor->cad && velkor->cad != session->cad) {
        session->mesh_cad = velkor->cad;
        session->mesh_dcad = velkor->dcad;
        velkor->cad = nullptr;
        velkor->dcad = nullptr;
    }
    if (session->velkor_session) {
        norvane_context_delete_attached_object(session->velkor_context, session->velkor_session);
        velkor_session_delete(session->velkor_session);
        session->velkor_session = nullptr;
    }
    for (int32_t kind : {3, 2, 1, 5, 6, 12}) {
        norvane_sizemap *map = *tarnel_sizemap_slot_of(session, kind);
        bool host = false;
        for (const norvane_sizemap *given : session->host_sizemaps) host |= given == map;
        if (!host) detach_made_map(map, norvane_sizemap_get_model);
    }
    if (session->element_generation_map != session->host_element_generation_map)
        detach_made_map(session->element_generation_map, norvane_element_generation_map_get_model);
}

// Every face of the model failed and the model has no polygonal face: the
// result would be an empty surface.
bool no_face_meshed(const tarnel_process_cad *model)
{
    if (model->face_count == 0 || model->polygonal_face_count > 0) return false;
    for (int32_t i = 0; i < model->face_count; ++i)
        if (!(model->faces[i]->flags & PROCESS_FACE_FAILED)) return false;
    return true;
}

}  // namespace

int tarnel_run_velkor(norvane_tarnel_session *session)
{
    if (!session) return FAILED;
    velkor_session *velkor = session->velkor_session;
    int status = velkor ? OK : FAILED;
    if (velkor) {
        give_callbacks(session, velkor);
        velkor->thread_count = session->max_number_of_threads;
        if (session->new_size_management == 1) status = velkor_set_option(velkor, "progress_max", VELKOR_PROGRESS_SHARE);
        if (status == OK) status = give_input(session, velkor);
        if (status == OK) {
            status = velkor_run(velkor);
            if (session->valid) print_velkor_status(session, status);
            if (status != OK && status != FAILED && session->valid) session->flags |= TARNEL_FLAG_VELKOR_WARNED;
        }
        if (status == OK || status == 1) {
            const int run = status;
            if ((status = take_result(session, velkor)) != OK) return status;  // the session stays for the release
            status = tarnel_make_iso_sizemaps(session);
            if (status == OK) status = transfer_maps(session, velkor);
            if (status == OK) status = run;
        }
    }
    end_velkor_step(session);
    return status;
}

int tarnel_compute_process(norvane_tarnel_session *session)
{
    if (!session) return FAILED;
    session->start_clock = nv_wall_clock_ms();
    tarnel_stage_times *times = &session->stage_times;
    double since = nv_wall_clock_seconds();
    int status = OK;
    bool faces_failed = false;
    session->process = tarnel_process_new(session->context);
    if (!session->process) {
        tarnel_message(session, 0, "Unable to allocate the tarnel process\n");
        status = NO_MEMORY;
    } else if (!session->cad && !session->dcad) {
        tarnel_message(session, 0, "Unable to set the cad or dcad\n");
        status = FAILED;
    } else {
        tarnel_process *process = session->process;
        process->cad_model->cad = session->cad;
        process->cad_model->dcad = session->dcad;
        if (session->host_cad && session->host_cad != session->cad)
            process->cad_model->flags |= PROCESS_CAD_PREPROCESSED;
        status = tarnel_set_process_params(session);
        if (status != OK) {
            tarnel_message(session, 0, "Unable to initialize the tarnel_process structure\n");
        } else {
            status = tarnel_process_cad_build(process->cad_model);
            if (status == OK) status = build_periodicity(process->cad_model);
            if (status == OK) status = tarnel_check_global_sizes(process);
            if (status != OK) tarnel_message(session, 0, "Unable to initialize the tarnel process\n");
        }
        times->model_build = nv_wall_clock_seconds() - since;
        if (status == OK) {
            status = process_generate_mesh(process);
            // The post-processing releases the process: its times first.
            times->line_stage = process->stage_times.line_stage;
            times->face_stage = process->stage_times.face_stage;
            times->nodes = process->stage_times.nodes;
            times->gradation = process->stage_times.gradation;
            faces_failed = status == 1;
            if (faces_failed) status = OK;
            if (status != OK) {
                tarnel_message(session, 0, "Unable to generate the mesh\n");
            } else if (faces_failed && no_face_meshed(process->cad_model)) {
                tarnel_message(session, 0, "Error : no face could be meshed\n");
                status = FAILED;
            }
        }
        if (status == OK) {
            session->meshing_seconds = static_cast<double>(nv_wall_clock_ms() - session->start_clock) / 1000.0;
            since = nv_wall_clock_seconds();
            status = tarnel_post_process(session);
            times->post_process = nv_wall_clock_seconds() - since;
            if (status < 0 && status != NO_MEMORY) tarnel_message(session, 0, "Unable to post-process the mesh\n");
            if (status == OK || status == 1) {
                const double done = 100.0;
                tarnel_message_with_data(session, 9001, nullptr, 0, &done, 1, "Progress : 100%\n");
            }
        }
    }
    if (status == NO_MEMORY) tarnel_message(session, CODE_NOT_ENOUGH_MEMORY, "Not enough memory\n");
    if (session->process) {
        tarnel_process_free(session->process);
        session->process = nullptr;
    }
    // A failure wins; a path that ended well is a warning when faces could
    // not be meshed or the pre-processor warned in `valid` mode.
    if (status < 0) return status;
    if (faces_failed || (session->flags & TARNEL_FLAG_VELKOR_WARNED)) return 1;
    return status;
}

namespace {

// The compute step on a session that is not null.
int compute_mesh(norvane_tarnel_session *session)
{
    // One computation per session: a second one would replace the mesh the
    // host may have borrowed.
    if (session->flags & TARNEL_FLAG_COMPUTED) {
        // From a callback of the running computation the refusal is silent:
        // its message would reach that callback again.
        if (!tarnel_computing(session)) tarnel_message(session, 0, "Error : a session serves one computation\n");
        return FAILED;
    }
    session->flags |= TARNEL_FLAG_COMPUTED;
    session->start_clock = nv_wall_clock_ms();

    // The debug files go to the directory the host named, on both paths.
    if (session->velkor_session)
        (void)velkor_set_option(session->velkor_session, "debug_directory", session->debug_directory);
    if ((session->flags & TARNEL_FLAG_DEBUG) && tarnel_open_debug_log(session) != OK) {
        tarnel_message(session, 0, "ERROR : wrong debug directory\n");
        return FAILED;
    }
    if (!session->cad && !session->mesh) {
        tarnel_message(session, 0, "Error : no input: set a CAD model, a discrete CAD model or a mesh\n");
        return FAILED;
    }

    if (session->flags & TARNEL_FLAG_USE_VELKOR) {
        const double start = nv_wall_clock_seconds();
        const int status = tarnel_run_velkor(session);
        session->stage_times.preprocess = nv_wall_clock_seconds() - start;
        if (status != OK && status != 1) {
            tarnel_messagef(session, 0, "Error : the CAD preprocessing failed (status %d)\n", status);
            return status;
        }
    } else if (!session->cad) {
        tarnel_message(session, 0, "Error : a mesh input needs the CAD preprocessor (use_velkor)\n");
        return FAILED;
    }

    tarnel_use_deprecated_size_management(session);
    if (session->new_size_management == 0) {
        tarnel_copy_classic_callbacks(session);
        const int status = tarnel_build_core_input(session);
        if (status != OK) return status;
        if (session->state != TARNEL_STATE_CLASSIC_INPUT) return FAILED;
    }
    const int status = tarnel_set_workspace_params(session);
    if (status != OK) {
        tarnel_messagef(session, 0, "Error : the parameters could not be set (status %d)\n", status);
        return status;
    }
    if (session->new_size_management == 0) return tarnel_compute_classic(session);
    return tarnel_compute_process(session);
}

}  // namespace

extern "C" {

int norvane_tarnel_compute_mesh(norvane_tarnel_session *session)
{
    if (!session) return FAILED;
    const bool again = (session->flags & TARNEL_FLAG_COMPUTED) != 0;
    const double start = nv_wall_clock_seconds();
    if (!again) session->flags |= TARNEL_FLAG_COMPUTING;
    const int status = compute_mesh(session);
    if (!again) session->flags &= ~static_cast<uint32_t>(TARNEL_FLAG_COMPUTING);
    if (!again) session->stage_times.total = nv_wall_clock_seconds() - start;  // a refused second call times nothing
    return status;
}

}  // extern "C"
