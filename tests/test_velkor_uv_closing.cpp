// The closing of a face's loops along the sides of its surface range, on
// small synthetic faces: the side lists' filtering and pairing, the corner
// table, the corners' need and insertion, the closing passes (segments,
// refused segments, an edge moved across the period), the clean-up after the
// closing and the queries on uv-point classes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/uv/velkor_closing.h"
#include "cadprep/uv/velkor_closing_internal.h"
#include "cadprep/uv/velkor_uv.h"
#include "suite/alloc_testing.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

using polyline = std::vector<std::array<double, 2>>;

struct closing_test : nvtest::velkor_uv_face_test {
    // Joins the end of each of the first n records to the start of the next
    // (the last to the first).
    void join_loop(int32_t n)
    {
        for (int32_t e = 0; e < n; ++e) velkor_merge_uv_point_classes(f, edge(e)->end_uv_id, edge((e + 1) % n)->start_uv_id);
        velkor_face_filter_cmc(f, 0, nullptr, nullptr);
    }
    // The way the loop walks a record (its CAD edge's orientation, 1 without).
    static int32_t walk_of(const velkor_edge *r)
    {
        int32_t o = 1;
        if (!r->cad_edge || norvane_cad_edge_get_orientation(r->cad_edge, &o) != 0 || o != -1) o = 1;
        return o;
    }
    static void set_walk(velkor_edge *r, int32_t o) { norvane_cad_edge_set_orientation(r->cad_edge, o); }
    // Whether the loops can be walked: at every point the loop edges that
    // arrive (walked as their orientation says) are as many as those leaving.
    bool walkable() const
    {
        std::vector<std::pair<const velkor_uv_point_class *, int32_t>> balance;
        auto add = [&](int32_t uv, int32_t d) {
            const velkor_uv_point_class *c = class_of(uv);
            for (auto &b : balance)
                if (b.first == c) {
                    b.second += d;
                    return;
                }
            balance.emplace_back(c, d);
        };
        for (int32_t e = 0; e < f->edge_count; ++e) {
            const velkor_edge *r = velkor_face_edge(f, e);
            if (!velkor_edge_is_loop(r)) continue;
            add(r->start_uv_id, -walk_of(r));
            add(r->end_uv_id, walk_of(r));
        }
        for (const auto &b : balance)
            if (b.second != 0) return false;
        return !balance.empty();
    }
    std::vector<const velkor_edge *> closing_edges() const
    {
        std::vector<const velkor_edge *> out;
        for (int32_t e = 0; e < f->edge_count; ++e) {
            const velkor_edge *r = velkor_face_edge(f, e);
            if (velkor_edge_live(r) && (r->flags & VELKOR_EDGE_CLOSING)) out.push_back(r);
        }
        return out;
    }
};

// ---- Closing passes --------------------------------------------------------------------

TEST_F(closing_test, four_loop_ends_on_a_side_are_joined_in_pairs)
{
    // Two U-shaped records open towards u = 0: their ends at v = 0.5, 1 and
    // 1.5, 1.8 on the umin line, each with one loop edge.
    ASSERT_NE(make_face("l_shape",
                        {{{0, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}, {{0, 1.5}, {1, 1.5}, {1, 1.8}, {0, 1.8}}},
                        {0, 2, 0, 2}),
              nullptr);
    EXPECT_EQ(velkor_face_close_loops(f, 1, 0), 0);
    const auto closing = closing_edges();
    ASSERT_EQ(closing.size(), 2u);
    const double spans[2][2] = {{0.5, 1.0}, {1.5, 1.8}};
    for (size_t k = 0; k < 2; ++k) {
        const velkor_edge *c = closing[k];
        EXPECT_EQ(c->flags & (VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_CLOSING), VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_CLOSING);
        EXPECT_EQ(c->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING, 0u);
        EXPECT_DOUBLE_EQ(c->points[c->first].uv[0], 0.0);
        EXPECT_DOUBLE_EQ(c->points[c->first].uv[1], spans[k][0]);
        EXPECT_DOUBLE_EQ(c->points[c->last].uv[1], spans[k][1]);
        // The closing edge stands for no input edge.
        norvane_cad_edge *original = nullptr;
        double t = 0, range[2];
        ASSERT_EQ(norvane_cad_edge_get_original_geometry(c->cad_edge, c->points[c->first].t, &original, &t, range), 0);
        EXPECT_EQ(original, c->cad_edge);
    }
    EXPECT_TRUE(velkor_face_uv_loops_closed(f));
}

// Each allocation of the closing made to fail in turn: the closing ends with
// -5, or it joins the ends as it does with memory to spare; a closing
// segment that cannot be made for memory is not taken for a refused one.
TEST_F(closing_test, an_allocation_failure_gives_minus_five_or_the_same_closing)
{
    const std::vector<polyline> records = {{{0, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}, {{0, 1.5}, {1, 1.5}, {1, 1.8}, {0, 1.8}}};
    int64_t failures = 0;
    for (int64_t k = 1;; ++k) {
        ASSERT_NE(make_face("l_shape", records, {0, 2, 0, 2}), nullptr);
        norvane_alloc_test_reset();
        norvane_alloc_test_fail_at(k, 0);
        const int status = velkor_face_close_loops(f, 1, 0);
        const bool failed = norvane_alloc_test_failure_count() > 0;
        norvane_alloc_test_reset();
        if (!failed) {
            EXPECT_EQ(status, 0);
            break;
        }
        if (status == -5) {
            ++failures;
            continue;
        }
        EXPECT_EQ(status, 0) << k;
        EXPECT_EQ(closing_edges().size(), 2u) << k;
        EXPECT_TRUE(velkor_face_uv_loops_closed(f)) << k;
    }
    EXPECT_GT(failures, 0);
}

TEST_F(closing_test, a_segment_refused_along_a_side_identifies_its_two_points_on_a_degenerate_side)
{
    // Two loop ends on the vmin line, 1e-9 of the uv size apart.
    const double S = std::hypot(1.0, 1.0), d = 1e-9 * S;
    const std::vector<polyline> records = {{{0.5, 0}, {0, 0.5}, {0.5, 1}}, {{0.5 + d, 0}, {1, 0.5}, {0.5, 1}}};
    ASSERT_NE(make_face("l_shape", records, {0, 2, 0, 2}), nullptr);
    velkor_session_set_verbosity(session, 9);
    EXPECT_EQ(velkor_face_close_loops(f, 0, 1), -1);
    EXPECT_TRUE(sent("REJECTED\n"));
    EXPECT_FALSE(same_class(edge(0)->start_uv_id, edge(1)->start_uv_id));
    // Along a touched degenerate vmin side the two are one point.
    ASSERT_NE(make_face("l_shape", records, {0, 2, 0, 2}), nullptr);
    f->flags |= 0x100u;
    EXPECT_EQ(velkor_face_close_loops(f, 0, 1), 0);
    EXPECT_TRUE(same_class(edge(0)->start_uv_id, edge(1)->start_uv_id));
    EXPECT_TRUE(closing_edges().empty());
    // In u a refusal on a side that is not degenerate only leaves it open.
    const std::vector<polyline> in_u = {{{0, 0.5}, {0.5, 0}, {1, 0.5}}, {{0, 0.5 + d}, {0.5, 1}, {1, 0.5}}};
    ASSERT_NE(make_face("l_shape", in_u, {0, 2, 0, 2}), nullptr);
    EXPECT_EQ(velkor_face_close_loops(f, 1, 0), 0);
    EXPECT_FALSE(same_class(edge(0)->start_uv_id, edge(1)->start_uv_id));
}

TEST_F(closing_test, an_edge_on_the_wrong_copy_of_a_seam_is_moved_across_the_period)
{
    // On the cylinder (u periodic, period 2 pi): E runs along u = 0, the rest
    // of the loop comes back to u = 2 pi.
    const double P = 2 * pi;
    ASSERT_NE(make_face("cylinder_patch_period_away",
                        {{{0, 0.2}, {0, 0.5}, {0, 0.8}}, {{P, 0.8}, {P - 1, 0.8}, {P - 1, 0.2}, {P, 0.2}}},
                        {0, P, 0, 2}),
              nullptr);
    velkor_session_set_verbosity(session, 10);
    EXPECT_EQ(velkor_face_close_loops(f, 1, 0), 0);
    EXPECT_TRUE(sent("switch deau 0 (0)\n"));
    const velkor_edge *E = edge(0), *A = edge(1);
    EXPECT_NE(E->flags & VELKOR_EDGE_NOT_ON_CURVE, 0u);
    for (int32_t i = E->first; i <= E->last; ++i) EXPECT_DOUBLE_EQ(E->points[i].uv[0], P);
    EXPECT_TRUE(same_class(E->start_uv_id, A->end_uv_id));
    EXPECT_TRUE(same_class(E->end_uv_id, A->start_uv_id));
    EXPECT_TRUE(closing_edges().empty());
    EXPECT_TRUE(velkor_face_uv_loops_closed(f));
}

TEST_F(closing_test, a_closing_edge_is_walked_the_way_its_loop_runs)
{
    // The U-shaped records of the case above, walked forwards, then
    // backwards: each closing edge runs up the umin line and its loop walks
    // it on from the record's end.
    for (int32_t o : {1, -1}) {
        ASSERT_NE(make_face("l_shape",
                            {{{0, 0.5}, {1, 0.5}, {1, 1}, {0, 1}}, {{0, 1.5}, {1, 1.5}, {1, 1.8}, {0, 1.8}}},
                            {0, 2, 0, 2}),
                  nullptr);
        set_walk(edge(0), o);
        set_walk(edge(1), o);
        EXPECT_EQ(velkor_face_close_loops(f, 1, 0), 0);
        const auto closing = closing_edges();
        ASSERT_EQ(closing.size(), 2u);
        for (const velkor_edge *c : closing) {
            EXPECT_LT(c->points[c->first].uv[1], c->points[c->last].uv[1]);
            EXPECT_EQ(walk_of(c), -o);
        }
        EXPECT_TRUE(walkable()) << o;
    }
}

TEST_F(closing_test, the_two_copies_of_a_new_seam_are_walked_against_each_other)
{
    // On the cylinder (u periodic, period 2 pi) a loop cut open at u = 0:
    // along v = 0.2 from 0 to 2 pi, back along v = 0.8.  The closing edges of
    // the two copies of the seam both run up in v, one curve; the loop walks
    // one of them down and the other up.
    const double P = 2 * pi;
    for (int32_t o : {1, -1}) {
        ASSERT_NE(make_face("cylinder_patch_period_away",
                            {{{0, 0.2}, {P / 2, 0.2}, {P, 0.2}}, {{P, 0.8}, {P / 2, 0.8}, {0, 0.8}}}, {0, P, 0, 2}),
                  nullptr);
        set_walk(edge(0), o);
        set_walk(edge(1), o);
        EXPECT_EQ(velkor_face_close_loops(f, 1, 0), 0);
        const auto closing = closing_edges();
        ASSERT_EQ(closing.size(), 2u);
        const velkor_edge *low = closing[0]->points[closing[0]->first].uv[0] < P / 2 ? closing[0] : closing[1];
        const velkor_edge *high = low == closing[0] ? closing[1] : closing[0];
        EXPECT_DOUBLE_EQ(low->points[low->first].uv[0], 0.0);
        EXPECT_DOUBLE_EQ(high->points[high->first].uv[0], P);
        for (const velkor_edge *c : closing) EXPECT_LT(c->points[c->first].uv[1], c->points[c->last].uv[1]);
        EXPECT_EQ(velkor_curve_class_of(f->model, low->curve_id), velkor_curve_class_of(f->model, high->curve_id));
        // Counter-clockwise (o = 1): down at u = 0, up at u = 2 pi.
        EXPECT_EQ(walk_of(low), -o);
        EXPECT_EQ(walk_of(high), o);
        EXPECT_TRUE(velkor_face_uv_loops_closed(f));
        EXPECT_TRUE(walkable()) << o;
    }
}

// ---- Side lists: filtering and pairing --------------------------------------------------------

TEST_F(closing_test, side_list_filters)
{
    velkor_session_set_verbosity(session, 10);
    struct row {
        const char *what;
        std::vector<polyline> records;
        const char *trace;   // a filtering trace sent
        int32_t listed;      // umin records listed after the side passes
        bool loop = false;   // the records form one loop
    };
    const row rows[] = {
        // Two ends of one key: the one with the smaller u stays.
        {"duplicate", {{{0, 0.5}, {1, 0.5}}, {{0.005, 0.5}, {1, 1.5}}}, "  ufiltering dbl min pt ", 1},
        // An edge along the line that runs across it more than along it.
        {"edge direction", {{{0, 0.5}, {0.009, 0.51}}, {{0.009, 0.51}, {1, 1}}, {{1, 1}, {0, 0.5}}},
         "  utfiltering min dea ", 1, true},
        // Ends between the two ends of an edge along the line: inside its
        // chord they leave; outside it, the edge does not bound the domain.
        {"inner point", {{{0, 0.2}, {0, 1}, {0, 1.8}}, {{0.008, 1.0}, {1, 1.0}}}, "  ufiltering min p ", 2},
        {"outer point", {{{0.004, 0.2}, {0.004, 1}, {0.004, 1.8}}, {{0, 1.0}, {1, 1.0}}}, "  ufiltering min c ", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(make_face("l_shape", r.records, {0, 2, 0, 2}), nullptr);
        if (r.loop) join_loop(static_cast<int32_t>(r.records.size()));
        inbox.messages.clear();
        velkor_face_close_loops(f, 1, 0);
        EXPECT_EQ(lines_starting(r.trace), 1);
        EXPECT_EQ(lines_starting(" minu "), r.listed);
    }
}

TEST_F(closing_test, side_list_pairing)
{
    velkor_session_set_verbosity(session, 10);
    struct row {
        const char *what;
        double key;        // of the umax end; the umin end is at 0.5
        int32_t split;     // the split number of both ends' classes
        int32_t records;   // U records listed (min and max lines)
    };
    const row rows[] = {
        {"twins", 0.9, 7, 1},       // one split number: one record with both sides
        {"neighbours", 0.51, 0, 1},  // 0.01 apart on a v extent of 1: one record
        {"apart", 0.56, 0, 2},       // 0.06 apart: two
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_NE(make_face("l_shape", {{{0, 0.5}, {1, 0}}, {{2, r.key}, {1, 1}}}, {0, 2, 0, 2}), nullptr);
        velkor_uv_point_class_of(f, edge(0)->start_uv_id)->split_number = r.split;
        velkor_uv_point_class_of(f, edge(1)->start_uv_id)->split_number = r.split;
        inbox.messages.clear();
        velkor_face_close_loops(f, 1, 0);
        EXPECT_EQ(lines_starting(" minu ") + lines_starting(" maxu "), 2);
        EXPECT_EQ(lines_starting(r.records == 1 ? " minu 0/1 " : " minu 0/2 "), 1);
        EXPECT_EQ(lines_starting(r.records == 1 ? " maxu 0/1 " : " maxu 1/2 "), 1);
    }
}

// ---- Corners ------------------------------------------------------------------------------------

TEST_F(closing_test, the_corner_table)
{
    struct row {
        int32_t u, u_curve, v, v_curve, value;
    };
    const row rows[] = {
        {0, 0, 0, 0, 0}, {0, 3, 2, 3, 0}, {1, 0, 0, 0, 0}, {1, 0, 1, 0, 2}, {1, 0, 2, 5, 3},
        {2, 5, 1, 0, 3}, {2, 5, 2, 5, 0},  // one curve turns the corner
        {2, 5, 2, 6, 3},                    // two curves meet there
        {2, 0, 2, 0, 3},                    // no curve found
    };
    for (const row &r : rows)
        EXPECT_EQ(velkor_closing::corner_value(r.u, r.u_curve, r.v, r.v_curve), r.value)
            << r.u << " " << r.u_curve << " " << r.v << " " << r.v_curve;
}

TEST_F(closing_test, a_face_not_oriented_needs_the_corners_of_the_sides_it_stays_away_from)
{
    const std::vector<polyline> square = {{{0, 0}, {1, 0}}, {{1, 0}, {1, 1}}, {{1, 1}, {0, 1}}, {{0, 1}, {0, 0}}};
    velkor_session_set_verbosity(session, 8);  // verbosity 70
    struct row {
        std::array<double, 4> range;
        const char *need;  // c01 c11 / c00 c10
    };
    const row rows[] = {{{-1, 2, -1, 2}, " deno :  \n 1  1 \n 1  1 \n"}, {{0, 2, 0, 2}, " deno :  \n 1  1 \n 0  1 \n"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.need);
        ASSERT_NE(make_face("unit_square", square, r.range), nullptr);
        join_loop(4);
        const double lo[2] = {r.range[0], r.range[2]}, hi[2] = {r.range[1], r.range[3]};
        const double urange[2] = {lo[0], hi[0]}, vrange[2] = {lo[1], hi[1]};
        ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(f->cad_face, urange, vrange), 0);
        f->flags &= ~VELKOR_FACE_ORIENTATION_KNOWN;
        inbox.messages.clear();
        EXPECT_EQ(velkor_face_close_loops(f, 1, 1), 0);
        EXPECT_TRUE(sent(r.need));
        if (r.range[0] < 0) {
            // All four: the range's rectangle closed around the square, the
            // boxes widened to it.
            EXPECT_EQ(closing_edges().size(), 4u);
            EXPECT_DOUBLE_EQ(f->uv_min[0], -1);
            EXPECT_DOUBLE_EQ(f->uv_max[1], 2);
            EXPECT_DOUBLE_EQ(f->box_min[0], -1);
            for (const velkor_edge *c : closing_edges())
                for (int32_t uv : {c->start_uv_id, c->end_uv_id})
                    EXPECT_EQ(velkor_uv_point_class_count_marked(f, uv), 2);
        }
    }
}

// ---- After the closing ---------------------------------------------------------------------------

TEST_F(closing_test, a_closed_record_along_a_side_is_collapsed_when_nearly_straight)
{
    struct row {
        polyline along;
        bool collapsed;
    };
    // Length 1 over a chord of 0.6 (at most twice it), and 1.5 over 0.5.
    const row rows[] = {{{{0, 0}, {0, 0.8}, {0, 0.6}}, true}, {{{0, 0}, {0, 1}, {0, 0.5}}, false}};
    for (const row &r : rows) {
        ASSERT_NE(make_face("l_shape", {r.along, {{1, 1}, {1.5, 1.5}}}, {0, 2, 0, 2}), nullptr);
        velkor_merge_uv_point_classes(f, edge(0)->start_uv_id, edge(0)->end_uv_id);
        EXPECT_EQ(velkor_face_clean_closure(f), 0);
        EXPECT_EQ((edge(0)->flags & VELKOR_EDGE_REMOVED) != 0, r.collapsed);
        EXPECT_EQ(edge(1)->flags & VELKOR_EDGE_REMOVED, 0u);  // not along a side
    }
}

TEST_F(closing_test, an_internal_point_on_a_loop_point_is_redundant)
{
    ASSERT_NE(import_model("square_with_points"), nullptr);
    f = velkor_model_face(model, 0);
    velkor_edge *point5 = edge(4), *point6 = edge(5);
    ASSERT_NE(point5->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
    velkor_merge_uv_point_classes(f, point5->start_uv_id, edge(0)->start_uv_id);
    velkor_session_set_verbosity(session, 7);
    EXPECT_EQ(velkor_face_remove_redundant_points(f), 0);
    EXPECT_NE(point5->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_EQ(point6->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_TRUE(sent("found redundant cad_point @1\n"));
}

// ---- uv-point class queries --------------------------------------------------------------------

TEST_F(closing_test, uv_point_class_queries)
{
    ASSERT_NE(import_model("square_with_points"), nullptr);
    f = velkor_model_face(model, 0);
    velkor_edge *a = edge(0), *b = edge(1), *point = edge(4);
    const int32_t c = a->end_uv_id;
    velkor_merge_uv_point_classes(f, c, b->start_uv_id);
    EXPECT_EQ(velkor_uv_point_class_count_marked(f, c), 2);
    EXPECT_EQ(velkor_uv_point_class_has_internal_point(f, c), 0);
    // A record with both ends in the class counts twice; an internal point
    // counts as no loop end.
    velkor_merge_uv_point_classes(f, c, b->end_uv_id);
    EXPECT_EQ(velkor_uv_point_class_count_marked(f, c), 3);
    velkor_merge_uv_point_classes(f, c, point->start_uv_id);
    EXPECT_EQ(velkor_uv_point_class_count_marked(f, c), 3);
    EXPECT_EQ(velkor_uv_point_class_has_internal_point(f, c), 1);
    // The class's point: its first live member's, at its end in the class.
    EXPECT_EQ(velkor_uv_point_class_point(f, c), &a->points[a->last]);
    velkor_remove_edge(a);
    EXPECT_EQ(velkor_uv_point_class_point(f, c), &b->points[b->first]);
    EXPECT_EQ(velkor_uv_point_class_remove_edges(f, c), 2);  // b and the point
    EXPECT_EQ(velkor_uv_point_class_remove_edges(f, c), 0);
    // All members removed: the last member's point.
    EXPECT_EQ(velkor_uv_point_class_point(f, c), &point->points[point->first]);
    // An empty member list gives no point.
    velkor_uv_point_class *cls = velkor_uv_point_class_of(f, c);
    const int32_t count = cls->edges->count;
    cls->edges->count = 0;
    EXPECT_EQ(velkor_uv_point_class_point(f, c), nullptr);
    cls->edges->count = count;
    EXPECT_EQ(velkor_uv_point_class_point(f, 0), nullptr);
}

}  // namespace
