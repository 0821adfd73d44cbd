// The defect models through the pre-processor's steps that exist so far: the
// import, the tolerances and classes, the topology analysis, the proximity
// grid (driver step 12) and the cleaning of null edges and null faces (step
// 29).  What each model leaves for the later repair steps is checked against
// the defects it was made with.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/model/velkor_model.h"
#include "support/defect_models.h"
#include "support/velkor_records.h"

namespace {

struct cleaning_outcome {
    int import_status = 0;
    int32_t records = 0;           // edge records, internal points aside
    int32_t collapsed = 0;         // removed by the cleaning
    int32_t faces_removed = 0;
    int32_t optimized_out = 0;     // 8003 messages
    int32_t free_records = 0;      // live records of a curve used by one face only
    int32_t short_records = 0;     // live records shorter than the nano tolerance
    int32_t grid_cells_made = 0;
};

struct defect_cleaning_test : nvtest::velkor_records_test {
    cleaning_outcome run(const std::string &name, bool identified)
    {
        cleaning_outcome out;
        import_model(name);
        out.import_status = import_status;
        if (!model) return out;
        if (identified) {
            EXPECT_EQ(nvtest::identify_input_ends(model), 0);
            EXPECT_EQ(nvtest::identify_input_curves(model), 0);
        }
        EXPECT_EQ(velkor_analyse_topology(model), 0);
        EXPECT_EQ(velkor_build_proximity_grid(model), 0);
        for (int32_t c = 0; c < model->grid.cell_count; ++c)
            if (model->grid.cells[c]) ++out.grid_cells_made;
        inbox.messages.clear();
        velkor_collapse_null_edges(model);
        velkor_remove_null_faces(model);
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == velkor_message_data_code(VELKOR_MSG_FACE_OPTIMIZED_OUT)) ++out.optimized_out;
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            if (face->flags & VELKOR_FACE_REMOVED) ++out.faces_removed;
            for (int32_t e = 0; e < face->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(face, e);
                if (edge->flags & VELKOR_EDGE_INTERNAL_POINT) continue;
                ++out.records;
                if (edge->flags & VELKOR_EDGE_REMOVED) {
                    if (!(face->flags & VELKOR_FACE_REMOVED)) ++out.collapsed;
                    continue;
                }
                const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
                if (curve && curve->live_face_count == 1) ++out.free_records;
                if (edge->xyz_length < session->options.nano_tolerance) ++out.short_records;
            }
        }
        return out;
    }
};

TEST_F(defect_cleaning_test, each_defect_model_through_the_grid_and_the_null_cleaning)
{
    struct expected {
        const char *name;
        int import_status;
        int32_t records, collapsed, faces_removed, short_records;
        // Live records of curves used once: every record on its own (the
        // classes as built), and with the ends and curves identified as the
        // input gives them (as the import of the input topology will).
        int32_t free_alone, free_identified;
    };
    const expected table[] = {
        {"gap_box_tight", 0, 24, 0, 0, 0, 24, 8},  // the 8 edges along the gap
        {"gap_box_wide", 0, 24, 0, 0, 0, 24, 8},
        {"duplicated_edge_square", 0, 5, 0, 0, 0, 5, 3},  // edge 2's two records are one curve
        {"tiny_edge_square", 0, 5, 0, 0, 1, 5, 5},        // the 1e-7 edge is kept for the tiny-edge stage
        {"zero_length_edge_square", 0, 5, 1, 0, 0, 4, 4},
        {"clockwise_two_squares", 0, 8, 0, 0, 0, 8, 6},  // the orientation is left to the UV stage
        {"pcurve_miss_square", 0, 4, 0, 0, 0, 4, 4},
        {"curve_lift_square", 0, 4, 0, 0, 0, 4, 4},
        {"curve_cut_square", 0, 4, 0, 0, 0, 4, 4},
        {"curve_near_square", 0, 4, 0, 0, 0, 4, 4},
        {"curve_far_square", -1, 0, 0, 0, 0, 0, 0},  // refused by the import
        {"sphere", 0, 4, 0, 0, 2, 4, 2},             // the poles: no 3D length, but a uv length
        {"cylinder", 0, 6, 0, 0, 0, 6, 0},
    };
    for (const expected &x : table) {
        for (bool identified : {false, true}) {
            SCOPED_TRACE(std::string(x.name) + (identified ? ", identified" : ""));
            const cleaning_outcome out = run(x.name, identified);
            EXPECT_EQ(out.import_status, x.import_status);
            EXPECT_EQ(out.records, x.records);
            EXPECT_EQ(out.collapsed, x.collapsed);
            EXPECT_EQ(out.faces_removed, x.faces_removed);
            EXPECT_EQ(out.optimized_out, x.faces_removed);
            EXPECT_EQ(out.short_records, x.short_records);
            EXPECT_EQ(out.free_records, identified ? x.free_identified : x.free_alone);
            if (x.import_status == 0) {
                EXPECT_GT(out.grid_cells_made, 0);
            }
        }
    }
}

}  // namespace
