// The UV stage of the pre-processor on the clean analytic faces and on the
// UV defect models: which faces come out with closed loops, how many closing
// edges and splits the repair made, which faces were lost, and the
// properties the repaired domains must have (loops on one period, closing
// edges on the range's side lines, degenerate sides closed by flagged edges).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/uv/velkor_closing.h"
#include "cadprep/edit/velkor_distance.h"
#include "cadprep/model/velkor_import.h"
#include "cadprep/model/velkor_model.h"
#include "cadprep/periodicity/periodicity.h"
#include "cadprep/uv/velkor_uv.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "support/defect_models.h"
#include "support/velkor_records.h"

namespace {

const double pi = 3.14159265358979323846;

// What the stage made of one face.
struct face_outcome {
    bool uv_valid = false;
    bool removed = false;
    int32_t records = 0;        // edge records at the end
    int32_t closing = 0;        // live closing edges
    int32_t degenerate_closing = 0;  // ... of them along a degenerate side (0x1)
    int32_t pieces = 0;         // live pieces of split records
    int32_t removed_records = 0;
};

face_outcome outcome_of(const velkor_face *face)
{
    face_outcome o;
    o.uv_valid = (face->flags & VELKOR_FACE_UV_VALID) != 0;
    o.removed = (face->flags & VELKOR_FACE_REMOVED) != 0;
    o.records = face->edge_count;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (edge->flags & VELKOR_EDGE_REMOVED) {
            ++o.removed_records;
            continue;
        }
        if (edge->flags & VELKOR_EDGE_CLOSING) {
            ++o.closing;
            if (edge->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING) ++o.degenerate_closing;
        }
        if (edge->flags & VELKOR_EDGE_SPLIT_PIECE) ++o.pieces;
    }
    return o;
}

struct uv_stage_test : nvtest::velkor_records_test {
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    int32_t messages_with_code(int32_t code) const
    {
        int32_t n = 0;
        for (const nvtest::received_message &m : inbox.messages)
            if (m.code == code) ++n;
        return n;
    }
    int32_t discarded() const { return messages_with_code(velkor_message_data_code(VELKOR_MSG_FACE_DISCARDED)); }
};

// Every live point of the face's loops lies in its surface range (within a
// share of the range's extent).
void expect_points_in_range(const velkor_face *face, const std::string &name)
{
    const double tu = 1e-9 * (face->srange_umax - face->srange_umin);
    const double tv = 1e-9 * (face->srange_vmax - face->srange_vmin);
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge)) continue;
        for (int32_t i = edge->first; i <= edge->last; ++i) {
            const double *uv = edge->points[i].uv;
            EXPECT_GE(uv[0], face->srange_umin - tu) << name << " record " << e << " point " << i;
            EXPECT_LE(uv[0], face->srange_umax + tu) << name << " record " << e << " point " << i;
            EXPECT_GE(uv[1], face->srange_vmin - tv) << name << " record " << e << " point " << i;
            EXPECT_LE(uv[1], face->srange_vmax + tv) << name << " record " << e << " point " << i;
        }
    }
}

// A closing edge is straight in uv and lies on a side line of the range.
void expect_closing_on_sides(const velkor_face *face, const std::string &name)
{
    const double lines[4] = {face->srange_umin, face->srange_umax, face->srange_vmin, face->srange_vmax};
    const double tol = 1e-9 * face->uv_size;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (!velkor_edge_live(edge) || !(edge->flags & VELKOR_EDGE_CLOSING)) continue;
        EXPECT_NE(edge->flags & VELKOR_EDGE_BOUNDARY, 0u) << name;
        EXPECT_EQ(edge->cad_edge != nullptr, true) << name;
        bool on_a_line = false;
        for (int line = 0; line < 4; ++line) {
            const int k = line / 2;
            bool all = true;
            for (int32_t i = edge->first; i <= edge->last; ++i)
                all = all && std::fabs(edge->points[i].uv[k] - lines[line]) <= tol;
            on_a_line = on_a_line || all;
        }
        EXPECT_TRUE(on_a_line) << name << " closing record " << e;
    }
}

// ---- The table of fixtures ------------------------------------------------------------

TEST_F(uv_stage_test, every_fixture_comes_out_as_expected)
{
    struct row {
        const char *name;
        bool uv_valid;          // face 1
        int32_t closing;        // live closing edges of face 1
        int32_t degenerate;     // ... along a degenerate side
        int32_t splits;         // records split in two in face 1
        int32_t removed;        // records of face 1 removed
        int32_t faces_lost;     // faces removed in the model
        bool on_one_period;     // face 1's live points within its surface range
    };
    const row rows[] = {
        // Clean faces.
        {"square_with_hole", true, 0, 0, 0, 0, 0, true},
        {"cylinder", true, 0, 0, 0, 0, 0, true},
        // The two records of the seam join the poles: a curve cycle of one CAD
        // edge.  On the sphere they are the last two curves and both go (the
        // closing runs along the period lines instead); on the cone, placed
        // on another period, they coincide and one stays as an internal curve.
        {"sphere", true, 4, 2, 0, 4, 0, true},
        {"cone", true, 4, 2, 1, 2, 0, true},
        {"torus", true, 0, 0, 0, 0, 0, true},
        {"periodic_squares", true, 0, 0, 0, 0, 0, true},  // faces named by periodicity specifications
        // Loop ends that do not meet in uv.
        {"uv_gap_square_touch", true, 0, 0, 0, 0, 0, true},
        {"uv_gap_square_near", true, 0, 0, 0, 0, 0, true},
        {"uv_gap_square_wide", true, 0, 0, 0, 0, 0, true},
        {"uv_gap_square_two_vertices", true, 0, 0, 0, 0, 0, true},
        // Seams and degenerate sides.
        {"cylinder_one_sided_seam", true, 2, 0, 2, 0, 0, true},
        {"sphere_without_poles", true, 4, 2, 0, 2, 0, true},
        {"cone_without_apex", true, 4, 2, 1, 1, 0, true},
        // Loops on several periods.
        {"cylinder_patch_across_period", true, 0, 0, 0, 0, 0, true},
        {"cylinder_patch_period_away", true, 0, 0, 0, 0, 0, true},
        {"cylinder_band_jumping", true, 2, 0, 2, 0, 0, true},
        {"hidden_period_revolution", true, 0, 0, 0, 0, 0, true},
        // Ranges.
        {"uv_loops_below_umin", true, 1, 1, 0, 1, 0, true},
        {"sphere_minus_disk", true, 4, 2, 0, 0, 0, true},
        // Faces that cannot be repaired, internal points.
        {"open_square", false, 0, 0, 0, 3, 1, false},
        {"square_with_stray_points", true, 0, 0, 0, 1, 0, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        inbox.messages.clear();
        ASSERT_NE(run_uv_stage(r.name), nullptr);
        // The run warns when a face was discarded.
        EXPECT_EQ(run_status, r.faces_lost > 0 ? 1 : 0);
        EXPECT_EQ(static_cast<int32_t>(uv_statuses.size()), model->face_count);
        for (int status : uv_statuses) EXPECT_EQ(status, 0);
        const face_outcome o = outcome_of(face(0));
        EXPECT_EQ(o.uv_valid, r.uv_valid);
        EXPECT_EQ(o.closing, r.closing);
        EXPECT_EQ(o.degenerate_closing, r.degenerate);
        EXPECT_EQ(o.pieces, 2 * r.splits);
        EXPECT_EQ(o.removed_records, r.removed);
        int32_t lost = 0;
        for (int32_t f = 0; f < model->face_count; ++f) {
            if (face(f)->flags & VELKOR_FACE_REMOVED) ++lost;
            else EXPECT_NE(face(f)->flags & VELKOR_FACE_UV_VALID, 0u) << "face " << f + 1;
        }
        EXPECT_EQ(lost, r.faces_lost);
        EXPECT_EQ(model->stats.undefined_faces_removed, r.faces_lost);
        if (r.on_one_period) expect_points_in_range(face(0), r.name);
        expect_closing_on_sides(face(0), r.name);
        // Each appended record stands at its position.
        for (int32_t e = 0; e < face(0)->edge_count; ++e) EXPECT_EQ(velkor_face_edge(face(0), e)->index, e);
    }
}

// ---- Clean faces ---------------------------------------------------------------------

// The records of a face that are not closing edges, with their valid ranges.
std::vector<std::array<int32_t, 3>> record_ranges(const velkor_face *face)
{
    std::vector<std::array<int32_t, 3>> ranges;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        ranges.push_back({edge->first, edge->last, static_cast<int32_t>(edge->flags & VELKOR_EDGE_REMOVED)});
    }
    return ranges;
}

TEST_F(uv_stage_test, a_clean_face_keeps_its_records)
{
    ASSERT_NE(import_model("square_with_hole"), nullptr);
    const auto before = record_ranges(face(0));
    ASSERT_NE(uv_stage(), nullptr);
    EXPECT_EQ(record_ranges(face(0)), before);
    EXPECT_TRUE(velkor_face_uv_loops_closed(face(0)));
    EXPECT_EQ(face(0)->flags & (VELKOR_FACE_CLOCKWISE | 0x3fffc0u), 0u);
}

TEST_F(uv_stage_test, periodic_faces_whose_loops_close_are_not_placed_again)
{
    velkor_session_set_verbosity(session, 7);  // the step lines, verbosity 50
    for (const char *name : {"cylinder", "torus"}) {
        SCOPED_TRACE(name);
        inbox.messages.clear();
        ASSERT_NE(run_uv_stage(name), nullptr);
        EXPECT_TRUE(sent("    1 : -> pfwod\n"));
        EXPECT_FALSE(sent("pfw(O)d"));
        // Both uses of each seam stay in the face, on the range's two sides.
        EXPECT_EQ(outcome_of(face(0)).removed_records, 0);
        EXPECT_DOUBLE_EQ(face(0)->srange_umin, 0.0);
        EXPECT_DOUBLE_EQ(face(0)->srange_umax, 2 * pi);
    }
}

TEST_F(uv_stage_test, the_poles_of_a_sphere_are_degenerate_sides_closed_by_flagged_edges)
{
    for (const char *name : {"sphere", "sphere_without_poles"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(run_uv_stage(name), nullptr);
        const velkor_face *f = face(0);
        // The surface's vmin and vmax sides are degenerate and touched; its
        // u sides, periodic, are not examined.
        EXPECT_NE(f->flags & VELKOR_FACE_DEGENERATE_VMIN, 0u);
        EXPECT_NE(f->flags & VELKOR_FACE_DEGENERATE_VMAX, 0u);
        EXPECT_NE(f->flags & VELKOR_FACE_TOUCHED_VMIN, 0u);
        EXPECT_NE(f->flags & VELKOR_FACE_TOUCHED_VMAX, 0u);
        EXPECT_EQ(f->flags & (VELKOR_FACE_DEGENERATE_UMIN | VELKOR_FACE_DEGENERATE_UMAX), 0u);
        for (int32_t e = 0; e < f->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(f, e);
            if (edge->flags & VELKOR_EDGE_DEGENERATED) {
                EXPECT_NE(edge->flags & VELKOR_EDGE_REMOVED, 0u);
            }
            if (!velkor_edge_live(edge) || !(edge->flags & VELKOR_EDGE_CLOSING)) continue;
            const double v = edge->points[edge->first].uv[1];
            const bool along_pole = std::fabs(std::fabs(v) - pi / 2) < 1e-12 &&
                                    std::fabs(edge->points[edge->last].uv[1] - v) < 1e-12;
            // Along a pole: flagged, a single 3D point; along a period line:
            // neither flagged nor degenerated.
            EXPECT_EQ((edge->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING) != 0, along_pole) << e;
            if (along_pole) {
                EXPECT_LT(edge->xyz_length, 1e-9);
            } else {
                EXPECT_EQ(edge->flags & VELKOR_EDGE_DEGENERATED, 0u);
            }
        }
    }
}

// ---- Gaps between loop ends -------------------------------------------------------------

TEST_F(uv_stage_test, ends_that_stop_short_of_each_other_become_one_point)
{
    for (const char *name : {"uv_gap_square_touch", "uv_gap_square_near", "uv_gap_square_wide",
                             "uv_gap_square_two_vertices"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(run_uv_stage(name), nullptr);
        const velkor_edge *e1 = velkor_face_edge(face(0), 0), *e2 = velkor_face_edge(face(0), 1);
        EXPECT_EQ(velkor_uv_point_class_of(face(0), e1->end_uv_id), velkor_uv_point_class_of(face(0), e2->start_uv_id));
        EXPECT_EQ(velkor_point_class_of(model, e1->end_point_id), velkor_point_class_of(model, e2->start_point_id));
        EXPECT_EQ(velkor_uv_point_class_count_marked(face(0), e1->end_uv_id), 2);
    }
}

// ---- Seams, periods and splits ------------------------------------------------------------

// The live closing edges of a face.
std::vector<const velkor_edge *> closing_edges(const velkor_face *face)
{
    std::vector<const velkor_edge *> out;
    for (int32_t e = 0; e < face->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(face, e);
        if (velkor_edge_live(edge) && (edge->flags & VELKOR_EDGE_CLOSING)) out.push_back(edge);
    }
    return out;
}

TEST_F(uv_stage_test, a_seam_given_on_one_side_is_closed_by_one_curve_on_the_period_lines)
{
    for (const char *name : {"cylinder_one_sided_seam", "cylinder_band_jumping"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(run_uv_stage(name), nullptr);
        const velkor_face *f = face(0);
        const auto closing = closing_edges(f);
        ASSERT_EQ(closing.size(), 2u);
        for (const velkor_edge *edge : closing) {
            EXPECT_EQ(edge->flags & (VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_CLOSING), VELKOR_EDGE_BOUNDARY | VELKOR_EDGE_CLOSING);
            EXPECT_EQ(edge->flags & (VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_DEGENERATE_SIDE_CLOSING), 0u);
        }
        // One on each copy of the new seam, one period apart, one curve with
        // shared ends.
        const double u0 = closing[0]->points[closing[0]->first].uv[0];
        const double u1 = closing[1]->points[closing[1]->first].uv[0];
        EXPECT_NEAR(std::fabs(u1 - u0), 2 * pi, 1e-12);
        EXPECT_NEAR(std::fmin(u0, u1), f->srange_umin, 1e-12);
        EXPECT_EQ(velkor_curve_class_of(model, closing[0]->curve_id), velkor_curve_class_of(model, closing[1]->curve_id));
        EXPECT_EQ(velkor_point_class_of(model, closing[0]->start_point_id),
                  velkor_point_class_of(model, closing[1]->start_point_id));
        EXPECT_EQ(velkor_point_class_of(model, closing[0]->end_point_id),
                  velkor_point_class_of(model, closing[1]->end_point_id));
        // The circles were cut where they crossed the new seam: each pair of
        // cut ends is a pair of twins.
        int32_t pieces = 0;
        for (int32_t e = 0; e < f->edge_count; ++e) {
            const velkor_edge *edge = velkor_face_edge(f, e);
            if (!(edge->flags & VELKOR_EDGE_SPLIT_PIECE) || (edge->flags & VELKOR_EDGE_CLOSING)) continue;
            ++pieces;
            EXPECT_NE(edge->flags & VELKOR_EDGE_NOT_ON_CURVE, 0u);
        }
        EXPECT_EQ(pieces, 4);
        EXPECT_EQ(f->split_counter, 2);
    }
}

TEST_F(uv_stage_test, loops_given_on_several_periods_are_brought_onto_one)
{
    for (const char *name : {"cylinder_patch_across_period", "cylinder_patch_period_away"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(run_uv_stage(name), nullptr);
        const velkor_face *f = face(0);
        EXPECT_NEAR(f->srange_umax - f->srange_umin, 2 * pi, 1e-12);
        EXPECT_LE(f->uv_max[0] - f->uv_min[0], pi + 1e-12);  // a quarter or half turn, not a full one
        // Consecutive records meet in uv.
        for (int32_t e = 0; e < f->edge_count; ++e) {
            const velkor_edge *a = velkor_face_edge(f, e), *b = velkor_face_edge(f, (e + 1) % f->edge_count);
            const double *p = a->points[a->last].uv, *q = b->points[b->first].uv;
            EXPECT_NEAR(p[0], q[0], 1e-9) << e;
            EXPECT_NEAR(p[1], q[1], 1e-9) << e;
        }
        EXPECT_EQ(outcome_of(f).pieces, 0);
    }
}

TEST_F(uv_stage_test, a_full_revolution_declared_not_periodic_reveals_its_period)
{
    velkor_session_set_verbosity(session, 4);  // verbosity 20
    ASSERT_NE(run_uv_stage("hidden_period_revolution"), nullptr);
    const velkor_face *f = face(0);
    EXPECT_NE(f->flags & VELKOR_FACE_HIDDEN_PERIODIC_U, 0u);
    EXPECT_EQ(f->flags & VELKOR_FACE_HIDDEN_PERIODIC_V, 0u);
    EXPECT_TRUE(sent("hidden uperiodicity on extremity @1\n"));
    // The jumping end point is dropped: the circle starts at (0, 0), where the
    // seam starts.
    const velkor_edge *circle = velkor_face_edge(f, 0), *seam = velkor_face_edge(f, 3);
    EXPECT_EQ(circle->first, 1);
    EXPECT_EQ(circle->pieces[0].first, 1);
    EXPECT_DOUBLE_EQ(circle->points[circle->first].uv[0], 0.0);
    EXPECT_EQ(velkor_uv_point_class_of(f, circle->start_uv_id), velkor_uv_point_class_of(f, seam->start_uv_id));
    EXPECT_NE(f->flags & VELKOR_FACE_UV_VALID, 0u);
}

// ---- Ranges -------------------------------------------------------------------------------

TEST_F(uv_stage_test, loops_below_a_degenerate_umin_side_are_cut_back_to_it)
{
    velkor_session_set_verbosity(session, 10);
    ASSERT_NE(run_uv_stage("uv_loops_below_umin"), nullptr);
    const velkor_face *f = face(0);
    EXPECT_TRUE(sent(" Warning : correcting surface range @1 on umin : 0.000000e+00 -> -"));
    EXPECT_TRUE(sent("  correcting surface range (2) @1 on umin : -"));
    EXPECT_TRUE(sent("  umin degen filtering @1 : "));
    EXPECT_DOUBLE_EQ(f->srange_umin, 0.0);
    EXPECT_NE(f->flags & VELKOR_FACE_DEGENERATE_UMIN, 0u);
    EXPECT_EQ(f->flags & VELKOR_FACE_TOUCHED_UMIN, 0x80u);  // a degenerate piece was trimmed there
    // The bulge is gone, with every point beyond the side; a closing edge
    // runs along the side instead.
    const velkor_edge *bulge = velkor_face_edge(f, 3);
    EXPECT_NE(bulge->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_EQ(bulge->last - bulge->first, 1);
    for (int32_t e = 0; e < f->edge_count; ++e) {
        const velkor_edge *edge = velkor_face_edge(f, e);
        if (!velkor_edge_live(edge)) continue;
        for (int32_t i = edge->first; i <= edge->last; ++i) EXPECT_GE(edge->points[i].uv[0], 0.0) << e;
    }
    const auto closing = closing_edges(f);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_NE(closing[0]->flags & VELKOR_EDGE_DEGENERATE_SIDE_CLOSING, 0u);
    EXPECT_DOUBLE_EQ(closing[0]->points[closing[0]->first].uv[0], 0.0);
    EXPECT_DOUBLE_EQ(f->uv_min[0], 0.0);
}

// Whether the two records trace one path in the face's uv plane: every
// point of each (its ends included) within `tolerance` of the other's
// polyline.
bool trace_one_uv_path(const velkor_edge *a, const velkor_edge *b, double tolerance)
{
    const double squared = tolerance * tolerance;
    for (const auto &pair : {std::make_pair(a, b), std::make_pair(b, a)}) {
        for (int32_t i = pair.first->first; i <= pair.first->last; ++i) {
            double foot = 0.0;
            int32_t segment = 0;
            if (!(velkor_edge_point_distance_uv(pair.first->points[i].uv, pair.second, squared, &foot, &segment) <=
                  squared))
                return false;
        }
    }
    return true;
}

// A boundary that runs twice along one path of the parameter plane bounds
// nothing there: the domain gets a slit of no width, which the patch mesher
// bridges with elements across the surface (the seam of the sphere, both of
// its records placed on one line inside the range, gave a fin of triangles
// through the ball).  After the stage no two live boundary records of a
// seamed face trace one path.
TEST_F(uv_stage_test, no_two_boundary_records_of_a_seamed_face_trace_one_uv_path)
{
    constexpr double kPathShare = 1e-6;  // of the face's uv size
    for (const char *name : {"sphere", "sphere_without_poles", "cone", "cone_without_apex", "cylinder", "torus",
                             "cylinder_one_sided_seam", "sphere_minus_disk"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(run_uv_stage(name), nullptr);
        for (int32_t f = 0; f < model->face_count; ++f) {
            const velkor_face *fc = face(f);
            if (fc->flags & VELKOR_FACE_REMOVED) continue;
            const double tolerance = kPathShare * fc->uv_size;
            std::vector<const velkor_edge *> boundary;
            for (int32_t e = 0; e < fc->edge_count; ++e) {
                const velkor_edge *edge = velkor_face_edge(fc, e);
                if (velkor_edge_live(edge) && (edge->flags & VELKOR_EDGE_BOUNDARY) &&
                    !(edge->flags & VELKOR_EDGE_INTERNAL_POINT) && edge->first <= edge->last)
                    boundary.push_back(edge);
            }
            EXPECT_FALSE(boundary.empty()) << "face " << f + 1;
            for (size_t i = 0; i < boundary.size(); ++i)
                for (size_t j = i + 1; j < boundary.size(); ++j)
                    EXPECT_FALSE(trace_one_uv_path(boundary[i], boundary[j], tolerance))
                        << "face " << f + 1 << ": records " << boundary[i]->index << " and " << boundary[j]->index;
        }
    }
}

TEST_F(uv_stage_test, a_sphere_minus_a_disk_is_closed_around_the_whole_range)
{
    velkor_session_set_verbosity(session, 10);
    ASSERT_NE(run_uv_stage("sphere_minus_disk"), nullptr);
    const velkor_face *f = face(0);
    EXPECT_NE(f->flags & VELKOR_FACE_CLOCKWISE, 0u);
    // No loop end on the range's lines: every corner test finds nothing, and
    // every corner is wanted.
    EXPECT_TRUE(sent(" : \n       2  2 \n       2  2 \n"));
    EXPECT_EQ(closing_edges(f).size(), 4u);
    // All four corners: the uv box is the surface range, the 3D box that of
    // the whole sphere.
    EXPECT_TRUE(sent("  Updated surface min/max @1 : 25 25 \n"));
    EXPECT_DOUBLE_EQ(f->uv_min[0], f->srange_umin);
    EXPECT_DOUBLE_EQ(f->uv_max[0], f->srange_umax);
    EXPECT_DOUBLE_EQ(f->uv_min[1], -pi / 2);
    EXPECT_DOUBLE_EQ(f->uv_max[1], pi / 2);
    EXPECT_NEAR(f->box_min[2], -1.0, 1e-12);
    EXPECT_NEAR(f->box_max[2], 1.0, 1e-12);
    EXPECT_GT(f->xyz_size, 2.0);
    // The four corners are each one point of two closing edges.
    for (const velkor_edge *edge : closing_edges(f))
        for (int32_t uv : {edge->start_uv_id, edge->end_uv_id})
            EXPECT_EQ(velkor_uv_point_class_count_marked(f, uv), 2);
}

// ---- Faces beyond repair, internal points -------------------------------------------------

TEST_F(uv_stage_test, a_face_that_cannot_be_closed_is_removed_with_one_message_per_original_id)
{
    ASSERT_NE(run_uv_stage("open_square"), nullptr);
    EXPECT_NE(face(0)->flags & VELKOR_FACE_REMOVED, 0u);
    std::vector<int32_t> ids;
    for (const nvtest::received_message &m : inbox.messages)
        if (m.code == velkor_message_data_code(VELKOR_MSG_FACE_DISCARDED)) {
            ASSERT_EQ(m.integers.size(), 1u);
            ids.push_back(m.integers[0]);
        }
    EXPECT_EQ(ids, (std::vector<int32_t>{11, 12}));
    EXPECT_EQ(model->stats.undefined_faces_removed, 1);
}

TEST_F(uv_stage_test, a_face_named_by_a_periodicity_specification_is_kept)
{
    ASSERT_NE(import_model("open_square"), nullptr);
    auto *context = static_cast<periodicity_context *>(norvane_calloc(1, sizeof(periodicity_context)));
    ASSERT_NE(context, nullptr);
    model->periodicity = context;
    context->periodic_face_ids = int_hash_new(4, 4);
    ASSERT_NE(context->periodic_face_ids, nullptr);
    ASSERT_NE(int_hash_insert(context->periodic_face_ids, 1), 0);
    ASSERT_NE(uv_stage(), nullptr);
    EXPECT_EQ(face(0)->flags & (VELKOR_FACE_REMOVED | VELKOR_FACE_UV_VALID), 0u);
    EXPECT_EQ(discarded(), 0);
    EXPECT_EQ(model->stats.undefined_faces_removed, 0);
}

TEST_F(uv_stage_test, internal_points_outside_the_loops_are_removed_those_on_them_kept)
{
    velkor_session_set_verbosity(session, 10);
    ASSERT_NE(run_uv_stage("square_with_stray_points"), nullptr);
    const velkor_face *f = face(0);
    const velkor_edge *outside = velkor_face_edge(f, 4), *on = velkor_face_edge(f, 5);
    ASSERT_NE(outside->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
    ASSERT_NE(on->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
    EXPECT_NE(outside->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_EQ(on->flags & VELKOR_EDGE_REMOVED, 0u);
    EXPECT_TRUE(sent("removing a bad internal point @1\n"));
}

TEST_F(uv_stage_test, the_square_grid_passes_unchanged)
{
    ASSERT_NE(run_uv_stage(nvtest::make_square_grid(context)), nullptr);
    ASSERT_EQ(model->face_count, 121);
    for (int32_t f = 0; f < model->face_count; ++f) {
        const face_outcome o = outcome_of(face(f));
        EXPECT_TRUE(o.uv_valid) << f;
        EXPECT_EQ(o.records, 4) << f;
        EXPECT_EQ(o.removed_records + o.closing, 0) << f;
    }
}

// ---- Faults ----------------------------------------------------------------------------------

TEST_F(uv_stage_test, large_host_uv_ids_with_the_input_2d_topology_kept)
{
    norvane_cad *cad = nvtest::make_unit_square(context);
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *cad_face = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &cad_face), 0);
    for (int32_t e = 1; e <= 4; ++e) {
        norvane_cad_edge *edge = nullptr;
        ASSERT_EQ(norvane_cad_face_get_edge(cad_face, e, &edge), 0);
        ASSERT_EQ(norvane_cad_edge_set_uv_extremities(edge, 100000 + e, 100000 + e % 4 + 1), 0);
    }
    session->topology_flags &= ~VELKOR_TOPO_DISCARD_INPUT_2D_TOPOLOGY;
    ASSERT_NE(import_cad(cad), nullptr);
    // The orientation closes the loop across the input's vertices.
    velkor_face_check_orientations(face(0));
    EXPECT_EQ(velkor_face_orientation(face(0)), 1);
    ASSERT_NE(uv_stage(), nullptr);
    EXPECT_EQ(uv_statuses, std::vector<int>{0});
    EXPECT_NE(face(0)->flags & VELKOR_FACE_UV_VALID, 0u);
}

TEST_F(uv_stage_test, a_period_that_is_not_positive_is_reported_and_not_used)
{
    for (double period : {0.0, -2 * pi}) {
        SCOPED_TRACE(period);
        inbox.messages.clear();
        ASSERT_NE(import_model("cylinder_patch_period_away"), nullptr);
        velkor_face *f = face(0);
        ASSERT_EQ(norvane_cad_face_set_surface_periodicity(f->cad_face, 1, 0, period, 0), 0);
        velkor_edge *edge = velkor_face_edge(f, 1);
        const double u = edge->points[edge->first].uv[0];
        const double origin[2] = {0.0, 0.0};
        int32_t us[2] = {7, 7}, vs[2] = {7, 7};
        f->srange_umin = -1.0;
        EXPECT_EQ(velkor_edge_shift_onto_period(edge, origin, us, vs), 0);
        EXPECT_TRUE(sent(" period inconsistency on u @1 : 1 "));
        EXPECT_DOUBLE_EQ(edge->points[edge->first].uv[0], u);
        EXPECT_EQ(us[0], 0);
        EXPECT_EQ(vs[1], 0);
        EXPECT_DOUBLE_EQ(f->srange_umin, -1.0);
        // In the stage a zero period makes the period origin fail; a
        // negative one is reported by the placement, which leaves u alone.
        inbox.messages.clear();
        ASSERT_NE(uv_stage(), nullptr);
        if (period == 0.0) {
            EXPECT_EQ(uv_statuses, std::vector<int>{-1});
            EXPECT_TRUE(sent(" unable to find best period origin @1 : (1,0) "));
        } else {
            EXPECT_EQ(uv_statuses, std::vector<int>{0});
            EXPECT_TRUE(sent(" period inconsistency on u @1 : 1 "));
        }
    }
}

TEST_F(uv_stage_test, a_widening_whose_samples_all_fail_keeps_the_box)
{
    ASSERT_NE(import_model("unit_square"), nullptr);
    velkor_face *f = face(0);
    const double far[2] = {10, 11};
    ASSERT_EQ(norvane_cad_face_set_surface_parametric_range(f->cad_face, far, far), 0);
    f->srange_umin = f->srange_vmin = 0;
    f->srange_umax = f->srange_vmax = 1;
    const double size = f->xyz_size;
    velkor_session_set_verbosity(session, 10);
    EXPECT_EQ(velkor_face_widen_to_surface_range(f), 0);
    EXPECT_TRUE(sent("  Updated surface min/max @1 : 0 25 \n"));
    EXPECT_DOUBLE_EQ(f->xyz_size, size);
    EXPECT_DOUBLE_EQ(f->box_max[0], 1.0);
    EXPECT_DOUBLE_EQ(f->uv_size, std::sqrt(2.0));
}

// Every allocation of the UV stage made to fail in turn: the stage ends with
// 0 or -5 and the model, freed, leaves nothing behind.
TEST_F(uv_stage_test, every_allocation_failure_ends_cleanly)
{
    for (const char *name : {"sphere_minus_disk", "cylinder_band_jumping", "uv_loops_below_umin"}) {
        SCOPED_TRACE(name);
        ASSERT_NE(import_model(name), nullptr);
        norvane_alloc_test_reset();
        ASSERT_NE(uv_stage(), nullptr);
        const int64_t calls = norvane_alloc_test_call_count();
        ASSERT_GT(calls, 0);
        // A sample of about forty allocations spread over the run.
        const int64_t stride = calls / 40 + 1;
        for (int64_t k = 1; k <= calls; k += stride) {
            velkor_model_delete(session->model);
            session->model = model = nullptr;
            const int64_t live = norvane_alloc_test_live_blocks();
            session->model = model = velkor_model_new(session, &import_status);
            ASSERT_NE(model, nullptr);
            ASSERT_EQ(velkor_session_compute_tolerances(session, model->size), 0);
            ASSERT_EQ(velkor_initialise_classes(model), 0);
            norvane_alloc_test_reset();
            norvane_alloc_test_fail_at(k, 0);
            uv_stage();
            norvane_alloc_test_reset();
            for (int status : uv_statuses) EXPECT_TRUE(status == 0 || status == -5) << k << ": " << status;
            velkor_model_delete(session->model);
            session->model = model = nullptr;
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live) << k;
        }
        session->cad = nullptr;
    }
}

}  // namespace
