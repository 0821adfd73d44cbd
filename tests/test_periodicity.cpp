// The periodicity model built from the process CAD model: detection, the
// classes of points, edges and faces with their merges, the orientation of
// periodic edges and its closure, foreign partner ids and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "driver/periodicity.h"
#include "norvane/mesh.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/test_util.h"

namespace {

using id_set = std::set<int32_t>;

struct periodicity_fixture : nvtest::process_fixture {
    norvane_cad *cad = nullptr;

    // Sets the model as the session's CAD input and builds the process CAD
    // model (without the periodicity).
    void load(norvane_cad *model)
    {
        ASSERT_NE(model, nullptr);
        messages.clear();
        cad = model;
        ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        ASSERT_EQ(prepare(), 0);
    }
    int build() { return build_periodicity(model()); }
    periodicity_model *pm() const { return model()->periodicity; }
    bool periodic() const { return (model()->flags & PROCESS_CAD_PERIODIC) != 0; }

    // The CAD point ids visited first on face 1, in the order of the build
    // (start then end of each edge use), without repeats.
    std::vector<int32_t> face1_points() const
    {
        std::vector<int32_t> out;
        const process_face *face = model()->faces[0];
        for (int32_t p = 0; p < face->edge_count; ++p)
            for (int32_t id : face->edges[p]->extremities)
                if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        return out;
    }
    const process_face_edge *use_of(int32_t edge_id) const
    {
        const int32_t row = key_index_find(model()->edge_faces->keys, &edge_id);
        int32_t *value = nullptr;
        if (!row || !pair_multimap_get(model()->edge_faces, row, 1, &value)) return nullptr;
        return model()->faces[value[0]]->edges[value[1]];
    }
};

int32_t class_of(const int_map *map, int32_t id)
{
    int32_t c = 0;
    return int_map_find(map, id, &c) ? c : 0;
}

id_set members(multimap *map, int32_t c)
{
    id_set out;
    const int32_t row = key_index_find(map->keys, &c);
    for (int32_t i = 1; row && i <= multimap_count(map, row); ++i) {
        int32_t *value = nullptr;
        multimap_get(map, row, i, &value);
        out.insert(*value);
    }
    return out;
}

// The non-empty classes as sets of ids, by class number.
std::map<int32_t, id_set> classes(multimap *map, int32_t count)
{
    std::map<int32_t, id_set> out;
    for (int32_t c = 1; c <= count; ++c) {
        id_set m = members(map, c);
        if (!m.empty()) out[c] = m;
    }
    return out;
}

// Every member of a class maps to it, every mapped id is a member of its
// class, and no id is in two classes.
void expect_consistent(const int_map *map, multimap *rows, int32_t count, const char *what)
{
    std::map<int32_t, int32_t> seen;
    for (int32_t c = 1; c <= count; ++c)
        for (int32_t id : members(rows, c)) {
            EXPECT_EQ(class_of(map, id), c) << what << " " << id;
            EXPECT_TRUE(seen.emplace(id, c).second) << what << " " << id << " in two classes";
        }
    for (int32_t e = 1; e <= map->count; ++e)
        EXPECT_TRUE(seen.count(map->keys[e])) << what << " " << map->keys[e] << " mapped, not a member";
}

void expect_consistent(periodicity_fixture &f)
{
    periodicity_model *p = f.pm();
    expect_consistent(p->point_class, p->point_class_members, p->point_class_count, "point");
    expect_consistent(p->edge_class, p->edge_class_members, p->edge_class_count, "edge");
    expect_consistent(p->face_class, p->face_class_members, p->face_class_count, "face");
}

std::map<std::pair<int32_t, int32_t>, int32_t> orientations(const periodicity_model *p)
{
    std::map<std::pair<int32_t, int32_t>, int32_t> out;
    const pair_hash *t = p->orient_per->table;
    for (int32_t e = 1; e <= t->count; ++e) out[{t->pairs[2 * e], t->pairs[2 * e + 1]}] = p->orient_per->values[e];
    return out;
}

// ---- Detection ----------------------------------------------------------------

TEST_F(periodicity_fixture, models_without_id_periodicity_are_not_periodic)
{
    for (const char *name : {"unit_square", "box", "cylinder", "sphere", "torus", "polygonal", "wires"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        load(nvtest::find_model(name)->build(context, {}));
        model()->flags |= PROCESS_CAD_PERIODIC;
        EXPECT_EQ(build(), 0);
        EXPECT_FALSE(periodic());
        EXPECT_EQ(pm(), nullptr);
    }
}

TEST_F(periodicity_fixture, wire_points_and_points_on_no_face_are_not_considered)
{
    norvane_cad *wires = nvtest::make_wires(context);
    ASSERT_NE(wires, nullptr);
    ASSERT_EQ(norvane_cad_add_point_periodicity(wires, 2, 2, 3, 4), 0);
    load(wires);
    EXPECT_EQ(build(), 0);
    EXPECT_FALSE(periodic());
    EXPECT_EQ(pm(), nullptr);
}

// ---- The fixtures' classes --------------------------------------------------------

TEST_F(periodicity_fixture, periodic_squares_pair_every_entity_with_its_image)
{
    load(nvtest::make_periodic_squares(context));
    ASSERT_EQ(build(), 0);
    ASSERT_TRUE(periodic());
    ASSERT_NE(pm(), nullptr);
    expect_consistent(*this);
    const std::map<int32_t, id_set> expected = {{1, {1, 5}}, {2, {2, 6}}, {3, {3, 7}}, {4, {4, 8}}};
    EXPECT_EQ(classes(pm()->edge_class_members, pm()->edge_class_count), expected);
    EXPECT_EQ(classes(pm()->point_class_members, pm()->point_class_count), expected);
    EXPECT_EQ(classes(pm()->face_class_members, pm()->face_class_count), (std::map<int32_t, id_set>{{1, {1, 2}}}));
    // Every pair has +1 both ways, and the closure derives nothing more.
    std::map<std::pair<int32_t, int32_t>, int32_t> orient;
    for (int32_t e = 1; e <= 4; ++e) orient[{e, e + 4}] = orient[{e + 4, e}] = 1;
    EXPECT_EQ(orientations(pm()), orient);
    EXPECT_EQ(*int_value_index_find(pm()->face_index, &model()->faces[1]->id), 1);
    EXPECT_EQ(pm()->face_class_source->count, 0);
    EXPECT_EQ(pm()->node_periodic_id, nullptr);
}

TEST_F(periodicity_fixture, sector_pair_chains_points_through_the_shared_ray)
{
    load(nvtest::make_sector_pair(context));
    ASSERT_EQ(build(), 0);
    ASSERT_TRUE(periodic());
    expect_consistent(*this);
    EXPECT_EQ(classes(pm()->edge_class_members, pm()->edge_class_count),
              (std::map<int32_t, id_set>{{1, {1, 3, 6}}, {2, {2, 5}}, {3, {4, 7}}}));
    // Inner corners 1 4 6 and outer corners 2 3 5: one class each, no merge.
    EXPECT_EQ(classes(pm()->point_class_members, pm()->point_class_count),
              (std::map<int32_t, id_set>{{1, {1, 4, 6}}, {2, {2, 3, 5}}}));
    EXPECT_EQ(pm()->point_class_count, 2);
    EXPECT_EQ(classes(pm()->face_class_members, pm()->face_class_count), (std::map<int32_t, id_set>{{1, {1, 2}}}));
    // The four declared pairs both ways, and (1, 6) both ways by the closure
    // through the shared ray.
    EXPECT_EQ(orientations(pm()).size(), 10u);
    EXPECT_EQ(periodic_orientation(pm(), 1, 6), 1);
    EXPECT_EQ(periodic_orientation(pm(), 6, 1), 1);
    EXPECT_EQ(periodic_orientation(pm(), 2, 5), 1);
    EXPECT_EQ(periodic_orientation(pm(), 7, 4), 1);
    EXPECT_EQ(periodic_orientation(pm(), 1, 2), 0);
}

// ---- Merges (declarations added to the box, which has none) ---------------------------

// Points of face 1 in visit order a, b, c, and points of face 2 (visited
// later) as partners.
struct merge_case {
    const char *name;
    // Pairs of (index into face 1's points, or -1 - k for the k-th face-2 point).
    std::vector<std::pair<int, int>> pairs;
    // The one class expected in the end, and the rows left empty.
    int32_t surviving;
    std::vector<int32_t> emptied;
};

TEST_F(periodicity_fixture, point_classes_merge_into_one)
{
    const std::vector<merge_case> cases = {
        // a ~ x, b ~ y, c ~ x and y: c opens class 3, classes 1 and 2 merge into it.
        {"two classed partners", {{0, -1}, {1, -2}, {2, -1}, {2, -2}}, 3, {1, 2}},
        // a ~ x and y, c ~ x and y: both partners in class 1, c still opens class 2.
        {"partners sharing a class", {{0, -1}, {0, -2}, {2, -1}, {2, -2}}, 2, {1}},
        // a ~ c, b ~ x, c ~ x: c is classed (1) and its partner x brings class 2 along.
        {"classed point meeting another class", {{0, 2}, {1, -1}, {2, -1}}, 1, {2}},
    };
    const int32_t face2_points[2] = {2, 4};  // on x = 2, not on face 1 (x = 0)
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        load(nvtest::make_box(context));
        const std::vector<int32_t> order = face1_points();
        ASSERT_GE(order.size(), 3u);
        auto id = [&](int k) { return k >= 0 ? order[static_cast<size_t>(k)] : face2_points[-1 - k]; };
        std::set<int32_t> all;
        for (const auto &pair : c.pairs) {
            // The edge ids of a point periodicity are not read by the classes.
            ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, id(pair.first), 1, id(pair.second)), 0);
            all.insert(id(pair.first));
            all.insert(id(pair.second));
        }
        ASSERT_EQ(build(), 0);
        ASSERT_TRUE(periodic());
        expect_consistent(*this);
        EXPECT_EQ(classes(pm()->point_class_members, pm()->point_class_count),
                  (std::map<int32_t, id_set>{{c.surviving, all}}));
        for (int32_t row : c.emptied) {
            EXPECT_NE(key_index_find(pm()->point_class_members->keys, &row), 0) << "row " << row << " kept";
            EXPECT_TRUE(members(pm()->point_class_members, row).empty());
        }
    }
}

TEST_F(periodicity_fixture, face_classes_join_partners_classed_earlier)
{
    load(nvtest::make_box(context));
    // 1 ~ 5 opens class 1; 4 ~ 5 joins it (5 classed through face 1); 3 ~ 6
    // opens class 2 at face 3.
    for (auto pair : {std::pair<int32_t, int32_t>{1, 5}, {4, 5}, {3, 6}})
        ASSERT_EQ(norvane_cad_add_face_periodicity(cad, pair.first, pair.second), 0);
    ASSERT_EQ(build(), 0);
    expect_consistent(*this);
    EXPECT_EQ(classes(pm()->face_class_members, pm()->face_class_count),
              (std::map<int32_t, id_set>{{1, {1, 4, 5}}, {2, {3, 6}}}));
}

TEST_F(periodicity_fixture, a_face_between_two_classes_brings_them_together)
{
    load(nvtest::make_box(context));
    // Faces 1 ~ 4 and 2 ~ 5 open classes 1 and 2; face 3 ~ 4 and 5 joins
    // class 1, and class 2 follows its face 5.
    for (auto pair : {std::pair<int32_t, int32_t>{1, 4}, {2, 5}, {3, 4}, {3, 5}})
        ASSERT_EQ(norvane_cad_add_face_periodicity(cad, pair.first, pair.second), 0);
    ASSERT_EQ(build(), 0);
    expect_consistent(*this);
    EXPECT_EQ(classes(pm()->face_class_members, pm()->face_class_count),
              (std::map<int32_t, id_set>{{1, {1, 2, 3, 4, 5}}}));
}

// ---- Orientations ----------------------------------------------------------------------

TEST_F(periodicity_fixture, orientation_without_cad_value_comes_from_the_point_image)
{
    // Edges 1 and 2 of the box run along x at y = 0 and y = 1 (z = 0).
    for (int same : {1, 0}) {
        SCOPED_TRACE(same ? "image of the partner's start is the start" : "image is the end");
        TearDown();
        SetUp();
        load(nvtest::make_box(context));
        process()->verbose = 100;
        const process_face_edge *e = use_of(1), *p = use_of(2);
        ASSERT_TRUE(e && p);
        // The images of p's start and end on e.
        const int32_t start_image = e->extremities[same ? 0 : 1], end_image = e->extremities[same ? 1 : 0];
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 0, 1, 0, 2, 0), 0);
        ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 2, p->extremities[0], 1, start_image), 0);
        ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 2, p->extremities[1], 1, end_image), 0);
        ASSERT_EQ(build(), 0);
        const int32_t expected = same ? 1 : -1;
        EXPECT_EQ(periodic_orientation(pm(), 1, 2), expected);
        EXPECT_EQ(periodic_orientation(pm(), 2, 1), expected);
        EXPECT_EQ(count_text("orient_per between (1, 2) : " + std::to_string(expected) + "\n"), 1);
        EXPECT_EQ(count_text("orient_per between (2, 1) : " + std::to_string(expected) + "\n"), 1);
        EXPECT_EQ(count_text("closure iteration : 1\n"), 1);
    }
}

TEST_F(periodicity_fixture, periodicity_of_an_edge_with_itself_is_skipped)
{
    load(nvtest::make_periodic_squares(context));
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 1, 1, 1), 0);
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(periodic_orientation(pm(), 1, 1), 0);
    EXPECT_EQ(periodic_orientation(pm(), 1, 5), 1);
    expect_consistent(*this);
}

TEST_F(periodicity_fixture, missing_orientation_information_fails_the_build)
{
    struct failing {
        const char *model;
        int32_t e, p;
        const char *text;
    };
    // Cylinder: circles 1 and 2 are closed; box edges 1 and 2 are open but
    // no point periodicity tells their relative direction.
    const failing cases[] = {
        {"cylinder", 1, 2, "WARNING : misses orientation between closed edges 2 and 1\n"},
        {"box", 1, 2, "ERROR, misses some periodicity information\n"},
    };
    for (const failing &c : cases) {
        SCOPED_TRACE(c.model);
        TearDown();
        SetUp();
        load(nvtest::find_model(c.model)->build(context, {}));
        ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 0, c.e, 0, c.p, 0), 0);
        EXPECT_EQ(build(), -1);
        EXPECT_TRUE(periodic());
        EXPECT_EQ(count_text(c.text), 1);
    }
}

// ---- Closure ---------------------------------------------------------------------------

TEST_F(periodicity_fixture, closure_derives_relations_by_transitivity)
{
    struct closure_case {
        const char *name;
        std::vector<std::pair<std::pair<int32_t, int32_t>, int32_t>> given;
        std::map<std::pair<int32_t, int32_t>, int32_t> added;
        int iterations;
    };
    const int32_t a = 11, b = 12, c = 13;
    const std::vector<closure_case> cases = {
        {"(a, b) then (b, c)", {{{a, b}, 1}, {{b, c}, -1}}, {{{c, a}, -1}}, 2},
        {"(a, b) then (a, c)",
         {{{a, b}, 1}, {{a, c}, -1}},
         {{{b, c}, -1}, {{c, b}, -1}, {{c, a}, -1}, {{b, a}, 1}},
         3},
        {"unrelated pairs", {{{a, b}, 1}, {{c, 14}, 1}}, {}, 1},
    };
    load(nvtest::make_unit_square(context));
    process()->verbose = 100;
    for (const closure_case &k : cases) {
        SCOPED_TRACE(k.name);
        messages.clear();
        model()->periodicity = periodicity_model_new(1, 1, 1);
        model()->periodicity_free = periodicity_model_free;
        ASSERT_NE(pm(), nullptr);
        std::map<std::pair<int32_t, int32_t>, int32_t> expected = k.added;
        for (const auto &g : k.given) {
            const int32_t key[2] = {g.first.first, g.first.second};
            const int32_t entry = pair_hash_insert(pm()->orient_per->table, key);
            ASSERT_GT(entry, 0);
            pm()->orient_per->values[entry] = g.second;
            expected[g.first] = g.second;
        }
        ASSERT_EQ(periodic_orient_closure(model()), 0);
        EXPECT_EQ(orientations(pm()), expected);
        for (int i = 1; i <= k.iterations + 1; ++i)
            EXPECT_EQ(count_text("closure iteration : " + std::to_string(i) + "\n"), i <= k.iterations ? 1 : 0);
        // The entries given come first, in their order.
        const pair_hash *t = pm()->orient_per->table;
        EXPECT_EQ(t->pairs[2], k.given[0].first.first);
        EXPECT_EQ(t->pairs[3], k.given[0].first.second);
        periodicity_model_free(pm());
        model()->periodicity = nullptr;
    }
}

// ---- Foreign partners and failures -------------------------------------------------------

TEST_F(periodicity_fixture, partners_not_in_the_model_are_ignored_with_a_warning)
{
    load(nvtest::make_periodic_squares(context));
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 99), 0);
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 1, 1, 0, 98, 1), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 1, 98, 97), 0);
    ASSERT_EQ(build(), 0);
    ASSERT_TRUE(periodic());
    expect_consistent(*this);
    EXPECT_EQ(count_text("WARNING : face 1 is periodic with face 99 which is not in the model : periodicity ignored\n"),
              1);
    EXPECT_EQ(count_text("WARNING : edge 1 is periodic with edge 98 which is not in the model : periodicity ignored\n"),
              1);
    EXPECT_EQ(
        count_text("WARNING : point 1 is periodic with point 97 which is not in the model : periodicity ignored\n"), 1);
    EXPECT_EQ(class_of(pm()->face_class, 99), 0);
    EXPECT_EQ(class_of(pm()->edge_class, 98), 0);
    EXPECT_EQ(class_of(pm()->point_class, 97), 0);
    EXPECT_EQ(periodic_orientation(pm(), 1, 98), 0);
    EXPECT_EQ(members(pm()->edge_class_members, class_of(pm()->edge_class, 1)), (id_set{1, 5}));
}

TEST_F(periodicity_fixture, a_model_whose_only_partners_are_foreign_is_not_periodic)
{
    load(nvtest::make_unit_square(context));
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 42), 0);
    ASSERT_EQ(build(), 0);
    EXPECT_FALSE(periodic());
    EXPECT_EQ(pm(), nullptr);
    EXPECT_EQ(count_text("WARNING : face 1 is periodic with face 42 which is not in the model : periodicity ignored\n"),
              1);
}

TEST_F(periodicity_fixture, a_failing_periodicity_query_ends_the_build_with_its_status)
{
    load(nvtest::make_periodic_squares(context));
    // Another kind of core object in place of the CAD model: every query
    // answers -1.
    norvane_mesh *mesh = norvane_mesh_new_in_memory(context);
    ASSERT_NE(mesh, nullptr);
    model()->cad = reinterpret_cast<norvane_cad *>(mesh);
    EXPECT_EQ(build(), -1);
    EXPECT_EQ(pm(), nullptr);
    model()->cad = cad;
    norvane_mesh_delete(mesh);
    EXPECT_EQ(build(), 0);
    EXPECT_TRUE(periodic());
}

TEST_F(periodicity_fixture, memory_failures_report_minus_five_and_leak_nothing)
{
    for (const char *name : {"sector_pair", "periodic_squares"}) {
        SCOPED_TRACE(name);
        TearDown();
        SetUp();
        load(nvtest::find_model(name)->build(context, {}));
        ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 1, 77), 0);  // a warning to send
        const int64_t live = norvane_alloc_test_live_blocks();
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            // A warning that cannot be sent does not fail the build.
            const int status = build();
            EXPECT_TRUE(status == 0 || status == -5) << status;
            if (norvane_alloc_test_failure_count() == 0) {
                EXPECT_EQ(status, 0);
            }
            if (model()->periodicity) model()->periodicity_free(model()->periodicity);
            model()->periodicity = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return status == 0;
        });
        EXPECT_GT(met, 5);
        ASSERT_EQ(build(), 0);
        expect_consistent(*this);
    }
}

}  // namespace
