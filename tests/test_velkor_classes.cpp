// Identification classes of the pre-processor's model: the identifiers and
// original-id maps handed out on the regular and the defect models, the merge
// rules, new identifiers, dissociation, edge removal, the shared-face and
// split tests, the identifiability test, edge components, and the builders
// and merges when memory runs out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/defect_models.h"
#include "support/models.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

// Fixture for the tests below: it adds loading plus class building to the record tests and gives
// short ways to reach faces, edges and table contents. Face and edge arguments count from 0,
// whereas the identifiers stored in the records count from 1, so edge(0, 0) carries curve id 1.
struct classes_test : nvtest::velkor_records_test {
    // Loads the named model and builds its classes. A function that returns a value cannot use the
    // ASSERT macros, so failures are recorded with EXPECT and the test goes on; a null model skips
    // the initialisation, and a model whose initialisation failed is still returned. Tests that
    // cannot go on without a model check the result themselves.
    velkor_model *load_and_init(const std::string &name)
    {
        velkor_model *m = load(name);
        EXPECT_NE(m, nullptr) << name;
        if (m) {
            EXPECT_EQ(velkor_initialise_classes(m), 0) << name;
        }
        return m;
    }
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
    // What velkor_initialise_classes made, whether it succeeded or not.
    void free_all_classes()
    {
        // Uv-point classes belong to their face, so they are freed face by face, while the curve
        // and point classes are freed once for the model. The memory tests rely on these calls
        // together to bring the count of live blocks back to where it was before the
        // initialisation.
        velkor_free_curve_classes(model);
        velkor_free_point_classes(model);
        for (int32_t f = 0; f < model->face_count; ++f) velkor_face_free_uv_point_classes(face(f));
    }
    int32_t cad_id(const velkor_edge *e)
    {
        int32_t id = 0;
        norvane_cad_edge_get_id(e->cad_edge, &id);
        return id;
    }
    // Looks a key up and gives 0 when it is missing. The tests use that 0 as the answer for an
    // identifier without an original id, so a stored 0 and a missing key look the same here.
    static int32_t map_value(const int_map *map, int32_t key)
    {
        int32_t value = 0;
        return int_map_find(map, key, &value) ? value : 0;
    }
    // Copies the list, so a result kept from before a merge is not touched by the merge. Order and
    // duplicates survive, which lets the tests check which member moved where.
    static std::vector<int32_t> members(const int_array *list) { return {list->data, list->data + list->count}; }
    // Entries of the hash start at index 1, hence the offset at both ends of the range. The result
    // is a sorted set, so this compares contents only; a test that cares about entry order has to
    // read the keys array itself.
    static std::set<int32_t> keys(const int_hash *set) { return {set->keys + 1, set->keys + 1 + set->count}; }
};

// ---- Identifiers handed out ----------------------------------------------------------------

// Every record has identifiers of its own in classes of their own, in the
// order of the records, and the maps hold what the CAD says of them.
void check_fresh_classes(velkor_model *model, const std::string &name)
{
    SCOPED_TRACE(name);
    // Runs on across the faces and then into the wires: curve ids form one sequence for the whole
    // model. With two faces of four records each, face 2 starts at 5 and the first wire gets 9.
    int32_t expected_curve = 0;
    // Collects the point ids met on edges and wires. An id that cannot be inserted was handed out
    // twice, and the size is compared with the class count at the end, so an id that no record
    // uses shows up too.
    std::set<int32_t> point_ids;
    for (int32_t f = 0; f < model->face_count; ++f) {
        velkor_face *face = velkor_model_face(model, f);
        // A failing ASSERT leaves this helper only, not the test that called it, so the caller
        // goes on with its next model.
        ASSERT_EQ(face->number, f + 1);
        ASSERT_EQ(face->uv_point_class_count, 2 * face->edge_count);
        for (int32_t e = 0; e < face->edge_count; ++e) {
            velkor_edge *edge = velkor_face_edge(face, e);
            EXPECT_EQ(edge->curve_id, ++expected_curve);
            EXPECT_EQ(edge->initial_id, edge->curve_id);
            // Uv ids start again at 1 on each face, two per record: record 0 has 1 and 2, record 3
            // has 7 and 8. They therefore mean nothing without their face, unlike curve and point
            // ids.
            EXPECT_EQ(edge->start_uv_id, 2 * e + 1);
            EXPECT_EQ(edge->end_uv_id, 2 * e + 2);
            const velkor_entity *entity = velkor_entity_of(model, edge->curve_id);
            ASSERT_NE(entity, nullptr);
            EXPECT_EQ(entity->record, edge);
            EXPECT_EQ(entity->kind, VELKOR_ENTITY_EDGE);
            const velkor_curve_class *curve = velkor_curve_class_of(model, edge->curve_id);
            ASSERT_NE(curve, nullptr);
            EXPECT_EQ(curve->id, edge->curve_id);
            EXPECT_EQ(curve->member_count, 1);
            EXPECT_EQ(curve->live_face_count, 1);
            EXPECT_EQ(classes_test::keys(curve->faces), std::set<int32_t>{face->number});
            // Stays at 0, 0 for a record without a CAD edge, and the uv map is then expected to
            // give 0 for both of its ends.
            int32_t input_uv[2] = {0, 0};
            if (edge->cad_edge) norvane_cad_edge_get_uv_extremities(edge->cad_edge, &input_uv[0], &input_uv[1]);
            const int32_t uv_ids[2] = {edge->start_uv_id, edge->end_uv_id};
            const int32_t ids[2] = {edge->start_point_id, edge->end_point_id};
            int32_t original[2] = {0, 0};
            // An internal point has no CAD edge to ask: both ends take the id of the CAD point,
            // and the curve id must have no original id. Other records take their two vertices and
            // the edge id from the CAD edge.
            if (edge->flags & VELKOR_EDGE_INTERNAL_POINT) {
                norvane_cad_point_get_id(edge->cad_point, &original[0]);
                original[1] = original[0];
                EXPECT_EQ(classes_test::map_value(model->curve_original_ids, edge->initial_id), 0);
            } else {
                norvane_cad_edge_get_extremities(edge->cad_edge, &original[0], &original[1]);
                int32_t id = 0;
                norvane_cad_edge_get_id(edge->cad_edge, &id);
                EXPECT_EQ(classes_test::map_value(model->curve_original_ids, edge->initial_id), id);
            }
            // Records closed in uv get their point ids in a later pass, so their ids lie above
            // initial_point_count and those of other records do not. The comparison below checks
            // both directions at once.
            const bool late = (edge->flags & VELKOR_EDGE_CLOSED_UV) != 0;
            for (int end = 0; end < 2; ++end) {
                const velkor_uv_point_class *uv = velkor_uv_point_class_of(face, uv_ids[end]);
                ASSERT_NE(uv, nullptr);
                EXPECT_EQ(uv->id, uv_ids[end]);
                // A fresh class counts the single end that uses it. Merging adds these counts up
                // and removing an edge takes them down, so a wrong start value would spoil both.
                EXPECT_EQ(uv->live_end_count, 1);
                EXPECT_EQ(classes_test::members(uv->edges), std::vector<int32_t>{edge->curve_id});
                EXPECT_EQ(classes_test::map_value(face->uv_id_map, uv_ids[end]), input_uv[end]);
                const velkor_point_class *point = velkor_point_class_of(model, ids[end]);
                ASSERT_NE(point, nullptr);
                EXPECT_EQ(point->id, ids[end]);
                EXPECT_TRUE(point_ids.insert(ids[end]).second);
                EXPECT_EQ(late, ids[end] > model->initial_point_count);
                EXPECT_EQ(classes_test::map_value(model->point_original_ids, ids[end]), original[end]);
                EXPECT_EQ(classes_test::keys(point->curves), std::set<int32_t>{edge->curve_id});
                EXPECT_EQ(classes_test::keys(point->faces), std::set<int32_t>{face->number});
            }
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        velkor_wire *wire = velkor_model_wire(model, w);
        EXPECT_EQ(wire->curve_id, ++expected_curve);
        const velkor_entity *entity = velkor_entity_of(model, wire->curve_id);
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ(entity->kind, VELKOR_ENTITY_WIRE);
        EXPECT_EQ(entity->record, wire);
        int32_t id = 0, original[2] = {0, 0};
        norvane_cad_wire_get_id(wire->cad_wire, &id);
        norvane_cad_wire_get_extremities(wire->cad_wire, &original[0], &original[1]);
        EXPECT_EQ(classes_test::map_value(model->curve_original_ids, wire->initial_id), id);
        // Wires are numbered before the records closed in uv, so even their end ids stay within
        // the initial count.
        EXPECT_LE(wire->end_point_id, model->initial_point_count);
        EXPECT_EQ(classes_test::map_value(model->point_original_ids, wire->start_point_id), original[0]);
        EXPECT_EQ(classes_test::map_value(model->point_original_ids, wire->end_point_id), original[1]);
        EXPECT_TRUE(point_ids.insert(wire->start_point_id).second);
        EXPECT_TRUE(point_ids.insert(wire->end_point_id).second);
    }
    // The counter has now passed over edges and wires, so this proves that no curve class or
    // entity exists beyond those of the records.
    EXPECT_EQ(model->curve_class_count, expected_curve);
    EXPECT_EQ(model->initial_entity_count, expected_curve);
    EXPECT_EQ(static_cast<int32_t>(point_ids.size()), model->point_class_count);
    // Each original id maps back to the last point id given it.
    for (int32_t e = 1; e <= model->original_point_ids->count; ++e) {
        // Entries of the map start at 1, like those of the hash sets. Several point ids may share
        // one original id, but the reverse map has room for one of them, the highest.
        const int32_t original = model->original_point_ids->keys[e];
        const int32_t last = model->original_point_ids->values[e];
        EXPECT_EQ(classes_test::map_value(model->point_original_ids, last), original);
        // Looks through the identifiers above the stored one; finding the same original id there
        // would mean that the reverse map had kept an earlier point id instead of the last.
        for (int32_t id = last + 1; id <= model->point_class_count; ++id)
            EXPECT_NE(classes_test::map_value(model->point_original_ids, id), original);
    }
    // No identifier beyond the count, none at 0.
    EXPECT_EQ(velkor_point_class_of(model, 0), nullptr);
    // Identifiers run from 1 to the count inclusive, so count + 1 is the first one that must give
    // null, even where the table has spare slots for later growth.
    EXPECT_EQ(velkor_point_class_of(model, model->point_class_count + 1), nullptr);
    EXPECT_EQ(velkor_curve_class_of(model, model->curve_class_count + 1), nullptr);
    EXPECT_EQ(velkor_entity_of(model, 0), nullptr);
}

TEST_F(classes_test, every_record_gets_identifiers_and_classes_of_its_own)
{
    // A mix of seams, circles closed in uv, internal points, wires, holes and shared edges,
    // followed by the models of the defect table, so a model added to that table is checked here
    // without further work.
    std::vector<std::string> names = {"cylinder", "sphere", "torus", "square_with_points", "wires", "box",
                                      "square_with_hole", "two_squares"};
    for (const nvtest::defect_model &d : nvtest::defect_model_table()) names.push_back(d.name);
    for (const std::string &name : names) {
        ASSERT_NE(load_and_init(name), nullptr);
        check_fresh_classes(model, name);
    }
}

// The point and curve classes as built: per identifier, the members, the
// sets in entry order and the record of the entity (face and position).
std::vector<std::string> class_tables(const velkor_model *model)
{
    // Plain strings outlive the model they describe, so the result of one thread count can be held
    // while the model is loaded again with another.
    std::vector<std::string> out;
    auto listed = [](std::string line, const int32_t *values, int32_t count) {
        for (int32_t i = 0; i < count; ++i) line += " " + std::to_string(values[i]);
        return line;
    };
    for (int32_t k = 1; k <= model->point_class_count; ++k) {
        const velkor_point_class *c = velkor_point_class_of(model, k);
        out.push_back(listed("point " + std::to_string(c->id), c->members->data, c->members->count));
        out.push_back(listed("curves", c->curves->keys + 1, c->curves->count));
        // Reads the keys in entry order instead of through the keys helper, which would sort them
        // and hide a difference in the order of insertion between two runs.
        out.push_back(listed("faces", c->faces->keys + 1, c->faces->count));
    }
    for (int32_t k = 1; k <= model->curve_class_count; ++k) {
        const velkor_curve_class *c = velkor_curve_class_of(model, k);
        out.push_back(listed("curve " + std::to_string(c->id) + " " + std::to_string(c->live_face_count),
                             c->members->data, c->members->count));
        out.push_back(listed("faces", c->faces->keys + 1, c->faces->count));
        const velkor_entity *entity = velkor_entity_of(model, k);
        // A record is described by its face number and its position, not by its pointer, since
        // pointers differ between two loads of the same model. Wires have neither and are just
        // marked as such.
        const velkor_edge *edge = entity->kind == VELKOR_ENTITY_EDGE ? velkor_edge_of(model, k) : nullptr;
        out.push_back("entity " + std::to_string(entity->kind) + " " +
                      (edge ? std::to_string(edge->face->number) + " " + std::to_string(edge->index) : "wire"));
    }
    return out;
}

// The 16 x 16 pin-fin sink has enough faces and ends for every loop of the
// classes to run on ranges on several threads: more than 512 faces (the
// entries go by ranges of 256 faces) and 2048 point identifiers (the classes
// go by ranges of 1024); the smaller models make theirs on the calling
// thread.
constexpr int32_t kRangedSinkPins = 16;
// Guards for the tests on ranges: if the sink ever shrinks below these sizes, the tests that
// compare against them fail instead of quietly running on one thread.
constexpr int32_t kRangedFaces = 512;
constexpr int32_t kRangedPointIds = 2048;

// On several threads the point and curve classes are made on ranges of
// identifiers and the records entered on ranges of faces: the tables are
// those of one thread.
TEST_F(classes_test, the_classes_are_the_same_on_one_and_on_several_threads)
{
    // The large sink has to stay last, because the size checks after the loop look at the model
    // loaded most recently.
    for (norvane_cad *cad : {nvtest::make_pin_fin_sink(context, 3), nvtest::make_holed_plate(context, 3),
                             nvtest::make_pin_fin_sink(context, kRangedSinkPins)}) {
        std::vector<std::string> tables[2];
        const int32_t threads[2] = {1, 4};
        for (int k = 0; k < 2; ++k) {
            session->thread_count = threads[k];
            ASSERT_NE(load(cad), nullptr);
            ASSERT_EQ(velkor_initialise_classes(model), 0);
            // Comparing the two tables alone would miss an error made on both thread counts, so
            // each result is also checked against the CAD.
            check_fresh_classes(model, std::to_string(threads[k]) + " threads");
            tables[k] = class_tables(model);
        }
        EXPECT_EQ(tables[0], tables[1]);
    }
    EXPECT_GT(model->face_count, kRangedFaces);
    EXPECT_GT(model->point_class_count, kRangedPointIds);
    session->thread_count = 0;
}

TEST_F(classes_test, closed_uv_records_get_their_point_ids_after_the_wires)
{
    // The caps' circles of the cylinder end where they start in uv.
    load_and_init("cylinder");
    // Four records with two ends each give ids 1 to 8. The two caps follow with one circle each:
    // the first gets 9 and 10, the second 11 and 12.
    EXPECT_EQ(model->initial_point_count, 2 * 4);  // the four handles of the lateral face
    EXPECT_EQ(edge(1, 0)->start_point_id, 9);
    EXPECT_EQ(edge(2, 0)->end_point_id, 12);
    load_and_init("zero_length_edge_square");
    EXPECT_NE(edge(0, 2)->flags & VELKOR_EDGE_CLOSED_UV, 0u);
    EXPECT_EQ(model->initial_point_count, 8);
    EXPECT_EQ(edge(0, 2)->start_point_id, 9);
    // Records 0 and 1 take ids 1 to 4, the closed record 2 is passed over and record 3 goes on at
    // 5. Record 2 gets 9 only once the first pass has ended at 8.
    EXPECT_EQ(edge(0, 3)->start_point_id, 5);
}

TEST_F(classes_test, an_internal_point_gets_two_point_ids_with_one_original_id)
{
    load_and_init("square_with_points");
    velkor_edge *point = edge(0, 4);
    // Checked first, since the rest of the test means nothing if the fifth record is not the
    // internal point.
    ASSERT_NE(point->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
    EXPECT_NE(point->start_point_id, point->end_point_id);
    EXPECT_EQ(map_value(model->point_original_ids, point->start_point_id), 5);
    EXPECT_EQ(map_value(model->point_original_ids, point->end_point_id), 5);
    EXPECT_EQ(map_value(model->original_point_ids, 5), point->end_point_id);  // the last one
    EXPECT_EQ(map_value(model->curve_original_ids, point->initial_id), 0);
}

TEST_F(classes_test, a_seam_or_a_duplicated_edge_gives_two_topological_ids_with_one_cad_edge_id)
{
    // Names a model and the two records of its first face that come from one CAD edge.
    struct seam_case {
        const char *model;
        int32_t first, second;  // edge positions on face 1
    };
    for (const seam_case &c : {seam_case{"cylinder", 1, 3}, seam_case{"sphere", 1, 3},
                               seam_case{"duplicated_edge_square", 1, 2}}) {
        SCOPED_TRACE(c.model);
        load_and_init(c.model);
        velkor_edge *a = edge(0, c.first), *b = edge(0, c.second);
        EXPECT_NE(a->curve_id, b->curve_id);
        EXPECT_EQ(cad_id(a), cad_id(b));
        EXPECT_EQ(map_value(model->curve_original_ids, a->curve_id), cad_id(a));
        EXPECT_EQ(map_value(model->curve_original_ids, b->curve_id), cad_id(a));
        // Both curve ids lead to the CAD edge, but the way back gives only the second record. Code
        // that needs the two sides of a seam cannot find them through this map alone.
        EXPECT_EQ(map_value(model->original_curve_ids, cad_id(a)), b->curve_id);  // the last one
    }
}

TEST_F(classes_test, initialising_again_rebuilds_every_class)
{
    load_and_init("two_squares");
    // These calls disturb each kind of class before the second initialisation: merged curve, point
    // and uv classes, a point id beyond the original ones and a flag. If the extra point id
    // survived, the class count would no longer match the ids found on the records.
    velkor_merge_curve_classes(model, edge(0, 1)->curve_id, edge(1, 3)->curve_id);
    velkor_merge_point_classes(model, 1, 2);
    velkor_merge_uv_point_classes(face(0), 1, 2);
    velkor_new_point_class(model, edge(0, 0));
    velkor_curve_class_of(model, 1)->flags = VELKOR_CLASS_DONE;
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    check_fresh_classes(model, "two_squares again");
    EXPECT_EQ(velkor_curve_class_of(model, 1)->flags, 0u);
}

// ---- Merging ----------------------------------------------------------------------------------

TEST_F(classes_test, merge_rules)
{
    load_and_init("square_with_points");  // 6 records, uv ids 1..12 in face 1
    velkor_face *f = face(0);
    // Looks the class up anew at each call. A merge makes the absorbed identifiers lead to the
    // kept class, so a pointer taken before a merge may belong to the class that was absorbed.
    auto uv = [f](int32_t id) { return velkor_uv_point_class_of(f, id); };
    // uv-point classes: {1, 2} and {3, 4} tie: the first argument's class stays.
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 1, 2), 1);
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 4, 3), 1);
    EXPECT_EQ(uv(3)->id, 4);
    // The return value is the number of members absorbed. Both classes have two, so that of the
    // first argument stays: {4, 3} takes in {1, 2} and keeps id 4, although the merge was asked
    // for with 3.
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 3, 1), 2);
    EXPECT_EQ(uv(1), uv(4));
    EXPECT_EQ(uv(1)->id, 4);
    EXPECT_EQ(members(uv(1)->members), (std::vector<int32_t>{4, 3, 1, 2}));
    EXPECT_EQ(uv(1)->member_count, 4);
    EXPECT_EQ(uv(1)->live_end_count, 4);
    // One entry per end, not per record: ids 4 and 3 are the ends of record 2, ids 1 and 2 those
    // of record 1, so both records are listed twice.
    EXPECT_EQ(members(uv(1)->edges), (std::vector<int32_t>{2, 2, 1, 1}));
    // One against three: the three stay, whatever the order.
    velkor_merge_uv_point_classes(f, 6, 7);
    velkor_merge_uv_point_classes(f, 6, 8);
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 5, 6), 1);
    EXPECT_EQ(uv(5)->id, 6);
    // Flag 0x1 and a split number pass to the kept class; its side fields stay.
    uv(9)->flags = VELKOR_UV_DEGENERATE_TRIM_END | VELKOR_UV_SIDE_UMAX;
    uv(9)->split_number = 3;
    uv(10)->flags = VELKOR_UV_SIDE_VMIN;
    // A tie again, so class 10 stays. It takes the trim flag and the split number 3 from class 9
    // but drops the u-max side, and keeps its own v-min side.
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 10, 9), 1);
    EXPECT_EQ(uv(9)->flags, VELKOR_UV_DEGENERATE_TRIM_END | VELKOR_UV_SIDE_VMIN);
    EXPECT_EQ(uv(9)->split_number, 3);
    // Within one class, or with no class: 0 and nothing changes.
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 2, 3), 0);
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 0, 3), 0);
    EXPECT_EQ(velkor_merge_uv_point_classes(f, 3, f->uv_point_class_count + 1), 0);
    EXPECT_EQ(uv(1)->member_count, 4);

    // Curve classes: counts and face sets add up.
    EXPECT_EQ(velkor_merge_curve_classes(model, 1, 2), 1);
    // Live faces are counted per member, while the face set holds a face once. Three records of
    // face 1 therefore give a count of 3 and the set {1}.
    EXPECT_EQ(velkor_curve_class_of(model, 2)->live_face_count, 2);
    EXPECT_EQ(velkor_merge_curve_classes(model, 3, 1), 1);  // the larger class (1) stays
    EXPECT_EQ(velkor_curve_class_of(model, 3)->id, 1);
    EXPECT_EQ(velkor_curve_class_of(model, 3)->live_face_count, 3);
    EXPECT_EQ(keys(velkor_curve_class_of(model, 3)->faces), std::set<int32_t>{1});
    EXPECT_EQ(velkor_merge_curve_classes(model, 2, 3), 0);
}

TEST_F(classes_test, merging_point_classes_keeps_the_class_that_stands_for_an_input_vertex)
{
    load_and_init("unit_square");
    velkor_edge *e = edge(0, 0);
    // Three new point ids, without original ids, in one class.
    const int32_t a = velkor_new_point_class(model, e), b = velkor_new_point_class(model, e),
                  c = velkor_new_point_class(model, e);
    ASSERT_TRUE(a && b && c);
    velkor_merge_point_classes(model, a, b);
    velkor_merge_point_classes(model, a, c);
    ASSERT_EQ(velkor_point_class_of(model, c)->member_count, 3);
    // Point id 1 (point 1 of the CAD) has one member only, and still wins.
    EXPECT_EQ(velkor_merge_point_classes(model, a, 1), 3);
    EXPECT_EQ(velkor_point_class_of(model, a)->id, 1);
    EXPECT_EQ(velkor_point_class_of(model, a)->member_count, 4);
    // Both with original ids: the larger class stays, the first one on a tie.
    EXPECT_EQ(velkor_merge_point_classes(model, 3, 4), 1);
    EXPECT_EQ(velkor_point_class_of(model, 4)->id, 3);
    // Class 3 already holds two members, so it stays although 5 is named first.
    EXPECT_EQ(velkor_merge_point_classes(model, 5, 3), 1);
    EXPECT_EQ(velkor_point_class_of(model, 5)->id, 3);
    const velkor_point_class *kept = velkor_point_class_of(model, 3);
    EXPECT_EQ(keys(kept->curves), (std::set<int32_t>{2, 3}));  // records 2 and 3 end there
    EXPECT_EQ(keys(kept->faces), std::set<int32_t>{1});
    // Neither: the larger class.
    const int32_t d = velkor_new_point_class(model, e), g = velkor_new_point_class(model, e);
    const int32_t h = velkor_new_point_class(model, e);
    velkor_merge_point_classes(model, g, h);
    EXPECT_EQ(velkor_merge_point_classes(model, d, g), 1);
    EXPECT_EQ(velkor_point_class_of(model, d)->id, g);
}

TEST_F(classes_test, merging_edge_components_keeps_the_largest_side_values)
{
    load_and_init("unit_square");
    velkor_face *f = face(0);
    edge(0, 0)->flags |= 0x2u << 13;  // v-min: all points along the line
    edge(0, 1)->flags |= 0x1u << 11;  // u-max: the nearest point within tolerance
    velkor_uv_point_class_of(f, edge(0, 2)->end_uv_id)->flags |= 0x2u << 7;  // v-max side of an end class
    ASSERT_EQ(velkor_face_init_edge_components(f), 0);
    ASSERT_EQ(f->edge_component_count, 4);
    // The side fields sit nine bits higher in the edge flags than in the component: 0x2 at bit 13
    // arrives at bit 4, and 0x1 at bit 11 arrives at bit 2. In the flags of a uv class they sit
    // one bit higher, so 0x2 at bit 7 arrives at bit 6.
    EXPECT_EQ(velkor_edge_component_of(f, 1)->sides, 0x2u << 4);
    EXPECT_EQ(velkor_edge_component_of(f, 2)->sides, 0x1u << 2);
    EXPECT_EQ(velkor_edge_component_of(f, 3)->sides, 0x2u << 6);
    EXPECT_EQ(edge(0, 3)->component_id, 4);
    velkor_edge_component_of(f, 2)->sides |= 0x1u << 4;
    EXPECT_EQ(velkor_merge_edge_components(f, 2, 1), 1);
    EXPECT_EQ(velkor_edge_component_of(f, 1)->id, 2);
    // The larger value is taken side by side, not the union of the bits. For v-min the components
    // hold 1 and 2, which gives 2; a plain OR would give 3, which is neither of the two values.
    EXPECT_EQ(velkor_edge_component_of(f, 1)->sides, (0x2u << 4) | (0x1u << 2));
    EXPECT_EQ(velkor_merge_edge_components(f, 1, 2), 0);
    EXPECT_EQ(velkor_merge_edge_components(f, 1, 5), 0);
    velkor_face_free_edge_components(f);
    EXPECT_EQ(velkor_edge_component_of(f, 1), nullptr);
    velkor_face_free_edge_components(f);  // nothing left: nothing happens
}

TEST_F(classes_test, a_merge_that_cannot_grow_changes_nothing)
{
    load_and_init("box");  // 24 records: point ids 1..48
    // Two classes of four members each (room for four): the merge has to grow.
    for (int32_t id : {2, 3, 4}) velkor_merge_point_classes(model, 1, id);
    for (int32_t id : {10, 11, 12}) velkor_merge_point_classes(model, 9, id);
    velkor_point_class *a = velkor_point_class_of(model, 1), *b = velkor_point_class_of(model, 9);
    // A copy made before the first attempt, because a failed merge could already have added curves
    // to the set itself.
    const std::set<int32_t> a_curves = keys(a->curves);
    int met = 0;
    // Fails the first allocation, then the second and so on, until the merge gets through without
    // meeting a failure. The same two classes are used throughout, so damage left by one failed
    // attempt would show in the next.
    for (int64_t n = 1; n < 10; ++n) {
        norvane_alloc_test_fail_at(n, 0);
        const int32_t result = velkor_merge_point_classes(model, 1, 9);
        // The count has to be read before the reset, which also makes sure that the checks below
        // run with allocation working again.
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(result, 4);
            break;
        }
        ++met;
        // A merge gives the number of absorbed members, 0 when there is nothing to do and a
        // negative status on failure, so callers have to look at the sign and not just at zero.
        EXPECT_EQ(result, -5);
        EXPECT_EQ(velkor_point_class_of(model, 9), b);
        EXPECT_EQ(a->member_count, 4);
        EXPECT_EQ(members(a->members), (std::vector<int32_t>{1, 2, 3, 4}));
        EXPECT_EQ(keys(a->curves), a_curves);
    }
    // Without at least one failure met, the loop would have proved nothing; this would happen if
    // the lists had room for eight members from the start.
    EXPECT_GE(met, 1);
    EXPECT_EQ(velkor_point_class_of(model, 12), a);
    EXPECT_EQ(a->member_count, 8);
    EXPECT_EQ(members(a->members), (std::vector<int32_t>{1, 2, 3, 4, 9, 10, 11, 12}));
}

TEST_F(classes_test, classes_that_absorb_many_others_keep_their_sets_in_order)
{
    ASSERT_NE(load(nvtest::make_square_grid(context)), nullptr);  // 484 records, 968 point ids
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    const int32_t n = model->point_class_count;
    // Class 1 takes in the others one at a time, so its lists and sets grow many times. Each merge
    // must absorb something, hence the test for more than 0.
    for (int32_t id = 2; id <= n; ++id) ASSERT_GT(velkor_merge_point_classes(model, 1, id), 0);
    const velkor_point_class *all = velkor_point_class_of(model, n);
    EXPECT_EQ(all->member_count, n);
    ASSERT_EQ(all->curves->count, model->curve_class_count);
    for (int32_t e = 1; e <= all->curves->count; ++e) {
        EXPECT_EQ(all->curves->keys[e], e);  // curves in the order they came
        // The lookup gives the position of the entry, and curve e was entered as number e. This
        // shows that the index still agrees with the keys after all the growing.
        EXPECT_EQ(int_hash_find(all->curves, e), e);
    }
    EXPECT_EQ(all->faces->count, 121);
    EXPECT_EQ(velkor_point_classes_share_face(model, 1, n), 1);
}

// ---- New identifiers -------------------------------------------------------------------------

TEST_F(classes_test, new_identifiers_grow_their_tables)
{
    load_and_init("unit_square");
    velkor_face *f = face(0);
    velkor_edge *e = edge(0, 1);
    // Eight uv ids and the unused slot 0 make nine slots. Id 9 needs a tenth, so the very first
    // new identifier makes the table grow.
    ASSERT_EQ(f->uv_point_classes->slot_count, 9);
    const int32_t uv = velkor_new_uv_point_class(e);
    EXPECT_EQ(uv, 9);
    EXPECT_EQ(f->uv_point_classes->slot_count, 20);
    // A new class starts without live ends, since no record refers to its identifier yet, although
    // the record it was made for is already listed.
    EXPECT_EQ(velkor_uv_point_class_of(f, uv)->live_end_count, 0);
    EXPECT_EQ(members(velkor_uv_point_class_of(f, uv)->edges), std::vector<int32_t>{e->curve_id});

    ASSERT_EQ(model->point_classes->slot_count, 8 + 112);
    int32_t last = 0;
    // The 120 slots hold ids up to 119. The new ones run from 9 to 120, so only the last of them
    // makes the table grow, to 131.
    for (int i = 0; i < 112; ++i) last = velkor_new_point_class(model, e);
    EXPECT_EQ(last, 120);
    EXPECT_EQ(model->point_classes->slot_count, 131);
    EXPECT_EQ(keys(velkor_point_class_of(model, last)->curves), std::set<int32_t>{e->curve_id});
    EXPECT_EQ(map_value(model->point_original_ids, last), 0);

    // A curve class made for a removed record must not count a live face. The flag is cleared
    // afterwards to show that the same record then counts one.
    e->flags |= VELKOR_EDGE_REMOVED;
    const int32_t curve = velkor_new_curve_class(model, e);
    EXPECT_EQ(curve, 5);
    EXPECT_EQ(velkor_curve_class_of(model, curve)->live_face_count, 0);
    EXPECT_EQ(velkor_entity_of(model, curve)->record, e);
    EXPECT_EQ(model->entities->slot_count, 16);
    e->flags &= ~VELKOR_EDGE_REMOVED;
    EXPECT_EQ(velkor_curve_class_of(model, velkor_new_curve_class(model, e))->live_face_count, 1);
}

TEST_F(classes_test, a_new_identifier_that_cannot_be_made_changes_nothing)
{
    load_and_init("unit_square");
    velkor_face *f = face(0);
    velkor_edge *e = edge(0, 0);
    const int64_t live = norvane_alloc_test_live_blocks();
    struct maker {
        const char *name;
        std::function<int32_t()> make;
        std::function<int32_t()> count;
    };
    const std::vector<maker> makers = {
        {"uv", [e] { return velkor_new_uv_point_class(e); }, [f] { return f->uv_point_class_count; }},
        {"point", [this, e] { return velkor_new_point_class(model, e); }, [this] { return model->point_class_count; }},
        {"curve", [this, e] { return velkor_new_curve_class(model, e); }, [this] { return model->curve_class_count; }},
    };
    for (const maker &m : makers) {
        // Twelve ids from 9 to 20 cross the growth of the uv table twice: id 9 exceeds its nine
        // slots and id 20 exceeds the twenty it has then.
        for (int repeat = 0; repeat < 12; ++repeat) {  // also across the table growth of the uv classes
            const int32_t before = m.count();
            int32_t made = 0;
            nvtest::for_each_allocation_failure([&] {
                const int32_t id = m.make();
                if (id == 0) {
                    EXPECT_EQ(m.count(), before) << m.name;
                }
                made = id;
                return true;
            });
            // The failed attempts must not use up a number: whatever happened before, the one that
            // succeeds gets the next identifier.
            EXPECT_EQ(made, before + 1) << m.name;
        }
    }
    EXPECT_GT(norvane_alloc_test_live_blocks(), live);
    velkor_free_curve_classes(model);
    velkor_free_point_classes(model);
    velkor_face_free_uv_point_classes(f);
    EXPECT_EQ(velkor_curve_class_of(model, 1), nullptr);
    EXPECT_EQ(model->curve_class_count, 0);
}

// ---- Dissociation, swap, removal -------------------------------------------------------------

TEST_F(classes_test, dissociating_a_uv_point)
{
    load_and_init("unit_square");
    velkor_face *f = face(0);
    velkor_edge *e0 = edge(0, 0), *e1 = edge(0, 1);
    // The only member: nothing to take out.
    EXPECT_EQ(velkor_dissociate_uv_point(e0, 1), 0);
    EXPECT_EQ(velkor_uv_point_class_of(f, 1)->member_count, 1);
    // One of three: {1, 2, 3} loses 1; the last member moves into its place.
    velkor_merge_uv_point_classes(f, 1, 2);
    velkor_merge_uv_point_classes(f, 1, 3);
    velkor_uv_point_class *old = velkor_uv_point_class_of(f, 1);
    // The result is the id of the class left behind. It was named after member 1, which is
    // leaving, so it takes the id of the member now in first place, 3.
    EXPECT_EQ(velkor_dissociate_uv_point(e0, 1), 3);
    EXPECT_EQ(old->id, 3);
    EXPECT_EQ(members(old->members), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(old->member_count, 2);
    EXPECT_EQ(old->live_end_count, 3);  // not changed
    // The list of records follows the same rule as the members: {e0, e0, e1} loses its first e0
    // and the last entry moves into the gap. The other e0 stays for the end with id 2.
    EXPECT_EQ(members(old->edges), (std::vector<int32_t>{e1->curve_id, e0->curve_id}));
    velkor_uv_point_class *alone = velkor_uv_point_class_of(f, 1);
    EXPECT_NE(alone, old);
    EXPECT_EQ(alone->id, 1);
    // Neither class has its live ends corrected by this call: the old one still counts three and
    // the new one none.
    EXPECT_EQ(alone->live_end_count, 0);
    EXPECT_EQ(members(alone->edges), std::vector<int32_t>{e0->curve_id});
    // When memory runs out, nothing changes.
    norvane_alloc_test_fail_at(1, 1);
    // The result is 0 here as for an only member, so it does not tell the caller which of the two
    // happened.
    EXPECT_EQ(velkor_dissociate_uv_point(e0, 2), 0);
    norvane_alloc_test_reset();
    EXPECT_EQ(old->member_count, 2);
    EXPECT_EQ(velkor_uv_point_class_of(f, 2), old);
}

TEST_F(classes_test, swapping_the_record_of_an_end)
{
    load_and_init("unit_square");
    velkor_edge *e0 = edge(0, 0), *e1 = edge(0, 1), *e2 = edge(0, 2);
    velkor_face *f = face(0);
    velkor_merge_uv_point_classes(f, e0->end_uv_id, e1->start_uv_id);
    // The class lists e0 and e1. The swap takes out e0 and leaves e2 after e1, so the position of
    // the old record is not kept.
    EXPECT_EQ(velkor_uv_point_class_swap_edge(e2, e0, e0->end_uv_id), e0->end_uv_id);
    EXPECT_EQ(members(velkor_uv_point_class_of(f, e0->end_uv_id)->edges),
              (std::vector<int32_t>{e1->curve_id, e2->curve_id}));
    // An old record that is not listed: the new one is added.
    EXPECT_EQ(velkor_uv_point_class_swap_edge(e0, e0, e0->end_uv_id), e0->end_uv_id);
    EXPECT_EQ(velkor_uv_point_class_of(f, e0->end_uv_id)->edges->count, 3);
    // Identifier 0 names no class, so nothing is swapped and 0 comes back.
    EXPECT_EQ(velkor_uv_point_class_swap_edge(e0, e0, 0), 0);
}

TEST_F(classes_test, removing_an_edge_twice_counts_once)
{
    load_and_init("two_squares");
    velkor_edge *left = edge(0, 1), *right = edge(1, 3);  // edge 2 seen from both faces
    ASSERT_EQ(cad_id(left), cad_id(right));
    // Puts both views of the shared CAD edge in one curve class, which then counts two live faces;
    // the removals below bring it down by one each.
    EXPECT_EQ(velkor_merge_curve_classes(model, left->curve_id, right->curve_id), 1);
    EXPECT_EQ(velkor_curve_class_of(model, right->curve_id)->live_face_count, 2);
    velkor_face *f = face(0);
    velkor_merge_uv_point_classes(f, left->start_uv_id, left->end_uv_id);  // both ends in one class
    session->options.verbosity = 100;
    // The result is the number of live faces left in the curve class: 1, since the record on the
    // other face is still there.
    EXPECT_EQ(velkor_remove_edge(left), 1);
    EXPECT_NE(left->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_EQ(velkor_uv_point_class_of(f, left->start_uv_id)->live_end_count, 0);  // 2 ends, twice
    EXPECT_TRUE(sent("ermv @1 (4 3) (3 3)\n"));
    // The flag on the record makes the second call stop without counting down again, and it gives
    // 0 although one live face is left. A result of 0 therefore does not prove that the curve
    // class is dead.
    EXPECT_EQ(velkor_remove_edge(left), 0);
    EXPECT_EQ(velkor_curve_class_of(model, left->curve_id)->live_face_count, 1);
    EXPECT_EQ(velkor_uv_point_class_of(f, left->start_uv_id)->live_end_count, 0);
    EXPECT_EQ(velkor_curve_class_of(model, left->curve_id)->member_count, 2);  // a removed record stays
    EXPECT_EQ(velkor_remove_edge(right), 0);
    // An end whose identifier names no class is skipped.
    velkor_edge *other = edge(0, 0);
    // Only the end with the bad identifier is passed over; the start end is still taken off its
    // class, from 1 to 0.
    other->end_uv_id = 0;
    EXPECT_EQ(velkor_remove_edge(other), 0);
    EXPECT_EQ(velkor_uv_point_class_of(f, other->start_uv_id)->live_end_count, 0);
}

// ---- Tests on classes -------------------------------------------------------------------------

TEST_F(classes_test, classes_that_share_a_face)
{
    load_and_init("two_squares");
    velkor_edge *left1 = edge(0, 0), *left2 = edge(0, 1), *right5 = edge(1, 0), *right2 = edge(1, 3);
    EXPECT_EQ(velkor_point_classes_share_face(model, left1->start_point_id, right5->start_point_id), 0);
    EXPECT_EQ(velkor_point_classes_share_face(model, left1->start_point_id, left2->end_point_id), 1);
    // The merged class now lies on both faces, because its face set is the union of the two.
    velkor_merge_point_classes(model, left1->end_point_id, right5->start_point_id);
    // Sharing a face does not carry over through a common neighbour: these two ends each share a
    // face with the merged class, but one lies on face 1 only and the other on face 2 only.
    EXPECT_EQ(velkor_point_classes_share_face(model, left1->start_point_id, right5->end_point_id), 0);
    EXPECT_EQ(velkor_point_classes_share_face(model, left1->end_point_id, right5->end_point_id), 1);
    EXPECT_EQ(velkor_curve_classes_share_face(model, left2->curve_id, right5->curve_id), 0);
    velkor_merge_curve_classes(model, left2->curve_id, right2->curve_id);
    // The left edge was on face 1 alone and shared nothing with the right one. Merged with its
    // twin, its class also covers face 2.
    EXPECT_EQ(velkor_curve_classes_share_face(model, left2->curve_id, right5->curve_id), 1);
    EXPECT_EQ(velkor_curve_classes_share_face(model, left2->curve_id, 0), 0);
}

TEST_F(classes_test, split_numbers)
{
    load_and_init("unit_square");
    velkor_face *f = face(0);
    // The value 0 stands for no split number, so two classes that both have it are not taken as
    // coming from one split.
    EXPECT_EQ(velkor_uv_points_same_split(f, 1, 2), 0);  // both 0
    velkor_uv_point_class_of(f, 1)->split_number = 4;
    velkor_uv_point_class_of(f, 2)->split_number = 4;
    velkor_uv_point_class_of(f, 3)->split_number = 5;
    EXPECT_TRUE(inbox.messages.empty());
    session->options.verbosity = 100;
    EXPECT_EQ(velkor_uv_points_same_split(f, 1, 2), 1);
    EXPECT_TRUE(sent(" splt # 4 4 \n"));
    EXPECT_EQ(velkor_uv_points_same_split(f, 1, 3), 0);
}

TEST_F(classes_test, identifiability)
{
    load_and_init("two_squares");
    velkor_edge *left1 = edge(0, 0), *left2 = edge(0, 1), *right5 = edge(1, 0), *right2 = edge(1, 3);
    // One case of the table: the flags set on the two records, the two options, the expected
    // answer and the message that goes with it.
    struct row {
        const char *name;
        velkor_edge *a, *b;
        uint32_t flags_a, flags_b;
        const char *required;  // required_entities
        bool discard;          // discard_input_topology
        int expected;
        const char *line;  // the line sent at verbosity 5, or ""
    };
    const uint32_t disc = VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    // A respected required record refuses by itself, on either side and even with the input
    // topology discarded. Two discretized records are refused only if their CAD edges differ and
    // the topology is kept; discarding it turns the refusal into a warning. One discretized record
    // alone is no obstacle.
    const std::vector<row> rows = {
        {"plain records", left1, right5, 0, 0, "respect", false, 1, ""},
        {"a required record, respected", left1, right5, VELKOR_EDGE_REQUIRED, 0, "respect", false, 0, ""},
        {"the other required, respected", left1, right5, 0, VELKOR_EDGE_REQUIRED, "respect", true, 0, ""},
        {"a required record, ignored", left1, right5, VELKOR_EDGE_REQUIRED, 0, "ignore", false, 1, ""},
        {"discretized, different CAD edges", left1, right5, disc, disc, "respect", false, 0,
         " Rejecting identification of two discretized edges with different original ids between 1 and 2 \n"},
        {"discretized, different CAD edges, topology discarded", left1, right5, disc, disc, "respect", true, 1,
         " Warning : identification of two discretized edges with different original ids between 1 and 2 \n"},
        {"discretized, one CAD edge", left2, right2, disc, disc, "respect", false, 1, ""},
        {"one discretized", left1, right5, disc, 0, "respect", false, 1, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Runs each case silently and with messages, since the answer must not depend on the
        // verbosity.
        for (int32_t verbosity : {1, 5}) {
            // Keeps only the boundary flag from the loaded record, so that the flags of an earlier
            // row do not carry over into this one.
            r.a->flags = (r.a->flags & VELKOR_EDGE_BOUNDARY) | r.flags_a;
            r.b->flags = (r.b->flags & VELKOR_EDGE_BOUNDARY) | r.flags_b;
            ASSERT_EQ(velkor_set_option(session, "required_entities", r.required), 0);
            ASSERT_EQ(velkor_set_option(session, "discard_input_topology", r.discard ? "yes" : "no"), 0);
            session->options.verbosity = verbosity;
            inbox.messages.clear();
            EXPECT_EQ(velkor_edges_identifiable(r.a, r.b), r.expected);
            if (verbosity == 5 && *r.line) {
                ASSERT_EQ(inbox.messages.size(), 1u);
                EXPECT_EQ(inbox.messages[0].text, r.line);
            } else {
                EXPECT_TRUE(inbox.messages.empty());
            }
        }
    }
}

// ---- Building when memory runs out -----------------------------------------------------------

TEST_F(classes_test, initialising_when_memory_runs_out_returns_minus_5_and_leaks_nothing)
{
    ASSERT_NE(load("box"), nullptr);
    // Taken after loading and before any class exists, so what has to come back to this count is
    // exactly what the initialisation allocated.
    const int64_t live = norvane_alloc_test_live_blocks();
    int failures = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int status = velkor_initialise_classes(model);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        if (status != 0) ++failures;
        // A builder that failed left nothing of its own behind.
        if (status != 0) {
            EXPECT_TRUE(model->point_classes == nullptr || model->point_class_count > 0);
            // The point classes and their map of original ids appear and vanish together. A model
            // with one of them but not the other would be half built.
            EXPECT_EQ(model->point_classes == nullptr, model->point_original_ids == nullptr);
        }
        // Also runs after a failure, so it has to cope with builders that never got to their turn
        // as well as with those that finished.
        free_all_classes();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    EXPECT_GT(met, 100);
    // Each failure met must have given -5. A smaller number would mean that the initialisation had
    // swallowed a failed allocation and reported success.
    EXPECT_EQ(failures, met);
    // The model went through many failed attempts, so a last build checks that none of them left
    // something in the records that would spoil a normal one.
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    check_fresh_classes(model, "box after the failures");
}

// The same on several threads, where the classes are made on ranges.
TEST_F(classes_test, initialising_on_several_threads_when_memory_runs_out_returns_minus_5_and_leaks_nothing)
{
    // Each attempt here initialises the same loaded model with four threads allowed, so the
    // failing allocation may be met outside the calling thread and its status still has to reach
    // the caller.
    ASSERT_NE(load(nvtest::make_pin_fin_sink(context, 3)), nullptr);
    session->thread_count = 4;
    const int64_t live = norvane_alloc_test_live_blocks();
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int status = velkor_initialise_classes(model);
        EXPECT_TRUE(status == 0 || status == -5) << status;
        free_all_classes();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    EXPECT_GT(met, 100);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    check_fresh_classes(model, "sink after the failures");
    session->thread_count = 0;
}

// The same where every loop runs on ranges (the large sink), for a sample
// of the allocations: those of the curve classes, of the point classes and
// of the entries, each failing in a range on a thread.
TEST_F(classes_test, initialising_on_ranges_when_memory_runs_out_returns_minus_5_and_leaks_nothing)
{
    ASSERT_NE(load(nvtest::make_pin_fin_sink(context, kRangedSinkPins)), nullptr);
    session->thread_count = 4;
    // Sets the allocation counter back, so that the count read after the initialisation covers
    // that one run and nothing from loading.
    norvane_alloc_test_reset();
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    const int64_t calls = norvane_alloc_test_call_count();
    ASSERT_GT(model->point_class_count, kRangedPointIds);
    free_all_classes();
    const int64_t live = norvane_alloc_test_live_blocks();
    // About forty failures spread over the whole initialisation.
    constexpr int64_t kSampledFailures = 40;
    // Failing at every allocation of this model would take too long, so the loop steps through
    // them evenly: with 4000 calls, n would be 1, 101, 201 and so on up to 3901.
    for (int64_t n = 1; n <= calls; n += calls / kSampledFailures) {
        SCOPED_TRACE(n);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(n, 0);
        // The sampled numbers lie within the calls counted before, so each one must be reached and
        // must fail the initialisation; unlike in the tests above, success is not an accepted
        // result.
        EXPECT_EQ(velkor_initialise_classes(model), -5);
        EXPECT_EQ(norvane_alloc_test_failure_count(), 1);
        norvane_alloc_test_reset();
        free_all_classes();
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
    }
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    check_fresh_classes(model, "large sink after the failures");
    session->thread_count = 0;
}

}  // namespace
