// The classic mesher's own curves end to end through
// norvane_tarnel_compute_mesh, on the deprecated sizes, at the session's
// default check rounds: periodic models get copied discretizations and
// periodic ids that pair the copies, a host's given discretization is
// copied onto the images of its edges, and the coincident-edge repair
// leaves a clean box as it was.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "norvane/dcad.h"
#include "norvane/mesh.h"
#include "norvane/tarnel.h"
#include "session/session_internal.h"
#include "support/models.h"
#include "support/output_checks.h"

namespace {

using nvtest::compute_fixture;
using point = std::array<double, 3>;

constexpr double pi = 3.14159265358979323846;

// The periodicity of a model, forwards.
using transformation = point (*)(const point &p);

point shift_by_two(const point &p) { return {p[0] + 2.0, p[1], p[2]}; }
point shift_back(const point &p) { return {p[0] - 2.0, p[1], p[2]}; }
point turn_sixty(const point &p)
{
    const double c = std::cos(pi / 3), s = std::sin(pi / 3);
    return {c * p[0] - s * p[1], s * p[0] + c * p[1], p[2]};
}
point turn_back(const point &p)
{
    const double c = std::cos(pi / 3), s = std::sin(pi / 3);
    return {c * p[0] + s * p[1], -s * p[0] + c * p[1], p[2]};
}

double distance(const point &a, const point &b) { return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }

struct periodic_case {
    const char *name;
    nvtest::model_builder make;
    transformation forward, backward;
    std::vector<std::array<int32_t, 2>> edge_pairs;  // CAD edge -> its image
    bool preprocessed;
    const char *element_generation;  // "" for the default
};

const periodic_case periodic_cases[] = {
    {"periodic_squares", nvtest::make_periodic_squares, shift_by_two, shift_back, {{1, 5}, {2, 6}, {3, 7}, {4, 8}},
     true, ""},
    {"periodic_squares_full_quad", nvtest::make_periodic_squares, shift_by_two, shift_back,
     {{1, 5}, {2, 6}, {3, 7}, {4, 8}}, true, "full_quad"},
    {"sector_pair", nvtest::make_sector_pair, turn_sixty, turn_back, {{1, 3}, {2, 5}, {3, 6}, {4, 7}}, false, ""},
};

struct own_curves : compute_fixture {
    // The deprecated sizes and the classic mesher's own curves, the check
    // rounds left at their session defaults.
    void use_own_curves()
    {
        set("use_deprecated_size_management", "yes");
        set("use_deprecated_lineic_mesher", "yes");
    }

    double periodic_tolerance()
    {
        char *buffer = norvane_tarnel_calloc_generic_buffer(session);
        if (!buffer) return 0.0;
        double value = 0.0;
        if (norvane_tarnel_get_param(session, "periodic_tolerance", buffer) == 0) value = std::atof(buffer);
        norvane_tarnel_free_generic_buffer(buffer);
        return value;
    }
};

point vertex_at(norvane_mesh *mesh, int32_t v)
{
    point p{};
    norvane_mesh_get_vertex_coordinates(mesh, v, p.data());
    return p;
}

// The mesh edges of each CAD edge tag.
std::map<int32_t, std::vector<std::array<int32_t, 2>>> edges_by_tag(norvane_mesh *mesh)
{
    std::map<int32_t, std::vector<std::array<int32_t, 2>>> edges;
    int32_t ne = 0;
    norvane_mesh_get_edge_count(mesh, &ne);
    for (int32_t e = 1; e <= ne; ++e) {
        int32_t v[2] = {0, 0}, tag = 0;
        norvane_mesh_get_edge_vertices(mesh, e, v);
        norvane_mesh_get_edge_tag(mesh, e, &tag);
        edges[tag].push_back({v[0], v[1]});
    }
    return edges;
}

class own_curves_periodic : public own_curves, public ::testing::WithParamInterface<periodic_case> {};

TEST_P(own_curves_periodic, copies_the_curves_and_pairs_the_vertices)
{
    const periodic_case &c = GetParam();
    use_own_curves();
    if (!c.preprocessed) set("use_velkor", "no");
    if (c.element_generation[0]) set("element_generation", c.element_generation);
    ASSERT_EQ(compute(c.make(context, {}), 0.2), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const nvtest::output_stats stats = nvtest::stats_of(mesh);
    if (c.element_generation[0]) {
        EXPECT_EQ(stats.triangles, 0);
        EXPECT_GT(stats.quadrangles, 0);
    } else {
        EXPECT_GT(stats.triangles, 0);
    }
    const auto edges = edges_by_tag(mesh);
    for (const auto &[from, to] : c.edge_pairs) {
        ASSERT_TRUE(edges.count(from) && edges.count(to)) << from << " " << to;
        EXPECT_EQ(edges.at(from).size(), edges.at(to).size()) << from << " " << to;
        EXPECT_GT(edges.at(from).size(), 1u) << from;
    }
    const double tolerance = periodic_tolerance();
    ASSERT_GT(tolerance, 0.0);
    int32_t n = 0;
    norvane_mesh_get_vertex_count(mesh, &n);
    std::map<int32_t, std::vector<int32_t>> groups;
    for (int32_t v = 1; v <= n; ++v) {
        int32_t id = 0;
        ASSERT_EQ(norvane_mesh_get_vertex_periodic_id(mesh, v, &id), 0);
        if (id > 0) groups[id].push_back(v);
    }
    ASSERT_FALSE(groups.empty());
    // every vertex of an id is the image or the preimage of another of its id
    for (const auto &[id, members] : groups) {
        ASSERT_GE(members.size(), 2u) << id;
        for (int32_t m : members) {
            const point p = vertex_at(mesh, m);
            double nearest = HUGE_VAL;
            for (int32_t o : members) {
                if (o == m) continue;
                const point q = vertex_at(mesh, o);
                nearest = std::fmin(nearest, std::fmin(distance(c.forward(p), q), distance(c.backward(p), q)));
            }
            EXPECT_LE(nearest, tolerance) << "id " << id << " vertex " << m;
        }
    }
    // every vertex of a paired edge has its image among those of the image edge
    for (const auto &[from, to] : c.edge_pairs) {
        std::vector<point> images;
        for (const auto &e : edges.at(to))
            for (int32_t v : e) images.push_back(vertex_at(mesh, v));
        for (const auto &e : edges.at(from))
            for (int32_t v : e) {
                double nearest = HUGE_VAL;
                for (const point &q : images) nearest = std::fmin(nearest, distance(c.forward(vertex_at(mesh, v)), q));
                EXPECT_LE(nearest, tolerance) << "edge " << from << " vertex " << v;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(classic_curve_robustness, own_curves_periodic, ::testing::ValuesIn(periodic_cases),
                         [](const ::testing::TestParamInfo<periodic_case> &info) { return std::string(info.param.name); });

// A host's discrete CAD gives edges 1 to 3 of the periodic squares six graded
// vertices: their images 5 to 7 get the same six, translated.
TEST_F(own_curves, a_given_discretization_is_copied_onto_the_images)
{
    use_own_curves();
    norvane_cad *cad = nvtest::make_periodic_squares(context, {});
    ASSERT_NE(cad, nullptr);
    norvane_dcad *dcad = nvtest::make_discretized(cad, 6);
    ASSERT_NE(dcad, nullptr);
    ASSERT_EQ(norvane_tarnel_set_dcad(session, dcad), 0);
    set("physical_size_mode", "global");
    set("geometric_size_mode", "none");
    set("global_physical_size", "0.1");
    ASSERT_EQ(norvane_tarnel_compute_mesh(session), 0);
    norvane_mesh *mesh = output();
    ASSERT_NE(mesh, nullptr);
    const auto edges = edges_by_tag(mesh);
    const double tolerance = periodic_tolerance();
    for (int32_t from = 1; from <= 3; ++from) {
        SCOPED_TRACE(from);
        const int32_t to = from + 4;
        ASSERT_TRUE(edges.count(from) && edges.count(to));
        EXPECT_EQ(edges.at(from).size(), 5u);
        EXPECT_EQ(edges.at(to).size(), 5u);
        std::vector<point> images;
        for (const auto &e : edges.at(to))
            for (int32_t v : e) images.push_back(vertex_at(mesh, v));
        // graded: the segment lengths are not all one
        double shortest = HUGE_VAL, longest = 0.0;
        for (const auto &e : edges.at(from)) {
            const double l = distance(vertex_at(mesh, e[0]), vertex_at(mesh, e[1]));
            shortest = std::fmin(shortest, l);
            longest = std::fmax(longest, l);
            for (int32_t v : e) {
                double nearest = HUGE_VAL;
                for (const point &q : images) nearest = std::fmin(nearest, distance(shift_by_two(vertex_at(mesh, v)), q));
                EXPECT_LE(nearest, tolerance) << "vertex " << v;
            }
        }
        EXPECT_GT(longest, 1.5 * shortest);
    }
}

// The coincident-edge repair (no session parameter sets it) finds nothing on
// the box and leaves its mesh as the mesh made without it.
TEST_F(own_curves, the_coincident_edge_repair_leaves_the_box_as_it_was)
{
    struct mesh_copy {
        std::vector<point> vertices;
        std::vector<std::array<int32_t, 3>> triangles;
    };
    mesh_copy runs[2];
    for (int32_t coincident = 0; coincident <= 1; ++coincident) {
        SCOPED_TRACE(coincident);
        new_session();
        messages.clear();
        use_own_curves();
        set("verbose", "4");
        session->workspace->tvsenv.coincident = coincident;
        ASSERT_EQ(compute(nvtest::make_box(context, {}), 0.25), 0);
        EXPECT_EQ(said("-- iteration 1: 0 coincident edges"), coincident == 1);
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        int32_t n = 0, nt = 0;
        norvane_mesh_get_vertex_count(mesh, &n);
        norvane_mesh_get_triangle_count(mesh, &nt);
        for (int32_t v = 1; v <= n; ++v) runs[coincident].vertices.push_back(vertex_at(mesh, v));
        for (int32_t t = 1; t <= nt; ++t) {
            std::array<int32_t, 3> corners{};
            norvane_mesh_get_triangle_vertices(mesh, t, corners.data());
            runs[coincident].triangles.push_back(corners);
        }
        EXPECT_GT(nt, 0);
    }
    EXPECT_EQ(runs[0].vertices, runs[1].vertices);
    EXPECT_EQ(runs[0].triangles, runs[1].triangles);
}

}  // namespace
