// The adjustment of the topology imported from the input: a CAD edge whose
// curve has fewer live uses than the input has faces using it is collapsed
// everywhere, unless the input gives it incoherent or missing extremities;
// and whether a curve lies on a face named by a periodicity specification.
#include <gtest/gtest.h>

#include <string>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_uv_xyz.h"
#include "support/models.h"
#include "support/xyz_fixture.h"

namespace {

bool removed(const velkor_edge *edge) { return edge && (edge->flags & VELKOR_EDGE_REMOVED); }

struct adjust_test : nvtest::xyz_topology_test {
    // The two squares with the ends and curves of one input id identified
    // (the import of the input topology), at verbosity 100.
    velkor_model *prepared(norvane_cad *cad)
    {
        session->options.verbosity = 100;
        preparation how;
        how.input_topology = true;
        return prepare(cad, how);
    }
    int32_t live_records() const { return counts().live_records; }
};

constexpr const char *kCollapsing =
    "Warning : an edge from imported topology (2) has been collapsed : collapsing its associated ones\n";

TEST_F(adjust_test, a_model_that_keeps_every_input_use_is_left_as_it_is)
{
    for (const char *name : {"two_squares", "box", "cylinder", "sphere", "l_shape"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(prepared(nvtest::find_model(name)->build(context, {})), nullptr);
        const int32_t before = live_records();
        inbox.messages.clear();
        EXPECT_EQ(velkor_adjust_import_topology(model), 0);
        EXPECT_EQ(live_records(), before);
        EXPECT_EQ(lines_with("has been collapsed"), 0);
        EXPECT_EQ(lines_with("suspect class of topology"), 0);
    }
}

// Edge 2 of the two squares is collapsed on face 1 (as a repair step does):
// its curve keeps one use where the input has two faces using it, so the
// record of face 2 follows; with extremities that disagree, or that are
// missing, it is only reported.
TEST_F(adjust_test, an_edge_collapsed_on_one_face_is_collapsed_on_the_others_unless_the_input_is_suspect)
{
    struct scenario {
        const char *name;
        int32_t face1_ends[2], face2_ends[2];  // extremities of edge 2's handles (0 0: as built)
        bool collapsed;
        const char *line;  // the line sent
    };
    const scenario scenarios[] = {
        {"coherent", {0, 0}, {0, 0}, true, kCollapsing},
        {"incoherent", {0, 0}, {3, 5}, false, "Warning : suspect class of topology : incoherent data\n"},
        {"missing", {0, 3}, {3, 0}, false, "Warning : suspect class of topology : topology is missing\n"},
    };
    for (const scenario &c : scenarios) {
        SCOPED_TRACE(c.name);
        norvane_cad *cad = nvtest::make_two_squares(context);
        ASSERT_NE(cad, nullptr);
        if (c.face1_ends[0] || c.face1_ends[1]) {
            ASSERT_EQ(norvane_cad_edge_set_extremities(nvtest::handle_of(cad, 1, 2), c.face1_ends[0], c.face1_ends[1]), 0);
        }
        if (c.face2_ends[0] || c.face2_ends[1]) {
            ASSERT_EQ(norvane_cad_edge_set_extremities(nvtest::handle_of(cad, 2, 2), c.face2_ends[0], c.face2_ends[1]), 0);
        }
        ASSERT_NE(prepared(cad), nullptr);
        velkor_edge *first = record_of(1, 2), *second = record_of(2, 2);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(second, nullptr);
        ASSERT_EQ(velkor_curve_class_of(model, first->curve_id), velkor_curve_class_of(model, second->curve_id));
        ASSERT_EQ(velkor_collapse_curve(first), 0);
        const int32_t before = live_records();
        inbox.messages.clear();
        EXPECT_EQ(velkor_adjust_import_topology(model), 0);
        EXPECT_EQ(removed(second), c.collapsed);
        EXPECT_EQ(live_records(), before - (c.collapsed ? 1 : 0));
        EXPECT_TRUE(sent(c.line));
        if (c.collapsed) {
            // Collapsed into a point of face 2: its ends are one uv point.
            EXPECT_EQ(velkor_uv_point_class_of(second->face, second->start_uv_id),
                      velkor_uv_point_class_of(second->face, second->end_uv_id));
        } else {
            EXPECT_TRUE(sent("import topo correction :  2 "));
            EXPECT_EQ(lines_with("has been collapsed"), 0);
        }
        // The other curves are left alone.
        for (int32_t id : {1, 3, 4, 5, 6, 7}) {
            const velkor_edge *other = record_of(id <= 4 ? 1 : 2, id);
            ASSERT_NE(other, nullptr) << id;
            EXPECT_FALSE(removed(other)) << id;
        }
    }
}

TEST_F(adjust_test, the_verbosity_gates_the_warning_and_not_the_collapse)
{
    ASSERT_NE(prepared(nvtest::make_two_squares(context)), nullptr);
    ASSERT_EQ(velkor_collapse_curve(record_of(1, 2)), 0);
    session->options.verbosity = 1;
    inbox.messages.clear();
    EXPECT_EQ(velkor_adjust_import_topology(model), 0);
    EXPECT_TRUE(removed(record_of(2, 2)));
    EXPECT_FALSE(sent("has been collapsed"));
}

TEST_F(adjust_test, every_allocation_failure_gives_minus_5_and_leaks_nothing)
{
    norvane_cad *cad = nvtest::make_two_squares(context);
    ASSERT_NE(cad, nullptr);
    preparation how;
    how.input_topology = true;
    int64_t no_memory = 0;
    const int64_t met = each_allocation_failure(
        cad, how, [&] { velkor_collapse_curve(record_of(1, 2)); }, [&] { return velkor_adjust_import_topology(model); },
        [&](int status, bool failed) {
            if (!failed) {
                EXPECT_EQ(status, 0);
                EXPECT_TRUE(removed(record_of(2, 2)));
            } else if (status != 0) {
                EXPECT_EQ(status, -5);
                ++no_memory;
            }
        });
    EXPECT_GT(met, 0);
    EXPECT_GT(no_memory, 0);
}

// The driver's step runs after the import of the input topology, whose
// classes it reads; with the identification of the input's ends and curves
// standing in for that import, a clean model comes through whole.
int identify_input_topology(velkor_model *model)
{
    const int status = nvtest::identify_input_ends(model);
    return status != 0 ? status : nvtest::identify_input_curves(model);
}

TEST_F(adjust_test, after_the_import_of_the_input_topology_the_driver_keeps_a_clean_model_whole)
{
    for (const char *name : {"two_squares", "box", "cylinder", "sphere", "cone", "torus"}) {
        SCOPED_TRACE(name);
        velkor_model_delete(session->model);
        session->model = model = nullptr;
        session->cad = nvtest::find_model(name)->build(context, {});
        ASSERT_NE(session->cad, nullptr);
        velkor_steps steps = velkor_default_steps;
        steps.import_input_topology = identify_input_topology;
        steps.adjust_import_topology = velkor_adjust_import_topology;
        session->options.verbosity = 20;
        session->driver_verbosity = 20;
        inbox.messages.clear();
        EXPECT_EQ(velkor_run_steps(session, &steps), 0);
        model = session->model;
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(sent("Ajusting import topology...\n"));
        EXPECT_EQ(lines_with("has been collapsed"), 0);
        EXPECT_EQ(lines_with("suspect class of topology"), 0);
        EXPECT_EQ(counts().removed_faces, 0);
        // The cone's seam, seen twice by its face, stays as one internal
        // curve: used by one face, but on no boundary loop.
        const nvtest::topology_counts n = counts();
        EXPECT_EQ(n.free_curves - n.internal_curves, nvtest::find_model(name)->info.boundary_edges.count);
    }
}

// ---- Curves on periodic faces ------------------------------------------------------------

struct periodic_face_test : nvtest::velkor_records_test {};

TEST_F(periodic_face_test, a_curve_is_on_a_periodic_face_when_one_of_its_faces_is_named_by_a_specification)
{
    struct scenario {
        const char *name;
        int32_t expected;
    };
    for (const scenario &c : {scenario{"periodic_squares", 1}, scenario{"sector_pair", 1}, scenario{"two_squares", 0},
                              scenario{"box", 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(import_model(c.name), nullptr);
        ASSERT_EQ(periodicity_new(model), 0);
        if (model->periodicity) {
            ASSERT_EQ(periodicity_read_input(model), 0);
            ASSERT_EQ(periodicity_associate_faces(model), 0);
        }
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            for (int32_t e = 0; e < face->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(face, e);
                if (edge->flags & VELKOR_EDGE_INTERNAL_POINT) continue;
                EXPECT_EQ(velkor_curve_on_periodic_face(edge), c.expected) << "face " << f + 1 << " edge " << e;
            }
        }
    }
}

}  // namespace
