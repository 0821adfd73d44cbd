// The recovery of the periodicity specifications on a model the topology
// processing changed (curves split, points merged, faces removed through
// the toolkit's operators): the sides and trial points, the possible images,
// the covering combinations, the reading of the best one back into the
// model, the driver's per-specification loop with its failure reports and
// the report lines, and the stage when memory runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cadprep/periodicity.h"
#include "cadprep/periodicity_recovery.h"
#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_distance.h"
#include "cadprep/velkor_edit.h"
#include "cadprep/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/models.h"
#include "support/periodicity_checks.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

using nvtest::edge_partners;
using nvtest::face_partners;
using nvtest::point_partners;

double distance(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

struct recovery_test : nvtest::velkor_records_test {
    // The records of `cad` with their ends and curves identified as the
    // topology processing leaves them, the tolerances, and the periodicity
    // read and first associated, as the driver has them before the topology
    // is processed.
    void prepare(norvane_cad *cad)
    {
        inbox.messages.clear();
        ASSERT_NE(cad, nullptr);
        ASSERT_NE(load(cad), nullptr);
        ASSERT_EQ(velkor_initialise_classes(model), 0);
        ASSERT_EQ(nvtest::identify_input_ends(model), 0);
        ASSERT_EQ(nvtest::identify_input_curves(model), 0);
        ASSERT_EQ(velkor_session_compute_tolerances(session, model->size), 0);
        ASSERT_EQ(periodicity_new(model), 0);
        ASSERT_NE(model->periodicity, nullptr);
        ASSERT_EQ(periodicity_read_input(model), 0);
        ASSERT_EQ(periodicity_associate_faces(model), 0);
    }
    periodicity_context *pc() const { return model->periodicity; }

    velkor_face *face(int32_t number) const { return velkor_model_face(model, number - 1); }
    // The CAD edge a record stems from.
    int32_t cad_edge_of(const velkor_edge *e) const
    {
        int32_t id = 0;
        return e->initial_id && int_map_find(model->curve_original_ids, e->initial_id, &id) ? id : 0;
    }
    // The live records of CAD edge `id` on face `number` (0: every face).
    std::vector<velkor_edge *> records(int32_t id, int32_t number = 0) const
    {
        std::vector<velkor_edge *> out;
        for (int32_t f = 0; f < model->face_count; ++f) {
            velkor_face *fr = velkor_model_face(model, f);
            if (number && fr->number != number) continue;
            for (int32_t e = 0; e < fr->edge_count; ++e) {
                velkor_edge *edge = velkor_face_edge(fr, e);
                if (velkor_edge_live(edge) && cad_edge_of(edge) == id) out.push_back(edge);
            }
        }
        return out;
    }
    int32_t live_records(int32_t number) const
    {
        int32_t n = 0;
        for (int32_t e = 0; e < face(number)->edge_count; ++e) n += velkor_edge_live(velkor_face_edge(face(number), e));
        return n;
    }
    // What the topology stages do to a curve: every live record of CAD edge
    // `id` split at the point nearest `at`, the cut points made one point and
    // the new records one curve.
    void split_cad_edge(int32_t id, const std::array<double, 3> &at)
    {
        velkor_edge *first = nullptr;
        for (velkor_edge *e : records(id)) {
            double t = 0;
            int32_t s = 0;
            velkor_edge_point_distance(at.data(), e, HUGE_VAL, &t, &s);
            if (e->face->edge_count == e->face->edges->slot_count) {
                ASSERT_EQ(ptr_array_resize(e->face->edges, e->face->edge_count + 4), e->face->edge_count + 4);
            }
            velkor_edge *n = velkor_split_curve(e, s, 0, t, 0, 0);
            ASSERT_NE(n, nullptr);
            n->index = e->face->edge_count;
            e->face->edges->slots[e->face->edge_count++] = n;
            if (!first) {
                first = n;
                continue;
            }
            ASSERT_GE(velkor_merge_point_classes(model, first->start_point_id, n->start_point_id), 0);
            ASSERT_GE(velkor_merge_curve_classes(model, first->curve_id, n->curve_id), 0);
        }
        ASSERT_NE(first, nullptr);
    }
    int32_t count(const std::string &text) const
    {
        int32_t n = 0;
        for (const auto &m : inbox.messages) n += m.text == text;
        return n;
    }
    // The (edge, face, orientation) uses of every edge link class.
    std::vector<std::set<std::vector<int32_t>>> edge_classes() const
    {
        std::vector<std::set<std::vector<int32_t>>> out;
        for (int32_t c = 1; c <= pc()->edge_link_class_count; ++c) {
            std::set<std::vector<int32_t>> uses;
            multimap_iter it{pc()->edge_link_uses, 0, 0, 0};
            multimap_iter_begin(&it, &c);
            for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it)) {
                const int32_t *v = pc()->edge_link_uses->values + 3 * e;
                uses.insert({v[0], v[1], v[2]});
            }
            if (!uses.empty()) out.push_back(uses);
        }
        return out;
    }
    // Every pair of linked edge uses maps the first edge's polyline onto the
    // second's through its registered transformation, ends to ends as the
    // orientation says, within `tolerance`.
    void expect_links_map_edges(double tolerance) const
    {
        for (const auto &uses : edge_classes()) {
            const std::vector<int32_t> &a = *uses.begin();
            for (const auto &b : uses) {
                if (b == a || b[0] == a[0]) continue;
                const transform_entry *t = periodicity_edge_transform(pc(), a[0], b[0]);
                ASSERT_NE(t, nullptr);
                const velkor_edge *ea = velkor_edge_of(model, a[0]), *eb = velkor_edge_of(model, b[0]);
                double start[3], end[3];
                ASSERT_EQ(t->function(ea->points[ea->first].xyz, start, t->data), 0);
                ASSERT_EQ(t->function(ea->points[ea->last].xyz, end, t->data), 0);
                const bool same = a[2] * b[2] == 1;
                EXPECT_LT(distance(start, eb->points[same ? eb->first : eb->last].xyz), tolerance);
                EXPECT_LT(distance(end, eb->points[same ? eb->last : eb->first].xyz), tolerance);
            }
        }
    }
};

// ---- The cut box ---------------------------------------------------------------------------------

// The box periodic in x whose top is cut from the middle of the x = 0 top
// side: the x = 1 face's top edge (and the top face's record of it) is split
// at the image of the cut's end.
TEST_F(recovery_test, the_image_of_a_cut_end_splits_the_partner_edge_on_every_face)
{
    norvane_cad *cad = nvtest::make_cut_top_box(context);
    const int32_t x0 = 1, x1 = 2;
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &x0, 1, &x1, 1, nullptr, nullptr), 0);
    prepare(cad);
    const int32_t top = nvtest::planar_polygon_edge(nvtest::cut_top_box_faces(), 6, 7);
    ASSERT_EQ(records(top).size(), 2u);
    session->options.valid = 1;
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->split_count, 1);
    EXPECT_EQ(pc()->association_count, 1);
    EXPECT_EQ(pc()->combination_count, 1);
    EXPECT_LE(pc()->association_distances[0], 1e-12);
    // Both records of the top edge are split at (1, 0.5, 1), into one curve.
    const std::vector<velkor_edge *> pieces = records(top);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(live_records(x1), 5);
    EXPECT_EQ(live_records(6), 5);
    const double cut[3] = {1, 0.5, 1};
    std::set<int32_t> point_classes, curves;
    for (const velkor_edge *e : pieces) {
        const bool at_start = distance(e->points[e->first].xyz, cut) < 1e-12;
        const bool at_end = distance(e->points[e->last].xyz, cut) < 1e-12;
        EXPECT_TRUE(at_start != at_end);
        point_classes.insert(velkor_point_class_of(model, at_start ? e->start_point_id : e->end_point_id)->id);
        curves.insert(velkor_curve_class_of(model, e->curve_id)->id);
    }
    EXPECT_EQ(point_classes.size(), 1u);
    EXPECT_EQ(curves.size(), 2u);
    // One face class, one edge class per edge of face 1, linked through x + 1.
    EXPECT_EQ(pc()->face_link_class_count, 1);
    const auto classes = edge_classes();
    ASSERT_EQ(classes.size(), 5u);
    for (const auto &uses : classes) {
        ASSERT_EQ(uses.size(), 2u);
        EXPECT_EQ(uses.begin()->at(1) + uses.rbegin()->at(1), x0 + x1);
    }
    expect_links_map_edges(1e-9);
    // The output CAD gets the face, the five edges and their points.
    norvane_cad *out = norvane_cad_new(context);
    ASSERT_EQ(periodicity_transcribe_to_cad(model, out), 0);
    EXPECT_EQ(face_partners(out, x1), (std::vector<int32_t>{x0}));
    int32_t linked_edges = 0;
    for (int32_t e = 0; e < face(x0)->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face(x0), e);
        const int32_t id = velkor_curve_class_of(model, edge->curve_id)->id;
        linked_edges += !edge_partners(out, id).empty();
        EXPECT_EQ(point_partners(out, velkor_point_class_of(model, edge->start_point_id)->id).empty(), false);
    }
    EXPECT_EQ(linked_edges, 5);
    EXPECT_EQ(count("VALID.Velkor.periodicity.split_curve.count = 1\n"), 1);
    EXPECT_EQ(count("VALID.Velkor.periodic_specifications.count = 1\n"), 1);
}

}  // namespace
