// Surface analysis of the pre-processor's faces: plane deviations of flat,
// bumped, dented and cylindrical faces, the driver step, and the boundary
// triangulation of a face with the point-in-domain answers it gives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_surface.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/d2d_check.h"
#include "support/models.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

// Checks two results stored in a face's surface_analysis record: the deviation from a plane, and
// the triangulation of its boundary in (u, v). A test first calls prepare(), which loads a model
// into the fixture's `model`, sets up the classes and joins the uv ends face by face; face() then
// reads that model, so a later prepare() changes what it returns. deviation() runs the plane
// analysis itself, while inside() queries a triangulation that velkor_triangulate_face_boundary()
// must already have built. Messages gather in the shared inbox, and live block counts show whether
// memory is given back.
struct surface_test : nvtest::velkor_records_test {
    // The records of the CAD model, numbered, with the uv ends that meet
    // joined.
    velkor_model *prepare(norvane_cad *cad)
    {
        // The order matters: the classes belong to the loaded records, and the joining below works
        // on the classes. A failure at any step gives null, which the tests' ASSERT_NE turns into
        // a stop before a face is touched.
        if (!load(cad)) return nullptr;
        if (velkor_initialise_classes(model) != 0) return nullptr;
        // uv-point classes are looked up through their face, so the joining runs once per face and
        // not once for the model.
        for (int32_t f = 0; f < model->face_count; ++f)
            if (nvtest::join_uv_ends_by_input(velkor_model_face(model, f)) != 0) return nullptr;
        return model;
    }
    velkor_model *prepare(const std::string &name, const nvtest::model_options &options = {})
    {
        const nvtest::model_entry *entry = nvtest::find_model(name);
        // An unknown model name gives null here instead of a call through a null entry.
        return entry ? prepare(entry->build(context, options)) : nullptr;
    }
    velkor_face *face(int32_t i = 0) { return velkor_model_face(model, i); }
    double deviation(velkor_face *f)
    {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
        // must return a double. The -1 below marks a face left without a record, distinct from the
        // 0 of a flat face.
        EXPECT_EQ(velkor_face_plane_analysis(f), 0);
        return f->surface_analysis ? f->surface_analysis->deviation : -1.0;
    }
    int inside(velkor_face *f, double u, double v)
    {
        const double uv[2] = {u, v};
        // Starts at a value that is neither answer, so a query that leaves the flag unset matches
        // neither 0 nor 1.
        int flag = -1;
        EXPECT_EQ(d2d_point_in_domain(f->surface_analysis->triangulation, uv, &flag), 0);
        return flag;
    }
    int count_sent(const std::string &part) const
    {
        int n = 0;
        // Counts messages that contain the text, not occurrences: a message holding it twice still
        // adds 1.
        for (const auto &m : inbox.messages) n += m.text.find(part) != std::string::npos;
        return n;
    }
};

// ---- Plane deviation ---------------------------------------------------------------------

TEST_F(surface_test, a_plane_face_has_no_deviation_and_a_bump_its_height)
{
    ASSERT_NE(prepare("unit_square"), nullptr);
    EXPECT_LT(deviation(face()), 1e-12);
    EXPECT_EQ(face()->surface_analysis->face, face());
    for (double a : {0.05, 0.3}) {
        // The tolerance below is relative to the height: a = 0.3 allows an error of 3e-10, a =
        // 0.05 one of 5e-11.
        ASSERT_NE(prepare(nvtest::make_bump_square(context, a)), nullptr);
        // The boundary lies in z = 0; the surface point at the mean (u, v)
        // is the top of the bump.
        EXPECT_NEAR(deviation(face()), a, 1e-9 * a) << a;
    }
}

TEST_F(surface_test, a_cylinder_patch_deviates_by_at_most_its_sagitta)
{
    const double r = 2.0;
    double previous = 0.0;
    for (double angle : {0.2, 0.6, 1.2, 2.0}) {
        ASSERT_NE(prepare(nvtest::make_cylinder_patch(context, r, angle)), nullptr);
        // The sagitta is the height of the arc above its chord: with r = 2, angle 0.2 gives about
        // 0.01 and angle 2.0 about 0.92. A plane through the centroid of the boundary lies between
        // chord and arc top, so the deviation stays below the full sagitta; the lower bound of 0.3
        // catches a result that is positive but far too small.
        const double d = deviation(face()), sagitta = r * (1 - std::cos(angle / 2));
        EXPECT_GT(d, 0.0) << angle;
        EXPECT_LE(d, sagitta * (1 + 1e-9)) << angle;
        EXPECT_GT(d, 0.3 * sagitta) << angle;
        EXPECT_GT(d, previous) << "grows with the angle";
        previous = d;
    }
}

TEST_F(surface_test, a_dent_on_either_side_of_the_plane_counts)
{
    // The boundary dips by `depth` at one point of one side, its other
    // points stay near the plane: the farthest point is on one side of the
    // centroid's plane, whatever way its normal points.
    const double depth = 0.2;
    for (double sign : {1.0, -1.0}) {
        ASSERT_NE(prepare(nvtest::make_dented_square(context, sign * depth)), nullptr);
        const double d = deviation(face());
        // With depth 0.2 the result must lie between 0.16 and 0.2. The dipped point counts in the
        // centroid too and draws the plane towards itself, so the distance falls short of the full
        // depth.
        EXPECT_GT(d, 0.8 * depth) << sign;
        EXPECT_LT(d, depth) << sign;
    }
}

TEST_F(surface_test, a_face_without_analysed_points_gets_0_and_the_aborted1_line)
{
    for (uint32_t flag : {VELKOR_EDGE_REMOVED, VELKOR_EDGE_DEGENERATED}) {
        for (int32_t verbosity : {90, 100}) {
            // The inbox keeps messages across passes, and the check below expects an exact count,
            // so it is emptied before each one.
            inbox.messages.clear();
            ASSERT_NE(prepare("unit_square"), nullptr);
            session->options.verbosity = verbosity;
            // Either flag alone, set on all edges, leaves the analysis without a point to average.
            for (int32_t e = 0; e < face()->edge_count; ++e) velkor_face_edge(face(), e)->flags |= flag;
            EXPECT_EQ(deviation(face()), 0.0);
            // The line is expected at verbosity 100 but not at 90, while the deviation of 0 is the
            // same at both. The 1 in the text is the face number, which starts at 1 where the
            // index starts at 0.
            EXPECT_EQ(count_sent("Plane analysis aborted1 @ 1\n"), verbosity >= 100 ? 1 : 0) << flag;
        }
    }
}

TEST_F(surface_test, a_surface_that_fails_at_the_mean_uv_is_no_plane_and_the_step_goes_on)
{
    ASSERT_NE(prepare("box"), nullptr);
    // Face 2's surface refuses (u, v) beyond its range, which now leaves out
    // the mean (u, v) of its boundary.
    const double urange[2] = {0, 0.1}, vrange[2] = {0, 0.1};
    // face(1) is the face the comment above calls 2: indices start at 0, numbers at 1.
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(face(1)->cad_face, urange, vrange), 0);
    EXPECT_EQ(velkor_analyse_surfaces(model), 0);
    // An infinite deviation exceeds any finite planarity tolerance, so the face cannot pass for a
    // plane, yet the step itself still returns 0.
    EXPECT_EQ(face(1)->surface_analysis->deviation, HUGE_VAL);
    EXPECT_LT(face(0)->surface_analysis->deviation, 1e-12);
    ASSERT_NE(face(2)->surface_analysis, nullptr) << "the faces after it are analysed";
    EXPECT_LT(face(2)->surface_analysis->deviation, 1e-12);
}

TEST_F(surface_test, the_driver_step_analyses_every_face_left_and_keeps_existing_records)
{
    // The results must be the same whichever way the model declares its thread safety.
    for (bool thread_safe : {true, false}) {
        nvtest::model_options options;
        options.thread_safe = thread_safe;
        ASSERT_NE(prepare("box", options), nullptr);
        face(3)->flags |= VELKOR_FACE_REMOVED;
        ASSERT_EQ(velkor_surface_analysis_new(face(0)), 0);
        velkor_surface_analysis *kept = face(0)->surface_analysis;
        // A value the flat face cannot produce: finding 0 afterwards shows that the deviation was
        // computed again, while the unchanged pointer shows that the record was reused and not
        // replaced.
        kept->deviation = 5.0;
        ASSERT_EQ(velkor_analyse_surfaces(model), 0);
        EXPECT_EQ(face(0)->surface_analysis, kept);
        EXPECT_EQ(kept->deviation, 0.0) << "recomputed";
        for (int32_t f = 0; f < model->face_count; ++f) {
            if (f == 3) {
                EXPECT_EQ(face(f)->surface_analysis, nullptr);
                continue;
            }
            ASSERT_NE(face(f)->surface_analysis, nullptr) << f;
            EXPECT_LT(face(f)->surface_analysis->deviation, 1e-12) << f;
        }
    }
    // One face in the other order too.
    ASSERT_NE(prepare(nvtest::make_bump_square(context, 0.1)), nullptr);
    ASSERT_EQ(velkor_analyse_surfaces(model), 0);
    EXPECT_NEAR(face()->surface_analysis->deviation, 0.1, 1e-10);
}

TEST_F(surface_test, memory_failures_of_the_driver_step_give_minus_5_without_leaks)
{
    for (bool thread_safe : {true, false}) {
        nvtest::model_options options;
        options.thread_safe = thread_safe;
        ASSERT_NE(prepare("box", options), nullptr);
        // Taken after the model is loaded, so the model's own blocks are part of the baseline and
        // only what the step allocates has to be gone again.
        const int64_t live = norvane_alloc_test_live_blocks();
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            const int status = velkor_analyse_surfaces(model);
            // Success is accepted as well as -5, since the body also has to hold for a run in
            // which no allocation fails.
            EXPECT_TRUE(status == 0 || status == -5) << status;
            // The body runs repeatedly on the same model. Dropping the records and clearing the
            // pointers makes each run start from faces without analysis, and keeps the next run
            // from using a freed record.
            for (int32_t f = 0; f < model->face_count; ++f) {
                velkor_surface_analysis_free(face(f)->surface_analysis);
                face(f)->surface_analysis = nullptr;
            }
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        });
        // A box has six faces and each gets a record of its own, so fewer than six failures would
        // mean that the injection did not reach them all.
        EXPECT_GE(met, 6);
    }
}

// ---- Boundary triangulation -----------------------------------------------------------

// The number of vertices the boundary of a face gives: the frame corners,
// one per uv-point class at the record ends, one per interior point.
int32_t expected_vertices(velkor_face *f)
{
    std::vector<int32_t> classes;
    // Starts with the four frame corners. A record with first = 0 and last = 10 then adds its 9
    // interior points, and its two ends add at most 2 more, fewer where another record has already
    // brought in the same class.
    int32_t n = 4;
    for (int32_t e = 0; e < f->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(f, e);
        if (edge->flags & VELKOR_EDGE_REMOVED) continue;
        const int32_t ends[2] = {edge->start_uv_id, edge->end_uv_id};
        // A record of a single point has last equal to first, and just its start is counted.
        for (int i = 0; i < (edge->last > edge->first ? 2 : 1); ++i) {
            // Compares the id of the class found, not the id stored in the record: ends that were
            // joined may still store different ids, and a shared corner would then count twice.
            const int32_t id = velkor_uv_point_class_of(f, ends[i])->id;
            if (std::find(classes.begin(), classes.end(), id) == classes.end()) classes.push_back(id);
        }
        // Without this guard a single-point record would add 0 - 0 - 1 = -1 and lower the count.
        if (edge->last - edge->first > 1) n += edge->last - edge->first - 1;
    }
    return n + static_cast<int32_t>(classes.size());
}

TEST_F(surface_test, a_square_with_a_square_hole_answers_inside_in_the_ring_only)
{
    // The unit square with a circular hole of radius 0.25.
    ASSERT_NE(prepare("square_with_hole"), nullptr);
    velkor_face *f = face();
    ASSERT_EQ(velkor_triangulate_face_boundary(f), 0);
    d2d_triangulation *t = f->surface_analysis->triangulation;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->vertex_count, expected_vertices(f));
    EXPECT_EQ(t->rejected_count, 0);
    EXPECT_EQ(t->failed_edge_count, 0);
    EXPECT_EQ(t->edges_done, t->edges->count);
    // Triangles are numbered from 1, and a zero first vertex marks an empty slot; none may remain
    // among the first triangle_count.
    for (int32_t k = 1; k <= t->triangle_count; ++k) ASSERT_NE(t->triangles[k].v[0], 0) << "compacted";
    // Away from the polylines by more than their chords' sagitta.
    nvtest::uniform_source r(4);
    int mismatches = 0;
    // Samples spread over [-0.2, 1.2) in both directions, so points outside the square are tested
    // along with the ring and the hole.
    for (int k = 0; k < 5000; ++k) {
        const double u = -0.2 + 1.4 * r.next(), v = -0.2 + 1.4 * r.next();
        const double rho = std::hypot(u - 0.5, v - 0.5);
        // The band around the circle is ten times wider than the one along the sides: chords cut
        // inside the arc, whereas the straight sides coincide with their polylines.
        const bool near = std::fabs(rho - 0.25) < 0.01 || std::fabs(u) < 1e-3 || std::fabs(v) < 1e-3 ||
                          std::fabs(u - 1) < 1e-3 || std::fabs(v - 1) < 1e-3;
        if (near) continue;
        const bool in = u > 0 && u < 1 && v > 0 && v < 1 && rho > 0.25;
        mismatches += inside(f, u, v) != (in ? 1 : 0);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(inside(f, 0.5, 0.5), 0);
    EXPECT_EQ(inside(f, 0.1, 0.1), 1);
}

TEST_F(surface_test, internal_records_constrain_without_separating)
{
    // With the circle flagged internal (not on a boundary loop), the hole
    // belongs to the face.
    ASSERT_NE(prepare("square_with_hole"), nullptr);
    velkor_face *f = face();
    for (int32_t e = 0; e < f->edge_count; ++e) {
        velkor_edge *edge = velkor_face_edge(f, e);
        int32_t id = 0;
        ASSERT_EQ(norvane_cad_edge_get_id(edge->cad_edge, &id), 0);
        // Clearing the flag leaves the record in place, so its segments are still inserted as
        // constraints; what changes is that crossing them no longer switches between inside and
        // outside.
        if (id == 5) edge->flags &= ~VELKOR_EDGE_BOUNDARY;
    }
    ASSERT_EQ(velkor_triangulate_face_boundary(f), 0);
    EXPECT_EQ(f->surface_analysis->triangulation->failed_edge_count, 0);
    // The same point answers 0 in the test above, where the circle is a boundary.
    EXPECT_EQ(inside(f, 0.5, 0.5), 1);
    EXPECT_EQ(inside(f, 0.1, 0.1), 1);
    EXPECT_EQ(inside(f, 1.1, 0.5), 0);
}

TEST_F(surface_test, one_closed_circle_gives_one_vertex_for_both_of_its_ends)
{
    ASSERT_NE(prepare(nvtest::make_disc(context)), nullptr);
    velkor_face *f = face();
    ASSERT_EQ(f->edge_count, 1);
    velkor_edge *circle = velkor_face_edge(f, 0);
    // Relies on the joining done in prepare(). With two separate classes the closing point would
    // give two vertices and the polygon would stay open.
    ASSERT_EQ(velkor_uv_point_class_of(f, circle->start_uv_id), velkor_uv_point_class_of(f, circle->end_uv_id));
    ASSERT_EQ(velkor_triangulate_face_boundary(f), 0);
    d2d_triangulation *t = f->surface_analysis->triangulation;
    // With first = 0 and last = 8, say, there are 7 interior points: 4 + 1 + 7 = 12 vertices, and
    // 8 edges around the 8 that are not frame corners.
    EXPECT_EQ(t->vertex_count, 4 + 1 + (circle->last - circle->first - 1));
    EXPECT_EQ(t->edges->count, circle->last - circle->first) << "a closed polygon";
    EXPECT_EQ(t->failed_edge_count, 0);
    EXPECT_EQ(inside(f, 0.5, 0.5), 1);
    EXPECT_EQ(inside(f, 0.95, 0.95), 0);
    EXPECT_EQ(inside(f, 0.08, 0.08), 0);
}

TEST_F(surface_test, records_meeting_at_one_uv_point_share_its_vertex_and_a_seam_does_not)
{
    ASSERT_NE(prepare("unit_square"), nullptr);
    ASSERT_EQ(velkor_triangulate_face_boundary(face()), 0);
    EXPECT_EQ(face()->surface_analysis->triangulation->vertex_count, expected_vertices(face()));
    int32_t interior = 0;
    for (int32_t e = 0; e < 4; ++e) interior += velkor_face_edge(face(), e)->last - velkor_face_edge(face(), e)->first - 1;
    // Checks the helper itself against a count made by hand: the eight record ends fall into four
    // classes.
    EXPECT_EQ(expected_vertices(face()), 4 + 4 + interior) << "four corners shared by two records each";

    // The lateral face of the cylinder: its seam's two records end at
    // different uv points, (0, z) and (2 pi, z).
    ASSERT_NE(prepare("cylinder"), nullptr);
    velkor_face *side = face(0);
    ASSERT_EQ(velkor_triangulate_face_boundary(side), 0);
    d2d_triangulation *t = side->surface_analysis->triangulation;
    interior = 0;
    for (int32_t e = 0; e < side->edge_count; ++e)
        interior += velkor_face_edge(side, e)->last - velkor_face_edge(side, e)->first - 1;
    // The second 4 counts the corners of the unrolled rectangle, at u = 0 and u = 2 pi on both end
    // circles. Merging by position in space would join them across the seam and leave two.
    EXPECT_EQ(t->vertex_count, 4 + 4 + interior);
    EXPECT_EQ(t->failed_edge_count, 0);
    EXPECT_EQ(inside(side, M_PI, 1.0), 1);
    EXPECT_EQ(inside(side, M_PI, 2.5), 0);
}

TEST_F(surface_test, a_face_point_gives_a_vertex_and_no_edge)
{
    ASSERT_NE(prepare("square_with_points"), nullptr);
    ASSERT_EQ(velkor_triangulate_face_boundary(face()), 0);
    const d2d_triangulation *t = face()->surface_analysis->triangulation;
    EXPECT_EQ(t->rejected_count, 0);
    EXPECT_EQ(t->failed_edge_count, 0);
    // The face point's record has one point, so the helper counts its start class and no interior
    // point; the triangulation must likewise hold it as a lone vertex.
    EXPECT_EQ(t->vertex_count, expected_vertices(face()));
    EXPECT_EQ(inside(face(), 0.25, 0.25), 1);
}

TEST_F(surface_test, a_coincident_boundary_point_is_reported_with_its_partner)
{
    struct level {
        int32_t verbosity;
        int counts, pairs;
    };
    // The refusal happens at all three levels; just the reporting differs. The summary lines
    // appear at 10, the individual pairs and edges at 100.
    for (const level &l : {level{5, 0, 0}, level{10, 1, 0}, level{100, 1, 1}}) {
        inbox.messages.clear();
        ASSERT_NE(prepare("unit_square"), nullptr);
        session->options.verbosity = l.verbosity;
        // The second interior point of the first record moved onto the
        // first one.
        velkor_edge *edge = velkor_face_edge(face(), 0);
        // With three segments or more, first + 2 is still an interior point. With two it would be
        // the record's end, whose vertex comes from a class and not from the copied point.
        ASSERT_GE(edge->last - edge->first, 3);
        edge->points[edge->first + 2] = edge->points[edge->first + 1];
        ASSERT_EQ(velkor_triangulate_face_boundary(face()), 0);
        const d2d_triangulation *t = face()->surface_analysis->triangulation;
        ASSERT_EQ(t->rejected_count, 1);
        // Vertex 5 is the record's start, 6 its first interior point, 7 the
        // copy.
        EXPECT_EQ(t->rejected[0], 7);
        // The list holds the refused vertex followed by the vertex already at that place.
        EXPECT_EQ(t->rejected[1], 6);
        EXPECT_EQ(count_sent("  Rejected vertices @ 1 : 1 \n"), l.counts) << l.verbosity;
        EXPECT_EQ(count_sent("      7 with 6\n"), l.pairs) << l.verbosity;
        // The constrained edges to the refused vertex stay missing.
        EXPECT_GT(t->failed_edge_count, 0);
        EXPECT_EQ(count_sent("  Rejected edges @ 1 : "), l.counts) << l.verbosity;
        // At the highest level there is one such line per missing edge, so the count must agree
        // with failed_edge_count.
        EXPECT_EQ(count_sent(") with ("), l.pairs ? t->failed_edge_count : 0) << l.verbosity;
    }
}

TEST_F(surface_test, debug_writes_the_two_meshes_of_face_7_in_the_current_directory)
{
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    const std::string dir = ::testing::TempDir() + "velkor_surface_debug";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/t").c_str(), 0755);
    // The debug files go to t/ relative to the current directory, so both directories are made
    // first and the process moves there. mkdir also fails when a directory is left from an earlier
    // run, so this call is the one that is checked.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    ASSERT_NE(prepare("unit_square"), nullptr);
    // The number goes into the file names padded to five digits: 7 gives 00007.
    face()->number = 7;
    session->options.debug = 1;
    testing::internal::CaptureStdout();
    const int status = velkor_triangulate_face_boundary(face());
    testing::internal::GetCapturedStdout();
    std::ifstream uv("t/d2d.uv.00007.mesh"), xyz("t/d2d.xyz.00007.mesh");
    // Kept in a variable because the files are removed and the old directory restored before the
    // result is checked, so a failed expectation leaves neither behind.
    const bool written = uv.good() && xyz.good();
    std::remove("t/d2d.uv.00007.mesh");
    std::remove("t/d2d.xyz.00007.mesh");
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(written);
    session->options.debug = 0;
}

TEST_F(surface_test, building_again_replaces_the_triangulation_and_memory_failures_give_minus_5)
{
    ASSERT_NE(prepare("square_with_hole"), nullptr);
    velkor_face *f = face();
    const int64_t before = norvane_alloc_test_live_blocks();
    ASSERT_EQ(velkor_triangulate_face_boundary(f), 0);
    const int64_t once = norvane_alloc_test_live_blocks();
    ASSERT_EQ(velkor_triangulate_face_boundary(f), 0);
    // Equal counts after one and two builds mean the second adds no block beyond what it replaces.
    EXPECT_EQ(norvane_alloc_test_live_blocks(), once) << "the first triangulation is freed";
    velkor_surface_analysis_free(f->surface_analysis);
    f->surface_analysis = nullptr;
    EXPECT_EQ(norvane_alloc_test_live_blocks(), before);

    const int64_t met = nvtest::for_each_allocation_failure([&] {
        const int status = velkor_triangulate_face_boundary(f);
        norvane_alloc_test_fail_at(0, 0);  // no failure in the queries below
        EXPECT_TRUE(status == 0 || status == -5) << status;
        // The answers are checked only after success, because a failed build need not leave a
        // triangulation to query.
        if (status == 0) {
            EXPECT_EQ(inside(f, 0.5, 0.5), 0);
            EXPECT_EQ(inside(f, 0.1, 0.1), 1);
        }
        velkor_surface_analysis_free(f->surface_analysis);
        f->surface_analysis = nullptr;
        EXPECT_EQ(norvane_alloc_test_live_blocks(), before);
    });
    // A lower bound on the failures met, so that the test cannot pass by hardly injecting any.
    EXPECT_GT(met, 8);
}

}  // namespace
