// Pre-processor models of the test CAD models as the driver leaves them
// before their output is built: imported, with tolerances, classes and the
// joins of each face's input topology.  Tests of the output model and of the
// re-targeted maps edit them (remove, absorb, merge by hand) and build.
#ifndef NORVANE_TESTS_SUPPORT_VELKOR_OUTPUT_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_VELKOR_OUTPUT_FIXTURE_H

#include <string>

#include "support/velkor_records.h"

namespace nvtest {

struct velkor_output_test : velkor_records_test {
    int status = 0;

    // Imports `cad` (with `dcad`) into the session's model, as the driver's
    // steps up to the report of the uv topology leave it; null on failure
    // (with the import's status in `import_status`).
    velkor_model *import(norvane_cad *cad, norvane_dcad *dcad = nullptr);
    velkor_model *import(const std::string &name, bool supports = true);
    velkor_model *joined(velkor_model *imported);

    velkor_face *face(int32_t f) { return velkor_model_face(model, f); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
};

}  // namespace nvtest

#endif
