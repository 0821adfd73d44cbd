// Pre-processor models before their output (see velkor_output_fixture.h).
#include "support/velkor_output_fixture.h"

#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/velkor_import.h"

namespace nvtest {

velkor_model *velkor_output_test::import(norvane_cad *cad, norvane_dcad *dcad)
{
    velkor_model_delete(session->model);
    session->model = model = nullptr;
    session->cad = cad;
    session->dcad = dcad;
    session->progress_max = 0;
    model = velkor_model_new(session, &status);
    EXPECT_NE(model, nullptr) << status;
    if (!model) return nullptr;
    session->model = model;
    EXPECT_EQ(velkor_session_compute_tolerances(session, model->size), 0);
    EXPECT_EQ(velkor_initialise_classes(model), 0);
    EXPECT_EQ(velkor_join_input_uv_ends(model), 0);
    EXPECT_EQ(velkor_join_points_of_uv_ends(model), 0);
    return model;
}

velkor_model *velkor_output_test::import(const std::string &name, bool supports)
{
    model_options options;
    options.support_vertices = supports;
    const model_entry *entry = find_model(name);
    EXPECT_NE(entry, nullptr) << name;
    return entry ? import(entry->build(context, options)) : nullptr;
}

}  // namespace nvtest
