// The last clean-ups of the UV stage on faces built record by record: the
// identification of loop ends left open (trim at the foot, identification,
// removal of the widest rejected edge), tiny edges collapsed or kept with
// their messages, multiple curves and curve cycles reduced to one internal
// curve; and every allocation of them made to fail in turn.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/uv/velkor_closing.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/edit/velkor_grid.h"
#include "cadprep/uv/velkor_uv.h"
#include "suite/alloc_testing.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

using polyline = std::vector<std::array<double, 2>>;

struct uv_cleanup_test : nvtest::velkor_uv_face_test {
    void SetUp() override
    {
        velkor_uv_face_test::SetUp();
        velkor_session_set_verbosity(session, 10);  // every trace line
    }
    // Face 1 of the model `name` with its first records given these uv
    // polylines and the others removed, as the base makes it, every record's
    // points off the CAD curve, so that a split cuts and rediscretizes along
    // the given polylines.  The CAD model of a name is built once (the walk
    // of allocation failures builds the face again on it).
    velkor_face *make_face(const std::string &name, const std::vector<polyline> &records,
                           const std::array<double, 4> &range)
    {
        auto known = cads.find(name);
        if (known == cads.end()) {
            if (!velkor_uv_face_test::make_face(name, records, range)) return nullptr;
            cads[name] = session->cad;
        } else {
            f = import_cad(known->second) ? velkor_model_face(model, 0) : nullptr;
            if (!f) return nullptr;
            for (int32_t e = 0; e < f->edge_count; ++e) {
                if (e < static_cast<int32_t>(records.size())) nvtest::set_surface_polyline(edge(e), records[static_cast<size_t>(e)]);
                else velkor_remove_edge(edge(e));
            }
            f->srange_umin = range[0];
            f->srange_umax = range[1];
            f->srange_vmin = range[2];
            f->srange_vmax = range[3];
            velkor_face_uv_box(f);
            velkor_face_xyz_box(f);
            velkor_face_check_orientations(f);
            velkor_face_filter_cmc(f, 0, nullptr, nullptr);
        }
        for (int32_t i = 0; i < f->edge_count; ++i) edge(i)->flags |= VELKOR_EDGE_NOT_ON_CURVE;
        return f;
    }
    std::map<std::string, norvane_cad *> cads;
    // Joins the end of record a to the start of record b.
    void chain(int32_t a, int32_t b) { join(edge(a)->end_uv_id, edge(b)->start_uv_id); }
    // Joins records first..last into a closed loop, in that order.
    void close_loop(int32_t first, int32_t last)
    {
        for (int32_t i = first; i < last; ++i) chain(i, i + 1);
        chain(last, first);
    }
    int32_t with_code(int32_t code) const
    {
        int32_t n = 0;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == velkor_message_data_code(code)) ++n;
        return n;
    }
    std::vector<int32_t> data_of(int32_t code) const
    {
        std::vector<int32_t> ids;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == velkor_message_data_code(code) && !m.integers.empty()) ids.push_back(m.integers[0]);
        return ids;
    }
    bool live(int32_t i) const { return velkor_edge_live(edge(i)); }
    // Splits the record at the middle of its first segment and appends the
    // end part to the face; the new record.
    velkor_edge *split_first_segment(velkor_edge *e)
    {
        velkor_edge *n = velkor_split_curve(e, e->first, 0, 0.5, 0, 0);
        if (n) {
            EXPECT_EQ(velkor_face_append_edge(f, n), 0);
        }
        return n;
    }
    // Splits record i repeatedly until the face holds `count` records.
    void grow_to(int32_t i, int32_t count)
    {
        velkor_edge *e = edge(i);
        while (f->edge_count < count) {
            e = split_first_segment(e);
            ASSERT_NE(e, nullptr);
        }
    }
};

// ---- Identification of open loop ends --------------------------------------------------

// The unit square's sides with the bottom overshooting the left side by d at
// its start (reversed: the bottom ends there and the sides run the other
// way round); the loop is joined everywhere except at that corner.
std::vector<polyline> overshooting_square(double d, bool reversed)
{
    if (!reversed)
        return {{{0, 1}, {0, 0.5}, {0, 0}}, {{-d, 0}, {0.5, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}};
    return {{{0, 0}, {0, 0.5}, {0, 1}}, {{1, 0}, {0.5, 0}, {-d, 0}}, {{0, 1}, {1, 1}}, {{1, 1}, {1, 0}}};
}

TEST_F(uv_cleanup_test, a_closed_loop_is_left_as_it_is)
{
    ASSERT_NE(make_face("unit_square", {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}},
                        {0, 1, 0, 1}),
              nullptr);
    close_loop(0, 3);
    std::vector<const velkor_uv_point_class *> before;
    for (int32_t i = 0; i < 4; ++i) before.push_back(class_of(edge(i)->start_uv_id));
    inbox.messages.clear();
    EXPECT_EQ(velkor_identify_uv_topology(f), 0);
    EXPECT_EQ(f->edge_count, 4);
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(live(i));
        EXPECT_EQ(class_of(edge(i)->start_uv_id), before[static_cast<size_t>(i)]);
    }
    EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(uv_cleanup_test, a_dangling_end_trims_its_partner_at_the_foot_or_is_identified_with_it)
{
    struct row {
        double d;       // overshoot of the partner beyond the dangling end
        bool reversed;  // the overshoot at the partner's last segment
        bool trimmed;   // else identified
    };
    // The foot lies at t = d / (0.5 + d) of the first segment, or 1 - that of
    // the last: 1 % of the segment is the limit.
    const row rows[] = {{0.01, false, true}, {0.004, false, false}, {0.01, true, true}, {0.004, true, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.d << (r.reversed ? " reversed" : ""));
        ASSERT_NE(make_face("unit_square", overshooting_square(r.d, r.reversed), {-0.01, 1, 0, 1}), nullptr);
        if (!r.reversed) {
            chain(3, 0);
            chain(1, 2);
            chain(2, 3);
        } else {
            chain(0, 2);
            chain(2, 3);
            chain(3, 1);
        }
        ASSERT_FALSE(velkor_face_uv_loops_closed(f));
        velkor_edge *left = edge(0), *bottom = edge(1);
        const int32_t dangling = r.reversed ? left->start_uv_id : left->end_uv_id;
        const int32_t overshoot = r.reversed ? bottom->end_uv_id : bottom->start_uv_id;
        inbox.messages.clear();
        EXPECT_EQ(velkor_identify_uv_topology(f), 0);
        EXPECT_TRUE(velkor_face_uv_loops_closed(f));
        EXPECT_TRUE(same_class(dangling, overshoot));
        if (r.trimmed) {
            // The overshooting piece is collapsed; the rest of the bottom
            // starts (ends) at the foot, the corner.
            ASSERT_EQ(f->edge_count, 5);
            velkor_edge *piece = edge(4);
            velkor_edge *rest = r.reversed ? bottom : piece, *gone = r.reversed ? piece : bottom;
            EXPECT_FALSE(velkor_edge_live(gone));
            EXPECT_TRUE(velkor_edge_live(rest));
            const velkor_point &corner = rest->points[r.reversed ? rest->last : rest->first];
            EXPECT_NEAR(corner.uv[0], 0.0, 1e-12);
            EXPECT_NEAR(corner.uv[1], 0.0, 1e-12);
            EXPECT_TRUE(same_class(dangling, r.reversed ? rest->end_uv_id : rest->start_uv_id));
            EXPECT_EQ(lines_starting(r.reversed ? "trimming curve for uv topo @1 (1 " : "trimming curve for uv topo @1 (0 "),
                      1);
            EXPECT_EQ(lines_starting("iduvid"), 0);
        } else {
            EXPECT_EQ(f->edge_count, 4);
            EXPECT_TRUE(velkor_edge_live(bottom));
            EXPECT_EQ(lines_starting("trimming"), 0);
            EXPECT_TRUE(sent("iduvid for uv topo @1 ("));
        }
        for (int32_t e = 0; e < f->edge_count; ++e) EXPECT_EQ(edge(e)->index, e);
    }
}

// The unit square (records 0 to 3, closed) and the given strays in the
// records that follow, on the L-shaped face's plane.
void stray_face(uv_cleanup_test &t, const std::vector<polyline> &strays)
{
    std::vector<polyline> records = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
    records.insert(records.end(), strays.begin(), strays.end());
    ASSERT_NE(t.make_face("l_shape", records, {0, 1, 0, 1}), nullptr);
    t.close_loop(0, 3);
}

TEST_F(uv_cleanup_test, rejected_ends_remove_the_widest_dangling_edge_pass_after_pass)
{
    // Two short strays far from everything: each end's nearest partner is the
    // other stray, farther than the stray's length.  The one with the widest
    // gap goes first, then the other.
    stray_face(*this, {{{0.3, 0.5}, {0.31, 0.5}}, {{0.7, 0.5}, {0.72, 0.5}}});
    inbox.messages.clear();
    EXPECT_EQ(velkor_identify_uv_topology(f), 0);
    EXPECT_FALSE(live(4));
    EXPECT_FALSE(live(5));
    for (int32_t i = 0; i < 4; ++i) EXPECT_TRUE(live(i));
    EXPECT_TRUE(velkor_face_uv_loops_closed(f));
    EXPECT_EQ(lines_starting("iduvid lccr @1 : "), 2);
    EXPECT_EQ(lines_starting("iduvid r&r @1 : "), 2);
    const std::string first = "iduvid lccr @1 : (" + std::to_string(edge(5)->start_uv_id) + ", " +
                              std::to_string(edge(5)->end_uv_id) + ") \n";
    bool seen = false;
    for (const nvtest::received_message &m : inbox.messages)
        if (m.text.compare(0, 12, "iduvid lccr ") == 0) {
            EXPECT_EQ(m.text, first);
            seen = true;
            break;
        }
    EXPECT_TRUE(seen);
    // Rejections name the partner's boundary count: 1 for the other stray.
    EXPECT_TRUE(sent(") 1\n"));
}

TEST_F(uv_cleanup_test, a_partner_with_an_even_boundary_count_is_rejected)
{
    // A stray starting a hair from the corner (0, 0), where two loop edges
    // meet, and too close to the bottom's start to trim it.
    stray_face(*this, {{{0.001, 0.001}, {0.3, 0.3}}});
    inbox.messages.clear();
    EXPECT_EQ(velkor_identify_uv_topology(f), 0);
    EXPECT_FALSE(live(4));
    EXPECT_TRUE(velkor_face_uv_loops_closed(f));
    EXPECT_TRUE(sent(") 2\n"));
    EXPECT_EQ(lines_starting("iduvid for uv topo"), 0);
    EXPECT_EQ(lines_starting("trimming"), 0);
    // The corner is left alone.
    EXPECT_EQ(velkor_uv_point_class_count_marked(f, edge(0)->start_uv_id), 2);
}

TEST_F(uv_cleanup_test, faces_of_ten_records_search_only_the_grid_cell_of_the_end)
{
    // The overshooting square with two far strays, the top split until the
    // face holds ten records: the strays' partners lie in other grid cells
    // and are left alone; the overshoot, in the corner's cell, is trimmed.
    std::vector<polyline> records = overshooting_square(0.01, false);
    records[3] = {{1, 1}, {0.8, 1}, {0.6, 1}, {0.4, 1}, {0.2, 1}, {0, 1}};
    records.push_back({{0.3, 0.5}, {0.31, 0.5}});
    records.push_back({{0.7, 0.5}, {0.72, 0.5}});
    ASSERT_NE(make_face("l_shape", records, {-0.01, 1, 0, 1}), nullptr);
    chain(3, 0);
    chain(1, 2);
    chain(2, 3);
    ASSERT_EQ(velkor_build_proximity_grid(model), 0);
    grow_to(3, 10);
    inbox.messages.clear();
    EXPECT_EQ(velkor_identify_uv_topology(f), 0);
    EXPECT_TRUE(live(4));
    EXPECT_TRUE(live(5));
    EXPECT_EQ(lines_starting("trimmingg curve for uv topo @1 (0 "), 1);
    EXPECT_EQ(lines_starting("trimming curve"), 0);
    EXPECT_EQ(lines_starting("iduvid"), 0);
    EXPECT_EQ(f->edge_count, 11);
    EXPECT_TRUE(same_class(edge(0)->end_uv_id, edge(10)->start_uv_id));
}

// ---- Tiny edges ---------------------------------------------------------------------------------

TEST_F(uv_cleanup_test, tiny_edges_are_collapsed_or_kept_with_one_message_per_original_id)
{
    struct row {
        const char *name;
        double share;          // uv length, share of the face's uv size
        bool remove_option;    // remove_tiny_uv_edges
        uint32_t flags;        // added to the tiny record
        bool collapsed;
        int32_t removed_msgs;  // 8041
        int32_t kept_msgs;     // 8042
    };
    const row rows[] = {
        {"input edge, option on", 0.5e-5, true, 0, true, 2, 0},
        {"input edge, option off", 0.5e-5, false, 0, false, 0, 2},
        {"split piece, option off", 0.5e-5, false, VELKOR_EDGE_SPLIT_PIECE, true, 2, 0},
        {"required curve", 0.5e-5, true, VELKOR_EDGE_REQUIRED, false, 0, 0},
        {"not tiny", 2e-5, true, 0, false, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The open square's face has the original ids 11 and 12.
        const double S = std::sqrt(2.0), len = r.share * S;
        ASSERT_NE(make_face("open_square", {{{0, 0}, {1, 0}}, {{1, 0}, {1, len}}, {{1, len}, {1, 1}, {0, 1}}},
                            {0, 1, 0, 1}),
                  nullptr);
        ASSERT_NEAR(f->uv_size, S, 1e-12);
        chain(0, 1);
        chain(1, 2);
        velkor_edge *tiny = edge(1);
        tiny->flags |= r.flags;
        if (r.remove_option) session->topology_flags |= VELKOR_TOPO_REMOVE_TINY_UV_EDGES;
        else session->topology_flags &= ~VELKOR_TOPO_REMOVE_TINY_UV_EDGES;
        inbox.messages.clear();
        EXPECT_EQ(velkor_remove_tiny_edges(f), 0);
        EXPECT_EQ((tiny->flags & VELKOR_EDGE_MICRO) != 0, r.share < 1e-5);
        EXPECT_EQ(velkor_edge_live(tiny), !r.collapsed);
        EXPECT_EQ(same_class(tiny->start_uv_id, tiny->end_uv_id), r.collapsed);
        EXPECT_EQ(velkor_point_class_of(model, tiny->start_point_id) == velkor_point_class_of(model, tiny->end_point_id),
                  r.collapsed);
        EXPECT_EQ(with_code(VELKOR_MSG_TINY_EDGE_REMOVED), r.removed_msgs);
        EXPECT_EQ(with_code(VELKOR_MSG_TINY_EDGE_KEPT), r.kept_msgs);
        if (r.removed_msgs) {
            EXPECT_EQ(data_of(VELKOR_MSG_TINY_EDGE_REMOVED), (std::vector<int32_t>{11, 12}));
            EXPECT_TRUE(sent("A tiny CAD edge on face with id 11 has been removed\n"));
        }
        if (r.kept_msgs) {
            EXPECT_EQ(data_of(VELKOR_MSG_TINY_EDGE_KEPT), (std::vector<int32_t>{11, 12}));
            EXPECT_TRUE(
                sent("A tiny CAD edge on face with id 12 was left in the CAD as a results of the specified options\n"));
        }
        // The other records are untouched.
        EXPECT_TRUE(live(0));
        EXPECT_TRUE(live(2));
    }
}

// ---- Multiple curves --------------------------------------------------------------------------------

TEST_F(uv_cleanup_test, the_last_two_curves_coinciding_go_with_their_face)
{
    ASSERT_NE(make_face("open_square", {{{0, 0}, {1, 0}, {1, 1}}, {{1, 1}, {1, 0}, {0, 0}}}, {0, 1, 0, 1}), nullptr);
    chain(0, 1);
    chain(1, 0);
    inbox.messages.clear();
    EXPECT_EQ(velkor_remove_multiple_curves(f), 0);
    EXPECT_FALSE(live(0));
    EXPECT_FALSE(live(1));
    EXPECT_NE(f->flags & VELKOR_FACE_REMOVED, 0u);
    EXPECT_TRUE(sent("found multiple curve @1 : uv("));
    EXPECT_TRUE(sent("  removing last curves \n"));
    EXPECT_EQ(data_of(VELKOR_MSG_FACE_OPTIMIZED_OUT), (std::vector<int32_t>{11, 12}));
}

TEST_F(uv_cleanup_test, of_two_coinciding_curves_the_higher_rank_is_kept_as_an_internal_curve)
{
    struct row {
        uint32_t bottom, copy;  // flags added to the bottom side and to its copy
        bool copy_kept;
        bool required;  // the kept one is a required curve
    };
    const uint32_t disc = VELKOR_EDGE_REQUIRED_DISCRETIZATION, req = VELKOR_EDGE_REQUIRED;
    const row rows[] = {
        {0, 0, false, false},       // same rank: the smaller initial id
        {0, disc, true, false},     // required discretization first
        {req, 0, false, true},      // then required curve
        {0, req, true, true},
        {req, disc, true, true},    // the required flag passes to the kept one
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.bottom << " " << r.copy);
        stray_face(*this, {{{1, 0}, {0.5, 0}, {0, 0}}});  // the bottom again, the other way
        velkor_edge *bottom = edge(0), *copy = edge(4);
        ASSERT_LT(bottom->initial_id, copy->initial_id);
        bottom->flags |= r.bottom;
        copy->flags |= r.copy;
        inbox.messages.clear();
        EXPECT_EQ(velkor_remove_multiple_curves(f), 0);
        velkor_edge *kept = r.copy_kept ? copy : bottom, *gone = r.copy_kept ? bottom : copy;
        EXPECT_TRUE(velkor_edge_live(kept));
        EXPECT_FALSE(velkor_edge_live(gone));
        EXPECT_EQ(kept->flags & VELKOR_EDGE_BOUNDARY, 0u);
        EXPECT_EQ((kept->flags & VELKOR_EDGE_REQUIRED) != 0, r.required);
        EXPECT_EQ(kept->multiplicity, 2);
        EXPECT_TRUE(sent("  removing one, setting the other internal \n"));
        EXPECT_EQ(f->flags & VELKOR_FACE_REMOVED, 0u);
        for (int32_t i = 1; i < 4; ++i) EXPECT_TRUE(live(i));
    }
}

TEST_F(uv_cleanup_test, straight_records_coincide_only_when_their_ends_do)
{
    // Records of two points have no interior points: their ends decide.  The
    // sides of a square stay; a straight copy of one side goes.
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        std::vector<polyline> strays;
        if (copy) strays.push_back({{1, 0}, {0, 0}});
        stray_face(*this, strays);
        EXPECT_EQ(velkor_remove_multiple_curves(f), 0);
        for (int32_t i = 1; i < 4; ++i) EXPECT_TRUE(live(i));
        EXPECT_TRUE(live(0));
        if (copy) {
            EXPECT_FALSE(live(4));
            EXPECT_EQ(edge(0)->flags & VELKOR_EDGE_BOUNDARY, 0u);
        } else {
            EXPECT_NE(edge(0)->flags & VELKOR_EDGE_BOUNDARY, 0u);
            EXPECT_TRUE(velkor_face_uv_loops_closed(f));
        }
    }
}

TEST_F(uv_cleanup_test, the_multiplicity_of_the_kept_curve_saturates)
{
    // An 8-bit count: 200 + 100 input curves stand at 255, not at 44.
    stray_face(*this, {{{1, 0}, {0.5, 0}, {0, 0}}});
    edge(0)->multiplicity = 200;
    edge(4)->multiplicity = 100;
    EXPECT_EQ(velkor_remove_multiple_curves(f), 0);
    EXPECT_FALSE(live(4));
    EXPECT_EQ(edge(0)->multiplicity, 255);
}

TEST_F(uv_cleanup_test, faces_of_eleven_records_search_multiple_curves_through_the_grid)
{
    // No grid is built: a grid search finds nothing, an exhaustive one the
    // copy of the bottom.
    for (int32_t count : {10, 11}) {
        SCOPED_TRACE(count);
        stray_face(*this, {{{1, 0}, {0.5, 0}, {0, 0}}});
        std::vector<velkor_point> points;
        for (int k = 0; k <= 8; ++k) {
            const double uv[2] = {1.0 - k / 8.0, 1.0}, xyz[3] = {uv[0], 1.0, 0.0};
            points.push_back(velkor_make_point(k, uv, xyz));
        }
        nvtest::set_polyline(edge(2), points);
        grow_to(2, count);
        EXPECT_EQ(velkor_remove_multiple_curves(f), 0);
        EXPECT_EQ(velkor_edge_live(edge(0)) && velkor_edge_live(edge(4)), count == 11);
    }
}

// ---- Curve cycles ---------------------------------------------------------------------------------

TEST_F(uv_cleanup_test, two_records_of_one_cad_edge_on_the_same_two_points_are_one_curve)
{
    struct row {
        const char *name;
        bool one_cad_edge;    // the second record stems from the first one's CAD edge
        bool discard;         // discard_input_topology
        bool coincide;        // the second runs along the first
        bool resolved;
    };
    const row rows[] = {
        {"two CAD edges", false, false, false, false},
        {"one CAD edge", true, false, false, true},
        {"one CAD edge, topology discarded", true, true, false, false},
        {"coinciding", false, false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A bigon from (0, 0) to (1, 0), and a closed triangle apart.
        const polyline second = r.coincide ? polyline{{1, 0}, {0.5, 0}, {0, 0}} : polyline{{1, 0}, {0.5, 0.5}, {0, 0}};
        ASSERT_NE(make_face("l_shape",
                            {{{0, 0}, {0.5, 0}, {1, 0}}, second, {{0, 1}, {1, 1}}, {{1, 1}, {0.5, 1.5}},
                             {{0.5, 1.5}, {0, 1}}},
                            {0, 1, 0, 1.5}),
                  nullptr);
        close_loop(0, 1);
        close_loop(2, 4);
        if (r.one_cad_edge) {
            int32_t id = 0;
            ASSERT_NE(int_map_find(model->curve_original_ids, edge(0)->initial_id, &id), 0);
            ASSERT_NE(int_map_set(model->curve_original_ids, edge(1)->initial_id, id), 0);
        }
        if (r.discard) session->topology_flags |= VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
        else session->topology_flags &= ~VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
        inbox.messages.clear();
        EXPECT_EQ(velkor_remove_curve_cycles(f), 0);
        EXPECT_TRUE(sent("found cycle @1 : "));
        EXPECT_EQ(sent("found ce-multiple curve @1 : "), r.resolved);
        EXPECT_EQ(sent(" did not find multiple curve @1 : "), !r.resolved);
        // Resolved: the first (smaller initial id) stays as an internal curve.
        EXPECT_TRUE(live(0));
        EXPECT_EQ(live(1), !r.resolved);
        EXPECT_EQ((edge(0)->flags & VELKOR_EDGE_BOUNDARY) != 0, !r.resolved);
        for (int32_t i = 2; i < 5; ++i) EXPECT_TRUE(live(i));
    }
}

TEST_F(uv_cleanup_test, a_periodic_face_that_loses_its_last_curves_in_a_cycle_is_kept)
{
    struct row {
        const char *name;
        const char *model;
        polyline curve;   // the first record; the second runs back along it
        int32_t live;     // records left
        bool face_removed;
    };
    const row rows[] = {
        // Around the whole period: both go, the periodic face stays.
        {"full turn", "cylinder", {{0, 1}, {pi, 1}, {2 * pi, 1}}, 0, false},
        // Within the period: one stays as an internal curve.
        {"arc", "cylinder", {{1, 1}, {1.5, 1}, {2, 1}}, 1, false},
        // A plane: both go, and the face with them.
        {"plane", "unit_square", {{0, 0.5}, {0.5, 0.5}, {1, 0.5}}, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        polyline back(r.curve.rbegin(), r.curve.rend());
        const std::array<double, 4> range =
            std::string(r.model) == "cylinder" ? std::array<double, 4>{0, 2 * pi, 0, 2} : std::array<double, 4>{0, 1, 0, 1};
        ASSERT_NE(make_face(r.model, {r.curve, back}, range), nullptr);
        close_loop(0, 1);
        inbox.messages.clear();
        EXPECT_EQ(velkor_remove_curve_cycles(f), 0);
        EXPECT_EQ(static_cast<int32_t>(live(0)) + static_cast<int32_t>(live(1)), r.live);
        EXPECT_EQ((f->flags & VELKOR_FACE_REMOVED) != 0, r.face_removed);
        EXPECT_EQ(with_code(VELKOR_MSG_FACE_OPTIMIZED_OUT) > 0, r.face_removed);
    }
}

// ---- Through the stage ---------------------------------------------------------------------------

TEST_F(uv_cleanup_test, the_seam_of_a_sphere_seen_twice_is_resolved_as_a_cycle)
{
    ASSERT_NE(run_uv_stage("sphere"), nullptr);
    const velkor_face *face = velkor_model_face(model, 0);
    EXPECT_TRUE(sent("found ce-multiple curve @1 : "));
    EXPECT_NE(face->flags & VELKOR_FACE_UV_VALID, 0u);
    // No live record stands for the seam; the closing runs along the period
    // lines.
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (velkor_edge_live(edge)) {
            EXPECT_NE(edge->flags & VELKOR_EDGE_CLOSING, 0u) << e;
        }
    }
}

TEST_F(uv_cleanup_test, a_tiny_cad_edge_of_an_input_square_through_the_stage)
{
    // A square whose right side is cut by a tiny piece (through the split
    // of the record, so that it stands for a piece): collapsed with 8041 on
    // the default options.
    ASSERT_NE(import_model("unit_square"), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    velkor_edge *right = velkor_face_edge(face, 1);
    const double S = face->uv_size;
    const double a[2] = {1, 0}, b[2] = {1, 0.5e-5 * S}, c[2] = {1, 1};
    const double xa[3] = {1, 0, 0}, xb[3] = {1, b[1], 0}, xc[3] = {1, 1, 0};
    nvtest::set_polyline(right, {velkor_make_point(0, a, xa), velkor_make_point(1, b, xb), velkor_make_point(2, c, xc)});
    f = face;
    right->flags |= VELKOR_EDGE_NOT_ON_CURVE;
    velkor_edge *rest = split_first_segment(right);
    ASSERT_NE(rest, nullptr);
    // The split made the cut at the middle of the first segment: the tiny
    // piece is the first part.
    right = velkor_face_edge(face, 1);
    ASSERT_LT(right->uv_length, 1e-5 * S);
    inbox.messages.clear();
    ASSERT_NE(uv_stage(), nullptr);
    EXPECT_EQ(uv_statuses, std::vector<int>{0});
    EXPECT_FALSE(velkor_edge_live(right));
    EXPECT_GE(with_code(VELKOR_MSG_TINY_EDGE_REMOVED), 1);
    EXPECT_NE(face->flags & VELKOR_FACE_UV_VALID, 0u);
}

TEST_F(uv_cleanup_test, a_tiny_input_edge_through_the_stage_follows_the_option)
{
    for (bool remove : {true, false}) {
        SCOPED_TRACE(remove);
        const double h = 0.5e-5 * std::sqrt(2.0);
        ASSERT_NE(make_face("unit_square", {{{0, 0}, {1, 0}}, {{1, 0}, {1, h}}, {{1, h}, {1, 1}, {0, 1}}, {{0, 1}, {0, 0}}},
                            {0, 1, 0, 1}),
                  nullptr);
        close_loop(0, 3);
        if (remove) session->topology_flags |= VELKOR_TOPO_REMOVE_TINY_UV_EDGES;
        else session->topology_flags &= ~VELKOR_TOPO_REMOVE_TINY_UV_EDGES;
        inbox.messages.clear();
        ASSERT_NE(uv_stage(), nullptr);
        EXPECT_EQ(uv_statuses, std::vector<int>{0});
        EXPECT_NE(f->flags & VELKOR_FACE_UV_VALID, 0u);
        EXPECT_EQ(live(1), !remove);
        const int32_t removed = with_code(VELKOR_MSG_TINY_EDGE_REMOVED), kept = with_code(VELKOR_MSG_TINY_EDGE_KEPT);
        // One message per original id of the face (1) and per clean-up that
        // meets the edge: a plane goes through one.
        EXPECT_EQ(removed, remove ? 1 : 0);
        EXPECT_EQ(kept, remove ? 0 : 1);
    }
}

// ---- Allocation failures ---------------------------------------------------------------------------

// Each operator on a face prepared before the failures start: every
// allocation it makes fails in turn; it returns 0 or -5, and the model,
// freed, leaves nothing behind.
TEST_F(uv_cleanup_test, every_allocation_failure_ends_cleanly)
{
    struct step {
        const char *name;
        std::function<void(uv_cleanup_test &)> prepare;
        int (*run)(velkor_face *);
    };
    const step steps[] = {
        {"trim",
         [](uv_cleanup_test &t) {
             ASSERT_NE(t.make_face("unit_square", overshooting_square(0.01, false), {-0.01, 1, 0, 1}), nullptr);
             t.chain(3, 0);
             t.chain(1, 2);
             t.chain(2, 3);
         },
         velkor_identify_uv_topology},
        {"identification",
         [](uv_cleanup_test &t) {
             ASSERT_NE(t.make_face("unit_square", overshooting_square(0.004, false), {-0.01, 1, 0, 1}), nullptr);
             t.chain(3, 0);
             t.chain(1, 2);
             t.chain(2, 3);
         },
         velkor_identify_uv_topology},
        {"tiny",
         [](uv_cleanup_test &t) {
             ASSERT_NE(t.make_face("open_square", {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1e-6}}, {{1, 1e-6}, {0, 1}}},
                                   {0, 1, 0, 1}),
                       nullptr);
             t.chain(0, 1);
             t.chain(1, 2);
         },
         velkor_remove_tiny_edges},
        {"multiple",
         [](uv_cleanup_test &t) {
             ASSERT_NE(t.make_face("open_square", {{{0, 0}, {1, 0}, {1, 1}}, {{1, 1}, {1, 0}, {0, 0}}}, {0, 1, 0, 1}),
                       nullptr);
             t.chain(0, 1);
             t.chain(1, 0);
         },
         velkor_remove_multiple_curves},
        {"cycle",
         [](uv_cleanup_test &t) {
             ASSERT_NE(t.make_face("unit_square", {{{0, 0.5}, {1, 0.5}}, {{1, 0.5}, {0, 0.5}}}, {0, 1, 0, 1}), nullptr);
             t.close_loop(0, 1);
         },
         velkor_remove_curve_cycles},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.name);
        s.prepare(*this);  // the CAD model, built once
        int64_t met = 0;
        for (int64_t k = 1; k < 10000; ++k) {
            velkor_model_delete(session->model);
            session->model = model = nullptr;
            const int64_t live = norvane_alloc_test_live_blocks();
            s.prepare(*this);
            ASSERT_NE(f, nullptr);
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(k, 0);
            const int status = s.run(f);
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            EXPECT_TRUE(status == 0 || status == -5) << k << ": " << status;
            if (!failed) {
                EXPECT_EQ(status, 0) << k;
            }
            velkor_model_delete(session->model);
            session->model = model = nullptr;
            f = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << k;
            if (!failed) break;
            ++met;
        }
        EXPECT_GT(met, 0);
        session->cad = nullptr;
    }
}

}  // namespace
