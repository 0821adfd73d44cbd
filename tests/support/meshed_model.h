// A model meshed once by the default path's passes at a constant size, for
// the benchmarks of the post-processor: the session keeps the process
// object, from which contexts are built.
#ifndef NORVANE_TESTS_SUPPORT_MESHED_MODEL_H
#define NORVANE_TESTS_SUPPORT_MESHED_MODEL_H

#include <cstdint>
#include <string>

#include "driver/meshing_driver.h"
#include "driver/periodicity.h"
#include "norvane/context.h"
#include "norvane/tarnel.h"
#include "postproc/mpp_context.h"
#include "process/process.h"
#include "process/process_cad.h"
#include "session/post_process.h"
#include "session/session_internal.h"
#include "session/session_process.h"
#include "support/models.h"

namespace nvtest {

struct meshed_model {
    norvane_context *context = norvane_context_new();
    norvane_tarnel_session *session = nullptr;
    int status = -1;
    int64_t triangles = 0;

    // The model of `build` meshed at size h on 8 threads.
    meshed_model(model_builder build, double h)
    {
        norvane_context_set_banner(context, 0);
        session = norvane_tarnel_session_new(context);
        norvane_tarnel_set_cad(session, build(context, {}));
        norvane_tarnel_set_param(session, "physical_size_mode", "global");
        norvane_tarnel_set_param(session, "geometric_size_mode", "none");
        norvane_tarnel_set_param(session, "global_physical_size", std::to_string(h).c_str());
        norvane_tarnel_set_param(session, "max_number_of_threads", "8");
        session->process = tarnel_process_new(context);
        if (!session->process) return;
        session->process->cad_model->cad = session->cad;
        status = tarnel_set_process_params(session);
        if (!status) status = tarnel_process_cad_build(session->process->cad_model);
        if (!status) status = build_periodicity(session->process->cad_model);
        if (!status) status = tarnel_check_global_sizes(session->process);
        if (!status) status = process_generate_mesh(session->process);
        const tarnel_process_cad *model = session->process->cad_model;
        for (int32_t i = 0; i < model->face_count; ++i) triangles += model->faces[i]->mesh_store.kept_element_count;
    }
    ~meshed_model()
    {
        tarnel_process_free(session->process);
        session->process = nullptr;
        norvane_tarnel_session_delete(session);
        norvane_context_delete(context);
    }
    meshed_model(const meshed_model &) = delete;
    meshed_model &operator=(const meshed_model &) = delete;

    // A context filled from the process object, or null.
    mpp_context *build()
    {
        mpp_context *ctx = mpp_context_new(context);
        if (ctx && tarnel_mpp_input_from_model(session, ctx) != 0) {
            mpp_context_free(ctx);
            return nullptr;
        }
        return ctx;
    }
};

}  // namespace nvtest

#endif
