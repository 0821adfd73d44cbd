// The collapse of curves and its checks, the merge of two points with the
// curves between them, the trim of an end onto the surface range, face
// removal with its messages, and the cleaning of null edges and null faces,
// on the records of the test and defect models.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <string>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_edit.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

// Base fixture for the edit tests. Faces and edges are addressed by zero-based position, while
// points, uv points and curves are addressed by id and looked up again at each call. A merge made
// by the code under test therefore shows as two ids giving the same class pointer, and the tests
// compare pointers rather than ids.
struct collapse_test : nvtest::velkor_records_test {
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
    // Uv points are classed per face, so the lookup goes through the face of the record. Two
    // records of one curve in different faces must each be asked with their own uv ids.
    const velkor_uv_point_class *uv_class(const velkor_edge *e, int32_t uv_id)
    {
        return velkor_uv_point_class_of(e->face, uv_id);
    }
    const velkor_point_class *point_class(int32_t id) { return velkor_point_class_of(model, id); }
    // Counts messages, not occurrences: a message that holds the part twice still adds one. Tests
    // use it where a warning must come exactly once or not at all, which sent() alone cannot tell.
    int32_t count_sent(const std::string &part) const
    {
        int32_t n = 0;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.text.find(part) != std::string::npos) ++n;
        return n;
    }
};

// An arc of the circle of centre c and radius r from angle a0 to a1.
std::vector<std::array<double, 2>> arc(std::array<double, 2> c, double r, double a0, double a1, int n)
{
    // Splits the sweep into n equal steps and returns n + 1 points, both ends included. With
    // centre (1, 0.5), radius 0.5 and angles -pi/2 to pi/2, the points run from (1, 0) through
    // (1.5, 0.5) to (1, 1), so the arc can stand in for the right edge of the unit square.
    std::vector<std::array<double, 2>> points;
    for (int i = 0; i <= n; ++i) {
        const double a = a0 + (a1 - a0) * i / n;
        points.push_back({c[0] + r * std::cos(a), c[1] + r * std::sin(a)});
    }
    return points;
}

// ---- Merging two points with the curves between them ---------------------------------------

TEST_F(collapse_test, merging_the_ends_of_a_curve_collapses_it_unless_it_bends_far)
{
    // Each case gives the right edge another shape between the same two corners. The half circle
    // strays 0.5 from its chord of length 1 and still collapses; the three quarters of a circle
    // reach u = 1.5 + 0.707, about 1.207 from the chord, and are kept.
    struct merge_case {
        const char *what;
        std::vector<std::array<double, 2>> shape;  // empty: as imported
        bool collapsed;
    };
    // Radius that puts both corners on the circle around (1.5, 0.5): each lies 0.5 away in u and
    // 0.5 in v, and sqrt(0.25 + 0.25) = sqrt(0.5).
    const double s = std::sqrt(0.5);
    const merge_case cases[] = {
        {"a straight segment", {}, true},
        {"a half circle", arc({1, 0.5}, 0.5, -pi / 2, pi / 2, 40), true},
        {"three quarters of a circle", arc({1.5, 0.5}, s, -3 * pi / 4, 3 * pi / 4, 60), false},
    };
    session->options.verbosity = 100;
    for (const merge_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The model is loaded anew for each case because a merge changes its classes and flags for
        // good. The next line of the test needs the two corners to be separate points again.
        ASSERT_NE(load_identified("unit_square"), nullptr);
        velkor_edge *right = edge(0, 1);  // from point 2 (1, 0) to point 3 (1, 1)
        if (!c.shape.empty()) nvtest::set_planar_polyline(right, c.shape);
        ASSERT_NE(point_class(right->start_point_id), point_class(right->end_point_id));
        inbox.messages.clear();
        EXPECT_EQ(velkor_merge_points_collapsing_curves(model, right->start_point_id, right->end_point_id), 0);
        // The 3D points become one in all three cases; only the fate of the curve between them
        // differs.
        EXPECT_EQ(point_class(right->start_point_id), point_class(right->end_point_id));
        EXPECT_EQ((right->flags & VELKOR_EDGE_REMOVED) != 0, c.collapsed);
        // The uv ends are joined only together with a collapse. A curve that is kept has one 3D
        // point at both ends but still two uv points in the face, which is what makes it a closed
        // curve there.
        EXPECT_EQ(uv_class(right, right->start_uv_id) == uv_class(right, right->end_uv_id), c.collapsed);
        EXPECT_EQ(sent("clpsr : "), !c.collapsed);  // kept: it is a closed curve now
        for (int32_t e : {0, 2, 3}) EXPECT_FALSE(edge(0, e)->flags & VELKOR_EDGE_REMOVED);
    }
}

TEST_F(collapse_test, merging_points_keeps_curves_the_checks_refuse)
{
    ASSERT_NE(load_identified("unit_square"), nullptr);
    velkor_edge *right = edge(0, 1);
    // The required discretization refuses the collapse of the curve, but not the merge of the
    // points: the call still returns 0, the points become one, and the refusal is counted as a
    // conflict.
    right->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    EXPECT_EQ(velkor_merge_points_collapsing_curves(model, right->start_point_id, right->end_point_id), 0);
    EXPECT_FALSE(right->flags & VELKOR_EDGE_REMOVED);
    EXPECT_EQ(point_class(right->start_point_id), point_class(right->end_point_id));
    EXPECT_EQ(model->stats.required_conflicts, 1);
    // Points already one: nothing to collapse.
    EXPECT_EQ(velkor_merge_points_collapsing_curves(model, right->start_point_id, right->end_point_id), 0);
    // The count stays at 1 although the curve still carries the flag. A repeated merge of points
    // that are already one must end before the curve checks, or the same conflict would be counted
    // again.
    EXPECT_EQ(model->stats.required_conflicts, 1);
}

// ---- Collapse and its warnings ---------------------------------------------------------------

TEST_F(collapse_test, collapse_removes_the_record_and_joins_its_uv_ends)
{
    session->options.verbosity = 20;
    ASSERT_NE(load_identified("unit_square"), nullptr);
    velkor_edge *right = edge(0, 1);
    // The class is fetched before the collapse and read after it, so the test also relies on the
    // class record staying in place. Its live count drops to 0 because the square has this curve
    // in one face only.
    const velkor_curve_class *curve = velkor_curve_class_of(model, right->curve_id);
    EXPECT_EQ(velkor_collapse_curve(right), 0);
    EXPECT_TRUE(right->flags & VELKOR_EDGE_REMOVED);
    EXPECT_EQ(uv_class(right, right->start_uv_id), uv_class(right, right->end_uv_id));
    EXPECT_EQ(curve->live_face_count, 0);
    // The 3D points are the caller's.
    EXPECT_NE(point_class(right->start_point_id), point_class(right->end_point_id));
    EXPECT_TRUE(sent("clps @1 (4 3) (2, 0) ("));
    EXPECT_EQ(count_sent("Warning : collapsing"), 0);
}

// An unconditional collapse reports the flags it overrides but does not stop for them. The two
// warnings about required items come even at verbosity 0, while the one about a degenerated curve
// is seen at 100 and not at 5. The three flags together add one conflict, the one for the
// discretization.
TEST_F(collapse_test, collapsing_a_required_degenerated_curve_with_a_required_discretization_warns_three_times)
{
    const uint32_t all = VELKOR_EDGE_REQUIRED | VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    for (int32_t verbosity : {100, 5, 0}) {
        SCOPED_TRACE(verbosity);
        session->options.verbosity = verbosity;
        ASSERT_NE(load_identified("unit_square"), nullptr);
        edge(0, 1)->flags |= all;
        inbox.messages.clear();
        EXPECT_EQ(velkor_collapse_curve(edge(0, 1)), 0);
        EXPECT_TRUE(sent("Warning : collapsing a curve with a required discretization @1 \n"));
        EXPECT_TRUE(sent("Warning : collapsing a required curve @1 \n"));
        EXPECT_EQ(sent("Warning : collapsing a degenerated curve @1 \n"), verbosity == 100);
        EXPECT_EQ(sent("clps @1"), verbosity >= 20);
        EXPECT_EQ(model->stats.required_conflicts, 1);
    }
}

// ---- Collapse checks ----------------------------------------------------------------------------

TEST_F(collapse_test, the_flag_table_of_the_collapse_check)
{
    // One row per combination of edge flags and session option. A required discretization refuses
    // and counts a conflict whether or not required curves are respected; an internal point
    // refuses without counting; a required curve refuses only while the option is on; a
    // degenerated curve passes.
    struct flag_case {
        const char *what;
        uint32_t flags;
        bool respect_required;
        int visibility;
        int allowed;
        int32_t conflicts;
        const char *warning;
    };
    const flag_case cases[] = {
        {"a plain curve", 0, true, 0, 1, 0, nullptr},
        {"a plain curve, with visibility", 0, true, 1, 1, 0, nullptr},
        {"a required discretization", VELKOR_EDGE_REQUIRED_DISCRETIZATION, true, 0, 0, 1, "required discretization @1 (tc)"},
        {"a required discretization, required not respected", VELKOR_EDGE_REQUIRED_DISCRETIZATION, false, 1, 0, 1,
         "required discretization @1 (tc)"},
        {"an internal point", VELKOR_EDGE_INTERNAL_POINT, false, 0, 0, 0, "required status @1 (tc)"},
        {"a required curve, required respected", VELKOR_EDGE_REQUIRED, true, 0, 0, 0, "required status @1 (tc)"},
        {"a required curve, required not respected", VELKOR_EDGE_REQUIRED, false, 1, 1, 0, nullptr},
        {"a degenerated curve", VELKOR_EDGE_DEGENERATED, true, 1, 1, 0, nullptr},
    };
    session->options.verbosity = 5;
    ASSERT_NE(load_identified("unit_square"), nullptr);
    velkor_edge *right = edge(0, 1);
    for (const flag_case &c : cases) {
        SCOPED_TRACE(c.what);
        // The flags are assigned, not added, so nothing set by the previous row stays on the
        // shared edge. The boundary flag is put back each time.
        right->flags = VELKOR_EDGE_BOUNDARY | c.flags;
        // The option bit has to be both set and cleared here, since the rows share one session and
        // would otherwise inherit the choice of the row before.
        if (c.respect_required) session->options.entity_flags |= VELKOR_ENTITY_REQUIRED_RESPECT;
        else session->options.entity_flags &= ~VELKOR_ENTITY_REQUIRED_RESPECT;
        model->stats.required_conflicts = 0;
        inbox.messages.clear();
        EXPECT_EQ(velkor_can_collapse_curve(right, c.visibility), c.allowed);
        EXPECT_EQ(model->stats.required_conflicts, c.conflicts);
        if (c.warning) {
            EXPECT_TRUE(sent(std::string("Warning : Not collapsing a curve because of its ") + c.warning));
        } else {
            EXPECT_EQ(count_sent("Warning : Not collapsing"), 0);
        }
    }
}

TEST_F(collapse_test, segments_touching_a_polyline_cross_it_except_at_the_left_out_ends)
{
    ASSERT_NE(load_identified("unit_square"), nullptr);
    const velkor_edge *bottom = edge(0, 0);  // (0, 0) to (1, 0), 11 points
    // The cases count on points spaced 0.1 apart: u = 0.5 is then a point of the polyline and u =
    // 0.55 the middle of a segment. Another subdivision would change what they test.
    ASSERT_EQ(bottom->last - bottom->first, 10);
    struct cross_case {
        const char *what;
        double p[2], q[2];
        // Selects the segments of the edge left out of the test: 0 the first, 1 the last, 2 both,
        // 3 none. A segment that starts at an end of the edge always touches it there, so without
        // leaving that end out a neighbour would count as crossing at their common corner.
        int32_t mode;
        int expected;
    };
    const cross_case cases[] = {
        {"through the polyline", {0.55, 1}, {0.55, -1}, 3, 1},
        {"ending on a point of it", {0.5, 1}, {0.5, 0}, 3, 1},
        {"ending on a segment of it", {0.55, 1}, {0.55, 0}, 3, 1},
        {"stopping short of it", {0.55, 1}, {0.55, 0.01}, 3, 0},
        {"along it", {0.2, 0}, {0.3, 0}, 3, 1},
        {"from its first point, first segment left out", {0, 0}, {0.5, 1}, 0, 0},
        {"from its first point, nothing left out", {0, 0}, {0.5, 1}, 3, 1},
        {"from its last point, last segment left out", {1, 0}, {0, 1}, 1, 0},
        {"from its last point, first segment left out", {1, 0}, {0, 1}, 0, 1},
        {"from its first point to its last point, both ends left out", {0, 0}, {1, 0}, 2, 1},
        {"from its first point over the box, both ends left out", {0, 0}, {1, 1}, 2, 0},
    };
    for (const cross_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(velkor_segment_crosses_edge_uv(bottom, c.mode, c.p, c.q), c.expected);
    }
}

// Collapsing the right edge moves the near end of its neighbours to the other corner, so the check
// asks whether a neighbour's new chord is free. The same edge is tried on the plain square, with a
// notch in the way, and with its uv ends already joined.
TEST_F(collapse_test, a_collapse_that_would_cross_a_neighbour_is_refused)
{
    session->options.verbosity = 100;
    ASSERT_NE(load_identified("unit_square"), nullptr);
    velkor_edge *right = edge(0, 1);
    EXPECT_EQ(velkor_can_collapse_curve(right, 1), 1);
    // A notch in the bottom edge stands between the right edge's lower end
    // and the top edge: drawn from (1, 0), the top edge is out of sight.
    nvtest::set_planar_polyline(edge(0, 0), {{0, 0}, {0.5, 0}, {0.5, 0.8}, {0.9, 0.8}, {0.9, 0}, {1, 0}});
    inbox.messages.clear();
    EXPECT_EQ(velkor_can_collapse_curve(right, 1), 0);
    EXPECT_TRUE(sent("  evisife rej @1 : "));
    EXPECT_EQ(velkor_can_collapse_curve(right, 0), 1);  // the flags alone allow it
    // The try call takes no visibility argument and yet refuses here, so it applies the visibility
    // check and not the flags alone.
    EXPECT_EQ(velkor_try_collapse_curve(right), 0);
    EXPECT_TRUE(sent("  try collapse rej @1\n"));
    // Ends that already are one uv point pass at once.
    ASSERT_GT(velkor_merge_uv_point_classes(face(0), right->start_uv_id, right->end_uv_id), 0);
    EXPECT_EQ(velkor_can_collapse_curve(right, 1), 1);
}

// Covers a loop of just two edges, where the one neighbour touches both ends of the collapsing
// edge. There is no other edge to test against, so the neighbour's chord is tested against its own
// polyline.
TEST_F(collapse_test, a_neighbour_closing_the_loop_must_see_its_own_chord)
{
    session->options.verbosity = 100;
    ASSERT_NE(load_identified("unit_square"), nullptr);
    // The bottom edge becomes the whole rest of the loop: it runs from the
    // right edge's upper end around to its lower end.
    velkor_edge *right = edge(0, 1), *rest = edge(0, 0);
    // The other two records are removed first so that the reshaped bottom edge is the only live
    // neighbour left in the face.
    for (int32_t e : {2, 3}) velkor_remove_edge(edge(0, e));
    nvtest::set_planar_polyline(rest, {{1, 1}, {0, 1}, {0, 0}, {1, 0}});
    // Reshaping moves the points of the record but its start still belongs to the corner at (0,
    // 0). Without this merge the two edges would not be tied at (1, 1) and the loop would stay
    // open.
    ASSERT_GT(velkor_merge_uv_point_classes(face(0), rest->start_uv_id, right->end_uv_id), 0);
    ASSERT_EQ(uv_class(rest, rest->end_uv_id), uv_class(right, right->start_uv_id));  // one corner already
    // Its chord (the right edge's place) crosses none of its own segments.
    EXPECT_EQ(velkor_can_collapse_curve(right, 1), 1);
    // Folded so that its chord crosses it, the collapse is refused.
    nvtest::set_planar_polyline(rest, {{1, 1}, {0, 1}, {0, 0}, {1.5, 0.5}, {1, 0}});
    inbox.messages.clear();
    EXPECT_EQ(velkor_can_collapse_curve(right, 1), 0);
    EXPECT_TRUE(sent("  eevis rej @1 \n"));
}

// One curve with a record in each of two faces. The calls are given the left record only, and the
// expectations on the right one show that both the check and the collapse follow the curve to its
// other record.
TEST_F(collapse_test, try_and_everywhere_over_a_curve_of_two_records)
{
    session->options.verbosity = 100;
    ASSERT_NE(load_identified("two_squares"), nullptr);
    velkor_edge *left = nullptr, *right = nullptr;  // the records of edge 2 in faces 1 and 2
    // Finds the two records by the id of their CAD edge, since their positions within the faces
    // are not taken for granted. Each face is expected to give one, which the assertion after the
    // loop checks.
    for (int32_t f = 0; f < 2; ++f)
        for (int32_t e = 0; e < face(f)->edge_count; ++e) {
            int32_t id = 0;
            norvane_cad_edge_get_id(edge(f, e)->cad_edge, &id);
            if (id == 2) (f == 0 ? left : right) = edge(f, e);
        }
    ASSERT_TRUE(left && right);
    ASSERT_EQ(velkor_curve_class_of(model, left->curve_id), velkor_curve_class_of(model, right->curve_id));
    EXPECT_EQ(velkor_try_collapse_curve(left), 1);
    // The flag sits on the record that is not passed in. The answer still turns to 0, because one
    // refusing record is enough to keep the whole curve.
    right->flags |= VELKOR_EDGE_REQUIRED;  // respected by default
    EXPECT_EQ(velkor_try_collapse_curve(left), 0);
    EXPECT_TRUE(sent("  try collapse rej @1\n"));
    right->flags &= ~VELKOR_EDGE_REQUIRED;

    // The collapse over the whole curve does not ask for permission: with the flag that makes the
    // check refuse, it still removes both records and only warns and counts.
    left->flags |= VELKOR_EDGE_REQUIRED_DISCRETIZATION;
    EXPECT_EQ(velkor_collapse_curve_everywhere(left), 0);
    for (const velkor_edge *e : {left, right}) {
        EXPECT_TRUE(e->flags & VELKOR_EDGE_REMOVED);
        EXPECT_EQ(uv_class(e, e->start_uv_id), uv_class(e, e->end_uv_id));
    }
    // Here the 3D ends are joined as well, unlike in the collapse of a single record, which leaves
    // them to its caller.
    EXPECT_EQ(point_class(left->start_point_id), point_class(left->end_point_id));
    EXPECT_EQ(velkor_curve_class_of(model, left->curve_id)->live_face_count, 0);
    // The record collapsed by the walk over its curve is reported and
    // counted once.
    EXPECT_EQ(count_sent("Warning : collapsing a curve with a required discretization"), 1);
    EXPECT_EQ(model->stats.required_conflicts, 1);
}

// The removed flag must not make the call return early. A record can be flagged as removed while
// its ends are still apart, and the joining of uv and 3D ends has to happen all the same.
TEST_F(collapse_test, everywhere_on_a_record_already_removed_still_joins_its_uv_ends)
{
    ASSERT_NE(load_identified("unit_square"), nullptr);
    velkor_edge *right = edge(0, 1);
    velkor_remove_edge(right);
    EXPECT_EQ(velkor_collapse_curve_everywhere(right), 0);
    EXPECT_EQ(uv_class(right, right->start_uv_id), uv_class(right, right->end_uv_id));
    EXPECT_EQ(point_class(right->start_point_id), point_class(right->end_point_id));
}

// ---- Trim -----------------------------------------------------------------------------------

struct trim_test : collapse_test {
    velkor_edge *bottom = nullptr;  // (0, 0) to (1, 0): u increasing
    void load_square()
    {
        ASSERT_NE(load_identified("unit_square"), nullptr);
        velkor_face *f = face(0);
        f->srange_umin = f->srange_vmin = 0.0;
        f->srange_umax = f->srange_vmax = 1.0;
        bottom = edge(0, 0);
    }
    // The side marks are kept on the class of the uv point, not on the edge record, so they are
    // read through the class even when only one edge was trimmed.
    uint32_t side_bits(int32_t uv_id) { return uv_class(bottom, uv_id)->flags; }
};

TEST_F(trim_test, an_end_moves_onto_the_side_and_the_required_interval_follows)
{
    session->options.verbosity = 100;
    load_square();
    face(0)->srange_umax = 0.95;
    const double length = bottom->xyz_length, required_end = bottom->required_end;
    // The second argument picks the end (1) or the start (0), the next two give the direction in u
    // and v, then come the uv id of a partner and the force switch. The side follows from end and
    // direction together: increasing u puts the end at u max and the start at u min.
    EXPECT_EQ(velkor_trim_curve(bottom, 1, 1, 0, 0, 0), bottom);
    const velkor_point &end = bottom->points[bottom->last];
    EXPECT_NEAR(end.uv[0], 0.95, 1e-12);
    EXPECT_NEAR(end.xyz[0], 0.95, 1e-12);
    // The last segment runs from u = 0.9 to 1.0, so a side at 0.95 cuts it at one half. Parameter,
    // 3D position and length are all interpolated with that same fraction, the 5.000000e-01 in the
    // message below.
    EXPECT_NEAR(end.t, 0.5 * (bottom->points[bottom->last - 1].t + 1.0), 1e-12);  // half way along the segment
    EXPECT_NEAR(bottom->xyz_length, length - 0.05, 1e-12);
    EXPECT_NEAR(bottom->required_end, required_end - 0.05, 1e-12);
    EXPECT_EQ(side_bits(bottom->end_uv_id) & VELKOR_UV_SIDE_UMAX, 0x10u);  // the field holds 2
    EXPECT_TRUE(sent("trim : 1 1 0 \n"));
    EXPECT_TRUE(sent("tu (0) = 5.000000e-01 \n"));

    // The start, onto a low side inside its first segment.
    face(0)->srange_umin = 0.05;
    // The first segment spans 0 to 0.1, so it too is cut half way. The start of the required
    // interval moves up by the 0.05 that is cut off, as its end moved down before.
    EXPECT_EQ(velkor_trim_curve(bottom, 0, 1, 0, 0, 0), bottom);
    EXPECT_NEAR(bottom->points[bottom->first].uv[0], 0.05, 1e-12);
    EXPECT_NEAR(bottom->required_start, 0.05, 1e-12);
    EXPECT_EQ(side_bits(bottom->start_uv_id) & VELKOR_UV_SIDE_UMIN, 0x4u);
}

TEST_F(trim_test, a_refused_trim_only_marks_its_side)
{
    session->options.verbosity = 100;
    load_square();
    // Towards u max at the start: the neighbour lies on the far side.
    const velkor_point before = bottom->points[bottom->first];
    // With u said to decrease, the start should lie at u max = 1, but the start at 0 and its
    // neighbour at 0.1 are both below it, so no point of the segment is on the side. The end stays
    // where it is and the edge is still returned; the refusal shows only in the message.
    EXPECT_EQ(velkor_trim_curve(bottom, 0, -1, 0, 0, 0), bottom);
    EXPECT_EQ(bottom->points[bottom->first].uv[0], before.uv[0]);
    EXPECT_EQ(bottom->first, 0);
    EXPECT_TRUE(sent("erdvc u (0.000000e+00,0.000000e+00) (1.000000e-01, 0.000000e+00) \n"));
    EXPECT_EQ(side_bits(bottom->start_uv_id) & VELKOR_UV_SIDE_UMAX, 0x10u);
    EXPECT_EQ(side_bits(bottom->start_uv_id) & VELKOR_UV_SIDE_UMIN, 0u);
}

TEST_F(trim_test, a_v_dominant_last_segment_is_trimmed_in_u_only_when_forced)
{
    load_square();
    face(0)->srange_umax = 0.95;
    // The last segment now goes from (0.9, 0) to (1, 0.5), 0.1 in u against 0.5 in v. Cutting it
    // at u = 0.95 would also shift the end far along v, so the first call leaves it alone and only
    // the call with the last argument at 1 cuts it.
    bottom->points[bottom->last].uv[1] = 0.5;  // the last segment runs mostly along v
    EXPECT_EQ(velkor_trim_curve(bottom, 1, 1, 0, 0, 0), bottom);
    EXPECT_EQ(bottom->points[bottom->last].uv[0], 1.0);
    EXPECT_EQ(side_bits(bottom->end_uv_id) & VELKOR_UV_SIDE_UMAX, 0x10u);  // marked anyway
    EXPECT_EQ(velkor_trim_curve(bottom, 1, 1, 0, 0, 1), bottom);
    EXPECT_NEAR(bottom->points[bottom->last].uv[0], 0.95, 1e-12);
}

TEST_F(trim_test, the_partner_gets_the_mirrored_marks)
{
    load_square();
    const velkor_edge *top = edge(0, 2);
    const int32_t partner = top->start_uv_id;
    // The partner is the matching uv point on the opposite edge. It receives the opposite side in
    // each direction, u min for u max and v max for v min, and none of the marks given to the
    // trimmed end itself.
    EXPECT_EQ(velkor_trim_curve(bottom, 1, 1, -1, partner, 0), bottom);
    const uint32_t mine = side_bits(bottom->end_uv_id), theirs = uv_class(top, partner)->flags;
    EXPECT_EQ(mine & VELKOR_UV_SIDE_UMAX, 0x10u);  // u max at the end (u increasing)
    EXPECT_EQ(mine & VELKOR_UV_SIDE_VMIN, 0x40u);  // v min at the end (v decreasing)
    EXPECT_EQ(theirs & VELKOR_UV_SIDE_UMIN, 0x4u);
    EXPECT_EQ(theirs & VELKOR_UV_SIDE_VMAX, 0x100u);
    EXPECT_EQ(theirs & (VELKOR_UV_SIDE_UMAX | VELKOR_UV_SIDE_VMIN), 0u);
}

TEST_F(trim_test, a_required_discretization_keeps_its_interval_and_repeated_ends_are_dropped)
{
    session->options.verbosity = 100;
    load_square();
    bottom->required = velkor_required_discretization_new(2);
    ASSERT_NE(bottom->required, nullptr);
    velkor_required_discretization_hold(bottom->required);
    // The neighbour of the end lies at u = 0.9, so the trimmed end coincides with it. One of the
    // two equal points is dropped and the last index falls from 10 to 9, which avoids a segment of
    // zero length.
    face(0)->srange_umax = 0.9;  // the end lands on its neighbour
    const double required_end = bottom->required_end;
    const int32_t last = bottom->last;
    EXPECT_EQ(velkor_trim_curve(bottom, 1, 1, 0, 0, 0), bottom);
    // Without a required discretization the interval would shrink with the cut, as in the first
    // trim test. With one it must keep its value, and the trim is reported in a warning instead.
    EXPECT_EQ(bottom->required_end, required_end);
    EXPECT_TRUE(sent("  Warning : discretized edge with id 1 (@1) has been trimmed || (lt0 : 0.000000 | lt1 : "));
    EXPECT_EQ(bottom->last, last - 1);
    EXPECT_TRUE(sent("double extp.. 1 || 0\n"));
}

TEST_F(trim_test, an_end_across_the_seam_is_brought_back_and_records_too_short_are_refused)
{
    ASSERT_NE(load_identified("cylinder"), nullptr);
    velkor_face *side = face(0);
    side->srange_umin = 0.0;
    side->srange_umax = 2 * pi;
    side->srange_vmin = 0.0;
    side->srange_vmax = 2.0;
    velkor_edge *circle = edge(0, 0);  // u from 0 to 2 pi at v = 0
    // On the cylinder u = 0 and u = 2 pi are the same place, but the neighbouring point is close
    // to 2 pi. The end has to be shifted by one period before the cut, or the last segment would
    // seem to run back around the whole circle.
    circle->points[circle->last].uv[0] = 0.0;  // stored one period away
    EXPECT_EQ(velkor_trim_curve(circle, 1, 1, 0, 0, 0), circle);
    EXPECT_NEAR(circle->points[circle->last].uv[0], 2 * pi, 1e-12);
    // A record with one point has no segment to cut. This is the case that returns null; the
    // refusals in the tests above return the edge, so a caller has to tell the two apart.
    circle->last = circle->first;
    EXPECT_EQ(velkor_trim_curve(circle, 1, 1, 0, 0, 0), nullptr);
}

// ---- Face removal ------------------------------------------------------------------------------

TEST_F(collapse_test, face_removal_reports_each_original_id_and_removes_the_records)
{
    // Reasons 0 and 1 each have their own code and wording, and reason 2 removes the face
    // silently. The text doubles as the format for the expected message and is compared as a
    // whole, so it has to match the sent message letter for letter.
    struct removal_case {
        int32_t reason;
        int32_t code;
        const char *text;
    };
    const removal_case cases[] = {
        {0, 3008003, "The CAD face with id %d was optimized out\n"},
        {1, 3008002, "The CAD face with id %d was discarded because of its unrecoverable defintion\n"},
        {2, 0, nullptr},
    };
    for (const removal_case &c : cases) {
        SCOPED_TRACE(c.reason);
        norvane_cad *cad = nvtest::make_unit_square(context);
        ASSERT_NE(cad, nullptr);
        norvane_cad_face *cad_face = nullptr;
        ASSERT_EQ(norvane_cad_get_face(cad, 1, &cad_face), 0);
        // Clears the ids the face came with, so that exactly the three added below are reported.
        // They are added out of numerical order, which shows that the messages follow the order of
        // insertion.
        ASSERT_EQ(norvane_cad_face_reset_original_id(cad_face), 0);
        for (int32_t id : {31, 17, 25}) ASSERT_EQ(norvane_cad_face_add_original_id(cad_face, id), 0);
        ASSERT_NE(load(cad), nullptr);
        ASSERT_EQ(velkor_initialise_classes(model), 0);
        // This edge has already left its curve's live count. Removing it a second time with the
        // face would take the count below 0, where the loop below expects exactly 0.
        velkor_remove_edge(edge(0, 2));  // already removed: left as it is
        inbox.messages.clear();
        EXPECT_EQ(velkor_remove_face(face(0), c.reason), 0);
        EXPECT_TRUE(face(0)->flags & VELKOR_FACE_REMOVED);
        for (int32_t e = 0; e < 4; ++e) {
            EXPECT_TRUE(edge(0, e)->flags & VELKOR_EDGE_REMOVED);
            EXPECT_EQ(velkor_curve_class_of(model, edge(0, e)->curve_id)->live_face_count, 0);
        }
        if (!c.text) {
            EXPECT_TRUE(inbox.messages.empty());
            continue;
        }
        ASSERT_EQ(inbox.messages.size(), 3u);
        const int32_t ids[3] = {31, 17, 25};
        for (int k = 0; k < 3; ++k) {
            const nvtest::received_message &m = inbox.messages[static_cast<size_t>(k)];
            char text[256];
            std::snprintf(text, sizeof text, c.text, ids[k]);
            EXPECT_EQ(m.code, c.code);
            EXPECT_EQ(m.text, text);
            EXPECT_EQ(m.integers, std::vector<int32_t>{ids[k]});
            EXPECT_TRUE(m.reals.empty());
        }
    }
}

// ---- Null edges and null faces ------------------------------------------------------------------

TEST_F(collapse_test, null_edges_are_collapsed_and_tiny_ones_kept)
{
    session->options.verbosity = 70;
    ASSERT_NE(import_model("zero_length_edge_square"), nullptr);
    velkor_edge *zero = edge(0, 2);  // handles 1, 2, 5, 3, 4
    ASSERT_EQ(zero->uv_length, 0.0);
    EXPECT_EQ(velkor_face_collapse_null_edges(face(0)), 1);
    EXPECT_TRUE(zero->flags & VELKOR_EDGE_REMOVED);
    EXPECT_EQ(uv_class(zero, zero->start_uv_id), uv_class(zero, zero->end_uv_id));
    EXPECT_TRUE(sent("clpsen\n"));
    // The first pass returns the number of edges it collapsed. A second pass finds nothing, so
    // edges already removed are not counted again.
    EXPECT_EQ(velkor_face_collapse_null_edges(face(0)), 0);

    ASSERT_NE(import_model("tiny_edge_square"), nullptr);
    velkor_edge *tiny = edge(0, 2);
    ASSERT_GT(tiny->uv_length, 0.0);
    // The call on the model returns the number of faces visited, not of edges collapsed: it gives
    // 1 here although nothing is collapsed, and 0 below once the only face is removed.
    EXPECT_EQ(velkor_collapse_null_edges(model), 1);  // one face visited
    EXPECT_FALSE(tiny->flags & VELKOR_EDGE_REMOVED);  // left for the tiny-edge stage
    // A record of a single point is null whatever its length says.
    tiny->last = tiny->first;
    EXPECT_EQ(velkor_face_collapse_null_edges(face(0)), 1);
    EXPECT_TRUE(tiny->flags & VELKOR_EDGE_REMOVED);
    // Removed faces are not visited.
    velkor_remove_face(face(0), 2);
    EXPECT_EQ(velkor_collapse_null_edges(model), 0);
}

TEST_F(collapse_test, the_three_null_face_cases)
{
    // What remains of a face decides whether it still bounds an area. Nothing, one straight curve,
    // or the same curve twice bound none, and the face goes; one bent curve may enclose an area by
    // itself, and two different curves are kept as well. The lone straight curve is removed but
    // not added to the count of collapsed faces.
    struct null_face_case {
        const char *what;
        const char *model;
        std::vector<int32_t> kept;  // live records left on face 1
        bool removed;
        int32_t counted;
        const char *line;
    };
    const null_face_case cases[] = {
        {"no record left", "unit_square", {}, true, 1, " removing null  face 1 \n"},
        {"one straight curve left", "unit_square", {0}, true, 0, " removing null1  face 1 \n"},
        {"one bent curve left", "square_with_hole", {4}, false, 0, nullptr},
        {"the two sides of one curve left", "duplicated_edge_square", {1, 2}, true, 1, " removing null2  face 1 \n"},
        {"two curves left", "unit_square", {0, 1}, false, 0, nullptr},
        {"three curves left", "unit_square", {0, 1, 2}, false, 0, nullptr},
    };
    session->options.verbosity = 20;
    for (const null_face_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(load_identified(c.model), nullptr);
        for (int32_t e = 0; e < face(0)->edge_count; ++e)
            if (std::find(c.kept.begin(), c.kept.end(), e) == c.kept.end()) velkor_remove_edge(edge(0, e));
        inbox.messages.clear();
        EXPECT_EQ(velkor_remove_null_faces(model), 0);
        EXPECT_EQ((face(0)->flags & VELKOR_FACE_REMOVED) != 0, c.removed);
        EXPECT_EQ(model->stats.collapsed_faces_removed, c.counted);
        if (c.line) {
            EXPECT_TRUE(sent(c.line));
        }
        // Removed null faces are announced with the message for reason 0, also in the case that is
        // not counted.
        EXPECT_EQ(sent("was optimized out"), c.removed);
        // The extra warning belongs to the lone straight curve alone. The bent curve is also
        // single but its face stays, so the size of the kept list is not enough as a condition.
        EXPECT_EQ(sent(" Warning : lone not closed curve curve defines  face 1 \n"), c.kept.size() == 1 && c.removed);
    }
}

TEST_F(collapse_test, null_faces_named_by_the_periodicity_say_so)
{
    session->options.verbosity = 20;
    ASSERT_NE(load_identified("unit_square"), nullptr);
    // The context starts zeroed and only the set of periodic face ids is filled in. With face 1 in
    // that set the removal is the same, but its message names the face as periodic.
    model->periodicity = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    ASSERT_NE(model->periodicity, nullptr);
    model->periodicity->periodic_face_ids = int_hash_new(3, 3);
    ASSERT_NE(int_hash_insert(model->periodicity->periodic_face_ids, 1), 0);
    for (int32_t e = 0; e < 4; ++e) velkor_remove_edge(edge(0, e));
    EXPECT_EQ(velkor_remove_null_faces(model), 0);
    EXPECT_TRUE(sent(" removing null periodic face 1 \n"));
}

}  // namespace
