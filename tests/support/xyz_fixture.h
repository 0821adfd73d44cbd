// A test fixture that takes a CAD model through the pre-processor's steps
// as the driver runs them up to its XYZ topology passes, with the counts the
// tests read off the model.
#ifndef NORVANE_TESTS_SUPPORT_XYZ_FIXTURE_H
#define NORVANE_TESTS_SUPPORT_XYZ_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "cadprep/velkor_driver.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/cad.h"
#include "suite/alloc_testing.h"
#include "support/velkor_records.h"

namespace nvtest {

// The steps of the driver (velkor_default_steps) up to the XYZ topology
// passes, on the session's model of `cad` (a model it held is deleted):
// the import, the tolerances, the classes and the topology analysis, the
// proximity grid, the UV stage, the report of the uv identifications to 3D,
// the surface analysis, the analysis and, with `input_topology`, the import
// of the input topology (where the driver has none yet: the identification
// of the ends and curves the input gives one id).  Without `uv_stage` the
// joins of the input's uv ends (velkor_face_join_input_uv_ends) stand in
// for the UV stage.  The model, or null with the name of the step that
// failed in *failed.
velkor_model *prepare_for_xyz(velkor_session *session, norvane_cad *cad, bool input_topology, const char **failed,
                              bool uv_stage = true);

// What the tests count on a model.
struct topology_counts {
    int32_t free_curves = 0;         // curve classes of one live record
    int32_t internal_curves = 0;     // of them, those whose record is an internal curve (off the loops)
    int32_t manifold_curves = 0;     // of two
    int32_t nonmanifold_curves = 0;  // of three or more
    int32_t point_classes = 0;       // distinct point classes at the ends of live records
    int32_t removed_faces = 0;
    int32_t live_records = 0;        // live edge records, internal points aside
};

// The counts of a model.
topology_counts count_topology(const velkor_model *model);

class xyz_topology_test : public velkor_records_test {
protected:
    // Options of the preparation.
    struct preparation {
        bool input_topology = false;  // identify the ends and curves of one input id
        bool process_3d = true;       // `process_3d_topology`
        // The UV stage, or the joins of the input's uv ends for models whose
        // curves it would trim (a micro curve along a degenerate side).
        bool uv_stage = true;
    };
    // `how` without the UV stage: for the micro arc of make_micro_arc_sector,
    // which lies along the degenerate side u = 1e-5 of its range and which the
    // UV stage replaces by a closing edge.
    static preparation without_uv_stage(preparation how);
    static preparation without_uv_stage();

    // Takes `cad` (of the fixture's context) through the steps; the model,
    // or null when a step fails (with a test failure).
    velkor_model *prepare(norvane_cad *cad, const preparation &how);
    velkor_model *prepare(norvane_cad *cad) { return prepare(cad, preparation{}); }

    // prepare, then the XYZ passes (velkor_process_xyz_topology), which must
    // succeed.
    velkor_model *sewn(norvane_cad *cad);

    // Expects the curve counts of a closed model: `manifold` curves of two
    // live records, none free, none non-manifold.
    void expect_closed(int32_t manifold) const;

    // Sets a pre-processor option by name (a test failure when refused).
    void option(const char *name, const char *value);

    topology_counts counts() const;

    // Messages with that code (mapped as codes with data are).
    int32_t messages_with_code(int32_t code, bool with_data = true) const;
    // Lines containing `part`.
    int32_t lines_with(const std::string &part) const;

    double sewing() const { return session->options.sewing_tolerance; }

    // The edge record of a CAD edge id on face number f (1-based), or null.
    velkor_edge *record_of(int32_t face_number, int32_t cad_edge_id) const;

    // Every allocation failure of `operation` on a model prepared from `cad`
    // (anew for each run): for n = 1, 2, ... the n-th allocation of the
    // operation fails and `check(status, failed)` looks at the outcome, until
    // a run meets no failure; each run's model is deleted and must leave no
    // block behind.  The number of runs that met a failure.
    // `setup` runs on the prepared model before the failures are armed.
    template <class Setup, class Operation, class Check>
    int64_t each_allocation_failure(norvane_cad *cad, const preparation &how, Setup setup, Operation operation,
                                    Check check)
    {
        int64_t failures = 0;
        for (int64_t n = 1; n < 1000000; ++n) {
            const int64_t live = norvane_alloc_test_live_blocks();
            if (!prepare(cad, how)) return failures;
            setup();
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = operation();
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            check(status, failed);
            velkor_model_delete(model);
            session->model = model = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << "allocation " << n;
            if (!failed) break;
            ++failures;
        }
        return failures;
    }
    template <class Operation, class Check>
    int64_t each_allocation_failure(norvane_cad *cad, const preparation &how, Operation operation, Check check)
    {
        return each_allocation_failure(cad, how, [] {}, operation, check);
    }
};

// xyz_topology_test through the whole driver: runs it on a CAD model and
// builds its output model, deleted at tear-down.
struct driver_run_test : xyz_topology_test {
    using option_list = std::initializer_list<std::pair<const char *, const char *>>;

    norvane_cad *out = nullptr;
    void TearDown() override;

    // Runs the driver (on `steps`, the default ones when null) on `cad`
    // with the options given as name-value pairs, then builds the output.
    int run(norvane_cad *cad, option_list options, const velkor_steps *steps = nullptr);

    int32_t output_faces() const;
    int32_t output_vertices() const;
    // Distinct edge ids of the output.
    int32_t output_edges() const;
};

}  // namespace nvtest

#endif
