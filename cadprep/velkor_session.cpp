// Creation and deletion of the pre-processor's session, its input, its
// verbosity levels and the absolute tolerances.
#include <cstring>

#include "cadprep/velkor.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"

namespace {

// Delete function of the session's attachment to its context.
void delete_attached_session(void *object) { velkor_session_delete(static_cast<velkor_session *>(object)); }

void set_default_options(velkor_session *session)
{
    velkor_options *options = &session->options;
    options->eps_topo = 0.001;
    options->eps_uv_local = 0.01;
    options->sewing_tolerance_relative = 0.0005;
    options->sewing_tolerance = 0.0;
    options->eps_xyz_local = 0.001;
    options->nano_tolerance_relative = 1e-5;
    options->nano_tolerance = 0.0;
    options->periodic_tolerance_relative = 0.0;
    options->periodic_tolerance = 0.0;
    options->periodic_split_tolerance_relative = 0.0;
    options->periodic_split_tolerance = 0.0;
    options->ridge_angle = 45.0;
    options->max_number_of_threads = 0;
    options->verbosity = 1;
    options->entity_flags = VELKOR_ENTITY_DEFAULT;
    options->valid = 0;
    options->debug = 0;
    session->topology_flags = VELKOR_TOPO_DEFAULT;
    session->driver_verbosity = 3;
    session->progress_max = 100;
    std::strcpy(session->debug_directory, ".");
}

// Whether `object` is still attached to the session's context (a model built
// from the input mesh lives there until it is deleted or handed out).
bool attached_to_context(velkor_session *session, void *object)
{
    int32_t attached = 0;
    return object && norvane_context_is_object_attached(session->context, object, &attached) == 0 && attached;
}

// An absolute tolerance not greater than 0 takes `relative` x size, or
// `fallback` when the relative value is not greater than 0 either.
void derive_tolerance(double *absolute, double relative, double size, double fallback)
{
    if (*absolute > 0.0) return;
    *absolute = relative > 0.0 ? relative * size : fallback;
}

}  // namespace

velkor_session *velkor_session_new(norvane_context *context)
{
    if (!context) return nullptr;
    auto *session = static_cast<velkor_session *>(norvane_calloc(1, sizeof(velkor_session)));
    if (!session) return nullptr;
    session->context = context;
    if (norvane_context_get_interrupt_callback(context, &session->interrupt_callback,
                                               &session->interrupt_user_data) != 0 ||
        norvane_context_get_message_callback(context, &session->message_callback, &session->message_user_data) !=
            0 ||
        norvane_context_get_banner(context, &session->banner) != 0) {
        norvane_free(session);
        return nullptr;
    }
    set_default_options(session);
    if (norvane_context_attach_object(context, session, delete_attached_session) != 0) {
        norvane_free(session);
        return nullptr;
    }
    return session;
}

void velkor_session_delete(velkor_session *session)
{
    if (!session) return;
    // Deleting the context has already ended the attachment; deleting by hand
    // ends it here, so that the context does not delete the session again.
    norvane_context_detach_object(session->context, session);
    velkor_model_delete(session->model);
    session->model = nullptr;
    if (session->mesh2cad && session->mesh2cad_hooks.free) session->mesh2cad_hooks.free(session->mesh2cad);
    session->mesh2cad = nullptr;
    // The models built from an input mesh are the session's unless a result
    // getter handed them out.  Deleting the context deletes them (they were
    // attached after the session) before the session: only the ones still
    // attached are deleted here.
    if (session->mesh && session->cad && session->cad != session->result_cad) {
        if (attached_to_context(session, session->dcad)) norvane_dcad_delete(session->dcad);
        if (attached_to_context(session, session->cad)) norvane_cad_delete(session->cad);
    }
    session->dcad = nullptr;
    session->cad = nullptr;
    // The log is closed whatever the debug mode has become since it was
    // opened.
    if (session->debug_log) std::fclose(session->debug_log);
    session->debug_log = nullptr;
    norvane_free(session);
}

int velkor_session_set_dcad(velkor_session *session, norvane_dcad *dcad)
{
    if (!session || !dcad) return -1;
    norvane_cad *cad = nullptr;
    const int status = norvane_dcad_get_cad(dcad, &cad);
    if (status != 0) return status;
    if (!cad) return -1;
    session->dcad = dcad;
    session->cad = cad;
    return 0;
}

int velkor_session_set_verbosity(velkor_session *session, int32_t value)
{
    static const int32_t levels[11] = {0, 5, 5, 10, 20, 30, 40, 50, 70, 90, 100};
    if (!session || value < 0 || value > 10) return -1;
    session->options.verbosity = levels[value];
    session->driver_verbosity = levels[value];
    return 0;
}

int velkor_session_compute_tolerances(velkor_session *session, double model_size)
{
    if (!session || !(model_size > 0.0)) return -1;
    velkor_options *options = &session->options;
    derive_tolerance(&options->nano_tolerance, options->nano_tolerance_relative, model_size, 1e-5 * model_size);
    derive_tolerance(&options->sewing_tolerance, options->sewing_tolerance_relative, model_size,
                     0.0005 * model_size);
    derive_tolerance(&options->periodic_tolerance, options->periodic_tolerance_relative, model_size,
                     1e-5 * model_size);
    derive_tolerance(&options->periodic_split_tolerance, options->periodic_split_tolerance_relative, model_size,
                     10.0 * options->nano_tolerance);
    return 0;
}

void velkor_session_set_mesh2cad_hooks(velkor_session *session, const velkor_mesh2cad_hooks *hooks)
{
    if (!session) return;
    session->mesh2cad_hooks = hooks ? *hooks : velkor_mesh2cad_hooks{};
}

int velkor_mesh2cad_build_cad(velkor_session *session, norvane_mesh *mesh, norvane_cad **cad, norvane_dcad **dcad)
{
    if (!session || !cad || !dcad) return -1;
    *cad = nullptr;
    *dcad = nullptr;
    if (!session->mesh2cad_hooks.build_cad) {
        velkor_error(session, "Unable to build a CAD model from the input mesh: the mesh-to-CAD builder is not "
                              "available\n");
        return -1;
    }
    return session->mesh2cad_hooks.build_cad(mesh, session, cad, dcad);
}

int velkor_mesh2cad_transfer_sizemap(velkor_session *session, norvane_sizemap *sizemap, norvane_cad *cad,
                                     norvane_sizemap **out)
{
    if (!out) return -1;
    *out = nullptr;
    if (!session || !session->mesh2cad || !session->mesh2cad_hooks.transfer_sizemap) return -1;
    return session->mesh2cad_hooks.transfer_sizemap(session->mesh2cad, sizemap, cad, out);
}
