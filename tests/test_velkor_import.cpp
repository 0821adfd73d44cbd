// Import of the input CAD into the pre-processor's model (polylines from
// support vertices or discretized, internal points, required
// discretizations, bare surfaces, thin boxes, the defect fixtures and the
// import's status), the topology analysis, the summary and the dumps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cadprep/model/velkor_classes.h"
#include "cadprep/model/velkor_import.h"
#include "norvane/alloc.h"
#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "support/defect_models.h"
#include "support/test_util.h"
#include "support/velkor_records.h"

namespace {

// Builds small CAD models in memory, runs velkor_model_new on them and compares the resulting
// records, statistics, status and message texts with values worked out by hand. The import helpers
// put the CAD and its optional discrete CAD into the session, replace the session's model and
// return the new one. The tests then read that model through face and edge, and the messages
// through line and lines_containing. Merging classes, analysing the topology and dumping meshes
// come after velkor_initialise_classes, which gives the records the curve and point ids these
// steps work on.
const double pi = 3.14159265358979323846;

// Indices passed to face and edge count from 0, while CAD handles, file names and message texts
// count from 1: edge(0, 1) is edge 2 of face 1. status holds the result of the latest import by
// these helpers and is only meaningful after one of them has run.
struct import_test : nvtest::velkor_records_test {
    int status = 0;

    // On failure both session->model and model become null, so a test has to assert the result
    // before it calls face or edge. Leaving dcad out also clears the discrete CAD of an earlier
    // import, which would otherwise be applied to a CAD it was not made for.
    velkor_model *import(norvane_cad *cad, norvane_dcad *dcad = nullptr)
    {
        // The old model has to go before its pointer is overwritten below, or it would be lost.
        // After a failed import this is called with null.
        velkor_model_delete(session->model);
        session->cad = cad;
        session->dcad = dcad;
        session->model = model = velkor_model_new(session, &status);
        return model;
    }
    // The defect models are searched before the ordinary ones, so a defect model would win if a
    // name stood in both tables. An unknown name is recorded as a test failure and gives null,
    // with the session left as it was. With supports false the models are built without support
    // vertices, which forces the import to discretize the edges itself.
    velkor_model *import(const std::string &name, bool supports = true)
    {
        nvtest::model_options options;
        options.support_vertices = supports;
        for (const nvtest::defect_model &d : nvtest::defect_model_table())
            if (name == d.name) return import(d.build(context, options));
        const nvtest::model_entry *entry = nvtest::find_model(name);
        EXPECT_NE(entry, nullptr) << name;
        return entry ? import(entry->build(context, options)) : nullptr;
    }
    velkor_face *face(int32_t i) { return velkor_model_face(model, i); }
    velkor_edge *edge(int32_t f, int32_t e) { return velkor_face_edge(face(f), e); }
    // The whole text must match, with the trailing newline and any space before it, so a longer
    // message that merely contains the text does not count.
    bool line(const std::string &text) const
    {
        for (const auto &m : inbox.messages)
            if (m.text == text) return true;
        return false;
    }
    // Counts messages, not occurrences: a message that holds the part twice still adds one.
    int lines_containing(const std::string &part) const
    {
        int n = 0;
        for (const auto &m : inbox.messages) n += m.text.find(part) != std::string::npos;
        return n;
    }
};

// ---- Import --------------------------------------------------------------------------------

TEST_F(import_test, support_vertices_are_taken_without_discretization)
{
    session->options.verbosity = 100;
    ASSERT_NE(import("unit_square"), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(line("imp - disc4 @1 : 1\n"));
    // Since line compares whole texts, the "imp - " line found above does not satisfy this one.
    // The bare form is the line of an edge that is discretized.
    EXPECT_FALSE(line("disc4 @1 : 1\n"));
    velkor_edge *e = edge(0, 0);
    int32_t n = 0;
    const double *t = nullptr, *uv = nullptr, *xyz = nullptr;
    norvane_cad_edge_get_support_vertices(e->cad_edge, &n, &t, &uv, &xyz);
    // first and last are both inclusive, so a polyline has last - first + 1 points.
    ASSERT_EQ(e->last - e->first + 1, n);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(e->points[i].t, t[i]);
        // The CAD's arrays are flat, two numbers per vertex in uv and three in xyz.
        EXPECT_EQ(e->points[i].uv[0], uv[2 * i]);
        EXPECT_EQ(e->points[i].xyz[0], xyz[3 * i]);
    }
    EXPECT_EQ(e->flags & VELKOR_EDGE_UNSPLIT_SEGMENT, 0u);
    // A piece ends at the index of its last point, not one past it, hence n - 1.
    EXPECT_EQ(e->pieces[0].last, n - 1);
    EXPECT_DOUBLE_EQ(e->xyz_length, 1);
    EXPECT_DOUBLE_EQ(e->required_end, 1);
    EXPECT_DOUBLE_EQ(face(0)->xyz_length_sum, 4);
    EXPECT_EQ(face(0)->number, 0);  // only set during the import
    // The size is the diagonal of the box: sqrt(1 + 1 + 0) for a unit square in a plane.
    EXPECT_DOUBLE_EQ(model->size, std::sqrt(2.0));
    EXPECT_NE(model->compared_face_pairs, nullptr);
    // Without support vertices every edge is discretized.
    inbox.messages.clear();
    ASSERT_NE(import("unit_square", false), nullptr);
    EXPECT_TRUE(line("disc4 @1 : 1\n"));
    EXPECT_GT(edge(0, 0)->last, 0);
}

// Every record of the model, bitwise: flags, points, lengths and required
// arc lengths, face by face with the faces' boxes; and the statistics of the
// required vertices.
std::vector<double> record_contents(const velkor_model *m)
{
    // Counts and flags are stored as doubles so that one vector holds the whole model. Doubles
    // represent 32-bit integers exactly, so comparing two such vectors loses nothing.
    std::vector<double> all{static_cast<double>(m->stats.required_vertices),
                            static_cast<double>(m->stats.required_conflicts), m->size};
    for (int32_t f = 0; f < m->face_count; ++f) {
        const velkor_face *face = velkor_model_face(m, f);
        // The edge count comes first, and each record below stores its number of points before the
        // points themselves, so a difference in structure shows up as well as one in coordinates.
        all.insert(all.end(), {static_cast<double>(face->edge_count), face->uv_length_sum, face->xyz_length_sum,
                               face->uv_min[0], face->uv_max[1], face->uv_size, face->box_min[2], face->box_max[0],
                               face->xyz_size});
        for (int32_t e = 0; e < face->edge_count; ++e) {
            const velkor_edge *r = velkor_face_edge(face, e);
            all.insert(all.end(), {static_cast<double>(r->flags), static_cast<double>(r->last - r->first), r->uv_length,
                                   r->xyz_length, r->required_end});
            for (int32_t i = r->first; i <= r->last; ++i)
                all.insert(all.end(), {r->points[i].t, r->points[i].uv[0], r->points[i].uv[1], r->points[i].xyz[0],
                                       r->points[i].xyz[1], r->points[i].xyz[2]});
            // A record without a required discretization adds nothing here. Two models that differ
            // only in that still compare unequal, as their vectors differ in length.
            if (r->required) all.insert(all.end(), r->required->arc_lengths, r->required->arc_lengths + r->required->count);
        }
    }
    return all;
}

// The two vectors are compared without a tolerance, so lengths and sums must come out the same to
// the last digit whatever the thread count. An import that added up its lengths in an order
// depending on the threads could fail here through rounding alone.
TEST_F(import_test, the_records_are_the_same_on_one_and_on_several_threads)
{
    struct thread_case {
        const char *name;
        bool required;  // every edge with a required discretization
    };
    for (const thread_case &c : {thread_case{"box", false}, thread_case{"cylinder", false}, thread_case{"box", true}}) {
        SCOPED_TRACE(c.name);
        std::vector<double> contents[2];
        const int32_t threads[2] = {1, 4};
        for (int k = 0; k < 2; ++k) {
            session->thread_count = threads[k];
            const nvtest::model_entry *entry = nvtest::find_model(c.name);
            ASSERT_NE(entry, nullptr);
            // A fresh CAD for each pass, so that the second import cannot profit from anything the
            // first one left in it.
            norvane_cad *cad = entry->build(context, {});
            ASSERT_NE(import(cad, c.required ? nvtest::make_discretized(cad, 5) : nullptr), nullptr);
            // Checks that the case exercises what it claims: the count is positive exactly when a
            // discrete CAD was passed. Without this, two imports that both ignored the
            // discretizations would compare equal and pass.
            EXPECT_EQ(model->stats.required_vertices > 0, c.required);
            contents[k] = record_contents(model);
        }
        session->thread_count = 0;
        EXPECT_EQ(contents[0], contents[1]);
    }
}

TEST_F(import_test, progress_zero_is_reported_first)
{
    ASSERT_NE(import("unit_square"), nullptr);
    ASSERT_FALSE(inbox.messages.empty());
    EXPECT_EQ(inbox.messages[0].code, 3009001);
    EXPECT_EQ(inbox.messages[0].text, "Progress : 0% (CAD preprocessing progress : 0%)\n");
    ASSERT_EQ(inbox.messages[0].reals.size(), 1u);
    EXPECT_EQ(inbox.messages[0].reals[0], 0);
    // With a progress range of zero no progress message is sent, and at this verbosity the import
    // has nothing else to say, so the inbox must stay empty.
    session->progress_max = 0;
    inbox.messages.clear();
    ASSERT_NE(import("unit_square"), nullptr);
    EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(import_test, a_cad_point_becomes_an_internal_point_at_its_surface_point)
{
    ASSERT_NE(import("square_with_points"), nullptr);
    // Four boundary edges and two CAD points. The points come after the edges in the face's list,
    // so indices 4 and 5 are the internal points.
    ASSERT_EQ(face(0)->edge_count, 6);
    velkor_edge *p = edge(0, 5);
    EXPECT_NE(p->flags & VELKOR_EDGE_INTERNAL_POINT, 0u);
    EXPECT_EQ(p->flags & VELKOR_EDGE_BOUNDARY, 0u);
    EXPECT_EQ(p->cad_edge, nullptr);
    EXPECT_NE(p->cad_point, nullptr);
    EXPECT_EQ(p->index, 5);
    // An internal point is a record with a one-point polyline: first equals last, and its length
    // is 0.
    EXPECT_EQ(p->first, 0);
    EXPECT_EQ(p->last, 0);
    EXPECT_EQ(p->point_capacity, 1);
    EXPECT_EQ(p->points[0].t, 0);
    EXPECT_EQ(p->points[0].uv[0], 0.75);
    EXPECT_EQ(p->points[0].xyz[1], 0.5);
    EXPECT_EQ(p->xyz_length, 0);
    // Boundary records carry the CAD's flags.
    EXPECT_NE(edge(0, 0)->flags & VELKOR_EDGE_BOUNDARY, 0u);
    EXPECT_NE(edge(0, 0)->flags & VELKOR_EDGE_START_TAGGED, 0u);  // the extremity tags are the point ids
}

// A discrete CAD on `cad` whose handle `edge` of face 1 gets the vertices at
// parameters `t`, required.
norvane_dcad *required_on(norvane_cad *cad, int32_t edge, const std::vector<double> &t)
{
    // Handles and vertices of the discrete CAD are numbered from 1, hence j + 1 below, while the
    // tags start at 100 with index 0: the third vertex has tag 102.
    norvane_dcad *dcad = norvane_dcad_new(cad);
    norvane_cad_face *face = nullptr;
    norvane_cad_edge *handle = nullptr;
    norvane_cad_get_face(cad, 1, &face);
    norvane_cad_face_get_edge(face, edge, &handle);
    norvane_dcad_edge_discretization *d = nullptr;
    norvane_dcad_get_edge_discretization(dcad, handle, &d);
    norvane_dcad_edge_discretization_set_vertex_count(d, static_cast<int32_t>(t.size()));
    for (size_t j = 0; j < t.size(); ++j) {
        double xyz[3];
        // The coordinates come from the edge's own 3D curve, so the vertices lie on it exactly.
        // The uv pointer is left null, and the vertex is described by t and xyz alone.
        norvane_cad_edge_curve3d(handle, t[j], xyz);
        norvane_dcad_edge_discretization_set_vertex_coordinates(d, static_cast<int32_t>(j + 1), t[j], nullptr, xyz);
        norvane_dcad_edge_discretization_set_vertex_tag(d, static_cast<int32_t>(j + 1), 100 + static_cast<int32_t>(j));
    }
    // Without this property the vertices would be given but not marked as required, and the tests
    // below expect a required discretization on the record.
    norvane_dcad_edge_discretization_set_property(d, NORVANE_DCAD_PROPERTY_REQUIRED);
    return dcad;
}

TEST_F(import_test, required_discretizations)
{
    session->options.verbosity = 5;
    norvane_cad *cad = nvtest::make_unit_square(context);
    ASSERT_NE(import(cad, nvtest::make_discretized(cad, 6)), nullptr);
    for (int32_t e = 0; e < 4; ++e) {
        const velkor_edge *r = edge(0, e);
        SCOPED_TRACE(e);
        if (e == 3) {  // edge 4 has no given discretization
            EXPECT_EQ(r->required, nullptr);
            continue;
        }
        ASSERT_NE(r->required, nullptr);
        EXPECT_NE(r->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION, 0u);
        EXPECT_EQ(r->required->count, 6);
        EXPECT_EQ(r->required->use_count, 1);
        EXPECT_EQ(r->required->arc_lengths[0], 0);
        // The arc lengths are measured along the imported polyline, so the last one agrees with
        // the record's length up to rounding. The first is exactly 0.
        EXPECT_NEAR(r->required->arc_lengths[5], r->xyz_length, 1e-12);
        for (int j = 1; j < 6; ++j) EXPECT_GT(r->required->arc_lengths[j], r->required->arc_lengths[j - 1]);
        // Graded towards the start: t = s^2 along a unit edge.
        EXPECT_NEAR(r->required->arc_lengths[1], 0.04, 1e-12);
    }
    // Three edges with 6 vertices each. Corners shared by two edges are counted once per edge,
    // otherwise the sum would be below 18.
    EXPECT_EQ(model->stats.required_vertices, 18);
    EXPECT_EQ(model->stats.required_conflicts, 0);
}

TEST_F(import_test, a_required_discretization_of_one_vertex_is_dropped_and_counted)
{
    session->options.verbosity = 5;
    norvane_cad *cad = nvtest::make_unit_square(context);
    // Handle 2 is record index 1. The @1 in the expected line is therefore not the number of the
    // edge.
    ASSERT_NE(import(cad, required_on(cad, 2, {0.5})), nullptr);
    EXPECT_EQ(edge(0, 1)->required, nullptr);
    EXPECT_EQ(edge(0, 1)->flags & VELKOR_EDGE_REQUIRED_DISCRETIZATION, 0u);
    EXPECT_EQ(model->stats.required_conflicts, 1);
    EXPECT_TRUE(line("Warning : discarded a required discretization with only 1 vertices @1 \n"));
}

TEST_F(import_test, coincident_required_vertices_share_their_arc_length)
{
    session->options.verbosity = 5;
    norvane_cad *cad = nvtest::make_unit_square(context);
    // On a unit edge t is the arc length. Indices 1 and 2 coincide at 0.3: both vertices are kept
    // with their own tags, and their arc lengths must be exactly equal, so the list may stand
    // still but does not go back.
    ASSERT_NE(import(cad, required_on(cad, 1, {0, 0.3, 0.3, 1})), nullptr);
    const velkor_required_discretization *r = edge(0, 0)->required;
    ASSERT_NE(r, nullptr);
    EXPECT_NEAR(r->arc_lengths[1], 0.3, 1e-12);
    EXPECT_EQ(r->arc_lengths[2], r->arc_lengths[1]);
    EXPECT_EQ(r->tags[2], 102);
    EXPECT_TRUE(line("Warning : required discretization with close points @1 (0.000000e+00 / 1.000000e+00)\n"));
}

// Maps (u, v) to (u, v, 0), so distances in the parameter plane and in space are the same and the
// tests can state the expected boxes directly from the ranges.
int plane_eval(const double uv[2], double xyz[3], double *, double *, double *, double *, double *, void *)
{
    xyz[0] = uv[0];
    xyz[1] = uv[1];
    xyz[2] = 0;
    return 0;
}

// The plane, failing for u above 1.2.
int cut_plane_eval(const double uv[2], double xyz[3], double *su, double *sv, double *a, double *b, double *c,
                   void *data)
{
    // The status -3 differs from the -1 and -5 expected elsewhere in these tests, so a test can
    // tell that the surface's own status was passed on.
    if (uv[0] > 1.2) return -3;
    return plane_eval(uv, xyz, su, sv, a, b, c, data);
}

// The face gets a parametric range of 2 by 1 but no edges, so the import has no polyline to take
// its box from.
norvane_cad *bare_surface(norvane_context *context, norvane_cad_surface_function function)
{
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *face = norvane_cad_face_new(cad, 1, function, nullptr);
    const double u[2] = {0, 2}, v[2] = {0, 1};
    norvane_cad_face_set_surface_parametric_range(face, u, v);
    return cad;
}

// The samples stand at the quarter points of the range: u = 0.5, 1, 1.5 and v = 0.25, 0.5, 0.75.
// The box is therefore 1 by 0.5, smaller than the 2 by 1 surface, and its diagonal is sqrt(1 +
// 0.25) = sqrt(1.25).
TEST_F(import_test, bare_surfaces_are_measured_by_nine_interior_samples)
{
    ASSERT_NE(import(bare_surface(context, plane_eval)), nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_DOUBLE_EQ(model->box_min[0], 0.5);
    EXPECT_DOUBLE_EQ(model->box_max[0], 1.5);
    EXPECT_DOUBLE_EQ(model->box_min[1], 0.25);
    EXPECT_DOUBLE_EQ(model->box_max[1], 0.75);
    EXPECT_DOUBLE_EQ(model->size, std::sqrt(1.25));
    EXPECT_DOUBLE_EQ(face(0)->xyz_size, std::sqrt(1.25));
    // Failed samples are skipped ...
    ASSERT_NE(import(bare_surface(context, cut_plane_eval)), nullptr);
    // The samples at u = 1.5 lie beyond the cut at 1.2 and fail, which leaves u = 1 as the
    // largest.
    EXPECT_DOUBLE_EQ(model->box_max[0], 1.0);
    // ... unless no sample of a face evaluates: the import fails with the
    // surface's status.
    norvane_cad *cad = bare_surface(context, plane_eval);
    // The range from 5 to 6 lies wholly beyond the cut at 1.2, so all samples of this second face
    // return -3. The first face can be measured, yet the import as a whole must fail.
    norvane_cad_face *never = norvane_cad_face_new(cad, 2, cut_plane_eval, nullptr);
    const double u[2] = {5, 6}, v[2] = {0, 1};
    norvane_cad_face_set_surface_parametric_range(never, u, v);
    EXPECT_EQ(import(cad), nullptr);
    EXPECT_EQ(status, -3);
    // A CAD model without faces nor points is refused.
    EXPECT_EQ(import(norvane_cad_new(context)), nullptr);
    EXPECT_EQ(status, -1);
}

TEST(surface_samples, infinite_ranges_are_sampled_within_1000)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double u[2] = {-inf, inf}, v[2] = {0, inf};
    double uv[2];
    // An infinite bound is replaced by 1000 with its sign, then the range is cut into quarters.
    // For u, -1000 + 1/4 of 2000 = -500; for v, 3/4 of 1000 = 750.
    velkor_surface_sample_uv(u, v, 1, 3, uv);
    EXPECT_EQ(uv[0], -500);
    EXPECT_EQ(uv[1], 750);
    const double bounded[2] = {0, 4};
    velkor_surface_sample_uv(bounded, bounded, 2, 1, uv);
    EXPECT_EQ(uv[0], 2);
    EXPECT_EQ(uv[1], 1);
}

TEST_F(import_test, a_span_below_1e5_of_the_other_is_raised_to_one_per_cent)
{
    norvane_cad *cad = norvane_cad_new(context);
    norvane_cad_face *f = norvane_cad_face_new(cad, 1, plane_eval, nullptr);
    const double corners[4][2] = {{0, 0}, {1, 0}, {1, 1e-6}, {0, 1e-6}};
    // The modulo closes the loop: the fourth segment runs from corner 3 back to corner 0.
    for (int k = 0; k < 4; ++k) norvane_cad_edge_new_segment(f, k + 1, corners[k], corners[(k + 1) % 4]);
    ASSERT_NE(import(cad), nullptr);
    EXPECT_DOUBLE_EQ(face(0)->uv_extent[0], 1);
    // The spans are 1 and 1e-6, a ratio below 1e-5, so the small one is raised to 0.01 of the
    // other. uv_size below still comes from the real span: sqrt(1 + 1e-12), not sqrt(1 + 1e-4).
    EXPECT_DOUBLE_EQ(face(0)->uv_extent[1], 0.01);
    EXPECT_DOUBLE_EQ(face(0)->uv_size, std::sqrt(1 + 1e-12));
}

TEST_F(import_test, import_statuses)
{
    // An edge whose 3D curve is nowhere near its surface: the discretization
    // gives up at tmin and the import ends with its status.
    session->options.verbosity = 1;
    EXPECT_EQ(import("curve_far_square"), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(line("Retrying with relaxed precision at tmin extremity @1\n"));
    EXPECT_TRUE(line("Retrying with very relaxed precision at tmin extremity @1\n"));
    EXPECT_TRUE(line("Curve discretization definitely failed at tmin extremity @1\n"));
    // Memory: -5 from every failing allocation, nothing left behind; with
    // the faces' records made on one thread, and on several.
    session->progress_max = 0;  // no message: every failure is the import's
    // The model must be gone before live blocks are counted, and both pointers are cleared because
    // the loop keeps its own models in a local variable and deletes them itself.
    velkor_model_delete(session->model);
    session->model = model = nullptr;
    struct memory_case {
        norvane_cad *cad;
        int32_t threads;
    };
    const memory_case cases[] = {{nvtest::make_square_with_points(context), 1},
                                 {nvtest::find_model("box")->build(context, {}), 4}};
    for (const memory_case &c : cases) {
        SCOPED_TRACE(c.threads);
        session->cad = c.cad;
        session->dcad = nvtest::make_discretized(c.cad, 4);
        session->thread_count = c.threads;
        // Taken after the CAD and its discretization are built, so that only blocks of the import
        // itself can change the count.
        const int64_t live = norvane_alloc_test_live_blocks();
        int failures = 0;
        // The result tells whether the import went through in spite of the failure set for this
        // round. Each round must leave the live count where it began, since the next one starts
        // from the same session.
        const int64_t met = nvtest::for_each_allocation_failure([&] {
            int result = 0;
            velkor_model *m = velkor_model_new(session, &result);
            if (!m) {
                ++failures;
                EXPECT_EQ(result, -5);
            }
            // After a failed import m is null and this frees nothing, so the count checked next
            // shows that velkor_model_new released its partial model on its own.
            velkor_model_delete(m);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
            return m != nullptr;
        });
        EXPECT_GT(met, 50);
        // On several threads a failing allocation of the per-face counts sends
        // the import to the calling thread alone, which then succeeds.
        if (c.threads == 1) EXPECT_EQ(failures, met);
        else EXPECT_GE(failures, met - 1);
    }
    session->thread_count = 0;
}

TEST_F(import_test, an_end_whose_pcurve_misses_the_3d_curve_is_secured_by_the_inversion)
{
    session->options.verbosity = 20;
    ASSERT_NE(import("pcurve_miss_square"), nullptr);
    const velkor_edge *e = edge(0, 0);
    EXPECT_EQ(e->points[0].t, 0);
    // The start keeps its parameter t = 0, but its uv is found by inverting the 3D point on the
    // surface, giving v near 0 in place of the 0.01 of the pcurve.
    EXPECT_NEAR(e->points[0].uv[1], 0, 1e-6);  // the pcurve gives 0.01 there
    EXPECT_EQ(e->points[0].xyz[2], 0);
    EXPECT_TRUE(line("Curve discretization attemp failed at tmin extremity : 2.000000e-08 \n"));
    // The search text has to keep the spelling of the message, "recoverd" as in the line expected
    // by the next test. Any other spelling would count zero whatever the import sends, and the
    // check would prove nothing.
    EXPECT_EQ(lines_containing("recoverd"), 0);
    EXPECT_EQ(lines_containing("Retrying"), 0);
}

TEST_F(import_test, an_end_whose_3d_curve_leaves_the_surface_is_recovered_further_in)
{
    session->options.verbosity = 20;
    ASSERT_NE(import("curve_lift_square"), nullptr);
    const velkor_edge *e = edge(0, 0);
    // The start moves from t = 0 to 6e-4, the middle one of the three parameters in the line
    // below. The other end stays at t = 1.
    EXPECT_DOUBLE_EQ(e->points[0].t, 6e-4);
    EXPECT_TRUE(line("Curve discretization recoverd at tmin extremity @1 (3 : 0.000000e+00 6.000000e-04 "
                     "1.000000e+00) \n"));
    EXPECT_EQ(e->points[e->last].t, 1);
}

TEST_F(import_test, a_3d_curve_that_fails_on_part_of_its_range)
{
    session->options.verbosity = 20;
    ASSERT_NE(import("curve_cut_square"), nullptr);
    const velkor_edge *e = edge(0, 0);
    for (int32_t i = e->first; i <= e->last; ++i)
        EXPECT_FALSE(e->points[i].t > 0.3 && e->points[i].t < 0.7) << e->points[i].t;
    EXPECT_GT(lines_containing("Curve discretization failure"), 0);
    // The polyline runs from 0 to 1 with no point between 0.3 and 0.7, so one segment has to
    // bridge the cut. The flag tells later steps that the polyline holds such a segment.
    EXPECT_NE(e->flags & VELKOR_EDGE_UNSPLIT_SEGMENT, 0u);
    EXPECT_GT(e->failure_counter, 0);  // point searches that found nothing in the cut
    EXPECT_EQ(e->points[e->first].t, 0);
    EXPECT_EQ(e->points[e->last].t, 1);
}

TEST_F(import_test, points_off_the_surface_within_the_relaxed_precision_are_accepted_with_a_line)
{
    session->options.verbosity = 20;
    ASSERT_NE(import("curve_near_square"), nullptr);
    const velkor_edge *e = edge(0, 0);
    EXPECT_GE(e->last - e->first + 1, 2);
    EXPECT_GT(lines_containing(" locally relaxing rkprecision @1 to work around discretization failure : "), 0);
    // The points are accepted in the first pass. The retries at an extremity, as seen with
    // curve_far_square, are not needed for a curve this close to its surface.
    EXPECT_EQ(lines_containing("Retrying"), 0);
    for (int32_t i = e->first; i <= e->last; ++i) EXPECT_DOUBLE_EQ(e->points[i].xyz[2], 5e-5);  // the 3D curve's
}

TEST_F(import_test, defect_and_singular_models_import)
{
    std::vector<std::string> names = {"sphere", "cylinder", "cone"};
    // curve_far_square is left out because its import must fail, as import_statuses checks.
    for (const nvtest::defect_model &d : nvtest::defect_model_table())
        if (std::string(d.name) != "curve_far_square") names.push_back(d.name);
    for (const std::string &name : names)
        for (bool supports : {true, false}) {
            SCOPED_TRACE(name + (supports ? " with" : " without") + " support vertices");
            ASSERT_NE(import(name, supports), nullptr);
            EXPECT_EQ(status, 0);
            for (int32_t f = 0; f < model->face_count; ++f)
                for (int32_t e = 0; e < face(f)->edge_count; ++e) {
                    const velkor_edge *r = edge(f, e);
                    if (!(r->flags & VELKOR_EDGE_INTERNAL_POINT)) {
                        // A boundary record needs at least two points to form a segment. Internal
                        // points have one, hence the condition above.
                        EXPECT_GE(r->last - r->first, 1);
                    }
                }
        }
    // The sphere's poles stay at the pole all along; the cylinder's seam gets
    // one 3D polyline from both of its handles.
    ASSERT_NE(import("sphere", false), nullptr);
    // Records 0 and 2 are the edges that collapse to a pole in space: their points differ in uv
    // but keep |z| = 1.
    for (int32_t e : {0, 2}) {
        const velkor_edge *pole = edge(0, e);
        for (int32_t i = pole->first; i <= pole->last; ++i) EXPECT_NEAR(std::fabs(pole->points[i].xyz[2]), 1, 1e-12);
    }
    ASSERT_NE(import("cylinder", false), nullptr);
    const velkor_edge *a = edge(0, 1), *b = edge(0, 3);
    ASSERT_EQ(a->last, b->last);
    // The points are paired by index, so both handles must have been discretized alike and in the
    // same direction. In the parameter plane the two sides stay 2 pi apart, as the u values below
    // show.
    for (int32_t i = 0; i <= a->last; ++i) EXPECT_NEAR(a->points[i].xyz[2], b->points[i].xyz[2], 1e-12);
    EXPECT_NEAR(a->points[0].uv[0], 2 * pi, 1e-12);
    EXPECT_NEAR(b->points[0].uv[0], 0, 1e-12);
}

// ---- Analysis and summary ---------------------------------------------------------------------

struct analysis_test : import_test {
    void load_box()
    {
        ASSERT_NE(import("box"), nullptr);
        ASSERT_EQ(velkor_initialise_classes(model), 0);
    }
    // Merges the curve classes of `count` records, one per face.
    void share_one_curve(int32_t count)
    {
        // Record 0 of face 0 is the common partner, and its curve id is read anew for each merge,
        // so a merge that changes the id does no harm. count may not exceed the number of faces, 6
        // for the box.
        for (int32_t f = 1; f < count; ++f) velkor_merge_curve_classes(model, edge(0, 0)->curve_id, edge(f, 0)->curve_id);
    }
};

TEST_F(analysis_test, curves_of_three_and_six_faces)
{
    for (int32_t faces : {3, 6}) {
        SCOPED_TRACE(faces);
        // A new import for each case, since merged classes would carry over from the case of three
        // faces to that of six.
        load_box();
        share_one_curve(faces);
        session->options.verbosity = 20;
        session->options.valid = 1;
        inbox.messages.clear();
        EXPECT_EQ(velkor_analyse_topology(model), 0);
        // Curves are counted per record and edges per shared curve: three records merged into one
        // curve give 3 curves and 1 edge.
        EXPECT_EQ(model->stats.high_order_curves, faces);
        EXPECT_NEAR(model->stats.high_order_edges, 1, 1e-12);
        EXPECT_TRUE(line("high order (>2) curves : " + std::to_string(faces) + " (1 edges)\n"));
        // The box has 6 faces with 4 records each, 24 in all, so 21 remain free in the first case
        // and 18 in the second.
        EXPECT_EQ(model->stats.free_curves, 24 - faces);  // each other record is still a curve of its own
        velkor_print_summary(model);
        EXPECT_TRUE(line("VALID.Velkor.high_order_curve.count = " + std::to_string(faces) + "\n"));
        EXPECT_TRUE(line("VALID.Velkor.high_order_edge.count = 1\n"));
    }
}

TEST_F(analysis_test, the_summary_marks_nonzero_counts)
{
    load_box();
    velkor_analyse_topology(model);
    session->options.verbosity = 10;
    inbox.messages.clear();
    velkor_print_summary(model);
    // The texts are read by index below, so too short a summary has to stop the test here.
    ASSERT_GE(inbox.messages.size(), 5u);
    EXPECT_EQ(inbox.messages[0].text, "Summary : \n");
    // No classes were merged after the import, so each of the 24 records is a curve of its own.
    // The two stars mark a count that is not zero; a zero is indented with spaces.
    EXPECT_EQ(inbox.messages[1].text, "** Free curves : 24\n");
    EXPECT_EQ(inbox.messages[2].text, "   High order (>2) curves : 0 (0 edges)\n");
    EXPECT_EQ(inbox.messages[3].text, "   Removed faces : 0\n");
    // This line keeps its plain indent although the count is 6, so the star marking does not
    // extend to it.
    EXPECT_TRUE(line("   UV wrong faces : 6\n"));
    EXPECT_FALSE(line("   Required discretization conflicts : 0\n"));
    EXPECT_EQ(lines_containing("VALID"), 0);
    // At verbosity 0 only the conflicts are printed, when there are some.
    session->options.verbosity = 0;
    model->stats.required_conflicts = 2;
    inbox.messages.clear();
    velkor_print_summary(model);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].text, "   Required discretization conflicts : 2\n");
}

TEST_F(analysis_test, counts_before_any_repair)
{
    session->options.verbosity = 100;
    ASSERT_NE(import("square_with_points"), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    // The records are put into different states so that the counts can be told apart: 0 gets
    // merged end points, 1 is removed, 2 carries three defect flags and 3 loses its boundary flag.
    // Records 4 and 5 are the internal points.
    edge(0, 1)->flags |= VELKOR_EDGE_REMOVED;
    // Three flags on one record: the degenerated, small and micro counts each go up by one, so
    // these counts overlap and cannot be summed into a number of records.
    edge(0, 2)->flags |= VELKOR_EDGE_DEGENERATED | VELKOR_EDGE_SMALL | VELKOR_EDGE_MICRO;
    edge(0, 3)->flags &= ~VELKOR_EDGE_BOUNDARY;
    face(0)->flags |= VELKOR_FACE_UV_TIGHT;
    // A curve whose two ends are in the same point class is closed, which the closed count and the
    // "cloc" line report.
    velkor_merge_point_classes(model, edge(0, 0)->start_point_id, edge(0, 0)->end_point_id);
    velkor_analyse_topology(model);
    const velkor_model_statistics &s = model->stats;
    EXPECT_EQ(s.internal_points, 2);
    EXPECT_EQ(s.collapsed_curves, 1);
    EXPECT_EQ(s.micro_curves, 1);
    EXPECT_EQ(s.degenerated_curves, 1);
    EXPECT_EQ(s.small_curves, 1);
    EXPECT_EQ(s.internal_curves, 1);
    EXPECT_EQ(s.closed_curves, 1);
    EXPECT_EQ(s.free_curves, 1);  // record 1 (records 2 and 3 are degenerated or internal)
    EXPECT_EQ(s.uv_wrong_faces, 1);
    EXPECT_EQ(s.uv_tight_faces, 1);
    EXPECT_TRUE(line("cloc @1 (1)\n"));
}

TEST_F(analysis_test, a_curve_as_long_as_the_sewing_tolerance_is_not_micro)
{
    ASSERT_NE(import("unit_square"), nullptr);
    velkor_edge *e = edge(0, 0);
    // The sizes and lengths are set by hand so that the ratio of 3D to uv length meets its limit
    // for certain and the sewing tolerance alone decides the first two checks.
    face(0)->xyz_size = 1;
    face(0)->uv_size = 1;
    e->uv_length = 1;
    e->xyz_length = 1e-4;  // 1e-4 per unit of uv length: below 0.001 of the face's 1
    session->options.sewing_tolerance = 1e-4;
    EXPECT_EQ(velkor_edge_is_micro(e), 0);
    // The comparison with the tolerance is strict: 1e-4 against 1e-4 is not micro, but a tolerance
    // larger by one part in ten million makes it so.
    session->options.sewing_tolerance = 1.0000001e-4;
    EXPECT_EQ(velkor_edge_is_micro(e), 1);
    // With no uv length there is no ratio of lengths to judge by, and the record is not called
    // micro.
    e->uv_length = 0;
    EXPECT_EQ(velkor_edge_is_micro(e), 0);
    // The internal point flag settles the answer by itself: the uv length is still 0, which gave 0
    // just above.
    e->flags |= VELKOR_EDGE_INTERNAL_POINT;
    EXPECT_EQ(velkor_edge_is_micro(e), 1);
}

// ---- Dumps -------------------------------------------------------------------------------------

// The edges of a mesh file: (vertex, vertex, tag) triples; the vertex tags.
struct mesh_file {
    std::vector<std::array<int, 3>> edges;
    // Kept in file order, so front and back are the tags of the first and last vertex written.
    std::vector<int> vertex_tags;
};

mesh_file read_mesh(const std::string &path)
{
    // A file that cannot be opened gives an empty mesh and no error, so a test should check for
    // content before it reads an element.
    mesh_file m;
    std::ifstream in(path);
    std::string word;
    int dimension = 3;
    // Scans word by word and ignores what it does not know. The dimension has to come before the
    // vertices, as it tells how many coordinates precede each tag: two in a plane mesh, three by
    // default.
    while (in >> word) {
        if (word == "Dimension") in >> dimension;
        if (word == "Vertices") {
            int n = 0;
            in >> n;
            for (int i = 0; i < n; ++i) {
                double x;
                int tag;
                // The coordinates are read into the same variable and dropped, only to reach the
                // tag behind them.
                for (int k = 0; k < dimension; ++k) in >> x;
                in >> tag;
                m.vertex_tags.push_back(tag);
            }
        }
        if (word == "Edges") {
            int n = 0;
            in >> n;
            for (int i = 0; i < n; ++i) {
                std::array<int, 3> e;
                in >> e[0] >> e[1] >> e[2];
                m.edges.push_back(e);
            }
        }
    }
    return m;
}

TEST_F(analysis_test, dump_names_and_tags)
{
    nvtest::temp_dir dir;
    ASSERT_NE(import("two_squares"), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    edge(0, 2)->flags |= VELKOR_EDGE_REMOVED;
    const std::string base = dir.file("a");
    ASSERT_EQ(velkor_dump_model(model, base.c_str()), 0);
    for (const char *name : {"a.xyz.00001.mesh", "a.uv.00001.mesh", "a.xyz.00002.mesh", "a.uv.00002.mesh", "a.mesh"})
        EXPECT_FALSE(nvtest::read_file(dir.file(name)).empty()) << name;
    const mesh_file first = read_mesh(dir.file("a.xyz.00001.mesh"));
    std::set<int> tags;
    for (const auto &e : first.edges) tags.insert(e[2]);
    EXPECT_EQ(tags, (std::set<int>{1, 2, 4}));  // record 3 is removed and left out
    EXPECT_EQ(first.vertex_tags.front(), edge(0, 0)->start_point_id);
    // A removed face shows all its records, the removed one with tag 0.
    face(0)->flags |= VELKOR_FACE_REMOVED;
    // Writes over the files of the first dump, so what is read from here on shows the removed
    // face.
    ASSERT_EQ(velkor_dump_model(model, base.c_str()), 0);
    tags.clear();
    for (const auto &e : read_mesh(dir.file("a.uv.00001.mesh")).edges) tags.insert(e[2]);
    EXPECT_EQ(tags, (std::set<int>{0, 1, 2, 4}));
    // The whole model: live records tagged with their face.
    tags.clear();
    // Face 1 is flagged as removed by now, yet tag 1 is still expected: this dump leaves out
    // removed records, not the records of removed faces.
    for (const auto &e : read_mesh(dir.file("a.mesh")).edges) tags.insert(e[2]);
    EXPECT_EQ(tags, (std::set<int>{1, 2}));
    // Wires.
    ASSERT_NE(import("wires"), nullptr);
    ASSERT_EQ(velkor_initialise_classes(model), 0);
    ASSERT_EQ(velkor_dump_model(model, base.c_str()), 0);
    // Wire files are numbered from 1 like face files, so 00002 is the wire at index 1, and its
    // edges carry the tag 2.
    const mesh_file wire = read_mesh(dir.file("a.w.00002.mesh"));
    ASSERT_FALSE(wire.edges.empty());
    EXPECT_EQ(wire.edges.front()[2], 2);
    EXPECT_EQ(wire.vertex_tags.back(), velkor_model_wire(model, 1)->end_point_id);
    // Memory.
    norvane_alloc_test_fail_at(1, 1);
    EXPECT_EQ(velkor_dump_model(model, base.c_str()), -5);
    // The failure set for the allocator outlives the call, so it is cleared before other code
    // allocates.
    norvane_alloc_test_reset();
}

TEST_F(analysis_test, the_cad_dump_lists_both_ends_of_every_record)
{
    ASSERT_NE(import("square_with_points"), nullptr);
    velkor_dump_dcad(model);
    EXPECT_EQ(lines_containing("DCAD"), 0);  // only at verbosity 100
    session->options.verbosity = 100;
    velkor_dump_dcad(model);
    EXPECT_TRUE(line("DCAD dump : \n"));
    // Face, edge and extremity are numbered from 1. Edge 2 runs up the right side of the square,
    // so its second end is the corner (1, 1, 0), with id 3.
    EXPECT_TRUE(line(" face 1 (tag 1) / edge 2 (id 2 tag 2 req (0,0) ) / ext 2 (id 3 - tag 3) - 3 : (1.000000e+00, "
                     "1.000000e+00, 0.000000e+00) \n"));
    // Record 5 is the first of the two internal points. It has no CAD edge, so the dump gives this
    // line in place of its ends.
    EXPECT_TRUE(line("face 1 (tag 1) / edge 5 : fictive edge \n"));
}

}  // namespace
