// The default path's result as a post-processing context and as the output
// mesh, end to end on the fixture models: the meshing passes, the context
// builder, the preparation and the conversion.  The checks look at the
// output mesh: closed models stay watertight and outward, tags name the CAD
// entities, exactly the required entities are required, the counts follow
// the model mesh, periodic images share their periodic ids, and the thread
// count changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norvane/cad.h"
#include "norvane/dcad.h"
#include "support/models.h"
#include "support/mpp_run.h"

namespace {

struct path_case {
    const char *model;
    double size;
    bool required_extremities;  // every edge handle's extremities required
    bool discretized;           // given discretizations on edges 1 to 3 and wire 1
};

std::string case_name(const path_case &c)
{
    return std::string(c.model) + (c.required_extremities ? "_required" : "") + (c.discretized ? "_discretized" : "");
}

// The expected output of the model mesh, from the process CAD model.
struct expected_output {
    int32_t triangles = 0, quads = 0, edges = 0;
    std::set<int32_t> required_vertices;  // output ids
    std::set<int32_t> edge_tags;
    std::map<int32_t, int32_t> elements_per_tag;
};

int32_t distinct(const std::vector<int32_t> &v) { return static_cast<int32_t>(std::set<int32_t>(v.begin(), v.end()).size()); }

// The first use of each CAD edge whose face did not fail.
std::map<int32_t, const process_face_edge *> reference_uses(const tarnel_process_cad *model)
{
    std::map<int32_t, const process_face_edge *> uses;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const process_face *face = model->faces[f];
        if (face->flags & PROCESS_FACE_FAILED) continue;
        for (int32_t p = 0; p < face->edge_count; ++p) uses.emplace(face->edges[p]->id, face->edges[p]);
    }
    return uses;
}

int32_t segments(const int32_t *nodes, int32_t n)
{
    int32_t s = 0;
    for (int32_t k = 0; k + 1 < n; ++k) s += nodes[k] != nodes[k + 1];
    return s;
}

expected_output expect(const tarnel_process_cad *model, const path_case &c)
{
    expected_output x;
    for (int32_t f = 0; f < model->face_count; ++f) {
        const process_face *face = model->faces[f];
        int32_t tag = 0;
        norvane_cad_face_get_tag(face->face, &tag);
        const face_mesh_store &st = face->mesh_store;
        for (int32_t e = 0; e < st.kept_element_count; ++e) {
            const int32_t *r = st.elements + 6 * e;
            std::vector<int32_t> nodes;
            for (int k = 0; k < r[0]; ++k) nodes.push_back(face->node_indices[r[1 + k] - 1]);
            const int32_t n = distinct(nodes);
            if (n < 3) continue;
            (n == 4 ? x.quads : x.triangles)++;
            ++x.elements_per_tag[tag];
        }
        for (int32_t k = 0; k < face->point_count; ++k) x.required_vertices.insert(face->points[k]->vertex_index + 1);
    }
    for (int32_t p = 0; p < model->polygonal_face_count; ++p) {
        const process_polygonal_face *face = model->polygonal_faces[p];
        (face->side_count == 3 ? x.triangles : x.quads)++;
        int32_t tag = 0, required[4] = {0, 0, 0, 0};
        norvane_cad_polygonal_face_get_tag(face->polygonal_face, &tag);
        norvane_cad_polygonal_face_get_points_required_properties(face->polygonal_face, required);
        ++x.elements_per_tag[tag];
        for (int32_t k = 0; k < face->side_count; ++k)
            if (required[k] == 1) x.required_vertices.insert(face->vertex_indices[k] + 1);
    }
    for (const auto &u : reference_uses(model)) {
        const process_face_edge *use = u.second;
        const int32_t s = segments(use->node_indices, use->node_count);
        x.edges += s;
        if (s > 0) x.edge_tags.insert(use->id);
        if (c.required_extremities) {
            x.required_vertices.insert(use->node_indices[0] + 1);
            x.required_vertices.insert(use->node_indices[use->node_count - 1] + 1);
        }
        if (c.discretized && use->id >= 1 && use->id <= 3) {
            for (int32_t k = 0; k < use->node_count; ++k) x.required_vertices.insert(use->node_indices[k] + 1);
        }
    }
    for (int32_t w = 0; w < model->wire_count; ++w) {
        const process_wire *wire = model->wires[w];
        x.edges += segments(wire->node_indices, wire->node_count);
        x.edge_tags.insert(wire->id);
        if (c.discretized && (wire->flags & PROCESS_WIRE_DCAD))
            for (int32_t k = 0; k < wire->node_count; ++k) x.required_vertices.insert(wire->node_indices[k] + 1);
    }
    return x;
}

struct MppDefaultPath : nvtest::mpp_run_fixture, ::testing::WithParamInterface<path_case> {
    void load(const path_case &c)
    {
        const nvtest::model_entry *entry = nvtest::find_model(c.model);
        ASSERT_NE(entry, nullptr);
        norvane_cad *cad = entry->build(context, {});
        ASSERT_NE(cad, nullptr);
        // Changes through the public interface, as a host would make them.
        if (c.required_extremities) {
            for (const nvtest::handle_ref &h : nvtest::all_handles(cad))
                ASSERT_EQ(norvane_cad_edge_set_extremities_required_property(h.edge, 1, 1), 0);
        }
        if (c.discretized) {
            norvane_dcad *dcad = nvtest::make_discretized(cad, 6);
            ASSERT_NE(dcad, nullptr);
            // The fixture's ghost ends sit on the CAD vertices, where they
            // would make segments of zero length: the edges here keep their
            // ends (the ghost ends are the builder tests' part).
            for (const nvtest::handle_ref &h : nvtest::all_handles(cad)) {
                norvane_dcad_edge_discretization *d = nullptr;
                ASSERT_EQ(norvane_dcad_query_edge_discretization(dcad, h.edge, &d), 0);
                if (!d) continue;
                ASSERT_EQ(norvane_dcad_edge_discretization_unset_property(
                              d, NORVANE_DCAD_PROPERTY_START_GHOST | NORVANE_DCAD_PROPERTY_END_GHOST),
                          0);
            }
            ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
        } else {
            ASSERT_EQ(norvane_tarnel_set_cad(session, cad), 0);
        }
        set_global_size(c.size);
    }
};

TEST_P(MppDefaultPath, OutputFollowsTheModelMeshAndTheThreadCountChangesNothing)
{
    const path_case c = GetParam();
    load(c);
    const nvtest::model_info &info = nvtest::find_model(c.model)->info;
    ASSERT_EQ(mesh_model(1), 0);
    nvtest::output_mesh one;
    ASSERT_EQ(convert(&one), 0);
    const tarnel_process_cad *m = model();
    const expected_output x = expect(m, c);

    // Counts.
    EXPECT_EQ(one.vertex_count(), m->node_count);
    EXPECT_EQ(one.triangle_count(), x.triangles);
    EXPECT_EQ(one.quad_count(), x.quads);
    EXPECT_EQ(one.edge_count(), x.edges);
    if (m->face_count > 0) {
        EXPECT_EQ(ctx->unmatched_side_count, 0u);
    }
    EXPECT_EQ(ctx->output_vertex_count, one.vertex_count());

    // Tags: elements carry their face's tag (the face id), edges their CAD
    // edge's or wire's (the id).
    std::map<int32_t, int32_t> per_tag;
    for (int32_t t : one.triangle_tags) ++per_tag[t];
    for (int32_t t : one.quad_tags) ++per_tag[t];
    EXPECT_EQ(per_tag, x.elements_per_tag);
    EXPECT_EQ(std::set<int32_t>(one.edge_tags.begin(), one.edge_tags.end()), x.edge_tags);

    // Required vertices: exactly the required extremities, the embedded
    // points, the nodes of given discretizations and the required polygonal
    // corners.
    std::set<int32_t> required;
    for (int32_t i = 0; i < one.vertex_count(); ++i)
        if (one.vertex_required[i]) required.insert(i + 1);
    EXPECT_EQ(required, x.required_vertices);

    // Closed models: every triangle side used twice, in opposite directions,
    // and a positive enclosed volume.
    if (info.closed) {
        std::map<std::pair<int32_t, int32_t>, int> directed;
        double volume = 0;
        for (int32_t t = 0; t < one.triangle_count(); ++t) {
            const int32_t *v = &one.triangles[3 * t];
            for (int k = 0; k < 3; ++k) ++directed[{v[k], v[(k + 1) % 3]}];
            const double *a = &one.xyz[3 * (v[0] - 1)], *b = &one.xyz[3 * (v[1] - 1)], *d = &one.xyz[3 * (v[2] - 1)];
            volume += (a[0] * (b[1] * d[2] - b[2] * d[1]) - a[1] * (b[0] * d[2] - b[2] * d[0]) +
                       a[2] * (b[0] * d[1] - b[1] * d[0])) / 6;
        }
        int bad = 0;
        for (const auto &d : directed) bad += d.second != 1 || directed.count({d.first.second, d.first.first}) != 1;
        EXPECT_EQ(bad, 0) << "sides not used once in each direction";
        EXPECT_GT(volume, 0.0);
        EXPECT_NEAR(volume, info.volume, 0.05 * info.volume);
    }

    // Periodic models: every periodic id names at least two entities of its
    // kind (the images of one another); other models write none.
    for (const std::vector<int32_t> *ids : {&one.vertex_periodic, &one.edge_periodic, &one.triangle_periodic}) {
        std::map<int32_t, int> uses;
        for (int32_t id : *ids) ++uses[id];
        if (!(m->flags & PROCESS_CAD_PERIODIC)) {
            EXPECT_EQ(uses.count(0), uses.size());
            continue;
        }
        EXPECT_GT(uses.size(), 1u);
        for (const auto &u : uses) EXPECT_TRUE(u.first == 0 || u.second >= 2) << "periodic id " << u.first;
    }

    // Eight threads: the same output.
    ASSERT_EQ(mesh_model(8), 0);
    nvtest::output_mesh eight;
    ASSERT_EQ(convert(&eight), 0);
    EXPECT_TRUE(eight == one) << "the output depends on the thread count";
}

INSTANTIATE_TEST_SUITE_P(Models, MppDefaultPath,
                         ::testing::Values(path_case{"box", 0.2, true, false}, path_case{"cylinder", 0.25, false, false},
                                           path_case{"sphere", 0.2, false, false}, path_case{"torus", 0.15, false, false},
                                           path_case{"two_squares", 0.1, false, false},
                                           path_case{"square_with_hole", 0.05, false, false},
                                           path_case{"square_with_points", 0.1, false, false},
                                           path_case{"polygonal", 0.5, false, false}, path_case{"wires", 0.1, false, false},
                                           path_case{"periodic_squares", 0.25, false, false},
                                           path_case{"sector_pair", 0.2, false, false},
                                           path_case{"two_squares", 0.1, false, true}, path_case{"box", 0.2, false, true}, path_case{"cylinder", 0.25, false, true}, path_case{"wires", 0.1, false, true}),
                         [](const ::testing::TestParamInfo<path_case> &i) { return case_name(i.param); });

}  // namespace
