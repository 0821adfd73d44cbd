// CAD edge merging at straight two-curve vertices, the join of two edge
// records, and the collapse of false closed curves: through the driver
// (velkor_run) and its output model, and on prepared models.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/edit/velkor_cleanup.h"
#include "cadprep/velkor_driver.h"
#include "norvane/cad.h"
#include "support/cleanup_models.h"
#include "support/velkor_records.h"
#include "support/xyz_fixture.h"

namespace {

using option_list = std::initializer_list<std::pair<const char *, const char *>>;

// The box's faces share their curves only once the XYZ passes have sewn them.
const option_list kSewn = {{"process_3d_topology", "1"}};

// Fixture for merges of edge records. Its helpers read `model`, so a test has to prepare or run a
// CAD model first. The loop helpers look at face 1 alone and take each record's direction from its
// CAD edge, which lets them compare the loop before and after a join.
struct edge_merge_test : nvtest::driver_run_test {
    // The bent square prepared without tags, its edges 3-5 and 5-4 (the two
    // halves of the bent side) and the area its closed loop walks.
    void bent_square_halves(velkor_edge **a, velkor_edge **b, double *area)
    {
        option("tags", "ignore");
        ASSERT_NE(prepare(nvtest::make_bent_square(context, 175.0)), nullptr);
        // The lookup counts from 0 while the tests and messages number faces from 1, so index 0 is
        // face 1.
        velkor_face *face = velkor_model_face(model, 0);
        *a = velkor_face_edge(face, 2);
        *b = velkor_face_edge(face, 3);
        // A failed ASSERT returns from this helper only, not from the test, so callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE before they use the two pointers.
        ASSERT_NE(*a, nullptr);
        ASSERT_NE(*b, nullptr);
        // Checked before any merge, so that an open loop found afterwards comes from the merge and
        // not from the model.
        expect_loop_closed();
        *area = walked_area();
        // The callers use 1e-12 * area as their tolerance, which needs a positive area.
        ASSERT_GT(*area, 0.0);
    }
    // The driver at verbosity 10.
    int run(norvane_cad *cad, option_list options)
    {
        // The tests count printed lines such as "number of merge", and a count of 0 means
        // something only if the verbosity would let the line through.
        option("verbose", "10");
        return driver_run_test::run(cad, options);
    }
    // Every face's edge array holds its records in their `index` slots.
    void expect_consistent_arrays() const
    {
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *face = velkor_model_face(model, f);
            for (int32_t i = 0; i < face->edge_count; ++i) {
                const velkor_edge *e = velkor_face_edge(face, i);
                ASSERT_NE(e, nullptr) << "face " << f + 1 << " slot " << i;
                EXPECT_EQ(e->index, i);
                EXPECT_EQ(e->face, face);
                // `last` is the index of the last point itself, so a record of a single point has
                // first == last and passes.
                EXPECT_LE(e->first, e->last);
            }
        }
    }
    // Each uv-point class of face 1 lists only live records with an end in it.
    void expect_uv_lists_name_record_ends() const
    {
        const velkor_face *face = velkor_model_face(model, 0);
        for (int32_t uv = 1; uv <= face->uv_point_class_count; ++uv) {
            const velkor_uv_point_class *c = velkor_uv_point_class_of(face, uv);
            // The lookup can answer with a class that bears another id. Only the class found under
            // its own id is examined, so none is examined twice.
            if (!c || c->id != uv) continue;
            for (int32_t k = 0; k < c->edges->count; ++k) {
                const velkor_edge *e = velkor_edge_of(model, c->edges->data[k]);
                // Records that are no longer live may still be listed; they are passed over and do
                // not fail the check.
                if (!velkor_edge_live(e)) continue;
                // The ends are looked up as classes and compared by pointer, because an end may
                // hold an id that leads to this class without being equal to its id.
                EXPECT_TRUE(velkor_uv_point_class_of(face, e->start_uv_id) == c ||
                            velkor_uv_point_class_of(face, e->end_uv_id) == c)
                    << "record " << e->curve_id << " listed at uv class " << uv;
            }
        }
    }
    // The way face 1's loop walks a record: along its points (1) or against
    // them (-1), as its CAD edge says.
    static int32_t walk_of(const velkor_edge *e)
    {
        // 0 stands for no CAD edge or a failed query. expect_loop_closed reports it as a failure,
        // walked_area then adds nothing for the record, and walk_start and walk_end treat it like
        // 1.
        int32_t o = 0;
        if (!e->cad_edge || norvane_cad_edge_get_orientation(e->cad_edge, &o) != 0) return 0;
        return o;
    }
    static const double *walk_start(const velkor_edge *e)
    {
        // With first = 0 and last = 4, a record walked against its points starts at points[4] and
        // ends at points[0].
        return e->points[walk_of(e) == -1 ? e->last : e->first].uv;
    }
    static const double *walk_end(const velkor_edge *e) { return e->points[walk_of(e) == -1 ? e->first : e->last].uv; }
    // Exact comparison, without tolerance: two records meet only if they store the same
    // coordinates for the vertex they share.
    static bool same_uv(const double *p, const double *q) { return p[0] == q[0] && p[1] == q[1]; }
    std::vector<const velkor_edge *> curves_of_face_1() const
    {
        const velkor_face *face = velkor_model_face(model, 0);
        std::vector<const velkor_edge *> curves;
        for (int32_t i = 0; i < face->edge_count; ++i) {
            const velkor_edge *e = velkor_face_edge(face, i);
            if (velkor_edge_live(e) && !(e->flags & VELKOR_EDGE_INTERNAL_POINT)) curves.push_back(e);
        }
        return curves;
    }
    // Face 1's loop, each record walked its way, is closed in (u, v): every
    // walk ends where exactly one other walk starts.
    void expect_loop_closed() const
    {
        // Compares each walk's end with the start of every other walk. No follower means a gap,
        // two mean a branch. A record is never its own follower, so a loop made of one closed
        // curve would fail here, and a face without curves passes.
        const std::vector<const velkor_edge *> curves = curves_of_face_1();
        for (const velkor_edge *e : curves) {
            EXPECT_NE(walk_of(e), 0) << "record " << e->curve_id;
            int32_t next = 0;
            for (const velkor_edge *f : curves)
                if (f != e && same_uv(walk_end(e), walk_start(f))) ++next;
            EXPECT_EQ(next, 1) << "record " << e->curve_id;
        }
    }
    // Twice the signed uv area that face 1's loop walks around.
    double walked_area() const
    {
        // Shoelace sum over the segments. Walking a segment backwards swaps p and q and so changes
        // the sign, which the factor walk_of supplies. The unit square walked counter-clockwise
        // gives 0 + 1 + 1 + 0 = 2. A point stored twice in a row adds 0, so the doubled joint of a
        // joined record leaves the area as it was.
        double area = 0.0;
        for (const velkor_edge *e : curves_of_face_1())
            for (int32_t i = e->first; i < e->last; ++i) {
                const double *p = e->points[i].uv, *q = e->points[i + 1].uv;
                area += walk_of(e) * (p[0] * q[1] - p[1] * q[0]);
            }
        return area;
    }
    int32_t live_records_of(int32_t face_number) const
    {
        const velkor_face *face = velkor_model_face(model, face_number - 1);
        int32_t n = 0;
        for (int32_t i = 0; i < face->edge_count; ++i)
            if (velkor_edge_live(velkor_face_edge(face, i)) &&
                !(velkor_face_edge(face, i)->flags & VELKOR_EDGE_INTERNAL_POINT))
                ++n;
        return n;
    }
};

// ---- Through the driver ---------------------------------------------------------------------------

TEST_F(edge_merge_test, a_box_edge_split_in_two_collinear_edges_of_one_tag_is_merged)
{
    ASSERT_EQ(run(nvtest::make_box_with_split_edge(context, true), kSewn), 0);
    // A box has 12 edges and 8 vertices; the split adds one of each, and the merge takes them away
    // again.
    EXPECT_EQ(output_edges(), 12);
    EXPECT_EQ(output_vertices(), 8);
    EXPECT_EQ(lines_with("number of merge : 1"), 1);
    // The split edge borders two faces, and its halves have to be joined in both of them, yet this
    // counts as one merge.
    EXPECT_EQ(live_records_of(3), 4);  // the y = 0 face
    EXPECT_EQ(live_records_of(5), 4);  // the z = 0 face
    std::string problem;
    EXPECT_TRUE(nvtest::check_watertight(out, nvtest::id_list{0, {}}, &problem)) << problem;
    expect_consistent_arrays();
}

TEST_F(edge_merge_test, two_tags_keep_the_split_when_tags_are_respected)
{
    ASSERT_EQ(run(nvtest::make_box_with_split_edge(context, false), {{"process_3d_topology", "1"}, {"tags", "respect"}}), 0);
    EXPECT_EQ(output_edges(), 13);
    EXPECT_EQ(output_vertices(), 9);
    // The vertex is examined and turned down because of its tags, so the count line still appears,
    // with 0.
    EXPECT_GE(lines_with("tag rej : "), 1);
    EXPECT_EQ(lines_with("number of merge : 0"), 1);
}

TEST_F(edge_merge_test, two_tags_are_merged_when_tags_are_ignored)
{
    // The same model as in the test before with only the tags option changed, so nothing but the
    // tags kept that split.
    ASSERT_EQ(run(nvtest::make_box_with_split_edge(context, false), {{"process_3d_topology", "1"}, {"tags", "ignore"}}), 0);
    EXPECT_EQ(output_edges(), 12);
    EXPECT_EQ(output_vertices(), 8);
}

TEST_F(edge_merge_test, merge_edges_off_keeps_the_split)
{
    // The halves have one tag here, so the tags cannot be what keeps them apart.
    ASSERT_EQ(run(nvtest::make_box_with_split_edge(context, true), {{"process_3d_topology", "1"}, {"merge_edges", "0"}}), 0);
    EXPECT_EQ(output_edges(), 13);
    // The count line is missing altogether, unlike the line with 0 that a merge pass without any
    // merge prints.
    EXPECT_EQ(lines_with("number of merge"), 0);
}

struct bend_case {
    // Degrees between the two curves at the bend; 180 is straight on.
    double angle;
    bool merged;
};

TEST_F(edge_merge_test, a_vertex_is_removed_only_where_its_two_curves_continue_straight)
{
    // The curves turn by 0, 5, 9, 15 and 45 degrees. A turn of 9 is still merged and one of 15 is
    // not, so the limit is held between these two.
    const bend_case cases[] = {{180.0, true}, {175.0, true}, {171.0, true}, {165.0, false}, {135.0, false}};
    for (const bend_case &c : cases) {
        SCOPED_TRACE(c.angle);
        // gtest sets the fixture up once per test, but each angle needs a fresh one. The TearDown
        // that gtest runs at the end then releases the last case.
        TearDown();
        SetUp();
        inbox.messages.clear();
        ASSERT_EQ(run(nvtest::make_bent_square(context, c.angle), {{"tags", "ignore"}}), 0);
        // The four corners of the square meet at 90 degrees and always stay.
        EXPECT_EQ(output_edges(), c.merged ? 4 : 5);
        EXPECT_EQ(output_vertices(), c.merged ? 4 : 5);
        EXPECT_EQ(live_records_of(1), c.merged ? 4 : 5);
        // One line for each vertex refused for its angle: the four corners, and the bend as the
        // fifth when it stays.
        EXPECT_EQ(lines_with("  arej : 0 1 \n"), c.merged ? 4 : 5);
        if (c.merged) {
            // A join sets VELKOR_EDGE_NOT_ON_CURVE on its result, so one flagged record means that
            // the two halves were joined and no corner was.
            int32_t joined = 0;
            const velkor_face *face = velkor_model_face(model, 0);
            for (int32_t i = 0; i < face->edge_count; ++i)
                if (velkor_face_edge(face, i)->flags & VELKOR_EDGE_NOT_ON_CURVE) ++joined;
            EXPECT_EQ(joined, 1);
        }
        expect_uv_lists_name_record_ends();
        expect_consistent_arrays();
    }
}

// ---- On prepared models ---------------------------------------------------------------------------

// Two half circles join the same two points: merging them would close the
// curve on itself, so both vertices stay although the curves go on straight
// (their polylines given tangent end segments).
TEST_F(edge_merge_test, two_curves_between_the_same_two_vertices_are_not_merged)
{
    option("tags", "ignore");
    option("verbose", "10");
    ASSERT_NE(prepare(nvtest::make_split_disc(context)), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    ASSERT_EQ(face->edge_count, 2);
    // At (1, 0.5) and at (0, 0.5) both curves now have a vertical end segment, so they continue at
    // 180 degrees there. The angle test refuses neither vertex, and only the shared end points can
    // stop the merge.
    nvtest::set_planar_polyline(velkor_face_edge(face, 0), {{1, 0.5}, {1, 0.5001}, {0.5, 1}, {0, 0.5001}, {0, 0.5}});
    nvtest::set_planar_polyline(velkor_face_edge(face, 1), {{0, 0.5}, {0, 0.4999}, {0.5, 0}, {1, 0.4999}, {1, 0.5}});
    inbox.messages.clear();
    EXPECT_EQ(velkor_merge_cad_edges(model), 0);
    EXPECT_EQ(lines_with("  arej : "), 0);
    EXPECT_EQ(lines_with("  number of merge : 2\n"), 1);  // counted, then left alone
    EXPECT_EQ(lines_with("ouchcccsc"), 0);
    EXPECT_EQ(face->edge_count, 2);
    EXPECT_EQ(counts().live_records, 2);
    EXPECT_EQ(counts().point_classes, 2);
}

TEST_F(edge_merge_test, the_join_runs_from_far_end_to_far_end_with_both_polylines)
{
    option("tags", "ignore");
    ASSERT_NE(prepare(nvtest::make_bent_square(context, 175.0)), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    velkor_edge *a = nullptr, *b = nullptr;
    for (int32_t i = 0; i < face->edge_count; ++i) {
        velkor_edge *e = velkor_face_edge(face, i);
        if (e->flags & VELKOR_EDGE_INTERNAL_POINT) continue;
        const double *p = e->points[e->first].uv, *q = e->points[e->last].uv;
        const bool at_bend = std::abs(p[0] - 0.5) < 1e-12 || std::abs(q[0] - 0.5) < 1e-12;
        // The first match in slot order becomes a, the next one b.
        if (at_bend && p[1] > 0.9 && q[1] > 0.9) (a ? b : a) = e;
    }
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Counted before the join. Both ends are inclusive, hence the + 1 for each half.
    const int32_t points = (a->last - a->first + 1) + (b->last - b->first + 1);
    const double length = a->xyz_length + b->xyz_length;
    // This call builds the joined record without putting it into the face: the test frees n
    // itself, while a and b stay in their slots.
    velkor_edge *n = velkor_join_two_edges(a, b);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->last - n->first + 1, points);
    EXPECT_NEAR(n->xyz_length, length, 1e-12);
    EXPECT_EQ(n->curve_id, a->curve_id);
    EXPECT_NE(n->flags & VELKOR_EDGE_NOT_ON_CURVE, 0u);
    EXPECT_EQ(a->cad_edge, nullptr);
    EXPECT_EQ(b->cad_edge, nullptr);
    EXPECT_EQ(n->piece_count, 2);
    // One piece for each half; the strict comparison demands at least one segment in each.
    for (int32_t i = 0; i < n->piece_count; ++i) EXPECT_LT(n->pieces[i].first, n->pieces[i].last);
    // The joint point is stored twice in a row; the ends are the far ends.
    const int32_t joint = a->last - a->first;
    // If a has 5 points, joint is 4, and points 4 and 5 of the join are both the bend.
    EXPECT_DOUBLE_EQ(n->points[joint].uv[0], n->points[joint + 1].uv[0]);
    EXPECT_DOUBLE_EQ(n->points[joint].uv[1], n->points[joint + 1].uv[1]);
    EXPECT_NEAR(n->points[joint].uv[0], 0.5, 1e-12);
    velkor_edge_free(n);
}

TEST_F(edge_merge_test, a_required_joint_end_refuses_the_join_and_leaves_both_records_whole)
{
    option("tags", "ignore");
    ASSERT_NE(prepare(nvtest::make_bent_square(context, 175.0)), nullptr);
    velkor_face *face = velkor_model_face(model, 0);
    velkor_edge *a = velkor_face_edge(face, 2), *b = velkor_face_edge(face, 3);  // edges 3-5 and 5-4
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // a runs to the bend and b starts there, so this flag protects the very vertex that the join
    // would remove.
    a->flags |= VELKOR_EDGE_END_REQUIRED;
    norvane_cad_edge *a_edge = a->cad_edge, *b_edge = b->cad_edge;
    const int32_t count = face->edge_count;
    EXPECT_EQ(velkor_face_merge_two_edges(a, b), nullptr);
    // A join clears the CAD edges of both halves, so finding them untouched shows that the refusal
    // came before any change.
    EXPECT_EQ(a->cad_edge, a_edge);
    EXPECT_EQ(b->cad_edge, b_edge);
    EXPECT_EQ(face->edge_count, count);
    // The same pair merges once the flag is gone, so the flag was the only obstacle.
    a->flags &= ~VELKOR_EDGE_END_REQUIRED;
    velkor_edge *n = velkor_face_merge_two_edges(a, b);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(face->edge_count, count - 1);
    // The merged record has taken its place in the face, which no longer holds the halves; they
    // are the caller's to free.
    velkor_edge_free(a);
    velkor_edge_free(b);
    expect_consistent_arrays();
}

TEST_F(edge_merge_test, a_join_along_its_first_half_keeps_that_halfs_walk)
{
    velkor_edge *a = nullptr, *b = nullptr;
    double area = 0.0;
    ASSERT_NO_FATAL_FAILURE(bent_square_halves(&a, &b, &area));
    // The walk and the end coordinates are copied before the merge, since it takes the CAD edges
    // that walk_of reads, and the points are freed with the halves.
    const int32_t a_walk = walk_of(a);
    const double start[2] = {walk_start(a)[0], walk_start(a)[1]}, end[2] = {walk_end(b)[0], walk_end(b)[1]};
    velkor_edge *n = velkor_face_merge_two_edges(a, b);  // a's end meets b's start: nothing reversed
    ASSERT_NE(n, nullptr);
    velkor_edge_free(a);
    velkor_edge_free(b);
    EXPECT_EQ(walk_of(n), a_walk);
    EXPECT_TRUE(same_uv(walk_start(n), start));
    EXPECT_TRUE(same_uv(walk_end(n), end));
    expect_loop_closed();
    // The join may change the area by rounding only; a joined record walked the wrong way would
    // count with the opposite sign.
    EXPECT_NEAR(walked_area(), area, 1e-12 * area);
}

TEST_F(edge_merge_test, a_join_against_its_first_half_turns_the_walk_over_so_the_loop_stays_closed)
{
    velkor_edge *a = nullptr, *b = nullptr;
    double area = 0.0;
    ASSERT_NO_FATAL_FAILURE(bent_square_halves(&a, &b, &area));
    // The loop walks a then b along their points; joined from b, b's start
    // is the joint, so the joined points run from b's far end back to a's.
    ASSERT_EQ(walk_of(a), 1);
    ASSERT_EQ(walk_of(b), 1);
    const double start[2] = {walk_start(a)[0], walk_start(a)[1]}, end[2] = {walk_end(b)[0], walk_end(b)[1]};
    velkor_edge *n = velkor_face_merge_two_edges(b, a);
    ASSERT_NE(n, nullptr);
    velkor_edge_free(a);
    velkor_edge_free(b);
    EXPECT_TRUE(same_uv(n->points[n->first].uv, end));
    // The joined points run 4, 5, 3 while the loop goes 3, 5, 4, so the record must be walked
    // against its points to start at vertex 3 again.
    EXPECT_EQ(walk_of(n), -1);
    EXPECT_TRUE(same_uv(walk_start(n), start));
    EXPECT_TRUE(same_uv(walk_end(n), end));
    expect_loop_closed();
    EXPECT_NEAR(walked_area(), area, 1e-12 * area);
    expect_consistent_arrays();
}

TEST_F(edge_merge_test, a_curve_whose_far_apart_ends_were_made_one_point_is_collapsed)
{
    option("verbose", "10");
    ASSERT_NE(prepare(nvtest::make_unit_square(context)), nullptr);
    velkor_edge *e = velkor_face_edge(velkor_model_face(model, 0), 0);
    ASSERT_EQ(e->flags & VELKOR_EDGE_REMOVED, 0u);
    // The record now starts and ends in one point class although its polyline still spans a whole
    // side of the square.
    ASSERT_GE(velkor_merge_point_classes(model, e->start_point_id, e->end_point_id), 0);
    EXPECT_EQ(velkor_collapse_false_closed_curves(model), 0);
    // The record is only flagged as removed, so e can still be read here.
    EXPECT_NE(e->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_EQ(lines_with("csc @1 ("), 1);
    EXPECT_EQ(lines_with("Filtered 1 csc \n"), 1);
}

TEST_F(edge_merge_test, a_true_closed_curve_stays)
{
    option("verbose", "10");
    ASSERT_NE(prepare(nvtest::make_disc(context)), nullptr);
    // This curve really returns to its starting point, so one point class at both ends is no
    // reason to collapse it.
    EXPECT_EQ(velkor_collapse_false_closed_curves(model), 0);
    EXPECT_EQ(counts().live_records, 1);
    EXPECT_EQ(lines_with("csc @"), 0);
}

// ---- Memory ------------------------------------------------------------------------------------------

TEST_F(edge_merge_test, every_allocation_failure_of_the_merge_gives_zero_or_minus_five_and_leaks_nothing)
{
    norvane_cad *cad = nvtest::make_box_with_split_edge(context, true);
    ASSERT_NE(cad, nullptr);
    preparation how;
    // Only the merge runs here, without the sewing passes, so the curves shared between faces have
    // to come from the input topology.
    how.input_topology = true;
    const int64_t failures = each_allocation_failure(
        cad, how, [&] { return velkor_merge_cad_edges(model); },
        [&](int status, bool) {
            EXPECT_TRUE(status == 0 || status == -5) << status;
            // The edge arrays have to be intact after a merge that stopped halfway, too.
            expect_consistent_arrays();
        });
    // Without at least one failure the checks above would not have tested any error path.
    EXPECT_GT(failures, 0);
    norvane_cad_delete(cad);
}

}  // namespace
