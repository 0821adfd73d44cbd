// The output of the pre-processed model: face ids and their gaps, one edge
// per live record, coorientation of a merged twin, tags (cleared, first,
// composite), the re-cut of required discretizations with its ghosts and
// lost vertices, internal points, vertices (of the input's points and of
// the points the repairs made), wires, polygonal faces, and the
// failures of the build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/velkor_driver.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/output/velkor_output.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "norvane/tags.h"
#include "support/defect_models.h"
#include "support/test_util.h"
#include "support/velkor_output_fixture.h"

namespace {

// The fixture runs in three steps: import makes the model, the test changes its records by hand,
// and build turns the model into an output CAD that is read back through the library's getters.
// Records changed after build have no effect on out until build is called again.
struct output_test : nvtest::velkor_output_test {
    norvane_cad *out = nullptr;
    norvane_dcad *dout = nullptr;

    // Builds the output CAD (and the discrete CAD when asked).
    int build(bool with_dcad = false)
    {
        // Both pointers are cleared first, so a test that expects null after a failing build
        // cannot be looking at the result of an earlier one.
        out = nullptr;
        dout = nullptr;
        status = with_dcad ? velkor_build_output_cad(model, nullptr, &dout) : velkor_build_output_cad(model, &out, nullptr);
        // When the discrete CAD is asked for, the CAD output is passed as null and the CAD is
        // taken from dout afterwards. The tests can therefore read out in the same way in both
        // modes.
        if (dout) norvane_dcad_get_cad(dout, &out);
        return status;
    }
    bool line(const std::string &part) const { return sent(part); }
    int32_t new_corner(bool both_ends, const double *xyz);
};

// The index i is a position counted from 1, not a face id. Once face 3 has been removed from the
// box, position 3 holds the face whose id is 4.
norvane_cad_face *face_of(norvane_cad *cad, int32_t i)
{
    norvane_cad_face *face = nullptr;
    norvane_cad_get_face(cad, i, &face);
    return face;
}

// Positions count from 1 here, while the fixture's edge(f, e) counts faces and records from 0.
// Output edge 2 of face 1 is thus record edge(0, 1), as long as no earlier record of that face was
// dropped.
norvane_cad_edge *edge_of(norvane_cad_face *face, int32_t i)
{
    norvane_cad_edge *edge = nullptr;
    norvane_cad_face_get_edge(face, i, &edge);
    return edge;
}

// The getter comes in as a function pointer, so one helper counts faces, vertices, wires and
// polygonal faces. The start value of -1 can match no expected count if the getter writes nothing.
int32_t count(int (*get)(norvane_cad *, int32_t *), norvane_cad *cad)
{
    int32_t n = -1;
    get(cad, &n);
    return n;
}

int32_t edge_count(norvane_cad_face *face)
{
    int32_t n = -1;
    norvane_cad_face_get_edge_count(face, &n);
    return n;
}

// The library numbers original ids from 1 and the vector from 0, hence the i - 1. An edge without
// original ids gives an empty vector.
std::vector<int32_t> original_ids(norvane_cad_edge *edge)
{
    int32_t n = 0;
    norvane_cad_edge_get_original_id_count(edge, &n);
    std::vector<int32_t> ids(static_cast<size_t>(n));
    for (int32_t i = 1; i <= n; ++i) norvane_cad_edge_get_original_id(edge, i, &ids[static_cast<size_t>(i - 1)]);
    return ids;
}

// ---- Faces and edges ---------------------------------------------------------------------

TEST_F(output_test, face_ids_are_positions_and_keep_the_gaps_of_removed_faces)
{
    ASSERT_NE(import("box"), nullptr);
    // The fixture's index is zero-based, so face(2) is the input face with id 3. That is the id
    // left out of the expected list, while the faces after it keep their own ids.
    face(2)->flags |= VELKOR_FACE_REMOVED;
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(count(norvane_cad_get_face_count, out), 5);
    const int32_t expected[5] = {1, 2, 4, 5, 6};
    for (int32_t i = 1; i <= 5; ++i) {
        norvane_cad_face *f = face_of(out, i);
        // The start values differ from the expected ones, for instance has_range starts at 1 where
        // 0 is wanted. A getter that writes nothing then fails the test instead of passing it by
        // chance.
        int32_t id = 0, n = 0, original = 0, has_range = 1;
        norvane_cad_face_get_id(f, &id);
        EXPECT_EQ(id, expected[i - 1]);
        // The original id is the input face's; range and periodicity are
        // cleared.
        norvane_cad_face_get_original_id_count(f, &n);
        ASSERT_EQ(n, 1);
        norvane_cad_face_get_original_id(f, 1, &original);
        EXPECT_EQ(original, expected[i - 1]);
        norvane_cad_face_has_surface_parametric_range(f, &has_range);
        EXPECT_EQ(has_range, 0);
        int32_t up = 1, vp = 1;
        double pu = 1, pv = 1;
        norvane_cad_face_get_surface_periodicity(f, &up, &vp, &pu, &pv);
        EXPECT_EQ(up + vp, 0);
        EXPECT_EQ(edge_count(f), 4);
    }
}

TEST_F(output_test, one_polyline_edge_per_live_record_of_two_points_or_more)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    // A record cut to one valid point, and a removed one, give no edge.
    edge(0, 1)->last = edge(0, 1)->first;
    edge(0, 3)->flags |= VELKOR_EDGE_REMOVED;
    ASSERT_EQ(build(), 0);
    norvane_cad_face *f = face_of(out, 1);
    ASSERT_EQ(edge_count(f), 2);
    // The surviving records are 0 and 2, and they become output edges 1 and 2 without a gap. The
    // input edge behind output edge i is therefore 2 * i - 1, which gives 1 for i = 1 and 3 for i
    // = 2.
    const velkor_edge *records[2] = {edge(0, 0), edge(0, 2)};
    for (int32_t i = 1; i <= 2; ++i) {
        const velkor_edge *record = records[i - 1];
        norvane_cad_edge *e = edge_of(f, i);
        int32_t n = 0, id = 0;
        const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
        ASSERT_EQ(norvane_cad_edge_get_support_vertices(e, &n, &t, &uv, &xyz), 0);
        // The polyline is the record's, bitwise.
        ASSERT_EQ(n, record->last - record->first + 1);
        for (int32_t k = 0; k < n; ++k) {
            // A record's valid points run from first to last, both included, and need not start at
            // index 0. Output vertex k is point first + k, and a record with last equal to first
            // has a single point, too few for an edge.
            const velkor_point &p = record->points[record->first + k];
            EXPECT_EQ(uv[2 * k], p.uv[0]);
            EXPECT_EQ(uv[2 * k + 1], p.uv[1]);
            EXPECT_EQ(xyz[3 * k + 2], p.xyz[2]);
        }
        norvane_cad_edge_get_id(e, &id);
        EXPECT_EQ(id, velkor_curve_class_of(model, record->curve_id)->id);
        // Original ids are the input edge's; the original geometry is the
        // input edge, not a clone of the pre-processor's.
        EXPECT_EQ(original_ids(e), (std::vector<int32_t>{2 * i - 1}));
        norvane_cad_edge *original = nullptr;
        double original_t = 0, range[2];
        ASSERT_EQ(norvane_cad_edge_get_original_geometry(e, 0.0, &original, &original_t, range), 0);
        EXPECT_EQ(original, edge_of(face_of(session->cad, 1), 2 * i - 1));
        int32_t internal = 1, co = 0;
        norvane_cad_edge_query_property(e, NORVANE_CAD_EDGE_PROPERTY_INTERNAL, &internal);
        EXPECT_EQ(internal, 0);
        norvane_cad_edge_get_coorientation(e, &co);
        EXPECT_EQ(co, 1);
    }
}

// Every output edge's id, coorientation, orientation, degeneracy,
// properties, extremities with their tags, tag, original ids, range and
// polyline, face by face.
std::vector<double> edge_contents(norvane_cad *cad)
{
    // Everything is flattened into one list of doubles in a fixed order, so two builds can be
    // compared with a single ==. A double holds each int32_t exactly, so nothing is lost for ids
    // and flags. The comparison is exact and allows no rounding difference between builds.
    std::vector<double> all;
    for (int32_t i = 1; i <= count(norvane_cad_get_face_count, cad); ++i) {
        norvane_cad_face *f = face_of(cad, i);
        for (int32_t j = 1; j <= edge_count(f); ++j) {
            norvane_cad_edge *e = edge_of(f, j);
            int32_t n = 0, id = 0, coorientation = 0, orientation = 0, degenerated = 0, tag = 0, originals = 0;
            int32_t ends[2] = {0, 0}, uv_ends[2] = {0, 0}, end_tags[2] = {0, 0}, required_ends[2] = {0, 0};
            double range[2] = {0.0, 0.0};
            const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
            norvane_cad_edge_get_id(e, &id);
            norvane_cad_edge_get_coorientation(e, &coorientation);
            norvane_cad_edge_get_orientation(e, &orientation);
            norvane_cad_edge_get_degenerated(e, &degenerated);
            norvane_cad_edge_get_tag(e, &tag);
            norvane_cad_edge_get_extremities(e, &ends[0], &ends[1]);
            norvane_cad_edge_get_uv_extremities(e, &uv_ends[0], &uv_ends[1]);
            norvane_cad_edge_get_extremities_tag(e, &end_tags[0], &end_tags[1]);
            norvane_cad_edge_get_extremities_required_property(e, &required_ends[0], &required_ends[1]);
            norvane_cad_edge_get_range(e, &range[0], &range[1]);
            norvane_cad_edge_get_support_vertices(e, &n, &t, &uv, &xyz);
            all.insert(all.end(), {static_cast<double>(i), static_cast<double>(id),
                                   static_cast<double>(coorientation), static_cast<double>(orientation),
                                   static_cast<double>(degenerated), static_cast<double>(tag), range[0], range[1]});
            for (const int32_t *pair : {ends, uv_ends, end_tags, required_ends})
                all.insert(all.end(), {static_cast<double>(pair[0]), static_cast<double>(pair[1])});
            // Each property is queried alone and takes its own place in the list, so a difference
            // in one cannot be hidden by another that is set.
            for (int32_t property : {NORVANE_CAD_EDGE_PROPERTY_INTERNAL, NORVANE_CAD_EDGE_PROPERTY_REQUIRED,
                                     NORVANE_CAD_EDGE_PROPERTY_REQUIRED_2, NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP}) {
                int32_t set = 0;
                norvane_cad_edge_query_property(e, property, &set);
                all.push_back(set);
            }
            norvane_cad_edge_get_original_id_count(e, &originals);
            for (int32_t k = 1; k <= originals; ++k) {
                int32_t original = 0;
                norvane_cad_edge_get_original_id(e, k, &original);
                all.push_back(original);
            }
            // The support arrays are interleaved: n parameters, 2 * n values for (u, v) and 3 * n
            // for the 3D points. They are copied here because the pointers belong to the CAD,
            // which callers delete before they compare.
            all.insert(all.end(), t, t + n);
            all.insert(all.end(), uv, uv + 2 * n);
            all.insert(all.end(), xyz, xyz + 3 * n);
        }
    }
    return all;
}

TEST_F(output_test, the_edges_are_the_same_on_one_and_on_several_threads)
{
    for (const char *name : {"box", "cylinder"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(import(name), nullptr);
        std::vector<double> contents[2];
        const int32_t threads[2] = {1, 4};
        // Both builds run on the same imported model. Equal contents thus also need the first
        // build to leave the model in a state from which the second produces the same edges.
        for (int k = 0; k < 2; ++k) {
            session->thread_count = threads[k];
            ASSERT_EQ(build(), 0);
            contents[k] = edge_contents(out);
            // Two empty lists would compare equal, so this makes sure that there was something to
            // compare.
            EXPECT_GT(contents[k].size(), 0u);
            norvane_cad_delete(out);
            out = nullptr;
        }
        session->thread_count = 0;
        EXPECT_EQ(contents[0], contents[1]);
    }
}

TEST_F(output_test, a_closing_edge_stands_for_no_input_edge)
{
    ASSERT_NE(import("unit_square"), nullptr);
    edge(0, 0)->flags |= VELKOR_EDGE_CLOSING;
    ASSERT_EQ(build(), 0);
    // Edge 1 comes from the marked record and edge 2 from an ordinary one. Looking at both shows
    // that the flag changes the original geometry of its own record and leaves the neighbour
    // alone.
    for (int32_t i : {1, 2}) {
        norvane_cad_edge *e = edge_of(face_of(out, 1), i), *original = nullptr;
        double t = 0, range[2];
        ASSERT_EQ(norvane_cad_edge_get_original_geometry(e, 0.5, &original, &t, range), 0);
        // Its own geometry for the closing edge, the input edge for the other.
        EXPECT_EQ(original, i == 1 ? e : edge_of(face_of(session->cad, 1), 2));
    }
}

TEST_F(output_test, loop_ends_of_one_face_share_their_uv_and_vertex_ids)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    ASSERT_EQ(build(), 0);
    norvane_cad_face *f = face_of(out, 1);
    ASSERT_EQ(edge_count(f), 4);
    for (int32_t i = 1; i <= 4; ++i) {
        // The arrays b and ub belong to the next edge around the loop. The index i % 4 + 1 gives
        // 2, 3 and 4 for i = 1, 2 and 3, and wraps to 1 for i = 4, so the closing corner is
        // checked as well.
        int32_t a[2], b[2], ua[2], ub[2];
        norvane_cad_edge_get_extremities(edge_of(f, i), &a[0], &a[1]);
        norvane_cad_edge_get_extremities(edge_of(f, i % 4 + 1), &b[0], &b[1]);
        norvane_cad_edge_get_uv_extremities(edge_of(f, i), &ua[0], &ua[1]);
        norvane_cad_edge_get_uv_extremities(edge_of(f, i % 4 + 1), &ub[0], &ub[1]);
        EXPECT_EQ(a[1], b[0]);
        EXPECT_EQ(ua[1], ub[0]);
        // The vertex of each extremity is the input's corner, with its uid.
        norvane_cad_vertex *v = nullptr;
        // This lookup goes by point id, the same number the edge extremities hold. The helpers
        // that walk over all vertices use norvane_cad_get_vertex_by_index instead, which counts
        // positions from 1.
        ASSERT_EQ(norvane_cad_get_vertex(out, a[1], &v), 0);
        ASSERT_NE(v, nullptr);
        int32_t uid = 0;
        norvane_cad_vertex_get_uid(v, &uid);
        // Edge i ends at corner i % 4 + 1: edge 1 ends at the corner with uid 2, and edge 4
        // returns to the one with uid 1.
        EXPECT_EQ(uid, i % 4 + 1);
    }
    // Four edges have eight ends, and the count of four shows that ends meeting at a corner share
    // one vertex.
    EXPECT_EQ(count(norvane_cad_get_vertex_count, out), 4);
}

// The (u, v) and 3D point of an output handle's end (0 start, 1 end).
void handle_end(norvane_cad_edge *e, int end, double uv[2], double xyz[3])
{
    int32_t n = 0;
    const double *t = nullptr, *u = nullptr, *x = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(e, &n, &t, &u, &x), 0);
    // With five vertices, end 1 gives k = 4, so (u, v) is read from u[8] and u[9] and the 3D point
    // from x[12] to x[14]. The helper returns void because a fatal gtest assertion needs that.
    const int32_t k = end == 0 ? 0 : n - 1;
    for (int c = 0; c < 2; ++c) uv[c] = u[2 * k + c];
    for (int c = 0; c < 3; ++c) xyz[c] = x[3 * k + c];
}

// Two record ends of one uv-point class left a hair apart (a loop gap the
// joins closed without moving the ends) are written at one point: the
// handles meeting there end at one (u, v) and one 3D point.
TEST_F(output_test, the_ends_of_one_uv_point_class_a_gap_apart_are_written_at_one_point)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    velkor_edge *first = edge(0, 0), *second = edge(0, 1);
    // The test rests on this precondition: both ends already belong to one uv-point class before
    // the coordinates are pulled apart. Without it, the output would have no reason to bring them
    // together.
    ASSERT_EQ(velkor_uv_point_class_of(face(0), first->end_uv_id), velkor_uv_point_class_of(face(0), second->start_uv_id));
    // The gap is scaled by the face's extent in (u, v), so it stays equally small whatever the
    // parametrisation. Only the end of the first record moves, and the test asks that the two
    // handles agree, not which of the two points is chosen.
    const double gap = 3e-7 * face(0)->uv_size;
    first->points[first->last].uv[0] += gap;
    first->points[first->last].uv[1] -= gap;
    first->points[first->last].xyz[2] += gap;
    ASSERT_EQ(build(), 0);
    norvane_cad_face *f = face_of(out, 1);
    ASSERT_EQ(edge_count(f), 4);
    for (int32_t i = 1; i <= 4; ++i) {
        double a_uv[2], a_xyz[3], b_uv[2], b_xyz[3];
        handle_end(edge_of(f, i), 1, a_uv, a_xyz);
        handle_end(edge_of(f, i % 4 + 1), 0, b_uv, b_xyz);
        for (int c = 0; c < 2; ++c) EXPECT_EQ(a_uv[c], b_uv[c]) << "corner " << i;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(a_xyz[c], b_xyz[c]) << "corner " << i;
    }
    // The inner points stay the record's.
    int32_t n = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    ASSERT_EQ(norvane_cad_edge_get_support_vertices(edge_of(f, 1), &n, &t, &uv, &xyz), 0);
    ASSERT_EQ(n, first->last - first->first + 1);
    // The loop covers vertices 1 to n - 2 only, since the two ends may have been replaced by the
    // point of their class.
    for (int32_t k = 1; k < n - 1; ++k) EXPECT_EQ(uv[2 * k], first->points[first->first + k].uv[0]);
}

// An end farther from its class's point than any join closes (a class whose
// members lie apart, as a period apart) keeps its own point.
TEST_F(output_test, an_end_far_from_its_uv_point_class_point_keeps_its_own_point)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    velkor_edge *first = edge(0, 0), *second = edge(0, 1);
    // Five percent of the face's size is far above the 3e-7 used for a loop gap in the test
    // before. The two tests hold the limit for moving an end between those values, so a change of
    // that limit has to stay inside them.
    const double shift = 0.05 * face(0)->uv_size;
    second->points[second->first].uv[1] += shift;
    // The moved position is copied before the build, so the comparison does not depend on what the
    // build does to the record.
    const double moved[2] = {second->points[second->first].uv[0], second->points[second->first].uv[1]};
    ASSERT_EQ(velkor_uv_point_class_of(face(0), first->end_uv_id), velkor_uv_point_class_of(face(0), second->start_uv_id));
    ASSERT_EQ(build(), 0);
    double uv[2], xyz[3];
    handle_end(edge_of(face_of(out, 1), 2), 0, uv, xyz);
    EXPECT_EQ(uv[0], moved[0]);
    EXPECT_EQ(uv[1], moved[1]);
}

// The largest uid or id of a model's vertices.
int32_t largest_vertex_uid(norvane_cad *cad)
{
    // Both the uid and the id of each vertex are taken into account, so a fresh uid that exceeds
    // this value collides with neither. A model without vertices gives 0.
    int32_t largest = 0;
    for (int32_t i = 1; i <= count(norvane_cad_get_vertex_count, cad); ++i) {
        norvane_cad_vertex *v = nullptr;
        int32_t uid = 0, id = 0;
        norvane_cad_get_vertex_by_index(cad, i, &v);
        norvane_cad_vertex_get_uid(v, &uid);
        norvane_cad_vertex_get_id(v, &id);
        largest = std::max(largest, std::max(uid, id));
    }
    return largest;
}

// A multiset keeps repeated uids. Tests can then compare two models uid for uid, or prove that all
// uids differ by checking that a plain set of them has the same size.
std::multiset<int32_t> vertex_uids(norvane_cad *cad)
{
    std::multiset<int32_t> uids;
    for (int32_t i = 1; i <= count(norvane_cad_get_vertex_count, cad); ++i) {
        norvane_cad_vertex *v = nullptr;
        int32_t uid = 0;
        norvane_cad_get_vertex_by_index(cad, i, &v);
        norvane_cad_vertex_get_uid(v, &uid);
        uids.insert(uid);
    }
    return uids;
}

// The corner of the unit square where record 4 ends and record 1 starts
// becomes a point the repairs made: a class of its own, with no input point,
// for both ends (or for the start of record 1 only), optionally moved to
// `xyz`.  The class id.
int32_t output_test::new_corner(bool both_ends, const double *xyz)
{
    velkor_edge *first = edge(0, 0), *last = edge(0, 3);
    // The new class is attached by overwriting the point ids held by the records. The old class is
    // left in the model and merely ends fewer records: none when both_ends is true, and still the
    // end of record 4 when it is false.
    const int32_t k = velkor_new_point_class(model, first);
    first->start_point_id = k;
    if (both_ends) last->end_point_id = k;
    // With a null xyz the records keep their coordinates, so the new class lies exactly on the
    // input corner. With a position, both ends have to move together because one class has one
    // vertex. The (u, v) values and the inner points are left as they were.
    if (xyz)
        for (int c = 0; c < 3; ++c) {
            first->points[first->first].xyz[c] = xyz[c];
            if (both_ends) last->points[last->last].xyz[c] = xyz[c];
        }
    return k;
}

TEST_F(output_test, a_point_the_repairs_made_gets_one_vertex_at_its_place_with_a_fresh_uid)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    // The place has to differ from that of the input vertices. On a corner that no other class
    // stands for, the new point would take over the input's uid, as the next test shows, and not
    // receive a fresh one.
    const double away[3] = {0.25, 0.5, 1.0};
    const int32_t k = new_corner(true, away);
    ASSERT_GT(k, 0);
    ASSERT_EQ(build(), 0);
    // Every extremity has its vertex; the new point's one vertex, met at two
    // ends, is where the records put it, above every uid of the input.
    for (int32_t i = 1; i <= 4; ++i) {
        int32_t a = 0, b = 0;
        norvane_cad_edge_get_extremities(edge_of(face_of(out, 1), i), &a, &b);
        for (int32_t p : {a, b}) {
            norvane_cad_vertex *v = nullptr;
            norvane_cad_get_vertex(out, p, &v);
            EXPECT_NE(v, nullptr) << p;
        }
    }
    norvane_cad_vertex *v = nullptr;
    ASSERT_EQ(norvane_cad_get_vertex(out, k, &v), 0);
    ASSERT_NE(v, nullptr);
    double xyz[3];
    int32_t uid = 0;
    norvane_cad_vertex_get_coordinates(v, xyz);
    norvane_cad_vertex_get_uid(v, &uid);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(xyz[c], away[c]);
    EXPECT_GT(uid, largest_vertex_uid(session->cad));
    // The total stays at four: three untouched corners and the new point. The old corner class no
    // longer ends a record, so it gets no vertex.
    EXPECT_EQ(count(norvane_cad_get_vertex_count, out), 4);
    const std::multiset<int32_t> uids = vertex_uids(out);
    EXPECT_EQ(std::set<int32_t>(uids.begin(), uids.end()).size(), uids.size());
}

TEST_F(output_test, a_point_the_repairs_made_at_an_input_vertex_stands_for_it_when_no_other_vertex_does)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    // The old class id has to be read before new_corner overwrites the record's start id. The map
    // from point classes to input points is then asked for the corner with it, since the new class
    // has no input point.
    const int32_t old_class = velkor_point_class_of(model, edge(0, 0)->start_point_id)->id;
    int32_t corner = 0;
    ASSERT_TRUE(int_map_find(model->point_original_ids, old_class, &corner));
    const int32_t k = new_corner(true, nullptr);
    ASSERT_EQ(build(), 0);
    // The corner's own class ends no record any more: its place, and its
    // uid, go to the new point.
    norvane_cad_vertex *v = nullptr, *input = nullptr;
    ASSERT_EQ(norvane_cad_get_vertex(out, k, &v), 0);
    ASSERT_NE(v, nullptr);
    norvane_cad_get_vertex(session->cad, corner, &input);
    ASSERT_NE(input, nullptr);
    // The two start values differ, so the comparison below fails if neither getter writes.
    int32_t uid = 0, input_uid = -1;
    norvane_cad_vertex_get_uid(v, &uid);
    norvane_cad_vertex_get_uid(input, &input_uid);
    EXPECT_EQ(uid, input_uid);
    // Comparing the whole multisets shows that the corner's uid was handed over, neither lost nor
    // used twice, and that the other three corners kept theirs.
    EXPECT_EQ(vertex_uids(out), vertex_uids(session->cad));
}

TEST_F(output_test, a_point_the_repairs_made_at_a_vertex_still_output_keeps_its_fresh_uid)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    // With false, only the start of record 1 gets the new class. Two classes then lie at the same
    // coordinates, and both end a record.
    const int32_t k = new_corner(false, nullptr);
    ASSERT_EQ(build(), 0);
    // Record 4 still ends at the corner's own class: two vertices at one
    // place, the input's uid on the one that stands for the input vertex.
    norvane_cad_vertex *v = nullptr;
    ASSERT_EQ(norvane_cad_get_vertex(out, k, &v), 0);
    ASSERT_NE(v, nullptr);
    int32_t uid = 0;
    norvane_cad_vertex_get_uid(v, &uid);
    EXPECT_GT(uid, largest_vertex_uid(session->cad));
    // The four input corners are all still in use and the new point comes on top, which makes
    // five. Equal coordinates alone do not merge vertices.
    EXPECT_EQ(count(norvane_cad_get_vertex_count, out), 5);
    const std::multiset<int32_t> uids = vertex_uids(out);
    EXPECT_EQ(std::set<int32_t>(uids.begin(), uids.end()).size(), uids.size());
}

TEST_F(output_test, no_vertex_for_a_new_point_when_the_input_topology_is_discarded)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    new_corner(true, nullptr);
    // The flag is set after the new point was made, so the test shows that it suppresses vertices
    // for repair points as well as for the input's own.
    session->topology_flags |= VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(count(norvane_cad_get_vertex_count, out), 0);
}

TEST_F(output_test, the_reversed_twin_of_a_merged_curve_gets_coorientation_minus_one)
{
    ASSERT_NE(import("two_squares"), nullptr);
    // Edge 2: record 2 of face 1 (upwards) and record 4 of face 2
    // (downwards); their classes merged by hand, the ends crosswise.
    velkor_edge *up = edge(0, 1), *down = edge(1, 3);
    // Merging the curves does not by itself say which ends coincide, so the point classes are
    // merged separately. The records run in opposite directions, so the start of one has to be
    // paired with the end of the other.
    ASSERT_GT(velkor_merge_curve_classes(model, up->curve_id, down->curve_id), 0);
    ASSERT_GE(velkor_merge_point_classes(model, up->start_point_id, down->end_point_id), 0);
    ASSERT_GE(velkor_merge_point_classes(model, up->end_point_id, down->start_point_id), 0);
    // The same edges when the coorientations and the shared parametrisations
    // are found ahead on several threads.
    std::vector<double> contents[2];
    const int32_t threads[2] = {1, 4};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(threads[k]);
        session->thread_count = threads[k];
        ASSERT_EQ(build(), 0);
        // Record edge(0, 1) is output edge 2 of face 1, and record edge(1, 3) is output edge 4 of
        // face 2. The handles have to be fetched anew in each round because the CAD is deleted at
        // the end of it.
        norvane_cad_edge *first = edge_of(face_of(out, 1), 2), *second = edge_of(face_of(out, 2), 4);
        int32_t id1 = 0, id2 = 0, co1 = 0, co2 = 0, e1[2], e2[2];
        norvane_cad_edge_get_id(first, &id1);
        norvane_cad_edge_get_id(second, &id2);
        EXPECT_EQ(id1, id2);
        norvane_cad_edge_get_coorientation(first, &co1);
        norvane_cad_edge_get_coorientation(second, &co2);
        // For values of 1 and -1, a product of -1 means exactly one of each, without saying yet
        // which handle is the reversed one.
        EXPECT_EQ(co1 * co2, -1);
        const int32_t representative = velkor_curve_class_of(model, up->curve_id)->id;
        // The direction is set by the record whose curve id is that of the merged class. If the
        // merge kept the id of up, co1 has to be 1 and co2 -1; if it kept that of down, it is the
        // other way round. The test accepts either choice of representative.
        EXPECT_EQ(representative == up->curve_id ? co1 : co2, 1);
        norvane_cad_edge_get_extremities(first, &e1[0], &e1[1]);
        norvane_cad_edge_get_extremities(second, &e2[0], &e2[1]);
        EXPECT_EQ(e1[0], e2[1]);
        EXPECT_EQ(e1[1], e2[0]);
        contents[k] = edge_contents(out);
        norvane_cad_delete(out);
        out = nullptr;
    }
    session->thread_count = 0;
    EXPECT_EQ(contents[0], contents[1]);
}

TEST_F(output_test, internal_points_become_face_points_of_their_point_class)
{
    ASSERT_NE(import("square_with_points"), nullptr);
    ASSERT_EQ(build(), 0);
    norvane_cad_face *f = face_of(out, 1);
    int32_t points = 0;
    norvane_cad_face_get_point_count(f, &points);
    ASSERT_EQ(points, 2);
    for (int32_t k = 1; k <= 2; ++k) {
        norvane_cad_point *p = nullptr;
        norvane_cad_face_get_point(f, k, &p);
        // Internal points are stored in the face's record list after its four boundary records, so
        // point k is record 3 + k: index 4 for the first and 5 for the second. Such a record is
        // read through its start point and its points[0].
        const velkor_edge *record = edge(0, 3 + k);
        int32_t id = 0, tag = 0;
        double uv[2];
        norvane_cad_point_get_id(p, &id);
        norvane_cad_point_get_uv(p, uv);
        norvane_cad_point_get_tag(p, &tag);
        EXPECT_EQ(id, velkor_point_class_of(model, record->start_point_id)->id);
        EXPECT_EQ(uv[0], record->points[0].uv[0]);
        EXPECT_EQ(uv[1], record->points[0].uv[1]);
        EXPECT_EQ(tag, 4 + k);  // the input point's tag
        norvane_cad_vertex *v = nullptr;
        norvane_cad_get_vertex(out, id, &v);
        EXPECT_NE(v, nullptr);
    }
}

TEST_F(output_test, no_vertex_when_the_input_topology_is_discarded)
{
    ASSERT_NE(import("box"), nullptr);
    session->topology_flags |= VELKOR_TOPO_DISCARD_INPUT_TOPOLOGY;
    ASSERT_EQ(build(), 0);
    EXPECT_EQ(count(norvane_cad_get_vertex_count, out), 0);
    int32_t a = 0, b = 0;
    norvane_cad_edge_get_extremities(edge_of(face_of(out, 1), 1), &a, &b);
    // The extremity still carries its point class id although no vertex exists for it. Code that
    // looks the vertex up from an extremity has to expect none in this mode.
    EXPECT_EQ(a, velkor_point_class_of(model, edge(0, 0)->start_point_id)->id);
    EXPECT_NE(a, 0);
}

TEST_F(output_test, properties_follow_the_record_and_the_required_entities_option)
{
    // The square is made by hand here because the properties have to be on the input edges before
    // import reads them into the records. The same CAD is then imported once for each value of the
    // option.
    norvane_cad *cad = nvtest::make_unit_square(context);
    norvane_cad_face *host = face_of(cad, 1);
    norvane_cad_edge_set_property(edge_of(host, 1), NORVANE_CAD_EDGE_PROPERTY_REQUIRED |
                                                        NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP);
    norvane_cad_edge_set_property(edge_of(host, 2), NORVANE_CAD_EDGE_PROPERTY_REQUIRED_2);
    norvane_cad_edge_set_extremities_required_property(edge_of(host, 3), 1, 0);
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear);
        ASSERT_EQ(velkor_set_option(session, "required_entities", clear ? "clear" : "respect"), 0);
        ASSERT_NE(import(cad), nullptr);
        // The flags are changed after the import and on zero-based records: record 3 is output
        // edge 4 and record 1 is output edge 2. Each round imports again, so the changes have to
        // be made again.
        edge(0, 3)->flags &= ~VELKOR_EDGE_BOUNDARY;  // an internal curve
        edge(0, 1)->flags |= VELKOR_EDGE_DEGENERATED;
        ASSERT_EQ(build(), 0);
        norvane_cad_face *f = face_of(out, 1);
        auto has = [&](int32_t i, int32_t property) {
            int32_t set = 0;
            norvane_cad_edge_query_property(edge_of(f, i), property, &set);
            return set;
        };
        EXPECT_EQ(has(1, NORVANE_CAD_EDGE_PROPERTY_REQUIRED), clear ? 0 : 1);
        EXPECT_EQ(has(2, NORVANE_CAD_EDGE_PROPERTY_REQUIRED_2), clear ? 0 : 1);
        // Clearing the required entities removes only the two required properties. The size map
        // property expected here, and the required start of edge 3 checked below, survive in both
        // rounds.
        EXPECT_EQ(has(1, NORVANE_CAD_EDGE_PROPERTY_IGNORE_SIZEMAP), 1);
        EXPECT_EQ(has(4, NORVANE_CAD_EDGE_PROPERTY_INTERNAL), 1);
        EXPECT_EQ(has(3, NORVANE_CAD_EDGE_PROPERTY_INTERNAL), 0);
        int32_t degenerated = 0, start = 0, end = 1;
        norvane_cad_edge_get_degenerated(edge_of(f, 2), &degenerated);
        EXPECT_EQ(degenerated, 1);
        norvane_cad_edge_get_extremities_required_property(edge_of(f, 3), &start, &end);
        EXPECT_EQ(start, 1);
        EXPECT_EQ(end, 0);
    }
}

TEST_F(output_test, a_record_the_core_refuses_as_an_edge_fails_the_output_with_minus_one)
{
    ASSERT_NE(import(nvtest::make_zero_length_edge_square(context)), nullptr);
    // The error line, on one thread as on several.
    for (int32_t threads : {1, 4}) {
        // Old messages are dropped first, otherwise the error line of the first round would
        // satisfy the check of the second.
        inbox.messages.clear();
        session->thread_count = threads;
        EXPECT_EQ(build(), -1);
        EXPECT_EQ(out, nullptr);
        EXPECT_TRUE(line("cannot become an edge"));
    }
    session->thread_count = 0;
}

// ---- Tags ----------------------------------------------------------------------------------------

struct tag_case {
    const char *name;
    const char *tags;        // the `tags` option
    bool composite;          // create / propagate tags on
    // The value is compared only in the first-tag case. The cleared case checks against 0
    // directly, and the composite case examines the base tags instead, because the number given to
    // a composite is chosen by the tag system.
    int32_t face_tag;        // expected tag of face 3, which absorbed face 4
    bool composite_of_3_4;   // face 3's tag is the composite of {3, 4}
};

class output_tags : public output_test, public ::testing::WithParamInterface<tag_case> {};

TEST_P(output_tags, of_an_absorbing_face_and_a_merged_curve)
{
    const tag_case &c = GetParam();
    ASSERT_EQ(velkor_set_option(session, "tags", c.tags), 0);
    // Both flags have to go for the collision to be settled by picking one of the existing tags.
    // They are removed before the import, in the same place as the other options.
    if (!c.composite)
        session->options.entity_flags &= ~(VELKOR_ENTITY_CREATE_TAG_ON_COLLISION | VELKOR_ENTITY_PROPAGATE_TAG_ON_COLLAPSE);
    ASSERT_NE(import("box"), nullptr);
    // Face 3 (tag 3) absorbed face 4 (tag 4) as a duplicate.
    face(3)->flags |= VELKOR_FACE_REMOVED;
    face(2)->absorbed_faces = int_array_new(2);
    ASSERT_NE(face(2)->absorbed_faces, nullptr);
    // Absorbed faces are listed by id, so the entry is 4 although the face was reached as face(3)
    // just above. The list and the removed flag together imitate what merging a duplicate leaves
    // behind.
    int_array_append(face(2)->absorbed_faces, 4);
    // Two records of different edges (tags 1 and 5) merged into one curve.
    ASSERT_GT(velkor_merge_curve_classes(model, edge(0, 0)->curve_id, edge(2, 0)->curve_id), 0);
    int32_t tag1 = 0, tag2 = 0;
    norvane_cad_edge_get_tag(edge(0, 0)->cad_edge, &tag1);
    norvane_cad_edge_get_tag(edge(2, 0)->cad_edge, &tag2);
    ASSERT_NE(tag1, tag2);
    ASSERT_EQ(build(), 0);
    norvane_tag_system *system = nullptr;
    norvane_cad_get_tag_system(out, &system);
    // Whether a tag system exists depends on the two collision flags and not on the tags option.
    // The cleared case keeps the flags, so it has a system even though its tags all come out as 0.
    EXPECT_EQ(system != nullptr, c.composite);
    int32_t face_tag = -1, edge_tag_a = -1, edge_tag_b = -1, ends[2] = {-1, -1};
    // Position 3 is still face 3, since the removed face 4 came after it and shifts only the
    // positions behind it.
    norvane_cad_face_get_tag(face_of(out, 3), &face_tag);
    norvane_cad_edge_get_tag(edge_of(face_of(out, 1), 1), &edge_tag_a);
    norvane_cad_edge_get_tag(edge_of(face_of(out, 3), 1), &edge_tag_b);
    norvane_cad_edge_get_extremities_tag(edge_of(face_of(out, 1), 1), &ends[0], &ends[1]);
    EXPECT_EQ(edge_tag_a, edge_tag_b);  // one tag per curve class
    if (std::string(c.tags) == "clear") {
        EXPECT_EQ(face_tag, 0);
        EXPECT_EQ(edge_tag_a, 0);
        EXPECT_EQ(ends[0] + ends[1], 0);
        return;
    }
    int32_t point_a = 0, point_b = 0;
    norvane_cad_edge_get_extremities_tag(edge(0, 0)->cad_edge, &point_a, &point_b);
    EXPECT_EQ(ends[0], point_a);  // one input vertex: its own tag
    if (!c.composite_of_3_4) {
        // Among the candidates 3 and 4 the face takes 4, although its own tag is 3. For the curve,
        // the expected value is the first tag if it is even, else the second if that is even, else
        // the first again; with 1 and 5, both odd, that gives 1.
        EXPECT_EQ(face_tag, c.face_tag);
        // The even tag comes first.
        EXPECT_EQ(edge_tag_a, tag1 % 2 == 0 ? tag1 : (tag2 % 2 == 0 ? tag2 : tag1));
        return;
    }
    int32_t composite = 0, bases = 0;
    norvane_tag_system_is_composite_tag(system, face_tag, &composite);
    EXPECT_EQ(composite, 1);
    norvane_tag_system_get_base_tag_count(system, face_tag, &bases);
    ASSERT_EQ(bases, 2);
    // The array has room for two tags, which is why the count is asserted and not just expected
    // before it is filled.
    int32_t base[2];
    norvane_tag_system_get_base_tags(system, face_tag, base);
    EXPECT_EQ(base[0], 3);
    EXPECT_EQ(base[1], 4);
}

INSTANTIATE_TEST_SUITE_P(options, output_tags,
                         ::testing::Values(tag_case{"cleared", "clear", true, 0, false},
                                           tag_case{"first_tag", "respect", false, 4, false},
                                           tag_case{"composite", "respect", true, 0, true}),
                         [](const ::testing::TestParamInfo<tag_case> &info) { return std::string(info.param.name); });

TEST_F(output_test, wires_keep_their_curve_and_take_class_ids)
{
    ASSERT_NE(import("wires"), nullptr);
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(count(norvane_cad_get_wire_count, out), 3);
    for (int32_t w = 1; w <= 3; ++w) {
        norvane_cad_wire *wire = nullptr;
        norvane_cad_get_wire(out, w, &wire);
        // Wires are numbered from 1 in the CAD and from 0 in the model. All three wires are kept
        // here, so output wire w corresponds both to record w - 1 and to input wire w.
        const velkor_wire *record = velkor_model_wire(model, w - 1);
        int32_t id = 0, tag = 0, n = 0, original = 0, ends[2];
        norvane_cad_wire_get_id(wire, &id);
        EXPECT_EQ(id, velkor_curve_class_of(model, record->curve_id)->id);
        norvane_cad_wire_get_tag(wire, &tag);
        EXPECT_EQ(tag, w);
        norvane_cad_wire_get_original_id_count(wire, &n);
        ASSERT_EQ(n, 1);
        norvane_cad_wire_get_original_id(wire, 1, &original);
        EXPECT_EQ(original, w);
        norvane_cad_wire_get_extremities(wire, &ends[0], &ends[1]);
        EXPECT_EQ(ends[0], velkor_point_class_of(model, record->start_point_id)->id);
        double a[3], b[3];
        // The output curve is evaluated at one parameter and compared exactly with the input's,
        // which shows that the wire still uses the input's curve with its parametrisation and not
        // an approximation.
        norvane_cad_wire_curve(wire, 0.5, a, nullptr, nullptr);
        norvane_cad_wire *host = nullptr;
        norvane_cad_get_wire(session->cad, w, &host);
        norvane_cad_wire_curve(host, 0.5, b, nullptr, nullptr);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(a[k], b[k]);
    }
}

// ---- Polygonal faces ------------------------------------------------------------------------------

TEST_F(output_test, polygonal_faces_get_fresh_ids_shared_by_shared_sides)
{
    ASSERT_EQ(velkor_set_option(session, "tags", "clear"), 0);  // polygonal faces keep theirs
    ASSERT_NE(import("polygonal"), nullptr);
    ASSERT_EQ(model->curve_class_count, 0);
    ASSERT_EQ(build(), 0);
    ASSERT_EQ(count(norvane_cad_get_polygonal_face_count, out), 3);
    std::set<int32_t> edge_ids, point_ids, input_edges, input_points;
    // Rows 0 and 1 keep the edge ids of polygonal faces 2 and 3, for the check of their common
    // side at the end.
    int32_t shared[2][4];
    for (int32_t i = 1; i <= 3; ++i) {
        norvane_cad_polygonal_face *in = nullptr, *p = nullptr;
        norvane_cad_get_polygonal_face(session->cad, i, &in);
        norvane_cad_get_polygonal_face(out, i, &p);
        // The buffers hold four sides each, and the getters are given no size. A polygonal face
        // with more than four sides in this model would need larger arrays.
        int32_t sides = 0, id = 0, in_id = 0, edges[4], points[4], tags[4], in_tags[4], required[4], in_required[4];
        norvane_cad_polygonal_face_get_side_count(p, &sides);
        norvane_cad_polygonal_face_get_id(p, &id);
        norvane_cad_polygonal_face_get_id(in, &in_id);
        EXPECT_EQ(id, in_id);
        int32_t in_edges[4], in_points[4];
        norvane_cad_polygonal_face_get_edges_ids(in, in_edges);
        norvane_cad_polygonal_face_get_points_ids(in, in_points);
        input_edges.insert(in_edges, in_edges + sides);
        input_points.insert(in_points, in_points + sides);
        norvane_cad_polygonal_face_get_edges_ids(p, edges);
        norvane_cad_polygonal_face_get_points_ids(p, points);
        norvane_cad_polygonal_face_get_points_tags(p, tags);
        norvane_cad_polygonal_face_get_points_tags(in, in_tags);
        norvane_cad_polygonal_face_get_points_required_properties(p, required);
        norvane_cad_polygonal_face_get_points_required_properties(in, in_required);
        for (int32_t k = 0; k < sides; ++k) {
            edge_ids.insert(edges[k]);
            point_ids.insert(points[k]);
            EXPECT_EQ(tags[k], in_tags[k]);
            EXPECT_EQ(required[k], in_required[k]);
        }
        if (i >= 2) std::copy(edges, edges + 3, shared[i - 2]);
    }
    // Fresh ids from 1 (the model has no class), one per distinct input id.
    auto first_ids = [](size_t n) {
        // The helper builds the set from 1 to n, for example {1, 2, 3, 4, 5, 6} for the six input
        // points. Equality with it proves at once that the ids start at 1, have no gap, and are as
        // many as the distinct input ids.
        std::set<int32_t> ids;
        for (size_t k = 1; k <= n; ++k) ids.insert(static_cast<int32_t>(k));
        return ids;
    };
    EXPECT_EQ(edge_ids, first_ids(input_edges.size()));
    EXPECT_EQ(point_ids, first_ids(input_points.size()));
    EXPECT_EQ(input_points.size(), 6u);
    // Triangles 2 and 3 share their side along the diagonal.
    int same = 0;
    // All nine pairs of sides are compared, so the common side is found wherever it stands in the
    // two triangles. A sum of one also rules out that other sides were given the same id.
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) same += shared[0][a] == shared[1][b];
    EXPECT_EQ(same, 1);
}

// ---- Required discretizations ------------------------------------------------------------------

struct required_test : output_test {
    norvane_cad *cad = nullptr;
    void SetUp() override
    {
        output_test::SetUp();
        cad = nvtest::make_unit_square(context);
        ASSERT_NE(import(cad, nvtest::make_discretized(cad, 6)), nullptr);
        // Three of the four edges carry six required vertices each, hence 18; edge 4 has none. The
        // tests below count on this total, as the build balances it against the vertices it
        // writes.
        ASSERT_EQ(model->stats.required_vertices, 18);
    }
    // The lookup needs the output edge's handle and dout, so it is meaningful only after
    // build(true). The pointer stays null for an edge that has no discretization.
    norvane_dcad_edge_discretization *discretization(int32_t e)
    {
        norvane_dcad_edge_discretization *d = nullptr;
        norvane_dcad_query_edge_discretization(dout, edge_of(face_of(out, 1), e), &d);
        return d;
    }
    // The result is -1 when the edge has no discretization and 0 when it has one without vertices.
    // Tests rely on the difference: edge 4 gives -1, while a record that misses all its vertices
    // gives 0.
    int32_t vertices(int32_t e)
    {
        int32_t n = -1;
        norvane_dcad_edge_discretization_get_vertex_count(discretization(e), &n);
        return n;
    }
    int32_t has(int32_t e, int32_t property)
    {
        int32_t set = 0;
        norvane_dcad_edge_discretization_query_property(discretization(e), property, &set);
        return set;
    }
    void range(int32_t e, double r[2]) { norvane_cad_edge_get_range(edge_of(face_of(out, 1), e), &r[0], &r[1]); }
};

TEST_F(required_test, an_unchanged_record_keeps_every_vertex_at_its_place)
{
    // The option has to be on before the build for the VALID statistics lines checked at the end
    // of the test.
    session->options.valid = 1;
    ASSERT_EQ(build(true), 0);
    norvane_dcad_edge_discretization *in = nullptr;
    norvane_dcad_query_edge_discretization(session->dcad, edge_of(face_of(cad, 1), 1), &in);
    ASSERT_EQ(vertices(1), 6);
    for (int32_t j = 1; j <= 6; ++j) {
        double t, uv[2], xyz[3], t0, uv0[2], xyz0[3];
        int32_t tag = 0, tag0 = 0;
        norvane_dcad_edge_discretization_get_vertex_coordinates(discretization(1), j, &t, uv, xyz);
        norvane_dcad_edge_discretization_get_vertex_coordinates(in, j, &t0, uv0, xyz0);
        norvane_dcad_edge_discretization_get_vertex_tag(discretization(1), j, &tag);
        norvane_dcad_edge_discretization_get_vertex_tag(in, j, &tag0);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(xyz[k], xyz0[k], 1e-12);
        EXPECT_EQ(tag, tag0);
    }
    for (int32_t e = 1; e <= 3; ++e) {
        EXPECT_EQ(vertices(e), 6);
        EXPECT_EQ(has(e, NORVANE_DCAD_PROPERTY_REQUIRED), 1);
        EXPECT_EQ(has(e, NORVANE_DCAD_PROPERTY_START_GHOST) + has(e, NORVANE_DCAD_PROPERTY_END_GHOST), 0);
    }
    EXPECT_EQ(vertices(4), -1);  // no discretization
    EXPECT_EQ(model->output_required_vertex_count, 18);
    EXPECT_TRUE(line("VALID.Velkor.dcad.input_required_vertices.count = 18\n"));
    EXPECT_TRUE(line("VALID.Velkor.dcad.output_required_vertices.count = 18\n"));
    EXPECT_TRUE(line("VALID.Velkor.dcad.lost_vertices.count = 0\n"));
}

TEST_F(required_test, a_discretization_wholly_outside_the_record_gives_no_vertex_and_two_ghosts)
{
    velkor_edge *e = edge(0, 0);
    const double *arc = e->required->arc_lengths;
    // A part of the curve strictly between the second and the third vertex.
    e->required_start = arc[1] + 0.25 * (arc[2] - arc[1]);
    e->required_end = arc[1] + 0.75 * (arc[2] - arc[1]);
    // The build weighs input vertices against output ones and known duplicates. Here 18 come in
    // and 12 are written by the other two edges, so the remaining six have to be declared as
    // duplicates; otherwise they would count as lost and the build would fail.
    model->duplicate_required_vertex_count = 6;  // as if merged away
    session->options.verbosity = 5;
    ASSERT_EQ(build(true), 0);
    // Zero means that the discretization exists but is empty, which is not the -1 of an edge
    // without one. Both ends then lack a required vertex, which gives the two ghosts.
    EXPECT_EQ(vertices(1), 0);
    EXPECT_EQ(has(1, NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST), 1);
    EXPECT_EQ(model->ghost_extremity_count, 2);
    EXPECT_TRUE(line("Warning : 2 ghost extremities have been inserted"));
}

TEST_F(required_test, a_first_vertex_within_the_nano_tolerance_moves_the_range_start)
{
    const double nano = session->options.nano_tolerance;
    ASSERT_GT(nano, 0);
    // The record now starts half a tolerance before the curve's first vertex. That is close enough
    // for the vertex to serve as the start, so the edge range begins at the vertex, 0.5 * nano
    // into the record, and no ghost is needed.
    edge(0, 0)->required_start = -0.5 * nano;
    edge(0, 1)->required_start = -10 * nano;  // beyond the tolerance: a ghost start
    ASSERT_EQ(build(true), 0);
    double r[2];
    range(1, r);
    EXPECT_NEAR(r[0], 0.5 * nano, 1e-3 * nano);
    EXPECT_GT(r[0], 0.0);
    EXPECT_EQ(has(1, NORVANE_DCAD_PROPERTY_START_GHOST), 0);
    range(2, r);
    // Ten tolerances are too far for the vertex to become the start. The range keeps its 0, the
    // vertex stays an inner one, and a ghost marks the start.
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(has(2, NORVANE_DCAD_PROPERTY_START_GHOST), 1);
    EXPECT_EQ(has(2, NORVANE_DCAD_PROPERTY_END_GHOST), 0);
    EXPECT_EQ(vertices(1), 6);
    EXPECT_EQ(model->ghost_extremity_count, 1);
}

TEST_F(required_test, a_lost_vertex_fails_the_output_with_the_error_line)
{
    velkor_edge *e = edge(0, 2);
    // The end is set halfway between the fifth and the sixth vertex, so the last one falls outside
    // the record. No duplicate is declared, so the balance is 18 in, 17 out and 1 lost, the
    // numbers shown in the error line.
    e->required_end = e->required->arc_lengths[4] + 0.5 * (e->required->arc_lengths[5] - e->required->arc_lengths[4]);
    ASSERT_EQ(build(true), -1);
    EXPECT_EQ(dout, nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(line("ERROR : 1 points have been removed from required edges discretization (18 17 1)\n"));
}

TEST_F(required_test, a_single_vertex_taken_as_both_ends_keeps_the_edge_range)
{
    const double nano = session->options.nano_tolerance;
    velkor_edge *e = edge(0, 0);
    const double arc = e->required->arc_lengths[2];
    // The record covers one tolerance of arc length with the third vertex in its middle, so that
    // vertex is within half a tolerance of both ends. Moving both ends of the range onto it would
    // leave an empty range, which is why the range has to stay from 0 to uv_length.
    e->required_start = arc - 0.5 * nano;
    e->required_end = arc + 0.5 * nano;
    // The balance is 18 in, 13 out (one here and twelve on the other two edges) and 5 duplicates,
    // so nothing counts as lost.
    model->duplicate_required_vertex_count = 5;  // the other five, as if merged away
    ASSERT_EQ(build(true), 0);
    EXPECT_EQ(vertices(1), 1);
    double r[2];
    range(1, r);
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(r[1], e->uv_length);
    EXPECT_EQ(has(1, NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST), 0);
}

TEST_F(required_test, the_cad_alone_carries_no_discretization_and_loses_no_vertex)
{
    ASSERT_EQ(build(false), 0);
    EXPECT_NE(out, nullptr);
    // The balance of required vertices is not reported when no discrete CAD is asked for, since no
    // vertices are written that could be compared with the input's.
    EXPECT_FALSE(line("points have been removed"));
}

TEST_F(required_test, a_required_wire_discretization_is_copied)
{
    norvane_cad *wires = nvtest::make_wires(context);
    // This import replaces the model of the square that SetUp made. The fixture's cad still refers
    // to the square, so the test reads the wires from its own pointer.
    ASSERT_NE(import(wires, nvtest::make_discretized(wires, 5)), nullptr);
    ASSERT_TRUE(velkor_model_wire(model, 0)->flags & VELKOR_WIRE_REQUIRED_DISCRETIZATION);
    ASSERT_EQ(build(true), 0);
    norvane_cad_wire *wire = nullptr, *host = nullptr;
    norvane_cad_get_wire(out, 1, &wire);
    norvane_cad_get_wire(wires, 1, &host);
    norvane_dcad_wire_discretization *d = nullptr, *in = nullptr;
    norvane_dcad_query_wire_discretization(dout, wire, &d);
    // Each discrete CAD is queried with a wire of its own CAD: the output wire for dout and the
    // input wire for session->dcad.
    norvane_dcad_query_wire_discretization(session->dcad, host, &in);
    ASSERT_NE(d, nullptr);
    int32_t n = 0, required = 0;
    norvane_dcad_wire_discretization_get_vertex_count(d, &n);
    norvane_dcad_wire_discretization_query_property(d, NORVANE_DCAD_PROPERTY_REQUIRED, &required);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(required, 1);
    for (int32_t j = 1; j <= n; ++j) {
        double t, xyz[3], t0, xyz0[3];
        norvane_dcad_wire_discretization_get_vertex_coordinates(d, j, &t, xyz);
        norvane_dcad_wire_discretization_get_vertex_coordinates(in, j, &t0, xyz0);
        // Parameters are compared exactly because the vertices of a wire are copied, while those
        // of an edge are re-cut to the record and compared within a tolerance.
        EXPECT_EQ(t, t0);
        EXPECT_EQ(xyz[1], xyz0[1]);
    }
}

// ---- Failures --------------------------------------------------------------------------------------

TEST_F(output_test, every_allocation_failure_gives_minus_five_and_leaves_nothing)
{
    norvane_cad *cad = nvtest::make_box(context);
    ASSERT_NE(import(cad, nvtest::make_discretized(cad, 4)), nullptr);
    session->options.entity_flags |= VELKOR_ENTITY_CREATE_TAG_ON_COLLISION;
    for (int32_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        session->thread_count = threads;
        // The count is taken after the import and the options, so it includes what the model and
        // session hold. Each attempt has to come back to this number, whether the build failed or
        // succeeded.
        const int64_t live = norvane_alloc_test_live_blocks();
        int64_t failures = 0;
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            norvane_dcad *d = nullptr;
            const int result = velkor_build_output_cad(model, nullptr, &d);
            if (result != 0) {
                ++failures;
                EXPECT_EQ(result, -5);
                EXPECT_EQ(d, nullptr);
            }
            // The discrete CAD does not free the CAD it refers to, so the CAD is fetched before
            // dout's owner is deleted and is then deleted separately. After a failure both deletes
            // receive null.
            norvane_cad *c = nullptr;
            if (d) norvane_dcad_get_cad(d, &c);
            norvane_dcad_delete(d);
            norvane_cad_delete(c);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return result == 0;
        });
        // A high count of allocations met shows that failures were injected deep into the build
        // and not just at its first few steps.
        EXPECT_GT(met, 100);
        // On several threads a failing allocation of the polylines written
        // ahead leaves each record to write its own: the build succeeds.
        if (threads == 1) EXPECT_EQ(failures, met);
        else EXPECT_GT(failures, 100);
    }
    session->thread_count = 0;
}

TEST_F(output_test, every_allocation_failure_with_new_points_gives_minus_five_and_leaves_nothing)
{
    ASSERT_NE(import("unit_square", false), nullptr);
    new_corner(true, nullptr);
    const double away[3] = {0.25, 0.5, 1.0};
    velkor_edge *e = edge(0, 1);
    // The model now has two repair points of different kinds: one on an input corner, which takes
    // over that vertex's uid, and one away from the corners, which needs a fresh uid. The injected
    // failures thus reach both ways of making a vertex.
    e->start_point_id = velkor_new_point_class(model, e);
    for (int c = 0; c < 3; ++c) e->points[e->first].xyz[c] = away[c];
    const int64_t live = norvane_alloc_test_live_blocks();
    int64_t failures = 0;
    const int64_t met = nvtest::for_each_allocation_failure([&] {
        norvane_cad *c = nullptr;
        const int result = velkor_build_output_cad(model, &c, nullptr);
        if (result != 0) {
            ++failures;
            EXPECT_EQ(result, -5);
            EXPECT_EQ(c, nullptr);
        }
        norvane_cad_delete(c);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return result == 0;
    });
    EXPECT_GT(met, 10);
    // This build must fail at every injected failure, with no fallback that lets it succeed.
    EXPECT_EQ(failures, met);
}

TEST_F(output_test, a_model_without_classes_or_outputs_is_refused)
{
    ASSERT_NE(import("unit_square"), nullptr);
    EXPECT_EQ(velkor_build_output_cad(model, nullptr, nullptr), -1);
    EXPECT_EQ(velkor_build_output_cad(nullptr, &out, nullptr), -1);
    velkor_free_curve_classes(model);
    // The pointer starts as a non-null dummy that is never dereferenced. Finding null afterwards
    // proves that the function resets its output even when it refuses the model.
    norvane_cad *c = reinterpret_cast<norvane_cad *>(1);
    EXPECT_EQ(velkor_build_output_cad(model, &c, nullptr), -1);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
