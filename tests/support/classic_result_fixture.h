// A finished classic result: a classic meshing pass over a test CAD model
// with a constant size, its surfaces oriented (setting `surforient` 1) and
// its CAD points tagged 100 + id in the session's point table, as the
// classic path holds it before its exports and its hand-over.
#ifndef NORVANE_TESTS_SUPPORT_CLASSIC_RESULT_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_CLASSIC_RESULT_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/surface_orientation.h"
#include "support/classic_cad_model.h"

namespace nvtest {

struct classic_result_fixture : classic_cad_model {
    static constexpr int32_t point_tag_offset = 100;  // the tags the fixture gives the CAD points
    static constexpr size_t point_table_size = 64;
    std::vector<int32_t> point_tags;

    void mesh(model_builder make, const char *element, double h)
    {
        reopen();
        open_cad(make);
        use_constant_size(h);
        std::strcpy(w->tvsenv.element, element);
        std::strcpy(w->env.element, element);
        w->tvsenv.surforient = 1;
        tvs_mesh(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        tvs_surforient(w);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        point_tags.assign(point_table_size, 0);
        for (size_t id = 1; id < point_tags.size(); ++id) point_tags[id] = point_tag_offset + static_cast<int32_t>(id);
        services.point_tags = point_tags.data();
        services.point_count = static_cast<int32_t>(point_tags.size()) - 1;
    }
};

}  // namespace nvtest

#endif
