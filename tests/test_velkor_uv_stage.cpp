// The UV stage of the pre-processor on the clean analytic faces and on the
// UV defect models: which faces come out with closed loops, how many closing
// edges and splits the repair made, which faces were lost, and the
// properties the repaired domains must have (loops on one period, closing
// edges on the range's side lines, degenerate sides closed by flagged edges).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "cadprep/velkor_classes.h"
#include "cadprep/velkor_closing.h"
#include "cadprep/velkor_model.h"
#include "cadprep/velkor_uv.h"
#include "cadprep/periodicity.h"
#include "norvane/alloc.h"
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
        {"sphere", true, 6, 4, 0, 2, 0, true},
        {"cone", true, 4, 2, 1, 1, 0, true},
        {"torus", true, 0, 0, 0, 0, 0, true},
        // Loop ends that do not meet in uv.
        {"uv_gap_square_touch", true, 0, 0, 0, 0, 0, true},
        {"uv_gap_square_near", true, 0, 0, 0, 0, 0, true},
        {"uv_gap_square_wide", true, 0, 0, 0, 0, 0, true},
        {"uv_gap_square_two_vertices", true, 0, 0, 0, 0, 0, true},
        // Seams and degenerate sides.
        {"cylinder_one_sided_seam", true, 2, 0, 2, 0, 0, true},
        {"sphere_without_poles", true, 6, 4, 0, 0, 0, true},
        {"cone_without_apex", true, 4, 2, 1, 0, 0, true},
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

}  // namespace
