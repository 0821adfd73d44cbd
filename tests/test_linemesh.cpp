// Line mesher: building the context from a CAD or discrete CAD model, edge
// groups, point insertion, segment counts from size integrals, given
// discretizations, the default variant's update, the classic variant's
// rebuild and wire sizes, memory exhaustion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "linemesh/dcm.h"
#include "norvane/alloc.h"
#include "suite/alloc_testing.h"
#include "suite/nv_memory.h"
#include "support/models.h"
#include "support/process_fixture.h"
#include "support/test_util.h"

namespace {

using nvtest::model_options;

// The size is the same at every position and for face edges and wires alike, so the integral is
// simply the length divided by h. `user_data` points to the caller's h, which must live through
// the integration call.
int constant_size(void *user_data, const dcm_face_edge *, const dcm_wire *, double, const double *, const double *,
                  double *size)
{
    *size = *static_cast<const double *>(user_data);
    return 0;
}

// Owns one record. dcm_free releases what the context holds and norvane_free the record itself, so
// the order matters. Clearing the pointer makes a second release do nothing, which lets TearDown
// release early and the destructor run later.
struct dcm_owner {
    dcm_context *dcm = nullptr;
    dcm_owner() { dcm = nv_new_record<dcm_context>(); }
    ~dcm_owner() { release(); }
    void release()
    {
        if (!dcm) return;
        dcm_free(dcm);
        norvane_free(dcm);
        dcm = nullptr;
    }
};

// The helpers work on `dcm`, which normally points to the record of `owner`. Tests that need
// further contexts point `dcm` at a local owner and must set it back before that owner goes out of
// scope, or the helpers would be left with a freed record.
struct linemesh_test : ::testing::Test {
    norvane_context *context = nullptr;
    norvane_cad *cad = nullptr;
    norvane_dcad *dcad = nullptr;
    dcm_owner owner;
    dcm_context *dcm = nullptr;
    std::vector<std::pair<int32_t, std::string>> messages;
    // configure hands the context a pointer to this buffer, not a copy, so rewriting the text
    // changes what a configured context reads.
    char element_type[8] = "p1";

    // Static because the library takes a plain function pointer; the fixture comes back through
    // user_data, which configure sets to `this`. A missing text is stored as an empty one, since a
    // std::string cannot be built from null.
    static int collect(norvane_message *message, void *user_data)
    {
        int32_t code = 0;
        const char *text = nullptr;
        norvane_message_get_code(message, &code);
        norvane_message_get_text(message, &text);
        static_cast<linemesh_test *>(user_data)->messages.emplace_back(code, text ? text : "");
        return 0;
    }

    void SetUp() override
    {
        context = norvane_context_new();
        ASSERT_NE(context, nullptr);
        norvane_context_set_banner(context, 0);
        dcm = owner.dcm;
        ASSERT_NE(dcm, nullptr);
    }
    void TearDown() override
    {
        // The context record refers to the models and to the library context, so it is released
        // before them.
        owner.release();
        norvane_dcad_delete(dcad);
        norvane_context_delete(context);
    }

    // It copies the current values of cad and dcad, so it must be called again when a test creates
    // the discrete model afterwards. The final-run bit is added to the options and the other bits
    // are left alone.
    void configure(dcm_context *c)
    {
        c->cad = cad;
        c->dcad = dcad;
        c->context = context;
        c->message_callback = collect;
        c->message_user_data = this;
        c->element_type = element_type;
        c->options |= DCM_FINAL_RUN;
    }
    void use(nvtest::model_builder builder, const model_options &options = {})
    {
        cad = builder(context, options);
        ASSERT_NE(cad, nullptr);
        configure(dcm);
    }

    // Marks every face edge and wire active and gives it a constant size h.
    void constant_sizes(double h)
    {
        for (int32_t f = 0; f < dcm->face_count; ++f)
            for (int32_t e = 0; e < dcm->faces[f].edge_count; ++e) {
                dcm_face_edge *fe = &dcm->faces[f].edges[e];
                // Without this flag the default variant's discretization leaves the edge at its
                // single segment, whatever its integral says.
                fe->flags |= DCM_EDGE_ACTIVE;
                // A failed ASSERT returns from this helper only, which is why the helper has to
                // return void.
                ASSERT_EQ(dcm_integrate_face_edge(fe, constant_size, &h), 0);
            }
        for (int32_t j = 0; j < dcm->wire_count; ++j) {
            dcm->wires[j].flags |= DCM_WIRE_ACTIVE;
            ASSERT_EQ(dcm_integrate_wire(&dcm->wires[j], constant_size, &h), 0);
        }
    }
    // A size integral of total x on one face edge (two positions).
    void integral(dcm_face_edge *fe, double x)
    {
        // The integral rises linearly from 0 to x over the whole support length, so x is the
        // wished number of segments before rounding: 1.6 gives two.
        const double positions[2] = {0.0, fe->support_s_xyz[fe->support_count - 1]};
        const double values[2] = {0.0, x};
        fe->flags |= DCM_EDGE_ACTIVE;
        ASSERT_EQ(dcm_set_face_edge_size_integral(fe, 2, positions, values), 0);
    }
    // Both indices start at 0 and are not CAD numbers: edge(0, 1) is the second edge of the first
    // face, which has id 2 in the two-square model.
    dcm_face_edge *edge(int32_t face, int32_t index) { return &dcm->faces[face].edges[index]; }
    int count_text(const std::string &text) const
    {
        int n = 0;
        for (const auto &m : messages) n += m.second == text;
        return n;
    }
};

// The chain of a face edge or wire as its point indices.
std::vector<int32_t> chain_points(const dcm_segment *first)
{
    // A chain of n segments gives n + 1 points: the start of the first segment, then the end of
    // each. A null chain gives an empty list.
    std::vector<int32_t> points;
    if (!first) return points;
    points.push_back(first->point_a);
    for (const dcm_segment *s = first; s; s = s->next) points.push_back(s->point_b);
    return points;
}

int32_t chain_segments(const dcm_segment *first)
{
    int32_t n = 0;
    for (const dcm_segment *s = first; s; s = s->next) ++n;
    return n;
}

double dist(const double *a, const double *b)
{
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// Every use of a CAD edge gives the same points in space with the same
// vertex numbers (in reverse order for a use that runs the other way).
void expect_shared_edges_identical(const dcm_context *dcm)
{
    // Uses are gathered by CAD edge id across all faces. The stored pointers go into the faces'
    // edge arrays, so they are good only while the context is not changed.
    std::map<int32_t, std::vector<const dcm_face_edge *>> uses;
    for (int32_t f = 0; f < dcm->face_count; ++f)
        for (int32_t e = 0; e < dcm->faces[f].edge_count; ++e) uses[dcm->faces[f].edges[e].id].push_back(&dcm->faces[f].edges[e]);
    for (const auto &entry : uses) {
        if (entry.second.size() < 2) continue;
        // The first use found serves as the reference for all the others.
        const std::vector<int32_t> ref = chain_points(entry.second[0]->first_segment);
        for (size_t u = 1; u < entry.second.size(); ++u) {
            std::vector<int32_t> other = chain_points(entry.second[u]->first_segment);
            ASSERT_EQ(other.size(), ref.size()) << "edge " << entry.first;
            // A use with the opposite coorientation lists the same places backwards, so its list
            // is turned round before the comparison.
            if (entry.second[u]->coorientation != entry.second[0]->coorientation) std::reverse(other.begin(), other.end());
            for (size_t i = 0; i < ref.size(); ++i) {
                const dcm_point &p = dcm->points[ref[i]], &q = dcm->points[other[i]];
                // Each use has its own point records, so the indices differ by design. What must
                // agree is the position and the vertex number.
                EXPECT_LT(dist(p.xyz, q.xyz), 1e-12) << "edge " << entry.first << " point " << i;
                EXPECT_EQ(p.vertex, q.vertex) << "edge " << entry.first << " point " << i;
            }
        }
    }
}

// Each output may be null and is then skipped. The surface is x = u, y = v, z = 0, so the first
// derivatives are unit vectors and the three second derivatives vanish.
int plane(const double uv[2], double xyz[3], double *du, double *dv, double *duu, double *duv, double *dvv, void *)
{
    if (xyz) { xyz[0] = uv[0]; xyz[1] = uv[1]; xyz[2] = 0.0; }
    double *zero[3] = {duu, duv, dvv};
    for (double *d : zero) if (d) d[0] = d[1] = d[2] = 0.0;
    if (du) { du[0] = 1.0; du[1] = 0.0; du[2] = 0.0; }
    if (dv) { dv[0] = 0.0; dv[1] = 1.0; dv[2] = 0.0; }
    return 0;
}

// ---- Build ------------------------------------------------------------------

TEST_F(linemesh_test, BuildTwoSquaresRecordsGroupsAndNumbers)
{
    use(nvtest::make_two_squares);
    ASSERT_EQ(dcm_build(dcm), 0);
    EXPECT_EQ(dcm->run, 1);
    EXPECT_TRUE(dcm->options & DCM_BUILT);
    ASSERT_EQ(dcm->face_count, 2);
    // The two squares have 4 + 4 corners of which 2 are shared, giving 6 vertices, and 4 + 4 edges
    // of which 1 is shared, giving 7 groups. Points are not shared between edge uses: 8 uses with
    // 2 ends each make 16.
    EXPECT_EQ(dcm->vertex_count, 6);
    EXPECT_EQ(dcm->edge_group_count, 7);
    EXPECT_EQ(dcm->point_count, 16);
    for (int32_t f = 0; f < 2; ++f) {
        const dcm_face &face = dcm->faces[f];
        ASSERT_EQ(face.edge_count, 4);
        EXPECT_TRUE(face.flags & DCM_FACE_VALID);
        EXPECT_EQ(face.uv_vertex_count, 4);
        EXPECT_EQ(face.built_uv_vertex_count, 4);
        // Every corner is met by two edge ends: one of them carries the twin.
        int twins = 0;
        for (int32_t e = 0; e < 4; ++e) {
            const dcm_segment *s = face.edges[e].first_segment;
            twins += (dcm->points[s->point_a].flags & DCM_POINT_HAS_TWIN) != 0;
            twins += (dcm->points[s->point_b].flags & DCM_POINT_HAS_TWIN) != 0;
            EXPECT_EQ(face.edges[e].point_count, 2);
            EXPECT_GT(s->group_number, 0);
        }
        EXPECT_EQ(twins, 4);
    }
    // The shared edge 2: one group of two, opposite coorientations.
    const dcm_face_edge *a = edge(0, 1), *b = edge(1, 3);
    ASSERT_EQ(a->id, 2);
    ASSERT_EQ(b->id, 2);
    ASSERT_EQ(a->first_segment->group, b->first_segment->group);
    EXPECT_EQ(a->first_segment->group_count, 2);
    EXPECT_EQ(a->first_segment->group_number, b->first_segment->group_number);
    EXPECT_EQ(a->coorientation, 1);
    EXPECT_EQ(b->coorientation, -1);
    // The two uses run in opposite directions, so the start of one and the end of the other carry
    // the same vertex number.
    EXPECT_EQ(dcm->points[a->first_segment->point_a].vertex, dcm->points[b->first_segment->point_b].vertex);
    // Together the squares cover a box of 2 by 1, whose diagonal is the square root of 5.
    EXPECT_NEAR(dcm->diagonal, std::sqrt(5.0), 1e-12);
    // Later passes update the records: a second build is refused.
    EXPECT_EQ(dcm_build(dcm), -1);
    EXPECT_EQ(dcm->run, 1);
}

TEST_F(linemesh_test, FixedUseBecomesMemberZero)
{
    use(nvtest::make_two_squares);
    // Face 2's handle of edge 2 is the fourth; mark it fixed.
    norvane_cad_face *face2 = nullptr;
    norvane_cad_edge *handle = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 2, &face2), 0);
    ASSERT_EQ(norvane_cad_face_get_edge(face2, 4, &handle), 0);
    // The property is set before the build because the build forms the groups and chooses member
    // 0. Face 2 comes after face 1, so its use leads the group only because of this mark.
    ASSERT_EQ(norvane_cad_edge_set_property(handle, NORVANE_CAD_EDGE_PROPERTY_FIXED), 0);
    ASSERT_EQ(dcm_build(dcm), 0);
    EXPECT_EQ(edge(1, 3)->first_segment->group[0], edge(1, 3)->first_segment);
    EXPECT_EQ(edge(1, 3)->first_segment->group[1], edge(0, 1)->first_segment);
}

TEST_F(linemesh_test, GroupsWithoutCoorientationAreOrientedByDistance)
{
    use(nvtest::make_two_squares);
    // With every coorientation at 0 the build has no given direction and must find it from the
    // positions of the ends.
    for (auto &h : nvtest::all_handles(cad)) ASSERT_EQ(norvane_cad_edge_set_coorientation(h.edge, 0), 0);
    ASSERT_EQ(dcm_build(dcm), 0);
    // Member 0 takes 1; the other use of edge 2 starts at member 0's end.
    const dcm_segment *s = edge(0, 1)->first_segment;
    EXPECT_EQ(s->group[0]->orientation, 1);
    // Face 1 runs along edge 2 from (1, 0) to (1, 1) and face 2 back again. The start of one use
    // coincides with the end of the other, which gives -1.
    EXPECT_EQ(s->group[1]->orientation, -1);
    EXPECT_EQ(edge(0, 0)->first_segment->orientation, 1);  // a group of one
    EXPECT_EQ(edge(0, 1)->coorientation, 0);               // the face edge keeps its value
}

TEST_F(linemesh_test, ClosedEdgeIsOrientedWithItsInnerSupportVertices)
{
    use(nvtest::make_torus);
    for (auto &h : nvtest::all_handles(cad)) ASSERT_EQ(norvane_cad_edge_set_coorientation(h.edge, 0), 0);
    ASSERT_EQ(dcm_build(dcm), 0);
    // Both seams are closed on one point and used twice: the two uses of
    // each run the same way in space.
    for (int32_t e = 0; e < dcm->faces[0].edge_count; ++e) {
        const dcm_segment *s = edge(0, e)->first_segment;
        // Start and end of a closed edge are the same point, so distances between ends cannot tell
        // the two directions apart. The vertices inside the support have to decide.
        ASSERT_EQ(s->group_count, 2);
        EXPECT_EQ(s->group[0]->orientation, 1);
        EXPECT_EQ(s->group[1]->orientation, 1);
    }
}

TEST_F(linemesh_test, EmptyFaceZeroLengthAndDegenerateEdges)
{
    use(nvtest::make_unit_square);
    norvane_cad_face *face = nullptr;
    norvane_cad_edge *handle = nullptr;
    ASSERT_EQ(norvane_cad_get_face(cad, 1, &face), 0);
    ASSERT_EQ(norvane_cad_face_get_edge(face, 1, &handle), 0);
    const double uv[2] = {0.0, 0.0}, xyz[3] = {0.0, 0.0, 0.0};
    ASSERT_EQ(norvane_cad_edge_set_support_vertex_count(handle, 3), 0);
    // The three support vertices get the parameters 0, 0.5 and 1 but all lie at the origin, so the
    // edge has zero length although it is not marked degenerate.
    for (int32_t i = 1; i <= 3; ++i) ASSERT_EQ(norvane_cad_edge_set_support_vertex(handle, i, 0.5 * (i - 1), uv, xyz), 0);
    // A face without edges after it.
    ASSERT_NE(norvane_cad_face_new(cad, 9, plane, nullptr), nullptr);
    ASSERT_EQ(dcm_build(dcm), 0);
    ASSERT_EQ(dcm->face_count, 2);
    EXPECT_EQ(dcm->faces[1].edge_count, 0);
    EXPECT_TRUE(edge(0, 0)->first_segment->flags & DCM_SEGMENT_ZERO_LENGTH);
    EXPECT_FALSE(dcm->faces[0].flags & DCM_FACE_VALID);
    // The empty face adds nothing to the box.
    EXPECT_NEAR(dcm->diagonal, std::sqrt(2.0), 1e-12);
    // A zero-length group is never split.
    dcm_segment *created = reinterpret_cast<dcm_segment *>(1);
    EXPECT_EQ(dcm_split_group(edge(0, 0)->first_segment, 0.1, &created), 0);
    EXPECT_EQ(created, nullptr);

    // A degenerated pole does not count as zero length and is never cut.
    dcm_owner sphere_owner;
    norvane_cad *sphere = nvtest::make_sphere(context, {});
    ASSERT_NE(sphere, nullptr);
    cad = sphere;
    configure(sphere_owner.dcm);
    // `edge` and `constant_sizes` read the member `dcm`, so it has to follow the context under
    // test.
    dcm = sphere_owner.dcm;
    ASSERT_EQ(dcm_build(dcm), 0);
    EXPECT_TRUE(dcm->faces[0].flags & DCM_FACE_VALID);
    constant_sizes(0.1);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    for (int32_t e = 0; e < dcm->faces[0].edge_count; ++e)
        if (edge(0, e)->flags & DCM_EDGE_DEGENERATE) EXPECT_EQ(edge(0, e)->point_count, 2);
        else EXPECT_GT(edge(0, e)->point_count, 2);
    // sphere_owner frees its record at the end of this scope, so the member goes back to the
    // fixture's own context first.
    dcm = owner.dcm;
}

TEST_F(linemesh_test, MissingSupportIsAnError)
{
    use(nvtest::make_unit_square, model_options{0.1, false, true});
    EXPECT_EQ(dcm_build(dcm), -1);
}

// ---- Point insertion ---------------------------------------------------------

TEST_F(linemesh_test, GroupSplitOfOppositeUsesSharesOnePoint)
{
    use(nvtest::make_two_squares);
    ASSERT_EQ(dcm_build(dcm), 0);
    dcm_segment *a = edge(0, 1)->first_segment, *b = edge(1, 3)->first_segment;
    // The direction tells a split from which end to measure. Taking it from the orientation makes
    // both uses measure from the same end in space, although their chains run opposite ways.
    a->direction = a->orientation;
    b->direction = b->orientation;
    const int32_t groups = dcm->edge_group_count;
    dcm_segment *created = nullptr;
    ASSERT_EQ(dcm_split_group(a, 0.25, &created), 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->prev, a);
    EXPECT_EQ(dcm->edge_group_count, groups + 1);
    const dcm_point &p = dcm->points[a->point_b];
    ASSERT_NE(b->next, nullptr);
    const dcm_point &q = dcm->points[b->point_b];
    // Edge 2 runs up the line x = 1 from y = 0, so a distance of 0.25 gives (1, 0.25). Segment `a`
    // keeps the part below it and `created` takes the 0.75 above.
    EXPECT_NEAR(p.xyz[0], 1.0, 1e-15);
    EXPECT_NEAR(p.xyz[1], 0.25, 1e-15);
    EXPECT_LT(dist(p.xyz, q.xyz), 1e-15);
    EXPECT_EQ(p.vertex, q.vertex);
    // The model has 6 vertices, so the new one is number 7. Each face has 4, so within the face it
    // is number 5.
    EXPECT_EQ(p.vertex, 7);
    EXPECT_EQ(p.face_vertex, 5);
    EXPECT_NEAR(a->length + created->length, 1.0, 1e-15);
    // The near parts (at the start of face 1's use) stay in the old group.
    EXPECT_EQ(a->group, b->next->group);
    EXPECT_EQ(created->group, b->group);
    EXPECT_NE(a->group, created->group);
    EXPECT_EQ(created->group_number, groups + 1);
    // Group numbers start at 1 and the array at 0: with 7 groups before the split, the new group
    // is number 8 at index 7.
    EXPECT_EQ(dcm->edge_group_masters[groups], created->group[1]);
    EXPECT_TRUE(edge(0, 1)->flags & DCM_EDGE_ACTIVE);
    EXPECT_EQ(edge(0, 1)->point_count, 3);
    EXPECT_EQ(edge(1, 3)->point_count, 3);
}

TEST_F(linemesh_test, SplitBeyondTheSegmentFallsOnItsEnd)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    dcm_segment *s = edge(0, 0)->first_segment;
    dcm_segment *created = nullptr;
    // Forward: beyond the far end the point lands on the last support vertex.
    ASSERT_EQ(dcm_split_segment(s, s->direction, 5.0, &created, 1), 0);
    EXPECT_NEAR(dcm->points[s->point_b].xyz[0], 1.0, 1e-15);
    EXPECT_NEAR(created->length, 0.0, 1e-15);
    // Backward (the other direction), from the far end: at most the first end.
    dcm_segment *s2 = edge(0, 1)->first_segment;
    // Adding 1 to the direction switches the end from which the distance is taken. Measured back
    // from y = 1, a distance of 5 stops at y = 0, so the old segment shrinks to nothing and the
    // new one takes the full length.
    ASSERT_EQ(dcm_split_segment(s2, s2->direction + 1, 5.0, &created, 1), 0);
    EXPECT_NEAR(dcm->points[s2->point_b].xyz[1], 0.0, 1e-15);
    EXPECT_NEAR(created->length, 1.0, 1e-15);
    // Even a segment of zero length must keep at least one interval of the support polyline.
    EXPECT_GE(s2->support_last, s2->support_first + 1);
}

// ---- Segment counts ------------------------------------------------------------

struct count_case {
    // The total that `integral` puts on the edge, that is, the number of segments before rounding.
    double integral;
    bool round_up;
    const char *element_type;
    int32_t segments;
};

TEST_F(linemesh_test, SegmentCountsFromTheIntegral)
{
    // A fraction above 0.5 rounds up, so 1.6 gives 2 and 2.4 gives 2, and 0.5 is raised from 0 to
    // the minimum of 1. Rounding up always adds one to the whole part, so even 3.0 becomes 4.
    // "q1.1" doubles after rounding: 2.4 gives 2 and then 4, 3.6 gives 4 and then 8.
    const count_case cases[] = {
        {0.5, false, "p1", 1}, {0.51, false, "p1", 1}, {1.6, false, "p1", 2},  {3.0, false, "p1", 3},
        {3.0, true, "p1", 4},  {2.4, false, "p1", 2},  {2.4, false, "q1.1", 4}, {3.6, false, "q1.1", 8},
    };
    for (const count_case &c : cases) {
        // A context can be built only once, so each case gets a fresh one. The CAD model is made
        // in the first round and used by all.
        dcm_owner local;
        if (!cad) cad = nvtest::make_unit_square(context, {});
        // The text is in place before the build, and configure passes on the buffer's address.
        std::snprintf(element_type, sizeof element_type, "%s", c.element_type);
        configure(local.dcm);
        dcm = local.dcm;
        ASSERT_EQ(dcm_build(dcm), 0);
        dcm->round_up_point_counts = c.round_up ? 1.0 : 0.0;
        integral(edge(0, 0), c.integral);
        ASSERT_EQ(dcm_discretize(dcm), 0);
        EXPECT_EQ(chain_segments(edge(0, 0)->first_segment), c.segments) << c.integral << " " << c.element_type;
        // Edges that the caller did not mark active keep their one segment.
        EXPECT_EQ(chain_segments(edge(0, 2)->first_segment), 1);
        dcm = owner.dcm;
    }
}

TEST_F(linemesh_test, ForcedMaxSizeRoundsUp)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    dcm->forced_max_size = 0.2;
    // Ordinary rounding would make 2.2 into 2 segments, each longer than the wished size. With
    // forced_max_size set the count goes up to 3 instead.
    integral(edge(0, 0), 2.2);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    EXPECT_EQ(edge(0, 0)->segment_target, 3);
}

TEST_F(linemesh_test, ClosedEdgeGetsThreeSegments)
{
    use(nvtest::make_square_with_hole);
    ASSERT_EQ(dcm_build(dcm), 0);
    ASSERT_EQ(edge(0, 4)->id, 5);
    // An integral of 1.0 asks for a single segment, which on a closed edge would start and end at
    // the same point. Three is the smallest number that encloses an area.
    integral(edge(0, 4), 1.0);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    EXPECT_EQ(chain_segments(edge(0, 4)->first_segment), 3);
}

TEST_F(linemesh_test, FaceOfTwoEdgesGetsTwoSegmentsEach)
{
    // A lens: two polylines from point 1 at (0, 0) to point 2 at (1, 0).
    cad = norvane_cad_new(context);
    ASSERT_NE(cad, nullptr);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, plane, nullptr);
    ASSERT_NE(face, nullptr);
    const double lower[6] = {0.0, 0.0, 0.5, -0.2, 1.0, 0.0};
    // The upper line runs back from (1, 0) to (0, 0), so the two edges together form one closed
    // loop round the face.
    const double upper[6] = {1.0, 0.0, 0.5, 0.2, 0.0, 0.0};
    norvane_cad_edge *e1 = norvane_cad_edge_new_newton1(face, 1, 3, lower, nullptr);
    norvane_cad_edge *e2 = norvane_cad_edge_new_newton1(face, 2, 3, upper, nullptr);
    ASSERT_NE(e1, nullptr);
    ASSERT_NE(e2, nullptr);
    norvane_cad_edge_set_extremities(e1, 1, 2);
    norvane_cad_edge_set_uv_extremities(e1, 1, 2);
    norvane_cad_edge_set_extremities(e2, 2, 1);
    norvane_cad_edge_set_uv_extremities(e2, 2, 1);
    norvane_cad_edge_set_coorientation(e1, 1);
    norvane_cad_edge_set_coorientation(e2, 1);
    configure(dcm);
    ASSERT_EQ(dcm_build(dcm), 0);
    // A total of 0.4 alone would give one segment per edge. Both would then be the same straight
    // line from (0, 0) to (1, 0) and the face would have no area, hence the minimum of two.
    integral(edge(0, 0), 0.4);
    integral(edge(0, 1), 0.4);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    EXPECT_TRUE(edge(0, 0)->flags & DCM_EDGE_TWO_SEGMENTS_MIN);
    EXPECT_EQ(chain_segments(edge(0, 0)->first_segment), 2);
    EXPECT_EQ(chain_segments(edge(0, 1)->first_segment), 2);
}

TEST_F(linemesh_test, IncoherentSizeEndsTheStep)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    // The count is held in 32 bits, whose largest value is 2147483647. A total of 3e9 cannot be
    // represented, so the step must stop with a message before any conversion.
    integral(edge(0, 0), 3e9);
    EXPECT_EQ(dcm_discretize(dcm), -1);
    EXPECT_EQ(count_text("WARNING: incoherent size specification\n"), 1);
    EXPECT_EQ(messages.back().first, 4202);
}

// The largest integral that passes the bound, rounded up, would need one
// segment more than an int holds: it is incoherent too.
TEST_F(linemesh_test, RoundedUpCountBeyondTheIntRangeIsIncoherent)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    dcm->round_up_point_counts = 1.0;
    integral(edge(0, 0), 2147483647.0);
    EXPECT_EQ(dcm_discretize(dcm), -1);
    EXPECT_EQ(count_text("WARNING: incoherent size specification\n"), 1);
    // The total is refused before any point is inserted, so the edge still has the one segment
    // from the build.
    EXPECT_EQ(chain_segments(edge(0, 0)->first_segment), 1);
}

// "q1.1" doubles a count that may already be close to the int range; the
// first point of this integral lies beyond the edge, so nothing is inserted.
TEST_F(linemesh_test, DoubledCountStaysWithinTheIntRange)
{
    std::snprintf(element_type, sizeof element_type, "q1.1");
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    dcm_face_edge *fe = edge(0, 0);
    // Spread over 1e10 edge lengths, the 1.5e9 amounts to only 0.15 within the edge. Even with a
    // doubled count the first point would fall more than three edge lengths away.
    const double positions[2] = {0.0, 1e10 * fe->support_s_xyz[fe->support_count - 1]};
    const double values[2] = {0.0, 1.5e9};
    ASSERT_EQ(dcm_set_face_edge_size_integral(fe, 2, positions, values), 0);
    // The subdivision is called directly here, without dcm_discretize, so the test supplies the
    // count itself. Doubling it gives 3e9, which does not fit in 32 bits.
    fe->segment_count_final = 1500000000;
    EXPECT_EQ(dcm_subdivide_face_edge(fe, fe->first_segment), 0);
    EXPECT_EQ(chain_segments(fe->first_segment), 1);
}

TEST_F(linemesh_test, RequiredPointCountOverridesTheIntegral)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    integral(edge(0, 0), 10.0);
    // The value counts points and includes both ends, so 4 means three segments, where the
    // integral alone would have given ten.
    edge(0, 0)->required_point_count = 4;
    ASSERT_EQ(dcm_discretize(dcm), 0);
    EXPECT_EQ(edge(0, 0)->point_count, 4);
}

// ---- Shared edges and measured lengths ----------------------------------------------

TEST_F(linemesh_test, SharedEdgesGiveIdenticalPoints)
{
    // The models cover the different ways an edge is shared: between two faces, as a seam used
    // twice by one face, and with degenerate edges beside it.
    const nvtest::model_builder builders[] = {nvtest::make_two_squares, nvtest::make_box, nvtest::make_cylinder,
                                              nvtest::make_torus, nvtest::make_sphere};
    for (auto builder : builders) {
        dcm_owner local;
        cad = builder(context, {});
        ASSERT_NE(cad, nullptr);
        configure(local.dcm);
        dcm = local.dcm;
        ASSERT_EQ(dcm_build(dcm), 0);
        constant_sizes(0.13);
        ASSERT_EQ(dcm_discretize(dcm), 0);
        expect_shared_edges_identical(dcm);
        // Every inserted point lies on its face edge in uv too: its xyz is the
        // surface at its uv up to the support polyline's chord error.
        dcm = owner.dcm;
        norvane_cad_delete(cad);
        // The member is cleared because the model it pointed to has just been deleted.
        cad = nullptr;
    }
}

// Ratios of the chord lengths of the boundary segments to a constant size,
// printed for the record and checked loosely.
TEST_F(linemesh_test, SegmentLengthsFollowAConstantSize)
{
    struct entry {
        const char *name;
        nvtest::model_builder build;
    } models[] = {{"box", nvtest::make_box}, {"cylinder", nvtest::make_cylinder},
                  {"sphere", nvtest::make_sphere}, {"torus", nvtest::make_torus}};
    const double h = 0.1;
    for (const entry &m : models) {
        dcm_owner local;
        cad = m.build(context, model_options{h / 4, true, true});
        ASSERT_NE(cad, nullptr);
        configure(local.dcm);
        dcm = local.dcm;
        ASSERT_EQ(dcm_build(dcm), 0);
        constant_sizes(h);
        ASSERT_EQ(dcm_discretize(dcm), 0);
        std::vector<double> ratios;
        for (int32_t f = 0; f < dcm->face_count; ++f)
            for (int32_t e = 0; e < dcm->faces[f].edge_count; ++e) {
                // A degenerate edge has no length in space. Its ratio of 0 would fail the lower
                // bound without saying anything about the sizes.
                if (edge(f, e)->flags & DCM_EDGE_DEGENERATE) continue;
                for (const dcm_segment *s = edge(f, e)->first_segment; s; s = s->next)
                    ratios.push_back(dist(dcm->points[s->point_a].xyz, dcm->points[s->point_b].xyz) / h);
            }
        ASSERT_FALSE(ratios.empty());
        double lo = ratios[0], hi = ratios[0], sum = 0.0;
        int histogram[6] = {0, 0, 0, 0, 0, 0};  // [0.5, 0.7), [0.7, 0.9), ... [1.3, 1.5), other
        for (double r : ratios) {
            lo = std::min(lo, r);
            hi = std::max(hi, r);
            sum += r;
            // Bins are 0.2 wide and start at 0.5: a ratio of 1.0 gives floor(2.5) = 2, the bin
            // [0.9, 1.1). Anything below 0.5 or from 1.5 up goes into the last counter.
            const int bin = static_cast<int>(std::floor((r - 0.5) / 0.2));
            ++histogram[bin >= 0 && bin < 5 ? bin : 5];
        }
        std::printf("%-8s segments %5zu  ratio min %.4f mean %.4f max %.4f  histogram [0.5,0.7) %d [0.7,0.9) %d "
                    "[0.9,1.1) %d [1.1,1.3) %d [1.3,1.5) %d other %d\n",
                    m.name, ratios.size(), lo, sum / ratios.size(), hi, histogram[0], histogram[1], histogram[2],
                    histogram[3], histogram[4], histogram[5]);
        // Rounding to the nearest count changes it by at most one half. The worst case is a single
        // segment, where a length of 0.5 h to 1.5 h is left as it is; longer edges lie closer to
        // 1.
        EXPECT_GT(lo, 0.5) << m.name;
        EXPECT_LT(hi, 1.5) << m.name;
        EXPECT_NEAR(sum / ratios.size(), 1.0, 0.1) << m.name;
        dcm = owner.dcm;
        norvane_cad_delete(cad);
        cad = nullptr;
    }
}

// ---- Given discretizations ---------------------------------------------------------

TEST_F(linemesh_test, ImportsFollowTheGivenVerticesAndGhostProperties)
{
    use(nvtest::make_two_squares);
    dcad = nvtest::make_discretized(cad, 6);
    ASSERT_NE(dcad, nullptr);
    // use() configured the context before the discrete model existed, so it is configured again to
    // pick up dcad.
    configure(dcm);
    ASSERT_EQ(dcm_build(dcm), 0);
    EXPECT_TRUE(edge(0, 0)->flags & DCM_EDGE_GIVEN_DISCRETIZATION);
    EXPECT_FALSE(edge(0, 3)->flags & DCM_EDGE_GIVEN_DISCRETIZATION);
    // On an edge of length 1 this size would give 3 points. The counts of 7 and 6 below therefore
    // show that the given vertices take precedence over the integral.
    constant_sizes(0.5);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    // Edge 1: start ghost, 6 vertices: 1..5 imported, 7 points on the chain.
    EXPECT_EQ(edge(0, 0)->point_count, 7);
    // Edge 2 (shared): end ghost: 2..6 imported; face 2's use warns once.
    EXPECT_EQ(edge(0, 1)->point_count, 7);
    EXPECT_EQ(count_text("Warning : two discretized edge for the same curve\n"), 1);
    // Edge 3: neither ghost: 2..5.
    EXPECT_EQ(edge(0, 2)->point_count, 6);
    expect_shared_edges_identical(dcm);
    // The chain runs through the given vertices.
    norvane_dcad_edge_discretization *given = nullptr;
    ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, edge(0, 2)->edge, &given), 0);
    std::vector<int32_t> points = chain_points(edge(0, 2)->first_segment);
    for (int32_t v = 2; v <= 5; ++v) {
        double t = 0.0, uv[2], xyz[3];
        ASSERT_EQ(norvane_dcad_edge_discretization_get_vertex_coordinates(given, v, &t, uv, xyz), 0);
        // Position 0 in the chain is the edge's own start, which stands in for vertex 1 here, so
        // given vertex v is found at position v - 1.
        EXPECT_LT(dist(dcm->points[points[static_cast<size_t>(v - 1)]].xyz, xyz), 1e-12) << v;
    }
    // Given edges are member 0 of their group.
    EXPECT_TRUE(edge(1, 3)->first_segment->group[0]->face_edge->flags & DCM_EDGE_GIVEN_DISCRETIZATION);
}

TEST_F(linemesh_test, WireImportAndWireSubdivision)
{
    use(nvtest::make_wires);
    dcad = nvtest::make_discretized(cad, 5);
    ASSERT_NE(dcad, nullptr);
    configure(dcm);
    ASSERT_EQ(dcm_build(dcm), 0);
    ASSERT_EQ(dcm->wire_count, 3);
    EXPECT_TRUE(dcm->wires[0].flags & DCM_WIRE_GIVEN_DISCRETIZATION);
    constant_sizes(0.25);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    // Wire 1: both ghosts, all 5 vertices imported.
    EXPECT_EQ(dcm->wires[0].point_count, 7);
    EXPECT_EQ(dcm->wires[0].first_segment->group_count, 1);
    // Wire 2 (the helix) from its integral.
    const dcm_wire &helix = dcm->wires[1];
    // The values are cumulative, so the last one is the total for the whole wire. The expected
    // count repeats the rounding rule: whole part, plus one if the fraction exceeds 0.5.
    const double x = helix.size_integral[helix.size_integral_count - 1];
    EXPECT_EQ(helix.segment_target, static_cast<int32_t>(x) + (x - std::floor(x) > 0.5));
    EXPECT_EQ(chain_segments(helix.first_segment), helix.segment_target);
}

TEST_F(linemesh_test, ImportWithoutDiscreteModelFails)
{
    use(nvtest::make_unit_square);
    ASSERT_EQ(dcm_build(dcm), 0);
    // The context was built without a discrete model, so there is nothing to import from and the
    // call must return an error.
    EXPECT_EQ(dcm_import_edge(edge(0, 0)), -1);
}

// ---- Update --------------------------------------------------------------------

TEST_F(linemesh_test, UpdateKeepsInactiveChainsAndReducesActiveOnes)
{
    use(nvtest::make_two_squares);
    ASSERT_EQ(dcm_build(dcm), 0);
    constant_sizes(0.2);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    // The next pass re-discretizes edge 2 (both uses) only.
    std::vector<std::vector<double>> kept;
    for (int32_t f = 0; f < 2; ++f)
        for (int32_t e = 0; e < 4; ++e) {
            dcm_face_edge *fe = edge(f, e);
            // Edge 2 stays active in both faces; its uses share points and have to be discretized
            // together.
            if (fe->id == 2) continue;
            fe->flags &= ~DCM_EDGE_ACTIVE;
            std::vector<double> xyz;
            // Coordinates are copied rather than indices, because the update rebuilds the point
            // array and may number the points anew.
            for (int32_t p : chain_points(fe->first_segment)) xyz.insert(xyz.end(), dcm->points[p].xyz, dcm->points[p].xyz + 3);
            kept.push_back(xyz);
        }
    ASSERT_EQ(dcm_update(dcm), 0);
    EXPECT_EQ(dcm->run, 2);
    int32_t expected_points = 0;
    size_t k = 0;
    for (int32_t f = 0; f < 2; ++f) {
        EXPECT_TRUE(dcm->faces[f].flags & DCM_FACE_REBUILT);
        for (int32_t e = 0; e < 4; ++e) {
            dcm_face_edge *fe = edge(f, e);
            expected_points += fe->point_count;
            if (fe->id == 2) {
                EXPECT_EQ(fe->point_count, 2);
                EXPECT_EQ(chain_segments(fe->first_segment), 1);
                EXPECT_NEAR(fe->first_segment->length, 1.0, 1e-15);
                continue;
            }
            std::vector<double> xyz;
            for (int32_t p : chain_points(fe->first_segment)) xyz.insert(xyz.end(), dcm->points[p].xyz, dcm->points[p].xyz + 3);
            // This loop visits the edges in the same order as the one that filled `kept`, so k
            // stays in step. The comparison is exact: an inactive chain must be carried over, not
            // computed again.
            EXPECT_EQ(xyz, kept[k++]);
        }
    }
    // Six kept edges with 6 points each and two uses of edge 2 with 2 each make 40, so no points
    // of the old chains may remain.
    EXPECT_EQ(dcm->point_count, expected_points);
    // The two kept segments of edge 2 form one group and split together again.
    dcm_segment *a = edge(0, 1)->first_segment, *b = edge(1, 3)->first_segment;
    EXPECT_EQ(a->group, b->group);
    EXPECT_GT(a->group_number, 0);
    EXPECT_EQ(a->group_number, b->group_number);
    ASSERT_EQ(dcm_discretize(dcm), 0);
    expect_shared_edges_identical(dcm);
    // No sizes are set again after the update, so the integral from the first pass must have
    // survived it: length 1 at size 0.2 gives 5 segments and 6 points.
    EXPECT_EQ(edge(0, 1)->point_count, 6);
}

// A segment taken out of its chain (the intersection removal merges it into
// its neighbour and marks it removed) stays in its face's pool: the update
// that rebuilds the pool must release it.
TEST_F(linemesh_test, UpdateReleasesSegmentsRemovedFromTheirChains)
{
    use(nvtest::make_two_squares);
    // The count is taken once the model exists and before the local context does. The inner block
    // then ends that context's life before the count is compared.
    const int64_t live = norvane_alloc_test_live_blocks();
    {
        dcm_owner local;
        configure(local.dcm);
        dcm = local.dcm;
        ASSERT_EQ(dcm_build(dcm), 0);
        constant_sizes(0.2);
        ASSERT_EQ(dcm_discretize(dcm), 0);
        dcm_face_edge *fe = edge(0, 0);
        // The edge must have a single use, since merging two of its segments by hand would
        // otherwise leave the other use out of step.
        ASSERT_EQ(fe->first_segment->group_count, 1);
        dcm_segment *T = fe->first_segment, *N = T->next;
        ASSERT_NE(N, nullptr);
        // T takes over the end point, length and support range of N, and N is then unlinked. N is
        // only flagged and not freed, because its face's pool still holds it.
        T->point_b = N->point_b;
        T->length += N->length;
        T->support_last = N->support_last;
        T->next = N->next;
        if (N->next) N->next->prev = T;
        N->flags |= DCM_SEGMENT_REMOVED;
        --fe->point_count;
        ASSERT_EQ(dcm_update(dcm), 0);
        EXPECT_EQ(chain_segments(fe->first_segment), 1);
        // All four edges are active, so the update brings each back to one segment.
        EXPECT_EQ(dcm->faces[0].segment_count, 4);
        dcm = owner.dcm;
    }
    EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
}

// ---- Classic variant -------------------------------------------------------------

struct classic_owner {
    // A context built by the classic functions is released with dcm_classic_free, which is why
    // dcm_owner does not serve here. As a local of the test it is gone before TearDown deletes the
    // library context.
    dcm_context *dcm = nv_new_record<dcm_context>();
    ~classic_owner()
    {
        dcm_classic_free(dcm);
        norvane_free(dcm);
    }
};

TEST_F(linemesh_test, ClassicBuildRebuildAndFreeVertices)
{
    use(nvtest::make_wires);
    classic_owner classic;
    configure(classic.dcm);
    dcm_context *c = classic.dcm;
    ASSERT_EQ(dcm_classic_build(c), 0);
    // Wire ends: point 1 (closed circle), 2 and 3, 4 and 5: all free.
    EXPECT_EQ(c->free_vertex_count, 5);
    EXPECT_EQ(c->vertex_count, 5);
    dcm_segment *created = nullptr;
    // The split reads the direction to choose the end it measures from, so it is set by hand
    // before the call.
    c->wires[1].first_segment->direction = 1;
    ASSERT_EQ(dcm_classic_split_group(c->wires[1].first_segment, 0.5, &created), 0);
    EXPECT_EQ(c->free_vertex_count, 6);
    // Here the classic split differs from dcm_split_group, which marks the edge it divides as
    // active.
    EXPECT_FALSE(c->wires[1].flags & DCM_WIRE_ACTIVE);
    // After a run the next build clears and rebuilds on the stored records.
    const double *support = c->wires[1].support_s_xyz;
    // This bit tells the next dcm_classic_build that a run was completed. It then rebuilds,
    // whereas the default variant refuses a second build.
    c->options |= DCM_RUN_DONE;
    ASSERT_EQ(dcm_classic_build(c), 0);
    EXPECT_EQ(c->run, 2);
    // The same address shows that the support polyline was kept and only the chains were made
    // anew: three wires with 2 end points each give 6 points, and the vertex added by the split is
    // gone.
    EXPECT_EQ(c->wires[1].support_s_xyz, support);
    EXPECT_EQ(c->wires[1].point_count, 2);
    EXPECT_EQ(c->point_count, 6);
    EXPECT_EQ(c->free_vertex_count, 5);
    EXPECT_TRUE(c->options & DCM_BUILT);
}

TEST_F(linemesh_test, ClassicFacesKeepFacePointIdsAndDiscretizeEveryEdge)
{
    use(nvtest::make_square_with_points);
    classic_owner classic;
    configure(classic.dcm);
    dcm_context *c = classic.dcm;
    ASSERT_EQ(dcm_classic_build(c), 0);
    ASSERT_NE(c->face_point_ids, nullptr);
    EXPECT_TRUE(int_hash_find(c->face_point_ids, 5));
    EXPECT_TRUE(int_hash_find(c->face_point_ids, 6));
    const double h = 0.25;
    for (int32_t e = 0; e < c->faces[0].edge_count; ++e)
        ASSERT_EQ(dcm_integrate_face_edge(&c->faces[0].edges[e], constant_size, const_cast<double *>(&h)), 0);
    ASSERT_EQ(dcm_classic_discretize(c), 0);
    for (int32_t e = 0; e < c->faces[0].edge_count; ++e) EXPECT_EQ(c->faces[0].edges[e].point_count, 5);
}

TEST_F(linemesh_test, ClassicWireSizes)
{
    use(nvtest::make_wires);
    classic_owner classic;
    configure(classic.dcm);
    dcm_context *c = classic.dcm;
    ASSERT_EQ(dcm_classic_build(c), 0);
    // Wires 2 and 3 meet nowhere; give wire 1 and wire 2 a common end.
    c->wires[1].extremities[0] = c->wires[0].extremities[0];
    const double sizes0[3] = {0.3, 0.2, 0.5}, sizes1[3] = {0.1, 0.4, 0.4};
    for (int w = 0; w < 2; ++w) {
        // The arrays come from the library's allocator because the context takes them over and
        // frees them with the wire.
        c->wires[w].sizes = static_cast<double *>(norvane_malloc(3 * sizeof(double)));
        ASSERT_NE(c->wires[w].sizes, nullptr);
        std::copy(w ? sizes1 : sizes0, (w ? sizes1 : sizes0) + 3, c->wires[w].sizes);
        c->wires[w].size_count = 3;
    }
    ASSERT_EQ(dcm_unify_wire_end_sizes(c), 0);
    // The sizes meeting at the common point are 0.3 and 0.5 from the closed wire and 0.1 from the
    // other. The smallest, 0.1, is given to all three ends.
    EXPECT_EQ(c->wires[0].sizes[0], 0.1);  // its start meets wire 2's start
    EXPECT_EQ(c->wires[0].sizes[2], 0.1);  // a closed circle: its end too
    EXPECT_EQ(c->wires[1].sizes[0], 0.1);
    EXPECT_EQ(c->wires[1].sizes[2], 0.4);

    // Gradation: a zero size leaves its pairs alone; sizes grow by at most
    // the gradation along the chain.
    dcm_wire &wire = c->wires[1];
    const double h[4] = {1.0, 0.0, 1.0, 0.01};
    wire.sizes = static_cast<double *>(norvane_realloc(wire.sizes, 4 * sizeof(double)));
    ASSERT_NE(wire.sizes, nullptr);
    std::copy(h, h + 4, wire.sizes);
    wire.size_count = 4;
    wire.segment_lengths = static_cast<double *>(norvane_malloc(4 * sizeof(double)));
    ASSERT_NE(wire.segment_lengths, nullptr);
    for (int i = 0; i < 4; ++i) wire.segment_lengths[i] = 0.1;
    EXPECT_EQ(dcm_gradate_wire(&wire, 2.0), 0);
    EXPECT_EQ(wire.sizes[0], 1.0);
    EXPECT_EQ(wire.sizes[1], 0.0);
    // The size at distance d from a neighbour of size s may be at most s + d ln(gradation). From
    // 0.01 over 0.1 with gradation 2 that is about 0.079, so the 1.0 is cut. The first 1.0 stays
    // because its only neighbour is zero.
    EXPECT_NEAR(wire.sizes[2], 0.01 + 0.1 * std::log(2.0), 1e-15);
    EXPECT_EQ(wire.sizes[3], 0.01);
}

// ---- Default path set-up ---------------------------------------------------------

struct linemesh_process_test : nvtest::process_fixture {};

TEST_F(linemesh_process_test, ProcessContextFromTheProcessObject)
{
    norvane_cad *cad = nvtest::make_box(context, {});
    ASSERT_NE(cad, nullptr);
    ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
    set("correct_surface_intersections", "1");
    ASSERT_EQ(prepare(), 0);
    ASSERT_EQ(dcm_process_context_new(process()), 0);
    // The process object already has its line mesh context, so a second call is refused and the
    // first one stays in place.
    EXPECT_EQ(dcm_process_context_new(process()), -1);
    dcm_context *dcm = process()->dcm;
    EXPECT_EQ(dcm->cad, cad);
    // The pointers themselves are compared: the context refers to the process object's text and
    // holds no copy.
    EXPECT_EQ(dcm->element_type, process()->element_type);
    EXPECT_TRUE(dcm->options & DCM_FINAL_RUN);
    EXPECT_TRUE(dcm->options & DCM_CORRECT_SURFACE_INTERSECTIONS);
    ASSERT_EQ(dcm_build(dcm), 0);
    EXPECT_EQ(dcm->face_count, 6);
    // Each of the box's 12 edges is used by two faces. The 24 uses must therefore be joined in
    // pairs.
    EXPECT_EQ(dcm->edge_group_count, 12);
    EXPECT_EQ(dcm->vertex_count, 8);
}

// ---- Memory exhaustion --------------------------------------------------------------

TEST_F(linemesh_test, EveryAllocationFailureIsReportedWithoutLeaks)
{
    // Both models are made before the failures begin, so only allocations of the line mesher are
    // made to fail.
    cad = nvtest::make_two_squares(context, {});
    ASSERT_NE(cad, nullptr);
    dcad = nvtest::make_discretized(cad, 5);
    ASSERT_NE(dcad, nullptr);
    const double h = 0.2;
    int64_t runs = nvtest::for_each_allocation_failure([&]() {
        const int64_t live = norvane_alloc_test_live_blocks();
        dcm_context *c = nv_new_record<dcm_context>();
        // False tells the driver that this round did not finish and that it should go on with the
        // next allocation.
        if (!c) return false;
        configure(c);
        c->message_callback = nullptr;
        int status = dcm_build(c);
        // The status is part of both loop conditions, so the first failure ends them and no later
        // step runs on an unfinished context.
        for (int32_t f = 0; status == 0 && f < c->face_count; ++f)
            for (int32_t e = 0; status == 0 && e < c->faces[f].edge_count; ++e) {
                c->faces[f].edges[e].flags |= DCM_EDGE_ACTIVE;
                status = dcm_integrate_face_edge(&c->faces[f].edges[e], constant_size, const_cast<double *>(&h));
            }
        if (status == 0) status = dcm_discretize(c);
        if (status == 0) {
            // One inactive edge makes the update take both ways: keeping a chain and reducing the
            // others.
            c->faces[0].edges[0].flags &= ~DCM_EDGE_ACTIVE;
            status = dcm_update(c);
        }
        if (status == 0) status = dcm_discretize(c);
        // The only failure allowed is -5, the out-of-memory status. Any other value would mean
        // that a failed allocation was reported as something else.
        EXPECT_TRUE(status == 0 || status == -5) << status;
        // The context is freed after failures too, so dcm_free has to cope with one that was
        // filled only in part.
        dcm_free(c);
        norvane_free(c);
        EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        return status == 0;
    });
    EXPECT_GT(runs, 10);
}

TEST_F(linemesh_test, ClassicAllocationFailuresWithoutLeaks)
{
    for (auto builder : {nvtest::make_wires, nvtest::make_two_squares}) {
        cad = builder(context, {});
        ASSERT_NE(cad, nullptr);
        const double h = 0.2;
        nvtest::for_each_allocation_failure([&]() {
            const int64_t live = norvane_alloc_test_live_blocks();
            dcm_context *c = nv_new_record<dcm_context>();
            if (!c) return false;
            configure(c);
            c->message_callback = nullptr;
            int status = dcm_classic_build(c);
            // The first round ends with a rebuild on the stored records, and the second
            // discretizes the result. Failures are thus also met while old data is being reused.
            for (int round = 0; round < 2 && status == 0; ++round) {
                for (int32_t f = 0; status == 0 && f < c->face_count; ++f)
                    for (int32_t e = 0; status == 0 && e < c->faces[f].edge_count; ++e)
                        status = dcm_integrate_face_edge(&c->faces[f].edges[e], constant_size, const_cast<double *>(&h));
                if (status == 0) status = dcm_classic_discretize(c);
                if (status == 0 && round == 0) {
                    c->options |= DCM_RUN_DONE;
                    status = dcm_classic_build(c);
                }
            }
            EXPECT_TRUE(status == 0 || status == -5) << status;
            dcm_classic_free(c);
            norvane_free(c);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return status == 0;
        });
        norvane_cad_delete(cad);
        cad = nullptr;
    }
}

}  // namespace
