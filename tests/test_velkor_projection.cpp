// Projection of points and wire ends onto curves: T-junctions split, points
// on a curve's end segments merged with its ends, feet refused when they
// land along the point's own curve, wire ends; the arc lengths and the
// candidate sort.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/xyz/velkor_xyz.h"
#include "common/geom.h"
#include "support/xyz_fixture.h"
#include "support/xyz_models.h"

namespace {

struct projection_test : nvtest::xyz_topology_test {
    const velkor_point_class *point_class(int32_t id) const { return velkor_point_class_of(model, id); }
    const velkor_curve_class *curve_class(const velkor_edge *edge) const
    {
        return velkor_curve_class_of(model, edge->curve_id);
    }
    // The live records of a CAD edge on face number f.
    std::vector<velkor_edge *> pieces(int32_t f, int32_t cad_edge_id) const
    {
        std::vector<velkor_edge *> out;
        const velkor_face *face = velkor_model_face(model, f - 1);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            int32_t id = 0;
            if (velkor_edge_live(edge) && edge->cad_edge && norvane_cad_edge_get_id(edge->cad_edge, &id) == 0 &&
                id == cad_edge_id)
                out.push_back(edge);
        }
        return out;
    }
    // The piece of `records` that ends (or starts) at the point class of p.
    const velkor_point_class *joint(const std::vector<velkor_edge *> &two) const
    {
        for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b) {
                const velkor_point_class *x = point_class(a ? two[0]->end_point_id : two[0]->start_point_id);
                if (x == point_class(b ? two[1]->end_point_id : two[1]->start_point_id)) return x;
            }
        return nullptr;
    }
};

// ---- Arc lengths and the sort ----------------------------------------------------------------

TEST_F(projection_test, arc_lengths_along_a_polyline)
{
    ASSERT_NE(import_model("unit_square"), nullptr);
    velkor_edge *edge = record_of(1, 1);
    // xyz (0,0) (1,0) (1,1) (3,1); uv twice as long.
    std::vector<velkor_point> points;
    const double xy[4][2] = {{0, 0}, {1, 0}, {1, 1}, {3, 1}};
    for (int i = 0; i < 4; ++i) {
        const double uv[2] = {2 * xy[i][0], 2 * xy[i][1]}, xyz[3] = {xy[i][0], xy[i][1], 0};
        points.push_back(velkor_make_point(i, uv, xyz));
    }
    nvtest::set_polyline(edge, points);
    struct arc_case {
        int32_t i;
        double sa;
        int32_t j;
        double sb, length;
    };
    const arc_case cases[] = {
        {0, 0, 3, 0, 4},        // the whole polyline: the xyz length
        {0, 0.5, 2, 0.5, 2.5},  // half of segment 0, segment 1, half of segment 2
        {1, 0.25, 1, 0.75, 0.5},
        {3, 0, 3, 1, 2},        // i = j = last: segment last - 1 stands in
        {1, 0, 3, 0, 3},        // ends at the last point: segment 3 is not read
        {0, 1, 1, 0, 0},
    };
    for (const arc_case &c : cases) {
        SCOPED_TRACE(c.i * 10 + c.j);
        EXPECT_DOUBLE_EQ(velkor_edge_arc_length(edge, c.i, c.sa, c.j, c.sb), c.length);
        EXPECT_DOUBLE_EQ(velkor_edge_uv_arc_length(edge, c.i, c.sa, c.j, c.sb), 2 * c.length);
    }
    EXPECT_DOUBLE_EQ(velkor_edge_arc_length(edge, edge->first, 0, edge->last, 0), edge->xyz_length);
    edge->last = edge->first;  // one valid point
    EXPECT_EQ(velkor_edge_arc_length(edge, edge->first, 0, edge->last, 0), 0.0);
    EXPECT_EQ(velkor_edge_uv_arc_length(edge, edge->first, 0, edge->last, 1), 0.0);
}

TEST_F(projection_test, wire_arc_length_is_its_length_end_to_end)
{
    ASSERT_NE(prepare(nvtest::make_square_with_wires(context)), nullptr);
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const velkor_wire *wire = velkor_model_wire(model, w);
        EXPECT_NEAR(velkor_wire_arc_length(wire, wire->first, 0, wire->last, 0), wire->xyz_length, 1e-15);
        EXPECT_NEAR(velkor_wire_arc_length(wire, wire->first, 0.5, wire->first, 1),
                    0.5 * std::hypot(wire->points[1].xyz[0] - wire->points[0].xyz[0],
                                     wire->points[1].xyz[1] - wire->points[0].xyz[1]),
                    1e-15);
    }
}

TEST_F(projection_test, candidates_sort_by_distance_in_the_order_of_the_keyed_heapsort)
{
    const double keys[] = {3, 1, 2, 1, 0.5, 3, 1, 0, 2, 1, 1};
    const int n = static_cast<int>(sizeof keys / sizeof keys[0]);
    std::vector<velkor_projection_candidate> candidates;
    std::vector<keyed_record> reference;
    for (int k = 0; k < n; ++k) {
        candidates.push_back(velkor_projection_candidate{keys[k], nullptr, k, 0.0});
        reference.push_back(keyed_record{0.0, keys[k], k, 0});
    }
    heapsort_candidates(n, candidates.data());
    heapsort_keyed_records(n, reference.data());
    for (int k = 0; k < n; ++k) {
        EXPECT_EQ(candidates[k].distance2, reference[k].key);
        EXPECT_EQ(candidates[k].segment, reference[k].id);  // ties as the keyed heapsort leaves them
        if (k > 0) {
            EXPECT_LE(candidates[k - 1].distance2, candidates[k].distance2);
        }
    }
    heapsort_candidates(1, candidates.data());
    heapsort_candidates(0, nullptr);
}

// ---- T-junctions -------------------------------------------------------------------------------

TEST_F(projection_test, t_junction_splits_the_long_edge_and_identifies_the_halves)
{
    struct offset_case {
        double fraction;  // of s
        bool split;
    };
    for (const offset_case &c : {offset_case{0, true}, offset_case{0.5, true}, offset_case{2, false}}) {
        SCOPED_TRACE(c.fraction);
        ASSERT_NE(prepare(nvtest::make_t_junction(context, c.fraction, false)), nullptr);
        ASSERT_EQ(velkor_process_xyz_topology(model), 0);
        const std::vector<velkor_edge *> halves = pieces(1, 3);
        ASSERT_EQ(halves.size(), c.split ? 2u : 1u);
        const velkor_edge *left = record_of(2, 5), *right = record_of(3, 9);
        if (!c.split) {
            EXPECT_EQ(curve_class(halves[0])->live_face_count, 1);
            EXPECT_EQ(curve_class(left)->live_face_count, 1);
            continue;
        }
        // The cut is the junction point: the end of the left face's bottom
        // edge and the start of the right one's.
        const velkor_point_class *cut = joint(halves);
        ASSERT_NE(cut, nullptr);
        EXPECT_EQ(point_class(left->end_point_id), cut);
        EXPECT_EQ(point_class(right->start_point_id), cut);
        // Each half is one curve with the short edge above it.
        for (const velkor_edge *half : halves) {
            const velkor_edge *above = half->points[half->first].xyz[0] + half->points[half->last].xyz[0] > 2 ? right
                                                                                                               : left;
            EXPECT_EQ(curve_class(half), curve_class(above));
            EXPECT_EQ(curve_class(half)->live_face_count, 2);
        }
        const nvtest::topology_counts n = counts();
        EXPECT_EQ(n.free_curves, 7);
        EXPECT_EQ(n.manifold_curves, 3);
        EXPECT_EQ(n.point_classes, 8);
    }
}

TEST_F(projection_test, a_shared_curve_is_split_once_in_every_face)
{
    session->options.verbosity = 20;
    preparation how;
    how.input_topology = true;
    ASSERT_NE(prepare(nvtest::make_t_junction(context, 0, true), how), nullptr);
    const velkor_curve_class *shared = curve_class(record_of(1, 3));
    ASSERT_EQ(shared, curve_class(record_of(4, 3)));
    ASSERT_EQ(shared->live_face_count, 2);
    EXPECT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    const std::vector<velkor_edge *> long_halves = pieces(1, 3), below_halves = pieces(4, 3);
    ASSERT_EQ(long_halves.size(), 2u);
    ASSERT_EQ(below_halves.size(), 2u);
    EXPECT_EQ(joint(long_halves), joint(below_halves));
    EXPECT_EQ(joint(long_halves), point_class(record_of(2, 5)->end_point_id));
    // The new records of both faces cover one side of the cut: one curve.
    EXPECT_EQ(curve_class(long_halves[1]), curve_class(below_halves[1]));
    EXPECT_EQ(curve_class(long_halves[0]), curve_class(below_halves[0]));
    EXPECT_EQ(curve_class(long_halves[1])->live_face_count, 2);
    EXPECT_GE(lines_with("hotp "), 1);
}

TEST_F(projection_test, a_point_on_the_first_segment_merges_with_the_curve_start)
{
    ASSERT_NE(prepare(nvtest::make_t_junction(context, 0, false)), nullptr);
    // The long edge from (2,1) to (0,1) with its first segment reaching past
    // the junction (1,1): the junction lies at 0.91 of that segment.
    velkor_edge *top = record_of(1, 3);
    std::vector<velkor_point> points;
    for (double x : {2.0, 0.9, 0.5, 0.0}) {
        const double uv[2] = {x, 1}, xyz[3] = {x, 1, 0};
        points.push_back(velkor_make_point(2 - x, uv, xyz));
    }
    nvtest::set_polyline(top, points);
    ASSERT_EQ(velkor_build_proximity_grid(model), 0);
    EXPECT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    EXPECT_EQ(pieces(1, 3).size(), 1u);  // not split
    EXPECT_EQ(point_class(record_of(2, 5)->end_point_id), point_class(top->start_point_id));
}

TEST_F(projection_test, a_foot_landing_along_the_points_own_curve_is_refused)
{
    ASSERT_NE(prepare(nvtest::make_short_edge_over_curve(context)), nullptr);
    const velkor_edge *short_edge = record_of(2, 5);
    const int32_t far_end = short_edge->start_point_id, near_end = short_edge->end_point_id;
    ASSERT_LT(short_edge->xyz_length, sewing());
    EXPECT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    // The near end splits edge 3 and becomes its cut; the far end, within s
    // of edge 3 too, lies along its own short edge from there: left alone.
    const std::vector<velkor_edge *> halves = pieces(1, 3);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(joint(halves), point_class(near_end));
    EXPECT_NE(point_class(far_end), point_class(near_end));
    EXPECT_EQ(point_class(far_end)->flags, VELKOR_CLASS_PROCESSED_REJECTED);  // 9 in the call, its retry bit cleared
    EXPECT_EQ(point_class(near_end)->flags, VELKOR_CLASS_PROCESSED);
    // The skip mask 1 leaves the rejected point alone; a mask of 0 treats it
    // again, with the same refusal.
    EXPECT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    EXPECT_EQ(velkor_project_points_on_curves(model, 0), 0);
    EXPECT_NE(point_class(far_end), point_class(near_end));
    EXPECT_EQ(pieces(1, 3).size(), 2u);
}

TEST_F(projection_test, candidates_on_the_points_own_faces_are_never_projected_onto)
{
    ASSERT_NE(prepare(nvtest::make_slot_square(context)), nullptr);
    const nvtest::topology_counts before = counts();
    EXPECT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
    const nvtest::topology_counts after = counts();
    EXPECT_EQ(after.point_classes, before.point_classes);
    EXPECT_EQ(after.live_records, before.live_records);
    // The slot's corners had candidates (the other wall): treated.
    EXPECT_EQ(point_class(record_of(1, 5)->start_point_id)->flags, VELKOR_CLASS_PROCESSED);
}

TEST_F(projection_test, refused_targets_closing_required_and_several_pieces)
{
    struct target_case {
        const char *name;
        uint32_t flags;
        const char *required;  // the `required_entities` option
        bool split;
        const char *line;
    };
    const target_case cases[] = {
        {"closing", VELKOR_EDGE_CLOSING, "respect", false, " seamprojrej @2->1"},
        {"required respected", VELKOR_EDGE_REQUIRED, "respect", false, nullptr},
        {"required ignored", VELKOR_EDGE_REQUIRED, "ignore", true, " projection on a required entity @2->1 (0)"},
        {"internal curve point", VELKOR_EDGE_INTERNAL_POINT, "respect", false,
         " Rejecting projection on a required entity @2->1 (0)"},
        {"pieces", 0, "respect", false, "hotpla "},
    };
    for (const target_case &c : cases) {
        SCOPED_TRACE(c.name);
        inbox.messages.clear();
        option("required_entities", c.required);
        session->options.verbosity = 20;
        ASSERT_NE(prepare(nvtest::make_t_junction(context, 0, false)), nullptr);
        velkor_edge *top = record_of(1, 3);
        top->flags |= c.flags;
        const int32_t pieces_before = top->piece_count;
        if (c.flags == 0) top->piece_count = 2;  // as if joined from two input curves
        EXPECT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
        top->piece_count = pieces_before;
        EXPECT_EQ(pieces(1, 3).size() == 2u, c.split);
        if (c.line) {
            EXPECT_GE(lines_with(c.line), 1) << c.line;
        }
    }
}

TEST_F(projection_test, every_allocation_failure_returns_minus_5_without_leak)
{
    nvtest::model_options coarse;  // fewer support vertices: a quicker run per failure
    coarse.size = 0.25;
    // The face below makes the model box a solid one: a grid of far fewer cells.
    norvane_cad *cad = nvtest::make_t_junction(context, 0, true, coarse);
    int32_t full_records = 0;
    {
        ASSERT_NE(prepare(cad), nullptr);
        ASSERT_EQ(velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED), 0);
        full_records = counts().live_records;
        velkor_model_delete(model);
        session->model = model = nullptr;
    }
    const int64_t failures = each_allocation_failure(
        cad, preparation{}, [this] { return velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED); },
        [this, full_records](int status, bool failed) {
            // A rediscretization of a split part that runs out of memory
            // keeps the part's polyline: the split goes on.
            EXPECT_TRUE(status == 0 || (failed && status == -5)) << status;
            if (status == 0) {
                EXPECT_EQ(counts().live_records, full_records);
            }
        });
    EXPECT_GT(failures, 5);
}

TEST_F(projection_test, a_full_edge_array_that_cannot_grow_returns_minus_5_with_nothing_split)
{
    // Runs with the n-th allocation failing, n = 1, 2, ...: the first run
    // whose face array grew tells that the run before failed at the growth.
    struct outcome {
        int status;
        bool grew, split;
    };
    std::vector<outcome> runs;
    for (int64_t n = 1; n < 10000; ++n) {
        ASSERT_NE(prepare(nvtest::make_t_junction(context, 0, false)), nullptr);
        velkor_face *face = velkor_model_face(model, 0);
        ASSERT_EQ(face->edges->slot_count, face->edge_count);  // full: a split must make room
        const int32_t slots = face->edges->slot_count;
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        const int status = velkor_project_points_on_curves(model, VELKOR_CLASS_PROCESSED_REJECTED);
        norvane_alloc_test_reset();
        runs.push_back(outcome{status, face->edges->slot_count != slots, pieces(1, 3).size() != 1u});
        if (runs.back().grew) break;
    }
    ASSERT_GE(runs.size(), 2u);
    ASSERT_TRUE(runs.back().grew);
    const outcome &at_growth = runs[runs.size() - 2];
    EXPECT_EQ(at_growth.status, -5);
    EXPECT_FALSE(at_growth.split);
    for (const outcome &run : runs) EXPECT_TRUE(run.grew || !run.split);
}

// ---- Wires -------------------------------------------------------------------------------------------

TEST_F(projection_test, wire_ends_project_onto_edges_and_identify_with_wire_ends)
{
    ASSERT_NE(prepare(nvtest::make_square_with_wires(context)), nullptr);
    velkor_wire *below = velkor_model_wire(model, 0), *corner = velkor_model_wire(model, 1),
                *beside = velkor_model_wire(model, 2);
    EXPECT_EQ(velkor_wire_xyz_topology_by_proximity(model), 0);
    EXPECT_EQ(point_class(beside->start_point_id), point_class(below->start_point_id));
    EXPECT_EQ(below->flags & (VELKOR_WIRE_START_PROJECTED | VELKOR_WIRE_END_PROJECTED), 0u);

    EXPECT_EQ(velkor_wire_xyz_topology_by_projection(model), 0);
    // Wire 1 ends below the middle of edge 1: split there, the cut its end.
    const std::vector<velkor_edge *> halves = pieces(1, 1);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(joint(halves), point_class(below->end_point_id));
    EXPECT_EQ(below->flags, VELKOR_WIRE_END_PROJECTED);
    // Wire 2 ends next to corner 2: merged with it.
    EXPECT_EQ(point_class(corner->end_point_id), point_class(record_of(1, 2)->start_point_id));
    EXPECT_EQ(corner->flags, VELKOR_WIRE_END_PROJECTED);
    EXPECT_EQ(beside->flags, 0u);

    // A second projection leaves the projected ends alone.
    const nvtest::topology_counts n = counts();
    EXPECT_EQ(velkor_project_wire_points_on_curves(model), 0);
    EXPECT_EQ(counts().live_records, n.live_records);
}

TEST_F(projection_test, a_wire_of_one_segment_is_not_closed_on_itself)
{
    ASSERT_NE(prepare(nvtest::make_square_with_wires(context)), nullptr);
    velkor_wire *wire = velkor_model_wire(model, 2);
    wire->last = wire->first + 1;  // one segment
    ASSERT_EQ(velkor_build_proximity_grid(model), 0);
    EXPECT_EQ(velkor_identify_wire_ends(model), 0);
    EXPECT_NE(point_class(wire->start_point_id), point_class(wire->end_point_id));
}

TEST_F(projection_test, no_wires_no_wire_pass_and_no_line)
{
    session->options.verbosity = 100;
    ASSERT_NE(prepare(nvtest::make_separate_box(context)), nullptr);
    inbox.messages.clear();
    EXPECT_EQ(velkor_wire_xyz_topology_by_proximity(model), 0);
    EXPECT_EQ(velkor_wire_xyz_topology_by_projection(model), 0);
    EXPECT_TRUE(inbox.messages.empty());
}

}  // namespace
