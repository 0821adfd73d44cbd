// A process on one of the analytic models made ready for the face stages as
// the line stage would leave it: the periodicity model, a global physical
// size, line meshes at that size and every face marked for meshing.
#ifndef NORVANE_TESTS_SUPPORT_FACE_STAGE_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_FACE_STAGE_FIXTURE_H

#include <gtest/gtest.h>

#include "driver/face_stage.h"
#include "driver/periodicity.h"
#include "support/line_mesh_fill.h"
#include "support/sizing_fixture.h"

namespace nvtest {

// Declarations a test adds to a model (periodicities, original ids) before
// the session takes it.
using model_declarations = void (*)(norvane_cad *);

struct face_stage_fixture : sizing_fixture {
    // Gives the session the model once (after `declare`), then prepares a
    // fresh process for it with a global size h on `threads` threads.
    void mesh_model(model_builder build, double h, int32_t threads = 0, model_declarations declare = nullptr)
    {
        if (!session->cad) {
            norvane_cad *cad = build(context, {});
            ASSERT_NE(cad, nullptr);
            if (declare) declare(cad);
            ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        }
        release_process();
        ASSERT_EQ(prepare(), 0);
        ASSERT_EQ(build_periodicity(model()), 0);
        use_global_size(params(), h);
        params()->max_number_of_threads = threads;
        process()->progress_total = model()->face_count;
        ASSERT_EQ(fill_line_meshes(model(), h), 0);
        for (int32_t i = 0; i < model()->face_count; ++i) face(i)->flags |= PROCESS_FACE_TO_MESH;
    }
    // The stage that the thread count selects.
    int run_stage()
    {
        return params()->max_number_of_threads >= 2 ? face_stage_threaded(model()) : face_stage_sequential(model());
    }
};

// A face size function: 0.3 everywhere, failing with 7 on the face whose id
// its user data points to.
inline int size_failing_on_face(int32_t face_id, const double *, double *size, void *user_data)
{
    *size = 0.3;
    return face_id == *static_cast<const int32_t *>(user_data) ? 7 : 0;
}

}  // namespace nvtest

#endif
