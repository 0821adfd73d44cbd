// The hand-over record of a classic result: tavor_to_lumora on the result of
// a classic meshing pass, checked by its properties (counts equal to the mesh
// statistics, every index in range, segments on the model's curves,
// elements on the faces their reference names, unit normals that agree with
// the triangles), the tag tables, unplaced vertices and the allocation
// failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "classic/handover/lumora.h"
#include "classic/mesh/mesh_pass.h"
#include "classic/mesh/surface_orientation.h"
#include "support/classic_result_fixture.h"
#include "suite/alloc_testing.h"

namespace {

// Meshes a box and a cylinder with the classic pass, turns the result held in the workspace w into
// a lumora record, and checks that record against the same workspace and against geometric
// predicates for the two models. The fixture owns one record, which is freed before each new mesh
// and again at tear-down. The later tests change the workspace between meshing and conversion,
// pass the record on to lumora_to_dravik, or make the conversion's allocations fail one by one.
// Vertex and normal numbers count from 1 while the record's arrays are subscripted from 0, hence
// the many subscripts with "- 1".
constexpr double tolerance = 1e-9;

// The comparison is false for a NaN, so such a coordinate is near nothing.
bool near(double a, double b) { return std::fabs(a - b) < tolerance; }

// The models: where a point lies on a face of the given id, and whether it
// lies on one of the model's curves.
struct model_case {
    const char *name;
    nvtest::model_builder make;
    bool (*on_face)(int32_t face, const double p[3]);
    bool (*on_curve)(const double p[3]);
};

// make_box: [0,2] x [0,1] x [0,1], faces x = 0, x = 2, y = 0, y = 1, z = 0, z = 1
bool box_on_face(int32_t face, const double p[3])
{
    const double hi[3] = {2.0, 1.0, 1.0};
    if (face < 1 || face > 6) return false;
    // Ids pair up by axis, the odd one on the low side: face 4 gives axis 1 and is even, so p[1]
    // must be near hi[1] = 1. Only the plane is tested, not whether the point lies within the
    // face's extent.
    const int axis = (face - 1) / 2;
    return near(p[axis], face % 2 == 1 ? 0.0 : hi[axis]);
}

bool box_on_curve(const double p[3])
{
    const double hi[3] = {2.0, 1.0, 1.0};
    int bounds = 0;
    // Counts the coordinates that sit on a bounding plane. A point inside a face has one, (2, 0.5,
    // 1) on an edge has two and a corner has three, so two or more means the point is on a curve.
    for (int c = 0; c < 3; ++c) bounds += near(p[c], 0.0) || near(p[c], hi[c]) ? 1 : 0;
    return bounds >= 2;
}

// make_cylinder: radius 1, height 2; face 1 lateral, 2 bottom, 3 top
bool cylinder_on_face(int32_t face, const double p[3])
{
    const double r = std::hypot(p[0], p[1]);
    // The height range includes both ends, so a point on a rim circle belongs to face 1 as well as
    // to face 2 or 3. Elements on either side of the rim rely on this.
    if (face == 1) return std::fabs(r - 1.0) < 1e-6 && p[2] > -tolerance && p[2] < 2.0 + tolerance;
    if (face == 2 || face == 3) return near(p[2], face == 2 ? 0.0 : 2.0) && r < 1.0 + 1e-6;
    return false;
}

bool cylinder_on_curve(const double p[3])
{
    const double r = std::hypot(p[0], p[1]);
    const bool circle = std::fabs(r - 1.0) < 1e-6 && (near(p[2], 0.0) || near(p[2], 2.0));
    // The seam is the vertical line at x = 1, y = 0; its height is not limited here.
    const bool seam = near(p[0], 1.0) && near(p[1], 0.0);
    return circle || seam;
}

const model_case models[] = {
    {"box", nvtest::make_box, box_on_face, box_on_curve},
    {"cylinder", nvtest::make_cylinder, cylinder_on_face, cylinder_on_curve},
};

void sub(const double *a, const double *b, double *out)
{
    for (int c = 0; c < 3; ++c) out[c] = a[c] - b[c];
}

// The order of the operands sets the sign, and the normal checks depend on it.
void cross(const double *a, const double *b, double *out)
{
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

double dot(const double *a, const double *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double length(const double *a) { return std::sqrt(dot(a, a)); }

struct handover_fixture : nvtest::classic_result_fixture {
    // Starts zeroed because mesh() and TearDown() hand it to lumora_free even when no conversion
    // has filled it.
    lumora record{};

    void TearDown() override
    {
        lumora_free(&record);
        classic_result_fixture::TearDown();
    }

    // Releases the old record first, so a test can mesh in a loop and no record outlives the mesh
    // it was made from.
    void mesh(nvtest::model_builder make, const char *element, double h)
    {
        lumora_free(&record);
        classic_result_fixture::mesh(make, element, h);
    }

    // Vertex 3 starts at node_xyz[6]. The range is not checked here, so vertex numbers read from
    // the record are asserted to be in range before they are passed in.
    const double *node(int32_t v) const { return record.node_xyz + 3 * (v - 1); }
};

TEST_F(handover_fixture, the_record_of_a_pass_holds_the_counted_mesh_with_valid_indices_on_the_model)
{
    for (const auto &m : models)
        for (const char *element : {"p1", "q1.0"}) {
            SCOPED_TRACE(std::string(m.name) + " " + element);
            mesh(m.make, element, 0.3);
            tavor_to_lumora(w, &record);
            ASSERT_EQ(w->err.status, 0) << w->err.text;
            const tvw_mesh_statistics &s = w->mesh_statistics;
            const tvw_tvs_glo &g = w->tvs_glo;
            const lumora &r = record;
            // The counts are asserted rather than expected because they bound the loops below; a
            // wrong one would lead to reads past an array.
            ASSERT_EQ(r.number_of_nodes, s.number_of_nodes);
            ASSERT_EQ(r.number_of_nodes, g.maxps);
            ASSERT_EQ(r.number_of_elements, s.number_of_elements);
            ASSERT_EQ(r.number_of_element_vertices, s.number_of_element_vertices);
            ASSERT_EQ(r.number_of_patches, g.ns);
            EXPECT_EQ(r.number_of_unmeshed, 0);
            // box
            for (int c = 0; c < 3; ++c) {
                // The box interleaves its bounds by axis: y has its minimum in box[2] and its
                // maximum in box[3].
                EXPECT_EQ(r.box[2 * c], g.bb_min[c]);
                EXPECT_EQ(r.box[2 * c + 1], g.bb_max[c]);
            }
            // model points carry their tags
            for (int32_t v = 1; v <= r.number_of_nodes; ++v) {
                const int32_t refp = g.vertices_refp[v];
                if (refp >= 1 && refp <= g.topo_iglopemax) {
                    EXPECT_EQ(r.node_references[v - 1], point_tag_offset + refp);
                }
            }
            // curve segments: ascending curve starts, one segment fewer than
            // points per curve, ends on the model's curves
            ASSERT_EQ(r.number_of_curves, g.C3D.nc);
            EXPECT_EQ(r.edge_indices[0], 0);
            EXPECT_EQ(r.edge_indices[r.number_of_curves], r.number_of_edges);
            for (int32_t c = 0; c < r.number_of_curves; ++c) {
                // Entries c and c + 1 bound the segments of curve c as a half-open range, so a
                // curve of 5 points must span 4. TC counts from 1, hence c + 1 there.
                EXPECT_EQ(r.edge_indices[c + 1] - r.edge_indices[c], g.C3D.TC[c + 1].np - 1) << c;
                for (int32_t e = r.edge_indices[c]; e < r.edge_indices[c + 1]; ++e)
                    EXPECT_EQ(r.edge_references[e], r.edge_references[r.edge_indices[c]]);
            }
            for (int32_t e = 0; e < 2 * r.number_of_edges; ++e) {
                const int32_t v = r.edge_vertices[e];
                ASSERT_GE(v, 1);
                ASSERT_LE(v, r.number_of_nodes);
                EXPECT_TRUE(m.on_curve(node(v))) << "segment vertex " << v;
            }
            // elements: consecutive positions, patch ranges in order, vertices
            // in range and on the face their reference names
            const bool quads = element[0] == 'q';
            int32_t triangles = 0, quadrangles = 0;
            EXPECT_EQ(r.element_indices[0], 0);
            // Element starts are offsets into element_vertices: a triangle followed by a
            // quadrangle gives 0, 3, 7.
            EXPECT_EQ(r.element_indices[r.number_of_elements], r.number_of_element_vertices);
            EXPECT_EQ(r.element_patchindices[0], 0);
            // Patch ranges are also measured in element vertices, not in elements, so the last one
            // ends at the vertex count.
            EXPECT_EQ(r.element_patchindices[r.number_of_patches], r.number_of_element_vertices);
            for (int32_t p = 0; p < r.number_of_patches; ++p)
                EXPECT_LE(r.element_patchindices[p], r.element_patchindices[p + 1]);
            for (int32_t e = 0; e < r.number_of_elements; ++e) {
                const int32_t n = r.element_indices[e + 1] - r.element_indices[e];
                // A quadrangle pass may still leave triangles; a p1 pass may hold nothing else.
                ASSERT_TRUE(n == 3 || (quads && n == 4)) << e;
                (n == 3 ? triangles : quadrangles) += 1;
                for (int32_t k = r.element_indices[e]; k < r.element_indices[e + 1]; ++k) {
                    const int32_t v = r.element_vertices[k];
                    ASSERT_GE(v, 1);
                    ASSERT_LE(v, r.number_of_nodes);
                    EXPECT_TRUE(m.on_face(r.element_references[e], node(v))) << "element " << e << " vertex " << v;
                }
            }
            EXPECT_EQ(triangles, s.number_of_triangles);
            EXPECT_EQ(quadrangles, s.number_of_quadrilaterals);
            if (quads) {
                // no normals and no tag tables for quadrangles
                EXPECT_EQ(r.number_of_normals, 0);
                EXPECT_EQ(r.number_of_element_normals, 0);
                EXPECT_EQ(r.number_of_vertex_tags, 0);
                EXPECT_EQ(r.number_of_edge_tags, 0);
                EXPECT_TRUE(out.sent("tavor_to_lumora_normals: element q1.0\n"));
                // The checks below assume three corners per element and filled normal and tag
                // tables.
                continue;
            }
            // normals: one per patch point, unit; each corner's normal and the
            // average normals of its vertices on the triangle's side
            int32_t points = 0;
            // Four points of each patch's 2D mesh have no normal, so a patch with np = 54
            // contributes 50.
            for (int32_t is = 1; is <= g.ns; ++is) points += g.TC2D[is].ms2d.np - 4;
            ASSERT_EQ(r.number_of_normals, points);
            ASSERT_EQ(r.number_of_element_normals, 3 * r.number_of_elements);
            ASSERT_EQ(r.number_of_average_normals, r.number_of_nodes);
            for (int32_t i = 0; i < r.number_of_normals; ++i) EXPECT_NEAR(length(r.normal_xyz + 3 * i), 1.0, 1e-12) << i;
            for (int32_t e = 0; e < r.number_of_elements; ++e) {
                const int32_t *v = r.element_vertices + 3 * e;
                double u[3], t[3], n[3];
                sub(node(v[1]), node(v[0]), u);
                sub(node(v[2]), node(v[0]), t);
                cross(u, t, n);
                for (int k = 0; k < 3; ++k) {
                    const int32_t l = r.element_normals[3 * e + k];
                    ASSERT_GE(l, 1);
                    ASSERT_LE(l, r.number_of_normals);
                    // n is not normalised, so the bound is scaled by its length: the unit normal
                    // must lie within 60 degrees of the triangle's own.
                    EXPECT_GT(dot(n, r.normal_xyz + 3 * (l - 1)), 0.5 * length(n)) << "element " << e;
                    const double *a = r.AverageNormals + 3 * (v[k] - 1);
                    EXPECT_NEAR(length(a), 1.0, 1e-12);
                    // Average normals are stored per vertex, not per corner. They need only be on
                    // the triangle's side, under 90 degrees, since a vertex on a box edge is
                    // shared by faces that point different ways.
                    EXPECT_GT(dot(n, a), 0.0) << "element " << e;
                }
            }
            // vertex tags: model points kind 1, curve points kind 2 with a
            // curve reference, the others kind 3 on their face
            ASSERT_EQ(r.number_of_vertex_tags, r.number_of_nodes);
            for (int32_t v = 1; v <= r.number_of_nodes; ++v) {
                // Tags are (kind, tag) pairs; vertex 4 uses entries 6 and 7.
                const int32_t kind = r.VerticesTags[2 * (v - 1)], tag = r.VerticesTags[2 * (v - 1) + 1];
                if (kind == 1) {
                    // The tag is the plain point number, without the point_tag_offset that
                    // node_references adds.
                    EXPECT_EQ(tag, g.vertices_refp[v]);
                } else if (kind == 2) {
                    EXPECT_TRUE(m.on_curve(node(v))) << v;
                    // Positive because no curve is given in this pass; the next test covers the
                    // negated case.
                    EXPECT_GE(tag, 1);
                } else {
                    ASSERT_EQ(kind, 3) << v;
                    EXPECT_TRUE(m.on_face(tag, node(v))) << v;
                }
            }
            EXPECT_EQ(r.number_of_edge_tags, 0);  // no curve is given or required
        }
}

TEST_F(handover_fixture, a_given_curve_has_its_segments_tagged_and_its_end_tags_negated)
{
    mesh(nvtest::make_box, "p1", 0.3);
    tvw_tvs_glo &g = w->tvs_glo;
    tsmo_curve &c = g.C3D.TC[1];
    // Set after meshing and before the conversion, which reads the flag from the workspace.
    c.given = 1;
    tavor_to_lumora(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    ASSERT_EQ(record.number_of_edge_tags, c.np - 1);
    for (int32_t k = 1; k < c.np; ++k) {
        // Each segment takes three entries: its two end vertices and the curve's igloccad. Segment
        // k = 2 fills entries 3 to 5.
        EXPECT_EQ(record.EdgesTags[3 * (k - 1)], c.iglopc[k]);
        EXPECT_EQ(record.EdgesTags[3 * (k - 1) + 1], c.iglopc[k + 1]);
        EXPECT_EQ(record.EdgesTags[3 * (k - 1) + 2], c.igloccad);
    }
    for (int32_t end : {c.refp1, c.refp2}) EXPECT_LT(record.VerticesTags[2 * (end - 1) + 1], 0);
    // The curve's second point is an inner one, so its tag must keep its sign.
    EXPECT_GT(record.VerticesTags[2 * (c.iglopc[2] - 1) + 1], 0);
}

TEST_F(handover_fixture, a_vertex_never_placed_keeps_its_unset_position_and_is_reported)
{
    mesh(nvtest::make_box, "p1", 0.5);
    tvw_tvs_glo &g = w->tvs_glo;
    const int32_t v = g.maxps;
    // Overwriting the x coordinate alone is enough for the vertex to count as unplaced, and the
    // conversion still succeeds.
    g.vertices_xyz[3 * (v - 1)] = tvs_unset_position;
    tavor_to_lumora(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(record.node_xyz[3 * (v - 1)], tvs_unset_position);
    EXPECT_TRUE(out.sent("tavor_to_lumora: unconnected vertex " + std::to_string(v) + " " +
                         std::to_string(record.node_references[v - 1]) + "\n"));
}

TEST_F(handover_fixture, the_record_converts_into_the_decimation_mesh)
{
    // Uses p1 because a quadrangle pass yields no normals to compare.
    mesh(nvtest::make_cylinder, "p1", 0.4);
    tavor_to_lumora(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    lumora_to_dravik(w, &record);
    ASSERT_EQ(w->err.status, 0) << w->err.text;
    EXPECT_EQ(w->pmsh.nv, record.number_of_nodes);
    EXPECT_EQ(w->pmsh.ns, record.number_of_elements);
    EXPECT_EQ(w->pmsh.nn, record.number_of_normals);
}

TEST_F(handover_fixture, every_allocation_failure_is_status_2_and_the_record_frees_without_leaks)
{
    for (const char *element : {"p1", "q1.0"}) {
        SCOPED_TRACE(element);
        mesh(nvtest::make_box, element, 0.5);
        norvane_alloc_test_reset();
        // The baseline is taken with the mesh alive and the record freed, so any surplus later
        // belongs to the conversion.
        const int64_t live = norvane_alloc_test_live_blocks();
        tavor_to_lumora(w, &record);
        ASSERT_EQ(w->err.status, 0) << w->err.text;
        // A clean run gives the number of allocations, and the loop below then fails each in turn.
        const int64_t calls = norvane_alloc_test_call_count();
        ASSERT_GT(calls, 0);
        lumora_free(&record);
        ASSERT_EQ(norvane_alloc_test_live_blocks(), live);
        for (int64_t n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            norvane_alloc_test_fail_at(n, 0);
            tavor_to_lumora(w, &record);
            // Status and failure count are saved before the reset and tvw_clear_error wipe them.
            const int status = w->err.status;
            const bool failed = norvane_alloc_test_failure_count() > 0;
            norvane_alloc_test_reset();
            // Holds only if a repeated conversion makes as many allocations as the counted one.
            EXPECT_TRUE(failed);
            EXPECT_EQ(status, TVW_ERR_MEMORY) << w->err.text;
            tvw_clear_error(w);
            lumora_free(&record);
            // The second call checks that freeing an already freed record is harmless, after the
            // first has handled a partly filled one.
            lumora_free(&record);
            EXPECT_EQ(record.node_xyz, nullptr);
            EXPECT_EQ(record.AverageNormals, nullptr);
            EXPECT_EQ(norvane_alloc_test_live_blocks(), live);
        }
    }
}

}  // namespace
