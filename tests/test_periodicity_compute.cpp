// Periodic CAD models through the pre-processor and the compute step: the
// periodicity specifications are recovered on the processed model (a cut
// edge's partner split at its image), the output CAD carries the face, edge
// and point periodicities, and the mesh's periodic nodes are images of one
// another through the transformation; a specification that cannot be
// respected reaches the host and the pre-processing warns.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "cadprep/periodicity/periodicity.h"
#include "cadprep/velkor.h"
#include "cadprep/model/velkor_model.h"
#include "norvane/cad.h"
#include "norvane/mesh.h"
#include "support/models.h"
#include "support/output_checks.h"
#include "support/periodicity_checks.h"

namespace {

const double pi = 3.14159265358979323846;

int rotate_z(const double in[3], double out[3], void *data)
{
    const double *d = static_cast<const double *>(data);  // angle, scale
    const double c = d[1] * std::cos(d[0]), s = d[1] * std::sin(d[0]);
    const double x = in[0], y = in[1];
    out[0] = c * x - s * y;
    out[1] = s * x + c * y;
    out[2] = d[1] * in[2];
    return 0;
}

struct periodic_compute : nvtest::compute_fixture {
    // The pre-processor alone on `cad`: its status, its split count and
    // failure count, and the output CAD (kept on the context).
    struct preprocessed {
        int status = -100;
        int32_t splits = -1, failed = -1;
        norvane_cad *cad = nullptr;
    };
    preprocessed preprocess(norvane_cad *cad)
    {
        preprocessed out;
        velkor_session *velkor = velkor_session_new(context);
        if (!velkor) return out;
        velkor->cad = cad;
        out.status = velkor_run(velkor);
        if (velkor->model && velkor->model->periodicity) {
            out.splits = velkor->model->periodicity->split_count;
            out.failed = velkor->model->periodicity->failed_spec_count;
        }
        out.cad = velkor_get_cad(velkor);
        velkor_session_delete(velkor);
        return out;
    }
    // Vertex coordinates of the output mesh, and the vertices of each
    // periodic id.
    std::vector<std::array<double, 3>> vertices;
    std::map<int32_t, std::vector<int32_t>> periodic_groups;
    void read_vertices()
    {
        norvane_mesh *mesh = output();
        ASSERT_NE(mesh, nullptr);
        int32_t n = 0;
        ASSERT_EQ(norvane_mesh_get_vertex_count(mesh, &n), 0);
        vertices.assign(size_t(n), {0, 0, 0});
        for (int32_t v = 1; v <= n; ++v) {
            ASSERT_EQ(norvane_mesh_get_vertex_coordinates(mesh, v, vertices[size_t(v - 1)].data()), 0);
            int32_t id = 0;
            ASSERT_EQ(norvane_mesh_get_vertex_periodic_id(mesh, v, &id), 0);
            if (id) periodic_groups[id].push_back(v);
        }
    }
};

TEST_F(periodic_compute, a_box_periodic_in_x_keeps_its_periodicity_through_a_cut_top)
{
    norvane_cad *cad = nvtest::make_cut_top_box(context);
    const int32_t x0 = 1, x1 = 2;
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &x0, 1, &x1, 1, nullptr, nullptr), 0);
    // The pre-processor splits the top edge of face 2 at (1, 0.5, 1) and
    // writes the periodicities of the two faces, of their five edges and of
    // their points.
    const preprocessed p = preprocess(cad);
    ASSERT_EQ(p.status, 0);
    EXPECT_EQ(p.splits, 1);
    EXPECT_EQ(p.failed, 0);
    ASSERT_NE(p.cad, nullptr);
    EXPECT_EQ(nvtest::face_partners(p.cad, x1), (std::vector<int32_t>{x0}));
    norvane_cad_face *face2 = nullptr;
    int32_t edges = 0;
    ASSERT_EQ(norvane_cad_get_face(p.cad, 2, &face2), 0);
    ASSERT_EQ(norvane_cad_face_get_edge_count(face2, &edges), 0);
    EXPECT_EQ(edges, 5);
    int32_t linked = 0, points = 0;
    for (int32_t e = 1; e <= edges; ++e) {
        norvane_cad_edge *edge = nullptr;
        int32_t id = 0, start = 0, end = 0;
        ASSERT_EQ(norvane_cad_face_get_edge(face2, e, &edge), 0);
        ASSERT_EQ(norvane_cad_edge_get_id(edge, &id), 0);
        ASSERT_EQ(norvane_cad_edge_get_extremities(edge, &start, &end), 0);
        linked += !nvtest::edge_partners(p.cad, id).empty();
        points += !nvtest::point_partners(p.cad, start).empty();
    }
    EXPECT_EQ(linked, 5);
    EXPECT_EQ(points, 5);
    norvane_cad_delete(p.cad);

    // Through the compute step: every periodic vertex has its image by
    // (1, 0, 0) in its group, and every vertex of the x = 0 face is one.
    norvane_cad *again = nvtest::make_cut_top_box(context);
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(again, &x0, 1, &x1, 1, nullptr, nullptr), 0);
    ASSERT_EQ(compute(again, 0.2), 0);
    read_vertices();
    const double tolerance = 1e-9 * std::sqrt(3.0);
    ASSERT_FALSE(periodic_groups.empty());
    for (const auto &group : periodic_groups) {
        ASSERT_EQ(group.second.size(), 2u) << group.first;
        const auto &a = vertices[size_t(group.second[0] - 1)], &b = vertices[size_t(group.second[1] - 1)];
        const auto &low = a[0] < b[0] ? a : b, &high = a[0] < b[0] ? b : a;
        EXPECT_NEAR(high[0] - low[0], 1, tolerance);
        EXPECT_NEAR(high[1], low[1], tolerance);
        EXPECT_NEAR(high[2], low[2], tolerance);
    }
    // Every place of the x = 0 face holds a periodic vertex: the face's own
    // (its neighbours' meshes keep vertices of their own along the common
    // edges while the face meshes do not share the vertices of their
    // curves).
    auto place_of = [](const std::array<double, 3> &v) {
        return std::array<long long, 3>{std::llround(v[0] * 1e7), std::llround(v[1] * 1e7), std::llround(v[2] * 1e7)};
    };
    std::map<std::array<long long, 3>, bool> places;
    for (const auto &v : vertices)
        if (std::fabs(v[0]) <= tolerance) places[place_of(v)] = places[place_of(v)];
    for (const auto &group : periodic_groups)
        for (int32_t v : group.second)
            if (places.count(place_of(vertices[size_t(v - 1)]))) places[place_of(vertices[size_t(v - 1)])] = true;
    EXPECT_GT(places.size(), 20u);
    for (const auto &place : places)
        EXPECT_TRUE(place.second) << place.first[0] * 1e-7 << " " << place.first[1] * 1e-7 << " " << place.first[2] * 1e-7;
}

TEST_F(periodic_compute, the_sector_pair_links_its_faces_and_reports_its_refused_edge_specification)
{
    // Its edge specification names the shared ray on both sides: refused,
    // reported, the pre-processing warns; the rotation of its face
    // specification carries every periodic vertex of face 1 onto one of face
    // 2.
    const preprocessed p = preprocess(nvtest::make_sector_pair(context));
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.failed, 1);
    ASSERT_NE(p.cad, nullptr);
    EXPECT_EQ(nvtest::face_partners(p.cad, 2), (std::vector<int32_t>{1}));
    norvane_cad_delete(p.cad);
    messages.clear();
    const int status = compute(nvtest::make_sector_pair(context), 0.2);
    // The pre-processing's warning is not the compute step's status.
    EXPECT_EQ(status, 0);
    int32_t reports = 0;
    for (const auto &m : messages) reports += m.text == "Edge periodicity #1 cannot be respected\n";
    EXPECT_EQ(reports, 1);
    read_vertices();
    ASSERT_FALSE(periodic_groups.empty());
    // Nodes on the edges are images through the rotation; inside the faces
    // the copy places them within 1e-4 of the model size.  The shared ray is
    // one curve: a node on it is the image of a node of the ray at 0 degrees
    // and has its own image on the ray at 120 degrees, a group of three.
    const double turn[2] = {pi / 3, 1.0}, size = 2 * std::sqrt(2.0);
    int32_t on_edges = 0, on_three_rays = 0;
    for (auto &group : periodic_groups) {
        std::vector<int32_t> &members = group.second;
        ASSERT_TRUE(members.size() == 2u || members.size() == 3u) << group.first;
        auto angle_of = [&](int32_t v) {
            const auto &x = vertices[size_t(v - 1)];
            return std::atan2(x[1], x[0]);
        };
        std::sort(members.begin(), members.end(), [&](int32_t a, int32_t b) { return angle_of(a) < angle_of(b); });
        if (members.size() == 3u) {
            ++on_three_rays;
            for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(angle_of(members[k]), double(k) * pi / 3, 1e-9) << group.first;
        }
        for (size_t k = 0; k + 1 < members.size(); ++k) {
            const auto &a = vertices[size_t(members[k] - 1)], &b = vertices[size_t(members[k + 1] - 1)];
            double ra[3];
            rotate_z(a.data(), ra, const_cast<double *>(turn));
            const double d = std::hypot(ra[0] - b[0], ra[1] - b[1]);
            const double r = std::hypot(a[0], a[1]), angle = std::atan2(a[1], a[0]);
            const bool boundary = std::fabs(r - 1) < 1e-9 || std::fabs(r - 2) < 1e-9 || std::fabs(angle) < 1e-9 ||
                                  std::fabs(angle - pi / 3) < 1e-9 || std::fabs(angle - 2 * pi / 3) < 1e-9;
            on_edges += boundary;
            EXPECT_LT(d, (boundary ? 1e-9 : 1e-4) * size) << group.first << (boundary ? " on an edge" : " inside");
        }
    }
    EXPECT_GT(on_three_rays, 0);
    EXPECT_GT(on_edges, 10);
}

TEST_F(periodic_compute, a_rotation_that_scales_is_reported_and_the_pre_processing_warns)
{
    static const double turn_and_grow[2] = {pi / 3, 1.2};
    norvane_cad *cad = nvtest::make_square_row(context, 2);
    const int32_t one = 1, two = 2;
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(cad, &one, 1, &two, 1, rotate_z,
                                                        const_cast<double *>(turn_and_grow)),
              0);
    const preprocessed p = preprocess(cad);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.failed, 1);
    ASSERT_NE(p.cad, nullptr);
    EXPECT_TRUE(nvtest::face_partners(p.cad, 2).empty());
    norvane_cad_delete(p.cad);
    messages.clear();
    norvane_cad *again = nvtest::make_square_row(context, 2);
    ASSERT_EQ(norvane_cad_add_face_multiple_periodicity(again, &one, 1, &two, 1, rotate_z,
                                                        const_cast<double *>(turn_and_grow)),
              0);
    const int status = compute(again, 0.2);
    // The pre-processing's warning is not the compute step's status.
    EXPECT_EQ(status, 0);
    int32_t reports = 0;
    for (const auto &m : messages)
        if (m.text == "Face periodicity #1 cannot be respected\n") {
            ++reports;
            EXPECT_EQ(m.integers, (std::vector<int32_t>{1, 1, 1, 1, 2}));
        }
    EXPECT_EQ(reports, 1);
    read_vertices();
    EXPECT_TRUE(periodic_groups.empty());
}

}  // namespace
