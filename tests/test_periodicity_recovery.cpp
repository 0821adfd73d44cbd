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
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/periodicity/periodicity_recovery.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/model/velkor_model.h"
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
    // The workspace of the first face (edge) specification built up to the
    // search, as the final step builds it.
    int start_recovery(periodicity_workspace *ws, int32_t is_face)
    {
        int status = periodicity_init_tables(model, 1);
        if (status == 0) status = periodicity_map_edge_pieces(model);
        int32_t dropped = 0;
        double product = 0;
        const periodicity_record *record = is_face ? &pc()->face_records[0] : &pc()->edge_records[0];
        if (status == 0) status = periodicity_prepare_recovery(model, ws, record, is_face, &dropped, &product);
        return status;
    }
    // The members of the face link class of face `f` other than f.
    std::vector<int32_t> face_partners_of(int32_t f) const
    {
        int32_t c = 0;
        std::vector<int32_t> out;
        if (!int_map_find(pc()->face_link_class, f, &c)) return out;
        multimap_iter it{pc()->face_link_members, 0, 0, 0};
        multimap_iter_begin(&it, &c);
        for (int32_t e = multimap_iter_next(&it); e; e = multimap_iter_next(&it))
            if (pc()->face_link_members->values[e] != f) out.push_back(pc()->face_link_members->values[e]);
        return out;
    }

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
            if (!periodicity_point_inside_edge(e, at.data()) ||
                velkor_edge_point_distance(at.data(), e, HUGE_VAL, &t, &s) > 1e-18)
                continue;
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

// ---- Models -------------------------------------------------------------------------------------

// A face specification of `cad` (null function: the translation between
// the boxes).
void add_face_spec(norvane_cad *cad, std::vector<int32_t> side1, std::vector<int32_t> side2,
                   norvane_cad_transformation_function function = nullptr, void *data = nullptr)
{
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, side1.data(), int32_t(side1.size()), side2.data(),
                                                        int32_t(side2.size()), function, data),
              0);
}

void add_edge_spec(norvane_cad *cad, std::vector<int32_t> side1, std::vector<int32_t> side2,
                   norvane_cad_transformation_function function = nullptr, void *data = nullptr)
{
    ASSERT_EQ(norvane_cad_add_edge_multiple_periodicity(cad, side1.data(), int32_t(side1.size()), side2.data(),
                                                        int32_t(side2.size()), function, data),
              0);
}

int shift(const double in[3], double out[3], void *data)
{
    const double *t = static_cast<const double *>(data);
    for (int k = 0; k < 3; ++k) out[k] = in[k] + t[k];
    return 0;
}

// Two pairs of unit squares in z = 0 sharing their middle side, the second
// pair the first moved by (3, 0, 0): faces 1, 2 and 3, 4.
const std::vector<std::array<double, 3>> pair_points = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {2, 1, 0}, {1, 1, 0},
                                                         {0, 1, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}, {5, 1, 0},
                                                         {4, 1, 0}, {3, 1, 0}};
const std::vector<std::vector<int32_t>> pair_faces = {{1, 2, 5, 6}, {2, 3, 4, 5}, {7, 8, 11, 12}, {8, 9, 10, 11}};

// Columns of two stacked unit squares at x = 2k (k = 0 .. n - 1), sharing
// their middle side: faces 2k + 1 (below) and 2k + 2 (above); points 6k + 1
// .. 6k + 6 at (2k, 0), (2k + 1, 0), (2k + 1, 1), (2k + 1, 2), (2k, 2),
// (2k, 1).
struct columns {
    std::vector<std::array<double, 3>> points;
    std::vector<std::vector<int32_t>> faces;
    explicit columns(int32_t n)
    {
        for (int32_t k = 0; k < n; ++k) {
            const double x = 2.0 * k;
            const int32_t p = 6 * k;
            for (const auto &xy : {std::array<double, 2>{x, 0}, {x + 1, 0}, {x + 1, 1}, {x + 1, 2}, {x, 2}, {x, 1}})
                points.push_back({xy[0], xy[1], 0});
            faces.push_back({p + 1, p + 2, p + 3, p + 6});
            faces.push_back({p + 6, p + 3, p + 4, p + 5});
        }
    }
    // The middle side of column k (from 0).
    int32_t middle(int32_t k) const { return nvtest::planar_polygon_edge(faces, 6 * k + 6, 6 * k + 3); }
    int32_t bottom(int32_t k) const { return nvtest::planar_polygon_edge(faces, 6 * k + 1, 6 * k + 2); }
    int32_t top(int32_t k) const { return nvtest::planar_polygon_edge(faces, 6 * k + 4, 6 * k + 5); }
};

// ---- Sides and trial points ------------------------------------------------------------------------

struct workspace_holder {
    periodicity_workspace ws{};
    ~workspace_holder() { periodicity_free_recovery_state(&ws); }
};

TEST_F(recovery_test, a_side_holds_a_shared_edge_once_and_one_trial_point_per_point)
{
    norvane_cad *cad = nvtest::make_planar_polygons(context, pair_points, pair_faces);
    add_face_spec(cad, {1, 2}, {3, 4});
    prepare(cad);
    workspace_holder h;
    ASSERT_EQ(start_recovery(&h.ws, 1), 0);
    const int32_t shared = nvtest::planar_polygon_edge(pair_faces, 2, 5);
    for (int32_t side = 0; side < 2; ++side) {
        const periodicity_side &s = h.ws.sides[side];
        ASSERT_EQ(s.count, 7);
        int32_t kinds[3] = {0, 0, 0};
        for (int32_t r = 0; r < s.count; ++r) {
            const periodicity_side_record &record = s.records[r];
            EXPECT_EQ(record.index, side * 7 + r + 1);
            ++kinds[record.kind];
            EXPECT_EQ(record.faces->count, record.kind == PERIODICITY_SIDE_EDGE_SHARED ? 2 : 1);
            if (side == 0 && record.kind == PERIODICITY_SIDE_EDGE_SHARED) {
                EXPECT_EQ(cad_edge_of(record.edge), shared);
            }
            EXPECT_EQ(record.trial_count, 2);
        }
        EXPECT_EQ(kinds[PERIODICITY_SIDE_EDGE_SINGLE], 6);
        EXPECT_EQ(kinds[PERIODICITY_SIDE_EDGE_SHARED], 1);
    }
    // Six points a side; each corner at the ends of the two or three edges
    // that meet there; every image the corner's translate.
    EXPECT_EQ(h.ws.side1_extremity_count, 6);
    ASSERT_EQ(h.ws.liberty_count, 12);
    EXPECT_EQ(h.ws.trial_count, 12);
    for (int32_t k = 1; k <= 12; ++k) {
        int32_t ends = 0;
        for (const periodicity_side &s : h.ws.sides)
            for (int32_t r = 0; r < s.count; ++r)
                ends += (s.records[r].trials[0] == k) + (s.records[r].trials[1] == k);
        const periodicity_trial_point &p = periodicity_trial(&h.ws, k);
        const bool middle = p.xyz[0] == 1 || p.xyz[0] == 4;
        EXPECT_EQ(ends, middle ? 3 : 2) << k;
        ASSERT_EQ(p.image_count, 1) << k;
        const periodicity_trial_point &q = periodicity_trial(&h.ws, p.images[0]);
        EXPECT_EQ(q.xyz[0] - p.xyz[0], p.side == 1 ? 3 : -3);
        EXPECT_EQ(q.xyz[1], p.xyz[1]);
    }
    // The recovery pairs 1 with 3 and 2 with 4 and links the shared edge on
    // both faces.
    periodicity_free_recovery_state(&h.ws);
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->face_link_class_count, 2);
    EXPECT_EQ(face_partners_of(1), (std::vector<int32_t>{3}));
    EXPECT_EQ(face_partners_of(2), (std::vector<int32_t>{4}));
    // Edge uses are linked face by face: the shared edge once on each face.
    std::multiset<int32_t> shared_faces;
    for (const auto &uses : edge_classes()) {
        ASSERT_EQ(uses.size(), 2u);
        const std::vector<int32_t> &a = *uses.begin(), &b = *uses.rbegin();
        EXPECT_EQ(b[1] - a[1], 2);
        if (cad_edge_of(velkor_edge_of(model, a[0])) == shared) shared_faces.insert(a[1]);
    }
    EXPECT_EQ(edge_classes().size(), 8u);
    EXPECT_EQ(shared_faces, (std::multiset<int32_t>{1, 2}));
    expect_links_map_edges(1e-9);
}

TEST_F(recovery_test, a_closed_edge_holds_its_trial_point_twice_and_is_linked_once)
{
    // The caps of the cylinder: one closed circle each.
    norvane_cad *cad = nvtest::make_cylinder(context);
    add_face_spec(cad, {2}, {3});
    prepare(cad);
    {
        workspace_holder h;
        ASSERT_EQ(start_recovery(&h.ws, 1), 0);
        for (const periodicity_side &side : h.ws.sides) {
            ASSERT_EQ(side.count, 1);
            ASSERT_EQ(side.records[0].trial_count, 2);
            EXPECT_EQ(side.records[0].trials[0], side.records[0].trials[1]);
        }
        EXPECT_EQ(h.ws.liberty_count, 2);
    }
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    const auto classes = edge_classes();
    ASSERT_EQ(classes.size(), 1u);
    ASSERT_EQ(classes[0].size(), 2u);
    // The link runs the circles the same way: a point one segment along the
    // first maps near the second's point one segment along it, or its last
    // but one point when it runs the other way.
    const std::vector<int32_t> &a = *classes[0].begin(), &b = *classes[0].rbegin();
    const velkor_edge *ea = velkor_edge_of(model, a[0]), *eb = velkor_edge_of(model, b[0]);
    const transform_entry *t = periodicity_edge_transform(pc(), a[0], b[0]);
    ASSERT_NE(t, nullptr);
    double image[3];
    ASSERT_EQ(t->function(ea->points[ea->first + 1].xyz, image, t->data), 0);
    const bool same = a[2] * b[2] == 1;
    EXPECT_LT(distance(image, eb->points[same ? eb->first + 1 : eb->last - 1].xyz), 1e-9);
}

TEST_F(recovery_test, a_cad_edge_cut_in_three_cuts_its_partner_in_three)
{
    // Edge 1 of the first square, cut twice by the topology processing, and
    // edge 5 of the second.
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_edge_spec(cad, {1}, {5});
    prepare(cad);
    split_cad_edge(1, {0.3, 0, 0});
    split_cad_edge(1, {0.7, 0, 0});
    ASSERT_EQ(records(1).size(), 3u);
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->split_count, 2);
    const std::vector<velkor_edge *> parts = records(5);
    ASSERT_EQ(parts.size(), 3u);
    std::set<double> ends;
    for (const velkor_edge *e : parts) {
        ends.insert(std::round(e->points[e->first].xyz[0] * 1e9) / 1e9);
        ends.insert(std::round(e->points[e->last].xyz[0] * 1e9) / 1e9);
    }
    EXPECT_EQ(ends, (std::set<double>{2, 2.3, 2.7, 3}));
    // Three stretches, three links, each part onto its image.
    const auto classes = edge_classes();
    EXPECT_EQ(classes.size(), 3u);
    for (const auto &uses : classes) EXPECT_EQ(uses.size(), 2u);
    expect_links_map_edges(1e-9);
}

// ---- Possible images -------------------------------------------------------------------------------

// The images of the extremity trial points of the only specification, with
// the workspace left for the test to read.
struct images_test : recovery_test {
    workspace_holder h;
    int prepare_images(int32_t is_face) { return start_recovery(&h.ws, is_face); }
    // The trial point at xyz, 0 when none.
    int32_t trial_at(double x, double y, double z)
    {
        const double p[3] = {x, y, z};
        for (int32_t k = 1; k <= h.ws.trial_count; ++k)
            if (distance(periodicity_trial(&h.ws, k).xyz, p) < 1e-9) return k;
        return 0;
    }
};

TEST_F(images_test, an_image_near_an_edge_end_or_within_the_split_tolerance_takes_the_nearest_end)
{
    struct end_case {
        const char *name;
        double cut;              // where edge 1 was cut
        double tolerance;        // periodic tolerance
        double split_tolerance;  // periodic split tolerance
    };
    // Segments of 0.1: 0.003 falls within 5 % of the first one; 0.015 beyond
    // it but within a split tolerance of 0.02, by distance and arc length.
    const end_case cases[] = {{"5 % of the end segment", 0.003, 0.01, 0}, {"split tolerance", 0.015, 0.02, 0.02}};
    for (const end_case &c : cases) {
        SCOPED_TRACE(c.name);
        norvane_cad *cad = nvtest::make_square_row(context, 2);
        add_edge_spec(cad, {1}, {5});
        prepare(cad);
        session->options.periodic_tolerance = c.tolerance;
        if (c.split_tolerance > 0) session->options.periodic_split_tolerance = c.split_tolerance;
        split_cad_edge(1, {c.cut, 0, 0});
        ASSERT_EQ(prepare_images(0), 0);
        const int32_t cut = trial_at(c.cut, 0, 0), end = trial_at(2, 0, 0);
        ASSERT_NE(cut, 0);
        ASSERT_NE(end, 0);
        EXPECT_EQ(h.ws.trial_count, h.ws.liberty_count);  // no projected point
        ASSERT_EQ(periodicity_trial(&h.ws, cut).image_count, 1);
        EXPECT_EQ(periodicity_trial(&h.ws, cut).images[0], end);
        periodicity_free_recovery_state(&h.ws);
    }
}

TEST_F(images_test, an_end_beyond_the_tolerance_with_a_splittable_projection_has_the_projection_alone)
{
    norvane_cad *cad = nvtest::make_cut_top_box(context);
    add_face_spec(cad, {1}, {2});
    prepare(cad);
    ASSERT_EQ(prepare_images(1), 0);
    const int32_t middle = trial_at(0, 0.5, 1);
    ASSERT_NE(middle, 0);
    const periodicity_trial_point &p = periodicity_trial(&h.ws, middle);
    ASSERT_EQ(p.image_count, 1);
    ASSERT_GT(p.images[0], h.ws.liberty_count);
    const periodicity_trial_point &n = periodicity_trial(&h.ws, p.images[0]);
    EXPECT_EQ(n.kind, PERIODICITY_PROJECTED_POINT);
    EXPECT_EQ(n.side, -1);
    EXPECT_LT(distance(n.xyz, std::array<double, 3>{1, 0.5, 1}.data()), 1e-12);
    ASSERT_EQ(n.image_count, 1);
    EXPECT_EQ(n.images[0], middle);
    // It sits between the ends of its edge's trial list.
    const int32_t r = periodicity_side_position(&h.ws, 1, n.edge->curve_id);
    ASSERT_GE(r, 0);
    const periodicity_side_record &record = h.ws.sides[1].records[r];
    ASSERT_EQ(record.trial_count, 3);
    EXPECT_EQ(record.trials[1], n.index);
    EXPECT_EQ(pc()->tolerance_conflict_count, 0);
}

TEST_F(images_test, images_beyond_the_tolerance_both_ways_keep_the_nearest_end_with_a_warning)
{
    // The host's translation misses the second square by 0.05 in z.
    static const double offset[3] = {2, 0, 0.05};
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_edge_spec(cad, {1}, {5}, shift, const_cast<double *>(offset));
    prepare(cad);
    ASSERT_EQ(prepare_images(0), 0);
    ASSERT_EQ(h.ws.liberty_count, 4);
    EXPECT_EQ(h.ws.trial_count, 4);
    for (int32_t k = 1; k <= 4; ++k) {
        const periodicity_trial_point &p = periodicity_trial(&h.ws, k);
        ASSERT_EQ(p.image_count, 1);
        EXPECT_NEAR(std::fabs(periodicity_trial(&h.ws, p.images[0]).xyz[0] - p.xyz[0]), 2, 1e-12);
    }
    EXPECT_EQ(pc()->tolerance_conflict_count, 4);
    EXPECT_EQ(count("Warning : non respect of the periodic tolerance for point 1\n"), 1);
    EXPECT_EQ(count("Warning : non respect of the periodic tolerance for point 4\n"), 1);
}

TEST_F(images_test, an_internal_point_takes_its_nearest_point_only)
{
    // Two squares, each with a point inside at the same place.
    const std::vector<std::array<double, 3>> points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0},    {0, 1, 0},  {2, 0, 0},
                                                       {3, 0, 0}, {3, 1, 0}, {2, 1, 0},    {0.5, 0.5, 0},
                                                       {2.5, 0.5, 0}};
    norvane_cad *cad = nvtest::make_planar_polygons(context, points, {{1, 2, 3, 4}, {5, 6, 7, 8}}, {{9}, {10}});
    add_face_spec(cad, {1}, {2});
    prepare(cad);
    ASSERT_EQ(prepare_images(1), 0);
    const int32_t inside = trial_at(0.5, 0.5, 0), partner = trial_at(2.5, 0.5, 0);
    ASSERT_NE(inside, 0);
    ASSERT_NE(partner, 0);
    EXPECT_NE(periodicity_trial(&h.ws, inside).edge->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
    ASSERT_EQ(periodicity_trial(&h.ws, inside).image_count, 1);
    EXPECT_EQ(periodicity_trial(&h.ws, inside).images[0], partner);
    EXPECT_EQ(h.ws.trial_count, h.ws.liberty_count);
    periodicity_free_recovery_state(&h.ws);
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
}

TEST(periodicity_split, far_from_the_ends_by_distance_or_else_by_arc_length)
{
    nvtest::velkor_session_holder holder;
    ASSERT_NE(holder.session, nullptr);
    holder.session->options.periodic_split_tolerance = 0.1;
    velkor_model *model = velkor_model_new_empty(holder.session);
    ASSERT_NE(model, nullptr);
    holder.session->model = model;
    model->size = 1;
    norvane_cad *cad = nvtest::make_unit_square(holder.context);
    norvane_cad_face *cad_face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &cad_face), 0);
    velkor_face *face = velkor_face_new(model, cad_face);
    ASSERT_NE(face, nullptr);
    velkor_edge *edge = velkor_edge_new(face, nullptr);
    ASSERT_NE(edge, nullptr);
    // A hook: out along x to 1, up by 0.05 and back to x = 0.3, its end
    // 0.05 above the point at x = 0.3 of its first segment.
    nvtest::set_planar_polyline(edge, {{0, 0}, {1, 0}, {1, 0.05}, {0.3, 0.05}});
    struct far_case {
        int32_t segment;
        double t;
        int expected;
    };
    const far_case cases[] = {
        {0, 0.5, 1},   // 0.5 from the start, 0.21 from the end
        {0, 0.3, 1},   // 0.05 from the end in space, but 0.3 and 1.45 from the ends along the hook
        {0, 0.05, 0},  // 0.05 from the start, in space and along
        {2, 0.9, 0},   // 0.07 from the end, in space and along
    };
    for (const far_case &c : cases) {
        SCOPED_TRACE(c.segment + c.t);
        EXPECT_EQ(periodicity_split_is_far_from_ends(model, edge, c.t, c.segment), c.expected);
    }
    velkor_edge_free(edge);
    velkor_face_free(face);
}

// ---- Covering combinations --------------------------------------------------------------------------

// Liberty points given by their side and their images (trial point
// numbers); images above the liberty points are projected points, each
// imaging back its first taker.
struct combinations_test : recovery_test {
    workspace_holder h;
    void points(const std::vector<std::pair<int32_t, std::vector<int32_t>>> &liberty)
    {
        prepare_row_model();
        int32_t highest = int32_t(liberty.size());
        for (const auto &p : liberty)
            for (int32_t image : p.second) highest = std::max(highest, image);
        ASSERT_EQ(periodicity_resize_trial_points(&h.ws, highest), 0);
        h.ws.trial_count = highest;
        h.ws.liberty_count = int32_t(liberty.size());
        for (int32_t k = 1; k <= highest; ++k) {
            periodicity_trial_point &p = periodicity_trial(&h.ws, k);
            p = periodicity_trial_point{};
            p.index = k;
            p.kind = k <= h.ws.liberty_count ? PERIODICITY_EXTREMITY_POINT : PERIODICITY_PROJECTED_POINT;
        }
        for (int32_t k = 1; k <= h.ws.liberty_count; ++k) {
            periodicity_trial_point &p = periodicity_trial(&h.ws, k);
            p.side = liberty[size_t(k - 1)].first;
            for (int32_t image : liberty[size_t(k - 1)].second) {
                p.images[p.image_count++] = image;
                periodicity_trial_point &q = periodicity_trial(&h.ws, image);
                if (image > h.ws.liberty_count && q.image_count == 0) {
                    q.side = -p.side;
                    q.images[q.image_count++] = k;
                }
            }
        }
        h.ws.choice = static_cast<int32_t *>(norvane_calloc(size_t(h.ws.liberty_count), sizeof(int32_t)));
        h.ws.fixed = static_cast<int32_t *>(norvane_calloc(size_t(h.ws.liberty_count), sizeof(int32_t)));
        h.ws.used = static_cast<int32_t *>(norvane_calloc(size_t(highest), sizeof(int32_t)));
        ASSERT_TRUE(h.ws.choice && h.ws.fixed && h.ws.used);
    }
    // A model only for the context's flags and the messages.
    void prepare_row_model()
    {
        norvane_cad *cad = nvtest::make_square_row(context, 2);
        add_face_spec(cad, {1}, {2});
        prepare(cad);
    }
    std::vector<int32_t> choices() const { return std::vector<int32_t>(h.ws.choice, h.ws.choice + h.ws.liberty_count); }
    std::vector<int32_t> fixed() const { return std::vector<int32_t>(h.ws.fixed, h.ws.fixed + h.ws.liberty_count); }
};

TEST_F(combinations_test, mutual_nearest_points_are_fixed_and_the_others_enumerated)
{
    // 1 and 3 are each other's nearest, 1 also projects (5); 2 and 4 are
    // each other's nearest and both project (6, 7): coupled.
    points({{1, {3, 5}}, {1, {4, 6}}, {-1, {1}}, {-1, {2, 7}}});
    ASSERT_EQ(periodicity_fix_forced_choices(model, &h.ws), 0);
    EXPECT_EQ(fixed(), (std::vector<int32_t>{1, 0, 0, 0}));
    int32_t partner = -1;
    ASSERT_TRUE(int_map_find(h.ws.coupled, 1, &partner));
    EXPECT_EQ(partner, 3);
    ASSERT_TRUE(int_map_find(h.ws.coupled, 3, &partner));
    EXPECT_EQ(partner, 1);
    // The first combination, then both coupled points switched together,
    // then nothing else: a coupled pair never splits.
    ASSERT_EQ(periodicity_next_combination(&h.ws, 1), 0);
    EXPECT_EQ(choices(), (std::vector<int32_t>{0, 0, 0, 0}));
    ASSERT_EQ(periodicity_next_combination(&h.ws, 2), 0);
    EXPECT_EQ(choices(), (std::vector<int32_t>{0, 1, 0, 1}));
    EXPECT_EQ(periodicity_next_combination(&h.ws, 0), 1);
}

TEST_F(combinations_test, a_nearest_point_that_prefers_another_forces_the_projection_or_fails)
{
    // 2's nearest is 3, whose nearest is 1: 2 must take its projection.
    points({{1, {3}}, {1, {3, 5}}, {-1, {1}}});
    ASSERT_EQ(periodicity_fix_forced_choices(model, &h.ws), 0);
    EXPECT_EQ(fixed(), (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(choices(), (std::vector<int32_t>{0, 1, 0}));
    EXPECT_EQ(pc()->spec_failed, 0);
    // Without a projection it cannot.
    periodicity_free_recovery_state(&h.ws);
    session->options.verbosity = 5;
    points({{1, {3}}, {1, {3}}, {-1, {1}}});
    EXPECT_EQ(periodicity_fix_forced_choices(model, &h.ws), -1);
    EXPECT_EQ(pc()->spec_failed, 1);
    EXPECT_EQ(count("Not possible to find a good combination. Check the periodicity and rerun with other periodic "
                    "tolerance and split sensibility\n"),
              1);
}

TEST_F(combinations_test, collisions_and_one_sided_choices_are_rejected)
{
    struct reject_case {
        const char *name;
        std::vector<std::pair<int32_t, std::vector<int32_t>>> points;
    };
    const reject_case cases[] = {
        // 1 and 2 of side 1 both take 3.
        {"collision", {{1, {3}}, {1, {3}}, {-1, {1}}}},
        // 1 takes 3, which takes 2.
        {"one-sided", {{1, {3}}, {1, {4}}, {-1, {2}}, {-1, {2}}}},
        // 3 of side 2 is taken by nobody and takes 1, already used.
        {"untaken point onto a used one", {{1, {4}}, {-1, {1}}, {-1, {1}}, {-1, {1}}}},
    };
    for (const reject_case &c : cases) {
        SCOPED_TRACE(c.name);
        points(c.points);
        EXPECT_EQ(periodicity_next_combination(&h.ws, 1), 1);
        periodicity_free_recovery_state(&h.ws);
    }
}

TEST_F(recovery_test, a_combination_whose_sides_differ_in_pieces_is_never_kept)
{
    // The first pair's middle side is two coincident curves between merged
    // points, the second pair's one shared curve: between the two middle
    // points side 1 has two edges of one face each, side 2 none.
    std::vector<std::array<double, 3>> points = pair_points;
    points.push_back({1, 0, 0});  // 13 and 14: face 2's own ends of its left side
    points.push_back({1, 1, 0});
    std::vector<std::vector<int32_t>> faces = pair_faces;
    faces[1] = {13, 3, 4, 14};
    norvane_cad *cad = nvtest::make_planar_polygons(context, points, faces);
    add_face_spec(cad, {1, 2}, {3, 4});
    prepare(cad);
    // Face 1 runs its side from (1, 0) to (1, 1), face 2 its own back: the
    // points merged as the topology processing merges close points.
    const velkor_edge *a = records(nvtest::planar_polygon_edge(faces, 2, 5)).at(0);
    const velkor_edge *b = records(nvtest::planar_polygon_edge(faces, 13, 14)).at(0);
    ASSERT_GE(velkor_merge_point_classes(model, a->start_point_id, b->end_point_id), 0);
    ASSERT_GE(velkor_merge_point_classes(model, a->end_point_id, b->start_point_id), 0);
    session->options.verbosity = 100;
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_GE(count("changing combination because of incoherency\n"), 1);
    EXPECT_EQ(count("No combination covered by the algorithm for face periodicity 0\n"), 1);
    EXPECT_EQ(pc()->failed_spec_count, 1);
    EXPECT_EQ(pc()->association_count, 0);
    EXPECT_EQ(pc()->face_link_class_count, 0);
}

TEST(periodicity_combinations, a_combination_beyond_the_tolerance_never_replaces_a_complete_one)
{
    struct keep_case {
        int32_t outcome;
        double total, best;
        bool best_complete, kept;
    };
    const double none = HUGE_VAL;
    const keep_case cases[] = {
        {PERIODICITY_COMBINATION_COMPLETE, 5, none, false, true},
        {PERIODICITY_COMBINATION_COMPLETE, 5, 4, true, false},
        {PERIODICITY_COMBINATION_COMPLETE, 3, 4, true, true},
        {PERIODICITY_COMBINATION_COMPLETE, 9, 4, false, true},  // a complete one beats one cut short
        {PERIODICITY_COMBINATION_BEYOND_TOLERANCE, 1, none, false, true},
        {PERIODICITY_COMBINATION_BEYOND_TOLERANCE, 1, 2, false, true},
        {PERIODICITY_COMBINATION_BEYOND_TOLERANCE, 1, 4, true, false},
        {PERIODICITY_COMBINATION_INCOHERENT, 0, none, false, false},
        {PERIODICITY_COMBINATION_BEATEN, 0, 1, true, false},
    };
    for (const keep_case &c : cases)
        EXPECT_EQ(periodicity_combination_replaces_best(c.outcome, c.total, c.best, c.best_complete), c.kept)
            << c.outcome << " " << c.total << " " << c.best << " " << c.best_complete;
}

TEST(periodicity_combinations, the_assignment_is_the_optimum_exhaustively_and_beyond)
{
    // A 3 x 4 table: the optimum takes columns 2, 0, 3 (sum 1 + 2 + 1); ties
    // keep the first assignment.
    const double small[12] = {5, 9, 1, 7, 2, 6, 8, 4, 9, 3, 7, 1};
    int32_t a[3] = {};
    EXPECT_EQ(periodicity_best_assignment(small, 3, 4, a), 4.0);
    EXPECT_EQ(std::vector<int32_t>(a, a + 3), (std::vector<int32_t>{2, 0, 3}));
    const double ties[4] = {1, 1, 1, 1};
    int32_t t[2] = {};
    EXPECT_EQ(periodicity_best_assignment(ties, 2, 2, t), 2.0);
    EXPECT_EQ(std::vector<int32_t>(t, t + 2), (std::vector<int32_t>{0, 1}));
    // Beyond eight columns: the same optimum as an exhaustive search on a
    // table of 10 x 10 pseudo-random costs with one planted cheap diagonal.
    const int32_t n = 10;
    std::vector<double> cost(static_cast<size_t>(n * n));
    uint32_t state = 12345;
    for (double &c : cost) {
        state = state * 1664525u + 1013904223u;
        c = 1 + (state >> 8) % 1000;
    }
    const int32_t planted[n] = {3, 7, 0, 9, 1, 5, 2, 8, 6, 4};
    for (int32_t i = 0; i < n; ++i) cost[size_t(i * n + planted[i])] = 0.5;
    std::vector<int32_t> assignment(static_cast<size_t>(n));
    EXPECT_EQ(periodicity_best_assignment(cost.data(), n, n, assignment.data()), 5.0);
    EXPECT_EQ(assignment, std::vector<int32_t>(planted, planted + n));
    // Infinite costs still give a full assignment.
    const double far[4] = {HUGE_VAL, HUGE_VAL, HUGE_VAL, 1};
    int32_t f[2] = {-1, -1};
    periodicity_best_assignment(far, 2, 2, f);
    EXPECT_EQ(std::set<int32_t>(f, f + 2), (std::set<int32_t>{0, 1}));
}

TEST_F(recovery_test, at_most_fifty_combinations_are_evaluated)
{
    // Edge 1 cut at six points and edge 5 at six points 0.01 further: every
    // cut point has its partner within the tolerance and a projection, so
    // 2^6 combinations are acceptable.  The host's translation lifts the
    // image by 1e-6 so that no total is 0.
    static const double lift[3] = {2, 0, 1e-6};
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_edge_spec(cad, {1}, {5}, shift, const_cast<double *>(lift));
    prepare(cad);
    session->options.periodic_tolerance = 0.012;
    for (double x : {0.12, 0.26, 0.4, 0.54, 0.68, 0.82}) {
        split_cad_edge(1, {x, 0, 0});
        split_cad_edge(5, {x + 2.01, 0, 0});
    }
    session->options.verbosity = 100;
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->combination_count, 50);
    EXPECT_EQ(count("cbi 50\n"), 1);
    EXPECT_EQ(count("cbi 51\n"), 0);
    EXPECT_EQ(count("Liberty degre number : 4096\n"), 1);
    // The partners 0.01 off leave pieces 0.01 apart at their ends; the
    // projections (the second combination: every coupled pair switched) fit
    // within the lift.  Every part is cut at the images: 13 parts a side.
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->split_count, 12);
    ASSERT_EQ(pc()->association_count, 1);
    EXPECT_LT(pc()->association_distances[0], 13 * 1e-6 + 1e-12);
    EXPECT_EQ(edge_classes().size(), 13u);
    expect_links_map_edges(1e-5);
}

TEST_F(recovery_test, pieces_without_interior_points_measure_their_ends)
{
    // Squares with no support point inside their sides: every piece is one
    // segment.  The host misses the second square by 0.001 in z: the
    // distance is that, not minus infinity, and it is reported.
    static const double offset[3] = {2, 0, 0.001};
    nvtest::model_options options;
    options.size = 10;
    norvane_cad *cad = nvtest::make_square_row(context, 2, options);
    add_edge_spec(cad, {1}, {5}, shift, const_cast<double *>(offset));
    prepare(cad);
    ASSERT_EQ(velkor_face_edge(face(1), 0)->last - velkor_face_edge(face(1), 0)->first, 1);
    session->options.periodic_tolerance = 0.002;
    ASSERT_EQ(periodicity_recover(model), 0);
    ASSERT_EQ(pc()->association_count, 1);
    EXPECT_NEAR(pc()->association_distances[0], 0.001, 1e-12);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(edge_classes().size(), 1u);
}

TEST_F(recovery_test, a_best_total_far_beyond_the_tolerance_is_reported_and_still_linked)
{
    static const double offset[3] = {2, 0, 0.05};
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_edge_spec(cad, {1}, {5}, shift, const_cast<double *>(offset));
    prepare(cad);
    ASSERT_EQ(periodicity_recover(model), 0);
    const double tolerance = session->options.periodic_tolerance;
    ASSERT_EQ(pc()->association_count, 1);
    EXPECT_NEAR(pc()->association_distances[0], 0.05, 1e-12);
    char line[160];
    std::snprintf(line, sizeof line, "The distance between the periodic entities is too high (%e > %e)\n",
                  pc()->association_distances[0], 10 * tolerance);
    EXPECT_EQ(count(line), 1);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(edge_classes().size(), 1u);
}

TEST_F(recovery_test, a_later_edge_specification_sees_the_parts_an_earlier_one_cut)
{
    // {1} -> {5} cuts edge 5 where edge 1 was cut; {5} -> {9} then finds
    // both parts of edge 5 and cuts edge 9 alike.
    norvane_cad *cad = nvtest::make_square_row(context, 3);
    add_edge_spec(cad, {1}, {5});
    add_edge_spec(cad, {5}, {9});
    prepare(cad);
    split_cad_edge(1, {0.4, 0, 0});
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->split_count, 2);
    EXPECT_EQ(records(9).size(), 2u);
    const auto classes = edge_classes();
    ASSERT_EQ(classes.size(), 2u);
    for (const auto &uses : classes) EXPECT_EQ(uses.size(), 3u);
    expect_links_map_edges(1e-9);
}

TEST_F(recovery_test, the_association_distances_grow_when_full)
{
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_edge_spec(cad, {1}, {5});
    add_edge_spec(cad, {2}, {6});
    add_edge_spec(cad, {3}, {7});
    prepare(cad);
    ASSERT_EQ(periodicity_init_tables(model, 1), 0);
    ASSERT_EQ(periodicity_map_edge_pieces(model), 0);
    pc()->recovery_mode = 1;
    pc()->association_capacity = 1;  // as if the slots were used up
    ASSERT_EQ(periodicity_recover_edge_specs(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->association_count, 3);
    EXPECT_GE(pc()->association_capacity, 3);
    for (int32_t k = 0; k < 3; ++k) EXPECT_LE(pc()->association_distances[k], 1e-12);
}

// ---- Reading the best combination --------------------------------------------------------------------

TEST_F(recovery_test, a_combination_that_leaves_an_edge_end_unused_fails_without_changing_the_model)
{
    norvane_cad *cad = nvtest::make_cut_top_box(context);
    add_face_spec(cad, {1}, {2});
    prepare(cad);
    ASSERT_EQ(periodicity_init_tables(model, 1), 0);
    workspace_holder h;
    int32_t dropped = 0, found = 0, evaluated = 0;
    double product = 0, best = 0;
    const periodicity_record *record = &pc()->face_records[0];
    ASSERT_EQ(periodicity_prepare_recovery(model, &h.ws, record, 1, &dropped, &product), 0);
    ASSERT_EQ(periodicity_fix_forced_choices(model, &h.ws), 0);
    ASSERT_EQ(periodicity_search_combinations(model, &h.ws, record, product, &best, &found, &evaluated), 0);
    ASSERT_EQ(found, 1);
    ASSERT_EQ(h.ws.best_associations->count, 5);
    // Without its first association an edge of side 1 is not covered.
    --h.ws.best_associations->count;
    std::rotate(h.ws.best_associations->items, h.ws.best_associations->items + 1,
                h.ws.best_associations->items + 5);
    const int32_t edges = face(2)->edge_count;
    ASSERT_EQ(periodicity_read_history(model, record, 1, &h.ws), 0);
    EXPECT_EQ(pc()->spec_failed, 1);
    EXPECT_EQ(pc()->split_count, 0);
    EXPECT_EQ(face(2)->edge_count, edges);
    EXPECT_EQ(pc()->face_link_class_count, 0);
    EXPECT_EQ(pc()->edge_link_class_count, 0);
}

// Column k's middle side is the image of column k - 1's by (2, 0, 0).
struct chain_test : recovery_test {
    columns model_columns{4};
    void prepare_chain()
    {
        norvane_cad *cad = nvtest::make_planar_polygons(context, model_columns.points, model_columns.faces);
        for (int32_t k = 0; k < 3; ++k) add_edge_spec(cad, {model_columns.middle(k)}, {model_columns.middle(k + 1)});
        prepare(cad);
        // The last middle side was cut by the topology processing.
        split_cad_edge(model_columns.middle(3), {6.3, 1, 0});
    }
};

TEST_F(chain_test, a_split_curve_cuts_the_curves_linked_to_it_at_their_images)
{
    prepare_chain();
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    // The third specification cuts the third middle side at its image, and
    // with it the two linked to it before, each on both its faces at one
    // point.
    EXPECT_EQ(pc()->split_count, 3);
    for (int32_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const std::vector<velkor_edge *> parts = records(model_columns.middle(k));
        ASSERT_EQ(parts.size(), 4u);
        const double cut[3] = {2.0 * k + 0.3, 1, 0};
        std::set<int32_t> classes;
        for (const velkor_edge *e : parts) {
            const bool at_start = distance(e->points[e->first].xyz, cut) < 1e-12;
            ASSERT_TRUE(at_start || distance(e->points[e->last].xyz, cut) < 1e-12);
            classes.insert(velkor_point_class_of(model, at_start ? e->start_point_id : e->end_point_id)->id);
        }
        EXPECT_EQ(classes.size(), 1u);
    }
    // Two classes: the four parts before the cuts, the four after.
    const auto classes = edge_classes();
    ASSERT_EQ(classes.size(), 2u);
    for (const auto &uses : classes) EXPECT_EQ(uses.size(), 4u);
    expect_links_map_edges(1e-9);
}

TEST_F(chain_test, a_linked_curve_made_of_two_input_edges_cannot_be_split)
{
    prepare_chain();
    // The first middle side as a join of two input curves would leave it.
    velkor_edge *joined = records(model_columns.middle(0), 1).at(0);
    auto *pieces = static_cast<velkor_edge_piece *>(norvane_realloc(joined->pieces, 2 * sizeof(velkor_edge_piece)));
    ASSERT_NE(pieces, nullptr);
    joined->pieces = pieces;
    pieces[1] = pieces[0];
    pieces[1].cad_edge = norvane_cad_edge_clone(pieces[0].cad_edge);
    ASSERT_NE(pieces[1].cad_edge, nullptr);
    pieces[0].last = pieces[1].first = (joined->first + joined->last) / 2;
    joined->piece_count = 2;
    session->options.verbosity = 5;
    ASSERT_EQ(periodicity_recover(model), 0);
    char line[64];
    std::snprintf(line, sizeof line, "Can't split curve %d\n", joined->curve_id);
    EXPECT_EQ(count(line), 1);
    EXPECT_EQ(pc()->failed_spec_count, 1);
    ASSERT_EQ(inbox.messages.back().text, "Edge periodicity #1 cannot be respected\n");
    EXPECT_EQ(records(model_columns.middle(0)).size(), 2u);
}

// Square 1's bottom side is linked to square 2's top side; square 2's
// bottom side was cut by the topology processing.  The face specification
// {1} -> {2} cuts square 1's bottom side, hence square 2's top side, which
// is on its side 2: the recovery runs again on the changed sides and then
// cuts square 1's top side.
struct harmonise_test : recovery_test {
    void prepare_squares()
    {
        norvane_cad *cad = nvtest::make_square_row(context, 2);
        add_edge_spec(cad, {1}, {7});
        add_face_spec(cad, {1}, {2});
        prepare(cad);
        split_cad_edge(5, {2.4, 0, 0});
    }
};

TEST_F(harmonise_test, a_split_on_a_side_runs_the_recovery_again)
{
    prepare_squares();
    session->options.verbosity = 20;
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->harmonise_passes, 1);
    EXPECT_EQ(pc()->split_count, 3);
    EXPECT_EQ(live_records(1), 6);
    EXPECT_EQ(live_records(2), 6);
    // The edge specification, then the re-run, then the first run.
    EXPECT_EQ(pc()->association_count, 3);
    EXPECT_EQ(pc()->face_link_class_count, 1);
    expect_links_map_edges(1e-9);
    EXPECT_EQ(count("fail in armonizing process : too much iteration\n"), 0);
}

TEST_F(harmonise_test, reaching_the_limit_of_re_runs_fails_the_specification)
{
    prepare_squares();
    session->options.verbosity = 20;
    ASSERT_EQ(periodicity_init_tables(model, 1), 0);
    ASSERT_EQ(periodicity_map_edge_pieces(model), 0);
    pc()->recovery_mode = 1;
    ASSERT_EQ(periodicity_recover_edge_specs(model), 0);
    pc()->harmonise_pass_limit = 0;
    ASSERT_EQ(periodicity_recover_face_specs(model), 0);
    EXPECT_EQ(count("fail in armonizing process : too much iteration\n"), 1);
    EXPECT_EQ(pc()->failed_spec_count, 1);
    EXPECT_EQ(inbox.messages.back().text, "Face periodicity #1 cannot be respected\n");
    // The faces were paired before the cuts, the cuts stay and the link of
    // the edge specification follows its cut curves (two classes, one per
    // part); no edge of the face specification is linked.
    ASSERT_EQ(edge_classes().size(), 2u);
    for (const auto &uses : edge_classes()) EXPECT_EQ(uses.begin()->at(1), 0);
    EXPECT_EQ(pc()->split_count, 2);
}

// Two 3 x 3 grids of unit squares, the second moved by (4, 0, 0).
struct grid_test : recovery_test {
    std::vector<std::array<double, 3>> points;
    std::vector<std::vector<int32_t>> faces;
    grid_test()
    {
        for (int32_t g = 0; g < 2; ++g) {
            for (int32_t j = 0; j <= 3; ++j)
                for (int32_t i = 0; i <= 3; ++i) points.push_back({4.0 * g + i, double(j), 0});
            const int32_t o = 16 * g + 1;
            for (int32_t j = 0; j < 3; ++j)
                for (int32_t i = 0; i < 3; ++i)
                    faces.push_back({o + 4 * j + i, o + 4 * j + i + 1, o + 4 * (j + 1) + i + 1, o + 4 * (j + 1) + i});
        }
    }
};

TEST_F(grid_test, a_face_without_an_edge_of_its_own_is_paired_by_elimination)
{
    // The middle square shares all its sides with the others of its grid.
    norvane_cad *cad = nvtest::make_planar_polygons(context, points, faces);
    add_face_spec(cad, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18});
    prepare(cad);
    session->options.verbosity = 100;
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(count("passe 2\n"), 1);
    EXPECT_EQ(count("passe 3\n"), 0);
    for (int32_t f = 1; f <= 9; ++f) EXPECT_EQ(face_partners_of(f), (std::vector<int32_t>{f + 9})) << f;
    expect_links_map_edges(1e-9);
}

TEST_F(recovery_test, closed_sides_give_elimination_nothing_to_pair)
{
    // Two cubes: every edge of a side is shared by two of its faces.
    std::vector<std::array<double, 3>> points;
    std::vector<std::vector<int32_t>> faces;
    for (int32_t c = 0; c < 2; ++c) {
        const double x = 2.0 * c;
        for (const auto &p : std::vector<std::array<double, 3>>{{x, 0, 0}, {x + 1, 0, 0}, {x + 1, 1, 0}, {x, 1, 0},
                                                                 {x, 0, 1}, {x + 1, 0, 1}, {x + 1, 1, 1}, {x, 1, 1}})
            points.push_back(p);
        const int32_t o = 8 * c;
        for (const auto &f : std::vector<std::vector<int32_t>>{
                 {1, 4, 3, 2}, {5, 6, 7, 8}, {1, 2, 6, 5}, {2, 3, 7, 6}, {3, 4, 8, 7}, {4, 1, 5, 8}}) {
            std::vector<int32_t> shifted;
            for (int32_t p : f) shifted.push_back(p + o);
            faces.push_back(shifted);
        }
    }
    norvane_cad *cad = nvtest::make_planar_polygons(context, points, faces);
    add_face_spec(cad, {1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12});
    prepare(cad);
    session->options.verbosity = 5;
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(count("Unable to recover the face association. Keep meshing without periodicity\n"), 1);
    EXPECT_EQ(pc()->failed_spec_count, 1);
    EXPECT_EQ(pc()->face_link_class_count, 0);
}

TEST(periodicity_faces, elimination_pairs_the_last_face_left_or_finds_the_pairing_inconsistent)
{
    struct elimination_case {
        const char *name;
        std::vector<int32_t> a, b;
        std::vector<std::pair<int32_t, int32_t>> pairs;  // side 1 -> side 2 (both maps)
        std::vector<std::pair<int32_t, int32_t>> one_way;  // side 1 -> side 2 only
        int expected;
        int32_t fa, fb;
    };
    const elimination_case cases[] = {
        {"one left", {1, 2}, {3, 4}, {{1, 3}}, {}, 1, 2, 4},
        {"two left", {1, 2}, {3, 4}, {}, {}, 0, 0, 0},
        {"all paired", {1}, {3}, {{1, 3}}, {}, 0, 0, 0},
        {"partner outside", {1, 2}, {3, 4}, {{1, 5}}, {}, -1, 0, 0},
        {"partner paired elsewhere", {1, 2}, {3, 4}, {{6, 3}}, {{1, 3}}, -1, 0, 0},
    };
    for (const elimination_case &c : cases) {
        SCOPED_TRACE(c.name);
        int_hash *a = int_hash_new(4, 4), *b = int_hash_new(4, 4);
        int_map *ab = int_map_new(4, 4), *ba = int_map_new(4, 4);
        for (int32_t f : c.a) int_hash_insert(a, f);
        for (int32_t f : c.b) int_hash_insert(b, f);
        for (const auto &p : c.pairs) int_map_set(ab, p.first, p.second), int_map_set(ba, p.second, p.first);
        for (const auto &p : c.one_way) int_map_set(ab, p.first, p.second);
        int32_t fa = 0, fb = 0;
        EXPECT_EQ(periodicity_face_by_elimination(a, b, ab, ba, &fa, &fb), c.expected);
        EXPECT_EQ(fa, c.fa);
        EXPECT_EQ(fb, c.fb);
        hash_free(a);
        hash_free(b);
        int_map_free(ab);
        int_map_free(ba);
    }
}

// ---- The driver of the final step ------------------------------------------------------------------------

int grow(const double in[3], double out[3], void *)
{
    for (int k = 0; k < 3; ++k) out[k] = 1.2 * in[k];
    return 0;
}

TEST_F(recovery_test, specifications_sharing_a_side_are_handled_one_after_the_other)
{
    // {1} -> {5} and {5} -> {9} share edge 5; {2} -> {6} stands between
    // them.  The last two cannot be respected (a transformation that
    // scales): their reports come in the order of handling.
    norvane_cad *cad = nvtest::make_square_row(context, 3);
    add_edge_spec(cad, {1}, {5});
    add_edge_spec(cad, {2}, {6}, grow);
    add_edge_spec(cad, {5}, {9}, grow);
    prepare(cad);
    ASSERT_EQ(pc()->edge_record_count, 3);
    EXPECT_EQ(pc()->edge_records[2].side_class[0], pc()->edge_records[0].side_class[1]);
    inbox.messages.clear();
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 2);
    std::vector<std::vector<int32_t>> reports;
    for (const auto &m : inbox.messages)
        if (m.code == velkor_message_data_code(VELKOR_MSG_EDGE_PERIODICITY_FAILED)) reports.push_back(m.integers);
    EXPECT_EQ(reports, (std::vector<std::vector<int32_t>>{{1, 1, 5, 1, 9}, {1, 1, 2, 1, 6}}));
    EXPECT_EQ(edge_classes().size(), 1u);  // {1} -> {5}
}

TEST_F(recovery_test, a_refused_face_specification_alone_is_reported_with_its_ids_and_counted)
{
    norvane_cad *cad = nvtest::make_square_row(context, 3);
    add_face_spec(cad, {1, 2}, {3}, grow);
    prepare(cad);
    session->options.verbosity = 10;
    inbox.messages.clear();
    ASSERT_EQ(periodicity_recover(model), 0);
    ASSERT_GE(inbox.messages.size(), 1u);
    const auto &m = inbox.messages[0];
    EXPECT_EQ(m.code, velkor_message_data_code(VELKOR_MSG_FACE_PERIODICITY_FAILED));
    EXPECT_EQ(m.text, "Face periodicity #1 cannot be respected\n");
    EXPECT_EQ(m.integers, (std::vector<int32_t>{1, 2, 1, 2, 1, 3}));
    EXPECT_EQ(count("Number of failed periodic specifications : 1\n"), 1);
    EXPECT_EQ(count("Splits on periodic entities : 0\n"), 1);
    EXPECT_EQ(count("Number of periodic specifications : 0\n"), 1);
    EXPECT_EQ(count("Distance maximum : 0.000000e+00\n"), 1);
}

TEST_F(recovery_test, validation_lines_come_without_any_association_and_without_the_report)
{
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_face_spec(cad, {1}, {2}, grow);
    prepare(cad);
    session->options.verbosity = 0;
    session->options.valid = 1;
    inbox.messages.clear();
    ASSERT_EQ(periodicity_recover(model), 0);
    std::vector<std::string> texts;
    for (const auto &m : inbox.messages)
        if (m.code == 0) texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"VALID.Velkor.periodicity_issue.count = 1\n",
                                               "VALID.Velkor.periodicity.split_curve.count = 0\n",
                                               "VALID.Velkor.periodic_specifications.count = 0\n",
                                               "VALID.Velkor.periodic_tolerance_conflicts.count = 0\n",
                                               "VALID.Velkor.distance.max = 0.000000e+00\n"}));
}

TEST_F(recovery_test, a_removed_face_drops_its_specification_without_a_report)
{
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_face_spec(cad, {1}, {2});
    prepare(cad);
    ASSERT_EQ(velkor_remove_face(face(2), VELKOR_FACE_OPTIMIZED_OUT), 0);
    session->options.verbosity = 100;
    inbox.messages.clear();
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 0);
    EXPECT_EQ(pc()->association_count, 0);
    EXPECT_EQ(count("periodic entities removed : keep going without this periodicity requirement\n"), 1);
    for (const auto &m : inbox.messages) EXPECT_NE(m.code, velkor_message_data_code(VELKOR_MSG_FACE_PERIODICITY_FAILED));
}

TEST_F(recovery_test, a_side_whose_edges_are_all_gone_cannot_be_respected)
{
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    add_edge_spec(cad, {1}, {5});
    prepare(cad);
    for (velkor_edge *e : records(5)) velkor_remove_edge(e);
    ASSERT_EQ(periodicity_recover(model), 0);
    EXPECT_EQ(pc()->failed_spec_count, 1);
    EXPECT_EQ(inbox.messages.back().text, "Edge periodicity #1 cannot be respected\n");
}

// ---- Memory -------------------------------------------------------------------------------------------------

// Every allocation of the final step made to fail in turn on a model built
// afresh each time: 0 or -5, nothing leaked, and the full result when no
// failure was met.
struct memory_test : recovery_test {
    // `verbosity` 100: the lines allocate too.
    void walk(const std::function<void(norvane_context *)> &build, int32_t splits, int32_t verbosity)
    {
        session->options.verbosity = verbosity;
        int64_t met = 0;
        for (int64_t n = 1;; ++n) {
            const int64_t live = norvane_alloc_test_live_blocks();
            build(context);
            norvane_cad *cad = session->cad;
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(n, 0);
            const int status = periodicity_recover(model);
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            EXPECT_TRUE(status == 0 || status == -5) << n << ": " << status;
            if (!failed) {
                EXPECT_EQ(status, 0);
                EXPECT_EQ(pc()->split_count, splits);
                EXPECT_EQ(pc()->failed_spec_count, 0);
            }
            velkor_model_delete(model);
            session->model = model = nullptr;
            session->cad = nullptr;
            norvane_cad_delete(cad);
            inbox.messages.clear();
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << n;
            if (!failed || HasFailure()) break;
            ++met;
        }
        EXPECT_GT(met, 100);
    }
    nvtest::model_options coarse() const
    {
        nvtest::model_options options;
        options.size = 1.0;
        return options;
    }
};

TEST_F(memory_test, cut_box)
{
    walk(
        [&](norvane_context *c) {
            norvane_cad *cad = nvtest::make_cut_top_box(c, coarse());
            add_face_spec(cad, {1}, {2});
            prepare(cad);
        },
        1, 100);
}

TEST_F(memory_test, re_run_after_a_split_on_a_side)
{
    walk(
        [&](norvane_context *c) {
            norvane_cad *cad = nvtest::make_square_row(c, 2, coarse());
            add_edge_spec(cad, {1}, {7});
            add_face_spec(cad, {1}, {2});
            prepare(cad);
            split_cad_edge(5, {2.4, 0, 0});
        },
        3, 0);
}

TEST_F(memory_test, linked_curves_cut_together)
{
    walk(
        [&](norvane_context *c) {
            const columns chain(3);
            norvane_cad *cad = nvtest::make_planar_polygons(c, chain.points, chain.faces);
            add_edge_spec(cad, {chain.middle(0)}, {chain.middle(1)});
            add_edge_spec(cad, {chain.middle(1)}, {chain.middle(2)});
            prepare(cad);
            split_cad_edge(chain.middle(2), {4.3, 1, 0});
        },
        2, 0);
}

}  // namespace
