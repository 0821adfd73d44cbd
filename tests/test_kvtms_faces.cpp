// The triangle mesher on faces of CAD models built through the public CAD
// interface and line-meshed by the default path, loaded as the face stage
// loads them: the face's boundary nodes in its parameter space, its boundary
// segments, sizes at the nodes, the process face as the size source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "domainmesh/kvtms_sizes.h"
#include "driver/face_setup.h"
#include "support/face_stage_fixture.h"
#include "support/kvtms_check.h"
#include "support/kvtms_fixture.h"

namespace {

struct face_case {
    const char *name;
    nvtest::model_builder build;
    double h;
};

norvane_cad *quarter_cylinder(norvane_context *context, const nvtest::model_options &options)
{
    return nvtest::make_cylinder_patch(context, 1.0, 1.5707963267948966, options);
}

// The area inside the boundary loops: the largest loop minus the others
// (whatever the direction in which each loop runs).
double domain_area(const nvtest::kvtms_domain &d)
{
    const size_t n = d.u.size() + 1;
    std::vector<std::vector<int32_t>> around(n);
    for (const auto &e : d.edges) {
        around[static_cast<size_t>(e.a)].push_back(e.b);
        around[static_cast<size_t>(e.b)].push_back(e.a);
    }
    std::vector<bool> seen(n, false);
    std::vector<double> loops;
    for (const auto &e : d.edges) {
        if (seen[static_cast<size_t>(e.a)]) continue;
        double twice = 0;
        int32_t previous = 0, at = e.a;
        while (!seen[static_cast<size_t>(at)]) {
            seen[static_cast<size_t>(at)] = true;
            const auto &next = around[static_cast<size_t>(at)];
            const int32_t to = next[0] != previous ? next[0] : next[1];
            twice += d.u[static_cast<size_t>(at - 1)] * d.v[static_cast<size_t>(to - 1)] -
                     d.u[static_cast<size_t>(to - 1)] * d.v[static_cast<size_t>(at - 1)];
            previous = at;
            at = to;
        }
        loops.push_back(std::fabs(twice) / 2);
    }
    double largest = 0, total = 0;
    for (double a : loops) {
        largest = std::max(largest, a);
        total += a;
    }
    return largest - (total - largest);
}

class kvtms_faces : public nvtest::face_stage_fixture, public ::testing::WithParamInterface<face_case> {};

TEST_P(kvtms_faces, the_face_domain_is_triangulated_with_its_boundary_segments)
{
    const face_case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(mesh_model(c.build, c.h));
    process_face *f = face(0);
    ASSERT_EQ(face_prepare_boundary(f), 0);
    // The domain: the boundary nodes and segments of the face.
    nvtest::kvtms_domain d;
    const int32_t n = f->mesh_store.boundary_node_count;
    for (int32_t i = 0; i < n; ++i) d.point(f->mesh_store.nodes[2 * i], f->mesh_store.nodes[2 * i + 1]);
    ASSERT_EQ(face_for_each_boundary_segment(f,
                                             [&](int32_t a, int32_t b, const process_face_edge *) {
                                                 d.edges.push_back({a + 1, b + 1, 1});
                                                 return 0;
                                             }),
              0);
    d.fit_box();
    nvtest::kvtms_host host;
    host.make(20000);
    ASSERT_NE(host.w, nullptr);
    host.w->process = process();
    host.w->process_mode = 1;
    host.w->env.is = 0;
    host.load(d, c.h);
    // The vertices' points, computed while the coordinates are internal: a
    // boundary vertex's point is the surface at its exact (u, v).
    host.stages_until(4);
    ASSERT_EQ(host.w->err.status, 0) << host.w->err.text;
    kvtms_compute_vertex_xyz(host.w);
    EXPECT_EQ(host.w->msh->xyz_valid, 1);
    for (int32_t k = 1; k <= host.w->msh->nbv; ++k) {
        double xyz[3];
        const double uv[2] = {d.u[static_cast<size_t>(k - 1)], d.v[static_cast<size_t>(k - 1)]};
        ASSERT_EQ(norvane_cad_face_surface(f->face, uv, xyz, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(host.w->msh->vx[k].xyz[i], xyz[i], 1e-12) << "vertex " << k;
    }
    host.load(d, c.h);
    host.triangulate();
    ASSERT_EQ(host.w->err.status, 0) << host.w->err.text;
    nvtest::kvtms_check_mesh(host.w);
    const double area = domain_area(d);
    EXPECT_EQ(host.w->msh->nsd, 1);
    EXPECT_NEAR(nvtest::kvtms_ref_area(host.w->msh, 1), area, 1e-9 * area);
    host.w->process = nullptr;
    tvw_free(host.w);
}

INSTANTIATE_TEST_SUITE_P(
    models, kvtms_faces,
    ::testing::Values(face_case{"unit_square", nvtest::make_unit_square, 0.1},
                      face_case{"square_with_hole", nvtest::make_square_with_hole, 0.1},
                      face_case{"l_shape", nvtest::make_l_shape, 0.1},
                      face_case{"thin_strip", nvtest::make_thin_strip, 0.5},
                      face_case{"cylinder_patch", quarter_cylinder, 0.1}),
    [](const ::testing::TestParamInfo<face_case> &info) { return std::string(info.param.name); });

}  // namespace
