// The default meshing path end to end: a session with its parameters and a
// CAD model, the process object and its CAD model prepared as the compute
// step prepares them, then every pass with the real line stage and the patch
// mesher face stage, on one thread and on eight.  The checks look at the
// resulting model mesh only: every face meshed, shared edges and vertices
// shared nodes, closed models watertight and consistently oriented, nodes on
// their surface, edge lengths near the requested size, and the same model
// whatever the thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "norvane/cad.h"
#include "support/models.h"
#include "support/process_fixture.h"

namespace {

struct path_case {
    const char *model;
    double size;
};

// Everything the passes leave in the model mesh.
struct model_mesh {
    std::vector<double> coordinates;
    std::vector<std::vector<int32_t>> nodes, elements;
    bool operator==(const model_mesh &o) const
    {
        return coordinates == o.coordinates && nodes == o.nodes && elements == o.elements;
    }
};

model_mesh snapshot(const tarnel_process_cad *model)
{
    model_mesh m;
    m.coordinates.assign(model->node_coordinates, model->node_coordinates + 3 * model->node_count);
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &st = face->mesh_store;
        m.nodes.emplace_back(face->node_indices, face->node_indices + face->node_index_count);
        m.elements.emplace_back(st.elements, st.elements + 6 * st.kept_element_count);
    }
    return m;
}

// The corners of one inside element as model nodes, in the element's own
// order, turned so that every face's loops run with its outward normal
// (orientation * Su x Sv); repeated corners (at a pole) are merged.
std::vector<int32_t> oriented_corners(const process_face *face, const int32_t *record)
{
    std::vector<int32_t> c;
    for (int k = 0; k < record[0]; ++k) {
        const int32_t node = face->node_indices[record[1 + k] - 1];
        if (c.empty() || (c.back() != node && c.front() != node)) c.push_back(node);
    }
    if (face->orientation < 0) std::reverse(c.begin(), c.end());
    return c;
}

const double *xyz_of(const tarnel_process_cad *model, int32_t node) { return model->node_coordinates + 3 * node; }

std::array<double, 3> minus(const double *a, const double *b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

double length(const std::array<double, 3> &d) { return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]); }

struct path_fixture : nvtest::process_fixture {
    int run(int threads) { return run_passes(threads); }
    // The session gets the model (after the test's declarations) and a
    // global physical size.
    void load(const char *name, double size, void (*declare)(norvane_cad *) = nullptr)
    {
        const nvtest::model_entry *entry = nvtest::find_model(name);
        ASSERT_NE(entry, nullptr);
        norvane_cad *cad = entry->build(context, {});
        ASSERT_NE(cad, nullptr);
        if (declare) declare(cad);
        use_constant_size(cad, size);
    }
};

struct DefaultPath : path_fixture, ::testing::WithParamInterface<path_case> {
    void load(const path_case &c) { path_fixture::load(c.model, c.size); }
};

TEST_P(DefaultPath, MeshesTheModelConformingAndAlikeOnOneAndEightThreads)
{
    const path_case c = GetParam();
    load(c);
    const nvtest::model_entry *entry = nvtest::find_model(c.model);
    const nvtest::model_info &info = entry->info;

    ASSERT_EQ(run(1), 0);
    const tarnel_process_cad *model = this->model();
    const model_mesh one = snapshot(model);

    // Every face meshed.
    ASSERT_EQ(model->face_count, info.face_count);
    EXPECT_FALSE(model->flags & PROCESS_CAD_FACE_FAILED);
    for (int32_t i = 0; i < model->face_count; ++i) {
        EXPECT_FALSE(model->faces[i]->flags & PROCESS_FACE_FAILED) << "face " << model->faces[i]->id;
        EXPECT_GT(model->faces[i]->mesh_store.kept_element_count, 0) << "face " << model->faces[i]->id;
    }

    // Shared edges: every use of one CAD edge carries the same model nodes
    // (reversed for the other direction), and the ends are the vertex nodes.
    std::map<int32_t, std::vector<const process_face_edge *>> uses;
    for (int32_t i = 0; i < model->face_count; ++i)
        for (int32_t p = 0; p < model->faces[i]->edge_count; ++p) uses[model->faces[i]->edges[p]->id].push_back(model->faces[i]->edges[p]);
    for (const auto &u : uses) {
        const process_face_edge *first = u.second.front();
        std::vector<int32_t> a(first->node_indices, first->node_indices + first->node_count);
        for (const process_face_edge *other : u.second) {
            std::vector<int32_t> b(other->node_indices, other->node_indices + other->node_count);
            if (b != a) std::reverse(b.begin(), b.end());
            EXPECT_EQ(a, b) << "edge " << u.first;
            EXPECT_EQ(other->node_indices[0], other->vertex_indices[0]) << "edge " << u.first;
            EXPECT_EQ(other->node_indices[other->node_count - 1], other->vertex_indices[1]) << "edge " << u.first;
        }
    }

    // Directed mesh edges with the outward orientation: each at most once;
    // every undirected edge used twice (in opposite directions) except on
    // the boundary CAD edges, where once.
    std::map<std::pair<int32_t, int32_t>, int> directed;
    double area = 0, volume = 0;
    std::vector<double> lengths;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        const face_mesh_store &st = face->mesh_store;
        for (int32_t e = 0; e < st.kept_element_count; ++e) {
            const std::vector<int32_t> corners = oriented_corners(face, st.elements + 6 * e);
            if (corners.size() < 3) continue;
            for (size_t k = 0; k < corners.size(); ++k) {
                const int32_t a = corners[k], b = corners[(k + 1) % corners.size()];
                ++directed[{a, b}];
            }
            // Fan triangles: area and enclosed volume (divergence theorem).
            const double *p0 = xyz_of(model, corners[0]);
            for (size_t k = 1; k + 1 < corners.size(); ++k) {
                const double *p1 = xyz_of(model, corners[k]), *p2 = xyz_of(model, corners[k + 1]);
                const auto u = minus(p1, p0), v = minus(p2, p0);
                const std::array<double, 3> n = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                                                 u[0] * v[1] - u[1] * v[0]};
                area += 0.5 * std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                volume += (p0[0] * (p1[1] * p2[2] - p1[2] * p2[1]) - p0[1] * (p1[0] * p2[2] - p1[2] * p2[0]) +
                           p0[2] * (p1[0] * p2[1] - p1[1] * p2[0])) /
                          6;
            }
        }
    }
    std::set<std::pair<int32_t, int32_t>> boundary;
    for (int32_t id : std::vector<int32_t>(info.boundary_edges.ids, info.boundary_edges.ids + info.boundary_edges.count)) {
        const process_face_edge *use = uses.at(id).front();
        for (int32_t k = 0; k + 1 < use->node_count; ++k) {
            const int32_t a = use->node_indices[k], b = use->node_indices[k + 1];
            boundary.insert({std::min(a, b), std::max(a, b)});
        }
    }
    int repeated = 0, unpaired = 0, misplaced = 0;
    for (const auto &d : directed) {
        if (d.first.first < d.first.second || !directed.count({d.first.second, d.first.first})) {
            const auto l = minus(xyz_of(model, d.first.first), xyz_of(model, d.first.second));
            lengths.push_back(std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]));
        }
        repeated += d.second > 1;
        const bool paired = directed.count({d.first.second, d.first.first}) > 0;
        const bool on_boundary = boundary.count({std::min(d.first.first, d.first.second), std::max(d.first.first, d.first.second)}) > 0;
        unpaired += !paired && !on_boundary;
        misplaced += paired && on_boundary;
    }
    EXPECT_EQ(repeated, 0) << "directed edges used twice (orientation)";
    EXPECT_EQ(unpaired, 0) << "inner mesh edges used once (watertightness)";
    EXPECT_EQ(misplaced, 0) << "boundary mesh edges used twice";
    EXPECT_NEAR(area, info.area, 0.03 * info.area);
    if (info.closed) {
        EXPECT_NEAR(volume, info.volume, 0.05 * info.volume);
    }

    // Nodes on the surface: each face's store point evaluated at its uv is
    // its model node.  The face's own nodes are evaluated there; the line
    // nodes lie on the edges' support polylines (sampled at 0.1, on radii of
    // curvature of at least 0.5), within their chordal deviation.
    double worst = 0, worst_line = 0;
    for (int32_t i = 0; i < model->face_count; ++i) {
        const process_face *face = model->faces[i];
        for (int32_t k = 0; k < face->node_index_count; ++k) {
            double xyz[3];
            ASSERT_EQ(norvane_cad_face_surface(face->face, face->mesh_store.nodes + 2 * k, xyz, nullptr, nullptr,
                                               nullptr, nullptr, nullptr),
                      0);
            const auto d = minus(xyz, xyz_of(model, face->node_indices[k]));
            double &w = k < face->mesh_store.boundary_node_count ? worst_line : worst;
            w = std::max(w, length(d));
        }
    }
    EXPECT_LT(worst, 1e-9 * model->diagonal);
    EXPECT_LT(worst_line, 1.05 * 0.1 * 0.1 / (8 * 0.5));

    // Edge lengths against the requested size.
    ASSERT_FALSE(lengths.empty());
    const double lo = *std::min_element(lengths.begin(), lengths.end()) / c.size;
    const double hi = *std::max_element(lengths.begin(), lengths.end()) / c.size;
    double mean = 0;
    for (double l : lengths) mean += l;
    mean /= lengths.size() * c.size;
    std::printf("[ figures  ] %-16s h %.3g: %d nodes, %zu edges, length / h min %.3f mean %.3f max %.3f,"
                " line nodes off the surface by %.2g\n",
                c.model, c.size, model->node_count, lengths.size(), lo, mean, hi, worst_line);
    EXPECT_GT(mean, 0.75);
    EXPECT_LT(mean, 1.25);
    EXPECT_GT(lo, 0.2);
    EXPECT_LT(hi, 2.0);

    // Eight threads, then two: the same model mesh, node ids included.
    ASSERT_EQ(run(8), 0);
    const model_mesh eight = snapshot(this->model());
    EXPECT_TRUE(eight == one) << "the model mesh depends on the thread count";
    ASSERT_EQ(run(2), 0);
    EXPECT_TRUE(snapshot(this->model()) == eight) << "the model mesh depends on the thread count";
}

INSTANTIATE_TEST_SUITE_P(Models, DefaultPath,
                         ::testing::Values(path_case{"box", 0.2}, path_case{"cylinder", 0.25},
                                           path_case{"sphere", 0.2}, path_case{"torus", 0.15},
                                           path_case{"two_squares", 0.1}, path_case{"square_with_hole", 0.05},
                                           path_case{"periodic_squares", 0.1}, path_case{"sector_pair", 0.1}),
                         [](const ::testing::TestParamInfo<path_case> &info) { return std::string(info.param.model); });

// ---- Periodic models ------------------------------------------------------------------

// The cylinder's caps made periodic by the translation (0, 0, 2).
void periodic_caps(norvane_cad *cad)
{
    ASSERT_EQ(norvane_cad_add_face_periodicity(cad, 2, 3), 0);
    ASSERT_EQ(norvane_cad_add_edge_periodicity(cad, 2, 1, 3, 2, 1), 0);
    ASSERT_EQ(norvane_cad_add_point_periodicity(cad, 1, 1, 2, 2), 0);
}

struct periodic_case {
    const char *name;
    const char *model;
    void (*declare)(norvane_cad *);
    double size;
    int32_t source, target;  // face positions
    double R[9], t[3];       // x on the source -> R x + t on the target
};

struct PeriodicPath : path_fixture, ::testing::WithParamInterface<periodic_case> {
    // The passes, then the periodic ids as the post-processing input takes them.
    int run(int threads)
    {
        int status = path_fixture::run(threads);
        if (status == 0) status = periodic_node_correspondence(model());
        return status;
    }
    std::vector<int32_t> periodic_ids() const
    {
        const int32_t *id = model()->periodicity->node_periodic_id;
        return std::vector<int32_t>(id, id + model()->node_count);
    }
};

TEST_P(PeriodicPath, LaterFaceIsAnExactCopyAndAlikeOnOneTwoAndEightThreads)
{
    const periodic_case c = GetParam();
    load(c.model, c.size, c.declare);

    ASSERT_EQ(run(1), 0);
    const tarnel_process_cad *m = model();
    int failed = 0;
    for (int32_t i = 0; i < m->face_count; ++i) failed += (m->faces[i]->flags & PROCESS_FACE_FAILED) != 0;
    const int refused = count_text("Warning : face " + std::to_string(m->faces[c.target]->id) +
                                   " is not meshed as a periodic copy of face " +
                                   std::to_string(m->faces[c.source]->id) + "\n");
    const process_face *S = m->faces[c.source], *T = m->faces[c.target];
    const int copied = (T->flags & PROCESS_FACE_PERIODIC_MESH) != 0;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(refused, 0);
    ASSERT_EQ(copied, 1);
    EXPECT_TRUE(S->flags & PROCESS_FACE_PERIODIC_MESH);

    // The copy: S's elements, each node on its image and on its surface.
    const face_mesh_store &s = S->mesh_store, &t = T->mesh_store;
    ASSERT_EQ(t.node_count, s.node_count);
    ASSERT_EQ(t.kept_element_count, s.kept_element_count);
    auto image_of = [&](int32_t node, double out[3]) {
        const double *x = xyz_of(m, node);
        for (int i = 0; i < 3; ++i) out[i] = c.R[3 * i] * x[0] + c.R[3 * i + 1] * x[1] + c.R[3 * i + 2] * x[2] + c.t[i];
    };
    const double tolerance = 1e-5 * m->diagonal;
    double gap = 0, off = 0;
    for (int32_t k = s.boundary_node_count; k < s.node_count; ++k) {
        double image[3], on[3];
        const int32_t node = T->node_indices[k];
        ASSERT_EQ(norvane_cad_face_surface(T->face, t.nodes + 2 * k, on, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        image_of(S->node_indices[k], image);
        gap = std::max(gap, length(minus(image, xyz_of(m, node))));
        off = std::max(off, length(minus(on, xyz_of(m, node))));
    }
    EXPECT_LE(gap, tolerance);
    EXPECT_EQ(off, 0.0);

    // Periodic ids: every node of both faces has one, and nodes with one id
    // are images of one another.
    const std::vector<int32_t> ids = periodic_ids();
    std::map<int32_t, std::vector<int32_t>> on_target;
    for (int32_t k = 0; k < t.node_count; ++k) {
        EXPECT_NE(ids[T->node_indices[k]], 0) << k;
        on_target[ids[T->node_indices[k]]].push_back(T->node_indices[k]);
    }
    int unmatched = 0;
    for (int32_t k = 0; k < s.node_count; ++k) {
        const int32_t node = S->node_indices[k];
        EXPECT_NE(ids[node], 0) << k;
        double image[3];
        image_of(node, image);
        bool found = false;
        for (int32_t other : on_target[ids[node]]) found = found || length(minus(image, xyz_of(m, other))) <= tolerance;
        unmatched += !found;
    }
    EXPECT_EQ(unmatched, 0);
    std::printf("[ figures  ] %-16s h %.3g: %d faces, copied %d, refused %d, failed %d; %d copied nodes, largest "
                "distance to the image %.2g, off the surface %.2g\n",
                c.name, c.size, m->face_count, copied, refused, failed, s.node_count - s.boundary_node_count, gap, off);

    // The same model mesh and periodic ids on two and eight threads.
    const model_mesh one = snapshot(m);
    for (int threads : {2, 8}) {
        SCOPED_TRACE(threads);
        ASSERT_EQ(run(threads), 0);
        EXPECT_TRUE(snapshot(model()) == one) << "the model mesh depends on the thread count";
        EXPECT_EQ(periodic_ids(), ids);
    }
}

constexpr double r3 = 0.86602540378443864676;
INSTANTIATE_TEST_SUITE_P(
    Models, PeriodicPath,
    ::testing::Values(periodic_case{"periodic_squares", "periodic_squares", nullptr, 0.1, 0, 1,
                                    {1, 0, 0, 0, 1, 0, 0, 0, 1}, {2, 0, 0}},
                      periodic_case{"sector_pair", "sector_pair", nullptr, 0.1, 0, 1,
                                    {0.5, -r3, 0, r3, 0.5, 0, 0, 0, 1}, {0, 0, 0}},
                      periodic_case{"cylinder_caps", "cylinder", periodic_caps, 0.25, 1, 2,
                                    {1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 2}}),
    [](const ::testing::TestParamInfo<periodic_case> &info) { return std::string(info.param.name); });

}  // namespace
