// A process built on one of the analytic models, with helpers to install the
// host's size functions in its parameter block and to make surface points of
// a face as the patch mesher does.
#ifndef NORVANE_TESTS_SUPPORT_SIZING_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_SIZING_FIXTURE_H

#include <gtest/gtest.h>

#include "norvane/cad.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "sizing/surface_point.h"

namespace nvtest {

struct sizing_fixture : process_fixture {
    // Loads the model into the session and prepares the process.
    void load(model_builder build, const model_options &options = {})
    {
        norvane_cad *cad = build(context, options);
        ASSERT_NE(cad, nullptr);
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        ASSERT_EQ(prepare(), 0);
    }
    process_face *face(int32_t index = 0) const { return model()->faces[index]; }

    template <class F>
    void set_host(int32_t kind, F function, void *user_data = nullptr)
    {
        const int index = tarnel_sizemap_callback_index(kind);
        ASSERT_GE(index, 0);
        params()->sizemaps[index].function = reinterpret_cast<norvane_generic_function>(function);
        params()->sizemaps[index].user_data = user_data;
    }

    static int evaluate_face(const double uv[2], double xyz[3], double su[3], double sv[3], double suu[3],
                             double suv[3], double svv[3], void *user_data)
    {
        return norvane_cad_face_surface(static_cast<process_face *>(user_data)->face, uv, xyz, su, sv, suu, suv, svv);
    }
    // A fresh surface point of a face at uv.
    static surface_point point_of(process_face *f, double u, double v)
    {
        surface_point p{};
        p.uv[0] = u, p.uv[1] = v;
        for (int i = 0; i < 2; ++i) {
            p.uv_min[i] = f->uv_min[i];
            p.uv_max[i] = f->uv_max[i];
            p.uv_extent[i] = f->uv_extent[i];
        }
        p.evaluate = evaluate_face;
        p.evaluate_data = f;
        p.ref_u2 = f->mean_su2;
        p.ref_v2 = f->mean_sv2;
        return p;
    }
};

}  // namespace nvtest

#endif
