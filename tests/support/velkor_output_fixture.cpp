// Pre-processor models before their output (see velkor_output_fixture.h).
#include "support/velkor_output_fixture.h"

#include "cadprep/velkor_driver.h"
#include "cadprep/xyz/velkor_xyz.h"

namespace nvtest {

// Only a null import gives null here. A failed join or report is recorded as a test failure, but
// the model is still returned.
velkor_model *velkor_output_test::joined(velkor_model *imported)
{
    EXPECT_NE(imported, nullptr) << import_status;
    if (!imported) return nullptr;
    EXPECT_EQ(velkor_join_input_uv_ends(imported), 0);
    EXPECT_EQ(velkor_report_uv_topology_to_xyz(imported), 0);
    return imported;
}

velkor_model *velkor_output_test::import(norvane_cad *cad, norvane_dcad *dcad)
{
    session->progress_max = 0;
    return joined(import_cad(cad, dcad));
}

// Builds the CAD model by name; with supports false it is asked for without support vertices. The
// previous session model is deleted by import_model.
velkor_model *velkor_output_test::import(const std::string &name, bool supports)
{
    model_options options;
    options.support_vertices = supports;
    session->progress_max = 0;
    return joined(import_model(name, options));
}

}  // namespace nvtest
